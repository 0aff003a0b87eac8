#!/usr/bin/env bash
# The Debian packages, built and unpacked as a packager would: a tree
# configured for /usr (so that the library goes to the multiarch directory)
# is built and packed with `cpack -G DEB`; the control data must declare
# the dependencies; both packages are extracted into a scratch root with
# dpkg-deb -x, where, with no LD_LIBRARY_PATH, the extracted tavi-host lists
# the demo with the extracted library and the minimal host example builds
# against the extracted development files alone.
# Usage: check_package.sh SOURCE_DIR CMAKE_GENERATOR CXX_COMPILER
set -euo pipefail
source=$(cd "$1" && pwd -P)
generator=$2
cxx=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
unset LD_LIBRARY_PATH
demo="$source/examples/demo.dls"

fail() { echo "package check: $*" >&2; exit 1; }

cmake -S "$source" -B "$work/build" -G "$generator" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_INSTALL_PREFIX=/usr -DTAVI_BUILD_TESTS=OFF >/dev/null
cmake --build "$work/build" -j 4 >/dev/null
(cd "$work/build" && cpack -G DEB >/dev/null)
runtime=$(ls "$work/build"/tavi-dls_*.deb)
dev=$(ls "$work/build"/tavi-dls-dev_*.deb)
version=$(dpkg-deb -f "$runtime" Version)

# Declared dependencies, as dpkg-deb -I shows them.
# Package names of a Depends field, one per line.
depends_of() { dpkg-deb -I "$1" | sed -n 's/^ Depends: //p' | tr ',' '\n' | awk '{ print $1 }'; }
runtime_depends=$(depends_of "$runtime")
for dependency in libsndfile1 libc6 libstdc++6; do
  grep -qxF "$dependency" <<<"$runtime_depends" || fail "tavi-dls does not declare $dependency: $runtime_depends"
done
grep -Fq " Depends: tavi-dls (= $version)" <<<"$(dpkg-deb -I "$dev")" ||
  fail "tavi-dls-dev does not depend on tavi-dls (= $version)"

# What goes where: the runtime package carries no development files.
multiarch=$("$cxx" -print-multiarch)
[ -n "$multiarch" ] || fail "the compiler names no multiarch directory"
runtime_files=$(dpkg-deb -c "$runtime" | awk '{ print $6 }')
dev_files=$(dpkg-deb -c "$dev" | awk '{ print $6 }')
for f in ./usr/bin/tavi-host "./usr/lib/$multiarch/libtavi_dls.so.1"; do
  grep -qxF "$f" <<<"$runtime_files" || fail "tavi-dls lacks $f"
done
for f in ./usr/include/tavi/tavi.h "./usr/lib/$multiarch/libtavi_dls.so" "./usr/lib/$multiarch/pkgconfig/tavi_dls.pc" \
         "./usr/lib/$multiarch/cmake/tavi_dls/tavi_dlsConfig.cmake" ./usr/share/doc/tavi_dls/examples/host_minimal.cpp; do
  grep -qxF "$f" <<<"$dev_files" || fail "tavi-dls-dev lacks $f"
done
! grep -q '/include/' <<<"$runtime_files" || fail "tavi-dls carries headers"
# What every Debian package holds, and the program's page and completion.
for f in ./usr/share/doc/tavi-dls/copyright ./usr/share/doc/tavi-dls/changelog.gz ./usr/share/man/man1/tavi-host.1.gz \
         ./usr/share/bash-completion/completions/tavi-host; do
  grep -qxF "$f" <<<"$runtime_files" || fail "tavi-dls lacks $f"
done
for f in ./usr/share/doc/tavi-dls-dev/copyright ./usr/share/doc/tavi-dls-dev/changelog.gz; do
  grep -qxF "$f" <<<"$dev_files" || fail "tavi-dls-dev lacks $f"
done

# Both packages pass lintian: no error and no warning (the overrides the
# runtime package ships say why each is there).
if command -v lintian >/dev/null; then
  report=$(lintian --tag-display-limit 0 --fail-on error,warning "$runtime" "$dev" 2>&1) || fail "lintian: $report"
  ! grep -qE '^[EW]: ' <<<"$report" || fail "lintian: $report"
elif [ "${CI:-}" = true ]; then
  fail "lintian is not installed"
else
  echo "package check: lintian not installed, not run" >&2
fi

root="$work/root"
dpkg-deb -x "$runtime" "$root"
dpkg-deb -x "$dev" "$root"
libdir="$root/usr/lib/$multiarch"

out=$("$root/usr/bin/tavi-host" info "$demo") || fail "the extracted tavi-host failed"
grep -q "3 instruments, 6 waves" <<<"$out" || fail "the extracted tavi-host printed: $out"
loaded=$(ldd "$root/usr/bin/tavi-host" | awk '$1 == "libtavi_dls.so.1" { print $3 }')
[ "$loaded" -ef "$libdir/libtavi_dls.so.1" ] || fail "the extracted tavi-host loads $loaded"

flags=$(PKG_CONFIG_LIBDIR="$libdir/pkgconfig" pkg-config --cflags --libs tavi_dls)
# shellcheck disable=SC2086
"$cxx" -std=c++17 "$root/usr/share/doc/tavi_dls/examples/host_minimal.cpp" $flags -ldl \
  -Wl,-rpath,"$libdir" -o "$work/minimal"
minimal=$("$work/minimal" "$demo" 0 "$libdir/libtavi_dls.so.1") || fail "minimal host failed: $minimal"
grep -q "read 6615 bytes of wave 0" <<<"$minimal" || fail "minimal host printed: $minimal"

# The packaged page renders without warnings, and the packaged completion
# is the one the tests check.
page=$(zcat "$root/usr/share/man/man1/tavi-host.1.gz")
warnings=$(groff -ww -man -Tutf8 -z <<<"$page" 2>&1)
[ -z "$warnings" ] || fail "the packaged page: $warnings"
warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$root/usr/share/man/man1/tavi-host.1.gz" 2>&1 >/dev/null)
[ -z "$warnings" ] || fail "man -l on the packaged page: $warnings"
cmp -s "$root/usr/share/bash-completion/completions/tavi-host" "$source/host/tavi-host.bash-completion" ||
  fail "the packaged completion differs from host/tavi-host.bash-completion"

named=$(grep -rlF --binary-files=text -- "$work/build" "$root" || true)
[ -z "$named" ] || fail "packaged files name the build tree: $named"
echo "packages ok: $(basename "$runtime") $(basename "$dev")"
