// The network stream file over HTTP and ICY.
//
// Divisions, in order:
//   1. Limits and small parsers (decimal and hexadecimal with overflow
//      checks, header names).
//   2. Addresses: parseUrl, relative redirect targets.
//   3. Object, open, the HTTP exchange (request, status, redirects, header).
//   4. Body: chunked decoding, ICY metadata blocks, read, seek, close.
//
// The one invariant close and reopen rely on: every per-connection field is
// set by resetConnectionState() at the start of each open, and a failed open
// leaves socketHandle at TAVI_NET_NO_SOCKET and metaBuffer null.
#include "tavi_file_net.h"

#include <string.h>

#include "tavi_internal.h"
#include "tavi_net.h"
#include "tavi_string.h"
#include "tavi_tls.h"

namespace TAVI {

namespace {

const char* const kModule = "tavi_file_net";

// ---------------------------------------------------------------------------
// 1. Limits and small parsers.

const int kHostBuffer = 256;
// Paths of real streams and files run to a few hundred characters; the
// request line must fit the request buffer anyway.
const int kPathBuffer = 2048;
const int kCredentialsBuffer = 4096;
const int kRequestBuffer = 8192;
const int kLineBuffer = 8192;
// The whole response header: real servers send well under 2 KiB (icecast
// about 600 bytes); a peer that sends header lines for ever is cut off here.
const unsigned int kMaxHeaderBytes = 65536;
const int kMaxRedirects = 16;
// A metadata block is at most 255 * 16 bytes, plus a terminator.
const unsigned int kMetaBuffer = 255 * 16 + 1;
// A chunk-size line is a few hex digits and perhaps an extension; it is
// read in pieces of this size, so a size of any number of leading zeros is
// read whole, up to kMaxChunkLine bytes for the whole line.
const unsigned int kChunkLine = 254;
const unsigned int kMaxChunkLine = 65536;
const unsigned int kMaxRead = 4096;
const unsigned int kSeekScratch = 16384;
const unsigned int kUnknown = 0xFFFFFFFFu;
const unsigned long long kNoLength = ~0ull;
// Positions are 32 bits and all bits set means "unknown": a stream holds at
// most this many bytes, and one that goes on past them cannot be read.
const unsigned int kWindowEnd = 0xFFFFFFFFu;

// Reconnecting and ranged seeking.
// No "Range" header in a request.
const unsigned int kNoRange = 0xFFFFFFFFu;
// The last stream bytes delivered, which a live stream's new connection
// must repeat for the splice to find its place. 4 KiB of real audio never
// recurs within a burst; fewer bytes than kMinOverlap are not trusted.
const unsigned int kTail = 4096;
const unsigned int kMinOverlap = 64;
// How far into a new connection the overlap is looked for: past the
// burst-on-connect of common servers (64 KiB by default).
const unsigned int kSpliceWindow = 131072;
// The first back-off step and the slice a back-off sleeps in (close waits
// for at most one slice).
const unsigned int kBackOffStep = 100;
const unsigned int kBackOffSlice = 20;
// A seek this far ahead on a ranged file reads through instead of paying
// for a new connection.
const unsigned int kSkipAhead = 65536;
// An ETag or Last-Modified value; longer ones are not used as validators.
const int kValidator = 512;

// A resource's place in a stream for reconnecting and seeking; taken from
// the pool at open when either is on, freed by close.
struct ResumeState {
    char url[kRequestBuffer];        // the address given to open
    char validator[kValidator];      // for If-Range: the strong ETag, else Last-Modified; "" none
    char lastModified[kValidator];
    char etag[kValidator];           // the first response's ETag as sent, weak or strong; "" none
    bool otherVersion;               // a later response's ETag or Last-Modified is not the first's
    bool acceptRanges;               // "Accept-Ranges: bytes"
    bool live;                       // an ICY stream without length: spliced, not ranged
    bool reopening;                  // the header of a later connection: no tags, no validators
    unsigned int rangeFrom;          // the "Range" of the request under way, kNoRange none
    bool haveContentRange;
    unsigned int rangeStart;         // from the response's Content-Range
    unsigned long long rangeLast;
    unsigned long long rangeTotal;   // its total; ~0 for "*"
    unsigned int total;              // the resource's whole length, kUnknown
    unsigned long long wholeLength;  // the same in 64 bits, past the 32-bit window too; kNoLength
    int firstMetaInterval;           // the first response's metadata interval
    int failuresInRow;               // attempts since the last connection that brought bytes
    unsigned int tailEnd;            // ring of the last delivered bytes: next write index
    unsigned int tailFill;
    char tail[kTail];
    char* window;                    // a splice's bytes still to deliver, [windowStart, windowEnd)
    unsigned int windowStart;
    unsigned int windowEnd;
    bool socketLock;                 // held while socketHandle changes or a closer interrupts it
    bool keepAlive;                  // the current response leaves the connection open after its body
    bool reuse;                      // the next request goes out on the open connection
    bool redirected;                 // the open connection is a redirect target's, not the address's
};

// The socket lock is held for a few instructions only (never across a wait).
void lockSocket(ResumeState* rs) {
    while (__atomic_exchange_n(&rs->socketLock, true, __ATOMIC_ACQUIRE)) osYield();
}
void unlockSocket(ResumeState* rs) { __atomic_store_n(&rs->socketLock, false, __ATOMIC_RELEASE); }

bool isSpace(char c) { return c == ' ' || c == '\t'; }

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool startsWithNoCase(const char* text, const char* prefix) {
    for (; *prefix; ++text, ++prefix) {
        if (lower(*text) != *prefix) return false;
    }
    return true;
}

bool equalsNoCase(const char* a, const char* b) {
    for (; *a && *b; ++a, ++b) {
        if (lower(*a) != lower(*b)) return false;
    }
    return *a == *b;
}

// A decimal header value: digits, then only spaces. false for a sign,
// another character, no digits or a value above `max`.
bool parseDecimal(const char* text, unsigned long long max, unsigned long long* value) {
    unsigned long long v = 0;
    const char* p = text;
    for (; *p >= '0' && *p <= '9'; ++p) {
        v = v * 10 + static_cast<unsigned long long>(*p - '0');
        if (v > max) return false;
    }
    if (p == text) return false;
    while (isSpace(*p)) ++p;
    if (*p) return false;
    *value = v;
    return true;
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = lower(c);
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Splits a header line "name: value" in place: the name ends at the colon
// (a name holding white space or none at all is no header line: false),
// the value has the optional white space around it removed.
bool splitHeader(char* line, char** name, char** value) {
    char* p = line;
    while (*p && *p != ':' && !isSpace(*p)) ++p;
    if (*p != ':' || p == line) return false;
    *p = '\0';
    *name = line;
    ++p;
    while (isSpace(*p)) ++p;
    char* end = p + TAVI_strlen(p);
    while (end > p && isSpace(end[-1])) --end;
    *end = '\0';
    *value = p;
    return true;
}

// The next element of a comma-separated header value, white space around it
// removed, terminated in place; *rest moves past it. Empty elements (",,")
// come back empty. null at the end of the list.
char* nextElement(char** rest) {
    char* p = *rest;
    if (!p) return nullptr;
    while (isSpace(*p)) ++p;
    char* start = p;
    while (*p && *p != ',') ++p;
    char* end = p;
    *rest = *p == ',' ? p + 1 : nullptr;
    while (end > start && isSpace(end[-1])) --end;
    *end = '\0';
    return start;
}

// A Content-Length value: decimal digits only, within 64 bits.
bool parseLength(const char* text, unsigned long long* value) {
    if (!*text) return false;
    unsigned long long v = 0;
    for (const char* p = text; *p; ++p) {
        if (*p < '0' || *p > '9') return false;
        const unsigned long long digit = static_cast<unsigned long long>(*p - '0');
        if (v > (kNoLength - 1 - digit) / 10) return false;
        v = v * 10 + digit;
    }
    *value = v;
    return true;
}

// Appends `text` to `out` of `size` bytes at *used; false when it does not
// fit (with its terminator).
bool append(char* out, int size, int* used, const char* text) {
    const int n = TAVI_strlen(text);
    if (*used + n >= size) return false;
    TAVI_memmove(out + *used, text, n);
    *used += n;
    out[*used] = '\0';
    return true;
}

// Appends the path with spaces written as %20.
bool appendPath(char* out, int size, int* used, const char* path) {
    for (; *path; ++path) {
        const char piece[2] = {*path, '\0'};
        if (!append(out, size, used, *path == ' ' ? "%20" : piece)) return false;
    }
    return true;
}

bool appendNumber(char* out, int size, int* used, unsigned int value) {
    char digits[12];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value);
    char text[12];
    for (int i = 0; i < n; ++i) text[i] = digits[n - 1 - i];
    text[n] = '\0';
    return append(out, size, used, text);
}

// ---------------------------------------------------------------------------
// 2. Addresses.

struct Scheme {
    const char* prefix;
    bool mms;
    bool secure;
};
const Scheme kSchemes[] = {
    {"http://", false, false}, {"http:\\\\", false, false}, {"https://", false, true},
    {"https:\\\\", false, true}, {"mms://", true, false},   {"mms:\\\\", true, false},
};

const Scheme* schemeOf(const char* url) {
    for (const Scheme& s : kSchemes) {
        if (startsWithNoCase(url, s.prefix)) return &s;
    }
    return nullptr;
}

bool copyPart(char* out, int size, const char* from, const char* to) {
    const long n = to - from;
    if (n >= size) return false;
    TAVI_memmove(out, from, static_cast<int>(n));
    out[n] = '\0';
    return true;
}

bool isAlnum(char c) { return (c >= '0' && c <= '9') || (lower(c) >= 'a' && lower(c) <= 'z'); }

// A host of an address: a name or an IPv4 address (labels of letters,
// digits, "-" and "_" between dots, a dot at the end allowed), or an IPv6
// literal in brackets. Anything else (white space above all) would go into
// the Host line and a proxy's request line as it stands.
bool validHost(const char* from, const char* to) {
    if (from == to) return false;
    if (*from == '[') {
        if (to - from < 4 || to[-1] != ']') return false;
        int colons = 0;
        for (const char* p = from + 1; p < to - 1; ++p) {
            if (*p == ':') {
                ++colons;
            } else if (hexDigit(*p) < 0 && *p != '.') {
                return false;
            }
        }
        return colons >= 2;
    }
    bool labelEmpty = true;
    for (const char* p = from; p < to; ++p) {
        if (*p == '.') {
            if (labelEmpty) return false;
            labelEmpty = true;
        } else if (isAlnum(*p) || *p == '-' || *p == '_') {
            labelEmpty = false;
        } else {
            return false;
        }
    }
    return true;
}

// The host as the socket layer and TLS take it: without the brackets of a
// literal. Fits kHostBuffer like the host.
void bareHost(const char* host, char* out) {
    const int n = TAVI_strlen(host);
    if (n >= 2 && host[0] == '[' && host[n - 1] == ']') {
        TAVI_memmove(out, host + 1, n - 2);
        out[n - 2] = '\0';
    } else {
        TAVI_strcpy(out, host);
    }
}

// Whether a Location value starts with a scheme ("letter *(letter / digit /
// "+" / "-" / ".") ":"), so that it is not a relative reference.
bool hasSchemeSyntax(const char* text) {
    if (!isAlnum(*text) || (*text >= '0' && *text <= '9')) return false;
    const char* p = text + 1;
    while (isAlnum(*p) || *p == '+' || *p == '-' || *p == '.') ++p;
    return *p == ':';
}

// The port an address of the scheme means when it names none.
unsigned short defaultPort(bool secure) { return secure ? 443 : 80; }

// Builds "http[s]://host[:port]" (the current scheme) followed by `target`,
// for a redirect whose Location names no host: an absolute path replaces the
// path, a query alone the current path's query, and a relative path the
// last segment of the current path.
bool resolveRelative(bool secure, const char* host, unsigned short port, const char* currentPath, const char* target,
                     char* out, int size) {
    int used = 0;
    out[0] = '\0';
    if (!append(out, size, &used, secure ? "https://" : "http://") || !append(out, size, &used, host)) return false;
    if (port != defaultPort(secure) && (!append(out, size, &used, ":") || !appendNumber(out, size, &used, port))) {
        return false;
    }
    if (*target == '?') {
        // A new query for the current path.
        const char* end = currentPath;
        while (*end && *end != '?') ++end;
        char current[kPathBuffer];
        if (!copyPart(current, kPathBuffer, currentPath, end) || !append(out, size, &used, current)) return false;
    } else if (*target != '/') {
        // The directory of the current path, up to its last "/" (query
        // text after "?" is not part of it).
        const char* end = currentPath;
        const char* lastSlash = nullptr;
        for (; *end && *end != '?'; ++end) {
            if (*end == '/') lastSlash = end;
        }
        if (lastSlash) {
            char directory[kPathBuffer];
            if (!copyPart(directory, kPathBuffer, currentPath, lastSlash + 1)) return false;
            if (!append(out, size, &used, directory)) return false;
        } else if (!append(out, size, &used, "/")) {
            return false;
        }
    }
    return append(out, size, &used, target);
}

// What a status other than 200 and the redirects means for the open.
TAVI_RESULT statusResult(int status) {
    switch (status) {
        case 401: case 403: return RESULT_HTTP_ACCESS_DENIED;
        case 404: return RESULT_FILE_NOT_FOUND;
        case 407: return RESULT_HTTP_PROXY_AUTH_REQUIRED;
        case 408: return RESULT_HTTP_TIMEOUT;
        default: return (status >= 500 && status <= 505) ? RESULT_HTTP_SERVER_ERROR : RESULT_HTTP_ERROR;
    }
}

// The status line and the whole header of a response must come within the
// time-out, however slowly a server trickles them.
TAVI_RESULT startResponseDeadline(void* handle) {
    unsigned int ms = static_cast<unsigned int>(TAVI_Net_Timeout);
    if (ms == TAVI_NET_NO_DEADLINE) --ms;
    return TAVI_OS_Net_SetDeadline(handle, ms);
}

// One line of a response's status line or header into `line` (kLineBuffer
// bytes); *total counts the header's bytes. A line that does not fit, one
// holding a NUL (which would end it early, and the header with it when it
// leads) and a header past kMaxHeaderBytes are refused.
TAVI_RESULT readResponseLine(void* handle, char* line, unsigned int* total) {
    bool cut = false;
    unsigned int length = 0;
    TAVI_RESULT r = TAVI_OS_Net_ReadLine(handle, line, kLineBuffer, &cut, &length);
    if (r != RESULT_OK) return r;
    if (cut || length != static_cast<unsigned int>(TAVI_strlen(line))) return RESULT_HTTP_ERROR;
    if (line[0] != '\0') traceNet(TAVI_NET_TRACE_RECEIVED, line);
    *total += length + 2u;
    return *total > kMaxHeaderBytes ? RESULT_HTTP_ERROR : RESULT_OK;
}

// Hands each line of a request to the trace watcher, credentials masked.
void traceRequest(const char* request, int used) {
    char text[kLineBuffer];
    int at = 0;
    while (at < used) {
        int end = at;
        while (end + 1 < used && !(request[end] == '\r' && request[end + 1] == '\n')) ++end;
        if (end + 1 >= used || end == at) break;  // the blank line ends it
        int n = end - at < kLineBuffer - 1 ? end - at : kLineBuffer - 1;
        TAVI_memmove(text, request + at, n);
        text[n] = '\0';
        static const char* const kSecrets[] = {"Authorization: Basic ", "Proxy-Authorization: Basic "};
        for (const char* secret : kSecrets) {
            const int k = TAVI_strlen(secret);
            if (n >= k && TAVI_strncmp(text, secret, k) == 0 && k + 4 < kLineBuffer) TAVI_strcpy(text + k, "***");
        }
        traceNet(TAVI_NET_TRACE_SENT, text);
        at = end + 2;
    }
}

// Asks the proxy behind `handle` for a tunnel to host:port (CONNECT, with the
// proxy's credentials when set) and reads its answer up to the blank line,
// so that TLS can start end to end through it. *status gets the proxy's
// status code. The proxy sees only host and port; the request itself, and
// the credentials of the address, go inside the tunnel.
TAVI_RESULT openTunnel(void* handle, const char* host, unsigned short port, char* line, int* status) {
    char request[kRequestBuffer];
    int used = 0;
    request[0] = '\0';
    bool fits = append(request, kRequestBuffer, &used, "CONNECT ") && append(request, kRequestBuffer, &used, host) &&
                append(request, kRequestBuffer, &used, ":") && appendNumber(request, kRequestBuffer, &used, port) &&
                append(request, kRequestBuffer, &used, " HTTP/1.1\r\nHost: ") &&
                append(request, kRequestBuffer, &used, host) && append(request, kRequestBuffer, &used, ":") &&
                appendNumber(request, kRequestBuffer, &used, port) &&
                append(request, kRequestBuffer, &used, "\r\nUser-Agent: TAVI/4.83\r\n");
    if (TAVI_Net_ProxyAuth) {
        fits = fits && append(request, kRequestBuffer, &used, "Proxy-Authorization: Basic ") &&
               append(request, kRequestBuffer, &used, TAVI_Net_ProxyAuth) &&
               append(request, kRequestBuffer, &used, "\r\n");
    }
    fits = fits && append(request, kRequestBuffer, &used, "\r\n");
    if (!fits) return RESULT_INVALID_PARAM;
    traceRequest(request, used);
    TAVI_RESULT r = TAVI_OS_Net_Write(handle, request, static_cast<unsigned int>(used));
    if (r == RESULT_OK) r = startResponseDeadline(handle);
    if (r != RESULT_OK) return r;
    unsigned int total = 0;
    r = readResponseLine(handle, line, &total);
    if (r == RESULT_END_OF_FILE) return RESULT_INVALID_PARAM;  // no answer, as for a server
    if (r != RESULT_OK) return r;
    int version = 0;
    r = TAVI_Net_ParseHTTPStatus(line, TAVI_strlen(line), &version, status);
    if (r != RESULT_OK) return r;
    // The proxy's own header lines: none of them describes the stream.
    for (;;) {
        r = readResponseLine(handle, line, &total);
        if (r == RESULT_END_OF_FILE) return RESULT_NET_SOCKET_ERROR;
        if (r != RESULT_OK) return r;
        if (line[0] == '\0') break;
    }
    if (*status / 100 != 2) return statusResult(*status);
    // The TLS handshake has a deadline of its own.
    return TAVI_OS_Net_SetDeadline(handle, TAVI_NET_NO_DEADLINE);
}

}  // namespace

// The schemes that open (mms never does).
bool isNetworkAddress(const char* name) {
    const Scheme* scheme = name ? schemeOf(name) : nullptr;
    return scheme && !scheme->mms;
}

TAVI_RESULT NetFile::parseUrl(const char* url, char* host, int hostSize, char* credentials, int credentialsSize,
                              unsigned short* port, char* path, int pathSize, bool* mms, bool* secure) {
    if (mms) *mms = false;
    if (secure) *secure = false;
    if (!url || !host || !port || !path || hostSize <= 0 || pathSize <= 0) return RESULT_INVALID_PARAM;
    if (credentials && credentialsSize <= 0) return RESULT_INVALID_PARAM;
    // Control characters would end up in the request line or a header:
    // refused before anything is sent.
    for (const char* p = url; *p; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c < 0x20 || c == 0x7F) return RESULT_INVALID_PARAM;
    }
    const Scheme* scheme = schemeOf(url);
    if (!scheme) return RESULT_INVALID_PARAM;
    // Spaces at the end of an address are not part of it.
    const char* urlEnd = url + TAVI_strlen(url);
    while (urlEnd > url && urlEnd[-1] == ' ') --urlEnd;
    const char* authority = url + TAVI_strlen(scheme->prefix);
    if (authority > urlEnd) return RESULT_INVALID_PARAM;
    const char* authorityEnd = authority;
    // The authority ends where the path, the query or the fragment begins;
    // an address written with "\\" separates its path with "\" too.
    const bool backslashes = TAVI_strchr(scheme->prefix, '\\') != nullptr;
    while (authorityEnd < urlEnd && *authorityEnd != '/' && *authorityEnd != '?' && *authorityEnd != '#' &&
           !(backslashes && *authorityEnd == '\\')) {
        ++authorityEnd;
    }
    const char* userInfo = nullptr;
    const char* hostStart = authority;
    // The last "@" of the authority ends the credentials, so that a
    // password may hold "@".
    for (const char* p = authority; p < authorityEnd; ++p) {
        if (*p == '@') {
            userInfo = authority;
            hostStart = p + 1;
        }
    }
    // A bracketed literal holds colons of its own: the port follows "]".
    const char* hostEnd = hostStart;
    if (hostEnd < authorityEnd && *hostEnd == '[') {
        while (hostEnd < authorityEnd && *hostEnd != ']') ++hostEnd;
        if (hostEnd < authorityEnd) ++hostEnd;
    } else {
        while (hostEnd < authorityEnd && *hostEnd != ':') ++hostEnd;
    }
    if (hostEnd < authorityEnd && *hostEnd != ':') return RESULT_INVALID_PARAM;
    if (!validHost(hostStart, hostEnd)) return RESULT_INVALID_PARAM;
    char hostText[kHostBuffer];
    if (!copyPart(hostText, hostSize < kHostBuffer ? hostSize : kHostBuffer, hostStart, hostEnd)) {
        return RESULT_INVALID_PARAM;
    }
    unsigned int portValue = defaultPort(scheme->secure);
    const char* rest = hostEnd;
    if (hostEnd < authorityEnd) {  // ":" and the port: any number of digits, a value of 1 to 65535
        const char* digits = hostEnd + 1;
        if (digits == authorityEnd) return RESULT_INVALID_PARAM;
        unsigned int value = 0;
        for (const char* p = digits; p < authorityEnd; ++p) {
            if (*p < '0' || *p > '9') return RESULT_INVALID_PARAM;
            value = value * 10 + static_cast<unsigned int>(*p - '0');
            if (value > 65535) return RESULT_INVALID_PARAM;
        }
        if (value == 0) return RESULT_INVALID_PARAM;
        portValue = value;
        rest = authorityEnd;
    }
    // The path: what follows the authority up to a fragment (which is the
    // client's, never sent), "/" when nothing does and before a bare query;
    // inner spaces are sent as %20.
    const char* pathEnd = rest;
    while (pathEnd < urlEnd && *pathEnd != '#') ++pathEnd;
    char pathText[kPathBuffer];
    const int pathLimit = pathSize < kPathBuffer ? pathSize : kPathBuffer;
    const bool slash = pathEnd == rest || *rest != '/';
    if (slash) {
        if (pathLimit < 2) return RESULT_INVALID_PARAM;
        pathText[0] = '/';
        pathText[1] = '\0';
    }
    if (pathEnd != rest && !copyPart(pathText + (slash ? 1 : 0), pathLimit - (slash ? 1 : 0), rest, pathEnd)) {
        return RESULT_INVALID_PARAM;
    }
    if (credentials) {
        credentials[0] = '\0';
        if (userInfo) {
            char raw[kCredentialsBuffer];
            if (!copyPart(raw, kCredentialsBuffer, userInfo, hostStart - 1)) return RESULT_INVALID_PARAM;
            TAVI_RESULT r = TAVI_Net_EncodeBase64(raw, credentials, credentialsSize);
            if (r != RESULT_OK) {
                credentials[0] = '\0';
                return r;
            }
        }
    }
    TAVI_strcpy(host, hostText);
    TAVI_strcpy(path, pathText);
    *port = static_cast<unsigned short>(portValue);
    if (mms) *mms = scheme->mms;
    if (secure) *secure = scheme->secure;
    return RESULT_OK;
}

// ---------------------------------------------------------------------------
// 3. Object, open and the HTTP exchange.

NetFile::NetFile()
    : socketHandle(TAVI_NET_NO_SOCKET),
      serverKind(-1),
      position(0),
      httpStatus(0),
      metaInterval(0),
      metaRemaining(0),
      metaBuffer(nullptr),
      formatHint(0),
      chunked(false),
      chunkRemaining(0),
      contentLength(kUnknown),
      pendingResult(RESULT_OK),
      bodyEnded(false),
      bodyLeft(kNoLength),
      tagCrit(nullptr),
      heldTitles(nullptr),
      readingHeld(false),
      reconnectAttempts(0),
      reconnectMaxDelayMs(0),
      rangeSeeking(false),
      reconnects(0),
      streamGaps(0),
      resumeState(nullptr) {
    seekable = false;
    readsNow = true;
    typeCode = 3;
}

NetFile::~NetFile() {
    // An open stream is closed as close does it: a fill on the stream's
    // thread is cut short and waited for before the connection goes, and
    // the thread and the buffer go with it. Here, not in the base's
    // destructor, while reallyClose is still this class's.
    if (buffer || fileThread)
        (void)close();
    else
        (void)reallyClose();       // a connection without a buffer: nothing is left to fail
    (void)metadata.releaseTags();  // always RESULT_OK
}

void NetFile::interruptReads() {
    // A stream that connects again changes its connection during a fill:
    // the connection is interrupted under the lock that guards the change.
    ResumeState* rs = static_cast<ResumeState*>(__atomic_load_n(&resumeState, __ATOMIC_ACQUIRE));
    if (rs) lockSocket(rs);
    netInterruptReceives(__atomic_load_n(&socketHandle, __ATOMIC_ACQUIRE));
    if (rs) unlockSocket(rs);
}

// A new connection becomes the stream's. With reconnecting, under the
// socket lock; a close that came meanwhile (cancelFlip is raised before
// the closer takes the lock) finds it, or it is interrupted here.
void NetFile::publishSocket(void* handle) {
    ResumeState* rs = static_cast<ResumeState*>(resumeState);
    if (!rs) {
        socketHandle = handle;
        return;
    }
    lockSocket(rs);
    __atomic_store_n(&socketHandle, handle, __ATOMIC_RELEASE);
    if (__atomic_load_n(&cancelFlip, __ATOMIC_ACQUIRE)) netInterruptReceives(handle);
    unlockSocket(rs);
}

// Closes the stream's connection: taken away under the socket lock first,
// so that a closer never interrupts a connection being freed.
void NetFile::retireSocket() {
    ResumeState* rs = static_cast<ResumeState*>(resumeState);
    if (rs) lockSocket(rs);
    void* old = socketHandle;
    __atomic_store_n(&socketHandle, TAVI_NET_NO_SOCKET, __ATOMIC_RELEASE);
    if (rs) unlockSocket(rs);
    if (old != TAVI_NET_NO_SOCKET) (void)TAVI_OS_Net_Close(old);  // always RESULT_OK
}

TAVI_RESULT NetFile::init() { return TAVI_OS_Net_Init(); }

TAVI_RESULT NetFile::shutDown() { return TAVI_OS_Net_Shutdown(); }

TAVI_RESULT NetFile::getMetadata(Metadata** out) {
    if (!out) return RESULT_INVALID_PARAM;
    // Titles the reader has reached become tags first. The queue is the
    // file thread's too: it is looked at only under the tag lock.
    if (lockMetadata() == RESULT_OK) (void)unlockMetadata();
    *out = &metadata;
    return RESULT_OK;
}

TAVI_RESULT NetFile::setReconnect(int maxAttempts, unsigned int maxDelayMs) {
    if (maxAttempts < 0) return RESULT_INVALID_PARAM;
    reconnectAttempts = maxAttempts;
    reconnectMaxDelayMs = maxDelayMs;
    return RESULT_OK;
}

TAVI_RESULT NetFile::setRangeSeeking(bool on) {
    rangeSeeking = on;
    return RESULT_OK;
}

void NetFile::resetConnectionState() {
    position = 0;
    reconnects = 0;
    streamGaps = 0;
    httpStatus = 0;
    serverKind = -1;
    formatHint = 0;
    metaInterval = 0;
    metaRemaining = 0;
    chunked = false;
    chunkRemaining = 0;
    contentLength = kUnknown;
    pendingResult = RESULT_OK;
    bodyEnded = false;
    bodyLeft = kNoLength;
    // The previous connection's header and title tags describe another
    // response; a reader keeping them would see both.
    (void)metadata.releaseTags();  // always RESULT_OK
}

TAVI_RESULT NetFile::reallyOpen(const char* name, unsigned int* size) {
    if (!name || !size) return RESULT_INVALID_PARAM;
    // File::init, which a host may call before open to choose the block
    // size, marks every file seekable: the base class would then realign a
    // stream with backward seeks. Unbuffered, a stream cannot be read at all.
    seekable = false;
    if (blockSize == 0) return RESULT_INVALID_PARAM;
    (void)init();  // a failure shows later: numeric addresses work without it, names then fail
    (void)reallyClose();  // a connection left by a caller that skipped close
    resetConnectionState();
    *size = kUnknown;
    // The reads may set titles on a file thread while the host reads them.
    if (TAVI_OS_CriticalSection_Create(&tagCrit, false) != RESULT_OK) {
        tagCrit = nullptr;
        return RESULT_OUT_OF_MEMORY;
    }
    char host[kHostBuffer];
    char path[kPathBuffer];
    char credentials[kCredentialsBuffer];
    unsigned short port = 80;
    bool mms = false;
    bool secure = false;
    TAVI_RESULT r = parseUrl(name, host, kHostBuffer, credentials, kCredentialsBuffer, &port, path, kPathBuffer, &mms,
                             &secure);
    if (r == RESULT_OK && mms) r = RESULT_UNSUPPORTED;
    ResumeState* rs = nullptr;
    if (r == RESULT_OK && (reconnectAttempts > 0 || rangeSeeking)) {
        if (TAVI_strlen(name) >= kRequestBuffer) {
            r = RESULT_INVALID_PARAM;
        } else {
            rs = static_cast<ResumeState*>(poolAlloc(static_cast<int>(sizeof(ResumeState)), kModule, __LINE__));
            if (!rs) r = RESULT_OUT_OF_MEMORY;
        }
        if (rs) {
            TAVI_strcpy(rs->url, name);
            rs->validator[0] = rs->lastModified[0] = rs->etag[0] = '\0';
            rs->otherVersion = false;
            rs->wholeLength = kNoLength;
            rs->acceptRanges = rs->live = rs->reopening = rs->haveContentRange = false;
            rs->rangeFrom = kNoRange;
            rs->rangeStart = 0;
            rs->rangeLast = 0;
            rs->rangeTotal = 0;
            rs->total = kUnknown;
            rs->firstMetaInterval = 0;
            rs->failuresInRow = 0;
            rs->tailEnd = rs->tailFill = 0;
            rs->window = nullptr;
            rs->windowStart = rs->windowEnd = 0;
            rs->socketLock = false;
            rs->keepAlive = rs->reuse = rs->redirected = false;
            __atomic_store_n(&resumeState, rs, __ATOMIC_RELEASE);
        }
    }
    if (r == RESULT_OK) r = exchange(name, host, path, credentials, port, secure, size);
    if (r == RESULT_OK && rs) {
        if (!rs->validator[0]) TAVI_strcpy(rs->validator, rs->lastModified);
        rs->total = (chunked || metaInterval != 0) ? kUnknown : contentLength;
        rs->wholeLength = (chunked || metaInterval != 0) ? kNoLength : bodyLeft;
        rs->firstMetaInterval = metaInterval;
        rs->live = (metaInterval != 0 || serverKind == 2 || serverKind == 3) && rs->wholeLength == kNoLength;
        // Only a body that is the resource byte for byte can be addressed
        // by ranges.
        seekable = rangeSeeking && rs->acceptRanges && rs->total != kUnknown && metaInterval == 0;
    }
    if (r != RESULT_OK) {
        (void)reallyClose();
        *size = kUnknown;
    }
    return r;
}

TAVI_RESULT NetFile::exchange(const char* name, char* host, char* path, const char* credentials, unsigned short port,
                              bool secure, unsigned int* size) {
    // Credentials belong to the scheme, host and port the address names:
    // never sent in the clear after a redirect from https, nor elsewhere.
    char originHost[kHostBuffer];
    TAVI_strcpy(originHost, host);
    const unsigned short originPort = port;
    const bool originSecure = secure;
    char request[kRequestBuffer];
    char line[kLineBuffer];
    unsigned int headerBytes = 0;

    for (int redirects = 0;; ++redirects) {
        // The one place that decides how a scheme is carried: https only over
        // TLS, so in a build without it an https address goes nowhere rather
        // than in the clear (a redirect to one included).
        if (secure && !TAVI_Net_TLSAvailable()) return RESULT_UNSUPPORTED;

        const bool viaProxy = TAVI_Net_ProxyHostname != nullptr;
        // Through a proxy, https goes through a tunnel: the request inside is
        // the origin's, not the proxy's.
        const bool proxyRequest = viaProxy && !secure;
        int used = 0;
        request[0] = '\0';
        bool fits = append(request, kRequestBuffer, &used, "GET ");
        if (proxyRequest) {
            fits = fits && append(request, kRequestBuffer, &used, "http://") &&
                   append(request, kRequestBuffer, &used, host);
            if (port != 80) {
                fits = fits && append(request, kRequestBuffer, &used, ":") &&
                       appendNumber(request, kRequestBuffer, &used, port);
            }
        }
        fits = fits && appendPath(request, kRequestBuffer, &used, path) &&
               append(request, kRequestBuffer, &used, " HTTP/1.1\r\nHost: ") &&
               append(request, kRequestBuffer, &used, host);
        if (port != defaultPort(secure)) {
            fits = fits && append(request, kRequestBuffer, &used, ":") &&
                   appendNumber(request, kRequestBuffer, &used, port);
        }
        fits = fits && append(request, kRequestBuffer, &used, "\r\nUser-Agent: TAVI/4.83\r\nIcy-MetaData:1\r\n");
        const ResumeState* rs = static_cast<const ResumeState*>(resumeState);
        const bool ranged = rs && rs->rangeFrom != kNoRange;
        if (ranged) {
            fits = fits && append(request, kRequestBuffer, &used, "Range: bytes=") &&
                   appendNumber(request, kRequestBuffer, &used, rs->rangeFrom) &&
                   append(request, kRequestBuffer, &used, "-\r\n");
            if (rs->validator[0]) {
                fits = fits && append(request, kRequestBuffer, &used, "If-Range: ") &&
                       append(request, kRequestBuffer, &used, rs->validator) &&
                       append(request, kRequestBuffer, &used, "\r\n");
            }
        }
        if (proxyRequest && TAVI_Net_ProxyAuth) {
            fits = fits && append(request, kRequestBuffer, &used, "Proxy-Authorization: Basic ") &&
                   append(request, kRequestBuffer, &used, TAVI_Net_ProxyAuth) &&
                   append(request, kRequestBuffer, &used, "\r\n");
        }
        if (credentials[0] && secure == originSecure && port == originPort && equalsNoCase(host, originHost)) {
            fits = fits && append(request, kRequestBuffer, &used, "Authorization: Basic ") &&
                   append(request, kRequestBuffer, &used, credentials) &&
                   append(request, kRequestBuffer, &used, "\r\n");
        }
        // A file read with ranged seeking keeps its connection where the
        // server allows it, for the next ranged request after a body's end.
        fits = fits && append(request, kRequestBuffer, &used,
                              rs && rangeSeeking ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n");
        if (!fits) return RESULT_INVALID_PARAM;
        {
            // The address this hop asks, for the trace watcher.
            char address[kRequestBuffer];
            int n = 0;
            address[0] = '\0';
            bool whole = append(address, kRequestBuffer, &n, secure ? "https://" : "http://") &&
                         append(address, kRequestBuffer, &n, host);
            if (port != defaultPort(secure))
                whole = whole && append(address, kRequestBuffer, &n, ":") && appendNumber(address, kRequestBuffer, &n, port);
            whole = whole && appendPath(address, kRequestBuffer, &n, path);
            if (whole) traceNet(TAVI_NET_TRACE_ADDRESS, address);
        }
        traceRequest(request, used);

        // The socket layer and TLS take an address literal without its brackets.
        char connectHost[kHostBuffer];
        bareHost(host, connectHost);
        const bool reuse = rs && rs->reuse && redirects == 0 && socketHandle != TAVI_NET_NO_SOCKET;
        TAVI_RESULT r = RESULT_OK;
        if (!reuse) {
            void* made = TAVI_NET_NO_SOCKET;
            // A close gives up a connect under way (a fill that connects
            // again may wait for a server that does not accept): no
            // connection is there yet for it to interrupt.
            netSetConnectCancel(&cancelFlip);
            r = viaProxy ? TAVI_OS_Net_Connect(TAVI_Net_ProxyHostname,
                                               static_cast<unsigned short>(TAVI_Net_ProxyPort), &made)
                         : TAVI_OS_Net_Connect(connectHost, port, &made);
            netSetConnectCancel(nullptr);
            publishSocket(made);
            if (r != RESULT_OK) return r;
        }
        if (secure && !reuse) {
            if (viaProxy) {
                int proxyStatus = 0;
                r = openTunnel(socketHandle, host, port, line, &proxyStatus);
                if (proxyStatus != 0) httpStatus = proxyStatus;
                if (r != RESULT_OK) return r;
            }
            // Nothing but the handshake goes out until the server has
            // proved it is `host`.
            r = TAVI_OS_Net_StartTLS(socketHandle, connectHost);
            if (r != RESULT_OK) return r;
        }
        r = TAVI_OS_Net_Write(socketHandle, request, static_cast<unsigned int>(used));
        if (r == RESULT_OK) r = startResponseDeadline(socketHandle);
        if (r != RESULT_OK) return r;

        headerBytes = 0;  // the status line counts towards the header's limit
        r = readResponseLine(socketHandle, line, &headerBytes);
        if (r == RESULT_END_OF_FILE) return RESULT_INVALID_PARAM;  // no answer
        if (r != RESULT_OK) return r;
        int version = 0;
        int status = 0;
        r = TAVI_Net_ParseHTTPStatus(line, TAVI_strlen(line), &version, &status);
        if (r != RESULT_OK) return r;
        httpStatus = status;
        // HTTP/1.1 keeps the connection unless the header says otherwise.
        if (rs) static_cast<ResumeState*>(resumeState)->keepAlive = version == 1;

        if (status == 200 || (status == 206 && ranged)) {
            if (rs) static_cast<ResumeState*>(resumeState)->redirected = redirects > 0;
            break;
        }
        switch (status) {
            case 301: case 302: case 303: case 305: case 307: break;
            default: return statusResult(status);
        }
        if (redirects >= kMaxRedirects) return RESULT_HTTP_ERROR;

        char location[kRequestBuffer];
        r = readHeader(line, &headerBytes, true, location, kRequestBuffer);
        if (r != RESULT_OK) return r;
        // A target without a scheme is resolved against the current address;
        // "//host/..." keeps only the scheme. Another scheme ("ftp:",
        // "mailto:") is not followed: read as a path it would ask this
        // server for something else.
        char target[kRequestBuffer];
        const char* absolute = location;
        bool hasScheme = false;
        for (const Scheme& s : kSchemes) hasScheme = hasScheme || startsWithNoCase(location, s.prefix);
        if (!hasScheme && hasSchemeSyntax(location)) return RESULT_HTTP_ERROR;
        if (!hasScheme) {
            if (location[0] == '/' && location[1] == '/') {
                int n = 0;
                target[0] = '\0';
                if (!append(target, kRequestBuffer, &n, secure ? "https:" : "http:") ||
                    !append(target, kRequestBuffer, &n, location)) {
                    return RESULT_HTTP_ERROR;
                }
            } else if (!resolveRelative(secure, host, port, path, location, target, kRequestBuffer)) {
                return RESULT_HTTP_ERROR;
            }
            absolute = target;
        }
        char newHost[kHostBuffer];
        char newPath[kPathBuffer];
        unsigned short newPort = 80;
        bool newMms = false;
        bool newSecure = false;
        // Credentials inside a target are dropped: no credentials buffer.
        if (parseUrl(absolute, newHost, kHostBuffer, nullptr, 0, &newPort, newPath, kPathBuffer, &newMms,
                     &newSecure) != RESULT_OK ||
            newMms) {
            return RESULT_HTTP_ERROR;
        }
        TAVI_strcpy(host, newHost);
        TAVI_strcpy(path, newPath);
        port = newPort;
        secure = newSecure;
        retireSocket();
    }

    TAVI_RESULT r = readHeader(line, &headerBytes, false, nullptr, 0);
    if (r == RESULT_OK) r = TAVI_OS_Net_SetDeadline(socketHandle, TAVI_NET_NO_DEADLINE);
    if (r != RESULT_OK) return r;
    if (chunked) bodyLeft = kNoLength;  // chunked coding overrides a length
    // A length past the 32-bit window is kept for the end of the body, but
    // reported as unknown: 32 bits cannot tell it.
    contentLength = bodyLeft < kUnknown ? static_cast<unsigned int>(bodyLeft) : kUnknown;
    ResumeState* rs = static_cast<ResumeState*>(resumeState);
    if (rs && rs->rangeFrom != kNoRange) {
        // A whole body (200) is another version of the resource, or a
        // server without ranges; a range other than the one asked for, or
        // of another total, is not this resource's continuation either.
        if (httpStatus != 206 || !rs->haveContentRange || rs->rangeStart != rs->rangeFrom) {
            return RESULT_NET_RESOURCE_CHANGED;
        }
        // A server (or a cache before it) that does not honour If-Range
        // answers with a range of whatever it has now: its validators say so.
        if (rs->otherVersion) return RESULT_NET_RESOURCE_CHANGED;
        if (rs->wholeLength != kNoLength && rs->rangeTotal != rs->wholeLength) return RESULT_NET_RESOURCE_CHANGED;
        // "bytes=N-" asks for the rest: a range that stops short, or a
        // length that is not the range's, would end the stream early.
        if (rs->rangeTotal != ~0ull && rs->rangeLast + 1 != rs->rangeTotal) return RESULT_NET_RESOURCE_CHANGED;
        if (bodyLeft != kNoLength && bodyLeft != rs->rangeLast - rs->rangeStart + 1) {
            return RESULT_NET_RESOURCE_CHANGED;
        }
        // Metadata blocks where there were none (or at another interval)
        // are not the same resource either.
        if (metaInterval != rs->firstMetaInterval) return RESULT_NET_RESOURCE_CHANGED;
        // Without a length the range says where the body ends.
        if (!chunked && bodyLeft == kNoLength) bodyLeft = rs->rangeLast - rs->rangeStart + 1;
        if (rs->reopening) return RESULT_OK;
    }
    if (rs && rs->reopening) {
        if (metaInterval != 0) {
            metaRemaining = static_cast<unsigned int>(metaInterval);
            if (!metaBuffer) metaBuffer = static_cast<char*>(poolAlloc(static_cast<int>(kMetaBuffer), kModule, __LINE__));
            if (!metaBuffer) return RESULT_OUT_OF_MEMORY;
        }
        return RESULT_OK;
    }
    // Content-Length counts the body as sent: with metadata blocks in it,
    // how many stream bytes it holds is not known before its end.
    *size = metaInterval != 0 ? kUnknown : contentLength;

    if (serverKind == 1 || serverKind == 3) {
        const int n = TAVI_strlen(name);
        if (n > 4) {
            if (TAVI_stricmp(name + n - 4, ".ogg") == 0) formatHint = 3;
            if (TAVI_stricmp(name + n - 4, ".mp3") == 0) formatHint = 4;
        }
    } else {
        formatHint = 4;
    }
    if (metaInterval != 0) {
        metaRemaining = static_cast<unsigned int>(metaInterval);
        metaBuffer = static_cast<char*>(poolAlloc(static_cast<int>(kMetaBuffer), kModule, __LINE__));
        if (!metaBuffer) return RESULT_OUT_OF_MEMORY;
    }
    return RESULT_OK;
}

// Reads header lines up to the blank line. For a redirect only the
// Location matters: it is copied out, and the open fails without one.
TAVI_RESULT NetFile::readHeader(char* line, unsigned int* headerBytes, bool redirect, char* location,
                                int locationSize) {
    bool haveLocation = false;
    for (;;) {
        TAVI_RESULT r = readResponseLine(socketHandle, line, headerBytes);
        // The header ends only at its blank line: a close before it is a
        // failure, never a short header; a redirect cut short has no
        // Location to trust.
        if (r == RESULT_END_OF_FILE) return redirect ? RESULT_HTTP_ERROR : RESULT_NET_SOCKET_ERROR;
        if (r != RESULT_OK) return r;
        if (line[0] == '\0') break;
        char* name = nullptr;
        char* value = nullptr;
        if (!splitHeader(line, &name, &value)) continue;
        if (redirect) {
            if (equalsNoCase(name, "location") && !haveLocation) {
                if (TAVI_strlen(value) >= locationSize) return RESULT_HTTP_ERROR;
                TAVI_strcpy(location, value);
                haveLocation = true;
            }
        } else {
            r = takeHeaderLine(name, value);
            if (r != RESULT_OK) return r;
        }
    }
    if (redirect && (!haveLocation || location[0] == '\0')) return RESULT_HTTP_ERROR;
    return RESULT_OK;
}

namespace {

void copyValidator(char* out, const char* value) {
    int n = TAVI_strlen(value);
    while (n > 0 && isSpace(value[n - 1])) --n;
    if (n >= kValidator) n = 0;  // too long to be sent back: none
    TAVI_memmove(out, value, n);
    out[n] = '\0';
}

// Larger values in a Content-Range are not lengths anything can send.
const unsigned long long kMaxRangeValue = 0x7FFFFFFFFFFFFFFFull;

// "bytes first-last/total" (total "*" unknown), first <= last < total.
bool parseContentRange(const char* value, unsigned int* first, unsigned long long* last,
                       unsigned long long* total) {
    if (!startsWithNoCase(value, "bytes")) return false;
    value += 5;
    while (isSpace(*value)) ++value;
    unsigned long long start = 0;
    const char* p = value;
    for (; *p >= '0' && *p <= '9'; ++p) {
        start = start * 10 + static_cast<unsigned long long>(*p - '0');
        if (start > 0xFFFFFFFFull) return false;
    }
    if (p == value || *p != '-') return false;
    // The end and the total may lie past 32 bits: a resource longer than
    // the stream's window is still resumed inside the window.
    const char* lastStart = ++p;
    unsigned long long end = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        end = end * 10 + static_cast<unsigned long long>(*p - '0');
        if (end > kMaxRangeValue) return false;
    }
    if (p == lastStart || *p != '/' || end < start) return false;
    ++p;
    if (*p == '*') {
        *total = ~0ull;
    } else if (!parseDecimal(p, kMaxRangeValue, total) || end >= *total) {
        return false;
    }
    *first = static_cast<unsigned int>(start);
    *last = end;
    return true;
}

// The header lines reconnecting and seeking need; true when `line` was
// one of them.
bool takeResumeLine(ResumeState* rs, const char* name, char* value) {
    if (equalsNoCase(name, "connection")) {
        for (char* p = value; *p; ++p) {
            if (startsWithNoCase(p, "close")) rs->keepAlive = false;
        }
        return true;
    }
    if (equalsNoCase(name, "content-range")) {
        rs->haveContentRange = parseContentRange(value, &rs->rangeStart, &rs->rangeLast, &rs->rangeTotal);
        return true;
    }
    if (equalsNoCase(name, "etag") || equalsNoCase(name, "last-modified")) {
        char* first = lower(name[0]) == 'e' ? rs->etag : rs->lastModified;
        if (rs->reopening) {
            char now[kValidator];
            copyValidator(now, value);
            if (first[0] && TAVI_strcmp(now, first) != 0) rs->otherVersion = true;
            return true;
        }
        copyValidator(first, value);
        // A weak ETag cannot stand in If-Range.
        if (first == rs->etag && value[0] == '"') TAVI_strcpy(rs->validator, rs->etag);
        return true;
    }
    if (rs->reopening) return false;
    if (equalsNoCase(name, "accept-ranges")) {
        for (char* p = value; *p; ++p) {
            if (startsWithNoCase(p, "bytes")) rs->acceptRanges = true;
        }
        return true;
    }
    return false;
}

}  // namespace

TAVI_RESULT NetFile::takeHeaderLine(char* name, char* value) {
    ResumeState* resume = static_cast<ResumeState*>(resumeState);
    if (resume && takeResumeLine(resume, name, value)) return RESULT_OK;
    // A later connection of the same stream: its framing counts, its tags
    // are those the first one gave.
    const bool takeTags = !resume || !resume->reopening;
    int kind = -1;
    if (equalsNoCase(name, "content-length")) {
        // Every value of every Content-Length line must be the same number:
        // any other would leave where the body ends to a guess.
        char* rest = value;
        while (char* element = nextElement(&rest)) {
            unsigned long long v = 0;
            if (!parseLength(element, &v) || (bodyLeft != kNoLength && v != bodyLeft)) return RESULT_HTTP_ERROR;
            bodyLeft = v;
        }
        if (bodyLeft == kNoLength) return RESULT_HTTP_ERROR;  // no value at all
        kind = 1;
    } else if (equalsNoCase(name, "transfer-encoding")) {
        // The codings in the order they were applied: chunked, which this
        // file removes, must be the last and only once; identity changes
        // nothing; any other (gzip, ...) this file cannot undo.
        char* rest = value;
        while (char* element = nextElement(&rest)) {
            char* end = element;
            while (*end && *end != ';' && !isSpace(*end)) ++end;
            *end = '\0';
            if (element[0] == '\0' || equalsNoCase(element, "identity")) continue;
            if (!equalsNoCase(element, "chunked")) return RESULT_UNSUPPORTED;
            if (chunked) return RESULT_HTTP_ERROR;
            chunked = true;
        }
        if (chunked) kind = 1;
    } else if (startsWithNoCase(name, "icy-") || startsWithNoCase(name, "ice-")) {
        for (char* p = name; *p; ++p) *p = lower(*p);
        const bool icy = name[2] == 'y';
        if (equalsNoCase(name, "icy-metaint")) {
            unsigned long long v = 0;
            if (parseDecimal(value, 0x7FFFFFFFull, &v)) metaInterval = static_cast<int>(v);
        }
        // A tag that cannot be stored is simply missing.
        if (takeTags) {
            (void)metadata.addTag(icy ? TAVI_TAGTYPE_ICY : TAVI_TAGTYPE_ICE, name, value, TAVI_strlen(value) + 1,
                                  TAVI_TAGDATATYPE_STRING, false);
        }
        kind = icy ? 2 : 3;
    }
    if (serverKind == -1 && kind != -1) serverKind = kind;
    return RESULT_OK;
}

// ---------------------------------------------------------------------------
// 4. Body.

namespace {

// A chunk-size line: hexadecimal digits only (any number of leading zeros),
// then optional white space and an extension after ";", which is passed
// over. Read in pieces, so that no length of the number cuts it short.
// RESULT_FILE_BAD for anything else (no digits, "0x5", a size above 32
// bits, a line past kMaxChunkLine).
TAVI_RESULT readChunkSize(void* handle, unsigned int* size) {
    enum { kBefore, kDigits, kAfter, kExtension } state = kBefore;
    unsigned long long value = 0;
    bool digits = false;
    bool first = true;
    unsigned int total = 0;
    for (;;) {
        char piece[kChunkLine + 1];
        bool cut = false;
        unsigned int length = 0;
        TAVI_RESULT r = TAVI_OS_Net_ReadLine(handle, piece, sizeof(piece), &cut, &length);
        if (r == RESULT_END_OF_FILE) return RESULT_NET_SOCKET_ERROR;  // ended without its last chunk
        if (r != RESULT_OK) return r;
        // The line end after the previous chunk's data comes first.
        if (first && length == 0) {
            first = false;
            continue;
        }
        first = false;
        total += length;
        if (total > kMaxChunkLine) return RESULT_FILE_BAD;
        for (unsigned int i = 0; i < length; ++i) {
            const char c = piece[i];
            if (state == kBefore) {
                if (isSpace(c)) continue;
                state = kDigits;
            }
            if (state == kDigits) {
                const int digit = hexDigit(c);
                if (digit >= 0) {
                    value = value * 16 + static_cast<unsigned long long>(digit);
                    if (value > 0xFFFFFFFFull) return RESULT_FILE_BAD;
                    digits = true;
                    continue;
                }
                if (!digits) return RESULT_FILE_BAD;
                state = kAfter;
            }
            if (state == kAfter) {
                if (isSpace(c)) continue;
                if (c != ';') return RESULT_FILE_BAD;
                state = kExtension;
            }
        }
        if (!cut) break;
    }
    if (!digits) return RESULT_FILE_BAD;
    *size = static_cast<unsigned int>(value);
    return RESULT_OK;
}

}  // namespace

// Body bytes with the chunk framing removed: at most `size`, at most the
// rest of one chunk. *got 0 with RESULT_OK is the body's regular end.
TAVI_RESULT NetFile::readBody(char* buffer, unsigned int size, unsigned int* got) {
    *got = 0;
    if (bodyEnded || size == 0) return RESULT_OK;
    if (!chunked) {
        // Content-Length ends the body: what a server sends after it is
        // not part of it.
        if (bodyLeft != kNoLength && size > bodyLeft) size = static_cast<unsigned int>(bodyLeft);
        if (size == 0) {
            bodyEnded = true;
            return RESULT_OK;
        }
        TAVI_RESULT r = TAVI_OS_Net_Read(socketHandle, buffer, size, got);
        if (bodyLeft != kNoLength) bodyLeft -= *got;
        if (r == RESULT_OK && *got < size) bodyEnded = true;
        return r;
    }
    if (chunkRemaining == 0) {
        unsigned int chunkSize = 0;
        TAVI_RESULT r = readChunkSize(socketHandle, &chunkSize);
        if (r != RESULT_OK) return r;
        if (chunkSize == 0) {
            bodyEnded = true;  // trailer lines are not read: the connection closes
            return RESULT_OK;
        }
        chunkRemaining = chunkSize;
    }
    if (size > chunkRemaining) size = chunkRemaining;
    TAVI_RESULT r = TAVI_OS_Net_Read(socketHandle, buffer, size, got);
    chunkRemaining -= *got;
    if (r == RESULT_OK && *got < size) r = RESULT_NET_SOCKET_ERROR;  // ended inside the chunk
    return r;
}

// Fills all of `size`; *ended tells a regular end of the body before the
// first byte (then RESULT_OK with nothing read).
TAVI_RESULT NetFile::readBodyExact(char* buffer, unsigned int size, bool* ended) {
    *ended = false;
    unsigned int done = 0;
    while (done < size) {
        unsigned int got = 0;
        TAVI_RESULT r = readBody(buffer + done, size - done, &got);
        if (r != RESULT_OK) return r;
        if (got == 0) {
            if (done == 0) {
                *ended = true;
                return RESULT_OK;
            }
            return RESULT_NET_SOCKET_ERROR;
        }
        done += got;
    }
    return RESULT_OK;
}

// One metadata block at its boundary. A body that ends exactly here ends
// regularly (bodyEnded); one that ends inside the block is a failure.
TAVI_RESULT NetFile::readMetaBlock(bool makeTags) {
    unsigned char lengthByte = 0;
    bool ended = false;
    TAVI_RESULT r = readBodyExact(reinterpret_cast<char*>(&lengthByte), 1, &ended);
    if (r != RESULT_OK || ended) return r;
    const unsigned int blockSize = static_cast<unsigned int>(lengthByte) * 16u;
    if (blockSize > 0) {
        char* block = metaBuffer;
        for (unsigned int i = 0; i < kMetaBuffer; ++i) block[i] = '\0';
        r = readBodyExact(block, blockSize, &ended);
        if (r != RESULT_OK) return r;
        if (ended) return RESULT_NET_SOCKET_ERROR;
        if (makeTags) takeMetaBlock();
    }
    metaRemaining = static_cast<unsigned int>(metaInterval);
    return RESULT_OK;
}

namespace {

// The value of "Key='...'" in a metadata block: it runs to the closing
// "';", or, without one, to the end of the text (less a closing quote), so
// that a value holding ";" or "'" comes out whole. The search starts at the
// opening quote, so "Key=';" is an empty value: *length is 0 for an entry
// whose end falls at or before its start.
const char* metaValue(const char* block, const char* key, int* length) {
    const char* start = TAVI_strstr(block, key);
    if (!start) return nullptr;
    start += TAVI_strlen(key);
    const char* end = TAVI_strstr(start - 1, "';");
    if (!end) {
        end = start + TAVI_strlen(start);
        if (end > start && end[-1] == '\'') --end;
    }
    *length = end > start ? static_cast<int>(end - start) : 0;
    return start;
}

void setTextTag(Metadata& list, const char* name, const char* text, int length) {
    char value[kMetaBuffer];
    TAVI_memmove(value, text, length);
    value[length] = '\0';
    // A tag that cannot be stored is simply missing.
    (void)list.addTag(TAVI_TAGTYPE_ICY, name, value, length + 1, TAVI_TAGDATATYPE_STRING, true);
}

}  // namespace

TAVI_RESULT NetFile::lockMetadata() {
    if (!tagCrit) return RESULT_OK;
    TAVI_RESULT r = TAVI_OS_CriticalSection_Enter(tagCrit);
    if (r == RESULT_OK && heldTitles) publishTitles(loadField(currentPosition));
    return r;
}

TAVI_RESULT NetFile::unlockMetadata() { return tagCrit ? TAVI_OS_CriticalSection_Leave(tagCrit) : RESULT_OK; }

// Titles held ahead of the reader at most (two blocks of 64 KiB hold eight
// at the usual metadata interval of 16000 bytes).
const int kMaxHeldTitles = 64;

// One title of the stream at its place: the stream bytes before the block.
struct HeldTitle {
    HeldTitle* next;
    unsigned int position;
    char block[1];  // the block's text, terminated
};

void NetFile::takeMetaBlock() {
    // A lock that cannot be taken costs this block's titles, nothing else.
    if (lockMetadata() != RESULT_OK) return;
    // The titles the reader has passed go first, also for a host that never
    // looks at the tags: the queue holds only what lies ahead of the reader.
    if (heldTitles) publishTitles(loadField(currentPosition));
    // Held by a fill of the buffer engine (or while others wait, to keep
    // their order); a title that cannot be held is a tag at once.
    const bool hold = readingHeld || loadAcquire(flipBusy) || heldTitles;
    if (!hold || !holdTitles(metaBuffer)) {
        publishTitles(0xFFFFFFFFu);
        applyTitles(metaBuffer);
    }
    (void)unlockMetadata();  // entered above by this thread
}

bool NetFile::holdTitles(const char* block) {
    // A stream with a title in every few bytes and large blocks would queue
    // without bound: past kMaxHeldTitles the oldest is a tag early.
    int queued = 0;
    for (HeldTitle* t = static_cast<HeldTitle*>(heldTitles); t; t = t->next) ++queued;
    if (queued >= kMaxHeldTitles) {
        HeldTitle* first = static_cast<HeldTitle*>(heldTitles);
        publishTitles(first->position);
    }
    const int length = TAVI_strlen(block);
    HeldTitle* held = static_cast<HeldTitle*>(
        poolAlloc(static_cast<int>(sizeof(HeldTitle)) + length, kModule, __LINE__));
    if (!held) return false;
    held->next = nullptr;
    held->position = position;
    TAVI_memmove(held->block, block, length + 1);
    HeldTitle** tail = reinterpret_cast<HeldTitle**>(&heldTitles);
    while (*tail) tail = &(*tail)->next;
    *tail = held;
    return true;
}

// Under tagCrit: every held title at or before `upTo` becomes tags, in order.
void NetFile::publishTitles(unsigned int upTo) {
    while (heldTitles) {
        HeldTitle* first = static_cast<HeldTitle*>(heldTitles);
        if (first->position > upTo) break;
        heldTitles = first->next;
        applyTitles(first->block);
        poolFree(first, kModule, __LINE__);
    }
}

void NetFile::dropTitles() {
    while (heldTitles) {
        HeldTitle* first = static_cast<HeldTitle*>(heldTitles);
        heldTitles = first->next;
        poolFree(first, kModule, __LINE__);
    }
}

void NetFile::applyTitles(const char* block) {
    int length = 0;
    if (const char* title = metaValue(block, "StreamTitle='", &length)) {
        const char* split = nullptr;
        for (int i = 0; i + 3 <= length; ++i) {
            if (title[i] == ' ' && title[i + 1] == '-' && title[i + 2] == ' ') {
                split = title + i;
                break;
            }
        }
        // The whole title as sent, for a host that shows one without " - "
        // as it is (ARTIST and TITLE keep the last split).
        setTextTag(metadata, "STREAMTITLE", title, length);
        if (split) {
            setTextTag(metadata, "ARTIST", title, static_cast<int>(split - title));
            setTextTag(metadata, "TITLE", split + 3, length - static_cast<int>(split - title) - 3);
        } else {
            setTextTag(metadata, "ARTIST", title, length);
        }
    }
    if (const char* url = metaValue(block, "StreamUrl='", &length)) setTextTag(metadata, "StreamUrl", url, length);
}

// Stream bytes of the current connection, metadata blocks taken out.
TAVI_RESULT NetFile::readDecoded(char* buffer, unsigned int size, unsigned int* got, bool makeTags) {
    *got = 0;
    if (pendingResult != RESULT_OK) return pendingResult;
    if (length != kUnknown && position >= length) return RESULT_END_OF_FILE;
    if (length != kUnknown && size > length - position) size = length - position;
    if (size > kMaxRead) size = kMaxRead;
    // At the window's end one byte more is asked for: none is the body's
    // regular end; one means the body goes on where positions cannot count.
    char probe = 0;
    const bool atWindowEnd = position == kWindowEnd;
    if (atWindowEnd) {
        buffer = &probe;
        size = 1;
    } else if (size > kWindowEnd - position) {
        size = kWindowEnd - position;
    }
    if (metaInterval != 0) {
        if (metaRemaining == 0) {
            TAVI_RESULT r = readMetaBlock(makeTags);
            if (r != RESULT_OK) {
                pendingResult = r;
                return r;
            }
        }
        if (size > metaRemaining) size = metaRemaining;
    }
    unsigned int n = 0;
    TAVI_RESULT r = readBody(buffer, size, &n);
    if (atWindowEnd && n > 0) {
        pendingResult = RESULT_FILE_BAD;
        return RESULT_FILE_BAD;
    }
    position += n;
    if (metaInterval != 0) metaRemaining -= n;
    *got = n;
    if (r == RESULT_OK && n == 0) {
        // The data ended: regularly, unless Content-Length is not reached.
        // A resource of known length that ends short of it (a ranged
        // answer cut early, whatever its framing said) has failed too.
        const ResumeState* rs = static_cast<const ResumeState*>(resumeState);
        const bool cutShort =
            (bodyLeft != kNoLength && bodyLeft > 0) || (rs && rs->total != kUnknown && position < rs->total);
        r = cutShort ? RESULT_NET_SOCKET_ERROR : RESULT_END_OF_FILE;
    }
    if (r != RESULT_OK) {
        pendingResult = r;
        // The bytes that came are delivered; the failure follows next time.
        if (n > 0) return RESULT_OK;
    }
    return r;
}

// Stream bytes, metadata blocks taken out; the shared path of read and
// seek. With reconnecting on, a connection that fails is made again here,
// and a splice's bytes are handed out before the new connection's.
TAVI_RESULT NetFile::readStream(char* buffer, unsigned int size, unsigned int* got, bool makeTags) {
    *got = 0;
    ResumeState* rs = static_cast<ResumeState*>(resumeState);
    for (;;) {
        if (rs && rs->window) {
            unsigned int n = rs->windowEnd - rs->windowStart;
            if (n > size) n = size;
            if (n > kMaxRead) n = kMaxRead;
            TAVI_memmove(buffer, rs->window + rs->windowStart, static_cast<int>(n));
            rs->windowStart += n;
            if (rs->windowStart >= rs->windowEnd) {
                poolFree(rs->window, kModule, __LINE__);
                rs->window = nullptr;
            }
            if (n > 0) {
                position += n;
                rs->failuresInRow = 0;
                rememberDelivered(buffer, n);
                *got = n;
                return RESULT_OK;
            }
        }
        TAVI_RESULT r = readDecoded(buffer, size, got, makeTags);
        if (*got > 0) {
            if (rs) {
                rs->failuresInRow = 0;
                rememberDelivered(buffer, *got);
            }
            return RESULT_OK;
        }
        if (r == RESULT_OK || !mayReconnect(r)) return r;
        r = reconnect();
        if (r != RESULT_OK) {
            pendingResult = r;
            return r;
        }
    }
}

bool NetFile::mayReconnect(TAVI_RESULT failure) const {
    const ResumeState* rs = static_cast<const ResumeState*>(resumeState);
    if (!rs || reconnectAttempts <= 0) return false;
    // A close interrupts the receive, which then looks like the server's
    // end: the close decides.
    if (__atomic_load_n(&cancelFlip, __ATOMIC_ACQUIRE)) return false;
    // A live stream that ends has lost its connection; a resource that ends
    // has ended (one cut short fails with a socket error).
    return failure == RESULT_NET_SOCKET_ERROR || failure == RESULT_HTTP_TIMEOUT ||
           (failure == RESULT_END_OF_FILE && rs->live);
}

namespace {

// Sleeps `ms` in slices, so that a close (which raises cancelFlip before
// it waits for the fill) is kept waiting for one slice at most. false when
// the close came.
bool backOff(const bool* cancel, unsigned int ms) {
    for (;;) {
        if (__atomic_load_n(cancel, __ATOMIC_ACQUIRE)) return false;
        if (ms == 0) return true;
        const unsigned int slice = ms < kBackOffSlice ? ms : kBackOffSlice;
        (void)TAVI_OS_Time_Sleep(slice);  // always RESULT_OK
        ms -= slice;
    }
}

}  // namespace

// Connects again until a connection continues the stream, at most
// reconnectAttempts failures in a row (counted across breaks: a connection
// that brings nothing is no progress). The last failure when none does;
// RESULT_NET_RESOURCE_CHANGED at once, since trying again cannot help.
TAVI_RESULT NetFile::reconnect() {
    ResumeState* rs = static_cast<ResumeState*>(resumeState);
    TAVI_RESULT last = pendingResult;
    const unsigned int cap = reconnectMaxDelayMs == 0 ? kBackOffStep : reconnectMaxDelayMs;
    while (rs->failuresInRow < reconnectAttempts) {
        unsigned int delay = 0;
        if (rs->failuresInRow > 0) {
            const int doublings = rs->failuresInRow - 1 < 16 ? rs->failuresInRow - 1 : 16;
            const unsigned long long step = static_cast<unsigned long long>(kBackOffStep) << doublings;
            delay = step < cap ? static_cast<unsigned int>(step) : cap;
        }
        ++rs->failuresInRow;
        if (!backOff(&cancelFlip, delay)) return last;
        TAVI_RESULT r = reopenAt(rs->live ? kNoRange : position);
        // A live stream's connection continues it only once the splice has
        // found its place (or counted the gap).
        if (r == RESULT_OK && rs->live && position > 0) r = splice();
        if (r == RESULT_OK) {
            __atomic_store_n(&reconnects, reconnects + 1, __ATOMIC_RELEASE);
            return RESULT_OK;
        }
        if (r == RESULT_NET_RESOURCE_CHANGED) return r;
        last = r;
    }
    return last;
}

// A new connection of the same stream, asking for the resource from byte
// `from` (kNoRange: the whole, as a live stream is asked). The stream's
// position, tags and format stay; the framing is the new response's.
TAVI_RESULT NetFile::reopenAt(unsigned int from) {
    ResumeState* rs = static_cast<ResumeState*>(resumeState);
    // A connection whose response ended where its length said, with
    // nothing after it, can carry the next request when the server keeps
    // it open; a request that finds it closed after all goes out again on
    // a new one.
    const char* held = nullptr;
    // A connection to a redirect's target is not the address's: the
    // request (and the address's credentials) would go to another server.
    bool reuse = rs->keepAlive && !rs->redirected && socketHandle != TAVI_NET_NO_SOCKET && pendingResult == RESULT_OK && !chunked &&
                 metaInterval == 0 && bodyLeft == 0 && osNetHeldBytes(socketHandle, &held) == 0;
    TAVI_RESULT r = RESULT_OK;
    for (;;) {
        if (!reuse) retireSocket();
        httpStatus = 0;
        metaInterval = 0;
        metaRemaining = 0;
        chunked = false;
        chunkRemaining = 0;
        contentLength = kUnknown;
        pendingResult = RESULT_OK;
        bodyEnded = false;
        bodyLeft = kNoLength;
        rs->haveContentRange = false;
        rs->otherVersion = false;
        rs->keepAlive = false;
        char host[kHostBuffer];
        char path[kPathBuffer];
        char credentials[kCredentialsBuffer];
        unsigned short port = 80;
        bool mms = false;
        bool secure = false;
        r = parseUrl(rs->url, host, kHostBuffer, credentials, kCredentialsBuffer, &port, path, kPathBuffer, &mms,
                     &secure);
        if (r == RESULT_OK) {
            rs->rangeFrom = from;
            rs->reopening = true;
            rs->reuse = reuse;
            unsigned int size = kUnknown;
            r = exchange(rs->url, host, path, credentials, port, secure, &size);
            rs->reuse = false;
            rs->reopening = false;
            rs->rangeFrom = kNoRange;
        }
        if (r == RESULT_OK || !reuse || r == RESULT_NET_RESOURCE_CHANGED) break;
        reuse = false;
    }
    if (r != RESULT_OK) {
        // The reads fail with this until a later connection is made; the
        // failed response's framing describes nothing.
        pendingResult = r;
        metaInterval = 0;
        metaRemaining = 0;
        chunked = false;
        chunkRemaining = 0;
        bodyEnded = true;
    }
    return r;
}

// Where a live stream's new connection continues it: its first bytes (up
// to kSpliceWindow, metadata taken out and titles kept) are searched for
// the last bytes delivered; what follows them is handed out next. When
// they are not there, all that came is handed out and the gap counted.
TAVI_RESULT NetFile::splice() {
    ResumeState* rs = static_cast<ResumeState*>(resumeState);
    if (!rs->window) {
        rs->window = static_cast<char*>(poolAlloc(static_cast<int>(kSpliceWindow), kModule, __LINE__));
        if (!rs->window) return RESULT_OUT_OF_MEMORY;
    }
    rs->windowStart = rs->windowEnd = 0;
    // The last bytes delivered, in order, out of the ring.
    char needle[kTail];
    const unsigned int needleSize = rs->tailFill;
    for (unsigned int i = 0; i < needleSize; ++i) {
        needle[i] = rs->tail[(rs->tailEnd + kTail - needleSize + i) % kTail];
    }
    const unsigned int saved = position;
    unsigned int fill = 0;
    unsigned int searched = 0;  // every start before this has been tried
    bool found = false;
    unsigned int after = 0;
    TAVI_RESULT r = RESULT_OK;
    while (fill < kSpliceWindow && !__atomic_load_n(&cancelFlip, __ATOMIC_ACQUIRE)) {
        unsigned int got = 0;
        r = readDecoded(rs->window + fill, kSpliceWindow - fill, &got, true);
        position = saved;
        if (got == 0) break;
        fill += got;
        if (needleSize >= kMinOverlap && fill >= needleSize) {
            const void* at = memmem(rs->window + searched, fill - searched, needle, needleSize);
            if (at) {
                found = true;
                after = static_cast<unsigned int>(static_cast<const char*>(at) - rs->window) + needleSize;
                break;
            }
            searched = fill - needleSize + 1;
        }
    }
    if (!found && fill < kSpliceWindow) {
        // The new connection failed before the window was full: another
        // attempt, whose burst holds these bytes again.
        poolFree(rs->window, kModule, __LINE__);
        rs->window = nullptr;
        return r == RESULT_OK || r == RESULT_END_OF_FILE ? RESULT_NET_SOCKET_ERROR : r;
    }
    if (!found) {
        __atomic_store_n(&streamGaps, streamGaps + 1, __ATOMIC_RELEASE);
        char count[12];
        int used = 0;
        count[0] = '\0';
        (void)appendNumber(count, sizeof(count), &used, streamGaps);  // 10 digits fit
        if (lockMetadata() == RESULT_OK) {
            // A tag that cannot be stored is simply missing; the counter stays.
            (void)metadata.addTag(TAVI_TAGTYPE_ICY, "STREAM-GAP", count, used + 1, TAVI_TAGDATATYPE_STRING, true);
            (void)unlockMetadata();
        }
    }
    rs->windowStart = after;
    rs->windowEnd = fill;
    if (rs->windowStart >= rs->windowEnd) {
        poolFree(rs->window, kModule, __LINE__);
        rs->window = nullptr;
    }
    return RESULT_OK;
}

// Keeps the last kTail bytes delivered of a live stream for the next splice.
void NetFile::rememberDelivered(const char* bytes, unsigned int count) {
    ResumeState* rs = static_cast<ResumeState*>(resumeState);
    if (!rs || !rs->live) return;
    if (count > kTail) {
        bytes += count - kTail;
        count = kTail;
    }
    const unsigned int first = kTail - rs->tailEnd < count ? kTail - rs->tailEnd : count;
    TAVI_memmove(rs->tail + rs->tailEnd, bytes, static_cast<int>(first));
    TAVI_memmove(rs->tail, bytes + first, static_cast<int>(count - first));
    rs->tailEnd = (rs->tailEnd + count) % kTail;
    rs->tailFill = rs->tailFill + count > kTail ? kTail : rs->tailFill + count;
}

void NetFile::releaseResumeState() {
    ResumeState* rs = static_cast<ResumeState*>(resumeState);
    if (!rs) return;
    if (rs->window) poolFree(rs->window, kModule, __LINE__);
    __atomic_store_n(&resumeState, nullptr, __ATOMIC_RELEASE);
    poolFree(rs, kModule, __LINE__);
}

TAVI_RESULT NetFile::reallyRead(void* buffer, unsigned int size, unsigned int* read) {
    if (read) *read = 0;
    // A connection made again that failed leaves no socket, and its
    // failure to report.
    if (socketHandle == TAVI_NET_NO_SOCKET) {
        return resumeState && pendingResult != RESULT_OK ? pendingResult : RESULT_INVALID_PARAM;
    }
    if (!buffer) return RESULT_INVALID_PARAM;
    unsigned int got = 0;
    TAVI_RESULT r = readStream(static_cast<char*>(buffer), size, &got, true);
    if (read) *read = got;
    return r;
}

TAVI_RESULT NetFile::reallyReadNow(void* buffer, unsigned int size, unsigned int* read) {
    if (read) *read = 0;
    ResumeState* rs = static_cast<ResumeState*>(resumeState);
    // A connection made again that failed: its failure is reallyRead's.
    if (socketHandle == TAVI_NET_NO_SOCKET && rs && pendingResult != RESULT_OK && buffer) return RESULT_OK;
    if (socketHandle == TAVI_NET_NO_SOCKET || !buffer) return RESULT_INVALID_PARAM;
    char* out = static_cast<char*>(buffer);
    unsigned int done = 0;
    if (rs && rs->window) {
        // A splice's bytes come before the connection's, and are there.
        unsigned int n = 0;
        (void)readStream(out, size, &n, true);  // from the splice's bytes: cannot fail
        if (read) *read = n;
        return RESULT_OK;
    }
    readingHeld = true;
    while (done < size && pendingResult == RESULT_OK && !bodyEnded) {
        if (length != kUnknown && position >= length) break;
        unsigned int step = size - done;
        if (length != kUnknown && step > length - position) step = length - position;
        // The window's end is for the blocking read to tell.
        if (step > kWindowEnd - position) step = kWindowEnd - position;
        if (step == 0) break;
        if (metaInterval != 0) {
            if (metaRemaining == 0) {
                // The whole block, its length byte first, or nothing: the
                // block's reads then find every byte in the read-ahead.
                const char* held = nullptr;
                const unsigned int n = osNetHeldBytes(socketHandle, &held);
                if (chunked || n == 0) break;
                const unsigned int need = 1 + static_cast<unsigned int>(static_cast<unsigned char>(held[0])) * 16u;
                if (n < need || (bodyLeft != kNoLength && bodyLeft < need)) break;
                if (readMetaBlock(true) != RESULT_OK) break;  // cannot fail with the bytes there
                continue;
            }
            if (step > metaRemaining) step = metaRemaining;
        }
        if (chunked) {
            if (chunkRemaining == 0) break;
            if (step > chunkRemaining) step = chunkRemaining;
        } else if (bodyLeft != kNoLength) {
            if (bodyLeft == 0) break;
            if (step > bodyLeft) step = static_cast<unsigned int>(bodyLeft);
        }
        const unsigned int got = osNetReadHeld(socketHandle, out + done, step);
        if (got == 0) break;
        position += got;
        if (metaInterval != 0) metaRemaining -= got;
        if (chunked)
            chunkRemaining -= got;
        else if (bodyLeft != kNoLength)
            bodyLeft -= got;
        done += got;
    }
    readingHeld = false;
    if (rs && done > 0) {
        rs->failuresInRow = 0;
        rememberDelivered(out, done);
    }
    if (read) *read = done;
    return RESULT_OK;
}

TAVI_RESULT NetFile::reallySeek(unsigned int target) {
    if (target == position && pendingResult == RESULT_OK) return RESULT_OK;
    ResumeState* rs = static_cast<ResumeState*>(resumeState);
    if (seekable && rs &&
        (target <= position || target - position > kSkipAhead || pendingResult != RESULT_OK ||
         socketHandle == TAVI_NET_NO_SOCKET)) {
        if (target >= rs->total) {
            // The end: nothing to ask for. The rest of the current body is
            // still on the connection, which is then no use for another.
            position = rs->total;
            bodyEnded = true;
            bodyLeft = 0;
            pendingResult = RESULT_OK;
            rs->keepAlive = false;
            return RESULT_OK;
        }
        TAVI_RESULT r = reopenAt(target);
        if (r != RESULT_OK) return r == RESULT_NET_RESOURCE_CHANGED ? r : RESULT_SEEK_FAILED;
        position = target;
        return RESULT_OK;
    }
    if (target == position) return RESULT_OK;
    if (socketHandle == TAVI_NET_NO_SOCKET) return RESULT_SEEK_FAILED;
    if (target < position) return RESULT_SEEK_FAILED;
    unsigned int distance = target - position;
    const unsigned int scratchSize = distance < kSeekScratch ? distance : kSeekScratch;
    char* scratch = static_cast<char*>(poolAlloc(static_cast<int>(scratchSize), kModule, __LINE__));
    if (!scratch) return RESULT_OUT_OF_MEMORY;
    TAVI_RESULT result = RESULT_OK;
    while (distance > 0) {
        unsigned int got = 0;
        TAVI_RESULT r = readStream(scratch, distance < scratchSize ? distance : scratchSize, &got, false);
        distance -= got;
        if (got == 0 || r != RESULT_OK) {
            if (distance > 0) result = RESULT_SEEK_FAILED;
            break;
        }
    }
    poolFree(scratch, kModule, __LINE__);
    return result;
}

TAVI_RESULT NetFile::reallyClose() {
    if (socketHandle != TAVI_NET_NO_SOCKET) {
        (void)TAVI_OS_Net_Close(socketHandle);  // always RESULT_OK
        socketHandle = TAVI_NET_NO_SOCKET;
    }
    if (metaBuffer) {
        poolFree(metaBuffer, kModule, __LINE__);
        metaBuffer = nullptr;
    }
    // The titles the reader reached are tags; those past it never played.
    if (tagCrit && TAVI_OS_CriticalSection_Enter(tagCrit) == RESULT_OK) {
        publishTitles(loadField(currentPosition));
        dropTitles();
        (void)TAVI_OS_CriticalSection_Leave(tagCrit);
    }
    dropTitles();
    if (tagCrit) {
        (void)TAVI_OS_CriticalSection_Free(tagCrit);  // non-null: cannot fail
        tagCrit = nullptr;
    }
    releaseResumeState();
    return RESULT_OK;
}

}  // namespace TAVI
