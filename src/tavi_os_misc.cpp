// The operating-system layer over Linux. Every system call of the library is
// made here or, for sockets and the resolver, in tavi_os_net.cpp; every
// #ifdef of the OS layer stays in these two files.
//
// Divisions, in order (new code goes into its division):
//   1. Result mapping: system results to result codes, in one place.
//   2. Raw memory: the memory pool's default hooks end here.
//   3. Clock, sleep and the calling thread's identity.
//   4. Critical sections (recursive mutexes), gMemoryCrit.
//   5. Threads and the priority table.
//   6. Semaphores and wait words.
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
#include <linux/futex.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include "tavi_internal.h"
#include "tavi_os.h"

// A recursive system mutex. Pool memory or gMemoryCrit.
struct TAVI_OS_CRITICALSECTION {
    pthread_mutex_t mutex;
};

// Static storage for the block-mode pool's lock, which cannot live in the
// pool it guards. Zero-initialised at load; TAVI_OS_CriticalSection_Create
// initialises the mutex in it.
TAVI_OS_CRITICALSECTION gMemoryCrit;

// The disk-busy bracket's lock, static for the same reason: a pool's memory
// is the host's to close and reuse, and a lock taken from whichever pool was
// current at the first bracket would outlive it. Ready at load (the glibc
// initialiser of a recursive mutex), never destroyed, owned by no one, so
// freeing it does nothing and a later bracket may use it again.
namespace {
TAVI_OS_CRITICALSECTION gDiskBusyCrit = {PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP};
}  // namespace

TAVI_OS_CRITICALSECTION* TAVI::diskBusyCrit() { return &gDiskBusyCrit; }

// The lock of every pool in hook mode, which has no lock of its own (its
// record has no room for one and nothing to make it from before the host's
// hooks run). Static like the one above, for the same reasons.
namespace {
TAVI_OS_CRITICALSECTION gHookModeCrit = {PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP};
}  // namespace

TAVI_OS_CRITICALSECTION* TAVI::hookModeCrit() { return &gHookModeCrit; }

namespace {

const char* const kModule = "tavi_os_misc";

// ---------------------------------------------------------------------------
// 1. Result mapping.

// A mutex, thread or semaphore call: pthread functions return their error
// number, sem_* return -1 with errno set; either non-zero is a failure, and
// every failure of these objects is RESULT_OUT_OF_MEMORY.
TAVI_RESULT objectResult(int systemResult) {
    return systemResult == 0 ? RESULT_OK : RESULT_OUT_OF_MEMORY;
}

// A stream after a read: the end-of-file indicator wins over the error
// indicator.
TAVI_RESULT streamResult(FILE* stream) {
    if (feof(stream)) return RESULT_END_OF_FILE;
    if (ferror(stream)) return RESULT_FILE_BAD;
    return RESULT_OK;
}

// ---------------------------------------------------------------------------
// 3. Clock state: the whole seconds of the first reading. Relaxed
// atomics: two first readings at once may each set the base (at most one
// second apart, which callers tolerate), but neither tears it.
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
    // remainder is slept again. The product wraps in 32 bits by design.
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
    // must tell the threads of one process apart.
    *id = static_cast<unsigned int>(syscall(SYS_gettid));
    return RESULT_OK;
}

// ---------------------------------------------------------------------------
// 4. Critical sections.

namespace {

void releaseCritStorage(TAVI_OS_CRITICALSECTION* crit) {
    if (crit != &gMemoryCrit) TAVI::poolFree(crit, kModule, __LINE__);
}

TAVI_RESULT initRecursive(pthread_mutex_t* mutex) {
    pthread_mutexattr_t attributes;
    TAVI_RESULT result = objectResult(pthread_mutexattr_init(&attributes));
    if (result != RESULT_OK) return result;
    result = objectResult(pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE));
    if (result == RESULT_OK) result = objectResult(pthread_mutex_init(mutex, &attributes));
    pthread_mutexattr_destroy(&attributes);  // cannot fail on an initialised attribute
    return result;
}

// Every block-mode pool locks itself with the one gMemoryCrit, so several
// live pools share it: the mutex is initialised by its first user and
// destroyed by its last. Initialising a mutex that another pool holds, or
// destroying it under that pool, would be undefined behaviour.
pthread_mutex_t gStaticCritGuard = PTHREAD_MUTEX_INITIALIZER;
int gStaticCritUsers = 0;

TAVI_RESULT createStaticCrit(TAVI_OS_CRITICALSECTION** crit) {
    pthread_mutex_lock(&gStaticCritGuard);
    TAVI_RESULT result = gStaticCritUsers == 0 ? initRecursive(&gMemoryCrit.mutex) : RESULT_OK;
    if (result == RESULT_OK) {
        ++gStaticCritUsers;
        *crit = &gMemoryCrit;
    }
    pthread_mutex_unlock(&gStaticCritGuard);
    return result;
}

TAVI_RESULT freeStaticCrit() {
    pthread_mutex_lock(&gStaticCritGuard);
    if (gStaticCritUsers > 0 && --gStaticCritUsers == 0) pthread_mutex_destroy(&gMemoryCrit.mutex);
    pthread_mutex_unlock(&gStaticCritGuard);
    return RESULT_OK;
}

}  // namespace

TAVI_RESULT TAVI_OS_CriticalSection_Create(TAVI_OS_CRITICALSECTION** crit, bool useStatic) {
    if (!crit) return RESULT_INVALID_PARAM;
    if (useStatic) return createStaticCrit(crit);
    TAVI_OS_CRITICALSECTION* storage = static_cast<TAVI_OS_CRITICALSECTION*>(
        TAVI::poolAlloc(static_cast<int>(sizeof(TAVI_OS_CRITICALSECTION)), kModule, __LINE__));
    if (!storage) return RESULT_OUT_OF_MEMORY;
    TAVI_RESULT result = initRecursive(&storage->mutex);
    if (result != RESULT_OK) {
        releaseCritStorage(storage);
        return result;
    }
    *crit = storage;
    return RESULT_OK;
}

TAVI_RESULT TAVI_OS_CriticalSection_Free(TAVI_OS_CRITICALSECTION* crit) {
    if (!crit) return RESULT_INVALID_PARAM;
    if (crit == &gMemoryCrit) return freeStaticCrit();
    if (crit == &gDiskBusyCrit || crit == &gHookModeCrit) return RESULT_OK;
    pthread_mutex_destroy(&crit->mutex);  // its result changes nothing for the caller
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

// ---------------------------------------------------------------------------
// 5. Threads.
//
// The handle is this record rather than the bare pthread_t: the entry
// returns unsigned int, not pthread's void*, so a trampoline must call it,
// and the record carries what the trampoline needs. It comes from the pool
// on the creating thread and goes back there in TAVI_OS_Thread_Destroy,
// after the join, so a create/destroy pair leaves the pool's statistics
// and the caller's counters as they were.

namespace {

struct ThreadRecord {
    pthread_t thread;
    TAVI_OS_THREAD_ENTRY entry;
    void* argument;
};

void* threadTrampoline(void* record) {
    ThreadRecord* self = static_cast<ThreadRecord*>(record);
    self->entry(self->argument);  // the entry's result has no reader
    return nullptr;
}

// The priority table. Values outside it keep the default policy.
void schedulingFor(TAVI_THREAD_PRIORITY priority, int* policy, int* level) {
    *policy = SCHED_OTHER;
    *level = 0;
    switch (priority) {
        case TAVI_THREAD_PRIORITY_HIGH: *policy = SCHED_FIFO; *level = 90; break;
        case TAVI_THREAD_PRIORITY_VERYHIGH: *policy = SCHED_FIFO; *level = 94; break;
        case TAVI_THREAD_PRIORITY_HIGHEST: *policy = SCHED_FIFO; *level = 99; break;
        default: break;
    }
}

}  // namespace

TAVI_RESULT TAVI_OS_Thread_Create(const char* name, TAVI_OS_THREAD_ENTRY entry, void* argument,
                                  TAVI_THREAD_PRIORITY priority, void* stack, int stackSize, void** handle) {
    (void)name;  // not used: every thread gets the default stack
    (void)stack;
    (void)stackSize;
    if (!handle || !entry) return RESULT_INVALID_PARAM;
    ThreadRecord* record =
        static_cast<ThreadRecord*>(TAVI::poolAlloc(static_cast<int>(sizeof(ThreadRecord)), kModule, __LINE__));
    if (!record) return RESULT_OUT_OF_MEMORY;
    record->entry = entry;
    record->argument = argument;
    TAVI_RESULT result = objectResult(pthread_create(&record->thread, nullptr, threadTrampoline, record));
    if (result != RESULT_OK) {
        TAVI::poolFree(record, kModule, __LINE__);
        return result;
    }
    int policy;
    struct sched_param parameters;
    memset(&parameters, 0, sizeof parameters);
    schedulingFor(priority, &policy, &parameters.sched_priority);
    // Without real-time rights this fails with EPERM and the thread keeps
    // the default policy, by design: the result is not examined.
    (void)pthread_setschedparam(record->thread, policy, &parameters);
    *handle = record;
    return RESULT_OK;
}

namespace TAVI {
void osYield() { sched_yield(); }
void osSleepMicroseconds(unsigned int us) {
    struct timespec pause;
    pause.tv_sec = static_cast<time_t>(us / 1000000u);
    pause.tv_nsec = static_cast<long>(us % 1000000u) * 1000L;
    nanosleep(&pause, nullptr);  // a signal only shortens one poll of a wait
}
}  // namespace TAVI

TAVI_RESULT TAVI_OS_Thread_Destroy(void* handle) {
    if (!handle) return RESULT_INVALID_PARAM;
    ThreadRecord* record = static_cast<ThreadRecord*>(handle);
    if (pthread_join(record->thread, nullptr) == EDEADLK) {
        // Destroyed from its own thread: it has long read the record; the
        // system reclaims it when it leaves its entry.
        pthread_detach(record->thread);
    }
    TAVI::poolFree(record, kModule, __LINE__);
    return RESULT_OK;
}

// ---------------------------------------------------------------------------
// 6. Semaphores and wait words.
//
// A wait word is a futex of the process: a waiter sleeps while the word
// still holds the value it saw, and a waker changes the word before it
// wakes, so a wake-up that comes between the look and the sleep is not
// lost (the kernel compares again under its own lock). Sleeping and waking
// cost one system call each and nothing while nobody waits, which a
// semaphore per waiter would only match.

namespace TAVI {
void osWaitWord(const int* word, int expected) {
    // EINTR, EAGAIN (the word changed already) and a spurious return all
    // send the caller back to its own condition.
    (void)syscall(SYS_futex, word, FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}
void osWakeWord(const int* word) { (void)syscall(SYS_futex, word, FUTEX_WAKE_PRIVATE, INT32_MAX, nullptr, nullptr, 0); }
}  // namespace TAVI


struct TAVI_OS_SEMAPHORE {
    sem_t semaphore;
};

TAVI_RESULT TAVI_OS_Semaphore_Create(TAVI_OS_SEMAPHORE** semaphore) {
    if (!semaphore) return RESULT_INVALID_PARAM;
    TAVI_OS_SEMAPHORE* storage = static_cast<TAVI_OS_SEMAPHORE*>(
        TAVI::poolAlloc(static_cast<int>(sizeof(TAVI_OS_SEMAPHORE)), kModule, __LINE__));
    if (!storage) return RESULT_OUT_OF_MEMORY;
    TAVI_RESULT result = objectResult(sem_init(&storage->semaphore, 0, 0));
    if (result != RESULT_OK) {
        TAVI::poolFree(storage, kModule, __LINE__);
        return result;
    }
    *semaphore = storage;
    return RESULT_OK;
}

TAVI_RESULT TAVI_OS_Semaphore_Free(TAVI_OS_SEMAPHORE* semaphore) {
    if (!semaphore) return RESULT_INVALID_PARAM;
    sem_destroy(&semaphore->semaphore);  // fails only for an invalid semaphore
    TAVI::poolFree(semaphore, kModule, __LINE__);
    return RESULT_OK;
}

TAVI_RESULT TAVI_OS_Semaphore_Wait(TAVI_OS_SEMAPHORE* semaphore) {
    if (!semaphore) return RESULT_INVALID_PARAM;
    // No retry on EINTR: an interrupted wait is reported as a failure,
    // and its callers re-check their state after every wake-up.
    return objectResult(sem_wait(&semaphore->semaphore));
}

TAVI_RESULT TAVI_OS_Semaphore_Signal(TAVI_OS_SEMAPHORE* semaphore, bool flag) {
    (void)flag;  // changes nothing
    if (!semaphore) return RESULT_INVALID_PARAM;
    return objectResult(sem_post(&semaphore->semaphore));
}

// ---------------------------------------------------------------------------
// 7. Buffered file input.

namespace {

// The caller's mode with "e" (close-on-exec) added, so that a stream opened
// here never leaks into a program that the host starts. Modes that glibc
// would read differently with a letter added (",ccs=" encodings) or that do
// not fit are passed as they are.
const char* closeOnExecMode(const char* mode, char* buffer, size_t capacity) {
    size_t length = strlen(mode);
    if (length == 0 || length + 2 > capacity || strchr(mode, ',') || strchr(mode, 'e')) return mode;
    memcpy(buffer, mode, length);
    buffer[length] = 'e';
    buffer[length + 1] = '\0';
    return buffer;
}

}  // namespace

TAVI_RESULT TAVI_OS_File_Open(const char* name, char* mode, int flag, unsigned int* size, void** handle) {
    (void)flag;  // not used
    if (!name || !mode || !handle) return RESULT_INVALID_PARAM;
    char modeBuffer[16];  // standard modes are at most "rb+" plus "x": four letters
    // The large-file open, so that the 32-bit build also opens (and sizes)
    // files past 2 GiB instead of failing with EOVERFLOW.
    FILE* stream = fopen64(name, closeOnExecMode(mode, modeBuffer, sizeof modeBuffer));
    *handle = stream;
    if (!stream) return RESULT_FILE_NOT_FOUND;
    if (size) {
        struct stat64 st;
        if (fstat64(fileno(stream), &st) == 0 && S_ISREG(st.st_mode)) {
            // Sizes are 32-bit and all bits set means "unknown": a larger
            // file is refused rather than described by its low 32 bits.
            if (static_cast<unsigned long long>(st.st_size) >= 0xFFFFFFFFull) {
                fclose(stream);
                *handle = nullptr;
                return RESULT_FILE_BAD;
            }
            *size = static_cast<unsigned int>(st.st_size);
        } else {
            // Not a regular file: whatever the end of the stream says; a
            // stream without one (a pipe) reads as -1, the unknown size.
            fseek(stream, 0, SEEK_END);  // the results change nothing
            *size = static_cast<unsigned int>(ftell(stream));
            fseek(stream, 0, SEEK_SET);
        }
    }
    return RESULT_OK;
}

TAVI_RESULT TAVI_OS_File_Close(void* handle) {
    if (!handle) return RESULT_INVALID_PARAM;
    fclose(static_cast<FILE*>(handle));  // an input stream has nothing to flush
    return RESULT_OK;
}

TAVI_RESULT TAVI_OS_File_Read(void* handle, void* buffer, unsigned int size, unsigned int* bytesRead) {
    if (!handle) return RESULT_INVALID_PARAM;
    FILE* stream = static_cast<FILE*>(handle);
    size_t delivered = fread(buffer, 1, size, stream);
    if (bytesRead) *bytesRead = static_cast<unsigned int>(delivered);
    return streamResult(stream);
}

TAVI_RESULT TAVI_OS_File_Seek(void* handle, unsigned int position) {
    if (!handle) return RESULT_INVALID_PARAM;
    // The position goes to fseek as a signed 32-bit value in every build, so
    // positions from 2^31 up are negative and fail, in the 64-bit build too.
    long offset = static_cast<long>(static_cast<int32_t>(position));
    return fseek(static_cast<FILE*>(handle), offset, SEEK_SET) < 0 ? RESULT_FILE_BAD : RESULT_OK;
}

// ---------------------------------------------------------------------------
// 8. Debug output.

TAVI_RESULT TAVI_OS_Debug_OutputStr(const char* text) {
    if (text) fprintf(stderr, "%s", text);
    return RESULT_OK;
}

// ---------------------------------------------------------------------------
// 9. Dynamic libraries.

TAVI_RESULT TAVI_OS_Library_Load(const char* path, TAVI_OS_LIBRARY** library) {
    if (!path || !library) return RESULT_INVALID_PARAM;
    *library = dlopen(path, RTLD_LAZY);
    return *library ? RESULT_OK : RESULT_FILE_NOT_FOUND;
}

TAVI_RESULT TAVI_OS_Library_GetProcAddress(TAVI_OS_LIBRARY* library, const char* name, void** address) {
    if (!address) return RESULT_INVALID_PARAM;
    *address = (library && name) ? dlsym(library, name) : nullptr;
    return *address ? RESULT_OK : RESULT_INVALID_PARAM;
}

TAVI_RESULT TAVI_OS_Library_Free(TAVI_OS_LIBRARY* library) {
    if (!library) return RESULT_INVALID_PARAM;
    dlclose(library);  // its result changes nothing
    return RESULT_OK;
}
