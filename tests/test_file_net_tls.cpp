// https streams through TAVI::NetFile against a real nginx on 127.0.0.1
// (tests/tls_servers.h): the stream, redirects between http and https in
// both directions, basic authentication over TLS and where credentials go,
// and refusals that send nothing past the handshake.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>

#include <unistd.h>
#include <thread>

#include "tavi.h"
#include "tls_servers.h"

namespace {

using tavitest::TlsServers;

TlsServers* gServers = nullptr;

class NetFileTls : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!TAVI_Net_TLSAvailable()) return;
        gServers = new TlsServers;
        ASSERT_EQ(gServers->start(TAVI_SOURCE_DIR), "") << "the test servers could not start";
    }
    static void TearDownTestSuite() {
        if (gServers) gServers->stop();
        delete gServers;
        gServers = nullptr;
    }
    void SetUp() override {
        // test_tls checks that the build has TLS when it should.
        if (!TAVI_Net_TLSAvailable()) GTEST_SKIP() << "built without TLS";
        saved = TAVI::gGlobal;
        globals.host = nullptr;
        globals.memPool = &pool;
        TAVI::gGlobal = &globals;
        ASSERT_EQ(TAVI_Net_SetCAFile(gServers->caFile().c_str()), RESULT_OK);
    }
    void TearDown() override {
        if (!TAVI_Net_TLSAvailable()) return;
        EXPECT_EQ(TAVI_Net_SetCAFile(nullptr), RESULT_OK);
        EXPECT_EQ(TAVI::NetFile::shutDown(), RESULT_OK);
        EXPECT_EQ(pool.bytesInUse, 0) << "pool memory left behind";
        TAVI::gGlobal = saved;
    }

    std::string url(const char* scheme, const char* credentials, const char* host, TlsServers::Server server,
                    const char* path) {
        return std::string(scheme) + credentials + host + ":" + std::to_string(gServers->port(server)) + path;
    }

    // Opens `address`, reads the body to its end through TAVI::File.
    TAVI_RESULT fetch(const std::string& address, std::string* body, unsigned int* length = nullptr) {
        TAVI::NetFile file;
        TAVI_RESULT r = file.open(address.c_str(), 0, false, nullptr);
        if (r == RESULT_OK) {
            if (length) *length = file.reportedLength;
            char piece[4096];
            for (;;) {
                unsigned int got = 0;
                r = file.read(piece, 1, sizeof(piece), &got);
                body->append(piece, got);
                if (r != RESULT_OK) break;
            }
            if (r == RESULT_END_OF_FILE) r = RESULT_OK;
        }
        (void)file.close();
        return r;
    }

    // The line the server logged for the request that carried `mark` (nginx
    // writes it after the response has gone out, so it may lag; lines of
    // earlier requests may come in between).
    // `tries` bounds the wait (5 ms each) for a line that should not come.
    static std::string loggedLine(TlsServers::Server server, const std::string& mark, int tries = 400) {
        for (int i = 0; i < tries; ++i) {
            const std::string log = gServers->log(server);
            const size_t at = log.find(mark);
            if (at != std::string::npos) {
                const size_t start = log.rfind('\n', at);
                const size_t end = log.find('\n', at);
                const size_t from = start == std::string::npos ? 0 : start + 1;
                return log.substr(from, (end == std::string::npos ? log.size() : end) - from);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return "";
    }

    TAVI::MemPool pool;
    EngineGlobals globals;
    EngineGlobals* saved = nullptr;
};

TEST_F(NetFileTls, StreamsOverHttps) {
    struct Row {
        const char* scheme;
        const char* host;
        const char* path;
    };
    const Row rows[] = {
        {"https://", "localhost", "/data/large.bin"},
        {"HTTPS:\\\\", "localhost", "/data/small.bin"},
        {"https://", "127.0.0.1", "/data/small.bin"},
    };
    for (const Row& row : rows) {
        std::string address = url(row.scheme, "", row.host, TlsServers::kGood, row.path);
        SCOPED_TRACE(address);
        std::string body;
        unsigned int length = 0;
        ASSERT_EQ(fetch(address, &body, &length), RESULT_OK);
        const std::string& expected = std::string(row.path) == "/data/large.bin" ? gServers->large() : gServers->small();
        EXPECT_EQ(length, expected.size()) << "Content-Length over TLS";
        EXPECT_TRUE(body == expected) << body.size() << " bytes";
    }
}

TEST_F(NetFileTls, RedirectsBetweenHttpAndHttpsAndWhereCredentialsGo) {
    struct Row {
        std::string address;
        TAVI_RESULT result;
        TlsServers::Server landsOn;  // where the last request went
        bool credentialsThere;       // whether that request carried them
    };
    const Row rows[] = {
        // Basic authentication over TLS.
        {url("https://", "tavi:s3cret@", "localhost", TlsServers::kGood, "/auth/small.bin"), RESULT_OK,
         TlsServers::kGood, true},
        {url("https://", "tavi:wrong@", "localhost", TlsServers::kGood, "/auth/small.bin"),
         RESULT_HTTP_ACCESS_DENIED, TlsServers::kGood, true},
        // http -> https and https -> http; the credentials stay with the
        // scheme, host and port they were given for.
        {url("http://", "", "127.0.0.1", TlsServers::kPlain, "/to-tls"), RESULT_OK, TlsServers::kGood, false},
        {url("https://", "", "localhost", TlsServers::kGood, "/to-plain"), RESULT_OK, TlsServers::kPlain, false},
        {url("https://", "tavi:s3cret@", "localhost", TlsServers::kGood, "/to-plain"), RESULT_OK,
         TlsServers::kPlain, false},
        {url("http://", "tavi:s3cret@", "127.0.0.1", TlsServers::kPlain, "/to-tls-auth"),
         RESULT_HTTP_ACCESS_DENIED, TlsServers::kGood, false},
    };
    int index = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.address);
        // A query unique to the row (the redirects pass it on) finds the
        // row's own request in the log.
        const std::string mark = "?row" + std::to_string(index++) + "-" + std::to_string(getpid());
        std::string body;
        EXPECT_EQ(fetch(row.address + mark, &body), row.result);
        if (row.result == RESULT_OK) {
            EXPECT_EQ(body, gServers->small());
        }
        // nginx logs the user of an Authorization header it was sent.
        const std::string line = loggedLine(row.landsOn, mark + " ");
        ASSERT_NE(line, "") << "the request reached the server";
        EXPECT_EQ(line.find(" - tavi [") != std::string::npos, row.credentialsThere) << line;
    }
}

TEST_F(NetFileTls, RefusalsSendNoRequest) {
    struct Row {
        TlsServers::Server server;
        const char* host;
        TAVI_RESULT result;
    };
    const Row rows[] = {
        {TlsServers::kUntrusted, "localhost", RESULT_NET_TLS_CERT_REJECTED},
        {TlsServers::kMismatch, "localhost", RESULT_NET_TLS_CERT_REJECTED},
        {TlsServers::kExpired, "localhost", RESULT_NET_TLS_CERT_REJECTED},
        {TlsServers::kPlain, "localhost", RESULT_NET_TLS_HANDSHAKE_FAILED},
    };
    int index = 0;
    for (const Row& row : rows) {
        // The request would carry this query; it must never reach a log.
        const std::string mark = "?refused" + std::to_string(index++) + "-" + std::to_string(getpid());
        std::string address = url("https://", "tavi:s3cret@", row.host, row.server, "/data/small.bin") + mark;
        SCOPED_TRACE(address);
        std::string body;
        EXPECT_EQ(fetch(address, &body), row.result);
        EXPECT_EQ(body, "");
        EXPECT_EQ(loggedLine(row.server, mark, 20), "");
    }
    // A redirect to a server that fails verification goes no further either.
    const std::string before = "?trusted-" + std::to_string(getpid());
    const std::string after = "?untrusted-" + std::to_string(getpid());
    std::string body;
    EXPECT_EQ(fetch(url("http://", "", "127.0.0.1", TlsServers::kPlain, "/to-tls") + before, &body), RESULT_OK);
    EXPECT_NE(loggedLine(TlsServers::kGood, before), "") << "the redirect reached the https server";
    ASSERT_EQ(TAVI_Net_SetCAFile(nullptr), RESULT_OK);  // the system's store does not know the test CA
    body.clear();
    EXPECT_EQ(fetch(url("http://", "", "127.0.0.1", TlsServers::kPlain, "/to-tls") + after, &body),
              RESULT_NET_TLS_CERT_REJECTED);
    EXPECT_EQ(body, "");
    EXPECT_NE(loggedLine(TlsServers::kPlain, after), "") << "the redirecting request itself was made";
    EXPECT_EQ(loggedLine(TlsServers::kGood, after, 20), "");
}

// A build without TLS: https is refused before any connection, also as the
// target of a redirect, and the https server never sees a request.
TEST(NetFileWithoutTls, RefusesHttpsAndRedirectsToIt) {
    if (TAVI_Net_TLSAvailable()) GTEST_SKIP() << "built with TLS: NetFileTls covers this build";
    // nginx speaks TLS whatever this build lacks.
    TlsServers servers;
    ASSERT_EQ(servers.start(TAVI_SOURCE_DIR), "");
    TAVI::MemPool pool;
    EngineGlobals globals{nullptr, &pool};
    EngineGlobals* saved = TAVI::gGlobal;
    TAVI::gGlobal = &globals;
    const std::string good = std::to_string(servers.port(TlsServers::kGood));
    const std::string plain = std::to_string(servers.port(TlsServers::kPlain));
    const std::string rows[] = {
        "https://localhost:" + good + "/data/small.bin",
        "https://tavi:s3cret@localhost:" + good + "/auth/small.bin",
        "http://127.0.0.1:" + plain + "/to-tls",
    };
    const size_t logged = servers.log(TlsServers::kGood).size();
    for (const std::string& address : rows) {
        TAVI::NetFile file;
        EXPECT_EQ(file.open(address.c_str(), 0, false, nullptr), RESULT_UNSUPPORTED) << address;
        EXPECT_EQ(file.socketHandle, TAVI_NET_NO_SOCKET);
        EXPECT_EQ(file.close(), RESULT_OK);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(servers.log(TlsServers::kGood).substr(logged), "");
    EXPECT_EQ(TAVI::NetFile::shutDown(), RESULT_OK);
    EXPECT_EQ(pool.bytesInUse, 0);
    TAVI::gGlobal = saved;
    servers.stop();
}

TEST_F(NetFileTls, DoubleBufferedOnItsOwnFileThread) {
    // The fills, TLS receives included, run on the stream's file thread
    // while this thread reads; the pool they share has its lock.
    char arena[4096];
    TAVI::MemPool locked;
    ASSERT_EQ(locked.init(arena, sizeof(arena), 256), RESULT_OK);  // makes the lock; the hooks stay
    ASSERT_EQ(TAVI_Net_SetCAFile(nullptr), RESULT_OK);
    ASSERT_EQ(TAVI::File::shutDown(), RESULT_OK);
    globals.memPool = &locked;
    ASSERT_EQ(TAVI_Net_SetCAFile(gServers->caFile().c_str()), RESULT_OK);
    {
        TAVI::NetFile file;
        const std::string address = url("https://", "", "localhost", TlsServers::kGood, "/data/large.bin");
        ASSERT_EQ(file.open(address.c_str(), 0, false, nullptr), RESULT_OK);
        ASSERT_EQ(file.enableDoubleBuffer(16384), RESULT_OK);
        ASSERT_NE(file.fileThread, nullptr);
        std::string body;
        char piece[4096];
        TAVI_RESULT r;
        for (;;) {
            unsigned int got = 0;
            r = file.read(piece, 1, sizeof(piece), &got);
            body.append(piece, got);
            if (r != RESULT_OK) break;
        }
        EXPECT_EQ(r, RESULT_END_OF_FILE);
        EXPECT_TRUE(body == gServers->large()) << body.size() << " bytes";
        EXPECT_EQ(file.close(), RESULT_OK);
    }
    EXPECT_EQ(TAVI_Net_SetCAFile(nullptr), RESULT_OK);
    EXPECT_EQ(TAVI::File::shutDown(), RESULT_OK);
    EXPECT_EQ(locked.bytesInUse, 0) << "the file thread and TLS gave everything back";
    globals.memPool = &pool;
    locked.close();
    ASSERT_EQ(TAVI_Net_SetCAFile(gServers->caFile().c_str()), RESULT_OK);
}

// Fails the Nth allocation that reaches the pool's hook and keeps the
// blocks the hooks hand out, so that what OpenSSL leaves on its own failure
// paths can be freed after each run.
int gCalls = 0;
int gFailAt = 0;
std::set<void*>* gLive = nullptr;
void* failingAlloc(unsigned int size, unsigned int flags) {
    if (++gCalls == gFailAt) return nullptr;
    void* block = TAVI::Memory_DefaultMalloc(size, flags);
    if (block) gLive->insert(block);
    return block;
}
void* failingRealloc(void* pointer, unsigned int size, unsigned int flags) {
    if (++gCalls == gFailAt) return nullptr;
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

// An https open with the shared context built afresh, allocation N failing
// (the context, its trust store, the handshake, the request and the
// response header over TLS): the open either works or says it ran out of
// memory, never that the server or its certificate was at fault. And the
// open that follows, with memory to spare and nothing shut down, works:
// no half-made context is kept for it.
TEST_F(NetFileTls, FailedAllocationsOfAnOpenAreOutOfMemoryAndLeaveNothingBroken) {
    // OpenSSL 3 leaks on a few of its own failure paths (a name-map entry,
    // part of a library context): up to this much may stay after a run.
    const int kOpenSslLeak = 2048;
    std::set<void*> live;
    gLive = &live;
    TAVI::MemPool sweepPool;
    sweepPool.allocHook = failingAlloc;
    sweepPool.reallocHook = failingRealloc;
    sweepPool.freeHook = trackingFree;
    ASSERT_EQ(TAVI_Net_SetCAFile(nullptr), RESULT_OK);
    ASSERT_EQ(TAVI::NetFile::shutDown(), RESULT_OK);
    globals.memPool = &sweepPool;
    ASSERT_EQ(TAVI_Net_SetCAFile(gServers->caFile().c_str()), RESULT_OK);
    const std::string address = url("https://", "", "localhost", TlsServers::kGood, "/data/small.bin");
    const int settingBytes = sweepPool.bytesInUse;  // the copy of the CA path
    int failures = 0;
    // Every allocation point of the first few hundred (the context and
    // the handshake's start), then a stride through the rest: the whole
    // sweep would take minutes, and the sanitized trees (ten times slower
    // here) take a coarser stride.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    const int kDense = 120, kStride = 67;
#else
    const int kDense = 300, kStride = 23;
#endif
    for (int failAt = 1;; failAt += failAt < kDense ? 1 : kStride) {
        SCOPED_TRACE(failAt);
        std::set<void*> held = live;
        gCalls = 0;
        gFailAt = failAt;
        std::string body;
        const TAVI_RESULT r = fetch(address, &body);
        const bool injected = gCalls >= failAt;
        gFailAt = 0;
        if (!injected) {
            EXPECT_EQ(r, RESULT_OK);
            EXPECT_EQ(body, gServers->small());
            break;
        }
        ++failures;
        if (r != RESULT_OK) {
            EXPECT_EQ(r, RESULT_OUT_OF_MEMORY);
        } else {
            EXPECT_EQ(body, gServers->small()) << "success with data lost";
        }
        std::string again;
        EXPECT_EQ(fetch(address, &again), RESULT_OK) << "an open after the failed one";
        EXPECT_EQ(again, gServers->small());
        ASSERT_EQ(TAVI::NetFile::shutDown(), RESULT_OK);
        EXPECT_LE(sweepPool.bytesInUse, settingBytes + kOpenSslLeak);
        for (void* block : std::set<void*>(live)) {
            if (!held.count(block)) trackingFree(block, 0);
        }
        sweepPool.bytesInUse = settingBytes;
        if (HasFailure()) break;
    }
    EXPECT_GT(failures, 100) << "the open allocates through the pool";
    EXPECT_EQ(TAVI_Net_SetCAFile(nullptr), RESULT_OK);
    ASSERT_EQ(TAVI::NetFile::shutDown(), RESULT_OK);
    EXPECT_EQ(sweepPool.bytesInUse, 0) << "a run without a failure leaves nothing";
    globals.memPool = &pool;
    gLive = nullptr;
    ASSERT_EQ(TAVI_Net_SetCAFile(gServers->caFile().c_str()), RESULT_OK);
}

}  // namespace
