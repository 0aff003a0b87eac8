// Output files written aside: the target only ever holds the earlier file
// or the whole new one, only regular files are replaced, a name that
// appears while writing is not taken without replace, and no temporary file
// outlives a failure.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "host_safe_output.h"

namespace fs = std::filesystem;

namespace {

using TAVIHost::OutputFile;

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void spit(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

bool writeAll(int fd, const std::string& bytes) {
    return ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
}

class SafeOutput : public ::testing::Test {
protected:
    void SetUp() override {
        char name[] = "/tmp/tavi_output_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(name));
        dir = name;
        target = dir / "out.wav";
    }
    void TearDown() override { fs::remove_all(dir); }
    // Entries of the directory: the target and whatever else was left.
    size_t entries() const { return static_cast<size_t>(std::distance(fs::directory_iterator(dir), {})); }

    fs::path dir, target;
};

TEST_F(SafeOutput, TargetHoldsTheEarlierFileUntilCommit) {
    struct Case {
        const char* label;
        bool earlier;  // a regular file stands at the target before begin
        bool replace;
        OutputFile::Status begun;
        const char* afterwards;  // the target's contents at the end
    } cases[] = {
        {"new file", false, false, OutputFile::Ok, "new"},
        {"new file, replace allowed", false, true, OutputFile::Ok, "new"},
        {"earlier file, replace", true, true, OutputFile::Ok, "new"},
        {"earlier file, no replace", true, false, OutputFile::Exists, "earlier"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        fs::remove(target);
        if (c.earlier) spit(target, "earlier");
        OutputFile out;
        ASSERT_EQ(c.begun, out.begin(target.string(), c.replace));
        if (c.begun == OutputFile::Ok) {
            ASSERT_GE(out.descriptor(), 0);
            ASSERT_TRUE(writeAll(out.descriptor(), "new"));
            // Written, not yet committed: readers still see what was there.
            EXPECT_EQ(c.earlier ? "earlier" : "", fs::exists(target) ? slurp(target) : "");
            EXPECT_EQ(OutputFile::Ok, out.commit());
            EXPECT_EQ(-1, out.descriptor());
        }
        EXPECT_EQ(c.afterwards, slurp(target));
        EXPECT_EQ(1u, entries()) << "a temporary file was left behind";
    }
}

// A replacement keeps the earlier file's permission bits (and, for a
// writer that may give files away, its owner), as writing into the file
// itself did: a file made private stays private. While it is written, the
// new file is never readable by more than the earlier one was.
TEST_F(SafeOutput, ReplacementKeepsTheEarlierFilesModeAndOwner) {
    struct Umask {
        mode_t saved = umask(022);
        ~Umask() { umask(saved); }
    } mask;
    struct Case {
        const char* label;
        mode_t earlier;  // 0: no earlier file
        mode_t expected;
    } cases[] = {
        {"private file", 0600, 0600},
        {"group-readable file", 0640, 0640},
        {"group-writable file (more than the umask allows)", 0664, 0664},
        {"read-only file", 0444, 0444},
        {"new file", 0, 0644},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        fs::remove(target);
        if (c.earlier) {
            spit(target, "earlier");
            ASSERT_EQ(0, chmod(target.c_str(), c.earlier));
        }
        OutputFile out;
        ASSERT_EQ(OutputFile::Ok, out.begin(target.string(), true));
        struct stat st;
        ASSERT_EQ(0, fstat(out.descriptor(), &st));
        if (c.earlier) {
            EXPECT_EQ(0u, st.st_mode & 0777 & ~c.earlier) << std::oct << (st.st_mode & 0777);
        }
        ASSERT_TRUE(writeAll(out.descriptor(), "new"));
        ASSERT_EQ(OutputFile::Ok, out.commit());
        ASSERT_EQ(0, stat(target.c_str(), &st));
        EXPECT_EQ(c.expected, st.st_mode & 07777) << std::oct << (st.st_mode & 07777);
        EXPECT_EQ("new", slurp(target));
    }

    if (geteuid() != 0) return;  // only a privileged writer can give a file away
    const uid_t user = 65534;
    const gid_t group = 65534;
    spit(target, "earlier");
    ASSERT_EQ(0, chown(target.c_str(), user, group));
    OutputFile out;
    ASSERT_EQ(OutputFile::Ok, out.begin(target.string(), true));
    ASSERT_TRUE(writeAll(out.descriptor(), "new"));
    ASSERT_EQ(OutputFile::Ok, out.commit());
    struct stat st;
    ASSERT_EQ(0, stat(target.c_str(), &st));
    EXPECT_EQ(user, st.st_uid);
    EXPECT_EQ(group, st.st_gid);
}

TEST_F(SafeOutput, AbandonedOrDestroyedWritesLeaveNoTrace) {
    spit(target, "earlier");
    {
        OutputFile out;
        ASSERT_EQ(OutputFile::Ok, out.begin(target.string(), true));
        ASSERT_TRUE(writeAll(out.descriptor(), "half"));
        out.abandon();
        EXPECT_EQ(OutputFile::Failed, out.commit()) << "nothing to commit after abandon";
    }
    {
        OutputFile out;
        ASSERT_EQ(OutputFile::Ok, out.begin(target.string(), true));
        ASSERT_TRUE(writeAll(out.descriptor(), "half"));
    }  // destroyed without commit
    EXPECT_EQ("earlier", slurp(target));
    EXPECT_EQ(1u, entries());
}

// Without replace, a file that takes the name while the new one is written
// wins: commit reports Exists and leaves it as it is.
TEST_F(SafeOutput, NameTakenDuringWritingIsNotReplaced) {
    OutputFile out;
    ASSERT_EQ(OutputFile::Ok, out.begin(target.string(), false));
    ASSERT_TRUE(writeAll(out.descriptor(), "new"));
    spit(target, "someone else's");
    EXPECT_EQ(OutputFile::Exists, out.commit());
    EXPECT_EQ("someone else's", slurp(target));
    EXPECT_EQ(1u, entries());
}

TEST_F(SafeOutput, OnlyRegularFilesAreReplaced) {
    fs::path outside = dir / "outside";
    struct Case {
        const char* label;
        std::function<void()> plant;
    } cases[] = {
        {"named pipe", [&] { ASSERT_EQ(0, mkfifo(target.c_str(), 0644)); }},
        {"directory", [&] { fs::create_directory(target); }},
        {"link to a regular file", [&] { fs::create_symlink(outside, target); }},
        {"dangling link", [&] { fs::create_symlink(dir / "nowhere", target); }},
    };
    for (const Case& c : cases) {
        for (bool replace : {false, true}) {
            SCOPED_TRACE(std::string(c.label) + (replace ? ", replace" : ""));
            fs::remove_all(target);
            spit(outside, "outside");
            c.plant();
            fs::file_type planted = fs::symlink_status(target).type();
            OutputFile out;
            EXPECT_EQ(OutputFile::NotRegular, out.begin(target.string(), replace));
            EXPECT_EQ(-1, out.descriptor());
            EXPECT_EQ(planted, fs::symlink_status(target).type());
            EXPECT_EQ("outside", slurp(outside));
            EXPECT_EQ(2u, entries());
        }
    }
}

TEST_F(SafeOutput, MissingDirectoryFailsWithAMessage) {
    OutputFile out;
    std::string path = (dir / "absent" / "out.wav").string();
    EXPECT_EQ(OutputFile::Failed, out.begin(path, true));
    EXPECT_NE(std::string::npos, out.error().find(path)) << out.error();
    EXPECT_EQ(-1, out.descriptor());
}

}  // namespace
