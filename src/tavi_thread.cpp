// Threads and time stamps, and the library's millisecond clock and
// sleep, which the file layer uses for every wait.
//
// Divisions, in order (new code goes into its division):
//   1. Millisecond clock and sleep.
//   2. Worker threads: start, the loop, wake-up, the closing hand-shake.
//   3. CPU-usage time stamps.
//
// A worker and its owner share `running` (atomic) and nothing else without
// an order: the fields the loop reads (the done semaphore among them) are
// written before the OS thread is started, and the worker touches nothing
// of the object after its final signal.
#include "tavi_thread.h"

#include "tavi_internal.h"
#include "tavi_string.h"

// ---------------------------------------------------------------------------
// 1. Millisecond clock and sleep: the OS clock in milliseconds,
// so the values run from 0 to 4294967 and start again every 4294.967296 s.

TAVI_RESULT TAVI_Time_Get(unsigned int* ms) {
    TAVI_OS_Time_GetNs(ms);
    *ms /= 1000u;
    return RESULT_OK;
}

TAVI_RESULT TAVI_Time_Sleep(unsigned int ms) {
    // TAVI_OS_Time_Sleep always gives RESULT_OK; pass it on unchanged.
    return TAVI_OS_Time_Sleep(ms);
}

namespace TAVI {

namespace {

const char kModule[] = "tavi_thread";

inline bool isRunning(const Thread* thread) { return __atomic_load_n(&thread->running, __ATOMIC_ACQUIRE); }
inline void setRunning(Thread* thread, bool value) { __atomic_store_n(&thread->running, value, __ATOMIC_RELEASE); }

}  // namespace

// ---------------------------------------------------------------------------
// 2. Worker threads.

Thread::Thread()
    : handle(nullptr),
      running(false),
      userData(nullptr),
      ownedBlock(nullptr),
      wakeSemaphore(nullptr),
      doneSemaphore(nullptr),
      sleepPeriod(0),
      userFunction(nullptr) {}

TAVI_RESULT Thread::threadFunc() { return RESULT_OK; }

Thread::~Thread() {}

TAVI_RESULT Thread::initThread(const char* threadName, void (*function)(void*), void* data, PRIORITY priority,
                               void* stack, int stackSize, bool wakeups, int period) {
    // A second start would orphan the running worker and its semaphore.
    if (isRunning(this) || handle) return RESULT_INVALID_PARAM;
    // Refused before anything is taken, so a refusal leaves nothing behind.
    if (priority < PRIORITY_VERYLOW) return RESULT_INVALID_PARAM;
    const TAVI_THREAD_PRIORITY osPriority =
        priority > PRIORITY_HIGHEST ? TAVI_THREAD_PRIORITY_HIGHEST : static_cast<TAVI_THREAD_PRIORITY>(priority);

    userFunction = function;
    userData = data;
    sleepPeriod = period;
    if (wakeups) {
        TAVI_RESULT r = TAVI_OS_Semaphore_Create(&wakeSemaphore);
        if (r != RESULT_OK) {
            wakeSemaphore = nullptr;
            return r;
        }
    }
    // The closing hand-shake's semaphore is made now, not by closeThread:
    // a close must work when the pool is full, or the worker would go on
    // running on an object its owner is about to free.
    TAVI_RESULT made = TAVI_OS_Semaphore_Create(&doneSemaphore);
    if (made != RESULT_OK) {
        doneSemaphore = nullptr;
        if (wakeSemaphore) {
            (void)TAVI_OS_Semaphore_Free(wakeSemaphore);  // never waited on: cannot fail
            wakeSemaphore = nullptr;
        }
        return made;
    }
    TAVI_strncpy(name, threadName ? threadName : "?????", static_cast<int>(sizeof(name)));
    name[sizeof(name) - 1] = '\0';

    // Raised here, before the worker exists, and never by the worker: a
    // closeThread right after this returns must find it raised, or it would
    // return at once and leave the worker running on an object its owner
    // may free.
    setRunning(this, true);
    TAVI_RESULT r = TAVI_OS_Thread_Create(threadName, Thread::callback, this, osPriority, stack, stackSize, &handle);
    if (r != RESULT_OK) {
        setRunning(this, false);
        handle = nullptr;
        if (wakeSemaphore) {
            (void)TAVI_OS_Semaphore_Free(wakeSemaphore);  // never waited on: cannot fail
            wakeSemaphore = nullptr;
        }
        (void)TAVI_OS_Semaphore_Free(doneSemaphore);  // likewise
        doneSemaphore = nullptr;
        return r;
    }
    return RESULT_OK;
}

unsigned int Thread::callback(void* argument) {
    Thread* self = static_cast<Thread*>(argument);
    // Read once: the owner changes none of these while the worker runs.
    TAVI_OS_SEMAPHORE* wake = self->wakeSemaphore;
    TAVI_OS_SEMAPHORE* done = self->doneSemaphore;
    void (*function)(void*) = self->userFunction;
    void* data = self->userData;
    const int period = self->sleepPeriod;
    for (;;) {
        // A failed wait (a signal) is not a wake-up: look at the flag and
        // wait again, so that no cycle runs without one.
        if (wake && TAVI_OS_Semaphore_Wait(wake) != RESULT_OK) {
            if (!isRunning(self)) break;
            continue;
        }
        if (!isRunning(self)) break;
        if (function)
            function(data);
        else
            (void)self->threadFunc();
        if (period > 0) (void)TAVI_Time_Sleep(static_cast<unsigned int>(period));
        if (!isRunning(self)) break;
    }
    // The last touch of the object: the owner may free it once this lands.
    (void)TAVI_OS_Semaphore_Signal(done, false);
    return 0;
}

TAVI_RESULT Thread::closeThread() {
    if (!isRunning(this)) return RESULT_OK;
    // Nothing is allocated from here on: the done semaphore exists since
    // the start.
    setRunning(this, false);
    TAVI_RESULT r;
    if (wakeSemaphore) {
        r = TAVI_OS_Semaphore_Signal(wakeSemaphore, false);
        if (r != RESULT_OK) return r;
    }
    // An interrupted wait is not the worker's signal: wait again.
    do {
        r = TAVI_OS_Semaphore_Wait(doneSemaphore);
    } while (r == RESULT_OUT_OF_MEMORY);
    if (r != RESULT_OK) return r;
    if (wakeSemaphore) {
        r = TAVI_OS_Semaphore_Free(wakeSemaphore);
        if (r != RESULT_OK) return r;
        wakeSemaphore = nullptr;
    }
    r = TAVI_OS_Semaphore_Free(doneSemaphore);
    if (r != RESULT_OK) return r;
    doneSemaphore = nullptr;
    if (ownedBlock) {
        poolFree(ownedBlock, kModule, __LINE__);
        ownedBlock = nullptr;
    }
    r = TAVI_OS_Thread_Destroy(handle);
    if (r != RESULT_OK) return r;
    handle = nullptr;
    return RESULT_OK;
}

TAVI_RESULT Thread::wakeupThread(bool flag) {
    if (!wakeSemaphore) return RESULT_OK;
    return TAVI_OS_Semaphore_Signal(wakeSemaphore, flag);
}

TAVI_RESULT Thread::getCurrentThreadID(unsigned int* id) {
    if (!id) return RESULT_INVALID_PARAM;
    return TAVI_OS_Thread_GetCurrentID(id);
}

// ---------------------------------------------------------------------------
// 3. CPU-usage time stamps. A busy span runs from stampIn to stampOut, a
// period from one stampOut to the next; usageSum and periodSum are sums
// weighted by powers of d, the weight of the past, so (1 - d) x periodSum
// is the weighted mean period and (1 - d) x usageSum the weighted mean of
// the per-period percentages.

namespace {

unsigned int clockNow() {
    unsigned int now = 0;
    TAVI_OS_Time_GetNs(&now);
    return now;
}

}  // namespace

TimeStamp::TimeStamp()
    : inTime(0),
      outTime(0),
      pauseStartTime(0),
      pauseEndTime(0),
      periodStartTime(0),
      usageSum(0.0f),
      periodSum(0.0f),
      cpuUsage(0.0f),
      pausedTime(0),
      pauseDepth(0),
      stampedIn(false) {}

TAVI_RESULT TimeStamp::stampIn() {
    inTime = clockNow();
    stampedIn = true;
    return RESULT_OK;
}

TAVI_RESULT TimeStamp::setPaused(bool paused) {
    if (!stampedIn) return RESULT_OK;
    if (paused) {
        if (pauseDepth == 0) pauseStartTime = clockNow();
        ++pauseDepth;
    } else if (pauseDepth > 0) {
        // An unpause without a pause would drive the depth negative and
        // make the next pause's start go unrecorded.
        if (--pauseDepth == 0) {
            pauseEndTime = clockNow();
            if (pauseEndTime > pauseStartTime) pausedTime += pauseEndTime - pauseStartTime;
        }
    }
    return RESULT_OK;
}

TAVI_RESULT TimeStamp::stampOut(int smoothing) {
    const float d = static_cast<float>(smoothing) / 100.0f;
    const unsigned int now = clockNow();
    outTime = now;
    // The clock wrapped: the period is not measurable.
    const unsigned int period = now >= periodStartTime ? now - periodStartTime : 0;
    periodSum = static_cast<float>(period) + d * periodSum;
    usageSum = d * usageSum;
    const float meanPeriod = (1.0f - d) * periodSum;
    // A period of 0 (two stamps in one millisecond, or a wrapped clock with
    // no past) has no share to add: the division would give infinity and
    // poison every later value.
    if (now > inTime && meanPeriod > 0.0f) {
        const unsigned int span = now - inTime;
        // More pause than span (a stampIn again inside the span) counts as
        // no busy time rather than wrapping to four billion microseconds.
        const unsigned int busy = span > pausedTime ? span - pausedTime : 0;
        usageSum += 100.0f * static_cast<float>(busy) / meanPeriod;
    }
    cpuUsage = (1.0f - d) * usageSum;
    periodStartTime = now;
    pausedTime = 0;
    pauseDepth = 0;
    stampedIn = false;
    return RESULT_OK;
}

TAVI_RESULT TimeStamp::getCPUUsage(float* usage) {
    if (!usage) return RESULT_INVALID_PARAM;
    *usage = cpuUsage;
    return RESULT_OK;
}

}  // namespace TAVI
