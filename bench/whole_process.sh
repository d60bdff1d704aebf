#!/usr/bin/env bash
# The whole tool on page-cached 512 MiB targets, beside `cat` (the cost of
# reading the file at all) and ripgrep searching for the same bytes; then the
# tool's peak resident memory on a 1 GiB target. Every target lacks the
# pattern, so each run reads the whole file and ends with the missing-pattern
# report (status 1).
#
#   bash bench/whole_process.sh build/patch [folder]
#
# Needs hyperfine, ripgrep and GNU time (Debian: hyperfine ripgrep time).
set -euo pipefail

tool=$(realpath "$1")
folder=${2:-$(mktemp -d)}
mkdir -p "$folder"
cd "$folder"
for command in hyperfine rg /usr/bin/time; do
  command -v "$command" > /dev/null || { echo "needs $command" >&2; exit 2; }
done

head -c 512M /dev/urandom > random.bin
head -c 512M /dev/zero | tr '\0' '\200' > all80.bin
head -c 512M /dev/zero | tr '\0' '\227' > all97.bin
printf '80 FC 01 74 02 xx xx xx xx xx xx BB xx xx E8\n3\n90 90\n' > example.pat
printf '80 80 80 80 80 80 80 80 80 80 80 80 80 80 80 81\n0\n90\n' > all80.pat
printf '97 97 97 97 97 97 97 97 97 97 97 97 97 97 97 00\n0\n90\n' > all97.pat
{ printf '97%.0s' $(seq 148); printf '00\n0\n90\n'; } > all97long.pat  # 149 bytes, no spaces
cat ./*.bin > /dev/null

compare() {
  hyperfine -N --ignore-failure --warmup 3 --runs 20 "$@"
}

echo "== (a) random bytes, the example pattern"
compare "cat random.bin" "$tool random.bin example.pat" \
  "rg -U -a -c '(?-u)\\x80\\xFC\\x01\\x74\\x02(?s:.){6}\\xBB(?s:.){2}\\xE8' random.bin"
echo "== (c) all 80, fifteen 80 and an 81"
compare "cat all80.bin" "$tool all80.bin all80.pat" \
  "rg -U -a -c '(?-u)\\x80{15}\\x81' all80.bin"
echo "== (d) all 97, fifteen 97 and a 00: every place a candidate"
compare "cat all97.bin" "$tool all97.bin all97.pat" \
  "rg -U -a -c '(?-u)\\x97{15}\\x00' all97.bin"
echo "== (d) the same with the longest pattern a patch file can hold, 149 bytes"
compare "cat all97.bin" "$tool all97.bin all97long.pat"

echo "== peak resident memory, 1 GiB target"
cat random.bin random.bin > random1g.bin
/usr/bin/time -v "$tool" random1g.bin example.pat 2>&1 >/dev/null |
  grep -E "Maximum resident set size"
rm -f random.bin all80.bin all97.bin random1g.bin
