// libFuzzer target for the DLS chunk walk: every input is opened as a
// collection from memory, every wave is positioned and read, and the codec
// is closed. Beyond the sanitizers' findings, the target aborts when open
// gives a code that bad input must not produce, or when close leaves pool
// memory behind.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "tavi.h"

namespace {

// The input as a file, without copying it.
class InputFile : public TAVI::File {
public:
    InputFile(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    TAVI_RESULT reallyOpen(const char*, unsigned int* size) override {
        *size = static_cast<unsigned int>(size_);
        pos_ = 0;
        return RESULT_OK;
    }
    TAVI_RESULT reallyClose() override { return RESULT_OK; }
    TAVI_RESULT reallyRead(void* buffer, unsigned int size, unsigned int* read) override {
        size_t n = pos_ < size_ ? size_ - pos_ : 0;
        if (n > size) n = size;
        if (n) std::memcpy(buffer, data_ + pos_, n);
        pos_ += n;
        if (read) *read = static_cast<unsigned int>(n);
        return n == 0 && size > 0 ? RESULT_END_OF_FILE : RESULT_OK;
    }
    TAVI_RESULT reallySeek(unsigned int position) override {
        if (position > size_) return RESULT_SEEK_FAILED;
        pos_ = position;
        return RESULT_OK;
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

bool acceptable(TAVI_RESULT r) {
    return r == RESULT_OK || r == RESULT_BAD_FORMAT || r == RESULT_END_OF_FILE || r == RESULT_FILE_BAD ||
           r == RESULT_OUT_OF_MEMORY;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static TAVI::MemPool pool;
    static EngineGlobals globals{nullptr, &pool};
    TAVI::gGlobal = &globals;

    InputFile file(data, size);
    if (file.open(nullptr, 0, false, nullptr) != RESULT_OK) std::abort();
    const int before = pool.bytesInUse;

    TAVI::CodecDLS codec{};
    codec.globals = &globals;
    codec.file = &file;
    TAVI_RESULT r = TAVI::CodecDLS::openCallback(&codec.state, 0, nullptr);
    if (!acceptable(r)) std::abort();
    if (r == RESULT_OK) {
        // Collections from the fuzzer may claim many waves; a few hundred
        // cover every path without slowing the run down.
        const int waves = codec.state.subsoundCount < 256 ? codec.state.subsoundCount : 256;
        for (int i = 0; i < waves; ++i) {
            const TAVI_CODEC_WAVEDESC& w = codec.state.waveDescs[i];
            TAVI_RESULT p = TAVI::CodecDLS::setPositionCallback(&codec.state, i, w.lengthSamples / 2, 0);
            if (p != RESULT_OK && p != RESULT_BAD_FORMAT) std::abort();
            unsigned char buffer[64];
            unsigned int got = 0;
            TAVI_RESULT rr = TAVI::CodecDLS::readCallback(&codec.state, buffer, sizeof(buffer), &got);
            if (!acceptable(rr) || got > sizeof(buffer)) std::abort();
        }
    }
    if (TAVI::CodecDLS::closeCallback(&codec.state) != RESULT_OK) std::abort();
    if (pool.bytesInUse != before) std::abort();
    (void)file.close();
    return 0;
}
