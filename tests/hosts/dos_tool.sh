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
{
  printf '@ECHO OFF\r\n'
  printf 'D:\\%s %s > E:\\OUT.TXT\r\n' "$(basename "$exe")" "$*"
  status_lines 'E:\STATUS.TXT'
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
exit "$(read_status "$private/STATUS.TXT")"
