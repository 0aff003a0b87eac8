// Networking support: the HTTP helpers and process-wide network settings,
// and the socket layer (plain TCP client connections over IPv6 and IPv4).
//
// Settings: the proxy, the time-out and the address families exist from
// load (no proxy, 5000 ms, IPv4 names only).
// They have no lock: a host changes them only while no stream is being
// opened; the stream file reads them at the start of each connection.
//
// Sockets: a connection is a handle (void *) made by TAVI_OS_Net_Connect
// and given back by TAVI_OS_Net_Close. TAVI_NET_NO_SOCKET (all bits set)
// is the "no socket" value owners keep in their handle fields; null is
// taken as no socket too. Every read and write of a handle goes through the
// handle, so that a layer (a TLS session, or a scripted peer in tests) can
// sit behind it: see TAVI_NET_TRANSPORT. One handle is used by one thread
// at a time; different handles need no coordination. Every wait (connect,
// receive, send) is bounded by the time-out; a time-out of 0 waits as
// little as the system allows and never means "wait for ever". A deadline
// (TAVI_OS_Net_SetDeadline) bounds a whole run of receives as well.
#ifndef TAVI_NET_H
#define TAVI_NET_H

#include "tavi_result.h"

// The "no socket" handle value.
#define TAVI_NET_NO_SOCKET ((void*)~(__UINTPTR_TYPE__)0)

// ---------------------------------------------------------------------------
// Settings. Read them freely; change them only through the setters.

// Pool copy of the whole string last given to TAVI_Net_SetProxy, or null.
extern TAVI_EXPORT char* TAVI_Net_ProxyString;
// Pool copy of the proxy's host name; non-null means a proxy is in use.
extern TAVI_EXPORT char* TAVI_Net_ProxyHostname;
// The proxy's port (80 when the string names none); 0 without a proxy.
extern TAVI_EXPORT int TAVI_Net_ProxyPort;
// Base64 of the proxy string's credentials part (what follows "Basic "),
// or null when the string has none.
extern TAVI_EXPORT char* TAVI_Net_ProxyAuth;
// Milliseconds, read as unsigned, for connecting, receiving and sending.
extern TAVI_EXPORT int TAVI_Net_Timeout;
// Non-zero: host names resolve to their IPv6 addresses too (0 at load:
// IPv4 only, as before). IPv6 literals connect either way.
extern TAVI_EXPORT int TAVI_Net_IPv6;

// ---------------------------------------------------------------------------
// HTTP helpers. Pure functions of their arguments; any thread.

// Parses a status line without its line end ("HTTP/1.1 200 OK"), `length`
// characters long, in place: NULs replace the space after the protocol
// word and the one after the code. *version gets 0 for "HTTP/1.0", 1 for
// "HTTP/1.1", 2 for "ICY" (case-sensitive) as soon as the word matched;
// *status the code's leading decimal digits (0 without digits, at most
// 2147483647). The code must be followed by a space within the length.
// RESULT_OK; RESULT_INVALID_PARAM for a null argument, a length of 0 or
// less, an unknown word, a missing code or a code not followed by a space.
TAVI_NODISCARD TAVI_EXPORT TAVI_RESULT TAVI_Net_ParseHTTPStatus(char* line, int length, int* version, int* status);

// Writes the Base64 form (standard alphabet, "=" padding, no line breaks)
// of the NUL-terminated `text` and a NUL into `buffer` of `size` bytes:
// 4 * ceil(n / 3) + 1 bytes for n bytes of text.
// RESULT_OK; RESULT_INVALID_PARAM for a null text or buffer or a negative
// size (nothing written), or when the output does not fit (what fitted is
// written, unterminated).
TAVI_NODISCARD TAVI_EXPORT TAVI_RESULT TAVI_Net_EncodeBase64(const char* text, char* buffer, int size);

// Sets the proxy from "[user:password@]host[:port]" (an IPv6 literal in
// brackets, "[::1]:3128", kept with them in TAVI_Net_ProxyHostname, a
// bracket without its partner RESULT_INVALID_PARAM); null or "" removes
// it. Every call first forgets the previous proxy. The credentials are
// encoded whole (colon included) for Basic proxy authorisation; they end at
// the last "@", so a password may hold one; a colon among them is never a
// port separator.
// Call while no stream is opening.
// RESULT_OK; RESULT_OUT_OF_MEMORY when a copy cannot be made (no proxy is
// then used); RESULT_INVALID_PARAM for credentials longer than 3069
// characters, an empty port or one above 65535 (the string is kept for
// TAVI_Net_GetProxy, but no proxy is used).
TAVI_NODISCARD TAVI_EXPORT TAVI_RESULT TAVI_Net_SetProxy(const char* proxy);

// A watcher of the HTTP exchanges of network opens, for a host that shows
// them (a verbose mode). `kind` says what `text` is:
//   TAVI_NET_TRACE_ADDRESS   the address a request is about to go to,
//                            "http[s]://host[:port]/path", without
//                            credentials: the first, then each redirect's;
//   TAVI_NET_TRACE_SENT      one line of a request, the value of an
//                            Authorization or Proxy-Authorization line
//                            replaced by "Basic ***";
//   TAVI_NET_TRACE_RECEIVED  the status line or one header line of an
//                            answer (the proxy's to a tunnel included).
// Called on the thread that runs the open, during it, one line at a time;
// `text` is valid for the call only and the call must not use the file.
// Process-wide like the proxy: set (or cleared with null) while no stream
// is opening.
enum { TAVI_NET_TRACE_ADDRESS = 0, TAVI_NET_TRACE_SENT = 1, TAVI_NET_TRACE_RECEIVED = 2 };
typedef void (*TAVI_NET_TRACE)(void* context, int kind, const char* text);
TAVI_EXPORT void TAVI_Net_SetTrace(TAVI_NET_TRACE trace, void* context);

// Copies the last proxy string (credentials included, as it was given) into
// `buffer`, cut to `size` - 1 characters and terminated; "" without one. A
// null buffer or size 0 writes nothing. RESULT_OK; RESULT_INVALID_PARAM for
// a negative size (nothing written).
TAVI_NODISCARD TAVI_EXPORT TAVI_RESULT TAVI_Net_GetProxy(char* buffer, int size);

// Stores the time-out in milliseconds (read as unsigned). RESULT_OK.
TAVI_NODISCARD TAVI_EXPORT TAVI_RESULT TAVI_Net_SetTimeout(int milliseconds);
// RESULT_OK; RESULT_INVALID_PARAM for null.
TAVI_NODISCARD TAVI_EXPORT TAVI_RESULT TAVI_Net_GetTimeout(int* milliseconds);

// Stores whether names resolve to IPv6 addresses too (non-zero) or to IPv4
// ones only (0, the default). RESULT_OK.
TAVI_NODISCARD TAVI_EXPORT TAVI_RESULT TAVI_Net_SetIPv6(int on);
// RESULT_OK; RESULT_INVALID_PARAM for null.
TAVI_NODISCARD TAVI_EXPORT TAVI_RESULT TAVI_Net_GetIPv6(int* on);

// ---------------------------------------------------------------------------
// Socket layer.

// What sits behind a handle in place of the plain descriptor: a TLS session
// over the connected descriptor, or a scripted peer with no descriptor.
// Each function is called on the thread that uses the handle.
struct TAVI_NET_TRANSPORT {
    // One receive of at most `size` bytes (size > 0): *received gets the
    // count, 0 meaning the peer ended the connection in order.
    // RESULT_OK; RESULT_HTTP_TIMEOUT when nothing came within the
    // time-out; RESULT_NET_SOCKET_ERROR on any other failure.
    TAVI_RESULT (*receive)(void* context, char* buffer, unsigned int size, unsigned int* received);
    // One send of at most `length` bytes (length > 0): *sent gets the
    // count taken (at least 1 on RESULT_OK). Results as for receive.
    TAVI_RESULT (*send)(void* context, const char* data, unsigned int length, unsigned int* sent);
    // Ends the layer and frees `context`; called once, by TAVI_OS_Net_Close,
    // before the descriptor (if any) is closed.
    void (*close)(void* context);
};

// Starts the layer. Allocates nothing: the resolver lock is static, so
// any number of threads may start the layer at once (every open does) and
// again after a shut-down. Calls while started do nothing. Any thread.
// RESULT_OK.
TAVI_NODISCARD TAVI_EXPORT TAVI_RESULT TAVI_OS_Net_Init();
// Stops the layer and frees the shared TLS context. While stopped, numeric
// addresses still connect, host names fail with RESULT_INVALID_PARAM.
// After every connection is closed; any thread. RESULT_OK.
TAVI_NODISCARD TAVI_EXPORT TAVI_RESULT TAVI_OS_Net_Shutdown();

// Connects to `host` (dotted IPv4 address, IPv6 address with or without
// its brackets, or host name) at `port` within TAVI_Net_Timeout, and sets
// the same time-out on every later receive and send. A name resolves to
// its IPv4 addresses, and with TAVI_Net_IPv6 set to those of both
// families; they are tried in the resolver's order, the families taking
// turns; each attempt runs 250 ms alone before the next starts beside it
// (sooner when it fails), the first to connect wins, and the whole stays
// within the time-out. *handle gets the connection, owned by the caller until
// TAVI_OS_Net_Close; on every failure it gets TAVI_NET_NO_SOCKET and
// nothing stays open. The handle record comes from TAVI::gGlobal's pool.
// RESULT_OK; RESULT_INVALID_PARAM for a null host or handle pointer, or a
// host name while the layer is stopped; RESULT_OUT_OF_MEMORY (no socket or
// record); RESULT_NET_HOST_NOT_FOUND; RESULT_NET_CONNECT_FAILED when the
// peer refuses or does not answer within the time-out.
TAVI_NODISCARD TAVI_EXPORT TAVI_RESULT TAVI_OS_Net_Connect(const char* host, unsigned short port, void** handle);

// Makes a handle with no descriptor whose traffic all goes through
// `transport` (a scripted peer). `transport` must outlive the handle;
// `context` is handed to its close. RESULT_OK; RESULT_INVALID_PARAM for a
// null transport or handle pointer; RESULT_OUT_OF_MEMORY (*handle then gets
// TAVI_NET_NO_SOCKET and transport->close is not called).
TAVI_NODISCARD TAVI_EXPORT TAVI_RESULT TAVI_OS_Net_Adopt(const TAVI_NET_TRANSPORT* transport, void* context,
                                                         void** handle);

// Puts `transport` behind a connected handle, before anything was read from
// it (a TLS session after its handshake on the descriptor). From now on
// every read and write goes through it and close ends it first.
// RESULT_OK; RESULT_INVALID_PARAM for no socket, a null transport, a handle
// that already has one, or one that has buffered data.
TAVI_NODISCARD TAVI_EXPORT TAVI_RESULT TAVI_OS_Net_SetTransport(void* handle, const TAVI_NET_TRANSPORT* transport,
                                                                void* context);

// The handle's descriptor (for a layer that talks on it), -1 for an adopted
// handle. RESULT_OK; RESULT_INVALID_PARAM for no socket or a null out.
TAVI_NODISCARD TAVI_EXPORT TAVI_RESULT TAVI_OS_Net_GetDescriptor(void* handle, int* descriptor);

// Replaces how TAVI_OS_Net_Connect makes connections, for tests that put a
// scripted peer (TAVI_OS_Net_Adopt) in place of a server; null restores the
// real connect. The connector gets Connect's arguments and must follow its
// contract. Call while no connection is being made. RESULT_OK.
typedef TAVI_RESULT (*TAVI_NET_CONNECTOR)(const char* host, unsigned short port, void** handle);
TAVI_NODISCARD TAVI_EXPORT TAVI_RESULT TAVI_OS_Net_SetConnector(TAVI_NET_CONNECTOR connector);

// Ends the layer behind the handle (if any), closes the descriptor and
// frees the record. No socket (or null) does nothing. RESULT_OK.
TAVI_NODISCARD TAVI_EXPORT TAVI_RESULT TAVI_OS_Net_Close(void* handle);

// Sends all `length` bytes (0 sends nothing). A peer that has gone never
// raises a signal. RESULT_OK; RESULT_NET_SOCKET_ERROR (no socket, a null
// buffer with a length, a failed send); RESULT_HTTP_TIMEOUT when the peer
// takes nothing within the time-out.
TAVI_NODISCARD TAVI_EXPORT TAVI_RESULT TAVI_OS_Net_Write(void* handle, const char* data, unsigned int length);

// Receives until `size` bytes have come or the peer ends the connection;
// *received (must not be null) gets the count, also on failure (what came
// before it). A count below `size` with RESULT_OK means the peer ended.
// Size 0 touches nothing. RESULT_OK; RESULT_NET_SOCKET_ERROR (no socket, a
// null argument, a failed receive); RESULT_HTTP_TIMEOUT when nothing came
// within the time-out.
TAVI_NODISCARD TAVI_EXPORT TAVI_RESULT TAVI_OS_Net_Read(void* handle, char* buffer, unsigned int size,
                                                        unsigned int* received);

// Puts a deadline `ms` milliseconds from now on every later receive of the
// handle, together: a receive (a read, a line read, a TLS layer's) that
// would still wait when it passes gives RESULT_HTTP_TIMEOUT, however often
// bytes came before, so a peer that trickles cannot stretch a whole reply
// past it; each wait stays bounded by the time-out as well. 0 is the
// shortest deadline, not none; TAVI_NET_NO_DEADLINE lifts it. Bytes already
// received ahead are still delivered after it. RESULT_OK;
// RESULT_INVALID_PARAM for no socket.
#define TAVI_NET_NO_DEADLINE 0xFFFFFFFFu
TAVI_NODISCARD TAVI_EXPORT TAVI_RESULT TAVI_OS_Net_SetDeadline(void* handle, unsigned int ms);

// Reads one line into `buffer` of `size` bytes, always terminated when size
// > 0: the text up to the line feed, without it and without any carriage
// return. A line longer than size - 1 characters gives its first size - 1
// with *cut (may be null) set (cleared otherwise); the rest stays unread and
// the next calls give it, piece by piece, up to its line feed. *length (may
// be null) gets the count of characters stored, so that a NUL inside the
// line can be told from its end.
// RESULT_OK for a line ended by its line feed, and for the part of a line
// that came before the peer ended the connection (the next call then gives
// RESULT_END_OF_FILE); RESULT_END_OF_FILE when the peer ended the
// connection before any character of a line; RESULT_INVALID_PARAM for a null
// buffer, size 0 (nothing written) or 1 (only the terminator: no room for a
// character, so the line could never move on);
// RESULT_NET_SOCKET_ERROR for no socket or a failed receive;
// RESULT_HTTP_TIMEOUT when the peer stalls within the line (the buffer holds
// what came).
TAVI_NODISCARD TAVI_EXPORT TAVI_RESULT TAVI_OS_Net_ReadLine(void* handle, char* buffer, unsigned int size,
                                                            bool* cut = nullptr, unsigned int* length = nullptr);

#endif
