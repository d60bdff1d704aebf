#!/usr/bin/env bash
# Runs mkpatch.exe under Wine with a terminal, which Wine makes a console,
# on a pair of 64 MiB files with 1000 changes, each a patch file, so that the
# run goes on for a while after its progress line shows (from one second
# on); then a Ctrl-C goes to the console. The run must end with status 1 and
# "mkpatch: interrupted; no patch file written", leaving no temporary file
# and no patch file.
#
#   bash tests/hosts/wine_interrupt.sh <wine> <mkpatch.exe>
#
# Wine draws its console with escape sequences between the characters,
# which are taken out before the text is read. script starts the command
# through $SHELL, which shares the terminal's Ctrl-C; exec leaves Wine alone
# there, since a shell like dash would die of it and report 130.
set -euo pipefail
wine=$1 tool=$2
command -v script >/dev/null || { echo "wine_interrupt: script (util-linux) is needed" >&2; exit 77; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
head -c 67108864 /dev/urandom > ORIG.BIN
cp ORIG.BIN MOD.BIN
# A byte changed every 64 KiB, at a random place in each stretch.
perl -e 'open(my $f, "+<:raw", "MOD.BIN") or die;
         for my $i (0 .. 999) { seek($f, $i * 65536 + int(rand(65000)), 0); print $f "\x5a" }'

shown() { sed 's/\x1b\[[0-9;?]*[A-Za-z]//g' CONSOLE.TXT 2>/dev/null | tr -d '\r'; }
status=0
{
  for ((i = 0; i < 600; ++i)); do
    shown | grep -q "changes in patch files" && break
    sleep 0.1
  done
  printf '\003'
} | script -qec "exec $(printf '%q ' "$wine" "$tool" ORIG.BIN MOD.BIN FIX.PAT)" /dev/null \
  > CONSOLE.TXT || status=$?

left=$(ls | grep -v -x -e ORIG.BIN -e MOD.BIN -e CONSOLE.TXT || true)
if [ "$status" != 1 ] || ! shown | grep -q "mkpatch: interrupted; no patch file written" ||
   [ -n "$left" ]; then
  echo "wine_interrupt: status $status, files left: $left; the console showed:" >&2
  shown | tail -n 5 >&2
  exit 1
fi
echo "wine_interrupt: Ctrl-C ended the run with status 1 and no file left"
