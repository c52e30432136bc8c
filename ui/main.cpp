// zandrel: uploads new firmware to a Humax PVR-9200/9150/9300 over a serial cable.

#include <QApplication>

#include <string>
#include <vector>

#include "ui/zandrel_form.h"

int main(int argc, char** argv) {
  // The command line is the program's own ("-d LEVEL", anything else gets the usage
  // message); Qt sees only the program's name, so none of its options are taken from it.
  const std::vector<std::string> args(argv + 1, argv + argc);
  int qt_argc = 1;
  char* qt_argv[] = {argv[0], nullptr};
  QApplication app(qt_argc, qt_argv);

  zandrel::TZandrelMain window(args);  // creates the hidden "Turn on" dialog too
  window.show();
  return app.exec();  // 0 once the main window has closed
}
