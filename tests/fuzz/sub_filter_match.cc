// The substitution filter's matcher on arbitrary text: the first line holds
// up to eight search strings separated by '|' (the first byte's low bit
// asks for first-occurrence-only replacement), the rest is the body.  The
// body run whole and the body cut into two buffers at every position must
// give the same output, string i being replaced by "[i]".

#include "trv_config.h"
#include "trv_core.h"
#include "trv_http.h"
#include "trv_http_sub_filter_module.h"

#include "fuzz_util.h"

#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

namespace {

// Builds the tables afresh, then plays the filter's part over the body split at cut, with one
// context carrying partial matches from the first piece to the second. Needs at least one pattern
// and no empty one. The matches point into the strings of pats, which must stay unchanged until it
// returns.
std::string
run(trv_pool_t *pool, std::vector<std::string> &pats, bool once,
    const std::string &body, size_t cut)
{
    trv_http_sub_ctx_t ctx;
    trv_http_sub_tables_t tables;
    trv_array_t *matches;
    trv_http_sub_match_t *m;
    std::string out;
    size_t i, max;

    memset(&ctx, 0, sizeof(ctx));

    matches = trv_array_create(pool, pats.size(), sizeof(trv_http_sub_match_t));
    FUZZ_CHECK(matches != nullptr);

    max = 0;
    for (i = 0; i < pats.size(); i++) {
        m = (trv_http_sub_match_t *) trv_array_push(matches);
        m->match.data = (u_char *) pats[i].data();
        m->match.len = pats[i].size();
        /* the replacement number rides in the value pointer */
        m->value = (trv_http_complex_value_t *) (uintptr_t) (i + 1);
        max = trv_max(max, pats[i].size());
    }

    trv_http_sub_init_tables(&tables, (trv_http_sub_match_t *) matches->elts,
                             matches->nelts);

    ctx.tables = &tables;
    ctx.matches = matches;
    // Both hold-back buffers have the length of the longest pattern; the check in the loop keeps
    // looked shorter than that, so "ab" and "abcd" allow at most 3 held bytes.
    ctx.saved.data = (u_char *) trv_pnalloc(pool, max);
    ctx.looked.data = (u_char *) trv_pnalloc(pool, max);
    ctx.sub = (trv_str_t *) trv_pcalloc(pool, sizeof(trv_str_t) * pats.size());
    // Index of the last byte of the shortest pattern when laid at the start: a length of 3 gives
    // 2. A length of 0 would wrap around.
    ctx.offset = tables.min_match_len - 1;

    std::string pieces[2] = {body.substr(0, cut), body.substr(cut)};
    trv_buf_t bufs[2];

    for (int k = 0; k < 2; k++) {
        memset(&bufs[k], 0, sizeof(trv_buf_t));
        bufs[k].pos = (u_char *) pieces[k].data();
        bufs[k].last = bufs[k].pos + pieces[k].size();
        bufs[k].memory = 1;

        if (ctx.once) {
            /* the filter passes the rest on unscanned */
            FUZZ_CHECK(ctx.looked.len == 0);
            out.append(pieces[k]);
            continue;
        }

        ctx.buf = &bufs[k];
        ctx.pos = bufs[k].pos;

        while (ctx.pos < ctx.buf->last) {
            trv_int_t rc = trv_http_sub_parse(&ctx, 0, once);

            FUZZ_CHECK(ctx.pos <= ctx.buf->last);
            FUZZ_CHECK(ctx.looked.len < max);

            // Saved bytes came before this call's copy range, so they go out first, and the length
            // is cleared to write them only once.
            out.append((char *) ctx.saved.data, ctx.saved.len);
            ctx.saved.len = 0;
            out.append((char *) ctx.copy_start, ctx.copy_end - ctx.copy_start);

            if (rc == TRV_OK) {
                m = (trv_http_sub_match_t *) matches->elts + ctx.index;
                out += "[" + std::to_string((uintptr_t) m->value) + "]";
                // sub starts zeroed, so a non-null pointer marks a string that has already been
                // replaced.
                ctx.sub[ctx.index].data = (u_char *) "";
                ctx.index = 0;

                // With two strings the second replacement sets ctx.once. The rest of the current
                // buffer still goes through the parser; only a later buffer skips it.
                if (once && ++ctx.applied == matches->nelts) {
                    ctx.once = 1;
                }
            } else {
                FUZZ_CHECK(rc == TRV_AGAIN);
            }
        }
    }

    // No more input can complete a match, so the bytes still held back are plain text.
    out.append((char *) ctx.looked.data, ctx.looked.len);
    return out;
}

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::Pool pool;
    std::string in((const char *) data, size);
    size_t nl = in.find('\n');

    if (nl == std::string::npos || nl == 0 || size > 4096) {
        return 0;
    }

    bool once = data[0] & 1;
    std::vector<std::string> pats;
    size_t p = 1;

    // A separator beyond the newline belongs to the body, so e is clipped to nl. For "0ab||cd" and
    // a newline at 7, p goes 1, 4, 5, 8 and gives "ab" and "cd"; the empty string at 4 is skipped.
    while (p <= nl && pats.size() < 8) {
        size_t e = in.find('|', p);
        if (e == std::string::npos || e > nl) {
            e = nl;
        }
        if (e > p) {
            std::string s = in.substr(p, e - p);
            trv_strlow((u_char *) s.data(), (u_char *) s.data(), s.size());
            pats.push_back(s);
        }
        p = e + 1;
    }

    if (pats.empty()) {
        return 0;
    }

    std::string body = in.substr(nl + 1);
    std::string whole = run(pool.pool, pats, once, body, body.size());

    // Cut 0 leaves the first piece empty; body.size() is left out because it is the reference run
    // itself.
    for (size_t cut = 0; cut < body.size(); cut++) {
        FUZZ_CHECK(run(pool.pool, pats, once, body, cut) == whole);
    }

    return 0;
}
