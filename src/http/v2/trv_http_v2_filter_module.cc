#include "trv_config.h"
#include "trv_core.h"
#include "trv_http.h"
#include "trv_http_response.h"
#include "trv_http_v2.h"

/*
 * Response output on an HTTP/2 stream.  The header filter turns the response
 * header into one HPACK block (static-table references and literals, never
 * the encoder's own dynamic table) cut into HEADERS and CONTINUATION frames;
 * the stream connection's send_chain cuts the body into DATA frames within
 * the stream's and the connection's send windows and queues them by
 * priority.  Buffers larger than a frame are never copied: a shadow buffer
 * describes the part that a frame takes.
 */

#define TRV_HTTP_V2_NO_TRAILERS ((trv_http_v2_out_frame_t *) -1)

/* literal with incremental indexing, name from the static table */
#define trv_http_v2_inc_indexed(i) (u_char)(0x40 | (i))
#define trv_http_v2_indexed(i) (u_char)(0x80 | (i))

#define TRV_HTTP_V2_ENCODE_RAW 0

#define TRV_HTTP_V2_STATUS_INDEX 8
#define TRV_HTTP_V2_STATUS_200_INDEX 8
#define TRV_HTTP_V2_STATUS_204_INDEX 9
#define TRV_HTTP_V2_STATUS_206_INDEX 10
#define TRV_HTTP_V2_STATUS_304_INDEX 11
#define TRV_HTTP_V2_STATUS_400_INDEX 12
#define TRV_HTTP_V2_STATUS_404_INDEX 13
#define TRV_HTTP_V2_STATUS_500_INDEX 14

#define TRV_HTTP_V2_CONTENT_LENGTH_INDEX 28
#define TRV_HTTP_V2_CONTENT_TYPE_INDEX 31
#define TRV_HTTP_V2_DATE_INDEX 33
#define TRV_HTTP_V2_LAST_MODIFIED_INDEX 44
#define TRV_HTTP_V2_LOCATION_INDEX 46
#define TRV_HTTP_V2_SERVER_INDEX 54
#define TRV_HTTP_V2_VARY_INDEX 59

/*
 * The last value of a header that most responses repeat (the date of this
 * second, the type and modification time of the file served last), kept
 * with the literal it encoded to: Huffman's encoding takes a step per bit.
 */
#define TRV_HTTP_V2_CACHED_VALUE 64

typedef struct {
    unsigned valid : 1;
    time_t time; /* a date's own value */
    size_t len;
    size_t enc_len;
    u_char value[TRV_HTTP_V2_CACHED_VALUE];
    u_char enc[1 + TRV_HTTP_V2_INT_OCTETS + TRV_HTTP_V2_CACHED_VALUE];
} trv_http_v2_cached_value_t;

static thread_local trv_http_v2_cached_value_t trv_http_v2_cached_date;
static thread_local trv_http_v2_cached_value_t trv_http_v2_cached_type;
static thread_local trv_http_v2_cached_value_t trv_http_v2_cached_modified;

/* the names and values of the first generic headers, by their place */
#define TRV_HTTP_V2_CACHED_FIELDS 4

static thread_local trv_http_v2_cached_value_t
    trv_http_v2_cached_fields[TRV_HTTP_V2_CACHED_FIELDS][2];

/* in the hits of measure_headers: a field the caches above do not hold */
#define TRV_HTTP_V2_FIELD_MISSED ((trv_uint_t) 1 << TRV_HTTP_V2_CACHED_FIELDS)

/*
 * The last header block that was made of kept encodings only, from the
 * status to the generic headers, with the layout it had (which headers,
 * the status, the generic fields' hits) and the generation of the caches
 * it was made from.  Every change to a cache above starts a generation: a
 * response with the same layout whose values all match the caches of the
 * same generation would be written as the same bytes, and copies them.
 */
#define TRV_HTTP_V2_CACHED_BLOCK 256

static thread_local uint64_t trv_http_v2_cache_generation = 1;

static thread_local struct {
    uint64_t generation; /* 0: nothing kept */
    uint64_t layout;
    trv_uint_t hits;
    size_t len;
    u_char bytes[TRV_HTTP_V2_CACHED_BLOCK];
} trv_http_v2_cached_block;

#define TRV_HTTP_V2_BLOCK_DATE 0x100
#define TRV_HTTP_V2_BLOCK_TYPE 0x200
#define TRV_HTTP_V2_BLOCK_LENGTH 0x400
#define TRV_HTTP_V2_BLOCK_MODIFIED 0x800
#define TRV_HTTP_V2_BLOCK_VARY 0x1000
#define TRV_HTTP_V2_BLOCK_SERVER_FULL 0x2000
#define TRV_HTTP_V2_BLOCK_SERVER_SHORT 0x4000

static inline u_char *
trv_http_v2_write_cached_value(u_char *pos, trv_http_v2_cached_value_t *cv,
                               u_char *data, size_t len, u_char *tmp,
                               trv_uint_t lower);
static inline bool trv_http_v2_cached_hit(trv_http_v2_cached_value_t *cv,
                                          u_char *data, size_t len);

/* the tag of the 9-byte frame heads this filter recycles */
#define TRV_HTTP_V2_HEAD_TAG ((trv_buf_tag_t) &trv_http_v2_filter_module)

static trv_http_v2_out_frame_t *
trv_http_v2_create_headers_frame(trv_http_request_t *r, u_char *pos,
                                 u_char *end, trv_uint_t fin, trv_uint_t flush);
static trv_http_v2_out_frame_t *
trv_http_v2_create_trailers_frame(trv_http_request_t *r);
static trv_chain_t *trv_http_v2_filter_get_shadow(trv_http_v2_stream_t *stream,
                                                  trv_buf_t *buf, off_t offset,
                                                  off_t size);
static trv_http_v2_out_frame_t *
trv_http_v2_filter_get_data_frame(trv_http_v2_stream_t *stream, size_t len,
                                  trv_chain_t *first, trv_chain_t *last);
static trv_int_t trv_http_v2_flow_control(trv_http_v2_connection_t *h2c,
                                          trv_http_v2_stream_t *stream);
static void trv_http_v2_waiting_queue(trv_http_v2_connection_t *h2c,
                                      trv_http_v2_stream_t *stream);
static trv_int_t trv_http_v2_filter_send(trv_connection_t *fc,
                                         trv_http_v2_stream_t *stream);

/*
 * Inside the read handler, with the socket writable, what the streams queue
 * is staged into the TLS buffer as they go (trv_http_v2_filter_send).
 */
static inline bool
trv_http_v2_staging(trv_http_v2_connection_t *h2c)
{
    return h2c->gather && h2c->connection->write->ready &&
           !h2c->connection->error;
}

static trv_int_t
trv_http_v2_headers_frame_handler(trv_http_v2_connection_t *h2c,
                                  trv_http_v2_out_frame_t *frame);
static trv_int_t trv_http_v2_data_frame_handler(trv_http_v2_connection_t *h2c,
                                                trv_http_v2_out_frame_t *frame);
static void trv_http_v2_filter_frame_done(trv_http_v2_connection_t *h2c,
                                          trv_http_v2_out_frame_t *frame);
static void trv_http_v2_filter_handle_stream(trv_http_v2_connection_t *h2c,
                                             trv_http_v2_stream_t *stream);
static trv_int_t trv_http_v2_filter_init_output(trv_http_request_t *r);
static void trv_http_v2_filter_cleanup(void *data);
static trv_int_t trv_http_v2_filter_init(trv_conf_t *cf);

static trv_http_module_t trv_http_v2_filter_module_ctx = {
    NULL,                    /* preconfiguration */
    trv_http_v2_filter_init, /* postconfiguration */

    NULL, /* create main configuration */
    NULL, /* init main configuration */

    NULL, /* create server configuration */
    NULL, /* merge server configuration */

    NULL, /* create location configuration */
    NULL, /* merge location configuration */
};

extern "C" {
trv_module_t trv_http_v2_filter_module = {
    TRV_MODULE_V1,
    &trv_http_v2_filter_module_ctx, /* module context */
    NULL,                           /* module directives */
    TRV_HTTP_MODULE,                /* module type */
    NULL,                           /* init master */
    NULL,                           /* init module */
    NULL,                           /* init process */
    NULL,                           /* init thread */
    NULL,                           /* exit thread */
    NULL,                           /* exit process */
    NULL,                           /* exit master */
    TRV_MODULE_V1_PADDING};
}

static trv_http_output_header_filter_pt trv_http_next_header_filter;
static trv_http_output_header_filter_pt trv_http_next_early_hints_filter;

/* encoded once per process */
static u_char trv_http_v2_server_full[32];
static size_t trv_http_v2_server_full_len;
static u_char trv_http_v2_server_short[16];
static size_t trv_http_v2_server_short_len;
static u_char trv_http_v2_vary_value[24];
static size_t trv_http_v2_vary_value_len;

static void
trv_http_v2_encode_constants(void)
{
    u_char tmp[32];

    static const char full[] = "vesk/5.2.1";
    static const char brief[] = "vesk";
    static const char vary[] = "Accept-Encoding";

    if (trv_http_v2_server_full_len) {
        return;
    }

    trv_http_v2_server_full_len =
        trv_http_v2_write_value(trv_http_v2_server_full, (u_char *) full,
                                sizeof(full) - 1, tmp) -
        trv_http_v2_server_full;

    trv_http_v2_server_short_len =
        trv_http_v2_write_value(trv_http_v2_server_short, (u_char *) brief,
                                sizeof(brief) - 1, tmp) -
        trv_http_v2_server_short;

    trv_http_v2_vary_value_len =
        trv_http_v2_write_value(trv_http_v2_vary_value, (u_char *) vary,
                                sizeof(vary) - 1, tmp) -
        trv_http_v2_vary_value;
}

static trv_int_t
trv_http_v2_filter_init(trv_conf_t *cf)
{
    (void) cf;

    trv_http_v2_encode_constants();

    trv_http_next_header_filter = trv_http_top_header_filter;
    trv_http_top_header_filter = trv_http_v2_header_filter;

    trv_http_next_early_hints_filter = trv_http_top_early_hints_filter;
    trv_http_top_early_hints_filter = trv_http_v2_early_hints_filter;

    return TRV_OK;
}

/*
 * A field with CR, LF or NUL (from a variable, say) would be refused by the
 * client; it gets the bytes the HTTP/1.x writer sends, in a copy of its own,
 * since the text may be shared with other requests.
 */
static __attribute__((noinline)) trv_int_t
trv_http_v2_copy_clean_field(trv_http_request_t *r, trv_str_t *field)
{
    u_char *p;

    p = (u_char *) trv_pnalloc(r->pool, field->len);
    if (p == NULL) {
        return TRV_ERROR;
    }

    field->len = trv_http_header_cpymem(p, field->data, field->len) - p;
    field->data = p;

    return TRV_OK;
}

/* the scan inline, where nearly every field ends; the copy out of line */
static inline trv_int_t
trv_http_v2_clean_field(trv_http_request_t *r, trv_str_t *field)
{
    u_char *end;

    end = field->data + field->len;

    if (trv_find_crlf_nul(field->data, end) == end) {
        return TRV_OK;
    }

    return trv_http_v2_copy_clean_field(r, field);
}

/*
 * The fields of a connection make an HTTP/2 message malformed: a backend's
 * header or trailer may still name one (Proxy-Connection, TE, ...).
 */
static bool
trv_http_v2_connection_field(trv_str_t *name)
{
    switch (name->len) {
    case 2:
        return trv_strncasecmp(name->data, (u_char *) "te", 2) == 0;
    case 7:
        return trv_strncasecmp(name->data, (u_char *) "upgrade", 7) == 0;
    case 10:
        return trv_strncasecmp(name->data, (u_char *) "connection", 10) == 0 ||
               trv_strncasecmp(name->data, (u_char *) "keep-alive", 10) == 0;
    case 16:
        return trv_strncasecmp(name->data, (u_char *) "proxy-connection",
                               16) == 0;
    case 17:
        return trv_strncasecmp(name->data, (u_char *) "transfer-encoding",
                               17) == 0;
    default:
        return false;
    }
}

/* measures the generic response headers; TRV_ERROR for a too long one */

static trv_int_t
trv_http_v2_measure_headers(trv_http_request_t *r, trv_list_t *list,
                            size_t *lenp, size_t *tmp_lenp, trv_uint_t trailers,
                            trv_uint_t *hitsp)
{
    size_t len, tmp_len;
    trv_uint_t i, n, hits;
    trv_list_part_t *part;
    trv_table_elt_t *header;
    trv_http_v2_cached_value_t *cv;

    len = 0;
    tmp_len = *tmp_lenp;
    n = 0;
    hits = 0;

    part = &list->part;
    header = (trv_table_elt_t *) part->elts;

    for (i = 0; /* void */; i++) {

        if (i >= part->nelts) {
            if (part->next == NULL) {
                break;
            }

            part = part->next;
            header = (trv_table_elt_t *) part->elts;
            i = 0;
        }

        if (header[i].hash == 0) {
            continue;
        }

        if (trv_http_v2_connection_field(&header[i].key)) {
            /* not sent: the client would drop the whole answer */
            header[i].hash = 0;
            continue;
        }

        /*
         * The pair the first fields' cache holds passed these checks when
         * it was kept: its encodings are copied as they are.
         */
        if (n < TRV_HTTP_V2_CACHED_FIELDS) {
            cv = trv_http_v2_cached_fields[n];

            if (trv_http_v2_cached_hit(&cv[0], header[i].key.data,
                                       header[i].key.len) &&
                trv_http_v2_cached_hit(&cv[1], header[i].value.data,
                                       header[i].value.len)) {
                hits |= (trv_uint_t) 1 << n;
                n++;
                len += 1 + cv[0].enc_len + cv[1].enc_len;
                continue;
            }

            n++;
        }

        hits |= TRV_HTTP_V2_FIELD_MISSED;

        if (trv_http_v2_clean_field(r, &header[i].key) != TRV_OK ||
            trv_http_v2_clean_field(r, &header[i].value) != TRV_OK) {
            return TRV_ERROR;
        }

        if (header[i].key.len > TRV_HTTP_V2_MAX_FIELD) {
            trv_log_error(TRV_LOG_CRIT, r->connection->log, 0,
                          trailers ? "too long response trailer name: \"%V\""
                                   : "too long response header name: \"%V\"",
                          &header[i].key);
            return TRV_ERROR;
        }

        if (header[i].value.len > TRV_HTTP_V2_MAX_FIELD) {
            trv_log_error(TRV_LOG_CRIT, r->connection->log, 0,
                          trailers
                              ? "too long response trailer value: \"%V: %V\""
                              : "too long response header value: \"%V: %V\"",
                          &header[i].key, &header[i].value);
            return TRV_ERROR;
        }

        len += 1 + TRV_HTTP_V2_INT_OCTETS + header[i].key.len +
               TRV_HTTP_V2_INT_OCTETS + header[i].value.len;

        if (header[i].key.len > tmp_len) {
            tmp_len = header[i].key.len;
        }

        if (header[i].value.len > tmp_len) {
            tmp_len = header[i].value.len;
        }
    }

    *lenp += len;
    *tmp_lenp = tmp_len;
    *hitsp = hits;

    return TRV_OK;
}

/* every generic header as a literal without indexing, name lower-cased */

static u_char *
trv_http_v2_write_headers(u_char *pos, trv_list_t *list, u_char *tmp,
                          trv_uint_t hits)
{
    trv_uint_t i, n;
    trv_list_part_t *part;
    trv_table_elt_t *header;
    trv_http_v2_cached_value_t *cv;

    n = 0;

    part = &list->part;
    header = (trv_table_elt_t *) part->elts;

    for (i = 0; /* void */; i++) {

        if (i >= part->nelts) {
            if (part->next == NULL) {
                break;
            }

            part = part->next;
            header = (trv_table_elt_t *) part->elts;
            i = 0;
        }

        if (header[i].hash == 0) {
            continue;
        }

        *pos++ = 0;

        if (n < TRV_HTTP_V2_CACHED_FIELDS) {
            cv = trv_http_v2_cached_fields[n];

            if (hits & ((trv_uint_t) 1 << n++)) {
                pos = trv_short_cpymem(pos, cv[0].enc, cv[0].enc_len);
                pos = trv_short_cpymem(pos, cv[1].enc, cv[1].enc_len);
                continue;
            }

            pos = trv_http_v2_write_cached_value(
                pos, &cv[0], header[i].key.data, header[i].key.len, tmp, 1);
            pos = trv_http_v2_write_cached_value(
                pos, &cv[1], header[i].value.data, header[i].value.len, tmp, 0);
            continue;
        }

        pos = trv_http_v2_write_name(pos, header[i].key.data, header[i].key.len,
                                     tmp);

        pos = trv_http_v2_write_value(pos, header[i].value.data,
                                      header[i].value.len, tmp);
    }

    return pos;
}

/*
 * A string the cache does not hold: encoded, and kept when it fits. Out of
 * line, so that the hit below, taken by nearly every response, stays small
 * where it is inlined.
 */
static __attribute__((noinline)) u_char *
trv_http_v2_encode_cached_value(u_char *pos, trv_http_v2_cached_value_t *cv,
                                u_char *data, size_t len, u_char *tmp,
                                trv_uint_t lower)
{
    u_char *start;

    start = pos;
    pos = trv_http_v2_string_encode(pos, data, len, tmp, lower);

    cv->valid = 0;
    trv_http_v2_cache_generation++;

    if (len <= sizeof(cv->value) && (size_t) (pos - start) <= sizeof(cv->enc)) {
        trv_memcpy(cv->value, data, len);
        trv_memcpy(cv->enc, start, pos - start);
        cv->len = len;
        cv->enc_len = pos - start;
        cv->valid = 1;
    }

    return pos;
}

/* whether the cache holds these bytes */
static inline bool
trv_http_v2_cached_hit(trv_http_v2_cached_value_t *cv, u_char *data, size_t len)
{
    return cv->valid && cv->len == len && trv_short_equal(cv->value, data, len);
}

/*
 * Writes a string as write_value (or, lower-cased, write_name) does, through
 * its cache; a cache serves one of the two kinds only.
 */
static inline u_char *
trv_http_v2_write_cached_value(u_char *pos, trv_http_v2_cached_value_t *cv,
                               u_char *data, size_t len, u_char *tmp,
                               trv_uint_t lower)
{
    if (trv_http_v2_cached_hit(cv, data, len)) {
        return trv_short_cpymem(pos, cv->enc, cv->enc_len);
    }

    return trv_http_v2_encode_cached_value(pos, cv, data, len, tmp, lower);
}

/*
 * The Content-Length value as a raw literal, through the length written
 * last: a server of one file answers with the same length again and again.
 */
static thread_local struct {
    off_t value; /* -1: nothing kept */
    size_t len;
    u_char enc[1 + TRV_INT64_LEN];
} trv_http_v2_cached_length = {-1, 0, {0}};

static u_char *
trv_http_v2_write_cached_length(u_char *pos, off_t length)
{
    u_char *e;

    if (trv_http_v2_cached_length.value == length) {
        return trv_short_cpymem(pos, trv_http_v2_cached_length.enc,
                                trv_http_v2_cached_length.len);
    }

    e = trv_write_uint(pos + 1, (uint64_t) length, 0);
    *pos = (u_char) (TRV_HTTP_V2_ENCODE_RAW | (e - (pos + 1)));

    trv_http_v2_cached_length.value = length;
    trv_http_v2_cached_length.len = (size_t) (e - pos);
    trv_memcpy(trv_http_v2_cached_length.enc, pos, e - pos);
    trv_http_v2_cache_generation++;

    return e;
}

/* a date value, formatted only when it is not the one kept */
static u_char *
trv_http_v2_write_cached_time(u_char *pos, trv_http_v2_cached_value_t *cv,
                              time_t t, u_char *tmp)
{
    u_char *e;
    u_char date[sizeof("Mon, 28 Sep 1970 06:00:00 GMT")];

    if (cv->valid && cv->time == t) {
        return trv_short_cpymem(pos, cv->enc, cv->enc_len);
    }

    e = trv_http_time(date, t);
    pos = trv_http_v2_write_cached_value(pos, cv, date, e - date, tmp, 0);
    cv->time = t;
    trv_http_v2_cache_generation++;

    return pos;
}

/*
 * The hits of the generic fields as measure_headers finds them, without
 * the measuring; TRV_HTTP_V2_FIELD_MISSED at the first field the caches
 * do not hold.
 */
static trv_uint_t
trv_http_v2_cached_fields_hits(trv_list_t *list)
{
    trv_uint_t i, n, hits;
    trv_list_part_t *part;
    trv_table_elt_t *header;
    trv_http_v2_cached_value_t *cv;

    n = 0;
    hits = 0;

    for (part = &list->part; part; part = part->next) {
        header = (trv_table_elt_t *) part->elts;

        for (i = 0; i < part->nelts; i++) {
            if (header[i].hash == 0) {
                continue;
            }

            if (n == TRV_HTTP_V2_CACHED_FIELDS) {
                return TRV_HTTP_V2_FIELD_MISSED;
            }

            cv = trv_http_v2_cached_fields[n];

            if (!trv_http_v2_cached_hit(&cv[0], header[i].key.data,
                                        header[i].key.len) ||
                !trv_http_v2_cached_hit(&cv[1], header[i].value.data,
                                        header[i].value.len)) {
                return TRV_HTTP_V2_FIELD_MISSED;
            }

            hits |= (trv_uint_t) 1 << n++;
        }
    }

    return hits;
}

/* whether the kept block is this response's: the layout and every value */
static bool
trv_http_v2_cached_block_hit(trv_http_request_t *r, uint64_t layout)
{
    if (trv_http_v2_cached_block.generation != trv_http_v2_cache_generation ||
        trv_http_v2_cached_block.layout != layout) {
        return false;
    }

    if ((layout & TRV_HTTP_V2_BLOCK_DATE) &&
        !trv_http_v2_cached_hit(&trv_http_v2_cached_date,
                                trv_cached_http_time.data,
                                trv_cached_http_time.len)) {
        return false;
    }

    if ((layout & TRV_HTTP_V2_BLOCK_TYPE) &&
        !trv_http_v2_cached_hit(&trv_http_v2_cached_type,
                                r->headers_out.content_type.data,
                                r->headers_out.content_type.len)) {
        return false;
    }

    if ((layout & TRV_HTTP_V2_BLOCK_LENGTH) &&
        trv_http_v2_cached_length.value != r->headers_out.content_length_n) {
        return false;
    }

    if ((layout & TRV_HTTP_V2_BLOCK_MODIFIED) &&
        !(trv_http_v2_cached_modified.valid &&
          trv_http_v2_cached_modified.time ==
              r->headers_out.last_modified_time)) {
        return false;
    }

    return trv_http_v2_cached_fields_hits(&r->headers_out.headers) ==
           trv_http_v2_cached_block.hits;
}

trv_int_t
trv_http_v2_header_filter(trv_http_request_t *r)
{
    u_char status, *pos, *start, *p, *tmp, *block;
    u_char date[sizeof("Mon, 28 Sep 1970 06:00:00 GMT")];
    size_t len, tmp_len;
    uint64_t layout;
    trv_str_t host, location, content_type;
    trv_uint_t port, fin, charset, hits, keep;
    trv_connection_t *fc;
    trv_http_v2_stream_t *stream;
    trv_http_v2_out_frame_t *frame;
    trv_http_core_loc_conf_t *clcf;
    trv_http_v2_connection_t *h2c;

    if (r->stream == NULL) {
        return trv_http_next_header_filter(r);
    }

    if (r->header_sent) {
        return TRV_OK;
    }

    r->header_sent = 1;

    if (r != r->main) {
        return TRV_OK;
    }

    fc = r->connection;

    if (fc->error) {
        return TRV_ERROR;
    }

    if (r->method == TRV_HTTP_HEAD) {
        r->header_only = 1;
    }

    switch (r->headers_out.status) {

    case TRV_HTTP_OK:
        status = trv_http_v2_indexed(TRV_HTTP_V2_STATUS_200_INDEX);
        break;

    case TRV_HTTP_NO_CONTENT:
        r->header_only = 1;

        trv_str_null(&r->headers_out.content_type);

        r->headers_out.content_length = NULL;
        r->headers_out.content_length_n = -1;

        r->headers_out.last_modified_time = -1;
        r->headers_out.last_modified = NULL;

        status = trv_http_v2_indexed(TRV_HTTP_V2_STATUS_204_INDEX);
        break;

    case TRV_HTTP_PARTIAL_CONTENT:
        status = trv_http_v2_indexed(TRV_HTTP_V2_STATUS_206_INDEX);
        break;

    case TRV_HTTP_NOT_MODIFIED:
        r->header_only = 1;
        status = trv_http_v2_indexed(TRV_HTTP_V2_STATUS_304_INDEX);
        break;

    default:
        r->headers_out.last_modified_time = -1;
        r->headers_out.last_modified = NULL;

        switch (r->headers_out.status) {

        case TRV_HTTP_BAD_REQUEST:
            status = trv_http_v2_indexed(TRV_HTTP_V2_STATUS_400_INDEX);
            break;

        case TRV_HTTP_NOT_FOUND:
            status = trv_http_v2_indexed(TRV_HTTP_V2_STATUS_404_INDEX);
            break;

        case TRV_HTTP_INTERNAL_SERVER_ERROR:
            status = trv_http_v2_indexed(TRV_HTTP_V2_STATUS_500_INDEX);
            break;

        default:
            status = 0;
        }
    }

    stream = r->stream;
    h2c = stream->connection;

    clcf = (trv_http_core_loc_conf_t *) trv_http_get_module_loc_conf(
        r, trv_http_core_module);

    /* which of the headers with names of their own the block has */

    layout = status;

    if (r->headers_out.server == NULL) {
        layout |= (clcf->server_tokens == TRV_HTTP_SERVER_TOKENS_OFF)
                      ? TRV_HTTP_V2_BLOCK_SERVER_SHORT
                      : TRV_HTTP_V2_BLOCK_SERVER_FULL;
    }

    if (r->headers_out.date == NULL) {
        layout |= TRV_HTTP_V2_BLOCK_DATE;
    }

    charset = 0;

    if (r->headers_out.content_type.len) {
        layout |= TRV_HTTP_V2_BLOCK_TYPE;

        charset = r->headers_out.content_type_len ==
                      r->headers_out.content_type.len &&
                  r->headers_out.charset.len;
    }

    if (r->headers_out.content_length == NULL &&
        r->headers_out.content_length_n >= 0) {
        layout |= TRV_HTTP_V2_BLOCK_LENGTH;
    }

    if (r->headers_out.last_modified == NULL &&
        r->headers_out.last_modified_time != -1) {
        layout |= TRV_HTTP_V2_BLOCK_MODIFIED;
    }

    if (r->gzip_vary) {
        if (clcf->gzip_vary) {
            layout |= TRV_HTTP_V2_BLOCK_VARY;

        } else {
            r->gzip_vary = 0;
        }
    }

    /*
     * Only a block of kept encodings is kept: not one with a status,
     * type or location composed here, nor a generic field the caches
     * miss.
     */
    if (status == 0 || charset ||
        (r->headers_out.location && r->headers_out.location->value.len)) {
        keep = 0;

    } else if (trv_http_v2_cached_block_hit(r, layout)) {
        len = (h2c->table_update ? 1 : 0) + trv_http_v2_cached_block.len;

        start = (u_char *) trv_pnalloc(r->pool, len);
        if (start == NULL) {
            return TRV_ERROR;
        }

        pos = start;

        if (h2c->table_update) {
            *pos++ = (1 << 5) | 0;
            h2c->table_update = 0;
        }

        pos = trv_cpymem(pos, trv_http_v2_cached_block.bytes,
                         trv_http_v2_cached_block.len);
        goto frame;

    } else {
        keep = 1;
    }

    len = h2c->table_update ? 1 : 0;

    len += status ? 1 : 1 + 1 + 3;

    /*
     * The Huffman scratch area must hold every value encoded through it,
     * the dates written below included.
     */
    tmp_len = sizeof(date) - 1;

    if (layout & TRV_HTTP_V2_BLOCK_SERVER_SHORT) {
        len += 1 + trv_http_v2_server_short_len;

    } else if (layout & TRV_HTTP_V2_BLOCK_SERVER_FULL) {
        len += 1 + trv_http_v2_server_full_len;
    }

    if (layout & TRV_HTTP_V2_BLOCK_DATE) {
        len += 1 + 1 + sizeof(date) - 1;
    }

    content_type.len = 0;
    content_type.data = NULL;

    if (layout & TRV_HTTP_V2_BLOCK_TYPE) {
        /* both parts may come from variables, as the other fields */
        if (trv_http_v2_clean_field(r, &r->headers_out.content_type) !=
                TRV_OK ||
            trv_http_v2_clean_field(r, &r->headers_out.charset) != TRV_OK) {
            return TRV_ERROR;
        }

        content_type = r->headers_out.content_type;

        if (charset) {
            content_type.len +=
                sizeof("; charset=") - 1 + r->headers_out.charset.len;
        }

        if (content_type.len > TRV_HTTP_V2_MAX_FIELD) {
            trv_log_error(TRV_LOG_CRIT, fc->log, 0,
                          "too long response header value: "
                          "\"Content-Type: %V\"",
                          &r->headers_out.content_type);
            return TRV_ERROR;
        }

        len += 1 + TRV_HTTP_V2_INT_OCTETS + content_type.len;

        if (content_type.len > tmp_len) {
            tmp_len = content_type.len;
        }
    }

    if (layout & TRV_HTTP_V2_BLOCK_LENGTH) {
        len += 1 + 1 + TRV_INT64_LEN;
    }

    if (layout & TRV_HTTP_V2_BLOCK_MODIFIED) {
        len += 1 + 1 + sizeof(date) - 1;
    }

    location.len = 0;
    location.data = NULL;
    host.len = 0;
    host.data = NULL;
    port = 0;

    if (r->headers_out.location && r->headers_out.location->value.len) {
        /* written below with its static name, not among the others */
        r->headers_out.location->hash = 0;

        /* a redirect made from the request's URI may hold CR or LF */
        if (trv_http_v2_clean_field(r, &r->headers_out.location->value) !=
            TRV_OK) {
            return TRV_ERROR;
        }

        location = r->headers_out.location->value;
    }

    if (location.len) {
        if (location.data[0] == '/' && clcf->absolute_redirect) {
            if (trv_http_header_filter_location(r, clcf, &host, &port) !=
                TRV_OK) {
                return TRV_ERROR;
            }

            location.len += sizeof("https://") - 1 + host.len +
                            (port ? sizeof(":65535") - 1 : 0);
        }

        if (location.len > TRV_HTTP_V2_MAX_FIELD) {
            trv_log_error(TRV_LOG_CRIT, fc->log, 0,
                          "too long response header value: \"Location: %V\"",
                          &r->headers_out.location->value);
            return TRV_ERROR;
        }

        len += 1 + TRV_HTTP_V2_INT_OCTETS + location.len;

        if (location.len > tmp_len) {
            tmp_len = location.len;
        }
    }

    if (layout & TRV_HTTP_V2_BLOCK_VARY) {
        len += 1 + trv_http_v2_vary_value_len;
    }

    if (trv_http_v2_measure_headers(r, &r->headers_out.headers, &len, &tmp_len,
                                    0, &hits) != TRV_OK) {
        return TRV_ERROR;
    }

    if (hits & TRV_HTTP_V2_FIELD_MISSED) {
        keep = 0;
    }

    /* the block, then the Huffman scratch, then composed values */

    start = (u_char *) trv_pnalloc(r->pool, len + tmp_len + location.len +
                                                content_type.len);
    if (start == NULL) {
        return TRV_ERROR;
    }

    tmp = start + len;
    p = tmp + tmp_len;

    pos = start;

    if (h2c->table_update) {
        *pos++ = (1 << 5) | 0;
        h2c->table_update = 0;
    }

    block = pos;

    if (status) {
        *pos++ = status;

    } else {
        *pos++ = trv_http_v2_inc_indexed(TRV_HTTP_V2_STATUS_INDEX);
        *pos++ = TRV_HTTP_V2_ENCODE_RAW | 3;
        pos = trv_sprintf(pos, "%03ui", r->headers_out.status % 1000);
    }

    if (layout & TRV_HTTP_V2_BLOCK_SERVER_SHORT) {
        *pos++ = trv_http_v2_inc_indexed(TRV_HTTP_V2_SERVER_INDEX);
        pos = trv_short_cpymem(pos, trv_http_v2_server_short,
                               trv_http_v2_server_short_len);

    } else if (layout & TRV_HTTP_V2_BLOCK_SERVER_FULL) {
        *pos++ = trv_http_v2_inc_indexed(TRV_HTTP_V2_SERVER_INDEX);
        pos = trv_short_cpymem(pos, trv_http_v2_server_full,
                               trv_http_v2_server_full_len);
    }

    if (layout & TRV_HTTP_V2_BLOCK_DATE) {
        *pos++ = trv_http_v2_inc_indexed(TRV_HTTP_V2_DATE_INDEX);
        pos = trv_http_v2_write_cached_value(pos, &trv_http_v2_cached_date,
                                             trv_cached_http_time.data,
                                             trv_cached_http_time.len, tmp, 0);
    }

    if (layout & TRV_HTTP_V2_BLOCK_TYPE) {
        *pos++ = trv_http_v2_inc_indexed(TRV_HTTP_V2_CONTENT_TYPE_INDEX);

        if (charset) {
            content_type.data = p;

            p = trv_cpymem(p, r->headers_out.content_type.data,
                           r->headers_out.content_type.len);
            p = trv_cpymem(p, "; charset=", sizeof("; charset=") - 1);
            p = trv_cpymem(p, r->headers_out.charset.data,
                           r->headers_out.charset.len);

            /* the value now names the charset too */
            r->headers_out.content_type = content_type;
        }

        pos = trv_http_v2_write_cached_value(pos, &trv_http_v2_cached_type,
                                             content_type.data,
                                             content_type.len, tmp, 0);
    }

    if (layout & TRV_HTTP_V2_BLOCK_LENGTH) {
        *pos++ = trv_http_v2_inc_indexed(TRV_HTTP_V2_CONTENT_LENGTH_INDEX);
        pos = trv_http_v2_write_cached_length(pos,
                                              r->headers_out.content_length_n);
    }

    if (layout & TRV_HTTP_V2_BLOCK_MODIFIED) {
        *pos++ = trv_http_v2_inc_indexed(TRV_HTTP_V2_LAST_MODIFIED_INDEX);

        pos = trv_http_v2_write_cached_time(pos, &trv_http_v2_cached_modified,
                                            r->headers_out.last_modified_time,
                                            tmp);
    }

    if (location.len) {
        *pos++ = trv_http_v2_inc_indexed(TRV_HTTP_V2_LOCATION_INDEX);

        if (host.data) {
            u_char *l = p;

            p = trv_cpymem(p, fc->ssl ? "https://" : "http://",
                           fc->ssl ? sizeof("https://") - 1
                                   : sizeof("http://") - 1);
            p = trv_cpymem(p, host.data, host.len);

            if (port) {
                p = trv_sprintf(p, ":%ui", port);
            }

            p = trv_cpymem(p, r->headers_out.location->value.data,
                           r->headers_out.location->value.len);

            location.data = l;
            location.len = p - l;

            r->headers_out.location->value = location;
        }

        pos = trv_http_v2_write_value(pos, location.data, location.len, tmp);
    }

    if (layout & TRV_HTTP_V2_BLOCK_VARY) {
        *pos++ = trv_http_v2_inc_indexed(TRV_HTTP_V2_VARY_INDEX);
        pos =
            trv_cpymem(pos, trv_http_v2_vary_value, trv_http_v2_vary_value_len);
    }

    pos = trv_http_v2_write_headers(pos, &r->headers_out.headers, tmp, hits);

    if (keep && (size_t) (pos - block) <= TRV_HTTP_V2_CACHED_BLOCK) {
        trv_http_v2_cached_block.generation = trv_http_v2_cache_generation;
        trv_http_v2_cached_block.layout = layout;
        trv_http_v2_cached_block.hits = hits;
        trv_http_v2_cached_block.len = pos - block;
        trv_memcpy(trv_http_v2_cached_block.bytes, block, pos - block);
    }

frame:

    fin = r->header_only ||
          (r->headers_out.content_length_n == 0 && !r->expect_trailers);

    frame = trv_http_v2_create_headers_frame(r, start, pos, fin, 0);
    if (frame == NULL) {
        return TRV_ERROR;
    }

    trv_http_v2_queue_blocked_frame(h2c, frame);

    stream->queued++;

    if (trv_http_v2_filter_init_output(r) != TRV_OK) {
        return TRV_ERROR;
    }

    /*
     * Inside the read handler, the HEADERS of a response whose body follows
     * wait in the queue for its first DATA, and both go into the TLS buffer
     * in one pass; if no body comes in this pass, the queue is sent as the
     * handler ends, and the stream is woken as for any frame sent later.
     */
    if (!fin && trv_http_v2_staging(h2c)) {
        return TRV_OK;
    }

    return trv_http_v2_filter_send(fc, stream);
}

trv_int_t
trv_http_v2_early_hints_filter(trv_http_request_t *r)
{
    u_char *pos, *start, *tmp;
    size_t len, tmp_len;
    trv_uint_t hits;
    trv_connection_t *fc;
    trv_http_v2_stream_t *stream;
    trv_http_v2_out_frame_t *frame;
    trv_http_v2_connection_t *h2c;

    if (r->stream == NULL) {
        return trv_http_next_early_hints_filter(r);
    }

    if (r != r->main) {
        return TRV_OK;
    }

    fc = r->connection;

    if (fc->error) {
        return TRV_ERROR;
    }

    len = 0;
    tmp_len = 0;

    if (trv_http_v2_measure_headers(r, &r->headers_out.headers, &len, &tmp_len,
                                    0, &hits) != TRV_OK) {
        return TRV_ERROR;
    }

    if (len == 0) {
        return TRV_OK;
    }

    stream = r->stream;
    h2c = stream->connection;

    len += (h2c->table_update ? 1 : 0) + 1 + 1 + 3;

    start = (u_char *) trv_pnalloc(r->pool, len + tmp_len);
    if (start == NULL) {
        return TRV_ERROR;
    }

    tmp = start + len;
    pos = start;

    if (h2c->table_update) {
        *pos++ = (1 << 5) | 0;
        h2c->table_update = 0;
    }

    *pos++ = trv_http_v2_inc_indexed(TRV_HTTP_V2_STATUS_INDEX);
    *pos++ = TRV_HTTP_V2_ENCODE_RAW | 3;
    pos = trv_cpymem(pos, "103", 3);

    pos = trv_http_v2_write_headers(pos, &r->headers_out.headers, tmp, hits);

    frame = trv_http_v2_create_headers_frame(r, start, pos, 0, 1);
    if (frame == NULL) {
        return TRV_ERROR;
    }

    trv_http_v2_queue_blocked_frame(h2c, frame);

    stream->queued++;

    if (trv_http_v2_filter_init_output(r) != TRV_OK) {
        return TRV_ERROR;
    }

    return trv_http_v2_filter_send(fc, stream);
}

static trv_int_t
trv_http_v2_filter_init_output(trv_http_request_t *r)
{
    trv_connection_t *fc;
    trv_http_cleanup_t *cln;
    trv_http_v2_stream_t *stream;

    stream = r->stream;

    if (stream->initialized) {
        return TRV_OK;
    }

    /* as trv_http_cleanup_add would, with the record the stream carries */
    cln = &stream->cleanup;

    cln->handler = trv_http_v2_filter_cleanup;
    cln->data = stream;
    cln->next = r->main->cleanup;
    r->main->cleanup = cln;

    fc = r->connection;

    fc->need_last_buf = 1;
    fc->need_flush_buf = 1;
    fc->send_chain = trv_http_v2_send_chain;

    stream->initialized = 1;

    return TRV_OK;
}

/* a frame head from the stream's recycled ones, or a new one */

/* a link and the buffer it carries */
typedef struct {
    trv_chain_t link;
    trv_buf_t buf;
} trv_http_v2_buf_link_t;

typedef struct {
    trv_chain_t link;
    trv_buf_t buf;
    u_char bytes[TRV_HTTP_V2_FRAME_HEADER_SIZE];
} trv_http_v2_frame_head_t;

/* the link, the buffer and its bytes in one allocation */
static trv_chain_t *
trv_http_v2_filter_init_head(trv_http_v2_frame_head_t *fh)
{
    trv_buf_t *b;

    b = &fh->buf;
    trv_memzero(b, sizeof(trv_buf_t));

    b->start = fh->bytes;
    b->end = fh->bytes + TRV_HTTP_V2_FRAME_HEADER_SIZE;
    b->temporary = 1;
    b->tag = TRV_HTTP_V2_HEAD_TAG;

    fh->link.buf = b;

    return &fh->link;
}

/*
 * A new frame record: when the stream has no recycled head either, the
 * frame's first head comes in the same allocation and waits among the
 * recycled ones, where get_head takes it next.
 */

typedef struct {
    trv_http_v2_out_frame_t frame;
    trv_http_v2_frame_head_t head;
} trv_http_v2_frame_with_head_t;

static trv_http_v2_out_frame_t *
trv_http_v2_filter_alloc_frame(trv_http_request_t *r,
                               trv_http_v2_stream_t *stream)
{
    trv_chain_t *cl;
    trv_http_v2_frame_with_head_t *fwh;

    if (stream->free_frame_headers) {
        return trv_palloc_type<trv_http_v2_out_frame_t>(r->pool);
    }

    fwh = trv_palloc_type<trv_http_v2_frame_with_head_t>(r->pool);
    if (fwh == NULL) {
        return NULL;
    }

    cl = trv_http_v2_filter_init_head(&fwh->head);
    cl->next = NULL;
    stream->free_frame_headers = cl;

    return &fwh->frame;
}

/*
 * The first HEADERS frame of a response with a body: the frame of its first
 * DATA frame and a head for each come in the same allocation; the second
 * frame waits as the stream's spare, its head among the recycled ones.  So
 * do the link and buffer of the header block, which get_buf takes next, and
 * the link that carries the first body buffer, among the pool's free links.
 */

typedef struct {
    trv_http_v2_frame_with_head_t headers;
    trv_http_v2_frame_with_head_t data;
    trv_http_v2_buf_link_t block;
    trv_chain_t body;
} trv_http_v2_frame_pair_t;

static trv_http_v2_out_frame_t *
trv_http_v2_filter_alloc_frame_pair(trv_http_request_t *r,
                                    trv_http_v2_stream_t *stream)
{
    trv_chain_t *cl;
    trv_http_v2_frame_pair_t *fp;

    fp = trv_palloc_type<trv_http_v2_frame_pair_t>(r->pool);
    if (fp == NULL) {
        return NULL;
    }

    cl = trv_http_v2_filter_init_head(&fp->data.head);
    cl->next = stream->free_frame_headers;
    stream->free_frame_headers = cl;

    cl = trv_http_v2_filter_init_head(&fp->headers.head);
    cl->next = stream->free_frame_headers;
    stream->free_frame_headers = cl;

    stream->spare_frame = &fp->data.frame;

    cl = &fp->block.link;
    cl->buf = &fp->block.buf;
    cl->next = stream->free_bufs;
    stream->free_bufs = cl;

    trv_free_chain(r->pool, &fp->body);

    return &fp->headers.frame;
}

static trv_chain_t *
trv_http_v2_filter_get_head(trv_http_request_t *r, trv_http_v2_stream_t *stream)
{
    trv_buf_t *b;
    trv_chain_t *cl;
    trv_http_v2_frame_head_t *fh;

    cl = stream->free_frame_headers;

    if (cl) {
        stream->free_frame_headers = cl->next;
        b = cl->buf;

    } else {
        fh = trv_palloc_type<trv_http_v2_frame_head_t>(r->pool);
        if (fh == NULL) {
            return NULL;
        }

        cl = trv_http_v2_filter_init_head(fh);
        b = cl->buf;
    }

    b->pos = b->start;
    b->last = b->start;
    b->flush = 0;
    b->last_buf = 0;

    cl->next = NULL;

    return cl;
}

/*
 * A link with a buffer from the stream's recycled ones, or a new pair in one
 * allocation; the caller fills the whole buffer.
 */

static trv_chain_t *
trv_http_v2_filter_get_buf(trv_http_v2_stream_t *stream)
{
    trv_chain_t *cl;
    trv_http_v2_buf_link_t *bl;

    cl = stream->free_bufs;

    if (cl) {
        stream->free_bufs = cl->next;

    } else {
        bl = trv_palloc_type<trv_http_v2_buf_link_t>(stream->request->pool);
        if (bl == NULL) {
            return NULL;
        }

        cl = &bl->link;
        cl->buf = &bl->buf;
    }

    cl->next = NULL;

    return cl;
}

static trv_http_v2_out_frame_t *
trv_http_v2_create_headers_frame(trv_http_request_t *r, u_char *pos,
                                 u_char *end, trv_uint_t fin, trv_uint_t flush)
{
    u_char type, flags;
    size_t rest, frame_size;
    trv_buf_t *b;
    trv_chain_t *cl, **ll;
    trv_http_v2_stream_t *stream;
    trv_http_v2_out_frame_t *frame;

    stream = r->stream;
    frame_size = stream->connection->frame_size;

    frame = stream->free_frames;

    if (frame) {
        stream->free_frames = frame->next;

    } else if (!fin && stream->frames == 0 && stream->spare_frame == NULL) {
        frame = trv_http_v2_filter_alloc_frame_pair(r, stream);
        if (frame == NULL) {
            return NULL;
        }

    } else {
        frame = trv_http_v2_filter_alloc_frame(r, stream);
        if (frame == NULL) {
            return NULL;
        }
    }

    frame->handler = trv_http_v2_headers_frame_handler;
    frame->stream = stream;
    frame->length = end - pos;
    frame->blocked = 1;
    frame->fin = fin;
    frame->next = NULL;

    if (fin) {
        stream->end_queued = 1;
    }

    ll = &frame->first;

    type = TRV_HTTP_V2_HEADERS_FRAME;
    flags = fin ? TRV_HTTP_V2_END_STREAM_FLAG : TRV_HTTP_V2_NO_FLAG;

    for (;;) {
        rest = end - pos;

        if (rest <= frame_size) {
            flags |= TRV_HTTP_V2_END_HEADERS_FLAG;

        } else {
            rest = frame_size;
        }

        cl = trv_http_v2_filter_get_head(r, stream);
        if (cl == NULL) {
            return NULL;
        }

        b = cl->buf;

        b->last = trv_http_v2_write_len_and_type(b->last, rest, type);
        *b->last++ = flags;
        b->last = trv_http_v2_write_sid(b->last, stream->node->id);

        *ll = cl;
        ll = &cl->next;

        cl = trv_http_v2_filter_get_buf(stream);
        if (cl == NULL) {
            return NULL;
        }

        b = cl->buf;

        trv_memzero(b, sizeof(trv_buf_t));

        b->temporary = 1;
        b->start = pos;
        b->pos = pos;
        b->last = pos + rest;
        b->end = b->last;

        pos += rest;

        *ll = cl;
        ll = &cl->next;

        if (pos == end) {
            b->flush = flush;
            b->last_buf = fin;

            cl->next = NULL;
            frame->last = cl;

            return frame;
        }

        type = TRV_HTTP_V2_CONTINUATION_FRAME;
        flags = TRV_HTTP_V2_NO_FLAG;

        frame->length += TRV_HTTP_V2_FRAME_HEADER_SIZE;
    }
}

static trv_http_v2_out_frame_t *
trv_http_v2_create_trailers_frame(trv_http_request_t *r)
{
    u_char *pos, *start, *tmp;
    size_t len, tmp_len;
    trv_uint_t hits;

    if (r->headers_out.trailers.part.nelts == 0 &&
        r->headers_out.trailers.part.next == NULL) {
        /* the usual response: no trailer list to walk */
        return TRV_HTTP_V2_NO_TRAILERS;
    }

    len = 0;
    tmp_len = 0;

    if (trv_http_v2_measure_headers(r, &r->headers_out.trailers, &len, &tmp_len,
                                    1, &hits) != TRV_OK) {
        return NULL;
    }

    if (len == 0) {
        return TRV_HTTP_V2_NO_TRAILERS;
    }

    start = (u_char *) trv_pnalloc(r->pool, len + tmp_len);
    if (start == NULL) {
        return NULL;
    }

    tmp = start + len;

    pos = trv_http_v2_write_headers(start, &r->headers_out.trailers, tmp, hits);

    return trv_http_v2_create_headers_frame(r, start, pos, 1, 0);
}

/* DATA frames */

/*
 * Stream frames are queued by priority: after every blocked or
 * connection-level frame, and after the frames of shallower or heavier
 * streams; equal streams keep their order of arrival.
 */
static void
trv_http_v2_queue_stream_frame(trv_http_v2_connection_t *h2c,
                               trv_http_v2_out_frame_t *frame)
{
    trv_http_v2_node_t *node, *other;
    trv_http_v2_out_frame_t **out;

    node = frame->stream->node;

    for (out = &h2c->last_out; *out; out = &(*out)->next) {

        if ((*out)->blocked || (*out)->stream == NULL) {
            break;
        }

        other = (*out)->stream->node;

        if (other->rank < node->rank ||
            (other->rank == node->rank &&
             other->rel_weight >= node->rel_weight)) {
            break;
        }
    }

    frame->next = *out;
    *out = frame;
}

trv_chain_t *
trv_http_v2_send_chain(trv_connection_t *fc, trv_chain_t *in, off_t limit)
{
    off_t size, offset;
    size_t rest, frame_size;
    trv_chain_t *cl, *out, **ln;
    trv_http_request_t *r;
    trv_http_v2_stream_t *stream;
    trv_http_v2_loc_conf_t *h2lcf;
    trv_http_v2_out_frame_t *frame, *trailers;
    trv_http_v2_connection_t *h2c;

    r = (trv_http_request_t *) fc->data;
    stream = r->stream;

    size = 0;

    while (in) {
        size = trv_buf_size(in->buf);

        if (size || in->buf->last_buf) {
            break;
        }

        in = in->next;
    }

    /*
     * A stream whose end is queued takes nothing more: the empty last
     * buffer of an answer whose HEADERS ended the stream only sends what
     * is queued.
     */
    if (in == NULL || stream->out_closed || stream->end_queued) {

        if (size) {
            trv_log_error(TRV_LOG_ERR, fc->log, 0, "output on closed stream");
            return TRV_CHAIN_ERROR;
        }

        if (trv_http_v2_filter_send(fc, stream) == TRV_ERROR) {
            return TRV_CHAIN_ERROR;
        }

        return NULL;
    }

    h2c = stream->connection;

    if (size && trv_http_v2_flow_control(h2c, stream) == TRV_DECLINED) {

        if (trv_http_v2_filter_send(fc, stream) == TRV_ERROR) {
            return TRV_CHAIN_ERROR;
        }

        if (trv_http_v2_flow_control(h2c, stream) == TRV_DECLINED) {
            fc->write->active = 1;
            fc->write->ready = 0;
            return in;
        }
    }

    if (in->buf->tag == (trv_buf_tag_t) &trv_http_v2_filter_get_shadow) {

        /* what a previous call left: the rest of a partly framed buffer */

        cl = trv_alloc_chain_link(r->pool);
        if (cl == NULL) {
            return TRV_CHAIN_ERROR;
        }

        cl->buf = in->buf;
        in->buf = cl->buf->shadow;

        offset = trv_buf_in_memory(in->buf)
                     ? (cl->buf->pos - in->buf->pos)
                     : (cl->buf->file_pos - in->buf->file_pos);

        cl->next = stream->free_bufs;
        stream->free_bufs = cl;

    } else {
        offset = 0;
    }

    if (limit == 0 || limit > (off_t) h2c->send_window) {
        limit = h2c->send_window;
    }

    if (limit > stream->send_window) {
        limit = (stream->send_window > 0) ? stream->send_window : 0;
    }

    h2lcf = (trv_http_v2_loc_conf_t *) trv_http_get_module_loc_conf(
        r, trv_http_v2_module);

    frame_size = (h2lcf->chunk_size < h2c->frame_size) ? h2lcf->chunk_size
                                                       : h2c->frame_size;

    trailers = NULL;
    cl = NULL;

    for (;;) {
        if ((off_t) frame_size > limit) {
            frame_size = (size_t) limit;
        }

        ln = &out;
        rest = frame_size;

        while ((off_t) rest >= size) {

            if (offset) {
                cl = trv_http_v2_filter_get_shadow(stream, in->buf, offset,
                                                   size);
                if (cl == NULL) {
                    return TRV_CHAIN_ERROR;
                }

                offset = 0;

            } else {
                cl = trv_alloc_chain_link(r->pool);
                if (cl == NULL) {
                    return TRV_CHAIN_ERROR;
                }

                cl->buf = in->buf;
            }

            *ln = cl;
            ln = &cl->next;

            rest -= (size_t) size;
            in = in->next;

            if (in == NULL) {
                frame_size -= rest;
                rest = 0;
                break;
            }

            size = trv_buf_size(in->buf);
        }

        if (rest) {
            cl = trv_http_v2_filter_get_shadow(stream, in->buf, offset,
                                               (off_t) rest);
            if (cl == NULL) {
                return TRV_CHAIN_ERROR;
            }

            cl->buf->flush = 0;
            cl->buf->last_buf = 0;

            *ln = cl;

            offset += rest;
            size -= rest;
        }

        cl->next = NULL;

        if (cl->buf->last_buf) {
            trailers = trv_http_v2_create_trailers_frame(r);

            if (trailers == NULL) {
                return TRV_CHAIN_ERROR;
            }

            if (trailers == TRV_HTTP_V2_NO_TRAILERS) {
                trailers = NULL;

            } else {
                /* the trailers end the stream instead */
                cl->buf->last_buf = 0;
            }
        }

        if (frame_size || cl->buf->last_buf) {
            frame =
                trv_http_v2_filter_get_data_frame(stream, frame_size, out, cl);
            if (frame == NULL) {
                return TRV_CHAIN_ERROR;
            }

            trv_http_v2_queue_stream_frame(h2c, frame);

            h2c->send_window -= frame_size;

            stream->send_window -= frame_size;
            stream->queued++;
        }

        if (in == NULL) {
            if (trailers) {
                trv_http_v2_queue_stream_frame(h2c, trailers);
                stream->queued++;
            }

            break;
        }

        limit -= frame_size;

        if (limit == 0) {
            break;
        }
    }

    if (offset) {
        cl = trv_http_v2_filter_get_shadow(stream, in->buf, offset, size);
        if (cl == NULL) {
            return TRV_CHAIN_ERROR;
        }

        in->buf = cl->buf;
        trv_free_chain(r->pool, cl);
    }

    if (trv_http_v2_filter_send(fc, stream) == TRV_ERROR) {
        return TRV_CHAIN_ERROR;
    }

    if (in && trv_http_v2_flow_control(h2c, stream) == TRV_DECLINED) {
        fc->write->active = 1;
        fc->write->ready = 0;
    }

    return in;
}

static trv_chain_t *
trv_http_v2_filter_get_shadow(trv_http_v2_stream_t *stream, trv_buf_t *buf,
                              off_t offset, off_t size)
{
    trv_buf_t *chunk;
    trv_chain_t *cl;

    cl = trv_http_v2_filter_get_buf(stream);
    if (cl == NULL) {
        return NULL;
    }

    chunk = cl->buf;

    trv_memcpy(chunk, buf, sizeof(trv_buf_t));

    chunk->tag = (trv_buf_tag_t) &trv_http_v2_filter_get_shadow;
    chunk->shadow = buf;

    if (trv_buf_in_memory(chunk)) {
        chunk->pos += offset;
        chunk->last = chunk->pos + size;
    }

    if (chunk->in_file) {
        chunk->file_pos += offset;
        chunk->file_last = chunk->file_pos + size;
    }

    return cl;
}

static trv_http_v2_out_frame_t *
trv_http_v2_filter_get_data_frame(trv_http_v2_stream_t *stream, size_t len,
                                  trv_chain_t *first, trv_chain_t *last)
{
    u_char flags;
    trv_buf_t *buf;
    trv_chain_t *cl;
    trv_http_request_t *r;
    trv_http_v2_out_frame_t *frame;
    trv_http_v2_connection_t *h2c;

    r = stream->request;
    h2c = stream->connection;

    frame = stream->free_frames;

    if (frame) {
        stream->free_frames = frame->next;

    } else if (h2c->frames < TRV_HTTP_V2_MAX_FRAMES) {
        frame = stream->spare_frame;

        if (frame) {
            stream->spare_frame = NULL;

        } else {
            frame = trv_http_v2_filter_alloc_frame(r, stream);
            if (frame == NULL) {
                return NULL;
            }
        }

        stream->frames++;
        h2c->frames++;

    } else {
        trv_log_error(TRV_LOG_INFO, h2c->connection->log, 0,
                      "http2 flood detected");

        h2c->connection->error = 1;
        return NULL;
    }

    flags = last->buf->last_buf ? TRV_HTTP_V2_END_STREAM_FLAG : 0;

    cl = trv_http_v2_filter_get_head(r, stream);
    if (cl == NULL) {
        return NULL;
    }

    buf = cl->buf;

    buf->last =
        trv_http_v2_write_len_and_type(buf->last, len, TRV_HTTP_V2_DATA_FRAME);
    *buf->last++ = flags;
    buf->last = trv_http_v2_write_sid(buf->last, stream->node->id);

    cl->next = first;
    first = cl;

    last->buf->flush = 1;

    frame->first = first;
    frame->last = last;
    frame->handler = trv_http_v2_data_frame_handler;
    frame->stream = stream;
    frame->length = len;
    frame->blocked = 0;
    frame->fin = last->buf->last_buf;
    frame->next = NULL;

    if (frame->fin) {
        stream->end_queued = 1;
    }

    return frame;
}

static trv_int_t
trv_http_v2_flow_control(trv_http_v2_connection_t *h2c,
                         trv_http_v2_stream_t *stream)
{
    if (stream->send_window <= 0) {
        stream->exhausted = 1;
        return TRV_DECLINED;
    }

    if (h2c->send_window == 0) {
        trv_http_v2_waiting_queue(h2c, stream);
        return TRV_DECLINED;
    }

    return TRV_OK;
}

/*
 * Whether the stream's windows let no data be sent now, as the send step
 * finds it: what is queued (the response header) still goes out, and the
 * window change that opens them wakes the stream's write event.
 */
trv_uint_t
trv_http_v2_stream_blocked(trv_http_v2_stream_t *stream)
{
    trv_connection_t *fc;
    trv_http_v2_connection_t *h2c;

    h2c = stream->connection;
    fc = stream->request->connection;

    if (trv_http_v2_flow_control(h2c, stream) != TRV_DECLINED) {
        return 0;
    }

    if (trv_http_v2_filter_send(fc, stream) == TRV_ERROR) {
        /* the output path reports it */
        return 0;
    }

    if (trv_http_v2_flow_control(h2c, stream) != TRV_DECLINED) {
        return 0;
    }

    fc->write->active = 1;
    fc->write->ready = 0;

    return 1;
}

static void
trv_http_v2_waiting_queue(trv_http_v2_connection_t *h2c,
                          trv_http_v2_stream_t *stream)
{
    trv_queue_t *q;
    trv_http_v2_stream_t *s;

    if (stream->waiting) {
        return;
    }

    stream->waiting = 1;

    for (q = trv_queue_last(&h2c->waiting);
         q != trv_queue_sentinel(&h2c->waiting); q = trv_queue_prev(q)) {
        s = trv_queue_data(q, trv_http_v2_stream_t, queue);

        if (s->node->rank < stream->node->rank ||
            (s->node->rank == stream->node->rank &&
             s->node->rel_weight >= stream->node->rel_weight)) {
            break;
        }
    }

    trv_queue_insert_after(q, &stream->queue);
}

/* the stream-send step */

static trv_int_t
trv_http_v2_filter_send(trv_connection_t *fc, trv_http_v2_stream_t *stream)
{
    trv_int_t rc;

    trv_connection_t *c;
    trv_http_v2_connection_t *h2c;

    h2c = stream->connection;
    c = h2c->connection;

    /* what a stream staged is sent when the read handler ends */

    if (stream->queued == 0 && (!c->buffered || h2c->gather)) {
        fc->buffered &= ~TRV_HTTP_V2_BUFFERED;
        return TRV_OK;
    }

    /*
     * Inside the read handler the queue goes into the TLS buffer at once,
     * below: a stream whose frames all went there ends now, while its memory
     * is still at hand, rather than after the write that the handler ends
     * with.
     */

    if (stream->queued && !c->error && !trv_http_v2_staging(h2c)) {
        /*
         * The frames go out together with those that the other streams
         * queue in this pass of the event loop, in full TLS records and
         * as few writes as the socket takes: the connection's handler now
         * running sends the queue when it ends, or else its write event,
         * posted behind the streams already woken.  The stream is woken
         * as its frames are sent.
         */

        if (!h2c->blocked && c->write->ready && !c->write->posted) {
            trv_post_event(c->write, &trv_posted_events);
        }

        fc->buffered |= TRV_HTTP_V2_BUFFERED;
        fc->write->active = 1;
        fc->write->ready = 0;
        return TRV_AGAIN;
    }

    stream->blocked = 1;

    rc = h2c->gather ? trv_http_v2_stage_output_queue(h2c)
                     : trv_http_v2_send_output_queue(h2c);

    stream->blocked = 0;

    if (rc == TRV_ERROR) {
        fc->error = 1;
        return TRV_ERROR;
    }

    if (stream->queued) {
        fc->buffered |= TRV_HTTP_V2_BUFFERED;
        fc->write->active = 1;
        fc->write->ready = 0;
        return TRV_AGAIN;
    }

    fc->buffered &= ~TRV_HTTP_V2_BUFFERED;

    return TRV_OK;
}

/* frame completion */

static trv_int_t
trv_http_v2_headers_frame_handler(trv_http_v2_connection_t *h2c,
                                  trv_http_v2_out_frame_t *frame)
{
    trv_chain_t *cl, *ln;
    trv_http_v2_stream_t *stream;

    stream = frame->stream;
    cl = frame->first;

    for (;;) {
        if (cl->buf->pos != cl->buf->last) {
            frame->first = cl;
            return TRV_AGAIN;
        }

        ln = cl->next;

        if (cl->buf->tag == TRV_HTTP_V2_HEAD_TAG) {
            cl->next = stream->free_frame_headers;
            stream->free_frame_headers = cl;

        } else {
            cl->next = stream->free_bufs;
            stream->free_bufs = cl;
        }

        if (cl == frame->last) {
            break;
        }

        cl = ln;
    }

    stream->request->header_size +=
        frame->length + TRV_HTTP_V2_FRAME_HEADER_SIZE;

    trv_http_v2_filter_frame_done(h2c, frame);

    return TRV_OK;
}

static trv_int_t
trv_http_v2_data_frame_handler(trv_http_v2_connection_t *h2c,
                               trv_http_v2_out_frame_t *frame)
{
    trv_buf_t *buf;
    trv_chain_t *cl, *ln;
    trv_http_v2_stream_t *stream;

    stream = frame->stream;
    cl = frame->first;

    if (cl->buf->tag == TRV_HTTP_V2_HEAD_TAG) {

        if (cl->buf->pos != cl->buf->last) {
            return TRV_AGAIN;
        }

        ln = cl->next;

        cl->next = stream->free_frame_headers;
        stream->free_frame_headers = cl;

        if (cl == frame->last) {
            goto done;
        }

        cl = ln;
    }

    for (;;) {
        if (cl->buf->tag == (trv_buf_tag_t) &trv_http_v2_filter_get_shadow) {
            /* the sender sees the progress on the buffer it gave us */
            buf = cl->buf->shadow;

            if (trv_buf_in_memory(buf)) {
                buf->pos = cl->buf->pos;
            }

            if (buf->in_file) {
                buf->file_pos = cl->buf->file_pos;
            }
        }

        if (trv_buf_size(cl->buf) != 0) {

            if (cl != frame->first) {
                frame->first = cl;
                trv_http_v2_filter_handle_stream(h2c, stream);
            }

            return TRV_AGAIN;
        }

        ln = cl->next;

        if (cl->buf->tag == (trv_buf_tag_t) &trv_http_v2_filter_get_shadow) {
            cl->next = stream->free_bufs;
            stream->free_bufs = cl;

        } else {
            trv_free_chain(stream->request->pool, cl);
        }

        if (cl == frame->last) {
            goto done;
        }

        cl = ln;
    }

done:

    stream->request->header_size += TRV_HTTP_V2_FRAME_HEADER_SIZE;

    trv_http_v2_filter_frame_done(h2c, frame);

    return TRV_OK;
}

static void
trv_http_v2_filter_frame_done(trv_http_v2_connection_t *h2c,
                              trv_http_v2_out_frame_t *frame)
{
    trv_connection_t *fc;
    trv_http_v2_stream_t *stream;

    stream = frame->stream;
    fc = stream->request->connection;

    /*
     * Every byte of a body is useful traffic for the flood check, however
     * small its frame: an answer streamed in tiny pieces is not a flood,
     * and a window trickled a byte at a time still costs more than it
     * carries.
     */
    h2c->payload_bytes += frame->length;

    fc->sent += frame->length + TRV_HTTP_V2_FRAME_HEADER_SIZE;
    h2c->total_bytes += frame->length + TRV_HTTP_V2_FRAME_HEADER_SIZE;

    if (frame->fin) {
        stream->out_closed = 1;
    }

    frame->next = stream->free_frames;
    stream->free_frames = frame;

    stream->queued--;

    trv_http_v2_filter_handle_stream(h2c, stream);
}

/* wakes the stream's writer */

static void
trv_http_v2_filter_handle_stream(trv_http_v2_connection_t *h2c,
                                 trv_http_v2_stream_t *stream)
{
    trv_event_t *wev;
    trv_connection_t *fc;

    (void) h2c;

    if (stream->waiting || stream->blocked) {
        return;
    }

    fc = stream->request->connection;

    if (!fc->error && stream->exhausted) {
        return;
    }

    wev = fc->write;

    wev->active = 0;
    wev->ready = 1;

    if (!fc->error && wev->delayed) {
        return;
    }

    trv_post_event(wev, &trv_posted_events);
}

static void
trv_http_v2_filter_cleanup(void *data)
{
    size_t window;
    trv_event_t *wev;
    trv_queue_t *q;
    trv_http_v2_stream_t *stream, *s;
    trv_http_v2_out_frame_t *frame, **fn;
    trv_http_v2_connection_t *h2c;

    stream = (trv_http_v2_stream_t *) data;
    h2c = stream->connection;

    if (stream->waiting) {
        stream->waiting = 0;
        trv_queue_remove(&stream->queue);
    }

    if (stream->queued == 0) {
        return;
    }

    window = 0;

    for (fn = &h2c->last_out; *fn; /* void */) {
        frame = *fn;

        if (frame->stream == stream && !frame->blocked) {
            *fn = frame->next;

            window += frame->length;

            if (--stream->queued == 0) {
                break;
            }

            continue;
        }

        fn = &frame->next;
    }

    if (h2c->send_window == 0 && window) {

        while (!trv_queue_empty(&h2c->waiting)) {
            q = trv_queue_head(&h2c->waiting);

            trv_queue_remove(q);

            s = trv_queue_data(q, trv_http_v2_stream_t, queue);

            s->waiting = 0;

            wev = s->request->connection->write;

            wev->active = 0;
            wev->ready = 1;

            if (!wev->delayed) {
                trv_post_event(wev, &trv_posted_events);
            }
        }
    }

    h2c->send_window += window;
}
