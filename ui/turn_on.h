#pragma once

#include <QDialog>
#include <memory>

namespace Ui {
class TTurnOnForm;
}

namespace zandrel {

// "Turn on": tells the user to switch the recorder on while the upload waits for it. Not
// modal, no window buttons, and it does not go away on Escape or a close request: the
// upload hides it when the recorder answers.
class TTurnOnForm : public QDialog {
  Q_OBJECT

 public:
  explicit TTurnOnForm(QWidget* parent = nullptr);
  ~TTurnOnForm() override;

  // The widgets laid out in turn_on.ui, each under its object name there.
  const Ui::TTurnOnForm& Form() const;

 public slots:
  // Escape and a close request end up here; the dialog stays.
  void reject() override {}

 private:
  std::unique_ptr<Ui::TTurnOnForm> ui_;
};

}  // namespace zandrel
