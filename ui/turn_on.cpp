#include "ui/turn_on.h"

#include "ui/form_fonts.h"
#include "ui_turn_on.h"

namespace zandrel {

TTurnOnForm::TTurnOnForm(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint),
      ui_(std::make_unique<Ui::TTurnOnForm>()) {
  InstallFontSubstitutes();
  ui_->setupUi(this);
  TurnOnLabel = ui_->TurnOnLabel;
  SetFontPixelHeight(this, 12);
  SetFontPixelHeight(TurnOnLabel, 15);
  AutoSizeLabel(TurnOnLabel);
}

TTurnOnForm::~TTurnOnForm() = default;

}  // namespace zandrel
