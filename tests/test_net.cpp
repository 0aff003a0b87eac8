// The HTTP helpers, the network settings and the socket layer. Sockets are
// tested against real local sockets: a listener on 127.0.0.1 with a free
// port, in this process, that sends what each case needs.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "all_at_once.h"
#include "net_peer.h"
#include "tavi.h"

namespace {

using tavitest::ScriptedPeer;

// Fixture for the tests that touch process-wide state. SetUp points TAVI::gGlobal at a private
// pool, remembers the time-out and starts the layer; TearDown undoes this and then demands that
// the pool is empty. A test that clears gGlobal, shuts the layer down or installs a connector has
// to put that back itself before it ends, because TearDown works on the assumption that they are
// in place.
class Net : public ::testing::Test {
protected:
    void SetUp() override {
        // The leak check in TearDown compares bytesInUse with zero, so the figures start from zero
        // here.
        pool.bytesInUse = pool.bytesInUsePeak = 0;
        pool.blocksInUse = pool.blocksInUsePeak = 0;
        saved = TAVI::gGlobal;
        globals.host = nullptr;
        globals.memPool = &pool;
        TAVI::gGlobal = &globals;
        savedTimeout = TAVI_Net_Timeout;
        // Starting comes after gGlobal is switched, so that what the layer allocates is counted in
        // this fixture's pool and not in the saved one.
        ASSERT_EQ(TAVI_OS_Net_Init(), RESULT_OK);
    }
    void TearDown() override {
        // The proxy settings and the layer may hold pool memory, so both are released while
        // gGlobal still points at this pool. Only then can bytesInUse be expected to be zero, and
        // only after that is the saved global put back.
        EXPECT_EQ(TAVI_Net_SetProxy(nullptr), RESULT_OK);
        EXPECT_EQ(TAVI_OS_Net_Shutdown(), RESULT_OK);
        EXPECT_EQ(TAVI_Net_SetTimeout(savedTimeout), RESULT_OK);
        EXPECT_EQ(pool.bytesInUse, 0) << "the network layer left pool memory behind";
        TAVI::gGlobal = saved;
    }

    TAVI::MemPool pool;
    EngineGlobals globals;
    EngineGlobals* saved = nullptr;
    int savedTimeout = 5000;
};

// ---------------------------------------------------------------------------
// Status lines.

TEST(NetStatus, ParsesTheTable) {
    // One call of the parser and what it must leave behind. The loop starts version and status at
    // -1, so an expected -1 means the parser did not touch that output.
    struct Row {
        const char* line;
        int length;  // -1: the text's own length
        TAVI_RESULT result;
        int version;  // -1: not written
        int status;   // -1: not written
    };
    // The version is 0 for HTTP/1.0, 1 for HTTP/1.1 and 2 for ICY. It is written as soon as the
    // first token and its space are accepted, so a line can fail and still report a version:
    // "HTTP/1.1 200" gives 1 with no status. The code is read up to the first non-digit, 20x
    // giving 20, and a number too large for an int stops at 2147483647.
    const Row rows[] = {
        {"HTTP/1.0 404 Not Found", -1, RESULT_OK, 0, 404},
        {"HTTP/1.1 200 OK", -1, RESULT_OK, 1, 200},
        {"ICY 200 OK", -1, RESULT_OK, 2, 200},
        {"HTTP/1.1 200", -1, RESULT_INVALID_PARAM, 1, -1},  // the code must be followed by a space
        {"HTTP/1.1 200 ", -1, RESULT_OK, 1, 200},
        {"HTTP/1.1  200 OK", -1, RESULT_OK, 1, 0},  // empty code token
        {"http/1.1 200 OK", -1, RESULT_INVALID_PARAM, -1, -1},
        {"HTTP/2 200 OK", -1, RESULT_INVALID_PARAM, -1, -1},
        {"HTTP/1.1", -1, RESULT_INVALID_PARAM, -1, -1},
        {"HTTP/1.1 ", -1, RESULT_INVALID_PARAM, 1, -1},
        {"", 0, RESULT_INVALID_PARAM, -1, -1},
        {"ICY 200 OK", -3, RESULT_INVALID_PARAM, -1, -1},
        {"HTTP/1.1 200 OK", 8, RESULT_INVALID_PARAM, -1, -1},  // length stops before the space
        {"HTTP/1.1 200 OK", 12, RESULT_INVALID_PARAM, 1, -1},
        {"HTTP/1.1 20x OK", -1, RESULT_OK, 1, 20},
        {"HTTP/1.1 99999999999999 Big", -1, RESULT_OK, 1, 2147483647},
    };
    for (const Row& row : rows) {
        char line[64];
        // The parser writes into the line it is given, so each literal is copied to a writable
        // buffer first.
        std::strcpy(line, row.line);
        int length = row.length == -1 ? static_cast<int>(std::strlen(line)) : row.length;
        if (row.length == -3) length = -3;
        int version = -1, status = -1;
        EXPECT_EQ(TAVI_Net_ParseHTTPStatus(line, length, &version, &status), row.result) << row.line;
        EXPECT_EQ(version, row.version) << row.line;
        EXPECT_EQ(status, row.status) << row.line;
    }
}

TEST(NetStatus, CutsTheLineInPlace) {
    char line[] = "HTTP/1.0 404 Not Found";
    int version = 0, status = 0;
    ASSERT_EQ(TAVI_Net_ParseHTTPStatus(line, static_cast<int>(std::strlen(line)), &version, &status), RESULT_OK);
    // The parser puts a NUL over the spaces at offsets 8 and 12. One buffer then holds three
    // strings, starting at 0, 9 and 13, with no copying; a caller that still needs the whole line
    // has to keep its own copy.
    EXPECT_STREQ(line, "HTTP/1.0");
    EXPECT_STREQ(line + 9, "404");
    EXPECT_STREQ(line + 13, "Not Found");
    EXPECT_EQ(TAVI_Net_ParseHTTPStatus(nullptr, 3, &version, &status), RESULT_INVALID_PARAM);
    EXPECT_EQ(TAVI_Net_ParseHTTPStatus(line, 3, nullptr, &status), RESULT_INVALID_PARAM);
}

// ---------------------------------------------------------------------------
// Base64.

TEST(NetBase64, EncodesTheTable) {
    struct Row {
        const char* text;
        const char* encoded;
    };
    // The rows step through the three padding cases: one byte left over gives two "=", two bytes
    // give one, and none gives no padding. The last row has bytes above 127, which must be taken
    // as unsigned: ff fe fd splits into the six-bit values 63, 63, 59 and 61, written "//79".
    const Row rows[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {"user:pass word", "dXNlcjpwYXNzIHdvcmQ="},
        {"\xff\xfe\xfd", "//79"},
    };
    for (const Row& row : rows) {
        char out[64];
        std::memset(out, 'X', sizeof(out));
        ASSERT_EQ(TAVI_Net_EncodeBase64(row.text, out, sizeof(out)), RESULT_OK) << row.text;
        EXPECT_STREQ(out, row.encoded) << row.text;
        // Exactly the characters fail (no room for the NUL); one more fits.
        const int need = static_cast<int>(std::strlen(row.encoded));
        std::memset(out, 'X', sizeof(out));
        // For "foo" need is 4: a size of 4 is refused and 5 is accepted. For the empty text need
        // is 0, so even there one byte is required for the NUL. The buffer was refilled with X
        // just before, so a write at out[need] would show.
        EXPECT_EQ(TAVI_Net_EncodeBase64(row.text, out, need), RESULT_INVALID_PARAM) << row.text;
        EXPECT_EQ(out[need], 'X') << "nothing written past the size: " << row.text;
        EXPECT_EQ(TAVI_Net_EncodeBase64(row.text, out, need + 1), RESULT_OK) << row.text;
        EXPECT_STREQ(out, row.encoded);
    }
}

TEST(NetBase64, RefusesBadArguments) {
    char out[16];
    std::memset(out, 'X', sizeof(out));
    EXPECT_EQ(TAVI_Net_EncodeBase64(nullptr, out, 16), RESULT_INVALID_PARAM);
    EXPECT_EQ(TAVI_Net_EncodeBase64("abc", nullptr, 16), RESULT_INVALID_PARAM);
    EXPECT_EQ(TAVI_Net_EncodeBase64("abc", out, -1), RESULT_INVALID_PARAM);
    // An empty text still has a NUL to store, so a size of 0 is an error here, unlike in
    // TAVI_Net_GetProxy, which accepts 0 and writes nothing.
    EXPECT_EQ(TAVI_Net_EncodeBase64("", out, 0), RESULT_INVALID_PARAM);
    EXPECT_EQ(out[0], 'X') << "a refused call writes nothing";
}

// ---------------------------------------------------------------------------
// Proxy and time-out settings.

TEST_F(Net, ProxyStringsTable) {
    // Expected state after one TAVI_Net_SetProxy. A null auth and an empty auth differ: "@proxy"
    // has credentials of no characters and so yields an empty string, while "proxy" has none and
    // yields null.
    struct Row {
        const char* proxy;
        TAVI_RESULT result;
        const char* host;  // null: no proxy in use
        int port;
        const char* auth;  // null: none
    };
    // The last "@" separates the credentials from the host, so "user:p@ss@proxy:3128" encodes
    // "user:p@ss" and connects to "proxy". The port is looked for after that point only, is 80
    // when there is no colon, and must be digits up to 65535. A bracketed host keeps its brackets,
    // and its inner colons are not port separators.
    const Row rows[] = {
        {"proxy.example", RESULT_OK, "proxy.example", 80, nullptr},
        {"10.0.0.1:3128", RESULT_OK, "10.0.0.1", 3128, nullptr},
        {"user:secret@proxy:8080", RESULT_OK, "proxy", 8080, "dXNlcjpzZWNyZXQ="},
        {"user:secret@proxy", RESULT_OK, "proxy", 80, "dXNlcjpzZWNyZXQ="},
        {"a:b:c@proxy:1", RESULT_OK, "proxy", 1, "YTpiOmM="},  // a colon among credentials is no port
        {"@proxy", RESULT_OK, "proxy", 80, ""},
        {"user:p@ss@proxy:3128", RESULT_OK, "proxy", 3128, "dXNlcjpwQHNz"},  // "@" inside the password
        {"proxy:", RESULT_INVALID_PARAM, nullptr, 0, nullptr},
        {"proxy:65536", RESULT_INVALID_PARAM, nullptr, 0, nullptr},
        {"proxy:80x", RESULT_INVALID_PARAM, nullptr, 0, nullptr},
        {"proxy:65535", RESULT_OK, "proxy", 65535, nullptr},
        {"[::1]:3128", RESULT_OK, "[::1]", 3128, nullptr},  // the port follows the bracket
        {"u:p@[fe80::1]", RESULT_OK, "[fe80::1]", 80, "dTpw"},
        {"[::1", RESULT_INVALID_PARAM, nullptr, 0, nullptr},
        {"[::1]x:80", RESULT_INVALID_PARAM, nullptr, 0, nullptr},
        {"[]:80", RESULT_INVALID_PARAM, nullptr, 0, nullptr},
        {"", RESULT_OK, nullptr, 0, nullptr},
    };
    for (const Row& row : rows) {
        // Nothing is reset between rows, so each call has to replace what the row before it left.
        // "proxy:" follows a row that set a host and credentials, and both must be null after it
        // is refused.
        EXPECT_EQ(TAVI_Net_SetProxy(row.proxy), row.result) << row.proxy;
        if (row.host) {
            ASSERT_NE(TAVI_Net_ProxyHostname, nullptr) << row.proxy;
            EXPECT_STREQ(TAVI_Net_ProxyHostname, row.host);
            EXPECT_EQ(TAVI_Net_ProxyPort, row.port) << row.proxy;
        } else {
            EXPECT_EQ(TAVI_Net_ProxyHostname, nullptr) << row.proxy;
        }
        if (row.auth) {
            ASSERT_NE(TAVI_Net_ProxyAuth, nullptr) << row.proxy;
            EXPECT_STREQ(TAVI_Net_ProxyAuth, row.auth);
        } else {
            EXPECT_EQ(TAVI_Net_ProxyAuth, nullptr) << row.proxy;
        }
        // The string is kept even when it was refused, so reading it back works for the bad rows
        // too, while the host and credentials stay null.
        char back[128];
        ASSERT_EQ(TAVI_Net_GetProxy(back, sizeof(back)), RESULT_OK);
        EXPECT_STREQ(back, row.proxy) << "the string comes back as it was given";
    }
}

TEST_F(Net, ProxyCredentialsTooLongUseNoProxy) {
    // Base64 turns each started group of three bytes into four characters: 3069 bytes become 4092
    // characters and are accepted, 3070 become 4096 and are refused. These two lengths mark the
    // exact limit, so they have to move together if the limit changes.
    std::string ok(3069, 'u');
    EXPECT_EQ(TAVI_Net_SetProxy((ok + "@proxy").c_str()), RESULT_OK);
    EXPECT_NE(TAVI_Net_ProxyHostname, nullptr);
    std::string tooLong(3070, 'u');
    EXPECT_EQ(TAVI_Net_SetProxy((tooLong + "@proxy").c_str()), RESULT_INVALID_PARAM);
    EXPECT_EQ(TAVI_Net_ProxyHostname, nullptr);
    EXPECT_EQ(TAVI_Net_ProxyAuth, nullptr);
    EXPECT_NE(TAVI_Net_ProxyString, nullptr);
}

TEST_F(Net, ProxyReadBackBounds) {
    ASSERT_EQ(TAVI_Net_SetProxy("user:pw@host:81"), RESULT_OK);
    char back[8];
    std::memset(back, 'X', sizeof(back));
    // The size includes the NUL: 1 leaves room for the empty string only, and 5 gives the four
    // characters "user". A string that does not fit is shortened and still reported as RESULT_OK,
    // so a caller can't learn of the cut from the result.
    EXPECT_EQ(TAVI_Net_GetProxy(back, 1), RESULT_OK);
    EXPECT_STREQ(back, "");
    EXPECT_EQ(TAVI_Net_GetProxy(back, 5), RESULT_OK);
    EXPECT_STREQ(back, "user");
    // The calls above wrote into the buffer, so it is filled again; otherwise the X check below
    // would say nothing about sizes 0 and -1.
    std::memset(back, 'X', sizeof(back));
    EXPECT_EQ(TAVI_Net_GetProxy(back, 0), RESULT_OK);
    EXPECT_EQ(TAVI_Net_GetProxy(back, -1), RESULT_INVALID_PARAM);
    EXPECT_EQ(back[0], 'X') << "size 0 and a negative size write nothing";
    EXPECT_EQ(TAVI_Net_GetProxy(nullptr, 8), RESULT_OK);
}

TEST_F(Net, ProxyFailsCleanlyWithoutPool) {
    TAVI::gGlobal = nullptr;
    EXPECT_EQ(TAVI_Net_SetProxy("proxy:81"), RESULT_OUT_OF_MEMORY);
    EXPECT_EQ(TAVI_Net_ProxyHostname, nullptr);
    // TearDown clears the proxy and shuts the layer down through gGlobal, so the pool has to be
    // back by then. The checks above are EXPECT and not ASSERT, which would leave the test before
    // this line.
    TAVI::gGlobal = &globals;
}

TEST_F(Net, TimeoutStoresAnyValue) {
    int value = 0;
    EXPECT_EQ(TAVI_Net_GetTimeout(&value), RESULT_OK);
    // This holds only while each earlier test in the process has put the time-out back, which
    // TearDown does with the value SetUp saved.
    EXPECT_EQ(value, 5000) << "5000 ms at load";
    // The setter does not check its value: a negative number is stored and read back unchanged.
    EXPECT_EQ(TAVI_Net_SetTimeout(-7), RESULT_OK);
    EXPECT_EQ(TAVI_Net_GetTimeout(&value), RESULT_OK);
    EXPECT_EQ(value, -7);
    EXPECT_EQ(TAVI_Net_GetTimeout(nullptr), RESULT_INVALID_PARAM);
}

// ---------------------------------------------------------------------------
// Sockets.

// A port on 127.0.0.1 that nothing listens on.
unsigned short closedPort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed address asks for port 0, which makes the system choose a free one, and
    // getsockname then tells which. The socket is closed without ever listening, so a connect to
    // that port is refused.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    socklen_t length = sizeof(address);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

// Reads up to size bytes and returns what came, which is fewer when the peer closes first. A
// time-out counts as a failure here, so it suits only peers that send enough or close. It uses
// EXPECT because gtest's ASSERT macros can't be used in a function that returns a value.
std::string readAll(void* handle, unsigned int size) {
    std::string out(size, '\0');
    unsigned int got = 0;
    EXPECT_EQ(TAVI_OS_Net_Read(handle, &out[0], size, &got), RESULT_OK);
    out.resize(got);
    return out;
}

TEST_F(Net, ConnectsWritesAndReads) {
    ScriptedPeer peer([&](int fd, int) {
        std::string request = std::string(5, '\0');
        // TCP may deliver the five bytes in several pieces, so MSG_WAITALL keeps recv waiting
        // until all are there. An ASSERT in here leaves only this lambda, not the test.
        ASSERT_EQ(recv(fd, &request[0], 5, MSG_WAITALL), 5);
        ScriptedPeer::sendAll(fd, "got " + request);
    });
    // The two spellings take different ways through the connect: the number is used directly, the
    // name goes through the resolver.
    for (const char* host : {"127.0.0.1", "localhost"}) {
        void* handle = nullptr;
        ASSERT_EQ(TAVI_OS_Net_Connect(host, peer.port(), &handle), RESULT_OK) << host;
        ASSERT_NE(handle, TAVI_NET_NO_SOCKET);
        ASSERT_EQ(TAVI_OS_Net_Write(handle, "hello", 5), RESULT_OK);
        EXPECT_EQ(readAll(handle, 100), "got hello") << "a short answer then a close is RESULT_OK";
        EXPECT_EQ(TAVI_OS_Net_Close(handle), RESULT_OK);
    }
}

TEST_F(Net, ReadsNothingForSizeZeroAndRefusesNoSocket) {
    char buffer[4] = {'X', 'X', 'X', 'X'};
    // The value 99 can't come from a call here, so a later zero proves that the call wrote it.
    unsigned int got = 99;
    EXPECT_EQ(TAVI_OS_Net_Read(TAVI_NET_NO_SOCKET, buffer, 4, &got), RESULT_NET_SOCKET_ERROR);
    EXPECT_EQ(TAVI_OS_Net_Write(TAVI_NET_NO_SOCKET, "x", 1), RESULT_NET_SOCKET_ERROR);
    EXPECT_EQ(TAVI_OS_Net_ReadLine(TAVI_NET_NO_SOCKET, buffer, 4), RESULT_NET_SOCKET_ERROR);
    EXPECT_EQ(buffer[0], '\0') << "the line is cleared at once";
    EXPECT_EQ(TAVI_OS_Net_ReadLine(TAVI_NET_NO_SOCKET, buffer, 0), RESULT_INVALID_PARAM);
    EXPECT_EQ(TAVI_OS_Net_Close(TAVI_NET_NO_SOCKET), RESULT_OK);
    // Both a null handle and TAVI_NET_NO_SOCKET count as nothing to close, so clean-up code can
    // close a handle without first asking whether the connect worked.
    EXPECT_EQ(TAVI_OS_Net_Close(nullptr), RESULT_OK);

    ScriptedPeer peer([&](int fd, int) { ScriptedPeer::waitForClose(fd, 2000); });
    void* handle = nullptr;
    ASSERT_EQ(TAVI_OS_Net_Connect("127.0.0.1", peer.port(), &handle), RESULT_OK);
    got = 99;
    EXPECT_EQ(TAVI_OS_Net_Read(handle, buffer, 0, &got), RESULT_OK);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(TAVI_OS_Net_Write(handle, nullptr, 0), RESULT_OK);
    EXPECT_EQ(TAVI_OS_Net_Close(handle), RESULT_OK);
}

TEST_F(Net, FailedConnectsLeaveNoSocket) {
    struct Row {
        const char* host;
        unsigned short port;
        TAVI_RESULT result;
    };
    const unsigned short refused = closedPort();
    const Row rows[] = {
        {"127.0.0.1", refused, RESULT_NET_CONNECT_FAILED},  // refused: a failed connect, not a later read
        {"no-such-host.invalid", 80, RESULT_NET_HOST_NOT_FOUND},
        {"", 80, RESULT_NET_HOST_NOT_FOUND},
    };
    for (const Row& row : rows) {
        // The handle starts as a made-up address, so finding TAVI_NET_NO_SOCKET afterwards proves
        // that the failed connect overwrote it. A caller may then pass it to close.
        void* handle = reinterpret_cast<void*>(0x1234);
        EXPECT_EQ(TAVI_OS_Net_Connect(row.host, row.port, &handle), row.result) << row.host;
        EXPECT_EQ(handle, TAVI_NET_NO_SOCKET) << row.host;
    }
    void* handle = nullptr;
    // A null host is a wrong argument, while the empty host in the table is a name that can't be
    // found. The handle is cleared in both cases, before the caller looks at the result.
    EXPECT_EQ(TAVI_OS_Net_Connect(nullptr, 80, &handle), RESULT_INVALID_PARAM);
    EXPECT_EQ(handle, TAVI_NET_NO_SOCKET);
    EXPECT_EQ(TAVI_OS_Net_Connect("127.0.0.1", 80, nullptr), RESULT_INVALID_PARAM);
}

TEST_F(Net, ResolverNeedsTheLayerStarted) {
    ScriptedPeer peer([&](int fd, int) { ScriptedPeer::sendAll(fd, "x"); });
    ASSERT_EQ(TAVI_OS_Net_Shutdown(), RESULT_OK);
    void* handle = nullptr;
    EXPECT_EQ(TAVI_OS_Net_Connect("localhost", peer.port(), &handle), RESULT_INVALID_PARAM);
    EXPECT_EQ(handle, TAVI_NET_NO_SOCKET);
    ASSERT_EQ(TAVI_OS_Net_Connect("127.0.0.1", peer.port(), &handle), RESULT_OK) << "numbers need no resolver";
    EXPECT_EQ(TAVI_OS_Net_Close(handle), RESULT_OK);
    ASSERT_EQ(TAVI_OS_Net_Init(), RESULT_OK);
    // Start-ups are not counted: TearDown shuts down just once and still expects an empty pool
    // after these two.
    ASSERT_EQ(TAVI_OS_Net_Init(), RESULT_OK) << "a second start-up does nothing";
    ASSERT_EQ(TAVI_OS_Net_Connect("localhost", peer.port(), &handle), RESULT_OK) << "names resolve again";
    EXPECT_EQ(readAll(handle, 10), "x");
    EXPECT_EQ(TAVI_OS_Net_Close(handle), RESULT_OK);
}

// Every open starts the layer, so the first opens of a host start it on
// several threads at once, and do so again after every shut-down: each
// must find one resolver lock, resolve its name, and leave nothing behind.
TEST_F(Net, FirstStartsOnManyThreadsAtOnceShareOneLayer) {
    ScriptedPeer peer([](int, int) {});
    const int kThreads = 8;
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        // Undoes the start made by SetUp or by the end of the previous round, so that the threads
        // below really meet a stopped layer.
        ASSERT_EQ(TAVI_OS_Net_Shutdown(), RESULT_OK);
        ASSERT_EQ(pool.bytesInUse, 0);
        std::atomic<int> failures{0};
        // Worker threads only count failures, in an atomic, and the main thread judges the sum. A
        // failed connect leaves a handle that close accepts, so each thread can run through all
        // its steps and the round still ends in a known state.
        tavitest::runAllAtOnce(kThreads, [&](int) {
            if (TAVI_OS_Net_Init() != RESULT_OK) ++failures;
            void* handle = nullptr;
            if (TAVI_OS_Net_Connect("localhost", peer.port(), &handle) != RESULT_OK) ++failures;
            if (TAVI_OS_Net_Close(handle) != RESULT_OK) ++failures;
        });
        EXPECT_EQ(failures.load(), 0) << "a start-up, resolve or connect failed";
        ASSERT_EQ(TAVI_OS_Net_Shutdown(), RESULT_OK);
        ASSERT_EQ(pool.bytesInUse, 0) << "a start-up left memory that the shut-down did not free";
        // Leaves the layer running, which is the state the next round and TearDown begin from.
        ASSERT_EQ(TAVI_OS_Net_Init(), RESULT_OK);
    }
}

TEST_F(Net, ZeroTimeoutNeverWaitsForEver) {
    // A peer that accepts and then says nothing: with a time-out of 0 every
    // wait still ends, with the time-out result.
    ScriptedPeer peer([&](int fd, int) { ScriptedPeer::waitForClose(fd, 3000); });
    ASSERT_EQ(TAVI_Net_SetTimeout(0), RESULT_OK);
    void* handle = TAVI_NET_NO_SOCKET;
    TAVI_RESULT r = RESULT_NET_CONNECT_FAILED;
    // A loopback connect usually completes before the zero wait looks; when
    // it has not, the connect fails at once, which is also bounded.
    for (int attempt = 0; attempt < 50 && r != RESULT_OK; ++attempt) {
        // A failed attempt leaves no socket, so it can be repeated without closing anything.
        r = TAVI_OS_Net_Connect("127.0.0.1", peer.port(), &handle);
        if (r != RESULT_OK) {
            EXPECT_EQ(r, RESULT_NET_CONNECT_FAILED);
        }
    }
    ASSERT_EQ(r, RESULT_OK);
    char buffer[16];
    unsigned int got = 0;
    // Silence has to be told from an ending: a peer that closed would give RESULT_OK with zero
    // bytes, and one that just says nothing gives the time-out result.
    EXPECT_EQ(TAVI_OS_Net_Read(handle, buffer, sizeof(buffer), &got), RESULT_HTTP_TIMEOUT);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(TAVI_OS_Net_ReadLine(handle, buffer, sizeof(buffer)), RESULT_HTTP_TIMEOUT);
    EXPECT_EQ(TAVI_OS_Net_Close(handle), RESULT_OK);
}

TEST_F(Net, ConnectToAListenerThatNeverAnswersEnds) {
    // A listener whose accept queue is full: the system drops further
    // connection requests, so a connect waits for an answer that never
    // comes. With every time-out, 0 included, the wait ends at the time-out.
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(listen(listener, 0), 0);
    socklen_t length = sizeof(address);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    std::vector<int> fillers;
    // Nobody accepts on this listener, so with a backlog of 0 a few pending connections fill its
    // queue. The fillers are non-blocking because the later ones would otherwise hang in connect
    // just like the call under test.
    for (int i = 0; i < 3; ++i) {
        int filler = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        (void)connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        fillers.push_back(filler);
    }
    for (int timeout : {0, 300}) {
        ASSERT_EQ(TAVI_Net_SetTimeout(timeout), RESULT_OK);
        void* handle = TAVI_NET_NO_SOCKET;
        const auto start = std::chrono::steady_clock::now();
        // A wait that runs out during a connect is reported as a failed connect;
        // RESULT_HTTP_TIMEOUT is what the receives report.
        EXPECT_EQ(TAVI_OS_Net_Connect("127.0.0.1", ntohs(address.sin_port), &handle), RESULT_NET_CONNECT_FAILED)
            << "time-out " << timeout;
        const long long ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        EXPECT_EQ(handle, TAVI_NET_NO_SOCKET);
        EXPECT_GE(ms, timeout) << "time-out " << timeout;
        // The ten seconds of slack only tell an ending wait from an endless one, so a slow machine
        // does not fail the test.
        EXPECT_LT(ms, timeout + 10000) << "time-out " << timeout;
    }
    for (int filler : fillers) close(filler);
    close(listener);
}

TEST_F(Net, StallAfterSomeBytesIsATimeoutWithTheBytesCounted) {
    ScriptedPeer peer([&](int fd, int) {
        ScriptedPeer::sendAll(fd, "partial");
        ScriptedPeer::waitForClose(fd, 3000);
    });
    ASSERT_EQ(TAVI_Net_SetTimeout(100), RESULT_OK);
    void* handle = nullptr;
    ASSERT_EQ(TAVI_OS_Net_Connect("127.0.0.1", peer.port(), &handle), RESULT_OK);
    char buffer[32];
    unsigned int got = 0;
    EXPECT_EQ(TAVI_OS_Net_Read(handle, buffer, sizeof(buffer), &got), RESULT_HTTP_TIMEOUT);
    // A read does not end its data with a NUL, so the string is built from the count. The seven
    // bytes that came before the stall stay usable although the result is an error.
    EXPECT_EQ(std::string(buffer, got), "partial");
    EXPECT_EQ(TAVI_OS_Net_Close(handle), RESULT_OK);
}

TEST_F(Net, WriteToAPeerThatLeftFailsWithoutASignal) {
    ScriptedPeer peer([&](int, int) {});  // accepts and closes at once
    void* handle = nullptr;
    ASSERT_EQ(TAVI_OS_Net_Connect("127.0.0.1", peer.port(), &handle), RESULT_OK);
    char sink[4];
    unsigned int got = 0;
    // Reading the end of the stream first makes sure that the peer's close has arrived before
    // anything is written.
    EXPECT_EQ(TAVI_OS_Net_Read(handle, sink, sizeof(sink), &got), RESULT_OK);
    EXPECT_EQ(got, 0u) << "the peer has closed";
    // The first send may still be taken by the kernel; later ones meet the
    // reset. The process must survive either way (no SIGPIPE).
    std::string block(65536, 'x');
    TAVI_RESULT r = RESULT_OK;
    // One failed write ends the loop. The 20 blocks come to 1.25 MiB, which gives the reset time
    // to arrive after the first sends were accepted.
    for (int i = 0; i < 20 && r == RESULT_OK; ++i) r = TAVI_OS_Net_Write(handle, block.data(), block.size());
    EXPECT_EQ(r, RESULT_NET_SOCKET_ERROR);
    EXPECT_EQ(TAVI_OS_Net_Close(handle), RESULT_OK);
}

TEST_F(Net, ReadLineTable) {
    // One stream and the successive calls on it: lines, results and cut run in parallel, with
    // entry i belonging to call i, so the three need the same length.
    struct Row {
        const char* stream;  // what the peer sends before it closes
        unsigned int size;
        std::vector<std::string> lines;  // successive calls
        std::vector<TAVI_RESULT> results;
        std::vector<bool> cut;
    };
    // Carriage returns are dropped wherever they stand, and a size of 4 holds three characters and
    // the NUL. Whether a full piece is cut depends on what follows: after "abc" the reader passes
    // over a "\r", and a "\n" means the line is complete while a "d" means there is more. The end
    // of the stream is reported only when there is no character to hand over, so "g" still comes
    // with RESULT_OK.
    const Row rows[] = {
        {"HTTP/1.1 200 OK\r\nHost: x\r\n\r\n", 64, {"HTTP/1.1 200 OK", "Host: x", "", ""},
         {RESULT_OK, RESULT_OK, RESULT_OK, RESULT_END_OF_FILE}, {false, false, false, false}},
        {"a\rb\rc\n", 64, {"abc", ""}, {RESULT_OK, RESULT_END_OF_FILE}, {false, false}},
        // Six characters into four bytes: three, then the other three (no
        // character lost between the pieces), then the next line.
        {"abcdef\nxy\n", 4, {"abc", "def", "xy"}, {RESULT_OK, RESULT_OK, RESULT_OK}, {true, false, false}},
        {"abc\nxy\n", 4, {"abc", "xy"}, {RESULT_OK, RESULT_OK}, {false, false}},
        {"abc\r\n", 4, {"abc"}, {RESULT_OK}, {false}},
        {"abc\rd\n", 4, {"abc", "d"}, {RESULT_OK, RESULT_OK}, {true, false}},
        // A peer that ends after part of a line: the part, then the end.
        {"cut mid-li", 64, {"cut mid-li", ""}, {RESULT_OK, RESULT_END_OF_FILE}, {false, false}},
        {"abcdefg", 4, {"abc", "def", "g", ""}, {RESULT_OK, RESULT_OK, RESULT_OK, RESULT_END_OF_FILE},
         {true, true, false, false}},
        {"\r", 64, {""}, {RESULT_END_OF_FILE}, {false}},
        {"", 64, {""}, {RESULT_END_OF_FILE}, {false}},
        // No room for a character: it could never move through a line.
        {"x\n", 1, {""}, {RESULT_INVALID_PARAM}, {false}},
    };
    for (const Row& row : rows) {
        ScriptedPeer peer([&](int fd, int) { ScriptedPeer::sendAll(fd, row.stream); });
        void* handle = nullptr;
        ASSERT_EQ(TAVI_OS_Net_Connect("127.0.0.1", peer.port(), &handle), RESULT_OK);
        for (size_t i = 0; i < row.lines.size(); ++i) {
            std::vector<char> buffer(row.size, 'X');
            // Starts as the opposite of the expected value, so the call has to write it, on the
            // end of the stream and on a refused size as well.
            bool cut = !row.cut[i];
            EXPECT_EQ(TAVI_OS_Net_ReadLine(handle, buffer.data(), row.size, &cut), row.results[i])
                << row.stream << " call " << i;
            EXPECT_EQ(std::string(buffer.data()), row.lines[i]) << row.stream << " call " << i;
            EXPECT_EQ(cut, row.cut[i]) << row.stream << " call " << i;
        }
        EXPECT_EQ(TAVI_OS_Net_Close(handle), RESULT_OK);
    }
}

TEST_F(Net, LongLineComesWholeInPieces) {
    // 160 KiB without a line feed, then one, then a short line: every
    // character arrives once, in order, in pieces of at most 63.
    std::string text;
    // The letters repeat with period 26, so a lost, doubled or swapped piece shows in the
    // comparison. The 163840 characters come as 2600 pieces of 63 and a last one of 40, the only
    // one with cut false.
    for (int i = 0; i < 40 * 4096; ++i) text += static_cast<char>('a' + i % 26);
    ScriptedPeer peer([&](int fd, int) { ScriptedPeer::sendAll(fd, text + "\r\nnext\n"); });
    void* handle = nullptr;
    ASSERT_EQ(TAVI_OS_Net_Connect("127.0.0.1", peer.port(), &handle), RESULT_OK);
    std::string got;
    bool cut = true;
    while (cut) {
        char line[64];
        unsigned int length = 0;
        ASSERT_EQ(TAVI_OS_Net_ReadLine(handle, line, sizeof(line), &cut, &length), RESULT_OK);
        ASSERT_EQ(length, std::strlen(line));
        if (cut) {
            ASSERT_EQ(length, 63u);
        }
        got += line;
        // Stops the loop if cut were never cleared; the text would otherwise grow without end.
        ASSERT_LE(got.size(), text.size());
    }
    EXPECT_EQ(got, text);
    char line[64];
    EXPECT_EQ(TAVI_OS_Net_ReadLine(handle, line, sizeof(line), &cut), RESULT_OK);
    EXPECT_STREQ(line, "next");
    EXPECT_FALSE(cut);
    EXPECT_EQ(TAVI_OS_Net_Close(handle), RESULT_OK);
}

TEST_F(Net, ReadLineTellsANulFromTheLineEnd) {
    // The length of 6 is given because the string would otherwise end at its inner NUL.
    ScriptedPeer peer([&](int fd, int) { ScriptedPeer::sendAll(fd, std::string("a\0b\r\n\n", 6)); });
    void* handle = nullptr;
    ASSERT_EQ(TAVI_OS_Net_Connect("127.0.0.1", peer.port(), &handle), RESULT_OK);
    char line[16];
    unsigned int length = 99;
    ASSERT_EQ(TAVI_OS_Net_ReadLine(handle, line, sizeof(line), nullptr, &length), RESULT_OK);
    // strlen would report 1 here, and 0 for a line that begins with a NUL, which looks just like
    // the blank line that ends a header. Only the returned length tells them apart.
    EXPECT_EQ(std::string(line, length), std::string("a\0b", 3));
    ASSERT_EQ(TAVI_OS_Net_ReadLine(handle, line, sizeof(line), nullptr, &length), RESULT_OK);
    EXPECT_EQ(length, 0u) << "the empty line";
    EXPECT_EQ(TAVI_OS_Net_Close(handle), RESULT_OK);
}

TEST_F(Net, DeadlineEndsAWaitBeforeItsTimeOut) {
    // A byte, then silence: the receive time-out of 3 s would end the wait,
    // the deadline of 300 ms must end it first.
    ScriptedPeer peer([&](int fd, int) {
        ScriptedPeer::sendAll(fd, "x");
        ScriptedPeer::waitForClose(fd, 6000);
    });
    ASSERT_EQ(TAVI_Net_SetTimeout(3000), RESULT_OK);
    void* handle = nullptr;
    ASSERT_EQ(TAVI_OS_Net_Connect("127.0.0.1", peer.port(), &handle), RESULT_OK);
    // The deadline is given in milliseconds from now and belongs to this handle, whereas the
    // time-out is one setting for all.
    ASSERT_EQ(TAVI_OS_Net_SetDeadline(handle, 300), RESULT_OK);
    const auto start = std::chrono::steady_clock::now();
    char line[64];
    EXPECT_EQ(TAVI_OS_Net_ReadLine(handle, line, sizeof(line)), RESULT_HTTP_TIMEOUT);
    const long long ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    EXPECT_STREQ(line, "x");
    EXPECT_LT(ms, 2000) << "ended at the deadline, not at the receive's time-out";
    EXPECT_EQ(TAVI_OS_Net_Close(handle), RESULT_OK);
}

TEST_F(Net, DeadlineBoundsAWholeRunOfReceives) {
    // A byte every 50 ms: each receive is far within the time-out, the
    // run of them is not within the deadline.
    ScriptedPeer peer([&](int fd, int) {
        // The bytes would go on for five seconds, far past the deadline of 400 ms. At most 100 of
        // them are sent, so the line buffer of 256 can't fill up and end the read early.
        for (int i = 0; i < 100; ++i) {
            if (!ScriptedPeer::sendAll(fd, "x")) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    ASSERT_EQ(TAVI_Net_SetTimeout(2000), RESULT_OK);
    void* handle = nullptr;
    ASSERT_EQ(TAVI_OS_Net_Connect("127.0.0.1", peer.port(), &handle), RESULT_OK);
    EXPECT_EQ(TAVI_OS_Net_SetDeadline(TAVI_NET_NO_SOCKET, 10), RESULT_INVALID_PARAM);
    ASSERT_EQ(TAVI_OS_Net_SetDeadline(handle, 400), RESULT_OK);
    const auto start = std::chrono::steady_clock::now();
    char line[256];
    EXPECT_EQ(TAVI_OS_Net_ReadLine(handle, line, sizeof(line)), RESULT_HTTP_TIMEOUT);
    const long long ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(ms, 1900) << "ended at the deadline, not at a receive's time-out";
    EXPECT_GT(std::strlen(line), 0u) << "what came is in the buffer";
    char byte = 0;
    unsigned int got = 0;
    // An expired deadline stays in force for later calls until it is replaced or removed, even
    // though the peer goes on sending.
    EXPECT_EQ(TAVI_OS_Net_Read(handle, &byte, 1, &got), RESULT_HTTP_TIMEOUT) << "the deadline stays";
    ASSERT_EQ(TAVI_OS_Net_SetDeadline(handle, TAVI_NET_NO_DEADLINE), RESULT_OK);
    EXPECT_EQ(TAVI_OS_Net_Read(handle, &byte, 1, &got), RESULT_OK);
    EXPECT_EQ(got, 1u);
    EXPECT_EQ(byte, 'x');
    EXPECT_EQ(TAVI_OS_Net_Close(handle), RESULT_OK);
}

TEST_F(Net, LinesAndDataShareTheReadAhead) {
    // A header and a body in one segment: the bytes after the blank line
    // belong to the body and must reach the next read.
    std::string body(150000, '\0');
    // Since 7 and 256 have no common factor, the pattern runs through all byte values, among them
    // NUL, CR and LF. Data reads must hand these on unchanged although line reads treat some of
    // them specially.
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7);
    ScriptedPeer peer([&](int fd, int) { ScriptedPeer::sendAll(fd, "one\r\n\r\n" + body); });
    void* handle = nullptr;
    ASSERT_EQ(TAVI_OS_Net_Connect("127.0.0.1", peer.port(), &handle), RESULT_OK);
    char line[16];
    ASSERT_EQ(TAVI_OS_Net_ReadLine(handle, line, sizeof(line)), RESULT_OK);
    ASSERT_EQ(TAVI_OS_Net_ReadLine(handle, line, sizeof(line)), RESULT_OK);
    EXPECT_STREQ(line, "");
    std::string got = readAll(handle, 10);
    got += readAll(handle, 100000);  // beyond the read-ahead: straight into the caller's memory
    // The three reads ask for 160010 bytes in all, more than the body has. The last one gets the
    // remaining 49990 and ends with the peer's close.
    got += readAll(handle, 60000);
    EXPECT_EQ(got, body);
    EXPECT_EQ(TAVI_OS_Net_Close(handle), RESULT_OK);
}

// An fd_set holds descriptors below 1024 only, so a wait built on select can't serve a socket with
// a higher number. This test makes sure that connecting and reading work there too.
TEST_F(Net, ConnectsAboveDescriptor1024) {
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_max < 1200) GTEST_SKIP() << "the hard descriptor limit is below 1200";
    rlimit raised = limit;
    if (raised.rlim_cur < 1200) raised.rlim_cur = 1200;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);
    std::vector<int> filler;
    // The system hands out the lowest free number, so with 1100 descriptors open the next socket
    // lands above 1023. The limit had to be raised first, or these opens could run into it.
    for (int i = 0; i < 1100; ++i) {
        int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        filler.push_back(fd);
    }
    ScriptedPeer peer([&](int fd, int) { ScriptedPeer::sendAll(fd, "high\n"); });
    void* handle = nullptr;
    ASSERT_EQ(TAVI_OS_Net_Connect("127.0.0.1", peer.port(), &handle), RESULT_OK);
    int descriptor = -1;
    ASSERT_EQ(TAVI_OS_Net_GetDescriptor(handle, &descriptor), RESULT_OK);
    EXPECT_GE(descriptor, 1024);
    char line[16];
    EXPECT_EQ(TAVI_OS_Net_ReadLine(handle, line, sizeof(line)), RESULT_OK);
    EXPECT_STREQ(line, "high");
    EXPECT_EQ(TAVI_OS_Net_Close(handle), RESULT_OK);
    for (int fd : filler) close(fd);
    // The limit holds for the whole process, so later tests get the old one back.
    setrlimit(RLIMIT_NOFILE, &limit);
}

// A transport over a fixed script, counting its calls.
struct Script {
    std::string input;
    size_t at = 0;
    size_t step = 3;  // bytes per receive, to cross every boundary
    std::string output;
    int closes = 0;
};
const TAVI_NET_TRANSPORT kScriptTransport = {
    [](void* c, char* buffer, unsigned int size, unsigned int* received) -> TAVI_RESULT {
        Script* s = static_cast<Script*>(c);
        // Once the script is used up n is 0, and zero bytes with RESULT_OK is how a transport
        // reports the end of its stream.
        size_t n = s->input.size() - s->at;
        if (n > size) n = size;
        if (n > s->step) n = s->step;
        std::memcpy(buffer, s->input.data() + s->at, n);
        s->at += n;
        *received = static_cast<unsigned int>(n);
        return RESULT_OK;
    },
    [](void* c, const char* data, unsigned int length, unsigned int* sent) -> TAVI_RESULT {
        Script* s = static_cast<Script*>(c);
        // Takes at most two bytes a call, so the socket layer has to send the rest itself: the 14
        // characters of the request need seven calls.
        unsigned int n = length > 2 ? 2 : length;
        s->output.append(data, n);
        *sent = n;
        return RESULT_OK;
    },
    [](void* c) { ++static_cast<Script*>(c)->closes; },
};

TEST_F(Net, AdoptedTransportCarriesAllTraffic) {
    Script script;
    script.input = "line one\r\nrest of it";
    void* handle = nullptr;
    ASSERT_EQ(TAVI_OS_Net_Adopt(&kScriptTransport, &script, &handle), RESULT_OK);
    int descriptor = 0;
    ASSERT_EQ(TAVI_OS_Net_GetDescriptor(handle, &descriptor), RESULT_OK);
    // An adopted transport has no socket under it, which the descriptor -1 says; a caller must not
    // hand that number to system calls.
    EXPECT_EQ(descriptor, -1);
    EXPECT_EQ(TAVI_OS_Net_Write(handle, "GET / HTTP/1.1", 14), RESULT_OK);
    EXPECT_EQ(script.output, "GET / HTTP/1.1") << "partial sends are continued";
    char line[32];
    ASSERT_EQ(TAVI_OS_Net_ReadLine(handle, line, sizeof(line)), RESULT_OK);
    EXPECT_STREQ(line, "line one");
    EXPECT_EQ(readAll(handle, 100), "rest of it");
    EXPECT_EQ(TAVI_OS_Net_SetTransport(handle, &kScriptTransport, &script), RESULT_INVALID_PARAM)
        << "one transport per handle";
    EXPECT_EQ(TAVI_OS_Net_Close(handle), RESULT_OK);
    // The handle owns its transport: closing it calls the transport's close exactly once, and the
    // refused second transport above adds no call.
    EXPECT_EQ(script.closes, 1);
    EXPECT_EQ(TAVI_OS_Net_Adopt(nullptr, &script, &handle), RESULT_INVALID_PARAM);
    EXPECT_EQ(handle, TAVI_NET_NO_SOCKET);
}

TEST_F(Net, TransportOverAConnectedSocket) {
    ScriptedPeer peer([&](int fd, int) { ScriptedPeer::waitForClose(fd, 2000); });
    void* handle = nullptr;
    ASSERT_EQ(TAVI_OS_Net_Connect("127.0.0.1", peer.port(), &handle), RESULT_OK);
    Script script;
    // The peer sends nothing, so this line can only have come through the transport and not from
    // the socket.
    script.input = "from the layer\n";
    ASSERT_EQ(TAVI_OS_Net_SetTransport(handle, &kScriptTransport, &script), RESULT_OK);
    char line[32];
    ASSERT_EQ(TAVI_OS_Net_ReadLine(handle, line, sizeof(line)), RESULT_OK);
    EXPECT_STREQ(line, "from the layer");
    EXPECT_EQ(TAVI_OS_Net_Close(handle), RESULT_OK);
    EXPECT_EQ(script.closes, 1);
}

TEST_F(Net, ConnectorStandsInForTheRealConnect) {
    // The connector is a plain function pointer, so its lambda can't capture a local; a static can
    // be used without capture. It outlives the test, hence the fresh Script on the next line for a
    // repeated run.
    static Script script;
    script = Script();
    script.input = "scripted\n";
    ASSERT_EQ(TAVI_OS_Net_SetConnector([](const char* host, unsigned short port, void** handle) -> TAVI_RESULT {
                  if (std::strcmp(host, "scripted.test") != 0 || port != 8000) return RESULT_NET_HOST_NOT_FOUND;
                  return TAVI_OS_Net_Adopt(&kScriptTransport, &script, handle);
              }),
              RESULT_OK);
    void* handle = nullptr;
    EXPECT_EQ(TAVI_OS_Net_Connect("other.test", 8000, &handle), RESULT_NET_HOST_NOT_FOUND);
    // The connector returned without touching the handle, so it is the connect itself that clears
    // it on failure.
    EXPECT_EQ(handle, TAVI_NET_NO_SOCKET);
    ASSERT_EQ(TAVI_OS_Net_Connect("scripted.test", 8000, &handle), RESULT_OK);
    char line[32];
    EXPECT_EQ(TAVI_OS_Net_ReadLine(handle, line, sizeof(line)), RESULT_OK);
    EXPECT_STREQ(line, "scripted");
    EXPECT_EQ(TAVI_OS_Net_Close(handle), RESULT_OK);
    // The connector serves all connects of the process and TearDown makes no call to remove it, so
    // it is taken out here.
    ASSERT_EQ(TAVI_OS_Net_SetConnector(nullptr), RESULT_OK);
}

TEST_F(Net, ConnectWithoutPoolFailsCleanly) {
    ScriptedPeer peer([&](int, int) {});
    TAVI::gGlobal = nullptr;
    void* handle = nullptr;
    // The peer is listening, so the missing pool is the only reason to fail. The result names the
    // memory and not the connection, and no handle is left to close.
    EXPECT_EQ(TAVI_OS_Net_Connect("127.0.0.1", peer.port(), &handle), RESULT_OUT_OF_MEMORY);
    EXPECT_EQ(handle, TAVI_NET_NO_SOCKET);
    TAVI::gGlobal = &globals;
}

}  // namespace
