#!/usr/bin/env bash
# Pairs of real files made from the system's own, for the maker's benchmark
# and for trying the maker as a user would:
#
#   bash bench/real_pairs.sh FOLDER [MIB] [EDITS] [IMAGE_MIB]
#
# - libs.bin: shared libraries of the system joined to MIB MiB (64 by
#   default), libs-mod.bin the same with EDITS one-byte edits (1000) at
#   seeded random places; librev.bin the same libraries in reverse order (a
#   second version) and librev-mod.bin what the same edits make of it, each
#   at its place in its library;
# - libs-ins.bin: libs.bin with 1 MiB of other bytes inserted in its middle;
# - disk.img: an ext2 image of IMAGE_MIB MiB (128 by default) made with
#   mke2fs -d from programs and documents of the system, 1 KiB blocks;
#   disk-inplace.img with three of
#   its files edited in place (a word of each rewritten), disk-rewritten.img
#   with two files written anew at other sizes and one added; disk2.img the
#   same files in an image with more inodes, so that every file lies at
#   another place, and disk2-inplace.img the same three edits made there.
#
# Needs perl, mke2fs and debugfs (Debian: e2fsprogs). The folder keeps the
# files; a file already there is made again only if missing.
set -euo pipefail

folder=$1
mib=${2:-64}
edits=${3:-1000}
image=${4:-128}
mkdir -p "$folder"
cd "$folder"

# The libraries, in a fixed order, as many as fit.
if [ ! -f libs.bin ] || [ ! -f list.txt ]; then
  mapfile -t found < <(find /usr/lib/x86_64-linux-gnu /usr/lib/aarch64-linux-gnu /usr/lib64 \
    /usr/lib -maxdepth 1 -type f -name '*.so*' -size -4000k 2>/dev/null | sort)
  : > libs.bin
  : > list.txt
  for f in "${found[@]}"; do
    size=$(stat -c %s "$f")
    [ $(($(stat -c %s libs.bin) + size)) -gt $((mib << 20)) ] && break
    cat "$f" >> libs.bin
    echo "$f" >> list.txt
  done
  mapfile -t pieces < list.txt
  : > librev.bin
  for ((i = ${#pieces[@]} - 1; i >= 0; i--)); do cat "${pieces[$i]}" >> librev.bin; done
fi

# EDITS one-byte edits of libs.bin, and the same edits at the same places of
# their libraries in librev.bin.
if [ ! -f libs-mod.bin ] || [ ! -f librev-mod.bin ]; then
  perl -e '
    my ($count, $list) = @ARGV;
    srand(1);
    local $/;
    sub slurp { open(my $f, "<:raw", $_[0]) or die "$_[0]: $!"; my $d = <$f>; close $f; $d }
    sub spill { open(my $f, ">:raw", $_[0]) or die "$_[0]: $!"; print $f $_[1]; close $f }
    my $d = slurp("libs.bin");
    my $r = slurp("librev.bin");
    my @sizes = map { -s $_ } split(/\n/, slurp($list));
    my (@starts, @rstarts);
    my $s = 0;
    for (@sizes) { push @starts, $s; $s += $_ }
    $s = 0;
    for my $i (reverse 0 .. $#sizes) { $rstarts[$i] = $s; $s += $sizes[$i] }
    my %taken;
    my ($m, $rm) = ($d, $r);
    while (keys %taken < $count) {
      my $at = int(rand(length $d));
      next if $taken{$at}++;
      my $byte = chr((ord(substr($d, $at, 1)) + 1 + int(rand(255))) % 256);
      substr($m, $at, 1) = $byte;
      my $i = 0;
      $i++ while $i < $#starts && $starts[$i + 1] <= $at;
      substr($rm, $rstarts[$i] + $at - $starts[$i], 1) = $byte;
    }
    spill("libs-mod.bin", $m);
    spill("librev-mod.bin", $rm);' "$edits" list.txt
fi

# 1 MiB inserted in the middle: from there on, the original's bytes moved.
if [ ! -f libs-ins.bin ]; then
  half=$(($(stat -c %s libs.bin) / 2))
  { head -c "$half" libs.bin; head -c $((1 << 20)) librev.bin; tail -c +$((half + 1)) libs.bin; } \
    > libs-ins.bin
fi

# The disk images.
if [ ! -f disk.img ] || [ ! -f disk2.img ]; then
  rm -rf root
  mkdir -p root/bin root/doc
  # Programs to half the image, documents to a sixth of it more, so that
  # whatever the machine holds, the image has room.
  for f in /usr/bin/*; do
    [ -f "$f" ] && [ "$(stat -L -c %s "$f")" -lt 3000000 ] && cp -L "$f" root/bin/ 2>/dev/null || true
    [ "$(du -sm root | cut -f1)" -ge $((image / 2)) ] && break
  done
  while IFS= read -r f; do
    mkdir -p "root/doc/$(dirname "$f")"
    cp -L "/usr/share/doc/$f" "root/doc/$f" 2>/dev/null || true
    [ "$(du -sm root | cut -f1)" -ge $((image * 2 / 3)) ] && break
  done < <(cd /usr/share/doc && find . -type f -size -64k | sort | head -4000)
  rm -f disk.img disk2.img
  mke2fs -q -t ext2 -b 1024 -N $((image * 128)) -E root_owner=0:0 -d root disk.img "${image}M"
  mke2fs -q -t ext2 -b 1024 -N $((image * 192)) -E root_owner=0:0 -d root disk2.img "${image}M"
fi

# edit IMAGE FILE WORD NEW: the first WORD in FILE (in the image) becomes
# NEW, of the same length, written over its bytes where the file's block
# lies in the image.
edit() {
  local image=$1 file=$2 word=$3 new=$4
  local at block size
  at=$(grep -obaF -m1 "$word" "root/$file" | head -1 | cut -d: -f1)
  size=$(dumpe2fs -h "$image" 2>/dev/null | sed -n 's/^Block size: *//p')
  block=$(debugfs -R "bmap /$file $((at / size))" "$image" 2>/dev/null)
  printf '%s' "$new" | dd of="$image" bs=1 seek=$((block * size + at % size)) conv=notrunc status=none
}

# Three files whose bytes no other file of the image has, and that say
# "usage" somewhere: a change in a file with a twin is placed only by bytes
# far away (the maker warns), and where the files between lie otherwise,
# that patch lands elsewhere.
edits_in_place() {
  cp "$1" "$2"
  local files
  mapfile -t files < <(cd root/bin && md5sum -- * | sort | uniq -u -w32 | cut -c35- | sort |
                         while IFS= read -r f; do grep -qaF sage "$f" && echo "root/bin/$f"; done)
  local n=${#files[@]}
  for file in "${files[n / 10]#root/}" "${files[n / 2]#root/}" "${files[n * 9 / 10]#root/}"; do
    edit "$2" "$file" sage SAGE
  done
}
[ -f disk-inplace.img ] || edits_in_place disk.img disk-inplace.img
[ -f disk2-inplace.img ] || edits_in_place disk2.img disk2-inplace.img

# Two files written anew at other sizes (a document grown, another cut to
# half), and one added: new blocks, and the inodes and bitmaps that say so.
if [ ! -f disk-rewritten.img ]; then
  cp disk.img disk-rewritten.img
  mapfile -t docs < <(cd root && find doc -type f -size +2k -size -8k | sort | head -3)
  cat "root/${docs[0]}" "root/${docs[1]}" > grown.tmp
  head -c $(($(stat -c %s "root/${docs[1]}") / 2)) "root/${docs[1]}" > cut.tmp
  for step in "rm /${docs[0]}" "write grown.tmp /${docs[0]}" "rm /${docs[1]}" \
              "write cut.tmp /${docs[1]}" "write root/${docs[2]} /doc/added"; do
    debugfs -w -R "$step" disk-rewritten.img > /dev/null 2>&1
  done
  rm -f grown.tmp cut.tmp
fi
