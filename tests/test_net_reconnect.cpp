// Streams that lose their connection, files read backwards, and IPv6,
// against the real servers of the net_servers fixture: nginx and icecast2,
// with the cutting relay (tests/net/relay.h) between them and the stream
// where a connection has to break. Every test checks that the pool is back
// where it started.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "net/net_servers.h"
#include "net/relay.h"
#include "tavi.h"
#ifdef TAVI_HOST_PROGRAM
#include "host_run.h"
#endif

namespace {

using tavitest::CuttingRelay;

class ReconnectTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(servers.ok()) << servers.error();
        pool.bytesInUse = pool.bytesInUsePeak = 0;
        pool.blocksInUse = pool.blocksInUsePeak = 0;
        saved = TAVI::gGlobal;
        globals.host = nullptr;
        globals.memPool = &pool;
        TAVI::gGlobal = &globals;
    }
    void TearDown() override {
        EXPECT_EQ(TAVI_Net_SetProxy(nullptr), RESULT_OK);
        EXPECT_EQ(TAVI::File::shutDown(), RESULT_OK);
        EXPECT_EQ(pool.bytesInUse, 0) << "pool memory left behind";
        TAVI::gGlobal = saved;
    }

    // Reads through the buffered reader until `want` bytes came or a read
    // failed; *end gets the result that ended it (RESULT_OK when `want` was
    // reached).
    static std::string readUpTo(TAVI::File& file, size_t want, TAVI_RESULT* end) {
        std::string out;
        std::vector<char> buffer(4096);
        *end = RESULT_OK;
        while (out.size() < want) {
            unsigned int got = 0;
            TAVI_RESULT r = file.read(buffer.data(), 1, 4096, &got);
            out.append(buffer.data(), got);
            if (r != RESULT_OK) {
                *end = r;
                break;
            }
        }
        return out;
    }

    // First index where `data` stops matching the pattern from `offset` on.
    static size_t patternRun(const std::string& data, size_t from, uint64_t offset) {
        size_t i = from;
        while (i < data.size() && static_cast<uint8_t>(data[i]) == tavitest::patternByte(offset + (i - from))) ++i;
        return i;
    }
    static size_t frameRun(const std::string& data, size_t from, uint64_t offset) {
        size_t i = from;
        while (i < data.size() && static_cast<uint8_t>(data[i]) == tavitest::frameStreamByte(offset + (i - from))) ++i;
        return i;
    }
    static long long locate(const std::string& data, size_t from) {
        return tavitest::locateFrameStream(reinterpret_cast<const uint8_t*>(data.data()) + from, data.size() - from);
    }

    std::string tag(TAVI::NetFile& file, const char* name) {
        TAVI::Metadata* list = nullptr;
        EXPECT_EQ(file.getMetadata(&list), RESULT_OK);
        EXPECT_EQ(file.lockMetadata(), RESULT_OK);
        TAVI_TAG t{};
        std::string value = "<none>";
        if (list->getTag(name, 0, &t) == RESULT_OK) value = static_cast<const char*>(t.value);
        EXPECT_EQ(file.unlockMetadata(), RESULT_OK);
        return value;
    }

    tavitest::NetServers servers;
    TAVI::MemPool pool;
    EngineGlobals globals;
    EngineGlobals* saved = nullptr;
};

// ---------------------------------------------------------------------------
// Files of known length.

TEST_F(ReconnectTest, FileArrivesWholeAcrossFiveDrops) {
    const size_t size = std::stoul(servers.get("RANGED_SIZE"));
    const std::string path = servers.get("RANGED_PATH");
    // Each connection is dropped after 8 MB towards the client: five drops
    // before the 64 MiB are through.
    CuttingRelay relay(servers, servers.port("NGINX_PORT"), "8000000,8000000,8000000,8000000,8000000");
    ASSERT_TRUE(relay.ok());
    for (bool doubleBuffered : {false, true}) {
        SCOPED_TRACE(doubleBuffered ? "double-buffered" : "single-buffered");
        const int before = relay.count("accept");
        TAVI::NetFile file;
        ASSERT_EQ(file.setReconnect(3, 200), RESULT_OK);
        ASSERT_EQ(file.open(relay.url(path).c_str(), 0, false, nullptr), RESULT_OK);
        EXPECT_EQ(file.reportedLength, size);
        if (doubleBuffered) {
            ASSERT_EQ(file.enableDoubleBuffer(65536), RESULT_OK);
        }
        TAVI_RESULT end = RESULT_OK;
        const std::string body = readUpTo(file, size + 1, &end);
        EXPECT_EQ(end, RESULT_END_OF_FILE);
        ASSERT_EQ(body.size(), size);
        EXPECT_EQ(patternRun(body, 0, 0), size) << "the body differs from the file";
        if (before == 0) {
            EXPECT_EQ(relay.count("cut"), 5);
            EXPECT_EQ(file.reconnects, 5u);
        }
        EXPECT_EQ(file.close(), RESULT_OK);
    }
}

// A file longer than the 32-bit window is resumed inside the window: the
// 206 for it names an end and a total past 32 bits.
TEST_F(ReconnectTest, FileLongerThanTheWindowResumes) {
    CuttingRelay relay(servers, servers.port("NGINX_PORT"), "1000000");
    ASSERT_TRUE(relay.ok());
    TAVI::NetFile file;
    ASSERT_EQ(file.setReconnect(3, 200), RESULT_OK);
    ASSERT_EQ(file.open(relay.url(servers.get("HUGE_PATH")).c_str(), 0, false, nullptr), RESULT_OK);
    const size_t want = 3000000;
    TAVI_RESULT end = RESULT_OK;
    const std::string body = readUpTo(file, want, &end);
    EXPECT_EQ(end, RESULT_OK);
    ASSERT_GE(body.size(), want);
    EXPECT_EQ(body.find_first_not_of('\0'), std::string::npos) << "the sparse file holds only zeros";
    EXPECT_EQ(relay.count("cut"), 1);
    EXPECT_EQ(file.reconnects, 1u);
    EXPECT_EQ(file.close(), RESULT_OK);
}

TEST_F(ReconnectTest, ReconnectingIsOffUnlessTurnedOn) {
    CuttingRelay relay(servers, servers.port("NGINX_PORT"), "1000000");
    ASSERT_TRUE(relay.ok());
    TAVI::NetFile file;
    ASSERT_EQ(file.open(relay.url(servers.get("RANGED_PATH")).c_str(), 0, false, nullptr), RESULT_OK);
    TAVI_RESULT end = RESULT_OK;
    const std::string body = readUpTo(file, std::stoul(servers.get("RANGED_SIZE")), &end);
    EXPECT_EQ(end, RESULT_NET_SOCKET_ERROR);
    EXPECT_LT(body.size(), 1000000u);
    EXPECT_EQ(patternRun(body, 0, 0), body.size());
    EXPECT_EQ(file.reconnects, 0u);
    EXPECT_EQ(relay.count("accept"), 1);
    EXPECT_FALSE(file.seekable);
    EXPECT_EQ(file.close(), RESULT_OK);
}

// A resource that is not the one the stream began with never continues it:
// the file replaced between two connections, and a server that answers a
// range with the whole body.
TEST_F(ReconnectTest, AnotherVersionFailsWithItsOwnCode) {
    const std::string root = servers.get("NGINX_ROOT");
    const std::string name = "/replaced-between-connections.bin";
    const size_t size = 4 * 1024 * 1024;
    {
        std::ofstream out(root + name, std::ios::binary);
        for (size_t i = 0; i < size; ++i) out.put(static_cast<char>(tavitest::patternByte(i)));
    }
    struct Row {
        const char* what;
        std::string path;
        bool replace;
    };
    const Row rows[] = {
        {"replaced", name, true},
        {"no ranges", servers.get("NORANGES_PATH"), false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        CuttingRelay relay(servers, servers.port("NGINX_PORT"), "1000000");
        ASSERT_TRUE(relay.ok());
        TAVI::NetFile file;
        ASSERT_EQ(file.setReconnect(5, 100), RESULT_OK);
        ASSERT_EQ(file.open(relay.url(row.path).c_str(), 0, false, nullptr), RESULT_OK);
        if (row.replace) {
            // Another content of the same length: only the validator (the
            // ETag holds the time) tells the versions apart.
            const std::string next = root + name + ".next";
            {
                std::ofstream out(next, std::ios::binary);
                for (size_t i = 0; i < size; ++i) out.put(static_cast<char>(~tavitest::patternByte(i)));
            }
            struct stat old {};
            ASSERT_EQ(stat((root + name).c_str(), &old), 0);
            const struct timeval later[2] = {{old.st_mtime + 100, 0}, {old.st_mtime + 100, 0}};
            ASSERT_EQ(utimes(next.c_str(), later), 0);
            ASSERT_EQ(rename(next.c_str(), (root + name).c_str()), 0);
        }
        TAVI_RESULT end = RESULT_OK;
        const std::string body = readUpTo(file, 2 * size, &end);
        EXPECT_EQ(end, RESULT_NET_RESOURCE_CHANGED);
        EXPECT_LT(body.size(), 1000000u);
        EXPECT_EQ(patternRun(body, 0, 0), body.size()) << "only the first version's bytes";
        // It stays the result; nothing more comes.
        char byte = 0;
        unsigned int got = 0;
        EXPECT_EQ(file.read(&byte, 1, 1, &got), RESULT_NET_RESOURCE_CHANGED);
        EXPECT_EQ(got, 0u);
        EXPECT_EQ(relay.count("accept"), 2) << "one attempt: trying again cannot help";
        EXPECT_EQ(file.close(), RESULT_OK);
    }
    unlink((root + name).c_str());
}

TEST_F(ReconnectTest, AttemptsEndWithTheLastFailure) {
    // The first connection is cut, and every new one refused for longer
    // than three attempts take (0, 100 and 200 ms apart).
    CuttingRelay relay(servers, servers.port("NGINX_PORT"), "1000000:5000");
    ASSERT_TRUE(relay.ok());
    TAVI::NetFile file;
    ASSERT_EQ(file.setReconnect(3, 1000), RESULT_OK);
    ASSERT_EQ(file.open(relay.url(servers.get("RANGED_PATH")).c_str(), 0, false, nullptr), RESULT_OK);
    const auto start = std::chrono::steady_clock::now();
    TAVI_RESULT end = RESULT_OK;
    const std::string body = readUpTo(file, std::stoul(servers.get("RANGED_SIZE")), &end);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_NE(end, RESULT_OK);
    EXPECT_NE(end, RESULT_END_OF_FILE);
    EXPECT_EQ(patternRun(body, 0, 0), body.size());
    EXPECT_EQ(relay.count("refuse"), 3);
    EXPECT_GE(took, std::chrono::milliseconds(300)) << "the back-off waits between attempts";
    EXPECT_EQ(file.close(), RESULT_OK);
}

// A close while the file thread is between attempts ends them: it waits
// for one back-off slice, not for the attempts to run out.
TEST_F(ReconnectTest, CloseEndsTheAttemptsUnderWay) {
    CuttingRelay relay(servers, servers.port("NGINX_PORT"), "200000:10000");
    ASSERT_TRUE(relay.ok());
    TAVI::NetFile file;
    ASSERT_EQ(file.setReconnect(100, 2000), RESULT_OK);
    ASSERT_EQ(file.open(relay.url(servers.get("RANGED_PATH")).c_str(), 0, false, nullptr), RESULT_OK);
    ASSERT_EQ(file.enableDoubleBuffer(8192), RESULT_OK);
    // Only bytes the buffer holds already are read (never a read that
    // waits for a fill), each freeing room for the file thread's next
    // fill, until a fill meets the cut and the file thread is between
    // attempts on its own.
    std::vector<char> buffer(4096);
    for (int i = 0; i < 1000 && relay.count("refuse") < 2; ++i) {
        const unsigned int held = __atomic_load_n(&file.deliveredEnd, __ATOMIC_ACQUIRE) - file.currentPosition;
        unsigned int got = 0;
        if (held > 0 && !__atomic_load_n(&file.flipBusy, __ATOMIC_ACQUIRE)) {
            ASSERT_EQ(file.read(buffer.data(), 1, held < 4096 ? held : 4096, &got), RESULT_OK);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(relay.count("cut"), 1);
    ASSERT_GE(relay.count("refuse"), 2) << "the file thread is between attempts";
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(file.close(), RESULT_OK);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
}

// ---------------------------------------------------------------------------
// Live streams.

// What a listener got across the drops: pieces of the frame stream, each
// continuing the stream forwards. Returns the number of pieces (1: gapless),
// or 0 when a byte belongs to no piece or a piece goes backwards (a repeat).
size_t forwardPieces(const std::string& data) {
    size_t at = 0;
    long long end = -1;
    size_t pieces = 0;
    while (at < data.size()) {
        long long start = tavitest::locateFrameStream(reinterpret_cast<const uint8_t*>(data.data()) + at,
                                                      data.size() - at);
        if (start < 0) {
            // Too short a rest to locate: it must continue the last piece.
            if (end < 0) return 0;
            start = end;
        }
        if (end >= 0 && start < end) return 0;
        size_t stop = at;
        while (stop < data.size() && static_cast<uint8_t>(data[stop]) ==
                                         tavitest::frameStreamByte(static_cast<uint64_t>(start) + (stop - at))) {
            ++stop;
        }
        if (stop == at) return 0;
        if (end < 0 || start != end) ++pieces;
        end = start + static_cast<long long>(stop - at);
        at = stop;
    }
    return pieces;
}

TEST_F(ReconnectTest, LiveStreamIsSplicedWithoutRepeatAcrossDrops) {
    tavitest::IcySource source(servers, "/reconnect-splice.mp3", 256000);
    ASSERT_TRUE(source.started());
    ASSERT_TRUE(source.title("Before - The Drops"));
    CuttingRelay relay(servers, servers.port("ICECAST_PORT"), "150000,150000,150000");
    ASSERT_TRUE(relay.ok());
    TAVI::NetFile file;
    ASSERT_EQ(file.setReconnect(5, 200), RESULT_OK);
    ASSERT_EQ(file.open(relay.url("/reconnect-splice.mp3").c_str(), 0, false, nullptr), RESULT_OK);
    ASSERT_EQ(file.enableDoubleBuffer(8192), RESULT_OK);
    EXPECT_FALSE(file.seekable);
    TAVI_RESULT end = RESULT_OK;
    std::string data = readUpTo(file, 250000, &end);
    ASSERT_EQ(end, RESULT_OK);
    ASSERT_GE(__atomic_load_n(&file.reconnects, __ATOMIC_ACQUIRE), 1u);
    // A title set after the first seam arrives through a later connection.
    ASSERT_TRUE(source.title("After - The Seam"));
    data += readUpTo(file, 400000, &end);
    ASSERT_EQ(end, RESULT_OK);
    EXPECT_EQ(relay.count("cut"), 3);
    EXPECT_EQ(__atomic_load_n(&file.reconnects, __ATOMIC_ACQUIRE), 3u);
    EXPECT_EQ(__atomic_load_n(&file.streamGaps, __ATOMIC_ACQUIRE), 0u);
    EXPECT_EQ(forwardPieces(data), 1u) << "the delivered bytes are the stream with no repeat and no gap";
    EXPECT_EQ(tag(file, "ARTIST"), "After");
    EXPECT_EQ(tag(file, "TITLE"), "The Seam");
    EXPECT_EQ(tag(file, "STREAM-GAP"), "<none>");
    EXPECT_EQ(file.close(), RESULT_OK);
}

TEST_F(ReconnectTest, LiveStreamGapIsCountedAndTagged) {
    // 256 kB/s against a 64 KiB burst: after 1.5 s away, what the new
    // connection brings first is long past what was delivered.
    tavitest::IcySource source(servers, "/reconnect-gap.mp3", 256000);
    ASSERT_TRUE(source.started());
    CuttingRelay relay(servers, servers.port("ICECAST_PORT"), "150000:1500");
    ASSERT_TRUE(relay.ok());
    TAVI::NetFile file;
    ASSERT_EQ(file.setReconnect(30, 200), RESULT_OK);
    ASSERT_EQ(file.open(relay.url("/reconnect-gap.mp3").c_str(), 0, false, nullptr), RESULT_OK);
    TAVI_RESULT end = RESULT_OK;
    const std::string data = readUpTo(file, 600000, &end);
    ASSERT_EQ(end, RESULT_OK);
    EXPECT_GE(relay.count("refuse"), 1);
    EXPECT_EQ(file.reconnects, 1u);
    EXPECT_EQ(file.streamGaps, 1u);
    EXPECT_EQ(tag(file, "STREAM-GAP"), "1");
    EXPECT_EQ(forwardPieces(data), 2u) << "one jump forwards where the relay lost data, no repeat";
    EXPECT_EQ(file.close(), RESULT_OK);
}

// ---------------------------------------------------------------------------
// Seeking.

TEST_F(ReconnectTest, RandomSeeksMatchTheFile) {
    const size_t size = std::stoul(servers.get("RANGED_SIZE"));
    const std::string url = servers.url("NGINX_PORT", servers.get("RANGED_PATH"));
    for (bool doubleBuffered : {false, true}) {
        SCOPED_TRACE(doubleBuffered ? "double-buffered" : "single-buffered");
        TAVI::NetFile file;
        ASSERT_EQ(file.setRangeSeeking(true), RESULT_OK);
        ASSERT_EQ(file.open(url.c_str(), 0, false, nullptr), RESULT_OK);
        ASSERT_TRUE(file.seekable);
        if (doubleBuffered) {
            ASSERT_EQ(file.enableDoubleBuffer(32768), RESULT_OK);
        }
        std::mt19937 random(doubleBuffered ? 7 : 3);
        size_t position = 0;
        std::vector<char> buffer(200000);
        for (int step = 0; step < 150; ++step) {
            // Mostly anywhere, sometimes a little back or ahead of where the
            // reads stand.
            const int kind = static_cast<int>(random() % 4);
            size_t target = random() % size;
            if (kind == 1) target = position >= 5000 ? position - random() % 5000 : 0;
            if (kind == 2) target = std::min(size, position + random() % 100000);
            ASSERT_EQ(file.seek(static_cast<int>(target), 0), RESULT_OK) << target;
            const unsigned int want = 1 + random() % buffer.size();
            unsigned int got = 0;
            const TAVI_RESULT r = file.read(buffer.data(), 1, want, &got);
            const size_t expected = std::min<size_t>(want, size - target);
            ASSERT_EQ(got, expected) << "at " << target;
            ASSERT_EQ(r, expected < want ? RESULT_END_OF_FILE : RESULT_OK);
            for (unsigned int i = 0; i < got; ++i) {
                ASSERT_EQ(static_cast<uint8_t>(buffer[i]), tavitest::patternByte(target + i)) << "at " << target + i;
            }
            position = target + got;
        }
        EXPECT_EQ(file.close(), RESULT_OK);
    }
}

TEST_F(ReconnectTest, BackwardSeekCostsOneRequest) {
    // A relay that cuts nothing counts the connections, one request each.
    CuttingRelay relay(servers, servers.port("NGINX_PORT"), "0");
    ASSERT_TRUE(relay.ok());
    TAVI::NetFile file;
    ASSERT_EQ(file.setRangeSeeking(true), RESULT_OK);
    ASSERT_EQ(file.open(relay.url(servers.get("RANGED_PATH")).c_str(), 0, false, nullptr), RESULT_OK);
    ASSERT_TRUE(file.seekable);
    std::vector<char> buffer(65536);
    unsigned int got = 0;
    ASSERT_EQ(file.seek(40 * 1024 * 1024, 0), RESULT_OK);
    ASSERT_EQ(file.read(buffer.data(), 1, 65536, &got), RESULT_OK);
    const int before = relay.count("accept");
    EXPECT_EQ(before, 2);
    ASSERT_EQ(file.seek(1000, 0), RESULT_OK);
    ASSERT_EQ(file.read(buffer.data(), 1, 65536, &got), RESULT_OK);
    ASSERT_EQ(got, 65536u);
    for (unsigned int i = 0; i < got; ++i) ASSERT_EQ(static_cast<uint8_t>(buffer[i]), tavitest::patternByte(1000 + i));
    EXPECT_EQ(relay.count("accept") - before, 1);
    EXPECT_EQ(file.close(), RESULT_OK);
}

// After a body read to its end, nginx keeps the connection: the next
// ranged request goes out on it, no new connection made.
TEST_F(ReconnectTest, SeekAfterTheEndReusesTheConnection) {
    const size_t size = std::stoul(servers.get("RANGED_SIZE"));
    CuttingRelay relay(servers, servers.port("NGINX_PORT"), "0");
    ASSERT_TRUE(relay.ok());
    TAVI::NetFile file;
    ASSERT_EQ(file.setRangeSeeking(true), RESULT_OK);
    ASSERT_EQ(file.open(relay.url(servers.get("RANGED_PATH")).c_str(), 0, false, nullptr), RESULT_OK);
    std::vector<char> buffer(8192);
    unsigned int got = 0;
    // The last bytes, as a host reading a trailing tag does.
    ASSERT_EQ(file.seek(static_cast<int>(size - 128), 0), RESULT_OK);
    EXPECT_EQ(file.read(buffer.data(), 1, 128, &got), RESULT_OK);
    EXPECT_EQ(file.read(buffer.data(), 1, 1, &got), RESULT_END_OF_FILE);
    const int afterTail = relay.count("accept");
    EXPECT_EQ(afterTail, 2) << "the whole body's connection, then the ranged one";
    for (size_t target : {size_t(0), size / 2}) {
        ASSERT_EQ(file.seek(static_cast<int>(target), 0), RESULT_OK);
        ASSERT_EQ(file.read(buffer.data(), 1, 8192, &got), RESULT_OK);
        for (unsigned int i = 0; i < got; ++i) {
            ASSERT_EQ(static_cast<uint8_t>(buffer[i]), tavitest::patternByte(target + i)) << target + i;
        }
    }
    EXPECT_EQ(relay.count("accept"), afterTail + 1) << "the first seek back went out on the kept connection";
    EXPECT_EQ(file.close(), RESULT_OK);
}

TEST_F(ReconnectTest, OnlyRangedResourcesBecomeSeekable) {
    tavitest::IcySource source(servers, "/reconnect-seekable.mp3", 64000);
    ASSERT_TRUE(source.started());
    struct Row {
        std::string url;
        bool turnedOn;
        bool seekable;
    };
    const Row rows[] = {
        {servers.url("NGINX_PORT", servers.get("RANGED_PATH")), true, true},
        {servers.url("NGINX_PORT", servers.get("RANGED_PATH")), false, false},  // off by default
        {servers.url("NGINX_PORT", servers.get("NORANGES_PATH")), true, false},
        {servers.url("NGINX_PORT", servers.get("CHUNKED_PATH")), true, false},
        {source.url(), true, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.url + (row.turnedOn ? " (on)" : " (off)"));
        TAVI::NetFile file;
        if (row.turnedOn) {
            ASSERT_EQ(file.setRangeSeeking(true), RESULT_OK);
        }
        ASSERT_EQ(file.open(row.url.c_str(), 0, false, nullptr), RESULT_OK);
        EXPECT_EQ(file.seekable, row.seekable);
        char byte = 0;
        unsigned int got = 0;
        ASSERT_EQ(file.read(&byte, 1, 1, &got), RESULT_OK);
        if (!row.seekable) {
            // A stream keeps the forward-only rules: far behind is refused.
            char block[8192];
            for (int i = 0; i < 2; ++i) ASSERT_EQ(file.read(block, 1, sizeof(block), &got), RESULT_OK);
            EXPECT_EQ(file.seek(0, 0), RESULT_SEEK_FAILED);
        } else {
            EXPECT_EQ(file.seek(0, 0), RESULT_OK);
        }
        EXPECT_EQ(file.close(), RESULT_OK);
    }
}

// ---------------------------------------------------------------------------
// tavi-host stream --reconnect.

#ifdef TAVI_HOST_PROGRAM
TEST_F(ReconnectTest, HostStreamReconnectsAndReportsIt) {
    const std::filesystem::path scratch = std::filesystem::path(servers.get("NET_DIR")) / "host-reconnect";
    std::filesystem::create_directories(scratch);
    const std::string target = (scratch / "ranged.bin").string();
    const size_t size = std::stoul(servers.get("RANGED_SIZE"));
    {
        CuttingRelay relay(servers, servers.port("NGINX_PORT"), "20000000,20000000");
        ASSERT_TRUE(relay.ok());
        const hostrun::Outcome run = hostrun::run(
            scratch, {"stream", relay.url(servers.get("RANGED_PATH")), "--reconnect", "3", "--out", target, "--force"});
        EXPECT_EQ(run.code, 0) << run.err;
        EXPECT_NE(run.out.find("reconnect 1 after "), std::string::npos) << run.out;
        EXPECT_NE(run.out.find("reconnect 2 after "), std::string::npos) << run.out;
        EXPECT_EQ(run.out.find("reconnect 3"), std::string::npos) << run.out;
        const std::string body = hostrun::slurp(target);
        ASSERT_EQ(body.size(), size);
        EXPECT_EQ(patternRun(body, 0, 0), size);
    }
    {
        // Without it, the same drop ends the stream, as before.
        CuttingRelay relay(servers, servers.port("NGINX_PORT"), "20000000");
        ASSERT_TRUE(relay.ok());
        const hostrun::Outcome run = hostrun::run(scratch, {"stream", relay.url(servers.get("RANGED_PATH"))});
        EXPECT_EQ(run.code, 15) << run.err;
        EXPECT_EQ(run.out.find("reconnect"), std::string::npos) << run.out;
    }
    {
        CuttingRelay relay(servers, servers.port("NGINX_PORT"), "1000000");
        ASSERT_TRUE(relay.ok());
        const hostrun::Outcome run =
            hostrun::run(scratch, {"stream", relay.url(servers.get("NORANGES_PATH")), "--reconnect", "3", "--json"});
        EXPECT_EQ(run.code, 18) << run.err;
        EXPECT_NE(run.out.find("\"reconnects\": 0"), std::string::npos) << "the new connection did not continue it: " << run.out;
        EXPECT_NE(run.err.find("RESULT_NET_RESOURCE_CHANGED"), std::string::npos) << run.err;
    }
    const hostrun::Outcome bad = hostrun::run(scratch, {"stream", "http://127.0.0.1:1/", "--reconnect", "x"});
    EXPECT_EQ(bad.code, 2) << bad.err;
    std::filesystem::remove_all(scratch);
}
#endif

// ---------------------------------------------------------------------------
// IPv6.

class Ipv6Test : public ReconnectTest {
protected:
    void SetUp() override {
        ReconnectTest::SetUp();
        if (servers.get("NGINX_V6_PORT").empty()) {
            GTEST_SKIP() << "this machine has no IPv6 loopback (::1 is not on lo): nginx serves no [::1] port";
        }
    }
};

TEST_F(Ipv6Test, BracketedLiteralsReachTheServer) {
    const std::string small = servers.get("SMALL_TEXT") + "\n";
    const std::string v6 = servers.get("NGINX_V6_PORT");
    if (TAVI_Net_TLSAvailable()) {
        ASSERT_EQ(TAVI_Net_SetCAFile(servers.get("TLS_CA_FILE").c_str()), RESULT_OK);
    }
    struct Row {
        std::string url;
        std::string proxy;
        TAVI_RESULT result;
    };
    const Row rows[] = {
        {"http://[::1]:" + v6 + "/small.txt", "", RESULT_OK},
        {"http://[0:0:0:0:0:0:0:1]:" + v6 + "/small.txt", "", RESULT_OK},
        // nginx on [::1] takes a proxy's request too: the absolute form
        // names the origin, the path is what it serves.
        {"http://origin.invalid/small.txt", "[::1]:" + v6, RESULT_OK},
        // The certificate lists the address ::1.
        {"https://[::1]:" + servers.get("NGINX_V6_TLS_PORT") + "/small.txt", "",
         TAVI_Net_TLSAvailable() ? RESULT_OK : RESULT_UNSUPPORTED},
        // Only a name that is not ::1: the address is checked, not waved through.
        {"https://[::1]:" + servers.get("NGINX_V6_TLS_WRONGNAME_PORT") + "/small.txt", "",
         TAVI_Net_TLSAvailable() ? RESULT_NET_TLS_CERT_REJECTED : RESULT_UNSUPPORTED},
        // IPv4 only on these ports: nothing answers at [::1].
        {"http://[::1]:" + servers.get("NGINX_PORT") + "/small.txt", "", RESULT_NET_CONNECT_FAILED},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.url + " proxy " + row.proxy);
        ASSERT_EQ(TAVI_Net_SetProxy(row.proxy.empty() ? nullptr : row.proxy.c_str()), RESULT_OK);
        TAVI::NetFile file;
        ASSERT_EQ(file.open(row.url.c_str(), 0, false, nullptr), row.result);
        if (row.result != RESULT_OK) continue;
        TAVI_RESULT end = RESULT_OK;
        EXPECT_EQ(readUpTo(file, small.size() + 1, &end), small);
        EXPECT_EQ(end, RESULT_END_OF_FILE);
        EXPECT_EQ(file.close(), RESULT_OK);
    }
    if (TAVI_Net_TLSAvailable()) {
        EXPECT_EQ(TAVI_Net_SetCAFile(nullptr), RESULT_OK);
    }
}

}  // namespace
