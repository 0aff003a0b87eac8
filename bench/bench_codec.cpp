// Opening a General-MIDI-sized collection: the codec (through the reference
// host, with the default-hook pool and with a block-mode pool) against
// libgig and against a floor, all on the same file, in one run.
//
//   floor:  the least any 2048-byte buffered reader must do to walk the
//           chunk headers: pread a block only when the next header is not
//           inside the block in hand, read nothing else.
//   libgig: open and enumerate samples, instruments and regions without
//           loading sample data.
//
// The collection (1,536 waves, 200 instruments, 15,000 regions, about
// 110 MB of samples) is generated into /tmp once and read through once so
// that every variant runs from the page cache. After the runs the program
// prints the ratios and how many reallyRead / reallySeek calls one codec
// open makes per chunk.
//
// Run: cmake -DTAVI_BUILD_BENCH=ON ... && build/bench/bench_codec
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "host_disk_file.h"
#include "host_engine.h"

#ifdef TAVI_HAVE_LIBGIG
#include <libgig/DLS.h>
#endif

namespace {

// --- The collection.

const char kPath[] = "/tmp/tavi_bench_gm_v1.dls";
const int kWaves = 1536;
const int kInstruments = 200;
const int kRegionsPerInstrument = 75;  // 15,000 regions

// Builds the whole RIFF image in memory. Chunks nest: begin() pushes one, end() closes the most
// recent one still open, so the calls must pair up like brackets.
class Writer {
public:
    void u16(uint16_t v) { bytes_.push_back(uint8_t(v)); bytes_.push_back(uint8_t(v >> 8)); }
    void u32(uint32_t v) { u16(uint16_t(v)); u16(uint16_t(v >> 16)); }
    // Exactly four characters of id and of type are copied. The size is written as zero, and its
    // offset is kept in open_ for end() to fill in.
    void begin(const char* id, const char* type = nullptr) {
        bytes_.insert(bytes_.end(), id, id + 4);
        open_.push_back(bytes_.size());
        u32(0);
        if (type) bytes_.insert(bytes_.end(), type, type + 4);
    }
    // The size leaves out the 8-byte header and the pad byte, but a parent's size takes in its
    // children's padding. The text "Wave 1" with its NUL gives size 7 and one pad byte, so the
    // next chunk starts 16 bytes after this one.
    void end() {
        size_t at = open_.back();
        open_.pop_back();
        uint32_t size = uint32_t(bytes_.size() - at - 4);
        for (int i = 0; i < 4; ++i) bytes_[at + i] = uint8_t(size >> (8 * i));
        if (size & 1) bytes_.push_back(0);
    }
    void text(const char* id, const std::string& s) {
        begin(id);
        bytes_.insert(bytes_.end(), s.begin(), s.end());
        bytes_.push_back(0);
        end();
    }
    // Only the low eight bits are kept, so the pattern repeats every 256 bytes. It is the same on
    // each run.
    void fill(size_t n, uint8_t seed) {
        size_t at = bytes_.size();
        bytes_.resize(at + n);
        for (size_t i = 0; i < n; ++i) bytes_[at + i] = uint8_t(seed + i * 13);
    }
    size_t size() const { return bytes_.size(); }
    // open_ points at the size field, so 4 bytes of size and 4 of list type come before the data.
    // This holds only while the innermost open chunk is one begun with a type.
    size_t innerListData() const { return open_.back() + 8; }
    // Takes an offset, not a pointer, because bytes_ may move as it grows.
    void patch(size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) bytes_[at + i] = uint8_t(v >> (8 * i));
    }
    const std::vector<uint8_t>& bytes() const { return bytes_; }

private:
    std::vector<uint8_t> bytes_;
    std::vector<size_t> open_;
};

// The leading 20 is the length of the fixed part, which the six fields add up to. A loop adds a
// 16-byte record, making the chunk data 36 bytes.
void wsmp(Writer& w, bool looped, uint32_t start, uint32_t length) {
    w.begin("wsmp");
    w.u32(20); w.u16(60); w.u16(0); w.u32(0); w.u32(0); w.u32(looped ? 1 : 0);
    if (looped) { w.u32(16); w.u32(0); w.u32(start); w.u32(length); }
    w.end();
}

// Each connection takes 12 bytes after an 8-byte head, so four connections make 56 bytes of chunk
// data.
void art1(Writer& w, int connections) {
    w.begin("LIST", "lart");
    w.begin("art1");
    w.u32(8);
    w.u32(uint32_t(connections));
    for (int c = 0; c < connections; ++c) { w.u16(0); w.u16(0); w.u16(uint16_t(0x206 + c)); w.u16(0); w.u32(uint32_t(c * 1200)); }
    w.end();
    w.end();
}

std::vector<uint8_t> buildCollection() {
    Writer w;
    w.begin("RIFF", "DLS ");
    w.begin("vers"); w.u32(0x00010000); w.u32(0); w.end();
    w.begin("colh"); w.u32(kInstruments); w.end();
    w.begin("LIST", "lins");
    for (int i = 0; i < kInstruments; ++i) {
        w.begin("LIST", "ins ");
        // Programs repeat after 128, and the top bit of the bank keeps the pairs distinct:
        // instrument 130 has program 2, as instrument 2 has, but another bank.
        w.begin("insh"); w.u32(kRegionsPerInstrument); w.u32(i >= 128 ? 0x80000000u : 0); w.u32(uint32_t(i % 128)); w.end();
        w.begin("LIST", "lrgn");
        for (int r = 0; r < kRegionsPerInstrument; ++r) {
            w.begin("LIST", "rgn ");
            // One key per region, 0 to 74, over the full velocity range, so an instrument's
            // regions don't overlap.
            w.begin("rgnh"); w.u16(uint16_t(r)); w.u16(uint16_t(r)); w.u16(0); w.u16(127); w.u16(0); w.u16(0); w.end();
            wsmp(w, r % 2 == 0, 100, 1000);
            // Regions take the waves in turn and wrap round: instrument 20, region 36 gives 1536,
            // which becomes wave 0. With 15,000 regions each wave is linked at least nine times.
            w.begin("wlnk"); w.u16(0); w.u16(0); w.u32(1); w.u32(uint32_t((i * kRegionsPerInstrument + r) % kWaves)); w.end();
            art1(w, 4);
            w.end();
        }
        w.end();
        art1(w, 6);
        w.begin("LIST", "INFO"); w.text("INAM", "Instrument " + std::to_string(i)); w.end();
        w.end();
    }
    w.end();
    w.begin("ptbl");
    w.u32(8);
    w.u32(kWaves);
    // The pool table comes before the waves it points to, so its entries are zeros here and are
    // patched as each wave's place becomes known.
    size_t cues = w.size();
    for (int i = 0; i < kWaves; ++i) w.u32(0);
    w.end();
    w.begin("LIST", "wvpl");
    for (int i = 0; i < kWaves; ++i) {
        // Offsets count from the first byte after the wvpl type, so the first wave gets 0. This
        // must come before the wave's own begin(), which would make that list the innermost one.
        w.patch(cues + 4 * i, uint32_t(w.size() - w.innerListData()));
        // In every ten waves one is 8-bit, one 24-bit and eight 16-bit. Every seventh wave is
        // stereo.
        const int bits = i % 10 == 0 ? 8 : i % 10 == 1 ? 24 : 16;
        const int channels = i % 7 == 0 ? 2 : 1;
        // Between 10,000 and 59,999 frames. Wave 1 gets 17,919, which in 24-bit mono is 53,757
        // bytes: an odd size, so padded chunks occur in the data too.
        const uint32_t frames = 10000 + uint32_t(i * 7919) % 50000;
        w.begin("LIST", "wave");
        w.begin("fmt ");
        w.u16(1); w.u16(uint16_t(channels)); w.u32(44100); w.u32(44100u * channels * bits / 8);
        w.u16(uint16_t(channels * bits / 8)); w.u16(uint16_t(bits));
        w.end();
        // The loop runs from a quarter to three quarters of the wave, so it stays inside the data.
        wsmp(w, i % 3 != 0, frames / 4, frames / 2);
        w.begin("data");
        w.fill(size_t(frames) * channels * bits / 8, uint8_t(i));
        w.end();
        w.begin("LIST", "INFO"); w.text("INAM", "Wave " + std::to_string(i)); w.end();
        w.end();
    }
    w.end();
    w.begin("LIST", "INFO"); w.text("INAM", "Benchmark bank"); w.end();
    w.end();
    return w.bytes();
}

// Generates the file unless it is already there, then reads it once so the
// page cache holds it.
bool prepareCollection() {
    struct stat st;
    // Only the size of an existing file is checked. A change to buildCollection() has no effect
    // until the old file is removed or kPath gets a new name.
    if (stat(kPath, &st) != 0 || st.st_size < 100 * 1000 * 1000) {
        std::vector<uint8_t> bytes = buildCollection();
        // Written under another name and renamed when complete, so an interrupted run leaves no
        // partial file at kPath.
        std::string tmp = std::string(kPath) + ".part";
        FILE* f = std::fopen(tmp.c_str(), "wb");
        if (!f) return false;
        bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
        // fclose() flushes the last buffered bytes and can fail by itself. It stands first so that
        // the file is closed even after a short write.
        ok = std::fclose(f) == 0 && ok;
        if (!ok || std::rename(tmp.c_str(), kPath) != 0) return false;
    }
    int fd = ::open(kPath, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    std::vector<char> buffer(1 << 20);
    while (::read(fd, buffer.data(), buffer.size()) > 0) {
    }
    ::close(fd);
    return true;
}

// --- The floor.

struct FloorWalk {
    int fd = -1;
    uint8_t block[2048];
    uint64_t blockStart = 0;
    uint64_t blockBytes = 0;
    unsigned long preads = 0;
    unsigned long chunks = 0;

    // Returns n bytes at position, or null when the file ends first or the read fails. A refill
    // starts at position itself: with bytes 0 to 2047 in hand, a 12-byte header at 2040 ends at
    // 2052 and causes a new pread there. The pointer is good only until the next refill, and n
    // must not exceed the block.
    const uint8_t* at(uint64_t position, unsigned int n) {
        if (position < blockStart || position + n > blockStart + blockBytes) {
            ssize_t got = ::pread(fd, block, sizeof block, static_cast<off_t>(position));
            ++preads;
            blockStart = position;
            blockBytes = got > 0 ? uint64_t(got) : 0;
            if (blockBytes < n) return nullptr;
        }
        return block + (position - blockStart);
    }
    static uint32_t le32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t(p[3]) << 24); }

    // Goes through the chunks in [begin, end) and calls itself for each LIST. The size is read
    // before that call, since the inner walk may refill the block under h.
    bool walk(uint64_t begin, uint64_t end) {
        for (uint64_t position = begin; position + 8 <= end;) {
            const uint8_t* h = at(position, 12);
            // Twelve bytes take in a list's type along with its header. The last chunk of a file
            // may have fewer than four bytes of data, so the plain 8-byte header is tried too.
            if (!h) h = at(position, 8);
            if (!h) return false;
            uint32_t size = le32(h + 4);
            ++chunks;
            if (std::memcmp(h, "LIST", 4) == 0 && !walk(position + 12, position + 8 + size)) return false;
            // Skips the pad byte after an odd size. The sum is 64-bit, so a large size can't wrap
            // the position back.
            position += 8 + uint64_t(size) + (size & 1);
        }
        return true;
    }

    bool run() {
        fd = ::open(kPath, O_RDONLY | O_CLOEXEC);
        if (fd < 0) return false;
        // The block and the counters start afresh, so the counts are those of a single pass.
        blockStart = blockBytes = 0;
        preads = chunks = 0;
        const uint8_t* h = at(0, 12);
        // The outer size field leaves out its own 8-byte header, hence the 8 added to get the end.
        // The RIFF chunk itself isn't counted in chunks.
        bool ok = h && walk(12, 8 + uint64_t(le32(h + 4)));
        ::close(fd);
        return ok;
    }
};

// --- The codec through the reference host.

class CountingDiskFile : public TAVIHost::DiskFile {
public:
    TAVI_RESULT reallyRead(void* buffer, unsigned int size, unsigned int* read) override {
        ++reads;
        return DiskFile::reallyRead(buffer, size, read);
    }
    TAVI_RESULT reallySeek(unsigned int position) override {
        ++seeks;
        return DiskFile::reallySeek(position);
    }
    // Not reset between opens: the totals stand for one open because main() uses the object for
    // just one. Calls that fail are counted too.
    unsigned long reads = 0, seeks = 0;
};

// Benchmark functions receive only the state, so main() hands them the engines through these
// pointers before the runs.
TAVIHost::Engine* gHooks = nullptr;
TAVIHost::Engine* gBlock = nullptr;

// Each timed pass covers the open, a look at every wave description, and the close. An engine that
// failed to start only skips its own benchmark.
void codecOpen(benchmark::State& state, TAVIHost::Engine* engine) {
    if (!engine || !engine->ready()) {
        state.SkipWithError("engine not ready");
        return;
    }
    for (auto _ : state) {
        TAVIHost::Collection c;
        TAVI_RESULT r = c.open(*engine, kPath);
        if (r != RESULT_OK) {
            state.SkipWithError(TAVIHost::resultName(r));
            break;
        }
        const TAVI_CODEC_WAVEDESC* waves = c.codec()->state.waveDescs;
        uint64_t sum = 0;
        for (int i = 0; i < c.waveCount(); ++i) sum += waves[i].lengthSamples + waves[i].channels + uint8_t(waves[i].name[0]);
        benchmark::DoNotOptimize(sum);
        (void)c.close();
    }
}

void BM_CodecOpenHooks(benchmark::State& state) { codecOpen(state, gHooks); }
void BM_CodecOpenBlockPool(benchmark::State& state) { codecOpen(state, gBlock); }

void BM_Floor(benchmark::State& state) {
    FloorWalk floor;
    for (auto _ : state) {
        if (!floor.run()) {
            state.SkipWithError("floor walk failed");
            break;
        }
        benchmark::DoNotOptimize(floor.chunks);
    }
}

#ifdef TAVI_HAVE_LIBGIG
void BM_Libgig(benchmark::State& state) {
    for (auto _ : state) {
        try {
            RIFF::File riff(kPath);
            // Declared after riff, so it is destroyed first, while the RIFF file it was given
            // still exists.
            DLS::File dls(&riff);
            uint64_t sum = 0;
            for (DLS::Sample* s = dls.GetFirstSample(); s; s = dls.GetNextSample())
                sum += s->SamplesTotal + s->Channels + s->pInfo->Name.size();
            for (DLS::Instrument* i = dls.GetFirstInstrument(); i; i = dls.GetNextInstrument()) {
                sum += i->MIDIProgram + i->pInfo->Name.size();
                for (DLS::Region* r = i->GetFirstRegion(); r; r = i->GetNextRegion())
                    sum += r->KeyRange.low + r->VelocityRange.high + r->SampleLoops;
            }
            benchmark::DoNotOptimize(sum);
        } catch (RIFF::Exception& e) {
            state.SkipWithError(e.Message.c_str());
            break;
        }
    }
}
BENCHMARK(BM_Libgig)->Unit(benchmark::kMillisecond)->MinTime(2.0);
#endif
BENCHMARK(BM_CodecOpenHooks)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_CodecOpenBlockPool)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_Floor)->Unit(benchmark::kMillisecond)->MinTime(1.0);

// Keeps each benchmark's time per iteration for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    // Leaves out the colour codes when the output goes to a file or a pipe.
    RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}
    void ReportRuns(const std::vector<Run>& runs) override {
        // Keyed by the bare function name, without suffixes such as the minimum time, so that
        // main() can look it up. The accumulated time is in seconds whatever unit is displayed.
        for (const Run& run : runs)
            if (!run.error_occurred && run.iterations > 0)
                seconds[run.run_name.function_name] = run.real_accumulated_time / double(run.iterations);
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> seconds;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (!prepareCollection()) {
        std::fprintf(stderr, "cannot write %s\n", kPath);
        return 1;
    }
    struct stat st;
    stat(kPath, &st);

    TAVIHost::Engine block;
    TAVIHost::EngineOptions options;
    options.poolMode = TAVIHost::PoolMode::Block;
    if (block.init(options) != RESULT_OK) std::fprintf(stderr, "block-mode engine failed\n");
    TAVIHost::Engine hooks;
    if (hooks.init() != RESULT_OK) std::fprintf(stderr, "hook-mode engine failed\n");
    gHooks = &hooks;
    gBlock = &block;

    FloorWalk floor;
    // A failed walk gives 0, which leaves out the per-chunk figures at the end.
    unsigned long chunks = floor.run() ? floor.chunks + 1 : 0;  // + the RIFF chunk
    int waves = 0, instruments = 0;
    // Declared outside the block so that it outlives the collection reading through it and its
    // counts can still be printed after the runs.
    CountingDiskFile counted;
    {
        TAVIHost::Collection c;
        TAVI_RESULT r = c.open(hooks, kPath, &counted);
        waves = c.waveCount();
        instruments = c.instrumentCount();
        (void)c.close();
        if (r != RESULT_OK) std::fprintf(stderr, "codec open failed: %s\n", TAVIHost::resultName(r));
    }
    std::printf("collection %s: %.1f MB, %d waves, %d instruments, %lu chunks\n", kPath, st.st_size / 1e6, waves,
                instruments, chunks);

    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    // Gives 0 for a benchmark that was filtered out, failed or wasn't built, and the ratios that
    // need it are then not printed.
    auto t = [&](const char* name) {
        auto it = reporter.seconds.find(name);
        return it == reporter.seconds.end() ? 0.0 : it->second;
    };
    double codec = t("BM_CodecOpenHooks"), blockPool = t("BM_CodecOpenBlockPool"), gig = t("BM_Libgig"),
           floorTime = t("BM_Floor");
    std::printf("\n");
    // Higher is better here, lower in the next two: 400 ms for libgig against 5 ms for the codec
    // would print 80.0x.
    if (gig > 0 && codec > 0) std::printf("libgig / codec          %8.1fx   (aim: >= 40)\n", gig / codec);
    if (codec > 0 && floorTime > 0) std::printf("codec / floor           %8.2fx   (aim: <= 2)\n", codec / floorTime);
    if (blockPool > 0 && codec > 0) std::printf("block pool / hooks      %8.2fx   (aim: <= 1.3)\n", blockPool / codec);
    if (chunks > 0) {
        std::printf("one codec open: %lu reallyRead, %lu reallySeek for %lu chunks: %.3f reads and %.3f seeks per chunk\n",
                    counted.reads, counted.seeks, chunks, double(counted.reads) / chunks, double(counted.seeks) / chunks);
        // These preads come from the single walk before the runs; BM_Floor has a FloorWalk of its
        // own.
        std::printf("floor: %lu preads for %lu chunks: %.3f per chunk\n", floor.preads, chunks,
                    double(floor.preads) / chunks);
    }
    gHooks = gBlock = nullptr;
    hooks.shutdown();
    block.shutdown();
    benchmark::Shutdown();
    return 0;
}
