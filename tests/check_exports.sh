#!/usr/bin/env bash
# Fails when the library exports anything but its interface: the TAVI
# namespace (classes, their vtables and type info), the TAVI_ free
# functions, the plain-named C functions and gMemoryCrit. A private helper
# that leaks out, or a missing plain name, shows up here.
set -euo pipefail
lib=$1
symbols=$(nm -D --defined-only "$lib" | awk '{print $3}')
stray=$(printf '%s\n' "$symbols" | grep -vE '^(TAVI|_ZNK?4TAVI|_Z[0-9]+TAVI_|gMemoryCrit$|_ZT[IVS]N4TAVI)' || true)
if [ -n "$stray" ]; then
  echo "unexpected exports:"; printf '%s\n' "$stray" | c++filt; exit 1
fi
# Private helpers of exported classes must stay inside.
leaked=$(printf '%s\n' "$symbols" | c++filt | grep -E 'File::(waitForFill|finishBytes|fixStreamLength|computePercent|requestNextBlock|fetchedToTheEnd|leaveFileThread|stopFills|lengthUndetermined)|CodecDLS::(chunkAction|fileHolds|updateLength|current)|MemPool::(findRun|addUsage|adjustCounters)|NetFile::(interruptReads|resetConnectionState|exchange|readHeader|takeHeaderLine|readBody|readBodyExact|readMetaBlock|takeMetaBlock|readStream)|CddaFile::(releaseAll|openFailed|startAt|fill|readChunk)' || true)
if [ -n "$leaked" ]; then
  echo "private helpers exported:"; printf '%s\n' "$leaked"; exit 1
fi
# The plain names a host looks up with dlsym.
for name in TAVIGetCodecDescriptionEx TAVI_Memory_allocC TAVI_Memory_callocC TAVI_Memory_reallocC \
            TAVI_Memory_freeC TAVI_strlen TAVI_strncmp TAVI_memmove TAVI_strdup TAVI_atoi gMemoryCrit; do
  grep -qx "$name" <<< "$symbols" || { echo "missing plain export: $name"; exit 1; }
done
# Members of exported classes that a host calls (a class exported without
# its attribute would lose them silently).
demangled=$(printf '%s\n' "$symbols" | c++filt)
for member in 'TAVI::TagNode::init(' 'TAVI::TagNode::update(' 'TAVI::TagNode::release(' \
              'TAVI::Metadata::create(' 'TAVI::Metadata::addTag(TAVI::TagNode' 'TAVI::Metadata::addTag(TAVI_TAGTYPE' \
              'TAVI::Metadata::getNumTags(' 'TAVI::Metadata::getTag(' 'TAVI::Metadata::add(' \
              'TAVI::Metadata::releaseTags(' 'TAVI::Metadata::release(' \
              'TAVI::CddaFile::openTrack(' 'TAVI::CddaFile::getNumTracks(' 'TAVI::CddaFile::getTrackLength(' \
              'TAVI::CddaFile::init(' 'TAVI::CddaFile::shutDown(' 'TAVI::TAVI_OS_CDDA_Init(' \
              'TAVI::TAVI_OS_CDDA_OpenDevice(' 'TAVI::TAVI_OS_CDDA_ReadSectors(' 'TAVI::TAVI_OS_CDDA_IsDeviceName('; do
  # A here-string, not a pipe: grep -q stops at the first match, and under
  # pipefail the writer's SIGPIPE would read as a missing symbol.
  grep -qF "$member" <<< "$demangled" || { echo "missing export: $member"; exit 1; }
done
echo "exports ok ($(printf '%s\n' "$symbols" | wc -l) symbols)"
