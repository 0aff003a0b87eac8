// The CD audio file against the simulated drive (tests/cdsim): whole tracks
// delivered bit for bit through TAVI::File with and without jitter
// correction, under scripted and random shifts, seeks to any byte, retries,
// open failures that leave nothing open, the "CDTOC" tag, the spin-up, and
// an allocation-failure sweep; every test ends with the pool where it
// started and every drive descriptor closed exactly once.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "cdsim_test.h"
#include "test_rng.h"

namespace {

using TAVI::CddaFile;
using TAVI::File;

const unsigned int kSector = 2352;

class CddaTest : public CdTest {
protected:
    // Scripts a disc in /dev/cdrom, then init and open through the base
    // class with block size `block` (0: unbuffered).
    TAVI_RESULT openDisc(CddaFile& file, const std::string& disc, bool jitter, int block = 2048) {
        cdsim::script("dev=cdrom\n" + disc);
        TAVI_RESULT r = file.init(false, jitter);
        if (r != RESULT_OK) return r;
        if (file.File::init(0, block) != RESULT_OK) return RESULT_INVALID_PARAM;
        return file.open("/dev/cdrom", 0, false, nullptr);
    }

    // Reads through the base class in requests of `request` bytes until the
    // end or a failure; returns the last result.
    static TAVI_RESULT readAll(File& file, unsigned int request, std::vector<unsigned char>* out) {
        std::vector<unsigned char> buffer(request);
        out->clear();
        for (;;) {
            unsigned int got = 0;
            TAVI_RESULT r = file.read(buffer.data(), 1, request, &got);
            out->insert(out->end(), buffer.begin(), buffer.begin() + got);
            if (r != RESULT_OK) return r;
            if (got == 0) return RESULT_OK;
        }
    }

    static std::vector<unsigned char> trackAudio(unsigned int startSector, unsigned int sectors) {
        return cdsim::audio(static_cast<long long>(startSector) * kSector, static_cast<size_t>(sectors) * kSector);
    }

    // The script's changes apply from the drive's next request on; the
    // read log starts again.
    static void rescript(CddaFile& file, const std::string& disc) {
        cdsim::script("dev=cdrom\n" + disc);
        (void)TAVI::TAVI_OS_CDDA_TestUnitReady(file.device);
        cdsim::reset();
    }
};

// Where a comparison first differs, for messages.
long firstDifference(const std::vector<unsigned char>& a, const std::vector<unsigned char>& b) {
    size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i)
        if (a[i] != b[i]) return static_cast<long>(i);
    return a.size() == b.size() ? -1 : static_cast<long>(n);
}

TEST_F(CddaTest, ReadingBeforeATrackIsSelectedGivesEndOfFile) {
    CddaFile file;
    ASSERT_EQ(openDisc(file, "tracks=100,200", false), RESULT_OK);
    std::vector<unsigned char> buffer(5000, 0xAA);
    unsigned int got = 99;
    EXPECT_EQ(file.read(buffer.data(), 1, 5000, &got), RESULT_END_OF_FILE);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(file.read(buffer.data(), 1, 100, &got), RESULT_END_OF_FILE);
    EXPECT_EQ(got, 0u);
    got = 99;
    EXPECT_EQ(file.reallyRead(buffer.data(), 100, &got), RESULT_END_OF_FILE);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(cdsim::stats().reads, 0);
    EXPECT_EQ(file.close(), RESULT_OK);
}

TEST_F(CddaTest, TrackQueriesAndTheReportedSize) {
    CddaFile file;
    std::vector<int> lengths = {13000, 1, 75, 500, 600, 700, 800, 900, 1000, 1100, 1200, 5};
    std::string list;
    for (int l : lengths) list += std::to_string(l) + ",";
    ASSERT_EQ(openDisc(file, "tracks=" + list, false), RESULT_OK);
    int tracks = 0;
    ASSERT_EQ(file.getNumTracks(&tracks), RESULT_OK);
    EXPECT_EQ(tracks, 12);
    for (unsigned int i = 0; i < 12; ++i) {
        unsigned int bytes = 0;
        ASSERT_EQ(file.getTrackLength(i, &bytes), RESULT_OK);
        EXPECT_EQ(bytes, lengths[i] * kSector) << i;
    }
    unsigned int bytes = 7;
    EXPECT_EQ(file.getTrackLength(12, &bytes), RESULT_INVALID_PARAM);
    EXPECT_EQ(bytes, 7u);
    EXPECT_EQ(file.getTrackLength(0xFFFFFFFFu, &bytes), RESULT_INVALID_PARAM);
    EXPECT_EQ(file.getTrackLength(0, nullptr), RESULT_INVALID_PARAM);
    EXPECT_EQ(file.getNumTracks(nullptr), RESULT_INVALID_PARAM);
    EXPECT_EQ(file.openTrack(12), RESULT_INVALID_PARAM);
    EXPECT_EQ(file.reportedLength, 8u * kSector * 13000);
    EXPECT_EQ(file.length, 8u * kSector * 13000);
    ASSERT_EQ(file.openTrack(11), RESULT_OK);
    unsigned int size = 0;
    ASSERT_EQ(file.getSize(&size), RESULT_OK);
    EXPECT_EQ(size, 5 * kSector);
    EXPECT_EQ(file.close(), RESULT_OK);
    EXPECT_EQ(file.getNumTracks(&tracks), RESULT_INVALID_PARAM) << "closed";
    EXPECT_EQ(file.openTrack(0), RESULT_INVALID_PARAM) << "closed";
}

TEST_F(CddaTest, ReportedSizeOfALongFirstTrackDoesNotWrap) {
    CddaFile file;
    // 74 minutes in one track: eight times its bytes is past 2^32.
    ASSERT_EQ(openDisc(file, "tracks=333000,100", false), RESULT_OK);
    EXPECT_EQ(file.reportedLength, 0xFFFFFFFEu);
    EXPECT_EQ(file.close(), RESULT_OK);
}

TEST_F(CddaTest, WholeTracksArriveBitForBit) {
    struct Row {
        const char* disc;
        unsigned int track;
        unsigned int request;
        int block;
        bool jitter;
    };
    // Track lengths around the chunk (26 sectors) and the step back (4),
    // short last reads (one to three sectors), digital silence where the
    // track begins, buffered, unbuffered and large requests.
    const Row rows[] = {
        {"tracks=1000,2000\nstart=150", 1, 4096, 2048, false},
        {"tracks=1000,2000\nstart=150", 1, 4096, 2048, true},
        {"tracks=28", 0, 61152, 2048, false},
        {"tracks=28", 0, 61152, 2048, true},
        {"tracks=27", 0, 1000, 2048, true},
        {"tracks=29", 0, 100000, 2048, true},
        {"tracks=52,30", 0, 3000, 4096, true},
        {"tracks=53", 0, 7, 2048, true},
        {"tracks=55", 0, 2352, 0, true},
        {"tracks=1", 0, 5000, 2048, true},
        {"tracks=4", 0, 5000, 2048, true},
        {"tracks=5", 0, 5000, 2048, true},
        {"tracks=31", 0, 5000, 2048, true},
        {"tracks=300\nsilence=0-80", 0, 8192, 2048, true},
        {"tracks=300\nsilence=0-300", 0, 8192, 2048, true},
        {"tracks=300\nsilence=40-60,100-101", 0, 65536, 2048, true},
        {"tracks=700", 0, 1 << 20, 2048, true},
        {"tracks=700", 0, 1 << 20, 0, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.disc) + (row.jitter ? " jitter" : "") + " request " +
                     std::to_string(row.request) + " block " + std::to_string(row.block));
        CddaFile file;
        ASSERT_EQ(openDisc(file, row.disc, row.jitter, row.block), RESULT_OK);
        ASSERT_EQ(file.openTrack(row.track), RESULT_OK);
        ASSERT_EQ(file.seek(0, 0), RESULT_OK);
        const unsigned int start = static_cast<unsigned int>(file.device->toc.startSectors[row.track]);
        const unsigned int sectors = static_cast<unsigned int>(file.device->toc.lengthSectors[row.track]);
        std::vector<unsigned char> got;
        EXPECT_EQ(readAll(file, row.request, &got), RESULT_END_OF_FILE);
        std::vector<unsigned char> expected = trackAudio(start, sectors);
        // Silence is silence in the expected audio too.
        for (unsigned int s = 0; s < sectors; ++s) {
            const std::string d = row.disc;
            size_t at = d.find("silence=");
            if (at == std::string::npos) break;
            std::string ranges = d.substr(at + 8);
            for (size_t p = 0; p < ranges.size();) {
                unsigned int a = 0, b = 0;
                if (sscanf(ranges.c_str() + p, "%u-%u", &a, &b) != 2) break;
                if (start + s >= a && start + s < b) std::fill_n(expected.begin() + s * kSector, kSector, 0);
                size_t comma = ranges.find(',', p);
                if (comma == std::string::npos) break;
                p = comma + 1;
            }
        }
        EXPECT_EQ(got.size(), expected.size());
        EXPECT_EQ(firstDifference(got, expected), -1);
        EXPECT_EQ(cdsim::stats().failed_reads, 0);
        EXPECT_EQ(file.close(), RESULT_OK);
    }
}

// The shifts of successive reads as the script's jitter list.
std::string jitterList(const std::vector<int>& shifts) {
    std::string s = "jitter=";
    for (size_t i = 0; i < shifts.size(); ++i) s += (i ? "," : "") + std::to_string(shifts[i]);
    return s;
}

TEST_F(CddaTest, RandomShiftsWithinTheWindowGiveOneUnbrokenSliceOfTheTracksLength) {
    // Every read shifted by up to 850 stereo frames either way, so that two
    // reads differ by at most 1700 (the window reaches 1763). The first read
    // fixes the offset; every seam after it, the first included, is
    // matched, so the track is the disc's audio from the track's start plus
    // the first shift, exactly as long as the track: a first read that came
    // late reads on into the next track for its last bytes.
    const unsigned int sectors = 1500, start = 1000;
    const std::string disc = "start=" + std::to_string(start) + "\ntracks=" + std::to_string(sectors) + ",300";
    for (uint64_t seed = 1; seed <= 36; ++seed) {
        SCOPED_TRACE(seed);
        Rng rng(seed);
        std::vector<int> shifts;
        for (int i = 0; i < 90; ++i) shifts.push_back(rng.range(-850, 850));
        CddaFile file;
        ASSERT_EQ(openDisc(file, disc, true), RESULT_OK);
        ASSERT_EQ(file.openTrack(0), RESULT_OK);
        rescript(file, disc + "\n" + jitterList(shifts));
        ASSERT_EQ(file.seek(0, 0), RESULT_OK);
        std::vector<unsigned char> got;
        EXPECT_EQ(readAll(file, seed % 2 ? 2000 : 1 << 20, &got), RESULT_END_OF_FILE);
        ASSERT_LT(cdsim::reads().size(), shifts.size());
        const std::vector<unsigned char> slice =
            cdsim::audio(static_cast<long long>(start) * kSector + 4LL * shifts[0], sectors * kSector);
        EXPECT_EQ(got.size(), slice.size());
        EXPECT_EQ(firstDifference(got, slice), -1);
        EXPECT_EQ(file.close(), RESULT_OK);
    }
}

TEST_F(CddaTest, EveryTrackDeliversExactlyItsLengthWhateverTheShifts) {
    // Scripted shifts around each seam: the first seam (the second read),
    // the last one of a track whose last read is short, reads that come
    // early so that the match leaves bytes owing for one more read, a seek
    // into a sector, and track lengths from one sector to a few chunks.
    // The expected stream is the disc's audio from the sought byte plus the
    // first read's shift.
    struct Row {
        const char* disc;
        unsigned int track;
        const char* jitter;
        unsigned int from;  // byte of the track sought first
        unsigned int request;
    };
    const Row rows[] = {
        {"tracks=200,100", 0, "jitter=0,300", 0, 2000},
        {"tracks=200,100", 0, "jitter=0,-300", 0, 2000},
        {"tracks=200,100", 0, "jitter=0,0,-1700,-1700,0", 0, 1 << 20},
        {"tracks=200,100", 0, "jitter=500,-300,200,850,-850", 0, 4096},
        {"tracks=128,10", 0, "jitter=0,0,-100", 0, 2000},
        {"tracks=128,10", 0, "jitter=0,0,-100", 0, 1 << 20},
        {"tracks=128,10", 0, "jitter=0,0,100", 0, 1 << 20},
        {"tracks=53,40", 0, "jitter=0,0,-1700", 0, 2000},
        {"tracks=53,40", 0, "jitter=0,0,1700", 0, 2000},
        {"tracks=56,40", 0, "jitter=0,0,-1700", 0, 2000},
        {"tracks=29,40", 0, "jitter=700,-700", 0, 2000},
        {"tracks=27,40", 0, "jitter=-5,1000", 0, 100000},
        {"tracks=1,40", 0, "jitter=600", 0, 5000},
        {"tracks=300,300", 0, "jitter=0,-400,400,0", 2352 * 100 + 1234, 3000},
        {"tracks=40,300", 1, "jitter=-800,800,-800", 0, 8192},
        {"tracks=300,300", 1, "jitter=0", 2352 * 290 + 8, 4096},
        // The audio's end leaves the last read five sectors, too few for the
        // window after the expected place, and that read comes 700 frames
        // earlier than the one before: the sector to match is not wholly in
        // it. At the disc's end and before a data session alike.
        {"tracks=40,100", 1, "jitter=0,300,600,600,500,-200,500", 0, 2000},
        {"tracks=40,100,300d\nsession2=3", 1, "jitter=0,300,600,600,500,-200,500", 0, 2000},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.disc) + " track " + std::to_string(row.track) + " " + row.jitter + " from " +
                     std::to_string(row.from) + " request " + std::to_string(row.request));
        CddaFile file;
        ASSERT_EQ(openDisc(file, row.disc, true), RESULT_OK);
        ASSERT_EQ(file.openTrack(row.track), RESULT_OK);
        rescript(file, std::string(row.disc) + "\n" + row.jitter);
        ASSERT_EQ(file.seek(row.from, 0), RESULT_OK);
        unsigned int length = 0;
        ASSERT_EQ(file.getTrackLength(row.track, &length), RESULT_OK);
        std::vector<unsigned char> got;
        EXPECT_EQ(readAll(file, row.request, &got), RESULT_END_OF_FILE);
        int first = 0;
        ASSERT_EQ(sscanf(row.jitter, "jitter=%d", &first), 1);
        const long long trackPos = static_cast<long long>(file.device->toc.startSectors[row.track]) * kSector;
        const std::vector<unsigned char> slice = cdsim::audio(trackPos + row.from + 4LL * first, length - row.from);
        EXPECT_EQ(got.size(), slice.size());
        EXPECT_EQ(firstDifference(got, slice), -1);
        EXPECT_EQ(file.close(), RESULT_OK);
    }
}

TEST_F(CddaTest, WithoutCorrectionEveryTrackDeliversExactlyItsLength) {
    // The drive's shifts pass through uncorrected, but the byte count is the
    // track's all the same.
    for (const char* jitter : {"jitter=0,300", "jitter=0,-300,500", "jitter=-850"}) {
        SCOPED_TRACE(jitter);
        CddaFile file;
        ASSERT_EQ(openDisc(file, "tracks=100,20", false), RESULT_OK);
        ASSERT_EQ(file.openTrack(0), RESULT_OK);
        rescript(file, std::string("tracks=100,20\n") + jitter);
        ASSERT_EQ(file.seek(0, 0), RESULT_OK);
        std::vector<unsigned char> got;
        EXPECT_EQ(readAll(file, 3000, &got), RESULT_END_OF_FILE);
        EXPECT_EQ(got.size(), 100u * kSector);
        EXPECT_EQ(file.close(), RESULT_OK);
    }
}

TEST_F(CddaTest, LateSliceAtTheEndOfTheAudioEndsInDigitalSilence) {
    // The disc's last track, and the last audio track before a data
    // session (whose gap the drive cannot read either), every read
    // 600 frames late or shifting about: the slice runs 2400 bytes past the
    // audio's end, which the drive refuses to read. The track still has its
    // length: the disc's audio as far as the drive delivered it, then zeros.
    struct Row {
        const char* disc;
        unsigned int track;
        const char* jitter;
    };
    const Row rows[] = {
        {"tracks=40,100", 1, "jitter=600"},
        {"tracks=40,100", 1, "jitter=600,-600,600,0"},
        {"tracks=40,100,300d\nsession2=3", 1, "jitter=600,-600,600,0"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.disc) + " " + row.jitter);
        CddaFile file;
        ASSERT_EQ(openDisc(file, row.disc, true), RESULT_OK);
        ASSERT_EQ(file.openTrack(row.track), RESULT_OK);
        rescript(file, std::string(row.disc) + "\n" + row.jitter);
        ASSERT_EQ(file.seek(0, 0), RESULT_OK);
        std::vector<unsigned char> got;
        EXPECT_EQ(readAll(file, 2000, &got), RESULT_END_OF_FILE);
        ASSERT_EQ(got.size(), 100u * kSector);
        const std::vector<unsigned char> slice = cdsim::audio(40LL * kSector + 2400, 100 * kSector);
        // The disc's audio up to the audio's end (all of it the drive
        // delivers, rereading the last sectors when a read came early);
        // past the first byte that is not the slice's, zeros only.
        const long differs = firstDifference(got, slice);
        if (differs >= 0) {
            EXPECT_GE(differs, static_cast<long>(100 * kSector - 2400));
            EXPECT_TRUE(std::all_of(got.begin() + differs, got.end(), [](unsigned char c) { return c == 0; }));
        }
        EXPECT_EQ(file.close(), RESULT_OK);
    }
}

TEST_F(CddaTest, FirstSeamIsSearchedFromTheSecondRead) {
    CddaFile file;
    ASSERT_EQ(openDisc(file, "tracks=200", true), RESULT_OK);
    ASSERT_EQ(file.openTrack(0), RESULT_OK);
    // The second read comes 2 stereo frames (8 bytes) early, so the first
    // read's last sector appears 8 bytes later in it than expected.
    rescript(file, "tracks=200\njitter=0,-2");
    std::vector<unsigned char> buffer(26 * kSector);
    unsigned int got = 0;
    ASSERT_EQ(file.reallyRead(buffer.data(), 26 * kSector, &got), RESULT_OK);
    ASSERT_EQ(got, 26 * kSector);
    EXPECT_EQ(buffer, trackAudio(0, 26));
    ASSERT_EQ(file.reallyRead(buffer.data(), 1000, &got), RESULT_OK);
    ASSERT_EQ(cdsim::reads().size(), 2u);
    EXPECT_EQ(cdsim::reads()[1], std::make_pair(22u, 26u)) << "the second read starts four sectors back";
    EXPECT_EQ(file.readPointer - file.readBuffer, static_cast<long>(4 * kSector + 8 + 1000));
    EXPECT_EQ(std::vector<unsigned char>(buffer.begin(), buffer.begin() + 1000), cdsim::audio(26LL * kSector, 1000));
    EXPECT_EQ(file.close(), RESULT_OK);
}

TEST_F(CddaTest, SeamWithoutAOneMatchKeepsTheExpectedPlace) {
    // A shift beyond the window (1800 frames: the window reaches 1763), and
    // a seam whose previous sector is digital silence (sectors 20 to 30 of
    // the disc are silent, so the first read ends in silence, which would
    // match anywhere): either way the second read is delivered from where
    // an unshifted read would continue, nothing repeated.
    struct Row {
        const char* disc;
        int shift;
    };
    const Row rows[] = {{"tracks=200", 1800}, {"tracks=200", -1800}, {"tracks=200\nsilence=20-30", 300},
                        {"tracks=200\nsilence=20-30", -300}};
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.disc) + " shift " + std::to_string(row.shift));
        CddaFile file;
        ASSERT_EQ(openDisc(file, row.disc, true), RESULT_OK);
        ASSERT_EQ(file.openTrack(0), RESULT_OK);
        rescript(file, std::string(row.disc) + "\njitter=0," + std::to_string(row.shift) + ",0");
        std::vector<unsigned char> first(26 * kSector), second(22 * kSector);
        unsigned int got = 0;
        ASSERT_EQ(file.reallyRead(first.data(), 26 * kSector, &got), RESULT_OK);
        ASSERT_EQ(file.reallyRead(second.data(), 22 * kSector, &got), RESULT_OK);
        ASSERT_EQ(got, 22u * kSector);
        std::vector<unsigned char> expected = cdsim::audio(26LL * kSector + 4LL * row.shift, 22 * kSector);
        if (std::string(row.disc).find("silence") != std::string::npos) {
            // Sectors 26 to 29 of the disc are silent; the shifted read
            // holds their silence shifted too.
            const long long from = 26LL * kSector + 4LL * row.shift;
            for (long long i = 0; i < static_cast<long long>(expected.size()); ++i)
                if (from + i >= 20LL * kSector && from + i < 30LL * kSector) expected[i] = 0;
        }
        EXPECT_EQ(firstDifference(second, expected), -1);
        EXPECT_EQ(file.close(), RESULT_OK);
    }
}

TEST(CddaMatch, SectorFoundTwiceWithinTheWindowKeepsTheExpectedPlace) {
    // The match itself, on a buffer made by hand: the previous read's last
    // sector placed once (found there) or twice (a repeating signal: taken
    // as no shift).
    const unsigned int expected = 3 * kSector;
    struct Row {
        std::vector<int> places;  // byte offsets from the expected place
        unsigned int start;       // where delivery starts
    };
    const Row rows[] = {
        {{0}, expected + kSector},
        {{-4000}, expected - 4000 + kSector},
        {{6000}, expected + 6000 + kSector},
        {{-4000, 4000}, expected + kSector},
        {{0, 2352}, expected + kSector},
        {{}, expected + kSector},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.places.size());
        CddaFile file;
        std::vector<unsigned char> buffer(26 * kSector), last(kSector);
        cdsim_fill(5000000, buffer.data(), buffer.size());
        cdsim_fill(9000000, last.data(), last.size());
        for (int place : row.places) std::memcpy(buffer.data() + expected + place, last.data(), kSector);
        file.readBuffer = buffer.data();
        file.lastSector = last.data();
        file.firstRead = false;
        file.overlapNext = true;
        file.nextSector = 1000;
        file.sectorsLeft = 1000;
        ASSERT_EQ(file.doJitterCorrection(26), RESULT_OK);
        EXPECT_EQ(file.readPointer - file.readBuffer, static_cast<long>(row.start));
        EXPECT_EQ(file.bytesLeft, 26 * kSector - row.start);
        EXPECT_EQ(file.nextSector, 1022u);
        file.readBuffer = nullptr;
        file.lastSector = nullptr;
    }
}

TEST_F(CddaTest, SeeksReachEveryByteOfTheTrack) {
    // 256 sectors: the track's end is a block boundary of both block sizes.
    const unsigned int sectors = 256, start = 77;
    const unsigned int bytes = sectors * kSector;
    const std::vector<unsigned char> track = trackAudio(start, sectors);
    for (bool jitter : {false, true}) {
        for (int block : {2048, 4096, 0}) {
            SCOPED_TRACE(std::string(jitter ? "jitter" : "plain") + " block " + std::to_string(block));
            CddaFile file;
            ASSERT_EQ(openDisc(file, "start=77\ntracks=256,10", jitter, block), RESULT_OK);
            ASSERT_EQ(file.openTrack(0), RESULT_OK);
            for (unsigned int position : {5000u, 0u, 1u, 2351u, 2352u, 2352u * 10 + 100, bytes - 1, 4096u * 3,
                                          bytes - 61152, 123457u}) {
                SCOPED_TRACE(position);
                ASSERT_EQ(file.seek(static_cast<int>(position), 0), RESULT_OK);
                std::vector<unsigned char> got(70000);
                unsigned int n = 0;
                TAVI_RESULT r = file.read(got.data(), 1, 70000, &n);
                const unsigned int want = std::min(70000u, bytes - position);
                EXPECT_EQ(r, want < 70000 ? RESULT_END_OF_FILE : RESULT_OK);
                ASSERT_EQ(n, want);
                got.resize(n);
                EXPECT_EQ(firstDifference(got, std::vector<unsigned char>(track.begin() + position,
                                                                          track.begin() + position + n)),
                          -1);
            }
            // At the end: nothing, and no failure left standing.
            ASSERT_EQ(file.seek(0, 2), RESULT_OK);
            unsigned char byte = 0;
            unsigned int n = 9;
            EXPECT_EQ(file.read(&byte, 1, 1, &n), RESULT_END_OF_FILE);
            EXPECT_EQ(n, 0u);
            ASSERT_EQ(file.seek(100, 0), RESULT_OK);
            EXPECT_EQ(file.read(&byte, 1, 1, &n), RESULT_OK);
            EXPECT_EQ(byte, track[100]);
            EXPECT_EQ(file.close(), RESULT_OK);
        }
    }
}

TEST_F(CddaTest, SeekPrimitiveIsExactAndBoundedByTheTrack) {
    CddaFile file;
    ASSERT_EQ(openDisc(file, "tracks=40", false), RESULT_OK);
    EXPECT_EQ(file.reallySeek(1), RESULT_INVALID_PARAM) << "no track selected";
    ASSERT_EQ(file.openTrack(0), RESULT_OK);
    ASSERT_EQ(file.reallySeek(kSector * 10 + 100), RESULT_OK);
    std::vector<unsigned char> got(500);
    unsigned int n = 0;
    ASSERT_EQ(file.reallyRead(got.data(), 500, &n), RESULT_OK);
    EXPECT_EQ(cdsim::reads().back().first, 10u) << "reads from the sector holding the position";
    EXPECT_EQ(got, cdsim::audio(kSector * 10 + 100, 500));
    EXPECT_EQ(file.reallySeek(40 * kSector), RESULT_OK) << "the end itself";
    EXPECT_EQ(file.reallyRead(got.data(), 500, &n), RESULT_END_OF_FILE);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(file.reallySeek(40 * kSector + 1), RESULT_INVALID_PARAM);
    EXPECT_EQ(file.nextSector - file.trackStart + file.sectorsLeft, 40u) << "a refused seek changed the track";
    EXPECT_EQ(file.close(), RESULT_OK);
    EXPECT_EQ(file.reallySeek(0), RESULT_INVALID_PARAM) << "closed";
}

TEST_F(CddaTest, ModelOfSeeksAndReads) {
    // Random seeks (from the start, the position, the end) and reads of
    // random sizes against the track's bytes.
    const unsigned int sectors = 200;
    const std::vector<unsigned char> track = trackAudio(0, sectors);
    const unsigned int bytes = sectors * kSector;
    for (uint64_t seed = 1; seed <= 12; ++seed) {
        SCOPED_TRACE(seed);
        Rng rng(seed);
        const bool jitter = seed % 2 == 0;
        const int block = seed % 3 == 0 ? 0 : 2048 << (seed % 3);
        CddaFile file;
        ASSERT_EQ(openDisc(file, "tracks=200,50", jitter, block), RESULT_OK);
        ASSERT_EQ(file.openTrack(0), RESULT_OK);
        ASSERT_EQ(file.seek(0, 0), RESULT_OK);
        unsigned int position = 0;
        for (int step = 0; step < 60; ++step) {
            if (rng.chance(35)) {
                const int mode = rng.below(3);
                int offset = rng.range(-static_cast<int>(bytes) / 2, static_cast<int>(bytes));
                long long target = (mode == 0 ? 0 : mode == 1 ? position : bytes) + static_cast<long long>(offset);
                ASSERT_EQ(file.seek(offset, mode), RESULT_OK);
                position = target < 0 ? 0 : target > bytes ? (offset < 0 ? 0 : bytes) : static_cast<unsigned int>(target);
            } else {
                const unsigned int want = rng.chance(20) ? rng.range(1, 200000) : rng.range(1, 5000);
                std::vector<unsigned char> got(want);
                unsigned int n = 0;
                TAVI_RESULT r = file.read(got.data(), 1, want, &n);
                const unsigned int expected = std::min(want, bytes - position);
                ASSERT_EQ(r, expected < want ? RESULT_END_OF_FILE : RESULT_OK) << "step " << step;
                ASSERT_EQ(n, expected) << "step " << step;
                ASSERT_EQ(memcmp(got.data(), track.data() + position, n), 0) << "step " << step;
                position += n;
            }
        }
        EXPECT_EQ(file.close(), RESULT_OK);
    }
}

TEST_F(CddaTest, AnotherTrackNeverDeliversThePreviousTracksBytes) {
    CddaFile file;
    ASSERT_EQ(openDisc(file, "tracks=100,100", false), RESULT_OK);
    ASSERT_EQ(file.openTrack(0), RESULT_OK);
    std::vector<unsigned char> got(100);
    unsigned int n = 0;
    ASSERT_EQ(file.read(got.data(), 1, 100, &n), RESULT_OK);
    EXPECT_EQ(got, cdsim::audio(0, 100));
    ASSERT_EQ(file.openTrack(1), RESULT_OK);
    ASSERT_EQ(file.seek(0, 0), RESULT_OK);
    ASSERT_EQ(file.read(got.data(), 1, 100, &n), RESULT_OK);
    EXPECT_EQ(got, cdsim::audio(100LL * kSector, 100)) << "the block of track 1 was delivered again";
    EXPECT_EQ(file.close(), RESULT_OK);
}

TEST_F(CddaTest, RequestPastTheEndDeliversTheRestThenNothing) {
    CddaFile file;
    ASSERT_EQ(openDisc(file, "tracks=30", false), RESULT_OK);
    ASSERT_EQ(file.openTrack(0), RESULT_OK);
    ASSERT_EQ(file.seek(29 * kSector, 0), RESULT_OK);
    std::vector<unsigned char> got(10000);
    unsigned int n = 0;
    EXPECT_EQ(file.read(got.data(), 1, 10000, &n), RESULT_END_OF_FILE);
    EXPECT_EQ(n, kSector);
    got.resize(n);
    EXPECT_EQ(got, trackAudio(29, 1));
    EXPECT_EQ(file.read(got.data(), 1, 10, &n), RESULT_END_OF_FILE);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(file.close(), RESULT_OK);
}

TEST_F(CddaTest, FailedReadsAreRetriedAndTheChunkDeliveredOnce) {
    for (bool jitter : {false, true}) {
        for (int failures : {1, 4, 9, 10, 13}) {
            SCOPED_TRACE(std::to_string(failures) + (jitter ? " jitter" : ""));
            CddaFile file;
            ASSERT_EQ(openDisc(file, "tracks=100", jitter), RESULT_OK);
            ASSERT_EQ(file.openTrack(0), RESULT_OK);
            // Sector 30 lies in the second chunk.
            rescript(file, "tracks=100\nread_fail=" + std::to_string(failures) + "@30");
            std::vector<unsigned char> got;
            std::vector<unsigned char> buffer(100 * kSector);
            unsigned int n = 0;
            TAVI_RESULT r = RESULT_OK;
            int calls = 0;
            while (got.size() < 100 * kSector && calls < 10) {
                ++calls;
                r = file.reallyRead(buffer.data(), 100 * kSector - static_cast<unsigned int>(got.size()), &n);
                got.insert(got.end(), buffer.begin(), buffer.begin() + n);
                if (r == RESULT_END_OF_FILE) break;
                if (failures < 10) {
                    ASSERT_EQ(r, RESULT_OK);
                }
                // Ten failures in a row fail the call: the bytes before the
                // chunk are counted, the chunk comes with the next call.
                if (r == RESULT_CD_READ_FAILED) {
                    EXPECT_EQ(got.size() % (26 * kSector), 0u);
                }
            }
            EXPECT_EQ(calls, failures < 10 ? 1 : 2);
            EXPECT_EQ(firstDifference(got, trackAudio(0, 100)), -1) << "delivered once, in order";
            int attempts = 0;
            for (const auto& read : cdsim::reads())
                if (read.first <= 30 && read.first + read.second > 30) ++attempts;
            EXPECT_EQ(attempts, failures + 1) << "reads covering sector 30";
            EXPECT_EQ(file.close(), RESULT_OK);
        }
    }
}

TEST_F(CddaTest, BadSectorFailsTheReadThroughTheFile) {
    CddaFile file;
    ASSERT_EQ(openDisc(file, "tracks=100\nbad=60", false), RESULT_OK);
    ASSERT_EQ(file.openTrack(0), RESULT_OK);
    std::vector<unsigned char> got;
    EXPECT_EQ(readAll(file, 4096, &got), RESULT_CD_READ_FAILED);
    ASSERT_LE(got.size(), 52u * kSector);
    EXPECT_GE(got.size(), 50u * kSector);
    const std::vector<unsigned char> track = trackAudio(0, 100);
    EXPECT_EQ(firstDifference(got, std::vector<unsigned char>(track.begin(), track.begin() + got.size())), -1)
        << "bytes before the failure are the track's";
    EXPECT_EQ(file.close(), RESULT_OK);
}

TEST_F(CddaTest, DamageHandlerTurnsUnreadableSectorsIntoReportedSilence) {
    // Sectors that no retry reads: with a handler each becomes digital
    // silence, runs of them are reported once each (track-relative), and
    // every other byte is the track's. A sector of the disc outside the
    // track (the next track's first) is past its end and never reported.
    struct Damage {
        std::vector<std::pair<unsigned int, unsigned int>> runs;
        static void note(void* context, unsigned int first, unsigned int count) {
            static_cast<Damage*>(context)->runs.emplace_back(first, count);
        }
    };
    struct Row {
        const char* bad;
        bool jitter;
        std::vector<std::pair<unsigned int, unsigned int>> runs;
    };
    const Row rows[] = {
        {"bad=110", false, {{10, 1}}},
        {"bad=110", true, {{10, 1}}},
        {"bad=130,131,132,140", false, {{30, 3}, {40, 1}}},
        {"bad=130,131,132,140", true, {{30, 3}, {40, 1}}},
        {"bad=100,101,199", true, {{0, 2}, {99, 1}}},
        // A run across two reads comes in two calls, the second taking up
        // where the first ended.
        {"bad=125,126,127,128,129", true, {{25, 1}, {26, 4}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.bad) + (row.jitter ? " jitter" : ""));
        const std::string disc = std::string("start=100\ntracks=100,50\n") + row.bad;
        CddaFile file;
        Damage damage;
        ASSERT_EQ(openDisc(file, "start=100\ntracks=100,50", row.jitter), RESULT_OK);
        ASSERT_EQ(file.openTrack(0), RESULT_OK);
        rescript(file, disc);
        file.setDamageHandler(&Damage::note, &damage);
        ASSERT_EQ(file.seek(0, 0), RESULT_OK);
        std::vector<unsigned char> got;
        EXPECT_EQ(readAll(file, 4096, &got), RESULT_END_OF_FILE);
        std::vector<unsigned char> expected = trackAudio(100, 100);
        for (const auto& run : row.runs)
            std::fill_n(expected.begin() + run.first * kSector, run.second * kSector, 0);
        EXPECT_EQ(got.size(), expected.size());
        EXPECT_EQ(firstDifference(got, expected), -1);
        EXPECT_EQ(damage.runs, row.runs);
        EXPECT_EQ(file.close(), RESULT_OK);
    }
}

TEST_F(CddaTest, DamageAtTheAudiosEndIsReportedOnceHoweverOftenItIsRead) {
    // The audio's last sector cannot be read, and the drive keeps every read
    // after the fifth 700 frames earlier than the one before it: the last
    // sectors are read again and again for what the track still owes, none
    // of these reads holds the sector to match, and the rest of the track
    // becomes silence. The damaged sector is reported once.
    struct Damage {
        std::vector<std::pair<unsigned int, unsigned int>> runs;
        static void note(void* context, unsigned int first, unsigned int count) {
            static_cast<Damage*>(context)->runs.emplace_back(first, count);
        }
    };
    const std::string disc = "tracks=40,100\nbad=139\njitter=0,300,600,600,500,-200";
    CddaFile file;
    Damage damage;
    ASSERT_EQ(openDisc(file, "tracks=40,100", true), RESULT_OK);
    ASSERT_EQ(file.openTrack(1), RESULT_OK);
    rescript(file, disc);
    file.setDamageHandler(&Damage::note, &damage);
    ASSERT_EQ(file.seek(0, 0), RESULT_OK);
    std::vector<unsigned char> got;
    EXPECT_EQ(readAll(file, 2000, &got), RESULT_END_OF_FILE);
    ASSERT_EQ(got.size(), 100u * kSector);
    const std::vector<std::pair<unsigned int, unsigned int>> once = {{99, 1}};
    EXPECT_EQ(damage.runs, once);
    // The track's audio up to the sector before the damaged one.
    const long differs = firstDifference(got, trackAudio(40, 100));
    EXPECT_GE(differs, static_cast<long>(98 * kSector));
    EXPECT_TRUE(std::all_of(got.begin() + differs, got.end(), [](unsigned char c) { return c == 0; }));
    EXPECT_EQ(file.close(), RESULT_OK);
}

TEST_F(CddaTest, FailedOpensLeaveTheDriveClosed) {
    struct Row {
        const char* disc;
        TAVI_RESULT result;
    };
    const Row rows[] = {
        {"status=1\ntracks=100", RESULT_CD_NOT_READY},   {"status=2\ntracks=100", RESULT_CD_NOT_READY},
        {"status=3\ntracks=100", RESULT_CD_NOT_READY},   {"status=-1\ntracks=100", RESULT_CD_NOT_READY},
        {"toc_fail=hdr\ntracks=100", RESULT_CD_READ_FAILED}, {"toc_fail=170\ntracks=100", RESULT_CD_READ_FAILED},
        {"toc_hdr=3,2\ntracks=100", RESULT_CD_READ_FAILED},  {"open_fail=cdrom\ntracks=100", RESULT_CD_READ_FAILED},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.disc);
        CddaFile file;
        // A disc was read in this drive before: nothing of its table survives.
        ASSERT_EQ(openDisc(file, "tracks=500,500", false), RESULT_OK);
        ASSERT_EQ(file.close(), RESULT_OK);
        const int scanned = pool.bytesInUse;  // the device table stays until shut-down
        // A host polling for a disc.
        for (int attempt = 0; attempt < 5; ++attempt) {
            EXPECT_EQ(openDisc(file, row.disc, false), row.result);
            EXPECT_EQ(cdsim::stats().open_now, 0) << "a failed open left the drive open";
            EXPECT_EQ(file.device, nullptr);
            EXPECT_EQ(file.buffer, nullptr);
            EXPECT_EQ(file.readBuffer, nullptr);
        }
        int tracks = 0;
        EXPECT_EQ(file.getNumTracks(&tracks), RESULT_INVALID_PARAM);
        EXPECT_EQ(file.close(), RESULT_OK) << "close after a failed open";
        EXPECT_EQ(pool.bytesInUse, scanned);
    }
}

TEST_F(CddaTest, OpenNeedsAScannedDriveAndOneFilePerDrive) {
    CddaFile file;
    cdsim::script("dev=cdrom,cdrw\ntracks=100");
    // No scan yet: no drive is known.
    ASSERT_EQ(file.File::init(0, 2048), RESULT_OK);
    EXPECT_EQ(file.open("/dev/cdrom", 0, false, nullptr), RESULT_CD_BAD_DEVICE);
    ASSERT_EQ(file.init(false, false), RESULT_OK);
    EXPECT_EQ(file.open("/dev/cdrw", 0, false, nullptr), RESULT_CD_BAD_DEVICE);
    EXPECT_EQ(file.open(nullptr, 0, false, nullptr), RESULT_INVALID_PARAM);
    ASSERT_EQ(file.open("/dev/cdrom", 0, false, nullptr), RESULT_OK);
    EXPECT_EQ(file.init(false, true), RESULT_INVALID_PARAM) << "init on an open file";
    EXPECT_FALSE(file.jitterCorrection);

    CddaFile other;
    ASSERT_EQ(other.init(false, false), RESULT_OK);
    EXPECT_EQ(other.open("/dev/cdrom", 0, false, nullptr), RESULT_CD_READ_FAILED) << "the drive is taken";
    ASSERT_EQ(file.openTrack(0), RESULT_OK);
    std::vector<unsigned char> got;
    EXPECT_EQ(readAll(file, 8192, &got), RESULT_END_OF_FILE);
    EXPECT_EQ(got, trackAudio(0, 100)) << "the first file's drive was disturbed";
    EXPECT_EQ(file.close(), RESULT_OK);
    EXPECT_EQ(file.close(), RESULT_OK) << "a second close";
    EXPECT_EQ(other.close(), RESULT_OK) << "close of a file whose open failed";
}

TEST_F(CddaTest, UnbufferedFileOpenedTwiceKeepsItsDrive) {
    CddaFile file;
    ASSERT_EQ(openDisc(file, "tracks=100", false, 0), RESULT_OK);
    EXPECT_EQ(file.open("/dev/cdrom", 0, false, nullptr), RESULT_INVALID_PARAM);
    EXPECT_EQ(cdsim::stats().open_now, 1);
    EXPECT_EQ(file.close(), RESULT_OK);
}

TEST_F(CddaTest, CloseOfAFileNeverOpenedFreesNothing) {
    CddaFile file;
    EXPECT_EQ(file.close(), RESULT_OK);
    CddaFile failed;
    cdsim::script("dev=cdrom\ndev_fail=1");
    EXPECT_EQ(failed.init(false, true), RESULT_CD_INIT_FAILED);
    EXPECT_EQ(failed.close(), RESULT_OK);
    EXPECT_EQ(pool.bytesInUse, startBytes);
}

TEST_F(CddaTest, TableOfContentsTagOncePerOpen) {
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        CddaFile file;
        TAVI::Metadata* list = nullptr;
        EXPECT_EQ(file.getMetadata(&list), RESULT_INVALID_PARAM) << "closed";
        ASSERT_EQ(openDisc(file, "first=2\ntracks=" + cdsim::lengths(11, 700), false), RESULT_OK);
        EXPECT_EQ(file.getMetadata(nullptr), RESULT_INVALID_PARAM);
        for (int open = 0; open < 2; ++open) {
            ASSERT_EQ(file.getMetadata(&list), RESULT_OK);
            EXPECT_EQ(list, &file.metadata);
            int tags = 0;
            ASSERT_EQ(list->getNumTags(&tags, nullptr), RESULT_OK);
            EXPECT_EQ(tags, 1) << "the tag is refreshed, not added again";
            TAVI_TAG tag;
            ASSERT_EQ(list->getTag("CDTOC", 0, &tag), RESULT_OK);
            EXPECT_EQ(tag.type, TAVI_TAGTYPE_CDDA);
            EXPECT_EQ(tag.dataType, TAVI_TAGDATATYPE_CDTOC);
            ASSERT_EQ(tag.valueLength, 1204u);
            int words[301];
            memcpy(words, tag.value, sizeof words);
            EXPECT_EQ(words[0], 12) << "the number of the last track";
            EXPECT_EQ(memcmp(tag.value, &file.device->cdtoc, 1204), 0);
            EXPECT_EQ(words[1 + 100 + 2], (700 + 150) / 75 % 60) << "seconds of track 3";
            EXPECT_EQ(words[1 + 200 + 2], (700 + 150) % 75) << "frames of track 3";
            EXPECT_EQ(file.getMetadata(&list), RESULT_TAG_NOT_FOUND);
            ASSERT_EQ(file.close(), RESULT_OK);
            ASSERT_EQ(file.open("/dev/cdrom", 0, false, nullptr), RESULT_OK);
        }
        if (round == 1) {
            // An add that cannot allocate is reported, and the list can be
            // asked for again.
            ASSERT_EQ(file.metadata.releaseTags(), RESULT_OK);
            pool.allocHook = cdsim::rationedAlloc;
            cdsim::allowance() = 0;
            EXPECT_EQ(file.getMetadata(&list), RESULT_OUT_OF_MEMORY);
            cdsim::allowance() = -1;
            pool.allocHook = TAVI::Memory_DefaultMalloc;
            EXPECT_EQ(file.getMetadata(&list), RESULT_OK);
        }
        ASSERT_EQ(file.close(), RESULT_OK);
        // The tags stay until the file goes (checked by the fixture).
        int tags = 0;
        ASSERT_EQ(file.metadata.getNumTags(&tags, nullptr), RESULT_OK);
        EXPECT_EQ(tags, 1);
    }
}

TEST_F(CddaTest, DataTracksAreRefusedAndAudioStopsBeforeTheSessionGap) {
    CddaFile file;
    ASSERT_EQ(openDisc(file, "tracks=300,200,5000d\nsession2=3", true), RESULT_OK);
    EXPECT_EQ(file.openTrack(2), RESULT_BAD_FORMAT);
    ASSERT_EQ(file.openTrack(1), RESULT_OK);
    ASSERT_EQ(file.seek(0, 0), RESULT_OK);
    unsigned int size = 0;
    ASSERT_EQ(file.getSize(&size), RESULT_OK);
    EXPECT_EQ(size, 200 * kSector);
    std::vector<unsigned char> got;
    EXPECT_EQ(readAll(file, 65536, &got), RESULT_END_OF_FILE);
    EXPECT_EQ(got, trackAudio(300, 200));
    EXPECT_EQ(cdsim::stats().failed_reads, 0) << "read into the gap between the sessions";
    EXPECT_EQ(file.close(), RESULT_OK);
}

TEST_F(CddaTest, DiscNumberedFromTwo) {
    CddaFile file;
    ASSERT_EQ(openDisc(file, "first=2\nstart=200\ntracks=400,300", false), RESULT_OK);
    int tracks = 0;
    ASSERT_EQ(file.getNumTracks(&tracks), RESULT_OK);
    EXPECT_EQ(tracks, 3) << "the last track's number";
    EXPECT_EQ(file.openTrack(0), RESULT_INVALID_PARAM) << "the disc has no track 1";
    EXPECT_EQ(file.reportedLength, 8u * 400 * kSector) << "the size of the disc's first track";
    ASSERT_EQ(file.openTrack(2), RESULT_OK);
    std::vector<unsigned char> got;
    EXPECT_EQ(readAll(file, 65536, &got), RESULT_END_OF_FILE);
    EXPECT_EQ(got, trackAudio(600, 300));
    EXPECT_EQ(file.close(), RESULT_OK);
}

TEST_F(CddaTest, SpinUpAfterOpenAndAfterIdleOnly) {
    CddaFile file;
    ASSERT_EQ(openDisc(file, "start=40\ntracks=100,100", false), RESULT_OK);
    ASSERT_EQ(file.openTrack(1), RESULT_OK);
    // Not read since open: spun up at 4x, reading the track's first sector
    // every 20 ms for more than a second (the simulator's clock moves by
    // the sleeps only: 51 reads).
    EXPECT_EQ(cdsim::stats().speed_sets, 1);
    EXPECT_EQ(cdsim::stats().last_speed, 4);
    const auto spin = cdsim::reads();
    EXPECT_EQ(spin.size(), 51u);
    for (const auto& read : spin) EXPECT_EQ(read, std::make_pair(140u, 1u));

    cdsim::reset();
    ASSERT_EQ(file.openTrack(0), RESULT_OK);
    EXPECT_EQ(cdsim::stats().speed_sets, 0) << "read a moment ago";
    EXPECT_EQ(cdsim::stats().reads, 0);

    // Idle for more than five seconds.
    ASSERT_EQ(TAVI_Time_Sleep(5100), RESULT_OK);
    ASSERT_EQ(file.openTrack(0), RESULT_OK);
    EXPECT_EQ(cdsim::stats().speed_sets, 1);

    // Reopened: the drive was not read since, whatever the clock says.
    ASSERT_EQ(file.close(), RESULT_OK);
    ASSERT_EQ(file.open("/dev/cdrom", 0, false, nullptr), RESULT_OK);
    cdsim::reset();
    unsigned int now = 0;
    ASSERT_EQ(TAVI_Time_Get(&now), RESULT_OK);
    file.lastReadTime = now;
    ASSERT_EQ(file.openTrack(0), RESULT_OK);
    EXPECT_EQ(cdsim::stats().speed_sets, 1);
    EXPECT_EQ(file.close(), RESULT_OK);
}

TEST_F(CddaTest, IdleTimeSurvivesTheClocksWrap) {
    CddaFile file;
    ASSERT_EQ(openDisc(file, "tracks=100", false), RESULT_OK);
    ASSERT_EQ(file.openTrack(0), RESULT_OK);
    // Bring the millisecond clock to just after its wrap (0 to 4294967).
    unsigned int now = 0;
    ASSERT_EQ(TAVI_Time_Get(&now), RESULT_OK);
    rescript(file, "tracks=100\nclock_advance_ms=" + std::to_string(4294967u + 300u - now));
    ASSERT_EQ(TAVI_Time_Get(&now), RESULT_OK);
    ASSERT_LT(now, 2000u) << "the clock did not wrap";
    struct Row {
        unsigned int before;  // ms before now, across the wrap
        bool spinUp;
    };
    for (const Row& row : {Row{1000, false}, Row{4900, false}, Row{6000, true}}) {
        SCOPED_TRACE(row.before);
        ASSERT_EQ(TAVI_Time_Get(&now), RESULT_OK);
        ASSERT_GT(row.before, now);
        file.lastReadTime = now + 4294968u - row.before;
        cdsim::reset();
        ASSERT_EQ(file.openTrack(0), RESULT_OK);
        EXPECT_EQ(cdsim::stats().speed_sets, row.spinUp ? 1 : 0);
    }
    EXPECT_EQ(file.close(), RESULT_OK);
}

TEST_F(CddaTest, AllocationFailuresEndWithAResultAndFreeEverything) {
    for (bool jitter : {false, true}) {
        bool passed = false;
        for (int allowed = 0; !passed && allowed < 40; ++allowed) {
            SCOPED_TRACE(std::to_string(allowed) + (jitter ? " jitter" : ""));
            cdsim::script("dev=cdrom,cdrom1\ntracks=100,200");
            {
                CddaFile file;
                pool.allocHook = cdsim::rationedAlloc;
                cdsim::allowance() = allowed;
                TAVI_RESULT r = file.init(false, jitter);
                if (r == RESULT_OK) r = file.open("/dev/cdrom", 0, false, nullptr);
                if (r == RESULT_OK) r = file.openTrack(1);
                TAVI::Metadata* list = nullptr;
                if (r == RESULT_OK) r = file.getMetadata(&list);
                std::vector<unsigned char> got(10000);
                unsigned int n = 0;
                if (r == RESULT_OK) r = file.read(got.data(), 1, 10000, &n);
                cdsim::allowance() = -1;
                pool.allocHook = TAVI::Memory_DefaultMalloc;
                if (r == RESULT_OK) {
                    passed = true;
                    EXPECT_EQ(got, cdsim::audio(100LL * kSector, 10000));
                } else {
                    EXPECT_EQ(r, RESULT_OUT_OF_MEMORY);
                }
                EXPECT_EQ(file.close(), RESULT_OK);
                EXPECT_EQ(cdsim::stats().open_now, 0);
            }
            EXPECT_EQ(TAVI::CddaFile::shutDown(), RESULT_OK);
            EXPECT_EQ(pool.bytesInUse, startBytes);
        }
        EXPECT_TRUE(passed) << "never opened with allocations to spare";
    }
}

TEST_F(CddaTest, ShutDownForgetsTheDrives) {
    CddaFile file;
    ASSERT_EQ(openDisc(file, "tracks=100", false), RESULT_OK);
    ASSERT_EQ(file.close(), RESULT_OK);
    ASSERT_EQ(CddaFile::shutDown(), RESULT_OK);
    EXPECT_EQ(file.open("/dev/cdrom", 0, false, nullptr), RESULT_CD_BAD_DEVICE);
    ASSERT_EQ(file.init(false, false), RESULT_OK);
    EXPECT_EQ(file.open("/dev/cdrom", 0, false, nullptr), RESULT_OK);
    EXPECT_EQ(file.close(), RESULT_OK);
}

// A CD drive's file reads ahead on a file thread of its own, which ends with
// the file; the file layer's shut-down then ends the CD layer too.
TEST_F(CddaTest, DoubleBufferedTrackOnItsOwnThreadThenTheLayerShutsDown) {
    for (bool jitter : {false, true}) {
        SCOPED_TRACE(jitter ? "jitter" : "no jitter");
        CddaFile file;
        ASSERT_EQ(openDisc(file, "tracks=300,40", jitter), RESULT_OK);
        ASSERT_EQ(file.openTrack(0), RESULT_OK);
        ASSERT_EQ(file.seek(0, 0), RESULT_OK);
        ASSERT_EQ(file.enableDoubleBuffer(8 * kSector), RESULT_OK);
        ASSERT_NE(file.fileThread, nullptr);
        EXPECT_EQ(file.fileThread->threadKind, TAVI::FileThread::FILETHREAD_CDDA);
        EXPECT_TRUE(file.fileThread->exclusive);
        std::vector<unsigned char> got;
        EXPECT_EQ(readAll(file, 5000, &got), RESULT_END_OF_FILE);
        const std::vector<unsigned char> expected = trackAudio(
            static_cast<unsigned int>(file.device->toc.startSectors[0]),
            static_cast<unsigned int>(file.device->toc.lengthSectors[0]));
        EXPECT_EQ(got.size(), expected.size());
        EXPECT_EQ(firstDifference(got, expected), -1);
        EXPECT_EQ(file.close(), RESULT_OK);
        EXPECT_EQ(file.fileThread, nullptr);
        EXPECT_TRUE(File::gFileThreadHead.isEmpty()) << "the drive's thread outlived its file";
    }
    CddaFile probe;
    ASSERT_EQ(openDisc(probe, "tracks=100", false), RESULT_OK);
    ASSERT_EQ(probe.close(), RESULT_OK);
    ASSERT_EQ(File::shutDown(), RESULT_OK);
    EXPECT_EQ(probe.open("/dev/cdrom", 0, false, nullptr), RESULT_CD_BAD_DEVICE) << "the CD layer was not shut down";
}

TEST_F(CddaTest, DoubleBufferedDiscTrackAfterTrackUnderShifts) {
    // What a whole-disc rip does: one open, double-buffered, each track in
    // turn selected and read to its end while the drive shifts every read.
    // Each track has exactly its length and is one unbroken slice of the
    // disc's audio (its offset the first read's shift, found by search).
    const std::string disc = "tracks=300,200,250\njitter_random=5,850";
    CddaFile file;
    ASSERT_EQ(openDisc(file, disc, true, 64 << 10), RESULT_OK);
    for (unsigned int track = 0; track < 3; ++track) {
        SCOPED_TRACE(track);
        ASSERT_EQ(file.openTrack(track), RESULT_OK);
        ASSERT_EQ(file.seek(0, 0), RESULT_OK);
        if (track == 0) {
            ASSERT_EQ(file.enableDoubleBuffer(64 << 10), RESULT_OK);
        }
        std::vector<unsigned char> got;
        EXPECT_EQ(readAll(file, 64 << 10, &got), RESULT_END_OF_FILE);
        const long long start = file.device->toc.startSectors[track];
        const size_t bytes = static_cast<size_t>(file.device->toc.lengthSectors[track]) * kSector;
        ASSERT_EQ(got.size(), bytes);
        long long found = -1;
        for (int d = -850; d <= 850 && found < 0; ++d)
            if (cdsim::audio(start * kSector + 4LL * d, 8) == std::vector<unsigned char>(got.begin(), got.begin() + 8))
                found = start * kSector + 4LL * d;
        ASSERT_GE(found, 0) << "the track does not begin within a shift of its start";
        // The last track's slice may run past the lead-out, which the drive
        // does not read: the audio up to there, zeros after.
        const long differs = firstDifference(got, cdsim::audio(found, bytes));
        if (track < 2) {
            EXPECT_EQ(differs, -1);
        } else if (differs >= 0) {
            EXPECT_GE(differs, 750LL * kSector - found);
            EXPECT_TRUE(std::all_of(got.begin() + differs, got.end(), [](unsigned char c) { return c == 0; }));
        }
    }
    EXPECT_EQ(file.close(), RESULT_OK);
}

// Destroying an open, double-buffered file closes it as close does: its
// fill is waited for, its thread ends, and the drive and every buffer are
// released (the fixture checks the drive's descriptor and the pool).
TEST_F(CddaTest, DestroyingAnOpenFileClosesIt) {
    for (bool doubled : {false, true}) {
        SCOPED_TRACE(doubled ? "double-buffered" : "single-buffered");
        {
            CddaFile file;
            ASSERT_EQ(openDisc(file, "tracks=300,40", true), RESULT_OK);
            ASSERT_EQ(file.openTrack(0), RESULT_OK);
            ASSERT_EQ(file.seek(0, 0), RESULT_OK);
            if (doubled) {
                ASSERT_EQ(file.enableDoubleBuffer(8 * kSector), RESULT_OK);
            }
            std::vector<unsigned char> out(3 * 8 * kSector);
            unsigned int n = 0;
            ASSERT_EQ(file.read(out.data(), 1, static_cast<unsigned int>(out.size()), &n), RESULT_OK);
        }
        EXPECT_TRUE(File::gFileThreadHead.isEmpty()) << "the drive's thread outlived its file";
        EXPECT_EQ(cdsim::stats().open_now, 0) << "the drive is still open";
        EXPECT_EQ(File::shutDown(), RESULT_OK);  // refused while the file would still hold its thread
        EXPECT_EQ(pool.bytesInUse, startBytes);
    }
}

// A shut-down while a CD file is still open, single-buffered (no file
// thread to count it by): the drive's record belongs to the open file, so
// the shut-down is refused and changes nothing; the file reads on to the
// end of its track, and after its close the shut-down ends the layer.
TEST_F(CddaTest, ShutDownIsRefusedWhileAFileHoldsTheDrive) {
    for (int block : {0, 2048}) {
        SCOPED_TRACE(block ? "buffered" : "unbuffered");
        {
            CddaFile file;
            ASSERT_EQ(openDisc(file, "tracks=300,40", false, block), RESULT_OK);
            ASSERT_EQ(file.openTrack(1), RESULT_OK);
            ASSERT_EQ(file.seek(0, 0), RESULT_OK);
            const std::vector<unsigned char> track =
                trackAudio(static_cast<unsigned int>(file.device->toc.startSectors[1]),
                           static_cast<unsigned int>(file.device->toc.lengthSectors[1]));
            std::vector<unsigned char> out;
            std::vector<unsigned char> part(5 * kSector);
            unsigned int n = 0;
            ASSERT_EQ(file.read(part.data(), 1, static_cast<unsigned int>(part.size()), &n), RESULT_OK);
            ASSERT_EQ(n, part.size());
            EXPECT_EQ(File::shutDown(), RESULT_INVALID_PARAM) << "the drive would be freed under the open file";
            EXPECT_EQ(cdsim::stats().open_now, 1) << "the shut-down closed the drive under the file";
            ASSERT_EQ(readAll(file, 7 * kSector, &out), RESULT_END_OF_FILE);
            part.insert(part.end(), out.begin(), out.end());
            EXPECT_TRUE(part == track) << "first difference at " << firstDifference(part, track);
            EXPECT_EQ(file.close(), RESULT_OK);
        }
        EXPECT_EQ(cdsim::stats().open_now, 0);
        EXPECT_EQ(File::shutDown(), RESULT_OK);
        EXPECT_EQ(pool.bytesInUse, startBytes);
    }
}

// Shut-downs on another thread while CD files open, read and close one
// after the other: each shut-down is refused while the drive is open, or
// ends the layer before the next open scans anew; every read is the
// disc's, and no drive record is freed under an open file.
TEST_F(CddaTest, ShutDownsWhileCdFilesOpenAndClose) {
    cdsim::script("dev=cdrom\ntracks=300,40");
    std::atomic<bool> done{false};
    std::atomic<int> wrong{0};
    std::thread reader([&] {
        for (int round = 0; round < 150; ++round) {
            CddaFile file;
            if (file.init(false, false) != RESULT_OK || file.File::init(0, 2048) != RESULT_OK ||
                file.open("/dev/cdrom", 0, false, nullptr) != RESULT_OK) {
                continue;  // the layer was ended between the scan and the open
            }
            std::vector<unsigned char> part(3 * kSector);
            unsigned int n = 0;
            if (file.openTrack(1) != RESULT_OK || file.seek(0, 0) != RESULT_OK ||
                file.read(part.data(), 1, static_cast<unsigned int>(part.size()), &n) != RESULT_OK ||
                n != part.size()) {
                ++wrong;
            } else if (part != trackAudio(static_cast<unsigned int>(file.device->toc.startSectors[1]), 3)) {
                ++wrong;
            }
            if (file.close() != RESULT_OK) ++wrong;
        }
        done = true;
    });
    int refused = 0, ended = 0, other = 0;
    while (!done) {
        const TAVI_RESULT r = File::shutDown();
        if (r == RESULT_OK) {
            ++ended;
        } else if (r == RESULT_INVALID_PARAM) {
            ++refused;
        } else {
            ++other;
        }
    }
    reader.join();
    EXPECT_EQ(wrong.load(), 0) << "a read or close failed under a shut-down";
    EXPECT_EQ(other, 0);
    EXPECT_GT(refused, 0) << "no shut-down came while a drive was open";
    EXPECT_GT(ended, 0);
    EXPECT_EQ(cdsim::stats().open_now, 0);
    EXPECT_EQ(File::shutDown(), RESULT_OK);
    EXPECT_EQ(pool.bytesInUse, startBytes);
}

}  // namespace
