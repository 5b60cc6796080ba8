#!/usr/bin/env bash
# Installs what is missing, builds a debug build with AddressSanitizer and
# UndefinedBehaviorSanitizer in build-test/, runs every test through CTest, then
# builds the parser's fuzz target with clang and runs it for 60 seconds.
set -euo pipefail
cd "$(dirname "$0")"
./scripts/install_deps.sh
./scripts/install_node_deps.sh
jobs=$(nproc)
cmake -S . -B build-test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DBRIDGE_SANITIZE=ON -DBRIDGE_BENCH=OFF
cmake --build build-test -- -j"$jobs"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
(cd build-test && ctest --output-on-failure -j"$jobs" </dev/null)

if [ -f fuzz/CMakeLists.txt ] && command -v clang++-14 >/dev/null; then
  CXX=clang++-14 cmake -S fuzz -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
  cmake --build build-fuzz -- -j"$jobs"
  ./fuzz/run_fuzz.sh build-fuzz 60
fi
echo "All tests passed."
