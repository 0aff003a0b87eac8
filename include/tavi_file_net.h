// The network stream file: a resource fetched with one HTTP GET, either an
// ordinary web resource or an internet-radio stream (ICY), whose in-band
// stream titles become tags while it plays.
//
// Life cycle: construct -> open(url) -> read / forward seek ... -> close ->
// (open again | destroy). The host drives it through TAVI::File's open,
// read, seek and close; the primitives below run inside those. Every open
// starts from a clean connection state (position, chunk and metadata
// counters, serverKind, formatHint, status, the tag list); a failed open
// has already closed its connection, so there is nothing to close after it.
// Reads may run on a file thread (double buffering); the base class keeps
// them apart from close.
//
// Tags: every "icy-" and "ice-" header line (any letter case) becomes a tag
// of its lower-case name with the value as sent, white space around it left
// out; the stream titles land in `metadata` too, which the file owns. getMetadata hands out its address. The
// titles are set by the reads, which run on the file thread when the file
// is double-buffered: while the file is open, a host reads the list only
// between lockMetadata and unlockMetadata (the list itself has no lock),
// and copies a value it keeps before unlocking: the next title sets the
// tag again and frees the value a TAVI_TAG pointed to.
// The tags are freed by the next open and at the latest by the
// destructor; a host frees them earlier, while the file is closed, with
// getMetadata(&m) and m->releaseTags().
//
// Reconnecting (off until setReconnect turns it on): when the connection
// breaks, stalls past the time-out, or ends before the body does, the read
// connects again (the same address, redirects followed anew) and the reader
// sees no failure while that succeeds. Attempts follow one another with
// capped exponential back-off (at once, then 100 ms, 200 ms, ... up to the
// longest delay); an attempt that connects but brings no byte counts as
// failed, and after maxAttempts failures in a row the last one's result is
// the read's. A close waits for at most the back-off slice under way (or
// a few tens of milliseconds of a connect that waits for the server to
// accept; the new connection's receives it interrupts like any other).
//   * A resource (anything but a live stream) continues at the exact byte:
//     "Range: bytes=N-" with "If-Range" (its strong ETag, else its
//     Last-Modified). Only a 206 whose Content-Range starts at N (and names
//     the same total) continues it; a 200 (the resource changed, or the
//     server has no ranges) or any other Content-Range fails the stream
//     with RESULT_NET_RESOURCE_CHANGED, so two versions never mix.
//   * A live stream (ICY: a metadata interval or icy-/ice- headers, and no
//     length) is spliced: the server's burst for a new listener repeats
//     what was already delivered, so the last bytes delivered are looked
//     for in the new connection's first bytes (metadata blocks taken out),
//     and the stream continues right after them. When they are not found
//     within 128 KiB, the stream continues with what came, streamGaps
//     counts the gap and the tag "STREAM-GAP" holds the count.
// Seeking (off until setRangeSeeking turns it on): a resource whose
// response has a Content-Length and "Accept-Ranges: bytes" (and neither
// chunked coding nor metadata blocks) opens seekable: a seek outside the
// buffer costs one ranged request (with If-Range, as above). Its requests
// ask to keep the connection: after a body read to its end, the next
// ranged request goes out on the same connection when the server kept it
// (a new one when the server closed it after all); a seek from the middle
// of a body takes a new connection. Every other stream keeps the
// forward-only rules.
//
// Addresses: "http[s]://[user:password@]host[:port][/path][?query]" (the
// scheme in any letter case, "\\" for "//" accepted, and then "\" ends the
// host like "/"; a "#fragment" is not sent; spaces at the end are dropped).
// The host is a name or an IPv4 address (letters, digits, "-" and "_" in
// labels between dots) or an IPv6 literal in brackets ("[::1]", kept with
// its brackets for the Host line); the port any number of decimal digits
// whose value is 1 to 65535 ("00080" is 80). The Host line and a proxy's request line carry an IPv6 literal
// with its brackets. A redirect's Location is held to the same rules,
// white space after it dropped. Credentials go out as Basic authorisation
// only to the scheme, host
// and port the address names, never after a redirect elsewhere. "https://"
// goes over TLS (tavi_tls.h; RESULT_UNSUPPORTED in a build without it) and
// "mms://" gives RESULT_UNSUPPORTED, with nothing sent.
#ifndef TAVI_FILE_NET_H
#define TAVI_FILE_NET_H

#include "tavi_file.h"
#include "tavi_metadata.h"
#include "tavi_os.h"

namespace TAVI {

class TAVI_EXPORT NetFile : public File {
public:
    // A closed file: no connection, serverKind -1, no tags; not seekable
    // (the base class never repositions it), typeCode 3.
    NetFile();
    // Closes an open stream as close does (its fill cut short and waited
    // for, its file thread and buffer released) and frees the tags.
    ~NetFile() override;

    // *metadata gets &this->metadata, still owned by the file.
    // RESULT_OK; RESULT_INVALID_PARAM for null.
    TAVI_NODISCARD TAVI_RESULT getMetadata(Metadata** metadata) override;

    // Opens `name` (an address as above): connects (to the proxy when one is
    // set), sends the request, follows up to 16 redirects, reads the
    // response header. The status line and the whole header of each response
    // (each step of a redirect chain, and a proxy's answer to a tunnel) must
    // come within the time-out, however slowly the server sends them. *size gets Content-Length, or 0xFFFFFFFF when the
    // server sent none, the body is chunked, or it carries metadata blocks
    // (Content-Length counts the body as sent, blocks included). Clears `seekable` again
    // (File::init, which sets the block size before open, sets it).
    // RESULT_OK; RESULT_INVALID_PARAM (null name, block size 0, bad address
    // or host, control characters, an address or request too long, a
    // malformed status line, no answer at all);
    // RESULT_UNSUPPORTED (mms; https without TLS; a transfer coding other
    // than chunked, such as gzip, which the file cannot undo); for https
    // RESULT_NET_TLS_HANDSHAKE_FAILED and RESULT_NET_TLS_CERT_REJECTED; the
    // socket layer's results
    // (RESULT_NET_HOST_NOT_FOUND, RESULT_NET_CONNECT_FAILED,
    // RESULT_NET_SOCKET_ERROR also for a header the server ends before its
    // blank line, RESULT_HTTP_TIMEOUT for a server that stalls or whose
    // response is not complete within the time-out);
    // by status: 401/403 RESULT_HTTP_ACCESS_DENIED, 404
    // RESULT_FILE_NOT_FOUND, 407 RESULT_HTTP_PROXY_AUTH_REQUIRED, 408
    // RESULT_HTTP_TIMEOUT, 500-505 RESULT_HTTP_SERVER_ERROR, any other but
    // 200 and the redirects RESULT_HTTP_ERROR; RESULT_HTTP_ERROR also for a
    // 17th redirect, a redirect without a usable Location (none, one that
    // does not parse or whose host is not valid, one to a scheme other than
    // http and https, a redirect that ends before its header does), a header
    // line longer than 8191 characters or holding a NUL, a header longer
    // than 64 KiB, a Content-Length that is not a decimal number (negative,
    // other characters, none) or two different ones, and "chunked" given
    // twice; RESULT_OUT_OF_MEMORY.
    TAVI_NODISCARD TAVI_RESULT reallyOpen(const char* name, unsigned int* size) override;
    // Closes the connection, frees the metadata buffer and the tag lock
    // (the tags stay). RESULT_OK.
    TAVI_NODISCARD TAVI_RESULT reallyClose() override;
    // Delivers the body as plain bytes: chunked coding removed, ICY metadata
    // blocks taken out (their titles set the "ARTIST", "TITLE" and
    // "StreamUrl" tags, and "STREAMTITLE" to the whole title as sent, also
    // when it has no " - " and TITLE keeps the previous one). At most 4096
    // bytes per call. A chunk size is hexadecimal digits only (any number of
    // leading zeros), then optional white space and an extension after ";".
    // RESULT_OK (bytes came); RESULT_END_OF_FILE at the body's end (the
    // last chunk, Content-Length reached, or the server closed a body of
    // unknown length); RESULT_NET_SOCKET_ERROR when the body ended early
    // (before Content-Length, inside a chunk or a metadata block) or the
    // connection broke, always after the bytes that did come were
    // delivered; RESULT_HTTP_TIMEOUT when the server went silent;
    // RESULT_FILE_BAD for broken chunk framing, and when the body goes on
    // past 4294967295 stream bytes: positions are 32 bits, so such a stream
    // never ends as complete (one that ends exactly there does);
    // RESULT_INVALID_PARAM when the file is not open.
    TAVI_NODISCARD TAVI_RESULT reallyRead(void* buffer, unsigned int size, unsigned int* read) override;
    // The body bytes the connection holds already (tavi_file.h), decoded
    // as reallyRead does; a metadata block is taken only when all of it is
    // there, and a chunk boundary stops it. Never waits; ends and failures
    // are left to the next reallyRead (RESULT_OK, possibly 0 bytes);
    // RESULT_INVALID_PARAM when the file is not open.
    TAVI_NODISCARD TAVI_RESULT reallyReadNow(void* buffer, unsigned int size, unsigned int* read) override;
    // Forward only, by reading and discarding (through the same decoding as
    // reading; titles passed over are not turned into tags).
    // RESULT_OK; RESULT_SEEK_FAILED (a target behind the position, or the
    // body failed or ended first); RESULT_OUT_OF_MEMORY (scratch buffer).
    TAVI_NODISCARD TAVI_RESULT reallySeek(unsigned int position) override;

    // The reconnect policy of the next opens (see above): maxAttempts 0
    // turns it off (the default); maxDelayMs caps the back-off (0: 100 ms).
    // Call while the file is closed, or on the thread that drives it.
    // RESULT_OK; RESULT_INVALID_PARAM for a negative count.
    TAVI_NODISCARD TAVI_RESULT setReconnect(int maxAttempts, unsigned int maxDelayMs);
    // Seeking by ranged requests for the next opens (see above); off by
    // default. RESULT_OK.
    TAVI_NODISCARD TAVI_RESULT setRangeSeeking(bool on);

    // Keep the reads from changing the tags while the host reads them (any
    // host thread; pair every lock with an unlock; do not read or close the
    // file in between). While the file is closed they do nothing.
    // A title that a fill of the buffer (File::flip, or the bytes taken at
    // once) met ahead of the reader keeps its place in the stream: it
    // becomes a tag at the first lockMetadata or getMetadata (or the close)
    // that finds the reader's position (currentPosition) at or past it, so
    // a large block still changes the title where it belongs. A title met
    // by a direct reallyRead is a tag at once.
    // RESULT_OK; RESULT_OUT_OF_MEMORY when the system lock fails.
    TAVI_NODISCARD TAVI_RESULT lockMetadata();
    TAVI_NODISCARD TAVI_RESULT unlockMetadata();

    // From another thread than the one reading (close does this): a
    // receive under way, and every later one until the connection closes,
    // ends at once as if the server had ended the stream. The library's
    // own; not exported.
    TAVI_HIDDEN void interruptReads();

    // Starts the socket layer (TAVI_OS_Net_Init); every open calls it.
    TAVI_NODISCARD static TAVI_RESULT init();
    // Stops the socket layer (TAVI_OS_Net_Shutdown): after every network
    // file is closed, from the file layer's shut-down. RESULT_OK.
    TAVI_NODISCARD static TAVI_RESULT shutDown();

    // Splits an address into host (at most hostSize - 1 characters; a
    // literal with its brackets), the
    // Base64 of its credentials (when `credentials` is not null; empty when
    // there are none), port (80 unless given) and path ("/" when there is
    // none; spaces at its end dropped). *mms and *secure (either may be
    // null) tell an "mms://" and an "https://" address.
    // RESULT_OK; RESULT_INVALID_PARAM for a null argument, another scheme,
    // control characters (below 0x20, DEL), a host that is not a name, an
    // IPv4 address or a bracketed literal (an empty one, or one holding a
    // space), an empty port, one with other characters than digits, a value
    // of 0 or above 65535, or a part that does not fit its buffer.
    TAVI_NODISCARD static TAVI_RESULT parseUrl(const char* url, char* host, int hostSize, char* credentials,
                                               int credentialsSize, unsigned short* port, char* path, int pathSize,
                                               bool* mms, bool* secure = nullptr);

    // The record shared with the host; field order and widths are fixed.
    void* socketHandle;            // the connection, TAVI_NET_NO_SOCKET when none
    int serverKind;                // first recognised header: -1 none, 1 body (length/chunked), 2 icy-, 3 ice-
    unsigned int position;         // stream bytes delivered (metadata blocks not counted)
    int httpStatus;                // code of the last status line
    int metaInterval;              // stream bytes between metadata blocks; 0 none
    unsigned int metaRemaining;    // stream bytes left before the next block
    char* metaBuffer;              // 4081-byte pool block while open with metadata
    int formatHint;                // 0 undecided, 3 ".ogg", 4 ".mp3" or an ICY stream
    Metadata metadata;             // the stream's tags
    bool chunked;                  // the body uses chunked transfer coding
    unsigned int chunkRemaining;   // bytes left in the current chunk
    // Below: this library's own, after the shared fields.
    unsigned int contentLength;    // Content-Length of the body, 0xFFFFFFFF none or past 32 bits
    int pendingResult;             // a failure to report after the bytes already delivered
    bool bodyEnded;                // the last chunk, or the end of the data, was met
    unsigned long long bodyLeft;   // body bytes (metadata blocks included) still due by Content-Length; all bits set none
    TAVI_OS_CRITICALSECTION* tagCrit;  // guards title updates while open; null while closed
    void* heldTitles;              // titles fetched ahead of the reader, oldest first (under tagCrit)
    bool readingHeld;              // reallyReadNow runs: its titles wait for the reader
    // Reconnecting and seeking: the settings outlive the opens, the
    // counters start at 0 with each open (written by the reads, so read
    // them as the tags are read while the file is double-buffered).
    int reconnectAttempts;             // 0: off
    unsigned int reconnectMaxDelayMs;
    bool rangeSeeking;
    unsigned int reconnects;           // connections made again since open
    unsigned int streamGaps;           // splices that found no overlap
    void* resumeState;                 // the library's own, while open with either on

private:
    TAVI_HIDDEN void resetConnectionState();
    TAVI_HIDDEN TAVI_RESULT exchange(const char* name, char* host, char* path, const char* credentials,
                                     unsigned short port, bool secure, unsigned int* size);
    TAVI_HIDDEN TAVI_RESULT readHeader(char* line, unsigned int* headerBytes, bool redirect, char* location,
                                       int locationSize);
    TAVI_HIDDEN TAVI_RESULT takeHeaderLine(char* name, char* value);
    TAVI_HIDDEN TAVI_RESULT readBody(char* buffer, unsigned int size, unsigned int* got);
    TAVI_HIDDEN TAVI_RESULT readBodyExact(char* buffer, unsigned int size, bool* ended);
    TAVI_HIDDEN TAVI_RESULT readMetaBlock(bool makeTags);
    TAVI_HIDDEN void takeMetaBlock();
    TAVI_HIDDEN void applyTitles(const char* block);
    TAVI_HIDDEN bool holdTitles(const char* block);
    TAVI_HIDDEN void publishTitles(unsigned int upTo);
    TAVI_HIDDEN void dropTitles();
    TAVI_HIDDEN TAVI_RESULT readStream(char* buffer, unsigned int size, unsigned int* got, bool makeTags);
    TAVI_HIDDEN TAVI_RESULT readDecoded(char* buffer, unsigned int size, unsigned int* got, bool makeTags);
    TAVI_HIDDEN bool mayReconnect(TAVI_RESULT failure) const;
    TAVI_HIDDEN TAVI_RESULT reconnect();
    TAVI_HIDDEN TAVI_RESULT reopenAt(unsigned int from);
    TAVI_HIDDEN TAVI_RESULT splice();
    TAVI_HIDDEN void rememberDelivered(const char* bytes, unsigned int count);
    TAVI_HIDDEN void releaseResumeState();
    TAVI_HIDDEN void publishSocket(void* handle);
    TAVI_HIDDEN void retireSocket();
};

}  // namespace TAVI

#endif
