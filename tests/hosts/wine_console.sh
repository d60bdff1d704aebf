#!/usr/bin/env bash
# Runs patch.exe under Wine with a terminal for its standard output, which
# Wine makes a console, and checks that names in other scripts reach it
# whole: a console takes them as UTF-16, never as UTF-8 bytes read through
# its code page.
#
#   bash tests/hosts/wine_console.sh <wine> <patch.exe> <examples folder>
#
# Wine draws its console with cursor moves in place of spaces, so the text
# is compared with escape sequences, spaces and CRs taken out. It also draws
# each UTF-16 unit of a character on its own, so a character past U+FFFF
# (an emoji) shows as two U+FFFD there: the names here keep within U+FFFF,
# and the command-line table has the emoji, with output to a pipe.
set -euo pipefail
wine=$1 tool=$2 examples=$3
command -v script >/dev/null || { echo "wine_console: script (util-linux) is needed" >&2; exit 77; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$examples/hello.exe" "$work/日本.exe"
cp "$examples/register.pat" "$work/修正 файл.pat"

# The console's text for one run in $work, and the run's status.
console() {
  (cd "$work" && script -qec "$(printf '%q ' "$wine" "$tool" "$@")" /dev/null </dev/null) |
    sed 's/\x1b\[[0-9;?]*[A-Za-z]//g; s/\x1b\][^\x07]*\x07//g' | tr -d ' \r'
}

fail=0
expect() {
  local what=$1 text=$2
  if ! grep -qF -- "$what" <<<"$text"; then
    echo "wine_console: no \"$what\" on the console; it showed:" >&2
    printf '%s\n' "$text" >&2
    fail=1
  fi
}

completed=$(console 日本.exe "修正 файл.pat")
expect "tofile:日本.exe." "$completed"
expect "Patchcompleted." "$completed"
missing=$(console 日本.exe "нет ü.pat" || true)
expect "Couldnotopenpatchfile:нетü.pat" "$missing"
exit $fail
