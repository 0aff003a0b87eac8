// The one header a host needs: every exported interface of the library.
#ifndef TAVI_H
#define TAVI_H

#include "tavi_result.h"
#include "tavi_list.h"
#include "tavi_os.h"
#include "tavi_memory.h"
#include "tavi_string.h"
#include "tavi_thread.h"
#include "tavi_metadata.h"
#include "tavi_file.h"
#include "tavi_os_cdda.h"
#include "tavi_file_cdda.h"
#include "tavi_cdda_ids.h"
#include "tavi_net.h"
#include "tavi_file_net.h"
#include "tavi_codec.h"
#include "tavi_tls.h"

#endif
