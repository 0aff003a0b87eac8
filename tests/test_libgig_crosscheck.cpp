// Cross-check against libgig, an independent DLS implementation: collections
// that libgig writes are read by libgig and by the codec (through the
// reference host), and the two wave tables must agree wave by wave. libgig
// lays waves out with "data" before "fmt " and puts "colh" last, so these
// files also exercise orders that hand-made fixtures rarely have.
#include <gtest/gtest.h>

#ifndef TAVI_HAVE_LIBGIG

TEST(LibgigCrossCheck, Skipped) { GTEST_SKIP() << "built without libgig"; }

#else

#include <libgig/DLS.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "host_engine.h"

namespace {

// One wave as either reader reports it.
struct Row {
    std::string name;
    int format;
    int channels;
    int rate;
    unsigned int length;
    bool looped;
    unsigned int loopStart;
    unsigned int loopEnd;
    unsigned int dataOffset;
    std::vector<uint8_t> bytes;  // the sample bytes of the wave
};

uint32_t le32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t(p[3]) << 24); }
uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }

int formatCode(int tag, int bits) {
    if (tag == 1 && bits == 8) return 1;
    if (tag == 1 && bits == 16) return 2;
    if (tag == 1 && bits == 24) return 3;
    if (tag == 1 && bits == 32) return 4;
    if (tag == 3 && bits == 32) return 5;
    return 0;
}

// libgig's view: samples through its DLS model; the sample-data position,
// the wave-level loop and the float format (which its model does not carry)
// through its RIFF layer. The two are walked in the same pool order.
std::vector<Row> readWithLibgig(const std::string& path, int* instruments) {
    std::vector<Row> rows;
    RIFF::File riff(path);
    DLS::File dls(&riff);
    *instruments = static_cast<int>(dls.Instruments);
    // libgig loads its samples by walking the pool list with the list's own
    // cursor, so the wave lists are collected only once that is done.
    (void)dls.GetFirstSample();
    std::vector<RIFF::List*> waveLists;
    if (RIFF::List* pool = riff.GetSubList(LIST_TYPE_WVPL))
        for (RIFF::List* w = pool->GetFirstSubList(); w; w = pool->GetNextSubList())
            if (w->GetListType() == LIST_TYPE_WAVE) waveLists.push_back(w);
    size_t next = 0;
    for (DLS::Sample* s = dls.GetFirstSample(); s && next < waveLists.size(); s = dls.GetNextSample()) {
        RIFF::List* waveList = waveLists[next++];
        Row r;
        r.name = s->pInfo->Name;
        RIFF::Chunk* fmt = waveList->GetSubChunk(CHUNK_ID_FMT);
        const uint8_t* f = static_cast<const uint8_t*>(fmt->LoadChunkData());
        int bits = le16(f + 14);
        fmt->ReleaseChunkData();
        r.format = formatCode(s->FormatTag, bits);
        r.channels = s->Channels;
        r.rate = static_cast<int>(s->SamplesPerSecond);
        RIFF::Chunk* data = waveList->GetSubChunk(CHUNK_ID_DATA);
        r.dataOffset = static_cast<unsigned int>(data->GetFilePos() - data->GetPos());
        unsigned int frameBytes = r.channels * (bits / 8);
        r.length = s->FormatTag == 1 ? static_cast<unsigned int>(s->SamplesTotal)
                                     : static_cast<unsigned int>(frameBytes ? data->GetSize() / frameBytes : 0);
        const uint8_t* d = static_cast<const uint8_t*>(data->LoadChunkData());
        r.bytes.assign(d, d + uint64_t(r.length) * frameBytes);
        data->ReleaseChunkData();
        r.looped = false;
        r.loopStart = r.loopEnd = 0;
        if (RIFF::Chunk* wsmp = waveList->GetSubChunk(CHUNK_ID_WSMP)) {
            const uint8_t* w = static_cast<const uint8_t*>(wsmp->LoadChunkData());
            uint32_t header = le32(w);
            if (le32(w + 16) != 0 && header + 16 <= wsmp->GetSize()) {
                r.looped = true;
                r.loopStart = le32(w + header + 8);
                r.loopEnd = r.loopStart + le32(w + header + 12) - 1;
            }
            wsmp->ReleaseChunkData();
        }
        rows.push_back(r);
    }
    return rows;
}

std::vector<Row> readWithCodec(const std::string& path, int* instruments) {
    std::vector<Row> rows;
    TAVIHost::Engine engine;
    EXPECT_EQ(RESULT_OK, engine.init());
    if (!engine.ready()) return rows;
    int before = engine.pool().bytesInUse;
    TAVIHost::Collection collection;
    TAVI_RESULT r = collection.open(engine, path.c_str());
    EXPECT_EQ(RESULT_OK, r) << TAVIHost::resultName(r);
    if (r != RESULT_OK) return rows;
    *instruments = collection.instrumentCount();
    for (const TAVIHost::WaveInfo& w : collection.waves()) {
        Row row{w.name, w.format, w.channels, w.rate, w.lengthSamples, w.looped, w.loopStart, w.loopEnd,
                w.dataOffset, {}};
        EXPECT_EQ(RESULT_OK, collection.readWave(w.index, &row.bytes)) << "wave " << w.index;
        rows.push_back(row);
    }
    EXPECT_EQ(RESULT_OK, collection.close());
    EXPECT_EQ(before, engine.pool().bytesInUse) << "tables left in the pool after close";
    return rows;
}

// The codec keeps the first 255 bytes of a longer name.
void expectSameTables(const std::string& path) {
    int gigInstruments = -1, codecInstruments = -1;
    std::vector<Row> gig = readWithLibgig(path, &gigInstruments);
    std::vector<Row> codec = readWithCodec(path, &codecInstruments);
    EXPECT_EQ(gigInstruments, codecInstruments);
    ASSERT_EQ(gig.size(), codec.size());
    for (size_t i = 0; i < gig.size(); ++i) {
        SCOPED_TRACE("wave " + std::to_string(i) + " \"" + gig[i].name + "\"");
        EXPECT_EQ(gig[i].name.substr(0, 255), codec[i].name);
        EXPECT_EQ(gig[i].format, codec[i].format);
        EXPECT_EQ(gig[i].channels, codec[i].channels);
        EXPECT_EQ(gig[i].rate, codec[i].rate);
        EXPECT_EQ(gig[i].length, codec[i].length);
        EXPECT_EQ(gig[i].looped, codec[i].looped);
        EXPECT_EQ(gig[i].loopStart, codec[i].loopStart);
        EXPECT_EQ(gig[i].loopEnd, codec[i].loopEnd);
        EXPECT_EQ(gig[i].dataOffset, codec[i].dataOffset);
        EXPECT_TRUE(gig[i].bytes == codec[i].bytes) << "sample bytes differ";
    }
}

// The instrument tables as the host reads them from the codec (what
// tavi-host info --instruments shows) against libgig's: name, bank, drum
// flag, program, and each region's keys, velocities and wave.
void expectSameInstruments(const std::string& path) {
    RIFF::File riff(path);
    DLS::File dls(&riff);
    TAVIHost::Engine engine;
    ASSERT_EQ(RESULT_OK, engine.init());
    TAVIHost::Collection collection;
    ASSERT_EQ(RESULT_OK, collection.open(engine, path.c_str()));
    const std::vector<TAVIHost::InstrumentInfo> ours = collection.instruments();
    // The waves in pool order, which the codec numbers them by.
    std::vector<DLS::Sample*> samples;
    for (DLS::Sample* s = dls.GetFirstSample(); s; s = dls.GetNextSample()) samples.push_back(s);
    size_t i = 0;
    for (DLS::Instrument* in = dls.GetFirstInstrument(); in; in = dls.GetNextInstrument(), ++i) {
        ASSERT_LT(i, ours.size());
        const TAVIHost::InstrumentInfo& o = ours[i];
        SCOPED_TRACE("instrument " + std::to_string(i) + " \"" + in->pInfo->Name + "\"");
        EXPECT_EQ(in->pInfo->Name.substr(0, 255), o.name);
        EXPECT_EQ(in->MIDIProgram, o.program);
        EXPECT_EQ(in->MIDIBankCoarse, (o.bank >> 8) & 0x7F);
        EXPECT_EQ(in->MIDIBankFine, o.bank & 0x7F);
        EXPECT_EQ(in->IsDrum, (o.bank & 0x80000000u) != 0);
        size_t k = 0;
        for (DLS::Region* r = in->GetFirstRegion(); r; r = in->GetNextRegion(), ++k) {
            ASSERT_LT(k, o.regions.size());
            EXPECT_EQ(r->KeyRange.low, o.regions[k].keyLow) << "region " << k;
            EXPECT_EQ(r->KeyRange.high, o.regions[k].keyHigh) << "region " << k;
            EXPECT_EQ(r->VelocityRange.low, o.regions[k].velocityLow) << "region " << k;
            EXPECT_EQ(r->VelocityRange.high, o.regions[k].velocityHigh) << "region " << k;
            ASSERT_LT(o.regions[k].wave, samples.size()) << "region " << k;
            EXPECT_EQ(r->GetSample(), samples[o.regions[k].wave]) << "region " << k;
        }
        EXPECT_EQ(k, o.regions.size());
    }
    EXPECT_EQ(i, ours.size());
    EXPECT_EQ(RESULT_OK, collection.close());
}

// --- Collections written by libgig.

struct SamplePlan {
    std::string name;
    int bits;
    bool isFloat;
    int channels;
    unsigned int rate;
    unsigned int frames;
    bool looped;
    unsigned int loopStart;
    unsigned int loopLength;
};

struct CollectionCase {
    const char* label;
    std::vector<SamplePlan> samples;
    int instruments;
    int regionsPerInstrument;
};

void addWsmp(RIFF::List* waveList, const SamplePlan& s) {
    RIFF::Chunk* chunk = waveList->AddSubChunk(CHUNK_ID_WSMP, 36);
    uint8_t* p = static_cast<uint8_t*>(chunk->LoadChunkData());
    std::memset(p, 0, 36);
    auto put = [p](int at, uint32_t v) {
        for (int b = 0; b < 4; ++b) p[at + b] = uint8_t(v >> (8 * b));
    };
    put(0, 20);
    p[4] = 60;  // unity note
    put(16, 1);
    put(20, 16);
    put(28, s.loopStart);
    put(32, s.loopLength);
}

// libgig writes PCM only: a float wave is written as 32-bit PCM and its
// format tag turned to 3 afterwards through libgig's RIFF layer (the chunk
// keeps its size, so nothing else moves). Wave-level loops, which libgig's
// sample model lacks, go in as "wsmp" chunks the same way.
void writeWithLibgig(const std::string& path, const CollectionCase& c) {
    {
        DLS::File file;
        file.pInfo->Name = std::string("cross-check ") + c.label;
        std::vector<DLS::Sample*> samples;
        for (const SamplePlan& s : c.samples) {
            DLS::Sample* sample = file.AddSample();
            sample->pInfo->Name = s.name;
            sample->FormatTag = 1;
            sample->Channels = static_cast<uint16_t>(s.channels);
            sample->SamplesPerSecond = s.rate;
            sample->BitDepth = static_cast<uint16_t>(s.bits);
            sample->FrameSize = s.channels * s.bits / 8;
            sample->BlockAlign = static_cast<uint16_t>(sample->FrameSize);
            sample->AverageBytesPerSecond = s.rate * sample->FrameSize;
            sample->Resize(s.frames);
            samples.push_back(sample);
        }
        for (int i = 0; i < c.instruments; ++i) {
            DLS::Instrument* instrument = file.AddInstrument();
            instrument->pInfo->Name = "instrument " + std::to_string(i);
            instrument->MIDIProgram = i;
            instrument->MIDIBankCoarse = uint8_t(i % 3);
            instrument->MIDIBankFine = uint8_t(i * 5 % 128);
            instrument->IsDrum = i % 2 == 1;
            for (int k = 0; k < c.regionsPerInstrument; ++k) {
                DLS::Region* region = instrument->AddRegion();
                region->SetSample(samples[(i * c.regionsPerInstrument + k) % samples.size()]);
                region->SetKeyRange(uint16_t(k * 128 / c.regionsPerInstrument),
                                    uint16_t((k + 1) * 128 / c.regionsPerInstrument - 1));
                region->VelocityRange.low = uint16_t(k);
                region->VelocityRange.high = uint16_t(127 - i);
            }
        }
        file.Save(path);
        for (size_t i = 0; i < samples.size(); ++i) {
            const SamplePlan& s = c.samples[i];
            std::vector<uint8_t> bytes(size_t(s.frames) * samples[i]->FrameSize);
            for (size_t b = 0; b < bytes.size(); ++b) bytes[b] = uint8_t(b * 7 + i * 31 + (b >> 8));
            samples[i]->SetPos(0);
            ASSERT_EQ(s.frames, samples[i]->Write(bytes.data(), s.frames));
        }
        RIFF::List* pool = file.GetRiffFile()->GetSubList(LIST_TYPE_WVPL);
        size_t i = 0;
        for (RIFF::List* w = pool->GetFirstSubList(); w; w = pool->GetNextSubList(), ++i)
            if (c.samples[i].looped) addWsmp(w, c.samples[i]);
        file.Save();
    }
    RIFF::File riff(path);
    riff.SetMode(RIFF::stream_mode_read_write);
    RIFF::List* pool = riff.GetSubList(LIST_TYPE_WVPL);
    size_t i = 0;
    bool patched = false;
    for (RIFF::List* w = pool->GetFirstSubList(); w; w = pool->GetNextSubList(), ++i) {
        if (!c.samples[i].isFloat) continue;
        RIFF::Chunk* fmt = w->GetSubChunk(CHUNK_ID_FMT);
        static_cast<uint8_t*>(fmt->LoadChunkData())[0] = 3;
        patched = true;
    }
    if (patched) riff.Save();
}

std::vector<CollectionCase> cases() {
    std::vector<CollectionCase> all;
    all.push_back({"every format",
                   {{"pcm8 mono odd bytes", 8, false, 1, 22050, 101, false, 0, 0},
                    {"pcm16 stereo", 16, false, 2, 44100, 1000, true, 100, 50},
                    {"pcm24 mono odd bytes", 24, false, 1, 48000, 333, false, 0, 0},
                    {"pcm32 stereo", 32, false, 2, 96000, 50, false, 0, 0},
                    {"float stereo looped", 32, true, 2, 44100, 64, true, 0, 64},
                    {"pcm24 stereo looped", 24, false, 2, 8000, 7, true, 2, 5}},
                   2,
                   3});
    all.push_back({"names",
                   {{"", 16, false, 1, 44100, 10, false, 0, 0},
                    {"../../etc/passwd \"quoted\" \\ back", 8, false, 1, 11025, 11, false, 0, 0},
                    {"Fl\xc3\xb6te \xe2\x99\xaf", 16, false, 1, 22050, 12, false, 0, 0},
                    {std::string(255, 'x'), 16, false, 1, 22050, 13, false, 0, 0},
                    {std::string(300, 'y'), 16, false, 2, 22050, 14, true, 1, 2}},
                   1,
                   5});
    CollectionCase many{"many waves", {}, 12, 5};
    const unsigned int rates[] = {8000, 11025, 22050, 32000, 44100, 48000, 96000};
    const int bits[] = {8, 16, 24, 32, 32};
    for (int i = 0; i < 60; ++i) {
        bool looped = i % 3 == 0;
        unsigned int frames = 17 + i * 37;
        many.samples.push_back({"wave " + std::to_string(i), bits[i % 5], i % 5 == 4, 1 + (i / 5) % 2, rates[i % 7],
                                frames, looped, looped ? unsigned(i) : 0u, looped ? frames - unsigned(i) : 0u});
    }
    all.push_back(many);
    return all;
}

void PrintTo(const CollectionCase& c, std::ostream* os) { *os << c.label; }

class LibgigCrossCheck : public ::testing::TestWithParam<CollectionCase> {
protected:
    void SetUp() override {
        char name[] = "/tmp/tavi_libgig_XXXXXX";
        int fd = mkstemp(name);
        ASSERT_GE(fd, 0);
        close(fd);
        path_ = name;
    }
    void TearDown() override { std::remove(path_.c_str()); }
    std::string path_;
};

TEST_P(LibgigCrossCheck, WaveTablesAgree) {
    try {
        writeWithLibgig(path_, GetParam());
    } catch (RIFF::Exception& e) {
        FAIL() << "libgig could not write the collection: " << e.Message;
    }
    // The fixture is what it claims: every wave reached the file.
    int instruments = 0;
    ASSERT_EQ(GetParam().samples.size(), readWithLibgig(path_, &instruments).size());
    ASSERT_EQ(GetParam().instruments, instruments);
    expectSameTables(path_);
}

// libgig writes each instrument's "insh" after its regions and names, and
// "colh" last of all: the instrument tables must still be read in full.
TEST_P(LibgigCrossCheck, InstrumentTablesAgree) {
    try {
        writeWithLibgig(path_, GetParam());
    } catch (RIFF::Exception& e) {
        FAIL() << "libgig could not write the collection: " << e.Message;
    }
    // The fixture is what it claims: libgig reads back every instrument
    // with its regions.
    {
        RIFF::File riff(path_);
        DLS::File dls(&riff);
        int count = 0;
        for (DLS::Instrument* in = dls.GetFirstInstrument(); in; in = dls.GetNextInstrument(), ++count)
            ASSERT_EQ(uint32_t(GetParam().regionsPerInstrument), in->Regions);
        ASSERT_EQ(GetParam().instruments, count);
    }
    expectSameInstruments(path_);
}

INSTANTIATE_TEST_SUITE_P(Written, LibgigCrossCheck, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<CollectionCase>& info) {
                             std::string n;
                             for (const char* p = info.param.label; *p; ++p) n += isalnum(*p) ? *p : '_';
                             return n;
                         });

// The demo collection is written by this project's generator, not libgig,
// with "fmt " before "data", a wave-level "wsmp" in every wave and a float
// wave with an extended format chunk.
TEST(LibgigCrossCheckDemo, DemoCollectionAgrees) {
    expectSameTables(TAVI_DEMO_DLS);
    expectSameInstruments(TAVI_DEMO_DLS);
    int instruments = 0;
    std::vector<Row> rows = readWithLibgig(TAVI_DEMO_DLS, &instruments);
    // What the demo promises: several instruments; all four sample widths
    // and float; mono and stereo; looped and not.
    EXPECT_GE(instruments, 2);
    bool formats[6] = {}, mono = false, stereo = false, looped = false, plain = false;
    for (const Row& r : rows) {
        if (r.format >= 0 && r.format < 6) formats[r.format] = true;
        mono |= r.channels == 1;
        stereo |= r.channels == 2;
        (r.looped ? looped : plain) = true;
    }
    EXPECT_TRUE(formats[1] && formats[2] && formats[3] && formats[5]);
    EXPECT_TRUE(mono && stereo && looped && plain);
}

}  // namespace

#endif
