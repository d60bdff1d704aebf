#!/usr/bin/env bash
# The whole tool on page-cached targets, beside `cat` (the cost of reading
# the file at all) and ripgrep searching for the same bytes, first on every
# core the machine gives, then pinned to two; then the tool's peak resident
# memory. Every target lacks the pattern, so each run reads the whole file
# and ends with the missing-pattern report (status 1). Prints the median of
# each and the tool's time over each peer's.
#
#   bash bench/whole_process.sh build/patch [folder]
#
# Needs hyperfine, ripgrep, GNU time and taskset (Debian: hyperfine ripgrep
# time util-linux). The files (about 2.8 GiB) go to the folder, a new
# temporary one by default; its files are removed at the end, and a
# temporary folder with them.
set -euo pipefail

tool=$(realpath "$1")
for command in hyperfine rg /usr/bin/time taskset; do
  command -v "$command" > /dev/null || { echo "needs $command" >&2; exit 2; }
done
if [ $# -ge 2 ]; then
  mkdir -p "$2"
  folder=$(realpath "$2")
  trap 'cd "$folder" && rm -f random16m.bin random4k.bin all80.bin all81.bin cycles.bin \
          run81.bin alternate.bin \
          linear.bin example.pat all80.pat all81.pat run81.pat alternate.pat linear.pat ./*.csv' EXIT
else
  folder=$(mktemp -d)
  trap 'rm -rf "$folder"' EXIT
fi
cd "$folder"

# The page cache keeps a file in pieces of the sizes it was written in, and
# reading many small pieces costs some readers far more than others.
dd if=/dev/urandom of=random16m.bin bs=16M count=32 iflag=fullblock status=none
dd if=random16m.bin of=random4k.bin bs=4K status=none
head -c 256M /dev/zero | tr '\0' '\200' > all80.bin
head -c 256M /dev/zero | tr '\0' '\201' > all81.bin
printf '80 FC 01 74 02 xx xx xx xx xx xx BB xx xx E8\n3\n90 90\n' > example.pat
{ printf '80 %.0s' $(seq 20); printf '81\n0\n90\n'; } > all80.pat
# 81 x 148 then 00, the longest pattern a patch file can hold: every place
# holds the two bytes the fixed table picks, until the search counts the
# data and looks for the 00 instead.
{ printf '81%.0s' $(seq 148); printf '00\n0\n90\n'; } > all81.pat
# 81 x 149: every place a candidate, and each fails only where the 41 is.
{ printf '81%.0s' $(seq 149); printf '\n0\n90\n'; } > run81.pat
# 81 xx, 49 times, then 00: no two literal bytes side by side.
{ printf '81xx%.0s' $(seq 49); printf '00\n0\n90\n'; } > alternate.pat
# 81 xx, 49 times, then 81: no literal byte the data lacks, and no run.
{ printf '81xx%.0s' $(seq 49); printf '81\n0\n90\n'; } > linear.pat

# cycle FILE BYTES: FILE of 256 MiB holding BYTES (perl's string syntax)
# over and over, written in 16 MiB pieces.
cycle() {
  perl -e 'my $c = eval $ARGV[0]; my $b = $c x (16777216 / length($c) + 2);
           for my $i (0 .. 15) { print substr($b, ($i * 16777216) % length($c), 16777216) }' \
    "$2" | dd of="$1" bs=16M iflag=fullblock status=none
}
# The pattern all81.pat on 147 bytes 81, a 41 and a 00, over and over: the
# pair the search counts from the data (a 00 and an 81) comes once in every
# cycle too, and each candidate fails at the 41 beside the 00.
cycle cycles.bin '"\x81" x 147 . "\x41\x00"'
# run81.pat on 148 bytes 81 and a 41, over and over.
cycle run81.bin '"\x81" x 148 . "\x41"'
# alternate.pat on 81 and a random byte by turns, 49 times, then a 41.
cycle alternate.bin 'srand(1); join "", map { join("", map { "\x81" . chr(int rand 256) } 1 .. 49) . "\x41" } 1 .. 1000'
# linear.pat on 97 bytes 81 and two 41, over and over: every place a
# candidate for every pair, each failing only at the 41s, and no literal
# run to look for: the linear scan does the work.
cycle linear.bin '"\x81" x 97 . "\x41\x41"'
cat ./*.bin > /dev/null

example_rg='(?-u)\x80\xFC\x01\x74\x02(?s:.){6}\xBB(?s:.){2}\xE8'

# compare NAME FILE PATTERN_FILE RG_PATTERN [PIN]: one hyperfine run of cat,
# the tool and ripgrep, then the medians and ratios.
compare() {
  local name=$1 file=$2 patch=$3 regex=$4 pin=${5:-}
  hyperfine -N --ignore-failure --warmup 3 --runs 5 --style none \
    --export-csv "$name.csv" \
    -n cat "$pin cat $file" -n tool "$pin $tool $file $patch" \
    -n rg "$pin rg -U -a -c '$regex' $file" > /dev/null 2>&1
  awk -F, -v name="$name" '
    NR > 1 { median[$1] = $4 * 1000 }
    END {
      printf "%-30s %8.1f %8.1f %8.1f %10.2f %9.2f\n", name, median["tool"],
             median["cat"], median["rg"], median["tool"] / median["cat"],
             median["tool"] / median["rg"]
    }' "$name.csv"
}

table() {
  local pin=${1:-}
  printf "%-30s %8s %8s %8s %10s %9s\n" "median ms" tool cat rg "tool/cat" "tool/rg"
  compare "random, 16 MiB pieces" random16m.bin example.pat "$example_rg" "$pin"
  compare "random, 4 KiB pieces" random4k.bin example.pat "$example_rg" "$pin"
  compare "all 80, 80x20 81" all80.bin all80.pat '(?-u)\x80{20}\x81' "$pin"
  compare "all 81, 81x148 00" all81.bin all81.pat '(?-u)\x81{148}\x00' "$pin"
  compare "81x147 41 00, 81x148 00" cycles.bin all81.pat '(?-u)\x81{148}\x00' "$pin"
  compare "81x148 41, 81x149" run81.bin run81.pat '(?-u)\x81{149}' "$pin"
  compare "81 random, 41; (81 xx)x49 00" alternate.bin alternate.pat \
    '(?-u)(?s:\x81.){49}\x00' "$pin"
  compare "81x97 41 41; (81 xx)x49 81" linear.bin linear.pat '(?-u)(?s:\x81.){49}\x81' "$pin"
}

echo "== every core ($(nproc))"
table
echo "== two cores (taskset -c 0,1)"
table "taskset -c 0,1"

echo "== peak resident memory"
for run in "random16m.bin example.pat" "cycles.bin all81.pat" "linear.bin linear.pat"; do
  printf '%-30s ' "$run"
  # shellcheck disable=SC2086 # a file and a patch file
  { /usr/bin/time -f '%M KiB' "$tool" $run 2>&1 > /dev/null || true; } | tail -1
done
