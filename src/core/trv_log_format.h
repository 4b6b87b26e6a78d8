#ifndef TRV_LOG_FORMAT_H_INCLUDED
#define TRV_LOG_FORMAT_H_INCLUDED

#include "trv_config.h"
#include "trv_core.h"

/*
 * The access-log format language and log writing shared by the HTTP and
 * stream access logs: a format is compiled into pieces ("ops") that first
 * tell their exact length for a line and then write it; variable values are
 * escaped by the format's mode. A log file may be buffered in memory,
 * flushed on a timer and written as gzip members; write failures are
 * reported at most once a minute per log target.
 *
 * The protocol supplies the context of a line: its own data (the request or
 * the session), a getter of indexed variable values and its fixed-width
 * built-in pieces.
 */

extern "C" {

#define TRV_LOG_ESCAPE_DEFAULT 0
#define TRV_LOG_ESCAPE_JSON 1
#define TRV_LOG_ESCAPE_NONE 2

typedef struct trv_log_op_s trv_log_op_t;

typedef trv_variable_value_t *(*trv_log_get_variable_pt)(void *data,
                                                         trv_uint_t index);

typedef struct {
    void *data;
    trv_log_get_variable_pt get_variable;
    trv_log_t *log;
} trv_log_ctx_t;

typedef u_char *(*trv_log_op_run_pt)(trv_log_ctx_t *ctx, u_char *buf,
                                     u_char *end, trv_log_op_t *op);
typedef size_t (*trv_log_op_getlen_pt)(trv_log_ctx_t *ctx, uintptr_t data);

struct trv_log_op_s {
    /* the bytes a fixed piece may write; 0: getlen tells */
    size_t len;
    trv_log_op_getlen_pt getlen;
    trv_log_op_run_pt run;
    /* a variable index, a copied literal, or up to 8 literal bytes */
    uintptr_t data;
};

/* a fixed-width built-in piece of a protocol */
typedef struct {
    trv_str_t name;
    size_t len;
    trv_log_op_run_pt run;
} trv_log_var_t;

/*
 * Resolves a variable name of a format at configuration time: returns its
 * index, or TRV_ERROR after logging.
 */
typedef trv_int_t (*trv_log_variable_index_pt)(trv_conf_t *cf, trv_str_t *name);

typedef struct {
    trv_conf_t *cf;
    /* built-ins, ended by an entry with an empty name; may be null */
    trv_log_var_t *vars;
    trv_log_variable_index_pt variable_index;
    /* indexes of the variables used (pointer-width); may be null */
    trv_array_t *flushes;
    /* trv_log_op_t */
    trv_array_t *ops;
} trv_log_compile_t;

/* one write buffer of a log file, hung in the open file's data */
typedef struct {
    u_char *start;
    u_char *pos;
    u_char *last;

    trv_event_t *event;
    trv_msec_t flush;
    trv_int_t gzip;
} trv_log_buf_t;

/* the failure state of one log target, per worker */
typedef struct {
    time_t disk_full_time;
    time_t error_log_time;
} trv_log_write_state_t;

/*
 * Compiles args[s..] of a "log_format" or of the predefined format: an
 * optional leading "escape=" selects the mode.
 */
char *trv_log_compile_format(trv_log_compile_t *lc, trv_array_t *args,
                             trv_uint_t s);

/* the length of a line without its end, and its writing; null on overflow */
size_t trv_log_line_length(trv_log_ctx_t *ctx, trv_array_t *ops);
u_char *trv_log_run_ops(trv_log_ctx_t *ctx, trv_array_t *ops, u_char *buf,
                        u_char *end);

/* escaping of one value by mode: the length after escaping, and the copy */
size_t trv_log_escape_length(const u_char *src, size_t len, trv_uint_t mode);
u_char *trv_log_escape(u_char *dst, const u_char *src, size_t len,
                       trv_uint_t mode);

/*
 * The default escaping of one value into [dst, last): what does not fit is
 * cut, never an escape in half.  Client text in error-log lines uses it.
 */
u_char *trv_log_escape_bounded(u_char *dst, u_char *last, const u_char *src,
                               size_t len);

/* one gzip member of the bytes; see the source for the return values */
ssize_t trv_log_gzip(trv_fd_t fd, u_char *buf, size_t len, trv_int_t level,
                     trv_log_t *log);

/* writes a chunk to a fixed log file, compressed when the buffer says so */
ssize_t trv_log_write_file(trv_open_file_t *file, u_char *buf, size_t len,
                           trv_log_t *log);

/* reports a failed or short write (n) of len bytes to name, once a minute */
void trv_log_write_failed(trv_log_write_state_t *st, const char *name,
                          ssize_t n, size_t len, trv_err_t err, trv_log_t *log);

/* the flush hook of a buffered log file and its timer's handler */
void trv_log_flush(trv_open_file_t *file, trv_log_t *log);
void trv_log_flush_handler(trv_event_t *ev);

/*
 * Sets up the buffer of a log file for "access_log" parameters: a second
 * log of the same file must agree. Returns null, or an error text.
 */
char *trv_log_set_buffer(trv_conf_t *cf, trv_open_file_t *file, size_t size,
                         trv_msec_t flush, trv_int_t gzip, trv_str_t *name);

/* writes a line into a buffered file; TRV_DECLINED: longer than the buffer */
trv_int_t trv_log_buffer_line(trv_log_ctx_t *ctx, trv_open_file_t *file,
                              trv_array_t *ops, size_t len,
                              trv_log_write_state_t *st);
}

#endif
