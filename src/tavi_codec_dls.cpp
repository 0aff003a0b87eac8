// The DLS codec: the plug-in entry and its description, the collection
// parser, and wave access.
//
// Divisions, in this order:
//   1. the description record and the exported entry;
//   2. the host-facing callbacks;
//   3. table helpers (allocation with overflow checks, release);
//   4. sample arithmetic (length and byte offset per format code);
//   5. open and the chunk walk;
//   6. read, set-position and close.
//
// Every allocation goes to TAVI::gGlobal's pool, zero-filled, under the
// module name below. The tables keep one invariant that close relies on: a
// table pointer that is set always has as many entries as the count stored
// beside it (instrumentCount, an instrument's header.regionCount, a
// connectionCount, waveCount), because a count and its table are replaced
// together.
#include <climits>
#include <cstddef>
#include <cstring>

#include "tavi_codec.h"
#include "tavi_internal.h"
#include "tavi_string.h"

#define TAVI_DLS_MODULE "tavi_codec_dls"

namespace TAVI {

// --- 1. The description record and the exported entry.

// Constructed at load: links to itself, priority -1, every other word zero.
TAVI_CODEC_DESCRIPTION_EX dlscodec;

namespace {

const char kCodecName[] = "TAVI DLS Codec";
const unsigned int kCodecVersion = 0x00010100;

}  // namespace

// The host reads the record as plain words, so the getter leaves the node
// part all zero, virtual-table pointer included. With that pointer zero the
// UB sanitizer's vptr check would take every member store below for an
// access to a bad object; the check is turned off for this function only.
__attribute__((no_sanitize("vptr"))) TAVI_CODEC_DESCRIPTION_EX* CodecDLS::getDescriptionEx() {
    // Cleared as raw bytes: the object is polymorphic, and the host must see
    // words 1 to 5 as zero.
    void* raw = &dlscodec;
    std::memset(raw, 0, sizeof(dlscodec));
    dlscodec.name = kCodecName;
    dlscodec.version = kCodecVersion;
    dlscodec.field9 = 2;
    dlscodec.open = &CodecDLS::openCallback;
    dlscodec.close = &CodecDLS::closeCallback;
    dlscodec.read = &CodecDLS::readCallback;
    dlscodec.setPosition = &CodecDLS::setPositionCallback;
    dlscodec.soundType = TAVI_DLS_SOUND_TYPE;
    dlscodec.size = sizeof(CodecDLS);
    return &dlscodec;
}

}  // namespace TAVI

extern "C" TAVI_EXPORT TAVI::TAVI_CODEC_DESCRIPTION_EX* TAVIGetCodecDescriptionEx() {
    return TAVI::CodecDLS::getDescriptionEx();
}

extern "C" TAVI_EXPORT const char* TAVI_LibraryVersion() { return TAVI_LIBRARY_VERSION; }

namespace TAVI {

// --- 2. The host-facing callbacks.

CodecDLS* CodecDLS::fromState(TAVI_CODEC_STATE* state) {
    // CodecDLS is standard-layout, so the state part sits at a fixed offset.
    return reinterpret_cast<CodecDLS*>(reinterpret_cast<char*>(state) - offsetof(CodecDLS, state));
}

TAVI_RESULT CodecDLS::openCallback(TAVI_CODEC_STATE* state, unsigned int mode, TAVI_CREATESOUNDEXINFO* info) {
    if (!state) return RESULT_INVALID_PARAM;
    return fromState(state)->openInternal(mode, info);
}

TAVI_RESULT CodecDLS::closeCallback(TAVI_CODEC_STATE* state) {
    if (!state) return RESULT_INVALID_PARAM;
    return fromState(state)->closeInternal();
}

TAVI_RESULT CodecDLS::readCallback(TAVI_CODEC_STATE* state, void* buffer, unsigned int size, unsigned int* read) {
    if (!state) return RESULT_INVALID_PARAM;
    return fromState(state)->readInternal(buffer, size, read);
}

TAVI_RESULT CodecDLS::setPositionCallback(TAVI_CODEC_STATE* state, int subsound, unsigned int position,
                                          unsigned int unit) {
    if (!state) return RESULT_INVALID_PARAM;
    return fromState(state)->setPositionInternal(subsound, position, unit);
}

// --- 3. Table helpers.

namespace {

// The deepest list of a Level 1 collection is an articulation list inside a
// region, five levels below the RIFF form (lins > ins > lrgn > rgn > lart).
// Sixteen leaves room for writers that wrap chunks in lists of their own
// while keeping the recursion's stack use small and fixed whatever the file
// claims.
const int kMaxListDepth = 16;

// The least a table entry costs in the file: an instrument, region or wave
// is a LIST of its own (header and type, 12 bytes) somewhere in the file,
// before or after the chunk that counts them (one common writer puts "colh"
// last and "insh" after the regions); a connection is a 12-byte block of
// its "art1", right after the count.
const unsigned int kListHeaderBytes = 12;
const unsigned int kConnectionBytes = sizeof(DLSConnection);

// Zero-filled table of `count` records of `recordSize` bytes, or null with
// RESULT_OUT_OF_MEMORY in *result when the byte size does not fit the
// pool's signed size or the pool refuses. A count of 0 asks for 0 bytes,
// which the pool grants.
void* allocTable(unsigned int count, size_t recordSize, int line, TAVI_RESULT* result) {
    if (recordSize != 0 && count > static_cast<unsigned int>(INT_MAX) / recordSize) {
        *result = RESULT_OUT_OF_MEMORY;
        return nullptr;
    }
    void* table = poolCalloc(static_cast<int>(count * recordSize), TAVI_DLS_MODULE, line);
    *result = table ? RESULT_OK : RESULT_OUT_OF_MEMORY;
    return table;
}

void freeRegions(DLSInstrument& instrument) {
    if (!instrument.regions) return;
    for (unsigned int r = 0; r < instrument.header.regionCount; ++r) {
        DLSRegion& region = instrument.regions[r];
        if (region.connections) {
            poolFree(region.connections, TAVI_DLS_MODULE, __LINE__);
            region.connections = nullptr;
        }
    }
    poolFree(instrument.regions, TAVI_DLS_MODULE, __LINE__);
    instrument.regions = nullptr;
}

void freeInstruments(DLSInstrument*& instruments, int count) {
    if (!instruments) return;
    for (int i = 0; i < count; ++i) {
        freeRegions(instruments[i]);
        if (instruments[i].connections) {
            poolFree(instruments[i].connections, TAVI_DLS_MODULE, __LINE__);
            instruments[i].connections = nullptr;
        }
    }
    poolFree(instruments, TAVI_DLS_MODULE, __LINE__);
    instruments = nullptr;
}

inline unsigned int fourcc(const char* id) {
    unsigned int value;
    std::memcpy(&value, id, 4);
    return value;
}

constexpr unsigned int FOURCC(char a, char b, char c, char d) {
    return static_cast<unsigned int>(static_cast<unsigned char>(a)) |
           static_cast<unsigned int>(static_cast<unsigned char>(b)) << 8 |
           static_cast<unsigned int>(static_cast<unsigned char>(c)) << 16 |
           static_cast<unsigned int>(static_cast<unsigned char>(d)) << 24;
}

// Identifiers are stored little-endian as they stand in the file.
static_assert(FOURCC('R', 'I', 'F', 'F') == 0x46464952u, "identifiers are compared as little-endian words");

const unsigned int ID_RIFF = FOURCC('R', 'I', 'F', 'F');
const unsigned int ID_DLS = FOURCC('D', 'L', 'S', ' ');
const unsigned int ID_WAVE = FOURCC('w', 'a', 'v', 'e');
const unsigned int ID_INS = FOURCC('i', 'n', 's', ' ');
const unsigned int ID_RGN = FOURCC('r', 'g', 'n', ' ');

inline unsigned short le16(const unsigned char* p) {
    return static_cast<unsigned short>(p[0] | p[1] << 8);
}
inline unsigned int le32(const unsigned char* p) {
    return static_cast<unsigned int>(p[0]) | static_cast<unsigned int>(p[1]) << 8 |
           static_cast<unsigned int>(p[2]) << 16 | static_cast<unsigned int>(p[3]) << 24;
}

// Relative skips take an int; anything beyond INT_MAX is past the end of
// any file this codec can address, where the file clips the seek anyway.
inline int skipOffset(unsigned int bytes) {
    return bytes > static_cast<unsigned int>(INT_MAX) ? INT_MAX : static_cast<int>(bytes);
}

}  // namespace

// --- 4. Sample arithmetic.

unsigned int CodecDLS::lengthFromBytes(int format, unsigned int bytes, unsigned int channels,
                                       unsigned int current) {
    static const unsigned int kBits[] = {0, 8, 16, 24, 32, 32};
    if (channels == 0) return current;
    switch (format) {
    case TAVI_SOUND_FORMAT_NONE:
        return 0;
    case TAVI_SOUND_FORMAT_PCM8:
    case TAVI_SOUND_FORMAT_PCM16:
    case TAVI_SOUND_FORMAT_PCM24:
    case TAVI_SOUND_FORMAT_PCM32:
    case TAVI_SOUND_FORMAT_PCMFLOAT:
        return static_cast<unsigned int>((static_cast<unsigned long long>(bytes) * 8 / kBits[format]) / channels);
    case TAVI_SOUND_FORMAT_BLOCK14:
        return ((bytes * 14u) >> 3) / channels;
    case TAVI_SOUND_FORMAT_BLOCK64:
        return ((bytes * 64u) / 36u) / channels;
    case TAVI_SOUND_FORMAT_BLOCK28:
        return ((bytes * 28u) >> 4) / channels;
    case TAVI_SOUND_FORMAT_BYTES9:
    case TAVI_SOUND_FORMAT_BYTES10:
        return bytes;
    default:
        return current;
    }
}

TAVI_RESULT CodecDLS::byteOffset(int format, unsigned int position, unsigned int channels, unsigned int* offset) {
    static const unsigned int kBits[] = {0, 8, 16, 24, 32, 32};
    // Blocks holding a position inside them round up to the next block.
    auto blocks = [position](unsigned int perBlock) { return position / perBlock + (position % perBlock != 0); };
    switch (format) {
    case TAVI_SOUND_FORMAT_NONE:
        *offset = 0;
        return RESULT_OK;
    case TAVI_SOUND_FORMAT_PCM8:
    case TAVI_SOUND_FORMAT_PCM16:
    case TAVI_SOUND_FORMAT_PCM24:
    case TAVI_SOUND_FORMAT_PCM32:
    case TAVI_SOUND_FORMAT_PCMFLOAT:
        *offset = ((position * kBits[format]) >> 3) * channels;
        return RESULT_OK;
    case TAVI_SOUND_FORMAT_BLOCK14:
        *offset = blocks(14) * 8u * channels;
        return RESULT_OK;
    case TAVI_SOUND_FORMAT_BLOCK64:
        *offset = blocks(64) * 36u * channels;
        return RESULT_OK;
    case TAVI_SOUND_FORMAT_BLOCK28:
        *offset = blocks(28) * 16u * channels;
        return RESULT_OK;
    case TAVI_SOUND_FORMAT_BYTES9:
    case TAVI_SOUND_FORMAT_BYTES10:
        *offset = position;
        return RESULT_OK;
    default:
        // Above 10, and negative codes a host may have stored: not a format.
        return RESULT_BAD_FORMAT;
    }
}

// --- 5. Open and the chunk walk.

TAVI_RESULT CodecDLS::openInternal(unsigned int mode, TAVI_CREATESOUNDEXINFO* info) {
    (void)mode;
    (void)info;
    gGlobal = globals;
    soundType = TAVI_DLS_SOUND_TYPE;
    hostField56 = 0;
    state.subsoundCount = 0;
    state.waveDescs = nullptr;
    if (!file) return RESULT_INVALID_PARAM;

    TAVI_RESULT result = file->seek(0, 0);
    if (result != RESULT_OK) return result;
    hostField40 = 0;
    instrumentCount = 0;
    waveCount = 0;

    unsigned char header[8];
    result = file->read(header, 1, sizeof(header), nullptr);
    if (result != RESULT_OK) return result;
    if (le32(header) != ID_RIFF) return RESULT_BAD_FORMAT;
    char form[4];
    result = file->read(form, 1, sizeof(form), nullptr);
    if (result != RESULT_OK) return result;
    if (fourcc(form) != ID_DLS) return RESULT_BAD_FORMAT;

    // instrumentIndex and regionIndex start from the zeros the host gave.
    waveIndex = 0;
    result = parseChunk(form, le32(header + 4), 0);
    if (result != RESULT_OK) return result;
    if (instrumentCount <= 0) return RESULT_BAD_FORMAT;
    state.subsoundCount = waveCount;
    return RESULT_OK;
}

DLSInstrument* CodecDLS::instrumentAt(int index) {
    if (!instruments || index < 0 || index >= instrumentCount) return nullptr;
    return &instruments[index];
}

DLSRegion* CodecDLS::regionAt(const Scope& scope) {
    DLSInstrument* instrument = instrumentAt(scope.instrument);
    if (!instrument || !instrument->regions || scope.region < 0 ||
        static_cast<unsigned int>(scope.region) >= instrument->header.regionCount)
        return nullptr;
    return &instrument->regions[scope.region];
}

int CodecDLS::waveAt(int index) const {
    if (!waves || !state.waveDescs || index < 0 || index >= waveCount) return -1;
    return index;
}

bool CodecDLS::fileHolds(unsigned int count, unsigned int bytesEach, bool afterHere) {
    unsigned int size = 0;
    unsigned int position = 0;
    // A file that cannot say its size (a stream) is taken at its word: the
    // overflow check still bounds the allocation.
    if (file->getSize(&size) != RESULT_OK || size == 0xFFFFFFFFu) return true;
    if (afterHere && file->tell(&position) != RESULT_OK) return true;
    unsigned int remaining = position < size ? size - position : 0;
    return count <= remaining / bytesEach;
}

void CodecDLS::updateLength(int wave) {
    DLSWave& record = waves[wave];
    TAVI_CODEC_WAVEDESC& desc = state.waveDescs[wave];
    // dataOffset is 0 until the wave's "data" is seen: the RIFF header
    // always stands before any chunk body.
    if (record.dataOffset == 0 || desc.channels == 0) return;
    desc.lengthSamples = lengthFromBytes(desc.format, record.dataSize, static_cast<unsigned int>(desc.channels),
                                         desc.lengthSamples);
}

TAVI_RESULT CodecDLS::parseChunk(const char* type, unsigned int size, int depth) {
    const Scope none{-1, -1, -1};
    return walkList(fourcc(type), size, depth, none);
}

TAVI_RESULT CodecDLS::walkList(unsigned int kind, unsigned int size, int depth, const Scope& scope) {
    unsigned int here = 0;
    TAVI_RESULT result = file->tell(&here);
    if (result != RESULT_OK) return result;
    // Writers order a list's children as they please (one common writer
    // puts "colh" last and "insh" after the regions), so the chunks that
    // size a list's tables are found by a first pass over its headers
    // before anything is stored in those tables.
    if ((depth == 0 && kind == ID_DLS) || kind == ID_INS) {
        result = walkChildren(here, kind, size, depth, scope, true);
        if (result != RESULT_OK) return result;
    }
    return walkChildren(here, kind, size, depth, scope, false);
}

TAVI_RESULT CodecDLS::walkChildren(unsigned int here, unsigned int kind, unsigned int size, int depth,
                                   const Scope& scope, bool countsOnly) {
    // P + 8 is the next header; T counts the bytes of the body walked so
    // far, the list type included. Both are kept in 64 bits so that a size
    // that would wrap them is caught instead of walking in circles.
    unsigned long long position = static_cast<unsigned long long>(here) - 8;
    unsigned long long total = 4;

    // The total is tested before every header, so an empty list (size 4)
    // has no children.
    while (total < size) {
        // Absolute seeks take an int: a header beyond that cannot be
        // reached, and only a size that overshoots the file puts it there.
        if (position + 8 > static_cast<unsigned long long>(INT_MAX)) return RESULT_BAD_FORMAT;
        TAVI_RESULT result = file->seek(static_cast<int>(position + 8), 0);
        if (result != RESULT_OK) return result;
        unsigned char header[8];
        result = file->read(header, 1, sizeof(header), nullptr);
        if (result != RESULT_OK) return result;
        const unsigned int id = le32(header);
        const unsigned int bodySize = le32(header + 4);

        result = countsOnly ? countAction(id, kind, depth, scope) : chunkAction(id, bodySize, kind, depth, scope);
        if (result != RESULT_OK) return result;

        const unsigned long long advance = static_cast<unsigned long long>(bodySize) + 8 + (bodySize & 1);
        // A step that is a multiple of 2^32 would leave a 32-bit walk where
        // it was, and one that carries the header past 2^32 would wrap it
        // back into the file.
        if ((advance & 0xFFFFFFFFull) == 0 || position + advance > 0xFFFFFFFFull) return RESULT_BAD_FORMAT;
        position += advance;
        total += advance;
    }
    return RESULT_OK;
}

// The first pass over a list: the form's "colh" and "ptbl" and an
// instrument's "insh", each only as a direct child of its own list. A
// repeated one replaces the table: the old one goes first, counted by the
// count it was made with.
TAVI_RESULT CodecDLS::countAction(unsigned int id, unsigned int kind, int depth, const Scope& scope) {
    TAVI_RESULT result = RESULT_OK;
    const bool inForm = depth == 0 && kind == ID_DLS;
    if (inForm && id == FOURCC('c', 'o', 'l', 'h')) {
        int count = 0;
        result = file->read(&count, 4, 1, nullptr);
        if (result != RESULT_OK) return result;
        freeInstruments(instruments, instrumentCount);
        instrumentCount = count;
        const unsigned int wanted = static_cast<unsigned int>(count);
        if (wanted > static_cast<unsigned int>(INT_MAX) / sizeof(DLSInstrument)) return RESULT_OUT_OF_MEMORY;
        if (!fileHolds(wanted, kListHeaderBytes, false)) return RESULT_BAD_FORMAT;
        instruments = static_cast<DLSInstrument*>(allocTable(wanted, sizeof(DLSInstrument), __LINE__, &result));
        return result;
    }
    if (inForm && id == FOURCC('p', 't', 'b', 'l')) {
        unsigned int headerSize = 0;
        int count = 0;
        result = file->read(&headerSize, 4, 1, nullptr);
        if (result != RESULT_OK) return result;
        result = file->read(&count, 4, 1, nullptr);
        if (result != RESULT_OK) return result;
        if (state.waveDescs) {
            poolFree(state.waveDescs, TAVI_DLS_MODULE, __LINE__);
            state.waveDescs = nullptr;
        }
        if (waves) {
            poolFree(waves, TAVI_DLS_MODULE, __LINE__);
            waves = nullptr;
        }
        waveCount = count;
        const unsigned int wanted = static_cast<unsigned int>(count);
        if (wanted > static_cast<unsigned int>(INT_MAX) / sizeof(TAVI_CODEC_WAVEDESC)) return RESULT_OUT_OF_MEMORY;
        if (!fileHolds(wanted, kListHeaderBytes, false)) return RESULT_BAD_FORMAT;
        state.waveDescs =
            static_cast<TAVI_CODEC_WAVEDESC*>(allocTable(wanted, sizeof(TAVI_CODEC_WAVEDESC), __LINE__, &result));
        if (result != RESULT_OK) return result;
        waves = static_cast<DLSWave*>(allocTable(wanted, sizeof(DLSWave), __LINE__, &result));
        return result;
    }
    if (kind == ID_INS && id == FOURCC('i', 'n', 's', 'h')) {
        DLSInstrumentHeader header;
        result = file->read(&header, 1, sizeof(header), nullptr);
        if (result != RESULT_OK) return result;
        DLSInstrument* instrument = instrumentAt(scope.instrument);
        if (!instrument) return RESULT_OK;
        freeRegions(*instrument);
        instrument->header = header;
        if (header.regionCount > static_cast<unsigned int>(INT_MAX) / sizeof(DLSRegion)) {
            // The count stays with no table, which close and the walk read
            // as "no regions".
            return RESULT_OUT_OF_MEMORY;
        }
        if (!fileHolds(header.regionCount, kListHeaderBytes, false)) return RESULT_BAD_FORMAT;
        instrument->regions =
            static_cast<DLSRegion*>(allocTable(header.regionCount, sizeof(DLSRegion), __LINE__, &result));
        return result;
    }
    return RESULT_OK;
}

TAVI_RESULT CodecDLS::chunkAction(unsigned int id, unsigned int bodySize, unsigned int kind, int depth,
                                  const Scope& scope) {
    TAVI_RESULT result = RESULT_OK;
    const bool inWave = kind == ID_WAVE;
    const bool inRegion = kind == ID_RGN;
    switch (id) {
    case FOURCC('v', 'e', 'r', 's'):
    case FOURCC('m', 's', 'y', 'n'):
    case FOURCC('d', 'l', 'i', 'd'):
    // Read by the first pass over their lists (and nothing anywhere else).
    case FOURCC('c', 'o', 'l', 'h'):
    case FOURCC('p', 't', 'b', 'l'):
    case FOURCC('i', 'n', 's', 'h'):
        return RESULT_OK;

    case FOURCC('L', 'I', 'S', 'T'): {
        char listType[4];
        result = file->read(listType, 1, sizeof(listType), nullptr);
        if (result != RESULT_OK) return result;
        if (depth + 1 > kMaxListDepth) return RESULT_BAD_FORMAT;
        const unsigned int listKind = fourcc(listType);
        Scope inner = scope;
        if (listKind == ID_INS) {
            // Regions are counted afresh in every instrument.
            inner = Scope{instrumentIndex, -1, -1};
            regionIndex = 0;
        } else if (listKind == ID_RGN) {
            inner.region = regionIndex;
            inner.wave = -1;
        } else if (listKind == ID_WAVE) {
            inner = Scope{-1, -1, waveIndex};
        }
        result = walkList(listKind, bodySize, depth + 1, inner);
        if (result != RESULT_OK) return result;
        if (listKind == ID_WAVE)
            ++waveIndex;
        else if (listKind == ID_INS)
            ++instrumentIndex;
        else if (listKind == ID_RGN)
            ++regionIndex;
        return RESULT_OK;
    }

    case FOURCC('r', 'g', 'n', 'h'): {
        DLSRegionHeader header;
        result = file->read(&header, 1, sizeof(header), nullptr);
        if (result != RESULT_OK) return result;
        if (DLSRegion* region = regionAt(scope)) region->header = header;
        return RESULT_OK;
    }

    case FOURCC('w', 's', 'm', 'p'): {
        if (!inWave && !inRegion) return RESULT_OK;
        const unsigned int n = bodySize < sizeof(DLSSampleInfo) ? bodySize : sizeof(DLSSampleInfo);
        DLSSampleInfo info;
        if (n != 0) {
            result = file->read(&info, 1, n, nullptr);
            if (result != RESULT_OK) return result;
        }
        if (inWave) {
            const int wave = waveAt(scope.wave);
            if (wave < 0) return RESULT_OK;
            DLSSampleInfo& target = waves[wave].sampleInfo;
            std::memcpy(&target, &info, n);
            if (target.loopCount != 0) {
                TAVI_CODEC_WAVEDESC& desc = state.waveDescs[wave];
                desc.mode = 2;
                desc.loopStart = target.loopStart;
                desc.loopEnd = target.loopStart + target.loopLength - 1;
            }
        } else if (DLSRegion* region = regionAt(scope)) {
            std::memcpy(&region->sampleInfo, &info, n);
        }
        return RESULT_OK;
    }

    case FOURCC('w', 'l', 'n', 'k'): {
        DLSWaveLink link;
        result = file->read(&link, 1, sizeof(link), nullptr);
        if (result != RESULT_OK) return result;
        if (DLSRegion* region = regionAt(scope)) region->waveLink = link;
        return RESULT_OK;
    }

    case FOURCC('a', 'r', 't', '1'): {
        unsigned int headerSize = 0;
        unsigned int count = 0;
        result = file->read(&headerSize, 4, 1, nullptr);
        if (result != RESULT_OK) return result;
        result = file->read(&count, 4, 1, nullptr);
        if (result != RESULT_OK) return result;
        if (headerSize > 8) {
            // Ignored on failure: the next header is found by absolute seek.
            (void)file->seek(skipOffset(headerSize - 8), 1);
        }
        // A region's articulation stays with its region (none when the
        // region is beyond its table); the instrument's own is the one
        // outside every region list.
        DLSRegion* region = nullptr;
        if (scope.region >= 0) {
            region = regionAt(scope);
            if (!region) return RESULT_OK;
        }
        DLSInstrument* instrument = instrumentAt(scope.instrument);
        if (!instrument) return RESULT_OK;
        unsigned int& connectionCount = region ? region->connectionCount : instrument->connectionCount;
        DLSConnection*& connections = region ? region->connections : instrument->connections;
        if (connections) {
            poolFree(connections, TAVI_DLS_MODULE, __LINE__);
            connections = nullptr;
        }
        connectionCount = 0;
        if (count > static_cast<unsigned int>(INT_MAX) / sizeof(DLSConnection)) return RESULT_OUT_OF_MEMORY;
        if (!fileHolds(count, kConnectionBytes, true)) return RESULT_BAD_FORMAT;
        connections = static_cast<DLSConnection*>(allocTable(count, sizeof(DLSConnection), __LINE__, &result));
        if (result != RESULT_OK) return result;
        connectionCount = count;
        if (count == 0) return RESULT_OK;
        return file->read(connections, 1, count * sizeof(DLSConnection), nullptr);
    }

    case FOURCC('f', 'm', 't', ' '): {
        unsigned char format[40];
        std::memset(format, 0, sizeof(format));
        const unsigned int n = bodySize < sizeof(format) ? bodySize : sizeof(format);
        if (n != 0) {
            result = file->read(format, 1, n, nullptr);
            if (result != RESULT_OK) return result;
        }
        if (bodySize > sizeof(format)) {
            result = file->seek(skipOffset(bodySize - sizeof(format)), 1);
            if (result != RESULT_OK) return result;
        }
        const int wave = waveAt(scope.wave);
        if (wave < 0) return RESULT_OK;
        TAVI_CODEC_WAVEDESC& desc = state.waveDescs[wave];
        const unsigned short tag = le16(format);
        switch (le16(format + 14)) {
        case 8:
            desc.format = TAVI_SOUND_FORMAT_PCM8;
            break;
        case 16:
            desc.format = TAVI_SOUND_FORMAT_PCM16;
            break;
        case 24:
            desc.format = TAVI_SOUND_FORMAT_PCM24;
            break;
        case 32:
            if (tag == 1)
                desc.format = TAVI_SOUND_FORMAT_PCM32;
            else if (tag == 3)
                desc.format = TAVI_SOUND_FORMAT_PCMFLOAT;
            break;
        default:
            break;
        }
        desc.channels = le16(format + 2);
        desc.rate = static_cast<int>(le32(format + 4));
        desc.blockAlign = le16(format + 12);
        // Writers put "data" before "fmt " as often as after: a wave whose
        // data is already known gets its length now.
        updateLength(wave);
        return RESULT_OK;
    }

    case FOURCC('d', 'a', 't', 'a'): {
        const int wave = waveAt(scope.wave);
        if (wave < 0) return RESULT_OK;
        unsigned int offset = 0;
        result = file->tell(&offset);
        if (result != RESULT_OK) return result;
        waves[wave].dataOffset = offset;
        waves[wave].dataSize = bodySize;
        updateLength(wave);
        return RESULT_OK;
    }

    case FOURCC('I', 'N', 'A', 'M'): {
        // A wave's or an instrument's own INFO names it; the collection's
        // and a region's name nothing that the tables keep.
        char* name = nullptr;
        int wave = -1;
        if (scope.wave >= 0) {
            wave = waveAt(scope.wave);
            if (wave < 0) return RESULT_OK;
            name = waves[wave].name;
        } else if (scope.region < 0 && scope.instrument >= 0) {
            DLSInstrument* instrument = instrumentAt(scope.instrument);
            if (!instrument) return RESULT_OK;
            name = instrument->name;
        } else {
            return RESULT_OK;
        }
        // A longer name keeps its first 255 bytes and its terminator.
        const unsigned int room = sizeof(waves[0].name) - 1;
        const unsigned int n = bodySize < room ? bodySize : room;
        std::memset(name, 0, sizeof(waves[0].name));
        if (n != 0) {
            result = file->read(name, 1, n, nullptr);
            if (result != RESULT_OK) return result;
        }
        if (wave >= 0) TAVI_strncpy(state.waveDescs[wave].name, name, sizeof(state.waveDescs[wave].name));
        return RESULT_OK;
    }

    case FOURCC('I', 'A', 'R', 'L'):
    case FOURCC('I', 'A', 'R', 'T'):
    case FOURCC('I', 'C', 'M', 'S'):
    case FOURCC('I', 'C', 'M', 'T'):
    case FOURCC('I', 'C', 'O', 'P'):
    case FOURCC('I', 'C', 'R', 'D'):
    case FOURCC('I', 'E', 'N', 'G'):
    case FOURCC('I', 'G', 'N', 'R'):
    case FOURCC('I', 'K', 'E', 'Y'):
    case FOURCC('I', 'M', 'E', 'D'):
    case FOURCC('I', 'P', 'R', 'D'):
    case FOURCC('I', 'S', 'B', 'J'):
    case FOURCC('I', 'S', 'F', 'T'):
    case FOURCC('I', 'S', 'R', 'C'):
    case FOURCC('I', 'S', 'R', 'F'):
    case FOURCC('I', 'T', 'C', 'H'):
        return RESULT_OK;

    default:
        // Ignored on failure, like the skip after an "art1" header.
        (void)file->seek(skipOffset(bodySize), 1);
        return RESULT_OK;
    }
}

// --- 6. Read, set-position and close.

TAVI_RESULT CodecDLS::readInternal(void* buffer, unsigned int size, unsigned int* read) {
    if (!file) return RESULT_INVALID_PARAM;
    return file->read(buffer, 1, size, read);
}

TAVI_RESULT CodecDLS::setPositionInternal(int subsound, unsigned int position, unsigned int unit) {
    (void)unit;
    if (subsound < 0) return RESULT_INVALID_PARAM;
    if (state.subsoundCount != 0 && subsound >= state.subsoundCount) return RESULT_INVALID_PARAM;
    // No sub-sound (failed or empty open) or no table (after close): there
    // is no entry to read.
    if (state.subsoundCount <= 0 || !state.waveDescs || !waves || !file) return RESULT_INVALID_PARAM;
    if (!file->seekable) return RESULT_OK;
    currentSubsound = subsound;
    const TAVI_CODEC_WAVEDESC& desc = state.waveDescs[subsound];
    unsigned int offset = 0;
    TAVI_RESULT result = byteOffset(desc.format, position, static_cast<unsigned int>(desc.channels), &offset);
    if (result != RESULT_OK) return result;
    // A target past 2 GiB is past the end of any file the seek can address;
    // it goes to the highest offset the seek takes, which the file clips to
    // its end, instead of wrapping to a negative offset.
    unsigned long long target = static_cast<unsigned long long>(waves[subsound].dataOffset) + offset;
    if (target > static_cast<unsigned long long>(INT_MAX)) target = INT_MAX;
    return file->seek(static_cast<int>(target), 0);
}

TAVI_RESULT CodecDLS::closeInternal() {
    if (state.waveDescs) {
        poolFree(state.waveDescs, TAVI_DLS_MODULE, __LINE__);
        state.waveDescs = nullptr;
    }
    freeInstruments(instruments, instrumentCount);
    if (waves) {
        poolFree(waves, TAVI_DLS_MODULE, __LINE__);
        waves = nullptr;
    }
    return RESULT_OK;
}

}  // namespace TAVI
