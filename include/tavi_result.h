// Result codes and the export marker shared by every public header.
//
// The numbers are part of the ABI shared with the host engine: they never
// change, and new codes take numbers that are not yet used.
#ifndef TAVI_RESULT_H
#define TAVI_RESULT_H

#define TAVI_EXPORT __attribute__((visibility("default")))
// Marks the private helpers of exported classes, which would otherwise be
// exported with their class.
#define TAVI_HIDDEN __attribute__((visibility("hidden")))

// Every function that returns a result code is marked so that an ignored
// failure is a compiler warning.
#define TAVI_NODISCARD [[nodiscard]]

typedef int TAVI_RESULT;

enum : int {
    RESULT_OK = 0,
    RESULT_CD_INIT_FAILED = 4,           // the CD-ROM layer cannot list "/dev"
    RESULT_CD_BAD_DEVICE = 5,            // no CD drive with that device path
    RESULT_CD_NO_TRACKS = 6,             // the disc has no tracks
    RESULT_CD_NOT_READY = 8,             // no disc ready in the drive
    RESULT_CD_READ_FAILED = 9,           // a CD request failed
    RESULT_FILE_BAD = 19,                // read beyond the window's end, or a stream error
    RESULT_SEEK_FAILED = 20,             // a seek that the file cannot make
    RESULT_END_OF_FILE = 21,             // the end of the data was reached
    RESULT_FILE_NOT_FOUND = 22,          // a file or library that cannot be opened; HTTP 404
    RESULT_BAD_FORMAT = 24,              // not a DLS collection, no instruments, unknown sample format
    RESULT_HTTP_ERROR = 25,              // unexpected HTTP status, too many redirects, no location
    RESULT_HTTP_ACCESS_DENIED = 26,      // HTTP 401 or 403
    RESULT_HTTP_PROXY_AUTH_REQUIRED = 27,// HTTP 407
    RESULT_HTTP_SERVER_ERROR = 28,       // HTTP 500 to 505
    RESULT_HTTP_TIMEOUT = 29,            // HTTP 408
    RESULT_UNSUPPORTED = 32,             // an "mms" network address
    RESULT_INVALID_PARAM = 36,           // invalid argument or index, null out pointer, missing symbol
    RESULT_OUT_OF_MEMORY = 40,           // allocation failed; any failure of a socket, thread, mutex or semaphore
    RESULT_NET_CONNECT_FAILED = 48,      // no connection within the time-out
    RESULT_NET_SOCKET_ERROR = 49,        // a socket send or receive failed
    RESULT_NET_HOST_NOT_FOUND = 50,      // a host name that does not resolve
    RESULT_NET_TLS_HANDSHAKE_FAILED = 51,// an "https" server's TLS handshake failed (it does not speak TLS, an alert)
    RESULT_NET_TLS_CERT_REJECTED = 52,   // an "https" server's certificate chain or name did not verify
    RESULT_NET_RESOURCE_CHANGED = 56,    // a resumed or ranged request got another version of the resource, or no range
    RESULT_TAG_NOT_FOUND = 67,           // no such tag; no metadata to hand out
};

#endif
