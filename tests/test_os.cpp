// The OS layer: raw memory, critical sections,
// semaphores, threads, thread identity, the clocks, buffered file input,
// debug output and dynamic libraries.
//
// Cross-thread tests never assert on timing: a short sleep only gives the
// other thread the chance to do something it must not do, so a broken lock
// is caught almost always and a correct one never fails.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tavi.h"

namespace {

// The first clock reading of the process, taken while the test program
// starts, before any test can read the clock.
unsigned int firstClockReading() {
    unsigned int time = 0;
    TAVI_OS_Time_GetNs(&time);
    return time;
}
// Being a namespace-scope constant, it is filled before the test runner starts any test.
// FirstClockReadingIsWithinTheFirstSecond checks it later; a reading taken inside that test would
// depend on how long the tests before it had run.
const unsigned int kFirstReading = firstClockReading();

// Gives another thread the chance to run; never a timing assertion.
void letOthersRun() { std::this_thread::sleep_for(std::chrono::milliseconds(50)); }

// A hook-mode pool as TAVI::gGlobal's pool for every test: the OS layer
// takes its critical sections, semaphores and thread records from it.
class OsLayer : public ::testing::Test {
protected:
    // The counters are zeroed here because TearDown compares bytesInUse with 0, so a leftover
    // value would look like a leak.
    void SetUp() override {
        // MemPool() sets the hooks and counters only; the
        // statistics are the host's to start.
        pool.bytesInUse = pool.bytesInUsePeak = 0;
        pool.blocksInUse = pool.blocksInUsePeak = 0;
        // Saved before it is replaced. Tests may set TAVI::gGlobal to null partway through and
        // need not put it back, since TearDown restores this value.
        saved = TAVI::gGlobal;
        globals.host = nullptr;
        globals.memPool = &pool;
        TAVI::gGlobal = &globals;
    }
    void TearDown() override {
        // Read from the fixture's own pool and not through TAVI::gGlobal, which some tests have
        // set to null by now. The leak check therefore covers each test built on this fixture.
        EXPECT_EQ(pool.bytesInUse, 0) << "the OS layer left pool memory behind";
        TAVI::gGlobal = saved;
    }

    TAVI::MemPool pool;
    EngineGlobals globals;
    EngineGlobals* saved = nullptr;
};

// ---------------------------------------------------------------------------
// Raw memory.

TEST_F(OsLayer, RawMemoryPassesToTheSystemAllocator) {
    char* memory = static_cast<char*>(TAVI_OS_Memory_Alloc(16));
    ASSERT_NE(memory, nullptr);
    // Copies exactly the 16 digits and letters and leaves out the literal's terminating zero, so
    // the block is filled to its last byte and stays in bounds.
    memcpy(memory, "0123456789abcdef", 16);
    // Growing from 16 to 4096 bytes may move the block, so the old pointer is replaced at once and
    // must not be used again.
    memory = static_cast<char*>(TAVI_OS_Memory_Realloc(memory, 4096));
    ASSERT_NE(memory, nullptr);
    EXPECT_EQ(memcmp(memory, "0123456789abcdef", 16), 0) << "realloc keeps the contents";
    TAVI_OS_Memory_Free(memory);
    TAVI_OS_Memory_Free(nullptr);
    EXPECT_EQ(TAVI_OS_Memory_Alloc(-1), nullptr) << "a negative size is refused";
}

// ---------------------------------------------------------------------------
// Critical sections.

TEST_F(OsLayer, CriticalSectionIsRecursiveAndBlocksOthersUntilFullyLeft) {
    TAVI_OS_CRITICALSECTION* crit = nullptr;
    // The second argument picks the kind of section: false gives a separate one from the pool,
    // true gives the shared gMemoryCrit.
    ASSERT_EQ(TAVI_OS_CriticalSection_Create(&crit, false), RESULT_OK);
    ASSERT_NE(crit, nullptr);
    EXPECT_NE(crit, &gMemoryCrit);

    ASSERT_EQ(TAVI_OS_CriticalSection_Enter(crit), RESULT_OK);
    // The hold depth is now 2. A lock that was not recursive would hang the test here or return an
    // error.
    ASSERT_EQ(TAVI_OS_CriticalSection_Enter(crit), RESULT_OK) << "nested enter on the holding thread";

    // Two flags keep two cases apart: started shows that the other thread is running, entered
    // shows that its Enter has returned. Without started, a thread that had not yet run would look
    // like one that was blocked.
    std::atomic<bool> started{false};
    std::atomic<bool> entered{false};
    std::thread other([&] {
        started = true;
        EXPECT_EQ(TAVI_OS_CriticalSection_Enter(crit), RESULT_OK);
        entered = true;
        EXPECT_EQ(TAVI_OS_CriticalSection_Leave(crit), RESULT_OK);
    });
    while (!started) std::this_thread::yield();
    letOthersRun();
    EXPECT_FALSE(entered) << "entered while the owner held the section twice";

    // Depth goes from 2 to 1, so the section is still held and the other thread must stay blocked.
    ASSERT_EQ(TAVI_OS_CriticalSection_Leave(crit), RESULT_OK);
    letOthersRun();
    EXPECT_FALSE(entered) << "entered after the owner's first leave of two";

    ASSERT_EQ(TAVI_OS_CriticalSection_Leave(crit), RESULT_OK);
    // The join comes before the Free below, so no thread is inside the section or waiting for it
    // when it is destroyed. It also makes the final value of entered certain.
    other.join();
    EXPECT_TRUE(entered);

    EXPECT_EQ(TAVI_OS_CriticalSection_Free(crit), RESULT_OK);
}

TEST_F(OsLayer, PoolCriticalSectionStorageComesFromThePool) {
    TAVI_OS_CRITICALSECTION* crit = nullptr;
    ASSERT_EQ(TAVI_OS_CriticalSection_Create(&crit, false), RESULT_OK);
    // Paired with the exact 0 after Free: the section's storage is charged to the pool on creation
    // and given back in full.
    EXPECT_GT(pool.bytesInUse, 0);
    EXPECT_EQ(TAVI_OS_CriticalSection_Free(crit), RESULT_OK);
    EXPECT_EQ(pool.bytesInUse, 0);
}

TEST_F(OsLayer, StaticCriticalSectionIsNotReturnedToThePool) {
    // Taken as a baseline, so the checks below measure what the static section itself adds or
    // removes.
    int before = pool.bytesInUse;
    TAVI_OS_CRITICALSECTION* crit = nullptr;
    ASSERT_EQ(TAVI_OS_CriticalSection_Create(&crit, true), RESULT_OK);
    EXPECT_EQ(crit, &gMemoryCrit);
    EXPECT_EQ(pool.bytesInUse, before) << "the static section takes no pool memory";
    ASSERT_EQ(TAVI_OS_CriticalSection_Enter(crit), RESULT_OK);
    ASSERT_EQ(TAVI_OS_CriticalSection_Enter(crit), RESULT_OK);
    ASSERT_EQ(TAVI_OS_CriticalSection_Leave(crit), RESULT_OK);
    ASSERT_EQ(TAVI_OS_CriticalSection_Leave(crit), RESULT_OK);
    EXPECT_EQ(TAVI_OS_CriticalSection_Free(crit), RESULT_OK);
    EXPECT_EQ(pool.bytesInUse, before) << "freeing the static section gives nothing to the pool";

    // And it works without any pool at all: the block-mode pool's own lock.
    TAVI::gGlobal = nullptr;
    // With no pool to draw from, a request for a pool section fails with RESULT_OUT_OF_MEMORY, as
    // CriticalSectionArgumentsAndMissingPool shows. The static one must still succeed, because it
    // needs no storage.
    ASSERT_EQ(TAVI_OS_CriticalSection_Create(&crit, true), RESULT_OK);
    EXPECT_EQ(TAVI_OS_CriticalSection_Free(crit), RESULT_OK);
}

// Two block-mode pools alive at once share gMemoryCrit: freeing the first
// must leave a working, still-recursive lock for the second, and a holder's
// lock must not be re-initialised under it.
TEST_F(OsLayer, StaticCriticalSectionSurvivesUntilItsLastUserFreesIt) {
    TAVI_OS_CRITICALSECTION* first = nullptr;
    TAVI_OS_CRITICALSECTION* second = nullptr;
    ASSERT_EQ(TAVI_OS_CriticalSection_Create(&first, true), RESULT_OK);
    ASSERT_EQ(TAVI_OS_CriticalSection_Enter(first), RESULT_OK);
    // This second create happens while the first user holds the lock. Both pointers name the same
    // section, so setting it up afresh here would discard the hold and let the other thread in.
    ASSERT_EQ(TAVI_OS_CriticalSection_Create(&second, true), RESULT_OK);
    EXPECT_EQ(first, second);

    std::atomic<bool> entered{false};
    std::thread other([&] {
        EXPECT_EQ(TAVI_OS_CriticalSection_Enter(second), RESULT_OK);
        entered = true;
        EXPECT_EQ(TAVI_OS_CriticalSection_Leave(second), RESULT_OK);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(entered) << "the second create must not reset the held lock";
    ASSERT_EQ(TAVI_OS_CriticalSection_Leave(first), RESULT_OK);
    other.join();
    EXPECT_TRUE(entered);

    // One user of two is gone. The nested enters and leaves that follow show that the section
    // still exists and is still recursive for the remaining user; the last Free then ends its use.
    ASSERT_EQ(TAVI_OS_CriticalSection_Free(first), RESULT_OK);
    ASSERT_EQ(TAVI_OS_CriticalSection_Enter(second), RESULT_OK);
    ASSERT_EQ(TAVI_OS_CriticalSection_Enter(second), RESULT_OK);
    ASSERT_EQ(TAVI_OS_CriticalSection_Leave(second), RESULT_OK);
    ASSERT_EQ(TAVI_OS_CriticalSection_Leave(second), RESULT_OK);
    EXPECT_EQ(TAVI_OS_CriticalSection_Free(second), RESULT_OK);
}

TEST_F(OsLayer, CriticalSectionArgumentsAndMissingPool) {
    EXPECT_EQ(TAVI_OS_CriticalSection_Create(nullptr, false), RESULT_INVALID_PARAM);
    EXPECT_EQ(TAVI_OS_CriticalSection_Free(nullptr), RESULT_INVALID_PARAM);
    EXPECT_EQ(TAVI_OS_CriticalSection_Enter(nullptr), RESULT_INVALID_PARAM);
    EXPECT_EQ(TAVI_OS_CriticalSection_Leave(nullptr), RESULT_INVALID_PARAM);

    // Pool sections need TAVI::gGlobal to reach a pool. Without it, Create reports that it is out
    // of memory and does not treat this as a bad argument.
    TAVI::gGlobal = nullptr;
    TAVI_OS_CRITICALSECTION* crit = nullptr;
    EXPECT_EQ(TAVI_OS_CriticalSection_Create(&crit, false), RESULT_OUT_OF_MEMORY);
    EXPECT_EQ(crit, nullptr) << "the out pointer stays untouched on failure";
}

// ---------------------------------------------------------------------------
// Semaphores.

TEST_F(OsLayer, SemaphoreCountsWakeUps) {
    TAVI_OS_SEMAPHORE* semaphore = nullptr;
    ASSERT_EQ(TAVI_OS_Semaphore_Create(&semaphore), RESULT_OK);
    ASSERT_NE(semaphore, nullptr);
    EXPECT_GT(pool.bytesInUse, 0) << "semaphore storage comes from the pool";

    // Both signals come before any wait, so they have to be stored: the count goes to 2, the two
    // waits take it back to 0, and a third wait has to block.
    EXPECT_EQ(TAVI_OS_Semaphore_Signal(semaphore, false), RESULT_OK);
    EXPECT_EQ(TAVI_OS_Semaphore_Signal(semaphore, true), RESULT_OK) << "the flag changes nothing";
    EXPECT_EQ(TAVI_OS_Semaphore_Wait(semaphore), RESULT_OK);
    EXPECT_EQ(TAVI_OS_Semaphore_Wait(semaphore), RESULT_OK);

    std::atomic<bool> started{false};
    std::atomic<bool> woken{false};
    std::thread waiter([&] {
        started = true;
        // The count is 0 here, so this wait can return only after the signal that the main thread
        // sends further down.
        EXPECT_EQ(TAVI_OS_Semaphore_Wait(semaphore), RESULT_OK);
        woken = true;
    });
    while (!started) std::this_thread::yield();
    letOthersRun();
    EXPECT_FALSE(woken) << "a third wait returned after only two signals";

    // Raises the count from 0 to 1, which releases the one waiter. Without this signal the join
    // below would not return.
    EXPECT_EQ(TAVI_OS_Semaphore_Signal(semaphore, false), RESULT_OK);
    waiter.join();
    EXPECT_TRUE(woken);

    // Freed after the join, when no thread can still be waiting on it.
    EXPECT_EQ(TAVI_OS_Semaphore_Free(semaphore), RESULT_OK);
    EXPECT_EQ(pool.bytesInUse, 0);
}

TEST_F(OsLayer, SemaphoreArgumentsAndMissingPool) {
    EXPECT_EQ(TAVI_OS_Semaphore_Create(nullptr), RESULT_INVALID_PARAM);
    EXPECT_EQ(TAVI_OS_Semaphore_Wait(nullptr), RESULT_INVALID_PARAM);
    EXPECT_EQ(TAVI_OS_Semaphore_Signal(nullptr, false), RESULT_INVALID_PARAM);

    // Semaphore storage is taken from the pool too, so a missing TAVI::gGlobal ends in the same
    // out-of-memory result as for a pool critical section.
    TAVI::gGlobal = nullptr;
    TAVI_OS_SEMAPHORE* semaphore = nullptr;
    EXPECT_EQ(TAVI_OS_Semaphore_Create(&semaphore), RESULT_OUT_OF_MEMORY);
    EXPECT_EQ(semaphore, nullptr);
}

// ---------------------------------------------------------------------------
// Threads.

struct Worker {
    // A gate that holds the worker at its start. It is open by default; a test that wants the
    // thread to wait closes it before Create and must open it before Destroy, which joins.
    std::atomic<bool> go{true};
    // Set as the worker's last step, so a true value after Destroy proves that the thread ran to
    // its end.
    std::atomic<bool> finished{false};
    // Stays 0 if the thread could not get its id, which is why the identity test demands values
    // other than 0.
    std::atomic<unsigned int> id{0};
    // Stays -1 if the policy could not be read, a value the fork test counts as a failure.
    std::atomic<int> policy{-1};
    // A plain integer, unlike the other fields: it must be set before the thread is created and
    // left alone while the thread runs.
    unsigned int sleepMs = 0;
};

// Runs on the created thread and reports through the Worker it is given. That Worker sits on the
// test's stack, so the test has to destroy the thread, and so join it, before the Worker goes out
// of scope.
unsigned int workerEntry(void* argument) {
    Worker* worker = static_cast<Worker*>(argument);
    while (!worker->go) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    unsigned int id = 0;
    if (TAVI_OS_Thread_GetCurrentID(&id) == RESULT_OK) worker->id = id;
    int policy = -1;
    struct sched_param parameters;
    if (pthread_getschedparam(pthread_self(), &policy, &parameters) == 0) worker->policy = policy;
    // The id and policy are stored before this sleep and finished after it, so the sleep keeps the
    // thread alive with its results already recorded.
    if (worker->sleepMs) std::this_thread::sleep_for(std::chrono::milliseconds(worker->sleepMs));
    worker->finished = true;
    return 7;
}

TEST_F(OsLayer, EveryPriorityStartsAThread) {
    const TAVI_THREAD_PRIORITY priorities[] = {
        TAVI_THREAD_PRIORITY_VERYLOW, TAVI_THREAD_PRIORITY_LOW,      TAVI_THREAD_PRIORITY_NORMAL,
        TAVI_THREAD_PRIORITY_HIGH,    TAVI_THREAD_PRIORITY_VERYHIGH, TAVI_THREAD_PRIORITY_HIGHEST,
    };
    for (TAVI_THREAD_PRIORITY priority : priorities) {
        // A fresh Worker for each priority, so finished cannot be left true by the thread before
        // it. Destroy joins within the same pass, before this object ends.
        Worker worker;
        void* handle = nullptr;
        ASSERT_EQ(TAVI_OS_Thread_Create("test", workerEntry, &worker, priority, nullptr, 0, &handle), RESULT_OK)
            << "priority " << priority;
        ASSERT_NE(handle, nullptr);
        EXPECT_EQ(TAVI_OS_Thread_Destroy(handle), RESULT_OK);
        EXPECT_TRUE(worker.finished) << "priority " << priority;
    }
}

// Without the right to real-time scheduling a HIGH thread still
// starts. A child process drops that right (RLIMIT_RTPRIO 0 and, as root,
// an unprivileged user) and reports through its exit code.
TEST_F(OsLayer, HighPriorityThreadStartsWithoutRealTimeRights) {
    // Lowering a hard limit and giving up root cannot be undone by an ordinary process, so both
    // happen in a child and the test program keeps its own rights.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Zero for both the soft and the hard limit, so the child cannot raise the soft one again.
        struct rlimit none = {0, 0};
        setrlimit(RLIMIT_RTPRIO, &none);
        if (geteuid() == 0 && setuid(65534) != 0) {
            // Root that cannot change user: the policy check below tells
            // whether real-time rights were in fact missing.
        }
        Worker worker;
        worker.go = false;  // the policy is read after Create has applied it
        void* handle = nullptr;
        if (TAVI_OS_Thread_Create("rt", workerEntry, &worker, TAVI_THREAD_PRIORITY_HIGH, nullptr, 0, &handle) !=
            RESULT_OK)
            _exit(1);
        // The gate must open before Destroy: the worker loops until go is true, and Destroy waits
        // for the worker to end.
        worker.go = true;
        if (TAVI_OS_Thread_Destroy(handle) != RESULT_OK) _exit(2);
        if (!worker.finished) _exit(3);
        if (worker.policy != SCHED_OTHER) _exit(4);  // the rights were not dropped: the test proves nothing
        // _exit leaves at once, without running exit handlers or flushing stdio buffers copied
        // from the parent. The child thus does not carry on as a second test run.
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // A child killed by a signal has no exit code, so this has to hold before WEXITSTATUS means
    // anything.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1 create failed, 2 destroy failed, 3 did not run, "
                                         "4 got real time (the rights could not be dropped)";
}

TEST_F(OsLayer, DestroyJoinsTheThread) {
    Worker worker;
    // The worker sets finished after 100 ms. A Destroy that merely let go of the thread would
    // return well before that, and the check on finished would fail.
    worker.sleepMs = 100;  // still running when Destroy is called
    void* handle = nullptr;
    ASSERT_EQ(TAVI_OS_Thread_Create(nullptr, workerEntry, &worker, TAVI_THREAD_PRIORITY_NORMAL, nullptr, 0, &handle),
              RESULT_OK);
    EXPECT_EQ(TAVI_OS_Thread_Destroy(handle), RESULT_OK);
    EXPECT_TRUE(worker.finished) << "Destroy returned before the thread left its entry";
}

// Returns the size of the process's address space in kB from Linux's /proc, or -1 if the file
// cannot be opened or has no such line. The caller skips its check on -1.
long virtualMemoryKb() {
    FILE* status = fopen("/proc/self/status", "r");
    if (!status) return -1;
    char line[256];
    long kb = -1;
    while (fgets(line, sizeof line, status)) {
        // "VmSize:" is 7 characters long. From there strtol skips the blanks and stops at the
        // unit, so "VmSize:   12345 kB" gives 12345.
        if (strncmp(line, "VmSize:", 7) == 0) kb = strtol(line + 7, nullptr, 10);
    }
    fclose(status);
    return kb;
}

// Hours of starting and stopping file threads must leak nothing: an
// unjoined thread keeps its 8 MiB stack mapped, so 1000 of them would grow
// the address space by gigabytes (and exhaust it in the 32-bit build).
TEST_F(OsLayer, ManyCreateDestroyCyclesLeakNothing) {
    const int kCycles = 1000;
    // Measured before the first thread starts, so the difference covers what all the cycles leave
    // mapped.
    long before = virtualMemoryKb();
    for (int i = 0; i < kCycles; ++i) {
        Worker worker;
        void* handle = nullptr;
        ASSERT_EQ(TAVI_OS_Thread_Create("cycle", workerEntry, &worker, TAVI_THREAD_PRIORITY_NORMAL, nullptr, 0,
                                        &handle),
                  RESULT_OK)
            << "cycle " << i;
        ASSERT_EQ(TAVI_OS_Thread_Destroy(handle), RESULT_OK) << "cycle " << i;
        ASSERT_TRUE(worker.finished) << "cycle " << i;
    }
    EXPECT_EQ(pool.bytesInUse, 0) << "thread records went back to the pool";
    long after = virtualMemoryKb();
    if (before > 0 && after > 0) {
        // The limit is 524288 kB, or 512 MiB. That equals 64 stacks of 8 MiB, so a leak on each
        // cycle goes far beyond it while ordinary growth of the process stays below.
        EXPECT_LT(after - before, 512L * 1024) << "address space grew by " << (after - before) << " kB";
    }
}

TEST_F(OsLayer, ThreadArgumentsAndMissingPool) {
    Worker worker;
    // Neither a missing place for the handle nor, below, a missing entry function may start a
    // thread: there would be no way to join it, or nothing for it to run.
    EXPECT_EQ(TAVI_OS_Thread_Create("x", workerEntry, &worker, TAVI_THREAD_PRIORITY_NORMAL, nullptr, 0, nullptr),
              RESULT_INVALID_PARAM);
    void* handle = nullptr;
    EXPECT_EQ(TAVI_OS_Thread_Create("x", nullptr, &worker, TAVI_THREAD_PRIORITY_NORMAL, nullptr, 0, &handle),
              RESULT_INVALID_PARAM);
    EXPECT_EQ(TAVI_OS_Thread_Destroy(nullptr), RESULT_INVALID_PARAM);

    // The thread record comes from the pool, so without one Create fails and the caller is left
    // with a null handle, which needs no Destroy.
    TAVI::gGlobal = nullptr;
    EXPECT_EQ(TAVI_OS_Thread_Create("x", workerEntry, &worker, TAVI_THREAD_PRIORITY_NORMAL, nullptr, 0, &handle),
              RESULT_OUT_OF_MEMORY);
    EXPECT_EQ(handle, nullptr);
}

// ---------------------------------------------------------------------------
// Thread identity.

TEST_F(OsLayer, ThreadIdsTellThreadsApart) {
    unsigned int mine = 0, again = 0;
    ASSERT_EQ(TAVI_OS_Thread_GetCurrentID(&mine), RESULT_OK);
    ASSERT_EQ(TAVI_OS_Thread_GetCurrentID(&again), RESULT_OK);
    EXPECT_NE(mine, 0u);
    EXPECT_EQ(mine, again) << "stable on one thread";

    Worker first, second;
    // A system may give the id of an ended thread to a new one. Each worker stores its id and then
    // stays alive for 50 ms, so the two ids are in use together and have to differ.
    first.sleepMs = second.sleepMs = 50;  // both alive at once
    void* a = nullptr;
    void* b = nullptr;
    ASSERT_EQ(TAVI_OS_Thread_Create("a", workerEntry, &first, TAVI_THREAD_PRIORITY_NORMAL, nullptr, 0, &a), RESULT_OK);
    ASSERT_EQ(TAVI_OS_Thread_Create("b", workerEntry, &second, TAVI_THREAD_PRIORITY_NORMAL, nullptr, 0, &b),
              RESULT_OK);
    // Both threads are joined before their ids are read, so the ids are final.
    EXPECT_EQ(TAVI_OS_Thread_Destroy(a), RESULT_OK);
    EXPECT_EQ(TAVI_OS_Thread_Destroy(b), RESULT_OK);
    EXPECT_NE(first.id.load(), 0u);
    EXPECT_NE(second.id.load(), 0u);
    EXPECT_NE(first.id.load(), second.id.load());
    EXPECT_NE(first.id.load(), mine);
    EXPECT_NE(second.id.load(), mine);

    EXPECT_EQ(TAVI_OS_Thread_GetCurrentID(nullptr), RESULT_INVALID_PARAM);
}

// ---------------------------------------------------------------------------
// Clocks and sleeping.

TEST_F(OsLayer, FirstClockReadingIsWithinTheFirstSecond) {
    // The clock counts in microseconds despite the function's name: a sleep of 1500 ms moves it by
    // about 1500000 in the next test. One second is therefore 1000000.
    EXPECT_LT(kFirstReading, 1000000u);
    EXPECT_EQ(kFirstReading % 1000u, 0u) << "whole milliseconds";
}

TEST_F(OsLayer, ClockReadingsOneAndAHalfSecondsApart) {
    unsigned int first = 0, second = 0;
    TAVI_OS_Time_GetNs(&first);
    EXPECT_EQ(TAVI_OS_Time_Sleep(1500), RESULT_OK);
    TAVI_OS_Time_GetNs(&second);
    // For example, a first reading of 4294000000 followed 1.5 s later by 532704, after the wrap at
    // 2^32, still gives 1500000.
    unsigned int difference = second - first;  // unsigned: right across a wrap too
    EXPECT_EQ(difference % 1000u, 0u) << "the clock advances in whole milliseconds";
    EXPECT_GE(difference, 1500000u - 1000u) << "a sleep never ends early, give or take a millisecond step";
    // Generous: only a stopped or broken clock is caught, not a slow machine.
    EXPECT_LT(difference, 1500000u + 5000000u);
}

TEST_F(OsLayer, MillisecondClockIsTheOsClockOverAThousand) {
    // Many short rounds make it likely that some of them fall across a millisecond step, where a
    // difference in rounding between the two clocks would show.
    for (int i = 0; i < 100; ++i) {
        unsigned int before = 0, ms = 0, after = 0;
        TAVI_OS_Time_GetNs(&before);
        ASSERT_EQ(TAVI_Time_Get(&ms), RESULT_OK);
        TAVI_OS_Time_GetNs(&after);
        // The millisecond reading is taken between two readings of the OS clock, so it must lie
        // between their values divided by 1000. This holds however long the thread is paused in
        // between.
        EXPECT_LE(before / 1000u, ms);
        EXPECT_LE(ms, after / 1000u);
        // 4294967 is the largest 32-bit value, 4294967295, divided by 1000 and rounded down. The
        // millisecond clock therefore starts again from 0 after this value, long before it fills
        // 32 bits.
        EXPECT_LE(ms, 4294967u);
    }
}

TEST_F(OsLayer, SleepsLastAtLeastTheirTime) {
    unsigned int start = 0, middle = 0, end = 0;
    ASSERT_EQ(TAVI_Time_Get(&start), RESULT_OK);
    EXPECT_EQ(TAVI_OS_Time_Sleep(20), RESULT_OK);
    ASSERT_EQ(TAVI_Time_Get(&middle), RESULT_OK);
    EXPECT_EQ(TAVI_Time_Sleep(20), RESULT_OK);
    ASSERT_EQ(TAVI_Time_Get(&end), RESULT_OK);
    // One less than the 20 ms asked for, because both readings are whole milliseconds. The middle
    // reading ends the first interval and starts the second.
    EXPECT_GE(middle - start, 19u);
    EXPECT_GE(end - middle, 19u);
    EXPECT_EQ(TAVI_Time_Sleep(0), RESULT_OK);
}

// ---------------------------------------------------------------------------
// Buffered file input.

class OsFiles : public OsLayer {
protected:
    void SetUp() override {
        OsLayer::SetUp();
        char pattern[] = "/tmp/tavi_test_os_XXXXXX";
        // mkdtemp replaces the six X characters in place, so the pattern has to be a writable
        // array and is copied to directory after the call.
        ASSERT_NE(mkdtemp(pattern), nullptr);
        directory = pattern;
    }
    void TearDown() override {
        // The files go first because rmdir removes only an empty directory. Results are ignored:
        // SizesBeyondThirtyTwoBitsFailInsteadOfWrapping has already deleted its files itself.
        for (const std::string& path : made) unlink(path.c_str());
        rmdir(directory.c_str());
        OsLayer::TearDown();
    }
    // A file of `size` bytes, byte i being i % 251.
    std::string makeFile(const char* name, int size) {
        std::string path = directory + "/" + name;
        FILE* file = fopen(path.c_str(), "wb");
        EXPECT_NE(file, nullptr);
        // 251 keeps each value within a byte and does not divide the usual block sizes, so a read
        // from the wrong block shows: byte 0 is 0, but byte 256 is 5.
        for (int i = 0; i < size; ++i) fputc(i % 251, file);
        fclose(file);
        made.push_back(path);
        return path;
    }

    std::string directory;
    std::vector<std::string> made;
    char readMode[3] = "rb";
};

TEST_F(OsFiles, ReadPastTheEndDeliversTheRestAndEndOfFile) {
    std::string path = makeFile("sixty", 60);
    void* handle = nullptr;
    ASSERT_EQ(TAVI_OS_File_Open(path.c_str(), readMode, 0, nullptr, &handle), RESULT_OK);
    ASSERT_NE(handle, nullptr);
    unsigned char buffer[100];
    // A value that no read here can produce, so the check on got proves that Read stored a count.
    unsigned int got = 12345;
    // A short read delivers data and reports the end of the file in one call, so a caller must use
    // the count even when the result is not RESULT_OK.
    EXPECT_EQ(TAVI_OS_File_Read(handle, buffer, 100, &got), RESULT_END_OF_FILE);
    EXPECT_EQ(got, 60u);
    EXPECT_EQ(buffer[59], 59);
    EXPECT_EQ(TAVI_OS_File_Close(handle), RESULT_OK);
}

TEST_F(OsFiles, ReadEndingExactlyAtTheEndIsOkThenEndOfFile) {
    std::string path = makeFile("sixty", 60);
    void* handle = nullptr;
    ASSERT_EQ(TAVI_OS_File_Open(path.c_str(), readMode, 0, nullptr, &handle), RESULT_OK);
    unsigned char buffer[100];
    unsigned int got = 0;
    // All 60 bytes asked for arrive, so this is a plain success although nothing is left. The end
    // shows on the next read, which gets 0 bytes.
    EXPECT_EQ(TAVI_OS_File_Read(handle, buffer, 60, &got), RESULT_OK);
    EXPECT_EQ(got, 60u);
    got = 12345;
    EXPECT_EQ(TAVI_OS_File_Read(handle, buffer, 10, &got), RESULT_END_OF_FILE);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(TAVI_OS_File_Close(handle), RESULT_OK);
}

TEST_F(OsFiles, MissingFileIsNotFoundWithANullHandle) {
    std::string path = directory + "/missing";
    void* handle = &handle;  // a stale value that must be overwritten
    unsigned int size = 777;
    EXPECT_EQ(TAVI_OS_File_Open(path.c_str(), readMode, 0, &size, &handle), RESULT_FILE_NOT_FOUND);
    EXPECT_EQ(handle, nullptr);
}

TEST_F(OsFiles, SizePointerGetsTheSizeAndReadingStartsAtZero) {
    std::string path = makeFile("thousand", 1000);
    void* handle = nullptr;
    unsigned int size = 0;
    ASSERT_EQ(TAVI_OS_File_Open(path.c_str(), readMode, 0, &size, &handle), RESULT_OK);
    EXPECT_EQ(size, 1000u);
    unsigned char buffer[4];
    unsigned int got = 0;
    // Finding the size must not leave the stream at the end: the first read has to return bytes 0
    // to 3 of the pattern.
    EXPECT_EQ(TAVI_OS_File_Read(handle, buffer, 4, &got), RESULT_OK);
    EXPECT_EQ(got, 4u);
    EXPECT_EQ(buffer[0], 0);
    EXPECT_EQ(buffer[3], 3);
    EXPECT_EQ(TAVI_OS_File_Close(handle), RESULT_OK);
}

// Sizes travel in 32 bits and all bits set means "unknown": a file that
// large must fail to open when its size is asked for, never report the low
// 32 bits of its size. Sparse files, so nothing is written.
TEST_F(OsFiles, SizesBeyondThirtyTwoBitsFailInsteadOfWrapping) {
    // 3 GiB is above 2^31, so a signed 32-bit size would fail on it. 0xFFFFFFFE is the last size
    // that can be told from the "unknown" mark. 4 GiB + 1000 would be reported as 1000 if it were
    // cut to 32 bits, and opens when no size is asked for.
    struct Case {
        const char* label;
        unsigned long long bytes;
        bool askSize;
        TAVI_RESULT result;
    } cases[] = {
        {"3 GiB", 3ull << 30, true, RESULT_OK},
        {"largest that fits", 0xFFFFFFFEull, true, RESULT_OK},
        {"would read as unknown", 0xFFFFFFFFull, true, RESULT_FILE_BAD},
        {"4 GiB + 1000", (4ull << 30) + 1000, true, RESULT_FILE_BAD},
        {"4 GiB + 1000, size not asked", (4ull << 30) + 1000, false, RESULT_OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::string path = makeFile("sparse", 0);
        // Extends the empty file to the wanted length without writing data. The 64-bit form of the
        // call takes lengths above 2 GiB in a 32-bit build as well.
        ASSERT_EQ(truncate64(path.c_str(), static_cast<off64_t>(c.bytes)), 0) << strerror(errno);
        // Starts out non-null, so the null check after a failed open proves that Open cleared it.
        void* handle = &handle;
        unsigned int size = 1234;
        EXPECT_EQ(TAVI_OS_File_Open(path.c_str(), readMode, 0, c.askSize ? &size : nullptr, &handle), c.result);
        if (c.result == RESULT_OK) {
            ASSERT_NE(handle, nullptr);
            if (c.askSize) {
                EXPECT_EQ(size, static_cast<unsigned int>(c.bytes));
            }
            // Starts as 1, so the 0 expected below must have come from the file, whose unwritten
            // bytes read as zero.
            unsigned char byte = 1;
            unsigned int got = 0;
            EXPECT_EQ(TAVI_OS_File_Read(handle, &byte, 1, &got), RESULT_OK);
            EXPECT_EQ(byte, 0) << "the stream stands at byte 0";
            EXPECT_EQ(TAVI_OS_File_Close(handle), RESULT_OK);
        } else {
            EXPECT_EQ(handle, nullptr);
            EXPECT_EQ(size, 1234u) << "no size is stored on failure";
        }
        // Removed after each case, so the next one starts from a new file of the same name.
        unlink(path.c_str());
    }
}

TEST_F(OsFiles, SeekWithinAndBeyondTheEnd) {
    std::string path = makeFile("thousand", 1000);
    void* handle = nullptr;
    ASSERT_EQ(TAVI_OS_File_Open(path.c_str(), readMode, 0, nullptr, &handle), RESULT_OK);
    unsigned char byte = 0;
    unsigned int got = 0;

    EXPECT_EQ(TAVI_OS_File_Seek(handle, 600), RESULT_OK);
    EXPECT_EQ(TAVI_OS_File_Read(handle, &byte, 1, &got), RESULT_OK);
    EXPECT_EQ(got, 1u);
    // 600 is 2 * 251 + 98, so the byte at this position is 98.
    EXPECT_EQ(byte, 600 % 251);

    // The seek itself does not compare the position with the file's length; the read after it
    // finds no data and reports the end with a count of 0.
    EXPECT_EQ(TAVI_OS_File_Seek(handle, 5000), RESULT_OK) << "beyond the end succeeds";
    got = 12345;
    EXPECT_EQ(TAVI_OS_File_Read(handle, &byte, 1, &got), RESULT_END_OF_FILE);
    EXPECT_EQ(got, 0u);

    EXPECT_EQ(TAVI_OS_File_Seek(handle, 0), RESULT_OK) << "a seek clears the end-of-file state";
    EXPECT_EQ(TAVI_OS_File_Read(handle, &byte, 1, &got), RESULT_OK);
    EXPECT_EQ(byte, 0);

    // As a signed 32-bit number 0x80000000 is -2147483648, and 0xFFFFFFFF below is -1. Both are
    // refused as positions before the start of the file.
    EXPECT_EQ(TAVI_OS_File_Seek(handle, 0x80000000u), RESULT_FILE_BAD) << "2^31 is a negative position";
    EXPECT_EQ(TAVI_OS_File_Seek(handle, 0xFFFFFFFFu), RESULT_FILE_BAD);
    EXPECT_EQ(TAVI_OS_File_Close(handle), RESULT_OK);
}

TEST_F(OsFiles, StreamsAreCloseOnExec) {
    std::string path = makeFile("cloexec", 10);
    void* handle = nullptr;
    ASSERT_EQ(TAVI_OS_File_Open(path.c_str(), readMode, 0, nullptr, &handle), RESULT_OK);
    // Relies on the handle being a stdio FILE, whose descriptor carries the flag. With it set, a
    // program started through exec does not inherit the open file.
    int flags = fcntl(fileno(static_cast<FILE*>(handle)), F_GETFD);
    EXPECT_NE(flags & FD_CLOEXEC, 0);
    EXPECT_EQ(TAVI_OS_File_Close(handle), RESULT_OK);
}

TEST_F(OsFiles, NullHandles) {
    unsigned char byte = 0;
    unsigned int got = 0;
    EXPECT_EQ(TAVI_OS_File_Close(nullptr), RESULT_INVALID_PARAM);
    EXPECT_EQ(TAVI_OS_File_Read(nullptr, &byte, 1, &got), RESULT_INVALID_PARAM);
    EXPECT_EQ(TAVI_OS_File_Seek(nullptr, 0), RESULT_INVALID_PARAM);
    EXPECT_EQ(TAVI_OS_File_Open("x", readMode, 0, nullptr, nullptr), RESULT_INVALID_PARAM);
}

// ---------------------------------------------------------------------------
// Debug output.

TEST_F(OsLayer, DebugOutputWritesTheTextAsItStands) {
    // Standard error is redirected from here until GetCapturedStderr, so the calls in between must
    // be the only ones that write to it.
    testing::internal::CaptureStderr();
    // The text holds a %s with no argument to match. Used as a format string it would read an
    // argument that was not passed, so it has to be written as plain data.
    EXPECT_EQ(TAVI_OS_Debug_OutputStr("50% done %s"), RESULT_OK);
    EXPECT_EQ(TAVI_OS_Debug_OutputStr(""), RESULT_OK);
    std::string written = testing::internal::GetCapturedStderr();
    EXPECT_EQ(written, "50% done %s") << "no formatting, no line end added";
}

// ---------------------------------------------------------------------------
// Dynamic libraries.

TEST_F(OsLayer, LibraryLoadsAndFindsAPlainNamedSymbol) {
    TAVI_OS_LIBRARY* library = nullptr;
    ASSERT_EQ(TAVI_OS_Library_Load(TAVI_LIBRARY_PATH, &library), RESULT_OK);
    ASSERT_NE(library, nullptr);

    void* address = nullptr;
    ASSERT_EQ(TAVI_OS_Library_GetProcAddress(library, "TAVI_strlen", &address), RESULT_OK);
    ASSERT_NE(address, nullptr);
    // The lookup returns an untyped address, so the signature given here must match the real
    // function; the compiler cannot check it.
    int (*strlenFound)(const char*) = reinterpret_cast<int (*)(const char*)>(address);
    EXPECT_EQ(strlenFound("abcd"), 4);
    EXPECT_EQ(address, reinterpret_cast<void*>(&TAVI_strlen)) << "the library this program already uses";

    // Set to a non-null value first, so the null check shows that a failed lookup clears the
    // address and does not leave an old one to be called by mistake.
    address = &address;
    EXPECT_EQ(TAVI_OS_Library_GetProcAddress(library, "TAVI_no_such_symbol", &address), RESULT_INVALID_PARAM);
    EXPECT_EQ(address, nullptr);

    EXPECT_EQ(TAVI_OS_Library_Free(library), RESULT_OK);
}

TEST_F(OsLayer, MissingLibraryIsNotFound) {
    // Again a non-null start value, here to show that a failed load stores null in the out
    // pointer.
    TAVI_OS_LIBRARY* library = &library;
    EXPECT_EQ(TAVI_OS_Library_Load("/nonexistent/libtavi_missing.so", &library), RESULT_FILE_NOT_FOUND);
    EXPECT_EQ(library, nullptr);

    // A null path is a wrong argument, while a path that leads nowhere is RESULT_FILE_NOT_FOUND;
    // callers can tell the two apart.
    EXPECT_EQ(TAVI_OS_Library_Load(nullptr, &library), RESULT_INVALID_PARAM);
    EXPECT_EQ(TAVI_OS_Library_Load(TAVI_LIBRARY_PATH, nullptr), RESULT_INVALID_PARAM);
    EXPECT_EQ(TAVI_OS_Library_Free(nullptr), RESULT_INVALID_PARAM);
}

}  // namespace
