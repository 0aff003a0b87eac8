// tavi_file_cdda: the CD audio file.
//
// Divisions, in order:
//   1. Construction, init, shut-down.
//   2. Open and close.
//   3. Track queries and track selection (with the spin-up).
//   4. Reading and jitter correction.
//   5. Seeking and the "CDTOC" tag.
//
// Between calls nextSector - trackStart + sectorsLeft is the selected
// track's length in sectors. What a read delivers is readBuffer from
// readPointer, bytesLeft bytes; a read following an overlapping one
// (overlapNext) begins four sectors before the previous read's end, and the
// match places readPointer just past the previous read's last sector, so
// the drive's shifts are neither repeated nor lost.
#include "tavi_file_cdda.h"

#include <cstring>

#include "tavi_internal.h"

namespace TAVI {

namespace {

const char kModule[] = "tavi_file_cdda";
const unsigned int kSector = TAVI_CDDA_SECTOR_BYTES;
const unsigned int kChunkSectors = 26;    // 61152 bytes, about 0.35 s of audio
const unsigned int kOverlapSectors = 7;   // the match window
const unsigned int kStepBack = kOverlapSectors / 2 + 1;  // sectors each read repeats
const int kReadAttempts = 10;
const unsigned int kIdleMs = 5000;        // longer idle than this spins the drive up
const unsigned int kSpinUpMs = 1000;
const unsigned int kSpinUpPollMs = 20;
const int kSpinUpSpeed = 4;
// The largest size open reports: all bits set would mean a stream of
// unknown length to the base class.
const unsigned int kMaxReportedSize = 0xFFFFFFFEu;
// The millisecond clock (TAVI_Time_Get) runs from 0 to 4294967 and starts
// again at 0 (its microseconds wrap at 2^32).
const unsigned int kClockValues = 4294968u;

unsigned int nowMs() {
    unsigned int ms = 0;
    (void)TAVI_Time_Get(&ms);
    return ms;
}

// Milliseconds from `then` to `now`, across one wrap of the clock.
unsigned int elapsedMs(unsigned int now, unsigned int then) {
    return now >= then ? now - then : now + (kClockValues - then);
}

}  // namespace

// --- 1. Construction, init, shut-down.

CddaFile::CddaFile()
    : device(nullptr),
      readBuffer(nullptr),
      readPointer(nullptr),
      bytesLeft(0),
      trackStart(0),
      nextSector(0),
      chunkSectors(kChunkSectors),
      sectorsLeft(0),
      lastSector(nullptr),
      overlapSectors(kOverlapSectors),
      firstRead(true),
      jitterCorrection(false),
      lastReadTime(0),
      metadataTaken(false),
      readSinceOpen(false),
      overlapNext(false),
      skipBytes(0) {}

CddaFile::~CddaFile() {
    // An open file is closed as close does it (a fill on the drive's
    // thread waited for, the thread, the buffers and the drive released),
    // here, while reallyClose is still this class's.
    if (buffer || fileThread || device) (void)close();
    // The tags are the file's own: a host that closed the file and fetched
    // the list must not lose them earlier, but they go with the file.
    (void)metadata.releaseTags();
}

TAVI_RESULT CddaFile::init(bool flag, bool jitter) {
    if (device) return RESULT_INVALID_PARAM;
    jitterCorrection = jitter;
    return TAVI_OS_CDDA_Init(flag);
}

TAVI_RESULT CddaFile::shutDown() { return TAVI_OS_CDDA_Shutdown(); }

// --- 2. Open and close.

void CddaFile::releaseAll() {
    poolFree(readBuffer, kModule, __LINE__);
    poolFree(lastSector, kModule, __LINE__);
    readBuffer = nullptr;
    lastSector = nullptr;
    readPointer = nullptr;
    bytesLeft = 0;
    sectorsLeft = 0;
}

TAVI_RESULT CddaFile::openFailed(TAVI_RESULT result) {
    // The base class does not close after a failed open: the drive is
    // closed here, so a host polling for a disc leaks nothing per attempt.
    (void)reallyClose();
    return result;
}

TAVI_RESULT CddaFile::reallyOpen(const char* path, unsigned int* size) {
    if (!path || !size || device) return RESULT_INVALID_PARAM;
    readBuffer = nullptr;
    readPointer = nullptr;
    lastSector = nullptr;
    bytesLeft = 0;
    trackStart = 0;
    nextSector = 0;
    sectorsLeft = 0;
    chunkSectors = kChunkSectors;
    overlapSectors = kOverlapSectors;
    firstRead = true;
    overlapNext = false;
    skipBytes = 0;
    metadataTaken = false;
    readSinceOpen = false;

    TAVI_CDDA_DEVICE* opened = nullptr;
    TAVI_RESULT r = TAVI_OS_CDDA_OpenDevice(path, &opened);
    if (r != RESULT_OK) return r;
    device = opened;
    if (!TAVI_OS_CDDA_TestUnitReady(device)) return openFailed(RESULT_CD_NOT_READY);
    // Without a table there is nothing to read: the fallback request does
    // nothing on this platform, so the open fails rather than go on with
    // an empty (or, worse, an earlier disc's) table.
    r = TAVI_OS_CDDA_ReadTocRaw(device, &device->toc);
    if (r != RESULT_OK) return openFailed(r);

    readBuffer = static_cast<unsigned char*>(poolCalloc(static_cast<int>(chunkSectors * kSector), kModule, __LINE__));
    if (!readBuffer) return openFailed(RESULT_OUT_OF_MEMORY);
    if (jitterCorrection) {
        lastSector = static_cast<unsigned char*>(poolCalloc(static_cast<int>(kSector), kModule, __LINE__));
        if (!lastSector) return openFailed(RESULT_OUT_OF_MEMORY);
    }

    int tracks = 0;
    r = getNumTracks(&tracks);
    if (r != RESULT_OK) return openFailed(r);
    if (tracks == 0) return openFailed(RESULT_CD_NO_TRACKS);
    // The disc's first track: track 1, or the first one a disc numbered
    // from a later track has.
    unsigned int first = 0;
    while (first + 1 < static_cast<unsigned int>(tracks) && device->toc.trackNumbers[first] == 0) ++first;
    unsigned int bytes = 0;
    r = getTrackLength(first, &bytes);
    if (r != RESULT_OK) return openFailed(r);
    const unsigned long long reported = 8ull * bytes;
    *size = reported > kMaxReportedSize ? kMaxReportedSize : static_cast<unsigned int>(reported);
    // The tag names the last track, not the lead-out's entry.
    device->cdtoc.numTracks -= 1;
    return RESULT_OK;
}

TAVI_RESULT CddaFile::reallyClose() {
    TAVI_RESULT r = RESULT_OK;
    if (device) {
        r = TAVI_OS_CDDA_CloseDevice(device);
        device = nullptr;
    }
    releaseAll();
    trackStart = 0;
    nextSector = 0;
    readSinceOpen = false;
    overlapNext = false;
    skipBytes = 0;
    return r;
}

// --- 3. Track queries and track selection.

TAVI_RESULT CddaFile::getNumTracks(int* count) {
    if (!count || !device) return RESULT_INVALID_PARAM;
    const int n = device->toc.numTracks - 1;
    *count = n > 0 ? n : 0;
    return RESULT_OK;
}

TAVI_RESULT CddaFile::getTrackLength(unsigned int index, unsigned int* out) {
    int tracks = 0;
    if (!out || getNumTracks(&tracks) != RESULT_OK || index >= static_cast<unsigned int>(tracks))
        return RESULT_INVALID_PARAM;
    const int sectors = device->toc.lengthSectors[index];
    // Lengths come from the drive; the layer has made them positive, and
    // no CD track reaches 4 GiB, but a 32-bit length must not wrap.
    const unsigned long long bytes = sectors > 0 ? static_cast<unsigned long long>(sectors) * kSector : 0;
    *out = bytes > 0xFFFFFFFFull / kSector * kSector ? 0xFFFFFFFFu / kSector * kSector : static_cast<unsigned int>(bytes);
    return RESULT_OK;
}

void CddaFile::startAt(unsigned int sector, unsigned int skip) {
    const unsigned int total = nextSector - trackStart + sectorsLeft;
    nextSector = trackStart + sector;
    sectorsLeft = total - sector;
    skipBytes = skip;
    if (readBuffer) memset(readBuffer, 0, chunkSectors * kSector);
    readPointer = nullptr;
    bytesLeft = 0;
    firstRead = true;
    overlapNext = false;
}

TAVI_RESULT CddaFile::openTrack(unsigned int index) {
    unsigned int bytes = 0;
    if (getTrackLength(index, &bytes) != RESULT_OK) return RESULT_INVALID_PARAM;
    if (device->toc.trackNumbers[index] == 0) return RESULT_INVALID_PARAM;
    // A data track holds no audio; reading it as audio fails on every drive.
    if (device->trackControl[index] & TAVI_CDDA_CONTROL_DATA) return RESULT_BAD_FORMAT;

    // A fill of the base class's buffer may still be under way on the
    // file thread: the buffer state changes below only once it is done.
    while (loadAcquire(flipBusy)) (void)TAVI_Time_Sleep(10);

    trackStart = static_cast<unsigned int>(device->toc.startSectors[index]);
    nextSector = trackStart;
    sectorsLeft = bytes / kSector;
    startAt(0, 0);
    length = bytes;
    // The base class's block holds the previous track's bytes (or none):
    // the underlying position is now the new track's start, and nothing
    // is buffered. A failure left standing from the previous track no
    // longer says anything about where the drive stands.
    requestedEnd = 0;
    deliveredEnd = 0;
    fillPosition = 0;
    carriedBytes = 0;
    __atomic_store_n(&flipResult, static_cast<int>(RESULT_OK), __ATOMIC_RELEASE);

    const unsigned int now = nowMs();
    if (readSinceOpen && elapsedMs(now, lastReadTime) <= kIdleMs) return RESULT_OK;

    // Spin the drive up: at 4x, reading the track's first sector now and
    // then for about a second, so that the first real read does not meet
    // a drive that is still coming up to speed.
    (void)TAVI_OS_CDDA_SetSpeed(device, kSpinUpSpeed);
    const unsigned int start = nowMs();
    do {
        (void)TAVI_OS_CDDA_ReadSectors(device, readBuffer, trackStart, 1);
        (void)TAVI_Time_Sleep(kSpinUpPollMs);
    } while (elapsedMs(nowMs(), start) <= kSpinUpMs);
    memset(readBuffer, 0, kSector);
    lastReadTime = nowMs();
    readSinceOpen = true;
    return RESULT_OK;
}

// --- 4. Reading and jitter correction.

TAVI_RESULT CddaFile::reallyRead(void* buffer, unsigned int size, unsigned int* read) {
    if (!device || !read || !readBuffer) return RESULT_INVALID_PARAM;
    *read = 0;
    if (size != 0 && !buffer) return RESULT_INVALID_PARAM;
    unsigned char* out = static_cast<unsigned char*>(buffer);
    while (size != 0) {
        if (bytesLeft == 0) {
            unsigned int n = sectorsLeft < chunkSectors ? sectorsLeft : chunkSectors;
            // A read that steps back for the next one to overlap it leaves
            // that next one (the track's last) at least the match window, so
            // that the last seam has as much room for a shift as any other.
            if (jitterCorrection && !firstRead && n < sectorsLeft && n > kStepBack &&
                sectorsLeft - (n - kStepBack) < kOverlapSectors)
                n = sectorsLeft + kStepBack - kOverlapSectors;
            // The end of the track. Bytes this call delivered before it come
            // with RESULT_OK: the base class does not count the bytes of a
            // direct read that come with RESULT_END_OF_FILE, and a stream
            // that jitter correction ended a few samples short of the
            // track's length would lose a whole request. The next call then
            // reports the end.
            if (n == 0) return *read > 0 ? RESULT_OK : RESULT_END_OF_FILE;
            TAVI_RESULT r = RESULT_CD_READ_FAILED;
            for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
                r = TAVI_OS_CDDA_ReadSectors(device, readBuffer, nextSector, n);
                if (r == RESULT_OK) break;
                (void)TAVI_Time_Sleep(1);
            }
            lastReadTime = nowMs();
            readSinceOpen = true;
            // The chunk is not delivered; the next call reads the same
            // sectors again.
            if (r != RESULT_OK) return RESULT_CD_READ_FAILED;
            if (jitterCorrection && lastSector) {
                (void)doJitterCorrection(n);
            } else {
                readPointer = readBuffer;
                bytesLeft = n * kSector;
                nextSector += n;
                sectorsLeft -= n;
            }
            if (skipBytes != 0) {
                // A seek inside a sector: the read began at its start.
                const unsigned int skip = skipBytes < bytesLeft ? skipBytes : bytesLeft;
                readPointer += skip;
                bytesLeft -= skip;
                skipBytes = 0;
                continue;
            }
        }
        const unsigned int chunk = size < bytesLeft ? size : bytesLeft;
        memcpy(out, readPointer, chunk);
        readPointer += chunk;
        out += chunk;
        *read += chunk;
        bytesLeft -= chunk;
        size -= chunk;
    }
    return RESULT_OK;
}

namespace {

// The offset of the first sector-sized span of `data` equal to `sector`,
// searched from `centre` outwards in steps of one stereo frame (4 bytes):
// centre + d before centre - d, each way while d is below that way's reach
// (`later`, `earlier`). -1 when there is none. A word compare first keeps a
// step that cannot match at a few instructions.
long findSector(const unsigned char* data, const unsigned char* sector, unsigned int centre, unsigned int later,
                unsigned int earlier) {
    unsigned int head;
    memcpy(&head, sector, 4);
    const auto matches = [&](unsigned int at) {
        unsigned int word;
        memcpy(&word, data + at, 4);
        return word == head && memcmp(data + at, sector, kSector) == 0;
    };
    if (later == 0 && earlier == 0) return -1;
    if (matches(centre)) return static_cast<long>(centre);
    const unsigned int both = later < earlier ? later : earlier;
    unsigned int d = 4;
    for (; d < both; d += 4) {
        if (matches(centre + d)) return static_cast<long>(centre + d);
        if (matches(centre - d)) return static_cast<long>(centre - d);
    }
    for (unsigned int e = d; e < later; e += 4)
        if (matches(centre + e)) return static_cast<long>(centre + e);
    for (unsigned int e = d; e < earlier; e += 4)
        if (matches(centre - e)) return static_cast<long>(centre - e);
    return -1;
}

}  // namespace

TAVI_RESULT CddaFile::doJitterCorrection(unsigned int n) {
    const unsigned int readBytes = n * kSector;
    unsigned int start = 0;
    const bool searched = !firstRead && overlapNext;
    if (searched) {
        // The read began kStepBack sectors before the previous one ended, so
        // the previous read's last sector is expected kStepBack - 1 sectors
        // in. The window reaches just under three sectors either way (a
        // shift of up to 1763 stereo frames), later only as far as the read
        // still holds a whole sector: a short last read of a track leaves
        // less room after the expected place, never less before it.
        const unsigned int expected = (kStepBack - 1) * kSector;
        const unsigned int reach = (kOverlapSectors - 1) * kSector / 2;
        // Cannot be 0: a read that overlaps the one before holds more than
        // kStepBack sectors (it would have been the track's end).
        const unsigned int room = readBytes >= expected + kSector ? readBytes - kSector - expected + 4 : 0;
        const unsigned int later = reach < room ? reach : room;
        const unsigned int earlier = reach < expected + 4 ? reach : expected + 4;
        const long found = later ? findSector(readBuffer, lastSector, expected, later, earlier) : -1;
        // Without a match (a shift beyond the window) the whole read is
        // delivered, the sectors that repeat the previous read included.
        if (found >= 0) start = static_cast<unsigned int>(found) + kSector;
    }
    // A read that reached the track's end leaves nothing to overlap. The
    // first read after open, openTrack or a seek does not step back (so the
    // next one is delivered whole as well, not searched: over digital
    // silence any position would match); every later one steps back so that
    // its successor overlaps it.
    if (n == sectorsLeft) {
        nextSector += n;
        sectorsLeft = 0;
        overlapNext = false;
    } else if (firstRead || n <= kStepBack) {
        nextSector += n;
        sectorsLeft -= n;
        overlapNext = false;
    } else {
        nextSector += n - kStepBack;
        sectorsLeft -= n - kStepBack;
        overlapNext = true;
    }
    readPointer = readBuffer + start;
    bytesLeft = readBytes - start;
    memcpy(lastSector, readBuffer + readBytes - kSector, kSector);
    firstRead = false;
    return RESULT_OK;
}

// --- 5. Seeking and the "CDTOC" tag.

TAVI_RESULT CddaFile::reallySeek(unsigned int position) {
    if (!device) return RESULT_INVALID_PARAM;
    const unsigned int total = nextSector - trackStart + sectorsLeft;
    // The track's end itself is a position too (the base class seeks there
    // for a read at the end); past it there is nothing.
    if (static_cast<unsigned long long>(position) > static_cast<unsigned long long>(total) * kSector)
        return RESULT_INVALID_PARAM;
    startAt(position / kSector, position % kSector);
    return RESULT_OK;
}

TAVI_RESULT CddaFile::getMetadata(Metadata** out) {
    if (!device || !out) return RESULT_INVALID_PARAM;
    if (metadataTaken) return RESULT_TAG_NOT_FOUND;
    TAVI_RESULT r = metadata.addTag(TAVI_TAGTYPE_CDDA, "CDTOC", &device->cdtoc, static_cast<int>(sizeof(TAVI_CDTOC)),
                                    TAVI_TAGDATATYPE_CDTOC, true);
    if (r != RESULT_OK) return r;
    metadataTaken = true;
    *out = &metadata;
    return RESULT_OK;
}

}  // namespace TAVI
