// Sequential reading of a 256 MiB file in the page cache through the host's
// disk file, each case against a baseline measured in the same run:
//   4 KiB requests, 2048-byte blocks (the default)  vs fread, 4 KiB requests
//   4 KiB requests, 64 KiB blocks                    vs fread, 4 KiB requests
//   1 MiB requests (the direct path)                 vs read(2), 1 MiB
// After the runs the throughput ratios (ours / baseline) are printed.
//
//   cmake -S . -B build-bench -G Ninja -DTAVI_BUILD_BENCH=ON
//   cmake --build build-bench --target bench_file && build-bench/bench/bench_file
// The file is /tmp/tavi_bench_256m.bin (made when absent, read once first
// so that it sits in the page cache); TAVI_BENCH_FILE names another.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "host_disk_file.h"
#include "tavi.h"

namespace {

const unsigned int kFileBytes = 256u << 20;
std::string gPath;

TAVI::MemPool gPool;
EngineGlobals gGlobals{nullptr, &gPool};

bool prepareFile() {
    const char* env = getenv("TAVI_BENCH_FILE");
    gPath = env ? env : "/tmp/tavi_bench_256m.bin";
    struct stat st;
    if (stat(gPath.c_str(), &st) != 0 || static_cast<unsigned long long>(st.st_size) != kFileBytes) {
        FILE* out = fopen(gPath.c_str(), "wb");
        if (!out) return false;
        std::vector<unsigned char> chunk(1 << 20);
        for (unsigned int c = 0; c < kFileBytes / chunk.size(); ++c) {
            for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<unsigned char>((c * 31 + i * 7) ^ (i >> 9));
            if (fwrite(chunk.data(), 1, chunk.size(), out) != chunk.size()) {
                fclose(out);
                return false;
            }
        }
        fclose(out);
    }
    // Warm the page cache.
    int fd = open(gPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    std::vector<char> buffer(1 << 20);
    while (read(fd, buffer.data(), buffer.size()) > 0) {
    }
    close(fd);
    return true;
}

void oursSequential(benchmark::State& state) {
    const int block = static_cast<int>(state.range(0));
    const unsigned int request = static_cast<unsigned int>(state.range(1));
    std::vector<unsigned char> out(request);
    for (auto _ : state) {
        TAVIHost::DiskFile f;
        if (f.init(0, block) != RESULT_OK || f.open(gPath.c_str(), 0, false, nullptr) != RESULT_OK) {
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
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFileBytes);
}

void freadSequential(benchmark::State& state) {
    const size_t request = static_cast<size_t>(state.range(0));
    std::vector<unsigned char> out(request);
    for (auto _ : state) {
        FILE* in = fopen(gPath.c_str(), "rbe");
        if (!in) {
            state.SkipWithError("fopen failed");
            return;
        }
        unsigned long long total = 0;
        size_t n;
        while ((n = fread(out.data(), 1, request, in)) > 0) total += n;
        benchmark::DoNotOptimize(out.data());
        fclose(in);
        if (total != kFileBytes) {
            state.SkipWithError("short read");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFileBytes);
}

void readSequential(benchmark::State& state) {
    const size_t request = static_cast<size_t>(state.range(0));
    std::vector<unsigned char> out(request);
    for (auto _ : state) {
        int fd = open(gPath.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            state.SkipWithError("open failed");
            return;
        }
        unsigned long long total = 0;
        ssize_t n;
        while ((n = read(fd, out.data(), request)) > 0) total += static_cast<unsigned long long>(n);
        benchmark::DoNotOptimize(out.data());
        close(fd);
        if (total != kFileBytes) {
            state.SkipWithError("short read");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFileBytes);
}

BENCHMARK(oursSequential)->Name("disk_file/4KiB_requests/2048_blocks")->Args({2048, 4096})->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(oursSequential)->Name("disk_file/4KiB_requests/64KiB_blocks")->Args({65536, 4096})->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(freadSequential)->Name("fread/4KiB_requests")->Arg(4096)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(oursSequential)->Name("disk_file/1MiB_requests/direct")->Args({2048, 1 << 20})->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(readSequential)->Name("read2/1MiB_requests")->Arg(1 << 20)->Unit(benchmark::kMillisecond)->MinTime(1.0);

// Keeps each case's time per pass beside the console output.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs)
            if (!run.error_occurred && run.run_type == Run::RT_Iteration)
                seconds[run.benchmark_name()] = run.GetAdjustedRealTime() / 1000.0;  // ms -> s
        ConsoleReporter::ReportRuns(runs);
    }
    // The time of the case whose name begins with `name` (the library
    // appends the arguments), 0 when it did not run.
    double find(const std::string& name) const {
        for (const auto& entry : seconds)
            if (entry.first.compare(0, name.size(), name) == 0 &&
                (entry.first.size() == name.size() || entry.first[name.size()] == '/'))
                return entry.second;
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

    struct Pair {
        const char* ours;
        const char* baseline;
        const char* aim;
    };
    const Pair pairs[] = {
        {"disk_file/4KiB_requests/2048_blocks", "fread/4KiB_requests", "reported"},
        {"disk_file/4KiB_requests/64KiB_blocks", "fread/4KiB_requests", ">= 1.5"},
        {"disk_file/1MiB_requests/direct", "read2/1MiB_requests", ">= 0.9"},
    };
    printf("\nThroughput ratios (ours / baseline), %u MiB in the page cache:\n", kFileBytes >> 20);
    for (const Pair& p : pairs) {
        const double ours = reporter.find(p.ours);
        const double baseline = reporter.find(p.baseline);
        if (ours <= 0 || baseline <= 0) continue;
        printf("  %-38s vs %-20s %5.2fx  (aim %s)\n", p.ours, p.baseline, baseline / ours, p.aim);
    }
    benchmark::Shutdown();
    return 0;
}
