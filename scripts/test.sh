#!/usr/bin/env bash
# Sets everything up on a fresh Debian 12 machine and runs every test:
#   1. the Windows executable, cross-built with mingw-w64 (driven under Wine by the native Wine tests);
#   2. the native build: unit tests, end-to-end tests of the real executable, and the Wine tests;
#   3. the native build again under AddressSanitizer and UndefinedBehaviorSanitizer: unit and end-to-end tests.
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

status=0
step "Native tests, Wine tests included"
ctest --test-dir "$build_root/native" --output-on-failure --parallel "$jobs" --timeout 600 || status=1
step "Sanitizer tests"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir "$build_root/sanitize" --output-on-failure --parallel "$jobs" --timeout 600 || status=1

if [[ $status -eq 0 ]]; then step "All tests passed"; else step "Some tests failed"; fi
exit $status
