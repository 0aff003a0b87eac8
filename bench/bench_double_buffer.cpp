// Double buffering against single buffering, each pair measured in the
// same run:
//   1. A slow source (a fixed time per 64 KiB block) read by a reader that
//      works on every block: the time the reader spends stalled inside
//      read(), single- against double-buffered, for a source slower than
//      the reader (2 ms per block, 1 ms of work: the most any read-ahead of
//      one block can hide is the work) and one faster (1 ms, 2 ms of work).
//   2. The hand-off's cost on a fast source: sequential reading of a file
//      in the page cache through the host's disk file, 64 KiB blocks,
//      4 KiB and 64 KiB requests.
// After the runs the stall ratios (double / single) and throughput ratios
// (double / single) are printed.
//
//   cmake -S . -B build-bench -G Ninja -DTAVI_BUILD_BENCH=ON
//   cmake --build build-bench --target bench_double_buffer && build-bench/bench/bench_double_buffer
// The file is /tmp/tavi_bench_256m.bin, as for bench_file (made when
// absent, read once first); TAVI_BENCH_FILE names another.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "host_disk_file.h"
#include "tavi.h"

namespace {

const unsigned int kBlock = 64 * 1024;
const unsigned int kFileBytes = 256u << 20;
std::string gPath;

TAVI::MemPool gPool;
EngineGlobals gGlobals{nullptr, &gPool};

double now() {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec * 1e-9;
}

// Spends `seconds` on the processor (the reader's work, the source's time):
// a sleep would hand the processor back and measure the scheduler.
void busy(double seconds) {
    const double until = now() + seconds;
    while (now() < until) {
    }
}

// A source of `size` bytes that takes `perBlock` seconds for every 64 KiB it
// delivers (in proportion for less), as a slow disk or a network stream.
class SlowSource : public TAVI::File {
public:
    SlowSource(unsigned int bytes, double perBlock) : size(bytes), secondsPerBlock(perBlock) {}
    TAVI_RESULT reallyOpen(const char*, unsigned int* reported) override {
        position = 0;
        *reported = size;
        return RESULT_OK;
    }
    TAVI_RESULT reallyClose() override { return RESULT_OK; }
    TAVI_RESULT reallyRead(void* buffer, unsigned int asked, unsigned int* read) override {
        const unsigned int left = size - position;
        const unsigned int n = asked < left ? asked : left;
        busy(secondsPerBlock * n / kBlock);
        memset(buffer, static_cast<int>(position >> 16), n);
        position += n;
        *read = n;
        return n < asked ? RESULT_END_OF_FILE : RESULT_OK;
    }
    TAVI_RESULT reallySeek(unsigned int to) override {
        position = to;
        return RESULT_OK;
    }

private:
    unsigned int size;
    double secondsPerBlock;
    unsigned int position = 0;
};

// Stall seconds per pass, by case.
std::map<std::string, double> gStall;
std::string stallKey(bool doubled, long source, long work) {
    return "slow/source" + std::to_string(source) + "ms_work" + std::to_string(work) + "ms/" +
           (doubled ? "double" : "single");
}

// args: double-buffered (0/1), source ms per block, reader ms of work per block.
void slowSource(benchmark::State& state) {
    const bool doubled = state.range(0) != 0;
    const double source = state.range(1) / 1000.0;
    const double work = state.range(2) / 1000.0;
    const unsigned int kBlocks = 48;
    std::vector<unsigned char> out(kBlock);
    double stalled = 0;
    for (auto _ : state) {
        SlowSource f(kBlocks * kBlock, source);
        if (f.init(0, static_cast<int>(kBlock)) != RESULT_OK || f.open("slow", 0, false, nullptr) != RESULT_OK ||
            (doubled && f.enableDoubleBuffer(kBlock) != RESULT_OK)) {
            state.SkipWithError("open failed");
            return;
        }
        unsigned int n = 0;
        TAVI_RESULT r = RESULT_OK;
        for (unsigned int b = 0; b < kBlocks && r == RESULT_OK; ++b) {
            const double t = now();
            r = f.read(out.data(), 1, kBlock, &n);
            stalled += now() - t;
            benchmark::DoNotOptimize(out.data());
            busy(work);
        }
        if (f.close() != RESULT_OK || r != RESULT_OK) {
            state.SkipWithError("read failed");
            return;
        }
    }
    (void)TAVI::File::shutDown();
    const double perPass = stalled / static_cast<double>(state.iterations());
    gStall[stallKey(doubled, state.range(1), state.range(2))] = perPass;
    state.counters["stall_ms"] = perPass * 1000.0;
}

// args: double-buffered (0/1), request bytes, block bytes.
void pageCache(benchmark::State& state) {
    const bool doubled = state.range(0) != 0;
    const unsigned int request = static_cast<unsigned int>(state.range(1));
    const unsigned int block = static_cast<unsigned int>(state.range(2));
    std::vector<unsigned char> out(request);
    for (auto _ : state) {
        TAVIHost::DiskFile f;
        if (f.init(0, static_cast<int>(block)) != RESULT_OK || f.open(gPath.c_str(), 0, false, nullptr) != RESULT_OK ||
            (doubled && f.enableDoubleBuffer(block) != RESULT_OK)) {
            state.SkipWithError("open failed");
            return;
        }
        unsigned long long total = 0;
        unsigned int n = 0;
        TAVI_RESULT r = RESULT_OK;
        while (r == RESULT_OK) {
            r = f.read(out.data(), 1, request, &n);
            total += n;
        }
        benchmark::DoNotOptimize(out.data());
        if (f.close() != RESULT_OK || r != RESULT_END_OF_FILE || total != kFileBytes) {
            state.SkipWithError("short read");
            return;
        }
    }
    (void)TAVI::File::shutDown();
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFileBytes);
}

BENCHMARK(slowSource)->Name("slow/source2ms_work1ms/single")->Args({0, 2, 1})->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(slowSource)->Name("slow/source2ms_work1ms/double")->Args({1, 2, 1})->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(slowSource)->Name("slow/source1ms_work2ms/single")->Args({0, 1, 2})->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(slowSource)->Name("slow/source1ms_work2ms/double")->Args({1, 1, 2})->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(pageCache)->Name("cache/4KiB_requests/64KiB_blocks/single")->Args({0, 4096, 65536})->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(pageCache)->Name("cache/4KiB_requests/64KiB_blocks/double")->Args({1, 4096, 65536})->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(pageCache)->Name("cache/64KiB_requests/64KiB_blocks/single")->Args({0, 65536, 65536})->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(pageCache)->Name("cache/64KiB_requests/64KiB_blocks/double")->Args({1, 65536, 65536})->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(pageCache)->Name("cache/64KiB_requests/256KiB_blocks/single")->Args({0, 65536, 262144})->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(pageCache)->Name("cache/64KiB_requests/256KiB_blocks/double")->Args({1, 65536, 262144})->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(pageCache)->Name("cache/64KiB_requests/1MiB_blocks/single")->Args({0, 65536, 1 << 20})->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(pageCache)->Name("cache/64KiB_requests/1MiB_blocks/double")->Args({1, 65536, 1 << 20})->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);

bool prepareFile() {
    const char* env = getenv("TAVI_BENCH_FILE");
    gPath = env ? env : "/tmp/tavi_bench_256m.bin";
    struct stat st;
    if (stat(gPath.c_str(), &st) != 0 || static_cast<unsigned long long>(st.st_size) != kFileBytes) {
        FILE* file = fopen(gPath.c_str(), "wb");
        if (!file) return false;
        std::vector<unsigned char> chunk(1 << 20);
        for (unsigned int c = 0; c < kFileBytes / chunk.size(); ++c) {
            for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<unsigned char>((c * 31 + i * 7) ^ (i >> 9));
            if (fwrite(chunk.data(), 1, chunk.size(), file) != chunk.size()) {
                fclose(file);
                return false;
            }
        }
        fclose(file);
    }
    int fd = open(gPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    std::vector<char> buffer(1 << 20);
    while (read(fd, buffer.data(), buffer.size()) > 0) {
    }
    close(fd);
    return true;
}

// Keeps each case's time per pass beside the console output.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs)
            if (!run.error_occurred && run.run_type == Run::RT_Iteration)
                seconds[run.benchmark_name()] = run.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    static double find(const std::map<std::string, double>& table, const std::string& name) {
        for (const auto& entry : table)
            if (entry.first.compare(0, name.size(), name) == 0) return entry.second;
        return 0;
    }
    std::map<std::string, double> seconds;
};

}  // namespace

int main(int argc, char** argv) {
    TAVI::gGlobal = &gGlobals;
    if (!prepareFile()) {
        fprintf(stderr, "cannot make %s\n", gPath.c_str());
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    printf("\nReader stall per pass of 48 blocks of 64 KiB (double / single):\n");
    for (const char* c : {"slow/source2ms_work1ms", "slow/source1ms_work2ms"}) {
        const double single = RatioReporter::find(gStall, std::string(c) + "/single");
        const double doubled = RatioReporter::find(gStall, std::string(c) + "/double");
        if (single <= 0 || doubled <= 0) continue;
        printf("  %-24s single %7.1f ms, double %7.1f ms: %5.1f%%  (aim <= 10%%)\n", c, single * 1e3, doubled * 1e3,
               100.0 * doubled / single);
    }
    printf("\nThroughput, %u MiB in the page cache (double / single):\n", kFileBytes >> 20);
    for (const char* c : {"cache/4KiB_requests/64KiB_blocks", "cache/64KiB_requests/64KiB_blocks",
                          "cache/64KiB_requests/256KiB_blocks", "cache/64KiB_requests/1MiB_blocks"}) {
        const double single = RatioReporter::find(reporter.seconds, std::string(c) + "/single");
        const double doubled = RatioReporter::find(reporter.seconds, std::string(c) + "/double");
        if (single <= 0 || doubled <= 0) continue;
        printf("  %-36s %5.2fx  (aim >= 0.9)\n", c, single / doubled);
    }
    benchmark::Shutdown();
    return 0;
}
