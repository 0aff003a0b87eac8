// The CD audio file: the audio tracks of a disc in a CD drive, read through
// the Linux CD-ROM layer (tavi_os_cdda.h) as plain streams of 16-bit stereo
// samples at 44.1 kHz, 2352 bytes per sector, optionally with jitter
// correction for drives that deliver audio shifted by a few samples.
//
// Life cycle: construct -> init (drive scan, jitter setting) -> open through
// the base class with the drive's path (drive opened, table of contents
// read, no track selected: reads give RESULT_END_OF_FILE) -> openTrack ->
// reads and seeks through the base class, position 0 being the track's
// first byte -> openTrack again for another track, any number of times ->
// close -> open again, or destroy. An open that fails leaves the drive
// closed and nothing allocated, so a host polling for a disc may simply try
// again. The file's tag list (the "CDTOC" tag) is freed when the file is
// destroyed, not before.
//
// Threads: the host drives the file (open, openTrack, seeks, getMetadata,
// close) from one thread; reads may run on the file's own file thread. The
// base class keeps reads, seeks and close apart; openTrack is called while
// no read is under way.
#ifndef TAVI_FILE_CDDA_H
#define TAVI_FILE_CDDA_H

#include "tavi_file.h"
#include "tavi_metadata.h"
#include "tavi_os_cdda.h"

namespace TAVI {

class TAVI_EXPORT CddaFile : public File {
public:
    // Told of sectors that could not be read (see setDamageHandler).
    typedef void (*DamageHandler)(void* context, unsigned int firstSector, unsigned int sectors);

    CddaFile();
    // Closes an open file as close does (a running fill waited for, the
    // file thread, the buffers and the drive released), then frees the tag
    // list.
    ~CddaFile() override;

    // Sets jitter correction and scans for drives once (TAVI_OS_CDDA_Init,
    // `flag` passed on). Call while the file is closed, before the first
    // open. TAVI_OS_CDDA_Init's result; RESULT_INVALID_PARAM when open.
    TAVI_NODISCARD TAVI_RESULT init(bool flag, bool jitterCorrection);
    // Ends the CD layer (TAVI_OS_CDDA_Shutdown): every drive is closed and
    // forgotten. Called by the file layer's shut-down once every file is
    // closed. RESULT_OK.
    TAVI_NODISCARD static TAVI_RESULT shutDown();

    // Hands out the tag list holding the "CDTOC" tag (type TAVI_TAGTYPE_CDDA,
    // data type TAVI_TAGDATATYPE_CDTOC, the device's 1204-byte TAVI_CDTOC,
    // whose first word is the number of the last track), once per open; the
    // list stays the file's. RESULT_OK; RESULT_TAG_NOT_FOUND when handed out
    // already since the open; RESULT_INVALID_PARAM for a closed file or
    // null; the add's failure (RESULT_OUT_OF_MEMORY).
    TAVI_NODISCARD TAVI_RESULT getMetadata(Metadata** metadata) override;

    // Opens the drive at `path` and reads the disc's table of contents;
    // *size gets eight times the byte length of track 1 (at most
    // 0xFFFFFFFE). RESULT_OK; RESULT_INVALID_PARAM for a null argument or a
    // drive open already; RESULT_CD_BAD_DEVICE for a path the scan did not
    // find (or no scan ran); RESULT_CD_READ_FAILED when the drive cannot be
    // opened or its table read; RESULT_CD_NOT_READY without a ready disc;
    // RESULT_CD_NO_TRACKS; RESULT_OUT_OF_MEMORY. Any failure closes the
    // drive and frees the buffers again.
    TAVI_NODISCARD TAVI_RESULT reallyOpen(const char* path, unsigned int* size) override;
    // Closes the drive and frees the buffers; harmless on a closed file.
    // The drive's close result (RESULT_OK).
    TAVI_NODISCARD TAVI_RESULT reallyClose() override;
    // Delivers audio of the selected track from the current position; a
    // track always delivers exactly its length (getTrackLength), with or
    // without jitter correction. With it, the track from the position on is
    // one unbroken slice of the disc's audio, offset by the shift of the
    // first read (after openTrack or a seek): no gap and no repeat at any
    // seam while the drive's shifts stay within the match window. A slice
    // that runs past the track's end reads on into the next audio track;
    // at the end of the disc's audio (the lead-out, a data track, a second
    // session) it takes what the drive delivers of the sectors beyond (the
    // audio's last sectors read again, up to ten times, when a read came
    // early) and is digital silence from there. A seam whose previous read ended in
    // digital silence, or whose sector matches more than once or not at all
    // within the window, keeps the expected place (no shift).
    // RESULT_OK (fewer bytes than asked when the track ends within the
    // request); RESULT_END_OF_FILE with nothing delivered at the track's end
    // (or before openTrack); RESULT_CD_READ_FAILED after ten failed
    // attempts at one chunk without a damage handler (the bytes before it
    // are counted, the next call tries the same sectors again);
    // RESULT_INVALID_PARAM for a closed file or a null argument.
    TAVI_NODISCARD TAVI_RESULT reallyRead(void* buffer, unsigned int size, unsigned int* read) override;
    // Moves to byte `position` of the selected track (exactly, also inside a
    // sector). RESULT_OK; RESULT_INVALID_PARAM for a position past the
    // track's end or a closed file.
    TAVI_NODISCARD TAVI_RESULT reallySeek(unsigned int position) override;

    // Tracks on the disc (the last track's number), 0 or more.
    // RESULT_OK; RESULT_INVALID_PARAM for null or a closed file.
    TAVI_NODISCARD TAVI_RESULT getNumTracks(int* count);
    // Byte length of track index + 1 (index 0 is track 1). RESULT_OK;
    // RESULT_INVALID_PARAM for null, a closed file or an index not below
    // getNumTracks.
    TAVI_NODISCARD TAVI_RESULT getTrackLength(unsigned int index, unsigned int* length);
    // Selects track index + 1 for reading: the base class's length becomes
    // the track's, and its block buffer is marked stale so that no byte of
    // the previous track is delivered. The position is left alone: seek to 0
    // for the track's start. A drive idle for more than 5 seconds (or not
    // read since open) is set to 4x speed and spun up for about a second
    // first. RESULT_OK; RESULT_INVALID_PARAM for a closed file, an index not
    // below getNumTracks or a track the disc does not have (below its
    // first); RESULT_BAD_FORMAT for a data track.
    TAVI_NODISCARD TAVI_RESULT openTrack(unsigned int index);
    // Places the delivery window of a read of `sectors` sectors just made
    // into readBuffer (see the source for the match). RESULT_OK.
    TAVI_NODISCARD TAVI_RESULT doJitterCorrection(unsigned int sectors);

    // The record; fields after the base's, in order. Written by open,
    // openTrack, reads and seeks; read by anyone only while none of those runs.
    TAVI_CDDA_DEVICE* device;      // the open drive; null when closed
    unsigned char* readBuffer;     // chunkSectors × 2352 bytes each read fills
    unsigned char* readPointer;    // next byte of readBuffer to deliver
    unsigned int bytesLeft;        // bytes of readBuffer still to deliver
    unsigned int trackStart;       // first sector of the selected track
    unsigned int nextSector;       // where the next read begins
    unsigned int chunkSectors;     // sectors per read: 26
    unsigned int sectorsLeft;      // sectors of the track from nextSector to its end (0 past it)
    unsigned char* lastSector;     // copy of the previous read's last sector (jitter correction)
    unsigned int overlapSectors;   // the match window in sectors: 7
    bool firstRead;                // no previous read to match against
    bool jitterCorrection;         // reads overlap and are matched
    unsigned int lastReadTime;     // TAVI_Time_Get at the last read or spin-up
    bool metadataTaken;            // the tag list was handed out since the open
    Metadata metadata;             // the file's tags
    // Added after the fields above, which keep their places:
    bool readSinceOpen;            // a sector was read (or the drive spun up) since the open
    bool overlapNext;              // the previous read stepped back: the next overlaps it
    unsigned int skipBytes;        // bytes of the next read before the sought position
    // Added later still:
    unsigned int trackSectors;     // the selected track's length in sectors (0: none selected)
    unsigned int bytesToGo;        // bytes of the track still to deliver from the position
    unsigned int audioEnd;         // first sector past the audio a read may run on into
    bool pastAudioEnd;             // the drive delivers nothing further: the rest is silence
    DamageHandler damageHandler;   // null: a chunk that keeps failing fails the read
    void* damageContext;           // passed to damageHandler
    unsigned int tailReads;        // rereads of the audio's last sectors since the position was set
    unsigned int stepBackMore;     // sectors the next read begins before its usual place (0 or more)

    // With a handler set, a chunk that still fails after the retries is read
    // again sector by sector; the sectors that fail become digital silence
    // and are reported (track-relative first sector and count, one call per
    // run of failed sectors within one read: a run across two reads comes in
    // two calls, the second taking up where the first ended), and reading
    // goes on. Null (the default)
    // restores failing the read. Call while no read is under way.
    void setDamageHandler(DamageHandler handler, void* context);

private:
    // The buffers and the drive, as close leaves them.
    TAVI_HIDDEN void releaseAll();
    TAVI_HIDDEN TAVI_RESULT openFailed(TAVI_RESULT result);
    TAVI_HIDDEN void startAt(unsigned int sector, unsigned int skip);
    TAVI_HIDDEN TAVI_RESULT fill();
    TAVI_HIDDEN TAVI_RESULT readChunk(unsigned int sector, unsigned int count, bool overlapping);
};

}  // namespace TAVI

#endif
