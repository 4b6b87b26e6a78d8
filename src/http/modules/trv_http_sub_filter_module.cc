/*
 * Works as a header filter and a body filter that share a context. Search and replacement pairs
 * are collected while the configuration is read; their lookup tables are built at merge time if
 * all search strings are constant, otherwise for each response. The header filter decides whether
 * a response is replaced and creates the context, without which the body filter passes data on
 * unchanged. The body filter hands one buffer at a time to trv_http_sub_parse(), which leaves in
 * the context what to send and what to hold back, and builds a new output chain from that.
 */
#include "trv_config.h"
#include "trv_core.h"
#include "trv_http.h"

/*
 * Replaces strings in response bodies: up to 255 search strings, matched
 * without regard to ASCII case and across buffer boundaries, each replaced
 * at its first occurrence or at every one.  The scan skips ahead with a
 * table built from the byte at the shortest string's last position; the
 * tail of a buffer that may begin a match is held back for the next one.
 */

#include "trv_http_slice_filter_module.h"
#include "trv_http_sub_filter_module.h"

static char *trv_http_sub_filter(trv_conf_t *cf, trv_command_t *cmd,
                                 void *conf);
static void *trv_http_sub_create_conf(trv_conf_t *cf);
static char *trv_http_sub_merge_conf(trv_conf_t *cf, void *parent, void *child);
static trv_int_t trv_http_sub_filter_init(trv_conf_t *cf);

static trv_command_t trv_http_sub_filter_commands[] = {

    {trv_string("sub_filter"),
     TRV_HTTP_MAIN_CONF | TRV_HTTP_SRV_CONF | TRV_HTTP_LOC_CONF |
         TRV_CONF_TAKE2,
     trv_http_sub_filter, TRV_HTTP_LOC_CONF_OFFSET, 0, NULL},

    {trv_string("sub_filter_types"),
     TRV_HTTP_MAIN_CONF | TRV_HTTP_SRV_CONF | TRV_HTTP_LOC_CONF |
         TRV_CONF_1MORE,
     trv_http_types_slot, TRV_HTTP_LOC_CONF_OFFSET,
     offsetof(trv_http_sub_loc_conf_t, types_keys),
     &trv_http_html_default_types[0]},

    {trv_string("sub_filter_once"),
     TRV_HTTP_MAIN_CONF | TRV_HTTP_SRV_CONF | TRV_HTTP_LOC_CONF | TRV_CONF_FLAG,
     trv_conf_set_flag_slot, TRV_HTTP_LOC_CONF_OFFSET,
     offsetof(trv_http_sub_loc_conf_t, once), NULL},

    {trv_string("sub_filter_last_modified"),
     TRV_HTTP_MAIN_CONF | TRV_HTTP_SRV_CONF | TRV_HTTP_LOC_CONF | TRV_CONF_FLAG,
     trv_conf_set_flag_slot, TRV_HTTP_LOC_CONF_OFFSET,
     offsetof(trv_http_sub_loc_conf_t, last_modified), NULL},

    trv_null_command};

static trv_http_module_t trv_http_sub_filter_module_ctx = {
    NULL,                     /* preconfiguration */
    trv_http_sub_filter_init, /* postconfiguration */

    NULL, /* create main configuration */
    NULL, /* init main configuration */

    NULL, /* create server configuration */
    NULL, /* merge server configuration */

    trv_http_sub_create_conf, /* create location configuration */
    trv_http_sub_merge_conf   /* merge location configuration */
};

extern "C" {
trv_int_t trv_http_sub_header_filter(trv_http_request_t *r);
trv_int_t trv_http_sub_body_filter(trv_http_request_t *r, trv_chain_t *in);

trv_module_t trv_http_sub_filter_module = {
    TRV_MODULE_V1,
    &trv_http_sub_filter_module_ctx, /* module context */
    trv_http_sub_filter_commands,    /* module directives */
    TRV_HTTP_MODULE,                 /* module type */
    NULL,                            /* init master */
    NULL,                            /* init module */
    NULL,                            /* init process */
    NULL,                            /* init thread */
    NULL,                            /* exit thread */
    NULL,                            /* exit process */
    NULL,                            /* exit master */
    TRV_MODULE_V1_PADDING};
}

// Both are set in trv_http_sub_filter_init() together with the installation of this module's
// filters, so they are valid whenever those filters run.
static trv_http_output_header_filter_pt trv_http_next_header_filter;
static trv_http_output_body_filter_pt trv_http_next_body_filter;

// Adds one pair to the level being configured: argument 1 is the search string, argument 2 the
// replacement. No tables are built yet, since more pairs may follow; merging does that.
static char *
trv_http_sub_filter(trv_conf_t *cf, trv_command_t *cmd, void *conf)
{
    trv_http_sub_loc_conf_t *slcf = (trv_http_sub_loc_conf_t *) conf;

    trv_str_t *value;
    trv_http_sub_pair_t *pair;
    trv_http_compile_complex_value_t ccv;

    (void) cmd;

    value = (trv_str_t *) cf->args->elts;

    if (value[1].len == 0) {
        trv_conf_log_error(TRV_LOG_EMERG, cf, 0, "empty search pattern");
        return TRV_CONF_ERROR;
    }

    if (slcf->pairs == NULL) {
        slcf->pairs =
            trv_array_create(cf->pool, 1, sizeof(trv_http_sub_pair_t));
        if (slcf->pairs == NULL) {
            return TRV_CONF_ERROR;
        }
    }

    // The limit comes from the index table, whose entries are single bytes: they hold positions in
    // the list and also the number of strings itself, so that number may not exceed 255.
    if (slcf->pairs->nelts == TRV_HTTP_SUB_MAX_PAIRS) {
        trv_conf_log_error(TRV_LOG_EMERG, cf, 0,
                           "number of search patterns exceeds 255");
        return TRV_CONF_ERROR;
    }

    // The matcher lowercases only the response's bytes, so the string must be in lowercase
    // beforehand. Text that comes from variables is lowercased after evaluation, in
    // trv_http_sub_start().
    trv_strlow(value[1].data, value[1].data, value[1].len);

    pair = (trv_http_sub_pair_t *) trv_array_push(slcf->pairs);
    if (pair == NULL) {
        return TRV_CONF_ERROR;
    }

    trv_memzero(&ccv, sizeof(trv_http_compile_complex_value_t));

    ccv.cf = cf;
    ccv.value = &value[1];
    ccv.complex_value = &pair->match;

    if (trv_http_compile_complex_value(&ccv) != TRV_OK) {
        return TRV_CONF_ERROR;
    }

    // A single search string with variables makes the whole level dynamic, because the tables
    // cover all strings at once. Variables in a replacement do not count: it is evaluated only
    // when its string is first found.
    if (ccv.complex_value->lengths != NULL) {
        slcf->dynamic = 1;
    }

    trv_memzero(&ccv, sizeof(trv_http_compile_complex_value_t));

    ccv.cf = cf;
    ccv.value = &value[2];
    ccv.complex_value = &pair->value;

    if (trv_http_compile_complex_value(&ccv) != TRV_OK) {
        return TRV_CONF_ERROR;
    }

    return TRV_CONF_OK;
}

static void *
trv_http_sub_create_conf(trv_conf_t *cf)
{
    trv_http_sub_loc_conf_t *slcf;

    slcf = trv_pcalloc_type<trv_http_sub_loc_conf_t>(cf->pool);
    if (slcf == NULL) {
        return NULL;
    }

    /* dynamic, pairs, tables, types, types_keys and matches start zeroed */

    slcf->once = TRV_CONF_UNSET;
    // Unset differs from an explicit "off", so that merging can tell when to take the outer
    // level's value.
    slcf->last_modified = TRV_CONF_UNSET;

    return slcf;
}

static char *
trv_http_sub_merge_conf(trv_conf_t *cf, void *parent, void *child)
{
    trv_http_sub_loc_conf_t *prev = (trv_http_sub_loc_conf_t *) parent;
    trv_http_sub_loc_conf_t *conf = (trv_http_sub_loc_conf_t *) child;

    trv_uint_t i, n;
    trv_http_sub_pair_t *pairs;
    trv_http_sub_match_t *matches;

    trv_conf_merge_value(conf->once, prev->once, 1);
    trv_conf_merge_value(conf->last_modified, prev->last_modified, 0);

    if (trv_http_merge_types(cf, &conf->types_keys, &conf->types,
                             &prev->types_keys, &prev->types,
                             trv_http_html_default_types) != TRV_CONF_OK) {
        return TRV_CONF_ERROR;
    }

    // Pairs are inherited as a whole or not at all: a level with a pair of its own ignores those
    // outside it. Tables already built come along and are shared, not built again.
    if (conf->pairs == NULL) {
        conf->dynamic = prev->dynamic;
        conf->pairs = prev->pairs;
        conf->matches = prev->matches;
        conf->tables = prev->tables;
    }

    if (conf->pairs && conf->dynamic == 0 && conf->tables == NULL) {
        pairs = (trv_http_sub_pair_t *) conf->pairs->elts;
        n = conf->pairs->nelts;

        matches = (trv_http_sub_match_t *) trv_pcalloc(
            cf->pool, sizeof(trv_http_sub_match_t) * n);
        if (matches == NULL) {
            return TRV_CONF_ERROR;
        }

        for (i = 0; i < n; i++) {
            matches[i].match = pairs[i].match.value;
            // The match points into the pairs array, so no pair may be pushed after this step:
            // growing the array could move its elements.
            matches[i].value = &pairs[i].value;
        }

        conf->matches =
            trv_array_create(cf->pool, n, sizeof(trv_http_sub_match_t));
        if (conf->matches == NULL) {
            return TRV_CONF_ERROR;
        }

        trv_memcpy(conf->matches->elts, matches,
                   n * sizeof(trv_http_sub_match_t));
        conf->matches->nelts = n;

        conf->tables = trv_palloc_type<trv_http_sub_tables_t>(cf->pool);
        if (conf->tables == NULL) {
            return TRV_CONF_ERROR;
        }

        trv_http_sub_init_tables(
            conf->tables, (trv_http_sub_match_t *) conf->matches->elts, n);
    }

    // Records the use that trv_http_sub_filter_init() asks about; with no pairs at any level the
    // filters are not installed.
    if (conf->pairs &&
        trv_http_module_used(cf, &trv_http_sub_filter_module) != TRV_OK) {
        return TRV_CONF_ERROR;
    }

    return TRV_CONF_OK;
}

/* orders by the byte at the sort position: the matches are compared on
   views cut to the shortest length, so that byte is their last */
trv_int_t
trv_http_sub_cmp_matches(const void *one, const void *two)
{
    const trv_http_sub_match_t *m1, *m2;

    m1 = (const trv_http_sub_match_t *) one;
    m2 = (const trv_http_sub_match_t *) two;

    // The elements being sorted are sorted_s, read here through their first member. A length of 0
    // would read before the string, so empty strings must be kept out earlier, as both the
    // directive and trv_http_sub_start() do.
    return (trv_int_t) m1->match.data[m1->match.len - 1] -
           (trv_int_t) m2->match.data[m2->match.len - 1];
}

// Fills shift, which tells how far the scan may move on for a byte, and index, where the strings
// whose key byte is c occupy index[c] up to but not including index[c + 1]. The key byte is the
// one at the shortest string's last position. The match array is reordered in place, so ctx->index
// and ctx->sub count in sorted order. At least one string is required, and at most
// TRV_HTTP_SUB_MAX_PAIRS fit in the local array.
void
trv_http_sub_init_tables(trv_http_sub_tables_t *tables,
                         trv_http_sub_match_t *match, trv_uint_t n)
{
    u_char c;
    trv_uint_t i, j, min, max, ch;

    min = match[0].match.len;
    max = match[0].match.len;

    for (i = 1; i < n; i++) {
        min = trv_min(min, match[i].match.len);
        max = trv_max(max, match[i].match.len);
    }

    tables->min_match_len = min;
    tables->max_match_len = max;

    /* sorted as views cut to the shortest length (the stable sort keeps
       the configuration order of equal bytes); each carries its length */
    struct sorted_s {
        trv_http_sub_match_t m;
        size_t len;
    } items[TRV_HTTP_SUB_MAX_PAIRS];

    static_assert(offsetof(sorted_s, m) == 0);

    for (i = 0; i < n; i++) {
        items[i].m = match[i];
        items[i].len = match[i].match.len;
        items[i].m.match.len = min;
    }

    trv_sort(items, n, sizeof(sorted_s), trv_http_sub_cmp_matches);

    for (i = 0; i < n; i++) {
        match[i] = items[i].m;
        // Brings back the full length, which was cut down only for the comparison.
        match[i].match.len = items[i].len;
    }

    // A shift is stored in one byte, so it is capped at 255. For longer strings the scan just
    // skips in smaller steps; min_match_len keeps the real length.
    min = trv_min(min, 255);
    trv_memset(tables->shift, min, 256);

    ch = 0;

    for (i = 0; i < n; i++) {

        // A byte's shift is its smallest distance from the key position in any string. With "foo"
        // and "bart" the shortest length is 3: 'o' and 'r' get 0, 'a' gets 1, 'f' and 'b' get 2,
        // and other bytes keep 3.
        for (j = 0; j < min; j++) {
            c = match[i].match.data[tables->min_match_len - 1 - j];
            tables->shift[c] = trv_min(tables->shift[c], (u_char) j);
        }

        // Entries up to and including this key byte that are still unset point at this string.
        // With "foo" and "bart", index['o'] is 0, index['p'] to index['r'] are 1 and the rest 2,
        // so 'o' selects string 0, 'r' string 1, and 'p' an empty range.
        c = match[i].match.data[tables->min_match_len - 1];
        while (ch <= c) {
            tables->index[ch++] = (u_char) i;
        }
    }

    // The table has 257 entries, so that index[c + 1] exists for byte 255 as well.
    while (ch < 257) {
        tables->index[ch++] = (u_char) n;
    }
}

/*
 * A slice after the first of a sliced response: its bytes go on with the
 * main request's scan, so that a string across a slice's end is found and
 * sub_filter_once counts for the whole response.
 */
static __attribute__((noinline)) trv_int_t
trv_http_sub_later_slice(trv_http_request_t *r)
{
    trv_http_sub_ctx_t *ctx;

    ctx = (trv_http_sub_ctx_t *) trv_http_get_module_ctx(
        r->main, trv_http_sub_filter_module);

    // When the main request's response was not chosen for replacement there is no such context,
    // and the slice passes unchanged too.
    if (ctx && ctx->sliced) {
        trv_http_set_ctx(r, ctx, trv_http_sub_filter_module);
        r->filter_need_in_memory = 1;

        /* the client's range is not cut out of the slice again */
        trv_http_clear_content_length(r);
    }

    return trv_http_next_header_filter(r);
}

/* sets up the replacement for a response it applies to */
static __attribute__((noinline)) trv_int_t
trv_http_sub_start(trv_http_request_t *r, trv_http_sub_loc_conf_t *slcf)
{
    trv_str_t *m;
    trv_uint_t i, j, n;
    trv_http_sub_ctx_t *ctx;
    trv_http_sub_pair_t *pairs;
    trv_http_sub_match_t *matches;

    // Zeroed memory is the proper starting state: no bytes held back, no current buffer, and no
    // replacement evaluated.
    ctx = trv_pcalloc_type<trv_http_sub_ctx_t>(r->pool);
    if (ctx == NULL) {
        return TRV_ERROR;
    }

    // Constant strings use the tables from the configuration. Other requests share them, so they
    // must not be modified here or during the scan.
    if (slcf->dynamic == 0) {
        ctx->tables = slcf->tables;
        ctx->matches = slcf->matches;

    } else {
        pairs = (trv_http_sub_pair_t *) slcf->pairs->elts;
        n = slcf->pairs->nelts;

        matches = (trv_http_sub_match_t *) trv_pcalloc(
            r->pool, sizeof(trv_http_sub_match_t) * n);
        if (matches == NULL) {
            return TRV_ERROR;
        }

        j = 0;
        for (i = 0; i < n; i++) {
            matches[j].value = &pairs[i].value;

            if (pairs[i].match.lengths == NULL) {
                matches[j].match = pairs[i].match.value;
                j++;
                continue;
            }

            m = &matches[j].match;
            if (trv_http_complex_value(r, &pairs[i].match, m) != TRV_OK) {
                return TRV_ERROR;
            }

            // An empty string would match everywhere and make the shortest length 0. Leaving j
            // where it is lets the next pair overwrite the slot: if the second of three strings is
            // empty, the third lands in slot 1.
            if (m->len == 0) {
                continue;
            }

            trv_strlow(m->data, m->data, m->len);
            j++;
        }

        // Every string came out empty. No context is set, so the body filter leaves the body
        // alone.
        if (j == 0) {
            return trv_http_next_header_filter(r);
        }

        ctx->matches =
            trv_array_create(r->pool, j, sizeof(trv_http_sub_match_t));
        if (ctx->matches == NULL) {
            return TRV_ERROR;
        }

        trv_memcpy(ctx->matches->elts, matches,
                   j * sizeof(trv_http_sub_match_t));
        ctx->matches->nelts = j;

        ctx->tables = trv_palloc_type<trv_http_sub_tables_t>(r->pool);
        if (ctx->tables == NULL) {
            return TRV_ERROR;
        }

        trv_http_sub_init_tables(
            ctx->tables, (trv_http_sub_match_t *) ctx->matches->elts, j);
    }

    // At most max_match_len - 1 bytes are held back between buffers: either a tail too short to
    // reach a key position, or a partial match lacking at least one byte. The same bound holds for
    // saved, which receives only bytes taken from looked.
    ctx->saved.data =
        (u_char *) trv_pnalloc(r->pool, ctx->tables->max_match_len - 1);
    if (ctx->saved.data == NULL) {
        return TRV_ERROR;
    }

    ctx->looked.data =
        (u_char *) trv_pnalloc(r->pool, ctx->tables->max_match_len - 1);
    if (ctx->looked.data == NULL) {
        return TRV_ERROR;
    }

    trv_http_set_ctx(r, ctx, trv_http_sub_filter_module);

    ctx->sliced = r == r->main && trv_http_slice_in_slices(r);
    // The scan position is that of the key byte, not of a string's beginning. With a shortest
    // length of 3 it starts at 2, which tests for a string beginning at 0.
    ctx->offset = ctx->tables->min_match_len - 1;
    ctx->last_out = &ctx->out;

    // The scan reads bytes through memory pointers, so a body that is only in a file would give it
    // nothing to read.
    r->filter_need_in_memory = 1;

    if (r == r->main) {
        // A replacement may be longer or shorter than the string it stands for, so the final
        // length is unknown when the header goes out.
        trv_http_clear_content_length(r);

        // By default both validators are dropped, since they describe the unreplaced text. With
        // sub_filter_last_modified on, the date is kept and the entity tag is only weakened.
        if (!slcf->last_modified) {
            trv_http_clear_last_modified(r);
            trv_http_clear_etag(r);

        } else {
            trv_http_weak_etag(r);
        }
    }

    return trv_http_next_header_filter(r);
}

trv_int_t
trv_http_sub_header_filter(trv_http_request_t *r)
{
    trv_http_sub_loc_conf_t *slcf;

    slcf = (trv_http_sub_loc_conf_t *) trv_http_get_module_loc_conf(
        r, trv_http_sub_filter_module);

    if (slcf->pairs == NULL) {
        return trv_http_next_header_filter(r);
    }

    if (trv_http_slice_in_slices(r)) {
        if (r != r->main) {
            return trv_http_sub_later_slice(r);
        }

        /* slices that begin inside the resource: the client's range
           cannot be cut out of replaced text, and goes out as it is */
        if (r->headers_out.content_offset != 0) {
            return trv_http_next_header_filter(r);
        }
    }

    // Only a length known to be 0 rules the response out here; one of unknown length goes on to
    // the type check.
    if (r->headers_out.content_length_n == 0 ||
        trv_http_test_content_type(r, &slcf->types) == NULL) {
        return trv_http_next_header_filter(r);
    }

    return trv_http_sub_start(r, slcf);
}

// Compares one string with the data at start, counted from ctx->pos. A negative start begins in
// the held bytes: with "ab" in looked, -2 is the 'a', and after the 'b' the comparison goes on in
// the buffer. Returns TRV_OK for the whole string, TRV_DECLINED at the first different byte, and
// TRV_AGAIN when the data runs out first. A negative start may not reach back further than
// looked.len.
static trv_int_t
trv_http_sub_match(trv_http_sub_ctx_t *ctx, trv_int_t start, trv_str_t *m)
{
    u_char *p, *last, *pat, *pat_end;

    pat = m->data;
    pat_end = m->data + m->len;

    if (start >= 0) {
        p = ctx->pos + start;

    } else {
        last = ctx->looked.data + ctx->looked.len;
        p = last + start;

        while (p < last && pat < pat_end) {
            if (trv_tolower(*p) != *pat) {
                return TRV_DECLINED;
            }

            p++;
            pat++;
        }

        // If the string ended within the held bytes, pat has reached pat_end and the loop below
        // does nothing.
        p = ctx->pos;
    }

    while (p < ctx->buf->last && pat < pat_end) {
        if (trv_tolower(*p) != *pat) {
            return TRV_DECLINED;
        }

        p++;
        pat++;
    }

    if (pat != pat_end) {
        /* partial match */
        return TRV_AGAIN;
    }

    return TRV_OK;
}

/* the data ends with the buffer under scan: the response's end, or a
   subrequest's that is not one slice of many */
static inline bool
trv_http_sub_end_of_data(trv_http_sub_ctx_t *ctx)
{
    return ctx->buf->last_buf || (ctx->buf->last_in_chain && !ctx->sliced);
}

// Scans from ctx->offset to the next match or the end of the buffer. Positions count from
// ctx->pos, and negative ones lie in looked. On return, saved and then copy_start to copy_end hold
// the text to send, in that order, and looked what is held back. TRV_OK means that the string at
// ctx->index follows this text and has been removed; TRV_AGAIN means that the buffer is used up.
// The caller must take saved and the copy range before the next call, which overwrites them.
trv_int_t
trv_http_sub_parse(trv_http_sub_ctx_t *ctx, trv_uint_t flush, trv_uint_t once)
{
    u_char *p, c;
    trv_str_t *m;
    trv_int_t offset, start, next, end, len, rc;
    trv_uint_t shift, i, j, eod;
    trv_http_sub_match_t *match;
    trv_http_sub_tables_t *tables;

    tables = ctx->tables;
    match = (trv_http_sub_match_t *) ctx->matches->elts;

    offset = ctx->offset;
    end = ctx->buf->last - ctx->pos;

    /* the end of the data: a string cut short by it does not match */
    eod = trv_http_sub_end_of_data(ctx);

    // All strings have been replaced, so the rest is released without a scan. With start equal to
    // end, nothing is held back.
    if (ctx->once) {
        /* sets start and next to end */
        offset = end + (trv_int_t) tables->min_match_len - 1;
        goto again;
    }

    while (offset < end) {

        c = offset < 0 ? ctx->looked.data[ctx->looked.len + offset]
                       : ctx->pos[offset];

        c = trv_tolower(c);

        // A nonzero shift proves that no string has its key byte here. With "foo" and "bart", a
        // 'b' moves the scan by 2, to where the 'r' would have to be.
        shift = tables->shift[c];
        if (shift > 0) {
            offset += shift;
            continue;
        }

        /* a possible match */

        start = offset - (trv_int_t) tables->min_match_len + 1;

        // After a partial match at the end of a buffer the scan comes back to the same position,
        // and ctx->index lets it skip the strings already ruled out there.
        i = trv_max((trv_uint_t) tables->index[c], ctx->index);
        j = tables->index[c + 1];

        while (i != j) {

            // A slot with data marks a string that was already replaced, so in once mode it is
            // passed over.
            if (once && ctx->sub && ctx->sub[i].data) {
                goto next;
            }

            m = &match[i].match;

            rc = trv_http_sub_match(ctx, start, m);

            if (rc == TRV_DECLINED || (rc == TRV_AGAIN && eod)) {
                goto next;
            }

            // Set before both exits: for a full match it tells the caller which string was found,
            // for a partial one where to resume.
            ctx->index = i;

            if (rc == TRV_AGAIN) {
                goto again;
            }

            // Moves the next possible beginning right behind the match. With a shortest length of
            // 3, a string of 4 bytes found at 5 has offset 7; offset becomes 11 and next 9, and
            // after rebasing by 9 the scan goes on at offset 2.
            ctx->offset = offset + (trv_int_t) m->len;
            next = start + (trv_int_t) m->len;
            // A match that ends inside the held bytes uses up nothing of the buffer.
            end = trv_max(next, 0);
            rc = TRV_OK;

            goto done;

        next:

            i++;
        }

        offset++;
        ctx->index = 0;
    }

    // On a flush only bytes that may begin a string are held back; normally the whole short tail
    // is. With "foo" as the only string and "abcd" in the buffer, the scan stops at offset 5, so
    // start is 3; 'd' cannot begin "foo" and is released as well.
    if (flush && !eod) {
        for (;;) {
            start = offset - (trv_int_t) tables->min_match_len + 1;

            if (start >= end) {
                break;
            }

            for (i = 0; i < ctx->matches->nelts; i++) {
                m = &match[i].match;

                if (trv_http_sub_match(ctx, start, m) == TRV_AGAIN) {
                    goto again;
                }
            }

            offset++;
        }
    }

again:

    ctx->offset = offset;
    start = offset - (trv_int_t) tables->min_match_len + 1;
    next = start;
    rc = TRV_AGAIN;

done:

    /* send [ - looked.len, start ] to client */

    ctx->saved.len = ctx->looked.len + trv_min(start, 0);
    trv_memcpy(ctx->saved.data, ctx->looked.data, ctx->saved.len);

    ctx->copy_start = ctx->pos;
    ctx->copy_end = ctx->pos + trv_max(start, 0);

    /* save [ next, end ] in looked */

    len = trv_min(next, 0);
    p = ctx->looked.data;
    // The held bytes behind next move to the front of the same array; source and destination may
    // overlap, hence a move and not a copy. With next at 0 or above, nothing of the old content
    // stays.
    p = trv_movemem(p, p + ctx->looked.len + len, -len);

    len = trv_max(next, 0);

    /* an empty last buffer may have no memory at all */
    if (end > len) {
        p = trv_cpymem(p, ctx->pos + len, end - len);
    }

    ctx->looked.len = p - ctx->looked.data;

    /* update position */

    ctx->pos += end;
    // Rebases the position on the advanced ctx->pos. It becomes negative when the key byte to test
    // next is among the held bytes.
    ctx->offset -= end;

    return rc;
}

// Sends the collected chain on and makes the context ready for a new one. It may be called with an
// empty chain to push buffers that are still busy.
static trv_int_t
trv_http_sub_output(trv_http_request_t *r, trv_http_sub_ctx_t *ctx)
{
    trv_int_t rc;
    trv_chain_t *cl;

    for (cl = ctx->out; cl; cl = cl->next) {
        if (cl->next && cl->buf == cl->next->buf) {
            trv_log_error(TRV_LOG_ALERT, r->connection->log, 0,
                          "the same buf was used in sub");
            return TRV_ERROR;
        }
    }

    rc = trv_http_next_body_filter(r, ctx->out);

    trv_chain_release_busy(&ctx->busy, &ctx->out, &ctx->free);
    // The chain has just been moved away from ctx->out, so appending must start at its head again.
    ctx->last_out = &ctx->out;

    // Tells the request whether input taken over by this filter is still waiting to be scanned.
    if (ctx->in || ctx->buf) {
        r->buffered |= TRV_HTTP_SUB_BUFFERED;

    } else {
        r->buffered &= ~TRV_HTTP_SUB_BUFFERED;
    }

    return rc;
}

/* the body of a response whose strings are replaced */
static __attribute__((noinline)) trv_int_t
trv_http_sub_replace_body(trv_http_request_t *r, trv_chain_t *in,
                          trv_http_sub_ctx_t *ctx)
{
    trv_int_t rc;
    trv_buf_t *b;
    trv_str_t *sub;
    trv_uint_t flush, last, tail;
    trv_chain_t *cl;
    trv_http_sub_match_t *match;
    trv_http_sub_loc_conf_t *slcf;

    if ((in == NULL && ctx->buf == NULL && ctx->in == NULL &&
         ctx->busy == NULL)) {
        return trv_http_next_body_filter(r, in);
    }

    // All replacements are done and no input is waiting, so new data bypasses the scan. Busy
    // buffers are pushed first to keep the order of the output.
    if (ctx->once && (ctx->buf == NULL || ctx->in == NULL)) {

        if (ctx->busy) {
            if (trv_http_sub_output(r, ctx) == TRV_ERROR) {
                return TRV_ERROR;
            }
        }

        return trv_http_next_body_filter(r, in);
    }

    /* add the incoming chain to the chain ctx->in */

    if (in) {
        if (trv_chain_add_copy(r->pool, &ctx->in, in) != TRV_OK) {
            return TRV_ERROR;
        }
    }

    slcf = (trv_http_sub_loc_conf_t *) trv_http_get_module_loc_conf(
        r, trv_http_sub_filter_module);

    flush = 0;
    last = 0;

    while (ctx->in || ctx->buf) {

        if (ctx->buf == NULL) {
            ctx->buf = ctx->in->buf;
            ctx->in = ctx->in->next;
            ctx->pos = ctx->buf->pos;
        }

        if (ctx->buf->flush || ctx->buf->recycled) {
            flush = 1;
        }

        // Only the last buffer at hand is scanned with flush on. Before it, the bytes that could
        // complete a partial match are already here.
        if (ctx->in == NULL) {
            last = flush;
        }

        b = NULL;

        /* at the end of the data the held bytes are scanned once more,
           for the strings that the end cut short */

        tail = trv_http_sub_end_of_data(ctx);

        // The second condition runs the scan even for an empty final buffer, when held bytes are
        // left to examine.
        while (ctx->pos < ctx->buf->last || (tail && ctx->looked.len)) {

            rc = trv_http_sub_parse(ctx, last, slcf->once);

            if (rc == TRV_ERROR) {
                return rc;
            }

            if (rc == TRV_AGAIN) {
                /* the scan went through to the end */
                tail = 0;
            }

            // The released held bytes precede the buffer's own in the response. They are copied
            // because the next parse overwrites saved, perhaps before this output has been sent.
            if (ctx->saved.len) {

                cl = trv_chain_get_free_buf(r->pool, &ctx->free);
                if (cl == NULL) {
                    return TRV_ERROR;
                }

                b = cl->buf;

                trv_memzero(b, sizeof(trv_buf_t));

                b->pos = (u_char *) trv_pnalloc(r->pool, ctx->saved.len);
                if (b->pos == NULL) {
                    return TRV_ERROR;
                }

                trv_memcpy(b->pos, ctx->saved.data, ctx->saved.len);
                b->last = b->pos + ctx->saved.len;
                b->memory = 1;

                *ctx->last_out = cl;
                ctx->last_out = &cl->next;

                ctx->saved.len = 0;
            }

            if (ctx->copy_start != ctx->copy_end) {

                cl = trv_chain_get_free_buf(r->pool, &ctx->free);
                if (cl == NULL) {
                    return TRV_ERROR;
                }

                b = cl->buf;

                // The piece shares the input's memory, so no text is copied. The marks for the end
                // and for recycling are removed, as only the final buffer made from this input may
                // carry them, along with the link to the input.
                trv_memcpy(b, ctx->buf, sizeof(trv_buf_t));

                b->pos = ctx->copy_start;
                b->last = ctx->copy_end;
                b->shadow = NULL;
                b->last_buf = 0;
                b->last_in_chain = 0;
                b->recycled = 0;

                // The file range is cut like the memory range. With the input at file position 100
                // and a piece from byte 10 to 30, file_last becomes 130 and file_pos 110;
                // file_last goes first because it needs the old file_pos.
                if (b->in_file) {
                    b->file_last = b->file_pos + (b->last - ctx->buf->pos);
                    b->file_pos += b->pos - ctx->buf->pos;
                }

                *ctx->last_out = cl;
                ctx->last_out = &cl->next;
            }

            if (rc == TRV_AGAIN) {
                continue;
            }

            /* rc == TRV_OK */

            cl = trv_chain_get_free_buf(r->pool, &ctx->free);
            if (cl == NULL) {
                return TRV_ERROR;
            }

            b = cl->buf;

            trv_memzero(b, sizeof(trv_buf_t));

            match = (trv_http_sub_match_t *) ctx->matches->elts;

            // One slot for each string, created at the first match and zeroed, because an empty
            // data pointer means that the replacement has not been evaluated yet.
            if (ctx->sub == NULL) {
                ctx->sub = (trv_str_t *) trv_pcalloc(
                    r->pool, sizeof(trv_str_t) * ctx->matches->nelts);
                if (ctx->sub == NULL) {
                    return TRV_ERROR;
                }
            }

            sub = &ctx->sub[ctx->index];

            if (sub->data == NULL) {

                // The replacement is evaluated at the first match of its string only; later
                // matches reuse the same text.
                if (trv_http_complex_value(r, match[ctx->index].value, sub) !=
                    TRV_OK) {
                    return TRV_ERROR;
                }

                /* an empty replacement still marks the string as done */
                if (sub->data == NULL) {
                    sub->data = (u_char *) "";
                }
            }

            if (sub->len) {
                b->memory = 1;
                b->pos = sub->data;
                b->last = sub->data + sub->len;

            } else {
                // A removed string leaves no bytes, so the buffer is marked as sync instead of
                // pointing at memory.
                b->sync = 1;
            }

            *ctx->last_out = cl;
            ctx->last_out = &cl->next;

            // The next position must be tested against all strings again, from the first in its
            // range.
            ctx->index = 0;

            if (slcf->once) {
                // In once mode a string found before is skipped by the scan, so this counts
                // different strings. With two strings, the second one's first match stops all
                // further scanning.
                ctx->applied++;
                if (ctx->applied == ctx->matches->nelts) {
                    ctx->once = 1;
                }
            }

            continue;
        }

        // What is left after the final scan cannot become a match and goes out as plain text,
        // before the end marks are set below.
        if (ctx->looked.len && trv_http_sub_end_of_data(ctx)) {
            cl = trv_chain_get_free_buf(r->pool, &ctx->free);
            if (cl == NULL) {
                return TRV_ERROR;
            }

            b = cl->buf;

            trv_memzero(b, sizeof(trv_buf_t));

            b->pos = ctx->looked.data;
            b->last = b->pos + ctx->looked.len;
            b->memory = 1;

            *ctx->last_out = cl;
            ctx->last_out = &cl->next;

            ctx->looked.len = 0;
        }

        if (ctx->buf->last_buf || ctx->buf->flush || ctx->buf->sync ||
            trv_buf_in_memory(ctx->buf)) {
            // No output buffer exists if the input had no bytes or all of them were held back; an
            // empty one is then made to carry the marks.
            if (b == NULL) {
                cl = trv_chain_get_free_buf(r->pool, &ctx->free);
                if (cl == NULL) {
                    return TRV_ERROR;
                }

                b = cl->buf;

                trv_memzero(b, sizeof(trv_buf_t));

                b->sync = 1;

                *ctx->last_out = cl;
                ctx->last_out = &cl->next;
            }

            b->last_buf = ctx->buf->last_buf;
            b->last_in_chain = ctx->buf->last_in_chain;
            b->flush = ctx->buf->flush;
            // Ties the last output buffer to its input, so that the input counts as used only once
            // the output made from it has gone out.
            b->shadow = ctx->buf;

            b->recycled = ctx->buf->recycled;
        }

        ctx->buf = NULL;
    }

    // Everything received is being held back, so there is nothing to pass on yet.
    if (ctx->out == NULL && ctx->busy == NULL) {
        return TRV_OK;
    }

    return trv_http_sub_output(r, ctx);
}

trv_int_t
trv_http_sub_body_filter(trv_http_request_t *r, trv_chain_t *in)
{
    trv_http_sub_ctx_t *ctx;

    ctx = (trv_http_sub_ctx_t *) trv_http_get_module_ctx(
        r, trv_http_sub_filter_module);

    if (ctx == NULL) {
        return trv_http_next_body_filter(r, in);
    }

    return trv_http_sub_replace_body(r, in, ctx);
}

static trv_int_t
trv_http_sub_filter_init(trv_conf_t *cf)
{
    if (!trv_http_module_is_used(cf, &trv_http_sub_filter_module)) {
        /* no level replaces text: responses skip the module */
        return TRV_OK;
    }

    // The current head of each chain is saved before it is replaced; the other way round, the
    // filter would call itself.
    trv_http_next_header_filter = trv_http_top_header_filter;
    trv_http_top_header_filter = trv_http_sub_header_filter;

    trv_http_next_body_filter = trv_http_top_body_filter;
    trv_http_top_body_filter = trv_http_sub_body_filter;

    return TRV_OK;
}
