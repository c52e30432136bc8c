#include "base/exit_code.h"

namespace zandrel {

int ExitCodeForLocation(int location) {
  if (location >= 1 && location <= 254) return location;
  return 255;
}

}  // namespace zandrel
