// Runs the built tavi-host program as a user runs it, for the command-line
// tests: with its standard output and error captured in files, or on a
// terminal (a pseudo-terminal) whose screen is collected. Every run is capped
// by an alarm, so a program that blocks fails its test instead of hanging it.
#ifndef TAVI_TEST_HOST_RUN_H
#define TAVI_TEST_HOST_RUN_H

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace hostrun {

inline std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

struct Outcome {
    int code;  // the exit code, or 128 + the signal that ended the program
    std::string out, err;
};

// How the program is started.
struct Start {
    // Where standard output goes; empty: a scratch file whose text comes
    // back in Outcome::out (otherwise out stays empty).
    std::string stdoutPath;
    // A cap on the size of the files it writes (RLIMIT_FSIZE; 0 for none),
    // which stands in for a full disk.
    rlim_t fileSizeLimit = 0;
    unsigned int alarmSeconds = 30;
    // Variables set in the program's environment.
    std::vector<std::pair<std::string, std::string>> environment;
    // Starts the program with its standard output closed.
    bool closeStdout = false;
};

inline void execHost(const std::vector<std::string>& args) {
    std::vector<char*> argv{const_cast<char*>(TAVI_HOST_PROGRAM)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(TAVI_HOST_PROGRAM, argv.data());
    _exit(127);
}

// tavi-host takes its proxy from these as other clients do; the tests'
// peers are on this machine, and a proxy the machine sets for the outside
// world must not stand in between.
inline void clearProxyEnvironment() {
    for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "no_proxy", "NO_PROXY"}) unsetenv(name);
}

inline int exitCode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

// A program started and not yet waited for.
struct Running {
    pid_t pid;
    bool capture;
    std::filesystem::path out, err;
};

// Starts tavi-host with `args`; `scratch` is a directory for the captured
// output, which finish removes again.
inline Running start(const std::filesystem::path& scratch, const std::vector<std::string>& args,
                     const Start& start = Start()) {
    const bool capture = start.stdoutPath.empty();
    const std::filesystem::path out = capture ? scratch / ".stdout" : std::filesystem::path(start.stdoutPath);
    const std::filesystem::path err = scratch / ".stderr";
    pid_t pid = fork();
    if (pid == 0) {
        int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(o, 1);
        dup2(e, 2);
        if (start.closeStdout) close(1);
        if (start.fileSizeLimit) {
            signal(SIGXFSZ, SIG_IGN);  // a write past the cap fails with EFBIG instead
            struct rlimit limit = {start.fileSizeLimit, start.fileSizeLimit};
            setrlimit(RLIMIT_FSIZE, &limit);
        }
        clearProxyEnvironment();
        for (const auto& [name, value] : start.environment) setenv(name.c_str(), value.c_str(), 1);
        alarm(start.alarmSeconds);
        execHost(args);
    }
    return Running{pid, capture, out, err};
}

// Waits for the program and collects what it wrote.
inline Outcome finish(const Running& running) {
    int status = 0;
    waitpid(running.pid, &status, 0);
    Outcome r{exitCode(status), running.capture ? slurp(running.out) : std::string(), slurp(running.err)};
    if (running.capture) std::filesystem::remove(running.out);
    std::filesystem::remove(running.err);
    return r;
}

// Runs tavi-host with `args` to its end.
inline Outcome run(const std::filesystem::path& scratch, const std::vector<std::string>& args,
                   const Start& start = Start()) {
    return finish(hostrun::start(scratch, args, start));
}

struct Screen {
    int status;  // as waitpid gives it
    std::string text;
};

// Runs tavi-host with `args` on a pseudo-terminal and collects everything
// it shows there until it ends.
inline Screen runOnTerminal(const std::vector<std::string>& args) {
    int master = -1;
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid < 0) return Screen{-1, "forkpty failed"};
    if (pid == 0) {
        clearProxyEnvironment();
        alarm(30);
        execHost(args);
    }
    Screen screen{0, std::string()};
    char buffer[4096];
    for (ssize_t n; (n = read(master, buffer, sizeof buffer)) > 0;) screen.text.append(buffer, size_t(n));
    waitpid(pid, &screen.status, 0);
    close(master);
    return screen;
}

}  // namespace hostrun

#endif
