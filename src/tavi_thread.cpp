// Threads and time stamps (Part 6.2) and the library's millisecond clock and
// sleep (Part 6.4), which the file layer uses for every wait.
//
// Divisions, in order (new code goes into its division):
//   1. Millisecond clock and sleep.
#include "tavi_os.h"

// ---------------------------------------------------------------------------
// 1. Millisecond clock and sleep: the OS clock of Part 6.4 in milliseconds,
// so the values run from 0 to 4294967 and start again every 4294.967296 s.

TAVI_RESULT TAVI_Time_Get(unsigned int* ms) {
    TAVI_OS_Time_GetNs(ms);
    *ms /= 1000u;
    return RESULT_OK;
}

TAVI_RESULT TAVI_Time_Sleep(unsigned int ms) {
    // TAVI_OS_Time_Sleep always gives RESULT_OK; pass it on unchanged.
    return TAVI_OS_Time_Sleep(ms);
}
