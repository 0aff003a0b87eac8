#!/usr/bin/env bash
# Installs the build into a scratch prefix, then configures, builds and runs
# a small host project against it through find_package and pkg-config.
set -euo pipefail
build=$1 source=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake --install "$build" --prefix "$work/prefix" >/dev/null
cmake -S "$source/tests/consumer" -B "$work/consumer" -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
cmake --build "$work/consumer" >/dev/null
LD_LIBRARY_PATH="$work/prefix/lib" "$work/consumer/consumer"
pc="$work/prefix/lib/pkgconfig/tavi_dls.pc"
grep -q -- '-ltavi_dls' "$pc" && grep -q 'include/tavi' "$pc"
echo "install ok"
