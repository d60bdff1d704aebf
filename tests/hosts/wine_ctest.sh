#!/usr/bin/env bash
# Runs the tests of a Windows cross build under Wine:
#
#   bash tests/hosts/wine_ctest.sh <build-folder> [ctest arguments...]
#
# Wine's prefix lives in the build folder. The prefix is made, the server
# started and one program run before CTest starts: helper processes that Wine
# starts on demand inherit the output pipes of whatever runs first, and under
# CTest that makes each test wait for them (or the first one hang).
set -euo pipefail
build=$(cd "$1" && pwd)
shift

[ -f "$build/patch.exe" ] || { echo "wine_ctest: no $build/patch.exe" >&2; exit 1; }
# Wine's program, prefix and debug setting, as the build gives them to its tests.
[ -f "$build/wine.env" ] || {
  echo "wine_ctest: no $build/wine.env: configure with Wine installed (apt-get install wine64)" >&2
  exit 1
}
set -a
. "$build/wine.env"
set +a
wineserver=$(dirname "$WINE")/wineserver
# No offer to install the .NET and HTML engines while the prefix is made.
export WINEDLLOVERRIDES="mscoree,mshtml="
# The server is stopped however this script ends.
trap '"$wineserver" -k >/dev/null 2>&1 || true' EXIT

if [ ! -d "$WINEPREFIX" ]; then
  "$WINE" wineboot -i </dev/null >/dev/null 2>&1
  # Its server lingers a few seconds; a second one would refuse to start.
  "$wineserver" -w
fi
"$wineserver" -p </dev/null >/dev/null 2>&1
# One trivial program, so that the first test finds everything running. It
# also shows the exe starts at all: a dynamically linked one missing its DLLs
# exits 53 and prints nothing.
status=0
usage=$("$WINE" "$build/patch.exe" </dev/null 2>/dev/null) || status=$?
case "$status:$usage" in
  "1:Usage: patch "*) ;;
  *) echo "wine_ctest: $build/patch.exe under Wine: status $status, no usage text" >&2
     exit 1 ;;
esac

ctest --test-dir "$build" --timeout 600 --output-on-failure "$@"
