// Text for people and for documents: how tavi-host reads the bytes it is
// given (names from collections, stream titles, addresses) and how it shows
// them on a terminal, in a pipe or in a JSON document.
//
// Every string is read the same way everywhere: a well-formed UTF-8
// sequence is that character; any other byte is taken as a Latin-1
// character (what internet-radio servers send when they do not send UTF-8).
// So the text output and the JSON output of one run name the same
// characters.
//
// Threads: the functions are pure, except that the output encoding is set
// once at start (setOutputEncoding) before any thread runs.
#ifndef TAVI_HOST_TEXT_H
#define TAVI_HOST_TEXT_H

#include <cstddef>
#include <string>

namespace TAVIHost {

// The length of the well-formed UTF-8 sequence that starts at s[i] (1 to
// 4; overlong forms, surrogates and code points past U+10FFFF are not
// well-formed), 0 when none starts there or i is past the end.
size_t utf8SequenceLength(const std::string& s, size_t i);

// The next character of s at *i, as the rule above reads it; advances *i
// past it. *i must be below s.size().
unsigned long nextCharacter(const std::string& s, size_t* i);

// s as UTF-8: valid sequences as they are, other bytes converted from Latin-1.
std::string toUtf8(const std::string& s);

// Appends code point cp (below 0x110000, not a surrogate) as UTF-8.
void appendUtf8(std::string* out, unsigned long cp);

// Whether text output may carry UTF-8: set from the locale's character set
// (LC_CTYPE, as the environment gives it) by setOutputEncodingFromLocale,
// once in main; tests of the helpers set it directly.
void setOutputUtf8(bool utf8);
void setOutputEncodingFromLocale();
bool outputUtf8();

// A string fit for a terminal line: control characters (C0, DEL and C1)
// become '?', so that no name or title can send escape sequences; other
// characters pass as UTF-8 when the output is UTF-8 and become one '?' each
// otherwise. Longer than `width` characters, it is cut to width - 3 and
// "..." is added.
std::string printable(const std::string& s, size_t width);

// The address as messages and reports show it: the credentials of the
// address itself ("user:password@" or a lone "token@", up to the last "@"
// of the authority, as the library reads it) masked: "user:***@" and
// "***@". The separator after the scheme may be "://", ":\\" or missing;
// a "://" later on (in a query) does not mislead it. A string without
// credentials comes back as it is. `unreadable`: for an address the
// library refused, whose authority may not end where it looks (a "/" typed
// into a password): the credentials run to the last "@" before the query.
std::string maskCredentials(const std::string& url, bool unreadable = false);

}  // namespace TAVIHost

#endif
