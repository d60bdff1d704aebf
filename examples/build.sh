#!/usr/bin/env bash
# Rebuilds hello.exe from hello.asm (needs nasm) and fills in the header's
# checksum word at offset 18: the one's complement of the sum of all the
# file's little-endian 16-bit words, taken with that word as zero.
#   build.sh [output]      (default: hello.exe beside this script)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
out=${1:-$here/hello.exe}
nasm -f bin -o "$out" "$here/hello.asm"
sum=$(od -An -v -tu2 -w2 --endian=little "$out" | awk '{ s += $1 } END { print s % 65536 }')
# An odd-length file's last byte is a word of its own with a zero high byte;
# od pads it with zero, which is the same thing.
csum=$(( (~sum) & 0xFFFF ))
printf "$(printf '\\x%02x\\x%02x' $((csum & 0xFF)) $((csum >> 8)))" |
    dd of="$out" bs=1 seek=18 conv=notrunc status=none
echo "$out: $(stat -c %s "$out") bytes, checksum word $(printf %04X "$csum")"
