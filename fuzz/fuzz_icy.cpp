// libFuzzer target for the ICY metadata reader: the first two input bytes
// give the metadata interval (1 to 4096), the rest is the stream with its
// blocks, served in pieces through a scripted connection. The delivered
// bytes must equal the stream with every block removed (a reference strip
// of the same bytes), the body must end as the reference says, the title
// tags must stay within a block's size, and no pool memory may be left.
#include "net_fuzz.h"

namespace {

struct Reference {
    std::string body;
    TAVI_RESULT end = RESULT_END_OF_FILE;
};

Reference strip(const std::string& in, size_t interval) {
    Reference ref;
    size_t p = 0;
    for (;;) {
        const size_t take = std::min(interval, in.size() - p);
        ref.body.append(in, p, take);
        p += take;
        if (take < interval || p == in.size()) return ref;  // the data ended regularly
        const size_t block = static_cast<unsigned char>(in[p]) * 16u;
        ++p;
        if (in.size() - p < block) {
            ref.end = RESULT_NET_SOCKET_ERROR;  // cut inside the block
            return ref;
        }
        p += block;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    TAVI::MemPool& pool = netfuzz::setUp();
    const int before = pool.bytesInUse;
    const size_t interval = 1 + ((data[0] << 8 | data[1]) % 4096);
    const std::string stream(reinterpret_cast<const char*>(data + 2), size - 2);
    {
        TAVI::NetFile file;
        const std::string header = "ICY 200 OK\r\nicy-name: fuzz\r\nicy-metaint: " + std::to_string(interval) + "\r\n\r\n";
        if (netfuzz::openOn(file, header + stream) != RESULT_OK) std::abort();
        if (file.metaInterval != static_cast<int>(interval) || !file.metaBuffer) std::abort();
        TAVI_RESULT end = RESULT_OK;
        const std::string body = netfuzz::readBody(file, &end);
        const Reference ref = strip(stream, interval);
        if (body != ref.body || end != ref.end || file.position != body.size()) std::abort();
        TAVI::Metadata* tags = nullptr;
        if (file.getMetadata(&tags) != RESULT_OK) std::abort();
        // The whole title holds the split one: ARTIST is where it starts.
        TAVI_TAG whole{};
        TAVI_TAG artist{};
        if (tags->getTag("STREAMTITLE", 0, &whole) == RESULT_OK) {
            if (tags->getTag("ARTIST", 0, &artist) != RESULT_OK) std::abort();
            const std::string w(static_cast<const char*>(whole.value));
            if (w.compare(0, std::strlen(static_cast<const char*>(artist.value)),
                          static_cast<const char*>(artist.value)) != 0) {
                std::abort();
            }
        }
        for (const char* name : {"ARTIST", "TITLE", "StreamUrl", "STREAMTITLE"}) {
            TAVI_TAG t{};
            if (tags->getTag(name, 0, &t) == RESULT_OK) {
                // A value and its terminator, within one block.
                if (t.valueLength == 0 || t.valueLength > 255 * 16 + 1) std::abort();
                if (static_cast<const char*>(t.value)[t.valueLength - 1] != '\0') std::abort();
            }
        }
        if (file.close() != RESULT_OK) std::abort();
    }
    if (pool.bytesInUse != before) std::abort();
    return 0;
}
