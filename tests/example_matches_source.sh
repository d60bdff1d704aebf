#!/usr/bin/env bash
# Rebuilds the example program from its source and compares it byte for byte
# with the committed hello.exe.
#   example_matches_source.sh <examples folder>
set -euo pipefail
examples=$1
if ! command -v nasm >/dev/null; then
  if [ "${CI:-}" = true ]; then
    echo "nasm is not installed"
    exit 1
  fi
  echo "skipped: nasm is not installed (apt-get install nasm)"
  exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
bash "$examples/build.sh" "$work/hello.exe"
cmp "$work/hello.exe" "$examples/hello.exe"
echo "hello.exe is what hello.asm builds to"
