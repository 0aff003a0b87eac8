// Network reading through TAVI::NetFile (4 KiB reads through TAVI::File)
// against curl fetching the same URL in the same run, from the local test
// servers (tests/net/start_servers.sh, started and stopped here):
//   plain: a 256 MiB file from nginx, read to its end; curl writes it to
//          /dev/null.
//   https: the same file over TLS from nginx, both clients trusting the
//          test CA.
//   ICY:   256 MiB of an icecast2 stream (metaint 16000) fed by a local
//          source that pushes as fast as icecast takes it; both clients ask
//          for in-band metadata and stop after the window. A stream has no
//          end, so curl writes into a pipe that this program drains and
//          closes after the window (the drain is not curl's CPU time).
// For each case: wall-clock throughput and CPU time (user + system) per MB
// of the client process; for curl measured with wait4, so its start-up
// (a few ms) is included. Ratios against curl are printed at the end.
// The sched_yield calls of this process during the NetFile passes are
// counted (this program's own sched_yield stands in front of the C
// library's) and printed per 256 MiB.
//
// Then tavi-host stream itself, as a process measured with wait4 like curl:
//   host/plain: the 256 MiB file from nginx, double-buffered (the default),
//          --single-buffer, and curl, in rotating order, each round;
//          ratios: CPU per MB against curl's, throughput against
//          --single-buffer's. One more double-buffered pass runs under
//          strace, counting only its sched_yield calls.
//   host/live: a live ICY stream (icecast fed at 16000 bytes a second),
//          a double-buffered and a single-buffered listener at once, each
//          for TAVI_BENCH_LIVE_SECONDS (default 8); CPU per second of
//          listening, double against single.
//
// Then reconnecting and ranged seeking, in this process, with the cutting
// relay of tests/net (tests/net/relay.h) between NetFile and the server:
//   resume: the 256 MiB file through a relay that drops the connection
//          every 50 MB (five resumed requests) against the same relay
//          dropping nothing, in alternating order; CPU per MB, resumed
//          against unbroken (aim <= 1.05).
//   splice: a live ICY stream (icecast fed at 256000 bytes a second), 2 MB
//          read through a relay that drops the connection every 250 kB
//          against one that drops nothing; the CPU difference per splice
//          (aim < 1 ms), every splice checked to have found its overlap.
//   seek:   random backward seeks in a 64 MiB file read with ranged
//          seeking; connections (requests) per seek, counted by the relay
//          (aim 1).
//
//   cmake -S . -B build-bench -G Ninja -DTAVI_BUILD_BENCH=ON -DTAVI_BUILD_TESTS=OFF
//   cmake --build build-bench --target bench_net tavi_net_helper && build-bench/bench/bench_net
// TAVI_BENCH_NET_MB sets the window (MiB, default 256); TAVI_BENCH_NET_DIR
// the scratch directory (default /tmp/tavi-bench-net).
#include <benchmark/benchmark.h>

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fcntl.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <sys/syscall.h>

#include <atomic>

#include "net/net_servers.h"
#include "net/relay.h"
#include "tavi.h"
#include "tavi_file_net.h"

namespace {
std::atomic<long> gYields{0};
}  // namespace

// Every sched_yield of this process, the library's included.
extern "C" int sched_yield() {
    gYields.fetch_add(1, std::memory_order_relaxed);
    return static_cast<int>(syscall(SYS_sched_yield));
}

namespace {

TAVI::MemPool gPool;
EngineGlobals gGlobals{nullptr, &gPool};

std::string gDir;
tavitest::NetServers* gServers = nullptr;
unsigned long long gWindow = 256ull << 20;
const char kBigName[] = "/bench256.bin";
const long long kBigSize = 256ll << 20;
const char kMount[] = "/bench.mp3";

double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; }
double cpuOf(const rusage& r) { return seconds(r.ru_utime) + seconds(r.ru_stime); }
double cpuSelf() {
    rusage r;
    getrusage(RUSAGE_SELF, &r);
    return cpuOf(r);
}
double now() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + t.tv_nsec / 1e9;
}

int run(const std::string& command) { return system(command.c_str()); }

// One NetFile pass: reads `limit` bytes (0: to the end) in 4 KiB requests.
// Returns the bytes read, or -1 on a failure or a wrong first block.
// With `doubleBuffer` (bytes, 0: none) the file switches to double
// buffering right after open, so a file thread fetches the next block.
long long netFilePass(const std::string& url, int blockSize, unsigned int doubleBuffer, unsigned long long limit,
                      bool stream) {
    TAVI::NetFile f;
    // The block size is set through the base's init (NetFile's own static
    // init starts the socket layer), which marks the file seekable again:
    // a stream is not, or the base would realign it with backward seeks.
    if (f.File::init(0, blockSize) != RESULT_OK) return -1;
    f.seekable = false;
    if (f.open(url.c_str(), 0, false, nullptr) != RESULT_OK) return -1;
    if (doubleBuffer != 0 && f.enableDoubleBuffer(doubleBuffer) != RESULT_OK) {
        (void)f.close();
        return -1;
    }
    std::vector<unsigned char> buffer(4096);
    unsigned long long total = 0;
    TAVI_RESULT r = RESULT_OK;
    bool checked = false;
    while (r == RESULT_OK && (limit == 0 || total < limit)) {
        unsigned int n = 0;
        r = f.read(buffer.data(), 1, 4096, &n);
        if (!checked && n == 4096) {
            // The first block proves the bytes are the served ones.
            checked = true;
            if (stream ? tavitest::locateFrameStream(buffer.data(), n) < 0
                       : buffer[4095] != tavitest::patternByte(4095) || buffer[0] != tavitest::patternByte(0))
                r = RESULT_FILE_BAD;
        }
        total += n;
    }
    if (f.close() != RESULT_OK) return -1;
    if (limit == 0 ? r != RESULT_END_OF_FILE || total != static_cast<unsigned long long>(kBigSize) : total < limit)
        return -1;
    return static_cast<long long>(total);
}

// One curl pass; for a stream, curl's output is drained here and cut off
// after the window.
long long curlPass(const std::string& url, bool stream, double* cpu) {
    int pipeFds[2] = {-1, -1};
    if (stream && pipe(pipeFds) != 0) return -1;
    pid_t child = fork();
    if (child < 0) return -1;
    if (child == 0) {
        int out = stream ? pipeFds[1] : open("/dev/null", O_WRONLY);
        dup2(out, 1);
        if (stream) {
            close(pipeFds[0]);
            close(pipeFds[1]);
        }
        if (stream)
            execlp("curl", "curl", "-sS", "-H", "Icy-MetaData: 1", "-o", "-", url.c_str(), static_cast<char*>(nullptr));
        else if (url.compare(0, 8, "https://") == 0)
            execlp("curl", "curl", "-sS", "--cacert", gServers->get("TLS_CA_FILE").c_str(), "-o", "/dev/null", url.c_str(),
                   static_cast<char*>(nullptr));
        else
            execlp("curl", "curl", "-sS", "-o", "/dev/null", url.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    long long total = 0;
    if (stream) {
        close(pipeFds[1]);
        std::vector<char> buffer(1 << 16);
        while (static_cast<unsigned long long>(total) < gWindow) {
            ssize_t n = read(pipeFds[0], buffer.data(), buffer.size());
            if (n <= 0) break;
            total += n;
        }
        close(pipeFds[0]);
        kill(child, SIGTERM);
    }
    int status = 0;
    rusage usage;
    if (wait4(child, &status, 0, &usage) != child) return -1;
    *cpu = cpuOf(usage);
    if (stream) return static_cast<unsigned long long>(total) >= gWindow ? total : -1;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return kBigSize;
}

// One pass of a client: wall and CPU seconds, megabytes.
struct Pass {
    double wall = 0;
    double cpu = 0;
    double megabytes = 0;
};

bool ourPass(const std::string& url, int block, unsigned int doubleBuffer, bool stream, Pass* pass) {
    const double cpu0 = cpuSelf();
    const double wall0 = now();
    const long long bytes = netFilePass(url, block, doubleBuffer, stream ? gWindow : 0, stream);
    pass->wall = now() - wall0;
    pass->cpu = cpuSelf() - cpu0;
    pass->megabytes = bytes / 1e6;
    return bytes > 0;
}

bool curlPassTimed(const std::string& url, bool stream, Pass* pass) {
    const double wall0 = now();
    const long long bytes = curlPass(url, stream, &pass->cpu);
    pass->wall = now() - wall0;
    pass->megabytes = bytes / 1e6;
    return bytes > 0;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Per case, the rounds' figures: ours and curl's, and the ratios of each
// round (the machine is shared, so each pair is measured back to back and
// the median of the pairs is what counts).
struct CaseResult {
    std::vector<double> ourRate, ourCpu, curlRate, curlCpu, rateRatio, cpuRatio, yieldsPer256MiB;
};
std::vector<std::pair<std::string, CaseResult>> gResults;

// One round per iteration: a NetFile pass and a curl pass of the same URL,
// in alternating order. The reported time is the NetFile pass's.
void paired(benchmark::State& state, const std::string& name, const std::string& url, bool stream) {
    const int block = static_cast<int>(state.range(0));
    const unsigned int doubleBuffer = static_cast<unsigned int>(state.range(1));
    CaseResult result;
    int round = 0;
    for (auto _ : state) {
        Pass ours, theirs;
        const long yields0 = gYields.load();
        bool ok = round++ % 2 ? curlPassTimed(url, stream, &theirs) && ourPass(url, block, doubleBuffer, stream, &ours)
                              : ourPass(url, block, doubleBuffer, stream, &ours) && curlPassTimed(url, stream, &theirs);
        result.yieldsPer256MiB.push_back((gYields.load() - yields0) * 268.435456 / ours.megabytes);
        if (!ok) {
            state.SkipWithError("a pass failed");
            return;
        }
        state.SetIterationTime(ours.wall);
        result.ourRate.push_back(ours.megabytes / ours.wall);
        result.ourCpu.push_back(1000 * ours.cpu / ours.megabytes);
        result.curlRate.push_back(theirs.megabytes / theirs.wall);
        result.curlCpu.push_back(1000 * theirs.cpu / theirs.megabytes);
        result.rateRatio.push_back(result.ourRate.back() / result.curlRate.back());
        result.cpuRatio.push_back(result.ourCpu.back() / result.curlCpu.back());
    }
    state.counters["MB/s"] = median(result.ourRate);
    state.counters["CPU_ms/MB"] = median(result.ourCpu);
    state.counters["curl_MB/s"] = median(result.curlRate);
    state.counters["curl_CPU_ms/MB"] = median(result.curlCpu);
    gResults.emplace_back(name, result);
}

std::string plainUrl() { return gServers->url("NGINX_PORT", kBigName); }
std::string icyUrl() { return gServers->url("ICECAST_PORT", kMount); }
std::string blocks(benchmark::State& state) {
    if (state.range(1) != 0) return "double_64KiB";
    return state.range(0) == 2048 ? "2048_blocks" : "64KiB_blocks";
}
void plain(benchmark::State& state) { paired(state, "plain/" + blocks(state), plainUrl(), false); }
void icy(benchmark::State& state) { paired(state, "icy/" + blocks(state), icyUrl(), true); }
// The same file over TLS from nginx (certificate from the test CA, which
// both clients are given; the name checked is localhost).
void https(benchmark::State& state) {
    if (!TAVI_Net_TLSAvailable()) {
        state.SkipWithError("this build has no TLS");
        return;
    }
    if (TAVI_Net_SetCAFile(gServers->get("TLS_CA_FILE").c_str()) != RESULT_OK) {
        state.SkipWithError("the test CA could not be set");
        return;
    }
    paired(state, "https/" + blocks(state), "https://localhost:" + gServers->get("NGINX_TLS_PORT") + kBigName, false);
    (void)TAVI_Net_SetCAFile(nullptr);  // back to the system's store; cannot fail
}

// --- tavi-host stream as a process.

// Runs `args` with standard output and error to /dev/null; wall and CPU
// seconds (wait4). `seconds` above 0 lets it run that long in parallel with
// the other children started meanwhile: the caller waits with finish.
pid_t startProcess(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    std::vector<std::string> copy = args;
    for (std::string& a : copy) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    fflush(nullptr);
    pid_t child = fork();
    if (child == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    return child;
}
bool finish(pid_t child, double started, Pass* pass) {
    int status = 0;
    rusage usage;
    if (child <= 0 || wait4(child, &status, 0, &usage) != child) return false;
    pass->wall = now() - started;
    pass->cpu = cpuOf(usage);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}
bool processPass(const std::vector<std::string>& args, Pass* pass) {
    const double started = now();
    return finish(startProcess(args), started, pass);
}

struct HostResult {
    std::vector<double> doubleRate, singleRate, curlRate, doubleCpu, singleCpu, curlCpu, cpuRatio, rateRatio;
    std::vector<double> liveDouble, liveSingle, liveRatio;  // CPU ms per second of listening
    std::vector<double> straceYields;                        // per 256 MiB stream, under strace
};
HostResult gHost;

void hostPlain(benchmark::State& state) {
    const std::string url = plainUrl();
    const std::string host = TAVI_HOST_PROGRAM;
    if (host.empty()) {
        state.SkipWithError("tavi-host is not built");
        return;
    }
    const double megabytes = kBigSize / 1e6;
    int round = 0;
    for (auto _ : state) {
        Pass passes[3];
        const std::vector<std::string> commands[3] = {
            {host, "stream", url}, {host, "stream", url, "--single-buffer"}, {"curl", "-sS", "-o", "/dev/null", url}};
        for (int k = 0; k < 3; ++k) {
            const int which = (k + round) % 3;
            if (!processPass(commands[which], &passes[which])) {
                state.SkipWithError("a pass failed");
                return;
            }
        }
        ++round;
        state.SetIterationTime(passes[0].wall);
        gHost.doubleRate.push_back(megabytes / passes[0].wall);
        gHost.singleRate.push_back(megabytes / passes[1].wall);
        gHost.curlRate.push_back(megabytes / passes[2].wall);
        gHost.doubleCpu.push_back(1000 * passes[0].cpu / megabytes);
        gHost.singleCpu.push_back(1000 * passes[1].cpu / megabytes);
        gHost.curlCpu.push_back(1000 * passes[2].cpu / megabytes);
        gHost.cpuRatio.push_back(passes[0].cpu / passes[2].cpu);
        gHost.rateRatio.push_back(passes[1].wall / passes[0].wall);
    }
    // The sched_yield calls of one more double-buffered pass.
    const std::string counts = gDir + "/strace.out";
    Pass traced;
    if (processPass({"strace", "-f", "-qq", "--seccomp-bpf", "-e", "trace=sched_yield", "-c", "-o", counts, host,
                     "stream", url},
                    &traced)) {
        long calls = 0;
        if (FILE* in = fopen(counts.c_str(), "r")) {
            char line[512];
            while (fgets(line, sizeof line, in))
                if (strstr(line, "sched_yield")) {
                    double percent, seconds, perCall;
                    long n;
                    if (sscanf(line, "%lf %lf %lf %ld", &percent, &seconds, &perCall, &n) == 4) calls = n;
                }
            fclose(in);
        }
        gHost.straceYields.push_back(static_cast<double>(calls));
    }
}

void hostLive(benchmark::State& state) {
    const char* env = getenv("TAVI_BENCH_LIVE_SECONDS");
    const int seconds = env ? atoi(env) : 8;
    tavitest::IcySource source(*gServers, "/bench_live.mp3", 16000);
    if (!source.started()) {
        state.SkipWithError("the live source did not start");
        return;
    }
    const std::string host = TAVI_HOST_PROGRAM;
    if (host.empty()) {
        state.SkipWithError("tavi-host is not built");
        return;
    }
    const std::string url = source.url();
    for (auto _ : state) {
        const double started = now();
        const pid_t doubled = startProcess({host, "stream", url, "--seconds", std::to_string(seconds)});
        const pid_t single = startProcess({host, "stream", url, "--seconds", std::to_string(seconds), "--single-buffer"});
        Pass d, sgl;
        const bool okDouble = finish(doubled, started, &d);
        const bool okSingle = finish(single, started, &sgl);
        if (!okDouble || !okSingle) {
            state.SkipWithError("a listener failed");
            return;
        }
        state.SetIterationTime(d.wall);
        gHost.liveDouble.push_back(1000 * d.cpu / seconds);
        gHost.liveSingle.push_back(1000 * sgl.cpu / seconds);
        gHost.liveRatio.push_back(d.cpu / sgl.cpu);
    }
}

const int kRounds = 7;
#define TAVI_NET_CASE(function, name, block, doubleBuffer)                                               \
    BENCHMARK(function)->Name(name)->Args({block, doubleBuffer})->Iterations(kRounds)->UseManualTime()->Unit( \
        benchmark::kMillisecond)
TAVI_NET_CASE(plain, "netfile_vs_curl/plain/2048_blocks", 2048, 0);
TAVI_NET_CASE(plain, "netfile_vs_curl/plain/64KiB_blocks", 65536, 0);
TAVI_NET_CASE(plain, "netfile_vs_curl/plain/double_64KiB", 2048, 65536);
TAVI_NET_CASE(icy, "netfile_vs_curl/icy/2048_blocks", 2048, 0);
TAVI_NET_CASE(icy, "netfile_vs_curl/icy/64KiB_blocks", 65536, 0);
TAVI_NET_CASE(icy, "netfile_vs_curl/icy/double_64KiB", 2048, 65536);
TAVI_NET_CASE(https, "netfile_vs_curl/https/2048_blocks", 2048, 0);
TAVI_NET_CASE(https, "netfile_vs_curl/https/64KiB_blocks", 65536, 0);
BENCHMARK(hostPlain)->Name("host/plain")->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(hostLive)->Name("host/live")->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------
// Reconnecting and ranged seeking.

struct ReconnectResult {
    std::vector<double> resumedCpu, unbrokenCpu, resumeRatio;  // CPU ms per MB
    std::vector<double> spliceMs;                              // CPU per splice
    std::vector<double> requestsPerSeek;
};
ReconnectResult gReconnect;

// The reads run single-buffered on this thread: its CPU time is the
// library's work, without whatever else the process does meanwhile.
double threadCpu() {
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + t.tv_nsec / 1e9;
}

// Reads `limit` bytes (0: to the end) of `url` with reconnecting on, in
// 4 KiB reads, single-buffered; the CPU seconds it took, or -1 when the
// bytes did not come whole. *reconnects gets the file's count.
double reconnectPass(const std::string& url, unsigned long long limit, bool stream, unsigned int* reconnects,
                     unsigned int* gaps) {
    const double cpu0 = threadCpu();
    TAVI::NetFile f;
    if (f.setReconnect(5, 200) != RESULT_OK || f.open(url.c_str(), 0, false, nullptr) != RESULT_OK) return -1;
    std::vector<unsigned char> buffer(4096);
    unsigned long long total = 0;
    TAVI_RESULT r = RESULT_OK;
    while (r == RESULT_OK && (limit == 0 || total < limit)) {
        unsigned int n = 0;
        r = f.read(buffer.data(), 1, 4096, &n);
        if (!stream && n > 0 && (buffer[0] != tavitest::patternByte(total) ||
                                 buffer[n - 1] != tavitest::patternByte(total + n - 1))) {
            r = RESULT_FILE_BAD;
        }
        total += n;
    }
    *reconnects = f.reconnects;
    *gaps = f.streamGaps;
    if (f.close() != RESULT_OK) return -1;
    if (limit == 0 ? r != RESULT_END_OF_FILE || total != static_cast<unsigned long long>(kBigSize) : total < limit)
        return -1;
    return threadCpu() - cpu0;
}

void resume(benchmark::State& state) {
    const double megabytes = kBigSize / 1e6;
    int round = 0;
    for (auto _ : state) {
        tavitest::CuttingRelay cutting(*gServers, gServers->port("NGINX_PORT"),
                                       "50000000,50000000,50000000,50000000,50000000");
        tavitest::CuttingRelay whole(*gServers, gServers->port("NGINX_PORT"), "0");
        if (!cutting.ok() || !whole.ok()) {
            state.SkipWithError("the relays did not start");
            return;
        }
        unsigned int reconnects[2] = {0, 0}, gaps = 0;
        double cpu[2] = {-1, -1};
        for (int k = 0; k < 2; ++k) {
            const int which = (k + round) % 2;
            const double wall0 = now();
            cpu[which] = reconnectPass((which ? whole : cutting).url(kBigName), 0, false, &reconnects[which], &gaps);
            if (which == 0) state.SetIterationTime(now() - wall0);
        }
        ++round;
        if (cpu[0] < 0 || cpu[1] < 0 || reconnects[0] != 5 || reconnects[1] != 0) {
            state.SkipWithError("a pass failed or did not reconnect five times");
            return;
        }
        gReconnect.resumedCpu.push_back(1000 * cpu[0] / megabytes);
        gReconnect.unbrokenCpu.push_back(1000 * cpu[1] / megabytes);
        gReconnect.resumeRatio.push_back(cpu[0] / cpu[1]);
    }
}

void splice(benchmark::State& state) {
    tavitest::IcySource source(*gServers, "/bench_splice.mp3", 256000);
    if (!source.started()) {
        state.SkipWithError("the live source did not start");
        return;
    }
    const unsigned long long window = 2000000;
    int round = 0;
    for (auto _ : state) {
        tavitest::CuttingRelay cutting(*gServers, gServers->port("ICECAST_PORT"),
                                       "250000,250000,250000,250000,250000,250000,250000");
        tavitest::CuttingRelay whole(*gServers, gServers->port("ICECAST_PORT"), "0");
        if (!cutting.ok() || !whole.ok()) {
            state.SkipWithError("the relays did not start");
            return;
        }
        unsigned int reconnects[2] = {0, 0}, gaps[2] = {0, 0};
        double cpu[2] = {-1, -1};
        for (int k = 0; k < 2; ++k) {
            const int which = (k + round) % 2;
            const double wall0 = now();
            cpu[which] =
                reconnectPass((which ? whole : cutting).url("/bench_splice.mp3"), window, true, &reconnects[which],
                              &gaps[which]);
            if (which == 0) state.SetIterationTime(now() - wall0);
        }
        ++round;
        if (cpu[0] < 0 || cpu[1] < 0 || reconnects[0] == 0 || gaps[0] != 0) {
            state.SkipWithError("a pass failed, did not reconnect, or a splice found no overlap");
            return;
        }
        gReconnect.spliceMs.push_back(1000 * (cpu[0] - cpu[1]) / reconnects[0]);
    }
}

void seekBack(benchmark::State& state) {
    const long long size = 64ll << 20;
    std::mt19937 random(11);
    for (auto _ : state) {
        tavitest::CuttingRelay counting(*gServers, gServers->port("NGINX_PORT"), "0");
        if (!counting.ok()) {
            state.SkipWithError("the relay did not start");
            return;
        }
        TAVI::NetFile f;
        if (f.setRangeSeeking(true) != RESULT_OK ||
            f.open(counting.url(gServers->get("RANGED_PATH")).c_str(), 0, false, nullptr) != RESULT_OK || !f.seekable) {
            state.SkipWithError("the file did not open seekable");
            return;
        }
        std::vector<unsigned char> buffer(65536);
        unsigned int n = 0;
        // Each round: far ahead (not counted), then back to anywhere before
        // it, the requests of the backward seek counted by the relay.
        const int seeks = 20;
        int requests = 0;
        double wall = 0;
        bool ok = true;
        for (int i = 0; i < seeks && ok; ++i) {
            const long long ahead = size - 2 * 65536 - static_cast<long long>(random() % (1u << 20));
            ok = f.seek(static_cast<int>(ahead), 0) == RESULT_OK && f.read(buffer.data(), 1, 4096, &n) == RESULT_OK;
            const long long back = static_cast<long long>(random() % static_cast<unsigned long long>(ahead - 65536));
            const int before = counting.count("accept");
            const double wall0 = now();
            ok = ok && f.seek(static_cast<int>(back), 0) == RESULT_OK &&
                 f.read(buffer.data(), 1, 4096, &n) == RESULT_OK &&
                 buffer[0] == tavitest::patternByte(static_cast<uint64_t>(back));
            wall += now() - wall0;
            requests += counting.count("accept") - before;
        }
        state.SetIterationTime(wall);
        if (f.close() != RESULT_OK || !ok) {
            state.SkipWithError("a seek failed");
            return;
        }
        gReconnect.requestsPerSeek.push_back(static_cast<double>(requests) / seeks);
    }
}

BENCHMARK(resume)->Name("reconnect/resume")->Iterations(11)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(splice)->Name("reconnect/splice")->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(seekBack)->Name("reconnect/seek")->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

bool startServers() {
    const char* dir = getenv("TAVI_BENCH_NET_DIR");
    gDir = dir ? dir : "/tmp/tavi-bench-net";
    const std::string scripts = TAVI_NET_SCRIPTS;
    // A listener may lag the unthrottled source by much of the window
    // before icecast would drop it.
    if (run("TAVI_ICECAST_QUEUE_SIZE=1073741824 bash " + scripts + "/start_servers.sh " + gDir + " " +
            TAVI_NET_HELPER + " 3600 >/dev/null") != 0)
        return false;
    setenv("TAVI_NET_SERVERS", (gDir + "/servers.env").c_str(), 1);
    gServers = new tavitest::NetServers();
    if (!gServers->ok()) return false;
    const std::string big = gServers->get("NGINX_ROOT") + kBigName;
    if (run(std::string(TAVI_NET_HELPER) + " pattern " + big + " " + std::to_string(kBigSize)) != 0) return false;
    // Warm the page cache.
    if (run("cat " + big + " > /dev/null") != 0) return false;
    // The source pushes as fast as icecast takes it (curl's rate limit far
    // above what it reaches).
    return gServers->icy({"push", kMount, "4G"});
}

void stopServers() { run("bash " + std::string(TAVI_NET_SCRIPTS) + "/stop_servers.sh " + gDir); }

}  // namespace

int main(int argc, char** argv) {
    TAVI::gGlobal = &gGlobals;
    if (const char* mb = getenv("TAVI_BENCH_NET_MB")) gWindow = strtoull(mb, nullptr, 10) << 20;
    benchmark::Initialize(&argc, argv);
    if (!startServers()) {
        fprintf(stderr, "the local test servers did not start (see %s)\n", gDir.c_str());
        stopServers();
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    stopServers();
    // File threads first, then the socket layer.
    (void)TAVI::File::shutDown();

    printf("\nNetFile (4 KiB reads) against curl, same URL, back to back, %d rounds (median [min-max]);\n"
           "ICY window %llu MiB:\n", kRounds, gWindow >> 20);
    printf("  %-20s %9s %9s %11s %11s   %-22s %-22s %s\n", "case", "MB/s", "curl MB/s", "CPU ms/MB", "curl",
           "throughput ratio", "CPU per MB ratio", "sched_yield/256MiB");
    for (const auto& entry : gResults) {
        const CaseResult& r = entry.second;
        auto range = [](const std::vector<double>& v) {
            char text[64];
            snprintf(text, sizeof(text), "%.2fx [%.2f-%.2f]", median(v), *std::min_element(v.begin(), v.end()),
                     *std::max_element(v.begin(), v.end()));
            return std::string(text);
        };
        printf("  %-20s %9.0f %9.0f %11.3f %11.3f   %-22s %-22s %.0f [%.0f-%.0f]\n", entry.first.c_str(),
               median(r.ourRate), median(r.curlRate), median(r.ourCpu), median(r.curlCpu), range(r.rateRatio).c_str(),
               range(r.cpuRatio).c_str(), median(r.yieldsPer256MiB),
               *std::min_element(r.yieldsPer256MiB.begin(), r.yieldsPer256MiB.end()),
               *std::max_element(r.yieldsPer256MiB.begin(), r.yieldsPer256MiB.end()));
    }
    auto spread = [](const std::vector<double>& v, const char* format) {
        char text[96];
        if (v.empty()) return std::string("-");
        std::string f = std::string(format) + " [" + format + "-" + format + "]";
        snprintf(text, sizeof(text), f.c_str(), median(v), *std::min_element(v.begin(), v.end()),
                 *std::max_element(v.begin(), v.end()));
        return std::string(text);
    };
    if (!gHost.cpuRatio.empty()) {
        printf("\ntavi-host stream, %lld MiB from nginx (median [min-max] of %zu rounds):\n", kBigSize >> 20,
               gHost.cpuRatio.size());
        printf("  MB/s: double %s, --single-buffer %s, curl %s\n", spread(gHost.doubleRate, "%.0f").c_str(),
               spread(gHost.singleRate, "%.0f").c_str(), spread(gHost.curlRate, "%.0f").c_str());
        printf("  CPU ms/MB: double %s, --single-buffer %s, curl %s\n", spread(gHost.doubleCpu, "%.3f").c_str(),
               spread(gHost.singleCpu, "%.3f").c_str(), spread(gHost.curlCpu, "%.3f").c_str());
        printf("  CPU per MB, double / curl: %s  (aim <= 1.25)\n", spread(gHost.cpuRatio, "%.2f").c_str());
        printf("  throughput, double / --single-buffer: %s  (aim >= 0.9)\n", spread(gHost.rateRatio, "%.2f").c_str());
        printf("  sched_yield calls of a double-buffered pass (strace): %s  (aim < 1000)\n",
               spread(gHost.straceYields, "%.0f").c_str());
    }
    if (!gHost.liveRatio.empty()) {
        printf("\ntavi-host stream, a live ICY listener (16000 bytes/s), CPU ms per second of listening:\n");
        printf("  double %s, --single-buffer %s; double / single %s  (aim <= 1.5)\n",
               spread(gHost.liveDouble, "%.2f").c_str(), spread(gHost.liveSingle, "%.2f").c_str(),
               spread(gHost.liveRatio, "%.2f").c_str());
    }
    if (!gReconnect.resumeRatio.empty()) {
        printf("\nReconnecting: %lld MiB resumed across five drops against unbroken (median [min-max] of %zu rounds, each pair back to back):\n",
               kBigSize >> 20, gReconnect.resumeRatio.size());
        printf("  CPU ms/MB: resumed %s, unbroken %s; resumed / unbroken %s  (aim <= 1.05)\n",
               spread(gReconnect.resumedCpu, "%.3f").c_str(), spread(gReconnect.unbrokenCpu, "%.3f").c_str(),
               spread(gReconnect.resumeRatio, "%.3f").c_str());
    }
    if (!gReconnect.spliceMs.empty()) {
        printf("  CPU per splice of a live stream (cut run minus whole run, per reconnect): %s ms  (aim < 1)\n",
               spread(gReconnect.spliceMs, "%.3f").c_str());
    }
    if (!gReconnect.requestsPerSeek.empty()) {
        printf("  requests per backward seek in a 64 MiB file: %s  (aim 1)\n",
               spread(gReconnect.requestsPerSeek, "%.2f").c_str());
    }
    {
        double load[3] = {0, 0, 0};
        if (getloadavg(load, 3) != 3) load[0] = load[1] = load[2] = -1;
        printf("\nLoad average at the end %.2f %.2f %.2f\n", load[0], load[1], load[2]);
    }
    benchmark::Shutdown();
    delete gServers;
    return 0;
}
