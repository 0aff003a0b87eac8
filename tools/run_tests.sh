#!/usr/bin/env bash
# Installs what the tests need (Debian packages), then builds and tests the
# library in every configuration the project supports:
#   native 64-bit, 32-bit (-m32), AddressSanitizer+UndefinedBehaviorSanitizer,
#   ThreadSanitizer (threaded tests), and a bounded libFuzzer run.
#   plus a tree built without TLS that runs the network tests (https refused).
# Usage: tools/run_tests.sh [--no-install] [--only native|m32|asan|tsan|fuzz|notls]...
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc 2>/dev/null || echo 2)
install=1
only=()
while [ $# -gt 0 ]; do
  case "$1" in
    --no-install) install=0 ;;
    --only) shift; only+=("$1") ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
  esac
  shift
done
wanted() { [ ${#only[@]} -eq 0 ] && return 0; local x; for x in "${only[@]}"; do [ "$x" = "$1" ] && return 0; done; return 1; }

packages=(cmake ninja-build g++ g++-multilib pkg-config
          libgtest-dev libgmock-dev libbenchmark-dev
          libgig-dev libsndfile1-dev clang libclang-rt-14-dev
          dpkg-dev file
          nginx-light icecast2 tinyproxy curl openssl libssl-dev
          nlohmann-json3-dev lintian bash-completion groff-base man-db
          cdparanoia cd-discid libdiscid-dev whipper)
# The 32-bit tree links the i386 OpenSSL, which needs the i386 architecture.
packages+=(libssl-dev:i386)
if [ "$install" = 1 ]; then
  missing=()
  if ! dpkg --print-foreign-architectures | grep -qx i386; then
    sudo=""; [ "$(id -u)" -ne 0 ] && sudo="sudo"
    $sudo dpkg --add-architecture i386
  fi
  for p in "${packages[@]}"; do dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p"); done
  if [ ${#missing[@]} -gt 0 ]; then
    sudo=""; [ "$(id -u)" -ne 0 ] && sudo="sudo"
    $sudo apt-get update -q
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
  fi
fi

# Sanitizer runtimes map their shadow memory at fixed ranges, which some
# kernels' wide address randomisation collides with ("unexpected memory
# mapping"); their tests run with randomisation off where that is allowed.
norandom=()
if setarch "$(uname -m)" -R true 2>/dev/null; then norandom=(setarch "$(uname -m)" -R); fi

build() {  # build <dir> <ctest-args...> -- <cmake-args...>
  local dir=$1; shift
  local ctest_args=()
  while [ "$1" != "--" ]; do ctest_args+=("$1"); shift; done
  shift
  echo "=== $dir: configure"
  cmake -S "$root" -B "$root/$dir" -G Ninja "$@" >/dev/null
  echo "=== $dir: build"
  cmake --build "$root/$dir" -j "$jobs"
  echo "=== $dir: test"
  local wrap=()
  case "$dir" in build-asan|build-tsan|build-fuzz) wrap=("${norandom[@]}") ;; esac
  "${wrap[@]}" ctest --test-dir "$root/$dir" --output-on-failure -j "$jobs" "${ctest_args[@]}"
}

# Benchmarks are built (so they keep compiling) but not run here: they are
# measurements, run by hand (see README).
wanted native && build build-native -- -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVI_BUILD_BENCH=ON
wanted m32 && build build-m32 -- -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVI_M32=ON
wanted asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  build build-asan -- -DCMAKE_BUILD_TYPE=Debug -DTAVI_SANITIZE=address
wanted tsan && TSAN_OPTIONS=halt_on_error=1 \
  build build-tsan -L threads -- -DCMAKE_BUILD_TYPE=Debug -DTAVI_SANITIZE=thread
# Without TLS every "https" address must be refused, never fetched in the
# clear: the network tests run in a tree built that way.
wanted notls && build build-notls -R '^test_(net|tls|file_net|host_stream)' -- -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTAVI_TLS=OFF
if wanted fuzz; then
  CC=clang CXX=clang++ build build-fuzz -- -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVI_BUILD_FUZZ=ON \
    -DTAVI_BUILD_TESTS=OFF -DTAVI_BUILD_HOST=OFF
fi
echo "=== all configurations passed"
