/* The simulated CD drive's interface for the tests: the audio every
 * simulated disc carries, and the counters the simulator keeps.
 *
 * The simulator (cdsim.c, built as libcdsim.so and loaded with LD_PRELOAD)
 * answers the listing of /dev, open, close and the CD-ROM ioctls for the
 * drives its control file names. The control file is the one that the
 * environment variable TAVI_CDSIM_FILE names; it is read again when it
 * changed (checked whenever /dev is listed or a drive opened) or after
 * cdsim_reload, which also restarts the scripted faults and shifts. Lines
 * of key=value:
 *
 *   dev=cdrom,cdrom1,cdrw    entries of /dev, in this order (every one is a
 *                            drive the simulator serves)
 *   dev_fail=1               /dev cannot be listed
 *   open_fail=cdrom1,...     these drives cannot be opened (EACCES)
 *   status=4                 CDROM_DRIVE_STATUS answer (-1: the request fails);
 *   status.NAME=N            the same for one drive
 *   first=1                  number of the first track
 *   start=0                  block address of the first track
 *   tracks=L1,L2,Ld,...      track lengths in sectors; a 'd' makes a data track
 *   session2=N               track N begins a second session: the session gap
 *                            (11400 sectors) lies before it, the drive reports
 *                            a multisession disc
 *   toc_hdr=F,L              the header's first and last track numbers as given
 *   toc_lba=N:A,...          the block address reported for track N (170: lead-out)
 *   toc_fail=hdr|N           that request fails (N a track, 170 the lead-out)
 *   read_fail=K@S            the first K audio reads covering sector S fail
 *   bad=S,...                every audio read covering one of these sectors fails
 *   silence=A-B,...          sectors A to B - 1 hold digital silence
 *   jitter=J1,J2,...         read i is delivered shifted by Ji stereo frames
 *                            (the last value holds for later reads)
 *   jitter_random=SEED,MAX   every read shifted by a random -MAX..MAX frames
 *   speed_fail=1             CDROM_SELECT_SPEED fails
 *   clock=virtual            sleeps return at once and move the clock that
 *                            gettimeofday reports on by their length; that
 *                            clock stands still otherwise (from the system's
 *                            time when it was switched on)
 *   clock_offset_ms=N        that clock runs N ms ahead of the system's
 *   clock_advance_ms=N       move that clock on by N ms (from where the
 *                            last script left it)
 *
 * A read of sectors [a, a + n) shifted by j frames delivers the disc's bytes
 * from a * 2352 + 4 * j on: the neighbouring sectors' audio fills the edges.
 * Data sectors cannot be read as audio (EIO), and neither can sectors
 * outside every track (the session gap, the lead-out and beyond).
 *
 * A program that checks a drive's path before opening it sees a block
 * device (stat, lstat, their 64-bit and older __xstat forms: IDE CD-ROM
 * major 3), and realpath gives the path itself. CDROM_GET_CAPABILITY and
 * CDROMVOLREAD are answered as by an ordinary ATAPI drive; the SCSI
 * generic and IDE identify requests fail (EINVAL), so a ripping program
 * falls back to the CD-ROM ioctls.
 *
 * TAVI_CDSIM_REPORT, when set, names a file to which the counters are
 * written when the process ends ("opens=N closes=N double_closes=N
 * open_now=N"). */
#ifndef TAVI_CDSIM_H
#define TAVI_CDSIM_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The 32-bit sample pair of stereo frame f of the disc (absolute frame
 * number, 588 per sector from block address 0): a hash, so that no stretch
 * of audio repeats anywhere on a disc. */
static inline uint32_t cdsim_frame(int64_t f) {
    uint64_t x = (uint64_t)f * 0x9E3779B97F4A7C15ull + 0x632BE59BD9B4E019ull;
    x ^= x >> 31;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 29;
    return (uint32_t)(x >> 16);
}

/* Bytes [pos, pos + n) of the disc's audio, ignoring silence: little-endian
 * frames as above. */
static inline void cdsim_fill(int64_t pos, unsigned char* out, size_t n) {
    size_t i = 0;
    while (i < n) {
        int64_t p = pos + (int64_t)i;
        int64_t f = p >= 0 ? p / 4 : -((-p + 3) / 4);
        unsigned int b = (unsigned int)(p - f * 4);
        uint32_t v = cdsim_frame(f);
        for (; b < 4 && i < n; ++b, ++i) out[i] = (unsigned char)(v >> (8 * b));
    }
}

struct cdsim_stats {
    int opens;          /* simulated drives opened */
    int closes;         /* of those, closed */
    int double_closes;  /* close of a simulated descriptor already closed */
    int open_now;       /* simulated descriptors open at the moment */
    int stray_ioctls;   /* ioctls on a simulated descriptor already closed */
    int dir_opens;      /* listings of /dev */
    int dir_closes;
    int reads;          /* CDROMREADAUDIO requests */
    int failed_reads;
    int speed_sets;
    int last_speed;
    int status_queries;
};

/* Found with dlsym(RTLD_DEFAULT, ...) by a test running under the simulator. */
typedef const struct cdsim_stats* (*cdsim_stats_fn)(void);
/* The last reads: block address and sector count of read i of the
 * `max` most recent (oldest first); returns how many it stored. */
typedef int (*cdsim_read_log_fn)(unsigned int* lba, unsigned int* count, int max);
/* Zeroes the counters and the read log; closed simulated descriptors are
 * released (until then their numbers stay taken, so that a second close
 * can only ever meet the simulator). */
typedef void (*cdsim_reset_fn)(void);
/* The control file is read again before the next call the simulator answers. */
typedef void (*cdsim_reload_fn)(void);

#ifdef __cplusplus
}
#endif

#endif
