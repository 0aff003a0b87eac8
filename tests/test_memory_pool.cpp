// The memory pool: a model test that runs long seeded sequences of alloc,
// calloc, realloc and free against a plain reference (a vector of block
// flags, the block search walked one block at a time, the statistics kept
// by hand) and compares every figure after every step; then one table of
// the pool's edge cases.
//
// Block-mode pools live in heap buffers of exactly the length handed to
// init, and custom-mode pools take their bitmap and records from a
// hook-mode parent (the system allocator), so that the sanitizer build sees
// any byte the pool touches outside what it owns.
#include <gtest/gtest.h>

#include <stdint.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tavi.h"
#include "test_rng.h"

namespace {

using TAVI::MemHeader;
using TAVI::MemPool;

// Drives the pool in its block, custom and hook modes and compares it with independent
// expectations. The random test sends each operation to the pool and to Model, then checks result,
// contents, statistics and bitmap; the search test sets a bitmap directly and compares alloc with
// walkSearch; the edge rows pin exact numbers. Custom pools take records and bitmaps from the
// fixture's parent pool through TAVI::gGlobal, so the fixture must be set up before one is opened,
// and each must be closed before teardown. Block mode puts these 16 header bytes in front of each
// allocation.
const int kHeader = 16;


// Installs a hook-mode pool as TAVI::gGlobal's pool (the parent of every
// custom-mode pool here) and checks that nothing is left in it afterwards.
class PoolTest : public ::testing::Test {
protected:
    // TAVI::gGlobal is shared by the whole process, so the previous value is kept for TearDown.
    // The parent is used as constructed, without init, which leaves it in hook mode.
    void SetUp() override {
        saved = TAVI::gGlobal;
        globals.host = nullptr;
        globals.memPool = &parent;
        TAVI::gGlobal = &globals;
    }
    // Runs after the test body has returned, so bytes still counted in the parent belong to a
    // record or bitmap that was not given back.
    void TearDown() override {
        EXPECT_EQ(parent.bytesInUse, 0) << "pool records or bitmaps were not given back";
        TAVI::gGlobal = saved;
    }

    MemPool parent;
    EngineGlobals globals;
    EngineGlobals* saved = nullptr;
};

// A block-mode pool over a heap buffer of exactly `length` bytes that starts
// `misalign` bytes past a multiple of 256, hooks cleared as a host does.
struct BlockPool {
    // The spare 1024 bytes cover up to 255 lost to alignment, the misalign offset and the 256-byte
    // canary. With misalign 100 that is at most 611.
    BlockPool(int length, int blockSize, int misalign = 0) {
        raw.reset(new unsigned char[length + 1024]);
        // Adding 255 and clearing the low eight bits rounds up to a multiple of 256; an address
        // that is already aligned stays where it is.
        uintptr_t address = (reinterpret_cast<uintptr_t>(raw.get()) + 255) & ~uintptr_t(255);
        memory = reinterpret_cast<unsigned char*>(address) + misalign;
        // Only [memory, memory + length) belongs to the pool: a canary
        // after it shows an overrun even without the sanitizer.
        memset(memory + length, 0x5A, 256);
        this->length = length;
        // The result is kept instead of asserted, because googletest's ASSERT macros return from
        // the function and cannot be used in a constructor.
        result = pool.init(memory, length, blockSize);
        pool.allocHook = nullptr;
        pool.reallocHook = nullptr;
        pool.freeHook = nullptr;
    }
    // The destructor body runs before raw is destroyed, so the pool closes while its memory still
    // exists.
    ~BlockPool() { pool.close(); }
    bool canaryIntact() const {
        for (int i = 0; i < 256; ++i)
            if (memory[length + i] != 0x5A) return false;
        return true;
    }
    // Gives the first byte of a block, where an allocation's header lies. The pointer handed to a
    // user is 16 bytes further on.
    unsigned char* block(int index) const {
        return static_cast<unsigned char*>(pool.blockBase) + static_cast<ptrdiff_t>(index) * pool.blockSize;
    }

    std::unique_ptr<unsigned char[]> raw;
    unsigned char* memory = nullptr;
    int length = 0;
    int result = -1;
    MemPool pool;
};

// The bytes of a pool record, to show that a failed call changed nothing.
struct Snapshot {
    // Copies the raw bytes of the record: its pointers are included, but not what they point to.
    // Tests that care about the bitmap or the user's bytes compare those separately.
    explicit Snapshot(const MemPool& pool) { memcpy(bytes, &pool, sizeof pool); }
    bool same(const MemPool& pool) const { return memcmp(bytes, &pool, sizeof pool) == 0; }
    unsigned char bytes[sizeof(MemPool)];
};

// ---------------------------------------------------------------------------
// The reference model.

struct Live {
    void* pointer;   // what the pool returned
    int size;
    int start;
    // Includes the header's share in block mode. It is 0 for an empty custom-mode allocation,
    // which holds no block.
    int blocks;
    uint32_t tag;    // seeds the byte pattern of block-mode contents
};

// Keeps one flag per block plus the counters, and works out by simple means where an allocation
// must land. Callers ask search or allFree first and then record the outcome with set, add and
// remove. None of these calls another, so a step left out shows up as a mismatch in matches.
class Model {
public:
    Model(int blockCount, int blockSize, bool custom)
        : used(blockCount, false), blockSize(blockSize), custom(custom) {}

    // Rounds up to whole blocks. With 64-byte blocks, 100 bytes become 116 with the header and
    // take 2 blocks. Custom mode adds no header, so 0 bytes take 0 blocks there but 1 in block
    // mode.
    int blocksFor(int size) const {
        long long need = custom ? size : size + kHeader;
        return static_cast<int>((need + blockSize - 1) / blockSize);
    }

    // The block search walked literally: a run length from firstFree, one
    // block at a time, jumping a whole word of used blocks on a 32-block
    // boundary.
    int search(int n) const {
        int count = static_cast<int>(used.size());
        int i = firstFree;
        int run = 0;
        // With firstFree 0, blocks 0 and 1 used and n = 3, the run reaches 3 at block 4, i ends at
        // 5 and the result is 5 - 3 = 2. For n = 0 the loop does not start and the result is
        // firstFree.
        while (run < n && i < count) {
            run = used[i] ? 0 : run + 1;
            // The jump loses nothing, because a fully used word means run is already 0. A last
            // partial word is walked block by block, since i + 32 must stay within the count.
            bool wordUsed = (i % 32 == 0) && i + 32 <= count;
            for (int k = 0; wordUsed && k < 32; ++k) wordUsed = used[i + k];
            i += wordUsed ? 32 : 1;
        }
        return run >= n ? i - n : -1;
    }

    // Keeps the rule that no free block lies below firstFree. Marking a run that starts exactly
    // there moves it to the end of the run, even if that block is in use; freeing below it pulls
    // it down. Marking anywhere else leaves it alone.
    void set(int start, bool inUse, int count) {
        for (int k = 0; k < count; ++k) used[start + k] = inUse;
        if (inUse) {
            if (start == firstFree) firstFree = start + count;
        } else if (start < firstFree) {
            firstFree = start;
        }
    }

    // A run that would pass the last block counts as not free, which also keeps the flag reads in
    // range.
    bool allFree(int start, int n) const {
        if (start + n > static_cast<int>(used.size())) return false;
        for (int k = 0; k < n; ++k)
            if (used[start + k]) return false;
        return true;
    }

    // The byte peak comes first because the overhead is computed from it. The two AtPeak figures
    // change only when the block peak rises: 100 bytes in two 64-byte blocks give 128 and 28, and
    // a higher byte peak within the same number of blocks leaves them alone.
    void add(int size, int blocks) {
        bytesInUse += size;
        bytesInUsePeak = std::max(bytesInUsePeak, bytesInUse);
        blocksInUse += blocks;
        if (blocksInUse > blocksInUsePeak) {
            blocksInUsePeak = blocksInUse;
            blockBytesAtPeak = blocksInUsePeak * blockSize;
            overheadAtPeak = blockBytesAtPeak - bytesInUsePeak;
        }
    }
    // The peaks stay. A realloc calls this before add, so that the old and new sizes are not
    // counted together in a peak.
    void remove(int size, int blocks) {
        bytesInUse -= size;
        blocksInUse -= blocks;
    }

    int freeBlocks() const { return static_cast<int>(std::count(used.begin(), used.end(), false)); }

    std::vector<bool> used;
    int blockSize;
    bool custom;
    int firstFree = 0;
    int bytesInUse = 0, bytesInUsePeak = 0;
    int blocksInUse = 0, blocksInUsePeak = 0;
    int blockBytesAtPeak = 0, overheadAtPeak = 0;
};

// The value depends on both tag and offset, so bytes that were shifted or came from another
// allocation are very likely to differ. The unsigned products wrap modulo 2^32, which is well
// defined.
unsigned char patternByte(uint32_t tag, int offset) {
    return static_cast<unsigned char>((tag * 2654435761u + static_cast<uint32_t>(offset) * 40503u) >> 13);
}
// Overwrites all size bytes, so whatever they held has to be checked before this call.
void fillPattern(const Live& live) {
    auto* bytes = static_cast<unsigned char*>(live.pointer);
    for (int i = 0; i < live.size; ++i) bytes[i] = patternByte(live.tag, i);
}
// Takes its own byte count because after a shrinking realloc only the first min(old, new) bytes
// still hold the pattern.
bool patternIntact(const Live& live, int bytes) {
    auto* data = static_cast<const unsigned char*>(live.pointer);
    for (int i = 0; i < bytes; ++i)
        if (data[i] != patternByte(live.tag, i)) return false;
    return true;
}

// One parameter set of the random test. The name becomes part of the test name, so it must consist
// of letters, digits and underscores and be unique in the table.
struct ModelConfig {
    const char* name;
    bool custom;
    int length;      // bytes handed to init / initCustom
    int blockSize;
    int misalign;    // block mode: bytes past a 256 boundary
    int maxSize;     // largest request
    int steps;
    int fullness;    // percent of operations that allocate or grow while filling
};

// googletest prints a parameter through this operator, so a failure shows the name instead of raw
// bytes.
std::ostream& operator<<(std::ostream& out, const ModelConfig& config) { return out << config.name; }

class PoolModel : public PoolTest, public ::testing::WithParamInterface<ModelConfig> {
protected:
    // Compares every figure of the pool with the model.
    ::testing::AssertionResult matches(const MemPool& pool, const Model& model, const std::map<int, Live>& live,
                                       unsigned int counter) {
// Returns from matches at the first difference and names the expression. Because it ends in a
// stream expression, a use can append detail with <<, as the bitmap check does.
#define TAVI_SAME(actual, expected)                                                                      \
    if ((actual) != (expected))                                                                          \
    return ::testing::AssertionFailure() << #actual << " is " << (actual) << ", the model has " << (expected)
        TAVI_SAME(pool.bytesInUse, model.bytesInUse);
        TAVI_SAME(pool.blocksInUse, model.blocksInUse);
        TAVI_SAME(pool.bytesInUsePeak, model.bytesInUsePeak);
        TAVI_SAME(pool.blocksInUsePeak, model.blocksInUsePeak);
        TAVI_SAME(pool.blockBytesAtPeak, model.blockBytesAtPeak);
        TAVI_SAME(pool.overheadAtPeak, model.overheadAtPeak);
        TAVI_SAME(pool.firstFree, model.firstFree);
        TAVI_SAME(const_cast<MemPool&>(pool).getAvailable(), model.freeBlocks() * model.blockSize);
        // The counter was registered while the pool was empty and all calls come from one thread,
        // so it has to equal the bytes in use.
        TAVI_SAME(counter, static_cast<unsigned int>(model.bytesInUse));
        for (size_t i = 0; i < model.used.size(); ++i) {
            // Block i is bit i % 8 of byte i / 8, lowest bit first: block 10 is bit 2 of byte 1. A
            // set bit means used.
            bool bit = (pool.bitmap[i / 8] >> (i % 8)) & 1;
            TAVI_SAME(bit, model.used[i]) << " (bitmap bit " << i << ")";
        }
        // No two live allocations overlap: in block mode header and bytes,
        // in custom mode the block ranges and the records.
        std::vector<std::pair<uintptr_t, uintptr_t>> spans;
        std::vector<std::pair<int, int>> runs;
        for (const auto& entry : live) {
            const Live& l = entry.second;
            uintptr_t p = reinterpret_cast<uintptr_t>(l.pointer);
            if (model.custom)
                spans.push_back({p, p + kHeader});
            else
                spans.push_back({p - kHeader, p + static_cast<uintptr_t>(l.size)});
            // An empty custom allocation has no run. If it were listed, it could later lie inside
            // another allocation's blocks and look like an overlap: {5, 5} sorts after {3, 7}, and
            // 5 < 7.
            if (l.blocks > 0) runs.push_back({l.start, l.start + l.blocks});
            TAVI_SAME(const_cast<MemPool&>(pool).getSize(l.pointer, "test", __LINE__), l.size);
        }
        // Once the ranges are sorted by start, an overlap shows up between neighbours, so one pass
        // over adjacent pairs is enough. The ranges are half open, so two that just touch are
        // accepted.
        std::sort(spans.begin(), spans.end());
        std::sort(runs.begin(), runs.end());
        for (size_t i = 1; i < spans.size(); ++i)
            if (spans[i].first < spans[i - 1].second) return ::testing::AssertionFailure() << "two allocations overlap";
        for (size_t i = 1; i < runs.size(); ++i)
            if (runs[i].first < runs[i - 1].second)
                return ::testing::AssertionFailure() << "two block runs overlap";
#undef TAVI_SAME
        return ::testing::AssertionSuccess();
    }
};

// Each seed starts with a new pool. In a step the model predicts the block, the pool performs the
// call, the result is checked, the model is updated and matches compares the whole state. ASSERT
// ends the test at the first difference, because from there on the model and the pool no longer
// describe the same thing.
TEST_P(PoolModel, RandomSequencesMatchTheModel) {
    const ModelConfig& config = GetParam();
    const uint64_t seeds[] = {1, 2, 3, 20261222};
    for (uint64_t seed : seeds) {
        Rng rng(seed);
        std::unique_ptr<BlockPool> blockPool;
        MemPool customPool;
        std::vector<unsigned char> range;
        MemPool* pool;
        if (config.custom) {
            // A real range, so that "never touched" can be checked.
            range.assign(static_cast<size_t>(config.length), 0xA5);
            ASSERT_EQ(customPool.initCustom(range.data(), config.length, config.blockSize), RESULT_OK);
            pool = &customPool;
        } else {
            blockPool.reset(new BlockPool(config.length, config.blockSize, config.misalign));
            ASSERT_EQ(blockPool->result, RESULT_OK);
            pool = &blockPool->pool;
        }
        unsigned int counter = 0;
        pool->addCounter(&counter, "test", __LINE__);

        // The block count comes from the pool, since the model does not compute what alignment and
        // the bitmap take away. The edge cases check the count itself.
        Model model(pool->blockCount, config.blockSize, config.custom);
        std::map<int, Live> live;
        int nextId = 0;
        int failures = 0, reallocFailures = 0, moves = 0;
        // About 70 requests in 100 are drawn up to 300 bytes, 25 up to 2000 and 5 up to maxSize.
        // maxSize caps all three: with 200, as in custom8_small_full, the classes coincide.
        auto randomSize = [&]() {
            int kind = rng.below(100);
            if (kind < 70) return rng.range(0, std::min(300, config.maxSize));
            if (kind < 95) return rng.range(0, std::min(2000, config.maxSize));
            return rng.range(0, config.maxSize);
        };
        // live must not be empty here. A step that finds it empty takes the allocation branch, so
        // the other two branches can call this.
        auto pick = [&]() {
            auto it = live.begin();
            std::advance(it, rng.below(static_cast<int>(live.size())));
            return it;
        };

        for (int step = 0; step < config.steps; ++step) {
            // Phases: fill towards the configured fullness, then drain, so
            // every run goes through a full pool and back.
            int phase = (step / 2000) % 2;
            // With fullness 75, steps 0 to 1999 use 75 and steps 2000 to 3999 use 25. At 75, an op
            // below 50 allocates, 50 to 74 reallocates and the rest free; at 25 the bounds are 16
            // and 25.
            int growPercent = phase == 0 ? config.fullness : 100 - config.fullness;
            int op = rng.below(100);
            std::string what;
            if (live.empty() || op < growPercent * 2 / 3) {
                // alloc, calloc, or realloc(null, n)
                int size = randomSize();
                int kind = rng.below(3);
                // One prediction serves all three entry points, which must place a request of the
                // same size in the same block.
                int n = model.blocksFor(size);
                int start = model.search(n);
                void* p = kind == 0   ? pool->alloc(size, "test", __LINE__, 0)
                          : kind == 1 ? pool->calloc(size, "test", __LINE__, 0)
                                      : pool->realloc(nullptr, size, "test", __LINE__, 0);
                what = (kind == 0 ? "alloc(" : kind == 1 ? "calloc(" : "realloc(null, ") + std::to_string(size) + ")";
                // A failed call leaves the model as it was, and matches then confirms at the end
                // of the step that the pool did not change either.
                if (start < 0) {
                    ASSERT_EQ(p, nullptr) << "seed " << seed << " step " << step << " " << what << ": the model has no room";
                    ++failures;
                } else {
                    ASSERT_NE(p, nullptr) << "seed " << seed << " step " << step << " " << what << ": the model has room at "
                                          << start;
                    Live l{p, size, start, n, static_cast<uint32_t>(nextId * 7919 + 1)};
                    // A custom pool returns a record, not an address in its range, so the position
                    // is read from the record. In block mode it follows from the pointer itself.
                    if (config.custom) {
                        auto* record = static_cast<MemHeader*>(p);
                        ASSERT_EQ(record->startBlock, start) << "seed " << seed << " step " << step << " " << what;
                        ASSERT_EQ(record->blocks, n) << "seed " << seed << " step " << step << " " << what;
                    } else {
                        ASSERT_EQ(p, blockPool->block(start) + kHeader)
                            << "seed " << seed << " step " << step << " " << what;
                        // This check comes before fillPattern. Reused blocks may still hold an
                        // earlier allocation's pattern, which calloc has to clear.
                        if (kind == 1) {
                            auto* bytes = static_cast<unsigned char*>(p);
                            ASSERT_TRUE(std::all_of(bytes, bytes + size, [](unsigned char b) { return b == 0; }))
                                << "seed " << seed << " step " << step << " calloc left bytes set";
                        }
                        fillPattern(l);
                    }
                    model.set(start, true, n);
                    model.add(size, n);
                    live[nextId++] = l;
                }
            } else if (op < growPercent) {
                // realloc of a live allocation, growing more often than not
                auto it = pick();
                Live& l = it->second;
                // One time in three the size is drawn from 0 up to the present size, so that
                // shrinking is exercised as well.
                int size = rng.below(3) == 0 ? rng.range(0, l.size) : randomSize();
                int n = model.blocksFor(size);
                what = "realloc(#" + std::to_string(it->first) + " of " + std::to_string(l.size) + ", " +
                       std::to_string(size) + ")";
                // Freeing the old run may lower firstFree, and marking the run again need not
                // restore it. With firstFree 5 and a run at 2-3, freeing gives 2 and marking gives
                // 4, so the failure path needs the saved value.
                int savedFirstFree = model.firstFree;
                // The old blocks count as free during the search, so the new run may overlap them.
                // Staying in place is tried first, even when a lower run would fit.
                model.set(l.start, false, l.blocks);
                int start = model.allFree(l.start, n) ? l.start : model.search(n);
                void* p = pool->realloc(l.pointer, size, "test", __LINE__, 0);
                if (start < 0) {
                    ASSERT_EQ(p, nullptr) << "seed " << seed << " step " << step << " " << what << ": the model has no room";
                    model.set(l.start, true, l.blocks);
                    model.firstFree = savedFirstFree;
                    // Contents can be checked in block mode only, as a custom handle does not
                    // point at user bytes.
                    if (!config.custom) {
                        ASSERT_TRUE(patternIntact(l, l.size))
                            << "seed " << seed << " step " << step << " " << what << " failed and lost the old bytes";
                    }
                    ++reallocFailures;
                } else {
                    ASSERT_NE(p, nullptr) << "seed " << seed << " step " << step << " " << what << ": the model has room at "
                                          << start;
                    if (config.custom) {
                        ASSERT_EQ(p, l.pointer) << "seed " << seed << " step " << step << " custom records stay put";
                        ASSERT_EQ(static_cast<MemHeader*>(p)->startBlock, start)
                            << "seed " << seed << " step " << step << " " << what;
                    } else {
                        ASSERT_EQ(p, blockPool->block(start) + kHeader)
                            << "seed " << seed << " step " << step << " " << what;
                    }
                    if (start != l.start) ++moves;
                    model.set(start, true, n);
                    model.remove(l.size, l.blocks);
                    model.add(size, n);
                    // moved carries the old tag until the surviving bytes have been checked. Then
                    // it gets a new tag and all its bytes are rewritten, including those gained by
                    // growth. The + 3 keeps that tag apart from the next allocation's, which uses
                    // the same nextId with + 1.
                    Live moved{p, size, start, n, l.tag};
                    if (!config.custom) {
                        ASSERT_TRUE(patternIntact(moved, std::min(size, l.size)))
                            << "seed " << seed << " step " << step << " " << what << " lost bytes";
                        moved.tag = static_cast<uint32_t>(nextId * 7919 + 3);
                        fillPattern(moved);
                    }
                    // l refers to the map entry, so this assignment updates live.
                    l = moved;
                }
            } else {
                auto it = pick();
                what = "free(#" + std::to_string(it->first) + ")";
                if (!config.custom) {
                    ASSERT_TRUE(patternIntact(it->second, it->second.size))
                        << "seed " << seed << " step " << step << ": #" << it->first << " was overwritten";
                }
                pool->free(it->second.pointer, "test", __LINE__, 0);
                model.set(it->second.start, false, it->second.blocks);
                model.remove(it->second.size, it->second.blocks);
                // Erased last, since the calls above still read the entry through the iterator.
                live.erase(it);
            }
            // Runs after failed calls too, which catches a call that returned null but left
            // something changed.
            ASSERT_TRUE(matches(*pool, model, live, counter)) << "seed " << seed << " step " << step << " after " << what;
        }

        // Every allocation's bytes survived the whole run.
        if (!config.custom) {
            for (const auto& entry : live)
                ASSERT_TRUE(patternIntact(entry.second, entry.second.size)) << "seed " << seed << " #" << entry.first;
        }
        // The sequence must have met a full pool, or it tested less than it claims.
        EXPECT_GT(failures + reallocFailures, 0) << "seed " << seed << ": the pool never filled up";
        // moves counts reallocs that ended at another start block. Without one, the relocating
        // path would have gone untested.
        EXPECT_GT(moves, 0) << "seed " << seed << ": no realloc ever moved";
        // The model is not updated for these frees, so only the pool's own figures are used from
        // here on.
        for (const auto& entry : live) pool->free(entry.second.pointer, "test", __LINE__, 0);
        EXPECT_EQ(pool->bytesInUse, 0);
        EXPECT_EQ(pool->getAvailable(), pool->totalBytes);
        // counter is local to this pass of the seed loop, so it is unregistered before it goes out
        // of scope.
        pool->removeCounter(&counter, "test", __LINE__);
        if (config.custom) {
            // A custom pool hands out positions in its range and keeps its bookkeeping elsewhere,
            // so every fill byte must survive.
            EXPECT_TRUE(std::all_of(range.begin(), range.end(), [](unsigned char b) { return b == 0xA5; }))
                << "seed " << seed << ": a custom-mode pool wrote into its range";
            customPool.close();
        } else {
            EXPECT_TRUE(blockPool->canaryIntact()) << "seed " << seed << ": the pool wrote past its memory";
        }
        // The EXPECT checks above do not leave the test, so this stops it before another seed adds
        // more failures.
        if (HasFailure()) return;
    }
}

// A block size of 48 works in custom mode only, because init refuses one that is not a power of
// two. A misalign of 10 costs 246 bytes at the front and one of 3 costs 253. With phases of 2000
// steps, 12000 steps give three fills and three drains, and 8000 give two of each.
const ModelConfig kModelConfigs[] = {
    // name, custom, length, block size, misalign, max size, steps, fullness
    {"block16", false, 48 * 1024, 16, 0, 3000, 12000, 75},
    {"block64_misaligned", false, 64 * 1024 + 77, 64, 10, 6000, 12000, 75},
    {"block32_small_full", false, 6 * 1024, 32, 3, 1200, 8000, 90},
    {"custom16", true, 40000, 16, 0, 3000, 12000, 75},
    {"custom48_not_power_of_two", true, 30004, 48, 0, 3000, 12000, 80},
    {"custom8_small_full", true, 1000, 8, 0, 200, 8000, 90},
};

INSTANTIATE_TEST_SUITE_P(Modes, PoolModel, ::testing::ValuesIn(kModelConfigs),
                         [](const ::testing::TestParamInfo<ModelConfig>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// The block search alone, on bitmaps the model sequences seldom reach: long
// stretches of small holes, runs of up to 130 blocks, firstFree anywhere,
// counts that are no multiple of 8, 32 or 64, and custom bitmaps a few
// bytes long. Each search goes through alloc and is compared with the walk
// below, which follows the bitmap bytes literally.

// The first-fit walk: a run length from firstFree; on a 32-block boundary
// whose 32-bit bitmap word is all ones, on by 32 blocks. `bytes` is the
// bitmap with at least four more bytes after it, whatever they hold.
int walkSearch(const std::vector<unsigned char>& bytes, int blockCount, int firstFree, int n) {
    int i = firstFree;
    int run = 0;
    while (run < n && i < blockCount) {
        run = (bytes[i / 8] >> (i % 8)) & 1 ? 0 : run + 1;
        bool wordUsed = i % 32 == 0;
        // Unlike Model::search, this word may reach past blockCount into the four extra bytes. The
        // result does not depend on them: if the word is all ones, the remaining blocks are used
        // and run is 0, so jumping ends the walk just as stepping would.
        for (int k = 0; wordUsed && k < 4; ++k) wordUsed = bytes[i / 8 + k] == 0xff;
        i += wordUsed ? 32 : 1;
    }
    return run >= n ? i - n : -1;
}

// Fills blocks [0, blockCount) with alternating used and free stretches.
// Stretches of length 1 everywhere make independent bits; long used
// stretches with short free ones make the fragmented pool that first fit
// leaves behind.
std::vector<bool> randomBitmap(Rng& rng, int blockCount) {
    std::vector<bool> used(static_cast<size_t>(blockCount));
    int kind = rng.below(4);
    // In this kind each block is used with the same chance, drawn once per map, so maps range from
    // sparse to crowded.
    if (kind == 0) {
        int density = rng.range(0, 100);
        for (int i = 0; i < blockCount; ++i) used[i] = rng.below(100) < density;
        return used;
    }
    // Kind 1 mixes short used and short free stretches, kind 2 puts short holes between used
    // stretches that may be long, and kind 3 has long free stretches, where requests above 64
    // blocks can succeed.
    int usedMean = kind == 1 ? rng.range(1, 8) : rng.range(1, 200);
    int freeMean = kind == 3 ? rng.range(20, 150) : rng.range(1, 12);
    bool inUse = rng.below(2) == 0;
    for (int i = 0; i < blockCount;) {
        // The length is 1 to twice the mean, so no stretch is empty. The bound on i in the inner
        // loop cuts the last stretch off at the end of the map.
        int length = 1 + rng.below(2 * (inUse ? usedMean : freeMean));
        for (int k = 0; k < length && i < blockCount; ++k) used[i++] = inUse;
        inUse = !inUse;
    }
    return used;
}

// Puts a random bitmap into a pool, sets firstFree by hand and sends each query through alloc. A
// successful query is followed by free, so all 40 queries of a trial meet the same bitmap.
TEST_F(PoolTest, SearchMatchesTheWalkOnRandomBitmaps) {
    Rng rng(424242);
    int found = 0, none = 0, longRuns = 0;
    for (int trial = 0; trial < 3000; ++trial) {
        // Custom pools (multiples of 4 blocks) at base 0 touch nothing and
        // have a bitmap of exactly (blockCount + 7) / 8 bytes from the
        // system allocator; block pools give any count.
        bool custom = trial % 4 != 3;
        // One pool in three is small, so that searches often run into the end of the bitmap.
        int wanted = trial % 3 == 0 ? rng.range(4, 160) : rng.range(160, 3000);
        std::unique_ptr<BlockPool> blockPool;
        // Closed on every way out, so that a failure leaves the parent clean.
        struct ClosingPool {
            ~ClosingPool() { pool.close(); }
            MemPool pool;
        } closing;
        MemPool& customPool = closing.pool;
        MemPool* pool;
        int blockSize = 16;
        if (custom) {
            ASSERT_EQ(customPool.initCustom(nullptr, wanted * blockSize, blockSize), RESULT_OK);
            pool = &customPool;
        } else {
            // One bitmap block per 128 blocks, one for the alignment slack.
            blockPool.reset(new BlockPool((wanted + wanted / 128 + 2) * blockSize + 255, blockSize));
            ASSERT_EQ(blockPool->result, RESULT_OK);
            pool = &blockPool->pool;
        }
        // The pool decides the real count, which may differ from wanted, so everything below works
        // from blockCount.
        int blockCount = pool->blockCount;
        ASSERT_GT(blockCount, 0);
        std::vector<bool> used = randomBitmap(rng, blockCount);
        // set changes the bitmap and firstFree with no allocation behind the marks, so these
        // blocks have no header or record and must not be passed to free. The firstFree it leaves
        // is replaced before each query.
        for (int i = 0; i < blockCount; ++i) pool->set(i, used[i] ? 1 : 0, 1);
        // For example, 35 blocks take (35 + 7) / 8 = 5 bytes and leave five bits of the last byte
        // over. Shifting 0xff by 35 % 8 = 3 sets exactly those five, 0xf8.
        int bitmapBytes = (blockCount + 7) / 8;
        // Bits past blockCount in the last byte belong to no block.
        if (blockCount % 8 != 0 && rng.below(2) == 0)
            pool->bitmap[bitmapBytes - 1] |= static_cast<unsigned char>(0xff << (blockCount % 8));
        // This copy serves both walkSearch and the comparison after each free. The four random
        // bytes are there for the walk's word read and are not part of the pool's own bitmap.
        std::vector<unsigned char> bytes(pool->bitmap, pool->bitmap + bitmapBytes);
        for (int k = 0; k < 4; ++k) bytes.push_back(static_cast<unsigned char>(rng.below(256)));

        for (int query = 0; query < 40; ++query) {
            // One query in four may start anywhere, blockCount included, where a search for one
            // block or more must fail. The others start within the first 200 blocks, which leaves
            // more of a large map to search.
            int firstFree = rng.below(4) == 0 ? rng.below(blockCount + 1) : rng.below(std::min(blockCount, 200) + 1);
            // In block mode n is at least 1, because the header alone needs a block. One query in
            // five may ask for up to 130 blocks.
            int n = rng.below(5) == 0 ? rng.range(custom ? 0 : 1, 130) : rng.range(1, 40);
            // Free blocks may now lie below firstFree. Both searches start from it and must ignore
            // them.
            pool->firstFree = firstFree;
            int expected = walkSearch(bytes, blockCount, firstFree, n);
            // Taking the 16 header bytes off in block mode makes the request fill exactly n
            // blocks: n = 3 asks for 32 bytes, and 32 + 16 = 48.
            void* p = pool->alloc(custom ? n * blockSize : n * blockSize - kHeader, "test", __LINE__, 0);
            std::string where = "trial " + std::to_string(trial) + " query " + std::to_string(query) +
                                (custom ? ": custom" : ": block") + " pool of " + std::to_string(blockCount) +
                                " blocks, firstFree " + std::to_string(firstFree) + ", " + std::to_string(n) + " blocks";
            if (expected < 0) {
                ASSERT_EQ(p, nullptr) << where << ": the walk finds no room";
                ++none;
                continue;
            }
            ASSERT_NE(p, nullptr) << where << ": the walk finds room at " << expected;
            // In block mode the index is the distance of the header from blockBase in blocks: a
            // pointer 64 bytes past the base gives (64 - 16) / 16 = 3.
            int start = custom ? static_cast<MemHeader*>(p)->startBlock
                               : static_cast<int>((static_cast<unsigned char*>(p) - kHeader -
                                                   static_cast<unsigned char*>(pool->blockBase)) /
                                                  blockSize);
            ASSERT_EQ(start, expected) << where;
            pool->free(p, "test", __LINE__, 0);
            // free has to clear just the bits that alloc set, or the next query would search a
            // different bitmap from the walk.
            ASSERT_TRUE(std::equal(pool->bitmap, pool->bitmap + bitmapBytes, bytes.begin())) << where;
            ++found;
            // A run of more than 64 blocks covers at least one whole 32-block word wherever it
            // starts.
            if (n > 64) ++longRuns;
        }
    }
    // The bitmaps must have led to both outcomes, and to long runs found.
    EXPECT_GT(found, 20000);
    // The trials make 3000 * 40 = 120000 queries, so each outcome has to account for more than a
    // sixth of them.
    EXPECT_GT(none, 20000);
    EXPECT_GT(longRuns, 500);
}

// ---------------------------------------------------------------------------
// Edge cases, one row each.

// An allocation hook that can be told to fail, standing in for a parent
// pool that runs out at a chosen moment.
int gHookFailAfter = -1;  // allocations left before failing; -1 never fails
// A counter of 2 lets two calls through and fails those after them. 0 is not counted down, so the
// failure lasts until the variable is set again, and -1 goes straight to the default allocator.
void* failingMalloc(unsigned int size, unsigned int flags) {
    if (gHookFailAfter == 0) return nullptr;
    if (gHookFailAfter > 0) --gHookFailAfter;
    return TAVI::Memory_DefaultMalloc(size, flags);
}

// run receives the fixture's parent pool. A row that swaps the parent's hook has to put hook and
// counter back, because later rows share both.
struct EdgeCase {
    const char* name;
    std::function<void(MemPool& parent)> run;
};

// Each row opens its own pools. An ASSERT inside a lambda leaves that lambda only, so the loop
// still goes on to the next row.
const EdgeCase kEdgeCases[] = {
    {"init on an address 10 past a 256 boundary loses 246 bytes",
     [](MemPool&) {
         // Reaching the next boundary skips 256 - 10 = 246 bytes, so the extra 246 in the length
         // leave a round 4096.
         BlockPool b(4096 + 246, 64, 10);
         ASSERT_EQ(b.result, RESULT_OK);
         EXPECT_EQ(b.pool.bitmap, b.memory + 246);
         // usable 4096: bitmap area one block, 63 blocks
         EXPECT_EQ(b.pool.blockBase, b.memory + 246 + 64);
         EXPECT_EQ(b.pool.blockCount, 63);
         EXPECT_EQ(b.pool.totalBytes, 63 * 64);
     }},
    {"init of 65536 bytes with block size 256 keeps one block for the bitmap",
     [](MemPool&) {
         // The length makes 256 blocks, whose bitmap needs 32 bytes. The bitmap still takes a
         // whole block, which leaves 255 * 256 = 65280 bytes.
         BlockPool b(65536, 256);
         ASSERT_EQ(b.result, RESULT_OK);
         EXPECT_EQ(b.pool.blockCount, 255);
         EXPECT_EQ(b.pool.totalBytes, 65280);
         EXPECT_EQ(b.pool.bitmap, b.memory);
         EXPECT_EQ(b.pool.blockBase, b.memory + 256);
         EXPECT_EQ(b.pool.blockSize, 256);
         EXPECT_NE(b.pool.crit, nullptr);
     }},
    {"block size 64: alloc(100) takes 2 blocks",
     [](MemPool&) {
         BlockPool b(8192, 64);
         void* p = b.pool.alloc(100, "test", __LINE__, 0);
         ASSERT_EQ(p, b.block(0) + 16);
         EXPECT_EQ(b.pool.bytesInUse, 100);
         EXPECT_EQ(b.pool.blocksInUse, 2);
         EXPECT_EQ(b.pool.getSize(p, "test", __LINE__), 100);
         auto* header = reinterpret_cast<MemHeader*>(b.block(0));
         EXPECT_EQ(header->blocks, 2);
         EXPECT_EQ(header->startBlock, 0);
         EXPECT_EQ(b.pool.firstFree, 2);
         EXPECT_EQ(b.pool.blockBytesAtPeak, 128);
         // The 28 bytes are the 16 of the header and 12 unused at the end of the second block: 128
         // - 116 = 12.
         EXPECT_EQ(b.pool.overheadAtPeak, 28);
         EXPECT_EQ(b.pool.getAvailable(), b.pool.totalBytes - 128);
     }},
    {"alloc(0) in block mode takes one block for the header",
     [](MemPool&) {
         BlockPool b(8192, 64);
         void* p = b.pool.alloc(0, "test", __LINE__, 0);
         EXPECT_EQ(p, b.block(0) + 16);
         EXPECT_EQ(b.pool.blocksInUse, 1);
         EXPECT_EQ(b.pool.bytesInUse, 0);
         // Empty allocations still get distinct addresses, since each header needs a block.
         EXPECT_EQ(b.pool.alloc(0, "test", __LINE__, 0), b.block(1) + 16) << "each one its own block";
     }},
    {"firstFree: down on a free below it, past an allocation at it, not for one higher up",
     [](MemPool&) {
         BlockPool b(8192, 64);
         void* a = b.pool.alloc(100, "test", __LINE__, 0);  // blocks 0-1
         void* c = b.pool.alloc(100, "test", __LINE__, 0);  // blocks 2-3
         ASSERT_TRUE(a && c);
         EXPECT_EQ(b.pool.firstFree, 4);
         b.pool.free(a, "test", __LINE__, 0);
         EXPECT_EQ(b.pool.firstFree, 0);
         void* high = b.pool.alloc(150, "test", __LINE__, 0);  // 3 blocks: no room below 4
         EXPECT_EQ(high, b.block(4) + 16);
         // The run started at 4 and not at firstFree, so the hole at 0-1 remains the place where
         // the next search begins.
         EXPECT_EQ(b.pool.firstFree, 0);
         void* low = b.pool.alloc(40, "test", __LINE__, 0);
         EXPECT_EQ(low, b.block(0) + 16);
         EXPECT_EQ(b.pool.firstFree, 1);
     }},
    {"realloc shrinking, or growing into free blocks after it, stays in place",
     [](MemPool&) {
         BlockPool b(8192, 64);
         auto* p = static_cast<unsigned char*>(b.pool.alloc(300, "test", __LINE__, 0));  // 5 blocks
         ASSERT_NE(p, nullptr);
         memset(p, 0x3C, 300);
         // 40 + 16 = 56 bytes fit in one block, so blocks 1 to 4 are given back and firstFree
         // drops from 5 to 1.
         EXPECT_EQ(b.pool.realloc(p, 40, "test", __LINE__, 0), p);
         EXPECT_EQ(b.pool.blocksInUse, 1);
         EXPECT_EQ(b.pool.firstFree, 1);
         // 600 + 16 = 616 bytes need 10 blocks. Blocks 1 to 9 are free, so the run grows where it
         // is.
         EXPECT_EQ(b.pool.realloc(p, 600, "test", __LINE__, 0), p);
         EXPECT_EQ(b.pool.blocksInUse, 10);
         EXPECT_EQ(b.pool.bytesInUse, 600);
         EXPECT_EQ(b.pool.blocksInUsePeak, 10);
         EXPECT_EQ(b.pool.overheadAtPeak, 640 - 600);
         // Only 40 bytes are compared, because the shrink to 40 gave up the rest.
         EXPECT_TRUE(std::all_of(p, p + 40, [](unsigned char x) { return x == 0x3C; }));
     }},
    {"realloc moving down over its own blocks keeps every byte",
     [](MemPool&) {
         BlockPool b(8192, 64);
         void* a = b.pool.alloc(100, "test", __LINE__, 0);                                   // 0-1
         auto* p = static_cast<unsigned char*>(b.pool.alloc(100, "test", __LINE__, 0));      // 2-3
         void* c = b.pool.alloc(10, "test", __LINE__, 0);                                    // 4
         ASSERT_TRUE(a && p && c);
         for (int i = 0; i < 100; ++i) p[i] = static_cast<unsigned char>(i * 3 + 1);
         b.pool.free(a, "test", __LINE__, 0);
         // 170 + 16 = 186 bytes need 3 blocks. In place, block 4 is taken by c. With p's own
         // blocks counted as free, 0 to 3 are open, so the new run 0-2 shares block 2 with the old
         // one.
         auto* q = static_cast<unsigned char*>(b.pool.realloc(p, 170, "test", __LINE__, 0));  // 3 blocks
         ASSERT_EQ(q, b.block(0) + 16);
         for (int i = 0; i < 100; ++i) ASSERT_EQ(q[i], static_cast<unsigned char>(i * 3 + 1)) << "byte " << i;
         EXPECT_EQ(b.pool.firstFree, 3);
         EXPECT_EQ(b.pool.blocksInUse, 4);
     }},
    {"realloc(null, n) is alloc(n)",
     [](MemPool&) {
         BlockPool b(8192, 64);
         void* p = b.pool.realloc(nullptr, 100, "test", __LINE__, 0);
         EXPECT_EQ(p, b.block(0) + 16);
         EXPECT_EQ(b.pool.bytesInUse, 100);
         EXPECT_EQ(b.pool.blocksInUse, 2);
     }},
    {"realloc with no room returns null and leaves the allocation, bitmap and figures",
     [](MemPool&) {
         BlockPool b(4096, 64);  // 63 blocks
         void* a = b.pool.alloc(100, "test", __LINE__, 0);                                  // 0-1
         auto* p = static_cast<unsigned char*>(b.pool.alloc(1000, "test", __LINE__, 0));  // 2-17
         void* blocker = b.pool.alloc(20 * 64 - 16, "test", __LINE__, 0);                   // 18-37
         ASSERT_TRUE(a && p && blocker);
         memset(p, 0x77, 1000);
         b.pool.free(a, "test", __LINE__, 0);
         unsigned int counter = 0;
         // Registered before the snapshot, because registration is stored in the pool record and
         // would otherwise show as a change. It is removed after the comparison for the same
         // reason.
         b.pool.addCounter(&counter, "test", __LINE__);
         // 63 blocks need 8 bitmap bytes, which the snapshot does not cover.
         std::vector<unsigned char> bitmap(b.pool.bitmap, b.pool.bitmap + 8);
         Snapshot before(b.pool);
         // 40 blocks: neither in place (18 is taken) nor in the 18 free
         // below nor in the 25 free above.
         EXPECT_EQ(b.pool.realloc(p, 40 * 64 - 16, "test", __LINE__, 0), nullptr);
         EXPECT_TRUE(before.same(b.pool)) << "the pool record changed";
         EXPECT_TRUE(std::equal(bitmap.begin(), bitmap.end(), b.pool.bitmap));
         EXPECT_EQ(counter, 0u);
         EXPECT_TRUE(std::all_of(p, p + 1000, [](unsigned char x) { return x == 0x77; }));
         EXPECT_EQ(b.pool.getSize(p, "test", __LINE__), 1000);
         b.pool.removeCounter(&counter, "test", __LINE__);
     }},
    {"a negative or overflowing size gets null and changes nothing",
     [](MemPool&) {
         BlockPool b(4096, 64);
         void* p = b.pool.alloc(10, "test", __LINE__, 0);
         Snapshot before(b.pool);
         EXPECT_EQ(b.pool.alloc(-1, "test", __LINE__, 0), nullptr);
         // This is the largest int, so adding the 16 header bytes in int arithmetic would
         // overflow. The request has to be refused, not wrapped to a small size.
         EXPECT_EQ(b.pool.alloc(0x7fffffff, "test", __LINE__, 0), nullptr);
         EXPECT_EQ(b.pool.realloc(p, -5, "test", __LINE__, 0), nullptr);
         EXPECT_TRUE(before.same(b.pool));
     }},
    {"getAvailable of a fresh pool is totalBytes",
     [](MemPool&) {
         BlockPool b(100000, 32, 5);
         EXPECT_EQ(b.pool.getAvailable(), b.pool.totalBytes);
         MemPool c;
         ASSERT_EQ(c.initCustom(nullptr, 5000, 16), RESULT_OK);
         EXPECT_EQ(c.getAvailable(), c.totalBytes);
         c.close();
     }},
    {"init with null memory, length 0 or a block size not a power of two leaves the pool untouched",
     [](MemPool&) {
         unsigned char memory[1024];
         MemPool pool;
         // A mark in the record: an init that reset fields before checking its arguments would
         // wipe it and fail the comparison.
         pool.blockSize = 123;
         Snapshot before(pool);
         EXPECT_EQ(pool.init(nullptr, 1024, 64), RESULT_OUT_OF_MEMORY);
         EXPECT_EQ(pool.init(memory, 0, 64), RESULT_OUT_OF_MEMORY);
         EXPECT_EQ(pool.init(memory, -8, 64), RESULT_OUT_OF_MEMORY);
         EXPECT_EQ(pool.initCustom(memory, 0, 64), RESULT_OUT_OF_MEMORY);
         EXPECT_EQ(pool.init(memory, 1024, 48), RESULT_INVALID_PARAM);
         EXPECT_EQ(pool.init(memory, 1024, 0), RESULT_INVALID_PARAM);
         EXPECT_EQ(pool.initCustom(memory, 1024, 0), RESULT_INVALID_PARAM);
         EXPECT_TRUE(before.same(pool));
     }},
    {"init on memory too small for a block gives a pool with no blocks",
     [](MemPool&) {
         BlockPool b(300, 64, 100);  // 156 lost to alignment, 144 usable
         ASSERT_EQ(b.result, RESULT_OK);
         EXPECT_EQ(b.pool.blockCount, 1);
         // 200 - 156 = 44 bytes are less than one block, yet init succeeds. The pool then refuses
         // even alloc(0), which needs a block for its header.
         BlockPool tiny(200, 64, 100);
         ASSERT_EQ(tiny.result, RESULT_OK);
         EXPECT_EQ(tiny.pool.blockCount, 0);
         EXPECT_EQ(tiny.pool.alloc(0, "test", __LINE__, 0), nullptr);
         EXPECT_EQ(tiny.pool.getAvailable(), 0);
     }},
    {"initCustom 1000 / 64 gives 16 blocks and a 2-byte bitmap; 1100 gives 16",
     [](MemPool& parent) {
         MemPool c;
         // 1000 / 64 is 15.6 and comes out as 16 blocks, so totalBytes is 1024, above the length
         // passed in. Sixteen bits make the 2-byte bitmap.
         ASSERT_EQ(c.initCustom(nullptr, 1000, 64), RESULT_OK);
         EXPECT_EQ(c.blockCount, 16);
         EXPECT_EQ(c.totalBytes, 1024);
         EXPECT_TRUE(c.custom);
         EXPECT_EQ(c.allocHook, nullptr);
         EXPECT_EQ(parent.getSize(c.bitmap, "test", __LINE__), 2);
         // Called on a pool that is still open: the first bitmap has to go back to the parent, or
         // the check of parent.bytesInUse after the row fails.
         ASSERT_EQ(c.initCustom(nullptr, 1100, 64), RESULT_OK);
         EXPECT_EQ(c.blockCount, 16);
         c.close();
         EXPECT_FALSE(c.custom);
         EXPECT_EQ(c.crit, nullptr);
         EXPECT_EQ(c.allocHook, &TAVI::Memory_DefaultMalloc);
     }},
    {"custom mode: calloc leaves the range untouched, a record is the handle, realloc keeps it",
     [](MemPool&) {
         std::vector<unsigned char> range(4096, 0xA5);
         MemPool c;
         ASSERT_EQ(c.initCustom(range.data(), 4096, 64), RESULT_OK);
         // With no header to add, 200 bytes in 64-byte blocks round up to 4 blocks.
         void* a = c.calloc(200, "test", __LINE__, 0);
         ASSERT_NE(a, nullptr);
         auto* record = static_cast<MemHeader*>(a);
         EXPECT_EQ(record->size, 200);
         EXPECT_EQ(record->blocks, 4);
         EXPECT_EQ(record->startBlock, 0);
         EXPECT_EQ(c.realloc(a, 1000, "test", __LINE__, 0), a);
         // 1000 / 64 rounds up to 16. record can still be read because the handle did not change.
         EXPECT_EQ(record->blocks, 16);
         EXPECT_TRUE(std::all_of(range.begin(), range.end(), [](unsigned char x) { return x == 0xA5; }));
         c.free(a, "test", __LINE__, 0);
         c.close();
     }},
    {"custom mode at base 0: alloc(0) takes no block",
     [](MemPool&) {
         MemPool c;
         ASSERT_EQ(c.initCustom(nullptr, 640, 64), RESULT_OK);
         // The handle is a record outside the range, so an empty allocation is not null and has to
         // be freed although it holds no block.
         void* a = c.alloc(0, "test", __LINE__, 0);
         ASSERT_NE(a, nullptr);
         EXPECT_EQ(c.blocksInUse, 0);
         EXPECT_EQ(c.getAvailable(), c.totalBytes);
         c.free(a, "test", __LINE__, 0);
         c.close();
     }},
    {"custom mode: a record that cannot be had leaves no block marked",
     [](MemPool& parent) {
         MemPool c;
         ASSERT_EQ(c.initCustom(nullptr, 4096, 64), RESULT_OK);
         void* a = c.alloc(100, "test", __LINE__, 0);  // blocks 0-1
         ASSERT_NE(a, nullptr);
         Snapshot before(c);
         unsigned char bitmap[8];
         memcpy(bitmap, c.bitmap, 8);
         // Switched only now, because initCustom and the first alloc need a parent that works.
         parent.allocHook = failingMalloc;
         gHookFailAfter = 0;
         EXPECT_EQ(c.alloc(100, "test", __LINE__, 0), nullptr);
         gHookFailAfter = -1;
         parent.allocHook = TAVI::Memory_DefaultMalloc;
         EXPECT_TRUE(before.same(c));
         EXPECT_EQ(memcmp(bitmap, c.bitmap, 8), 0);
         auto* next = static_cast<MemHeader*>(c.alloc(100, "test", __LINE__, 0));
         ASSERT_NE(next, nullptr);
         EXPECT_EQ(next->startBlock, 2) << "the blocks the failed allocation would have had are still free";
         c.free(next, "test", __LINE__, 0);
         c.free(a, "test", __LINE__, 0);
         c.close();
     }},
    {"initCustom whose bitmap cannot be had fails and leaves the pool closed",
     [](MemPool& parent) {
         MemPool c;
         // The first init succeeds so that the failing one meets an open pool, whose old bitmap
         // must also be given back.
         ASSERT_EQ(c.initCustom(nullptr, 4096, 64), RESULT_OK);
         parent.allocHook = failingMalloc;
         gHookFailAfter = 0;
         EXPECT_EQ(c.initCustom(nullptr, 4096, 64), RESULT_OUT_OF_MEMORY);
         gHookFailAfter = -1;
         parent.allocHook = TAVI::Memory_DefaultMalloc;
         EXPECT_FALSE(c.custom);
         EXPECT_EQ(c.bitmap, nullptr);
         EXPECT_EQ(c.crit, nullptr);
         void* p = c.alloc(10, "test", __LINE__, 0);
         EXPECT_NE(p, nullptr) << "back in hook mode";
         c.free(p, "test", __LINE__, 0);
     }},
    {"the word skip stops at a custom bitmap's last byte",
     [](MemPool&) {
         // 36 blocks: a 5-byte bitmap, the second word only one byte long.
         // The parent is the system allocator, so the sanitizer sees an
         // over-read of the bitmap.
         MemPool c;
         ASSERT_EQ(c.initCustom(nullptr, 36 * 16, 16), RESULT_OK);
         ASSERT_EQ(c.blockCount, 36);
         // Takes the whole first word, blocks 0 to 31. b takes the other four, which brings
         // firstFree to 36.
         void* a = c.alloc(32 * 16, "test", __LINE__, 0);
         void* b = c.alloc(4 * 16, "test", __LINE__, 0);
         ASSERT_TRUE(a && b);
         EXPECT_EQ(c.alloc(1, "test", __LINE__, 0), nullptr);
         EXPECT_EQ(c.getAvailable(), 0);
         c.free(a, "test", __LINE__, 0);
         // Blocks 0 to 31 are free again, one short of 33. The search has to go on into the second
         // word and stop at block 36.
         EXPECT_EQ(c.alloc(33 * 16, "test", __LINE__, 0), nullptr);
         c.free(b, "test", __LINE__, 0);
         void* all = c.alloc(36 * 16, "test", __LINE__, 0);
         ASSERT_NE(all, nullptr);
         EXPECT_EQ(c.getAvailable(), 0);
         c.free(all, "test", __LINE__, 0);
         c.close();
     }},
    {"hook mode keeps the statistics with no blocks",
     [](MemPool&) {
         // Neither init nor initCustom is called: a pool that was only constructed works through
         // its hooks.
         MemPool h;
         void* p = h.alloc(100, "test", __LINE__, 0);
         ASSERT_NE(p, nullptr);
         memset(p, 1, 100);
         EXPECT_EQ(h.bytesInUse, 100);
         EXPECT_EQ(h.blocksInUse, 0);
         p = h.realloc(p, 5000, "test", __LINE__, 0);
         ASSERT_NE(p, nullptr);
         EXPECT_EQ(h.bytesInUse, 5000);
         // The peak is 5000 and not 5100, as the old size is not counted together with the new
         // one.
         EXPECT_EQ(h.bytesInUsePeak, 5000);
         EXPECT_EQ(h.getSize(p, "test", __LINE__), 5000);
         h.free(p, "test", __LINE__, 0);
         EXPECT_EQ(h.bytesInUse, 0);
         // With no blocks there is nothing to count, so 0 here does not mean that the next alloc
         // would fail.
         EXPECT_EQ(h.getAvailable(), 0);
     }},
    {"set fills whole bytes between 32-block boundaries without touching neighbours",
     [](MemPool&) {
         BlockPool b(64 * 1024, 16);
         // The run begins inside byte 0 and ends with bit 0 of byte 13, with the whole words 32-63
         // and 64-95 between.
         b.pool.set(5, 1, 100);  // bits 5 to 104
         for (int i = 0; i < 120; ++i)
             EXPECT_EQ((b.pool.bitmap[i / 8] >> (i % 8)) & 1, (i >= 5 && i < 105) ? 1 : 0) << "block " << i;
         EXPECT_EQ(b.pool.firstFree, 0) << "marked from 5, not from firstFree";
         b.pool.set(0, 1, 5);
         // firstFree becomes 0 + 5 although block 5 is already marked. It is a lower bound for the
         // search, not a promise of a free block.
         EXPECT_EQ(b.pool.firstFree, 5);
         b.pool.set(40, 0, 3);
         EXPECT_EQ(b.pool.firstFree, 5) << "freeing above firstFree leaves it";
         b.pool.set(1, 1, 2);
         EXPECT_EQ(b.pool.firstFree, 5) << "marking below firstFree leaves it";
         // 100 + 5 - 3 = 102 blocks are marked. The last set marked blocks 1 and 2 a second time
         // and adds nothing.
         EXPECT_EQ(b.pool.getAvailable(), (b.pool.blockCount - 102) * 16);
     }},
};

TEST_F(PoolTest, EdgeCases) {
    for (const EdgeCase& row : kEdgeCases) {
        SCOPED_TRACE(row.name);
        row.run(parent);
        // The rows share one parent, so it is checked after each of them and leftovers are
        // reported under the row that caused them.
        EXPECT_EQ(parent.bytesInUse, 0) << "left records or bitmaps in the parent";
    }
}

}  // namespace
