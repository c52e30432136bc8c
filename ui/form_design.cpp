#include "ui/form_design.h"

#include <array>
#include <cmath>

namespace zandrel::design {

namespace {

constexpr std::array kControls = {
    Control{"Label1", Kind::Label, 20, 16, 165, 21, "Zandrel Version ", kTitleFont},
    Control{"Label2", Kind::Label, 20, 48, 385, 13,
            "A utility to upload new software versions to a Humax 9200/9150/9300 series PVR"},
    Control{"Label3", Kind::Label, 20, 72, 245, 13, "Written by the Zandrel developers"},
    Control{"Label4", Kind::Label, 20, 96, 342, 13, "See <README.md> for more information."},
    Control{"Label5", Kind::Label, 20, 120, 247, 13, ""},
    Control{"SerialPortLabel", Kind::Label, 24, 152, 114, 13, "Select Serial (COM) Port"},
    Control{"HdfFileNameLabel", Kind::Label, 240, 248, 193, 13, ""},
    Control{"Label6", Kind::Label, 40, 416, 83, 13, "Transfer Progress"},
    Control{"ProgressBar", Kind::ProgressBar, 136, 416, 150, 20, ""},
    Control{"HdfFileButton", Kind::Button, 24, 240, 153, 25, "Select Hdf File"},
    Control{"StartButton", Kind::Button, 24, 280, 153, 25, "Start update"},
    Control{"CancelButton", Kind::Button, 240, 280, 153, 25, "Cancel"},
    Control{"SerialPortComboBox", Kind::ComboBox, 152, 152, 129, 21, ""},
    Control{"Memo", Kind::Memo, 24, 320, 385, 81, ""},
    Control{"DebugCheckBox", Kind::CheckBox, 320, 416, 89, 17, "Debug mode"},
    Control{"TransferSpeedRadioGroup", Kind::GroupBox, 24, 184, 337, 41, "Transfer speed"},
    Control{"NormalRadioButton", Kind::RadioButton, 56, 200, 97, 17, "Normal"},
    Control{"SlowRadioButton", Kind::RadioButton, 152, 200, 89, 17, "Slow"},
    Control{"VerySlowRadioButton", Kind::RadioButton, 248, 200, 89, 17, "Very slow"},
    Control{"CableTestButton", Kind::Button, 24, 448, 137, 25, "Cable test"},
    Control{"RescanSerialButton", Kind::Button, 296, 152, 121, 25, "Rescan serial ports"},
};

constexpr std::array<std::string_view, 13> kTabOrder = {
    "ProgressBar",       "HdfFileButton",           "StartButton",
    "CancelButton",      "SerialPortComboBox",      "Memo",
    "DebugCheckBox",     "TransferSpeedRadioGroup", "NormalRadioButton",
    "SlowRadioButton",   "VerySlowRadioButton",     "CableTestButton",
    "RescanSerialButton"};

}  // namespace

int Scale(int design_px, int dpi) { return static_cast<int>(std::lround(static_cast<double>(design_px) * dpi / kDpi)); }

std::span<const Control> MainControls() { return kControls; }

const Control* FindMainControl(std::string_view name) {
  for (const Control& control : kControls)
    if (control.name == name) return &control;
  return nullptr;
}

std::span<const std::string_view> MainTabOrder() { return kTabOrder; }

bool GrowsToText(const Control& control) { return control.kind == Kind::Label && control.name != "HdfFileNameLabel"; }

}  // namespace zandrel::design
