// What the CD tests share: scripting the simulated drive (tests/cdsim) and
// reading its counters, the disc's expected audio, and a pool fixture that
// ends every test with the pool and the CD layer back where they started
// and every simulated descriptor closed exactly once.
#ifndef TAVI_CDSIM_TEST_H
#define TAVI_CDSIM_TEST_H

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "cdsim.h"
#include "tavi.h"

namespace cdsim {

inline void* lookup(const char* name) { return dlsym(RTLD_DEFAULT, name); }

// True when the process runs under the simulator (LD_PRELOAD).
inline bool present() { return lookup("cdsim_stats") != nullptr; }

inline void removeControlFile();

inline const std::string& controlPath() {
    // Never destroyed: the exit handler that removes the file needs it.
    static const std::string* path = [] {
        std::string* p = new std::string("/tmp/tavi-cdsim-" + std::to_string(getpid()) + ".conf");
        setenv("TAVI_CDSIM_FILE", p->c_str(), 1);
        atexit(removeControlFile);
        return p;
    }();
    return *path;
}

inline void removeControlFile() { unlink(controlPath().c_str()); }

// Replaces the script; the virtual clock is on unless the script says
// otherwise, so that spin-ups and retry sleeps cost no wall time.
inline void script(const std::string& text) {
    const std::string& path = controlPath();
    const std::string temporary = path + ".new";
    FILE* out = fopen(temporary.c_str(), "w");
    ASSERT_NE(out, nullptr);
    std::string all = "clock=virtual\n" + text + "\n";
    ASSERT_EQ(fwrite(all.data(), 1, all.size(), out), all.size());
    ASSERT_EQ(fclose(out), 0);
    ASSERT_EQ(rename(temporary.c_str(), path.c_str()), 0);
    reinterpret_cast<cdsim_reload_fn>(lookup("cdsim_reload"))();
}

inline const cdsim_stats& stats() { return *reinterpret_cast<cdsim_stats_fn>(lookup("cdsim_stats"))(); }
inline void reset() { reinterpret_cast<cdsim_reset_fn>(lookup("cdsim_reset"))(); }

// Block address and sector count of the reads since the last reset.
inline std::vector<std::pair<unsigned int, unsigned int>> reads() {
    std::vector<unsigned int> lba(8192), count(8192);
    int n = reinterpret_cast<cdsim_read_log_fn>(lookup("cdsim_read_log"))(lba.data(), count.data(), 8192);
    std::vector<std::pair<unsigned int, unsigned int>> out;
    for (int i = 0; i < n; ++i) out.emplace_back(lba[i], count[i]);
    return out;
}

// The disc's bytes from absolute byte position `pos` (block address × 2352).
inline std::vector<unsigned char> audio(long long pos, size_t n) {
    std::vector<unsigned char> out(n);
    cdsim_fill(pos, out.data(), n);
    return out;
}

// A comma-separated list of `count` equal track lengths.
inline std::string lengths(int count, int sectors) {
    std::string s;
    for (int i = 0; i < count; ++i) s += (i ? "," : "") + std::to_string(sectors);
    return s;
}

// A pool hook that lets `allowance` allocations through, then fails every
// one until the allowance is set again (negative: never fails).
inline int& allowance() {
    static int left = -1;
    return left;
}
inline void* rationedAlloc(unsigned int size, unsigned int flags) {
    int& left = allowance();
    if (left == 0) return nullptr;
    if (left > 0) --left;
    return TAVI::Memory_DefaultMalloc(size, flags);
}

}  // namespace cdsim

// A hook-mode pool as TAVI::gGlobal's pool, the simulator's counters
// cleared; every test ends with the CD layer shut down, the pool's bytes
// back where they started and every simulated descriptor closed once.
class CdTest : public ::testing::Test {
protected:
    void SetUp() override {
        // CTest always preloads the simulator; a program started by hand
        // without it skips.
        if (!cdsim::present()) {
            if (getenv("TAVI_CDSIM_EXPECTED")) FAIL() << "the simulated drive is not loaded (LD_PRELOAD)";
            GTEST_SKIP() << "not running under the simulated drive (LD_PRELOAD)";
        }
        saved = TAVI::gGlobal;
        TAVI::gGlobal = &globals;
        startBytes = pool.bytesInUse;
        cdsim::reset();
        active = true;
    }
    void TearDown() override {
        if (!active) return;
        EXPECT_EQ(TAVI::TAVI_OS_CDDA_Shutdown(), RESULT_OK);
        EXPECT_EQ(pool.bytesInUse, startBytes) << "pool bytes left behind";
        const cdsim_stats& s = cdsim::stats();
        EXPECT_EQ(s.open_now, 0) << "a drive descriptor is still open";
        EXPECT_EQ(s.opens, s.closes) << "descriptors opened and closed";
        EXPECT_EQ(s.double_closes, 0) << "a descriptor was closed twice";
        EXPECT_EQ(s.stray_ioctls, 0) << "a request on a closed descriptor";
        EXPECT_EQ(s.dir_opens, s.dir_closes) << "a listing of /dev left open";
        TAVI::gGlobal = saved;
    }

    TAVI::MemPool pool;
    EngineGlobals globals{nullptr, &pool};
    EngineGlobals* saved = nullptr;
    int startBytes = 0;
    bool active = false;
};

#endif
