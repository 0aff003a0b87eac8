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

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tavi.h"
#include "test_rng.h"

#include "scripted_file.h"

namespace {

using namespace scripted;
// One set of parameters for the model test. block goes to init, with 0 for an unbuffered file;
// stream makes the file unseekable before open; unknown hides the length from it. The
// instantiation below pairs unknown with streams and never gives a stream block 0, because open
// refuses a stream without a buffer.
struct ModelConfig {
    int block;
    bool stream;
    bool unknown;
};

class EngineModel : public FileTest, public ::testing::WithParamInterface<ModelConfig> {};

// Each run opens a ScriptedFile and a Reference with the same parameters, applies one random
// operation at a time to both, and compares the result and then the state after every step. Both
// sides must get the same operation with the same arguments, so a new operation has to be added to
// the engine call and the reference call together.
TEST_P(EngineModel, RandomSequencesMatchReference) {
    const ModelConfig config = GetParam();
    const int kRuns = 150;
    const int kSteps = 250;
    for (int run = 0; run < kRuns; ++run) {
        // The seed depends on the parameters and the run alone, so a reported failure can be
        // replayed. For a plain file with block 64 and run 2 it is 1000003 * 65 + 14 = 65000209.
        // The additions for run and flags stay below 1000003, so no two configurations share a
        // seed.
        const uint64_t seed = 1000003ull * static_cast<unsigned int>(config.block + 1) + run * 7 +
                              (config.stream ? 100000 : 0) + (config.unknown ? 200000 : 0);
        Rng rng(seed);
        // Short deliveries draw from a generator of their own. If they drew from rng, the number
        // of primitive calls the engine makes would shift the choice of the operations that
        // follow.
        Rng shortRng(seed ^ 0xABCDEF);
        const unsigned int B = static_cast<unsigned int>(config.block);
        // The scale bounds the file size and the offsets so that a run crosses many blocks: 12288
        // for block 2048, 2860 for block 64, 580 for block 7, and 400 for block 1 or no buffer.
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
        // The reference needs the block size and the stream flags besides the data size, because
        // how far a stream may seek depends on its blocks and a hidden length becomes known only
        // at the end.
        Reference ref;
        ref.B = B;
        ref.stream = config.stream;
        ref.unknown = config.unknown;
        ref.dataSize = f.dataSize;

        std::string key;
        if (rng.chance(50)) {
            const int n = rng.range(1, 40);
            // Zero is left out of the key bytes because the key is handed over as a C string,
            // which a zero would cut short. The reference would then hold a longer key than the
            // engine.
            for (int i = 0; i < n; ++i) key.push_back(static_cast<char>(rng.range(1, 255)));
            // The limit of 32 key bytes is applied here by hand. A key of 40 characters leaves 32
            // entries in ref.key, which is the keyLength that DescramblingByteRules expects.
            for (int i = 0; i < n && i < 32; ++i) ref.key.push_back(static_cast<unsigned char>(key[i]));
        }
        unsigned int openLength = 0;
        // 0 means that no length is given. Otherwise the window is 1 to dataSize bytes, so it
        // never reaches past the data here; longer windows are covered by the tables further down.
        if (!config.unknown && f.dataSize > 0 && rng.chance(30)) openLength = 1 + rng.below(f.dataSize);

        ASSERT_EQ(f.init(0, config.block), RESULT_OK);
        // This must come before open, which looks at seekable when it decides whether to refuse an
        // unbuffered stream.
        f.seekable = !config.stream;
        ASSERT_EQ(f.open("model", openLength, false, key.empty() ? nullptr : key.c_str()), RESULT_OK);
        ref.reportedLength = config.unknown ? kUnknown : f.dataSize;
        // Without an opening length the window is as long as the file reports, and that is
        // kUnknown for a stream that hides its length.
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
                // Most requests stay near two blocks, 0 to 137 bytes for block 64, so they fall on
                // both sides of the limit where direct reads begin. Dividing by size can give a
                // count of 0, which is a case worth having.
                unsigned int bytes = rng.chance(20) ? rng.below(scale + 10) : rng.below(B > 1 ? 2 * B + 10 : 40);
                unsigned int count = bytes / size;
                if (rng.chance(2)) size = 0;
                // This makes the total just exceed 0x7FFFFFFF: size 3 gives a count of 715827883
                // and a total of 2147483649. Such a read has to be refused before it copies, so
                // the buffer is not grown for it.
                if (rng.chance(2)) count = 0x80000000u / (size ? size : 1) + 1;
                const uint64_t asked = static_cast<uint64_t>(size) * count;
                if (asked <= 0x7FFFFFFFull && asked > got.size()) got.resize(static_cast<size_t>(asked));
                what << "read(" << size << ", " << count << ") at " << ref.P;
                unsigned int delivered = 0, elements = 0;
                TAVI_RESULT want = ref.read(size, count, expect, delivered, elements);
                // The sentinel shows whether read stored a count at all. After INVALID_PARAM and
                // FILE_BAD the caller's variable must be left as it was; after other results it
                // must hold the number of whole elements.
                const unsigned int sentinel = 0xDEADBEEF;
                unsigned int n = sentinel;
                TAVI_RESULT r = f.read(got.data(), size, count, &n);
                ok = r == want;
                if (ok && want != RESULT_INVALID_PARAM && want != RESULT_FILE_BAD) {
                    // The comparison covers the delivered bytes, not elements times size. With
                    // three bytes left and elements of two, the count is 1 but all three bytes
                    // reach the buffer.
                    ok = n == elements && (delivered == 0 || memcmp(got.data(), expect.data(), delivered) == 0);
                } else if (ok) {
                    ok = n == sentinel;
                }
                if (!ok) what << " -> result " << r << " (want " << want << "), count " << n << " (want " << elements
                              << ")";
            } else if (op < 50) {
                // Twelve readers by number: 0 to 5 are the getByte overloads, 6 to 9 getWord, 10
                // and 11 getDword. widths gives the bytes each one takes, and both switches below
                // must keep to this numbering.
                const int kind = rng.below(12);
                static const unsigned int widths[12] = {1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 4, 4};
                const unsigned int w = widths[kind];
                what << "typed reader " << kind << " at " << ref.P;
                unsigned int delivered = 0, elements = 0;
                TAVI_RESULT want = ref.read(w, 1, expect, delivered, elements);
                // Bytes that the file could not deliver stay 0, so a four-byte read with one byte
                // left expects that byte and three zeros.
                unsigned char raw[4] = {0, 0, 0, 0};
                if (delivered > 0) memcpy(raw, expect.data(), delivered);
                uint32_t u = 0;
                // The bytes are taken in host order, and the casts below use the low half of u as
                // the first two bytes. That holds on a little-endian host only. No swap is done
                // here, as ref.read is expected to have applied it.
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
                // The outputs start from patterns that are not a possible default. A reader that
                // stored only the low byte of an int would leave 0x2AAAAA80 instead of -128 for
                // the byte 0x80, and one that stored nothing would leave the pattern.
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
                // The value is compared whatever the result is, so a typed read that gets no bytes
                // must still store 0.
                ok = r == want && value == wantValue;
                if (!ok) what << " -> result " << r << " value " << value << " (want " << want << ", " << wantValue << ")";
            } else if (op < 80) {
                int mode = rng.below(3);
                // Modes 3 and -1 lie just outside the valid 0 to 2 on either side. They must be
                // refused and leave the position alone, which the state check after the step
                // confirms.
                if (rng.chance(3)) mode = rng.chance(50) ? 3 : -1;
                const int span = static_cast<int>(scale) + 100;
                int offset = rng.range(-span, span);
                // One offset in five lies within a block and three bytes of zero, -67 to 67 for
                // block 64. In relative mode these short moves land inside the buffered block or
                // just across its edges.
                if (rng.chance(20)) offset = rng.range(-static_cast<int>(B) - 3, static_cast<int>(B) + 3);
                what << "seek(" << offset << ", " << mode << ") from " << ref.P;
                TAVI_RESULT want = ref.seek(offset, mode);
                TAVI_RESULT r = f.seek(offset, mode);
                ok = r == want;
                if (!ok) what << " -> " << r << " (want " << want << ")";
            } else if (op < 88) {
                // A stream whose length is still unknown gets no window move, and the step then
                // only repeats the state check. Once its end has been read, the length is known
                // and moves are allowed. The offset may lie up to 49 bytes past the data.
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
            // Remembers whether the operation itself matched, so that the message can tell a wrong
            // result from a wrong state left behind by a right result.
            const bool stepOk = ok;
            // tell is relative to the window start and unsigned. A position of 50 with the window
            // at 100 must therefore read as 0xFFFFFFCE, on both sides.
            ok = ok && f.tell(&told) == RESULT_OK && told == ref.P - ref.startOffset;
            ok = ok && f.getStartOffset(&start) == RESULT_OK && start == ref.startOffset;
            ok = ok && f.length == ref.length && f.openedLength == ref.openedLength &&
                 f.reportedLength == ref.reportedLength;
            // Invariant of a buffered file: the place in the buffer is the position modulo the
            // block size, so position 150 with block 64 is at 22. Seeks, fills and direct reads
            // all have to keep it. Unbuffered files are left out, as the modulo would divide by
            // zero.
            if (ok && f.bufferSize != 0) {
                ok = f.bufferPosition == f.currentPosition % f.bufferSize;
                if (!ok) what << " (bufferPosition " << f.bufferPosition << " off the position)";
            }
            if (ok && config.stream) ok = f.requestedEnd == ref.R;
            if (ok && f.keyLength != 0) {
                // The key runs along absolute file positions, not along the window or the reads:
                // with a key of 5 bytes, position 12 uses key byte 2. If a seek did not move
                // keyPosition as well, every later byte would come out wrong.
                ok = static_cast<unsigned int>(f.keyPosition) == f.currentPosition % f.keyLength;
                if (!ok) what << " (keyPosition " << f.keyPosition << " off the position)";
            }
            // Only the first mismatch is reported, because engine and reference have parted by
            // then and later steps would compare unrelated states. The file is still closed and
            // the pool still checked after the break.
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
        // One failing run ends this configuration, so its remaining seeds do not bury the first
        // message.
        if (HasFailure()) return;
    }
}

// Block 1 puts a block edge at every byte, and 7 keeps the arithmetic off powers of two, where a
// mask would pass for a modulo.
INSTANTIATE_TEST_SUITE_P(Files, EngineModel,
                         ::testing::Values(ModelConfig{1, false, false}, ModelConfig{7, false, false},
                                           ModelConfig{64, false, false}, ModelConfig{2048, false, false},
                                           ModelConfig{0, false, false}, ModelConfig{1, true, false},
                                           ModelConfig{7, true, false}, ModelConfig{64, true, false},
                                           ModelConfig{2048, true, false}, ModelConfig{7, true, true},
                                           ModelConfig{64, true, true}, ModelConfig{2048, true, true}),
                         [](const ::testing::TestParamInfo<ModelConfig>& info) {
                             // googletest needs unique names of letters and digits here. The last
                             // configuration but two becomes Block7StreamNoLength.
                             std::string name = "Block" + std::to_string(info.param.block);
                             if (info.param.stream) name += "Stream";
                             if (info.param.unknown) name += "NoLength";
                             return name;
                         });

// --- Edges as tables.

// Checks `n` bytes of `out` against the pattern from absolute position `at`.
::testing::AssertionResult bytesFrom(const unsigned char* out, unsigned int n, unsigned int at) {
    // A count of 0 passes without touching out, which lets rows that expect nothing use the same
    // check.
    for (unsigned int i = 0; i < n; ++i)
        if (out[i] != patternByte(at + i))
            return ::testing::AssertionFailure() << "byte " << i << " is " << int(out[i]) << ", file byte " << at + i
                                                 << " is " << int(patternByte(at + i));
    return ::testing::AssertionSuccess();
}

// Opens, moves the window, seeks, perhaps moves the window again, and reads once. The read must
// stop at whichever comes first, the end of the window or the end of the data.
TEST_F(FileTest, WindowClipping) {
    struct Row {
        const char* what;
        // A startOffset of 0 leaves the window where open put it, and seekTo counts from the
        // window start. firstByte below is an absolute file position instead.
        unsigned int dataSize, openLength, startOffset, seekTo;
        int offsetAfterSeek;  // setStartOffset after the seek, -1 none
        unsigned int size, count;
        TAVI_RESULT result;
        unsigned int elements, bytes, firstByte;
    };
    // With the window at 100, seeking to 850 means file byte 950, so 50 of the 1000 bytes are
    // left. Opened with 300 bytes and read from 250 in elements of 4, the 50 bytes left make 12
    // elements, and the odd 2 bytes are delivered too. The FILE_BAD row seeks to 900 in a window
    // of 1000 and then moves the window over 600 bytes, because a seek alone stops at the window's
    // end and could not get outside.
    const Row rows[] = {
        {"crosses the end", 1000, 0, 0, 990, -1, 1, 20, RESULT_END_OF_FILE, 10, 10, 990},
        {"exactly at the end", 1000, 0, 0, 1000, -1, 1, 1, RESULT_END_OF_FILE, 0, 0, 0},
        {"odd byte left for size 2", 1000, 0, 0, 997, -1, 2, 5, RESULT_END_OF_FILE, 1, 3, 997},
        {"whole window", 1000, 0, 0, 0, -1, 1, 1000, RESULT_OK, 1000, 1000, 0},
        {"window start 100", 1000, 0, 100, 0, -1, 1, 50, RESULT_OK, 50, 50, 100},
        {"window start 100 clips at the file's end", 1000, 0, 100, 850, -1, 1, 100, RESULT_END_OF_FILE, 50, 50, 950},
        {"opened 1000 on 600 bytes, start 100: 500 bytes", 600, 1000, 100, 400, -1, 1, 200, RESULT_END_OF_FILE, 100,
         100, 500},
        {"opened shorter than the file", 1000, 300, 0, 250, -1, 4, 20, RESULT_END_OF_FILE, 12, 50, 250},
        {"position beyond the window", 600, 1000, 0, 900, 100, 1, 10, RESULT_FILE_BAD, 0, 0, 0},
        {"large request through the direct path", 9000, 0, 0, 0, -1, 1, 9000, RESULT_OK, 9000, 9000, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ScriptedFile f;
        f.dataSize = row.dataSize;
        openFile(f, 2048, row.openLength);
        if (row.startOffset) {
            ASSERT_EQ(f.setStartOffset(row.startOffset), RESULT_OK);
        }
        ASSERT_EQ(f.seek(static_cast<int>(row.seekTo), 0), RESULT_OK);
        if (row.offsetAfterSeek >= 0) {
            ASSERT_EQ(f.setStartOffset(static_cast<unsigned int>(row.offsetAfterSeek)), RESULT_OK);
        }
        // The eight extra bytes keep out[row.bytes] inside the vector when the whole request is
        // delivered, so the check for a write past the end works in every row.
        std::vector<unsigned char> out(row.size * row.count + 8, 0xEE);
        unsigned int n = 0xDEAD;
        EXPECT_EQ(f.read(out.data(), row.size, row.count, &n), row.result);
        // A position outside the window is refused before the count is stored, unlike an end of
        // file, which stores what it got.
        if (row.result == RESULT_FILE_BAD) {
            EXPECT_EQ(n, 0xDEADu);
        } else {
            EXPECT_EQ(n, row.elements);
            EXPECT_TRUE(bytesFrom(out.data(), row.bytes, row.firstByte));
            EXPECT_EQ(out[row.bytes], 0xEE) << "a byte past the delivered ones was written";
        }
        EXPECT_EQ(f.close(), RESULT_OK);
    }
}

// Seeks are clamped to the file start and the window end rather than refused; only an unknown mode
// is an error, and it leaves the position unchanged.
TEST_F(FileTest, SeekModesAndNegativeOffsets) {
    struct Row {
        const char* what;
        unsigned int startOffset, from;  // window start, position (window-relative) before the seek
        int offset, mode;
        TAVI_RESULT result;
        unsigned int tell;
    };
    // A 1000-byte file.
    const Row rows[] = {
        {"mode 3", 0, 500, 0, 3, RESULT_INVALID_PARAM, 500},
        {"mode -1", 0, 500, 0, -1, RESULT_INVALID_PARAM, 500},
        {"past the end from the end", 0, 0, 10, 2, RESULT_OK, 1000},
        {"back from the end", 0, 0, -10, 2, RESULT_OK, 990},
        {"before the start at window 0", 0, 500, -10, 0, RESULT_OK, 0},
        {"before the window start 100", 100, 0, -50, 0, RESULT_OK, 0xFFFFFFCEu},
        {"relative forward", 0, 500, 10, 1, RESULT_OK, 510},
        {"relative back past 0", 0, 500, -2000, 1, RESULT_OK, 0},
        {"absolute past the end", 0, 0, 2000, 0, RESULT_OK, 1000},
        {"end of a shifted window", 100, 0, 0, 2, RESULT_OK, 900},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ScriptedFile f;
        f.dataSize = 1000;
        openFile(f, 64);
        ASSERT_EQ(f.setStartOffset(row.startOffset), RESULT_OK);
        ASSERT_EQ(f.seek(static_cast<int>(row.from), 0), RESULT_OK);
        EXPECT_EQ(f.seek(row.offset, row.mode), row.result);
        unsigned int told = 0;
        ASSERT_EQ(f.tell(&told), RESULT_OK);
        EXPECT_EQ(told, row.tell);
        // Whatever the seek did, the next read gives the bytes at the position.
        unsigned char out[8];
        unsigned int n = 0;
        // Unsigned addition undoes the wrap in tell: 0xFFFFFFCE + 100 is 50 again.
        const unsigned int at = told + row.startOffset;
        const TAVI_RESULT r = f.read(out, 1, 8, &n);
        // The largest position below 1000 that a row reaches is 990, so eight bytes are still
        // there in full. At 1000 the read reports the end and a count of 0.
        if (at < 1000) {
            EXPECT_EQ(r, RESULT_OK);
            EXPECT_EQ(n, 8u);
            EXPECT_TRUE(bytesFrom(out, n, at));
        } else {
            EXPECT_EQ(r, RESULT_END_OF_FILE);
            EXPECT_EQ(n, 0u);
        }
        EXPECT_EQ(f.close(), RESULT_OK);
    }
    unsigned int* none = nullptr;
    ScriptedFile f;
    // These calls refuse a null output on a file that was never opened.
    EXPECT_EQ(f.tell(none), RESULT_INVALID_PARAM);
    EXPECT_EQ(f.getStartOffset(none), RESULT_INVALID_PARAM);
    EXPECT_EQ(f.getSize(none), RESULT_INVALID_PARAM);
}

// A stream cannot go back for data, so a seek is accepted only inside the block in the buffer or
// the one after it, which the next fill can still bring.
TEST_F(FileTest, StreamSeekLimits) {
    const unsigned int B = 64;
    struct Row {
        const char* what;
        unsigned int readFirst;  // bytes read before the seek
        unsigned int target;
        TAVI_RESULT result;
    };
    // After one byte, block 0 is in the buffer and targets 0 to 127 are accepted. After 65 bytes
    // it holds block 1, so 64 to 191 are accepted: 63 has been overwritten, and 192 would skip a
    // block. Before the first read nothing is in the buffer and only block 0, the next to come,
    // can be reached.
    const Row rows[] = {
        {"before the first read, last byte of block 0", 0, B - 1, RESULT_OK},
        {"before the first read, block 1", 0, B, RESULT_SEEK_FAILED},
        {"first block in, back to 0", 1, 0, RESULT_OK},
        {"first block in, last byte of block 1", 1, 2 * B - 1, RESULT_OK},
        {"first block in, block 2", 1, 2 * B, RESULT_SEEK_FAILED},
        {"two blocks in, block 0", B + 1, B - 1, RESULT_SEEK_FAILED},
        {"two blocks in, start of block 1", B + 1, B, RESULT_OK},
        {"two blocks in, last byte of block 2", B + 1, 3 * B - 1, RESULT_OK},
        {"two blocks in, block 3", B + 1, 3 * B, RESULT_SEEK_FAILED},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ScriptedFile f;
        f.dataSize = 1000;
        ASSERT_EQ(f.init(0, static_cast<int>(B)), RESULT_OK);
        f.seekable = false;
        ASSERT_EQ(f.open("stream", 0, false, nullptr), RESULT_OK);
        std::vector<unsigned char> out(B * 4);
        unsigned int n = 0;
        if (row.readFirst) {
            ASSERT_EQ(f.read(out.data(), 1, row.readFirst, &n), RESULT_OK);
        }
        // A refused seek must leave the position where it was, so that the stream can still be
        // read on from there.
        const unsigned int before = f.currentPosition;
        EXPECT_EQ(f.seek(static_cast<int>(row.target), 0), row.result);
        EXPECT_EQ(f.currentPosition, row.result == RESULT_OK ? row.target : before);
        // An accepted target reads right, a forward one by the next fill.
        ASSERT_EQ(f.read(out.data(), 1, 10, &n), RESULT_OK);
        EXPECT_TRUE(bytesFrom(out.data(), 10, f.currentPosition - 10));
        for (const Call& c : f.calls) EXPECT_NE(c.kind, 's') << "a stream was repositioned";
        EXPECT_EQ(f.close(), RESULT_OK);
    }
}

// A request larger than a block is read straight into the caller's memory for its whole blocks,
// and the remainder goes through the buffer. The list of primitive calls shows both the split and
// the absence of extra reads.
TEST_F(FileTest, LargeRequestSplitsIntoDirectReadAndOneFill) {
    struct Row {
        unsigned int start, request;
        std::vector<unsigned int> asked;  // the primitive reads, in order
    };
    // From 100, the first fill serves 1948 bytes up to the block edge at 2048. Of the 3052 left,
    // one whole block is read directly, and the last 1004 come out of another fill. From 0, a
    // request of 5000 is two blocks directly and 904 through a fill. The data is long enough that
    // no request meets the end.
    const Row rows[] = {
        {0, 5000, {4096, 2048}},
        {0, 4096, {4096}},
        {0, 2049, {2048, 2048}},   // one whole block direct, the last byte through a fill
        {0, 2048, {2048}},         // not above a block: through the buffer
        {100, 5000, {2048, 2048, 2048}},  // off the grid: a fill, one block direct, a fill
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(::testing::Message() << row.start << " + " << row.request);
        ScriptedFile f;
        f.dataSize = 20000;
        openFile(f, 2048);
        ASSERT_EQ(f.seek(static_cast<int>(row.start), 0), RESULT_OK);
        std::vector<unsigned char> out(row.request);
        unsigned int n = 0;
        ASSERT_EQ(f.read(out.data(), 1, row.request, &n), RESULT_OK);
        EXPECT_EQ(n, row.request);
        EXPECT_TRUE(bytesFrom(out.data(), n, row.start));
        std::vector<unsigned int> asked;
        for (const Call& c : f.readCalls()) asked.push_back(c.arg);
        EXPECT_EQ(asked, row.asked);
        EXPECT_EQ(f.close(), RESULT_OK);
    }
}

TEST_F(FileTest, EndOfFileWithBytesOnTheDirectPath) {
    // Window 5000 over 3000 bytes: the direct read meets the end.
    struct Row {
        bool eofWithBytes;
        TAVI_RESULT first;
        unsigned int firstCount, tellAfter;
    };
    const Row rows[] = {
        // Bytes that come with END_OF_FILE are not counted and P stays.
        {true, RESULT_END_OF_FILE, 0, 0},
        // Bytes that come with OK are counted; the end comes from the next fill.
        {false, RESULT_END_OF_FILE, 3000, 3000},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.eofWithBytes);
        ScriptedFile f;
        f.dataSize = 3000;
        f.eofWithBytes = row.eofWithBytes;
        // The opening length of 5000 makes the engine ask for bytes beyond the 3000 there are.
        // With the true length it would clip the request beforehand and never meet the end inside
        // the direct read.
        openFile(f, 2048, 5000);
        std::vector<unsigned char> out(5000);
        unsigned int n = 0;
        EXPECT_EQ(f.read(out.data(), 1, 5000, &n), row.first);
        EXPECT_EQ(n, row.firstCount);
        // 4096 is the two whole blocks of 2048 that fit into 5000, which confirms that the request
        // took the direct path.
        EXPECT_EQ(f.readCalls().front().arg, 4096u);
        // Starts at 1 because 0 is one of the expected answers, so a tell that stores nothing is
        // noticed.
        unsigned int told = 1;
        ASSERT_EQ(f.tell(&told), RESULT_OK);
        EXPECT_EQ(told, row.tellAfter);
        EXPECT_EQ(f.bufferPosition, f.currentPosition % f.bufferSize);
        // Everything stays readable afterwards, from anywhere.
        for (unsigned int at : {0u, 2047u, 2048u, 2990u}) {
            ASSERT_EQ(f.seek(static_cast<int>(at), 0), RESULT_OK);
            ASSERT_EQ(f.read(out.data(), 1, 3000 - at, &n), RESULT_OK) << at;
            EXPECT_EQ(n, 3000 - at);
            EXPECT_TRUE(bytesFrom(out.data(), n, at)) << at;
        }
        // The last pass of the loop ended exactly at byte 3000, so nothing is left, although the
        // window was opened for more.
        EXPECT_EQ(f.read(out.data(), 1, 10, &n), RESULT_END_OF_FILE);
        EXPECT_EQ(n, 0u);
        EXPECT_EQ(f.close(), RESULT_OK);
    }
}

TEST_F(FileTest, ShortDirectReadKeepsTheBufferOnTheBlockGrid) {
    // The first primitive read (the direct one, asked 4096) delivers less.
    for (unsigned int cap : {1u, 100u, 2047u, 2048u, 3000u, 4095u}) {
        SCOPED_TRACE(cap);
        ScriptedFile f;
        f.dataSize = 20000;
        f.caps = {cap};
        openFile(f, 2048);
        std::vector<unsigned char> out(5000);
        unsigned int n = 0;
        ASSERT_EQ(f.read(out.data(), 1, 5000, &n), RESULT_OK);
        EXPECT_EQ(n, 5000u);
        EXPECT_TRUE(bytesFrom(out.data(), n, 0));
        EXPECT_EQ(f.readCalls().front().arg, 4096u);
        // A short delivery can stop inside a block: with 3000 bytes the position is 952 into the
        // second block. The engine must not go on as if it stood on a block edge, or the following
        // fills would put bytes in the wrong places of the buffer.
        EXPECT_EQ(f.bufferPosition, f.currentPosition % f.bufferSize);
        // Back into what the short read delivered, then on past it.
        for (unsigned int at : {cap - 1, cap, 4095u, 4999u}) {
            // cap - 1 is the last byte of the short delivery and cap the first after it, so a gap
            // or an overlap at the seam shows here. 4095 and 4999 do the same for the end of the
            // second block and of the request.
            ASSERT_EQ(f.seek(static_cast<int>(at), 0), RESULT_OK);
            ASSERT_EQ(f.read(out.data(), 1, 300, &n), RESULT_OK);
            EXPECT_TRUE(bytesFrom(out.data(), 300, at)) << at;
        }
        EXPECT_EQ(f.close(), RESULT_OK);
    }
}

TEST_F(FileTest, DirectReadLeavesItsLastBlockInTheBuffer) {
    // A seek back into the last block that a direct read delivered is
    // served from the buffer, and gives that block's bytes.
    ScriptedFile f;
    f.dataSize = 20000;
    openFile(f, 2048);
    std::vector<unsigned char> out(4096);
    unsigned int n = 0;
    ASSERT_EQ(f.read(out.data(), 1, 4096, &n), RESULT_OK);
    const size_t callsBefore = f.calls.size();
    ASSERT_EQ(f.seek(4000, 0), RESULT_OK);
    // Bytes 4000 to 4095 are the rest of the second block. One byte more would need a fill and
    // spoil the call count below.
    ASSERT_EQ(f.read(out.data(), 1, 96, &n), RESULT_OK);
    EXPECT_TRUE(bytesFrom(out.data(), 96, 4000));
    // The count covers repositions as well as reads, so the seek must not have touched the
    // underlying file either.
    EXPECT_EQ(f.calls.size(), callsBefore) << "the block was read again";
    EXPECT_EQ(f.deliveredEnd, 4096u);
    EXPECT_EQ(f.close(), RESULT_OK);
}

// Reads the same file in different pieces and compares with bytes worked out from absolute
// positions. Buffered and direct reads must both descramble, and neither may restart the key at
// its own beginning.
TEST_F(FileTest, DescramblingIsIndependentOfReadSizes) {
    // The key holds bytes above 0x7F, which turn negative where char is signed. The expectation
    // casts to unsigned char for that reason.
    const char* key = "k3y-\x01\x7f\x80\xfe";
    ScriptedFile f;
    f.dataSize = 9000;
    openFile(f, 64, 0, key);
    const unsigned int n = static_cast<unsigned int>(strlen(key));
    std::vector<unsigned char> expect(9000);
    // A stored byte is combined with the key byte at its position modulo the key length, and then
    // its bits are reversed. The key has 8 bytes, so file byte 13 uses key byte 5.
    for (unsigned int i = 0; i < 9000; ++i)
        expect[i] = reverseBits(static_cast<unsigned char>(patternByte(i) ^ static_cast<unsigned char>(key[i % n])));
    // Pieces up to 64 fit one block and go through the buffer, while 65 and more include direct
    // reads. 3 and 7 do not divide the key or the block, so the read edges wander across both.
    for (unsigned int piece : {1u, 3u, 7u, 64u, 65u, 5000u, 9000u}) {
        SCOPED_TRACE(piece);
        ASSERT_EQ(f.seek(0, 0), RESULT_OK);
        std::vector<unsigned char> out(9000);
        unsigned int done = 0, got = 0;
        while (done < 9000) {
            const unsigned int want = std::min(piece, 9000 - done);
            ASSERT_EQ(f.read(out.data() + done, 1, want, &got), RESULT_OK);
            done += got;
        }
        EXPECT_EQ(out, expect);
        // And after seeks to arbitrary places.
        for (unsigned int at : {8999u, 13u, 4096u, 1u}) {
            // A byte read after a jump is right only if the seek also set the key position. Byte
            // 8999, for example, needs key byte 7, far from where the preceding read stopped.
            unsigned char b = 0;
            ASSERT_EQ(f.seek(static_cast<int>(at), 0), RESULT_OK);
            ASSERT_EQ(f.getByte(&b), RESULT_OK);
            EXPECT_EQ(b, expect[at]) << at;
        }
    }
    EXPECT_EQ(f.close(), RESULT_OK);
}

TEST_F(FileTest, DescramblingByteRules) {
    // A 40-character key uses its first 32.
    const std::string key = "abcdefghijklmnopqrstuvwxyzABCDEF0123456789";
    struct Row {
        const char* what;
        unsigned char flip;   // stored byte = key byte ^ flip
        unsigned char value;  // what every byte reads as
    };
    // The exclusive or with the key leaves only the flipped bits, and the reversal then mirrors
    // them: 0x01 becomes 0x80 and 0x80 becomes 0x01, while 0x00 and 0xFF are their own mirror
    // images.
    const Row rows[] = {{"equal to the key byte", 0x00, 0x00}, {"differs in bit 0", 0x01, 0x80},
                        {"differs in bit 7", 0x80, 0x01}, {"all bits differ", 0xFF, 0xFF}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ScriptedFile f;
        // The stored bytes go three times through the first 32 key characters. If the engine used
        // a longer key, the bytes from 32 on would no longer come out as one constant value. Block
        // 7 keeps the blocks out of step with the key.
        for (int i = 0; i < 96; ++i) f.contents.push_back(static_cast<unsigned char>(key[i % 32] ^ row.flip));
        openFile(f, 7, 0, key.c_str());
        EXPECT_EQ(f.keyLength, 32);
        unsigned char out[96];
        unsigned int n = 0;
        ASSERT_EQ(f.read(out, 1, 96, &n), RESULT_OK);
        for (unsigned char b : out) ASSERT_EQ(b, row.value);
        EXPECT_EQ(f.close(), RESULT_OK);
    }
    // An empty key leaves descrambling off.
    ScriptedFile f;
    f.dataSize = 10;
    openFile(f, 7, 0, "");
    EXPECT_EQ(f.keyLength, 0);
    unsigned char out[10];
    unsigned int n = 0;
    ASSERT_EQ(f.read(out, 1, 10, &n), RESULT_OK);
    EXPECT_TRUE(bytesFrom(out, 10, 0));
    EXPECT_EQ(f.close(), RESULT_OK);
}

// Reads a stream of hidden length to its end. Until then the length is kUnknown; afterwards the
// window, the opened and the reported length must all be the number of bytes that came.
TEST_F(FileTest, StreamWithoutLengthGetsItsLengthAtItsEnd) {
    struct Row {
        unsigned int dataSize, block;
        bool eofWithBytes;
        unsigned int request;
    };
    // Requests above the block size meet the end on the direct path, the small ones inside a fill.
    // In the row with requests of 7, fourteen reads give 98 bytes and the fifteenth brings the
    // last 2 together with END_OF_FILE.
    const Row rows[] = {
        {100, 64, true, 1000},   // ends mid-block with bytes and END_OF_FILE
        {100, 64, false, 1000},  // ends mid-block, END_OF_FILE on the next call
        {128, 64, true, 1000},   // ends on a block boundary
        {0, 64, true, 10},       // empty stream
        {100, 64, true, 7},      // small reads up to the end
        {5000, 2048, true, 4096},
        {1, 1, true, 3},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(::testing::Message() << row.dataSize << " bytes, block " << row.block << ", request "
                                          << row.request << (row.eofWithBytes ? "" : ", late end"));
        ScriptedFile f;
        f.dataSize = row.dataSize;
        f.unknownSize = true;
        f.eofWithBytes = row.eofWithBytes;
        ASSERT_EQ(f.init(0, static_cast<int>(row.block)), RESULT_OK);
        f.seekable = false;
        ASSERT_EQ(f.open("stream", 0, false, nullptr), RESULT_OK);
        EXPECT_EQ(f.length, kUnknown);
        std::vector<unsigned char> out(row.request + 16, 0xEE);
        unsigned int total = 0, n = 0;
        TAVI_RESULT r = RESULT_OK;
        while (r == RESULT_OK) {
            // The marker is restored before each read. Otherwise bytes of the previous pass would
            // lie behind n and the check for stale bytes would mean nothing.
            std::fill(out.begin(), out.end(), 0xEE);
            r = f.read(out.data(), 1, row.request, &n);
            ASSERT_TRUE(bytesFrom(out.data(), n, total));
            // Only the stream's own bytes: nothing past them is written.
            ASSERT_EQ(out[n], 0xEE) << "stale buffer bytes were copied at " << total + n;
            // The final read counts too, since END_OF_FILE can come with the last bytes.
            total += n;
        }
        EXPECT_EQ(r, RESULT_END_OF_FILE);
        EXPECT_EQ(total, row.dataSize);
        EXPECT_EQ(f.length, row.dataSize);
        EXPECT_EQ(f.openedLength, row.dataSize);
        EXPECT_EQ(f.reportedLength, row.dataSize);
        unsigned int size = 0;
        ASSERT_EQ(f.getSize(&size), RESULT_OK);
        EXPECT_EQ(size, row.dataSize);
        // The end stays the end: another request must not start the stream over or return a count
        // left from before.
        EXPECT_EQ(f.read(out.data(), 1, 1, &n), RESULT_END_OF_FILE);
        EXPECT_EQ(n, 0u);
        EXPECT_EQ(f.close(), RESULT_OK);
    }
}

// Follows deliveredEnd and percentBuffered through fills and seeks. deliveredEnd is the file
// position behind the last byte fetched, and the percentage is what lies ahead of the position as
// a share of one block, cut to a whole number.
TEST_F(FileTest, DeliveredEndIsExactOnTheReadersThread) {
    ScriptedFile f;
    f.dataSize = 1000;
    openFile(f, 64);
    unsigned char out[600];
    unsigned int n = 0;
    ASSERT_EQ(f.read(out, 1, 10, &n), RESULT_OK);
    // Ten bytes were asked for, but a fill fetches the whole block, so the end of the delivered
    // data is 64.
    EXPECT_EQ(f.deliveredEnd, 64u);
    EXPECT_EQ(f.percentBuffered, 100);  // the fill's last update: 64 bytes ahead of P = 0
    ASSERT_EQ(f.read(out, 1, 1, &n), RESULT_OK);
    EXPECT_EQ(f.percentBuffered, 84);  // (64 - 10) / 64, at the refill check
    ASSERT_EQ(f.seek(300, 0), RESULT_OK);
    ASSERT_EQ(f.read(out, 1, 1, &n), RESULT_OK);
    // Byte 300 lies in the block from 256 to 319, and the fill fetches that block from its start.
    EXPECT_EQ(f.deliveredEnd, 320u);
    ASSERT_EQ(f.read(out, 1, 1, &n), RESULT_OK);
    EXPECT_EQ(f.percentBuffered, 29);  // (320 - 301) / 64
    ASSERT_EQ(f.seek(960, 0), RESULT_OK);
    ASSERT_EQ(f.read(out, 1, 10, &n), RESULT_OK);
    EXPECT_EQ(f.deliveredEnd, 1000u);  // the last block holds 40 bytes
    ASSERT_EQ(f.read(out, 1, 100, &n), RESULT_END_OF_FILE);
    // The previous read left the position at 970, so 30 of the 1000 bytes remain.
    EXPECT_EQ(n, 30u);
    EXPECT_EQ(f.close(), RESULT_OK);
}

TEST_F(FileTest, ReadsPastTheDataOfALongerWindowStopAtTheData) {
    // A window longer than the file: reads through the buffer end with the
    // data, never with stale buffer bytes.
    ScriptedFile f;
    f.dataSize = 100;
    openFile(f, 64, 500);
    unsigned char out[300];
    memset(out, 0xEE, sizeof(out));
    unsigned int n = 0;
    ASSERT_EQ(f.seek(50, 0), RESULT_OK);
    // The first 14 bytes come from block 0, and the next fill brings only the 36 bytes from 64 to
    // 99. The rest of the buffer still holds bytes of block 0, which must not be passed off as
    // file data, so the count is 50.
    EXPECT_EQ(f.read(out, 1, 60, &n), RESULT_END_OF_FILE);
    EXPECT_EQ(n, 50u);
    EXPECT_TRUE(bytesFrom(out, 50, 50));
    EXPECT_EQ(out[50], 0xEE);
    EXPECT_EQ(f.close(), RESULT_OK);
}

// Checks byte order, sign extension and the handling of missing bytes for each typed reader on
// four known bytes.
TEST_F(FileTest, TypedReaders) {
    // Bytes 0x80 0xFF 0x01 0x7F, then the end.
    struct Row {
        const char* what;
        int kind;
        bool swap;
        unsigned int at;
        TAVI_RESULT result;
        int64_t value;
    };
    // The first byte is the lowest: 0x80 0xFF is 0xFF80 as a word, and 0x80FF when swapped. The
    // signed overloads extend the sign, so getWord gives -128 in an int but 0xFF80 in an unsigned
    // int. The swapped signed word is -32513. With three bytes left, a dword is 0x007F01FF.
    const Row rows[] = {
        {"getByte(unsigned char)", 0, false, 0, RESULT_OK, 0x80},
        {"getByte(unsigned short)", 1, false, 0, RESULT_OK, 0x80},
        {"getByte(unsigned int)", 2, false, 1, RESULT_OK, 0xFF},
        {"getByte(signed char)", 3, false, 0, RESULT_OK, -128},
        {"getByte(short)", 4, false, 1, RESULT_OK, -1},
        {"getByte(int)", 5, false, 0, RESULT_OK, -128},
        {"getByte(int) ignores swap", 5, true, 0, RESULT_OK, -128},
        {"getWord(unsigned short)", 6, false, 0, RESULT_OK, 0xFF80},
        {"getWord(unsigned short) swapped", 6, true, 0, RESULT_OK, 0x80FF},
        {"getWord(unsigned int)", 7, false, 0, RESULT_OK, 0xFF80},
        {"getWord(short)", 8, false, 0, RESULT_OK, -128},
        {"getWord(int)", 9, false, 0, RESULT_OK, -128},
        {"getWord(int) swapped", 9, true, 0, RESULT_OK, static_cast<int16_t>(0x80FF)},
        {"getWord(int) positive", 9, false, 2, RESULT_OK, 0x7F01},
        {"getDword(unsigned int)", 10, false, 0, RESULT_OK, 0x7F01FF80},
        {"getDword(unsigned int) swapped", 10, true, 0, RESULT_OK, 0x80FF017F},
        {"getDword(int) swapped", 11, true, 0, RESULT_OK, static_cast<int32_t>(0x80FF017Fu)},
        // At the end the temporary was cleared: missing bytes read as 0.
        {"getWord one byte left", 6, false, 3, RESULT_END_OF_FILE, 0x7F},
        {"getDword three bytes left", 10, false, 1, RESULT_END_OF_FILE, 0x7F01FF},
        {"getDword at the end", 11, false, 4, RESULT_END_OF_FILE, 0},
        {"getByte at the end", 5, false, 4, RESULT_END_OF_FILE, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ScriptedFile f;
        f.contents = {0x80, 0xFF, 0x01, 0x7F};
        openFile(f, 2048);
        f.swapBytes = row.swap;
        ASSERT_EQ(f.seek(static_cast<int>(row.at), 0), RESULT_OK);
        int64_t value = 0;
        TAVI_RESULT r;
        switch (row.kind) {
        // Each output starts as a run of 0x55, so a reader that leaves the value alone at the end
        // of the file, or fills only part of a wide type, fails the comparison.
        case 0: { unsigned char v = 0x55; r = f.getByte(&v); value = v; break; }
        case 1: { unsigned short v = 0x5555; r = f.getByte(&v); value = v; break; }
        case 2: { unsigned int v = 0x55555555; r = f.getByte(&v); value = v; break; }
        case 3: { signed char v = 0x55; r = f.getByte(&v); value = v; break; }
        case 4: { short v = 0x5555; r = f.getByte(&v); value = v; break; }
        case 5: { int v = 0x55555555; r = f.getByte(&v); value = v; break; }
        case 6: { unsigned short v = 0x5555; r = f.getWord(&v); value = v; break; }
        case 7: { unsigned int v = 0x55555555; r = f.getWord(&v); value = v; break; }
        case 8: { short v = 0x5555; r = f.getWord(&v); value = v; break; }
        case 9: { int v = 0x55555555; r = f.getWord(&v); value = v; break; }
        case 10: { unsigned int v = 0x55555555; r = f.getDword(&v); value = v; break; }
        default: { int v = 0x55555555; r = f.getDword(&v); value = v; break; }
        }
        EXPECT_EQ(r, row.result);
        EXPECT_EQ(value, row.value);
        EXPECT_EQ(f.close(), RESULT_OK);
    }
}

// A refused read must happen before anything else: no count stored, no movement and no primitive
// call.
TEST_F(FileTest, InvalidReadsChangeNothing) {
    struct Row {
        const char* what;
        bool nullBuffer;
        unsigned int size, count;
        TAVI_RESULT result;
    };
    // The total has to be checked before it is cut to 32 bits. 0x10000 times 0x10001 would wrap to
    // 0x10000 and 0x10000 times 0x10000 to 0, and both would look like harmless requests for a
    // buffer that is far too small.
    const Row rows[] = {
        {"null buffer", true, 1, 1, RESULT_INVALID_PARAM},
        {"element size 0", false, 0, 5, RESULT_INVALID_PARAM},
        {"negative total", false, 1, 0x80000000u, RESULT_INVALID_PARAM},
        {"product wraps to a small value", false, 0x10000, 0x10001, RESULT_INVALID_PARAM},
        {"product wraps to 0", false, 0x10000, 0x10000, RESULT_INVALID_PARAM},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ScriptedFile f;
        f.dataSize = 100;
        openFile(f, 64);
        // A position other than 0 lets the test notice a refused read that resets it.
        ASSERT_EQ(f.seek(5, 0), RESULT_OK);
        unsigned char out[16];
        unsigned int n = 0xDEAD;
        EXPECT_EQ(f.read(row.nullBuffer ? nullptr : out, row.size, row.count, &n), row.result);
        EXPECT_EQ(n, 0xDEADu);
        EXPECT_EQ(f.currentPosition, 5u);
        EXPECT_TRUE(f.readCalls().empty());
        EXPECT_EQ(f.close(), RESULT_OK);
    }
}

TEST_F(FileTest, UnbufferedStreamIsRefused) {
    ScriptedFile f;
    f.dataSize = 100;
    ASSERT_EQ(f.init(0, 0), RESULT_OK);
    f.seekable = false;
    EXPECT_EQ(f.open("stream", 0, false, nullptr), RESULT_INVALID_PARAM);
    EXPECT_TRUE(f.calls.empty()) << "reallyOpen was called";

    // Made unseekable after open: read refuses too.
    f.seekable = true;
    // The refused open left the object usable, so the same one can be opened as an ordinary file.
    ASSERT_EQ(f.open("file", 0, false, nullptr), RESULT_OK);
    f.seekable = false;
    unsigned char out[4];
    unsigned int n = 0xDEAD;
    EXPECT_EQ(f.read(out, 1, 4, &n), RESULT_INVALID_PARAM);
    EXPECT_EQ(n, 0xDEADu);
    EXPECT_TRUE(f.readCalls().empty());
    EXPECT_EQ(f.close(), RESULT_OK);
}

TEST_F(FileTest, ReadsOfAFileThatIsNotOpenAreRefused) {
    ScriptedFile f;
    f.dataSize = 100;
    unsigned char out[4];
    unsigned int n = 0;
    EXPECT_EQ(f.read(out, 1, 4, &n), RESULT_INVALID_PARAM);  // never opened
    openFile(f, 64);
    // The second open is refused without disturbing the first, as the successful close on the next
    // line shows.
    EXPECT_EQ(f.open("again", 0, false, nullptr), RESULT_INVALID_PARAM);  // already open
    EXPECT_EQ(f.close(), RESULT_OK);
    EXPECT_EQ(f.read(out, 1, 4, &n), RESULT_INVALID_PARAM);  // closed
    EXPECT_TRUE(f.readCalls().empty());
}

// Makes a chosen primitive call fail and checks which error and count the caller sees, and that
// the error persists until the file is closed and opened again.
TEST_F(FileTest, PrimitiveFailures) {
    struct Row {
        const char* what;
        // The indexes count from 0, so a failReadCall of 1 fails the second primitive read, and -1
        // fails none. countStored says whether read still writes its count despite the error.
        int failReadCall, failSeekCall;
        unsigned int seekTo, request;
        bool countStored;
    };
    const Row rows[] = {
        {"a fill fails", 0, -1, 0, 10, true},
        {"a fill fails after a block was copied", 1, -1, 0, 100, true},
        {"a direct read fails", 0, -1, 0, 5000, false},
        {"the reset before a direct read fails", -1, 0, 2048, 5000, false},
        {"the reset before a fill fails", -1, 0, 100, 10, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ScriptedFile f;
        f.dataSize = 20000;
        f.failReadCall = row.failReadCall;
        f.failSeekCall = row.failSeekCall;
        // With block 2048 the request of 5000 takes the direct path; the small requests use block
        // 64. Reading 100 bytes with that block needs two primitive reads, so when the second
        // fails, 64 bytes have already been delivered.
        openFile(f, row.request > 2048 ? 2048 : 64);
        // This succeeds even in the rows with a failing primitive seek. A buffered file only notes
        // the new position here, and the underlying file is moved by the read that follows.
        ASSERT_EQ(f.seek(static_cast<int>(row.seekTo), 0), RESULT_OK);
        std::vector<unsigned char> out(row.request);
        unsigned int n = 0xDEAD;
        const TAVI_RESULT want = row.failSeekCall >= 0 ? RESULT_SEEK_FAILED : RESULT_FILE_BAD;
        EXPECT_EQ(f.read(out.data(), 1, row.request, &n), want);
        if (row.countStored)
            EXPECT_EQ(n, row.failReadCall == 1 ? 64u : 0u);
        else
            EXPECT_EQ(n, 0xDEADu);
        // The underlying position is lost: the failure stays reported,
        // whatever the next request looks like, until the file is opened again.
        for (unsigned int later : {1u, 5000u}) {
            // One byte would go through the buffer and 5000 directly, so both paths have to report
            // the earlier failure instead of reading from an unknown place.
            std::vector<unsigned char> more(later);
            EXPECT_EQ(f.read(more.data(), 1, later, &n), want) << later;
        }
        EXPECT_EQ(f.close(), RESULT_OK);
        ASSERT_EQ(f.open("again", 0, false, nullptr), RESULT_OK);
        // Opening again clears the stored error and starts at byte 0, not at the position where
        // the failure happened.
        ASSERT_EQ(f.read(out.data(), 1, 10, &n), RESULT_OK);
        EXPECT_TRUE(bytesFrom(out.data(), 10, 0));
        EXPECT_EQ(f.close(), RESULT_OK);
    }
}

TEST_F(FileTest, UnbufferedFileFollowsEveryPosition) {
    ScriptedFile f;
    f.dataSize = 3000;
    openFile(f, 0, 5000);
    std::vector<unsigned char> out(5000);
    unsigned int n = 0;
    // The end comes with bytes: they are not counted, and the next read
    // starts at the position again.
    EXPECT_EQ(f.read(out.data(), 1, 5000, &n), RESULT_END_OF_FILE);
    EXPECT_EQ(n, 0u);
    ASSERT_EQ(f.read(out.data(), 1, 10, &n), RESULT_OK);
    EXPECT_TRUE(bytesFrom(out.data(), 10, 0));
    // A failed seek: the next read seeks again before it reads.
    f.failSeekCall = f.seeks;
    EXPECT_EQ(f.seek(100, 0), RESULT_SEEK_FAILED);
    ASSERT_EQ(f.read(out.data(), 1, 10, &n), RESULT_OK);
    // The position became 100 although seek reported an error, which is why the bytes come from
    // there.
    EXPECT_TRUE(bytesFrom(out.data(), 10, 100));
    EXPECT_EQ(f.close(), RESULT_OK);
}

// --- Open, close and the pool.

TAVI_RESULT noteOpen(const char*, int flag, unsigned int* size, void** handle, void** context);
// Holds one line per callback. Its address also serves as handle and context, so the close
// callback can check that both are handed back unchanged. Tests that compare the log must clear it
// first.
std::vector<std::string> callbackLog;
TAVI_RESULT noteOpen(const char* name, int flag, unsigned int* size, void** handle, void** context) {
    callbackLog.push_back(std::string("open ") + name + " " + std::to_string(flag) + " " + std::to_string(*size));
    *handle = &callbackLog;
    *context = &callbackLog;
    return RESULT_OK;
}
// Writes \"bad\" when the handle or the context is not what noteOpen gave out, so a mix-up shows
// in the comparison of the log.
TAVI_RESULT noteClose(void* handle, void* context) {
    callbackLog.push_back(std::string("close ") + (handle == &callbackLog && context == &callbackLog ? "ok" : "bad"));
    return RESULT_OK;
}
// The callback watches the reads without supplying data: the output pointer must be null, and a
// call that passes one is logged as bad.
TAVI_RESULT noteRead(void* handle, void*, unsigned int count, unsigned int* out, void*) {
    callbackLog.push_back("read " + std::to_string(count) + (handle == &callbackLog && !out ? "" : " bad"));
    return RESULT_OK;
}
TAVI_RESULT noteSeek(void*, unsigned int position, void*) {
    callbackLog.push_back("seek " + std::to_string(position));
    return RESULT_OK;
}

void* failingAlloc(unsigned int, unsigned int) { return nullptr; }

TEST_F(FileTest, OpenWithoutRoomInThePool) {
    ScriptedFile f;
    f.dataSize = 100;
    char before[] = "before";
    ASSERT_EQ(f.setName(before), RESULT_OK);
    // The hook is swapped for the single open call and put back before the checks, so later pool
    // work is not affected.
    const TAVI::MemAllocHook hook = pool.allocHook;
    pool.allocHook = failingAlloc;
    EXPECT_EQ(f.open("scripted", 0, false, nullptr), RESULT_OUT_OF_MEMORY);
    pool.allocHook = hook;
    // The buffer is allocated before the underlying file is opened, so running out of memory
    // leaves nothing open that would have to be closed again.
    EXPECT_TRUE(f.calls.empty()) << "reallyOpen was called";
    EXPECT_EQ(f.buffer, nullptr);
    EXPECT_STREQ(f.name, "before");
}

// The buffer already exists when reallyOpen fails. It must go back to the pool, the old name must
// stay, and the user callbacks must not hear of a file that never opened.
TEST_F(FileTest, OpenThatFailsReleasesTheBuffer) {
    static TAVI::UserFileCallbacks callbacks = {noteOpen, noteClose, noteRead, noteSeek};
    ScriptedFile f;
    f.openResult = RESULT_FILE_NOT_FOUND;
    f.userCallbacks = &callbacks;
    char before[] = "before";
    ASSERT_EQ(f.setName(before), RESULT_OK);
    callbackLog.clear();
    EXPECT_EQ(f.open("missing", 0, false, nullptr), RESULT_FILE_NOT_FOUND);
    EXPECT_EQ(f.buffer, nullptr);
    EXPECT_STREQ(f.name, "before");
    EXPECT_TRUE(callbackLog.empty());
    EXPECT_EQ(pool.bytesInUse, startBytes);
    // The same object opens afterwards.
    f.openResult = RESULT_OK;
    f.dataSize = 10;
    ASSERT_EQ(f.open("present", 0, false, nullptr), RESULT_OK);
    EXPECT_STREQ(f.name, "present");
    EXPECT_EQ(f.close(), RESULT_OK);
}

TEST_F(FileTest, CloseReturnsReallyClosesResultAndFreesEverything) {
    for (TAVI_RESULT closeResult : {RESULT_OK, RESULT_FILE_BAD}) {
        ScriptedFile f;
        f.dataSize = 5000;
        f.closeResult = closeResult;
        openFile(f, 2048);
        // Shows that the open file does take pool memory; without this the equality after close
        // would prove nothing.
        EXPECT_GT(pool.bytesInUse, startBytes);
        unsigned char out[100];
        unsigned int n = 0;
        ASSERT_EQ(f.read(out, 1, 100, &n), RESULT_OK);
        // An error from closing the underlying file is passed on, but it must not cut the clean-up
        // short. The buffer is freed in both passes.
        EXPECT_EQ(f.close(), closeResult);
        EXPECT_EQ(f.buffer, nullptr);
        EXPECT_EQ(pool.bytesInUse, startBytes);
    }
}

TEST_F(FileTest, UserCallbacksSeeTheTraffic) {
    static TAVI::UserFileCallbacks callbacks = {noteOpen, noteClose, noteRead, noteSeek};
    ScriptedFile f;
    f.dataSize = 5000;
    ASSERT_EQ(f.init(0, 2048), RESULT_OK);
    f.userCallbacks = &callbacks;
    callbackLog.clear();
    ASSERT_EQ(f.open("watched", 0, true, nullptr), RESULT_OK);
    std::vector<unsigned char> out(5000);
    unsigned int n = 0;
    ASSERT_EQ(f.seek(2048, 0), RESULT_OK);
    ASSERT_EQ(f.read(out.data(), 1, 2952, &n), RESULT_OK);
    EXPECT_EQ(f.close(), RESULT_OK);
    // From 2048, the 2952 bytes are one direct block and the last 904 bytes of the file. The
    // second read is logged as 904, the bytes that block holds, not as the block size. The move
    // appears as an absolute position.
    const std::vector<std::string> want = {"open watched 1 5000", "seek 2048", "read 2048", "read 904", "close ok"};
    EXPECT_EQ(callbackLog, want);
}

TEST_F(FileTest, NameAndMetadata) {
    ScriptedFile f;
    std::string longName(300, 'n');
    ASSERT_EQ(f.setName(&longName[0]), RESULT_OK);
    // The name is cut to 255 characters rather than refused when it is too long.
    EXPECT_EQ(strlen(f.name), 255u);
    EXPECT_EQ(f.setName(nullptr), RESULT_INVALID_PARAM);
    char* got = nullptr;
    EXPECT_EQ(f.getName(&got), RESULT_OK);
    // getName hands out a pointer to the file's own name, not a copy, so a caller sees later
    // changes through it.
    EXPECT_EQ(got, f.name);
    // Any non-null address will do here. It is never followed and only shows that getMetadata
    // leaves the output alone when it finds no tag.
    TAVI::Metadata* metadata = reinterpret_cast<TAVI::Metadata*>(&f);
    EXPECT_EQ(f.getMetadata(&metadata), RESULT_TAG_NOT_FOUND);
    EXPECT_EQ(metadata, reinterpret_cast<TAVI::Metadata*>(&f));
    // open copies at most 255 characters of the name it is given.
    f.dataSize = 1;
    ASSERT_EQ(f.open(longName.c_str(), 0, false, nullptr), RESULT_OK);
    EXPECT_EQ(std::string(f.name), longName.substr(0, 255));
    EXPECT_EQ(f.close(), RESULT_OK);
}

// --- The disk-busy bracket.

// A block-mode pool, whose lock keeps its figures exact under racing threads.
class DiskBusyTest : public FileTest {
protected:
    // The pool is ready before the base fixture's SetUp runs, and TearDown closes it only after
    // the base fixture has finished, so FileTest works on a live pool throughout.
    void SetUp() override {
        memory.resize(1 << 20);
        ASSERT_EQ(pool.init(memory.data(), static_cast<int>(memory.size()), 64), RESULT_OK);
        pool.allocHook = nullptr;
        pool.reallocHook = nullptr;
        pool.freeHook = nullptr;
        FileTest::SetUp();
    }
    void TearDown() override {
        // What the file layer's shut-down does.
        if (File::gFileCrit) {
            EXPECT_EQ(TAVI_OS_CriticalSection_Free(File::gFileCrit), RESULT_OK);
            // With the pointer cleared, the next first bracket creates the section again.
            // RacingFirstCallersAgreeOnOneSection depends on this, as it must start without one.
            File::gFileCrit = nullptr;
        }
        FileTest::TearDown();
        pool.close();
    }
    std::vector<unsigned char> memory;
};

// The section can be entered repeatedly by its owner and is left only after as many exits. The
// busy flag is simpler: it follows the last call, not the depth.
TEST_F(DiskBusyTest, NestsOnOneThreadAndExcludesAnother) {
    int busy = -1;
    EXPECT_EQ(TAVI_File_GetDiskBusy(nullptr), RESULT_INVALID_PARAM);
    ASSERT_EQ(TAVI_File_SetDiskBusy(1), RESULT_OK);
    ASSERT_EQ(TAVI_File_SetDiskBusy(1), RESULT_OK);
    ASSERT_EQ(TAVI_File_GetDiskBusy(&busy), RESULT_OK);
    EXPECT_EQ(busy, 1);

    std::atomic<int> stage{0};
    std::thread other([&] {
        // Set before the blocking call, so the main thread knows that this thread has started.
        // Stage 2 can be reached only after the section was entered.
        stage = 1;
        EXPECT_EQ(TAVI_File_SetDiskBusy(1), RESULT_OK);  // blocks until the main thread has left twice
        stage = 2;
        EXPECT_EQ(TAVI_File_SetDiskBusy(0), RESULT_OK);
    });
    while (stage.load() == 0) std::this_thread::yield();

    ASSERT_EQ(TAVI_File_SetDiskBusy(0), RESULT_OK);
    ASSERT_EQ(TAVI_File_GetDiskBusy(&busy), RESULT_OK);
    EXPECT_EQ(busy, 0) << "the flag drops at the first clearing";
    // Still held once: the other thread must not get in.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The sleep gives the other thread time to enter wrongly. If it were too short, the test could
    // miss an error, but it could not fail without one.
    EXPECT_EQ(stage.load(), 1) << "entered while the first thread still held the section";
    ASSERT_EQ(TAVI_File_SetDiskBusy(0), RESULT_OK);
    other.join();
    EXPECT_EQ(stage.load(), 2);
}

// The section is created by the first bracket, so threads that arrive together could each create
// one. All eight wait for go, which makes them meet in that first call.
TEST_F(DiskBusyTest, RacingFirstCallersAgreeOnOneSection) {
    const int kThreads = 8;
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&] {
            // The main thread waits until ready reaches 8 before it sets go, otherwise early
            // threads could finish before the last one exists and there would be no race.
            ++ready;
            while (!go.load()) std::this_thread::yield();
            if (TAVI_File_SetDiskBusy(1) != RESULT_OK) ++failures;
            if (TAVI_File_SetDiskBusy(0) != RESULT_OK) ++failures;
        });
    while (ready.load() != kThreads) std::this_thread::yield();
    go = true;
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_NE(File::gFileCrit, nullptr);
    EXPECT_EQ(pool.bytesInUse, startBytes) << "the lock came out of the pool";
}

// The lock belongs to no pool. A host may close the block-mode pool that was
// current at the first bracket and set up another over the same memory; the
// lock must neither be counted in either pool nor be found there again,
// wiped, by the next nested bracket. It also works before any pool exists.
TEST(DiskBusyLifetime, LockOutlivesEveryPool) {
    // The global pointer is replaced several times below, so the old value is kept and restored at
    // the end for the tests that follow.
    EngineGlobals* saved = TAVI::gGlobal;
    TAVI::gGlobal = nullptr;
    EXPECT_EQ(TAVI_File_SetDiskBusy(1), RESULT_OK) << "no pool yet";
    EXPECT_EQ(TAVI_File_SetDiskBusy(0), RESULT_OK);

    // Leaked on purpose if a bracket hangs: the stuck thread still points into it.
    unsigned char* memory = new unsigned char[1 << 16];
    bool hung = false;
    // Sessions 0 and 1 use the lock that existed before their pools, each with a fresh pool over
    // the same memory. Session 1 ends by freeing it, so session 2 has to create a new one while a
    // pool is current.
    for (int session = 0; session < 3 && !hung; ++session) {
        SCOPED_TRACE(session);
        TAVI::MemPool pool;
        ASSERT_EQ(pool.init(memory, 1 << 16, 64), RESULT_OK);
        pool.allocHook = nullptr;
        pool.reallocHook = nullptr;
        pool.freeHook = nullptr;
        EngineGlobals globals{nullptr, &pool};
        TAVI::gGlobal = &globals;
        const int start = pool.bytesInUse;

        // Nested brackets on another thread, so that a wiped lock fails the
        // test instead of hanging it.
        std::atomic<int> stage{0};
        // stage counts the calls that returned RESULT_OK, so 4 means that both entries and both
        // exits went through.
        std::thread bracket([&] {
            for (int busy : {1, 1, 0, 0})
                if (TAVI_File_SetDiskBusy(busy) == RESULT_OK) ++stage;
        });
        // Polls for at least five seconds before it gives up. A join here would wait forever for a
        // stuck thread.
        for (int waited = 0; stage.load() < 4 && waited < 5000; ++waited)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (stage.load() < 4) {
            ADD_FAILURE() << "nested disk-busy brackets hung after stage " << stage.load();
            bracket.detach();
            hung = true;
            break;
        }
        bracket.join();
        EXPECT_EQ(pool.bytesInUse, start) << "the lock came out of the pool";
        // The second session ends as the file layer's shut-down ends one.
        if (session == 1 && File::gFileCrit) {
            EXPECT_EQ(TAVI_OS_CriticalSection_Free(File::gFileCrit), RESULT_OK);
            File::gFileCrit = nullptr;
        }
        // The globals and the pool are local to this pass, so the pointer is cleared before they
        // go away.
        TAVI::gGlobal = nullptr;
        pool.close();
    }
    if (!hung) delete[] memory;
    TAVI::gGlobal = saved;
}

}  // namespace
