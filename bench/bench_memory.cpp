// The block-mode memory pool against the system allocator, and the cost of
// one allocation as a pool with a full prefix grows. All figures of one run
// are measured in that run; the ratios at the end compare them with each
// other, never with numbers from elsewhere.
//
//   batch:  a codec's life: N allocations (N = 1,000 and 100,000, sizes
//           12 to 300 bytes, as its tables are made at open), then all N
//           freed (at close), newest first ("reverse") or in a shuffled
//           order ("random"). Reported per alloc+free pair.
//   pairs:  N allocations stay live; each iteration frees one and
//           allocates one in its place, the newest ("reverse") or any live
//           one ("random"). The random case fragments the pool, and a
//           first-fit search from firstFree then walks the fragments.
//   prefix: the first 90% of a pool of 10,000 / 100,000 / 1,000,000 blocks
//           in use, filled from empty so that firstFree stands at its end;
//           each iteration allocates 100 bytes and frees them.
//   scan:   the same prefix with its first block freed, so that firstFree
//           stays at block 0 and every search walks the whole prefix word
//           by word: the cost the skip alone leaves.
#include <benchmark/benchmark.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "tavi.h"

namespace {

const int kBlockSize = 32;
const int kSequence = 1 << 16;  // pre-drawn sizes and victims, cycled

uint32_t gState = 12345;
uint32_t draw() {
    gState ^= gState << 13;
    gState ^= gState >> 17;
    gState ^= gState << 5;
    return gState;
}

struct Pattern {
    std::vector<int> sizes;
    std::vector<int> victims;  // indices below the live count
};

Pattern makePattern(int live) {
    Pattern p;
    gState = 12345u + static_cast<uint32_t>(live);
    p.sizes.resize(kSequence);
    p.victims.resize(kSequence);
    for (int i = 0; i < kSequence; ++i) {
        p.sizes[i] = 12 + static_cast<int>(draw() % 289);
        p.victims[i] = static_cast<int>(draw() % static_cast<uint32_t>(live));
    }
    return p;
}

// A block-mode pool over system memory, hooks cleared as a host does.
struct BlockPool {
    explicit BlockPool(int length) {
        memory = malloc(static_cast<size_t>(length));
        if (!memory || pool.init(memory, length, kBlockSize) != RESULT_OK) abort();
        pool.allocHook = nullptr;
        pool.reallocHook = nullptr;
        pool.freeHook = nullptr;
    }
    ~BlockPool() {
        pool.close();
        free(memory);
    }
    void* memory;
    TAVI::MemPool pool;
};

struct PoolAllocator {
    explicit PoolAllocator(int length) : block(length) {}
    void* alloc(int size) { return block.pool.alloc(size, "bench", __LINE__, 0); }
    void release(void* p) { block.pool.free(p, "bench", __LINE__, 0); }
    BlockPool block;
};

struct SystemAllocator {
    explicit SystemAllocator(int) {}
    void* alloc(int size) { return malloc(static_cast<size_t>(size)); }
    void release(void* p) { free(p); }
};

template <class Allocator>
void batch(benchmark::State& state, int live, bool random) {
    Pattern pattern = makePattern(live);
    std::vector<int> order(static_cast<size_t>(live));
    for (int i = 0; i < live; ++i) order[i] = live - 1 - i;
    if (random) {
        gState = 777u;
        for (int i = live - 1; i > 0; --i) std::swap(order[i], order[draw() % static_cast<uint32_t>(i + 1)]);
    }
    Allocator allocator(live * 2 * 320 + (1 << 20));
    std::vector<void*> held(static_cast<size_t>(live));
    for (auto _ : state) {
        for (int i = 0; i < live; ++i) {
            held[i] = allocator.alloc(pattern.sizes[i & (kSequence - 1)]);
            benchmark::DoNotOptimize(held[i]);
        }
        for (int i = 0; i < live; ++i) allocator.release(held[order[i]]);
    }
    state.SetItemsProcessed(state.iterations() * live);
    state.counters["ns_per_pair"] =
        benchmark::Counter(static_cast<double>(live), benchmark::Counter::kIsIterationInvariantRate |
                                                           benchmark::Counter::kInvert);
}

template <class Allocator>
void pairs(benchmark::State& state, int live, bool random) {
    Pattern pattern = makePattern(live);
    // Room for every live allocation at its largest, twice over.
    Allocator allocator(live * 2 * 320 + (1 << 20));
    std::vector<void*> held(static_cast<size_t>(live));
    for (int i = 0; i < live; ++i) {
        held[i] = allocator.alloc(pattern.sizes[i % kSequence]);
        if (!held[i]) {
            state.SkipWithError("no room for the live set");
            return;
        }
    }
    int step = 0;
    for (auto _ : state) {
        int victim = random ? pattern.victims[step] : live - 1;
        allocator.release(held[victim]);
        void* p = allocator.alloc(pattern.sizes[step]);
        benchmark::DoNotOptimize(p);
        held[victim] = p;
        step = (step + 1) & (kSequence - 1);
        if (!p) {
            state.SkipWithError("allocation failed");
            break;
        }
    }
    for (void* p : held)
        if (p) allocator.release(p);
}

void prefix(benchmark::State& state, int blocks, bool stuckAtZero) {
    // The bitmap takes about one block per 256 blocks; ask for a little more
    // than `blocks` and fill 90% of what init made.
    int length = blocks * kBlockSize + blocks / 8 + 4 * kBlockSize + 256;
    BlockPool block(length);
    TAVI::MemPool& pool = block.pool;
    int target = pool.blockCount * 9 / 10;
    std::vector<void*> held;
    held.reserve(static_cast<size_t>(target));
    while (pool.blocksInUse < target) {
        void* p = pool.alloc(kBlockSize - 16, "bench", __LINE__, 0);  // exactly one block
        if (!p) abort();
        held.push_back(p);
    }
    if (stuckAtZero) {
        pool.free(held[0], "bench", __LINE__, 0);
        held[0] = nullptr;
    }
    for (auto _ : state) {
        void* p = pool.alloc(100, "bench", __LINE__, 0);
        benchmark::DoNotOptimize(p);
        if (!p) {
            state.SkipWithError("allocation failed");
            break;
        }
        pool.free(p, "bench", __LINE__, 0);
    }
    state.counters["blocks"] = pool.blockCount;
    state.counters["firstFree"] = pool.firstFree;
}

// Keeps each run's time per iteration (ns) by name, for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs)
            if (!run.error_occurred && run.run_type == Run::RT_Iteration) times[run.benchmark_name()] = run.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> times;
};

void printRatio(const RatioReporter& reporter, const char* what, const std::string& top, const std::string& bottom,
                const char* aim) {
    auto a = reporter.times.find(top);
    auto b = reporter.times.find(bottom);
    if (a == reporter.times.end() || b == reporter.times.end() || b->second <= 0) {
        printf("%-44s (not measured in this run)\n", what);
        return;
    }
    printf("%-44s %7.2f   %s\n", what, a->second / b->second, aim);
}

}  // namespace

int main(int argc, char** argv) {
    const int lives[] = {1000, 100000};
    for (int live : lives) {
        for (int random = 0; random < 2; ++random) {
            std::string suffix = "/live:" + std::to_string(live) + (random ? "/random" : "/reverse");
            benchmark::RegisterBenchmark(("batch/pool" + suffix).c_str(),
                                         [=](benchmark::State& s) { batch<PoolAllocator>(s, live, random); })
                ->Unit(benchmark::kMicrosecond);
            benchmark::RegisterBenchmark(("batch/glibc" + suffix).c_str(),
                                         [=](benchmark::State& s) { batch<SystemAllocator>(s, live, random); })
                ->Unit(benchmark::kMicrosecond);
            benchmark::RegisterBenchmark(("pairs/pool" + suffix).c_str(),
                                         [=](benchmark::State& s) { pairs<PoolAllocator>(s, live, random); })
                ->Unit(benchmark::kNanosecond);
            benchmark::RegisterBenchmark(("pairs/glibc" + suffix).c_str(),
                                         [=](benchmark::State& s) { pairs<SystemAllocator>(s, live, random); })
                ->Unit(benchmark::kNanosecond);
        }
    }
    const int sizes[] = {10000, 100000, 1000000};
    for (int blocks : sizes) {
        benchmark::RegisterBenchmark(("prefix/blocks:" + std::to_string(blocks)).c_str(),
                                     [=](benchmark::State& s) { prefix(s, blocks, false); })
            ->Unit(benchmark::kNanosecond);
        benchmark::RegisterBenchmark(("scan/blocks:" + std::to_string(blocks)).c_str(),
                                     [=](benchmark::State& s) { prefix(s, blocks, true); })
            ->Unit(benchmark::kNanosecond);
    }

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    printf("\nRatios of this run (time per alloc+free pair):\n");
    const char* kinds[] = {"batch", "pairs"};
    for (const char* kind : kinds) {
        for (int live : lives) {
            for (int random = 0; random < 2; ++random) {
                std::string suffix = "/live:" + std::to_string(live) + (random ? "/random" : "/reverse");
                std::string what = std::string(kind) + " pool / glibc" + suffix;
                printRatio(reporter, what.c_str(), kind + std::string("/pool") + suffix,
                           kind + std::string("/glibc") + suffix, live == 1000 ? "aim <= 4" : "");
            }
        }
    }
    printRatio(reporter, "prefix 1,000,000 / 10,000 blocks", "prefix/blocks:1000000", "prefix/blocks:10000",
               "aim <= 2");
    printRatio(reporter, "prefix 100,000 / 10,000 blocks", "prefix/blocks:100000", "prefix/blocks:10000", "");
    printRatio(reporter, "scan (firstFree at 0) 1,000,000 / 10,000", "scan/blocks:1000000", "scan/blocks:10000",
               "(no aim: the walk is linear)");
    benchmark::Shutdown();
    return 0;
}
