// A CD's identifiers and a ripped track's checksums, computed from the
// disc's table of contents (the "CDTOC" tag, TAVI_CDTOC) and from the
// track's audio: the MusicBrainz disc ID, the FreeDB (CDDB) disc ID, the
// two AccurateRip disc IDs, and the AccurateRip v1 and v2 checksums of a
// track. Pure computations: no drive, no allocation, any thread.
//
// The table's addresses are absolute MSF (2 seconds, 150 frames, before
// block 0). Entries of tracks the disc does not have (below its first
// track) are zero. An Enhanced CD (audio, then a data session at the end)
// is identified by its audio session: its audio lead-out lies 11400 frames
// (the first session's lead-out, the second's lead-in and pre-gap) before
// the data track (the MusicBrainz ID's lead-out); the FreeDB ID counts
// every track, and it and the AccurateRip IDs take the disc's real
// lead-out.
#ifndef TAVI_CDDA_IDS_H
#define TAVI_CDDA_IDS_H

#include "tavi_os_cdda.h"
#include "tavi_result.h"

namespace TAVI {

struct TAVI_CDDA_DISC_IDS {
    char musicBrainz[32];          // 28 characters and a terminating NUL
    unsigned int freedb;           // as 8 hexadecimal digits in use
    unsigned int accurateRip1;     // the sum of the audio tracks' block addresses and the lead-out's
    unsigned int accurateRip2;     // the same sum weighted by track number
    int firstTrack;                // the disc's first track number
    int lastTrack;                 // its last (data tracks included)
    int lastAudioTrack;            // the last track of the audio session
    int audioTracks;               // audio tracks from first to lastAudioTrack
    int audioLeadout;              // block address where the audio ends (the lead-out, or before the data session)
    int leadout;                   // block address of the disc's lead-out
};

// Fills `ids` from a table whose numTracks is the disc's last track number
// (as the "CDTOC" tag holds it). `trackControl` (100 entries, entry k for
// track k + 1, bit TAVI_CDDA_CONTROL_DATA for a data track, as the device
// record holds them) may be null: every track is then taken as audio.
// RESULT_OK; RESULT_INVALID_PARAM for null, a last track outside 1 to 99,
// a table without tracks or one whose addresses do not ascend to the
// lead-out, or a disc without an audio track before its data tracks.
TAVI_NODISCARD TAVI_EXPORT TAVI_RESULT TAVI_CDDA_GetDiscIds(const TAVI_CDTOC* toc, const unsigned char* trackControl,
                                                           TAVI_CDDA_DISC_IDS* ids);

// The AccurateRip checksums of one track, fed its audio in pieces of any
// size (16-bit little-endian stereo, as the drive delivers it). The disc's
// first audio track leaves out its first five sectors but one frame, the
// last audio track its last five sectors, as the checksums' definition
// asks. Begin, then Add every byte of the track in order; v1 and v2 hold
// the checksums of what was added so far.
struct TAVI_CDDA_ACCURATERIP {
    unsigned int v1;
    unsigned int v2;
    unsigned int frame;            // stereo frames added so far
    unsigned int from;             // the first frame counted (1-based)
    unsigned int to;               // the last frame counted
    unsigned int partialBytes;     // bytes of an incomplete frame held in partial
    unsigned char partial[4];
};

// `trackBytes` is the track's length in bytes (a whole number of frames).
// RESULT_OK; RESULT_INVALID_PARAM for null.
TAVI_NODISCARD TAVI_EXPORT TAVI_RESULT TAVI_CDDA_AccurateRipBegin(TAVI_CDDA_ACCURATERIP* sum, unsigned int trackBytes,
                                                                 bool firstTrack, bool lastTrack);
// RESULT_OK; RESULT_INVALID_PARAM for a null sum, or null data with a size.
TAVI_NODISCARD TAVI_EXPORT TAVI_RESULT TAVI_CDDA_AccurateRipAdd(TAVI_CDDA_ACCURATERIP* sum, const void* data,
                                                               unsigned int bytes);

}  // namespace TAVI

#endif
