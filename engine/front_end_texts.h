#pragma once

#include <string_view>

namespace zandrel {

// Texts every front end shows around a run, whatever draws them: the window's box and
// "Turn on" dialog, the terminal's lines.

// Shown once before the first upload (the window: at its first idle moment).
inline constexpr std::string_view kPowerOffReminder =
    "Please ensure that the Humax is turned off using the switch at the back";

// The "Turn on" dialog's label: the recorder may now be switched on.
inline constexpr std::string_view kTurnOnText = "Now turn on the Humax using the switch at the back.";

}  // namespace zandrel
