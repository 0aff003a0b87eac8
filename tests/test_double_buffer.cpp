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

#include <dlfcn.h>
#include <sched.h>
#include <semaphore.h>
#include <stdint.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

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

// Every sched_yield of the process, the library's among them: a wait that
// yields the processor in a loop instead of sleeping shows up here.
std::atomic<long> gYields{0};

}  // namespace

extern "C" int sched_yield() {
    gYields.fetch_add(1);
    return static_cast<int>(syscall(SYS_sched_yield));
}

// Every sem_post of the process: the library wakes a file thread with one.
std::atomic<long> gPosts{0};
extern "C" int sem_post(sem_t* semaphore) {
    using Post = int (*)(sem_t*);
    static Post next = reinterpret_cast<Post>(dlsym(RTLD_NEXT, "sem_post"));
    gPosts.fetch_add(1);
    return next(semaphore);
}

namespace {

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
    std::atomic<pid_t> fillerTid{0};           // the thread that waited at the gate
    // The source's bytes that are there at once, for reallyReadNow: none
    // (the base's answer, RESULT_UNSUPPORTED) when negative, else at most
    // this many per call; nowRng, when set, picks 0 to the cap instead.
    // With nowBlock, only the first nowCap bytes of each nowBlock are there.
    std::atomic<int> nowCap{-1};
    Rng* nowRng = nullptr;
    unsigned int nowBlock = 0;
    // What reallyReadNow answers when it gave bytes.
    TAVI_RESULT nowAnswer = RESULT_OK;

    SlowFile() {
        log = false;
        readsNow = true;
    }

    TAVI_RESULT reallyReadNow(void* buffer, unsigned int asked, unsigned int* read) override {
        const int cap = nowCap.load();
        if (cap < 0) return File::reallyReadNow(buffer, asked, read);
        unsigned int n = asked < static_cast<unsigned int>(cap) ? asked : static_cast<unsigned int>(cap);
        if (nowBlock != 0) {
            const unsigned int into = pos % nowBlock;
            n = into >= static_cast<unsigned int>(cap) ? 0 : std::min(asked, cap - into);
        }
        if (nowRng && n > 0) n = nowRng->below(static_cast<int>(n) + 1);
        if (n == 0) {
            *read = 0;
            return RESULT_OK;
        }
        const unsigned int at = pos;
        {
            std::lock_guard<std::mutex> hold(mutex);
            now.push_back(Access{at, n, std::this_thread::get_id(), ++events});
        }
        if (at >= failFrom.load()) {
            *read = 0;
            return failWith;
        }
        // Short of what was asked only by the cap: the end, where it is
        // met, is reported as reallyRead would.
        const TAVI_RESULT r = ScriptedFile::reallyRead(buffer, n, read);
        return r == RESULT_OK ? nowAnswer : r;
    }

    TAVI_RESULT reallyRead(void* buffer, unsigned int asked, unsigned int* read) override {
        const unsigned int at = pos;
        note(at, asked);
        if (at >= gateAt.load() && !gateOpen.load()) {
            fillerTid = static_cast<pid_t>(syscall(SYS_gettid));
            holding = true;
            while (at >= gateAt.load() && !gateOpen.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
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
    std::vector<Access> nowAccesses() {
        std::lock_guard<std::mutex> hold(mutex);
        return now;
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
    std::vector<Access> now;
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
    // The source's bytes at once (reallyReadNow): 0 none (the base), 1 a
    // random part of each request, 2 all of it.
    int now = 0;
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
        Rng nowRng(seed ^ 0x40E);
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
        if (config.now != 0) {
            f.nowCap = static_cast<int>(2 * B);
            if (config.now == 1) f.nowRng = &nowRng;
        }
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
                                           DoubleConfig{2048, 2048, true, true}, DoubleConfig{7, 5000, true, true},
                                           DoubleConfig{2048, 0, false, false, 1}, DoubleConfig{7, 5000, false, false, 2},
                                           DoubleConfig{2048, 4096, true, false, 1}, DoubleConfig{64, 2048, true, true, 1},
                                           DoubleConfig{7, 5000, true, true, 2}),
                         [](const ::testing::TestParamInfo<DoubleConfig>& info) {
                             std::string name = "Block" + std::to_string(info.param.block) + "To" +
                                                std::to_string(newBlockFor(info.param.block, info.param.wanted));
                             if (info.param.stream) name += "Stream";
                             if (info.param.unknown) name += "NoLength";
                             if (info.param.now) name += info.param.now == 1 ? "PartAtOnce" : "AllAtOnce";
                             return name;
                         });

// --- The switch.

TEST_F(DoubleBuffer, SwitchSizesTheBlocks) {
    struct Row {
        int block;
        unsigned int wanted;
        unsigned int newBlock;
    } rows[] = {
        {2048, 1000, 2048}, {2048, 5000, 4096}, {2048, 16384, 16384}, {7, 5000, 4998},
        {4096, 1000, 4096}, {3000, 7000, 6000}, {2048, 0, 2048},      {1, 2049, 2049},
    };
    for (const Row& row : rows) {
        SlowFile f;
        f.dataSize = 5 * row.newBlock + 123;
        openDouble(f, row.block, row.wanted);
        EXPECT_EQ(f.blockSize, row.newBlock) << "block " << row.block << ", wanted " << row.wanted;
        EXPECT_EQ(f.bufferSize, 2 * row.newBlock);
        std::vector<unsigned char> out(f.dataSize + 10);
        unsigned int n = 0;
        EXPECT_EQ(f.read(out.data(), 1, static_cast<unsigned int>(out.size()), &n), RESULT_END_OF_FILE);
        EXPECT_EQ(n, f.dataSize);
        EXPECT_TRUE(patternAt(out.data(), n, 0));
        EXPECT_EQ(f.close(), RESULT_OK);
    }
}

TEST_F(DoubleBuffer, UnbufferedFileIsLeftAlone) {
    SlowFile f;
    f.dataSize = 100;
    ASSERT_EQ(f.init(0, 0), RESULT_OK);
    ASSERT_EQ(f.open("unbuffered", 0, false, nullptr), RESULT_OK);
    EXPECT_EQ(f.enableDoubleBuffer(4096), RESULT_OK);
    EXPECT_EQ(f.bufferSize, 0u);
    EXPECT_EQ(f.blockSize, 0u);
    EXPECT_EQ(f.fileThread, nullptr);
    EXPECT_EQ(fileThreads(), 0);
    EXPECT_EQ(f.close(), RESULT_OK);
}

// A stream switches before its first read or once exactly its first block
// is in (where P, at the end of that block, stood at 0 in the old buffer);
// at any other point, or a second time, the switch is refused and the
// stream reads on single-buffered.
TEST_F(DoubleBuffer, StreamSwitchPoints) {
    const unsigned int kOld = 2048;
    struct Row {
        unsigned int readBefore;  // bytes read before the switch
        bool seekFirst;           // then a seek forward inside reach
        TAVI_RESULT want;
    } rows[] = {
        {0, false, RESULT_OK},
        {0, true, RESULT_OK},
        {kOld / 2, false, RESULT_OK},
        {kOld, false, RESULT_OK},
        {kOld, true, RESULT_OK},
        {kOld + 1, false, RESULT_INVALID_PARAM},
        {3 * kOld, false, RESULT_INVALID_PARAM},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE("read " + std::to_string(row.readBefore) + (row.seekFirst ? " and seek" : ""));
        SlowFile f;
        f.dataSize = 40000;
        ASSERT_EQ(f.init(0, static_cast<int>(kOld)), RESULT_OK);
        f.seekable = false;
        ASSERT_EQ(f.open("stream", 0, false, nullptr), RESULT_OK);
        std::vector<unsigned char> out(f.dataSize);
        unsigned int n = 0;
        if (row.readBefore) {
            ASSERT_EQ(f.read(out.data(), 1, row.readBefore, &n), RESULT_OK);
        }
        const unsigned int seekTo = row.seekFirst ? row.readBefore + 100 : row.readBefore;
        ASSERT_EQ(f.seek(static_cast<int>(seekTo), 0), RESULT_OK);
        EXPECT_EQ(f.enableDoubleBuffer(8192), row.want);
        EXPECT_EQ(f.bufferSize, row.want == RESULT_OK ? 16384u : kOld);
        EXPECT_EQ(f.enableDoubleBuffer(8192), RESULT_INVALID_PARAM) << "a second switch";
        ASSERT_EQ(f.read(out.data(), 1, f.dataSize - seekTo, &n), RESULT_OK);
        EXPECT_EQ(n, f.dataSize - seekTo);
        EXPECT_TRUE(patternAt(out.data(), n, seekTo));
        EXPECT_EQ(f.fileThread != nullptr, row.want == RESULT_OK);
        EXPECT_EQ(f.close(), RESULT_OK);
    }
}

TEST_F(DoubleBuffer, FileThatIsNotOpenIsRefused) {
    SlowFile f;
    EXPECT_EQ(f.enableDoubleBuffer(4096), RESULT_INVALID_PARAM);
    EXPECT_EQ(f.buffer, nullptr);
    EXPECT_EQ(fileThreads(), 0);
}

// The end of a stream without a length found by a fill (the switch's own
// included) fixes the length exactly; a request across the end stops there
// with RESULT_END_OF_FILE, and nothing past it is handed out.
TEST_F(DoubleBuffer, StreamEndFoundByAFill) {
    const unsigned int B = 4096;
    for (unsigned int size : {100u, 2047u, 2048u, 3000u, B, 2 * B + 17, 5 * B, 5 * B + 1}) {
        SCOPED_TRACE("stream of " + std::to_string(size));
        for (bool readFirst : {false, true}) {
            SlowFile f;
            f.dataSize = size;
            f.unknownSize = true;
            f.latencyUs = 200;
            ASSERT_EQ(f.init(0, 2048), RESULT_OK);
            f.seekable = false;
            ASSERT_EQ(f.open("stream", 0, false, nullptr), RESULT_OK);
            std::vector<unsigned char> out(size + 3 * B, 0xEE);
            unsigned int n = 0, first = 0;
            if (readFirst && size >= 2048) {
                first = 2048;
                ASSERT_EQ(f.read(out.data(), 1, first, &n), RESULT_OK);
            }
            ASSERT_EQ(f.enableDoubleBuffer(B), readFirst && size < 2048 ? RESULT_OK : RESULT_OK);
            // One request for more than there is.
            EXPECT_EQ(f.read(out.data() + first, 1, size + 2 * B, &n), RESULT_END_OF_FILE);
            EXPECT_EQ(first + n, size);
            EXPECT_TRUE(patternAt(out.data(), size, 0));
            EXPECT_EQ(out[size], 0xEE) << "a byte past the end was handed out";
            EXPECT_EQ(f.length, size);
            EXPECT_EQ(f.openedLength, size);
            EXPECT_EQ(f.reportedLength, size);
            // Later reads end there too.
            EXPECT_EQ(f.read(out.data(), 1, 10, &n), RESULT_END_OF_FILE);
            EXPECT_EQ(n, 0u);
            EXPECT_EQ(f.close(), RESULT_OK);
        }
    }
}

// Reads inside a window that is longer than the data stop at the data.
TEST_F(DoubleBuffer, WindowLongerThanTheData) {
    SlowFile f;
    f.dataSize = 10000;
    ASSERT_EQ(f.init(0, 2048), RESULT_OK);
    ASSERT_EQ(f.open("short", 50000, false, nullptr), RESULT_OK);
    ASSERT_EQ(f.enableDoubleBuffer(4096), RESULT_OK);
    std::vector<unsigned char> out(50000, 0xEE);
    unsigned int n = 0;
    for (unsigned int at : {9000u, 8192u, 12288u, 0u}) {
        ASSERT_EQ(f.seek(static_cast<int>(at), 0), RESULT_OK);
        EXPECT_EQ(f.read(out.data(), 1, 20000, &n), RESULT_END_OF_FILE) << "from " << at;
        EXPECT_EQ(n, at < 10000 ? 10000 - at : 0) << "from " << at;
        EXPECT_TRUE(patternAt(out.data(), n, at));
    }
    EXPECT_EQ(f.close(), RESULT_OK);
}

// After a reset the block before the reset's base is not in the pair: a
// step back into it reads the file, not what the buffer held before.
TEST_F(DoubleBuffer, StepBackAfterAResetReadsTheFile) {
    const unsigned int B = 4096;
    for (unsigned int size : {12 * B, 5 * B + 100, 4 * B + 10}) {
        SlowFile f;
        f.dataSize = size;
        openDouble(f, 2048, B);
        std::vector<unsigned char> out(2 * B);
        unsigned int n = 0;
        // Fill the buffer with blocks 0 and 1, then jump to block 4 (the
        // first block of a pair) and step back into block 3.
        ASSERT_EQ(f.read(out.data(), 1, 2 * B, &n), RESULT_OK);
        ASSERT_EQ(f.seek(static_cast<int>(4 * B + 5), 0), RESULT_OK);
        ASSERT_EQ(f.read(out.data(), 1, 5, &n), RESULT_OK);
        EXPECT_TRUE(patternAt(out.data(), n, 4 * B + 5));
        for (unsigned int back : {3 * B, 3 * B + B - 1, 2 * B + 7}) {
            ASSERT_EQ(f.seek(static_cast<int>(back), 0), RESULT_OK);
            EXPECT_EQ(f.read(out.data(), 1, 8, &n), RESULT_OK) << "size " << size << ", back to " << back;
            EXPECT_TRUE(patternAt(out.data(), n, back)) << "size " << size << ", back to " << back;
            ASSERT_EQ(f.seek(static_cast<int>(4 * B + 5), 0), RESULT_OK);
            ASSERT_EQ(f.read(out.data(), 1, 1, &n), RESULT_OK);
        }
        EXPECT_EQ(f.close(), RESULT_OK);
    }
}

// A double-buffered stream reaches what its pair holds or is fetching and
// the block after: [R - 2B, R + B).
TEST_F(DoubleBuffer, StreamSeeksStayWithinWhatItHolds) {
    const unsigned int B = 2048;
    SlowFile f;
    f.dataSize = 20 * B;
    ASSERT_EQ(f.init(0, static_cast<int>(B)), RESULT_OK);
    f.seekable = false;
    ASSERT_EQ(f.open("stream", 0, false, nullptr), RESULT_OK);
    ASSERT_EQ(f.enableDoubleBuffer(B), RESULT_OK);
    std::vector<unsigned char> out(8 * B);
    unsigned int n = 0;
    ASSERT_EQ(f.read(out.data(), 1, 5 * B + 10, &n), RESULT_OK);
    const unsigned int R = f.requestedEnd;
    ASSERT_EQ(R, 7 * B) << "reading in block 5 has asked for block 6";
    struct Row {
        unsigned int target;
        TAVI_RESULT want;
    } rows[] = {
        {R - 2 * B - 1, RESULT_SEEK_FAILED}, {R + B, RESULT_SEEK_FAILED}, {0, RESULT_SEEK_FAILED},
        {R - 2 * B, RESULT_OK},              {R - 1, RESULT_OK},          {R + B - 1, RESULT_OK},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(f.seek(static_cast<int>(row.target), 0), row.want) << "target " << row.target;
    }
    // The last accepted target, one block ahead, is read from the stream.
    ASSERT_EQ(f.read(out.data(), 1, 100, &n), RESULT_OK);
    EXPECT_TRUE(patternAt(out.data(), n, R + B - 1));
    EXPECT_EQ(f.close(), RESULT_OK);
}

// --- Thread assignment.

TEST_F(DoubleBuffer, ThreadsAreAssignedByName) {
    struct Row {
        const char* name;
        int kind;
    } rows[] = {
        {"collection.dls", FileThread::FILETHREAD_SHARED},
        {"/sounds/http://not-at-the-start", FileThread::FILETHREAD_SHARED},
        {"http://radio.example/stream", FileThread::FILETHREAD_NET},
        {"HTTP://RADIO", FileThread::FILETHREAD_NET},
        {"hTtP://mixed", FileThread::FILETHREAD_NET},
        {"https://secure.example/", FileThread::FILETHREAD_NET},
        {"HTTPS://SECURE", FileThread::FILETHREAD_NET},
        {"http:/one-slash", FileThread::FILETHREAD_SHARED},
        {"httpx://other", FileThread::FILETHREAD_SHARED},
        {"ftp://elsewhere", FileThread::FILETHREAD_SHARED},
        {"http", FileThread::FILETHREAD_SHARED},
        // Every address the network file opens, back-slashed ones too.
        {"http:\\\\radio.example\\stream", FileThread::FILETHREAD_NET},
        {"HTTPS:\\\\SECURE", FileThread::FILETHREAD_NET},
        {"Http:\\one-backslash", FileThread::FILETHREAD_SHARED},
        {"mms://never-opens", FileThread::FILETHREAD_SHARED},
        {"/dev/cdrom", FileThread::FILETHREAD_CDDA},
        {"/dev/cdrom1", FileThread::FILETHREAD_CDDA},
        {"/dev/sr0", FileThread::FILETHREAD_SHARED},
        {"cdrom", FileThread::FILETHREAD_SHARED},
        {"", FileThread::FILETHREAD_SHARED},
    };
    const int n = static_cast<int>(sizeof rows / sizeof rows[0]);
    std::vector<SlowFile> files(n);
    FileThread* shared = nullptr;
    std::set<FileThread*> own;
    int exclusives = 0;
    for (int i = 0; i < n; ++i) {
        files[i].dataSize = 10000;
        openDouble(files[i], 2048, 4096, rows[i].name);
        FileThread* t = files[i].fileThread;
        ASSERT_NE(t, nullptr) << rows[i].name;
        EXPECT_EQ(t->threadKind, rows[i].kind) << "'" << rows[i].name << "'";
        if (rows[i].kind == FileThread::FILETHREAD_SHARED) {
            EXPECT_FALSE(t->exclusive);
            if (!shared) shared = t;
            EXPECT_EQ(t, shared) << "'" << rows[i].name << "' did not get the shared thread";
        } else {
            EXPECT_TRUE(t->exclusive);
            EXPECT_TRUE(own.insert(t).second) << "'" << rows[i].name << "' shares an exclusive thread";
            ++exclusives;
        }
    }
    EXPECT_EQ(fileThreads(), exclusives + 1);
    // Each exclusive thread ends with its file; the shared one stays.
    for (int i = 0; i < n; ++i) {
        const bool exclusive = files[i].fileThread->exclusive;
        const int before = fileThreads();
        EXPECT_EQ(files[i].close(), RESULT_OK);
        EXPECT_EQ(files[i].fileThread, nullptr);
        EXPECT_EQ(fileThreads(), exclusive ? before - 1 : before) << rows[i].name;
    }
    EXPECT_EQ(fileThreads(), 1);
    EXPECT_EQ(File::gFileThreadHead.next, shared);
}

// --- The hand-off.

// Sequential reading makes one fill per block: block 0 on the caller's
// thread in the switch, every later one on the file thread, each asked for
// as the reader enters the block before it. Inside a block the reader never
// waits: it reads the whole block while the next fill is held at the gate.
TEST_F(DoubleBuffer, OneFillPerBlockOnTheFileThread) {
    const unsigned int B = 4096, kBlocks = 8;
    SlowFile f;
    f.dataSize = kBlocks * B;
    f.latencyUs = 500;
    openDouble(f, 2048, B);
    const std::thread::id reader = std::this_thread::get_id();
    std::vector<unsigned char> out(B);
    unsigned int n = 0;
    for (unsigned int k = 0; k < kBlocks; ++k) {
        // Entering block k asks for block k + 1 (the switch asked for 1).
        const unsigned int want = std::min((k + 2) * B, kBlocks * B);
        if (k + 2 <= kBlocks) f.gateAt = (k + 1) * B, f.gateOpen = k == 0;
        ASSERT_EQ(f.read(out.data(), 1, 1, &n), RESULT_OK) << "block " << k;
        EXPECT_EQ(f.requestedEnd, k == 0 ? 2 * B : want) << "entering block " << k;
        if (k + 2 <= kBlocks && k > 0) {
            // The fill of block k + 1 is held; the rest of block k reads.
            ASSERT_TRUE(eventually([&] { return f.holding.load(); })) << "block " << k + 1 << " was not asked for";
            ASSERT_EQ(f.read(out.data() + 1, 1, B - 1, &n), RESULT_OK);
            EXPECT_TRUE(f.holding.load()) << "the fill went on";
            EXPECT_FALSE(__atomic_load_n(&f.readerWaiting, __ATOMIC_ACQUIRE));
            f.gateOpen = true;
            ASSERT_TRUE(eventually([&] { return !f.holding.load(); }));
        } else {
            ASSERT_EQ(f.read(out.data() + 1, 1, B - 1, &n), RESULT_OK);
        }
        EXPECT_TRUE(patternAt(out.data(), B, k * B)) << "block " << k;
    }
    EXPECT_EQ(f.read(out.data(), 1, 1, &n), RESULT_END_OF_FILE);
    EXPECT_EQ(f.close(), RESULT_OK);

    // Every byte was asked for once, in order, block 0 by the reader and
    // the rest by one other thread.
    const std::vector<Access> record = f.accesses();
    unsigned int next = 0;
    std::set<std::thread::id> fillers;
    for (const Access& a : record) {
        if (a.position >= kBlocks * B) continue;  // the end, met by the last fill
        EXPECT_EQ(a.position, next) << "a block was read twice or skipped";
        next = a.position + a.asked;
        if (a.position < B)
            EXPECT_EQ(a.thread, reader) << "block 0 is the switch's own fill";
        else
            fillers.insert(a.thread);
    }
    EXPECT_EQ(next, kBlocks * B);
    ASSERT_EQ(fillers.size(), 1u);
    EXPECT_NE(*fillers.begin(), reader);
}

// Voluntary context switches of the calling thread so far.
long ownSwitches() {
    struct rusage usage;
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_nvcsw;
}

// Waiting costs no processor: a reader that meets a fill still running
// sleeps until the fill's end wakes it (a handful of context switches, not
// one per poll), and neither side yields the processor in a loop, not
// while waiting and not between fills.
TEST_F(DoubleBuffer, WaitsSleepUntilTheFillEnds) {
    const unsigned int B = 2048;
    SlowFile f;
    f.dataSize = 4 * B;
    f.gateAt = B;
    f.gateOpen = false;
    const long yieldsBefore = gYields.load();
    openDouble(f, 2048, B);
    std::vector<unsigned char> out(f.dataSize);
    unsigned int n = 0;
    ASSERT_EQ(f.read(out.data(), 1, B, &n), RESULT_OK);
    ASSERT_TRUE(eventually([&] { return f.holding.load(); }));

    std::atomic<long> switches{-1};
    std::atomic<bool> returned{false};
    TAVI_RESULT r = RESULT_FILE_BAD;
    std::thread reader([&] {
        const long before = ownSwitches();
        r = f.read(out.data() + B, 1, 1, &n);
        switches = ownSwitches() - before;
        returned = true;
    });
    // The reader waits for the held fill for 300 ms.
    ASSERT_TRUE(eventually([&] { return __atomic_load_n(&f.readerWaiting, __ATOMIC_ACQUIRE); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(returned.load());
    f.gateOpen = true;
    reader.join();
    ASSERT_EQ(r, RESULT_OK);
    EXPECT_LE(switches.load(), 5) << "the reader woke up again and again while the fill was held";

    // The rest, then some time with the thread idle.
    ASSERT_EQ(f.read(out.data() + B + 1, 1, f.dataSize - B - 1, &n), RESULT_OK);
    letOthersRun();
    EXPECT_TRUE(patternAt(out.data(), f.dataSize, 0));
    EXPECT_EQ(f.close(), RESULT_OK);
    EXPECT_EQ(gYields.load() - yieldsBefore, 0) << "a wait or an idle file thread yielded the processor";
}

// A reader faster than its source waits for every block's fill; it queues
// the next block before it sleeps, and the thread goes on with it as soon
// as the block in hand is whole: the thread is not woken once per block,
// and the bytes are the source's, in order, each asked for once.
TEST_F(DoubleBuffer, WaitingReaderQueuesTheNextBlock) {
    const unsigned int B = 4096, kBlocks = 12;
    SlowFile f;
    f.dataSize = kBlocks * B;
    f.latencyUs = 3000;
    openDouble(f, 2048, B);
    std::vector<unsigned char> out(f.dataSize);
    unsigned int n = 0;
    const long posts = gPosts.load();
    for (unsigned int k = 0; k < kBlocks; ++k) ASSERT_EQ(f.read(out.data() + k * B, 1, B, &n), RESULT_OK) << k;
    const long woken = gPosts.load() - posts;
    EXPECT_EQ(f.read(out.data(), 1, 1, &n), RESULT_END_OF_FILE);
    EXPECT_TRUE(patternAt(out.data(), f.dataSize, 0));
    EXPECT_EQ(f.close(), RESULT_OK);
    EXPECT_LE(woken, 3) << "the thread was handed every block";
    unsigned int next = B;
    for (const Access& a : f.accesses()) {
        if (a.position < B || a.position >= f.dataSize) continue;
        EXPECT_EQ(a.position, next);
        next = a.position + a.asked;
    }
    EXPECT_EQ(next, f.dataSize);
}

// A source that holds bytes already gives them to the reader at once
// (reallyReadNow): the file thread is handed only what did not come, at
// the position where the reader stopped, and none of it when all came.
TEST_F(DoubleBuffer, ReaderTakesWhatTheSourceHoldsAlready) {
    const unsigned int B = 4096, kBlocks = 6;
    struct Case {
        const char* what;
        int nowCap;              // reallyReadNow's bytes per call; -1 the base's RESULT_UNSUPPORTED
        bool offers;             // the kind sets readsNow (one built without the slot does not)
        unsigned int threadAsks; // bytes the file thread is asked for per block after the switch
        TAVI_RESULT answer = RESULT_OK;  // reallyReadNow's answer when it gave bytes
    };
    const Case cases[] = {
        {"the source cannot tell", -1, true, B},
        {"nothing there", 0, true, B},
        {"part of a block there", 1000, true, B - 1000},
        // The bytes came, and the source stands past them, whatever it says.
        {"part there, then it cannot tell", 1000, true, B - 1000, RESULT_UNSUPPORTED},
        {"everything there", 1 << 20, true, 0},
        // A host's kind compiled before reallyReadNow existed has no such
        // slot: the library must not call it, whatever the object holds.
        {"a kind that does not offer it", 1 << 20, false, B},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SlowFile f;
        f.dataSize = kBlocks * B;
        f.nowCap = c.nowCap;
        f.nowBlock = B;
        f.readsNow = c.offers;
        f.nowAnswer = c.answer;
        openDouble(f, 2048, B);
        // The switch's first fill reads on the caller's thread with reallyRead.
        const std::thread::id reader = std::this_thread::get_id();
        std::vector<unsigned char> out(f.dataSize);
        unsigned int n = 0;
        for (unsigned int at = 0; at < f.dataSize; at += 512) {
            ASSERT_EQ(f.read(out.data() + at, 1, 512, &n), RESULT_OK) << "at " << at;
            // Each block's fill is whole before the reader enters it.
            if (at % B == 0) settle(f);
        }
        EXPECT_EQ(f.read(out.data(), 1, 1, &n), RESULT_END_OF_FILE);
        EXPECT_TRUE(patternAt(out.data(), f.dataSize, 0));
        EXPECT_EQ(f.close(), RESULT_OK);

        if (!c.offers) {
            EXPECT_TRUE(f.nowAccesses().empty());
        }
        for (const Access& a : f.nowAccesses()) EXPECT_EQ(a.thread, reader) << "at " << a.position;
        unsigned int onThread = 0;
        for (const Access& a : f.accesses()) {
            if (a.position < B || a.position >= f.dataSize) continue;  // the switch's fill; the end
            EXPECT_NE(a.thread, reader) << "at " << a.position;
            EXPECT_EQ(a.position % B, B - c.threadAsks) << "the thread's fill starts where the reader's stopped";
            EXPECT_EQ(a.asked, c.threadAsks);
            ++onThread;
        }
        // Blocks 1 to 5 are fetched after the switch.
        EXPECT_EQ(onThread, c.threadAsks ? kBlocks - 1 : 0u);
    }
}

// Only a thread that blocks gets real-time scheduling: the network and CD
// threads wait on their devices, but the shared thread also serves kinds
// that fill from memory, where a real-time thread would take the
// processor from the reader it serves.
TEST_F(DoubleBuffer, SharedThreadRunsAtNormalPriority) {
    SlowFile f;
    f.dataSize = 3 * 4096;
    f.gateAt = 4096;
    f.gateOpen = false;
    openDouble(f, 2048, 4096);
    ASSERT_TRUE(eventually([&] { return f.holding.load(); }));
    // The held fill runs on the shared thread; look at its policy from here.
    pid_t thread = 0;
    for (int attempt = 0; attempt < 1000 && thread == 0; ++attempt) thread = f.fillerTid.load();
    ASSERT_NE(thread, 0);
    EXPECT_EQ(sched_getscheduler(thread), SCHED_OTHER);
    f.gateOpen = true;
    EXPECT_EQ(f.close(), RESULT_OK);
}

// A fill that fails on the file thread is returned by the next read and by
// every later one, seeks or not, until the file is opened again.
TEST_F(DoubleBuffer, FillFailureStaysUntilReopen) {
    const unsigned int B = 4096;
    for (bool stream : {false, true}) {
        SlowFile f;
        f.dataSize = 10 * B;
        f.failFrom = 3 * B;
        f.failWith = RESULT_NET_SOCKET_ERROR;
        ASSERT_EQ(f.init(0, 2048), RESULT_OK);
        f.seekable = !stream;
        ASSERT_EQ(f.open("failing", 0, false, nullptr), RESULT_OK);
        ASSERT_EQ(f.enableDoubleBuffer(B), RESULT_OK);
        std::vector<unsigned char> out(B);
        unsigned int n = 0;
        TAVI_RESULT r = RESULT_OK;
        unsigned int position = 0;
        while (r == RESULT_OK && position < 3 * B) {
            r = f.read(out.data(), 1, 100, &n);
            if (r == RESULT_OK) {
                EXPECT_TRUE(patternAt(out.data(), n, position));
                position += n;
            }
        }
        EXPECT_EQ(r, RESULT_NET_SOCKET_ERROR) << "stream " << stream;
        for (int i = 0; i < 3; ++i) EXPECT_EQ(f.read(out.data(), 1, 10, &n), RESULT_NET_SOCKET_ERROR);
        if (!stream) {
            ASSERT_EQ(f.seek(0, 0), RESULT_OK);
            EXPECT_EQ(f.read(out.data(), 1, 10, &n), RESULT_NET_SOCKET_ERROR) << "after a seek";
        }
        EXPECT_EQ(f.close(), RESULT_OK);
        f.failFrom = kNone;
        ASSERT_EQ(f.open("failing", 0, false, nullptr), RESULT_OK);
        ASSERT_EQ(f.read(out.data(), 1, B, &n), RESULT_OK);
        EXPECT_TRUE(patternAt(out.data(), n, 0));
        EXPECT_EQ(f.close(), RESULT_OK);
    }
}

// A fill that fails part-way, on the file thread, on the reader's, or in a
// block that the thread went on with while the reader waited: every byte
// before the failure reaches the reader, in order, then the failure.
TEST_F(DoubleBuffer, FillFailingPartWayGivesEveryByteBeforeIt) {
    const unsigned int B = 4096;
    struct Case {
        unsigned int failAt;    // the first call at or past this fails
        unsigned int cap;       // bytes per reallyRead call (0: as asked)
        bool stream;
        unsigned int readSize;
    };
    const Case cases[] = {
        {3 * B, 0, false, 100},         {3 * B + 1024, 1024, false, 100}, {5 * B + 512, 512, true, 100},
        {2 * B + 2048, 1024, true, B},  {7 * B, 0, true, B},              {6 * B + 3072, 1024, false, 3 * B},
        {B + 1024, 1024, false, 1},     {4 * B - 512, 512, true, B - 1},
    };
    for (const Case& c : cases) {
        // A slow source makes the reader wait and queue the next block; a
        // source that holds bytes already has the reader fill part itself.
        for (unsigned int latency : {0u, 2000u}) {
            for (int nowCap : {-1, 700}) {
                SCOPED_TRACE("fail at " + std::to_string(c.failAt) + ", calls of " + std::to_string(c.cap) +
                             (c.stream ? ", stream" : "") + ", reads of " + std::to_string(c.readSize) +
                             ", latency " + std::to_string(latency) + ", at once " + std::to_string(nowCap));
                SlowFile f;
                f.dataSize = 12 * B;
                f.failFrom = c.failAt;
                f.failWith = RESULT_NET_SOCKET_ERROR;
                f.capEach = c.cap;
                f.latencyUs = latency;
                f.nowCap = nowCap;
                ASSERT_EQ(f.init(0, 2048), RESULT_OK);
                f.seekable = !c.stream;
                ASSERT_EQ(f.open("failing", 0, false, nullptr), RESULT_OK);
                ASSERT_EQ(f.enableDoubleBuffer(B), RESULT_OK);
                std::vector<unsigned char> out(c.readSize);
                unsigned int position = 0;
                TAVI_RESULT r = RESULT_OK;
                while (r == RESULT_OK && position < f.dataSize) {
                    unsigned int n = 0;
                    r = f.read(out.data(), 1, c.readSize, &n);
                    ASSERT_TRUE(patternAt(out.data(), n, position));
                    position += n;
                }
                EXPECT_EQ(r, RESULT_NET_SOCKET_ERROR);
                // A call at once that began before the failure may give
                // bytes past it (it is not cut into the calls of `cap`).
                if (nowCap < 0)
                    EXPECT_EQ(position, c.failAt);
                else
                    EXPECT_GE(position, c.failAt);
                unsigned int n = 0;
                EXPECT_EQ(f.read(out.data(), 1, 1, &n), RESULT_NET_SOCKET_ERROR);
                EXPECT_EQ(f.close(), RESULT_OK);
            }
        }
    }
}

// Close during a held fill waits for it and closes the source only after
// the fill's call has returned; the fill stops after that call.
TEST_F(DoubleBuffer, CloseDuringAHeldFillWaitsForIt) {
    const unsigned int B = 4096;
    SlowFile f;
    f.dataSize = 10 * B;
    f.capEach = B / 4;  // a fill takes four calls, if it is let
    openDouble(f, 2048, B);
    f.gateAt = 2 * B;
    f.gateOpen = false;
    std::vector<unsigned char> out(B + 1);
    unsigned int n = 0;
    ASSERT_EQ(f.read(out.data(), 1, B + 1, &n), RESULT_OK);  // enters block 1: block 2 is asked for
    ASSERT_TRUE(eventually([&] { return f.holding.load(); }));
    std::atomic<bool> closed{false};
    TAVI_RESULT closeResult = RESULT_FILE_BAD;
    std::thread closer([&] {
        closeResult = f.close();
        closed = true;
    });
    letOthersRun();
    EXPECT_FALSE(closed.load()) << "close returned under a running fill";
    EXPECT_EQ(f.closeSequence.load(), 0) << "the source was closed under a running fill";
    f.gateOpen = true;
    closer.join();
    EXPECT_EQ(closeResult, RESULT_OK);
    EXPECT_GT(f.closeSequence.load(), f.endSequence.load()) << "the source closed before the fill's call returned";
    int fillCalls = 0;
    for (const Access& a : f.accesses())
        if (a.position >= 2 * B) ++fillCalls;
    EXPECT_EQ(fillCalls, 1) << "the fill went on after close asked it to stop";
}

// A block-mode pool, whose lock keeps its figures exact when several
// readers allocate at once (a hook-mode pool has no lock).
class DoubleBufferLockedPool : public DoubleBuffer {
protected:
    void SetUp() override {
        memory.resize(4 << 20);
        ASSERT_EQ(pool.init(memory.data(), static_cast<int>(memory.size()), 64), RESULT_OK);
        pool.allocHook = nullptr;
        pool.reallocHook = nullptr;
        pool.freeHook = nullptr;
        DoubleBuffer::SetUp();
    }
    void TearDown() override {
        DoubleBuffer::TearDown();
        pool.close();
    }
    std::vector<unsigned char> memory;
};

// A slow file whose reader always waits keeps the shared thread going from
// block to block; a second file on that thread is served between them all
// the same, not only once the slow file's reader stops waiting.
TEST_F(DoubleBufferLockedPool, QueuedBlocksDoNotStarveOtherFiles) {
    const unsigned int B = 4096, kSlowBlocks = 150;
    SlowFile slow;
    slow.dataSize = kSlowBlocks * B;
    slow.latencyUs = 2000;
    openDouble(slow, 2048, B, "slow");
    std::atomic<bool> slowDone{false};
    std::thread reader([&] {
        std::vector<unsigned char> out(B);
        unsigned int n = 0;
        for (unsigned int at = 0; at < slow.dataSize; at += B) {
            ASSERT_EQ(slow.read(out.data(), 1, B, &n), RESULT_OK) << "at " << at;
            ASSERT_TRUE(patternAt(out.data(), n, at));
        }
        slowDone = true;
    });
    auto slowFills = [&] {
        unsigned int fills = 0;
        for (const Access& a : slow.accesses())
            if (a.position >= B && a.position < slow.dataSize) ++fills;
        return fills;
    };
    // The slow reader is waiting block after block by now.
    ASSERT_TRUE(eventually([&] { return slowFills() >= 5; }));

    SlowFile quick;
    quick.dataSize = 4 * B;
    openDouble(quick, 2048, B, "quick");
    std::vector<unsigned char> out(quick.dataSize);
    unsigned int n = 0;
    for (unsigned int at = 0; at < quick.dataSize; at += B) ASSERT_EQ(quick.read(out.data() + at, 1, B, &n), RESULT_OK);
    const unsigned int slowFillsMeanwhile = slowFills();
    const bool slowFinished = slowDone.load();
    EXPECT_TRUE(patternAt(out.data(), quick.dataSize, 0));
    EXPECT_EQ(quick.close(), RESULT_OK);
    reader.join();
    EXPECT_EQ(slow.close(), RESULT_OK);
    EXPECT_FALSE(slowFinished) << "the quick file was served only after the slow one";
    EXPECT_LT(slowFillsMeanwhile, kSlowBlocks - 1) << "the quick file was served only after the slow one";
}

// Eight files, switched and read at once from eight threads, share the one
// shared thread and each reads its own bytes.
TEST_F(DoubleBufferLockedPool, EightReadersOnTheSharedThread) {
    const int kFiles = 8;
    std::vector<SlowFile> files(kFiles);
    std::vector<std::thread> readers;
    std::atomic<int> wrong{0}, failures{0};
    for (int i = 0; i < kFiles; ++i) {
        files[i].dataSize = 60000 + 977 * i;
        files[i].latencyUs = 50;
        ASSERT_EQ(files[i].init(0, 2048), RESULT_OK);
        ASSERT_EQ(files[i].open(("file" + std::to_string(i)).c_str(), 0, false, nullptr), RESULT_OK);
    }
    for (int i = 0; i < kFiles; ++i)
        readers.emplace_back([&, i] {
            SlowFile& f = files[i];
            if (f.enableDoubleBuffer(4096 * (1 + i % 3)) != RESULT_OK) {
                ++failures;
                return;
            }
            Rng rng(77 + i);
            std::vector<unsigned char> out(20000);
            for (int step = 0; step < 150; ++step) {
                unsigned int at = 0;
                if (rng.chance(30)) {
                    at = rng.below(static_cast<int>(f.dataSize));
                    if (f.seek(static_cast<int>(at), 0) != RESULT_OK) ++failures;
                } else if (f.tell(&at) != RESULT_OK) {
                    ++failures;
                }
                const unsigned int want = rng.below(static_cast<int>(out.size()));
                unsigned int n = 0;
                const TAVI_RESULT r = f.read(out.data(), 1, want, &n);
                const unsigned int expected = std::min(want, f.dataSize - at);
                if ((r != RESULT_OK && r != RESULT_END_OF_FILE) || n != expected) ++failures;
                if (!patternAt(out.data(), n, at)) ++wrong;
            }
        });
    for (std::thread& t : readers) t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(fileThreads(), 1) << "one shared thread for all ordinary files";
    for (int i = 1; i < kFiles; ++i) EXPECT_EQ(files[i].fileThread, files[0].fileThread);
    for (SlowFile& f : files) EXPECT_EQ(f.close(), RESULT_OK);
}

// Shut-downs from another thread while files switch, read and close: each
// one either is refused (a file holds a thread) or ends threads that no
// file holds, so every file reads its own bytes to the end, and switches
// made after a shut-down get threads of their own.
TEST_F(DoubleBufferLockedPool, ShutDownsWhileFilesSwitchAndClose) {
    const int kFiles = 4, kRounds = 100;
    std::atomic<int> done{0}, wrong{0}, failures{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < kFiles; ++i)
        readers.emplace_back([&, i] {
            for (int round = 0; round < kRounds; ++round) {
                SlowFile f;
                f.dataSize = 20000 + 331 * i;
                const std::string name = i % 2 ? "http://radio/" + std::to_string(i) : "file" + std::to_string(i);
                if (f.init(0, 2048) != RESULT_OK || f.open(name.c_str(), 0, false, nullptr) != RESULT_OK ||
                    f.enableDoubleBuffer(4096) != RESULT_OK) {
                    ++failures;
                    continue;
                }
                std::vector<unsigned char> out(f.dataSize);
                unsigned int n = 0;
                if (f.read(out.data(), 1, f.dataSize, &n) != RESULT_OK || n != f.dataSize) ++failures;
                if (!patternAt(out.data(), n, 0)) ++wrong;
                if (f.close() != RESULT_OK) ++failures;
            }
            ++done;
        });
    int ended = 0, refused = 0;
    while (done.load() < kFiles) {
        const TAVI_RESULT r = File::shutDown();
        if (r == RESULT_OK)
            ++ended;
        else if (r == RESULT_INVALID_PARAM)
            ++refused;
        else
            ++failures;
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    for (std::thread& t : readers) t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_GT(refused, 0) << ended << " shut-downs ended threads, none met a file that held one";
    EXPECT_EQ(File::shutDown(), RESULT_OK) << "refused with every file closed";
    EXPECT_EQ(fileThreads(), 0);
}

// --- Allocation failures and the shut-down.

// Allocation `failAt` fails (counted from 1 over alloc and realloc), and
// with `full` every allocation does.
struct FaultyHooks {
    static int calls;
    static int failAt;
    static std::atomic<bool> full;
    static bool fail() { return ++calls == failAt || full.load(); }
    static void* alloc(unsigned int size, unsigned int flags) {
        return fail() ? nullptr : TAVI::Memory_DefaultMalloc(size, flags);
    }
    static void* realloc(void* p, unsigned int size, unsigned int flags) {
        return fail() ? nullptr : TAVI::Memory_DefaultRealloc(p, size, flags);
    }
};
int FaultyHooks::calls = 0;
int FaultyHooks::failAt = 0;
std::atomic<bool> FaultyHooks::full{false};

// Threads of this process, from /proc.
int liveThreads() {
    FILE* status = fopen("/proc/self/status", "r");
    if (!status) return -1;
    char line[256];
    int n = -1;
    while (fgets(line, sizeof line, status))
        if (strncmp(line, "Threads:", 8) == 0) n = atoi(line + 8);
    fclose(status);
    return n;
}

// Every allocation of the switch failing in turn (the buffer, the thread
// record, its lock, its wake semaphore, the OS thread's record) gives
// RESULT_OUT_OF_MEMORY and leaves a single-buffered file that reads on,
// with nothing in the pool once it is closed. The sweep runs for the first
// ordinary file (which makes the shared thread), for a later one (which
// only grows its buffer) and for a network name (its own thread).
TEST_F(DoubleBuffer, EveryAllocationOfTheSwitchFailingInTurn) {
    pool.allocHook = FaultyHooks::alloc;
    pool.reallocHook = FaultyHooks::realloc;
    struct Case {
        const char* name;
        bool sharedThreadFirst;
    } cases[] = {{"first.dls", false}, {"later.dls", true}, {"http://radio/stream", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SlowFile keeper;  // holds the shared thread for the second case
        if (c.sharedThreadFirst) {
            keeper.dataSize = 100;
            openDouble(keeper, 2048, 4096, "keeper.dls");
        }
        const int poolBefore = pool.bytesInUse;
        int at = 1;
        for (;; ++at) {
            SlowFile f;
            f.dataSize = 30000;
            ASSERT_EQ(f.init(0, 2048), RESULT_OK);
            ASSERT_EQ(f.open(c.name, 0, false, nullptr), RESULT_OK);
            std::vector<unsigned char> out(f.dataSize);
            unsigned int n = 0;
            ASSERT_EQ(f.read(out.data(), 1, 100, &n), RESULT_OK);
            const int threadsBefore = fileThreads();
            FaultyHooks::calls = 0;
            FaultyHooks::failAt = at;
            const TAVI_RESULT r = f.enableDoubleBuffer(8192);
            FaultyHooks::failAt = 0;
            if (r == RESULT_OK) {
                EXPECT_EQ(f.bufferSize, 16384u);
                ASSERT_EQ(f.read(out.data(), 1, f.dataSize, &n), RESULT_END_OF_FILE);
                EXPECT_TRUE(patternAt(out.data(), n, 100));
                EXPECT_EQ(f.close(), RESULT_OK);
                break;
            }
            EXPECT_EQ(r, RESULT_OUT_OF_MEMORY) << "allocation " << at;
            EXPECT_EQ(f.bufferSize, 2048u) << "allocation " << at;
            EXPECT_EQ(f.blockSize, 2048u);
            EXPECT_EQ(f.fileThread, nullptr);
            EXPECT_EQ(fileThreads(), threadsBefore) << "allocation " << at << ": a thread was left in the list";
            // It reads on, single-buffered, from where it stood.
            ASSERT_EQ(f.read(out.data(), 1, f.dataSize, &n), RESULT_END_OF_FILE) << "allocation " << at;
            EXPECT_EQ(n, f.dataSize - 100);
            EXPECT_TRUE(patternAt(out.data(), n, 100)) << "allocation " << at;
            EXPECT_EQ(f.close(), RESULT_OK);
            EXPECT_EQ(pool.bytesInUse, poolBefore) << "allocation " << at << " failing left memory behind";
            ASSERT_LT(at, 20);
        }
        EXPECT_GT(at, c.sharedThreadFirst ? 1 : 3) << "the sweep failed too few allocations";
        if (c.sharedThreadFirst) {
            EXPECT_EQ(keeper.close(), RESULT_OK);
        }
        EXPECT_EQ(File::shutDown(), RESULT_OK);
        EXPECT_EQ(pool.bytesInUse, startBytes);
    }
}

// The shut-down ends every file thread, the socket layer and the disk-busy
// lock, with or without threads; the layer works again afterwards.
TEST_F(DoubleBuffer, ShutDownWithAndWithoutThreads) {
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const bool withThreads = round != 0;
        ASSERT_EQ(TAVI_OS_Net_Init(), RESULT_OK);
        ASSERT_EQ(TAVI_File_SetDiskBusy(1), RESULT_OK);
        ASSERT_EQ(TAVI_File_SetDiskBusy(0), RESULT_OK);
        ASSERT_NE(File::gFileCrit, nullptr);
        SlowFile a, b, radio;
        if (withThreads) {
            for (SlowFile* f : {&a, &b, &radio}) f->dataSize = 9000;
            openDouble(a, 2048, 4096, "a.dls");
            openDouble(b, 2048, 4096, "b.dls");
            openDouble(radio, 2048, 4096, "http://radio/");
            std::vector<unsigned char> out(9000);
            unsigned int n = 0;
            for (SlowFile* f : {&a, &b, &radio}) {
                EXPECT_EQ(f->read(out.data(), 1, 9000, &n), RESULT_OK);
                EXPECT_TRUE(patternAt(out.data(), n, 0));
                EXPECT_EQ(f->close(), RESULT_OK);
            }
            EXPECT_EQ(fileThreads(), 1) << "the radio's thread ended with it";
        }
        // The shared file thread outlives its files; the socket layer and
        // the disk-busy lock take nothing from the pool.
        if (withThreads) {
            EXPECT_GT(pool.bytesInUse, startBytes);
        }
        EXPECT_EQ(File::shutDown(), RESULT_OK);
        EXPECT_EQ(fileThreads(), 0);
        EXPECT_EQ(File::gFileCrit, nullptr);
        EXPECT_EQ(pool.bytesInUse, startBytes) << "threads or the disk-busy lock left behind";
    }
}

// --- Teardown: destroying, shutting down and closing with the pool full.

// Destroying a double-buffered file that was never closed does close's
// part of the base: the file leaves its thread (the shared thread's next
// pass must not walk into the freed record), an exclusive thread ends, and
// the buffer goes back to the pool.
TEST_F(DoubleBuffer, DestroyingAnOpenFileLeavesItsThread) {
    for (const char* name : {"left-open.dls", "http://radio/left-open"}) {
        SCOPED_TRACE(name);
        SlowFile other;  // keeps the shared thread busy afterwards
        other.dataSize = 40000;
        openDouble(other, 2048, 4096, "other.dls");
        const int threads = fileThreads();
        const int bytes = pool.bytesInUse;
        {
            SlowFile f;
            f.dataSize = 40000;
            openDouble(f, 2048, 4096, name);
            std::vector<unsigned char> out(5000);
            unsigned int n = 0;
            ASSERT_EQ(f.read(out.data(), 1, 5000, &n), RESULT_OK);  // a fill was asked for
            settle(f);
        }
        EXPECT_EQ(fileThreads(), threads) << "the destroyed file's thread is still listed";
        EXPECT_EQ(pool.bytesInUse, bytes) << "the destroyed file's buffer or thread was not given back";
        // The shared thread's passes go on over what is left of its list.
        std::vector<unsigned char> out(40000);
        unsigned int n = 0;
        EXPECT_EQ(other.read(out.data(), 1, 40000, &n), RESULT_OK);
        EXPECT_EQ(n, 40000u);
        EXPECT_TRUE(patternAt(out.data(), n, 0));
        EXPECT_EQ(other.close(), RESULT_OK);
    }
}

// While a file holds a file thread the shut-down is refused and changes
// nothing: the file reads on through its thread to the end and closes, and
// a shut-down after that ends everything.
TEST_F(DoubleBuffer, ShutDownIsRefusedWhileAFileHoldsAThread) {
    for (const char* name : {"open.dls", "http://radio/open"}) {
        SCOPED_TRACE(name);
        SlowFile f;
        f.dataSize = 50000;
        openDouble(f, 2048, 4096, name);
        ASSERT_EQ(TAVI_File_SetDiskBusy(1), RESULT_OK);
        ASSERT_EQ(TAVI_File_SetDiskBusy(0), RESULT_OK);
        std::vector<unsigned char> out(f.dataSize);
        unsigned int n = 0;
        ASSERT_EQ(f.read(out.data(), 1, 6000, &n), RESULT_OK);
        FileThread* thread = f.fileThread;
        const int threads = fileThreads();
        const int bytes = pool.bytesInUse;
        TAVI_OS_CRITICALSECTION* diskBusy = File::gFileCrit;
        EXPECT_EQ(File::shutDown(), RESULT_INVALID_PARAM);
        EXPECT_EQ(fileThreads(), threads);
        EXPECT_EQ(f.fileThread, thread);
        EXPECT_TRUE(__atomic_load_n(&thread->active, __ATOMIC_ACQUIRE));
        EXPECT_EQ(File::gFileCrit, diskBusy);
        EXPECT_EQ(pool.bytesInUse, bytes);
        const std::thread::id reader = std::this_thread::get_id();
        const size_t before = f.accesses().size();
        ASSERT_EQ(f.read(out.data() + 6000, 1, f.dataSize - 6000, &n), RESULT_OK);
        EXPECT_TRUE(patternAt(out.data(), f.dataSize, 0));
        const std::vector<Access> record = f.accesses();
        bool threadFilled = false;
        for (size_t i = before; i < record.size(); ++i) threadFilled = threadFilled || record[i].thread != reader;
        EXPECT_TRUE(threadFilled) << "no fill ran on the file thread after the refused shut-down";
        EXPECT_EQ(f.close(), RESULT_OK);
        EXPECT_EQ(File::shutDown(), RESULT_OK);
        EXPECT_EQ(fileThreads(), 0);
        EXPECT_EQ(File::gFileCrit, nullptr);
    }
}

// Resetting the record of a file that is still open would drop its buffer
// and its thread from the record while the thread still lists the file:
// init refuses and changes nothing, the file reads on and closes as usual.
TEST_F(DoubleBuffer, InitIsRefusedWhileTheFileIsOpen) {
    for (const bool doubled : {true, false}) {
        SCOPED_TRACE(doubled ? "double-buffered" : "single-buffered");
        SlowFile f;
        f.dataSize = 30000;
        if (doubled) {
            openDouble(f, 2048, 4096, "http://radio/open");
        } else {
            ASSERT_EQ(f.init(0, 2048), RESULT_OK);
            ASSERT_EQ(f.open("open.dls", 0, false, nullptr), RESULT_OK);
        }
        std::vector<unsigned char> out(f.dataSize);
        unsigned int n = 0;
        ASSERT_EQ(f.read(out.data(), 1, 5000, &n), RESULT_OK);
        FileThread* thread = f.fileThread;
        unsigned char* buffer = f.buffer;
        EXPECT_EQ(f.init(0, 2048), RESULT_INVALID_PARAM);
        EXPECT_EQ(f.fileThread, thread);
        EXPECT_EQ(f.buffer, buffer);
        EXPECT_EQ(f.currentPosition, 5000u);
        ASSERT_EQ(f.read(out.data() + 5000, 1, f.dataSize - 5000, &n), RESULT_OK);
        EXPECT_TRUE(patternAt(out.data(), f.dataSize, 0));
        EXPECT_EQ(f.close(), RESULT_OK);
        EXPECT_EQ(f.init(0, 4096), RESULT_OK) << "closed, the record may be reset";
        EXPECT_EQ(File::shutDown(), RESULT_OK) << "the file still counted as holding its thread";
        EXPECT_EQ(fileThreads(), 0);
    }
}

// Closing works with the pool full: ending a file thread needs no
// allocation, so the worker really stops, and close and the shut-down
// report success only because nothing was left behind.
TEST_F(DoubleBuffer, CloseAndShutDownWithThePoolFull) {
    pool.allocHook = FaultyHooks::alloc;
    pool.reallocHook = FaultyHooks::realloc;
    const int threadsAtStart = liveThreads();
    for (int round = 0; round < 3; ++round) {
        SlowFile shared, radio;
        shared.dataSize = radio.dataSize = 30000;
        openDouble(shared, 2048, 4096, "shared.dls");
        openDouble(radio, 2048, 4096, "http://radio/full");
        std::vector<unsigned char> out(30000);
        unsigned int n = 0;
        for (SlowFile* f : {&shared, &radio}) ASSERT_EQ(f->read(out.data(), 1, 7000, &n), RESULT_OK);
        FaultyHooks::full = true;
        EXPECT_EQ(radio.close(), RESULT_OK);
        EXPECT_EQ(fileThreads(), 1) << "the stream's thread is still listed";
        EXPECT_EQ(shared.close(), RESULT_OK);
        EXPECT_EQ(File::shutDown(), RESULT_OK);
        FaultyHooks::full = false;
        EXPECT_EQ(fileThreads(), 0);
        EXPECT_EQ(pool.bytesInUse, startBytes) << "round " << round << ": a thread's memory was left behind";
        EXPECT_TRUE(eventually([&] { return liveThreads() == threadsAtStart; }))
            << "round " << round << ": a worker is still alive after close and shut-down";
    }
}

}  // namespace

