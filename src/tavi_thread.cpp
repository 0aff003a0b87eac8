// Threads and time stamps, and the library's millisecond clock and
// sleep, which the file layer uses for every wait.
//
// Divisions, in order (new code goes into its division):
//   1. Millisecond clock and sleep.
#include "tavi_os.h"

// ---------------------------------------------------------------------------
// 1. Millisecond clock and sleep: the OS clock in milliseconds,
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
