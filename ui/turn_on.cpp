/*
 * Builds the widget tree first, because the layout step takes the label that setupUi creates.
 */
#include "ui/turn_on.h"

#include "ui/qt_form_layout.h"
#include "ui_turn_on.h"

namespace zandrel {

TTurnOnForm::TTurnOnForm(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint),
      ui_(std::make_unique<Ui::TTurnOnForm>()) {
  InstallFontSubstitutes();
  ui_->setupUi(this);
  ApplyTurnOnDesign(this, ui_->TurnOnLabel);
}

// Defined here, where the type ui_ deletes is complete.
TTurnOnForm::~TTurnOnForm() = default;

const Ui::TTurnOnForm& TTurnOnForm::Form() const { return *ui_; }

}  // namespace zandrel
