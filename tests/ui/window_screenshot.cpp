// Saves a picture of the main window as it looks at start-up (for the README):
//   xvfb-run -a zandrel_window_screenshot docs/window.png

#include <QApplication>
#include <QPixmap>
#include <QTimer>

#include <cstdio>

#include "ui/zandrel_form.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT.png\n", argv[0]);
    return 2;
  }
  int qt_argc = 1;
  QApplication app(qt_argc, argv);
  zandrel::TZandrelMain window({});
  window.Presenter().choices.ShowPowerOffReminder = false;  // the picture is of the window alone
  window.show();
  int result = 1;
  QTimer::singleShot(500, &window, [&] {
    result = window.grab().save(QString::fromLocal8Bit(argv[1]), "PNG") ? 0 : 1;
    app.quit();
  });
  app.exec();
  return result;
}
