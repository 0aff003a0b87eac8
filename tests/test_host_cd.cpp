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

uint32_t le32(const std::string& s, size_t at) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(s.data() + at);
    return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t(p[3]) << 24);
}
uint16_t le16(const std::string& s, size_t at) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(s.data() + at);
    return uint16_t(p[0] | (p[1] << 8));
}

struct Wav {
    bool ok = false;
    int format = 0, channels = 0, rate = 0, bits = 0;
    std::string data;
};

// A plain RIFF walk, independent of libsndfile.
Wav readWav(const std::string& file) {
    Wav w;
    if (file.size() < 12 || file.compare(0, 4, "RIFF") != 0 || file.compare(8, 4, "WAVE") != 0) return w;
    for (size_t at = 12; at + 8 <= file.size();) {
        const std::string id = file.substr(at, 4);
        const uint32_t size = le32(file, at + 4);
        if (at + 8 + size > file.size()) return w;
        if (id == "fmt ") {
            w.format = le16(file, at + 8);
            w.channels = le16(file, at + 10);
            w.rate = static_cast<int>(le32(file, at + 12));
            w.bits = le16(file, at + 22);
        } else if (id == "data") {
            w.data = file.substr(at + 8, size);
            w.ok = true;
        }
        at += 8 + size + (size & 1);
    }
    return w;
}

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
        if (!cdsim::present()) {
            if (getenv("TAVI_CDSIM_EXPECTED")) FAIL() << "the simulated drive is not loaded (LD_PRELOAD)";
            GTEST_SKIP() << "not running under the simulated drive (LD_PRELOAD)";
        }
        char name[] = "/tmp/tavi_cd_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(name));
        dir_ = name;
        (void)cdsim::controlPath();
    }
    void TearDown() override {
        if (!dir_.empty()) fs::remove_all(dir_);
    }

    Outcome run(const std::vector<std::string>& args) {
        const fs::path report = dir_ / ".report";
        fs::remove(report);
        hostrun::Start start;
        start.alarmSeconds = 60;
        start.environment.push_back({"TAVI_CDSIM_REPORT", report.string()});
        Outcome r{hostrun::run(dir_, args, start), slurp(report)};
        // Every drive the program opened, it closed once.
        if (!r.report.empty()) {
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
        cdsim::script(std::string("dev=cdrom,cdrom1\n") + row.disc);
        const fs::path wav = dir_ / "track2.wav";
        std::vector<std::string> args = {"cd", "rip", "/dev/cdrom", "2", wav.string(), "--force"};
        args.insert(args.end(), row.options.begin(), row.options.end());
        Outcome r = run(args);
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_NE(r.out.find("ripped track 2 (00:09.25, 1646400 bytes)"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find('\r'), std::string::npos) << "a progress line into a pipe";
        Wav w = readWav(slurp(wav));
        ASSERT_TRUE(w.ok);
        EXPECT_EQ(w.format, 1);
        EXPECT_EQ(w.channels, 2);
        EXPECT_EQ(w.rate, 44100);
        EXPECT_EQ(w.bits, 16);
        ASSERT_EQ(w.data.size(), 700u * 2352);
        EXPECT_TRUE(w.data == audioOf(650LL * 2352 + row.shiftBytes, 700 * 2352)) << "the WAV's samples differ";
    }
    // A bare drive name is taken as one under /dev.
    cdsim::script("dev=cdrom\ntracks=100");
    Outcome r = run({"cd", "rip", "cdrom", "1", (dir_ / "bare.wav").string()});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(readWav(slurp(dir_ / "bare.wav")).data == audioOf(0, 100 * 2352));
}

TEST_F(HostCd, ListShowsDrivesStatusesAndTracks) {
    cdsim::script(
        "dev=cdrom,hdc,cdrom1,cdrom2,cdrom3\nstatus.cdrom1=2\nstatus.cdrom2=1\nopen_fail=cdrom3\nstart=150\n"
        "tracks=500,750d");
    Outcome r = run({"cd", "list"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("/dev/cdrom: disc ready, 2 tracks, 00:06.50 of audio\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("      1  00:02.00     00:06.50     audio\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("      2  00:08.50     00:10.00     data\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("/dev/cdrom1: tray open\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("/dev/cdrom2: no disc\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("/dev/cdrom3: cannot be opened\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("hdc"), std::string::npos);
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
    for (const char* code : {"20  no CD drive", "21  no disc", "22  TRACK is a data track", "23  the drive", "24  the disc"})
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
    EXPECT_EQ(slurp(wav), "earlier");
    // A read failure with --force leaves the earlier file as it was.
    cdsim::script("dev=cdrom\ntracks=100,100\nbad=150");
    r = run({"cd", "rip", "/dev/cdrom", "2", wav.string(), "--force"});
    EXPECT_EQ(r.code, 23) << r.err;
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
    EXPECT_EQ(slurp(victim), "keep");
    EXPECT_TRUE(fs::is_symlink(link));
    // A named pipe is refused at once, without blocking on it.
    const fs::path fifo = dir_ / "fifo.wav";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    r = run({"cd", "rip", "/dev/cdrom", "1", fifo.string(), "--force"});
    EXPECT_EQ(r.code, 6) << r.err;
    // No temporary files are left in the directory.
    int entries = 0;
    for (const auto& e : fs::directory_iterator(dir_)) {
        const std::string name = e.path().filename().string();
        if (name[0] != '.') ++entries;
    }
    EXPECT_EQ(entries, 4) << "t.wav, victim, link.wav, fifo.wav";
}

TEST_F(HostCd, ProgressLineOnlyOnATerminal) {
    cdsim::script("dev=cdrom\ntracks=3000");
    const fs::path wav = dir_ / "tty.wav";
    const hostrun::Screen tty = hostrun::runOnTerminal({"cd", "rip", "/dev/cdrom", "1", wav.string()});
    const std::string& screen = tty.text;
    const int status = tty.status;
    ASSERT_TRUE(WIFEXITED(status)) << screen;
    EXPECT_EQ(WEXITSTATUS(status), 0) << screen;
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
