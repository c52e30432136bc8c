#pragma once

// The two windows' layout and texts as the forms lay them out: every control's place and
// size in design pixels (108 per inch), its caption and font, the tab order, and the
// "Turn on" dialog. The Qt window and the Windows window both build from this table; the
// Designer forms hold only the widget tree, the names and each widget's own settings.

#include <span>
#include <string_view>

#include "engine/front_end_texts.h"

namespace zandrel::design {

// The forms are laid out in pixels of a 108 dpi screen.
inline constexpr int kDpi = 108;

// A design figure at `dpi` pixels per inch: rounded to the nearest pixel, halves away
// from zero (at 96 dpi, 20 becomes 18 and 153 becomes 136).
int Scale(int design_px, int dpi);

enum class Kind { Label, Button, ComboBox, Memo, CheckBox, GroupBox, RadioButton, ProgressBar };

// A font as the forms name it: a family at a character height in design pixels.
struct Font {
  std::string_view family;
  int px;
  bool bold = false;

  bool operator==(const Font&) const = default;
};

// The windows' own font, which every control has unless the table says otherwise.
inline constexpr Font kFormFont = {"MS Sans Serif", 12};
// Label1's.
inline constexpr Font kTitleFont = {"Arial", 18, true};

struct Control {
  std::string_view name;
  Kind kind;
  int left, top, width, height;  // design pixels, relative to the window's client area
  std::string_view caption;
  Font font = kFormFont;
};

// The main window's visible controls, in creation order.
std::span<const Control> MainControls();
// The control of that name; nullptr when there is none.
const Control* FindMainControl(std::string_view name);
// The controls the Tab key visits, in order.
std::span<const std::string_view> MainTabOrder();

// Labels grow to their text (never shrink, keeping their top-left corner), as the forms'
// labels do; the file name label keeps its size, so a long name is cut off.
bool GrowsToText(const Control& control);

inline constexpr std::string_view kMainCaption = "Zandrel - Update the Software on a Humax PVR9200 series";
// The client area (the outer size 448 by 529 less the frame and the caption bar).
inline constexpr int kMainClientWidth = 440;
inline constexpr int kMainClientHeight = 495;

// "Turn on": a client area of 369 by 36 in the form's font, with one bold label.
inline constexpr std::string_view kTurnOnCaption = "Turn on";
inline constexpr int kTurnOnClientWidth = 369;
inline constexpr int kTurnOnClientHeight = 36;
inline constexpr Control kTurnOnLabel = {"TurnOnLabel", Kind::Label, 8,           8,
                                         353,           16,          kTurnOnText, {"MS Sans Serif", 15, true}};

// The open dialog's one filter entry and the extension added to a name typed without one.
inline constexpr std::string_view kHdfFilterName = "hdf";
inline constexpr std::string_view kHdfFilterPattern = "*.hdf";
inline constexpr std::string_view kHdfDefaultExt = "hdf";

}  // namespace zandrel::design
