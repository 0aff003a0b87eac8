// tavi_file: the abstract file and its buffer engine.
//
// Divisions, in order:
//   1. Globals and the disk-busy bracket.
//   2. Hand-off to file threads.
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
#include "tavi_file.h"

#include <cstring>

#include "tavi_internal.h"
#include "tavi_string.h"

namespace TAVI {

namespace {

const char kModule[] = "tavi_file";
const unsigned int kMaxKey = 32;
// Every wait for a fill polls at this period (no condition variables).
const unsigned int kWaitMs = 10;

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

// --- 2. Hand-off to file threads.
//
// File threads (TAVI::FileThread) arrive with double buffering. Until then
// nothing can make S exceed B or give a file a thread, so the double-buffer
// branches of the refill check, which call these two, cannot be reached;
// they are kept so that the engine's scheme is whole in one place.

namespace {

// The reader has set flipBusy and flipPending for the next block; the file
// thread is to run that fill. With no file thread in this build, the fill
// runs here, on the reader's thread, so the block still arrives (its result
// lands in flipResult like a thread's would).
void wakeFileThread(File* file) { (void)file->flip(); }

// Close's step that takes the file off its thread's list. No file has a
// thread in this build.
void leaveFileThread(File* file) { file->fileThread = nullptr; }

}  // namespace

// --- 3. Construction, open and close.

File::File() {
    // Fields that init leaves alone start from defined values here, so
    // that a file that is never opened holds no indeterminate bytes.
    openFlag = false;
    typeCode = 0;
    memset(key, 0, sizeof(key));
    bufferSize = 0;
    percentBuffered = 0;
    (void)init(0, gBufferSize);
}

File::~File() {}

TAVI_RESULT File::getMetadata(Metadata** /*metadata*/) { return RESULT_TAG_NOT_FOUND; }

TAVI_RESULT File::getSize(unsigned int* size) {
    if (!size) return RESULT_INVALID_PARAM;
    *size = length;
    return RESULT_OK;
}

TAVI_RESULT File::init(unsigned int newLength, int newBlockSize) {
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
    storeRelease(readerWaiting, false);
    startOffset = 0;
    currentPosition = 0;
    requestedEnd = 0;
    deliveredEnd = 0;
    fillPosition = 0;
    bufferPosition = 0;
    carriedBytes = 0;
    storeInt(flipResult, RESULT_OK);
    keyLength = 0;
    keyPosition = 0;
    buffer = nullptr;
    openFlag = flag;
    length = openLength;
    reportedLength = openLength;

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
    if (length == 0) length = reportedLength;
    openedLength = length;
    return RESULT_OK;
}

TAVI_RESULT File::close() {
    storeRelease(cancelFlip, true);
    waitForFill(false);
    if (fileThread) leaveFileThread(this);
    TAVI_RESULT r = reallyClose();
    if (userCallbacks && userCallbacks->userClose) (void)userCallbacks->userClose(userHandle, userContext);
    if (buffer) {
        poolFree(buffer, kModule, __LINE__);
        buffer = nullptr;
    }
    return r;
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
        // A stream reaches only what its buffer holds or the next fill
        // brings: the block before R and the block at R.
        const unsigned long long r = requestedEnd;
        if (r == 0) {
            if (target >= blockSize) return RESULT_SEEK_FAILED;
        } else if (bufferSize == blockSize && r >= bufferSize) {
            if (target < r - bufferSize || target >= r + blockSize) return RESULT_SEEK_FAILED;
        }
    }

    currentPosition = target;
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
        deliveredEnd = target;
    }
    return r;
}

TAVI_RESULT File::tell(unsigned int* position) {
    if (!position) return RESULT_INVALID_PARAM;
    *position = currentPosition - startOffset;
    return RESULT_OK;
}

TAVI_RESULT File::setStartOffset(unsigned int offset) {
    startOffset = offset;
    length = openedLength + offset > reportedLength ? reportedLength - offset : openedLength;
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

void File::fixStreamLength(unsigned int end) {
    // The end of a stream without a length fixes it, bytes of the last
    // call included.
    if (!lengthUndetermined()) return;
    reportedLength = end;
    openedLength = end;
    length = end - startOffset;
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
    if (bufferSize == blockSize && buffer && bufferPosition < blockSize && carriedBytes == 0) {
        const unsigned int P = currentPosition;
        const unsigned int R = requestedEnd;
        const unsigned int total = static_cast<unsigned int>(product);
        const int standing = loadInt(flipResult);
        if (P < R && R - P == blockSize - bufferPosition && total <= R - P && deliveredEnd == R &&
            static_cast<unsigned long long>(P) + total <= windowEnd() &&
            (standing == RESULT_OK || standing == RESULT_END_OF_FILE)) {
            storeInt(percentBuffered, computePercent());
            unsigned char* out = static_cast<unsigned char*>(destination);
            memcpy(out, buffer + bufferPosition, total);
            bufferPosition += total;
            if (bufferPosition >= bufferSize) bufferPosition = 0;
            currentPosition = P + total;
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
                deliveredEnd = currentPosition;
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
            deliveredEnd = requestedEnd;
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
            currentPosition += got;
            done += got;
            if (S != 0) bufferPosition = modulo(currentPosition, S);
            continue;
        }

        // Single-buffered and the block at P is in (P in [R - B, R), R on
        // the grid, no failure standing): all that the refill check would
        // do is publish the percentage.
        const unsigned int R = requestedEnd;
        const int standing = loadInt(flipResult);
        if (S == B && currentPosition < R && R - currentPosition == B - bufferPosition && carriedBytes == 0 &&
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
        if (S == B && deliveredEnd < requestedEnd) {
            // The last fill met the end of the data: the block holds bytes
            // only up to D.
            if (deliveredEnd <= currentPosition) {
                result = RESULT_END_OF_FILE;
                break;
            }
            if (chunk > deliveredEnd - currentPosition) chunk = deliveredEnd - currentPosition;
        }
        memcpy(out + done, buffer + bufferPosition, chunk);
        bufferPosition += chunk;
        if (bufferPosition >= S) bufferPosition = 0;
        currentPosition += chunk;
        done += chunk;
    }

    // Also after a failure the bytes already delivered are finished, so
    // that keyPosition keeps following P.
    finishBytes(out, size, done);
    if (storeCount && countRead) *countRead = size == 1 ? done : done / size;
    if (result == RESULT_OK && isShort) result = RESULT_END_OF_FILE;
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

void File::waitForFill(bool reader) {
    bool waited = false;
    while (loadAcquire(flipBusy)) {
        if (reader && !waited) storeRelease(readerWaiting, true);
        waited = true;
        (void)TAVI_Time_Sleep(kWaitMs);
    }
    if (reader && waited) storeRelease(readerWaiting, false);
}

int File::computePercent() const {
    const unsigned int S = bufferSize;
    if (S == 0 || carriedBytes != 0 || deliveredEnd <= currentPosition) return 0;
    const unsigned int unread = deliveredEnd - currentPosition;
    // This runs on every buffered read, and a floating-point division
    // dominated the cost of small reads. For a power-of-two buffer, unread / S
    // and its product by 100 are exact in a double, so the shift gives the
    // same truncated value bit for bit; other sizes keep the division.
    if ((S & (S - 1)) == 0)
        return static_cast<int>((static_cast<unsigned long long>(unread) * 100u) >> __builtin_ctz(S));
    return static_cast<int>(static_cast<double>(unread) / static_cast<double>(S) * 100.0);
}

TAVI_RESULT File::checkBufferedStatus() {
    const int failed = loadInt(flipResult);
    if (failed != RESULT_OK && failed != RESULT_END_OF_FILE) return failed;

    const unsigned int B = blockSize;
    const unsigned int S = bufferSize;
    if (B == 0 || S == 0 || !buffer) return RESULT_INVALID_PARAM;
    const unsigned int P = currentPosition;

    // Blocks from P to R, a partial block counted as one; anything beyond
    // two acts alike, so the count is capped.
    int ahead = -1;
    if (requestedEnd >= P) {
        storeInt(percentBuffered, computePercent());
        const unsigned long long blocks = (static_cast<unsigned long long>(requestedEnd - P) + B - 1) / B;
        ahead = blocks > 3 ? 3 : static_cast<int>(blocks);
    }
    // Off the grid: a direct read came back short and the buffer holds
    // nothing of the block at R.
    if (modulo(requestedEnd, B) != 0) ahead = -1;

    if (carriedBytes != 0) {
        if (ahead <= 2) {
            requestedEnd = 0;
            deliveredEnd = 0;
            ahead = -1;
        } else {
            carriedBytes = 0;
        }
    }

    if (ahead != 2) waitForFill(true);

    if (ahead == 1 && S > B) {
        // Double buffered and the reader has entered its last block: the
        // other block is filled in the background. Unreachable until double
        // buffering exists (see the hand-off division).
        deliveredEnd = requestedEnd;
        requestedEnd += B;
        storeRelease(flipBusy, true);
        storeRelease(flipPending, true);
        wakeFileThread(this);
        return RESULT_OK;
    }
    if ((S > B && ahead == 2) || (S == B && ahead == 1)) return RESULT_OK;

    if (ahead != 0 && seekable) {
        TAVI_RESULT r = seekAndReset();
        if (r != RESULT_OK) return r;
    }

    // The fill reads where the underlying file stands (R); carried bytes are
    // already in the buffer.
    deliveredEnd = requestedEnd + carriedBytes;
    TAVI_RESULT r = flip();
    if (r != RESULT_OK && r != RESULT_END_OF_FILE) return r;
    requestedEnd += B;
    if (bufferPosition < B) return r;

    // P lies in the second block of a double buffer.
    deliveredEnd = requestedEnd;
    r = flip();
    if (r != RESULT_OK && r != RESULT_END_OF_FILE) return r;
    requestedEnd += B;
    return r;
}

TAVI_RESULT File::flip() {
    const unsigned int B = blockSize;
    if (!buffer || B == 0 || fillPosition > bufferSize || bufferSize - fillPosition < B) {
        // No block to fill (not open, or a record changed from outside).
        storeRelease(flipPending, false);
        storeRelease(flipBusy, false);
        return RESULT_INVALID_PARAM;
    }
    storeRelease(flipBusy, true);
    const unsigned int carried = carriedBytes < B ? carriedBytes : B;
    unsigned char* target = buffer + fillPosition + carried;
    unsigned int want = B - carried;
    TAVI_RESULT result = RESULT_OK;
    while (want > 0) {
        unsigned int got = 0;
        result = reallyRead(target, want, &got);
        if (got > want) got = want;
        // A call that gives nothing and no end would be asked again
        // forever: take it as the end of the data.
        if (result == RESULT_OK && got == 0) result = RESULT_END_OF_FILE;
        deliveredEnd += got;
        const bool last = result != RESULT_OK;
        if (last && result == RESULT_END_OF_FILE && lengthUndetermined()) {
            fixStreamLength(deliveredEnd);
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
    carriedBytes = 0;
    storeInt(flipResult, result);
    storeRelease(flipPending, false);
    storeRelease(flipBusy, false);
    return result;
}

TAVI_RESULT File::seekAndReset() {
    waitForFill(false);
    const unsigned int P = currentPosition;
    const unsigned int base = bufferSize != 0 ? P - modulo(P, bufferSize) : P;
    bufferPosition = P - base;
    fillPosition = 0;
    requestedEnd = base;
    deliveredEnd = base;
    carriedBytes = 0;
    TAVI_RESULT r = reallySeek(base);
    if (userCallbacks && userCallbacks->userSeek) (void)userCallbacks->userSeek(userHandle, base, userContext);
    // Where the underlying file stands after a failed seek is unknown, and
    // no later fill could be trusted: the failure stays reported, like a
    // failed fill, until the next open.
    if (r != RESULT_OK) storeInt(flipResult, r);
    return r;
}

}  // namespace TAVI
