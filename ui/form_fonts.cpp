#include "ui/form_fonts.h"

#include <QFont>
#include <QFontMetrics>
#include <QLabel>
#include <QStringList>

#include <algorithm>

namespace zandrel {

void InstallFontSubstitutes() {
  static const bool installed = [] {
    QFont::insertSubstitutions("MS Sans Serif", {"Liberation Sans Narrow", "Arial Narrow", "DejaVu Sans Condensed"});
    QFont::insertSubstitutions("Arial", {"Liberation Sans", "Helvetica", "DejaVu Sans"});
    return true;
  }();
  (void)installed;
}

void SetFontPixelHeight(QWidget* widget, int px) {
  QFont font = widget->font();
  font.setPixelSize(px);
  widget->setFont(font);
}

void AutoSizeLabel(QLabel* label) {
  label->ensurePolished();
  const QSize needed = label->fontMetrics().size(0, label->text());
  label->resize(std::max(label->width(), needed.width()), std::max(label->height(), needed.height()));
}

}  // namespace zandrel
