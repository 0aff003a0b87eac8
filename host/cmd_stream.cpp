// tavi-host stream URL: opens a network stream through the library's
// TAVI::NetFile, writes its body (ICY metadata blocks already taken out)
// to a file or discards it, shows the stream title as it changes, and
// lists the tags it saw at the end.
//
// Divisions: exit codes and usage; text helpers; options; the run.
#include "cmd_stream.h"

#include <pthread.h>
#include <signal.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host_engine.h"
#include "host_json.h"
#include "host_options.h"
#include "host_safe_output.h"
#include "host_text.h"
#include "tavi.h"

namespace TAVIHost {

// --- Exit codes and usage. The numbers are shared with the other commands
// (0, 1, 2, 6) or this command's own (10 to 18); they never change.
namespace {

enum StreamExit {
    STREAM_OK = 0,
    STREAM_OTHER = 1,          // out of memory, or anything not listed below
    STREAM_USAGE = 2,
    STREAM_OUTPUT = 6,         // the output file exists, is not a regular file, or cannot be written
    STREAM_BAD_ADDRESS = 10,   // not an http:// address, control characters, bad port, https/mms
    STREAM_NO_HOST = 11,       // the host (or proxy) name does not resolve
    STREAM_NO_CONNECT = 12,    // the connection was refused, not made in time, or broke at once
    STREAM_HTTP_STATUS = 13,   // the server answered with an error status (or too many redirects)
    STREAM_TIMEOUT = 14,       // the server went silent for the time-out (or answered 408)
    STREAM_BROKE = 15,         // the body ended early or the connection broke while reading
    STREAM_TLS_HANDSHAKE = 16, // https: the server does not speak TLS or the handshake failed
    STREAM_TLS_CERT = 17,      // https: the server's certificate was not accepted
    STREAM_CHANGED = 18,       // --reconnect: the new connection brought another version of the resource
};

}  // namespace

const char kStreamUsage[] =
    "\nusage: tavi-host stream URL [--out FILE|-] [--force] [--seconds N] [--timeout MS]\n"
    "                        [--proxy [http://][USER:PASS@]HOST[:PORT]] [--ca FILE]\n"
    "                        [--json] [--single-buffer] [-q] [-v] [--reconnect N]\n"
    "\n"
    "  stream    fetch an http:// or https:// address through the library\n"
    "            (redirects, basic authentication from the URL, chunked bodies,\n"
    "            internet-radio metadata) and write the body, without the in-band\n"
    "            metadata, to FILE (written aside, moved into place when complete,\n"
    "            never through a link; an existing FILE only with --force), to\n"
    "            standard output for \"-\" (the report then goes to standard\n"
    "            error), or discard it (no --out, or /dev/null). Stops at the end\n"
    "            of the body, N seconds after the start whatever the server does,\n"
    "            or at SIGINT, SIGTERM or SIGHUP: a recording so ended is kept\n"
    "            under its name like a finished one, with the report, and the\n"
    "            exit code is 128 + the signal. On a terminal a live line shows\n"
    "            \"ARTIST - TITLE\", bytes and rate; into a pipe or file each\n"
    "            title is a \"title:\" line as it comes (-q: neither). At the end\n"
    "            the titles and tags seen are listed (--json: a JSON document, on\n"
    "            every outcome). --timeout sets the network time-out (default\n"
    "            5000 ms). --proxy sends every request through an HTTP proxy\n"
    "            (https through a CONNECT tunnel); without it the http_proxy\n"
    "            (http) or https_proxy (https) variable names one, unless\n"
    "            no_proxy lists the host, a domain of it, or \"*\"; --proxy \"\"\n"
    "            uses none. https verifies the server's certificate and name\n"
    "            against the system's trust store, or against the certificates\n"
    "            of the PEM file given with --ca. The stream is double-buffered:\n"
    "            a file thread of its own fetches the next 64 KiB while the last\n"
    "            are written out; --single-buffer turns that off.\n"
    "            --reconnect N connects again when the connection breaks, up to\n"
    "            N failed attempts in a row: a file continues at the byte it\n"
    "            stopped at, a live stream right after what was already\n"
    "            received (a gap is reported when the server no longer has it);\n"
    "            each reconnect and gap is reported.\n"
    "\n"
    "stream exit codes:\n"
    "  6  the output file exists (use --force), is not a regular file, or\n"
    "     cannot be written\n"
    "  10 bad address (not http:// or https://, control characters, bad port;\n"
    "     mms is not supported, nor https in a build without TLS)\n"
    "  11 the host or proxy name does not resolve\n"
    "  12 cannot connect (refused, no answer within the time-out)\n"
    "  13 the server answered with an HTTP error status, an answer that is not\n"
    "     valid HTTP or in a transfer coding it cannot decode, or too many\n"
    "     redirects\n"
    "  14 time-out: the server went silent (or answered 408), or did not\n"
    "     answer within --seconds\n"
    "  15 the stream broke or ended before its announced length\n"
    "  16 https: the server does not speak TLS, or the TLS handshake failed\n"
    "  17 https: the server's certificate was not accepted (unknown issuer,\n"
    "     another name, expired; or the --ca file cannot be read)\n"
    "  18 --reconnect: the server sent another version of the file (or cannot\n"
    "     send the rest of it), so the stream cannot continue\n"
    "  129, 130, 143  ended by SIGHUP, SIGINT or SIGTERM (the recording kept)\n";

namespace {

// --- Text helpers.

double now() {
    struct timeval t;
    gettimeofday(&t, nullptr);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

std::string tagText(const TAVI_TAG& t) {
    if (!t.value) return std::string();
    const char* text = static_cast<const char*>(t.value);
    size_t n = 0;
    while (n < t.valueLength && text[n]) ++n;
    return std::string(text, n);
}

// --- Options.

struct StreamOptions {
    std::string url;
    std::string shownUrl;  // url for messages: its password, if any, masked
    std::string out;
    bool force = false;
    bool json = false;
    double seconds = 0;  // 0: until the body ends
    long timeoutMs = -1;  // -1: the library's default
    std::string proxy;
    bool proxyGiven = false;  // --proxy, even empty, wins over the environment
    std::string caFile;
    bool singleBuffer = false;
    int reconnect = 0;  // failed attempts in a row allowed; 0: off
    bool quiet = false;
    bool verbose = false;
};

int usage(const char* message) {
    std::fprintf(stderr, "tavi-host: %s\n(try tavi-host --help)\n", message);
    return STREAM_USAGE;
}

bool parseNumber(const std::string& text, double max, double* value) {
    char* end = nullptr;
    errno = 0;
    double v = std::strtod(text.c_str(), &end);
    if (text.empty() || *end != '\0' || errno != 0 || !(v >= 0) || v > max) return false;
    *value = v;
    return true;
}

// The class of a failed open, and what to say about it.
int openFailure(TAVI_RESULT r, int status, std::string* message) {
    int code = STREAM_OTHER;
    const char* why = "cannot open the stream";
    switch (r) {
        case RESULT_INVALID_PARAM:
            // The address itself was checked before: what is left is an
            // answer that is not HTTP (or a request too long to send).
            code = STREAM_HTTP_STATUS;
            why = "the server's answer is not a valid HTTP response";
            break;
        case RESULT_UNSUPPORTED:
            // After a status line it is the answer: a transfer coding the
            // stream cannot undo (gzip, ...). Before any, the address.
            if (status != 0) {
                code = STREAM_HTTP_STATUS;
                why = "the server sent the body in a transfer coding that cannot be decoded";
                break;
            }
            code = STREAM_BAD_ADDRESS;
            why = TAVI_Net_TLSAvailable() ? "mms:// addresses are not supported"
                                          : "mms:// addresses, and https:// in this build (without TLS), are not supported";
            break;
        case RESULT_NET_TLS_HANDSHAKE_FAILED:
            code = STREAM_TLS_HANDSHAKE;
            why = "TLS handshake failed (does the server speak https on this port?)";
            break;
        case RESULT_NET_TLS_CERT_REJECTED:
            code = STREAM_TLS_CERT;
            why = "the server's TLS certificate was not accepted (issuer, name or validity; see --ca)";
            break;
        case RESULT_NET_HOST_NOT_FOUND: code = STREAM_NO_HOST; why = "the host name does not resolve"; break;
        case RESULT_NET_CONNECT_FAILED: code = STREAM_NO_CONNECT; why = "cannot connect"; break;
        case RESULT_NET_SOCKET_ERROR: code = STREAM_NO_CONNECT; why = "the connection broke during the request"; break;
        case RESULT_HTTP_TIMEOUT:
            code = STREAM_TIMEOUT;
            why = status == 408 ? "the server gave up waiting (408)" : "time-out: the server went silent";
            break;
        case RESULT_FILE_NOT_FOUND: code = STREAM_HTTP_STATUS; why = "not found"; break;
        case RESULT_HTTP_ACCESS_DENIED: code = STREAM_HTTP_STATUS; why = "access denied"; break;
        case RESULT_HTTP_PROXY_AUTH_REQUIRED: code = STREAM_HTTP_STATUS; why = "the proxy wants credentials"; break;
        case RESULT_HTTP_SERVER_ERROR: code = STREAM_HTTP_STATUS; why = "server error"; break;
        case RESULT_HTTP_ERROR:
            code = STREAM_HTTP_STATUS;
            why = "unexpected answer (status, redirect without location, or too many redirects)";
            break;
        case RESULT_OUT_OF_MEMORY: why = "out of memory"; break;
        default: break;
    }
    char text[512];
    if (status && code == STREAM_HTTP_STATUS)
        std::snprintf(text, sizeof text, "%s (HTTP %d, %s)", why, status, resultName(r));
    else
        std::snprintf(text, sizeof text, "%s (%s)", why, resultName(r));
    *message = text;
    return code;
}

bool writeAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Whether `path` names the null device (by what it is, not its spelling).
bool isNullDevice(const std::string& path) {
    struct stat a, b;
    return stat(path.c_str(), &a) == 0 && S_ISCHR(a.st_mode) && stat("/dev/null", &b) == 0 && S_ISCHR(b.st_mode) &&
           a.st_rdev == b.st_rdev;
}

// --- Proxies, as the other command-line clients take them.

// Whether `host` is one that no_proxy exempts: "*", the host itself, or a
// domain it lies in ("example.org" and ".example.org" both cover
// "radio.example.org"), letter case aside.
bool exemptFromProxy(const std::string& host, const char* noProxy) {
    if (!noProxy) return false;
    std::string list = noProxy;
    size_t at = 0;
    while (at <= list.size()) {
        size_t comma = list.find(',', at);
        if (comma == std::string::npos) comma = list.size();
        std::string entry = list.substr(at, comma - at);
        at = comma + 1;
        while (!entry.empty() && entry.front() == ' ') entry.erase(0, 1);
        while (!entry.empty() && entry.back() == ' ') entry.pop_back();
        if (entry == "*") return true;
        while (!entry.empty() && entry.front() == '.') entry.erase(0, 1);
        if (entry.empty() || entry.size() > host.size()) continue;
        const std::string tail = host.substr(host.size() - entry.size());
        if (strcasecmp(tail.c_str(), entry.c_str()) != 0) continue;
        if (tail.size() == host.size() || host[host.size() - entry.size() - 1] == '.') return true;
    }
    return false;
}

// The proxy setting for the library ("[USER:PASS@]HOST[:PORT]") from a
// proxy address as users write it ("http://" in front and "/" at the end
// allowed); false for another scheme, which the library cannot speak.
bool proxySetting(const std::string& given, std::string* setting) {
    std::string p = given;
    const size_t scheme = p.find("://");
    if (scheme != std::string::npos) {
        if (strcasecmp(p.substr(0, scheme).c_str(), "http") != 0) return false;
        p.erase(0, scheme + 3);
    }
    while (!p.empty() && p.back() == '/') p.pop_back();
    *setting = p;
    return true;
}

// --- The run.
//
// The stream is opened and read on a thread of its own, so that the main
// thread stays free to end the run: at the end of the body, at --seconds
// after the start, or at SIGINT, SIGTERM or SIGHUP, whatever the server is
// doing. The signals are blocked in every thread (the library's file
// threads start later and inherit that) and taken by the main thread with
// sigtimedwait; the reader tells it that it is done with SIGUSR1.
//
// When the main thread ends the run, it sets `stopped` under the lock: from
// then on the reader writes and prints nothing. A reader that comes back
// within kGraceSeconds closes its file as usual; one still stuck in the
// library (a stalled server) is left there: the recording is completed and
// the report printed from what it had handed over, and the process ends
// without touching the file again.

const double kGraceSeconds = 0.25;

struct TagCopy {
    std::string name;
    int type;
    std::string value;
};

struct Shared {
    std::mutex lock;
    bool stopped = false;   // the main thread has taken over
    bool finished = false;  // the reader is done with the file
    bool opened = false;
    TAVI_RESULT openResult = RESULT_OK;
    std::string tlsRefusal;  // why the certificate was refused
    // From the library's trace of the open: the address of the last hop
    // (the final one after redirects), how many hops, and the Location of
    // the last answer that had one.
    std::string finalAddress;
    int hops = 0;
    std::string location;
    TAVI_RESULT end = RESULT_OK;
    bool writeFailed = false;
    int writeError = 0;
    int status = 0;
    unsigned long long bytes = 0;
    unsigned int reconnects = 0;
    unsigned int gaps = 0;
    std::vector<std::string> titles;
    std::vector<TagCopy> tags;
};

struct Reader {
    const StreamOptions& o;
    Shared& shared;
    TAVI::NetFile& file;
    int outFd;          // -1: the body is discarded
    FILE* text;         // where titles and the live line go
    bool live;          // a live line on a terminal
    pthread_t mainThread;
    double start;

    // The library's trace of the open's exchanges (on this thread, during
    // open): kept for the report and, with -v, shown on standard error.
    static void trace(void* context, int kind, const char* text) {
        Reader* self = static_cast<Reader*>(context);
        std::lock_guard<std::mutex> hold(self->shared.lock);
        if (self->shared.stopped) return;
        std::string line = text;
        if (kind == TAVI_NET_TRACE_ADDRESS) {
            line = maskCredentials(line);
            self->shared.finalAddress = line;
            ++self->shared.hops;
            self->shared.location.clear();
        } else if (kind == TAVI_NET_TRACE_RECEIVED && strncasecmp(text, "location:", 9) == 0) {
            size_t at = 9;
            while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
            self->shared.location = maskCredentials(line.substr(at));
            // A server may hand out credentials in the address it sends
            // to: shown masked like the ones given on the command line.
            line = line.substr(0, at) + self->shared.location;
        }
        if (self->o.verbose) {
            const char* mark = kind == TAVI_NET_TRACE_ADDRESS ? "* " : kind == TAVI_NET_TRACE_SENT ? "> " : "< ";
            std::fprintf(stderr, "%s%s\n", mark, printable(line, 1000).c_str());
            std::fflush(stderr);
        }
    }

    void run() {
        // Back-off up to 2 s between attempts: a restarting server is back
        // within a few, a listener is not left waiting long after that.
        if (o.reconnect > 0) (void)file.setReconnect(o.reconnect, 2000);  // a positive count is never refused
        TAVI_RESULT r = file.open(o.url.c_str(), 0, false, nullptr);
        {
            std::lock_guard<std::mutex> hold(shared.lock);
            shared.openResult = r;
            shared.opened = r == RESULT_OK;
            // The handshake ran on this thread: its reason is this thread's.
            if (r == RESULT_NET_TLS_CERT_REJECTED) shared.tlsRefusal = TAVI_Net_TLSRefusalReason();
            shared.status = file.httpStatus;
        }
        if (r == RESULT_OK) readAll();
        {
            std::lock_guard<std::mutex> hold(shared.lock);
            shared.finished = true;
        }
        pthread_kill(mainThread, SIGUSR1);
    }

    // The file's tag list once open, and the title state; under shared.lock.
    TAVI::Metadata* tags = nullptr;
    std::string artist, title, shown;

    void readAll() {
        {
            std::lock_guard<std::mutex> hold(shared.lock);
            (void)file.getMetadata(&tags);  // cannot fail with a pointer
            // The response's own tags (icy-name and the like) are known now; a
            // run that ends before the first block arrives still reports them.
            lookAtTags();
        }
        // A title keeps its place in the stream and becomes a tag when the
        // reads reach it, so the block size costs no accuracy. A body of known
        // length is fetched in 64 KiB blocks, so each hand-over to the file
        // thread carries much. A live stream (no length) arrives at its
        // bit rate, and a block is handed out only once it is full: 64 KiB
        // of a 128 kbit/s stream take four seconds, so live streams use 8 KiB
        // blocks (about half a second each at that rate). A failed first fill
        // stays reported by every read; a switch without memory leaves the
        // stream reading single-buffered.
        const bool endless = file.contentLength == 0xFFFFFFFFu;
        if (!o.singleBuffer) (void)file.enableDoubleBuffer(endless ? 8192 : 65536);
        std::vector<char> buffer(4096);
        double lastShown = 0;
        for (;;) {
            unsigned int got = 0;
            TAVI_RESULT end = file.read(buffer.data(), 1, static_cast<unsigned int>(buffer.size()), &got);
            std::lock_guard<std::mutex> hold(shared.lock);
            if (shared.stopped) return;
            if (got > 0 && outFd >= 0 && !writeAll(outFd, buffer.data(), got)) {
                shared.writeFailed = true;
                shared.writeError = errno;
                return;
            }
            shared.bytes += got;
            lookAtReconnects();
            const bool changed = lookAtTags();
            const double elapsed = now() - start;
            if (live && (changed || elapsed - lastShown >= 1.0)) {
                lastShown = elapsed;
                std::fprintf(text, "\r\033[K%s  %llu bytes  %.1f kB/s",
                             printable(shown.empty() ? o.shownUrl : shown, 60).c_str(), shared.bytes,
                             elapsed > 0 ? shared.bytes / 1000.0 / elapsed : 0.0);
                std::fflush(text);
            }
            if (end != RESULT_OK) {
                shared.end = end;
                return;
            }
        }
    }

    // Reports each reconnect and gap once, with the bytes received when it
    // was seen. The counters move on the file thread: read atomically.
    // Under shared.lock.
    void lookAtReconnects() {
        const unsigned int reconnects = __atomic_load_n(&file.reconnects, __ATOMIC_ACQUIRE);
        const unsigned int gaps = __atomic_load_n(&file.streamGaps, __ATOMIC_ACQUIRE);
        const bool say = !o.json && !o.quiet && (reconnects != shared.reconnects || gaps != shared.gaps);
        if (say && live) std::fprintf(text, "\r\033[K");
        for (; shared.reconnects < reconnects; ++shared.reconnects) {
            if (say) std::fprintf(text, "reconnect %u after %llu bytes\n", shared.reconnects + 1, shared.bytes);
        }
        for (; shared.gaps < gaps; ++shared.gaps) {
            if (say) std::fprintf(text, "gap %u: the server no longer had what came between\n", shared.gaps + 1);
        }
        if (say) std::fflush(text);
    }

    // Takes the titles and tags the reads set so far (the file's tag lock
    // keeps the reads out meanwhile: any thread may call it while the file
    // is open); true when the title changed. Under shared.lock.
    bool lookAtTags() {
        if (!tags || file.lockMetadata() != RESULT_OK) return false;
        std::string* artist = &this->artist;
        std::string* title = &this->title;
        std::string* shown = &this->shown;
        bool changed = false;
        TAVI_TAG t{};
        bool touched = false;
        if (tags->getTag("ARTIST", -1, &t) == RESULT_OK) {
            *artist = tagText(t);
            touched = true;
        }
        if (tags->getTag("TITLE", -1, &t) == RESULT_OK) {
            *title = tagText(t);
            touched = true;
        }
        if (touched) {
            std::string current = title->empty() ? *artist : *artist + " - " + *title;
            if (current != *shown) {
                *shown = current;
                shared.titles.push_back(current);
                changed = true;
                // Line by line, as it happens: a pipe or a file gets each
                // title when it changes, not at the end.
                if (!live && !o.json && !o.quiet) {
                    std::fprintf(text, "title: %s\n", printable(current, 200).c_str());
                    std::fflush(text);
                }
            }
        }
        shared.tags.clear();
        for (int i = 0; tags->getTag(nullptr, i, &t) == RESULT_OK; ++i)
            shared.tags.push_back(TagCopy{t.name ? t.name : "", static_cast<int>(t.type), tagText(t)});
        (void)file.unlockMetadata();  // taken above
        return changed;
    }
};

// Waits for one of the signals in `set` until `deadline` (now() time; 0:
// none). Returns the signal, or 0 at the deadline.
int waitForSignal(const sigset_t& set, double deadline) {
    for (;;) {
        int signo;
        if (deadline > 0) {
            double left = deadline - now();
            if (left <= 0) return 0;
            struct timespec wait;
            wait.tv_sec = static_cast<time_t>(left);
            wait.tv_nsec = static_cast<long>((left - static_cast<double>(wait.tv_sec)) * 1e9);
            signo = sigtimedwait(&set, nullptr, &wait);
            if (signo < 0 && errno == EAGAIN) return 0;
        } else {
            signo = sigwaitinfo(&set, nullptr);
        }
        if (signo > 0) return signo;
        // EINTR: a signal outside the set; wait on.
    }
}

// What the run ends with, for the report.
struct Ending {
    int code = STREAM_OK;
    std::string message;  // why it failed; empty on success
    TAVI_RESULT result = RESULT_OK;
};

void printReport(const StreamOptions& o, const Shared& shared, const Ending& e, double elapsed, FILE* text) {
    if (o.json) {
        JsonWriter json;
        json.beginObject()
            .field("url", o.shownUrl)
            .field("final_url", shared.finalAddress.empty() ? o.shownUrl : shared.finalAddress)
            .field("status", shared.status)
            .field("result", resultName(e.result))
            .field("exit", e.code);
        json.key("error");
        if (e.message.empty())
            json.null();
        else
            json.value(e.message);
        json.field("bytes", shared.bytes);
        json.field("reconnects", shared.reconnects);
        json.field("gaps", shared.gaps);
        json.key("seconds").number(elapsed, 3);
        json.key("titles").beginArray();
        for (const std::string& t : shared.titles) json.value(t);
        json.endArray();
        json.key("tags").beginArray();
        for (const TagCopy& t : shared.tags)
            json.beginObject().field("name", t.name).field("type", t.type).field("value", t.value).endObject();
        json.endArray().endObject();
        std::fputs(json.text().c_str(), stdout);
    } else if (shared.opened && !o.quiet) {
        const std::string redirected =
            shared.hops > 1 ? " (redirected to " + printable(shared.finalAddress, 200) + ")" : std::string();
        std::fprintf(text, "%s%s: HTTP %d, %llu bytes in %.1f s (%.1f kB/s)\n", printable(o.shownUrl, 200).c_str(),
                     redirected.c_str(), shared.status, shared.bytes, elapsed, elapsed > 0 ? shared.bytes / 1000.0 / elapsed : 0.0);
        for (const TagCopy& t : shared.tags)
            std::fprintf(text, "  %s: %s\n", printable(t.name, 40).c_str(), printable(t.value, 200).c_str());
    }
    if (!e.message.empty()) std::fprintf(stderr, "tavi-host: %s\n", e.message.c_str());
    std::fflush(stdout);
    std::fflush(stderr);
}

// A failure before anything was fetched: its message, and the report when
// --json asks for one on every outcome.
int failEarly(const StreamOptions& o, int code, const std::string& message, TAVI_RESULT result) {
    Shared none;
    Ending e;
    e.code = code;
    e.message = message;
    e.result = result;
    printReport(o, none, e, 0.0, stdout);
    return code;
}

int run(const StreamOptions& o) {
    TAVI::MemPool pool;
    pool.bytesInUse = pool.bytesInUsePeak = 0;
    pool.blocksInUse = pool.blocksInUsePeak = 0;
    EngineGlobals globals{nullptr, &pool};
    EngineGlobals* savedGlobals = TAVI::gGlobal;
    TAVI::gGlobal = &globals;
    struct Restore {
        EngineGlobals* saved;
        ~Restore() {
            (void)TAVI_Net_SetProxy(nullptr);
            (void)TAVI_Net_SetCAFile(nullptr);  // RESULT_UNSUPPORTED without TLS: nothing to undo
            (void)TAVI_Net_SetIPv6(0);          // always RESULT_OK
            TAVI_Net_SetTrace(nullptr, nullptr);
            // Ends the file threads and the socket layer.
            (void)TAVI::File::shutDown();
            TAVI::gGlobal = saved;
        }
    } restore{savedGlobals};

    const bool toStdout = o.out == "-";
    const bool discard = o.out.empty() || (!toStdout && isNullDevice(o.out));
    // With the body on standard output, everything said goes to standard error.
    FILE* text = toStdout ? stderr : stdout;

    char host[256], path[2048];
    unsigned short port = 0;
    bool mms = false, secure = false;
    TAVI_RESULT parsed = TAVI::NetFile::parseUrl(o.url.c_str(), host, sizeof host, nullptr, 0, &port, path, sizeof path,
                                                 &mms, &secure);
    if (parsed != RESULT_OK) {
        // Not read as an address, so its credentials may reach past where
        // the mask looked for their end.
        StreamOptions refused = o;
        refused.shownUrl = maskCredentials(o.url, true);
        return failEarly(refused, STREAM_BAD_ADDRESS,
                         printable(refused.shownUrl, 200) + ": not a valid http:// or https:// address (" +
                             resultName(parsed) + ")",
                         parsed);
    }

    if (o.timeoutMs >= 0) (void)TAVI_Net_SetTimeout(static_cast<int>(o.timeoutMs));
    // Names reach their servers over IPv6 too; a family that does not
    // answer costs a quarter second before the other is tried.
    (void)TAVI_Net_SetIPv6(1);  // always RESULT_OK
    // --proxy wins; without it the environment's, for the address's scheme
    // (only the lower-case http_proxy, as other clients do: a CGI program's
    // HTTP_PROXY comes from a request header).
    std::string proxy = o.proxy;
    std::string proxyFrom = "--proxy";
    if (!o.proxyGiven) {
        const char* env = secure ? (getenv("https_proxy") ? getenv("https_proxy") : getenv("HTTPS_PROXY"))
                                 : getenv("http_proxy");
        const char* noProxy = getenv("no_proxy") ? getenv("no_proxy") : getenv("NO_PROXY");
        proxy = env && !exemptFromProxy(host, noProxy) ? env : "";
        proxyFrom = secure ? "https_proxy" : "http_proxy";
    }
    std::string shownProxy;
    if (!proxy.empty()) {
        std::string setting;
        shownProxy = printable(maskCredentials(proxy), 4096);
        if (!proxySetting(proxy, &setting))
            return failEarly(o, STREAM_USAGE, proxyFrom + ": " + shownProxy + ": only http:// proxies are supported",
                             RESULT_UNSUPPORTED);
        TAVI_RESULT r = TAVI_Net_SetProxy(setting.c_str());
        if (r != RESULT_OK)
            return failEarly(o, r == RESULT_OUT_OF_MEMORY ? STREAM_OTHER : STREAM_USAGE,
                             proxyFrom + ": " + shownProxy + ": not a usable proxy (" + resultName(r) + ")", r);
    }

    if (!o.caFile.empty()) {
        TAVI_RESULT r = TAVI_Net_SetCAFile(o.caFile.c_str());
        if (r == RESULT_UNSUPPORTED) return failEarly(o, STREAM_USAGE, "--ca: this build has no TLS", r);
        if (r != RESULT_OK) return failEarly(o, STREAM_OTHER, std::string("--ca: ") + resultName(r), r);
    }

    OutputFile out;
    if (!discard && !toStdout) {
        OutputFile::Status s = out.begin(o.out, o.force);
        if (s != OutputFile::Ok) {
            const std::string name = printable(o.out, 4096);
            const std::string why = s == OutputFile::Exists       ? name + " exists (use --force to replace it)"
                                    : s == OutputFile::NotRegular ? name + " is not a regular file; it is never replaced"
                                                                  : printable(out.error(), 4096);
            return failEarly(o, STREAM_OUTPUT, why, RESULT_OK);
        }
    }
    const int outFd = toStdout ? STDOUT_FILENO : discard ? -1 : out.descriptor();

    // From here on the signals are the main thread's to take.
    sigset_t signals;
    sigemptyset(&signals);
    for (int signo : {SIGINT, SIGTERM, SIGHUP, SIGUSR1}) sigaddset(&signals, signo);
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &signals, &previous);

    Shared shared;
    TAVI::NetFile file;
    const double start = now();
    const bool live = !o.json && !o.quiet && isatty(fileno(text)) == 1;
    Reader reader{o, shared, file, outFd, text, live, pthread_self(), start, nullptr, {}, {}, {}};
    TAVI_Net_SetTrace(&Reader::trace, &reader);
    std::thread thread([&reader]() { reader.run(); });

    const double deadline = o.seconds > 0 ? start + o.seconds : 0;
    int signo = 0;
    bool timeUp = false;
    for (;;) {
        {
            std::lock_guard<std::mutex> hold(shared.lock);
            if (shared.finished) break;
        }
        const int got = waitForSignal(signals, deadline);
        if (got == 0) {
            timeUp = true;
            break;
        }
        if (got != SIGUSR1) {
            signo = got;
            break;
        }
    }
    bool readerBack = false;
    // The run's time: what came after this is not part of the recording.
    const double elapsed = now() - start;
    {
        std::lock_guard<std::mutex> hold(shared.lock);
        shared.stopped = true;
        readerBack = shared.finished;
    }
    if (!readerBack) {
        const double grace = now() + kGraceSeconds;
        for (;;) {
            {
                std::lock_guard<std::mutex> hold(shared.lock);
                if (shared.finished) break;
            }
            const int got = waitForSignal(signals, grace);
            if (got == 0) break;
            if (got != SIGUSR1 && signo == 0) signo = got;
        }
        std::lock_guard<std::mutex> hold(shared.lock);
        readerBack = shared.finished;
        // The reader is still in a read: the tags and titles the stream
        // reached so far are taken from here (the file is open, its tag
        // lock keeps that read out).
        if (!readerBack && shared.opened) reader.lookAtTags();
    }
    if (readerBack) thread.join();
    if (live) {
        std::fputc('\n', text);
        std::fflush(text);
    }

    Ending e;
    if (!shared.opened && shared.finished) {
        e.code = openFailure(shared.openResult, shared.status, &e.message);
        if (!shared.tlsRefusal.empty()) {
            e.message = "the server's TLS certificate was not accepted: " + shared.tlsRefusal +
                        (o.caFile.empty() ? " (trusted: the system's store; see --ca)"
                                          : " (trusted: " + printable(o.caFile, 200) + ")") +
                        " (" + resultName(shared.openResult) + ")";
        }
        const bool redirect = shared.status >= 300 && shared.status < 400;
        if (shared.openResult == RESULT_HTTP_ERROR && redirect && !shared.location.empty()) {
            const std::string& to = shared.location;
            const bool followable = strncasecmp(to.c_str(), "http://", 7) == 0 ||
                                    strncasecmp(to.c_str(), "https://", 8) == 0 || to[0] == '/' ||
                                    to.find(':') == std::string::npos;
            e.message = shared.hops > 16 ? "too many redirects (HTTP " + std::to_string(shared.status) + ", " +
                                               resultName(shared.openResult) + ")"
                        : followable
                            ? "a redirect that cannot be followed, to " + printable(to, 200) + " (HTTP " +
                                  std::to_string(shared.status) + ", " + resultName(shared.openResult) + ")"
                            : "redirected to " + printable(to, 200) + ", which is not followed: only http:// and "
                                  "https:// addresses are (HTTP " + std::to_string(shared.status) + ", " +
                                  resultName(shared.openResult) + ")";
        }
        e.message = printable(o.shownUrl, 200) + ": " + e.message;
        if (shared.hops > 1 && !shared.finalAddress.empty())
            e.message = printable(o.shownUrl, 200) + ", redirected to " + printable(shared.finalAddress, 200) +
                        e.message.substr(printable(o.shownUrl, 200).size());
        if (!shownProxy.empty() && e.code >= STREAM_NO_HOST && e.code <= STREAM_TIMEOUT)
            e.message += " through the proxy " + printable(shownProxy, 200) + " (from " + proxyFrom + ")";
        e.result = shared.openResult;
    } else if (!shared.opened) {
        // Stopped before the server answered.
        e.code = signo ? 128 + signo : STREAM_TIMEOUT;
        e.message = printable(o.shownUrl, 200) + ": " +
                    (signo ? std::string("interrupted before the server answered")
                           : "no answer within --seconds");
        e.result = RESULT_HTTP_TIMEOUT;
    } else if (shared.writeFailed) {
        e.code = STREAM_OUTPUT;
        e.message = (toStdout ? std::string("standard output") : printable(o.out, 4096)) + ": cannot be written (" +
                    std::strerror(shared.writeError) + ")";
    } else if (!timeUp && !signo && shared.end != RESULT_END_OF_FILE) {
        e.result = shared.end;
        if (shared.end == RESULT_HTTP_TIMEOUT) {
            e.code = STREAM_TIMEOUT;
            e.message = "time-out: the server went silent";
        } else if (shared.end == RESULT_NET_RESOURCE_CHANGED) {
            e.code = STREAM_CHANGED;
            e.message = "the server sent another version of the resource (or no range of it)";
        } else {
            e.code = shared.end == RESULT_OUT_OF_MEMORY ? STREAM_OTHER : STREAM_BROKE;
            e.message = "the stream broke or ended early";
        }
        e.message = printable(o.shownUrl, 200) + ": " + e.message + " after " + std::to_string(shared.bytes) +
                    " bytes (" + resultName(shared.end) + ")";
    } else if (signo) {
        e.code = 128 + signo;
    }

    // A recording that was interrupted (or cut by --seconds) is finished
    // like an ended one; one that failed is dropped, and so is one stopped
    // before the server answered: there is nothing to record, and an
    // earlier FILE (--force) stays as it was.
    if (out.descriptor() >= 0) {
        if (shared.opened && (e.code == STREAM_OK || e.code == 128 + signo)) {
            OutputFile::Status s = out.commit();
            if (s != OutputFile::Ok) {
                e.code = STREAM_OUTPUT;
                e.message = s == OutputFile::Exists ? printable(o.out, 4096) + " appeared meanwhile; not replaced"
                                                   : printable(out.error(), 4096);
            }
        } else {
            out.abandon();
        }
    }
    printReport(o, shared, e, elapsed, text);
    if (!readerBack) {
        // The reader is still inside the library, which must not be shut
        // down under it: the process ends here, the system closing the
        // connection. Detached first: the thread is let go on purpose, not
        // forgotten.
        thread.detach();
        // _exit skips main's check that standard output took the report:
        // made here, so that a lost report fails the same either way.
        errno = 0;
        const bool flushed = std::fflush(stdout) == 0;
        const int error = errno;
        if (!flushed || std::ferror(stdout)) {
            std::fprintf(stderr, "tavi-host: standard output: %s\n", error ? std::strerror(error) : "write error");
            if (e.code == STREAM_OK) e.code = STREAM_OUTPUT;
        }
        _exit(e.code);
    }
    (void)file.close();  // a network file's close always succeeds
    // The reader's word that it was done may still be pending (the loop
    // above saw `finished` first): taken, so that it does not end the
    // process once unblocked.
    sigset_t done;
    sigemptyset(&done);
    sigaddset(&done, SIGUSR1);
    const struct timespec none = {0, 0};
    while (sigtimedwait(&done, nullptr, &none) == SIGUSR1) {
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return e.code;
}

}  // namespace

int runStream(const CommandLine& line) {
    if (line.has(OPT_HELP)) {
        std::fputs(kStreamUsage + 1, stdout);  // without the blank line that parts it from the main text
        return STREAM_OK;
    }
    StreamOptions o;
    if (line.operands.size() > 1) return usage("stream takes one URL");
    if (!line.operands.empty()) o.url = line.operands[0];
    o.json = line.has(OPT_JSON);
    o.force = line.has(OPT_FORCE);
    o.singleBuffer = line.has(OPT_SINGLE_BUFFER);
    o.quiet = line.has(OPT_QUIET);
    o.verbose = line.has(OPT_VERBOSE);
    o.proxy = line.last(OPT_PROXY);
    o.proxyGiven = line.has(OPT_PROXY);
    if (line.has(OPT_OUT)) {
        o.out = line.last(OPT_OUT);
        if (o.out.empty()) return usage("--out needs a file name");
        if (o.json && o.out == "-") return usage("--json and --out - would both take standard output");
    }
    if (line.has(OPT_CA)) {
        o.caFile = line.last(OPT_CA);
        if (o.caFile.empty()) return usage("--ca needs a file name");
    }
    double n = 0;
    if (line.has(OPT_SECONDS)) {
        if (!parseNumber(line.last(OPT_SECONDS), 1e9, &n) || n == 0) return usage("--seconds takes a positive number");
        o.seconds = n;
    }
    if (line.has(OPT_RECONNECT)) {
        if (!parseNumber(line.last(OPT_RECONNECT), 1000.0, &n) || n != static_cast<int>(n))
            return usage("--reconnect takes a whole number of attempts, 0 to 1000");
        o.reconnect = static_cast<int>(n);
    }
    if (line.has(OPT_TIMEOUT)) {
        if (!parseNumber(line.last(OPT_TIMEOUT), 2147483647.0, &n) || n != static_cast<long>(n))
            return usage("--timeout takes whole milliseconds");
        o.timeoutMs = static_cast<long>(n);
    }
    if (o.url.empty()) return usage("stream takes a URL");
    o.shownUrl = maskCredentials(o.url);
    return run(o);
}

}  // namespace TAVIHost
