// The host's disk file against real files in a temporary directory: the
// primitives' contract (size at open, the end of the file, seeks beyond
// it, a missing file) and reading through the base class on top of it.
#include <gtest/gtest.h>

#include <stdint.h>
#include <stdlib.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "host_disk_file.h"
#include "tavi.h"

namespace {

using TAVIHost::DiskFile;

// Mixes the byte's offset through unsigned arithmetic, which wraps modulo 2^32, and keeps the low
// eight bits. The expected byte at an offset can be computed anywhere without keeping a copy of
// the file, and data read from a wrong offset soon differs from it.
unsigned char patternByte(unsigned int i) {
    uint32_t x = i * 2654435761u + 0x9E3779B9u;
    x ^= x >> 15;
    x *= 0x2C1B3C6Du;
    return static_cast<unsigned char>(x ^ (x >> 13));
}

// Gives each test its own memory pool, globals and temporary directory. Files made with makeFile
// are listed so that TearDown can delete them.
class DiskFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The globals are swapped before the first assertion that can stop SetUp, because TearDown
        // runs even then and puts the saved pointer back.
        saved = TAVI::gGlobal;
        TAVI::gGlobal = &globals;
        startBytes = pool.bytesInUse;
        // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/tavi_disk_file_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    void TearDown() override {
        // rmdir removes only an empty directory, so the files go first.
        for (const std::string& path : made) unlink(path.c_str());
        rmdir(dir.c_str());
        // The files a test declares are destroyed before TearDown runs, so a different count here
        // means that pool memory was not given back.
        EXPECT_EQ(pool.bytesInUse, startBytes);
        TAVI::gGlobal = saved;
    }

    // Writes size pattern bytes and returns the full path. The checks are EXPECT and not ASSERT
    // because a fatal assertion returns without a value, which a function returning a string can't
    // do.
    std::string makeFile(const char* name, unsigned int size) {
        std::string path = dir + "/" + name;
        FILE* out = fopen(path.c_str(), "wb");
        EXPECT_NE(out, nullptr);
        std::vector<unsigned char> bytes(size);
        for (unsigned int i = 0; i < size; ++i) bytes[i] = patternByte(i);
        if (size) {
            EXPECT_EQ(fwrite(bytes.data(), 1, size, out), size);
        }
        // Closing flushes the stdio buffer, so the bytes are in the file before a test opens it.
        fclose(out);
        made.push_back(path);
        return path;
    }

    // Declared before globals, which holds its address, so the pool is built first and destroyed
    // last.
    TAVI::MemPool pool;
    EngineGlobals globals{nullptr, &pool};
    EngineGlobals* saved = nullptr;
    int startBytes = 0;
    std::string dir;
    std::vector<std::string> made;
};

TEST_F(DiskFileTest, PrimitivesKeepTheContract) {
    const std::string path = makeFile("data.bin", 10000);
    DiskFile f;
    // Starts at a wrong value, so the check below proves that reallyOpen stored the size.
    unsigned int size = 123;
    ASSERT_EQ(f.reallyOpen(path.c_str(), &size), RESULT_OK);
    EXPECT_EQ(size, 10000u);
    EXPECT_GE(f.descriptor(), 0);
    // Close-on-exec keeps the descriptor from leaking into a program started by exec.
    EXPECT_EQ(fcntl(f.descriptor(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);

    struct Row {
        const char* what;
        unsigned int seekTo, asked;
        TAVI_RESULT result;
        unsigned int got;
    };
    // A short read returns both the bytes and the end: from 9900, 500 asked gives the 100 left.
    // Asking for nothing is RESULT_OK. 0xF0000000 doesn't fit a signed 32-bit integer, so an
    // offset narrowed to int would turn negative.
    const Row rows[] = {
        {"inside", 100, 500, RESULT_OK, 500},
        {"ends exactly at the end", 9000, 1000, RESULT_OK, 1000},
        {"crosses the end: bytes and END_OF_FILE", 9900, 500, RESULT_END_OF_FILE, 100},
        {"at the end", 10000, 10, RESULT_END_OF_FILE, 0},
        {"beyond the end", 20000, 10, RESULT_END_OF_FILE, 0},
        {"far beyond the end", 0xF0000000u, 10, RESULT_END_OF_FILE, 0},
        {"nothing asked", 5, 0, RESULT_OK, 0},
    };
    std::vector<unsigned char> out(1000);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Seeking past the end succeeds here; only the read that follows reports the end.
        ASSERT_EQ(f.reallySeek(row.seekTo), RESULT_OK);
        // 0xDEAD is larger than any count in the table, so a count left unwritten is noticed.
        unsigned int got = 0xDEAD;
        EXPECT_EQ(f.reallyRead(out.data(), row.asked, &got), row.result);
        EXPECT_EQ(got, row.got);
        for (unsigned int i = 0; i < got; ++i) ASSERT_EQ(out[i], patternByte(row.seekTo + i)) << i;
    }
    // Reads go on from where the last one stopped.
    ASSERT_EQ(f.reallySeek(0), RESULT_OK);
    unsigned int got = 0;
    ASSERT_EQ(f.reallyRead(out.data(), 10, &got), RESULT_OK);
    ASSERT_EQ(f.reallyRead(out.data(), 10, &got), RESULT_OK);
    // The second read overwrote the first in the buffer, so its first byte is the one at offset
    // 10.
    EXPECT_EQ(out[0], patternByte(10));

    EXPECT_EQ(f.reallyClose(), RESULT_OK);
    EXPECT_EQ(f.descriptor(), -1);
    // After the close a read must also reset the count, which still holds 10 from the read above.
    // A second close is an error of its own, RESULT_INVALID_PARAM.
    EXPECT_EQ(f.reallyRead(out.data(), 10, &got), RESULT_FILE_BAD);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(f.reallyClose(), RESULT_INVALID_PARAM);
}

// The bytes the page cache holds come from reallyReadNow exactly as from
// reallyRead (a file just written is cached); bytes that are not cached are
// left to reallyRead: fewer than asked, RESULT_OK, never the end.
TEST_F(DiskFileTest, CachedBytesComeWithoutWaiting) {
    const std::string path = makeFile("cached.bin", 10000);
    DiskFile f;
    unsigned int size = 0;
    ASSERT_EQ(f.reallyOpen(path.c_str(), &size), RESULT_OK);
    struct Row {
        const char* what;
        unsigned int seekTo, asked;
        TAVI_RESULT result;
        unsigned int got;
    };
    const Row rows[] = {
        {"inside", 100, 500, RESULT_OK, 500},
        {"ends exactly at the end", 9000, 1000, RESULT_OK, 1000},
        {"crosses the end: bytes and END_OF_FILE", 9900, 500, RESULT_END_OF_FILE, 100},
        {"at the end", 10000, 10, RESULT_END_OF_FILE, 0},
        {"nothing asked", 5, 0, RESULT_OK, 0},
    };
    std::vector<unsigned char> out(1000);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ASSERT_EQ(f.reallySeek(row.seekTo), RESULT_OK);
        unsigned int got = 0xDEAD;
        EXPECT_EQ(f.reallyReadNow(out.data(), row.asked, &got), row.result);
        EXPECT_EQ(got, row.got);
        for (unsigned int i = 0; i < got; ++i) ASSERT_EQ(out[i], patternByte(row.seekTo + i)) << i;
    }
    // The next read goes on after what came.
    ASSERT_EQ(f.reallySeek(0), RESULT_OK);
    unsigned int got = 0;
    ASSERT_EQ(f.reallyReadNow(out.data(), 10, &got), RESULT_OK);
    // The two kinds of read share one position: this one starts at offset 10, where reallyReadNow
    // stopped.
    ASSERT_EQ(f.reallyRead(out.data(), 10, &got), RESULT_OK);
    EXPECT_EQ(out[0], patternByte(10));

    // Out of the cache (as far as the kernel lets go of it).
    ASSERT_EQ(fdatasync(f.descriptor()), 0);
    ASSERT_EQ(posix_fadvise(f.descriptor(), 0, 0, POSIX_FADV_DONTNEED), 0);
    ASSERT_EQ(f.reallySeek(0), RESULT_OK);
    got = 0xDEAD;
    EXPECT_EQ(f.reallyReadNow(out.data(), 1000, &got), RESULT_OK);
    // The kernel may keep some pages, so any count from 0 to 1000 is accepted, and only the bytes
    // that came are compared.
    ASSERT_LE(got, 1000u);
    for (unsigned int i = 0; i < got; ++i) ASSERT_EQ(out[i], patternByte(i)) << i;
    unsigned int rest = 0;
    // Reads what is still owed from where the other stopped. If 400 bytes came at once, this must
    // deliver 600, the first of them the byte at offset 400.
    ASSERT_EQ(f.reallyRead(out.data(), 1000 - got, &rest), RESULT_OK);
    EXPECT_EQ(rest, 1000 - got);
    for (unsigned int i = 0; i < rest; ++i) ASSERT_EQ(out[i], patternByte(got + i)) << i;

    EXPECT_EQ(f.reallyClose(), RESULT_OK);
    EXPECT_EQ(f.reallyReadNow(out.data(), 10, &got), RESULT_FILE_BAD);
    EXPECT_EQ(got, 0u);
}

TEST_F(DiskFileTest, FilesThatCannotBeOpened) {
    struct Row {
        const char* what;
        std::string path;
        TAVI_RESULT result;
    };
    // Three different causes, one result. The system lets a directory be opened for reading, and a
    // path below a plain file fails with ENOTDIR and not ENOENT, yet both must look like a missing
    // file.
    const Row rows[] = {
        {"missing", dir + "/missing.bin", RESULT_FILE_NOT_FOUND},
        {"a directory", dir, RESULT_FILE_NOT_FOUND},
        {"below a file", makeFile("plain", 4) + "/x", RESULT_FILE_NOT_FOUND},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        DiskFile f;
        char before[] = "before";
        // A failed open must leave the object as it was: the earlier name stays, and no buffer,
        // descriptor or pool memory is held.
        ASSERT_EQ(f.setName(before), RESULT_OK);
        EXPECT_EQ(f.open(row.path.c_str(), 0, false, nullptr), row.result);
        EXPECT_STREQ(f.name, "before");
        EXPECT_EQ(f.buffer, nullptr);
        EXPECT_EQ(f.descriptor(), -1);
        EXPECT_EQ(pool.bytesInUse, startBytes);
    }
    DiskFile f;
    unsigned int size = 0;
    EXPECT_EQ(f.reallyOpen(nullptr, &size), RESULT_INVALID_PARAM);
}

TEST_F(DiskFileTest, ReadingThroughTheBaseClass) {
    const unsigned int kSize = 200000;
    const std::string path = makeFile("big.bin", kSize);
    // Unbuffered, the default blocks, and large blocks.
    for (int block : {0, 2048, 65536}) {
        SCOPED_TRACE(block);
        DiskFile f;
        ASSERT_EQ(f.init(0, block), RESULT_OK);
        ASSERT_EQ(f.open(path.c_str(), 0, false, nullptr), RESULT_OK);
        unsigned int size = 0;
        ASSERT_EQ(f.getSize(&size), RESULT_OK);
        EXPECT_EQ(size, kSize);
        EXPECT_STREQ(f.name, path.c_str());

        std::vector<unsigned char> all(kSize + 100);
        unsigned int done = 0, n = 0;
        // The first four pieces add up to 104100 bytes. The fifth asks for 1048576, gets the
        // remaining 95900 with RESULT_END_OF_FILE and ends the loop. It asks for more than the
        // vector holds, so the read must store no more than the file has left.
        const unsigned int pieces[] = {1, 4096, 100000, 3, 1 << 20};
        TAVI_RESULT r = RESULT_OK;
        for (int i = 0; r == RESULT_OK; ++i) {
            r = f.read(all.data() + done, 1, pieces[i % 5], &n);
            done += n;
        }
        EXPECT_EQ(r, RESULT_END_OF_FILE);
        ASSERT_EQ(done, kSize);
        for (unsigned int i = 0; i < kSize; ++i) ASSERT_EQ(all[i], patternByte(i)) << i;

        // Seeks back and past the end of the window.
        ASSERT_EQ(f.seek(-10, 2), RESULT_OK);
        ASSERT_EQ(f.read(all.data(), 1, 100, &n), RESULT_END_OF_FILE);
        EXPECT_EQ(n, 10u);
        EXPECT_EQ(all[0], patternByte(kSize - 10));
        // Unlike reallySeek, the base class stops at the end of the file: tell gives 200000, not
        // 205000.
        ASSERT_EQ(f.seek(5000, 2), RESULT_OK);
        unsigned int told = 0;
        ASSERT_EQ(f.tell(&told), RESULT_OK);
        EXPECT_EQ(told, kSize);
        EXPECT_EQ(f.read(all.data(), 1, 1, &n), RESULT_END_OF_FILE);
        EXPECT_EQ(n, 0u);
        ASSERT_EQ(f.seek(123457, 0), RESULT_OK);
        unsigned int word = 0;
        ASSERT_EQ(f.getDword(&word), RESULT_OK);
        // getDword is little-endian: the byte at the lowest offset is the lowest in the word. The
        // top byte is cast before the shift, since shifting it as an int could reach the sign bit.
        EXPECT_EQ(word, patternByte(123457) | patternByte(123458) << 8 | patternByte(123459) << 16 |
                            static_cast<unsigned int>(patternByte(123460)) << 24);
        EXPECT_EQ(f.close(), RESULT_OK);
        EXPECT_EQ(f.descriptor(), -1);
    }
}

TEST_F(DiskFileTest, EmptyFile) {
    const std::string path = makeFile("empty.bin", 0);
    DiskFile f;
    ASSERT_EQ(f.open(path.c_str(), 0, false, nullptr), RESULT_OK);
    unsigned int size = 1;
    ASSERT_EQ(f.getSize(&size), RESULT_OK);
    EXPECT_EQ(size, 0u);
    // Starts non-zero to show that getByte stores 0 when there is no byte to read.
    unsigned char b = 0x55;
    EXPECT_EQ(f.getByte(&b), RESULT_END_OF_FILE);
    EXPECT_EQ(b, 0);
    EXPECT_EQ(f.close(), RESULT_OK);
}

// The host's disk file double-buffered: random seeks and reads of every
// size read the file's bytes, the fills running on the shared file thread.
TEST_F(DiskFileTest, DoubleBufferedReadsTheFile) {
    const unsigned int kSize = 700000;
    const std::string path = makeFile("double.bin", kSize);
    for (unsigned int wanted : {4096u, 65536u}) {
        DiskFile f;
        ASSERT_EQ(f.open(path.c_str(), 0, false, nullptr), RESULT_OK);
        ASSERT_EQ(f.enableDoubleBuffer(wanted), RESULT_OK);
        ASSERT_NE(f.fileThread, nullptr);
        EXPECT_EQ(f.fileThread->threadKind, TAVI::FileThread::FILETHREAD_SHARED);
        // Larger than either buffer size asked for, so one read can span many fills.
        std::vector<unsigned char> out(200000);
        // A fixed seed gives the same sequence of seeks and sizes on every run, so a failing step
        // can be repeated.
        uint32_t state = wanted;
        for (int step = 0; step < 300; ++step) {
            state = state * 1664525u + 1013904223u;
            const unsigned int at = state % (kSize + 100);
            state = state * 1664525u + 1013904223u;
            const unsigned int want = state % static_cast<unsigned int>(out.size());
            // Every third step, starting with the first, skips the seek and reads on from where
            // the last read ended.
            if (step % 3 != 0) {
                ASSERT_EQ(f.seek(static_cast<int>(at), 0), RESULT_OK);
            }
            unsigned int position = 0, n = 0;
            // The offset drawn can be up to 99 past the end, so the expected bytes are worked out
            // from the position the file reports.
            ASSERT_EQ(f.tell(&position), RESULT_OK);
            const TAVI_RESULT r = f.read(out.data(), 1, want, &n);
            // From 650000, asking for 199999 gives 50000 bytes and the end. A read that stops
            // exactly at the end is still RESULT_OK. The first test keeps the unsigned subtraction
            // from wrapping.
            const unsigned int expected = position >= kSize ? 0 : std::min(want, kSize - position);
            ASSERT_EQ(r, want > expected ? RESULT_END_OF_FILE : RESULT_OK) << "step " << step;
            ASSERT_EQ(n, expected) << "step " << step;
            for (unsigned int i = 0; i < n; ++i)
                ASSERT_EQ(out[i], patternByte(position + i)) << "step " << step << ", byte " << position + i;
        }
        EXPECT_EQ(f.close(), RESULT_OK);
    }
    // Runs after both files are closed and while the globals still point to this fixture's pool,
    // before TearDown compares the pool's count.
    EXPECT_EQ(TAVI::File::shutDown(), RESULT_OK);
}

}  // namespace
