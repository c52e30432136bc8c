#!/usr/bin/env bash
# What the README and the man pages promise a new user, held against the programs:
# every program the README's "Using it" runs from build/ is one that scripts/demo.sh
# builds as well as scripts/test.sh; the man pages read without a warning of man's and
# fit 80 columns; zandrel-cli(1) and the README name every command, option, exit code
# and JSON field that the program's help and output have.
#   docs_test.sh SOURCE_DIR ZANDREL_CLI
set -uo pipefail
source_dir="$1"
cli="$2"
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

# The man pages: no warning of man's (groff's checks included), and no line wider than
# an 80-column terminal.
for page in "$source_dir/cli/man/zandrel-cli.1" "$source_dir/cli/man/zandrel.1"; do
  name="$(basename "$page")"
  warnings="$(MANWIDTH=80 man --warnings -l "$page" 2>&1 > /dev/null)"
  [ -z "$warnings" ] && echo "ok   $name: no warnings" || fail "$name: $warnings"
  wide="$(MANWIDTH=80 man -l "$page" 2> /dev/null | col -b | awk 'length > 80')"
  [ -z "$wide" ] && echo "ok   $name: fits 80 columns" || fail "$name: lines wider than 80 columns: $wide"
done

page_text="$(MANWIDTH=80 man -l "$source_dir/cli/man/zandrel-cli.1" 2> /dev/null | col -b)"
window_page="$(MANWIDTH=80 man -l "$source_dir/cli/man/zandrel.1" 2> /dev/null | col -b)"
readme="$(cat "$source_dir/README.md")"
names() { # what $2 (a text) must name, each of $1 (words)
  local where="$1" text="$2" word
  shift 2
  for word in "$@"; do
    if grep -qF -- "$word" <<< "$text"; then echo "ok   $where names $word"; else fail "$where does not name $word"; fi
  done
}

# Every command, and every option of every command's help, in the man page and the README.
names "zandrel-cli(1)" "$page_text" upload cable-test ports check decode
for command in upload cable-test ports decode; do
  options="$("$cli" "$command" --help | sed -n '/^Options:/,/^$/p' | grep -oE '^ +(-[A-Za-z],)?--[a-z-]+' |
    tr ',' '\n' | tr -d ' ' | grep -vxE -- '-h|--help')"
  # shellcheck disable=SC2086
  names "zandrel-cli(1)" "$page_text" $options
  [ "$command" = upload ] && names "README.md" "$readme" $options
done

# The exit codes the help gives, in both; the environment in both man pages and the help.
codes="$("$cli" --help | sed -n '/^Exit codes:/,/^$/p' | grep -oE '^  [0-9.]+' | tr -d ' ')"
# shellcheck disable=SC2086
names "zandrel-cli(1) EXIT STATUS" "$(sed -n '/^EXIT STATUS/,/^[A-Z]/p' <<< "$page_text")" $codes
# shellcheck disable=SC2086
names "README.md" "$readme" $(sed 's/^/exit code /; s/\.\..*//' <<< "$codes" | grep -v "exit code 1$" | sed 's/exit code //')
names "zandrel(1)" "$window_page" "EXIT STATUS" ZANDREL_EXTRA_PORTS
names "zandrel-cli(1)" "$page_text" ZANDREL_EXTRA_PORTS
names "zandrel-cli --help" "$("$cli" --help)" ZANDREL_EXTRA_PORTS

# Every field of ports --json, with a port of each kind the scan can show here.
fields="$(ZANDREL_EXTRA_PORTS=/dev/null:/nonexistent "$cli" ports --json | python3 -c '
import json, sys
seen = set()
for port in json.load(sys.stdin):
    seen.update(port)
print("\n".join(sorted(seen)))')"
# shellcheck disable=SC2086
names "zandrel-cli(1) JSON" "$(sed -n '/^JSON/,/^ENVIRONMENT/p' <<< "$page_text")" $fields

# Every field of decode --json, at any depth, from the kept traces of an upload.
for trace in "$source_dir"/tests/cli/traces/*.trace; do
  fields="$("$cli" decode --json "$trace" | python3 -c '
import json, sys
seen = set()
def walk(value):
    if isinstance(value, dict):
        for key, inner in value.items():
            seen.add(key)
            walk(inner)
    elif isinstance(value, list):
        for inner in value:
            walk(inner)
walk(json.load(sys.stdin))
print("\n".join(sorted(seen)))')"
  # shellcheck disable=SC2086
  names "zandrel-cli(1) JSON ($(basename "$trace"))" "$(sed -n '/^JSON/,/^ENVIRONMENT/p' <<< "$page_text")" $fields
done

# The README as the package installs it: no program run from build/, and every link to a
# local file names one that the package installs beside it (or the copyright file).
installed="$(mktemp)"
cmake -DIN="$source_dir/README.md" -DOUT="$installed" -DDOCDIR=/usr/share/doc/zandrel \
  -P "$source_dir/packaging/installed_readme.cmake"
if grep -qE 'build/(ui|cli|sim)/' "$installed"; then
  fail "the installed README runs programs from build/: $(grep -oE 'build/(ui|cli|sim)/[a-z-]+' "$installed" | sort -u | tr '\n' ' ')"
else
  echo "ok   the installed README names the installed programs"
fi
for target in $(grep -oE '\]\([^)#]+\)' "$installed" | sed 's/^](//; s/)$//' | grep -v '^https\?:'); do
  name="${target#/usr/share/doc/zandrel/}"
  if [ "$name" = "$target" ]; then
    fail "the installed README links to $target, outside the installed documents"
  elif [ "$name" = copyright ] || grep -q "docs/$name" "$source_dir/packaging/CMakeLists.txt"; then
    echo "ok   the installed README's link to $name is installed"
  else
    fail "the installed README links to $name, which the package does not install"
  fi
done
rm -f "$installed"

exit $failed
