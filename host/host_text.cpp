// Divisions: reading bytes as characters; terminal text; addresses.
#include "host_text.h"

#include <langinfo.h>
#include <locale.h>
#include <strings.h>

#include <atomic>
#include <cctype>

namespace TAVIHost {

// --- Reading bytes as characters.

size_t utf8SequenceLength(const std::string& s, size_t i) {
    if (i >= s.size()) return 0;
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) return 1;
    const size_t n = (c >= 0xC2 && c <= 0xDF) ? 2 : (c >= 0xE0 && c <= 0xEF) ? 3 : (c >= 0xF0 && c <= 0xF4) ? 4 : 0;
    if (n == 0 || i + n > s.size()) return 0;
    for (size_t k = 1; k < n; ++k)
        if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 0;
    const unsigned char c1 = static_cast<unsigned char>(s[i + 1]);
    // Overlong three- and four-byte forms, surrogates, past U+10FFFF.
    if ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 >= 0xA0) || (c == 0xF0 && c1 < 0x90) ||
        (c == 0xF4 && c1 >= 0x90))
        return 0;
    return n;
}

unsigned long nextCharacter(const std::string& s, size_t* i) {
    const size_t n = utf8SequenceLength(s, *i);
    const unsigned char c = static_cast<unsigned char>(s[*i]);
    if (n <= 1) {
        ++*i;
        return c;  // ASCII, or a byte taken as Latin-1
    }
    static const unsigned char kLeadMask[] = {0, 0, 0x1F, 0x0F, 0x07};
    unsigned long cp = c & kLeadMask[n];
    for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[*i + k]) & 0x3F);
    *i += n;
    return cp;
}

void appendUtf8(std::string* out, unsigned long cp) {
    if (cp < 0x80) {
        *out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        *out += static_cast<char>(0xC0 | (cp >> 6));
        *out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        *out += static_cast<char>(0xE0 | (cp >> 12));
        *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        *out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        *out += static_cast<char>(0xF0 | (cp >> 18));
        *out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        *out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

std::string toUtf8(const std::string& s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) appendUtf8(&out, nextCharacter(s, &i));
    return out;
}

// --- Terminal text.

namespace {
std::atomic<bool> gOutputUtf8{false};
}

void setOutputUtf8(bool utf8) { gOutputUtf8.store(utf8); }

void setOutputEncodingFromLocale() {
    // Only the character type: numbers keep their "." whatever the locale,
    // since scripts read them.
    if (!setlocale(LC_CTYPE, "")) return;
    const char* codeset = nl_langinfo(CODESET);
    setOutputUtf8(codeset && (strcasecmp(codeset, "UTF-8") == 0 || strcasecmp(codeset, "UTF8") == 0));
}

bool outputUtf8() { return gOutputUtf8.load(); }

std::string printable(const std::string& s, size_t width) {
    const bool utf8 = outputUtf8();
    std::string out;
    size_t characters = 0;
    size_t cutAt = std::string::npos;  // where the text ends when it is cut
    for (size_t i = 0; i < s.size();) {
        const unsigned long cp = nextCharacter(s, &i);
        const bool control = cp < 0x20 || (cp >= 0x7F && cp < 0xA0);
        if (control || (cp >= 0x80 && !utf8))
            out += '?';
        else
            appendUtf8(&out, cp);
        if (++characters == (width > 3 ? width - 3 : 0)) cutAt = out.size();
    }
    if (characters > width) {
        out.erase(cutAt == std::string::npos ? 0 : cutAt);
        out += "...";
    }
    return out;
}

// --- Addresses.

std::string maskCredentials(const std::string& url, bool unreadable) {
    // The scheme: a letter, then letters, digits, "+", "-" or "."; then ":"
    // and whatever run of slashes or backslashes stands there. Without one
    // the authority starts at the beginning ("user:pw@host/x" typed bare).
    // Blanks or controls pasted in front are passed over: the address
    // behind them is masked all the same.
    size_t lead = 0;
    while (lead < url.size() && static_cast<unsigned char>(url[lead]) <= 0x20) ++lead;
    size_t start = lead;
    size_t i = lead;
    while (i < url.size() && (isalnum(static_cast<unsigned char>(url[i])) || url[i] == '+' || url[i] == '-' ||
                              url[i] == '.'))
        ++i;
    if (i > lead && i < url.size() && url[i] == ':' && isalpha(static_cast<unsigned char>(url[lead]))) {
        size_t j = i + 1;
        while (j < url.size() && (url[j] == '/' || url[j] == '\\')) ++j;
        if (j > i + 1) start = j;
    }
    // The authority ends where the library ends it: at the path, the query
    // or the fragment; its credentials end at its last "@".
    size_t end = url.find_first_of(unreadable ? "?#" : "/?#", start);
    if (end == std::string::npos) end = url.size();
    if (end == start) return url;
    const size_t at = url.rfind('@', end - 1);
    if (at == std::string::npos || at < start || at >= end) return url;
    const size_t colon = url.find(':', start);
    if (colon != std::string::npos && colon < at && colon > start)
        return url.substr(0, colon + 1) + "***" + url.substr(at);
    return url.substr(0, start) + "***" + url.substr(at);
}

}  // namespace TAVIHost
