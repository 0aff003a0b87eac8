// The cutting relay of net_helper ("relay TARGET_PORT PLAN"), run by a test
// between itself and a real server: it drops connections after so many
// bytes, and refuses new ones for a while after a drop, as the plan says.
// Started in the constructor (its port read from its first line of
// output), stopped by its own pid in the destructor.
#ifndef TAVI_TEST_NET_RELAY_H
#define TAVI_TEST_NET_RELAY_H

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "net_servers.h"

namespace tavitest {

class CuttingRelay {
public:
    // `plan`: "CUT[:PAUSE_MS],..." for the connections in order.
    CuttingRelay(const NetServers& servers, int targetPort, const std::string& plan) {
        char pattern[] = "/tmp/tavi-relay.XXXXXX";
        const int fd = mkstemp(pattern);
        if (fd < 0) return;
        log_ = pattern;
        const std::string helper = servers.get("NET_HELPER");
        const std::string target = std::to_string(targetPort);
        fflush(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            dup2(fd, 1);
            execl(helper.c_str(), helper.c_str(), "relay", target.c_str(), plan.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        close(fd);
        for (int waited = 0; waited < 5000 && port_ == 0; waited += 10) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            std::istringstream lines(output());
            std::string word;
            if (lines >> word && word == "port") lines >> port_;
        }
    }
    ~CuttingRelay() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status = 0;
            waitpid(pid_, &status, 0);
        }
        if (!log_.empty()) unlink(log_.c_str());
    }
    CuttingRelay(const CuttingRelay&) = delete;
    CuttingRelay& operator=(const CuttingRelay&) = delete;

    bool ok() const { return pid_ > 0 && port_ > 0; }
    int port() const { return port_; }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    // How many lines of the log start with `word` ("accept", "refuse", "cut").
    int count(const std::string& word) const {
        std::istringstream lines(output());
        std::string line;
        int n = 0;
        while (std::getline(lines, line)) n += line.compare(0, word.size() + 1, word + " ") == 0;
        return n;
    }

private:
    std::string output() const {
        std::ifstream in(log_);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    std::string log_;
    pid_t pid_ = -1;
    int port_ = 0;
};

}  // namespace tavitest

#endif
