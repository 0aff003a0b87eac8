// Worker threads and CPU-usage time stamps.
//
// TAVI::Thread wraps one OS thread that runs a piece of work in cycles: each
// cycle waits for a wake-up, follows the previous one after a sleep, or both.
// Life cycle: construct -> initThread -> [wakeupThread ...] -> closeThread ->
// (initThread again | destroy). The destructor does not stop a worker: call
// closeThread first. initThread and closeThread are the owner's, called from
// one thread other than the worker; wakeupThread may be called from any
// thread while the worker is started. Everything it allocates comes from
// TAVI::gGlobal's pool and goes back there by closeThread (or by a failed
// initThread).
//
// TAVI::TimeStamp measures how much of each period a piece of work is busy;
// it has no lock, so its owner makes every call on one thread.
#ifndef TAVI_THREAD_H
#define TAVI_THREAD_H

#include "tavi_os.h"

namespace TAVI {

class TAVI_EXPORT Thread {
public:
    // The same six values as TAVI_THREAD_PRIORITY; values above 3 act as
    // PRIORITY_HIGHEST, values below -2 are refused.
    enum PRIORITY : int {
        PRIORITY_VERYLOW = -2,
        PRIORITY_LOW = -1,
        PRIORITY_NORMAL = 0,
        PRIORITY_HIGH = 1,       // real-time (SCHED_FIFO 90) where the process may have it
        PRIORITY_VERYHIGH = 2,   // SCHED_FIFO 94
        PRIORITY_HIGHEST = 3,    // SCHED_FIFO 99
    };

    // Idle: every field null, false or 0 (the name is left unset).
    Thread();
    // The work of one cycle when initThread was given no function. The base
    // does nothing. Its result is not examined.
    TAVI_NODISCARD virtual TAVI_RESULT threadFunc();
    // Ends the object only: it neither stops the worker nor frees anything.
    virtual ~Thread();

    // Starts the worker. `name` (may be null: "?????" is stored) is copied,
    // at most 255 characters, terminated. `function(userData)` is one cycle
    // (null: the virtual threadFunc). With `wakeups` each cycle waits for a
    // wakeupThread; a `sleepPeriod` above 0 (ms) sleeps after each cycle.
    // `stack` and `stackSize` are handed to the OS layer, which ignores them.
    // The worker counts as running from the moment this returns RESULT_OK,
    // so a closeThread that follows at once still stops and waits for it.
    // Everything the closing hand-shake needs (the done semaphore) is made
    // here, so that closeThread allocates nothing.
    // RESULT_OK; RESULT_INVALID_PARAM for a priority below -2 or a thread
    // that is already started (nothing changes); RESULT_OUT_OF_MEMORY when
    // the wake semaphore, the done semaphore or the OS thread cannot be
    // had, in which case everything taken so far has been returned and the
    // object is idle.
    TAVI_NODISCARD TAVI_RESULT initThread(const char* name, void (*function)(void*), void* userData, PRIORITY priority,
                                          void* stack, int stackSize, bool wakeups, int sleepPeriod);
    // Stops the worker and returns once it has left its loop; a cycle or
    // sleep under way is finished first. The object is idle afterwards and
    // may be started again. Do not call from the worker itself.
    // Allocates nothing, so it works with the pool full.
    // RESULT_OK (also for a thread never started or closed already);
    // RESULT_OUT_OF_MEMORY when a semaphore operation fails (the steps
    // before it stay done, and the worker may still be running).
    TAVI_NODISCARD TAVI_RESULT closeThread();
    // Lets one more cycle run (wake-ups are counted, not merged). RESULT_OK,
    // and nothing else, when the thread waits for no wake-ups or is idle;
    // RESULT_OUT_OF_MEMORY when the signal fails. `flag` changes nothing.
    TAVI_NODISCARD TAVI_RESULT wakeupThread(bool flag);
    // The calling thread's ID (not the worker's). RESULT_OK;
    // RESULT_INVALID_PARAM for null.
    TAVI_NODISCARD TAVI_RESULT getCurrentThreadID(unsigned int* id);

    // The worker's entry, handed to the OS layer; `thread` is the object.
    static unsigned int callback(void* thread);

    char name[256];
    void* handle;                     // the OS thread, null while idle
    bool running;                     // the loop goes on while set; atomic
    void* userData;
    void* ownedBlock;                 // a pool block of the object's, freed by closeThread; null unless set from outside
    TAVI_OS_SEMAPHORE* wakeSemaphore; // only when wake-ups were asked for
    TAVI_OS_SEMAPHORE* doneSemaphore; // closeThread's exit hand-shake, made by initThread
    int sleepPeriod;                  // ms after each cycle; 0 none
    void (*userFunction)(void*);
};

class TAVI_EXPORT TimeStamp {
public:
    // Every field 0 or false.
    TimeStamp();
    // Starts a busy span. RESULT_OK.
    TAVI_NODISCARD TAVI_RESULT stampIn();
    // Ends the span and the period that began at the previous stampOut (the
    // first period begins at clock 0), and folds the span's busy share into
    // the smoothed usage: `smoothing` is the weight of the past in percent
    // (0 = this period alone; callers pass 0 to 99). A period of 0 adds
    // nothing. RESULT_OK.
    TAVI_NODISCARD TAVI_RESULT stampOut(int smoothing);
    // The smoothed busy percentage. RESULT_OK; RESULT_INVALID_PARAM for null.
    TAVI_NODISCARD TAVI_RESULT getCPUUsage(float* usage);
    // Nested pauses inside a span: the time from the outermost pause to its
    // end does not count as busy. Outside a span nothing happens. RESULT_OK.
    TAVI_NODISCARD TAVI_RESULT setPaused(bool paused);

    // Clock readings: TAVI_OS_Time_GetNs microseconds, wrapping at 2^32.
    unsigned int inTime;
    unsigned int outTime;
    unsigned int pauseStartTime;
    unsigned int pauseEndTime;
    unsigned int periodStartTime;
    float usageSum;
    float periodSum;
    float cpuUsage;
    unsigned int pausedTime;
    int pauseDepth;
    bool stampedIn;
};

}  // namespace TAVI

#endif
