// Ripping a 74-minute disc (12 tracks, 333000 sectors) from the simulated
// drive (tests/cdsim, preloaded: the program starts itself again with
// LD_PRELOAD when it is not), each case against a baseline measured in the
// same run:
//   TAVI::CddaFile, no jitter correction       vs a plain loop of the same
//   TAVI::CddaFile, jitter correction, no shifts    CDROMREADAUDIO requests
//   TAVI::CddaFile, jitter correction, shifts       (26 sectors each) copying
//                                                   into a buffer
// The shifts are random within the window: every read moved by up to 850
// stereo frames either way, so neighbouring reads differ by up to 1700 (the
// window reaches 1763). The files read through 64 KiB blocks in 64 KiB
// requests, as tavi-host cd rip does. The match search is also timed on its
// own (one chunk's doJitterCorrection on prepared reads), and its share of
// the shifted rip is printed with the CPU-time ratios.
// Then the rip as tavi-host cd rip makes it, one open per track,
// double-buffered against single-buffered: the process's CPU time (the
// file thread's included) and the wall time of each, and their ratios.
//
// cdparanoia (Debian's, when installed) rips the same shifted disc in its
// full paranoia mode, run as a child under the same simulated drive and
// writing to /dev/null; its CPU time (user and system, the simulator's
// share included, as in ours) is the baseline of the corrected rip.
//
//   cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVI_BUILD_BENCH=ON
//   cmake --build build-bench --target bench_cdda && build-bench/bench/bench_cdda
#include <benchmark/benchmark.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <linux/cdrom.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "cdsim.h"
#include "tavi.h"
#include "test_rng.h"

namespace {

const unsigned int kSector = 2352;
const unsigned int kDiscSectors = 333000;  // 74 minutes at 75 sectors a second
const int kTracks = 12;

TAVI::MemPool gPool;
EngineGlobals gGlobals{nullptr, &gPool};
std::string gControl;

std::string trackList() {
    std::string s;
    unsigned int left = kDiscSectors;
    for (int i = 0; i < kTracks; ++i) {
        unsigned int length = i + 1 < kTracks ? kDiscSectors / kTracks + (i * 977) % 4000 : left;
        left -= length;
        s += (i ? "," : "") + std::to_string(length);
    }
    return s;
}

bool script(bool shifts) {
    const std::string temporary = gControl + ".new";
    FILE* out = fopen(temporary.c_str(), "w");
    if (!out) return false;
    fprintf(out, "clock=virtual\ndev=cdrom\ntracks=%s\n%s", trackList().c_str(),
            shifts ? "jitter_random=7,850\n" : "");
    if (fclose(out) != 0 || rename(temporary.c_str(), gControl.c_str()) != 0) return false;
    reinterpret_cast<cdsim_reload_fn>(dlsym(RTLD_DEFAULT, "cdsim_reload"))();
    return true;
}

void plainLoop(benchmark::State& state) {
    if (!script(false)) return state.SkipWithError("cannot write the script");
    std::vector<unsigned char> chunk(26 * kSector), out(26 * kSector);
    for (auto _ : state) {
        int fd = open("/dev/cdrom", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return state.SkipWithError("open failed");
        for (unsigned int lba = 0; lba < kDiscSectors; lba += 26) {
            const unsigned int n = kDiscSectors - lba < 26 ? kDiscSectors - lba : 26;
            struct cdrom_read_audio request;
            memset(&request, 0, sizeof request);
            request.addr.lba = static_cast<int>(lba);
            request.addr_format = CDROM_LBA;
            request.nframes = static_cast<int>(n);
            request.buf = chunk.data();
            if (ioctl(fd, CDROMREADAUDIO, &request) != 0) {
                close(fd);
                return state.SkipWithError("read failed");
            }
            memcpy(out.data(), chunk.data(), n * kSector);
            benchmark::DoNotOptimize(out.data());
        }
        close(fd);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kDiscSectors * kSector);
}

void ripThroughFile(benchmark::State& state) {
    const bool jitter = state.range(0) != 0;
    const bool shifts = state.range(1) != 0;
    if (!script(shifts)) return state.SkipWithError("cannot write the script");
    std::vector<unsigned char> out(64 << 10);
    for (auto _ : state) {
        TAVI::CddaFile file;
        if (file.init(false, jitter) != RESULT_OK || file.File::init(0, 64 << 10) != RESULT_OK ||
            file.open("/dev/cdrom", 0, false, nullptr) != RESULT_OK)
            return state.SkipWithError("open failed");
        unsigned long long total = 0;
        for (unsigned int track = 0; track < static_cast<unsigned int>(kTracks); ++track) {
            if (file.openTrack(track) != RESULT_OK || file.seek(0, 0) != RESULT_OK)
                return state.SkipWithError("openTrack failed");
            TAVI_RESULT r = RESULT_OK;
            while (r == RESULT_OK) {
                unsigned int n = 0;
                r = file.read(out.data(), 1, static_cast<unsigned int>(out.size()), &n);
                total += n;
            }
            benchmark::DoNotOptimize(out.data());
            if (r != RESULT_END_OF_FILE) return state.SkipWithError("read failed");
        }
        if (file.close() != RESULT_OK) return state.SkipWithError("close failed");
        // Every track delivers exactly its length, shifts or not.
        const unsigned long long disc = static_cast<unsigned long long>(kDiscSectors) * kSector;
        if (total != disc) return state.SkipWithError("the rip is not the disc's length");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kDiscSectors * kSector);
}

double processCpu() {
    struct rusage r;
    getrusage(RUSAGE_SELF, &r);
    return r.ru_utime.tv_sec + r.ru_utime.tv_usec * 1e-6 + r.ru_stime.tv_sec + r.ru_stime.tv_usec * 1e-6;
}
double wallNow() {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec * 1e-9;
}

// Process CPU and wall seconds per disc, double- and single-buffered.
std::map<std::string, double> gRipCpu, gRipWall;

// args: double-buffered (0/1), the double buffer's block in KiB. Every
// track opened on its own, 64 KiB requests, no jitter correction, as
// tavi-host cd rip reads a track.
void ripTracks(benchmark::State& state) {
    const bool doubled = state.range(0) != 0;
    const unsigned int block = static_cast<unsigned int>(state.range(1)) << 10;
    if (!script(false)) return state.SkipWithError("cannot write the script");
    std::vector<unsigned char> out(64 << 10);
    const double cpu0 = processCpu(), wall0 = wallNow();
    for (auto _ : state) {
        unsigned long long total = 0;
        for (unsigned int track = 0; track < static_cast<unsigned int>(kTracks); ++track) {
            TAVI::CddaFile file;
            if (file.init(false, false) != RESULT_OK || file.File::init(0, 64 << 10) != RESULT_OK ||
                file.open("/dev/cdrom", 0, false, nullptr) != RESULT_OK || file.openTrack(track) != RESULT_OK ||
                file.seek(0, 0) != RESULT_OK || (doubled && file.enableDoubleBuffer(block) != RESULT_OK))
                return state.SkipWithError("open failed");
            TAVI_RESULT r = RESULT_OK;
            while (r == RESULT_OK) {
                unsigned int n = 0;
                r = file.read(out.data(), 1, static_cast<unsigned int>(out.size()), &n);
                total += n;
            }
            benchmark::DoNotOptimize(out.data());
            if (r != RESULT_END_OF_FILE || file.close() != RESULT_OK) return state.SkipWithError("read failed");
        }
        if (total != static_cast<unsigned long long>(kDiscSectors) * kSector) return state.SkipWithError("short rip");
    }
    (void)TAVI::File::shutDown();
    const std::string key = doubled ? "double" + std::to_string(block >> 10) : "single";
    gRipCpu[key] = (processCpu() - cpu0) / static_cast<double>(state.iterations());
    gRipWall[key] = (wallNow() - wall0) / static_cast<double>(state.iterations());
    state.counters["process_cpu_ms"] = gRipCpu[key] * 1e3;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kDiscSectors * kSector);
}

// One chunk's match, on reads prepared beforehand: the previous read's last
// sector is expected three sectors in, moved by up to 1700 frames.
void matchSearch(benchmark::State& state) {
    const bool shifted = state.range(0) != 0;
    const int kPrepared = 64;
    std::vector<std::vector<unsigned char>> reads(kPrepared), lasts(kPrepared);
    Rng rng(11);
    for (int k = 0; k < kPrepared; ++k) {
        const long long previousEnd = 1000LL + 22 * k;  // sector after the previous read
        const int shift = shifted ? rng.range(-1700, 1700) : 0;
        reads[k].resize(26 * kSector);
        lasts[k].resize(kSector);
        cdsim_fill((previousEnd - 4) * kSector + 4LL * shift, reads[k].data(), reads[k].size());
        cdsim_fill((previousEnd - 1) * kSector, lasts[k].data(), kSector);
    }
    TAVI::CddaFile file;
    std::vector<unsigned char> last(kSector);
    file.lastSector = last.data();
    int k = 0;
    for (auto _ : state) {
        file.readBuffer = reads[k].data();
        memcpy(file.lastSector, lasts[k].data(), kSector);
        file.firstRead = false;
        file.overlapNext = true;
        file.trackStart = 0;
        file.nextSector = 1000;
        file.sectorsLeft = 100000;
        (void)file.doJitterCorrection(26);
        benchmark::DoNotOptimize(file.readPointer);
        if (++k == kPrepared) k = 0;
    }
    file.readBuffer = nullptr;
    file.lastSector = nullptr;
}

BENCHMARK(plainLoop)->Name("plain_ioctl_loop")->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(ripThroughFile)->Name("cdda_file/plain")->Args({0, 0})->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(ripThroughFile)->Name("cdda_file/jitter_no_shifts")->Args({1, 0})->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(ripThroughFile)->Name("cdda_file/jitter_random_shifts")->Args({1, 1})->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(ripTracks)->Name("rip_by_track/single")->Args({0, 64})->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(ripTracks)->Name("rip_by_track/double_64KiB")->Args({1, 64})->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(ripTracks)->Name("rip_by_track/double_256KiB")->Args({1, 256})->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(matchSearch)->Name("match_search/no_shift")->Arg(0)->Unit(benchmark::kMicrosecond);
BENCHMARK(matchSearch)->Name("match_search/random_shift")->Arg(1)->Unit(benchmark::kMicrosecond);

// Keeps each case's CPU time per pass beside the console output.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs)
            if (!run.error_occurred && run.run_type == Run::RT_Iteration)
                cpu[run.benchmark_name()] = run.GetAdjustedCPUTime() * multiplier(run.time_unit);
        ConsoleReporter::ReportRuns(runs);
    }
    static double multiplier(benchmark::TimeUnit unit) {
        switch (unit) {
        case benchmark::kMillisecond: return 1e-3;
        case benchmark::kMicrosecond: return 1e-6;
        case benchmark::kNanosecond: return 1e-9;
        default: return 1;
        }
    }
    double find(const std::string& name) const {
        for (const auto& entry : cpu)
            if (entry.first.compare(0, name.size(), name) == 0 &&
                (entry.first.size() == name.size() || entry.first[name.size()] == '/'))
                return entry.second;
        return 0;
    }
    std::map<std::string, double> cpu;  // seconds per pass
};

extern "C" char** environ;

// cdparanoia's CPU seconds (user and system) for the whole shifted disc in
// its default (full paranoia) mode; 0 when it cannot be run.
double cdparanoiaSeconds() {
    const char* program = "/usr/bin/cdparanoia";
    if (access(program, X_OK) != 0) return 0;
    if (!script(true)) return 0;
    char* argv[] = {const_cast<char*>("cdparanoia"), const_cast<char*>("-q"), const_cast<char*>("-d"),
                    const_cast<char*>("/dev/cdrom"), const_cast<char*>("1-12"), const_cast<char*>("/dev/null"),
                    nullptr};
    // Its warnings about the simulated drive's speed go nowhere.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, program, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return 0;
    int status = 0;
    struct rusage usage;
    memset(&usage, 0, sizeof usage);
    if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return 0;
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
    if (!dlsym(RTLD_DEFAULT, "cdsim_stats")) {
        // Start again with the simulated drive in front of the system's calls.
        setenv("LD_PRELOAD", TAVI_CDSIM_LIBRARY, 1);
        execv("/proc/self/exe", argv);
        perror("cannot start again under the simulated drive");
        return 1;
    }
    gControl = "/tmp/tavi-bench-cdsim-" + std::to_string(getpid()) + ".conf";
    setenv("TAVI_CDSIM_FILE", gControl.c_str(), 1);
    TAVI::gGlobal = &gGlobals;
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    const double plain = reporter.find("plain_ioctl_loop");
    struct Pair {
        const char* ours;
        const char* aim;
    };
    const Pair pairs[] = {
        {"cdda_file/plain", "<= 1.1"},
        {"cdda_file/jitter_no_shifts", "<= 3"},
        {"cdda_file/jitter_random_shifts", "<= 3"},
    };
    printf("\nCPU time ratios (ours / plain_ioctl_loop), a 74-minute disc:\n");
    for (const Pair& p : pairs) {
        const double ours = reporter.find(p.ours);
        if (ours <= 0 || plain <= 0) continue;
        printf("  %-32s %5.2fx  (aim %s)\n", p.ours, ours / plain, p.aim);
    }
    // Chunks of a jitter-corrected rip: per track, one whole read of 26
    // sectors, then one read for every 22 sectors more.
    const double shifted = reporter.find("cdda_file/jitter_random_shifts");
    const double search = reporter.find("match_search/random_shift");
    const double chunks = (kDiscSectors - kTracks * 26.0) / 22.0 + kTracks;
    if (shifted > 0 && search > 0)
        printf("  match search: %.2f us a chunk with shifts, about %.0f chunks: %.1f%% of the shifted rip\n",
               search * 1e6, chunks, 100.0 * search * chunks / shifted);
    // The same shifted disc through cdparanoia (best of two runs).
    double paranoia = cdparanoiaSeconds();
    const double again = cdparanoiaSeconds();
    if (again > 0 && (paranoia <= 0 || again < paranoia)) paranoia = again;
    if (paranoia > 0 && shifted > 0)
        printf("  %-32s %5.2fx  (ours %.2f s / cdparanoia %.2f s CPU, aim <= 0.5)\n",
               "jitter_random_shifts/cdparanoia", shifted / paranoia, shifted, paranoia);
    else
        printf("  cdparanoia could not be run: no ratio against it\n");
    if (gRipCpu.count("single") && gRipCpu["single"] > 0) {
        double load[3] = {0, 0, 0};
        if (getloadavg(load, 3) != 3) load[0] = load[1] = load[2] = -1;
        printf("\nA disc ripped track by track in 64 KiB reads (double / single-buffered), load average %.2f %.2f %.2f:\n",
               load[0], load[1], load[2]);
        for (const char* key : {"double64", "double256"}) {
            if (!gRipCpu.count(key)) continue;
            printf("  %-10s process CPU %4.0f ms against %4.0f ms: %5.2fx (aim <= 1.25); throughput %5.2fx\n", key,
                   gRipCpu[key] * 1e3, gRipCpu["single"] * 1e3, gRipCpu[key] / gRipCpu["single"],
                   gRipWall["single"] / gRipWall[key]);
        }
    }
    unlink(gControl.c_str());
    benchmark::Shutdown();
    return 0;
}
