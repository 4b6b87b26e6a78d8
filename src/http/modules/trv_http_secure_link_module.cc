/*
 * Decides whether a link is properly signed and gives the result as the value of a variable. A
 * configured secret selects the older form, which hashes the end of the URI; otherwise the link's
 * hash and expiry are parsed, and the hash is compared with the MD5 of a configured text. The
 * merge keeps the two forms apart, so a merged configuration holds a secret or the two texts, not
 * both. A second variable returns the expiry text, which the first leaves in the request's
 * context, so it has a value only after the first has been evaluated.
 */
#include "trv_config.h"
#include "trv_core.h"
#include "trv_http.h"

/*
 * $secure_link: checks a link signed with MD5.  Either the link carries the
 * Base64url MD5 of a configured text (with an optional expiry time), or, in
 * the older form, the URI carries the hex MD5 of its own rest and a secret.
 */

typedef struct {
    // Evaluated per request to get the hash and optional expiry. After the merge, NULL means that
    // it is not configured, as for md5.
    trv_http_complex_value_t *variable;
    trv_http_complex_value_t *md5;
    // A non-null data pointer, not the length, is what marks the secret as set, both in the merge
    // and at run time.
    trv_str_t secret;
} trv_http_secure_link_conf_t;

typedef struct {
    // Points into the evaluated value of secure_link; the characters are not copied.
    trv_str_t expires;
} trv_http_secure_link_ctx_t;

/* 16 bytes in Base64url without padding take 22 characters; 24 with it */
#define TRV_HTTP_SECURE_LINK_HASH_MAX 24

static trv_int_t trv_http_secure_link_add_variables(trv_conf_t *cf);
static void *trv_http_secure_link_create_conf(trv_conf_t *cf);
static char *trv_http_secure_link_merge_conf(trv_conf_t *cf, void *parent,
                                             void *child);

static trv_command_t trv_http_secure_link_commands[] = {

    {trv_string("secure_link"),
     TRV_HTTP_MAIN_CONF | TRV_HTTP_SRV_CONF | TRV_HTTP_LOC_CONF |
         TRV_CONF_TAKE1,
     trv_http_set_complex_value_slot, TRV_HTTP_LOC_CONF_OFFSET,
     offsetof(trv_http_secure_link_conf_t, variable), NULL},

    {trv_string("secure_link_md5"),
     TRV_HTTP_MAIN_CONF | TRV_HTTP_SRV_CONF | TRV_HTTP_LOC_CONF |
         TRV_CONF_TAKE1,
     trv_http_set_complex_value_slot, TRV_HTTP_LOC_CONF_OFFSET,
     offsetof(trv_http_secure_link_conf_t, md5), NULL},

    {trv_string("secure_link_secret"),
     TRV_HTTP_MAIN_CONF | TRV_HTTP_SRV_CONF | TRV_HTTP_LOC_CONF |
         TRV_CONF_TAKE1,
     trv_conf_set_str_slot, TRV_HTTP_LOC_CONF_OFFSET,
     offsetof(trv_http_secure_link_conf_t, secret), NULL},

    trv_null_command};

static trv_http_module_t trv_http_secure_link_module_ctx = {
    trv_http_secure_link_add_variables, /* preconfiguration */
    NULL,                               /* postconfiguration */

    NULL, /* create main configuration */
    NULL, /* init main configuration */

    NULL, /* create server configuration */
    NULL, /* merge server configuration */

    trv_http_secure_link_create_conf, /* create location configuration */
    trv_http_secure_link_merge_conf   /* merge location configuration */
};

extern "C" {
trv_int_t trv_http_secure_link_variable(trv_http_request_t *r,
                                        trv_http_variable_value_t *v,
                                        uintptr_t data);
trv_int_t trv_http_secure_link_old_variable(trv_http_request_t *r,
                                            trv_http_secure_link_conf_t *conf,
                                            trv_http_variable_value_t *v,
                                            uintptr_t data);
trv_int_t trv_http_secure_link_parse(trv_str_t *val, u_char md5[16],
                                     time_t *expires, trv_str_t *expires_text);
trv_int_t trv_http_secure_link_expires_variable(trv_http_request_t *r,
                                                trv_http_variable_value_t *v,
                                                uintptr_t data);

trv_module_t trv_http_secure_link_module = {
    TRV_MODULE_V1,
    &trv_http_secure_link_module_ctx, /* module context */
    trv_http_secure_link_commands,    /* module directives */
    TRV_HTTP_MODULE,                  /* module type */
    NULL,                             /* init master */
    NULL,                             /* init module */
    NULL,                             /* init process */
    NULL,                             /* init thread */
    NULL,                             /* exit thread */
    NULL,                             /* exit process */
    NULL,                             /* exit master */
    TRV_MODULE_V1_PADDING};
}

static trv_str_t trv_http_secure_link_name = trv_string("secure_link");
static trv_str_t trv_http_secure_link_expires_name =
    trv_string("secure_link_expires");

/* compares every byte, so the time taken tells nothing of where they differ */
static trv_uint_t
trv_http_secure_link_differ(const u_char *a, const u_char *b, size_t n)
{
    // Collects the differing bits of all n pairs. 0x41 against 0x43 leaves 0x02, and later equal
    // pairs cannot clear it.
    u_char diff;

    for (diff = 0; n; n--) {
        diff |= *a++ ^ *b++;
    }

    return diff != 0;
}

/*
 * The value of secure_link: "hash" or "hash,expires", the hash the
 * Base64url form of 16 bytes, the expiry time in seconds since the epoch.
 * Fills md5 and *expires (0 when absent) and the expiry text; TRV_DECLINED
 * when the value is not such a link.
 */
trv_int_t
trv_http_secure_link_parse(trv_str_t *val, u_char md5[16], time_t *expires,
                           trv_str_t *expires_text)
{
    u_char *p, *last;
    trv_str_t hash, key;
    u_char buf[TRV_HTTP_SECURE_LINK_HASH_MAX];

    last = val->data + val->len;

    // Splits at the first comma. In "abc,100" p ends up at offset 4, so the hash has 3 characters
    // and the expiry text 7 - 4 = 3. A second comma would fall into the expiry, which then is no
    // number.
    p = trv_strlchr(val->data, last, ',');

    *expires = 0;
    trv_str_null(expires_text);

    if (p) {
        p++;

        *expires = trv_atotm(p, last - p);
        // Catches the negative result for text that is no number, and also a time of 0, since 0
        // tells the caller that there is no expiry. expires_text is still empty at this point, so
        // a bad time is not passed on.
        if (*expires <= 0) {
            return TRV_DECLINED;
        }

        expires_text->len = last - p;
        expires_text->data = p;

        hash.len = p - 1 - val->data;

    } else {
        hash.len = val->len;
    }

    hash.data = val->data;

    // Has to precede the decoding, which writes into buf: 24 characters yield at most 18 bytes and
    // so fit into its 24.
    if (hash.len > TRV_HTTP_SECURE_LINK_HASH_MAX) {
        return TRV_DECLINED;
    }

    key.data = buf;

    // The length test is needed as well, because shorter text can be valid Base64url: 20
    // characters decode without error, but to 15 bytes.
    if (trv_decode_base64url(&key, &hash) != TRV_OK || key.len != 16) {
        return TRV_DECLINED;
    }

    // md5 is written only on success; after TRV_DECLINED the caller must not read it.
    trv_memcpy(md5, buf, 16);

    return TRV_OK;
}

trv_int_t
trv_http_secure_link_variable(trv_http_request_t *r,
                              trv_http_variable_value_t *v, uintptr_t data)
{
    time_t expires;
    trv_md5_t md5;
    trv_int_t rc;
    trv_str_t val, expires_text;
    trv_http_secure_link_ctx_t *ctx;
    trv_http_secure_link_conf_t *conf;
    u_char hash_buf[16], md5_buf[16];

    conf = (trv_http_secure_link_conf_t *) trv_http_get_module_loc_conf(
        r, trv_http_secure_link_module);

    // The merge clears the two texts when a location has its own secret, so nothing configured is
    // ignored by leaving here.
    if (conf->secret.data) {
        return trv_http_secure_link_old_variable(r, conf, v, data);
    }

    // Both texts are needed; with only one of them there is nothing to compare, and the variable
    // is not found.
    if (conf->variable == NULL || conf->md5 == NULL) {
        goto not_found;
    }

    if (trv_http_complex_value(r, conf->variable, &val) != TRV_OK) {
        return TRV_ERROR;
    }

    rc = trv_http_secure_link_parse(&val, hash_buf, &expires, &expires_text);

    /* the expiry is known even when the hash turns out to be no hash */
    if (expires_text.len) {
        // Stored before rc is looked at, so the expiry can be read for a link that is refused.
        // Without an expiry no context is made, which the other variable takes as not found.
        ctx = trv_pcalloc_type<trv_http_secure_link_ctx_t>(r->pool);
        if (ctx == NULL) {
            return TRV_ERROR;
        }

        trv_http_set_ctx(r, ctx, trv_http_secure_link_module);

        ctx->expires = expires_text;
    }

    if (rc != TRV_OK) {
        goto not_found;
    }

    // Reuses val for the text to be hashed. expires_text stays valid, as it points to the
    // characters of the earlier value and not to val itself.
    if (trv_http_complex_value(r, conf->md5, &val) != TRV_OK) {
        return TRV_ERROR;
    }

    trv_md5_init(&md5);
    trv_md5_update(&md5, val.data, val.len);
    trv_md5_final(md5_buf, &md5);

    // Both sides are 16 raw bytes, so the spelling of the link's hash, with or without padding,
    // plays no part.
    if (trv_http_secure_link_differ(hash_buf, md5_buf, 16)) {
        goto not_found;
    }

    // A matching hash gives "1", or "0" once the time has passed. The comparison is strict: at
    // time 1000 an expiry of 1000 still gives "1" and 999 gives "0". An expiry of 0 means none and
    // gives "1".
    v->data = (u_char *) ((expires && expires < trv_time()) ? "0" : "1");
    v->len = 1;
    v->valid = 1;
    v->no_cacheable = 0;
    v->not_found = 0;

    return TRV_OK;

not_found:

    // A refused link is a normal outcome, so the function still returns TRV_OK; TRV_ERROR is kept
    // for a failed evaluation or allocation.
    v->not_found = 1;

    return TRV_OK;
}

trv_int_t
trv_http_secure_link_old_variable(trv_http_request_t *r,
                                  trv_http_secure_link_conf_t *conf,
                                  trv_http_variable_value_t *v, uintptr_t data)
{
    u_char *p, *start, *end, *last;
    size_t len;
    trv_int_t n;
    trv_uint_t i, bad;
    trv_md5_t md5;
    u_char hash[16], expect[16];

    (void) data;

    // The next step skips the first character, so there has to be one. A URI of just "/" passes,
    // but then p equals last and no further slash is found.
    if (r->unparsed_uri.len == 0) {
        goto not_found;
    }

    p = &r->unparsed_uri.data[1];
    last = r->unparsed_uri.data + r->unparsed_uri.len;

    /* "/prefix/<32 hex digits>/rest" */

    while (p < last) {
        // The search starts after the leading slash, so this finds the slash that ends the prefix.
        // In "/p/<32 digits>/a/b" start is at offset 3, end at 35 and p at 36, and the rest is
        // "a/b" with a length of 3.
        if (*p++ == '/') {
            start = p;
            goto md5_start;
        }
    }

    goto not_found;

md5_start:

    while (p < last) {
        if (*p++ == '/') {
            end = p - 1;
            goto url_start;
        }
    }

    goto not_found;

url_start:

    len = last - p;

    // The 32 digits are needed for the 16 pairs read below, which have no bounds check of their
    // own. An empty rest is refused because it would be the variable's value.
    if (end - start != 32 || len == 0) {
        goto not_found;
    }

    trv_md5_init(&md5);
    // The order counts: the rest comes first and the secret directly after it, with nothing
    // between. For the rest "file" and the secret "s", the MD5 is that of "files".
    trv_md5_update(&md5, p, len);
    trv_md5_update(&md5, conf->secret.data, conf->secret.len);
    trv_md5_final(hash, &md5);

    bad = 0;

    // Turns two digits into one byte, so "a0" becomes 160. A pair that is not hex does not end the
    // loop but counts as 0 and sets bad; the flag is needed because the computed byte could itself
    // be 0.
    for (i = 0; i < 16; i++) {
        n = trv_hextoi(&start[2 * i], 2);

        if (n == TRV_ERROR) {
            bad = 1;
            n = 0;
        }

        expect[i] = (u_char) n;
    }

    // The comparison stands first so that it runs even when bad is already set.
    if (trv_http_secure_link_differ(hash, expect, 16) || bad) {
        goto not_found;
    }

    // On success the value is the rest of the URI, not "1" as in the newer form. It points into
    // the request's URI, so nothing is allocated.
    v->len = len;
    v->valid = 1;
    v->no_cacheable = 0;
    v->not_found = 0;
    v->data = p;

    return TRV_OK;

not_found:

    v->not_found = 1;

    return TRV_OK;
}

trv_int_t
trv_http_secure_link_expires_variable(trv_http_request_t *r,
                                      trv_http_variable_value_t *v,
                                      uintptr_t data)
{
    trv_http_secure_link_ctx_t *ctx;

    (void) data;

    // The older form stores no context, so with a secret configured this variable is not found.
    ctx = (trv_http_secure_link_ctx_t *) trv_http_get_module_ctx(
        r, trv_http_secure_link_module);

    if (ctx) {
        v->len = ctx->expires.len;
        v->valid = 1;
        v->no_cacheable = 0;
        v->not_found = 0;
        v->data = ctx->expires.data;

    } else {
        v->not_found = 1;
    }

    return TRV_OK;
}

static void *
trv_http_secure_link_create_conf(trv_conf_t *cf)
{
    trv_http_secure_link_conf_t *conf;

    conf = trv_pcalloc_type<trv_http_secure_link_conf_t>(cf->pool);
    if (conf == NULL) {
        return NULL;
    }

    /* secret: null */

    conf->variable = (trv_http_complex_value_t *) TRV_CONF_UNSET_PTR;
    // The unset mark, unlike NULL, lets the merge see whether a directive was given at this level,
    // both for inheriting and for refusing a mix with a secret.
    conf->md5 = (trv_http_complex_value_t *) TRV_CONF_UNSET_PTR;

    return conf;
}

static char *
trv_http_secure_link_merge_conf(trv_conf_t *cf, void *parent, void *child)
{
    trv_http_secure_link_conf_t *prev = (trv_http_secure_link_conf_t *) parent;
    trv_http_secure_link_conf_t *conf = (trv_http_secure_link_conf_t *) child;

    // Only directives of the same level conflict. Texts set by the parent are overridden, and both
    // pointers become NULL so that the unset mark does not reach the run-time tests.
    if (conf->secret.data) {
        if (conf->variable != TRV_CONF_UNSET_PTR ||
            conf->md5 != TRV_CONF_UNSET_PTR) {
            trv_conf_log_error(TRV_LOG_EMERG, cf, 0,
                               "\"secure_link_secret\" cannot be mixed with "
                               "\"secure_link\" and \"secure_link_md5\"");
            return TRV_CONF_ERROR;
        }

        conf->variable = NULL;
        conf->md5 = NULL;

        return TRV_CONF_OK;
    }

    trv_conf_merge_ptr_value(conf->variable, prev->variable, NULL);
    trv_conf_merge_ptr_value(conf->md5, prev->md5, NULL);

    // The parent's secret is taken only if neither text is set here or inherited. If the parent
    // has a secret and this level sets just secure_link, the secret is not taken over, and the
    // variable is not found for lack of md5.
    if (conf->variable == NULL && conf->md5 == NULL) {
        conf->secret = prev->secret;
    }

    return TRV_CONF_OK;
}

// Runs as the preconfiguration step, so both names are known before the directives that may use
// them are read.
static trv_int_t
trv_http_secure_link_add_variables(trv_conf_t *cf)
{
    trv_http_variable_t *var;

    var = trv_http_add_variable(cf, &trv_http_secure_link_name, 0);
    if (var == NULL) {
        return TRV_ERROR;
    }

    var->get_handler = trv_http_secure_link_variable;

    /* set as a side effect of $secure_link: never cached before it runs */
    var = trv_http_add_variable(cf, &trv_http_secure_link_expires_name,
                                TRV_HTTP_VAR_NOCACHEABLE);
    if (var == NULL) {
        return TRV_ERROR;
    }

    var->get_handler = trv_http_secure_link_expires_variable;

    return TRV_OK;
}
