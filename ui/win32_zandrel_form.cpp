#include "ui/win32_zandrel_form.h"

#include <commctrl.h>
#include <commdlg.h>
#include <dbt.h>
#include <shellapi.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>

#include "base/utf8_path.h"
#include "engine/latency_cost.h"
#include "serial/adapter_latency.h"
#include "ui/form_design.h"
#include "ui/win32_control_ids.h"

namespace zandrel {

namespace {

// No WS_CLIPCHILDREN: the group box draws only its frame and leaves its inside to the
// window, which must then paint under it.
constexpr DWORD kStyle = WS_OVERLAPPEDWINDOW;
constexpr DWORD kExStyle = WS_EX_CONTROLPARENT;
// Sent by the exchange's thread with a call to run here (lparam: the std::function), and
// posted with one to run soon (lparam: a std::function of the heap, deleted here).
// SendMessage is served by every loop of the window's thread, modal ones (a box, the file
// dialog, the move and size loop of a title-bar drag, a menu) included.
constexpr UINT kCallMessage = WM_APP + 2;
constexpr UINT kPostedCallMessage = WM_APP + 3;
// A multi-line edit asks the dialog keys for Tab (it would type it): the log gives Tab
// and Shift+Tab back to the window, so that the keyboard reaches every control.
LRESULT CALLBACK LogKeys(HWND window, UINT message, WPARAM wparam, LPARAM lparam, UINT_PTR, DWORD_PTR) {
  if (message == WM_GETDLGCODE) {
    LRESULT code = DefSubclassProc(window, message, wparam, lparam);
    code &= ~static_cast<LRESULT>(DLGC_WANTTAB);
    const MSG* key = reinterpret_cast<const MSG*>(lparam);
    if (key != nullptr && key->message == WM_KEYDOWN && key->wParam == VK_TAB)
      code &= ~static_cast<LRESULT>(DLGC_WANTALLKEYS | DLGC_WANTMESSAGE);
    return code;
  }
  return DefSubclassProc(window, message, wparam, lparam);
}

// The timer of the rescan after a device change, and how long after the last notice.
constexpr UINT_PTR kRescanTimer = 1;
constexpr UINT kRescanDelayMs = 500;
#ifndef WM_DPICHANGED
constexpr UINT WM_DPICHANGED = 0x02E0;
#endif

// Line breaks as the system's controls and boxes take them: each "\n" becomes "\r\n".
std::string WindowsLineBreaks(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// The window class and styles of each kind of control.
struct ControlClass {
  const char* window_class;
  DWORD style;
  DWORD ex_style;
};

ControlClass ClassOf(design::Kind kind) {
  switch (kind) {
    case design::Kind::Label:
      return {"STATIC", SS_LEFT | SS_NOPREFIX, 0};
    case design::Kind::Button:
      return {"BUTTON", BS_PUSHBUTTON | WS_TABSTOP, 0};
    case design::Kind::ComboBox:
      // A drop-down list with an editable text field; typed text is never added.
      return {"COMBOBOX", CBS_DROPDOWN | CBS_AUTOHSCROLL | WS_VSCROLL | WS_TABSTOP, 0};
    case design::Kind::Memo:
      // Word wrap (no horizontal scrolling), a vertical scroll bar, editable.
      return {"EDIT", ES_MULTILINE | ES_AUTOVSCROLL | ES_WANTRETURN | WS_VSCROLL | WS_TABSTOP, WS_EX_CLIENTEDGE};
    case design::Kind::CheckBox:
      return {"BUTTON", BS_AUTOCHECKBOX | WS_TABSTOP, 0};
    case design::Kind::GroupBox:
      return {"BUTTON", BS_GROUPBOX, 0};
    case design::Kind::RadioButton:
      return {"BUTTON", BS_AUTORADIOBUTTON, 0};
    case design::Kind::ProgressBar:
      return {PROGRESS_CLASSA, PBS_SMOOTH | WS_TABSTOP, 0};
  }
  return {"STATIC", 0, 0};
}

// The plain box's caption: the program file's name without its extension.
std::string ProgramTitle() {
  char path[MAX_PATH] = {};
  GetModuleFileNameA(nullptr, path, MAX_PATH);
  return std::filesystem::path(path).stem().string();
}

}  // namespace

TZandrelMain::TZandrelMain(HINSTANCE instance, const std::vector<std::string>& args) : instance_(instance) {
  INITCOMMONCONTROLSEX common{sizeof common, ICC_PROGRESS_CLASS | ICC_STANDARD_CLASSES};
  InitCommonControlsEx(&common);

  WNDCLASSEXA window_class{};
  window_class.cbSize = sizeof window_class;
  window_class.lpfnWndProc = &TZandrelMain::WindowProc;
  window_class.hInstance = instance;
  window_class.hIcon = LoadIconA(instance, MAKEINTRESOURCEA(1));
  window_class.hIconSm = window_class.hIcon;
  window_class.hCursor = LoadCursor(nullptr, IDC_ARROW);
  window_class.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
  window_class.lpszClassName = win32_ids::kMainClass;
  RegisterClassExA(&window_class);

  const std::string caption(design::kMainCaption);
  window_ = CreateWindowExA(kExStyle, win32_ids::kMainClass, caption.c_str(), kStyle, CW_USEDEFAULT, CW_USEDEFAULT,
                            CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr, instance, this);
  CreateControls();
  Layout(WindowDpi(window_));
  ApplyTabOrder();
  call_target_ = window_;

  presenter_.FormCreate(args);  // may show the usage message and end the process

  turn_on_.Create(instance, window_);
}

TZandrelMain::~TZandrelMain() {
  // A run still going is stopped while the window can still serve its calls; a port scan
  // under way is waited for (its opens are bounded) and shows nothing.
  presenter_.StopExchange();
  presenter_.StopPortScan();
  if (window_ != nullptr) DestroyWindow(window_);
}

HWND TZandrelMain::Control(std::string_view name) const {
  const int id = win32_ids::ControlId(name);
  return id == 0 ? nullptr : controls_[static_cast<std::size_t>(id - win32_ids::kFirstControl)];
}

// ---- Setting up --------------------------------------------------------------------

void TZandrelMain::CreateControls() {
  int id = win32_ids::kFirstControl;
  for (const design::Control& control : design::MainControls()) {
    const ControlClass kind = ClassOf(control.kind);
    DWORD style = WS_CHILD | WS_VISIBLE | kind.style;
    // The three radio buttons form one group on the window; the first of them starts it
    // and the control after the last starts the next.
    if (control.name == "NormalRadioButton") style |= WS_GROUP | WS_TABSTOP;
    if (control.name == "CableTestButton") style |= WS_GROUP;
    const std::string caption(control.caption);
    HWND handle = CreateWindowExA(kind.ex_style, kind.window_class, caption.c_str(), style, 0, 0, 10, 10, window_,
                                  reinterpret_cast<HMENU>(static_cast<INT_PTR>(id++)), instance_, nullptr);
    controls_.push_back(handle);
  }
  EnableWindow(Control("StartButton"), FALSE);
  SendMessageA(Control("NormalRadioButton"), BM_SETCHECK, BST_CHECKED, 0);
  SendMessageA(Control("ProgressBar"), PBM_SETRANGE32, 0, 100);
  SendMessageA(Control("Memo"), EM_SETLIMITTEXT, 0, 0);  // no limit below the system's
  SetWindowSubclass(Control("Memo"), &LogKeys, 1, 0);
}

void TZandrelMain::Layout(unsigned dpi) {
  dpi_ = dpi;
  auto scale = [dpi](int px) { return design::Scale(px, static_cast<int>(dpi)); };
  // The fonts at the new size; the old ones go once no control uses them.
  std::vector<LaidOutFont> fonts;
  auto font_of = [&](const design::Font& design) {
    auto it = std::find_if(fonts.begin(), fonts.end(), [&](const LaidOutFont& f) { return f.design == design; });
    if (it == fonts.end()) {
      fonts.push_back({design, std::make_unique<WindowFont>()});
      fonts.back().font->Create(design.family, scale(design.px), design.bold);
      it = fonts.end() - 1;
    }
    return it->font->Get();
  };
  const auto controls = design::MainControls();
  for (std::size_t i = 0; i < controls.size(); ++i) {
    const design::Control& control = controls[i];
    HWND handle = controls_[i];
    SendMessageA(handle, WM_SETFONT, reinterpret_cast<WPARAM>(font_of(control.font)), FALSE);
    const int height = scale(control.height);
    if (control.kind == design::Kind::ComboBox) {
      // A drop-down combo box is as high as its selection field plus the frame; the
      // height it is created with is the one of the open list. The field gets what the
      // box's design height leaves after the frame, list items are 13 design pixels.
      SendMessageA(handle, CB_SETITEMHEIGHT, 0, scale(13));
      MoveWindow(handle, scale(control.left), scale(control.top), scale(control.width), height + 8 * scale(13) + 2,
                 FALSE);
      // The frame around the field is the system's (and its theme's): the field is set,
      // the box measured, and the field corrected by what is missing.
      int field = std::max(height - 6, 1);
      for (int attempt = 0; attempt < 2; ++attempt) {
        SendMessageA(handle, CB_SETITEMHEIGHT, static_cast<WPARAM>(-1), field);
        RECT box{};
        GetWindowRect(handle, &box);
        if (box.bottom - box.top == height) break;
        field = std::max(field + height - static_cast<int>(box.bottom - box.top), 1);
      }
    } else {
      MoveWindow(handle, scale(control.left), scale(control.top), scale(control.width), height, FALSE);
    }
  }
  fonts_ = std::move(fonts);
  FitLabels();
  const SIZE outer =
      OuterSize(scale(design::kMainClientWidth), scale(design::kMainClientHeight), kStyle, kExStyle, dpi);
  SetWindowPos(window_, nullptr, 0, 0, outer.cx, outer.cy, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  InvalidateRect(window_, nullptr, TRUE);
}

void TZandrelMain::FitLabels() {
  const auto controls = design::MainControls();
  for (std::size_t i = 0; i < controls.size(); ++i) {
    if (!design::GrowsToText(controls[i])) continue;
    HWND label = controls_[i];
    const HFONT font = reinterpret_cast<HFONT>(SendMessageA(label, WM_GETFONT, 0, 0));
    const SIZE text = TextSize(font, WindowText(label));
    RECT rect{};
    GetWindowRect(label, &rect);
    const int width = std::max(static_cast<int>(rect.right - rect.left), static_cast<int>(text.cx));
    const int height = std::max(static_cast<int>(rect.bottom - rect.top), static_cast<int>(text.cy));
    SetWindowPos(label, nullptr, 0, 0, width, height, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  }
}

void TZandrelMain::ApplyTabOrder() {
  // The dialog keys visit child windows in z-order; the labels, which take no focus,
  // stay below.
  HWND after = HWND_TOP;
  for (std::string_view name : design::MainTabOrder()) {
    HWND handle = Control(name);
    SetWindowPos(handle, after, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
    after = handle;
  }
}

int TZandrelMain::Run(int show_command) {
  // Centred on the work area of the monitor it opens on.
  MONITORINFO monitor{};
  monitor.cbSize = sizeof monitor;
  GetMonitorInfoA(MonitorFromWindow(window_, MONITOR_DEFAULTTOPRIMARY), &monitor);
  RECT outer{};
  GetWindowRect(window_, &outer);
  const RECT& work = monitor.rcWork;
  const int left = (work.left + work.right - (outer.right - outer.left)) / 2;
  const int top = (work.top + work.bottom - (outer.bottom - outer.top)) / 2;
  SetWindowPos(window_, nullptr, left, top, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
  ShowWindow(window_, show_command);
  UpdateWindow(window_);
  shown_ = true;

  for (;;) {
    MSG msg;
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
      if (msg.message == WM_QUIT) return static_cast<int>(msg.wParam);
      Dispatch(msg);
    }
    // The queue has run empty: an idle moment.
    presenter_.ApplicationEvents1Idle();
    MsgWaitForMultipleObjectsEx(0, nullptr, INFINITE, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
  }
}

void TZandrelMain::Dispatch(MSG& msg) {
  if (window_ != nullptr && IsDialogMessageA(window_, &msg)) return;
  TranslateMessage(&msg);
  DispatchMessageA(&msg);
}

// ---- Window messages ---------------------------------------------------------------

LRESULT CALLBACK TZandrelMain::WindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_NCCREATE) {
    auto* self = static_cast<TZandrelMain*>(reinterpret_cast<CREATESTRUCTA*>(lparam)->lpCreateParams);
    self->window_ = window;
    SetWindowLongPtrA(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
  }
  auto* self = reinterpret_cast<TZandrelMain*>(GetWindowLongPtrA(window, GWLP_USERDATA));
  if (self == nullptr) return DefWindowProcA(window, message, wparam, lparam);
  return self->HandleMessage(window, message, wparam, lparam);
}

LRESULT TZandrelMain::HandleMessage(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_COMMAND:
      if (lparam != 0) OnCommand(LOWORD(wparam), HIWORD(wparam));
      return 0;
    case WM_CTLCOLORSTATIC:
    case WM_CTLCOLORBTN: {
      // Labels, check box, radio buttons and the group's frame on the window's own face
      // colour (a plain window would give them the colour of a text field).
      HDC dc = reinterpret_cast<HDC>(wparam);
      SetBkColor(dc, GetSysColor(COLOR_BTNFACE));
      SetTextColor(dc, GetSysColor(COLOR_BTNTEXT));
      return reinterpret_cast<LRESULT>(GetSysColorBrush(COLOR_BTNFACE));
    }
    case kCallMessage:
      (*reinterpret_cast<const std::function<void()>*>(lparam))();
      return 0;
    case kPostedCallMessage: {
      const std::unique_ptr<std::function<void()>> call(reinterpret_cast<std::function<void()>*>(lparam));
      (*call)();
      return 0;
    }
    case WM_HELP:
      // The Help button of a box that names an address.
      if (!help_address_.empty())
        ShellExecuteW(window, L"open", Utf8Path(help_address_).wstring().c_str(), nullptr, nullptr, SW_SHOWNORMAL);
      return TRUE;
    case WM_DEVICECHANGE:
      if (wparam == DBT_DEVNODES_CHANGED) DevicesChanged();
      return TRUE;
    case WM_TIMER:
      if (wparam == kRescanTimer) {
        KillTimer(window, kRescanTimer);
        presenter_.DevicesChanged();
        return 0;
      }
      break;
    case WM_DPICHANGED: {
      Layout(HIWORD(wparam));
      const RECT* suggested = reinterpret_cast<const RECT*>(lparam);
      SetWindowPos(window, nullptr, suggested->left, suggested->top, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
      return 0;
    }
    case WM_CLOSE:
      CloseWindow();
      return 0;
    case WM_DESTROY:
      call_target_ = nullptr;
      window_ = nullptr;
      PostQuitMessage(0);
      return 0;
    default:
      break;
  }
  return DefWindowProcA(window, message, wparam, lparam);
}

void TZandrelMain::OnCommand(int id, int notification) {
  const auto controls = design::MainControls();
  const int index = id - win32_ids::kFirstControl;
  if (index < 0 || static_cast<std::size_t>(index) >= controls.size()) return;
  const std::string_view name = controls[static_cast<std::size_t>(index)].name;
  if (name == "SerialPortComboBox") {
    if (notification == CBN_SELCHANGE) presenter_.SerialPortComboBoxChange();
    if (notification == CBN_EDITCHANGE) SerialPortTextEdited();
    return;
  }
  if (notification != BN_CLICKED) return;
  if (name == "HdfFileButton") presenter_.HdfFileButtonClick();
  if (name == "StartButton") {
    OfferLatencyFix();
    presenter_.StartButtonClick();
  }
  if (name == "CancelButton") presenter_.CancelButtonClick();
  if (name == "CableTestButton") presenter_.CableTestButtonClick();
  if (name == "RescanSerialButton") presenter_.RescanSerialButtonClick();
}

// ---- Handlers ----------------------------------------------------------------------

void TZandrelMain::DevicesChanged() {
  // Notices come in bursts as a device is set up; one rescan after the last of them.
  if (window_ != nullptr) SetTimer(window_, kRescanTimer, kRescanDelayMs, nullptr);
}

void TZandrelMain::OfferLatencyFix() {
  if (presenter_.ExchangeRunning()) return;  // the click is refused: nothing to offer
  const std::string port = presenter_.choices.SerialPortName;
  if (port.empty() || presenter_.choices.HdfFileName.empty()) return;
  const TAdapterLatency latency = ReadAdapterLatency(port);
  if (!latency.applies || latency.timer_ms <= kLatencyTimerTolerated) return;
  std::error_code error;
  const auto size = std::filesystem::file_size(Utf8Path(presenter_.choices.HdfFileName), error);
  if (error) return;  // the image check will say what is wrong with the file
  const std::string question = LatencyWarning(port, latency.timer_ms, size, kLatencyTimerWanted) + "\n\nSet it to " +
                               std::to_string(kLatencyTimerWanted) +
                               " ms now? Windows asks for an administrator's permission. No uploads as it is.";
  if (MessageBoxA(window_, WindowsLineBreaks(question).c_str(), "Zandrel", MB_YESNO | MB_ICONWARNING | MB_TASKMODAL) !=
      IDYES)
    return;
  // The port is not open yet: the driver applies the new timer at the upload's open.
  const TComErrorInfo stored = StoreAdapterLatencyElevated(LatencyHelperProgram(), port, kLatencyTimerWanted);
  if (stored.code == 0) return;
  const std::string text = "The latency timer of " + port + " stays at " + std::to_string(latency.timer_ms) +
                           " ms: " + stored.text + ".\nThe upload goes on as it is.";
  MessageBoxA(window_, WindowsLineBreaks(text).c_str(), "Zandrel", MB_OK | MB_ICONINFORMATION | MB_TASKMODAL);
}

void TZandrelMain::SerialPortTextEdited() {
  HWND box = Control("SerialPortComboBox");
  if (SendMessageA(box, CB_GETCURSEL, 0, 0) != CB_ERR) {
    // Dropping the selection empties the field: the typed text and the caret come back.
    const std::string text = WindowText(box);
    DWORD start = 0;
    DWORD end = 0;
    SendMessageA(box, CB_GETEDITSEL, reinterpret_cast<WPARAM>(&start), reinterpret_cast<LPARAM>(&end));
    SendMessageA(box, CB_SETCURSEL, static_cast<WPARAM>(-1), 0);
    SetWindowTextA(box, text.c_str());
    SendMessageA(box, CB_SETEDITSEL, 0, MAKELPARAM(start, end));
  }
  presenter_.SerialPortComboBoxChange();
}

// ---- MainView ----------------------------------------------------------------------

void TZandrelMain::SetText(std::string_view control, const std::string& text) {
  SetWindowTextA(Control(control), text.c_str());
}

void TZandrelMain::SetEnabled(std::string_view control, bool enabled) {
  EnableWindow(Control(control), enabled ? TRUE : FALSE);
}

bool TZandrelMain::IsChecked(std::string_view control) {
  return SendMessageA(Control(control), BM_GETCHECK, 0, 0) == BST_CHECKED;
}

bool TZandrelMain::LogEmpty() { return GetWindowTextLengthA(Control("Memo")) == 0; }

void TZandrelMain::AppendToLog(const std::string& text) {
  HWND memo = Control("Memo");
  const int length = GetWindowTextLengthA(memo);
  SendMessageA(memo, EM_SETSEL, length, length);
  SendMessageA(memo, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(WindowsLineBreaks(text).c_str()));
  SendMessageA(memo, EM_SCROLLCARET, 0, 0);
}

void TZandrelMain::ClearLogText() { SetWindowTextA(Control("Memo"), ""); }

void TZandrelMain::SetProgressRange(int max) { SendMessageA(Control("ProgressBar"), PBM_SETRANGE32, 0, max); }

void TZandrelMain::SetProgressPosition(int position) { SendMessageA(Control("ProgressBar"), PBM_SETPOS, position, 0); }

void TZandrelMain::ShowPorts(const std::vector<std::string>& ports) {
  HWND box = Control("SerialPortComboBox");
  SendMessageA(box, CB_RESETCONTENT, 0, 0);
  SetWindowTextA(box, "");
  for (const std::string& name : ports) SendMessageA(box, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(name.c_str()));
  if (!ports.empty()) SendMessageA(box, CB_SETCURSEL, 0, 0);
}

int TZandrelMain::SelectedPort() {
  const LRESULT index = SendMessageA(Control("SerialPortComboBox"), CB_GETCURSEL, 0, 0);
  return index == CB_ERR ? -1 : static_cast<int>(index);
}

std::optional<ChosenFile> TZandrelMain::RunOpenDialog() {
  char file[MAX_PATH * 4] = {};
  const std::string filter = std::string(design::kHdfFilterName) + '\0' + std::string(design::kHdfFilterPattern) + '\0';
  const std::string default_ext(design::kHdfDefaultExt);
  OPENFILENAMEA dialog{};
  dialog.lStructSize = sizeof dialog;
  dialog.hwndOwner = window_;
  dialog.lpstrFilter = filter.c_str();  // ends in two zeros with the string's own
  dialog.nFilterIndex = 1;
  dialog.lpstrFile = file;
  dialog.nMaxFile = sizeof file;
  dialog.lpstrDefExt = default_ext.c_str();
  // Sizing only: the file need not exist, and the read-only box shows.
  dialog.Flags = OFN_ENABLESIZING | OFN_EXPLORER;
  if (!GetOpenFileNameA(&dialog)) return std::nullopt;
  return ChosenFile{file, file + dialog.nFileOffset};
}

DialogResult TZandrelMain::ShowBox(BoxKind kind, const std::string& text, bool with_cancel) {
  UINT icon = 0;
  if (kind == BoxKind::Information) icon = MB_ICONINFORMATION;
  if (kind == BoxKind::Error) icon = MB_ICONERROR;
  const std::string caption(BoxCaption(kind, ProgramTitle()));
  // Owned by the window once it shows; the usage message comes before it does.
  HWND owner = window_ != nullptr && IsWindowVisible(window_) ? window_ : nullptr;
  UINT buttons = with_cancel ? MB_OKCANCEL : MB_OK;
  // An address in a box cannot be clicked: a Help button opens it (the box stays, to be
  // answered once the page has been read). The system tells the owner (WM_HELP).
  help_address_.clear();
  for (const char* scheme : {"file:///", "https://", "http://"}) {
    const std::size_t at = text.find(scheme);
    if (at == std::string::npos || owner == nullptr) continue;
    const std::size_t end = text.find_first_of(" \t\r\n<>\"", at);
    help_address_ = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    while (!help_address_.empty() && (help_address_.back() == '.' || help_address_.back() == ','))
      help_address_.pop_back();
    buttons |= MB_HELP;
    break;
  }
  const int answer =
      MessageBoxA(owner, WindowsLineBreaks(text).c_str(), caption.c_str(), buttons | icon | MB_TASKMODAL);
  help_address_.clear();
  return answer == IDOK ? DialogResult::Ok : DialogResult::Cancel;
}

void TZandrelMain::ShowTurnOn() { turn_on_.Show(); }

void TZandrelMain::HideTurnOn() { turn_on_.Hide(); }

bool TZandrelMain::WindowShown() { return shown_; }

void TZandrelMain::CloseWindow() {
  if (window_ != nullptr && presenter_.MayClose()) DestroyWindow(window_);
}

void TZandrelMain::CallOnWindowThread(const std::function<void()>& call) {
  // Once the window is gone a call has nothing left to show on: it is dropped.
  if (HWND target = call_target_.load()) SendMessageA(target, kCallMessage, 0, reinterpret_cast<LPARAM>(&call));
}

void TZandrelMain::PostToWindowThread(std::function<void()> call) {
  auto heap = std::make_unique<std::function<void()>>(std::move(call));
  HWND target = call_target_.load();
  if (target != nullptr && PostMessageA(target, kPostedCallMessage, 0, reinterpret_cast<LPARAM>(heap.get())))
    heap.release();  // the window's thread deletes it
}

void TZandrelMain::ProcessMessages() {
  MSG msg;
  while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
    if (msg.message == WM_QUIT) {
      PostQuitMessage(static_cast<int>(msg.wParam));  // for the main loop
      break;
    }
    Dispatch(msg);
  }
}

void TZandrelMain::WaitForMessages(std::chrono::milliseconds longest) {
  MsgWaitForMultipleObjectsEx(0, nullptr, static_cast<DWORD>(longest.count()), QS_ALLINPUT, MWMO_INPUTAVAILABLE);
}

}  // namespace zandrel
