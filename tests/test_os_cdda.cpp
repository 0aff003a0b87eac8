// The CD-ROM layer against the simulated drive (tests/cdsim, loaded with
// LD_PRELOAD by CTest): the scan of /dev, the device queries, open and
// close (every descriptor closed exactly once, checked after every test),
// the table of contents in its sector and MSF forms and its faults, audio
// sectors, speed and readiness.
#include <linux/cdrom.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "all_at_once.h"
#include "cdsim_test.h"

namespace {

using namespace TAVI;

// Asks for the count, then for each drive's path; the name and description buffers are null with
// length zero, so the path is the one text requested. With n at -1, a count that was not filled in
// skips the loop. EXPECT is used because ASSERT cannot return from a function with a result.
std::vector<std::string> scannedPaths() {
    std::vector<std::string> out;
    int n = -1;
    EXPECT_EQ(TAVI_OS_CDDA_GetNumDevices(&n), RESULT_OK);
    for (int i = 0; i < n; ++i) {
        char path[64] = {};
        EXPECT_EQ(TAVI_OS_CDDA_GetDeviceName(i, nullptr, 0, nullptr, 0, path, sizeof path), RESULT_OK);
        out.push_back(path);
    }
    return out;
}

using OsCdda = CdTest;

// Each row replaces the simulated /dev, scans it, compares the whole list and shuts down again.
// The comparison covers order as well as content.
TEST_F(OsCdda, ScanTakesCdromWithOptionalDigitsInDirectoryOrder) {
    struct Row {
        const char* entries;
        std::vector<std::string> paths;
    };
    // In the second row cdroms, cdrom-1 and cdrom1a drop out because something other than digits
    // follows the prefix, and Cdrom because case counts. cdrom12 stays ahead of cdrom0, so nothing
    // is sorted. The last row offers ten matching names for eight slots, and cdrom8 and cdrom9 are
    // left out.
    const Row rows[] = {
        {"cdrom,cdrom1,cdrw", {"/dev/cdrom", "/dev/cdrom1"}},
        {"cdroms,cdrom-1,cdrom12,hdc,cdrom0,Cdrom,cdrom1a", {"/dev/cdrom12", "/dev/cdrom0"}},
        {"cdrom9,cdrom", {"/dev/cdrom9", "/dev/cdrom"}},
        {"sda,null,cdr", {}},
        {"cdrom0,cdrom1,cdrom2,cdrom3,cdrom4,cdrom5,cdrom6,cdrom7,cdrom8,cdrom9",
         {"/dev/cdrom0", "/dev/cdrom1", "/dev/cdrom2", "/dev/cdrom3", "/dev/cdrom4", "/dev/cdrom5", "/dev/cdrom6",
          "/dev/cdrom7"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.entries);
        cdsim::script(std::string("dev=") + row.entries);
        ASSERT_EQ(TAVI_OS_CDDA_Init(false), RESULT_OK);
        EXPECT_EQ(scannedPaths(), row.paths);
        // A slot past the drives found, and slots outside the table.
        for (int index : {static_cast<int>(row.paths.size()), -1, 8}) {
            char path[64] = "untouched";
            EXPECT_EQ(TAVI_OS_CDDA_GetDeviceName(index, path, sizeof path, nullptr, 0, nullptr, 0),
                      RESULT_INVALID_PARAM);
            EXPECT_STREQ(path, "untouched");
        }
        // Without this the next row's Init would find the layer initialised and keep this row's
        // drives.
        ASSERT_EQ(TAVI_OS_CDDA_Shutdown(), RESULT_OK);
    }
}

TEST_F(OsCdda, ScanRunsOnceUntilShutDownAndAgainAfter) {
    cdsim::script("dev=cdrom");
    ASSERT_EQ(TAVI_OS_CDDA_Init(false), RESULT_OK);
    EXPECT_EQ(cdsim::stats().dir_opens, 1);
    // The second drive is added between the two Inits, so a repeated scan would show both in the
    // list and in the count of directory opens.
    cdsim::script("dev=cdrom,cdrom1");
    ASSERT_EQ(TAVI_OS_CDDA_Init(false), RESULT_OK);
    EXPECT_EQ(scannedPaths(), std::vector<std::string>({"/dev/cdrom"})) << "a second Init scanned again";
    EXPECT_EQ(cdsim::stats().dir_opens, 1);
    ASSERT_EQ(TAVI_OS_CDDA_Shutdown(), RESULT_OK);
    ASSERT_EQ(TAVI_OS_CDDA_Shutdown(), RESULT_OK) << "a second shut-down has nothing to do";
    // The queries scan on demand.
    EXPECT_EQ(scannedPaths(), std::vector<std::string>({"/dev/cdrom", "/dev/cdrom1"}));
}

// The queries scan on first use, so hosts that list the drives from
// several threads at once start several scans together: one scan must run,
// each caller see every drive once, and the shut-down free all of it.
TEST_F(OsCdda, FirstUsesOnManyThreadsAtOnceScanOnce) {
    cdsim::script("dev=cdrom,cdrom1,cdrom2");
    // A race between first uses shows up only in some interleavings, so the whole sequence is
    // repeated, each round starting from a layer that was shut down.
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        // Clears the counters, so that the single directory open expected below is counted per
        // round. The script is set once before the loop and has to outlast this call.
        cdsim::reset();
        std::atomic<int> wrong{0};
        // Four of the eight threads call Init first and the other four go straight to the count,
        // so both ways into the scan compete. Failures are added to an atomic counter and checked
        // after the threads are done.
        tavitest::runAllAtOnce(8, [&](int i) {
            int n = -1;
            if (i % 2 == 0) {
                if (TAVI_OS_CDDA_Init(false) != RESULT_OK) ++wrong;
            }
            if (TAVI_OS_CDDA_GetNumDevices(&n) != RESULT_OK || n != 3) ++wrong;
        });
        EXPECT_EQ(wrong.load(), 0) << "a caller saw a failed or partial scan";
        EXPECT_EQ(cdsim::stats().dir_opens, 1) << "/dev was scanned more than once";
        EXPECT_EQ(scannedPaths(), std::vector<std::string>({"/dev/cdrom", "/dev/cdrom1", "/dev/cdrom2"}));
        ASSERT_EQ(TAVI_OS_CDDA_Shutdown(), RESULT_OK);
        // The pool must be back at the level the fixture noted. An ASSERT ends the test here,
        // since a leak would otherwise fail all later rounds too.
        ASSERT_EQ(pool.bytesInUse, startBytes) << "records of a scan left behind";
    }
}

// The same failure looks different to each caller: Init and the name query return the init error,
// while the count query succeeds and reports no drives.
TEST_F(OsCdda, UnlistableDevGivesInitFailure) {
    cdsim::script("dev=cdrom\ndev_fail=1");
    EXPECT_EQ(TAVI_OS_CDDA_Init(false), RESULT_CD_INIT_FAILED);
    // Starts at -1 so that the 0 expected below must have been written by the call.
    int n = -1;
    EXPECT_EQ(TAVI_OS_CDDA_GetNumDevices(&n), RESULT_OK);
    EXPECT_EQ(n, 0);
    char path[32] = "untouched";
    EXPECT_EQ(TAVI_OS_CDDA_GetDeviceName(0, path, sizeof path, nullptr, 0, nullptr, 0), RESULT_CD_INIT_FAILED);
    EXPECT_STREQ(path, "untouched");
    // Listing works again: the layer was left uninitialised and scans.
    cdsim::script("dev=cdrom");
    EXPECT_EQ(scannedPaths(), std::vector<std::string>({"/dev/cdrom"}));
}

// Lets the scan run out of memory at each of its allocations in turn and checks that the drives
// already recorded are released.
TEST_F(OsCdda, ScanWithoutMemoryFreesWhatItFound) {
    cdsim::script("dev=cdrom,cdrom1,cdrom2");
    // Each drive takes two allocations (record and path): fail each one.
    for (int allowed = 0; allowed < 6; ++allowed) {
        SCOPED_TRACE(allowed);
        pool.allocHook = cdsim::rationedAlloc;
        cdsim::allowance() = allowed;
        EXPECT_EQ(TAVI_OS_CDDA_Init(false), RESULT_OUT_OF_MEMORY);
        // Lifts the ration while the hook stays installed; the scan a few lines down needs its
        // memory.
        cdsim::allowance() = -1;
        EXPECT_EQ(pool.bytesInUse, startBytes) << "records of a failed scan kept";
        // Uninitialised: the next scan runs and finds every drive.
        EXPECT_EQ(scannedPaths().size(), 3u);
        ASSERT_EQ(TAVI_OS_CDDA_Shutdown(), RESULT_OK);
    }
    // The ration hook is put back to the default allocator once all the counts have been tried.
    pool.allocHook = TAVI::Memory_DefaultMalloc;
}

TEST_F(OsCdda, DeviceNameIsAlwaysTerminatedAndNullsAreRefused) {
    cdsim::script("dev=cdrom12");
    struct Row {
        int length;
        const char* expected;
    };
    // The path has 12 characters, so 13 bytes are the smallest length that holds it with its
    // terminator. With 12 the last digit is lost, and the result reads like the path of another
    // drive; with 1 there is room for the terminator alone.
    const Row rows[] = {{64, "/dev/cdrom12"}, {13, "/dev/cdrom12"}, {12, "/dev/cdrom1"}, {5, "/dev"}, {1, ""}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.length);
        char name[80], path[80], description[16];
        // The fill letters make stray writes visible. The buffers hold 80 bytes, so index 64, one
        // past the largest length passed, can still be inspected.
        memset(name, 'x', sizeof name);
        memset(path, 'y', sizeof path);
        memset(description, 'z', sizeof description);
        ASSERT_EQ(TAVI_OS_CDDA_GetDeviceName(0, name, row.length, description, sizeof description, path, row.length),
                  RESULT_OK);
        EXPECT_STREQ(name, row.expected);
        EXPECT_STREQ(path, row.expected);
        EXPECT_EQ(name[row.length], 'x') << "written past the given length";
        EXPECT_EQ(description[0], 'z') << "the description is not written here";
    }
    // Zero lengths and null buffers are skipped.
    char name[8] = "keep";
    // Covers both ways to leave a buffer out: a real buffer with length zero, and a null one with
    // a length of 64. The call still succeeds.
    EXPECT_EQ(TAVI_OS_CDDA_GetDeviceName(0, name, 0, nullptr, 0, nullptr, 64), RESULT_OK);
    EXPECT_STREQ(name, "keep");
    EXPECT_EQ(TAVI_OS_CDDA_GetNumDevices(nullptr), RESULT_INVALID_PARAM);
}

// This check looks at the text alone and is looser than the scan: /dev/cdromX passes here,
// although a directory entry with a letter after cdrom would not be listed. Null and empty names
// are answered with false.
TEST_F(OsCdda, DeviceNamesAreRecognisedByTheirPrefix) {
    struct Row {
        const char* name;
        bool device;
    };
    const Row rows[] = {{"/dev/cdrom", true},   {"/dev/cdrom1", true}, {"/dev/cdromX", true}, {"/dev/hdc", false},
                        {"/dev/cdro", false},   {"dev/cdrom", false},  {"", false},           {nullptr, false},
                        {"/DEV/CDROM", false}};
    for (const Row& row : rows)
        EXPECT_EQ(TAVI_OS_CDDA_IsDeviceName(row.name), row.device) << (row.name ? row.name : "(null)");
}

// Goes through the refusals first, then one full open and close, and uses the simulator's counters
// to show that descriptors are neither leaked nor closed twice.
TEST_F(OsCdda, OpenFindsOnlyScannedDrivesAndClosesEachDescriptorOnce) {
    cdsim::script("dev=cdrom,cdrw,cdrom1\nopen_fail=cdrom1\ntracks=100");
    ASSERT_EQ(TAVI_OS_CDDA_Init(false), RESULT_OK);
    TAVI_CDDA_DEVICE* device = nullptr;
    // /dev/cdrw is a drive the simulator serves, but the scan passed it over.
    EXPECT_EQ(TAVI_OS_CDDA_OpenDevice("/dev/cdrw", &device), RESULT_CD_BAD_DEVICE);
    // A name absent from the scan and a name the scan skipped give the same error.
    EXPECT_EQ(TAVI_OS_CDDA_OpenDevice("/dev/cdrom2", &device), RESULT_CD_BAD_DEVICE);
    EXPECT_EQ(TAVI_OS_CDDA_OpenDevice(nullptr, &device), RESULT_INVALID_PARAM);
    EXPECT_EQ(TAVI_OS_CDDA_OpenDevice("/dev/cdrom", nullptr), RESULT_INVALID_PARAM);
    EXPECT_EQ(device, nullptr);

    // This drive was listed but the system refuses to open it, which is reported as a read
    // failure, distinct from the bad-device error for unlisted names. The output pointer stays
    // null.
    EXPECT_EQ(TAVI_OS_CDDA_OpenDevice("/dev/cdrom1", &device), RESULT_CD_READ_FAILED);
    EXPECT_EQ(device, nullptr);

    ASSERT_EQ(TAVI_OS_CDDA_OpenDevice("/dev/cdrom", &device), RESULT_OK);
    ASSERT_NE(device, nullptr);
    EXPECT_STREQ(device->path, "/dev/cdrom");
    EXPECT_EQ(device->isOpen, 1);
    // Kept for comparison after the second open: overwriting the stored descriptor would lose the
    // first one, and nothing could close it.
    const int descriptor = device->descriptor;
    EXPECT_GE(descriptor, 0);
    // A second open of the same drive keeps the first descriptor.
    TAVI_CDDA_DEVICE* again = nullptr;
    EXPECT_EQ(TAVI_OS_CDDA_OpenDevice("/dev/cdrom", &again), RESULT_CD_READ_FAILED);
    EXPECT_EQ(again, nullptr);
    EXPECT_EQ(device->descriptor, descriptor);
    // Neither the failed open of cdrom1 nor the refused second open of cdrom adds to this count.
    EXPECT_EQ(cdsim::stats().opens, 1);

    EXPECT_EQ(TAVI_OS_CDDA_CloseDevice(device), RESULT_OK);
    // The record is still readable after the close because it belongs to the layer's drive list.
    // Closing resets its state and leaves the drive listed.
    EXPECT_EQ(device->descriptor, -1);
    EXPECT_EQ(device->isOpen, 0);
    // Closing a closed drive succeeds but must not reach the system: the count of closes below
    // stays at 1. A repeated close could hit a descriptor number that has since been reused.
    EXPECT_EQ(TAVI_OS_CDDA_CloseDevice(device), RESULT_OK);
    EXPECT_EQ(TAVI_OS_CDDA_CloseDevice(nullptr), RESULT_INVALID_PARAM);
    EXPECT_EQ(cdsim::stats().closes, 1);

    // Reopened, then left open: shut-down closes it.
    ASSERT_EQ(TAVI_OS_CDDA_OpenDevice("/dev/cdrom", &device), RESULT_OK);
    EXPECT_EQ(cdsim::stats().open_now, 1);
    ASSERT_EQ(TAVI_OS_CDDA_Shutdown(), RESULT_OK);
    EXPECT_EQ(cdsim::stats().open_now, 0);
}

// The table of contents as the simulated drive reports it.
struct Expected {
    int first;
    std::vector<int> starts;  // one per track, then the lead-out
};

// Turns track lengths into start sectors by a running sum. discOf(2, 500, {700, 800, 900}) gives
// 500, 1200, 2000 and, as the lead-out, 2900.
Expected discOf(int first, long start, const std::vector<int>& lengths) {
    Expected e{first, {}};
    long at = start;
    for (int length : lengths) {
        e.starts.push_back(static_cast<int>(at));
        at += length;
    }
    e.starts.push_back(static_cast<int>(at));
    return e;
}

// Compares both forms of the table with the expected disc. Entry k belongs to track k + 1, so a
// disc numbered from 2 leaves entry 0 empty.
void checkToc(const TAVI_CDDA_DEVICE* device, const Expected& e) {
    // The lead-out is among the starts, hence the 2: first 2 with four starts gives last track 4.
    // The stored numTracks is one higher, 5, because it takes in the lead-out entry.
    const int last = e.first + static_cast<int>(e.starts.size()) - 2;
    EXPECT_EQ(device->toc.numTracks, last + 1);
    EXPECT_EQ(device->cdtoc.numTracks, last + 1);
    // All 100 entries are visited, 99 possible tracks and a lead-out, so values left in unused
    // entries are caught as well.
    for (int k = 0; k < 100; ++k) {
        SCOPED_TRACE(k);
        const bool track = k >= e.first - 1 && k < last;
        const bool leadOut = k == last;
        const int start = track || leadOut ? e.starts[k - (e.first - 1)] : 0;
        EXPECT_EQ(device->toc.trackNumbers[k], track ? k + 1 : 0);
        EXPECT_EQ(device->toc.startSectors[k], start);
        // A length is the distance to the next start; for the last track that is the lead-out,
        // whose own length is 0.
        EXPECT_EQ(device->toc.lengthSectors[k], track ? e.starts[k - (e.first - 1) + 1] - start : 0);
        const int x = start + 150;  // MSF counts from 00:02:00 at block 0
        // A minute is 60 seconds of 75 frames, 4500 in all. Start 500 gives x = 650, which is
        // 00:08:50. Unused entries need the explicit 0, since their x of 150 would otherwise come
        // out as two seconds.
        EXPECT_EQ(device->cdtoc.minutes[k], track || leadOut ? x / 4500 : 0);
        EXPECT_EQ(device->cdtoc.seconds[k], track || leadOut ? x / 75 % 60 : 0);
        EXPECT_EQ(device->cdtoc.frames[k], track || leadOut ? x % 75 : 0);
    }
}

// Fixture for tests that need one opened drive with a given disc in it.
class OsCddaDisc : public CdTest {
protected:
    // The result is null when the open fails, so callers check it before use. Init does nothing on
    // a layer already initialised, so tests that call this in a loop shut down after each pass.
    TAVI_CDDA_DEVICE* open(const std::string& disc) {
        cdsim::script("dev=cdrom\n" + disc);
        EXPECT_EQ(TAVI_OS_CDDA_Init(false), RESULT_OK);
        TAVI_CDDA_DEVICE* device = nullptr;
        EXPECT_EQ(TAVI_OS_CDDA_OpenDevice("/dev/cdrom", &device), RESULT_OK);
        return device;
    }
};

TEST_F(OsCddaDisc, TwelveTracksInSectorAndMsfForm) {
    // Includes tracks of one sector and of exactly one second. The lengths add up to 474356, which
    // puts the lead-out at 105:26:56, past two-digit minutes.
    const std::vector<int> lengths = {13000, 20021, 75, 1, 16543, 9999, 30000, 12345, 150, 17000, 22222, 333000};
    std::string list;
    for (int l : lengths) list += std::to_string(l) + ",";
    TAVI_CDDA_DEVICE* device = open("tracks=" + list + "\nstart=0");
    ASSERT_NE(device, nullptr);
    ASSERT_EQ(TAVI_OS_CDDA_ReadTocRaw(device, &device->toc), RESULT_OK);
    checkToc(device, discOf(1, 0, lengths));
    // Reading again into the same table must give the same result, with nothing added to the
    // first.
    EXPECT_EQ(TAVI_OS_CDDA_ReadToc(device, &device->toc), RESULT_OK);
    checkToc(device, discOf(1, 0, lengths));
    EXPECT_EQ(TAVI_OS_CDDA_CloseDevice(device), RESULT_OK);
}

// The largest disc: tracks take entries 0 to 98 and the lead-out the last one, 99.
TEST_F(OsCddaDisc, NinetyNineTracksFillTheTable) {
    TAVI_CDDA_DEVICE* device = open("tracks=" + cdsim::lengths(99, 300) + "\nstart=33");
    ASSERT_NE(device, nullptr);
    ASSERT_EQ(TAVI_OS_CDDA_ReadTocRaw(device, &device->toc), RESULT_OK);
    checkToc(device, discOf(1, 33, std::vector<int>(99, 300)));
    EXPECT_EQ(device->toc.startSectors[99], 33 + 99 * 300) << "lead-out";
    EXPECT_EQ(TAVI_OS_CDDA_CloseDevice(device), RESULT_OK);
}

TEST_F(OsCddaDisc, DiscNumberedFromTwoClearsTheEntriesBelowIt) {
    // Twelve tracks and a lead-out fill entries 0 to 12. The next disc uses 1 to 4, so entry 0 and
    // entries 5 to 12 have to be cleared.
    TAVI_CDDA_DEVICE* device = open("tracks=" + cdsim::lengths(12, 1000));
    ASSERT_NE(device, nullptr);
    ASSERT_EQ(TAVI_OS_CDDA_ReadTocRaw(device, &device->toc), RESULT_OK);
    ASSERT_EQ(TAVI_OS_CDDA_CloseDevice(device), RESULT_OK);
    // Another disc in the same drive, its tracks numbered 2 to 4.
    cdsim::script("dev=cdrom\nfirst=2\nstart=500\ntracks=700,800,900");
    ASSERT_EQ(TAVI_OS_CDDA_OpenDevice("/dev/cdrom", &device), RESULT_OK);
    ASSERT_EQ(TAVI_OS_CDDA_ReadTocRaw(device, &device->toc), RESULT_OK);
    checkToc(device, discOf(2, 500, {700, 800, 900}));
    EXPECT_EQ(TAVI_OS_CDDA_CloseDevice(device), RESULT_OK);
}

// For each fault a good table is read first, then the disc is replaced by a faulty one in the same
// drive, without a shut-down between, so that leftovers would show.
TEST_F(OsCddaDisc, TableFaultsFailAndLeaveNoStaleTable) {
    const std::string disc = "tracks=1000,2000,3000,4000,5000\nstart=0\n";
    struct Row {
        const char* script;
        const char* what;
    };
    // The good starts are 0, 1000, 3000, 6000 and 10000, with the lead-out, entry 170, at 15000.
    // Track 3 at 1000 therefore equals track 2, track 4 at 2000 lies below track 3, and a lead-out
    // at 9000 lies below track 5. Track 1 at -2147483000 would be 2147484000 sectors long, above
    // the 32-bit maximum of 2147483647.
    const Row rows[] = {
        {"toc_fail=hdr", "header request fails"},
        {"toc_fail=3", "entry of track 3 fails"},
        {"toc_fail=170", "lead-out entry fails"},
        {"toc_hdr=0,5", "track number 0"},
        {"toc_hdr=1,100", "track number 100"},
        {"toc_hdr=1,255", "track number 255"},
        {"toc_hdr=4,2", "last below first"},
        {"toc_lba=3:1000", "a start equal to the one before"},
        {"toc_lba=4:2000", "a start below the one before"},
        {"toc_lba=170:9000", "lead-out before the last start"},
        {"toc_lba=1:-2147483000", "starts further apart than a 32-bit length"},
        {"status=1", "no disc"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        TAVI_CDDA_DEVICE* device = open(disc);
        ASSERT_NE(device, nullptr);
        ASSERT_EQ(TAVI_OS_CDDA_ReadTocRaw(device, &device->toc), RESULT_OK);
        // Five tracks and the lead-out: proof that there is a table to clear before the fault is
        // tried.
        ASSERT_EQ(device->toc.numTracks, 6);
        ASSERT_EQ(TAVI_OS_CDDA_CloseDevice(device), RESULT_OK);
        cdsim::script("dev=cdrom\n" + disc + row.script);
        ASSERT_EQ(TAVI_OS_CDDA_OpenDevice("/dev/cdrom", &device), RESULT_OK);
        EXPECT_EQ(TAVI_OS_CDDA_ReadTocRaw(device, &device->toc), RESULT_CD_READ_FAILED);
        // Nothing of the earlier disc's table is left.
        TAVI_CDDA_DEVICE zero;
        // Set with memset because memcmp below also compares any padding bytes. The MSF table must
        // be cleared too, although the call is handed just the sector table.
        memset(&zero, 0, sizeof zero);
        EXPECT_EQ(memcmp(&device->toc, &zero.toc, sizeof zero.toc), 0);
        EXPECT_EQ(memcmp(&device->cdtoc, &zero.cdtoc, sizeof zero.cdtoc), 0);
        EXPECT_EQ(TAVI_OS_CDDA_CloseDevice(device), RESULT_OK);
        ASSERT_EQ(TAVI_OS_CDDA_Shutdown(), RESULT_OK);
    }
    EXPECT_EQ(TAVI_OS_CDDA_ReadTocRaw(nullptr, nullptr), RESULT_INVALID_PARAM);
}

TEST_F(OsCddaDisc, DataTracksAreMarkedAndAudioEndsBeforeTheSessionGap) {
    // Two audio tracks, then a data track in a second session: the drive
    // lists the data track 11400 sectors after the audio's end.
    TAVI_CDDA_DEVICE* device = open("tracks=1000,2000,3000d\nsession2=3");
    ASSERT_NE(device, nullptr);
    ASSERT_EQ(TAVI_OS_CDDA_ReadTocRaw(device, &device->toc), RESULT_OK);
    EXPECT_EQ(device->toc.startSectors[2], 3000 + 11400);
    EXPECT_EQ(device->toc.lengthSectors[0], 1000);
    EXPECT_EQ(device->toc.lengthSectors[1], 2000) << "the session gap counted as audio";
    EXPECT_EQ(device->toc.lengthSectors[2], 3000);
    EXPECT_EQ(device->trackControl[0] & TAVI_CDDA_CONTROL_DATA, 0);
    EXPECT_EQ(device->trackControl[1] & TAVI_CDDA_CONTROL_DATA, 0);
    EXPECT_NE(device->trackControl[2] & TAVI_CDDA_CONTROL_DATA, 0);
    EXPECT_EQ(TAVI_OS_CDDA_CloseDevice(device), RESULT_OK);

    // A data track in the same session keeps the listed lengths.
    cdsim::script("dev=cdrom\ntracks=1000d,2000,3000");
    ASSERT_EQ(TAVI_OS_CDDA_OpenDevice("/dev/cdrom", &device), RESULT_OK);
    ASSERT_EQ(TAVI_OS_CDDA_ReadTocRaw(device, &device->toc), RESULT_OK);
    // Here the data track comes first and no session gap follows it, so its length is the plain
    // distance to track 2.
    EXPECT_EQ(device->toc.lengthSectors[0], 1000);
    EXPECT_NE(device->trackControl[0] & TAVI_CDDA_CONTROL_DATA, 0);
    EXPECT_EQ(device->trackControl[1] & TAVI_CDDA_CONTROL_DATA, 0);
    EXPECT_EQ(TAVI_OS_CDDA_CloseDevice(device), RESULT_OK);
}

TEST_F(OsCddaDisc, ReadyOnlyForADiscThatIsOk) {
    struct Row {
        int status;
        bool ready;
    };
    // The -1 is none of the drive states and must count as not ready too.
    const Row rows[] = {{CDS_NO_INFO, false},   {CDS_NO_DISC, false}, {CDS_TRAY_OPEN, false},
                        {CDS_DRIVE_NOT_READY, false}, {CDS_DISC_OK, true},  {-1, false}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.status);
        TAVI_CDDA_DEVICE* device = open("tracks=100\nstatus=" + std::to_string(row.status));
        // The drive opens in each of these states, even without a disc, so a successful open says
        // nothing about readiness.
        ASSERT_NE(device, nullptr);
        EXPECT_EQ(TAVI_OS_CDDA_TestUnitReady(device), row.ready);
        EXPECT_EQ(TAVI_OS_CDDA_CloseDevice(device), RESULT_OK);
        EXPECT_FALSE(TAVI_OS_CDDA_TestUnitReady(device)) << "a closed drive";
        ASSERT_EQ(TAVI_OS_CDDA_Shutdown(), RESULT_OK);
    }
    EXPECT_FALSE(TAVI_OS_CDDA_TestUnitReady(nullptr));
}

TEST_F(OsCddaDisc, SectorsArriveAsTheDiscHoldsThemAndRefusedReadsLeaveZeros) {
    TAVI_CDDA_DEVICE* device = open("tracks=500,500\nbad=700");
    ASSERT_NE(device, nullptr);
    // The 0xAA fill tells untouched bytes from zeros the layer wrote. A sector of CD audio is 2352
    // bytes.
    std::vector<unsigned char> buffer(26 * 2352, 0xAA);
    // Sectors 480 to 505 cross from the first track into the second, which starts at 500.
    ASSERT_EQ(TAVI_OS_CDDA_ReadSectors(device, buffer.data(), 480, 26), RESULT_OK);
    EXPECT_EQ(buffer, cdsim::audio(480LL * 2352, buffer.size())) << "across the track boundary";

    std::fill(buffer.begin(), buffer.end(), 0xAA);
    // Sectors 690 to 715 include the bad one at 700. The whole buffer has to be zero afterwards,
    // including the ten sectors ahead of the bad one.
    EXPECT_EQ(TAVI_OS_CDDA_ReadSectors(device, buffer.data(), 690, 26), RESULT_CD_READ_FAILED);
    EXPECT_EQ(buffer, std::vector<unsigned char>(buffer.size(), 0));

    std::fill(buffer.begin(), buffer.end(), 0xAA);
    EXPECT_EQ(TAVI_OS_CDDA_ReadSectors(device, buffer.data(), 10, 3), RESULT_OK);
    EXPECT_EQ(std::vector<unsigned char>(buffer.begin(), buffer.begin() + 3 * 2352), cdsim::audio(10 * 2352, 3 * 2352));
    EXPECT_EQ(buffer[3 * 2352], 0xAA) << "written past the sectors asked for";

    // 76 sectors are too many for one call. The buffer has room for 26, so the refusal must come
    // before anything is written.
    EXPECT_EQ(TAVI_OS_CDDA_ReadSectors(device, buffer.data(), 0, 76), RESULT_INVALID_PARAM);
    EXPECT_EQ(TAVI_OS_CDDA_ReadSectors(device, nullptr, 0, 1), RESULT_INVALID_PARAM);
    EXPECT_EQ(TAVI_OS_CDDA_ReadSectors(nullptr, buffer.data(), 0, 1), RESULT_INVALID_PARAM);
    EXPECT_EQ(TAVI_OS_CDDA_CloseDevice(device), RESULT_OK);
    const int reads = cdsim::stats().reads;
    // A closed drive is a read failure, while a null device is a parameter error. The unchanged
    // read count shows that the layer answers by itself.
    EXPECT_EQ(TAVI_OS_CDDA_ReadSectors(device, buffer.data(), 0, 1), RESULT_CD_READ_FAILED);
    EXPECT_EQ(cdsim::stats().reads, reads) << "a request on a closed drive";
}

TEST_F(OsCddaDisc, SpeedIsPassedOnAndItsFailureReported) {
    TAVI_CDDA_DEVICE* device = open("tracks=100");
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(TAVI_OS_CDDA_SetSpeed(device, 4), RESULT_OK);
    EXPECT_EQ(cdsim::stats().last_speed, 4);
    EXPECT_EQ(TAVI_OS_CDDA_CloseDevice(device), RESULT_OK);
    cdsim::script("dev=cdrom\ntracks=100\nspeed_fail=1");
    ASSERT_EQ(TAVI_OS_CDDA_OpenDevice("/dev/cdrom", &device), RESULT_OK);
    EXPECT_EQ(TAVI_OS_CDDA_SetSpeed(device, 8), RESULT_CD_READ_FAILED);
    // The failed speed was still recorded by the simulator, so the error comes from the drive and
    // not from a check made before the request.
    EXPECT_EQ(cdsim::stats().last_speed, 8);
    EXPECT_EQ(TAVI_OS_CDDA_CloseDevice(device), RESULT_OK);
    EXPECT_EQ(TAVI_OS_CDDA_SetSpeed(nullptr, 4), RESULT_INVALID_PARAM);
}

}  // namespace
