// zandrel.exe: uploads new firmware to a Humax PVR-9200/9150/9300 over a serial cable.

#include <windows.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "ui/win32_window_handles.h"
#include "ui/win32_zandrel_form.h"

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int show_command) {
  zandrel::RequestPerMonitorDpiAwareness();
  // The command line as the C run-time splits it, in the process's code page, which the
  // manifest makes UTF-8: the code page of every name the program hands to the system.
  const std::vector<std::string> args(__argv + 1, __argv + __argc);
  zandrel::TZandrelMain window(instance, args);  // creates the hidden "Turn on" dialog too
  return window.Run(show_command);               // 0 once the main window has closed
}
