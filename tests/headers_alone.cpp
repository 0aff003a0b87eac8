// Compiled with -pedantic -Werror as C++17 and C++20: the umbrella header
// alone must be enough for a host.
#include "tavi.h"

int taviHeadersAloneProbe() { return RESULT_OK; }
