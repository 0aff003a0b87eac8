// TLS client connections through OpenSSL, and the trust-store setting.
//
// Divisions, in order (new code goes into its division):
//   1. Allocation: OpenSSL's memory functions, which send what OpenSSL
//      allocates inside this module's calls to the memory pool.
//   2. Process-wide start-up (once) and the shared client context.
//   3. The socket BIO: non-blocking send and receive with poll waits.
//   4. Connections: connect (handshake, verification), receive, send, close.
//   5. The trust-store setting.
//   6. A build without TLS.
//
// Lock order: gContextLock (a static mutex of this module) is taken before
// the memory pool's lock, never while holding it. OpenSSL's own locks sit
// below both (its allocation calls come back into the pool).
//
// Memory: OpenSSL allows its allocator to be replaced once, before it has
// allocated anything, and then keeps it for the life of the process. What
// it allocates while this module runs on behalf of a connection or of the
// shared context goes to the pool; everything else (its process-wide state,
// a host's own use of OpenSSL) goes to the OS layer's allocator. Each block
// carries a 16-byte prefix naming where it came from, so that it is always
// given back to the same place. Everything pool-backed belongs to a
// library context of this module (OSSL_LIB_CTX) or to a connection, and is
// freed by TAVI_TLS_Close and TAVI_TLS_Shutdown.
#include "tavi_tls_connection.h"

#include "tavi_internal.h"
#include "tavi_net.h"
#include "tavi_string.h"
#include "tavi_tls.h"

#if TAVI_HAVE_TLS

#include <arpa/inet.h>
#include <dlfcn.h>
#include <errno.h>
#include <limits.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>

namespace {

const char* const kModule = "tavi_tls";

// ---------------------------------------------------------------------------
// 1. Allocation.

// In front of every block OpenSSL gets through the functions below: the
// pool it came from, null for the OS layer. 16 bytes keep the caller's
// bytes as aligned as the pool's and malloc's are.
struct alignas(16) BlockPrefix {
    TAVI::MemPool* pool;
};
static_assert(sizeof(BlockPrefix) == 16, "the prefix keeps 16-byte alignment");

// The pool OpenSSL's allocations on this thread go to, set only while this
// module calls OpenSSL for a connection or the shared context.
thread_local TAVI::MemPool* tRoutePool = nullptr;

// Set by an exit handler that runs before OpenSSL's own: from then on a
// block of a pool is not given back, because the host's pool may already be
// gone when OpenSSL's exit handler frees its last state.
bool gExiting = false;

// Before every pool-routed stretch of calls: the thread's own records in
// OpenSSL (its error queue, its place in the per-thread clean-up) last
// until the thread ends, so they are made here, once per thread, with the
// OS allocator. SSL_get_error also needs the queue empty.
thread_local bool tThreadPrepared = false;

void prepareThread() {
    ERR_clear_error();
    if (tThreadPrepared) return;
    tThreadPrepared = true;
    unsigned char byte;
    (void)RAND_bytes(&byte, 1);  // only for the records it makes
}

class PoolRoute {
public:
    explicit PoolRoute(TAVI::MemPool* pool) : saved_(tRoutePool) {
        prepareThread();
        tRoutePool = pool;
    }
    ~PoolRoute() { tRoutePool = saved_; }
    PoolRoute(const PoolRoute&) = delete;
    PoolRoute& operator=(const PoolRoute&) = delete;

private:
    TAVI::MemPool* saved_;
};

// Allocations of OpenSSL on this thread that failed, counted without end
// (only differences are read). OpenSSL reports an allocation that failed
// deep inside a handshake or a certificate check as whatever that step
// does on failure (an internal-error alert, a certificate that does not
// verify); a call that saw this count move failed for want of memory, and
// says so.
thread_local unsigned int tFailedAllocations = 0;

void countFailure() { ++tFailedAllocations; }

// Whether an allocation failed on this thread since `mark` was read.
class FailureWatch {
public:
    FailureWatch() : mark_(tFailedAllocations) {}
    bool failed() const { return tFailedAllocations != mark_; }

private:
    unsigned int mark_;
};

// The pool takes int sizes: anything that would not fit with the prefix is
// refused (OpenSSL then reports out of memory).
bool blockSize(size_t size, int* total) {
    if (size == 0 || size > static_cast<size_t>(INT_MAX) - sizeof(BlockPrefix)) return false;
    *total = static_cast<int>(size + sizeof(BlockPrefix));
    return true;
}

// OpenSSL's error queue is the thread's own: the text of an error stays
// allocated for the queue's next use until the thread ends, after any pool
// may be gone, so it never comes from the pool (OpenSSL names the source
// file of each allocation; a build without file names routes it as any).
bool threadOwned(const char* file) { return file && strstr(file, "crypto/err/") != nullptr; }

void* tlsMalloc(size_t size, const char* file, int /*line*/) {
    int total;
    if (!blockSize(size, &total)) {
        countFailure();
        return nullptr;
    }
    TAVI::MemPool* pool = threadOwned(file) ? nullptr : tRoutePool;
    void* base = pool ? pool->alloc(total, kModule, __LINE__, 0) : TAVI_OS_Memory_Alloc(total);
    if (!base) {
        countFailure();
        return nullptr;
    }
    static_cast<BlockPrefix*>(base)->pool = pool;
    return static_cast<char*>(base) + sizeof(BlockPrefix);
}

void tlsFree(void* pointer, const char* /*file*/, int /*line*/) {
    if (!pointer) return;
    void* base = static_cast<char*>(pointer) - sizeof(BlockPrefix);
    TAVI::MemPool* pool = static_cast<BlockPrefix*>(base)->pool;
    if (!pool) {
        TAVI_OS_Memory_Free(base);
    } else if (!__atomic_load_n(&gExiting, __ATOMIC_ACQUIRE)) {
        pool->free(base, kModule, __LINE__, 0);
    }
}

void* tlsRealloc(void* pointer, size_t size, const char* file, int line) {
    if (!pointer) return tlsMalloc(size, file, line);
    if (size == 0) {
        tlsFree(pointer, file, line);
        return nullptr;
    }
    int total;
    if (!blockSize(size, &total)) {
        countFailure();
        return nullptr;
    }
    void* base = static_cast<char*>(pointer) - sizeof(BlockPrefix);
    TAVI::MemPool* pool = static_cast<BlockPrefix*>(base)->pool;
    void* moved = pool ? pool->realloc(base, total, kModule, __LINE__, 0) : TAVI_OS_Memory_Realloc(base, total);
    if (!moved) {
        countFailure();
        return nullptr;
    }
    return static_cast<char*>(moved) + sizeof(BlockPrefix);
}

void markExiting() { __atomic_store_n(&gExiting, true, __ATOMIC_RELEASE); }

// ---------------------------------------------------------------------------
// 2. Start-up and the shared client context.

pthread_once_t gStartOnce = PTHREAD_ONCE_INIT;
bool gStarted = false;
BIO_METHOD* gSocketMethod = nullptr;

// The client context: one library context of this module with its
// providers and caches, the SSL_CTX with the trust store, and a count of
// holders (the current-context slot and each open connection).
struct Context {
    OSSL_LIB_CTX* library;
    SSL_CTX* ssl;
    TAVI::MemPool* pool;
    unsigned int generation;
    int holders;
    bool storeLoaded;
};

pthread_mutex_t gContextLock = PTHREAD_MUTEX_INITIALIZER;
Context* gCurrent = nullptr;     // under gContextLock
char* gCAFile = nullptr;         // pool copy of the setting; under gContextLock
unsigned int gCAGeneration = 0;  // bumped by every setting; under gContextLock

int bioWrite(BIO* bio, const char* data, size_t length, size_t* written);
int bioRead(BIO* bio, char* buffer, size_t size, size_t* received);
long bioCtrl(BIO* bio, int command, long number, void* pointer);
int bioCreate(BIO* bio);

// OpenSSL keeps our allocation functions after the host unloads the
// library (its exit handler and thread-exit destructors call them), so the
// library stays mapped from the first TLS connection on.
void keepLibraryLoaded() {
    Dl_info info;
    if (dladdr(reinterpret_cast<void*>(&tlsFree), &info) == 0 || !info.dli_fname) return;
    void* self = dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
    if (self) dlclose(self);  // the NODELETE mark stays; the count goes back
}

void startOnce() {
    // Fails when OpenSSL has already allocated (the host or another library
    // of the process used it first): OpenSSL then keeps its own allocator
    // for everything, this module's connections included.
    bool ownAllocator = CRYPTO_set_mem_functions(tlsMalloc, tlsRealloc, tlsFree) == 1;
    // Configuration files are not read: the library is configured by its
    // own settings only, and its connections run in a library context of
    // their own.
    const uint64_t options = OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS;
    if (OPENSSL_init_ssl(options, nullptr) != 1) return;
    if (ownAllocator) {
        // Registered after OpenSSL's own exit handler, so it runs first.
        atexit(markExiting);
        keepLibraryLoaded();
    }
    BIO_METHOD* method = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tavi socket");
    if (!method) return;
    if (BIO_meth_set_write_ex(method, bioWrite) != 1 || BIO_meth_set_read_ex(method, bioRead) != 1 ||
        BIO_meth_set_ctrl(method, bioCtrl) != 1 || BIO_meth_set_create(method, bioCreate) != 1) {
        BIO_meth_free(method);
        return;
    }
    gSocketMethod = method;
    // OpenSSL fills process-wide tables (the default context's name map,
    // locks, the calling thread's records) the first time a context is
    // made. Doing it once here, outside the pool route, keeps those tables
    // out of the pool, where they would outlive the library's shut-down.
    OSSL_LIB_CTX* library = OSSL_LIB_CTX_new();
    SSL_CTX* context = library ? SSL_CTX_new_ex(library, nullptr, TLS_client_method()) : nullptr;
    SSL* ssl = context ? SSL_new(context) : nullptr;
    SSL_free(ssl);
    SSL_CTX_free(context);
    OSSL_LIB_CTX_free(library);
    ERR_clear_error();
    gStarted = true;
}


bool isDirectory(const char* path) {
    struct stat info;
    return path && stat(path, &info) == 0 && S_ISDIR(info.st_mode);
}

// Loads the trust store: the file set by TAVI_Net_SetCAFile, or the system's
// default directory of hashed certificate names (read certificate by
// certificate as a verification needs it), or the system's bundle when
// there is no such directory.
bool loadTrustStore(SSL_CTX* ssl, OSSL_LIB_CTX* library, const char* caFile) {
    X509_STORE* store = SSL_CTX_get_cert_store(ssl);
    if (caFile) return X509_STORE_load_file_ex(store, caFile, library, nullptr) == 1;
    const char* directory = X509_get_default_cert_dir();
    if (isDirectory(directory)) return X509_STORE_load_path(store, directory) == 1;
    return X509_STORE_load_file_ex(store, X509_get_default_cert_file(), library, nullptr) == 1;
}

// Frees a context that has no holder left. Under gContextLock.
void destroyContext(Context* context) {
    {
        PoolRoute route(context->pool);
        SSL_CTX_free(context->ssl);
        OSSL_LIB_CTX_free(context->library);
        ERR_clear_error();
    }
    context->pool->free(context, kModule, __LINE__, 0);
}

void dropHolder(Context* context) {
    if (--context->holders == 0) destroyContext(context);
}

// Builds a context in `pool`, with one holder. Under gContextLock. Null
// when out of memory, also when memory ran out while the trust store
// loaded (a store cut short would refuse every certificate it lost).
Context* buildContext(TAVI::MemPool* pool) {
    FailureWatch watch;
    Context* context = static_cast<Context*>(pool->calloc(sizeof(Context), kModule, __LINE__, 0));
    if (!context) return nullptr;
    context->pool = pool;
    context->generation = gCAGeneration;
    context->holders = 1;
    PoolRoute route(pool);
    context->library = OSSL_LIB_CTX_new();
    if (context->library) context->ssl = SSL_CTX_new_ex(context->library, nullptr, TLS_client_method());
    if (!context->ssl) {
        OSSL_LIB_CTX_free(context->library);
        ERR_clear_error();
        pool->free(context, kModule, __LINE__, 0);
        return nullptr;
    }
    SSL_CTX* ssl = context->ssl;
    SSL_CTX_set_min_proto_version(ssl, TLS1_2_VERSION);
    SSL_CTX_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
    // Each open makes one connection: a session kept for resumption would
    // only hold memory.
    SSL_CTX_set_session_cache_mode(ssl, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_options(ssl, SSL_OP_NO_TICKET);
    // Whole records per receive instead of a header and then a body.
    SSL_CTX_set_read_ahead(ssl, 1);
    context->storeLoaded = loadTrustStore(ssl, context->library, gCAFile);
    ERR_clear_error();
    if (watch.failed()) {
        SSL_CTX_free(context->ssl);
        OSSL_LIB_CTX_free(context->library);
        ERR_clear_error();
        pool->free(context, kModule, __LINE__, 0);
        return nullptr;
    }
    return context;
}

// The current context with one more holder, built or rebuilt (after a new
// trust-store setting) as needed. Null when out of memory.
Context* acquireContext(TAVI::MemPool* pool) {
    pthread_mutex_lock(&gContextLock);
    if (gCurrent && gCurrent->generation != gCAGeneration) {
        dropHolder(gCurrent);
        gCurrent = nullptr;
    }
    Context* context = gCurrent;
    if (context) {
        ++context->holders;
    } else {
        // The built context's one holder is the caller. Only a context whose
        // trust store loaded becomes the current one: one that failed (a
        // file that cannot be read, which may be readable by the next open)
        // serves this connection's refusal and then goes.
        context = buildContext(pool);
        if (context && context->storeLoaded) {
            gCurrent = context;
            ++context->holders;
        }
    }
    pthread_mutex_unlock(&gContextLock);
    return context;
}

// Takes `context` out of the current slot, if it is still there: the next
// connect builds a new one. A failed allocation while a certificate of the
// store was checked can leave that certificate marked invalid for good
// (OpenSSL caches what it decoded of it, failure included), so a context
// that ran out of memory in a handshake is not trusted for another.
void retireContext(Context* context) {
    pthread_mutex_lock(&gContextLock);
    if (gCurrent == context) {
        gCurrent = nullptr;
        dropHolder(context);
    }
    pthread_mutex_unlock(&gContextLock);
}

void releaseContext(Context* context) {
    pthread_mutex_lock(&gContextLock);
    dropHolder(context);
    pthread_mutex_unlock(&gContextLock);
}

}  // namespace

// ---------------------------------------------------------------------------
// 3. The socket BIO. The socket may be blocking or not: every call is made
// with MSG_DONTWAIT and waits in poll, so a time-out bounds each wait and a
// signal (EINTR) only shortens it. MSG_NOSIGNAL keeps a closed peer from
// raising SIGPIPE.

struct TAVI_TLS_CONNECTION {
    int fd;
    SSL* ssl;
    Context* context;
    TAVI::MemPool* pool;
    long long deadline;   // monotonic ms: the end of the current operation's wait, or of the handshake
    bool wholeDeadline;   // the deadline holds for the operation (handshake), not for each wait
    unsigned int waitMs;  // each wait's limit when !wholeDeadline: the time-out
    bool timedOut;
    bool peerClosed;
    bool broken;          // a failure happened: no closing alert on close
};

namespace {

long long monotonicMs() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// The deadline `ms` from now, counted from the clock rounded up: counted
// from the rounded-down clock, a wait read against it later could end up to
// a millisecond short of `ms`. No time stays no time (a close's one try).
long long deadlineIn(unsigned int ms) {
    if (ms == 0) return monotonicMs();
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + (now.tv_nsec + 999999) / 1000000 + ms;
}

// 1 when the socket is ready for `events` (or has an error the next call
// reports), 0 when the wait's time is up, -1 when poll fails.
int waitFor(TAVI_TLS_CONNECTION* connection, short events) {
    long long deadline = connection->wholeDeadline ? connection->deadline : deadlineIn(connection->waitMs);
    // A receive the socket layer makes under a deadline (a response header
    // that must be complete in time) ends there, however often data came.
    const long long outer = TAVI_OS_Net_TransportDeadline();
    if (outer != 0 && outer < deadline) deadline = outer;
    for (;;) {
        long long left = deadline - monotonicMs();
        if (left < 0) left = 0;
        struct pollfd entry = {connection->fd, events, 0};
        int ready = poll(&entry, 1, left > INT_MAX ? INT_MAX : static_cast<int>(left));
        if (ready > 0) return 1;
        if (ready == 0) {
            if (left == 0 || monotonicMs() >= deadline) return 0;
            continue;  // woke early (the limit was cut at INT_MAX)
        }
        if (errno != EINTR) return -1;
    }
}

int bioCreate(BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
}

long bioCtrl(BIO* bio, int command, long /*number*/, void* /*pointer*/) {
    switch (command) {
        case BIO_CTRL_FLUSH: return 1;  // every write goes straight to the socket
        case BIO_CTRL_EOF: {
            auto* connection = static_cast<TAVI_TLS_CONNECTION*>(BIO_get_data(bio));
            return connection && connection->peerClosed ? 1 : 0;
        }
        default: return 0;
    }
}

int bioRead(BIO* bio, char* buffer, size_t size, size_t* received) {
    auto* connection = static_cast<TAVI_TLS_CONNECTION*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    *received = 0;
    for (;;) {
        ssize_t got = recv(connection->fd, buffer, size, MSG_DONTWAIT);
        if (got > 0) {
            *received = static_cast<size_t>(got);
            return 1;
        }
        if (got == 0) {
            connection->peerClosed = true;
            return 0;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return 0;
        int ready = waitFor(connection, POLLIN);
        if (ready > 0) continue;
        if (ready == 0) connection->timedOut = true;
        return 0;
    }
}

int bioWrite(BIO* bio, const char* data, size_t length, size_t* written) {
    auto* connection = static_cast<TAVI_TLS_CONNECTION*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    *written = 0;
    for (;;) {
        ssize_t sent = send(connection->fd, data, length, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0) {
            *written = static_cast<size_t>(sent);
            return 1;
        }
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return 0;
        int ready = waitFor(connection, POLLOUT);
        if (ready > 0) continue;
        if (ready == 0) connection->timedOut = true;
        return 0;
    }
}

bool isAddressLiteral(const char* host) {
    unsigned char address[16];
    return inet_pton(AF_INET, host, address) == 1 || inet_pton(AF_INET6, host, address) == 1;
}

void freeConnection(TAVI_TLS_CONNECTION* connection) {
    if (connection->ssl) {
        PoolRoute route(connection->pool);
        SSL_free(connection->ssl);  // and its BIO
        ERR_clear_error();
    }
    if (connection->context) releaseContext(connection->context);
    connection->pool->free(connection, kModule, __LINE__, 0);
}

// Before each OpenSSL call on a connection: SSL_get_error reads the
// thread's error queue, which must be empty first. Cleared outside the pool
// route, so that a thread's queue, made on its first use, is never pool
// memory (it lives until the thread ends).
void beginCall(TAVI_TLS_CONNECTION* connection) {
    connection->wholeDeadline = false;
    connection->timedOut = false;
}

}  // namespace

// ---------------------------------------------------------------------------
// 4. Connections.

bool TAVI_TLS_Available() { return true; }

TAVI_RESULT TAVI_TLS_New(int fd, unsigned int timeoutMs, TAVI_TLS_CONNECTION** connection) {
    if (!connection) return RESULT_INVALID_PARAM;
    *connection = nullptr;
    if (fd < 0) return RESULT_INVALID_PARAM;
    TAVI::MemPool* pool = TAVI::hostPool();
    // A custom-mode pool hands out addresses that are never to be touched.
    if (!pool || pool->custom) return RESULT_OUT_OF_MEMORY;
    auto* made = static_cast<TAVI_TLS_CONNECTION*>(pool->calloc(sizeof(TAVI_TLS_CONNECTION), kModule, __LINE__, 0));
    if (!made) return RESULT_OUT_OF_MEMORY;
    made->fd = fd;
    made->waitMs = timeoutMs;
    made->pool = pool;
    *connection = made;
    return RESULT_OK;
}

// Why the calling thread's last handshake refused its server, for
// TAVI_Net_TLSRefusalReason: a static string (OpenSSL's, or one of ours).
static thread_local const char* tRefusalReason = "";

const char* TAVI_Net_TLSRefusalReason() { return tRefusalReason; }

TAVI_RESULT TAVI_TLS_Handshake(TAVI_TLS_CONNECTION* connection, const char* host) {
    tRefusalReason = "";
    if (!connection || !host) return RESULT_INVALID_PARAM;
    if (connection->context) return RESULT_INVALID_PARAM;  // one handshake per connection
    // Whatever happens below, only a finished handshake clears this.
    connection->broken = true;
    pthread_once(&gStartOnce, startOnce);
    if (!gStarted) return RESULT_OUT_OF_MEMORY;
    Context* context = acquireContext(connection->pool);
    if (!context) return RESULT_OUT_OF_MEMORY;
    connection->context = context;
    if (!context->storeLoaded) {
        tRefusalReason = "the trust store cannot be read";
        return RESULT_NET_TLS_CERT_REJECTED;
    }
    ERR_clear_error();

    PoolRoute route(connection->pool);
    SSL* ssl = SSL_new(context->ssl);
    connection->ssl = ssl;
    BIO* bio = ssl ? BIO_new(gSocketMethod) : nullptr;
    if (!bio) {
        ERR_clear_error();
        return RESULT_OUT_OF_MEMORY;
    }
    BIO_set_data(bio, connection);
    SSL_set_bio(ssl, bio, bio);
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    bool named;
    if (isAddressLiteral(host)) {
        // No SNI for an address (only names may be sent); the certificate
        // must list the address itself.
        named = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host) == 1;
    } else {
        named = SSL_set_tlsext_host_name(ssl, host) == 1 && SSL_set1_host(ssl, host) == 1;
    }
    if (!named) {
        ERR_clear_error();
        return RESULT_OUT_OF_MEMORY;
    }
    connection->wholeDeadline = true;
    connection->deadline = deadlineIn(connection->waitMs);
    connection->timedOut = false;
    TAVI_RESULT result = RESULT_OK;
    FailureWatch watch;
    if (SSL_connect(ssl) != 1) {
        // OpenSSL has sent its alert where one is due.
        if (watch.failed()) {
            result = RESULT_OUT_OF_MEMORY;
        } else if (connection->timedOut) {
            result = RESULT_HTTP_TIMEOUT;
        } else if (SSL_get_verify_result(ssl) != X509_V_OK) {
            result = RESULT_NET_TLS_CERT_REJECTED;
            tRefusalReason = X509_verify_cert_error_string(SSL_get_verify_result(ssl));
        } else {
            result = RESULT_NET_TLS_HANDSHAKE_FAILED;
        }
    } else if (SSL_get_verify_result(ssl) != X509_V_OK || !SSL_get0_peer_certificate(ssl)) {
        result = watch.failed() ? RESULT_OUT_OF_MEMORY : RESULT_NET_TLS_CERT_REJECTED;
        if (result == RESULT_NET_TLS_CERT_REJECTED)
            tRefusalReason = SSL_get_verify_result(ssl) != X509_V_OK
                                 ? X509_verify_cert_error_string(SSL_get_verify_result(ssl))
                                 : "the server sent no certificate";
    }
    connection->wholeDeadline = false;
    ERR_clear_error();
    if (result == RESULT_OK) connection->broken = false;
    if (result == RESULT_OUT_OF_MEMORY) retireContext(context);
    return result;
}

TAVI_RESULT TAVI_TLS_Receive(TAVI_TLS_CONNECTION* connection, char* buffer, unsigned int size,
                             unsigned int* received) {
    if (received) *received = 0;
    if (!connection || !buffer || !received) return RESULT_INVALID_PARAM;
    if (size == 0) return RESULT_OK;
    if (connection->broken) return RESULT_NET_SOCKET_ERROR;
    beginCall(connection);
    PoolRoute route(connection->pool);
    FailureWatch watch;
    size_t got = 0;
    if (SSL_read_ex(connection->ssl, buffer, size, &got) == 1) {
        *received = static_cast<unsigned int>(got);
        return RESULT_OK;
    }
    int error = SSL_get_error(connection->ssl, 0);
    ERR_clear_error();
    if (error == SSL_ERROR_ZERO_RETURN) return RESULT_OK;
    connection->broken = true;
    if (watch.failed()) return RESULT_OUT_OF_MEMORY;
    return connection->timedOut ? RESULT_HTTP_TIMEOUT : RESULT_NET_SOCKET_ERROR;
}

TAVI_RESULT TAVI_TLS_Send(TAVI_TLS_CONNECTION* connection, const char* data, unsigned int length,
                          unsigned int* sent) {
    if (sent) *sent = 0;
    if (!connection || !sent || (!data && length > 0)) return RESULT_INVALID_PARAM;
    if (length == 0) return RESULT_OK;
    if (connection->broken) return RESULT_NET_SOCKET_ERROR;
    beginCall(connection);
    PoolRoute route(connection->pool);
    FailureWatch watch;
    size_t written = 0;
    if (SSL_write_ex(connection->ssl, data, length, &written) != 1) {
        ERR_clear_error();
        connection->broken = true;
        if (watch.failed()) return RESULT_OUT_OF_MEMORY;
        return connection->timedOut ? RESULT_HTTP_TIMEOUT : RESULT_NET_SOCKET_ERROR;
    }
    *sent = static_cast<unsigned int>(written);
    return RESULT_OK;
}

void TAVI_TLS_Close(TAVI_TLS_CONNECTION* connection) {
    if (!connection) return;
    if (!connection->broken && connection->ssl) {
        // One attempt that does not wait: a full send buffer or a gone peer
        // simply means no alert.
        beginCall(connection);
        connection->waitMs = 0;
        PoolRoute route(connection->pool);
        SSL_shutdown(connection->ssl);
        ERR_clear_error();
    }
    freeConnection(connection);
}

void TAVI_TLS_Shutdown() {
    pthread_mutex_lock(&gContextLock);
    if (gCurrent) {
        dropHolder(gCurrent);
        gCurrent = nullptr;
    }
    pthread_mutex_unlock(&gContextLock);
}

namespace {

TAVI_RESULT transportReceive(void* context, char* buffer, unsigned int size, unsigned int* received) {
    return TAVI_TLS_Receive(static_cast<TAVI_TLS_CONNECTION*>(context), buffer, size, received);
}
TAVI_RESULT transportSend(void* context, const char* data, unsigned int length, unsigned int* sent) {
    return TAVI_TLS_Send(static_cast<TAVI_TLS_CONNECTION*>(context), data, length, sent);
}
void transportClose(void* context) { TAVI_TLS_Close(static_cast<TAVI_TLS_CONNECTION*>(context)); }

const TAVI_NET_TRANSPORT kTransport = {transportReceive, transportSend, transportClose};

}  // namespace

TAVI_RESULT TAVI_OS_Net_StartTLS(void* handle, const char* host) {
    int fd = -1;
    if (!host || TAVI_OS_Net_GetDescriptor(handle, &fd) != RESULT_OK || fd < 0) return RESULT_INVALID_PARAM;
    // As for the plain socket: 0 waits as little as the system allows.
    unsigned int timeoutMs = static_cast<unsigned int>(TAVI_Net_Timeout);
    if (timeoutMs == 0) timeoutMs = 1;
    TAVI_TLS_CONNECTION* connection = nullptr;
    TAVI_RESULT result = TAVI_TLS_New(fd, timeoutMs, &connection);
    if (result != RESULT_OK) return result;
    // The layer goes behind the handle before the handshake, so that a
    // handshake that fails leaves a handle that refuses every read and
    // write: nothing can go out in the clear after it.
    result = TAVI_OS_Net_SetTransport(handle, &kTransport, connection);
    if (result != RESULT_OK) {
        TAVI_TLS_Close(connection);
        return result;
    }
    return TAVI_TLS_Handshake(connection, host);
}

// ---------------------------------------------------------------------------
// 5. The trust-store setting.

bool TAVI_Net_TLSAvailable() { return true; }

TAVI_RESULT TAVI_Net_SetCAFile(const char* path) {
    pthread_mutex_lock(&gContextLock);
    TAVI::poolFree(gCAFile, kModule, __LINE__);
    gCAFile = nullptr;
    ++gCAGeneration;
    TAVI_RESULT result = RESULT_OK;
    if (path && path[0]) {
        gCAFile = TAVI_strdup(path);
        if (!gCAFile) result = RESULT_OUT_OF_MEMORY;
    }
    pthread_mutex_unlock(&gContextLock);
    return result;
}

TAVI_RESULT TAVI_Net_GetCAFile(char* buffer, int size) {
    if (size < 0) return RESULT_INVALID_PARAM;
    if (!buffer || size == 0) return RESULT_OK;
    pthread_mutex_lock(&gContextLock);
    const char* path = gCAFile ? gCAFile : "";
    int length = 0;
    while (length < size - 1 && path[length]) {
        buffer[length] = path[length];
        ++length;
    }
    buffer[length] = '\0';
    pthread_mutex_unlock(&gContextLock);
    return RESULT_OK;
}

#else  // !TAVI_HAVE_TLS

// ---------------------------------------------------------------------------
// 6. A build without TLS: "https" is refused, never fetched in the clear.

bool TAVI_TLS_Available() { return false; }

TAVI_RESULT TAVI_TLS_New(int /*fd*/, unsigned int /*timeoutMs*/, TAVI_TLS_CONNECTION** connection) {
    if (connection) *connection = nullptr;
    return RESULT_UNSUPPORTED;
}

TAVI_RESULT TAVI_TLS_Handshake(TAVI_TLS_CONNECTION*, const char*) { return RESULT_UNSUPPORTED; }

TAVI_RESULT TAVI_TLS_Receive(TAVI_TLS_CONNECTION*, char*, unsigned int, unsigned int* received) {
    if (received) *received = 0;
    return RESULT_NET_SOCKET_ERROR;
}

TAVI_RESULT TAVI_TLS_Send(TAVI_TLS_CONNECTION*, const char*, unsigned int, unsigned int* sent) {
    if (sent) *sent = 0;
    return RESULT_NET_SOCKET_ERROR;
}

void TAVI_TLS_Close(TAVI_TLS_CONNECTION*) {}

void TAVI_TLS_Shutdown() {}

bool TAVI_Net_TLSAvailable() { return false; }

const char* TAVI_Net_TLSRefusalReason() { return ""; }

TAVI_RESULT TAVI_OS_Net_StartTLS(void* /*handle*/, const char* /*host*/) { return RESULT_UNSUPPORTED; }

TAVI_RESULT TAVI_Net_SetCAFile(const char* /*path*/) { return RESULT_UNSUPPORTED; }

TAVI_RESULT TAVI_Net_GetCAFile(char* buffer, int size) {
    if (size < 0) return RESULT_INVALID_PARAM;
    if (buffer && size > 0) buffer[0] = '\0';
    return RESULT_OK;
}

#endif
