// Drives zandrel.exe's window from beside it, as a user would through its controls, with
// window messages only: finds the window and its controls (by the identifiers the form
// table gives them), the message boxes and the file dialog (by caption), clicks, picks,
// types and reads (texts through the wide calls, as UTF-8, so that names outside either
// program's code page come through). Each argument is one step; the steps run in order
// and each prints "ok    STEP" or "FAIL  STEP: why". The exit code is the number of failed steps; a step
// that could not find what it needs ends the run.
//
//   reminder               the power-off reminder is up: answered OK; no second one comes
//   geometry               caption, client size and every control's place and size are the
//                          design table's at the window's DPI (labels, which grow to their
//                          text, at least that size and inside the window); z-order follows
//                          the tab order
//   caption NAME=TEXT      the control's text is TEXT
//   start=0|1              "Start update" is disabled (0) or enabled (1)
//   ports=A,B,...          the port list holds exactly these, the first selected (waits up
//                          to 20 s for a scan under way to show its list)
//   selected=N             the port list's selected entry is N (-1: none; waits the same)
//   liverescan=A,B,...     "Rescan serial ports" clicked, then a message sent to the
//                          window: answered while the list still holds these (the scan
//                          runs on, held up by a port whose open does not answer)
//   touch=PATH             PATH made, for the script beside the run
//   awaitfile=PATH         waits up to 60 s for the script to make PATH
//   file=PATH              "Select Hdf File", PATH typed into the dialog, Open; the label
//                          shows the name part
//   type=TEXT              TEXT typed into the port box's edit field
//   pick=N                 entry N picked from the port list
//   click=NAME             the control clicked (posted: a click that runs an upload
//                          returns only when the upload has ended)
//   box=CAPTION|TEXT|ANSWER  waits up to 180 s for a message box with CAPTION whose text
//                          holds TEXT, then presses ANSWER (ok or cancel)
//   await=CAPTION|TEXT     waits up to 180 s for that box and leaves it up
//   hidden                 the window has not been shown
//   shown                  the window is up
//   nobox=SECONDS          no message box comes up within SECONDS
//   progress=MAX,POS       the progress bar's maximum and position
//   log=TEXT               the log holds TEXT
//   gone=SECONDS           the window has closed within SECONDS
//   drag=SECONDS           the title bar held with the mouse button down for SECONDS (the
//                          window's thread in its move loop all along), then let go
//   sysmenu=SECONDS        the system menu opened (Alt+Space) and left open for SECONDS
//                          (the window's thread in menu mode all along), then closed
//   dialog=SECONDS         "Select Hdf File" clicked, its dialog left open for SECONDS,
//                          then cancelled
//   shot=FILE.bmp          the window, frame included, as the screen shows it

#include <windows.h>

#include <commctrl.h>
#include <dbt.h>
#include <shellapi.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "serial/win32_port_guard.h"
#include "ui/form_design.h"
#include "ui/win32_control_ids.h"

namespace {

using namespace zandrel;
using Clock = std::chrono::steady_clock;

HWND g_main = nullptr;
DWORD g_process = 0;

struct StepFailed {
  std::string why;
};
struct RunEnds {
  std::string why;
};

void Sleep50() { std::this_thread::sleep_for(std::chrono::milliseconds(50)); }

std::string Utf8(const std::wstring& wide) {
  if (wide.empty()) return {};
  const int size =
      WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
  std::string text(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(), size, nullptr, nullptr);
  return text;
}

std::wstring Wide(const std::string& text) {
  if (text.empty()) return {};
  const int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
  return wide;
}

// A control's text as UTF-8, whatever the code page of either program.
std::string Text(HWND window) {
  const LRESULT length = SendMessageW(window, WM_GETTEXTLENGTH, 0, 0);
  std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
  SendMessageW(window, WM_GETTEXT, text.size(), reinterpret_cast<LPARAM>(text.data()));
  text.resize(static_cast<std::size_t>(length));
  return Utf8(text);
}

HWND ControlOf(std::string_view name) {
  HWND control = GetDlgItem(g_main, win32_ids::ControlId(name));
  if (control == nullptr) throw RunEnds{"no control " + std::string(name)};
  return control;
}

unsigned DpiOf(HWND window) {
  using GetDpiFn = UINT(WINAPI*)(HWND);
  auto get_dpi = reinterpret_cast<GetDpiFn>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("user32.dll"), "GetDpiForWindow")));
  if (get_dpi != nullptr && get_dpi(window) != 0) return get_dpi(window);
  HDC screen = GetDC(nullptr);
  const int dpi = GetDeviceCaps(screen, LOGPIXELSY);
  ReleaseDC(nullptr, screen);
  return static_cast<unsigned>(dpi);
}

// The visible top-level dialog of zandrel's process with that caption.
HWND FindBox(const std::string& caption) {
  struct Search {
    std::string caption;
    HWND found = nullptr;
  } search{caption};
  EnumWindows(
      [](HWND window, LPARAM context) -> BOOL {
        auto* s = reinterpret_cast<Search*>(context);
        DWORD process = 0;
        GetWindowThreadProcessId(window, &process);
        char window_class[64] = {};
        GetClassNameA(window, window_class, sizeof window_class);
        if (process == g_process && IsWindowVisible(window) && std::string(window_class) == "#32770" &&
            Text(window) == s->caption) {
          s->found = window;
          return FALSE;
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

HWND AnyBox() {
  struct Search {
    HWND found = nullptr;
  } search;
  EnumWindows(
      [](HWND window, LPARAM context) -> BOOL {
        DWORD process = 0;
        GetWindowThreadProcessId(window, &process);
        char window_class[64] = {};
        GetClassNameA(window, window_class, sizeof window_class);
        if (process == g_process && IsWindowVisible(window) && std::string(window_class) == "#32770") {
          reinterpret_cast<Search*>(context)->found = window;
          return FALSE;
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

HWND WaitForBox(const std::string& caption, int seconds) {
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  while (Clock::now() < end) {
    if (HWND box = FindBox(caption)) return box;
    Sleep50();
  }
  return nullptr;
}

// A message box's text: the static control 0xFFFF, else the longest static text.
std::string BoxText(HWND box) {
  if (HWND text = GetDlgItem(box, 0xFFFF)) return Text(text);
  std::string longest;
  for (HWND child = GetWindow(box, GW_CHILD); child != nullptr; child = GetWindow(child, GW_HWNDNEXT)) {
    const std::string text = Text(child);
    if (text.size() > longest.size()) longest = text;
  }
  return longest;
}

void Press(HWND dialog, int id) {
  HWND button = GetDlgItem(dialog, id);
  PostMessageA(dialog, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), reinterpret_cast<LPARAM>(button));
}

void Expect(bool condition, const std::string& why) {
  if (!condition) throw StepFailed{why};
}

std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = text.find(separator, start);
    parts.push_back(text.substr(start, at - start));
    if (at == std::string::npos) return parts;
    start = at + 1;
  }
}

bool Enabled(std::string_view name) { return IsWindowEnabled(ControlOf(name)) != FALSE; }

HWND AwaitBox(const std::string& caption, const std::string& wanted) {
  HWND box = WaitForBox(caption, 180);
  if (box == nullptr) {
    HWND other = AnyBox();
    throw RunEnds{"no box \"" + caption + "\"" +
                  (other ? " (up instead: \"" + Text(other) + "\": " + BoxText(other) + ")" : "")};
  }
  const std::string text = BoxText(box);
  Expect(text.find(wanted) != std::string::npos, "the box says \"" + text + "\"");
  return box;
}

void AnswerBox(const std::string& caption, const std::string& wanted, const std::string& answer) {
  HWND box = FindBox(caption);
  if (box == nullptr) box = AwaitBox(caption, wanted);
  const std::string text = BoxText(box);
  std::printf("      (%s: %s)\n", caption.c_str(), text.substr(0, text.find_first_of("\r\n")).c_str());
  // "ok+help": the box names an address, which its Help button opens.
  if (answer == "ok+help") Expect(GetDlgItem(box, IDHELP) != nullptr, "the box has no Help button");
  Press(box, answer == "cancel" ? IDCANCEL : IDOK);
  for (int i = 0; i < 100 && IsWindow(box); ++i) Sleep50();
  Expect(text.find(wanted) != std::string::npos, "the box says \"" + text + "\"");
}

void Geometry() {
  const unsigned dpi = DpiOf(g_main);
  auto scale = [dpi](int px) { return design::Scale(px, static_cast<int>(dpi)); };
  std::string wrong;
  Expect(Text(g_main) == design::kMainCaption, "caption \"" + Text(g_main) + "\"");
  RECT client{};
  GetClientRect(g_main, &client);
  if (client.right != scale(design::kMainClientWidth) || client.bottom != scale(design::kMainClientHeight))
    wrong += " client " + std::to_string(client.right) + "x" + std::to_string(client.bottom);
  for (const design::Control& control : design::MainControls()) {
    HWND handle = ControlOf(control.name);
    RECT rect{};
    GetWindowRect(handle, &rect);
    MapWindowPoints(nullptr, g_main, reinterpret_cast<POINT*>(&rect), 2);
    const RECT expected{scale(control.left), scale(control.top), scale(control.left) + scale(control.width),
                        scale(control.top) + scale(control.height)};
    // Labels grow to their text (the file name label excepted): their place is fixed,
    // their size is at least the table's.
    const bool grows = control.kind == design::Kind::Label && control.name != "HdfFileNameLabel";
    const bool fits = grows ? rect.left == expected.left && rect.top == expected.top && rect.right >= expected.right &&
                                  rect.bottom >= expected.bottom && rect.right <= client.right
                            : EqualRect(&rect, &expected) != FALSE;
    if (!fits)
      wrong += " " + std::string(control.name) + " at " + std::to_string(rect.left) + "," + std::to_string(rect.top) +
               " " + std::to_string(rect.right - rect.left) + "x" + std::to_string(rect.bottom - rect.top) +
               " (wanted " + std::to_string(expected.left) + "," + std::to_string(expected.top) + " " +
               std::to_string(expected.right - expected.left) + "x" + std::to_string(expected.bottom - expected.top) +
               ")";
  }
  // The dialog keys visit the controls in z-order.
  std::vector<HWND> z_order;
  for (HWND child = GetWindow(g_main, GW_CHILD); child != nullptr; child = GetWindow(child, GW_HWNDNEXT))
    z_order.push_back(child);
  std::size_t at = 0;
  for (std::string_view name : design::MainTabOrder()) {
    if (at >= z_order.size() || z_order[at] != ControlOf(name)) {
      wrong += " tab order at " + std::string(name);
      break;
    }
    ++at;
  }
  Expect(wrong.empty(), "at " + std::to_string(dpi) + " dpi:" + wrong);
  std::printf("      (%u dpi)\n", dpi);
}

// The port list's entries, as the window shows them.
std::vector<std::string> PortEntries() {
  HWND box = ControlOf("SerialPortComboBox");
  std::vector<std::string> shown;
  const LRESULT count = SendMessageA(box, CB_GETCOUNT, 0, 0);
  for (LRESULT i = 0; i < count; ++i) {
    // Wide: Wine hands an item's text to another process as UTF-16 whichever way it is
    // asked for.
    wchar_t item[256] = {};
    SendMessageW(box, CB_GETLBTEXT, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(item));
    std::string narrow;
    for (const wchar_t* c = item; *c != 0; ++c) narrow += static_cast<char>(*c);
    shown.push_back(narrow);
  }
  return shown;
}

std::string Joined(const std::vector<std::string>& names) {
  std::string joined;
  for (const std::string& s : names) joined += (joined.empty() ? "" : ",") + s;
  return joined;
}

std::vector<std::string> PortList(const std::string& list) {
  return list.empty() ? std::vector<std::string>{} : Split(list, ',');
}

// The list is made on a thread of the window's own: what a scan shows comes when the
// scan has ended, which a driver that does not answer the open holds up for its bound.
void Ports(const std::string& list) {
  HWND box = ControlOf("SerialPortComboBox");
  const std::vector<std::string> wanted = PortList(list);
  std::vector<std::string> shown = PortEntries();
  for (int i = 0; i < 400 && shown != wanted; ++i) {
    Sleep50();
    shown = PortEntries();
  }
  Expect(shown == wanted, "the list holds \"" + Joined(shown) + "\"");
  const LRESULT selected = SendMessageA(box, CB_GETCURSEL, 0, 0);
  Expect(selected == (wanted.empty() ? CB_ERR : 0), "entry " + std::to_string(selected) + " selected");
  Expect(Text(box) == (wanted.empty() ? "" : wanted[0]), "the box shows \"" + Text(box) + "\"");
}

// "Rescan serial ports" clicked: the window answers at once, while the scan still waits
// for a port's open (the list shown is still the one before the click).
void LiveDuringRescan(const std::string& list) {
  PostMessageA(ControlOf("RescanSerialButton"), BM_CLICK, 0, 0);
  DWORD_PTR answer = 0;
  // Returns once the window's thread has taken the click and then this message.
  const LRESULT answered = SendMessageTimeoutA(g_main, WM_NULL, 0, 0, SMTO_NORMAL, 60000, &answer);
  Expect(answered != 0, "the window did not answer within 60 s");
  const std::vector<std::string> shown = PortEntries();
  Expect(shown == PortList(list), "the window answered only after the scan: the list holds \"" + Joined(shown) + "\"");
}

void ChooseFile(const std::string& path) {
  HWND button = ControlOf("HdfFileButton");
  PostMessageA(button, BM_CLICK, 0, 0);
  HWND dialog = WaitForBox("Open", 30);
  if (dialog == nullptr) throw RunEnds{"no file dialog"};
  HWND name = nullptr;
  for (int i = 0; i < 100 && name == nullptr; ++i) {
    // The file name field: a combo box (cmb13) in the system's dialog, an edit field
    // (edt1) in others.
    name = GetDlgItem(dialog, 0x47c);
    if (name == nullptr) name = GetDlgItem(dialog, 0x480);
    if (name == nullptr) Sleep50();
  }
  if (name == nullptr) throw RunEnds{"no file name field in the dialog"};
  SendMessageW(name, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(Wide(path).c_str()));
  Press(dialog, IDOK);
  for (int i = 0; i < 200 && IsWindow(dialog) && IsWindowVisible(dialog); ++i) Sleep50();
  Expect(!IsWindowVisible(dialog), "the dialog stays");
  const std::string shown = Text(ControlOf("HdfFileNameLabel"));
  const std::string name_part = path.substr(path.find_last_of("\\/") + 1);
  Expect(shown == name_part, "the label shows \"" + shown + "\"");
}

// The flags of the window's thread: whether it is in a move loop, a menu.
DWORD WindowThreadFlags() {
  GUITHREADINFO info{};
  info.cbSize = sizeof info;
  if (!GetGUIThreadInfo(GetWindowThreadProcessId(g_main, nullptr), &info)) return 0;
  return info.flags;
}

// Keeps the window's thread in a modal state (flag) for `seconds`, checking all along.
void HoldModal(DWORD flag, const std::string& what, int seconds) {
  const auto entered_by = Clock::now() + std::chrono::seconds(10);
  while (Clock::now() < entered_by && (WindowThreadFlags() & flag) == 0) Sleep50();
  if ((WindowThreadFlags() & flag) == 0) throw RunEnds{"the window did not enter its " + what};
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  while (Clock::now() < end) {
    Expect((WindowThreadFlags() & flag) != 0, "the " + what + " ended early");
    Expect(AnyBox() == nullptr, "\"" + Text(AnyBox()) + "\" came up: " + BoxText(AnyBox()));
    Sleep50();
  }
}

void MouseButton(DWORD flags) {
  INPUT input{};
  input.type = INPUT_MOUSE;
  input.mi.dwFlags = flags;
  SendInput(1, &input, sizeof input);
}

// A user's drag of the title bar: the button pressed on it and held, not moved. Where
// the system takes no pointer of ours (Wine on an X server with no window manager gives
// the injected press to no move loop), the same move loop is entered as the system menu's
// "Move" enters it, and ended with Return.
void HoldTitleBar(int seconds) {
  RECT frame{};
  GetWindowRect(g_main, &frame);
  POINT client{0, 0};
  ClientToScreen(g_main, &client);
  // Midway along, between the frame's top and the client area's.
  SetCursorPos((frame.left + frame.right) / 2, (frame.top + client.y) / 2);
  Sleep(300);
  MouseButton(MOUSEEVENTF_LEFTDOWN);
  bool by_mouse = true;
  const auto entered_by = Clock::now() + std::chrono::seconds(3);
  while (Clock::now() < entered_by && (WindowThreadFlags() & GUI_INMOVESIZE) == 0) Sleep50();
  if ((WindowThreadFlags() & GUI_INMOVESIZE) == 0) {
    MouseButton(MOUSEEVENTF_LEFTUP);
    by_mouse = false;
    std::printf("      (the pointer's press started no move loop: the system menu's Move instead)\n");
    PostMessageA(g_main, WM_SYSCOMMAND, SC_MOVE, 0);
  }
  try {
    HoldModal(GUI_INMOVESIZE, "move loop", seconds);
  } catch (...) {
    if (by_mouse) MouseButton(MOUSEEVENTF_LEFTUP);
    throw;
  }
  if (by_mouse) {
    MouseButton(MOUSEEVENTF_LEFTUP);
  } else {
    PostMessageA(g_main, WM_KEYDOWN, VK_RETURN, 1);
    PostMessageA(g_main, WM_KEYUP, VK_RETURN, 0xC0000001);
  }
  const auto end = Clock::now() + std::chrono::seconds(10);
  while (Clock::now() < end && (WindowThreadFlags() & GUI_INMOVESIZE) != 0) Sleep50();
  Expect((WindowThreadFlags() & GUI_INMOVESIZE) == 0, "the move loop did not end");
}

void HoldSystemMenu(int seconds) {
  // Alt+Space, as the system's menu key makes it.
  PostMessageA(g_main, WM_SYSCOMMAND, SC_KEYMENU, ' ');
  HoldModal(GUI_INMENUMODE, "system menu", seconds);
  SendMessageA(g_main, WM_CANCELMODE, 0, 0);
  const auto end = Clock::now() + std::chrono::seconds(10);
  while (Clock::now() < end && (WindowThreadFlags() & GUI_INMENUMODE) != 0) Sleep50();
  Expect((WindowThreadFlags() & GUI_INMENUMODE) == 0, "the menu did not close");
}

void HoldFileDialog(int seconds) {
  PostMessageA(ControlOf("HdfFileButton"), BM_CLICK, 0, 0);
  HWND dialog = WaitForBox("Open", 30);
  if (dialog == nullptr) throw RunEnds{"no file dialog"};
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  while (Clock::now() < end) {
    Expect(IsWindow(dialog) && IsWindowVisible(dialog), "the dialog went by itself");
    Sleep50();
  }
  Press(dialog, IDCANCEL);
  for (int i = 0; i < 200 && IsWindow(dialog) && IsWindowVisible(dialog); ++i) Sleep50();
  Expect(!IsWindowVisible(dialog), "the dialog stays");
}

void TypeInPortBox(const std::string& text) {
  HWND edit = FindWindowExA(ControlOf("SerialPortComboBox"), nullptr, "Edit", nullptr);
  Expect(edit != nullptr, "no edit field");
  for (char c : text) SendMessageA(edit, WM_CHAR, static_cast<unsigned char>(c), 1);
}

void Pick(int index) {
  HWND box = ControlOf("SerialPortComboBox");
  SendMessageA(box, CB_SETCURSEL, static_cast<WPARAM>(index), 0);
  SendMessageA(g_main, WM_COMMAND, MAKEWPARAM(GetDlgCtrlID(box), CBN_SELCHANGE), reinterpret_cast<LPARAM>(box));
}

void Screenshot(const std::string& file) {
  RECT rect{};
  GetWindowRect(g_main, &rect);
  const int width = rect.right - rect.left;
  const int height = rect.bottom - rect.top;
  HDC screen = GetDC(nullptr);
  HDC memory = CreateCompatibleDC(screen);
  BITMAPINFO info{};
  info.bmiHeader = {sizeof(BITMAPINFOHEADER), width, height, 1, 24, BI_RGB, 0, 0, 0, 0, 0};
  void* bits = nullptr;
  HBITMAP bitmap = CreateDIBSection(screen, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  HGDIOBJ old = SelectObject(memory, bitmap);
  BitBlt(memory, 0, 0, width, height, screen, rect.left, rect.top, SRCCOPY);
  GdiFlush();
  const DWORD row = static_cast<DWORD>((width * 3 + 3) & ~3);
  const DWORD size = row * static_cast<DWORD>(height);
  BITMAPFILEHEADER header{0x4D42, static_cast<DWORD>(sizeof(BITMAPFILEHEADER) + sizeof(BITMAPINFOHEADER) + size), 0, 0,
                          sizeof(BITMAPFILEHEADER) + sizeof(BITMAPINFOHEADER)};
  std::ofstream out(file, std::ios::binary);
  out.write(reinterpret_cast<const char*>(&header), sizeof header);
  out.write(reinterpret_cast<const char*>(&info.bmiHeader), sizeof info.bmiHeader);
  out.write(static_cast<const char*>(bits), size);
  SelectObject(memory, old);
  DeleteObject(bitmap);
  DeleteDC(memory);
  ReleaseDC(nullptr, screen);
  Expect(out.good(), "cannot write " + file);
}

// The control that has the keyboard focus in the window's thread, by its name (the port
// box for its edit field); "" for none, "?" for another window.
std::string FocusedControl() {
  GUITHREADINFO info{};
  info.cbSize = sizeof info;
  if (!GetGUIThreadInfo(GetWindowThreadProcessId(g_main, nullptr), &info) || info.hwndFocus == nullptr) return "";
  for (const design::Control& control : design::MainControls()) {
    HWND handle = GetDlgItem(g_main, win32_ids::ControlId(control.name));
    if (handle == info.hwndFocus || (handle != nullptr && IsChild(handle, info.hwndFocus)))
      return std::string(control.name);
  }
  return "?";
}

// The keyboard as a user has it: this thread shares the window's input state, so that
// the focus can be set and Shift be held down for it.
struct SharedInput {
  SharedInput() : target(GetWindowThreadProcessId(g_main, nullptr)) {
    AttachThreadInput(GetCurrentThreadId(), target, TRUE);
  }
  ~SharedInput() {
    Shift(false);
    AttachThreadInput(GetCurrentThreadId(), target, FALSE);
  }
  static void Shift(bool down) {
    BYTE keys[256];
    GetKeyboardState(keys);
    keys[VK_SHIFT] = keys[VK_LSHIFT] = down ? 0x80 : 0;
    SetKeyboardState(keys);
  }
  DWORD target;
};

// Tab (or Shift+Tab) pressed once for each name: the focus must go to each in turn.
void TabThrough(const std::string& list, bool back) {
  SharedInput input;
  SharedInput::Shift(back);
  std::string seen;
  for (const std::string& wanted : Split(list, ',')) {
    GUITHREADINFO info{};
    info.cbSize = sizeof info;
    GetGUIThreadInfo(input.target, &info);
    HWND focus = info.hwndFocus != nullptr ? info.hwndFocus : g_main;
    PostMessageA(focus, WM_KEYDOWN, VK_TAB, 1);
    PostMessageA(focus, WM_KEYUP, VK_TAB, 0xC0000001);
    std::string now;
    for (int i = 0; i < 40 && (now = FocusedControl()) != wanted; ++i) Sleep50();
    seen += (seen.empty() ? "" : ",") + now;
    Expect(now == wanted, std::string(back ? "Shift+Tab" : "Tab") + " went " + seen);
  }
}

// A port this program holds, as another program that has it open would.
zandrel::PortGuard g_held;

void RunStep(const std::string& step) {
  const std::size_t equals = step.find('=');
  const std::string verb = step.substr(0, equals);
  const std::string value = equals == std::string::npos ? "" : step.substr(equals + 1);
  if (verb == "reminder") {
    AnswerBox("Information", "Please ensure that the Humax is turned off using the switch at the back", "ok");
    Sleep(1500);
    Expect(AnyBox() == nullptr, "a second box came up: \"" + Text(AnyBox()) + "\"");
  } else if (verb == "geometry") {
    Geometry();
  } else if (verb == "caption") {
    const std::size_t at = value.find('=');
    const std::string text = Text(ControlOf(value.substr(0, at)));
    Expect(text == value.substr(at + 1), "it reads \"" + text + "\"");
  } else if (verb == "start") {
    Expect(Enabled("StartButton") == (value == "1"), Enabled("StartButton") ? "enabled" : "disabled");
  } else if (verb == "ports") {
    Ports(value);
  } else if (verb == "selected") {
    // A rescan's list comes when its scan has ended.
    LRESULT selected = SendMessageA(ControlOf("SerialPortComboBox"), CB_GETCURSEL, 0, 0);
    for (int i = 0; i < 400 && selected != std::stoi(value); ++i) {
      Sleep50();
      selected = SendMessageA(ControlOf("SerialPortComboBox"), CB_GETCURSEL, 0, 0);
    }
    Expect(selected == std::stoi(value), "entry " + std::to_string(selected) + " selected");
  } else if (verb == "liverescan") {
    LiveDuringRescan(value);
  } else if (verb == "touch") {
    std::ofstream(value) << "go\n";
    Expect(GetFileAttributesA(value.c_str()) != INVALID_FILE_ATTRIBUTES, "could not make " + value);
  } else if (verb == "awaitfile") {
    const auto end = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < end && GetFileAttributesA(value.c_str()) == INVALID_FILE_ATTRIBUTES) Sleep50();
    Expect(GetFileAttributesA(value.c_str()) != INVALID_FILE_ATTRIBUTES, value + " did not come within 60 s");
  } else if (verb == "file") {
    ChooseFile(value);
  } else if (verb == "type") {
    TypeInPortBox(value);
  } else if (verb == "pick") {
    Pick(std::stoi(value));
  } else if (verb == "click") {
    PostMessageA(ControlOf(value), BM_CLICK, 0, 0);
    Sleep(200);
  } else if (verb == "box") {
    const std::vector<std::string> parts = Split(value, '|');
    if (parts.size() != 3) throw RunEnds{"box=CAPTION|TEXT|ANSWER"};
    AnswerBox(parts[0], parts[1], parts[2]);
  } else if (verb == "await") {
    const std::vector<std::string> parts = Split(value, '|');
    if (parts.size() != 2) throw RunEnds{"await=CAPTION|TEXT"};
    AwaitBox(parts[0], parts[1]);
  } else if (verb == "shown") {
    Expect(IsWindow(g_main) && IsWindowVisible(g_main), "the window is gone");
  } else if (verb == "hidden") {
    Expect(!IsWindowVisible(g_main), "the window shows");
  } else if (verb == "nobox") {
    const auto end = Clock::now() + std::chrono::seconds(std::stoi(value));
    while (Clock::now() < end && AnyBox() == nullptr) Sleep50();
    Expect(AnyBox() == nullptr, "\"" + Text(AnyBox()) + "\" came up: " + BoxText(AnyBox()));
  } else if (verb == "progress") {
    const std::vector<std::string> parts = Split(value, ',');
    HWND bar = ControlOf("ProgressBar");
    const LRESULT max = SendMessageA(bar, PBM_GETRANGE, FALSE, 0);
    const LRESULT pos = SendMessageA(bar, PBM_GETPOS, 0, 0);
    Expect(max == std::stoi(parts.at(0)) && pos == std::stoi(parts.at(1)),
           "maximum " + std::to_string(max) + ", position " + std::to_string(pos));
  } else if (verb == "log") {
    const std::string log = Text(ControlOf("Memo"));
    Expect(log.find(value) != std::string::npos, "the log reads:\n" + log);
  } else if (verb == "gone") {
    const auto end = Clock::now() + std::chrono::seconds(std::stoi(value));
    while (Clock::now() < end && IsWindow(g_main)) Sleep50();
    Expect(!IsWindow(g_main), "the window is still there");
  } else if (verb == "drag") {
    HoldTitleBar(std::stoi(value));
  } else if (verb == "sysmenu") {
    HoldSystemMenu(std::stoi(value));
  } else if (verb == "dialog") {
    HoldFileDialog(std::stoi(value));
  } else if (verb == "focus") {
    SharedInput input;
    SetFocus(ControlOf(value));
    Expect(FocusedControl() == value, "the focus is on \"" + FocusedControl() + "\"");
  } else if (verb == "tabs") {
    TabThrough(value, false);
  } else if (verb == "backtabs") {
    TabThrough(value, true);
  } else if (verb == "hold") {
    // Another program has the port: it drops out of the list at the next scan.
    Expect(g_held.Take(value), value + " is held already");
  } else if (verb == "release") {
    g_held.Release();
  } else if (verb == "devchange") {
    // What Windows sends every top-level window when a device came or went.
    PostMessageA(g_main, WM_DEVICECHANGE, DBT_DEVNODES_CHANGED, 0);
    Sleep(1500);
  } else if (verb == "shot") {
    Screenshot(value);
  } else {
    throw RunEnds{"unknown step " + step};
  }
}

}  // namespace

int main() {
  using SetContextFn = BOOL(WINAPI*)(HANDLE);
  if (auto set_context = reinterpret_cast<SetContextFn>(
          reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("user32.dll"), "SetProcessDpiAwarenessContext"))))
    set_context(reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-4)));

  const auto end = Clock::now() + std::chrono::seconds(60);
  while (Clock::now() < end && (g_main = FindWindowA(win32_ids::kMainClass, nullptr)) == nullptr) Sleep50();
  if (g_main == nullptr) {
    std::printf("FAIL  the window did not come up\n");
    return 1;
  }
  GetWindowThreadProcessId(g_main, &g_process);

  // The steps as UTF-8, from the wide command line: file names need not fit the code page.
  int argc = 0;
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  int failures = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string step = Utf8(argv[i]);
    try {
      RunStep(step);
      std::printf("ok    %s\n", step.c_str());
    } catch (const StepFailed& failed) {
      std::printf("FAIL  %s: %s\n", step.c_str(), failed.why.c_str());
      ++failures;
    } catch (const RunEnds& ended) {
      std::printf("FAIL  %s: %s (the steps after it are not run)\n", step.c_str(), ended.why.c_str());
      return failures + 1;
    }
    std::fflush(stdout);
  }
  return failures;
}
