#ifndef TRV_EVENT_PIPE_H_INCLUDED
#define TRV_EVENT_PIPE_H_INCLUDED

#include "trv_config.h"
#include "trv_core.h"
#include "trv_event.h"

/*
 * The event pipe: the buffered relay of a response body from a backend
 * connection to a client.  It reads into a bounded set of raw buffers, lets
 * the protocol's input filter describe their body bytes by shadow buffers
 * (never copying), hands those to the output filter, and spills to a
 * temporary file when the client is slower than the backend, so a slow
 * client costs disk instead of memory or a stalled backend.
 */

extern "C" {

typedef struct trv_event_pipe_s trv_event_pipe_t;

typedef trv_int_t (*trv_event_pipe_input_filter_pt)(trv_event_pipe_t *p,
                                                    trv_buf_t *buf);
typedef trv_int_t (*trv_event_pipe_output_filter_pt)(void *data,
                                                     trv_chain_t *chain);

struct trv_event_pipe_s {
    trv_connection_t *upstream; /* may be null */
    trv_connection_t *downstream;

    /* empty or partly filled read buffers; a partly filled one is first */
    trv_chain_t *free_raw_bufs;
    /* shadow buffers of body data, in order */
    trv_chain_t *in;
    trv_chain_t **last_in;

    /* being written to the temporary file: holds back in and the end */
    trv_chain_t *writing;

    /* file buffers of data already in the temporary file */
    trv_chain_t *out;
    /* spare links with buffer headers for shadow and file buffers */
    trv_chain_t *free;
    /* given to the output filter and not yet sent */
    trv_chain_t *busy;

    trv_event_pipe_input_filter_pt input_filter;
    void *input_ctx;

    trv_event_pipe_output_filter_pt output_filter;
    /* the downstream is written only while its data is this context */
    void *output_ctx;

    unsigned read : 1;
    unsigned cacheable : 1;
    unsigned single_buf : 1;
    unsigned free_bufs : 1;
    unsigned upstream_done : 1;
    unsigned upstream_error : 1;
    unsigned upstream_eof : 1;
    unsigned upstream_blocked : 1;
    unsigned downstream_done : 1;
    unsigned downstream_error : 1;
    unsigned cyclic_temp_file : 1;
    unsigned aio : 1; /* not used on this platform */

    trv_int_t allocated;
    trv_bufs_t bufs;
    trv_buf_tag_t tag;

    ssize_t busy_size;

    trv_off_t read_length;
    /* body bytes still expected, -1 unknown */
    trv_off_t length;

    trv_off_t max_temp_file_size;
    ssize_t temp_file_write_size;

    trv_msec_t read_timeout;
    trv_msec_t send_timeout;
    ssize_t send_lowat;

    trv_pool_t *pool;
    trv_log_t *log;

    trv_chain_t *preread_bufs;
    size_t preread_size;
    /* put at the start of the temporary file before the body */
    trv_buf_t *buf_to_file;

    /* bytes per second, 0 none */
    size_t limit_rate;
    time_t start_sec;

    /* its offset is the write position */
    trv_temp_file_t *temp_file;

    int num;
};

trv_int_t trv_event_pipe(trv_event_pipe_t *p, trv_int_t do_write);
trv_int_t trv_event_pipe_copy_input_filter(trv_event_pipe_t *p, trv_buf_t *buf);
trv_int_t trv_event_pipe_add_free_buf(trv_event_pipe_t *p, trv_buf_t *b);
}

#endif
