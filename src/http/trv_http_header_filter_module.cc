#include "trv_config.h"
#include "trv_core.h"
#include "trv_event.h"
#include "trv_http.h"
#include "trv_http_response.h"
#include "trv_process_cycle.h"

/*
 * The end of the header filter chain for HTTP/1.x: the status line and the
 * header block, rendered into one buffer whose size is computed first, and
 * handed straight to the write filter.
 */

static trv_int_t trv_http_header_filter_init(trv_conf_t *cf);

static trv_http_module_t trv_http_header_filter_module_ctx = {
    NULL,                        /* preconfiguration */
    trv_http_header_filter_init, /* postconfiguration */

    NULL, /* create main configuration */
    NULL, /* init main configuration */

    NULL, /* create server configuration */
    NULL, /* merge server configuration */

    NULL, /* create location configuration */
    NULL, /* merge location configuration */
};

extern "C" {
trv_module_t trv_http_header_filter_module = {
    TRV_MODULE_V1,
    &trv_http_header_filter_module_ctx, /* module context */
    NULL,                               /* module directives */
    TRV_HTTP_MODULE,                    /* module type */
    NULL,                               /* init master */
    NULL,                               /* init module */
    NULL,                               /* init process */
    NULL,                               /* init thread */
    NULL,                               /* exit thread */
    NULL,                               /* exit process */
    NULL,                               /* exit master */
    TRV_MODULE_V1_PADDING};

u_char trv_http_server_string[] = "Server: vesk\r\n";
u_char trv_http_server_full_string[] = "Server: vesk/5.2.1\r\n";
u_char trv_http_server_build_string[] = "Server: vesk/5.2.1\r\n";

/* 200-206 at status - 200, 301-308 at - 294, 400-451 at - 385, 500-511 at
   - 433; an empty entry is written like an unknown code */
trv_str_t trv_http_status_lines[] = {

    trv_string("200 OK"),
    trv_string("201 Created"),
    trv_string("202 Accepted"),
    trv_null_string, /* 203 */
    trv_string("204 No Content"),
    trv_null_string, /* 205 */
    trv_string("206 Partial Content"),

#define TRV_HTTP_LAST_2XX 207
#define TRV_HTTP_OFF_3XX (TRV_HTTP_LAST_2XX - 200)

    trv_string("301 Moved Permanently"),
    trv_string("302 Moved Temporarily"),
    trv_string("303 See Other"),
    trv_string("304 Not Modified"),
    trv_null_string, /* 305 */
    trv_null_string, /* 306 */
    trv_string("307 Temporary Redirect"),
    trv_string("308 Permanent Redirect"),

#define TRV_HTTP_LAST_3XX 309
#define TRV_HTTP_OFF_4XX (TRV_HTTP_LAST_3XX - 301 + TRV_HTTP_OFF_3XX)

    trv_string("400 Bad Request"),
    trv_string("401 Unauthorized"),
    trv_string("402 Payment Required"),
    trv_string("403 Forbidden"),
    trv_string("404 Not Found"),
    trv_string("405 Method Not Allowed"),
    trv_string("406 Not Acceptable"),
    trv_string("407 Proxy Authentication Required"),
    trv_string("408 Request Timeout"),
    trv_string("409 Conflict"),
    trv_string("410 Gone"),
    trv_string("411 Length Required"),
    trv_string("412 Precondition Failed"),
    trv_string("413 Content Too Large"),
    trv_string("414 URI Too Long"),
    trv_string("415 Unsupported Media Type"),
    trv_string("416 Range Not Satisfiable"),
    trv_string("417 Expectation Failed"),
    trv_string("418 I'm a teapot"),
    trv_null_string, /* 419 */
    trv_null_string, /* 420 */
    trv_string("421 Misdirected Request"),
    trv_string("422 Unprocessable Content"),
    trv_string("423 Locked"),
    trv_string("424 Failed Dependency"),
    trv_string("425 Too Early"),
    trv_string("426 Upgrade Required"),
    trv_null_string, /* 427 */
    trv_string("428 Precondition Required"),
    trv_string("429 Too Many Requests"),
    trv_null_string, /* 430 */
    trv_string("431 Request Header Fields Too Large"),
    trv_null_string, /* 432 */
    trv_null_string, /* 433 */
    trv_null_string, /* 434 */
    trv_null_string, /* 435 */
    trv_null_string, /* 436 */
    trv_null_string, /* 437 */
    trv_null_string, /* 438 */
    trv_null_string, /* 439 */
    trv_null_string, /* 440 */
    trv_null_string, /* 441 */
    trv_null_string, /* 442 */
    trv_null_string, /* 443 */
    trv_null_string, /* 444 */
    trv_null_string, /* 445 */
    trv_null_string, /* 446 */
    trv_null_string, /* 447 */
    trv_null_string, /* 448 */
    trv_null_string, /* 449 */
    trv_null_string, /* 450 */
    trv_string("451 Unavailable For Legal Reasons"),

#define TRV_HTTP_LAST_4XX 452
#define TRV_HTTP_OFF_5XX (TRV_HTTP_LAST_4XX - 400 + TRV_HTTP_OFF_4XX)

    trv_string("500 Internal Server Error"),
    trv_string("501 Not Implemented"),
    trv_string("502 Bad Gateway"),
    trv_string("503 Service Unavailable"),
    trv_string("504 Gateway Timeout"),
    trv_string("505 HTTP Version Not Supported"),
    trv_string("506 Variant Also Negotiates"),
    trv_string("507 Insufficient Storage"),
    trv_string("508 Loop Detected"),
    trv_null_string, /* 509 */
    trv_string("510 Not Extended"),
    trv_string("511 Network Authentication Required"),

#define TRV_HTTP_LAST_5XX 512
};
}

static_assert(TRV_HTTP_OFF_3XX == 7 && TRV_HTTP_OFF_4XX == 15 &&
                  TRV_HTTP_OFF_5XX == 67,
              "the status line ranges start at 200, 294, 385 and 433");
static_assert(sizeof(trv_http_status_lines) / sizeof(trv_str_t) == 79,
              "79 status lines");

/* the index of a status in the table, or -1 when it is written as digits */
static trv_int_t
trv_http_status_line_index(trv_uint_t status)
{
    trv_int_t i;

    if (status >= TRV_HTTP_OK && status < TRV_HTTP_LAST_2XX) {
        i = status - TRV_HTTP_OK;

    } else if (status >= TRV_HTTP_MOVED_PERMANENTLY &&
               status < TRV_HTTP_LAST_3XX) {
        i = status - TRV_HTTP_MOVED_PERMANENTLY + TRV_HTTP_OFF_3XX;

    } else if (status >= TRV_HTTP_BAD_REQUEST && status < TRV_HTTP_LAST_4XX) {
        i = status - TRV_HTTP_BAD_REQUEST + TRV_HTTP_OFF_4XX;

    } else if (status >= TRV_HTTP_INTERNAL_SERVER_ERROR &&
               status < TRV_HTTP_LAST_5XX) {
        i = status - TRV_HTTP_INTERNAL_SERVER_ERROR + TRV_HTTP_OFF_5XX;

    } else {
        return -1;
    }

    return trv_http_status_lines[i].len ? i : -1;
}

/*
 * A relative Location becomes absolute: scheme, host (the server name, the
 * request's host, or the local address), the port when it is not the
 * scheme's own, then the value.  The line is rendered into "host" storage
 * owned by the caller: host->data on return.
 */
extern "C" trv_int_t
trv_http_header_filter_location(trv_http_request_t *r,
                                trv_http_core_loc_conf_t *clcf, trv_str_t *host,
                                trv_uint_t *port)
{
    trv_connection_t *c;
    trv_http_core_srv_conf_t *cscf;
    u_char *addr;

    c = r->connection;
    *port = 0;

    if (clcf->server_name_in_redirect) {
        cscf = (trv_http_core_srv_conf_t *) trv_http_get_module_srv_conf(
            r, trv_http_core_module);
        *host = cscf->server_name;

    } else if (r->headers_in.server.len) {
        *host = r->headers_in.server;

    } else {
        addr = (u_char *) trv_pnalloc(r->pool, TRV_SOCKADDR_STRLEN);
        if (addr == NULL) {
            return TRV_ERROR;
        }

        host->len = TRV_SOCKADDR_STRLEN;
        host->data = addr;

        if (trv_connection_local_sockaddr(c, host, 0) != TRV_OK) {
            return TRV_ERROR;
        }
    }

    if (clcf->port_in_redirect) {
        if (trv_connection_local_sockaddr(c, NULL, 0) != TRV_OK) {
            return TRV_ERROR;
        }

        *port = trv_inet_get_port(c->local_sockaddr);

        if (*port == (c->ssl ? 443u : 80u)) {
            *port = 0;
        }
    }

    return TRV_OK;
}

/* the exact scan, for fields with control bytes and long ones */
static __attribute__((noinline)) u_char *
trv_http_header_cpymem_scan(u_char *dst, const u_char *src, size_t len)
{
    const u_char *p, *end;

    end = src + len;

    for (;;) {
        p = trv_find_crlf_nul(src, end);
        dst = trv_cpymem(dst, src, p - src);

        if (p == end) {
            return dst;
        }

        src = p + 1;
    }
}

/*
 * Header texts come from configuration, variables (decoded URIs, captures,
 * the client's own headers) and backends: none of them may split the
 * response.  A CR, LF or NUL is left out rather than refusing the response,
 * so a value built from a hostile URI still makes one well-formed line.
 *
 * The filter below copies several fields per response: it takes this body
 * inline, the other filters call trv_http_header_cpymem().
 */
static inline __attribute__((always_inline)) u_char *
trv_http_header_copy(u_char *dst, const u_char *src, size_t len)
{
    size_t mid;
    uint64_t w0, w1, w2, w3;
    uint32_t v0, v1;

    /*
     * Most names and values are short and free of control bytes: they are
     * checked and copied as a few words that may overlap, all inside the
     * field; anything else takes the exact scan below.
     */

    if (len >= 8 && len <= 32) {
        mid = len - 8;
        w0 = trv_load_word<uint64_t>(src);
        w1 = trv_load_word<uint64_t>(src + trv_min((size_t) 8, mid));
        w2 = trv_load_word<uint64_t>(src + trv_min((size_t) 16, mid));
        w3 = trv_load_word<uint64_t>(src + mid);

        if ((trv_word_low_bytes(w0) | trv_word_low_bytes(w1) |
             trv_word_low_bytes(w2) | trv_word_low_bytes(w3)) == 0) {
            trv_memcpy(dst, &w0, 8);
            trv_memcpy(dst + trv_min((size_t) 8, mid), &w1, 8);
            trv_memcpy(dst + trv_min((size_t) 16, mid), &w2, 8);
            trv_memcpy(dst + mid, &w3, 8);
            return dst + len;
        }

    } else if (len >= 4 && len < 8) {
        v0 = trv_load_word<uint32_t>(src);
        v1 = trv_load_word<uint32_t>(src + len - 4);

        if ((trv_word_low_bytes(v0) | trv_word_low_bytes(v1)) == 0) {
            trv_memcpy(dst, &v0, 4);
            trv_memcpy(dst + len - 4, &v1, 4);
            return dst + len;
        }
    }

    return trv_http_header_cpymem_scan(dst, src, len);
}

extern "C" u_char *
trv_http_header_cpymem(u_char *dst, const u_char *src, size_t len)
{
    return trv_http_header_copy(dst, src, len);
}

/*
 * Responses in a row mostly serve files of one time: the last date written
 * is kept and copied while the time stays the same.
 */
static u_char *
trv_http_header_last_modified(u_char *dst, time_t t)
{
    static thread_local time_t last_time = -1;
    static thread_local size_t last_len;
    static thread_local u_char
        last_text[sizeof("Mon, 28 Sep 1970 06:00:00 GMT") + TRV_INT_T_LEN];

    if (t != last_time) {
        last_len = trv_http_time(last_text, t) - last_text;
        last_time = t;
    }

    return trv_cpymem(dst, last_text, last_len);
}

/*
 * So is the last length: its digits are kept and copied, always as many
 * bytes as a number can have, which the room kept for the value holds.
 */
static u_char *
trv_http_header_content_length(u_char *dst, uint64_t n)
{
    static thread_local uint64_t last_n = ~(uint64_t) 0;
    static thread_local size_t last_len;
    static thread_local u_char last_text[TRV_INT64_LEN];

    if (n != last_n) {
        last_len = trv_write_uint(last_text, n, 0) - last_text;
        last_n = n;
    }

    trv_memcpy(dst, last_text, sizeof(last_text));

    return dst + last_len;
}

extern "C" trv_int_t
trv_http_header_filter(trv_http_request_t *r)
{
    u_char *p, *last;
    size_t len;
    trv_str_t host, *status_line;
    trv_buf_t *b;
    trv_int_t i;
    trv_uint_t status, port, n;
    trv_chain_t out;
    trv_list_part_t *part;
    trv_table_elt_t *header;
    trv_connection_t *c;
    trv_http_core_loc_conf_t *clcf;

    if (r->header_sent) {
        return TRV_OK;
    }

    r->header_sent = 1;

    if (r != r->main) {
        return TRV_OK;
    }

    if (r->http_version < TRV_HTTP_VERSION_10) {
        return TRV_OK;
    }

    if (r->method == TRV_HTTP_HEAD) {
        r->header_only = 1;
    }

    if (r->headers_out.last_modified_time != -1) {
        if (r->headers_out.status != TRV_HTTP_OK &&
            r->headers_out.status != TRV_HTTP_PARTIAL_CONTENT &&
            r->headers_out.status != TRV_HTTP_NOT_MODIFIED) {
            r->headers_out.last_modified_time = -1;
            r->headers_out.last_modified = NULL;
        }
    }

    if (trv_terminate || trv_exiting) {
        r->keepalive = 0;
    }

    len = sizeof("HTTP/1.x ") - 1 + sizeof(CRLF) -
          1
          /* the end of the header */
          + sizeof(CRLF) - 1;

    status_line = NULL;
    status = 0;

    if (r->headers_out.status_line.len) {
        len += r->headers_out.status_line.len;
        status_line = &r->headers_out.status_line;

    } else {
        status = r->headers_out.status;

        if (status == TRV_HTTP_NO_CONTENT) {
            r->header_only = 1;
            trv_str_null(&r->headers_out.content_type);
            r->headers_out.last_modified_time = -1;
            r->headers_out.last_modified = NULL;
            r->headers_out.content_length = NULL;
            r->headers_out.content_length_n = -1;

        } else if (status == TRV_HTTP_NOT_MODIFIED) {
            r->header_only = 1;
        }

        i = trv_http_status_line_index(status);

        if (i >= 0) {
            status_line = &trv_http_status_lines[i];
            len += status_line->len;

        } else {
            len += TRV_INT_T_LEN + 1 /* SP */;
        }
    }

    clcf = (trv_http_core_loc_conf_t *) trv_http_get_module_loc_conf(
        r, trv_http_core_module);

    if (r->headers_out.server == NULL) {
        if (clcf->server_tokens == TRV_HTTP_SERVER_TOKENS_ON) {
            len += sizeof(trv_http_server_full_string) - 1;

        } else if (clcf->server_tokens == TRV_HTTP_SERVER_TOKENS_BUILD) {
            len += sizeof(trv_http_server_build_string) - 1;

        } else {
            len += sizeof(trv_http_server_string) - 1;
        }
    }

    if (r->headers_out.date == NULL) {
        len += sizeof("Date: Mon, 28 Sep 1970 06:00:00 GMT" CRLF) - 1;
    }

    if (r->headers_out.content_type.len) {
        len +=
            sizeof("Content-Type: ") - 1 + r->headers_out.content_type.len + 2;

        if (r->headers_out.content_type_len ==
                r->headers_out.content_type.len &&
            r->headers_out.charset.len) {
            len += sizeof("; charset=") - 1 + r->headers_out.charset.len;
        }
    }

    if (r->headers_out.content_length == NULL &&
        r->headers_out.content_length_n >= 0) {
        len += sizeof("Content-Length: ") - 1 + TRV_INT64_LEN + 2;
    }

    if (r->headers_out.last_modified == NULL &&
        r->headers_out.last_modified_time != -1) {
        len += sizeof("Last-Modified: Mon, 28 Sep 1970 06:00:00 GMT" CRLF) - 1;
    }

    c = r->connection;

    host.len = 0;
    host.data = NULL;
    port = 0;

    if (r->headers_out.location && r->headers_out.location->value.len &&
        r->headers_out.location->value.data[0] == '/' &&
        clcf->absolute_redirect) {
        r->headers_out.location->hash = 0;

        if (trv_http_header_filter_location(r, clcf, &host, &port) != TRV_OK) {
            return TRV_ERROR;
        }

        len += sizeof("Location: https://") - 1 + host.len +
               r->headers_out.location->value.len + 2;

        if (port) {
            len += sizeof(":65535") - 1;
        }

    } else {
        trv_str_null(&host);
    }

    if (r->chunked) {
        len += sizeof("Transfer-Encoding: chunked" CRLF) - 1;
    }

    if (r->headers_out.status == TRV_HTTP_SWITCHING_PROTOCOLS) {
        len += sizeof("Connection: upgrade" CRLF) - 1;

    } else if (r->keepalive) {
        len += sizeof("Connection: keep-alive" CRLF) - 1;

        /*
         * MSIE and Opera ignore the "Keep-Alive: timeout=<N>" header;
         * Mozilla and Konqueror honour it.
         */

        if (clcf->keepalive_header) {
            len += sizeof("Keep-Alive: timeout=") - 1 + TRV_INT64_LEN + 2;
        }

    } else {
        len += sizeof("Connection: close" CRLF) - 1;
    }

    if (r->gzip_vary) {
        if (clcf->gzip_vary) {
            len += sizeof("Vary: Accept-Encoding" CRLF) - 1;

        } else {
            r->gzip_vary = 0;
        }
    }

    part = &r->headers_out.headers.part;
    header = (trv_table_elt_t *) part->elts;

    for (n = 0; /* void */; n++) {

        if (n >= part->nelts) {
            if (part->next == NULL) {
                break;
            }

            part = part->next;
            header = (trv_table_elt_t *) part->elts;
            n = 0;
        }

        if (header[n].hash == 0) {
            continue;
        }

        len += header[n].key.len + sizeof(": ") - 1 + header[n].value.len +
               sizeof(CRLF) - 1;
    }

    b = trv_create_temp_buf(r->pool, len);
    if (b == NULL) {
        return TRV_ERROR;
    }

    /*
     * The end is kept in a local: a byte stored through b->last could alias
     * the buffer record, so each one would reload and store it again.
     */
    last = b->last;

    /* every response says HTTP/1.1, whatever the request's minor version */
    last = trv_cpymem(last, "HTTP/1.1 ", sizeof("HTTP/1.x ") - 1);

    if (status_line == &r->headers_out.status_line) {
        last = trv_http_header_copy(last, status_line->data, status_line->len);

    } else if (status_line) {
        /* the server's own table holds no CR, LF or NUL */
        last = trv_short_cpymem(last, status_line->data, status_line->len);

    } else {
        last = trv_sprintf(last, "%03ui ", status);
    }
    *last++ = CR;
    *last++ = LF;

    if (r->headers_out.server == NULL) {
        /* each copy has its length fixed, so none makes a call */
        if (clcf->server_tokens == TRV_HTTP_SERVER_TOKENS_ON) {
            last = trv_cpymem(last, trv_http_server_full_string,
                              sizeof(trv_http_server_full_string) - 1);

        } else if (clcf->server_tokens == TRV_HTTP_SERVER_TOKENS_BUILD) {
            last = trv_cpymem(last, trv_http_server_build_string,
                              sizeof(trv_http_server_build_string) - 1);

        } else {
            last = trv_cpymem(last, trv_http_server_string,
                              sizeof(trv_http_server_string) - 1);
        }
    }

    if (r->headers_out.date == NULL) {
        /* the cached date always has this one length */
        last = trv_cpymem(last, "Date: ", sizeof("Date: ") - 1);
        last = trv_cpymem(last, trv_cached_http_time.data,
                          sizeof("Mon, 28 Sep 1970 06:00:00 GMT") - 1);

        *last++ = CR;
        *last++ = LF;
    }

    if (r->headers_out.content_type.len) {
        last = trv_cpymem(last, "Content-Type: ", sizeof("Content-Type: ") - 1);
        p = last;
        last = trv_http_header_copy(last, r->headers_out.content_type.data,
                                    r->headers_out.content_type.len);

        if (r->headers_out.content_type_len ==
                r->headers_out.content_type.len &&
            r->headers_out.charset.len) {
            last = trv_cpymem(last, "; charset=", sizeof("; charset=") - 1);
            last = trv_http_header_copy(last, r->headers_out.charset.data,
                                        r->headers_out.charset.len);

            /* the value now names the charset too */

            r->headers_out.content_type.len = last - p;
            r->headers_out.content_type.data = p;
        }

        *last++ = CR;
        *last++ = LF;
    }

    if (r->headers_out.content_length == NULL &&
        r->headers_out.content_length_n >= 0) {
        last = trv_cpymem(last,
                          "Content-Length: ", sizeof("Content-Length: ") - 1);
        last = trv_http_header_content_length(
            last, (uint64_t) r->headers_out.content_length_n);
        *last++ = CR;
        *last++ = LF;
    }

    if (r->headers_out.last_modified == NULL &&
        r->headers_out.last_modified_time != -1) {
        last =
            trv_cpymem(last, "Last-Modified: ", sizeof("Last-Modified: ") - 1);
        last = trv_http_header_last_modified(last,
                                             r->headers_out.last_modified_time);

        *last++ = CR;
        *last++ = LF;
    }

    if (host.data) {

        p = last + sizeof("Location: ") - 1;

        last = trv_cpymem(last, "Location: http", sizeof("Location: http") - 1);

        if (c->ssl) {
            *last++ = 's';
        }

        *last++ = ':';
        *last++ = '/';
        *last++ = '/';
        last = trv_http_header_copy(last, host.data, host.len);

        if (port) {
            last = trv_sprintf(last, ":%ui", port);
        }

        last = trv_http_header_copy(last, r->headers_out.location->value.data,
                                    r->headers_out.location->value.len);

        /* the element keeps the URL as sent */

        r->headers_out.location->value.len = last - p;
        r->headers_out.location->value.data = p;
        trv_str_set(&r->headers_out.location->key, "Location");

        *last++ = CR;
        *last++ = LF;
    }

    if (r->chunked) {
        last = trv_cpymem(last, "Transfer-Encoding: chunked" CRLF,
                          sizeof("Transfer-Encoding: chunked" CRLF) - 1);
    }

    if (r->headers_out.status == TRV_HTTP_SWITCHING_PROTOCOLS) {
        last = trv_cpymem(last, "Connection: upgrade" CRLF,
                          sizeof("Connection: upgrade" CRLF) - 1);

    } else if (r->keepalive) {
        last = trv_cpymem(last, "Connection: keep-alive" CRLF,
                          sizeof("Connection: keep-alive" CRLF) - 1);

        if (clcf->keepalive_header) {
            last = trv_sprintf(last, "Keep-Alive: timeout=%T" CRLF,
                               clcf->keepalive_header);
        }

    } else {
        last = trv_cpymem(last, "Connection: close" CRLF,
                          sizeof("Connection: close" CRLF) - 1);
    }

    if (r->gzip_vary) {
        last = trv_cpymem(last, "Vary: Accept-Encoding" CRLF,
                          sizeof("Vary: Accept-Encoding" CRLF) - 1);
    }

    part = &r->headers_out.headers.part;
    header = (trv_table_elt_t *) part->elts;

    for (n = 0; /* void */; n++) {

        if (n >= part->nelts) {
            if (part->next == NULL) {
                break;
            }

            part = part->next;
            header = (trv_table_elt_t *) part->elts;
            n = 0;
        }

        if (header[n].hash == 0) {
            continue;
        }

        last =
            trv_http_header_copy(last, header[n].key.data, header[n].key.len);
        *last++ = ':';
        *last++ = ' ';

        last = trv_http_header_copy(last, header[n].value.data,
                                    header[n].value.len);
        *last++ = CR;
        *last++ = LF;
    }

    /* the end of the header */
    *last++ = CR;
    *last++ = LF;

    b->last = last;

    r->header_size = b->last - b->pos;

    if (r->header_only) {
        b->last_buf = 1;
    }

    out.buf = b;
    out.next = NULL;

    return trv_http_write_filter(r, &out);
}

static trv_int_t
trv_http_header_filter_init(trv_conf_t *cf)
{
    (void) cf;

    trv_http_top_header_filter = trv_http_header_filter;
    trv_http_top_early_hints_filter = trv_http_early_hints_filter;

    return TRV_OK;
}
