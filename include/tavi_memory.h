// The memory pool through which every allocation of the library goes, its
// per-thread counters, and the plain allocation functions.
//
// Lock order: a custom-mode pool takes its own lock before its parent's
// (TAVI::gGlobal's pool); a file thread's list lock is taken before any
// pool lock, never after.
#ifndef TAVI_MEMORY_H
#define TAVI_MEMORY_H

#include "tavi_os.h"

namespace TAVI { class MemPool; }

// The host's globals record. The library uses only `memPool`.
struct EngineGlobals {
    void* host;               // the host's own, never touched here
    TAVI::MemPool* memPool;   // the pool every library allocation comes from
};

namespace TAVI {

// The host's globals. Null until the first codec open copies the host's
// record in (or the host sets it itself); no allocating function of the
// library may run before then: with no pool they fail as out of memory.
extern TAVI_EXPORT EngineGlobals* gGlobal;

typedef void* (*MemAllocHook)(unsigned int size, unsigned int flags);
typedef void* (*MemReallocHook)(void* pointer, unsigned int size, unsigned int flags);
typedef void (*MemFreeHook)(void* pointer, unsigned int flags);

// The default hooks: the system allocator through the OS layer.
TAVI_EXPORT void* Memory_DefaultMalloc(unsigned int size, unsigned int flags);
TAVI_EXPORT void* Memory_DefaultRealloc(void* pointer, unsigned int size, unsigned int flags);
TAVI_EXPORT void Memory_DefaultFree(void* pointer, unsigned int flags);

// The 16-byte record in front of every allocation (hook and block mode),
// or the separate record handed out as the handle (custom mode).
struct MemHeader {
    int size;        // bytes the caller asked for
    int blocks;      // blocks held; 0 when a hook served the request
    int startBlock;  // first block; not written when a hook served it
    int unused;      // keeps the caller's bytes 16 bytes after the header
};

enum { MEMPOOL_MAX_COUNTERS = 32 };

// A memory pool in one of three modes:
//  - hook mode (after construction and close): requests go to the hooks;
//  - block mode (init, then clear the hooks): equal blocks of a caller's
//    memory, tracked by a bitmap, each allocation with a 16-byte header;
//  - custom mode (initCustom): blocks of an address range that the pool never
//    touches; bitmap and per-allocation records come from TAVI::gGlobal's pool.
//
// alloc, calloc, realloc and free may be called from any thread: they run
// under the pool's recursive lock, held while a hook runs, so statistics
// and counters stay exact while the host and the library's own threads
// allocate at once. In hook mode that lock is a static one of the library,
// shared by every pool in hook mode: a hook must not wait for another
// thread that is allocating from a pool. getSize, getAvailable, set and the
// counter operations take no lock.
class TAVI_EXPORT MemPool {
public:
    // Hook mode with the default hooks, no lock, counter slots clear, every
    // figure 0.
    MemPool();

    // Block mode over `memory` (aligned up to 256), block size a power of
    // two. Drops everything held before. RESULT_OK; RESULT_OUT_OF_MEMORY for
    // null memory or length 0 (pool untouched) or when the lock fails;
    // RESULT_INVALID_PARAM for a block size that is not a power of two
    // (pool untouched).
    TAVI_NODISCARD TAVI_RESULT init(void* memory, int length, int blockSize);
    // Custom mode over [base, base + length). RESULT_OK; RESULT_OUT_OF_MEMORY
    // for length 0 (untouched) or when the bitmap or lock cannot be had;
    // RESULT_INVALID_PARAM for a block size below 1 (untouched).
    TAVI_NODISCARD TAVI_RESULT initCustom(void* base, int length, int blockSize);
    // Back to hook mode with the default hooks; the lock is freed.
    void close();

    // Null when there is no room or a hook or record allocation fails.
    // The returned memory is owned by the caller until `free`.
    void* alloc(int size, const char* file, int line, unsigned int flags);
    // As alloc, zero-filled (custom-mode memory is never touched).
    void* calloc(int size, const char* file, int line, unsigned int flags);
    // Null `pointer` allocates. On failure returns null and the old
    // allocation stays valid, with statistics and counters as they were.
    void* realloc(void* pointer, int size, const char* file, int line, unsigned int flags);
    // `pointer` must come from this pool; null does nothing, and a foreign
    // pointer is not detected.
    void free(void* pointer, const char* file, int line, unsigned int flags);
    // The size the caller asked for (0 for null). No lock.
    int getSize(void* pointer, const char* file, int line);
    // Free blocks × block size. No lock.
    int getAvailable();
    // Marks `count` blocks from `start` in use (`used` != 0) or free and
    // moves firstFree as the bitmap requires. No lock; the caller holds it.
    void set(int start, int used, int count);

    // Per-thread counters: while registered, *counter follows the net bytes
    // that the registering thread allocates from this pool (wrapping modulo
    // 2^32). Any thread may call these, without the pool lock: a slot is
    // claimed by an atomic swap of its thread id from 0, so threads that
    // register at the same moment never share one, and afterwards only the
    // owning thread touches it. 32 slots; a full table, a null counter or a
    // thread id that cannot be had ignores the call. remove and pause act on
    // the calling thread's first slot holding `counter`, if any.
    void addCounter(unsigned int* counter, const char* file, int line);
    void removeCounter(unsigned int* counter, const char* file, int line);
    void pauseCounter(unsigned int* counter, bool paused, const char* file, int line);

    // The record shared with the host; field order and widths are fixed.
    unsigned char* bitmap;        // bit i%8 of byte i/8 is block i; 1 = in use
    void* blockBase;              // address of block 0 (never dereferenced in custom mode)
    bool custom;
    int totalBytes;               // blockCount × blockSize
    int blockCount;
    int blocksInUse;
    int blocksInUsePeak;
    int bytesInUse;               // requested bytes of live allocations, headers not counted
    int bytesInUsePeak;
    int blockBytesAtPeak;         // blocksInUsePeak × blockSize
    int overheadAtPeak;           // blockBytesAtPeak - bytesInUsePeak when the block peak last rose
    int firstFree;                // every block below is in use; searches start here
    unsigned int counterThread[MEMPOOL_MAX_COUNTERS];   // 0 = free slot
    unsigned int* counterValue[MEMPOOL_MAX_COUNTERS];
    bool counterPaused[MEMPOOL_MAX_COUNTERS];
    MemAllocHook allocHook;
    MemReallocHook reallocHook;
    MemFreeHook freeHook;
    TAVI_OS_CRITICALSECTION* crit;  // null until init or initCustom
    int blockSize;

private:
    // Helpers of the pool's own code: kept out of the library's exports.
#define TAVI_MEMPOOL_PRIVATE TAVI_HIDDEN
    // Usage statistics, peaks and firstFree back to zero for a new block range.
    TAVI_MEMPOOL_PRIVATE void resetUsage();
    // Bits of blocks 64 × word to 64 × word + 63; blocks past blockCount
    // and bytes past the bitmap's end read as in use.
    TAVI_MEMPOOL_PRIVATE unsigned long long bitmapWord(int word) const;
    // Whether the `count` blocks from `from` (inside the pool) are all free.
    TAVI_MEMPOOL_PRIVATE bool rangeFree(int from, int count) const;
    // set without the export: what the pool's operations call.
    TAVI_MEMPOOL_PRIVATE void mark(int start, int used, int count);
    // The block search: first fit of `n` blocks from firstFree, or -1.
    TAVI_MEMPOOL_PRIVATE int findRun(int n) const;
    TAVI_MEMPOOL_PRIVATE void addUsage(MemHeader* header);
    // Adds `delta` (wrapping) to the calling thread's unpaused counters.
    TAVI_MEMPOOL_PRIVATE void adjustCounters(int delta);
#undef TAVI_MEMPOOL_PRIVATE
};

// Counts the net bytes that the constructing thread allocates from
// TAVI::gGlobal's pool while it lives. Create and destroy on one thread.
class TAVI_EXPORT LocalMemoryCounter {
public:
    LocalMemoryCounter();
    ~LocalMemoryCounter();
    // Unregisters; harmless when done twice.
    void remove();
    unsigned int bytes;
};

// One allocation shared by several holders; the holders serialise calls.
class TAVI_EXPORT MemSingleton {
public:
    MemSingleton() : memory(nullptr), users(0) {}
    // Allocates on the first use (later sizes are ignored) and counts the
    // holder, also when the allocation failed. Returns the memory or null.
    void* alloc(int size, const char* file, int line);
    // Drops a holder; the last one frees the memory.
    void free(const char* file, int line);

    void* memory;
    int users;
};

}  // namespace TAVI

// Plain-named allocation functions on TAVI::gGlobal's pool (flags 0).
// Null when there is no pool or no room.
extern "C" {
TAVI_EXPORT void* TAVI_Memory_allocC(int size, const char* file, int line);
TAVI_EXPORT void* TAVI_Memory_callocC(int size, const char* file, int line);
TAVI_EXPORT void* TAVI_Memory_reallocC(void* pointer, int size, const char* file, int line);
TAVI_EXPORT void TAVI_Memory_freeC(void* pointer, const char* file, int line);
}

#endif
