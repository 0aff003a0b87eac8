// tavi-host cd: lists the machine's CD drives with their discs' tracks, and
// rips one audio track to a WAV file, through the library's CD audio file.
//
// Divisions: exit codes and usage; the pool and the drive scan; list; rip;
// the command's entry.
#include <fcntl.h>
#include <linux/cdrom.h>
#include <sndfile.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "host_engine.h"
#include "host_json.h"
#include "host_options.h"
#include "host_safe_output.h"
#include "tavi.h"

namespace {

// --- Exit codes and usage. Documented in --help and the README; scripts
// test them, so they never change. 0, 1, 2 and 6 mean what they mean for
// every command.
enum CdExit {
    CD_EXIT_OK = 0,
    CD_EXIT_OTHER = 1,       // out of memory, other failures
    CD_EXIT_USAGE = 2,
    CD_EXIT_OUTPUT = 6,      // OUT exists (without --force), is not a regular file, or cannot be written
    CD_EXIT_NO_DRIVE = 20,   // no CD drive found, or DEVICE is not one of them
    CD_EXIT_NO_DISC = 21,    // no disc ready in the drive (or one without tracks)
    CD_EXIT_DATA_TRACK = 22, // TRACK is a data track
    CD_EXIT_READ = 23,       // the drive cannot be opened, its table of contents or audio read
    CD_EXIT_NO_TRACK = 24,   // the disc has no track TRACK
};

const char kCdUsage[] =
    "usage: tavi-host cd list [--json]\n"
    "       tavi-host cd rip DEVICE TRACK OUT.wav|- [--jitter-correction] [--force]\n"
    "                                        [--single-buffer] [--json] [-q]\n"
    "\n"
    "  list   every CD drive under /dev (cdrom, cdrom0, ...), its disc's status\n"
    "         and, for a disc that is ready, each track: number, start and\n"
    "         length as minutes:seconds.frames (75 frames a second), audio or data\n"
    "  rip    write track TRACK (numbered as on the disc) of the disc in DEVICE\n"
    "         (/dev/cdrom, or just cdrom) as a 44.1 kHz 16-bit stereo WAV file,\n"
    "         bit for bit as the drive delivers it. --jitter-correction overlaps\n"
    "         the reads and matches them, for drives that deliver audio shifted\n"
    "         by a few samples. OUT is never replaced unless --force is given,\n"
    "         and only a regular file ever is (never a link, pipe or directory);\n"
    "         it is written aside and moved into place when complete, so a\n"
    "         failed rip leaves an earlier file as it was. The track is read\n"
    "         double-buffered: a file thread of the drive's own reads the next\n"
    "         64 KiB while the last are written; --single-buffer turns that off\n"
    "         (every read of the drive on the main thread). OUT \"-\" writes the\n"
    "         WAV file to standard output (its length in the header, as the\n"
    "         table of contents gives it). An interrupted rip (Ctrl-C, SIGTERM)\n"
    "         removes what it wrote and leaves an earlier OUT as it was.\n"
    "  --json  list: the drives and tracks as a JSON document; rip: a JSON\n"
    "         report of the ripped track instead of the closing line\n"
    "  -q     rip: no progress line\n"
    "\n"
    "exit codes:\n"
    "  0   success\n"
    "  1   other failure (out of memory)\n"
    "  2   usage error\n"
    "  6   OUT exists (use --force), is not a regular file, or cannot be written\n"
    "  20  no CD drive found, or DEVICE is not one\n"
    "  21  no disc ready in the drive\n"
    "  22  TRACK is a data track\n"
    "  23  the drive cannot be opened, or its table of contents or audio read\n"
    "  24  the disc has no track TRACK\n";

int cdUsage(const char* message) {
    std::fprintf(stderr, "tavi-host cd: %s\n(try tavi-host cd --help)\n", message);
    return CD_EXIT_USAGE;
}

const unsigned int kSector = TAVI::TAVI_CDDA_SECTOR_BYTES;

// minutes:seconds.frames of a sector count.
std::string msf(long sectors) {
    char text[32];
    std::snprintf(text, sizeof text, "%02ld:%02ld.%02ld", sectors / 4500, sectors / 75 % 60, sectors % 75);
    return text;
}

bool writeAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// The 44-byte header of a 44.1 kHz 16-bit stereo WAV file of `bytes` bytes
// of samples: what libsndfile writes for the same file.
std::string wavHeader(unsigned int bytes) {
    std::string h;
    auto le = [&h](unsigned long v, int n) {
        for (int i = 0; i < n; ++i) h += static_cast<char>((v >> (8 * i)) & 0xFF);
    };
    h += "RIFF";
    le(36ul + bytes, 4);
    h += "WAVEfmt ";
    le(16, 4);
    le(1, 2);           // PCM
    le(2, 2);           // channels
    le(44100, 4);
    le(44100 * 4, 4);   // bytes a second
    le(4, 2);           // bytes a frame
    le(16, 2);          // bits a sample
    h += "data";
    le(bytes, 4);
    return h;
}

// --- The pool and the drive scan.

// The library allocates from TAVI::gGlobal's pool: one for the command's
// run, and the CD layer shut down before it goes.
class Session {
public:
    Session() : globals_{nullptr, &pool_}, saved_(TAVI::gGlobal) { TAVI::gGlobal = &globals_; }
    ~Session() {
        // Ends the file threads and the CD layer.
        (void)TAVI::File::shutDown();
        TAVI::gGlobal = saved_;
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

private:
    TAVI::MemPool pool_;
    EngineGlobals globals_;
    EngineGlobals* saved_;
};

// Scans for drives; prints why not and returns the exit code on failure.
int scan(std::vector<std::string>* paths) {
    TAVI_RESULT r = TAVI::TAVI_OS_CDDA_Init(false);
    if (r != RESULT_OK) {
        std::fprintf(stderr, "tavi-host cd: %s (%s)\n",
                     r == RESULT_CD_INIT_FAILED ? "cannot list /dev" : "cannot scan for drives",
                     TAVIHost::resultName(r));
        return r == RESULT_CD_INIT_FAILED ? CD_EXIT_NO_DRIVE : CD_EXIT_OTHER;
    }
    int count = 0;
    if (TAVI::TAVI_OS_CDDA_GetNumDevices(&count) != RESULT_OK) return CD_EXIT_OTHER;
    for (int i = 0; i < count; ++i) {
        char path[300] = {};
        if (TAVI::TAVI_OS_CDDA_GetDeviceName(i, nullptr, 0, nullptr, 0, path, sizeof path) == RESULT_OK)
            paths->push_back(path);
    }
    return CD_EXIT_OK;
}

// What the drive says of its disc, asked directly: the library only knows
// "ready" and "not ready".
const char* driveStatus(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return "cannot be opened";
    int status = ioctl(fd, CDROM_DRIVE_STATUS, CDSL_CURRENT);
    ::close(fd);
    switch (status) {
    case CDS_DISC_OK: return "disc ready";
    case CDS_NO_DISC: return "no disc";
    case CDS_TRAY_OPEN: return "tray open";
    case CDS_DRIVE_NOT_READY: return "not ready";
    default: return "status unknown";
    }
}

// Opens the CD file on `path`; prints why not and returns the exit code.
int openDrive(TAVI::CddaFile& file, const std::string& path, bool jitter, const std::vector<std::string>& paths) {
    TAVI_RESULT r = file.init(false, jitter);
    // Blocks of 64 KiB, and reads of at most one block: a stream that ends
    // short of its track (jitter correction moves the end by a few samples)
    // has its last bytes counted.
    if (r == RESULT_OK && file.File::init(0, 64 << 10) != RESULT_OK) r = RESULT_INVALID_PARAM;
    if (r == RESULT_OK) r = file.open(path.c_str(), 0, false, nullptr);
    if (r == RESULT_OK) return CD_EXIT_OK;
    switch (r) {
    case RESULT_CD_BAD_DEVICE: {
        std::string known;
        for (const std::string& p : paths) known += (known.empty() ? "" : ", ") + p;
        std::fprintf(stderr, "tavi-host cd: %s is not a CD drive (drives found: %s)\n", path.c_str(),
                     known.empty() ? "none" : known.c_str());
        return CD_EXIT_NO_DRIVE;
    }
    case RESULT_CD_NOT_READY:
        std::fprintf(stderr, "tavi-host cd: %s: no disc ready (%s)\n", path.c_str(), driveStatus(path));
        return CD_EXIT_NO_DISC;
    case RESULT_CD_NO_TRACKS:
        std::fprintf(stderr, "tavi-host cd: %s: the disc has no tracks\n", path.c_str());
        return CD_EXIT_NO_DISC;
    case RESULT_CD_READ_FAILED:
        std::fprintf(stderr, "tavi-host cd: %s: cannot open the drive or read the disc's table of contents\n",
                     path.c_str());
        return CD_EXIT_READ;
    default:
        std::fprintf(stderr, "tavi-host cd: %s: cannot open (%s)\n", path.c_str(), TAVIHost::resultName(r));
        return CD_EXIT_OTHER;
    }
}

// --- list.

int runList(const std::vector<std::string>& args, bool json) {
    if (!args.empty()) return cdUsage("list takes no operands");
    TAVIHost::JsonWriter doc;
    doc.beginObject().key("drives").beginArray();
    Session session;
    std::vector<std::string> paths;
    int code = scan(&paths);
    if (code != CD_EXIT_OK) return code;
    if (paths.empty()) {
        std::fprintf(stderr, "tavi-host cd: no CD drive found under /dev\n");
        return CD_EXIT_NO_DRIVE;
    }
    for (const std::string& path : paths) {
        TAVI::CddaFile file;
        TAVI_RESULT r = file.init(false, false);
        if (r == RESULT_OK) r = file.open(path.c_str(), 0, false, nullptr);
        if (r != RESULT_OK) {
            const char* status = driveStatus(path);
            const bool unopenable = std::strcmp(status, "cannot be opened") == 0;
            const char* why = r == RESULT_CD_NOT_READY || unopenable ? status
                              : r == RESULT_CD_READ_FAILED           ? "cannot read the disc's table of contents"
                              : r == RESULT_CD_NO_TRACKS             ? "disc without tracks"
                                                                     : TAVIHost::resultName(r);
            if (json)
                doc.beginObject().field("device", path).field("status", why).key("tracks").beginArray().endArray().endObject();
            else
                std::printf("%s: %s\n", path.c_str(), why);
            continue;
        }
        int tracks = 0;
        (void)file.getNumTracks(&tracks);
        const TAVI::TAVI_CDDA_TOC& toc = file.device->toc;
        int present = 0;
        long audio = 0;
        for (int i = 0; i < tracks; ++i) {
            if (!toc.trackNumbers[i]) continue;
            ++present;
            if (!(file.device->trackControl[i] & TAVI::TAVI_CDDA_CONTROL_DATA)) audio += toc.lengthSectors[i];
        }
        if (json) {
            doc.beginObject().field("device", path).field("status", "disc ready").field("audio_sectors", audio);
            doc.key("tracks").beginArray();
        } else {
            std::printf("%s: disc ready, %d track%s, %s of audio\n", path.c_str(), present, present == 1 ? "" : "s",
                        msf(audio).c_str());
            std::printf("  %5s  %-11s  %-11s  %s\n", "track", "start", "length", "kind");
        }
        for (int i = 0; i < tracks; ++i) {
            if (!toc.trackNumbers[i]) continue;
            const bool data = file.device->trackControl[i] & TAVI::TAVI_CDDA_CONTROL_DATA;
            if (json) {
                doc.beginObject()
                    .field("number", i + 1)
                    .field("start_sector", toc.startSectors[i])
                    .field("length_sectors", toc.lengthSectors[i])
                    .field("start", msf(toc.startSectors[i]))
                    .field("length", msf(toc.lengthSectors[i]))
                    .field("kind", data ? "data" : "audio")
                    .endObject();
            } else {
                std::printf("  %5d  %-11s  %-11s  %s\n", i + 1, msf(toc.startSectors[i]).c_str(),
                            msf(toc.lengthSectors[i]).c_str(), data ? "data" : "audio");
            }
        }
        if (json) doc.endArray().endObject();
        (void)file.close();
    }
    if (json) std::fputs(doc.endArray().endObject().text().c_str(), stdout);
    return CD_EXIT_OK;
}

// --- rip.

struct RipOptions {
    std::string device;
    std::string track;
    std::string out;
    bool jitter = false;
    bool force = false;
    bool singleBuffer = false;
    bool json = false;
    bool quiet = false;
};

int runRip(const RipOptions& o) {
    char* end = nullptr;
    errno = 0;
    long number = std::strtol(o.track.c_str(), &end, 10);
    if (o.track.empty() || *end != '\0' || errno != 0 || number < 1 || number > 99)
        return cdUsage("TRACK is a track number, 1 to 99");
    const std::string path = o.device.find('/') == std::string::npos ? "/dev/" + o.device : o.device;

    Session session;
    std::vector<std::string> paths;
    int code = scan(&paths);
    if (code != CD_EXIT_OK) return code;
    TAVI::CddaFile file;
    code = openDrive(file, path, o.jitter, paths);
    if (code != CD_EXIT_OK) return code;

    int tracks = 0;
    (void)file.getNumTracks(&tracks);
    const unsigned int index = static_cast<unsigned int>(number - 1);
    if (static_cast<int>(index) >= tracks || !file.device->toc.trackNumbers[index]) {
        int first = 0;
        while (first < tracks && !file.device->toc.trackNumbers[first]) ++first;
        std::fprintf(stderr, "tavi-host cd: the disc has no track %ld (its tracks are %d to %d)\n", number, first + 1,
                     tracks);
        (void)file.close();
        return CD_EXIT_NO_TRACK;
    }
    TAVI_RESULT r = file.openTrack(index);
    if (r != RESULT_OK) {
        (void)file.close();
        if (r == RESULT_BAD_FORMAT) {
            std::fprintf(stderr, "tavi-host cd: track %ld is a data track, not audio\n", number);
            return CD_EXIT_DATA_TRACK;
        }
        std::fprintf(stderr, "tavi-host cd: cannot select track %ld (%s)\n", number, TAVIHost::resultName(r));
        return CD_EXIT_OTHER;
    }

    unsigned int total = 0;
    (void)file.getSize(&total);
    const bool toStdout = o.out == "-";
    TAVIHost::OutputFile output;
    SNDFILE* sf = nullptr;
    if (toStdout) {
        // A pipe cannot be sought back to for the sizes, so the header is
        // written first with the length the table of contents gives, and
        // the data is made to fit it (see below).
        if (isatty(STDOUT_FILENO) == 1) {
            std::fprintf(stderr, "tavi-host cd: standard output is a terminal; not writing audio to it\n");
            (void)file.close();
            return CD_EXIT_OUTPUT;
        }
        const std::string header = wavHeader(total);
        if (!writeAll(STDOUT_FILENO, header.data(), header.size())) {
            std::fprintf(stderr, "tavi-host cd: standard output: %s\n", std::strerror(errno));
            (void)file.close();
            return CD_EXIT_OUTPUT;
        }
    } else {
        switch (output.begin(o.out, o.force)) {
        case TAVIHost::OutputFile::Ok: break;
        case TAVIHost::OutputFile::Exists:
            std::fprintf(stderr, "tavi-host cd: %s exists; not replaced (use --force)\n", o.out.c_str());
            (void)file.close();
            return CD_EXIT_OUTPUT;
        case TAVIHost::OutputFile::NotRegular:
            std::fprintf(stderr, "tavi-host cd: %s is not a regular file; not replaced\n", o.out.c_str());
            (void)file.close();
            return CD_EXIT_OUTPUT;
        case TAVIHost::OutputFile::Failed:
            std::fprintf(stderr, "tavi-host cd: %s\n", output.error().c_str());
            (void)file.close();
            return CD_EXIT_OUTPUT;
        }
        SF_INFO info;
        std::memset(&info, 0, sizeof info);
        info.samplerate = 44100;
        info.channels = 2;
        info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
        sf = sf_open_fd(output.descriptor(), SFM_WRITE, &info, SF_FALSE);
        if (!sf) {
            std::fprintf(stderr, "tavi-host cd: %s: %s\n", o.out.c_str(), sf_strerror(nullptr));
            (void)file.close();
            return CD_EXIT_OUTPUT;
        }
        // The drive's bytes are little-endian 16-bit stereo, which is what WAV
        // holds: they are written raw, and a peak chunk would describe nothing.
        sf_command(sf, SFC_SET_ADD_PEAK_CHUNK, nullptr, SF_FALSE);
    }
    const std::string outName = toStdout ? std::string("standard output") : o.out;
    // Writes to the file or, for "-", to standard output within the
    // announced length.
    unsigned long long written = 0;
    auto put = [&](const unsigned char* data, unsigned int size) -> bool {
        if (!toStdout) return sf_write_raw(sf, data, size) == static_cast<sf_count_t>(size);
        const unsigned long long room = total - written;
        const unsigned int n = size < room ? size : static_cast<unsigned int>(room);
        if (n && !writeAll(STDOUT_FILENO, reinterpret_cast<const char*>(data), n)) return false;
        written += n;
        return true;
    };

    const bool terminal = !o.quiet && !o.json && !toStdout && isatty(STDOUT_FILENO) == 1;
    std::vector<unsigned char> buffer(64 << 10);
    unsigned long long done = 0;
    int percentShown = -1;
    code = CD_EXIT_OK;
    (void)file.seek(0, 0);
    // A failed first fill stays reported by every read; a switch without
    // memory leaves the track reading single-buffered.
    if (!o.singleBuffer) (void)file.enableDoubleBuffer(64 << 10);
    for (;;) {
        unsigned int got = 0;
        r = file.read(buffer.data(), 1, static_cast<unsigned int>(buffer.size()), &got);
        if (got > 0 && !put(buffer.data(), got)) {
            std::fprintf(stderr, "%stavi-host cd: %s: %s\n", terminal ? "\n" : "", outName.c_str(),
                         toStdout ? std::strerror(errno) : sf_strerror(sf));
            code = CD_EXIT_OUTPUT;
            break;
        }
        done += got;
        if (terminal && total > 0) {
            const int percent = static_cast<int>(done * 100 / total);
            if (percent != percentShown) {
                std::printf("\r\033[Kripping track %ld: %3d%% (%s of %s)", number, percent,
                            msf(static_cast<long>(done / kSector)).c_str(), msf(total / kSector).c_str());
                std::fflush(stdout);
                percentShown = percent;
            }
        }
        if (r == RESULT_END_OF_FILE || (r == RESULT_OK && got == 0)) break;
        if (r != RESULT_OK) {
            std::fprintf(stderr, "%stavi-host cd: reading track %ld failed at %s (%s)\n", terminal ? "\n" : "", number,
                         msf(static_cast<long>(done / kSector)).c_str(), TAVIHost::resultName(r));
            code = r == RESULT_OUT_OF_MEMORY ? CD_EXIT_OTHER : CD_EXIT_READ;
            break;
        }
    }
    // Standard output holds what its header announced: a track that came
    // short is padded with silence.
    if (toStdout && code == CD_EXIT_OK) {
        std::fill(buffer.begin(), buffer.end(), 0);
        while (written < total && code == CD_EXIT_OK) {
            const unsigned long long left = total - written;
            if (!put(buffer.data(), left < buffer.size() ? static_cast<unsigned int>(left)
                                                         : static_cast<unsigned int>(buffer.size())))
                code = CD_EXIT_OUTPUT;
        }
    }
    if (sf && sf_close(sf) != 0 && code == CD_EXIT_OK) {
        std::fprintf(stderr, "tavi-host cd: %s: cannot finish the file\n", o.out.c_str());
        code = CD_EXIT_OUTPUT;
    }
    (void)file.close();
    if (code != CD_EXIT_OK) {
        output.abandon();
        return code;
    }
    if (!toStdout) {
        switch (output.commit()) {
        case TAVIHost::OutputFile::Ok: break;
        case TAVIHost::OutputFile::Exists:
            std::fprintf(stderr, "%stavi-host cd: %s appeared meanwhile; not replaced (use --force)\n",
                         terminal ? "\n" : "", o.out.c_str());
            return CD_EXIT_OUTPUT;
        default:
            std::fprintf(stderr, "%stavi-host cd: %s\n", terminal ? "\n" : "", output.error().c_str());
            return CD_EXIT_OUTPUT;
        }
    }
    if (terminal) std::printf("\r\033[K");
    if (o.json) {
        TAVIHost::JsonWriter doc;
        doc.beginObject()
            .field("device", path)
            .field("track", number)
            .field("out", toStdout ? "-" : o.out)
            .field("bytes", done)
            .field("sectors", done / kSector)
            .field("length", msf(static_cast<long>(done / kSector)))
            .field("jitter_correction", o.jitter)
            .endObject();
        std::fputs(doc.text().c_str(), stdout);
    } else if (!toStdout) {
        std::printf("ripped track %ld (%s, %llu bytes) to %s\n", number, msf(static_cast<long>(done / kSector)).c_str(),
                    done, o.out.c_str());
    } else {
        std::fprintf(stderr, "ripped track %ld (%s, %llu bytes) to standard output\n", number,
                     msf(static_cast<long>(done / kSector)).c_str(), done);
    }
    return CD_EXIT_OK;
}

}  // namespace

// --- The command's entry: the parsed line, operands[0] its word.
int runCdCommand(const TAVIHost::CommandLine& line) {
    if (line.has(TAVIHost::OPT_HELP)) {
        std::fputs(kCdUsage, stdout);
        return CD_EXIT_OK;
    }
    std::vector<std::string> operands = line.operands;
    if (operands.empty()) return cdUsage("list or rip?");
    const std::string sub = operands[0];
    operands.erase(operands.begin());
    if (sub == "list") return runList(operands, line.has(TAVIHost::OPT_JSON));
    if (sub == "rip") {
        if (operands.size() != 3) return cdUsage("rip takes DEVICE, TRACK and OUT.wav");
        RipOptions rip;
        rip.jitter = line.has(TAVIHost::OPT_JITTER_CORRECTION);
        rip.force = line.has(TAVIHost::OPT_FORCE);
        rip.singleBuffer = line.has(TAVIHost::OPT_SINGLE_BUFFER);
        rip.json = line.has(TAVIHost::OPT_JSON);
        rip.quiet = line.has(TAVIHost::OPT_QUIET);
        rip.device = operands[0];
        rip.track = operands[1];
        rip.out = operands[2];
        if (rip.json && rip.out == "-") return cdUsage("--json and OUT \"-\" would both take standard output");
        return runRip(rip);
    }
    return cdUsage(("unknown cd command " + sub).c_str());
}
