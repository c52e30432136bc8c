#include "cli/win32_quick_edit.h"

namespace zandrel::cli {

QuickEditOff::QuickEditOff(HANDLE input, ConsoleModeCalls calls) : input_(input), calls_(calls) {
  DWORD mode = 0;
  if (!calls_.get(input_, &mode) || !(mode & ENABLE_QUICK_EDIT_MODE)) return;
  // The console takes a change of QuickEdit only together with ENABLE_EXTENDED_FLAGS.
  if (calls_.set(input_, (mode | ENABLE_EXTENDED_FLAGS) & ~DWORD{ENABLE_QUICK_EDIT_MODE})) {
    changed_ = true;
    saved_ = mode | ENABLE_EXTENDED_FLAGS;
  }
}

QuickEditOff::~QuickEditOff() {
  if (changed_) calls_.set(input_, saved_);
}

}  // namespace zandrel::cli
