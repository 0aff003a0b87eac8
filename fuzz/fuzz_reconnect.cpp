// libFuzzer target for reconnecting and ranged seeking: the input is what a
// server sends on successive connections (each piece ends at a line
// "--next-connection--"), served in pieces of varying size through a
// scripted connection; a connection beyond the pieces ends at once. The
// stream is opened with reconnecting and ranged seeking on, read to its
// end, then (when it opened seekable) read again from a seek back. The
// target aborts on a result code bad input must not produce, on more bytes
// than the server sent, on a body of known length that ends elsewhere than
// at its length, or when pool memory is left behind.
#include <vector>

#include "net_fuzz.h"

namespace {

const char kSeparator[] = "\n--next-connection--\n";

struct Connections {
    std::vector<std::string> pieces;
    size_t next = 0;
    netfuzz::Script scripts[8];
};

Connections gConnections;

TAVI_RESULT connectNext(const char*, unsigned short, void** handle) {
    Connections& c = gConnections;
    netfuzz::Script& script = c.scripts[c.next % 8];
    script.bytes = c.next < c.pieces.size() ? c.pieces[c.next] : std::string();
    script.at = 0;
    script.step = static_cast<unsigned int>(script.bytes.size() + c.next);
    ++c.next;
    return TAVI_OS_Net_Adopt(&netfuzz::kTransport, &script, handle);
}

bool resultAcceptable(TAVI_RESULT r) {
    // A later connection's open fails as an open does.
    return netfuzz::readResultAcceptable(r) || netfuzz::openResultAcceptable(r) || r == RESULT_NET_RESOURCE_CHANGED;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    TAVI::MemPool& pool = netfuzz::setUp();
    static bool connector = TAVI_OS_Net_SetConnector(connectNext) == RESULT_OK;
    if (!connector) std::abort();
    const int before = pool.bytesInUse;
    const std::string input(reinterpret_cast<const char*>(data), size);
    gConnections.pieces.clear();
    gConnections.next = 0;
    for (size_t at = 0;;) {
        const size_t end = input.find(kSeparator, at);
        gConnections.pieces.push_back(input.substr(at, end == std::string::npos ? std::string::npos : end - at));
        if (end == std::string::npos || gConnections.pieces.size() == 8) break;
        at = end + sizeof(kSeparator) - 1;
    }
    {
        TAVI::NetFile file;
        // The shortest back-off: the attempts, not the waits, are tested.
        if (file.setReconnect(3, 1) != RESULT_OK || file.setRangeSeeking(true) != RESULT_OK) std::abort();
        TAVI_RESULT r = file.open("http://fuzz.test/stream.mp3", 0, false, nullptr);
        if (!netfuzz::openResultAcceptable(r)) std::abort();
        if (r == RESULT_OK) {
            TAVI_RESULT end = RESULT_OK;
            const std::string body = netfuzz::readBody(file, &end, resultAcceptable);
            if (body.size() > size) std::abort();
            if (file.reportedLength != 0xFFFFFFFFu && end == RESULT_END_OF_FILE && body.size() != file.reportedLength) {
                std::abort();
            }
            if (file.seekable) {
                if (file.reportedLength == 0xFFFFFFFFu || file.metaInterval != 0) std::abort();
                r = file.reallySeek(0);
                if (r != RESULT_OK && !resultAcceptable(r) && r != RESULT_SEEK_FAILED) std::abort();
                if (r == RESULT_OK) {
                    const std::string again = netfuzz::readBody(file, &end, resultAcceptable);
                    if (again.size() > size) std::abort();
                }
            }
            if (file.close() != RESULT_OK) std::abort();
        }
        if (file.socketHandle != TAVI_NET_NO_SOCKET || file.resumeState != nullptr) std::abort();
    }
    if (pool.bytesInUse != before) std::abort();
    return 0;
}
