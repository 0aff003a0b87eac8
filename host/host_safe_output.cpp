// Output files written aside and moved into place once complete.
#include "host_safe_output.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace TAVIHost {

namespace {

// Attempts at a free temporary name before giving up: names carry the
// process id and a counter, so only leftovers of this same process id from
// an earlier run can be in the way.
const int kNameAttempts = 100;
// The target's name is shortened in the temporary name so that the prefix
// and suffix still fit in a directory entry (NAME_MAX is 255).
const size_t kBaseInTemporary = 200;

// The temporary file a signal handler removes: the one of the OutputFile
// begun last (the program writes one file at a time). Written only while
// gTemporarySet is 0, so the handler never reads a half-copied name.
char gTemporary[PATH_MAX];
volatile sig_atomic_t gTemporarySet = 0;

void setSignalTemporary(const std::string& name) {
    gTemporarySet = 0;
    if (name.size() >= sizeof gTemporary) return;  // cannot happen: open took it
    std::memcpy(gTemporary, name.c_str(), name.size() + 1);
    gTemporarySet = 1;
}

void clearSignalTemporary() { gTemporarySet = 0; }

extern "C" void removeTemporaryAndDie(int signo) {
    // unlink, signal and raise are async-signal-safe.
    if (gTemporarySet) ::unlink(gTemporary);
    signal(signo, SIG_DFL);
    raise(signo);
}

}  // namespace

void removeOutputOnSignals() {
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = removeTemporaryAndDie;
    sigemptyset(&action.sa_mask);
    for (int signo : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&action.sa_mask, signo);
    for (int signo : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaction(signo, &action, nullptr);
}

OutputFile::OutputFile() : fd_(-1), replace_(false), replacing_(false) {}

OutputFile::~OutputFile() { abandon(); }

OutputFile::Status OutputFile::fail(const std::string& path, int error) {
    error_ = path + ": " + std::strerror(error);
    return Failed;
}

OutputFile::Status OutputFile::begin(const std::string& target, bool replace) {
    abandon();
    error_.clear();
    target_ = target;
    replace_ = replace;
    replacing_ = false;

    // lstat, not stat: a link is judged as itself, never by what it names.
    struct stat st;
    mode_t mode = 0644;
    if (lstat(target.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode)) return NotRegular;
        if (!replace) return Exists;
        replacing_ = true;
        // The replacement takes the earlier file's place, so it takes its
        // permissions too (a private file stays private, from creation on).
        mode = st.st_mode & 0777;
    } else if (errno != ENOENT) {
        return fail(target, errno);
    }

    size_t slash = target.rfind('/');
    std::string dir = slash == std::string::npos ? std::string(".") : target.substr(0, slash == 0 ? 1 : slash);
    std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    if (base.size() > kBaseInTemporary) base.resize(kBaseInTemporary);
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        std::string name = dir + "/." + base + ".part-" + std::to_string(getpid()) + "-" + std::to_string(attempt);
        int fd;
        // The file is made and named for the signal handler with the
        // signals held: one that came in between would leave it behind.
        sigset_t hold, previous;
        sigemptyset(&hold);
        for (int signo : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&hold, signo);
        pthread_sigmask(SIG_BLOCK, &hold, &previous);
        do {
            fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        } while (fd < 0 && errno == EINTR);
        const int openError = errno;
        if (fd >= 0) setSignalTemporary(name);
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        errno = openError;
        if (fd >= 0 && replacing_) {
            // As writing into the earlier file did: its bits without the
            // umask, and its owner where this process may give files away.
            // Best effort: where either is refused (another user's file, a
            // file system without owners) the file is still written, and
            // never more open than `mode`.
            int kept = fchmod(fd, mode);
            kept |= fchown(fd, st.st_uid, st.st_gid);
            (void)kept;
        }
        if (fd >= 0) {
            fd_ = fd;
            temporary_ = name;
            return Ok;
        }
        // Messages name the target, the name the user knows.
        if (errno != EEXIST) return fail(target, errno);
    }
    return fail(target, EEXIST);
}

OutputFile::Status OutputFile::commit() {
    if (fd_ < 0) {
        error_ = target_ + ": not begun";
        return Failed;
    }
    // Replacing an earlier file: the new contents reach the disk before the
    // name moves, so a crash leaves one whole file or the other.
    if (replacing_ && fsync(fd_) != 0) {
        Status s = fail(target_, errno);
        abandon();
        return s;
    }
    // Not retried on EINTR: on Linux the descriptor is gone either way.
    int closed = ::close(fd_);
    int closeError = errno;
    fd_ = -1;
    if (closed != 0) {
        Status s = fail(target_, closeError);
        abandon();
        return s;
    }

    if (replace_) {
        // rename replaces a link or anything else that took the target's
        // place since begin as a name, never writing through it.
        if (rename(temporary_.c_str(), target_.c_str()) != 0) {
            Status s = fail(target_, errno);
            abandon();
            return s;
        }
        temporary_.clear();
        clearSignalTemporary();
        return Ok;
    }
    // Without replace the move must not take a name that appeared meanwhile.
    if (renameat2(AT_FDCWD, temporary_.c_str(), AT_FDCWD, target_.c_str(), RENAME_NOREPLACE) == 0) {
        temporary_.clear();
        clearSignalTemporary();
        return Ok;
    }
    int error = errno;
    if (error == EINVAL || error == ENOSYS || error == ENOTSUP) {
        // A file system without the no-replace rename: a hard link fails
        // the same way on an existing name.
        if (link(temporary_.c_str(), target_.c_str()) == 0) {
            abandon();  // removes the temporary name; the target keeps the file
            return Ok;
        }
        error = errno;
    }
    abandon();
    if (error == EEXIST) return Exists;
    return fail(target_, error);
}

void OutputFile::abandon() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    if (!temporary_.empty()) {
        clearSignalTemporary();
        ::unlink(temporary_.c_str());
        temporary_.clear();
    }
}

}  // namespace TAVIHost
