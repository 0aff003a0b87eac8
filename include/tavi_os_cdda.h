// The Linux CD-ROM layer: finds the machine's CD drives under /dev, opens
// and closes them, reads a disc's table of contents and raw audio sectors,
// sets the read speed and asks whether a disc is ready.
//
// Life cycle: uninitialised -> TAVI_OS_CDDA_Init (one scan of /dev; later
// calls do nothing) -> devices opened and closed any number of times ->
// TAVI_OS_CDDA_Shutdown (every device closed and freed; uninitialised again,
// a later Init scans anew).
//
// Threads: Init (and the queries that scan on first use) may run on any
// number of threads at once: the scan runs under a static lock, once.
// OpenDevice takes that lock too, so that File::shutDown, which ends the
// layer only while no drive is open, never frees a record being opened.
// Shutdown runs while no CD file is open; one device is used by one open CD
// file at a time, whose reads the file layer serialises.
// Device records are allocated from TAVI::gGlobal's pool and owned by the
// device table: callers never free them.
#ifndef TAVI_OS_CDDA_H
#define TAVI_OS_CDDA_H

#include "tavi_result.h"

namespace TAVI {

enum : int {
    TAVI_CDDA_MAX_DEVICES = 8,     // drives kept by a scan; further entries are passed over
    TAVI_CDDA_MAX_ENTRIES = 100,   // tracks 1 to 99 and the lead-out
    TAVI_CDDA_SECTOR_BYTES = 2352, // one audio sector: 588 stereo frames of 16-bit samples
};

// The disc's sector table. Entry k describes track k + 1; the entry after
// the last track holds the lead-out's start. Entries of tracks the disc
// does not have (below its first track) are zero.
struct TAVI_CDDA_TOC {
    int numTracks;                 // last track number + 1; 0 when no table was read
    unsigned char trackNumbers[100];  // k + 1 for a track the disc has, else 0
    int startSectors[100];         // first sector (logical block address)
    int lengthSectors[100];        // sectors of the track's audio (see lengthSectors below)
};

// The value of the "CDTOC" tag: 1204 bytes of 32-bit little-endian integers,
// the absolute MSF addresses the drive reports, entry k for track k + 1 and
// the entry after the last track for the lead-out.
struct TAVI_CDTOC {
    int numTracks;                 // last track number + 1; the CD file lowers it to the last track number
    int minutes[100];
    int seconds[100];
    int frames[100];
};

// One drive found by the scan. The table of contents stays in the record
// across opens until the next successful read of one; a failed read clears
// it (numTracks 0), so no table outlives the disc it came from.
struct TAVI_CDDA_DEVICE {
    char* path;                    // "/dev/" and the directory entry's name; owned by the record
    int descriptor;                // -1 while the drive is not open
    int isOpen;                    // 1 between OpenDevice and CloseDevice
    TAVI_CDDA_TOC toc;
    TAVI_CDTOC cdtoc;
    // The control nibble of each track's table entry (bit 2, value 4, marks a
    // data track); entry k for track k + 1. Filled with the table.
    unsigned char trackControl[100];
};

// Bit of trackControl that marks a data track.
enum : int { TAVI_CDDA_CONTROL_DATA = 0x04 };

// Scans /dev for drives named "cdrom" followed by nothing or decimal digits,
// in directory order, at most 8; once per initialisation (RESULT_OK when done
// already). `flag` is not used on this platform. A scan that fails frees what
// it found and leaves the layer uninitialised.
// RESULT_OK; RESULT_CD_INIT_FAILED when /dev cannot be listed;
// RESULT_OUT_OF_MEMORY when a record cannot be allocated.
TAVI_NODISCARD TAVI_EXPORT TAVI_RESULT TAVI_OS_CDDA_Init(bool flag);
// Closes every open device and frees every record. RESULT_OK, also when
// there was nothing to do.
TAVI_NODISCARD TAVI_EXPORT TAVI_RESULT TAVI_OS_CDDA_Shutdown();
// True when `name` begins with "/dev/cdrom"; false for null.
TAVI_EXPORT bool TAVI_OS_CDDA_IsDeviceName(const char* name);
// Scans first when not done yet (its failure is not examined) and stores the
// number of drives found. RESULT_OK; RESULT_INVALID_PARAM for null.
TAVI_NODISCARD TAVI_EXPORT TAVI_RESULT TAVI_OS_CDDA_GetNumDevices(int* count);
// Copies slot `index`'s device path into `name` and into `path` (each when
// it and its length are non-zero), always terminated within the length;
// `description` is not written on this platform. Scans first when not done
// yet. RESULT_OK; the scan's failure; RESULT_INVALID_PARAM for an index
// outside 0 to 7 or an empty slot.
TAVI_NODISCARD TAVI_EXPORT TAVI_RESULT TAVI_OS_CDDA_GetDeviceName(int index, char* name, int nameLength,
                                                                  char* description, int descriptionLength,
                                                                  char* path, int pathLength);
// Opens the scanned drive whose path equals `path` (read-only, non-blocking,
// so a drive without a disc opens too) and stores its record in *device.
// RESULT_OK; RESULT_INVALID_PARAM for a null argument; RESULT_CD_BAD_DEVICE
// for a path the scan did not find; RESULT_CD_READ_FAILED when the drive
// cannot be opened, or is open already (its descriptor is kept).
TAVI_NODISCARD TAVI_EXPORT TAVI_RESULT TAVI_OS_CDDA_OpenDevice(const char* path, TAVI_CDDA_DEVICE** device);
// Closes the drive's descriptor when open (never twice). RESULT_OK;
// RESULT_INVALID_PARAM for null.
TAVI_NODISCARD TAVI_EXPORT TAVI_RESULT TAVI_OS_CDDA_CloseDevice(TAVI_CDDA_DEVICE* device);
// Reads the table of contents of the open drive into `toc` and the device's
// cdtoc and trackControl. Track numbers must lie in 1 to 99, the last not
// below the first, and the starts (lead-out included) must ascend. The last
// audio track before a data track of a later session ends before the gap
// between the sessions. RESULT_OK; RESULT_INVALID_PARAM for null;
// RESULT_CD_READ_FAILED when a request fails or the table is not one of a
// disc (then the tables are cleared: numTracks 0).
TAVI_NODISCARD TAVI_EXPORT TAVI_RESULT TAVI_OS_CDDA_ReadTocRaw(TAVI_CDDA_DEVICE* device, TAVI_CDDA_TOC* toc);
// Does nothing on this platform. RESULT_OK.
TAVI_NODISCARD TAVI_EXPORT TAVI_RESULT TAVI_OS_CDDA_ReadToc(TAVI_CDDA_DEVICE* device, TAVI_CDDA_TOC* toc);
// Zeroes count × 2352 bytes of `buffer`, then reads `count` raw audio
// sectors from block address `first` in one request (no retry here).
// RESULT_OK; RESULT_INVALID_PARAM for a null argument or a count above 75
// (the driver's limit for one request); RESULT_CD_READ_FAILED when the drive
// is not open or the request fails (sectors not delivered stay zero).
TAVI_NODISCARD TAVI_EXPORT TAVI_RESULT TAVI_OS_CDDA_ReadSectors(TAVI_CDDA_DEVICE* device, void* buffer,
                                                                unsigned int first, unsigned int count);
// Sets the read speed (a multiple of single audio speed). RESULT_OK;
// RESULT_INVALID_PARAM for null; RESULT_CD_READ_FAILED when it fails.
TAVI_NODISCARD TAVI_EXPORT TAVI_RESULT TAVI_OS_CDDA_SetSpeed(TAVI_CDDA_DEVICE* device, int speed);
// True when the open drive reports a disc that is ready; false for null, a
// closed drive, a failed status request or any other status.
TAVI_EXPORT bool TAVI_OS_CDDA_TestUnitReady(TAVI_CDDA_DEVICE* device);

}  // namespace TAVI

#endif
