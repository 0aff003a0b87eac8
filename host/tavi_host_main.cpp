// tavi-host: lists the waves of a DLS collection and extracts them as WAV
// files, through the reference host and the codec plug-in.
//
// Divisions: exit codes and usage; text helpers; info; extract; main.
#include <fcntl.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "cmd_stream.h"
#include "host_engine.h"
#include "host_json.h"
#include "host_options.h"
#include "host_safe_output.h"
#include "host_text.h"

namespace {

using TAVIHost::printable;

// --- Exit codes and usage. The numbers are documented in --help and are
// what scripts test, so they never change.
enum ExitCode {
    EXIT_OK = 0,
    EXIT_FAILURE_OTHER = 1,   // plug-in not loadable, out of memory, read error
    EXIT_USAGE = 2,
    EXIT_NO_FILE = 3,         // the collection does not exist or cannot be opened
    EXIT_NOT_DLS = 4,         // not a DLS collection (or one without instruments)
    EXIT_TRUNCATED = 5,       // the collection ends before its chunks do
    EXIT_OUTPUT = 6,          // an output file exists (without --force), is not a regular file,
                              // or cannot be written; standard output cannot be written
    EXIT_SKIPPED = 7,         // extract finished, but skipped one or more waves
};

const char kUsage[] =
    "usage: tavi-host [OPTIONS] info FILE [--instruments] [--json]\n"
    "       tavi-host [OPTIONS] extract FILE DIR [--wave N]... [--force] [--json] [-q]\n"
    "       tavi-host cd list | rip DEVICE TRACK|all OUT.wav|DIR [--jitter-correction] [--force]\n"
    "                 (CD drives and audio tracks; tavi-host cd --help)\n"
    "       tavi-host stream URL [--out FILE|-] ... (tavi-host stream --help)\n"
    "       tavi-host --version | --help\n"
    "\n"
    "  info      print the instrument count and one row per wave: index, name,\n"
    "            format, channels, rate, length in samples, loop, data offset;\n"
    "            --instruments adds every instrument (bank, program, name) with\n"
    "            its regions (keys, velocities, the wave each plays)\n"
    "            (--json: the same as a JSON document)\n"
    "  extract   write every wave (or each --wave N, counted from 0) as a WAV file\n"
    "            in DIR, created when missing, named NNN-NAME.wav where NAME is the\n"
    "            wave's name reduced to [A-Za-z0-9._-]; the loop goes into a smpl\n"
    "            chunk. Existing files are never replaced unless --force is given,\n"
    "            and only regular files ever are (never a link, pipe or directory):\n"
    "            each one is named and left alone, the others are written, and\n"
    "            the run ends with exit code 6. Each file is written aside and\n"
    "            moved into place when complete. Waves that cannot be written as\n"
    "            WAV are skipped with a message. --json: a report of the files\n"
    "            written, skipped and left alone.\n"
    "\n"
    "options (before or after the command, where they apply; --opt=value and\n"
    "--opt value alike; -- ends the options):\n"
    "  --plugin PATH        the codec plug-in to load (default: the first that is the\n"
    "                       codec of libtavi_dls.so.1 in ../lib beside this program,\n"
    "                       libtavi_dls.so next to it, libtavi_dls.so.1 on the loader's path)\n"
    "  --pool hooks|block   the memory pool: the default hooks, or block mode over a\n"
    "                       buffer of the host (default hooks)\n"
    "  -q, --quiet          extract, stream, cd rip: no progress, no file or title lines\n"
    "  -v, --verbose        info, extract: name the plug-in loaded; stream: the\n"
    "                       request and response lines (passwords masked)\n"
    "  --version            the program's, the library's and the codec's versions\n"
    "  -h, --help           this text (after a command: that command's)\n"
    "\n"
    "Text is shown in UTF-8 in a UTF-8 locale, control characters as '?'.\n"
    "\n"
    "exit codes:\n"
    "  0  success\n"
    "  1  other failure (plug-in cannot be loaded, out of memory, read error)\n"
    "  2  usage error (unknown command or option, an option the command does\n"
    "     not take, bad --wave number)\n"
    "  3  FILE does not exist or cannot be opened\n"
    "  4  FILE is not a DLS collection\n"
    "  5  FILE is truncated: it ends before its chunks do\n"
    "  6  an output file exists (use --force), is not a regular file, or\n"
    "     cannot be written; or standard output cannot be written\n"
    "  7  extract wrote every wave it could but skipped some (see the messages)\n"
    "  130, 143  interrupted by SIGINT or SIGTERM\n";

int usageError(const char* message) {
    // The message may quote a word given (an unknown command).
    std::fprintf(stderr, "tavi-host: %s\n(try tavi-host --help)\n", printable(message, 4096).c_str());
    return EXIT_USAGE;
}

// --- Text helpers.

// The file-name part made from a wave's name: only [A-Za-z0-9._-], runs of
// anything else become one '_', no leading dot, at most 64 characters. With
// the index in front, no name can reach outside the output directory.
std::string safeName(const std::string& name) {
    const size_t maxLength = 64;
    std::string out;
    for (unsigned char c : name) {
        bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-';
        if (keep)
            out += static_cast<char>(c);
        else if (!out.empty() && out.back() != '_')
            out += '_';
        if (out.size() >= maxLength) break;
    }
    size_t dots = out.find_first_not_of("._");
    out.erase(0, dots == std::string::npos ? out.size() : dots);
    while (!out.empty() && out.back() == '_') out.pop_back();
    return out.empty() ? "wave" : out;
}

int exitForOpen(TAVI_RESULT r) {
    switch (r) {
    case RESULT_FILE_NOT_FOUND: return EXIT_NO_FILE;
    case RESULT_BAD_FORMAT: return EXIT_NOT_DLS;
    case RESULT_END_OF_FILE:
    case RESULT_FILE_BAD:
    case RESULT_SEEK_FAILED: return EXIT_TRUNCATED;
    default: return EXIT_FAILURE_OTHER;
    }
}

struct Options {
    std::string plugin;
    TAVIHost::PoolMode pool = TAVIHost::PoolMode::Hooks;
    std::string command;
    std::vector<std::string> operands;
    std::vector<long> waves;
    bool json = false;
    bool force = false;
    bool quiet = false;
    bool verbose = false;
    bool instruments = false;
};

// Loads the plug-in and opens the collection; prints why not and returns
// the exit code when that fails.
int openCollection(const Options& o, TAVIHost::Engine& engine, TAVIHost::Collection& collection) {
    const std::string& path = o.operands[0];
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        std::fprintf(stderr, "tavi-host: %s: %s\n", printable(path, 4096).c_str(), std::strerror(errno));
        return EXIT_NO_FILE;
    }
    if (!S_ISREG(st.st_mode)) {
        std::fprintf(stderr, "tavi-host: %s: not a regular file\n", printable(path, 4096).c_str());
        return EXIT_NO_FILE;
    }
    if (st.st_size == 0) {
        std::fprintf(stderr, "tavi-host: %s: empty file, not a DLS collection\n", printable(path, 4096).c_str());
        return EXIT_NOT_DLS;
    }
    if (static_cast<unsigned long long>(st.st_size) >= 0xFFFFFFFFull) {
        // Positions in the file layer are 32-bit.
        std::fprintf(stderr, "tavi-host: %s: 4 GiB or more, too large to open\n", printable(path, 4096).c_str());
        return EXIT_FAILURE_OTHER;
    }
    TAVIHost::EngineOptions options;
    options.pluginPath = o.plugin;
    options.poolMode = o.pool;
    TAVI_RESULT r = engine.init(options);
    if (r != RESULT_OK) {
        std::fprintf(stderr, "tavi-host: cannot load the codec plug-in%s%s (%s)\n", o.plugin.empty() ? "" : " ",
                     printable(o.plugin, 4096).c_str(), TAVIHost::resultName(r));
        for (const std::string& why : engine.refusals()) std::fprintf(stderr, "  %s\n", printable(why, 400).c_str());
        return EXIT_FAILURE_OTHER;
    }
    if (o.verbose) std::fprintf(stderr, "tavi-host: codec plug-in %s\n", printable(engine.pluginPath(), 400).c_str());
    r = collection.open(engine, path.c_str());
    if (r == RESULT_OK) return EXIT_OK;
    int code = exitForOpen(r);
    const char* why = code == EXIT_NO_FILE     ? "cannot be opened"
                      : code == EXIT_NOT_DLS   ? "not a DLS collection"
                      : code == EXIT_TRUNCATED ? "truncated: the file ends before its chunks do"
                      : r == RESULT_OUT_OF_MEMORY
                          ? "its tables do not fit in memory (a damaged count can ask for that)"
                          : "cannot be read";
    std::fprintf(stderr, "tavi-host: %s: %s (%s)\n", printable(path, 4096).c_str(), why, TAVIHost::resultName(r));
    return code;
}

// --- info.

int runInfo(const Options& o) {
    if (o.operands.size() != 1) return usageError("info takes one FILE");
    TAVIHost::Engine engine;
    TAVIHost::Collection collection;
    int code = openCollection(o, engine, collection);
    if (code != EXIT_OK) return code;
    std::vector<TAVIHost::WaveInfo> waves = collection.waves();
    std::vector<TAVIHost::InstrumentInfo> instruments = collection.instruments();

    if (o.json) {
        TAVIHost::JsonWriter json;
        json.beginObject().field("file", o.operands[0]).field("instruments", collection.instrumentCount());
        json.key("waves").beginArray();
        for (const TAVIHost::WaveInfo& w : waves) {
            json.beginObject()
                .field("index", w.index)
                .field("name", w.name)
                .field("format", TAVIHost::formatName(w.format))
                .field("format_code", w.format)
                .field("channels", w.channels)
                .field("rate", w.rate)
                .field("length", w.lengthSamples);
            json.key("loop");
            if (w.looped)
                json.beginObject().field("start", w.loopStart).field("end", w.loopEnd).endObject();
            else
                json.null();
            json.field("data_offset", w.dataOffset).endObject();
        }
        json.endArray();
        if (o.instruments) {
            json.key("instrument_list").beginArray();
            for (const TAVIHost::InstrumentInfo& in : instruments) {
                json.beginObject()
                    .field("index", in.index)
                    .field("name", in.name)
                    .field("bank", in.bank)
                    .field("bank_msb", (in.bank >> 8) & 0x7F)
                    .field("bank_lsb", in.bank & 0x7F)
                    .field("drums", (in.bank & 0x80000000u) != 0)
                    .field("program", in.program);
                json.key("regions").beginArray();
                for (const TAVIHost::RegionInfo& r : in.regions) {
                    json.beginObject();
                    json.key("keys").beginArray().value(r.keyLow).value(r.keyHigh).endArray();
                    json.key("velocities").beginArray().value(r.velocityLow).value(r.velocityHigh).endArray();
                    json.field("wave", r.wave);
                    json.key("wave_name");
                    if (r.wave < waves.size())
                        json.value(waves[r.wave].name);
                    else
                        json.null();
                    json.endObject();
                }
                json.endArray().endObject();
            }
            json.endArray();
        }
        json.endObject();
        std::fputs(json.text().c_str(), stdout);
    } else {
        std::printf("%s: %d instrument%s, %zu wave%s\n", printable(o.operands[0], 200).c_str(),
                    collection.instrumentCount(), collection.instrumentCount() == 1 ? "" : "s", waves.size(),
                    waves.size() == 1 ? "" : "s");
        std::printf("%5s  %-28s %-8s %2s %6s %10s  %-21s %11s\n", "index", "name", "format", "ch", "rate", "length",
                    "loop", "data offset");
        for (const TAVIHost::WaveInfo& w : waves) {
            char loop[32] = "-";
            if (w.looped) std::snprintf(loop, sizeof loop, "%u-%u", w.loopStart, w.loopEnd);
            std::printf("%5d  %-28s %-8s %2d %6d %10u  %-21s %11u\n", w.index, printable(w.name, 28).c_str(),
                        TAVIHost::formatName(w.format), w.channels, w.rate, w.lengthSamples, loop, w.dataOffset);
        }
        if (o.instruments) {
            std::printf("\n%5s  %-28s %-12s %7s  %s\n", "instr", "name", "bank", "program", "regions");
            for (const TAVIHost::InstrumentInfo& in : instruments) {
                char bank[32];
                std::snprintf(bank, sizeof bank, "%u/%u%s", (in.bank >> 8) & 0x7F, in.bank & 0x7F,
                              (in.bank & 0x80000000u) ? " drums" : "");
                std::printf("%5d  %-28s %-12s %7u  %zu\n", in.index, printable(in.name, 28).c_str(), bank, in.program,
                            in.regions.size());
                for (const TAVIHost::RegionInfo& r : in.regions) {
                    char keys[16], velocities[16];
                    std::snprintf(keys, sizeof keys, "%d-%d", r.keyLow, r.keyHigh);
                    std::snprintf(velocities, sizeof velocities, "%d-%d", r.velocityLow, r.velocityHigh);
                    std::printf("         keys %-7s velocities %-7s wave %u%s%s\n", keys, velocities, r.wave,
                                r.wave < waves.size() ? " " : " (no such wave)",
                                r.wave < waves.size() ? printable(waves[r.wave].name, 40).c_str() : "");
                }
            }
        }
    }
    return collection.close() == RESULT_OK ? EXIT_OK : EXIT_FAILURE_OTHER;
}

// --- extract.

int sndfileSubtype(int format) {
    switch (format) {
    case TAVI_SOUND_FORMAT_PCM8: return SF_FORMAT_PCM_U8;  // DLS 8-bit data is unsigned, as in WAV
    case TAVI_SOUND_FORMAT_PCM16: return SF_FORMAT_PCM_16;
    case TAVI_SOUND_FORMAT_PCM24: return SF_FORMAT_PCM_24;
    case TAVI_SOUND_FORMAT_PCM32: return SF_FORMAT_PCM_32;
    case TAVI_SOUND_FORMAT_PCMFLOAT: return SF_FORMAT_FLOAT;
    default: return 0;
    }
}

// What writeWave reports besides the exit codes: the wave was not written
// and the extraction goes on with the next one.
const int kWaveSkipped = -1;
// The wave's file exists (and --force was not given) or is not a regular
// file: it is left as it is, and the extraction goes on.
const int kWaveLeftAlone = -2;

// A wave the WAV writer cannot take: says so, naming the wave and the reason.
int skipWave(const TAVIHost::WaveInfo& w, const char* reason, bool terminal, std::string* note) {
    *note = reason;
    if (terminal) std::printf("\n");
    std::fprintf(stderr, "tavi-host: wave %d (%s) skipped: %s (format %s, %d channels, %d Hz)\n", w.index,
                 printable(w.name, 64).c_str(), reason, TAVIHost::formatName(w.format), w.channels, w.rate);
    return kWaveSkipped;
}

// Writes one wave; returns an exit code or kWaveSkipped. The WAV file is
// written aside and takes `path` only when complete (see OutputFile), so a
// failure leaves whatever stood at `path` as it was.
int writeWave(TAVIHost::Collection& collection, const TAVIHost::WaveInfo& w, const std::string& path, bool force,
              bool terminal, std::string* note) {
    SF_INFO info;
    std::memset(&info, 0, sizeof info);
    info.samplerate = w.rate;
    info.channels = w.channels;
    info.format = SF_FORMAT_WAV | sndfileSubtype(w.format);
    if (sndfileSubtype(w.format) == 0 || w.channels <= 0 || w.rate <= 0)
        return skipWave(w, "no PCM or float samples", terminal, note);
    // Asked before anything is created: what libsndfile refuses here (too
    // many channels, for one) is the wave's fault, not the output's.
    if (!sf_format_check(&info)) return skipWave(w, "the WAV writer cannot take this layout", terminal, note);

    TAVIHost::OutputFile out;
    switch (out.begin(path, force)) {
    case TAVIHost::OutputFile::Ok: break;
    case TAVIHost::OutputFile::Exists:
        *note = "exists (use --force to replace it)";
        if (terminal) std::printf("\n");
        std::fprintf(stderr, "tavi-host: %s exists; left alone (use --force)\n", printable(path, 4096).c_str());
        return kWaveLeftAlone;
    case TAVIHost::OutputFile::NotRegular:
        *note = "exists and is not a regular file";
        if (terminal) std::printf("\n");
        std::fprintf(stderr, "tavi-host: %s exists and is not a regular file; left alone\n",
                     printable(path, 4096).c_str());
        return kWaveLeftAlone;
    case TAVIHost::OutputFile::Failed:
        std::fprintf(stderr, "tavi-host: %s\n", printable(out.error(), 4096).c_str());
        return EXIT_OUTPUT;
    }
    // The descriptor stays the OutputFile's: libsndfile must not close it.
    SNDFILE* sf = sf_open_fd(out.descriptor(), SFM_WRITE, &info, SF_FALSE);
    if (!sf) {
        // A system error is the output's; anything else is the wave's layout.
        bool system = sf_error(nullptr) == SF_ERR_SYSTEM;
        std::string why = sf_strerror(nullptr);
        if (!system) return skipWave(w, why.c_str(), terminal, note);
        std::fprintf(stderr, "tavi-host: %s: %s\n", printable(path, 4096).c_str(), why.c_str());
        return EXIT_OUTPUT;
    }
    // Raw writes bypass libsndfile's sample conversion, so a peak chunk
    // would describe nothing; leave it out.
    sf_command(sf, SFC_SET_ADD_PEAK_CHUNK, nullptr, SF_FALSE);
    SF_INSTRUMENT inst;
    std::memset(&inst, 0, sizeof inst);
    inst.gain = 1;
    inst.basenote = static_cast<char>(w.unityNote & 0x7F);
    inst.velocity_lo = 0;
    inst.velocity_hi = 127;
    inst.key_lo = 0;
    inst.key_hi = 127;
    if (w.looped) {
        inst.loop_count = 1;
        inst.loops[0].mode = SF_LOOP_FORWARD;
        inst.loops[0].start = w.loopStart;
        // libsndfile's loop end is one past the last sample; it stores
        // end - 1 in the smpl chunk, which is the DLS (inclusive) end.
        inst.loops[0].end = w.loopEnd + 1;
        inst.loops[0].count = 0;
    }
    sf_command(sf, SFC_SET_INSTRUMENT, &inst, sizeof inst);

    int code = EXIT_OK;
    uint64_t total = collection.waveBytes(w.index);
    TAVI_RESULT r = collection.setPosition(w.index, 0);
    std::vector<uint8_t> buffer(64u << 10);
    uint64_t done = 0;
    while (r == RESULT_OK && done < total) {
        uint64_t left = total - done;
        unsigned int want = left < buffer.size() ? static_cast<unsigned int>(left) : static_cast<unsigned int>(buffer.size());
        unsigned int got = 0;
        r = collection.read(buffer.data(), want, &got);
        if (got > 0 && sf_write_raw(sf, buffer.data(), got) != static_cast<sf_count_t>(got)) {
            std::fprintf(stderr, "tavi-host: %s: %s\n", printable(path, 4096).c_str(), sf_strerror(sf));
            code = EXIT_OUTPUT;
            break;
        }
        done += got;
        if (r == RESULT_OK && got == 0) r = RESULT_END_OF_FILE;
    }
    if (code == EXIT_OK && r != RESULT_OK) {
        bool cut = r == RESULT_END_OF_FILE || r == RESULT_FILE_BAD;
        std::fprintf(stderr, "tavi-host: wave %d: %s (%s)\n", w.index,
                     cut ? "the collection ends inside the wave's data" : "read failed", TAVIHost::resultName(r));
        code = cut ? EXIT_TRUNCATED : EXIT_FAILURE_OTHER;
    }
    // sf_close writes the header's final sizes, so its failure is a failed file.
    if (sf_close(sf) != 0 && code == EXIT_OK) {
        std::fprintf(stderr, "tavi-host: %s: cannot finish the file\n", printable(path, 4096).c_str());
        code = EXIT_OUTPUT;
    }
    if (code != EXIT_OK) return code;  // out's destructor removes the unfinished file
    switch (out.commit()) {
    case TAVIHost::OutputFile::Ok: return EXIT_OK;
    case TAVIHost::OutputFile::Exists:
        *note = "appeared while it was written";
        std::fprintf(stderr, "tavi-host: %s appeared while it was written; left alone (use --force)\n",
                     printable(path, 4096).c_str());
        return kWaveLeftAlone;
    default:
        std::fprintf(stderr, "tavi-host: %s\n", printable(out.error(), 4096).c_str());
        return EXIT_OUTPUT;
    }
}

int runExtract(const Options& o) {
    if (o.operands.size() != 2) return usageError("extract takes FILE and DIR");
    TAVIHost::Engine engine;
    TAVIHost::Collection collection;
    int code = openCollection(o, engine, collection);
    if (code != EXIT_OK) return code;

    std::vector<int> chosen;
    for (long n : o.waves) {
        if (n < 0 || n >= collection.waveCount()) {
            std::fprintf(stderr, "tavi-host: no wave %ld: the collection has %d (0 to %d)\n", n, collection.waveCount(),
                         collection.waveCount() - 1);
            return EXIT_USAGE;
        }
        if (std::find(chosen.begin(), chosen.end(), static_cast<int>(n)) == chosen.end())
            chosen.push_back(static_cast<int>(n));
    }
    if (o.waves.empty())
        for (int i = 0; i < collection.waveCount(); ++i) chosen.push_back(i);

    const std::string& dir = o.operands[1];
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec || !std::filesystem::is_directory(dir)) {
        std::fprintf(stderr, "tavi-host: %s: cannot create the directory (%s)\n", printable(dir, 4096).c_str(),
                     ec ? ec.message().c_str() : "not a directory");
        return EXIT_OUTPUT;
    }

    int width = 3;
    for (int n = collection.waveCount() - 1; n >= 1000; n /= 10) ++width;
    const bool lines = !o.quiet && !o.json;  // a line per file and the closing line
    const bool terminal = lines && isatty(STDOUT_FILENO) == 1;
    struct Done {
        int index;
        std::string name, path, note;
    };
    std::vector<Done> written, skipped, leftAlone;
    code = EXIT_OK;
    for (size_t k = 0; k < chosen.size() && code == EXIT_OK; ++k) {
        TAVIHost::WaveInfo w;
        if (collection.wave(chosen[k], &w) != RESULT_OK) {
            code = EXIT_FAILURE_OTHER;
            break;
        }
        char prefix[16];
        std::snprintf(prefix, sizeof prefix, "%0*d-", width, w.index);
        std::string file = prefix + safeName(w.name) + ".wav";
        std::string path = dir + "/" + file;
        if (terminal) {
            std::printf("\r\033[Kextracting %zu/%zu: %s", k + 1, chosen.size(), file.c_str());
            std::fflush(stdout);
        }
        std::string note;
        const int r = writeWave(collection, w, path, o.force, terminal, &note);
        Done done{w.index, w.name, path, note};
        if (r == kWaveSkipped) {
            skipped.push_back(done);
        } else if (r == kWaveLeftAlone) {
            leftAlone.push_back(done);
        } else if (r != EXIT_OK) {
            if (terminal) std::printf("\n");
            code = r;
        } else {
            // Into a pipe or a file, for scripts: the name as it is, as ls
            // gives it there.
            if (lines && !terminal) std::printf("%s\n", path.c_str());
            written.push_back(done);
        }
    }
    if (terminal) std::printf("\r\033[K");
    if (collection.close() != RESULT_OK && code == EXIT_OK) code = EXIT_FAILURE_OTHER;
    // Files left alone are an output failure (the directory does not hold
    // what was asked for), worse than waves the writer could not take.
    if (code == EXIT_OK) code = !leftAlone.empty() ? EXIT_OUTPUT : !skipped.empty() ? EXIT_SKIPPED : EXIT_OK;
    if (o.json) {
        TAVIHost::JsonWriter json;
        json.beginObject().field("file", o.operands[0]).field("dir", dir).field("exit", code);
        const std::pair<const char*, const std::vector<Done>*> lists[] = {
            {"written", &written}, {"skipped", &skipped}, {"left_alone", &leftAlone}};
        for (const auto& list : lists) {
            json.key(list.first).beginArray();
            for (const Done& d : *list.second) {
                json.beginObject().field("index", d.index).field("name", d.name).field("path", d.path);
                if (!d.note.empty()) json.field("reason", d.note);
                json.endObject();
            }
            json.endArray();
        }
        json.endObject();
        std::fputs(json.text().c_str(), stdout);
    } else if (lines && (code == EXIT_OK || code == EXIT_SKIPPED || !leftAlone.empty())) {
        std::printf("extracted %zu wave%s to %s", written.size(), written.size() == 1 ? "" : "s",
                    printable(dir, 4096).c_str());
        if (!skipped.empty()) std::printf(" (%zu skipped)", skipped.size());
        if (!leftAlone.empty()) std::printf(" (%zu left alone: they exist)", leftAlone.size());
        std::printf("\n");
    }
    return code;
}

}  // namespace

// --- main.

// Commands in source files of their own.
int runCdCommand(const TAVIHost::CommandLine& line);  // host/cmd_cd.cpp

namespace {

int printVersion(const Options& o) {
    std::printf("tavi-host %s\nlibrary: libtavi_dls %s\n", TAVI_HOST_VERSION, TAVI_LibraryVersion());
    TAVIHost::Engine engine;
    TAVIHost::EngineOptions options;
    options.pluginPath = o.plugin;
    options.poolMode = o.pool;
    TAVI_RESULT r = engine.init(options);
    if (r != RESULT_OK) {
        std::printf("codec plug-in: none loadable%s%s (%s)\n", o.plugin.empty() ? "" : " at ",
                    printable(o.plugin, 4096).c_str(), TAVIHost::resultName(r));
        for (const std::string& why : engine.refusals()) std::printf("  %s\n", printable(why, 400).c_str());
        return EXIT_FAILURE_OTHER;
    }
    const unsigned int v = engine.codec().version;
    std::printf("codec plug-in: %s %u.%u.%u (%s)\n", printable(engine.codec().name ? engine.codec().name : "", 80).c_str(),
                v >> 16, (v >> 8) & 0xFF, v & 0xFF, printable(engine.pluginPath(), 400).c_str());
    return EXIT_OK;
}

}  // namespace

int runCommand(int argc, char** argv) {
    TAVIHost::CommandLine line;
    int code = TAVIHost::parseCommandLine(argc, argv, &line);
    if (code >= 0) return code;
    Options o;
    o.command = line.command;
    o.operands = line.operands;
    o.plugin = line.last(TAVIHost::OPT_PLUGIN);
    const std::string pool = line.last(TAVIHost::OPT_POOL, "hooks");
    if (pool == "hooks")
        o.pool = TAVIHost::PoolMode::Hooks;
    else if (pool == "block")
        o.pool = TAVIHost::PoolMode::Block;
    else
        return usageError("--pool is hooks or block");
    if (line.has(TAVIHost::OPT_VERSION)) return printVersion(o);
    if (o.command == "cd") return runCdCommand(line);
    if (o.command == "stream") return TAVIHost::runStream(line);
    if (line.has(TAVIHost::OPT_HELP)) {
        std::fputs(kUsage, stdout);
        if (o.command.empty()) std::fputs(TAVIHost::kStreamUsage, stdout);
        return EXIT_OK;
    }
    o.json = line.has(TAVIHost::OPT_JSON);
    o.force = line.has(TAVIHost::OPT_FORCE);
    o.quiet = line.has(TAVIHost::OPT_QUIET);
    o.verbose = line.has(TAVIHost::OPT_VERBOSE);
    o.instruments = line.has(TAVIHost::OPT_INSTRUMENTS);
    for (const std::string& v : line.all(TAVIHost::OPT_WAVE)) {
        char* end = nullptr;
        errno = 0;
        long n = std::strtol(v.c_str(), &end, 10);
        if (v.empty() || *end != '\0' || errno != 0) return usageError("--wave takes a wave number");
        o.waves.push_back(n);
    }
    if (o.command == "info") return runInfo(o);
    if (o.command == "extract") return runExtract(o);
    if (o.command.empty()) return usageError("no command");
    return usageError(("unknown command " + o.command).c_str());
}

namespace {

// A standard descriptor the caller closed would be the next one opened: the
// recording, a wave file or the connection to the server would then take
// what is printed to standard output. Each closed one is held by /dev/null,
// opened the other way round, so that output to a closed standard output
// still fails and is reported instead of landing in a file or a peer.
void holdClosedStandardDescriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        const int held = open("/dev/null", fd == 0 ? O_WRONLY : O_RDONLY);
        if (held >= 0 && held != fd) {
            (void)dup2(held, fd);
            close(held);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    holdClosedStandardDescriptors();
    TAVIHost::setOutputEncodingFromLocale();
    // An interrupted extract or rip leaves no hidden file (stream finishes
    // its recording instead and handles the signals itself).
    TAVIHost::removeOutputOnSignals();
    int code = runCommand(argc, argv);
    // Output lost to a full disk or a closed pipe is a failure, and said so
    // while standard error may still reach someone.
    errno = 0;
    bool flushed = std::fflush(stdout) == 0;
    int error = errno;
    if (!flushed || std::ferror(stdout)) {
        std::fprintf(stderr, "tavi-host: standard output: %s\n", error ? std::strerror(error) : "write error");
        if (code == EXIT_OK || code == EXIT_SKIPPED) code = EXIT_OUTPUT;
    }
    return code;
}
