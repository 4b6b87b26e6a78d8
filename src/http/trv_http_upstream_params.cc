/*
 * Holds what the FastCGI, uwsgi and SCGI modules have in common, from configuration to response
 * header. At configuration time the parameter lines are joined with defaults and compiled into
 * script programs, along with a hash of the HTTP_ names they set. Per request the parameters and
 * client header lines are measured first, and a writer then runs the same programs again, so that
 * lengths and bytes agree. The response side turns a CGI-style head, with or without a status
 * line, into u->headers_in; u->process_header and r->state carry the parser's position between
 * calls.
 */
#include "trv_config.h"
#include "trv_core.h"
#include "trv_event_openssl.h"
#include "trv_http.h"
#include "trv_http_parse.h"
#include "trv_http_request_body.h"
#include "trv_http_response.h"
#include "trv_http_script.h"
#include "trv_http_upstream.h"
#include "trv_http_upstream_params.h"

/*
 * The machinery the FastCGI, uwsgi and SCGI modules share; see the header.
 * A parameter compiles into two programs.  The length program holds, per
 * parameter, a code giving the name's length, a code giving the skip_empty
 * flag, the value's length codes and an end code; a final end code closes
 * it.  The value program holds the name's copy code, the value's codes and
 * an end code.
 */

/* configuration: the parameter compiler */

static trv_int_t
trv_http_upstream_push_code(trv_array_t *codes, uintptr_t value)
{
    uintptr_t *code;

    // The arrays have elements of one byte, so a machine word is pushed as sizeof(uintptr_t) of
    // them. A word of 0 can serve as the end code because no code pointer is null.
    code = (uintptr_t *) trv_array_push_n(codes, sizeof(uintptr_t));
    if (code == NULL) {
        return TRV_ERROR;
    }

    *code = value;

    return TRV_OK;
}

// Appends a code that yields the constant len when the length program runs. It is used for a
// name's length and also for the skip_empty flag, which travels through the engine as an ordinary
// number.
static trv_int_t
trv_http_upstream_push_len(trv_array_t *codes, uintptr_t len)
{
    trv_http_script_copy_code_t *copy;

    copy = (trv_http_script_copy_code_t *) trv_array_push_n(
        codes, sizeof(trv_http_script_copy_code_t));
    if (copy == NULL) {
        return TRV_ERROR;
    }

    copy->code =
        (trv_http_script_code_pt) (void *) trv_http_script_copy_len_code;
    copy->len = len;

    return TRV_OK;
}

// Builds params from the configured lines in source and from defaults, a list ended by an empty
// key. A default is taken only if source has no line of that name. name_nul is 1 where names carry
// a terminating NUL and 0 elsewhere; trv_http_upstream_params_measure must get the same value. The
// programs are allocated from cf->pool, the work arrays from the temporary pool.
trv_int_t
trv_http_upstream_init_params(trv_conf_t *cf, trv_array_t *source,
                              trv_http_upstream_params_t *params,
                              trv_keyval_t *defaults, trv_uint_t name_nul,
                              const char *hash_name)
{
    u_char *p;
    size_t size;
    trv_uint_t i, j;
    trv_array_t names, merged;
    trv_keyval_t *d;
    trv_hash_key_t *hk;
    trv_hash_init_t hash;
    trv_http_upstream_param_t *src, *s;
    trv_http_script_compile_t sc;
    trv_http_script_copy_code_t *copy;

    // A set that is already compiled, for instance one inherited from the enclosing level, is not
    // compiled again. For this test params must start out zeroed.
    if (params->hash.buckets) {
        return TRV_OK;
    }

    if (trv_array_init(&names, cf->temp_pool, 4, sizeof(trv_hash_key_t)) !=
            TRV_OK ||
        trv_array_init(&merged, cf->temp_pool, 4,
                       sizeof(trv_http_upstream_param_t)) != TRV_OK) {
        return TRV_ERROR;
    }

    params->lengths = trv_array_create(cf->pool, 64, 1);
    params->values = trv_array_create(cf->pool, 512, 1);
    if (params->lengths == NULL || params->values == NULL) {
        return TRV_ERROR;
    }

    // The lines are copied so that defaults can be appended without changing the configured array,
    // which an inner level may share.
    if (source) {
        src = (trv_http_upstream_param_t *) source->elts;

        for (i = 0; i < source->nelts; i++) {
            s = (trv_http_upstream_param_t *) trv_array_push(&merged);
            if (s == NULL) {
                return TRV_ERROR;
            }

            *s = src[i];
        }
    }

    for (d = defaults; d && d->key.len; d++) {
        src = (trv_http_upstream_param_t *) merged.elts;

        for (j = 0; j < merged.nelts; j++) {
            // Names are compared without regard to case, so a configured "http_host" replaces the
            // default HTTP_HOST.
            if (src[j].key.len == d->key.len &&
                trv_strncasecmp(src[j].key.data, d->key.data, d->key.len) ==
                    0) {
                break;
            }
        }

        if (j < merged.nelts) {
            continue;
        }

        s = (trv_http_upstream_param_t *) trv_array_push(&merged);
        if (s == NULL) {
            return TRV_ERROR;
        }

        s->key = d->key;
        s->value = d->value;
        s->skip_empty = 1;
    }

    src = (trv_http_upstream_param_t *) merged.elts;

    for (i = 0; i < merged.nelts; i++) {
        // A name longer than the prefix stands for a client header line. It goes into the hash, so
        // trv_http_upstream_params_headers leaves that line out and this parameter takes its
        // place. The prefix is not part of the key: HTTP_HOST is looked up as "host".
        if (src[i].key.len > sizeof("HTTP_") - 1 &&
            trv_strncmp(src[i].key.data, "HTTP_", sizeof("HTTP_") - 1) == 0) {
            hk = (trv_hash_key_t *) trv_array_push(&names);
            if (hk == NULL) {
                return TRV_ERROR;
            }

            hk->key.len = src[i].key.len - 5;
            hk->key.data = src[i].key.data + 5;
            hk->key_hash = trv_hash_key_lc(hk->key.data, hk->key.len);
            // The value only has to be non-null, since the lookup is a yes or no question.
            hk->value = (void *) 1;

            /* an empty HTTP_ parameter only keeps the client's line back */
            if (src[i].value.len == 0) {
                continue;
            }
        }

        if (trv_http_upstream_push_len(params->lengths,
                                       src[i].key.len + name_nul) != TRV_OK ||
            trv_http_upstream_push_len(params->lengths, src[i].skip_empty) !=
                TRV_OK) {
            return TRV_ERROR;
        }

        // The name follows its code directly, and the sum is rounded up to whole words so that the
        // next code is aligned. With 8-byte words, 30 bytes become 32 and 32 stay 32. copy->len
        // leaves the padding out, so it is not sent.
        size = (sizeof(trv_http_script_copy_code_t) + src[i].key.len +
                name_nul + sizeof(uintptr_t) - 1) &
               ~(sizeof(uintptr_t) - 1);

        copy = (trv_http_script_copy_code_t *) trv_array_push_n(params->values,
                                                                size);
        if (copy == NULL) {
            return TRV_ERROR;
        }

        copy->code = trv_http_script_copy_code;
        copy->len = src[i].key.len + name_nul;

        p = (u_char *) copy + sizeof(trv_http_script_copy_code_t);
        p = trv_cpymem(p, src[i].key.data, src[i].key.len);

        if (name_nul) {
            *p = '\0';
        }

        // The compiler appends to both programs through pointers to the array pointers. The
        // complete flags stay 0, so the end codes are pushed by hand after it.
        trv_memzero(&sc, sizeof(trv_http_script_compile_t));

        sc.cf = cf;
        sc.source = &src[i].value;
        sc.flushes = &params->flushes;
        sc.lengths = &params->lengths;
        sc.values = &params->values;

        if (trv_http_script_compile(&sc) != TRV_OK) {
            return TRV_ERROR;
        }

        if (trv_http_upstream_push_code(params->lengths, 0) != TRV_OK ||
            trv_http_upstream_push_code(params->values, 0) != TRV_OK) {
            return TRV_ERROR;
        }
    }

    // This 0 stands where the next parameter would begin and ends the whole length program. The
    // value program needs none, as the reader stops by the length program.
    if (trv_http_upstream_push_code(params->lengths, 0) != TRV_OK) {
        return TRV_ERROR;
    }

    // The count includes HTTP_ names with an empty value. If it is 0,
    // trv_http_upstream_params_headers does no hash lookups at all.
    params->number = names.nelts;

    hash.hash = &params->hash;
    hash.key = trv_hash_key_lc;
    hash.max_size = 512;
    hash.bucket_size = 64;
    hash.name = (char *) hash_name;
    hash.pool = cf->pool;
    hash.temp_pool = NULL;

    return trv_hash_init(&hash, (trv_hash_key_t *) names.elts, names.nelts);
}

/* run time: parameters and client header lines */

/* the value of the next length code, the engine moved past it */
static size_t
trv_http_upstream_run_len(trv_http_script_engine_t *le)
{
    trv_http_script_len_code_pt lcode;

    lcode = *(trv_http_script_len_code_pt *) le->ip;

    return lcode(le);
}

/* one parameter of the length program: name length, flag, value length */
static void
trv_http_upstream_param_lens(trv_http_script_engine_t *le, size_t *name,
                             size_t *skip, size_t *value)
{
    *name = trv_http_upstream_run_len(le);
    *skip = trv_http_upstream_run_len(le);

    // A value made of several parts has one code per part: "a$b" adds 1 and the length of $b. A
    // value without codes gives 0 at once.
    for (*value = 0; *(uintptr_t *) le->ip; /* void */) {
        *value += trv_http_upstream_run_len(le);
    }

    le->ip += sizeof(uintptr_t);
}

// Adds to *len the space for the configured parameters and, with pass_headers, for the client's
// header lines, which come back in *headers. pair_len turns a name length and a value length into
// the encoded size. The caller must initialise *len; *headers is null without pass_headers.
trv_int_t
trv_http_upstream_params_measure(trv_http_request_t *r,
                                 trv_http_upstream_params_t *params,
                                 trv_flag_t pass_headers,
                                 trv_http_upstream_pair_len_pt pair_len,
                                 trv_uint_t name_nul, size_t *len,
                                 trv_array_t **headers)
{
    trv_uint_t i;
    trv_http_upstream_param_header_t *ph;

    *len += trv_http_upstream_params_len(r, params, pair_len);
    *headers = NULL;

    if (!pass_headers) {
        return TRV_OK;
    }

    if (trv_http_upstream_params_headers(r, params, headers) != TRV_OK) {
        return TRV_ERROR;
    }

    ph = (trv_http_upstream_param_header_t *) (*headers)->elts;

    // name_nul is added here because name_len counts only the prefix and the name; the compiled
    // name lengths already include it.
    for (i = 0; i < (*headers)->nelts; i++) {
        *len += pair_len(ph[i].name_len + name_nul, ph[i].value_len);
    }

    return TRV_OK;
}

// Runs only the length program and leaves out a parameter with skip_empty set and an empty value.
// trv_http_upstream_params_next applies the same rule; if the two differed, the measured size
// would not fit what is written.
size_t
trv_http_upstream_params_len(trv_http_request_t *r,
                             trv_http_upstream_params_t *params,
                             trv_http_upstream_pair_len_pt pair_len)
{
    size_t len, name, skip, value;
    trv_http_script_engine_t le;

    if (params->lengths == NULL) {
        return 0;
    }

    // Variables that must not be cached are dropped before the lengths are taken. The engines then
    // run with flushed set, so the writer gets the same values that were measured here.
    trv_http_script_flush_no_cacheable_variables(r, params->flushes);

    trv_memzero(&le, sizeof(trv_http_script_engine_t));

    le.ip = (u_char *) params->lengths->elts;
    le.request = r;
    le.flushed = 1;

    len = 0;

    while (*(uintptr_t *) le.ip) {
        trv_http_upstream_param_lens(&le, &name, &skip, &value);

        if (skip && value == 0) {
            continue;
        }

        len += pair_len(name, value);
    }

    return len;
}

// Compares addresses and not names: the array holds the very elements that were joined to an
// earlier line.
static trv_uint_t
trv_http_upstream_ignored(trv_array_t *ignored, trv_table_elt_t *h)
{
    trv_uint_t i;
    trv_table_elt_t **elts;

    elts = (trv_table_elt_t **) ignored->elts;

    for (i = 0; i < ignored->nelts; i++) {
        if (elts[i] == h) {
            return 1;
        }
    }

    return 0;
}

/* the line's name as an HTTP_ parameter name would spell it, lower case */
static trv_uint_t
trv_http_upstream_param_key(u_char *dst, trv_table_elt_t *h)
{
    u_char ch;
    trv_uint_t i, key;

    // The hash is built while the name is converted and has to equal what trv_hash_key_lc gives
    // for the parameter's name. "X-Forwarded-For" becomes "x_forwarded_for" and so matches
    // HTTP_X_FORWARDED_FOR. dst needs h->key.len bytes and gets no NUL.
    key = 0;

    for (i = 0; i < h->key.len; i++) {
        ch = h->key.data[i];

        if (ch >= 'A' && ch <= 'Z') {
            ch |= 0x20;

        } else if (ch == '-') {
            ch = '_';
        }

        key = trv_hash(key, ch);
        dst[i] = ch;
    }

    return key;
}

// Collects the client header lines that go out as HTTP_ parameters, with their lengths. Lines of
// the same name are linked through next and become one element, for which the first line stands. A
// line whose name the configuration sets itself is left out.
trv_int_t
trv_http_upstream_params_headers(trv_http_request_t *r,
                                 trv_http_upstream_params_t *params,
                                 trv_array_t **headers)
{
    u_char *lowcase;
    size_t lowcase_size;
    trv_uint_t i, key;
    trv_array_t *out, ignored;
    trv_list_part_t *part;
    trv_table_elt_t *header, *h, **ph;
    trv_http_upstream_param_header_t *ph_out;

    if (trv_http_link_multi_headers(r) != TRV_OK) {
        return TRV_ERROR;
    }

    out =
        trv_array_create(r->pool, 8, sizeof(trv_http_upstream_param_header_t));
    if (out == NULL) {
        return TRV_ERROR;
    }

    /* later lines of a repeated name: they go out with the first one */
    if (trv_array_init(&ignored, r->pool, 4, sizeof(trv_table_elt_t *)) !=
        TRV_OK) {
        return TRV_ERROR;
    }

    lowcase = NULL;
    lowcase_size = 0;

    part = &r->headers_in.headers.part;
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

        h = &header[i];

        if (ignored.nelts && trv_http_upstream_ignored(&ignored, h)) {
            continue;
        }

        if (params->number) {
            if (lowcase_size < h->key.len) {
                // The 16 spare bytes let the buffer serve longer names too: after a name of 10
                // bytes, names of up to 26 fit without a new allocation.
                lowcase_size = h->key.len + 16;
                lowcase = (u_char *) trv_pnalloc(r->pool, lowcase_size);
                if (lowcase == NULL) {
                    return TRV_ERROR;
                }
            }

            key = trv_http_upstream_param_key(lowcase, h);

            // Later lines of a name dropped here are not put on the ignored list; they meet the
            // same hash entry on their own.
            if (trv_hash_find(&params->hash, key, lowcase, h->key.len)) {
                continue;
            }
        }

        ph_out = (trv_http_upstream_param_header_t *) trv_array_push(out);
        if (ph_out == NULL) {
            return TRV_ERROR;
        }

        ph_out->header = h;
        ph_out->name_len = sizeof("HTTP_") - 1 + h->key.len;
        ph_out->value_len = h->value.len;

        for (h = h->next; h; h = h->next) {
            // Two more bytes for the separator: "a" and "bc" need 1 + 2 + 2 = 5 bytes, as in "a,
            // bc".
            ph_out->value_len += h->value.len + 2;

            ph = (trv_table_elt_t **) trv_array_push(&ignored);
            if (ph == NULL) {
                return TRV_ERROR;
            }

            *ph = h;
        }
    }

    *headers = out;

    return TRV_OK;
}

// Writes the name in CGI form and returns the position after it: "Accept-Language" becomes
// HTTP_ACCEPT_LANGUAGE, 5 + 15 = 20 bytes, the name_len computed earlier. A terminating NUL is
// left to the caller.
u_char *
trv_http_upstream_param_header_name(u_char *p, trv_table_elt_t *h)
{
    u_char ch;
    trv_uint_t i;

    p = trv_cpymem(p, "HTTP_", sizeof("HTTP_") - 1);

    for (i = 0; i < h->key.len; i++) {
        ch = h->key.data[i];

        if (ch >= 'a' && ch <= 'z') {
            ch &= ~0x20;

        } else if (ch == '-') {
            ch = '_';
        }

        *p++ = ch;
    }

    return p;
}

// Joins the values of the linked lines in their order, cookies with "; " and others with ", ",
// since cookies are not separated by commas. Both separators take two bytes, which the value_len
// computed in trv_http_upstream_params_headers relies on.
u_char *
trv_http_upstream_param_header_value(u_char *p, trv_table_elt_t *h)
{
    trv_uint_t cookie;
    trv_table_elt_t *next;

    p = trv_cpymem(p, h->value.data, h->value.len);

    cookie = h->key.len == 6 &&
             trv_strncasecmp(h->key.data, (u_char *) "Cookie", 6) == 0;

    for (next = h->next; next; next = next->next) {
        *p++ = cookie ? ';' : ',';
        *p++ = ' ';
        p = trv_cpymem(p, next->value.data, next->value.len);
    }

    return p;
}

// Sets up two engines over the same parameters: le runs the length program and e the value
// program, and they have to advance together, one parameter at a time. Without a compiled set both
// ip pointers stay null, and the first trv_http_upstream_params_next returns TRV_DONE.
void
trv_http_upstream_params_writer_init(trv_http_upstream_params_writer_t *w,
                                     trv_http_request_t *r,
                                     trv_http_upstream_params_t *params,
                                     u_char *pos, u_char *end)
{
    trv_memzero(w, sizeof(trv_http_upstream_params_writer_t));

    w->e.pos = pos;
    w->e.end = end;
    w->e.request = r;
    w->e.flushed = 1;

    w->le.request = r;
    w->le.flushed = 1;

    if (params->lengths) {
        w->e.ip = (u_char *) params->values->elts;
        w->le.ip = (u_char *) params->lengths->elts;
    }
}

// Moves to the next parameter that is to be written and returns its lengths, so the caller can
// write them ahead of the text. After TRV_OK the name and then the value must be written, once
// each, or the two programs get out of step.
trv_int_t
trv_http_upstream_params_next(trv_http_upstream_params_writer_t *w,
                              size_t *name, size_t *value)
{
    size_t skip;
    trv_http_script_code_pt code;

    for (;;) {
        if (w->le.ip == NULL || *(uintptr_t *) w->le.ip == 0) {
            return TRV_DONE;
        }

        trv_http_upstream_param_lens(&w->le, name, &skip, value);

        if (!skip || *value) {
            return TRV_OK;
        }

        /* a skipped parameter still consumes its codes */
        w->e.skip = 1;

        // With skip set the codes run without writing, which takes ip over both the name and the
        // value up to the end code.
        while (*(uintptr_t *) w->e.ip) {
            code = *(trv_http_script_code_pt *) w->e.ip;
            code(&w->e);
        }

        w->e.ip += sizeof(uintptr_t);
        w->e.skip = 0;
    }
}

// Runs the one copy code that holds the name and leaves ip at the value's first code, or at the
// end code if the value has none.
trv_int_t
trv_http_upstream_params_name(trv_http_upstream_params_writer_t *w)
{
    trv_http_script_code_pt code;

    code = *(trv_http_script_code_pt *) w->e.ip;
    code(&w->e);

    return w->e.status ? TRV_ERROR : TRV_OK;
}

// Runs the value's codes and steps over the end code, which brings the value program level with
// the length program again. After an error it is not level, so the writer must not be used
// further.
trv_int_t
trv_http_upstream_params_value(trv_http_upstream_params_writer_t *w)
{
    trv_http_script_code_pt code;

    while (*(uintptr_t *) w->e.ip) {
        code = *(trv_http_script_code_pt *) w->e.ip;
        code(&w->e);

        /* a failed copy leaves the engine at its exit code */
        if (w->e.status) {
            return TRV_ERROR;
        }
    }

    w->e.ip += sizeof(uintptr_t);

    return TRV_OK;
}

/* configuration shared by the three modules */

trv_conf_bitmask_t trv_http_upstream_cgi_next_upstream_masks[] = {
    {trv_string("error"), TRV_HTTP_UPSTREAM_FT_ERROR},
    {trv_string("timeout"), TRV_HTTP_UPSTREAM_FT_TIMEOUT},
    {trv_string("invalid_header"), TRV_HTTP_UPSTREAM_FT_INVALID_HEADER},
    {trv_string("non_idempotent"), TRV_HTTP_UPSTREAM_FT_NON_IDEMPOTENT},
    {trv_string("http_500"), TRV_HTTP_UPSTREAM_FT_HTTP_500},
    {trv_string("http_503"), TRV_HTTP_UPSTREAM_FT_HTTP_503},
    {trv_string("http_403"), TRV_HTTP_UPSTREAM_FT_HTTP_403},
    {trv_string("http_404"), TRV_HTTP_UPSTREAM_FT_HTTP_404},
    {trv_string("http_421"), TRV_HTTP_UPSTREAM_FT_HTTP_421},
    {trv_string("http_429"), TRV_HTTP_UPSTREAM_FT_HTTP_429},
    {trv_string("updating"), TRV_HTTP_UPSTREAM_FT_UPDATING},
    {trv_string("off"), TRV_HTTP_UPSTREAM_FT_OFF},
    {trv_null_string, 0}};

// The defaults without a cache. As HTTP_HOST gets into the name hash, the client's own Host line
// is not passed on beside it. The null entry ends the loop in trv_http_upstream_init_params.
trv_keyval_t trv_http_upstream_cgi_headers[] = {
    {trv_string("HTTP_HOST"), trv_string("$host$is_request_port$request_port")},
    {trv_null_string, trv_null_string}};

/* with a cache: conditions and ranges are the cache's own business */
trv_keyval_t trv_http_upstream_cgi_cache_headers[] = {
    {trv_string("HTTP_HOST"), trv_string("$host$is_request_port$request_port")},
    {trv_string("HTTP_IF_MODIFIED_SINCE"),
     trv_string("$upstream_cache_last_modified")},
    {trv_string("HTTP_IF_UNMODIFIED_SINCE"), trv_string("")},
    {trv_string("HTTP_IF_NONE_MATCH"), trv_string("$upstream_cache_etag")},
    {trv_string("HTTP_IF_MATCH"), trv_string("")},
    {trv_string("HTTP_RANGE"), trv_string("")},
    {trv_string("HTTP_IF_RANGE"), trv_string("")},
    {trv_null_string, trv_null_string}};

trv_str_t trv_http_upstream_cgi_hide_headers[] = {
    trv_string("Status"),
    trv_string("X-Accel-Expires"),
    trv_string("X-Accel-Redirect"),
    trv_string("X-Accel-Limit-Rate"),
    trv_string("X-Accel-Buffering"),
    trv_string("X-Accel-Charset"),
    trv_null_string};

// Creates the module-wide settings. The caches array holds pointers to the caches that a cache
// name with variables is matched against, and trv_http_upstream_cgi_create gives each request a
// pointer to it.
void *
trv_http_upstream_cgi_create_main_conf(trv_conf_t *cf)
{
    trv_http_upstream_cgi_main_conf_t *conf;

    conf = trv_pcalloc_type<trv_http_upstream_cgi_main_conf_t>(cf->pool);
    if (conf == NULL) {
        return NULL;
    }

    if (trv_array_init(&conf->caches, cf->pool, 4, sizeof(void *)) != TRV_OK) {
        return NULL;
    }

    return conf;
}

/*
 * A level without parameter lines of its own takes the enclosing level's
 * lines and compiled sets; what it compiles from them is handed back up,
 * so that its siblings reuse it.
 */
trv_int_t
trv_http_upstream_cgi_merge_params(
    trv_conf_t *cf, trv_http_upstream_conf_t *conf,
    trv_http_upstream_params_t *params,
    trv_http_upstream_params_t *params_cache, trv_array_t **source,
    trv_http_upstream_params_t *prev_params,
    trv_http_upstream_params_t *prev_params_cache, trv_array_t *prev_source,
    trv_uint_t name_nul, const char *hash_name)
{
    // The three are taken over together, since a compiled set is valid only for the lines it was
    // compiled from.
    if (*source == NULL) {
        *params = *prev_params;
        *params_cache = *prev_params_cache;
        *source = prev_source;
    }

    if (trv_http_upstream_init_params(cf, *source, params,
                                      trv_http_upstream_cgi_headers, name_nul,
                                      hash_name) != TRV_OK) {
        return TRV_ERROR;
    }

    // Hands the set up only if the parent has none and both levels use the same lines. A level
    // with lines of its own keeps its result to itself.
    if (prev_params->hash.buckets == NULL && *source == prev_source) {
        *prev_params = *params;
    }

    // The second set is compiled only where a cache is on. conf->cache must be merged by now, so
    // trv_http_upstream_cgi_merge_conf has to run before this function.
    if (conf->cache <= 0) {
        return TRV_OK;
    }

    if (trv_http_upstream_init_params(cf, *source, params_cache,
                                      trv_http_upstream_cgi_cache_headers,
                                      name_nul, hash_name) != TRV_OK) {
        return TRV_ERROR;
    }

    if (prev_params_cache->hash.buckets == NULL && *source == prev_source) {
        *prev_params_cache = *params_cache;
    }

    return TRV_OK;
}

// Marks settings as unset so that the merge can tell "not given" from 0 or "off". Others, such as
// bufs, ignore_headers and next_upstream, count as unset when they are zero, so conf must come
// from zeroed memory.
void
trv_http_upstream_cgi_create_conf(trv_http_upstream_conf_t *conf)
{
    conf->store = TRV_CONF_UNSET;
    conf->store_access = TRV_CONF_UNSET_UINT;
    conf->next_upstream_tries = TRV_CONF_UNSET_UINT;
    conf->buffering = TRV_CONF_UNSET;
    conf->request_buffering = TRV_CONF_UNSET;
    conf->ignore_client_abort = TRV_CONF_UNSET;
    conf->force_ranges = TRV_CONF_UNSET;

    conf->local = (trv_http_upstream_local_t *) TRV_CONF_UNSET_PTR;
    conf->socket_keepalive = TRV_CONF_UNSET;
    conf->socket_rcvbuf = TRV_CONF_UNSET;
    conf->socket_sndbuf = TRV_CONF_UNSET;

    conf->connect_timeout = TRV_CONF_UNSET_MSEC;
    conf->send_timeout = TRV_CONF_UNSET_MSEC;
    conf->read_timeout = TRV_CONF_UNSET_MSEC;
    conf->next_upstream_timeout = TRV_CONF_UNSET_MSEC;

    conf->send_lowat = TRV_CONF_UNSET_SIZE;
    conf->buffer_size = TRV_CONF_UNSET_SIZE;
    conf->limit_rate = (trv_http_complex_value_t *) TRV_CONF_UNSET_PTR;

    conf->busy_buffers_size_conf = TRV_CONF_UNSET_SIZE;
    conf->max_temp_file_size_conf = TRV_CONF_UNSET_SIZE;
    conf->temp_file_write_size_conf = TRV_CONF_UNSET_SIZE;

    conf->pass_request_headers = TRV_CONF_UNSET;
    conf->pass_request_body = TRV_CONF_UNSET;

    conf->intercept_errors = TRV_CONF_UNSET;

    conf->hide_headers = (trv_array_t *) TRV_CONF_UNSET_PTR;
    conf->pass_headers = (trv_array_t *) TRV_CONF_UNSET_PTR;

    /* fixed for the family: X-Accel-Buffering may switch buffering */
    conf->cyclic_temp_file = 0;
    conf->change_buffering = 1;

    // The call marks cache_convert_head as unset, so the fixed 0 has to follow it; set earlier it
    // would be lost and the merge would put in 1.
    trv_http_upstream_cache_create_conf(conf);
    /* a HEAD is passed on as HEAD: the application answers it itself */
    conf->cache_convert_head = 0;
}

// Fills in what a level left open, from the enclosing level or from defaults, and checks that the
// buffer sizes fit together. prefix is the start of the module's directive names and serves for
// the messages and the name of the hash.
char *
trv_http_upstream_cgi_merge_conf(trv_conf_t *cf, trv_http_upstream_conf_t *conf,
                                 trv_http_upstream_conf_t *prev,
                                 trv_http_complex_value_t **key,
                                 trv_http_complex_value_t *prev_key,
                                 const char *prefix, trv_path_init_t *temp_path,
                                 trv_str_t *hide_headers)
{
    size_t size;
    u_char *name;
    trv_hash_init_t hash;

    trv_http_upstream_store_or_cache(conf);

    // The programs for the path are inherited along with the switch, so a level that sets its own
    // value does not pick up the parent's path.
    if (conf->store == TRV_CONF_UNSET) {
        conf->store = prev->store == TRV_CONF_UNSET ? 0 : prev->store;
        conf->store_lengths = prev->store_lengths;
        conf->store_values = prev->store_values;
    }

    trv_conf_merge_ptr_value(*key, prev_key, NULL);

    // The key is merged just above because this call refuses a cache without one: the last
    // argument, 0, says that there is no default key.
    if (trv_http_upstream_cache_merge_conf(
            cf, conf, prev, TRV_HTTP_UPSTREAM_FT_OFF, *key, 0) != TRV_CONF_OK) {
        return TRV_CONF_ERROR;
    }

    trv_conf_merge_uint_value(conf->store_access, prev->store_access, 0600);
    trv_conf_merge_uint_value(conf->next_upstream_tries,
                              prev->next_upstream_tries, 0);
    trv_conf_merge_value(conf->buffering, prev->buffering, 1);
    trv_conf_merge_value(conf->request_buffering, prev->request_buffering, 1);
    trv_conf_merge_value(conf->ignore_client_abort, prev->ignore_client_abort,
                         0);
    trv_conf_merge_value(conf->force_ranges, prev->force_ranges, 0);
    trv_conf_merge_ptr_value(conf->local, prev->local, NULL);
    trv_conf_merge_value(conf->socket_keepalive, prev->socket_keepalive, 0);
    trv_conf_merge_value(conf->socket_rcvbuf, prev->socket_rcvbuf, 0);
    trv_conf_merge_value(conf->socket_sndbuf, prev->socket_sndbuf, 0);

    trv_conf_merge_msec_value(conf->connect_timeout, prev->connect_timeout,
                              60000);
    trv_conf_merge_msec_value(conf->send_timeout, prev->send_timeout, 60000);
    trv_conf_merge_msec_value(conf->read_timeout, prev->read_timeout, 60000);
    trv_conf_merge_msec_value(conf->next_upstream_timeout,
                              prev->next_upstream_timeout, 0);

    trv_conf_merge_size_value(conf->send_lowat, prev->send_lowat, 0);
    trv_conf_merge_size_value(conf->buffer_size, prev->buffer_size,
                              (size_t) trv_pagesize);
    trv_conf_merge_ptr_value(conf->limit_rate, prev->limit_rate, NULL);
    trv_conf_merge_bufs_value(conf->bufs, prev->bufs, 8, trv_pagesize);

    // With a single buffer the limit for busy buffers further down would be 0, which no usable
    // size could meet.
    if (conf->bufs.num < 2) {
        trv_conf_log_error(TRV_LOG_EMERG, cf, 0,
                           "there must be at least 2 \"%s_buffers\"", prefix);
        return TRV_CONF_ERROR;
    }

    size = conf->buffer_size;
    if (size < conf->bufs.size) {
        size = conf->bufs.size;
    }

    // The configured and the effective value have separate fields. The merge falls back to the
    // unset mark and not to a number, so a level with larger buffers gets a default computed from
    // its own size and not the parent's result.
    trv_conf_merge_size_value(conf->busy_buffers_size_conf,
                              prev->busy_buffers_size_conf,
                              TRV_CONF_UNSET_SIZE);

    conf->busy_buffers_size =
        conf->busy_buffers_size_conf == TRV_CONF_UNSET_SIZE
            ? 2 * size
            : conf->busy_buffers_size_conf;

    if (conf->busy_buffers_size < size) {
        trv_conf_log_error(TRV_LOG_EMERG, cf, 0,
                           "\"%s_busy_buffers_size\" must be equal to or "
                           "greater than the maximum of the value of "
                           "\"%s_buffer_size\" and one of the \"%s_buffers\"",
                           prefix, prefix, prefix);
        return TRV_CONF_ERROR;
    }

    // One buffer has to stay free for reading while the others are being sent. With the default 8
    // buffers and pages of 4096 bytes the limit is 7 * 4096 = 28672, and the default busy size is
    // 8192. At that buffer size the default needs at least 3 buffers.
    if (conf->busy_buffers_size > (conf->bufs.num - 1) * conf->bufs.size) {
        trv_conf_log_error(TRV_LOG_EMERG, cf, 0,
                           "\"%s_busy_buffers_size\" must be less than "
                           "the size of all \"%s_buffers\" minus one buffer",
                           prefix, prefix);
        return TRV_CONF_ERROR;
    }

    trv_conf_merge_size_value(conf->temp_file_write_size_conf,
                              prev->temp_file_write_size_conf,
                              TRV_CONF_UNSET_SIZE);

    conf->temp_file_write_size =
        conf->temp_file_write_size_conf == TRV_CONF_UNSET_SIZE
            ? 2 * size
            : conf->temp_file_write_size_conf;

    if (conf->temp_file_write_size < size) {
        trv_conf_log_error(TRV_LOG_EMERG, cf, 0,
                           "\"%s_temp_file_write_size\" must be equal to or "
                           "greater than the maximum of the value of "
                           "\"%s_buffer_size\" and one of the \"%s_buffers\"",
                           prefix, prefix, prefix);
        return TRV_CONF_ERROR;
    }

    trv_conf_merge_size_value(conf->max_temp_file_size_conf,
                              prev->max_temp_file_size_conf,
                              TRV_CONF_UNSET_SIZE);

    conf->max_temp_file_size =
        conf->max_temp_file_size_conf == TRV_CONF_UNSET_SIZE
            ? 1024 * 1024 * 1024
            : conf->max_temp_file_size_conf;

    // 0 is let through because it switches temporary files off; another value must have room for
    // at least one buffer.
    if (conf->max_temp_file_size != 0 && conf->max_temp_file_size < size) {
        trv_conf_log_error(TRV_LOG_EMERG, cf, 0,
                           "\"%s_max_temp_file_size\" must be equal to zero "
                           "to disable temporary files usage or must be "
                           "equal to or greater than the maximum of the "
                           "value of \"%s_buffer_size\" and one of the "
                           "\"%s_buffers\"",
                           prefix, prefix, prefix);
        return TRV_CONF_ERROR;
    }

    trv_conf_merge_bitmask_value(conf->ignore_headers, prev->ignore_headers,
                                 TRV_CONF_BITMASK_SET);

    trv_conf_merge_bitmask_value(conf->next_upstream, prev->next_upstream,
                                 (TRV_CONF_BITMASK_SET |
                                  TRV_HTTP_UPSTREAM_FT_ERROR |
                                  TRV_HTTP_UPSTREAM_FT_TIMEOUT));

    // "off" cancels the other conditions, including those listed beside it or set by default.
    if (conf->next_upstream & TRV_HTTP_UPSTREAM_FT_OFF) {
        conf->next_upstream = TRV_CONF_BITMASK_SET | TRV_HTTP_UPSTREAM_FT_OFF;
    }

    if (trv_conf_merge_path_value(cf, &conf->temp_path, prev->temp_path,
                                  temp_path) != TRV_CONF_OK) {
        return TRV_CONF_ERROR;
    }

    trv_conf_merge_value(conf->pass_request_headers, prev->pass_request_headers,
                         1);
    trv_conf_merge_value(conf->pass_request_body, prev->pass_request_body, 1);
    trv_conf_merge_value(conf->intercept_errors, prev->intercept_errors, 0);

    // sizeof counts the terminating NUL, which %Z writes, so the size is exact: for "scgi" it is 4
    // + 19 = 23 bytes.
    size = trv_strlen(prefix) + sizeof("_hide_headers_hash");

    name = (u_char *) trv_pnalloc(cf->pool, size);
    if (name == NULL) {
        return TRV_CONF_ERROR;
    }

    trv_sprintf(name, "%s_hide_headers_hash%Z", prefix);

    hash.max_size = 512;
    hash.bucket_size = trv_align(64, trv_cacheline_size);
    hash.name = (char *) name;

    if (trv_http_upstream_hide_headers_hash(cf, conf, prev, hide_headers,
                                            &hash) != TRV_OK) {
        return TRV_CONF_ERROR;
    }

    return TRV_CONF_OK;
}

// Gives a block with noname set the backend of its enclosing level if it names none itself, and
// returns 1 when it did, so the caller can take over what belongs to that backend. Other blocks do
// not inherit a backend.
trv_uint_t
trv_http_upstream_cgi_inherit_pass(trv_conf_t *cf,
                                   trv_http_upstream_conf_t *conf,
                                   trv_http_upstream_conf_t *prev,
                                   trv_array_t **lengths, trv_array_t **values,
                                   trv_array_t *prev_lengths,
                                   trv_array_t *prev_values,
                                   trv_http_handler_pt handler)
{
    trv_uint_t inherited;
    trv_http_core_loc_conf_t *clcf;

    clcf = (trv_http_core_loc_conf_t *) trv_http_conf_get_module_loc_conf(
        cf, trv_http_core_module);

    inherited = 0;

    if (clcf->noname && conf->upstream == NULL && *lengths == NULL) {
        conf->upstream = prev->upstream;
        *lengths = prev_lengths;
        *values = prev_values;
        inherited = 1;
    }

    // Where lmt_excpt is set, the block needs a handler as soon as it has a backend, given or
    // inherited, which is why the inheritance comes first. A handler that is already there is
    // kept.
    if (clcf->lmt_excpt && clcf->handler == NULL &&
        (conf->upstream || *lengths)) {
        clcf->handler = handler;
    }

    return inherited;
}

// Handles the `*_store` directive: "off", "on", or a path that may hold variables. With "on" no
// path is compiled, and only the switch is set. Unlike the cache directive's handler, this one
// takes conf as the upstream settings directly.
char *
trv_http_upstream_store_slot(trv_conf_t *cf, trv_command_t *cmd, void *conf)
{
    trv_http_upstream_conf_t *ucf = (trv_http_upstream_conf_t *) conf;

    size_t plen;
    u_char *msg;
    trv_str_t *value;
    trv_http_script_compile_t sc;

    if (ucf->store != TRV_CONF_UNSET) {
        return (char *) "is duplicate";
    }

    value = (trv_str_t *) cf->args->elts;

    if (trv_strcmp(value[1].data, "off") == 0) {
        ucf->store = 0;
        return TRV_CONF_OK;
    }

    if (value[1].len == 0) {
        trv_conf_log_error(TRV_LOG_EMERG, cf, 0, "empty path");
        return TRV_CONF_ERROR;
    }

    if (ucf->cache == 1) {
        /* "fastcgi_store" names "fastcgi_cache" */
        plen = cmd->name.len - (sizeof("_store") - 1);

        // The fixed text takes 30 bytes with its quotes and NUL, so 64 bytes beyond the prefix are
        // enough.
        msg = (u_char *) trv_pnalloc(cf->pool, plen + 64);
        if (msg == NULL) {
            return TRV_CONF_ERROR;
        }

        trv_sprintf(msg, "is incompatible with \"%*s_cache\"%Z", plen,
                    cmd->name.data);

        return (char *) msg;
    }

    ucf->store = 1;

    if (trv_strcmp(value[1].data, "on") == 0) {
        return TRV_CONF_OK;
    }

    /* the file name is used as a C string: its NUL is part of the text */
    value[1].len++;

    trv_memzero(&sc, sizeof(trv_http_script_compile_t));

    sc.cf = cf;
    sc.source = &value[1];
    sc.lengths = &ucf->store_lengths;
    sc.values = &ucf->store_values;
    sc.variables = trv_http_script_variables_count(&value[1]);
    // The path is evaluated on its own at run time, so the compiler is told to close both programs
    // itself.
    sc.complete_lengths = 1;
    sc.complete_values = 1;

    if (trv_http_script_compile(&sc) != TRV_OK) {
        return TRV_CONF_ERROR;
    }

    return TRV_CONF_OK;
}

// Handles the pass directive. A URL without variables becomes an upstream at once; one with
// variables is compiled into *lengths and *values for evaluation per request. After success one of
// conf->upstream and *lengths is set, which is what the duplicate test looks at.
char *
trv_http_upstream_cgi_pass(trv_conf_t *cf, trv_str_t *url,
                           trv_http_upstream_conf_t *conf,
                           trv_array_t **lengths, trv_array_t **values,
                           trv_http_handler_pt handler,
                           trv_uint_t auto_redirect_variables)
{
    trv_url_t u;
    trv_uint_t n;
    trv_http_core_loc_conf_t *clcf;
    trv_http_script_compile_t sc;

    if (conf->upstream || *lengths) {
        return (char *) "is duplicate";
    }

    clcf = (trv_http_core_loc_conf_t *) trv_http_conf_get_module_loc_conf(
        cf, trv_http_core_module);

    clcf->handler = handler;

    n = trv_http_script_variables_count(url);

    // A location that ends in a slash, such as "/app/", gets auto_redirect, so that a request for
    // "/app" is redirected to it. With variables in the URL this is done only if the module asks
    // for it.
    if ((n == 0 || auto_redirect_variables) && clcf->name.len &&
        clcf->name.data[clcf->name.len - 1] == '/') {
        clcf->auto_redirect = 1;
    }

    if (n) {
        trv_memzero(&sc, sizeof(trv_http_script_compile_t));

        sc.cf = cf;
        sc.source = url;
        sc.lengths = lengths;
        sc.values = values;
        sc.variables = n;
        sc.complete_lengths = 1;
        sc.complete_values = 1;

        if (trv_http_script_compile(&sc) != TRV_OK) {
            return TRV_CONF_ERROR;
        }

        return TRV_CONF_OK;
    }

    trv_memzero(&u, sizeof(trv_url_t));

    u.url = *url;
    u.no_resolve = 1;

    conf->upstream = trv_http_upstream_add(cf, &u, 0);
    if (conf->upstream == NULL) {
        return TRV_CONF_ERROR;
    }

    return TRV_CONF_OK;
}

/* TLS to the backend: the settings of a backend module */

void
trv_http_upstream_ssl_create_conf(trv_http_upstream_conf_t *conf,
                                  trv_http_upstream_ssl_conf_t *ssl)
{
    // These marks have to be in place before the merge, which would otherwise take a zero as a
    // configured value.
    conf->ssl_session_reuse = TRV_CONF_UNSET;
    conf->ssl_name = (trv_http_complex_value_t *) TRV_CONF_UNSET_PTR;
    conf->ssl_server_name = TRV_CONF_UNSET;
    conf->ssl_verify = TRV_CONF_UNSET;
    conf->ssl_certificate = (trv_http_complex_value_t *) TRV_CONF_UNSET_PTR;
    conf->ssl_certificate_key = (trv_http_complex_value_t *) TRV_CONF_UNSET_PTR;
    conf->ssl_certificate_cache = TRV_CONF_UNSET_PTR;
    conf->ssl_passwords = (trv_array_t *) TRV_CONF_UNSET_PTR;

    ssl->settings.verify_depth = TRV_CONF_UNSET_UINT;
    ssl->settings.conf_commands = (trv_array_t *) TRV_CONF_UNSET_PTR;
}

/* run time: the request */

trv_int_t
trv_http_upstream_cgi_create(trv_http_request_t *r,
                             trv_http_upstream_conf_t *conf,
                             trv_module_t *module)
{
    trv_http_upstream_t *u;
    trv_http_upstream_cgi_main_conf_t *mcf;

    // r->upstream must exist already. process_header, create_key and reinit_request are not set
    // here, so the module has to do that itself.
    u = r->upstream;

    mcf = (trv_http_upstream_cgi_main_conf_t *) trv_http_get_module_main_conf(
        r, (*module));

    u->output.tag = (trv_buf_tag_t) module;
    u->conf = conf;
    u->caches = &mcf->caches;
    u->buffering = conf->buffering;
    r->state = 0;

    // The pipe is allocated even when buffering is off, because
    // trv_http_upstream_cgi_input_filter_init writes its length in both cases.
    u->pipe =
        (trv_event_pipe_t *) trv_pcalloc(r->pool, sizeof(trv_event_pipe_t));
    if (u->pipe == NULL) {
        return TRV_ERROR;
    }

    u->pipe->input_filter = trv_event_pipe_copy_input_filter;
    u->pipe->input_ctx = r;

    // Two ways of reading are prepared: the pipe's copy filter for buffered responses, and
    // u->input_filter for unbuffered ones. Both get the request as their context.
    u->input_filter_init = trv_http_upstream_cgi_input_filter_init;
    u->input_filter = trv_http_upstream_non_buffered_filter;
    u->input_filter_ctx = r;

    u->abort_request = trv_http_upstream_cgi_nothing;
    u->finalize_request = trv_http_upstream_cgi_finalize;

    return TRV_OK;
}

// Evaluates the configured key for this request and adds it to r->cache->keys, so r->cache must
// exist and the final key must not have been computed yet. key is set whenever a cache is on, as
// the merge refuses a cache without one.
trv_int_t
trv_http_upstream_cgi_create_key(trv_http_request_t *r,
                                 trv_http_complex_value_t *key)
{
    trv_str_t *k;

    k = (trv_str_t *) trv_array_push(&r->cache->keys);
    if (k == NULL) {
        return TRV_ERROR;
    }

    if (trv_http_complex_value(r, key, k) != TRV_OK) {
        return TRV_ERROR;
    }

    return TRV_OK;
}

// Turns a URL computed at run time into r->upstream->resolved, as trv_http_upstream_cgi_pass makes
// an upstream of a fixed one.
trv_int_t
trv_http_upstream_cgi_resolve(trv_http_request_t *r, trv_str_t *url)
{
    trv_url_t u;
    trv_http_upstream_resolved_t *resolved;

    trv_memzero(&u, sizeof(trv_url_t));

    u.url = *url;
    u.no_resolve = 1;

    if (trv_parse_url(r->pool, &u) != TRV_OK) {
        if (u.err) {
            trv_log_error(TRV_LOG_ERR, r->connection->log, 0,
                          "%s in upstream \"%V\"", u.err, &u.url);
        }

        return TRV_ERROR;
    }

    resolved = (trv_http_upstream_resolved_t *) trv_pcalloc(
        r->pool, sizeof(trv_http_upstream_resolved_t));
    if (resolved == NULL) {
        return TRV_ERROR;
    }

    // If the parser delivered addresses, the first one is used. Otherwise naddrs stays 0 from the
    // zeroed allocation and only host and port are handed on, so the name still has to be looked
    // up.
    if (u.addrs) {
        resolved->sockaddr = u.addrs[0].sockaddr;
        resolved->socklen = u.addrs[0].socklen;
        resolved->name = u.addrs[0].name;
        resolved->naddrs = 1;
    }

    resolved->host = u.host;
    resolved->port = u.port;
    resolved->no_port = u.no_port;

    r->upstream->resolved = resolved;

    return TRV_OK;
}

// Starts reading the client's body, with trv_http_upstream_init to be called when the request can
// go on. Hence TRV_DONE: the request continues from that callback and the caller must not finish
// it. A status from TRV_HTTP_SPECIAL_RESPONSE up is returned as an error.
trv_int_t
trv_http_upstream_cgi_read_body(trv_http_request_t *r,
                                trv_http_upstream_conf_t *conf,
                                trv_uint_t stream_chunked)
{
    trv_int_t rc;

    // A chunked body has no length known in advance, so it is streamed only where the protocol can
    // do without one, which stream_chunked tells. Otherwise it is read in full first, even with
    // request buffering off.
    if (!conf->request_buffering && conf->pass_request_body &&
        (stream_chunked || !r->headers_in.chunked)) {
        r->request_body_no_buffering = 1;
    }

    rc = trv_http_read_client_request_body(r, trv_http_upstream_init);

    if (rc >= TRV_HTTP_SPECIAL_RESPONSE) {
        return rc;
    }

    return TRV_DONE;
}

/* the request head, then the buffered body unframed, as the client sent it */
trv_int_t
trv_http_upstream_cgi_chain_body(trv_http_request_t *r, trv_chain_t *cl,
                                 trv_uint_t pass_body)
{
    trv_buf_t *b;
    trv_chain_t *body;
    trv_http_upstream_t *u;

    u = r->upstream;

    // cl must be a single link holding the request head, as its next pointer is overwritten. The
    // chain with the body is saved before u->request_bufs is pointed at the new one.
    body = u->request_bufs;
    u->request_bufs = cl;

    if (r->request_body_no_buffering || !pass_body) {
        body = NULL;
    }

    for (/* void */; body; body = body->next) {
        b = trv_alloc_buf(r->pool);
        if (b == NULL) {
            return TRV_ERROR;
        }

        // Copies the buffer's description and not its bytes. Sending moves the positions in the
        // copy, while the original still describes the whole body; the flush flag set below does
        // not reach it either.
        trv_memcpy(b, body->buf, sizeof(trv_buf_t));

        cl->next = trv_alloc_chain_link(r->pool);
        if (cl->next == NULL) {
            return TRV_ERROR;
        }

        cl = cl->next;
        cl->buf = b;
    }

    cl->buf->flush = 1;
    cl->next = NULL;

    return TRV_OK;
}

// Does nothing; it gives u->abort_request a function to call where an abort needs no work.
void
trv_http_upstream_cgi_nothing(trv_http_request_t *r)
{
    (void) r;
}

void
trv_http_upstream_cgi_finalize(trv_http_request_t *r, trv_int_t rc)
{
    (void) r;
    (void) rc;
}

/* run time: the response */

/* a CGI-style header names its status by "Status" or "Location" */
trv_int_t
trv_http_upstream_cgi_status(trv_http_request_t *r, trv_http_upstream_t *u)
{
    u_char *p;
    trv_str_t *value;

    // "Status" wins over "Location": "Status: 404 Not Found" gives 404 with that text as the
    // status line, "Status: 404" gives the code alone. A Location without a Status means 302, and
    // neither of them means 200.
    if (u->headers_in.status) {
        value = &u->headers_in.status->value;
        p = value->data;

        /* a code below 100 would make the client's status line invalid */
        if (value->len < 3 || p[0] < '1' || p[0] > '9' || p[1] < '0' ||
            p[1] > '9' || p[2] < '0' || p[2] > '9') {
            trv_log_error(TRV_LOG_ERR, r->connection->log, 0,
                          "upstream sent invalid status \"%V\"", value);
            return TRV_HTTP_UPSTREAM_INVALID_HEADER;
        }

        u->headers_in.status_n =
            (p[0] - '0') * 100 + (p[1] - '0') * 10 + (p[2] - '0');

        if (value->len > 3) {
            u->headers_in.status_line = *value;
        }

    } else if (u->headers_in.location) {
        u->headers_in.status_n = 302;
        trv_str_set(&u->headers_in.status_line, "302 Moved Temporarily");

    } else {
        u->headers_in.status_n = 200;
        trv_str_set(&u->headers_in.status_line, "200 OK");
    }

    if (u->state && u->state->status == 0) {
        u->state->status = u->headers_in.status_n;
    }

    return TRV_OK;
}

// The first parser of a response: tries a status line, then hands over to process_header and runs
// it on the rest of the buffer. On TRV_AGAIN nothing is switched, so the next data come back here
// and parsing goes on from the saved state.
trv_int_t
trv_http_upstream_cgi_status_line(trv_http_request_t *r, trv_module_t *module,
                                  trv_http_upstream_process_pt process_header)
{
    size_t len;
    trv_int_t rc;
    trv_http_status_t *status;
    trv_http_upstream_t *u;

    status = (trv_http_status_t *) trv_http_get_module_ctx(r, (*module));

    if (status == NULL) {
        return TRV_ERROR;
    }

    u = r->upstream;

    rc = trv_http_parse_status_line(r, &u->buffer, status);

    if (rc == TRV_AGAIN) {
        return rc;
    }

    if (rc == TRV_ERROR) {
        /* no status line: the answer starts with its header lines */
        u->buffer.pos = u->buffer.start;

        if (r->cache) {
            /* a cached answer starts after the entry's own header */
            u->buffer.pos += r->cache->header_start;
        }

        // The failed attempt has moved the state, and the header line parser uses the same field,
        // so it must start from 0. status_n is not touched, which makes
        // trv_http_upstream_cgi_process_header work it out from the header lines.
        r->state = 0;

    } else {
        if (u->state && u->state->status == 0) {
            u->state->status = status->code;
        }

        u->headers_in.status_n = status->code;

        len = status->end - status->start;

        // The text is copied so that the status line does not depend on the receive buffer.
        u->headers_in.status_line.data = (u_char *) trv_pnalloc(r->pool, len);
        if (u->headers_in.status_line.data == NULL) {
            return TRV_ERROR;
        }

        trv_memcpy(u->headers_in.status_line.data, status->start, len);
        u->headers_in.status_line.len = len;
    }

    // Later calls for this response go straight to the header lines; trv_http_upstream_cgi_reinit
    // puts the status line parser back.
    u->process_header = process_header;

    return process_header(r);
}

/* the line just parsed, copied out of the receive buffer in one allocation */
trv_int_t
trv_http_upstream_copy_parsed_line(trv_http_request_t *r, trv_str_t *name,
                                   trv_str_t *value, u_char **lowcase)
{
    u_char *p;
    size_t nlen, vlen;

    nlen = r->header_name_end - r->header_name_start;
    vlen = r->header_end - r->header_start;

    // One block holds the name, a NUL, the value, a NUL and the lower-case name. For "Age: 10"
    // that is 3 + 1 + 2 + 1 + 3 = 10 bytes, with the value at offset 4 and the lower-case name at
    // 7. The last part has no NUL and has to be used with name->len.
    p = (u_char *) trv_pnalloc(r->pool, nlen + 1 + vlen + 1 + nlen);
    if (p == NULL) {
        return TRV_ERROR;
    }

    name->len = nlen;
    name->data = p;
    value->len = vlen;
    value->data = p + nlen + 1;
    *lowcase = p + nlen + 1 + vlen + 1;

    trv_memcpy(name->data, r->header_name_start, nlen);
    name->data[nlen] = '\0';
    trv_memcpy(value->data, r->header_start, vlen);
    value->data[vlen] = '\0';

    // The parser's lower-case copy is used only if it covers the whole name; otherwise the name is
    // converted here.
    if (nlen == r->lowcase_index) {
        trv_memcpy(*lowcase, r->lowcase_header, nlen);

    } else {
        trv_strlow(*lowcase, name->data, nlen);
    }

    return TRV_OK;
}

// True for the 1xx statuses that another response follows. 101 is left out because it is final:
// 100 and 103 count, 101 and 200 do not.
trv_uint_t
trv_http_upstream_interim(trv_http_upstream_t *u)
{
    return u->headers_in.status_n >= 100 && u->headers_in.status_n < 200 &&
           u->headers_in.status_n != TRV_HTTP_SWITCHING_PROTOCOLS;
}

// Takes header lines until the empty line or the end of the data. TRV_AGAIN asks for more data;
// finished lines have been copied and processed by then, so the next call goes on with the line
// that was cut off. TRV_HTTP_UPSTREAM_EARLY_HINTS reports an interim response, with the real one
// still to be parsed; status_line is the parser put back for it.
trv_int_t
trv_http_upstream_cgi_process_header(trv_http_request_t *r,
                                     trv_module_t *module,
                                     trv_http_upstream_process_pt status_line)
{
    u_char *lowcase;
    trv_int_t rc;
    trv_str_t name, value;
    trv_http_upstream_t *u;

    u = r->upstream;

    for (;;) {
        rc = trv_http_parse_header_line(r, &u->buffer, 1);

        if (rc == TRV_OK) {
            if (trv_http_upstream_copy_parsed_line(r, &name, &value,
                                                   &lowcase) != TRV_OK) {
                return TRV_ERROR;
            }

            rc = trv_http_upstream_header_line(r, u, &name, &value,
                                               r->header_hash, lowcase);
            if (rc != TRV_OK) {
                return rc;
            }

            continue;
        }

        if (rc == TRV_HTTP_PARSE_HEADER_DONE) {
            break;
        }

        if (rc == TRV_AGAIN) {
            return TRV_AGAIN;
        }

        trv_log_error(TRV_LOG_ERR, r->connection->log, 0,
                      "upstream sent invalid header: \"%*s\\x%02xd...\"",
                      r->header_end - r->header_name_start,
                      r->header_name_start, *r->header_end);

        return TRV_HTTP_UPSTREAM_INVALID_HEADER;
    }

    // Zero means that no status line was parsed. The status can be derived only now, when all
    // header lines have been seen, as "Status" may be the last of them.
    if (u->headers_in.status_n == 0) {
        rc = trv_http_upstream_cgi_status(r, u);
        if (rc != TRV_OK) {
            return rc;
        }
    }

    if (trv_http_upstream_interim(u)) {
        /* the rest of the buffer is parsed again, from a status line on */
        trv_http_upstream_cgi_reinit(r, module, status_line);
        return TRV_HTTP_UPSTREAM_EARLY_HINTS;
    }

    if (u->headers_in.status_n == TRV_HTTP_SWITCHING_PROTOCOLS) {
        if (trv_http_upstream_switch_asked(r) != TRV_OK) {
            return TRV_HTTP_UPSTREAM_INVALID_HEADER;
        }

        u->upgrade = 1;
    }

    return TRV_OK;
}

/*
 * A switch of protocols that the client did not ask for has no framing the
 * client could follow: what the backend sends after it would be taken for
 * the answers to the client's next requests.
 */
trv_int_t
trv_http_upstream_switch_asked(trv_http_request_t *r)
{
    if (r->headers_in.upgrade) {
        return TRV_OK;
    }

    trv_log_error(TRV_LOG_ERR, r->connection->log, 0,
                  "upstream switched protocols for a request "
                  "without \"Upgrade\"");

    return TRV_ERROR;
}

// Sets the number of body bytes to expect for both ways of reading. 204 and 304 have no body,
// whatever Content-Length says, so it is 0 for them. -1 means that no length is known and the end
// of the connection ends the body.
trv_int_t
trv_http_upstream_cgi_input_filter_init(void *data)
{
    trv_http_request_t *r = (trv_http_request_t *) data;

    trv_off_t length;
    trv_http_upstream_t *u;

    u = r->upstream;

    if (u->headers_in.status_n == TRV_HTTP_NO_CONTENT ||
        u->headers_in.status_n == TRV_HTTP_NOT_MODIFIED) {
        length = 0;

    } else if (r->method == TRV_HTTP_HEAD) {
        // A Content-Length in an answer to HEAD gives the size of a body that is not sent.
        // Expecting that many bytes would make the answer look cut short.
        length = -1;

    } else {
        length = u->headers_in.content_length_n;
    }

    u->length = length;
    u->pipe->length = length;

    return TRV_OK;
}

// Makes the parser ready for another response to the same request, such as the one after an
// interim response: the status line record is emptied, and both process_header and r->state go
// back to the start. Without a context for the module nothing is changed.
void
trv_http_upstream_cgi_reinit(trv_http_request_t *r, trv_module_t *module,
                             trv_http_upstream_process_pt status_line)
{
    trv_http_status_t *status;

    status = (trv_http_status_t *) trv_http_get_module_ctx(r, (*module));

    if (status == NULL) {
        return;
    }

    status->code = 0;
    status->count = 0;
    status->start = NULL;
    status->end = NULL;

    r->upstream->process_header = status_line;
    r->state = 0;
}
