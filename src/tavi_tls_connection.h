// TLS client connections over a connected TCP socket; private to the
// library. The socket layer puts one of these behind a handle when an
// address asks for TLS, so that its read, line read, write and close work
// the same over both.
//
// Threads: one connection is used by one thread at a time (its owner
// serialises calls, as for a plain socket). Connect, the shut-down and the
// trust-store setting may run on any thread; the shared client context is
// built and replaced under the module's own lock, which is taken before the
// memory pool's lock and never while holding it.
#ifndef TAVI_TLS_CONNECTION_H
#define TAVI_TLS_CONNECTION_H

#include "tavi_result.h"

struct TAVI_TLS_CONNECTION;

// The deadline (monotonic milliseconds, 0 none) of the handle whose receive
// the socket layer is making on this thread through a transport: a
// transport that waits on its own ends its waits there too.
long long TAVI_OS_Net_TransportDeadline();

// Whether this build can speak TLS (built with OpenSSL).
bool TAVI_TLS_Available();

// A connection record for the connected socket `fd`, from TAVI::gGlobal's
// pool, owned by the caller until TAVI_TLS_Close. `timeoutMs` bounds the
// whole handshake and each later wait. Receive and Send fail until a
// handshake has succeeded. RESULT_OK; RESULT_OUT_OF_MEMORY without a pool or
// memory; RESULT_INVALID_PARAM for a negative fd or a null out pointer;
// RESULT_UNSUPPORTED in a build without TLS.
TAVI_NODISCARD TAVI_RESULT TAVI_TLS_New(int fd, unsigned int timeoutMs, TAVI_TLS_CONNECTION** connection);

// Runs the client handshake and verifies the server: its chain against the
// trust store, its name against `host` (a DNS name, sent as SNI, or an
// IPv4/IPv6 literal, matched against the certificate's addresses). Nothing
// but the handshake is sent. Once per connection; after a failure the
// connection refuses every receive and send.
// RESULT_OK; RESULT_HTTP_TIMEOUT when the time-out passes;
// RESULT_NET_TLS_CERT_REJECTED when the certificate does not verify (or the
// trust store cannot be loaded); RESULT_NET_TLS_HANDSHAKE_FAILED for any
// other handshake failure (the peer does not speak TLS, an alert, a closed
// connection); RESULT_OUT_OF_MEMORY whenever an allocation of the
// handshake or of the trust store failed, whatever step it made fail;
// RESULT_INVALID_PARAM for a null argument or a second handshake.
TAVI_NODISCARD TAVI_RESULT TAVI_TLS_Handshake(TAVI_TLS_CONNECTION* connection, const char* host);

// One receive of up to `size` bytes of application data: what one record
// (or the rest of one) holds. *received is 0 once the server has closed the
// connection with TLS's closing alert. RESULT_OK; RESULT_HTTP_TIMEOUT when
// a wait passes the time-out; RESULT_NET_SOCKET_ERROR for a failure or a
// connection that ended without the closing alert (a cut that could
// otherwise pass for the end of the data); RESULT_OUT_OF_MEMORY when an
// allocation failed.
TAVI_NODISCARD TAVI_RESULT TAVI_TLS_Receive(TAVI_TLS_CONNECTION* connection, char* buffer, unsigned int size,
                                            unsigned int* received);

// Sends `length` bytes as one write; *sent gets the count (all of them on
// RESULT_OK). RESULT_HTTP_TIMEOUT; RESULT_NET_SOCKET_ERROR. Never raises
// SIGPIPE.
TAVI_NODISCARD TAVI_RESULT TAVI_TLS_Send(TAVI_TLS_CONNECTION* connection, const char* data, unsigned int length,
                                         unsigned int* sent);

// Sends the closing alert when the connection is still sound (without
// waiting for the server's) and frees the record; the socket itself is the
// caller's to close. Null does nothing.
void TAVI_TLS_Close(TAVI_TLS_CONNECTION* connection);

// Frees the shared client context and its trust store; the next connect
// builds them again. Connections still open keep what they use until they
// close. Called by the socket layer's shut-down.
void TAVI_TLS_Shutdown();

#endif
