// The socket layer over Linux: every socket and resolver call of the library
// is made here, beside the other OS primitives of tavi_os_misc.cpp.
//
// Divisions, in order:
//   1. Result mapping: errno to result codes, in one place.
//   2. The handle record and the plain-descriptor transport.
//   3. Start-up and shut-down (the static resolver lock gNetCrit).
//   4. Connect, adopt, transports, close.
//   5. Write, read, read a line.
//
// Lock order: gNetCrit is held only around name resolution and nothing is
// taken while holding it (the pool's lock is not needed there).
// gNetStateLock (start and shut-down) is taken before the TLS module's
// context lock, never while holding gNetCrit.
//
// Waits use poll(), never select(): select cannot watch a descriptor
// numbered 1024 or above, and a host with many files open gets such numbers.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include "tavi_internal.h"
#include "tavi_net.h"
#include "tavi_os.h"
#include "tavi_tls_connection.h"

namespace {

const char* const kModule = "tavi_os_net";

// Bytes received ahead of the reader. A line reader that asked the system
// for one byte at a time would pay a system call per header character; the
// read-ahead also lets small body reads share one receive. 64 KiB: with
// 16 KiB the plain-body benchmark spent about 30 % more CPU per MB than
// with this size (the file layer reads 2 KiB blocks).
const unsigned int kReadAhead = 65536;

// ---------------------------------------------------------------------------
// 1. Result mapping.

// A failed receive or send: a time-out of SO_RCVTIMEO/SO_SNDTIMEO shows as
// EAGAIN; everything else is a broken connection.
TAVI_RESULT transferResult(int error) {
    return (error == EAGAIN || error == EWOULDBLOCK) ? RESULT_HTTP_TIMEOUT : RESULT_NET_SOCKET_ERROR;
}

// ---------------------------------------------------------------------------
// 2. The handle record.

struct NetSocket {
    int descriptor;                       // -1 for an adopted handle
    const TAVI_NET_TRANSPORT* transport;  // null: the plain descriptor
    void* context;
    unsigned int aheadStart;              // unread bytes of `ahead`: [aheadStart, aheadEnd)
    unsigned int aheadEnd;
    long long deadline;                   // monotonic ms by which receives must be done; 0 none
    unsigned int waitMs;                  // the time-out of each wait, set at connect
    char ahead[kReadAhead];
};

// The deadline of the receive this thread is making through a transport,
// for a transport that waits on its own (TLS): 0 none.
thread_local long long tReceiveDeadline = 0;

// The flag that ends this thread's connects early (netSetConnectCancel),
// and how long a connect waits at most between its looks at it.
thread_local const bool* tConnectCancel = nullptr;
const long long kCancelLookMs = 20;

bool connectCancelled() { return tConnectCancel && __atomic_load_n(tConnectCancel, __ATOMIC_ACQUIRE); }

long long monotonicMs() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// The same clock rounded up: a deadline counted from it is never short of
// the time it stands for (counted from the rounded-down clock, a wait could
// end up to a millisecond early).
long long monotonicMsUp() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + (now.tv_nsec + 999999) / 1000000;
}

NetSocket* socketOf(void* handle) {
    return (handle == nullptr || handle == TAVI_NET_NO_SOCKET) ? nullptr : static_cast<NetSocket*>(handle);
}

NetSocket* newSocket(int descriptor) {
    NetSocket* s = static_cast<NetSocket*>(TAVI::poolAlloc(static_cast<int>(sizeof(NetSocket)), kModule, __LINE__));
    if (!s) return nullptr;
    s->descriptor = descriptor;
    s->transport = nullptr;
    s->context = nullptr;
    s->aheadStart = s->aheadEnd = 0;
    s->deadline = 0;
    s->waitMs = 0;
    return s;
}

bool waitFor(int descriptor, short events, unsigned int timeoutMs);

// One receive from whatever is behind the handle. Under a deadline the
// wait ends at it, however many receives came before: a peer that trickles
// cannot stretch the whole past it.
TAVI_RESULT receiveOnce(NetSocket* s, char* buffer, unsigned int size, unsigned int* received) {
    *received = 0;
    long long left = 0;
    if (s->deadline != 0) {
        left = s->deadline - monotonicMs();
        if (left <= 0) return RESULT_HTTP_TIMEOUT;
    }
    if (s->transport) {
        unsigned int got = 0;
        tReceiveDeadline = s->deadline;
        TAVI_RESULT result = s->transport->receive(s->context, buffer, size, &got);
        tReceiveDeadline = 0;
        if (result != RESULT_OK) return result;
        *received = got > size ? size : got;
        return RESULT_OK;
    }
    // The socket's own receive time-out still bounds each wait; the poll
    // only shortens the last one to the deadline.
    if (s->deadline != 0) {
        const unsigned int wait = left < s->waitMs ? static_cast<unsigned int>(left) : s->waitMs;
        if (!waitFor(s->descriptor, POLLIN, wait)) return RESULT_HTTP_TIMEOUT;
    }
    for (;;) {
        ssize_t n = recv(s->descriptor, buffer, size, 0);
        if (n >= 0) {
            *received = static_cast<unsigned int>(n);
            return RESULT_OK;
        }
        if (errno != EINTR) return transferResult(errno);
    }
}

TAVI_RESULT sendOnce(NetSocket* s, const char* data, unsigned int length, unsigned int* sent) {
    *sent = 0;
    if (s->transport) {
        unsigned int took = 0;
        TAVI_RESULT result = s->transport->send(s->context, data, length, &took);
        if (result != RESULT_OK) return result;
        if (took == 0) return RESULT_NET_SOCKET_ERROR;
        *sent = took > length ? length : took;
        return RESULT_OK;
    }
    for (;;) {
        // MSG_NOSIGNAL: a peer that has gone gives EPIPE, not a SIGPIPE
        // that would end the host's process.
        ssize_t n = send(s->descriptor, data, length, MSG_NOSIGNAL);
        if (n > 0) {
            *sent = static_cast<unsigned int>(n);
            return RESULT_OK;
        }
        if (n < 0 && errno == EINTR) continue;
        return n < 0 ? transferResult(errno) : RESULT_NET_SOCKET_ERROR;
    }
}

// Refills the read-ahead; RESULT_OK with 0 bytes when the peer ended.
TAVI_RESULT refill(NetSocket* s, unsigned int* received) {
    s->aheadStart = s->aheadEnd = 0;
    TAVI_RESULT result = receiveOnce(s, s->ahead, kReadAhead, received);
    if (result == RESULT_OK) s->aheadEnd = *received;
    return result;
}

// ---------------------------------------------------------------------------
// 3. Start-up state.

// The resolver lock and the started flag are static: made at load, never
// created or freed, so that opens that start the layer on many threads at
// once, and a start after a shut-down, find one lock that is always there
// (a lock made on first use would be made twice by two first opens, and
// freed under a resolve still holding it). gNetStateLock orders starts and
// shut-downs; gNetStarted is also read without it, atomically.
pthread_mutex_t gNetCrit = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t gNetStateLock = PTHREAD_MUTEX_INITIALIZER;
bool gNetStarted = false;
TAVI_NET_CONNECTOR gConnector = nullptr;

// Waits for `events` on the descriptor for at most `timeoutMs`, EINTR
// retried with the time that is left. true when the events came.
bool waitFor(int descriptor, short events, unsigned int timeoutMs) {
    const long long deadline = monotonicMsUp() + timeoutMs;
    for (;;) {
        long long left = deadline - monotonicMs();
        if (left < 0) left = 0;
        struct pollfd entry;
        entry.fd = descriptor;
        entry.events = events;
        entry.revents = 0;
        int n = poll(&entry, 1, left > 2147483647LL ? 2147483647 : static_cast<int>(left));
        if (n > 0) return true;
        if (n == 0) return false;
        if (errno != EINTR) return false;
    }
}

// The addresses one connect may try: a name's first few, in the resolver's
// order. More would only add 250 ms each to a connect that fails anyway.
const int kMaxAddresses = 8;
// How long an attempt runs alone before the next address is tried beside
// it: a first family whose packets vanish costs a quarter second, not the
// whole time-out.
const unsigned int kStaggerMs = 250;

struct AddressList {
    int count;
    struct sockaddr_storage entries[kMaxAddresses];
    socklen_t lengths[kMaxAddresses];
};

void addAddress(AddressList* list, const struct sockaddr* address, socklen_t length) {
    if (list->count >= kMaxAddresses || length > sizeof(struct sockaddr_storage)) return;
    memcpy(&list->entries[list->count], address, length);
    list->lengths[list->count] = length;
    ++list->count;
}

// A numeric address of either family (an IPv6 one without its brackets).
bool literalAddress(const char* host, unsigned short port, AddressList* list) {
    struct sockaddr_in v4;
    memset(&v4, 0, sizeof(v4));
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    if (inet_pton(AF_INET, host, &v4.sin_addr) == 1) {
        addAddress(list, reinterpret_cast<struct sockaddr*>(&v4), sizeof(v4));
        return true;
    }
    struct sockaddr_in6 v6;
    memset(&v6, 0, sizeof(v6));
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port);
    if (inet_pton(AF_INET6, host, &v6.sin6_addr) == 1) {
        addAddress(list, reinterpret_cast<struct sockaddr*>(&v6), sizeof(v6));
        return true;
    }
    return false;
}

// Resolves a host name to its IPv4 addresses, or with TAVI_Net_IPv6 to
// those of every family (AF_UNSPEC, in the order the system prefers),
// under gNetCrit.
TAVI_RESULT resolve(const char* host, unsigned short port, AddressList* list) {
    // A stopped layer resolves nothing (numeric addresses need no resolver).
    if (!__atomic_load_n(&gNetStarted, __ATOMIC_ACQUIRE)) return RESULT_INVALID_PARAM;
    pthread_mutex_lock(&gNetCrit);
    TAVI_RESULT result = RESULT_OK;
    struct addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = TAVI_Net_IPv6 ? AF_UNSPEC : AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* found = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &found) == 0) {
        for (struct addrinfo* entry = found; entry; entry = entry->ai_next) {
            if (!entry->ai_addr) continue;
            if (entry->ai_family == AF_INET && entry->ai_addrlen >= sizeof(struct sockaddr_in)) {
                struct sockaddr_in v4;
                memcpy(&v4, entry->ai_addr, sizeof(v4));
                v4.sin_port = htons(port);
                addAddress(list, reinterpret_cast<struct sockaddr*>(&v4), sizeof(v4));
            } else if (entry->ai_family == AF_INET6 && entry->ai_addrlen >= sizeof(struct sockaddr_in6)) {
                struct sockaddr_in6 v6;
                memcpy(&v6, entry->ai_addr, sizeof(v6));
                v6.sin6_port = htons(port);
                addAddress(list, reinterpret_cast<struct sockaddr*>(&v6), sizeof(v6));
            }
        }
    }
    if (list->count == 0) result = RESULT_NET_HOST_NOT_FOUND;
    if (found) freeaddrinfo(found);
    pthread_mutex_unlock(&gNetCrit);
    return result;
}

// The order of the attempts: the resolver's, but with the families taking
// turns from the first address's family on, so that one family that does
// not answer delays the other by one stagger, not by one per address.
void interleaveFamilies(AddressList* list) {
    AddressList sorted;
    sorted.count = 0;
    bool taken[kMaxAddresses] = {};
    int family = list->count > 0 ? list->entries[0].ss_family : AF_UNSPEC;
    while (sorted.count < list->count) {
        int pick = -1;
        for (int i = 0; i < list->count && pick < 0; ++i) {
            if (!taken[i] && list->entries[i].ss_family == family) pick = i;
        }
        for (int i = 0; i < list->count && pick < 0; ++i) {
            if (!taken[i]) pick = i;
        }
        taken[pick] = true;
        addAddress(&sorted, reinterpret_cast<struct sockaddr*>(&list->entries[pick]), list->lengths[pick]);
        family = list->entries[pick].ss_family == AF_INET ? AF_INET6 : AF_INET;
    }
    *list = sorted;
}

void setTimeouts(int descriptor, unsigned int timeoutMs) {
    // A zero time-out on a socket would mean "block for ever": the
    // shortest wait the system offers stands in for it.
    const unsigned int ms = timeoutMs == 0 ? 1 : timeoutMs;
    struct timeval limit;
    limit.tv_sec = static_cast<time_t>(ms / 1000u);
    limit.tv_usec = static_cast<suseconds_t>((ms % 1000u) * 1000u);
    setsockopt(descriptor, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    setsockopt(descriptor, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
}

// Starts a non-blocking connect to one address: the descriptor, -1 when
// the attempt failed at once (a refused loopback port often does, and so
// does a family the system lacks), -2 when no socket could be had.
int startAttempt(const struct sockaddr_storage* address, socklen_t length) {
    int descriptor = socket(address->ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (descriptor < 0) {
        return (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) ? -2 : -1;
    }
    if (connect(descriptor, reinterpret_cast<const struct sockaddr*>(address), length) == 0 || errno == EINPROGRESS ||
        errno == EINTR) {
        return descriptor;
    }
    close(descriptor);
    return -1;
}

// Connects to the first address of the list that answers, within
// `timeoutMs` for the whole: each attempt has kStaggerMs to itself before
// the next one starts beside it, and a failed attempt lets the next start
// at once. The winner's descriptor (blocking again), or -1; -2 when
// nothing connected and the system had no socket to give.
int connectFirst(const AddressList* list, unsigned int timeoutMs) {
    bool noSocket = false;
    int pending[kMaxAddresses];
    int running = 0;
    int next = 0;
    const long long deadline = monotonicMs() + timeoutMs;
    long long nextStart = monotonicMs();
    int winner = -1;
    while (winner < 0) {
        if (connectCancelled()) break;
        long long now = monotonicMs();
        if ((now >= nextStart || running == 0) && next < list->count && (now < deadline || next == 0)) {
            int descriptor = startAttempt(&list->entries[next], list->lengths[next]);
            ++next;
            if (descriptor >= 0) pending[running++] = descriptor;
            if (descriptor == -2) noSocket = true;
            nextStart = now + kStaggerMs;
            continue;
        }
        if (running == 0) break;
        // Past the deadline the attempts still get one look without
        // waiting: a time-out of 0 takes a connection that is made at once.
        const bool lastLook = now >= deadline;
        long long wake = deadline;
        if (next < list->count && nextStart < wake) wake = nextStart;
        struct pollfd entries[kMaxAddresses];
        for (int i = 0; i < running; ++i) {
            entries[i].fd = pending[i];
            entries[i].events = POLLOUT;
            entries[i].revents = 0;
        }
        long long waitMs = wake > now ? wake - now : 0;
        if (tConnectCancel && waitMs > kCancelLookMs) waitMs = kCancelLookMs;
        int n = poll(entries, static_cast<nfds_t>(running), waitMs > 2147483647LL ? 2147483647 : static_cast<int>(waitMs));
        if (n < 0 && errno != EINTR) break;
        if (n <= 0) {
            if (lastLook) break;
            continue;
        }
        for (int i = running - 1; i >= 0; --i) {
            if (entries[i].revents == 0) continue;
            // Writable also means "failed": the pending error tells which,
            // so that a refused connection is a failed connect, not a later
            // failed read.
            int error = 0;
            socklen_t size = sizeof(error);
            const bool connected =
                getsockopt(pending[i], SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
            if (connected && winner < 0) {
                winner = pending[i];
            } else {
                close(pending[i]);
            }
            pending[i] = pending[--running];
            // A refused attempt hands its turn on without waiting.
            if (!connected) nextStart = monotonicMs();
        }
        if (lastLook) break;
    }
    for (int i = 0; i < running; ++i) close(pending[i]);
    if (winner >= 0) {
        int flags = fcntl(winner, F_GETFL, 0);
        if (flags >= 0) fcntl(winner, F_SETFL, flags & ~O_NONBLOCK);
        setTimeouts(winner, timeoutMs);
    }
    return winner < 0 && noSocket ? -2 : winner;
}

TAVI_RESULT realConnect(const char* host, unsigned short port, void** handle) {
    const unsigned int timeoutMs = static_cast<unsigned int>(TAVI_Net_Timeout);
    // An IPv6 literal as an address writes it: "[::1]".
    char bare[64];
    const size_t hostLength = strlen(host);
    if (hostLength >= 2 && host[0] == '[' && host[hostLength - 1] == ']') {
        if (hostLength - 2 >= sizeof(bare)) return RESULT_NET_HOST_NOT_FOUND;
        memcpy(bare, host + 1, hostLength - 2);
        bare[hostLength - 2] = '\0';
        host = bare;
        if (!strchr(host, ':')) return RESULT_NET_HOST_NOT_FOUND;  // brackets hold IPv6 literals only
    }
    AddressList list;
    list.count = 0;
    if (!literalAddress(host, port, &list)) {
        if (host == bare) return RESULT_NET_HOST_NOT_FOUND;
        TAVI_RESULT result = resolve(host, port, &list);
        if (result != RESULT_OK) return result;
        interleaveFamilies(&list);
    }
    NetSocket* s = newSocket(-1);
    if (!s) return RESULT_OUT_OF_MEMORY;
    const int descriptor = connectFirst(&list, timeoutMs);
    if (descriptor < 0) {
        TAVI::poolFree(s, kModule, __LINE__);
        return descriptor == -2 ? RESULT_OUT_OF_MEMORY : RESULT_NET_CONNECT_FAILED;
    }
    s->descriptor = descriptor;
    s->waitMs = timeoutMs == 0 ? 1 : timeoutMs;
    *handle = s;
    return RESULT_OK;
}

}  // namespace

// ---------------------------------------------------------------------------
// 3. Start-up and shut-down.

TAVI_RESULT TAVI_OS_Net_Init() {
    if (__atomic_load_n(&gNetStarted, __ATOMIC_ACQUIRE)) return RESULT_OK;
    pthread_mutex_lock(&gNetStateLock);
    __atomic_store_n(&gNetStarted, true, __ATOMIC_RELEASE);
    pthread_mutex_unlock(&gNetStateLock);
    return RESULT_OK;
}

TAVI_RESULT TAVI_OS_Net_Shutdown() {
    pthread_mutex_lock(&gNetStateLock);
    // The shared TLS context and its trust store go with the layer.
    TAVI_TLS_Shutdown();
    __atomic_store_n(&gNetStarted, false, __ATOMIC_RELEASE);
    pthread_mutex_unlock(&gNetStateLock);
    return RESULT_OK;
}

// ---------------------------------------------------------------------------
// 4. Connect, adopt, transports, close.

TAVI_RESULT TAVI_OS_Net_Connect(const char* host, unsigned short port, void** handle) {
    if (!handle) return RESULT_INVALID_PARAM;
    *handle = TAVI_NET_NO_SOCKET;
    if (!host) return RESULT_INVALID_PARAM;
    void* made = TAVI_NET_NO_SOCKET;
    TAVI_RESULT result = gConnector ? gConnector(host, port, &made) : realConnect(host, port, &made);
    if (result == RESULT_OK && socketOf(made)) {
        *handle = made;
    } else if (result == RESULT_OK) {
        result = RESULT_NET_CONNECT_FAILED;  // a connector that made nothing
    }
    return result;
}

TAVI_RESULT TAVI_OS_Net_Adopt(const TAVI_NET_TRANSPORT* transport, void* context, void** handle) {
    if (!handle) return RESULT_INVALID_PARAM;
    *handle = TAVI_NET_NO_SOCKET;
    if (!transport || !transport->receive || !transport->send) return RESULT_INVALID_PARAM;
    NetSocket* s = newSocket(-1);
    if (!s) return RESULT_OUT_OF_MEMORY;
    s->transport = transport;
    s->context = context;
    *handle = s;
    return RESULT_OK;
}

TAVI_RESULT TAVI_OS_Net_SetTransport(void* handle, const TAVI_NET_TRANSPORT* transport, void* context) {
    NetSocket* s = socketOf(handle);
    if (!s || !transport || !transport->receive || !transport->send || s->transport) return RESULT_INVALID_PARAM;
    if (s->aheadStart != s->aheadEnd) return RESULT_INVALID_PARAM;
    s->transport = transport;
    s->context = context;
    return RESULT_OK;
}

TAVI_RESULT TAVI_OS_Net_GetDescriptor(void* handle, int* descriptor) {
    NetSocket* s = socketOf(handle);
    if (!s || !descriptor) return RESULT_INVALID_PARAM;
    *descriptor = s->descriptor;
    return RESULT_OK;
}

TAVI_RESULT TAVI_OS_Net_SetConnector(TAVI_NET_CONNECTOR connector) {
    gConnector = connector;
    return RESULT_OK;
}

TAVI_RESULT TAVI_OS_Net_Close(void* handle) {
    NetSocket* s = socketOf(handle);
    if (!s) return RESULT_OK;
    if (s->transport && s->transport->close) s->transport->close(s->context);
    // Not retried on EINTR: Linux has released the descriptor either way,
    // and a second close could hit a descriptor another thread just got.
    if (s->descriptor >= 0) close(s->descriptor);
    TAVI::poolFree(s, kModule, __LINE__);
    return RESULT_OK;
}

namespace TAVI {

void netSetConnectCancel(const bool* flag) { tConnectCancel = flag; }

void netInterruptReceives(void* handle) {
    NetSocket* s = socketOf(handle);
    if (!s || s->descriptor < 0) return;
    // Only the receiving side: a receive blocked in the kernel returns 0 at
    // once, as does every later one (also the TLS layer's, on the same
    // descriptor), while the descriptor stays this handle's until
    // TAVI_OS_Net_Close, so no other connection can get its number
    // meanwhile. A TLS close can still send its alert.
    (void)shutdown(s->descriptor, SHUT_RD);
}

}  // namespace TAVI

// ---------------------------------------------------------------------------
// 5. Write, read, read a line.

TAVI_RESULT TAVI_OS_Net_Write(void* handle, const char* data, unsigned int length) {
    NetSocket* s = socketOf(handle);
    if (!s) return RESULT_NET_SOCKET_ERROR;
    if (length == 0) return RESULT_OK;
    if (!data) return RESULT_NET_SOCKET_ERROR;
    while (length > 0) {
        unsigned int sent = 0;
        TAVI_RESULT result = sendOnce(s, data, length, &sent);
        if (result != RESULT_OK) return result;
        data += sent;
        length -= sent;
    }
    return RESULT_OK;
}

TAVI_RESULT TAVI_OS_Net_Read(void* handle, char* buffer, unsigned int size, unsigned int* received) {
    NetSocket* s = socketOf(handle);
    if (!s || !received) return RESULT_NET_SOCKET_ERROR;
    *received = 0;
    if (size == 0) return RESULT_OK;
    if (!buffer) return RESULT_NET_SOCKET_ERROR;
    unsigned int done = 0;
    while (done < size) {
        if (s->aheadStart < s->aheadEnd) {
            unsigned int n = s->aheadEnd - s->aheadStart;
            if (n > size - done) n = size - done;
            memcpy(buffer + done, s->ahead + s->aheadStart, n);
            s->aheadStart += n;
            done += n;
            continue;
        }
        unsigned int got = 0;
        TAVI_RESULT result;
        if (size - done >= kReadAhead) {
            // Large requests go straight into the caller's memory.
            result = receiveOnce(s, buffer + done, size - done, &got);
            done += got;
        } else {
            result = refill(s, &got);
        }
        if (result != RESULT_OK) {
            *received = done;
            return result;
        }
        if (got == 0) break;
    }
    *received = done;
    return RESULT_OK;
}

namespace TAVI {

// The read-ahead, topped up without waiting when it is empty: a plain
// socket is asked with MSG_DONTWAIT for what the system has received
// already; behind a transport (TLS) only the read-ahead counts, since a
// record the transport holds half of would make it wait. Nothing here
// reports an end or a failure: the next blocking read meets it again.
unsigned int osNetHeldBytes(void* handle, const char** bytes) {
    NetSocket* s = socketOf(handle);
    if (!s) return 0;
    if (s->aheadStart == s->aheadEnd && !s->transport && s->descriptor >= 0) {
        s->aheadStart = s->aheadEnd = 0;
        ssize_t n;
        do {
            n = recv(s->descriptor, s->ahead, kReadAhead, MSG_DONTWAIT);
        } while (n < 0 && errno == EINTR);
        if (n > 0) s->aheadEnd = static_cast<unsigned int>(n);
    }
    if (bytes) *bytes = s->ahead + s->aheadStart;
    return s->aheadEnd - s->aheadStart;
}

unsigned int osNetReadHeld(void* handle, char* buffer, unsigned int size) {
    NetSocket* s = socketOf(handle);
    const char* bytes = nullptr;
    unsigned int n = osNetHeldBytes(handle, &bytes);
    if (!s || !buffer) return 0;
    if (n > size) n = size;
    memcpy(buffer, bytes, n);
    s->aheadStart += n;
    return n;
}

}  // namespace TAVI

TAVI_RESULT TAVI_OS_Net_SetDeadline(void* handle, unsigned int ms) {
    NetSocket* s = socketOf(handle);
    if (!s) return RESULT_INVALID_PARAM;
    // As for the time-out, 0 is the shortest wait, not none.
    s->deadline = ms == TAVI_NET_NO_DEADLINE ? 0 : monotonicMsUp() + (ms == 0 ? 1 : ms);
    return RESULT_OK;
}

long long TAVI_OS_Net_TransportDeadline() { return tReceiveDeadline; }

TAVI_RESULT TAVI_OS_Net_ReadLine(void* handle, char* buffer, unsigned int size, bool* cut, unsigned int* length) {
    if (cut) *cut = false;
    if (length) *length = 0;
    if (size == 0 || !buffer) return RESULT_INVALID_PARAM;
    buffer[0] = '\0';
    // A buffer with no room for a character could never move on.
    if (size < 2) return RESULT_INVALID_PARAM;
    NetSocket* s = socketOf(handle);
    if (!s) return RESULT_NET_SOCKET_ERROR;
    unsigned int stored = 0;
    TAVI_RESULT result = RESULT_OK;
    for (;;) {
        if (s->aheadStart == s->aheadEnd) {
            unsigned int got = 0;
            result = refill(s, &got);
            // The peer's end after part of a line delivers that part; the
            // next call meets the end alone.
            if (result == RESULT_OK && got == 0 && stored == 0) result = RESULT_END_OF_FILE;
            if (result != RESULT_OK || got == 0) break;
        }
        const char c = s->ahead[s->aheadStart];
        if (c == '\n') {
            ++s->aheadStart;
            break;
        }
        if (c == '\r') {
            ++s->aheadStart;
            continue;
        }
        if (stored == size - 1) {
            // The rest of the line, this character on, stays for the next call.
            if (cut) *cut = true;
            break;
        }
        buffer[stored++] = c;
        ++s->aheadStart;
    }
    buffer[stored] = '\0';
    if (length) *length = stored;
    return result;
}
