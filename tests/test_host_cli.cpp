// The tavi-host program, run as a user runs it: extraction of the demo
// collection must give WAV files holding exactly the collection's sample
// bytes and loops; info must describe it (as a table and as valid JSON);
// failures must give their documented exit codes; and no wave name may
// place or replace a file it should not.
#include <gtest/gtest.h>

#ifndef TAVI_HOST_PROGRAM

// Built in place of every other test when TAVI_HOST_PROGRAM is not defined. Skipping keeps the
// suite visible in the report instead of letting it vanish or count as a pass.
TEST(HostCli, Skipped) { GTEST_SKIP() << "tavi-host is not built here (no libsndfile)"; }

#else

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "host_run.h"

namespace fs = std::filesystem;

namespace {

using hostrun::Outcome;
using hostrun::slurp;
using hostrun::Start;

// Replaces whatever the file held, since opening for output truncates it. Binary mode writes the
// bytes as given, NULs included, which the damaged and hand-built collections need.
void spit(const fs::path& p, const std::string& bytes) {
    std::ofstream out(p, std::ios::binary);
    out << bytes;
}

// Reads four bytes, lowest first: 78 56 34 12 gives 0x12345678. The unsigned view keeps bytes of
// 0x80 and up from sign-extending, and the cast on the top byte keeps its shift out of the sign
// bit of an int. The caller must make sure that at + 4 lies within the string.
uint32_t le32(const std::string& s, size_t at) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(s.data() + at);
    return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t(p[3]) << 24);
}
uint16_t le16(const std::string& s, size_t at) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(s.data() + at);
    return uint16_t(p[0] | (p[1] << 8));
}

// --- A reading of DLS and WAV files independent of the codec: a plain RIFF
// walk that collects each chunk's body by path.

struct Chunk {
    std::string id;
    std::string body;
};

// Walks the children of the list body [begin, end) and calls `visit` for
// every leaf chunk with the list types above it.
template <class Visit>
void walk(const std::string& file, size_t begin, size_t end, std::vector<std::string>& lists, Visit visit) {
    size_t at = begin;
    // A chunk needs its full 8-byte header (id and size) inside the range, so a shorter tail is
    // ignored.
    while (at + 8 <= end) {
        std::string id = file.substr(at, 4);
        uint32_t size = le32(file, at + 4);
        // A chunk claiming more bytes than its parent has left ends the walk of this list. Chunks
        // visited before it stay reported, so a cut file yields what came whole.
        if (at + 8 + size > end) break;
        if (id == "LIST" || id == "RIFF") {
            // The list type is pushed before the descent and popped after it, so `visit` sees the
            // enclosing types with the outermost first. Children start at at + 12, past the id,
            // the size and the four type bytes, while the end still counts from the body's start
            // at at + 8.
            lists.push_back(file.substr(at + 8, 4));
            walk(file, at + 12, at + 8 + size, lists, visit);
            lists.pop_back();
        } else {
            visit(lists, Chunk{id, file.substr(at + 8, size)});
        }
        // RIFF pads odd bodies to an even length without counting the pad in the size: a body of 5
        // bytes moves on by 8 + 5 + 1 = 14. Without the pad every later chunk would be read one
        // byte off.
        at += 8 + size + (size & 1);
    }
}

// What the expected side of a comparison knows about one wave. The loop is kept as start and
// length, as the DLS wsmp chunk stores it, whereas Wav keeps start and end, so the two need
// converting before they are compared.
struct DemoWave {
    std::string name;
    uint16_t tag, channels, bits;
    uint32_t rate;
    std::string data;
    bool looped = false;
    uint32_t loopStart = 0, loopLength = 0;
};

// The waves of a DLS file in pool order, as its chunks say: each "wave"
// list's fmt, data, wsmp and INFO/INAM, wherever the list stands.
void parseWave(const std::string& f, size_t begin, size_t end, DemoWave& w) {
    // walk needs this stack for its own descent; the visitor ignores it, because inside one wave
    // list the chunk ids alone tell the fields apart.
    std::vector<std::string> lists;
    walk(f, begin, end, lists, [&](const std::vector<std::string>&, const Chunk& c) {
        if (c.id == "fmt ") {
            w.tag = le16(c.body, 0);
            w.channels = le16(c.body, 2);
            w.rate = le32(c.body, 4);
            w.bits = le16(c.body, 14);
        } else if (c.id == "data") {
            w.data = c.body;
        } else if (c.id == "wsmp" && le32(c.body, 16) > 0) {
            // The loop records follow a header whose own size is the first field of wsmp, so they
            // are found through that size and not at a fixed place. With a header of 20 bytes the
            // start is read at 28 and the length at 32. Only the first loop is taken, and a count
            // of 0 leaves looped false.
            w.looped = true;
            w.loopStart = le32(c.body, le32(c.body, 0) + 8);
            w.loopLength = le32(c.body, le32(c.body, 0) + 12);
        } else if (c.id == "INAM") {
            // The name ends at the first NUL. If there is none, find returns npos and substr takes
            // the whole body.
            w.name = c.body.substr(0, c.body.find('\0'));
        }
    });
}

// Searches depth first for "wave" lists, so they come out in file order, which the tests use as
// the wave index. It goes into every other list but not into a wave, whose contents belong to
// parseWave. A size of at least 4 is required first so that the list type lies inside the chunk.
void findWaves(const std::string& f, size_t begin, size_t end, std::vector<DemoWave>& waves) {
    for (size_t at = begin; at + 8 <= end;) {
        uint32_t size = le32(f, at + 4);
        if (at + 8 + size > end) break;
        if (f.compare(at, 4, "LIST") == 0 && size >= 4) {
            if (f.compare(at + 8, 4, "wave") == 0) {
                waves.emplace_back();
                // The reference to the new last element stays valid during the call because
                // parseWave never adds to the vector.
                parseWave(f, at + 12, at + 8 + size, waves.back());
            } else {
                findWaves(f, at + 12, at + 8 + size, waves);
            }
        }
        at += 8 + size + (size & 1);
    }
}

std::vector<DemoWave> dlsWaves(const std::string& file) {
    std::vector<DemoWave> waves;
    // Starts after the 12 bytes of the outer RIFF id, size and form type. A file shorter than that
    // gives no waves, as the loop condition fails at once.
    findWaves(file, 12, file.size(), waves);
    return waves;
}

struct Wav {
    uint16_t tag = 0, channels = 0, bits = 0;
    uint32_t rate = 0;
    std::string data;
    // Kept apart from the loop count, so that a missing smpl chunk can be told from one that is
    // present with no loops; the demo test demands the chunk even for unlooped waves.
    bool hasSmpl = false;
    uint32_t loops = 0, loopStart = 0, loopEnd = 0;
};

// Uses EXPECT here because gtest's ASSERT macros return without a value and so cannot stand in a
// function returning Wav. A wrong signature is therefore recorded while reading goes on, and
// fields whose chunks are absent keep their zero defaults.
Wav readWav(const std::string& file) {
    Wav w;
    EXPECT_EQ("RIFF", file.substr(0, 4));
    EXPECT_EQ("WAVE", file.substr(8, 4));
    std::vector<std::string> lists;
    walk(file, 12, file.size(), lists, [&](const std::vector<std::string>&, const Chunk& c) {
        if (c.id == "fmt ") {
            w.tag = le16(c.body, 0);
            w.channels = le16(c.body, 2);
            w.rate = le32(c.body, 4);
            w.bits = le16(c.body, 14);
        } else if (c.id == "data") {
            w.data = c.body;
        } else if (c.id == "smpl") {
            w.hasSmpl = true;
            // The loop count stands at byte 28 of the smpl body and the loop records start at 36.
            // Within a record the start is at +8 and the end at +12, so the first loop is read at
            // 44 and 48. Only that first loop is kept.
            w.loops = le32(c.body, 28);
            if (w.loops > 0) {
                w.loopStart = le32(c.body, 36 + 8);
                w.loopEnd = le32(c.body, 36 + 12);
            }
        }
    });
    return w;
}

// --- A minimal DLS writer for collections with chosen wave names.
struct Writer {
    std::string out;
    // Offsets of the size fields of chunks begun but not yet ended, innermost last. Every begin
    // needs its end in nested order, or the sizes are patched into the wrong chunk.
    std::vector<size_t> open;
    void u16(uint16_t v) { out += char(v & 0xFF); out += char(v >> 8); }
    void u32(uint32_t v) { u16(v & 0xFFFF); u16(v >> 16); }
    // Writes the id, remembers where the size goes and puts 0 there until end knows it. The
    // optional type of a LIST or RIFF is written after the size field, so it counts as part of the
    // body.
    void begin(const char* id, const char* type = nullptr) {
        out.append(id, 4);
        open.push_back(out.size());
        u32(0);
        if (type) out.append(type, 4);
    }
    void end() {
        size_t at = open.back();
        open.pop_back();
        // The body is everything after the 4-byte size field. For colh, begun at offset 12, the
        // field is at 16 and one u32 brings the output to 24 bytes, so the size is 24 - 16 - 4 =
        // 4.
        uint32_t size = uint32_t(out.size() - at - 4);
        for (int i = 0; i < 4; ++i) out[at + i] = char(size >> (8 * i));
        // The pad byte is added after the size is fixed, so this chunk does not count it but the
        // enclosing one, ended later, does. That matches how walk steps over it.
        if (size & 1) out += '\0';
    }
};

// One wave of a written collection: 16-bit PCM with the given layout.
struct WavePlan {
    std::string name;
    uint16_t channels = 1;
    uint32_t rate = 8000;
    std::string data = std::string("\x78\x56\x34\x12", 4);
};

// Builds a small DLS file in memory: one instrument with no regions, a pool table, then the waves
// in the given order. The position in `waves` is the index the tests expect in messages and file
// names.
std::string collectionWith(const std::vector<WavePlan>& waves) {
    Writer w;
    w.begin("RIFF", "DLS ");
    w.begin("colh"); w.u32(1); w.end();
    w.begin("LIST", "lins");
    w.begin("LIST", "ins ");
    w.begin("insh"); w.u32(0); w.u32(0); w.u32(0); w.end();
    w.end();
    w.end();
    w.begin("ptbl"); w.u32(8); w.u32(uint32_t(waves.size()));
    // Each pool entry is written as offset 0, not as the wave's real position. The single
    // instrument has no regions that would reach a wave through this table.
    for (size_t i = 0; i < waves.size(); ++i) w.u32(0);
    w.end();
    w.begin("LIST", "wvpl");
    for (const WavePlan& plan : waves) {
        w.begin("LIST", "wave");
        w.begin("fmt "); w.u16(1); w.u16(plan.channels); w.u32(plan.rate);
        // Bytes per second and bytes per frame follow from 16-bit samples: 2000 channels give
        // frames of 4000 bytes. The cast to 16 bits holds only up to 32767 channels.
        w.u32(plan.rate * 2u * plan.channels); w.u16(uint16_t(2 * plan.channels)); w.u16(16); w.end();
        w.begin("data"); w.out += plan.data; w.end();
        w.begin("LIST", "INFO");
        w.begin("INAM"); w.out += plan.name; w.out += '\0'; w.end();
        w.end();
        w.end();
    }
    w.end();
    w.end();
    return w.out;
}

std::string collectionWithNames(const std::vector<std::string>& names) {
    std::vector<WavePlan> waves;
    for (const std::string& name : names) waves.push_back(WavePlan{name});
    return collectionWith(waves);
}

// --- A strict JSON syntax check (RFC 8259 grammar, strings as bytes).
struct Json {
    // A reference, not a copy, so the text must outlive the checker. After a failure `i` stays
    // near the byte that stopped it, which the tests print in their messages.
    const std::string& s;
    size_t i = 0;
    void ws() { while (i < s.size() && (s[i] == ' ' || s[i] == '\n' || s[i] == '\t' || s[i] == '\r')) ++i; }
    // Moves on only when the whole literal matches, so value can try one alternative after another
    // from the same position. Near the end of the text compare sees a shorter piece and simply
    // reports a mismatch.
    bool lit(const char* t) {
        size_t n = std::strlen(t);
        if (s.compare(i, n, t) != 0) return false;
        i += n;
        return true;
    }
    bool string() {
        if (i >= s.size() || s[i] != '"') return false;
        for (++i; i < s.size(); ++i) {
            // Held as unsigned because, where char is signed, a UTF-8 byte such as 0xC3 would be
            // negative and be refused as a control character by the test below. Bytes from 0x80 up
            // are accepted without checking that they form valid UTF-8.
            unsigned char c = s[i];
            if (c == '"') { ++i; return true; }
            if (c < 0x20) return false;
            if (c == '\\') {
                ++i;
                if (i >= s.size()) return false;
                if (s[i] == 'u') {
                    for (int k = 0; k < 4; ++k)
                        if (++i >= s.size() || !isxdigit(static_cast<unsigned char>(s[i]))) return false;
                } else if (!std::strchr("\"\\/bfnrt", s[i])) {
                    return false;
                }
            }
        }
        return false;
    }
    // Takes an optional minus and digits only. For 1.5 the scan stops at the point, and the caller
    // then fails because neither a comma, a closing bracket nor the end of the text stands there.
    bool number() {
        size_t start = i;
        if (i < s.size() && s[i] == '-') ++i;
        while (i < s.size() && isdigit(static_cast<unsigned char>(s[i]))) ++i;
        return i > start;
    }
    bool value() {
        ws();
        if (i >= s.size()) return false;
        bool ok;
        if (s[i] == '{') {
            ++i; ws();
            if (i < s.size() && s[i] == '}') { ++i; return true; }
            // The loop condition consumes the comma, so each further round must begin with a
            // string. A trailing comma as in {"a":1,} therefore fails at the brace instead of
            // being accepted.
            do {
                ws();
                if (!string()) return false;
                ws();
                if (i >= s.size() || s[i++] != ':') return false;
                if (!value()) return false;
                ws();
            } while (i < s.size() && s[i] == ',' && ++i);
            ok = i < s.size() && s[i++] == '}';
        } else if (s[i] == '[') {
            ++i; ws();
            if (i < s.size() && s[i] == ']') { ++i; return true; }
            // Works like the object loop: once a comma is consumed another value must follow, so
            // [1,] is refused. The empty array has to be handled beforehand, since value fails on
            // a closing bracket.
            do {
                if (!value()) return false;
                ws();
            } while (i < s.size() && s[i] == ',' && ++i);
            ok = i < s.size() && s[i++] == ']';
        } else if (s[i] == '"') {
            ok = string();
        } else {
            ok = lit("true") || lit("false") || lit("null") || number();
        }
        return ok;
    }
    // One value must use up the whole text apart from white space. Without the final comparison, a
    // message printed after a complete document would go unnoticed.
    bool document() { bool ok = value(); ws(); return ok && i == s.size(); }
};

class HostCli : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the generated name over the X characters, so this must be a writable
        // array and not a pointer to a literal. Each test gets a fresh directory, and TearDown
        // deletes it with all it holds.
        char name[] = "/tmp/tavi_cli_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(name));
        dir_ = name;
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Hands the scratch directory to hostrun::run with the arguments. HostileNamesStayInsideDir
    // counts every regular file under dir_ after a run, so a run must leave no regular file of its
    // own there.
    Outcome run(const std::vector<std::string>& args, const Start& start = Start()) {
        return hostrun::run(dir_, args, start);
    }

    // Regular files directly in `d`, by name.
    static std::map<std::string, fs::path> filesIn(const fs::path& d) {
        std::map<std::string, fs::path> files;
        // Entries are taken without looking at their type, so a leftover temporary file, a pipe or
        // a link is counted as well; the tests on replacement rely on that. The map sorts by name,
        // and with the three-digit prefix begin() is the lowest wave index.
        for (const auto& e : fs::directory_iterator(d)) files[e.path().filename().string()] = e.path();
        return files;
    }

    fs::path dir_;
    // The committed collection, shared by all the tests and only read by them. Anything to be
    // damaged or changed is first written as a copy into dir_.
    const std::string demo_ = std::string(TAVI_SOURCE_DIR) + "/examples/demo.dls";
};

TEST_F(HostCli, ExtractOfDemoGivesItsSampleBytesAndLoops) {
    fs::path out = dir_ / "demo";
    Outcome r = run({"extract", demo_, out.string()});
    ASSERT_EQ(0, r.code) << r.err;
    std::vector<DemoWave> waves = dlsWaves(slurp(demo_));
    ASSERT_EQ(6u, waves.size());
    std::map<std::string, fs::path> files = filesIn(out);
    // Equal counts are asserted before the loop because it indexes `waves` by the position of the
    // file; an extra file would run past the end.
    ASSERT_EQ(waves.size(), files.size());
    size_t i = 0;
    for (const auto& [name, path] : files) {  // sorted by name: by wave index
        const DemoWave& w = waves[i];
        SCOPED_TRACE(name);
        char prefix[8];
        std::snprintf(prefix, sizeof prefix, "%03zu-", i);
        // rfind with position 0 can match only at the start, so this asks whether the name begins
        // with the prefix, for example "004-" for the fifth file.
        EXPECT_EQ(0u, name.rfind(prefix, 0));
        Wav wav = readWav(slurp(path));
        EXPECT_EQ(w.tag, wav.tag);
        EXPECT_EQ(w.channels, wav.channels);
        EXPECT_EQ(w.rate, wav.rate);
        EXPECT_EQ(w.bits, wav.bits);
        // Compared with == inside EXPECT_TRUE so that a failure prints the two sizes and not the
        // whole sample data.
        EXPECT_TRUE(w.data == wav.data) << "sample bytes differ (" << w.data.size() << " vs " << wav.data.size() << ")";
        ASSERT_TRUE(wav.hasSmpl);
        EXPECT_EQ(w.looped ? 1u : 0u, wav.loops);
        if (w.looped) {
            EXPECT_EQ(w.loopStart, wav.loopStart);
            // A loop from 100 with length 50 covers samples 100 to 149, so the expected end is 100
            // + 50 - 1 = 149.
            EXPECT_EQ(w.loopStart + w.loopLength - 1, wav.loopEnd);  // smpl ends are inclusive
        }
        ++i;
    }
}

// On a terminal extract keeps one progress line, rewritten in place; into a
// pipe it lists the files it wrote, one per line, with no carriage returns.
TEST_F(HostCli, ProgressLineOnlyOnATerminal) {
    std::string dir = (dir_ / "tty").string();
    const hostrun::Screen tty = hostrun::runOnTerminal({"extract", demo_, dir});
    const std::string& screen = tty.text;
    const int status = tty.status;
    // `status` is the raw wait status, so a normal exit has to be established before the exit code
    // can be taken from it.
    ASSERT_TRUE(WIFEXITED(status)) << screen;
    EXPECT_EQ(0, WEXITSTATUS(status)) << screen;
    // Each step returns to the start of the line and clears it.
    EXPECT_NE(std::string::npos, screen.find("\r\033[Kextracting 1/6: 000-"));
    EXPECT_NE(std::string::npos, screen.find("\r\033[Kextracting 6/6: 005-"));
    EXPECT_NE(std::string::npos, screen.find("extracted 6 waves"));

    Outcome piped = run({"extract", demo_, (dir_ / "pipe").string()});
    ASSERT_EQ(0, piped.code);
    EXPECT_EQ(std::string::npos, piped.out.find('\r'));
    EXPECT_EQ(7, std::count(piped.out.begin(), piped.out.end(), '\n'));  // six files and the summary
}

TEST_F(HostCli, ExtractChosenWavesOnly) {
    // The indices are out of order and 3 is given twice. Two files must result, so a repeated wave
    // is written once and does not collide with itself as an existing file.
    Outcome r = run({"extract", demo_, dir_.string() + "/some", "--wave", "3", "--wave", "1", "--wave", "3"});
    ASSERT_EQ(0, r.code) << r.err;
    std::map<std::string, fs::path> files = filesIn(dir_ / "some");
    ASSERT_EQ(2u, files.size());
    EXPECT_EQ(0u, files.begin()->first.rfind("001-", 0));
    EXPECT_EQ(0u, files.rbegin()->first.rfind("003-", 0));
}

TEST_F(HostCli, InfoDescribesTheDemoAsTableAndJson) {
    std::vector<DemoWave> waves = dlsWaves(slurp(demo_));
    Outcome table = run({"info", demo_});
    ASSERT_EQ(0, table.code) << table.err;
    EXPECT_NE(std::string::npos, table.out.find("3 instruments, 6 waves"));
    for (const DemoWave& w : waves) EXPECT_NE(std::string::npos, table.out.find(w.name)) << w.name;

    Outcome json = run({"info", "--json", demo_});
    ASSERT_EQ(0, json.code) << json.err;
    Json check{json.out};
    EXPECT_TRUE(check.document()) << "invalid JSON near byte " << check.i << ":\n" << json.out;
    EXPECT_NE(std::string::npos, json.out.find("\"instruments\": 3"));
    // Looks for the raw name between quotes, which works only as long as the demo's names contain
    // nothing that JSON must escape. JsonEscapesEveryName covers the names that do.
    for (const DemoWave& w : waves) EXPECT_NE(std::string::npos, json.out.find("\"name\": \"" + w.name + "\""));
    EXPECT_NE(std::string::npos, json.out.find("\"format\": \"float32\""));
    EXPECT_NE(std::string::npos, json.out.find("\"loop\": null"));
}

TEST_F(HostCli, JsonEscapesEveryName) {
    std::string file = (dir_ / "names.dls").string();
    spit(file, collectionWithNames({"quote\" back\\slash", "ctl\x01\x1b[31m", "latin\xff\xfe",
                                    "utf8 Fl\xc3\xb6te", "bad \xc3\x28 seq", "surrogate \xed\xa0\x80"}));
    Outcome r = run({"info", "--json", file});
    ASSERT_EQ(0, r.code) << r.err;
    Json check{r.out};
    EXPECT_TRUE(check.document()) << "invalid JSON near byte " << check.i << ":\n" << r.out;
    for (const char* piece : {"quote\\\" back\\\\slash", "ctl\\u0001\\u001b[31m", "latin\\u00ff\\u00fe",
                              "utf8 Fl\xc3\xb6te", "bad \\u00c3( seq", "surrogate \\u00ed\\u00a0\\u0080"})
        EXPECT_NE(std::string::npos, r.out.find(piece)) << piece;
    // The table never passes control bytes to the terminal.
    Outcome table = run({"info", file});
    ASSERT_EQ(0, table.code);
    EXPECT_EQ(std::string::npos, table.out.find('\x1b'));
}

TEST_F(HostCli, FailuresGiveTheirExitCodes) {
    std::string demo = slurp(demo_);
    spit(dir_ / "text.dls", "this is not a collection, just some text\n");
    // The length of 16 is given because the literal contains NULs that would otherwise end it. The
    // file is 16 + 28 = 44 bytes, and its size field of 0x24 = 36 is right for that, so it is
    // refused for being a WAVE and not for being cut.
    spit(dir_ / "wave.wav", std::string("RIFF\x24\0\0\0WAVEfmt ", 16) + std::string(28, '\0'));
    // The start of the demo is intact, so it is recognised as a collection and must fail as
    // damaged (5), not as another kind of file (4). The 20-byte cut below keeps the 12-byte RIFF
    // header and one chunk header without its body.
    spit(dir_ / "half.dls", demo.substr(0, demo.size() / 2));
    spit(dir_ / "header.dls", demo.substr(0, 20));
    spit(dir_ / "empty.dls", "");
    // The demo has waves 0 to 5, so index 6 is the first one out of range. The two bad --wave
    // cases share the directory "y", whose absence is checked after the loop.
    struct Case {
        const char* label;
        std::vector<std::string> args;
        int code;
    } cases[] = {
        {"missing file", {"info", (dir_ / "absent.dls").string()}, 3},
        {"a directory", {"info", dir_.string()}, 3},
        {"plain text", {"info", (dir_ / "text.dls").string()}, 4},
        {"a WAV file", {"info", (dir_ / "wave.wav").string()}, 4},
        {"cut in half", {"info", (dir_ / "half.dls").string()}, 5},
        {"cut in the first chunk", {"extract", (dir_ / "header.dls").string(), (dir_ / "x").string()}, 5},
        {"empty file", {"info", (dir_ / "empty.dls").string()}, 4},
        {"no command", {}, 2},
        {"unknown command", {"play", demo_}, 2},
        {"unknown option", {"info", "--colour", demo_}, 2},
        {"wave out of range", {"extract", demo_, (dir_ / "y").string(), "--wave", "6"}, 2},
        {"wave not a number", {"extract", demo_, (dir_ / "y").string(), "--wave", "two"}, 2},
        {"plug-in missing", {"--plugin", (dir_ / "nowhere.so").string(), "info", demo_}, 1},
    };
    for (const Case& c : cases) {
        Outcome r = run(c.args);
        EXPECT_EQ(c.code, r.code) << c.label << ": " << r.err;
        EXPECT_FALSE(r.err.empty()) << c.label << ": no message";
    }
    // For a damaged collection the output directory may have been made but must hold nothing. A
    // bad --wave value is stricter: it must be refused before the directory is created at all.
    EXPECT_FALSE(fs::exists(dir_ / "x") && !fs::is_empty(dir_ / "x"));
    EXPECT_FALSE(fs::exists(dir_ / "y"));
}

// A file name is shown the way titles are: its control characters (here a
// window-title sequence and a colour change) reach the terminal as "?",
// never as themselves.
TEST_F(HostCli, NamesInMessagesCannotDriveTheTerminal) {
    const std::string hostile = "ev\x1b]2;pwned\a\x1b[31mil";
    // Each of the three control bytes, ESC, BEL and ESC, becomes one question mark, and the
    // printable rest of the sequences stays. The name thus remains recognisable in the message.
    const std::string shown = "ev?]2;pwned??[31mil";
    spit(dir_ / (hostile + ".dls"), "");
    spit(dir_ / (hostile + ".mp3"), "earlier");
    spit(dir_ / (hostile + ".dir"), "a file where a directory should be");
    struct Case {
        const char* label;
        std::vector<std::string> args;
        int code;
    } cases[] = {
        {"missing file", {"info", (dir_ / (hostile + ".absent")).string()}, 3},
        {"empty file", {"info", (dir_ / (hostile + ".dls")).string()}, 4},
        {"directory that is a file", {"extract", demo_, (dir_ / (hostile + ".dir")).string()}, 6},
        {"stream output exists", {"stream", "http://127.0.0.1:1/", "--out", (dir_ / (hostile + ".mp3")).string()}, 6},
        {"plug-in missing", {"--plugin", (dir_ / (hostile + ".so")).string(), "info", demo_}, 1},
        {"unknown option", {"info", "--" + hostile, demo_}, 2},
        {"unknown command", {hostile}, 2},
    };
    for (const Case& c : cases) {
        Outcome r = run(c.args);
        EXPECT_EQ(c.code, r.code) << c.label << ": " << r.err;
        // Both streams are searched, since either may reach the terminal. The next check then
        // makes sure the name was shown in its replaced form and not merely left out.
        EXPECT_EQ((r.out + r.err).find_first_of("\x1b\a"), std::string::npos) << c.label << ": " << r.err;
        EXPECT_NE(r.err.find(shown), std::string::npos) << c.label << ": " << r.err;
    }
}

// One reading of the command line for every command: options before or
// after the command, "--opt=value", unique prefixes, "--" ending the
// options; an option refused (exit 2) where it means nothing, wherever it
// stands.
TEST_F(HostCli, OptionsFollowGetoptConventionsEverywhere) {
    const std::string out = (dir_ / "waves").string();
    // Where several rules meet, the expected code tells which one won. After "--", --json is a
    // file name, so the result is 3 for a missing file and not a usage error; "--plug=" is
    // accepted as a prefix of --plugin and so fails with 1 when the library cannot be loaded.
    struct Case {
        std::vector<std::string> args;
        int code;
        const char* says;  // in standard output for 0, standard error otherwise
    } cases[] = {
        {{"--pool", "block", "info", demo_}, 0, "3 instruments, 6 waves"},
        {{"info", demo_, "--pool=block"}, 0, "3 instruments, 6 waves"},
        {{"--json", "info", demo_}, 0, "\"instruments\": 3"},
        {{"info", "--", demo_}, 0, "3 instruments"},
        {{"info", "--", "--json"}, 3, "--json: No such file"},
        {{"info", demo_, "--plug=" + (dir_ / "none.so").string()}, 1, "cannot load the codec plug-in"},
        {{"extract", demo_, out, "--wave=1", "--wave", "2", "-q"}, 0, ""},
        {{"--pool", "block", "cd", "list"}, 2, "--pool does not apply to cd list"},
        {{"--plugin", "x.so", "stream", "http://127.0.0.1/"}, 2, "--plugin does not apply to stream"},
        {{"stream", "http://127.0.0.1/", "--pool=hooks"}, 2, "--pool does not apply to stream"},
        {{"--jitter-correction", "info", demo_}, 2, "--jitter-correction does not apply to info"},
        {{"info", demo_, "--force"}, 2, "--force does not apply to info"},
        {{"info", demo_, "--json=yes"}, 2, "--json takes no value"},
        {{"info", demo_, "--pool"}, 2, "--pool needs a value"},
        {{"info", demo_, "-x"}, 2, "unknown option -x"},
        {{"info", demo_, "--pool", "deep"}, 2, "--pool is hooks or block"},
        {{"--json"}, 2, "--json does not apply"},
    };
    for (const Case& c : cases) {
        std::string line;
        for (const std::string& a : c.args) line += a + " ";
        Outcome r = run(c.args);
        EXPECT_EQ(c.code, r.code) << line << "\n" << r.err;
        EXPECT_NE((c.code == 0 ? r.out : r.err).find(c.says), std::string::npos) << line << "\n" << r.out << r.err;
    }
    // Depends on the one extract case in the table having run. Two files show that both spellings
    // of --wave were read and that they add up instead of the later one replacing the earlier.
    EXPECT_EQ(filesIn(out).size(), 2u) << "--wave=1 and --wave 2";

    // Help on every command, and the version with the codec's.
    const std::vector<std::vector<std::string>> helps = {
        {"-h"}, {"--help"}, {"info", "-h"}, {"extract", "--help"}, {"stream", "--help"},
        {"stream", "-h"}, {"cd", "--help"}, {"cd", "list", "-h"}, {"cd", "rip", "--help"}, {"--he"}};
    for (const std::vector<std::string>& args : helps) {
        Outcome r = run(args);
        EXPECT_EQ(0, r.code) << args.back() << r.err;
        EXPECT_EQ(r.out.rfind("usage: tavi-host", 0), 0u) << args.back() << "\n" << r.out;
        EXPECT_TRUE(r.err.empty()) << r.err;
    }
    Outcome version = run({"--version"});
    EXPECT_EQ(0, version.code) << version.err;
    EXPECT_EQ(version.out.rfind("tavi-host " + std::string(TAVI_VERSION) + "\n", 0), 0u) << version.out;
    // The codec's description is spelled out here, while the program and library versions come
    // from TAVI_VERSION. A change to the description therefore needs a change to this line.
    EXPECT_NE(version.out.find("codec plug-in: TAVI DLS Codec 1.1.0 ("), std::string::npos) << version.out;
    EXPECT_NE(version.out.find("library: libtavi_dls " + std::string(TAVI_VERSION)), std::string::npos) << version.out;
    // A version request with an unusable plug-in still prints its report on standard output, but
    // ends with 1 so that a script can notice.
    Outcome noPlugin = run({"--version", "--plugin", (dir_ / "none.so").string()});
    EXPECT_EQ(1, noPlugin.code);
    EXPECT_NE(noPlugin.out.find("codec plug-in: none loadable"), std::string::npos) << noPlugin.out;
}

// A plug-in that loads but is not the codec is named, with the reason.
TEST_F(HostCli, PluginThatIsNotTheCodecIsNamedWithItsReason) {
    // The expected texts that end in an open parenthesis stop there, leaving the detail that
    // follows unchecked.
    struct Case {
        std::string plugin;
        std::string says;
    } cases[] = {
        {TAVI_FAKE_NO_ENTRY, std::string(TAVI_FAKE_NO_ENTRY) + ": loads, but is not the DLS codec: no TAVIGetCodecDescriptionEx"},
        {TAVI_FAKE_FOREIGN_ENTRY,
         std::string(TAVI_FAKE_FOREIGN_ENTRY) + ": loads, but is not the DLS codec: description does not check out ("},
        {(dir_ / "absent.so").string(), (dir_ / "absent.so").string() + ": cannot be loaded ("},
    };
    for (const Case& c : cases) {
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"--plugin", c.plugin, "info", demo_}, {"--version", "--plugin", c.plugin}}) {
            Outcome r = run(args);
            EXPECT_EQ(1, r.code) << r.err;
            // The two commands need not report on the same stream, so the text is looked for in
            // both outputs joined.
            EXPECT_NE((r.out + r.err).find(c.says), std::string::npos) << r.out << r.err;
        }
    }
}

// info --instruments: every instrument with its regions, in the table
// and in the JSON document (the tables themselves are checked against
// libgig in test_libgig_crosscheck).
TEST_F(HostCli, InfoListsInstrumentsWithTheirRegions) {
    Outcome table = run({"info", demo_, "--instruments"});
    ASSERT_EQ(0, table.code) << table.err;
    // The exact spacing is part of the check: any change to column widths or order in the
    // instrument table must be made here too.
    EXPECT_NE(table.out.find("    2  Demo Kit                     0/0 drums          0  3\n"
                             "         keys 35-35   velocities 0-127   wave 5 Click 8-bit stereo\n"),
              std::string::npos)
        << table.out;
    Outcome plain = run({"info", demo_});
    EXPECT_EQ(plain.out.find("Demo Kit"), std::string::npos) << "instruments only when asked for";

    Outcome json = run({"info", demo_, "--instruments", "--json"});
    ASSERT_EQ(0, json.code) << json.err;
    // The last argument turns exceptions off, so malformed text gives a discarded value, which the
    // next line reports together with the output.
    const nlohmann::json doc = nlohmann::json::parse(json.out, nullptr, false);
    ASSERT_FALSE(doc.is_discarded()) << json.out;
    ASSERT_EQ(doc["instrument_list"].size(), 3u) << json.out;
    const nlohmann::json& lead = doc["instrument_list"][0];
    EXPECT_EQ(lead["name"], "Sine Lead");
    EXPECT_EQ(lead["program"], 80);
    EXPECT_EQ(lead["drums"], false);
    EXPECT_EQ(lead["regions"], nlohmann::json::parse(R"([
        {"keys": [0, 66], "velocities": [0, 127], "wave": 0, "wave_name": "Sine A4 8-bit"},
        {"keys": [67, 127], "velocities": [0, 127], "wave": 1, "wave_name": "Sine C5 16-bit"}])"));
    EXPECT_EQ(doc["instrument_list"][2]["drums"], true);
    // The bank is reported as the raw 32-bit DLS value. 2147483648 is 2^31, the top bit, which
    // marks a drum instrument; the table shows the same bank as 0/0 drums. The unsigned suffix
    // keeps the literal in 32 bits.
    EXPECT_EQ(doc["instrument_list"][2]["bank"], 2147483648u);
}

// Extracting into a directory that holds some of the files: the missing
// ones are written, each existing one is named and left alone, exit 6;
// the same as a JSON report.
TEST_F(HostCli, ExtractIntoAPartlyFilledDirectory) {
    const fs::path out = dir_ / "partly";
    Outcome first = run({"extract", demo_, out.string(), "--wave", "1", "--wave", "4"});
    ASSERT_EQ(0, first.code) << first.err;
    const auto before = filesIn(out);
    ASSERT_EQ(before.size(), 2u);
    // Marks one of the two existing files so that a rewrite would show. The full extraction must
    // then write 6 - 2 = 4 waves and name both existing ones.
    spit(before.begin()->second, "mine");
    Outcome r = run({"extract", demo_, out.string()});
    EXPECT_EQ(6, r.code) << r.err;
    const auto after = filesIn(out);
    EXPECT_EQ(after.size(), 6u) << "the missing waves were not written";
    EXPECT_EQ(slurp(before.begin()->second), "mine") << "an existing file was replaced";
    for (const auto& [name, path] : before) EXPECT_NE(r.err.find(path.string() + " exists; left alone"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("extracted 4 waves to " + out.string() + " (2 left alone: they exist)"), std::string::npos)
        << r.out;

    // Starts afresh with only wave 2 present, so the JSON report must show five files written and
    // one left alone, with index 2. Its "exit" field has to agree with the real exit code.
    fs::remove_all(out);
    ASSERT_EQ(0, run({"extract", demo_, out.string(), "--wave", "2", "-q"}).code);
    Outcome json = run({"extract", demo_, out.string(), "--json"});
    EXPECT_EQ(6, json.code);
    const nlohmann::json doc = nlohmann::json::parse(json.out, nullptr, false);
    ASSERT_FALSE(doc.is_discarded()) << json.out;
    EXPECT_EQ(doc["exit"], 6);
    EXPECT_EQ(doc["written"].size(), 5u);
    ASSERT_EQ(doc["left_alone"].size(), 1u);
    EXPECT_EQ(doc["left_alone"][0]["index"], 2);
    EXPECT_EQ(doc["left_alone"][0]["reason"], "exists (use --force to replace it)");
    EXPECT_TRUE(doc["skipped"].empty());

    // -q: nothing on standard output.
    fs::remove_all(out);
    Outcome quiet = run({"extract", demo_, out.string(), "-q"});
    EXPECT_EQ(0, quiet.code);
    EXPECT_EQ(quiet.out, "");
    EXPECT_EQ(filesIn(out).size(), 6u);
}

TEST_F(HostCli, HostileNamesStayInsideDir) {
    std::vector<std::string> names = {"../../escaped", "/tmp/absolute", "..", ".hidden", "a/b\\c", "",
                                      "\x1b]0;title\x07", std::string(300, 'z'), "sub/../../up", "COM1:"};
    std::string file = (dir_ / "hostile.dls").string();
    spit(file, collectionWithNames(names));
    // Neither level exists yet, so the program has to create both. The depth also matters: from
    // here "../../escaped" would lead to dir_ itself, still inside the tree that is counted at the
    // end.
    fs::path out = dir_ / "out" / "deep";
    Outcome r = run({"extract", file, out.string()});
    ASSERT_EQ(0, r.code) << r.err;
    std::map<std::string, fs::path> files = filesIn(out);
    // One file per name also shows that no two names fell together after cleaning, and that none
    // went to an absolute path outside the tree.
    EXPECT_EQ(names.size(), files.size());
    for (const auto& [name, path] : files) {
        EXPECT_TRUE(fs::is_regular_file(path)) << name;
        EXPECT_NE('.', name[0]) << name;
        // The name of 300 letters has to be shortened to meet this limit, which covers the index
        // prefix and the extension as well.
        EXPECT_LE(name.size(), 80u) << name;
        EXPECT_EQ(std::string::npos, name.find_first_not_of(
                                         "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._-"))
            << name;
    }
    // Nothing appeared anywhere else in the tree.
    size_t everything = 0;
    for (const auto& e : fs::recursive_directory_iterator(dir_)) everything += e.is_regular_file();
    EXPECT_EQ(names.size() + 1, everything);  // the outputs and hostile.dls
}

TEST_F(HostCli, NeverOverwritesWithoutForce) {
    fs::path out = dir_ / "demo";
    ASSERT_EQ(0, run({"extract", demo_, out.string(), "--wave", "0", "--wave", "1"}).code);
    std::map<std::string, fs::path> files = filesIn(out);
    ASSERT_EQ(2u, files.size());
    // By map order `first` is wave 0 and `second` is wave 1. The paths are copied out because both
    // files are changed below.
    fs::path first = files.begin()->second, second = files.rbegin()->second;
    spit(first, "keep me");

    Outcome again = run({"extract", demo_, out.string(), "--wave", "0"});
    EXPECT_EQ(6, again.code);
    EXPECT_NE(std::string::npos, again.err.find("--force"));
    EXPECT_EQ("keep me", slurp(first));

    // --force replaces a file, but never writes through a link planted in DIR.
    fs::path outside = dir_ / "outside.txt";
    spit(outside, "untouched");
    // The regular file has to go before a link can be created under its name. The link points at a
    // file outside DIR whose text would reveal any write through it.
    fs::remove(second);
    fs::create_symlink(outside, second);
    Outcome forced = run({"extract", demo_, out.string(), "--wave", "0", "--wave", "1", "--force"});
    // The refused link makes the whole run end with 6, yet wave 0 must still have been replaced.
    // One refusal does not stop the other waves.
    EXPECT_EQ(6, forced.code);
    EXPECT_EQ("untouched", slurp(outside));
    Wav rewritten = readWav(slurp(first));
    EXPECT_EQ(dlsWaves(slurp(demo_))[0].data, rewritten.data);
}

// A library next to the program that loads but is not the codec (a stale
// copy under the plug-in's name) must not stop the program finding the real
// one further along its search.
TEST_F(HostCli, StrayLibraryNextToTheProgramIsPassedOver) {
    fs::path bin = dir_ / "bin";
    fs::create_directory(bin);
    // The program is copied so that "next to the program" means this directory, where the fake
    // library takes the plug-in's name. It is then started from the copy's own path.
    fs::copy_file(TAVI_HOST_PROGRAM, bin / "tavi-host");
    fs::copy_file(TAVI_FAKE_NO_ENTRY, bin / "libtavi_dls.so");
    std::string program = (bin / "tavi-host").string();
    pid_t pid = fork();
    if (pid == 0) {
        int devnull = ::open("/dev/null", O_WRONLY);
        dup2(devnull, 1);
        dup2(devnull, 2);
        // A pending alarm survives exec, so a program that hangs is ended by SIGALRM and fails the
        // WIFEXITED check instead of blocking the suite.
        alarm(30);
        execl(program.c_str(), program.c_str(), "info", demo_.c_str(), static_cast<char*>(nullptr));
        // Reached only if exec fails. _exit leaves without running the exit handlers and buffer
        // flushes inherited from the test process, and 127 fails the check for 0 in the parent.
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));
}

// Output that cannot be written is a failure with a message, not a success.
TEST_F(HostCli, LostStandardOutputIsAFailure) {
    const std::vector<std::vector<std::string>> commands = {
        {"info", demo_},
        {"info", "--json", demo_},
        {"extract", demo_, (dir_ / "listed").string()},
        {"--help"},
    };
    for (const std::vector<std::string>& args : commands) {
        SCOPED_TRACE(args[0] + (args.size() > 1 ? " " + args[1] : std::string()));
        Start toFull;
        // Every write to /dev/full fails with "no space left". Short output can sit in a buffer
        // until the final flush, so the program has to check that flush as well as each write.
        toFull.stdoutPath = "/dev/full";
        Outcome r = run(args, toFull);
        EXPECT_NE(0, r.code);
        EXPECT_LT(r.code, 128) << "ended by a signal";
        EXPECT_NE(std::string::npos, r.err.find("standard output")) << r.err;
    }
}

// --force never loses the earlier file: a replacement that fails part-way
// (here: the disk fills up) leaves it as it was, and no temporary file.
TEST_F(HostCli, FailedReplacementKeepsTheEarlierFile) {
    fs::path out = dir_ / "demo";
    ASSERT_EQ(0, run({"extract", demo_, out.string(), "--wave", "2"}).code);
    std::map<std::string, fs::path> files = filesIn(out);
    ASSERT_EQ(1u, files.size());
    const fs::path target = files.begin()->second;
    const std::string earlier = slurp(target);
    // Makes sure the limit set below falls inside the file: at more than 40000 bytes, writing must
    // break off at 16384, after some data has already gone out.
    ASSERT_GT(earlier.size(), 40000u);

    Start full;
    full.fileSizeLimit = 16384;
    Outcome r = run({"extract", demo_, out.string(), "--wave", "2", "--force"}, full);
    EXPECT_EQ(6, r.code) << r.err;
    EXPECT_FALSE(r.err.empty());
    EXPECT_TRUE(earlier == slurp(target)) << "the earlier file was changed";
    EXPECT_EQ(1u, filesIn(out).size()) << "a temporary file was left behind";

    // A replacement that completes lands under the same name, whole.
    fs::resize_file(target, 100);
    Outcome ok = run({"extract", demo_, out.string(), "--wave", "2", "--force"});
    ASSERT_EQ(0, ok.code) << ok.err;
    EXPECT_TRUE(earlier == slurp(target));
    EXPECT_EQ(1u, filesIn(out).size());
}

// Only a regular file is ever replaced: a named pipe, a directory or a
// link in DIR is refused at once, with or without --force, and left as is.
TEST_F(HostCli, OnlyRegularFilesAreReplaced) {
    fs::path out = dir_ / "demo";
    ASSERT_EQ(0, run({"extract", demo_, out.string(), "--wave", "0"}).code);
    // The first extraction serves only to learn the name the program gives wave 0. Every obstacle
    // is then planted under exactly that name.
    const fs::path target = filesIn(out).begin()->second;
    fs::path outside = dir_ / "outside.txt";
    spit(outside, "untouched");
    struct Case {
        const char* label;
        std::function<void()> plant;
        fs::file_type type;
    } cases[] = {
        {"named pipe", [&] { ASSERT_EQ(0, mkfifo(target.c_str(), 0644)); }, fs::file_type::fifo},
        {"directory", [&] { fs::create_directory(target); }, fs::file_type::directory},
        {"link to a file", [&] { fs::create_symlink(outside, target); }, fs::file_type::symlink},
    };
    for (const Case& c : cases) {
        for (bool force : {false, true}) {
            SCOPED_TRACE(std::string(c.label) + (force ? " with --force" : ""));
            // Clears the regular file on the first round and the object planted by the round
            // before on later ones. It removes a link itself and not what it points to, and a
            // directory only while that is empty.
            fs::remove(target);
            c.plant();
            std::vector<std::string> args = {"extract", demo_, out.string(), "--wave", "0"};
            if (force) args.push_back("--force");
            Outcome r = run(args);
            EXPECT_EQ(6, r.code) << r.err;
            EXPECT_FALSE(r.err.empty());
            // symlink_status does not follow links, so a link still counts as one; plain status
            // would report the regular file behind it.
            EXPECT_EQ(c.type, fs::symlink_status(target).type());
            EXPECT_EQ(1u, filesIn(out).size()) << "a temporary file was left behind";
        }
    }
    EXPECT_EQ("untouched", slurp(outside));
}

// A wave the WAV writer refuses is skipped like a wave without PCM samples:
// named in a message, the rest still written, and exit code 7 at the end.
TEST_F(HostCli, WavesTheWriterRefusesAreSkipped) {
    std::string file = (dir_ / "odd.dls").string();
    // With 2000 channels of 16 bits a frame takes 4000 bytes, so 8000 bytes are two whole frames.
    // Only the channel count is out of the ordinary, not the amount of data.
    WavePlan wide{"wide", 2000, 8000, std::string(8000, '\1')};
    WavePlan silent{"no rate", 1, 0};
    spit(file, collectionWith({wide, WavePlan{"first"}, silent, WavePlan{"second"}}));
    fs::path out = dir_ / "odd";
    Outcome r = run({"extract", file, out.string()});
    EXPECT_EQ(7, r.code) << r.err;
    std::map<std::string, fs::path> files = filesIn(out);
    ASSERT_EQ(2u, files.size());
    // Skipped waves keep their index: with 0 and 2 refused, the files are numbered 001 and 003 and
    // not renumbered from 000.
    EXPECT_EQ("001-first.wav", files.begin()->first);
    EXPECT_EQ("003-second.wav", files.rbegin()->first);
    EXPECT_EQ(std::string("\x78\x56\x34\x12", 4), readWav(slurp(files.rbegin()->second)).data);
    EXPECT_NE(std::string::npos, r.err.find("wave 0 (wide) skipped")) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("2000 channels")) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("wave 2 (no rate) skipped")) << r.err;
    EXPECT_NE(std::string::npos, r.out.find("extracted 2 waves")) << r.out;

    // A collection whose waves all fit ends with 0 as before.
    Outcome chosen = run({"extract", file, out.string(), "--wave", "1", "--force"});
    EXPECT_EQ(0, chosen.code) << chosen.err;
}

// Damaged collections: the program always ends with one of its documented
// codes, never by a signal. The bytes changed are the ones the walk reads:
// chunk headers and the small bodies after them.
TEST_F(HostCli, DamagedCollectionsEndWithADocumentedCode) {
    const std::string demo = slurp(demo_);
    std::vector<size_t> headers;
    // A std::function because the lambda calls itself. It records the offset of every chunk
    // header, lists included, and trusts the sizes it reads, which is sound only for the intact
    // demo and not for the damaged copies.
    std::function<void(size_t, size_t)> collect = [&](size_t begin, size_t end) {
        for (size_t at = begin; at + 8 <= end;) {
            uint32_t size = le32(demo, at + 4);
            headers.push_back(at);
            if (demo.compare(at, 4, "LIST") == 0) collect(at + 12, at + 8 + size);
            at += 8 + size + (size & 1);
        }
    };
    collect(12, demo.size());
    ASSERT_GT(headers.size(), 50u);

    // The fixed seed makes the test damage the same bytes on each run, so a failing round can be
    // repeated from its number.
    uint32_t seed = 12345;
    // A linear congruential generator whose 32-bit product wraps on purpose. The comma expression
    // updates the seed first and returns it without its low 8 bits, which repeat after short
    // periods in such a generator.
    auto next = [&seed] { return seed = seed * 1103515245u + 12345u, seed >> 8; };
    const std::string file = (dir_ / "damaged.dls").string();
    for (int round = 0; round < 150; ++round) {
        std::string bytes = demo;
        for (int k = 1 + next() % 3; k > 0; --k) {
            // An offset of 0 to 23 reaches the 8 header bytes and the first 16 after them. Near
            // the end of the file this can pass the last byte, hence the check below, so a round
            // may change fewer bytes than it drew.
            size_t at = headers[next() % headers.size()] + next() % 24;
            if (at < bytes.size()) bytes[at] = char(next());
        }
        spit(file, bytes);
        // Every fifth round extracts, 30 of the 150; the other 120 run info, whose output can also
        // be checked as JSON when it succeeds.
        const bool extract = round % 5 == 0;
        fs::path out = dir_ / ("out" + std::to_string(round));
        Outcome r = extract ? run({"extract", file, out.string()}) : run({"info", "--json", file});
        // A count that asks for a table larger than memory is refused as out
        // of memory, which is exit code 1.
        const bool outOfMemory = r.code == 1 && r.err.find("RESULT_OUT_OF_MEMORY") != std::string::npos;
        // A wave the WAV writer cannot take is skipped, which is exit code 7.
        const bool skipped = extract && r.code == 7;
        EXPECT_TRUE(r.code == 0 || r.code == 4 || r.code == 5 || outOfMemory || skipped)
            << "round " << round << ": exit " << r.code << "\n" << r.err;
        if (r.code == 0 && !extract) {
            Json check{r.out};
            EXPECT_TRUE(check.document()) << "round " << round;
        }
        fs::remove_all(out);
    }
}

TEST_F(HostCli, GeneratorRebuildsTheCommittedDemo) {
    fs::path rebuilt = dir_ / "demo.dls";
    pid_t pid = fork();
    if (pid == 0) {
        int devnull = ::open("/dev/null", O_WRONLY);
        // Only standard output is silenced, so the generator's error messages still appear in the
        // test log.
        dup2(devnull, 1);
        execl(TAVI_DEMO_GENERATOR, TAVI_DEMO_GENERATOR, rebuilt.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::string bytes = slurp(rebuilt);
    EXPECT_LT(bytes.size(), 200u * 1024);
    // The comparison is byte for byte, so the generator must give the same output on every run. A
    // change to it has to be committed together with a rebuilt demo.
    EXPECT_TRUE(bytes == slurp(demo_)) << "examples/demo.dls is stale: rebuild it with make_demo_dls";
}

}  // namespace

#endif
