#include "ui/qt_form_layout.h"

#include <QFont>
#include <QFontMetrics>
#include <QLabel>
#include <QGroupBox>
#include <QPushButton>
#include <QStringList>

#include <QWidget>

#include <algorithm>
#include <cmath>

#include "ui/form_design.h"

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

int Scaled(int design_px) { return design::Scale(design_px, kLogicalDpi); }

void ApplyMainDesign(QWidget* form) {
  form->setWindowTitle(QString::fromUtf8(design::kMainCaption));
  form->resize(Scaled(design::kMainClientWidth), Scaled(design::kMainClientHeight));
  for (const design::Control& control : design::MainControls()) {
    auto* widget = form->findChild<QWidget*>(QString::fromUtf8(control.name), Qt::FindDirectChildrenOnly);
    if (widget == nullptr) continue;
    widget->setGeometry(Scaled(control.left), Scaled(control.top), Scaled(control.width), Scaled(control.height));
    const QString caption = QString::fromUtf8(control.caption);
    if (auto* label = qobject_cast<QLabel*>(widget)) label->setText(caption);
    else if (auto* button = qobject_cast<QAbstractButton*>(widget)) button->setText(caption);
    else if (auto* group = qobject_cast<QGroupBox*>(widget)) group->setTitle(caption);
  }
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
