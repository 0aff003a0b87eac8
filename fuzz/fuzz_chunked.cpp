// libFuzzer target for the chunked-body decoder: the input is a chunked
// body after a fixed header, served in pieces through a scripted
// connection. What the file delivers, and how it ends, must equal a plain
// reference decoding of the same bytes; pool memory must not be left behind.
#include "net_fuzz.h"

namespace {

// The decoding rules, written out byte by byte: a chunk-size line keeps its
// first 254 characters (carriage returns dropped, a NUL ending the text),
// one empty line before it
// is skipped, its leading hexadecimal digits (after spaces or tabs) are the
// size, the rest is ignored; size 0 ends the body.
struct Reference {
    std::string body;
    TAVI_RESULT end = RESULT_END_OF_FILE;
};

Reference decode(const std::string& in) {
    Reference ref;
    size_t p = 0;
    auto line = [&](std::string* out) {
        size_t nl = in.find('\n', p);
        if (nl == std::string::npos) return false;
        out->clear();
        for (size_t i = p; i < nl; ++i) {
            if (in[i] != '\r' && out->size() < 254) *out += in[i];
        }
        p = nl + 1;
        // The line is text: a NUL ends what the decoder sees of it.
        const size_t nul = out->find('\0');
        if (nul != std::string::npos) out->resize(nul);
        return true;
    };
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
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
        unsigned long long value = 0;
        size_t digits = 0;
        for (; i < text.size() && std::isxdigit(static_cast<unsigned char>(text[i])); ++i, ++digits) {
            const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(text[i])));
            value = value * 16 + static_cast<unsigned long long>(c <= '9' ? c - '0' : c - 'a' + 10);
            if (value > 0xFFFFFFFFull) {
                ref.end = RESULT_FILE_BAD;
                return ref;
            }
        }
        if (digits == 0) {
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
