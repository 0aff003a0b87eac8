/*
 * Turns argv into a CommandLine by way of one table, and refuses options that the command has no
 * use for. The table yields both the descriptions handed to getopt_long and, after the scan, the
 * check of each option against the command's bit. Scan and check are separate passes because an
 * option may stand before the command that decides whether it applies. Between them the command
 * and its operands are collected, and commandBit reduces them to a single bit.
 */
#include "host_options.h"

#include <getopt.h>

#include <cstdio>
#include <cstring>

#include "host_text.h"

namespace TAVIHost {

namespace {

const unsigned kAnyCommand = CMD_NONE | CMD_INFO | CMD_EXTRACT | CMD_STREAM | CMD_CD_LIST | CMD_CD_RIP | CMD_CD;
const unsigned kCollection = CMD_INFO | CMD_EXTRACT;

// A row's position in kRows is its identity during parsing: getopt_long's code for a long option
// is 256 plus that position.
struct Row {
    const char* name;
    char shortName;  // 0: none
    bool takesValue;
    OptionId id;
    // A mask of CommandBit values, tested against the one bit from commandBit; the option applies
    // when they overlap.
    unsigned commands;  // where it means something
    const char* belongsTo;  // for the refusal: "info and extract"
};

// Every option of the program. The plug-in and the pool belong to the
// commands that load the codec (and to --version, which reports the
// codec's); the network and CD commands run the library without a plug-in.
const Row kRows[] = {
    {"help", 'h', false, OPT_HELP, kAnyCommand, ""},
    {"version", 0, false, OPT_VERSION, kAnyCommand, ""},
    {"quiet", 'q', false, OPT_QUIET, CMD_EXTRACT | CMD_STREAM | CMD_CD_RIP, "extract, stream and cd rip"},
    {"verbose", 'v', false, OPT_VERBOSE, kCollection | CMD_STREAM, "info, extract and stream"},
    {"plugin", 0, true, OPT_PLUGIN, kCollection | CMD_NONE, "info and extract"},
    {"pool", 0, true, OPT_POOL, kCollection | CMD_NONE, "info and extract"},
    {"json", 0, false, OPT_JSON, kCollection | CMD_STREAM | CMD_CD_LIST | CMD_CD_RIP,
     "info, extract, stream, cd list and cd rip"},
    {"force", 0, false, OPT_FORCE, CMD_EXTRACT | CMD_STREAM | CMD_CD_RIP, "extract, stream and cd rip"},
    {"wave", 0, true, OPT_WAVE, CMD_EXTRACT, "extract"},
    {"instruments", 0, false, OPT_INSTRUMENTS, CMD_INFO, "info"},
    {"out", 0, true, OPT_OUT, CMD_STREAM, "stream"},
    {"seconds", 0, true, OPT_SECONDS, CMD_STREAM, "stream"},
    {"timeout", 0, true, OPT_TIMEOUT, CMD_STREAM, "stream"},
    {"proxy", 0, true, OPT_PROXY, CMD_STREAM, "stream"},
    {"ca", 0, true, OPT_CA, CMD_STREAM, "stream"},
    {"single-buffer", 0, false, OPT_SINGLE_BUFFER, CMD_STREAM | CMD_CD_RIP, "stream and cd rip"},
    {"jitter-correction", 0, false, OPT_JITTER_CORRECTION, CMD_CD_RIP, "cd rip"},
    {"skip-damage", 0, false, OPT_SKIP_DAMAGE, CMD_CD_RIP, "cd rip"},
    {"reconnect", 0, true, OPT_RECONNECT, CMD_STREAM, "stream"},
};
const size_t kRowCount = sizeof kRows / sizeof kRows[0];

const char* commandName(unsigned bit) {
    switch (bit) {
    case CMD_INFO: return "info";
    case CMD_EXTRACT: return "extract";
    case CMD_STREAM: return "stream";
    case CMD_CD_LIST: return "cd list";
    case CMD_CD_RIP: return "cd rip";
    case CMD_CD: return "cd";
    default: return "tavi-host without a command";
    }
}

int refuse(const std::string& message) {
    // The message quotes the words given, which may hold anything.
    std::fprintf(stderr, "tavi-host: %s\n(try tavi-host --help)\n", printable(message, 4096).c_str());
    return 2;
}

}  // namespace

bool CommandLine::has(OptionId id) const {
    for (const auto& o : options)
        if (o.first == id) return true;
    return false;
}

// An empty value still overrides the fallback: "--pool=" yields "", not "hooks", and the caller
// then refuses it.
std::string CommandLine::last(OptionId id, const std::string& fallback) const {
    std::string v = fallback;
    for (const auto& o : options)
        if (o.first == id) v = o.second;
    return v;
}

std::vector<std::string> CommandLine::all(OptionId id) const {
    std::vector<std::string> v;
    for (const auto& o : options)
        if (o.first == id) v.push_back(o.second);
    return v;
}

// Yields exactly one bit, or 0 for an unknown command; "cd" looks at its first operand, so the
// operands must be filled in before this is called.
unsigned commandBit(const CommandLine& line) {
    if (line.command.empty()) return CMD_NONE;
    if (line.command == "info") return CMD_INFO;
    if (line.command == "extract") return CMD_EXTRACT;
    if (line.command == "stream") return CMD_STREAM;
    if (line.command == "cd") {
        const std::string word = line.operands.empty() ? std::string() : line.operands[0];
        return word == "list" ? CMD_CD_LIST : word == "rip" ? CMD_CD_RIP : CMD_CD;
    }
    return 0;
}

int parseCommandLine(int argc, char** argv, CommandLine* line) {
    std::vector<struct option> longOptions;
    // ":" first: a missing value is told apart from an unknown option.
    std::string shortOptions = ":";
    for (size_t i = 0; i < kRowCount; ++i) {
        // Codes from 256 up cannot collide with short letters: --quiet, at position 2, comes back
        // as 258, while -q comes back as 'q' and is looked up by letter below.
        longOptions.push_back({kRows[i].name, kRows[i].takesValue ? required_argument : no_argument, nullptr,
                               static_cast<int>(256 + i)});
        if (kRows[i].shortName) {
            shortOptions += kRows[i].shortName;
            if (kRows[i].takesValue) shortOptions += ':';
        }
    }
    // getopt_long finds the end of the array by this all-zero entry.
    longOptions.push_back({nullptr, 0, nullptr, 0});

    // Silences getopt's own messages, so that refuse alone words them and passes them through
    // printable.
    opterr = 0;
    optind = 0;  // a fresh scan (glibc), also when called again (tests)
    std::vector<size_t> given;
    for (;;) {
        int index = -1;
        const int c = getopt_long(argc, argv, shortOptions.c_str(), longOptions.data(), &index);
        if (c == -1) break;
        const char* word = optind - 1 < argc && optind >= 1 ? argv[optind - 1] : "";
        if (c == ':') return refuse(std::string(word) + " needs a value");
        if (c == '?') {
            // A long option given a value it does not take sets optopt to
            // its code; anything else is unknown (or an ambiguous prefix).
            if (optopt >= 256 && std::strchr(word, '='))
                return refuse(std::string("--") + kRows[optopt - 256].name + " takes no value");
            // For an unknown short option optopt holds its letter, which matters in a group: "-qx"
            // is reported as -x, not as the whole word.
            if (optopt > 0 && optopt < 256) return refuse(std::string("unknown option -") + static_cast<char>(optopt));
            return refuse(std::string("unknown option ") + word);
        }
        size_t row = kRowCount;
        if (c >= 256) {
            row = static_cast<size_t>(c - 256);
        } else {
            for (size_t i = 0; i < kRowCount; ++i)
                if (kRows[i].shortName == c) row = i;
        }
        if (row >= kRowCount) return refuse(std::string("unknown option ") + word);
        line->options.emplace_back(kRows[row].id, kRows[row].takesValue && optarg ? optarg : "");
        // Kept as row positions, since the check after the scan needs the row's mask and name.
        given.push_back(row);
    }
    for (int i = optind; i < argc; ++i) {
        // Comparing i with optind keeps an empty first word from handing the command's place to
        // the next one, which becomes an operand.
        if (line->command.empty() && line->operands.empty() && i == optind)
            line->command = argv[i];
        else
            line->operands.push_back(argv[i]);
    }
    // Leaving before the check is what lets "info --force --help" through.
    if (line->has(OPT_HELP) || line->has(OPT_VERSION)) return -1;
    const unsigned bit = commandBit(*line);
    if (bit == 0) return -1;  // an unknown command: the caller says so
    for (size_t row : given) {
        // For "info --force" the mask is 4 + 8 + 32 = 44 and the bit is 2; they share nothing, so
        // it is refused.
        if (kRows[row].commands & bit) continue;
        // The first misplaced option ends the run, named in its long form even when given as a
        // letter: "info -q" complains of --quiet.
        return refuse(std::string("--") + kRows[row].name + " does not apply to " + commandName(bit) +
                      (kRows[row].belongsTo[0] ? std::string(" (it belongs to ") + kRows[row].belongsTo + ")" : ""));
    }
    return -1;
}

}  // namespace TAVIHost
