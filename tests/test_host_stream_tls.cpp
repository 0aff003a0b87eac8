// tavi-host stream over https, run as a user runs it, against the nginx of
// tests/tls_servers.h: --ca names the trust store, and each TLS failure
// class ends with its documented exit code.
#include <gtest/gtest.h>

#include "tavi.h"

#ifndef TAVI_HOST_PROGRAM

// Starts the local TLS servers, runs the host's stream command against them once per table row,
// and checks each exit code together with a piece of the output. The downloaded body goes into the
// servers' directory and is read back before the servers are stopped. A build without the host
// program gets this one skipped test instead, and a build without TLS skips at run time.
TEST(HostStreamTls, Skipped) { GTEST_SKIP() << "tavi-host is not built here (no libsndfile)"; }

#else

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "host_run.h"
#include "tls_servers.h"

namespace {

using tavitest::TlsServers;

using hostrun::Outcome;

Outcome run(const std::string& dir, const std::vector<std::string>& args) { return hostrun::run(dir, args); }

TEST(HostStreamTls, TrustStoreAndFailureClasses) {
    if (!TAVI_Net_TLSAvailable()) {
        GTEST_SKIP() << "built without TLS: test_host_stream checks that https is refused";
    }
    TlsServers servers;
    ASSERT_EQ(servers.start(TAVI_SOURCE_DIR), "");
    const std::string ca = servers.caFile();
    auto address = [&](TlsServers::Server s, const char* path) {
        return "https://localhost:" + std::to_string(servers.port(s)) + path;
    };
    const std::string out = servers.dir() + "/out.bin";
    struct Row {
        std::vector<std::string> args;
        int code;
        std::string says;  // in stderr, or stdout for success
    };
    const Row rows[] = {
        {{"stream", address(TlsServers::kGood, "/data/large.bin"), "--ca", ca, "--out", out}, 0, "HTTP 200"},
        // The refusals name OpenSSL's reason.
        {{"stream", address(TlsServers::kGood, "/data/small.bin")}, 17,
         "certificate was not accepted: unable to get local issuer certificate (trusted: the system's store"},
        {{"stream", address(TlsServers::kExpired, "/data/small.bin"), "--ca", ca}, 17,
         "certificate was not accepted: certificate has expired"},
        {{"stream", address(TlsServers::kMismatch, "/data/small.bin"), "--ca", ca}, 17,
         "certificate was not accepted: hostname mismatch"},
        {{"stream", address(TlsServers::kUntrusted, "/data/small.bin"), "--ca", ca}, 17,
         "certificate was not accepted: self-signed certificate"},
        {{"stream", address(TlsServers::kGood, "/data/small.bin"), "--ca", servers.dir() + "/none.pem"}, 17,
         "certificate was not accepted: the trust store cannot be read (trusted: " + servers.dir() + "/none.pem)"},
        {{"stream", address(TlsServers::kPlain, "/data/small.bin"), "--ca", ca}, 16, "TLS handshake failed"},
        {{"stream", address(TlsServers::kGood, "/data/small.bin"), "--ca"}, 2, "--ca needs a value"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.args[1] + " " + (row.args.size() > 2 ? row.args[2] : ""));
        Outcome r = run(servers.dir(), row.args);
        EXPECT_EQ(r.code, row.code) << r.err;
        EXPECT_NE((row.code == 0 ? r.out : r.err).find(row.says), std::string::npos) << r.out << r.err;
    }
    EXPECT_TRUE(tavitest::readFile(out) == servers.large()) << "the body, unchanged, in --out";
    servers.stop();
}

}  // namespace

#endif
