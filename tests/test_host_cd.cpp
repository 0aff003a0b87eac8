// tavi-host cd, run as a user runs it, against the simulated drive (the
// program inherits LD_PRELOAD and the control file): a ripped track's WAV
// data is the simulated track byte for byte; list shows drives, statuses
// and tracks; every failure has its exit code; the output is never written
// through a link, never replaces a file without --force, and a failed rip
// leaves an earlier file as it was. Each run's drive descriptors are counted
// by the simulator and must all be closed.
#include <gtest/gtest.h>

#ifndef TAVI_HOST_PROGRAM

TEST(HostCd, Skipped) { GTEST_SKIP() << "tavi-host is not built here (no libsndfile)"; }

#else

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cdsim_test.h"
#include "host_run.h"

namespace fs = std::filesystem;

namespace {

using hostrun::slurp;

// The bytes are read as unsigned char so that values from 0x80 up do not sign-extend into the
// higher bytes. The top byte is widened to uint32_t before its shift, since 0x80 << 24 does not
// fit an int. The caller must make sure that at + 4 lies within the string.
uint32_t le32(const std::string& s, size_t at) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(s.data() + at);
    return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t(p[3]) << 24);
}
uint16_t le16(const std::string& s, size_t at) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(s.data() + at);
    return uint16_t(p[0] | (p[1] << 8));
}

// Filled by readWav. `ok` turns true only once a complete data chunk has been read, so a test must
// check it before trusting the other fields.
struct Wav {
    bool ok = false;
    int format = 0, channels = 0, rate = 0, bits = 0;
    std::string data;
};

// A plain RIFF walk, independent of libsndfile.
Wav readWav(const std::string& file) {
    Wav w;
    // Twelve bytes hold "RIFF", the size and "WAVE". The RIFF size itself is not checked; the walk
    // is bounded by the real length of the file.
    if (file.size() < 12 || file.compare(0, 4, "RIFF") != 0 || file.compare(8, 4, "WAVE") != 0) return w;
    for (size_t at = 12; at + 8 <= file.size();) {
        const std::string id = file.substr(at, 4);
        const uint32_t size = le32(file, at + 4);
        // A chunk that claims more bytes than the file holds ends the walk. If it is the data
        // chunk, `ok` is still false and the test fails.
        if (at + 8 + size > file.size()) return w;
        if (id == "fmt ") {
            // The body starts at at + 8, so the format code is at body offset 0, channels at 2,
            // rate at 4 and bits per sample at 14, which is at + 22.
            w.format = le16(file, at + 8);
            w.channels = le16(file, at + 10);
            w.rate = static_cast<int>(le32(file, at + 12));
            w.bits = le16(file, at + 22);
        } else if (id == "data") {
            w.data = file.substr(at + 8, size);
            w.ok = true;
        }
        // RIFF chunks start on even offsets, so an odd body is followed by one pad byte that its
        // size does not count: a body of 5 bytes moves the walk on by 8 + 5 + 1 = 14.
        at += 8 + size + (size & 1);
    }
    return w;
}

// `pos` is a byte position in the disc's audio, not a sector number, so callers multiply sectors
// by 2352 themselves.
std::string audioOf(long long pos, size_t n) {
    std::vector<unsigned char> a = cdsim::audio(pos, n);
    return std::string(a.begin(), a.end());
}

struct Outcome : hostrun::Outcome {
    std::string report;  // the simulator's counters at the program's exit
};

class HostCd : public ::testing::Test {
protected:
    void SetUp() override {
        // Without the preloaded simulator these tests would address the machine's own drives, so
        // they stop here. Where TAVI_CDSIM_EXPECTED is set the absence is a failure, so that a
        // broken test setup cannot pass as a skip.
        if (!cdsim::present()) {
            if (getenv("TAVI_CDSIM_EXPECTED")) FAIL() << "the simulated drive is not loaded (LD_PRELOAD)";
            GTEST_SKIP() << "not running under the simulated drive (LD_PRELOAD)";
        }
        // A writable array, because mkdtemp replaces the X characters in place.
        char name[] = "/tmp/tavi_cd_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(name));
        dir_ = name;
        (void)cdsim::controlPath();
    }
    void TearDown() override {
        // GoogleTest calls TearDown even after a skipped or failed SetUp, when no directory was
        // made and dir_ is still empty.
        if (!dir_.empty()) fs::remove_all(dir_);
    }

    // Runs the program once and checks its descriptor counts, so each test that goes through here
    // also tests for leaks, including on the failure paths.
    Outcome run(const std::vector<std::string>& args) {
        // The leading dot keeps this file out of the entry count in OutputIsNeverReplacedUnsafely.
        const fs::path report = dir_ / ".report";
        // A report left by an earlier run would otherwise be read as this run's if the program
        // ended without writing one.
        fs::remove(report);
        hostrun::Start start;
        start.alarmSeconds = 60;
        start.environment.push_back({"TAVI_CDSIM_REPORT", report.string()});
        // Braced initialisers are evaluated left to right, so the program has finished before its
        // report is read. Parentheses or a swapped order would lose that guarantee.
        Outcome r{hostrun::run(dir_, args, start), slurp(report)};
        // Every drive the program opened, it closed once.
        if (!r.report.empty()) {
            // The starting values are all wrong on purpose: opens and closes differ and the others
            // are not 0, so a report that cannot be parsed fails the comparisons too.
            int opens = -1, closes = -2, doubles = -1, open = -1, stray = -1;
            EXPECT_EQ(sscanf(r.report.c_str(), "opens=%d closes=%d double_closes=%d open_now=%d stray_ioctls=%d",
                             &opens, &closes, &doubles, &open, &stray),
                      5)
                << r.report;
            EXPECT_EQ(opens, closes) << r.report;
            EXPECT_EQ(doubles, 0) << r.report;
            EXPECT_EQ(open, 0) << r.report;
            EXPECT_EQ(stray, 0) << r.report;
        } else {
            ADD_FAILURE() << "the simulator wrote no report";
        }
        return r;
    }

    fs::path dir_;
};

TEST_F(HostCd, RippedTrackIsTheSimulatedTrackByteForByte) {
    struct Row {
        const char* disc;
        std::vector<std::string> options;
        long long shiftBytes;  // what a constant shift of every read does
    };
    const Row rows[] = {
        {"start=150\ntracks=500,700,300", {}, 0},
        {"start=150\ntracks=500,700,300", {"--jitter-correction"}, 0},
        {"start=150\ntracks=500,700,300", {"--single-buffer"}, 0},
        {"start=150\ntracks=500,700,300", {"--jitter-correction", "--single-buffer"}, 0},
        // Every read shifted by the same 5 frames: nothing to correct
        // between reads, so the stream is the disc's audio 20 bytes on.
        {"start=150\ntracks=500,700,300\njitter=5", {"--jitter-correction"}, 20},
    };
    for (const Row& row : rows) {
        std::string options;
        for (const std::string& option : row.options) options += " " + option;
        SCOPED_TRACE(row.disc + options);
        // Track 2 begins at sector 150 + 500 = 650, which is where the expected audio below
        // starts.
        cdsim::script(std::string("dev=cdrom,cdrom1\n") + row.disc);
        const fs::path wav = dir_ / "track2.wav";
        // All rows write the same track2.wav, so from the second row on the file exists and
        // --force is needed.
        std::vector<std::string> args = {"cd", "rip", "/dev/cdrom", "2", wav.string(), "--force"};
        args.insert(args.end(), row.options.begin(), row.options.end());
        Outcome r = run(args);
        ASSERT_EQ(r.code, 0) << r.err;
        // 700 sectors at 75 a second are 9 seconds and 25 sectors, shown as 00:09.25, and 700 *
        // 2352 = 1646400 bytes.
        EXPECT_NE(r.out.find("ripped track 2 (00:09.25, 1646400 bytes)"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find('\r'), std::string::npos) << "a progress line into a pipe";
        Wav w = readWav(slurp(wav));
        ASSERT_TRUE(w.ok);
        EXPECT_EQ(w.format, 1);
        EXPECT_EQ(w.channels, 2);
        EXPECT_EQ(w.rate, 44100);
        EXPECT_EQ(w.bits, 16);
        ASSERT_EQ(w.data.size(), 700u * 2352);
        // Compared inside EXPECT_TRUE rather than EXPECT_EQ, so a mismatch does not print over a
        // megabyte of samples.
        EXPECT_TRUE(w.data == audioOf(650LL * 2352 + row.shiftBytes, 700 * 2352)) << "the WAV's samples differ";
    }
    // A bare drive name is taken as one under /dev.
    cdsim::script("dev=cdrom\ntracks=100");
    Outcome r = run({"cd", "rip", "cdrom", "1", (dir_ / "bare.wav").string()});
    ASSERT_EQ(r.code, 0) << r.err;
    // This script sets no start, and the track is expected from position 0 of the disc's audio.
    EXPECT_TRUE(readWav(slurp(dir_ / "bare.wav")).data == audioOf(0, 100 * 2352));
}

// Where `data` lies on the simulated disc: the frame offset (from
// `sector`'s first frame) at which it is one unbroken slice of the disc's
// audio, or none.
bool sliceOffset(const std::string& data, long long sector, long long* offset) {
    if (data.size() < 8) return false;
    for (long long d = -4000; d <= 4000; ++d) {
        const long long pos = (sector * 588 + d) * 4;
        if (audioOf(pos, 8) != data.substr(0, 8)) continue;
        if (audioOf(pos, data.size()) != data) return false;
        *offset = d;
        return true;
    }
    return false;
}

TEST_F(HostCd, JitteredDiscRipsLikeCdparanoia) {
#if defined(__i386__)
    GTEST_SKIP() << "cdparanoia is a 64-bit program; the 32-bit simulator cannot be preloaded into it";
#else
    // Every read of the drive shifted by a random -850 to 850 stereo frames.
    // cdparanoia (full paranoia) and tavi-host with jitter correction rip the
    // same tracks: both at the track's full length, each one unbroken slice
    // of the disc's audio, so equal up to their constant offsets.
    const char* preload = getenv("LD_PRELOAD");
    std::string simulator = preload ? preload : "";
    if (simulator.rfind(':') != std::string::npos) simulator = simulator.substr(simulator.rfind(':') + 1);
    struct Row {
        int track;
        long long start, sectors;
    };
    const Row rows[] = {{2, 1000, 2500}, {1, 0, 1000}};
    for (unsigned int seed : {3u, 11u, 29u}) {
        for (const Row& row : rows) {
            SCOPED_TRACE("seed " + std::to_string(seed) + " track " + std::to_string(row.track));
            const std::string disc =
                "dev=cdrom\ntracks=1000,2500,700\njitter_random=" + std::to_string(seed) + ",850";
            cdsim::script(disc);
            const fs::path theirs = dir_ / "cdparanoia.wav", ours = dir_ / "tavi.wav";
            fs::remove(theirs);
            const std::string command = "LD_PRELOAD='" + simulator + "' cdparanoia -q -d /dev/cdrom " +
                                        std::to_string(row.track) + " " + theirs.string() + " </dev/null 2>&1";
            FILE* pipe = popen(command.c_str(), "r");
            ASSERT_NE(pipe, nullptr);
            std::string said;
            char buffer[1024];
            size_t n;
            while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) said.append(buffer, n);
            const int status = pclose(pipe);
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "cdparanoia: " << said;
            cdsim::script(disc);
            Outcome r = run({"cd", "rip", "/dev/cdrom", std::to_string(row.track), ours.string(),
                             "--jitter-correction", "--force"});
            ASSERT_EQ(r.code, 0) << r.err;

            const Wav a = readWav(slurp(theirs)), b = readWav(slurp(ours));
            ASSERT_TRUE(a.ok && b.ok);
            EXPECT_EQ(a.data.size(), static_cast<size_t>(row.sectors) * 2352) << "cdparanoia's length";
            EXPECT_EQ(b.data.size(), static_cast<size_t>(row.sectors) * 2352) << "tavi-host's length";
            long long da = 0, db = 0;
            EXPECT_TRUE(sliceOffset(a.data, row.start, &da)) << "cdparanoia's rip is broken";
            ASSERT_TRUE(sliceOffset(b.data, row.start, &db)) << "tavi-host's rip is broken";
            // The two overlap where their offsets let them; there they agree.
            const long long shift = (db - da) * 4;
            const std::string& early = shift >= 0 ? a.data : b.data;
            const std::string& late = shift >= 0 ? b.data : a.data;
            const size_t k = static_cast<size_t>(shift >= 0 ? shift : -shift);
            ASSERT_LT(k, early.size());
            EXPECT_TRUE(early.compare(k, early.size() - k, late, 0, early.size() - k) == 0);
        }
    }
#endif
}

nlohmann::json parsedJson(const std::string& text) {
    nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << "not a JSON document:\n" << text;
    return j;
}

// whipper's checksum module on a WAV file: "v1 v2" as 8 hex digits each.
std::string whipperChecksums(const fs::path& wav, int track, int tracks) {
    const std::string command =
        "LD_PRELOAD= /usr/bin/python3 -c \"import sys; from whipper.program import arc; "
        "v1, v2 = arc.accuraterip_checksum(sys.argv[1], int(sys.argv[2]), int(sys.argv[3])); "
        "print('%08x %08x' % (v1, v2))\" " +
        wav.string() + " " + std::to_string(track) + " " + std::to_string(tracks) + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return "popen failed";
    std::string out;
    char buffer[512];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    pclose(pipe);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

TEST_F(HostCd, WholeDiscRipHasWhippersChecksumsAndTheDiscsIdentifiers) {
    // An Enhanced CD: four audio tracks, then a data session. "all" rips
    // the audio tracks to DIR/NN.wav, passes over the data track, and the
    // checksums of the first, middle and last audio tracks (the last one
    // of the audio session) are whipper's on the same files.
    const std::string disc = "dev=cdrom\ntracks=3000,1200,2000,2500,4000d\nsession2=5";
    cdsim::script(disc);
    const fs::path dir = dir_ / "disc";
    Outcome text = run({"cd", "rip", "/dev/cdrom", "all", dir.string()});
    ASSERT_EQ(text.code, 0) << text.err;
    EXPECT_NE(text.err.find("track 5 is a data track: skipped"), std::string::npos) << text.err;
    EXPECT_FALSE(fs::exists(dir / "05.wav"));
    const long long starts[] = {0, 3000, 4200, 6200};
    const long long lengths[] = {3000, 1200, 2000, 2500};
    for (int t = 1; t <= 4; ++t) {
        SCOPED_TRACE(t);
        const fs::path wav = dir / ("0" + std::to_string(t) + ".wav");
        const Wav w = readWav(slurp(wav));
        ASSERT_TRUE(w.ok);
        EXPECT_TRUE(w.data == audioOf(starts[t - 1] * 2352, static_cast<size_t>(lengths[t - 1]) * 2352));
        const std::string theirs = whipperChecksums(wav, t, 4);
        ASSERT_EQ(theirs.size(), 17u) << theirs;
        EXPECT_NE(text.out.find("ripped track " + std::to_string(t) + " "), std::string::npos) << text.out;
        EXPECT_NE(text.out.find("AccurateRip v1 " + theirs.substr(0, 8) + " v2 " + theirs.substr(9)),
                  std::string::npos)
            << text.out;
    }

    // The same as one JSON report, with the disc's identifiers as cd list
    // shows them.
    Outcome report = run({"cd", "rip", "--json", "/dev/cdrom", "all", dir.string(), "--force"});
    ASSERT_EQ(report.code, 0) << report.err;
    const nlohmann::json j = parsedJson(report.out);
    ASSERT_TRUE(j.is_object());
    ASSERT_EQ(j["tracks"].size(), 4u) << report.out;
    EXPECT_EQ(j["skipped_data_tracks"], nlohmann::json::array({5}));
    EXPECT_EQ(j["exit_code"], 0);
    for (int t = 1; t <= 4; ++t) {
        SCOPED_TRACE(t);
        const nlohmann::json& track = j["tracks"][t - 1];
        EXPECT_EQ(track["track"], t);
        EXPECT_EQ(track["bytes"], lengths[t - 1] * 2352);
        const std::string theirs = whipperChecksums(dir / ("0" + std::to_string(t) + ".wav"), t, 4);
        EXPECT_EQ(track["accuraterip_v1"], theirs.substr(0, 8));
        EXPECT_EQ(track["accuraterip_v2"], theirs.substr(9));
        EXPECT_TRUE(track["damaged"].empty());
    }
    Outcome list = run({"cd", "list", "--json"});
    ASSERT_EQ(list.code, 0) << list.err;
    const nlohmann::json l = parsedJson(list.out);
    ASSERT_EQ(l["drives"].size(), 1u) << list.out;
    EXPECT_EQ(l["drives"][0]["ids"], j["disc"]);
    EXPECT_EQ(j["disc"]["last_audio_track"], 4);
    EXPECT_EQ(j["disc"]["last_track"], 5);
    // cd-discid reads the same drive; its FreeDB ID is the one shown.
    const std::string command = "cd-discid /dev/cdrom 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char line[512] = {};
    ASSERT_NE(fgets(line, sizeof line, pipe), nullptr);
    pclose(pipe);
    EXPECT_EQ(std::string(line).substr(0, 8), j["disc"]["freedb"].get<std::string>()) << line;
    Outcome plain = run({"cd", "list"});
    EXPECT_NE(plain.out.find("MusicBrainz disc ID  " + j["disc"]["musicbrainz"].get<std::string>()),
              std::string::npos)
        << plain.out;
    EXPECT_NE(plain.out.find("AccurateRip disc ID  004-"), std::string::npos) << plain.out;
}

TEST_F(HostCd, SkipDamageRipsOnAndListsEveryDamagedRange) {
    // Sectors no retry reads: without --skip-damage the rip fails (23) and
    // leaves no file; with it they become silence, the rip goes on through
    // the next track, every range is listed and the exit code is 25.
    const std::string disc = "dev=cdrom\ntracks=400,300\nbad=100,101,102,250,450";
    for (bool jitter : {false, true}) {
        SCOPED_TRACE(jitter ? "jitter" : "plain");
        cdsim::script(disc);
        const fs::path dir = dir_ / (jitter ? "j" : "p");
        std::vector<std::string> args = {"cd", "rip", "/dev/cdrom", "all", dir.string(), "--json"};
        if (jitter) args.push_back("--jitter-correction");
        Outcome failed = run(args);
        EXPECT_EQ(failed.code, 23) << failed.err;
        EXPECT_FALSE(fs::exists(dir / "01.wav"));
        args.push_back("--skip-damage");
        Outcome r = run(args);
        ASSERT_EQ(r.code, 25) << r.err;
        EXPECT_NE(r.err.find("track 1: damaged 00:01.25 to 00:01.28 (sectors 100 to 102 of the track, 3)"),
                  std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find("track 1: damaged 00:03.25 to 00:03.26 (sectors 250 to 250"), std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find("track 2: damaged 00:00.50 to 00:00.51 (sectors 50 to 50"), std::string::npos) << r.err;
        const nlohmann::json j = parsedJson(r.out);
        EXPECT_EQ(j["exit_code"], 25);
        EXPECT_EQ(j["damaged_sectors"], 5);
        ASSERT_EQ(j["tracks"].size(), 2u);
        EXPECT_EQ(j["tracks"][0]["damaged"][0]["first_sector"], 100);
        EXPECT_EQ(j["tracks"][0]["damaged"][0]["sectors"], 3);
        EXPECT_EQ(j["tracks"][1]["damaged"][0]["first_sector"], 50);
        std::string expected = audioOf(0, 400 * 2352);
        for (int s : {100, 101, 102, 250}) expected.replace(static_cast<size_t>(s) * 2352, 2352, 2352, '\0');
        const Wav w = readWav(slurp(dir / "01.wav"));
        ASSERT_EQ(w.data.size(), expected.size());
        EXPECT_TRUE(w.data == expected) << "silence exactly where the damage is";
    }
}

TEST_F(HostCd, ListShowsDrivesStatusesAndTracks) {
    cdsim::script(
        "dev=cdrom,hdc,cdrom1,cdrom2,cdrom3\nstatus.cdrom1=2\nstatus.cdrom2=1\nopen_fail=cdrom3\nstart=150\n"
        "tracks=500,750d");
    Outcome r = run({"cd", "list"});
    ASSERT_EQ(r.code, 0) << r.err;
    // The total counts audio alone: track 1 has 500 sectors, 6 seconds and 50 sectors, while the
    // 750 sectors of track 2 are data and are left out.
    EXPECT_NE(r.out.find("/dev/cdrom: disc ready, 2 tracks, 00:06.50 of audio\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("      1  00:02.00     00:06.50     audio\n"), std::string::npos) << r.out;
    // The start is 150 + 500 = 650 sectors, 8 seconds and 50 sectors; the length of 750 sectors is
    // exactly 10 seconds.
    EXPECT_NE(r.out.find("      2  00:08.50     00:10.00     data\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("/dev/cdrom1: tray open\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("/dev/cdrom2: no disc\n"), std::string::npos) << r.out;
    // A drive that cannot be opened gets its own line, and the listing as a whole still exits with
    // 0.
    EXPECT_NE(r.out.find("/dev/cdrom3: cannot be opened\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("hdc"), std::string::npos);
}

TEST_F(HostCd, ChecksumEdgesFollowTheAudioWhereTheDiscHasNoIdentifiers) {
    // Audio and then a data track in one session: no disc identifier can be
    // made from such a table (the audio's end is not known), yet its audio
    // tracks are still the disc's first and last, and their checksums leave
    // out the outer sectors as whipper's do.
    cdsim::script("dev=cdrom\ntracks=1000,800,300d");
    const fs::path dir = dir_ / "mixed";
    Outcome r = run({"cd", "rip", "--json", "/dev/cdrom", "all", dir.string()});
    ASSERT_EQ(r.code, 0) << r.err;
    const nlohmann::json j = parsedJson(r.out);
    ASSERT_TRUE(j["disc"].is_null()) << r.out;
    ASSERT_EQ(j["tracks"].size(), 2u) << r.out;
    for (int t = 1; t <= 2; ++t) {
        SCOPED_TRACE(t);
        const std::string theirs = whipperChecksums(dir / ("0" + std::to_string(t) + ".wav"), t, 2);
        ASSERT_EQ(theirs.size(), 17u) << theirs;
        EXPECT_EQ(j["tracks"][t - 1]["accuraterip_v1"], theirs.substr(0, 8));
        EXPECT_EQ(j["tracks"][t - 1]["accuraterip_v2"], theirs.substr(9));
    }
}

TEST_F(HostCd, FailuresHaveTheirExitCodes) {
    struct Row {
        const char* disc;
        std::vector<std::string> args;
        int code;
        const char* message;
    };
    const std::string out = (dir_ / "out.wav").string();
    const Row rows[] = {
        {"dev=sda,hdc", {"cd", "list"}, 20, "no CD drive found"},
        {"dev=sda", {"cd", "rip", "/dev/cdrom", "1", out}, 20, "not a CD drive (drives found: none)"},
        {"dev=cdrom\ntracks=100", {"cd", "rip", "/dev/cdrom7", "1", out}, 20, "drives found: /dev/cdrom"},
        {"dev=cdrom\ndev_fail=1", {"cd", "list"}, 20, "cannot list /dev"},
        {"dev=cdrom\nstatus=1\ntracks=100", {"cd", "rip", "/dev/cdrom", "1", out}, 21, "no disc ready (no disc)"},
        {"dev=cdrom\nstatus=2\ntracks=100", {"cd", "rip", "/dev/cdrom", "1", out}, 21, "(tray open)"},
        {"dev=cdrom\ntracks=100,300d", {"cd", "rip", "/dev/cdrom", "2", out}, 22, "data track"},
        {"dev=cdrom\ntracks=100\nbad=60", {"cd", "rip", "/dev/cdrom", "1", out}, 23, "reading track 1 failed"},
        {"dev=cdrom\ntracks=100\ntoc_fail=hdr", {"cd", "rip", "/dev/cdrom", "1", out}, 23, "table of contents"},
        {"dev=cdrom\ntracks=100\nopen_fail=cdrom", {"cd", "rip", "/dev/cdrom", "1", out}, 23, "cannot open the drive"},
        {"dev=cdrom\ntracks=100,100", {"cd", "rip", "/dev/cdrom", "3", out}, 24, "no track 3 (its tracks are 1 to 2)"},
        {"dev=cdrom\nfirst=2\ntracks=100,100", {"cd", "rip", "/dev/cdrom", "1", out}, 24, "its tracks are 2 to 3"},
        {"dev=cdrom\ntracks=100", {"cd", "rip", "/dev/cdrom", "x", out}, 2, "TRACK is a track number"},
        {"dev=cdrom\ntracks=100", {"cd", "rip", "/dev/cdrom", "0", out}, 2, "TRACK is a track number"},
        {"dev=cdrom\ntracks=100", {"cd", "rip", "/dev/cdrom", "1"}, 2, "rip takes DEVICE, TRACK and OUT.wav"},
        {"dev=cdrom\ntracks=100", {"cd", "eject"}, 2, "unknown cd command"},
        {"dev=cdrom\ntracks=100", {"cd", "list", "--force"}, 2, "--force does not apply to cd list"},
        {"dev=cdrom\ntracks=100", {"cd", "list", "--skip-damage"}, 2, "--skip-damage does not apply to cd list"},
        {"dev=cdrom\ntracks=100", {"cd", "rip", "/dev/cdrom", "all", out + "/x"}, 6, "cannot make"},
        {"dev=cdrom\ntracks=100\nbad=60", {"cd", "rip", "/dev/cdrom", "all", out + ".d"}, 23,
         "reading track 1 failed"},
        // Nothing to rip is no success, and no directory is made for it.
        {"dev=cdrom\ntracks=300d,200d", {"cd", "rip", "/dev/cdrom", "all", out}, 22, "the disc has no audio track"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.disc + std::string(" / ") + row.message);
        cdsim::script(row.disc);
        Outcome r = run(row.args);
        EXPECT_EQ(r.code, row.code) << r.err;
        EXPECT_NE(r.err.find(row.message), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(out)) << "a failed rip left its output";
    }
    Outcome help = run({"cd", "--help"});
    EXPECT_EQ(help.code, 0);
    for (const char* code : {"20  no CD drive", "21  no disc", "22  TRACK is a data track", "23  the drive", "24  the disc",
                             "25  ripped, but damaged sectors"})
        EXPECT_NE(help.out.find(code), std::string::npos) << code;
}

TEST_F(HostCd, OutputIsNeverReplacedUnsafely) {
    cdsim::script("dev=cdrom\ntracks=100,100");
    const fs::path wav = dir_ / "t.wav";
    {
        std::ofstream(wav) << "earlier";
    }
    // Exists, no --force.
    Outcome r = run({"cd", "rip", "/dev/cdrom", "1", wav.string()});
    EXPECT_EQ(r.code, 6);
    EXPECT_NE(r.err.find("exists"), std::string::npos) << r.err;
    // The refusal has to come before the file is opened for writing, or its seven bytes would
    // already be gone.
    EXPECT_EQ(slurp(wav), "earlier");
    // A read failure with --force leaves the earlier file as it was.
    cdsim::script("dev=cdrom\ntracks=100,100\nbad=150");
    r = run({"cd", "rip", "/dev/cdrom", "2", wav.string(), "--force"});
    EXPECT_EQ(r.code, 23) << r.err;
    // Sector 150 lies halfway through track 2, which spans 100 to 199, so the rip can fail after
    // part of the audio was read. The earlier file must not have been touched by then.
    EXPECT_EQ(slurp(wav), "earlier");
    // --force replaces a regular file.
    cdsim::script("dev=cdrom\ntracks=100,100");
    r = run({"cd", "rip", "/dev/cdrom", "2", wav.string(), "--force"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(readWav(slurp(wav)).data == audioOf(100LL * 2352, 100 * 2352));
    // A symbolic link is not followed, even with --force.
    const fs::path victim = dir_ / "victim", link = dir_ / "link.wav";
    {
        std::ofstream(victim) << "keep";
    }
    fs::create_symlink(victim, link);
    r = run({"cd", "rip", "/dev/cdrom", "1", link.string(), "--force"});
    EXPECT_EQ(r.code, 6);
    // Had the link been followed, the audio would have landed in this file. The check after it
    // makes sure the link was not replaced by a regular file either.
    EXPECT_EQ(slurp(victim), "keep");
    EXPECT_TRUE(fs::is_symlink(link));
    // A named pipe is refused at once, without blocking on it.
    const fs::path fifo = dir_ / "fifo.wav";
    // Nothing reads from this pipe, so a plain open for writing would wait for a reader until the
    // run's time limit.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    r = run({"cd", "rip", "/dev/cdrom", "1", fifo.string(), "--force"});
    EXPECT_EQ(r.code, 6) << r.err;
    // No temporary files are left in the directory.
    int entries = 0;
    for (const auto& e : fs::directory_iterator(dir_)) {
        const std::string name = e.path().filename().string();
        // Names with a leading dot are passed over, since run() keeps its report in this
        // directory.
        if (name[0] != '.') ++entries;
    }
    EXPECT_EQ(entries, 4) << "t.wav, victim, link.wav, fifo.wav";
}

// DIR of a whole-disc rip as a user names it: a link to a directory is
// that directory; what is no directory, linked or not, is refused before
// anything is read.
TEST_F(HostCd, WholeDiscDirectoryThroughALinkOrNone) {
    cdsim::script("dev=cdrom\ntracks=100,50");
    const fs::path target = dir_ / "music", linked = dir_ / "linked", file = dir_ / "file", toFile = dir_ / "to-file",
                   dangling = dir_ / "dangling";
    fs::create_directory(target);
    fs::create_directory_symlink(target, linked);
    std::ofstream(file) << "keep";
    fs::create_symlink(file, toFile);
    fs::create_symlink(dir_ / "nowhere", dangling);
    struct Row {
        fs::path dir;
        int code;
        const char* message;
    };
    const Row rows[] = {
        {linked, 0, ""},
        {file, 6, "is not a directory"},
        {toFile, 6, "is not a directory"},
        {dangling, 6, "cannot make"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.dir.string());
        Outcome r = run({"cd", "rip", "/dev/cdrom", "all", row.dir.string(), "-q"});
        EXPECT_EQ(r.code, row.code) << r.err;
        EXPECT_NE(r.err.find(row.message), std::string::npos) << r.err;
    }
    EXPECT_TRUE(readWav(slurp(target / "01.wav")).data == audioOf(0, 100 * 2352)) << "track 1 through the link";
    EXPECT_TRUE(readWav(slurp(target / "02.wav")).data == audioOf(100LL * 2352, 50 * 2352)) << "track 2";
    EXPECT_EQ(slurp(file), "keep");
    EXPECT_TRUE(fs::is_symlink(dangling));
    EXPECT_FALSE(fs::exists(dir_ / "nowhere"));
}

// The output fails (the file-size cap stands in for a full disk) while the
// drive's thread is still reading the next block through damaged sectors:
// the rip ends with the output's exit code once that read is over, and
// the damage it finds goes nowhere it should not.
TEST_F(HostCd, OutputFailingWhileDamageIsReadAheadEndsCleanly) {
    std::string bad;
    for (int s = 150; s < 170; ++s) bad += (bad.empty() ? "" : ",") + std::to_string(s);
    cdsim::script("dev=cdrom\ntracks=600\nbad=" + bad);
    // Whether the read ahead is still in the damage when the write fails
    // depends on how the two threads are scheduled: rounds of each make a
    // miss unlikely.
    for (int round = 0; round < 24; ++round) {
        const char* track = round % 2 ? "all" : "1";
        SCOPED_TRACE(std::string(track) + " round " + std::to_string(round));
        const fs::path out = dir_ / (std::string(track) == "all" ? "disc" : "t.wav");
        hostrun::Start start;
        start.fileSizeLimit = 200 << 10;
        const std::vector<std::string> args = {"cd", "rip", "/dev/cdrom", track, out.string(), "--skip-damage"};
        const hostrun::Outcome r = hostrun::run(dir_, args, start);
        EXPECT_EQ(r.code, 6) << r.err;
        EXPECT_FALSE(fs::exists(std::string(track) == "all" ? out / "01.wav" : out));
    }
}

TEST_F(HostCd, ProgressLineOnlyOnATerminal) {
    // 3000 sectors are 40 seconds, so the 50% line is due at 20 seconds; 3000 * 2352 gives the
    // 7056000 bytes of the summary.
    cdsim::script("dev=cdrom\ntracks=3000");
    const fs::path wav = dir_ / "tty.wav";
    // Goes straight to runOnTerminal and not through run(), so no descriptor report is asked for
    // or checked here.
    const hostrun::Screen tty = hostrun::runOnTerminal({"cd", "rip", "/dev/cdrom", "1", wav.string()});
    const std::string& screen = tty.text;
    const int status = tty.status;
    ASSERT_TRUE(WIFEXITED(status)) << screen;
    EXPECT_EQ(WEXITSTATUS(status), 0) << screen;
    // A carriage return plus the erase-line sequence rewrites the line in place. The text is
    // matched only up to "00:20." because the sector at which 50% is first shown depends on the
    // size of the reads.
    EXPECT_NE(screen.find("\r\033[Kripping track 1:  50% (00:20."), std::string::npos) << screen;
    EXPECT_NE(screen.find("\r\033[Kripped track 1 (00:40.00, 7056000 bytes)"), std::string::npos) << screen;
}

TEST_F(HostCd, ListAndRipReportAsJson) {
    cdsim::script("dev=cdrom,cdrom1\nstatus.cdrom1=1\nstart=150\ntracks=500,700d,300");
    Outcome list = run({"cd", "list", "--json"});
    ASSERT_EQ(list.code, 0) << list.err;
    const nlohmann::json doc = nlohmann::json::parse(list.out, nullptr, false);
    ASSERT_FALSE(doc.is_discarded()) << list.out;
    ASSERT_EQ(doc["drives"].size(), 2u) << list.out;
    const nlohmann::json& ready = doc["drives"][0];
    EXPECT_EQ(ready["device"], "/dev/cdrom");
    EXPECT_EQ(ready["status"], "disc ready");
    EXPECT_EQ(ready["audio_sectors"], 800);
    ASSERT_EQ(ready["tracks"].size(), 3u);
    EXPECT_EQ(ready["tracks"][1], nlohmann::json::parse(R"({"number": 2, "start_sector": 650, "length_sectors": 700,
        "start": "00:08.50", "length": "00:09.25", "kind": "data"})"));
    EXPECT_EQ(doc["drives"][1]["device"], "/dev/cdrom1");
    EXPECT_EQ(doc["drives"][1]["status"], "no disc");
    EXPECT_TRUE(doc["drives"][1]["tracks"].empty());

    const fs::path wav = dir_ / "t3.wav";
    Outcome rip = run({"cd", "rip", "cdrom", "3", wav.string(), "--json"});
    ASSERT_EQ(rip.code, 0) << rip.err;
    const nlohmann::json report = nlohmann::json::parse(rip.out, nullptr, false);
    ASSERT_FALSE(report.is_discarded()) << rip.out;
    EXPECT_EQ(report["device"], "/dev/cdrom");
    EXPECT_EQ(report["track"], 3);
    EXPECT_EQ(report["out"], wav.string());
    EXPECT_EQ(report["bytes"], 300 * 2352);
    EXPECT_EQ(report["sectors"], 300);
    EXPECT_EQ(report["length"], "00:04.00");
}

// "-" writes the WAV to standard output, its sizes in the header from the
// start (a pipe cannot be sought back to).
TEST_F(HostCd, RipToStandardOutput) {
    cdsim::script("dev=cdrom\nstart=150\ntracks=500,700,300");
    const fs::path piped = dir_ / "piped.wav";
    hostrun::Start start;
    start.stdoutPath = piped.string();
    hostrun::Outcome r = hostrun::run(dir_, {"cd", "rip", "/dev/cdrom", "2", "-", "--jitter-correction"}, start);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find("ripped track 2 (00:09.25, 1646400 bytes) to standard output"), std::string::npos) << r.err;
    const std::string bytes = slurp(piped);
    ASSERT_EQ(bytes.size(), 44u + 700 * 2352);
    EXPECT_EQ(le32(bytes, 4), bytes.size() - 8) << "RIFF size";
    Wav w = readWav(bytes);
    ASSERT_TRUE(w.ok);
    EXPECT_EQ(w.format, 1);
    EXPECT_EQ(w.channels, 2);
    EXPECT_EQ(w.rate, 44100);
    EXPECT_EQ(w.bits, 16);
    EXPECT_TRUE(w.data == audioOf(650LL * 2352, 700 * 2352)) << "the samples differ";
    Outcome both = run({"cd", "rip", "/dev/cdrom", "2", "-", "--json"});
    EXPECT_EQ(both.code, 2) << both.err;
}

// Ctrl-C or SIGTERM during a rip: the temporary file goes, an earlier OUT
// stays as it was, and the program ends by the signal.
TEST_F(HostCd, InterruptedRipLeavesNothingBehind) {
    // Long enough that the rip is still running when the signal comes; the
    // signal is sent as soon as the temporary file appears.
    cdsim::script("dev=cdrom\ntracks=300000");
    const fs::path wav = dir_ / "earlier.wav";
    for (int signo : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signo);
        {
            std::ofstream(wav) << "earlier";
        }
        hostrun::Running running = hostrun::start(dir_, {"cd", "rip", "/dev/cdrom", "1", wav.string(), "--force"});
        bool begun = false;
        for (int i = 0; i < 20000 && !begun; ++i) {
            for (const auto& e : fs::directory_iterator(dir_))
                if (e.path().filename().string().rfind(".earlier.wav", 0) == 0) begun = true;
            if (!begun) usleep(500);
        }
        ASSERT_TRUE(begun) << "the rip never began its file";
        kill(running.pid, signo);
        hostrun::Outcome r = hostrun::finish(running);
        EXPECT_EQ(r.code, 128 + signo) << r.err;
        EXPECT_EQ(slurp(wav), "earlier");
        for (const auto& e : fs::directory_iterator(dir_))
            EXPECT_EQ(e.path().filename().string().rfind(".earlier", 0), std::string::npos) << e.path();
    }
}

}  // namespace

#endif
