// A backend's gzip stream through the gunzip filter.  The first input byte
// picks the size of the pieces the body arrives in (bits 0-2), whether it
// is a subrequest's body (bit 3), whether every piece is flushed (bit 4)
// and whether every piece is a slice of its own, the first the main
// request's and each further one a subrequest's (bit 5); the rest is the
// stream.  The filter never reads or writes out of
// bounds and always finishes; when zlib itself reads the input as whole
// gzip members, the output is exactly their concatenated content, ended by
// the right last flag, and otherwise the body is never marked complete.

#include "trv_config.h"
#include "trv_core.h"
#include "trv_http.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <zlib.h>

#include <string>

#include "fuzz_util.h"

extern "C" {
extern trv_module_t trv_http_gunzip_filter_module;
extern trv_module_t trv_http_slice_filter_module;
}

namespace {

std::string sink_out;
bool sink_last_buf;
bool sink_last_in_chain;

trv_int_t
sink_header(trv_http_request_t *)
{
    return TRV_OK;
}

// the client side: takes every byte at once
trv_int_t
sink_body(trv_http_request_t *, trv_chain_t *in)
{
    for (; in; in = in->next) {
        trv_buf_t *b = in->buf;
        if (trv_buf_in_memory(b)) {
            sink_out.append((const char *) b->pos, b->last - b->pos);
            b->pos = b->last;
        }
        sink_last_buf |= b->last_buf;
        sink_last_in_chain |= b->last_in_chain;
    }
    return TRV_OK;
}

// what zlib makes of the input read as whole members, one after another
bool
reference(const uint8_t *data, size_t size, std::string *out)
{
    z_stream zs;
    memset(&zs, 0, sizeof(zs));
    if (inflateInit2(&zs, MAX_WBITS + 16) != Z_OK) {
        return false;
    }
    zs.next_in = (Bytef *) data;
    zs.avail_in = (uInt) size;
    bool ok = false;
    unsigned char buf[16384];
    for (;;) {
        zs.next_out = buf;
        zs.avail_out = sizeof(buf);
        int rc = inflate(&zs, Z_NO_FLUSH);
        out->append((const char *) buf, sizeof(buf) - zs.avail_out);
        if (rc == Z_STREAM_END) {
            if (zs.avail_in == 0) {
                ok = true;
                break;
            }
            if (inflateReset(&zs) != Z_OK) {
                break;
            }
            continue;
        }
        if (rc != Z_OK || (zs.avail_in == 0 && zs.avail_out != 0)) {
            break;
        }
    }
    inflateEnd(&zs);
    return ok;
}

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static trv_conf_t cf;
    static void *conf;
    static void *loc[3];
    static trv_pool_t *conf_pool;

    if (size == 0 || size > 65536) {
        return 0;
    }

    if (trv_pagesize == 0) {
        trv_pagesize = 4096;
        trv_cacheline_size = 64;
    }

    auto *module = (trv_http_module_t *) trv_http_gunzip_filter_module.ctx;

    trv_uint_t saved_core = trv_http_core_module.ctx_index;
    trv_uint_t saved_gunzip = trv_http_gunzip_filter_module.ctx_index;
    trv_uint_t saved_slice = trv_http_slice_filter_module.ctx_index;
    trv_http_core_module.ctx_index = 1;
    trv_http_gunzip_filter_module.ctx_index = 2;
    trv_http_slice_filter_module.ctx_index = 3;

    if (conf == NULL) {
        conf_pool = trv_create_pool(4096, fuzz::quiet_log());
        cf.pool = conf_pool;
        cf.log = fuzz::quiet_log();

        // the http block's main level: the merge tells the core module that
        // a level uses the filter, and postconfiguration asks it
        static trv_http_core_main_conf_t cmcf;
        static void *main_conf[3];
        static trv_http_conf_ctx_t http_ctx;
        main_conf[1] = &cmcf;
        http_ctx.main_conf = main_conf;
        cf.ctx = &http_ctx;
        if (trv_http_max_module < 4) {
            trv_http_max_module = 4;
        }

        void *prev = module->create_loc_conf(&cf);
        conf = module->create_loc_conf(&cf);
        // "gunzip on"
        *(trv_flag_t *) ((char *) conf +
                         trv_http_gunzip_filter_module.commands[0].offset) = 1;
        FUZZ_CHECK(module->merge_loc_conf(&cf, prev, conf) == TRV_CONF_OK);

        trv_http_top_header_filter = sink_header;
        trv_http_top_body_filter = sink_body;
        FUZZ_CHECK(module->postconfiguration(&cf) == TRV_OK);
    }
    loc[2] = conf;

    uint8_t mode = data[0];
    data++;
    size--;
    size_t piece = (size_t) 1 << ((mode & 7) * 2);
    bool subrequest = mode & 8;
    bool flush = mode & 16;
    bool sliced = mode & 32;
    if (sliced) {
        subrequest = false;
    }
    // what the slice module keeps of a sliced request; the filter only
    // asks whether there is one
    static int slice_ctx;

    fuzz::Pool pool;
    auto *c = trv_pcalloc_type<trv_connection_t>(pool.pool);
    c->log = fuzz::quiet_log();
    auto *r = trv_pcalloc_type<trv_http_request_t>(pool.pool);
    r->connection = c;
    r->pool = pool.pool;
    r->main = subrequest ? trv_pcalloc_type<trv_http_request_t>(pool.pool) : r;
    r->loc_conf = loc;
    r->ctx = (void **) trv_pcalloc(pool.pool, 4 * sizeof(void *));
    r->ctx[3] = sliced ? &slice_ctx : NULL;
    r->gzip_tested = 1;
    r->gzip_ok = 0;

    auto encoded = [&](trv_http_request_t *q) {
        auto *ce = trv_pcalloc_type<trv_table_elt_t>(pool.pool);
        ce->hash = 1;
        trv_str_set(&ce->value, "gzip");
        q->headers_out.content_encoding = ce;
        // a length of 0 says that there is no body, which the filter
        // leaves alone: an empty stream comes without a length
        q->headers_out.content_length_n = size ? (off_t) size : -1;
    };
    encoded(r);

    sink_out.clear();
    sink_last_buf = false;
    sink_last_in_chain = false;

    FUZZ_CHECK(trv_http_top_header_filter(r) == TRV_OK);
    FUZZ_CHECK(r->headers_out.content_encoding == NULL);
    FUZZ_CHECK(r->headers_out.content_length_n == -1);

    bool failed = false;
    size_t off = 0;
    trv_http_request_t *main_r = r;
    do {
        if (sliced && off) {
            // the next slice: a subrequest that goes on with the stream
            auto *sr = trv_pcalloc_type<trv_http_request_t>(pool.pool);
            sr->connection = c;
            sr->pool = pool.pool;
            sr->main = main_r;
            sr->loc_conf = loc;
            sr->ctx = (void **) trv_pcalloc(pool.pool, 4 * sizeof(void *));
            sr->ctx[3] = &slice_ctx;
            encoded(sr);
            FUZZ_CHECK(trv_http_top_header_filter(sr) == TRV_OK);
            FUZZ_CHECK(sr->headers_out.content_encoding == NULL);
            r = sr;
        }
        size_t n = size - off < piece ? size - off : piece;
        // each piece in memory of its own, so that a read past it is caught
        auto *b = trv_calloc_buf(pool.pool);
        b->start = (u_char *) trv_palloc(pool.pool, n ? n : 1);
        memcpy(b->start, data + off, n);
        b->pos = b->start;
        b->last = b->start + n;
        b->end = b->last;
        b->temporary = 1;
        b->flush = flush;
        off += n;
        if (sliced) {
            // each slice's end; the main request's end follows them all
            b->last_in_chain = 1;
        } else if (off == size) {
            if (subrequest) {
                b->last_in_chain = 1;
            } else {
                b->last_buf = 1;
            }
        }
        trv_chain_t cl = {b, NULL};
        trv_int_t rc = trv_http_top_body_filter(r, &cl);
        FUZZ_CHECK(rc == TRV_OK || rc == TRV_AGAIN || rc == TRV_ERROR);
        // the server ends a request whose filter failed: nothing follows
        failed |= rc == TRV_ERROR;
    } while (off < size && !failed);

    for (int i = 0; i < 4 && !failed; i++) {
        failed |= trv_http_top_body_filter(r, NULL) == TRV_ERROR;
    }

    if (sliced && !failed) {
        r = main_r;
        auto *b = trv_calloc_buf(pool.pool);
        b->last_buf = 1;
        trv_chain_t cl = {b, NULL};
        failed |= trv_http_top_body_filter(r, &cl) == TRV_ERROR;
        for (int i = 0; i < 4 && !failed; i++) {
            failed |= trv_http_top_body_filter(r, NULL) == TRV_ERROR;
        }
    }

    std::string want;
    if (reference(data, size, &want)) {
        FUZZ_CHECK(!failed);
        FUZZ_CHECK(sink_out == want);
        FUZZ_CHECK(subrequest ? (sink_last_in_chain && !sink_last_buf)
                              : sink_last_buf);
    } else {
        // a slice's end says nothing of the whole
        FUZZ_CHECK(!sink_last_buf && (sliced || !sink_last_in_chain));
    }

    trv_http_core_module.ctx_index = saved_core;
    trv_http_gunzip_filter_module.ctx_index = saved_gunzip;
    trv_http_slice_filter_module.ctx_index = saved_slice;

    return 0;
}
