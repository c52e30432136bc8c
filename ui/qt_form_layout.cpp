#include "ui/qt_form_layout.h"

#include <QAbstractButton>
#include <QFontMetrics>
#include <QGroupBox>
#include <QLabel>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <algorithm>

#include "ui/form_design.h"

namespace zandrel {

namespace {

QString FromView(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

}  // namespace

void InstallFontSubstitutes() {
  static const bool kInstalled = [] {
    QFont::insertSubstitutions("MS Sans Serif", {"Liberation Sans Narrow", "Arial Narrow", "DejaVu Sans Condensed"});
    QFont::insertSubstitutions("Arial", {"Liberation Sans", "Helvetica", "DejaVu Sans"});
    return true;
  }();
  (void)kInstalled;
}

int Scaled(int design_px) { return design::Scale(design_px, kLogicalDpi); }

QFont DesignFont(const design::Font& font) {
  QFont qt_font;
  qt_font.setFamilies({FromView(font.family)});
  qt_font.setPixelSize(Scaled(font.px));
  qt_font.setBold(font.bold);
  return qt_font;
}

void SetCaption(QWidget* widget, const QString& caption) {
  if (auto* label = qobject_cast<QLabel*>(widget))
    label->setText(caption);
  else if (auto* button = qobject_cast<QAbstractButton*>(widget))
    button->setText(caption);
  else if (auto* group = qobject_cast<QGroupBox*>(widget))
    group->setTitle(caption);
}

void ApplyControlDesign(QWidget* widget, const design::Control& control) {
  widget->setGeometry(Scaled(control.left), Scaled(control.top), Scaled(control.width), Scaled(control.height));
  widget->setFont(DesignFont(control.font));
  SetCaption(widget, FromView(control.caption));
}

void ApplyMainDesign(QWidget* form) {
  form->setWindowTitle(FromView(design::kMainCaption));
  form->setFont(DesignFont(design::kFormFont));
  form->resize(Scaled(design::kMainClientWidth), Scaled(design::kMainClientHeight));
  auto widget = [form](std::string_view name) {
    auto* found = form->findChild<QWidget*>(FromView(name), Qt::FindDirectChildrenOnly);
    if (found == nullptr) qFatal("the form has no control %s", FromView(name).toUtf8().constData());
    return found;
  };
  for (const design::Control& control : design::MainControls()) ApplyControlDesign(widget(control.name), control);
  QWidget* previous = nullptr;
  for (std::string_view name : design::MainTabOrder()) {
    QWidget* next = widget(name);
    if (previous != nullptr) QWidget::setTabOrder(previous, next);
    previous = next;
  }
}

void ApplyTurnOnDesign(QWidget* dialog, QLabel* label) {
  dialog->setWindowTitle(FromView(design::kTurnOnCaption));
  dialog->setFont(DesignFont(design::kFormFont));
  dialog->setFixedSize(Scaled(design::kTurnOnClientWidth), Scaled(design::kTurnOnClientHeight));
  ApplyControlDesign(label, design::kTurnOnLabel);
  if (design::GrowsToText(design::kTurnOnLabel)) AutoSizeLabel(label);
}

void AutoSizeLabel(QLabel* label) {
  label->ensurePolished();
  const QSize needed = label->fontMetrics().size(0, label->text());
  label->resize(std::max(label->width(), needed.width()), std::max(label->height(), needed.height()));
}

}  // namespace zandrel
