#!/usr/bin/env bash
# run_all.sh BUILD_DIR SECONDS: runs every fuzz target built in BUILD_DIR/fuzz for SECONDS each,
# starting from its seed corpus in fuzz/corpus/<target>. A crash fails the run.
set -euo pipefail
build=$1; seconds=$2
root=$(cd "$(dirname "$0")/.." && pwd)
shopt -s nullglob
ran=0
for target in "$build"/bin/fuzz_*; do
  name=$(basename "$target")
  work=$(mktemp -d)
  seeds=()
  [[ -d "$root/fuzz/corpus/$name" ]] && seeds=("$root/fuzz/corpus/$name")
  echo "fuzz: $name for ${seconds}s"
  (cd "$work" && "$target" -max_total_time="$seconds" -rss_limit_mb=2048 -print_final_stats=1 "$work" "${seeds[@]}" 2>&1 | tail -n 5)
  rm -rf "$work"
  ran=$((ran + 1))
done
echo "fuzz: $ran targets ran"
