/** @file
 * kiv: every public header of the library. */
#ifndef KIV_H
#define KIV_H

#include "kiv_allocator.h"
#include "kiv_atomic.h"
#include "kiv_dir.h"
#include "kiv_dso.h"
#include "kiv_env.h"
#include "kiv_errno.h"
#include "kiv_escape.h"
#include "kiv_filepath.h"
#include "kiv_files.h"
#include "kiv_fnmatch.h"
#include "kiv_format.h"
#include "kiv_general.h"
#include "kiv_getopt.h"
#include "kiv_hash.h"
#include "kiv_linereader.h"
#include "kiv_mmap.h"
#include "kiv_network.h"
#include "kiv_password.h"
#include "kiv_pipes.h"
#include "kiv_poll.h"
#include "kiv_pools.h"
#include "kiv_proc.h"
#include "kiv_proc_mutex.h"
#include "kiv_random.h"
#include "kiv_shm.h"
#include "kiv_skiplist.h"
#include "kiv_start.h"
#include "kiv_strings.h"
#include "kiv_strnatcmp.h"
#include "kiv_tables.h"
#include "kiv_tempfile.h"
#include "kiv_thread_cond.h"
#include "kiv_thread_mutex.h"
#include "kiv_thread_rwlock.h"
#include "kiv_threads.h"
#include "kiv_time.h"
#include "kiv_user.h"
#include "kiv_utf8.h"
/* The Windows-specific declarations bring in <windows.h>. */
#if defined(_WIN32)
#include "kiv_win32.h"
#endif

#endif /* KIV_H */
