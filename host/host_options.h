// The command line of tavi-host, read once for every command with
// getopt_long's conventions: "--opt value" and "--opt=value", unique
// abbreviations of long names, short options that may be grouped ("-qv"),
// options before and after the command and its operands, "--" ending the
// options, and "-" an operand (standard output, where a command writes a
// file).
//
// Every option of every command is in one table (host_options.cpp) with the
// commands it means something for; an option given to a command it means
// nothing for is refused with exit code 2, whether it stands before or
// after the command's name. A new option gets its row in that table and its
// meaning in its command.
//
// Threads: main's thread, before anything else runs.
#ifndef TAVI_HOST_OPTIONS_H
#define TAVI_HOST_OPTIONS_H

#include <string>
#include <utility>
#include <vector>

namespace TAVIHost {

enum OptionId {
    OPT_HELP,
    OPT_VERSION,
    OPT_QUIET,
    OPT_VERBOSE,
    OPT_PLUGIN,
    OPT_POOL,
    OPT_JSON,
    OPT_FORCE,
    OPT_WAVE,
    OPT_INSTRUMENTS,
    OPT_OUT,
    OPT_SECONDS,
    OPT_TIMEOUT,
    OPT_PROXY,
    OPT_CA,
    OPT_SINGLE_BUFFER,
    OPT_JITTER_CORRECTION,
    OPT_SKIP_DAMAGE,
    OPT_RECONNECT,
};

// The commands, as sets of bits for the table's rows.
enum CommandBit : unsigned {
    CMD_NONE = 1u << 0,  // no command: tavi-host --help, tavi-host --version
    CMD_INFO = 1u << 1,
    CMD_EXTRACT = 1u << 2,
    CMD_STREAM = 1u << 3,
    CMD_CD_LIST = 1u << 4,
    CMD_CD_RIP = 1u << 5,
    CMD_CD = 1u << 6,  // "cd" alone, or with a word that is not list or rip
};

struct CommandLine {
    std::string command;                // "info", "cd", ...; empty when none given
    std::vector<std::string> operands;  // after the command (for cd: its word first)
    // Every option given, in order, with its value ("" when it takes none).
    std::vector<std::pair<OptionId, std::string>> options;

    bool has(OptionId id) const;
    // The value of the last occurrence, `fallback` when not given.
    std::string last(OptionId id, const std::string& fallback = std::string()) const;
    std::vector<std::string> all(OptionId id) const;
};

// Reads argv. Returns -1 when the line is well formed, or, after printing
// why to standard error, the usage exit code 2: an unknown option, a
// missing or unwanted value, or an option the command does not take (not
// checked for an unknown command, which its caller refuses). `--help` and
// `--version` are never refused.
int parseCommandLine(int argc, char** argv, CommandLine* line);

// The bit of the command (and, for cd, its word) of a parsed line.
unsigned commandBit(const CommandLine& line);

}  // namespace TAVIHost

#endif
