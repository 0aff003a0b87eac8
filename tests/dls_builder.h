// A small writer of DLS collections for tests: RIFF and LIST nesting with
// sizes patched on close, pad bytes after odd bodies, the common chunk
// bodies, and raw bytes or lying size fields for malformed files.
//
//   DlsBuilder b;
//   b.begin("RIFF", "DLS ").chunk("colh", DlsBuilder::colh(1));
//   b.begin("LIST", "lins") ... .end();
//   b.end();
//   std::vector<uint8_t> file = b.bytes();
#ifndef TAVI_TESTS_DLS_BUILDER_H
#define TAVI_TESTS_DLS_BUILDER_H

#include <cassert>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace dlstest {

// Little-endian body bytes.
class Body {
public:
    Body& u8(uint8_t v) {
        bytes.push_back(v);
        return *this;
    }
    Body& u16(uint16_t v) { return u8(v & 0xFF).u8(v >> 8); }
    Body& u32(uint32_t v) { return u16(v & 0xFFFF).u16(v >> 16); }
    Body& id(const char* fourcc) {
        for (int i = 0; i < 4; ++i) u8(static_cast<uint8_t>(fourcc[i]));
        return *this;
    }
    Body& text(const std::string& s, bool terminate = true) {
        bytes.insert(bytes.end(), s.begin(), s.end());
        if (terminate) u8(0);
        return *this;
    }
    Body& fill(size_t n, uint8_t seed = 0) {
        for (size_t i = 0; i < n; ++i) u8(static_cast<uint8_t>(seed + i * 7));
        return *this;
    }
    std::vector<uint8_t> bytes;
};

class DlsBuilder {
public:
    // Opens a RIFF or LIST chunk; its size is patched by end().
    DlsBuilder& begin(const char* id, const char* type) {
        out_.id(id);
        open_.push_back(out_.bytes.size());
        out_.u32(0);
        out_.id(type);
        return *this;
    }
    DlsBuilder& end() {
        assert(!open_.empty());
        size_t at = open_.back();
        open_.pop_back();
        patch(at, static_cast<uint32_t>(out_.bytes.size() - at - 4));
        return *this;
    }
    // A chunk with its true size and a pad byte after an odd body.
    DlsBuilder& chunk(const char* id, const Body& body) {
        return chunkSized(id, static_cast<uint32_t>(body.bytes.size()), body, body.bytes.size() & 1);
    }
    // A chunk whose size field says `declared` whatever the body holds.
    DlsBuilder& chunkSized(const char* id, uint32_t declared, const Body& body, bool pad = false) {
        out_.id(id).u32(declared);
        out_.bytes.insert(out_.bytes.end(), body.bytes.begin(), body.bytes.end());
        if (pad) out_.u8(0);
        return *this;
    }
    // A "data" chunk of `n` pattern bytes; records where its body starts.
    DlsBuilder& data(uint32_t n, uint8_t seed = 1) {
        out_.id("data").u32(n);
        dataOffsets.push_back(static_cast<uint32_t>(out_.bytes.size()));
        out_.fill(n, seed);
        if (n & 1) out_.u8(0);
        return *this;
    }
    DlsBuilder& raw(const Body& body) {
        out_.bytes.insert(out_.bytes.end(), body.bytes.begin(), body.bytes.end());
        return *this;
    }
    // Overwrites the size field of the chunk that starts at `chunkStart`.
    DlsBuilder& setSize(size_t chunkStart, uint32_t size) {
        patch(chunkStart + 4, size);
        return *this;
    }
    size_t size() const { return out_.bytes.size(); }
    std::vector<uint8_t> bytes() const {
        assert(open_.empty());
        return out_.bytes;
    }
    // Bytes so far, with lists still open left as written (sizes 0).
    const std::vector<uint8_t>& partial() const { return out_.bytes; }

    std::vector<uint32_t> dataOffsets;

    // --- Common bodies.
    static Body colh(uint32_t instruments) { return Body().u32(instruments); }
    // The pool table with one (unused) cue per wave.
    static Body ptbl(uint32_t waves) {
        Body b;
        b.u32(8).u32(waves);
        for (uint32_t i = 0; i < waves; ++i) b.u32(0);
        return b;
    }
    static Body insh(uint32_t regions, uint32_t bank = 0, uint32_t program = 0) {
        return Body().u32(regions).u32(bank).u32(program);
    }
    static Body rgnh(uint16_t keyLow = 0, uint16_t keyHigh = 127) {
        return Body().u16(keyLow).u16(keyHigh).u16(0).u16(127).u16(0).u16(0);
    }
    static Body wlnk(uint32_t tableIndex) { return Body().u16(0).u16(0).u32(1).u32(tableIndex); }
    // One loop when loopCount is not 0.
    static Body wsmp(uint32_t loopCount, uint32_t loopStart = 0, uint32_t loopLength = 0, uint16_t unityNote = 60) {
        Body b;
        b.u32(20).u16(unityNote).u16(0).u32(0).u32(0).u32(loopCount);
        if (loopCount) b.u32(16).u32(0).u32(loopStart).u32(loopLength);
        return b;
    }
    static Body fmt(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits) {
        uint16_t align = static_cast<uint16_t>(channels * bits / 8);
        return Body().u16(tag).u16(channels).u32(rate).u32(rate * align).u16(align).u16(bits);
    }
    // `count` connection blocks; block i is (i, i+1, i+2, i+3, scale 1000 + i).
    static Body art1(uint32_t count, uint32_t headerSize = 8) {
        Body b;
        b.u32(headerSize).u32(count);
        for (uint32_t i = 8; i < headerSize; ++i) b.u8(0xEE);
        for (uint32_t i = 0; i < count; ++i)
            b.u16(static_cast<uint16_t>(i)).u16(static_cast<uint16_t>(i + 1)).u16(static_cast<uint16_t>(i + 2))
                .u16(static_cast<uint16_t>(i + 3)).u32(1000 + i);
        return b;
    }
    static Body name(const std::string& s) { return Body().text(s); }

private:
    void patch(size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) out_.bytes[at + i] = static_cast<uint8_t>(v >> (8 * i));
    }
    Body out_;
    std::vector<size_t> open_;
};

// A well-formed collection described as data, for tests and the fuzzer's
// seeds.
struct WavePlan {
    std::string name;
    uint16_t tag = 1;
    uint16_t channels = 1;
    uint32_t rate = 22050;
    uint16_t bits = 16;
    uint32_t dataBytes = 64;
    uint32_t loopCount = 0;
    uint32_t loopStart = 0;
    uint32_t loopLength = 0;
    bool dataFirst = false;   // "data" before "fmt ", as some writers do
    uint8_t dataSeed = 1;     // first byte of the "data" pattern
};

struct InstrumentPlan {
    std::string name;
    uint32_t regions = 1;         // region r links wave r % waves
    uint32_t regionArt = 0;       // connections in each region's art1 (0: none)
    uint32_t instrumentArt = 0;   // connections in the instrument's art1 (0: none)
};

// The order of the children of each kind of list, one letter a chunk; a
// letter whose chunk the plan does not have is passed over.
//   form: V vers, C colh, I INFO (collection name), L lins, P ptbl, W wvpl
//   ins:  h insh, r lrgn, a lart, i INFO
//   rgn:  h rgnh, s wsmp, l wlnk, a lart
//   wave: f fmt, s wsmp, d data, i INFO; empty: "fsdi", or "dfsi" for a
//         wave with dataFirst
struct ChunkOrder {
    std::string form = "VCILPW";
    std::string ins = "hrai";
    std::string rgn = "hsla";
    std::string wave;
};

struct CollectionPlan {
    std::vector<InstrumentPlan> instruments;
    std::vector<WavePlan> waves;
    std::string collectionName;   // INFO/INAM at collection level; empty: none
    ChunkOrder order;
};

inline void writeWave(DlsBuilder& b, const WavePlan& w, const std::string& order = std::string()) {
    b.begin("LIST", "wave");
    for (char c : order.empty() ? std::string(w.dataFirst ? "dfsi" : "fsdi") : order) {
        if (c == 'f') b.chunk("fmt ", DlsBuilder::fmt(w.tag, w.channels, w.rate, w.bits));
        if (c == 's') b.chunk("wsmp", DlsBuilder::wsmp(w.loopCount, w.loopStart, w.loopLength));
        if (c == 'd') b.data(w.dataBytes, w.dataSeed);
        if (c == 'i' && !w.name.empty()) b.begin("LIST", "INFO").chunk("INAM", DlsBuilder::name(w.name)).end();
    }
    b.end();
}

// Region r of every instrument keys from 8 * r and has unity note 60 + r, so
// regions read into the wrong entry show.
inline void writeRegion(DlsBuilder& b, const CollectionPlan& plan, const InstrumentPlan& ins, uint32_t r) {
    b.begin("LIST", "rgn ");
    for (char c : plan.order.rgn) {
        if (c == 'h') b.chunk("rgnh", DlsBuilder::rgnh(static_cast<uint16_t>(8 * r)));
        if (c == 's') b.chunk("wsmp", DlsBuilder::wsmp(0, 0, 0, static_cast<uint16_t>(60 + r)));
        if (c == 'l') {
            uint32_t waves = static_cast<uint32_t>(plan.waves.size());
            b.chunk("wlnk", DlsBuilder::wlnk(waves ? r % waves : 0));
        }
        if (c == 'a' && ins.regionArt) b.begin("LIST", "lart").chunk("art1", DlsBuilder::art1(ins.regionArt)).end();
    }
    b.end();
}

inline void writeInstrument(DlsBuilder& b, const CollectionPlan& plan, size_t i) {
    const InstrumentPlan& ins = plan.instruments[i];
    b.begin("LIST", "ins ");
    for (char c : plan.order.ins) {
        if (c == 'h') b.chunk("insh", DlsBuilder::insh(ins.regions, 0, static_cast<uint32_t>(i)));
        if (c == 'r') {
            b.begin("LIST", "lrgn");
            for (uint32_t r = 0; r < ins.regions; ++r) writeRegion(b, plan, ins, r);
            b.end();
        }
        if (c == 'a' && ins.instrumentArt)
            b.begin("LIST", "lart").chunk("art1", DlsBuilder::art1(ins.instrumentArt)).end();
        if (c == 'i' && !ins.name.empty()) b.begin("LIST", "INFO").chunk("INAM", DlsBuilder::name(ins.name)).end();
    }
    b.end();
}

inline std::vector<uint8_t> buildCollection(const CollectionPlan& plan, std::vector<uint32_t>* dataOffsets = nullptr) {
    DlsBuilder b;
    b.begin("RIFF", "DLS ");
    for (char c : plan.order.form) {
        if (c == 'V') b.chunk("vers", Body().u32(1).u32(0));
        if (c == 'C') b.chunk("colh", DlsBuilder::colh(static_cast<uint32_t>(plan.instruments.size())));
        if (c == 'I' && !plan.collectionName.empty())
            b.begin("LIST", "INFO").chunk("INAM", DlsBuilder::name(plan.collectionName)).end();
        if (c == 'L') {
            b.begin("LIST", "lins");
            for (size_t i = 0; i < plan.instruments.size(); ++i) writeInstrument(b, plan, i);
            b.end();
        }
        if (c == 'P') b.chunk("ptbl", DlsBuilder::ptbl(static_cast<uint32_t>(plan.waves.size())));
        if (c == 'W') {
            b.begin("LIST", "wvpl");
            for (const WavePlan& w : plan.waves) writeWave(b, w, plan.order.wave);
            b.end();
        }
    }
    b.end();
    if (dataOffsets) *dataOffsets = b.dataOffsets;
    return b.bytes();
}

}  // namespace dlstest

#endif
