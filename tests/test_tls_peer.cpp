// TLS misbehaviour no real server gives on demand, from a scripted TLS
// server in this process (OpenSSL's server side, with certificates made for
// this run): a connection cut without TLS's closing alert must not pass for
// the end of the data. The scripted server makes this process use OpenSSL
// before the library does, the way a host that uses OpenSSL itself would:
// the library then cannot route OpenSSL's allocations to its pool, and TLS
// must work all the same.
#include <gtest/gtest.h>

#include "tavi.h"

#if TAVI_TEST_EXPECT_TLS

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <poll.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "net_peer.h"
#include "tls_servers.h"

namespace {

using tavitest::ScriptedPeer;

class TlsPeer : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        char pattern[] = "/tmp/tavi-tls-peer-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        const std::string command = "bash '" TAVI_SOURCE_DIR "/tests/net/make_tls_certs.sh' '" + dir + "'";
        ASSERT_EQ(system(command.c_str()), 0);
        server = SSL_CTX_new(TLS_server_method());  // OpenSSL in use before the library's first connect
        ASSERT_NE(server, nullptr);
        ASSERT_EQ(SSL_CTX_use_certificate_chain_file(server, (dir + "/localhost.pem").c_str()), 1);
        ASSERT_EQ(SSL_CTX_use_PrivateKey_file(server, (dir + "/localhost.key").c_str(), SSL_FILETYPE_PEM), 1);
    }
    static void TearDownTestSuite() {
        SSL_CTX_free(server);
        std::string command = "rm -rf '" + dir + "'";
        (void)!system(command.c_str());
    }
    void SetUp() override {
        saved = TAVI::gGlobal;
        globals.host = nullptr;
        globals.memPool = &pool;
        TAVI::gGlobal = &globals;
        ASSERT_EQ(TAVI_OS_Net_Init(), RESULT_OK);
        ASSERT_EQ(TAVI_Net_SetCAFile((dir + "/ca.pem").c_str()), RESULT_OK);
    }
    void TearDown() override {
        EXPECT_EQ(TAVI_Net_SetCAFile(nullptr), RESULT_OK);
        EXPECT_EQ(TAVI_OS_Net_Shutdown(), RESULT_OK);
        EXPECT_EQ(pool.bytesInUse, 0) << "the library's own records are all given back";
        TAVI::gGlobal = saved;
    }

    // A TLS server for one request: answers `body` after a header without a
    // length, then ends with the closing alert or just drops the connection.
    static ScriptedPeer::Handler answer(const std::string& body, bool closingAlert) {
        return [body, closingAlert](int fd, int) {
            SSL* ssl = SSL_new(server);
            SSL_set_fd(ssl, fd);
            if (SSL_accept(ssl) == 1) {
                char request[4096];
                std::string text;
                while (text.find("\r\n\r\n") == std::string::npos) {
                    int n = SSL_read(ssl, request, sizeof(request));
                    if (n <= 0) break;
                    text.append(request, static_cast<size_t>(n));
                }
                const std::string response = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body;
                SSL_write(ssl, response.data(), static_cast<int>(response.size()));
                if (closingAlert) SSL_shutdown(ssl);
            }
            SSL_free(ssl);
            ERR_clear_error();
        };
    }

    static std::string dir;
    static SSL_CTX* server;
    TAVI::MemPool pool;
    EngineGlobals globals;
    EngineGlobals* saved = nullptr;
};

std::string TlsPeer::dir;
SSL_CTX* TlsPeer::server = nullptr;

TEST_F(TlsPeer, ACutIsNotTheEndOfTheData) {
    struct Row {
        bool closingAlert;
        TAVI_RESULT result;
    };
    const Row rows[] = {{true, RESULT_OK}, {false, RESULT_NET_SOCKET_ERROR}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.closingAlert ? "closing alert" : "cut");
        const std::string body(50000, 'b');
        ScriptedPeer peer(answer(body, row.closingAlert));
        void* handle = nullptr;
        ASSERT_EQ(TAVI_OS_Net_Connect("127.0.0.1", peer.port(), &handle), RESULT_OK);
        const int plain = pool.bytesInUse;
        ASSERT_EQ(TAVI_OS_Net_StartTLS(handle, "localhost"), RESULT_OK);
        // Only the library's own records: OpenSSL allocates from its own
        // allocator here (with the pool's, a context alone is far more).
        EXPECT_LT(pool.bytesInUse - plain, 1024);
        const char request[] = "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n";
        ASSERT_EQ(TAVI_OS_Net_Write(handle, request, sizeof(request) - 1), RESULT_OK);
        char line[256];
        ASSERT_EQ(TAVI_OS_Net_ReadLine(handle, line, sizeof(line)), RESULT_OK);
        EXPECT_STREQ(line, "HTTP/1.1 200 OK");
        do {
            ASSERT_EQ(TAVI_OS_Net_ReadLine(handle, line, sizeof(line)), RESULT_OK);
        } while (line[0]);
        std::string got(body.size() + 100, '\0');
        unsigned int n = 0;
        EXPECT_EQ(TAVI_OS_Net_Read(handle, &got[0], static_cast<unsigned int>(got.size()), &n), row.result);
        EXPECT_EQ(n, body.size()) << "every byte that came is delivered";
        EXPECT_EQ(got.substr(0, n), body);
        EXPECT_EQ(TAVI_OS_Net_Close(handle), RESULT_OK);
    }
}

// A double-buffered https stream whose file thread waits on a server that
// has gone silent: close cuts the TLS receive short as it does a plain
// one, long before the server or the time-out would end it.
TEST_F(TlsPeer, CloseDoesNotWaitForASilentServer) {
    const int kPatienceMs = 8000;
    std::atomic<bool> clientLeft{false}, gaveUp{false};
    ScriptedPeer peer([&](int fd, int) {
        SSL* ssl = SSL_new(server);
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) == 1) {
            char buffer[4096];
            std::string text;
            while (text.find("\r\n\r\n") == std::string::npos) {
                int n = SSL_read(ssl, buffer, sizeof(buffer));
                if (n <= 0) break;
                text.append(buffer, static_cast<size_t>(n));
            }
            const std::string response = "HTTP/1.1 200 OK\r\n\r\n" + std::string(2 * 4096, 's');
            SSL_write(ssl, response.data(), static_cast<int>(response.size()));
            const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPatienceMs);
            while (!clientLeft && std::chrono::steady_clock::now() < until) {
                pollfd entry{fd, POLLIN, 0};
                if (poll(&entry, 1, 50) > 0 && recv(fd, buffer, sizeof(buffer), 0) <= 0) clientLeft = true;
            }
            gaveUp = !clientLeft;
        }
        SSL_free(ssl);
        ERR_clear_error();
    });
    const int savedTimeout = TAVI_Net_Timeout;
    ASSERT_EQ(TAVI_Net_SetTimeout(3 * kPatienceMs), RESULT_OK);
    {
        TAVI::NetFile f;
        const std::string address = "https://localhost:" + std::to_string(peer.port()) + "/silent";
        ASSERT_EQ(f.File::init(0, 2048), RESULT_OK);
        ASSERT_EQ(f.open(address.c_str(), 0, false, nullptr), RESULT_OK);
        ASSERT_EQ(f.enableDoubleBuffer(4096), RESULT_OK);
        std::string out(4097, '\0');
        unsigned int n = 0;
        ASSERT_EQ(f.read(&out[0], 1, 4097, &n), RESULT_OK);  // the third block's fill waits on the server
        EXPECT_EQ(out, std::string(4097, 's'));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(f.close(), RESULT_OK);
        EXPECT_FALSE(gaveUp.load()) << "the close waited for the server";
    }
    for (int i = 0; i < 10000 && !clientLeft && !gaveUp; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(clientLeft.load());
    EXPECT_TRUE(TAVI::File::gFileThreadHead.isEmpty()) << "the stream's thread outlived its close";
    EXPECT_EQ(TAVI_Net_SetTimeout(savedTimeout), RESULT_OK);
}

TEST_F(TlsPeer, TricklingServerCannotStretchTheHeaderPastTheTimeout) {
    // Over TLS the waits are the TLS layer's own: one record of one byte
    // every 100 ms must still end the open at the time-out of 1 s.
    std::atomic<bool> clientLeft{false};
    ScriptedPeer peer([&](int fd, int) {
        SSL* ssl = SSL_new(server);
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) == 1) {
            char buffer[4096];
            std::string text;
            while (text.find("\r\n\r\n") == std::string::npos) {
                int n = SSL_read(ssl, buffer, sizeof(buffer));
                if (n <= 0) break;
                text.append(buffer, static_cast<size_t>(n));
            }
            const std::string response = "HTTP/1.1 200 OK\r\nServer: slow\r\nX-Pad: " + std::string(60, 'p') +
                                         "\r\nContent-Length: 2\r\n\r\nok";
            for (char c : response) {
                if (SSL_write(ssl, &c, 1) != 1) break;
                pollfd entry{fd, POLLIN, 0};
                if (poll(&entry, 1, 100) > 0 && recv(fd, buffer, sizeof(buffer), MSG_PEEK) <= 0) break;
            }
            clientLeft = true;
        }
        SSL_free(ssl);
        ERR_clear_error();
    });
    const int savedTimeout = TAVI_Net_Timeout;
    ASSERT_EQ(TAVI_Net_SetTimeout(1000), RESULT_OK);
    {
        TAVI::NetFile f;
        const std::string address = "https://localhost:" + std::to_string(peer.port()) + "/slow";
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(f.open(address.c_str(), 0, false, nullptr), RESULT_HTTP_TIMEOUT);
        const long long ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        EXPECT_LT(ms, 4000) << "the open ended at its deadline, not with the header";
    }
    for (int i = 0; i < 10000 && !clientLeft; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(TAVI_Net_SetTimeout(savedTimeout), RESULT_OK);
    EXPECT_EQ(TAVI::NetFile::shutDown(), RESULT_OK);
}

TEST_F(TlsPeer, HandshakeWithASilentServerLastsTheWholeTimeOut) {
    // A server that takes the connection and never answers the greeting:
    // the handshake ends at its time-out, never short of it. A deadline
    // counted from a clock cut to the millisecond ended it early in most
    // rounds, by up to a millisecond; short time-outs and many rounds show
    // it, measured in microseconds.
    std::atomic<bool> done{false};
    ScriptedPeer peer([&](int fd, int) {
        char buffer[4096];
        pollfd entry{fd, POLLIN, 0};
        while (!done && poll(&entry, 1, 50) >= 0) {
            if ((entry.revents & POLLIN) && recv(fd, buffer, sizeof(buffer), 0) <= 0) break;
        }
    });
    const int savedTimeout = TAVI_Net_Timeout;
    for (int timeoutMs : {5, 20}) {
        ASSERT_EQ(TAVI_Net_SetTimeout(timeoutMs), RESULT_OK);
        for (int round = 0; round < 20; ++round) {
            void* handle = nullptr;
            ASSERT_EQ(TAVI_OS_Net_Connect("127.0.0.1", peer.port(), &handle), RESULT_OK);
            const auto start = std::chrono::steady_clock::now();
            EXPECT_EQ(TAVI_OS_Net_StartTLS(handle, "localhost"), RESULT_HTTP_TIMEOUT);
            const long long us =
                std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
            EXPECT_GE(us, timeoutMs * 1000LL) << "time-out " << timeoutMs << " ms, round " << round;
            EXPECT_LT(us, timeoutMs * 1000LL + 5000000) << "time-out " << timeoutMs << " ms, round " << round;
            EXPECT_EQ(TAVI_OS_Net_Close(handle), RESULT_OK);
        }
    }
    done = true;
    EXPECT_EQ(TAVI_Net_SetTimeout(savedTimeout), RESULT_OK);
}

TEST_F(TlsPeer, DeadlineEndsAWaitInsideTheTlsLayer) {
    // A byte, then silence: the TLS layer's wait is bounded by the time-out
    // of 3 s, the deadline of 300 ms must end it first.
    std::atomic<bool> clientLeft{false};
    ScriptedPeer peer([&](int fd, int) {
        SSL* ssl = SSL_new(server);
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) == 1 && SSL_write(ssl, "x", 1) == 1) {
            char buffer[256];
            pollfd entry{fd, POLLIN, 0};
            while (poll(&entry, 1, 6000) > 0 && recv(fd, buffer, sizeof(buffer), 0) > 0) {
            }
            clientLeft = true;
        }
        SSL_free(ssl);
        ERR_clear_error();
    });
    const int savedTimeout = TAVI_Net_Timeout;
    ASSERT_EQ(TAVI_Net_SetTimeout(3000), RESULT_OK);
    void* handle = nullptr;
    ASSERT_EQ(TAVI_OS_Net_Connect("127.0.0.1", peer.port(), &handle), RESULT_OK);
    ASSERT_EQ(TAVI_OS_Net_StartTLS(handle, "localhost"), RESULT_OK);
    ASSERT_EQ(TAVI_OS_Net_SetDeadline(handle, 300), RESULT_OK);
    const auto start = std::chrono::steady_clock::now();
    char line[64];
    EXPECT_EQ(TAVI_OS_Net_ReadLine(handle, line, sizeof(line)), RESULT_HTTP_TIMEOUT);
    const long long ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    EXPECT_STREQ(line, "x");
    EXPECT_LT(ms, 2000) << "ended at the deadline, not at the TLS wait's time-out";
    EXPECT_EQ(TAVI_OS_Net_Close(handle), RESULT_OK);
    for (int i = 0; i < 10000 && !clientLeft; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(TAVI_Net_SetTimeout(savedTimeout), RESULT_OK);
}

}  // namespace

#else

TEST(TlsPeer, Skipped) { GTEST_SKIP() << "built without TLS"; }

#endif
