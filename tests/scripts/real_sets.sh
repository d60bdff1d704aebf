#!/usr/bin/env bash
# Sets made from real files and applied as one, as a user would hand them
# over: a C program built twice with several constants changed, a program
# of the system with some of its words changed, and a disk image with
# files edited in place. For each, patchset gives what patch gives file by
# file in order (named by the set's name, and by its files in any order),
# the set checked on the original draws no suspicion, and run again it
# finds the whole set there and writes nothing.
#
#   real_sets.sh <compiler> <patch> <mkpatch> <patchset>
set -euo pipefail
compiler=$1 patch=$2 mkpatch=$3 patchset=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

fail() { echo "$*" >&2; exit 1; }

# try NAME ORIGINAL MODIFIED: the set NAME/FIX*.PAT made and applied.
try() {
  local name=$1 original=$2 modified=$3
  mkdir "$name"
  (cd "$name" && "$mkpatch" "$original" "$modified" FIX.PAT > made.txt)
  local files
  mapfile -t files < <(cd "$name" && ls FIX*.PAT | sort -V)
  cp "$original" "$name/loop"
  for file in "${files[@]}"; do "$patch" "$name/loop" "$name/$file" > /dev/null; done
  cp "$original" "$name/set"
  "$patchset" "$name/set" "$name/FIX.PAT" > "$name/applied.txt" || fail "$name: patchset failed"
  cmp "$name/set" "$name/loop" || fail "$name: patchset gave another file than the loop"
  # The files named one by one, in reverse order.
  cp "$original" "$name/named"
  local reversed=()
  for ((i = ${#files[@]} - 1; i >= 0; i--)); do reversed+=("$name/${files[i]}"); done
  "$patchset" "$name/named" "${reversed[@]}" > /dev/null || fail "$name: the named files failed"
  cmp "$name/named" "$name/loop" || fail "$name: the named files gave another file"
  "$mkpatch" --check "$name/FIX.PAT" "$original" > "$name/check.txt" ||
    fail "$name: --check of the set on its original: $(grep -m3 -i 'suspect\|refuse' "$name/check.txt")"
  "$patchset" "$name/set" "$name/FIX.PAT" > "$name/again.txt" || fail "$name: run again failed"
  grep -q '^The file already has' "$name/again.txt" || fail "$name: run again: $(tail -1 "$name/again.txt")"
  cmp "$name/set" "$name/loop" || fail "$name: run again changed the file"
  echo "$name: ${#files[@]} patch files, applied as one, as the loop gives"
}

# A program with several constants, built twice.
cat > constants.c <<'EOF'
#include <stdio.h>
static volatile int width = WIDTH, height = HEIGHT, depth = DEPTH;
static const char greeting[] = GREETING;
int main(void) {
  printf("%s %d %d %d\n", greeting, width, height, depth);
  return 0;
}
EOF
"$compiler" -x c -O1 -DWIDTH=640 -DHEIGHT=480 -DDEPTH=8 -DGREETING='"hello"' constants.c -o old.exe
"$compiler" -x c -O1 -DWIDTH=800 -DHEIGHT=600 -DDEPTH=16 -DGREETING='"howdy"' constants.c -o new.exe
try program "$PWD/old.exe" "$PWD/new.exe"
printed=$(./program/set)
[ "$printed" = "howdy 800 600 16" ] || fail "the patched program printed: $printed"

# A program of the system, some of its words changed in place.
system=$(command -v make || command -v ls)
cp "$system" system.bin
perl -0777 -pe 's/directory/DIRECTORY/g; s/warning/WARNING/g; s/option/OPTION/g' < system.bin > system-mod.bin
try system "$PWD/system.bin" "$PWD/system-mod.bin"

# A disk image with files edited in place.
if command -v mke2fs > /dev/null && command -v debugfs > /dev/null; then
  mkdir root
  for i in 1 2 3 4; do head -c $((20000 + i * 7000)) /dev/urandom > "root/file$i"; done
  mke2fs -q -F -t ext2 -b 1024 -d root disk.img 4096 > /dev/null
  cp disk.img disk-mod.img
  # A word of three of the files rewritten where the image holds them.
  for i in 1 3 4; do
    at=$(perl -0777 -e 'open(my $f, "<:raw", $ARGV[0]); my $start = substr(<$f>, 0, 32);
                        open(my $d, "<:raw", $ARGV[1]); print index(<$d>, $start)' "root/file$i" disk.img)
    [ "$at" -ge 0 ] || fail "file$i is not in the image"
    printf 'EDITED' | dd of=disk-mod.img bs=1 seek=$((at + 5000)) conv=notrunc status=none
  done
  try disk "$PWD/disk.img" "$PWD/disk-mod.img"
else
  echo "no mke2fs or debugfs (Debian: e2fsprogs): the disk image left out"
fi

# The program's set by links, as a folder of links to a shared copy holds
# it: applied as the files are. A pipe, a device, a folder or a broken link
# among the names ends the run at once, nothing written.
mkdir links
for file in program/FIX*.PAT; do ln -s "../$file" "links/${file#program/}"; done
cp old.exe linked
"$patchset" linked links/FIX.PAT > /dev/null || fail "a set of links failed"
cmp linked program/loop || fail "a set of links gave another file"
mkfifo pipe
mkdir folder.pat
ln -s nowhere broken.pat
for odd in pipe /dev/zero folder.pat broken.pat; do
  cp old.exe odd
  for names in "$odd" "program/FIX1.PAT $odd"; do
    # shellcheck disable=SC2086 # the names are words
    said=$(timeout 10 "$patchset" odd $names 2>&1 < /dev/null) && fail "$odd: applied"
    [[ $said == *"$odd: is a folder, a pipe, a device or a broken link, not a patch file"* ]] ||
      fail "$odd: $said"
    cmp -s odd old.exe || fail "$odd: the file was changed"
  done
done
echo "links: applied as their files; a pipe, a device, a folder and a broken link refused"
