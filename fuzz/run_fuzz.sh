#!/usr/bin/env bash
# Runs libFuzzer targets, each on a scratch copy of its seed corpus (fuzz/corpus/<target>/),
# as many at once as there are processors.
#   fuzz/run_fuzz.sh BUILD_DIR SECONDS [TARGET...]     (default: every target with a corpus)
# Exits non-zero when libFuzzer reports a finding in any target (the input is left in that
# target's scratch directory, whose name is printed).
set -euo pipefail
if [ $# -lt 2 ]; then
  echo "usage: $0 BUILD_DIR SECONDS [TARGET...]" >&2
  exit 2
fi
build_dir=$1
seconds=$2
shift 2
here=$(cd "$(dirname "$0")" && pwd)
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for dir in "$here"/corpus/*/; do targets+=("$(basename "$dir")"); done
fi

run_one() {
  local target=$1 work
  work=$(mktemp -d -t "$target.XXXXXX")
  mkdir -p "$work/corpus" "$work/artifacts"
  cp "$here/corpus/$target"/* "$work/corpus/"
  local status=0
  "$build_dir/fuzz/$target" "$work/corpus" -max_total_time="$seconds" -timeout=30 \
    -rss_limit_mb=4096 -max_len=8192 -print_final_stats=1 \
    -artifact_prefix="$work/artifacts/" >"$work/log" 2>&1 || status=$?
  grep -E '^(stat::number_of_executed_units|stat::average_exec_per_sec)' "$work/log" |
    sed "s/^/$target: /" || true
  if [ "$status" -ne 0 ] || [ -n "$(ls -A "$work/artifacts")" ]; then
    tail -n 60 "$work/log" >&2
    echo "$target: fuzzing found a problem; log and inputs kept in $work" >&2
    return 1
  fi
  rm -rf "$work"
}

echo "fuzzing ${targets[*]} for ${seconds}s each"
parallel=$(nproc)
failed=0
pids=()
for target in "${targets[@]}"; do
  run_one "$target" &
  pids+=($!)
  if [ ${#pids[@]} -ge "$parallel" ]; then
    wait "${pids[0]}" || failed=1
    pids=("${pids[@]:1}")
  fi
done
for pid in "${pids[@]}"; do wait "$pid" || failed=1; done
exit "$failed"
