// Ending a double-buffered network stream while its file thread waits for
// the server: close and the destructor cut the fill's receive short, so
// they return at once whatever the server does (trickling a byte at a
// time, or sending nothing at all under a long time-out), with everything
// given back; the shut-down is refused meanwhile, without waiting either.
//
// The peer is scripted, since no real server trickles or stalls on demand.
// It gives up on its own only after a while far longer than a close may
// take; a close that waited for the fill would return only then, which the
// test sees as the peer having given up first. No check bounds a time.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net_peer.h"
#include "tavi.h"

namespace {

using tavitest::ScriptedPeer;

const unsigned int kBlock = 4096;
// How long the peer keeps a connection going before it gives up.
const int kPeerPatienceMs = 8000;

unsigned char bodyByte(unsigned int i) { return static_cast<unsigned char>((i * 131u + 7u) ^ (i >> 8)); }

template <typename F>
bool eventually(F done) {
    for (int i = 0; i < 10000; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return done();
}

int fileThreads() {
    int n = 0;
    for (TAVI::LinkedListNode* node = TAVI::File::gFileThreadHead.next; node != &TAVI::File::gFileThreadHead;
         node = node->next)
        ++n;
    return n;
}

// A stream of unknown length: two blocks at once, then a byte every 50 ms
// (trickle) or nothing (stall), until the client goes or the peer's
// patience ends.
class SlowServer {
public:
    explicit SlowServer(bool trickle)
        : peer_([this, trickle](int fd, int) { serve(fd, trickle); }) {}

    unsigned short port() const { return peer_.port(); }
    bool clientLeft() const { return clientLeft_.load(); }
    bool gaveUp() const { return gaveUp_.load(); }
    bool trickling() const { return trickled_.load() > 0; }

private:
    void serve(int fd, bool trickle) {
        peer_.readRequest(fd);
        std::string body(2 * kBlock, '\0');
        for (unsigned int i = 0; i < body.size(); ++i) body[i] = static_cast<char>(bodyByte(i));
        if (!ScriptedPeer::sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: audio/mpeg\r\n\r\n" + body)) return;
        unsigned int next = static_cast<unsigned int>(body.size());
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPeerPatienceMs);
        while (std::chrono::steady_clock::now() < until) {
            // The client closing shows as the end of its side.
            pollfd entry{fd, POLLIN, 0};
            if (poll(&entry, 1, 50) > 0) {
                char sink[64];
                if (recv(fd, sink, sizeof sink, MSG_DONTWAIT) <= 0) {
                    clientLeft_ = true;
                    return;
                }
            }
            if (trickle) {
                const std::string one(1, static_cast<char>(bodyByte(next++)));
                if (!ScriptedPeer::sendAll(fd, one)) {
                    clientLeft_ = true;
                    return;
                }
                ++trickled_;
            }
        }
        gaveUp_ = true;
    }

    std::atomic<bool> clientLeft_{false};
    std::atomic<bool> gaveUp_{false};
    std::atomic<int> trickled_{0};
    ScriptedPeer peer_;  // last: its thread stops before the flags go
};

class StreamClose : public ::testing::Test {
protected:
    void SetUp() override {
        pool.bytesInUse = pool.bytesInUsePeak = 0;
        pool.blocksInUse = pool.blocksInUsePeak = 0;
        saved = TAVI::gGlobal;
        TAVI::gGlobal = &globals;
        savedTimeout = TAVI_Net_Timeout;
        // Far longer than the peer's patience: only the close can end a
        // stalled receive before the peer gives up.
        ASSERT_EQ(TAVI_Net_SetTimeout(3 * kPeerPatienceMs), RESULT_OK);
    }
    void TearDown() override {
        EXPECT_EQ(TAVI::File::shutDown(), RESULT_OK);
        EXPECT_EQ(fileThreads(), 0);
        EXPECT_EQ(TAVI_Net_SetTimeout(savedTimeout), RESULT_OK);
        EXPECT_EQ(pool.bytesInUse, 0) << "pool memory left behind";
        TAVI::gGlobal = saved;
    }

    // Opens the stream double-buffered and reads into its second block, so
    // that the fill of the third one waits on the server.
    void startSlowFill(TAVI::NetFile& f, const SlowServer& server) {
        const std::string address = "http://127.0.0.1:" + std::to_string(server.port()) + "/slow";
        ASSERT_EQ(f.File::init(0, 2048), RESULT_OK);
        ASSERT_EQ(f.open(address.c_str(), 0, false, nullptr), RESULT_OK);
        ASSERT_EQ(f.enableDoubleBuffer(kBlock), RESULT_OK);
        std::vector<unsigned char> out(kBlock + 1);
        unsigned int n = 0;
        ASSERT_EQ(f.read(out.data(), 1, kBlock + 1, &n), RESULT_OK);
        ASSERT_EQ(n, kBlock + 1);
        for (unsigned int i = 0; i < n; ++i) ASSERT_EQ(out[i], bodyByte(i)) << "byte " << i;
        ASSERT_EQ(f.requestedEnd, 3 * kBlock) << "the third block was not asked for";
        ASSERT_TRUE(__atomic_load_n(&f.flipBusy, __ATOMIC_ACQUIRE));
    }

    TAVI::MemPool pool;
    EngineGlobals globals{nullptr, &pool};
    EngineGlobals* saved = nullptr;
    int savedTimeout = 0;
};

// close and the destructor, against a trickling and a silent server.
TEST_F(StreamClose, EndsAFillThatWaitsOnTheServer) {
    struct Row {
        const char* what;
        bool trickle;
        bool destroy;
    } rows[] = {
        {"close, trickling server", true, false},
        {"close, silent server", false, false},
        {"destroy, trickling server", true, true},
        {"destroy, silent server", false, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        SlowServer server(row.trickle);
        const int threads = fileThreads();
        auto f = std::make_unique<TAVI::NetFile>();
        startSlowFill(*f, server);
        if (HasFatalFailure()) return;
        if (row.trickle) {
            ASSERT_TRUE(eventually([&] { return server.trickling(); }));
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the fill waits in its receive
        }
        EXPECT_EQ(fileThreads(), threads + 1) << "the stream has a thread of its own";
        // Refused at once, not after the fill.
        EXPECT_EQ(TAVI::File::shutDown(), RESULT_INVALID_PARAM);
        EXPECT_FALSE(server.gaveUp());
        if (row.destroy) {
            f.reset();
        } else {
            EXPECT_EQ(f->close(), RESULT_OK);
            EXPECT_EQ(f->fileThread, nullptr);
            EXPECT_EQ(f->buffer, nullptr);
        }
        EXPECT_FALSE(server.gaveUp()) << "the close waited for the server";
        EXPECT_TRUE(eventually([&] { return server.clientLeft() || server.gaveUp(); }));
        EXPECT_TRUE(server.clientLeft());
        EXPECT_EQ(fileThreads(), threads) << "the stream's thread was left behind";
        f.reset();
        EXPECT_EQ(TAVI::File::shutDown(), RESULT_OK);
        EXPECT_EQ(pool.bytesInUse, 0) << "the stream's memory was left behind";
    }
}

// After a cut-short fill the file opens again and reads a whole stream.
TEST_F(StreamClose, ReopensAfterAnInterruptedFill) {
    SlowServer server(true);
    TAVI::NetFile f;
    startSlowFill(f, server);
    EXPECT_EQ(f.close(), RESULT_OK);
    ASSERT_TRUE(eventually([&] { return server.clientLeft(); }));
    startSlowFill(f, server);
    EXPECT_FALSE(HasFatalFailure());
    EXPECT_EQ(f.close(), RESULT_OK);
    EXPECT_FALSE(server.gaveUp());
}

// A stream that connects again when its connection breaks: the close comes
// while the fill waits for the new connection to be accepted (the server's
// queue of connections is full, so the connect itself waits). The close
// cuts that wait short too, instead of waiting for the server to accept or
// for the time-out.
TEST_F(StreamClose, EndsAReconnectThatWaitsForTheConnect) {
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // No room beyond one connection waiting to be accepted.
    ASSERT_EQ(listen(listener, 0), 0);
    socklen_t size = sizeof address;
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size), 0);
    std::atomic<bool> released{false};
    std::atomic<bool> stop{false};
    std::thread server([&] {
        const int stream = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (stream < 0) return;
        std::string request;
        char c;
        while (request.find("\r\n\r\n") == std::string::npos && recv(stream, &c, 1, 0) == 1) request += c;
        std::string body(2 * kBlock, '\0');
        for (unsigned int i = 0; i < body.size(); ++i) body[i] = static_cast<char>(bodyByte(i));
        ScriptedPeer::sendAll(stream, "HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\nAccept-Ranges: bytes\r\n"
                                      "ETag: \"one\"\r\n\r\n" + body);
        // The queue is filled before the connection breaks: the reconnect
        // that follows finds no room.
        const int filler = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        (void)connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        close(stream);
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPeerPatienceMs);
        while (!stop && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        released = true;
        // Every connection waiting is taken and ended.
        for (int i = 0; i < 8; ++i) {
            pollfd entry{listener, POLLIN, 0};
            if (poll(&entry, 1, 100) <= 0) break;
            const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) close(fd);
        }
        close(filler);
    });
    const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/file";
    {
        TAVI::NetFile f;
        ASSERT_EQ(f.setReconnect(3, 100), RESULT_OK);
        ASSERT_EQ(f.File::init(0, 2048), RESULT_OK);
        ASSERT_EQ(f.open(url.c_str(), 0, false, nullptr), RESULT_OK);
        ASSERT_EQ(f.enableDoubleBuffer(kBlock), RESULT_OK);
        std::vector<unsigned char> out(kBlock + 1);
        unsigned int n = 0;
        ASSERT_EQ(f.read(out.data(), 1, kBlock + 1, &n), RESULT_OK);
        ASSERT_EQ(n, kBlock + 1);
        // The break and the reconnect's connect, on the stream's thread.
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
        EXPECT_FALSE(released.load());
        EXPECT_EQ(f.close(), RESULT_OK);
        EXPECT_FALSE(released.load()) << "the close waited for the connect";
    }
    stop = true;
    server.join();
    close(listener);
}

}  // namespace
