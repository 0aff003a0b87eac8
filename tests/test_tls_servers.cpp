// https through the real servers of the net_servers fixture: tinyproxy
// tunnelling TLS with CONNECT (with and without proxy authentication), and
// icecast2 behind an nginx that speaks TLS (tests/tls_servers.h), whose
// stream titles still become tags.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "net/net_servers.h"
#include "tavi.h"
#include "tls_servers.h"

namespace {

// Both tests open https URLs through TAVI::NetFile and compare what arrives with what the servers
// are known to send. The fixture points TAVI::gGlobal at globals with a pool of its own, so that
// TearDown can demand an empty pool once the settings are cleared and NetFile is shut down. The
// proxy and the CA file are set outside the file object, so a test has to set them before it calls
// open. One test reads a table of proxy and URL pairs to the end of the file; the other follows a
// live stream while its title changes.
class TlsThroughServers : public ::testing::Test {
protected:
    void SetUp() override {
        if (!TAVI_Net_TLSAvailable()) GTEST_SKIP() << "built without TLS";
        ASSERT_TRUE(servers.ok()) << servers.error();
        saved = TAVI::gGlobal;
        globals.host = nullptr;
        globals.memPool = &pool;
        TAVI::gGlobal = &globals;
        ASSERT_EQ(TAVI_Net_SetCAFile(servers.get("TLS_CA_FILE").c_str()), RESULT_OK);
    }
    void TearDown() override {
        // gtest runs TearDown even after SetUp skipped. Nothing was swapped in then, and restoring
        // the null `saved` would wipe out gGlobal.
        if (!TAVI_Net_TLSAvailable()) return;
        EXPECT_EQ(TAVI_Net_SetProxy(nullptr), RESULT_OK);
        EXPECT_EQ(TAVI_Net_SetCAFile(nullptr), RESULT_OK);
        // Shut down while gGlobal still points at this fixture's pool: the count below is
        // meaningful only after the settings and the layer have let go of their memory.
        EXPECT_EQ(TAVI::NetFile::shutDown(), RESULT_OK);
        EXPECT_EQ(pool.bytesInUse, 0) << "pool memory left behind";
        TAVI::gGlobal = saved;
    }

    static std::string tag(TAVI::NetFile& file, const char* name) {
        TAVI::Metadata* tags = nullptr;
        TAVI_TAG t{};
        if (file.getMetadata(&tags) != RESULT_OK || tags->getTag(name, 0, &t) != RESULT_OK || !t.value) return "<none>";
        return std::string(static_cast<const char*>(t.value));
    }

    tavitest::NetServers servers;
    TAVI::MemPool pool;
    EngineGlobals globals;
    EngineGlobals* saved = nullptr;
};

TEST_F(TlsThroughServers, TinyproxyTunnelsHttpsWithConnect) {
    const std::string small = servers.get("SMALL_TEXT") + "\n";
    const std::string auth = servers.get("PROXY_USER") + ":" + servers.get("PROXY_PASS") + "@";
    const std::string https = "https://127.0.0.1:" + servers.get("NGINX_TLS_PORT");
    // `result` is what open must return; rows that expect RESULT_OK are also read to the end.
    struct Row {
        std::string proxy;
        std::string url;
        TAVI_RESULT result;
    };
    const Row rows[] = {
        {"127.0.0.1:" + servers.get("PROXY_PORT"), https + servers.get("SMALL_PATH"), RESULT_OK},
        {auth + "127.0.0.1:" + servers.get("PROXY_AUTH_PORT"), https + servers.get("SMALL_PATH"), RESULT_OK},
        {"127.0.0.1:" + servers.get("PROXY_AUTH_PORT"), https + servers.get("SMALL_PATH"),
         RESULT_HTTP_PROXY_AUTH_REQUIRED},
        // Basic authentication of the origin goes inside the tunnel.
        {"127.0.0.1:" + servers.get("PROXY_PORT"),
         "https://" + servers.get("AUTH_USER") + ":" + servers.get("AUTH_PASS") + "@127.0.0.1:" +
             servers.get("NGINX_TLS_PORT") + servers.get("AUTH_PATH"),
         RESULT_OK},
        // A redirect inside the tunnel opens a new tunnel to its target.
        {"127.0.0.1:" + servers.get("PROXY_PORT"), https + servers.get("REDIRECT_ABS_PATH"), RESULT_OK},
        // The tunnel reaches a server whose certificate names another host.
        {"127.0.0.1:" + servers.get("PROXY_PORT"),
         "https://127.0.0.1:" + servers.get("NGINX_TLS_WRONGNAME_PORT") + servers.get("SMALL_PATH"),
         RESULT_NET_TLS_CERT_REJECTED},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.proxy + " " + row.url);
        ASSERT_EQ(TAVI_Net_SetProxy(row.proxy.c_str()), RESULT_OK);
        TAVI::NetFile file;
        ASSERT_EQ(file.open(row.url.c_str(), 0, false, nullptr), row.result);
        if (row.result == RESULT_OK) {
            std::string body;
            char piece[4096];
            TAVI_RESULT r;
            // The piece is appended before the result is checked, so bytes delivered together with
            // the end of the file still count.
            for (;;) {
                unsigned int got = 0;
                r = file.read(piece, 1, sizeof(piece), &got);
                body.append(piece, got);
                if (r != RESULT_OK) break;
            }
            EXPECT_EQ(r, RESULT_END_OF_FILE);
            // The URL alone picks the expected body: a path with "private" in it serves the
            // secret, and the others, the redirect included, end at the small file.
            EXPECT_EQ(body, row.url.find("private") != std::string::npos ? std::string("secret\n") : small);
        }
        EXPECT_EQ(file.close(), RESULT_OK);
    }
    // The proxy saw only CONNECT requests: every request line went inside
    // the tunnels (tinyproxy logs each request line it reads).
    const std::string log = tavitest::readFile(servers.get("NET_RUN_DIR") + "/tinyproxy.log");
    // Finding the CONNECT line also proves that the log was really read, without which the absence
    // checked next would mean nothing.
    EXPECT_NE(log.find("CONNECT 127.0.0.1:" + servers.get("NGINX_TLS_PORT")), std::string::npos) << log;
    EXPECT_EQ(log.find("GET https"), std::string::npos) << log;
}

TEST_F(TlsThroughServers, IcecastBehindTlsStillChangesTitles) {
    tavitest::IcySource source(servers, "/test_tls_servers.mp3", 64000);
    ASSERT_TRUE(source.started());
    tavitest::TlsServers front;
    // The slash that ends proxy_pass replaces the /icy/ prefix, so /icy/test_tls_servers.mp3
    // reaches icecast as /test_tls_servers.mp3, the source's mount. With buffering off, nginx
    // passes the stream on as it comes.
    ASSERT_EQ(front.start(TAVI_SOURCE_DIR, "    location /icy/ { proxy_pass http://127.0.0.1:" +
                                               servers.get("ICECAST_PORT") +
                                               "/; proxy_buffering off; proxy_http_version 1.1; }\n"),
              "");
    // This front has its own CA, which must replace the one from SetUp before the connect.
    ASSERT_EQ(TAVI_Net_SetCAFile(front.caFile().c_str()), RESULT_OK);
    const std::string url =
        "https://localhost:" + std::to_string(front.port(tavitest::TlsServers::kGood)) + "/icy/test_tls_servers.mp3";
    TAVI::NetFile file;
    ASSERT_EQ(file.open(url.c_str(), 0, false, nullptr), RESULT_OK);
    EXPECT_EQ(file.metaInterval, std::stoi(servers.get("ICECAST_METAINT")));
    EXPECT_EQ(tag(file, "icy-name"), servers.get("ICECAST_NAME"));

    std::string data;
    std::vector<char> buffer(4096);
    // Collects audio in `data` across both calls, which the check of the whole stretch needs. The
    // deadline is tested only between reads, so it does not interrupt a read that blocks.
    auto readUntilTitle = [&](const std::string& title) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            unsigned int got = 0;
            if (file.read(buffer.data(), 1, 4096, &got) != RESULT_OK) return false;
            data.append(buffer.data(), got);
            if (tag(file, "TITLE") == title) return true;
        }
        return false;
    };
    // The text is split at " - ": "Artist One" becomes ARTIST and "Song One over TLS" becomes
    // TITLE, which is why the wait is for the second half only.
    ASSERT_TRUE(source.title("Artist One - Song One over TLS"));
    ASSERT_TRUE(readUntilTitle("Song One over TLS"));
    EXPECT_EQ(tag(file, "ARTIST"), "Artist One");
    ASSERT_TRUE(source.title("Artist Two - Song Two over TLS"));
    ASSERT_TRUE(readUntilTitle("Song Two over TLS"));
    EXPECT_EQ(tag(file, "ARTIST"), "Artist Two");
    EXPECT_EQ(file.close(), RESULT_OK);

    // One unbroken stretch of the source's frames: the blocks left the
    // data, and TLS changed nothing.
    ASSERT_GT(data.size(), 3u * 16000u);
    // A listener joins at an unknown point of the stream, so the position of the first byte is
    // looked up, and byte i must then equal stream byte start + i. A title block left in the data
    // would shift everything after it.
    const long long start = tavitest::locateFrameStream(reinterpret_cast<const uint8_t*>(data.data()), data.size());
    ASSERT_GE(start, 0);
    // The size stands for "no mismatch"; the loop ends at the first differing byte, so a failure
    // reports one index.
    size_t mismatch = data.size();
    for (size_t i = 0; i < data.size() && mismatch == data.size(); ++i) {
        if (static_cast<uint8_t>(data[i]) != tavitest::frameStreamByte(start + i)) mismatch = i;
    }
    EXPECT_EQ(mismatch, data.size());
    front.stop();
}

}  // namespace
