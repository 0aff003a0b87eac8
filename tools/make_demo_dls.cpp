// Writes the demo collection (examples/demo.dls): a small DLS Level 1 file
// laid out chunk by chunk, with waves in every sample format the codec
// assigns a code to (8-, 16-, 24-bit PCM, 32-bit float), mono and stereo,
// looped and not, and instruments whose regions and articulation point at
// them. The content is deterministic, so the committed file can be rebuilt
// byte for byte:   make_demo_dls examples/demo.dls
//
// Map: the RIFF writer, the sample synthesis, the collection, main.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// --- The RIFF writer: chunks are opened and closed like brackets; a closed
// chunk gets its size patched in and, when odd, its pad byte.
class RiffWriter {
public:
    void u8(uint8_t v) { bytes_.push_back(v); }
    void u16(uint16_t v) { u8(v & 0xFF); u8(v >> 8); }
    void u32(uint32_t v) { u16(v & 0xFFFF); u16(v >> 16); }
    void fourcc(const char* id) { bytes_.insert(bytes_.end(), id, id + 4); }
    void raw(const void* data, size_t n) {
        const uint8_t* p = static_cast<const uint8_t*>(data);
        bytes_.insert(bytes_.end(), p, p + n);
    }

    void begin(const char* id) {
        fourcc(id);
        open_.push_back(bytes_.size());
        u32(0);
    }
    // A RIFF or LIST chunk: the size covers the list type and the children.
    void beginList(const char* id, const char* type) {
        begin(id);
        fourcc(type);
    }
    void end() {
        size_t at = open_.back();
        open_.pop_back();
        uint32_t size = static_cast<uint32_t>(bytes_.size() - at - 4);
        for (int i = 0; i < 4; ++i) bytes_[at + i] = static_cast<uint8_t>(size >> (8 * i));
        if (size & 1) u8(0);
    }
    // A zero-terminated text chunk (INFO entries).
    void text(const char* id, const std::string& s) {
        begin(id);
        raw(s.c_str(), s.size() + 1);
        end();
    }

    size_t size() const { return bytes_.size(); }
    // Position of the byte after the four-character type of the innermost
    // open list (where wave-pool cue offsets count from).
    size_t listDataStart() const { return open_.back() + 8; }
    void patchU32(size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) bytes_[at + i] = static_cast<uint8_t>(v >> (8 * i));
    }
    const std::vector<uint8_t>& bytes() const { return bytes_; }

private:
    std::vector<uint8_t> bytes_;
    std::vector<size_t> open_;
};

// --- Sample synthesis.
struct Wave {
    const char* name;
    int bits;          // 8, 16, 24 or 32
    bool isFloat;      // 32-bit IEEE float (format tag 3)
    int channels;
    uint32_t rate;
    double seconds;
    double frequency;  // Hz of the left (or only) channel
    bool looped;
    uint8_t unityNote;
    std::vector<uint8_t> data;
    uint32_t frames = 0;
    uint32_t loopStart = 0, loopLength = 0;
};

void synthesize(Wave& w) {
    w.frames = static_cast<uint32_t>(w.rate * w.seconds);
    const double twoPi = 6.283185307179586;
    for (uint32_t i = 0; i < w.frames; ++i) {
        // A short linear fade-in keeps the start click-free; the looped part
        // stays at full level so the loop is seamless.
        double fade = i < 64 ? i / 64.0 : 1.0;
        for (int c = 0; c < w.channels; ++c) {
            double f = w.frequency * (c == 0 ? 1.0 : 1.5);  // right channel a fifth up
            double v = 0.5 * fade * std::sin(twoPi * f * i / w.rate);
            if (w.isFloat) {
                float x = static_cast<float>(v);
                uint32_t u;
                std::memcpy(&u, &x, 4);
                for (int b = 0; b < 4; ++b) w.data.push_back(static_cast<uint8_t>(u >> (8 * b)));
            } else if (w.bits == 8) {
                w.data.push_back(static_cast<uint8_t>(128 + std::lround(v * 127)));  // unsigned
            } else {
                long scale = (1L << (w.bits - 1)) - 1;
                uint32_t u = static_cast<uint32_t>(std::lround(v * scale));
                for (int b = 0; b < w.bits / 8; ++b) w.data.push_back(static_cast<uint8_t>(u >> (8 * b)));
            }
        }
    }
    if (w.looped) {
        // The loop spans whole periods of the left channel, so it can repeat
        // without a jump.
        uint32_t period = static_cast<uint32_t>(std::lround(w.rate / w.frequency));
        w.loopStart = period * 4;
        w.loopLength = ((w.frames - w.loopStart) / period) * period;
    }
}

// --- The collection.
struct Region {
    uint16_t keyLow, keyHigh;
    uint32_t wave;
};

struct Instrument {
    const char* name;
    uint32_t bank;     // bit 31 marks a drum kit
    uint32_t program;
    std::vector<Region> regions;
    bool articulation; // an instrument-level art1
    int32_t attackCents, releaseCents;
};

void writeWsmp(RiffWriter& out, uint8_t unityNote, bool looped, uint32_t start, uint32_t length) {
    out.begin("wsmp");
    out.u32(20);                  // cbSize
    out.u16(unityNote);
    out.u16(0);                   // fine tune
    out.u32(0);                   // attenuation
    out.u32(0);                   // options
    out.u32(looped ? 1 : 0);      // loop count
    if (looped) {
        out.u32(16);              // loop record size
        out.u32(0);               // forward loop
        out.u32(start);
        out.u32(length);
    }
    out.end();
}

// A volume envelope: attack and release times on the first envelope
// generator, the connections every DLS Level 1 player understands. Times
// are in time cents (1200 per doubling, 0 = one second), stored as 16.16
// fixed point.
void writeArt1(RiffWriter& out, int32_t attackCents, int32_t releaseCents) {
    const uint16_t attackTime = 0x0206, releaseTime = 0x0209;
    out.beginList("LIST", "lart");
    out.begin("art1");
    out.u32(8);                   // cbSize
    out.u32(2);                   // connection count
    out.u16(0); out.u16(0); out.u16(attackTime); out.u16(0);
    out.u32(static_cast<uint32_t>(attackCents) << 16);
    out.u16(0); out.u16(0); out.u16(releaseTime); out.u16(0);
    out.u32(static_cast<uint32_t>(releaseCents) << 16);
    out.end();
    out.end();
}

std::vector<uint8_t> buildCollection() {
    std::vector<Wave> waves = {
        {"Sine A4 8-bit", 8, false, 1, 22050, 0.30, 440.0, true, 69, {}},
        {"Sine C5 16-bit", 16, false, 1, 44100, 0.30, 523.25, true, 72, {}},
        {"Stereo Fifth 16-bit", 16, false, 2, 44100, 0.25, 220.0, false, 57, {}},
        {"Bell E5 24-bit", 24, false, 1, 48000, 0.20, 659.26, false, 76, {}},
        {"Float Pad A3", 32, true, 2, 32000, 0.15, 220.0, true, 57, {}},
        {"Click 8-bit stereo", 8, false, 2, 11025, 0.10, 1000.0, false, 60, {}},
    };
    for (Wave& w : waves) synthesize(w);

    std::vector<Instrument> instruments = {
        {"Sine Lead", 0, 80, {{0, 66, 0}, {67, 127, 1}}, false, 0, 0},
        {"Fifth Pad", 0, 88, {{0, 59, 2}, {60, 127, 4}}, true, -1200, 0},      // 0.5 s in, 1 s out
        {"Demo Kit", 0x80000000u, 0, {{35, 35, 5}, {36, 36, 3}, {37, 37, 5}}, true, -7972, -2400},  // 10 ms in, 0.25 s out
    };

    RiffWriter out;
    out.beginList("RIFF", "DLS ");

    out.begin("vers");
    out.u32(0x00010000);
    out.u32(0x00000000);
    out.end();

    out.begin("dlid");                          // a fixed collection id
    for (int i = 0; i < 16; ++i) out.u8(static_cast<uint8_t>(0x5A ^ (i * 17)));
    out.end();

    out.begin("colh");
    out.u32(static_cast<uint32_t>(instruments.size()));
    out.end();

    out.beginList("LIST", "lins");
    for (const Instrument& ins : instruments) {
        out.beginList("LIST", "ins ");
        out.begin("insh");
        out.u32(static_cast<uint32_t>(ins.regions.size()));
        out.u32(ins.bank);
        out.u32(ins.program);
        out.end();
        out.beginList("LIST", "lrgn");
        for (const Region& r : ins.regions) {
            const Wave& w = waves[r.wave];
            out.beginList("LIST", "rgn ");
            out.begin("rgnh");
            out.u16(r.keyLow); out.u16(r.keyHigh);
            out.u16(0); out.u16(127);           // velocity range
            out.u16(0); out.u16(0);             // options, key group
            out.end();
            writeWsmp(out, w.unityNote, w.looped, w.loopStart, w.loopLength);
            out.begin("wlnk");
            out.u16(0); out.u16(0);             // options, phase group
            out.u32(1);                         // left channel
            out.u32(r.wave);                    // pool-table index
            out.end();
            // From 1 ms to 4 ms attack and 0.25 s to 1 s release, by wave.
            writeArt1(out, -11960 + 480 * static_cast<int32_t>(r.wave), -2400 + 480 * static_cast<int32_t>(r.wave));
            out.end();
        }
        out.end();                              // lrgn
        if (ins.articulation) writeArt1(out, ins.attackCents, ins.releaseCents);
        out.beginList("LIST", "INFO");
        out.text("INAM", ins.name);
        out.end();
        out.end();                              // ins
    }
    out.end();                                  // lins

    out.begin("ptbl");
    out.u32(8);                                 // header size
    out.u32(static_cast<uint32_t>(waves.size()));
    size_t cues = out.size();
    for (size_t i = 0; i < waves.size(); ++i) out.u32(0);  // patched below
    out.end();

    out.beginList("LIST", "wvpl");
    for (size_t i = 0; i < waves.size(); ++i) {
        const Wave& w = waves[i];
        out.patchU32(cues + 4 * i, static_cast<uint32_t>(out.size() - out.listDataStart()));
        out.beginList("LIST", "wave");
        uint16_t blockAlign = static_cast<uint16_t>(w.channels * w.bits / 8);
        out.begin("fmt ");
        out.u16(w.isFloat ? 3 : 1);
        out.u16(static_cast<uint16_t>(w.channels));
        out.u32(w.rate);
        out.u32(w.rate * blockAlign);
        out.u16(blockAlign);
        out.u16(static_cast<uint16_t>(w.bits));
        if (w.isFloat) out.u16(0);              // cbSize of the extended format
        out.end();
        writeWsmp(out, w.unityNote, w.looped, w.loopStart, w.loopLength);
        out.begin("data");
        out.raw(w.data.data(), w.data.size());
        out.end();
        out.beginList("LIST", "INFO");
        out.text("INAM", w.name);
        out.end();
        out.end();                              // wave
    }
    out.end();                                  // wvpl

    out.beginList("LIST", "INFO");
    out.text("INAM", "Demo collection");
    out.text("ICMT", "Generated by tools/make_demo_dls: sine tones in four sample formats");
    out.text("ISFT", "make_demo_dls");
    out.end();

    out.end();                                  // RIFF
    return out.bytes();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT.dls\n", argv[0]);
        return 2;
    }
    std::vector<uint8_t> bytes = buildCollection();
    FILE* f = std::fopen(argv[1], "wb");
    if (!f) {
        std::perror(argv[1]);
        return 1;
    }
    bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    ok = (std::fclose(f) == 0) && ok;
    if (!ok) {
        std::perror(argv[1]);
        return 1;
    }
    std::printf("%s: %zu bytes\n", argv[1], bytes.size());
    return 0;
}
