#!/usr/bin/env bash
# A transcript of the three programs on a fixed list of scenarios: each
# command, its standard output and error, its status, and the files it
# leaves. Two builds give the same transcript when a change to the code's
# structure changes nothing a user sees:
#
#   scenarios.sh <bin folder> <examples folder> > before.txt
set -uo pipefail
bin=$(cd "$1" && pwd) examples=$(cd "$2" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

run() {
  printf '$ %s\n' "$*"
  "$@" >out.txt 2>err.txt
  local status=$?
  sed 's/^/  out| /' out.txt
  sed 's/^/  err| /' err.txt
  printf '  status %d\n' "$status"
}
sums() {
  printf '  files:'; for f in "$@"; do
    if [ -f "$f" ]; then printf ' %s=%s' "$f" "$(cksum <"$f" | cut -d' ' -f1)"; else printf ' %s missing' "$f"; fi
  done
  echo
}
patch=$bin/patch mkpatch=$bin/mkpatch patchset=$bin/patchset

# Fixtures: random data with a few changes, a DOS executable and its
# registered twin, a file that repeats.
awk 'BEGIN { srand(7); for (i = 0; i < 65536; i++) printf "%c", int(rand() * 256) }' LC_ALL=C >a.bin
cp a.bin b.bin
printf '\x11\x22\x33' | dd of=b.bin bs=1 seek=1000 conv=notrunc status=none
printf '\x44' | dd of=b.bin bs=1 seek=40000 conv=notrunc status=none
# Another version of the same file, and it with the same change.
cp a.bin c.bin
printf '\x55\x66' | dd of=c.bin bs=1 seek=60000 conv=notrunc status=none
cp c.bin d.bin
printf '\x11\x22\x33' | dd of=d.bin bs=1 seek=1000 conv=notrunc status=none
printf '\x44' | dd of=d.bin bs=1 seek=40000 conv=notrunc status=none
cp "$examples/hello.exe" hello.exe
cp "$examples/register.pat" register.pat
printf 'ABABABABABABABABABABABAB' >rep.bin
printf 'AAAAAAAA' >short.bin

echo "## patch"
run "$patch"
run "$patch" a.bin
run "$patch" a.bin register.pat extra
run "$patch" missing.bin register.pat
run "$patch" a.bin missing.pat
cp hello.exe h1.exe; run "$patch" h1.exe register.pat; sums h1.exe
run "$patch" h1.exe register.pat; sums h1.exe
run "$patch" a.bin register.pat; sums a.bin
printf 'ZZ\n0\n90\n' >badhex.pat; run "$patch" rep.bin badhex.pat
printf 'AB\n0\n90\n' >one.pat; run "$patch" rep.bin one.pat
printf 'AB AB\n1000\n90\n' >far.pat; cp rep.bin r1.bin; run "$patch" r1.bin far.pat; sums r1.bin
printf 'AB AB\n-5\n90\n' >before.pat; cp rep.bin r2.bin; run "$patch" r2.bin before.pat; sums r2.bin
printf '41 42 xx 42\n2\n43 43\n' >mask.pat; cp rep.bin r3.bin; run "$patch" r3.bin mask.pat; sums r3.bin
printf '41 41\n0\n' >twoline.pat; run "$patch" short.bin twoline.pat
printf '41 41\nx\n42\n' >badoff.pat; run "$patch" short.bin badoff.pat
: >empty.pat; run "$patch" short.bin empty.pat

echo "## mkpatch"
run "$mkpatch"
run "$mkpatch" --help
run "$mkpatch" --version
run "$mkpatch" a.bin b.bin
run "$mkpatch" a.bin b.bin FIX.PAT; sums FIX*.PAT
run "$mkpatch" a.bin b.bin FIX.PAT
run "$mkpatch" -f a.bin b.bin FIX.PAT; sums FIX*.PAT
run "$mkpatch" a.bin a.bin SAME.PAT
run "$mkpatch" a.bin short.bin SHORT.PAT
run "$mkpatch" a.bin missing.bin M.PAT
run "$mkpatch" a.bin FIX.PAT G.PAT
run "$mkpatch" a.bin b.bin ''
run "$mkpatch" a.bin b.bin sub/
run "$mkpatch" a.bin b.bin MKPATCH.LCK
run "$mkpatch" a.bin b.bin nofolder/X.PAT
run "$mkpatch" a.bin b.bin TWO.PAT c.bin d.bin
run "$mkpatch" -f a.bin b.bin BAD.PAT b.bin c.bin; sums TWO*.PAT
run "$mkpatch" hello.exe h1.exe EXE.PAT; sums EXE*.PAT
cp hello.exe h2.exe; run "$patch" h2.exe EXE.PAT; sums h2.exe
run "$mkpatch" a.bin b.bin /dev/null
mkfifo fifo; run "$mkpatch" fifo b.bin P.PAT; rm fifo

echo "## --check"
run "$mkpatch" --check
run "$mkpatch" --check FIX.PAT a.bin
run "$mkpatch" --check FIX.PAT b.bin
run "$mkpatch" --check FIX.PAT c.bin short.bin
run "$mkpatch" --check register.pat hello.exe
run "$mkpatch" --check one.pat rep.bin
run "$mkpatch" --check mask.pat rep.bin
run "$mkpatch" --check TWO.PAT a.bin
run "$mkpatch" --check TWO.PAT c.bin d.bin
head -c 5 register.pat >cut.pat; run "$mkpatch" --check cut.pat hello.exe
{ cat register.pat; head -c 5000 /dev/zero | tr '\0' 'A'; } >long.pat; run "$mkpatch" --check long.pat hello.exe
printf '\xef\xbb\xbfBA 90\n0\n90\n' >bom.pat; run "$mkpatch" --check bom.pat hello.exe
run "$mkpatch" --check missing.pat a.bin

echo "## patchset"
run "$patchset"
run "$patchset" --help
run "$patchset" --version
cp a.bin s1.bin; run "$patchset" s1.bin TWO.PAT; sums s1.bin
run "$patchset" s1.bin TWO.PAT; sums s1.bin
run "$patchset" short.bin TWO.PAT
run "$patchset" a.bin missing.PAT
