// The reference host: pool set-up, plug-in loading and the codec-object
// life cycle. Divisions: names and sizes; the engine; the collection.
#include "host_engine.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

#include "host_disk_file.h"

// Set by the build (host/cli.cmake); these stand for the installed layout.
#ifndef TAVI_HOST_PLUGIN_DIR
#define TAVI_HOST_PLUGIN_DIR "../lib"
#endif
#ifndef TAVI_HOST_PLUGIN_NAME
#define TAVI_HOST_PLUGIN_NAME "libtavi_dls.so.1"
#endif

namespace TAVIHost {

// --- Names and sizes.

int bytesPerSample(int format) {
    // Formats without a case here have no whole number of bytes per sample. The 0 they get makes
    // waveBytes() 0 and makes readWave() refuse the wave.
    switch (format) {
    case TAVI_SOUND_FORMAT_PCM8: return 1;
    case TAVI_SOUND_FORMAT_PCM16: return 2;
    case TAVI_SOUND_FORMAT_PCM24: return 3;
    case TAVI_SOUND_FORMAT_PCM32:
    case TAVI_SOUND_FORMAT_PCMFLOAT: return 4;
    default: return 0;
    }
}

const char* formatName(int format) {
    static const char* const names[] = {"none",    "pcm8",    "pcm16",   "pcm24",  "pcm32",  "float32",
                                        "block14", "block64", "block28", "bytes9", "bytes10"};
    // The format indexes the table directly, so the table needs an entry for each value from 0 to
    // TAVI_SOUND_FORMAT_MAX, in the order of the codes.
    if (format >= 0 && format <= TAVI_SOUND_FORMAT_MAX) return names[format];
    return "unknown";
}

const char* resultName(TAVI_RESULT result) {
    switch (result) {
    case RESULT_OK: return "RESULT_OK";
    case RESULT_CD_INIT_FAILED: return "RESULT_CD_INIT_FAILED";
    case RESULT_CD_BAD_DEVICE: return "RESULT_CD_BAD_DEVICE";
    case RESULT_CD_NO_TRACKS: return "RESULT_CD_NO_TRACKS";
    case RESULT_CD_NOT_READY: return "RESULT_CD_NOT_READY";
    case RESULT_CD_READ_FAILED: return "RESULT_CD_READ_FAILED";
    case RESULT_FILE_BAD: return "RESULT_FILE_BAD";
    case RESULT_SEEK_FAILED: return "RESULT_SEEK_FAILED";
    case RESULT_END_OF_FILE: return "RESULT_END_OF_FILE";
    case RESULT_FILE_NOT_FOUND: return "RESULT_FILE_NOT_FOUND";
    case RESULT_BAD_FORMAT: return "RESULT_BAD_FORMAT";
    case RESULT_HTTP_ERROR: return "RESULT_HTTP_ERROR";
    case RESULT_HTTP_ACCESS_DENIED: return "RESULT_HTTP_ACCESS_DENIED";
    case RESULT_HTTP_PROXY_AUTH_REQUIRED: return "RESULT_HTTP_PROXY_AUTH_REQUIRED";
    case RESULT_HTTP_SERVER_ERROR: return "RESULT_HTTP_SERVER_ERROR";
    case RESULT_HTTP_TIMEOUT: return "RESULT_HTTP_TIMEOUT";
    case RESULT_UNSUPPORTED: return "RESULT_UNSUPPORTED";
    case RESULT_INVALID_PARAM: return "RESULT_INVALID_PARAM";
    case RESULT_OUT_OF_MEMORY: return "RESULT_OUT_OF_MEMORY";
    case RESULT_NET_CONNECT_FAILED: return "RESULT_NET_CONNECT_FAILED";
    case RESULT_NET_SOCKET_ERROR: return "RESULT_NET_SOCKET_ERROR";
    case RESULT_NET_HOST_NOT_FOUND: return "RESULT_NET_HOST_NOT_FOUND";
    case RESULT_NET_TLS_HANDSHAKE_FAILED: return "RESULT_NET_TLS_HANDSHAKE_FAILED";
    case RESULT_NET_TLS_CERT_REJECTED: return "RESULT_NET_TLS_CERT_REJECTED";
    case RESULT_NET_RESOURCE_CHANGED: return "RESULT_NET_RESOURCE_CHANGED";
    case RESULT_TAG_NOT_FOUND: return "RESULT_TAG_NOT_FOUND";
    // Codes without a case share this one name, so a new result code needs its own line above to
    // be told apart in messages.
    default: return "RESULT_OTHER";
    }
}

// --- The engine.

namespace {

std::string programDirectory() {
    char path[PATH_MAX];
    // readlink writes no terminating zero and returns the number of bytes it stored. One byte is
    // held back so that path[n] stays inside the array even when the buffer is filled.
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return std::string();
    path[n] = '\0';
    // Cutting at the last slash leaves the directory: "/opt/tavi/bin/player" becomes
    // "/opt/tavi/bin".
    char* slash = std::strrchr(path, '/');
    if (!slash) return std::string();
    *slash = '\0';
    return path;
}

}  // namespace

std::vector<std::string> defaultPluginPaths() {
    std::vector<std::string> paths;
    std::string dir = programDirectory();
    if (!dir.empty()) {
        // With the fallback macros and the program in /opt/tavi/bin this is
        // "/opt/tavi/bin/../lib/libtavi_dls.so.1".
        paths.push_back(dir + "/" TAVI_HOST_PLUGIN_DIR "/" TAVI_HOST_PLUGIN_NAME);
        paths.push_back(dir + "/libtavi_dls.so");
    }
    // A name without a slash makes dlopen use the loader's search path. It is the only candidate
    // left when the program's directory cannot be found.
    paths.push_back(TAVI_HOST_PLUGIN_NAME);
    return paths;
}

namespace {

// The getter leaves the description's virtual-table pointer zero, which
// UBSan's vptr check would report on every member read.
__attribute__((no_sanitize("vptr"))) CodecEntry entryOf(const TAVI::TAVI_CODEC_DESCRIPTION_EX* d) {
    // The values are matched to CodecEntry's members by position, so a change of order there must
    // be repeated here.
    return CodecEntry{d->open, d->close, d->read, d->setPosition, d->soundType, d->size, d->name, d->version};
}

}  // namespace

Engine::Engine()
    : globals_{nullptr, nullptr}, blockMemory_(nullptr), library_(nullptr), description_(nullptr), entry_() {}

// Safe after an explicit shutdown() or an init that failed, because shutdown tests or simply
// resets each thing it releases.
Engine::~Engine() { shutdown(); }

TAVI_RESULT Engine::init(const EngineOptions& options) {
    // Both pointers are null after shutdown and after a failed init, so init may be tried again in
    // either case.
    if (description_ || library_) return RESULT_INVALID_PARAM;
    options_ = options;

    if (options_.poolMode == PoolMode::Block) {
        // The pool takes its size as an int, hence the INT_MAX limit. A power of two shares no bit
        // with the number below it: 64 & 63 is 0, while 48 & 47 is 32 and is refused. Zero would
        // pass that bit test, so it is excluded first.
        if (options_.blockPoolBytes == 0 || options_.blockPoolBytes > INT_MAX || options_.blockSize <= 0 ||
            (options_.blockSize & (options_.blockSize - 1)) != 0)
            return RESULT_INVALID_PARAM;
        blockMemory_ = std::malloc(options_.blockPoolBytes);
        if (!blockMemory_) return RESULT_OUT_OF_MEMORY;
        TAVI_RESULT r = pool_.init(blockMemory_, static_cast<int>(options_.blockPoolBytes), options_.blockSize);
        // The buffer is released here and the pointer cleared because shutdown() takes a non-null
        // blockMemory_ as the sign of a pool that was set up and must be closed.
        if (r != RESULT_OK) {
            std::free(blockMemory_);
            blockMemory_ = nullptr;
            return r;
        }
        // init leaves the hooks in place; the block allocator serves only
        // once they are cleared.
        pool_.allocHook = nullptr;
        pool_.reallocHook = nullptr;
        pool_.freeHook = nullptr;
    }
    globals_.host = this;
    globals_.memPool = &pool_;
    // File objects allocate their buffers at open, before any codec open has
    // handed the globals over, so the host sets the word itself.
    TAVI::gGlobal = &globals_;

    std::vector<std::string> candidates;
    if (!options_.pluginPath.empty())
        candidates.push_back(options_.pluginPath);
    else if (!options_.pluginSearch.empty())
        candidates = options_.pluginSearch;
    else
        candidates = defaultPluginPaths();
    // A library that loads but is not this codec (a stale or foreign file
    // under the same name) must not hide the real one further down.
    TAVI_RESULT failure = RESULT_FILE_NOT_FOUND;
    // The list is emptied only here, not in shutdown, so the caller can still read the reasons
    // after init has failed.
    refusals_.clear();
    for (const std::string& path : candidates) {
        // RTLD_NOW resolves every function at load time, so a library with a missing symbol fails
        // here and the search goes on, instead of failing at a later call. RTLD_LOCAL keeps its
        // symbols from being used to resolve those of libraries loaded later.
        void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!library) {
            // dlerror describes the latest failure and clears it, so it is fetched once, before
            // any other dl call. It may return null, which must not reach the string.
            const char* why = dlerror();
            refusals_.push_back(path + ": cannot be loaded (" + (why ? why : "dlopen failed") + ")");
            continue;
        }
        typedef TAVI::TAVI_CODEC_DESCRIPTION_EX* (*Entry)();
        Entry entry = reinterpret_cast<Entry>(dlsym(library, "TAVIGetCodecDescriptionEx"));
        TAVI::TAVI_CODEC_DESCRIPTION_EX* description = entry ? entry() : nullptr;
        // Without a description the entry is value-initialised, all zeros and null callbacks, so
        // the checks below never read an unset member.
        CodecEntry codec = description ? entryOf(description) : CodecEntry();
        // The host lays codec objects out by TAVI::CodecDLS, so a description
        // that promises a smaller object, or lacks a callback, is not this codec.
        if (!description || codec.soundType != TAVI_DLS_SOUND_TYPE || codec.size < sizeof(TAVI::CodecDLS) ||
            !codec.open || !codec.close || !codec.read || !codec.setPosition) {
            std::string why;
            if (!entry) {
                why = "no TAVIGetCodecDescriptionEx";
            } else if (!description) {
                why = "TAVIGetCodecDescriptionEx gave no description";
            } else {
                // Each reason added below ends in "; ", and the last two characters are cut off
                // before the bracket is closed. The cut relies on at least one reason being
                // present, so these tests must stay the same as those in the condition above.
                why = "description does not check out (";
                if (codec.soundType != TAVI_DLS_SOUND_TYPE)
                    why += "sound type " + std::to_string(codec.soundType) + ", not " +
                           std::to_string(TAVI_DLS_SOUND_TYPE) + "; ";
                if (codec.size < sizeof(TAVI::CodecDLS))
                    why += "objects of " + std::to_string(codec.size) + " bytes, fewer than " +
                           std::to_string(sizeof(TAVI::CodecDLS)) + "; ";
                if (!codec.open || !codec.close || !codec.read || !codec.setPosition) why += "a callback missing; ";
                why.erase(why.size() - 2);
                why += ")";
            }
            refusals_.push_back(path + ": loads, but is not the DLS codec: " + why);
            dlclose(library);
            // Once something has loaded, this result stands even if later candidates are missing:
            // a foreign library followed by an absent file gives RESULT_INVALID_PARAM, not
            // RESULT_FILE_NOT_FOUND.
            failure = RESULT_INVALID_PARAM;
            continue;
        }
        // The members are set only after every check has passed, so ready() also promises four
        // non-null callbacks and an object size of at least sizeof(TAVI::CodecDLS).
        library_ = library;
        loadedPath_ = path;
        entry_ = codec;
        description_ = description;
        return RESULT_OK;
    }
    // Undoes the pool and globals set-up made before the search. library_ is still null here,
    // since each refused library was closed in the loop.
    shutdown();
    return failure;
}

void Engine::shutdown() {
    // The description and the callbacks point into the plug-in, so they are dropped before it is
    // unloaded, and ready() turns false first.
    description_ = nullptr;
    entry_ = CodecEntry();
    if (library_) {
        dlclose(library_);
        library_ = nullptr;
    }
    loadedPath_.clear();
    // Another Engine may have put its own globals there since; those are left alone.
    if (TAVI::gGlobal == &globals_) TAVI::gGlobal = nullptr;
    globals_.memPool = nullptr;
    // Set only in block mode, so with the default hooks the pool is not closed here. The pool has
    // to be closed before its buffer is freed, as it works inside that memory.
    if (blockMemory_) {
        pool_.close();
        std::free(blockMemory_);
        blockMemory_ = nullptr;
    }
}

// --- The collection.

Collection::Collection() : engine_(nullptr), codec_(nullptr), file_(nullptr), ownsFile_(false) {}

// An open Collection reaches the plug-in through engine_ here, so the Engine must still be alive
// and not shut down.
Collection::~Collection() { (void)close(); }

// Builds in three stages: the file, the zeroed codec object, then the codec's own open. A failure
// undoes the finished stages, and the members are assigned only at the end, so a failed open
// leaves the Collection closed and ready for another try.
TAVI_RESULT Collection::open(Engine& engine, const char* path, TAVI::File* file) {
    if (codec_ || !engine.ready() || !path) return RESULT_INVALID_PARAM;
    // Set again for each open because another Engine may have been used since init, and the file's
    // buffers are allocated through this word.
    TAVI::gGlobal = engine.globals();

    TAVI::File* f = file;
    bool owns = false;
    if (!f) {
        f = new (std::nothrow) DiskFile();
        if (!f) return RESULT_OUT_OF_MEMORY;
        owns = true;
    }
    TAVI_RESULT r = f->open(path, 0, false, nullptr);
    if (r != RESULT_OK) {
        // A file whose open failed holds nothing: there is nothing to close.
        if (owns) delete f;
        return r;
    }

    // The size comes from the plug-in and may exceed sizeof(TAVI::CodecDLS); init has refused
    // anything smaller.
    const CodecEntry& d = engine.codec();
    // The codec's own fields must reach open as zero.
    void* memory = std::calloc(1, d.size);
    if (!memory) {
        (void)f->close();
        if (owns) delete f;
        return RESULT_OUT_OF_MEMORY;
    }
    TAVI::CodecDLS* codec = static_cast<TAVI::CodecDLS*>(memory);
    // The codec's open gets no file argument, so the globals and the file must be in the object
    // before the call.
    codec->globals = engine.globals();
    codec->file = f;

    // The callbacks take the address of the state member, not of the whole object. The outer
    // pointer is kept because that is what has to be freed.
    r = d.open(&codec->state, 0, nullptr);
    if (r != RESULT_OK) {
        // Close frees whatever the failed open had already built.
        (void)d.close(&codec->state);
        (void)f->close();
        std::free(memory);
        if (owns) delete f;
        return r;
    }
    engine_ = &engine;
    codec_ = codec;
    file_ = f;
    ownsFile_ = owns;
    return RESULT_OK;
}

TAVI_RESULT Collection::close() {
    // Succeeds when nothing is open, so the destructor can follow an explicit close.
    if (!codec_) return RESULT_OK;
    TAVI::gGlobal = engine_->globals();
    (void)engine_->codec().close(&codec_->state);  // always RESULT_OK
    TAVI_RESULT r = file_->close();
    // A file passed in by the caller is closed but not deleted. The codec's close runs before
    // this, while its file still exists.
    if (ownsFile_) delete file_;
    std::free(codec_);
    codec_ = nullptr;
    file_ = nullptr;
    engine_ = nullptr;
    ownsFile_ = false;
    return r;
}

int Collection::instrumentCount() const { return codec_ ? codec_->instrumentCount : 0; }

int Collection::waveCount() const { return codec_ ? codec_->state.subsoundCount : 0; }

TAVI_RESULT Collection::wave(int index, WaveInfo* info) const {
    if (!codec_ || !info || index < 0 || index >= codec_->state.subsoundCount) return RESULT_INVALID_PARAM;
    const TAVI_CODEC_WAVEDESC& d = codec_->state.waveDescs[index];
    // Descriptions and wave records are parallel arrays, so the one index check covers both.
    const TAVI::DLSWave& w = codec_->waves[index];
    info->index = index;
    // A name that fills its whole array has no terminating zero, so the length is bounded by the
    // array size.
    info->name.assign(d.name, strnlen(d.name, sizeof d.name));
    info->format = d.format;
    info->channels = d.channels;
    info->rate = d.rate;
    info->lengthSamples = d.lengthSamples;
    info->blockAlign = d.blockAlign;
    // The loop points are copied whatever the mode, so callers should look at `looped` before
    // using them.
    info->looped = d.mode == 2;
    info->loopStart = d.loopStart;
    info->loopEnd = d.loopEnd;
    info->dataOffset = w.dataOffset;
    // The test is on structSize because 0 is itself a possible unity note and could not mark
    // missing sample information.
    info->unityNote = w.sampleInfo.structSize != 0 ? w.sampleInfo.unityNote : 60;
    return RESULT_OK;
}

std::vector<WaveInfo> Collection::waves() const {
    std::vector<WaveInfo> all;
    for (int i = 0; i < waveCount(); ++i) {
        WaveInfo info;
        if (wave(i, &info) == RESULT_OK) all.push_back(info);
    }
    return all;
}

std::vector<InstrumentInfo> Collection::instruments() const {
    std::vector<InstrumentInfo> all;
    if (!codec_ || !codec_->instruments) return all;
    for (int i = 0; i < codec_->instrumentCount; ++i) {
        const TAVI::DLSInstrument& in = codec_->instruments[i];
        InstrumentInfo info;
        info.index = i;
        info.name.assign(in.name, strnlen(in.name, sizeof in.name));
        info.bank = in.header.bank;
        info.program = in.header.program;
        // An instrument without a region table is still listed, with no regions.
        for (unsigned int k = 0; in.regions && k < in.header.regionCount; ++k) {
            const TAVI::DLSRegion& r = in.regions[k];
            // The table index is passed on as stored, not compared with waveCount().
            info.regions.push_back(RegionInfo{r.header.keyLow, r.header.keyHigh, r.header.velocityLow,
                                              r.header.velocityHigh, r.waveLink.tableIndex, r.waveLink.channel});
        }
        all.push_back(info);
    }
    return all;
}

uint64_t Collection::waveBytes(int index) const {
    WaveInfo info;
    // A channel count below zero would turn into a huge number in the unsigned product.
    if (wave(index, &info) != RESULT_OK || info.channels <= 0) return 0;
    // Each factor is widened first because the product can pass 32 bits: 2,000,000,000 samples of
    // 2-channel pcm16 make 8,000,000,000 bytes.
    return uint64_t(info.lengthSamples) * uint64_t(info.channels) * uint64_t(bytesPerSample(info.format));
}

TAVI_RESULT Collection::setPosition(int subsound, unsigned int sample) {
    // engine_ is set and cleared together with codec_, so this test guards both pointers.
    if (!codec_) return RESULT_INVALID_PARAM;
    return engine_->codec().setPosition(&codec_->state, subsound, sample, 0);
}

TAVI_RESULT Collection::read(void* buffer, unsigned int size, unsigned int* bytesRead) {
    if (!codec_) return RESULT_INVALID_PARAM;
    return engine_->codec().read(&codec_->state, buffer, size, bytesRead);
}

TAVI_RESULT Collection::readWave(int index, std::vector<uint8_t>* out) {
    WaveInfo info;
    TAVI_RESULT r = wave(index, &info);
    // A null `out` is caught here, before its first use.
    if (r != RESULT_OK || !out) return RESULT_INVALID_PARAM;
    // Without this test the total would be 0, the loop would not run, and an unreadable format
    // would look like an empty wave read with success.
    if (bytesPerSample(info.format) == 0) return RESULT_BAD_FORMAT;
    uint64_t total = waveBytes(index);
    // Cleared only after the checks, so a call refused above leaves the caller's old contents in
    // place.
    out->clear();
    r = setPosition(index, 0);
    if (r != RESULT_OK) return r;
    // The codec reads wherever the file stands, so the host asks for no more
    // than the wave holds; 64 KB pieces keep each request well inside 32 bits.
    const unsigned int piece = 64u << 10;
    while (out->size() < total) {
        uint64_t left = total - out->size();
        // A wave of 150,000 bytes is asked for as 65,536, 65,536 and 18,928, provided each read is
        // filled. A short read just makes the next request start earlier.
        unsigned int want = left < piece ? static_cast<unsigned int>(left) : piece;
        size_t at = out->size();
        out->resize(at + want);
        unsigned int got = 0;
        r = read(out->data() + at, want, &got);
        // The vector was grown to the full request to give the read room; it is cut back to what
        // came before the result is examined, so bytes delivered along with a failure are kept and
        // no padding remains.
        out->resize(at + got);
        if (r != RESULT_OK) return r;
        // A read that succeeds with no bytes would otherwise repeat forever.
        if (got == 0) return RESULT_END_OF_FILE;
    }
    return RESULT_OK;
}

}  // namespace TAVIHost
