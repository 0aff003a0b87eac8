// tavi-host stream URL: opens a network stream through the library's
// TAVI::NetFile, writes its body (ICY metadata blocks already taken out)
// to a file or discards it, shows the stream title as it changes, and
// lists the tags it saw at the end.
//
// Divisions: exit codes and usage; text helpers; options; the run.
#include "cmd_stream.h"

#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "host_engine.h"
#include "host_json.h"
#include "host_options.h"
#include "host_safe_output.h"
#include "host_text.h"
#include "tavi.h"

namespace TAVIHost {

// --- Exit codes and usage. The numbers are shared with the other commands
// (0, 1, 2, 6) or this command's own (10 to 15); they never change.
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
    "\nusage: tavi-host stream URL [--out FILE] [--force] [--seconds N] [--timeout MS]\n"
    "                        [--proxy [USER:PASS@]HOST[:PORT]] [--ca FILE] [--json]\n"
    "                        [--single-buffer] [--reconnect N]\n"
    "\n"
    "  stream    fetch an http:// or https:// address through the library\n"
    "            (redirects, basic\n"
    "            authentication from the URL, chunked bodies, internet-radio\n"
    "            metadata) and write the body, without the in-band metadata, to\n"
    "            FILE (written aside, moved into place when complete, never\n"
    "            through a link; an existing FILE only with --force) or discard\n"
    "            it. Stops at the end of the body or after N seconds. On a\n"
    "            terminal a live line shows \"ARTIST - TITLE\", bytes and rate\n"
    "            when the title changes; at the end the titles and tags seen are\n"
    "            listed (--json: as a JSON document). --timeout sets the network\n"
    "            time-out (default 5000 ms); --proxy sends every request through\n"
    "            an HTTP proxy (https through a CONNECT tunnel). https verifies\n"
    "            the server's certificate and name against the system's trust\n"
    "            store, or against the certificates of the PEM file given with\n"
    "            --ca. The stream is double-buffered: a file thread of its own\n"
    "            fetches the next 4 KiB while the last are written out;\n"
    "            --single-buffer turns that off (every fetch on the main thread).\n"
    "            --reconnect N connects again when the connection breaks, up to\n"
    "            N failed attempts in a row: a file continues at the byte it\n"
    "            stopped at, a live stream right after what was already\n"
    "            received (a gap is reported when the server no longer has it);\n"
    "            each reconnect and gap is reported.\n"
    "\n"
    "stream exit codes:\n"
    "  10 bad address (not http:// or https://, control characters, bad port;\n"
    "     mms is not supported, nor https in a build without TLS)\n"
    "  11 the host or proxy name does not resolve\n"
    "  12 cannot connect (refused, no answer within the time-out)\n"
    "  13 the server answered with an HTTP error status, or too many redirects\n"
    "  14 time-out: the server went silent (or answered 408)\n"
    "  15 the stream broke or ended before its announced length\n"
    "  16 https: the server does not speak TLS, or the TLS handshake failed\n"
    "  17 https: the server's certificate was not accepted (unknown issuer,\n"
    "     another name, expired; or the --ca file cannot be read)\n"
    "  18 --reconnect: the server sent another version of the file (or cannot\n"
    "     send the rest of it), so the stream cannot continue\n";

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
int openFailure(const StreamOptions& o, TAVI_RESULT r, int status) {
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
    if (status && code == STREAM_HTTP_STATUS) {
        std::fprintf(stderr, "tavi-host: %s: %s (HTTP %d, %s)\n", printable(o.shownUrl, 200).c_str(), why, status,
                     resultName(r));
    } else {
        std::fprintf(stderr, "tavi-host: %s: %s (%s)\n", printable(o.shownUrl, 200).c_str(), why, resultName(r));
    }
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

// --- The run.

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
            // Ends the file threads and the socket layer.
            (void)TAVI::File::shutDown();
            TAVI::gGlobal = saved;
        }
    } restore{savedGlobals};

    if (o.timeoutMs >= 0) (void)TAVI_Net_SetTimeout(static_cast<int>(o.timeoutMs));
    if (!o.proxy.empty()) {
        TAVI_RESULT r = TAVI_Net_SetProxy(o.proxy.c_str());
        if (r != RESULT_OK) {
            std::fprintf(stderr, "tavi-host: --proxy: not a usable proxy (%s)\n", resultName(r));
            return r == RESULT_OUT_OF_MEMORY ? STREAM_OTHER : STREAM_USAGE;
        }
    }

    if (!o.caFile.empty()) {
        TAVI_RESULT r = TAVI_Net_SetCAFile(o.caFile.c_str());
        if (r == RESULT_UNSUPPORTED) {
            std::fprintf(stderr, "tavi-host: --ca: this build has no TLS\n");
            return STREAM_USAGE;
        }
        if (r != RESULT_OK) {
            std::fprintf(stderr, "tavi-host: --ca: %s\n", resultName(r));
            return STREAM_OTHER;
        }
    }

    OutputFile out;
    if (!o.out.empty()) {
        OutputFile::Status s = out.begin(o.out, o.force);
        if (s != OutputFile::Ok) {
            if (s == OutputFile::Exists) {
                std::fprintf(stderr, "tavi-host: %s exists (use --force to replace it)\n", o.out.c_str());
            } else if (s == OutputFile::NotRegular) {
                std::fprintf(stderr, "tavi-host: %s is not a regular file; it is never replaced\n", o.out.c_str());
            } else {
                std::fprintf(stderr, "tavi-host: %s\n", out.error().c_str());
            }
            return STREAM_OUTPUT;
        }
    }

    {
        char host[256], path[2048];
        unsigned short port = 0;
        bool mms = false, secure = false;
        TAVI_RESULT parsed = TAVI::NetFile::parseUrl(o.url.c_str(), host, sizeof host, nullptr, 0, &port, path,
                                                     sizeof path, &mms, &secure);
        if (parsed != RESULT_OK) {
            std::fprintf(stderr, "tavi-host: %s: not a valid http:// or https:// address (%s)\n", printable(o.shownUrl, 200).c_str(),
                         resultName(parsed));
            return STREAM_BAD_ADDRESS;
        }
    }

    TAVI::NetFile file;
    // Back-off up to 2 s between attempts: a restarting server is back
    // within a few, a listener is not left waiting long after that.
    if (o.reconnect > 0) (void)file.setReconnect(o.reconnect, 2000);  // a positive count is never refused
    TAVI_RESULT r = file.open(o.url.c_str(), 0, false, nullptr);
    if (r != RESULT_OK) return openFailure(o, r, file.httpStatus);
    TAVI::Metadata* tags = nullptr;
    (void)file.getMetadata(&tags);  // cannot fail with a pointer
    // Blocks of 64 KiB: a title keeps its place in the stream and becomes a
    // tag when the reads reach it, so the block size costs no accuracy, and
    // each hand-over to the file thread carries 64 KiB. A failed first fill
    // stays reported by every read; a switch without memory leaves the
    // stream reading single-buffered.
    if (!o.singleBuffer) (void)file.enableDoubleBuffer(65536);

    const bool live = !o.json && isatty(STDOUT_FILENO);
    const double start = now();
    double lastShown = 0;
    unsigned long long bytes = 0;
    std::string artist, title, shown;
    std::vector<std::string> titles;
    std::vector<char> buffer(4096);
    TAVI_RESULT end = RESULT_OK;
    bool writeFailed = false;
    unsigned int reconnects = 0, gaps = 0;
    // The counters move on the file thread: read atomically, reported
    // once each, with the bytes received when it was seen.
    auto lookAtReconnects = [&]() {
        const unsigned int nowReconnects = __atomic_load_n(&file.reconnects, __ATOMIC_ACQUIRE);
        const unsigned int nowGaps = __atomic_load_n(&file.streamGaps, __ATOMIC_ACQUIRE);
        if (o.json || (nowReconnects == reconnects && nowGaps == gaps)) {
            reconnects = nowReconnects;
            gaps = nowGaps;
            return;
        }
        if (live) std::printf("\r\033[K");
        for (; reconnects < nowReconnects; ++reconnects) {
            std::printf("reconnect %u after %llu bytes\n", reconnects + 1, bytes);
        }
        for (; gaps < nowGaps; ++gaps) std::printf("gap %u: the server no longer had what came between\n", gaps + 1);
        std::fflush(stdout);
    };
    // The file thread's fills turn in-band titles into tags: the list is
    // read under the file's tag lock.
    auto lookAtTags = [&]() {
        if (file.lockMetadata() != RESULT_OK) return;
        bool changed = false;
        TAVI_TAG t{};
        if (tags->getTag("ARTIST", -1, &t) == RESULT_OK) {
            artist = tagText(t);
            changed = true;
        }
        if (tags->getTag("TITLE", -1, &t) == RESULT_OK) {
            title = tagText(t);
            changed = true;
        }
        if (changed) {
            std::string current = title.empty() ? artist : artist + " - " + title;
            if (current != shown) {
                shown = current;
                titles.push_back(current);
                if (!live && !o.json) std::printf("title: %s\n", printable(current, 200).c_str());
            }
        }
        (void)file.unlockMetadata();  // taken above
    };
    for (;;) {
        unsigned int got = 0;
        end = file.read(buffer.data(), 1, static_cast<unsigned int>(buffer.size()), &got);
        if (got > 0 && out.descriptor() >= 0 && !writeAll(out.descriptor(), buffer.data(), got)) {
            writeFailed = true;
            break;
        }
        bytes += got;
        lookAtReconnects();
        const std::string shownBefore = shown;
        lookAtTags();
        const bool changed = shown != shownBefore;
        const double elapsed = now() - start;
        if (live && (changed || elapsed - lastShown >= 1.0)) {
            lastShown = elapsed;
            std::printf("\r\033[K%s  %llu bytes  %.1f kB/s", printable(shown.empty() ? o.shownUrl : shown, 60).c_str(),
                        bytes, elapsed > 0 ? bytes / 1000.0 / elapsed : 0.0);
            std::fflush(stdout);
        }
        if (end != RESULT_OK) break;
        if (o.seconds > 0 && elapsed >= o.seconds) break;
    }
    const double elapsed = now() - start;
    const int status = file.httpStatus;
    (void)file.close();  // a network file's close always succeeds
    // The titles of the last fills (no thread runs now).
    if (!writeFailed) lookAtTags();
    lookAtReconnects();
    if (live) std::printf("\n");

    int code = STREAM_OK;
    const char* why = nullptr;
    if (writeFailed) {
        code = STREAM_OUTPUT;
    } else if (end == RESULT_HTTP_TIMEOUT) {
        code = STREAM_TIMEOUT;
        why = "time-out: the server went silent";
    } else if (end == RESULT_NET_RESOURCE_CHANGED) {
        code = STREAM_CHANGED;
        why = "the server sent another version of the resource (or no range of it)";
    } else if (end != RESULT_OK && end != RESULT_END_OF_FILE) {
        code = end == RESULT_OUT_OF_MEMORY ? STREAM_OTHER : STREAM_BROKE;
        why = "the stream broke or ended early";
    }

    if (o.json) {
        JsonWriter json;
        json.beginObject()
            .field("url", o.shownUrl)
            .field("status", status)
            .field("result", resultName(end == RESULT_END_OF_FILE ? RESULT_OK : end))
            .field("bytes", bytes)
            .field("reconnects", reconnects)
            .field("gaps", gaps);
        json.key("seconds").number(elapsed, 3);
        json.key("titles").beginArray();
        for (const std::string& t : titles) json.value(t);
        json.endArray();
        json.key("tags").beginArray();
        TAVI_TAG t{};
        for (int i = 0; tags->getTag(nullptr, i, &t) == RESULT_OK; ++i) {
            json.beginObject()
                .field("name", t.name ? t.name : "")
                .field("type", static_cast<int>(t.type))
                .field("value", tagText(t))
                .endObject();
        }
        json.endArray().endObject();
        std::fputs(json.text().c_str(), stdout);
    } else {
        std::printf("%s: HTTP %d, %llu bytes in %.1f s (%.1f kB/s)\n", printable(o.shownUrl, 200).c_str(), status, bytes,
                    elapsed, elapsed > 0 ? bytes / 1000.0 / elapsed : 0.0);
        TAVI_TAG t{};
        for (int i = 0; tags->getTag(nullptr, i, &t) == RESULT_OK; ++i) {
            std::printf("  %s: %s\n", printable(t.name ? t.name : "", 40).c_str(), printable(tagText(t), 200).c_str());
        }
    }

    if (code != STREAM_OK) {
        out.abandon();
        if (writeFailed) {
            std::fprintf(stderr, "tavi-host: %s: cannot be written\n", o.out.c_str());
        } else {
            std::fprintf(stderr, "tavi-host: %s: %s after %llu bytes (%s)\n", printable(o.shownUrl, 200).c_str(), why,
                         bytes, resultName(end));
        }
        return code;
    }
    if (out.descriptor() >= 0) {
        OutputFile::Status s = out.commit();
        if (s != OutputFile::Ok) {
            std::fprintf(stderr, "tavi-host: %s\n",
                         s == OutputFile::Exists ? (o.out + " appeared meanwhile; not replaced").c_str()
                                                 : out.error().c_str());
            return STREAM_OUTPUT;
        }
    }
    return STREAM_OK;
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
    if (line.has(OPT_OUT)) {
        o.out = line.last(OPT_OUT);
        if (o.out.empty()) return usage("--out needs a file name");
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
