// libFuzzer target for the chunked-body decoder: the input is a chunked
// body after a fixed header, served in pieces through a scripted
// connection. What the file delivers, and how it ends, must equal a plain
// reference decoding of the same bytes; pool memory must not be left behind.
#include "net_fuzz.h"

namespace {

// The decoding rules, written out byte by byte: a chunk-size line is the
// text up to its line feed (carriage returns dropped), or, when the body
// ends inside it, what came of it; one empty line before it is skipped. It
// must be spaces or tabs, hexadecimal digits (at least one, any number of
// leading zeros, a value within 32 bits), spaces or tabs, and then either
// nothing or ";" and anything; it may be at most 65536 characters long.
// Anything else is broken framing. Size 0 ends the body.
struct Reference {
    std::string body;
    TAVI_RESULT end = RESULT_END_OF_FILE;
};

Reference decode(const std::string& in) {
    Reference ref;
    size_t p = 0;
    // false when the body ended before any character of a line.
    auto line = [&](std::string* out) {
        size_t nl = in.find('\n', p);
        const size_t end = nl == std::string::npos ? in.size() : nl;
        out->clear();
        for (size_t i = p; i < end; ++i) {
            if (in[i] != '\r') *out += in[i];
        }
        p = nl == std::string::npos ? in.size() : nl + 1;
        return nl != std::string::npos || !out->empty();
    };
    auto blank = [](char c) { return c == ' ' || c == '\t'; };
    for (;;) {
        std::string text;
        if (!line(&text)) {
            ref.end = RESULT_NET_SOCKET_ERROR;
            return ref;
        }
        if (text.empty() && !line(&text)) {
            ref.end = RESULT_NET_SOCKET_ERROR;
            return ref;
        }
        size_t i = 0;
        while (i < text.size() && blank(text[i])) ++i;
        unsigned long long value = 0;
        size_t digits = 0;
        bool bad = false;
        for (; i < text.size() && std::isxdigit(static_cast<unsigned char>(text[i])); ++i, ++digits) {
            const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(text[i])));
            value = value * 16 + static_cast<unsigned long long>(c <= '9' ? c - '0' : c - 'a' + 10);
            if (value > 0xFFFFFFFFull) {
                bad = true;
                break;
            }
        }
        while (!bad && i < text.size() && blank(text[i])) ++i;
        if (bad || digits == 0 || (i < text.size() && text[i] != ';') || text.size() > 65536) {
            ref.end = RESULT_FILE_BAD;
            return ref;
        }
        if (value == 0) return ref;
        const size_t take = std::min<size_t>(value, in.size() - p);
        ref.body.append(in, p, take);
        p += take;
        if (take < value) {
            ref.end = RESULT_NET_SOCKET_ERROR;
            return ref;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    TAVI::MemPool& pool = netfuzz::setUp();
    const int before = pool.bytesInUse;
    const std::string chunks(reinterpret_cast<const char*>(data), size);
    {
        TAVI::NetFile file;
        if (netfuzz::openOn(file, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunks) != RESULT_OK) {
            std::abort();
        }
        TAVI_RESULT end = RESULT_OK;
        const std::string body = netfuzz::readBody(file, &end);
        const Reference ref = decode(chunks);
        if (body != ref.body || end != ref.end) std::abort();
        if (file.close() != RESULT_OK) std::abort();
    }
    if (pool.bytesInUse != before) std::abort();
    return 0;
}
