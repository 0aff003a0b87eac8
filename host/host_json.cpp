#include "host_json.h"

#include <cassert>
#include <cmath>

#include "host_text.h"

namespace TAVIHost {

std::string JsonWriter::quote(const std::string& s) {
    std::string out = "\"";
    char hex[8];
    for (size_t i = 0; i < s.size();) {
        // A byte that starts no UTF-8 sequence is a Latin-1 character,
        // written as its escape: the document then shows, for a title that
        // came in Latin-1, which characters were converted.
        const bool converted = utf8SequenceLength(s, i) == 0;
        const unsigned long cp = nextCharacter(s, &i);
        if (cp == '"' || cp == '\\') {
            out += '\\';
            out += static_cast<char>(cp);
        } else if (cp == '\n') {
            out += "\\n";
        } else if (cp == '\t') {
            out += "\\t";
        } else if (converted || cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp < 0xA0)) {
            // C0 controls must be escaped in JSON; DEL and C1 are too, so
            // that a document shown on a terminal carries no control sequence.
            std::snprintf(hex, sizeof hex, "\\u%04lx", cp);
            out += hex;
        } else {
            appendUtf8(&out, cp);
        }
    }
    out += '"';
    return out;
}

void JsonWriter::newline(size_t depth) {
    text_ += '\n';
    text_.append(depth * 2, ' ');
}

void JsonWriter::beforeValue(bool container) {
    assert(!done_);
    if (levels_.empty()) return;
    Level& level = levels_.back();
    if (level.object) {
        assert(level.keyed);
        level.keyed = false;
        return;  // key() placed the separator
    }
    // An array at depth one learns its layout from its first element.
    if (level.count == 0 && levels_.size() == 2 && container) level.lines = true;
    if (level.count > 0) text_ += level.lines ? "," : ", ";
    if (level.lines) newline(levels_.size());
    ++level.count;
}

JsonWriter& JsonWriter::key(const std::string& name) {
    assert(!levels_.empty() && levels_.back().object && !levels_.back().keyed);
    Level& level = levels_.back();
    if (level.count > 0) text_ += level.lines ? "," : ", ";
    if (level.lines) newline(levels_.size());
    ++level.count;
    level.keyed = true;
    text_ += quote(name);
    text_ += ": ";
    return *this;
}

JsonWriter& JsonWriter::beginObject() {
    beforeValue(true);
    text_ += '{';
    levels_.push_back(Level{true, levels_.empty(), 0, false});
    return *this;
}

JsonWriter& JsonWriter::beginArray() {
    beforeValue(true);
    text_ += '[';
    levels_.push_back(Level{false, levels_.empty(), 0, false});
    return *this;
}

JsonWriter& JsonWriter::end(bool object) {
    assert(!levels_.empty() && levels_.back().object == object && !levels_.back().keyed);
    if (levels_.empty()) return *this;
    const Level level = levels_.back();
    levels_.pop_back();
    if (level.lines && level.count > 0) newline(levels_.size());
    text_ += object ? '}' : ']';
    if (levels_.empty()) {
        text_ += '\n';
        done_ = true;
    }
    return *this;
}

JsonWriter& JsonWriter::endObject() { return end(true); }
JsonWriter& JsonWriter::endArray() { return end(false); }

JsonWriter& JsonWriter::raw(const std::string& token) {
    beforeValue(false);
    text_ += token;
    if (levels_.empty()) {
        text_ += '\n';
        done_ = true;
    }
    return *this;
}

JsonWriter& JsonWriter::value(const std::string& text) { return raw(quote(text)); }
JsonWriter& JsonWriter::value(const char* text) { return text ? raw(quote(text)) : null(); }
JsonWriter& JsonWriter::value(bool b) { return raw(b ? "true" : "false"); }
JsonWriter& JsonWriter::null() { return raw("null"); }

JsonWriter& JsonWriter::number(double x, int decimals) {
    if (!std::isfinite(x)) return null();
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals < 0 ? 0 : decimals > 17 ? 17 : decimals, x);
    return raw(text);
}

bool JsonWriter::print(std::FILE* out) const {
    return std::fwrite(text_.data(), 1, text_.size(), out) == text_.size() && std::fflush(out) == 0;
}

}  // namespace TAVIHost
