#!/usr/bin/env bash
# Checks that the header checksum of each executable holds: all its 16-bit
# words, low byte first, add up to FFFF.
#   checksum_holds.sh <file>...
set -euo pipefail
status=0
for file in "$@"; do
  sum=$(od -An -v -tu2 -w2 --endian=little "$file" |
        awk '{ s += $1 } END { printf "%04X", s % 65536 }')
  if [ "$sum" = FFFF ]; then
    echo "$(basename "$file"): word sum FFFF"
  else
    echo "$(basename "$file"): header checksum does not hold (word sum $sum)"
    status=1
  fi
done
exit $status
