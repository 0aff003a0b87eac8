// tavi-host stream: fetches a network stream through the library's
// TAVI::NetFile and writes or discards its body, showing stream titles.
#ifndef TAVI_HOST_CMD_STREAM_H
#define TAVI_HOST_CMD_STREAM_H

namespace TAVIHost {

// The usage lines of the command, for tavi-host --help.
extern const char kStreamUsage[];

// Runs "stream" with argv[first] the first argument after the command word
// and the global options already in `plugin`-free form (the command needs
// no plug-in). Returns the process exit code (see kStreamUsage).
int runStream(int argc, char** argv, int first);

}  // namespace TAVIHost

#endif
