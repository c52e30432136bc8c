#pragma once

// Lays the Qt forms out from the design table (ui/form_design.h): each control's place,
// size, caption and font, the tab order, and the sizes of the windows themselves. The
// Designer forms hold only the widget tree, the names and each widget's own settings.

#include <QFont>

class QLabel;
class QString;
class QWidget;

namespace zandrel {

namespace design {
struct Control;
struct Font;
}  // namespace design

// The forms name the classic Windows families "MS Sans Serif" and "Arial". Where they are
// missing, "MS Sans Serif" falls back to a narrow sans (Liberation Sans Narrow), whose
// widths come closest to the compact bitmap face the forms were laid out for, and "Arial"
// to its metric twin Liberation Sans. Safe to call more than once.
void InstallFontSubstitutes();

// The forms are laid out, and their fonts sized, in pixels of a 108 dpi screen. Qt's
// device-independent pixel is a 96th of an inch (its high-DPI scaling maps it to the
// screen's real pixels), so every design figure is scaled by 96/108 and rounded to the
// nearest pixel, halves away from zero.
constexpr int kLogicalDpi = 96;
int Scaled(int design_px);

// A font of the table at its scaled pixel height.
QFont DesignFont(const design::Font& font);

// A label's text, a button's or a group box's title.
void SetCaption(QWidget* widget, const QString& caption);

// One control as the table has it: place and size, caption and font.
void ApplyControlDesign(QWidget* widget, const design::Control& control);

// The main window: its title, client size and font, each control of the table (a direct
// child of the form under the control's name), and the tab order.
void ApplyMainDesign(QWidget* form);

// The "Turn on" dialog: its title, fixed client size and font, and its label.
void ApplyTurnOnDesign(QWidget* dialog, QLabel* label);

// A label that grows to its caption, as the forms' labels always have: it keeps its
// top-left corner and grows (never shrinks) until the whole text shows.
void AutoSizeLabel(QLabel* label);

}  // namespace zandrel
