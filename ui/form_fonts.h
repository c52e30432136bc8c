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

// Labels size themselves to their caption, as the forms' labels always have: the label
// keeps its top-left corner and grows (never shrinks) until the whole text shows.
void AutoSizeLabel(QLabel* label);

}  // namespace zandrel
