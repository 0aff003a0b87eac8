// The load run: one icecast2 on 127.0.0.1 (started here, stopped by its
// pid), this process as its source pushing the frame stream of
// net_servers.h at a steady rate, a new stream title every second, and 200
// NetFile listeners in this process at once for 30 seconds, every other one
// double-buffered on a file thread of its own, while a host thread
// allocates from the same pool. Every listener's bytes must continue the
// frame stream without a gap and without a byte of a metadata block, every
// listener must see every title from the one it joined on, and the pool's
// bytes and the process's descriptors must be back where they started once
// the files are gone and again after File::shutDown.
//
// Native tree only (tests/load.cmake): its worth is the number of
// listeners at once, which the sanitized trees cannot hold at this rate.
#include <gtest/gtest.h>

#include <dirent.h>
#include <pwd.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/net_servers.h"
#include "tavi.h"
#include "test_rng.h"
#include "tls_servers.h"

namespace {

using Clock = std::chrono::steady_clock;

const int kListeners = 200;
const int kRunSeconds = 30;
// 16000 bytes a second: 200 listeners take 3.2 MB/s from the server. A
// metadata interval of 2000 (not a power of two, so blocks fall across
// every read and fill boundary) puts a block every 1/8 s, well inside the
// second between two titles, so no listener can be sent two changes as one.
const int kBytesPerSecond = 16000;
const int kMetaInterval = 2000;
const char kMount[] = "/load.mp3";

int countDescriptors() {
    int count = 0;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (struct dirent* entry = readdir(dir)) {
            if (entry->d_name[0] != '.') ++count;
        }
        closedir(dir);
    }
    return count - 1;  // the listing's own
}

int connectTo(unsigned short port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    timeval limit{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool sendAll(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

std::string basic(const std::string& user, const std::string& password) {
    char encoded[256];
    if (TAVI_Net_EncodeBase64((user + ":" + password).c_str(), encoded, sizeof(encoded)) != RESULT_OK) return "";
    return encoded;
}

// The icecast2 of the run, with a mount whose metadata interval is ours.
class Icecast {
public:
    std::string start() {
        char pattern[] = "/tmp/tavi-load-XXXXXX";
        if (!mkdtemp(pattern)) return "mkdtemp failed";
        dir_ = pattern;
        chmod(dir_.c_str(), 0755);
        // icecast2 refuses to run as root: it then changes to nobody, who
        // must be able to write its logs.
        std::string owner;
        if (getuid() == 0) {
            owner = "<changeowner><user>nobody</user><group>nogroup</group></changeowner>";
            if (struct passwd* nobody = getpwnam("nobody")) {
                if (chown(dir_.c_str(), nobody->pw_uid, nobody->pw_gid) != 0) return "chown failed";
            }
        }
        sourcePassword_ = "source" + std::to_string(getpid());
        adminPassword_ = "admin" + std::to_string(getpid());
        std::string error;
        for (int attempt = 0; attempt < 3; ++attempt) {
            error = launch(owner);
            if (error.empty()) return error;
        }
        return error;
    }
    void stop() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
        if (!dir_.empty()) {
            std::string command = "rm -rf '" + dir_ + "'";
            (void)!system(command.c_str());
            dir_.clear();
        }
    }
    unsigned short port() const { return port_; }
    const std::string& sourcePassword() const { return sourcePassword_; }
    const std::string& adminPassword() const { return adminPassword_; }
    std::string errorLog() const { return tavitest::readFile(dir_ + "/icecast-error.log"); }

private:
    std::string launch(const std::string& owner) {
        tavitest::freePorts(&port_, 1);
        // Room for every listener, the source and the title requests; a
        // queue a listener may lag far behind in without being dropped.
        const std::string conf =
            "<icecast>\n"
            "  <location>test</location><admin>nobody@localhost</admin><hostname>127.0.0.1</hostname>\n"
            "  <limits><clients>" + std::to_string(kListeners + 50) + "</clients><sources>2</sources>\n"
            "    <queue-size>4194304</queue-size><client-timeout>30</client-timeout>\n"
            "    <header-timeout>15</header-timeout><source-timeout>10</source-timeout>\n"
            "    <burst-on-connect>1</burst-on-connect><burst-size>16000</burst-size></limits>\n"
            "  <authentication><source-password>" + sourcePassword_ + "</source-password>\n"
            "    <admin-user>admin</admin-user><admin-password>" + adminPassword_ + "</admin-password>\n"
            "  </authentication>\n"
            "  <listen-socket><port>" + std::to_string(port_) + "</port><bind-address>127.0.0.1</bind-address>"
            "</listen-socket>\n"
            "  <mount><mount-name>" + std::string(kMount) + "</mount-name><mp3-metadata-interval>" +
            std::to_string(kMetaInterval) + "</mp3-metadata-interval></mount>\n"
            "  <fileserve>0</fileserve>\n"
            "  <paths><basedir>" + dir_ + "</basedir><logdir>" + dir_ + "</logdir>\n"
            "    <webroot>/usr/share/icecast2/web</webroot><adminroot>/usr/share/icecast2/admin</adminroot>\n"
            "  </paths>\n"
            "  <logging><accesslog>icecast-access.log</accesslog><errorlog>icecast-error.log</errorlog>"
            "<loglevel>2</loglevel></logging>\n"
            "  <security><chroot>0</chroot>" + owner + "</security>\n"
            "</icecast>\n";
        const std::string path = dir_ + "/icecast.xml";
        tavitest::writeFile(path, conf);
        chmod(path.c_str(), 0644);
        pid_ = fork();
        if (pid_ == 0) {
            // A test that dies takes the server with it.
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            dup2(null, 2);
            execlp("icecast2", "icecast2", "-c", path.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        if (pid_ < 0) return "fork failed";
        for (int tries = 0; tries < 1000; ++tries) {
            if (tavitest::ownsListeningPort(pid_, port_) && tavitest::accepts(port_)) return std::string();
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return "icecast2 ended at start: " + errorLog();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
        return "icecast2 did not answer";
    }

    std::string dir_;
    pid_t pid_ = -1;
    unsigned short port_ = 0;
    std::string sourcePassword_;
    std::string adminPassword_;
};

// The source: the frame stream from offset 0 at kBytesPerSecond, sent in
// tenths of a second on a schedule (a late send catches up, so the stream
// keeps its rate).
class Source {
public:
    explicit Source(const Icecast& server) : server_(server) {}
    ~Source() { stop(); }

    bool start() {
        fd_ = connectTo(server_.port());
        if (fd_ < 0) return false;
        const std::string request = std::string("PUT ") + kMount + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                                    "Authorization: Basic " + basic("source", server_.sourcePassword()) + "\r\n" +
                                    "Content-Type: audio/mpeg\r\nIce-Public: 0\r\nIce-Name: load\r\n\r\n";
        if (!sendAll(fd_, request)) return false;
        // icecast answers once the mount is live.
        char answer[512];
        ssize_t n = recv(fd_, answer, sizeof(answer) - 1, 0);
        if (n <= 0) return false;
        answer[n] = '\0';
        if (!strstr(answer, " 200")) return false;
        thread_ = std::thread([this] { run(); });
        return true;
    }
    void stop() {
        stopping_ = true;
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }
    bool failed() const { return failed_; }

private:
    void run() {
        const auto begin = Clock::now();
        uint64_t sent = 0;
        std::vector<char> piece;
        while (!stopping_) {
            const double elapsed = std::chrono::duration<double>(Clock::now() - begin).count();
            const uint64_t due = static_cast<uint64_t>(elapsed * kBytesPerSecond) + kBytesPerSecond / 10;
            if (due > sent) {
                piece.resize(static_cast<size_t>(due - sent));
                for (size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<char>(tavitest::frameStreamByte(sent + i));
                if (!sendAll(fd_, std::string(piece.data(), piece.size()))) {
                    failed_ = true;
                    return;
                }
                sent = due;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }

    const Icecast& server_;
    int fd_ = -1;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> failed_{false};
};

// Sets the mount's stream title to "load - <number>" through the admin
// interface; true when icecast took it.
bool setTitle(const Icecast& server, int number) {
    int fd = connectTo(server.port());
    if (fd < 0) return false;
    const std::string request = std::string("GET /admin/metadata?mount=") + kMount +
                                "&mode=updinfo&song=load+-+" + std::to_string(number) +
                                " HTTP/1.0\r\nAuthorization: Basic " + basic("admin", server.adminPassword()) +
                                "\r\n\r\n";
    std::string answer;
    if (sendAll(fd, request)) {
        char piece[1024];
        ssize_t n;
        while ((n = recv(fd, piece, sizeof(piece), 0)) > 0) answer.append(piece, static_cast<size_t>(n));
    }
    close(fd);
    return answer.find("Metadata update successful") != std::string::npos;
}

// One listener's run and what it saw.
struct Listener {
    bool doubleBuffered = false;
    double openSeconds = 0;        // how long the open took
    std::string failure;           // the first fault found, empty when none
    uint64_t bytes = 0;            // stream bytes checked
    std::vector<int> titles;       // the title numbers in the order they appeared
};

int titleNumber(TAVI::NetFile& file) {
    TAVI::Metadata* list = nullptr;
    if (file.getMetadata(&list) != RESULT_OK || !list) return -1;
    TAVI_TAG tag{};
    if (list->getTag("TITLE", 0, &tag) != RESULT_OK || !tag.value) return -1;
    return atoi(static_cast<const char*>(tag.value));
}

void listen(const std::string& url, Clock::time_point end, Listener* out) {
    TAVI::NetFile file;
    const auto opening = Clock::now();
    TAVI_RESULT r = file.open(url.c_str(), 0, false, nullptr);
    out->openSeconds = std::chrono::duration<double>(Clock::now() - opening).count();
    if (r != RESULT_OK) {
        out->failure = "open: " + std::to_string(r);
        return;
    }
    if (out->doubleBuffered) {
        r = file.enableDoubleBuffer(4096);
        if (r != RESULT_OK) {
            out->failure = "enableDoubleBuffer: " + std::to_string(r);
            (void)file.close();
            return;
        }
    }
    // The first bytes find where in the stream the listener joined; from
    // then on every byte is checked against the stream at its offset.
    std::vector<uint8_t> head;
    long long base = -1;
    uint64_t offset = 0;
    std::vector<uint8_t> buffer(4096);
    while (Clock::now() < end && out->failure.empty()) {
        unsigned int got = 0;
        r = file.read(buffer.data(), 1, static_cast<unsigned int>(buffer.size()), &got);
        if (r != RESULT_OK) {
            out->failure = "read: " + std::to_string(r) + " after " + std::to_string(out->bytes) + " bytes";
            break;
        }
        if (base < 0) {
            head.insert(head.end(), buffer.begin(), buffer.begin() + got);
            if (head.size() < 4 * tavitest::kFrameSize) continue;
            base = tavitest::locateFrameStream(head.data(), head.size());
            if (base < 0) {
                out->failure = "the first bytes are not the frame stream";
                break;
            }
            offset = static_cast<uint64_t>(base);
            for (uint8_t byte : head) {
                if (byte != tavitest::frameStreamByte(offset)) {
                    out->failure = "byte at stream offset " + std::to_string(offset);
                    break;
                }
                ++offset;
            }
            out->bytes += head.size();
        } else {
            for (unsigned int i = 0; i < got; ++i, ++offset) {
                if (buffer[i] != tavitest::frameStreamByte(offset)) {
                    out->failure = "byte at stream offset " + std::to_string(offset) + " after " +
                                   std::to_string(out->bytes + i) + " good bytes";
                    break;
                }
            }
            out->bytes += got;
        }
        // A fill on the file thread may be setting the title right now.
        if (file.lockMetadata() != RESULT_OK) {
            out->failure = "lockMetadata";
            break;
        }
        const int title = titleNumber(file);
        (void)file.unlockMetadata();  // the lock above was had, so its leave cannot fail
        if (title >= 0 && (out->titles.empty() || out->titles.back() != title)) out->titles.push_back(title);
    }
    r = file.close();
    if (r != RESULT_OK && out->failure.empty()) out->failure = "close: " + std::to_string(r);
}

// The host, allocating from the pool the library uses, all the while.
void allocateMeanwhile(std::atomic<bool>* stop, std::atomic<int>* failures) {
    Rng rng(7);
    std::vector<void*> held;
    while (!stop->load()) {
        if (held.size() < 64 && rng.chance(60)) {
            void* p = TAVI_Memory_allocC(rng.range(1, 2000), "load", __LINE__);
            if (p) {
                held.push_back(p);
            } else {
                ++*failures;
            }
        } else if (!held.empty()) {
            const size_t k = static_cast<size_t>(rng.below(static_cast<int>(held.size())));
            TAVI_Memory_freeC(held[k], "load", __LINE__);
            held[k] = held.back();
            held.pop_back();
        }
        if (rng.chance(5)) std::this_thread::yield();
    }
    for (void* p : held) TAVI_Memory_freeC(p, "load", __LINE__);
}

// Puts back what the run changed, however it ends.
struct RunState {
    Icecast server;
    TAVI::MemPool pool;
    EngineGlobals globals{nullptr, &pool};
    EngineGlobals* savedGlobals = TAVI::gGlobal;
    int savedTimeout = TAVI_Net_Timeout;
    ~RunState() {
        (void)TAVI_Net_SetTimeout(savedTimeout);  // stores any value
        TAVI::gGlobal = savedGlobals;
        server.stop();
    }
};

TEST(Load, TwoHundredListenersOnOneIcecastForThirtySeconds) {
    RunState run;
    Icecast& server = run.server;
    TAVI::MemPool& pool = run.pool;
    ASSERT_EQ(server.start(), "") << "icecast2 could not start";
    TAVI::gGlobal = &run.globals;
    // icecast2 takes connections from a short accept queue: of 200
    // connects at once, some wait for the kernel's SYN retries (1, 3, 7 s),
    // which a 5 s time-out would cut short.
    ASSERT_EQ(TAVI_Net_SetTimeout(15000), RESULT_OK);
    {
        Source source(server);
        ASSERT_TRUE(source.start()) << "the source was refused: " << server.errorLog();
        // Titles from a thread of their own, one a second, each recorded
        // with the moment icecast had taken it.
        std::mutex titleMutex;
        std::vector<std::pair<Clock::time_point, int>> titlesSet;
        std::atomic<bool> stopTitles{false};
        std::atomic<int> titleFailures{0};
        ASSERT_TRUE(setTitle(server, 0));
        titlesSet.emplace_back(Clock::now(), 0);
        std::thread titler([&] {
            auto next = Clock::now();
            for (int number = 1; !stopTitles.load(); ++number) {
                next += std::chrono::seconds(1);
                std::this_thread::sleep_until(next);
                if (stopTitles.load()) break;
                if (!setTitle(server, number)) {
                    ++titleFailures;
                    continue;
                }
                std::lock_guard<std::mutex> lock(titleMutex);
                titlesSet.emplace_back(Clock::now(), number);
            }
        });

        const int descriptorsBefore = countDescriptors();
        const int bytesBefore = pool.bytesInUse;
        std::atomic<bool> stopHost{false};
        std::atomic<int> hostFailures{0};
        std::thread host(allocateMeanwhile, &stopHost, &hostFailures);

        const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + kMount;
        std::vector<Listener> listeners(kListeners);
        std::vector<std::thread> threads;
        std::atomic<bool> go{false};
        const auto end = Clock::now() + std::chrono::seconds(kRunSeconds);
        for (int i = 0; i < kListeners; ++i) {
            listeners[i].doubleBuffered = i % 2 == 1;
            threads.emplace_back([&, i] {
                while (!go.load()) std::this_thread::yield();
                listen(url, end, &listeners[i]);
            });
        }
        go = true;
        for (std::thread& t : threads) t.join();
        stopHost = true;
        host.join();
        stopTitles = true;
        titler.join();

        EXPECT_FALSE(source.failed()) << "icecast dropped the source";
        EXPECT_EQ(titleFailures.load(), 0) << "title updates icecast refused";
        EXPECT_EQ(hostFailures.load(), 0);
        // The titles every listener must have seen: from the one it joined
        // on to the last one set more than two seconds before the end
        // (later ones may still be on their way through the queue).
        int lastDue = 0;
        for (const auto& entry : titlesSet) {
            if (entry.first < end - std::chrono::seconds(2)) lastDue = entry.second;
        }
        EXPECT_GE(lastDue, kRunSeconds - 5) << "the titles did not change every second";
        int faulty = 0;
        for (int i = 0; i < kListeners; ++i) {
            const Listener& l = listeners[i];
            std::string fault = l.failure;
            // The stream's rate over the time the listener was open, less
            // a margin for the last fill and the burst's timing.
            const double listened = kRunSeconds - l.openSeconds - 5;
            if (fault.empty() && static_cast<double>(l.bytes) < kBytesPerSecond * listened)
                fault = "only " + std::to_string(l.bytes) + " bytes in " + std::to_string(kRunSeconds - l.openSeconds) +
                        " s";
            if (fault.empty() && l.titles.empty()) fault = "no title";
            for (size_t k = 1; fault.empty() && k < l.titles.size(); ++k) {
                if (l.titles[k] != l.titles[k - 1] + 1)
                    fault = "title " + std::to_string(l.titles[k - 1]) + " followed by " + std::to_string(l.titles[k]);
            }
            if (fault.empty() && l.titles.back() < lastDue)
                fault = "last title " + std::to_string(l.titles.back()) + ", due " + std::to_string(lastDue);
            if (!fault.empty()) {
                // The first few in full; the count says the rest.
                if (++faulty <= 5) ADD_FAILURE() << "listener " << i << (l.doubleBuffered ? " (double-buffered): " : ": ") << fault;
            }
        }
        EXPECT_EQ(faulty, 0) << "listeners with a fault, of " << kListeners;
        double slowestOpen = 0;
        uint64_t allBytes = 0;
        for (const Listener& l : listeners) {
            slowestOpen = std::max(slowestOpen, l.openSeconds);
            allBytes += l.bytes;
        }
        printf("%d listeners: %.1f MB checked, %d titles set, slowest open %.2f s\n", kListeners,
               static_cast<double>(allBytes) / 1e6, static_cast<int>(titlesSet.size()), slowestOpen);

        // Every file is gone: its connection, buffers, tags and file thread.
        EXPECT_EQ(pool.bytesInUse, bytesBefore) << "pool bytes left by the closed files";
        EXPECT_EQ(countDescriptors(), descriptorsBefore) << "descriptors left by the closed files";
        EXPECT_EQ(TAVI::File::shutDown(), RESULT_OK);
        EXPECT_EQ(pool.bytesInUse, bytesBefore) << "pool bytes after the shut-down";
        EXPECT_EQ(countDescriptors(), descriptorsBefore) << "descriptors after the shut-down";
        source.stop();
    }
    EXPECT_EQ(pool.bytesInUse, 0);
}

}  // namespace
