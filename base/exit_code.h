#pragma once

namespace zandrel {

// The process exit code for a failure at an error location.
//
// An exit status holds 0 to 255, while error locations of a large image go far above
// that; location 256 would otherwise wrap to 0 and read as success. A location from 1
// to 254 is itself the exit code; any larger one (and any non-positive one, which no
// caller should pass) becomes 255. The full location is always shown in the log and
// the error box.
int ExitCodeForLocation(int location);

}  // namespace zandrel
