#!/usr/bin/env bash
# Builds the Windows executable with the mingw-w64 cross toolchain in one command: installs what the build
# needs (Debian packages, deb-src entries for nghttp2's source), configures and builds.
# Usage: scripts/build-windows.sh [build-dir] [extra cmake args...]
#   e.g. scripts/build-windows.sh build-win -DALLOWED_DIGEST=<64 hex>
# The executable ends up as <build-dir>/VarnuClientHelperService.exe.
set -euo pipefail

source_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=${1:-build-win}
shift || true

"$source_dir/scripts/install-deps.sh" --windows

cmake -S "$source_dir" -B "$build_dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$source_dir/cmake/mingw-w64.cmake" "$@"
cmake --build "$build_dir" --parallel "${VARNU_BUILD_JOBS:-2}"
echo "Built $(cd "$build_dir" && pwd)/VarnuClientHelperService.exe"
