// Memory accounting: per-thread counters (across threads, nested, paused,
// a full slot table), the scoped counter, the shared allocation, and the
// plain-named allocation functions.
//
// Threads meet at explicit rendezvous points (a mutex and a condition
// variable in the test), never by sleeping, so every interleaving a test
// asserts on is one it forced.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "tavi.h"
#include "test_rng.h"

namespace {

using TAVI::MemPool;

// A block-mode pool over a heap buffer, installed as TAVI::gGlobal's pool.
class Counters : public ::testing::Test {
protected:
    void SetUp() override {
        memory.reset(new unsigned char[kLength]);
        ASSERT_EQ(pool.init(memory.get(), kLength, 32), RESULT_OK);
        pool.allocHook = nullptr;
        pool.reallocHook = nullptr;
        pool.freeHook = nullptr;
        saved = TAVI::gGlobal;
        globals.host = nullptr;
        globals.memPool = &pool;
        TAVI::gGlobal = &globals;
    }
    void TearDown() override {
        for (int i = 0; i < TAVI::MEMPOOL_MAX_COUNTERS; ++i)
            EXPECT_EQ(pool.counterThread[i], 0u) << "slot " << i << " was left registered";
        EXPECT_EQ(pool.bytesInUse, 0);
        TAVI::gGlobal = saved;
        pool.close();
    }

    void* alloc(int size) { return pool.alloc(size, "test", __LINE__, 0); }
    void release(void* p) { pool.free(p, "test", __LINE__, 0); }

    static const int kLength = 4 << 20;
    std::unique_ptr<unsigned char[]> memory;
    MemPool pool;
    EngineGlobals globals;
    EngineGlobals* saved = nullptr;
};

// Lets threads take turns: each waits until the shared step reaches its
// number, does its part and moves the step on.
class Turns {
public:
    void waitFor(int step) {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return current == step; });
    }
    void advance() {
        std::lock_guard<std::mutex> lock(mutex);
        ++current;
        changed.notify_all();
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    int current = 0;
};

TEST_F(Counters, AnotherThreadsAllocationsChangeNeitherCounter) {
    Turns turns;
    unsigned int first = 0, second = 0;
    unsigned int firstSeen[3] = {}, secondSeen[3] = {};
    void* byMain = nullptr;

    // Both threads register, then the main thread allocates and frees, then
    // each thread allocates on its own turn.
    std::thread a([&] {
        turns.waitFor(0);
        pool.addCounter(&first, "test", __LINE__);
        turns.advance();                       // -> 1
        turns.waitFor(3);
        firstSeen[0] = first;
        void* p = alloc(300);
        firstSeen[1] = first;
        turns.advance();                       // -> 4
        turns.waitFor(5);
        firstSeen[2] = first;                  // after the other thread's allocation
        // Removing the other thread's counter from here finds no slot.
        pool.removeCounter(&second, "test", __LINE__);
        release(p);
        pool.removeCounter(&first, "test", __LINE__);
        turns.advance();                       // -> 6
    });
    std::thread b([&] {
        turns.waitFor(1);
        pool.addCounter(&second, "test", __LINE__);
        turns.advance();                       // -> 2
        turns.waitFor(4);
        secondSeen[0] = second;
        void* p = alloc(70);
        secondSeen[1] = second;
        turns.advance();                       // -> 5
        turns.waitFor(6);
        secondSeen[2] = second;                // after the other thread freed
        void* q = pool.realloc(p, 170, "test", __LINE__, 0);
        EXPECT_EQ(second, 170u);
        release(q);
        EXPECT_EQ(second, 0u);
        pool.removeCounter(&second, "test", __LINE__);
        turns.advance();                       // -> 7
    });

    turns.waitFor(2);
    byMain = alloc(1000);
    ASSERT_NE(byMain, nullptr);
    byMain = pool.realloc(byMain, 5000, "test", __LINE__, 0);
    release(byMain);
    turns.advance();                           // -> 3
    turns.waitFor(7);
    a.join();
    b.join();

    EXPECT_EQ(firstSeen[0], 0u) << "the main thread's allocations reached the first counter";
    EXPECT_EQ(firstSeen[1], 300u);
    EXPECT_EQ(firstSeen[2], 300u) << "the second thread's allocation reached the first counter";
    EXPECT_EQ(secondSeen[0], 0u) << "an allocation of another thread reached the second counter";
    EXPECT_EQ(secondSeen[1], 70u);
    EXPECT_EQ(secondSeen[2], 70u) << "the first thread's free reached the second counter";
}

// Every thread registers at the same moment and then counts only its own
// bytes: two threads that took one slot would show in a wrong count.
TEST_F(Counters, SimultaneousRegistrationOnAllSlotsAndConcurrentAllocation) {
    const int threads = TAVI::MEMPOOL_MAX_COUNTERS;
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<unsigned int> counters(threads, 0);
    std::vector<unsigned int> held(threads, 0), counted(threads, 1), afterFree(threads, 1);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            ++ready;
            while (!go.load()) std::this_thread::yield();
            pool.addCounter(&counters[t], "test", __LINE__);
            std::vector<void*> mine;
            for (int i = 0; i < 200; ++i) {
                int size = 1 + (t * 37 + i * 13) % 300;
                void* p = alloc(size);
                if (!p) continue;
                mine.push_back(p);
                held[t] += static_cast<unsigned int>(size);
            }
            counted[t] = counters[t];
            for (void* p : mine) release(p);
            afterFree[t] = counters[t];
            pool.removeCounter(&counters[t], "test", __LINE__);
        });
    }
    while (ready.load() < threads) std::this_thread::yield();
    go = true;
    for (auto& w : workers) w.join();
    for (int t = 0; t < threads; ++t) {
        EXPECT_GT(held[t], 0u) << "thread " << t;
        EXPECT_EQ(counted[t], held[t]) << "thread " << t << " counted bytes other than its own";
        EXPECT_EQ(afterFree[t], 0u) << "thread " << t;
    }
}

TEST_F(Counters, NestedCountersBothCountAndPauseStopsOnlyOne) {
    unsigned int outer = 0, inner = 0;
    pool.addCounter(&outer, "test", __LINE__);
    void* a = alloc(100);
    pool.addCounter(&inner, "test", __LINE__);
    void* b = alloc(40);
    EXPECT_EQ(outer, 140u);
    EXPECT_EQ(inner, 40u);

    pool.pauseCounter(&inner, true, "test", __LINE__);
    void* c = alloc(25);
    EXPECT_EQ(outer, 165u);
    EXPECT_EQ(inner, 40u) << "a paused counter moved";
    pool.pauseCounter(&inner, false, "test", __LINE__);

    b = pool.realloc(b, 90, "test", __LINE__, 0);  // the new size less the old
    EXPECT_EQ(outer, 215u);
    EXPECT_EQ(inner, 90u);

    // Freeing what was allocated before the counter existed takes it below
    // zero, modulo 2^32.
    release(a);
    EXPECT_EQ(outer, 115u);
    EXPECT_EQ(inner, 0u - 10u);
    release(c);  // allocated while paused, released while counting
    release(b);
    EXPECT_EQ(outer, 0u);
    EXPECT_EQ(inner, 0u - 125u);
    pool.removeCounter(&inner, "test", __LINE__);
    void* d = alloc(8);
    EXPECT_EQ(inner, 0u - 125u) << "a removed counter moved";
    EXPECT_EQ(outer, 8u);
    release(d);
    pool.removeCounter(&outer, "test", __LINE__);
    pool.removeCounter(&outer, "test", __LINE__);  // a second removal finds nothing
}

TEST_F(Counters, AFullSlotTableIgnoresAFurtherCounter) {
    unsigned int counters[TAVI::MEMPOOL_MAX_COUNTERS + 1] = {};
    for (unsigned int& counter : counters) pool.addCounter(&counter, "test", __LINE__);
    pool.addCounter(nullptr, "test", __LINE__);  // nothing to count into: ignored
    void* p = alloc(64);
    for (int i = 0; i < TAVI::MEMPOOL_MAX_COUNTERS; ++i) EXPECT_EQ(counters[i], 64u) << "slot " << i;
    EXPECT_EQ(counters[TAVI::MEMPOOL_MAX_COUNTERS], 0u) << "the 33rd counter found a slot";

    // A slot that comes free is taken by the next registration.
    pool.removeCounter(&counters[5], "test", __LINE__);
    pool.addCounter(&counters[TAVI::MEMPOOL_MAX_COUNTERS], "test", __LINE__);
    release(p);
    EXPECT_EQ(counters[5], 64u);
    EXPECT_EQ(counters[TAVI::MEMPOOL_MAX_COUNTERS], 0u - 64u);
    for (unsigned int& counter : counters) pool.removeCounter(&counter, "test", __LINE__);
}

TEST_F(Counters, LocalMemoryCounterFollowsItsThread) {
    void* p;
    {
        TAVI::LocalMemoryCounter counter;
        EXPECT_EQ(counter.bytes, 0u);
        p = alloc(100);
        EXPECT_EQ(counter.bytes, 100u);
        std::thread other([&] { release(alloc(500)); });
        other.join();
        EXPECT_EQ(counter.bytes, 100u);
        release(p);
        EXPECT_EQ(counter.bytes, 0u);
        counter.remove();
        p = alloc(10);
        EXPECT_EQ(counter.bytes, 0u) << "counted after remove";
    }  // the destructor removes again, harmlessly
    release(p);
}

TEST_F(Counters, MemSingletonSharesOneAllocation) {
    TAVI::MemSingleton shared;
    void* first = shared.alloc(200, "test", __LINE__);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(shared.alloc(5000, "test", __LINE__), first) << "a later size is ignored";
    EXPECT_EQ(pool.bytesInUse, 200);
    shared.free("test", __LINE__);
    EXPECT_EQ(shared.memory, first);
    EXPECT_EQ(shared.users, 1);
    EXPECT_EQ(pool.bytesInUse, 200);
    shared.free("test", __LINE__);
    EXPECT_EQ(shared.memory, nullptr);
    EXPECT_EQ(shared.users, 0);
    EXPECT_EQ(pool.bytesInUse, 0);

    // With no users left but memory still set, free releases it.
    shared.memory = alloc(30);
    shared.free("test", __LINE__);
    EXPECT_EQ(shared.memory, nullptr);
    EXPECT_EQ(shared.users, 0);
    EXPECT_EQ(pool.bytesInUse, 0);

    // A failed first allocation still counts its holder.
    EXPECT_EQ(shared.alloc(kLength * 2, "test", __LINE__), nullptr);
    EXPECT_EQ(shared.users, 1);
    shared.free("test", __LINE__);
    EXPECT_EQ(shared.users, 0);
}

TEST_F(Counters, PlainFunctionsGoToTheGlobalPool) {
    auto* p = static_cast<unsigned char*>(TAVI_Memory_allocC(50, "test", __LINE__));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(pool.bytesInUse, 50);
    memset(p, 0xEE, 50);
    p = static_cast<unsigned char*>(TAVI_Memory_reallocC(p, 400, "test", __LINE__));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p[49], 0xEE);
    EXPECT_EQ(pool.bytesInUse, 400);
    auto* z = static_cast<unsigned char*>(TAVI_Memory_callocC(64, "test", __LINE__));
    ASSERT_NE(z, nullptr);
    for (int i = 0; i < 64; ++i) ASSERT_EQ(z[i], 0) << "byte " << i;
    TAVI_Memory_freeC(z, "test", __LINE__);
    TAVI_Memory_freeC(p, "test", __LINE__);
    EXPECT_EQ(pool.bytesInUse, 0);

    // Without a pool there is nothing to allocate from.
    TAVI::gGlobal = nullptr;
    EXPECT_EQ(TAVI_Memory_allocC(10, "test", __LINE__), nullptr);
    EXPECT_EQ(TAVI_Memory_callocC(10, "test", __LINE__), nullptr);
    EXPECT_EQ(TAVI_Memory_reallocC(nullptr, 10, "test", __LINE__), nullptr);
    TAVI_Memory_freeC(nullptr, "test", __LINE__);
    TAVI::MemSingleton shared;
    EXPECT_EQ(shared.alloc(10, "test", __LINE__), nullptr);
    shared.free("test", __LINE__);
    {
        TAVI::LocalMemoryCounter counter;
        EXPECT_EQ(counter.bytes, 0u);
    }
    TAVI::gGlobal = &globals;
}

}  // namespace

namespace {

// Statistics and counters while many threads allocate from one pool at
// once, in each of the pool's modes. Each thread counts its own bytes and
// keeps a changing set of live allocations; the pool's totals must equal
// the sum of what the threads hold at the end of every thread's run (no
// update lost to another thread's), and be zero once all is freed.
enum class Mode { kHooks, kBlocks, kCustom };

void hammer(MemPool& pool, Mode mode, int threads) {
    std::vector<unsigned int> counters(threads, 0);
    std::vector<long long> heldAtEnd(threads, 0);
    std::vector<unsigned int> countedAtEnd(threads, 1);
    std::vector<unsigned int> countedAfterFree(threads, 1);
    std::vector<int> failures(threads, 0);
    std::atomic<int> ending{0};
    std::atomic<bool> release{false};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            Rng rng(static_cast<uint64_t>(t) + 1);
            pool.addCounter(&counters[t], "test", __LINE__);
            std::vector<std::pair<void*, int>> live;
            long long held = 0;
            for (int i = 0; i < 20000; ++i) {
                const int op = rng.below(3);
                if (op == 0 || live.empty()) {
                    const int size = rng.range(1, 600);
                    void* p = pool.alloc(size, "test", __LINE__, 0);
                    if (!p) {
                        ++failures[t];
                        continue;
                    }
                    live.emplace_back(p, size);
                    held += size;
                } else if (op == 1) {
                    auto& entry = live[static_cast<size_t>(rng.below(static_cast<int>(live.size())))];
                    const int size = rng.range(1, 900);
                    void* p = pool.realloc(entry.first, size, "test", __LINE__, 0);
                    if (!p) {
                        ++failures[t];
                        continue;
                    }
                    held += size - entry.second;
                    entry = {p, size};
                } else {
                    const size_t k = static_cast<size_t>(rng.below(static_cast<int>(live.size())));
                    pool.free(live[k].first, "test", __LINE__, 0);
                    held -= live[k].second;
                    live[k] = live.back();
                    live.pop_back();
                }
                if (live.size() > 40) {
                    pool.free(live.front().first, "test", __LINE__, 0);
                    held -= live.front().second;
                    live.erase(live.begin());
                }
            }
            heldAtEnd[t] = held;
            countedAtEnd[t] = counters[t];
            // Everyone stops with their allocations live, so the totals can
            // be compared with the sum of what all hold.
            ++ending;
            while (!release.load()) std::this_thread::yield();
            for (auto& entry : live) pool.free(entry.first, "test", __LINE__, 0);
            countedAfterFree[t] = counters[t];
            pool.removeCounter(&counters[t], "test", __LINE__);
        });
    }
    while (ending.load() < threads) std::this_thread::yield();
    long long sum = 0;
    for (int t = 0; t < threads; ++t) sum += heldAtEnd[t];
    EXPECT_EQ(pool.bytesInUse, sum) << "bytesInUse differs from what the threads hold";
    release = true;
    for (auto& w : workers) w.join();
    for (int t = 0; t < threads; ++t) {
        SCOPED_TRACE(t);
        EXPECT_EQ(failures[t], 0) << "the pool ran out: the figures below prove nothing";
        EXPECT_EQ(countedAtEnd[t], static_cast<unsigned int>(heldAtEnd[t])) << "a counter missed its own bytes";
        EXPECT_EQ(countedAfterFree[t], 0u);
    }
    EXPECT_EQ(pool.bytesInUse, 0);
    EXPECT_GE(pool.bytesInUsePeak, sum);
    if (mode != Mode::kHooks) {
        EXPECT_EQ(pool.blocksInUse, 0);
        EXPECT_EQ(pool.getAvailable(), pool.totalBytes) << "blocks left marked in use";
    }
}

TEST(PoolUnderThreads, StatisticsAndCountersStayExactInEveryMode) {
    const int kThreads = 8;
    const int kLength = 16 << 20;
    std::unique_ptr<unsigned char[]> memory(new unsigned char[kLength]);
    EngineGlobals* saved = TAVI::gGlobal;
    MemPool parent;  // hook mode: the records of the custom-mode pool
    EngineGlobals globals{nullptr, &parent};
    TAVI::gGlobal = &globals;
    for (Mode mode : {Mode::kHooks, Mode::kBlocks, Mode::kCustom}) {
        SCOPED_TRACE(static_cast<int>(mode));
        MemPool pool;
        if (mode == Mode::kBlocks) {
            ASSERT_EQ(pool.init(memory.get(), kLength, 64), RESULT_OK);
            pool.allocHook = nullptr;
            pool.reallocHook = nullptr;
            pool.freeHook = nullptr;
        } else if (mode == Mode::kCustom) {
            ASSERT_EQ(pool.initCustom(reinterpret_cast<void*>(0x10000), kLength, 64), RESULT_OK);
        }
        hammer(pool, mode, kThreads);
        pool.close();
    }
    EXPECT_EQ(parent.bytesInUse, 0) << "records of the custom-mode pool";
    TAVI::gGlobal = saved;
}

}  // namespace
