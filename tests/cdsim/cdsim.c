/* The simulated CD drive: an LD_PRELOAD library that stands in for the
 * system calls the CD-ROM layer makes (listing /dev, open, close, ioctl),
 * for the drive names its control file gives. See cdsim.h for the control
 * file and the disc's audio.
 *
 * Simulated descriptors are real ones (opened on /dev/null), so that no
 * other part of the process can be handed the same number; a closed one
 * keeps its number until cdsim_reset, so that a second close of it meets
 * the simulator and is counted instead of closing someone else's file.
 *
 * Under a sanitizer the sanitizer's runtime must come first in LD_PRELOAD;
 * its interceptors then call these functions as "the real" ones. */
#define _GNU_SOURCE
#define _LARGEFILE64_SOURCE
#include "cdsim.h"

/* Callers may pass null where the prototypes say they must not; the
 * simulator forwards those to the real functions rather than crash first. */
#pragma GCC diagnostic ignored "-Wnonnull-compare"

#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/cdrom.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

/* Bounds the drive list and, separately, the open_fail and status.NAME lists; entries past it are
   dropped without a message. */
#define MAX_NAMES 16
#define MAX_TRACKS 99
#define MAX_LIST 1024
/* Counts closed descriptors too, since their entries stay until cdsim_reset. When the table is
   full, sim_open fails just as for a drive in open_fail. */
#define MAX_FDS 4096
/* The read log is a ring of this many entries, so the oldest reads are overwritten first. */
#define LOG_SIZE 8192
/* Bytes of audio in one sector: 588 stereo samples of 4 bytes. */
#define SECTOR 2352
/* Sectors that derive puts before the first track of the second session. They belong to no track,
   so an audio read that touches them fails. */
#define SESSION_GAP 11400

/* --- Real functions, looked up when first needed (a sanitizer's runtime
 * may call in before any constructor runs). */

typedef int (*open_fn)(const char*, int, ...);
typedef int (*openat_fn)(int, const char*, int, ...);
typedef int (*close_fn)(int);
typedef int (*ioctl_fn)(int, unsigned long, ...);
typedef DIR* (*opendir_fn)(const char*);
typedef struct dirent* (*readdir_fn)(DIR*);
typedef struct dirent64* (*readdir64_fn)(DIR*);
typedef int (*closedir_fn)(DIR*);
typedef int (*dirfd_fn)(DIR*);
typedef int (*gettimeofday_fn)(struct timeval*, void*);
typedef int (*nanosleep_fn)(const struct timespec*, struct timespec*);

/* RTLD_NEXT finds the definition that follows this library in the search order; a plain call would
   come back to the wrapper here. The message goes out through write, without stdio, before the
   abort. */
static void* real(const char* name) {
    void* f = dlsym(RTLD_NEXT, name);
    if (!f) {
        static const char msg[] = "cdsim: a real function is missing\n";
        (void)!write(2, msg, sizeof msg - 1);
        abort();
    }
    return f;
}
/* The # operator takes the name as written, so REAL(open_fn, open) looks up "open" even if open
   were itself a macro. */
#define REAL(type, name) ((type)real(#name))

/* --- The script. */

struct track {
    /* In sectors. */
    int length;
    /* Non-zero for a data track: its table-of-contents entry carries the data bit, and an audio
       read that touches it fails with EIO. */
    int data;
};

/* Sectors from a up to but not including b: silence=10-20 mutes sectors 10 to 19. */
struct range {
    long a, b;
};

/* The script in force. Each new reading clears it first, so a key the script leaves out falls back
   to its default instead of keeping the earlier value; the clock offset alone is carried over. */
struct config {
    char dev[MAX_NAMES][64];
    int ndev;
    int dev_fail;
    char open_fail[MAX_NAMES][64];
    int nopen_fail;
    int status;
    char status_name[MAX_NAMES][64];
    int status_value[MAX_NAMES];
    int nstatus;
    /* The number of tracks[0]; track number n is found at index n - first. */
    int first;
    long start;
    struct track tracks[MAX_TRACKS];
    int ntracks;
    /* The number, not the index, of the track that opens the second session; 0 for a disc with one
       session. */
    int session2;
    int hdr_set, hdr_first, hdr_last;
    /* Addresses to report for given track numbers in place of the derived ones. They alter the
       table-of-contents entries alone: reads and the multisession answer still go by track_start. */
    int lba_track[MAX_LIST];
    long lba_value[MAX_LIST];
    int nlba;
    int fail_hdr;
    int fail_entry; /* track number, 170 lead-out, 0 none */
    /* How many more reads covering read_fail_sector are to fail. With read_fail=2@500 the first
       two reads over sector 500 fail and the third succeeds. */
    int read_fail_left;
    long read_fail_sector;
    /* Sectors that fail on each read, unlike the counted fault above. */
    long bad[MAX_LIST];
    int nbad;
    struct range silence[MAX_LIST];
    int nsilence;
    /* Shifts of successive reads, in stereo samples of 4 bytes; see next_shift. */
    int jitter[MAX_LIST];
    int njitter;
    int jitter_random;
    uint64_t jitter_state;
    int jitter_max;
    int speed_fail;
    int virtual_clock;
    long long clock_offset_us;
    /* derived */
    long track_start[MAX_TRACKS + 1]; /* [ntracks] is the lead-out */
    /* Position in the jitter list. A new script clears it with the rest, so the list starts over. */
    int reads_since_load;
};

struct fdinfo {
    int fd;
    int drive; /* index into dev */
    int open;
};

/* Held while the script, the descriptor table, the directory slots and the read log are used. It
   is recursive so that a wrapper entered again on the thread that holds it does not deadlock. */
static pthread_mutex_t lock = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
static struct config cfg;
/* Setting this to 0 makes the next refresh read the control file even when its stat data has not
   changed. */
static int loaded;
static struct stat loaded_stat;
/* The virtual clock stands at the system's time of the moment it was
 * switched on (so the clock runs on without a jump) and moves only by the
 * sleeps: what a loop of sleeps sees does not depend on how loaded the
 * machine is. */
static long long frozen_us;
/* Entries 0 to nfds - 1 are in use, in the order of opening; a closed descriptor keeps its entry
   with open set to 0. */
static struct fdinfo fds[MAX_FDS];
static int nfds;
static struct cdsim_stats stats;
static unsigned int log_lba[LOG_SIZE], log_count[LOG_SIZE];
/* Reads since the last reset, counted on past LOG_SIZE; the next entry goes to log_total %
   LOG_SIZE. */
static long long log_total;

/* Handed to the program cast to DIR*, so just the wrappers below may be given it. The two entries
   are the storage behind what readdir and readdir64 return. */
struct fakedir {
    int magic;
    int next;
    struct dirent entry;
    struct dirent64 entry64;
};
#define DIR_MAGIC 0x43445349
/* A null slot is free, so at most 16 listings of /dev can be open at once. */
static struct fakedir* dirs[16];

/* Splits a comma-separated list. An empty name does not advance the count, so "sr0,,sr1" gives two
   names; a name longer than 63 bytes is cut to 63. */
static void split_names(const char* v, char names[][64], int* n) {
    *n = 0;
    while (*v && *n < MAX_NAMES) {
        const char* comma = strchr(v, ',');
        size_t len = comma ? (size_t)(comma - v) : strlen(v);
        if (len > 63) len = 63;
        memcpy(names[*n], v, len);
        names[*n][len] = '\0';
        if (len) ++*n;
        if (!comma) break;
        v = comma + 1;
    }
}

/* Lays the tracks end to end from cfg.start. With start 0, first 1, lengths 1000 and 2000 and
   session2=2, track 1 starts at 0, track 2 at 1000 + 11400 = 12400, and the lead-out is at 14400. */
static void derive(void) {
    long at = cfg.start;
    for (int i = 0; i < cfg.ntracks; ++i) {
        if (cfg.session2 && i + cfg.first == cfg.session2) at += SESSION_GAP;
        cfg.track_start[i] = at;
        at += cfg.tracks[i].length;
    }
    cfg.track_start[cfg.ntracks] = at;
}

/* Cuts the line at its first '=' in place. Lines without one and unknown keys are ignored. A
   repeated dev, open_fail or tracks line replaces the earlier list, while status.NAME, toc_lba,
   bad, silence and jitter lines add to theirs. */
static void parse_line(char* line) {
    char* eq = strchr(line, '=');
    if (!eq) return;
    *eq = '\0';
    const char* k = line;
    char* v = eq + 1;
    if (!strcmp(k, "dev")) {
        split_names(v, cfg.dev, &cfg.ndev);
    } else if (!strcmp(k, "dev_fail")) {
        cfg.dev_fail = atoi(v);
    } else if (!strcmp(k, "open_fail")) {
        split_names(v, cfg.open_fail, &cfg.nopen_fail);
    } else if (!strcmp(k, "status")) {
        cfg.status = atoi(v);
    } else if (!strncmp(k, "status.", 7) && cfg.nstatus < MAX_NAMES) {
        /* The drive's name follows the 7 characters of "status.": status.sr1=2 sets the status of
           sr1 alone. */
        snprintf(cfg.status_name[cfg.nstatus], 64, "%s", k + 7);
        cfg.status_value[cfg.nstatus++] = atoi(v);
    } else if (!strcmp(k, "first")) {
        cfg.first = atoi(v);
    } else if (!strcmp(k, "start")) {
        cfg.start = atol(v);
    } else if (!strcmp(k, "tracks")) {
        cfg.ntracks = 0;
        for (char* p = v; *p && cfg.ntracks < MAX_TRACKS;) {
            char* end;
            long len = strtol(p, &end, 10);
            cfg.tracks[cfg.ntracks].length = (int)len;
            /* The mark must follow the digits directly: "1000,2000d" is an audio track of 1000
               sectors and a data track of 2000. Other text up to the comma is skipped. */
            cfg.tracks[cfg.ntracks].data = *end == 'd';
            ++cfg.ntracks;
            while (*end && *end != ',') ++end;
            if (!*end) break;
            p = end + 1;
        }
    } else if (!strcmp(k, "session2")) {
        cfg.session2 = atoi(v);
    } else if (!strcmp(k, "toc_hdr")) {
        /* Takes effect when both numbers parse; otherwise the header still comes from the track
           list. */
        cfg.hdr_set = sscanf(v, "%d,%d", &cfg.hdr_first, &cfg.hdr_last) == 2;
    } else if (!strcmp(k, "toc_lba")) {
        for (char* p = v; *p && cfg.nlba < MAX_LIST;) {
            int t;
            long a;
            /* A pair that does not parse ends the list; the pairs before it stay in force. */
            if (sscanf(p, "%d:%ld", &t, &a) != 2) break;
            cfg.lba_track[cfg.nlba] = t;
            cfg.lba_value[cfg.nlba++] = a;
            char* comma = strchr(p, ',');
            if (!comma) break;
            p = comma + 1;
        }
    } else if (!strcmp(k, "toc_fail")) {
        if (!strcmp(v, "hdr"))
            cfg.fail_hdr = 1;
        else
            cfg.fail_entry = atoi(v);
    } else if (!strcmp(k, "read_fail")) {
        /* A value that does not parse completely leaves no fault behind. */
        if (sscanf(v, "%d@%ld", &cfg.read_fail_left, &cfg.read_fail_sector) != 2) cfg.read_fail_left = 0;
    } else if (!strcmp(k, "bad")) {
        for (char* p = v; *p && cfg.nbad < MAX_LIST;) {
            char* end;
            cfg.bad[cfg.nbad++] = strtol(p, &end, 10);
            if (*end != ',') break;
            p = end + 1;
        }
    } else if (!strcmp(k, "silence")) {
        for (char* p = v; *p && cfg.nsilence < MAX_LIST;) {
            long a, b;
            if (sscanf(p, "%ld-%ld", &a, &b) != 2) break;
            cfg.silence[cfg.nsilence].a = a;
            cfg.silence[cfg.nsilence++].b = b;
            char* comma = strchr(p, ',');
            if (!comma) break;
            p = comma + 1;
        }
    } else if (!strcmp(k, "jitter")) {
        for (char* p = v; *p && cfg.njitter < MAX_LIST;) {
            char* end;
            cfg.jitter[cfg.njitter++] = (int)strtol(p, &end, 10);
            if (*end != ',') break;
            p = end + 1;
        }
    } else if (!strcmp(k, "jitter_random")) {
        unsigned long long seed;
        if (sscanf(v, "%llu,%d", &seed, &cfg.jitter_max) == 2) {
            cfg.jitter_random = 1;
            /* The generator in next_shift would stay at zero for ever if it started there; the
               added 1 gives seed 0 a usable state. */
            cfg.jitter_state = seed * 0x9E3779B97F4A7C15ull + 1;
        }
    } else if (!strcmp(k, "speed_fail")) {
        cfg.speed_fail = atoi(v);
    } else if (!strcmp(k, "clock")) {
        cfg.virtual_clock = !strcmp(v, "virtual");
    } else if (!strcmp(k, "clock_offset_ms")) {
        /* Replaces the offset carried over from the last script, whereas clock_advance_ms adds to
           it. The advance is applied at each reading of the script, so cdsim_reload on an
           unchanged file makes the clock jump again. */
        cfg.clock_offset_us = atoll(v) * 1000;
    } else if (!strcmp(k, "clock_advance_ms")) {
        cfg.clock_offset_us += atoll(v) * 1000;
    }
}

/* Reads the control file again when it changed. Called with the lock held. */
static void refresh(void) {
    const char* path = getenv("TAVI_CDSIM_FILE");
    struct stat st;
    /* With no control file to be found, the first call sets defaults without any drive, so paths
       go to the real functions. If the file disappears later, the last script stays in force. */
    if (!path || stat(path, &st) != 0) {
        if (!loaded) {
            memset(&cfg, 0, sizeof cfg);
            cfg.status = CDS_DISC_OK;
            cfg.first = 1;
            loaded = 1;
        }
        return;
    }
    /* A rewrite is noticed by inode, size or modification time. One that leaves all three alike is
       missed; cdsim_reload forces the reading then. */
    if (loaded && st.st_ino == loaded_stat.st_ino && st.st_size == loaded_stat.st_size &&
        st.st_mtim.tv_sec == loaded_stat.st_mtim.tv_sec && st.st_mtim.tv_nsec == loaded_stat.st_mtim.tv_nsec)
        return;
    /* The real open is needed here: the wrapper would call refresh again, find the file still
       changed, and recurse without end. */
    int fd = REAL(open_fn, open)(path, O_RDONLY | O_CLOEXEC);
    /* loaded_stat is not updated on this path, so the next call tries again while the old script
       stays in force. */
    if (fd < 0) return;
    /* Static to keep a megabyte off the caller's stack; the lock keeps two threads from sharing
       it. Text past its end is ignored. */
    static char text[1 << 20];
    size_t n = 0;
    ssize_t got;
    while (n < sizeof text - 1 && (got = read(fd, text + n, sizeof text - 1 - n)) > 0) n += (size_t)got;
    REAL(close_fn, close)(fd);
    text[n] = '\0';
    /* The clock keeps running across scripts: a script that sets no
     * offset keeps the time the last one reached. */
    long long offset = cfg.clock_offset_us;
    const int was_virtual = cfg.virtual_clock;
    /* This also restarts the jitter list and the count of failing reads. */
    memset(&cfg, 0, sizeof cfg);
    cfg.status = CDS_DISC_OK;
    cfg.first = 1;
    cfg.clock_offset_us = offset;
    /* strtok keeps one hidden position, so parse_line must not use it; it splits its lists with
       strchr and strtol instead. */
    for (char* line = strtok(text, "\n"); line; line = strtok(NULL, "\n")) parse_line(line);
    /* The time is taken only on the change from running to virtual. Between two virtual scripts
       frozen_us stays as it is, so the time reached so far is kept. */
    if (cfg.virtual_clock && !was_virtual) {
        struct timeval now;
        if (REAL(gettimeofday_fn, gettimeofday)(&now, NULL) == 0)
            frozen_us = (long long)now.tv_sec * 1000000 + now.tv_usec;
    }
    /* Done after the last line, so that the script may give start, first, tracks and session2 in
       whatever order. */
    derive();
    loaded = 1;
    /* This stat was taken before the file was read, so a change made during the reading still
       shows as a difference at the next call. */
    loaded_stat = st;
}

/* --- Descriptors. */

static int drive_of_path(const char* path) {
    if (!path || strncmp(path, "/dev/", 5) != 0) return -1;
    /* The rest of the path must match exactly; another spelling of the same place, such as one
       with "..", goes to the real system. */
    for (int i = 0; i < cfg.ndev; ++i)
        if (!strcmp(path + 5, cfg.dev[i])) return i;
    return -1;
}

static struct fdinfo* find_fd(int fd) {
    /* Closed descriptors are found as well, so callers must look at the open field. */
    for (int i = nfds - 1; i >= 0; --i)
        if (fds[i].fd == fd) return &fds[i];
    return NULL;
}

static int name_listed(char names[][64], int n, const char* name) {
    for (int i = 0; i < n; ++i)
        if (!strcmp(names[i], name)) return 1;
    return 0;
}

/* Returns -2 when the path is not a simulated drive. */
static int sim_open(const char* path) {
    /* Opens of paths that are not drives pass through here too, so a changed script takes effect
       at the next open of whatever file. */
    pthread_mutex_lock(&lock);
    refresh();
    int drive = drive_of_path(path);
    if (drive < 0) {
        pthread_mutex_unlock(&lock);
        return -2;
    }
    if (name_listed(cfg.open_fail, cfg.nopen_fail, cfg.dev[drive]) || nfds == MAX_FDS) {
        pthread_mutex_unlock(&lock);
        errno = EACCES;
        return -1;
    }
    int fd = REAL(open_fn, open)("/dev/null", O_RDONLY | O_CLOEXEC);
    /* Only a descriptor that was really obtained is recorded and counted; otherwise the -1 of the
       real open is passed on. */
    if (fd >= 0) {
        fds[nfds].fd = fd;
        fds[nfds].drive = drive;
        fds[nfds].open = 1;
        ++nfds;
        ++stats.opens;
        ++stats.open_now;
    }
    pthread_mutex_unlock(&lock);
    return fd;
}

/* The flags have no effect on a simulated drive: its descriptor is always opened read-only on
   /dev/null. */
int open(const char* path, int flags, ...) {
    mode_t mode = 0;
    /* The caller passes a mode only with these flags, so it must not be read otherwise. The bare
       __O_TMPFILE bit is tested because O_TMPFILE also contains O_DIRECTORY and would match every
       open of a directory. */
    if (flags & (O_CREAT | __O_TMPFILE)) {
        va_list ap;
        va_start(ap, flags);
        mode = va_arg(ap, mode_t);
        va_end(ap);
    }
    int fd = sim_open(path);
    if (fd != -2) return fd;
    return REAL(open_fn, open)(path, flags, mode);
}

/* Programs built for 64-bit file offsets link to this symbol instead of open, so it needs a
   wrapper of its own. */
int open64(const char* path, int flags, ...) {
    mode_t mode = 0;
    if (flags & (O_CREAT | __O_TMPFILE)) {
        va_list ap;
        va_start(ap, flags);
        mode = va_arg(ap, mode_t);
        va_end(ap);
    }
    int fd = sim_open(path);
    if (fd != -2) return fd;
    return REAL(open_fn, open64)(path, flags, mode);
}

/* Entry that glibc's fortified headers call for an open without a mode; __open64_2 is its 64-bit
   counterpart. */
int __open_2(const char* path, int flags) {
    int fd = sim_open(path);
    if (fd != -2) return fd;
    return REAL(open_fn, open)(path, flags);
}

int __open64_2(const char* path, int flags) {
    int fd = sim_open(path);
    if (fd != -2) return fd;
    return REAL(open_fn, open64)(path, flags);
}

int openat(int dirfd, const char* path, int flags, ...) {
    mode_t mode = 0;
    if (flags & (O_CREAT | __O_TMPFILE)) {
        va_list ap;
        va_start(ap, flags);
        mode = va_arg(ap, mode_t);
        va_end(ap);
    }
    /* For an absolute path dirfd has no meaning, so the path alone decides. A relative path goes
       to the real function, even when dirfd stands for /dev. */
    if (path && path[0] == '/') {
        int fd = sim_open(path);
        if (fd != -2) return fd;
    }
    return REAL(openat_fn, openat)(dirfd, path, flags, mode);
}

int openat64(int dirfd, const char* path, int flags, ...) {
    mode_t mode = 0;
    if (flags & (O_CREAT | __O_TMPFILE)) {
        va_list ap;
        va_start(ap, flags);
        mode = va_arg(ap, mode_t);
        va_end(ap);
    }
    if (path && path[0] == '/') {
        int fd = sim_open(path);
        if (fd != -2) return fd;
    }
    return REAL(openat_fn, openat64)(dirfd, path, flags, mode);
}

/* For a simulated descriptor the first close succeeds and later ones get EBADF and are counted;
   the real close is left to cdsim_reset. */
int close(int fd) {
    pthread_mutex_lock(&lock);
    struct fdinfo* info = find_fd(fd);
    if (info) {
        /* The number stays taken (see the top of the file). */
        int was_open = info->open;
        if (was_open) {
            info->open = 0;
            ++stats.closes;
            --stats.open_now;
        } else {
            ++stats.double_closes;
        }
        pthread_mutex_unlock(&lock);
        if (was_open) return 0;
        errno = EBADF;
        return -1;
    }
    pthread_mutex_unlock(&lock);
    return REAL(close_fn, close)(fd);
}

/* --- The drive paths as block devices: a program that checks what a path
 * is before it opens it (stat, lstat and the older __xstat entries of
 * glibc, realpath) sees each simulated drive as an IDE CD-ROM, block
 * device major 3, minor the drive's place in the list. */

typedef int (*stat_fn)(const char*, struct stat*);
typedef int (*stat64_fn)(const char*, struct stat64*);
typedef int (*xstat_fn)(int, const char*, struct stat*);
typedef int (*xstat64_fn)(int, const char*, struct stat64*);
typedef char* (*realpath_fn)(const char*, char*);

/* The drive a path names, or -1; never reads the control file for a path
 * outside /dev (the control file's own stat comes through here). */
static int drive_of_stat_path(const char* path) {
    if (!path || strncmp(path, "/dev/", 5) != 0) return -1;
    pthread_mutex_lock(&lock);
    refresh();
    int drive = drive_of_path(path);
    pthread_mutex_unlock(&lock);
    return drive;
}

/* A macro, because struct stat and struct stat64 are distinct types with the same field names. The
   inode differs from drive to drive, so two drives do not look like one file. */
#define FILL_DRIVE_STAT(st, drive)                                  \
    do {                                                            \
        memset((st), 0, sizeof *(st));                              \
        (st)->st_mode = S_IFBLK | 0660;                             \
        (st)->st_rdev = makedev(3, (unsigned int)(drive));          \
        (st)->st_ino = (ino_t)(1000 + (drive));                     \
        (st)->st_nlink = 1;                                         \
        (st)->st_blksize = 2048;                                    \
    } while (0)

int stat(const char* path, struct stat* st) {
    int drive = drive_of_stat_path(path);
    if (drive < 0 || !st) return REAL(stat_fn, stat)(path, st);
    FILL_DRIVE_STAT(st, drive);
    return 0;
}

/* Same answer as stat, as a simulated drive is no symbolic link. */
int lstat(const char* path, struct stat* st) {
    int drive = drive_of_stat_path(path);
    if (drive < 0 || !st) return REAL(stat_fn, lstat)(path, st);
    FILL_DRIVE_STAT(st, drive);
    return 0;
}

int stat64(const char* path, struct stat64* st) {
    int drive = drive_of_stat_path(path);
    if (drive < 0 || !st) return REAL(stat64_fn, stat64)(path, st);
    FILL_DRIVE_STAT(st, drive);
    return 0;
}

int lstat64(const char* path, struct stat64* st) {
    int drive = drive_of_stat_path(path);
    if (drive < 0 || !st) return REAL(stat64_fn, lstat64)(path, st);
    FILL_DRIVE_STAT(st, drive);
    return 0;
}

/* The version says which struct layout the caller was built for; it is just handed on to the real
   function. */
int __xstat(int version, const char* path, struct stat* st) {
    int drive = drive_of_stat_path(path);
    if (drive < 0 || !st) return REAL(xstat_fn, __xstat)(version, path, st);
    FILL_DRIVE_STAT(st, drive);
    return 0;
}

int __lxstat(int version, const char* path, struct stat* st) {
    int drive = drive_of_stat_path(path);
    if (drive < 0 || !st) return REAL(xstat_fn, __lxstat)(version, path, st);
    FILL_DRIVE_STAT(st, drive);
    return 0;
}

int __xstat64(int version, const char* path, struct stat64* st) {
    int drive = drive_of_stat_path(path);
    if (drive < 0 || !st) return REAL(xstat64_fn, __xstat64)(version, path, st);
    FILL_DRIVE_STAT(st, drive);
    return 0;
}

int __lxstat64(int version, const char* path, struct stat64* st) {
    int drive = drive_of_stat_path(path);
    if (drive < 0 || !st) return REAL(xstat64_fn, __lxstat64)(version, path, st);
    FILL_DRIVE_STAT(st, drive);
    return 0;
}

/* A drive's path is its own real path (it is no link). */
char* realpath(const char* path, char* resolved) {
    if (drive_of_stat_path(path) < 0) return REAL(realpath_fn, realpath)(path, resolved);
    size_t n = strlen(path) + 1;
    /* As with the C library's realpath, a null buffer means a result from malloc that the caller
       frees. */
    char* out = resolved ? resolved : (char*)malloc(n > PATH_MAX ? n : PATH_MAX);
    if (!out) {
        errno = ENOMEM;
        return NULL;
    }
    memcpy(out, path, n);
    return out;
}

/* --- The disc. */

static int track_index_of(long lba) {
    /* The result is an index, not a track number. It is -1 before the first track, in the gap
       between sessions and from the lead-out on. */
    for (int i = 0; i < cfg.ntracks; ++i)
        if (lba >= cfg.track_start[i] && lba < cfg.track_start[i] + cfg.tracks[i].length) return i;
    return -1;
}

static int silent(long sector) {
    for (int i = 0; i < cfg.nsilence; ++i)
        if (sector >= cfg.silence[i].a && sector < cfg.silence[i].b) return 1;
    return 0;
}

/* Writes the disc's audio from byte position pos, then blanks the silent sectors run by run.
   Jitter can put pos inside a sector: from 23528, 4704 bytes are handled as 2344 of sector 10,
   2352 of sector 11 and 8 of sector 12. */
static void fill_audio(int64_t pos, unsigned char* out, size_t n) {
    cdsim_fill(pos, out, n);
    if (!cfg.nsilence) return;
    for (size_t i = 0; i < n;) {
        int64_t p = pos + (int64_t)i;
        /* Rounds down for negative positions too, where C's division would round towards zero:
           byte -4 lies in sector -1, not 0. */
        long sector = (long)(p >= 0 ? p / SECTOR : -((-p + SECTOR - 1) / SECTOR));
        size_t run = (size_t)((int64_t)(sector + 1) * SECTOR - p);
        if (run > n - i) run = n - i;
        if (silent(sector)) memset(out + i, 0, run);
        i += run;
    }
}

/* Shift of the next read, in stereo samples. With jitter=0,5,-3 the reads get 0, 5, -3 and then -3
   for good. Random jitter takes precedence over the list. */
static int next_shift(void) {
    int i = cfg.reads_since_load++;
    if (cfg.jitter_random) {
        /* A xorshift generator: the same seed gives the same shifts on each run, so a failing test
           can be repeated. */
        uint64_t s = cfg.jitter_state;
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        cfg.jitter_state = s;
        uint32_t r = (uint32_t)(s >> 16);
        /* Maps to -jitter_max up to jitter_max: a maximum of 3 takes r % 7, which is 0 to 6, and
           subtracts 3. */
        return (int)(r % (uint32_t)(2 * cfg.jitter_max + 1)) - cfg.jitter_max;
    }
    if (!cfg.njitter) return 0;
    return cfg.jitter[i < cfg.njitter ? i : cfg.njitter - 1];
}

static void to_msf(long lba, struct cdrom_msf0* msf) {
    /* Disc time counts from two seconds (150 frames of 1/75 s) before address 0. Address 4350
       becomes 4500, which is 1 minute, 0 seconds, 0 frames. */
    long x = lba + 150;
    msf->minute = (unsigned char)(x / (60 * 75));
    msf->second = (unsigned char)((x / 75) % 60);
    msf->frame = (unsigned char)(x % 75);
}

static int drive_status(int drive) {
    /* A status given for this drive by name goes before the general one. */
    for (int i = 0; i < cfg.nstatus; ++i)
        if (!strcmp(cfg.status_name[i], cfg.dev[drive])) return cfg.status_value[i];
    return cfg.status;
}

static int fail(int e) {
    errno = e;
    return -1;
}

/* Answers one request with the lock held by the caller. Depending on the request, arg is a plain
   number or the address of the caller's struct. */
static int sim_ioctl(struct fdinfo* info, unsigned long request, unsigned long arg) {
    /* Drive requests do not look for a changed file. A new script reaches them after an open, a
       stat of a /dev path or a listing of /dev has read it, or after cdsim_reload. */
    if (!loaded) refresh();
    if (!info->open) {
        ++stats.stray_ioctls;
        return fail(EBADF);
    }
    /* With another status than CDS_DISC_OK, the table of contents, the session query and audio
       reads fail with EIO. */
    const int disc = drive_status(info->drive) == CDS_DISC_OK;
    switch (request) {
    case CDROM_DRIVE_STATUS: {
        ++stats.status_queries;
        int s = drive_status(info->drive);
        /* A negative status in the script makes the query itself fail. */
        return s < 0 ? fail(EIO) : s;
    }
    case CDROM_SELECT_SPEED:
        ++stats.speed_sets;
        /* Noted before the outcome is decided, so a test sees the speed asked for even when
           speed_fail refuses it. */
        stats.last_speed = (int)arg;
        return cfg.speed_fail ? fail(EIO) : 0;
    case CDROM_GET_CAPABILITY:
        return CDC_CD_R | CDC_PLAY_AUDIO | CDC_SELECT_SPEED | CDC_MULTI_SESSION | CDC_DRIVE_STATUS;
    case CDROMVOLREAD: {
        struct cdrom_volctrl* v = (struct cdrom_volctrl*)arg;
        v->channel0 = v->channel1 = 255;
        v->channel2 = v->channel3 = 0;
        return 0;
    }
    case CDROMREADTOCHDR: {
        struct cdrom_tochdr* h = (struct cdrom_tochdr*)arg;
        if (!disc || cfg.fail_hdr) return fail(EIO);
        /* These numbers are not checked against the track list, so a script can give a header that
           contradicts the disc. */
        if (cfg.hdr_set) {
            h->cdth_trk0 = (unsigned char)cfg.hdr_first;
            h->cdth_trk1 = (unsigned char)cfg.hdr_last;
        } else {
            if (!cfg.ntracks) return fail(EIO);
            h->cdth_trk0 = (unsigned char)cfg.first;
            h->cdth_trk1 = (unsigned char)(cfg.first + cfg.ntracks - 1);
        }
        return 0;
    }
    case CDROMREADTOCENTRY: {
        struct cdrom_tocentry* e = (struct cdrom_tocentry*)arg;
        if (!disc) return fail(EIO);
        int t = e->cdte_track;
        if (cfg.fail_entry && t == cfg.fail_entry) return fail(EIO);
        long lba;
        int data = 0;
        if (t == CDROM_LEADOUT) {
            lba = cfg.track_start[cfg.ntracks];
        } else {
            int i = t - cfg.first;
            /* Numbers past the script's tracks (a header made up by
             * toc_hdr) are answered with addresses past the lead-out. */
            if (t < 1 || t > 99 || i < 0) return fail(EINVAL);
            /* With tracks 1 and 2 scripted, track 3 is put 75 sectors past the lead-out and track
               4 150 sectors past it. */
            lba = i < cfg.ntracks ? cfg.track_start[i] : cfg.track_start[cfg.ntracks] + (i - cfg.ntracks + 1) * 75;
            data = i < cfg.ntracks && cfg.tracks[i].data;
        }
        /* Applies to the lead-out as well, under number 170. When a number is listed twice, the
           later pair wins. */
        for (int k = 0; k < cfg.nlba; ++k)
            if (cfg.lba_track[k] == t) lba = cfg.lba_value[k];
        e->cdte_adr = 1;
        e->cdte_ctrl = data ? CDROM_DATA_TRACK : 0;
        e->cdte_datamode = 0;
        if (e->cdte_format == CDROM_LBA)
            e->cdte_addr.lba = (int)lba;
        else
            to_msf(lba, &e->cdte_addr.msf);
        return 0;
    }
    case CDROMMULTISESSION: {
        struct cdrom_multisession* m = (struct cdrom_multisession*)arg;
        if (!disc) return fail(EIO);
        int i = cfg.session2 - cfg.first;
        /* The second session must start after the first track and within the list; otherwise the
           answer is xa_flag 0, a disc with a single session. */
        if (cfg.session2 && i > 0 && i < cfg.ntracks) {
            m->xa_flag = 1;
            if (m->addr_format == CDROM_LBA)
                m->addr.lba = (int)cfg.track_start[i];
            else
                to_msf(cfg.track_start[i], &m->addr.msf);
        } else {
            m->xa_flag = 0;
            m->addr.lba = 0;
        }
        return 0;
    }
    case CDROMREADAUDIO: {
        struct cdrom_read_audio* r = (struct cdrom_read_audio*)arg;
        /* Counted and logged before the checks, so failed reads show up in both. */
        ++stats.reads;
        log_lba[log_total % LOG_SIZE] = (unsigned int)r->addr.lba;
        log_count[log_total % LOG_SIZE] = (unsigned int)r->nframes;
        ++log_total;
        /* An address in another format turns into -1, which the range check below refuses. */
        const long first = r->addr_format == CDROM_LBA ? r->addr.lba : -1;
        const long count = r->nframes;
        int error = 0;
        if (!disc) error = EIO;
        /* Comes after the disc check, so a malformed request gets EINVAL even without a disc. At
           most 75 sectors, one second of audio, are read at once. */
        if (first < 0 || count < 0 || count > 75) error = EINVAL;
        /* Each sector must lie in an audio track and not be bad. One that fails makes the whole
           read fail, with nothing written to the buffer. */
        for (long s = first; !error && s < first + count; ++s) {
            int t = track_index_of(s);
            if (t < 0 || cfg.tracks[t].data) error = EIO;
            for (int k = 0; k < cfg.nbad; ++k)
                if (cfg.bad[k] == s) error = EIO;
        }
        /* Looked at only when the read would otherwise succeed, so a read that fails for another
           reason does not use up the count. */
        if (!error && cfg.read_fail_left > 0 && cfg.read_fail_sector >= first &&
            cfg.read_fail_sector < first + count) {
            --cfg.read_fail_left;
            error = EIO;
        }
        if (error) {
            ++stats.failed_reads;
            return fail(error);
        }
        /* Reached by successful reads alone, so a failed one does not take a step in the jitter
           list. */
        int shift = next_shift();
        /* A shift moves the data, not the address that was checked: sector 10 with shift 5 is read
           from byte 23520 + 20 = 23540. */
        fill_audio((int64_t)first * SECTOR + 4 * (int64_t)shift, r->buf, (size_t)count * SECTOR);
        return 0;
    }
    default:
        return fail(EINVAL);
    }
}

int ioctl(int fd, unsigned long request, ...) {
    va_list ap;
    va_start(ap, request);
    /* On Linux an unsigned long is as wide as a pointer, so this one type carries both the numbers
       and the addresses that requests take. */
    unsigned long arg = va_arg(ap, unsigned long);
    va_end(ap);
    pthread_mutex_lock(&lock);
    struct fdinfo* info = find_fd(fd);
    if (info) {
        int r = sim_ioctl(info, request, arg);
        /* Kept across the unlock, so that the caller sees the error the simulator chose. */
        int e = errno;
        pthread_mutex_unlock(&lock);
        errno = e;
        return r;
    }
    pthread_mutex_unlock(&lock);
    return REAL(ioctl_fn, ioctl)(fd, request, arg);
}

/* --- The listing of /dev. */

static struct fakedir* as_fake(DIR* d) {
    /* Compares addresses without looking inside, since the handle may be a real DIR whose layout
       is not ours. */
    for (int i = 0; i < 16; ++i)
        if (dirs[i] && (DIR*)dirs[i] == d) return dirs[i];
    return NULL;
}

DIR* opendir(const char* path) {
    /* The listing holds the scripted drives and nothing else of the real /dev; a script without
       drives gives an empty one. */
    if (path && (!strcmp(path, "/dev") || !strcmp(path, "/dev/"))) {
        pthread_mutex_lock(&lock);
        refresh();
        if (cfg.dev_fail) {
            pthread_mutex_unlock(&lock);
            errno = EACCES;
            return NULL;
        }
        for (int i = 0; i < 16; ++i) {
            if (dirs[i]) continue;
            dirs[i] = (struct fakedir*)calloc(1, sizeof(struct fakedir));
            if (!dirs[i]) break;
            dirs[i]->magic = DIR_MAGIC;
            ++stats.dir_opens;
            DIR* d = (DIR*)dirs[i];
            pthread_mutex_unlock(&lock);
            return d;
        }
        pthread_mutex_unlock(&lock);
        /* Reported when the 16 slots are taken and also when the allocation fails. */
        errno = EMFILE;
        return NULL;
    }
    return REAL(opendir_fn, opendir)(path);
}

static const char* next_name(struct fakedir* d) {
    /* The position is an index into the current script, so a script read in the middle of a
       listing changes which names are still to come. */
    if (d->next >= cfg.ndev) return NULL;
    return cfg.dev[d->next++];
}

struct dirent* readdir(DIR* dir) {
    pthread_mutex_lock(&lock);
    struct fakedir* d = as_fake(dir);
    if (d) {
        const char* name = next_name(d);
        struct dirent* e = NULL;
        if (name) {
            memset(&d->entry, 0, sizeof d->entry);
            d->entry.d_ino = (ino_t)(d->next + 100);
            d->entry.d_reclen = sizeof d->entry;
            d->entry.d_type = DT_BLK;
            snprintf(d->entry.d_name, sizeof d->entry.d_name, "%s", name);
            e = &d->entry;
        }
        /* The entry lives in the handle: the next readdir overwrites it and closedir frees it.
           Null marks the end of the listing. */
        pthread_mutex_unlock(&lock);
        return e;
    }
    pthread_mutex_unlock(&lock);
    return REAL(readdir_fn, readdir)(dir);
}

/* Has its own entry buffer but shares the position with readdir, so mixed calls continue one
   listing. */
struct dirent64* readdir64(DIR* dir) {
    pthread_mutex_lock(&lock);
    struct fakedir* d = as_fake(dir);
    if (d) {
        const char* name = next_name(d);
        struct dirent64* e = NULL;
        if (name) {
            memset(&d->entry64, 0, sizeof d->entry64);
            d->entry64.d_ino = (ino64_t)(d->next + 100);
            d->entry64.d_reclen = sizeof d->entry64;
            d->entry64.d_type = DT_BLK;
            snprintf(d->entry64.d_name, sizeof d->entry64.d_name, "%s", name);
            e = &d->entry64;
        }
        pthread_mutex_unlock(&lock);
        return e;
    }
    pthread_mutex_unlock(&lock);
    return REAL(readdir64_fn, readdir64)(dir);
}

int closedir(DIR* dir) {
    pthread_mutex_lock(&lock);
    for (int i = 0; i < 16; ++i) {
        if (dirs[i] && (DIR*)dirs[i] == dir) {
            free(dirs[i]);
            dirs[i] = NULL;
            ++stats.dir_closes;
            pthread_mutex_unlock(&lock);
            return 0;
        }
    }
    pthread_mutex_unlock(&lock);
    return REAL(closedir_fn, closedir)(dir);
}

int dirfd(DIR* dir) {
    pthread_mutex_lock(&lock);
    struct fakedir* d = as_fake(dir);
    pthread_mutex_unlock(&lock);
    if (d) {
        /* No descriptor stands behind a simulated listing, so there is none to give. */
        errno = ENOTSUP;
        return -1;
    }
    return REAL(dirfd_fn, dirfd)(dir);
}

/* --- The clock. */

int gettimeofday(struct timeval* tv, void* tz) {
    int r = REAL(gettimeofday_fn, gettimeofday)(tv, tz);
    if (r == 0 && tv) {
        pthread_mutex_lock(&lock);
        long long offset = cfg.clock_offset_us;
        int virtual_clock = cfg.virtual_clock;
        pthread_mutex_unlock(&lock);
        long long base = (long long)tv->tv_sec * 1000000 + tv->tv_usec;
        /* The real time just fetched is discarded here; the offset, which grows with each virtual
           sleep, is what moves the clock. */
        if (virtual_clock) base = frozen_us;
        long long us = base + offset;
        tv->tv_sec = (time_t)(us / 1000000);
        tv->tv_usec = (suseconds_t)(us % 1000000);
    }
    return r;
}

int nanosleep(const struct timespec* request, struct timespec* remaining) {
    pthread_mutex_lock(&lock);
    int virtual_clock = cfg.virtual_clock;
    /* Returns at once and moves the clock by the time asked for: 1.5 s adds 1500000. Parts below a
       microsecond are dropped. */
    if (virtual_clock && request) cfg.clock_offset_us += (long long)request->tv_sec * 1000000 + request->tv_nsec / 1000;
    pthread_mutex_unlock(&lock);
    if (virtual_clock) return 0;
    /* The system's time passes during a real sleep, so the offset stays as it is. */
    return REAL(nanosleep_fn, nanosleep)(request, remaining);
}

/* --- What the tests ask. */

const struct cdsim_stats* cdsim_stats(void) { return &stats; }

/* Copies the latest reads, oldest of them first, and returns how many. After 10000 reads with max
   100 it takes reads 9900 to 9999, which lie in slots 1708 to 1807. */
int cdsim_read_log(unsigned int* lba, unsigned int* count, int max) {
    pthread_mutex_lock(&lock);
    long long n = log_total < LOG_SIZE ? log_total : LOG_SIZE;
    if (n > max) n = max;
    for (long long i = 0; i < n; ++i) {
        long long k = log_total - n + i;
        lba[i] = log_lba[k % LOG_SIZE];
        count[i] = log_count[k % LOG_SIZE];
    }
    pthread_mutex_unlock(&lock);
    return (int)n;
}

void cdsim_reload(void) {
    pthread_mutex_lock(&lock);
    loaded = 0;
    pthread_mutex_unlock(&lock);
}

/* Starts the counts and the read log afresh for the next test; the script and the clock are left
   alone. */
void cdsim_reset(void) {
    pthread_mutex_lock(&lock);
    int kept = 0;
    for (int i = 0; i < nfds; ++i) {
        /* Open descriptors move to the front of the table in their old order. Closed ones are now
           really closed, after which the system may hand out their numbers again. */
        if (fds[i].open)
            fds[kept++] = fds[i];
        else
            REAL(close_fn, close)(fds[i].fd);
    }
    nfds = kept;
    /* Descriptors open now count as opened since the reset, so that
     * opens and closes still pair up. */
    int open_now = stats.open_now;
    memset(&stats, 0, sizeof stats);
    stats.open_now = open_now;
    stats.opens = open_now;
    /* Enough to empty the log, as cdsim_read_log goes by this count and not by the contents of the
       slots. */
    log_total = 0;
    pthread_mutex_unlock(&lock);
}

/* Runs when the library is unloaded or the process exits normally, so that a test can check a
   program's descriptor use from outside. The counts are those since the last cdsim_reset. */
__attribute__((destructor)) static void report(void) {
    const char* path = getenv("TAVI_CDSIM_REPORT");
    if (!path) return;
    int fd = REAL(open_fn, open)(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return;
    char text[256];
    int n = snprintf(text, sizeof text, "opens=%d closes=%d double_closes=%d open_now=%d stray_ioctls=%d\n",
                     stats.opens, stats.closes, stats.double_closes, stats.open_now, stats.stray_ioctls);
    (void)!write(fd, text, (size_t)n);
    REAL(close_fn, close)(fd);
}
