// The network stream file against a scripted peer in this process: address
// parsing, what goes out on the wire (request line, Host, credentials,
// proxy form), and the responses no real server gives on demand (bad status
// lines, 17 redirects, endless or stalled headers, cut metadata blocks,
// chunk sizes that overflow, a close in mid-line). The same behaviours
// against real servers are in test_net_servers.cpp.
#include <gtest/gtest.h>

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "net_peer.h"
#include "tavi.h"

namespace {

using tavitest::ScriptedPeer;

class NetFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        pool.bytesInUse = pool.bytesInUsePeak = 0;
        pool.blocksInUse = pool.blocksInUsePeak = 0;
        saved = TAVI::gGlobal;
        globals.host = nullptr;
        globals.memPool = &pool;
        TAVI::gGlobal = &globals;
        savedTimeout = TAVI_Net_Timeout;
        ASSERT_EQ(TAVI_Net_SetTimeout(2000), RESULT_OK);
    }
    void TearDown() override {
        EXPECT_EQ(TAVI_Net_SetProxy(nullptr), RESULT_OK);
        EXPECT_EQ(TAVI::NetFile::shutDown(), RESULT_OK);
        EXPECT_EQ(TAVI_Net_SetTimeout(savedTimeout), RESULT_OK);
        EXPECT_EQ(pool.bytesInUse, 0) << "pool memory left behind";
        TAVI::gGlobal = saved;
    }

    static std::string url(const ScriptedPeer& peer, const std::string& path) {
        return "http://127.0.0.1:" + std::to_string(peer.port()) + path;
    }

    // Reads the whole body through the base class; *result gets the code
    // that ended it.
    static std::string readAll(TAVI::File& file, TAVI_RESULT* result, unsigned int step = 1000) {
        std::string out;
        std::vector<char> buffer(step);
        for (;;) {
            unsigned int got = 0;
            TAVI_RESULT r = file.read(buffer.data(), 1, step, &got);
            out.append(buffer.data(), got);
            if (r != RESULT_OK) {
                *result = r;
                return out;
            }
        }
    }

    std::string tag(TAVI::NetFile& file, const char* name, int index = 0) {
        TAVI::Metadata* list = nullptr;
        EXPECT_EQ(file.getMetadata(&list), RESULT_OK);
        TAVI_TAG t{};
        if (list->getTag(name, index, &t) != RESULT_OK) return "<none>";
        return std::string(static_cast<const char*>(t.value));
    }

    int tagCount(TAVI::NetFile& file) {
        TAVI::Metadata* list = nullptr;
        EXPECT_EQ(file.getMetadata(&list), RESULT_OK);
        int n = 0;
        EXPECT_EQ(list->getNumTags(&n, nullptr), RESULT_OK);
        return n;
    }

    // The body through the primitive, `step` bytes asked per call.
    static std::string readPrimitive(TAVI::NetFile& file, TAVI_RESULT* result, unsigned int step) {
        std::string out;
        std::vector<char> buffer(step);
        for (;;) {
            unsigned int got = 0;
            TAVI_RESULT r = file.reallyRead(buffer.data(), step, &got);
            EXPECT_LE(got, step);
            out.append(buffer.data(), got);
            if (r != RESULT_OK) {
                *result = r;
                return out;
            }
            EXPECT_GT(got, 0u) << "RESULT_OK comes with bytes";
        }
    }

    TAVI::MemPool pool;
    EngineGlobals globals;
    EngineGlobals* saved = nullptr;
    int savedTimeout = 5000;
};

// A peer that answers every request with the same bytes.
ScriptedPeer::Handler answer(ScriptedPeer*& self, std::string response) {
    return [&self, response](int fd, int) {
        self->readRequest(fd);
        ScriptedPeer::sendAll(fd, response);
    };
}

// ---------------------------------------------------------------------------
// Addresses.

TEST(NetFileUrl, ParsesTheTable) {
    struct Row {
        std::string url;
        TAVI_RESULT result;
        const char* host;
        unsigned short port;
        const char* path;
        const char* credentials;
        bool mms;
        bool secure;
    };
    const Row rows[] = {
        {"http://example.org", RESULT_OK, "example.org", 80, "/", "", false, false},
        {"HTTP://Example.org/a/b.mp3", RESULT_OK, "Example.org", 80, "/a/b.mp3", "", false, false},
        {"http:\\\\host\\x", RESULT_OK, "host", 80, "/\\x", "", false, false},
        {"http://host:8000/live", RESULT_OK, "host", 8000, "/live", "", false, false},
        {"http://host:8000", RESULT_OK, "host", 8000, "/", "", false, false},
        {"http://user:pw@host/x", RESULT_OK, "host", 80, "/x", "dXNlcjpwdw==", false, false},
        {"http://user:p@ss@host:81/x", RESULT_OK, "host", 81, "/x", "dXNlcjpwQHNz", false, false},
        {"http://host/a b.mp3  ", RESULT_OK, "host", 80, "/a b.mp3", "", false, false},
        {"http://host/x@y", RESULT_OK, "host", 80, "/x@y", "", false, false},  // "@" in the path is no credentials
        {"http://host?q=a@b", RESULT_OK, "host", 80, "/?q=a@b", "", false, false},
        {"http://host:81?q=1", RESULT_OK, "host", 81, "/?q=1", "", false, false},
        {"http://host/a.mp3#t=10", RESULT_OK, "host", 80, "/a.mp3", "", false, false},  // the fragment stays here
        {"http://host#x", RESULT_OK, "host", 80, "/", "", false, false},
        {"https://host/s", RESULT_OK, "host", 443, "/s", "", false, true},
        {"HTTPS:\\\\host\\s", RESULT_OK, "host", 443, "/\\s", "", false, true},
        {"https://host:8443/s", RESULT_OK, "host", 8443, "/s", "", false, true},
        {"mms://host/s", RESULT_OK, "host", 80, "/s", "", true, false},
        {"http://host:65535/", RESULT_OK, "host", 65535, "/", "", false, false},
        // A port is its value, however many digits write it.
        {"http://h:00000080/", RESULT_OK, "h", 80, "/", "", false, false},
        {"http://h:" + std::string(300, '0') + "8000/x", RESULT_OK, "h", 8000, "/x", "", false, false},
        {"http://h:0000/", RESULT_INVALID_PARAM, "", 0, "", "", false, false},
        {"http://h:0065536/", RESULT_INVALID_PARAM, "", 0, "", "", false, false},
        // Hosts: a name, an IPv4 address or a bracketed IPv6 literal, and
        // nothing that would carry white space into the request.
        {"http://b.test  ", RESULT_OK, "b.test", 80, "/", "", false, false},
        {"http://10.0.0.1:81/", RESULT_OK, "10.0.0.1", 81, "/", "", false, false},
        {"http://my_host.example./", RESULT_OK, "my_host.example.", 80, "/", "", false, false},
        {"http://[::1]/", RESULT_OK, "[::1]", 80, "/", "", false, false},
        {"https://u:p@[2001:db8::7]:8443/s?q", RESULT_OK, "[2001:db8::7]", 8443, "/s?q", "dTpw", false, true},
        {"http://[::ffff:10.0.0.1]:81", RESULT_OK, "[::ffff:10.0.0.1]", 81, "/", "", false, false},
        {"http://b.test /x", RESULT_INVALID_PARAM, "", 0, "", "", false, false},
        {"http://x HTTP/1.0/", RESULT_INVALID_PARAM, "", 0, "", "", false, false},
        {"http://a..b/", RESULT_INVALID_PARAM, "", 0, "", "", false, false},
        {"http://h<t>/", RESULT_INVALID_PARAM, "", 0, "", "", false, false},
        {"http://[::1/", RESULT_INVALID_PARAM, "", 0, "", "", false, false},
        {"http://[::1]x/", RESULT_INVALID_PARAM, "", 0, "", "", false, false},
        {"http://[g::1]/", RESULT_INVALID_PARAM, "", 0, "", "", false, false},
        {"http://[]/", RESULT_INVALID_PARAM, "", 0, "", "", false, false},
        {"http://::1/", RESULT_INVALID_PARAM, "", 0, "", "", false, false},
        {"http://host:65536/", RESULT_INVALID_PARAM, "", 0, "", "", false, false},
        {"http://host:/x", RESULT_INVALID_PARAM, "", 0, "", "", false, false},
        {"http://host:0/x", RESULT_INVALID_PARAM, "", 0, "", "", false, false},
        {"http://host:80x/", RESULT_INVALID_PARAM, "", 0, "", "", false, false},
        {"http://:80/", RESULT_INVALID_PARAM, "", 0, "", "", false, false},
        {"http:///x", RESULT_INVALID_PARAM, "", 0, "", "", false, false},
        {"ftp://host/", RESULT_INVALID_PARAM, "", 0, "", "", false, false},
        {"host/x", RESULT_INVALID_PARAM, "", 0, "", "", false, false},
        {"http://host/x\r\nEvil: 1", RESULT_INVALID_PARAM, "", 0, "", "", false, false},
        {"http://host/x\ty", RESULT_INVALID_PARAM, "", 0, "", "", false, false},
        {"http://host/x\x7f", RESULT_INVALID_PARAM, "", 0, "", "", false, false},
        {"http://ho\nst/", RESULT_INVALID_PARAM, "", 0, "", "", false, false},
        // IPv6 literals keep their brackets; the port follows "]".
        {"http://[::1]:8000/x", RESULT_OK, "[::1]", 8000, "/x", "", false, false},
        {"http://[2001:db8::7]/", RESULT_OK, "[2001:db8::7]", 80, "/", "", false, false},
        {"https://u:p@[::ffff:127.0.0.1]?q", RESULT_OK, "[::ffff:127.0.0.1]", 443, "/?q", "dTpw", false, true},
        {"http://[::1", RESULT_INVALID_PARAM, "", 0, "", "", false, false},
        {"http://[::1]x/", RESULT_INVALID_PARAM, "", 0, "", "", false, false},
        {"http://[::1]:/", RESULT_INVALID_PARAM, "", 0, "", "", false, false},
        {"http://[1.2.3.4]/", RESULT_INVALID_PARAM, "", 0, "", "", false, false},
        {"http://[::g]/", RESULT_INVALID_PARAM, "", 0, "", "", false, false},
        {"http://[]/", RESULT_INVALID_PARAM, "", 0, "", "", false, false},
    };
    for (const Row& row : rows) {
        char host[256] = "unchanged", path[2048] = "unchanged", credentials[64] = "unchanged";
        unsigned short port = 1;
        bool mms = true, secure = true;
        EXPECT_EQ(TAVI::NetFile::parseUrl(row.url.c_str(), host, 256, credentials, 64, &port, path, 2048, &mms,
                                          &secure),
                  row.result)
            << row.url;
        if (row.result != RESULT_OK) continue;
        EXPECT_STREQ(host, row.host) << row.url;
        EXPECT_EQ(port, row.port) << row.url;
        EXPECT_STREQ(path, row.path) << row.url;
        EXPECT_STREQ(credentials, row.credentials) << row.url;
        EXPECT_EQ(mms, row.mms) << row.url;
        EXPECT_EQ(secure, row.secure) << row.url;
    }
}

TEST(NetFileUrl, RefusesWhatDoesNotFit) {
    char host[16], path[16], credentials[8];
    unsigned short port = 0;
    EXPECT_EQ(TAVI::NetFile::parseUrl("http://a-very-long-host-name/", host, 16, nullptr, 0, &port, path, 16, nullptr),
              RESULT_INVALID_PARAM);
    EXPECT_EQ(TAVI::NetFile::parseUrl("http://h/a-very-long-path-here", host, 16, nullptr, 0, &port, path, 16,
                                      nullptr),
              RESULT_INVALID_PARAM);
    EXPECT_EQ(TAVI::NetFile::parseUrl("http://user:password@h/", host, 16, credentials, 8, &port, path, 16, nullptr),
              RESULT_INVALID_PARAM);
    EXPECT_EQ(TAVI::NetFile::parseUrl(nullptr, host, 16, nullptr, 0, &port, path, 16, nullptr), RESULT_INVALID_PARAM);
    EXPECT_EQ(TAVI::NetFile::parseUrl("http://h/", host, -1, nullptr, 0, &port, path, 16, nullptr),
              RESULT_INVALID_PARAM);
}

// ---------------------------------------------------------------------------
// Opening: refusals before anything is sent.

TEST_F(NetFileTest, RefusedAddressesSendNothing) {
    ScriptedPeer* self = nullptr;
    ScriptedPeer peer(answer(self, "HTTP/1.1 200 OK\r\n\r\n"));
    self = &peer;
    const std::string base = "127.0.0.1:" + std::to_string(peer.port());
    struct Row {
        std::string url;
        TAVI_RESULT result;
    };
    // Without TLS an https address is refused too (with TLS it makes a
    // handshake, which test_file_net_tls covers).
    const bool tls = TAVI_Net_TLSAvailable();
    const Row rows[] = {
        {tls ? "mms://" + base + "/" : "https://" + base + "/", RESULT_UNSUPPORTED},
        {"mms://" + base + "/", RESULT_UNSUPPORTED},
        {"http://" + base + "/x\r\nX-Evil: 1", RESULT_INVALID_PARAM},
        {"http://" + base + "/" + std::string(9000, 'a'), RESULT_INVALID_PARAM},
        {"gopher://" + base + "/", RESULT_INVALID_PARAM},
        {"http://127.0.0.1 :" + std::to_string(peer.port()) + "/", RESULT_INVALID_PARAM},
    };
    for (const Row& row : rows) {
        TAVI::NetFile file;
        EXPECT_EQ(file.open(row.url.c_str(), 0, false, nullptr), row.result) << row.url.substr(0, 60);
        EXPECT_EQ(file.socketHandle, TAVI_NET_NO_SOCKET);
    }
    TAVI::NetFile file;
    EXPECT_EQ(file.open(nullptr, 0, false, nullptr), RESULT_INVALID_PARAM);
    EXPECT_EQ(peer.accepted(), 0) << "nothing may reach the server";
}

// ---------------------------------------------------------------------------
// What goes out.

TEST_F(NetFileTest, RequestCarriesPathHostAndCredentials) {
    ScriptedPeer* self = nullptr;
    ScriptedPeer peer(answer(self, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"));
    self = &peer;
    const std::string port = std::to_string(peer.port());
    TAVI::NetFile file;
    ASSERT_EQ(file.open(("http://user:pw@127.0.0.1:" + port + "/a b/c.mp3").c_str(), 0, false, nullptr), RESULT_OK);
    ASSERT_EQ(file.close(), RESULT_OK);
    ASSERT_EQ(file.open(("http://127.0.0.1:" + port).c_str(), 0, false, nullptr), RESULT_OK);
    ASSERT_EQ(file.close(), RESULT_OK);
    const std::vector<std::string> requests = peer.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0], "GET /a%20b/c.mp3 HTTP/1.1\r\n"
                           "Host: 127.0.0.1:" + port + "\r\n"
                           "User-Agent: TAVI/4.83\r\n"
                           "Icy-MetaData:1\r\n"
                           "Authorization: Basic dXNlcjpwdw==\r\n"
                           "Connection: close\r\n\r\n");
    EXPECT_EQ(requests[1].substr(0, 16), "GET / HTTP/1.1\r\n");
    EXPECT_EQ(requests[1].find("Authorization"), std::string::npos) << "no credentials, no line";
}

TEST_F(NetFileTest, ProxyRequestNamesTheTargetWithoutCredentials) {
    ScriptedPeer* self = nullptr;
    ScriptedPeer proxy(answer(self, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"));
    self = &proxy;
    ASSERT_EQ(TAVI_Net_SetProxy(("proxyuser:proxypw@127.0.0.1:" + std::to_string(proxy.port())).c_str()), RESULT_OK);
    TAVI::NetFile file;
    // The target does not exist: everything goes to the proxy.
    ASSERT_EQ(file.open("HTTP://me:secret@radio.invalid:8000/live stream", 0, false, nullptr), RESULT_OK);
    TAVI_RESULT end = RESULT_OK;
    EXPECT_EQ(readAll(file, &end), "ok");
    EXPECT_EQ(end, RESULT_END_OF_FILE);
    ASSERT_EQ(file.close(), RESULT_OK);
    const std::vector<std::string> requests = proxy.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0], "GET http://radio.invalid:8000/live%20stream HTTP/1.1\r\n"
                           "Host: radio.invalid:8000\r\n"
                           "User-Agent: TAVI/4.83\r\n"
                           "Icy-MetaData:1\r\n"
                           "Proxy-Authorization: Basic cHJveHl1c2VyOnByb3h5cHc=\r\n"
                           "Authorization: Basic bWU6c2VjcmV0\r\n"
                           "Connection: close\r\n\r\n");
}

TEST_F(NetFileTest, ProxyRequestKeepsTheBracketsOfAnIpv6Target) {
    ScriptedPeer* self = nullptr;
    ScriptedPeer proxy(answer(self, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"));
    self = &proxy;
    ASSERT_EQ(TAVI_Net_SetProxy(("127.0.0.1:" + std::to_string(proxy.port())).c_str()), RESULT_OK);
    for (const char* url : {"http://[2001:db8::1]:8000/live", "http://[2001:db8::1]/live"}) {
        TAVI::NetFile file;
        ASSERT_EQ(file.open(url, 0, false, nullptr), RESULT_OK) << url;
        ASSERT_EQ(file.close(), RESULT_OK);
    }
    const std::vector<std::string> requests = proxy.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].substr(0, requests[0].find("\r\nUser-Agent")),
              "GET http://[2001:db8::1]:8000/live HTTP/1.1\r\nHost: [2001:db8::1]:8000");
    EXPECT_EQ(requests[1].substr(0, requests[1].find("\r\nUser-Agent")),
              "GET http://[2001:db8::1]/live HTTP/1.1\r\nHost: [2001:db8::1]");
}

// A break in a body of known length continues with a ranged request; the
// server's answer decides whether it is the same resource. Each row: the
// first response (cut after its head and 1000 body bytes), the validator
// the second request must carry, the second response, and how it ends.
TEST_F(NetFileTest, ResumeTable) {
    std::string body(3000, '\0');
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 23);
    const std::string rest = body.substr(1000);
    auto chunk = [](const std::string& data) {
        char size[16];
        snprintf(size, sizeof size, "%zx\r\n", data.size());
        return size + data + "\r\n";
    };
    struct Row {
        const char* what;
        std::string first;      // head; 1000 body bytes follow, then the connection ends
        std::string ifRange;    // the If-Range line expected, "" none
        std::string second;     // the whole second response
        TAVI_RESULT end;
        size_t delivered;
    };
    const std::string head200 = "HTTP/1.1 200 OK\r\nContent-Length: 3000\r\n";
    const Row rows[] = {
        {"strong ETag, 206", head200 + "ETag: \"v1\"\r\nLast-Modified: Mon, 01 Jan 2024 00:00:00 GMT\r\n\r\n",
         "If-Range: \"v1\"",
         "HTTP/1.1 206 Partial Content\r\nContent-Length: 2000\r\nContent-Range: bytes 1000-2999/3000\r\n\r\n" +
             rest,
         RESULT_END_OF_FILE, 3000},
        {"weak ETag: Last-Modified instead", head200 + "ETag: W/\"v1\"\r\nLast-Modified: Mon, 01 Jan 2024 00:00:00 GMT\r\n\r\n",
         "If-Range: Mon, 01 Jan 2024 00:00:00 GMT",
         "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 1000-2999/3000\r\nContent-Length: 2000\r\n\r\n" +
             rest,
         RESULT_END_OF_FILE, 3000},
        {"chunked 206 continues chunked", head200 + "\r\n", "",
         "HTTP/1.1 206 Partial Content\r\nTransfer-Encoding: chunked\r\nContent-Range: bytes 1000-2999/3000\r\n\r\n" +
             chunk(rest.substr(0, 700)) + chunk(rest.substr(700)) + "0\r\n\r\n",
         RESULT_END_OF_FILE, 3000},
        {"200: another version", head200 + "ETag: \"v1\"\r\n\r\n", "If-Range: \"v1\"",
         "HTTP/1.1 200 OK\r\nContent-Length: 3000\r\nETag: \"v2\"\r\n\r\n" + body, RESULT_NET_RESOURCE_CHANGED, 1000},
        {"206 from elsewhere", head200 + "\r\n", "",
         "HTTP/1.1 206 Partial Content\r\nContent-Length: 2000\r\nContent-Range: bytes 0-1999/3000\r\n\r\n" +
             body.substr(0, 2000),
         RESULT_NET_RESOURCE_CHANGED, 1000},
        {"206 of another total", head200 + "\r\n", "",
         "HTTP/1.1 206 Partial Content\r\nContent-Length: 2000\r\nContent-Range: bytes 1000-2999/3001\r\n\r\n" +
             rest,
         RESULT_NET_RESOURCE_CHANGED, 1000},
        {"206 of a range that stops short", head200 + "\r\n", "",
         "HTTP/1.1 206 Partial Content\r\nContent-Length: 1000\r\nContent-Range: bytes 1000-1999/3000\r\n\r\n" +
             rest.substr(0, 1000),
         RESULT_NET_RESOURCE_CHANGED, 1000},
        {"206 whose length is not its range's", head200 + "\r\n", "",
         "HTTP/1.1 206 Partial Content\r\nContent-Length: 500\r\nContent-Range: bytes 1000-2999/3000\r\n\r\n" +
             rest.substr(0, 500),
         RESULT_NET_RESOURCE_CHANGED, 1000},
        {"206 with metadata blocks the first had not", head200 + "\r\n", "",
         "HTTP/1.1 206 Partial Content\r\nicy-metaint: 100\r\nContent-Range: bytes 1000-2999/3000\r\n\r\n" + rest,
         RESULT_NET_RESOURCE_CHANGED, 1000},
        {"206 without Content-Range", head200 + "\r\n", "",
         "HTTP/1.1 206 Partial Content\r\nContent-Length: 2000\r\n\r\n" + rest, RESULT_NET_RESOURCE_CHANGED, 1000},
        // A server or cache that ignores If-Range sends a range of what it
        // has now; the validators it sends with it tell the versions apart.
        {"206 of another version by its ETag", head200 + "ETag: \"v1\"\r\n\r\n", "If-Range: \"v1\"",
         "HTTP/1.1 206 Partial Content\r\nContent-Length: 2000\r\nContent-Range: bytes 1000-2999/3000\r\n"
         "ETag: \"v2\"\r\n\r\n" + rest,
         RESULT_NET_RESOURCE_CHANGED, 1000},
        {"206 of another version by its Last-Modified",
         head200 + "ETag: W/\"v1\"\r\nLast-Modified: Mon, 01 Jan 2024 00:00:00 GMT\r\n\r\n",
         "If-Range: Mon, 01 Jan 2024 00:00:00 GMT",
         "HTTP/1.1 206 Partial Content\r\nContent-Length: 2000\r\nContent-Range: bytes 1000-2999/3000\r\n"
         "Last-Modified: Tue, 02 Jan 2024 00:00:00 GMT\r\n\r\n" + rest,
         RESULT_NET_RESOURCE_CHANGED, 1000},
        {"206 of another weak ETag", head200 + "ETag: W/\"v1\"\r\n\r\n", "",
         "HTTP/1.1 206 Partial Content\r\nContent-Length: 2000\r\nContent-Range: bytes 1000-2999/3000\r\n"
         "ETag: W/\"v2\"\r\n\r\n" + rest,
         RESULT_NET_RESOURCE_CHANGED, 1000},
        {"206 repeating the first validators", head200 + "ETag: \"v1\"\r\nLast-Modified: Mon, 01 Jan 2024 00:00:00 GMT\r\n\r\n",
         "If-Range: \"v1\"",
         "HTTP/1.1 206 Partial Content\r\nContent-Length: 2000\r\nContent-Range: bytes 1000-2999/3000\r\n"
         "ETag: \"v1\"\r\nLast-Modified: Mon, 01 Jan 2024 00:00:00 GMT\r\n\r\n" + rest,
         RESULT_END_OF_FILE, 3000},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ScriptedPeer* self = nullptr;
        ScriptedPeer peer([&](int fd, int index) {
            self->readRequest(fd);
            ScriptedPeer::sendAll(fd, index == 0 ? row.first + body.substr(0, 1000) : row.second);
        });
        self = &peer;
        TAVI::NetFile file;
        ASSERT_EQ(file.setReconnect(2, 50), RESULT_OK);
        ASSERT_EQ(file.open(url(peer, "/f").c_str(), 0, false, nullptr), RESULT_OK);
        TAVI_RESULT end = RESULT_OK;
        const std::string got = readPrimitive(file, &end, 700);
        EXPECT_EQ(end, row.end);
        EXPECT_EQ(got.size(), row.delivered);
        EXPECT_TRUE(got == body.substr(0, row.delivered)) << "the bytes differ";
        ASSERT_EQ(file.close(), RESULT_OK);
        const std::vector<std::string> requests = peer.requests();
        ASSERT_EQ(requests.size(), 2u) << "one attempt: another answer would not be the resource either";
        EXPECT_EQ(requests[0].find("Range"), std::string::npos) << "the first request asks for the whole";
        EXPECT_NE(requests[1].find("\r\nRange: bytes=1000-\r\n"), std::string::npos) << requests[1];
        if (row.ifRange.empty()) {
            EXPECT_EQ(requests[1].find("If-Range"), std::string::npos) << requests[1];
        } else {
            EXPECT_NE(requests[1].find("\r\n" + row.ifRange + "\r\n"), std::string::npos) << requests[1];
        }
    }
}

// A kept connection that the server closed after the body: the ranged
// request of a seek goes out again on a new one.
TEST_F(NetFileTest, SeekOnAKeptConnectionTheServerClosedConnectsAgain) {
    ScriptedPeer* self = nullptr;
    ScriptedPeer peer([&](int fd, int index) {
        const std::string request = self->readRequest(fd);
        if (index == 0) {
            ScriptedPeer::sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nAccept-Ranges: bytes\r\n\r\n0123456789");
        } else {
            ScriptedPeer::sendAll(fd, "HTTP/1.1 206 Partial Content\r\nContent-Length: 6\r\n"
                                      "Content-Range: bytes 4-9/10\r\n\r\n456789");
        }
    });
    self = &peer;
    TAVI::NetFile file;
    ASSERT_EQ(file.setRangeSeeking(true), RESULT_OK);
    ASSERT_EQ(file.open(url(peer, "/f").c_str(), 0, false, nullptr), RESULT_OK);
    ASSERT_TRUE(file.seekable);
    TAVI_RESULT end = RESULT_OK;
    EXPECT_EQ(readPrimitive(file, &end, 64), "0123456789");
    EXPECT_EQ(end, RESULT_END_OF_FILE);
    ASSERT_EQ(file.reallySeek(4), RESULT_OK);
    EXPECT_EQ(readPrimitive(file, &end, 64), "456789");
    EXPECT_EQ(end, RESULT_END_OF_FILE);
    ASSERT_EQ(file.close(), RESULT_OK);
    const std::vector<std::string> requests = peer.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_NE(requests[0].find("\r\nConnection: keep-alive\r\n"), std::string::npos) << requests[0];
    EXPECT_NE(requests[1].find("\r\nRange: bytes=4-\r\n"), std::string::npos) << requests[1];
}

// A kept connection is the redirect target's: a seek that asks the
// address given to open again never goes out on it, so that another server
// never gets the origin's request or its credentials.
TEST_F(NetFileTest, SeekAfterARedirectAsksTheOriginAgain) {
    ScriptedPeer* targetSelf = nullptr;
    ScriptedPeer target([&](int fd, int) {
        // Keeps the connection for as many requests as come on it.
        for (;;) {
            const std::string request = targetSelf->readRequest(fd);
            if (request.find("\r\n\r\n") == std::string::npos) return;
            const bool ranged = request.find("\r\nRange: bytes=4-\r\n") != std::string::npos;
            ScriptedPeer::sendAll(fd, ranged ? "HTTP/1.1 206 Partial Content\r\nContent-Length: 6\r\n"
                                               "Content-Range: bytes 4-9/10\r\n\r\n456789"
                                             : "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nAccept-Ranges: bytes\r\n\r\n"
                                               "0123456789");
        }
    });
    targetSelf = &target;
    ScriptedPeer* originSelf = nullptr;
    ScriptedPeer origin([&](int fd, int) {
        originSelf->readRequest(fd);
        ScriptedPeer::sendAll(fd, "HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:" + std::to_string(target.port()) +
                                      "/g\r\nContent-Length: 0\r\n\r\n");
    });
    originSelf = &origin;
    TAVI::NetFile file;
    ASSERT_EQ(file.setRangeSeeking(true), RESULT_OK);
    ASSERT_EQ(file.open(("http://user:secret@127.0.0.1:" + std::to_string(origin.port()) + "/f").c_str(), 0, false,
                        nullptr),
              RESULT_OK);
    ASSERT_TRUE(file.seekable);
    TAVI_RESULT end = RESULT_OK;
    EXPECT_EQ(readPrimitive(file, &end, 64), "0123456789");
    EXPECT_EQ(end, RESULT_END_OF_FILE);
    ASSERT_EQ(file.reallySeek(4), RESULT_OK);
    EXPECT_EQ(readPrimitive(file, &end, 64), "456789");
    EXPECT_EQ(end, RESULT_END_OF_FILE);
    ASSERT_EQ(file.close(), RESULT_OK);
    EXPECT_EQ(origin.requests().size(), 2u) << "the seek asks the origin again";
    const std::string targetHost = "\r\nHost: 127.0.0.1:" + std::to_string(target.port()) + "\r\n";
    for (const std::string& request : target.requests()) {
        if (request.empty()) continue;  // the client's close
        EXPECT_EQ(request.rfind("GET /g ", 0), 0u) << request;
        EXPECT_NE(request.find(targetHost), std::string::npos) << request;
        EXPECT_EQ(request.find("Authorization"), std::string::npos) << request;
    }
}

// A server that takes every connection and sends nothing more: the
// attempts end (each connect counts, since none brings a byte) with the
// failure, never in a loop.
// A ranged answer without a length that ends early has not ended the
// resource: the next connection continues from where it stopped.
TEST_F(NetFileTest, ResumedBodyEndingEarlyIsResumedAgain) {
    std::string body(3000, '\0');
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('A' + i % 19);
    ScriptedPeer* self = nullptr;
    ScriptedPeer peer([&](int fd, int index) {
        self->readRequest(fd);
        if (index == 0) {
            ScriptedPeer::sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 3000\r\n\r\n" + body.substr(0, 1000));
        } else if (index == 1) {
            ScriptedPeer::sendAll(fd, "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 1000-2999/3000\r\n\r\n" +
                                          body.substr(1000, 700));
        } else {
            ScriptedPeer::sendAll(fd, "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 1700-2999/3000\r\n\r\n" +
                                          body.substr(1700) + "trailing bytes past the range");
        }
    });
    self = &peer;
    TAVI::NetFile file;
    ASSERT_EQ(file.setReconnect(2, 10), RESULT_OK);
    ASSERT_EQ(file.open(url(peer, "/f").c_str(), 0, false, nullptr), RESULT_OK);
    TAVI_RESULT end = RESULT_OK;
    EXPECT_TRUE(readPrimitive(file, &end, 512) == body);
    EXPECT_EQ(end, RESULT_END_OF_FILE);
    EXPECT_EQ(file.reconnects, 2u);
    ASSERT_EQ(file.close(), RESULT_OK);
    const std::vector<std::string> requests = peer.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_NE(requests[2].find("\r\nRange: bytes=1700-\r\n"), std::string::npos) << requests[2];
}

TEST_F(NetFileTest, ReconnectsThatBringNothingEndTheAttempts) {
    ScriptedPeer* self = nullptr;
    ScriptedPeer peer([&](int fd, int index) {
        self->readRequest(fd);
        if (index == 0) ScriptedPeer::sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789");
    });
    self = &peer;
    TAVI::NetFile file;
    ASSERT_EQ(file.setReconnect(4, 10), RESULT_OK);
    ASSERT_EQ(file.open(url(peer, "/f").c_str(), 0, false, nullptr), RESULT_OK);
    TAVI_RESULT end = RESULT_OK;
    EXPECT_EQ(readPrimitive(file, &end, 64), "0123456789");
    EXPECT_NE(end, RESULT_OK);
    EXPECT_NE(end, RESULT_END_OF_FILE);
    ASSERT_EQ(file.close(), RESULT_OK);
    EXPECT_EQ(peer.accepted(), 5) << "the first connection and four attempts";
    EXPECT_EQ(file.setReconnect(-1, 0), RESULT_INVALID_PARAM);
}

TEST_F(NetFileTest, RedirectsResolveAgainstTheCurrentAddress) {
    // Each row: the Location the first answer gives, the request line and
    // Host the second request must carry.
    struct Row {
        std::string location;
        std::string requestLine;
    };
    ScriptedPeer* self = nullptr;
    std::string location;
    ScriptedPeer peer([&](int fd, int index) {
        self->readRequest(fd);
        if (index % 2 == 0) {
            ScriptedPeer::sendAll(fd, "HTTP/1.1 302 Found\r\nX-Other: 1\r\nlocation:" + location + "\r\n\r\n");
        } else {
            ScriptedPeer::sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
        }
    });
    self = &peer;
    const std::string port = std::to_string(peer.port());
    const Row rows[] = {
        {"/stream", "GET /stream HTTP/1.1"},
        {" next.mp3", "GET /dir/next.mp3 HTTP/1.1"},
        {"../up.mp3", "GET /dir/../up.mp3 HTTP/1.1"},
        {"?page=2", "GET /dir/first.mp3?page=2 HTTP/1.1"},
        {"http://127.0.0.1:" + port + "/abs", "GET /abs HTTP/1.1"},
        {"//127.0.0.1:" + port + "/noscheme", "GET /noscheme HTTP/1.1"},
        {"127.0.0.1:" + port + "/bare", "GET /dir/127.0.0.1:" + port + "/bare HTTP/1.1"},
    };
    size_t seen = 0;
    for (const Row& row : rows) {
        location = row.location;
        TAVI::NetFile file;
        ASSERT_EQ(file.open(("http://127.0.0.1:" + port + "/dir/first.mp3?x=/y").c_str(), 0, false, nullptr),
                  RESULT_OK)
            << row.location;
        EXPECT_EQ(file.httpStatus, 200);
        ASSERT_EQ(file.close(), RESULT_OK);
        const std::vector<std::string> requests = peer.requests();
        ASSERT_EQ(requests.size(), seen + 2);
        const std::string& second = requests[seen + 1];
        EXPECT_EQ(second.substr(0, second.find("\r\n")), row.requestLine) << row.location;
        EXPECT_NE(second.find("Host: 127.0.0.1:" + port + "\r\n"), std::string::npos) << row.location;
        seen += 2;
    }
}

TEST_F(NetFileTest, RedirectTargetsAreTrimmedCheckedAndOfHttpOnly) {
    // Through a proxy the target's host goes into the request line as it
    // stands, so a host that is not a name, an address or a bracketed
    // literal must never get there; nor may another scheme be asked of the
    // proxy (or the server) as a path.
    struct Row {
        std::string location;
        TAVI_RESULT result;
        std::string request;  // the first two lines of the second request; "" for none
    };
    const Row rows[] = {
        {"http://b.test/ok", RESULT_OK, "GET http://b.test/ok HTTP/1.1\r\nHost: b.test\r\n"},
        {"http://b.test  \t", RESULT_OK, "GET http://b.test/ HTTP/1.1\r\nHost: b.test\r\n"},
        {"http://b.test:8080 ", RESULT_OK, "GET http://b.test:8080/ HTTP/1.1\r\nHost: b.test:8080\r\n"},
        {"http://[::1]:8080/v6", RESULT_OK, "GET http://[::1]:8080/v6 HTTP/1.1\r\nHost: [::1]:8080\r\n"},
        {"http://x HTTP/1.0/", RESULT_HTTP_ERROR, ""},
        {"http://b.test\" x/", RESULT_HTTP_ERROR, ""},
        {"ftp://b.test/x", RESULT_HTTP_ERROR, ""},
        {"mailto:x", RESULT_HTTP_ERROR, ""},
        {"Gopher+1://b.test/", RESULT_HTTP_ERROR, ""},
    };
    for (const Row& row : rows) {
        ScriptedPeer* self = nullptr;
        ScriptedPeer proxy([&](int fd, int index) {
            self->readRequest(fd);
            ScriptedPeer::sendAll(fd, index == 0 ? "HTTP/1.1 302 Found\r\nLocation: " + row.location + "\r\n\r\n"
                                                 : std::string("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"));
        });
        self = &proxy;
        ASSERT_EQ(TAVI_Net_SetProxy(("127.0.0.1:" + std::to_string(proxy.port())).c_str()), RESULT_OK);
        TAVI::NetFile file;
        EXPECT_EQ(file.open("http://a.test/dir/start", 0, false, nullptr), row.result) << row.location;
        EXPECT_EQ(file.close(), RESULT_OK);
        const std::vector<std::string> requests = proxy.requests();
        if (row.request.empty()) {
            EXPECT_EQ(requests.size(), 1u) << "not followed: " << row.location;
        } else {
            ASSERT_EQ(requests.size(), 2u) << row.location;
            EXPECT_EQ(requests[1].substr(0, row.request.size()), row.request) << row.location;
        }
    }
}

TEST_F(NetFileTest, CredentialsStayWithTheirHostAndPort) {
    // The first peer redirects to a second one on another port, which
    // redirects back: only requests to the first carry the credentials.
    ScriptedPeer* selfB = nullptr;
    ScriptedPeer* selfA = nullptr;
    std::string toA;
    ScriptedPeer b([&](int fd, int) {
        selfB->readRequest(fd);
        ScriptedPeer::sendAll(fd, "HTTP/1.1 301 Moved\r\nLocation: " + toA + "\r\n\r\n");
    });
    selfB = &b;
    ScriptedPeer a([&](int fd, int index) {
        selfA->readRequest(fd);
        if (index == 0) {
            ScriptedPeer::sendAll(fd, "HTTP/1.1 307 Moved\r\nLocation: http://127.0.0.1:" +
                                          std::to_string(b.port()) + "/b\r\n\r\n");
        } else {
            ScriptedPeer::sendAll(fd, "HTTP/1.1 200 OK\r\n\r\n");
        }
    });
    selfA = &a;
    toA = "http://127.0.0.1:" + std::to_string(a.port()) + "/back";
    TAVI::NetFile file;
    ASSERT_EQ(file.open(("http://u:p@127.0.0.1:" + std::to_string(a.port()) + "/a").c_str(), 0, false, nullptr),
              RESULT_OK);
    ASSERT_EQ(file.close(), RESULT_OK);
    ASSERT_EQ(a.requests().size(), 2u);
    ASSERT_EQ(b.requests().size(), 1u);
    EXPECT_NE(a.requests()[0].find("Authorization: Basic dTpw"), std::string::npos);
    EXPECT_EQ(b.requests()[0].find("Authorization"), std::string::npos) << "never to another port";
    EXPECT_NE(a.requests()[1].find("Authorization: Basic dTpw"), std::string::npos) << "back at the origin";
}

TEST_F(NetFileTest, SixteenRedirectsAreFollowedNotSeventeen) {
    for (int chain : {16, 17}) {
        ScriptedPeer* self = nullptr;
        ScriptedPeer peer([&](int fd, int index) {
            self->readRequest(fd);
            if (index < chain) {
                ScriptedPeer::sendAll(fd, "HTTP/1.0 302 Found\r\nLocation: /hop" + std::to_string(index + 1) +
                                              "\r\n\r\n");
            } else {
                ScriptedPeer::sendAll(fd, "HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n");
            }
        });
        self = &peer;
        TAVI::NetFile file;
        TAVI_RESULT r = file.open(url(peer, "/start").c_str(), 0, false, nullptr);
        if (chain == 16) {
            EXPECT_EQ(r, RESULT_OK);
            ASSERT_EQ(file.close(), RESULT_OK);
        } else {
            EXPECT_EQ(r, RESULT_HTTP_ERROR);
            EXPECT_EQ(file.socketHandle, TAVI_NET_NO_SOCKET) << "a failed open closes its connection";
        }
        EXPECT_EQ(peer.accepted(), chain == 16 ? 17 : 17);
    }
}

// ---------------------------------------------------------------------------
// Status lines and headers.

TEST_F(NetFileTest, StatusTable) {
    struct Row {
        std::string response;
        TAVI_RESULT result;
        int status;
    };
    const Row rows[] = {
        {"HTTP/1.1 200 OK\r\n\r\n", RESULT_OK, 200},
        {"ICY 200 OK\r\n\r\n", RESULT_OK, 200},
        {"HTTP/1.1 204 No Content\r\n\r\n", RESULT_HTTP_ERROR, 204},
        {"HTTP/1.1 304 Not Modified\r\n\r\n", RESULT_HTTP_ERROR, 304},
        {"HTTP/1.1 401 Unauthorized\r\n\r\n", RESULT_HTTP_ACCESS_DENIED, 401},
        {"HTTP/1.1 403 Forbidden\r\n\r\n", RESULT_HTTP_ACCESS_DENIED, 403},
        {"HTTP/1.1 404 Not Found\r\n\r\n", RESULT_FILE_NOT_FOUND, 404},
        {"HTTP/1.1 407 Proxy\r\n\r\n", RESULT_HTTP_PROXY_AUTH_REQUIRED, 407},
        {"HTTP/1.1 408 Timeout\r\n\r\n", RESULT_HTTP_TIMEOUT, 408},
        {"HTTP/1.1 500 Error\r\n\r\n", RESULT_HTTP_SERVER_ERROR, 500},
        {"HTTP/1.1 503 Busy\r\n\r\n", RESULT_HTTP_SERVER_ERROR, 503},
        {"HTTP/1.1 505 Version\r\n\r\n", RESULT_HTTP_SERVER_ERROR, 505},
        {"HTTP/1.1 506 Other\r\n\r\n", RESULT_HTTP_ERROR, 506},
        {"HTTP/1.1 302 Found\r\n\r\n", RESULT_HTTP_ERROR, 302},             // no Location
        {"HTTP/1.1 302 Found\r\nX-A: 1\r\n", RESULT_HTTP_ERROR, 302},        // ends before any Location
        {"HTTP/1.1 301 Moved\r\nLocation: /next\r\n", RESULT_HTTP_ERROR, 301},  // ends before the blank line
        {"HTTP/1.1 302 Found\r\nLocation: \r\n\r\n", RESULT_HTTP_ERROR, 302},  // empty Location
        {"HTTP/1.1 302 Found\r\nLocation: http://:1/\r\n\r\n", RESULT_HTTP_ERROR, 302},  // cannot be parsed
        {"HTTP/1.1 302 Found\r\nLocation: ftp://x/\r\n\r\n", RESULT_HTTP_ERROR, 302},
        {"HTTP/1.1 302 Found\r\nLocation: mms://x/\r\n\r\n", RESULT_HTTP_ERROR, 302},
        {"http/1.1 200 OK\r\n\r\n", RESULT_INVALID_PARAM, 0},
        {"HTTP/1.1 200\r\n\r\n", RESULT_INVALID_PARAM, 0},
        {"SPDY/3 200 OK\r\n\r\n", RESULT_INVALID_PARAM, 0},
        {"", RESULT_INVALID_PARAM, 0},                   // closes without answering
        {"HTTP/1.1 200 O", RESULT_NET_SOCKET_ERROR, 200},  // closes inside the status line: no header end
        {"HTTP/1.1 20", RESULT_INVALID_PARAM, 0},          // closes inside the code
        {"HTTP/1.1 200 OK\r\nContent-Le", RESULT_NET_SOCKET_ERROR, 200},  // closes in mid-line
        {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n", RESULT_NET_SOCKET_ERROR, 200},  // no blank line
        {"HTTP/1.1 200 OK\r\nX: " + std::string(9000, 'x') + "\r\n\r\n", RESULT_HTTP_ERROR, 200},  // line too long
        {"HTTP/1.1 200 OK\r\nX: " + std::string(70000, 'x') + "\r\n\r\n", RESULT_HTTP_ERROR, 200},
        {"HTTP/1.1 200 OK " + std::string(9000, 'x') + "\r\n\r\n", RESULT_HTTP_ERROR, 0},  // status line too long
        {"HTTP/1.1 200 OK" + std::string(1, '\0') + "junk\r\n\r\n", RESULT_HTTP_ERROR, 0},
    };
    for (const Row& row : rows) {
        ScriptedPeer* self = nullptr;
        ScriptedPeer peer(answer(self, row.response));
        self = &peer;
        TAVI::NetFile file;
        EXPECT_EQ(file.open(url(peer, "/").c_str(), 0, false, nullptr), row.result) << row.response.substr(0, 50);
        EXPECT_EQ(file.httpStatus, row.status) << row.response.substr(0, 50);
        if (row.result == RESULT_OK) {
            EXPECT_EQ(file.close(), RESULT_OK);
        } else {
            EXPECT_EQ(file.socketHandle, TAVI_NET_NO_SOCKET);
        }
    }
}

TEST_F(NetFileTest, RequestThatDoesNotFitIsRefused) {
    ScriptedPeer* self = nullptr;
    ScriptedPeer peer(answer(self, "HTTP/1.1 200 OK\r\n\r\n"));
    self = &peer;
    // Both kinds of credentials near their limit: 2 x 4092 Base64 bytes.
    const std::string user(3069, 'u');
    ASSERT_EQ(TAVI_Net_SetProxy((user + "@127.0.0.1:" + std::to_string(peer.port())).c_str()), RESULT_OK);
    TAVI::NetFile file;
    EXPECT_EQ(file.open(("http://" + user + "@example.invalid/").c_str(), 0, false, nullptr), RESULT_INVALID_PARAM);
    EXPECT_EQ(peer.accepted(), 0) << "refused before connecting";
}

TEST_F(NetFileTest, EndlessHeaderIsCutOff) {
    ScriptedPeer* self = nullptr;
    ScriptedPeer peer([&](int fd, int) {
        self->readRequest(fd);
        if (!ScriptedPeer::sendAll(fd, "HTTP/1.1 200 OK\r\n")) return;
        const std::string line = "X-Filler: " + std::string(100, 'f') + "\r\n";
        for (int i = 0; i < 100000; ++i) {
            if (!ScriptedPeer::sendAll(fd, line)) return;
        }
    });
    self = &peer;
    TAVI::NetFile file;
    EXPECT_EQ(file.open(url(peer, "/").c_str(), 0, false, nullptr), RESULT_HTTP_ERROR);
}

TEST_F(NetFileTest, StallInTheHeaderIsATimeout) {
    ASSERT_EQ(TAVI_Net_SetTimeout(150), RESULT_OK);
    ScriptedPeer* self = nullptr;
    ScriptedPeer peer([&](int fd, int) {
        self->readRequest(fd);
        ScriptedPeer::sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nicy-na");
        ScriptedPeer::waitForClose(fd, 3000);
    });
    self = &peer;
    TAVI::NetFile file;
    EXPECT_EQ(file.open(url(peer, "/").c_str(), 0, false, nullptr), RESULT_HTTP_TIMEOUT);
    EXPECT_EQ(file.socketHandle, TAVI_NET_NO_SOCKET);
}

// Sends `bytes` one at a time, `gapMs` apart; false once the other side left.
bool trickle(int fd, const std::string& bytes, int gapMs) {
    for (char c : bytes) {
        if (!ScriptedPeer::sendAll(fd, std::string(1, c))) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(gapMs));
    }
    return true;
}

TEST_F(NetFileTest, TricklingServerCannotStretchTheHeaderPastTheTimeout) {
    // One byte every 100 ms: each receive comes well within the time-out
    // of 1 s, but the status line and header together take 7 s.
    ASSERT_EQ(TAVI_Net_SetTimeout(1000), RESULT_OK);
    const std::string header = "HTTP/1.1 200 OK\r\nServer: slow\r\nicy-name: " + std::string(30, 'n') +
                               "\r\nContent-Length: 2\r\n\r\nok";
    ScriptedPeer* self = nullptr;
    ScriptedPeer peer([&](int fd, int) {
        self->readRequest(fd);
        trickle(fd, header, 100);
    });
    self = &peer;
    TAVI::NetFile file;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(file.open(url(peer, "/").c_str(), 0, false, nullptr), RESULT_HTTP_TIMEOUT);
    const long long ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(ms, 4000) << "the open ended at its deadline, not with the header";
    EXPECT_EQ(file.socketHandle, TAVI_NET_NO_SOCKET);
}

TEST_F(NetFileTest, TricklingProxyCannotStretchItsTunnelAnswer) {
    if (!TAVI_Net_TLSAvailable()) GTEST_SKIP() << "https goes nowhere without TLS";
    ASSERT_EQ(TAVI_Net_SetTimeout(1000), RESULT_OK);
    ScriptedPeer* self = nullptr;
    ScriptedPeer proxy([&](int fd, int) {
        self->readRequest(fd);
        trickle(fd, "HTTP/1.1 200 Connection established\r\nX-Pad: " + std::string(40, 'p') + "\r\n\r\n", 100);
    });
    self = &proxy;
    ASSERT_EQ(TAVI_Net_SetProxy(("127.0.0.1:" + std::to_string(proxy.port())).c_str()), RESULT_OK);
    TAVI::NetFile file;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(file.open("https://radio.invalid/live", 0, false, nullptr), RESULT_HTTP_TIMEOUT);
    const long long ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(ms, 4000) << "the open ended at its deadline, not with the proxy's answer";
    ASSERT_EQ(proxy.requests().size(), 1u);
    EXPECT_EQ(proxy.requests()[0].substr(0, 32), "CONNECT radio.invalid:443 HTTP/1");
}

TEST_F(NetFileTest, EachRedirectStepHasTheWholeTimeout) {
    // Three answers of about 600 ms each: every one within the time-out,
    // all together well past it.
    ASSERT_EQ(TAVI_Net_SetTimeout(1000), RESULT_OK);
    ScriptedPeer* self = nullptr;
    ScriptedPeer peer([&](int fd, int index) {
        self->readRequest(fd);
        const std::string response = index < 2 ? "HTTP/1.1 302 Found\r\nLocation: /hop" + std::to_string(index) +
                                                     "\r\n\r\n"
                                               : std::string("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
        trickle(fd, response, 600 / static_cast<int>(response.size()));
    });
    self = &peer;
    TAVI::NetFile file;
    EXPECT_EQ(file.open(url(peer, "/").c_str(), 0, false, nullptr), RESULT_OK);
    EXPECT_EQ(peer.accepted(), 3);
    EXPECT_EQ(file.close(), RESULT_OK);
}

TEST_F(NetFileTest, HeaderFieldsTable) {
    struct Row {
        const char* path;
        std::string header;
        int serverKind;
        int formatHint;
        unsigned int length;  // reported
        int metaInterval;
        bool chunked;
    };
    const unsigned int none = 0xFFFFFFFFu;
    const Row rows[] = {
        {"/a.ogg", "Content-Length: 12\r\n", 1, 3, 12, 0, false},
        {"/A.OGG", "content-length:12\r\n", 1, 3, 12, 0, false},
        {"/a.MP3", "CONTENT-LENGTH:\t 7 \r\n", 1, 4, 7, 0, false},
        {"/a.wav", "Content-Length: 12\r\n", 1, 0, 12, 0, false},
        {"/a.ogg", "Content-Length: 99999999999\r\n", 1, 3, none, 0, false},  // past 32 bits: not told
        {"/a.ogg", "Content-Length: 4294967295\r\n", 1, 3, none, 0, false},
        {"/a.ogg", "Content-Length: 4294967294\r\n", 1, 3, 4294967294u, 0, false},
        {"/a.ogg", "Content-Length: 0012 \t\r\ncontent-length: 12\r\n", 1, 3, 12, 0, false},  // the same value
        {"/a.ogg", "Content-Length: 7, 7\r\n", 1, 3, 7, 0, false},
        {"/x", "transfer-encoding: chunked\r\nContent-Length: 9\r\n", 1, 0, none, 0, true},
        {"/x", "Transfer-Encoding: identity, Chunked \r\n", 1, 0, none, 0, true},
        {"/x", "Transfer-Encoding: identity\r\n", -1, 4, none, 0, false},
        {"/x.ogg", "icy-metaint:16000\r\nicy-name: Radio\r\n", 2, 4, none, 16000, false},
        {"/x.ogg", "Icy-MetaInt: 8192\r\n", 2, 4, none, 8192, false},
        {"/x", "icy-metaint: -1\r\n", 2, 4, none, 0, false},
        {"/x", "icy-metaint: 4294967296\r\n", 2, 4, none, 0, false},
        // The stream's blocks are taken out whatever the headers' order.
        {"/x.ogg", "Content-Length: 100\r\nicy-metaint: 10\r\n", 1, 3, none, 10, false},  // length holds blocks
        {"/x.ogg", "ice-name: Radio\r\n", 3, 3, none, 0, false},
        {"/x.ogg", "ice-name:Radio\r\n", 3, 3, none, 0, false},
        {"/x.ogg", "", -1, 4, none, 0, false},
        {"/x.ogg", "Server: test\r\nX-icy-name: no\r\n", -1, 4, none, 0, false},
    };
    for (const Row& row : rows) {
        ScriptedPeer* self = nullptr;
        ScriptedPeer peer(answer(self, "HTTP/1.1 200 OK\r\n" + row.header + "\r\n"));
        self = &peer;
        TAVI::NetFile file;
        ASSERT_EQ(file.open(url(peer, row.path).c_str(), 0, false, nullptr), RESULT_OK) << row.header;
        EXPECT_EQ(file.serverKind, row.serverKind) << row.header;
        EXPECT_EQ(file.formatHint, row.formatHint) << row.header;
        EXPECT_EQ(file.reportedLength, row.length) << row.header;
        EXPECT_EQ(file.metaInterval, row.metaInterval) << row.header;
        EXPECT_EQ(file.chunked, row.chunked) << row.header;
        EXPECT_EQ(file.metaBuffer != nullptr, row.metaInterval != 0) << row.header;
        EXPECT_EQ(file.close(), RESULT_OK);
    }
}

TEST_F(NetFileTest, HeadersThatLeaveTheBodyInDoubtFailTheOpen) {
    // Each would otherwise make the body end in the wrong place: a length
    // read as "unknown", a NUL taken for the header's end (what follows
    // delivered as body), a coding the file cannot undo delivered as data.
    const std::string nul(1, '\0');
    struct Row {
        std::string header;
        TAVI_RESULT result;
    };
    const Row rows[] = {
        {"Content-Length: -5\r\n", RESULT_HTTP_ERROR},
        {"Content-Length: 12abc\r\n", RESULT_HTTP_ERROR},
        {"Content-Length: \r\n", RESULT_HTTP_ERROR},
        {"Content-Length: 1 2\r\n", RESULT_HTTP_ERROR},
        {"Content-Length: 99999999999999999999999\r\n", RESULT_HTTP_ERROR},  // past 64 bits
        {"Content-Length: 5\r\nContent-Length: 6\r\n", RESULT_HTTP_ERROR},
        {"Content-Length: 5, 6\r\n", RESULT_HTTP_ERROR},
        {nul + "Content-Length: 3\r\n", RESULT_HTTP_ERROR},
        {"icy-name: a" + nul + "b\r\n", RESULT_HTTP_ERROR},
        {"X-Long: " + std::string(70000, 'x') + "\r\n", RESULT_HTTP_ERROR},
        {"Transfer-Encoding: xchunked\r\n", RESULT_UNSUPPORTED},
        {"Transfer-Encoding: chunkedx\r\n", RESULT_UNSUPPORTED},
        {"Transfer-Encoding: gzip, chunked\r\n", RESULT_UNSUPPORTED},
        {"Transfer-Encoding: chunked, gzip\r\n", RESULT_UNSUPPORTED},
        {"Transfer-Encoding: gzip\r\n", RESULT_UNSUPPORTED},
        {"Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", RESULT_HTTP_ERROR},  // twice
    };
    for (const Row& row : rows) {
        ScriptedPeer* self = nullptr;
        ScriptedPeer peer(answer(self, "HTTP/1.1 200 OK\r\n" + row.header + "\r\n3\r\nabc\r\n0\r\n\r\n"));
        self = &peer;
        TAVI::NetFile file;
        std::string shown = row.header.substr(0, 60);
        for (char& c : shown) c = c == '\0' ? '@' : c;
        EXPECT_EQ(file.open(url(peer, "/").c_str(), 0, false, nullptr), row.result) << shown;
        EXPECT_EQ(file.socketHandle, TAVI_NET_NO_SOCKET) << shown;
    }
}

TEST_F(NetFileTest, HeaderLinesBecomeTags) {
    ScriptedPeer* self = nullptr;
    ScriptedPeer peer(answer(self, "ICY 200 OK\r\n"
                                   "icy-name: First\r\n"
                                   "ICY-NAME:Second\r\n"
                                   "icy-genre:\t Jazz\r\n"
                                   "icy-br:128\r\n"
                                   "ice-audio-info: channels=2\r\n"
                                   "icy-description: A station \r\n"
                                   "ICE-Custom-Field:\tv\r\n"
                                   "icy-metaint: 0\r\n"
                                   "x-icy-name: not one\r\n"
                                   "\r\n"));
    self = &peer;
    TAVI::NetFile file;
    ASSERT_EQ(file.open(url(peer, "/").c_str(), 0, false, nullptr), RESULT_OK);
    EXPECT_EQ(tagCount(file), 8);
    EXPECT_EQ(tag(file, "icy-name", 0), "First");
    EXPECT_EQ(tag(file, "icy-name", 1), "Second") << "each line adds a tag";
    EXPECT_EQ(tag(file, "icy-genre"), "Jazz");
    EXPECT_EQ(tag(file, "icy-br"), "128");
    EXPECT_EQ(tag(file, "ice-audio-info"), "channels=2");
    // Every icy- and ice- line, known or not, under its lower-case name,
    // the white space around the value left out.
    EXPECT_EQ(tag(file, "icy-description"), "A station");
    EXPECT_EQ(tag(file, "ice-custom-field"), "v");
    EXPECT_EQ(tag(file, "icy-metaint"), "0");
    TAVI::Metadata* list = nullptr;
    ASSERT_EQ(file.getMetadata(&list), RESULT_OK);
    TAVI_TAG t{};
    ASSERT_EQ(list->getTag("ice-audio-info", 0, &t), RESULT_OK);
    EXPECT_EQ(t.type, TAVI_TAGTYPE_ICE);
    EXPECT_EQ(t.dataType, TAVI_TAGDATATYPE_STRING);
    EXPECT_EQ(t.valueLength, 11u) << "the text and its terminator";
    ASSERT_EQ(list->getTag("icy-br", 0, &t), RESULT_OK);
    EXPECT_EQ(t.type, TAVI_TAGTYPE_ICY);
    EXPECT_EQ(file.getMetadata(nullptr), RESULT_INVALID_PARAM);
    EXPECT_EQ(file.close(), RESULT_OK);
}

// ---------------------------------------------------------------------------
// Bodies.

TEST_F(NetFileTest, BodiesTable) {
    struct Row {
        const char* name;
        std::string response;  // after the status line
        std::string body;      // what the reader must get
        TAVI_RESULT end;       // the code that ends it
    };
    const Row rows[] = {
        {"length", "Content-Length: 5\r\n\r\nhelloEXTRA", "hello", RESULT_END_OF_FILE},
        {"short", "Content-Length: 10\r\n\r\nhello", "hello", RESULT_NET_SOCKET_ERROR},
        {"until close", "\r\nall of it", "all of it", RESULT_END_OF_FILE},
        {"chunked", "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n1;ext=1\r\n \r\n6\r\nworld!\r\n0\r\n\r\n",
         "hello world!", RESULT_END_OF_FILE},
        {"chunked upper hex", "Transfer-Encoding: chunked\r\n\r\nA\r\n0123456789\r\n0\r\n", "0123456789",
         RESULT_END_OF_FILE},
        {"cut in a chunk", "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n10\r\nwor", "hellowor",
         RESULT_NET_SOCKET_ERROR},
        {"no last chunk", "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n", "hello", RESULT_NET_SOCKET_ERROR},
        {"cut chunk line", "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n1", "hello", RESULT_NET_SOCKET_ERROR},
        {"chunk size overflows", "Transfer-Encoding: chunked\r\n\r\n100000000\r\nxx", "", RESULT_FILE_BAD},
        {"chunk size not hex", "Transfer-Encoding: chunked\r\n\r\nzz\r\nxx", "", RESULT_FILE_BAD},
        // A chunk-size line longer than the line buffer: its extension is
        // discarded and never read as data.
        {"long chunk line", "Transfer-Encoding: chunked\r\n\r\n3;" + std::string(600, 'e') + "\r\nabc\r\n0\r\n\r\n",
         "abc", RESULT_END_OF_FILE},
        // Leading zeros are valid however many: the whole number counts.
        {"many leading zeros",
         "Transfer-Encoding: chunked\r\n\r\n" + std::string(300, '0') + "5\r\nhello\r\n" + std::string(1000, '0') +
             "3 ;x=1\r\nabc\r\n0\r\n\r\n",
         "helloabc", RESULT_END_OF_FILE},
        {"chunk line past 64 KiB", "Transfer-Encoding: chunked\r\n\r\n" + std::string(70000, '0') + "5\r\nhello\r\n",
         "", RESULT_FILE_BAD},
        {"chunk size 0x5", "Transfer-Encoding: chunked\r\n\r\n0x5\r\nhello\r\n0\r\n\r\n", "", RESULT_FILE_BAD},
        {"chunk size then junk", "Transfer-Encoding: chunked\r\n\r\n5 z\r\nhello\r\n0\r\n\r\n", "", RESULT_FILE_BAD},
        {"chunk size with a sign", "Transfer-Encoding: chunked\r\n\r\n+5\r\nhello\r\n0\r\n\r\n", "", RESULT_FILE_BAD},
    };
    for (const Row& row : rows) {
        ScriptedPeer* self = nullptr;
        ScriptedPeer peer(answer(self, "HTTP/1.1 200 OK\r\n" + row.response));
        self = &peer;
        for (unsigned int step : {1u, 3u, 4096u}) {
            TAVI::NetFile file;
            ASSERT_EQ(file.open(url(peer, "/").c_str(), 0, false, nullptr), RESULT_OK) << row.name;
            TAVI_RESULT end = RESULT_OK;
            EXPECT_EQ(readPrimitive(file, &end, step), row.body) << row.name << " step " << step;
            EXPECT_EQ(end, row.end) << row.name << " step " << step;
            unsigned int got = 7;
            char more[8];
            EXPECT_EQ(file.reallyRead(more, sizeof(more), &got), row.end) << "the end stays reported";
            EXPECT_EQ(got, 0u);
            EXPECT_EQ(file.close(), RESULT_OK);
        }
        // Through the buffered reader the same bytes, then the same code.
        TAVI::NetFile file;
        ASSERT_EQ(file.open(url(peer, "/").c_str(), 0, false, nullptr), RESULT_OK) << row.name;
        TAVI_RESULT end = RESULT_OK;
        const std::string body = readAll(file, &end);
        EXPECT_EQ(end, row.end) << row.name;
        EXPECT_EQ(body, row.body) << row.name;
        EXPECT_EQ(file.close(), RESULT_OK);
    }
}

TEST_F(NetFileTest, LengthGivenToOpenNeverStretchesTheBody) {
    // The server sends bytes after its Content-Length; a host that gave
    // open a length of its own gets the window it asked for, never more
    // than the body.
    ScriptedPeer* self = nullptr;
    ScriptedPeer peer(answer(self, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhelloEXTRA"));
    self = &peer;
    struct Row {
        unsigned int length;
        std::string body;
    };
    const Row rows[] = {{0, "hello"}, {3, "hel"}, {5, "hello"}, {100, "hello"}};
    for (const Row& row : rows) {
        TAVI::NetFile file;
        ASSERT_EQ(file.open(url(peer, "/").c_str(), row.length, false, nullptr), RESULT_OK);
        TAVI_RESULT end = RESULT_OK;
        EXPECT_EQ(readAll(file, &end), row.body) << "length " << row.length;
        EXPECT_EQ(end, RESULT_END_OF_FILE) << "length " << row.length;
        EXPECT_EQ(file.close(), RESULT_OK);
    }
}

// An ICY body: `interval` stream bytes, a block, and so on.
std::string metaBlock(const std::string& text) {
    std::string padded = text;
    while (padded.size() % 16) padded += '\0';
    return std::string(1, static_cast<char>(padded.size() / 16)) + padded;
}

std::string streamBytes(size_t from, size_t count) {
    std::string s(count, '\0');
    for (size_t i = 0; i < count; ++i) s[i] = static_cast<char>((from + i) * 31 + 7);
    return s;
}

// A live stream's connection that ends before it repeats the bytes the
// reader has is an attempt that failed, not a reconnect: the counter the
// host reads tells the connections that continued the stream.
TEST_F(NetFileTest, LiveConnectionsThatFailTheSpliceAreNotReconnects) {
    // Bytes that never repeat, so that the overlap has one place only.
    auto live = [](size_t from, size_t count) {
        std::string s(count, '\0');
        for (size_t i = 0; i < count; ++i) {
            uint32_t x = static_cast<uint32_t>(from + i) * 2654435761u;
            x ^= x >> 15;
            s[i] = static_cast<char>(x >> 8);
        }
        return s;
    };
    const std::string head = "ICY 200 OK\r\nicy-name: Live\r\n\r\n";
    ScriptedPeer* self = nullptr;
    ScriptedPeer peer([&](int fd, int index) {
        self->readRequest(fd);
        switch (index) {
            case 0: ScriptedPeer::sendAll(fd, head + live(0, 20000)); break;
            case 1: ScriptedPeer::sendAll(fd, head + live(15000, 100)); break;   // ends inside the overlap
            case 2: ScriptedPeer::sendAll(fd, head + live(12000, 20000)); break; // repeats 8000 bytes
            default: ScriptedPeer::sendAll(fd, head); break;                      // brings nothing
        }
    });
    self = &peer;
    TAVI::NetFile file;
    ASSERT_EQ(file.setReconnect(2, 10), RESULT_OK);
    ASSERT_EQ(file.open(url(peer, "/live").c_str(), 0, false, nullptr), RESULT_OK);
    TAVI_RESULT end = RESULT_OK;
    EXPECT_TRUE(readPrimitive(file, &end, 1000) == live(0, 32000)) << "a repeat or a gap at a seam";
    EXPECT_EQ(end, RESULT_NET_SOCKET_ERROR);
    EXPECT_EQ(file.reconnects, 1u);
    EXPECT_EQ(file.streamGaps, 0u);
    ASSERT_EQ(file.close(), RESULT_OK);
    EXPECT_EQ(peer.requests().size(), 5u) << "two attempts after each break";
}

TEST_F(NetFileTest, BodyPastThe32BitWindowNeverEndsAsComplete) {
    // Positions are 32 bits: a stream holds at most 4294967295 bytes. The
    // position is moved near that end (the record is the host's to read)
    // instead of sending 4 GiB.
    struct Row {
        const char* name;
        std::string header;
        size_t sent;         // body bytes the server sends before it closes
        unsigned int start;  // position set after the open
        size_t delivered;
        TAVI_RESULT end;
    };
    const unsigned int nearEnd = 0xFFFFFFFFu - 10;
    const Row rows[] = {
        {"announced past the window", "Content-Length: 5000000000\r\n", 64, nearEnd, 10, RESULT_FILE_BAD},
        {"unknown length, more to come", "", 64, nearEnd, 10, RESULT_FILE_BAD},
        {"unknown length, ends with the window", "", 10, nearEnd, 10, RESULT_END_OF_FILE},
        {"announced past the window, cut short", "Content-Length: 5000000000\r\n", 64, 0, 64,
         RESULT_NET_SOCKET_ERROR},
        {"announced 4294967295, all of it", "Content-Length: 4294967295\r\n", 10, nearEnd, 10, RESULT_END_OF_FILE},
    };
    for (const Row& row : rows) {
        ScriptedPeer* self = nullptr;
        ScriptedPeer peer(answer(self, "HTTP/1.1 200 OK\r\n" + row.header + "\r\n" + streamBytes(0, row.sent)));
        self = &peer;
        TAVI::NetFile file;
        ASSERT_EQ(file.open(url(peer, "/").c_str(), 0, false, nullptr), RESULT_OK) << row.name;
        EXPECT_EQ(file.reportedLength, 0xFFFFFFFFu) << row.name;
        file.position = row.start;
        if (row.start != 0) file.bodyLeft = row.header.empty() ? ~0ull : file.bodyLeft - row.start;
        TAVI_RESULT end = RESULT_OK;
        EXPECT_EQ(readPrimitive(file, &end, 4096), streamBytes(0, row.delivered)) << row.name;
        EXPECT_EQ(end, row.end) << row.name;
        EXPECT_LE(file.position - row.start, row.delivered) << "the position never wraps: " << row.name;
        EXPECT_EQ(file.close(), RESULT_OK);
    }
}

// The same end of the 32-bit window through the base class, single- and
// double-buffered: every byte of the window is delivered, and then the
// read says whether the stream ended there or goes on past it. The
// record's positions are moved near the end after the first fills instead
// of sending 4 GiB; the bytes keep coming in the order the server sends.
TEST_F(NetFileTest, BufferedReadsAtThe32BitWindowEnd) {
    const unsigned int kLeft = 16383;  // bytes of the window past the moved position
    const unsigned int kMoved = 0xFFFFFFFFu - kLeft;
    struct Row {
        const char* name;
        bool doubled;
        std::string header;
        size_t sent;
        TAVI_RESULT end;
    } rows[] = {
        {"single, unknown length, more to come", false, "", kLeft + 64, RESULT_FILE_BAD},
        {"single, announced past the window", false, "Content-Length: 5000000000\r\n", kLeft + 64, RESULT_FILE_BAD},
        {"single, unknown length, ends with the window", false, "", kLeft, RESULT_END_OF_FILE},
        {"double, unknown length, more to come", true, "", kLeft + 64, RESULT_FILE_BAD},
        {"double, announced past the window", true, "Content-Length: 5000000000\r\n", kLeft + 64, RESULT_FILE_BAD},
        {"double, unknown length, ends with the window", true, "", kLeft, RESULT_END_OF_FILE},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ScriptedPeer* self = nullptr;
        ScriptedPeer peer(answer(self, "HTTP/1.1 200 OK\r\n" + row.header + "\r\n" + streamBytes(0, row.sent)));
        self = &peer;
        TAVI::NetFile file;
        ASSERT_EQ(file.File::init(0, 2048), RESULT_OK);
        ASSERT_EQ(file.open(url(peer, "/").c_str(), 0, false, nullptr), RESULT_OK);
        if (row.doubled) {
            // The switch fills both blocks of the pair (8192 bytes) at once.
            ASSERT_EQ(file.enableDoubleBuffer(4096), RESULT_OK);
            for (int i = 0; i < 5000 && __atomic_load_n(&file.flipBusy, __ATOMIC_ACQUIRE); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            ASSERT_FALSE(__atomic_load_n(&file.flipBusy, __ATOMIC_ACQUIRE));
            ASSERT_EQ(file.requestedEnd, 8192u);
            ASSERT_EQ(file.deliveredEnd, 8192u);
        }
        // Everything moved by the same amount: P at kMoved, the fills
        // ahead of it (none single-buffered) after it.
        const unsigned int fetched = file.requestedEnd;
        file.currentPosition = kMoved;
        file.requestedEnd = kMoved + fetched;
        file.deliveredEnd = kMoved + fetched;
        file.position = kMoved + fetched;
        if (!row.header.empty()) file.bodyLeft -= kMoved;
        TAVI_RESULT end = RESULT_OK;
        const std::string got = readAll(file, &end, 4096);
        EXPECT_EQ(got.size(), kLeft) << "every byte of the window is delivered";
        EXPECT_TRUE(got == streamBytes(0, got.size())) << "the bytes are the stream's, in order";
        EXPECT_EQ(end, row.end);
        EXPECT_EQ(file.currentPosition, 0xFFFFFFFFu) << "the position never wraps";
        unsigned int n = 1;
        char more[16];
        EXPECT_EQ(file.read(more, 1, sizeof more, &n), row.end) << "a read after the end says the same";
        EXPECT_EQ(n, 0u);
        // The buffer still holds the window's last bytes: a step back reads
        // them again.
        ASSERT_EQ(file.seek(-100, 1), RESULT_OK);
        char again[100];
        EXPECT_EQ(file.read(again, 1, sizeof again, &n), RESULT_OK);
        EXPECT_EQ(n, sizeof again);
        EXPECT_TRUE(std::string(again, n) == got.substr(got.size() - 100)) << "the step back read other bytes";
        EXPECT_EQ(file.close(), RESULT_OK);
    }
}

// A stream gets a file thread of its own also when the host keeps its
// name out of the record (copyName cleared): on the shared thread its
// network waits would hold every ordinary file up.
TEST_F(NetFileTest, StreamWithoutItsNameGetsItsOwnThread) {
    ScriptedPeer* self = nullptr;
    ScriptedPeer peer(answer(self, "HTTP/1.1 200 OK\r\nContent-Length: 20000\r\n\r\n" + streamBytes(0, 20000)));
    self = &peer;
    TAVI::NetFile file;
    ASSERT_EQ(file.File::init(0, 2048), RESULT_OK);
    file.copyName = false;
    ASSERT_EQ(file.open(url(peer, "/").c_str(), 0, false, nullptr), RESULT_OK);
    ASSERT_EQ(file.enableDoubleBuffer(4096), RESULT_OK);
    ASSERT_NE(file.fileThread, nullptr);
    EXPECT_EQ(file.fileThread->threadKind, TAVI::FileThread::FILETHREAD_NET);
    EXPECT_TRUE(file.fileThread->exclusive);
    TAVI_RESULT end = RESULT_OK;
    EXPECT_TRUE(readAll(file, &end, 3000) == streamBytes(0, 20000));
    EXPECT_EQ(end, RESULT_END_OF_FILE);
    EXPECT_EQ(file.close(), RESULT_OK);
    EXPECT_EQ(TAVI::File::shutDown(), RESULT_OK);
}

TEST_F(NetFileTest, IcyBlocksAreTakenOutAndTitlesBecomeTags) {
    const size_t interval = 1000;
    std::string wire;
    const std::vector<std::string> blocks = {
        metaBlock("StreamTitle='Artist One - Song One';StreamUrl='http://x/1';"),
        metaBlock(""),  // length byte 0: no change, one byte
        metaBlock("StreamTitle='Solo Name';"),
        metaBlock("StreamTitle='Rock; Roll - It's Fine';"),
        metaBlock("StreamTitle=';"),
        metaBlock("StreamTitle='" + std::string(4000, 'a') + " - " + std::string(60, 'b') + "';"),
    };
    for (size_t i = 0; i < blocks.size(); ++i) wire += streamBytes(i * interval, interval) + blocks[i];
    wire += streamBytes(blocks.size() * interval, 300);
    ASSERT_EQ(static_cast<unsigned char>(blocks.back()[0]), 255u) << "the largest block";

    ScriptedPeer* self = nullptr;
    ScriptedPeer peer(answer(self, "ICY 200 OK\r\nicy-metaint:" + std::to_string(interval) + "\r\n\r\n" + wire));
    self = &peer;
    TAVI::NetFile file;
    ASSERT_EQ(file.open(url(peer, "/live.ogg").c_str(), 0, false, nullptr), RESULT_OK);
    struct Expect {
        std::string artist, title, streamUrl, streamTitle;
    };
    const std::string longTitle = std::string(4000, 'a') + " - " + std::string(60, 'b');
    const std::vector<Expect> after = {
        {"<none>", "<none>", "<none>", "<none>"},
        {"Artist One", "Song One", "http://x/1", "Artist One - Song One"},
        {"Artist One", "Song One", "http://x/1", "Artist One - Song One"},
        // No " - ": TITLE stays, the whole title shows what plays.
        {"Solo Name", "Song One", "http://x/1", "Solo Name"},
        {"Rock; Roll", "It's Fine", "http://x/1", "Rock; Roll - It's Fine"},
        {"", "It's Fine", "http://x/1", ""},  // an end before the start is an empty value
        {std::string(4000, 'a'), std::string(60, 'b'), "http://x/1", longTitle},
    };
    // The primitive itself, so that each call can be checked against the
    // interval: none may cross a block.
    std::string got;
    for (size_t i = 0; i < after.size(); ++i) {
        const size_t want = i < blocks.size() ? interval : 300;
        size_t inInterval = 0;
        while (inInterval < want) {
            char part[4096];
            unsigned int n = 0;
            ASSERT_EQ(file.reallyRead(part, sizeof(part), &n), RESULT_OK) << i;
            ASSERT_GT(n, 0u);
            ASSERT_LE(inInterval + n, interval) << "a read crossed a block";
            got.append(part, n);
            inInterval += n;
        }
        EXPECT_EQ(file.position, got.size()) << "position counts stream bytes only";
        EXPECT_EQ(tag(file, "ARTIST"), after[i].artist) << "after block " << i;
        EXPECT_EQ(tag(file, "TITLE"), after[i].title) << "after block " << i;
        EXPECT_EQ(tag(file, "StreamUrl"), after[i].streamUrl) << "after block " << i;
        EXPECT_EQ(tag(file, "STREAMTITLE"), after[i].streamTitle) << "after block " << i;
    }
    TAVI::Metadata* list = nullptr;
    ASSERT_EQ(file.getMetadata(&list), RESULT_OK);
    int count = 0;
    ASSERT_EQ(list->getNumTags(&count, nullptr), RESULT_OK);
    EXPECT_EQ(count, 5) << "titles are set again in place, not added (the fifth: icy-metaint)";
    unsigned int n = 0;
    char rest[4096];
    EXPECT_EQ(file.reallyRead(rest, sizeof(rest), &n), RESULT_END_OF_FILE);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(got, streamBytes(0, blocks.size() * interval + 300)) << "the data, without any block";
    EXPECT_EQ(file.position, blocks.size() * interval + 300);
    EXPECT_EQ(file.close(), RESULT_OK);
}

}  // namespace

namespace {

TEST_F(NetFileTest, IcyBodyEndsTable) {
    // How an ICY body may end: at a block boundary (regular), inside the
    // length byte's place (regular: nothing of a block came), inside a block
    // or inside the stream bytes.
    struct Row {
        const char* name;
        std::string wire;
        size_t streamBytes;
        TAVI_RESULT end;
    };
    const Row rows[] = {
        {"at a boundary", streamBytes(0, 100), 100, RESULT_END_OF_FILE},
        {"after a block", streamBytes(0, 100) + metaBlock("StreamTitle='a';") + streamBytes(100, 50), 150,
         RESULT_END_OF_FILE},
        {"inside a block", streamBytes(0, 100) + std::string(1, '\2') + "StreamTitle='cu", 100,
         RESULT_NET_SOCKET_ERROR},
        {"length byte only", streamBytes(0, 100) + std::string(1, '\1'), 100, RESULT_NET_SOCKET_ERROR},
    };
    for (const Row& row : rows) {
        ScriptedPeer* self = nullptr;
        ScriptedPeer peer(answer(self, "ICY 200 OK\r\nicy-metaint: 100\r\n\r\n" + row.wire));
        self = &peer;
        TAVI::NetFile file;
        ASSERT_EQ(file.open(url(peer, "/").c_str(), 0, false, nullptr), RESULT_OK) << row.name;
        TAVI_RESULT end = RESULT_OK;
        EXPECT_EQ(readPrimitive(file, &end, 4096), streamBytes(0, row.streamBytes)) << row.name;
        EXPECT_EQ(end, row.end) << row.name;
        EXPECT_EQ(tag(file, "ARTIST"), row.streamBytes == 150 ? "a" : "<none>") << "a cut block sets no tag: " << row.name;
        EXPECT_EQ(file.close(), RESULT_OK);
    }
}

TEST_F(NetFileTest, BrokenBodiesDeliverWhatCameThroughTheBufferedReader) {
    // Every byte that came reaches the host's File::read before the
    // failure, also when the body breaks inside a block of the buffer,
    // with small or large blocks, single- or double-buffered.
    std::string icy = streamBytes(0, 3000) + metaBlock("StreamTitle='A - B';") + streamBytes(3000, 3000) +
                      std::string(1, '\2') + "StreamTitle='cu";
    struct Row {
        const char* name;
        std::string response;
        size_t bytes;
    };
    const Row rows[] = {
        {"short", "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + streamBytes(0, 5000), 5000},
        {"cut in a chunk",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1388\r\n" + streamBytes(0, 5000) + "\r\n2000\r\n" +
             streamBytes(5000, 3000),
         8000},
        {"cut in a metadata block", "ICY 200 OK\r\nicy-metaint: 3000\r\n\r\n" + icy, 6000},
    };
    for (const Row& row : rows) {
        ScriptedPeer* self = nullptr;
        ScriptedPeer peer(answer(self, row.response));
        self = &peer;
        for (int blockSize : {2048, 65536}) {
            for (bool twoBlocks : {false, true}) {
                for (unsigned int step : {1000u, 4096u}) {
                    TAVI::NetFile file;
                    ASSERT_EQ(file.File::init(0, blockSize), RESULT_OK);
                    ASSERT_EQ(file.open(url(peer, "/").c_str(), 0, false, nullptr), RESULT_OK) << row.name;
                    if (twoBlocks) {
                        ASSERT_EQ(file.enableDoubleBuffer(static_cast<unsigned int>(blockSize)), RESULT_OK);
                    }
                    TAVI_RESULT end = RESULT_OK;
                    const std::string body = readAll(file, &end, step);
                    const std::string where = std::string(row.name) + ", block " + std::to_string(blockSize) +
                                              (twoBlocks ? " double" : " single") + ", reads of " +
                                              std::to_string(step);
                    EXPECT_EQ(body, streamBytes(0, row.bytes)) << where;
                    EXPECT_EQ(end, RESULT_NET_SOCKET_ERROR) << where;
                    unsigned int n = 7;
                    char more[16];
                    EXPECT_EQ(file.read(more, 1, sizeof(more), &n), RESULT_NET_SOCKET_ERROR) << where;
                    EXPECT_EQ(file.close(), RESULT_OK);
                }
            }
        }
    }
}

TEST_F(NetFileTest, BufferedReadsOfAnIcyStreamAtEveryStepAndBlockSize) {
    // Through TAVI::File::read, with the block size left as constructed or
    // chosen by File::init before open (which marks a file seekable: the
    // base class must still never seek a stream). Titles fall at every
    // 16000 bytes, so reads of 4096 and 65536 straddle block boundaries.
    const size_t interval = 16000;
    std::string wire;
    for (size_t i = 0; i < 5; ++i) {
        wire += streamBytes(i * interval, interval) + metaBlock("StreamTitle='A - T" + std::to_string(i) + "';");
    }
    wire += streamBytes(5 * interval, 999);
    ScriptedPeer* self = nullptr;
    ScriptedPeer peer(answer(self, "ICY 200 OK\r\nicy-metaint:16000\r\n\r\n" + wire));
    self = &peer;
    const int blockSizes[] = {-1, 2048, 4096, 65536};  // -1: no init
    for (int blockSize : blockSizes) {
        for (unsigned int step : {1u, 7u, 4096u, 65536u}) {
            TAVI::NetFile file;
            if (blockSize > 0) {
                ASSERT_EQ(file.File::init(0, blockSize), RESULT_OK);
            }
            ASSERT_EQ(file.open(url(peer, "/").c_str(), 0, false, nullptr), RESULT_OK);
            EXPECT_FALSE(file.seekable) << "block " << blockSize;
            TAVI_RESULT end = RESULT_OK;
            EXPECT_EQ(readAll(file, &end, step), streamBytes(0, 5 * interval + 999))
                << "block " << blockSize << ", reads of " << step;
            EXPECT_EQ(end, RESULT_END_OF_FILE) << "block " << blockSize << ", reads of " << step;
            EXPECT_EQ(tag(file, "TITLE"), "T4");
            EXPECT_EQ(file.close(), RESULT_OK);
        }
    }
    // Unbuffered, a stream could not be read: refused before anything is sent.
    const int before = peer.accepted();
    TAVI::NetFile file;
    ASSERT_EQ(file.File::init(0, 0), RESULT_OK);
    EXPECT_EQ(file.open(url(peer, "/").c_str(), 0, false, nullptr), RESULT_INVALID_PARAM);
    EXPECT_EQ(peer.accepted(), before);
}

// What the connection holds already comes without waiting: the stream
// bytes and a metadata block that is there whole; a block whose bytes have
// not all come stops the read, and with nothing there it gives 0 bytes
// at once, while the blocking read then waits for the rest.
TEST_F(NetFileTest, BytesHeldAlreadyComeWithoutWaiting) {
    const std::string first = streamBytes(0, 1000) + metaBlock("StreamTitle='A - One';") + streamBytes(1000, 1000);
    const std::string second = metaBlock("StreamTitle='B - Two';");
    std::atomic<bool> sent{false}, go{false};
    ScriptedPeer* self = nullptr;
    ScriptedPeer peer([&](int fd, int) {
        self->readRequest(fd);
        ScriptedPeer::sendAll(fd, "ICY 200 OK\r\nicy-metaint:1000\r\n\r\n" + first + second.substr(0, 5));
        // Nothing left unacknowledged: every byte is in the reader's
        // connection, however long a loaded machine took to carry it.
        int unacknowledged = 1;
        for (int i = 0; i < 5000 && ioctl(fd, SIOCOUTQ, &unacknowledged) == 0 && unacknowledged > 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_EQ(unacknowledged, 0) << "the reader's side never took the bytes";
        sent = true;
        while (!go.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ScriptedPeer::sendAll(fd, second.substr(5) + streamBytes(2000, 300));
    });
    self = &peer;
    TAVI::NetFile file;
    ASSERT_EQ(file.open(url(peer, "/").c_str(), 0, false, nullptr), RESULT_OK);
    for (int i = 0; i < 10000 && !sent.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(sent.load()) << "the peer never sent the stream";

    std::vector<char> out(8192);
    unsigned int n = 0;
    ASSERT_EQ(file.reallyReadNow(out.data(), 8192, &n), RESULT_OK);
    EXPECT_EQ(std::string(out.data(), n), streamBytes(0, 2000)) << "the first block taken out, the second not begun";
    EXPECT_EQ(file.position, 2000u);
    ASSERT_EQ(file.reallyReadNow(out.data(), 8192, &n), RESULT_OK);
    EXPECT_EQ(n, 0u) << "a block with bytes missing is left to the blocking read";

    go = true;
    TAVI_RESULT end = RESULT_OK;
    EXPECT_EQ(readPrimitive(file, &end, 4096), streamBytes(2000, 300));
    EXPECT_EQ(end, RESULT_END_OF_FILE);
    EXPECT_EQ(file.reallyReadNow(out.data(), 8192, &n), RESULT_OK) << "the end is the blocking read's to report";
    EXPECT_EQ(n, 0u);
    // Titles taken this way wait for the reader: the primitive was driven
    // by hand here, so the reader's position is set as if it had read it all.
    EXPECT_EQ(tag(file, "TITLE"), "<none>");
    file.currentPosition = 2300;
    EXPECT_EQ(file.close(), RESULT_OK);
    EXPECT_EQ(tag(file, "TITLE"), "Two") << "both titles, in order";
    TAVI::Metadata* list = nullptr;
    ASSERT_EQ(file.getMetadata(&list), RESULT_OK);
    EXPECT_EQ(list->releaseTags(), RESULT_OK);
}

// A fill far ahead of the reader meets many titles; each becomes the tag
// only once the reader has read up to its place, whatever the block size,
// single- or double-buffered, and a title the reader never reached is not
// published by the close.
TEST_F(NetFileTest, TitlesChangeWhereTheyStandInTheStream) {
    const unsigned int interval = 1000, kTitles = 20;
    std::string wire;
    for (unsigned int i = 0; i < kTitles; ++i)
        wire += streamBytes(i * interval, interval) + metaBlock("StreamTitle='A - T" + std::to_string(i) + "';");
    wire += streamBytes(kTitles * interval, 500);
    ScriptedPeer* self = nullptr;
    ScriptedPeer peer(answer(self, "ICY 200 OK\r\nicy-metaint:1000\r\n\r\n" + wire));
    self = &peer;
    struct Case {
        int block;
        unsigned int doubled;  // enableDoubleBuffer's size, 0 single-buffered
        unsigned int step;
    };
    const Case cases[] = {{65536, 0, 700}, {65536, 65536, 700}, {2048, 8192, 4096}, {4096, 0, 333}};
    for (const Case& c : cases) {
        SCOPED_TRACE("block " + std::to_string(c.block) + ", double " + std::to_string(c.doubled) + ", reads of " +
                     std::to_string(c.step));
        TAVI::NetFile file;
        ASSERT_EQ(file.File::init(0, c.block), RESULT_OK);
        ASSERT_EQ(file.open(url(peer, "/").c_str(), 0, false, nullptr), RESULT_OK);
        if (c.doubled) {
            ASSERT_EQ(file.enableDoubleBuffer(c.doubled), RESULT_OK);
        }
        std::vector<char> buffer(c.step);
        unsigned int at = 0;
        TAVI_RESULT r = RESULT_OK;
        // Stop short of the end: the last titles are never reached.
        while (r == RESULT_OK && at + c.step < 15 * interval) {
            unsigned int n = 0;
            r = file.read(buffer.data(), 1, c.step, &n);
            at += n;
            const unsigned int passed = at / interval;  // titles at or before the reader
            EXPECT_EQ(tag(file, "TITLE"), passed == 0 ? "<none>" : "T" + std::to_string(passed - 1)) << "at " << at;
        }
        EXPECT_EQ(r, RESULT_OK);
        EXPECT_EQ(file.close(), RESULT_OK);
        EXPECT_EQ(tag(file, "TITLE"), "T" + std::to_string(at / interval - 1)) << "after the close";
        EXPECT_EQ(tag(file, "ARTIST"), "A");
        TAVI::Metadata* list = nullptr;
        ASSERT_EQ(file.getMetadata(&list), RESULT_OK);
        EXPECT_EQ(list->releaseTags(), RESULT_OK);
    }
}

// A host that never looks at the tags while it reads: the titles the reader
// has passed leave the queue as new ones come, and however close together
// the titles stand, the queue stays small; the last title passed is the tag.
TEST_F(NetFileTest, TitlesNobodyLooksAtDoNotPileUp) {
    const unsigned int interval = 64, kTitles = 3000;
    std::string wire;
    for (unsigned int i = 0; i < kTitles; ++i)
        wire += streamBytes(i * interval, interval) + metaBlock("StreamTitle='A - T" + std::to_string(i) + "';");
    ScriptedPeer* self = nullptr;
    ScriptedPeer peer(answer(self, "ICY 200 OK\r\nicy-metaint:64\r\n\r\n" + wire));
    self = &peer;
    for (unsigned int doubled : {0u, 65536u}) {
        SCOPED_TRACE(doubled ? "double-buffered" : "single-buffered");
        TAVI::NetFile file;
        ASSERT_EQ(file.File::init(0, 65536), RESULT_OK);
        ASSERT_EQ(file.open(url(peer, "/").c_str(), 0, false, nullptr), RESULT_OK);
        if (doubled) {
            ASSERT_EQ(file.enableDoubleBuffer(doubled), RESULT_OK);
            // The switch may hand the first block to the file thread: the
            // count is the thread's until that fill is over, and only reads
            // from here on start another.
            for (int i = 0; i < 10000 && __atomic_load_n(&file.flipBusy, __ATOMIC_ACQUIRE); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            ASSERT_FALSE(__atomic_load_n(&file.flipBusy, __ATOMIC_ACQUIRE)) << "the first fill never ended";
        }
        const int bytesAtStart = pool.bytesInUse;
        std::vector<char> buffer(4096);
        int mostBytes = 0;
        TAVI_RESULT r = RESULT_OK;
        while (r == RESULT_OK) {
            unsigned int n = 0;
            r = file.read(buffer.data(), 1, 4096, &n);
            // Looked at only while no fill runs on the file thread (the
            // pool's count is the thread's then too).
            if (!__atomic_load_n(&file.flipBusy, __ATOMIC_ACQUIRE))
                mostBytes = std::max(mostBytes, pool.bytesInUse - bytesAtStart);
        }
        EXPECT_EQ(r, RESULT_END_OF_FILE);
        // 64 queued titles of this stream take about 2 KiB; all of them 90 KiB.
        EXPECT_LE(mostBytes, 16384) << "titles pile up in the pool";
        EXPECT_EQ(file.close(), RESULT_OK);
        EXPECT_EQ(tag(file, "TITLE"), "T" + std::to_string(kTitles - 1));
        TAVI::Metadata* list = nullptr;
        ASSERT_EQ(file.getMetadata(&list), RESULT_OK);
        EXPECT_EQ(list->releaseTags(), RESULT_OK);
    }
}

TEST_F(NetFileTest, SeeksForwardThroughTheDecoding) {
    // 20000 bytes ahead across ICY blocks (tags untouched), and across chunks.
    std::string icy;
    for (int i = 0; i < 4; ++i) icy += streamBytes(i * 8000, 8000) + metaBlock("StreamTitle='T" + std::to_string(i) + "';");
    std::string chunked;
    for (int i = 0; i < 30; ++i) {
        chunked += "3e8;x=y\r\n" + streamBytes(i * 1000, 1000) + "\r\n";
    }
    chunked += "0\r\n\r\n";
    struct Row {
        const char* name;
        std::string response;
        size_t total;
    };
    const Row rows[] = {
        {"icy", "ICY 200 OK\r\nicy-metaint:8000\r\n\r\n" + icy, 32000},
        {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked, 30000},
    };
    for (const Row& row : rows) {
        ScriptedPeer* self = nullptr;
        ScriptedPeer peer(answer(self, row.response));
        self = &peer;
        TAVI::NetFile file;
        ASSERT_EQ(file.open(url(peer, "/").c_str(), 0, false, nullptr), RESULT_OK) << row.name;
        char head[10];
        unsigned int n = 0;
        ASSERT_EQ(file.reallyRead(head, sizeof(head), &n), RESULT_OK);
        ASSERT_EQ(n, 10u);
        EXPECT_EQ(file.reallySeek(5), RESULT_SEEK_FAILED) << "backwards: " << row.name;
        EXPECT_EQ(file.reallySeek(10), RESULT_OK) << "to the position: " << row.name;
        EXPECT_EQ(file.position, 10u);
        ASSERT_EQ(file.reallySeek(20010), RESULT_OK) << row.name;
        EXPECT_EQ(file.position, 20010u);
        EXPECT_EQ(tag(file, "ARTIST"), "<none>") << "blocks passed over set no tag: " << row.name;
        TAVI_RESULT end = RESULT_OK;
        EXPECT_EQ(readPrimitive(file, &end, 4096), streamBytes(20010, row.total - 20010)) << row.name;
        EXPECT_EQ(end, RESULT_END_OF_FILE);
        EXPECT_EQ(file.reallySeek(row.total + 1), RESULT_SEEK_FAILED) << "past the end: " << row.name;
        EXPECT_EQ(file.close(), RESULT_OK);
    }
}

TEST_F(NetFileTest, ReopenStartsFromACleanState) {
    // A chunked ICY stream with tags, then a plain body on the same object.
    ScriptedPeer* self = nullptr;
    ScriptedPeer peer([&](int fd, int index) {
        self->readRequest(fd);
        if (index == 0) {
            std::string body = streamBytes(0, 10) + metaBlock("StreamTitle='A - B';") + streamBytes(10, 5);
            char size[16];
            snprintf(size, sizeof(size), "%zx", body.size());
            ScriptedPeer::sendAll(fd, "HTTP/1.1 200 OK\r\nicy-metaint: 10\r\nicy-name: One\r\n"
                                      "Transfer-Encoding: chunked\r\n\r\n" +
                                          std::string(size) + "\r\n" + body + "\r\n0\r\n\r\n");
        } else {
            ScriptedPeer::sendAll(fd, "HTTP/1.0 200 OK\r\nContent-Length: 4\r\n\r\nnext");
        }
    });
    self = &peer;
    TAVI::NetFile file;
    ASSERT_EQ(file.open(url(peer, "/a.mp3").c_str(), 0, false, nullptr), RESULT_OK);
    TAVI_RESULT end = RESULT_OK;
    EXPECT_EQ(readPrimitive(file, &end, 7), streamBytes(0, 15));
    EXPECT_EQ(end, RESULT_END_OF_FILE);
    EXPECT_EQ(tag(file, "TITLE"), "B");
    EXPECT_EQ(file.close(), RESULT_OK);

    ASSERT_EQ(file.open(url(peer, "/b.ogg").c_str(), 0, false, nullptr), RESULT_OK);
    EXPECT_EQ(file.position, 0u);
    EXPECT_FALSE(file.chunked);
    EXPECT_EQ(file.chunkRemaining, 0u);
    EXPECT_EQ(file.metaInterval, 0);
    EXPECT_EQ(file.metaRemaining, 0u);
    EXPECT_EQ(file.metaBuffer, nullptr);
    EXPECT_EQ(file.serverKind, 1);
    EXPECT_EQ(file.formatHint, 3);
    EXPECT_EQ(file.httpStatus, 200);
    EXPECT_EQ(tagCount(file), 0) << "the previous response's tags are gone";
    std::string body = readAll(file, &end);
    EXPECT_EQ(body, "next");
    EXPECT_EQ(end, RESULT_END_OF_FILE);
    EXPECT_EQ(file.close(), RESULT_OK);
}

TEST_F(NetFileTest, FailedConnectLeavesNoSocket) {
    TAVI::NetFile file;
    EXPECT_EQ(file.open("http://no-such-host.invalid/", 0, false, nullptr), RESULT_NET_HOST_NOT_FOUND);
    EXPECT_EQ(file.socketHandle, TAVI_NET_NO_SOCKET);
    // A proxy that does not answer.
    ASSERT_EQ(TAVI_Net_SetProxy("no-such-proxy.invalid:3128"), RESULT_OK);
    EXPECT_EQ(file.open("http://127.0.0.1/", 0, false, nullptr), RESULT_NET_HOST_NOT_FOUND);
    EXPECT_EQ(file.socketHandle, TAVI_NET_NO_SOCKET);
    EXPECT_EQ(file.reallyClose(), RESULT_OK);
}

TEST_F(NetFileTest, ReadsOnAClosedFileAreRefused) {
    TAVI::NetFile file;
    char buffer[4];
    unsigned int n = 9;
    EXPECT_EQ(file.reallyRead(buffer, sizeof(buffer), &n), RESULT_INVALID_PARAM);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(file.reallySeek(10), RESULT_SEEK_FAILED);
    EXPECT_FALSE(file.seekable);
    EXPECT_EQ(file.typeCode, 3);
}

}  // namespace

namespace {

// The host reads the tags after every read while the stream's thread
// fills from a server that sends a piece at a time, titles among them: the
// title the host sees is always the one the reader has reached, and the
// tags are looked at only under the file's tag lock (the sanitizer tree
// sees any other access).
TEST_F(NetFileTest, TagsAreReadWhileTheThreadFills) {
    const unsigned int interval = 1000, kTitles = 120;
    ScriptedPeer* self = nullptr;
    ScriptedPeer peer([&](int fd, int) {
        self->readRequest(fd);
        if (!ScriptedPeer::sendAll(fd, "ICY 200 OK\r\nicy-metaint:1000\r\n\r\n")) return;
        for (unsigned int i = 0; i < kTitles; ++i) {
            const std::string piece =
                streamBytes(i * interval, interval) + metaBlock("StreamTitle='A - T" + std::to_string(i) + "';");
            if (!ScriptedPeer::sendAll(fd, piece)) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    self = &peer;
    TAVI::NetFile file;
    ASSERT_EQ(file.File::init(0, 2048), RESULT_OK);
    ASSERT_EQ(file.open(url(peer, "/").c_str(), 0, false, nullptr), RESULT_OK);
    ASSERT_EQ(file.enableDoubleBuffer(2048), RESULT_OK);
    std::string got;
    std::vector<char> buffer(300);
    TAVI_RESULT r = RESULT_OK;
    while (r == RESULT_OK && got.size() + buffer.size() < (kTitles - 5) * interval) {
        unsigned int n = 0;
        r = file.read(buffer.data(), 1, static_cast<unsigned int>(buffer.size()), &n);
        got.append(buffer.data(), n);
        const unsigned int passed = static_cast<unsigned int>(got.size()) / interval;
        ASSERT_EQ(tag(file, "TITLE"), passed == 0 ? "<none>" : "T" + std::to_string(passed - 1)) << "at " << got.size();
    }
    EXPECT_EQ(r, RESULT_OK);
    EXPECT_TRUE(got == streamBytes(0, got.size()));
    EXPECT_EQ(file.close(), RESULT_OK);
}

TEST_F(NetFileTest, BlocksLeaveTheDataWhateverTheHeaderOrder) {
    // A length header first and an ".ogg" address: the stream still has
    // blocks, and they must not reach the reader. Content-Length counts the
    // body as sent, blocks included: it ends the body wherever it falls.
    const std::string wire = streamBytes(0, 8) + metaBlock("StreamTitle='X - Y';") + streamBytes(8, 8) +
                             metaBlock("") + streamBytes(16, 3);
    struct Row {
        const char* name;
        size_t contentLength;
        std::string extra;  // sent after the wire bytes
        size_t streamBytes;
        TAVI_RESULT end;
        const char* title;
    };
    const Row rows[] = {
        {"the whole body", wire.size(), "", 19, RESULT_END_OF_FILE, "Y"},
        {"more sent than the length", wire.size(), "trailing junk", 19, RESULT_END_OF_FILE, "Y"},
        {"the length ends in the stream bytes", wire.size() - 2, "", 17, RESULT_END_OF_FILE, "Y"},
        {"the length ends inside a block", 8 + 10, "", 8, RESULT_NET_SOCKET_ERROR, "<none>"},
        {"the server stops before the length", wire.size() + 5, "", 19, RESULT_NET_SOCKET_ERROR, "Y"},
    };
    for (const Row& row : rows) {
        ScriptedPeer* self = nullptr;
        ScriptedPeer peer(answer(self, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(row.contentLength) +
                                           "\r\nicy-metaint: 8\r\n\r\n" + wire + row.extra));
        self = &peer;
        TAVI::NetFile file;
        ASSERT_EQ(file.open(url(peer, "/song.ogg").c_str(), 0, false, nullptr), RESULT_OK) << row.name;
        EXPECT_EQ(file.formatHint, 3);
        EXPECT_EQ(file.reportedLength, 0xFFFFFFFFu) << "stream bytes not known in advance: " << row.name;
        TAVI_RESULT end = RESULT_OK;
        EXPECT_EQ(readPrimitive(file, &end, 4096), streamBytes(0, row.streamBytes)) << row.name;
        EXPECT_EQ(end, row.end) << row.name;
        EXPECT_EQ(tag(file, "TITLE"), row.title) << row.name;
        EXPECT_EQ(file.close(), RESULT_OK);
    }
}

TEST_F(NetFileTest, HostFreesTheTagsOfAClosedFile) {
    ScriptedPeer* self = nullptr;
    ScriptedPeer peer(answer(self, "ICY 200 OK\r\nicy-name: A\r\nicy-genre: B\r\n\r\n"));
    self = &peer;
    const int before = pool.bytesInUse;
    TAVI::NetFile file;
    ASSERT_EQ(file.open(url(peer, "/").c_str(), 0, false, nullptr), RESULT_OK);
    EXPECT_EQ(file.close(), RESULT_OK);
    EXPECT_GT(pool.bytesInUse, before) << "the tags outlive close";
    TAVI::Metadata* tags = nullptr;
    ASSERT_EQ(file.getMetadata(&tags), RESULT_OK);
    EXPECT_EQ(tags->releaseTags(), RESULT_OK);
    EXPECT_EQ(TAVI::NetFile::shutDown(), RESULT_OK);  // the socket layer's lock
    EXPECT_EQ(pool.bytesInUse, before);
    EXPECT_EQ(tagCount(file), 0);
}

}  // namespace

namespace {

int gAllocCalls = 0;
int gFailAt = 0;
void* failingAlloc(unsigned int size, unsigned int flags) {
    if (++gAllocCalls == gFailAt) return nullptr;
    return TAVI::Memory_DefaultMalloc(size, flags);
}

// Fails allocation N of an open, read, seek and close, for N = 1, 2, ...
// until a run needs fewer: each failure is reported as RESULT_OUT_OF_MEMORY
// or costs a tag, never a crash, and nothing stays in the pool.
TEST_F(NetFileTest, EveryFailedAllocationIsReportedAndLeaksNothing) {
    const std::string wire = streamBytes(0, 10) + metaBlock("StreamTitle='A - B';") + streamBytes(10, 10) +
                             metaBlock("StreamTitle='C - D';") + streamBytes(20, 10) + metaBlock("") +
                             streamBytes(30, 10);
    ScriptedPeer* self = nullptr;
    ScriptedPeer peer(answer(self, "ICY 200 OK\r\nicy-name: x\r\nicy-metaint: 10\r\n\r\n" + wire));
    self = &peer;
    ASSERT_EQ(TAVI::NetFile::shutDown(), RESULT_OK);
    const int baseline = pool.bytesInUse;
    for (int failAt = 1;; ++failAt) {
        gAllocCalls = 0;
        gFailAt = failAt;
        pool.allocHook = failingAlloc;
        std::vector<TAVI_RESULT> results;
        std::string got;
        {
            TAVI::NetFile file;
            TAVI_RESULT r = file.open(url(peer, "/a.mp3").c_str(), 0, false, nullptr);
            results.push_back(r);
            if (r == RESULT_OK) {
                char buffer[64];
                unsigned int n = 0;
                results.push_back(file.reallyRead(buffer, 5, &n));
                got.append(buffer, n);
                results.push_back(file.reallySeek(15));
                TAVI_RESULT end = RESULT_OK;
                got += readPrimitive(file, &end, 64);
                results.push_back(end == RESULT_END_OF_FILE ? RESULT_OK : end);
                results.push_back(file.close());
            }
        }
        const bool injected = gAllocCalls >= failAt;
        pool.allocHook = TAVI::Memory_DefaultMalloc;
        EXPECT_EQ(TAVI::NetFile::shutDown(), RESULT_OK);
        EXPECT_EQ(pool.bytesInUse, baseline) << "failing allocation " << failAt;
        for (TAVI_RESULT r : results) {
            std::string all;
            for (TAVI_RESULT x : results) all += std::to_string(x) + " ";
            EXPECT_TRUE(r == RESULT_OK || r == RESULT_OUT_OF_MEMORY) << "failing allocation " << failAt << ": " << all;
        }
        if (!injected) {
            for (TAVI_RESULT r : results) EXPECT_EQ(r, RESULT_OK);
            EXPECT_EQ(got, streamBytes(0, 5) + streamBytes(15, 25));
            EXPECT_GT(failAt, 8) << "the sweep reached the tags, the metadata buffer and the seek";
            break;
        }
        ASSERT_LT(failAt, 100) << "the sweep does not end";
    }
}

}  // namespace
