#!/usr/bin/env bash
# Builds the library and tavi-host on a fresh Debian machine, then lists the
# demo collection and extracts its waves as WAV files into ./out/demo.
# Usage: bash tools/run_demo.sh [--no-install]
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-demo"
out="$PWD/out/demo"

if [ "${1:-}" != "--no-install" ]; then
  packages=(cmake g++ ninja-build pkg-config libsndfile1-dev)
  missing=()
  for p in "${packages[@]}"; do dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p"); done
  if [ ${#missing[@]} -gt 0 ]; then
    sudo=""; [ "$(id -u)" -ne 0 ] && sudo="sudo"
    $sudo apt-get update -q
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
  fi
fi

# Tests need GoogleTest; the demo does not.
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVI_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target tavi-host

host="$build/host/tavi-host"
"$host" info "$root/examples/demo.dls"
mkdir -p "$out"
# --force: running the demo again refreshes the files it wrote before.
"$host" extract "$root/examples/demo.dls" "$out" --force
