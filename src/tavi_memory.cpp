// The memory pool and its accounting: TAVI::MemPool in its three modes
// (hooks, blocks of caller memory, blocks of an untouched address range),
// the per-thread counters, the scoped counter, the shared allocation and the
// plain-named allocation functions.
//
// Divisions, in order:
//   1. Globals and the default hooks.
//   2. Construction, init, initCustom, close.
//   3. The bitmap: word reads, set, the block search, getAvailable.
//   4. Statistics and counters as allocations change them.
//   5. alloc, calloc, realloc, free, getSize.
//   6. Counter registration.
//   7. LocalMemoryCounter and MemSingleton.
//   8. The plain-named functions.
//
// Locks: alloc, calloc, realloc and free run under the pool's recursive
// lock (gMemoryCrit for a block-mode pool, a lock from TAVI::gGlobal's pool
// for a custom-mode one, the OS layer's static hook-mode lock for a pool in
// hook mode, shared by every such pool). A custom-mode pool takes its own lock and then,
// inside it, its parent's (to allocate records); free gives the record back
// to the parent after leaving its own lock. Nothing else here locks.
//
// Counter slots are claimed with a compare-and-swap of the slot's thread id
// from 0, so two threads registering at once never share a slot. A slot's
// pointer and paused flag are written only by the thread that owns it and
// read (under the pool lock) only by that same thread's allocations; the
// thread id is the one field other threads look at, always atomically.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define TAVI_MEMORY_GROUP_TEST 1
#else
#define TAVI_MEMORY_GROUP_TEST 0
#endif

#include "tavi_internal.h"

namespace {

const char* const kModule = "tavi_memory";

// Caller bytes start this far after the header in hook and block mode.
const int kHeaderBytes = static_cast<int>(sizeof(TAVI::MemHeader));

// init aligns the caller's memory up to this, so the bitmap and block 0
// start on a boundary that suits any record the library keeps in a block.
const uintptr_t kInitAlignment = 256;

bool isPowerOfTwo(int value) { return value > 0 && (value & (value - 1)) == 0; }

// Statistics are plain ints in the shared record; a hook-mode pool can be
// asked for more than 2^31 bytes over time, so sums wrap rather than
// overflow.
inline int wrapAdd(int a, int b) {
    return static_cast<int>(static_cast<unsigned int>(a) + static_cast<unsigned int>(b));
}

inline unsigned int loadThread(const unsigned int& slot) { return __atomic_load_n(&slot, __ATOMIC_ACQUIRE); }

// Slots registered in all pools together. Allocation looks at the slots
// (and asks the system for the thread id) only while this is above 0. A
// thread sees its own registration here in program order; what other
// threads see does not matter, since their slots never match its id. It
// can only be too high (a pool constructed again over registered slots),
// which costs a scan and nothing else.
int gCountersInUse = 0;

}  // namespace

// ---------------------------------------------------------------------------
// 1. Globals and the default hooks.

namespace TAVI {

EngineGlobals* gGlobal = nullptr;

void* Memory_DefaultMalloc(unsigned int size, unsigned int /*flags*/) {
    return TAVI_OS_Memory_Alloc(static_cast<int>(size));
}

void* Memory_DefaultRealloc(void* pointer, unsigned int size, unsigned int /*flags*/) {
    return TAVI_OS_Memory_Realloc(pointer, static_cast<int>(size));
}

void Memory_DefaultFree(void* pointer, unsigned int /*flags*/) { TAVI_OS_Memory_Free(pointer); }

// ---------------------------------------------------------------------------
// 2. Construction, init, initCustom, close.

namespace {

// A pool whose lock was never created (hook mode: after construction or
// close) takes the OS layer's static hook-mode lock, so that the host's
// allocations and those of the library's own threads keep the statistics
// and the hooks' calls in one order there too. alloc and free have no way
// to report a lock failure, so the results of Enter and Leave are dropped.
// The lock is chosen once per call, so enter and leave always pair.
inline TAVI_OS_CRITICALSECTION* enter(TAVI_OS_CRITICALSECTION* crit) {
    TAVI_OS_CRITICALSECTION* lock = crit ? crit : hookModeCrit();
    (void)TAVI_OS_CriticalSection_Enter(lock);
    return lock;
}
inline void leave(TAVI_OS_CRITICALSECTION* lock) { (void)TAVI_OS_CriticalSection_Leave(lock); }

// Blocks for `need` bytes (both arguments positive). Block mode always has a
// power of two, where a shift spares the division on every request.
inline int blocksFor(int need, int size) {
    unsigned int bytes = static_cast<unsigned int>(need) + static_cast<unsigned int>(size) - 1u;
    if ((size & (size - 1)) == 0) return static_cast<int>(bytes >> __builtin_ctz(static_cast<unsigned int>(size)));
    return static_cast<int>(bytes / static_cast<unsigned int>(size));
}

inline MemHeader* headerOf(void* pointer, bool custom) {
    return custom ? static_cast<MemHeader*>(pointer)
                  : reinterpret_cast<MemHeader*>(static_cast<unsigned char*>(pointer) - kHeaderBytes);
}

}  // namespace

MemPool::MemPool()
    : bitmap(nullptr),
      blockBase(nullptr),
      custom(false),
      totalBytes(0),
      blockCount(0),
      blocksInUse(0),
      blocksInUsePeak(0),
      bytesInUse(0),
      bytesInUsePeak(0),
      blockBytesAtPeak(0),
      overheadAtPeak(0),
      firstFree(0),
      allocHook(Memory_DefaultMalloc),
      reallocHook(Memory_DefaultRealloc),
      freeHook(Memory_DefaultFree),
      crit(nullptr),
      blockSize(0) {
    // The statistics start at zero too: a hook-mode pool keeps them from
    // its first allocation, and a pool whose hooks are cleared before init
    // must find no blocks rather than stale counts.
    for (int i = 0; i < MEMPOOL_MAX_COUNTERS; ++i) {
        counterThread[i] = 0;
        counterValue[i] = nullptr;
        counterPaused[i] = false;
    }
}

TAVI_RESULT MemPool::init(void* memory, int length, int newBlockSize) {
    if (!memory || length <= 0) return RESULT_OUT_OF_MEMORY;
    // Block arithmetic rounds with a mask: any other block size would give
    // blocks that run past the caller's memory.
    if (!isPowerOfTwo(newBlockSize)) return RESULT_INVALID_PARAM;

    uintptr_t address = reinterpret_cast<uintptr_t>(memory);
    uintptr_t aligned = (address + kInitAlignment - 1) & ~(kInitAlignment - 1);
    unsigned char* base = reinterpret_cast<unsigned char*>(aligned);

    close();

    long long usable = static_cast<long long>(length) - static_cast<long long>(aligned - address);
    if (usable < 0) usable = 0;
    usable &= ~static_cast<long long>(newBlockSize - 1);
    blockSize = newBlockSize;

    // One bit per block, the whole bitmap area a multiple of the block size
    // so that block 0 starts on a block boundary.
    long long bitmapBytes = ((usable + 7) / 8 + newBlockSize - 1) / newBlockSize;
    long long bitmapArea = (bitmapBytes + newBlockSize - 1) & ~static_cast<long long>(newBlockSize - 1);
    long long count = (usable - bitmapArea + newBlockSize - 1) / newBlockSize;
    if (count < 0) count = 0;

    blockCount = static_cast<int>(count);
    totalBytes = static_cast<int>(count * newBlockSize);
    bitmap = base;
    blockBase = base + bitmapArea;

    memset(bitmap, 0, static_cast<size_t>((blockCount + 7) / 8));
    memset(blockBase, 0, static_cast<size_t>(totalBytes));

    resetUsage();

    // The lock cannot live in the pool it guards: it takes the static slot.
    return TAVI_OS_CriticalSection_Create(&crit, true);
}

void MemPool::resetUsage() {
    blocksInUse = 0;
    blocksInUsePeak = 0;
    bytesInUse = 0;
    bytesInUsePeak = 0;
    blockBytesAtPeak = 0;
    overheadAtPeak = 0;
    firstFree = 0;
}

TAVI_RESULT MemPool::initCustom(void* base, int length, int newBlockSize) {
    if (length <= 0) return RESULT_OUT_OF_MEMORY;
    if (newBlockSize <= 0) return RESULT_INVALID_PARAM;

    close();

    long long count = (static_cast<long long>(length) + newBlockSize - 1) / newBlockSize;
    count &= ~3LL;
    // Rounding the count up can take the range past what an int can hold.
    while (count > 0 && count * newBlockSize > 0x7fffffffLL) count -= 4;
    blockSize = newBlockSize;
    blockCount = static_cast<int>(count);
    totalBytes = static_cast<int>(count * newBlockSize);

    MemPool* parent = hostPool();
    int bitmapBytes = (blockCount + 7) / 8;
    // A custom-mode pool is never its own parent: its bitmap and records
    // would have to come from itself.
    bitmap = (parent && parent != this)
                 ? static_cast<unsigned char*>(parent->alloc(bitmapBytes, kModule, __LINE__, 0))
                 : nullptr;
    if (!bitmap) {
        blockCount = 0;
        totalBytes = 0;
        return RESULT_OUT_OF_MEMORY;
    }

    blockBase = base;
    memset(bitmap, 0, static_cast<size_t>(bitmapBytes));
    resetUsage();
    custom = true;
    allocHook = nullptr;
    reallocHook = nullptr;
    freeHook = nullptr;

    return TAVI_OS_CriticalSection_Create(&crit, false);
}

void MemPool::close() {
    if (custom && bitmap) poolFree(bitmap, kModule, __LINE__);
    allocHook = Memory_DefaultMalloc;
    reallocHook = Memory_DefaultRealloc;
    freeHook = Memory_DefaultFree;
    bitmap = nullptr;
    blockBase = nullptr;
    totalBytes = 0;
    blockCount = 0;
    blocksInUse = 0;
    blocksInUsePeak = 0;
    bytesInUse = 0;
    bytesInUsePeak = 0;
    custom = false;
    if (crit) {
        // Nothing to report from close; a failure leaves nothing to undo.
        (void)TAVI_OS_CriticalSection_Free(crit);
        crit = nullptr;
    }
}

// ---------------------------------------------------------------------------
// 3. The bitmap.
//
// Scans read the bitmap 64 blocks at a time, in words that start on
// 64-block boundaries; a word of used blocks costs no more than any other,
// which covers the search's 32-block skip. A custom pool's bitmap ends at
// byte (blockCount + 7) / 8, so the last word is put together from the
// bytes that exist, the missing ones reading as in use; bits at or past
// blockCount inside the last byte carry nothing and are read as in use as
// well.

namespace {

// Eight bitmap bytes as one word, block order from bit 0 up.
inline uint64_t loadWord(const unsigned char* at) {
    uint64_t value;
    memcpy(&value, at, 8);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    value = __builtin_bswap64(value);
#endif
    return value;
}

// Words wholly below blockCount, which also lie wholly inside the bitmap
// and can be read directly; only a last, partial word needs assembling.
inline int wholeWords(int blockCount) { return blockCount >> 6; }
inline int allWords(int blockCount) { return (blockCount >> 6) + ((blockCount & 63) != 0); }

inline uint64_t readWord(const unsigned char* bitmap, int blockCount, int word) {
    if (word < wholeWords(blockCount)) return loadWord(bitmap + (static_cast<size_t>(word) << 3));
    int byte = word * 8;
    int bytes = (blockCount >> 3) + ((blockCount & 7) != 0) - byte;
    uint64_t value = ~0ull;
    for (int k = 0; k < bytes && k < 8; ++k) {
        value &= ~(0xffull << (8 * k));
        value |= static_cast<uint64_t>(bitmap[byte + k]) << (8 * k);
    }
    int past = blockCount - word * 64;
    if (past < 64) value |= ~0ull << past;
    return value;
}

// The bits at which a run of 2^Doublings + extra set bits begins (extra
// below 2^Doublings): each constant shift doubles the run length the
// survivors stand for, and the last one adds `extra`. The shifts bring in
// zeros, so a run must end inside the word to count.
template <int Doublings>
inline uint64_t runStarts(uint64_t bits, int extra) {
    for (int i = 0; i < Doublings; ++i) bits &= bits >> (1 << i);
    return bits & (bits >> extra);
}

#if TAVI_MEMORY_GROUP_TEST
// A fragmented pool makes the search cross many words that hold no run.
// Where the processor has 256-bit integer vectors, four words are tested at
// once, as eight windows of 64 blocks starting every 32 blocks (the last
// reaching half way into the next group). Window k answers for the starts
// 32 k to 32 k + 31 only: a run of up to 33 blocks from there ends inside
// it, so what the shifts bring in at its top never matters, and the windows
// give the starts in order. That lets the shifts work on the in-use bits as
// they are, a block after a start that is in use clearing the start.
typedef unsigned long long WordLanes __attribute__((vector_size(32)));

// The in-use bits of the group at `bytes`, each bit or-ed with the n - 1
// after it: a start of a run of 2^Doublings + extra free blocks is a clear
// bit in the low half of a window. Windows 0, 2, 4, 6 in `even`, 1, 3, 5, 7
// in `odd`.
template <int Doublings>
__attribute__((target("avx2"), always_inline)) inline void groupRuns(const unsigned char* bytes, int extra,
                                                                   WordLanes& even, WordLanes& odd) {
    memcpy(&even, bytes, sizeof even);
    memcpy(&odd, bytes + 4, sizeof odd);
    for (int i = 0; i < Doublings; ++i) {
        even |= even >> (1 << i);
        odd |= odd >> (1 << i);
    }
    even |= even >> extra;
    odd |= odd >> extra;
}

__attribute__((target("avx2"))) inline __m256i lowHalves() { return _mm256_set1_epi64x(0xffffffffll); }

// Whether no window of `runs` (two or more groups and-ed) has a start.
__attribute__((target("avx2"))) inline bool noStarts(const WordLanes& runs) {
    return _mm256_testc_si256(reinterpret_cast<__m256i>(runs), lowHalves());
}

// The windows of a group that have a start, one bit each in window order.
__attribute__((target("avx2"))) inline unsigned int windowsWithStarts(const WordLanes& even, const WordLanes& odd) {
    // Bits 0 to 3 spread to bits 0, 2, 4, 6.
    static const unsigned char kSpread[16] = {0x00, 0x01, 0x04, 0x05, 0x10, 0x11, 0x14, 0x15,
                                              0x40, 0x41, 0x44, 0x45, 0x50, 0x51, 0x54, 0x55};
    const __m256i high = _mm256_set1_epi64x(static_cast<long long>(0xffffffff00000000ull));
    const __m256i ones = _mm256_set1_epi64x(-1);
    __m256i evenFull = _mm256_cmpeq_epi64(_mm256_or_si256(reinterpret_cast<__m256i>(even), high), ones);
    __m256i oddFull = _mm256_cmpeq_epi64(_mm256_or_si256(reinterpret_cast<__m256i>(odd), high), ones);
    int evenEmpty = _mm256_movemask_pd(_mm256_castsi256_pd(evenFull));
    int oddEmpty = _mm256_movemask_pd(_mm256_castsi256_pd(oddFull));
    return kSpread[~evenEmpty & 15] | (kSpread[~oddEmpty & 15] << 1);
}

// The first start in the groups whose windows are `lanes` (even then odd
// lanes of each group in turn), given which windows have one. Which window
// comes first varies from search to search, so it is found without a
// branch on it.
inline int firstStart(const uint64_t* lanes, unsigned int windows) {
    int k = __builtin_ctz(windows);
    // The window has a start, so the lowest clear bit is in its low half.
    return 32 * k + __builtin_ctzll(~lanes[(k >> 3) * 8 + (k & 1) * 4 + ((k >> 1) & 3)]);
}

// The first run of n (at most 33) free blocks starting in the groups of
// four whole words from `*word` on, or -1 with *word at the first word not
// tested: where the whole words stop leaving room for a group and the word
// after it. Nothing runs into `*word` from below. Two groups go together
// while they can, for one test of both.
template <int Doublings>
__attribute__((target("avx2"))) int firstRunInGroups(const unsigned char* bitmap, int* word, int whole, int extra) {
    int at = *word;
    WordLanes even, odd, nextEven, nextOdd;
    for (; at + 9 <= whole; at += 8) {
        const unsigned char* bytes = bitmap + (static_cast<size_t>(at) << 3);
        groupRuns<Doublings>(bytes, extra, even, odd);
        groupRuns<Doublings>(bytes + 32, extra, nextEven, nextOdd);
        if (noStarts(even & odd & nextEven & nextOdd)) continue;
        uint64_t lanes[16];
        memcpy(lanes, &even, sizeof even);
        memcpy(lanes + 4, &odd, sizeof odd);
        memcpy(lanes + 8, &nextEven, sizeof nextEven);
        memcpy(lanes + 12, &nextOdd, sizeof nextOdd);
        return (at << 6) + firstStart(lanes, windowsWithStarts(even, odd) | windowsWithStarts(nextEven, nextOdd) << 8);
    }
    for (; at + 5 <= whole; at += 4) {
        groupRuns<Doublings>(bitmap + (static_cast<size_t>(at) << 3), extra, even, odd);
        if (noStarts(even & odd)) continue;
        uint64_t lanes[8];
        memcpy(lanes, &even, sizeof even);
        memcpy(lanes + 4, &odd, sizeof odd);
        return (at << 6) + firstStart(lanes, windowsWithStarts(even, odd));
    }
    *word = at;
    return -1;
}

inline bool haveGroupTest() { return __builtin_cpu_supports("avx2"); }
#endif

// First fit of n (2^Doublings to 2^(Doublings+1) - 1, at most 64) free
// blocks at or above `from` (inside the pool), or -1.
//
// A run of n ending in word w either lies inside it (its start is a bit of
// runStarts) or began in the free blocks at the top of word w - 1, of which
// there are fewer than n once that word is passed: otherwise it would have
// held the run itself. That carry is then the only state between words, and
// it starts before any run inside word w, so it wins when both exist. The
// loop has a single branch that depends on the bitmap, taken once, so the
// work of successive words overlaps.
template <int Doublings>
int firstShortRun(const unsigned char* bitmap, int blockCount, int from, int n) {
    const int extra = n - (1 << Doublings);
    const int whole = wholeWords(blockCount);
    const int words = allWords(blockCount);
    int word = from >> 6;
    uint64_t free = ~readWord(bitmap, blockCount, word) & (~0ull << (from & 63));
    int carry = 0;
#if TAVI_MEMORY_GROUP_TEST
    if (n <= 33 && word + 6 <= whole && haveGroupTest()) {
        // The first word as below; its top run into the next word starts
        // before anything the groups can show.
        uint64_t starts = runStarts<Doublings>(free, extra);
        if (starts != 0) return (word << 6) + __builtin_ctzll(starts);
        carry = __builtin_clzll(~free);
        ++word;
        free = ~loadWord(bitmap + (static_cast<size_t>(word) << 3));
        uint64_t low = ~0ull >> (64 - (n - carry));
        if ((free & low) == low) return (word << 6) - carry;
        int found = firstRunInGroups<Doublings>(bitmap, &word, whole, extra);
        if (found >= 0) return found;
        // The last window tested reaches into `word`, so no run of n comes
        // into it from below.
        carry = 0;
        free = ~readWord(bitmap, blockCount, word);
    }
#endif
    for (;;) {
        uint64_t starts = runStarts<Doublings>(free, extra);
        uint64_t low = ~0ull >> (64 - (n - carry));
        bool across = (free & low) == low;
        if ((starts | static_cast<uint64_t>(across)) != 0)
            return across ? (word << 6) - carry : (word << 6) + __builtin_ctzll(starts);
        // Not all free, or it would have held the run.
        carry = __builtin_clzll(~free);
        if (++word >= words) return -1;
        free = ~(word < whole ? loadWord(bitmap + (static_cast<size_t>(word) << 3))
                              : readWord(bitmap, blockCount, word));
    }
}

// The same for n above 64, which no single word can hold: a run is counted
// from the free blocks at the top of one word through whole free words to
// the free blocks at the bottom of a later one.
int firstLongRun(const unsigned char* bitmap, int blockCount, int from, int n) {
    const int words = allWords(blockCount);
    int run = 0;
    int runStart = 0;
    for (int word = from >> 6; word < words; ++word) {
        uint64_t free = ~readWord(bitmap, blockCount, word);
        if (word == from >> 6) free &= ~0ull << (from & 63);
        if (free == ~0ull) {
            if (run == 0) runStart = word << 6;
            run += 64;
            if (run >= n) return runStart;
            continue;
        }
        if (run > 0 && run + __builtin_ctzll(~free) >= n) return runStart;
        run = __builtin_clzll(~free);
        runStart = (word << 6) + 64 - run;
    }
    return -1;
}

inline void markBits(unsigned char& byte, unsigned int mask, int used) {
    if (used)
        byte = static_cast<unsigned char>(byte | mask);
    else
        byte = static_cast<unsigned char>(byte & ~mask);
}

// Marks `count` blocks from `start` byte by byte: the odd blocks before the
// first whole byte and after the last with a mask, the whole bytes between
// with one fill. For ranges that do not lie inside one whole word.
void markBytes(unsigned char* bitmap, int start, int used, int count) {
    int block = start;
    int end = start + count;
    if (block & 7) {
        int upto = (block | 7) + 1 < end ? (block | 7) + 1 : end;
        unsigned int mask = ((1u << (upto - block)) - 1u) << (block & 7);
        markBits(bitmap[block >> 3], mask, used);
        block = upto;
    }
    int bytes = (end - block) >> 3;
    if (bytes > 0) {
        unsigned char fill = used ? 0xff : 0x00;
        unsigned char* at = bitmap + (block >> 3);
        // Most allocations span a few bytes of bitmap: not worth a call.
        if (bytes <= 8)
            for (int i = 0; i < bytes; ++i) at[i] = fill;
        else
            memset(at, fill, static_cast<size_t>(bytes));
        block += bytes << 3;
    }
    if (block < end) markBits(bitmap[block >> 3], (1u << (end - block)) - 1u, used);
}

}  // namespace

inline unsigned long long MemPool::bitmapWord(int word) const { return readWord(bitmap, blockCount, word); }

inline bool MemPool::rangeFree(int from, int count) const {
    int end = from + count;
    for (int word = from >> 6; word << 6 < end; ++word) {
        uint64_t used = bitmapWord(word);
        int lo = from - (word << 6);
        int hi = end - (word << 6);
        if (lo > 0) used &= ~0ull << lo;
        if (hi < 64) used &= ~(~0ull << hi);
        if (used) return false;
    }
    return true;
}

void MemPool::set(int start, int used, int count) { mark(start, used, count); }

// set's body, which the pool's own operations call without going through
// the library's export table.
inline void MemPool::mark(int start, int used, int count) {
    // A range outside the bitmap (a foreign header's blocks) changes nothing.
    if (!bitmap || start < 0 || count < 0 || start > blockCount - count) return;
    // Most allocations lie inside one whole bitmap word: one read and one
    // write of it, the lock keeping anyone else from changing its bytes.
    if (count > 0 && (start & 63) + count <= 64 && (start >> 6) < wholeWords(blockCount)) {
        unsigned char* at = bitmap + (static_cast<size_t>(start >> 6) << 3);
        uint64_t mask = (~0ull >> (64 - count)) << (start & 63);
        uint64_t bits = loadWord(at);
        bits = used ? bits | mask : bits & ~mask;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
        bits = __builtin_bswap64(bits);
#endif
        memcpy(at, &bits, 8);
    } else {
        markBytes(bitmap, start, used, count);
    }

    if (used) {
        if (start == firstFree) firstFree = start + count;
    } else if (start < firstFree) {
        firstFree = start;
    }
}

// First fit from firstFree upward: the lowest start at or above firstFree
// with `n` free blocks below blockCount, or -1. The same answer as walking
// block by block with a run length, found a word at a time.
__attribute__((always_inline)) inline int MemPool::findRun(int n) const {
    if (n <= 0) return firstFree;
    if (n > blockCount - firstFree) return -1;
    // Freed in the reverse order of allocation, the run at firstFree itself
    // is the answer most of the time.
    int bit = firstFree & 63;
    if (bit + n <= 64) {
        uint64_t want = (~0ull >> (64 - n)) << bit;
        if ((bitmapWord(firstFree >> 6) & want) == 0) return firstFree;
    }
    switch (n <= 64 ? 31 - __builtin_clz(static_cast<unsigned int>(n)) : -1) {
        case 0: return firstShortRun<0>(bitmap, blockCount, firstFree, n);
        case 1: return firstShortRun<1>(bitmap, blockCount, firstFree, n);
        case 2: return firstShortRun<2>(bitmap, blockCount, firstFree, n);
        case 3: return firstShortRun<3>(bitmap, blockCount, firstFree, n);
        case 4: return firstShortRun<4>(bitmap, blockCount, firstFree, n);
        case 5: return firstShortRun<5>(bitmap, blockCount, firstFree, n);
        case 6: return firstShortRun<6>(bitmap, blockCount, firstFree, n);
        default: return firstLongRun(bitmap, blockCount, firstFree, n);
    }
}

int MemPool::getAvailable() {
    if (!bitmap || blockCount <= 0) return 0;
    int used = 0;
    int words = (blockCount + 63) >> 6;
    for (int word = 0; word < words; ++word) used += __builtin_popcountll(bitmapWord(word));
    // bitmapWord reads the blocks past blockCount as in use.
    used -= words * 64 - blockCount;
    return (blockCount - used) * blockSize;
}

// ---------------------------------------------------------------------------
// 4. Statistics and counters.

inline void MemPool::addUsage(MemHeader* header) {
    bytesInUse = wrapAdd(bytesInUse, header->size);
    if (bytesInUse > bytesInUsePeak) bytesInUsePeak = bytesInUse;
    blocksInUse = wrapAdd(blocksInUse, header->blocks);
    if (blocksInUse > blocksInUsePeak) {
        blocksInUsePeak = blocksInUse;
        blockBytesAtPeak = blocksInUsePeak * blockSize;
        overheadAtPeak = blockBytesAtPeak - bytesInUsePeak;
    }
}

inline void MemPool::adjustCounters(int delta) {
    // Most of the time no counter exists at all; the thread id is a system
    // call, so it is only asked for when some slot is taken.
    if (__atomic_load_n(&gCountersInUse, __ATOMIC_RELAXED) <= 0) return;
    unsigned int self = 0;
    if (TAVI_OS_Thread_GetCurrentID(&self) != RESULT_OK || self == 0) return;
    for (int i = 0; i < MEMPOOL_MAX_COUNTERS; ++i) {
        if (loadThread(counterThread[i]) != self || counterPaused[i] || !counterValue[i]) continue;
        *counterValue[i] += static_cast<unsigned int>(delta);
    }
}

// ---------------------------------------------------------------------------
// 5. alloc, calloc, realloc, free, getSize.

void* MemPool::alloc(int size, const char* /*file*/, int /*line*/, unsigned int flags) {
    // A negative size, or one whose header would overflow, is a caller's
    // wrapped arithmetic: no pool can serve it.
    if (size < 0 || size > 0x7fffffff - kHeaderBytes) return nullptr;

    TAVI_OS_CRITICALSECTION* held = enter(crit);
    bool customMode = custom;
    int need = customMode ? size : size + kHeaderBytes;
    MemHeader* header;
    int blocks = 0;
    if (allocHook) {
        header = static_cast<MemHeader*>(allocHook(static_cast<unsigned int>(need), flags));
        if (!header) {
            leave(held);
            return nullptr;
        }
    } else {
        int start = -1;
        if (blockSize > 0) {
            blocks = blocksFor(need, blockSize);
            start = findRun(blocks);
        }
        if (start < 0) {
            leave(held);
            return nullptr;
        }
        if (customMode) {
            // The record comes before the blocks are marked, so that a
            // parent with no room leaves this pool exactly as it was.
            MemPool* parent = hostPool();
            header = (parent && parent != this)
                         ? static_cast<MemHeader*>(parent->alloc(kHeaderBytes, kModule, __LINE__, 0))
                         : nullptr;
            if (!header) {
                leave(held);
                return nullptr;
            }
        } else {
            header = reinterpret_cast<MemHeader*>(static_cast<unsigned char*>(blockBase) +
                                                  static_cast<ptrdiff_t>(start) * blockSize);
        }
        mark(start, 1, blocks);
        header->startBlock = start;
    }
    header->size = size;
    header->blocks = blocks;
    addUsage(header);
    adjustCounters(size);
    leave(held);
    return customMode ? static_cast<void*>(header) : static_cast<void*>(reinterpret_cast<unsigned char*>(header) + kHeaderBytes);
}

void* MemPool::calloc(int size, const char* file, int line, unsigned int flags) {
    void* memory = alloc(size, file, line, flags);
    if (memory && !custom) memset(memory, 0, static_cast<size_t>(size));
    return memory;
}

void* MemPool::realloc(void* pointer, int size, const char* file, int line, unsigned int flags) {
    if (!pointer) return alloc(size, file, line, 0);
    if (size < 0 || size > 0x7fffffff - kHeaderBytes) return nullptr;

    TAVI_OS_CRITICALSECTION* held = enter(crit);
    bool customMode = custom;
    MemHeader* header = headerOf(pointer, customMode);
    int need = customMode ? size : size + kHeaderBytes;
    // Read before anything moves: the new area may cover the old header.
    int oldSize = header->size;
    int oldBlocks = header->blocks;
    int oldStart = header->startBlock;
    MemHeader* moved;
    int blocks = 0;

    // The statistics and counters change only once the request has
    // succeeded: a failed realloc leaves the old allocation, its blocks and
    // every figure as they were.
    if (reallocHook) {
        moved = static_cast<MemHeader*>(reallocHook(header, static_cast<unsigned int>(need), flags));
        if (!moved) {
            leave(held);
            return nullptr;
        }
    } else {
        if (blockSize <= 0) {
            leave(held);
            return nullptr;
        }
        blocks = blocksFor(need, blockSize);
        int savedFirstFree = firstFree;
        mark(oldStart, 0, oldBlocks);
        int start;
        if (oldStart >= 0 && oldStart <= blockCount - blocks && rangeFree(oldStart, blocks)) {
            start = oldStart;
            moved = header;
        } else {
            start = findRun(blocks);
            if (start < 0) {
                mark(oldStart, 1, oldBlocks);
                firstFree = savedFirstFree;
                leave(held);
                return nullptr;
            }
            if (customMode) {
                moved = header;
            } else {
                moved = reinterpret_cast<MemHeader*>(static_cast<unsigned char*>(blockBase) +
                                                     static_cast<ptrdiff_t>(start) * blockSize);
                // A move happens only to grow, so the old bytes fit; the
                // areas can overlap when the new run starts below the old.
                memmove(reinterpret_cast<unsigned char*>(moved) + kHeaderBytes,
                        reinterpret_cast<unsigned char*>(header) + kHeaderBytes, static_cast<size_t>(oldSize));
            }
        }
        mark(start, 1, blocks);
        moved->startBlock = start;
    }
    bytesInUse = wrapAdd(bytesInUse, -oldSize);
    blocksInUse = wrapAdd(blocksInUse, -oldBlocks);
    moved->size = size;
    moved->blocks = blocks;
    addUsage(moved);
    adjustCounters(static_cast<int>(static_cast<unsigned int>(size) - static_cast<unsigned int>(oldSize)));
    leave(held);
    return customMode ? static_cast<void*>(moved) : static_cast<void*>(reinterpret_cast<unsigned char*>(moved) + kHeaderBytes);
}

void MemPool::free(void* pointer, const char* /*file*/, int /*line*/, unsigned int flags) {
    if (!pointer) return;
    TAVI_OS_CRITICALSECTION* held = enter(crit);
    bool customMode = custom;
    MemHeader* header = headerOf(pointer, customMode);
    int size = header->size;
    int blocks = header->blocks;
    bytesInUse = wrapAdd(bytesInUse, -size);
    blocksInUse = wrapAdd(blocksInUse, -blocks);
    adjustCounters(static_cast<int>(0u - static_cast<unsigned int>(size)));
    if (freeHook)
        freeHook(header, flags);
    else
        mark(header->startBlock, 0, blocks);
    leave(held);
    if (customMode) {
        MemPool* parent = hostPool();
        if (parent && parent != this) parent->free(header, kModule, __LINE__, 0);
    }
}

int MemPool::getSize(void* pointer, const char* /*file*/, int /*line*/) {
    if (!pointer) return 0;
    return headerOf(pointer, custom)->size;
}

// ---------------------------------------------------------------------------
// 6. Counter registration. No pool lock: a slot is claimed by swapping its
// thread id from 0, and then belongs to the claiming thread alone.

void MemPool::addCounter(unsigned int* counter, const char* /*file*/, int /*line*/) {
    if (!counter) return;
    unsigned int self = 0;
    if (TAVI_OS_Thread_GetCurrentID(&self) != RESULT_OK || self == 0) return;
    for (int i = 0; i < MEMPOOL_MAX_COUNTERS; ++i) {
        unsigned int expected = 0;
        if (loadThread(counterThread[i]) != 0) continue;
        if (!__atomic_compare_exchange_n(&counterThread[i], &expected, self, false, __ATOMIC_ACQ_REL,
                                         __ATOMIC_ACQUIRE))
            continue;
        // Until these are written the slot's pointer is null (as removal
        // leaves it), so the pool skips it; only this thread could match.
        counterValue[i] = counter;
        counterPaused[i] = false;
        __atomic_add_fetch(&gCountersInUse, 1, __ATOMIC_RELAXED);
        return;
    }
}

void MemPool::removeCounter(unsigned int* counter, const char* /*file*/, int /*line*/) {
    unsigned int self = 0;
    if (TAVI_OS_Thread_GetCurrentID(&self) != RESULT_OK || self == 0) return;
    for (int i = 0; i < MEMPOOL_MAX_COUNTERS; ++i) {
        if (loadThread(counterThread[i]) != self || counterValue[i] != counter) continue;
        counterValue[i] = nullptr;
        counterPaused[i] = false;
        __atomic_store_n(&counterThread[i], 0u, __ATOMIC_RELEASE);
        __atomic_sub_fetch(&gCountersInUse, 1, __ATOMIC_RELAXED);
        return;
    }
}

void MemPool::pauseCounter(unsigned int* counter, bool paused, const char* /*file*/, int /*line*/) {
    unsigned int self = 0;
    if (TAVI_OS_Thread_GetCurrentID(&self) != RESULT_OK || self == 0) return;
    for (int i = 0; i < MEMPOOL_MAX_COUNTERS; ++i) {
        if (loadThread(counterThread[i]) != self || counterValue[i] != counter) continue;
        counterPaused[i] = paused;
        return;
    }
}

// ---------------------------------------------------------------------------
// 7. LocalMemoryCounter and MemSingleton.

LocalMemoryCounter::LocalMemoryCounter() : bytes(0) {
    MemPool* pool = hostPool();
    if (pool) pool->addCounter(&bytes, kModule, __LINE__);
}

LocalMemoryCounter::~LocalMemoryCounter() { remove(); }

void LocalMemoryCounter::remove() {
    MemPool* pool = hostPool();
    if (pool) pool->removeCounter(&bytes, kModule, __LINE__);
}

void* MemSingleton::alloc(int size, const char* file, int line) {
    if (users == 0) {
        MemPool* pool = hostPool();
        memory = pool ? pool->alloc(size, file, line, 0) : nullptr;
    }
    ++users;
    return memory;
}

void MemSingleton::free(const char* file, int line) {
    if (users != 0) {
        --users;
        if (users != 0) return;
    }
    if (memory) {
        MemPool* pool = hostPool();
        if (pool) pool->free(memory, file, line, 0);
        memory = nullptr;
    }
}

}  // namespace TAVI

// ---------------------------------------------------------------------------
// 8. The plain-named functions.

extern "C" {

void* TAVI_Memory_allocC(int size, const char* file, int line) {
    TAVI::MemPool* pool = TAVI::hostPool();
    return pool ? pool->alloc(size, file, line, 0) : nullptr;
}

void* TAVI_Memory_callocC(int size, const char* file, int line) {
    TAVI::MemPool* pool = TAVI::hostPool();
    return pool ? pool->calloc(size, file, line, 0) : nullptr;
}

void* TAVI_Memory_reallocC(void* pointer, int size, const char* file, int line) {
    TAVI::MemPool* pool = TAVI::hostPool();
    return pool ? pool->realloc(pointer, size, file, line, 0) : nullptr;
}

void TAVI_Memory_freeC(void* pointer, const char* file, int line) {
    TAVI::MemPool* pool = TAVI::hostPool();
    if (pool) pool->free(pointer, file, line, 0);
}

}  // extern "C"
