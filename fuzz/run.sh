#!/usr/bin/env bash
# Runs each fuzz target for a while, starting from the committed corpus, and
# fails on the first finding.
#
#   fuzz/run.sh <build folder configured with -DPATCH_FUZZ=ON> [seconds per target]
#
# The corpus grown on the way stays in <build>/fuzz-corpus; a finding is
# written to <build>/fuzz-findings/<target>-crash-... and can be replayed by
# giving that file to the target's program.
set -euo pipefail
build=$1
seconds=${2:-60}
here=$(cd "$(dirname "$0")" && pwd)

for name in patch_file whole_run make_patch; do
  mkdir -p "$build/fuzz-corpus/$name" "$build/fuzz-findings"
  echo "== fuzz_$name, $seconds s"
  "$build/fuzz/fuzz_$name" -max_total_time="$seconds" -timeout=10 \
    -print_final_stats=1 -artifact_prefix="$build/fuzz-findings/$name-" \
    "$build/fuzz-corpus/$name" "$here/corpus/$name"
done
