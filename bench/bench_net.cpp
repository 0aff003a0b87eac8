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

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "net/net_servers.h"
#include "tavi.h"
#include "tavi_file_net.h"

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
    std::vector<double> ourRate, ourCpu, curlRate, curlCpu, rateRatio, cpuRatio;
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
        bool ok = round++ % 2 ? curlPassTimed(url, stream, &theirs) && ourPass(url, block, doubleBuffer, stream, &ours)
                              : ourPass(url, block, doubleBuffer, stream, &ours) && curlPassTimed(url, stream, &theirs);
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
    printf("  %-20s %9s %9s %11s %11s   %-22s %-22s\n", "case", "MB/s", "curl MB/s", "CPU ms/MB", "curl", "throughput ratio",
           "CPU per MB ratio");
    for (const auto& entry : gResults) {
        const CaseResult& r = entry.second;
        auto range = [](const std::vector<double>& v) {
            char text[64];
            snprintf(text, sizeof(text), "%.2fx [%.2f-%.2f]", median(v), *std::min_element(v.begin(), v.end()),
                     *std::max_element(v.begin(), v.end()));
            return std::string(text);
        };
        printf("  %-20s %9.0f %9.0f %11.3f %11.3f   %-22s %-22s\n", entry.first.c_str(), median(r.ourRate),
               median(r.curlRate), median(r.ourCpu), median(r.curlCpu), range(r.rateRatio).c_str(),
               range(r.cpuRatio).c_str());
    }
    benchmark::Shutdown();
    delete gServers;
    return 0;
}
