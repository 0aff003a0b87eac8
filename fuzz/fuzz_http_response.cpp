// libFuzzer target for the response side of opening a network stream: the
// input is everything a server sends (status line, header, body), served in
// pieces of varying size through a scripted connection. The target aborts
// on a result code bad input must not produce, on fields that contradict
// each other after a successful open, when the same object cannot then open
// a plain response cleanly (every per-connection field reset, no tags left
// over), or when pool memory is left behind.
#include "net_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    TAVI::MemPool& pool = netfuzz::setUp();
    const int before = pool.bytesInUse;
    {
        TAVI::NetFile file;
        const std::string response(reinterpret_cast<const char*>(data), size);
        TAVI_RESULT r = netfuzz::openOn(file, response);
        if (!netfuzz::openResultAcceptable(r)) std::abort();
        if (r != RESULT_OK && file.socketHandle != TAVI_NET_NO_SOCKET) std::abort();
        if (r == RESULT_OK) {
            if (file.serverKind != -1 && (file.serverKind < 1 || file.serverKind > 3)) std::abort();
            if (file.formatHint != 0 && file.formatHint != 3 && file.formatHint != 4) std::abort();
            if ((file.metaBuffer != nullptr) != (file.metaInterval != 0) || file.metaInterval < 0) std::abort();
            if (file.chunked && file.reportedLength != 0xFFFFFFFFu) std::abort();
            TAVI_RESULT end = RESULT_OK;
            const std::string body = netfuzz::readBody(file, &end);
            if (body.size() > size) std::abort();
            if (file.reportedLength != 0xFFFFFFFFu && end == RESULT_END_OF_FILE &&
                body.size() != file.reportedLength) {
                std::abort();  // a body of known length ends exactly there, or fails
            }
            if (file.close() != RESULT_OK) std::abort();
        }
        // The same object on a plain response afterwards.
        if (netfuzz::openOn(file, "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc") != RESULT_OK) std::abort();
        if (file.position != 0 || file.chunked || file.metaInterval != 0 || file.serverKind != 1) std::abort();
        TAVI::Metadata* tags = nullptr;
        int count = -1;
        if (file.getMetadata(&tags) != RESULT_OK || tags->getNumTags(&count, nullptr) != RESULT_OK || count != 0) {
            std::abort();
        }
        TAVI_RESULT end = RESULT_OK;
        if (netfuzz::readBody(file, &end) != "abc" || end != RESULT_END_OF_FILE) std::abort();
        if (file.close() != RESULT_OK) std::abort();
    }
    if (pool.bytesInUse != before) std::abort();
    return 0;
}
