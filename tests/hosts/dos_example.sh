#!/usr/bin/env bash
# Runs the shipped example program in DOSBox before and after the shipped
# patch, and checks that the patched copy prints the registered line, that
# its header checksum still holds, and that the committed file is untouched.
# A DOS build of the tool (a name ending in .EXE) patches the copy inside
# the same DOS session; any other tool runs on this machine first.
#   dos_example.sh <tool> <examples folder>
set -euo pipefail
tool=$(realpath "$1")
examples=$2
here=$(dirname "$0")
source "$here/dosbox.sh"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$examples/hello.exe" "$work/ORIGINAL.EXE"
cp "$examples/hello.exe" "$work/PATCHED.EXE"
cp "$examples/register.pat" "$work/REGISTER.PAT"
before=$(sha256sum < "$examples/hello.exe")

patch_in_dos=()
case "$tool" in
  *.EXE | *.exe)
    cp "$tool" "$work/PATCH.EXE"
    patch_in_dos=("PATCH.EXE PATCHED.EXE REGISTER.PAT > TOOL.TXT")
    ;;
  *)
    (cd "$work" && "$tool" PATCHED.EXE REGISTER.PAT) > "$work/TOOL.TXT"
    ;;
esac

# One session: the original, the patch if DOS applies it, the patched copy.
# Each program's output goes to a file inside the mounted folder.
run_dosbox "$work" "$work/dosbox.log" "mount c $work" "c:" \
  "ORIGINAL.EXE > ORIGINAL.TXT" "${patch_in_dos[@]}" "PATCHED.EXE > PATCHED.TXT"

expect_output() {
  if [ ! -f "$work/$1" ]; then
    echo "DOSBox left no $1:"
    cat "$work/dosbox.log"
    exit 1
  fi
  local actual
  actual=$(tr -d '\r' < "$work/$1")
  if [ "$actual" != "$2" ]; then
    echo "$1: expected '$2', got '$actual'"
    exit 1
  fi
  echo "$1: $actual"
}

if [ "$(tr -d '\r' < "$work/TOOL.TXT" | tail -n 1)" != "Patch completed." ]; then
  echo "the tool did not complete:"
  cat "$work/TOOL.TXT"
  exit 1
fi
expect_output ORIGINAL.TXT "Unregistered copy: please register."
expect_output PATCHED.TXT "Registered copy: thank you."
bash "$here/checksum_holds.sh" "$work/ORIGINAL.EXE" "$work/PATCHED.EXE"
if [ "$(sha256sum < "$examples/hello.exe")" != "$before" ]; then
  echo "the committed example was changed"
  exit 1
fi
echo "both runs printed what they should; checksums hold"
