// tavi-host stream, run as a user runs it, against a scripted peer in this
// process: each failure class ends with its documented exit code, the body
// lands in the output file without its metadata blocks, titles and tags are
// reported, and the output file is as safe as extract's.
#include <gtest/gtest.h>

#ifndef TAVI_HOST_PROGRAM

TEST(HostStream, Skipped) { GTEST_SKIP() << "tavi-host is not built here (no libsndfile)"; }

#else

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "host_run.h"
#include "net_peer.h"
#include "tavi.h"

namespace fs = std::filesystem;
using tavitest::ScriptedPeer;

namespace {

using hostrun::Outcome;
using hostrun::slurp;

std::string metaBlock(const std::string& text) {
    std::string padded = text;
    while (padded.size() % 16) padded += '\0';
    return std::string(1, static_cast<char>(padded.size() / 16)) + padded;
}

std::string streamBytes(size_t from, size_t count) {
    std::string s(count, '\0');
    for (size_t i = 0; i < count; ++i) s[i] = static_cast<char>((from + i) * 13 + 5);
    return s;
}

unsigned short closedPort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    socklen_t length = sizeof(address);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

class HostStream : public ::testing::Test {
protected:
    void SetUp() override {
        char name[] = "/tmp/tavi_stream_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(name));
        dir_ = name;
    }
    void TearDown() override { fs::remove_all(dir_); }

    Outcome run(const std::vector<std::string>& args) { return hostrun::run(dir_, args); }

    static std::string url(const ScriptedPeer& peer, const std::string& path) {
        return "http://127.0.0.1:" + std::to_string(peer.port()) + path;
    }

    fs::path dir_;
};

TEST_F(HostStream, FailureClassesHaveTheirExitCodes) {
    std::atomic<ScriptedPeer*> self{nullptr};  // set once the peer runs; read by its handler
    ScriptedPeer peer([&](int fd, int) {
        std::string request = self.load()->readRequest(fd);
        const std::string path = request.substr(4, request.find(' ', 4) - 4);
        if (path == "/missing") {
            ScriptedPeer::sendAll(fd, "HTTP/1.1 404 Not Found\r\n\r\n");
        } else if (path == "/garbage") {
            ScriptedPeer::sendAll(fd, "SSH-2.0-x\r\n\r\n");
        } else if (path == "/stall") {
            ScriptedPeer::sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Le");
            ScriptedPeer::waitForClose(fd, 5000);
        } else if (path == "/short") {
            ScriptedPeer::sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(5000, 'x'));
        } else if (path == "/gzip") {
            ScriptedPeer::sendAll(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n");
        } else if (path == "/silent-body") {
            ScriptedPeer::sendAll(fd, "HTTP/1.1 200 OK\r\n\r\nsome");
            ScriptedPeer::waitForClose(fd, 5000);
        }
    });
    self = &peer;
    struct Row {
        std::vector<std::string> args;
        int code;
        const char* says;  // in the message
    };
    const Row rows[] = {
        {{"stream", "ftp://example.org/"}, 10, "not a valid http:// or https:// address"},
        {{"stream", "http://host:99999/"}, 10, "not a valid http:// or https:// address"},
        {{"stream", "http://host/a\tb"}, 10, "not a valid http:// or https:// address"},
        // With TLS, test_host_stream_tls takes https; without, it is refused.
        {{"stream", url(peer, "/x").replace(0, 4, TAVI_Net_TLSAvailable() ? "mms" : "https")}, 10, "not supported"},
        {{"stream", "http://no-such-host.invalid/"}, 11, "does not resolve (RESULT_NET_HOST_NOT_FOUND)"},
        {{"stream", "http://127.0.0.1:" + std::to_string(closedPort()) + "/"}, 12,
         "cannot connect (RESULT_NET_CONNECT_FAILED)"},
        {{"stream", url(peer, "/missing")}, 13, "HTTP 404"},
        {{"stream", url(peer, "/garbage")}, 13, "not a valid HTTP response"},
        {{"stream", url(peer, "/gzip")}, 13, "transfer coding that cannot be decoded (HTTP 200, RESULT_UNSUPPORTED)"},
        {{"stream", url(peer, "/stall"), "--timeout", "200"}, 14, "time-out: the server went silent (RESULT_HTTP_TIMEOUT)"},
        {{"stream", url(peer, "/silent-body"), "--timeout", "200"}, 14, "time-out"},
        {{"stream", url(peer, "/short")}, 15, "broke"},
        {{"stream", url(peer, "/short")}, 15, "(RESULT_NET_SOCKET_ERROR)"},
        {{"stream"}, 2, "takes a URL"},
        {{"stream", url(peer, "/"), "--seconds", "-1"}, 2, "--seconds"},
        {{"stream", url(peer, "/"), "--wave", "1"}, 2, "--wave does not apply to stream"},
        {{"stream", url(peer, "/"), "--no-such-option"}, 2, "unknown option --no-such-option"},
    };
    for (const Row& row : rows) {
        Outcome r = run(row.args);
        EXPECT_EQ(r.code, row.code) << row.args.back() << "\n" << r.err;
        EXPECT_NE(r.err.find(row.says), std::string::npos) << row.args.back() << "\n" << r.err;
    }
}

TEST_F(HostStream, PasswordsNeverShowInItsOutput) {
    std::atomic<ScriptedPeer*> self{nullptr};  // set once the peer runs; read by its handler
    ScriptedPeer peer([&](int fd, int) {
        std::string request = self.load()->readRequest(fd);
        if (request.compare(0, 9, "GET /gone") == 0) {
            ScriptedPeer::sendAll(fd, "HTTP/1.1 404 Not Found\r\n\r\n");
        } else {
            ScriptedPeer::sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
        }
    });
    self = &peer;
    const std::string at = "tavi:s3cret@127.0.0.1:" + std::to_string(peer.port());
    struct Row {
        std::vector<std::string> args;
        int code;
    };
    const Row rows[] = {
        {{"stream", "http://" + at + "/gone"}, 13},
        {{"stream", "http://" + at + "/ok"}, 0},
        {{"stream", "http://" + at + "/ok", "--json"}, 0},
        {{"stream", "http:\\\\" + at + "/gone"}, 13},
        {{"stream", "http://tavi:s3cret@127.0.0.1:" + std::to_string(closedPort()) + "/"}, 12},
        {{"stream", "http://tavi:s3cret@127.0.0.1:99999/"}, 10},
    };
    for (const Row& row : rows) {
        Outcome r = run(row.args);
        EXPECT_EQ(r.code, row.code) << row.args[1] << "\n" << r.err;
        EXPECT_EQ((r.out + r.err).find("s3cret"), std::string::npos) << r.out << r.err;
        EXPECT_NE((r.out + r.err).find("tavi:***@127.0.0.1:"), std::string::npos) << r.out << r.err;
    }
}

TEST_F(HostStream, WritesTheBodyWithoutBlocksAndReportsTitles) {
    const size_t interval = 4000;
    std::string wire;
    const std::vector<std::string> titles = {"Artist A - Song A", "Artist A - Song A", "Artist B - Song B"};
    for (size_t i = 0; i < titles.size(); ++i) {
        wire += streamBytes(i * interval, interval) + metaBlock("StreamTitle='" + titles[i] + "';");
    }
    wire += streamBytes(titles.size() * interval, 123);
    std::atomic<ScriptedPeer*> self{nullptr};  // set once the peer runs; read by its handler
    ScriptedPeer peer([&](int fd, int) {
        self.load()->readRequest(fd);
        ScriptedPeer::sendAll(fd, "ICY 200 OK\r\nicy-name: Test \"Radio\"\r\nicy-metaint: 4000\r\n\r\n" + wire);
    });
    self = &peer;
    const fs::path out = dir_ / "body.mp3";
    Outcome r = run({"stream", url(peer, "/live"), "--out", out.string(), "--json"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(slurp(out), streamBytes(0, titles.size() * interval + 123)) << "the body, every block removed";
    EXPECT_NE(r.out.find("\"status\": 200"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"bytes\": 12123"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"titles\": [\"Artist A - Song A\", \"Artist B - Song B\"]"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("{\"name\": \"icy-name\", \"type\": 4, \"value\": \"Test \\\"Radio\\\"\"}"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("{\"name\": \"TITLE\", \"type\": 4, \"value\": \"Song B\"}"), std::string::npos) << r.out;

    // The same as text, into a pipe: one line per title change, no carriage
    // returns; double-buffered (the default) and single-buffered alike.
    for (const char* buffering : {"", "--single-buffer"}) {
        std::vector<std::string> args = {"stream", url(peer, "/live")};
        if (*buffering) args.push_back(buffering);
        Outcome text = run(args);
        ASSERT_EQ(text.code, 0) << buffering << text.err;
        EXPECT_NE(text.out.find("title: Artist A - Song A\ntitle: Artist B - Song B\n"), std::string::npos)
            << buffering << text.out;
        EXPECT_NE(text.out.find("  icy-name: Test \"Radio\"\n"), std::string::npos) << text.out;
        EXPECT_EQ(text.out.find('\r'), std::string::npos);
    }
    const fs::path single = dir_ / "single.mp3";
    r = run({"stream", url(peer, "/live"), "--out", single.string(), "--single-buffer"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(slurp(single), slurp(out)) << "single- and double-buffered bodies differ";
}

TEST_F(HostStream, LiveLineOnATerminal) {
    std::string wire = streamBytes(0, 1000) + metaBlock("StreamTitle='Live One - Now';") + streamBytes(1000, 10);
    std::atomic<ScriptedPeer*> self{nullptr};  // set once the peer runs; read by its handler
    ScriptedPeer peer([&](int fd, int) {
        self.load()->readRequest(fd);
        ScriptedPeer::sendAll(fd, "ICY 200 OK\r\nicy-metaint: 1000\r\n\r\n" + wire);
    });
    self = &peer;
    const hostrun::Screen tty = hostrun::runOnTerminal({"stream", url(peer, "/")});
    const std::string& screen = tty.text;
    const int status = tty.status;
    ASSERT_TRUE(WIFEXITED(status)) << screen;
    EXPECT_EQ(WEXITSTATUS(status), 0) << screen;
    EXPECT_NE(screen.find("\r\033[KLive One - Now  "), std::string::npos) << screen;
    EXPECT_NE(screen.find(" bytes  "), std::string::npos) << screen;
}

TEST_F(HostStream, StopsAfterTheGivenSeconds) {
    std::atomic<ScriptedPeer*> self{nullptr};  // set once the peer runs; read by its handler
    ScriptedPeer peer([&](int fd, int) {
        self.load()->readRequest(fd);
        if (!ScriptedPeer::sendAll(fd, "HTTP/1.0 200 OK\r\n\r\n")) return;
        const std::string block(4096, 'z');
        for (int i = 0; i < 200000; ++i) {
            if (!ScriptedPeer::sendAll(fd, block)) return;
            usleep(1000);
        }
    });
    self = &peer;
    Outcome r = run({"stream", url(peer, "/endless"), "--seconds", "0.5", "--json"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("\"result\": \"RESULT_OK\""), std::string::npos) << r.out;
}

TEST_F(HostStream, OutputFileIsNeverReplacedOrFollowed) {
    std::atomic<ScriptedPeer*> self{nullptr};  // set once the peer runs; read by its handler
    ScriptedPeer peer([&](int fd, int) {
        self.load()->readRequest(fd);
        ScriptedPeer::sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nnew");
    });
    self = &peer;
    const fs::path existing = dir_ / "existing";
    { std::ofstream(existing) << "old"; }
    const fs::path victim = dir_ / "victim";
    { std::ofstream(victim) << "keep"; }
    const fs::path link = dir_ / "link";
    fs::create_symlink(victim, link);

    Outcome r = run({"stream", url(peer, "/"), "--out", existing.string()});
    EXPECT_EQ(r.code, 6) << r.err;
    EXPECT_EQ(slurp(existing), "old");
    r = run({"stream", url(peer, "/"), "--out", link.string(), "--force"});
    EXPECT_EQ(r.code, 6) << r.err;
    EXPECT_EQ(slurp(victim), "keep") << "nothing is written through a link";
    r = run({"stream", url(peer, "/"), "--out", existing.string(), "--force"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(slurp(existing), "new");
    // A failed stream leaves no file behind.
    const fs::path broken = dir_ / "broken";
    r = run({"stream", "http://127.0.0.1:" + std::to_string(closedPort()) + "/", "--out", broken.string()});
    EXPECT_EQ(r.code, 12);
    EXPECT_FALSE(fs::exists(broken));
}

// Polls (1 ms steps, up to `seconds`) until `ready` holds.
template <class Ready>
bool waitUntil(Ready ready, double seconds = 10) {
    for (int i = 0; i < seconds * 1000; ++i) {
        if (ready()) return true;
        usleep(1000);
    }
    return ready();
}

// The hidden file a recording into `target` is written to, or "".
std::string partFileOf(const fs::path& target) {
    for (const auto& e : fs::directory_iterator(target.parent_path()))
        if (e.path().filename().string().rfind("." + target.filename().string(), 0) == 0) return e.path().string();
    return "";
}

// Ctrl-C or SIGTERM while recording: the bytes so far land in the file
// under its name, the report is printed, the exit is 128 + the signal;
// with the server flowing, and with it stalled (the reader stuck inside the
// library), alike; no hidden file is left.
TEST_F(HostStream, InterruptedRecordingIsKept) {
    const std::string header = "HTTP/1.0 200 OK\r\n\r\n";
    std::atomic<ScriptedPeer*> self{nullptr};  // set once the peer runs; read by its handler
    ScriptedPeer peer([&](int fd, int) {
        std::string request = self.load()->readRequest(fd);
        if (request.compare(0, 10, "GET /stall") == 0) {
            // Enough for several whole blocks of the reads ahead, then nothing.
            ScriptedPeer::sendAll(fd, header + streamBytes(0, 1 << 20));
            ScriptedPeer::waitForClose(fd, 20000);
            return;
        }
        if (!ScriptedPeer::sendAll(fd, header)) return;
        for (size_t at = 0; at < (size_t(1) << 30); at += 4096) {
            if (!ScriptedPeer::sendAll(fd, streamBytes(at, 4096))) return;
            usleep(200);
        }
    });
    self = &peer;
    struct Row {
        const char* path;
        int signo;
    } rows[] = {{"/flow", SIGINT}, {"/flow", SIGTERM}, {"/stall", SIGINT}, {"/stall", SIGTERM}};
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.path) + " " + std::to_string(row.signo));
        const fs::path out = dir_ / "recording.mp3";
        fs::remove(out);
        hostrun::Running running = hostrun::start(dir_, {"stream", url(peer, row.path), "--out", out.string(),
                                                         "--timeout", "20000"});
        // Some bytes in, then the signal.
        ASSERT_TRUE(waitUntil([&] {
            const std::string part = partFileOf(out);
            std::error_code ec;
            return !part.empty() && fs::file_size(part, ec) >= 65536 && !ec;
        })) << "the recording never began";
        const auto sent = std::chrono::steady_clock::now();
        kill(running.pid, row.signo);
        Outcome r = hostrun::finish(running);
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
        EXPECT_EQ(r.code, 128 + row.signo) << r.err;
        EXPECT_LT(took, 2.0) << "the signal did not end the run promptly";
        ASSERT_TRUE(fs::exists(out)) << r.err;
        const std::string body = slurp(out);
        EXPECT_GE(body.size(), 65536u);
        EXPECT_TRUE(body == streamBytes(0, body.size())) << "the recording is not the stream's first bytes";
        EXPECT_NE(r.out.find(": HTTP 200, " + std::to_string(body.size()) + " bytes in "), std::string::npos) << r.out;
        EXPECT_EQ(partFileOf(out), "") << "a hidden part file was left";
    }
}

// Title lines reach a pipe or file as they change, not at the end: seen
// while the program still runs, and kept when it is killed.
TEST_F(HostStream, TitleLinesAreFlushedAsTheyCome) {
    std::atomic<ScriptedPeer*> self{nullptr};  // set once the peer runs; read by its handler
    ScriptedPeer peer([&](int fd, int) {
        self.load()->readRequest(fd);
        // The title early, then enough for the reads ahead to hand it over.
        ScriptedPeer::sendAll(fd, "ICY 200 OK\r\nicy-metaint: 1000\r\n\r\n" + streamBytes(0, 1000) +
                                      metaBlock("StreamTitle='Early - Bird';") + streamBytes(1000, 1 << 20));
        ScriptedPeer::waitForClose(fd, 20000);
    });
    self = &peer;
    const fs::path text = dir_ / "titles.txt";
    hostrun::Start start;
    start.stdoutPath = text.string();
    hostrun::Running running = hostrun::start(dir_, {"stream", url(peer, "/"), "--timeout", "20000"}, start);
    EXPECT_TRUE(waitUntil([&] { return slurp(text).find("title: Early - Bird\n") != std::string::npos; }, 5))
        << slurp(text);
    kill(running.pid, SIGKILL);
    hostrun::finish(running);
    EXPECT_NE(slurp(text).find("title: Early - Bird\n"), std::string::npos) << slurp(text);
}

// --seconds ends the run at that time whatever the server does: stalled
// before its header or in the body; the report gives the real time.
TEST_F(HostStream, SecondsIsATimeLimit) {
    std::atomic<ScriptedPeer*> self{nullptr};  // set once the peer runs; read by its handler
    ScriptedPeer peer([&](int fd, int) {
        std::string request = self.load()->readRequest(fd);
        // Enough for several whole blocks of the reads ahead, then nothing.
        if (request.compare(0, 9, "GET /body") == 0)
            ScriptedPeer::sendAll(fd, "HTTP/1.0 200 OK\r\n\r\n" + streamBytes(0, 1 << 20));
        ScriptedPeer::waitForClose(fd, 20000);
    });
    self = &peer;
    struct Row {
        const char* path;
        int code;
        bool bytes;  // some came
    } rows[] = {{"/body", 0, true}, {"/header", 14, false}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.path);
        const auto begun = std::chrono::steady_clock::now();
        Outcome r = run({"stream", url(peer, row.path), "--seconds", "1", "--timeout", "20000", "--json"});
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
        EXPECT_EQ(r.code, row.code) << r.err;
        EXPECT_LT(took, 3.0);
        const nlohmann::json doc = nlohmann::json::parse(r.out, nullptr, false);
        ASSERT_FALSE(doc.is_discarded()) << r.out;
        EXPECT_EQ(doc["bytes"].get<long long>() > 0, row.bytes) << r.out;
        EXPECT_GE(doc["seconds"].get<double>(), 1.0);
        EXPECT_LT(doc["seconds"].get<double>(), 2.0);
        EXPECT_EQ(doc["exit"], row.code);
    }
    Outcome text = run({"stream", url(peer, "/body"), "--seconds", "0.5", "--timeout", "20000"});
    EXPECT_EQ(text.code, 0) << text.err;
    EXPECT_NE(text.out.find(" bytes in 0.5 s"), std::string::npos) << text.out;
}

// Titles in UTF-8 pass as they are and Latin-1 ones are converted, in the
// JSON report and, in a UTF-8 locale, in the text; elsewhere one "?" stands
// for each character the terminal cannot show.
TEST_F(HostStream, TitlesKeepTheirCharacters) {
    std::atomic<ScriptedPeer*> self{nullptr};  // set once the peer runs; read by its handler
    ScriptedPeer peer([&](int fd, int) {
        self.load()->readRequest(fd);
        // One title in each fill of 4 KiB (the reader sees the last of a fill).
        ScriptedPeer::sendAll(fd, "ICY 200 OK\r\nicy-metaint: 5000\r\nicy-name: Caf\xc3\xa9 Radio\r\n\r\n" +
                                      streamBytes(0, 5000) + metaBlock("StreamTitle='Mot\xc3\xb6rhead - Ace';") +
                                      streamBytes(5000, 5000) + metaBlock("StreamTitle='Mot\xf6rhead - Ace of';") +
                                      streamBytes(10000, 5000));
    });
    self = &peer;
    Outcome json = run({"stream", url(peer, "/"), "--json"});
    ASSERT_EQ(json.code, 0) << json.err;
    const nlohmann::json doc = nlohmann::json::parse(json.out, nullptr, false);
    ASSERT_FALSE(doc.is_discarded()) << json.out;
    EXPECT_EQ(doc["titles"], nlohmann::json::parse("[\"Mot\xc3\xb6rhead - Ace\", \"Mot\xc3\xb6rhead - Ace of\"]"))
        << json.out;
    struct Row {
        const char* locale;
        const char* first;
        const char* second;
        const char* name;
    } rows[] = {
        {"C.UTF-8", "title: Mot\xc3\xb6rhead - Ace\n", "title: Mot\xc3\xb6rhead - Ace of\n", "icy-name: Caf\xc3\xa9 Radio"},
        {"C", "title: Mot?rhead - Ace\n", "title: Mot?rhead - Ace of\n", "icy-name: Caf? Radio"},
    };
    for (const Row& row : rows) {
        hostrun::Start start;
        start.environment = {{"LC_ALL", row.locale}};
        Outcome text = hostrun::run(dir_, {"stream", url(peer, "/")}, start);
        ASSERT_EQ(text.code, 0) << text.err;
        EXPECT_NE(text.out.find(row.first), std::string::npos) << row.locale << "\n" << text.out;
        EXPECT_NE(text.out.find(row.second), std::string::npos) << row.locale << "\n" << text.out;
        EXPECT_NE(text.out.find(row.name), std::string::npos) << row.locale << "\n" << text.out;
    }
}

// The credentials of the address are masked in every form it may take.
TEST_F(HostStream, CredentialsNeverShowWhateverTheAddressForm) {
    std::atomic<ScriptedPeer*> self{nullptr};  // set once the peer runs; read by its handler
    ScriptedPeer peer([&](int fd, int) {
        self.load()->readRequest(fd);
        ScriptedPeer::sendAll(fd, "HTTP/1.1 404 Not Found\r\n\r\n");
    });
    self = &peer;
    const std::string at = "127.0.0.1:" + std::to_string(peer.port());
    struct Row {
        std::string url;
        std::string shown;
    } rows[] = {
        {"http:\\\\user:hunter2@" + at + "/x?next=http://elsewhere/", "http:\\\\user:***@" + at + "/x?next=http://"},
        {"http://hunter2@" + at + "/x", "http://***@" + at + "/x"},
        {"http://user:p@hunter2@" + at + "/x", "http://user:***@" + at + "/x"},
    };
    for (const Row& row : rows) {
        for (bool json : {false, true}) {
            std::vector<std::string> args = {"stream", row.url};
            if (json) args.push_back("--json");
            Outcome r = run(args);
            EXPECT_EQ(r.code, 13) << r.err;
            EXPECT_EQ((r.out + r.err).find("hunter2"), std::string::npos) << r.out << r.err;
            EXPECT_NE((json ? r.out : r.err).find(json ? nlohmann::json(row.shown).dump().substr(1, row.shown.size())
                                                      : row.shown),
                      std::string::npos)
                << r.out << r.err;
        }
    }
    // An address the library cannot read (a "/" typed into the password):
    // nothing of the password shows either.
    for (bool json : {false, true}) {
        std::vector<std::string> args = {"stream", "http://user:hun/ter2@" + at + "/x"};
        if (json) args.push_back("--json");
        Outcome r = run(args);
        EXPECT_EQ(r.code, 10) << r.err;
        EXPECT_EQ((r.out + r.err).find("ter2"), std::string::npos) << r.out << r.err;
        EXPECT_EQ((r.out + r.err).find("hun"), std::string::npos) << r.out << r.err;
    }
}

// "--out -" writes the body to standard output (the report to standard
// error); "--out /dev/null" discards it.
TEST_F(HostStream, DashAndTheNullDeviceAsOutput) {
    std::atomic<ScriptedPeer*> self{nullptr};  // set once the peer runs; read by its handler
    ScriptedPeer peer([&](int fd, int) {
        self.load()->readRequest(fd);
        ScriptedPeer::sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n" + streamBytes(0, 5000));
    });
    self = &peer;
    Outcome dash = run({"stream", url(peer, "/"), "--out", "-"});
    ASSERT_EQ(dash.code, 0) << dash.err;
    EXPECT_TRUE(dash.out == streamBytes(0, 5000)) << "standard output holds something else than the body";
    EXPECT_NE(dash.err.find("HTTP 200, 5000 bytes"), std::string::npos) << dash.err;
    Outcome null = run({"stream", url(peer, "/"), "--out", "/dev/null"});
    EXPECT_EQ(null.code, 0) << null.err;
    EXPECT_NE(null.out.find("HTTP 200, 5000 bytes"), std::string::npos) << null.out;
    EXPECT_EQ(run({"stream", url(peer, "/"), "--out", "-", "--json"}).code, 2);
}

// The proxy as other clients take it: --proxy with or without "http://",
// else http_proxy for http addresses unless no_proxy exempts the host; a
// failure through a proxy names it.
TEST_F(HostStream, ProxiesFromTheOptionAndTheEnvironment) {
    std::atomic<ScriptedPeer*> self{nullptr};  // set once the peer runs; read by its handler
    ScriptedPeer proxy([&](int fd, int) {
        self.load()->readRequest(fd);
        ScriptedPeer::sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    });
    self = &proxy;
    std::atomic<ScriptedPeer*> originSelf{nullptr};
    ScriptedPeer origin([&](int fd, int) {
        originSelf.load()->readRequest(fd);
        ScriptedPeer::sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    });
    originSelf = &origin;
    const std::string target = "http://127.0.0.1:" + std::to_string(origin.port()) + "/song";
    const std::string viaProxy = "GET " + target + " HTTP/1.1";
    const std::string proxyAt = "127.0.0.1:" + std::to_string(proxy.port());
    struct Row {
        std::vector<std::string> args;
        std::vector<std::pair<std::string, std::string>> env;
        bool proxied;
    } rows[] = {
        {{"--proxy", "http://" + proxyAt}, {}, true},
        {{"--proxy=" + proxyAt + "/"}, {}, true},
        {{}, {{"http_proxy", "http://" + proxyAt}}, true},
        {{}, {{"http_proxy", "http://" + proxyAt}, {"no_proxy", "example.org,127.0.0.1"}}, false},
        {{}, {{"http_proxy", "http://" + proxyAt}, {"no_proxy", "*"}}, false},
        {{}, {{"HTTP_PROXY", "http://" + proxyAt}}, false},
        {{}, {{"https_proxy", "http://" + proxyAt}}, false},
        {{"--proxy", ""}, {{"http_proxy", "http://" + proxyAt}}, false},
    };
    for (const Row& row : rows) {
        std::vector<std::string> args = {"stream", target};
        args.insert(args.end(), row.args.begin(), row.args.end());
        hostrun::Start start;
        start.environment = row.env;
        const size_t before = proxy.requests().size(), originBefore = origin.requests().size();
        Outcome r = hostrun::run(dir_, args, start);
        const std::string label = (row.args.empty() ? row.env[0].first : row.args[0]) + " " + std::to_string(row.proxied);
        EXPECT_EQ(r.code, 0) << label << "\n" << r.err;
        ASSERT_EQ(proxy.requests().size(), before + (row.proxied ? 1 : 0)) << label;
        ASSERT_EQ(origin.requests().size(), originBefore + (row.proxied ? 0 : 1)) << label;
        if (row.proxied) {
            EXPECT_EQ(proxy.requests().back().rfind(viaProxy, 0), 0u) << proxy.requests().back();
        }
    }
    const std::string closed = "127.0.0.1:" + std::to_string(closedPort());
    hostrun::Start start;
    start.environment = {{"http_proxy", "http://user:hunter2@" + closed}};
    Outcome r = hostrun::run(dir_, {"stream", target}, start);
    EXPECT_EQ(r.code, 12) << r.err;
    EXPECT_NE(r.err.find("cannot connect (RESULT_NET_CONNECT_FAILED) through the proxy http://user:***@" + closed +
                         " (from http_proxy)"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("hunter2"), std::string::npos) << r.err;
    EXPECT_EQ(run({"stream", target, "--proxy", "socks5://" + proxyAt}).code, 2);
}

// --json gives a document on every outcome, naming the exit code.
TEST_F(HostStream, JsonOnEveryOutcome) {
    std::atomic<ScriptedPeer*> self{nullptr};  // set once the peer runs; read by its handler
    ScriptedPeer peer([&](int fd, int) {
        self.load()->readRequest(fd);
        ScriptedPeer::sendAll(fd, "HTTP/1.1 404 Not Found\r\n\r\n");
    });
    self = &peer;
    const fs::path existing = dir_ / "existing";
    {
        std::ofstream(existing) << "x";
    }
    struct Row {
        std::vector<std::string> args;
        int code;
        const char* result;
    } rows[] = {
        {{"stream", "ftp://example.org/"}, 10, "RESULT_INVALID_PARAM"},
        {{"stream", "http://no-such-host.invalid/"}, 11, "RESULT_NET_HOST_NOT_FOUND"},
        {{"stream", "http://127.0.0.1:" + std::to_string(closedPort()) + "/"}, 12, "RESULT_NET_CONNECT_FAILED"},
        {{"stream", url(peer, "/gone")}, 13, "RESULT_FILE_NOT_FOUND"},
        {{"stream", url(peer, "/gone"), "--out", existing.string()}, 6, "RESULT_OK"},
    };
    for (const Row& row : rows) {
        std::vector<std::string> args = row.args;
        args.push_back("--json");
        Outcome r = run(args);
        EXPECT_EQ(r.code, row.code) << r.err;
        const nlohmann::json doc = nlohmann::json::parse(r.out, nullptr, false);
        ASSERT_FALSE(doc.is_discarded()) << row.args[1] << "\n" << r.out;
        EXPECT_EQ(doc["exit"], row.code) << r.out;
        EXPECT_EQ(doc["result"], row.result) << r.out;
        EXPECT_TRUE(doc["error"].is_string()) << r.out;
        EXPECT_FALSE(r.err.empty());
    }
}

// Redirects: the report and every message name the final address; a
// redirect to another scheme says so; -v shows each request and response
// line with the credentials masked.
TEST_F(HostStream, RedirectsAndTheExchangeAreReported) {
    std::atomic<ScriptedPeer*> self{nullptr};  // set once the peer runs; read by its handler
    ScriptedPeer peer([&](int fd, int) {
        std::string request = self.load()->readRequest(fd);
        const std::string path = request.substr(4, request.find(' ', 4) - 4);
        if (path == "/to-ftp") {
            ScriptedPeer::sendAll(fd, "HTTP/1.1 302 Found\r\nLocation: ftp://example.org/file\r\n\r\n");
        } else if (path == "/to-gone") {
            ScriptedPeer::sendAll(fd, "HTTP/1.1 302 Found\r\nLocation: /gone\r\n\r\n");
        } else if (path == "/to-ok") {
            ScriptedPeer::sendAll(fd, "HTTP/1.1 301 Moved\r\nLocation: /ok\r\n\r\n");
        } else if (path == "/to-secret") {
            ScriptedPeer::sendAll(fd, "HTTP/1.1 302 Found\r\nLocation: http://tavi:s3cret@127.0.0.1:" +
                                          std::to_string(self.load()->port()) + "/ok\r\n\r\n");
        } else if (path == "/ok") {
            ScriptedPeer::sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
        } else {
            ScriptedPeer::sendAll(fd, "HTTP/1.1 404 Not Found\r\n\r\n");
        }
    });
    self = &peer;
    Outcome ftp = run({"stream", url(peer, "/to-ftp")});
    EXPECT_EQ(ftp.code, 13) << ftp.err;
    EXPECT_NE(ftp.err.find("redirected to ftp://example.org/file, which is not followed"), std::string::npos)
        << ftp.err;
    // Not followed as a path of this server, which has none: no 404 (the
    // status and the result, not the digits, which the port may hold).
    EXPECT_EQ(ftp.err.find("HTTP 404"), std::string::npos) << ftp.err;
    EXPECT_EQ(ftp.err.find("NOT_FOUND"), std::string::npos) << ftp.err;

    Outcome gone = run({"stream", url(peer, "/to-gone")});
    EXPECT_EQ(gone.code, 13) << gone.err;
    EXPECT_NE(gone.err.find(url(peer, "/to-gone") + ", redirected to " + url(peer, "/gone") + ": not found (HTTP 404"),
              std::string::npos)
        << gone.err;

    for (const char* path : {"/to-gone", "/to-ok"}) {
        Outcome r = run({"stream", url(peer, path), "--json"});
        const nlohmann::json doc = nlohmann::json::parse(r.out, nullptr, false);
        ASSERT_FALSE(doc.is_discarded()) << r.out;
        EXPECT_EQ(doc["url"], url(peer, path));
        EXPECT_EQ(doc["final_url"], url(peer, std::string(path).replace(0, 4, "/"))) << r.out;
    }
    Outcome ok = run({"stream", url(peer, "/to-ok")});
    EXPECT_EQ(ok.code, 0) << ok.err;
    EXPECT_NE(ok.out.find(url(peer, "/to-ok") + " (redirected to " + url(peer, "/ok") + "): HTTP 200, 2 bytes"),
              std::string::npos)
        << ok.out;

    // -v: the exchange, credentials masked (the Base64 of "tavi:s3cret" is
    // "dGF2aTpzM2NyZXQ=").
    const std::string withCredentials = "http://tavi:s3cret@127.0.0.1:" + std::to_string(peer.port()) + "/to-ok";
    Outcome verbose = run({"stream", withCredentials, "-v"});
    EXPECT_EQ(verbose.code, 0) << verbose.err;
    for (const std::string& line :
         {"* http://127.0.0.1:" + std::to_string(peer.port()) + "/to-ok\n", std::string("> GET /to-ok HTTP/1.1\n"),
          std::string("> Authorization: Basic ***\n"), std::string("< HTTP/1.1 301 Moved\n"),
          std::string("< Location: /ok\n"), std::string("> GET /ok HTTP/1.1\n"), std::string("< HTTP/1.1 200 OK\n"),
          std::string("< Content-Length: 2\n")})
        EXPECT_NE(verbose.err.find(line), std::string::npos) << line << verbose.err;
    EXPECT_EQ(verbose.err.find("s3cret"), std::string::npos) << verbose.err;
    EXPECT_EQ(verbose.err.find("dGF2aTpzM2NyZXQ"), std::string::npos) << verbose.err;
    EXPECT_EQ(run({"stream", url(peer, "/ok")}).err.find("> GET"), std::string::npos) << "the exchange only with -v";

    // Credentials in an address the server sends are masked as well.
    Outcome handedOut = run({"stream", url(peer, "/to-secret"), "-v"});
    EXPECT_NE(handedOut.err.find("< Location: http://tavi:***@127.0.0.1:" + std::to_string(peer.port()) + "/ok\n"), std::string::npos)
        << handedOut.err;
    EXPECT_EQ(handedOut.err.find("s3cret"), std::string::npos) << handedOut.err;
}

// Started with its standard output closed, the program's next descriptor
// would be the connection or the recording: what it prints there must fail
// (exit 6) and never reach the server.
TEST_F(HostStream, ClosedStandardOutputReachesNoOneElse) {
    std::mutex lock;
    std::string afterRequest;  // what the program sent once its request was in
    std::atomic<ScriptedPeer*> self{nullptr};  // set once the peer runs; read by its handler
    ScriptedPeer peer([&](int fd, int) {
        self.load()->readRequest(fd);
        ScriptedPeer::sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n" + streamBytes(0, 5000));
        char buffer[4096];
        for (;;) {
            pollfd entry{fd, POLLIN, 0};
            if (poll(&entry, 1, 10000) <= 0) return;
            const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) return;
            std::lock_guard<std::mutex> hold(lock);
            afterRequest.append(buffer, size_t(n));
        }
    });
    self = &peer;
    const std::vector<std::vector<std::string>> rows = {{"--out", "-"}, {"--json"}, {}};
    for (const std::vector<std::string>& row : rows) {
        std::vector<std::string> args = {"stream", url(peer, "/")};
        args.insert(args.end(), row.begin(), row.end());
        SCOPED_TRACE(args.size() > 2 ? args[2] : "report");
        hostrun::Start start;
        start.closeStdout = true;
        Outcome r = hostrun::run(dir_, args, start);
        EXPECT_EQ(r.code, 6) << r.err;
        EXPECT_NE(r.err.find("standard output"), std::string::npos) << r.err;
        usleep(100000);  // the peer's last reads
        std::lock_guard<std::mutex> hold(lock);
        EXPECT_EQ(afterRequest.size(), 0u) << "bytes of the program's output went to the server";
        afterRequest.clear();
    }
}

// A report that standard output does not take fails the run (exit 6), also
// when the run ends with the reader still stuck on a stalled server.
TEST_F(HostStream, ReportLostToAFullOutputFails) {
    std::atomic<ScriptedPeer*> self{nullptr};  // set once the peer runs; read by its handler
    ScriptedPeer peer([&](int fd, int) {
        std::string request = self.load()->readRequest(fd);
        if (request.compare(0, 9, "GET /done") == 0) {
            ScriptedPeer::sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n" + streamBytes(0, 5000));
            return;
        }
        ScriptedPeer::sendAll(fd, "HTTP/1.0 200 OK\r\n\r\n" + streamBytes(0, 1 << 20));
        ScriptedPeer::waitForClose(fd, 20000);
    });
    self = &peer;
    for (const char* path : {"/done", "/stalled"}) {
        for (bool json : {false, true}) {
            SCOPED_TRACE(std::string(path) + (json ? " --json" : ""));
            std::vector<std::string> args = {"stream", url(peer, path), "--seconds", "1", "--timeout", "20000"};
            if (json) args.push_back("--json");
            hostrun::Start start;
            start.stdoutPath = "/dev/full";
            Outcome r = hostrun::run(dir_, args, start);
            EXPECT_EQ(r.code, 6) << r.err;
            EXPECT_NE(r.err.find("standard output"), std::string::npos) << r.err;
        }
    }
}

// A signal before the server answered: nothing was recorded, so no file is
// made, an earlier one (--force) stays as it was, and no hidden file is left.
TEST_F(HostStream, InterruptedBeforeTheAnswerLeavesTheOutputAlone) {
    std::atomic<int> asked{0};
    std::atomic<ScriptedPeer*> self{nullptr};  // set once the peer runs; read by its handler
    ScriptedPeer peer([&](int fd, int) {
        self.load()->readRequest(fd);
        ++asked;
        ScriptedPeer::waitForClose(fd, 20000);
    });
    self = &peer;
    struct Row {
        int signo;
        bool earlier;  // an earlier recording is there, and --force given
    } rows[] = {{SIGINT, true}, {SIGHUP, false}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.signo);
        const fs::path out = dir_ / "recording.mp3";
        fs::remove(out);
        if (row.earlier) std::ofstream(out) << "earlier";
        std::vector<std::string> args = {"stream", url(peer, "/"), "--out", out.string(), "--timeout", "20000"};
        if (row.earlier) args.push_back("--force");
        const int before = asked.load();
        hostrun::Running running = hostrun::start(dir_, args);
        ASSERT_TRUE(waitUntil([&] { return asked.load() > before; })) << "the request never came";
        kill(running.pid, row.signo);
        Outcome r = hostrun::finish(running);
        EXPECT_EQ(r.code, 128 + row.signo) << r.err;
        EXPECT_NE(r.err.find("interrupted before the server answered"), std::string::npos) << r.err;
        if (row.earlier)
            EXPECT_EQ(slurp(out), "earlier");
        else
            EXPECT_FALSE(fs::exists(out)) << "an empty recording was made";
        EXPECT_EQ(partFileOf(out), "") << "a hidden part file was left";
    }
}

}  // namespace

#endif
