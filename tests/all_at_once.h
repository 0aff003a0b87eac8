// Runs one piece of work on several threads that are released together, for
// tests of state that the first of many simultaneous users makes.
#ifndef TAVI_TEST_ALL_AT_ONCE_H
#define TAVI_TEST_ALL_AT_ONCE_H

#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tavitest {

// Runs body(0) ... body(count - 1), each on a thread of its own, all
// starting at the same moment (they spin on one flag), and returns when all
// have returned. A thread still inside after `seconds` is a deadlock that
// no later check could report: the program then ends at once with a
// message, rather than hanging until the test's time-out.
inline void runAllAtOnce(int count, const std::function<void(int)>& body, int seconds = 30) {
    std::atomic<int> waiting{0};
    std::atomic<bool> go{false};
    std::mutex mutex;
    std::condition_variable finished;
    int done = 0;
    std::vector<std::thread> threads;
    for (int i = 0; i < count; ++i) {
        threads.emplace_back([&, i] {
            waiting.fetch_add(1);
            while (!go.load()) std::this_thread::yield();
            body(i);
            std::lock_guard<std::mutex> lock(mutex);
            ++done;
            finished.notify_all();
        });
    }
    while (waiting.load() < count) std::this_thread::yield();
    go.store(true);
    std::unique_lock<std::mutex> lock(mutex);
    if (!finished.wait_for(lock, std::chrono::seconds(seconds), [&] { return done == count; })) {
        fprintf(stderr, "runAllAtOnce: %d of %d threads still inside after %d s: deadlock\n", count - done, count,
                seconds);
        fflush(stderr);
        _exit(1);
    }
    lock.unlock();
    for (std::thread& t : threads) t.join();
}

}  // namespace tavitest

#endif
