// Double buffering against single buffering, each pair measured in the
// same run:
//   1. A slow source (a fixed time per 64 KiB block) read by a reader that
//      works on every block: the time the reader spends stalled inside
//      read(), single- against double-buffered, for a source slower than
//      the reader (2 ms per block, 1 ms of work: the most any read-ahead of
//      one block can hide is the work) and one faster (1 ms, 2 ms of work).
//   2. The hand-off's cost on a fast source: sequential reading of a file
//      in the page cache through the host's disk file, 64 KiB blocks,
//      4 KiB and 64 KiB requests, and 256 KiB and 1 MiB blocks.
//   3. The two ways a waiting thread can sleep until another wakes it: a
//      wait word (futex) and a semaphore, as a ping-pong between two
//      threads: time and CPU per hand-over.
// After the runs the stall ratios (double / single, and against the
// physical floor: with one block read ahead only the reader's work can be
// hidden), the throughput and CPU ratios (double / single) and the
// wake-up costs are printed, with the load average and the processors the
// process may run on (run it under taskset -c A,B to pick a pair).
//
//   cmake -S . -B build-bench -G Ninja -DTAVI_BUILD_BENCH=ON
//   cmake --build build-bench --target bench_double_buffer && build-bench/bench/bench_double_buffer
// The file is /tmp/tavi_bench_256m.bin, as for bench_file (made when
// absent, read once first); TAVI_BENCH_FILE names another.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <linux/futex.h>
#include <sched.h>
#include <semaphore.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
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

// CPU seconds of the whole process (every thread: the reader and the file
// threads).
double cpuSelf() {
    struct rusage r;
    getrusage(RUSAGE_SELF, &r);
    return r.ru_utime.tv_sec + r.ru_utime.tv_usec * 1e-6 + r.ru_stime.tv_sec + r.ru_stime.tv_usec * 1e-6;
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

// Process CPU seconds per pass, by case name.
std::map<std::string, double> gCpu;
std::string sizeText(unsigned int bytes) {
    return bytes >= (1u << 20) ? std::to_string(bytes >> 20) + "MiB" : std::to_string(bytes >> 10) + "KiB";
}
std::string cacheKey(bool doubled, unsigned int request, unsigned int block) {
    return "cache/" + sizeText(request) + "_requests/" + sizeText(block) + "_blocks/" + (doubled ? "double" : "single");
}

// args: double-buffered (0/1), request bytes, block bytes.
void pageCache(benchmark::State& state) {
    const bool doubled = state.range(0) != 0;
    const unsigned int request = static_cast<unsigned int>(state.range(1));
    const unsigned int block = static_cast<unsigned int>(state.range(2));
    std::vector<unsigned char> out(request);
    const double cpu0 = cpuSelf();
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
    const double cpu = (cpuSelf() - cpu0) / static_cast<double>(state.iterations());
    (void)TAVI::File::shutDown();
    gCpu[cacheKey(doubled, request, block)] = cpu;
    state.counters["cpu_ms"] = cpu * 1000.0;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFileBytes);
}

// A ping-pong between two threads, each sleeping until the other hands the
// turn over: through a futex word or a pair of semaphores. arg: 0 futex, 1
// semaphore. Reports time and process CPU per hand-over.
std::map<std::string, double> gWakeUs, gWakeCpuUs;
void wakeup(benchmark::State& state) {
    const bool semaphore = state.range(0) != 0;
    const int kRounds = 20000;
    double wall = 0, cpu = 0;
    for (auto _ : state) {
        alignas(64) std::atomic<int> turn{0};
        sem_t toPartner, toMain;
        sem_init(&toPartner, 0, 0);
        sem_init(&toMain, 0, 0);
        auto futexWait = [&](int expected) {
            while (turn.load() == expected)
                syscall(SYS_futex, reinterpret_cast<int*>(&turn), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
        };
        auto futexWake = [&](int value) {
            turn.store(value);
            syscall(SYS_futex, reinterpret_cast<int*>(&turn), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
        };
        const double t0 = now(), c0 = cpuSelf();
        std::thread partner([&] {
            for (int i = 0; i < kRounds; ++i) {
                if (semaphore) {
                    while (sem_wait(&toPartner) != 0) {
                    }
                    sem_post(&toMain);
                } else {
                    futexWait(2 * i);
                    futexWake(2 * i + 2);
                }
            }
        });
        for (int i = 0; i < kRounds; ++i) {
            if (semaphore) {
                sem_post(&toPartner);
                while (sem_wait(&toMain) != 0) {
                }
            } else {
                futexWake(2 * i + 1);
                futexWait(2 * i + 1);
            }
        }
        partner.join();
        wall += now() - t0;
        cpu += cpuSelf() - c0;
        sem_destroy(&toPartner);
        sem_destroy(&toMain);
    }
    const double handovers = 2.0 * kRounds * static_cast<double>(state.iterations());
    const std::string key = semaphore ? "wakeup/semaphore" : "wakeup/futex";
    gWakeUs[key] = 1e6 * wall / handovers;
    gWakeCpuUs[key] = 1e6 * cpu / handovers;
    state.counters["us_per_wakeup"] = gWakeUs[key];
    state.counters["cpu_us_per_wakeup"] = gWakeCpuUs[key];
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
BENCHMARK(pageCache)->Name("cache/4KiB_requests/1MiB_blocks/single")->Args({0, 4096, 1 << 20})->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(pageCache)->Name("cache/4KiB_requests/1MiB_blocks/double")->Args({1, 4096, 1 << 20})->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(wakeup)->Name("wakeup/futex")->Arg(0)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(wakeup)->Name("wakeup/semaphore")->Arg(1)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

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

    {
        double load[3] = {0, 0, 0};
        if (getloadavg(load, 3) != 3) load[0] = load[1] = load[2] = -1;
        cpu_set_t set;
        std::string cpus;
        if (sched_getaffinity(0, sizeof(set), &set) == 0)
            for (int c = 0; c < CPU_SETSIZE; ++c)
                if (CPU_ISSET(c, &set)) cpus += (cpus.empty() ? "" : ",") + std::to_string(c);
        printf("\nLoad average %.2f %.2f %.2f; processors allowed: %s\n", load[0], load[1], load[2], cpus.c_str());
    }
    printf("\nReader stall per pass of 48 blocks of 64 KiB (double / single), and against the floor:\n");
    for (const char* c : {"slow/source2ms_work1ms", "slow/source1ms_work2ms"}) {
        const double single = RatioReporter::find(gStall, std::string(c) + "/single");
        const double doubled = RatioReporter::find(gStall, std::string(c) + "/double");
        if (single <= 0 || doubled <= 0) continue;
        // One block ahead hides at most the work done meanwhile: a reader
        // stalls at least (source - work) per block after the first (the
        // first is filled by the switch, before the timed reads).
        const bool slowSource = std::string(c) == "slow/source2ms_work1ms";
        const double floor = slowSource ? (48 - 1) * (2e-3 - 1e-3) : 0;
        printf("  %-24s single %7.1f ms, double %7.1f ms: %5.1f%% of single", c, single * 1e3, doubled * 1e3,
               100.0 * doubled / single);
        if (slowSource)
            printf(", %5.3fx the floor of %.1f ms  (aim <= 1.05x)\n", doubled / floor, floor * 1e3);
        else
            printf("  (aim <= 5%%)\n");
    }
    printf("\nPage cache, %u MiB (double / single): throughput, CPU:\n", kFileBytes >> 20);
    for (const char* c : {"cache/4KiB_requests/64KiB_blocks", "cache/64KiB_requests/64KiB_blocks",
                          "cache/64KiB_requests/256KiB_blocks", "cache/64KiB_requests/1MiB_blocks",
                          "cache/4KiB_requests/1MiB_blocks"}) {
        const double single = RatioReporter::find(reporter.seconds, std::string(c) + "/single");
        const double doubled = RatioReporter::find(reporter.seconds, std::string(c) + "/double");
        const double singleCpu = RatioReporter::find(gCpu, std::string(c) + "/single");
        const double doubledCpu = RatioReporter::find(gCpu, std::string(c) + "/double");
        if (single <= 0 || doubled <= 0) continue;
        printf("  %-36s throughput %5.2fx (aim >= 0.95)", c, single / doubled);
        if (singleCpu > 0) printf(", CPU %5.2fx (aim <= 1.1)", doubledCpu / singleCpu);
        printf("\n");
    }
    const double futexUs = RatioReporter::find(gWakeUs, "wakeup/futex");
    const double semUs = RatioReporter::find(gWakeUs, "wakeup/semaphore");
    if (futexUs > 0 && semUs > 0)
        printf("\nA wake-up handed between two threads: futex %.1f us (CPU %.1f us), semaphore %.1f us (CPU %.1f us):"
               " semaphore / futex %.2fx time, %.2fx CPU\n",
               futexUs, RatioReporter::find(gWakeCpuUs, "wakeup/futex"), semUs,
               RatioReporter::find(gWakeCpuUs, "wakeup/semaphore"), semUs / futexUs,
               RatioReporter::find(gWakeCpuUs, "wakeup/semaphore") / RatioReporter::find(gWakeCpuUs, "wakeup/futex"));
    benchmark::Shutdown();
    return 0;
}
