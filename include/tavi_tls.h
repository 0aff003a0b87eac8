// TLS for network streams: "https://" addresses are fetched over TLS with
// the server's certificate chain and name verified. This header holds the
// trust-store setting, a process-wide setting of the same kind as the proxy.
//
// Trust store: by default the system's, as the OpenSSL of the build names
// it (on Debian the directory /usr/lib/ssl/certs, which is /etc/ssl/certs,
// kept by the ca-certificates package; the bundle /usr/lib/ssl/cert.pem when
// that directory is missing). Environment variables and OpenSSL's
// configuration file are not read. TAVI_Net_SetCAFile replaces the store with
// the certificates of one PEM file.
//
// No lock guards the setting: callers change it only while no stream is
// being opened, as for the proxy.
//
// Memory: OpenSSL lets its allocator be chosen once per process, before it
// first allocates. When the library's first https open comes first, what
// OpenSSL allocates for the library's connections and their shared context
// comes from TAVI::gGlobal's pool and shows in its statistics (OpenSSL's
// own process-wide tables come from the system allocator). When the host,
// or another library in the process, used OpenSSL before that, OpenSSL
// keeps the system allocator for everything, and TLS memory bypasses the
// pool: it neither counts in the pool's statistics nor needs room in a
// block pool. Nothing reports which case holds; a host that sizes a block
// pool for https streams opens its first stream before it uses OpenSSL
// itself, or allows for either case.
#ifndef TAVI_TLS_PUBLIC_H
#define TAVI_TLS_PUBLIC_H

#include "tavi_result.h"

// Whether this build speaks TLS. Without it every "https" address fails its
// open with RESULT_UNSUPPORTED and nothing is sent. Any thread. With it, TLS
// memory comes from the pool only if the library reached OpenSSL before
// anything else in the process did (see "Memory" above): otherwise it
// bypasses the pool.
TAVI_EXPORT bool TAVI_Net_TLSAvailable();

// Names the PEM file of trusted certificates for the connections made from
// now on; null or an empty path goes back to the system's store. The path
// is copied into pool memory (TAVI::gGlobal's pool), freed by the next
// call. The file is read at the next TLS connect: one that cannot be read
// fails that open with RESULT_NET_TLS_CERT_REJECTED, and is read again by
// the next connect (a store that failed to load is never kept; one cut
// short by a lack of memory fails its open with RESULT_OUT_OF_MEMORY).
// RESULT_OK; RESULT_OUT_OF_MEMORY (the setting is then the system's store);
// RESULT_UNSUPPORTED in a build without TLS (setting unchanged).
TAVI_NODISCARD TAVI_EXPORT TAVI_RESULT TAVI_Net_SetCAFile(const char* path);

// Why the last TLS handshake on the calling thread refused the server
// (RESULT_NET_TLS_CERT_REJECTED): OpenSSL's verification reason, as
// "certificate has expired", "hostname mismatch" or "unable to get local
// issuer certificate", or "the trust store cannot be read"; "" when that
// handshake refused no certificate (or none ran on this thread). A network
// open runs its handshake on the thread that calls open. A static string;
// any thread, each seeing its own; "" in a build without TLS.
TAVI_EXPORT const char* TAVI_Net_TLSRefusalReason();

// Copies the path last set (empty for the system's store) into `buffer`,
// cut to size - 1 characters and terminated. A null buffer or a size below 1
// writes nothing. RESULT_OK; RESULT_INVALID_PARAM for a negative size.
TAVI_NODISCARD TAVI_EXPORT TAVI_RESULT TAVI_Net_GetCAFile(char* buffer, int size);

// Runs the TLS client handshake on `handle`, a connection just made by
// TAVI_OS_Net_Connect from which nothing has been read yet, and on success
// puts the TLS session behind it: every later TAVI_OS_Net_Read, ReadLine and
// Write goes through TLS, with the same time-out, and TAVI_OS_Net_Close sends
// TLS's closing alert before it closes. `host` is the name the server must
// prove (its certificate's DNS names, or its addresses for an IPv4 or IPv6
// literal) and, for a name, the one sent as SNI. The handshake, which alone
// is sent before this returns, must end within TAVI_Net_Timeout. On failure
// the handle stays a plain connection that the caller closes; nothing was
// sent on it but the handshake. Calling thread: the handle's user.
// RESULT_OK; RESULT_NET_TLS_CERT_REJECTED (chain, name or validity period
// not accepted, or a trust store that cannot be read);
// RESULT_NET_TLS_HANDSHAKE_FAILED (the peer does not speak TLS, an alert, a
// closed connection); RESULT_HTTP_TIMEOUT; RESULT_OUT_OF_MEMORY;
// RESULT_INVALID_PARAM for no socket, a null host, an adopted handle or one
// that already has a layer; RESULT_UNSUPPORTED in a build without TLS.
TAVI_NODISCARD TAVI_EXPORT TAVI_RESULT TAVI_OS_Net_StartTLS(void* handle, const char* host);

#endif
