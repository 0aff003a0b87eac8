// Connecting to a name that resolves to both address families, one of them
// refusing or not answering. The machine's own resolver may know no such
// name (localhost is often IPv4 only), so this program answers one name
// itself: its getaddrinfo stands in for the system's for "dual-stack.test"
// (the library calls it through the dynamic linker, which finds the
// program's first) and hands every other name on. The listeners are real
// sockets on 127.0.0.1 and [::1]: a closed port refuses, and a listener
// whose queue is full lets a connect hang, as a path that drops packets.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "tavi.h"

namespace {

// The order the stand-in gives the two addresses of "dual-stack.test".
bool gIpv6First = true;

}  // namespace

extern "C" int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints,
                           struct addrinfo** result) {
    using Real = int (*)(const char*, const char*, const struct addrinfo*, struct addrinfo**);
    static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "getaddrinfo"));
    if (!node || std::strcmp(node, "dual-stack.test") != 0) return real(node, service, hints, result);
    // Both lists come from the real resolver, so the real freeaddrinfo
    // frees them node by node, whichever list a node came from.
    struct addrinfo numeric {};
    numeric.ai_flags = AI_NUMERICHOST;
    numeric.ai_socktype = SOCK_STREAM;
    // A caller that asks for one family gets that one only, as from a
    // real resolver.
    const int family = hints ? hints->ai_family : AF_UNSPEC;
    std::vector<const char*> names;
    for (const char* name : gIpv6First ? std::vector<const char*>{"::1", "127.0.0.1"}
                                       : std::vector<const char*>{"127.0.0.1", "::1"}) {
        const bool v6 = std::strchr(name, ':') != nullptr;
        if (family == AF_UNSPEC || family == (v6 ? AF_INET6 : AF_INET)) names.push_back(name);
    }
    struct addrinfo* first = nullptr;
    struct addrinfo* second = nullptr;
    if (real(names[0], service, &numeric, &first) != 0) return EAI_NONAME;
    if (names.size() == 1) {
        *result = first;
        return 0;
    }
    if (real(names[1], service, &numeric, &second) != 0) {
        freeaddrinfo(first);
        return EAI_NONAME;
    }
    struct addrinfo* last = first;
    while (last->ai_next) last = last->ai_next;
    last->ai_next = second;
    *result = first;
    return 0;
}

namespace {

bool ipv6Loopback() {
    int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    close(fd);
    return ok;
}

// A listener at `port` (0: any) on one loopback address. `jammed`: its
// queue is filled, so that a further connect gets no answer.
class Listener {
public:
    Listener(int family, unsigned short port, bool jammed) {
        fd_ = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_storage address{};
        socklen_t length = 0;
        if (family == AF_INET6) {
            int one = 1;
            setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof(one));
            auto* a = reinterpret_cast<sockaddr_in6*>(&address);
            a->sin6_family = AF_INET6;
            a->sin6_addr = in6addr_loopback;
            a->sin6_port = htons(port);
            length = sizeof(*a);
        } else {
            auto* a = reinterpret_cast<sockaddr_in*>(&address);
            a->sin_family = AF_INET;
            a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a->sin_port = htons(port);
            length = sizeof(*a);
        }
        ok_ = bind(fd_, reinterpret_cast<sockaddr*>(&address), length) == 0 && listen(fd_, jammed ? 0 : 16) == 0;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                                         : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
        if (!jammed || !ok_) return;
        // Connections nobody accepts fill the queue; once a connect no
        // longer completes at once, the next ones hang too.
        for (int i = 0; i < 8; ++i) {
            int c = socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            const int made = connect(c, reinterpret_cast<sockaddr*>(&address), length);
            fillers_.push_back(c);
            if (made != 0 && errno == EINPROGRESS) {
                jammed_ = true;
                break;
            }
        }
    }
    ~Listener() {
        for (int c : fillers_) close(c);
        close(fd_);
    }
    bool ok() const { return ok_; }
    bool jammed() const { return jammed_; }
    unsigned short port() const { return port_; }

private:
    int fd_ = -1;
    bool ok_ = false;
    bool jammed_ = false;
    unsigned short port_ = 0;
    std::vector<int> fillers_;
};

class DualStack : public ::testing::Test {
protected:
    void SetUp() override {
        if (!ipv6Loopback()) GTEST_SKIP() << "this machine has no IPv6 loopback (::1 cannot be bound)";
        active = true;
        pool.bytesInUse = pool.bytesInUsePeak = 0;
        pool.blocksInUse = pool.blocksInUsePeak = 0;
        saved = TAVI::gGlobal;
        globals.host = nullptr;
        globals.memPool = &pool;
        TAVI::gGlobal = &globals;
        savedTimeout = TAVI_Net_Timeout;
        ASSERT_EQ(TAVI_OS_Net_Init(), RESULT_OK);
        ASSERT_EQ(TAVI_Net_SetIPv6(1), RESULT_OK);
    }
    void TearDown() override {
        if (!active) return;
        EXPECT_EQ(TAVI_OS_Net_Shutdown(), RESULT_OK);
        EXPECT_EQ(TAVI_Net_SetTimeout(savedTimeout), RESULT_OK);
        EXPECT_EQ(TAVI_Net_SetIPv6(0), RESULT_OK);
        EXPECT_EQ(pool.bytesInUse, 0) << "the network layer left pool memory behind";
        TAVI::gGlobal = saved;
        gIpv6First = true;
    }

    TAVI::MemPool pool;
    EngineGlobals globals;
    EngineGlobals* saved = nullptr;
    int savedTimeout = 5000;
    bool active = false;
};

enum Peer { kServes, kRefuses, kSilent };

TEST_F(DualStack, EveryFamilyIsTriedInTurnWithinTheTimeOut) {
    struct Row {
        const char* what;
        bool ipv6;  // TAVI_Net_IPv6
        bool ipv6First;
        Peer v6, v4;
        int timeoutMs;
        TAVI_RESULT result;
        int family;      // of the connection made
        int minMs, maxMs;  // how long the connect took
    };
    const Row rows[] = {
        {"IPv6 first and refused: IPv4 at once", true, true, kRefuses, kServes, 3000, RESULT_OK, AF_INET, 0, 200},
        {"IPv4 first and refused: IPv6 at once", true, false, kServes, kRefuses, 3000, RESULT_OK, AF_INET6, 0, 200},
        {"IPv6 first and serving", true, true, kServes, kServes, 3000, RESULT_OK, AF_INET6, 0, 200},
        {"IPv6 first and silent: IPv4 after the stagger", true, true, kSilent, kServes, 3000, RESULT_OK, AF_INET, 240, 1000},
        {"IPv4 first and silent: IPv6 after the stagger", true, false, kServes, kSilent, 3000, RESULT_OK, AF_INET6, 240, 1000},
        {"both refuse", true, true, kRefuses, kRefuses, 3000, RESULT_NET_CONNECT_FAILED, 0, 0, 200},
        {"both silent: the time-out bounds the whole", true, true, kSilent, kSilent, 700, RESULT_NET_CONNECT_FAILED, 0, 650, 1200},
        // Off (the default): the name's IPv4 addresses only, as before.
        {"IPv6 off: IPv4 though IPv6 comes first and serves", false, true, kServes, kServes, 3000, RESULT_OK, AF_INET, 0, 200},
        {"IPv6 off: IPv4 refusing fails", false, false, kServes, kRefuses, 3000, RESULT_NET_CONNECT_FAILED, 0, 0, 200},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Both sides on one port; a refusing side has nobody listening.
        const unsigned short port = Listener(AF_INET, 0, false).port();
        std::optional<Listener> v4, v6;
        if (row.v4 != kRefuses) v4.emplace(AF_INET, port, row.v4 == kSilent);
        if (row.v6 != kRefuses) v6.emplace(AF_INET6, port, row.v6 == kSilent);
        ASSERT_TRUE((!v4 || v4->ok()) && (!v6 || v6->ok())) << "port " << port << " is taken";
        if ((row.v4 == kSilent && !v4->jammed()) || (row.v6 == kSilent && !v6->jammed())) {
            GTEST_SKIP() << "a full listen queue does not hold connects back on this system";
        }
        gIpv6First = row.ipv6First;
        ASSERT_EQ(TAVI_Net_SetIPv6(row.ipv6 ? 1 : 0), RESULT_OK);
        ASSERT_EQ(TAVI_Net_SetTimeout(row.timeoutMs), RESULT_OK);
        void* handle = nullptr;
        const auto start = std::chrono::steady_clock::now();
        const TAVI_RESULT r = TAVI_OS_Net_Connect("dual-stack.test", port, &handle);
        const long long took =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        EXPECT_EQ(r, row.result);
        EXPECT_GE(took, row.minMs);
        EXPECT_LE(took, row.maxMs);
        if (r == RESULT_OK) {
            int fd = -1;
            ASSERT_EQ(TAVI_OS_Net_GetDescriptor(handle, &fd), RESULT_OK);
            sockaddr_storage peer{};
            socklen_t length = sizeof(peer);
            ASSERT_EQ(getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length), 0);
            EXPECT_EQ(peer.ss_family, row.family);
            EXPECT_EQ(TAVI_OS_Net_Close(handle), RESULT_OK);
        } else {
            EXPECT_EQ(handle, TAVI_NET_NO_SOCKET);
        }
    }
}

}  // namespace
