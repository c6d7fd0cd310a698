#!/usr/bin/env bash
# Sets everything up on a fresh Debian 12 machine, builds the service and runs it in the foreground.
# On Linux the service runs under its POSIX stand-in for the Service Control Manager: it serves
# http://127.0.0.1:48732 until Ctrl-C (or SIGTERM), which it takes as the Stop control.
# Extra arguments go to CMake's configure step, e.g. -DALLOWED_DIGEST=<64 lower-case hex>.
set -euo pipefail

source_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=${VARNU_BUILD_ROOT:-$source_dir/build}/native

"$source_dir/scripts/install-deps.sh"
cmake -S "$source_dir" -B "$build_dir" -G Ninja "$@"
cmake --build "$build_dir" --parallel "${VARNU_BUILD_JOBS:-$(nproc)}" --target VarnuClientHelperService sample_program
echo "Serving on http://127.0.0.1:48732 (sample program: $build_dir/sample_program). Ctrl-C stops the service."
exec "$build_dir/VarnuClientHelperService"
