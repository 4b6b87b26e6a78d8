/*
 * Gives the core headers a common base: forward-declared struct types, two handler signatures and
 * the shared return codes, followed by the headers themselves. Those declarations must stay above
 * the include list, because a header such as trv_connection.h includes this one back, finds the
 * guard set and sees only what came before it. Incomplete types suffice there for pointers, not
 * for members held by value.
 */
#ifndef TRV_CORE_H_INCLUDED
#define TRV_CORE_H_INCLUDED

#include "trv_config.h"

extern "C" {

typedef struct trv_module_s trv_module_t;
typedef struct trv_conf_s trv_conf_t;
typedef struct trv_cycle_s trv_cycle_t;
typedef struct trv_pool_s trv_pool_t;
typedef struct trv_chain_s trv_chain_t;
typedef struct trv_log_s trv_log_t;
typedef struct trv_open_file_s trv_open_file_t;
typedef struct trv_command_s trv_command_t;
typedef struct trv_file_s trv_file_t;
typedef struct trv_event_s trv_event_t;
typedef struct trv_connection_s trv_connection_t;
typedef struct trv_listening_s trv_listening_t;
typedef struct trv_buf_s trv_buf_t;

typedef void (*trv_event_handler_pt)(trv_event_t *ev);
typedef void (*trv_connection_handler_pt)(trv_connection_t *c);

}

/* Zero is success and the other codes are negative, so they stay distinct from positive results. */
#define TRV_OK 0
#define TRV_ERROR -1
#define TRV_AGAIN -2
#define TRV_BUSY -3
#define TRV_DONE -4
#define TRV_DECLINED -5
#define TRV_ABORT -6

#include "trv_errno.h"
#include "trv_atomic.h"
#include "trv_queue.h"
#include "trv_rbtree.h"
#include "trv_time.h"
#include "trv_string.h"
#include "trv_str_rbtree.h"
#include "trv_files.h"
#include "trv_log.h"
#include "trv_alloc.h"
#include "trv_palloc.h"
#include "trv_buf.h"
#include "trv_file.h"
#include "trv_array.h"
#include "trv_list.h"
#include "trv_hash.h"
#include "trv_crc.h"
#include "trv_crc32.h"
#include "trv_murmurhash.h"
#include "trv_siphash.h"
#include "trv_md5.h"
#include "trv_sha1.h"
#include "trv_parse.h"
#include "trv_parse_time.h"
#include "trv_inet.h"
#include "trv_times.h"
#include "trv_shmtx.h"
#include "trv_slab.h"
#include "trv_shmem.h"
#include "trv_os.h"
#include "trv_event_log.h"
#include "trv_conf_file.h"
#include "trv_module.h"
#include "trv_cycle.h"
#include "trv_connection.h"
#include "trv_proxy_protocol.h"
#include "trv_regex.h"
#include "trv_open_file_cache.h"

#define LF (u_char) '\n'
#define CR (u_char) '\r'
#define CRLF "\r\n"

#define trv_abs(value) (((value) >= 0) ? (value) : -(value))
/* The chosen argument is evaluated twice: with i at 5, trv_max(i++, 3) yields 6 and leaves i at 7. */
#define trv_max(val1, val2) (((val1) < (val2)) ? (val2) : (val1))
#define trv_min(val1, val2) (((val1) > (val2)) ? (val2) : (val1))

#endif
