// The abstract file: windowed, buffered, seekable reading with optional
// byte-order reversal and descrambling, on top of four primitives that every
// file kind supplies (reallyOpen, reallyClose, reallyRead, reallySeek).
//
// Life cycle: construct -> [init] -> open -> read/seek/tell ... -> close ->
// (open again | destroy). close always runs its steps, also after a failed
// read, and returns reallyClose's result; after an open that failed there is
// nothing to close (open has already released what it took). A file is
// driven by one host thread at a time; only its file thread touches it
// besides, through the fill flags (written with release, read with acquire).
#ifndef TAVI_FILE_H
#define TAVI_FILE_H

#include "tavi_list.h"
#include "tavi_memory.h"

namespace TAVI {

class Metadata;
class FileThread;

// Observers of a file's traffic, set from outside the library. Any entry may
// be null; results are never examined.
struct UserFileCallbacks {
    // After a successful reallyOpen; may change *size (reportedLength),
    // *handle and *context.
    TAVI_RESULT (*userOpen)(const char* name, int flag, unsigned int* size, void** handle, void** context);
    // After reallyClose.
    TAVI_RESULT (*userClose)(void* handle, void* context);
    // After every reallyRead, with the bytes that call delivered.
    TAVI_RESULT (*userRead)(void* handle, void* buffer, unsigned int count, unsigned int* countOut, void* context);
    // After every reallySeek made by seek or the buffer reset.
    TAVI_RESULT (*userSeek)(void* handle, unsigned int position, void* context);
};

class TAVI_EXPORT File : public LinkedListNode {
public:
    // Unlinked node, then init(0, gBufferSize).
    File();
    // Releases nothing: close before destroying.
    ~File() override;

    // Base: RESULT_TAG_NOT_FOUND, *metadata untouched.
    TAVI_NODISCARD virtual TAVI_RESULT getMetadata(Metadata** metadata);
    // Stores `length`. RESULT_OK; RESULT_INVALID_PARAM for null.
    TAVI_NODISCARD virtual TAVI_RESULT getSize(unsigned int* size);

    // The primitives a subclass supplies:
    // reallyOpen: *size holds the length given to open; store the underlying
    //   size (0xFFFFFFFF when unknown) and stand at position 0. Any result
    //   other than RESULT_OK aborts open.
    // reallyRead: up to `size` bytes at the underlying position; RESULT_OK
    //   (at least one byte when size > 0), RESULT_END_OF_FILE at the end of
    //   the data (possibly with bytes), or a failure code.
    // reallySeek: absolute position, startOffset included; called only when
    //   `seekable` is set.
    TAVI_NODISCARD virtual TAVI_RESULT reallyOpen(const char* name, unsigned int* size) = 0;
    TAVI_NODISCARD virtual TAVI_RESULT reallyClose() = 0;
    TAVI_NODISCARD virtual TAVI_RESULT reallyRead(void* buffer, unsigned int size, unsigned int* read) = 0;
    TAVI_NODISCARD virtual TAVI_RESULT reallySeek(unsigned int position) = 0;

    // Resets the record for a new open with this length and block size
    // (0 = unbuffered). Call only while the file is closed. RESULT_OK.
    TAVI_NODISCARD TAVI_RESULT init(unsigned int length, int blockSize);
    // Opens through reallyOpen. `length` 0 takes the reported size; `key`
    // (may be null, at most 32 bytes used) turns descrambling on.
    // RESULT_OK; RESULT_OUT_OF_MEMORY (buffer; reallyOpen not called);
    // RESULT_INVALID_PARAM for an unbuffered file that is not seekable, or a
    // file that is already open (it holds a buffer); reallyOpen's failure
    // (buffer released, name unchanged).
    // A stream without a length (reallyOpen reports 0xFFFFFFFF) gets its
    // length from the read that meets its end, that read's bytes included.
    // Call on the host thread that drives the file.
    TAVI_NODISCARD TAVI_RESULT open(const char* name, unsigned int length, bool flag, const char* key);
    // Waits for a running fill, leaves the file thread, closes the
    // underlying file and frees the buffer. reallyClose's result.
    TAVI_NODISCARD TAVI_RESULT close();

    // Reads `count` elements of `size` bytes into `buffer`; *countRead (may be
    // null) gets whole elements delivered. RESULT_OK; RESULT_END_OF_FILE when
    // the request met the window's end or the data's end; RESULT_FILE_BAD
    // when the position is past the window; RESULT_INVALID_PARAM for a null
    // buffer, size 0, a total above 2^31 - 1 (wrapped or not), a file that is
    // not open, or an unbuffered file that is not seekable; a primitive's
    // failure. A failed fill, direct read or buffer reset leaves the
    // underlying position unknown, so it stays reported by every later
    // read until the next open. Bytes that a direct read received together
    // with RESULT_END_OF_FILE are in `buffer` but not counted.
    TAVI_NODISCARD TAVI_RESULT read(void* buffer, unsigned int size, unsigned int count, unsigned int* countRead);
    // mode 0 from the window start, 1 from the current position, 2 from the
    // window end; targets past the end clip (to 0 for negative offsets).
    // RESULT_OK; RESULT_INVALID_PARAM for another mode; RESULT_SEEK_FAILED
    // when a stream cannot reach the target; reallySeek's failure (unbuffered).
    TAVI_NODISCARD TAVI_RESULT seek(int offset, int mode);
    // Position relative to the window start. RESULT_INVALID_PARAM for null.
    TAVI_NODISCARD TAVI_RESULT tell(unsigned int* position);
    // Moves the window start; follow it with a seek. RESULT_OK.
    TAVI_NODISCARD TAVI_RESULT setStartOffset(unsigned int offset);
    TAVI_NODISCARD TAVI_RESULT getStartOffset(unsigned int* offset);
    // Stores the address of `name` itself (no copy). RESULT_OK.
    TAVI_NODISCARD TAVI_RESULT getName(char** name);
    // Copies at most 255 characters. RESULT_INVALID_PARAM for null.
    TAVI_NODISCARD TAVI_RESULT setName(char* name);

    // One element through read; the out value is cleared first, so a short
    // read stores the bytes that came and zeros for the rest. 2- and 4-byte
    // readers honour swapBytes. read's result.
    TAVI_NODISCARD TAVI_RESULT getByte(unsigned char* value);
    TAVI_NODISCARD TAVI_RESULT getByte(unsigned short* value);
    TAVI_NODISCARD TAVI_RESULT getByte(unsigned int* value);
    TAVI_NODISCARD TAVI_RESULT getByte(signed char* value);
    TAVI_NODISCARD TAVI_RESULT getByte(short* value);
    TAVI_NODISCARD TAVI_RESULT getByte(int* value);
    TAVI_NODISCARD TAVI_RESULT getWord(unsigned short* value);
    TAVI_NODISCARD TAVI_RESULT getWord(unsigned int* value);
    TAVI_NODISCARD TAVI_RESULT getWord(short* value);
    TAVI_NODISCARD TAVI_RESULT getWord(int* value);
    TAVI_NODISCARD TAVI_RESULT getDword(unsigned int* value);
    TAVI_NODISCARD TAVI_RESULT getDword(int* value);

    // The buffer engine, public because the file thread drives it.
    // Refill check: makes the block holding currentPosition present (on the
    // reader's thread). A failed fill or reset is returned until the next
    // open; RESULT_INVALID_PARAM when the file has no buffer.
    TAVI_NODISCARD TAVI_RESULT checkBufferedStatus();
    // Fill: one block into the buffer at fillPosition, on the reader's
    // thread or the file thread; keeps deliveredEnd exact and fixes the
    // length of a stream without one at its end. RESULT_OK, END_OF_FILE,
    // reallyRead's failure (also kept in flipResult), RESULT_INVALID_PARAM
    // when there is no block to fill.
    TAVI_NODISCARD TAVI_RESULT flip();
    // Reset: realigns buffer and underlying file on currentPosition (waits
    // for a running fill first). reallySeek's result; a failure stays in
    // flipResult, since the underlying position is then unknown.
    TAVI_NODISCARD TAVI_RESULT seekAndReset();

    // Block size of new files (2048 at load).
    static int gBufferSize;
    // Disk-busy flag, bracketed by gFileCrit.
    static int gFileBusy;
    // Null at load. The first TAVI_File_SetDiskBusy(non-zero) points it, by
    // compare-and-swap, at a lock in the library's static storage, unless
    // the host has set a critical section of its own here first. That lock
    // belongs to no pool (it needs none, and outlives any pool closed
    // after it was used); freeing it (TAVI_OS_CriticalSection_Free, as the
    // file layer's shut-down does before clearing this) does nothing, and
    // the next bracket points here again.
    static TAVI_OS_CRITICALSECTION* gFileCrit;
    // Exported for the host; the library never reads or writes it.
    static bool gUsesUserCallbacks;

    // The record shared with the host; field order and widths are fixed.
    unsigned int length;          // readable bytes in the window; 0xFFFFFFFF = not yet known
    unsigned int openedLength;    // window length fixed at open
    unsigned int reportedLength;  // size the underlying file reported
    bool copyName;
    void* userContext;
    void* userHandle;
    bool openFlag;
    int typeCode;                 // for subclasses; the base neither sets nor reads it
    char name[256];
    char key[32];                 // not NUL-terminated when 32 bytes long
    int keyLength;                // 0 = no descrambling
    int keyPosition;
    unsigned int bufferPosition;
    unsigned int bufferSize;      // one block, two when double buffered, 0 unbuffered
    unsigned int carriedBytes;
    unsigned int blockSize;
    unsigned int fillPosition;
    unsigned int currentPosition; // startOffset included
    unsigned int requestedEnd;
    unsigned int deliveredEnd;
    unsigned int startOffset;
    bool swapBytes;
    bool flipBusy;
    bool readerWaiting;
    bool cancelFlip;
    int percentBuffered;
    int flipResult;
    bool flipPending;
    FileThread* fileThread;
    UserFileCallbacks* userCallbacks;
    bool seekable;
    unsigned char* buffer;

private:
    TAVI_HIDDEN void waitForFill(bool reader);
    // A stream whose length is not known yet (a wrapped window length is not).
    TAVI_HIDDEN bool lengthUndetermined() const { return length == 0xFFFFFFFFu && reportedLength == 0xFFFFFFFFu; }
    TAVI_HIDDEN void fixStreamLength(unsigned int end);
    TAVI_HIDDEN void finishBytes(unsigned char* bytes, unsigned int size, unsigned int done);
    TAVI_HIDDEN unsigned int windowEnd() const { return length + startOffset; }
    TAVI_HIDDEN int computePercent() const;
};

}  // namespace TAVI

// Stores the disk-busy flag. RESULT_OK; RESULT_INVALID_PARAM for null.
TAVI_NODISCARD TAVI_EXPORT TAVI_RESULT TAVI_File_GetDiskBusy(int* busy);
// Any thread, any time (also before the host has a pool). Non-zero enters
// gFileCrit (blocking) then raises the flag; zero lowers it and leaves.
// Recursive on one thread: each non-zero call needs its zero call. RESULT_OK.
TAVI_NODISCARD TAVI_EXPORT TAVI_RESULT TAVI_File_SetDiskBusy(int busy);

#endif
