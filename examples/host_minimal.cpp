// The smallest complete host of the DLS codec plug-in, to copy when you
// start your own: it sets up the memory pool, loads the plug-in, opens a
// collection through a disk file, lists the waves, reads the bytes of one
// wave, closes the sound and shuts down.
//
// Build it against an installed library:
//   g++ -std=c++17 host_minimal.cpp $(pkg-config --cflags --libs tavi_dls) -ldl -o host_minimal
// Run it:
//   ./host_minimal COLLECTION.dls [WAVE [PLUGIN]]
// WAVE is the wave to read (0 when not given); PLUGIN the plug-in to load
// (libtavi_dls.so.1 from the loader's search path when not given).
#define _FILE_OFFSET_BITS 64  // sizes past 2 GiB on 32-bit builds too
#include <tavi.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

// The host's file kind: TAVI::File does the buffering, windowing and
// seeking, and calls these four primitives for the bytes themselves.
class DiskFile : public TAVI::File {
public:
    TAVI_RESULT reallyOpen(const char* name, unsigned int* size) override {
        fd_ = ::open(name, O_RDONLY | O_CLOEXEC);
        if (fd_ < 0) return RESULT_FILE_NOT_FOUND;
        struct stat st;
        // Positions are 32-bit, and a size of all bits set means "unknown".
        if (fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size >= 0xFFFFFFFFll) {
            (void)reallyClose();
            return RESULT_FILE_BAD;
        }
        *size = static_cast<unsigned int>(st.st_size);
        position_ = 0;
        return RESULT_OK;
    }
    TAVI_RESULT reallyClose() override {
        int r = ::close(fd_);
        fd_ = -1;
        return r == 0 ? RESULT_OK : RESULT_FILE_BAD;
    }
    // Up to `size` bytes; RESULT_END_OF_FILE (with what was there) at the end.
    TAVI_RESULT reallyRead(void* buffer, unsigned int size, unsigned int* read) override {
        unsigned int got = 0;
        while (got < size) {
            ssize_t n = ::pread(fd_, static_cast<char*>(buffer) + got, size - got, off_t(position_) + got);
            if (n == 0) break;
            if (n < 0) {
                *read = got;
                return RESULT_FILE_BAD;
            }
            got += static_cast<unsigned int>(n);
        }
        position_ += got;
        *read = got;
        return got < size ? RESULT_END_OF_FILE : RESULT_OK;
    }
    TAVI_RESULT reallySeek(unsigned int position) override {
        position_ = position;
        return RESULT_OK;
    }

private:
    int fd_ = -1;
    unsigned int position_ = 0;
};

int bytesPerSample(int format) {
    switch (format) {
    case TAVI_SOUND_FORMAT_PCM8: return 1;
    case TAVI_SOUND_FORMAT_PCM16: return 2;
    case TAVI_SOUND_FORMAT_PCM24: return 3;
    case TAVI_SOUND_FORMAT_PCM32:
    case TAVI_SOUND_FORMAT_PCMFLOAT: return 4;
    default: return 0;  // block formats: the host decodes them its own way
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 4) {
        std::fprintf(stderr, "usage: %s COLLECTION.dls [WAVE [PLUGIN]]\n", argv[0]);
        return 2;
    }
    const char* path = argv[1];
    int chosen = argc > 2 ? std::atoi(argv[2]) : 0;
    const char* pluginPath = argc > 3 ? argv[3] : "libtavi_dls.so.1";

    // 1. The pool: block mode over memory the host owns. Every allocation of
    // the library comes from here, through the globals record.
    std::vector<unsigned char> memory(8u << 20);
    TAVI::MemPool pool;
    if (pool.init(memory.data(), static_cast<int>(memory.size()), 64) != RESULT_OK) return 1;
    pool.allocHook = nullptr;  // the block allocator serves once the hooks are gone
    pool.reallocHook = nullptr;
    pool.freeHook = nullptr;
    EngineGlobals globals{nullptr, &pool};
    TAVI::gGlobal = &globals;  // the file allocates its buffer at open, before the codec sees the globals

    // 2. The plug-in and its description.
    void* plugin = dlopen(pluginPath, RTLD_NOW | RTLD_LOCAL);
    if (!plugin) {
        std::fprintf(stderr, "cannot load %s: %s\n", pluginPath, dlerror());
        return 1;
    }
    typedef TAVI::TAVI_CODEC_DESCRIPTION_EX* (*GetDescription)();
    GetDescription get = reinterpret_cast<GetDescription>(dlsym(plugin, "TAVIGetCodecDescriptionEx"));
    TAVI::TAVI_CODEC_DESCRIPTION_EX* codec = get ? get() : nullptr;
    if (!codec || codec->soundType != TAVI_DLS_SOUND_TYPE || codec->size < sizeof(TAVI::CodecDLS)) {
        std::fprintf(stderr, "%s is not the DLS codec\n", pluginPath);
        dlclose(plugin);
        return 1;
    }

    // 3. The collection: an open file, then a zeroed codec object of the
    // size the description asks for, with the globals and the file filled in.
    DiskFile file;
    TAVI_RESULT r = file.open(path, 0, false, nullptr);
    if (r != RESULT_OK) {
        std::fprintf(stderr, "%s: cannot open (result %d)\n", path, r);
        dlclose(plugin);
        return 1;
    }
    TAVI::CodecDLS* sound = static_cast<TAVI::CodecDLS*>(std::calloc(1, codec->size));
    if (!sound) return 1;
    sound->globals = &globals;
    sound->file = &file;
    r = codec->open(&sound->state, 0, nullptr);

    int code = 0;
    if (r != RESULT_OK) {
        std::fprintf(stderr, "%s: not a readable DLS collection (result %d)\n", path, r);
        code = 1;
    } else {
        // 4. The waves, as the codec describes them.
        std::printf("%s: %d waves\n", path, sound->state.subsoundCount);
        for (int i = 0; i < sound->state.subsoundCount; ++i) {
            const TAVI_CODEC_WAVEDESC& w = sound->state.waveDescs[i];
            std::printf("  %d: %s, format %d, %d channels, %d Hz, %u samples\n", i, w.name, w.format, w.channels,
                        w.rate, w.lengthSamples);
        }
        // 5. One wave's stored sample bytes: set-position to its first
        // sample, then read exactly its length (read does not stop at the
        // wave's end by itself).
        if (chosen < 0 || chosen >= sound->state.subsoundCount) {
            std::fprintf(stderr, "no wave %d\n", chosen);
            code = 2;
        } else {
            const TAVI_CODEC_WAVEDESC& w = sound->state.waveDescs[chosen];
            std::vector<unsigned char> bytes(size_t(w.lengthSamples) * w.channels * bytesPerSample(w.format));
            unsigned int got = 0;
            r = codec->setPosition(&sound->state, chosen, 0, 0);
            if (r == RESULT_OK && !bytes.empty())
                r = codec->read(&sound->state, bytes.data(), static_cast<unsigned int>(bytes.size()), &got);
            if (r != RESULT_OK) {
                std::fprintf(stderr, "wave %d: read failed (result %d)\n", chosen, r);
                code = 1;
            } else {
                std::printf("read %u bytes of wave %d\n", got, chosen);
            }
        }
    }

    // 6. Close, also after a failed open (it frees what the open built), then
    // the file, then shut down.
    (void)codec->close(&sound->state);
    std::free(sound);
    (void)file.close();
    dlclose(plugin);
    std::printf("pool: %d bytes in use after close\n", pool.bytesInUse);
    TAVI::gGlobal = nullptr;
    pool.close();
    return code;
}
