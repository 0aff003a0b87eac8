// tavi_file_cdda: the CD audio file.
//
// Divisions, in order:
//   1. Construction, init, shut-down.
//   2. Open and close.
//   3. Track queries and track selection (with the spin-up).
//   4. Reading and jitter correction.
//   5. Seeking and the "CDTOC" tag.
//
// What a read delivers is readBuffer from readPointer, bytesLeft bytes;
// bytesToGo counts what the track still owes from the position, so a track
// always delivers exactly its length. With jitter correction every read
// after the first since openTrack or a seek begins four sectors before the
// previous read's end, and the match places readPointer just past the
// previous read's last sector, so the drive's shifts are neither repeated
// nor lost: the track arrives as one unbroken slice of the disc's audio,
// offset by the first read's shift. A slice that a late first read moves
// past the track's end reads on into the next track, or at the disc's end
// into the lead-out as far as the drive delivers it; what it cannot
// deliver is digital silence.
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
// Rereads of the audio's last sectors for what a late slice still owes.
const unsigned int kTailReads = 10;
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
      skipBytes(0),
      trackSectors(0),
      bytesToGo(0),
      audioEnd(0),
      pastAudioEnd(false),
      damageHandler(nullptr),
      damageContext(nullptr),
      tailReads(0),
      stepBackMore(0) {}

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
    trackSectors = 0;
    bytesToGo = 0;
    audioEnd = 0;
    pastAudioEnd = false;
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
    trackSectors = 0;
    bytesToGo = 0;
    audioEnd = 0;
    pastAudioEnd = false;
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
    nextSector = trackStart + sector;
    sectorsLeft = trackSectors - sector;
    bytesToGo = (trackSectors - sector) * kSector - skip;
    skipBytes = skip;
    if (readBuffer) memset(readBuffer, 0, chunkSectors * kSector);
    readPointer = nullptr;
    bytesLeft = 0;
    firstRead = true;
    overlapNext = false;
    pastAudioEnd = false;
    tailReads = 0;
    stepBackMore = 0;
}

void CddaFile::setDamageHandler(DamageHandler handler, void* context) {
    damageHandler = handler;
    damageContext = context;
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
    trackSectors = bytes / kSector;
    // A read may run on past the track's end through the audio tracks that
    // follow it without a gap; a data track, the gap before a second
    // session or the lead-out ends that.
    audioEnd = trackStart + trackSectors;
    int tracks = 0;
    (void)getNumTracks(&tracks);
    for (int next = static_cast<int>(index) + 1; next < tracks; ++next) {
        if (device->toc.trackNumbers[next] == 0 || (device->trackControl[next] & TAVI_CDDA_CONTROL_DATA) ||
            static_cast<unsigned int>(device->toc.startSectors[next]) != audioEnd)
            break;
        audioEnd += static_cast<unsigned int>(device->toc.lengthSectors[next]);
    }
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
            // The end of the track. Bytes this call delivered before it come
            // with RESULT_OK (the base class does not count the bytes of a
            // direct read that come with RESULT_END_OF_FILE); the next call
            // then reports the end.
            if (bytesToGo == 0) return *read > 0 ? RESULT_OK : RESULT_END_OF_FILE;
            // The chunk is not delivered; the next call reads the same
            // sectors again.
            const TAVI_RESULT r = fill();
            if (r != RESULT_OK) return r;
            continue;
        }
        const unsigned int chunk = size < bytesLeft ? size : bytesLeft;
        memcpy(out, readPointer, chunk);
        readPointer += chunk;
        out += chunk;
        *read += chunk;
        bytesLeft -= chunk;
        bytesToGo -= chunk;
        size -= chunk;
    }
    return RESULT_OK;
}

namespace {

// The match reaches just under three sectors either way (a shift of up to
// 1763 stereo frames); a read that overlaps the previous one holds the
// previous read's last sector kStepBack - 1 sectors in when the drive did
// not shift.
const unsigned int kExpected = (kStepBack - 1) * kSector;
const unsigned int kReach = (kOverlapSectors - 1) * kSector / 2;
const unsigned int kReachSectors = (kReach + kSector - 1) / kSector;

bool isSilence(const unsigned char* sector) {
    for (unsigned int i = 0; i < kSector; ++i)
        if (sector[i]) return false;
    return true;
}

const long kNoMatch = -1;
const long kAmbiguous = -2;

// The offset of the one sector-sized span of `data` equal to `sector`, the
// offsets searched being centre + d and centre - d, each way while d is
// below that way's reach (`later`, `earlier`), in steps of one stereo frame
// (4 bytes); kNoMatch without one, kAmbiguous when two or more match (a
// repeating signal: any of them would do, and none is known to be right).
// A word compare first keeps a step that cannot match at a few instructions.
long findSector(const unsigned char* data, const unsigned char* sector, unsigned int centre, unsigned int later,
                unsigned int earlier) {
    unsigned int head;
    memcpy(&head, sector, 4);
    long found = kNoMatch;
    const auto check = [&](unsigned int at) {
        unsigned int word;
        memcpy(&word, data + at, 4);
        if (word != head || memcmp(data + at, sector, kSector) != 0) return false;
        if (found != kNoMatch) {
            found = kAmbiguous;
            return true;
        }
        found = static_cast<long>(at);
        return false;
    };
    if (later == 0) return kNoMatch;
    if (check(centre)) return found;
    for (unsigned int d = 4; d < later; d += 4)
        if (check(centre + d)) return found;
    for (unsigned int d = 4; d < earlier; d += 4)
        if (check(centre - d)) return found;
    return found;
}

}  // namespace

TAVI_RESULT CddaFile::readChunk(unsigned int sector, unsigned int count, bool overlapping) {
    TAVI_RESULT r = RESULT_CD_READ_FAILED;
    for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
        r = TAVI_OS_CDDA_ReadSectors(device, readBuffer, sector, count);
        if (r == RESULT_OK) break;
        (void)TAVI_Time_Sleep(1);
    }
    lastReadTime = nowMs();
    readSinceOpen = true;
    if (r == RESULT_OK || !damageHandler) return r;
    // Damage: sector by sector, so that only what cannot be read becomes
    // silence. The sectors an overlapping read repeats (more of them in a
    // reread of the audio's end) were delivered by the reads before and are
    // not reported again; nor are the new sectors of a reread that follows
    // one delivering nothing (the first reread from that place reported
    // them).
    unsigned int runStart = 0, runLength = 0;
    const unsigned int repeated =
        !overlapping ? 0 : (stepBackMore != 0 && tailReads > 1 ? count : kStepBack + stepBackMore);
    for (unsigned int i = 0; i < count; ++i) {
        TAVI_RESULT one = RESULT_CD_READ_FAILED;
        for (int attempt = 0; attempt < kReadAttempts && one != RESULT_OK; ++attempt) {
            one = TAVI_OS_CDDA_ReadSectors(device, readBuffer + i * kSector, sector + i, 1);
            if (one != RESULT_OK) (void)TAVI_Time_Sleep(1);
        }
        const bool bad = one != RESULT_OK && i >= repeated;
        if (bad) {
            if (runLength == 0) runStart = sector + i - trackStart;
            ++runLength;
        }
        if ((!bad || i + 1 == count) && runLength != 0) {
            damageHandler(damageContext, runStart, runLength);
            runLength = 0;
        }
    }
    lastReadTime = nowMs();
    return RESULT_OK;
}

TAVI_RESULT CddaFile::fill() {
    const unsigned int chunkBytes = chunkSectors * kSector;
    if (pastAudioEnd) {
        memset(readBuffer, 0, chunkBytes);
        readPointer = readBuffer;
        bytesLeft = bytesToGo < chunkBytes ? bytesToGo : chunkBytes;
        return RESULT_OK;
    }
    const bool jitter = jitterCorrection && lastSector;
    const bool overlapping = jitter && overlapNext;
    // Sectors that still hold what the track owes. An overlapping read
    // repeats kStepBack sectors first, and holds at least the match's reach
    // after the expected place; a read that leaves its successor less than
    // that reach (but not nothing) is shortened so that the last seam has
    // as much room for a shift as any other. What a shift leaves owing
    // after the match takes one more read.
    const unsigned long long owed = (static_cast<unsigned long long>(bytesToGo) + skipBytes + kSector - 1) / kSector;
    unsigned int n;
    if (!jitter) {
        n = owed < chunkSectors ? static_cast<unsigned int>(owed) : chunkSectors;
    } else {
        const unsigned long long lead = overlapping ? kStepBack : 0;
        const unsigned long long want = lead + (overlapping && owed < kReachSectors ? kReachSectors : owed);
        if (want <= chunkSectors) {
            n = static_cast<unsigned int>(want);
        } else {
            n = chunkSectors;
            const unsigned long long after = owed - (n - lead);
            if (after < kReachSectors) n = static_cast<unsigned int>(lead + owed - kReachSectors);
        }
    }
    TAVI_RESULT r = RESULT_CD_READ_FAILED;
    if (nextSector + n > audioEnd) {
        // Past the audio: the drive may deliver the lead-out's first sectors
        // (the next track's, where it is data) or refuse them; one try, then
        // the audio's part alone.
        r = TAVI_OS_CDDA_ReadSectors(device, readBuffer, nextSector, n);
        lastReadTime = nowMs();
        if (r != RESULT_OK) {
            const unsigned int within = audioEnd > nextSector ? audioEnd - nextSector : 0;
            const unsigned int tail = kStepBack + kReachSectors;
            if (overlapping && within < tail) {
                // The audio from where the next read would begin is too
                // short to hold the window after the expected place (or
                // holds nothing new): the previous read came early, and the
                // slice still owes the audio's last bytes. The last sectors
                // are read again, from further back, until a read holds the
                // previous read's last sector and what follows it; the drive
                // giving none, silence.
                if (tailReads >= kTailReads || audioEnd < trackStart + tail || tail > chunkSectors) {
                    pastAudioEnd = true;
                    return fill();
                }
                ++tailReads;
                stepBackMore = nextSector - (audioEnd - tail);
                nextSector = audioEnd - tail;
                n = tail;
            } else {
                if (within == 0) {
                    pastAudioEnd = true;
                    return fill();
                }
                n = within;
            }
        }
    }
    if (r != RESULT_OK) {
        r = readChunk(nextSector, n, overlapping);
        if (r != RESULT_OK) return RESULT_CD_READ_FAILED;
    }
    unsigned int start = 0;
    if (jitter) {
        (void)doJitterCorrection(n);
        start = static_cast<unsigned int>(readPointer - readBuffer);
    } else {
        nextSector += n;
        sectorsLeft -= n;
    }
    if (skipBytes != 0) {
        // A seek inside a sector: the read began at its start.
        start += skipBytes < n * kSector - start ? skipBytes : n * kSector - start;
        skipBytes = 0;
    }
    const unsigned int available = n * kSector - start;
    readPointer = readBuffer + start;
    bytesLeft = available < bytesToGo ? available : bytesToGo;
    return RESULT_OK;
}

TAVI_RESULT CddaFile::doJitterCorrection(unsigned int n) {
    const unsigned int readBytes = n * kSector;
    unsigned int place = 0;
    if (overlapNext) {
        // The expected place, unless the previous read's last sector is found
        // exactly once within the window. Digital silence (or a sector that
        // repeats within the window) would match anywhere: the drive is then
        // taken not to have shifted. Later reaches only as far as the read
        // still holds a whole sector: a short read leaves less room after the
        // expected place, never less before it.
        // A read that begins further back than usual (a reread of the
        // audio's end) holds the sector that much further in.
        // Such a reread that does not hold the sector whole (it came too
        // early for the audio's end) delivers nothing and leaves the next
        // read where this one was to begin, so that the reads after it
        // expect the sector where it was.
        const bool reread = stepBackMore != 0;
        const unsigned int anchor = nextSector + stepBackMore;
        const unsigned int expected = kExpected + stepBackMore * kSector;
        stepBackMore = 0;
        const unsigned int room = readBytes >= expected + kSector ? readBytes - kSector - expected + 4 : 0;
        const unsigned int later = kReach < room ? kReach : room;
        const unsigned int earlier = kReach < expected + 4 ? kReach : expected + 4;
        place = expected + kSector;
        if (!isSilence(lastSector)) {
            const long found = findSector(readBuffer, lastSector, expected, later, earlier);
            if (found >= 0) {
                place = static_cast<unsigned int>(found) + kSector;
            } else if (found == kNoMatch && reread) {
                readPointer = readBuffer + readBytes;
                bytesLeft = 0;
                nextSector = anchor;
                firstRead = false;
                return RESULT_OK;
            }
        }
        if (place > readBytes) place = readBytes;
    }
    // Every read steps back so that its successor overlaps it.
    const unsigned int advance = n > kStepBack ? n - kStepBack : n;
    nextSector += advance;
    sectorsLeft = sectorsLeft > advance ? sectorsLeft - advance : 0;
    overlapNext = n > kStepBack;
    readPointer = readBuffer + place;
    bytesLeft = readBytes - place;
    // A read that delivers nothing ends where the stream does not: the next
    // seam is matched against the last sector that was delivered.
    if (bytesLeft != 0) memcpy(lastSector, readBuffer + readBytes - kSector, kSector);
    firstRead = false;
    return RESULT_OK;
}

// --- 5. Seeking and the "CDTOC" tag.

TAVI_RESULT CddaFile::reallySeek(unsigned int position) {
    if (!device) return RESULT_INVALID_PARAM;
    const unsigned int total = trackSectors;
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
