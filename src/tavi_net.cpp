// HTTP helpers (status line, Base64) and the process-wide network settings
// (proxy, time-out). No system calls and no locks: the settings are changed
// only while no stream is being opened.
#include "tavi_internal.h"
#include "tavi_net.h"
#include "tavi_string.h"

char* TAVI_Net_ProxyString = nullptr;
char* TAVI_Net_ProxyHostname = nullptr;
int TAVI_Net_ProxyPort = 0;
char* TAVI_Net_ProxyAuth = nullptr;
int TAVI_Net_Timeout = 5000;
int TAVI_Net_IPv6 = 0;

namespace {

const char* const kModule = "tavi_net";

// The protocol words of a status line; the index is the version code.
const char* const kProtocolWords[] = {"HTTP/1.0", "HTTP/1.1", "ICY"};

const char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Room for the Base64 form of the longest proxy credentials accepted: 4095
// characters of output admit 3069 characters of credentials.
const int kProxyAuthBuffer = 4096;

void releaseSetting(char*& setting) {
    TAVI::poolFree(setting, kModule, __LINE__);
    setting = nullptr;
}

// A port written as decimal digits only, 1 to 65535 digits' worth of value
// and nothing else: false for an empty text, another character or a value
// that does not fit.
bool parsePort(const char* text, int* port) {
    if (*text == '\0') return false;
    int value = 0;
    for (; *text; ++text) {
        if (*text < '0' || *text > '9') return false;
        value = value * 10 + (*text - '0');
        if (value > 65535) return false;
    }
    *port = value;
    return true;
}

}  // namespace

TAVI_RESULT TAVI_Net_ParseHTTPStatus(char* line, int length, int* version, int* status) {
    if (!line || !version || !status || length <= 0) return RESULT_INVALID_PARAM;
    int i = 0;
    while (i < length && line[i] != ' ' && line[i] != '\0') ++i;
    if (i >= length) return RESULT_INVALID_PARAM;
    line[i] = '\0';
    int word = -1;
    for (int w = 0; w < 3; ++w) {
        if (TAVI_strcmp(line, kProtocolWords[w]) == 0) {
            word = w;
            break;
        }
    }
    if (word < 0) return RESULT_INVALID_PARAM;
    *version = word;
    const int start = i + 1;
    if (start >= length) return RESULT_INVALID_PARAM;
    int end = start;
    while (end < length && line[end] != ' ' && line[end] != '\0') ++end;
    if (end >= length) return RESULT_INVALID_PARAM;
    line[end] = '\0';
    // Leading digits, as a decimal reader takes them; a code of absurd
    // length saturates instead of wrapping into another status.
    int code = 0;
    for (int k = start; k < end && line[k] >= '0' && line[k] <= '9'; ++k) {
        code = code > 214748363 ? 2147483647 : code * 10 + (line[k] - '0');
    }
    *status = code;
    return RESULT_OK;
}

TAVI_RESULT TAVI_Net_EncodeBase64(const char* text, char* buffer, int size) {
    if (!text || !buffer || size < 0) return RESULT_INVALID_PARAM;
    const unsigned char* in = reinterpret_cast<const unsigned char*>(text);
    int out = 0;
    auto put = [&](char c) {
        if (out >= size) return false;
        buffer[out++] = c;
        return true;
    };
    while (*in) {
        const unsigned int b0 = in[0];
        const unsigned int b1 = in[1];
        const unsigned int b2 = b1 ? in[2] : 0;
        const unsigned int group = (b0 << 16) | (b1 << 8) | b2;
        if (!put(kBase64Alphabet[(group >> 18) & 63]) || !put(kBase64Alphabet[(group >> 12) & 63])) {
            return RESULT_INVALID_PARAM;
        }
        if (!put(b1 ? kBase64Alphabet[(group >> 6) & 63] : '=')) return RESULT_INVALID_PARAM;
        if (!put(b1 && b2 ? kBase64Alphabet[group & 63] : '=')) return RESULT_INVALID_PARAM;
        if (!b1 || !b2) break;
        in += 3;
    }
    if (!put('\0')) return RESULT_INVALID_PARAM;
    return RESULT_OK;
}

namespace {
TAVI_NET_TRACE gTrace = nullptr;
void* gTraceContext = nullptr;
}  // namespace

void TAVI_Net_SetTrace(TAVI_NET_TRACE trace, void* context) {
    gTrace = trace;
    gTraceContext = context;
}

void TAVI::traceNet(int kind, const char* text) {
    if (gTrace) gTrace(gTraceContext, kind, text);
}

TAVI_RESULT TAVI_Net_SetProxy(const char* proxy) {
    releaseSetting(TAVI_Net_ProxyString);
    releaseSetting(TAVI_Net_ProxyHostname);
    releaseSetting(TAVI_Net_ProxyAuth);
    TAVI_Net_ProxyPort = 0;
    if (!proxy || *proxy == '\0') return RESULT_OK;

    char* work = TAVI_strdup(proxy);
    if (!work) return RESULT_OUT_OF_MEMORY;
    TAVI_Net_ProxyString = TAVI_strdup(proxy);
    TAVI_RESULT result = TAVI_Net_ProxyString ? RESULT_OK : RESULT_OUT_OF_MEMORY;

    char* hostPart = work;
    if (result == RESULT_OK) {
        // The credentials end at the last "@": a host name never holds one,
        // a password may ("user:p@ss@proxy" is user "user", password "p@ss").
        char* at = nullptr;
        for (char* c = work; *c; ++c) {
            if (*c == '@') at = c;
        }
        if (at) {
            *at = '\0';
            char encoded[kProxyAuthBuffer];
            result = TAVI_Net_EncodeBase64(work, encoded, kProxyAuthBuffer - 1);
            if (result == RESULT_OK) {
                TAVI_Net_ProxyAuth = TAVI_strdup(encoded);
                if (!TAVI_Net_ProxyAuth) result = RESULT_OUT_OF_MEMORY;
            }
            hostPart = at + 1;
        }
    }
    int port = 80;
    if (result == RESULT_OK) {
        // An IPv6 literal keeps its brackets (the connect takes them off);
        // the port follows the closing one.
        char* portSearch = hostPart;
        if (*hostPart == '[') {
            char* close = TAVI_strchr(hostPart, ']');
            if (!close || (close[1] != '\0' && close[1] != ':') || close == hostPart + 1) {
                result = RESULT_INVALID_PARAM;
            } else {
                portSearch = close;
            }
        }
        if (char* colon = result == RESULT_OK ? TAVI_strchr(portSearch, ':') : nullptr) {
            *colon = '\0';
            // A port that does not read as 1 to 65535 would connect
            // somewhere else than the user asked for.
            if (!parsePort(colon + 1, &port)) result = RESULT_INVALID_PARAM;
        }
    }
    if (result == RESULT_OK) {
        TAVI_Net_ProxyHostname = TAVI_strdup(hostPart);
        if (TAVI_Net_ProxyHostname) {
            TAVI_Net_ProxyPort = port;
        } else {
            result = RESULT_OUT_OF_MEMORY;
        }
    }
    if (result != RESULT_OK) releaseSetting(TAVI_Net_ProxyAuth);
    TAVI::poolFree(work, kModule, __LINE__);
    return result;
}

TAVI_RESULT TAVI_Net_GetProxy(char* buffer, int size) {
    if (size < 0) return RESULT_INVALID_PARAM;
    if (!buffer || size == 0) return RESULT_OK;
    buffer[0] = '\0';
    if (TAVI_Net_ProxyString) {
        int i = 0;
        for (; i < size - 1 && TAVI_Net_ProxyString[i]; ++i) buffer[i] = TAVI_Net_ProxyString[i];
        buffer[i] = '\0';
    }
    return RESULT_OK;
}

TAVI_RESULT TAVI_Net_SetTimeout(int milliseconds) {
    TAVI_Net_Timeout = milliseconds;
    return RESULT_OK;
}

TAVI_RESULT TAVI_Net_SetIPv6(int on) {
    TAVI_Net_IPv6 = on != 0;
    return RESULT_OK;
}

TAVI_RESULT TAVI_Net_GetIPv6(int* on) {
    if (!on) return RESULT_INVALID_PARAM;
    *on = TAVI_Net_IPv6;
    return RESULT_OK;
}

TAVI_RESULT TAVI_Net_GetTimeout(int* milliseconds) {
    if (!milliseconds) return RESULT_INVALID_PARAM;
    *milliseconds = TAVI_Net_Timeout;
    return RESULT_OK;
}
