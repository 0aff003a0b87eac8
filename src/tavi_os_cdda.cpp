// tavi_os_cdda: the Linux CD-ROM layer.
//
// Divisions, in order:
//   1. Module state and system-call wrappers (errno is read here only).
//   2. The drive scan, shut-down and the device queries.
//   3. Open and close.
//   4. The table of contents.
//   5. Audio sectors, speed and readiness.
//
// Every record in the device table is owned by it: a slot is either null or
// holds a record whose path is allocated. A scan starts by freeing whatever
// the table holds (a failed earlier scan leaves records behind), and a scan
// that fails frees what it found, so no record is ever lost.
#include "tavi_os_cdda.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <linux/cdrom.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>

#include "tavi_internal.h"
#include "tavi_string.h"

namespace TAVI {

namespace {

const char kModule[] = "tavi_os_cdda";
const char kPrefix[] = "/dev/cdrom";
// Frames the driver takes in one CDROMREADAUDIO request (CD_FRAMES).
const unsigned int kMaxSectorsPerRead = 75;
// Between the last track of one session and the first of the next lie the
// first session's lead-out (6750 sectors), the next lead-in (4500) and the
// next track's pre-gap (150): none of it is readable audio.
const int kSessionGap = 6750 + 4500 + 150;

// --- 1. Module state and system-call wrappers.

// The scan's table. Written only under gCddaScanLock, by the scan and the
// shut-down; a static lock, so that first uses on many threads at once
// scan once, and a scan after a shut-down finds it as before.
// gCddaInitialised is read without the lock too, atomically.
TAVI_CDDA_DEVICE* gCddaDevices[TAVI_CDDA_MAX_DEVICES];
int gCddaNumDevices = 0;
bool gCddaInitialised = false;
pthread_mutex_t gCddaScanLock = PTHREAD_MUTEX_INITIALIZER;

bool scanned() { return __atomic_load_n(&gCddaInitialised, __ATOMIC_ACQUIRE); }

int ioctlRetrying(int fd, unsigned long request, void* argument) {
    int r;
    do {
        r = ioctl(fd, request, argument);
    } while (r < 0 && errno == EINTR);
    return r;
}

int openRetrying(const char* path) {
    int fd;
    do {
        fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

void closeDescriptor(TAVI_CDDA_DEVICE* device) {
    if (device->descriptor >= 0) {
        // Linux releases the descriptor even when close reports EINTR:
        // closing it again could close another thread's new descriptor.
        (void)::close(device->descriptor);
    }
    device->descriptor = -1;
    __atomic_store_n(&device->isOpen, 0, __ATOMIC_RELEASE);  // cdDeviceOpen reads it from any thread
}

// --- 2. The drive scan.

// "cdrom" followed by nothing or by decimal digits only.
bool isDriveEntry(const char* name) {
    if (TAVI_strncmp(name, "cdrom", 5) != 0) return false;
    for (const char* c = name + 5; *c; ++c)
        if (*c < '0' || *c > '9') return false;
    return true;
}

void freeDevice(TAVI_CDDA_DEVICE* device) {
    if (device->isOpen || device->descriptor >= 0) closeDescriptor(device);
    poolFree(device->path, kModule, __LINE__);
    poolFree(device, kModule, __LINE__);
}

void freeAllDevices() {
    for (int i = 0; i < TAVI_CDDA_MAX_DEVICES; ++i) {
        if (gCddaDevices[i]) freeDevice(gCddaDevices[i]);
        gCddaDevices[i] = nullptr;
    }
    gCddaNumDevices = 0;
}

TAVI_CDDA_DEVICE* makeDevice(const char* entry) {
    TAVI_CDDA_DEVICE* device =
        static_cast<TAVI_CDDA_DEVICE*>(poolCalloc(static_cast<int>(sizeof(TAVI_CDDA_DEVICE)), kModule, __LINE__));
    if (!device) return nullptr;
    device->descriptor = -1;
    // Directory entry names are at most 255 bytes, so the path fits an int.
    const int size = 5 + TAVI_strlen(entry) + 1;
    device->path = static_cast<char*>(poolAlloc(size, kModule, __LINE__));
    if (!device->path) {
        poolFree(device, kModule, __LINE__);
        return nullptr;
    }
    std::snprintf(device->path, static_cast<size_t>(size), "/dev/%s", entry);
    return device;
}

}  // namespace

namespace {

// The scan itself. Under gCddaScanLock.
TAVI_RESULT scanDrives() {
    if (gCddaInitialised) return RESULT_OK;
    freeAllDevices();
    DIR* dir = opendir("/dev");
    if (!dir) return RESULT_CD_INIT_FAILED;
    TAVI_RESULT result = RESULT_OK;
    while (struct dirent* entry = readdir(dir)) {
        if (gCddaNumDevices == TAVI_CDDA_MAX_DEVICES) break;
        if (!isDriveEntry(entry->d_name)) continue;
        TAVI_CDDA_DEVICE* device = makeDevice(entry->d_name);
        if (!device) {
            result = RESULT_OUT_OF_MEMORY;
            break;
        }
        gCddaDevices[gCddaNumDevices++] = device;
    }
    closedir(dir);
    if (result != RESULT_OK) {
        freeAllDevices();
        return result;
    }
    __atomic_store_n(&gCddaInitialised, true, __ATOMIC_RELEASE);
    return RESULT_OK;
}

}  // namespace

TAVI_RESULT TAVI_OS_CDDA_Init(bool /*flag*/) {
    if (scanned()) return RESULT_OK;
    pthread_mutex_lock(&gCddaScanLock);
    TAVI_RESULT result = scanDrives();
    pthread_mutex_unlock(&gCddaScanLock);
    return result;
}

bool cdShutDownUnlessOpen() {
    bool open = false;
    pthread_mutex_lock(&gCddaScanLock);
    for (int i = 0; i < TAVI_CDDA_MAX_DEVICES && !open; ++i)
        open = gCddaDevices[i] && __atomic_load_n(&gCddaDevices[i]->isOpen, __ATOMIC_ACQUIRE) != 0;
    if (!open) {
        freeAllDevices();
        __atomic_store_n(&gCddaInitialised, false, __ATOMIC_RELEASE);
    }
    pthread_mutex_unlock(&gCddaScanLock);
    return !open;
}

bool cdDeviceOpen() {
    bool open = false;
    pthread_mutex_lock(&gCddaScanLock);
    for (int i = 0; i < TAVI_CDDA_MAX_DEVICES && !open; ++i)
        open = gCddaDevices[i] && __atomic_load_n(&gCddaDevices[i]->isOpen, __ATOMIC_ACQUIRE) != 0;
    pthread_mutex_unlock(&gCddaScanLock);
    return open;
}

TAVI_RESULT TAVI_OS_CDDA_Shutdown() {
    pthread_mutex_lock(&gCddaScanLock);
    freeAllDevices();
    __atomic_store_n(&gCddaInitialised, false, __ATOMIC_RELEASE);
    pthread_mutex_unlock(&gCddaScanLock);
    return RESULT_OK;
}

bool TAVI_OS_CDDA_IsDeviceName(const char* name) {
    return name && TAVI_strncmp(name, kPrefix, 10) == 0;
}

TAVI_RESULT TAVI_OS_CDDA_GetNumDevices(int* count) {
    if (!count) return RESULT_INVALID_PARAM;
    if (!scanned()) (void)TAVI_OS_CDDA_Init(false);
    *count = gCddaNumDevices;
    return RESULT_OK;
}

namespace {

void copyTerminated(char* out, int length, const char* text) {
    if (!out || length <= 0) return;
    TAVI_strncpy(out, text, length);
    out[length - 1] = '\0';
}

}  // namespace

TAVI_RESULT TAVI_OS_CDDA_GetDeviceName(int index, char* name, int nameLength, char* /*description*/,
                                       int /*descriptionLength*/, char* path, int pathLength) {
    if (!scanned()) {
        TAVI_RESULT r = TAVI_OS_CDDA_Init(false);
        if (r != RESULT_OK) return r;
    }
    if (index < 0 || index >= TAVI_CDDA_MAX_DEVICES || !gCddaDevices[index]) return RESULT_INVALID_PARAM;
    copyTerminated(name, nameLength, gCddaDevices[index]->path);
    copyTerminated(path, pathLength, gCddaDevices[index]->path);
    return RESULT_OK;
}

// --- 3. Open and close.

namespace {

TAVI_RESULT openDevice(const char* path, TAVI_CDDA_DEVICE** out) {
    TAVI_CDDA_DEVICE* device = nullptr;
    for (int i = 0; i < TAVI_CDDA_MAX_DEVICES && !device; ++i)
        if (gCddaDevices[i] && TAVI_strcmp(gCddaDevices[i]->path, path) == 0) device = gCddaDevices[i];
    if (!device) return RESULT_CD_BAD_DEVICE;
    // One open CD file per drive: a second open would overwrite the first
    // one's descriptor, which then could never be closed.
    if (device->isOpen) return RESULT_CD_READ_FAILED;
    device->descriptor = openRetrying(device->path);
    if (device->descriptor < 0) {
        device->descriptor = -1;
        return RESULT_CD_READ_FAILED;
    }
    __atomic_store_n(&device->isOpen, 1, __ATOMIC_RELEASE);
    *out = device;
    return RESULT_OK;
}

}  // namespace

TAVI_RESULT TAVI_OS_CDDA_OpenDevice(const char* path, TAVI_CDDA_DEVICE** out) {
    if (!path || !out) return RESULT_INVALID_PARAM;
    // Under the scan lock, so that the file layer's shut-down either finds
    // the drive open or frees the table before the lookup.
    pthread_mutex_lock(&gCddaScanLock);
    TAVI_RESULT result = openDevice(path, out);
    pthread_mutex_unlock(&gCddaScanLock);
    return result;
}

TAVI_RESULT TAVI_OS_CDDA_CloseDevice(TAVI_CDDA_DEVICE* device) {
    if (!device) return RESULT_INVALID_PARAM;
    closeDescriptor(device);
    return RESULT_OK;
}

// --- 4. The table of contents.

namespace {

void clearTables(TAVI_CDDA_DEVICE* device, TAVI_CDDA_TOC* toc) {
    memset(toc, 0, sizeof(*toc));
    if (toc != &device->toc) memset(&device->toc, 0, sizeof(device->toc));
    memset(&device->cdtoc, 0, sizeof(device->cdtoc));
    memset(device->trackControl, 0, sizeof(device->trackControl));
}

// The MSF and block forms of one table entry, and its control nibble.
bool readEntry(int fd, int track, int* minute, int* second, int* frame, int* lba, int* control) {
    struct cdrom_tocentry entry;
    memset(&entry, 0, sizeof(entry));
    entry.cdte_track = static_cast<unsigned char>(track);
    entry.cdte_format = CDROM_MSF;
    if (ioctlRetrying(fd, CDROMREADTOCENTRY, &entry) < 0) return false;
    *minute = entry.cdte_addr.msf.minute;
    *second = entry.cdte_addr.msf.second;
    *frame = entry.cdte_addr.msf.frame;
    *control = entry.cdte_ctrl;
    memset(&entry, 0, sizeof(entry));
    entry.cdte_track = static_cast<unsigned char>(track);
    entry.cdte_format = CDROM_LBA;
    if (ioctlRetrying(fd, CDROMREADTOCENTRY, &entry) < 0) return false;
    *lba = entry.cdte_addr.lba;
    return true;
}

}  // namespace

TAVI_RESULT TAVI_OS_CDDA_ReadTocRaw(TAVI_CDDA_DEVICE* device, TAVI_CDDA_TOC* toc) {
    if (!device || !toc) return RESULT_INVALID_PARAM;
    // The tables are built in locals and committed whole, so that a failure
    // never leaves part of one disc's table beside another's.
    TAVI_CDDA_TOC table;
    TAVI_CDTOC msf;
    unsigned char control[TAVI_CDDA_MAX_ENTRIES];
    memset(&table, 0, sizeof(table));
    memset(&msf, 0, sizeof(msf));
    memset(control, 0, sizeof(control));
    clearTables(device, toc);
    if (!device->isOpen) return RESULT_CD_READ_FAILED;
    const int fd = device->descriptor;

    struct cdrom_tochdr header;
    memset(&header, 0, sizeof(header));
    if (ioctlRetrying(fd, CDROMREADTOCHDR, &header) < 0) return RESULT_CD_READ_FAILED;
    const int first = header.cdth_trk0;
    const int last = header.cdth_trk1;
    // Track numbers are 1 to 99 on every disc; anything else would index
    // past the 100 entries.
    if (first < 1 || last > 99 || last < first) return RESULT_CD_READ_FAILED;

    for (int track = first; track <= last + 1; ++track) {
        const int index = track - 1;
        int minute = 0, second = 0, frame = 0, lba = 0, ctrl = 0;
        if (!readEntry(fd, track <= last ? track : CDROM_LEADOUT, &minute, &second, &frame, &lba, &ctrl))
            return RESULT_CD_READ_FAILED;
        msf.minutes[index] = minute;
        msf.seconds[index] = second;
        msf.frames[index] = frame;
        table.startSectors[index] = lba;
        if (track <= last) {
            table.trackNumbers[index] = static_cast<unsigned char>(track);
            control[index] = static_cast<unsigned char>(ctrl & 0x0F);
        }
        // Starts that do not ascend (lead-out included) would give a
        // track of no or negative length, and starts further apart than a
        // signed 32-bit length holds one that wraps negative.
        if (track > first) {
            const long long previous = table.startSectors[index - 1];
            if (lba <= previous || lba - previous > INT_MAX) return RESULT_CD_READ_FAILED;
        }
    }
    for (int index = first - 1; index < last; ++index)
        table.lengthSectors[index] = table.startSectors[index + 1] - table.startSectors[index];

    // An audio session followed by a data session: the drive lists the data
    // track's start, but the audio ends before the gap between the sessions.
    struct cdrom_multisession session;
    memset(&session, 0, sizeof(session));
    session.addr_format = CDROM_LBA;
    if (ioctlRetrying(fd, CDROMMULTISESSION, &session) == 0 && session.xa_flag) {
        for (int index = first; index < last; ++index) {
            const bool audioThenData = !(control[index - 1] & TAVI_CDDA_CONTROL_DATA) &&
                                       (control[index] & TAVI_CDDA_CONTROL_DATA);
            if (audioThenData && table.startSectors[index] == session.addr.lba &&
                table.lengthSectors[index - 1] > kSessionGap)
                table.lengthSectors[index - 1] -= kSessionGap;
        }
    }

    table.numTracks = last + 1;
    msf.numTracks = last + 1;
    memcpy(toc, &table, sizeof(table));
    if (toc != &device->toc) memcpy(&device->toc, &table, sizeof(table));
    memcpy(&device->cdtoc, &msf, sizeof(msf));
    memcpy(device->trackControl, control, sizeof(control));
    return RESULT_OK;
}

TAVI_RESULT TAVI_OS_CDDA_ReadToc(TAVI_CDDA_DEVICE* /*device*/, TAVI_CDDA_TOC* /*toc*/) { return RESULT_OK; }

// --- 5. Audio sectors, speed and readiness.

TAVI_RESULT TAVI_OS_CDDA_ReadSectors(TAVI_CDDA_DEVICE* device, void* buffer, unsigned int first, unsigned int count) {
    if (!device || !buffer || count > kMaxSectorsPerRead) return RESULT_INVALID_PARAM;
    memset(buffer, 0, static_cast<size_t>(count) * TAVI_CDDA_SECTOR_BYTES);
    if (!device->isOpen) return RESULT_CD_READ_FAILED;
    struct cdrom_read_audio request;
    memset(&request, 0, sizeof(request));
    request.addr.lba = static_cast<int>(first);
    request.addr_format = CDROM_LBA;
    request.nframes = static_cast<int>(count);
    request.buf = static_cast<unsigned char*>(buffer);
    if (ioctlRetrying(device->descriptor, CDROMREADAUDIO, &request) < 0) return RESULT_CD_READ_FAILED;
    return RESULT_OK;
}

TAVI_RESULT TAVI_OS_CDDA_SetSpeed(TAVI_CDDA_DEVICE* device, int speed) {
    if (!device) return RESULT_INVALID_PARAM;
    if (!device->isOpen) return RESULT_CD_READ_FAILED;
    int r;
    do {
        r = ioctl(device->descriptor, CDROM_SELECT_SPEED, speed);
    } while (r < 0 && errno == EINTR);
    return r < 0 ? RESULT_CD_READ_FAILED : RESULT_OK;
}

bool TAVI_OS_CDDA_TestUnitReady(TAVI_CDDA_DEVICE* device) {
    if (!device || !device->isOpen) return false;
    int r;
    do {
        r = ioctl(device->descriptor, CDROM_DRIVE_STATUS, CDSL_CURRENT);
    } while (r < 0 && errno == EINTR);
    return r == CDS_DISC_OK;
}

}  // namespace TAVI
