#!/usr/bin/env bash
# The installed tree, used as a new user uses it. The build is installed to
# a scratch prefix named only at install time, and staged a second time
# with DESTDIR; in each tree, with no LD_LIBRARY_PATH:
#   - the installed tavi-host lists the demo collection, with the library
#     from that tree;
#   - a host project builds and runs through find_package;
#   - the installed minimal host example builds through pkg-config alone and
#     reads a wave of the demo;
# and no installed file names the build tree.
# Usage: check_install.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$(cd "$1" && pwd -P)
source=$(cd "$2" && pwd -P)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
unset LD_LIBRARY_PATH
demo="$source/examples/demo.dls"
cxx=${CXX:-c++}

fail() { echo "install check: $*" >&2; exit 1; }

# The file that a program loads for libtavi_dls.so.1, as the loader resolves it.
loaded_library() { ldd "$1" | awk '$1 == "libtavi_dls.so.1" { print $3 }'; }

check_tree() {  # check_tree ROOT LABEL
  local root=$1 label=$2
  local libfile; libfile=$(find "$root" -name 'libtavi_dls.so.1' | head -n 1)
  [ -n "$libfile" ] || fail "$label: no libtavi_dls.so.1 installed"
  local libdir; libdir=$(cd "$(dirname "$libfile")" && pwd -P)

  if [ -x "$root/bin/tavi-host" ]; then
    local out
    out=$("$root/bin/tavi-host" info "$demo") || fail "$label: installed tavi-host info failed"
    grep -q "3 instruments, 6 waves" <<<"$out" || fail "$label: tavi-host info printed: $out"
    [ "$(loaded_library "$root/bin/tavi-host")" -ef "$libdir/libtavi_dls.so.1" ] ||
      fail "$label: tavi-host does not load the installed library: $(ldd "$root/bin/tavi-host")"
  fi

  # find_package, from this tree only.
  cmake -S "$source/tests/consumer" -B "$work/$label-consumer" -DCMAKE_PREFIX_PATH="$root" \
    -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF >/dev/null
  cmake --build "$work/$label-consumer" >/dev/null
  "$work/$label-consumer/consumer" | grep -q "consumer ok" || fail "$label: find_package consumer failed"
  [ "$(loaded_library "$work/$label-consumer/consumer")" -ef "$libdir/libtavi_dls.so.1" ] ||
    fail "$label: the find_package consumer does not load the installed library"

  # pkg-config alone: its search path is this tree's pkgconfig directory and
  # nothing else. The run path comes from the .pc file too (a .pc file
  # itself sets none, as a system-wide install must not).
  local flags rpath
  flags=$(PKG_CONFIG_LIBDIR="$libdir/pkgconfig" pkg-config --cflags --libs tavi_dls)
  rpath=$(PKG_CONFIG_LIBDIR="$libdir/pkgconfig" pkg-config --variable=libdir tavi_dls)
  # shellcheck disable=SC2086
  "$cxx" -std=c++17 "$root/share/doc/tavi_dls/examples/host_minimal.cpp" $flags -ldl -Wl,-rpath,"$rpath" \
    -o "$work/$label-minimal"
  local minimal
  minimal=$("$work/$label-minimal" "$demo" 1 "$libdir/libtavi_dls.so.1") ||
    fail "$label: minimal host failed: $minimal"
  grep -q "6 waves" <<<"$minimal" && grep -q "read 26460 bytes of wave 1" <<<"$minimal" &&
    grep -q "pool: 0 bytes in use after close" <<<"$minimal" || fail "$label: minimal host printed: $minimal"
}

cmake --install "$build" --prefix "$work/prefix" >/dev/null
check_tree "$work/prefix" prefix

DESTDIR="$work/stage" cmake --install "$build" --prefix /opt/tavi >/dev/null
[ -d "$work/stage/opt/tavi" ] || fail "DESTDIR staging did not install under DESTDIR"
check_tree "$work/stage/opt/tavi" staged

named=$(grep -rlF --binary-files=text -- "$build" "$work/prefix" "$work/stage" || true)
[ -z "$named" ] || fail "installed files name the build tree: $named"
echo "install ok"
