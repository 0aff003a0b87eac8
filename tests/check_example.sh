#!/usr/bin/env bash
# The minimal host example on the demo collection: it lists the six waves,
# reads the whole of the wave asked for, gives every pool byte back, and
# exits 0.
# Usage: check_example.sh HOST_MINIMAL DEMO PLUGIN
set -euo pipefail
out=$("$1" "$2" 2 "$3")
printf '%s\n' "$out"
grep -q "6 waves" <<<"$out"
grep -q "2: Stereo Fifth 16-bit, format 2, 2 channels, 44100 Hz, 11025 samples" <<<"$out"
grep -q "read 44100 bytes of wave 2" <<<"$out"  # 11025 samples x 2 channels x 2 bytes
grep -q "pool: 0 bytes in use after close" <<<"$out"
