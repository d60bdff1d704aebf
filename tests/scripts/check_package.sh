#!/usr/bin/env bash
# Checks what a release package holds: exactly the files named, no more, and
# CR LF line ends in those marked with a leading '+'.
#
#   bash tests/scripts/check_package.sh <package> <file>... (+<file> for CR LF text)
#
# Reads .tar.gz and .zip alike, through CMake's own archive reader.
set -euo pipefail
package=$(realpath "$1")
shift
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

expected=()
crlf=()
for name in "$@"; do
  if [[ $name == +* ]]; then
    name=${name#+}
    crlf+=("$name")
  fi
  expected+=("$name")
done

cd "$work"
cmake -E tar xf "$package"
found=$(find . -type f | sed 's|^\./||' | sort)
wanted=$(printf '%s\n' "${expected[@]}" | sort)
if [ "$found" != "$wanted" ]; then
  echo "$(basename "$package"): holds"
  echo "$found" | sed 's/^/  /'
  echo "instead of"
  echo "$wanted" | sed 's/^/  /'
  exit 1
fi
for name in "${crlf[@]}"; do
  # Every line feed must follow a carriage return.
  if [ ! -s "$name" ] || [ "$(grep -c -v $'\r$' "$name" || true)" != 0 ] ||
     [ "$(tail -c 2 "$name" | od -An -tx1 | tr -d ' ')" != 0d0a ]; then
    echo "$(basename "$package"): $name does not end every line with CR LF"
    exit 1
  fi
done
echo "$(basename "$package"): ${#expected[@]} files as expected"
