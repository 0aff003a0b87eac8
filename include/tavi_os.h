// The operating-system layer: raw memory, recursive critical sections, the
// thread identity, clocks and sleeping, threads, semaphores, buffered file
// input, debug output and dynamic libraries.
//
// The rest of the library reaches the system only through these functions.
// Every function may be called from any thread and takes no lock of its
// own. Failures to create or operate a mutex, thread or semaphore all map
// to RESULT_OUT_OF_MEMORY.
#ifndef TAVI_OS_H
#define TAVI_OS_H

#include "tavi_result.h"

// A recursive system mutex: the holder may enter it again and must leave it
// as often as it entered. Opaque; made by TAVI_OS_CriticalSection_Create.
struct TAVI_OS_CRITICALSECTION;
// An unnamed counting semaphore private to the process, count 0 at creation.
struct TAVI_OS_SEMAPHORE;
// The dynamic loader's handle of a loaded library.
typedef void TAVI_OS_LIBRARY;

// Static storage for the one critical section created with useStatic true:
// the block-mode memory pool's lock, which cannot live in the pool it guards.
extern TAVI_EXPORT TAVI_OS_CRITICALSECTION gMemoryCrit;

enum TAVI_THREAD_PRIORITY : int {
    TAVI_THREAD_PRIORITY_VERYLOW = -2,  // SCHED_OTHER
    TAVI_THREAD_PRIORITY_LOW = -1,      // SCHED_OTHER
    TAVI_THREAD_PRIORITY_NORMAL = 0,    // SCHED_OTHER
    TAVI_THREAD_PRIORITY_HIGH = 1,      // SCHED_FIFO 90
    TAVI_THREAD_PRIORITY_VERYHIGH = 2,  // SCHED_FIFO 94
    TAVI_THREAD_PRIORITY_HIGHEST = 3,   // SCHED_FIFO 99
};

typedef unsigned int (*TAVI_OS_THREAD_ENTRY)(void* argument);

// --- Raw memory: the memory pool's default hooks call these, and nothing
// else in the library calls the system allocator.
TAVI_EXPORT void* TAVI_OS_Memory_Alloc(int size);
TAVI_EXPORT void* TAVI_OS_Memory_Realloc(void* memory, int size);
TAVI_EXPORT void TAVI_OS_Memory_Free(void* memory);

// --- Clock. Microseconds since the start of the second of the first call,
// advancing in whole milliseconds, wrapping every 2^32 us (about 71.6 min).
// `time` must be valid.
TAVI_EXPORT void TAVI_OS_Time_GetNs(unsigned int* time);
// Sleeps `ms` milliseconds. RESULT_OK.
TAVI_NODISCARD TAVI_EXPORT TAVI_RESULT TAVI_OS_Time_Sleep(unsigned int ms);
// The clock above in milliseconds (0 to 4294967, then 0 again). `ms` must
// be valid. RESULT_OK.
TAVI_NODISCARD TAVI_EXPORT TAVI_RESULT TAVI_Time_Get(unsigned int* ms);
// Same as TAVI_OS_Time_Sleep; the file layer sleeps through this.
TAVI_NODISCARD TAVI_EXPORT TAVI_RESULT TAVI_Time_Sleep(unsigned int ms);

// The calling thread's kernel thread id: distinct for every live thread of
// the process, so per-thread counters can tell threads apart.
// RESULT_OK; RESULT_INVALID_PARAM for a null pointer.
TAVI_NODISCARD TAVI_EXPORT TAVI_RESULT TAVI_OS_Thread_GetCurrentID(unsigned int* id);

// --- Critical sections.
// Creates a recursive mutex in pool memory (TAVI::gGlobal's pool), or in
// gMemoryCrit when `useStatic` is true (only one may exist at a time).
// RESULT_OK; RESULT_INVALID_PARAM for a null out pointer;
// RESULT_OUT_OF_MEMORY when the pool or the system fails.
TAVI_NODISCARD TAVI_EXPORT TAVI_RESULT TAVI_OS_CriticalSection_Create(TAVI_OS_CRITICALSECTION** crit, bool useStatic);
// Destroys the mutex and returns pool storage. The library's static locks
// are not pool storage: gMemoryCrit is destroyed by its last user, the
// disk-busy lock (TAVI::File::gFileCrit's own) is left as it is.
// RESULT_OK; RESULT_INVALID_PARAM for null.
TAVI_NODISCARD TAVI_EXPORT TAVI_RESULT TAVI_OS_CriticalSection_Free(TAVI_OS_CRITICALSECTION* crit);
// RESULT_OK; RESULT_INVALID_PARAM for null; RESULT_OUT_OF_MEMORY on failure.
TAVI_NODISCARD TAVI_EXPORT TAVI_RESULT TAVI_OS_CriticalSection_Enter(TAVI_OS_CRITICALSECTION* crit);
TAVI_NODISCARD TAVI_EXPORT TAVI_RESULT TAVI_OS_CriticalSection_Leave(TAVI_OS_CRITICALSECTION* crit);

// --- Threads.
// Starts `entry(argument)` on a new system thread and applies the
// priority's scheduling (silently kept at the default policy without
// real-time rights). `name`, `stack` and `stackSize` are not used. The
// handle is a small record from TAVI::gGlobal's pool, owned by the caller
// until TAVI_OS_Thread_Destroy.
// RESULT_OK; RESULT_INVALID_PARAM for a null handle pointer or entry;
// RESULT_OUT_OF_MEMORY when there is no pool or the thread cannot be started.
TAVI_NODISCARD TAVI_EXPORT TAVI_RESULT TAVI_OS_Thread_Create(const char* name, TAVI_OS_THREAD_ENTRY entry, void* argument,
                                                             TAVI_THREAD_PRIORITY priority, void* stack, int stackSize,
                                                             void** handle);
// Waits for the thread to leave its entry function and reclaims it (join)
// and its handle. Call once per thread, from another thread (from the thread
// itself it detaches instead). RESULT_OK; RESULT_INVALID_PARAM for a null
// handle.
TAVI_NODISCARD TAVI_EXPORT TAVI_RESULT TAVI_OS_Thread_Destroy(void* handle);

// --- Semaphores (storage from TAVI::gGlobal's pool).
// RESULT_OK; RESULT_INVALID_PARAM for a null out pointer; RESULT_OUT_OF_MEMORY.
TAVI_NODISCARD TAVI_EXPORT TAVI_RESULT TAVI_OS_Semaphore_Create(TAVI_OS_SEMAPHORE** semaphore);
// Destroys the semaphore (no thread may be waiting) and returns its storage.
// RESULT_OK; RESULT_INVALID_PARAM for null.
TAVI_NODISCARD TAVI_EXPORT TAVI_RESULT TAVI_OS_Semaphore_Free(TAVI_OS_SEMAPHORE* semaphore);
// Blocks until the count is above 0 and takes one. A failed or interrupted
// wait gives RESULT_OUT_OF_MEMORY; RESULT_INVALID_PARAM for null.
TAVI_NODISCARD TAVI_EXPORT TAVI_RESULT TAVI_OS_Semaphore_Wait(TAVI_OS_SEMAPHORE* semaphore);
// Adds one to the count; `flag` changes nothing. RESULT_OUT_OF_MEMORY on
// failure; RESULT_INVALID_PARAM for null.
TAVI_NODISCARD TAVI_EXPORT TAVI_RESULT TAVI_OS_Semaphore_Signal(TAVI_OS_SEMAPHORE* semaphore, bool flag);

// --- Buffered file input (for callers outside the library).
// Opens `name` with the standard open-mode text `mode` (close-on-exec);
// stores the handle (null on failure) and, when `size` is given, the file's
// size; the stream stands at byte 0. `flag` is not used. A stream that is
// not a regular file and has no end (a pipe) gets 0xFFFFFFFF, the unknown
// size. RESULT_OK; RESULT_FILE_NOT_FOUND; RESULT_FILE_BAD (null handle, no
// size stored) when the size is asked for and the file holds 0xFFFFFFFF
// bytes or more, which 32 bits cannot tell from unknown; RESULT_INVALID_PARAM
// for a null name, mode or handle pointer.
TAVI_NODISCARD TAVI_EXPORT TAVI_RESULT TAVI_OS_File_Open(const char* name, char* mode, int flag, unsigned int* size,
                                                         void** handle);
// RESULT_OK; RESULT_INVALID_PARAM for a null handle.
TAVI_NODISCARD TAVI_EXPORT TAVI_RESULT TAVI_OS_File_Close(void* handle);
// Reads up to `size` bytes and stores the count delivered (when `bytesRead`
// is not null). RESULT_END_OF_FILE once a read met the end (also with bytes
// delivered; a read ending exactly at the end is RESULT_OK); RESULT_FILE_BAD
// on a stream error; RESULT_OK otherwise; RESULT_INVALID_PARAM for a null
// handle.
TAVI_NODISCARD TAVI_EXPORT TAVI_RESULT TAVI_OS_File_Read(void* handle, void* buffer, unsigned int size,
                                                         unsigned int* bytesRead);
// Absolute seek; beyond the end succeeds (the next read meets the end).
// Positions from 2^31 up fail with RESULT_FILE_BAD, in every build.
// RESULT_INVALID_PARAM for a null handle.
TAVI_NODISCARD TAVI_EXPORT TAVI_RESULT TAVI_OS_File_Seek(void* handle, unsigned int position);

// Writes `text` to standard error as it stands. RESULT_OK.
TAVI_NODISCARD TAVI_EXPORT TAVI_RESULT TAVI_OS_Debug_OutputStr(const char* text);

// --- Dynamic libraries.
// RESULT_OK; RESULT_FILE_NOT_FOUND (null stored); RESULT_INVALID_PARAM for
// a null path or out pointer.
TAVI_NODISCARD TAVI_EXPORT TAVI_RESULT TAVI_OS_Library_Load(const char* path, TAVI_OS_LIBRARY** library);
// RESULT_OK; RESULT_INVALID_PARAM when the symbol is missing or the library
// or name is null (null stored), or for a null out pointer.
TAVI_NODISCARD TAVI_EXPORT TAVI_RESULT TAVI_OS_Library_GetProcAddress(TAVI_OS_LIBRARY* library, const char* name,
                                                                      void** address);
// RESULT_OK; RESULT_INVALID_PARAM for null.
TAVI_NODISCARD TAVI_EXPORT TAVI_RESULT TAVI_OS_Library_Free(TAVI_OS_LIBRARY* library);

#endif
