// Double buffering on file threads, and the file layer's shut-down.
//
// The source is the file engine's scripted subclass made slow on demand: a
// latency per reallyRead, a gate that holds every call from a position on,
// failures from a position on, and a record of which thread made each call.
// First the model: seeded random reads, typed reads and seeks on
// double-buffered files (block sizes, seekable files and streams with and
// without a length) checked byte by byte against the engine's reference.
// Then the switch, thread assignment, the hand-off, failures, close during
// a held fill, many readers on the shared thread, allocation failures and
// the shut-down.
//
// Cross-thread checks wait for what must happen with a generous deadline
// and give the other thread a short while for what must not happen; none
// asserts an upper bound on time.
#include <gtest/gtest.h>

#include <stdint.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "scripted_file.h"

namespace {

using namespace scripted;
using TAVI::FileThread;

const unsigned int kNone = 0xFFFFFFFFu;

template <typename F>
bool eventually(F done) {
    for (int i = 0; i < 10000; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return done();
}

void letOthersRun() { std::this_thread::sleep_for(std::chrono::milliseconds(50)); }

// One reallyRead call as the source saw it.
struct Access {
    unsigned int position;
    unsigned int asked;
    std::thread::id thread;
    int sequence;  // order of events across reads and closes
};

class SlowFile : public ScriptedFile {
public:
    std::atomic<unsigned int> latencyUs{0};
    std::atomic<unsigned int> gateAt{kNone};   // calls from here on wait while the gate is shut
    std::atomic<bool> gateOpen{true};
    std::atomic<bool> holding{false};          // a call waits at the gate
    std::atomic<unsigned int> failFrom{kNone}; // calls from here on fail
    TAVI_RESULT failWith = RESULT_FILE_BAD;
    std::atomic<unsigned int> capEach{0};      // deliver at most this much per call (0: all)

    SlowFile() { log = false; }

    TAVI_RESULT reallyRead(void* buffer, unsigned int asked, unsigned int* read) override {
        const unsigned int at = pos;
        note(at, asked);
        if (at >= gateAt.load() && !gateOpen.load()) {
            holding = true;
            while (!gateOpen.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            holding = false;
        }
        if (const unsigned int us = latencyUs.load()) std::this_thread::sleep_for(std::chrono::microseconds(us));
        if (at >= failFrom.load()) {
            *read = 0;
            endSequence = ++events;
            return failWith;
        }
        const unsigned int cap = capEach.load();
        TAVI_RESULT r = ScriptedFile::reallyRead(buffer, cap && asked > cap ? cap : asked, read);
        endSequence = ++events;
        return r;
    }
    TAVI_RESULT reallyClose() override {
        closeSequence = ++events;
        return ScriptedFile::reallyClose();
    }

    std::vector<Access> accesses() {
        std::lock_guard<std::mutex> hold(mutex);
        return record;
    }

    std::atomic<int> events{0};
    std::atomic<int> endSequence{0};    // the event that ended the last read call
    std::atomic<int> closeSequence{0};

private:
    void note(unsigned int at, unsigned int asked) {
        std::lock_guard<std::mutex> hold(mutex);
        record.push_back(Access{at, asked, std::this_thread::get_id(), ++events});
    }
    std::mutex mutex;
    std::vector<Access> record;
};

// The fill flags settle: no fill requested or running.
void settle(File& f) {
    ASSERT_TRUE(eventually([&] { return !__atomic_load_n(&f.flipBusy, __ATOMIC_ACQUIRE); }));
}

// File threads in the list of all of them.
int fileThreads() {
    int n = 0;
    for (TAVI::LinkedListNode* node = File::gFileThreadHead.next; node != &File::gFileThreadHead; node = node->next)
        ++n;
    return n;
}

// The pool fixture; every test ends with the layer shut down, which gives
// the shared thread back, so the pool is where it started.
class DoubleBuffer : public FileTest {
protected:
    void TearDown() override {
        EXPECT_EQ(File::shutDown(), RESULT_OK);
        EXPECT_EQ(fileThreads(), 0);
        FileTest::TearDown();
    }
    // Opens `f` (block `block`, name `name`) and switches it.
    void openDouble(SlowFile& f, int block, unsigned int wanted, const char* name = "slow") {
        ASSERT_EQ(f.init(0, block), RESULT_OK);
        ASSERT_EQ(f.open(name, 0, false, nullptr), RESULT_OK);
        ASSERT_EQ(f.enableDoubleBuffer(wanted), RESULT_OK);
    }
};

::testing::AssertionResult patternAt(const unsigned char* bytes, unsigned int n, unsigned int at) {
    for (unsigned int i = 0; i < n; ++i)
        if (bytes[i] != patternByte(at + i))
            return ::testing::AssertionFailure() << "byte " << at + i << " is " << int(bytes[i]) << ", want "
                                                 << int(patternByte(at + i));
    return ::testing::AssertionSuccess();
}

unsigned int newBlockFor(unsigned int oldBlock, unsigned int wanted) {
    unsigned int size = wanted < 2048 ? 2048 : wanted;
    if (size < oldBlock) size = oldBlock;
    return size - size % oldBlock;
}

// --- The model.

struct DoubleConfig {
    int block;              // before the switch
    unsigned int wanted;    // asked of enableDoubleBuffer
    bool stream;
    bool unknown;
};

class DoubleModel : public DoubleBuffer, public ::testing::WithParamInterface<DoubleConfig> {};

TEST_P(DoubleModel, RandomSequencesMatchReference) {
    const DoubleConfig config = GetParam();
    const unsigned int oldB = static_cast<unsigned int>(config.block);
    const unsigned int B = newBlockFor(oldB, config.wanted);
    const int kRuns = 40;
    const int kSteps = 200;
    for (int run = 0; run < kRuns; ++run) {
        const uint64_t seed = 7000003ull * (oldB + 1) + config.wanted * 31ull + run * 11 + (config.stream ? 1 : 0) +
                              (config.unknown ? 2 : 0);
        Rng rng(seed);
        Rng shortRng(seed ^ 0x5EED);
        const unsigned int scale = 6 * B;

        SlowFile f;
        f.dataSize = rng.chance(10) ? rng.below(static_cast<int>(B) + 1) : rng.below(static_cast<int>(scale) + 1);
        f.unknownSize = config.unknown;
        f.eofWithBytes = rng.chance(50);
        if (rng.chance(40)) {
            f.shortRng = &shortRng;
            f.shortPercent = 30;
        }
        // Some runs give the file thread time to fall behind the reader.
        if (rng.chance(30)) f.latencyUs = static_cast<unsigned int>(rng.range(20, 300));
        Reference ref;
        ref.B = oldB;
        ref.stream = config.stream;
        ref.unknown = config.unknown;
        ref.dataSize = f.dataSize;
        std::string key;
        if (rng.chance(30)) {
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

        std::vector<unsigned char> expect, got;
        std::ostringstream what;
        auto fail = [&](int step) {
            ADD_FAILURE() << "block " << oldB << "->" << B << (config.stream ? " stream" : "")
                          << (config.unknown ? " unknown length" : "") << ", seed " << seed << ", step " << step
                          << ": " << what.str() << "; data " << ref.dataSize << ", P " << ref.P << ", R "
                          << f.requestedEnd << " want " << ref.R << ", length " << f.length << " want " << ref.length;
        };
        auto doRead = [&](unsigned int size, unsigned int count) {
            what << "read(" << size << ", " << count << ") at " << ref.P;
            unsigned int delivered = 0, elements = 0;
            TAVI_RESULT want = ref.read(size, count, expect, delivered, elements);
            const uint64_t asked = static_cast<uint64_t>(size) * count;
            if (asked <= 0x7FFFFFFFull && asked > got.size()) got.resize(static_cast<size_t>(asked));
            if (got.empty()) got.resize(1);
            const unsigned int sentinel = 0xDEADBEEF;
            unsigned int n = sentinel;
            TAVI_RESULT r = f.read(got.data(), size, count, &n);
            bool ok = r == want;
            if (ok && want != RESULT_INVALID_PARAM && want != RESULT_FILE_BAD)
                ok = n == elements && (delivered == 0 || memcmp(got.data(), expect.data(), delivered) == 0);
            else if (ok)
                ok = n == sentinel;
            if (!ok) {
                what << " -> result " << r << " (want " << want << "), count " << n << " (want " << elements << ")";
                for (unsigned int i = 0; i < delivered; ++i)
                    if (got[i] != expect[i]) {
                        what << ", first wrong byte at +" << i;
                        break;
                    }
            }
            return ok;
        };

        // Before the switch: nothing, or a read inside the first block
        // (a stream can switch only then), or for a seekable file anything.
        if (rng.chance(60)) {
            const unsigned int limit = config.stream ? oldB : scale;
            const unsigned int n = rng.below(static_cast<int>(limit) + 1);
            if (!config.stream && rng.chance(50)) {
                const int offset = rng.below(static_cast<int>(scale) + 1);
                ASSERT_EQ(f.seek(offset, 0), ref.seek(offset, 0));
            }
            if (!doRead(1, n)) {
                fail(-1);
                return;
            }
        }
        // A stream may switch before its first read or once it has fetched
        // exactly its first block whole.
        const bool allowed = !config.stream || ref.R == 0 || (ref.R == oldB && ref.dataSize >= oldB);
        const TAVI_RESULT switched = f.enableDoubleBuffer(config.wanted);
        ASSERT_EQ(switched, allowed ? RESULT_OK : RESULT_INVALID_PARAM) << "seed " << seed << ", R " << ref.R;
        if (allowed) {
            ASSERT_EQ(f.blockSize, B);
            ASSERT_EQ(f.bufferSize, 2 * B);
            ASSERT_NE(f.fileThread, nullptr);
            ref.startDouble(B);
        } else {
            ASSERT_EQ(f.bufferSize, oldB) << "a refused switch leaves the file as it was";
        }

        for (int step = 0; step < kSteps; ++step) {
            what.str("");
            const int op = rng.below(100);
            bool ok = true;
            // Where the length of a stream is learnt on the file thread, a
            // seek's clipping depends on whether that fill has run: those
            // steps wait for it (reads give the same bytes either way).
            const bool settled = config.unknown && op >= 50;
            if (settled) settle(f);
            if (op < 40) {
                unsigned int size = rng.chance(70) ? static_cast<unsigned int>(rng.range(1, 4)) : rng.below(9) + 1;
                const unsigned int bytes = rng.chance(20) ? rng.below(static_cast<int>(scale) + 10)
                                                          : rng.below(static_cast<int>(2 * B + 10));
                unsigned int count = bytes / size;
                if (rng.chance(2)) count = 0x80000000u / size + 1;
                ok = doRead(size, count);
            } else if (op < 50) {
                what << "getDword at " << ref.P;
                unsigned int delivered = 0, elements = 0;
                TAVI_RESULT want = ref.read(4, 1, expect, delivered, elements);
                unsigned char raw[4] = {0, 0, 0, 0};
                if (delivered > 0) memcpy(raw, expect.data(), delivered);
                uint32_t wantValue = 0;
                memcpy(&wantValue, raw, 4);
                unsigned int value = 0xAAAAAAAA;
                TAVI_RESULT r = f.getDword(&value);
                ok = r == want && value == wantValue;
                if (!ok) what << " -> " << r << " value " << value << " (want " << want << ", " << wantValue << ")";
            } else if (op < 85) {
                const int mode = rng.below(3);
                const int span = static_cast<int>(scale) + 100;
                int offset = rng.range(-span, span);
                if (rng.chance(40)) {
                    // Near the edges of what a stream holds.
                    const int r = static_cast<int>(ref.R);
                    const int edges[] = {r - 2 * static_cast<int>(B), r - static_cast<int>(B), r, r + static_cast<int>(B)};
                    offset = edges[rng.below(4)] + rng.range(-2, 1) - (mode == 1 ? static_cast<int>(ref.P) : 0);
                }
                what << "seek(" << offset << ", " << mode << ") from " << ref.P;
                TAVI_RESULT want = ref.seek(offset, mode);
                TAVI_RESULT r = f.seek(offset, mode);
                ok = r == want;
                if (!ok) what << " -> " << r << " (want " << want << ")";
            } else if (op < 90) {
                if (!config.unknown || ref.reportedLength != kUnknown) {
                    const unsigned int offset = rng.below(static_cast<int>(ref.dataSize) + 50);
                    what << "setStartOffset(" << offset << ")";
                    ref.setStartOffset(offset);
                    ok = f.setStartOffset(offset) == RESULT_OK;
                }
            } else if (op < 93) {
                // Double-buffered already, or a stream past its first block.
                what << "switch again";
                ok = f.enableDoubleBuffer(config.wanted) == RESULT_INVALID_PARAM;
            } else if (op < 96) {
                ref.swap = !ref.swap;
                f.swapBytes = ref.swap;
                what << "swap " << ref.swap;
            } else {
                what << "getSize";
                if (config.unknown && !settled) settle(f);
                unsigned int size = 0;
                ok = f.getSize(&size) == RESULT_OK && size == ref.length;
            }

            unsigned int told = 0;
            if (!ok) what << " (the step)";
            ok = ok && f.tell(&told) == RESULT_OK && told == ref.P - ref.startOffset;
            if (ok && (!config.unknown || settled))
                ok = f.length == ref.length && f.openedLength == ref.openedLength &&
                     f.reportedLength == ref.reportedLength;
            if (ok && f.bufferSize != 0) ok = f.bufferPosition == f.currentPosition % f.bufferSize;
            if (ok && config.stream) ok = f.requestedEnd == ref.R;
            if (!ok) {
                fail(step);
                break;
            }
        }
        EXPECT_EQ(f.close(), RESULT_OK);
        if (HasFailure()) return;
    }
}

INSTANTIATE_TEST_SUITE_P(Files, DoubleModel,
                         ::testing::Values(DoubleConfig{2048, 0, false, false}, DoubleConfig{7, 5000, false, false},
                                           DoubleConfig{64, 16384, false, false}, DoubleConfig{1, 3000, false, false},
                                           DoubleConfig{2048, 4096, true, false}, DoubleConfig{7, 2100, true, false},
                                           DoubleConfig{1, 2048, true, false}, DoubleConfig{64, 2048, true, true},
                                           DoubleConfig{2048, 2048, true, true}, DoubleConfig{7, 5000, true, true}),
                         [](const ::testing::TestParamInfo<DoubleConfig>& info) {
                             std::string name = "Block" + std::to_string(info.param.block) + "To" +
                                                std::to_string(newBlockFor(info.param.block, info.param.wanted));
                             if (info.param.stream) name += "Stream";
                             if (info.param.unknown) name += "NoLength";
                             return name;
                         });

}  // namespace
