// A scripted TCP peer on 127.0.0.1 with a free port, in the test process:
// for misbehaviour that no real server gives on demand (a stall, a close in
// mid-line, a bad status line). Each accepted connection runs the handler on
// the peer's thread, with the connection's descriptor and its number from 0;
// the peer closes the descriptor when the handler returns.
#ifndef TAVI_TEST_NET_PEER_H
#define TAVI_TEST_NET_PEER_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tavitest {

class ScriptedPeer {
public:
    using Handler = std::function<void(int fd, int index)>;

    explicit ScriptedPeer(Handler handler) : handler_(std::move(handler)) {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = 0;
        bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        listen(listener_, 16);
        socklen_t length = sizeof(address);
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~ScriptedPeer() {
        stop_ = true;
        thread_.join();
        close(listener_);
    }
    unsigned short port() const { return port_; }
    int accepted() const { return accepted_.load(); }

    // Everything a handler read with readRequest, per connection.
    std::vector<std::string> requests() {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }

    // Reads up to the blank line that ends a request header and records it.
    std::string readRequest(int fd) {
        std::string text;
        char c;
        while (text.size() < 65536 && text.find("\r\n\r\n") == std::string::npos) {
            if (recv(fd, &c, 1, 0) != 1) break;
            text += c;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(text);
        return text;
    }

    static bool sendAll(int fd, const std::string& bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }

    // Waits until the other side closes (or `ms` pass), so that a handler
    // can hold a connection open without sending.
    static void waitForClose(int fd, int ms) {
        pollfd entry{fd, POLLIN, 0};
        char sink[256];
        while (poll(&entry, 1, ms) > 0) {
            if (recv(fd, sink, sizeof(sink), 0) <= 0) return;
        }
    }

private:
    void run() {
        int index = 0;
        while (!stop_) {
            pollfd entry{listener_, POLLIN, 0};
            if (poll(&entry, 1, 20) <= 0) continue;
            int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            ++accepted_;
            handler_(fd, index++);
            close(fd);
        }
    }

    Handler handler_;
    int listener_ = -1;
    unsigned short port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    std::mutex mutex_;
    std::vector<std::string> requests_;
    std::thread thread_;
};

}  // namespace tavitest

#endif
