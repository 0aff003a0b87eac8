// The operating-system layer over Linux (Parts 6.3 and 6.4; the sockets of
// Part 4.2 join this module later). Every system call of the library is made
// here, and every #ifdef of the OS layer stays in this file.
//
// Divisions, in order (new code goes into its division):
//   1. Result mapping: system results to result codes, in one place.
//   2. Raw memory: the memory pool's default hooks end here.
//   3. Clock, sleep and the calling thread's identity.
//   4. Critical sections (recursive mutexes), gMemoryCrit.
//   5. Threads and the priority table.
//   6. Semaphores.
//   7. Buffered file input.
//   8. Debug output.
//   9. Dynamic libraries.
//
// Lock order: this module takes no lock of its own. The critical sections it
// makes are ordered by their users (tavi_memory.h, the file layer).
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include "tavi_internal.h"
#include "tavi_os.h"

// A recursive system mutex (Part 6.4). Pool memory or gMemoryCrit.
struct TAVI_OS_CRITICALSECTION {
    pthread_mutex_t mutex;
};

// Static storage for the block-mode pool's lock, which cannot live in the
// pool it guards. Zero-initialised at load; TAVI_OS_CriticalSection_Create
// initialises the mutex in it.
TAVI_OS_CRITICALSECTION gMemoryCrit;

namespace {

const char* const kModule = "tavi_os_misc";

// ---------------------------------------------------------------------------
// 1. Result mapping.

// A mutex, thread or semaphore call: pthread functions return their error
// number, sem_* return -1 with errno set; either non-zero is a failure, and
// every failure of these objects is RESULT_OUT_OF_MEMORY (Parts 6.3, 6.4).
TAVI_RESULT objectResult(int systemResult) {
    return systemResult == 0 ? RESULT_OK : RESULT_OUT_OF_MEMORY;
}

// A stream after a read: the end-of-file indicator wins over the error
// indicator (Part 6.3).
TAVI_RESULT streamResult(FILE* stream) {
    if (feof(stream)) return RESULT_END_OF_FILE;
    if (ferror(stream)) return RESULT_FILE_BAD;
    return RESULT_OK;
}

// ---------------------------------------------------------------------------
// 3. Clock state (Part 6.4): the whole seconds of the first reading. Relaxed
// atomics: two first readings at once may each set the base (at most one
// second apart, as the Part allows), but neither tears it.
bool gTimeBaseSet = false;
long long gTimeBaseSeconds = 0;

}  // namespace

// ---------------------------------------------------------------------------
// 2. Raw memory.

void* TAVI_OS_Memory_Alloc(int size) {
    // A negative size is a caller's wrapped product: refuse it rather than
    // hand malloc a size near SIZE_MAX.
    if (size < 0) return nullptr;
    return malloc(static_cast<size_t>(size));
}

void* TAVI_OS_Memory_Realloc(void* memory, int size) {
    if (size < 0) return nullptr;
    return realloc(memory, static_cast<size_t>(size));
}

void TAVI_OS_Memory_Free(void* memory) { free(memory); }

// ---------------------------------------------------------------------------
// 3. Clock, sleep and thread identity.

void TAVI_OS_Time_GetNs(unsigned int* time) {
    struct timeval now;
    gettimeofday(&now, nullptr);
    long long seconds = static_cast<long long>(now.tv_sec);
    if (!__atomic_load_n(&gTimeBaseSet, __ATOMIC_ACQUIRE)) {
        __atomic_store_n(&gTimeBaseSeconds, seconds, __ATOMIC_RELAXED);
        __atomic_store_n(&gTimeBaseSet, true, __ATOMIC_RELEASE);
    }
    unsigned int elapsed = static_cast<unsigned int>(seconds - __atomic_load_n(&gTimeBaseSeconds, __ATOMIC_RELAXED));
    unsigned int ms = elapsed * 1000u + static_cast<unsigned int>(now.tv_usec) / 1000u;
    *time = ms * 1000u;
}

TAVI_RESULT TAVI_OS_Time_Sleep(unsigned int ms) {
    // usleep's own call, so that a signal does not cut the sleep short: the
    // remainder is slept again. The product wraps in 32 bits as the Part says.
    unsigned int us = ms * 1000u;
    struct timespec left;
    left.tv_sec = static_cast<time_t>(us / 1000000u);
    left.tv_nsec = static_cast<long>(us % 1000000u) * 1000L;
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
    return RESULT_OK;
}

TAVI_RESULT TAVI_OS_Thread_GetCurrentID(unsigned int* id) {
    if (!id) return RESULT_INVALID_PARAM;
    // The kernel thread id rather than getpid(): per-thread counters
    // (Part 3.2) must tell the threads of one process apart.
    *id = static_cast<unsigned int>(syscall(SYS_gettid));
    return RESULT_OK;
}

// ---------------------------------------------------------------------------
// 4. Critical sections.

namespace {

void releaseCritStorage(TAVI_OS_CRITICALSECTION* crit) {
    if (crit != &gMemoryCrit) TAVI::poolFree(crit, kModule, __LINE__);
}

}  // namespace

TAVI_RESULT TAVI_OS_CriticalSection_Create(TAVI_OS_CRITICALSECTION** crit, bool useStatic) {
    if (!crit) return RESULT_INVALID_PARAM;
    TAVI_OS_CRITICALSECTION* storage =
        useStatic ? &gMemoryCrit
                  : static_cast<TAVI_OS_CRITICALSECTION*>(
                        TAVI::poolAlloc(static_cast<int>(sizeof(TAVI_OS_CRITICALSECTION)), kModule, __LINE__));
    if (!storage) return RESULT_OUT_OF_MEMORY;

    pthread_mutexattr_t attributes;
    TAVI_RESULT result = objectResult(pthread_mutexattr_init(&attributes));
    if (result != RESULT_OK) {
        releaseCritStorage(storage);
        return result;
    }
    result = objectResult(pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE));
    if (result == RESULT_OK) result = objectResult(pthread_mutex_init(&storage->mutex, &attributes));
    pthread_mutexattr_destroy(&attributes);  // cannot fail on an initialised attribute
    if (result != RESULT_OK) {
        releaseCritStorage(storage);
        return result;
    }
    *crit = storage;
    return RESULT_OK;
}

TAVI_RESULT TAVI_OS_CriticalSection_Free(TAVI_OS_CRITICALSECTION* crit) {
    if (!crit) return RESULT_INVALID_PARAM;
    pthread_mutex_destroy(&crit->mutex);  // the Part examines no result here
    releaseCritStorage(crit);
    return RESULT_OK;
}

TAVI_RESULT TAVI_OS_CriticalSection_Enter(TAVI_OS_CRITICALSECTION* crit) {
    if (!crit) return RESULT_INVALID_PARAM;
    return objectResult(pthread_mutex_lock(&crit->mutex));
}

TAVI_RESULT TAVI_OS_CriticalSection_Leave(TAVI_OS_CRITICALSECTION* crit) {
    if (!crit) return RESULT_INVALID_PARAM;
    return objectResult(pthread_mutex_unlock(&crit->mutex));
}
