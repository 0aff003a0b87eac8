// Byte-string helpers, exported under their plain names. They
// follow their contract exactly, including where it differs from the C
// library: comparisons read bytes as signed (-128 to 127), strncpy never
// pads, strncmp always compares the first pair, and atoi counts every byte
// as a digit. No locale, no locks.
//
// Divisions, in order:
//   1. Lengths and copies.
//   2. Case.
//   3. Comparisons.
//   4. Searches.
//   5. Memory moves and the pool copy.
//   6. Parsing.
#include <stdint.h>

#include "tavi_internal.h"
#include "tavi_string.h"

namespace {

// Bytes are read as signed bytes throughout, whatever the platform's char.
inline int signedByte(const char* p) { return static_cast<signed char>(*p); }

}  // namespace

extern "C" {

// ---------------------------------------------------------------------------
// 1. Lengths and copies.

int TAVI_strlen(const char* text) {
    int length = 0;
    while (text[length]) ++length;
    return length;
}

char* TAVI_strcpy(char* destination, const char* source) {
    int i = 0;
    do {
        destination[i] = source[i];
    } while (source[i++]);
    return destination;
}

char* TAVI_strncpy(char* destination, const char* source, int count) {
    if (count < 0) return TAVI_strcpy(destination, source);
    for (int i = 0; i < count; ++i) {
        destination[i] = source[i];
        if (!source[i]) break;  // stops after the NUL; the rest is not padded
    }
    return destination;
}

char* TAVI_strcat(char* destination, const char* source) {
    TAVI_strcpy(destination + TAVI_strlen(destination), source);
    return destination;
}

char* TAVI_strncat(char* destination, const char* source, int count) {
    if (count == 0) return destination;
    char* end = destination + TAVI_strlen(destination);
    if (count < 0) {
        TAVI_strcpy(end, source);
        return destination;
    }
    for (int i = 0; i < count; ++i) {
        end[i] = source[i];
        if (!source[i]) return destination;
    }
    end[count] = '\0';
    return destination;
}

// ---------------------------------------------------------------------------
// 2. Case: ASCII letters only.

int TAVI_tolower(int c) {
    unsigned int byte = static_cast<unsigned int>(c) & 0xFFu;
    if (byte >= 'A' && byte <= 'Z') byte += 'a' - 'A';
    return static_cast<signed char>(static_cast<unsigned char>(byte));
}

char* TAVI_strupr(char* text) {
    for (char* p = text; *p; ++p) {
        if (*p >= 'a' && *p <= 'z') *p = static_cast<char>(*p - ('a' - 'A'));
    }
    return text;
}

// ---------------------------------------------------------------------------
// 3. Comparisons. Each loop takes a pair, then stops when a's byte is NUL,
// the pair differs or (for the counted ones) `count` pairs were taken; the
// first pair is taken whatever the count.

int TAVI_strcmp(const char* a, const char* b) {
    int x, y;
    do {
        x = signedByte(a++);
        y = signedByte(b++);
    } while (x != 0 && x == y);
    return x - y;
}

int TAVI_strncmp(const char* a, const char* b, int count) {
    int x, y, i = 0;
    do {
        x = signedByte(a + i);
        y = signedByte(b + i);
        ++i;
    } while (x != 0 && x == y && i < count);
    return x - y;
}

int TAVI_stricmp(const char* a, const char* b) {
    int x, y;
    do {
        x = TAVI_tolower(*a++);
        y = TAVI_tolower(*b++);
    } while (x != 0 && x == y);
    return x - y;
}

int TAVI_strnicmp(const char* a, const char* b, int count) {
    int x, y, i = 0;
    do {
        x = TAVI_tolower(a[i]);
        y = TAVI_tolower(b[i]);
        ++i;
    } while (x != 0 && x == y && i < count);
    return x - y;
}

int TAVI_memcmp(const void* a, const void* b, int count) {
    const unsigned char* p = static_cast<const unsigned char*>(a);
    const unsigned char* q = static_cast<const unsigned char*>(b);
    for (int i = 0; i < count; ++i) {
        // The difference modulo 256, read as a signed byte: 0x01 - 0xFF = +2.
        int difference = static_cast<signed char>(static_cast<unsigned char>(p[i] - q[i]));
        if (difference != 0) return difference;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// 4. Searches.

char* TAVI_strchr(const char* text, int c) {
    // The NUL ends the search before it is compared, so 0 is never found.
    for (; *text; ++text) {
        if (signedByte(text) == c) return const_cast<char*>(text);
    }
    return nullptr;
}

char* TAVI_strstr(const char* text, const char* pattern) {
    int patternLength = TAVI_strlen(pattern);
    if (patternLength == 0) return const_cast<char*>(text);
    // Only addresses with at least the pattern's length before the NUL.
    int last = TAVI_strlen(text) - patternLength;
    for (int i = 0; i <= last; ++i) {
        if (TAVI_memcmp(text + i, pattern, patternLength) == 0) return const_cast<char*>(text + i);
    }
    return nullptr;
}

// ---------------------------------------------------------------------------
// 5. Memory moves and the pool copy.

void* TAVI_memmove(void* destination, const void* source, int count) {
    // A negative count copies nothing: any
    // other reading would leave the caller's blocks.
    if (count <= 0) return destination;
    unsigned char* to = static_cast<unsigned char*>(destination);
    const unsigned char* from = static_cast<const unsigned char*>(source);
    if (reinterpret_cast<uintptr_t>(to) > reinterpret_cast<uintptr_t>(from)) {
        for (int i = count - 1; i >= 0; --i) to[i] = from[i];
    } else {
        for (int i = 0; i < count; ++i) to[i] = from[i];
    }
    return destination;
}

char* TAVI_strdup(const char* text) {
    if (!text) return nullptr;
    char* copy = static_cast<char*>(TAVI::poolAlloc(TAVI_strlen(text) + 1, "tavi_string", __LINE__));
    return copy ? TAVI_strcpy(copy, text) : nullptr;
}

// ---------------------------------------------------------------------------
// 6. Parsing.

char* TAVI_eatwhite(char* text) {
    // Carriage return is not white space here.
    while (*text == ' ' || *text == '\t' || *text == '\n') ++text;
    return text;
}

int TAVI_atoi(const char* text) {
    if (!text) return 0;
    // Unsigned arithmetic: the 32-bit wrap, without signed overflow.
    unsigned int value = 0;
    unsigned int place = 1;
    for (int i = TAVI_strlen(text) - 1; i >= 0; --i) {
        value += static_cast<unsigned int>(signedByte(text + i) - '0') * place;
        place *= 10u;
    }
    return static_cast<int>(value);
}

}  // extern "C"
