/*
 * Defines the record that carries one HTTP exchange, together with the status codes, method bits,
 * handler signatures and small list nodes that go with it. The record holds its request and
 * response headers by value and reaches the connection, pool, body, cache and upstream through
 * pointers. What a request does on the next socket event is chosen by swapping its read and write
 * handler pointers. Subrequests refer to their main request through a link in the same record, and
 * state shared between the stages is kept in narrow bit fields whose widths limit the constants
 * stored in them.
 */
#ifndef TRV_HTTP_REQUEST_H_INCLUDED
#define TRV_HTTP_REQUEST_H_INCLUDED

#include "trv_config.h"
#include "trv_core.h"
#include "trv_http_config.h"
#include "trv_http_variables.h"

/*
 * The request record: one per HTTP/1.x request, subrequest or HTTP/2 stream,
 * with the request and response headers it carries by value.
 */

extern "C" {

/* Has to fit the four-bit uri_changes field of the request, which holds at most 15, so a higher
   limit needs a wider field. */
#define TRV_HTTP_MAX_URI_CHANGES 10
/* The request's subrequests field is eight bits wide, so this limit may grow to 255 before the
   field must grow with it. */
#define TRV_HTTP_MAX_SUBREQUESTS 50

/* major x 1000 + minor */
#define TRV_HTTP_VERSION_9 9
/* Versions compare as plain numbers: HTTP/1.1 gives 1 x 1000 + 1 = 1001, so a test for less than
   TRV_HTTP_VERSION_11 matches 1.0 and 0.9 together. */
#define TRV_HTTP_VERSION_10 1000
#define TRV_HTTP_VERSION_11 1001
#define TRV_HTTP_VERSION_20 2000
#define TRV_HTTP_VERSION_30 3000

/* method bits: a set of methods is their OR */
#define TRV_HTTP_UNKNOWN 0x00000001
/* Every method owns one bit, so GET or HEAD is 0x2 | 0x4 = 0x6 and one AND tells whether a method
   belongs to a set. */
#define TRV_HTTP_GET 0x00000002
#define TRV_HTTP_HEAD 0x00000004
#define TRV_HTTP_POST 0x00000008
#define TRV_HTTP_PUT 0x00000010
#define TRV_HTTP_DELETE 0x00000020
#define TRV_HTTP_MKCOL 0x00000040
#define TRV_HTTP_COPY 0x00000080
#define TRV_HTTP_MOVE 0x00000100
#define TRV_HTTP_OPTIONS 0x00000200
#define TRV_HTTP_PROPFIND 0x00000400
#define TRV_HTTP_PROPPATCH 0x00000800
#define TRV_HTTP_LOCK 0x00001000
#define TRV_HTTP_UNLOCK 0x00002000
#define TRV_HTTP_PATCH 0x00004000
#define TRV_HTTP_TRACE 0x00008000
#define TRV_HTTP_CONNECT 0x00010000

/* headers_in.connection_type */
#define TRV_HTTP_CONNECTION_CLOSE 1
/* Zero matches neither constant, and the two-bit connection_type field leaves room for just one
   more value. */
#define TRV_HTTP_CONNECTION_KEEP_ALIVE 2

/* who answers after a filter replaced the response */
#define TRV_HTTP_FILTER_SENT 1       /* the request itself: written or queued */
#define TRV_HTTP_FILTER_REDIRECTED 2 /* an error page's redirect */

#define TRV_HTTP_CONTINUE 100
#define TRV_HTTP_SWITCHING_PROTOCOLS 101
#define TRV_HTTP_PROCESSING 102
#define TRV_HTTP_EARLY_HINTS 103

#define TRV_HTTP_OK 200
#define TRV_HTTP_CREATED 201
#define TRV_HTTP_ACCEPTED 202
#define TRV_HTTP_NO_CONTENT 204
#define TRV_HTTP_PARTIAL_CONTENT 206

/* Also the threshold between return codes: a result at or above 300 is an HTTP status to finish
   the request with, while TRV_OK and TRV_AGAIN must stay below it. The body code relies on this
   test throughout. */
#define TRV_HTTP_SPECIAL_RESPONSE 300
#define TRV_HTTP_MOVED_PERMANENTLY 301
#define TRV_HTTP_MOVED_TEMPORARILY 302
#define TRV_HTTP_SEE_OTHER 303
#define TRV_HTTP_NOT_MODIFIED 304
#define TRV_HTTP_TEMPORARY_REDIRECT 307
#define TRV_HTTP_PERMANENT_REDIRECT 308

#define TRV_HTTP_BAD_REQUEST 400
#define TRV_HTTP_UNAUTHORIZED 401
#define TRV_HTTP_FORBIDDEN 403
#define TRV_HTTP_NOT_FOUND 404
#define TRV_HTTP_NOT_ALLOWED 405
#define TRV_HTTP_REQUEST_TIME_OUT 408
#define TRV_HTTP_CONFLICT 409
#define TRV_HTTP_LENGTH_REQUIRED 411
#define TRV_HTTP_PRECONDITION_FAILED 412
#define TRV_HTTP_REQUEST_ENTITY_TOO_LARGE 413
#define TRV_HTTP_REQUEST_URI_TOO_LARGE 414
#define TRV_HTTP_UNSUPPORTED_MEDIA_TYPE 415
#define TRV_HTTP_RANGE_NOT_SATISFIABLE 416
#define TRV_HTTP_MISDIRECTED_REQUEST 421
#define TRV_HTTP_TOO_MANY_REQUESTS 429

/* internal statuses: 444 closes silently, 494-497 answer as 400 */
#define TRV_HTTP_CLOSE 444
#define TRV_HTTP_REQUEST_HEADER_TOO_LARGE 494
#define TRV_HTTPS_CERT_ERROR 495
#define TRV_HTTPS_NO_CERT 496
#define TRV_HTTP_TO_HTTPS 497
#define TRV_HTTP_CLIENT_CLOSED_REQUEST 499

#define TRV_HTTP_INTERNAL_SERVER_ERROR 500
#define TRV_HTTP_NOT_IMPLEMENTED 501
#define TRV_HTTP_BAD_GATEWAY 502
#define TRV_HTTP_SERVICE_UNAVAILABLE 503
#define TRV_HTTP_GATEWAY_TIME_OUT 504
#define TRV_HTTP_VERSION_NOT_SUPPORTED 505
#define TRV_HTTP_INSUFFICIENT_STORAGE 507

/* bits of the connection's buffered byte: the write filter holds data, or
   a lower layer (TLS) does */
#define TRV_HTTP_WRITE_BUFFERED 0x10
/* The two masks do not overlap, so both conditions can be set in one byte: 0x1f would mean data
   held in the write filter and in a lower layer. */
#define TRV_HTTP_LOWLEVEL_BUFFERED 0x0f

/* The values run from 0 to 8 and are kept in the four-bit http_state field, so new states must not
   go past 15. */
typedef enum {
    TRV_HTTP_INITING_REQUEST_STATE = 0,
    TRV_HTTP_READING_REQUEST_STATE,
    TRV_HTTP_PROCESS_REQUEST_STATE,

    TRV_HTTP_CONNECT_UPSTREAM_STATE,
    TRV_HTTP_WRITING_UPSTREAM_STATE,
    TRV_HTTP_READING_UPSTREAM_STATE,

    TRV_HTTP_WRITING_REQUEST_STATE,
    TRV_HTTP_LINGERING_CLOSE_STATE,
    TRV_HTTP_KEEPALIVE_STATE
} trv_http_state_e;

/* the 32-bit word "HTTP" that marks a live request object */
#define TRV_HTTP_REQUEST_SIGNATURE 0x50545448

#define TRV_HTTP_LC_HEADER_LEN 32

typedef struct trv_http_request_s trv_http_request_t;
typedef struct trv_http_connection_s trv_http_connection_t;
typedef struct trv_http_log_ctx_s trv_http_log_ctx_t;
typedef struct trv_http_request_body_s trv_http_request_body_t;
typedef struct trv_http_cache_s trv_http_cache_t;
typedef struct trv_http_upstream_s trv_http_upstream_t;
typedef struct trv_http_v2_stream_s trv_http_v2_stream_t;
typedef struct trv_http_addr_conf_s trv_http_addr_conf_t;

/* The offset is passed beside the header, so one function can serve several table rows that differ
   in the field they concern. */
typedef trv_int_t (*trv_http_header_handler_pt)(trv_http_request_t *r,
                                                trv_table_elt_t *h,
                                                trv_uint_t offset);
typedef u_char *(*trv_http_log_handler_pt)(trv_http_request_t *r,
                                           trv_http_request_t *sr, u_char *buf,
                                           size_t len);
typedef void (*trv_http_event_handler_pt)(trv_http_request_t *r);
typedef trv_int_t (*trv_http_handler_pt)(trv_http_request_t *r);

/* one row of the known request headers table */
typedef struct {
    trv_str_t name;
    trv_uint_t offset;
    trv_http_header_handler_pt handler;
} trv_http_header_t;

/* one row of the response headers table */
typedef struct {
    trv_str_t name;
    trv_uint_t offset;
} trv_http_header_out_t;

/* The named pointers stand beside the full list and single out headers the server acts on. A
   pointer can be NULL when the client did not send that header, so it has to be tested before use,
   as the handling of expect does. */
typedef struct {
    trv_list_t headers;
    trv_uint_t count;

    trv_table_elt_t *host;
    trv_table_elt_t *connection;
    trv_table_elt_t *if_modified_since;
    trv_table_elt_t *if_unmodified_since;
    trv_table_elt_t *if_match;
    trv_table_elt_t *if_none_match;
    trv_table_elt_t *user_agent;
    trv_table_elt_t *referer;
    trv_table_elt_t *content_length;
    trv_table_elt_t *content_range;
    trv_table_elt_t *content_type;

    trv_table_elt_t *range;
    trv_table_elt_t *if_range;

    trv_table_elt_t *transfer_encoding;
    trv_table_elt_t *te;
    trv_table_elt_t *expect;
    trv_table_elt_t *upgrade;

    trv_table_elt_t *accept_encoding;
    trv_table_elt_t *via;

    trv_table_elt_t *authorization;
    trv_table_elt_t *proxy_authorization;

    trv_table_elt_t *keep_alive;

    trv_table_elt_t *x_forwarded_for;
    trv_table_elt_t *x_real_ip;

    trv_table_elt_t *depth;
    trv_table_elt_t *destination;
    trv_table_elt_t *overwrite;
    trv_table_elt_t *date;

    trv_table_elt_t *cookie;

    trv_str_t user;
    trv_str_t passwd;

    /* the validated host name, without port, lower-cased */
    trv_str_t server;
    /* Changes its meaning with the body's progress. Below zero, without chunked, it means the
       request has no body. When a chunked body is read it restarts at 0 and counts the decoded
       bytes, and when a body is dropped it counts down what is still to be taken off the
       connection. */
    trv_off_t content_length_n;
    time_t keep_alive_n;

    unsigned connection_type : 2;
    /* Decides alone which body filter runs: when it is set, the length given by the client is not
       used to find the end of the body. */
    unsigned chunked : 1;
    unsigned multi : 1;
    unsigned multi_linked : 1;
    unsigned msie : 1;
    unsigned msie6 : 1;
    unsigned opera : 1;
    unsigned gecko : 1;
    unsigned chrome : 1;
    unsigned safari : 1;
    unsigned konqueror : 1;
} trv_http_headers_in_t;

typedef struct {
    trv_list_t headers;
    trv_list_t trailers;

    trv_uint_t status;
    trv_str_t status_line;

    trv_table_elt_t *server;
    trv_table_elt_t *date;
    trv_table_elt_t *content_length;
    trv_table_elt_t *content_encoding;
    trv_table_elt_t *location;
    trv_table_elt_t *refresh;
    trv_table_elt_t *last_modified;
    trv_table_elt_t *content_range;
    trv_table_elt_t *accept_ranges;
    trv_table_elt_t *www_authenticate;
    trv_table_elt_t *proxy_authenticate;
    trv_table_elt_t *expires;
    trv_table_elt_t *etag;
    trv_table_elt_t *cache_control;
    trv_table_elt_t *link;

    trv_str_t *override_charset;

    size_t content_type_len;
    trv_str_t content_type;
    trv_str_t charset;
    u_char *content_type_lowcase;
    trv_uint_t content_type_hash;

    trv_off_t content_length_n;
    trv_off_t content_offset;
    time_t date_time;
    time_t last_modified_time;
} trv_http_headers_out_t;

typedef void (*trv_http_cleanup_pt)(void *data);

typedef struct trv_http_cleanup_s trv_http_cleanup_t;

/* Each node brings its own data pointer, so unrelated owners can hang their handlers on the one
   list that starts at the request's cleanup field. */
struct trv_http_cleanup_s {
    trv_http_cleanup_pt handler;
    void *data;
    trv_http_cleanup_t *next;
};

typedef trv_int_t (*trv_http_post_subrequest_pt)(trv_http_request_t *r,
                                                 void *data, trv_int_t rc);

typedef struct {
    trv_http_post_subrequest_pt handler;
    void *data;
} trv_http_post_subrequest_t;

typedef struct trv_http_postponed_request_s trv_http_postponed_request_t;

/* Has room for both a request and an output chain, so a single list can keep subrequests and
   pieces of output in order. */
struct trv_http_postponed_request_s {
    trv_http_request_t *request;
    trv_chain_t *out;
    trv_http_postponed_request_t *next;
};

typedef struct trv_http_posted_request_s trv_http_posted_request_t;

struct trv_http_posted_request_s {
    trv_http_request_t *request;
    trv_http_posted_request_t *next;
};

/* The order of the fields matters. Memory from uri_start to the end is reused at termination, so a
   field that must outlive it, such as the connection or the pool, has to stay above that point. */
struct trv_http_request_s {
    /* On a little-endian machine the constant lies in memory as the bytes 48 54 54 50, the letters
       HTTP. */
    uint32_t signature; /* "HTTP" */

    trv_connection_t *connection;

    void **ctx;
    void **main_conf;
    void **srv_conf;
    void **loc_conf;

    /* Swapped as the body moves on: one handler reads it, another drops it, and
       trv_http_block_reading takes over once the body is complete or a consumer pulls it in
       pieces. */
    trv_http_event_handler_pt read_event_handler;
    trv_http_event_handler_pt write_event_handler;

    trv_http_cache_t *cache;

    trv_http_upstream_t *upstream;
    trv_array_t *upstream_states;

    trv_pool_t *pool;
    trv_buf_t *header_in;

    trv_http_headers_in_t headers_in;
    trv_http_headers_out_t headers_out;

    /* Being non-NULL also means that the body was taken up already: a second read then goes
       straight to its handler and a discard returns at once. Dropping a chunked body creates this
       object too, just for the parser's state. */
    trv_http_request_body_t *request_body;

    /* A point in time in seconds, compared with trv_time(), not a duration. Zero means that no
       deadline applies while a body is dropped. */
    time_t lingering_time;
    time_t start_sec;
    trv_msec_t start_msec;

    trv_uint_t method;
    trv_uint_t http_version;

    trv_str_t request_line;
    trv_str_t uri;
    trv_str_t args;
    trv_str_t exten;
    trv_str_t unparsed_uri;

    trv_str_t method_name;
    trv_str_t http_protocol;
    trv_str_t schema;

    trv_chain_t *out;
    /* Points to the request itself when it is the main one. The body belongs to that request, so
       the body code compares r with r->main before it reads or drops anything. */
    trv_http_request_t *main;
    trv_http_request_t *parent;
    trv_http_postponed_request_t *postponed;
    trv_http_post_subrequest_t *post_subrequest;
    trv_http_posted_request_t *posted_requests;

    trv_int_t phase_handler;
    trv_http_handler_pt content_handler;
    trv_uint_t access_code;

    trv_http_variable_value_t *variables;

    trv_uint_t ncaptures;
    int *captures;
    u_char *captures_data;

    size_t limit_rate;
    size_t limit_rate_after;

    /* bytes of the response header the header filter produced */
    size_t header_size;

    /* Counts the bytes received for this request. Bytes read past the end of the body are
       subtracted again when they are handed on, so that they are not charged to the wrong request. */
    trv_off_t request_length;

    trv_uint_t err_status;

    trv_http_connection_t *http_connection;
    trv_http_v2_stream_t *stream;
    void *v3_parse;

    trv_http_log_handler_pt log_handler;

    trv_http_cleanup_t *cleanup;

    in_port_t port;

    /* References that keep the request alive. Starting a body read takes one on the main request,
       and dropping a body in the background takes another. */
    unsigned count : 16;
    unsigned subrequests : 8;
    unsigned blocked : 8;

    unsigned aio : 1;

    unsigned http_state : 4;

    /* what the request-line parser saw; it decides the URI normalisation */
    unsigned complex_uri : 1;
    unsigned quoted_uri : 1;
    unsigned plus_in_uri : 1;
    unsigned empty_path_in_uri : 1;

    unsigned invalid_header : 1;

    unsigned add_uri_to_alias : 1;
    unsigned valid_location : 1;
    unsigned valid_unparsed_uri : 1;
    unsigned uri_changed : 1;
    unsigned uri_changes : 4;

    /* Makes the body's read buffer larger by the bytes that came with the header, so that the
       whole body can fit into it. */
    unsigned request_body_in_single_buf : 1;
    /* Sends the body to a temporary file even when it would fit in memory; an empty body gets a
       file as well. */
    unsigned request_body_in_file_only : 1;
    unsigned request_body_in_persistent_file : 1;
    unsigned request_body_in_clean_file : 1;
    unsigned request_body_file_group_access : 1;
    /* Three bits, so levels 0 to 7; at 0 no message is logged when the file for an empty body is
       created. */
    unsigned request_body_file_log_level : 3;
    /* Asks for the body in pieces. It is cleared before the handler runs if no further piece will
       come, so the handler can test it to learn whether it has to keep reading. */
    unsigned request_body_no_buffering : 1;

    unsigned subrequest_in_memory : 1;
    unsigned waited : 1;

    unsigned cached : 1;

    unsigned gzip_tested : 1;
    unsigned gzip_ok : 1;
    unsigned gzip_vary : 1;

    unsigned realloc_captures : 1;

    unsigned proxy : 1;
    unsigned bypass_cache : 1;
    unsigned no_cache : 1;

    unsigned limit_conn_status : 2;
    unsigned limit_req_status : 3;

    unsigned limit_rate_set : 1;
    unsigned limit_rate_after_set : 1;

    unsigned pipeline : 1;
    unsigned chunked : 1;
    unsigned header_only : 1;
    unsigned expect_trailers : 1;
    unsigned keepalive : 1;
    unsigned lingering_close : 1;
    /* Set when the rest of a body is being dropped as it arrives; further calls to read or discard
       then find nothing to do. */
    unsigned discard_body : 1;
    /* Set while a body taken in pieces is incomplete. A new attempt to read the body then fails
       with status 500, since its start has been given away. */
    unsigned reading_body : 1;
    unsigned internal : 1;
    unsigned error_page : 1;
    unsigned filter_finalize : 1;
    /* a filter's replacement response is out: TRV_HTTP_FILTER_* */
    unsigned filter_response : 2;
    unsigned post_action : 1;
    unsigned request_complete : 1;
    unsigned request_output : 1;
    unsigned header_sent : 1;
    unsigned response_sent : 1;
    /* Set before the interim response is sent, so that it goes out at most once for a request. */
    unsigned expect_tested : 1;
    unsigned root_tested : 1;
    unsigned done : 1;
    unsigned logged : 1;
    unsigned terminated : 1;

    /* Four bits hold just the low part of the connection's buffered byte:
       TRV_HTTP_LOWLEVEL_BUFFERED fits, TRV_HTTP_WRITE_BUFFERED (0x10) does not. */
    unsigned buffered : 4;

    unsigned main_filter_need_in_memory : 1;
    unsigned filter_need_in_memory : 1;
    unsigned filter_need_temporary : 1;
    unsigned preserve_body : 1;
    unsigned allow_ranges : 1;
    unsigned subrequest_ranges : 1;
    unsigned single_range : 1;
    unsigned disable_not_modified : 1;
    unsigned stat_reading : 1;
    unsigned stat_writing : 1;
    unsigned stat_processing : 1;

    unsigned background : 1;
    unsigned health_check : 1;

    /* parser state between calls */

    trv_uint_t state;

    trv_uint_t header_hash;
    trv_uint_t lowcase_index;
    u_char lowcase_header[TRV_HTTP_LC_HEADER_LEN];

    u_char *header_name_start;
    u_char *header_name_end;
    u_char *header_start;
    u_char *header_end;

    /* request-line bounds; termination reuses this memory from here on */

    u_char *uri_start;
    u_char *uri_end;
    u_char *uri_ext;
    u_char *args_start;
    u_char *request_start;
    u_char *request_end;
    u_char *method_end;
    u_char *schema_start;
    u_char *schema_end;
    u_char *host_start;
    u_char *host_end;

    /* These lie in the part reused at termination, like the pointers above them; http_version sits
       higher up and is not affected. */
    unsigned http_minor : 16;
    unsigned http_major : 16;
};

/* an HTTP connection's own state while no request holds c->data */
struct trv_http_connection_s {
    /* the listen address the connection came to */
    trv_http_addr_conf_t *addr_conf;
    /* the server in force: the default one until a TLS name chooses */
    trv_http_conf_ctx_t *conf_ctx;

    trv_str_t *ssl_servername;
    trv_http_regex_t *ssl_servername_regex;

    /* large header buffers: in use, and ready for reuse */
    trv_chain_t *busy;
    /* Must change together with the busy list: code that links a buffer there raises this count by
       one. */
    trv_int_t nbusy;

    trv_chain_t *free;

    trv_msec_t keepalive_timeout;

    unsigned ssl : 1;
    unsigned proxy_protocol : 1;
};

/* the data of an HTTP connection's error log */
struct trv_http_log_ctx_s {
    trv_connection_t *connection;
    trv_http_request_t *request;
    trv_http_request_t *current_request;
};

/* the known request headers, hashed into the core main configuration */
extern trv_http_header_t trv_http_headers_in[];
/* the response header shortcuts; read by no code, kept for modules */
extern trv_http_header_out_t trv_http_headers_out[];
}

#endif
