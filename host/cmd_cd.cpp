// tavi-host cd: lists the machine's CD drives with their discs' tracks and
// identifiers, and rips one audio track, or every one, to WAV files with
// their AccurateRip checksums, through the library's CD audio file.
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

#include <sys/stat.h>

#include "host_engine.h"
#include "host_json.h"
#include "host_options.h"
#include "host_safe_output.h"
#include "host_text.h"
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
    CD_EXIT_DATA_TRACK = 22, // TRACK is a data track (with all: the disc has no audio track)
    CD_EXIT_READ = 23,       // the drive cannot be opened, its table of contents or audio read
    CD_EXIT_NO_TRACK = 24,   // the disc has no track TRACK
    CD_EXIT_DAMAGED = 25,    // ripped with --skip-damage, and sectors that could not be read became silence
};

const char kCdUsage[] =
    "usage: tavi-host cd list [--json]\n"
    "       tavi-host cd rip DEVICE TRACK OUT.wav|- [--jitter-correction] [--skip-damage]\n"
    "                                        [--force] [--single-buffer] [--quiet] [--json]\n"
    "       tavi-host cd rip DEVICE all DIR [the same options]\n"
    "\n"
    "  list   every CD drive under /dev (cdrom, cdrom0, ...), its disc's status\n"
    "         and, for a disc that is ready, its identifiers (MusicBrainz disc\n"
    "         ID, FreeDB disc ID, AccurateRip disc ID) and each track: number,\n"
    "         start and length as minutes:seconds.frames (75 frames a second),\n"
    "         audio or data. --json: the same as a JSON document.\n"
    "  rip    write track TRACK (numbered as on the disc) of the disc in DEVICE\n"
    "         (/dev/cdrom, or just cdrom) as a 44.1 kHz 16-bit stereo WAV file,\n"
    "         bit for bit as the drive delivers it, exactly the track's length;\n"
    "         with \"all\", every audio track to DIR/NN.wav (NN the track number,\n"
    "         two digits; DIR is made when missing; data tracks are skipped with a\n"
    "         message). Each track's AccurateRip v1 and v2 checksums are printed\n"
    "         (the disc's first and last audio tracks leave out their outer five\n"
    "         sectors, as the checksums' definition asks); --json prints one\n"
    "         report for the disc instead: its identifiers, each track's file,\n"
    "         length, checksums and damaged ranges.\n"
    "         --jitter-correction overlaps the reads and matches them, for drives\n"
    "         that deliver audio shifted by a few samples: the track is then one\n"
    "         unbroken stretch of the disc's audio, offset by the drive's first\n"
    "         shift, and a stretch running past the track's end reads on into\n"
    "         the next track (past the disc's last audio, as far as the drive\n"
    "         delivers, then digital silence).\n"
    "         --skip-damage: sectors that still cannot be read after the retries\n"
    "         become digital silence and the rip goes on; at the end every\n"
    "         damaged range is listed (track time and sectors) and the exit code\n"
    "         is 25. Without it such a track fails the rip (exit code 23).\n"
    "         An output file is never replaced unless --force is given, and only\n"
    "         a regular file ever is (never a link, pipe or directory); it is\n"
    "         written aside and moved into place when complete, so a failed rip\n"
    "         leaves an earlier file as it was. The track is read\n"
    "         double-buffered: a file thread of the drive's own reads the next\n"
    "         256 KiB while the last are written; --single-buffer turns that off\n"
    "         (every read of the drive on the main thread). OUT \"-\" writes the\n"
    "         WAV file to standard output (its length in the header, as the\n"
    "         table of contents gives it). An interrupted rip (Ctrl-C, SIGTERM)\n"
    "         removes what it wrote and leaves an earlier OUT as it was.\n"
    "         -q, --quiet: no progress and no line per track, only failures and\n"
    "         damage.\n"
    "\n"
    "exit codes:\n"
    "  0   success\n"
    "  1   other failure (out of memory)\n"
    "  2   usage error\n"
    "  6   an output file exists (use --force), is not a regular file, or cannot\n"
    "      be written; DIR is not a directory or cannot be made\n"
    "  20  no CD drive found, or DEVICE is not one\n"
    "  21  no disc ready in the drive\n"
    "  22  TRACK is a data track (with all: the disc has no audio track)\n"
    "  23  the drive cannot be opened, or its table of contents or audio read\n"
    "  24  the disc has no track TRACK\n"
    "  25  ripped, but damaged sectors became silence (--skip-damage)\n";

// Prints to stderr and hands back the usage code, so a caller can report and leave in one return
// statement.
int cdUsage(const char* message) {
    std::fprintf(stderr, "tavi-host cd: %s\n(try tavi-host cd --help)\n", message);
    return CD_EXIT_USAGE;
}

// Turns byte counts into sectors for msf, in the progress line, the read error and the closing
// message.
const unsigned int kSector = TAVI::TAVI_CDDA_SECTOR_BYTES;

// minutes:seconds.frames of a sector count.
std::string msf(long sectors) {
    char text[32];
    // 75 sectors make a second and 4500 a minute. 10000 sectors give 10000 / 4500 = 2 minutes, 133
    // % 60 = 13 seconds and 25 frames left over, printed as 02:13.25. Minutes are not wrapped into
    // hours.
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
    // globals_ keeps the address of pool_, and the library finds both through gGlobal. The earlier
    // pointer is saved before it is overwritten, so the destructor can put it back.
    Session() : globals_{nullptr, &pool_}, saved_(TAVI::gGlobal) { TAVI::gGlobal = &globals_; }
    ~Session() {
        // Ends the file threads and the CD layer.
        (void)TAVI::File::shutDown();
        // Comes after the shutdown, which still needs this session's globals. The pool itself is
        // destroyed only once this body has ended.
        TAVI::gGlobal = saved_;
    }
    // A copy would hold globals that point at the other session's pool and would restore gGlobal a
    // second time.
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
        // A /dev that cannot be listed counts as having no drive; other scan failures get the
        // general code.
        return r == RESULT_CD_INIT_FAILED ? CD_EXIT_NO_DRIVE : CD_EXIT_OTHER;
    }
    // Finding no drives is a success here with an empty list. runList reports that itself, while
    // openDrive prints "none" as the drives found.
    int count = 0;
    if (TAVI::TAVI_OS_CDDA_GetNumDevices(&count) != RESULT_OK) return CD_EXIT_OTHER;
    for (int i = 0; i < count; ++i) {
        char path[300] = {};
        // A drive whose path cannot be had is left out, and the scan goes on with the next.
        if (TAVI::TAVI_OS_CDDA_GetDeviceName(i, nullptr, 0, nullptr, 0, path, sizeof path) == RESULT_OK)
            paths->push_back(path);
    }
    return CD_EXIT_OK;
}

// What the drive says of its disc, asked directly: the library only knows
// "ready" and "not ready".
const char* driveStatus(const std::string& path) {
    // O_NONBLOCK lets Linux open the drive for status queries even with no disc in it or the tray
    // open.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    // runList compares against this exact text to recognise a drive that cannot be opened, so the
    // two strings must change together.
    if (fd < 0) return "cannot be opened";
    // CDSL_CURRENT asks about the selected slot, which matters for disc changers. A failed ioctl
    // returns a negative value and ends up in the default case as "status unknown".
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
    // Blocks of 64 KiB, and reads of at most one block.
    if (r == RESULT_OK && file.File::init(0, 64 << 10) != RESULT_OK) r = RESULT_INVALID_PARAM;
    if (r == RESULT_OK) r = file.open(path.c_str(), 0, false, nullptr);
    if (r == RESULT_OK) return CD_EXIT_OK;
    switch (r) {
    case RESULT_CD_BAD_DEVICE: {
        std::string known;
        for (const std::string& p : paths) known += (known.empty() ? "" : ", ") + p;
        std::fprintf(stderr, "tavi-host cd: %s is not a CD drive (drives found: %s)\n",
                     TAVIHost::printable(path, 4096).c_str(), known.empty() ? "none" : known.c_str());
        return CD_EXIT_NO_DRIVE;
    }
    case RESULT_CD_NOT_READY:
        std::fprintf(stderr, "tavi-host cd: %s: no disc ready (%s)\n", TAVIHost::printable(path, 4096).c_str(),
                     driveStatus(path));
        return CD_EXIT_NO_DISC;
    case RESULT_CD_NO_TRACKS:
        std::fprintf(stderr, "tavi-host cd: %s: the disc has no tracks\n", TAVIHost::printable(path, 4096).c_str());
        return CD_EXIT_NO_DISC;
    case RESULT_CD_READ_FAILED:
        std::fprintf(stderr, "tavi-host cd: %s: cannot open the drive or read the disc's table of contents\n",
                     TAVIHost::printable(path, 4096).c_str());
        return CD_EXIT_READ;
    default:
        std::fprintf(stderr, "tavi-host cd: %s: cannot open (%s)\n", TAVIHost::printable(path, 4096).c_str(),
                     TAVIHost::resultName(r));
        return CD_EXIT_OTHER;
    }
}

// The disc's identifiers from the table the open file read; false for a
// table they cannot be computed from (no audio track).
bool discIds(const TAVI::CddaFile& file, TAVI::TAVI_CDDA_DISC_IDS* ids) {
    return TAVI::TAVI_CDDA_GetDiscIds(&file.device->cdtoc, file.device->trackControl, ids) == RESULT_OK;
}

std::string hex8(unsigned int v) {
    char text[16];
    std::snprintf(text, sizeof text, "%08x", v);
    return text;
}

// The AccurateRip disc ID as its database names it: audio tracks, the two
// sums and the FreeDB ID.
std::string accurateRipId(const TAVI::TAVI_CDDA_DISC_IDS& ids) {
    char text[64];
    std::snprintf(text, sizeof text, "%03d-%08x-%08x-%08x", ids.audioTracks, ids.accurateRip1, ids.accurateRip2,
                  ids.freedb);
    return text;
}

void jsonIds(TAVIHost::JsonWriter& json, const TAVI::TAVI_CDDA_DISC_IDS& ids) {
    json.beginObject()
        .field("first_track", ids.firstTrack)
        .field("last_track", ids.lastTrack)
        .field("last_audio_track", ids.lastAudioTrack)
        .field("leadout_sector", ids.leadout)
        .field("musicbrainz", std::string(ids.musicBrainz))
        .field("freedb", hex8(ids.freedb))
        .field("accuraterip", accurateRipId(ids))
        .endObject();
}

// --- list.

int runList(const std::vector<std::string>& args, bool asJson) {
    if (!args.empty()) return cdUsage("list takes no operands");
    Session session;
    std::vector<std::string> paths;
    int code = scan(&paths);
    if (code != CD_EXIT_OK) return code;
    if (paths.empty()) {
        std::fprintf(stderr, "tavi-host cd: no CD drive found under /dev\n");
        return CD_EXIT_NO_DRIVE;
    }
    TAVIHost::JsonWriter json;
    json.beginObject().key("drives").beginArray();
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
            if (asJson)
                json.beginObject().field("device", path).field("status", why).key("tracks").beginArray().endArray().endObject();
            else
                std::printf("%s: %s\n", TAVIHost::printable(path, 4096).c_str(), why);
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
        TAVI::TAVI_CDDA_DISC_IDS ids;
        const bool haveIds = discIds(file, &ids);
        if (asJson) {
            json.beginObject().field("device", path).field("status", "disc ready").field("audio_sectors", audio);
            json.key("ids");
            if (haveIds)
                jsonIds(json, ids);
            else
                json.null();
            json.key("tracks").beginArray();
            for (int i = 0; i < tracks; ++i) {
                if (!toc.trackNumbers[i]) continue;
                const bool data = file.device->trackControl[i] & TAVI::TAVI_CDDA_CONTROL_DATA;
                json.beginObject()
                    .field("number", i + 1)
                    .field("start_sector", toc.startSectors[i])
                    .field("length_sectors", toc.lengthSectors[i])
                    .field("start", msf(toc.startSectors[i]))
                    .field("length", msf(toc.lengthSectors[i]))
                    .field("kind", data ? "data" : "audio")
                    .endObject();
            }
            json.endArray().endObject();
        } else {
            std::printf("%s: disc ready, %d track%s, %s of audio\n", TAVIHost::printable(path, 4096).c_str(), present,
                        present == 1 ? "" : "s", msf(audio).c_str());
            if (haveIds) {
                std::printf("  MusicBrainz disc ID  %s\n", ids.musicBrainz);
                std::printf("  FreeDB disc ID       %s\n", hex8(ids.freedb).c_str());
                std::printf("  AccurateRip disc ID  %s\n", accurateRipId(ids).c_str());
            }
            std::printf("  %5s  %-11s  %-11s  %s\n", "track", "start", "length", "kind");
            for (int i = 0; i < tracks; ++i) {
                if (!toc.trackNumbers[i]) continue;
                const bool data = file.device->trackControl[i] & TAVI::TAVI_CDDA_CONTROL_DATA;
                std::printf("  %5d  %-11s  %-11s  %s\n", i + 1, msf(toc.startSectors[i]).c_str(),
                            msf(toc.lengthSectors[i]).c_str(), data ? "data" : "audio");
            }
        }
        (void)file.close();
    }
    json.endArray().endObject();
    if (asJson && !json.print(stdout)) return CD_EXIT_OTHER;
    return CD_EXIT_OK;
}

// --- rip.

struct RipOptions {
    std::string device;
    std::string track;  // a number, or "all"
    std::string out;    // the file, or the directory for "all"
    bool jitter = false;
    bool force = false;
    bool singleBuffer = false;
    bool skipDamage = false;
    bool quiet = false;
    bool json = false;
};

// Sector runs (track-relative) that could not be read, joined where one
// continues another.
struct DamageList {
    std::vector<std::pair<unsigned int, unsigned int>> runs;
    static void note(void* context, unsigned int first, unsigned int count) {
        auto& runs = static_cast<DamageList*>(context)->runs;
        if (!runs.empty() && runs.back().first + runs.back().second == first)
            runs.back().second += count;
        else
            runs.emplace_back(first, count);
    }
};

// One track's rip, as the report gives it.
struct TrackRip {
    long number = 0;
    std::string file;
    unsigned long long bytes = 0;
    unsigned int v1 = 0, v2 = 0;
    DamageList damage;
};

// Rips track `number` (index number - 1, an audio track the disc has) of
// the open file to `out`; the exit code.
int ripTrack(TAVI::CddaFile& file, long number, const std::string& out, const RipOptions& o, bool arFirst,
             bool arLast, TrackRip* rip) {
    const unsigned int index = static_cast<unsigned int>(number - 1);
    rip->number = number;
    rip->file = out;
    TAVI_RESULT r = file.openTrack(index);
    if (r != RESULT_OK) {
        if (r == RESULT_BAD_FORMAT) {
            std::fprintf(stderr, "tavi-host cd: track %ld is a data track, not audio\n", number);
            return CD_EXIT_DATA_TRACK;
        }
        std::fprintf(stderr, "tavi-host cd: cannot select track %ld (%s)\n", number, TAVIHost::resultName(r));
        return CD_EXIT_OTHER;
    }
    file.setDamageHandler(o.skipDamage ? &DamageList::note : nullptr, &rip->damage);

    unsigned int total = 0;
    (void)file.getSize(&total);
    const bool toStdout = out == "-";
    TAVIHost::OutputFile output;
    SNDFILE* sf = nullptr;
    if (toStdout) {
        // A pipe cannot be sought back to for the sizes, so the header is
        // written first with the length the table of contents gives, and
        // the data is made to fit it (see below).
        if (isatty(STDOUT_FILENO) == 1) {
            std::fprintf(stderr, "tavi-host cd: standard output is a terminal; not writing audio to it\n");
            return CD_EXIT_OUTPUT;
        }
        const std::string header = wavHeader(total);
        if (!writeAll(STDOUT_FILENO, header.data(), header.size())) {
            std::fprintf(stderr, "tavi-host cd: standard output: %s\n", std::strerror(errno));
            return CD_EXIT_OUTPUT;
        }
    } else {
        switch (output.begin(out, o.force)) {
        case TAVIHost::OutputFile::Ok: break;
        case TAVIHost::OutputFile::Exists:
            std::fprintf(stderr, "tavi-host cd: %s exists; not replaced (use --force)\n",
                         TAVIHost::printable(out, 4096).c_str());
            return CD_EXIT_OUTPUT;
        case TAVIHost::OutputFile::NotRegular:
            std::fprintf(stderr, "tavi-host cd: %s is not a regular file; not replaced\n",
                         TAVIHost::printable(out, 4096).c_str());
            return CD_EXIT_OUTPUT;
        case TAVIHost::OutputFile::Failed:
            std::fprintf(stderr, "tavi-host cd: %s\n", TAVIHost::printable(output.error(), 4096).c_str());
            return CD_EXIT_OUTPUT;
        }
        SF_INFO info;
        std::memset(&info, 0, sizeof info);
        info.samplerate = 44100;
        info.channels = 2;
        info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
        sf = sf_open_fd(output.descriptor(), SFM_WRITE, &info, SF_FALSE);
        if (!sf) {
            std::fprintf(stderr, "tavi-host cd: %s: %s\n", TAVIHost::printable(out, 4096).c_str(),
                         sf_strerror(nullptr));
            return CD_EXIT_OUTPUT;
        }
        // The drive's bytes are little-endian 16-bit stereo, which is what
        // WAV holds: they are written raw, and a peak chunk would describe
        // nothing.
        sf_command(sf, SFC_SET_ADD_PEAK_CHUNK, nullptr, SF_FALSE);
    }
    const std::string outName = toStdout ? std::string("standard output") : out;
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

    TAVI::TAVI_CDDA_ACCURATERIP sum;
    (void)TAVI::TAVI_CDDA_AccurateRipBegin(&sum, total, arFirst, arLast);
    const bool terminal = !o.quiet && !o.json && !toStdout && isatty(STDOUT_FILENO) == 1;
    std::vector<unsigned char> buffer(64 << 10);
    unsigned long long done = 0;
    int percentShown = -1;
    int code = CD_EXIT_OK;
    (void)file.seek(0, 0);
    // Blocks of 256 KiB: every hand-over to the drive's thread costs two
    // wake-ups, which at 64 KiB came to a fifth of the rip's processor time.
    // A failed first fill stays reported by every read; a switch without
    // memory leaves the track reading single-buffered. The next track of a
    // disc finds the file double-buffered already (openTrack starts the
    // buffers afresh).
    if (!o.singleBuffer) (void)file.enableDoubleBuffer(256 << 10);
    for (;;) {
        unsigned int got = 0;
        r = file.read(buffer.data(), 1, static_cast<unsigned int>(buffer.size()), &got);
        if (got > 0 && !put(buffer.data(), got)) {
            std::fprintf(stderr, "%stavi-host cd: %s: %s\n", terminal ? "\n" : "",
                         TAVIHost::printable(outName, 4096).c_str(), toStdout ? std::strerror(errno) : sf_strerror(sf));
            code = CD_EXIT_OUTPUT;
            break;
        }
        (void)TAVI::TAVI_CDDA_AccurateRipAdd(&sum, buffer.data(), got);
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
    // After a failure the drive's thread may still be reading ahead, into
    // this track's list: the handler stays until runRip has closed the file.
    // At the track's end nothing is read any more.
    if (code == CD_EXIT_OK) file.setDamageHandler(nullptr, nullptr);
    // Standard output holds what its header announced (the track delivers
    // exactly its length; this only guards the promise).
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
        std::fprintf(stderr, "tavi-host cd: %s: cannot finish the file\n", TAVIHost::printable(out, 4096).c_str());
        code = CD_EXIT_OUTPUT;
    }
    if (terminal) std::printf("\r\033[K");
    if (code != CD_EXIT_OK) {
        output.abandon();
        return code;
    }
    if (!toStdout) {
        switch (output.commit()) {
        case TAVIHost::OutputFile::Ok: break;
        case TAVIHost::OutputFile::Exists:
            std::fprintf(stderr, "tavi-host cd: %s appeared meanwhile; not replaced (use --force)\n",
                         TAVIHost::printable(out, 4096).c_str());
            return CD_EXIT_OUTPUT;
        default:
            std::fprintf(stderr, "tavi-host cd: %s\n", TAVIHost::printable(output.error(), 4096).c_str());
            return CD_EXIT_OUTPUT;
        }
    }
    rip->bytes = done;
    rip->v1 = sum.v1;
    rip->v2 = sum.v2;
    // The line goes to standard error when standard output holds the audio.
    if (!o.quiet && !o.json)
        std::fprintf(toStdout ? stderr : stdout,
                     "ripped track %ld (%s, %llu bytes) to %s, AccurateRip v1 %08x v2 %08x\n", number,
                     msf(static_cast<long>(done / kSector)).c_str(), done, TAVIHost::printable(outName, 4096).c_str(),
                     rip->v1, rip->v2);
    return CD_EXIT_OK;
}

// DIR exists as a directory, or is made; the exit code. A link to a
// directory is that directory, as the user named it; the files in it are
// still never links (OutputFile).
int prepareDirectory(const std::string& dir) {
    struct stat st;
    if (::stat(dir.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return CD_EXIT_OK;
        std::fprintf(stderr, "tavi-host cd: %s is not a directory\n", TAVIHost::printable(dir, 4096).c_str());
        return CD_EXIT_OUTPUT;
    }
    if (::mkdir(dir.c_str(), 0777) == 0) return CD_EXIT_OK;
    std::fprintf(stderr, "tavi-host cd: cannot make %s: %s\n", TAVIHost::printable(dir, 4096).c_str(),
                 std::strerror(errno));
    return CD_EXIT_OUTPUT;
}

int runRip(const RipOptions& o) {
    const bool all = o.track == "all";
    long number = 0;
    if (!all) {
        char* end = nullptr;
        errno = 0;
        number = std::strtol(o.track.c_str(), &end, 10);
        if (o.track.empty() || *end != '\0' || errno != 0 || number < 1 || number > 99)
            return cdUsage("TRACK is a track number, 1 to 99, or all");
    }
    if (o.out.empty()) return cdUsage(all ? "DIR is empty" : "OUT.wav is empty");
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
    const TAVI::TAVI_CDDA_TOC& toc = file.device->toc;
    const auto isData = [&file](int i) { return (file.device->trackControl[i] & TAVI::TAVI_CDDA_CONTROL_DATA) != 0; };
    if (!all && (number > tracks || !toc.trackNumbers[number - 1])) {
        int first = 0;
        while (first < tracks && !toc.trackNumbers[first]) ++first;
        std::fprintf(stderr, "tavi-host cd: the disc has no track %ld (its tracks are %d to %d)\n", number, first + 1,
                     tracks);
        (void)file.close();
        return CD_EXIT_NO_TRACK;
    }
    if (!all && isData(static_cast<int>(number - 1))) {
        std::fprintf(stderr, "tavi-host cd: track %ld is a data track, not audio\n", number);
        (void)file.close();
        return CD_EXIT_DATA_TRACK;
    }
    TAVI::TAVI_CDDA_DISC_IDS ids;
    const bool haveIds = discIds(file, &ids);

    // The tracks to rip, and the data tracks passed over.
    std::vector<long> wanted, skipped;
    for (int i = 0; i < tracks; ++i) {
        if (!toc.trackNumbers[i] || (!all && i + 1 != number)) continue;
        (isData(i) ? skipped : wanted).push_back(i + 1);
    }
    // A disc of data tracks only has nothing to rip: that is no success.
    if (wanted.empty()) {
        std::fprintf(stderr, "tavi-host cd: the disc has no audio track\n");
        (void)file.close();
        return CD_EXIT_DATA_TRACK;
    }
    if (all) {
        code = prepareDirectory(o.out);
        if (code != CD_EXIT_OK) {
            (void)file.close();
            return code;
        }
    }
    for (long t : skipped)
        if (!o.json) std::fprintf(stderr, "tavi-host cd: track %ld is a data track: skipped\n", t);
    // The checksums' edge rules follow the disc's audio: its first track and
    // its last audio one, from the table itself where no identifiers could
    // be made of it.
    long firstTrack = 0, lastAudioTrack = 0;
    if (haveIds) {
        firstTrack = ids.firstTrack;
        lastAudioTrack = ids.lastAudioTrack;
    } else {
        for (int i = 0; i < tracks; ++i) {
            if (!toc.trackNumbers[i]) continue;
            if (!firstTrack) firstTrack = i + 1;
            if (!isData(i)) lastAudioTrack = i + 1;
        }
    }

    std::vector<TrackRip> rips;
    for (long t : wanted) {
        std::string out = o.out;
        if (all) {
            char name[16];
            std::snprintf(name, sizeof name, "/%02ld.wav", t);
            out += name;
        }
        rips.emplace_back();
        const bool arFirst = t == firstTrack;
        const bool arLast = t == lastAudioTrack;
        code = ripTrack(file, t, out, o, arFirst, arLast, &rips.back());
        if (code != CD_EXIT_OK) {
            // Closed first: close waits for a fill still running on the
            // drive's thread, which may report damage into this rip.
            (void)file.close();
            rips.pop_back();
            break;
        }
    }
    (void)file.close();

    unsigned long long damaged = 0;
    for (const TrackRip& rip : rips) {
        for (const auto& run : rip.damage.runs) {
            damaged += run.second;
            std::fprintf(stderr, "tavi-host cd: track %ld: damaged %s to %s (sectors %u to %u of the track, %u), "
                                 "ripped as silence\n",
                         rip.number, msf(run.first).c_str(), msf(run.first + run.second).c_str(), run.first,
                         run.first + run.second - 1, run.second);
        }
    }
    if (code == CD_EXIT_OK && damaged > 0) code = CD_EXIT_DAMAGED;

    if (o.json) {
        TAVIHost::JsonWriter json;
        json.beginObject().field("device", path).field("jitter_correction", o.jitter);
        json.key("disc");
        if (haveIds)
            jsonIds(json, ids);
        else
            json.null();
        const auto trackFields = [&json](const TrackRip& rip) {
            json.field("track", rip.number)
                .field("out", rip.file)
                .field("bytes", rip.bytes)
                .field("sectors", rip.bytes / kSector)
                .field("length", msf(static_cast<long>(rip.bytes / kSector)))
                .field("accuraterip_v1", hex8(rip.v1))
                .field("accuraterip_v2", hex8(rip.v2));
            json.key("damaged").beginArray();
            for (const auto& run : rip.damage.runs) {
                json.beginObject()
                    .field("first_sector", run.first)
                    .field("sectors", run.second)
                    .field("from", msf(run.first))
                    .field("to", msf(run.first + run.second))
                    .endObject();
            }
            json.endArray();
        };
        // One track: its fields at the top as well.
        if (!all && rips.size() == 1) trackFields(rips[0]);
        json.key("tracks").beginArray();
        for (const TrackRip& rip : rips) {
            json.beginObject();
            trackFields(rip);
            json.endObject();
        }
        json.endArray();
        json.key("skipped_data_tracks").beginArray();
        for (long t : skipped) json.value(t);
        json.endArray();
        json.field("damaged_sectors", damaged).field("exit_code", code).endObject();
        if (!json.print(stdout) && code == CD_EXIT_OK) code = CD_EXIT_OTHER;
    } else if (!o.quiet && all && code == CD_EXIT_OK) {
        std::printf("ripped %zu track%s to %s\n", rips.size(), rips.size() == 1 ? "" : "s",
                    TAVIHost::printable(o.out, 4096).c_str());
    }
    return code;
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
        if (operands.size() != 3) return cdUsage("rip takes DEVICE, TRACK and OUT.wav, or DEVICE, all and DIR");
        RipOptions rip;
        rip.jitter = line.has(TAVIHost::OPT_JITTER_CORRECTION);
        rip.force = line.has(TAVIHost::OPT_FORCE);
        rip.singleBuffer = line.has(TAVIHost::OPT_SINGLE_BUFFER);
        rip.skipDamage = line.has(TAVIHost::OPT_SKIP_DAMAGE);
        rip.quiet = line.has(TAVIHost::OPT_QUIET);
        rip.json = line.has(TAVIHost::OPT_JSON);
        rip.device = operands[0];
        rip.track = operands[1];
        rip.out = operands[2];
        if (rip.json && rip.out == "-") return cdUsage("--json and OUT \"-\" would both take standard output");
        if (rip.track == "all" && rip.out == "-") return cdUsage("all rips into a directory, not to standard output");
        return runRip(rip);
    }
    return cdUsage(("unknown cd command " + sub).c_str());
}
