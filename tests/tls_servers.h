// The real peers of the TLS tests, started by the test on 127.0.0.1 with
// free ports and stopped by their own pid: certificates made at run time by
// tests/net/make_tls_certs.sh, and one nginx (Debian's package) with
//   good       https with the "localhost" certificate of the test CA:
//              /data/ files, /auth/ behind basic authentication (user
//              "tavi", password "s3cret"), /to-plain (302 to the plain
//              server's /data/small.bin)
//   untrusted  https, a self-signed "localhost" certificate
//   mismatch   https, a certificate of the test CA for another name
//   expired    https, a certificate of the test CA that expired in 2020
//   plain      plain HTTP: /data/ files, /to-tls (302 to good's
//              /data/small.bin), /to-tls-auth (302 to good's /auth/small.bin);
//              also the "plain HTTP on the TLS port" peer
// The redirects keep the query string. Every server logs its requests to
// its own access log, so that a test can tell that nothing but a handshake
// reached it, or find a request by a query it carried.
#ifndef TAVI_TEST_TLS_SERVERS_H
#define TAVI_TEST_TLS_SERVERS_H

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace tavitest {

// Ports for one start, free a moment ago. The kernel's own pick (port 0)
// comes from the ephemeral range, which every outgoing connection and every
// other test's probe draws from too; ports drawn at random below that range
// collide far less. The probe sockets stay bound until all are chosen, so
// one start never gets the same port twice.
inline void freePorts(unsigned short* ports, int count) {
    int low = 20000, high = 32768;
    if (FILE* range = fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
        int first = 0, last = 0;
        if (fscanf(range, "%d %d", &first, &last) == 2 && first > low + 1000) high = first;
        fclose(range);
    }
    unsigned int seed = static_cast<unsigned int>(getpid()) * 2654435761u ^
                        static_cast<unsigned int>(std::chrono::steady_clock::now().time_since_epoch().count());
    int probes[16];
    int taken = 0;
    for (int tries = 0; taken < count && taken < 16 && tries < 10000; ++tries) {
        seed = seed * 1103515245u + 12345u;
        unsigned short port = static_cast<unsigned short>(low + (seed >> 8) % static_cast<unsigned int>(high - low));
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
            probes[taken] = fd;
            ports[taken++] = port;
        } else {
            close(fd);
        }
    }
    for (int i = 0; i < taken; ++i) close(probes[i]);
}

// Whether process `pid` itself holds a socket listening on 127.0.0.1:port.
// A connect alone cannot tell: another test's server may hold the port,
// while ours is still retrying its bind.
inline bool ownsListeningPort(pid_t pid, unsigned short port) {
    char local[32];
    snprintf(local, sizeof(local), "0100007F:%04X", port);
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::string inodes;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, address, remote, state, queues, timer, retransmits, uid, timeout, inode;
        fields >> slot >> address >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
        if (address == local && state == "0A") inodes += " socket:[" + inode + "] ";
    }
    if (inodes.empty()) return false;
    const std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
    for (int fd = 0; fd < 1024; ++fd) {
        char link[64];
        ssize_t n = readlink((fdDir + "/" + std::to_string(fd)).c_str(), link, sizeof(link) - 1);
        if (n <= 0) continue;
        link[n] = 0;
        if (inodes.find(std::string(" ") + link + " ") != std::string::npos) return true;
    }
    return false;
}

inline bool accepts(unsigned short port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    close(fd);
    return ok;
}

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

class TlsServers {
public:
    enum Server { kGood, kUntrusted, kMismatch, kExpired, kPlain, kServerCount };

    // Makes the certificates and the files, starts nginx and waits until
    // every port answers. `error` is empty on success.
    std::string start(const std::string& sourceDir, const std::string& extraGoodLocations = std::string()) {
        char pattern[] = "/tmp/tavi-tls-XXXXXX";
        if (!mkdtemp(pattern)) return "mkdtemp failed";
        dir_ = pattern;
        const std::string certs = dir_ + "/certs";
        std::string command = "bash '" + sourceDir + "/tests/net/make_tls_certs.sh' '" + certs + "'";
        if (system(command.c_str()) != 0) return "certificates could not be made";
        mkdir((dir_ + "/data").c_str(), 0755);
        mkdir((dir_ + "/data/data").c_str(), 0755);
        mkdir((dir_ + "/data/auth").c_str(), 0755);
        mkdir((dir_ + "/tmp").c_str(), 0755);
        small_ = "small body over TLS\n";
        std::string large;
        large.reserve(300000);
        for (int i = 0; large.size() < 300000; ++i) large += "line " + std::to_string(i) + " of the large body\n";
        large_ = large;
        writeFile(dir_ + "/data/data/small.bin", small_);
        writeFile(dir_ + "/data/data/large.bin", large_);
        writeFile(dir_ + "/data/auth/small.bin", small_);
        writeFile(dir_ + "/htpasswd", "tavi:{PLAIN}s3cret\n");
        // A port taken by someone else between the probe and nginx's bind
        // makes nginx stop at once: three tries with fresh ports.
        std::string error;
        for (int attempt = 0; attempt < 3; ++attempt) {
            error = launch(certs, extraGoodLocations);
            if (error.empty()) return error;
        }
        return error;
    }

private:
    std::string launch(const std::string& certs, const std::string& extraGoodLocations) {
        freePorts(port_, kServerCount);

        const char* names[kServerCount] = {"good", "untrusted", "mismatch", "expired", "plain"};
        const char* certNames[kServerCount] = {"localhost", "untrusted", "mismatch", "expired", nullptr};
        std::ostringstream conf;
        conf << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
             << "pid " << dir_ << "/nginx.pid;\nerror_log " << dir_ << "/error.log info;\n"
             << "events { worker_connections 64; }\nhttp {\n"
             << "  default_type application/octet-stream;\n"
             << "  client_body_temp_path " << dir_ << "/tmp;\n  proxy_temp_path " << dir_ << "/tmp;\n"
             << "  fastcgi_temp_path " << dir_ << "/tmp;\n  uwsgi_temp_path " << dir_ << "/tmp;\n"
             << "  scgi_temp_path " << dir_ << "/tmp;\n";
        for (int i = 0; i < kServerCount; ++i) {
            conf << "  server {\n    listen 127.0.0.1:" << port_[i] << (certNames[i] ? " ssl" : "") << ";\n"
                 << "    server_name localhost;\n    root " << dir_ << "/data;\n"
                 << "    access_log " << dir_ << "/" << names[i] << ".log;\n";
            if (certNames[i]) {
                conf << "    ssl_certificate " << certs << "/" << certNames[i] << ".pem;\n"
                     << "    ssl_certificate_key " << certs << "/" << certNames[i] << ".key;\n";
            }
            if (i == kGood) {
                conf << "    location /auth/ { auth_basic \"tavi\"; auth_basic_user_file " << dir_ << "/htpasswd; }\n"
                     << "    location = /to-plain { return 302 http://127.0.0.1:" << port_[kPlain]
                     << "/data/small.bin$is_args$args; }\n"
                     << extraGoodLocations;
            }
            if (i == kPlain) {
                conf << "    location = /to-tls { return 302 https://localhost:" << port_[kGood]
                     << "/data/small.bin$is_args$args; }\n"
                     << "    location = /to-tls-auth { return 302 https://localhost:" << port_[kGood]
                     << "/auth/small.bin$is_args$args; }\n";
            }
            conf << "  }\n";
        }
        conf << "}\n";
        writeFile(dir_ + "/nginx.conf", conf.str());

        pid_ = fork();
        if (pid_ == 0) {
            // A test process that dies (a time-out, a crash) takes nginx with it.
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            dup2(null, 2);
            execl("/usr/sbin/nginx", "nginx", "-p", dir_.c_str(), "-c", (dir_ + "/nginx.conf").c_str(),
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        if (pid_ < 0) return "fork failed";
        for (int tries = 0; tries < 500; ++tries) {
            bool all = true;
            for (int i = 0; i < kServerCount && all; ++i) all = ownsListeningPort(pid_, port_[i]) && accepts(port_[i]);
            if (all) return std::string();
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return "nginx ended at start: " + readFile(dir_ + "/error.log");
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
        return "nginx did not answer";
    }

public:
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

    unsigned short port(Server server) const { return port_[server]; }
    std::string caFile() const { return dir_ + "/certs/ca.pem"; }
    // What the server's access log holds so far.
    std::string log(Server server) const {
        const char* names[kServerCount] = {"good", "untrusted", "mismatch", "expired", "plain"};
        return readFile(dir_ + "/" + names[server] + ".log");
    }
    const std::string& small() const { return small_; }
    const std::string& large() const { return large_; }
    const std::string& dir() const { return dir_; }

private:
    std::string dir_;
    pid_t pid_ = -1;
    unsigned short port_[kServerCount] = {};
    std::string small_;
    std::string large_;
};

}  // namespace tavitest

#endif
