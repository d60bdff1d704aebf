#!/usr/bin/env bash
# Every include in src/ points down the floors, or stays on its own: the
# hosts and the common parts under everything, then the applier's core,
# the sets, the checker, the maker's core, and the drivers and the page's
# host on top.
# A file that includes one from a higher floor is named, and so is any
# circle of parts (a part: a header and its source, "make/plan", with the
# header its own pieces share, "apply/scan_parts.hpp"), which tsort finds
# among the includes. Below the drivers nothing prints: a file of the core
# that names standard output or error, or a call that prints, is named too.
#
#   floors.sh <src folder>
set -euo pipefail
src=$1
floor() {
  case $1 in
    common | platform) echo 0 ;;
    apply) echo 1 ;;
    sets) echo 2 ;;
    check) echo 3 ;;
    make) echo 4 ;;
    cli | web_host) echo 5 ;;
    *) echo "unknown folder: $1" >&2; exit 1 ;;
  esac
}
failed=0
edges=$(mktemp)
trap 'rm -f "$edges"' EXIT
while IFS= read -r file; do
  part=${file#"$src"/}
  part=${part%%/*}
  here=$(floor "$part")
  while IFS= read -r included; do
    there=$(floor "${included%%/*}")
    if [ "$there" -gt "$here" ]; then
      echo "${file#"$src"/} includes $included, a floor up"
      failed=1
    fi
    module=${file#"$src"/}
    module=${module%.*}
    module=${module%_parts}
    other=${included%.*}
    other=${other%_parts}
    [ "$other" = "$module" ] || echo "$other $module" >>"$edges"
  done < <(sed -n 's/^#include "\([a-z_]*\/[^"]*\)".*/\1/p' "$file")
done < <(find "$src" -name '*.cpp' -o -name '*.hpp' | sort)
for part in common apply sets check make; do
  while IFS= read -r line; do
    echo "${line#"$src"/}: the core prints nothing; the drivers in cli/ do"
    failed=1
  done < <(grep -rn '' "$src/$part" | awk '{
    code = $0
    sub(/^[^:]*:[^:]*:/, "", code)
    sub(/\/\/.*/, "", code)
    if (code ~ /(^|[^A-Za-z_])(stdout|stderr|printf|fprintf|puts|fputs|Print[A-Za-z]*)([^A-Za-z_]|$)/) print
  }')
done
if ! tsort "$edges" >/dev/null 2>"$edges.loops"; then
  echo "the parts include each other in a circle:"
  grep -v 'input contains a loop' "$edges.loops" | sed 's/^tsort: /  /'
  failed=1
fi
rm -f "$edges.loops"
[ $failed = 0 ] && echo "every include points down or stays on its floor; the core prints nothing"
exit $failed
