// The local network test servers, as the tests see them.
//
// A test that declares the CTest fixture `net_servers` (tavi_use_net_servers
// in tests/net/servers.cmake) runs with TAVI_NET_SERVERS naming the
// servers.env file that tests/net/start_servers.sh wrote: KEY='value' lines
// with the ports, paths, sizes and credentials of nginx, icecast2 and the
// two tinyproxy instances on 127.0.0.1. README and /tests/net/start_servers.sh
// list the keys.
//
// The contents of the served files are computable here: the plain pattern
// (patternByte) and the MPEG-like frame stream (frameStreamByte), so a test
// compares what it read with what it must have read, at any offset.
#ifndef TAVI_TEST_NET_SERVERS_H
#define TAVI_TEST_NET_SERVERS_H

#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace tavitest {

// Byte `offset` of every pattern file (big.bin, the short body, ...).
inline uint8_t patternByte(uint64_t offset) {
    return static_cast<uint8_t>((static_cast<uint32_t>(offset) * 2654435761u) >> 24);
}

// The frame stream that the icecast sources push and /dir/next.mp3 holds:
// frames of 417 bytes (an MPEG-1 layer III header for 128 kbit/s at
// 44.1 kHz, FF FB 90 00), then the frame's number as a 32-bit big-endian
// value, then pattern bytes at their stream offsets.
const unsigned kFrameSize = 417;
inline uint8_t frameStreamByte(uint64_t offset) {
    static const uint8_t header[4] = {0xFF, 0xFB, 0x90, 0x00};
    const uint64_t frame = offset / kFrameSize;
    const unsigned at = static_cast<unsigned>(offset % kFrameSize);
    if (at < 4) return header[at];
    if (at < 8) return static_cast<uint8_t>(frame >> (8 * (7 - at)));
    return patternByte(offset);
}

// A listener joins an icecast stream somewhere in the middle: finds the
// stream offset of data[0] from the first whole frame whose header, number
// and following bytes (two frames' worth) all match. -1 when none does.
inline long long locateFrameStream(const uint8_t* data, size_t size) {
    for (size_t p = 0; p + 2 * kFrameSize <= size; ++p) {
        if (data[p] != 0xFF || data[p + 1] != 0xFB) continue;
        const uint64_t frame = (uint64_t(data[p + 4]) << 24) | (uint64_t(data[p + 5]) << 16) |
                               (uint64_t(data[p + 6]) << 8) | data[p + 7];
        const uint64_t start = frame * kFrameSize;
        if (start < p) continue;
        bool match = true;
        for (size_t k = 0; k < 2 * kFrameSize && match; ++k) match = data[p + k] == frameStreamByte(start + k);
        if (match) return static_cast<long long>(start - p);
    }
    return -1;
}

class NetServers {
public:
    // Reads the file TAVI_NET_SERVERS names; ok() tells whether it could.
    NetServers() {
        const char* path = getenv("TAVI_NET_SERVERS");
        if (!path) {
            error_ = "TAVI_NET_SERVERS is not set: run the test through ctest (fixture net_servers)";
            return;
        }
        file_ = path;
        FILE* in = fopen(path, "r");
        if (!in) {
            error_ = std::string("cannot read ") + path;
            return;
        }
        char line[4096];
        while (fgets(line, sizeof(line), in)) {
            std::string text(line);
            while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
            const size_t equals = text.find('=');
            if (equals == std::string::npos || text[0] == '#') continue;
            std::string value = text.substr(equals + 1);
            if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'') value = value.substr(1, value.size() - 2);
            values_[text.substr(0, equals)] = value;
        }
        fclose(in);
    }
    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }
    const std::string& file() const { return file_; }
    bool has(const std::string& key) const { return values_.count(key) != 0; }
    // Empty for a key the file does not hold.
    std::string get(const std::string& key) const {
        auto it = values_.find(key);
        return it == values_.end() ? std::string() : it->second;
    }
    int port(const std::string& key) const { return atoi(get(key).c_str()); }
    // "http://127.0.0.1:<port of portKey><path>"
    std::string url(const std::string& portKey, const std::string& path) const {
        return "http://127.0.0.1:" + get(portKey) + path;
    }

    // Runs tests/net/icy.sh with this file and `arguments` (no shell in
    // between, so titles may hold any character). True when it exits 0.
    bool icy(const std::vector<std::string>& arguments) const {
        std::vector<std::string> all = {"bash", get("ICY_TOOL"), file_};
        all.insert(all.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (std::string& a : all) argv.push_back(&a[0]);
        argv.push_back(nullptr);
        fflush(nullptr);
        pid_t child = fork();
        if (child == 0) {
            execvp("bash", argv.data());
            _exit(127);
        }
        int status = 0;
        if (child < 0 || waitpid(child, &status, 0) != child) return false;
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

private:
    std::string file_;
    std::string error_;
    std::map<std::string, std::string> values_;
};

// A source of the frame stream on its own mount (name it after the test:
// mounts are shared by every test of the run), pushed with HTTP PUT at
// `bytesPerSecond`, without end, until destroyed.
class IcySource {
public:
    IcySource(const NetServers& servers, const std::string& mount, int bytesPerSecond = 64000)
        : servers_(servers), mount_(mount) {
        started_ = servers_.icy({"push", mount_, std::to_string(bytesPerSecond)});
    }
    ~IcySource() {
        if (started_) servers_.icy({"stop", mount_});
    }
    IcySource(const IcySource&) = delete;
    IcySource& operator=(const IcySource&) = delete;
    bool started() const { return started_; }
    // Sets the stream title through the admin interface; it shows in the
    // stream at a listener's next metadata block.
    bool title(const std::string& text) const { return servers_.icy({"title", mount_, text}); }
    std::string url() const { return servers_.url("ICECAST_PORT", mount_); }

private:
    const NetServers& servers_;
    std::string mount_;
    bool started_ = false;
};

}  // namespace tavitest

#endif
