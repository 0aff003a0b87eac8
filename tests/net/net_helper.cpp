// A small tool for the network test servers, built with the tests:
//   ports N                      print N free TCP ports on 127.0.0.1, one a line
//                                (below the ephemeral range)
//   wait PORT MS                 exit 0 once 127.0.0.1:PORT accepts, 1 after MS ms
//   pattern FILE SIZE            write SIZE bytes of the test pattern (see net_servers.h)
//   frames FILE|- COUNT          write COUNT MPEG-like frames (0: without end)
//   short-upstream PORT CLAIMED SENT
//                                answer every request with Content-Length CLAIMED,
//                                then SENT pattern bytes, then close (until SIGTERM)
//   relay TARGET_PORT PLAN       a cutting TCP relay to 127.0.0.1:TARGET_PORT on a
//                                port of its own (printed first: "port N"); PLAN is
//                                "CUT[:PAUSE],..." for the connections in order: the
//                                relay drops connection i after CUT bytes towards the
//                                client (0 never), then closes every connection that
//                                comes within PAUSE ms at once; later connections
//                                pass whole. Logs "accept I" and "cut I" lines.
//   check-icy FILE METAINT       FILE is a stream body as an ICY listener got it
//                                (METAINT 0: without metadata); exit 0 when its
//                                audio is one gapless piece of the frame stream,
//                                and print the titles of its metadata blocks
// It is a stand-in only for what no real server does on demand (a body cut
// short, a connection dropped after so many bytes); everything else is
// served by the real servers.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "net_servers.h"

namespace {

int usage() {
    fprintf(stderr,
            "usage: net_helper ports N | wait PORT MS | pattern FILE SIZE | frames FILE|- COUNT |"
            " short-upstream PORT CLAIMED SENT | relay TARGET_PORT PLAN | check-icy FILE METAINT\n");
    return 2;
}

sockaddr_in loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    return address;
}

// The kernel's own choice (port 0) comes from the ephemeral range, which
// every outgoing connection of the machine draws from too, and hands the
// same port to two runs that ask at nearly the same moment. So ports are
// drawn at random below that range (from /dev/urandom) and kept only when
// they bind; port 0 is the fallback. All N stay bound until every port is
// known, so the N differ; the caller starts its servers right after and
// checks that they own their ports.
bool bindable(int port, int* fdOut) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in address = loopback(port);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(fd, 1) != 0) {
        close(fd);
        return false;
    }
    *fdOut = fd;
    return true;
}

int ports(int count) {
    const int low = 20000;
    int high = 32768;
    if (FILE* range = fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
        int first = 0, last = 0;
        if (fscanf(range, "%d %d", &first, &last) == 2 && first > low + 1000) high = first;
        fclose(range);
    }
    unsigned int seed = static_cast<unsigned int>(getpid());
    if (FILE* random = fopen("/dev/urandom", "rb")) {
        if (fread(&seed, sizeof(seed), 1, random) != 1) seed ^= static_cast<unsigned int>(time(nullptr));
        fclose(random);
    }
    std::vector<int> sockets;
    for (int i = 0; i < count; ++i) {
        int fd = -1;
        int port = 0;
        for (int attempt = 0; attempt < 200 && fd < 0; ++attempt) {
            port = low + static_cast<int>(rand_r(&seed) % static_cast<unsigned int>(high - low));
            if (!bindable(port, &fd)) fd = -1;
        }
        if (fd < 0) {
            if (!bindable(0, &fd)) {
                perror("bind");
                return 1;
            }
            sockaddr_in address{};
            socklen_t length = sizeof(address);
            getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
            port = ntohs(address.sin_port);
        }
        printf("%d\n", port);
        sockets.push_back(fd);
    }
    for (int fd : sockets) close(fd);
    return 0;
}

int waitFor(int port, int ms) {
    for (int waited = 0;; waited += 20) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = loopback(port);
        bool up = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
        close(fd);
        if (up) return 0;
        if (waited >= ms) return 1;
        usleep(20 * 1000);
    }
}

bool writeAll(FILE* out, const unsigned char* bytes, size_t size) {
    return fwrite(bytes, 1, size, out) == size;
}

FILE* openOut(const char* path) { return strcmp(path, "-") == 0 ? stdout : fopen(path, "wb"); }

int pattern(const char* path, long long size) {
    FILE* out = openOut(path);
    if (!out) return 1;
    std::vector<unsigned char> block(1 << 16);
    for (long long offset = 0; offset < size;) {
        size_t n = static_cast<size_t>(std::min<long long>(size - offset, static_cast<long long>(block.size())));
        for (size_t i = 0; i < n; ++i) block[i] = tavitest::patternByte(static_cast<uint64_t>(offset) + i);
        if (!writeAll(out, block.data(), n)) return 1;
        offset += static_cast<long long>(n);
    }
    return fclose(out) == 0 ? 0 : 1;
}

int frames(const char* path, long long count) {
    FILE* out = openOut(path);
    if (!out) return 1;
    // A pipe reader that goes away (the source client stopped) ends us quietly.
    signal(SIGPIPE, SIG_DFL);
    std::vector<unsigned char> batch;
    const int perBatch = 64;
    for (long long frame = 0; count == 0 || frame < count;) {
        batch.clear();
        for (int k = 0; k < perBatch && (count == 0 || frame < count); ++k, ++frame)
            for (unsigned i = 0; i < tavitest::kFrameSize; ++i)
                batch.push_back(tavitest::frameStreamByte(static_cast<uint64_t>(frame) * tavitest::kFrameSize + i));
        if (!writeAll(out, batch.data(), batch.size())) return 1;
        if (count == 0) fflush(out);
    }
    return fclose(out) == 0 ? 0 : 1;
}

volatile sig_atomic_t gStop = 0;
void onTerm(int) { gStop = 1; }

int shortUpstream(int port, long long claimed, long long sent) {
    signal(SIGPIPE, SIG_IGN);
    struct sigaction action{};
    action.sa_handler = onTerm;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in address = loopback(port);
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(listener, 16) != 0) {
        perror("short-upstream: bind");
        return 1;
    }
    std::vector<unsigned char> body(static_cast<size_t>(sent));
    for (size_t i = 0; i < body.size(); ++i) body[i] = tavitest::patternByte(i);
    char head[256];
    int headLength = snprintf(head, sizeof(head),
                              "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                              "Content-Length: %lld\r\nConnection: close\r\n\r\n",
                              claimed);
    while (!gStop) {
        pollfd wait{listener, POLLIN, 0};
        if (poll(&wait, 1, 200) <= 0) continue;
        int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        // Read the request head (bounded, with a time limit), then answer.
        std::string request;
        char buffer[1024];
        while (request.find("\r\n\r\n") == std::string::npos && request.size() < 16384) {
            pollfd in{fd, POLLIN, 0};
            if (poll(&in, 1, 2000) <= 0) break;
            ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
            if (n <= 0) break;
            request.append(buffer, static_cast<size_t>(n));
        }
        if (send(fd, head, static_cast<size_t>(headLength), MSG_NOSIGNAL) == headLength && !body.empty())
            (void)send(fd, body.data(), body.size(), MSG_NOSIGNAL);
        shutdown(fd, SHUT_WR);
        close(fd);
    }
    close(listener);
    return 0;
}

struct RelayStep {
    long long cut;  // bytes towards the client before the drop; 0 never
    int pauseMs;    // after the drop, connections closed at once for this long
};

struct RelayPair {
    int index;
    int client;
    int upstream;
    long long down;  // bytes sent to the client
    long long cut;
    int pauseMs;
};

long long nowMs() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// Sends all of `data` on a blocking descriptor; false when the peer left.
bool sendAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

int relay(int target, const char* planText) {
    signal(SIGPIPE, SIG_IGN);
    struct sigaction action{};
    action.sa_handler = onTerm;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    std::vector<RelayStep> plan;
    for (const char* p = planText; *p;) {
        RelayStep step{atoll(p), 0};
        while (*p && *p != ',' && *p != ':') ++p;
        if (*p == ':') step.pauseMs = atoi(++p);
        while (*p && *p != ',') ++p;
        if (*p == ',') ++p;
        plan.push_back(step);
    }
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback(0);
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(listener, 64) != 0) {
        perror("relay: bind");
        return 1;
    }
    socklen_t length = sizeof(address);
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    printf("port %d\n", ntohs(address.sin_port));
    fflush(stdout);
    std::vector<RelayPair> pairs;
    int accepted = 0;
    long long closedUntil = 0;
    std::vector<char> buffer(65536);
    while (!gStop) {
        std::vector<pollfd> waits;
        waits.push_back({listener, POLLIN, 0});
        for (const RelayPair& pair : pairs) {
            waits.push_back({pair.client, POLLIN, 0});
            waits.push_back({pair.upstream, POLLIN, 0});
        }
        if (poll(waits.data(), waits.size(), 200) <= 0) continue;
        if (waits[0].revents & POLLIN) {
            int client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (client >= 0) {
                const int index = accepted++;
                // Logged before the client can see anything happen, so
                // that a test that reads the log after its connect failed
                // finds the line.
                printf("accept %d\n", index);
                fflush(stdout);
                if (nowMs() < closedUntil) {
                    printf("refuse %d\n", index);
                    fflush(stdout);
                    close(client);
                } else {
                    int upstream = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                    sockaddr_in to = loopback(target);
                    if (connect(upstream, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) {
                        close(upstream);
                        close(client);
                    } else {
                        const size_t step = static_cast<size_t>(index);
                        RelayPair pair{index, client, upstream, 0, step < plan.size() ? plan[step].cut : 0,
                                       step < plan.size() ? plan[step].pauseMs : 0};
                        pairs.push_back(pair);
                    }
                }
                fflush(stdout);
            }
        }
        // The pairs in the order of the poll entries; those that end are
        // closed after the pass.
        std::vector<bool> done(pairs.size(), false);
        for (size_t i = 0; i < pairs.size(); ++i) {
            RelayPair& pair = pairs[i];
            const pollfd& fromClient = waits[1 + 2 * i];
            const pollfd& fromUpstream = waits[2 + 2 * i];
            if (fromClient.revents & (POLLIN | POLLHUP | POLLERR)) {
                ssize_t n = recv(pair.client, buffer.data(), buffer.size(), 0);
                if (n <= 0 || !sendAll(pair.upstream, buffer.data(), static_cast<size_t>(n))) done[i] = true;
            }
            if (!done[i] && (fromUpstream.revents & (POLLIN | POLLHUP | POLLERR))) {
                size_t want = buffer.size();
                if (pair.cut > 0 && static_cast<long long>(want) > pair.cut - pair.down)
                    want = static_cast<size_t>(pair.cut - pair.down);
                ssize_t n = recv(pair.upstream, buffer.data(), want, 0);
                if (n <= 0 || !sendAll(pair.client, buffer.data(), static_cast<size_t>(n))) {
                    done[i] = true;
                } else {
                    pair.down += n;
                    if (pair.cut > 0 && pair.down >= pair.cut) {
                        printf("cut %d\n", pair.index);
                        fflush(stdout);
                        done[i] = true;
                        if (pair.pauseMs > 0) closedUntil = nowMs() + pair.pauseMs;
                    }
                }
            }
        }
        for (size_t i = pairs.size(); i-- > 0;) {
            if (!done[i]) continue;
            close(pairs[i].client);
            close(pairs[i].upstream);
            pairs.erase(pairs.begin() + static_cast<long>(i));
        }
    }
    for (RelayPair& pair : pairs) {
        close(pair.client);
        close(pair.upstream);
    }
    close(listener);
    return 0;
}

// The stream title of one metadata block, or "" without one.
std::string streamTitle(const std::string& block) {
    const std::string key = "StreamTitle='";
    size_t start = block.find(key);
    if (start == std::string::npos) return std::string();
    start += key.size();
    size_t end = block.find("';", start);
    return block.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

int checkIcy(const char* path, long metaint) {
    FILE* in = fopen(path, "rb");
    if (!in) return 1;
    std::vector<uint8_t> body;
    uint8_t buffer[65536];
    for (size_t n; (n = fread(buffer, 1, sizeof(buffer), in)) > 0;) body.insert(body.end(), buffer, buffer + n);
    fclose(in);

    std::vector<uint8_t> audio;
    std::string last = "\x01";
    size_t at = 0;
    while (at < body.size()) {
        size_t take = metaint > 0 ? std::min(static_cast<size_t>(metaint), body.size() - at) : body.size() - at;
        audio.insert(audio.end(), body.begin() + static_cast<long>(at), body.begin() + static_cast<long>(at + take));
        at += take;
        if (metaint <= 0 || at >= body.size()) break;
        size_t length = body[at++] * 16u;
        if (at + length > body.size()) break;  // cut off by the end of the capture
        if (length > 0) {
            std::string title = streamTitle(std::string(body.begin() + static_cast<long>(at),
                                                         body.begin() + static_cast<long>(at + length)));
            if (title != last) printf("title: %s\n", title.c_str());
            last = title;
        }
        at += length;
    }
    long long start = tavitest::locateFrameStream(audio.data(), audio.size());
    if (start < 0) {
        fprintf(stderr, "check-icy: no frame stream in %zu audio bytes\n", audio.size());
        return 1;
    }
    for (size_t i = 0; i < audio.size(); ++i)
        if (audio[i] != tavitest::frameStreamByte(static_cast<uint64_t>(start) + i)) {
            fprintf(stderr, "check-icy: audio byte %zu (stream offset %lld) differs\n", i, start + static_cast<long long>(i));
            return 1;
        }
    printf("audio: %zu bytes from stream offset %lld\n", audio.size(), start);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    const std::string command = argv[1];
    if (command == "ports" && argc == 3) return ports(atoi(argv[2]));
    if (command == "wait" && argc == 4) return waitFor(atoi(argv[2]), atoi(argv[3]));
    if (command == "pattern" && argc == 4) return pattern(argv[2], atoll(argv[3]));
    if (command == "frames" && argc == 4) return frames(argv[2], atoll(argv[3]));
    if (command == "relay" && argc == 4) return relay(atoi(argv[2]), argv[3]);
    if (command == "check-icy" && argc == 4) return checkIcy(argv[2], atol(argv[3]));
    if (command == "short-upstream" && argc == 5) return shortUpstream(atoi(argv[2]), atoll(argv[3]), atoll(argv[4]));
    return usage();
}
