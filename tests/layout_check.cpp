// Compile-time checks of the records shared with the host. In the 32-bit
// build every field's offset and width is pinned to the published layout;
// in the 64-bit build the field order is checked and pointers take 8 bytes.
#include <cstddef>

#include "tavi.h"

#pragma GCC diagnostic ignored "-Winvalid-offsetof"

// Offset and width are both checked because padding can hide a change of type: MemPool's custom is
// one byte at 8 and the next field sits at 12, so widening custom to four bytes would move nothing
// and only the width check would fail. The null pointer is never followed, since sizeof does not
// evaluate its operand. The last assertion has no semicolon; the line that uses the macro supplies
// it.
#define TAVI_FIELD(type, field, offset, width)                          \
    static_assert(offsetof(type, field) == (offset), #type "::" #field " offset"); \
    static_assert(sizeof(((type*)nullptr)->field) == (width), #type "::" #field " width")

// Compares just the two fields named, so a field inserted between them still passes. A full order
// needs a chain in which each check's second field is the next check's first.
#define TAVI_ORDER(type, a, b) static_assert(offsetof(type, a) < offsetof(type, b), #type ": " #a " before " #b)

using TAVI::CodecDLS;
using TAVI::File;
using TAVI::LinkedListNode;
using TAVI::MemHeader;
using TAVI::MemPool;
using TAVI::Metadata;
using TAVI::TagNode;
using Desc = TAVI::TAVI_CODEC_DESCRIPTION_EX;

// The three fields pinned below end at byte 12, so the size check is what holds the last four
// bytes in place.
static_assert(sizeof(MemHeader) == 16, "MemHeader is 16 bytes in every build");
TAVI_FIELD(MemHeader, size, 0, 4);
TAVI_FIELD(MemHeader, blocks, 4, 4);
TAVI_FIELD(MemHeader, startBlock, 8, 4);
// One 256-byte name and ten 4-byte fields: 256 + 40 = 296, which leaves no room for padding or for
// another field.
static_assert(sizeof(TAVI_CODEC_WAVEDESC) == 296, "wave description");
TAVI_FIELD(TAVI_CODEC_WAVEDESC, name, 0, 256);
TAVI_FIELD(TAVI_CODEC_WAVEDESC, format, 256, 4);
TAVI_FIELD(TAVI_CODEC_WAVEDESC, channels, 260, 4);
TAVI_FIELD(TAVI_CODEC_WAVEDESC, rate, 264, 4);
TAVI_FIELD(TAVI_CODEC_WAVEDESC, hostField1, 268, 4);
TAVI_FIELD(TAVI_CODEC_WAVEDESC, lengthSamples, 272, 4);
TAVI_FIELD(TAVI_CODEC_WAVEDESC, blockAlign, 276, 4);
TAVI_FIELD(TAVI_CODEC_WAVEDESC, loopStart, 280, 4);
TAVI_FIELD(TAVI_CODEC_WAVEDESC, loopEnd, 284, 4);
TAVI_FIELD(TAVI_CODEC_WAVEDESC, mode, 288, 4);
TAVI_FIELD(TAVI_CODEC_WAVEDESC, hostField2, 292, 4);
// In the DLS format a wsmp chunk is a 20-byte header followed by 16 bytes for each loop, hence 20
// + 16 = 36. Padding added by the compiler would break this size.
static_assert(sizeof(TAVI::DLSSampleInfo) == 36, "wsmp with one loop");
static_assert(sizeof(TAVI::DLSConnection) == 12, "art1 connection");
static_assert(sizeof(TAVI::DLSRegionHeader) == 12 && sizeof(TAVI::DLSWaveLink) == 12 &&
                  sizeof(TAVI::DLSInstrumentHeader) == 12,
              "12-byte chunk bodies");

// The "CDTOC" tag's value and the sector table hold no pointers: the same
// in every build.
using TAVI::TAVI_CDDA_DEVICE;
using TAVI::TAVI_CDDA_TOC;
using TAVI::TAVI_CDTOC;
// A 4-byte count and three 400-byte arrays: 4 + 3 * 400 = 1204. Each array starts exactly where
// the one before it ends (4, 404, 804).
static_assert(sizeof(TAVI_CDTOC) == 1204, "CDTOC tag value");
TAVI_FIELD(TAVI_CDTOC, numTracks, 0, 4);
TAVI_FIELD(TAVI_CDTOC, minutes, 4, 400);
TAVI_FIELD(TAVI_CDTOC, seconds, 404, 400);
TAVI_FIELD(TAVI_CDTOC, frames, 804, 400);
static_assert(sizeof(TAVI_CDDA_TOC) == 904, "sector table");
TAVI_FIELD(TAVI_CDDA_TOC, numTracks, 0, 4);
// The 100 bytes end at 104, a multiple of four, so startSectors follows without padding. A length
// that is not a multiple of four would leave a gap or shift both sector arrays.
TAVI_FIELD(TAVI_CDDA_TOC, trackNumbers, 4, 100);
TAVI_FIELD(TAVI_CDDA_TOC, startSectors, 104, 400);
TAVI_FIELD(TAVI_CDDA_TOC, lengthSectors, 504, 400);
// Because the sizes are equal, the checks below can give sizeof(TagNode) as the width of the
// metadata fields in NetFile and CddaFile.
static_assert(sizeof(Metadata) == sizeof(TagNode), "a list is an empty tag");
// An enumeration's size depends on its underlying type, so it is pinned here; at any other width
// dataType would not sit at 4 with a width of 4.
static_assert(sizeof(TAVI_TAGTYPE) == 4 && sizeof(TAVI_TAGDATATYPE) == 4, "32-bit tag enumerations");
// These two come before the first pointer in the record, so their offsets hold for both pointer
// sizes. The rest of TAVI_TAG is checked separately in each branch below.
TAVI_FIELD(TAVI_TAG, type, 0, 4);
TAVI_FIELD(TAVI_TAG, dataType, 4, 4);

#if defined(__i386__)
// --- 32-bit: the published layouts, field by field.
TAVI_FIELD(LinkedListNode, next, 4, 4);
TAVI_FIELD(LinkedListNode, prev, 8, 4);
TAVI_FIELD(LinkedListNode, data, 12, 4);
TAVI_FIELD(LinkedListNode, priority, 16, 4);
// TagNode, File and the description each have their first field checked at offset 20, right where
// a node ends. Growing the node would shift those records and whatever follows them.
static_assert(sizeof(LinkedListNode) == 20, "node");

TAVI_FIELD(TagNode, type, 20, 4);
TAVI_FIELD(TagNode, dataType, 24, 4);
TAVI_FIELD(TagNode, name, 28, 4);
TAVI_FIELD(TagNode, value, 32, 4);
TAVI_FIELD(TagNode, valueLength, 36, 4);
// Two single bytes at 40 and 41, then two bytes of padding bring the node to 44.
TAVI_FIELD(TagNode, updated, 40, 1);
TAVI_FIELD(TagNode, unique, 41, 1);
static_assert(sizeof(TagNode) == 44, "tag node");
TAVI_FIELD(TAVI_TAG, name, 8, 4);
TAVI_FIELD(TAVI_TAG, value, 12, 4);
TAVI_FIELD(TAVI_TAG, valueLength, 16, 4);
// This updated is four bytes wide, while TagNode's is one byte, so the value has to be converted
// between the two records and not copied as raw memory.
TAVI_FIELD(TAVI_TAG, updated, 20, 4);
static_assert(sizeof(TAVI_TAG) == 24, "tag record");

TAVI_FIELD(MemPool, bitmap, 0, 4);
TAVI_FIELD(MemPool, blockBase, 4, 4);
TAVI_FIELD(MemPool, custom, 8, 1);
TAVI_FIELD(MemPool, totalBytes, 12, 4);
TAVI_FIELD(MemPool, blockCount, 16, 4);
TAVI_FIELD(MemPool, blocksInUse, 20, 4);
TAVI_FIELD(MemPool, blocksInUsePeak, 24, 4);
TAVI_FIELD(MemPool, bytesInUse, 28, 4);
TAVI_FIELD(MemPool, bytesInUsePeak, 32, 4);
TAVI_FIELD(MemPool, blockBytesAtPeak, 36, 4);
TAVI_FIELD(MemPool, overheadAtPeak, 40, 4);
TAVI_FIELD(MemPool, firstFree, 44, 4);
// The three counter arrays lie back to back: 48 + 128 = 176, 176 + 128 = 304, 304 + 32 = 336. With
// 4-byte pointers counterValue has 128 / 4 = 32 entries, and counterPaused has one byte for each.
// Changing the number of counters moves the hooks and the fields after them.
TAVI_FIELD(MemPool, counterThread, 48, 128);
TAVI_FIELD(MemPool, counterValue, 176, 128);
TAVI_FIELD(MemPool, counterPaused, 304, 32);
TAVI_FIELD(MemPool, allocHook, 336, 4);
TAVI_FIELD(MemPool, reallocHook, 340, 4);
TAVI_FIELD(MemPool, freeHook, 344, 4);
TAVI_FIELD(MemPool, crit, 348, 4);
TAVI_FIELD(MemPool, blockSize, 352, 4);
static_assert(sizeof(MemPool) == 356, "pool");

TAVI_FIELD(File, length, 20, 4);
TAVI_FIELD(File, openedLength, 24, 4);
TAVI_FIELD(File, reportedLength, 28, 4);
TAVI_FIELD(File, copyName, 32, 1);
TAVI_FIELD(File, userContext, 36, 4);
TAVI_FIELD(File, userHandle, 40, 4);
TAVI_FIELD(File, openFlag, 44, 1);
TAVI_FIELD(File, typeCode, 48, 4);
TAVI_FIELD(File, name, 52, 256);
TAVI_FIELD(File, key, 308, 32);
TAVI_FIELD(File, keyLength, 340, 4);
TAVI_FIELD(File, keyPosition, 344, 4);
TAVI_FIELD(File, bufferPosition, 348, 4);
TAVI_FIELD(File, bufferSize, 352, 4);
TAVI_FIELD(File, carriedBytes, 356, 4);
TAVI_FIELD(File, blockSize, 360, 4);
TAVI_FIELD(File, fillPosition, 364, 4);
TAVI_FIELD(File, currentPosition, 368, 4);
TAVI_FIELD(File, requestedEnd, 372, 4);
TAVI_FIELD(File, deliveredEnd, 376, 4);
TAVI_FIELD(File, startOffset, 380, 4);
// Four one-byte flags fill 384 to 387 exactly, so percentBuffered follows without padding. One
// more flag in this group would push the later fields up by four bytes.
TAVI_FIELD(File, swapBytes, 384, 1);
TAVI_FIELD(File, flipBusy, 385, 1);
TAVI_FIELD(File, readerWaiting, 386, 1);
TAVI_FIELD(File, cancelFlip, 387, 1);
TAVI_FIELD(File, percentBuffered, 388, 4);
TAVI_FIELD(File, flipResult, 392, 4);
// Three flags end at 398 and one byte of padding follows, because fileThread needs a 4-byte
// boundary.
TAVI_FIELD(File, flipPending, 396, 1);
TAVI_FIELD(File, fillChain, 397, 1);
TAVI_FIELD(File, readsNow, 398, 1);
TAVI_FIELD(File, fileThread, 400, 4);
TAVI_FIELD(File, userCallbacks, 404, 4);
TAVI_FIELD(File, seekable, 408, 1);
TAVI_FIELD(File, buffer, 412, 4);
// NetFile and CddaFile both have their first own field at 416, so a field added to File moves the
// fields of both.
static_assert(sizeof(File) == 416, "file");

// The network stream file's fields follow the base record.
TAVI_FIELD(TAVI::NetFile, socketHandle, 416, 4);
TAVI_FIELD(TAVI::NetFile, serverKind, 420, 4);
TAVI_FIELD(TAVI::NetFile, position, 424, 4);
TAVI_FIELD(TAVI::NetFile, httpStatus, 428, 4);
TAVI_FIELD(TAVI::NetFile, metaInterval, 432, 4);
TAVI_FIELD(TAVI::NetFile, metaRemaining, 436, 4);
TAVI_FIELD(TAVI::NetFile, metaBuffer, 440, 4);
TAVI_FIELD(TAVI::NetFile, formatHint, 444, 4);
// The tag list is held inside the record, not through a pointer, so later offsets are written in
// terms of its size. With a 44-byte TagNode, chunked lands at 448 + 44 = 492 and chunkRemaining,
// after three bytes of padding, at 452 + 44 = 496.
TAVI_FIELD(TAVI::NetFile, metadata, 448, sizeof(TagNode));
TAVI_FIELD(TAVI::NetFile, chunked, 448 + sizeof(TagNode), 1);
TAVI_FIELD(TAVI::NetFile, chunkRemaining, 452 + sizeof(TagNode), 4);
static_assert(sizeof(TAVI::UserFileCallbacks) == 16, "four callbacks");

TAVI_FIELD(TAVI_CDDA_DEVICE, path, 0, 4);
TAVI_FIELD(TAVI_CDDA_DEVICE, descriptor, 4, 4);
TAVI_FIELD(TAVI_CDDA_DEVICE, isOpen, 8, 4);
// Both tables are embedded whole: 12 + 904 = 916 for cdtoc, 916 + 1204 = 2120 for trackControl,
// and 2120 + 100 = 2220 for the record.
TAVI_FIELD(TAVI_CDDA_DEVICE, toc, 12, 904);
TAVI_FIELD(TAVI_CDDA_DEVICE, cdtoc, 916, 1204);
TAVI_FIELD(TAVI_CDDA_DEVICE, trackControl, 2120, 100);
static_assert(sizeof(TAVI_CDDA_DEVICE) == 2220, "CD device record");

// The CD audio file's fields follow the base record; the last three were
// added after the tag list.
TAVI_FIELD(TAVI::CddaFile, device, 416, 4);
TAVI_FIELD(TAVI::CddaFile, readBuffer, 420, 4);
TAVI_FIELD(TAVI::CddaFile, readPointer, 424, 4);
TAVI_FIELD(TAVI::CddaFile, bytesLeft, 428, 4);
TAVI_FIELD(TAVI::CddaFile, trackStart, 432, 4);
TAVI_FIELD(TAVI::CddaFile, nextSector, 436, 4);
TAVI_FIELD(TAVI::CddaFile, chunkSectors, 440, 4);
TAVI_FIELD(TAVI::CddaFile, sectorsLeft, 444, 4);
TAVI_FIELD(TAVI::CddaFile, lastSector, 448, 4);
TAVI_FIELD(TAVI::CddaFile, overlapSectors, 452, 4);
TAVI_FIELD(TAVI::CddaFile, firstRead, 456, 1);
TAVI_FIELD(TAVI::CddaFile, jitterCorrection, 457, 1);
TAVI_FIELD(TAVI::CddaFile, lastReadTime, 460, 4);
TAVI_FIELD(TAVI::CddaFile, metadataTaken, 464, 1);
TAVI_FIELD(TAVI::CddaFile, metadata, 468, sizeof(TagNode));
// With a 44-byte TagNode the two flags take bytes 512 and 513, and skipBytes starts at the next
// 4-byte boundary, 472 + 44 = 516.
TAVI_FIELD(TAVI::CddaFile, readSinceOpen, 468 + sizeof(TagNode), 1);
TAVI_FIELD(TAVI::CddaFile, overlapNext, 469 + sizeof(TagNode), 1);
TAVI_FIELD(TAVI::CddaFile, skipBytes, 472 + sizeof(TagNode), 4);
TAVI_FIELD(TAVI::CddaFile, trackSectors, 476 + sizeof(TagNode), 4);
TAVI_FIELD(TAVI::CddaFile, bytesToGo, 480 + sizeof(TagNode), 4);
TAVI_FIELD(TAVI::CddaFile, audioEnd, 484 + sizeof(TagNode), 4);
TAVI_FIELD(TAVI::CddaFile, pastAudioEnd, 488 + sizeof(TagNode), 1);

// The description: 22 words.
TAVI_FIELD(Desc, name, 20, 4);
TAVI_FIELD(Desc, version, 24, 4);
// The numbered names count words from one: field8 is at (8 - 1) * 4 = 28 and field22 at (22 - 1) *
// 4 = 84. Words 16 and 21 have no check of their own; the offsets after them hold their places.
TAVI_FIELD(Desc, field8, 28, 4);
TAVI_FIELD(Desc, field9, 32, 4);
TAVI_FIELD(Desc, open, 36, 4);
TAVI_FIELD(Desc, close, 40, 4);
TAVI_FIELD(Desc, read, 44, 4);
TAVI_FIELD(Desc, field13, 48, 4);
TAVI_FIELD(Desc, setPosition, 52, 4);
TAVI_FIELD(Desc, field15, 56, 4);
TAVI_FIELD(Desc, field17, 64, 4);
TAVI_FIELD(Desc, soundType, 68, 4);
TAVI_FIELD(Desc, size, 72, 4);
TAVI_FIELD(Desc, field20, 76, 4);
TAVI_FIELD(Desc, field22, 84, 4);
static_assert(sizeof(Desc) == 22 * 4, "description");

// The codec object: 65 words; field n sits at (n - 1) * 4.
#define TAVI_CODEC_FIELD(field, number) TAVI_FIELD(CodecDLS, field, ((number) - 1) * 4, 4)
// The host's blocks are wider than one word, so they use TAVI_FIELD with byte values. This one
// covers words 1 to 6, and globals follows as word 7 at (7 - 1) * 4 = 24.
TAVI_FIELD(CodecDLS, hostFields1, 0, 24);
TAVI_CODEC_FIELD(globals, 7);
// The offset is taken through the nested state record, which fills words 8 and 9. Its own size is
// pinned at 8 below, so hostFields10 can start at 36.
TAVI_CODEC_FIELD(state.subsoundCount, 8);
TAVI_CODEC_FIELD(state.waveDescs, 9);
TAVI_FIELD(CodecDLS, hostFields10, 36, 28);
TAVI_CODEC_FIELD(soundType, 17);
// 88 bytes are words 18 to 39: 68 + 88 = 156, which is (40 - 1) * 4, the place of hostField40.
TAVI_FIELD(CodecDLS, hostFields18, 68, 88);
TAVI_CODEC_FIELD(hostField40, 40);
TAVI_FIELD(CodecDLS, hostFields41, 160, 60);
TAVI_CODEC_FIELD(hostField56, 56);
TAVI_CODEC_FIELD(file, 57);
TAVI_CODEC_FIELD(instrumentCount, 58);
TAVI_CODEC_FIELD(instrumentIndex, 59);
TAVI_CODEC_FIELD(instruments, 60);
TAVI_CODEC_FIELD(waveCount, 61);
TAVI_CODEC_FIELD(waveIndex, 62);
TAVI_CODEC_FIELD(waves, 63);
TAVI_CODEC_FIELD(currentSubsound, 64);
TAVI_CODEC_FIELD(regionIndex, 65);
static_assert(sizeof(CodecDLS) == 65 * 4, "codec object");
static_assert(sizeof(TAVI_CODEC_STATE) == 8, "codec state");

#else
// --- 64-bit: same order, pointers native.
static_assert(sizeof(void*) == 8, "native build is 64-bit");
// The pairs for MemPool, File and CddaFile are samples and do not form one chain. Swapping
// totalBytes and blockCount, for example, passes here and is caught by the offsets in the 32-bit
// branch, so a layout change needs both builds.
TAVI_ORDER(MemPool, bitmap, blockBase);
TAVI_ORDER(MemPool, blockBase, custom);
TAVI_ORDER(MemPool, firstFree, counterThread);
TAVI_ORDER(MemPool, counterPaused, allocHook);
TAVI_ORDER(MemPool, crit, blockSize);
// The same 32 entries as in the 32-bit build, now 256 bytes instead of 128, so the fields after
// this array have different offsets here.
static_assert(sizeof(((MemPool*)nullptr)->counterValue) == 32 * 8, "counter pointers are native");
TAVI_ORDER(File, length, openedLength);
TAVI_ORDER(File, copyName, userContext);
TAVI_ORDER(File, typeCode, name);
TAVI_ORDER(File, startOffset, swapBytes);
TAVI_ORDER(File, flipPending, fileThread);
TAVI_ORDER(File, seekable, buffer);
static_assert(sizeof(((File*)nullptr)->buffer) == 8, "pointers are native");
TAVI_ORDER(TAVI_CDDA_DEVICE, path, descriptor);
TAVI_ORDER(TAVI_CDDA_DEVICE, isOpen, toc);
TAVI_ORDER(TAVI_CDDA_DEVICE, toc, cdtoc);
TAVI_ORDER(TAVI_CDDA_DEVICE, cdtoc, trackControl);
TAVI_ORDER(TAVI::CddaFile, buffer, device);
TAVI_ORDER(TAVI::CddaFile, device, readBuffer);
TAVI_ORDER(TAVI::CddaFile, overlapSectors, firstRead);
TAVI_ORDER(TAVI::CddaFile, lastReadTime, metadataTaken);
TAVI_ORDER(TAVI::CddaFile, metadataTaken, metadata);
TAVI_ORDER(TAVI::CddaFile, metadata, readSinceOpen);
TAVI_ORDER(TAVI::CddaFile, overlapNext, skipBytes);
// buffer is the last field of the File layout, so this places the stream's own fields after the
// base record. From here to chunkRemaining each check takes up where the previous one ended, which
// fixes the relative order of all the fields named.
TAVI_ORDER(TAVI::NetFile, buffer, socketHandle);
TAVI_ORDER(TAVI::NetFile, socketHandle, serverKind);
TAVI_ORDER(TAVI::NetFile, serverKind, position);
TAVI_ORDER(TAVI::NetFile, position, httpStatus);
TAVI_ORDER(TAVI::NetFile, httpStatus, metaInterval);
TAVI_ORDER(TAVI::NetFile, metaInterval, metaRemaining);
TAVI_ORDER(TAVI::NetFile, metaRemaining, metaBuffer);
TAVI_ORDER(TAVI::NetFile, metaBuffer, formatHint);
TAVI_ORDER(TAVI::NetFile, formatHint, metadata);
TAVI_ORDER(TAVI::NetFile, metadata, chunked);
TAVI_ORDER(TAVI::NetFile, chunked, chunkRemaining);
TAVI_ORDER(TagNode, priority, type);
TAVI_ORDER(TagNode, type, dataType);
TAVI_ORDER(TagNode, dataType, name);
TAVI_ORDER(TagNode, name, value);
TAVI_ORDER(TagNode, value, valueLength);
TAVI_ORDER(TagNode, valueLength, updated);
// Stricter than an order check: it also rejects a gap between the two flags, as would appear if
// updated became wider than one byte.
static_assert(offsetof(TagNode, unique) == offsetof(TagNode, updated) + 1, "updated and unique are adjacent bytes");
TAVI_ORDER(TAVI_TAG, dataType, name);
TAVI_ORDER(TAVI_TAG, name, value);
TAVI_ORDER(TAVI_TAG, value, valueLength);
TAVI_ORDER(TAVI_TAG, valueLength, updated);
TAVI_ORDER(CodecDLS, globals, state);
TAVI_ORDER(CodecDLS, hostField56, file);
TAVI_ORDER(CodecDLS, file, instrumentCount);
TAVI_ORDER(CodecDLS, waves, currentSubsound);
TAVI_ORDER(CodecDLS, currentSubsound, regionIndex);
TAVI_ORDER(Desc, name, version);
TAVI_ORDER(Desc, setPosition, soundType);
// size and field22 are the last pair checked; the total size of the description is pinned only in
// the 32-bit branch, at 22 * 4 = 88 bytes.
TAVI_ORDER(Desc, size, field22);
#endif
