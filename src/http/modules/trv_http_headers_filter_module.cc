/*
 * Turns per-location directives into response header fields and trailer fields through two output
 * filters. At configuration time the directives fill a per-location record, merging folds in the
 * enclosing level, and the init step puts the filters at the head of the header and body chains.
 * For a response, the header filter first computes Expires and Cache-Control, then runs the
 * handler stored with each added line, and finally raises expect_trailers if a trailer line
 * applies. The body filter relies on that flag, so it has to run after the header filter; it
 * evaluates trailer values when the last buffer arrives. Header entries are shared with other code
 * through r->headers_out, where a hash of 0 marks an entry as dropped.
 */
#include "trv_config.h"
#include "trv_core.h"
#include "trv_http.h"

/*
 * Per-location response headers and trailers: Expires with its matching
 * Cache-Control, arbitrary add_header lines and add_trailer lines sent after
 * a chunked body.  Only main requests are touched.
 */

typedef struct trv_http_header_val_s trv_http_header_val_t;

// A handler gets the value already evaluated, possibly empty, and decides itself what empty means:
// the adding handlers skip it, the replacing one removes the field. Anything but TRV_OK makes the
// header filter fail.
typedef trv_int_t (*trv_http_set_header_pt)(trv_http_request_t *r,
                                            trv_http_header_val_t *hv,
                                            trv_str_t *value);

typedef struct {
    trv_str_t name;
    // Byte offset of a trv_table_elt_t pointer inside trv_http_headers_out_t; the handlers cast it
    // back, so it must name a member of that pointer type.
    trv_uint_t offset;
    trv_http_set_header_pt handler;
} trv_http_set_header_t;

struct trv_http_header_val_s {
    trv_http_complex_value_t value;
    trv_str_t key;
    // Stays NULL for trailer lines, which are pushed directly by the body filter and must not be
    // run through the header loop.
    trv_http_set_header_pt handler;
    // Copied from the matching row of trv_http_set_headers; 0 for other names, whose handler does
    // not read it.
    trv_uint_t offset;
    // Non-zero lets the line through for statuses that trv_http_headers_safe_status() rejects.
    trv_uint_t always; /* unsigned */
};

// UNSET exists for configuration time: it tells "no directive here" from an explicit off, and
// merging turns a leftover UNSET into OFF, so request code can test for OFF alone.
typedef enum {
    TRV_HTTP_EXPIRES_OFF,
    TRV_HTTP_EXPIRES_EPOCH,
    TRV_HTTP_EXPIRES_MAX,
    TRV_HTTP_EXPIRES_ACCESS,
    TRV_HTTP_EXPIRES_MODIFIED,
    TRV_HTTP_EXPIRES_DAILY,
    TRV_HTTP_EXPIRES_UNSET
} trv_http_expires_t;

typedef struct {
    trv_http_expires_t expires;
    // Signed offset in seconds for ACCESS and MODIFIED, a time of day in seconds for DAILY; not
    // used for EPOCH and MAX.
    time_t expires_time;
    // Set when the directive's argument contains variables. The text is then parsed per request,
    // and expires holds just the starting mode, ACCESS or MODIFIED.
    trv_http_complex_value_t *expires_value;
    // NULL when there are no lines. After merging, this may be the very array of the enclosing
    // level, so it must not be changed from then on.
    trv_array_t *headers;
    trv_array_t *trailers;
    // 0 drops the enclosing level's lines, 1 takes them when this level has none of its own, 2
    // appends them to its own.
    trv_uint_t headers_inherit;
    trv_uint_t trailers_inherit;
} trv_http_headers_conf_t;

extern "C" {
trv_int_t trv_http_headers_filter(trv_http_request_t *r);
trv_int_t trv_http_trailers_filter(trv_http_request_t *r, trv_chain_t *in);
trv_int_t trv_http_parse_expires(trv_str_t *value, trv_http_expires_t *expires,
                                 time_t *expires_time, const char **err);
}

static trv_int_t trv_http_set_expires(trv_http_request_t *r,
                                      trv_http_headers_conf_t *conf);
static trv_int_t trv_http_add_multi_header_lines(trv_http_request_t *r,
                                                 trv_http_header_val_t *hv,
                                                 trv_str_t *value);
static trv_int_t trv_http_add_header(trv_http_request_t *r,
                                     trv_http_header_val_t *hv,
                                     trv_str_t *value);
static trv_int_t trv_http_set_last_modified(trv_http_request_t *r,
                                            trv_http_header_val_t *hv,
                                            trv_str_t *value);
static trv_int_t trv_http_set_response_header(trv_http_request_t *r,
                                              trv_http_header_val_t *hv,
                                              trv_str_t *value);

static void *trv_http_headers_create_conf(trv_conf_t *cf);
static char *trv_http_headers_merge_conf(trv_conf_t *cf, void *parent,
                                         void *child);
static trv_int_t trv_http_headers_filter_init(trv_conf_t *cf);
static char *trv_http_headers_expires(trv_conf_t *cf, trv_command_t *cmd,
                                      void *conf);
static char *trv_http_headers_add(trv_conf_t *cf, trv_command_t *cmd,
                                  void *conf);

// Names that need more than a plain append. The lookup ignores case and stops at the row with an
// empty name, so that row must stay last. Last-Modified has its own handler because a numeric copy
// of the date has to follow the text.
static trv_http_set_header_t trv_http_set_headers[] = {

    {trv_string("Cache-Control"),
     offsetof(trv_http_headers_out_t, cache_control),
     trv_http_add_multi_header_lines},

    {trv_string("Link"), offsetof(trv_http_headers_out_t, link),
     trv_http_add_multi_header_lines},

    {trv_string("Last-Modified"),
     offsetof(trv_http_headers_out_t, last_modified),
     trv_http_set_last_modified},

    {trv_string("ETag"), offsetof(trv_http_headers_out_t, etag),
     trv_http_set_response_header},

    {trv_null_string, 0, NULL}};

// The numbers are compared literally in trv_http_headers_merge_lines(), so the two places must
// change together.
static trv_conf_enum_t trv_http_headers_inherit[] = {{trv_string("off"), 0},
                                                     {trv_string("on"), 1},
                                                     {trv_string("merge"), 2},
                                                     {trv_null_string, 0}};

// add_header and add_trailer share one handler, which tells them apart by the offset given here.
// The argument counts leave out the directive name, so TAKE23 means three or four entries in
// cf->args.
static trv_command_t trv_http_headers_filter_commands[] = {

    {trv_string("expires"),
     TRV_HTTP_MAIN_CONF | TRV_HTTP_SRV_CONF | TRV_HTTP_LOC_CONF |
         TRV_HTTP_LIF_CONF | TRV_CONF_TAKE12,
     trv_http_headers_expires, TRV_HTTP_LOC_CONF_OFFSET, 0, NULL},

    {trv_string("add_header"),
     TRV_HTTP_MAIN_CONF | TRV_HTTP_SRV_CONF | TRV_HTTP_LOC_CONF |
         TRV_HTTP_LIF_CONF | TRV_CONF_TAKE23,
     trv_http_headers_add, TRV_HTTP_LOC_CONF_OFFSET,
     offsetof(trv_http_headers_conf_t, headers), NULL},

    {trv_string("add_trailer"),
     TRV_HTTP_MAIN_CONF | TRV_HTTP_SRV_CONF | TRV_HTTP_LOC_CONF |
         TRV_HTTP_LIF_CONF | TRV_CONF_TAKE23,
     trv_http_headers_add, TRV_HTTP_LOC_CONF_OFFSET,
     offsetof(trv_http_headers_conf_t, trailers), NULL},

    {trv_string("add_header_inherit"),
     TRV_HTTP_MAIN_CONF | TRV_HTTP_SRV_CONF | TRV_HTTP_LOC_CONF |
         TRV_HTTP_LIF_CONF | TRV_CONF_TAKE1,
     trv_conf_set_enum_slot, TRV_HTTP_LOC_CONF_OFFSET,
     offsetof(trv_http_headers_conf_t, headers_inherit),
     &trv_http_headers_inherit},

    {trv_string("add_trailer_inherit"),
     TRV_HTTP_MAIN_CONF | TRV_HTTP_SRV_CONF | TRV_HTTP_LOC_CONF |
         TRV_HTTP_LIF_CONF | TRV_CONF_TAKE1,
     trv_conf_set_enum_slot, TRV_HTTP_LOC_CONF_OFFSET,
     offsetof(trv_http_headers_conf_t, trailers_inherit),
     &trv_http_headers_inherit},

    trv_null_command};

static trv_http_module_t trv_http_headers_filter_module_ctx = {
    NULL,                         /* preconfiguration */
    trv_http_headers_filter_init, /* postconfiguration */

    NULL, /* create main configuration */
    NULL, /* init main configuration */

    NULL, /* create server configuration */
    NULL, /* merge server configuration */

    trv_http_headers_create_conf, /* create location configuration */
    trv_http_headers_merge_conf   /* merge location configuration */
};

extern "C" {
trv_module_t trv_http_headers_filter_module = {
    TRV_MODULE_V1,
    &trv_http_headers_filter_module_ctx, /* module context */
    trv_http_headers_filter_commands,    /* module directives */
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

// Filters that were at the head of the chains before this module; they are assigned in the init
// step and every path that succeeds ends by calling them.
static trv_http_output_header_filter_pt trv_http_next_header_filter;
static trv_http_output_body_filter_pt trv_http_next_body_filter;

static void *
trv_http_headers_create_conf(trv_conf_t *cf)
{
    trv_http_headers_conf_t *conf;

    conf = trv_pcalloc_type<trv_http_headers_conf_t>(cf->pool);
    if (conf == NULL) {
        return NULL;
    }

    /* set by trv_pcalloc_type(): expires_time 0, no value, no lists */

    conf->expires = TRV_HTTP_EXPIRES_UNSET;
    // The unset marks let merging tell a missing directive from an explicit "off", which is stored
    // as 0.
    conf->headers_inherit = TRV_CONF_UNSET_UINT;
    conf->trailers_inherit = TRV_CONF_UNSET_UINT;

    return conf;
}

/* the lines of the enclosing level, by the level's inherit mode */
static trv_int_t
trv_http_headers_merge_lines(trv_array_t **lines, trv_array_t *parent,
                             trv_uint_t mode)
{
    trv_http_header_val_t *dst, *src;

    // With mode 0 the level keeps exactly what it declared, even if that is nothing.
    if (mode == 0 || parent == NULL) {
        return TRV_OK;
    }

    if (*lines == NULL) {
        *lines = parent;
        return TRV_OK;
    }

    // Mode 1 ends here: one line declared at this level is enough to hide the whole enclosing
    // list.
    if (mode != 2) {
        return TRV_OK;
    }

    src = (trv_http_header_val_t *) parent->elts;

    // Own lines stay first and the enclosing ones follow: with 2 own and 3 enclosing lines the
    // result has 5, the enclosing ones at indexes 2 to 4. The structures are copied shallowly, so
    // compiled values are shared between levels, while the enclosing array itself is left
    // unchanged.
    dst = (trv_http_header_val_t *) trv_array_push_n(*lines, parent->nelts);
    if (dst == NULL) {
        return TRV_ERROR;
    }

    trv_memcpy(dst, src, parent->nelts * sizeof(trv_http_header_val_t));

    return TRV_OK;
}

static char *
trv_http_headers_merge_conf(trv_conf_t *cf, void *parent, void *child)
{
    trv_http_headers_conf_t *prev = (trv_http_headers_conf_t *) parent;
    trv_http_headers_conf_t *conf = (trv_http_headers_conf_t *) child;

    // The three expires fields move together, since the mode alone does not say whether the time
    // or the compiled value counts.
    if (conf->expires == TRV_HTTP_EXPIRES_UNSET) {
        conf->expires = prev->expires;
        conf->expires_time = prev->expires_time;
        conf->expires_value = prev->expires_value;

        if (conf->expires == TRV_HTTP_EXPIRES_UNSET) {
            conf->expires = TRV_HTTP_EXPIRES_OFF;
        }
    }

    // The modes must be settled before the lists are merged below, because they decide how that is
    // done. A level without the directive takes the enclosing mode, and "on" if there is none.
    trv_conf_merge_uint_value(conf->headers_inherit, prev->headers_inherit, 1);
    trv_conf_merge_uint_value(conf->trailers_inherit, prev->trailers_inherit,
                              1);

    if (trv_http_headers_merge_lines(&conf->headers, prev->headers,
                                     conf->headers_inherit) != TRV_OK ||
        trv_http_headers_merge_lines(&conf->trailers, prev->trailers,
                                     conf->trailers_inherit) != TRV_OK) {
        return (char *) TRV_CONF_ERROR;
    }

    // A level that sets nothing does not register the module. The init step asks for this
    // registration and leaves the filters out when it is absent.
    if ((conf->expires != TRV_HTTP_EXPIRES_OFF || conf->headers ||
         conf->trailers) &&
        trv_http_module_used(cf, &trv_http_headers_filter_module) != TRV_OK) {
        return TRV_CONF_ERROR;
    }

    return TRV_CONF_OK;
}

trv_int_t
trv_http_parse_expires(trv_str_t *value, trv_http_expires_t *expires,
                       time_t *expires_time, const char **err)
{
    trv_uint_t minus;

    // On entry *expires carries the base mode chosen by the caller. The keywords are accepted only
    // without "modified"; with it, a word such as "max" falls through to the time parser.
    if (*expires != TRV_HTTP_EXPIRES_MODIFIED) {

        if (value->len == 5 &&
            trv_strncmp(value->data, (u_char *) "epoch", 5) == 0) {
            *expires = TRV_HTTP_EXPIRES_EPOCH;
            return TRV_OK;
        }

        if (value->len == 3 &&
            trv_strncmp(value->data, (u_char *) "max", 3) == 0) {
            *expires = TRV_HTTP_EXPIRES_MAX;
            return TRV_OK;
        }

        if (value->len == 3 &&
            trv_strncmp(value->data, (u_char *) "off", 3) == 0) {
            *expires = TRV_HTTP_EXPIRES_OFF;
            return TRV_OK;
        }
    }

    // The sign or '@' is stripped by advancing the caller's string, so the text in value is
    // changed afterwards. For example "@15h30m" becomes "15h30m", mode DAILY, time 55800.
    if (value->len && value->data[0] == '@') {
        value->data++;
        value->len--;
        minus = 0;

        if (*expires == TRV_HTTP_EXPIRES_MODIFIED) {
            *err = "daily time cannot be used with \"modified\" parameter";
            return TRV_ERROR;
        }

        *expires = TRV_HTTP_EXPIRES_DAILY;

    } else if (value->len && value->data[0] == '+') {
        value->data++;
        value->len--;
        minus = 0;

    } else if (value->len && value->data[0] == '-') {
        value->data++;
        value->len--;
        minus = 1;

    } else {
        minus = 0;
    }

    *expires_time = trv_parse_time(value, 1);

    // The parser signals failure by value, so this must be checked before the sign is applied.
    if (*expires_time == (time_t) TRV_ERROR) {
        *err = "invalid value";
        return TRV_ERROR;
    }

    if (*expires == TRV_HTTP_EXPIRES_DAILY && *expires_time > 24 * 60 * 60) {
        *err = "daily time value must be less than 24 hours";
        return TRV_ERROR;
    }

    // "-1h" was parsed as 3600 and becomes -3600 here; a later step turns a negative age into
    // "no-cache".
    if (minus) {
        *expires_time = -*expires_time;
    }

    return TRV_OK;
}

static char *
trv_http_headers_expires(trv_conf_t *cf, trv_command_t *cmd, void *conf)
{
    trv_http_headers_conf_t *hcf = (trv_http_headers_conf_t *) conf;

    const char *err;
    trv_str_t *value;
    trv_uint_t n;
    trv_http_complex_value_t cv;
    trv_http_compile_complex_value_t ccv;

    (void) cmd;

    // Any earlier expires directive at this level has already replaced UNSET, so a second one is
    // refused.
    if (hcf->expires != TRV_HTTP_EXPIRES_UNSET) {
        return (char *) "is duplicate";
    }

    value = (trv_str_t *) cf->args->elts;

    // The directive name is counted too: "expires 1h" gives 2 entries and the time is value[1];
    // "expires modified 1h" gives 3 and the time is value[2].
    if (cf->args->nelts == 2) {
        hcf->expires = TRV_HTTP_EXPIRES_ACCESS;
        n = 1;

    } else { /* cf->args->nelts == 3 */

        if (trv_strcmp(value[1].data, "modified") != 0) {
            return (char *) "invalid value";
        }

        hcf->expires = TRV_HTTP_EXPIRES_MODIFIED;
        n = 2;
    }

    trv_memzero(&ccv, sizeof(trv_http_compile_complex_value_t));

    ccv.cf = cf;
    ccv.value = &value[n];
    ccv.complex_value = &cv;

    if (trv_http_compile_complex_value(&ccv) != TRV_OK) {
        return (char *) TRV_CONF_ERROR;
    }

    // With variables the text is not known yet, so parsing and its error checks wait until a
    // request. A plain value is parsed below, and a bad one stops the configuration.
    if (cv.lengths != NULL) {
        hcf->expires_value =
            trv_palloc_type<trv_http_complex_value_t>(cf->pool);
        if (hcf->expires_value == NULL) {
            return (char *) TRV_CONF_ERROR;
        }

        *hcf->expires_value = cv;

        return TRV_CONF_OK;
    }

    if (trv_http_parse_expires(&value[n], &hcf->expires, &hcf->expires_time,
                               &err) != TRV_OK) {
        return (char *) err;
    }

    return TRV_CONF_OK;
}

static char *
trv_http_headers_add(trv_conf_t *cf, trv_command_t *cmd, void *conf)
{
    char *p = (char *) conf;

    trv_str_t *value;
    trv_uint_t i;
    trv_array_t **headers;
    trv_http_header_val_t *hv;
    trv_http_set_header_t *set;
    trv_http_compile_complex_value_t ccv;

    value = (trv_str_t *) cf->args->elts;

    // The command's offset selects the headers or the trailers list within the location record.
    headers = (trv_array_t **) (p + cmd->offset);

    if (*headers == NULL) {
        *headers = trv_array_create(cf->pool, 1, sizeof(trv_http_header_val_t));
        if (*headers == NULL) {
            return (char *) TRV_CONF_ERROR;
        }
    }

    hv = (trv_http_header_val_t *) trv_array_push(*headers);
    if (hv == NULL) {
        return (char *) TRV_CONF_ERROR;
    }

    hv->key = value[1];
    hv->handler = NULL;
    hv->offset = 0;
    hv->always = 0;

    // Comparing addresses shows which directive is running. Trailers skip the table, so a trailer
    // named ETag, for instance, is not tied to the response's ETag field.
    if (headers ==
        (trv_array_t **) (p + offsetof(trv_http_headers_conf_t, headers))) {
        // Default for names outside the table: append one more line without looking for an
        // existing one.
        hv->handler = trv_http_add_header;

        set = trv_http_set_headers;
        for (i = 0; set[i].name.len; i++) {
            if (trv_strcasecmp(value[1].data, set[i].name.data) != 0) {
                continue;
            }

            hv->offset = set[i].offset;
            hv->handler = set[i].handler;

            break;
        }
    }

    // An empty value is kept as a zeroed one, with no text and no variables. The line still
    // matters for some names: add_header ETag "" removes the field from the response.
    if (value[2].len == 0) {
        trv_memzero(&hv->value, sizeof(trv_http_complex_value_t));

    } else {
        trv_memzero(&ccv, sizeof(trv_http_compile_complex_value_t));

        ccv.cf = cf;
        ccv.value = &value[2];
        ccv.complex_value = &hv->value;

        if (trv_http_compile_complex_value(&ccv) != TRV_OK) {
            return (char *) TRV_CONF_ERROR;
        }
    }

    // Three entries are directive, name and value; a fourth has to be the word "always".
    if (cf->args->nelts == 3) {
        return TRV_CONF_OK;
    }

    if (trv_strcmp(value[3].data, "always") != 0) {
        trv_conf_log_error(TRV_LOG_EMERG, cf, 0, "invalid parameter \"%V\"",
                           &value[3]);
        return (char *) TRV_CONF_ERROR;
    }

    hv->always = 1;

    return TRV_CONF_OK;
}

// Tells for which statuses lines without "always" are sent. Expires has no such switch, so for any
// other status, such as 404 or 500, it is left alone.
static trv_uint_t
trv_http_headers_safe_status(trv_uint_t status)
{
    switch (status) {
    case TRV_HTTP_OK:
    case TRV_HTTP_CREATED:
    case TRV_HTTP_NO_CONTENT:
    case TRV_HTTP_PARTIAL_CONTENT:
    case TRV_HTTP_MOVED_PERMANENTLY:
    case TRV_HTTP_MOVED_TEMPORARILY:
    case TRV_HTTP_SEE_OTHER:
    case TRV_HTTP_NOT_MODIFIED:
    case TRV_HTTP_TEMPORARY_REDIRECT:
    case TRV_HTTP_PERMANENT_REDIRECT:
        return 1;
    default:
        return 0;
    }
}

/*
 * A value made from variables ($uri is decoded) may hold CR, LF or NUL; they
 * are dropped here so that neither the HTTP/1.1 writer nor the HTTP/2 encoder
 * ever sees a value that could split or corrupt a field.
 */
void
trv_http_headers_clean_value(trv_http_request_t *r, trv_str_t *value)
{
    u_char *p, *q, *end;

    end = value->data + value->len;

    // Look before writing: a value with nothing to drop is returned untouched and without a log
    // line. An empty value ends here as well.
    for (p = value->data; p < end; p++) {
        if (*p == CR || *p == LF || *p == '\0') {
            break;
        }
    }

    if (p == end) {
        return;
    }

    trv_log_error(TRV_LOG_INFO, r->connection->log, 0,
                  "control characters dropped from a configured header value");

    // Compacts in place; q never passes p, so no unread byte is overwritten. For "a", CR, LF, "b"
    // the scan stops at index 1, "b" moves there and the length goes from 4 to 2.
    for (q = p; p < end; p++) {
        if (*p != CR && *p != LF && *p != '\0') {
            *q++ = *p;
        }
    }

    value->len = q - value->data;
}

/*
 * A configured header value for a backend request, with the CR, LF and NUL
 * that a variable may carry dropped as above; a text without variables is
 * copied before it is changed.
 */
trv_int_t
trv_http_header_complex_value(trv_http_request_t *r,
                              trv_http_complex_value_t *cv, trv_str_t *value)
{
    u_char *p;

    if (trv_http_complex_value(r, cv, value) != TRV_OK) {
        return TRV_ERROR;
    }

    // The cleaning below writes into the buffer, and text without variables is not a per-request
    // buffer. It is scanned first so that the copy is made only if something has to be dropped.
    if (cv->lengths == NULL) {
        for (p = value->data; p < value->data + value->len; p++) {
            if (*p == CR || *p == LF || *p == '\0') {
                break;
            }
        }

        if (p == value->data + value->len) {
            return TRV_OK;
        }

        p = (u_char *) trv_pnalloc(r->pool, value->len);
        if (p == NULL) {
            return TRV_ERROR;
        }

        trv_memcpy(p, value->data, value->len);
        value->data = p;
    }

    trv_http_headers_clean_value(r, value);

    return TRV_OK;
}

static trv_int_t
trv_http_headers_eval(trv_http_request_t *r, trv_http_header_val_t *hv,
                      trv_str_t *value)
{
    if (trv_http_complex_value(r, &hv->value, value) != TRV_OK) {
        return TRV_ERROR;
    }

    // Cleaning edits in place, so it is limited to values built from variables; literal text is
    // passed on as configured.
    if (hv->value.lengths != NULL) {
        trv_http_headers_clean_value(r, value);
    }

    return TRV_OK;
}

/* Expires and the added fields, for a location that sets any */
static __attribute__((noinline)) trv_int_t
trv_http_headers_apply(trv_http_request_t *r, trv_http_headers_conf_t *conf)
{
    trv_str_t value;
    trv_uint_t i, safe_status;
    trv_http_header_val_t *h;

    // The status is judged once, before any field is touched, and governs Expires, headers and
    // trailers alike.
    safe_status = trv_http_headers_safe_status(r->headers_out.status);

    // Expires comes before the added lines. It folds existing Cache-Control lines into one, so in
    // the reverse order a configured Cache-Control line would be lost. It also means "modified"
    // uses the Last-Modified date from before any add_header change.
    if (conf->expires != TRV_HTTP_EXPIRES_OFF && safe_status) {
        if (trv_http_set_expires(r, conf) != TRV_OK) {
            return TRV_ERROR;
        }
    }

    if (conf->headers) {
        h = (trv_http_header_val_t *) conf->headers->elts;
        for (i = 0; i < conf->headers->nelts; i++) {

            if (!safe_status && !h[i].always) {
                continue;
            }

            if (trv_http_headers_eval(r, &h[i], &value) != TRV_OK) {
                return TRV_ERROR;
            }

            // Lines run in list order, which is the order in which appended fields reach the
            // headers list. A failure ends the request's header step without calling the next
            // filter.
            if (h[i].handler(r, &h[i], &value) != TRV_OK) {
                return TRV_ERROR;
            }
        }
    }

    if (conf->trailers) {
        h = (trv_http_header_val_t *) conf->trailers->elts;
        for (i = 0; i < conf->trailers->nelts; i++) {

            if (!safe_status && !h[i].always) {
                continue;
            }

            // One applicable line is enough, so the loop stops. Values are not evaluated yet,
            // hence the flag may be set although every trailer later turns out empty.
            r->expect_trailers = 1;
            break;
        }
    }

    return trv_http_next_header_filter(r);
}

trv_int_t
trv_http_headers_filter(trv_http_request_t *r)
{
    trv_http_headers_conf_t *conf;

    if (r != r->main) {
        return trv_http_next_header_filter(r);
    }

    conf = (trv_http_headers_conf_t *) trv_http_get_module_loc_conf(
        r, trv_http_headers_filter_module);

    // Merging has replaced UNSET with OFF, so these three tests cover a location that sets
    // nothing.
    if (conf->expires == TRV_HTTP_EXPIRES_OFF && conf->headers == NULL &&
        conf->trailers == NULL) {
        return trv_http_next_header_filter(r);
    }

    return trv_http_headers_apply(r, conf);
}

/* the added trailer fields, once the last buffer passes */
static __attribute__((noinline)) trv_int_t
trv_http_trailers_apply(trv_http_request_t *r, trv_chain_t *in,
                        trv_http_headers_conf_t *conf)
{
    trv_str_t value;
    trv_uint_t i, safe_status;
    trv_chain_t *cl;
    trv_table_elt_t *t;
    trv_http_header_val_t *h;

    // Trailers belong after the whole body, so chains without the last buffer pass straight on.
    // Waiting also lets variables take the values they have at the end of the response.
    for (cl = in; cl; cl = cl->next) {
        if (cl->buf->last_buf) {
            break;
        }
    }

    if (cl == NULL) {
        return trv_http_next_body_filter(r, in);
    }

    safe_status = trv_http_headers_safe_status(r->headers_out.status);

    h = (trv_http_header_val_t *) conf->trailers->elts;

    for (i = 0; i < conf->trailers->nelts; i++) {

        if (!safe_status && !h[i].always) {
            continue;
        }

        if (trv_http_headers_eval(r, &h[i], &value) != TRV_OK) {
            return TRV_ERROR;
        }

        // An empty result sends no trailer at all, rather than a name without a value.
        if (value.len) {
            t = (trv_table_elt_t *) trv_list_push(&r->headers_out.trailers);
            if (t == NULL) {
                return TRV_ERROR;
            }

            t->key = h[i].key;
            t->value = value;
            t->hash = 1;
            t->next = NULL;
        }
    }

    // The fields must be in the trailers list before this call, since the last buffer travels on
    // with it.
    return trv_http_next_body_filter(r, in);
}

trv_int_t
trv_http_trailers_filter(trv_http_request_t *r, trv_chain_t *in)
{
    trv_http_headers_conf_t *conf;

    conf = (trv_http_headers_conf_t *) trv_http_get_module_loc_conf(
        r, trv_http_headers_filter_module);

    // expect_trailers is the agreement made in the header step; without it nothing is added here,
    // even if the location lists trailers. This module raises it on main requests only.
    if (in == NULL || conf->trailers == NULL || !r->expect_trailers ||
        r->header_only) {
        return trv_http_next_body_filter(r, in);
    }

    return trv_http_trailers_apply(r, in, conf);
}

static trv_int_t
trv_http_set_expires(trv_http_request_t *r, trv_http_headers_conf_t *conf)
{
    const char *err;
    size_t len;
    time_t now, expires_time, max_age;
    trv_str_t value;
    trv_int_t rc;
    trv_table_elt_t *e, *cc;
    trv_http_expires_t expires;

    // Work on local copies: parsing a per-request value changes mode and time, and the location
    // record is shared by other requests.
    expires = conf->expires;
    expires_time = conf->expires_time;

    if (conf->expires_value != NULL) {

        if (trv_http_complex_value(r, conf->expires_value, &value) != TRV_OK) {
            return TRV_ERROR;
        }

        rc = trv_http_parse_expires(&value, &expires, &expires_time, &err);

        // A value that does not parse at run time is not an error for the response; the existing
        // Expires and Cache-Control stay as they are.
        if (rc != TRV_OK) {
            return TRV_OK;
        }

        // "off" can also come out of a variable, and must be caught before any entry is created
        // below.
        if (expires == TRV_HTTP_EXPIRES_OFF) {
            return TRV_OK;
        }
    }

    e = r->headers_out.expires;

    if (e == NULL) {

        e = (trv_table_elt_t *) trv_list_push(&r->headers_out.headers);
        if (e == NULL) {
            return TRV_ERROR;
        }

        r->headers_out.expires = e;
        e->next = NULL;

        e->hash = 1;
        trv_str_set(&e->key, "Expires");
    }

    // The sample date gives the fixed length of an HTTP date, 29 characters; the two constant
    // dates below have the same length.
    len = sizeof("Mon, 28 Sep 1970 06:00:00 GMT") - 1;
    e->value.len = len;

    cc = r->headers_out.cache_control;

    if (cc == NULL) {

        cc = (trv_table_elt_t *) trv_list_push(&r->headers_out.headers);
        if (cc == NULL) {
            // The Expires entry may be in the list with a length but no data yet, so it is hidden
            // before failing.
            e->hash = 0;
            return TRV_ERROR;
        }

        r->headers_out.cache_control = cc;
        cc->next = NULL;

        cc->hash = 1;
        trv_str_set(&cc->key, "Cache-Control");

    } else {
        // One Cache-Control line must remain: the later ones are marked dropped, and the first is
        // unlinked from them and gets its value overwritten below.
        for (trv_table_elt_t *more = cc->next; more; more = more->next) {
            more->hash = 0;
        }

        cc->hash = 1;
        cc->next = NULL;
    }

    if (expires == TRV_HTTP_EXPIRES_EPOCH) {
        e->value.data = (u_char *) "Thu, 01 Jan 1970 00:00:01 GMT";
        trv_str_set(&cc->value, "no-cache");
        return TRV_OK;
    }

    if (expires == TRV_HTTP_EXPIRES_MAX) {
        e->value.data = (u_char *) "Thu, 31 Dec 2037 23:55:55 GMT";
        /* 10 years */
        trv_str_set(&cc->value, "max-age=315360000");
        return TRV_OK;
    }

    // The extra byte is needed because the cached date is copied together with the byte after it.
    e->value.data = (u_char *) trv_pnalloc(r->pool, len + 1);
    if (e->value.data == NULL) {
        e->hash = 0;
        cc->hash = 0;
        return TRV_ERROR;
    }

    // A zero offset means "expires now", so the cached current date is enough and Last-Modified is
    // not consulted. DAILY is excluded because there zero is a time of day, not an offset.
    if (expires_time == 0 && expires != TRV_HTTP_EXPIRES_DAILY) {
        trv_memcpy(e->value.data, trv_cached_http_time.data,
                   trv_cached_http_time.len + 1);
        trv_str_set(&cc->value, "max-age=0");
        return TRV_OK;
    }

    now = trv_time();

    if (expires == TRV_HTTP_EXPIRES_DAILY) {
        // The time of day becomes the next moment it occurs. If that is 600 seconds away, max-age
        // is 600.
        expires_time = trv_next_time(expires_time);
        max_age = expires_time - now;

    } else if (expires == TRV_HTTP_EXPIRES_ACCESS ||
               r->headers_out.last_modified_time == -1) {
        // Also the fallback for "modified" when the response has no known modification time. With
        // now at 1000 and an offset of 3600, Expires is 4600 and max-age 3600.
        max_age = expires_time;
        expires_time = trv_time_add(now, expires_time);

    } else {
        // Counted from the file date, so the age shrinks as time passes. Last-Modified 1000 plus
        // 3600 gives 4600; at now 2000 max-age is 2600, at now 5000 it is -400.
        expires_time = trv_time_add(r->headers_out.last_modified_time,
                                    expires_time);
        max_age = trv_time_add(expires_time, -now);
    }

    trv_http_time(e->value.data, expires_time);

    // A negative age cannot be written as max-age, so "no-cache" is sent while Expires keeps the
    // computed date.
    if (conf->expires_time < 0 || max_age < 0) {
        trv_str_set(&cc->value, "no-cache");
        return TRV_OK;
    }

    cc->value.data = (u_char *) trv_pnalloc(r->pool, sizeof("max-age=") +
                                                         TRV_TIME_T_LEN + 1);
    if (cc->value.data == NULL) {
        cc->hash = 0;
        return TRV_ERROR;
    }

    // The length comes from the end pointer that trv_sprintf returns, so only the digits written
    // are counted, not the whole buffer.
    cc->value.len =
        trv_sprintf(cc->value.data, "max-age=%T", max_age) - cc->value.data;

    return TRV_OK;
}

static trv_int_t
trv_http_add_header(trv_http_request_t *r, trv_http_header_val_t *hv,
                    trv_str_t *value)
{
    trv_table_elt_t *h;

    // An empty value adds nothing and still succeeds, so a variable that is empty for this request
    // simply omits the line.
    if (value->len) {
        h = (trv_table_elt_t *) trv_list_push(&r->headers_out.headers);
        if (h == NULL) {
            return TRV_ERROR;
        }

        h->hash = 1;
        h->key = hv->key;
        h->value = *value;
        h->next = NULL;
    }

    return TRV_OK;
}

static trv_int_t
trv_http_add_multi_header_lines(trv_http_request_t *r,
                                trv_http_header_val_t *hv, trv_str_t *value)
{
    trv_table_elt_t *h, **ph;

    if (value->len == 0) {
        return TRV_OK;
    }

    h = (trv_table_elt_t *) trv_list_push(&r->headers_out.headers);
    if (h == NULL) {
        return TRV_ERROR;
    }

    h->hash = 1;
    h->key = hv->key;
    h->value = *value;

    ph = (trv_table_elt_t **) ((char *) &r->headers_out + hv->offset);

    // Append at the tail of the chain for this field, keeping earlier lines and their order. Code
    // that starts from the headers_out pointer, as the Expires step does for Cache-Control, finds
    // every line through next.
    while (*ph) {
        ph = &(*ph)->next;
    }

    *ph = h;
    h->next = NULL;

    return TRV_OK;
}

static trv_int_t
trv_http_set_last_modified(trv_http_request_t *r, trv_http_header_val_t *hv,
                           trv_str_t *value)
{
    // The text field is changed first; if that fails, the numeric time is left as it was.
    if (trv_http_set_response_header(r, hv, value) != TRV_OK) {
        return TRV_ERROR;
    }

    // Keeps the number in step with the text that is sent. An empty value removed the field, and
    // -1 is the mark for "no modification time".
    r->headers_out.last_modified_time =
        value->len ? trv_parse_http_time(value->data, value->len) : -1;

    return TRV_OK;
}

static trv_int_t
trv_http_set_response_header(trv_http_request_t *r, trv_http_header_val_t *hv,
                             trv_str_t *value)
{
    trv_table_elt_t *h, **old;

    old = (trv_table_elt_t **) ((char *) &r->headers_out + hv->offset);

    if (value->len == 0) {
        // Both steps are needed: hash 0 drops the entry still sitting in the list, and the cleared
        // pointer tells later code that the field is absent.
        if (*old) {
            (*old)->hash = 0;
            *old = NULL;
        }

        return TRV_OK;
    }

    // Reusing the entry replaces the field instead of sending it twice. The key is overwritten
    // too, so the spelling from the configuration is used.
    if (*old) {
        h = *old;

    } else {
        h = (trv_table_elt_t *) trv_list_push(&r->headers_out.headers);
        if (h == NULL) {
            return TRV_ERROR;
        }

        *old = h;
    }

    h->hash = 1;
    h->key = hv->key;
    h->value = *value;
    h->next = NULL;

    return TRV_OK;
}

static trv_int_t
trv_http_headers_filter_init(trv_conf_t *cf)
{
    if (!trv_http_module_is_used(cf, &trv_http_headers_filter_module)) {
        /* no level adds headers or trailers: responses skip the module */
        return TRV_OK;
    }

    // The old head must be saved before it is replaced; in the other order the filter would call
    // itself without end. The same holds for the body chain.
    trv_http_next_header_filter = trv_http_top_header_filter;
    trv_http_top_header_filter = trv_http_headers_filter;

    trv_http_next_body_filter = trv_http_top_body_filter;
    trv_http_top_body_filter = trv_http_trailers_filter;

    return TRV_OK;
}
