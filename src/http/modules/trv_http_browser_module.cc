/*
 * Sorts a request into one of two classes, modern or ancient, from its User-Agent text and offers
 * the answer as variables. At configuration time the directive handlers turn names and versions
 * into list entries; the merge step lets a level without settings of its own take its parent's,
 * adds the Opera guard and sorts the list. At request time a variable handler calls
 * trv_http_browser, which walks that list in order and lets the first entry that finds a version
 * decide. Versions are compared as single integers, so the directive parser and the header parser
 * have to scale them alike.
 */
#include "trv_config.h"
#include "trv_core.h"
#include "trv_http.h"

/*
 * $modern_browser, $ancient_browser and $msie: the User-Agent header judged
 * against minimum versions of known browsers and against texts that mark
 * ancient ones.
 */

typedef struct {
    // browser is the word written in the directive, name the text searched for in the header. The
    // search begins at skip, and add leads from the start of the found text to its version. Both
    // arrays are read as C strings and need room for the terminating zero: "Konqueror/" takes 11
    // of the 12 bytes.
    u_char browser[12];
    size_t skip;
    size_t add;
    u_char name[12];
} trv_http_modern_browser_mask_t;

typedef struct {
    // The lowest version that counts as modern, in scaled form: 5.5 is 5 * 1000000 + 5 * 10000 =
    // 5050000. The other fields are copied from the mask, so a request does not need the mask
    // table.
    trv_uint_t version;
    size_t skip;
    size_t add;
    u_char name[12];
} trv_http_modern_browser_t;

typedef struct {
    // Null lists, null values and clear bits mean that nothing was given at this level; the merge
    // decides by them what to inherit. After a merge several levels may point at the same array.
    trv_array_t *modern_browsers;  /* trv_http_modern_browser_t */
    trv_array_t *ancient_browsers; /* trv_str_t */
    trv_http_variable_value_t *modern_browser_value;
    trv_http_variable_value_t *ancient_browser_value;

    unsigned modern_unlisted_browsers : 1;
    unsigned netscape4 : 1;
} trv_http_browser_conf_t;

// Used both as the result of trv_http_browser and as the data of the variables, so that
// trv_http_browser_variable can compare the two.
#define TRV_HTTP_MODERN_BROWSER 0
#define TRV_HTTP_ANCIENT_BROWSER 1

/* a version no Opera reaches: Opera is never taken for another browser */
#define TRV_HTTP_BROWSER_OPERA_NEVER 4001000000u

// The order of this table is the order of the checks, because the merge sorts a list by the mask
// index of its entries. The guard also counts on Opera having index 0, so a new mask belongs after
// it. The texts in name have to differ, as they lead back from an entry to its mask.
static trv_http_modern_browser_mask_t trv_http_modern_browser_masks[] = {

    /* Opera's User-Agent may also contain "MSIE": it must be checked first */

    {"opera", 0, sizeof("Opera ") - 1, "Opera"},

    {"msie", sizeof("Mozilla/4.0 (compatible; ") - 1, sizeof("MSIE ") - 1,
     "MSIE "},

    {"gecko", sizeof("Mozilla/5.0 (") - 1, sizeof("rv:") - 1, "rv:"},

    {"safari", sizeof("Mozilla/5.0 (") - 1, sizeof("Safari/") - 1, "Safari/"},

    {"konqueror", sizeof("Mozilla/5.0 (compatible; ") - 1,
     sizeof("Konqueror/") - 1, "Konqueror/"}};

#define TRV_HTTP_BROWSER_MASKS                                                 \
    (sizeof(trv_http_modern_browser_masks) /                                   \
     sizeof(trv_http_modern_browser_masks[0]))

static trv_int_t trv_http_browser_add_variables(trv_conf_t *cf);
static void *trv_http_browser_create_conf(trv_conf_t *cf);
static char *trv_http_browser_merge_conf(trv_conf_t *cf, void *parent,
                                         void *child);
static trv_int_t trv_http_modern_browser_sort(const void *one, const void *two);
static char *trv_http_modern_browser(trv_conf_t *cf, trv_command_t *cmd,
                                     void *conf);
static char *trv_http_ancient_browser(trv_conf_t *cf, trv_command_t *cmd,
                                      void *conf);
static char *trv_http_modern_browser_value(trv_conf_t *cf, trv_command_t *cmd,
                                           void *conf);
static char *trv_http_ancient_browser_value(trv_conf_t *cf, trv_command_t *cmd,
                                            void *conf);

static trv_command_t trv_http_browser_commands[] = {

    {trv_string("modern_browser"),
     TRV_HTTP_MAIN_CONF | TRV_HTTP_SRV_CONF | TRV_HTTP_LOC_CONF |
         TRV_CONF_TAKE12,
     trv_http_modern_browser, TRV_HTTP_LOC_CONF_OFFSET, 0, NULL},

    {trv_string("ancient_browser"),
     TRV_HTTP_MAIN_CONF | TRV_HTTP_SRV_CONF | TRV_HTTP_LOC_CONF |
         TRV_CONF_1MORE,
     trv_http_ancient_browser, TRV_HTTP_LOC_CONF_OFFSET, 0, NULL},

    {trv_string("modern_browser_value"),
     TRV_HTTP_MAIN_CONF | TRV_HTTP_SRV_CONF | TRV_HTTP_LOC_CONF |
         TRV_CONF_TAKE1,
     trv_http_modern_browser_value, TRV_HTTP_LOC_CONF_OFFSET, 0, NULL},

    {trv_string("ancient_browser_value"),
     TRV_HTTP_MAIN_CONF | TRV_HTTP_SRV_CONF | TRV_HTTP_LOC_CONF |
         TRV_CONF_TAKE1,
     trv_http_ancient_browser_value, TRV_HTTP_LOC_CONF_OFFSET, 0, NULL},

    trv_null_command};

static trv_http_module_t trv_http_browser_module_ctx = {
    trv_http_browser_add_variables, /* preconfiguration */
    NULL,                           /* postconfiguration */

    NULL, /* create main configuration */
    NULL, /* init main configuration */

    NULL, /* create server configuration */
    NULL, /* merge server configuration */

    trv_http_browser_create_conf, /* create location configuration */
    trv_http_browser_merge_conf   /* merge location configuration */
};

extern "C" {
trv_int_t trv_http_browser_variable(trv_http_request_t *r,
                                    trv_http_variable_value_t *v,
                                    uintptr_t data);
trv_int_t trv_http_msie_variable(trv_http_request_t *r,
                                 trv_http_variable_value_t *v, uintptr_t data);

trv_module_t trv_http_browser_module = {
    TRV_MODULE_V1,
    &trv_http_browser_module_ctx, /* module context */
    trv_http_browser_commands,    /* module directives */
    TRV_HTTP_MODULE,              /* module type */
    NULL,                         /* init master */
    NULL,                         /* init module */
    NULL,                         /* init process */
    NULL,                         /* init thread */
    NULL,                         /* exit thread */
    NULL,                         /* exit process */
    NULL,                         /* exit master */
    TRV_MODULE_V1_PADDING};
}

// The data column tells the shared handler which of the two answers a variable stands for. An
// empty name ends the loop in trv_http_browser_add_variables.
static trv_http_variable_t trv_http_browsers[] = {

    {trv_string("msie"), NULL, trv_http_msie_variable, 0,
     TRV_HTTP_VAR_CHANGEABLE, 0},

    {trv_string("modern_browser"), NULL, trv_http_browser_variable,
     TRV_HTTP_MODERN_BROWSER, TRV_HTTP_VAR_CHANGEABLE, 0},

    {trv_string("ancient_browser"), NULL, trv_http_browser_variable,
     TRV_HTTP_ANCIENT_BROWSER, TRV_HTTP_VAR_CHANGEABLE, 0},

    trv_http_null_variable};

static trv_http_variable_value_t trv_http_browser_default_value =
    trv_http_variable("1");

/* the first occurrence of a text in [p, last), or null */
static u_char *
trv_http_browser_find(u_char *p, u_char *last, const u_char *text, size_t n)
{
    // p must not lie past last: the difference is cast to size_t, and a negative one would become
    // huge. The callers compare lengths first to keep to this.
    for (/* void */; (size_t) (last - p) >= n; p++) {
        if (p[0] == text[0] && trv_memcmp(p, text, n) == 0) {
            return p;
        }
    }

    return NULL;
}

// The tests run from the particular to the general: the modern list, the netscape4 form, the
// ancient texts, then the default given by the unlisted bit. An entry that finds a version settles
// the matter both ways, so a listed browser that is too old is ancient even where unlisted ones
// are modern.
static trv_uint_t
trv_http_browser(trv_http_request_t *r, trv_http_browser_conf_t *cf)
{
    size_t len;
    u_char *name, *ua, *last, c;
    trv_str_t *ancient;
    trv_uint_t i, version, ver, scale;
    trv_http_modern_browser_t *modern;

    if (r->headers_in.user_agent == NULL) {
        if (cf->modern_unlisted_browsers) {
            return TRV_HTTP_MODERN_BROWSER;
        }

        return TRV_HTTP_ANCIENT_BROWSER;
    }

    ua = r->headers_in.user_agent->value.data;
    len = r->headers_in.user_agent->value.len;
    last = ua + len;

    if (cf->modern_browsers) {
        modern = (trv_http_modern_browser_t *) cf->modern_browsers->elts;

        for (i = 0; i < cf->modern_browsers->nelts; i++) {

            // A header no longer than skip has nothing left to search, and a start beyond its end
            // would break the precondition of trv_http_browser_find.
            if (modern[i].skip >= len) {
                continue;
            }

            name =
                trv_http_browser_find(ua + modern[i].skip, last, modern[i].name,
                                      trv_strlen(modern[i].name));

            if (name == NULL) {
                continue;
            }

            // Nothing is left where the version would begin, so the next entry gets its turn.
            if ((size_t) (last - name) <= modern[i].add) {
                continue;
            }

            name += modern[i].add;

            version = 0;
            ver = 0;
            scale = 1000000;

            while (name < last) {

                c = *name++;

                if (c >= '0' && c <= '9') {
                    ver = ver * 10 + (c - '0');
                    continue;
                }

                if (c == '.') {
                    version += ver * scale;

                    // Later parts can only add to the version, so a larger value is decided
                    // already. With a minimum of 5.5 (5050000), "MSIE 6.0" ends here at 6000000;
                    // an equal value reads on and is settled after the loop.
                    if (version > modern[i].version) {
                        return TRV_HTTP_MODERN_BROWSER;
                    }

                    ver = 0;
                    scale /= 100;
                    continue;
                }

                break;
            }

            version += ver * scale;

            if (version >= modern[i].version) {
                return TRV_HTTP_MODERN_BROWSER;
            }

            // A version that is too low ends the search, and the Opera guard works by this: a
            // header with both "MSIE 6.0" and "Opera 8.50" gives 8500000 against the guard's
            // 4001000000 and does not get to the MSIE entry.
            return TRV_HTTP_ANCIENT_BROWSER;
        }

        // With a list and no "unlisted", a browser that matched nothing is ancient, and the tests
        // below could not change that.
        if (!cf->modern_unlisted_browsers) {
            return TRV_HTTP_ANCIENT_BROWSER;
        }
    }

    // The length is tested first, so that ua[8] is read only in a header that has it.
    if (cf->netscape4) {
        /* "Mozilla/" and a major version from 1 to 4, then more text */
        if (len > 13 &&
            trv_strncmp(ua, "Mozilla/", sizeof("Mozilla/") - 1) == 0 &&
            ua[8] > '0' && ua[8] < '5') {
            return TRV_HTTP_ANCIENT_BROWSER;
        }
    }

    if (cf->ancient_browsers) {
        ancient = (trv_str_t *) cf->ancient_browsers->elts;

        for (i = 0; i < cf->ancient_browsers->nelts; i++) {
            if (len >= ancient[i].len &&
                trv_http_browser_find(ua, last, ancient[i].data,
                                      ancient[i].len) != NULL) {
                return TRV_HTTP_ANCIENT_BROWSER;
            }
        }
    }

    if (cf->modern_unlisted_browsers) {
        return TRV_HTTP_MODERN_BROWSER;
    }

    return TRV_HTTP_ANCIENT_BROWSER;
}

trv_int_t
trv_http_browser_variable(trv_http_request_t *r, trv_http_variable_value_t *v,
                          uintptr_t data)
{
    trv_uint_t rc;
    trv_http_browser_conf_t *cf;

    cf = (trv_http_browser_conf_t *) trv_http_get_module_loc_conf(
        r, trv_http_browser_module);

    rc = trv_http_browser(r, cf);

    // At most one of the two variables gets its configured value for a request; the other becomes
    // null. The pointer needs no test, since the merge falls back to a default value.
    if (data == TRV_HTTP_MODERN_BROWSER && rc == TRV_HTTP_MODERN_BROWSER) {
        *v = *cf->modern_browser_value;
        return TRV_OK;
    }

    if (data == TRV_HTTP_ANCIENT_BROWSER && rc == TRV_HTTP_ANCIENT_BROWSER) {
        *v = *cf->ancient_browser_value;
        return TRV_OK;
    }

    *v = trv_http_variable_null_value;

    return TRV_OK;
}

trv_int_t
trv_http_msie_variable(trv_http_request_t *r, trv_http_variable_value_t *v,
                       uintptr_t data)
{
    (void) data;

    if (r->headers_in.msie) {
        *v = trv_http_variable_true_value;
        return TRV_OK;
    }

    *v = trv_http_variable_null_value;

    return TRV_OK;
}

static trv_int_t
trv_http_browser_add_variables(trv_conf_t *cf)
{
    trv_http_variable_t *var, *v;

    for (v = trv_http_browsers; v->name.len; v++) {

        var = trv_http_add_variable(cf, &v->name, v->flags);
        if (var == NULL) {
            return TRV_ERROR;
        }

        var->get_handler = v->get_handler;
        var->data = v->data;
    }

    return TRV_OK;
}

static void *
trv_http_browser_create_conf(trv_conf_t *cf)
{
    /* lists and values null, bits clear */
    return trv_pcalloc_type<trv_http_browser_conf_t>(cf->pool);
}

/* the mask an entry was made from: its searched text identifies it */
static trv_uint_t
trv_http_modern_browser_mask(const trv_http_modern_browser_t *b)
{
    trv_uint_t n;

    for (n = 0; n < TRV_HTTP_BROWSER_MASKS; n++) {
        if (trv_strcmp(b->name, trv_http_modern_browser_masks[n].name) == 0) {
            return n;
        }
    }

    return n;
}

static trv_int_t
trv_http_modern_browser_sort(const void *one, const void *two)
{
    const trv_http_modern_browser_t *first =
        (const trv_http_modern_browser_t *) one;
    const trv_http_modern_browser_t *second =
        (const trv_http_modern_browser_t *) two;

    // Both indexes become signed before the subtraction, so that a lower first index gives a
    // negative result.
    return (trv_int_t) trv_http_modern_browser_mask(first) -
           (trv_int_t) trv_http_modern_browser_mask(second);
}

static trv_int_t
trv_http_modern_browser_entry(trv_http_modern_browser_t *b, trv_uint_t mask,
                              trv_uint_t version)
{
    b->version = version;
    b->skip = trv_http_modern_browser_masks[mask].skip;
    b->add = trv_http_modern_browser_masks[mask].add;
    trv_memcpy(b->name, trv_http_modern_browser_masks[mask].name,
               sizeof(b->name));

    return TRV_OK;
}

static char *
trv_http_browser_merge_conf(trv_conf_t *cf, void *parent, void *child)
{
    trv_http_browser_conf_t *prev = (trv_http_browser_conf_t *) parent;
    trv_http_browser_conf_t *conf = (trv_http_browser_conf_t *) child;

    trv_uint_t i, n;
    trv_http_modern_browser_t *browsers, *opera;

    (void) cf;

    /*
     * The entries of a list are filled from their masks as they are given;
     * here a list gets its Opera guard and the order of the mask table.
     * Both steps leave a list that already has them unchanged, so a list
     * inherited from a level that is never merged itself is safe too.
     */

    if (conf->modern_browsers == NULL && conf->modern_unlisted_browsers == 0) {
        // The list and the unlisted bit are inherited as a pair: a level that gives either of them
        // takes neither from its parent. The array itself is shared, so what is pushed or sorted
        // below shows at the parent's level as well.
        conf->modern_browsers = prev->modern_browsers;
        conf->modern_unlisted_browsers = prev->modern_unlisted_browsers;
    }

    if (conf->modern_browsers) {
        browsers = (trv_http_modern_browser_t *) conf->modern_browsers->elts;
        n = conf->modern_browsers->nelts;

        for (i = 0; i < n; i++) {
            if (trv_http_modern_browser_mask(&browsers[i]) == 0) {
                break;
            }
        }

        // An Opera entry from the configuration takes the place of the guard, which is added only
        // where the loop found no entry with mask 0.
        if (i == n) {
            opera = (trv_http_modern_browser_t *) trv_array_push(
                conf->modern_browsers);
            if (opera == NULL) {
                return TRV_CONF_ERROR;
            }

            trv_http_modern_browser_entry(opera, 0,
                                          TRV_HTTP_BROWSER_OPERA_NEVER);

            // The push may have moved the elements, so the pointer is read again before the sort.
            browsers =
                (trv_http_modern_browser_t *) conf->modern_browsers->elts;
            n++;
        }

        trv_sort(browsers, (size_t) n, sizeof(trv_http_modern_browser_t),
                 trv_http_modern_browser_sort);
    }

    // The same rule for the ancient side: texts and netscape4 are inherited together or not at
    // all.
    if (conf->ancient_browsers == NULL && conf->netscape4 == 0) {
        conf->ancient_browsers = prev->ancient_browsers;
        conf->netscape4 = prev->netscape4;
    }

    if (conf->modern_browser_value == NULL) {
        conf->modern_browser_value = prev->modern_browser_value;
    }

    // The parent's value has been tried by now, so "1" is used where neither level gave one.
    // trv_http_browser_variable dereferences the pointer without a test and depends on this.
    if (conf->modern_browser_value == NULL) {
        conf->modern_browser_value = &trv_http_browser_default_value;
    }

    if (conf->ancient_browser_value == NULL) {
        conf->ancient_browser_value = prev->ancient_browser_value;
    }

    if (conf->ancient_browser_value == NULL) {
        conf->ancient_browser_value = &trv_http_browser_default_value;
    }

    return TRV_CONF_OK;
}

static char *
trv_http_modern_browser(trv_conf_t *cf, trv_command_t *cmd, void *conf)
{
    u_char c;
    trv_str_t *value;
    trv_uint_t i, n, version, ver, scale;
    trv_http_modern_browser_t *browser;
    trv_http_browser_conf_t *bcf = (trv_http_browser_conf_t *) conf;

    (void) cmd;

    value = (trv_str_t *) cf->args->elts;

    // One argument after the directive's name can only be "unlisted"; two are a browser and its
    // minimum version.
    if (cf->args->nelts == 2) {
        if (trv_strcmp(value[1].data, "unlisted") == 0) {
            bcf->modern_unlisted_browsers = 1;
            return TRV_CONF_OK;
        }

        trv_conf_log_error(TRV_LOG_EMERG, cf, 0,
                           "invalid parameter \"%V\", a browser version or "
                           "\"unlisted\" expected",
                           &value[1]);
        return TRV_CONF_ERROR;
    }

    for (n = 0; n < TRV_HTTP_BROWSER_MASKS; n++) {
        if (trv_strcasecmp(trv_http_modern_browser_masks[n].browser,
                           value[1].data) == 0) {
            break;
        }
    }

    if (n == TRV_HTTP_BROWSER_MASKS) {
        trv_conf_log_error(TRV_LOG_EMERG, cf, 0, "unknown browser name \"%V\"",
                           &value[1]);
        return TRV_CONF_ERROR;
    }

    version = 0;
    ver = 0;
    scale = 1000000;

    // The same arithmetic as in trv_http_browser, so that the results can be compared: "5.5"
    // becomes 5050000, "5.50" becomes 5500000. Here any other character is an error, while in a
    // header it ends the version.
    for (i = 0; i < value[2].len; i++) {

        c = value[2].data[i];

        if (c >= '0' && c <= '9') {
            ver = ver * 10 + (c - '0');
            continue;
        }

        if (c == '.') {
            version += ver * scale;
            ver = 0;
            scale /= 100;
            continue;
        }

        trv_conf_log_error(TRV_LOG_EMERG, cf, 0,
                           "invalid browser version \"%V\"", &value[2]);
        return TRV_CONF_ERROR;
    }

    version += ver * scale;

    // Created on first use, so that a null pointer keeps its meaning of "not given" for the merge.
    if (bcf->modern_browsers == NULL) {
        bcf->modern_browsers =
            trv_array_create(cf->pool, 5, sizeof(trv_http_modern_browser_t));
        if (bcf->modern_browsers == NULL) {
            return TRV_CONF_ERROR;
        }
    }

    browser =
        (trv_http_modern_browser_t *) trv_array_push(bcf->modern_browsers);
    if (browser == NULL) {
        return TRV_CONF_ERROR;
    }

    trv_http_modern_browser_entry(browser, n, version);

    return TRV_CONF_OK;
}

static char *
trv_http_ancient_browser(trv_conf_t *cf, trv_command_t *cmd, void *conf)
{
    trv_str_t *value, *browser;
    trv_uint_t i;
    trv_http_browser_conf_t *bcf = (trv_http_browser_conf_t *) conf;

    (void) cmd;

    value = (trv_str_t *) cf->args->elts;

    // The word netscape4 sets a bit; each other argument becomes a text to search for. A repeated
    // directive adds its texts to the same list.
    for (i = 1; i < cf->args->nelts; i++) {
        if (trv_strcmp(value[i].data, "netscape4") == 0) {
            bcf->netscape4 = 1;
            continue;
        }

        if (bcf->ancient_browsers == NULL) {
            bcf->ancient_browsers =
                trv_array_create(cf->pool, 4, sizeof(trv_str_t));
            if (bcf->ancient_browsers == NULL) {
                return TRV_CONF_ERROR;
            }
        }

        // The element takes the argument's length and pointer; the characters are not copied.
        browser = (trv_str_t *) trv_array_push(bcf->ancient_browsers);
        if (browser == NULL) {
            return TRV_CONF_ERROR;
        }

        *browser = value[i];
    }

    return TRV_CONF_OK;
}

static trv_http_variable_value_t *
trv_http_browser_value(trv_conf_t *cf)
{
    trv_str_t *value;
    trv_http_variable_value_t *v;

    value = (trv_str_t *) cf->args->elts;

    // The zeroed memory leaves the remaining flags clear, so valid is the one flag to set.
    v = trv_pcalloc_type<trv_http_variable_value_t>(cf->pool);
    if (v == NULL) {
        return NULL;
    }

    v->len = value[1].len;
    v->valid = 1;
    v->data = value[1].data;

    return v;
}

static char *
trv_http_modern_browser_value(trv_conf_t *cf, trv_command_t *cmd, void *conf)
{
    trv_http_browser_conf_t *bcf = (trv_http_browser_conf_t *) conf;

    (void) cmd;

    bcf->modern_browser_value = trv_http_browser_value(cf);

    return bcf->modern_browser_value ? TRV_CONF_OK : TRV_CONF_ERROR;
}

static char *
trv_http_ancient_browser_value(trv_conf_t *cf, trv_command_t *cmd, void *conf)
{
    trv_http_browser_conf_t *bcf = (trv_http_browser_conf_t *) conf;

    (void) cmd;

    bcf->ancient_browser_value = trv_http_browser_value(cf);

    return bcf->ancient_browser_value ? TRV_CONF_OK : TRV_CONF_ERROR;
}
