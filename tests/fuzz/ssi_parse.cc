// The SSI command parser on arbitrary text, driven as the filter drives it:
// text pieces, held-back "<!--" bytes, commands with their parameters and
// closed erroneous comments are written out as events.  The first byte sets
// the value length limit.  The body in one buffer and the body cut into two
// buffers at every position must give the same events.

#include "trv_config.h"
#include "trv_core.h"
#include "trv_http.h"
#include "trv_http_ssi_filter_module.h"

#include "fuzz_util.h"

#include <stdint.h>
#include <string.h>

#include <string>

namespace {

// Splits the body at cut, feeds both pieces to one parser context and returns the events as one
// string, so that two runs can be compared with ==. With cut equal to body.size() the second piece
// is empty and its loop does not run, which gives the uncut result.
std::string
run(trv_pool_t *pool, size_t value_len, const std::string &body, size_t cut)
{
    static const char prefix[] = "<!--";
    trv_connection_t c;
    trv_http_request_t *r;
    trv_http_ssi_ctx_t ctx;
    trv_table_elt_t *param;
    std::string out;

    memset(&c, 0, sizeof(c));
    c.log = fuzz::quiet_log();
    r = trv_pcalloc_type<trv_http_request_t>(pool);
    FUZZ_CHECK(r != nullptr);
    r->connection = &c;
    r->pool = pool;

    memset(&ctx, 0, sizeof(ctx));
    ctx.value_len = value_len;
    // elts points into ctx itself, so ctx must stay where it is from here on.
    ctx.params.elts = ctx.params_array;
    ctx.params.size = sizeof(trv_table_elt_t);
    ctx.params.nalloc = TRV_HTTP_SSI_PARAMS_N;
    ctx.params.pool = pool;

    std::string pieces[2] = {body.substr(0, cut), body.substr(cut)};
    trv_buf_t bufs[2];

    for (int k = 0; k < 2; k++) {
        memset(&bufs[k], 0, sizeof(trv_buf_t));
        bufs[k].pos = (u_char *) pieces[k].data();
        bufs[k].last = bufs[k].pos + pieces[k].size();
        bufs[k].memory = 1;

        ctx.buf = &bufs[k];
        ctx.pos = bufs[k].pos;

        if (ctx.state == ssi_start_state) {
            ctx.copy_start = ctx.pos;
            ctx.copy_end = ctx.pos;
        }

        while (ctx.pos < ctx.buf->last) {
            trv_int_t rc = trv_http_ssi_parse(r, &ctx);

            FUZZ_CHECK(rc == TRV_OK || rc == TRV_AGAIN ||
                       rc == TRV_HTTP_SSI_ERROR);
            FUZZ_CHECK(ctx.pos <= ctx.buf->last);
            FUZZ_CHECK(ctx.looked <= 4 && ctx.saved <= 4);

            // Bytes held back from an earlier buffer come before this call's text in the body, so
            // they go out first. They are rebuilt from prefix: saved at 2 gives "<!". The check
            // above keeps the count within prefix's four characters.
            if (ctx.saved && ctx.saved_is_text) {
                out.append(prefix, ctx.saved);
                ctx.saved = 0;
            }
            ctx.saved_is_text = 0;

            FUZZ_CHECK(ctx.copy_start <= ctx.copy_end);
            out.append((char *) ctx.copy_start, ctx.copy_end - ctx.copy_start);

            // The range just written must not go out twice: it becomes empty at pos in the start
            // state, and null inside a command, where nothing is text yet.
            if (ctx.state == ssi_start_state) {
                ctx.copy_start = ctx.pos;
                ctx.copy_end = ctx.pos;
            } else {
                ctx.copy_start = nullptr;
                ctx.copy_end = nullptr;
            }

            // A command becomes one event with its parameters in order, such as {include file=a}.
            if (rc == TRV_OK) {
                FUZZ_CHECK(ctx.command.len <= TRV_HTTP_SSI_COMMAND_LEN);
                out += "{";
                out.append((char *) ctx.command.data, ctx.command.len);
                param = (trv_table_elt_t *) ctx.params.elts;
                for (trv_uint_t i = 0; i < ctx.params.nelts; i++) {
                    FUZZ_CHECK(param[i].key.len <= TRV_HTTP_SSI_PARAM_LEN);
                    FUZZ_CHECK(param[i].value.len <= value_len);
                    out += " ";
                    out.append((char *) param[i].key.data, param[i].key.len);
                    out += "=";
                    out.append((char *) param[i].value.data,
                               param[i].value.len);
                }
                out += "}";

            } else if (rc == TRV_HTTP_SSI_ERROR) {
                out += "{error}";
            }
        }

        // The next buffer cannot reach back into this one, so the number of prefix bytes matched
        // at its end is carried over.
        ctx.saved = ctx.looked;
    }

    // A prefix left unfinished at the end of the body is plain text. The range test depends on the
    // order of the ssi_ states.
    if (ctx.looked && ctx.state >= ssi_tag_state &&
        ctx.state <= ssi_sharp_state) {
        out.append(prefix, ctx.looked);
    }

    return out;
}

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The body is parsed once more for each cut, so the work grows with the square of its size.
    if (size < 1 || size > 2048) {
        return 0;
    }

    fuzz::Pool pool;
    // Limits run from 8 to 255: a first byte of 5 gives 255, one of 8 gives 8.
    size_t value_len = data[0] < 8 ? 255 : data[0];
    std::string body((const char *) data + 1, size - 1);

    std::string whole = run(pool.pool, value_len, body, body.size());

    for (size_t cut = 0; cut < body.size(); cut++) {
        FUZZ_CHECK(run(pool.pool, value_len, body, cut) == whole);
    }

    return 0;
}
