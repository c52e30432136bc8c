# Where a run under Wine finds the two builds it takes its programs from. Source this
# file (bash) with the script's own arguments:
#   . "$(dirname "${BASH_SOURCE[0]}")/builds.sh" "$@"
# Sets here (this folder), root (the checkout), windows_build (the first argument, else
# build-windows in the checkout) and linux_build (the second, else build), as absolute
# paths.
#   require_built NAME FILE...   ends the script with 2 unless every FILE is there,
#                                naming the first that is missing behind NAME.

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
windows_build="$(cd "${1:-$root/build-windows}" && pwd)"
linux_build="$(cd "${2:-$root/build}" && pwd)"

require_built() {
  local name="$1" f
  shift
  for f in "$@"; do
    [ -f "$f" ] || {
      echo "$name: $f is missing; build both first" >&2
      exit 2
    }
  done
}
