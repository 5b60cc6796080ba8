#!/usr/bin/env bash
# Runs the JSON fuzz target on a scratch copy of the seed corpus.
#   fuzz/run_fuzz.sh BUILD_DIR SECONDS
# Exits non-zero when libFuzzer reports a finding (the input is left in the scratch
# directory, whose name is printed).
set -euo pipefail
if [ $# -ne 2 ]; then
  echo "usage: $0 BUILD_DIR SECONDS" >&2
  exit 2
fi
build_dir=$1
seconds=$2
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d -t json_fuzz.XXXXXX)
mkdir -p "$work/corpus" "$work/artifacts"
cp "$here"/corpus/* "$work/corpus/"
echo "fuzzing for ${seconds}s in $work"
status=0
"$build_dir/json_fuzz" "$work/corpus" -max_total_time="$seconds" -timeout=30 \
  -rss_limit_mb=4096 -max_len=8192 -print_final_stats=1 \
  -artifact_prefix="$work/artifacts/" || status=$?
if [ "$status" -ne 0 ] || [ -n "$(ls -A "$work/artifacts")" ]; then
  echo "fuzzing found a problem; inputs kept in $work/artifacts" >&2
  exit 1
fi
rm -rf "$work"
