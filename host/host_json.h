// The one JSON writer of tavi-host: every --json document is built with it,
// so all of them share one layout and one reading of strings.
//
// Strings: valid UTF-8 passes as it is, any other byte is taken as a
// Latin-1 character and converted (see host_text.h); '"', '\' and control
// characters are escaped. So any name, title or path gives a valid
// document.
//
// Layout: the members of the outermost container one per line, indented by
// two; an array among them has its elements one per line too
// (indented by four) when they are containers themselves, and inline
// otherwise; everything deeper is inline: `"key": value, "key": value`.
//
// Use: begin and end containers in a well-nested order; inside an object
// every value is preceded by key(). A misuse (a value without a key in an
// object, an end without a begin) is a programming error: it is caught by
// an assertion in debug builds, and text() then is not a valid document.
//
// Threads: one writer is used by one thread.
#ifndef TAVI_HOST_JSON_H
#define TAVI_HOST_JSON_H

#include <cstdio>
#include <string>
#include <type_traits>
#include <vector>

namespace TAVIHost {

class JsonWriter {
public:
    JsonWriter& beginObject();
    JsonWriter& endObject();
    JsonWriter& beginArray();
    JsonWriter& endArray();
    JsonWriter& key(const std::string& name);

    JsonWriter& value(const std::string& text);
    JsonWriter& value(const char* text);  // null pointer: null
    JsonWriter& value(bool b);
    template <class T, typename std::enable_if<std::is_integral<T>::value && !std::is_same<T, bool>::value, int>::type = 0>
    JsonWriter& value(T n) {
        return raw(std::is_signed<T>::value ? std::to_string(static_cast<long long>(n))
                                            : std::to_string(static_cast<unsigned long long>(n)));
    }
    // A number with `decimals` digits after the point; NaN and infinities,
    // which JSON cannot hold, are written as null.
    JsonWriter& number(double x, int decimals);
    JsonWriter& null();

    // key(name) then value(v).
    template <class T>
    JsonWriter& field(const std::string& name, const T& v) {
        key(name);
        return value(v);
    }

    // The document so far; once the outermost container is ended, it is
    // complete and ends with a newline.
    const std::string& text() const { return text_; }
    bool complete() const { return done_; }
    // Writes text() to `out` and flushes it; false when that fails.
    bool print(std::FILE* out = stdout) const;

    // The string as a JSON literal, quotes included.
    static std::string quote(const std::string& s);

private:
    struct Level {
        bool object;
        bool lines;   // elements one per line
        int count;    // elements so far
        bool keyed;   // object: a key waits for its value
    };
    JsonWriter& raw(const std::string& token);
    void beforeValue(bool container);
    JsonWriter& end(bool object);
    void newline(size_t depth);

    std::string text_;
    std::vector<Level> levels_;
    bool done_ = false;
};

}  // namespace TAVIHost

#endif
