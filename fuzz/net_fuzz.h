// Shared by the network fuzz targets: a scripted connection that serves the
// fuzzer's bytes as a server's response, in pieces of varying size, through
// the socket layer's connector hook, and the checks every target makes
// (acceptable result codes, no pool memory left behind).
#ifndef TAVI_FUZZ_NET_FUZZ_H
#define TAVI_FUZZ_NET_FUZZ_H

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tavi.h"

namespace netfuzz {

struct Script {
    std::string bytes;  // the whole response, kept for the connection's life
    size_t at = 0;
    unsigned int step = 0;  // varies the receive sizes so every boundary is crossed
};

inline Script gScript;

inline const TAVI_NET_TRANSPORT kTransport = {
    [](void* context, char* buffer, unsigned int size, unsigned int* received) -> TAVI_RESULT {
        Script* s = static_cast<Script*>(context);
        size_t n = s->bytes.size() - s->at;
        const size_t piece = 1 + (s->step++ * 7919u) % 1500u;
        if (n > piece) n = piece;
        if (n > size) n = size;
        std::memcpy(buffer, s->bytes.data() + s->at, n);
        s->at += n;
        *received = static_cast<unsigned int>(n);
        return RESULT_OK;
    },
    [](void*, const char*, unsigned int length, unsigned int* sent) -> TAVI_RESULT {
        *sent = length;  // the request goes nowhere
        return RESULT_OK;
    },
    nullptr,
};

inline TAVI_RESULT connector(const char*, unsigned short, void** handle) {
    return TAVI_OS_Net_Adopt(&kTransport, &gScript, handle);
}

// The pool and the connector, once per process.
inline TAVI::MemPool& setUp() {
    static TAVI::MemPool pool;
    static EngineGlobals globals{nullptr, &pool};
    static bool done = false;
    if (!done) {
        TAVI::gGlobal = &globals;
        if (TAVI_OS_Net_Init() != RESULT_OK) std::abort();
        if (TAVI_OS_Net_SetConnector(connector) != RESULT_OK) std::abort();
        done = true;
    }
    return pool;
}

inline bool openResultAcceptable(TAVI_RESULT r) {
    switch (r) {
        case RESULT_OK: case RESULT_INVALID_PARAM: case RESULT_HTTP_ERROR: case RESULT_HTTP_ACCESS_DENIED:
        case RESULT_FILE_NOT_FOUND: case RESULT_HTTP_PROXY_AUTH_REQUIRED: case RESULT_HTTP_TIMEOUT:
        case RESULT_HTTP_SERVER_ERROR: case RESULT_NET_SOCKET_ERROR: case RESULT_OUT_OF_MEMORY:
        case RESULT_UNSUPPORTED:  // a transfer coding the file cannot undo
            return true;
        default:
            return false;
    }
}

inline bool readResultAcceptable(TAVI_RESULT r) {
    return r == RESULT_OK || r == RESULT_END_OF_FILE || r == RESULT_NET_SOCKET_ERROR || r == RESULT_FILE_BAD;
}

// Opens a network file on `response` (status line, header, body) and
// returns the open's result; the file stays open on success.
inline TAVI_RESULT openOn(TAVI::NetFile& file, const std::string& response) {
    gScript.bytes = response;
    gScript.at = 0;
    gScript.step = static_cast<unsigned int>(response.size());
    return file.open("http://fuzz.test/stream.mp3", 0, false, nullptr);
}

// Reads the body through the primitive; aborts on a code bad input must not
// produce (by `acceptable`) or on a RESULT_OK without bytes.
inline std::string readBody(TAVI::NetFile& file, TAVI_RESULT* end,
                            bool (*acceptable)(TAVI_RESULT) = readResultAcceptable) {
    std::string body;
    char buffer[4096];
    for (int calls = 0;; ++calls) {
        unsigned int got = 0;
        const unsigned int ask = 1 + static_cast<unsigned int>(calls * 613) % sizeof(buffer);
        TAVI_RESULT r = file.reallyRead(buffer, ask, &got);
        if (!acceptable(r) || got > ask) std::abort();
        body.append(buffer, got);
        if (r != RESULT_OK) {
            *end = r;
            return body;
        }
        if (got == 0) std::abort();
    }
}

}  // namespace netfuzz

#endif
