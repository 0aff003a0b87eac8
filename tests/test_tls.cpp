// TLS behind the socket layer's handle, against a real nginx on 127.0.0.1
// with certificates made for this run (tests/tls_servers.h), and a scripted
// listener only for the handshake that stalls.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "net_peer.h"
#include "tavi.h"
#include "tls_servers.h"

namespace {

using tavitest::ScriptedPeer;
using tavitest::TlsServers;

// What the build was configured with: a build that silently lost TLS must
// not pass as one that has it.
const bool kExpectTls = TAVI_TEST_EXPECT_TLS != 0;

TlsServers* gServers = nullptr;

class Tls : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!kExpectTls) return;
        gServers = new TlsServers;
        std::string error = gServers->start(TAVI_SOURCE_DIR);
        ASSERT_EQ(error, "") << "the test servers could not start";
    }
    static void TearDownTestSuite() {
        if (gServers) gServers->stop();
        delete gServers;
        gServers = nullptr;
    }
    void SetUp() override {
        ASSERT_EQ(TAVI_Net_TLSAvailable(), kExpectTls);
        if (!kExpectTls) GTEST_SKIP() << "built without TLS: TlsAbsent covers this build";
        saved = TAVI::gGlobal;
        globals.host = nullptr;
        globals.memPool = &pool;
        TAVI::gGlobal = &globals;
        savedTimeout = TAVI_Net_Timeout;
        ASSERT_EQ(TAVI_OS_Net_Init(), RESULT_OK);
        ASSERT_EQ(TAVI_Net_SetCAFile(gServers->caFile().c_str()), RESULT_OK);
    }
    void TearDown() override {
        if (!kExpectTls) return;
        EXPECT_EQ(TAVI_Net_SetCAFile(nullptr), RESULT_OK);
        EXPECT_EQ(TAVI_OS_Net_Shutdown(), RESULT_OK);
        EXPECT_EQ(TAVI_Net_SetTimeout(savedTimeout), RESULT_OK);
        EXPECT_EQ(pool.bytesInUse, 0) << "TLS left pool memory behind";
        TAVI::gGlobal = saved;
    }

    // Connects to a server and starts TLS naming `host`.
    TAVI_RESULT open(TlsServers::Server server, const char* host, void** handle) {
        *handle = TAVI_NET_NO_SOCKET;
        TAVI_RESULT r = TAVI_OS_Net_Connect("127.0.0.1", gServers->port(server), handle);
        if (r != RESULT_OK) return r;
        return TAVI_OS_Net_StartTLS(*handle, host);
    }

    struct Response {
        TAVI_RESULT result = RESULT_OK;
        std::string status;
        std::string headers;
        std::string body;
    };

    // One GET over the handle, read to the end of the connection: the
    // status line and headers with ReadLine, the body with Read in pieces
    // of an odd size that straddle records.
    static Response get(void* handle, const std::string& path, const std::string& extra = std::string()) {
        Response response;
        std::string request = "GET " + path + " HTTP/1.1\r\nHost: localhost\r\n" + extra + "Connection: close\r\n\r\n";
        response.result = TAVI_OS_Net_Write(handle, request.data(), static_cast<unsigned int>(request.size()));
        if (response.result != RESULT_OK) return response;
        char line[1024];
        response.result = TAVI_OS_Net_ReadLine(handle, line, sizeof(line));
        if (response.result != RESULT_OK) return response;
        response.status = line;
        for (;;) {
            response.result = TAVI_OS_Net_ReadLine(handle, line, sizeof(line));
            if (response.result != RESULT_OK || line[0] == '\0') break;
            response.headers += std::string(line) + "\n";
        }
        if (response.result != RESULT_OK) return response;
        char piece[1999];
        for (;;) {
            unsigned int got = 0;
            response.result = TAVI_OS_Net_Read(handle, piece, sizeof(piece), &got);
            response.body.append(piece, got);
            if (response.result != RESULT_OK || got < sizeof(piece)) break;
        }
        return response;
    }

    TAVI::MemPool pool;
    EngineGlobals globals;
    EngineGlobals* saved = nullptr;
    int savedTimeout = 5000;
};

TEST_F(Tls, FetchesOverAVerifiedConnection) {
    struct Row {
        const char* host;  // the name the certificate must prove
        const char* path;
    };
    const Row rows[] = {
        {"localhost", "/data/small.bin"},
        {"localhost", "/data/large.bin"},
        {"127.0.0.1", "/data/small.bin"},  // an address literal: the certificate's IP entry, no SNI
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.host) + row.path);
        void* handle = nullptr;
        ASSERT_EQ(open(TlsServers::kGood, row.host, &handle), RESULT_OK);
        Response response = get(handle, row.path);
        EXPECT_EQ(response.result, RESULT_OK) << "the server's closing alert ends the body cleanly";
        EXPECT_EQ(response.status, "HTTP/1.1 200 OK");
        const std::string& expected =
            std::string(row.path) == "/data/large.bin" ? gServers->large() : gServers->small();
        EXPECT_EQ(response.body.size(), expected.size());
        EXPECT_TRUE(response.body == expected);
        EXPECT_EQ(TAVI_OS_Net_Close(handle), RESULT_OK);
    }
}

TEST_F(Tls, BasicAuthenticationOverTLS) {
    struct Row {
        const char* header;
        const char* status;
    };
    const Row rows[] = {
        {"", "HTTP/1.1 401 Unauthorized"},
        {"Authorization: Basic dGF2aTpzM2NyZXQ=\r\n", "HTTP/1.1 200 OK"},  // tavi:s3cret
        {"Authorization: Basic dGF2aTp3cm9uZw==\r\n", "HTTP/1.1 401 Unauthorized"},  // tavi:wrong
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.header);
        void* handle = nullptr;
        ASSERT_EQ(open(TlsServers::kGood, "localhost", &handle), RESULT_OK);
        Response response = get(handle, "/auth/small.bin", row.header);
        EXPECT_EQ(response.status, row.status);
        if (std::string(row.status) == "HTTP/1.1 200 OK") {
            EXPECT_EQ(response.body, gServers->small());
        }
        EXPECT_EQ(TAVI_OS_Net_Close(handle), RESULT_OK);
    }
}

TEST_F(Tls, RefusalsSendNothingPastTheHandshake) {
    struct Row {
        TlsServers::Server server;
        const char* host;
        TAVI_RESULT result;
        const char* what;
    };
    const Row rows[] = {
        {TlsServers::kUntrusted, "localhost", RESULT_NET_TLS_CERT_REJECTED, "self-signed certificate"},
        {TlsServers::kMismatch, "localhost", RESULT_NET_TLS_CERT_REJECTED, "certificate for another name"},
        {TlsServers::kExpired, "localhost", RESULT_NET_TLS_CERT_REJECTED, "expired certificate"},
        {TlsServers::kGood, "other.invalid", RESULT_NET_TLS_CERT_REJECTED, "a name the certificate lacks"},
        {TlsServers::kGood, "127.0.0.2", RESULT_NET_TLS_CERT_REJECTED, "an address the certificate lacks"},
        {TlsServers::kPlain, "localhost", RESULT_NET_TLS_HANDSHAKE_FAILED, "plain HTTP on the port"},
    };
    int index = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        void* handle = nullptr;
        EXPECT_EQ(open(row.server, row.host, &handle), row.result);
        // The handle refuses to carry anything after the failed handshake:
        // a caller that ignored the failure still cannot send in the clear.
        const std::string mark = "refused" + std::to_string(index++) + "-" + std::to_string(getpid());
        const std::string request = "GET /data/small.bin?" + mark + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
        EXPECT_EQ(TAVI_OS_Net_Write(handle, request.data(), static_cast<unsigned int>(request.size())),
                  RESULT_NET_SOCKET_ERROR);
        char buffer[16];
        unsigned int got = 0;
        EXPECT_EQ(TAVI_OS_Net_Read(handle, buffer, sizeof(buffer), &got), RESULT_NET_SOCKET_ERROR);
        EXPECT_EQ(TAVI_OS_Net_Close(handle), RESULT_OK);
        // nginx logs every request it reads (plain HTTP logs the hello as a
        // bad request); the request above must never show up.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const std::string log = gServers->log(row.server);
        EXPECT_EQ(log.find(mark), std::string::npos) << log;
    }
}

TEST_F(Tls, TrustStoreSetting) {
    char path[512];
    ASSERT_EQ(TAVI_Net_GetCAFile(path, sizeof(path)), RESULT_OK);
    EXPECT_EQ(std::string(path), gServers->caFile());
    ASSERT_EQ(TAVI_Net_GetCAFile(path, 5), RESULT_OK);
    EXPECT_EQ(std::string(path), gServers->caFile().substr(0, 4));
    EXPECT_EQ(TAVI_Net_GetCAFile(path, -1), RESULT_INVALID_PARAM);

    struct Row {
        const char* caFile;  // null: the system's store
        TAVI_RESULT result;
    };
    const std::string ca = gServers->caFile();
    const std::string notPem = gServers->dir() + "/htpasswd";
    const Row rows[] = {
        {nullptr, RESULT_NET_TLS_CERT_REJECTED},  // the system does not know the test CA
        {"/nonexistent/ca.pem", RESULT_NET_TLS_CERT_REJECTED},
        {notPem.c_str(), RESULT_NET_TLS_CERT_REJECTED},
        {ca.c_str(), RESULT_OK},  // a new setting takes effect at the next connect
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.caFile ? row.caFile : "(system)");
        ASSERT_EQ(TAVI_Net_SetCAFile(row.caFile), RESULT_OK);
        void* handle = nullptr;
        EXPECT_EQ(open(TlsServers::kGood, "localhost", &handle), row.result);
        EXPECT_EQ(TAVI_OS_Net_Close(handle), RESULT_OK);
    }
    ASSERT_EQ(TAVI_Net_GetCAFile(path, sizeof(path)), RESULT_OK);
    ASSERT_EQ(TAVI_Net_SetCAFile(""), RESULT_OK);
    ASSERT_EQ(TAVI_Net_GetCAFile(path, sizeof(path)), RESULT_OK);
    EXPECT_EQ(std::string(path), "");
}

TEST_F(Tls, StalledHandshakeTimesOut) {
    std::mutex mutex;
    std::string seen;
    ScriptedPeer peer([&](int fd, int) {
        // Takes the client's hello and never answers.
        char buffer[4096];
        pollfd entry{fd, POLLIN, 0};
        while (poll(&entry, 1, 3000) > 0) {
            ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
            if (n <= 0) break;
            std::lock_guard<std::mutex> lock(mutex);
            seen.append(buffer, static_cast<size_t>(n));
        }
    });
    ASSERT_EQ(TAVI_Net_SetTimeout(300), RESULT_OK);
    void* handle = nullptr;
    ASSERT_EQ(TAVI_OS_Net_Connect("127.0.0.1", peer.port(), &handle), RESULT_OK);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(TAVI_OS_Net_StartTLS(handle, "localhost"), RESULT_HTTP_TIMEOUT);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GE(ms, 290);
    EXPECT_LT(ms, 2500) << "the handshake's wait is bounded by the time-out";
    const char request[] = "GET / HTTP/1.1\r\n\r\n";
    EXPECT_EQ(TAVI_OS_Net_Write(handle, request, sizeof(request) - 1), RESULT_NET_SOCKET_ERROR);
    EXPECT_EQ(TAVI_OS_Net_Close(handle), RESULT_OK);
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(static_cast<unsigned char>(seen[0]), 0x16) << "a TLS handshake record";
    EXPECT_NE(seen.find("localhost"), std::string::npos) << "SNI names the host";
    EXPECT_EQ(seen.find("GET"), std::string::npos);
}

TEST_F(Tls, WriteAfterTheServerLeftFailsWithoutASignal) {
    void* handle = nullptr;
    ASSERT_EQ(open(TlsServers::kGood, "localhost", &handle), RESULT_OK);
    Response response = get(handle, "/data/small.bin");
    ASSERT_EQ(response.status, "HTTP/1.1 200 OK");
    // nginx has closed after its response: the writes meet a reset socket,
    // and the process must survive them (no SIGPIPE).
    std::string block(65536, 'x');
    TAVI_RESULT r = RESULT_OK;
    for (int i = 0; i < 50 && r == RESULT_OK; ++i) {
        r = TAVI_OS_Net_Write(handle, block.data(), static_cast<unsigned int>(block.size()));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(r, RESULT_NET_SOCKET_ERROR);
    EXPECT_EQ(TAVI_OS_Net_Close(handle), RESULT_OK);
}

TEST_F(Tls, ConnectionsGiveTheirMemoryBack) {
    // The first connection builds the shared context (kept until the
    // layer's shut-down); every later one must give back all it took.
    void* handle = nullptr;
    ASSERT_EQ(open(TlsServers::kGood, "localhost", &handle), RESULT_OK);
    EXPECT_GT(pool.bytesInUse, 0) << "OpenSSL's allocations go through the pool";
    EXPECT_EQ(TAVI_OS_Net_Close(handle), RESULT_OK);
    const int withContext = pool.bytesInUse;
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(open(TlsServers::kGood, "localhost", &handle), RESULT_OK);
        EXPECT_EQ(get(handle, "/data/small.bin").body, gServers->small());
        EXPECT_EQ(TAVI_OS_Net_Close(handle), RESULT_OK);
        ASSERT_EQ(open(TlsServers::kUntrusted, "localhost", &handle), RESULT_NET_TLS_CERT_REJECTED);
        EXPECT_EQ(TAVI_OS_Net_Close(handle), RESULT_OK);
        EXPECT_EQ(pool.bytesInUse, withContext) << "round " << i;
    }
}

TEST_F(Tls, ConnectionsOnSeveralThreadsAtOnce) {
    // The first connects race to build the shared context; every thread
    // then runs its own connections, and each is read on another thread
    // than the one that made it. A block-mode pool (which has a lock, as a
    // pool shared by threads must) holds all of it.
    std::vector<char> arena(8 << 20);
    TAVI::MemPool blockPool;
    ASSERT_EQ(blockPool.init(arena.data(), static_cast<int>(arena.size()), 128), RESULT_OK);
    blockPool.allocHook = nullptr;
    blockPool.reallocHook = nullptr;
    blockPool.freeHook = nullptr;
    // The layer's lock and the setting's copy move to the block pool too.
    ASSERT_EQ(TAVI_Net_SetCAFile(nullptr), RESULT_OK);
    ASSERT_EQ(TAVI_OS_Net_Shutdown(), RESULT_OK);
    globals.memPool = &blockPool;
    ASSERT_EQ(TAVI_OS_Net_Init(), RESULT_OK);
    ASSERT_EQ(TAVI_Net_SetCAFile(gServers->caFile().c_str()), RESULT_OK);
    const int kThreads = 4;
    std::vector<std::thread> threads;
    std::mutex mutex;
    std::vector<std::string> failures;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 3; ++i) {
                void* handle = nullptr;
                TAVI_RESULT r = open(TlsServers::kGood, "localhost", &handle);
                std::string body;
                if (r == RESULT_OK) {
                    std::thread reader([&] { body = get(handle, "/data/large.bin").body; });
                    reader.join();
                }
                (void)TAVI_OS_Net_Close(handle);
                if (r != RESULT_OK || body != gServers->large()) {
                    std::lock_guard<std::mutex> lock(mutex);
                    failures.push_back("thread " + std::to_string(t) + " round " + std::to_string(i) + ": result " +
                                       std::to_string(r) + ", " + std::to_string(body.size()) + " bytes");
                }
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_TRUE(failures.empty()) << failures.front();
    EXPECT_EQ(TAVI_Net_SetCAFile(nullptr), RESULT_OK);
    EXPECT_EQ(TAVI_OS_Net_Shutdown(), RESULT_OK);
    EXPECT_EQ(blockPool.bytesInUse, 0) << "TLS left block-pool memory behind";
    globals.memPool = &pool;
    blockPool.close();
    ASSERT_EQ(TAVI_OS_Net_Init(), RESULT_OK);
    ASSERT_EQ(TAVI_Net_SetCAFile(gServers->caFile().c_str()), RESULT_OK);
}

// Fails the Nth allocation that reaches the pool's hook, and keeps the
// blocks the hooks hand out, so that what a run leaves behind can be
// measured and then freed.
int gAllocCalls = 0;
int gFailAt = 0;
std::set<void*>* gLive = nullptr;
void* failingAlloc(unsigned int size, unsigned int flags) {
    if (++gAllocCalls == gFailAt) return nullptr;
    void* block = TAVI::Memory_DefaultMalloc(size, flags);
    if (block) gLive->insert(block);
    return block;
}
void* trackingRealloc(void* pointer, unsigned int size, unsigned int flags) {
    void* moved = TAVI::Memory_DefaultRealloc(pointer, size, flags);
    if (moved) {
        gLive->erase(pointer);
        gLive->insert(moved);
    }
    return moved;
}
void trackingFree(void* pointer, unsigned int flags) {
    gLive->erase(pointer);
    TAVI::Memory_DefaultFree(pointer, flags);
}

TEST_F(Tls, EveryFailedAllocationIsReportedAndLeaksNothingOfItsOwn) {
    // One connect with a fresh shared context, and a fetch over it, with
    // allocation N failing; then everything is closed and shut down. Every
    // allocation of the first 400 fails once (the context's set-up, the
    // handshake's start), then every 23rd to the end: the whole sweep would
    // take minutes in the sanitized trees.
    //
    // OpenSSL 3.0 itself leaks on some of its failure paths: a name-map
    // entry when the table cannot grow (core_namemap.c, about 60 bytes with
    // the block prefixes), and up to about 1.2 KiB when its library context
    // cannot be set up. A run may therefore leave at most kOpenSslLeak
    // bytes; the library's own records (an SSL object is kilobytes, a
    // context far more) do not fit in that, and every run without an
    // injected failure must leave nothing (the other tests).
    const int kOpenSslLeak = 2048;
    std::set<void*> live;
    gLive = &live;
    TAVI::MemPool sweepPool;
    sweepPool.allocHook = failingAlloc;
    sweepPool.reallocHook = trackingRealloc;
    sweepPool.freeHook = trackingFree;
    ASSERT_EQ(TAVI_Net_SetCAFile(nullptr), RESULT_OK);
    ASSERT_EQ(TAVI_OS_Net_Shutdown(), RESULT_OK);
    globals.memPool = &sweepPool;
    int failures = 0;
    for (int failAt = 1;; failAt += failAt < 400 ? 1 : 23) {
        gFailAt = 0;
        ASSERT_EQ(TAVI_OS_Net_Init(), RESULT_OK);
        ASSERT_EQ(TAVI_Net_SetCAFile(gServers->caFile().c_str()), RESULT_OK);
        void* handle = TAVI_NET_NO_SOCKET;
        ASSERT_EQ(TAVI_OS_Net_Connect("127.0.0.1", gServers->port(TlsServers::kGood), &handle), RESULT_OK);
        std::set<void*> held = live;
        gAllocCalls = 0;
        gFailAt = failAt;
        TAVI_RESULT r = TAVI_OS_Net_StartTLS(handle, "localhost");
        Response response;
        if (r == RESULT_OK) response = get(handle, "/data/small.bin");
        const bool injected = gAllocCalls >= failAt;
        gFailAt = 0;
        EXPECT_EQ(TAVI_OS_Net_Close(handle), RESULT_OK);
        EXPECT_EQ(TAVI_Net_SetCAFile(nullptr), RESULT_OK);
        EXPECT_EQ(TAVI_OS_Net_Shutdown(), RESULT_OK);
        if (!injected) {
            EXPECT_EQ(r, RESULT_OK);
            EXPECT_EQ(response.body, gServers->small());
            EXPECT_EQ(sweepPool.bytesInUse, 0) << "a run without a failure leaves nothing";
            break;
        }
        ++failures;
        EXPECT_LE(sweepPool.bytesInUse, kOpenSslLeak) << "failing allocation " << failAt;
        // OpenSSL turns a failed allocation into whatever the step it hit
        // reports (an internal-error alert, a certificate that does not
        // verify); the caller must hear that memory ran out, never that the
        // server or its certificate was at fault, and never get success
        // with data lost silently.
        if (r != RESULT_OK) {
            EXPECT_EQ(r, RESULT_OUT_OF_MEMORY) << "failing allocation " << failAt;
        } else if (response.body != gServers->small()) {
            EXPECT_EQ(response.result, RESULT_OUT_OF_MEMORY) << "failing allocation " << failAt;
        }
        // What OpenSSL left behind is freed here, outside the pool's books,
        // and the books start again from zero.
        for (void* block : std::set<void*>(live)) {
            if (!held.count(block)) trackingFree(block, 0);
        }
        sweepPool.bytesInUse = 0;
        if (HasFailure()) break;
    }
    EXPECT_GT(failures, 100) << "the connect allocates through the pool";
    globals.memPool = &pool;
    gLive = nullptr;
    ASSERT_EQ(TAVI_OS_Net_Init(), RESULT_OK);
    ASSERT_EQ(TAVI_Net_SetCAFile(gServers->caFile().c_str()), RESULT_OK);
}

TEST_F(Tls, RefusesHandlesItCannotUse) {
    EXPECT_EQ(TAVI_OS_Net_StartTLS(TAVI_NET_NO_SOCKET, "localhost"), RESULT_INVALID_PARAM);
    EXPECT_EQ(TAVI_OS_Net_StartTLS(nullptr, "localhost"), RESULT_INVALID_PARAM);
    void* handle = nullptr;
    ASSERT_EQ(open(TlsServers::kGood, "localhost", &handle), RESULT_OK);
    EXPECT_EQ(TAVI_OS_Net_StartTLS(handle, "localhost"), RESULT_INVALID_PARAM) << "TLS is already on";
    EXPECT_EQ(get(handle, "/data/small.bin").body, gServers->small()) << "and still works";
    EXPECT_EQ(TAVI_OS_Net_Close(handle), RESULT_OK);
    ASSERT_EQ(TAVI_OS_Net_Connect("127.0.0.1", gServers->port(TlsServers::kGood), &handle), RESULT_OK);
    EXPECT_EQ(TAVI_OS_Net_StartTLS(handle, nullptr), RESULT_INVALID_PARAM);
    EXPECT_EQ(TAVI_OS_Net_Close(handle), RESULT_OK);
}

// A build without TLS refuses TLS instead of falling back to plain TCP.
TEST(TlsAbsent, RefusesWhenBuiltWithout) {
    ASSERT_EQ(TAVI_Net_TLSAvailable(), kExpectTls);
    if (kExpectTls) GTEST_SKIP() << "built with TLS: the Tls tests cover this build";
    TAVI::MemPool pool;
    EngineGlobals globals{nullptr, &pool};
    EngineGlobals* saved = TAVI::gGlobal;
    TAVI::gGlobal = &globals;
    std::mutex mutex;
    std::string seen;
    ScriptedPeer peer([&](int fd, int) {
        char buffer[256];
        pollfd entry{fd, POLLIN, 0};
        while (poll(&entry, 1, 500) > 0) {
            ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
            if (n <= 0) break;
            std::lock_guard<std::mutex> lock(mutex);
            seen.append(buffer, static_cast<size_t>(n));
        }
    });
    void* handle = nullptr;
    ASSERT_EQ(TAVI_OS_Net_Connect("127.0.0.1", peer.port(), &handle), RESULT_OK);
    EXPECT_EQ(TAVI_OS_Net_StartTLS(handle, "localhost"), RESULT_UNSUPPORTED);
    EXPECT_EQ(TAVI_Net_SetCAFile("/etc/ssl/certs/ca-certificates.crt"), RESULT_UNSUPPORTED);
    EXPECT_EQ(TAVI_OS_Net_Close(handle), RESULT_OK);
    {
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_EQ(seen, "");
    }
    TAVI::gGlobal = saved;
}

}  // namespace
