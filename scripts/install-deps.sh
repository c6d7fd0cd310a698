#!/usr/bin/env bash
# Installs the Debian packages that building and testing need. Idempotent.
# Usage: scripts/install-deps.sh [--windows]   (--windows adds the mingw-w64 cross toolchain and Wine)
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config
  libboost1.81-dev libnghttp2-dev libssl-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  curl nghttp2-client
  clang-14 libclang-rt-14-dev
)
if [[ "${1:-}" == "--windows" ]]; then
  packages+=(g++-mingw-w64-x86-64-posix mingw-w64-tools wine64 wine dpkg-dev)
fi

sudo_cmd=()
if [[ $(id -u) -ne 0 ]]; then sudo_cmd=(sudo); fi
export DEBIAN_FRONTEND=noninteractive

# The Windows build compiles nghttp2 from Debian's source package (`apt-get source`), which needs deb-src entries.
# Adds them once, mirroring the existing binary entries, and refreshes the package lists.
add_deb_src_entries() {
  local existing
  existing=$(grep -hsE '^[[:space:]]*(deb-src[[:space:]]|Types:.*deb-src)' /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources || true)
  if [[ -n "$existing" ]]; then
    # Entries present: refresh only when their indices were never fetched.
    compgen -G '/var/lib/apt/lists/*_Sources*' >/dev/null || "${sudo_cmd[@]}" apt-get update -q
    return 0
  fi
  if [[ -f /etc/apt/sources.list.d/debian.sources ]]; then
    sed -E 's/^Types:[[:space:]]*deb[[:space:]]*$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources |
      "${sudo_cmd[@]}" tee /etc/apt/sources.list.d/varnu-deb-src.sources >/dev/null
  elif [[ -f /etc/apt/sources.list ]]; then
    sed -nE 's/^[[:space:]]*deb[[:space:]]/deb-src /p' /etc/apt/sources.list |
      "${sudo_cmd[@]}" tee /etc/apt/sources.list.d/varnu-deb-src.list >/dev/null
  else
    echo "install-deps: no Debian source list found to derive deb-src entries from" >&2
    return 1
  fi
  "${sudo_cmd[@]}" apt-get update -q
}
if [[ "${1:-}" == "--windows" ]]; then
  add_deb_src_entries
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]} == 0)); then
  exit 0
fi

"${sudo_cmd[@]}" apt-get update -q
"${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
