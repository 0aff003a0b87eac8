// tavi_file: the abstract file and its buffer engine.
//
// Divisions, in order:
//   1. Globals and the disk-busy bracket.
//   2. File threads, the hand-off and the layer's shut-down.
//   3. Construction, open and close.
//   4. Positions: seek, tell, the window start, the name, the size.
//   5. Reading: read, byte order, descrambling, the typed readers.
//   6. The buffer engine: refill check, fill, reset.
//
// Positions are unsigned 32-bit file positions, startOffset included; B is
// blockSize, S bufferSize, P currentPosition, R requestedEnd, D
// deliveredEnd. What the single-buffered engine (S == B > 0) keeps true
// between calls, and every path below relies on:
//   - the underlying file stands at R;
//   - when R is a multiple of B and R >= B, the buffer holds the block
//     [R - B, R), whose bytes up to D were delivered (D < R only after a
//     fill that met the end of the data);
//   - R off the block grid means the buffer holds nothing usable (a direct
//     read came back short): the next refill check realigns with the reset;
//   - D is exact: it is the position just past the last byte delivered by
//     reallyRead, whichever path asked for it. So percentBuffered, and the
//     length that a stream without a length gets at its end, are right
//     also for fills run on the reader's thread.
// Double-buffered (S == 2B, a file thread): after every refill check the
// buffer holds the pair [R - 2B, R) (less at the start), and P lies in it:
//   - P in the older block [R - 2B, R - B): the fill of [R - B, R) may be
//     running on the file thread; the older block is whole, or the data
//     ended in it (then D marks the end and the newer block is empty);
//   - P in the newer block [R - B, R): no fill is running, and the block's
//     bytes end at D (D < R only where the data ended: nothing more is
//     fetched then);
//   - wherever D < R with no fill running, no byte at or past D is data;
//   - the older block of a pair is never one that the buffer no longer
//     holds: a fill on the reader's thread at or past R (a reset's among
//     them) is followed at once by the other block of the pair: filled,
//     requested, or left empty where the data ended (a stream asked for its
//     whole window stops there: it never reset, so its older block is still
//     the one before).
// Fields that the file thread writes while the reader may look (D, the
// carried bytes, the length fields, the fill result and percentage, the
// flags) and P, which the thread reads for the percentage, are accessed
// atomically, with the widths and offsets of the shared record.
//
// Who waits on what, and who wakes whom (nothing spins, nothing polls):
//   - A file thread sleeps on its wake semaphore. Every hand-off
//     (requestNextBlock) signals it once; the thread wakes, makes one pass
//     over its files, fills each pending block and goes back to the
//     semaphore. Its close (release) signals it a last time.
//   - The reader hands a block over only after taking what the source
//     holds already (reallyReadNow, on the reader's thread): a block that
//     came whole is never handed over, so a fast source costs no wake-up;
//     the thread fills the rest, after the carried bytes.
//   - A thread that must wait for a running fill (the reader at a block
//     whose fill runs; close, a reset, a switch or a new window start on
//     the host's thread) sleeps on a wait word of a static bucket chosen by
//     the file's address (waitForFill). The fill's end (endFill, on
//     whichever thread filled) clears flipBusy, then wakes the bucket's
//     sleepers only if it has any, so a fill nobody waits for makes no
//     system call. After clearing flipBusy the filler touches only the
//     bucket: the file may be closed and freed from then on.
//   - A reader that enters a block whose fill still runs queues the block
//     after it first (fillChain 1, queueNextFill), then sleeps until D
//     reaches the end of its block. The thread, finding the queue when the
//     block comes whole, takes it (fillChain 2), wakes the reader for its
//     block (wakeForBlock, flipBusy stays up) and goes on with the next
//     block in the same pass: a source slower than its reader is never
//     left idle waiting for the reader to wake up and hand over. A block
//     that ends short, fails or is cancelled is not followed, and the
//     reader, finding its queue untaken (it withdraws it), goes on as if
//     it had not queued. A shared thread leaves the queue likewise when
//     another of its files has a fill pending, and after a few blocks in
//     one pass: the pass holds the thread's list lock, which a switch or a
//     close of another file on that thread takes.
#include "tavi_file.h"

#include <cstring>
#include <new>

#include "tavi_file_cdda.h"
#include "tavi_file_net.h"
#include "tavi_internal.h"
#include "tavi_os_cdda.h"
#include "tavi_string.h"

namespace TAVI {

namespace {

const char kModule[] = "tavi_file";
const unsigned int kMaxKey = 32;
// Where a thread that waits for a fill sleeps: a wait word per bucket,
// files spread over the buckets by address. The fill that ends looks at
// the bucket's sleepers after it has cleared flipBusy and changes the word
// and wakes them only when there are any, so a fill nobody waits for costs
// no system call. A bucket shared by two files only wakes a sleeper that
// then finds its own fill still busy and sleeps again. The buckets are
// static: a fill touches nothing of its file after clearing flipBusy (the
// file may be closed and freed from then on), only its bucket.
struct alignas(64) FillEvent {
    int sequence;  // changed by every wake-up
    int sleepers;  // threads between their look at flipBusy and their wake-up
};
const unsigned int kFillEvents = 64;
FillEvent gFillEvents[kFillEvents];

FillEvent& fillEventOf(const File* file) {
    const unsigned long address = reinterpret_cast<unsigned long>(file);
    return gFillEvents[((address >> 6) ^ (address >> 13)) % kFillEvents];
}

// The end of a fill: flipBusy drops, and whoever sleeps on the file's
// bucket is woken. The store and the load of the sleepers pair with the
// sleeper's increment and its look at flipBusy (all sequentially
// consistent): either the sleeper sees the flag low, or the fill sees the
// sleeper and wakes it.
void endFill(File* file) {
    FillEvent& event = fillEventOf(file);
    __atomic_store_n(&file->flipBusy, false, __ATOMIC_SEQ_CST);
    if (__atomic_load_n(&event.sleepers, __ATOMIC_SEQ_CST) != 0) {
        __atomic_fetch_add(&event.sequence, 1, __ATOMIC_SEQ_CST);
        osWakeWord(&event.sequence);
    }
}

// A block of a chain is whole and the fill goes on with the next: flipBusy
// stays up, and a reader that waits for the block (for D) is woken. The
// fence orders the store of D before the look at the sleepers, as endFill's
// store of flipBusy.
void wakeForBlock(File* file) {
    FillEvent& event = fillEventOf(file);
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    if (__atomic_load_n(&event.sleepers, __ATOMIC_SEQ_CST) != 0) {
        __atomic_fetch_add(&event.sequence, 1, __ATOMIC_SEQ_CST);
        osWakeWord(&event.sequence);
    }
}

// Blocks that one pass of a shared thread fills for a reader's queue
// before it lets the others in: the pass holds the thread's list lock,
// which a file switching or closing on that thread must take.
const unsigned int kQueuedPerPass = 8;

// Whether the file thread, in its pass, leaves a queued block of `file` to
// the reader's hand-off: on a shared thread, when another file has a fill
// pending or the pass has gone on for long enough. Only for a queued block
// (fillChain 1), which only the thread's pass fills, under its list lock.
bool queueMustWait(const File* file, unsigned int queuedSoFar) {
    const FileThread* thread = file->fileThread;
    if (!thread || thread->exclusive) return false;
    if (queuedSoFar >= kQueuedPerPass) return true;
    for (const LinkedListNode* node = thread->fileListHead.next; node != &thread->fileListHead; node = node->next)
        if (node != file && __atomic_load_n(&static_cast<const File*>(node)->flipPending, __ATOMIC_ACQUIRE)) return true;
    return false;
}

// Block and buffer sizes are powers of two almost always; a mask saves
// the division on the paths every read takes.
inline unsigned int modulo(unsigned int value, unsigned int size) {
    return (size & (size - 1)) == 0 ? value & (size - 1) : value % size;
}

inline int loadInt(const int& value) { return __atomic_load_n(&value, __ATOMIC_ACQUIRE); }
inline void storeInt(int& value, int v) { __atomic_store_n(&value, v, __ATOMIC_RELEASE); }

// Bit 0 exchanges with bit 7, 1 with 6, 2 with 5, 3 with 4.
struct BitReversal {
    unsigned char table[256];
    constexpr BitReversal() : table() {
        for (int i = 0; i < 256; ++i) {
            int r = 0;
            for (int b = 0; b < 8; ++b)
                if (i & (1 << b)) r |= 0x80 >> b;
            table[i] = static_cast<unsigned char>(r);
        }
    }
};
constexpr BitReversal kReverse;

}  // namespace

// --- 1. Globals and the disk-busy bracket.

int File::gBufferSize = 2048;
int File::gFileBusy = 0;
TAVI_OS_CRITICALSECTION* File::gFileCrit = nullptr;
bool File::gUsesUserCallbacks = false;

}  // namespace TAVI

TAVI_RESULT TAVI_File_GetDiskBusy(int* busy) {
    if (!busy) return RESULT_INVALID_PARAM;
    *busy = __atomic_load_n(&TAVI::File::gFileBusy, __ATOMIC_ACQUIRE);
    return RESULT_OK;
}

TAVI_RESULT TAVI_File_SetDiskBusy(int busy) {
    using TAVI::File;
    TAVI_OS_CRITICALSECTION* crit = __atomic_load_n(&File::gFileCrit, __ATOMIC_ACQUIRE);
    if (!crit) {
        if (!busy) {
            // Nobody ever entered: there is nothing to leave.
            __atomic_store_n(&File::gFileBusy, 0, __ATOMIC_RELEASE);
            return RESULT_OK;
        }
        // The library's own lock lives in static storage, so it needs no
        // pool and takes nothing from one. A lock the host installed first
        // wins the compare-and-swap and is used as it is.
        TAVI_OS_CRITICALSECTION* expected = nullptr;
        crit = TAVI::diskBusyCrit();
        if (!__atomic_compare_exchange_n(&File::gFileCrit, &expected, crit, false, __ATOMIC_ACQ_REL,
                                         __ATOMIC_ACQUIRE))
            crit = expected;
    }
    // The results of entering and leaving are not examined: the bracket
    // only serialises callers outside the library.
    if (busy) {
        (void)TAVI_OS_CriticalSection_Enter(crit);
        __atomic_store_n(&File::gFileBusy, 1, __ATOMIC_RELEASE);
    } else {
        __atomic_store_n(&File::gFileBusy, 0, __ATOMIC_RELEASE);
        (void)TAVI_OS_CriticalSection_Leave(crit);
    }
    return RESULT_OK;
}

namespace TAVI {

// --- 2. File threads, the hand-off and the layer's shut-down.
//
// The list of all file threads is changed by getFileThread, release and
// shutDown, which hosts may reach from different threads (two sounds
// switching at once), so a small lock of its own guards it. It is a spin
// lock because it must exist before any pool does; it is never held while
// a worker is waited for. Lock order: it is taken before the pool's lock (a
// new thread is made under it) and never while a file thread's list lock
// is held.

LinkedListNode File::gFileThreadHead;

namespace {

bool gThreadListLock = false;
// Files that hold a file thread (fileThread set), changed under the list
// lock: the shut-down refuses while any does, since it would end the
// thread under the file.
int gThreadUsers = 0;

void lockThreadList() {
    while (__atomic_exchange_n(&gThreadListLock, true, __ATOMIC_ACQUIRE)) osYield();
}
void unlockThreadList() { __atomic_store_n(&gThreadListLock, false, __ATOMIC_RELEASE); }

// The layers that other file kinds bring, each reached from one place.

// A CD device name gets a thread of its own.
bool isCdDeviceName(const char* name) { return TAVI_OS_CDDA_IsDeviceName(name); }

// A network stream: any name that the network stream file opens. Such a
// stream on the shared thread would hold every disk file up behind its
// network waits, so the test is the network file's own.
bool isNetworkName(const char* name) { return isNetworkAddress(name); }

// A fill under way on a network stream's thread may wait in a receive for
// as long as the server keeps trickling: the closer cuts it short.
void interruptFill(File* file) {
    if (NetFile* stream = dynamic_cast<NetFile*>(file)) stream->interruptReads();
}

// The network stream file's end, which ends the socket layer.
void shutDownNetworkLayer() { (void)NetFile::shutDown(); }

// The CD audio file's end, which ends the CD layer.
// Unless a CD file opened its drive since the shut-down looked: its record
// must stay (the layer then stays up).
void shutDownCdLayer() { (void)cdShutDownUnlessOpen(); }

}  // namespace

FileThread::FileThread() : active(false), fileListCrit(nullptr), threadKind(0), exclusive(false) {}

FileThread::~FileThread() {}

TAVI_RESULT FileThread::init(int kind, bool isExclusive) {
    threadKind = kind;
    exclusive = isExclusive;
    TAVI_RESULT r = TAVI_OS_CriticalSection_Create(&fileListCrit, false);
    if (r != RESULT_OK) {
        fileListCrit = nullptr;
        return r;
    }
    // A stack size of 4096 and no stack of its own: the OS layer gives every
    // thread the system's default stack. Real-time scheduling only for a
    // thread that blocks on its device (a socket, a drive) and then has to
    // run at once: the shared thread also serves kinds that fill from
    // memory, where a real-time thread would only take the processor from
    // the reader it serves.
    const Thread::PRIORITY priority = kind == FILETHREAD_SHARED ? Thread::PRIORITY_NORMAL : Thread::PRIORITY_HIGH;
    r = thread.initThread("TAVI file thread", fileThreadFunc, this, priority, nullptr, 4096, true, 0);
    if (r != RESULT_OK) {
        (void)TAVI_OS_CriticalSection_Free(fileListCrit);
        fileListCrit = nullptr;
        return r;
    }
    // The caller holds the list lock.
    addAfter(&File::gFileThreadHead);
    __atomic_store_n(&active, true, __ATOMIC_RELEASE);
    return RESULT_OK;
}

TAVI_RESULT FileThread::release() {
    lockThreadList();
    removeNode();
    __atomic_store_n(&active, false, __ATOMIC_RELEASE);
    unlockThreadList();
    // A pass under way finishes first; the close's own wake-up finds
    // `active` clear and does nothing. closeThread allocates nothing, so
    // this works with the pool full; should it fail all the same, the
    // worker may still run on this record, which is then left as it is
    // (lost, but never freed under the worker).
    TAVI_RESULT r = thread.closeThread();
    if (r != RESULT_OK) return r;
    if (fileListCrit) {
        (void)TAVI_OS_CriticalSection_Free(fileListCrit);
        fileListCrit = nullptr;
    }
    poolFree(this, kModule, __LINE__);
    return RESULT_OK;
}

namespace {

// One walk over the thread's files under its lock: the fill of every file
// whose fill is pending. The number of fills made.
int servePending(FileThread* thread) {
    if (!__atomic_load_n(&thread->active, __ATOMIC_ACQUIRE)) return 0;
    int fills = 0;
    (void)TAVI_OS_CriticalSection_Enter(thread->fileListCrit);
    for (LinkedListNode* node = thread->fileListHead.next; node != &thread->fileListHead;) {
        LinkedListNode* following = node->next;
        File* file = static_cast<File*>(node);
        if (loadAcquire(file->flipPending)) {
            if (loadAcquire(file->cancelFlip)) {
                // The file is closing: its close waits for nothing but this.
                storeRelease(file->flipPending, false);
                endFill(file);
            } else {
                (void)file->flip();  // the result lands in flipResult
                ++fills;
            }
        }
        node = following;
    }
    (void)TAVI_OS_CriticalSection_Leave(thread->fileListCrit);
    return fills;
}

}  // namespace

// One pass per wake-up, then back to the wake semaphore: every request
// signals it once, so a request made during the pass is served by the next
// cycle, and an idle thread costs nothing.
TAVI_RESULT FileThread::threadFunc() {
    (void)servePending(this);
    return RESULT_OK;
}

void fileThreadFunc(void* fileThread) { (void)static_cast<FileThread*>(fileThread)->threadFunc(); }

TAVI_RESULT File::getFileThread() {
    // A second thread would orphan the first (an exclusive one for ever).
    if (fileThread) return RESULT_OK;
    // By name, and by kind for a file whose name the record does not keep
    // (copyName cleared).
    const bool cd = isCdDeviceName(name) || dynamic_cast<CddaFile*>(this) != nullptr;
    const bool network = isNetworkName(name) || dynamic_cast<NetFile*>(this) != nullptr;
    const int kind = cd ? FileThread::FILETHREAD_CDDA
                        : network ? FileThread::FILETHREAD_NET : FileThread::FILETHREAD_SHARED;
    lockThreadList();
    if (kind == FileThread::FILETHREAD_SHARED) {
        for (LinkedListNode* node = gFileThreadHead.next; node != &gFileThreadHead; node = node->next) {
            FileThread* candidate = static_cast<FileThread*>(node);
            if (candidate->threadKind == FileThread::FILETHREAD_SHARED) {
                ++gThreadUsers;
                unlockThreadList();
                fileThread = candidate;
                return RESULT_OK;
            }
        }
    }
    // Made under the lock, so that two files switching at once on different
    // threads find one shared thread, not two.
    void* memory = poolAlloc(static_cast<int>(sizeof(FileThread)), kModule, __LINE__);
    if (!memory) {
        unlockThreadList();
        return RESULT_OUT_OF_MEMORY;
    }
    FileThread* made = new (memory) FileThread();
    TAVI_RESULT r = made->init(kind, kind != FileThread::FILETHREAD_SHARED);
    if (r == RESULT_OK) ++gThreadUsers;
    unlockThreadList();
    if (r != RESULT_OK) {
        // init gave back what it took; the record goes back too.
        poolFree(memory, kModule, __LINE__);
        return r;
    }
    fileThread = made;
    return RESULT_OK;
}

TAVI_RESULT File::enableDoubleBuffer(unsigned int wanted) {
    if (blockSize == 0) return RESULT_OK;
    // Not open; or double-buffered already (linking it twice would make
    // the pass walk in a circle).
    if (!buffer || bufferSize != blockSize || fileThread) return RESULT_INVALID_PARAM;
    waitForFill(false);
    const unsigned int oldBlock = blockSize;
    // The bytes of the first block that a stream carries into the new
    // buffer: it cannot read them again. Before its first read there are
    // none; once anything beyond its first block was fetched, the new first
    // block could no longer be put together.
    unsigned int carried = oldBlock;
    if (!seekable) {
        if (requestedEnd == 0)
            carried = 0;
        else if (requestedEnd != oldBlock || loadField(deliveredEnd) != oldBlock)
            return RESULT_INVALID_PARAM;
    }
    unsigned long long size = wanted < 2048u ? 2048u : wanted;
    if (size < oldBlock) size = oldBlock;
    size -= size % oldBlock;
    if (2 * size > 0x7FFFFFFFull) return RESULT_OUT_OF_MEMORY;
    const unsigned int newBlock = static_cast<unsigned int>(size);

    // Everything that can fail comes before the record changes: a failed
    // switch leaves a single-buffered file that reads on (a grown buffer
    // keeps the block's bytes at its start and is freed by close).
    unsigned char* grown =
        static_cast<unsigned char*>(poolRealloc(buffer, static_cast<int>(2 * newBlock), kModule, __LINE__));
    if (!grown) return RESULT_OUT_OF_MEMORY;
    buffer = grown;
    TAVI_RESULT r = getFileThread();
    if (r != RESULT_OK) return r;

    storeField(carriedBytes, carried);
    blockSize = newBlock;
    // Nothing requested yet when nothing is carried; otherwise the refill
    // check below empties the window and fills the first block.
    requestedEnd = carried ? newBlock : 0;
    storeField(deliveredEnd, requestedEnd);
    bufferSize = 2 * newBlock;
    fillPosition = 0;
    // P's place in the bigger buffer (at the end of the old block it was 0).
    bufferPosition = modulo(currentPosition, bufferSize);

    (void)TAVI_OS_CriticalSection_Enter(fileThread->fileListCrit);
    addAfter(&fileThread->fileListHead);
    (void)TAVI_OS_CriticalSection_Leave(fileThread->fileListCrit);

    r = checkBufferedStatus();
    return r == RESULT_END_OF_FILE ? RESULT_OK : r;
}

TAVI_RESULT File::leaveFileThread() {
    FileThread* thread = fileThread;
    if (!thread) return RESULT_OK;
    // A pass under way ends first: the pass holds the lock throughout. A
    // file that only got a thread (getFileThread without the switch) is
    // in no list: unlinking its lone node changes nothing.
    (void)TAVI_OS_CriticalSection_Enter(thread->fileListCrit);
    removeNode();
    (void)TAVI_OS_CriticalSection_Leave(thread->fileListCrit);
    fileThread = nullptr;
    const TAVI_RESULT r = thread->exclusive ? thread->release() : RESULT_OK;
    // Counted off last: a shut-down that finds no users finds no exclusive
    // thread on its way out either.
    lockThreadList();
    --gThreadUsers;
    unlockThreadList();
    return r;
}

TAVI_RESULT File::stopFills() {
    storeRelease(cancelFlip, true);
    if (loadAcquire(flipBusy) && fileThread) interruptFill(this);
    waitForFill(false);
    return leaveFileThread();
}

// Whether every byte the window can hold has been requested already.
bool File::fetchedToTheEnd() const {
    if (lengthUndetermined()) return false;
    return requestedEndOf() >= static_cast<unsigned long long>(loadField(length)) + startOffset;
}

// A stream's R only grows and never falls behind P, except where the
// request of the window's last block carried it past 2^32 (a stream of
// unknown length has a window of 4294967295 bytes, and its last block
// ends at 2^32): R below P there is R + 2^32. P and R then lie at the two
// ends of the 32-bit range, which no other state of a stream has.
unsigned long long File::requestedEndOf() const {
    const unsigned int R = requestedEnd;
    const unsigned int P = currentPosition;
    if (!seekable && R < P && P >= 0x80000000u && R < 0x80000000u) return R + 0x100000000ull;
    return R;
}

TAVI_RESULT File::reallyReadNow(void* /*buffer*/, unsigned int /*size*/, unsigned int* read) {
    if (read) *read = 0;
    return RESULT_UNSUPPORTED;
}

// The part of the reader's hand-off that needs no waiting: the bytes the
// source holds already go into the block at fillPosition here, on the
// reader's thread, with D following them. True when that made the fill
// whole (the block is full, or the data ended or failed in it: the fill's
// result is in flipResult, as flip leaves it); false when the rest must
// be fetched, and then carriedBytes holds what came.
bool File::fillNow() {
    const unsigned int B = blockSize;
    unsigned char* target = buffer + fillPosition;
    unsigned int done = 0;
    TAVI_RESULT result = RESULT_OK;
    while (done < B) {
        unsigned int got = 0;
        result = readsNow ? reallyReadNow(target + done, B - done, &got) : RESULT_UNSUPPORTED;
        if (got > B - done) got = B - done;
        // Bytes that came are the source's no more, whatever the answer
        // says: "cannot tell" after some of them still moved its position.
        if (got != 0) {
            storeField(deliveredEnd, loadField(deliveredEnd) + got);
            if (userCallbacks && userCallbacks->userRead)
                (void)userCallbacks->userRead(userHandle, target + done, got, nullptr, userContext);
            done += got;
        }
        if (result == RESULT_UNSUPPORTED) {
            result = RESULT_OK;
            break;
        }
        if (result != RESULT_OK || got == 0) break;
    }
    if (result == RESULT_OK && done < B) {
        storeField(carriedBytes, done);
        return false;
    }
    if (result == RESULT_END_OF_FILE && lengthUndetermined()) {
        fixStreamLength(loadField(deliveredEnd));
        result = RESULT_OK;
    }
    fillPosition += B;
    if (fillPosition >= bufferSize) fillPosition = 0;
    storeInt(flipResult, result);
    return true;
}

// The reader's hand-off of the block at R: what the source can give at
// once is taken here, the rest goes to the file thread. D, R and the
// carried bytes are set before the flags, and the flags before the wake-up
// (release stores), so the thread sees the request whole.
void File::requestNextBlock() {
    storeField(deliveredEnd, requestedEnd);
    requestedEnd += blockSize;
    if (fillNow()) return;
    storeRelease(flipBusy, true);
    storeRelease(flipPending, true);
    // Without a wake-up the request would never be served and the reader
    // would wait for ever: then the fill runs here.
    if (!fileThread || fileThread->thread.wakeupThread(false) != RESULT_OK) (void)flip();
}

TAVI_RESULT File::shutDown() {
    // Refused while a file holds a thread: ending the thread under it
    // would leave the file's next read on freed memory. Otherwise every
    // thread is taken off the list at once, under the lock, so that a
    // file switching meanwhile makes a thread of its own after this one.
    // A CD file reading without a thread holds its drive's record, which
    // the CD layer's shut-down would free under it: refused likewise.
    if (cdDeviceOpen()) return RESULT_INVALID_PARAM;
    LinkedListNode ending;
    lockThreadList();
    if (gThreadUsers != 0) {
        unlockThreadList();
        return RESULT_INVALID_PARAM;
    }
    if (gFileThreadHead.next != &gFileThreadHead) {
        ending.next = gFileThreadHead.next;
        ending.prev = gFileThreadHead.prev;
        ending.next->prev = &ending;
        ending.prev->next = &ending;
        gFileThreadHead.next = gFileThreadHead.prev = &gFileThreadHead;
    }
    unlockThreadList();
    // Newest first; each release takes its thread off `ending` first. A
    // thread whose worker could not be stopped is lost, never freed, and
    // the shut-down says so.
    TAVI_RESULT result = RESULT_OK;
    while (ending.next != &ending) {
        TAVI_RESULT r = static_cast<FileThread*>(ending.next)->release();
        if (r != RESULT_OK) result = r;
    }
    shutDownNetworkLayer();
    shutDownCdLayer();
    // The library's own disk-busy lock is static and freeing it does
    // nothing; a lock that the host put there was handed over and ends here.
    TAVI_OS_CRITICALSECTION* crit = __atomic_exchange_n(&gFileCrit, nullptr, __ATOMIC_ACQ_REL);
    if (crit) (void)TAVI_OS_CriticalSection_Free(crit);
    return result;
}

// --- 3. Construction, open and close.

File::File() {
    // Fields that init leaves alone start from defined values here, so
    // that a file that is never opened holds no indeterminate bytes.
    openFlag = false;
    typeCode = 0;
    memset(key, 0, sizeof(key));
    bufferSize = 0;
    percentBuffered = 0;
    fileThread = nullptr;
    buffer = nullptr;
    readsNow = false;
    (void)init(0, gBufferSize);
}

File::~File() {
    // The subclass's part is gone, and with it reallyClose: what is left to
    // do is the base's part of close. A file kind whose reads need its own
    // members closes in its own destructor (NetFile and CddaFile do).
    if (fileThread || buffer) {
        (void)stopFills();
        poolFree(buffer, kModule, __LINE__);
        buffer = nullptr;
    }
}

TAVI_RESULT File::getMetadata(Metadata** /*metadata*/) { return RESULT_TAG_NOT_FOUND; }

TAVI_RESULT File::getSize(unsigned int* size) {
    if (!size) return RESULT_INVALID_PARAM;
    *size = loadField(length);
    return RESULT_OK;
}

TAVI_RESULT File::init(unsigned int newLength, int newBlockSize) {
    // An open file's buffer and thread would be dropped from the record
    // while its thread still lists it.
    if (buffer || fileThread) return RESULT_INVALID_PARAM;
    length = newLength;
    openedLength = newLength;
    reportedLength = newLength;
    blockSize = static_cast<unsigned int>(newBlockSize);
    copyName = true;
    seekable = true;
    swapBytes = false;
    flipBusy = false;
    readerWaiting = false;
    cancelFlip = false;
    flipPending = false;
    fillChain = 0;
    userHandle = nullptr;
    userContext = nullptr;
    userCallbacks = nullptr;
    fileThread = nullptr;
    buffer = nullptr;
    memset(name, 0, sizeof(name));
    keyLength = 0;
    keyPosition = 0;
    bufferPosition = 0;
    carriedBytes = 0;
    fillPosition = 0;
    currentPosition = 0;
    requestedEnd = 0;
    deliveredEnd = 0;
    startOffset = 0;
    flipResult = RESULT_OK;
    return RESULT_OK;
}

TAVI_RESULT File::open(const char* fileName, unsigned int openLength, bool flag, const char* openKey) {
    // A buffer means the file is open: opening again would leak it and the
    // underlying file.
    if (buffer) return RESULT_INVALID_PARAM;
    // Without a buffer every read goes straight to reallyRead at P, which
    // only a seekable file can be kept at.
    if (blockSize == 0 && !seekable) return RESULT_INVALID_PARAM;

    swapBytes = false;
    storeRelease(cancelFlip, false);
    __atomic_store_n(&fillChain, static_cast<unsigned char>(0), __ATOMIC_RELEASE);
    storeRelease(readerWaiting, false);
    startOffset = 0;
    storeField(currentPosition, 0);
    requestedEnd = 0;
    storeField(deliveredEnd, 0);
    fillPosition = 0;
    bufferPosition = 0;
    storeField(carriedBytes, 0);
    storeInt(flipResult, RESULT_OK);
    keyLength = 0;
    keyPosition = 0;
    buffer = nullptr;
    openFlag = flag;
    storeField(length, openLength);
    storeField(reportedLength, openLength);

    if (openKey) {
        int n = TAVI_strlen(openKey);
        if (n > static_cast<int>(kMaxKey)) n = kMaxKey;
        memset(key, 0, sizeof(key));
        TAVI_strncpy(key, openKey, n);
        keyLength = n;
    }

    bufferSize = blockSize;
    if (bufferSize != 0) {
        if (bufferSize > 0x7FFFFFFFu) return RESULT_OUT_OF_MEMORY;
        buffer = static_cast<unsigned char*>(poolCalloc(static_cast<int>(bufferSize), kModule, __LINE__));
        if (!buffer) return RESULT_OUT_OF_MEMORY;
    }

    TAVI_RESULT r = reallyOpen(fileName, &reportedLength);
    if (r != RESULT_OK) {
        poolFree(buffer, kModule, __LINE__);
        buffer = nullptr;
        return r;
    }

    if (fileName && copyName) {
        TAVI_strncpy(name, fileName, sizeof(name));
        name[sizeof(name) - 1] = '\0';
    }
    if (userCallbacks && userCallbacks->userOpen)
        (void)userCallbacks->userOpen(fileName, flag ? 1 : 0, &reportedLength, &userHandle, &userContext);
    if (length == 0) storeField(length, reportedLength);
    storeField(openedLength, length);
    return RESULT_OK;
}

TAVI_RESULT File::close() {
    const TAVI_RESULT left = stopFills();
    TAVI_RESULT r = reallyClose();
    if (userCallbacks && userCallbacks->userClose) (void)userCallbacks->userClose(userHandle, userContext);
    if (buffer) {
        poolFree(buffer, kModule, __LINE__);
        buffer = nullptr;
    }
    return r != RESULT_OK ? r : left;
}

// --- 4. Positions: seek, tell, the window start, the name.

TAVI_RESULT File::seek(int offset, int mode) {
    if (static_cast<unsigned int>(mode) > 2) return RESULT_INVALID_PARAM;
    const unsigned int end = windowEnd();
    const unsigned int delta = static_cast<unsigned int>(offset);
    unsigned int target;
    if (mode == 0)
        target = startOffset + delta;
    else if (mode == 1)
        target = currentPosition + delta;
    else
        target = end + delta;
    if (target > end) target = offset < 0 ? 0 : end;

    if (!seekable) {
        // A stream reaches only what its buffer holds or is fetching, and
        // what the next fill brings: [R - S, R + B). Anything else would
        // read the next block of the stream under the target.
        const unsigned long long r = requestedEndOf();
        if (r == 0) {
            if (target >= blockSize) return RESULT_SEEK_FAILED;
        } else {
            const unsigned long long low = r >= bufferSize ? r - bufferSize : 0;
            if (target < low || target >= r + blockSize) return RESULT_SEEK_FAILED;
        }
    }

    storeField(currentPosition, target);
    if (keyLength > 0) keyPosition = static_cast<int>(target % static_cast<unsigned int>(keyLength));
    if (bufferSize != 0) {
        // The next refill check realigns the buffer and the underlying file.
        bufferPosition = modulo(target, bufferSize);
        return RESULT_OK;
    }
    TAVI_RESULT r = reallySeek(target);
    if (userCallbacks && userCallbacks->userSeek) (void)userCallbacks->userSeek(userHandle, target, userContext);
    // After a failed seek R keeps the old position, so the next read seeks
    // again before it reads.
    if (r == RESULT_OK) {
        requestedEnd = target;
        storeField(deliveredEnd, target);
    }
    return r;
}

TAVI_RESULT File::tell(unsigned int* position) {
    if (!position) return RESULT_INVALID_PARAM;
    *position = currentPosition - startOffset;
    return RESULT_OK;
}

TAVI_RESULT File::setStartOffset(unsigned int offset) {
    // A fill on the file thread may be fixing the length of a stream.
    waitForFill(false);
    startOffset = offset;
    const unsigned int opened = loadField(openedLength), reported = loadField(reportedLength);
    storeField(length, opened + offset > reported ? reported - offset : opened);
    return RESULT_OK;
}

TAVI_RESULT File::getStartOffset(unsigned int* offset) {
    if (!offset) return RESULT_INVALID_PARAM;
    *offset = startOffset;
    return RESULT_OK;
}

TAVI_RESULT File::getName(char** out) {
    if (out) *out = name;
    return RESULT_OK;
}

TAVI_RESULT File::setName(char* newName) {
    if (!newName) return RESULT_INVALID_PARAM;
    TAVI_strncpy(name, newName, sizeof(name));
    name[sizeof(name) - 1] = '\0';
    return RESULT_OK;
}

// --- 5. Reading.

// A stream without a length: its underlying size is not known either. A
// window length that wrapped to all bits set (a start one past the end of
// a file of known size) is not taken for one.

bool File::lengthUndetermined() const {
    return loadField(length) == 0xFFFFFFFFu && loadField(reportedLength) == 0xFFFFFFFFu;
}

void File::fixStreamLength(unsigned int end) {
    // The end of a stream without a length fixes it, bytes of the last
    // call included. `length` goes last: a reader that sees it fixed sees
    // the other two.
    if (!lengthUndetermined()) return;
    storeField(reportedLength, end);
    storeField(openedLength, end);
    storeField(length, end - startOffset);
}

void File::finishBytes(unsigned char* bytes, unsigned int size, unsigned int done) {
    if (swapBytes) {
        if (size == 2) {
            for (unsigned int i = 0; i + 2 <= done; i += 2) {
                unsigned char t = bytes[i];
                bytes[i] = bytes[i + 1];
                bytes[i + 1] = t;
            }
        } else if (size == 4) {
            for (unsigned int i = 0; i + 4 <= done; i += 4) {
                unsigned int v;
                memcpy(&v, bytes + i, 4);
                v = __builtin_bswap32(v);
                memcpy(bytes + i, &v, 4);
            }
        }
    }
    if (keyLength > 0) {
        const unsigned int n = keyLength > static_cast<int>(kMaxKey) ? kMaxKey : static_cast<unsigned int>(keyLength);
        unsigned int k = static_cast<unsigned int>(keyPosition);
        if (k >= n) k = 0;
        const unsigned char* keyBytes = reinterpret_cast<const unsigned char*>(key);
        for (unsigned int i = 0; i < done; ++i) {
            bytes[i] = kReverse.table[bytes[i] ^ keyBytes[k]];
            if (++k == n) k = 0;
        }
        keyPosition = static_cast<int>(k);
    }
}

TAVI_RESULT File::read(void* destination, unsigned int size, unsigned int count, unsigned int* countRead) {
    if (!destination || size == 0) return RESULT_INVALID_PARAM;
    // A product that does not fit the signed range is refused, wrapped or not.
    const unsigned long long product = static_cast<unsigned long long>(size) * count;
    if (product > 0x7FFFFFFFull) return RESULT_INVALID_PARAM;

    // Fast path for the small reads a parser makes (chunk headers, counts):
    // single-buffered, the block at P present and fully delivered, the
    // request inside it and inside the window. It does exactly what the
    // loop below would do for such a request (publish the percentage, one
    // copy), without its bookkeeping.
    if (bufferSize == blockSize && buffer && bufferPosition < blockSize && loadField(carriedBytes) == 0) {
        const unsigned int P = currentPosition;
        const unsigned int R = requestedEnd;
        const unsigned int total = static_cast<unsigned int>(product);
        const int standing = loadInt(flipResult);
        if (P < R && R - P == blockSize - bufferPosition && total <= R - P && loadField(deliveredEnd) == R &&
            static_cast<unsigned long long>(P) + total <= windowEnd() &&
            (standing == RESULT_OK || standing == RESULT_END_OF_FILE)) {
            storeInt(percentBuffered, computePercent());
            unsigned char* out = static_cast<unsigned char*>(destination);
            memcpy(out, buffer + bufferPosition, total);
            bufferPosition += total;
            if (bufferPosition >= bufferSize) bufferPosition = 0;
            storeField(currentPosition, P + total);
            if (swapBytes || keyLength > 0) finishBytes(out, size, total);
            if (countRead) *countRead = count;
            return RESULT_OK;
        }
    }
    if (bufferSize == 0) {
        // Unbuffered: reads go straight to reallyRead, which needs seeks; a
        // buffered file that was never opened has no block to read through.
        if (!seekable || blockSize != 0) return RESULT_INVALID_PARAM;
    } else if (!buffer || blockSize == 0 || bufferSize < blockSize) {
        return RESULT_INVALID_PARAM;
    }

    unsigned int total = static_cast<unsigned int>(product);
    const unsigned int start = currentPosition;
    bool isShort = false;
    {
        const unsigned int end = windowEnd();
        if (static_cast<unsigned long long>(start) + total > end) {
            if (start > end) return RESULT_FILE_BAD;
            total = end - start;
            isShort = true;
        }
    }
    const bool lengthUnknown = lengthUndetermined();

    unsigned char* out = static_cast<unsigned char*>(destination);
    unsigned int done = 0;
    TAVI_RESULT result = RESULT_OK;
    bool storeCount = true;
    while (done < total) {
        const unsigned int B = blockSize;
        const unsigned int S = bufferSize;
        unsigned int chunk = total - done;

        if (S == B && chunk > B && bufferPosition == 0 && seekable) {
            // Direct: whole blocks from the subclass into the caller's memory.
            // After a failed fill or reset the underlying position is not
            // known, so the failure stays reported here too.
            const int failed = loadInt(flipResult);
            if (failed != RESULT_OK && failed != RESULT_END_OF_FILE) {
                result = failed;
                break;
            }
            if (B != 0) {
                if (currentPosition != requestedEnd) {
                    TAVI_RESULT r = seekAndReset();
                    if (r != RESULT_OK) {
                        result = r;
                        storeCount = false;
                        break;
                    }
                }
                chunk -= modulo(chunk, B);
            } else if (currentPosition != requestedEnd) {
                // Unbuffered and the underlying file is elsewhere (a failed
                // seek, or bytes of an earlier end that were not counted).
                TAVI_RESULT r = reallySeek(currentPosition);
                if (userCallbacks && userCallbacks->userSeek)
                    (void)userCallbacks->userSeek(userHandle, currentPosition, userContext);
                if (r != RESULT_OK) {
                    result = r;
                    storeCount = false;
                    break;
                }
                requestedEnd = currentPosition;
                storeField(deliveredEnd, currentPosition);
            }
            unsigned int got = 0;
            TAVI_RESULT r = reallyRead(out + done, chunk, &got);
            if (got > chunk) got = chunk;
            if (userCallbacks && userCallbacks->userRead)
                (void)userCallbacks->userRead(userHandle, out + done, got, nullptr, userContext);
            if (r != RESULT_OK && r != RESULT_END_OF_FILE) {
                // Where the underlying file stands is not known now.
                storeInt(flipResult, r);
                result = r;
                storeCount = false;
                break;
            }
            if (got == 0) r = RESULT_END_OF_FILE;
            requestedEnd += got;
            storeField(deliveredEnd, requestedEnd);
            if (r == RESULT_END_OF_FILE) fixStreamLength(requestedEnd);
            // The block before R stays in the buffer, so that a seek back
            // into it is served from there like after a fill. A short
            // delivery leaves R off the grid instead, and the next refill
            // check realigns.
            if (B != 0 && got >= B && modulo(requestedEnd, B) == 0) memcpy(buffer, out + done + got - B, B);
            if (r == RESULT_END_OF_FILE) {
                // These bytes, although in the caller's memory, are not
                // counted: P stays, and the next read delivers them again.
                result = RESULT_END_OF_FILE;
                break;
            }
            storeField(currentPosition, currentPosition + got);
            done += got;
            if (S != 0) bufferPosition = modulo(currentPosition, S);
            continue;
        }

        // Single-buffered and the block at P is in (P in [R - B, R), R on
        // the grid, no failure standing): all that the refill check would
        // do is publish the percentage.
        const unsigned int R = requestedEnd;
        const int standing = loadInt(flipResult);
        if (S == B && currentPosition < R && R - currentPosition == B - bufferPosition && loadField(carriedBytes) == 0 &&
            (standing == RESULT_OK || standing == RESULT_END_OF_FILE)) {
            storeInt(percentBuffered, computePercent());
        } else {
            TAVI_RESULT r = checkBufferedStatus();
            if (r != RESULT_OK && r != RESULT_END_OF_FILE) {
                result = r;
                break;
            }
        }
        if (lengthUnknown && !lengthUndetermined()) {
            // The stream met its end during this request: what lies past
            // the new window end are stale buffer bytes, not data.
            const unsigned int end = windowEnd();
            const unsigned int room = end > start ? end - start : 0;
            if (room < total) {
                total = room > done ? room : done;
                isShort = true;
                if (done == total) break;
            }
            chunk = total - done;
        }
        const unsigned int inBlock = B - (S == B ? bufferPosition : modulo(bufferPosition, B));
        if (chunk > inBlock) chunk = inBlock;
        // The bytes end at D when it is short of R: the last fill met the
        // end of the data. (While a fill of the newer block runs, D lies
        // inside that block, past every byte of the older one.)
        {
            const unsigned int delivered = loadField(deliveredEnd);
            if (delivered < requestedEndOf()) {
                if (delivered <= currentPosition) {
                    result = RESULT_END_OF_FILE;
                    break;
                }
                if (chunk > delivered - currentPosition) chunk = delivered - currentPosition;
            }
        }
        memcpy(out + done, buffer + bufferPosition, chunk);
        bufferPosition += chunk;
        if (bufferPosition >= S) bufferPosition = 0;
        storeField(currentPosition, currentPosition + chunk);
        done += chunk;
    }

    // Also after a failure the bytes already delivered are finished, so
    // that keyPosition keeps following P.
    finishBytes(out, size, done);
    if (storeCount && countRead) *countRead = size == 1 ? done : done / size;
    if (result == RESULT_OK && isShort) {
        result = RESULT_END_OF_FILE;
        // A stream of unknown length at the end of its 32-bit window: the
        // fill of the last block asked for a byte past it, and only a
        // stream that ended there is at its end; one that goes on gave
        // that fill its failure, which is this read's answer.
        if (lengthUnknown && lengthUndetermined() && currentPosition == 0xFFFFFFFFu) {
            const int standing = loadInt(flipResult);
            if (standing != RESULT_OK && standing != RESULT_END_OF_FILE) result = standing;
        }
    }
    return result;
}

// Each typed reader clears its temporary first: a short read stores the
// bytes that came and zeros for the rest.
#define TAVI_TYPED_READER(method, Out, Raw, width)          \
    TAVI_RESULT File::method(Out* value) {                  \
        Raw raw = 0;                                        \
        unsigned int got = 0;                               \
        TAVI_RESULT r = read(&raw, width, 1, &got);         \
        if (value) *value = static_cast<Out>(raw);          \
        return r;                                           \
    }

TAVI_TYPED_READER(getByte, unsigned char, unsigned char, 1)
TAVI_TYPED_READER(getByte, unsigned short, unsigned char, 1)
TAVI_TYPED_READER(getByte, unsigned int, unsigned char, 1)
TAVI_TYPED_READER(getByte, signed char, signed char, 1)
TAVI_TYPED_READER(getByte, short, signed char, 1)
TAVI_TYPED_READER(getByte, int, signed char, 1)
TAVI_TYPED_READER(getWord, unsigned short, unsigned short, 2)
TAVI_TYPED_READER(getWord, unsigned int, unsigned short, 2)
TAVI_TYPED_READER(getWord, short, short, 2)
TAVI_TYPED_READER(getWord, int, short, 2)
TAVI_TYPED_READER(getDword, unsigned int, unsigned int, 4)
TAVI_TYPED_READER(getDword, int, int, 4)

#undef TAVI_TYPED_READER

// --- 6. The buffer engine.

// Sleeps on the file's bucket until the running fill ends (endFill wakes
// it); no yielding, no polling. The word is read before flipBusy, so a
// wake-up between the look and the sleep changes it and the sleep returns
// at once.
void File::waitForFill(bool reader, unsigned int until) {
    if (!loadAcquire(flipBusy)) return;
    FillEvent& event = fillEventOf(this);
    if (reader) storeRelease(readerWaiting, true);
    __atomic_fetch_add(&event.sleepers, 1, __ATOMIC_SEQ_CST);
    for (;;) {
        const int seen = __atomic_load_n(&event.sequence, __ATOMIC_SEQ_CST);
        if (!__atomic_load_n(&flipBusy, __ATOMIC_SEQ_CST)) break;
        if (until != 0 && __atomic_load_n(&deliveredEnd, __ATOMIC_SEQ_CST) >= until) break;
        osWaitWord(&event.sequence, seen);
    }
    __atomic_fetch_sub(&event.sleepers, 1, __ATOMIC_SEQ_CST);
    if (reader) storeRelease(readerWaiting, false);
}

int File::computePercent() const {
    const unsigned int S = bufferSize;
    const unsigned int D = loadField(deliveredEnd), P = loadField(currentPosition);
    // Carried bytes of a switch leave D stale until the first fill; those
    // of a fill begun at once (the fill is running) are counted in D.
    if (S == 0 || (loadField(carriedBytes) != 0 && !loadAcquire(flipBusy)) || D <= P) return 0;
    const unsigned int unread = D - P;
    // This runs on every buffered read, and a floating-point division
    // dominated the cost of small reads. For a power-of-two buffer, unread / S
    // and its product by 100 are exact in a double, so the shift gives the
    // same truncated value bit for bit; other sizes keep the division.
    if ((S & (S - 1)) == 0)
        return static_cast<int>((static_cast<unsigned long long>(unread) * 100u) >> __builtin_ctz(S));
    return static_cast<int>(static_cast<double>(unread) / static_cast<double>(S) * 100.0);
}

// After a failed fill, whether the reader still has data in the buffer: P
// inside the pair (or block) that ends at R, before D. The fill that
// failed delivered its bytes up to D, and no later fill ran, so those bytes
// and the ones before them in the pair are data; the failure comes when the
// reader reaches D.
bool File::dataBeforeFailure() const {
    const unsigned long long P = currentPosition;
    const unsigned long long D = loadField(deliveredEnd);
    const unsigned long long R = requestedEndOf();
    return P < D && D <= R && R - P <= bufferSize;
}

TAVI_RESULT File::checkBufferedStatus() {
    const int failed = loadInt(flipResult);
    if (failed != RESULT_OK && failed != RESULT_END_OF_FILE) return dataBeforeFailure() ? RESULT_OK : failed;

    const unsigned int B = blockSize;
    const unsigned int S = bufferSize;
    if (B == 0 || S == 0 || !buffer) return RESULT_INVALID_PARAM;
    const unsigned int P = currentPosition;

    // Blocks from P to R, a partial block counted as one; anything beyond
    // two acts alike, so the count is capped.
    int ahead = -1;
    const unsigned long long R = requestedEndOf();
    if (R >= P) {
        storeInt(percentBuffered, computePercent());
        const unsigned long long blocks = (R - P + B - 1) / B;
        ahead = blocks > 3 ? 3 : static_cast<int>(blocks);
    }
    // Off the grid: a direct read came back short and the buffer holds
    // nothing of the block at R.
    if (modulo(requestedEnd, B) != 0) ahead = -1;

    // The bytes a switch carried into the new buffer (a running fill's
    // carried bytes are its own business: its end clears them).
    if (!loadAcquire(flipBusy) && loadField(carriedBytes) != 0) {
        if (ahead <= 2) {
            requestedEnd = 0;
            storeField(deliveredEnd, 0);
            ahead = -1;
        } else {
            storeField(carriedBytes, 0);
        }
    }

    if (ahead != 2) {
        // The reader has entered the newer block while its fill runs: the
        // block after it is queued for the thread before the reader sleeps.
        if (ahead == 1 && S > B && queueNextFill()) return RESULT_OK;
        waitForFill(true);
        // A fill that failed while this check waited for it: its block
        // holds no data, and the failure is the answer.
        const int filled = loadInt(flipResult);
        if (filled != RESULT_OK && filled != RESULT_END_OF_FILE) return dataBeforeFailure() ? RESULT_OK : filled;
    }

    if (ahead == 1 && S > B) {
        // The reader has entered the newer block of the pair (its fill is
        // done): the block after it goes to the file thread. Not when the
        // data ended inside this block (D < R: the block's tail is not
        // data, and D must keep saying where it ends) or the window has
        // been fetched to its end.
        if (loadField(deliveredEnd) == requestedEnd && !fetchedToTheEnd()) requestNextBlock();
        return RESULT_OK;
    }
    if ((S > B && ahead == 2) || (S == B && ahead == 1)) return RESULT_OK;

    if (ahead != 0 && seekable) {
        TAVI_RESULT r = seekAndReset();
        if (r != RESULT_OK) return r;
    }

    // The fill reads where the underlying file stands (R); carried bytes are
    // already in the buffer.
    storeField(deliveredEnd, requestedEnd + loadField(carriedBytes));
    TAVI_RESULT r = flip();
    if (r != RESULT_OK && r != RESULT_END_OF_FILE) {
        // Bytes that came before the failure are read like those of a
        // block where the data ended; the failure, kept in flipResult,
        // follows them.
        if (loadField(deliveredEnd) == requestedEnd) return r;
        r = RESULT_OK;
    }
    requestedEnd += B;
    if (S == B) return r;

    // Double-buffered: the other block of the pair holds bytes from before
    // this fill. It takes the block after this one at once, so that the
    // pair is whole and a step back never finds those bytes.
    if (loadField(deliveredEnd) != requestedEnd) {
        // The data ended inside this block: the other one holds nothing
        // (and D keeps saying where the data ends).
        requestedEnd += B;
        fillPosition = fillPosition + B >= S ? 0 : fillPosition + B;
        return r;
    }
    if (bufferPosition < B) {
        // A stream is not asked for more than its length; a seekable file
        // may be (the bytes past the window are never handed out).
        if (seekable || !fetchedToTheEnd()) requestNextBlock();
        return r;
    }

    // P lies in the second block of a double buffer.
    storeField(deliveredEnd, requestedEnd);
    r = flip();
    if (r != RESULT_OK && r != RESULT_END_OF_FILE) {
        if (loadField(deliveredEnd) == requestedEnd) return r;
        r = RESULT_OK;
    }
    requestedEnd += B;
    return r;
}

// The reader waits for the fill of the block it has entered ([R - B, R))
// and the other block of the pair is read: the next block is queued
// (fillChain 1) before the reader sleeps, so the thread, when the block
// comes whole, goes on with the next at once (fillChain 2) instead of
// waiting for the reader to wake up and hand it over. True when the thread
// took it: R is then one block further, as after a hand-off. False when
// the fill ended otherwise (short, failed, cancelled, or before it saw the
// queue): R is as it was, the fill has ended, and the reader goes on as
// without a queue.
bool File::queueNextFill() {
    if (!loadAcquire(flipBusy) || !fileThread || fetchedToTheEnd()) return false;
    const unsigned int blockEnd = requestedEnd;
    requestedEnd += blockSize;
    __atomic_store_n(&fillChain, static_cast<unsigned char>(1), __ATOMIC_SEQ_CST);
    waitForFill(true, blockEnd);
    unsigned char queued = 1;
    if (__atomic_compare_exchange_n(&fillChain, &queued, static_cast<unsigned char>(0), false, __ATOMIC_SEQ_CST,
                                    __ATOMIC_SEQ_CST)) {
        requestedEnd = blockEnd;
        return false;
    }
    return true;
}

TAVI_RESULT File::flip() {
    const unsigned int B = blockSize;
    if (!buffer || B == 0 || fillPosition > bufferSize || bufferSize - fillPosition < B) {
        // No block to fill (not open, or a record changed from outside).
        storeRelease(flipPending, false);
        endFill(this);
        return RESULT_INVALID_PARAM;
    }
    storeRelease(flipBusy, true);
    TAVI_RESULT result = RESULT_OK;
    // One block, and the next for as long as the reader queues one while
    // the block before it is filled.
    unsigned int queuedSoFar = 0;
    for (;;) {
        const unsigned int carriedNow = loadField(carriedBytes);
        const unsigned int carried = carriedNow < B ? carriedNow : B;
        unsigned char* target = buffer + fillPosition + carried;
        unsigned int want = B - carried;
        result = RESULT_OK;
        while (want > 0) {
            unsigned int got = 0;
            result = reallyRead(target, want, &got);
            if (got > want) got = want;
            // A call that gives nothing and no end would be asked again
            // forever: take it as the end of the data.
            if (result == RESULT_OK && got == 0) result = RESULT_END_OF_FILE;
            const unsigned int delivered = loadField(deliveredEnd) + got;
            storeField(deliveredEnd, delivered);
            const bool last = result != RESULT_OK;
            if (last && result == RESULT_END_OF_FILE && lengthUndetermined()) {
                fixStreamLength(delivered);
                result = RESULT_OK;
            }
            if (userCallbacks && userCallbacks->userRead)
                (void)userCallbacks->userRead(userHandle, target, got, nullptr, userContext);
            target += got;
            want -= got;
            storeInt(percentBuffered, computePercent());
            if (last || loadAcquire(cancelFlip)) break;
        }
        fillPosition += B;
        if (fillPosition >= bufferSize) fillPosition = 0;
        storeField(carriedBytes, 0);
        storeInt(flipResult, result);
        // Only a whole block is followed by the next: a short one is where
        // the data ended or failed, and D must keep saying so. Nor while
        // another file of the thread waits for its fill: a reader that
        // always waits would hold a shared thread for as long as it reads.
        unsigned char queued = 1;
        if (want != 0 || result != RESULT_OK || loadAcquire(cancelFlip) ||
            __atomic_load_n(&fillChain, __ATOMIC_SEQ_CST) != 1 || queueMustWait(this, queuedSoFar) ||
            !__atomic_compare_exchange_n(&fillChain, &queued, static_cast<unsigned char>(2), false,
                                         __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
            break;
        ++queuedSoFar;
        wakeForBlock(this);
    }
    unsigned char taken = 2;
    (void)__atomic_compare_exchange_n(&fillChain, &taken, static_cast<unsigned char>(0), false, __ATOMIC_SEQ_CST,
                                      __ATOMIC_SEQ_CST);
    storeRelease(flipPending, false);
    endFill(this);
    return result;
}

TAVI_RESULT File::seekAndReset() {
    waitForFill(false);
    const unsigned int P = currentPosition;
    const unsigned int base = bufferSize != 0 ? P - modulo(P, bufferSize) : P;
    bufferPosition = P - base;
    fillPosition = 0;
    requestedEnd = base;
    storeField(deliveredEnd, base);
    storeField(carriedBytes, 0);
    TAVI_RESULT r = reallySeek(base);
    if (userCallbacks && userCallbacks->userSeek) (void)userCallbacks->userSeek(userHandle, base, userContext);
    // Where the underlying file stands after a failed seek is unknown, and
    // no later fill could be trusted: the failure stays reported, like a
    // failed fill, until the next open.
    if (r != RESULT_OK) storeInt(flipResult, r);
    return r;
}

}  // namespace TAVI
