// tavi_cdda_ids: a CD's identifiers from its table of contents, and the
// AccurateRip checksums of a track's audio.
//
// Divisions, in order:
//   1. SHA-1 and the MusicBrainz form of base64.
//   2. The disc's identifiers.
//   3. The track checksums.
#include "tavi_cdda_ids.h"

#include <cstdio>
#include <cstring>

namespace TAVI {

namespace {

// --- 1. SHA-1 (FIPS 180-4), enough for the few hundred bytes of a disc's
// table.

unsigned int rotate(unsigned int x, int n) { return (x << n) | (x >> (32 - n)); }

void sha1Block(unsigned int h[5], const unsigned char* block) {
    unsigned int w[80];
    for (int i = 0; i < 16; ++i)
        w[i] = (static_cast<unsigned int>(block[4 * i]) << 24) | (static_cast<unsigned int>(block[4 * i + 1]) << 16) |
               (static_cast<unsigned int>(block[4 * i + 2]) << 8) | block[4 * i + 3];
    for (int i = 16; i < 80; ++i) w[i] = rotate(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    unsigned int a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
    for (int i = 0; i < 80; ++i) {
        unsigned int f, k;
        if (i < 20) {
            f = (b & c) | (~b & d);
            k = 0x5A827999u;
        } else if (i < 40) {
            f = b ^ c ^ d;
            k = 0x6ED9EBA1u;
        } else if (i < 60) {
            f = (b & c) | (b & d) | (c & d);
            k = 0x8F1BBCDCu;
        } else {
            f = b ^ c ^ d;
            k = 0xCA62C1D6u;
        }
        const unsigned int t = rotate(a, 5) + f + e + k + w[i];
        e = d;
        d = c;
        c = rotate(b, 30);
        b = a;
        a = t;
    }
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
}

void sha1(const unsigned char* data, unsigned int size, unsigned char digest[20]) {
    unsigned int h[5] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u, 0xC3D2E1F0u};
    unsigned int at = 0;
    for (; size - at >= 64; at += 64) sha1Block(h, data + at);
    unsigned char tail[128];
    memset(tail, 0, sizeof tail);
    const unsigned int rest = size - at;
    memcpy(tail, data + at, rest);
    tail[rest] = 0x80;
    const unsigned int blocks = rest + 1 + 8 <= 64 ? 1 : 2;
    const unsigned long long bits = static_cast<unsigned long long>(size) * 8;
    for (int i = 0; i < 8; ++i) tail[blocks * 64 - 1 - i] = static_cast<unsigned char>(bits >> (8 * i));
    for (unsigned int b = 0; b < blocks; ++b) sha1Block(h, tail + 64 * b);
    for (int i = 0; i < 20; ++i) digest[i] = static_cast<unsigned char>(h[i / 4] >> (24 - 8 * (i % 4)));
}

// Base64 with the three characters that a URL would mangle replaced: "."
// for "+", "_" for "/" and "-" for the padding "=".
void base64Url(const unsigned char* data, unsigned int size, char* out) {
    static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._";
    unsigned int o = 0;
    for (unsigned int i = 0; i < size; i += 3) {
        const unsigned int a = data[i], b = i + 1 < size ? data[i + 1] : 0, c = i + 2 < size ? data[i + 2] : 0;
        const unsigned int v = (a << 16) | (b << 8) | c;
        out[o++] = digits[(v >> 18) & 63];
        out[o++] = digits[(v >> 12) & 63];
        out[o++] = i + 1 < size ? digits[(v >> 6) & 63] : '-';
        out[o++] = i + 2 < size ? digits[v & 63] : '-';
    }
    out[o] = '\0';
}

// --- 2. The disc's identifiers.

// The frames between the first session's audio and a data session after
// it: the lead-out (6750), the next lead-in (4500) and pre-gap (150).
const int kSessionGap = 11400;
const int kMsfOffset = 150;

int absoluteFrames(const TAVI_CDTOC& toc, int index) {
    return toc.minutes[index] * 4500 + toc.seconds[index] * 75 + toc.frames[index];
}

int digitSum(int n) {
    int s = 0;
    for (; n > 0; n /= 10) s += n % 10;
    return s;
}

}  // namespace

TAVI_RESULT TAVI_CDDA_GetDiscIds(const TAVI_CDTOC* toc, const unsigned char* trackControl, TAVI_CDDA_DISC_IDS* ids) {
    if (!toc || !ids) return RESULT_INVALID_PARAM;
    memset(ids, 0, sizeof(*ids));
    const int last = toc->numTracks;
    if (last < 1 || last > 99) return RESULT_INVALID_PARAM;
    for (int i = 0; i <= last; ++i) {
        if (toc->minutes[i] < 0 || toc->minutes[i] > 99 || toc->seconds[i] < 0 || toc->seconds[i] > 59 ||
            toc->frames[i] < 0 || toc->frames[i] > 74)
            return RESULT_INVALID_PARAM;
    }
    // Entries below the first track are zero: no track starts before
    // 00:02:00.
    int first = 1;
    while (first <= last && absoluteFrames(*toc, first - 1) == 0) ++first;
    if (first > last) return RESULT_INVALID_PARAM;
    for (int t = first; t <= last; ++t)
        if (absoluteFrames(*toc, t - 1) < kMsfOffset || absoluteFrames(*toc, t) <= absoluteFrames(*toc, t - 1))
            return RESULT_INVALID_PARAM;
    const auto isData = [&](int track) { return trackControl && (trackControl[track - 1] & TAVI_CDDA_CONTROL_DATA); };
    // The audio session ends before the data tracks at the disc's end.
    int lastAudio = last;
    while (lastAudio >= first && isData(lastAudio)) --lastAudio;
    if (lastAudio < first) return RESULT_INVALID_PARAM;
    const int leadout = absoluteFrames(*toc, last);
    const int audioLeadout = lastAudio == last ? leadout : absoluteFrames(*toc, lastAudio) - kSessionGap;
    if (audioLeadout <= absoluteFrames(*toc, lastAudio - 1)) return RESULT_INVALID_PARAM;

    ids->firstTrack = first;
    ids->lastTrack = last;
    ids->lastAudioTrack = lastAudio;
    ids->leadout = leadout - kMsfOffset;
    ids->audioLeadout = audioLeadout - kMsfOffset;

    // MusicBrainz: SHA-1 of the first and last track numbers (2 hex digits
    // each), the lead-out and the 99 track offsets (8 each, 0 for a track
    // the disc does not have), in upper case; audio session only.
    char text[2 + 2 + 8 * 100 + 1];
    int at = std::snprintf(text, sizeof text, "%02X%02X%08X", first, lastAudio, audioLeadout);
    for (int t = 1; t <= 99; ++t) {
        const int offset = t >= first && t <= lastAudio ? absoluteFrames(*toc, t - 1) : 0;
        at += std::snprintf(text + at, sizeof text - static_cast<size_t>(at), "%08X", offset);
    }
    unsigned char digest[20];
    sha1(reinterpret_cast<const unsigned char*>(text), static_cast<unsigned int>(at), digest);
    base64Url(digest, 20, ids->musicBrainz);

    // FreeDB: every track, in whole seconds of the absolute addresses. The
    // count is the last track's number, as every reader of the table takes
    // it (the scheme knows only discs numbered from 1); a disc numbered
    // from a later track sums the tracks it has, and its playing time runs
    // from its first track.
    int n = 0;
    for (int t = first; t <= last; ++t) n += digitSum(absoluteFrames(*toc, t - 1) / 75);
    const int seconds = leadout / 75 - absoluteFrames(*toc, first - 1) / 75;
    ids->freedb = (static_cast<unsigned int>(n % 255) << 24) | (static_cast<unsigned int>(seconds) << 8) |
                  static_cast<unsigned int>(last);

    // AccurateRip: block addresses of the audio tracks and the disc's
    // lead-out (an Enhanced CD's real one, after its data track), plain and
    // weighted by track number (a track at block 0 weighs as if at block 1,
    // the lead-out as the track after the last audio one); data tracks add
    // nothing else.
    unsigned int id1 = 0, id2 = 0;
    int audio = 0;
    for (int t = first; t <= lastAudio; ++t) {
        if (isData(t)) continue;
        ++audio;
        const unsigned int offset = static_cast<unsigned int>(absoluteFrames(*toc, t - 1) - kMsfOffset);
        id1 += offset;
        id2 += (offset ? offset : 1u) * static_cast<unsigned int>(t);
    }
    const unsigned int end = static_cast<unsigned int>(leadout - kMsfOffset);
    id1 += end;
    id2 += end * static_cast<unsigned int>(lastAudio + 1);
    ids->accurateRip1 = id1;
    ids->accurateRip2 = id2;
    ids->audioTracks = audio;
    return RESULT_OK;
}

// --- 3. The track checksums.

namespace {

const unsigned int kSectorFrames = TAVI_CDDA_SECTOR_BYTES / 4;

void addFrame(TAVI_CDDA_ACCURATERIP* sum, unsigned int word) {
    const unsigned int i = ++sum->frame;
    if (i < sum->from || i > sum->to) return;
    const unsigned long long product = static_cast<unsigned long long>(word) * i;
    sum->v1 += static_cast<unsigned int>(product);
    sum->v2 += static_cast<unsigned int>(product) + static_cast<unsigned int>(product >> 32);
}

}  // namespace

TAVI_RESULT TAVI_CDDA_AccurateRipBegin(TAVI_CDDA_ACCURATERIP* sum, unsigned int trackBytes, bool firstTrack,
                                       bool lastTrack) {
    if (!sum) return RESULT_INVALID_PARAM;
    memset(sum, 0, sizeof(*sum));
    const unsigned int frames = trackBytes / 4;
    sum->from = firstTrack ? 5 * kSectorFrames : 1;
    sum->to = lastTrack ? (frames > 5 * kSectorFrames ? frames - 5 * kSectorFrames : 0) : frames;
    return RESULT_OK;
}

TAVI_RESULT TAVI_CDDA_AccurateRipAdd(TAVI_CDDA_ACCURATERIP* sum, const void* data, unsigned int bytes) {
    if (!sum || (bytes && !data)) return RESULT_INVALID_PARAM;
    const unsigned char* p = static_cast<const unsigned char*>(data);
    while (bytes && sum->partialBytes) {
        sum->partial[sum->partialBytes++] = *p++;
        --bytes;
        if (sum->partialBytes == 4) {
            const unsigned char* q = sum->partial;
            addFrame(sum, static_cast<unsigned int>(q[0]) | (static_cast<unsigned int>(q[1]) << 8) |
                              (static_cast<unsigned int>(q[2]) << 16) | (static_cast<unsigned int>(q[3]) << 24));
            sum->partialBytes = 0;
        }
    }
    for (; bytes >= 4; bytes -= 4, p += 4) {
        // Little-endian on the disc; assembled so on any host.
        addFrame(sum, static_cast<unsigned int>(p[0]) | (static_cast<unsigned int>(p[1]) << 8) |
                          (static_cast<unsigned int>(p[2]) << 16) | (static_cast<unsigned int>(p[3]) << 24));
    }
    for (; bytes; --bytes) sum->partial[sum->partialBytes++] = *p++;
    return RESULT_OK;
}

}  // namespace TAVI
