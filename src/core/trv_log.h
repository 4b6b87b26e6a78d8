#ifndef TRV_LOG_H_INCLUDED
#define TRV_LOG_H_INCLUDED

#include "trv_config.h"
#include "trv_core.h"

extern "C" {

#define TRV_LOG_STDERR 0
#define TRV_LOG_EMERG 1
#define TRV_LOG_ALERT 2
#define TRV_LOG_CRIT 3
#define TRV_LOG_ERR 4
#define TRV_LOG_WARN 5
#define TRV_LOG_NOTICE 6
#define TRV_LOG_INFO 7
#define TRV_LOG_DEBUG 8

#define TRV_LOG_DEBUG_CORE 0x010
#define TRV_LOG_DEBUG_ALLOC 0x020
#define TRV_LOG_DEBUG_MUTEX 0x040
#define TRV_LOG_DEBUG_EVENT 0x080
#define TRV_LOG_DEBUG_HTTP 0x100
#define TRV_LOG_DEBUG_MAIL 0x200
#define TRV_LOG_DEBUG_STREAM 0x400

#define TRV_LOG_DEBUG_FIRST TRV_LOG_DEBUG_CORE
#define TRV_LOG_DEBUG_LAST TRV_LOG_DEBUG_STREAM
#define TRV_LOG_DEBUG_CONNECTION 0x80000000
#define TRV_LOG_DEBUG_ALL 0x7ffffff0

#define TRV_MAX_ERROR_STR 2048

typedef u_char *(*trv_log_handler_pt)(trv_log_t *log, u_char *buf, size_t len);
typedef void (*trv_log_writer_pt)(trv_log_t *log, trv_uint_t level, u_char *buf,
                                  size_t len);

struct trv_log_s {
    trv_uint_t log_level;
    trv_open_file_t *file;

    trv_atomic_uint_t connection;

    int64_t disk_full_time;

    trv_log_handler_pt handler;
    void *data;

    trv_log_writer_pt writer;
    void *wdata;

    /* what the owner is doing, for the handler's " while %s" */
    const char *action;

    trv_log_t *next;
};

/*
 * Writing a message is off the usual path: marked cold, the branches that
 * lead here are laid out away from the code that runs for every request.
 */
__attribute__((cold)) void trv_log_error_core(trv_uint_t level, trv_log_t *log,
                                              trv_err_t err, const char *fmt,
                                              ...);
__attribute__((cold)) void trv_log_debug_core(trv_log_t *log, trv_err_t err,
                                              const char *fmt, ...);

#define trv_log_error(level, log, ...)                                         \
    do {                                                                       \
        if ((log)->log_level >= (trv_uint_t) (level))                          \
            trv_log_error_core(level, log, __VA_ARGS__);                       \
    } while (0)

/* The build writes no debug messages: debug categories only widen a level. */
#define trv_log_debug0(level, log, err, fmt)
#define trv_log_debug1(level, log, err, fmt, a1)
#define trv_log_debug2(level, log, err, fmt, a1, a2)
#define trv_log_debug3(level, log, err, fmt, a1, a2, a3)
#define trv_log_debug4(level, log, err, fmt, a1, a2, a3, a4)
#define trv_log_debug5(level, log, err, fmt, a1, a2, a3, a4, a5)
#define trv_log_debug6(level, log, err, fmt, a1, a2, a3, a4, a5, a6)
#define trv_log_debug7(level, log, err, fmt, a1, a2, a3, a4, a5, a6, a7)
#define trv_log_debug8(level, log, err, fmt, a1, a2, a3, a4, a5, a6, a7, a8)

trv_log_t *trv_log_init(u_char *prefix, u_char *error_log);
void trv_log_abort(trv_err_t err, const char *fmt, ...);
void trv_log_stderr(trv_err_t err, const char *fmt, ...);
u_char *trv_log_errno(u_char *buf, u_char *last, trv_err_t err);
trv_int_t trv_log_open_default(trv_cycle_t *cycle);
trv_int_t trv_log_redirect_stderr(trv_cycle_t *cycle);
trv_log_t *trv_log_get_file_log(trv_log_t *head);
char *trv_log_set_log(trv_conf_t *cf, trv_log_t **head);
void trv_log_insert(trv_log_t *log, trv_log_t *new_log);

/* Unconverted output of a NUL-terminated text (version and usage lines). */
static inline void
trv_write_stderr(const char *text)
{
    (void) trv_write_fd(trv_stderr, (u_char *) text, strlen(text));
}

static inline void
trv_write_stdout(const char *text)
{
    (void) trv_write_fd(trv_stdout, (u_char *) text, strlen(text));
}

extern trv_module_t trv_errlog_module;
/* 1 until main hands over to the process cycle: warnings reach the console */
extern trv_uint_t trv_use_stderr;
}

#endif
