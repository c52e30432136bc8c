#pragma once

// The Windows window's control identifiers: the main window's controls carry 100 plus
// their place in design::MainControls(), so that a program that drives the window finds
// each by its name in the design table. Window classes carry the forms' class names.

#include <cstddef>
#include <string_view>

#include "ui/form_design.h"

namespace zandrel::win32_ids {

inline constexpr int kFirstControl = 100;
inline constexpr int kTurnOnLabel = 100;  // in the "Turn on" dialog

inline constexpr const char* kMainClass = "TZandrelMain";
inline constexpr const char* kTurnOnClass = "TTurnOnForm";

// The identifier of the main window's control of that name; 0 when there is none.
inline int ControlId(std::string_view name) {
  const auto controls = design::MainControls();
  for (std::size_t i = 0; i < controls.size(); ++i)
    if (controls[i].name == name) return kFirstControl + static_cast<int>(i);
  return 0;
}

}  // namespace zandrel::win32_ids
