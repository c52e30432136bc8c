#!/usr/bin/env bash
# What "cmake --install" puts in place for the command line: the program, its man page
# (naming every command and option its help names), the window's man page when the window
# is built, and the bash completion.
#   install_test.sh BUILD_DIR WITH_WINDOW
set -uo pipefail
build="$1"
with_window="$2"
prefix="$(mktemp -d)"
trap 'rm -rf "$prefix"' EXIT
. "$(dirname "${BASH_SOURCE[0]}")/../support/checks.sh"

cmake --install "$build" --prefix "$prefix" > /dev/null || { echo "FAIL cmake --install"; exit 1; }
page="$prefix/share/man/man1/zandrel-cli.1"
check "the program" [ -x "$prefix/bin/zandrel-cli" ]
check "its man page" [ -s "$page" ]
check "the completion" [ -s "$prefix/share/bash-completion/completions/zandrel-cli" ]
if [ "$with_window" = ON ]; then
  check "the window's man page" [ -s "$prefix/share/man/man1/zandrel.1" ]
fi
text="$(man -l "$page" 2> /dev/null | col -b)"
check "the man page reads" [ -n "$text" ]
for word in upload cable-test check ports decode --port --speed --debug --quiet --log --debug-copy --yes "EXIT STATUS" \
  "zandrel-cli 1.0.1"; do
  check "the man page names $word" grep -qF -- "$word" <<< "$text"
done
exit $((failures > 0))
