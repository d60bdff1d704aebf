#!/usr/bin/env bash
# Runs a DOS build of the tool inside DOSBox as if it were a host program,
# for the command-line table:
#   dos_tool.sh <PATCH.EXE> [argument]...
# The current folder is drive C: and the current drive, the program's folder
# is D:, and a private folder E: takes the output and the status, so the
# current folder gains no file. Prints what the program wrote to its
# standard output and exits with its status, read back through ERRORLEVEL.
set -euo pipefail
exe=$(realpath "$1")
shift
source "$(dirname "$0")/dosbox.sh"

private=$(mktemp -d)
trap 'rm -rf "$private"' EXIT
# The shell's line for the program, and the status: IF ERRORLEVEL n holds
# for a status of n or more, so the last one that holds sets it. (The
# shell opens a line's redirection even where IF does not hold.)
{
  printf '@ECHO OFF\r\n'
  printf 'D:\\%s %s > E:\\OUT.TXT\r\n' "$(basename "$exe")" "$*"
  for status in $(seq 0 255); do
    printf 'IF ERRORLEVEL %d SET STATUS=%d\r\n' "$status" "$status"
  done
  printf 'ECHO %%STATUS%% >E:\\STATUS.TXT\r\n'
} > "$private/RUN.BAT"

run_dosbox "$private" "$private/dosbox.log" \
  "mount c \"$PWD\"" "mount d \"$(dirname "$exe")\"" "mount e \"$private\"" \
  "c:" "call e:\\run.bat"
if [ ! -f "$private/STATUS.TXT" ]; then
  echo "DOSBox gave no status for: $*" >&2
  cat "$private/dosbox.log" >&2
  exit 125
fi
cat "$private/OUT.TXT"
exit "$(tr -dc 0-9 < "$private/STATUS.TXT")"
