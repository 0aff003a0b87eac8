// tavi-host stream: fetches a network stream through the library's
// TAVI::NetFile and writes or discards its body, showing stream titles.
#ifndef TAVI_HOST_CMD_STREAM_H
#define TAVI_HOST_CMD_STREAM_H

namespace TAVIHost {

// The usage lines of the command, for tavi-host --help.
extern const char kStreamUsage[];

struct CommandLine;

// Runs "stream" on the parsed command line (its one operand the address).
// Returns the process exit code (see kStreamUsage).
int runStream(const CommandLine& line);

}  // namespace TAVIHost

#endif
