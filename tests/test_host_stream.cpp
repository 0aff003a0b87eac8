// tavi-host stream, run as a user runs it, against a scripted peer in this
// process: each failure class ends with its documented exit code, the body
// lands in the output file without its metadata blocks, titles and tags are
// reported, and the output file is as safe as extract's.
#include <gtest/gtest.h>

#ifndef TAVI_HOST_PROGRAM

TEST(HostStream, Skipped) { GTEST_SKIP() << "tavi-host is not built here (no libsndfile)"; }

#else

#include <fcntl.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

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
    ScriptedPeer* self = nullptr;
    ScriptedPeer peer([&](int fd, int) {
        std::string request = self->readRequest(fd);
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
    ScriptedPeer* self = nullptr;
    ScriptedPeer peer([&](int fd, int) {
        std::string request = self->readRequest(fd);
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
    ScriptedPeer* self = nullptr;
    ScriptedPeer peer([&](int fd, int) {
        self->readRequest(fd);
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
    ScriptedPeer* self = nullptr;
    ScriptedPeer peer([&](int fd, int) {
        self->readRequest(fd);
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
    ScriptedPeer* self = nullptr;
    ScriptedPeer peer([&](int fd, int) {
        self->readRequest(fd);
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
    ScriptedPeer* self = nullptr;
    ScriptedPeer peer([&](int fd, int) {
        self->readRequest(fd);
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

}  // namespace

#endif
