// The abstract file: windowed, buffered, seekable reading with optional
// byte-order reversal and descrambling, on top of four primitives that every
// file kind supplies (reallyOpen, reallyClose, reallyRead, reallySeek).
//
// Life cycle: construct -> [init] -> open -> read/seek/tell ... -> close ->
// (open again | destroy). close always runs its steps, also after a failed
// read; after an open that failed there is nothing to close (open has
// already released what it took). Destroying an open file closes it the
// same way (see ~File for what a subclass must do). A file is
// driven by one host thread at a time; only its file thread touches it
// besides, through the fill flags (written with release, read with acquire).
//
// Double buffering: after open (and, for a stream, before its first read or
// right after it), enableDoubleBuffer doubles the buffer and hands the fill
// of the next block to a file thread: one shared thread for ordinary files,
// one of its own for each network stream and CD device, ended by close.
// File::shutDown ends the file threads and the network and CD layers; it is
// refused while any file still holds a file thread or a CD drive.
#ifndef TAVI_FILE_H
#define TAVI_FILE_H

#include "tavi_list.h"
#include "tavi_memory.h"
#include "tavi_thread.h"

namespace TAVI {

class Metadata;
class File;

// A background thread that runs the fills of the double-buffered files in
// its list, one pass over the list per wake-up. Taken from TAVI::gGlobal's
// pool and constructed in place by File::getFileThread, given back by
// release; the library keeps every one in File::gFileThreadHead's list.
// Lock order: fileListCrit is held for a whole pass, and fills inside a
// pass may allocate, so it is taken before the pool's lock, never after.
class TAVI_EXPORT FileThread : public LinkedListNode {
public:
    enum KIND : int {
        FILETHREAD_NET = 3,     // a network stream (see getFileThread): its own thread
        FILETHREAD_CDDA = 4,    // a CD device: its own thread
        FILETHREAD_SHARED = 5,  // every other file: one thread for all
    };

    // Unlinked, not started, no lock, kind 0.
    FileThread();
    // Ends the object only; release gives it back.
    ~FileThread() override;

    // Makes the list lock, starts the worker ("TAVI file thread", wake-ups;
    // PRIORITY_HIGH for a network or CD thread, PRIORITY_NORMAL for the
    // shared one) and links this thread at the front of the list of all
    // file threads. Called by File::getFileThread.
    // RESULT_OK; RESULT_OUT_OF_MEMORY (lock, semaphore or thread), in which
    // case everything init took has been returned.
    TAVI_NODISCARD TAVI_RESULT init(int kind, bool exclusive);
    // Unlinks, stops and waits for the worker, frees the lock and returns the
    // object to the pool: do not touch it afterwards. Files still in its
    // list are not touched (close takes each file off first). Allocates
    // nothing. RESULT_OK; closeThread's failure, in which case the worker
    // may still be running on the object, which is then neither freed nor
    // listed (it is lost rather than freed under the worker).
    TAVI_NODISCARD TAVI_RESULT release();
    // One pass: the fill of every file in the list whose fill is pending, on
    // this thread, under fileListCrit; then the worker waits for its next
    // wake-up (each request signals one). RESULT_OK.
    TAVI_NODISCARD TAVI_RESULT threadFunc();

    Thread thread;                       // the worker
    bool active;                         // set once started and listed; cleared first by release; atomic
    LinkedListNode fileListHead;         // the files served, linked through their own node
    TAVI_OS_CRITICALSECTION* fileListCrit;
    int threadKind;                      // a KIND
    bool exclusive;                      // serves one file; released by that file's close
};

// The worker's cycle: runs threadFunc of the FileThread it is given.
TAVI_EXPORT void fileThreadFunc(void* fileThread);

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
    // A file still open: a running fill is waited for, the file leaves its
    // thread and the buffer is freed, as close does. reallyClose cannot
    // run here (the subclass is gone by now), so every file kind whose
    // primitives use its own members closes in its own destructor, as
    // NetFile and CddaFile do; a fill of such a file that runs during the
    // subclass's destruction would use destroyed members.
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
    // Optional, for a kind that knows what its source holds already (the
    // page cache, a socket's received bytes): up to `size` bytes at the
    // underlying position that are there now, never waiting for any;
    // RESULT_OK with *read 0 when nothing is. Otherwise as reallyRead. A
    // double-buffered reader tries it for the next block before it hands
    // the fill to the file thread, which then gets only the rest. The base
    // gives RESULT_UNSUPPORTED and 0 bytes: every fill goes to the thread.
    // Called only when the kind's constructor has set `readsNow`: a
    // subclass compiled against a header without this slot has a shorter
    // table of virtual functions, which the library must never index past.
    TAVI_NODISCARD virtual TAVI_RESULT reallyReadNow(void* buffer, unsigned int size, unsigned int* read);

    // Resets the record for a new open with this length and block size
    // (0 = unbuffered). Call only while the file is closed. RESULT_OK;
    // RESULT_INVALID_PARAM, nothing changed, for a file that holds a buffer
    // or a file thread (open and buffered, not closed yet).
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
    // Waits for a running fill (a network stream's receive is cut short
    // first, so this does not wait for the server), leaves the file thread,
    // closes the underlying file and frees the buffer. Allocates nothing.
    // reallyClose's result; when that is RESULT_OK, the failure of ending
    // the file's own thread (which is then left behind, see
    // FileThread::release).
    TAVI_NODISCARD TAVI_RESULT close();

    // Switches an open file to double buffering: blocks of `wanted` bytes
    // (at least 2048 and the current block size, cut to a multiple of the
    // current block size), two of them in the buffer, the next one filled by
    // the file's thread while the reader consumes the other; the first block
    // is filled here, on the caller's thread. A stream (not seekable) can
    // switch before its first read or when it has fetched exactly its first
    // block. Call on the thread that drives the file; other files may
    // switch or close on other threads at the same time (the list of file
    // threads has a lock of its own).
    // RESULT_OK (also for an unbuffered file, which is left alone);
    // RESULT_INVALID_PARAM for a file that is not open, is double-buffered
    // already, or is a stream at another point; RESULT_OUT_OF_MEMORY when
    // the buffer cannot grow or no thread can be had, in which case the
    // file stays single-buffered and reads on as before; the first fill's
    // failure when it delivered nothing (the file is then double-buffered,
    // and the failure stays reported until the next open; a fill that
    // failed after some bytes gives RESULT_OK, and the reads return the
    // failure once those bytes are read).
    TAVI_NODISCARD TAVI_RESULT enableDoubleBuffer(unsigned int wanted);
    // Sets fileThread: the shared thread for an ordinary name (made on first
    // use), a new exclusive thread for a network name (any address that
    // NetFile opens: "http://", "https://", "http:\\", "https:\\", any
    // letter case) or a CD device name, and for a NetFile or CddaFile whose
    // name the record does not keep (copyName cleared). A file that has a
    // thread keeps it.
    // The file holds the thread until close (File::shutDown is refused
    // meanwhile). RESULT_OK; RESULT_OUT_OF_MEMORY (no thread; fileThread
    // unchanged).
    TAVI_NODISCARD TAVI_RESULT getFileThread();
    // Ends the file layer: releases every file thread (newest first), shuts
    // down the network and CD layers and frees gFileCrit. The layer may be
    // used again afterwards. While a file holds a file thread (it was
    // switched to double buffering and is not closed yet), or a CD drive
    // is open (a CD file, buffered or not, that is not closed yet), the
    // shut-down is refused and changes nothing: close such files first.
    // Allocates nothing.
    // RESULT_OK; RESULT_INVALID_PARAM (refused, nothing changed); a
    // thread's release failure (that thread is lost, the rest is done).
    TAVI_NODISCARD static TAVI_RESULT shutDown();

    // Reads `count` elements of `size` bytes into `buffer`; *countRead (may be
    // null) gets whole elements delivered. RESULT_OK; RESULT_END_OF_FILE when
    // the request met the window's end or the data's end (a stream of
    // unknown length that goes on past the 32-bit window of 4294967295
    // bytes gives its primitive's failure there instead, after every byte
    // of the window); RESULT_FILE_BAD
    // when the position is past the window; RESULT_INVALID_PARAM for a null
    // buffer, size 0, a total above 2^31 - 1 (wrapped or not), a file that is
    // not open, or an unbuffered file that is not seekable; a primitive's
    // failure. A failed fill, direct read or buffer reset leaves the
    // underlying position unknown, so it stays reported by every later
    // read until the next open; the bytes a failed fill did deliver are
    // read first (a read that reaches the failure counts them). Bytes that
    // a direct read received together with RESULT_END_OF_FILE are in
    // `buffer` but not counted.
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
    // Head of the list of all file threads, newest first.
    static LinkedListNode gFileThreadHead;

    // The record shared with the host; field order and widths are fixed.
    // While a double-buffered file's fill runs on its file thread, the
    // thread writes deliveredEnd, carriedBytes, fillPosition,
    // percentBuffered, flipResult, flipPending, flipBusy and, for a stream
    // without a length, length, openedLength and reportedLength: a host that
    // looks at them meanwhile reads them atomically (acquire loads), as the
    // library does.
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
    // This library's own, in padding of the record (no offset moves): a
    // reader that waits for a running fill queues the next block here, so
    // the file thread goes on with it without a wake-up. 0 none, 1 queued
    // by the reader, 2 taken by the thread.
    unsigned char fillChain;
    // Also in padding: set by the constructor of a kind that overrides
    // reallyReadNow (see there); cleared by File's constructor, kept by init.
    bool readsNow;
    FileThread* fileThread;
    UserFileCallbacks* userCallbacks;
    bool seekable;
    unsigned char* buffer;

private:
    // Until no fill runs, or (`until` above 0) D has reached `until`.
    TAVI_HIDDEN void waitForFill(bool reader, unsigned int until = 0);
    TAVI_HIDDEN bool queueNextFill();
    // A stream whose length is not known yet (a wrapped window length is not).
    TAVI_HIDDEN bool lengthUndetermined() const;
    TAVI_HIDDEN void fixStreamLength(unsigned int end);
    TAVI_HIDDEN void finishBytes(unsigned char* bytes, unsigned int size, unsigned int done);
    // `length` is loaded atomically: a file thread may fix it meanwhile.
    TAVI_HIDDEN unsigned int windowEnd() const { return __atomic_load_n(&length, __ATOMIC_ACQUIRE) + startOffset; }
    TAVI_HIDDEN int computePercent() const;
    TAVI_HIDDEN void requestNextBlock();
    TAVI_HIDDEN bool fillNow();
    TAVI_HIDDEN bool fetchedToTheEnd() const;
    TAVI_HIDDEN bool dataBeforeFailure() const;
    // R as a 64-bit position: a stream's request of the last block of the
    // 32-bit window leaves R at 2^32, which the field holds as 0.
    TAVI_HIDDEN unsigned long long requestedEndOf() const;
    TAVI_HIDDEN TAVI_RESULT leaveFileThread();
    // Close's first step, also the base destructor's: raises cancelFlip,
    // cuts a network fill's wait short, waits for the fill and leaves the
    // file thread. RESULT_OK; the thread's release failure.
    TAVI_HIDDEN TAVI_RESULT stopFills();
};

}  // namespace TAVI

// Stores the disk-busy flag. RESULT_OK; RESULT_INVALID_PARAM for null.
TAVI_NODISCARD TAVI_EXPORT TAVI_RESULT TAVI_File_GetDiskBusy(int* busy);
// Any thread, any time (also before the host has a pool). Non-zero enters
// gFileCrit (blocking) then raises the flag; zero lowers it and leaves.
// Recursive on one thread: each non-zero call needs its zero call. RESULT_OK.
TAVI_NODISCARD TAVI_EXPORT TAVI_RESULT TAVI_File_SetDiskBusy(int busy);

#endif
