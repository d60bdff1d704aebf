#!/usr/bin/env bash
# Rebuilds the example program from its source and compares it byte for byte
# with the committed hello.exe.
#   example_matches_source.sh <examples folder>
set -euo pipefail
examples=$1
source "$(dirname "$0")/require_command.sh"
require_command nasm
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
bash "$examples/build.sh" "$work/hello.exe"
cmp "$work/hello.exe" "$examples/hello.exe"
echo "hello.exe is what hello.asm builds to"
