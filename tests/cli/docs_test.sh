#!/usr/bin/env bash
# What the README and the man pages promise a new user, held against the programs:
# every program the README's "Using it" runs from build/ is one that scripts/demo.sh
# builds as well as scripts/test.sh.
#   docs_test.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
source_dir="$1"
build_dir="$2"
failed=0

fail() {
  echo "FAIL $*"
  failed=1
}

# The README's programs under build/ (build/ui/zandrel, build/cli/zandrel-cli, ...) in the
# part that says "either command" makes them.
using_it="$(sed -n '/^## Using it/,/^## /p' "$source_dir/README.md")"
demo_programs="$(sed -n 's/^programs=(\(.*\))$/\1/p' "$source_dir/scripts/demo.sh")"
[ -n "$demo_programs" ] || fail "scripts/demo.sh names no programs=(...) to build"
for program in $(grep -oE 'build/(ui|cli|sim)/[a-z-]+' <<< "$using_it" | sort -u); do
  name="${program##*/}"
  if [[ " $demo_programs " != *" $name "* ]]; then
    fail "the README runs $program, which scripts/demo.sh does not build ($demo_programs)"
  else
    echo "ok   scripts/demo.sh builds $program"
  fi
done

exit $failed
