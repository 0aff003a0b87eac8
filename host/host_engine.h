// The reference host: the engine's side of the plug-in contract.
//
// An Engine owns the memory pool and the globals record that the library
// reaches through TAVI::gGlobal, and the loaded plug-in with its codec
// description. A Collection is one opened sound: a disk file on the DLS
// collection plus one codec object, driven in the host-contract order
// (open; any number of set-position and read; close, also after a failed
// open; then the file is closed).
//
// Threads: an Engine and its Collections are used from one thread at a
// time. TAVI::gGlobal is process-wide, so two Engines may exist one after
// the other but must not be used at once.
//
// Results are the library's codes, plus these for the host's own steps:
//   RESULT_FILE_NOT_FOUND  no plug-in candidate can be loaded, or the
//                          collection cannot be opened;
//   RESULT_INVALID_PARAM   what loaded lacks TAVIGetCodecDescriptionEx, or
//                          its description is not the DLS codec's (of every
//                          candidate that loaded); a bad index, or a call in
//                          the wrong state;
//   RESULT_OUT_OF_MEMORY   the block-mode pool's buffer cannot be had.
#ifndef TAVI_HOST_ENGINE_H
#define TAVI_HOST_ENGINE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tavi.h"

namespace TAVIHost {

enum class PoolMode {
    Hooks,  // the pool as constructed: every request goes to the default hooks
    Block,  // init over a buffer the host owns, hooks cleared afterwards
};

struct EngineOptions {
    PoolMode poolMode = PoolMode::Hooks;
    // Block mode: size of the host's buffer and the pool's block size (a
    // power of two). 32 MB holds the tables of a General-MIDI-sized bank
    // (about 2 MB for 1,500 waves and 15,000 regions) many times over.
    size_t blockPoolBytes = 32u << 20;
    int blockSize = 64;
    // The plug-in to load; it alone is tried. Empty: the first candidate of
    // pluginSearch that loads and is the DLS codec.
    std::string pluginPath;
    // Candidates in order when pluginPath is empty; empty: the default
    // places, defaultPluginPaths(). A candidate that does not load, or
    // loads but is not the codec, passes the search to the next.
    std::vector<std::string> pluginSearch;
};

// Where a plug-in is looked for when none is named, in this order: the
// library's soname in the installed library directory relative to the
// program ($ORIGIN/../lib, or the multiarch directory the build installs
// to), libtavi_dls.so next to the program, then the soname on the loader's
// search path (the program's run path first). No build-tree path is built in.
std::vector<std::string> defaultPluginPaths();

// One wave of an opened collection, as the host sees it.
struct WaveInfo {
    int index;
    std::string name;
    int format;                 // TAVI_SOUND_FORMAT
    int channels;
    int rate;
    unsigned int lengthSamples; // per channel
    int blockAlign;
    bool looped;
    unsigned int loopStart;
    unsigned int loopEnd;       // inclusive
    unsigned int dataOffset;    // file position of the first sample byte
    int unityNote;              // from the wave's wsmp; 60 when it has none
};

// One region of an instrument: the keys and velocities it covers and the
// wave it plays (the wave link's table index, which the codec's waves are
// numbered by).
struct RegionInfo {
    int keyLow, keyHigh, velocityLow, velocityHigh;
    unsigned int wave;
    unsigned int channel;  // the wave link's channel bits
};

// One instrument as its "insh" and "rgn " chunks give it. `bank` is the
// header's word: bit 31 marks a drum instrument, bits 8-14 hold the bank
// select MSB and bits 0-6 the LSB.
struct InstrumentInfo {
    int index;
    std::string name;
    unsigned int bank;
    unsigned int program;
    std::vector<RegionInfo> regions;
};

// Bytes per sample of one channel for the PCM and float codes, 0 otherwise.
int bytesPerSample(int format);
// "pcm8", "pcm16", "pcm24", "pcm32", "float32", "none", "block14", ...
const char* formatName(int format);
// A result code's name ("RESULT_BAD_FORMAT"), for messages.
const char* resultName(TAVI_RESULT result);

// The parts of the codec description the host uses, copied out once: the
// description's virtual-table pointer reads as zero after the getter, so
// the record is read field by field in one place only.
struct CodecEntry {
    TAVI_CODEC_OPENCALLBACK open;
    TAVI_CODEC_CLOSECALLBACK close;
    TAVI_CODEC_READCALLBACK read;
    TAVI_CODEC_SETPOSITIONCALLBACK setPosition;
    unsigned int soundType;
    unsigned int size;  // bytes of one codec object
    const char* name;   // the codec's, in the plug-in (valid while it is loaded)
    unsigned int version;  // 0x00MMmmpp: 0x00010100 is 1.1.0
};

class Engine {
public:
    Engine();
    ~Engine();  // shutdown()
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // Sets up the pool and the globals (TAVI::gGlobal points at them from
    // here on), loads the plug-in and fetches its description. A second init
    // without shutdown gives RESULT_INVALID_PARAM.
    TAVI_NODISCARD TAVI_RESULT init(const EngineOptions& options = EngineOptions());
    // Unloads the plug-in, closes the pool and clears TAVI::gGlobal when it
    // points here. Every Collection must be closed first.
    void shutdown();

    bool ready() const { return description_ != nullptr; }
    const TAVI::TAVI_CODEC_DESCRIPTION_EX* description() const { return description_; }
    const CodecEntry& codec() const { return entry_; }
    TAVI::MemPool& pool() { return pool_; }
    EngineGlobals* globals() { return &globals_; }
    PoolMode poolMode() const { return options_.poolMode; }
    // The path the plug-in was loaded from.
    const std::string& pluginPath() const { return loadedPath_; }
    // Why each candidate of the last init was passed over, one line each
    // ("PATH: cannot be loaded (...)", "PATH: loads, but is not the DLS
    // codec: no TAVIGetCodecDescriptionEx", "...: description does not
    // check out (...)"), in the order tried.
    const std::vector<std::string>& refusals() const { return refusals_; }

private:
    EngineOptions options_;
    TAVI::MemPool pool_;
    EngineGlobals globals_;
    void* blockMemory_;
    void* library_;
    TAVI::TAVI_CODEC_DESCRIPTION_EX* description_;
    CodecEntry entry_;
    std::string loadedPath_;
    std::vector<std::string> refusals_;
};

class Collection {
public:
    Collection();
    ~Collection();  // close()
    Collection(const Collection&) = delete;
    Collection& operator=(const Collection&) = delete;

    // Opens `path` with the host's disk file, or with `file` when given (a
    // closed TAVI::File subclass that stays the caller's: tests and the
    // benchmark pass counting or failing files). On failure nothing stays
    // open: the codec's close has run and the file is closed.
    // RESULT_OK; the file's open failure (RESULT_FILE_NOT_FOUND for a
    // missing file); the codec's open failure (RESULT_BAD_FORMAT,
    // RESULT_END_OF_FILE for a collection cut short, ...);
    // RESULT_INVALID_PARAM when already open or the engine is not ready.
    TAVI_NODISCARD TAVI_RESULT open(Engine& engine, const char* path, TAVI::File* file = nullptr);
    // The codec's close, then the file's. The file's close result (the
    // codec's is always RESULT_OK). Harmless when not open.
    TAVI_RESULT close();

    bool isOpen() const { return codec_ != nullptr; }
    int instrumentCount() const;
    int waveCount() const;
    // Copies of the wave's description; RESULT_INVALID_PARAM for a bad index.
    TAVI_NODISCARD TAVI_RESULT wave(int index, WaveInfo* info) const;
    std::vector<WaveInfo> waves() const;
    // The instrument tables the codec built at open (empty when closed).
    std::vector<InstrumentInfo> instruments() const;
    // Byte length of the wave's samples (lengthSamples × channels × bytes per
    // sample), 0 for a format without a fixed sample size.
    uint64_t waveBytes(int index) const;

    // The codec's set-position and read callbacks, unchanged.
    TAVI_NODISCARD TAVI_RESULT setPosition(int subsound, unsigned int sample);
    TAVI_NODISCARD TAVI_RESULT read(void* buffer, unsigned int size, unsigned int* bytesRead);
    // Set-position to the wave's sample 0, then reads waveBytes(index) bytes
    // into `out`. RESULT_OK; RESULT_BAD_FORMAT for a wave without a fixed
    // sample size; RESULT_END_OF_FILE when the file ends first (the bytes
    // that came are in `out`); the codec's failure.
    TAVI_NODISCARD TAVI_RESULT readWave(int index, std::vector<uint8_t>* out);

    // The codec object and the file, for tests that look inside.
    TAVI::CodecDLS* codec() { return codec_; }
    TAVI::File* file() { return file_; }

private:
    Engine* engine_;
    TAVI::CodecDLS* codec_;
    TAVI::File* file_;
    bool ownsFile_;
};

}  // namespace TAVIHost

#endif
