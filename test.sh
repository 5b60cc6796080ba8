#!/usr/bin/env bash
# Installs what is missing, builds a debug build with AddressSanitizer and
# UndefinedBehaviorSanitizer in build-test/ and runs every test through CTest; meanwhile
# builds the fuzz targets with clang, and the links, the actions and the end-to-end tests
# with ThreadSanitizer in build-tsan/; then runs each fuzz target for 30 seconds and the
# ThreadSanitizer tests, failing on any report.
set -euo pipefail
cd "$(dirname "$0")"
./scripts/install_deps.sh
./scripts/install_node_deps.sh
jobs=$(nproc)
# Line tables are all a sanitizer report needs (functions, files, lines); full debug information
# would double the objects and the time to link every test program.
debug_info=-DCMAKE_CXX_FLAGS_DEBUG=-g1
cmake -S . -B build-test -G Ninja -DCMAKE_BUILD_TYPE=Debug "$debug_info" -DBRIDGE_SANITIZE=ON \
  -DBRIDGE_BENCH=OFF
cmake --build build-test -- -j"$jobs"

# The fuzz targets with clang, and the links, the actions and the end-to-end tests with
# ThreadSanitizer, whose bridge binary is built with it too.
fuzz=0
if [ -f fuzz/CMakeLists.txt ] && command -v clang++-14 >/dev/null; then
  fuzz=1
  # Line tables here too: a finding's stack names its files and lines.
  CXX=clang++-14 cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DBRIDGE_FUZZ=ON -DBRIDGE_TESTS=OFF \
    -DBRIDGE_BENCH=OFF
fi
e2e_tests=()
for source in tests/e2e/*_test.cc; do e2e_tests+=("$(basename "$source" .cc)"); done
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug "$debug_info" -DBRIDGE_TSAN=ON \
  -DBRIDGE_BENCH=OFF
# They build while the tests of build-test run, which leave the cores idle much of the time: at
# the lowest priority, so that the tests keep the processor they need, and in a process group of
# their own (set -m), ended with this script. Not in a session of their own: the kernel would
# then share the processor between the two sessions evenly, whatever their priority. Their output
# comes after the tests'.
build_log=$(mktemp -t test-builds.XXXXXX)
set -m
nice -n 19 bash -c '
  set -e
  if [ "$1" = 1 ]; then cmake --build build-fuzz --target fuzz_targets -- -j"$2"; fi
  cmake --build build-tsan --target src/links/all src/actions/all "${@:3}" -- -j"$2"
' builds "$fuzz" "$jobs" "${e2e_tests[@]}" >"$build_log" 2>&1 &
builds=$!
set +m
trap 'kill -- -"$builds" 2>/dev/null || true; rm -f "$build_log"' EXIT

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# Most end-to-end cases wait on the bridge rather than compute: two at once per core keeps the
# cores busy. The costliest start first (their COST), so that no long case runs alone at the end.
test_jobs=$((jobs * 2))
(cd build-test && ctest --output-on-failure -j"$test_jobs" </dev/null)

build_status=0
wait "$builds" || build_status=$?
cat "$build_log"
if [ "$build_status" -ne 0 ]; then
  echo "Building the fuzz targets or the ThreadSanitizer tree failed" >&2
  exit 1
fi
# The fuzz targets run their 30 seconds each beside the ThreadSanitizer tests, which wait on
# the bridge much of the time, at the lowest priority, so that those tests keep the processor
# they need; in a process group of their own, ended with this script.
fuzz_log=$(mktemp -t test-fuzz.XXXXXX)
fuzzing=
if [ "$fuzz" = 1 ]; then
  set -m
  nice -n 19 ./fuzz/run_fuzz.sh build-fuzz 30 >"$fuzz_log" 2>&1 &
  fuzzing=$!
  set +m
fi
trap 'kill -- -"$builds" 2>/dev/null || true; [ -z "$fuzzing" ] || kill -- -"$fuzzing" 2>/dev/null || true
  rm -f "$build_log" "$fuzz_log"' EXIT

# ThreadSanitizer: every report is written to a file (the binary's standard error belongs to
# the tests), so that any report fails the run.
tsan_reports=$(mktemp -d -t tsan-reports.XXXXXX)
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tests/tsan.supp:log_path=$tsan_reports/report"
tsan_status=0
# Case by case, as in build-test: the folder labels pick the links', the actions' and the
# end-to-end cases, and one long end-to-end program no longer holds the others up.
(cd build-tsan && ctest --output-on-failure -j"$test_jobs" -L '^(links|actions|e2e)$' </dev/null) ||
  tsan_status=1
unset TSAN_OPTIONS
fuzz_status=0
if [ -n "$fuzzing" ]; then
  wait "$fuzzing" || fuzz_status=1
  cat "$fuzz_log"
fi
[ "$fuzz_status" -eq 0 ] || exit 1
if [ -n "$(ls -A "$tsan_reports")" ]; then
  cat "$tsan_reports"/* >&2
  echo "ThreadSanitizer reported a problem (reports kept in $tsan_reports)" >&2
  exit 1
fi
rm -rf "$tsan_reports"
[ "$tsan_status" -eq 0 ] || exit 1
echo "All tests passed."
