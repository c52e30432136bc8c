#include "ui/form_fonts.h"

#include <QFont>
#include <QFontMetrics>
#include <QLabel>
#include <QStringList>

#include <QWidget>

#include <algorithm>
#include <cmath>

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

int Scaled(int design_px) {
  return static_cast<int>(std::lround(static_cast<double>(design_px) * kLogicalDpi / kDesignDpi));
}

void ScaleForm(QWidget* form) {
  auto scaled = [](QSize size) {
    // Qt's "no limit" stays what it is.
    return QSize(size.width() >= QWIDGETSIZE_MAX ? size.width() : Scaled(size.width()),
                 size.height() >= QWIDGETSIZE_MAX ? size.height() : Scaled(size.height()));
  };
  form->setMinimumSize(scaled(form->minimumSize()));
  form->setMaximumSize(scaled(form->maximumSize()));
  form->resize(scaled(form->size()));
  for (QWidget* child : form->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
    if (child->isWindow()) continue;
    const QRect r = child->geometry();
    child->setGeometry(Scaled(r.x()), Scaled(r.y()), Scaled(r.width()), Scaled(r.height()));
  }
}

void AutoSizeLabel(QLabel* label) {
  label->ensurePolished();
  const QSize needed = label->fontMetrics().size(0, label->text());
  label->resize(std::max(label->width(), needed.width()), std::max(label->height(), needed.height()));
}

}  // namespace zandrel
