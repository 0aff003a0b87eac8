// The host engine's disk file over POSIX descriptors.
// Positions up to 4 GiB also in the 32-bit build.
#define _FILE_OFFSET_BITS 64
#include "host_disk_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace TAVIHost {

namespace {

// The one place where open's errno becomes a result code.
TAVI_RESULT openFailure(int error) {
    switch (error) {
    case EMFILE:
    case ENFILE:
    case ENOMEM: return RESULT_OUT_OF_MEMORY;
    default: return RESULT_FILE_NOT_FOUND;
    }
}

}  // namespace

DiskFile::DiskFile() : fd_(-1), position_(0), nowaitRefused_(false) { readsNow = true; }

DiskFile::~DiskFile() {
    if (fd_ >= 0) ::close(fd_);
}

TAVI_RESULT DiskFile::reallyOpen(const char* name, unsigned int* size) {
    if (!name || !size) return RESULT_INVALID_PARAM;
    if (fd_ >= 0) return RESULT_INVALID_PARAM;
    int fd;
    do {
        fd = ::open(name, O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return openFailure(errno);

    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return RESULT_FILE_NOT_FOUND;
    }
    // The file record holds 32-bit positions and 0xFFFFFFFF means "no
    // length": a file that large cannot be windowed.
    if (static_cast<unsigned long long>(st.st_size) >= 0xFFFFFFFFull) {
        ::close(fd);
        return RESULT_FILE_BAD;
    }
    fd_ = fd;
    position_ = 0;
    nowaitRefused_ = false;
    *size = static_cast<unsigned int>(st.st_size);
    return RESULT_OK;
}

TAVI_RESULT DiskFile::reallyClose() {
    if (fd_ < 0) return RESULT_INVALID_PARAM;
    // Not retried on EINTR: on Linux the descriptor is gone either way.
    int r = ::close(fd_);
    fd_ = -1;
    return r == 0 ? RESULT_OK : RESULT_FILE_BAD;
}

TAVI_RESULT DiskFile::reallyRead(void* buffer, unsigned int size, unsigned int* read) {
    unsigned int got = 0;
    TAVI_RESULT result = RESULT_OK;
    if (fd_ < 0 || (!buffer && size != 0)) {
        result = fd_ < 0 ? RESULT_FILE_BAD : RESULT_INVALID_PARAM;
    } else {
        unsigned char* out = static_cast<unsigned char*>(buffer);
        // pread may come back short before the end (signals, huge
        // requests); only a return of 0 is the end of the file.
        while (got < size) {
            ssize_t n = ::pread(fd_, out + got, size - got, static_cast<off_t>(position_) + got);
            if (n > 0) {
                got += static_cast<unsigned int>(n);
            } else if (n == 0) {
                result = RESULT_END_OF_FILE;
                break;
            } else if (errno != EINTR) {
                result = RESULT_FILE_BAD;
                break;
            }
        }
        position_ += got;
    }
    if (read) *read = got;
    return result;
}

TAVI_RESULT DiskFile::reallyReadNow(void* buffer, unsigned int size, unsigned int* read) {
    if (read) *read = 0;
    if (fd_ < 0) return RESULT_FILE_BAD;
    if (!buffer && size != 0) return RESULT_INVALID_PARAM;
    if (nowaitRefused_ || size == 0) return RESULT_OK;
    unsigned int got = 0;
    TAVI_RESULT result = RESULT_OK;
    while (got < size) {
        struct iovec part = {static_cast<unsigned char*>(buffer) + got, size - got};
        ssize_t n = ::preadv2(fd_, &part, 1, static_cast<off_t>(position_) + got, RWF_NOWAIT);
        if (n > 0) {
            got += static_cast<unsigned int>(n);
        } else if (n == 0) {
            result = RESULT_END_OF_FILE;
            break;
        } else if (errno == EAGAIN) {
            break;  // the rest is not cached: the file thread reads it
        } else if (errno == EOPNOTSUPP || errno == ENOSYS || errno == EINVAL) {
            nowaitRefused_ = true;  // the kernel or file system cannot tell
            break;
        } else if (errno != EINTR) {
            result = RESULT_FILE_BAD;
            break;
        }
    }
    position_ += got;
    if (read) *read = got;
    return result;
}

TAVI_RESULT DiskFile::reallySeek(unsigned int position) {
    if (fd_ < 0) return RESULT_FILE_BAD;
    position_ = position;
    return RESULT_OK;
}

}  // namespace TAVIHost
