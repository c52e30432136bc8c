#pragma once

class QLabel;
class QWidget;

namespace zandrel {

// The forms name the classic Windows families "MS Sans Serif" and "Arial". Where they are
// missing, "MS Sans Serif" falls back to a narrow sans (Liberation Sans Narrow), whose
// widths come closest to the compact bitmap face the forms were laid out for, and "Arial"
// to its metric twin Liberation Sans. Safe to call more than once.
void InstallFontSubstitutes();

// Designer files carry point sizes only, while the forms are laid out in pixels: gives the
// widget's own font a height of px pixels, keeping its family and weight.
void SetFontPixelHeight(QWidget* widget, int px);

// The forms are laid out, and their fonts sized, in pixels of a 108 dpi screen. Qt's
// device-independent pixel is a 96th of an inch (its high-DPI scaling maps it to the
// screen's real pixels), so every design figure is scaled by 96/108 and rounded to the
// nearest pixel, halves away from zero.
constexpr int kLogicalDpi = 96;
int Scaled(int design_px);

// Scales a form laid out in design pixels: its own size (and fixed minimum and maximum
// sizes) and the geometry of each of its direct children.
void ScaleForm(QWidget* form);

// Lays out the main window from the shared design table (ui/form_design.h): its title,
// its client size, and each control's place, size and caption, scaled.
void ApplyMainDesign(QWidget* form);

// Labels size themselves to their caption, as the forms' labels always have: the label
// keeps its top-left corner and grows (never shrinks) until the whole text shows.
void AutoSizeLabel(QLabel* label);

}  // namespace zandrel
