#pragma once

// What the main window's presenter (ui/main_presenter.h) needs of a toolkit: the controls
// of the design table, reached by their names there, the log, the modal boxes, the file
// dialog, the "Turn on" dialog and the toolkit's own message pump. The Qt window draws it
// with widgets, the Windows window with the system's controls; the rules are the
// presenter's.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/front_end.h"

namespace zandrel {

// The three kinds of modal box the window shows: the plain box (no icon, the program's
// title as caption), the information box and the error box.
enum class BoxKind { Message, Information, Error };

// The caption of a box of that kind; the plain box carries the program's own title.
inline std::string_view BoxCaption(BoxKind kind, std::string_view program_title) {
  switch (kind) {
    case BoxKind::Information:
      return "Information";
    case BoxKind::Error:
      return "Error";
    case BoxKind::Message:
      break;
  }
  return program_title;
}

// A file chosen in the open dialog: its full name, and the name part alone.
struct ChosenFile {
  std::string path;
  std::string name;
};

// Texts of names (ports, files, the README's path) are bytes as the system names files:
// the locale's encoding on Linux, the ANSI code page on Windows.
class MainView {
 public:
  virtual ~MainView() = default;

  // ---- Controls, by their names in design::MainControls() -----------------------------
  virtual void SetText(std::string_view control, const std::string& text) = 0;
  virtual void SetEnabled(std::string_view control, bool enabled) = 0;
  // A check box or radio button.
  virtual bool IsChecked(std::string_view control) = 0;
  // Labels that grow to their text (design::GrowsToText) do so now.
  virtual void FitLabels() = 0;

  // ---- The log ------------------------------------------------------------------------
  // True while the log holds no text at all.
  virtual bool LogEmpty() = 0;
  // Appends text at the log's end; "\n" breaks a line. A log scrolled to its end stays
  // there.
  virtual void AppendToLog(const std::string& text) = 0;
  virtual void ClearLogText() = 0;

  // ---- The progress bar ---------------------------------------------------------------
  // A range of 0 to max (max is 0 or more), then a position within it.
  virtual void SetProgressRange(int max) = 0;
  virtual void SetProgressPosition(int position) = 0;

  // ---- The port box -------------------------------------------------------------------
  // The box holds exactly `ports`, in order, with the first selected (none when there is
  // none); typed text and the old selection are gone.
  virtual void ShowPorts(const std::vector<std::string>& ports) = 0;
  // The selected entry's index; -1 when none is selected.
  virtual int SelectedPort() = 0;

  // ---- Dialogs ------------------------------------------------------------------------
  // Runs the open dialog for the image; nothing when the user cancels it.
  virtual std::optional<ChosenFile> RunOpenDialog() = 0;
  // A modal box with OK, and Cancel when asked for; "\n" breaks a line of the text.
  // Closing it otherwise (Escape, its close box) answers Cancel where there is one.
  virtual DialogResult ShowBox(BoxKind kind, const std::string& text, bool with_cancel) = 0;
  virtual void ShowTurnOn() = 0;  // not modal, centred on the main window
  virtual void HideTurnOn() = 0;

  // ---- The window ---------------------------------------------------------------------
  // True once the main window is on the screen.
  virtual bool WindowShown() = 0;
  // A request to close the main window, as its close box makes; the window asks the
  // presenter (MainPresenter::MayClose) before it closes.
  virtual void CloseWindow() = 0;

  // ---- The window's thread ------------------------------------------------------------
  // An upload or a cable test runs on a thread of its own; what it shows and asks is
  // carried to the window's thread, which every loop of that thread serves, modal ones
  // (a box, the file dialog, a drag of the window) included.
  // Runs `call` on the window's thread and returns once it has run there. The presenter
  // calls it from the exchange's thread only.
  virtual void CallOnWindowThread(const std::function<void()>& call) = 0;
  // Queues `call` to run on the window's thread soon, and returns at once. Any thread.
  virtual void PostToWindowThread(std::function<void()> call) = 0;

  // ---- The toolkit's message pump -----------------------------------------------------
  // Processes the window events that are pending (the calls above among them), without
  // waiting.
  virtual void ProcessMessages() = 0;
  // Waits until a window event or a call for the window's thread arrives, or `longest`
  // has passed (at least 1 ms); what arrived may be left to the next ProcessMessages.
  virtual void WaitForMessages(std::chrono::milliseconds longest) = 0;
};

}  // namespace zandrel
