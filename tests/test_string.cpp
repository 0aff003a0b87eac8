// The string helpers as one table of cases. Every row runs one
// call and renders its outcome as bytes: numbers in decimal, pointers as
// "@offset" into the row's input (or "null"), buffers byte for byte
// including the NULs and the untouched filler after them.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include "tavi.h"

namespace {

using Outcome = std::string;

// Runs the string helpers through a table of closures and compares outcomes as text, so that one
// comparison covers return values, returned pointers and stray writes. The closures render their
// results with num, at and Buffer::all, and the Table test passes the result and the expected text
// through shown before comparing them. Rows share no writable state and can be added or reordered
// freely. TAVI_strdup has a test of its own, because it allocates through the global engine
// pointer, which must be set to a local pool first and put back afterwards.
Outcome num(long long value) { return std::to_string(value); }

// Gives the distance from base, so that a row's expected text does not depend on where its buffer
// lies in memory. The pointer must be null or point into the same array, or just past its end, for
// the subtraction to be defined; null is therefore handled before it.
Outcome at(const char* base, const char* pointer) {
    return pointer ? "@" + std::to_string(pointer - base) : std::string("null");
}

// A 10-byte buffer of '#' filler: shows what a call wrote and what it left.
struct Buffer {
    // Ten bytes with no guaranteed NUL: a row such as strncpy with count 3 leaves "hel#######".
    // The array must not be read as a C string unless the row's call has terminated it.
    char bytes[10];
    // All filler, or `start` with its NUL at the front.
    explicit Buffer(const char* start = nullptr) {
        // Known filler in all ten bytes makes both kinds of mistake visible: a missing NUL shows
        // as '#', and a byte written too far replaces one.
        memset(bytes, '#', sizeof bytes);
        // The + 1 brings the NUL along, so "ab" becomes a, b, NUL and seven fillers. The start
        // text may have nine characters at most, and a row must leave room for what its call
        // appends.
        if (start) memcpy(bytes, start, strlen(start) + 1);
    }
    // Passes the size explicitly, because the contents may hold a NUL in the middle or none at
    // all.
    Outcome all() const { return Outcome(bytes, sizeof bytes); }
};

// A byte string with embedded NULs and '#' filler, written readably.
Outcome bytes(const char* text, size_t length) { return Outcome(text, length); }

// Bytes 128-255 and control bytes are printed escaped in failure messages.
std::string shown(const Outcome& value) {
    std::string out;
    // The loop variable is unsigned so that byte 0xE9 arrives as 233. As a signed char it would be
    // -23, and %02X would print FFFFFFE9 once it had been widened to int.
    for (unsigned char c : value) {
        // Printable ASCII is 32 to 126 and stays as it is; a NUL appears as \x00, so it can be
        // seen in a failure message instead of cutting the text short.
        if (c >= 32 && c < 127) {
            out += static_cast<char>(c);
        } else {
            char escaped[8];
            // Four characters and a NUL, well inside the eight bytes.
            snprintf(escaped, sizeof escaped, "\\x%02X", c);
            out += escaped;
        }
    }
    return out;
}

// One row: a label for the failure message, the call to make and the text it must produce. The
// call is a closure so that its buffers are created when the row runs, and a call that writes to
// its input can't disturb another row.
struct Case {
    const char* what;
    std::function<Outcome()> run;
    Outcome expected;
};

// Eleven bytes with the NUL, which is the count the memmove rows copy into their own writable
// array before they move parts of it.
const char kOverlap[] = "0123456789";

// The expected values pin down behaviour that differs from the standard functions. Bytes are
// compared as signed: 0xE9 is -23, so against 'a' (97) the result is -120. TAVI_atoi subtracts 48
// from each byte without checking for a digit: "-5" gives -3 * 10 + 5 = -25, and "12a" gives 100 +
// 20 + 49 = 169. Expected texts with a NUL inside need bytes() and their full length, since a
// plain literal would end at the first NUL. A \x escape also swallows hex digits that follow it,
// so the text after one must begin with another character.
const Case kCases[] = {
    // --- TAVI_strlen, TAVI_strcpy
    {"strlen of empty", [] { return num(TAVI_strlen("")); }, "0"},
    {"strlen counts bytes 128-255", [] { return num(TAVI_strlen("a\xE9z")); }, "3"},
    {"strcpy copies the NUL and no more",
     [] { Buffer b; TAVI_strcpy(b.bytes, "abc"); return b.all(); }, bytes("abc\0######", 10)},
    {"strcpy returns the destination",
     [] { Buffer b; return at(b.bytes, TAVI_strcpy(b.bytes, "x")); }, "@0"},

    // --- TAVI_strncpy: no padding, unterminated when the count runs out
    {"strncpy hello count 3 writes hel and no NUL",
     [] { Buffer b; TAVI_strncpy(b.bytes, "hello", 3); return b.all(); }, bytes("hel#######", 10)},
    {"strncpy hello count 10 writes one NUL, rest untouched",
     [] { Buffer b; TAVI_strncpy(b.bytes, "hello", 10); return b.all(); }, bytes("hello\0####", 10)},
    {"strncpy count exactly the length leaves it unterminated",
     [] { Buffer b; TAVI_strncpy(b.bytes, "hello", 5); return b.all(); }, bytes("hello#####", 10)},
    {"strncpy count 0 copies nothing",
     [] { Buffer b; TAVI_strncpy(b.bytes, "hello", 0); return b.all(); }, bytes("##########", 10)},
    {"strncpy negative count copies all with the NUL",
     [] { Buffer b; TAVI_strncpy(b.bytes, "hello", -1); return b.all(); }, bytes("hello\0####", 10)},
    {"strncpy returns the destination",
     [] { Buffer b; return at(b.bytes, TAVI_strncpy(b.bytes, "ab", 1)); }, "@0"},

    // --- TAVI_strcat, TAVI_strncat
    {"strcat appends over the NUL",
     [] { Buffer b("ab"); TAVI_strcat(b.bytes, "cd"); return b.all(); }, bytes("abcd\0#####", 10)},
    {"strcat onto empty",
     [] { Buffer b(""); Outcome result = at(b.bytes, TAVI_strcat(b.bytes, "x")); return result + b.all(); },
     bytes("@0x\0########", 12)},
    {"strncat xyz onto ab count 2 gives abxy and a NUL",
     [] { Buffer b("ab"); TAVI_strncat(b.bytes, "xyz", 2); return b.all(); }, bytes("abxy\0#####", 10)},
    {"strncat stops after the source's NUL",
     [] { Buffer b("ab"); TAVI_strncat(b.bytes, "xy", 5); return b.all(); }, bytes("abxy\0#####", 10)},
    {"strncat count equal to the length terminates once",
     [] { Buffer b("ab"); TAVI_strncat(b.bytes, "xyz", 3); return b.all(); }, bytes("abxyz\0####", 10)},
    {"strncat count 0 writes nothing, not even a NUL",
     [] { Buffer b("ab"); TAVI_strncat(b.bytes, "xyz", 0); return b.all(); }, bytes("ab\0#######", 10)},
    {"strncat negative count appends all",
     [] { Buffer b("ab"); TAVI_strncat(b.bytes, "xyz", -7); return b.all(); }, bytes("abxyz\0####", 10)},
    {"strncat returns the destination",
     [] { Buffer b("a"); return at(b.bytes, TAVI_strncat(b.bytes, "b", 1)); }, "@0"},

    // --- TAVI_tolower, TAVI_strupr
    {"tolower A", [] { return num(TAVI_tolower('A')); }, num('a')},
    {"tolower Z", [] { return num(TAVI_tolower('Z')); }, num('z')},
    {"tolower leaves a", [] { return num(TAVI_tolower('a')); }, num('a')},
    {"tolower leaves @ and [", [] { return num(TAVI_tolower('@')) + num(TAVI_tolower('[')); }, num('@') + num('[')},
    {"tolower 0xC9 returns -55 (no Latin-1 folding)", [] { return num(TAVI_tolower(0xC9)); }, "-55"},
    {"tolower takes the low 8 bits", [] { return num(TAVI_tolower(0x141)); }, num('a')},
    {"tolower of -1 is -1", [] { return num(TAVI_tolower(-1)); }, "-1"},
    {"strupr folds ASCII only, in place",
     [] { char t[] = "aZ\xE9z1{"; Outcome result = at(t, TAVI_strupr(t)); return result + t; }, "@0AZ\xE9Z1{"},

    // --- TAVI_strcmp: signed bytes
    {"strcmp equal", [] { return num(TAVI_strcmp("abc", "abc")); }, "0"},
    {"strcmp first difference", [] { return num(TAVI_strcmp("abc", "abd")); }, "-1"},
    {"strcmp a shorter", [] { return num(TAVI_strcmp("ab", "abc")); }, num(-'c')},
    {"strcmp b shorter", [] { return num(TAVI_strcmp("abc", "ab")); }, num('c')},
    {"strcmp 0xE9 against a is negative (-23 - 97)", [] { return num(TAVI_strcmp("\xE9", "a")); }, "-120"},
    {"strcmp a against 0x80 (97 + 128)", [] { return num(TAVI_strcmp("a", "\x80")); }, "225"},
    {"strcmp empty texts", [] { return num(TAVI_strcmp("", "")); }, "0"},

    // --- TAVI_strncmp: the first pair always compared
    {"strncmp abc abd count 2", [] { return num(TAVI_strncmp("abc", "abd", 2)); }, "0"},
    {"strncmp abc abd count 3", [] { return num(TAVI_strncmp("abc", "abd", 3)); }, "-1"},
    {"strncmp count 0 still compares x and a", [] { return num(TAVI_strncmp("x", "a", 0)); }, "23"},
    {"strncmp negative count compares the first pair only", [] { return num(TAVI_strncmp("ab", "ac", -5)); }, "0"},
    {"strncmp count 1 stops after one pair", [] { return num(TAVI_strncmp("ab", "ac", 1)); }, "0"},
    {"strncmp stops at a's NUL before the count", [] { return num(TAVI_strncmp("ab", "abc", 10)); }, num(-'c')},
    {"strncmp signed bytes", [] { return num(TAVI_strncmp("\xFF", "\x01", 4)); }, "-2"},

    // --- TAVI_stricmp, TAVI_strnicmp: folded differences
    {"stricmp ignores ASCII case", [] { return num(TAVI_stricmp("HeLLo", "hEllO")); }, "0"},
    {"stricmp difference of folded bytes", [] { return num(TAVI_stricmp("ABC", "abd")); }, "-1"},
    {"stricmp folds before comparing with [", [] { return num(TAVI_stricmp("A", "[")); }, num('a' - '[')},
    {"stricmp does not fold 0xC9 to 0xE9", [] { return num(TAVI_stricmp("\xC9", "\xE9")); }, num(-55 - -23)},
    {"stricmp a shorter", [] { return num(TAVI_stricmp("Ab", "aBc")); }, num(-'c')},
    {"strnicmp count 2", [] { return num(TAVI_strnicmp("ABx", "aby", 2)); }, "0"},
    {"strnicmp count 3", [] { return num(TAVI_strnicmp("ABx", "aby", 3)); }, "-1"},
    {"strnicmp count 0 compares the first folded pair", [] { return num(TAVI_strnicmp("X", "a", 0)); }, "23"},
    {"strnicmp count 0 equal first pair", [] { return num(TAVI_strnicmp("Xa", "xb", 0)); }, "0"},

    // --- TAVI_strchr
    {"strchr finds the first", [] { const char* t = "abcb"; return at(t, TAVI_strchr(t, 'b')); }, "@1"},
    {"strchr of abc for 0 returns null", [] { const char* t = "abc"; return at(t, TAVI_strchr(t, 0)); }, "null"},
    {"strchr missing", [] { const char* t = "abc"; return at(t, TAVI_strchr(t, 'z')); }, "null"},
    {"strchr byte 0xE9 as -23", [] { const char* t = "a\xE9"; return at(t, TAVI_strchr(t, -23)); }, "@1"},
    {"strchr byte 0xE9 as 233 does not match", [] { const char* t = "a\xE9"; return at(t, TAVI_strchr(t, 0xE9)); },
     "null"},

    // --- TAVI_memcmp
    {"memcmp 0x01 against 0xFF gives 2", [] { return num(TAVI_memcmp("\x01", "\xFF", 1)); }, "2"},
    {"memcmp 0xFF against 0x01 gives -2", [] { return num(TAVI_memcmp("\xFF", "\x01", 1)); }, "-2"},
    {"memcmp 0x80 against 0x00 gives -128", [] { return num(TAVI_memcmp("\x80", "", 1)); }, "-128"},
    {"memcmp goes past NULs", [] { return num(TAVI_memcmp("a\0b", "a\0c", 3)); }, "-1"},
    {"memcmp equal", [] { return num(TAVI_memcmp("abc", "abc", 3)); }, "0"},
    {"memcmp stops at count", [] { return num(TAVI_memcmp("abX", "abY", 2)); }, "0"},
    {"memcmp count 0", [] { return num(TAVI_memcmp("a", "b", 0)); }, "0"},
    {"memcmp negative count", [] { return num(TAVI_memcmp("a", "b", -3)); }, "0"},

    // --- TAVI_strstr
    {"strstr abcabc for ca is the third byte", [] { const char* t = "abcabc"; return at(t, TAVI_strstr(t, "ca")); },
     "@2"},
    {"strstr empty pattern gives the text", [] { const char* t = "abcabc"; return at(t, TAVI_strstr(t, "")); }, "@0"},
    {"strstr empty pattern in empty text", [] { const char* t = ""; return at(t, TAVI_strstr(t, "")); }, "@0"},
    {"strstr at the very end", [] { const char* t = "abc"; return at(t, TAVI_strstr(t, "bc")); }, "@1"},
    {"strstr missing", [] { const char* t = "abcabc"; return at(t, TAVI_strstr(t, "cb")); }, "null"},
    {"strstr pattern longer than the text", [] { const char* t = "ab"; return at(t, TAVI_strstr(t, "abc")); },
     "null"},
    {"strstr first of overlapping matches", [] { const char* t = "aaaa"; return at(t, TAVI_strstr(t, "aa")); },
     "@0"},
    {"strstr in empty text", [] { const char* t = ""; return at(t, TAVI_strstr(t, "a")); }, "null"},

    // --- TAVI_memmove
    {"memmove up, overlapping",
     [] { char t[11]; memcpy(t, kOverlap, 11); TAVI_memmove(t + 2, t, 6); return Outcome(t); }, "0101234589"},
    {"memmove down, overlapping",
     [] { char t[11]; memcpy(t, kOverlap, 11); TAVI_memmove(t, t + 2, 6); return Outcome(t); }, "2345676789"},
    {"memmove onto itself",
     [] { char t[11]; memcpy(t, kOverlap, 11); TAVI_memmove(t, t, 10); return Outcome(t); }, "0123456789"},
    {"memmove count 0 copies nothing",
     [] { char t[11]; memcpy(t, kOverlap, 11); TAVI_memmove(t, t + 5, 0); return Outcome(t); }, "0123456789"},
    {"memmove negative count copies nothing",
     [] { char t[11]; memcpy(t, kOverlap, 11); TAVI_memmove(t, t + 5, -4); return Outcome(t); }, "0123456789"},
    {"memmove returns the destination",
     [] { char t[4] = "abc"; return at(t, static_cast<char*>(TAVI_memmove(t + 1, t, 2))); }, "@1"},

    // --- TAVI_eatwhite
    {"eatwhite skips space, tab, line feed",
     [] { char t[] = " \t\nx"; return at(t, TAVI_eatwhite(t)); }, "@3"},
    {"eatwhite keeps a carriage return", [] { char t[] = "\rx"; return at(t, TAVI_eatwhite(t)); }, "@0"},
    {"eatwhite stops at the NUL", [] { char t[] = "  "; return at(t, TAVI_eatwhite(t)); }, "@2"},
    {"eatwhite keeps vertical tab and form feed", [] { char t[] = "\v\fx"; return at(t, TAVI_eatwhite(t)); }, "@0"},

    // --- TAVI_atoi: every byte a digit, 32-bit wrap
    {"atoi 123", [] { return num(TAVI_atoi("123")); }, "123"},
    {"atoi -5 counts the sign as a digit", [] { return num(TAVI_atoi("-5")); }, "-25"},
    {"atoi space 7", [] { return num(TAVI_atoi(" 7")); }, "-153"},
    {"atoi empty", [] { return num(TAVI_atoi("")); }, "0"},
    {"atoi null", [] { return num(TAVI_atoi(nullptr)); }, "0"},
    {"atoi does not stop at a letter", [] { return num(TAVI_atoi("12a")); }, num(49 + 20 + 100)},
    {"atoi leading zeros", [] { return num(TAVI_atoi("007")); }, "7"},
    {"atoi wraps past 2^31", [] { return num(TAVI_atoi("2147483648")); }, "-2147483648"},
    {"atoi wraps at 2^32", [] { return num(TAVI_atoi("4294967297")); }, "1"},
    {"atoi byte 0xE9 reads as -23", [] { return num(TAVI_atoi("\xE9")); }, num(-23 - '0')},
};

TEST(StringHelpers, Table) {
    for (const Case& row : kCases) {
        // The closure runs here, not when the table is built, and just once per row.
        Outcome got = row.run();
        // EXPECT lets the remaining rows run after a mismatch, so one run lists all the rows that
        // fail. Both sides go through shown to keep control bytes and bytes above 127 readable in
        // the message.
        EXPECT_EQ(shown(got), shown(row.expected)) << "row: " << row.what;
    }
}

// TAVI_strdup needs a pool; its rows are the pool's side of the same table.
TEST(StringHelpers, StrdupFromThePool) {
    // A pool local to this test, so its byte count changes through nothing but the calls made
    // here. Both copies have to be freed before it goes out of scope.
    TAVI::MemPool pool;
    pool.bytesInUse = pool.bytesInUsePeak = 0;  // MemPool() leaves the statistics to the host
    // The second member is the pool; the first can stay null because TAVI_strdup does not need it
    // here.
    EngineGlobals globals = {nullptr, &pool};
    // The global is shared with the rest of the program, so its earlier value is kept for the last
    // line of the test.
    EngineGlobals* saved = TAVI::gGlobal;
    TAVI::gGlobal = &globals;

    // Taken before the copy, so that the checks below measure a difference rather than an absolute
    // count.
    int before = pool.bytesInUse;
    char* copy = TAVI_strdup("hello");
    ASSERT_NE(copy, nullptr);
    EXPECT_STREQ(copy, "hello");
    // "hello" takes five characters and a NUL. The pool counts the bytes requested, without any
    // overhead of its own, which is what makes the exact figure of 6 valid.
    EXPECT_EQ(pool.bytesInUse, before + 6) << "strlen + 1 bytes from the pool";
    // The copy belongs to the caller and goes back to the pool it came from, not to the C
    // library's free. The count must then return to where it was.
    pool.free(copy, "test_string", __LINE__, 0);
    EXPECT_EQ(pool.bytesInUse, before);

    char* empty = TAVI_strdup("");
    // An empty text still gives a real allocation of one byte for the NUL, so null remains a sign
    // of failure and the result has to be freed like any other.
    ASSERT_NE(empty, nullptr);
    EXPECT_STREQ(empty, "");
    pool.free(empty, "test_string", __LINE__, 0);

    // Without engine globals there is no pool to take memory from, and the call must answer with
    // null instead of following the null pointer.
    TAVI::gGlobal = nullptr;
    EXPECT_EQ(TAVI_strdup("no pool"), nullptr);
    // Comes last, since it replaces the null that the call above depends on and ends the use of
    // the local globals before they go out of scope.
    TAVI::gGlobal = saved;
}

}  // namespace
