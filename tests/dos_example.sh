#!/usr/bin/env bash
# Runs the shipped example program in DOSBox before and after the shipped
# patch, and checks that the patched copy prints the registered line, that
# its header checksum still holds, and that the committed file is untouched.
#   dos_example.sh <tool> <examples folder>
set -euo pipefail
tool=$1
examples=$2

source "$(dirname "$0")/require_command.sh"
require_command dosbox

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$examples/hello.exe" "$work/ORIGINAL.EXE"
cp "$examples/hello.exe" "$work/PATCHED.EXE"
before=$(sha256sum < "$examples/hello.exe")

(cd "$work" && "$tool" PATCHED.EXE "$examples/register.pat") > "$work/tool.out"
if [ "$(tail -n 1 "$work/tool.out")" != "Patch completed." ]; then
  echo "the tool did not complete:"
  cat "$work/tool.out"
  exit 1
fi

cat > "$work/dosbox.conf" <<'CONF'
[sdl]
fullscreen=false
output=surface
[mixer]
nosound=true
[speaker]
pcspeaker=false
[cpu]
cycles=max
CONF

# Headless: no window, no sound; the program's output goes to a file inside
# the mounted folder.
run_in_dos() {
  HOME="$work" SDL_VIDEODRIVER=dummy SDL_AUDIODRIVER=dummy \
    timeout 120 dosbox -conf "$work/dosbox.conf" \
    -c "mount c $work" -c "c:" -c "$1 > $2" -c "exit" \
    > "$work/dosbox.log" 2>&1
  if [ ! -f "$work/$2" ]; then
    echo "DOSBox left no $2:"
    cat "$work/dosbox.log"
    exit 1
  fi
}

expect_output() {
  local actual
  actual=$(tr -d '\r' < "$work/$1")
  if [ "$actual" != "$2" ]; then
    echo "$1: expected '$2', got '$actual'"
    exit 1
  fi
  echo "$1: $actual"
}

# The one's complement checksum of an executable's header holds when all
# the file's little-endian words add up to FFFF.
word_sum() {
  od -An -v -tu2 -w2 --endian=little "$1" | awk '{ s += $1 } END { printf "%04X", s % 65536 }'
}

run_in_dos ORIGINAL.EXE ORIGINAL.TXT
run_in_dos PATCHED.EXE PATCHED.TXT
expect_output ORIGINAL.TXT "Unregistered copy: please register."
expect_output PATCHED.TXT "Registered copy: thank you."

for exe in ORIGINAL.EXE PATCHED.EXE; do
  if [ "$(word_sum "$work/$exe")" != FFFF ]; then
    echo "$exe: header checksum does not hold (word sum $(word_sum "$work/$exe"))"
    exit 1
  fi
done
if [ "$(sha256sum < "$examples/hello.exe")" != "$before" ]; then
  echo "the committed example was changed"
  exit 1
fi
echo "both runs printed what they should; checksums hold"
