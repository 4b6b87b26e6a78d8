/*
 * Builds the interim response in two passes over the outgoing header list: the first adds up the
 * exact size, the second copies the bytes into one buffer of that size. A subrequest, an older
 * protocol version or a list with nothing to send ends early with TRV_OK. The list itself is not
 * changed.
 */
#include "trv_config.h"
#include "trv_core.h"
#include "trv_http.h"
#include "trv_http_response.h"

/*
 * The end of the early-hints chain for HTTP/1.1: an interim 103 response
 * with the headers gathered so far, flushed at once.  The header filter
 * module installs it; whether hints go out at all is the caller's choice.
 */

extern "C" trv_int_t
trv_http_early_hints_filter(trv_http_request_t *r)
{
    size_t len;
    trv_buf_t *b;
    trv_uint_t i;
    trv_chain_t out;
    trv_list_part_t *part;
    trv_table_elt_t *header;

    if (r != r->main) {
        return TRV_OK;
    }

    if (r->http_version < TRV_HTTP_VERSION_11) {
        return TRV_OK;
    }

    len = 0;

    part = &r->headers_out.headers.part;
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

        // One line is the key, a colon and a space, the value and CRLF: "link" with a 10-byte
        // value takes 4 + 2 + 10 + 2 = 18 bytes.
        len += header[i].key.len + sizeof(": ") - 1 + header[i].value.len +
               sizeof(CRLF) - 1;
    }

    if (len == 0) {
        return TRV_OK;
    }

    len += sizeof("HTTP/1.1 103 Early Hints" CRLF) -
           1
           /* the end of the header */
           + sizeof(CRLF) - 1;

    b = trv_create_temp_buf(r->pool, len);
    if (b == NULL) {
        return TRV_ERROR;
    }

    b->last = trv_cpymem(b->last, "HTTP/1.1 103 Early Hints" CRLF,
                         sizeof("HTTP/1.1 103 Early Hints" CRLF) - 1);

    part = &r->headers_out.headers.part;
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

        // This must skip the same headers as the first pass, or the bytes written would not match
        // the size allocated.
        if (header[i].hash == 0) {
            continue;
        }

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

    r->header_size = b->last - b->pos;

    b->flush = 1;

    out.buf = b;
    out.next = NULL;

    return trv_http_write_filter(r, &out);
}
