#!/usr/bin/env bash
# Sets everything up on a fresh Debian 12 machine and runs every test:
#   1. the Windows executable, cross-built with mingw-w64 (driven under Wine by the native Wine tests);
#   2. the native build: unit tests, end-to-end tests of the real executable, and the Wine tests;
#   3. the native build again under AddressSanitizer and UndefinedBehaviorSanitizer: unit and end-to-end tests;
#   4. the same under ThreadSanitizer;
#   5. the libFuzzer targets (clang), each run for a bounded time from its seed corpus.
# The native build also runs the scaled-down load, slow-client and start/stop race tests (tests/load).
# Build trees go to $VARNU_BUILD_ROOT (default: ./build). Exits non-zero when anything fails.
set -euo pipefail

source_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_root=${VARNU_BUILD_ROOT:-$source_dir/build}
jobs=${VARNU_BUILD_JOBS:-$(nproc)}

"$source_dir/scripts/install-deps.sh" --windows

step() { printf '\n==== %s\n' "$*"; }

step "Windows executable (mingw-w64)"
cmake -S "$source_dir" -B "$build_root/windows" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$source_dir/cmake/mingw-w64.cmake"
cmake --build "$build_root/windows" --parallel "$jobs"

step "Native build"
cmake -S "$source_dir" -B "$build_root/native" -G Ninja -DVARNU_WINDOWS_BUILD_DIR="$build_root/windows"
cmake --build "$build_root/native" --parallel "$jobs"

step "Sanitizer build (ASan + UBSan)"
cmake -S "$source_dir" -B "$build_root/sanitize" -G Ninja -DVARNU_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
cmake --build "$build_root/sanitize" --parallel "$jobs"

step "ThreadSanitizer build"
cmake -S "$source_dir" -B "$build_root/tsan" -G Ninja -DVARNU_TSAN=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build_root/tsan" --parallel "$jobs"

step "Fuzzer build (clang, libFuzzer + ASan + UBSan)"
cmake -S "$source_dir" -B "$build_root/fuzz" -G Ninja -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
  -DVARNU_BUILD_FUZZERS=ON -DVARNU_BUILD_TESTS=OFF
cmake --build "$build_root/fuzz" --parallel "$jobs" --target fuzzers

status=0
step "Native tests, Wine tests included"
ctest --test-dir "$build_root/native" --output-on-failure --parallel "$jobs" --timeout 600 || status=1
step "Sanitizer tests"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir "$build_root/sanitize" --output-on-failure --parallel "$jobs" --timeout 600 -E '^load\.' || status=1
step "ThreadSanitizer tests"
TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$source_dir/tests/tsan.supp" \
  ctest --test-dir "$build_root/tsan" --output-on-failure --parallel "$jobs" --timeout 600 -E '^load\.' || status=1
step "Fuzzing: every target for ${VARNU_FUZZ_SECONDS:-45} s"
VARNU_FUZZ_PARALLEL=$jobs "$source_dir/fuzz/run.sh" "$build_root/fuzz" "${VARNU_FUZZ_SECONDS:-45}" || status=1

if [[ $status -eq 0 ]]; then step "All tests passed"; else step "Some tests failed"; fi
exit $status
