// zandrel: uploads new firmware to a Humax PVR-9200/9150/9300 over a serial cable.

#include <unistd.h>

#include <QApplication>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/line_breaks.h"
#include "ui/command_line.h"
#include "ui/zandrel_form.h"

namespace {

// The exit code when the window cannot open at all.
constexpr int kNoWindow = 1;

constexpr const char* kNoDisplay =
    "zandrel: there is no display to open the window on (%s). zandrel-cli does the same work without a "
    "window: zandrel-cli --help tells how.\n";

bool Set(const char* variable) {
  const char* value = std::getenv(variable);
  return value != nullptr && *value != '\0';
}

// True when Qt will look for an X or Wayland display (no platform of its own chosen).
bool WantsDisplay() { return !Set("QT_QPA_PLATFORM"); }

// Qt ends the process with abort() and "Reinstalling the application may fix this
// problem" when its platform cannot start: say what is wrong instead, and end with 1.
bool g_starting = true;
QtMessageHandler g_default_handler = nullptr;
void OnQtMessage(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (type == QtFatalMsg && g_starting) {
    std::fprintf(stderr, kNoDisplay, "the display server could not be reached, or Qt's platform did not start");
    std::fflush(stderr);
    _exit(kNoWindow);
  }
  g_default_handler(type, context, message);
}

}  // namespace

int main(int argc, char** argv) {
  // The command line is the program's own ("-d LEVEL", anything else gets the usage
  // message); Qt sees only the program's name, so none of its options are taken from it.
  const std::vector<std::string> args(argv + 1, argv + argc);
  const bool usage = zandrel::ReadCommandLine(args).usage;
  const bool no_display = WantsDisplay() && !Set("DISPLAY") && !Set("WAYLAND_DISPLAY");
  // The usage box tells nobody at a terminal: it goes there too (and alone without a
  // display, where the box cannot open).
  if (usage && (isatty(STDERR_FILENO) || no_display)) {
    std::fprintf(stderr, "%s\n", zandrel::WithPlainLineBreaks(zandrel::kUsageText).c_str());
    std::fflush(stderr);
    if (no_display) return 0;
  }
  if (no_display) {
    std::fprintf(stderr, kNoDisplay, "DISPLAY and WAYLAND_DISPLAY are not set");
    return kNoWindow;
  }

  g_default_handler = qInstallMessageHandler(OnQtMessage);
  int qt_argc = 1;
  char* qt_argv[] = {argv[0], nullptr};
  QApplication app(qt_argc, qt_argv);
  g_starting = false;

  zandrel::TZandrelMain window(args);  // creates the hidden "Turn on" dialog too
  window.show();
  return app.exec();  // 0 once the main window has closed
}
