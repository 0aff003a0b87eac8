// Byte-string helpers used in place of the platform's. 8-bit bytes, no
// locale, ASCII-only case folding. They differ from the familiar functions
// on purpose: comparisons use signed bytes (128-255 sort below ASCII),
// strncpy never pads, strncmp always compares the first pair, and
// TAVI_atoi treats every byte as a digit. Reentrant, no locks.
#ifndef TAVI_STRING_H
#define TAVI_STRING_H

#include "tavi_result.h"

extern "C" {
TAVI_EXPORT int TAVI_strlen(const char* text);
TAVI_EXPORT char* TAVI_strcpy(char* destination, const char* source);
// At most `count` bytes, stopping after the NUL; no padding; unterminated
// when `count` bytes held no NUL; count < 0 copies all.
TAVI_EXPORT char* TAVI_strncpy(char* destination, const char* source, int count);
TAVI_EXPORT char* TAVI_strcat(char* destination, const char* source);
// Appends at most `count` bytes and always terminates; count < 0 appends all.
TAVI_EXPORT char* TAVI_strncat(char* destination, const char* source, int count);
// Low 8 bits, ASCII folded, returned as a signed byte.
TAVI_EXPORT int TAVI_tolower(int c);
TAVI_EXPORT char* TAVI_strupr(char* text);
TAVI_EXPORT int TAVI_strcmp(const char* a, const char* b);
// The first byte pair is always compared, so count <= 0 compares one pair.
TAVI_EXPORT int TAVI_strncmp(const char* a, const char* b, int count);
TAVI_EXPORT int TAVI_stricmp(const char* a, const char* b);
TAVI_EXPORT int TAVI_strnicmp(const char* a, const char* b, int count);
// Bytes 128-255 must be passed as their negative signed value; 0 gives null.
TAVI_EXPORT char* TAVI_strchr(const char* text, int c);
// Difference of the first unequal pair modulo 256, as a signed byte.
TAVI_EXPORT int TAVI_memcmp(const void* a, const void* b, int count);
TAVI_EXPORT char* TAVI_strstr(const char* text, const char* pattern);
// Overlap-safe copy; count <= 0 copies nothing.
TAVI_EXPORT void* TAVI_memmove(void* destination, const void* source, int count);
// A copy from TAVI::gGlobal's pool (free it there), or null.
TAVI_EXPORT char* TAVI_strdup(const char* text);
// First byte that is not space, tab or line feed (carriage return is kept).
TAVI_EXPORT char* TAVI_eatwhite(char* text);
// Every byte from the last back counts as a digit (byte - '0'); no sign,
// no stop; 32-bit wrapping. Null or empty gives 0.
TAVI_EXPORT int TAVI_atoi(const char* text);
}

#endif
