// The host engine's disk file: TAVI::File over a file on disk.
//
// Keeps the primitives' contract of TAVI::File: reallyOpen reports the size
// and stands at byte 0; reallyRead gives RESULT_END_OF_FILE (with whatever
// bytes remained) when a read meets the end; seeks beyond the end succeed
// and the next read gives RESULT_END_OF_FILE with 0 bytes. Reads are
// positioned (pread), so a seek costs no system call; reallyReadNow takes
// only what the page cache holds, so a double-buffered reader of a cached
// file fills its next block itself instead of handing it over.
//
// Threads: like any TAVI::File, driven by one thread at a time.
// Results: RESULT_FILE_NOT_FOUND (cannot be opened, or not a regular file);
// RESULT_FILE_BAD (4 GiB or more, a read error, or not open);
// RESULT_INVALID_PARAM (null name or out pointer, reallyClose when not open).
#ifndef TAVI_HOST_DISK_FILE_H
#define TAVI_HOST_DISK_FILE_H

#include "tavi_file.h"

namespace TAVIHost {

class DiskFile : public TAVI::File {
public:
    DiskFile();
    // Closes a descriptor that was left open (the host's own resource; the
    // library's pool is not touched).
    ~DiskFile() override;

    TAVI_NODISCARD TAVI_RESULT reallyOpen(const char* name, unsigned int* size) override;
    TAVI_NODISCARD TAVI_RESULT reallyClose() override;
    TAVI_NODISCARD TAVI_RESULT reallyRead(void* buffer, unsigned int size, unsigned int* read) override;
    TAVI_NODISCARD TAVI_RESULT reallySeek(unsigned int position) override;
    // What the page cache holds at the position, without waiting for the
    // disk (RWF_NOWAIT); 0 bytes and RESULT_OK when the next byte is not
    // cached. A kernel without RWF_NOWAIT makes it give 0 bytes for good.
    TAVI_NODISCARD TAVI_RESULT reallyReadNow(void* buffer, unsigned int size, unsigned int* read) override;

    // The descriptor, or -1 while closed.
    int descriptor() const { return fd_; }

private:
    int fd_;
    unsigned int position_;
    bool nowaitRefused_;
};

}  // namespace TAVIHost

#endif
