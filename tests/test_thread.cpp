// Worker threads (TAVI::Thread) and CPU-usage time stamps (TAVI::TimeStamp).
//
// Cross-thread tests wait for what must happen with a generous deadline and
// give the other thread a short while for what must not happen; they never
// assert an upper bound on time.
#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <string>
#include <thread>

#include "tavi.h"

namespace {

using TAVI::Thread;
using TAVI::TimeStamp;

// Waits up to 10 s for `done()`.
template <typename F>
bool eventually(F done) {
    for (int i = 0; i < 10000; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return done();
}

void letOthersRun() { std::this_thread::sleep_for(std::chrono::milliseconds(50)); }

// Threads of this process, from /proc.
int liveThreads() {
    FILE* status = fopen("/proc/self/status", "r");
    if (!status) return -1;
    char line[256];
    int n = -1;
    while (fgets(line, sizeof line, status))
        if (strncmp(line, "Threads:", 8) == 0) n = atoi(line + 8);
    fclose(status);
    return n;
}

// A hook-mode pool whose allocations can be made to fail: call number
// `failAt` (counted from 1 over alloc and realloc) and, with `failFrom`,
// every one after it.
struct FaultyPool {
    static int calls;
    static int failAt;
    static bool failFrom;
    static bool fail() {
        ++calls;
        return failAt > 0 && (calls == failAt || (failFrom && calls > failAt));
    }
    static void* alloc(unsigned int size, unsigned int flags) {
        return fail() ? nullptr : TAVI::Memory_DefaultMalloc(size, flags);
    }
    static void* realloc(void* p, unsigned int size, unsigned int flags) {
        return fail() ? nullptr : TAVI::Memory_DefaultRealloc(p, size, flags);
    }
    static void arm(int at, bool from = false) {
        calls = 0;
        failAt = at;
        failFrom = from;
    }
};
int FaultyPool::calls = 0;
int FaultyPool::failAt = 0;
bool FaultyPool::failFrom = false;

class ThreadTest : public ::testing::Test {
protected:
    void SetUp() override {
        pool.bytesInUse = pool.bytesInUsePeak = 0;
        pool.blocksInUse = pool.blocksInUsePeak = 0;
        pool.allocHook = FaultyPool::alloc;
        pool.reallocHook = FaultyPool::realloc;
        FaultyPool::arm(0);
        saved = TAVI::gGlobal;
        TAVI::gGlobal = &globals;
    }
    void TearDown() override {
        FaultyPool::arm(0);
        EXPECT_EQ(pool.bytesInUse, 0) << "pool memory left behind";
        TAVI::gGlobal = saved;
    }

    TAVI::MemPool pool;
    EngineGlobals globals{nullptr, &pool};
    EngineGlobals* saved = nullptr;
};

// What a cycle saw.
struct Cycles {
    std::atomic<int> count{0};
    std::atomic<bool> hold{false};     // the next cycle waits while set
    std::atomic<bool> holding{false};  // a cycle is waiting on `hold`
    std::atomic<int> policy{-1};
    std::atomic<int> level{-1};
    std::atomic<unsigned int> lastEnd{0};  // TAVI_Time_Get at the end of the last cycle
};

void countCycle(void* data) {
    Cycles* c = static_cast<Cycles*>(data);
    if (c->hold) {
        c->holding = true;
        while (c->hold) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        c->holding = false;
    }
    int policy = -1;
    struct sched_param parameters;
    if (pthread_getschedparam(pthread_self(), &policy, &parameters) == 0) {
        c->policy = policy;
        c->level = parameters.sched_priority;
    }
    unsigned int ms = 0;
    (void)TAVI_Time_Get(&ms);
    c->lastEnd = ms;
    ++c->count;
}

TEST_F(ThreadTest, OneCyclePerWakeUpAndNoneLostDuringACycle) {
    Cycles c;
    Thread t;
    ASSERT_EQ(t.initThread("counter", countCycle, &c, Thread::PRIORITY_NORMAL, nullptr, 0, true, 0), RESULT_OK);
    letOthersRun();
    EXPECT_EQ(c.count.load(), 0) << "a cycle ran without a wake-up";
    for (int i = 1; i <= 5; ++i) {
        ASSERT_EQ(t.wakeupThread(false), RESULT_OK);
        ASSERT_TRUE(eventually([&] { return c.count.load() >= i; }));
        letOthersRun();
        EXPECT_EQ(c.count.load(), i) << "more than one cycle for wake-up " << i;
    }
    // Three wake-ups while a cycle runs make three more cycles.
    c.hold = true;
    ASSERT_EQ(t.wakeupThread(false), RESULT_OK);
    ASSERT_TRUE(eventually([&] { return c.holding.load(); }));
    for (int i = 0; i < 3; ++i) ASSERT_EQ(t.wakeupThread(true), RESULT_OK);
    c.hold = false;
    ASSERT_TRUE(eventually([&] { return c.count.load() >= 9; }));
    letOthersRun();
    EXPECT_EQ(c.count.load(), 9);
    EXPECT_EQ(t.closeThread(), RESULT_OK);
    EXPECT_EQ(t.handle, nullptr);
    EXPECT_EQ(t.wakeSemaphore, nullptr);
    EXPECT_EQ(t.doneSemaphore, nullptr);
}

TEST_F(ThreadTest, CyclesRunBackToBackWithoutWakeUpsOrSleep) {
    Cycles c;
    Thread t;
    ASSERT_EQ(t.initThread("spin", countCycle, &c, Thread::PRIORITY_NORMAL, nullptr, 0, false, 0), RESULT_OK);
    ASSERT_TRUE(eventually([&] { return c.count.load() >= 1000; }));
    EXPECT_EQ(t.wakeupThread(false), RESULT_OK) << "no wake semaphore: nothing to signal";
    EXPECT_EQ(t.closeThread(), RESULT_OK);
    const int stopped = c.count.load();
    letOthersRun();
    EXPECT_EQ(c.count.load(), stopped) << "a cycle ran after closeThread returned";
}

TEST_F(ThreadTest, SleepPeriodSpacesTheCycles) {
    Cycles c;
    Thread t;
    ASSERT_EQ(t.initThread("sleeper", countCycle, &c, Thread::PRIORITY_NORMAL, nullptr, 0, false, 30), RESULT_OK);
    unsigned int start = 0;
    ASSERT_EQ(TAVI_Time_Get(&start), RESULT_OK);
    ASSERT_TRUE(eventually([&] { return c.count.load() >= 4; }));
    unsigned int now = 0;
    ASSERT_EQ(TAVI_Time_Get(&now), RESULT_OK);
    // Three sleeps of 30 ms lie between the first and the fourth cycle
    // (the clock moves in whole milliseconds, so allow one each).
    EXPECT_GE(now - start, 87u);
    EXPECT_EQ(t.closeThread(), RESULT_OK);
}

// closeThread lets a sleep under way end before it returns, with or
// without a wake semaphore.
TEST_F(ThreadTest, CloseWaitsForALongSleep) {
    for (bool wakeups : {false, true}) {
        Cycles c;
        Thread t;
        ASSERT_EQ(t.initThread("long sleep", countCycle, &c, Thread::PRIORITY_NORMAL, nullptr, 0, wakeups, 400),
                  RESULT_OK);
        if (wakeups) {
            ASSERT_EQ(t.wakeupThread(false), RESULT_OK);
        }
        ASSERT_TRUE(eventually([&] { return c.count.load() >= 1; }));
        EXPECT_EQ(t.closeThread(), RESULT_OK);
        unsigned int now = 0;
        ASSERT_EQ(TAVI_Time_Get(&now), RESULT_OK);
        EXPECT_GE(now - c.lastEnd.load(), 398u) << "closeThread returned inside the sleep (wake-ups " << wakeups << ")";
        EXPECT_EQ(c.count.load(), 1) << "the close's own signal ran a cycle";
    }
}

// Whether this process may use real-time scheduling.
bool realTimeAllowed() {
    bool allowed = false;
    std::thread probe([&] {
        struct sched_param parameters;
        memset(&parameters, 0, sizeof parameters);
        parameters.sched_priority = 1;
        allowed = pthread_setschedparam(pthread_self(), SCHED_FIFO, &parameters) == 0;
    });
    probe.join();
    return allowed;
}

TEST_F(ThreadTest, PrioritiesAtEveryLevel) {
    const bool rt = realTimeAllowed();
    struct Row {
        int priority;
        bool realTime;
        int level;
    } rows[] = {
        {-2, false, 0}, {-1, false, 0}, {0, false, 0}, {1, true, 90}, {2, true, 94}, {3, true, 99}, {7, true, 99},
    };
    for (const Row& row : rows) {
        Cycles c;
        Thread t;
        ASSERT_EQ(t.initThread("priority", countCycle, &c, static_cast<Thread::PRIORITY>(row.priority), nullptr, 4096,
                               true, 0),
                  RESULT_OK)
            << "priority " << row.priority;
        // The OS layer applies the scheduling once the thread exists: the
        // first cycle, after this wake-up, sees it.
        ASSERT_EQ(t.wakeupThread(false), RESULT_OK);
        ASSERT_TRUE(eventually([&] { return c.count.load() == 1; }));
        if (rt && row.realTime) {
            EXPECT_EQ(c.policy.load(), SCHED_FIFO) << "priority " << row.priority;
            EXPECT_EQ(c.level.load(), row.level) << "priority " << row.priority;
        } else {
            EXPECT_EQ(c.policy.load(), SCHED_OTHER) << "priority " << row.priority;
        }
        EXPECT_EQ(t.closeThread(), RESULT_OK);
    }
    if (!rt) GTEST_LOG_(INFO) << "no real-time rights here: real-time levels ran under the default policy";

    Cycles c;
    Thread t;
    EXPECT_EQ(t.initThread("too low", countCycle, &c, static_cast<Thread::PRIORITY>(-3), nullptr, 0, true, 0),
              RESULT_INVALID_PARAM);
    EXPECT_EQ(t.handle, nullptr);
    EXPECT_EQ(t.wakeSemaphore, nullptr);
    EXPECT_FALSE(t.running);
    EXPECT_EQ(pool.bytesInUse, 0);
    EXPECT_EQ(t.closeThread(), RESULT_OK);
}

// A close that comes before the worker has even been scheduled must stop
// it and wait for it, in every combination of wake-ups and sleep.
TEST_F(ThreadTest, CloseRightAfterInitLeavesNoWorkerBehind) {
    const int before = liveThreads();
    for (int i = 0; i < 500; ++i) {
        Cycles c;
        Thread t;
        const bool wakeups = i % 2 == 0;
        const int sleep = i % 4 < 2 ? 0 : 1;
        ASSERT_EQ(t.initThread("brief", countCycle, &c, Thread::PRIORITY_NORMAL, nullptr, 0, wakeups, sleep),
                  RESULT_OK);
        ASSERT_EQ(t.closeThread(), RESULT_OK) << "round " << i;
        ASSERT_FALSE(t.running);
        ASSERT_EQ(t.handle, nullptr);
        const int cycles = c.count.load();
        if (wakeups) {
            ASSERT_EQ(cycles, 0) << "round " << i << ": a cycle without a wake-up";
        }
        // `c` and `t` die here: a worker left running would touch them.
        std::this_thread::yield();
        ASSERT_EQ(c.count.load(), cycles) << "round " << i << ": the worker ran on after closeThread";
    }
    EXPECT_EQ(liveThreads(), before) << "workers left behind";
}

TEST_F(ThreadTest, CloseOfAnIdleThreadDoesNothing) {
    Thread t;
    EXPECT_EQ(t.closeThread(), RESULT_OK);
    Cycles c;
    ASSERT_EQ(t.initThread("twice", countCycle, &c, Thread::PRIORITY_NORMAL, nullptr, 0, true, 0), RESULT_OK);
    EXPECT_EQ(t.initThread("again", countCycle, &c, Thread::PRIORITY_NORMAL, nullptr, 0, true, 0), RESULT_INVALID_PARAM)
        << "a second start would orphan the first worker";
    EXPECT_STREQ(t.name, "twice");
    EXPECT_EQ(t.closeThread(), RESULT_OK);
    EXPECT_EQ(t.closeThread(), RESULT_OK);
    EXPECT_EQ(t.wakeupThread(false), RESULT_OK) << "idle: nothing to signal";
    // Started anew after a close.
    ASSERT_EQ(t.initThread("third", countCycle, &c, Thread::PRIORITY_NORMAL, nullptr, 0, true, 0), RESULT_OK);
    ASSERT_EQ(t.wakeupThread(false), RESULT_OK);
    EXPECT_TRUE(eventually([&] { return c.count.load() == 1; }));
    EXPECT_EQ(t.closeThread(), RESULT_OK);
}

TEST_F(ThreadTest, NamesAreStoredTerminated) {
    struct Row {
        const char* given;
        std::string stored;
    };
    const std::string exact(255, 'a'), over(256, 'b'), far(400, 'c');
    const Row rows[] = {
        {nullptr, "?????"}, {"", ""}, {"TAVI file thread", "TAVI file thread"},
        {exact.c_str(), exact}, {over.c_str(), over.substr(0, 255)}, {far.c_str(), far.substr(0, 255)},
    };
    for (const Row& row : rows) {
        Thread t;
        memset(t.name, 'x', sizeof t.name);
        ASSERT_EQ(t.initThread(row.given, nullptr, nullptr, Thread::PRIORITY_NORMAL, nullptr, 0, true, 0), RESULT_OK);
        EXPECT_EQ(t.name[sizeof t.name - 1], '\0');
        EXPECT_EQ(std::string(t.name), row.stored);
        EXPECT_EQ(t.closeThread(), RESULT_OK);
    }
}

// Without a function the virtual threadFunc is the cycle.
class CountingThread : public Thread {
public:
    std::atomic<int> cycles{0};
    TAVI_RESULT threadFunc() override {
        ++cycles;
        return RESULT_FILE_BAD;  // not examined
    }
};

TEST_F(ThreadTest, VirtualCycleWhenNoFunctionIsGiven) {
    CountingThread t;
    ASSERT_EQ(t.initThread("virtual", nullptr, nullptr, Thread::PRIORITY_LOW, nullptr, 0, true, 0), RESULT_OK);
    ASSERT_EQ(t.wakeupThread(false), RESULT_OK);
    ASSERT_EQ(t.wakeupThread(false), RESULT_OK);
    ASSERT_TRUE(eventually([&] { return t.cycles.load() == 2; }));
    EXPECT_EQ(t.closeThread(), RESULT_OK);
    EXPECT_EQ(t.cycles.load(), 2);
}

TEST_F(ThreadTest, CurrentThreadIdIsTheCallers) {
    Thread t;
    unsigned int id = 0, mine = 0;
    EXPECT_EQ(t.getCurrentThreadID(&id), RESULT_OK);
    ASSERT_EQ(TAVI_OS_Thread_GetCurrentID(&mine), RESULT_OK);
    EXPECT_EQ(id, mine);
    EXPECT_EQ(t.getCurrentThreadID(nullptr), RESULT_INVALID_PARAM);
}

TEST_F(ThreadTest, CloseReturnsTheOwnedBlock) {
    Cycles c;
    Thread t;
    ASSERT_EQ(t.initThread("owner", countCycle, &c, Thread::PRIORITY_NORMAL, nullptr, 0, true, 0), RESULT_OK);
    t.ownedBlock = pool.alloc(100, "test", __LINE__, 0);
    ASSERT_NE(t.ownedBlock, nullptr);
    EXPECT_EQ(t.closeThread(), RESULT_OK);
    EXPECT_EQ(t.ownedBlock, nullptr);
}

// initThread takes a wake semaphore, the done semaphore and an OS thread
// record: each failing in turn gives RESULT_OUT_OF_MEMORY, an idle object
// and nothing in the pool; then a start succeeds.
TEST_F(ThreadTest, FailedStartReturnsEverything) {
    for (bool wakeups : {true, false}) {
        int at = 1;
        for (;; ++at) {
            Cycles c;
            Thread t;
            FaultyPool::arm(at);
            TAVI_RESULT r = t.initThread("faulty", countCycle, &c, Thread::PRIORITY_NORMAL, nullptr, 0, wakeups, 0);
            FaultyPool::arm(0);
            if (r == RESULT_OK) {
                EXPECT_EQ(t.closeThread(), RESULT_OK);
                break;
            }
            EXPECT_EQ(r, RESULT_OUT_OF_MEMORY) << "allocation " << at;
            EXPECT_FALSE(t.running);
            EXPECT_EQ(t.handle, nullptr);
            EXPECT_EQ(t.wakeSemaphore, nullptr);
            EXPECT_EQ(t.doneSemaphore, nullptr);
            EXPECT_EQ(pool.bytesInUse, 0) << "allocation " << at << " failing left memory behind";
            EXPECT_EQ(t.closeThread(), RESULT_OK) << "a failed start leaves nothing to close";
            ASSERT_LT(at, 10);
        }
        EXPECT_GT(at, 1) << "the sweep made no start fail";
    }
}

// Closing needs no allocation: with every allocation failing, closeThread
// still stops the worker, waits for it and gives everything back (a close
// that left the worker running would let it run on an object its owner
// frees next). Also while a cycle is under way, with and without wake-ups.
TEST_F(ThreadTest, CloseWorksWithThePoolFull) {
    const int threadsBefore = liveThreads();
    for (bool wakeups : {true, false}) {
        SCOPED_TRACE(wakeups ? "wake-ups" : "back to back");
        Cycles c;
        Thread t;
        ASSERT_EQ(t.initThread("full pool", countCycle, &c, Thread::PRIORITY_NORMAL, nullptr, 0, wakeups, 0), RESULT_OK);
        c.hold = true;
        if (wakeups) {
            ASSERT_EQ(t.wakeupThread(false), RESULT_OK);
        }
        ASSERT_TRUE(eventually([&] { return c.holding.load(); }));
        FaultyPool::arm(1, true);
        TAVI_RESULT closed = RESULT_FILE_BAD;
        std::thread closer([&] { closed = t.closeThread(); });
        letOthersRun();
        c.hold = false;
        closer.join();
        FaultyPool::arm(0);
        EXPECT_EQ(closed, RESULT_OK);
        EXPECT_FALSE(t.running);
        EXPECT_EQ(t.handle, nullptr);
        EXPECT_EQ(t.doneSemaphore, nullptr);
        const int cycles = c.count.load();
        EXPECT_EQ(t.wakeupThread(false), RESULT_OK);
        letOthersRun();
        EXPECT_EQ(c.count.load(), cycles) << "the worker ran on after closeThread";
        EXPECT_EQ(pool.bytesInUse, 0) << "the close left memory behind";
    }
    EXPECT_TRUE(eventually([&] { return liveThreads() == threadsBefore; })) << "a worker is still alive";
}

// --- Time stamps.

unsigned int clockNow() {
    unsigned int now = 0;
    TAVI_OS_Time_GetNs(&now);
    return now;
}

// Tests that set times a second or two back need a clock that far from its
// start (it starts with the first reading of the process).
void clockPast(unsigned int us) {
    while (clockNow() < us) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// Busy-waits until the clock has moved on by at least `us`.
void spend(unsigned int us) {
    const unsigned int start = clockNow();
    while (clockNow() - start < us) {
    }
}

TEST(TimeStamp, StartsAtZero) {
    TimeStamp ts;
    float usage = -1.0f;
    EXPECT_EQ(ts.getCPUUsage(&usage), RESULT_OK);
    EXPECT_EQ(usage, 0.0f);
    EXPECT_EQ(ts.getCPUUsage(nullptr), RESULT_INVALID_PARAM);
    EXPECT_FALSE(ts.stampedIn);
    EXPECT_EQ(ts.pauseDepth, 0);
}

// Without smoothing the usage is the last period's busy share: busy time
// from stampIn to stampOut over the time since the previous stampOut.
TEST(TimeStamp, NoSmoothingGivesTheLastPeriodAlone) {
    TimeStamp ts;
    ASSERT_EQ(ts.stampOut(0), RESULT_OK);
    for (int round = 0; round < 3; ++round) {
        const unsigned int periodStart = ts.periodStartTime;
        spend(10000 + 5000 * round);
        ASSERT_EQ(ts.stampIn(), RESULT_OK);
        spend(10000);
        ASSERT_EQ(ts.stampOut(0), RESULT_OK);
        const double want = 100.0 * (ts.outTime - ts.inTime) / (ts.outTime - periodStart);
        float usage = 0;
        ASSERT_EQ(ts.getCPUUsage(&usage), RESULT_OK);
        EXPECT_NEAR(usage, want, 0.01) << "round " << round;
        EXPECT_GT(usage, 0.0f);
        EXPECT_LT(usage, 100.0f);
        EXPECT_FALSE(ts.stampedIn);
    }
}

// Nested pauses subtract the time from the first pause to the last
// unpause, once; pauses outside a span change nothing.
TEST(TimeStamp, NestedPausesCountOnce) {
    TimeStamp ts;
    ASSERT_EQ(ts.setPaused(true), RESULT_OK);
    EXPECT_EQ(ts.pauseDepth, 0) << "outside a span";
    ASSERT_EQ(ts.stampOut(0), RESULT_OK);
    const unsigned int periodStart = ts.periodStartTime;
    ASSERT_EQ(ts.stampIn(), RESULT_OK);
    spend(5000);
    const unsigned int beforePause = clockNow();
    ASSERT_EQ(ts.setPaused(true), RESULT_OK);
    const unsigned int afterPause = clockNow();
    spend(5000);
    ASSERT_EQ(ts.setPaused(true), RESULT_OK);
    spend(5000);
    ASSERT_EQ(ts.setPaused(false), RESULT_OK);
    EXPECT_EQ(ts.pausedTime, 0u) << "the inner unpause ends nothing";
    spend(5000);
    const unsigned int beforeEnd = clockNow();
    ASSERT_EQ(ts.setPaused(false), RESULT_OK);
    const unsigned int afterEnd = clockNow();
    EXPECT_GE(ts.pauseStartTime, beforePause);
    EXPECT_LE(ts.pauseStartTime, afterPause);
    EXPECT_GE(ts.pauseEndTime, beforeEnd);
    EXPECT_LE(ts.pauseEndTime, afterEnd);
    EXPECT_EQ(ts.pausedTime, ts.pauseEndTime - ts.pauseStartTime);
    EXPECT_GE(ts.pausedTime, 15000u);
    spend(5000);
    const unsigned int paused = ts.pausedTime;
    ASSERT_EQ(ts.stampOut(0), RESULT_OK);
    const double want = 100.0 * (ts.outTime - ts.inTime - paused) / (ts.outTime - periodStart);
    EXPECT_NEAR(ts.cpuUsage, want, 0.01);
    EXPECT_EQ(ts.pausedTime, 0u);
    EXPECT_EQ(ts.pauseDepth, 0);
    // An unpause without a pause does not drive the depth negative.
    ASSERT_EQ(ts.stampIn(), RESULT_OK);
    ASSERT_EQ(ts.setPaused(false), RESULT_OK);
    EXPECT_EQ(ts.pauseDepth, 0);
}

// Periods of 1 s whose busy share is set through the span's start: the
// clock moves by microseconds between the set-up and the stamp (a
// preemption of 10 ms there moves a share by under one point). With smoothing the usage follows a step in the load
// gradually and settles on it; without, it jumps.
TEST(TimeStamp, SmoothingFollowsAStepInTheLoad) {
    auto period = [](TimeStamp& ts, int smoothing, double share) {
        const unsigned int now = clockNow();
        ts.periodStartTime = now - 1000000u;
        ts.inTime = now - static_cast<unsigned int>(share * 1000000.0);
        ts.stampedIn = true;
        EXPECT_EQ(ts.stampOut(smoothing), RESULT_OK);
        return ts.cpuUsage;
    };
    clockPast(2000000);
    for (int smoothing : {0, 50, 90}) {
        TimeStamp ts;
        float usage = 0;
        for (int i = 0; i < 200; ++i) usage = period(ts, smoothing, 0.25);
        EXPECT_NEAR(usage, 25.0, 1.5) << "smoothing " << smoothing << " settles on a steady load";
        const float first = period(ts, smoothing, 0.75);
        if (smoothing == 0) {
            EXPECT_NEAR(first, 75.0, 1.5);
        } else {
            const double want = 25.0 + 50.0 * (1.0 - smoothing / 100.0);
            EXPECT_NEAR(first, want, 1.5) << "smoothing " << smoothing << ": one period after the step";
        }
        for (int i = 0; i < 200; ++i) usage = period(ts, smoothing, 0.75);
        EXPECT_NEAR(usage, 75.0, 1.5) << "smoothing " << smoothing << " settles on the new load";
    }
}

// A period of 0 (the clock wrapped, no past periods) has nothing to divide
// by: the usage stays a number.
TEST(TimeStamp, ZeroPeriodDividesByNothing) {
    clockPast(2000000);
    TimeStamp ts;
    const unsigned int now = clockNow();
    ts.periodStartTime = now + 2000000u;  // later than the stamp: wrapped
    ts.inTime = now > 1000 ? now - 1000 : 0;
    ts.stampedIn = true;
    ASSERT_EQ(ts.stampOut(0), RESULT_OK);
    EXPECT_TRUE(std::isfinite(ts.cpuUsage));
    EXPECT_TRUE(std::isfinite(ts.usageSum));
    // And the next ordinary period is measured as usual.
    const unsigned int next = clockNow();
    ts.periodStartTime = next - 1000000u;
    ts.inTime = next - 500000u;
    ts.stampedIn = true;
    ASSERT_EQ(ts.stampOut(0), RESULT_OK);
    EXPECT_NEAR(ts.cpuUsage, 50.0, 1.5);
}

// More paused time than the span lasted (a second stampIn inside a span
// moves its start) counts as no busy time, not as four billion microseconds.
TEST(TimeStamp, PauseLongerThanTheSpanIsNoBusyTime) {
    clockPast(2000000);
    TimeStamp ts;
    const unsigned int now = clockNow();
    ts.periodStartTime = now - 1000000u;
    ts.inTime = now - 1000u;
    ts.pausedTime = 500000u;
    ts.stampedIn = true;
    ASSERT_EQ(ts.stampOut(0), RESULT_OK);
    EXPECT_EQ(ts.cpuUsage, 0.0f);
}

}  // namespace
