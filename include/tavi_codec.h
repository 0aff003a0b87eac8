// The plug-in entry, the codec description and the DLS codec object: the
// records shared with the host engine.
//
// The host calls TAVIGetCodecDescriptionEx, allocates `size` bytes per sound,
// fills `globals` and `file` (a TAVI::File already open on the collection),
// then calls open, any number of set-position and read calls, and close,
// each with the address of the object's TAVI_CODEC_STATE. The callbacks of
// one codec object must not run concurrently.
#ifndef TAVI_CODEC_H
#define TAVI_CODEC_H

#include "tavi_file.h"
#include "tavi_list.h"
#include "tavi_memory.h"

// The host's sound-creation record; the codec never reads it.
struct TAVI_CREATESOUNDEXINFO;

// Sample-format codes. The parser assigns 0 to 5; 6 to 10 belong to the
// host's enumeration and are handled by the length and position arithmetic.
enum TAVI_SOUND_FORMAT : int {
    TAVI_SOUND_FORMAT_NONE = 0,       // no usable format chunk
    TAVI_SOUND_FORMAT_PCM8 = 1,
    TAVI_SOUND_FORMAT_PCM16 = 2,
    TAVI_SOUND_FORMAT_PCM24 = 3,
    TAVI_SOUND_FORMAT_PCM32 = 4,      // integer, format tag 1
    TAVI_SOUND_FORMAT_PCMFLOAT = 5,   // IEEE float, format tag 3
    TAVI_SOUND_FORMAT_BLOCK14 = 6,    // 8 bytes hold 14 samples of one channel
    TAVI_SOUND_FORMAT_BLOCK64 = 7,    // 36 bytes hold 64 samples of one channel
    TAVI_SOUND_FORMAT_BLOCK28 = 8,    // 16 bytes hold 28 samples of one channel
    TAVI_SOUND_FORMAT_BYTES9 = 9,     // one sample per byte, not scaled by channels
    TAVI_SOUND_FORMAT_BYTES10 = 10,
    TAVI_SOUND_FORMAT_MAX = 10,       // anything above is not a format
};

// The sound type of the description and of every opened codec object.
enum { TAVI_DLS_SOUND_TYPE = 6 };

// One sub-sound (wave) as the host reads it after open. The array is the
// codec's, zero-filled at open and freed at close.
struct TAVI_CODEC_WAVEDESC {
    char name[256];              // INAM text, NUL-terminated
    int format;                  // TAVI_SOUND_FORMAT
    int channels;
    int rate;
    unsigned int hostField1;     // left 0
    unsigned int lengthSamples;  // per channel
    int blockAlign;
    unsigned int loopStart;
    unsigned int loopEnd;        // inclusive
    unsigned int mode;           // 2 with a loop, 0 otherwise
    unsigned int hostField2;     // left 0
};

// The part of the codec object that the host passes to every callback.
struct TAVI_CODEC_STATE {
    int subsoundCount;                // 0 until a successful open
    TAVI_CODEC_WAVEDESC* waveDescs;   // one entry per sub-sound
};

typedef TAVI_RESULT (*TAVI_CODEC_OPENCALLBACK)(TAVI_CODEC_STATE* state, unsigned int mode,
                                               TAVI_CREATESOUNDEXINFO* info);
typedef TAVI_RESULT (*TAVI_CODEC_CLOSECALLBACK)(TAVI_CODEC_STATE* state);
typedef TAVI_RESULT (*TAVI_CODEC_READCALLBACK)(TAVI_CODEC_STATE* state, void* buffer, unsigned int size,
                                               unsigned int* read);
typedef TAVI_RESULT (*TAVI_CODEC_SETPOSITIONCALLBACK)(TAVI_CODEC_STATE* state, int subsound, unsigned int position,
                                                      unsigned int unit);

namespace TAVI {

// The codec description. Field numbers are those of the shared layout; the
// empty slots among and after the callbacks are the host's and stay zero.
class TAVI_EXPORT TAVI_CODEC_DESCRIPTION_EX : public LinkedListNode {
public:
    const char* name;                        // 6: "TAVI DLS Codec"
    unsigned int version;                    // 7: 0x00010100
    unsigned int field8;                     // 8: 0
    unsigned int field9;                     // 9: 2
    TAVI_CODEC_OPENCALLBACK open;            // 10
    TAVI_CODEC_CLOSECALLBACK close;          // 11
    TAVI_CODEC_READCALLBACK read;            // 12
    void* field13;                           // 13
    TAVI_CODEC_SETPOSITIONCALLBACK setPosition;  // 14
    void* field15;                           // 15
    void* field16;                           // 16
    void* field17;                           // 17
    unsigned int soundType;                  // 18: 6
    unsigned int size;                       // 19: sizeof(CodecDLS)
    void* field20;                           // 20
    void* field21;                           // 21
    void* field22;                           // 22
};

// The one description, constructed at load (links to itself, priority -1).
extern TAVI_EXPORT TAVI_CODEC_DESCRIPTION_EX dlscodec;

// One "art1" connection block, as stored in the file.
struct DLSConnection {
    unsigned short source;
    unsigned short control;
    unsigned short destination;
    unsigned short transform;
    int scale;
};

// A "wsmp" body with room for one loop.
struct DLSSampleInfo {
    unsigned int structSize;
    unsigned short unityNote;
    short fineTune;
    int attenuation;
    unsigned int options;
    unsigned int loopCount;
    unsigned int loopRecordSize;
    unsigned int loopType;
    unsigned int loopStart;   // samples
    unsigned int loopLength;  // samples
};

struct DLSRegionHeader {      // "rgnh"
    unsigned short keyLow, keyHigh, velocityLow, velocityHigh, options, keyGroup;
};

struct DLSWaveLink {          // "wlnk"
    unsigned short options;
    unsigned short phaseGroup;
    unsigned int channel;
    unsigned int tableIndex;
};

struct DLSInstrumentHeader {  // "insh"
    unsigned int regionCount;
    unsigned int bank;
    unsigned int program;
};

struct DLSRegion {
    DLSRegionHeader header;
    DLSSampleInfo sampleInfo;
    DLSWaveLink waveLink;
    unsigned int connectionCount;
    DLSConnection* connections;
};

struct DLSInstrument {
    char name[256];
    DLSInstrumentHeader header;
    DLSRegion* regions;           // header.regionCount entries
    unsigned int connectionCount;
    DLSConnection* connections;
};

struct DLSWave {
    char name[256];
    unsigned int dataOffset;      // file position of the first sample byte; 0 until "data" is seen
    DLSSampleInfo sampleInfo;
    unsigned int dataSize;        // bytes of the "data" body, kept so that a
                                  // "fmt " after it can still give the length
};

// The codec object: 57 host fields, then the codec's own eight. The host
// allocates dlscodec.size bytes and zeroes the codec's fields.
class TAVI_EXPORT CodecDLS {
public:
    // The getter behind TAVIGetCodecDescriptionEx: refills dlscodec. Its
    // node part, virtual-table pointer included, reads as zero afterwards,
    // so read the record as plain fields: with UBSan's vptr check on, a
    // member access through the returned pointer is reported as an access
    // to a bad object.
    static TAVI_CODEC_DESCRIPTION_EX* getDescriptionEx();

    // Host-facing callbacks: each turns the state pointer back into the
    // object that contains it and returns the operation's result unchanged
    // (RESULT_INVALID_PARAM for a null state). Called by the host's thread
    // that owns the object, one call at a time.
    static TAVI_RESULT openCallback(TAVI_CODEC_STATE* state, unsigned int mode, TAVI_CREATESOUNDEXINFO* info);
    static TAVI_RESULT closeCallback(TAVI_CODEC_STATE* state);
    static TAVI_RESULT readCallback(TAVI_CODEC_STATE* state, void* buffer, unsigned int size, unsigned int* read);
    static TAVI_RESULT setPositionCallback(TAVI_CODEC_STATE* state, int subsound, unsigned int position,
                                           unsigned int unit);
    static CodecDLS* fromState(TAVI_CODEC_STATE* state);

    // Walks the collection and builds the tables. RESULT_OK;
    // RESULT_BAD_FORMAT (not DLS, no instruments, malformed chunk tree);
    // RESULT_OUT_OF_MEMORY (a table the pool cannot give or whose size
    // overflows); RESULT_INVALID_PARAM when `file` is null; the file's
    // failure code. On failure subsoundCount stays 0 and the tables made so
    // far wait for close.
    TAVI_NODISCARD TAVI_RESULT openInternal(unsigned int mode, TAVI_CREATESOUNDEXINFO* info);
    // Frees every table that exists. RESULT_OK.
    TAVI_NODISCARD TAVI_RESULT closeInternal();
    // The file's read of `size` bytes at the current position, not limited
    // to the current wave. The file's result (RESULT_END_OF_FILE with the
    // partial count at its end).
    TAVI_NODISCARD TAVI_RESULT readInternal(void* buffer, unsigned int size, unsigned int* read);
    // Selects a sub-sound and seeks to sample `position` of it.
    // RESULT_INVALID_PARAM for a bad index, and when there is no sub-sound
    // (a failed or empty open, or after close); RESULT_OK without a move
    // on a file that is not seekable; RESULT_BAD_FORMAT for a format code
    // above 10; the seek's result.
    TAVI_NODISCARD TAVI_RESULT setPositionInternal(int subsound, unsigned int position, unsigned int unit);
    // Walks the children of one RIFF or LIST chunk; the file stands after
    // its type. The order of the chunks inside a list does not matter: the
    // counts of a list ("colh" and "ptbl" in the form, "insh" in an
    // instrument) are read before its other children, and every chunk acts
    // on the entry of the list it stands in.
    // RESULT_BAD_FORMAT for lists nested too deeply and for sizes that
    // would wrap the walk or count more entries than the file can hold.
    TAVI_NODISCARD TAVI_RESULT parseChunk(const char* type, unsigned int size, int depth = 0);

    // Samples per channel in a "data" body of `bytes` for a format code;
    // `current` is kept for codes above 10 and for 0 channels.
    static unsigned int lengthFromBytes(int format, unsigned int bytes, unsigned int channels, unsigned int current);
    // Byte offset of sample `position` from the start of the data; block
    // codes round up to the next block. RESULT_OK; RESULT_BAD_FORMAT for a
    // code above 10 or below 0 (*offset untouched).
    TAVI_NODISCARD static TAVI_RESULT byteOffset(int format, unsigned int position, unsigned int channels,
                                                 unsigned int* offset);

    unsigned int hostFields1[6];     // 1-6
    EngineGlobals* globals;          // 7
    TAVI_CODEC_STATE state;          // 8-9
    unsigned int hostFields10[7];    // 10-16
    unsigned int soundType;          // 17
    unsigned int hostFields18[22];   // 18-39
    unsigned int hostField40;        // 40
    unsigned int hostFields41[15];   // 41-55
    unsigned int hostField56;        // 56
    File* file;                      // 57
    int instrumentCount;             // 58
    int instrumentIndex;             // 59
    DLSInstrument* instruments;      // 60
    int waveCount;                   // 61
    int waveIndex;                   // 62
    DLSWave* waves;                  // 63
    int currentSubsound;             // 64
    int regionIndex;                 // 65

private:
    // The parser's helpers (no data: the layout above is the whole object).

    // The entries that the list being walked belongs to, by table index; -1
    // for none. Set when an "ins ", "rgn " or "wave" list is entered, so a
    // chunk finds its entry by where it stands, not by what came before.
    struct Scope {
        int instrument;
        int region;
        int wave;
    };
    TAVI_NODISCARD TAVI_HIDDEN TAVI_RESULT walkList(unsigned int kind, unsigned int size, int depth,
                                                    const Scope& scope);
    TAVI_NODISCARD TAVI_HIDDEN TAVI_RESULT walkChildren(unsigned int here, unsigned int kind, unsigned int size,
                                                        int depth, const Scope& scope, bool countsOnly);
    TAVI_NODISCARD TAVI_HIDDEN TAVI_RESULT countAction(unsigned int id, unsigned int kind, int depth,
                                                       const Scope& scope);
    TAVI_NODISCARD TAVI_HIDDEN TAVI_RESULT chunkAction(unsigned int id, unsigned int bodySize, unsigned int kind,
                                                       int depth, const Scope& scope);
    TAVI_HIDDEN DLSInstrument* instrumentAt(int index);
    TAVI_HIDDEN DLSRegion* regionAt(const Scope& scope);
    TAVI_HIDDEN int waveAt(int index) const;
    // Whether `count` entries of at least `bytesEach` bytes fit in the file,
    // or in what follows the current position when `afterHere`.
    TAVI_HIDDEN bool fileHolds(unsigned int count, unsigned int bytesEach, bool afterHere);
    TAVI_HIDDEN void updateLength(int wave);
};

}  // namespace TAVI

extern "C" {
// The plug-in entry: the filled codec description (the same address on
// every call). Any thread; no lock.
TAVI_EXPORT TAVI::TAVI_CODEC_DESCRIPTION_EX* TAVIGetCodecDescriptionEx();
// The library's own version, "MAJOR.MINOR.PATCH" (its file's VERSION; the
// codec description's version is the codec's). A static string; any
// thread, also before the first open.
TAVI_EXPORT const char* TAVI_LibraryVersion();
}

#endif
