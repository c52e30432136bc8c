#include "engine/port_access_advice.h"

#include <filesystem>
#include <map>
#include <system_error>

namespace zandrel {
namespace {

// Where the rule goes: after udev's own rules (50-udev-default.rules gives serial
// devices their group), so that it has the last word.
constexpr const char* kRuleFile = "/etc/udev/rules.d/70-serial-port.rules";

// The kernel's name of the device a path leads to (/dev/serial/by-id/usb-...-port0 is
// ttyUSB0), which is what a udev rule matches: the last part of the path once its links
// are followed, or of the path itself when it leads nowhere.
std::string KernelName(const std::string& port) {
  std::error_code ec;
  const std::filesystem::path resolved = std::filesystem::canonical(port, ec);
  return (ec ? std::filesystem::path(port) : resolved).filename().string();
}

std::string Joined(const std::vector<std::string>& names) {
  std::string text;
  for (const auto& name : names) text += (text.empty() ? "" : ", ") + name;
  return text;
}

// Joining root would give far more than a port; a group the system does not name cannot
// be joined at all. Both are answered with the udev rule instead.
bool Joinable(const std::string& group) { return !group.empty() && group != "root"; }

}  // namespace

std::string JoinGroupAdvice(const std::string& group) {
  return "join it with \"sudo usermod -aG " + group + " $USER\", then log out and in again";
}

std::string SerialGroupRuleAdvice(const std::vector<std::string>& ports) {
  const bool one = ports.size() == 1;
  std::string lines;
  for (std::size_t i = 0; i < ports.size(); ++i) {
    lines += std::string(i == 0 ? "" : " and ") + "SUBSYSTEM==\"tty\", KERNEL==\"" + KernelName(ports[i]) +
             "\", GROUP=\"" + kSerialGroup + "\", MODE=\"0660\"";
  }
  return std::string("Give ") + (one ? "it" : "them") + " to the group " + kSerialGroup +
         (one ? " with a udev rule: put the line " : " with udev rules: put the lines ") + lines + " into " +
         kRuleFile + ", run \"sudo udevadm control --reload && sudo udevadm trigger\", and join " + kSerialGroup +
         " if you are not in it.";
}

std::string PortAccessHint(const std::string& port, const std::string& group) {
  if (Joinable(group)) {
    return "Hint: your user may not open " + port + ", which belongs to the group " + group + "; " +
           JoinGroupAdvice(group) + ".";
  }
  const std::string whose = group.empty() ? "" : ", which belongs to the group " + group;
  return "Hint: your user may not open " + port + whose + ". " + SerialGroupRuleAdvice({port});
}

std::string NoAccessAdvice(const PortScan& scan) {
  // The devices by owning group, in the order found; after them those that get the rule
  // (of root, or of a group the system does not name), in the order found too.
  std::vector<std::string> groups;
  std::map<std::string, std::vector<std::string>> by_group;
  std::vector<std::string> ruled, root_owned, unnamed;
  for (const SkippedPort& port : scan.skipped) {
    if (port.why != PortSkip::NotAllowed) continue;
    if (!Joinable(port.group)) {
      ruled.push_back(port.name);
      (port.group.empty() ? unnamed : root_owned).push_back(port.name);
      continue;
    }
    if (by_group[port.group].empty()) groups.push_back(port.group);
    by_group[port.group].push_back(port.name);
  }
  if (groups.empty() && ruled.empty()) return {};

  const auto belong = [](const std::vector<std::string>& names) {
    return Joined(names) + (names.size() == 1 ? " belongs" : " belong");
  };
  std::vector<std::string> all;
  for (const auto& group : groups) all.insert(all.end(), by_group[group].begin(), by_group[group].end());
  all.insert(all.end(), ruled.begin(), ruled.end());
  std::string text = "Not listed, as this user may not open " + std::string(all.size() == 1 ? "it" : "them") + ": " +
                     Joined(all) + ".";
  for (const auto& group : groups) {
    text += " " + belong(by_group[group]) + " to the group " + group + ": " + JoinGroupAdvice(group) +
            " (the new group counts from the next login).";
  }
  if (!root_owned.empty()) text += " " + belong(root_owned) + " to root alone.";
  if (!unnamed.empty()) text += " " + belong(unnamed) + " to a group the system does not name.";
  if (!ruled.empty()) text += " " + SerialGroupRuleAdvice(ruled);
  return text;
}

}  // namespace zandrel
