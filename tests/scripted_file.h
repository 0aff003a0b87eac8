// What the file engine's tests share: the scripted subclass, which serves a
// known byte pattern, records every primitive call and injects failures,
// short deliveries and end-of-file with bytes; the pool fixture; and the
// plain reference that the model tests check every result against.
#ifndef TAVI_TEST_SCRIPTED_FILE_H
#define TAVI_TEST_SCRIPTED_FILE_H

#include <gtest/gtest.h>

#include <stdint.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "tavi.h"
#include "test_rng.h"

namespace scripted {

using TAVI::File;

const unsigned int kUnknown = 0xFFFFFFFFu;

// Byte i of every scripted file: a hash, so that a byte taken from the
// wrong position is all but certain to differ.
inline unsigned char patternByte(unsigned int i) {
    uint32_t x = i * 2654435761u + 0x9E3779B9u;
    x ^= x >> 15;
    x *= 0x2C1B3C6Du;
    x ^= x >> 12;
    return static_cast<unsigned char>(x ^ (x >> 24));
}

inline unsigned char reverseBits(unsigned char b) {
    unsigned char r = 0;
    for (int i = 0; i < 8; ++i)
        if (b & (1 << i)) r |= static_cast<unsigned char>(0x80 >> i);
    return r;
}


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
    // Double-buffered: B is the new block size, the buffer holds two, and
    // a stream's R follows the read-ahead (see visit).
    bool doubled = false;

    unsigned int end() const { return length + startOffset; }
    unsigned int S() const { return doubled ? 2 * B : B; }
    bool lengthKnown() const { return !(unknown && length == kUnknown && reportedLength == kUnknown); }

    // Double buffering: the block at `pos` is entered by the reader. The
    // pair [R - 2B, R) is held. Entering its newer block asks for the next
    // one unless the data ended in it (a short block) or a stream has been
    // asked for its whole window. A position at or past R is filled on the
    // reader's thread, and the other block of the pair follows at once
    // (filled, asked for, or left empty where the data ended), except for a
    // stream asked for its whole window.
    void visit(unsigned int pos) {
        auto whole = [&](uint64_t blockEnd) { return blockEnd <= dataSize; };
        auto toTheEnd = [&](uint64_t r) { return lengthKnown() && r >= static_cast<uint64_t>(length) + startOffset; };
        if (R > pos && R - pos > B) return;
        if (R > pos) {
            if (whole(R) && !toTheEnd(R)) R += B;
            return;
        }
        const bool firstHalf = R % (2 * B) == 0;
        R += B;
        if (!whole(R) || !firstHalf || !stream || !toTheEnd(R)) R += B;
    }
    // enableDoubleBuffer on a stream: the window empties and fills again
    // from the start.
    void startDouble(unsigned int newBlock) {
        B = newBlock;
        doubled = true;
        if (stream) {
            R = 0;
            visit(P);
            fixLengthAtTheEnd();
        }
    }
    void fixLengthAtTheEnd() {
        if (unknown && length == kUnknown && reportedLength == kUnknown && R > dataSize) {
            // The fill that met the end fixed the length.
            reportedLength = openedLength = dataSize;
            length = dataSize - startOffset;
        }
    }

    TAVI_RESULT seek(int offset, int mode) {
        if (static_cast<unsigned int>(mode) > 2) return RESULT_INVALID_PARAM;
        unsigned int base = mode == 0 ? startOffset : mode == 1 ? P : end();
        unsigned int target = base + static_cast<unsigned int>(offset);
        if (target > end()) target = offset < 0 ? 0 : end();
        if (stream) {
            if (R == 0 && target >= B) return RESULT_SEEK_FAILED;
            const unsigned int low = R >= S() ? R - S() : 0;
            if (R != 0 && (target < low || static_cast<uint64_t>(target) >= static_cast<uint64_t>(R) + B))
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
            if (doubled) {
                visit(P);
                for (uint64_t pos = (static_cast<uint64_t>(P) / B + 1) * B; pos <= last; pos += B)
                    visit(static_cast<unsigned int>(pos));
            } else {
                const uint64_t fetched = (static_cast<uint64_t>(last) / B + 1) * B;
                if (fetched > R) R = static_cast<unsigned int>(fetched);
            }
        }
        fixLengthAtTheEnd();
        P += delivered;
        elements = delivered / size;
        return isShort ? RESULT_END_OF_FILE : RESULT_OK;
    }
};


}  // namespace scripted

#endif
