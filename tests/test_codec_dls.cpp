// The DLS codec through its description's callbacks, on collections written
// chunk by chunk by tests/dls_builder.h and served from memory.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "dls_builder.h"
#include "host_disk_file.h"
#include "tavi.h"

using TAVI::CodecDLS;
using Desc = TAVI::TAVI_CODEC_DESCRIPTION_EX;
using dlstest::Body;
using dlstest::CollectionPlan;
using dlstest::DlsBuilder;
using dlstest::InstrumentPlan;
using dlstest::WavePlan;

namespace {

// --- Fixtures.

// A file over a byte vector; counts the primitive calls.
class MemFile : public TAVI::File {
public:
    // The path is ignored: the caller fills data beforehand, and its length is the size handed
    // back through the pointer. Setting pos to 0 makes a second open start at the first byte
    // again.
    TAVI_RESULT reallyOpen(const char*, unsigned int* size) override {
        *size = static_cast<unsigned int>(data.size());
        pos = 0;
        return RESULT_OK;
    }
    TAVI_RESULT reallyClose() override { return RESULT_OK; }
    // A short read at the end succeeds, and the end is reported once nothing is left. With 10
    // bytes of data and pos at 8, a request for 4 copies 2 and returns RESULT_OK; the next request
    // copies 0 and returns RESULT_END_OF_FILE. A request for 0 bytes succeeds at any position.
    TAVI_RESULT reallyRead(void* buffer, unsigned int size, unsigned int* read) override {
        ++reads;
        size_t n = pos < data.size() ? std::min<size_t>(size, data.size() - pos) : 0;
        if (n) std::memcpy(buffer, data.data() + pos, n);
        // The entry is made before pos moves, so it holds where the read began. A read at the end
        // is recorded too, with a byte count of 0.
        delivered.push_back({pos, n});
        pos += n;
        if (read) *read = static_cast<unsigned int>(n);
        return n == 0 && size > 0 ? RESULT_END_OF_FILE : RESULT_OK;
    }
    TAVI_RESULT reallySeek(unsigned int position) override {
        ++seeks;
        // A position equal to the size is accepted, and the next read then reports the end. A
        // refused seek is still counted in seeks but leaves pos where it was.
        if (position > data.size()) return RESULT_SEEK_FAILED;
        pos = position;
        return RESULT_OK;
    }

    // Stays in place after a close, so tests can go on comparing what the codec read with the
    // bytes of the file.
    std::vector<uint8_t> data;
    std::vector<std::pair<size_t, size_t>> delivered;  // (position, bytes) of every reallyRead
    size_t pos = 0;
    int reads = 0;
    int seeks = 0;
};

// The description as the host reads it. The getter leaves the record's
// virtual-table pointer zero, which UBSan's vptr check would report on any
// member access through the pointer, so the copy is made with it off.
struct DescView {
    const Desc* address;
    std::vector<unsigned char> bytes;
    // Also the length of the node part that stands before the name: 40 bytes with 8-byte pointers,
    // 20 with 4-byte ones.
    size_t nameOffset;
    const char* name;
    unsigned int version, field8, field9, soundType, size;
    TAVI_CODEC_OPENCALLBACK open;
    TAVI_CODEC_CLOSECALLBACK close;
    TAVI_CODEC_READCALLBACK read;
    TAVI_CODEC_SETPOSITIONCALLBACK setPosition;
    void* empty[7];  // fields 13, 15, 16, 17, 20, 21, 22
};

// Copies the record twice over: once as raw bytes, padding included, so that two calls of the
// getter can be compared, and once field by field. The raw pass goes through unsigned char, which
// may read an object of any type. The view keeps nothing that changes when the record is touched
// later, apart from what its pointers lead to.
__attribute__((no_sanitize("vptr"))) DescView viewOf(const Desc* d) {
    DescView v;
    v.address = d;
    const unsigned char* raw = reinterpret_cast<const unsigned char*>(d);
    v.bytes.assign(raw, raw + sizeof(Desc));
    // Taken from the two addresses rather than with offsetof, which the language guarantees for
    // standard-layout types alone; a record with a virtual-table pointer is not one.
    v.nameOffset = static_cast<size_t>(reinterpret_cast<const unsigned char*>(&d->name) - raw);
    v.name = d->name;
    v.version = d->version;
    v.field8 = d->field8;
    v.field9 = d->field9;
    v.soundType = d->soundType;
    v.size = d->size;
    v.open = d->open;
    v.close = d->close;
    v.read = d->read;
    v.setPosition = d->setPosition;
    void* const empty[7] = {d->field13, d->field15, d->field16, d->field17, d->field20, d->field21, d->field22};
    std::copy(empty, empty + 7, v.empty);
    return v;
}

// The getter runs on the first call and the copy is kept for the life of the process. The Host
// methods take their callbacks from here, so nearly any test that uses a Host has called the
// getter by the time it ends.
const DescView& description() {
    static const DescView view = viewOf(TAVIGetCodecDescriptionEx());
    return view;
}

// The host's side: a hook-mode pool, the globals, the file and one codec
// object, driven through the description's callbacks. TAVI::gGlobal is one
// word for the process, so a Host points it at its own globals whenever it
// calls in; several Hosts may then live side by side in one test.
class Host {
public:
    Host() { TAVI::gGlobal = &globals; }
    // The globals are set again because a Host built later will have pointed gGlobal at its own.
    // The codec is closed before the file it was given. The flags keep this from closing what a
    // test has closed itself, or what was not opened.
    ~Host() {
        TAVI::gGlobal = &globals;
        if (codecOpen) (void)close();
        if (fileOpen) (void)file.close();
    }

    // Order matters here. The bytes go in before the file opens, since reallyOpen reports their
    // count as the size. The baseline is taken after that, so memory the file holds does not count
    // as the codec's. The codec object is reset to zero before it gets its globals and file, and
    // codecOpen is set before the callback because a failed open can leave tables that close must
    // free.
    TAVI_RESULT open(std::vector<uint8_t> bytes) {
        TAVI::gGlobal = &globals;
        file.data = std::move(bytes);
        TAVI_RESULT r = file.open(nullptr, 0, false, nullptr);
        EXPECT_EQ(RESULT_OK, r);
        fileOpen = r == RESULT_OK;
        baseline = pool.bytesInUse;
        codec = CodecDLS{};
        codec.globals = &globals;
        codec.file = &file;
        codecOpen = true;
        return description().open(&codec.state, 0, nullptr);
    }
    // Closes the codec and leaves the file open, so that held() still compares like with like: the
    // baseline was taken with the file open. The callback runs even if the codec was closed
    // before, which lets a test try a second close.
    TAVI_RESULT close() {
        TAVI::gGlobal = &globals;
        codecOpen = false;
        return description().close(&codec.state);
    }
    TAVI_RESULT setPosition(int subsound, unsigned int position) {
        return description().setPosition(&codec.state, subsound, position, 0);
    }
    TAVI_RESULT read(void* buffer, unsigned int size, unsigned int* got) {
        return description().read(&codec.state, buffer, size, got);
    }
    // The position as the file layer sees it, which can differ from MemFile::pos when the layer
    // has buffered ahead. If the call fails the test is marked failed and 0 comes back.
    unsigned int tell() {
        unsigned int p = 0;
        EXPECT_EQ(RESULT_OK, file.tell(&p));
        return p;
    }
    // No range check: i must be below the count of wave entries, and the table is gone after
    // close.
    const TAVI_CODEC_WAVEDESC& wave(int i) const { return codec.state.waveDescs[i]; }
    // Bytes the codec holds beyond what the file held before open.
    int held() const { return pool.bytesInUse - baseline; }

    // Declared first because globals takes its address. Members are destroyed in reverse order, so
    // the pool outlives the file and the codec object.
    TAVI::MemPool pool;
    EngineGlobals globals{nullptr, &pool};
    MemFile file;
    CodecDLS codec{};
    // The pool's use just after the file was opened. Tests that skip Host::open must set this
    // themselves, as the failed-allocation sweep does.
    int baseline = 0;
    bool fileOpen = false;
    bool codecOpen = false;
};

std::string waveName(const TAVI_CODEC_WAVEDESC& w) { return std::string(w.name); }

// Expected lengths follow from the sizes: 1000 bytes of 16-bit stereo are 250 samples, 1001 bytes
// of 8-bit mono are 1001, and 300 bytes of 24-bit mono are 100. The odd 1001 also forces a RIFF
// pad byte between the second and third wave. Fields not set here keep the defaults of WavePlan,
// which the tests rely on for mono and for the rate 22050.
CollectionPlan twoInstrumentsThreeWaves() {
    CollectionPlan plan;
    plan.instruments = {{"Piano", 2, 0, 0}, {"Strings", 1, 0, 0}};
    WavePlan a;
    a.name = "first";
    a.bits = 16;
    a.channels = 2;
    a.dataBytes = 1000;
    WavePlan b;
    b.name = "second";
    b.bits = 8;
    b.dataBytes = 1001;
    b.rate = 11025;
    WavePlan c;
    c.name = "third";
    c.bits = 24;
    c.dataBytes = 300;
    c.loopCount = 1;
    c.loopStart = 10;
    c.loopLength = 20;
    plan.waves = {a, b, c};
    return plan;
}

// A collection that uses every chunk the parser acts on.
CollectionPlan richCollection() {
    CollectionPlan plan;
    plan.collectionName = "Bank";
    // After the name come the region count, the connections in each region's articulation and the
    // connections in the instrument's own; 0 means no articulation. The failed-allocation sweep
    // counts on these numbers: 2 + 3 regions and 2 instruments have an articulation, so a change
    // here changes its expected total.
    plan.instruments = {{"Lead", 2, 3, 2}, {"Pad", 1, 0, 1}, {"", 3, 1, 0}};
    WavePlan w[4];
    w[0].name = "mono16";
    w[1].name = "stereo8";
    w[1].bits = 8;
    w[1].channels = 2;
    // An odd size for two channels: 33 bytes give 33 x 8 / 8 / 2 = 16 samples, with one byte left
    // over and one pad byte after the body.
    w[1].dataBytes = 33;
    w[2].name = "float";
    w[2].tag = 3;
    w[2].bits = 32;
    w[2].dataFirst = true;
    w[2].loopCount = 1;
    w[2].loopStart = 2;
    w[2].loopLength = 5;
    w[3].name = "pcm24";
    w[3].bits = 24;
    w[3].dataBytes = 30;
    plan.waves = {w[0], w[1], w[2], w[3]};
    return plan;
}

// The header of a collection before its instrument list; the caller adds
// the rest and closes the RIFF form.
DlsBuilder startCollection(uint32_t instruments) {
    DlsBuilder b;
    b.begin("RIFF", "DLS ").chunk("colh", DlsBuilder::colh(instruments));
    return b;
}

// Region r is linked to wave r whether or not the pool will hold that many. An empty name leaves
// out the whole INFO list, so the instrument has no INAM at all. The caller must have the "lins"
// list open; the instrument's own lists are closed again here.
void addInstrument(DlsBuilder& b, const std::string& name, uint32_t regions) {
    b.begin("LIST", "ins ").chunk("insh", DlsBuilder::insh(regions)).begin("LIST", "lrgn");
    for (uint32_t r = 0; r < regions; ++r)
        b.begin("LIST", "rgn ").chunk("rgnh", DlsBuilder::rgnh()).chunk("wlnk", DlsBuilder::wlnk(r)).end();
    b.end();
    if (!name.empty()) b.begin("LIST", "INFO").chunk("INAM", DlsBuilder::name(name)).end();
    b.end();
}

// The "ptbl" comes first with a count equal to the number of waves, since the codec sizes its wave
// tables from that count. Tests that need the count and the waves to disagree write the two chunks
// by hand.
void addWavePool(DlsBuilder& b, const std::vector<WavePlan>& waves) {
    b.chunk("ptbl", DlsBuilder::ptbl(static_cast<uint32_t>(waves.size())));
    b.begin("LIST", "wvpl");
    for (const WavePlan& w : waves) dlstest::writeWave(b, w);
    b.end();
}

// With the defaults of WavePlan this is 16-bit mono PCM, so the length in samples is half the byte
// count: 10 bytes give 5 samples.
WavePlan simpleWave(const std::string& name, uint32_t bytes = 64) {
    WavePlan w;
    w.name = name;
    w.dataBytes = bytes;
    return w;
}

// The results that bad input may give; anything else is a fault.
bool isCleanResult(TAVI_RESULT r) {
    // RESULT_INVALID_PARAM and RESULT_SEEK_FAILED are left out on purpose of the check: an open on
    // damaged bytes that gives either of them fails the sweep.
    static const std::set<TAVI_RESULT> codes = {RESULT_OK, RESULT_BAD_FORMAT, RESULT_END_OF_FILE, RESULT_FILE_BAD,
                                                RESULT_OUT_OF_MEMORY};
    return codes.count(r) != 0;
}

// --- The description.

TEST(CodecDescription, EveryCallReturnsTheSameRecordWithTheSameContents) {
    const Desc* first = TAVIGetCodecDescriptionEx();
    // The first copy is made before the second call. Both pointers lead to the same record, so
    // comparing through them afterwards would compare the record with itself and miss a change
    // made by the second call.
    DescView a = viewOf(first);
    const Desc* second = TAVIGetCodecDescriptionEx();
    DescView b = viewOf(second);
    EXPECT_EQ(first, second);
    EXPECT_EQ(first, &TAVI::dlscodec);
    EXPECT_EQ(a.bytes, b.bytes);
}

TEST(CodecDescription, FieldsHoldTheCodecsValuesAndTheRestIsZero) {
    const DescView& d = description();
    // Fields 1-5: the node part, virtual-table pointer included.
    for (size_t i = 0; i < d.nameOffset; ++i) EXPECT_EQ(0, d.bytes[i]) << "node byte " << i;
    EXPECT_STREQ("TAVI DLS Codec", d.name);
    EXPECT_EQ(0x00010100u, d.version);
    EXPECT_EQ(0u, d.field8);
    EXPECT_EQ(2u, d.field9);
    EXPECT_EQ(&CodecDLS::openCallback, d.open);
    EXPECT_EQ(&CodecDLS::closeCallback, d.close);
    EXPECT_EQ(&CodecDLS::readCallback, d.read);
    EXPECT_EQ(&CodecDLS::setPositionCallback, d.setPosition);
    EXPECT_EQ(6u, d.soundType);
    for (void* p : d.empty) EXPECT_EQ(nullptr, p);
    // The size covers every codec field, the last one included.
    EXPECT_EQ(sizeof(CodecDLS), d.size);
    EXPECT_GE(d.size, offsetof(CodecDLS, regionIndex) + sizeof(int));
}

// The record as load-time construction left it, and then what the getter
// makes of it. Runs in a fresh process (the death-test child re-runs only
// this test), where nothing has called the getter yet.
void checkLoadTimeRecordThenGetter() {
    // Reads the record as raw memory, because its state before the getter runs is what is being
    // tested. The node part is four pointers and an int: virtual table, next, prev, data,
    // priority. A node whose next and prev are its own address is a list of one. The result leaves
    // through the exit code, 0 for a match, which is what EXPECT_EXIT looks at.
    const unsigned char* record = reinterpret_cast<const unsigned char*>(&TAVI::dlscodec);
    const size_t word = sizeof(void*);
    void* words[4];
    std::memcpy(words, record, sizeof(words));
    int priority;
    std::memcpy(&priority, record + 4 * word, sizeof(priority));
    bool ok = words[0] != nullptr                                     // virtual-table pointer
              && words[1] == record && words[2] == record             // next, prev
              && words[3] == nullptr && priority == -1;               // data, priority
    // Fields 6-22: the node part ends where the name begins.
    const size_t nameOffset = 4 * word + (word == 8 ? 8 : 4);
    for (size_t i = nameOffset; i < sizeof(Desc); ++i) ok = ok && record[i] == 0;
    // The getter must run after the load-time checks, since it clears what they look at. If one of
    // those has failed already, the short circuit skips the call and the exit code is 1 in any
    // case.
    ok = ok && static_cast<const void*>(TAVIGetCodecDescriptionEx()) == static_cast<const void*>(record);
    // The whole node part must now be zero, including the 4 bytes of padding after priority on
    // 64-bit builds, which the load-time checks passed over: 4 x 8 + 4 = 36, while the name begins
    // at 40.
    for (size_t i = 0; i < nameOffset; ++i) ok = ok && record[i] == 0;
    std::exit(ok ? 0 : 1);
}

TEST(CodecDescription, LoadTimeRecordLinksToItselfUntilTheGetterClearsIt) {
    // The "threadsafe" style starts the test program again for the child. A plain fork would copy
    // the parent's memory, in which an earlier test may already have called the getter and cleared
    // the node part.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(checkLoadTimeRecordThenGetter(), ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(sizeof(void*) == 8 ? 40u : 20u, description().nameOffset);
}

TEST(CodecDescription, CallbacksReachTheObjectThatHoldsTheState) {
    CodecDLS codec{};
    // The host passes callbacks a pointer to the state inside the codec object. fromState goes
    // from there back to the object around it, which is how a callback finds the file, the globals
    // and the tables.
    EXPECT_EQ(&codec, CodecDLS::fromState(&codec.state));
    // Host fields hold a pattern that open must leave alone, except the two
    // it clears.
    std::memset(codec.hostFields1, 0xAB, sizeof(codec.hostFields1));
    std::memset(codec.hostFields10, 0xAB, sizeof(codec.hostFields10));
    std::memset(codec.hostFields18, 0xAB, sizeof(codec.hostFields18));
    std::memset(codec.hostFields41, 0xAB, sizeof(codec.hostFields41));
    codec.hostField40 = 0xABABABAB;
    codec.hostField56 = 0xABABABAB;
    Host host;
    codec.globals = &host.globals;
    codec.file = nullptr;  // open stops after the fields it always sets
    EXPECT_EQ(RESULT_INVALID_PARAM, description().open(&codec.state, 0, nullptr));
    EXPECT_EQ(6u, codec.soundType);
    EXPECT_EQ(0u, codec.hostField56);
    EXPECT_EQ(&host.globals, TAVI::gGlobal);
    for (unsigned int v : codec.hostFields1) EXPECT_EQ(0xABABABABu, v);
    for (unsigned int v : codec.hostFields10) EXPECT_EQ(0xABABABABu, v);
    for (unsigned int v : codec.hostFields18) EXPECT_EQ(0xABABABABu, v);
    for (unsigned int v : codec.hostFields41) EXPECT_EQ(0xABABABABu, v);

    // A full open through the callbacks fills the same object.
    EXPECT_EQ(RESULT_OK, host.open(dlstest::buildCollection(twoInstrumentsThreeWaves())));
    EXPECT_EQ(3, host.codec.state.subsoundCount);
    EXPECT_EQ(0u, host.codec.hostField40);
    // Set-position is handed nothing but the state, so the change in currentSubsound shows that
    // this callback also found the surrounding object.
    EXPECT_EQ(RESULT_OK, host.setPosition(2, 0));
    EXPECT_EQ(2, host.codec.currentSubsound);
}

// --- Parsing well-formed collections.

TEST(CodecParse, WavesBecomeSubsoundsInFileOrder) {
    Host host;
    // The builder fills this with the file position of each wave's sample bytes, just past the
    // "data" header, in the order of the plan.
    std::vector<uint32_t> offsets;
    ASSERT_EQ(RESULT_OK, host.open(dlstest::buildCollection(twoInstrumentsThreeWaves(), &offsets)));
    const CodecDLS& c = host.codec;
    ASSERT_EQ(3, c.state.subsoundCount);
    EXPECT_EQ(2, c.instrumentCount);
    // The parser's running indexes end equal to the counts when the file holds as many entries as
    // its headers announce. With surplus entries they run on past the counts.
    EXPECT_EQ(2, c.instrumentIndex);
    EXPECT_EQ(3, c.waveIndex);

    // Worked from the plan: block align is channels times bytes per sample, 2 x 2 = 4 for the
    // first wave, and 1000 / 4 = 250 samples. A loop end is the last sample inside the loop, so
    // start 10 and length 20 end at 10 + 20 - 1 = 29. Mode is 2 for a looped wave and 0 otherwise.
    struct Expected {
        const char* name;
        int format, channels, rate, blockAlign;
        unsigned int length, mode, loopStart, loopEnd;
    } const expected[] = {
        {"first", TAVI_SOUND_FORMAT_PCM16, 2, 22050, 4, 250, 0, 0, 0},
        {"second", TAVI_SOUND_FORMAT_PCM8, 1, 11025, 1, 1001, 0, 0, 0},
        {"third", TAVI_SOUND_FORMAT_PCM24, 1, 22050, 3, 100, 2, 10, 29},
    };
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const TAVI_CODEC_WAVEDESC& w = host.wave(i);
        EXPECT_EQ(expected[i].name, waveName(w));
        EXPECT_EQ(expected[i].format, w.format);
        EXPECT_EQ(expected[i].channels, w.channels);
        EXPECT_EQ(expected[i].rate, w.rate);
        EXPECT_EQ(expected[i].blockAlign, w.blockAlign);
        EXPECT_EQ(expected[i].length, w.lengthSamples);
        EXPECT_EQ(expected[i].mode, w.mode);
        EXPECT_EQ(expected[i].loopStart, w.loopStart);
        EXPECT_EQ(expected[i].loopEnd, w.loopEnd);
        EXPECT_EQ(0u, w.hostField1);
        EXPECT_EQ(0u, w.hostField2);
        EXPECT_EQ(offsets[i], c.waves[i].dataOffset);
        EXPECT_EQ(expected[i].name, std::string(c.waves[i].name));
    }
    // Instruments and their regions.
    EXPECT_STREQ("Piano", c.instruments[0].name);
    EXPECT_STREQ("Strings", c.instruments[1].name);
    // An ASSERT, because the lines below index regions[1]; with a smaller count they would read
    // outside the table.
    ASSERT_EQ(2u, c.instruments[0].header.regionCount);
    EXPECT_EQ(1u, c.instruments[1].header.program);
    EXPECT_EQ(1u, c.instruments[0].regions[1].waveLink.tableIndex);
    EXPECT_EQ(127, c.instruments[0].regions[0].header.keyHigh);
    EXPECT_EQ(60, c.instruments[0].regions[0].sampleInfo.unityNote);
}

// One wave per row, followed by a plain wave that must still be found where
// the builder put it (so the row's pad byte and sizes were walked right).
struct LengthCase {
    // Becomes the tail of the test's name, so it must be unique among the rows and hold nothing
    // but letters, digits and underscores.
    const char* what;
    uint16_t tag, channels, bits;
    uint32_t bytes;
    // True puts "data" ahead of "fmt ", so the byte count is known before the format that turns it
    // into samples.
    bool dataFirst;
    int format;
    unsigned int length;
};

// Adds nothing of its own; TEST_P needs a fixture type that carries the row.
class CodecLength : public ::testing::TestWithParam<LengthCase> {};

TEST_P(CodecLength, FormatAndLengthFollowTheFormatChunk) {
    const LengthCase& row = GetParam();
    CollectionPlan plan;
    plan.instruments = {{"i", 1, 0, 0}};
    WavePlan w = simpleWave("row", row.bytes);
    w.tag = row.tag;
    w.channels = row.channels;
    w.bits = row.bits;
    w.dataFirst = row.dataFirst;
    // The second wave has 10 bytes of 16-bit mono, hence the 5 samples checked at the end. If the
    // first wave's size or pad byte were stepped over wrongly, its name, offset or length would
    // come out different.
    plan.waves = {w, simpleWave("after", 10)};
    std::vector<uint32_t> offsets;
    Host host;
    ASSERT_EQ(RESULT_OK, host.open(dlstest::buildCollection(plan, &offsets)));
    ASSERT_EQ(2, host.codec.state.subsoundCount);
    EXPECT_EQ(row.format, host.wave(0).format);
    EXPECT_EQ(row.length, host.wave(0).lengthSamples);
    EXPECT_EQ(row.channels, host.wave(0).channels);
    EXPECT_EQ(offsets[0], host.codec.waves[0].dataOffset);
    EXPECT_EQ("after", waveName(host.wave(1)));
    EXPECT_EQ(offsets[1], host.codec.waves[1].dataOffset);
    EXPECT_EQ(5u, host.wave(1).lengthSamples);
}

// The bit depth picks the format, and at 32 bits the tag decides as well: 1 is integer, 3 is
// float, and the other tags tried here give no format. Without a format the length is 0 whatever
// the size. Examples of the rest: 999 / 3 = 333 for 24-bit mono, 800 / (2 x 4) = 100 for 32-bit
// stereo, 64 / (2 x 4) = 8 for stereo float.
INSTANTIATE_TEST_SUITE_P(
    Rows, CodecLength,
    ::testing::Values(LengthCase{"pcm16_stereo", 1, 2, 16, 1000, false, TAVI_SOUND_FORMAT_PCM16, 250},
                      LengthCase{"pcm8_mono_odd", 1, 1, 8, 1001, false, TAVI_SOUND_FORMAT_PCM8, 1001},
                      LengthCase{"pcm24_mono", 1, 1, 24, 999, false, TAVI_SOUND_FORMAT_PCM24, 333},
                      LengthCase{"pcm32_stereo", 1, 2, 32, 800, false, TAVI_SOUND_FORMAT_PCM32, 100},
                      LengthCase{"float_mono", 3, 1, 32, 400, false, TAVI_SOUND_FORMAT_PCMFLOAT, 100},
                      LengthCase{"tag2_32bit", 2, 1, 32, 400, false, TAVI_SOUND_FORMAT_NONE, 0},
                      LengthCase{"extensible_32bit", 0xFFFE, 1, 32, 400, false, TAVI_SOUND_FORMAT_NONE, 0},
                      LengthCase{"12bit", 1, 1, 12, 400, false, TAVI_SOUND_FORMAT_NONE, 0},
                      LengthCase{"data_first_pcm16_stereo", 1, 2, 16, 1000, true, TAVI_SOUND_FORMAT_PCM16, 250},
                      LengthCase{"data_first_pcm8_odd", 1, 1, 8, 77, true, TAVI_SOUND_FORMAT_PCM8, 77},
                      LengthCase{"data_first_float", 3, 2, 32, 64, true, TAVI_SOUND_FORMAT_PCMFLOAT, 8},
                      LengthCase{"empty_data", 1, 1, 16, 0, false, TAVI_SOUND_FORMAT_PCM16, 0}),
    [](const ::testing::TestParamInfo<LengthCase>& info) { return std::string(info.param.what); });

// Division truncates at the end of the sum, not block by block. Code 7 matches 64 samples for 36
// bytes: 1000 x 64 / 36 = 1777, and over 2 channels 888; counting whole blocks first would give 27
// x 64 / 2 = 864. Codes 6 and 8 share one ratio, 14 samples to 8 bytes and 28 to 16: 1000 x 14 / 8
// / 2 = 875. Codes 9 and 10 return the byte count itself, whatever the channels.
TEST(CodecLengthArithmetic, AllElevenCodesAndBeyond) {
    struct Row {
        int format;
        unsigned int bytes, channels, length;
    } const rows[] = {
        {0, 1000, 2, 0},       {1, 1000, 2, 500},     {2, 1000, 2, 250},   {3, 1000, 2, 166},
        {4, 1000, 2, 125},     {5, 1000, 1, 250},     {6, 1000, 2, 875},   {7, 1000, 2, 888},
        {8, 1000, 2, 875},     {9, 1000, 2, 1000},    {10, 1000, 3, 1000}, {11, 1000, 2, 77},
        {-1, 1000, 2, 77},     {2, 1000, 0, 77},
        // 1-5 form B x 8 in 64 bits: no wrap for bodies near 4 GiB.
        {1, 0xFFFFFFF0u, 1, 0xFFFFFFF0u}, {4, 0xFFFFFFF0u, 2, 0x1FFFFFFEu},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(::testing::Message() << "format " << r.format << " channels " << r.channels);
        // The last argument is the length to keep when none can be worked out. It comes back
        // unchanged for a code outside 0 to 10 and for zero channels, so 77 in a row marks those
        // cases. In 32 bits 0xFFFFFFF0 x 8 would come out as 0xFFFFFF80 and give 0x1FFFFFF0
        // samples, which is what the two large rows would catch.
        EXPECT_EQ(r.length, CodecDLS::lengthFromBytes(r.format, r.bytes, r.channels, 77));
    }
}

TEST(CodecParse, LoopsComeFromTheWavesSampleInfo) {
    // The end is start + length - 1, so 100 and 50 give 149. The row with start 0 and length 1 has
    // start and end both 0, just like a wave without a loop, and differs from it by mode alone.
    // With a count of 2 the first record is the one used.
    struct Row {
        uint32_t count, start, length;
        unsigned int mode, loopStart, loopEnd;
    } const rows[] = {
        {0, 100, 50, 0, 0, 0},
        {1, 100, 50, 2, 100, 149},
        {1, 0, 1, 2, 0, 0},
        {2, 7, 3, 2, 7, 9},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(::testing::Message() << "loops " << r.count << " start " << r.start);
        DlsBuilder b = startCollection(1);
        b.begin("LIST", "lins");
        addInstrument(b, "i", 1);
        b.end();
        b.chunk("ptbl", DlsBuilder::ptbl(1)).begin("LIST", "wvpl").begin("LIST", "wave");
        b.chunk("fmt ", DlsBuilder::fmt(1, 1, 8000, 16));
        // The body holds the loop record even when the count is 0.
        Body wsmp = DlsBuilder::wsmp(1, r.start, r.length);
        // Overwrites the low byte of the loop count in the body the builder made, leaving its one
        // loop record in place. The count can thus say 0 or 2 while the record stays the same.
        wsmp.bytes[16] = static_cast<uint8_t>(r.count);
        b.chunk("wsmp", wsmp).data(400).end().end().end();
        Host host;
        ASSERT_EQ(RESULT_OK, host.open(b.bytes()));
        EXPECT_EQ(r.mode, host.wave(0).mode);
        EXPECT_EQ(r.loopStart, host.wave(0).loopStart);
        EXPECT_EQ(r.loopEnd, host.wave(0).loopEnd);
        EXPECT_EQ(r.count, host.codec.waves[0].sampleInfo.loopCount);
    }
}

// An "art1" belongs to the list it stands in: a region's articulation to
// that region, the instrument's own to the instrument, whether it comes
// before or after the region list.
TEST(CodecParse, ArticulationGoesToTheRegionOrTheInstrument) {
    DlsBuilder b = startCollection(2);
    b.begin("LIST", "lins");
    // Instrument 0: two regions, then its own articulation with 3 blocks.
    b.begin("LIST", "ins ").chunk("insh", DlsBuilder::insh(2)).begin("LIST", "lrgn");
    // Region 0 gets no articulation on purpose: its count must stay 0 and its pointer null
    // although the next region and the instrument both have one.
    b.begin("LIST", "rgn ").chunk("rgnh", DlsBuilder::rgnh()).end();
    b.begin("LIST", "rgn ").chunk("rgnh", DlsBuilder::rgnh())
        .begin("LIST", "lart").chunk("art1", DlsBuilder::art1(1)).end().end();
    b.end().begin("LIST", "lart").chunk("art1", DlsBuilder::art1(3)).end().end();
    // Instrument 1: the articulation before the region list, with a header
    // longer than 8 bytes.
    b.begin("LIST", "ins ").chunk("insh", DlsBuilder::insh(1));
    // The second argument makes the header 12 bytes long. The connections start where the header's
    // own size says, so code that assumed 8 would read them 4 bytes early and the scale and
    // transform checks below would fail.
    b.begin("LIST", "lart").chunk("art1", DlsBuilder::art1(2, 12)).end();
    b.begin("LIST", "lrgn").begin("LIST", "rgn ").chunk("rgnh", DlsBuilder::rgnh()).end().end().end();
    b.end();
    addWavePool(b, {simpleWave("w")});
    b.end();

    Host host;
    ASSERT_EQ(RESULT_OK, host.open(b.bytes()));
    // The builder numbers the connections: number k has scale 1000 + k, control k + 1 and
    // transform k + 3. Checking the last one of a table, such as 1002 for the third, shows that
    // the whole array was read at the right stride.
    const TAVI::DLSInstrument* ins = host.codec.instruments;
    ASSERT_EQ(3u, ins[0].connectionCount);
    EXPECT_EQ(1002, ins[0].connections[2].scale);
    EXPECT_EQ(3, ins[0].connections[2].control);
    EXPECT_EQ(0u, ins[0].regions[0].connectionCount);
    EXPECT_EQ(nullptr, ins[0].regions[0].connections);
    ASSERT_EQ(1u, ins[0].regions[1].connectionCount);
    EXPECT_EQ(1000, ins[0].regions[1].connections[0].scale);

    ASSERT_EQ(2u, ins[1].connectionCount);
    EXPECT_EQ(1001, ins[1].connections[1].scale);
    EXPECT_EQ(4, ins[1].connections[1].transform);
    EXPECT_EQ(0u, ins[1].regions[0].connectionCount);
    EXPECT_EQ(nullptr, ins[1].regions[0].connections);
}

// The collection's own INFO names no instrument, wherever it stands.
TEST(CodecParse, CollectionInfoNamesNoInstrument) {
    struct Row {
        const char* instrumentName;  // "" = the instrument has no INAM
        bool infoAfterPool;
        const char* expected;
    } const rows[] = {
        {"", false, ""},
        {"Own", false, "Own"},
        {"", true, ""},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(::testing::Message() << r.instrumentName << " after pool " << r.infoAfterPool);
        DlsBuilder b = startCollection(1);
        if (!r.infoAfterPool) b.begin("LIST", "INFO").chunk("INAM", DlsBuilder::name("Bank")).end();
        b.begin("LIST", "lins");
        addInstrument(b, r.instrumentName, 1);
        b.end();
        // Two waves, so that a collection name wrongly applied to a wave would show up on the
        // first or the last of them as well.
        addWavePool(b, {simpleWave("w0"), simpleWave("w1")});
        if (r.infoAfterPool) b.begin("LIST", "INFO").chunk("INAM", DlsBuilder::name("Bank")).end();
        b.end();
        Host host;
        ASSERT_EQ(RESULT_OK, host.open(b.bytes()));
        EXPECT_STREQ(r.expected, host.codec.instruments[0].name);
        EXPECT_EQ("w0", waveName(host.wave(0)));
        EXPECT_EQ("w1", waveName(host.wave(1)));
    }
}

// A region's INFO names no instrument: the instrument's own name stands
// whether its INFO comes before or after the regions.
TEST(CodecParse, RegionInfoNamesNoInstrument) {
    // The case with the instrument's name first is the telling one: a region name wrongly applied
    // to the instrument would replace "Own" there, while in the other order the later "Own" would
    // cover the mistake.
    for (bool ownFirst : {true, false}) {
        SCOPED_TRACE(ownFirst ? "own INFO first" : "own INFO last");
        DlsBuilder b = startCollection(1);
        b.begin("LIST", "lins").begin("LIST", "ins ").chunk("insh", DlsBuilder::insh(1));
        if (ownFirst) b.begin("LIST", "INFO").chunk("INAM", DlsBuilder::name("Own")).end();
        b.begin("LIST", "lrgn").begin("LIST", "rgn ").chunk("rgnh", DlsBuilder::rgnh(5, 6));
        // Closes INFO, the region and the region list, which returns to the level of the
        // instrument, where its own INFO may follow.
        b.begin("LIST", "INFO").chunk("INAM", DlsBuilder::name("region")).end().end().end();
        if (!ownFirst) b.begin("LIST", "INFO").chunk("INAM", DlsBuilder::name("Own")).end();
        b.end().end();
        addWavePool(b, {simpleWave("w")});
        b.end();
        Host host;
        ASSERT_EQ(RESULT_OK, host.open(b.bytes()));
        EXPECT_STREQ("Own", host.codec.instruments[0].name);
        EXPECT_EQ(5, host.codec.instruments[0].regions[0].header.keyLow);
        EXPECT_EQ("w", waveName(host.wave(0)));
    }
}

// The order one common writer uses: "colh" last, "insh" after an
// instrument's regions and names, "data" before "fmt ", the collection's
// INFO after the pool. Every count may come after the entries it counts,
// and the entries are still read in full.
TEST(CodecParse, CountsAfterTheirEntriesStillOpen) {
    DlsBuilder b;
    b.begin("RIFF", "DLS ").begin("LIST", "lins");
    b.begin("LIST", "ins ").begin("LIST", "INFO").chunk("INAM", DlsBuilder::name("Alpha")).end();
    // This instrument has no region list, and its header says 0 regions. It shows that an empty
    // instrument keeps its slot and its name, and that the next one goes to slot 1.
    b.chunk("insh", DlsBuilder::insh(0)).end();
    b.begin("LIST", "ins ").begin("LIST", "lrgn").begin("LIST", "rgn ").chunk("rgnh", DlsBuilder::rgnh());
    b.chunk("wsmp", DlsBuilder::wsmp(0)).chunk("wlnk", DlsBuilder::wlnk(0)).end().end();
    b.begin("LIST", "INFO").chunk("INAM", DlsBuilder::name("Beta")).end().chunk("insh", DlsBuilder::insh(1)).end();
    b.end();
    // The sample bytes come before the format, so the 200 bytes become 100 samples once "fmt " has
    // given 16 bits and one channel.
    b.chunk("ptbl", DlsBuilder::ptbl(1)).begin("LIST", "wvpl").begin("LIST", "wave").data(200);
    b.begin("LIST", "INFO").chunk("INAM", DlsBuilder::name("w")).end();
    b.chunk("fmt ", DlsBuilder::fmt(1, 1, 44100, 16)).end().end();
    b.begin("LIST", "INFO").chunk("ICMT", DlsBuilder::name("comment")).chunk("INAM", DlsBuilder::name("coll")).end();
    // The instrument count arrives after both instruments have gone by, yet both must be in the
    // table when open returns. The "vers" chunk before it must be stepped over without effect.
    b.chunk("vers", Body().u32(1).u32(0)).chunk("colh", DlsBuilder::colh(2));
    b.end();
    Host host;
    ASSERT_EQ(RESULT_OK, host.open(b.bytes()));
    EXPECT_EQ(2, host.codec.instrumentCount);
    ASSERT_EQ(1, host.codec.state.subsoundCount);
    EXPECT_EQ("w", waveName(host.wave(0)));
    EXPECT_EQ(TAVI_SOUND_FORMAT_PCM16, host.wave(0).format);
    EXPECT_EQ(100u, host.wave(0).lengthSamples);
    EXPECT_EQ(b.dataOffsets[0], host.codec.waves[0].dataOffset);
    const TAVI::DLSInstrument* ins = host.codec.instruments;
    EXPECT_STREQ("Alpha", ins[0].name);
    EXPECT_EQ(0u, ins[0].header.regionCount);
    EXPECT_STREQ("Beta", ins[1].name);
    // The region stood in the file ahead of the header that counts it. The count and the pointer
    // are checked before the entry is read, so a lost table fails the test without a bad access.
    ASSERT_EQ(1u, ins[1].header.regionCount);
    ASSERT_NE(nullptr, ins[1].regions);
    EXPECT_EQ(127, ins[1].regions[0].header.keyHigh);
    EXPECT_EQ(60, ins[1].regions[0].sampleInfo.unityNote);
    EXPECT_EQ(1u, ins[1].regions[0].waveLink.channel);
}

// Meant for plans with 8, 16, 24 or 32 bits. Any other depth falls into the last case and would be
// given a 32-bit code, although the codec reports no format for, say, 12 bits. The tag is looked
// at for 32 bits alone.
int formatCodeOf(const WavePlan& w) {
    switch (w.bits) {
    case 8:
        return TAVI_SOUND_FORMAT_PCM8;
    case 16:
        return TAVI_SOUND_FORMAT_PCM16;
    case 24:
        return TAVI_SOUND_FORMAT_PCM24;
    default:
        return w.tag == 3 ? TAVI_SOUND_FORMAT_PCMFLOAT : TAVI_SOUND_FORMAT_PCM32;
    }
}

// Every table of an open collection against the plan it was built from
// (the builder's region and connection numbering), and every wave's bytes
// as the codec reads them against the pattern its "data" holds.
void expectTablesOfPlan(Host& host, const CollectionPlan& plan, const std::vector<uint32_t>& offsets) {
    // Returns nothing because the ASSERT macros leave the function with a plain return. A failed
    // one ends this helper but not the test that called it, so the caller goes on to its own
    // checks and its close.
    const CodecDLS& c = host.codec;
    ASSERT_EQ(static_cast<int>(plan.instruments.size()), c.instrumentCount);
    ASSERT_EQ(static_cast<int>(plan.waves.size()), c.state.subsoundCount);
    auto expectConnections = [](const TAVI::DLSConnection* got, unsigned int count, uint32_t planned) {
        // The count is checked before the loop indexes the table. With 0 planned the loop does not
        // run, so a null table pointer is fine.
        ASSERT_EQ(planned, count);
        for (uint32_t k = 0; k < planned; ++k) {
            EXPECT_EQ(k, got[k].source);
            EXPECT_EQ(k + 3, got[k].transform);
            EXPECT_EQ(static_cast<int>(1000 + k), got[k].scale);
        }
    };
    for (size_t i = 0; i < plan.instruments.size(); ++i) {
        SCOPED_TRACE("instrument " + std::to_string(i));
        const InstrumentPlan& p = plan.instruments[i];
        const TAVI::DLSInstrument& in = c.instruments[i];
        EXPECT_EQ(p.name, std::string(in.name));
        EXPECT_EQ(i, in.header.program);
        EXPECT_EQ(0u, in.header.bank);
        ASSERT_EQ(p.regions, in.header.regionCount);
        // Asks for a region table without regard to the count, so a plan given to this helper
        // should have at least one region in every instrument.
        ASSERT_NE(nullptr, in.regions);
        expectConnections(in.connections, in.connectionCount, p.instrumentArt);
        for (uint32_t r = 0; r < p.regions; ++r) {
            SCOPED_TRACE("region " + std::to_string(r));
            const TAVI::DLSRegion& g = in.regions[r];
            EXPECT_EQ(8 * r, g.header.keyLow);
            EXPECT_EQ(127, g.header.keyHigh);
            EXPECT_EQ(60 + r, g.sampleInfo.unityNote);
            EXPECT_EQ(1u, g.waveLink.channel);
            // The builder wraps region numbers over the waves: with 4 waves, region 5 would point
            // at wave 1. The link is therefore in range for any number of regions.
            EXPECT_EQ(r % plan.waves.size(), g.waveLink.tableIndex);
            expectConnections(g.connections, g.connectionCount, p.regionArt);
        }
    }
    for (size_t i = 0; i < plan.waves.size(); ++i) {
        SCOPED_TRACE("wave " + std::to_string(i));
        const WavePlan& p = plan.waves[i];
        const TAVI_CODEC_WAVEDESC& w = host.wave(static_cast<int>(i));
        EXPECT_EQ(p.name, waveName(w));
        EXPECT_EQ(p.name, std::string(c.waves[i].name));
        EXPECT_EQ(formatCodeOf(p), w.format);
        EXPECT_EQ(p.channels, w.channels);
        EXPECT_EQ(static_cast<int>(p.rate), w.rate);
        // The same sum as the codec's, taken from the plan: 30 bytes of 24-bit mono give 30 x 8 /
        // 24 / 1 = 10 samples.
        EXPECT_EQ(p.dataBytes * 8 / p.bits / p.channels, w.lengthSamples);
        EXPECT_EQ(p.loopCount ? 2u : 0u, w.mode);
        EXPECT_EQ(p.loopCount ? p.loopStart : 0u, w.loopStart);
        EXPECT_EQ(p.loopCount ? p.loopStart + p.loopLength - 1 : 0u, w.loopEnd);
        EXPECT_EQ(offsets[i], c.waves[i].dataOffset);
        // Sample 0 puts the file at the first byte of this wave's body. Asking for just the body's
        // size keeps the read from running on into the next chunk, since reads do not stop at the
        // end of a wave.
        ASSERT_EQ(RESULT_OK, host.setPosition(static_cast<int>(i), 0));
        std::vector<uint8_t> got(p.dataBytes);
        unsigned int n = 0;
        EXPECT_EQ(RESULT_OK, host.read(got.data(), p.dataBytes, &n));
        EXPECT_EQ(p.dataBytes, n);
        EXPECT_TRUE(got == Body().fill(p.dataBytes, p.dataSeed).bytes) << "sample bytes differ";
    }
}

// The rich collection with the children of each kind of list in other
// orders: every row reads the same tables and the same sample bytes.
TEST(CodecParse, AnyChunkOrderReadsTheSameTables) {
    struct Row {
        const char* what;
        dlstest::ChunkOrder order;  // form, ins, rgn, wave
    } const rows[] = {
        {"usual", {"VCILPW", "hrai", "hsla", ""}},
        {"one common writer's", {"LPWIVC", "raih", "hsla", "difs"}},
        {"all reversed", {"WPLICV", "iarh", "alsh", "idsf"}},
        {"waves first, articulation first", {"CPWIVL", "ahri", "lash", "sdif"}},
        {"counts after their lists", {"VILCWP", "iarh", "slah", "isfd"}},
        {"counts between the lists", {"LCWPIV", "rhia", "shal", "fids"}},
    };
    CollectionPlan plan = richCollection();
    // Gives the waves the seeds 3, 43, 83 and 123, so their patterns differ and an offset that led
    // to another wave's data would show in the byte comparison.
    for (size_t i = 0; i < plan.waves.size(); ++i) plan.waves[i].dataSeed = static_cast<uint8_t>(40 * i + 3);
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        // The plan is the same in each round apart from this, so the expected tables stay fixed
        // while the offsets are collected anew.
        plan.order = r.order;
        std::vector<uint32_t> offsets;
        const std::vector<uint8_t> bytes = dlstest::buildCollection(plan, &offsets);
        Host host;
        ASSERT_EQ(RESULT_OK, host.open(bytes));
        expectTablesOfPlan(host, plan, offsets);
        EXPECT_EQ(RESULT_OK, host.close());
        EXPECT_EQ(0, host.held());
    }
}

TEST(CodecParse, HeaderAndCountFailures) {
    const std::vector<uint8_t> good = dlstest::buildCollection(twoInstrumentsThreeWaves());
    // Returns a copy of the good file with one 32-bit little-endian word replaced. In a RIFF file
    // the word at 0 is the id, the one at 4 the size and the one at 8 the form type. Adding 1 to
    // the id changes its first letter from R to S.
    auto withWord = [&](size_t at, uint32_t v) {
        std::vector<uint8_t> f = good;
        for (int i = 0; i < 4; ++i) f[at + i] = static_cast<uint8_t>(v >> (8 * i));
        return f;
    };
    DlsBuilder noColh;
    noColh.begin("RIFF", "DLS ");
    addWavePool(noColh, {simpleWave("w")});
    noColh.end();
    // The count chunk is there but says 0. It must fail as surely as a missing one, even though
    // the wave pool after it is well formed.
    DlsBuilder colhZero = startCollection(0);
    addWavePool(colhZero, {simpleWave("w")});
    colhZero.end();

    struct Row {
        const char* what;
        std::vector<uint8_t> file;
        TAVI_RESULT expected;
    } const rows[] = {
        {"not RIFF", withWord(0, 0x46464952u + 1), RESULT_BAD_FORMAT},
        {"not DLS", withWord(8, 0x45564157u /* WAVE */), RESULT_BAD_FORMAT},
        {"empty file", {}, RESULT_END_OF_FILE},
        {"header cut", std::vector<uint8_t>(good.begin(), good.begin() + 10), RESULT_END_OF_FILE},
        // The walk reads the next header where the file has ended.
        {"RIFF size past the end", withWord(4, static_cast<uint32_t>(good.size()) + 100), RESULT_END_OF_FILE},
        {"no colh", noColh.bytes(), RESULT_BAD_FORMAT},
        {"colh 0", colhZero.bytes(), RESULT_BAD_FORMAT},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        Host host;
        EXPECT_EQ(r.expected, host.open(r.file));
        // The sub-sound count stays 0 after a failure even if wave tables were already made, so a
        // host that ignores the result finds nothing to play.
        EXPECT_EQ(0, host.codec.state.subsoundCount);
        EXPECT_EQ(RESULT_OK, host.close());
        EXPECT_EQ(0, host.held());
    }
}

// --- Malformed trees and the faults the walk must survive.

// A collection with one instrument and one wave, and `extra` appended as the
// last children of the RIFF form, whose size field is then set to `riffSize`
// (0: the true size).
std::vector<uint8_t> withTrailer(const Body& extra, uint32_t riffSize = 0) {
    // The tree before the trailer is complete and valid, so a refusal comes from the trailer, at a
    // time when the codec already holds tables that close must free.
    DlsBuilder b = startCollection(1);
    b.begin("LIST", "lins");
    addInstrument(b, "i", 1);
    b.end();
    addWavePool(b, {simpleWave("w")});
    b.raw(extra).end();
    // Patches the finished bytes, because the builder writes true sizes when a list is closed. The
    // size field is the word at offset 4.
    std::vector<uint8_t> f = b.bytes();
    if (riffSize)
        for (int i = 0; i < 4; ++i) f[4 + i] = static_cast<uint8_t>(riffSize >> (8 * i));
    return f;
}

// A header without a body: the size is a claim that the file does not back with any bytes.
Body chunkHeader(const char* id, uint32_t size) { return Body().id(id).u32(size); }

TEST(CodecFaults, SizesThatWouldStopOrWrapTheWalkAreBadFormat) {
    // The sums are in 32 bits. 0xFFFFFFF8 + 8 is 0; 0xFFFFFFF7 + 8 is 0xFFFFFFFF, and the pad byte
    // for the odd size makes it 0. 0xFFFFFFF0 + 8 equals minus 8, so the next header would lie
    // before the current one. A form size of 0xFFFFFFFF keeps the parent's end out of reach, which
    // leaves the child's own size as the thing to refuse.
    struct Row {
        const char* what;
        Body trailer;
        uint32_t riffSize;
    } const rows[] = {
        // Size + 8 wraps to 0: the walk would stand still.
        {"size+8 wraps to 0", chunkHeader("junk", 0xFFFFFFF8u), 0xFFFFFFFFu},
        // Odd: size + 8 + pad wraps to 0.
        {"size+9 wraps to 0", chunkHeader("junk", 0xFFFFFFF7u), 0xFFFFFFFFu},
        // Wraps the header position back to the start of the file.
        {"header position wraps", chunkHeader("junk", 0xFFFFFFF0u), 0xFFFFFFFFu},
        {"header position wraps, last child", chunkHeader("junk", 0xFFFFFFF0u), 0},
        {"wrapping data chunk", chunkHeader("data", 0xFFFFFFF8u), 0xFFFFFFFFu},
        // A header that a seek offset cannot reach.
        {"beyond 2 GiB", chunkHeader("junk", 0x80000000u), 0xFFFFFFFFu},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        Host host;
        EXPECT_EQ(RESULT_BAD_FORMAT, host.open(withTrailer(r.trailer, r.riffSize)));
        EXPECT_EQ(0, host.codec.state.subsoundCount);
        EXPECT_EQ(RESULT_OK, host.close());
        EXPECT_EQ(0, host.held());
    }
}

TEST(CodecFaults, EmptyListHasNoChildren) {
    // An empty "wave" list before a real one: the real wave is wave 1, and
    // it is walked once.
    DlsBuilder b = startCollection(1);
    b.begin("LIST", "lins");
    addInstrument(b, "i", 1);
    b.end();
    b.chunk("ptbl", DlsBuilder::ptbl(2)).begin("LIST", "wvpl");
    // The body of such a list is its four-byte type and nothing more, so the place of its first
    // child is already its end. Reading a header there would take the next wave for a child of
    // this one.
    b.begin("LIST", "wave").end();
    dlstest::writeWave(b, simpleWave("real", 100));
    b.end();
    // An empty list as the very last chunk of the file.
    b.begin("LIST", "INFO").end();
    b.end();
    Host host;
    ASSERT_EQ(RESULT_OK, host.open(b.bytes()));
    ASSERT_EQ(2, host.codec.state.subsoundCount);
    // Each "wave" list uses up one index, empty or not, which is why the pool table above says 2.
    // The entry of the empty one stays as it was allocated: zero channels and an empty name.
    EXPECT_EQ(2, host.codec.waveIndex);
    EXPECT_EQ("", waveName(host.wave(0)));
    EXPECT_EQ(0, host.wave(0).channels);
    EXPECT_EQ("real", waveName(host.wave(1)));
    EXPECT_EQ(50u, host.wave(1).lengthSamples);
}

TEST(CodecFaults, ListNestingIsBounded) {
    // Sixteen levels are the most that open accepts. The row with 100000 shows that the walk stops
    // at the bound and does not follow the file down, which could use up the stack of a recursive
    // walk.
    struct Row {
        int levels;  // LISTs nested below the RIFF form
        TAVI_RESULT expected;
    } const rows[] = {{15, RESULT_OK}, {16, RESULT_OK}, {17, RESULT_BAD_FORMAT}, {100000, RESULT_BAD_FORMAT}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.levels);
        DlsBuilder b = startCollection(1);
        b.begin("LIST", "lins");
        addInstrument(b, "i", 1);
        b.end();
        // The deep lists come after a complete instrument list, so the refused rows also check
        // that close frees the tables made before the refusal.
        for (int i = 0; i < r.levels; ++i) b.begin("LIST", "deep");
        for (int i = 0; i < r.levels; ++i) b.end();
        b.end();
        Host host;
        EXPECT_EQ(r.expected, host.open(b.bytes()));
        EXPECT_EQ(RESULT_OK, host.close());
        EXPECT_EQ(0, host.held());
    }
}

TEST(CodecFaults, LongNamesKeepTheirFirst255Bytes) {
    std::string longName(300, 'x');
    // A running alphabet rather than one repeated letter, so that a copy from the wrong place in
    // the name would not match.
    for (size_t i = 0; i < longName.size(); ++i) longName[i] = static_cast<char>('a' + i % 26);
    DlsBuilder b = startCollection(1);
    b.begin("LIST", "lins");
    addInstrument(b, longName, 1);
    b.end();
    // No terminator in the wave's body: 300 letters exactly.
    b.chunk("ptbl", DlsBuilder::ptbl(2)).begin("LIST", "wvpl");
    b.begin("LIST", "wave").chunk("fmt ", DlsBuilder::fmt(1, 1, 8000, 16)).data(64);
    b.begin("LIST", "INFO").chunk("INAM", Body().text(longName, false)).end().end();
    dlstest::writeWave(b, simpleWave("next"));
    b.end().end();
    Host host;
    ASSERT_EQ(RESULT_OK, host.open(b.bytes()));
    EXPECT_EQ(longName.substr(0, 255), std::string(host.codec.instruments[0].name));
    EXPECT_EQ(longName.substr(0, 255), waveName(host.wave(0)));
    EXPECT_EQ(longName.substr(0, 255), std::string(host.codec.waves[0].name));
    // The 45 letters that do not fit must still be stepped over. If the walk went on from where
    // the copy stopped, it would look for the next wave's header inside the name.
    EXPECT_EQ("next", waveName(host.wave(1)));
}

// Chunks naming an entry the tables do not have change nothing (ASan sees
// any write outside a table).
TEST(CodecFaults, ChunksBeyondTheirTablesChangeNothing) {
    // insh/rgnh/wlnk/wsmp/art1/fmt/data before colh and ptbl.
    DlsBuilder early;
    early.begin("RIFF", "DLS ");
    // None of these has a table to go into yet: the instrument count and the wave count come later
    // in the file. Later, the header saying 5 regions must leave no trace, and the real instrument
    // ends up with 1.
    early.chunk("insh", DlsBuilder::insh(5)).chunk("rgnh", DlsBuilder::rgnh(1, 2)).chunk("wlnk", DlsBuilder::wlnk(9));
    early.chunk("art1", DlsBuilder::art1(2)).chunk("fmt ", DlsBuilder::fmt(1, 2, 8000, 16)).data(40);
    early.begin("LIST", "wave").chunk("wsmp", DlsBuilder::wsmp(1, 5, 5)).end();
    early.begin("LIST", "rgn ").chunk("wsmp", DlsBuilder::wsmp(1, 5, 5)).end();
    early.chunk("INAM", DlsBuilder::name("lost"));
    early.chunk("colh", DlsBuilder::colh(1)).begin("LIST", "lins");
    addInstrument(early, "i", 1);
    early.end();
    addWavePool(early, {simpleWave("w")});
    early.end();
    {
        Host host;
        ASSERT_EQ(RESULT_OK, host.open(early.bytes()));
        // The early wave list moved the wave counter past the one wave.
        EXPECT_EQ(1, host.codec.state.subsoundCount);
        EXPECT_EQ("", waveName(host.wave(0)));
        // The real wave went to index 1, beyond a table of one entry, and was dropped. Entry 0
        // belonged to the early list, whose chunks came before the table existed, so it is still
        // zero.
        EXPECT_EQ(0u, host.codec.waves[0].dataOffset);
        EXPECT_EQ(1u, host.codec.instruments[0].header.regionCount);
        EXPECT_STREQ("i", host.codec.instruments[0].name);
    }

    // More instruments, regions and waves than their counts.
    DlsBuilder over = startCollection(1);
    over.begin("LIST", "lins");
    over.begin("LIST", "ins ").chunk("insh", DlsBuilder::insh(1)).begin("LIST", "lrgn");
    over.begin("LIST", "rgn ").chunk("rgnh", DlsBuilder::rgnh(1, 2)).chunk("wlnk", DlsBuilder::wlnk(0)).end();
    // A second region in a table made for one. Its values differ from the first region's in key
    // range, wave link and loop count, so if any of them were written over region 0 the checks
    // below would see it.
    over.begin("LIST", "rgn ").chunk("rgnh", DlsBuilder::rgnh(3, 4)).chunk("wlnk", DlsBuilder::wlnk(7))
        .chunk("wsmp", DlsBuilder::wsmp(1, 1, 1)).end();
    over.end().end();
    addInstrument(over, "second", 3);
    over.end();
    over.chunk("ptbl", DlsBuilder::ptbl(1)).begin("LIST", "wvpl");
    dlstest::writeWave(over, simpleWave("kept"));
    dlstest::writeWave(over, simpleWave("extra"));
    over.end().end();
    {
        Host host;
        ASSERT_EQ(RESULT_OK, host.open(over.bytes()));
        EXPECT_EQ(1, host.codec.state.subsoundCount);
        EXPECT_EQ("kept", waveName(host.wave(0)));
        const TAVI::DLSInstrument& ins = host.codec.instruments[0];
        EXPECT_EQ(1, ins.regions[0].header.keyLow);
        EXPECT_EQ(0u, ins.regions[0].waveLink.tableIndex);
        EXPECT_EQ(0u, ins.regions[0].sampleInfo.loopCount);
        // The first instrument has no name, so the surplus "second" would be visible here if its
        // name had been put in the last valid slot.
        EXPECT_STREQ("", ins.name);
        // The indexes go on counting past the tables: 2 against tables of one entry. They tell how
        // many lists were met, so they must be compared with the counts before they are used as
        // subscripts.
        EXPECT_EQ(2, host.codec.instrumentIndex);
        EXPECT_EQ(2, host.codec.waveIndex);
    }
}

// Counts whose tables cannot exist: too many bytes for the pool's sizes, or
// more entries than the rest of the file could describe.
TEST(CodecFaults, ImpossibleCountsAreRefused) {
    // With inRegion the chunk goes inside the one region; otherwise it follows the instrument
    // list, where a "colh" is the second of its kind and asks for a new table while the first one
    // is in use.
    auto collection = [](const char* id, const Body& body, bool inRegion) {
        DlsBuilder b = startCollection(1);
        b.begin("LIST", "lins").begin("LIST", "ins ").chunk("insh", DlsBuilder::insh(1));
        b.begin("LIST", "lrgn").begin("LIST", "rgn ");
        if (inRegion) b.chunk(id, body);
        b.end().end().end().end();
        if (!inRegion) b.chunk(id, body);
        addWavePool(b, {simpleWave("w")});
        b.end();
        return b.bytes();
    };
    // Two different refusals. A count whose table size does not fit the pool's sizes gives
    // RESULT_OUT_OF_MEMORY; 100000 entries would fit, but the file is far too short to describe
    // them, which is RESULT_BAD_FORMAT. Since 0x7FFFFFFF is also more than the file could hold,
    // the size check has to come first for these results. In the hand-made bodies the first word
    // is the header size 8 and the second the count.
    struct Row {
        const char* what;
        const char* id;
        Body body;
        bool inRegion;
        TAVI_RESULT expected;
    } const rows[] = {
        {"colh overflows", "colh", DlsBuilder::colh(0x7FFFFFFFu), false, RESULT_OUT_OF_MEMORY},
        {"colh negative", "colh", DlsBuilder::colh(0xFFFFFFFFu), false, RESULT_OUT_OF_MEMORY},
        {"colh past the file", "colh", DlsBuilder::colh(100000), false, RESULT_BAD_FORMAT},
        {"ptbl overflows", "ptbl", Body().u32(8).u32(0x40000000u), false, RESULT_OUT_OF_MEMORY},
        {"ptbl past the file", "ptbl", Body().u32(8).u32(100000), false, RESULT_BAD_FORMAT},
        {"art1 overflows", "art1", Body().u32(8).u32(0x20000000u), true, RESULT_OUT_OF_MEMORY},
        {"art1 past the file", "art1", Body().u32(8).u32(100000), true, RESULT_BAD_FORMAT},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        Host host;
        EXPECT_EQ(r.expected, host.open(collection(r.id, r.body, r.inRegion)));
        EXPECT_EQ(0, host.codec.state.subsoundCount);
        EXPECT_EQ(RESULT_OK, host.close());
        EXPECT_EQ(0, host.held());
    }
    // insh: a region count that overflows, and one the file cannot hold.
    const uint32_t regionCounts[] = {0xFFFFFFFFu, 100000};
    const TAVI_RESULT regionResults[] = {RESULT_OUT_OF_MEMORY, RESULT_BAD_FORMAT};
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(regionCounts[i]);
        DlsBuilder b = startCollection(1);
        b.begin("LIST", "lins").begin("LIST", "ins ").chunk("insh", DlsBuilder::insh(regionCounts[i]));
        b.begin("LIST", "lrgn").begin("LIST", "rgn ").chunk("rgnh", DlsBuilder::rgnh()).end().end().end().end();
        addWavePool(b, {simpleWave("w")});
        b.end();
        Host host;
        EXPECT_EQ(regionResults[i], host.open(b.bytes()));
        // The instrument table itself exists, made from the earlier "colh". The region pointer
        // must still be null after the refusal, so that close does not follow a table that was not
        // made.
        EXPECT_EQ(nullptr, host.codec.instruments[0].regions);
        EXPECT_EQ(RESULT_OK, host.close());
        EXPECT_EQ(0, host.held());
    }
}

// A repeated table chunk replaces the earlier table, which is freed first:
// after close the pool holds nothing the codec took.
TEST(CodecFaults, RepeatedTableChunksFreeTheEarlierTable) {
    // A count of 4, replaced by 1 straight away. The same is done for the pool table (5, then 2
    // from addWavePool), the regions (3, then 1), the instrument's connections (4, then 2) and the
    // region's (5, then 1), so each kind of table is replaced once.
    DlsBuilder b = startCollection(4);
    b.chunk("colh", DlsBuilder::colh(1));
    b.chunk("ptbl", DlsBuilder::ptbl(5));
    b.begin("LIST", "lins").begin("LIST", "ins ");
    b.chunk("insh", DlsBuilder::insh(3)).chunk("insh", DlsBuilder::insh(1));
    b.begin("LIST", "lart").chunk("art1", DlsBuilder::art1(4)).chunk("art1", DlsBuilder::art1(2)).end();
    b.begin("LIST", "lrgn").begin("LIST", "rgn ").chunk("rgnh", DlsBuilder::rgnh());
    b.begin("LIST", "lart").chunk("art1", DlsBuilder::art1(5)).chunk("art1", DlsBuilder::art1(1)).end();
    b.end().end().end().end();
    addWavePool(b, {simpleWave("a"), simpleWave("b")});
    b.end();
    Host host;
    ASSERT_EQ(RESULT_OK, host.open(b.bytes()));
    EXPECT_EQ(1, host.codec.instrumentCount);
    EXPECT_EQ(2, host.codec.state.subsoundCount);
    const TAVI::DLSInstrument& ins = host.codec.instruments[0];
    EXPECT_EQ(1u, ins.header.regionCount);
    // The last of each pair stands: 2 for the instrument, 1 for the region.
    EXPECT_EQ(1u, ins.regions[0].connectionCount);
    EXPECT_EQ(2u, ins.connectionCount);
    // Shows that the tables are really taken from this pool and still held, without which the zero
    // after close would prove nothing.
    EXPECT_GT(host.held(), 0);
    EXPECT_EQ(RESULT_OK, host.close());
    EXPECT_EQ(0, host.held());
}

// --- Set-position and read.

struct OffsetCase {
    int format;
    int channels;
    unsigned int position;
    TAVI_RESULT result;
    // Bytes from the start of the wave's sample data, not from the start of the file. It is not
    // looked at in rows that expect a failure.
    unsigned int offset;
};

TEST(CodecSetPosition, OffsetsForEveryFormatCode) {
    // Plain formats multiply: 1000 samples x 2 channels x 2 bytes = 4000. Block formats round up
    // to whole blocks for each channel: 36 bytes for 64 samples, 8 for 14, 16 for 28. Sample 65 in
    // stereo needs 2 blocks, so 2 x 36 x 2 = 144, and even sample 1 moves past the first block.
    // BYTES9 and BYTES10 take the position as a byte offset, and no format means offset 0.
    const OffsetCase rows[] = {
        {TAVI_SOUND_FORMAT_PCM16, 2, 1000, RESULT_OK, 4000},
        {TAVI_SOUND_FORMAT_PCM24, 1, 3, RESULT_OK, 9},
        {TAVI_SOUND_FORMAT_PCM8, 2, 10, RESULT_OK, 20},
        {TAVI_SOUND_FORMAT_PCM32, 1, 3, RESULT_OK, 12},
        {TAVI_SOUND_FORMAT_PCMFLOAT, 2, 2, RESULT_OK, 16},
        {TAVI_SOUND_FORMAT_BLOCK64, 1, 0, RESULT_OK, 0},
        {TAVI_SOUND_FORMAT_BLOCK64, 1, 1, RESULT_OK, 36},
        {TAVI_SOUND_FORMAT_BLOCK64, 1, 64, RESULT_OK, 36},
        {TAVI_SOUND_FORMAT_BLOCK64, 1, 65, RESULT_OK, 72},
        {TAVI_SOUND_FORMAT_BLOCK64, 2, 0, RESULT_OK, 0},
        {TAVI_SOUND_FORMAT_BLOCK64, 2, 1, RESULT_OK, 72},
        {TAVI_SOUND_FORMAT_BLOCK64, 2, 64, RESULT_OK, 72},
        {TAVI_SOUND_FORMAT_BLOCK64, 2, 65, RESULT_OK, 144},
        {TAVI_SOUND_FORMAT_BLOCK14, 1, 14, RESULT_OK, 8},
        {TAVI_SOUND_FORMAT_BLOCK14, 2, 15, RESULT_OK, 32},
        {TAVI_SOUND_FORMAT_BLOCK28, 1, 28, RESULT_OK, 16},
        {TAVI_SOUND_FORMAT_BLOCK28, 2, 29, RESULT_OK, 64},
        {TAVI_SOUND_FORMAT_BYTES9, 1, 5000, RESULT_OK, 5000},
        {TAVI_SOUND_FORMAT_BYTES9, 2, 5000, RESULT_OK, 5000},
        {TAVI_SOUND_FORMAT_BYTES10, 6, 77, RESULT_OK, 77},
        {TAVI_SOUND_FORMAT_NONE, 2, 5000, RESULT_OK, 0},
        {11, 1, 10, RESULT_BAD_FORMAT, 0},
        {-1, 1, 10, RESULT_BAD_FORMAT, 0},
    };
    CollectionPlan plan;
    plan.instruments = {{"i", 1, 0, 0}};
    // The wave under test is the second one, so an offset counted from the wrong wave would show.
    // Its 9000 bytes leave room for the largest offset in the rows, 5000, and for the byte read
    // after it.
    plan.waves = {simpleWave("lead"), simpleWave("big", 9000)};
    std::vector<uint32_t> offsets;
    Host host;
    ASSERT_EQ(RESULT_OK, host.open(dlstest::buildCollection(plan, &offsets)));
    for (const OffsetCase& r : rows) {
        SCOPED_TRACE(::testing::Message() << "format " << r.format << " channels " << r.channels << " position "
                                          << r.position);
        // Set-position looks at the wave's entry at the time of the call, so changing the entry is
        // enough to try formats that no file could give.
        host.codec.state.waveDescs[1].format = r.format;
        host.codec.state.waveDescs[1].channels = r.channels;
        // Goes back to the start first, so that a set-position that did not move the file cannot
        // pass on the position left by the row before.
        ASSERT_EQ(RESULT_OK, host.file.seek(0, 0));
        EXPECT_EQ(r.result, host.setPosition(1, r.position));
        if (r.result != RESULT_OK) continue;
        EXPECT_EQ(1, host.codec.currentSubsound);
        EXPECT_EQ(offsets[1] + r.offset, host.tell());
        // And the next read delivers the byte that stands there.
        uint8_t byte = 0;
        unsigned int got = 0;
        EXPECT_EQ(RESULT_OK, host.read(&byte, 1, &got));
        EXPECT_EQ(1u, got);
        EXPECT_EQ(host.file.data[offsets[1] + r.offset], byte);
    }
}

TEST(CodecSetPosition, BadIndexesAndNoWaves) {
    Host host;
    ASSERT_EQ(RESULT_OK, host.open(dlstest::buildCollection(twoInstrumentsThreeWaves())));
    EXPECT_EQ(RESULT_INVALID_PARAM, host.setPosition(-1, 0));
    EXPECT_EQ(RESULT_INVALID_PARAM, host.setPosition(3, 0));
    EXPECT_EQ(RESULT_OK, host.setPosition(2, 0));
    EXPECT_EQ(RESULT_OK, host.close());
    // After close the wave table is gone although the count stays.
    EXPECT_EQ(3, host.codec.state.subsoundCount);
    // The index is in range by the count that stayed behind, so the refusal must come from the
    // missing table.
    EXPECT_EQ(RESULT_INVALID_PARAM, host.setPosition(0, 0));

    // A failed open leaves the count 0 with the wave tables allocated.
    DlsBuilder b = startCollection(0);
    addWavePool(b, {simpleWave("w")});
    b.end();
    Host failed;
    ASSERT_EQ(RESULT_BAD_FORMAT, failed.open(b.bytes()));
    ASSERT_NE(nullptr, failed.codec.state.waveDescs);
    // An unknown format in entry 0. If the index were let through, the answer would be
    // RESULT_BAD_FORMAT for the format; RESULT_INVALID_PARAM shows that the index was refused
    // first, before the entry was used.
    failed.codec.state.waveDescs[0].format = 99;
    const unsigned int before = failed.tell();
    EXPECT_EQ(RESULT_INVALID_PARAM, failed.setPosition(0, 0));
    EXPECT_EQ(RESULT_INVALID_PARAM, failed.setPosition(5, 0));
    // A refused call must not move the file, nor change the current sub-sound checked next.
    EXPECT_EQ(before, failed.tell());
    EXPECT_EQ(0, failed.codec.currentSubsound);

    // A collection without a wave pool opens with no sub-sounds.
    DlsBuilder noWaves = startCollection(1);
    noWaves.begin("LIST", "lins");
    addInstrument(noWaves, "i", 1);
    noWaves.end().end();
    Host empty;
    ASSERT_EQ(RESULT_OK, empty.open(noWaves.bytes()));
    EXPECT_EQ(0, empty.codec.state.subsoundCount);
    EXPECT_EQ(RESULT_INVALID_PARAM, empty.setPosition(0, 0));
}

TEST(CodecSetPosition, StreamThatCannotSeekChangesNothing) {
    Host host;
    ASSERT_EQ(RESULT_OK, host.open(dlstest::buildCollection(twoInstrumentsThreeWaves())));
    ASSERT_EQ(RESULT_OK, host.setPosition(1, 0));
    const unsigned int before = host.tell();
    const int seeks = host.file.seeks;
    host.file.seekable = false;
    // The call reports success although nothing moves, so a caller cannot tell from the result
    // that the position was ignored. The current sub-sound stays at 1, matching the data the
    // stream still delivers.
    EXPECT_EQ(RESULT_OK, host.setPosition(2, 100));
    EXPECT_EQ(1, host.codec.currentSubsound);
    EXPECT_EQ(before, host.tell());
    // The count of primitive seeks is compared as well as the position, since a seek away and back
    // would leave the position alone.
    EXPECT_EQ(seeks, host.file.seeks);
    host.file.seekable = true;
}

TEST(CodecRead, ReadsRunPastTheLastWaveToTheEndOfTheFile) {
    std::vector<uint32_t> offsets;
    Host host;
    ASSERT_EQ(RESULT_OK, host.open(dlstest::buildCollection(twoInstrumentsThreeWaves(), &offsets)));
    const std::vector<uint8_t>& file = host.file.data;
    // The first wave's bytes, exactly.
    ASSERT_EQ(RESULT_OK, host.setPosition(0, 0));
    std::vector<uint8_t> got(1000);
    unsigned int n = 0;
    ASSERT_EQ(RESULT_OK, host.read(got.data(), 1000, &n));
    EXPECT_EQ(1000u, n);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), file.begin() + offsets[0]));

    // From sample 50 of the last wave to past the end of the file.
    ASSERT_EQ(RESULT_OK, host.setPosition(2, 50));
    // The last wave is 24-bit mono, so sample 50 lies 50 x 3 = 150 bytes into its data.
    const size_t start = offsets[2] + 150;
    const size_t rest = file.size() - start;
    got.assign(rest + 100, 0);
    n = 0;
    // A request that ends early gives RESULT_END_OF_FILE together with the bytes it did get, so a
    // caller must look at the count even when the result is not RESULT_OK. The 100 extra bytes
    // make sure the request reaches past the end.
    EXPECT_EQ(RESULT_END_OF_FILE, host.read(got.data(), static_cast<unsigned int>(got.size()), &n));
    EXPECT_EQ(rest, n);
    EXPECT_TRUE(std::equal(got.begin(), got.begin() + rest, file.begin() + start));
    // At the end nothing more comes.
    n = 7;
    // Set to 10 bytes at the very end of the file: the count must be written as 0 over the 7 left
    // in n.
    EXPECT_EQ(RESULT_END_OF_FILE, host.read(got.data(), 10, &n));
    EXPECT_EQ(0u, n);
}

// --- The codec over files of other kinds.

// The tables do not depend on how the file buffers: unbuffered, blocks
// smaller than a chunk header, odd sizes, the default, and the host's disk
// file.
TEST(CodecFiles, SameTablesWhateverTheFileBuffers) {
    std::vector<uint32_t> offsets;
    const std::vector<uint8_t> bytes = dlstest::buildCollection(richCollection(), &offsets);
    Host reference;
    ASSERT_EQ(RESULT_OK, reference.open(bytes));
    const int waves = reference.codec.state.subsoundCount;
    ASSERT_EQ(4, waves);

    // Takes a codec rather than a Host, because the one on the disk file is not the codec of a
    // Host. An ASSERT that fails in here leaves the lambda, not the test.
    auto compare = [&](const CodecDLS& c) {
        ASSERT_EQ(waves, c.state.subsoundCount);
        EXPECT_EQ(reference.codec.instrumentCount, c.instrumentCount);
        for (int i = 0; i < waves; ++i) {
            SCOPED_TRACE(i);
            // Compares whole entries byte for byte, names and padding included, so it also
            // requires that the tables are cleared when they are made: leftover memory in a gap
            // would differ from one codec to the next.
            EXPECT_EQ(0, std::memcmp(&reference.wave(i), &c.state.waveDescs[i], sizeof(TAVI_CODEC_WAVEDESC)));
            EXPECT_EQ(0, std::memcmp(&reference.codec.waves[i], &c.waves[i], sizeof(TAVI::DLSWave)));
            // The wave's first bytes through set-position and read.
            ASSERT_EQ(RESULT_OK, CodecDLS::setPositionCallback(const_cast<TAVI_CODEC_STATE*>(&c.state), i, 0, 0));
            uint8_t got[5] = {};
            unsigned int n = 0;
            // The callbacks take a state that may be changed, while the lambda sees a const codec.
            // Casting is allowed here because the codec objects passed in are not const
            // themselves. The call does move that codec's file.
            ASSERT_EQ(RESULT_OK, CodecDLS::readCallback(const_cast<TAVI_CODEC_STATE*>(&c.state), got, 5, &n));
            EXPECT_EQ(5u, n);
            EXPECT_TRUE(std::equal(got, got + 5, bytes.begin() + offsets[i]));
        }
        for (int i = 0; i < c.instrumentCount; ++i) {
            const TAVI::DLSInstrument& a = reference.codec.instruments[i];
            const TAVI::DLSInstrument& b = c.instruments[i];
            EXPECT_STREQ(a.name, b.name);
            ASSERT_EQ(a.header.regionCount, b.header.regionCount);
            ASSERT_EQ(a.connectionCount, b.connectionCount);
            // With no connections the pointers can be null, and memcmp must not be given null even
            // for a length of 0. Regions are compared piece by piece for a related reason: they
            // hold pointers, which differ between codecs although the tables agree.
            auto sameConnections = [](const TAVI::DLSConnection* x, const TAVI::DLSConnection* y, unsigned int n) {
                return n == 0 || std::memcmp(x, y, n * sizeof(TAVI::DLSConnection)) == 0;
            };
            EXPECT_TRUE(sameConnections(a.connections, b.connections, a.connectionCount));
            for (unsigned int r = 0; r < a.header.regionCount; ++r) {
                ASSERT_EQ(a.regions[r].connectionCount, b.regions[r].connectionCount);
                EXPECT_EQ(0, std::memcmp(&a.regions[r].waveLink, &b.regions[r].waveLink, sizeof(TAVI::DLSWaveLink)));
                EXPECT_TRUE(
                    sameConnections(a.regions[r].connections, b.regions[r].connections, a.regions[r].connectionCount));
            }
        }
    };

    for (int blockSize : {0, 1, 7, 12, 64, 4096}) {
        SCOPED_TRACE(::testing::Message() << "block size " << blockSize);
        Host host;
        // The block size has to be set before the file is opened. With 1 or 7, an 8-byte chunk
        // header cannot come out of one block, so each header read has to be pieced together.
        ASSERT_EQ(RESULT_OK, host.file.init(0, blockSize));
        ASSERT_EQ(RESULT_OK, host.open(bytes));
        compare(host.codec);
        EXPECT_EQ(RESULT_OK, host.close());
        EXPECT_EQ(0, host.held());
    }

    // The host's disk file on the same bytes.
    char path[] = "/tmp/tavi_codec_dlsXXXXXX";
    // Replaces the six X letters in path with the name it chose, which is why path is a writable
    // array. The descriptor is used to write the bytes; the disk file then opens the same path by
    // itself.
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(static_cast<ssize_t>(bytes.size()), write(fd, bytes.data(), bytes.size()));
    ::close(fd);
    {
        Host host;
        // The Host lends its pool and globals and opens neither its own file nor its own codec, so
        // its destructor has nothing to close. The codec below must be closed by hand, and its
        // baseline is taken after the disk file has been opened.
        TAVIHost::DiskFile disk;
        ASSERT_EQ(RESULT_OK, disk.open(path, 0, false, nullptr));
        const int baseline = host.pool.bytesInUse;
        CodecDLS codec{};
        codec.globals = &host.globals;
        codec.file = &disk;
        ASSERT_EQ(RESULT_OK, CodecDLS::openCallback(&codec.state, 0, nullptr));
        compare(codec);
        EXPECT_EQ(RESULT_OK, CodecDLS::closeCallback(&codec.state));
        EXPECT_EQ(baseline, host.pool.bytesInUse);
        EXPECT_EQ(RESULT_OK, disk.close());
    }
    unlink(path);
}

// Open touches chunk headers and the small bodies it keeps, never sample
// data: on an unbuffered file every byte the codec asks for is a byte the
// file delivers.
TEST(CodecFiles, OpenNeverReadsSampleData) {
    CollectionPlan plan = richCollection();
    // Makes the sample data dwarf the rest: over 80000 bytes of it in all, so reading even one
    // body would break the limit on the total.
    for (WavePlan& w : plan.waves) w.dataBytes = 20000 + w.dataBytes;
    std::vector<uint32_t> offsets;
    const std::vector<uint8_t> bytes = dlstest::buildCollection(plan, &offsets);
    Host host;
    // Without buffering, the recorded reads are the codec's own requests. A buffering file would
    // fetch blocks that run on into sample data and make the overlap check fail for no fault of
    // the codec.
    ASSERT_EQ(RESULT_OK, host.file.init(0, 0));
    ASSERT_EQ(RESULT_OK, host.open(bytes));
    ASSERT_EQ(4, host.codec.state.subsoundCount);
    size_t total = 0;
    for (const auto& range : host.file.delivered) {
        total += range.second;
        for (int i = 0; i < 4; ++i) {
            const size_t begin = offsets[i];
            const size_t end = begin + plan.waves[i].dataBytes;
            // Two half-open ranges overlap when each begins before the other ends. A read of the
            // chunk header that stops exactly where the samples begin has an end equal to begin
            // and passes.
            EXPECT_FALSE(range.first < end && range.first + range.second > begin)
                << "read of " << range.second << " bytes at " << range.first << " overlaps wave " << i;
        }
    }
    // The file is over 80000 bytes long, so the limit is a little above 2000 bytes for the chunk
    // headers and kept bodies together.
    EXPECT_LT(total, bytes.size() / 40);
}

// --- Close, truncation, mutation and allocation failure.

TEST(CodecClose, AfterAFailedOpenFreesWhatWasAllocated) {
    const std::vector<uint8_t> full = dlstest::buildCollection(richCollection());
    // Cut in the middle of the wave pool: instruments, regions and
    // connections exist, and the open fails at the end of the data.
    std::vector<uint8_t> cut(full.begin(), full.begin() + full.size() * 3 / 4);
    Host host;
    EXPECT_EQ(RESULT_END_OF_FILE, host.open(cut));
    EXPECT_EQ(0, host.codec.state.subsoundCount);
    // A failed open does not give its tables back itself, so the host must call close after a
    // failure too. If this were 0, the check after close would not show any freeing.
    EXPECT_GT(host.held(), 0);
    EXPECT_EQ(RESULT_OK, host.close());
    EXPECT_EQ(0, host.held());
    // Null pointers are what make the second close below harmless: it finds no tables to free
    // again.
    EXPECT_EQ(nullptr, host.codec.state.waveDescs);
    EXPECT_EQ(nullptr, host.codec.instruments);
    EXPECT_EQ(nullptr, host.codec.waves);
    // A second close frees nothing more.
    EXPECT_EQ(RESULT_OK, host.close());
    EXPECT_EQ(0, host.held());
}

// The sweeps share these files. Any file added here must end with a chunk whose body the codec
// reads, as a name is; otherwise the last few prefixes would open and the count of failures would
// be too low.
std::vector<std::vector<uint8_t>> sweepFixtures() {
    CollectionPlan small;
    small.instruments = {{"s", 1, 1, 0}};
    // Five bytes is an odd size, so the smallest fixture too has a pad byte after its sample data.
    small.waves = {simpleWave("x", 5)};
    return {dlstest::buildCollection(richCollection()), dlstest::buildCollection(twoInstrumentsThreeWaves()),
            dlstest::buildCollection(small)};
}

TEST(CodecSweep, EveryPrefixOpensCleanlyAndLeaksNothing) {
    for (const std::vector<uint8_t>& full : sweepFixtures()) {
        int failures = 0;
        // Includes both ends, the empty file and the complete one. That makes size + 1 lengths, of
        // which the complete file alone should open, so the failures must equal the size.
        for (size_t len = 0; len <= full.size(); ++len) {
            Host host;
            TAVI_RESULT r = host.open(std::vector<uint8_t>(full.begin(), full.begin() + len));
            ASSERT_TRUE(isCleanResult(r)) << "prefix " << len << " gave " << r;
            failures += r != RESULT_OK;
            // Close is expected to succeed after good and failed opens alike, and the pool check
            // after it runs for each length.
            EXPECT_EQ(RESULT_OK, host.close());
            ASSERT_EQ(0, host.held()) << "prefix " << len;
        }
        // The last chunk of each fixture is a name, whose body is read: every
        // strict prefix ends the walk early.
        EXPECT_EQ(static_cast<int>(full.size()), failures);
        Host whole;
        EXPECT_EQ(RESULT_OK, whole.open(full));
    }
}

TEST(CodecSweep, RandomMutationsOpenCleanlyAndLeakNothing) {
    // Limits for the sums on sizes and counts: small values, the largest and smallest signed
    // 32-bit values, and sizes that wrap to 0 when the header's 8 bytes and a pad byte are added.
    const uint32_t interesting[] = {0, 1, 3, 4, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFF7u, 0xFFFFFFF8u, 0xFFFFFFFFu};
    // A fixed seed, and the standard defines the generator's output, so a failing run number gives
    // the same bytes again.
    std::mt19937 rng(20261222);
    const std::vector<std::vector<uint8_t>> fixtures = sweepFixtures();
    std::set<TAVI_RESULT> seen;
    for (int run = 0; run < 600; ++run) {
        // Takes the fixtures in turn: 600 runs over three files are 200 runs for each.
        std::vector<uint8_t> f = fixtures[run % fixtures.size()];
        const int edits = 1 + static_cast<int>(rng() % 4);
        for (int e = 0; e < edits; ++e) {
            size_t at = rng() % f.size();
            // Half of the edits replace a word, if four bytes are left from here, and the others a
            // single byte. Rounding down to a multiple of 4 afterwards moves the place toward the
            // start, so the word still fits.
            if (rng() % 2 && at + 4 <= f.size()) {
                // Words land on sizes and counts when aligned to the chunk grid.
                at &= ~static_cast<size_t>(3);
                uint32_t v = interesting[rng() % (sizeof(interesting) / sizeof(interesting[0]))];
                for (int i = 0; i < 4; ++i) f[at + i] = static_cast<uint8_t>(v >> (8 * i));
            } else {
                f[at] = static_cast<uint8_t>(rng());
            }
        }
        Host host;
        TAVI_RESULT r = host.open(f);
        ASSERT_TRUE(isCleanResult(r)) << "run " << run << " gave " << r;
        seen.insert(r);
        if (r == RESULT_OK) {
            // Every wave can be positioned and read without a fault.
            for (int i = 0; i < host.codec.state.subsoundCount; ++i) {
                TAVI_RESULT p = host.setPosition(i, 1);
                // A changed format chunk can leave a wave without a usable format or with odd
                // values, so a refusal for the format is accepted here. An invalid index is not,
                // since i is below the count. The read is tried in either case.
                EXPECT_TRUE(p == RESULT_OK || p == RESULT_BAD_FORMAT) << p;
                uint8_t buffer[16];
                unsigned int n = 0;
                TAVI_RESULT rr = host.read(buffer, sizeof(buffer), &n);
                EXPECT_TRUE(rr == RESULT_OK || rr == RESULT_END_OF_FILE || rr == RESULT_FILE_BAD) << rr;
            }
        }
        EXPECT_EQ(RESULT_OK, host.close());
        ASSERT_EQ(0, host.held()) << "run " << run;
    }
    // The mutations reach both the good and the failing paths.
    EXPECT_TRUE(seen.count(RESULT_OK));
    // At least three different results: success and two kinds of failure. With fewer, the edits
    // would be testing little more than one early check.
    EXPECT_GT(seen.size(), 2u);
}

// Fails the Nth allocation that reaches the pool's hook.
int gAllocCalls = 0;
// Counted from 1, since the hook raises its counter before comparing. A value of 0 matches no
// call.
int gFailAt = 0;
void* failingAlloc(unsigned int size, unsigned int flags) {
    // Fails one call and lets later ones through. An open that went on after the failure would get
    // its next tables and could return RESULT_OK, which the test would notice.
    if (++gAllocCalls == gFailAt) return nullptr;
    return TAVI::Memory_DefaultMalloc(size, flags);
}

TEST(CodecSweep, EveryFailedAllocationIsReportedAndLeaksNothing) {
    const std::vector<uint8_t> file = dlstest::buildCollection(richCollection());
    // Moves the failure one allocation further in each round, until a round ends before reaching
    // it. That last round is an undisturbed open, and it ends the loop.
    int failAt = 1;
    for (;; ++failAt) {
        Host host;
        // Does the steps of Host::open by hand, because the hook must go in between opening the
        // file and opening the codec. Otherwise allocations made by the file would be counted, and
        // could be the ones to fail.
        host.file.data = file;
        ASSERT_EQ(RESULT_OK, host.file.open(nullptr, 0, false, nullptr));
        host.fileOpen = true;
        host.baseline = host.pool.bytesInUse;
        host.codec = CodecDLS{};
        host.codec.globals = &host.globals;
        host.codec.file = &host.file;
        // Set before the open, as in Host::open, so that the destructor would still close the
        // codec if the test left early.
        host.codecOpen = true;
        gAllocCalls = 0;
        gFailAt = failAt;
        host.pool.allocHook = failingAlloc;
        TAVI_RESULT r = description().open(&host.codec.state, 0, nullptr);
        // True if the open got as far as the allocation chosen to fail. It is read before anything
        // else can allocate through the hook.
        const bool injected = gAllocCalls >= failAt;
        // The normal allocator is put back before close and before the next round, whose file is
        // opened without injection.
        host.pool.allocHook = TAVI::Memory_DefaultMalloc;
        EXPECT_EQ(RESULT_OK, host.close());
        EXPECT_EQ(0, host.held()) << "failing allocation " << failAt;
        if (!injected) {
            EXPECT_EQ(RESULT_OK, r);
            break;
        }
        EXPECT_EQ(RESULT_OUT_OF_MEMORY, r) << "failing allocation " << failAt;
    }
    // Every table was made to fail once: colh, ptbl (two tables), three
    // insh, five region art1 (2 + 3 regions), two instrument art1; the run
    // after them injected nothing.
    EXPECT_EQ(1 + 2 + 3 + 5 + 2 + 1, failAt);
}

}  // namespace
