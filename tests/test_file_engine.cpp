// The file base class and its buffer engine, driven through a scripted
// subclass that serves a known byte pattern, records every primitive call
// and can inject failures, short deliveries and end-of-file with bytes.
//
// First a model test: seeded random sequences of seeks, reads, typed reads,
// window starts and swap toggles on buffered files of several block sizes,
// unbuffered files and streams (with and without a length), every result
// checked against a plain reference that knows only the bytes of the file
// and the window arithmetic. Then the edges as tables, the open and close
// life cycle against the pool, and the disk-busy bracket across threads.
#include <gtest/gtest.h>

#include <stdint.h>

#include <atomic>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tavi.h"

namespace {

using TAVI::File;

const unsigned int kUnknown = 0xFFFFFFFFu;

// Byte i of every scripted file: a hash, so that a byte taken from the
// wrong position is all but certain to differ.
unsigned char patternByte(unsigned int i) {
    uint32_t x = i * 2654435761u + 0x9E3779B9u;
    x ^= x >> 15;
    x *= 0x2C1B3C6Du;
    x ^= x >> 12;
    return static_cast<unsigned char>(x ^ (x >> 24));
}

unsigned char reverseBits(unsigned char b) {
    unsigned char r = 0;
    for (int i = 0; i < 8; ++i)
        if (b & (1 << i)) r |= static_cast<unsigned char>(0x80 >> i);
    return r;
}

// Reproducible on every platform: the seed alone replays a failure.
class Rng {
public:
    explicit Rng(uint64_t seed) : state(seed * 0x9E3779B97F4A7C15ull + 1) {}
    uint32_t next() {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return static_cast<uint32_t>(state >> 16);
    }
    uint32_t below(uint32_t n) { return n ? next() % n : 0; }
    int range(int lo, int hi) { return lo + static_cast<int>(below(static_cast<uint32_t>(hi - lo + 1))); }
    bool chance(int percent) { return below(100) < static_cast<uint32_t>(percent); }

private:
    uint64_t state;
};

struct Call {
    char kind;            // 'o' open, 'c' close, 'r' read, 's' seek
    unsigned int arg;     // bytes asked, or seek position
    unsigned int got;     // bytes delivered
    TAVI_RESULT result;
};

class ScriptedFile : public File {
public:
    // The file's bytes: `contents` when set, else patternByte(i) for
    // i < dataSize.
    unsigned int dataSize = 0;
    std::vector<unsigned char> contents;
    bool unknownSize = false;    // reallyOpen reports 0xFFFFFFFF
    bool eofWithBytes = true;    // a read that meets the end returns END_OF_FILE with its bytes
    Rng* shortRng = nullptr;     // random short deliveries (OK with fewer bytes)
    int shortPercent = 0;
    std::vector<unsigned int> caps;  // caps[i] limits read call i (0: none)
    int failReadCall = -1;
    TAVI_RESULT failReadResult = RESULT_FILE_BAD;
    int failSeekCall = -1;
    TAVI_RESULT openResult = RESULT_OK;
    TAVI_RESULT closeResult = RESULT_OK;
    bool log = true;

    unsigned int pos = 0;
    int reads = 0;
    int seeks = 0;
    std::vector<Call> calls;

    unsigned int size() const { return contents.empty() ? dataSize : static_cast<unsigned int>(contents.size()); }
    unsigned char byteAt(unsigned int i) const { return contents.empty() ? patternByte(i) : contents[i]; }

    TAVI_RESULT reallyOpen(const char*, unsigned int* reported) override {
        record('o', 0, 0, openResult);
        if (openResult != RESULT_OK) return openResult;
        pos = 0;
        *reported = unknownSize ? kUnknown : size();
        return RESULT_OK;
    }
    TAVI_RESULT reallyClose() override {
        record('c', 0, 0, closeResult);
        return closeResult;
    }
    TAVI_RESULT reallyRead(void* buffer, unsigned int asked, unsigned int* read) override {
        const int index = reads++;
        if (index == failReadCall) {
            *read = 0;
            record('r', asked, 0, failReadResult);
            return failReadResult;
        }
        const unsigned int avail = pos < size() ? size() - pos : 0;
        unsigned int n = asked < avail ? asked : avail;
        bool capped = false;
        if (index < static_cast<int>(caps.size()) && caps[index] && caps[index] < n) {
            n = caps[index];
            capped = true;
        } else if (shortRng && n > 1 && shortRng->chance(shortPercent)) {
            n = 1 + shortRng->below(n - 1);
            capped = true;
        }
        unsigned char* out = static_cast<unsigned char*>(buffer);
        for (unsigned int i = 0; i < n; ++i) out[i] = byteAt(pos + i);
        pos += n;
        TAVI_RESULT r = RESULT_OK;
        if (!capped && n < asked && (eofWithBytes || n == 0)) r = RESULT_END_OF_FILE;
        *read = n;
        record('r', asked, n, r);
        return r;
    }
    TAVI_RESULT reallySeek(unsigned int position) override {
        const int index = seeks++;
        TAVI_RESULT r = index == failSeekCall ? RESULT_SEEK_FAILED : RESULT_OK;
        record('s', position, 0, r);
        if (r == RESULT_OK) pos = position;
        return r;
    }

    std::vector<Call> readCalls() const {
        std::vector<Call> out;
        for (const Call& c : calls)
            if (c.kind == 'r') out.push_back(c);
        return out;
    }

private:
    void record(char kind, unsigned int arg, unsigned int got, TAVI_RESULT r) {
        if (log) calls.push_back(Call{kind, arg, got, r});
    }
};

// A hook-mode pool as TAVI::gGlobal's pool; every test ends with the
// pool's bytes back where they started.
class FileTest : public ::testing::Test {
protected:
    void SetUp() override {
        saved = TAVI::gGlobal;
        TAVI::gGlobal = &globals;
        startBytes = pool.bytesInUse;
    }
    void TearDown() override {
        EXPECT_EQ(pool.bytesInUse, startBytes) << "pool bytes left behind";
        TAVI::gGlobal = saved;
    }

    // Opens `f` with block size `block` (0 = unbuffered) and the rest as
    // given; fails the test when open fails.
    void openFile(ScriptedFile& f, int block, unsigned int length = 0, const char* key = nullptr) {
        ASSERT_EQ(f.init(0, block), RESULT_OK);
        ASSERT_EQ(f.open("scripted", length, false, key), RESULT_OK);
    }

    TAVI::MemPool pool;
    EngineGlobals globals{nullptr, &pool};
    EngineGlobals* saved = nullptr;
    int startBytes = 0;
};

// --- The model.

// What the reader must see: the bytes at absolute positions, byte order
// reversed and descrambled exactly as the file describes them, and the
// window arithmetic in unsigned 32-bit terms.
struct Reference {
    unsigned int B = 0;
    bool stream = false;        // not seekable
    bool unknown = false;       // a stream without a length until its end
    unsigned int dataSize = 0;
    std::vector<unsigned char> key;

    unsigned int P = 0, startOffset = 0, length = 0, openedLength = 0, reportedLength = 0;
    unsigned int R = 0;         // a stream's requested end: one block past the last block fetched
    bool swap = false;

    unsigned int end() const { return length + startOffset; }

    TAVI_RESULT seek(int offset, int mode) {
        if (static_cast<unsigned int>(mode) > 2) return RESULT_INVALID_PARAM;
        unsigned int base = mode == 0 ? startOffset : mode == 1 ? P : end();
        unsigned int target = base + static_cast<unsigned int>(offset);
        if (target > end()) target = offset < 0 ? 0 : end();
        if (stream) {
            if (R == 0 && target >= B) return RESULT_SEEK_FAILED;
            if (R != 0 && (target < R - B || static_cast<uint64_t>(target) >= static_cast<uint64_t>(R) + B))
                return RESULT_SEEK_FAILED;
        }
        P = target;
        return RESULT_OK;
    }

    void setStartOffset(unsigned int offset) {
        startOffset = offset;
        length = openedLength + offset > reportedLength ? reportedLength - offset : openedLength;
    }

    // Fills `out` with the expected bytes; returns the result, sets count.
    TAVI_RESULT read(unsigned int size, unsigned int count, std::vector<unsigned char>& out, unsigned int& delivered,
                     unsigned int& elements) {
        if (size == 0) return RESULT_INVALID_PARAM;
        uint64_t product = static_cast<uint64_t>(size) * count;
        if (product > 0x7FFFFFFFull) return RESULT_INVALID_PARAM;
        unsigned int total = static_cast<unsigned int>(product);
        bool isShort = false;
        if (static_cast<uint64_t>(P) + total > end()) {
            if (P > end()) return RESULT_FILE_BAD;
            total = end() - P;
            isShort = true;
        }
        const unsigned int avail = P < dataSize ? dataSize - P : 0;
        delivered = total < avail ? total : avail;
        const bool dataCut = delivered < total;
        if (dataCut) isShort = true;
        out.assign(delivered, 0);
        for (unsigned int i = 0; i < delivered; ++i) out[i] = patternByte(P + i);
        if (swap && (size == 2 || size == 4))
            for (unsigned int i = 0; i + size <= delivered; i += size)
                for (unsigned int j = 0; j < size / 2; ++j) std::swap(out[i + j], out[i + size - 1 - j]);
        if (!key.empty())
            for (unsigned int i = 0; i < delivered; ++i)
                out[i] = reverseBits(static_cast<unsigned char>(out[i] ^ key[(P + i) % key.size()]));
        if (stream && total > 0) {
            const unsigned int last = dataCut ? P + delivered : P + delivered - 1;
            const uint64_t fetched = (static_cast<uint64_t>(last) / B + 1) * B;
            if (fetched > R) R = static_cast<unsigned int>(fetched);
        }
        if (unknown && length == kUnknown && reportedLength == kUnknown && R > dataSize) {
            // The fill that met the end fixed the length.
            reportedLength = openedLength = dataSize;
            length = dataSize - startOffset;
        }
        P += delivered;
        elements = delivered / size;
        return isShort ? RESULT_END_OF_FILE : RESULT_OK;
    }
};

struct ModelConfig {
    int block;
    bool stream;
    bool unknown;
};

class EngineModel : public FileTest, public ::testing::WithParamInterface<ModelConfig> {};

TEST_P(EngineModel, RandomSequencesMatchReference) {
    const ModelConfig config = GetParam();
    const int kRuns = 60;
    const int kSteps = 250;
    for (int run = 0; run < kRuns; ++run) {
        const uint64_t seed = 1000003ull * static_cast<unsigned int>(config.block + 1) + run * 7 +
                              (config.stream ? 100000 : 0) + (config.unknown ? 200000 : 0);
        Rng rng(seed);
        Rng shortRng(seed ^ 0xABCDEF);
        const unsigned int B = static_cast<unsigned int>(config.block);
        const unsigned int scale = B > 64 ? 6 * B : B > 1 ? 40 * B + 300 : 400;

        ScriptedFile f;
        f.log = false;
        f.dataSize = rng.below(scale + 1);
        f.unknownSize = config.unknown;
        f.eofWithBytes = rng.chance(50);
        if (rng.chance(40)) {
            f.shortRng = &shortRng;
            f.shortPercent = 30;
        }
        Reference ref;
        ref.B = B;
        ref.stream = config.stream;
        ref.unknown = config.unknown;
        ref.dataSize = f.dataSize;

        std::string key;
        if (rng.chance(50)) {
            const int n = rng.range(1, 40);
            for (int i = 0; i < n; ++i) key.push_back(static_cast<char>(rng.range(1, 255)));
            for (int i = 0; i < n && i < 32; ++i) ref.key.push_back(static_cast<unsigned char>(key[i]));
        }
        unsigned int openLength = 0;
        if (!config.unknown && f.dataSize > 0 && rng.chance(30)) openLength = 1 + rng.below(f.dataSize);

        ASSERT_EQ(f.init(0, config.block), RESULT_OK);
        f.seekable = !config.stream;
        ASSERT_EQ(f.open("model", openLength, false, key.empty() ? nullptr : key.c_str()), RESULT_OK);
        ref.reportedLength = config.unknown ? kUnknown : f.dataSize;
        ref.length = openLength ? openLength : ref.reportedLength;
        ref.openedLength = ref.length;

        std::vector<unsigned char> expect;
        std::vector<unsigned char> got(scale + 64);
        for (int step = 0; step < kSteps; ++step) {
            std::ostringstream what;
            const int op = rng.below(100);
            bool ok = true;
            if (op < 35) {
                unsigned int size = rng.chance(70) ? static_cast<unsigned int>(rng.range(1, 4)) : rng.below(9) + 1;
                unsigned int bytes = rng.chance(20) ? rng.below(scale + 10) : rng.below(B > 1 ? 2 * B + 10 : 40);
                unsigned int count = bytes / size;
                if (rng.chance(2)) size = 0;
                if (rng.chance(2)) count = 0x80000000u / (size ? size : 1) + 1;
                const uint64_t asked = static_cast<uint64_t>(size) * count;
                if (asked <= 0x7FFFFFFFull && asked > got.size()) got.resize(static_cast<size_t>(asked));
                what << "read(" << size << ", " << count << ") at " << ref.P;
                unsigned int delivered = 0, elements = 0;
                TAVI_RESULT want = ref.read(size, count, expect, delivered, elements);
                const unsigned int sentinel = 0xDEADBEEF;
                unsigned int n = sentinel;
                TAVI_RESULT r = f.read(got.data(), size, count, &n);
                ok = r == want;
                if (ok && want != RESULT_INVALID_PARAM && want != RESULT_FILE_BAD) {
                    ok = n == elements && memcmp(got.data(), expect.data(), delivered) == 0;
                } else if (ok) {
                    ok = n == sentinel;
                }
                if (!ok) what << " -> result " << r << " (want " << want << "), count " << n << " (want " << elements
                              << ")";
            } else if (op < 50) {
                const int kind = rng.below(12);
                static const unsigned int widths[12] = {1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 4, 4};
                const unsigned int w = widths[kind];
                what << "typed reader " << kind << " at " << ref.P;
                unsigned int delivered = 0, elements = 0;
                TAVI_RESULT want = ref.read(w, 1, expect, delivered, elements);
                unsigned char raw[4] = {0, 0, 0, 0};
                if (want == RESULT_OK || want == RESULT_END_OF_FILE) memcpy(raw, expect.data(), delivered);
                uint32_t u = 0;
                memcpy(&u, raw, 4);
                int64_t wantValue;
                switch (kind) {
                case 0: case 1: case 2: wantValue = raw[0]; break;
                case 3: case 4: case 5: wantValue = static_cast<signed char>(raw[0]); break;
                case 6: case 7: wantValue = static_cast<uint16_t>(u); break;
                case 8: case 9: wantValue = static_cast<int16_t>(u); break;
                case 10: wantValue = u; break;
                default: wantValue = static_cast<int32_t>(u); break;
                }
                int64_t value = 0;
                TAVI_RESULT r;
                switch (kind) {
                case 0: { unsigned char v = 0xAA; r = f.getByte(&v); value = v; break; }
                case 1: { unsigned short v = 0xAAAA; r = f.getByte(&v); value = v; break; }
                case 2: { unsigned int v = 0xAAAAAAAA; r = f.getByte(&v); value = v; break; }
                case 3: { signed char v = 0x2A; r = f.getByte(&v); value = v; break; }
                case 4: { short v = 0x2AAA; r = f.getByte(&v); value = v; break; }
                case 5: { int v = 0x2AAAAAAA; r = f.getByte(&v); value = v; break; }
                case 6: { unsigned short v = 0xAAAA; r = f.getWord(&v); value = v; break; }
                case 7: { unsigned int v = 0xAAAAAAAA; r = f.getWord(&v); value = v; break; }
                case 8: { short v = 0x2AAA; r = f.getWord(&v); value = v; break; }
                case 9: { int v = 0x2AAAAAAA; r = f.getWord(&v); value = v; break; }
                case 10: { unsigned int v = 0xAAAAAAAA; r = f.getDword(&v); value = v; break; }
                default: { int v = 0x2AAAAAAA; r = f.getDword(&v); value = v; break; }
                }
                ok = r == want && value == wantValue;
                if (!ok) what << " -> result " << r << " value " << value << " (want " << want << ", " << wantValue << ")";
            } else if (op < 80) {
                int mode = rng.below(3);
                if (rng.chance(3)) mode = rng.chance(50) ? 3 : -1;
                const int span = static_cast<int>(scale) + 100;
                int offset = rng.range(-span, span);
                if (rng.chance(20)) offset = rng.range(-static_cast<int>(B) - 3, static_cast<int>(B) + 3);
                what << "seek(" << offset << ", " << mode << ") from " << ref.P;
                TAVI_RESULT want = ref.seek(offset, mode);
                TAVI_RESULT r = f.seek(offset, mode);
                ok = r == want;
                if (!ok) what << " -> " << r << " (want " << want << ")";
            } else if (op < 88) {
                if (!config.unknown || ref.reportedLength != kUnknown) {
                    unsigned int offset = rng.below(ref.dataSize + 50);
                    what << "setStartOffset(" << offset << ")";
                    ref.setStartOffset(offset);
                    ok = f.setStartOffset(offset) == RESULT_OK;
                }
            } else if (op < 93) {
                ref.swap = !ref.swap;
                f.swapBytes = ref.swap;
                what << "swap " << ref.swap;
            } else {
                what << "getSize";
                unsigned int size = 0;
                ok = f.getSize(&size) == RESULT_OK && size == ref.length;
            }

            unsigned int told = 0, start = 0;
            const bool stepOk = ok;
            ok = ok && f.tell(&told) == RESULT_OK && told == ref.P - ref.startOffset;
            ok = ok && f.getStartOffset(&start) == RESULT_OK && start == ref.startOffset;
            ok = ok && f.length == ref.length && f.openedLength == ref.openedLength &&
                 f.reportedLength == ref.reportedLength;
            if (ok && f.bufferSize != 0) {
                ok = f.bufferPosition == f.currentPosition % f.bufferSize;
                if (!ok) what << " (bufferPosition " << f.bufferPosition << " off the position)";
            }
            if (ok && config.stream) ok = f.requestedEnd == ref.R;
            if (ok && f.keyLength != 0) {
                ok = static_cast<unsigned int>(f.keyPosition) == f.currentPosition % f.keyLength;
                if (!ok) what << " (keyPosition " << f.keyPosition << " off the position)";
            }
            if (!ok) {
                ADD_FAILURE() << "block " << config.block << (config.stream ? " stream" : "")
                              << (config.unknown ? " unknown length" : "") << ", seed " << seed << ", step " << step
                              << ": " << what.str() << "; tell " << told << " want " << ref.P - ref.startOffset
                              << ", length " << f.length << " want " << ref.length << ", R " << f.requestedEnd
                              << " want " << ref.R << ", data " << ref.dataSize << (stepOk ? "" : " (step result)") << ", opened " << f.openedLength << " want "
                              << ref.openedLength << ", reported " << f.reportedLength << " want " << ref.reportedLength
                              << ", start " << start << " want " << ref.startOffset;
                break;
            }
        }
        EXPECT_EQ(f.close(), RESULT_OK);
        EXPECT_EQ(pool.bytesInUse, startBytes);
        if (HasFailure()) return;
    }
}

INSTANTIATE_TEST_SUITE_P(Files, EngineModel,
                         ::testing::Values(ModelConfig{1, false, false}, ModelConfig{7, false, false},
                                           ModelConfig{64, false, false}, ModelConfig{2048, false, false},
                                           ModelConfig{0, false, false}, ModelConfig{1, true, false},
                                           ModelConfig{7, true, false}, ModelConfig{64, true, false},
                                           ModelConfig{2048, true, false}, ModelConfig{7, true, true},
                                           ModelConfig{64, true, true}, ModelConfig{2048, true, true}),
                         [](const ::testing::TestParamInfo<ModelConfig>& info) {
                             std::string name = "Block" + std::to_string(info.param.block);
                             if (info.param.stream) name += "Stream";
                             if (info.param.unknown) name += "NoLength";
                             return name;
                         });

}  // namespace
