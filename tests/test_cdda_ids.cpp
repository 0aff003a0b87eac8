// The disc identifiers and the track checksums against independent
// implementations from Debian: the MusicBrainz and FreeDB IDs against
// libdiscid (discid_put), the FreeDB ID against cd-discid reading the same
// simulated disc, the AccurateRip disc IDs (and the other two again)
// against whipper's table of contents, and the AccurateRip v1 and v2
// checksums against whipper's checksum module on WAV files of the
// simulated disc's first, middle and last tracks. The table the
// identifiers are computed from is the "CDTOC" record the CD file reads
// from the simulated drive.
#include <sys/wait.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cdsim_test.h"
#include "tavi_cdda_ids.h"
#include "test_rng.h"

#ifdef TAVI_HAVE_DISCID
#include <discid/discid.h>
#endif

namespace {

using TAVI::CddaFile;
using TAVI::TAVI_CDDA_ACCURATERIP;
using TAVI::TAVI_CDDA_DISC_IDS;

const unsigned int kSector = 2352;
const int kSessionGap = 11400;

// A disc as the table of tables gives it: its first track number, the
// first track's block address, the track lengths in sectors, and whether
// the last track is a data track in a second session (an Enhanced CD).
struct Disc {
    const char* name;
    int first;
    int start;
    std::vector<int> lengths;
    bool enhanced;

    int last() const { return first + static_cast<int>(lengths.size()) - 1; }
    int lastAudio() const { return enhanced ? last() - 1 : last(); }
    // Block addresses of the tracks, the lead-out last.
    std::vector<int> addresses() const {
        std::vector<int> out;
        int at = start;
        for (size_t i = 0; i < lengths.size(); ++i) {
            if (enhanced && i + 1 == lengths.size()) at += kSessionGap;
            out.push_back(at);
            at += lengths[i];
        }
        out.push_back(at);
        return out;
    }
    std::string script() const {
        std::string s = "dev=cdrom\nfirst=" + std::to_string(first) + "\nstart=" + std::to_string(start) + "\ntracks=";
        for (size_t i = 0; i < lengths.size(); ++i)
            s += (i ? "," : "") + std::to_string(lengths[i]) + (enhanced && i + 1 == lengths.size() ? "d" : "");
        if (enhanced) s += "\nsession2=" + std::to_string(last());
        return s;
    }
};

std::vector<Disc> discs() {
    std::vector<int> ninetyNine;
    for (int i = 0; i < 99; ++i) ninetyNine.push_back(300 + 37 * (i % 11));
    const std::vector<int> twelve = {15537, 16154, 19175, 15600, 14736, 18207,
                                     16511, 17173, 16754, 11713, 16122, 29424};
    std::vector<int> enhanced = twelve;
    enhanced.push_back(3279);
    return {
        {"one track", 1, 0, {191234}, false},
        {"one track after a pre-gap", 1, 32, {20000}, false},
        {"12 tracks", 1, 0, twelve, false},
        {"99 tracks", 1, 0, ninetyNine, false},
        {"numbered from 2", 2, 0, {20000, 15000, 30001}, false},
        {"Enhanced CD", 1, 0, enhanced, true},
    };
}

// Runs a shell command; its standard output, or "" with *ok false.
std::string run(const std::string& command, bool* ok) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) {
        *ok = false;
        return out;
    }
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    const int status = pclose(pipe);
    *ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return out;
}

#if !defined(__i386__)
// The peers run without the sanitizer's runtime (a sanitized tree preloads
// it): python and cd-discid are not built for it. (The 32-bit tree runs no
// peer under the simulator.)
std::string simulatorOnly() {
    const char* preload = getenv("LD_PRELOAD");
    std::string kept;
    if (preload) {
        std::string all = preload;
        size_t at = all.rfind(':');
        kept = at == std::string::npos ? all : all.substr(at + 1);
    }
    return "LD_PRELOAD='" + kept + "' ";
}
#endif

std::string hex8(unsigned int v) {
    char text[16];
    std::snprintf(text, sizeof text, "%08x", v);
    return text;
}

class CddaIds : public CdTest {
protected:
    // The disc's identifiers from the CD file's table of the simulated disc.
    void idsOf(const Disc& disc, TAVI_CDDA_DISC_IDS* ids) {
        cdsim::script(disc.script());
        CddaFile file;
        ASSERT_EQ(file.init(false, false), RESULT_OK);
        ASSERT_EQ(file.open("/dev/cdrom", 0, false, nullptr), RESULT_OK);
        TAVI::Metadata* tags = nullptr;
        ASSERT_EQ(file.getMetadata(&tags), RESULT_OK);
        TAVI_TAG tag;
        ASSERT_EQ(tags->getTag("CDTOC", 0, &tag), RESULT_OK);
        ASSERT_EQ(tag.valueLength, sizeof(TAVI::TAVI_CDTOC));
        TAVI::TAVI_CDTOC toc;
        std::memcpy(&toc, tag.value, sizeof toc);
        EXPECT_EQ(TAVI::TAVI_CDDA_GetDiscIds(&toc, file.device->trackControl, ids), RESULT_OK);
        EXPECT_EQ(file.close(), RESULT_OK);
    }
};

TEST_F(CddaIds, DiscIdsAgreeWithLibdiscid) {
#ifndef TAVI_HAVE_DISCID
    GTEST_SKIP() << "built without libdiscid (a 32-bit tree)";
#else
    for (const Disc& disc : discs()) {
        SCOPED_TRACE(disc.name);
        TAVI_CDDA_DISC_IDS ids;
        idsOf(disc, &ids);
        const std::vector<int> at = disc.addresses();
        // libdiscid takes the audio session: offsets in frames (block + 150),
        // the lead-out first; an Enhanced CD's audio ends before the gap.
        int offsets[100] = {};
        for (int t = disc.first; t <= disc.lastAudio(); ++t) offsets[t] = at[t - disc.first] + 150;
        offsets[0] = (disc.enhanced ? at[at.size() - 2] - kSessionGap : at.back()) + 150;
        DiscId* d = discid_new();
        ASSERT_TRUE(discid_put(d, disc.first, disc.lastAudio(), offsets)) << discid_get_error_msg(d);
        EXPECT_STREQ(ids.musicBrainz, discid_get_id(d));
        // libdiscid's FreeDB ID is the audio session's too; for an Enhanced
        // CD the data track counts (cd-discid's test below). A disc numbered
        // from 2 is none that the FreeDB scheme knows: libdiscid times it
        // from block 0 where its track 1 would be (cd-discid, below, from
        // the first track it has); the digit sum and the count agree.
        if (disc.first > 1) {
            const unsigned int theirs = static_cast<unsigned int>(strtoul(discid_get_freedb_id(d), nullptr, 16));
            EXPECT_EQ(ids.freedb & 0xFF0000FFu, theirs & 0xFF0000FFu);
        } else if (!disc.enhanced) {
            EXPECT_EQ(hex8(ids.freedb), discid_get_freedb_id(d));
        }
        discid_free(d);
        EXPECT_EQ(ids.firstTrack, disc.first);
        EXPECT_EQ(ids.lastTrack, disc.last());
        EXPECT_EQ(ids.lastAudioTrack, disc.lastAudio());
        EXPECT_EQ(ids.leadout, at.back());
    }
#endif
}

TEST_F(CddaIds, FreedbIdAgreesWithCdDiscidOnTheSameDrive) {
#if defined(__i386__)
    GTEST_SKIP() << "cd-discid is a 64-bit program; the 32-bit simulator cannot be preloaded into it";
#else
    for (const Disc& disc : discs()) {
        SCOPED_TRACE(disc.name);
        TAVI_CDDA_DISC_IDS ids;
        idsOf(disc, &ids);
        bool ok = false;
        const std::string out = run(simulatorOnly() + "cd-discid /dev/cdrom", &ok);
        ASSERT_TRUE(ok) << "cd-discid failed: " << out;
        // "discid tracks offset... seconds". A disc numbered from 2:
        // cd-discid reads track 1's entry too, which the drive refuses, and
        // counts the frames it kept from the entry before in the digit sum;
        // the playing time and the count agree.
        const unsigned int theirs = static_cast<unsigned int>(strtoul(out.c_str(), nullptr, 16));
        if (disc.first > 1) {
            EXPECT_EQ(ids.freedb & 0x00FFFFFFu, theirs & 0x00FFFFFFu) << out;
        } else {
            EXPECT_EQ(hex8(ids.freedb), hex8(theirs)) << out;
        }
    }
#endif
}

TEST_F(CddaIds, AllThreeAgreeWithWhippersTable) {
    for (const Disc& disc : discs()) {
        SCOPED_TRACE(disc.name);
        // whipper's table holds discs numbered from 1 only (it fails on
        // another).
        if (disc.first > 1) continue;
        TAVI_CDDA_DISC_IDS ids;
        idsOf(disc, &ids);
        const std::vector<int> at = disc.addresses();
        std::string args = std::to_string(disc.first) + " " + std::to_string(at.back());
        for (int t = disc.first; t <= disc.last(); ++t)
            args += " " + std::to_string(at[t - disc.first]) + ":" + (t <= disc.lastAudio() ? "1" : "0");
        const std::string script =
            "import sys\n"
            "from whipper.image import table\n"
            "t = table.Table()\n"
            "first = int(sys.argv[1])\n"
            "for i, entry in enumerate(sys.argv[3:]):\n"
            "    offset, audio = entry.split(':')\n"
            "    track = table.Track(first + i, audio=audio == '1')\n"
            "    track.index(1, absolute=int(offset))\n"
            "    t.tracks.append(track)\n"
            "t.leadout = int(sys.argv[2])\n"
            "a, b = t.accuraterip_ids()\n"
            "print(a, b, t.getCDDBDiscId(), t.getMusicBrainzDiscId())\n";
        bool ok = false;
        const std::string out =
            run("LD_PRELOAD= /usr/bin/python3 -c \"" + script + "\" " + args + " 2>&1", &ok);
        ASSERT_TRUE(ok) << "whipper's table failed: " << out;
        char a[64] = {}, b[64] = {}, cddb[64] = {}, mb[64] = {};
        ASSERT_EQ(sscanf(out.c_str(), "%63s %63s %63s %63s", a, b, cddb, mb), 4) << out;
        EXPECT_EQ(hex8(ids.accurateRip1), a);
        EXPECT_EQ(hex8(ids.accurateRip2), b);
        EXPECT_EQ(hex8(ids.freedb), cddb);
        EXPECT_STREQ(ids.musicBrainz, mb);
        EXPECT_EQ(ids.audioTracks, disc.lastAudio() - disc.first + 1);
    }
}

TEST(CddaIdsTable, TablesThatAreNoDiscsAreRefused) {
    TAVI::TAVI_CDTOC toc;
    TAVI_CDDA_DISC_IDS ids;
    const auto disc = [&toc](int tracks) {
        std::memset(&toc, 0, sizeof toc);
        toc.numTracks = tracks;
        for (int i = 0; i <= tracks && i < 100; ++i) {
            const int frames = 150 + 1000 * i;
            toc.minutes[i] = frames / 4500;
            toc.seconds[i] = frames / 75 % 60;
            toc.frames[i] = frames % 75;
        }
    };
    disc(3);
    EXPECT_EQ(TAVI::TAVI_CDDA_GetDiscIds(&toc, nullptr, &ids), RESULT_OK);
    EXPECT_EQ(TAVI::TAVI_CDDA_GetDiscIds(nullptr, nullptr, &ids), RESULT_INVALID_PARAM);
    EXPECT_EQ(TAVI::TAVI_CDDA_GetDiscIds(&toc, nullptr, nullptr), RESULT_INVALID_PARAM);
    struct Row {
        const char* what;
        void (*spoil)(TAVI::TAVI_CDTOC&);
    };
    const Row rows[] = {
        {"no tracks", [](TAVI::TAVI_CDTOC& t) { t.numTracks = 0; }},
        {"a hundred tracks", [](TAVI::TAVI_CDTOC& t) { t.numTracks = 100; }},
        {"negative count", [](TAVI::TAVI_CDTOC& t) { t.numTracks = -5; }},
        {"a start before the one before", [](TAVI::TAVI_CDTOC& t) { t.seconds[2] = 2; }},
        {"lead-out at the last track's start", [](TAVI::TAVI_CDTOC& t) {
             t.minutes[3] = t.minutes[2];
             t.seconds[3] = t.seconds[2];
             t.frames[3] = t.frames[2];
         }},
        {"every entry zero", [](TAVI::TAVI_CDTOC& t) { std::memset(t.minutes, 0, sizeof t.minutes + sizeof t.seconds + sizeof t.frames); }},
        {"seconds out of range", [](TAVI::TAVI_CDTOC& t) { t.seconds[1] = 60; }},
        {"frames out of range", [](TAVI::TAVI_CDTOC& t) { t.frames[1] = -1; }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        disc(3);
        row.spoil(toc);
        EXPECT_EQ(TAVI::TAVI_CDDA_GetDiscIds(&toc, nullptr, &ids), RESULT_INVALID_PARAM);
    }
    // Only data tracks: no audio session to identify.
    disc(2);
    const unsigned char data[100] = {TAVI::TAVI_CDDA_CONTROL_DATA, TAVI::TAVI_CDDA_CONTROL_DATA};
    EXPECT_EQ(TAVI::TAVI_CDDA_GetDiscIds(&toc, data, &ids), RESULT_INVALID_PARAM);
}

TEST(CddaIdsTable, AnyTableGivesAResultAndAWellFormedId) {
    // Random tables, most of them no disc at all: every one is refused or
    // identified, and an identified one has a 28-character ID of the
    // ID's alphabet and counts that fit the table.
    Rng rng(77);
    int identified = 0;
    for (int round = 0; round < 20000; ++round) {
        TAVI::TAVI_CDTOC toc;
        std::memset(&toc, 0, sizeof toc);
        toc.numTracks = rng.range(-2, 101);
        int frames = rng.range(0, 400);
        for (int i = 0; i < 100; ++i) {
            frames += rng.chance(90) ? rng.range(1, 30000) : -rng.range(0, 500);
            const int f = rng.chance(3) ? rng.range(-5, 10000000) : frames;
            toc.minutes[i] = f / 4500;
            toc.seconds[i] = f / 75 % 60;
            toc.frames[i] = f % 75;
            if (rng.chance(5)) toc.minutes[i] = toc.seconds[i] = toc.frames[i] = 0;
        }
        unsigned char control[100];
        for (unsigned char& c : control) c = rng.chance(20) ? TAVI::TAVI_CDDA_CONTROL_DATA : 0;
        TAVI_CDDA_DISC_IDS ids;
        const TAVI_RESULT r = TAVI::TAVI_CDDA_GetDiscIds(&toc, rng.chance(50) ? control : nullptr, &ids);
        ASSERT_TRUE(r == RESULT_OK || r == RESULT_INVALID_PARAM) << r;
        if (r != RESULT_OK) continue;
        ++identified;
        ASSERT_EQ(std::strlen(ids.musicBrainz), 28u);
        for (int i = 0; i < 28; ++i)
            ASSERT_TRUE(std::isalnum(static_cast<unsigned char>(ids.musicBrainz[i])) ||
                        std::strchr("._-", ids.musicBrainz[i]))
                << ids.musicBrainz;
        EXPECT_GE(ids.firstTrack, 1);
        EXPECT_LE(ids.firstTrack, ids.lastAudioTrack);
        EXPECT_LE(ids.lastAudioTrack, ids.lastTrack);
        EXPECT_EQ(ids.lastTrack, toc.numTracks);
        EXPECT_GE(ids.audioTracks, 1);
        EXPECT_LT(ids.audioLeadout, ids.leadout + 1);
    }
    // The sweep reaches both outcomes often.
    EXPECT_GT(identified, 400);
    EXPECT_LT(identified, 19000);
}

// A 16-bit stereo WAV file of `data`.
void writeWav(const std::string& path, const std::vector<unsigned char>& data) {
    FILE* out = fopen(path.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    const auto u32 = [out](unsigned int v) {
        unsigned char b[4] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
                              static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 24)};
        fwrite(b, 1, 4, out);
    };
    const auto u16 = [out](unsigned int v) {
        unsigned char b[2] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8)};
        fwrite(b, 1, 2, out);
    };
    fwrite("RIFF", 1, 4, out);
    u32(36 + static_cast<unsigned int>(data.size()));
    fwrite("WAVEfmt ", 1, 8, out);
    u32(16);
    u16(1);
    u16(2);
    u32(44100);
    u32(44100 * 4);
    u16(4);
    u16(16);
    fwrite("data", 1, 4, out);
    u32(static_cast<unsigned int>(data.size()));
    ASSERT_EQ(fwrite(data.data(), 1, data.size(), out), data.size());
    ASSERT_EQ(fclose(out), 0);
}

TEST(CddaChecksums, AccurateRipAgreesWithWhippersChecksumModule) {
    // A disc of five tracks; the first, a middle and the last one, each
    // through the edge rules that its place asks, and a track shorter than
    // the ten sectors the edges leave out. The audio comes in pieces that
    // split frames, as a ripper's reads may.
    struct Row {
        int track;
        int tracks;
        unsigned int startSector;
        unsigned int sectors;
    };
    const Row rows[] = {
        {1, 5, 0, 1500}, {3, 5, 3000, 1234}, {5, 5, 9000, 2000}, {1, 1, 0, 900}, {5, 5, 100, 7}, {1, 5, 100, 3},
    };
    const std::string path = "/tmp/tavi-cdda-ids-" + std::to_string(getpid()) + ".wav";
    for (const Row& row : rows) {
        SCOPED_TRACE("track " + std::to_string(row.track) + " of " + std::to_string(row.tracks) + ", " +
                     std::to_string(row.sectors) + " sectors");
        const std::vector<unsigned char> audio =
            cdsim::audio(static_cast<long long>(row.startSector) * kSector, row.sectors * kSector);
        TAVI_CDDA_ACCURATERIP sum;
        ASSERT_EQ(TAVI::TAVI_CDDA_AccurateRipBegin(&sum, row.sectors * kSector, row.track == 1,
                                                  row.track == row.tracks),
                  RESULT_OK);
        for (size_t at = 0; at < audio.size();) {
            const size_t piece = std::min<size_t>(audio.size() - at, 1 + (at * 7919) % 10007);
            ASSERT_EQ(TAVI::TAVI_CDDA_AccurateRipAdd(&sum, audio.data() + at, static_cast<unsigned int>(piece)),
                      RESULT_OK);
            at += piece;
        }
        writeWav(path, audio);
        bool ok = false;
        const std::string out = run("LD_PRELOAD= /usr/bin/python3 -c \"import sys; from whipper.program import arc; "
                                    "v1, v2 = arc.accuraterip_checksum(sys.argv[1], int(sys.argv[2]), "
                                    "int(sys.argv[3])); print(v1, v2)\" " +
                                        path + " " + std::to_string(row.track) + " " + std::to_string(row.tracks) +
                                        " 2>&1",
                                    &ok);
        ASSERT_TRUE(ok) << "whipper's checksum module failed: " << out;
        unsigned int v1 = 0, v2 = 0;
        ASSERT_EQ(sscanf(out.c_str(), "%u %u", &v1, &v2), 2) << out;
        EXPECT_EQ(sum.v1, v1);
        EXPECT_EQ(sum.v2, v2);
    }
    unlink(path.c_str());
    EXPECT_EQ(TAVI::TAVI_CDDA_AccurateRipBegin(nullptr, 0, false, false), RESULT_INVALID_PARAM);
    TAVI_CDDA_ACCURATERIP sum;
    ASSERT_EQ(TAVI::TAVI_CDDA_AccurateRipBegin(&sum, 4, false, false), RESULT_OK);
    EXPECT_EQ(TAVI::TAVI_CDDA_AccurateRipAdd(&sum, nullptr, 4), RESULT_INVALID_PARAM);
}

}  // namespace
