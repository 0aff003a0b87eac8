// The reference host: both pool modes serve the codec and get every byte
// back at close; the plug-in is found, or refused with a clear code; and
// the file and codec object are driven in the contract order, so that a
// failed open leaves no file open and nothing in the pool.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "host_disk_file.h"
#include "host_engine.h"

namespace {

const std::string kDemo = std::string(TAVI_SOURCE_DIR) + "/examples/demo.dls";

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// A disk file that records how the host and the codec use it.
class RecordingFile : public TAVIHost::DiskFile {
public:
    TAVI_RESULT reallyOpen(const char* name, unsigned int* size) override {
        ++opens;
        return DiskFile::reallyOpen(name, size);
    }
    TAVI_RESULT reallyClose() override {
        ++closes;
        return DiskFile::reallyClose();
    }
    TAVI_RESULT reallyRead(void* buffer, unsigned int size, unsigned int* read) override {
        ++reads;
        return DiskFile::reallyRead(buffer, size, read);
    }
    int opens = 0, closes = 0, reads = 0;
};

class HostPools : public ::testing::TestWithParam<TAVIHost::PoolMode> {};

TEST_P(HostPools, ServesTheDemoAndGetsEveryByteBack) {
    TAVIHost::Engine engine;
    TAVIHost::EngineOptions options;
    options.poolMode = GetParam();
    options.blockPoolBytes = 1 << 20;
    ASSERT_EQ(RESULT_OK, engine.init(options));
    EXPECT_EQ(engine.globals(), TAVI::gGlobal);
    TAVI::MemPool& pool = engine.pool();
    const bool block = GetParam() == TAVIHost::PoolMode::Block;
    EXPECT_EQ(block, pool.blockCount > 0);
    const int bytesBefore = pool.bytesInUse, blocksBefore = pool.blocksInUse;

    const std::string file = slurp(kDemo);
    TAVIHost::Collection c;
    ASSERT_EQ(RESULT_OK, c.open(engine, kDemo.c_str()));
    EXPECT_EQ(3, c.instrumentCount());
    ASSERT_EQ(6, c.waveCount());
    // The tables and the file's buffer live in this engine's pool.
    EXPECT_GT(pool.bytesInUse, bytesBefore);
    if (block) {
        EXPECT_GT(pool.blocksInUse, blocksBefore);
    }

    for (const TAVIHost::WaveInfo& w : c.waves()) {
        SCOPED_TRACE(w.name);
        const uint64_t bytes = c.waveBytes(w.index);
        ASSERT_GT(bytes, 0u);
        ASSERT_LE(w.dataOffset + bytes, file.size());
        std::vector<uint8_t> got;
        ASSERT_EQ(RESULT_OK, c.readWave(w.index, &got));
        EXPECT_TRUE(std::string(got.begin(), got.end()) == file.substr(w.dataOffset, bytes));
        // Set-position lands on sample k of every channel.
        const unsigned int frame = w.channels * TAVIHost::bytesPerSample(w.format);
        const unsigned int k = w.lengthSamples / 3;
        ASSERT_EQ(RESULT_OK, c.setPosition(w.index, k));
        uint8_t piece[16];
        unsigned int n = 0;
        ASSERT_EQ(RESULT_OK, c.read(piece, sizeof piece, &n));
        ASSERT_EQ(sizeof piece, n);
        EXPECT_EQ(file.substr(w.dataOffset + uint64_t(k) * frame, sizeof piece),
                  std::string(reinterpret_cast<char*>(piece), sizeof piece));
    }
    EXPECT_EQ(RESULT_OK, c.close());
    EXPECT_FALSE(c.isOpen());
    EXPECT_EQ(bytesBefore, pool.bytesInUse);
    EXPECT_EQ(blocksBefore, pool.blocksInUse);
    EXPECT_EQ(RESULT_OK, c.close());  // a second close does nothing

    engine.shutdown();
    EXPECT_EQ(nullptr, TAVI::gGlobal);
}

INSTANTIATE_TEST_SUITE_P(Modes, HostPools, ::testing::Values(TAVIHost::PoolMode::Hooks, TAVIHost::PoolMode::Block),
                         [](const ::testing::TestParamInfo<TAVIHost::PoolMode>& info) {
                             return info.param == TAVIHost::PoolMode::Block ? "Block" : "Hooks";
                         });

TEST(HostPlugin, FoundByDefaultOrRefusedWithAClearCode) {
    {
        TAVIHost::Engine engine;
        ASSERT_EQ(RESULT_OK, engine.init());
        EXPECT_FALSE(engine.pluginPath().empty());
        EXPECT_EQ(TAVI_DLS_SOUND_TYPE, static_cast<int>(engine.codec().soundType));
        EXPECT_GE(engine.codec().size, sizeof(TAVI::CodecDLS));
        EXPECT_EQ(RESULT_INVALID_PARAM, engine.init());  // already set up
    }
    struct Case {
        const char* label;
        TAVIHost::EngineOptions options;
        TAVI_RESULT result;
    };
    TAVIHost::EngineOptions missing, foreign, badBlock, named;
    missing.pluginPath = "/nonexistent/libtavi_dls.so";
    foreign.pluginPath = "libm.so.6";  // loads, but has no codec entry
    badBlock.poolMode = TAVIHost::PoolMode::Block;
    badBlock.blockSize = 48;  // not a power of two
    named.pluginPath = TAVI_LIBRARY_PATH;
    const Case cases[] = {
        {"missing library", missing, RESULT_FILE_NOT_FOUND},
        {"library without the entry", foreign, RESULT_INVALID_PARAM},
        {"block size not a power of two", badBlock, RESULT_INVALID_PARAM},
        {"library named by path", named, RESULT_OK},
    };
    for (const Case& c : cases) {
        TAVIHost::Engine engine;
        EXPECT_EQ(c.result, engine.init(c.options)) << c.label;
        EXPECT_EQ(c.result == RESULT_OK, engine.ready()) << c.label;
        TAVIHost::Collection collection;
        if (!engine.ready()) {
            EXPECT_EQ(RESULT_INVALID_PARAM, collection.open(engine, kDemo.c_str())) << c.label;
            EXPECT_EQ(nullptr, TAVI::gGlobal) << c.label;
        }
    }
}

// A search passes over candidates that do not load and over libraries that
// load but are not the codec; the failure it reports is the furthest it got.
TEST(HostPlugin, SearchPassesOverLibrariesThatAreNotTheCodec) {
    const std::string missing = "/nonexistent/libtavi_dls.so", codec = TAVI_LIBRARY_PATH;
    const std::string noEntry = TAVI_FAKE_NO_ENTRY, foreign = TAVI_FAKE_FOREIGN_ENTRY;
    struct Case {
        const char* label;
        std::vector<std::string> search;
        TAVI_RESULT result;
        std::string loaded;
    } cases[] = {
        {"missing, then the codec", {missing, codec}, RESULT_OK, codec},
        {"no entry, then the codec", {noEntry, codec}, RESULT_OK, codec},
        {"a foreign description, then the codec", {foreign, codec}, RESULT_OK, codec},
        {"every kind, then the codec", {missing, noEntry, foreign, codec}, RESULT_OK, codec},
        {"only libraries that are not the codec", {missing, noEntry, foreign}, RESULT_INVALID_PARAM, ""},
        {"nothing loads", {missing}, RESULT_FILE_NOT_FOUND, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TAVIHost::EngineOptions options;
        options.pluginSearch = c.search;
        TAVIHost::Engine engine;
        EXPECT_EQ(c.result, engine.init(options));
        EXPECT_EQ(c.loaded, engine.pluginPath());
        if (c.result != RESULT_OK) continue;
        TAVIHost::Collection collection;
        ASSERT_EQ(RESULT_OK, collection.open(engine, kDemo.c_str()));
        EXPECT_EQ(6, collection.waveCount());
        EXPECT_EQ(RESULT_OK, collection.close());
    }
    // A plug-in named outright is the only one tried.
    TAVIHost::EngineOptions named;
    named.pluginPath = foreign;
    named.pluginSearch = {codec};
    TAVIHost::Engine engine;
    EXPECT_EQ(RESULT_INVALID_PARAM, engine.init(named));
}

// Files the codec refuses part-way: the codec's close runs after the failed
// open, the file is closed once, and the pool is as it was.
TEST(HostContract, FailedOpenLeavesNothingBehind) {
    const std::string demo = slurp(kDemo);
    struct Case {
        const char* label;
        std::string bytes;
        size_t poolBytes;  // 0: hook mode
        TAVI_RESULT result;
    };
    const Case cases[] = {
        {"not RIFF", "plain text, no chunks at all", 0, RESULT_BAD_FORMAT},
        {"cut inside the wave pool", demo.substr(0, demo.size() * 3 / 4), 0, RESULT_END_OF_FILE},
        {"cut inside the instruments", demo.substr(0, 700), 0, RESULT_END_OF_FILE},
        // Room for the file's buffer, not for the tables.
        {"block pool too small", demo, 4096, RESULT_OUT_OF_MEMORY},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        char path[] = "/tmp/tavi_host_XXXXXX";
        int fd = mkstemp(path);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ssize_t(c.bytes.size()), write(fd, c.bytes.data(), c.bytes.size()));
        close(fd);

        TAVIHost::Engine engine;
        TAVIHost::EngineOptions options;
        if (c.poolBytes) {
            options.poolMode = TAVIHost::PoolMode::Block;
            options.blockPoolBytes = c.poolBytes;
        }
        ASSERT_EQ(RESULT_OK, engine.init(options));
        const int before = engine.pool().bytesInUse;
        RecordingFile file;
        TAVIHost::Collection collection;
        EXPECT_EQ(c.result, collection.open(engine, path, &file));
        EXPECT_FALSE(collection.isOpen());
        EXPECT_EQ(1, file.opens);
        EXPECT_EQ(1, file.closes);
        EXPECT_GT(file.reads, 0);
        EXPECT_EQ(before, engine.pool().bytesInUse);
        std::remove(path);
    }
}

TEST(HostContract, MissingFileOpensNothing) {
    TAVIHost::Engine engine;
    ASSERT_EQ(RESULT_OK, engine.init());
    RecordingFile file;
    TAVIHost::Collection collection;
    EXPECT_EQ(RESULT_FILE_NOT_FOUND, collection.open(engine, "/nonexistent/bank.dls", &file));
    EXPECT_EQ(0, file.closes);  // a file whose open failed holds nothing
    EXPECT_FALSE(collection.isOpen());
    EXPECT_EQ(0, engine.pool().bytesInUse);
    TAVIHost::WaveInfo info;
    EXPECT_EQ(RESULT_INVALID_PARAM, collection.wave(0, &info));
    EXPECT_EQ(RESULT_INVALID_PARAM, collection.setPosition(0, 0));
}

}  // namespace
