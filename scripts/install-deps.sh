#!/usr/bin/env bash
# Installs the Debian packages that building and testing need. Idempotent.
# Usage: scripts/install-deps.sh [--windows]   (--windows adds the mingw-w64 cross toolchain and Wine)
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config
  libboost1.81-dev libnghttp2-dev libssl-dev libsystemd-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  curl nghttp2-client python3
)
if [[ "${1:-}" == "--windows" ]]; then
  packages+=(g++-mingw-w64-x86-64-posix mingw-w64-tools wine64 wine dpkg-dev)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]} == 0)); then
  exit 0
fi

sudo_cmd=()
if [[ $(id -u) -ne 0 ]]; then sudo_cmd=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -q
"${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
