// Output files that are never seen half-written and never replace what they
// should not.
//
// An OutputFile writes into a temporary file in the target's directory and
// moves it to the target only once the caller says the contents are
// complete, so a reader of the target sees the earlier file or the whole new
// one, and a failure at any point leaves the earlier file as it was. Only a
// regular file is ever replaced: a symbolic link, named pipe, directory or
// device at the target is refused before anything is opened, so nothing
// blocks and nothing is written through a link.
//
// Threads: one OutputFile is used by one thread. Nothing here is tied to the
// library or its pool; the commands of tavi-host that write files share it.
#ifndef TAVI_HOST_SAFE_OUTPUT_H
#define TAVI_HOST_SAFE_OUTPUT_H

#include <string>

namespace TAVIHost {

// Makes SIGINT, SIGTERM, SIGHUP and SIGQUIT remove the temporary file of
// the OutputFile begun last (if one is being written), then end the program
// by that signal as it would have ended: so an interrupted run leaves no
// hidden file behind and every earlier target as it was. Main thread,
// before the signals matter.
void removeOutputOnSignals();

class OutputFile {
public:
    enum Status {
        Ok,
        Exists,      // something is at the target and replacing was not asked for
        NotRegular,  // the target is a link, pipe, directory or device
        Failed,      // a system call failed: error() says which and why
    };

    OutputFile();
    ~OutputFile();  // abandon()
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // Checks the target and creates the temporary file (close-on-exec; mode
    // 0644 less the umask, or, replacing an earlier file, that file's
    // permission bits and, where the process may set it, its owner).
    // `replace`: an existing regular file may be replaced at commit;
    // otherwise any existing target is Exists.
    Status begin(const std::string& target, bool replace);
    // The temporary file's descriptor while begun, -1 otherwise. It stays
    // this object's: a writer on it must not close it.
    int descriptor() const { return fd_; }
    // Ends writing: flushes to disk when an earlier file is being replaced,
    // closes, and moves the temporary file to the target (without replace,
    // only if the target is still free: Exists otherwise). On any failure
    // the temporary file is removed and the target is untouched.
    Status commit();
    // Closes and removes the temporary file; harmless when not begun.
    void abandon();

    // A message for the last Failed ("PATH: reason"), empty otherwise.
    const std::string& error() const { return error_; }
    const std::string& target() const { return target_; }

private:
    Status fail(const std::string& path, int error);

    int fd_;
    bool replace_;
    bool replacing_;  // an earlier regular file stood at the target at begin
    std::string target_;
    std::string temporary_;
    std::string error_;
};

}  // namespace TAVIHost

#endif
