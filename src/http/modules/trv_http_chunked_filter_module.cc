/*
 * Decides while the header goes out whether a response needs framing, then wraps each batch of
 * body buffers in a chunk. The header filter sets r->chunked and attaches a per-request context;
 * the body filter tests that flag and hands the batch to the framing function, which needs the
 * context to be there. Buffers for the framing bytes are taken from the context and come back to
 * it once they are sent. When the batch with the last buffer arrives, the trailer function
 * supplies the bytes that end the body.
 */
#include "trv_config.h"
#include "trv_core.h"
#include "trv_http.h"

/*
 * Frames the body of an HTTP/1.1 response of unknown length, and of any
 * response that carries trailer fields, with the chunked coding. It runs
 * after every filter that changes the content, so the chunk sizes count
 * what really goes out.
 */

typedef struct {
    trv_chain_t *free;
    // Own buffers handed to the next filter and not yet sent in full. They must not be rewritten
    // until trv_chain_update_chains has moved them to free.
    trv_chain_t *busy;
} trv_http_chunked_filter_ctx_t;

static trv_int_t trv_http_chunked_filter_init(trv_conf_t *cf);

static trv_http_module_t trv_http_chunked_filter_module_ctx = {
    NULL,                         /* preconfiguration */
    trv_http_chunked_filter_init, /* postconfiguration */

    NULL, /* create main configuration */
    NULL, /* init main configuration */

    NULL, /* create server configuration */
    NULL, /* merge server configuration */

    NULL, /* create location configuration */
    NULL  /* merge location configuration */
};

extern "C" {
trv_int_t trv_http_chunked_header_filter(trv_http_request_t *r);
trv_int_t trv_http_chunked_body_filter(trv_http_request_t *r, trv_chain_t *in);
trv_chain_t *
trv_http_chunked_create_trailers(trv_http_request_t *r,
                                 trv_http_chunked_filter_ctx_t *ctx);

trv_module_t trv_http_chunked_filter_module = {
    TRV_MODULE_V1,
    &trv_http_chunked_filter_module_ctx, /* module context */
    NULL,                                /* module directives */
    TRV_HTTP_MODULE,                     /* module type */
    NULL,                                /* init master */
    NULL,                                /* init module */
    NULL,                                /* init process */
    NULL,                                /* init thread */
    NULL,                                /* exit thread */
    NULL,                                /* exit process */
    NULL,                                /* exit master */
    TRV_MODULE_V1_PADDING};
}

/* 16 hexadecimal digits of a 64-bit size and CR LF */
#define TRV_HTTP_CHUNK_SIZE_LINE (sizeof("ffffffffffffffff" CRLF) - 1)

// trv_sprintf gets no limit when it writes the size line, so the buffer must hold the longest one:
// 16 digits, CR and LF, without the zero byte that sizeof counts.
static_assert(TRV_HTTP_CHUNK_SIZE_LINE == 18);

static trv_http_output_header_filter_pt trv_http_next_header_filter;
static trv_http_output_body_filter_pt trv_http_next_body_filter;

trv_int_t
trv_http_chunked_header_filter(trv_http_request_t *r)
{
    trv_http_core_loc_conf_t *clcf;
    trv_http_chunked_filter_ctx_t *ctx;

    // These responses have no body, or, for a subrequest, one that becomes part of the main
    // response, so framing here would put stray bytes on the connection.
    if (r->headers_out.status == TRV_HTTP_NOT_MODIFIED ||
        r->headers_out.status == TRV_HTTP_NO_CONTENT ||
        r->headers_out.status < TRV_HTTP_OK || r != r->main ||
        r->method == TRV_HTTP_HEAD ||
        (r->method == TRV_HTTP_CONNECT &&
         r->headers_out.status < TRV_HTTP_SPECIAL_RESPONSE)) {
        return trv_http_next_header_filter(r);
    }

    // A length of -1 means unknown. Trailers force the chunked coding even when the length is
    // known, because they can only follow the last chunk.
    if (r->headers_out.content_length_n == -1 || r->expect_trailers) {

        clcf = (trv_http_core_loc_conf_t *) trv_http_get_module_loc_conf(
            r, trv_http_core_module);

        if (r->http_version >= TRV_HTTP_VERSION_11 &&
            clcf->chunked_transfer_encoding) {

            // Content-Length and chunked coding exclude each other, so a known length is
            // withdrawn. The header element stays in its list, and hash 0 marks it as one to skip.
            if (r->expect_trailers && r->headers_out.content_length_n != -1) {
                r->headers_out.content_length_n = -1;

                if (r->headers_out.content_length) {
                    r->headers_out.content_length->hash = 0;
                    r->headers_out.content_length = NULL;
                }
            }

            r->chunked = 1;

            ctx = trv_pcalloc_type<trv_http_chunked_filter_ctx_t>(r->pool);
            if (ctx == NULL) {
                return TRV_ERROR;
            }

            trv_http_set_ctx(r, ctx, trv_http_chunked_filter_module);

        } else if (r->headers_out.content_length_n == -1) {
            /* only closing the connection can end such a body */
            r->keepalive = 0;
        }
    }

    return trv_http_next_header_filter(r);
}

/* the body of a chunked response, framed */
static __attribute__((noinline)) trv_int_t
trv_http_chunked_frame(trv_http_request_t *r, trv_chain_t *in)
{
    u_char *chunk;
    trv_int_t rc;
    trv_off_t size;
    trv_buf_t *b;
    trv_chain_t *out, *cl, *tl, **ll;
    trv_http_chunked_filter_ctx_t *ctx;

    ctx = (trv_http_chunked_filter_ctx_t *) trv_http_get_module_ctx(
        r, trv_http_chunked_filter_module);

    // ll points at the link to fill next, which keeps the order without searching for the tail.
    // One of the three branches after the loop must write the final link.
    out = NULL;
    ll = &out;

    size = 0;
    cl = in;

    for (;;) {
        size += trv_buf_size(cl->buf);

        // A buffer that carries nothing but last_buf gets no link here; its mark passes to the
        // trailer buffer below.
        if (cl->buf->flush || cl->buf->sync || trv_buf_in_memory(cl->buf) ||
            cl->buf->in_file) {

            tl = trv_alloc_chain_link(r->pool);
            if (tl == NULL) {
                return TRV_ERROR;
            }

            tl->buf = cl->buf;
            *ll = tl;
            ll = &tl->next;
        }

        if (cl->next == NULL) {
            break;
        }

        cl = cl->next;
    }

    // The size line is put in front once the whole batch is added up: 26 bytes give 1a, CR, LF. An
    // empty batch gets none, as a chunk of size 0 would end the body.
    if (size) {
        tl = trv_chain_get_free_buf(r->pool, &ctx->free);
        if (tl == NULL) {
            return TRV_ERROR;
        }

        b = tl->buf;
        chunk = b->start;

        // A buffer that has not held a size line yet has no memory of its own. Once allocated, the
        // memory stays with the buffer for later chunks.
        if (chunk == NULL) {
            chunk = (u_char *) trv_palloc(r->pool, TRV_HTTP_CHUNK_SIZE_LINE);
            if (chunk == NULL) {
                return TRV_ERROR;
            }

            b->start = chunk;
            b->end = chunk + TRV_HTTP_CHUNK_SIZE_LINE;
        }

        b->tag = (trv_buf_tag_t) &trv_http_chunked_filter_module;
        b->memory = 0;
        b->temporary = 1;
        b->pos = chunk;
        b->last = trv_sprintf(chunk, "%xO" CRLF, size);

        tl->next = out;
        out = tl;
    }

    if (cl->buf->last_buf) {
        tl = trv_http_chunked_create_trailers(r, ctx);
        if (tl == NULL) {
            return TRV_ERROR;
        }

        // The mark must sit on the terminator alone, or the response would count as complete
        // before the zero chunk.
        cl->buf->last_buf = 0;

        *ll = tl;

        // The terminator starts with the CR LF that closes a chunk's data. Without data in this
        // batch there is no chunk to close, so those two bytes are skipped.
        if (size == 0) {
            tl->buf->pos += 2;
        }

    } else if (size > 0) {
        tl = trv_chain_get_free_buf(r->pool, &ctx->free);
        if (tl == NULL) {
            return TRV_ERROR;
        }

        b = tl->buf;

        b->tag = (trv_buf_tag_t) &trv_http_chunked_filter_module;
        b->temporary = 0;
        b->memory = 1;
        b->pos = (u_char *) CRLF;
        b->last = b->pos + 2;

        *ll = tl;

    } else {
        *ll = NULL;
    }

    rc = trv_http_next_body_filter(r, out);

    // Runs after the next filter, when it shows which buffers were sent. The tag tells this
    // module's buffers from the content buffers in the same chain.
    trv_chain_update_chains(r->pool, &ctx->free, &ctx->busy, &out,
                            (trv_buf_tag_t) &trv_http_chunked_filter_module);

    return rc;
}

trv_int_t
trv_http_chunked_body_filter(trv_http_request_t *r, trv_chain_t *in)
{
    if (in == NULL || !r->chunked || r->header_only) {
        return trv_http_next_body_filter(r, in);
    }

    return trv_http_chunked_frame(r, in);
}

trv_chain_t *
trv_http_chunked_create_trailers(trv_http_request_t *r,
                                 trv_http_chunked_filter_ctx_t *ctx)
{
    size_t len;
    trv_buf_t *b;
    trv_uint_t i;
    trv_chain_t *cl;
    trv_list_part_t *part;
    trv_table_elt_t *header;

    len = 0;

    part = &r->headers_out.trailers.part;
    header = (trv_table_elt_t *) part->elts;

    // The first pass only adds up the length. It must skip the same entries as the second pass, or
    // the allocation would not fit what is written.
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

        // A trailer X-A with the value 1 takes 3 + 2 + 1 + 2 = 8 bytes.
        len += header[i].key.len + sizeof(": ") - 1 + header[i].value.len +
               sizeof(CRLF) - 1;
    }

    cl = trv_chain_get_free_buf(r->pool, &ctx->free);
    if (cl == NULL) {
        return NULL;
    }

    b = cl->buf;

    b->tag = (trv_buf_tag_t) &trv_http_chunked_filter_module;
    b->temporary = 0;
    b->memory = 1;
    b->last_buf = 1;

    if (len == 0) {
        b->pos = (u_char *) CRLF "0" CRLF CRLF;
        b->last = b->pos + sizeof(CRLF "0" CRLF CRLF) - 1;
        return cl;
    }

    len += sizeof(CRLF "0" CRLF CRLF) - 1;

    // With that one trailer the buffer has 8 + 7 = 15 bytes, the 7 being the zero chunk and the
    // line ends around it.
    b->pos = (u_char *) trv_palloc(r->pool, len);
    if (b->pos == NULL) {
        return NULL;
    }

    b->last = b->pos;

    *b->last++ = CR;
    *b->last++ = LF;
    *b->last++ = '0';
    *b->last++ = CR;
    *b->last++ = LF;

    part = &r->headers_out.trailers.part;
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

        /* trailer lines get the same CR, LF and NUL rule as header lines */
        b->last = trv_http_header_cpymem(b->last, header[i].key.data,
                                         header[i].key.len);
        *b->last++ = ':';
        *b->last++ = ' ';

        b->last = trv_http_header_cpymem(b->last, header[i].value.data,
                                         header[i].value.len);
        *b->last++ = CR;
        *b->last++ = LF;
    }

    *b->last++ = CR;
    *b->last++ = LF;

    return cl;
}

static trv_int_t
trv_http_chunked_filter_init(trv_conf_t *cf)
{
    (void) cf;

    // Each old head is saved before it is replaced; in the other order the filter would call
    // itself without end.
    trv_http_next_header_filter = trv_http_top_header_filter;
    trv_http_top_header_filter = trv_http_chunked_header_filter;

    trv_http_next_body_filter = trv_http_top_body_filter;
    trv_http_top_body_filter = trv_http_chunked_body_filter;

    return TRV_OK;
}
