/*
 * Maps given in the configuration are stored as lookup tables for both directions, and the step
 * after configuration links them so that a pair of charset indexes leads to its table. The header
 * filter works out the wanted and the present charset of a response and, where they differ and a
 * table exists, leaves a context on the request. The body filter recodes only where such a context
 * has a table and otherwise passes buffers on. The context keeps the bytes of a character cut
 * between buffers, so their order matters.
 */
#include "trv_config.h"
#include "trv_core.h"
#include "trv_http.h"
#include "trv_http_slice_filter_module.h"

/*
 * Names the character set of text responses in their Content-Type and,
 * when a charset_map connects the response's charset with the wanted one,
 * recodes the body: between two single-byte charsets in place, from a
 * single-byte charset to UTF-8, or from UTF-8 to a single-byte charset
 * (characters without a mapping become numeric character references).
 */

#define TRV_HTTP_CHARSET_OFF -2
// This and TRV_HTTP_CHARSET_OFF are negative, so that neither can be taken for an index into the
// charsets array. Here a name is known but is not among the configured charsets; with the other
// one no charset is configured at all.
#define TRV_HTTP_NO_CHARSET -3
// Added to a variable's index to tell it from a charset index in the same field: variable 7 is
// stored as 0x10007. Charset indexes therefore have to stay below 0x10000.
#define TRV_HTTP_CHARSET_VAR 0x10000

/* bytes of an unchanged run that are passed on by reference */
#define TRV_HTTP_CHARSET_RUN 512

typedef struct {
    // Indexed by the other charset's index, it gives the table from this charset to that one, or
    // null where no charset_map joins them. The array itself is null until
    // trv_http_charset_postconfiguration and stays so for a charset that is in no map.
    u_char **tables;
    trv_str_t name;

    // While a charset_map block is read, this is the sum of the UTF-8 lengths of its entries; at
    // the end of the block it becomes their rounded average.
    unsigned length : 16;
    unsigned utf8 : 1;
} trv_http_charset_t;

typedef struct {
    // A pair of charsets that some location asks for by fixed names, kept for the check in
    // trv_http_charset_postconfiguration that a map joins them.
    trv_int_t src;
    trv_int_t dst;
} trv_http_charset_recode_t;

typedef struct {
    trv_int_t src;
    trv_int_t dst;
    // The layout depends on dst. Between single-byte charsets both tables are 256 bytes, one per
    // input byte. With UTF-8 as dst, src2dst has 4 bytes per source byte, a length and up to three
    // bytes of text, while dst2src is an array of 256 pointers to pages of 256 bytes, indexed by
    // the high and the low byte of the code point.
    u_char *src2dst;
    u_char *dst2src;
} trv_http_charset_tables_t;

typedef struct {
    trv_array_t charsets; /* trv_http_charset_t */
    trv_array_t tables;   /* trv_http_charset_tables_t */
    trv_array_t recodes;  /* trv_http_charset_recode_t */
} trv_http_charset_main_conf_t;

typedef struct {
    // This field and the next hold a charset index, a variable's index plus TRV_HTTP_CHARSET_VAR,
    // or TRV_HTTP_CHARSET_OFF; before the merge they may also be TRV_CONF_UNSET.
    trv_int_t charset;
    trv_int_t source_charset;
    trv_flag_t override_charset;

    trv_hash_t types;
    trv_array_t *types_keys;
} trv_http_charset_loc_conf_t;

typedef struct {
    // Null when the context merely remembers the main request's charset for its subrequests; the
    // body filter then leaves the body alone. Otherwise it has one of the layouts of src2dst and
    // dst2src, and from_utf8 and to_utf8 tell which.
    u_char *table;
    trv_int_t charset;
    trv_str_t charset_name;

    // busy holds output links in the order they were sent until their buffers are used up.
    // Finished ones go to free_buffers when they own memory and to free_bufs when they only refer
    // to the input's.
    trv_chain_t *busy;
    trv_chain_t *free_bufs;
    trv_chain_t *free_buffers;

    // The number of bytes in saved, the beginning of a UTF-8 character whose rest has not arrived:
    // one to three, or 0 when nothing is held.
    size_t saved_len;
    u_char saved[4];

    unsigned length : 16;
    unsigned from_utf8 : 1;
    unsigned to_utf8 : 1;
    /* the main request's, shared by the slices of a sliced response: a
       character cut at a slice's end goes on in the next slice */
    unsigned sliced : 1;
} trv_http_charset_ctx_t;

typedef struct {
    // State for reading one charset_map block, handed to trv_http_charset_map through cf->ctx.
    // charset is the second charset of the block; characters counts the entries when that one is
    // UTF-8 and stays 0 otherwise.
    trv_http_charset_tables_t *table;
    trv_http_charset_t *charset;
    trv_uint_t characters;
} trv_http_charset_conf_ctx_t;

static char *trv_http_charset_map_block(trv_conf_t *cf, trv_command_t *cmd,
                                        void *conf);
static char *trv_http_charset_map(trv_conf_t *cf, trv_command_t *dummy,
                                  void *conf);
static char *trv_http_set_charset_slot(trv_conf_t *cf, trv_command_t *cmd,
                                       void *conf);
static trv_int_t trv_http_add_charset(trv_array_t *charsets, trv_str_t *name);

static void *trv_http_charset_create_main_conf(trv_conf_t *cf);
static void *trv_http_charset_create_loc_conf(trv_conf_t *cf);
static char *trv_http_charset_merge_loc_conf(trv_conf_t *cf, void *parent,
                                             void *child);
static trv_int_t trv_http_charset_postconfiguration(trv_conf_t *cf);

static trv_str_t trv_http_charset_default_types[] = {
    trv_string("text/html"),
    trv_string("text/xml"),
    trv_string("text/plain"),
    trv_string("text/vnd.wap.wml"),
    trv_string("application/javascript"),
    trv_string("application/rss+xml"),
    trv_null_string};

static trv_command_t trv_http_charset_filter_commands[] = {

    {trv_string("charset"),
     TRV_HTTP_MAIN_CONF | TRV_HTTP_SRV_CONF | TRV_HTTP_LOC_CONF |
         TRV_HTTP_LIF_CONF | TRV_CONF_TAKE1,
     trv_http_set_charset_slot, TRV_HTTP_LOC_CONF_OFFSET,
     offsetof(trv_http_charset_loc_conf_t, charset), NULL},

    {trv_string("source_charset"),
     TRV_HTTP_MAIN_CONF | TRV_HTTP_SRV_CONF | TRV_HTTP_LOC_CONF |
         TRV_HTTP_LIF_CONF | TRV_CONF_TAKE1,
     trv_http_set_charset_slot, TRV_HTTP_LOC_CONF_OFFSET,
     offsetof(trv_http_charset_loc_conf_t, source_charset), NULL},

    {trv_string("override_charset"),
     TRV_HTTP_MAIN_CONF | TRV_HTTP_SRV_CONF | TRV_HTTP_LOC_CONF |
         TRV_HTTP_LIF_CONF | TRV_CONF_FLAG,
     trv_conf_set_flag_slot, TRV_HTTP_LOC_CONF_OFFSET,
     offsetof(trv_http_charset_loc_conf_t, override_charset), NULL},

    {trv_string("charset_types"),
     TRV_HTTP_MAIN_CONF | TRV_HTTP_SRV_CONF | TRV_HTTP_LOC_CONF |
         TRV_CONF_1MORE,
     trv_http_types_slot, TRV_HTTP_LOC_CONF_OFFSET,
     offsetof(trv_http_charset_loc_conf_t, types_keys),
     &trv_http_html_default_types[0]},

    {trv_string("charset_map"),
     TRV_HTTP_MAIN_CONF | TRV_CONF_BLOCK | TRV_CONF_TAKE2,
     trv_http_charset_map_block, TRV_HTTP_MAIN_CONF_OFFSET, 0, NULL},

    trv_null_command};

static trv_http_module_t trv_http_charset_filter_module_ctx = {
    NULL,                               /* preconfiguration */
    trv_http_charset_postconfiguration, /* postconfiguration */

    trv_http_charset_create_main_conf, /* create main configuration */
    NULL,                              /* init main configuration */

    NULL, /* create server configuration */
    NULL, /* merge server configuration */

    trv_http_charset_create_loc_conf, /* create location configuration */
    trv_http_charset_merge_loc_conf   /* merge location configuration */
};

extern "C" {
trv_int_t trv_http_charset_header_filter(trv_http_request_t *r);
trv_int_t trv_http_charset_body_filter(trv_http_request_t *r, trv_chain_t *in);

trv_module_t trv_http_charset_filter_module = {
    TRV_MODULE_V1,
    &trv_http_charset_filter_module_ctx, /* module context */
    trv_http_charset_filter_commands,    /* module directives */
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

static trv_http_output_header_filter_pt trv_http_next_header_filter;
static trv_http_output_body_filter_pt trv_http_next_body_filter;

/* configuration */

static trv_int_t
trv_http_add_charset(trv_array_t *charsets, trv_str_t *name)
{
    trv_uint_t i;
    trv_http_charset_t *c;

    c = (trv_http_charset_t *) charsets->elts;
    for (i = 0; i < charsets->nelts; i++) {
        if (name->len == c[i].name.len &&
            trv_strncasecmp(name->data, c[i].name.data, name->len) == 0) {
            return i;
        }
    }

    // A push may move the array, so pointers to charsets taken before a call can be stale after
    // it. Indexes stay good, and for that reason they are what the configuration stores.
    c = (trv_http_charset_t *) trv_array_push(charsets);
    if (c == NULL) {
        return TRV_ERROR;
    }

    c->tables = NULL;
    c->name = *name;
    c->length = 0;
    c->utf8 = name->len == 5 &&
              trv_strncasecmp(name->data, (u_char *) "utf-8", 5) == 0;

    // After a loop without a match i equals the old number of elements, which is the index of the
    // one just pushed.
    return i;
}

static char *
trv_http_set_charset_slot(trv_conf_t *cf, trv_command_t *cmd, void *conf)
{
    char *p = (char *) conf;

    trv_int_t *cp;
    trv_str_t *value, var;
    trv_http_charset_main_conf_t *mcf;

    // One handler serves both directives; the offset from the command table picks the field.
    cp = (trv_int_t *) (p + cmd->offset);

    if (*cp != TRV_CONF_UNSET) {
        return (char *) "is duplicate";
    }

    value = (trv_str_t *) cf->args->elts;

    // "off" is a keyword for the charset field alone. For source_charset the word is taken as a
    // charset's name.
    if (cmd->offset == offsetof(trv_http_charset_loc_conf_t, charset) &&
        value[1].len == 3 && trv_strcmp(value[1].data, "off") == 0) {
        *cp = TRV_HTTP_CHARSET_OFF;
        return TRV_CONF_OK;
    }

    // What the variable names is not known before a request, so its index is stored and
    // trv_http_charset_value looks the name up later.
    if (value[1].data[0] == '$') {
        var.len = value[1].len - 1;
        var.data = value[1].data + 1;

        *cp = trv_http_get_variable_index(cf, &var);
        if (*cp == TRV_ERROR) {
            return TRV_CONF_ERROR;
        }

        *cp += TRV_HTTP_CHARSET_VAR;
        return TRV_CONF_OK;
    }

    mcf = (trv_http_charset_main_conf_t *) trv_http_conf_get_module_main_conf(
        cf, trv_http_charset_filter_module);

    *cp = trv_http_add_charset(&mcf->charsets, &value[1]);
    if (*cp == TRV_ERROR) {
        return TRV_CONF_ERROR;
    }

    return TRV_CONF_OK;
}

static char *
trv_http_charset_map_block(trv_conf_t *cf, trv_command_t *cmd, void *conf)
{
    trv_http_charset_main_conf_t *mcf = (trv_http_charset_main_conf_t *) conf;

    char *rv;
    u_char *p, *dst2src, **pp;
    trv_int_t src, dst;
    trv_uint_t i, n;
    trv_str_t *value;
    trv_conf_t pcf;
    trv_http_charset_t *charset;
    trv_http_charset_tables_t *table;
    trv_http_charset_conf_ctx_t ctx;

    (void) cmd;

    value = (trv_str_t *) cf->args->elts;

    src = trv_http_add_charset(&mcf->charsets, &value[1]);
    if (src == TRV_ERROR) {
        return TRV_CONF_ERROR;
    }

    dst = trv_http_add_charset(&mcf->charsets, &value[2]);
    if (dst == TRV_ERROR) {
        return TRV_CONF_ERROR;
    }

    if (src == dst) {
        trv_conf_log_error(TRV_LOG_EMERG, cf, 0,
                           "\"charset_map\" between the same charsets "
                           "\"%V\" and \"%V\"",
                           &value[1], &value[2]);
        return TRV_CONF_ERROR;
    }

    // Read after both calls above, since either of them may have moved the array.
    charset = (trv_http_charset_t *) mcf->charsets.elts;

    // The layout of the tables is chosen by the second charset alone, so UTF-8 in the first column
    // would be treated as a single-byte charset. The rule costs nothing, because one block fills
    // both directions.
    if (charset[src].utf8) {
        trv_conf_log_error(TRV_LOG_EMERG, cf, 0,
                           "\"charset_map\" with \"utf-8\" charset should "
                           "be given in the second column");
        return TRV_CONF_ERROR;
    }

    table = (trv_http_charset_tables_t *) mcf->tables.elts;
    // A map covers both directions, so the same pair in reverse order is a duplicate too.
    for (i = 0; i < mcf->tables.nelts; i++) {
        if ((src == table[i].src && dst == table[i].dst) ||
            (src == table[i].dst && dst == table[i].src)) {
            trv_conf_log_error(TRV_LOG_EMERG, cf, 0,
                               "duplicate \"charset_map\" between "
                               "\"%V\" and \"%V\"",
                               &value[1], &value[2]);
            return TRV_CONF_ERROR;
        }
    }

    table = (trv_http_charset_tables_t *) trv_array_push(&mcf->tables);
    if (table == NULL) {
        return TRV_CONF_ERROR;
    }

    table->src = src;
    table->dst = dst;

    if (charset[dst].utf8) {
        table->src2dst = (u_char *) trv_pcalloc(cf->pool, 256 * 4);
        if (table->src2dst == NULL) {
            return TRV_CONF_ERROR;
        }

        // Zeroed memory matters here: a null page, or a zero byte in a page, means that the code
        // point has no mapping, and trv_http_charset_from_utf8_char then writes a numeric
        // reference.
        table->dst2src = (u_char *) trv_pcalloc(cf->pool, 256 * sizeof(void *));
        if (table->dst2src == NULL) {
            return TRV_CONF_ERROR;
        }

        dst2src = (u_char *) trv_pcalloc(cf->pool, 256);
        if (dst2src == NULL) {
            return TRV_CONF_ERROR;
        }

        // Page 0 exists from the start and maps the 128 ASCII codes to themselves. Other pages are
        // created when an entry first needs them.
        pp = (u_char **) &table->dst2src[0];
        pp[0] = dst2src;

        for (i = 0; i < 128; i++) {
            p = &table->src2dst[i * 4];
            p[0] = '\1';
            p[1] = (u_char) i;
            dst2src[i] = (u_char) i;
        }

        // Bytes from 128 up start with the one-byte entry "?", which stays for those the block
        // does not mention.
        for (/* void */; i < 256; i++) {
            p = &table->src2dst[i * 4];
            p[0] = '\1';
            p[1] = '?';
        }

    } else {
        table->src2dst = (u_char *) trv_palloc(cf->pool, 256);
        if (table->src2dst == NULL) {
            return TRV_CONF_ERROR;
        }

        table->dst2src = (u_char *) trv_palloc(cf->pool, 256);
        if (table->dst2src == NULL) {
            return TRV_CONF_ERROR;
        }

        for (i = 0; i < 128; i++) {
            table->src2dst[i] = (u_char) i;
            table->dst2src[i] = (u_char) i;
        }

        // In a single-byte map a character without an entry gives "?" in either direction, as
        // there is no room to tell "unmapped" from a mapped byte.
        for (/* void */; i < 256; i++) {
            table->src2dst[i] = '?';
            table->dst2src[i] = '?';
        }
    }

    charset = (trv_http_charset_t *) mcf->charsets.elts;

    // ctx points into two arrays. The pointers stay good while the block is read, because
    // trv_http_charset_map adds neither charsets nor tables.
    ctx.table = table;
    ctx.charset = &charset[dst];
    ctx.characters = 0;

    // The parser's state is saved as a whole and put back after the block, also when parsing
    // failed, so that the enclosing level gets its own handler and context again.
    pcf = *cf;
    cf->ctx = &ctx;
    cf->handler = trv_http_charset_map;
    cf->handler_conf = (char *) conf;

    rv = trv_conf_parse(cf, NULL);

    *cf = pcf;

    if (ctx.characters) {
        // An average rounded to the nearest whole number: 5 bytes for 2 characters give 5 / 2 = 2,
        // and (50 / 2) % 10 = 5 is above 4, so the length becomes 3. A block without UTF-8 entries
        // has characters at 0 and must not get to the division.
        n = ctx.charset->length;
        ctx.charset->length /= ctx.characters;

        if (((n * 10) / ctx.characters) % 10 > 4) {
            ctx.charset->length++;
        }
    }

    return rv;
}

static trv_int_t
trv_http_charset_hex(u_char *p, size_t len)
{
    trv_int_t n;
    u_char c;

    // The callers pass one or two digits, so the result is at most 255 and cannot run into the
    // error value. An empty text would give 0, which is why they test the length themselves.
    n = 0;

    for (; len; len--, p++) {
        c = *p;

        if (c >= '0' && c <= '9') {
            n = n * 16 + (c - '0');
            continue;
        }

        // Setting this bit turns the letters A to F into a to f, so one range test serves both
        // cases.
        c |= 0x20;

        if (c >= 'a' && c <= 'f') {
            n = n * 16 + (c - 'a' + 10);
            continue;
        }

        return TRV_ERROR;
    }

    return n;
}

static char *
trv_http_charset_map(trv_conf_t *cf, trv_command_t *dummy, void *conf)
{
    u_char *p, *dst2src, **pp;
    uint32_t n;
    trv_int_t src, dst;
    trv_str_t *value;
    trv_uint_t i;
    trv_http_charset_tables_t *table;
    trv_http_charset_conf_ctx_t *ctx;

    (void) dummy;
    (void) conf;

    if (cf->args->nelts != 2) {
        trv_conf_log_error(TRV_LOG_EMERG, cf, 0, "invalid parameters number");
        return TRV_CONF_ERROR;
    }

    value = (trv_str_t *) cf->args->elts;

    src = value[0].len == 0 || value[0].len > 2
              ? TRV_ERROR
              : trv_http_charset_hex(value[0].data, value[0].len);
    if (src == TRV_ERROR || src > 255) {
        trv_conf_log_error(TRV_LOG_EMERG, cf, 0, "invalid value \"%V\"",
                           &value[0]);
        return TRV_CONF_ERROR;
    }

    ctx = (trv_http_charset_conf_ctx_t *) cf->ctx;
    table = ctx->table;

    if (ctx->charset->utf8) {
        // Example: the line "E0 D0AE" stores 2, D0, AE at offset 224 * 4 = 896. The two bytes
        // decode to 0x042E, so page 4 gets E0 at position 2E.
        p = &table->src2dst[src * 4];

        *p++ = (u_char) (value[1].len / 2);

        // One to three bytes, written as pairs of hex digits. An entry has room for three beside
        // its length, and three bytes of UTF-8 reach as far as 0xffff, where the pages end as
        // well.
        if (value[1].len != 2 && value[1].len != 4 && value[1].len != 6) {
            goto invalid;
        }

        for (i = 0; i < value[1].len; i += 2) {
            dst = trv_http_charset_hex(&value[1].data[i], 2);
            if (dst == TRV_ERROR) {
                goto invalid;
            }

            *p++ = (u_char) dst;
        }

        // i counted digits and from here on counts bytes, as the sum of lengths and the decoder
        // need it.
        i /= 2;

        ctx->charset->length += i;
        ctx->characters++;

        p = &table->src2dst[src * 4] + 1;

        n = trv_utf8_decode(&p, i);

        // One test for two cases: a code point beyond the 256 pages, and the values by which the
        // decoder reports a bad sequence, which lie above this limit.
        if (n > 0xffff) {
            goto invalid;
        }

        pp = (u_char **) &table->dst2src[0];

        dst2src = pp[n >> 8];

        if (dst2src == NULL) {
            dst2src = (u_char *) trv_pcalloc(cf->pool, 256);
            if (dst2src == NULL) {
                return TRV_CONF_ERROR;
            }

            pp[n >> 8] = dst2src;
        }

        dst2src[n & 0xff] = (u_char) src;

    } else {
        dst = value[1].len == 0 || value[1].len > 2
                  ? TRV_ERROR
                  : trv_http_charset_hex(value[1].data, value[1].len);
        if (dst == TRV_ERROR || dst > 255) {
            goto invalid;
        }

        // One line fills both directions. If two source bytes share a destination, the later line
        // decides the way back.
        table->src2dst[src] = (u_char) dst;
        table->dst2src[dst] = (u_char) src;
    }

    return TRV_CONF_OK;

invalid:

    trv_conf_log_error(TRV_LOG_EMERG, cf, 0, "invalid value \"%V\"", &value[1]);
    return TRV_CONF_ERROR;
}

static void *
trv_http_charset_create_main_conf(trv_conf_t *cf)
{
    trv_http_charset_main_conf_t *mcf;

    mcf = trv_pcalloc_type<trv_http_charset_main_conf_t>(cf->pool);
    if (mcf == NULL) {
        return NULL;
    }

    if (trv_array_init(&mcf->charsets, cf->pool, 2,
                       sizeof(trv_http_charset_t)) != TRV_OK) {
        return NULL;
    }

    if (trv_array_init(&mcf->tables, cf->pool, 1,
                       sizeof(trv_http_charset_tables_t)) != TRV_OK) {
        return NULL;
    }

    if (trv_array_init(&mcf->recodes, cf->pool, 2,
                       sizeof(trv_http_charset_recode_t)) != TRV_OK) {
        return NULL;
    }

    return mcf;
}

static void *
trv_http_charset_create_loc_conf(trv_conf_t *cf)
{
    trv_http_charset_loc_conf_t *lcf;

    lcf = trv_pcalloc_type<trv_http_charset_loc_conf_t>(cf->pool);
    if (lcf == NULL) {
        return NULL;
    }

    /* types and types_keys start empty */

    lcf->charset = TRV_CONF_UNSET;
    // The unset mark lets the merge see what to inherit, and trv_http_set_charset_slot finds a
    // repeated directive by it.
    lcf->source_charset = TRV_CONF_UNSET;
    lcf->override_charset = TRV_CONF_UNSET;

    return lcf;
}

static char *
trv_http_charset_merge_loc_conf(trv_conf_t *cf, void *parent, void *child)
{
    trv_http_charset_loc_conf_t *prev = (trv_http_charset_loc_conf_t *) parent;
    trv_http_charset_loc_conf_t *conf = (trv_http_charset_loc_conf_t *) child;

    trv_uint_t i;
    trv_http_charset_recode_t *recode;
    trv_http_charset_main_conf_t *mcf;

    if (trv_http_merge_types(cf, &conf->types_keys, &conf->types,
                             &prev->types_keys, &prev->types,
                             trv_http_charset_default_types) != TRV_CONF_OK) {
        return TRV_CONF_ERROR;
    }

    trv_conf_merge_value(conf->override_charset, prev->override_charset, 0);
    trv_conf_merge_value(conf->charset, prev->charset, TRV_HTTP_CHARSET_OFF);
    trv_conf_merge_value(conf->source_charset, prev->source_charset,
                         TRV_HTTP_CHARSET_OFF);

    // Without a target or a known source, or with both the same, there is nothing to recode and no
    // map is needed.
    if (conf->charset == TRV_HTTP_CHARSET_OFF ||
        conf->source_charset == TRV_HTTP_CHARSET_OFF ||
        conf->charset == conf->source_charset) {
        return TRV_CONF_OK;
    }

    // A charset that comes from a variable cannot be checked yet. At request time a missing map is
    // logged and the body goes out unchanged.
    if (conf->source_charset >= TRV_HTTP_CHARSET_VAR ||
        conf->charset >= TRV_HTTP_CHARSET_VAR) {
        return TRV_CONF_OK;
    }

    mcf = (trv_http_charset_main_conf_t *) trv_http_conf_get_module_main_conf(
        cf, trv_http_charset_filter_module);

    recode = (trv_http_charset_recode_t *) mcf->recodes.elts;
    // Many locations may ask for the same pair; it is noted once.
    for (i = 0; i < mcf->recodes.nelts; i++) {
        if (conf->source_charset == recode[i].src &&
            conf->charset == recode[i].dst) {
            return TRV_CONF_OK;
        }
    }

    recode = (trv_http_charset_recode_t *) trv_array_push(&mcf->recodes);
    if (recode == NULL) {
        return TRV_CONF_ERROR;
    }

    recode->src = conf->source_charset;
    recode->dst = conf->charset;

    return TRV_CONF_OK;
}

static trv_int_t
trv_http_charset_postconfiguration(trv_conf_t *cf)
{
    u_char **src, **dst;
    trv_int_t c;
    trv_uint_t i, t;
    trv_http_charset_t *charset;
    trv_http_charset_recode_t *recode;
    trv_http_charset_tables_t *tables;
    trv_http_charset_main_conf_t *mcf;

    mcf = (trv_http_charset_main_conf_t *) trv_http_conf_get_module_main_conf(
        cf, trv_http_charset_filter_module);

    recode = (trv_http_charset_recode_t *) mcf->recodes.elts;
    tables = (trv_http_charset_tables_t *) mcf->tables.elts;
    charset = (trv_http_charset_t *) mcf->charsets.elts;

    // Each wanted pair needs a map in one orientation or the other, as a map serves both ways. A
    // pair without one fails the configuration here, before any request depends on it.
    for (i = 0; i < mcf->recodes.nelts; i++) {

        c = recode[i].src;

        for (t = 0; t < mcf->tables.nelts; t++) {

            if (c == tables[t].src && recode[i].dst == tables[t].dst) {
                goto next;
            }

            if (c == tables[t].dst && recode[i].dst == tables[t].src) {
                goto next;
            }
        }

        trv_log_error(TRV_LOG_EMERG, cf->log, 0,
                      "no \"charset_map\" between the charsets \"%V\" "
                      "and \"%V\"",
                      &charset[c].name, &charset[recode[i].dst].name);
        return TRV_ERROR;

    next:
        continue;
    }

    // Links the maps into rows: tables[b] of charset a leads from a to b. A row is made when a
    // charset first appears in a map and has one slot for each charset registered by now, so no
    // charset may be added after this step.
    for (t = 0; t < mcf->tables.nelts; t++) {

        src = charset[tables[t].src].tables;

        if (src == NULL) {
            src = (u_char **) trv_pcalloc(cf->pool, sizeof(u_char *) *
                                                        mcf->charsets.nelts);
            if (src == NULL) {
                return TRV_ERROR;
            }

            charset[tables[t].src].tables = src;
        }

        dst = charset[tables[t].dst].tables;

        if (dst == NULL) {
            dst = (u_char **) trv_pcalloc(cf->pool, sizeof(u_char *) *
                                                        mcf->charsets.nelts);
            if (dst == NULL) {
                return TRV_ERROR;
            }

            charset[tables[t].dst].tables = dst;
        }

        src[tables[t].dst] = tables[t].src2dst;
        dst[tables[t].src] = tables[t].dst2src;
    }

    // Puts this module's filters in front of those installed so far. The saved pointers are where
    // they hand over, so they have to be taken before the top is replaced.
    trv_http_next_header_filter = trv_http_top_header_filter;
    trv_http_top_header_filter = trv_http_charset_header_filter;

    trv_http_next_body_filter = trv_http_top_body_filter;
    trv_http_top_body_filter = trv_http_charset_body_filter;

    return TRV_OK;
}

/* the header filter */

static trv_int_t
trv_http_get_charset(trv_http_request_t *r, trv_str_t *name)
{
    trv_uint_t i, n;
    trv_http_charset_t *charset;
    trv_http_charset_main_conf_t *mcf;

    mcf = (trv_http_charset_main_conf_t *) trv_http_get_module_main_conf(
        r, trv_http_charset_filter_module);

    charset = (trv_http_charset_t *) mcf->charsets.elts;
    n = mcf->charsets.nelts;

    for (i = 0; i < n; i++) {
        if (charset[i].name.len != name->len) {
            continue;
        }

        if (trv_strncasecmp(charset[i].name.data, name->data, name->len) == 0) {
            return i;
        }
    }

    // This is not an error: the caller still has the name and can compare or log it.
    return TRV_HTTP_NO_CHARSET;
}

/* a configured charset: an index, or a variable evaluated by name */
static trv_int_t
trv_http_charset_value(trv_http_request_t *r, trv_int_t charset,
                       trv_str_t *name)
{
    trv_http_variable_value_t *vv;
    trv_http_charset_t *charsets;
    trv_http_charset_main_conf_t *mcf;

    // Negative values such as TRV_HTTP_CHARSET_OFF must be sorted out by the caller, since they
    // would pass this test and read before the start of the array.
    if (charset < TRV_HTTP_CHARSET_VAR) {
        mcf = (trv_http_charset_main_conf_t *) trv_http_get_module_main_conf(
            r, trv_http_charset_filter_module);
        charsets = (trv_http_charset_t *) mcf->charsets.elts;
        *name = charsets[charset].name;
        return charset;
    }

    vv = trv_http_get_indexed_variable(r, charset - TRV_HTTP_CHARSET_VAR);

    // A variable without a value is an error that ends the header filter, unlike an unknown
    // charset name, which gives TRV_HTTP_NO_CHARSET.
    if (vv == NULL || vv->not_found) {
        return TRV_ERROR;
    }

    name->len = vv->len;
    name->data = vv->data;

    return trv_http_get_charset(r, name);
}

static void
trv_http_set_charset(trv_http_request_t *r, trv_str_t *charset)
{
    // A subrequest's body becomes part of the main response, and the charset is named in the main
    // header alone.
    if (r != r->main) {
        return;
    }

    if (r->headers_out.status == TRV_HTTP_MOVED_PERMANENTLY ||
        r->headers_out.status == TRV_HTTP_MOVED_TEMPORARILY) {
        /* a redirect's body is the server's own short page */
        r->headers_out.charset.len = 0;
        return;
    }

    r->headers_out.charset = *charset;
}

static trv_int_t
trv_http_destination_charset(trv_http_request_t *r, trv_str_t *name)
{
    trv_int_t charset;
    trv_http_charset_loc_conf_t *mlcf;

    // TRV_DECLINED tells the caller to leave the response as it is. Of the tests that follow, the
    // override set on the response itself comes before the location's settings.
    if (r->headers_out.content_type.len == 0) {
        return TRV_DECLINED;
    }

    if (r->headers_out.override_charset &&
        r->headers_out.override_charset->len) {
        *name = *r->headers_out.override_charset;

        charset = trv_http_get_charset(r, name);

        if (charset == TRV_HTTP_NO_CHARSET) {
            trv_log_error(TRV_LOG_ERR, r->connection->log, 0,
                          "unknown charset \"%V\" to override", name);
            return TRV_DECLINED;
        }

        return charset;
    }

    mlcf = (trv_http_charset_loc_conf_t *) trv_http_get_module_loc_conf(
        r, trv_http_charset_filter_module);

    charset = mlcf->charset;

    if (charset == TRV_HTTP_CHARSET_OFF) {
        return TRV_DECLINED;
    }

    if (r->headers_out.charset.len) {
        // A response that already names a charset is changed only with override_charset on, and
        // then whatever its type. The list of types is consulted for responses that name none.
        if (mlcf->override_charset == 0) {
            return TRV_DECLINED;
        }

    } else {
        if (trv_http_test_content_type(r, &mlcf->types) == NULL) {
            return TRV_DECLINED;
        }
    }

    return trv_http_charset_value(r, charset, name);
}

static trv_int_t
trv_http_main_request_charset(trv_http_request_t *r, trv_str_t *src)
{
    trv_int_t charset;
    trv_str_t *main_charset;
    trv_http_charset_ctx_t *ctx;

    // A subrequest is recoded to the charset of the main response. A context found on the main
    // request answers at once; otherwise one is made without a table, which spares later
    // subrequests the lookup and leaves the main body unrecoded.
    ctx = (trv_http_charset_ctx_t *) trv_http_get_module_ctx(
        r->main, trv_http_charset_filter_module);

    if (ctx) {
        *src = ctx->charset_name;
        return ctx->charset;
    }

    main_charset = &r->main->headers_out.charset;

    if (main_charset->len == 0) {
        return TRV_DECLINED;
    }

    ctx = trv_pcalloc_type<trv_http_charset_ctx_t>(r->pool);
    if (ctx == NULL) {
        return TRV_ERROR;
    }

    trv_http_set_ctx(r->main, ctx, trv_http_charset_filter_module);

    charset = trv_http_get_charset(r, main_charset);

    ctx->charset = charset;
    ctx->charset_name = *main_charset;
    *src = *main_charset;

    return charset;
}

static trv_int_t
trv_http_source_charset(trv_http_request_t *r, trv_str_t *name)
{
    trv_int_t charset;
    trv_http_charset_loc_conf_t *lcf;

    // A charset named by the response itself goes before the configured source_charset.
    if (r->headers_out.charset.len) {
        *name = r->headers_out.charset;
        return trv_http_get_charset(r, name);
    }

    lcf = (trv_http_charset_loc_conf_t *) trv_http_get_module_loc_conf(
        r, trv_http_charset_filter_module);

    charset = lcf->source_charset;

    if (charset == TRV_HTTP_CHARSET_OFF) {
        name->len = 0;
        return charset;
    }

    return trv_http_charset_value(r, charset, name);
}

static trv_int_t trv_http_charset_header_work(trv_http_request_t *r);

/*
 * A slice after the first of a sliced response goes on with the main
 * request's recoding, or goes out as it is where the main request's does.
 * A recoding that changes lengths leaves the slice without its length, so
 * that the client's range is not cut out of it again.
 */
static __attribute__((noinline)) trv_int_t
trv_http_charset_later_slice(trv_http_request_t *r)
{
    trv_http_charset_ctx_t *ctx;

    ctx = (trv_http_charset_ctx_t *) trv_http_get_module_ctx(
        r->main, trv_http_charset_filter_module);

    if (ctx && ctx->table && ctx->sliced) {
        // The slice gets the main request's context itself, not a copy, so that held bytes and the
        // buffer lists go on from one slice to the next.
        trv_http_set_ctx(r, ctx, trv_http_charset_filter_module);

        r->filter_need_in_memory = 1;
        r->filter_need_temporary = 1;

        if (ctx->to_utf8 || ctx->from_utf8) {
            trv_http_clear_content_length(r);
        }
    }

    return trv_http_next_header_filter(r);
}

/*
 * A main request in a location that converts nothing (the usual case)
 * passes on at once, as the destination charset would let it; the rest is
 * done out of line.
 */
trv_int_t
trv_http_charset_header_filter(trv_http_request_t *r)
{
    trv_http_charset_loc_conf_t *mlcf;

    // These tests repeat the first ones of trv_http_destination_charset and have to stay in step
    // with them: a response passed on here gets neither a charset nor a recoding.
    if (r == r->main) {
        if (r->headers_out.content_type.len == 0) {
            return trv_http_next_header_filter(r);
        }

        mlcf = (trv_http_charset_loc_conf_t *) trv_http_get_module_loc_conf(
            r, trv_http_charset_filter_module);

        if (mlcf->charset == TRV_HTTP_CHARSET_OFF &&
            (r->headers_out.override_charset == NULL ||
             r->headers_out.override_charset->len == 0)) {
            return trv_http_next_header_filter(r);
        }
    }

    return trv_http_charset_header_work(r);
}

__attribute__((noinline)) static trv_int_t
trv_http_charset_header_work(trv_http_request_t *r)
{
    trv_int_t charset, source_charset;
    trv_str_t dst, src;
    trv_http_charset_t *charsets;
    trv_http_charset_ctx_t *ctx;
    trv_http_charset_main_conf_t *mcf;

    if (r == r->main) {
        charset = trv_http_destination_charset(r, &dst);

    } else if (trv_http_slice_in_slices(r)) {
        return trv_http_charset_later_slice(r);

    } else {
        charset = trv_http_main_request_charset(r, &dst);
    }

    if (charset == TRV_ERROR) {
        return TRV_ERROR;
    }

    if (charset == TRV_DECLINED) {
        return trv_http_next_header_filter(r);
    }

    /* charset: charset index or TRV_HTTP_NO_CHARSET */

    source_charset = trv_http_source_charset(r, &src);

    if (source_charset == TRV_ERROR) {
        return TRV_ERROR;
    }

    /*
     * source_charset: charset index, TRV_HTTP_NO_CHARSET,
     *                 or TRV_HTTP_CHARSET_OFF
     */

    if (source_charset == TRV_HTTP_CHARSET_OFF) {
        // The present charset is unknown, so the response is only labelled; its bytes are not
        // touched.
        trv_http_set_charset(r, &dst);
        return trv_http_next_header_filter(r);
    }

    if (charset == TRV_HTTP_NO_CHARSET ||
        source_charset == TRV_HTTP_NO_CHARSET) {
        // A charset that is not configured has no index to compare, so the names are compared
        // instead. The length test comes first to keep the comparison inside src.
        if (source_charset != charset || src.len < dst.len ||
            trv_strncasecmp(dst.data, src.data, dst.len) != 0) {
            goto no_charset_map;
        }

        trv_http_set_charset(r, &dst);
        return trv_http_next_header_filter(r);
    }

    if (source_charset == charset) {
        r->headers_out.content_type.len = r->headers_out.content_type_len;

        trv_http_set_charset(r, &dst);
        return trv_http_next_header_filter(r);
    }

    /* source_charset != charset */

    if (r->headers_out.content_encoding &&
        r->headers_out.content_encoding->value.len) {
        // An encoded body, such as a compressed one, is not text in the source charset, and a
        // table applied to its bytes would ruin it.
        return trv_http_next_header_filter(r);
    }

    mcf = (trv_http_charset_main_conf_t *) trv_http_get_module_main_conf(
        r, trv_http_charset_filter_module);
    charsets = (trv_http_charset_t *) mcf->charsets.elts;

    // A null row means that the source charset is in no map, a null slot that this pair is in
    // none. Pairs that come from variables or from the response itself were not checked at
    // configuration time and are caught here.
    if (charsets[source_charset].tables == NULL ||
        charsets[source_charset].tables[charset] == NULL) {
        goto no_charset_map;
    }

    /* slices that begin inside the resource: a recoding that changes
       lengths cannot give the client's range, which goes out as it is */
    if (r == r->main && r->headers_out.content_offset != 0 &&
        (charsets[source_charset].utf8 || charsets[charset].utf8) &&
        trv_http_slice_in_slices(r)) {
        return trv_http_next_header_filter(r);
    }

    r->headers_out.content_type.len = r->headers_out.content_type_len;

    trv_http_set_charset(r, &dst);

    ctx = (trv_http_charset_ctx_t *) trv_http_get_module_ctx(
        r, trv_http_charset_filter_module);

    // A context that is already there is filled in rather than replaced, because other requests
    // may have been given its charset.
    if (ctx == NULL) {
        ctx = trv_pcalloc_type<trv_http_charset_ctx_t>(r->pool);
        if (ctx == NULL) {
            return TRV_ERROR;
        }

        trv_http_set_ctx(r, ctx, trv_http_charset_filter_module);
    }

    ctx->table = charsets[source_charset].tables[charset];
    ctx->charset = charset;
    ctx->charset_name = charsets[charset].name;
    ctx->length = charsets[charset].length;
    ctx->from_utf8 = charsets[source_charset].utf8;
    ctx->to_utf8 = charsets[charset].utf8;
    ctx->sliced = r == r->main && trv_http_slice_in_slices(r);

    r->filter_need_in_memory = 1;

    // With UTF-8 on either side the new length is not known before the body is recoded, so the
    // main response loses its Content-Length. The other branch asks for writable buffers, as
    // single-byte recoding overwrites them in place; a subrequest takes it with UTF-8 too.
    if ((ctx->to_utf8 || ctx->from_utf8) && r == r->main) {
        trv_http_clear_content_length(r);

    } else {
        r->filter_need_temporary = 1;
    }

    return trv_http_next_header_filter(r);

no_charset_map:

    trv_log_error(TRV_LOG_ERR, r->connection->log, 0,
                  "no \"charset_map\" between the charsets \"%V\" and \"%V\"",
                  &src, &dst);

    return trv_http_next_header_filter(r);
}

/* the body filter */

static trv_chain_t *
trv_http_charset_get_buf(trv_pool_t *pool, trv_http_charset_ctx_t *ctx)
{
    trv_chain_t *cl;

    // Buffers from here have no memory of their own, and their start stays null;
    // trv_http_charset_recode_body sorts finished buffers by that. Clearing the shadow is enough
    // on reuse, since trv_http_charset_skip_run sets positions and memory flags anew.
    cl = ctx->free_bufs;

    if (cl) {
        ctx->free_bufs = cl->next;
        cl->buf->shadow = NULL;
        cl->next = NULL;
        return cl;
    }

    cl = trv_alloc_chain_link(pool);
    if (cl == NULL) {
        return NULL;
    }

    cl->buf = trv_calloc_buf(pool);
    if (cl->buf == NULL) {
        return NULL;
    }

    cl->next = NULL;
    cl->buf->tag = (trv_buf_tag_t) &trv_http_charset_filter_module;

    return cl;
}

/* a buffer with room for size bytes, reused when one is free */
static trv_chain_t *
trv_http_charset_get_buffer(trv_pool_t *pool, trv_http_charset_ctx_t *ctx,
                            size_t size)
{
    trv_buf_t *b;
    trv_chain_t *cl, **ll;

    for (ll = &ctx->free_buffers, cl = ctx->free_buffers; cl;
         ll = &cl->next, cl = cl->next) {
        b = cl->buf;

        // The first buffer that is large enough is taken. Smaller ones stay in the list for a
        // later call.
        if ((size_t) (b->end - b->start) >= size) {
            *ll = cl->next;
            cl->next = NULL;

            // Marks of the previous use have to go: trv_http_charset_stand_for may have set
            // last_buf or flush, and a stale last_buf would end the response too early.
            b->pos = b->start;
            b->last = b->start;
            b->temporary = 1;
            b->sync = 0;
            b->flush = 0;
            b->last_buf = 0;
            b->last_in_chain = 0;
            b->recycled = 0;
            b->shadow = NULL;

            return cl;
        }
    }

    cl = trv_alloc_chain_link(pool);
    if (cl == NULL) {
        return NULL;
    }

    cl->buf = trv_create_temp_buf(pool, size);
    if (cl->buf == NULL) {
        return NULL;
    }

    cl->next = NULL;
    cl->buf->temporary = 1;
    cl->buf->tag = (trv_buf_tag_t) &trv_http_charset_filter_module;

    return cl;
}

/* the unchanged run before src: a long one goes on by reference (and
   recoding starts at src), a short one is recoded again with the rest */
static trv_int_t
trv_http_charset_skip_run(trv_pool_t *pool, trv_buf_t *buf,
                          trv_http_charset_ctx_t *ctx, u_char **src,
                          trv_chain_t ***ll, size_t *size)
{
    size_t len;
    trv_buf_t *b;
    trv_chain_t *cl;

    len = *src - buf->pos;

    // Example: after 100 unchanged bytes src goes back to the start and size is 100; after 600
    // they leave as a piece of their own, src stays and size is 0. The caller then adds its
    // estimate from src on, so a short run is counted twice, which just makes the buffer larger.
    if (len <= TRV_HTTP_CHARSET_RUN) {
        *src = buf->pos;
        *size = len;
        return TRV_OK;
    }

    cl = trv_http_charset_get_buf(pool, ctx);
    if (cl == NULL) {
        return TRV_ERROR;
    }

    b = cl->buf;

    // The piece points into the input's memory and so takes the flags that describe it. It gets no
    // shadow and no last_buf: the callers append a further piece for the same input, and that one
    // carries them.
    b->temporary = buf->temporary;
    b->memory = buf->memory;
    b->mmap = buf->mmap;
    b->flush = buf->flush;

    b->pos = buf->pos;
    b->last = *src;

    **ll = cl;
    *ll = &cl->next;

    *size = 0;

    return TRV_OK;
}

static trv_uint_t
trv_http_charset_recode(trv_buf_t *b, u_char *table)
{
    u_char *p, *last;

    last = b->last;

    // Looks for the first byte that changes before anything is written, so a buffer with nothing
    // to recode stays untouched. The in-place path in trv_http_charset_recode_body needs this for
    // buffers that are not temporary.
    for (p = b->pos; p < last; p++) {

        if (*p != table[*p]) {
            goto recode;
        }
    }

    return 0;

recode:

    do {
        if (*p != table[*p]) {
            *p = table[*p];
        }

        p++;

    } while (p < last);

    // The memory no longer matches the file, so the buffer must not be sent from the file any
    // more.
    b->in_file = 0;

    return 1;
}

/* an input buffer that goes on as it is */
static trv_chain_t *
trv_http_charset_as_is(trv_pool_t *pool, trv_buf_t *buf)
{
    trv_chain_t *out;

    out = trv_alloc_chain_link(pool);
    if (out == NULL) {
        return NULL;
    }

    // The buffer keeps its own tag, and by that trv_http_charset_recode_body later knows not to
    // put it into a free list.
    out->buf = buf;
    out->next = NULL;

    return out;
}

/* the last piece made from an input buffer stands for it downstream */
static void
trv_http_charset_stand_for(trv_buf_t *b, trv_buf_t *buf)
{
    // On an earlier piece these marks would announce the end before the last bytes. The shadow
    // lets the input be marked as used once this piece has gone out.
    b->last_buf = buf->last_buf;
    b->last_in_chain = buf->last_in_chain;
    b->flush = buf->flush;
    b->recycled = buf->recycled;

    b->shadow = buf;
}

/* whether a buffer that must not be written into (the memory of a
   configured text, a mapped file) has a byte to recode */
static trv_uint_t
trv_http_charset_need_copy(trv_chain_t *in, u_char *table)
{
    u_char *p;
    trv_buf_t *b;
    trv_chain_t *cl;

    for (cl = in; cl; cl = cl->next) {
        b = cl->buf;

        // A temporary buffer can be recoded in place, so its content does not matter here.
        if (b->temporary) {
            continue;
        }

        for (p = b->pos; p < b->last; p++) {
            if (*p != table[*p]) {
                return 1;
            }
        }
    }

    return 0;
}

/* single-byte recoding of one input buffer: a temporary buffer is recoded
   in place, any other one into a new buffer that has the input as its
   shadow */
static trv_chain_t *
trv_http_charset_recode_copy(trv_pool_t *pool, trv_buf_t *buf,
                             trv_http_charset_ctx_t *ctx)
{
    size_t size;
    u_char *src, *dst, *table;
    trv_buf_t *b;
    trv_chain_t *out, *cl, **ll;

    table = ctx->table;

    for (src = buf->pos; src < buf->last; src++) {
        if (*src != table[*src]) {
            goto recode;
        }
    }

    goto pass;

recode:

    if (buf->temporary) {
        (void) trv_http_charset_recode(buf, table);
        goto pass;
    }

    out = NULL;
    ll = &out;

    // The unchanged bytes found by the scan are dealt with first; src and size come back set for
    // the part that still has to be written.
    if (trv_http_charset_skip_run(pool, buf, ctx, &src, &ll, &size) != TRV_OK) {
        return NULL;
    }

    size += buf->last - src;

    cl = trv_http_charset_get_buffer(pool, ctx, size);
    if (cl == NULL) {
        return NULL;
    }

    *ll = cl;

    b = cl->buf;
    dst = b->pos;

    while (src < buf->last) {
        *dst++ = table[*src++];
    }

    b->last = dst;

    trv_http_charset_stand_for(b, buf);

    return out;

pass:

    return trv_http_charset_as_is(pool, buf);
}

/* the output for one input buffer: recoded bytes, with the input as the
   shadow of the last piece */
static trv_chain_t *
trv_http_charset_recode_to_utf8(trv_pool_t *pool, trv_buf_t *buf,
                                trv_http_charset_ctx_t *ctx)
{
    size_t len, size;
    u_char c, *p, *src, *dst, *table;
    trv_buf_t *b;
    trv_chain_t *out, *cl, **ll;

    table = ctx->table;

    /* a byte passes through only when its entry is that very byte: an
       unmapped byte has the entry "?" and must be replaced */
    for (src = buf->pos; src < buf->last; src++) {
        // Example: E0 with the entry 2, D0, AE starts the recoding, while 41 with the entry 1, 41
        // passes.
        p = &table[*src * 4];
        if (p[0] != 1 || p[1] != *src) {
            goto recode;
        }
    }

    return trv_http_charset_as_is(pool, buf);

recode:

    out = NULL;
    ll = &out;

    if (trv_http_charset_skip_run(pool, buf, ctx, &src, &ll, &size) != TRV_OK) {
        return NULL;
    }

    /* every entry is at most 3 bytes */
    size += (buf->last - src) * 3;

    cl = trv_http_charset_get_buffer(pool, ctx, size);
    if (cl == NULL) {
        return NULL;
    }

    *ll = cl;

    b = cl->buf;
    dst = b->pos;

    while (src < buf->last) {
        c = *src++;
        p = &table[c * 4];
        len = *p++;

        while (len--) {
            *dst++ = *p++;
        }
    }

    b->last = dst;

    trv_http_charset_stand_for(b, buf);

    return out;
}

/* one character at p (at most n bytes) from UTF-8 into dst; *p advances */
static u_char *
trv_http_charset_from_utf8_char(u_char *dst, u_char **p, size_t n,
                                u_char *table)
{
    u_char *start, *page;
    uint32_t c;

    start = *p;
    c = trv_utf8_decode(p, n);

    if (c > 0x10ffff) {
        /* one '?' for a lead byte and its continuation bytes; a byte
           that begins a character of its own is kept for the next one.
           A byte that cannot lead (a stray continuation byte, C0, C1,
           F8 and above) is a '?' alone: it is never held over at the end
           of a buffer, so the bytes after it must not depend on where
           the buffer ends */
        size_t size;

        /* no further than the length that the lead byte announces, the
           length up to which the end of a buffer holds bytes over */
        size = *start >= 0xf0 ? 4 : *start >= 0xe0 ? 3 : 2;

        *p = start + 1;

        // Example: in E2 82 41 the loop stops before 41, which does not continue the character.
        // The output gets one "?" and 41 is read as "A" next.
        while (*start >= 0xc2 && *start < 0xf8
               && *p < start + n && *p < start + size && (**p & 0xc0) == 0x80)
        {
            (*p)++;
        }

        *dst++ = '?';
        return dst;
    }

    // Code points above 0xffff have no page and go straight to the reference. So does one whose
    // page is null or has a zero for it: 20AC without an entry becomes "&#8364;".
    if (c <= 0xffff) {
        page = ((u_char **) table)[c >> 8];

        if (page && page[c & 0xff]) {
            *dst++ = page[c & 0xff];
            return dst;
        }
    }

    return trv_sprintf(dst, "&#%uD;", c);
}

/* the length of an incomplete sequence ending the n bytes at p, else 0:
   a byte after the lead byte that does not continue it makes the lead
   byte invalid rather than a sequence to wait for */
static size_t
trv_http_charset_incomplete(u_char *p, size_t n)
{
    size_t i;
    u_char *q;

    // A copy of the pointer is decoded, so the caller's position does not move. For E2 82 the
    // result is 2, the number of bytes to hold; for E2 41 it is 0, because 41 cannot continue E2.
    q = p;

    if (trv_utf8_decode(&q, n) != TRV_UTF8_INCOMPLETE) {
        return 0;
    }

    for (i = 1; i < n; i++) {
        if ((p[i] & 0xc0) != 0x80) {
            return 0;
        }
    }

    return n;
}

static trv_chain_t *
trv_http_charset_recode_from_utf8(trv_pool_t *pool, trv_buf_t *buf,
                                  trv_http_charset_ctx_t *ctx)
{
    size_t len, size, n, held;
    u_char *src, *dst, *table, *q, tmp[8];
    trv_buf_t *b;
    trv_uint_t last;
    trv_chain_t *out, *cl, **ll;

    table = ctx->table;
    src = buf->pos;

    /* no more bytes follow: a sequence cut short is a '?' */
    last = buf->last_buf || (buf->last_in_chain && !ctx->sliced);

    // With bytes held the scan is skipped and src stays at the start. trv_http_charset_skip_run
    // then finds an empty run, so nothing is sent ahead of the held character.
    if (ctx->saved_len == 0) {
        for (/* void */; src < buf->last; src++) {
            if (*src >= 0x80) {
                goto recode;
            }
        }

        return trv_http_charset_as_is(pool, buf);
    }

recode:

    out = NULL;
    ll = &out;

    if (trv_http_charset_skip_run(pool, buf, ctx, &src, &ll, &size) != TRV_OK) {
        return NULL;
    }

    /* a character takes at most 10 bytes ("&#1114111;"), at least one
       input byte; the held bytes add one character */
    size += (buf->last - src) * 10 + 10;

    cl = trv_http_charset_get_buffer(pool, ctx, size);
    if (cl == NULL) {
        return NULL;
    }

    *ll = cl;

    b = cl->buf;
    dst = b->pos;

    if (ctx->saved_len) {
        /* the held bytes with the first bytes of this buffer */
        held = ctx->saved_len;
        // tmp takes up to 4 bytes in all, the longest a character can be. With E2 82 held and AC
        // 41 arriving it becomes E2 82 AC 41.
        n = trv_min((size_t) (buf->last - src), 4 - held);

        trv_memcpy(tmp, ctx->saved, held);

        if (n) {
            trv_memcpy(tmp + held, src, n);
        }

        q = tmp;

        // Runs until the held bytes are used up; characters that begin in the new bytes are left
        // to the main loop.
        while (q < tmp + held) {
            if (*q < 0x80) {
                *dst++ = *q++;
                continue;
            }

            // Waiting makes sense only if more input can come and tmp has taken in the whole of
            // this buffer. Very small buffers may lead here repeatedly: with E2 held and 82
            // arriving alone, E2 82 is held next.
            if (!last && trv_http_charset_incomplete(q, tmp + held + n - q) &&
                tmp + held + n - q < 4 && src + n == buf->last) {
                /* still incomplete: hold it all for the next buffer */
                len = tmp + held + n - q;
                trv_memmove(ctx->saved, q, len);
                ctx->saved_len = len;
                src = buf->last;
                goto done;
            }

            dst = trv_http_charset_from_utf8_char(dst, &q, tmp + held + n - q,
                                                  table);
        }

        // Steps over the new bytes that completed held characters. For E2 82 AC 41 with two bytes
        // held, q stands after AC, so src moves by 3 - 2 = 1 and the main loop goes on at 41.
        src += q - (tmp + held);
        ctx->saved_len = 0;
    }

    while (src < buf->last) {

        if (*src < 0x80) {
            *dst++ = *src++;
            continue;
        }

        // At the end of the body nothing is held back, and an unfinished character becomes "?".
        // Elsewhere up to three bytes at the end of the buffer wait in saved for the next one.
        len = last ? 0 : trv_http_charset_incomplete(src, buf->last - src);

        if (len && len < 4) {
            trv_memcpy(ctx->saved, src, len);
            ctx->saved_len = len;
            break;
        }

        dst =
            trv_http_charset_from_utf8_char(dst, &src, buf->last - src, table);
    }

done:

    b->last = dst;

    // The input has gone into saved without giving any output. Marked as sync, the empty buffer
    // does not pass for one with data, and it can still carry the input's flush and last marks.
    if (b->last == b->pos) {
        b->temporary = 0;
        b->sync = 1;
    }

    trv_http_charset_stand_for(b, buf);

    return out;
}

/* the body of a response that is recoded */
static __attribute__((noinline)) trv_int_t
trv_http_charset_recode_body(trv_http_request_t *r, trv_chain_t *in,
                             trv_http_charset_ctx_t *ctx)
{
    trv_int_t rc;
    trv_buf_t *b;
    trv_chain_t *cl, *out, **ll;

    // New pieces are needed when lengths may change or when a buffer that must not be written to
    // has bytes to recode. This path is also taken while earlier output is busy, because the
    // in-place path below does not look after the busy list.
    if ((ctx->to_utf8 || ctx->from_utf8) || ctx->busy ||
        trv_http_charset_need_copy(in, ctx->table)) {

        out = NULL;
        ll = &out;

        for (cl = in; cl; cl = cl->next) {
            b = cl->buf;

            // A buffer without bytes goes on for the sake of its flags. The exception is an end
            // mark while bytes are held: that buffer goes through
            // trv_http_charset_recode_from_utf8, which decides whether they become "?" or wait on.
            if (trv_buf_size(b) == 0 &&
                !(ctx->saved_len && (b->last_buf || b->last_in_chain))) {

                *ll = trv_alloc_chain_link(r->pool);
                if (*ll == NULL) {
                    return TRV_ERROR;
                }

                (*ll)->buf = b;
                (*ll)->next = NULL;

                ll = &(*ll)->next;

                continue;
            }

            if (ctx->to_utf8) {
                *ll = trv_http_charset_recode_to_utf8(r->pool, b, ctx);

            } else if (ctx->from_utf8) {
                *ll = trv_http_charset_recode_from_utf8(r->pool, b, ctx);

            } else {
                *ll = trv_http_charset_recode_copy(r->pool, b, ctx);
            }

            if (*ll == NULL) {
                return TRV_ERROR;
            }

            // One input buffer may have given two pieces, so ll moves to the end of what was
            // added.
            while (*ll) {
                ll = &(*ll)->next;
            }
        }

        // The result is returned only after the bookkeeping below, since output that was not sent
        // in full has to be remembered in busy whatever the result.
        rc = trv_http_next_body_filter(r, out);

        if (out) {
            if (ctx->busy == NULL) {
                ctx->busy = out;

            } else {
                for (cl = ctx->busy; cl->next; cl = cl->next) { /* void */
                }

                cl->next = out;
            }
        }

        while (ctx->busy) {

            cl = ctx->busy;
            b = cl->buf;

            // Buffers are released from the front, and the first one with bytes left stops the
            // loop. A piece sent by reference is thus out before the input it points into is
            // marked as used.
            if (trv_buf_size(b) != 0) {
                break;
            }

            ctx->busy = cl->next;

            // This buffer was passed on as it came and belongs to another module; just its link
            // leaves the list.
            if (b->tag != (trv_buf_tag_t) &trv_http_charset_filter_module) {
                continue;
            }

            // Tells the supplier of the input that its bytes are used up. This must not happen
            // earlier, as the supplier could fill the memory again while a piece still refers to
            // it.
            if (b->shadow) {
                b->shadow->pos = b->shadow->last;
            }

            /*
             * A piece that went out empty (a held character was all its
             * input made) may still sit in a later filter's chain, where
             * filling it again would put bytes behind that filter's back:
             * it is not used again.
             */
            if (b->start ? b->last == b->start : b->pos == NULL) {
                continue;
            }

            // start is set for a buffer with memory of its own and null for one that refers to the
            // input's, so each goes back to the list from which its kind is taken.
            if (b->start) {
                cl->next = ctx->free_buffers;
                ctx->free_buffers = cl;
                continue;
            }

            cl->next = ctx->free_bufs;
            ctx->free_bufs = cl;
        }

        return rc;
    }

    // trv_http_charset_need_copy has found no byte to change in buffers that are not temporary, so
    // this loop writes into temporary ones alone. Input buffers go on themselves, and nothing has
    // to be tracked in busy.
    for (cl = in; cl; cl = cl->next) {
        (void) trv_http_charset_recode(cl->buf, ctx->table);
    }

    return trv_http_next_body_filter(r, in);
}

trv_int_t
trv_http_charset_body_filter(trv_http_request_t *r, trv_chain_t *in)
{
    trv_http_charset_ctx_t *ctx;

    ctx = (trv_http_charset_ctx_t *) trv_http_get_module_ctx(
        r, trv_http_charset_filter_module);

    if (ctx == NULL || ctx->table == NULL) {
        return trv_http_next_body_filter(r, in);
    }

    return trv_http_charset_recode_body(r, in, ctx);
}
