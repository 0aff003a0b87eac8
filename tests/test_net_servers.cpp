// The network stream file against real servers on 127.0.0.1, started by the
// net_servers fixture: nginx for files of known length, redirects,
// authentication, chunked and short bodies; tinyproxy with and without
// proxy authentication; icecast2 for an ICY stream whose titles change
// while it plays. Every test checks that the pool is back where it started.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "net/net_servers.h"
#include "tavi.h"

namespace {

// gtest builds a new fixture object for each test, so the servers, the pool and the globals are
// not shared between tests. The library reaches the pool through TAVI::gGlobal, which SetUp points
// at this object and TearDown points back.
class NetServersTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(servers.ok()) << servers.error();
        // TearDown compares bytesInUse with 0, so the count has to start from there.
        pool.bytesInUse = pool.bytesInUsePeak = 0;
        pool.blocksInUse = pool.blocksInUsePeak = 0;
        // The old pointer has to be kept: globals and pool die with the fixture, and gGlobal would
        // otherwise go on pointing at them.
        saved = TAVI::gGlobal;
        globals.host = nullptr;
        globals.memPool = &pool;
        TAVI::gGlobal = &globals;
    }
    void TearDown() override {
        // The proxy setting belongs to no single file, and ThroughAProxy ends with one still set.
        // Clearing it here keeps it away from the next test. This and the shutdown run before the
        // pool is checked and while gGlobal still points at this fixture's globals.
        EXPECT_EQ(TAVI_Net_SetProxy(nullptr), RESULT_OK);
        EXPECT_EQ(TAVI::NetFile::shutDown(), RESULT_OK);
        EXPECT_EQ(pool.bytesInUse, 0) << "pool memory left behind";
        TAVI::gGlobal = saved;
    }

    // The whole body through the buffered reader in 4 KiB reads.
    static std::string readAll(TAVI::File& file, TAVI_RESULT* end) {
        // Returns only when a read gives something other than RESULT_OK, and hands that result
        // back in end. It therefore suits bodies that finish or break off; on a live stream it
        // would go on collecting.
        std::string out;
        std::vector<char> buffer(4096);
        for (;;) {
            unsigned int got = 0;
            TAVI_RESULT r = file.read(buffer.data(), 1, 4096, &got);
            // Appended before r is looked at, so bytes that arrive together with the final result
            // are kept.
            out.append(buffer.data(), got);
            if (r != RESULT_OK) {
                *end = r;
                return out;
            }
        }
    }

    // Byte i depends on its index alone, so the expected text can be built for whatever length is
    // needed: the full size for a complete body, or just the bytes sent for one that breaks off.
    static std::string pattern(size_t size) {
        std::string s(size, '\0');
        for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>(tavitest::patternByte(i));
        return s;
    }
    // The same idea for the frame stream. The Icecast test calls frameStreamByte directly instead,
    // because its data begin at some offset inside the stream and not at byte 0.
    static std::string frames(size_t size) {
        std::string s(size, '\0');
        for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>(tavitest::frameStreamByte(i));
        return s;
    }

    std::string tag(TAVI::NetFile& file, const char* name, int index = 0) {
        TAVI::Metadata* list = nullptr;
        EXPECT_EQ(file.getMetadata(&list), RESULT_OK);
        TAVI_TAG t{};
        if (list->getTag(name, index, &t) != RESULT_OK) return "<none>";
        return std::string(static_cast<const char*>(t.value));
    }

    tavitest::NetServers servers;
    TAVI::MemPool pool;
    EngineGlobals globals;
    EngineGlobals* saved = nullptr;
};

TEST_F(NetServersTest, BodiesArriveByteExact) {
    struct Row {
        std::string url;
        std::string body;
        unsigned int reported;  // the size open reports
    };
    const size_t big = std::stoul(servers.get("BIG_SIZE"));
    // The configured text lacks the line end that the served file has; the SMALL_SIZE check below
    // confirms that the two agree.
    const std::string small = servers.get("SMALL_TEXT") + "\n";
    const Row rows[] = {
        {servers.url("NGINX_PORT", servers.get("SMALL_PATH")), small, static_cast<unsigned int>(small.size())},
        {servers.url("NGINX_PORT", servers.get("BIG_PATH")), pattern(big), static_cast<unsigned int>(big)},
        {servers.url("NGINX_PORT", servers.get("CHUNKED_PATH")), pattern(big), 0xFFFFFFFFu},
        {servers.url("NGINX_PORT", servers.get("FRAMES_PATH")), frames(std::stoul(servers.get("FRAMES_SIZE"))),
         static_cast<unsigned int>(std::stoul(servers.get("FRAMES_SIZE")))},
    };
    ASSERT_EQ(std::stoul(servers.get("SMALL_SIZE")), small.size());
    for (const Row& row : rows) {
        TAVI::NetFile file;
        ASSERT_EQ(file.open(row.url.c_str(), 0, false, nullptr), RESULT_OK) << row.url;
        // A chunked answer announces no length, and open then reports 0xFFFFFFFF. The next check
        // uses that same value to tell which row must have been chunked.
        EXPECT_EQ(file.reportedLength, row.reported) << row.url;
        EXPECT_EQ(file.chunked, row.reported == 0xFFFFFFFFu) << row.url;
        EXPECT_EQ(file.serverKind, 1) << row.url;
        TAVI_RESULT end = RESULT_OK;
        const std::string body = readAll(file, &end);
        EXPECT_EQ(end, RESULT_END_OF_FILE) << row.url;
        EXPECT_EQ(body.size(), row.body.size()) << row.url;
        // EXPECT_EQ would print both binary bodies on a mismatch; this prints the URL alone. The
        // sizes are compared separately above.
        EXPECT_TRUE(body == row.body) << "the body differs: " << row.url;
        EXPECT_EQ(file.close(), RESULT_OK);
    }
}

TEST_F(NetServersTest, BodyPastThe32BitWindowFailsAtItsEnd) {
    // Positions are 32 bits: a body of 4294967295 bytes ends regularly
    // there, one of 5000000000 bytes must not look complete at that point.
#if defined(__SANITIZE_THREAD__)
    // One thread reading 8 GiB: nothing for the race detector, and slow under it.
    GTEST_SKIP() << "single-threaded bulk reading";
#endif
    struct Row {
        std::string path;
        TAVI_RESULT end;
    };
    const Row rows[] = {
        {servers.get("WINDOW_PATH"), RESULT_END_OF_FILE},
        {servers.get("HUGE_PATH"), RESULT_FILE_BAD},
    };
    // The two files must lie on either side of the limit, one exactly at 4294967295 bytes and one
    // beyond it, or the rows would not tell a regular end from a cut.
    ASSERT_EQ(std::stoull(servers.get("WINDOW_SIZE")), 0xFFFFFFFFull);
    ASSERT_GT(std::stoull(servers.get("HUGE_SIZE")), 0xFFFFFFFFull);
    // With full reads of 1 MiB, 4095 of them bring 4293918720 bytes, and the 4096th can bring only
    // 1048575 before the window is used up.
    std::vector<char> buffer(1 << 20);
    for (const Row& row : rows) {
        // Double-buffered, the last block's request would pass the last
        // position the 32-bit window has.
        for (bool twoBlocks : {false, true}) {
            const std::string where = row.path + (twoBlocks ? ", double-buffered" : ", single-buffered");
            TAVI::NetFile file;
            // The qualified name calls the base class's init. It comes before open and passes the
            // same 65536 that enableDoubleBuffer gets below.
            ASSERT_EQ(file.File::init(0, 65536), RESULT_OK);
            ASSERT_EQ(file.open(servers.url("NGINX_PORT", row.path).c_str(), 0, false, nullptr), RESULT_OK) << where;
            // Both rows report the same value, so the length cannot tell them apart and only the
            // final result does. Cutting 5000000000 down to 32 bits would instead give 705032704,
            // a believable but wrong length.
            EXPECT_EQ(file.reportedLength, 0xFFFFFFFFu) << "32 bits cannot tell it: " << where;
            if (twoBlocks) {
                ASSERT_EQ(file.enableDoubleBuffer(65536), RESULT_OK);
            }
            // Wider than 32 bits on purpose of the check: one byte too many would wrap a 32-bit
            // sum from 4294967295 to 0.
            unsigned long long total = 0;
            TAVI_RESULT end = RESULT_OK;
            while (end == RESULT_OK) {
                unsigned int got = 0;
                end = file.read(buffer.data(), 1, static_cast<unsigned int>(buffer.size()), &got);
                total += got;
            }
            EXPECT_EQ(end, row.end) << where;
            EXPECT_EQ(total, 0xFFFFFFFFull) << "every byte the window holds: " << where;
            // Starts at a value other than 0, so the check below proves that the read set it.
            unsigned int got = 9;
            EXPECT_EQ(file.read(buffer.data(), 1, 16, &got), row.end) << "and it stays: " << where;
            EXPECT_EQ(got, 0u);
            EXPECT_EQ(file.close(), RESULT_OK);
        }
    }
}

TEST_F(NetServersTest, ShortBodyDeliversWhatCameThenFails) {
    const std::string url = servers.url("NGINX_PORT", servers.get("SHORT_PATH"));
    const size_t sent = std::stoul(servers.get("SHORT_SENT"));
    TAVI::NetFile file;
    ASSERT_EQ(file.open(url.c_str(), 0, false, nullptr), RESULT_OK);
    // The length reported is the one the server claimed, not the smaller number of bytes it goes
    // on to send.
    EXPECT_EQ(file.reportedLength, std::stoul(servers.get("SHORT_CLAIMED")));
    // The primitive: every byte that came, then a failure, never an end.
    std::string body;
    TAVI_RESULT r = RESULT_OK;
    while (r == RESULT_OK) {
        char buffer[4096];
        unsigned int got = 0;
        // reallyRead is called directly here, without the buffered reader, so a fault in the
        // buffering cannot hide or cause a difference.
        r = file.reallyRead(buffer, sizeof(buffer), &got);
        body.append(buffer, got);
    }
    EXPECT_EQ(r, RESULT_NET_SOCKET_ERROR);
    EXPECT_TRUE(body == pattern(sent)) << body.size() << " bytes";
    EXPECT_EQ(file.close(), RESULT_OK);
    // The buffered reader too, single- and double-buffered: the same bytes,
    // then the failure.
    for (bool twoBlocks : {false, true}) {
        // The same object is opened again after a stream that failed, so this also checks that
        // close leaves nothing behind that would upset the next open.
        ASSERT_EQ(file.open(url.c_str(), 0, false, nullptr), RESULT_OK);
        if (twoBlocks) {
            ASSERT_EQ(file.enableDoubleBuffer(65536), RESULT_OK);
        }
        TAVI_RESULT end = RESULT_OK;
        const std::string buffered = readAll(file, &end);
        EXPECT_EQ(end, RESULT_NET_SOCKET_ERROR) << twoBlocks;
        EXPECT_TRUE(buffered == pattern(sent)) << buffered.size() << " bytes, double " << twoBlocks;
        EXPECT_EQ(file.close(), RESULT_OK);
    }
}

TEST_F(NetServersTest, RedirectsAndStatusCodes) {
    // body is compared only in rows that expect RESULT_OK. REDIRECT_RELATIVE expects the frame
    // data while the other successful redirects expect the small text, so the body also shows
    // which target was reached. A redirect loop and a redirect without a location must both end in
    // RESULT_HTTP_ERROR.
    struct Row {
        std::string pathKey;
        TAVI_RESULT result;
        std::string body;  // when RESULT_OK
    };
    const std::string small = servers.get("SMALL_TEXT") + "\n";
    const Row rows[] = {
        {"REDIRECT_ABS_PATH", RESULT_OK, small},
        {"REDIRECT_RELATIVE", RESULT_OK, frames(std::stoul(servers.get("FRAMES_SIZE")))},
        {"REDIRECT_CROSS_PORT", RESULT_OK, small},
        {"REDIRECT_CHAIN", RESULT_OK, small},
        {"REDIRECT_LOOP", RESULT_HTTP_ERROR, ""},
        {"REDIRECT_NO_LOCATION", RESULT_HTTP_ERROR, ""},
        {"MISSING_PATH", RESULT_FILE_NOT_FOUND, ""},
        {"STATUS_403_PATH", RESULT_HTTP_ACCESS_DENIED, ""},
        {"STATUS_500_PATH", RESULT_HTTP_SERVER_ERROR, ""},
        {"STATUS_503_PATH", RESULT_HTTP_SERVER_ERROR, ""},
        {"AUTH_PATH", RESULT_HTTP_ACCESS_DENIED, ""},
    };
    for (const Row& row : rows) {
        // Stops with the key's name if the servers do not define it, before a URL is built from
        // it.
        ASSERT_TRUE(servers.has(row.pathKey)) << row.pathKey;
        const std::string url = servers.url("NGINX_PORT", servers.get(row.pathKey));
        TAVI::NetFile file;
        EXPECT_EQ(file.open(url.c_str(), 0, false, nullptr), row.result) << row.pathKey;
        if (row.result != RESULT_OK) {
            // The row ends here without a call to close, so an open that fails must have given up
            // its socket by itself.
            EXPECT_EQ(file.socketHandle, TAVI_NET_NO_SOCKET) << row.pathKey;
            continue;
        }
        TAVI_RESULT end = RESULT_OK;
        EXPECT_TRUE(readAll(file, &end) == row.body) << row.pathKey;
        EXPECT_EQ(end, RESULT_END_OF_FILE) << row.pathKey;
        EXPECT_EQ(file.close(), RESULT_OK);
    }
}

TEST_F(NetServersTest, BasicAuthentication) {
    const std::string path = servers.get("AUTH_PATH");
    const std::string port = servers.get("NGINX_PORT");
    struct Row {
        std::string credentials;
        TAVI_RESULT result;
    };
    // The wrong password is the right one with text put in front, so it is sure to differ. Wrong
    // and absent credentials must give the same result.
    const Row rows[] = {
        {servers.get("AUTH_USER") + ":" + servers.get("AUTH_PASS") + "@", RESULT_OK},
        {servers.get("AUTH_USER") + ":wrong" + servers.get("AUTH_PASS") + "@", RESULT_HTTP_ACCESS_DENIED},
        {"", RESULT_HTTP_ACCESS_DENIED},
    };
    for (const Row& row : rows) {
        TAVI::NetFile file;
        // Credentials travel in the URL, in front of the host. With an empty string the URL is
        // just host, port and path.
        const std::string url = "http://" + row.credentials + "127.0.0.1:" + port + path;
        ASSERT_EQ(file.open(url.c_str(), 0, false, nullptr), row.result) << row.credentials;
        if (row.result != RESULT_OK) continue;
        TAVI_RESULT end = RESULT_OK;
        EXPECT_EQ(readAll(file, &end), "secret\n");
        EXPECT_EQ(file.close(), RESULT_OK);
    }
}

TEST_F(NetServersTest, ThroughAProxy) {
    const std::string small = servers.get("SMALL_TEXT") + "\n";
    const std::string auth = servers.get("PROXY_USER") + ":" + servers.get("PROXY_PASS") + "@";
    // proxy is host and port, with optional credentials in front and no scheme. A missing file
    // must be reported as such even when the answer comes through the proxy, and a proxy that
    // wants credentials has its own result, distinct from RESULT_HTTP_ACCESS_DENIED. The redirect
    // through the authenticating proxy needs the credentials on the second request as well.
    struct Row {
        std::string proxy;
        std::string pathKey;
        TAVI_RESULT result;
    };
    const Row rows[] = {
        {"127.0.0.1:" + servers.get("PROXY_PORT"), "SMALL_PATH", RESULT_OK},
        // A redirect through the proxy asks it for the new target.
        {"127.0.0.1:" + servers.get("PROXY_PORT"), "REDIRECT_CROSS_PORT", RESULT_OK},
        {"127.0.0.1:" + servers.get("PROXY_PORT"), "MISSING_PATH", RESULT_FILE_NOT_FOUND},
        {auth + "127.0.0.1:" + servers.get("PROXY_AUTH_PORT"), "SMALL_PATH", RESULT_OK},
        {auth + "127.0.0.1:" + servers.get("PROXY_AUTH_PORT"), "REDIRECT_ABS_PATH", RESULT_OK},
        {"127.0.0.1:" + servers.get("PROXY_AUTH_PORT"), "SMALL_PATH", RESULT_HTTP_PROXY_AUTH_REQUIRED},
    };
    for (const Row& row : rows) {
        // Has to come before open, which takes no proxy argument of its own. The setting lasts
        // until the next row replaces it or TearDown clears it.
        ASSERT_EQ(TAVI_Net_SetProxy(row.proxy.c_str()), RESULT_OK);
        TAVI::NetFile file;
        const std::string url = servers.url("NGINX_PORT", servers.get(row.pathKey));
        ASSERT_EQ(file.open(url.c_str(), 0, false, nullptr), row.result) << row.proxy << " " << row.pathKey;
        if (row.result != RESULT_OK) continue;
        TAVI_RESULT end = RESULT_OK;
        // One expected body is enough, since the successful rows, redirected or not, all lead to
        // the small text.
        EXPECT_EQ(readAll(file, &end), small) << row.proxy << " " << row.pathKey;
        EXPECT_EQ(end, RESULT_END_OF_FILE);
        EXPECT_EQ(file.close(), RESULT_OK);
    }
}

TEST_F(NetServersTest, IcecastTitlesBecomeTagsAndBlocksLeaveTheData) {
    tavitest::IcySource source(servers, "/test_net_servers_titles.mp3", 64000);
    ASSERT_TRUE(source.started());
    TAVI::NetFile file;
    ASSERT_EQ(file.open(source.url().c_str(), 0, false, nullptr), RESULT_OK);
    // The number of data bytes between two metadata blocks, as the server announces it. The reader
    // counts by it to find the blocks, so a wrong value would mix titles and data.
    EXPECT_EQ(file.metaInterval, std::stoi(servers.get("ICECAST_METAINT")));
    EXPECT_EQ(file.formatHint, 4);
    EXPECT_EQ(file.reportedLength, 0xFFFFFFFFu);
    // Checked before the first read: the icy- headers of the response must already be tags when
    // open returns.
    EXPECT_EQ(tag(file, "icy-name"), servers.get("ICECAST_NAME"));
    EXPECT_EQ(tag(file, "icy-genre"), servers.get("ICECAST_GENRE"));

    std::string data;
    std::vector<char> buffer(4096);
    // Titles travel inside the stream, so the only way to see a new one is to keep reading. What
    // is read on the way is kept in data for the comparison at the end. The time limit is checked
    // between reads, so it does not interrupt a read that is waiting.
    auto readUntilTitle = [&](const std::string& title) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            unsigned int got = 0;
            if (file.read(buffer.data(), 1, 4096, &got) != RESULT_OK) return false;
            data.append(buffer.data(), got);
            if (tag(file, "TITLE") == title) return true;
        }
        return false;
    };
    // The title is split at the dash: "Artist One - Song One" must give ARTIST "Artist One" and
    // TITLE "Song One".
    ASSERT_TRUE(source.title("Artist One - Song One"));
    ASSERT_TRUE(readUntilTitle("Song One"));
    EXPECT_EQ(tag(file, "ARTIST"), "Artist One");
    ASSERT_TRUE(source.title("Artist Two - Song Two"));
    ASSERT_TRUE(readUntilTitle("Song Two"));
    EXPECT_EQ(tag(file, "ARTIST"), "Artist Two");
    EXPECT_EQ(tag(file, "TITLE", 1), "<none>") << "a title is set again, not added";
    EXPECT_EQ(tag(file, "ARTIST", 1), "<none>");
    EXPECT_EQ(file.close(), RESULT_OK);

    // What came is one unbroken stretch of the source's frame stream: every
    // metadata block was taken out, and nothing else.
    ASSERT_GT(data.size(), 3u * 16000u);
    // A listener joins while the source is already running, so the data begin at an unknown
    // offset. Once that is found, data[i] must equal stream byte start + i; with start 1000,
    // data[0] is compared with byte 1000. A negative result means that no place fits.
    const long long start =
        tavitest::locateFrameStream(reinterpret_cast<const uint8_t*>(data.data()), data.size());
    ASSERT_GE(start, 0) << "the data are not the source's frame stream";
    // data.size() stands for "no difference", and the loop stops at the first one. A block left
    // in, or a byte too many taken out, shifts what follows, so the index shows where it went
    // wrong.
    size_t mismatch = data.size();
    for (size_t i = 0; i < data.size() && mismatch == data.size(); ++i) {
        if (static_cast<uint8_t>(data[i]) != tavitest::frameStreamByte(start + i)) mismatch = i;
    }
    EXPECT_EQ(mismatch, data.size()) << "the data leave the source's stream at byte " << mismatch << " of "
                                     << data.size();
}

TEST_F(NetServersTest, ReopenAfterAnIcyStreamReadsTheNextBody) {
    tavitest::IcySource source(servers, "/test_net_servers_reopen.mp3", 64000);
    ASSERT_TRUE(source.started());
    TAVI::NetFile file;
    ASSERT_EQ(file.open(source.url().c_str(), 0, false, nullptr), RESULT_OK);
    std::vector<char> buffer(4096);
    // Ten reads, 40960 bytes, put the reader well into the ICY stream, so that close has real
    // state to clear.
    for (int i = 0; i < 10; ++i) {
        unsigned int got = 0;
        ASSERT_EQ(file.read(buffer.data(), 1, 4096, &got), RESULT_OK);
    }
    EXPECT_EQ(file.close(), RESULT_OK);
    const size_t big = std::stoul(servers.get("BIG_SIZE"));
    ASSERT_EQ(file.open(servers.url("NGINX_PORT", servers.get("CHUNKED_PATH")).c_str(), 0, false, nullptr), RESULT_OK);
    // An interval left over from the ICY stream would make the reader take bytes out of this plain
    // body as metadata. The old buffer and the old station's tags must be gone too.
    EXPECT_EQ(file.metaInterval, 0);
    EXPECT_EQ(file.metaBuffer, nullptr);
    EXPECT_EQ(tag(file, "icy-name"), "<none>");
    TAVI_RESULT end = RESULT_OK;
    EXPECT_TRUE(readAll(file, &end) == pattern(big));
    EXPECT_EQ(end, RESULT_END_OF_FILE);
    EXPECT_EQ(file.close(), RESULT_OK);
}

TEST_F(NetServersTest, DoubleBufferedOnItsOwnFileThread) {
    // The fills run on the stream's own file thread: bodies stay byte-exact,
    // and titles still arrive as tags.
    const size_t big = std::stoul(servers.get("BIG_SIZE"));
    for (const std::string& key : {std::string("BIG_PATH"), std::string("CHUNKED_PATH")}) {
        TAVI::NetFile file;
        ASSERT_EQ(file.open(servers.url("NGINX_PORT", servers.get(key)).c_str(), 0, false, nullptr), RESULT_OK);
        ASSERT_EQ(file.enableDoubleBuffer(65536), RESULT_OK) << key;
        // Shows that double buffering really brought a thread, without which the rest would only
        // test the ordinary path.
        ASSERT_NE(file.fileThread, nullptr);
        TAVI_RESULT end = RESULT_OK;
        EXPECT_TRUE(readAll(file, &end) == pattern(big)) << key;
        EXPECT_EQ(end, RESULT_END_OF_FILE) << key;
        EXPECT_EQ(file.close(), RESULT_OK);
    }
    tavitest::IcySource source(servers, "/test_net_servers_double.mp3", 64000);
    ASSERT_TRUE(source.started());
    TAVI::NetFile file;
    ASSERT_EQ(file.open(source.url().c_str(), 0, false, nullptr), RESULT_OK);
    ASSERT_EQ(file.enableDoubleBuffer(16384), RESULT_OK);
    // Sent after double buffering is on, so the title has to arrive through a fill.
    ASSERT_TRUE(source.title("Threaded Artist - Threaded Song"));
    std::vector<char> buffer(4096);
    bool seen = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!seen && std::chrono::steady_clock::now() < deadline) {
        unsigned int got = 0;
        ASSERT_EQ(file.read(buffer.data(), 1, 4096, &got), RESULT_OK);
        // A fill on the file thread may be setting titles right now.
        ASSERT_EQ(file.lockMetadata(), RESULT_OK);
        // tag() copies the value into a string, so the comparison is finished before the lock is
        // released. Its own checks do not return early, so the unlock below is reached.
        seen = tag(file, "TITLE") == "Threaded Song";
        ASSERT_EQ(file.unlockMetadata(), RESULT_OK);
    }
    EXPECT_TRUE(seen);
    EXPECT_EQ(file.close(), RESULT_OK);
    EXPECT_EQ(TAVI::File::shutDown(), RESULT_OK);
}

#ifdef TAVI_HOST_PROGRAM
// tavi-host stream against nginx and icecast.
int runHost(const std::vector<std::string>& args, std::string* out) {
    // Runs the program with args, puts its standard output in out and returns its exit code. The
    // output goes to a file and not a pipe, so the child can write as much as it likes while the
    // parent just waits; a full pipe would block both. mkstemp writes the final name into this
    // array, so it must be writable.
    char name[] = "/tmp/tavi_stream_out_XXXXXX";
    int fd = mkstemp(name);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fd, 1);
        // A pending alarm survives execv, so a program that hangs is killed by SIGALRM after 60
        // seconds and the wait below ends.
        alarm(60);
        // The servers are on this machine: no proxy of the environment.
        for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY"}) unsetenv(name);
        std::vector<char*> argv{const_cast<char*>(TAVI_HOST_PROGRAM)};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        // execv finds the end of the arguments by this null pointer.
        argv.push_back(nullptr);
        execv(TAVI_HOST_PROGRAM, argv.data());
        // Reached only if execv fails. _exit skips the exit handlers and the flushing of buffers
        // copied from the test process, which would otherwise run twice.
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    out->clear();
    // Parent and child share one file offset, which now stands behind the child's output. Without
    // going back, the read would find nothing.
    lseek(fd, 0, SEEK_SET);
    char buffer[4096];
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) out->append(buffer, size_t(n));
    close(fd);
    unlink(name);
    // A normal exit gives its own code and a signal gives 128 plus its number; the alarm above,
    // signal 14 on Linux, comes out as 142.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST_F(NetServersTest, HostStreamCommand) {
    char dir[] = "/tmp/tavi_stream_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string target = std::string(dir) + "/big.bin";
    std::string out;
    EXPECT_EQ(runHost({"stream", servers.url("NGINX_PORT", servers.get("CHUNKED_PATH")), "--out", target}, &out), 0)
        << out;
    FILE* in = fopen(target.c_str(), "rb");
    ASSERT_NE(in, nullptr);
    std::string written;
    char buffer[65536];
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, in)) > 0;) written.append(buffer, n);
    fclose(in);
    EXPECT_TRUE(written == pattern(std::stoul(servers.get("BIG_SIZE"))));
    // rmdir removes only an empty directory, so the file has to go first.
    unlink(target.c_str());
    rmdir(dir);

    // A body that breaks off and a missing file must be told apart by exit code, 15 against 13.
    // Neither can be confused with 127 for a failed start or with the codes above 128 for a
    // signal.
    EXPECT_EQ(runHost({"stream", servers.url("NGINX_PORT", servers.get("SHORT_PATH"))}, &out), 15) << out;
    EXPECT_EQ(runHost({"stream", servers.url("NGINX_PORT", servers.get("MISSING_PATH"))}, &out), 13) << out;
    // Long enough for the first 64 KiB block of a 32 kB/s source whose
    // burst holds less than a block (the title and tags come with it).
    EXPECT_EQ(runHost({"stream", servers.url("ICECAST_PORT", servers.get("ICECAST_MOUNT")), "--seconds", "4",
                       "--json"},
                      &out),
              0)
        << out;
    // The JSON is matched as plain text, spaces included, so a change in its layout fails here
    // too. The bracket right after the title means that exactly one title was listed, with no
    // repeats. out holds this run alone, as runHost empties it first.
    EXPECT_NE(out.find("\"titles\": [\"" + servers.get("ICECAST_TITLE") + "\"]"), std::string::npos) << out;
    EXPECT_NE(out.find("{\"name\": \"icy-name\", \"type\": 4, \"value\": \"" + servers.get("ICECAST_NAME") + "\"}"),
              std::string::npos)
        << out;
}
#endif

}  // namespace
