/*
 * Reads lists of acceptable referers from the configuration and tests each request's header
 * against them. While directives are parsed, host names gather in a temporary key set and regexes
 * in arrays; the merge step then adds the server's own names if asked to, builds the final hash
 * and drops the key set. A level without a list of its own takes over its parent's finished hash,
 * so a parent has to be merged before its children. The variable handler just reads that result:
 * it cuts the host out of the header and tries the hash, the server name regexes and the listed
 * regexes in that order.
 */
#include "trv_config.h"
#include "trv_core.h"
#include "trv_http.h"

/*
 * $invalid_referer: "1" when the Referer header names none of the valid
 * referers of the location (host names with an optional URI prefix,
 * wildcards, regexes, the server's own names), empty otherwise.
 */

/* the value of a key listed without a URI part */
#define TRV_HTTP_REFERER_NO_URI_PART ((void *) 4)

/* a host name is looked up from a buffer of this size */
#define TRV_HTTP_REFERER_HOST_MAX 256

// Goes through two stages. Until the merge, fields may hold their unset marks and names collect in
// keys; afterwards hash is ready for lookups, each regex pointer is an array or NULL, and keys is
// NULL again.
typedef struct {
    // Maps a host to its URI prefix, or to TRV_HTTP_REFERER_NO_URI_PART when any URI will do.
    trv_hash_combined_t hash;

    // Matched against the header text after the scheme, so a pattern can cover port and URI too.
    trv_array_t *regex;             /* trv_regex_elt_t */
    // Matched against the lower-cased host alone.
    trv_array_t *server_name_regex; /* trv_regex_elt_t */

    trv_flag_t no_referer;
    trv_flag_t blocked_referer;
    // Recorded by the directive and acted on in the merge, which copies the names into keys. The
    // flag itself is not inherited, since a parent's hash already holds the names.
    trv_flag_t server_names;

    // NULL at merge time means that this level had no valid_referers and inherits.
    trv_hash_keys_arrays_t *keys;

    trv_uint_t referer_hash_max_size;
    trv_uint_t referer_hash_bucket_size;
} trv_http_referer_conf_t;

static trv_int_t trv_http_referer_add_variables(trv_conf_t *cf);
static void *trv_http_referer_create_conf(trv_conf_t *cf);
static char *trv_http_referer_merge_conf(trv_conf_t *cf, void *parent,
                                         void *child);
static char *trv_http_valid_referers(trv_conf_t *cf, trv_command_t *cmd,
                                     void *conf);
static trv_int_t trv_http_add_referer(trv_conf_t *cf,
                                      trv_hash_keys_arrays_t *keys,
                                      trv_str_t *value, trv_str_t *uri);
static trv_int_t trv_http_add_regex_referer(trv_conf_t *cf,
                                            trv_http_referer_conf_t *rlcf,
                                            trv_str_t *name);
static trv_int_t trv_http_add_regex_server_name(trv_conf_t *cf,
                                                trv_http_referer_conf_t *rlcf,
                                                trv_http_regex_t *regex);
static int trv_http_cmp_referer_wildcards(const void *one, const void *two);

// valid_referers may be repeated in one block, each use adding to the same keys; the two sizes go
// straight into their fields.
static trv_command_t trv_http_referer_commands[] = {

    {trv_string("valid_referers"),
     TRV_HTTP_SRV_CONF | TRV_HTTP_LOC_CONF | TRV_CONF_1MORE,
     trv_http_valid_referers, TRV_HTTP_LOC_CONF_OFFSET, 0, NULL},

    {trv_string("referer_hash_max_size"),
     TRV_HTTP_SRV_CONF | TRV_HTTP_LOC_CONF | TRV_CONF_TAKE1,
     trv_conf_set_num_slot, TRV_HTTP_LOC_CONF_OFFSET,
     offsetof(trv_http_referer_conf_t, referer_hash_max_size), NULL},

    {trv_string("referer_hash_bucket_size"),
     TRV_HTTP_SRV_CONF | TRV_HTTP_LOC_CONF | TRV_CONF_TAKE1,
     trv_conf_set_num_slot, TRV_HTTP_LOC_CONF_OFFSET,
     offsetof(trv_http_referer_conf_t, referer_hash_bucket_size), NULL},

    trv_null_command};

static trv_http_module_t trv_http_referer_module_ctx = {
    trv_http_referer_add_variables, /* preconfiguration */
    NULL,                           /* postconfiguration */

    NULL, /* create main configuration */
    NULL, /* init main configuration */

    NULL, /* create server configuration */
    NULL, /* merge server configuration */

    trv_http_referer_create_conf, /* create location configuration */
    trv_http_referer_merge_conf   /* merge location configuration */
};

extern "C" {
// Declared with C linkage here, which the definition further down inherits.
trv_int_t trv_http_referer_variable(trv_http_request_t *r,
                                    trv_http_variable_value_t *v,
                                    uintptr_t data);

trv_module_t trv_http_referer_module = {
    TRV_MODULE_V1,
    &trv_http_referer_module_ctx, /* module context */
    trv_http_referer_commands,    /* module directives */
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

static trv_str_t trv_http_invalid_referer_name = trv_string("invalid_referer");

// Sets v to the true value for a bad referer and to the null value for an accepted one, with
// TRV_OK in both cases. TRV_ERROR comes back when a regex run fails, and v is then left untouched.
// The locals have to stay plain declarations at the top: C++ does not let a goto jump forward over
// an initialised one.
trv_int_t
trv_http_referer_variable(trv_http_request_t *r, trv_http_variable_value_t *v,
                          uintptr_t data)
{
    u_char *p, *ref, *last;
    size_t len;
    trv_str_t *uri, s;
    trv_int_t rc;
    trv_uint_t i, key;
    trv_http_referer_conf_t *rlcf;
    u_char buf[TRV_HTTP_REFERER_HOST_MAX];

    (void) data;

    rlcf = (trv_http_referer_conf_t *) trv_http_get_module_loc_conf(
        r, trv_http_referer_module);

    // An empty rule set accepts any request. The test has to come before the header checks,
    // because no_referer defaults to 0 and would make a missing header invalid.
    if (rlcf->hash.hash.buckets == NULL && rlcf->hash.wc_head == NULL &&
        rlcf->hash.wc_tail == NULL && rlcf->regex == NULL &&
        rlcf->server_name_regex == NULL) {
        goto valid;
    }

    if (r->headers_in.referer == NULL) {
        if (rlcf->no_referer) {
            goto valid;
        }

        goto invalid;
    }

    len = r->headers_in.referer->value.len;
    ref = r->headers_in.referer->value.data;
    last = ref + len;

    /* shorter than a scheme and a few bytes of host: not a URL */
    if (len >= 11) {

        if (trv_strncasecmp(ref, (u_char *) "http://", 7) == 0) {
            ref += 7;
            len -= 7;
            goto valid_scheme;

        } else if (trv_strncasecmp(ref, (u_char *) "https://", 8) == 0) {
            ref += 8;
            len -= 8;
            goto valid_scheme;
        }
    }

    // Such a value has no host to look up, so the flag alone decides and neither hash nor regexes
    // are consulted.
    if (rlcf->blocked_referer) {
        goto valid;
    }

    goto invalid;

valid_scheme:

    // i counts the bytes in buf, and key is the running hash over those same bytes.
    i = 0;
    key = 0;

    for (p = ref; p < last; p++) {
        if (*p == '/' || *p == ':') {
            break;
        }

        // Tested before the write, as buf[256] would lie past the end.
        if (i == TRV_HTTP_REFERER_HOST_MAX) {
            goto invalid;
        }

        // Lower-casing has to agree with trv_hash_key_lc, which the merge gives to the table;
        // otherwise a mixed-case host would hash to another key.
        buf[i] = trv_tolower(*p);
        key = trv_hash(key, buf[i++]);
    }

    // A host that fills the buffer exactly is refused too, so the longest name looked up has 255
    // bytes.
    if (i == TRV_HTTP_REFERER_HOST_MAX) {
        goto invalid;
    }

    // p - ref equals i here, one buffer byte for each header byte. The result is the value stored
    // with the key, and NULL stands for no match.
    uri = (trv_str_t *) trv_hash_find_combined(&rlcf->hash, key, buf, p - ref);

    if (uri) {
        // A known host is settled by its URI part; a mismatch there is final and the regexes are
        // not tried. Label and variable can share a name because labels have a name space of their
        // own.
        goto uri;
    }

    if (rlcf->server_name_regex) {
        // buf has no terminating NUL, so the length in s is what bounds the host.
        s.len = p - ref;
        s.data = buf;

        rc = trv_regex_exec_array(rlcf->server_name_regex, &s,
                                  r->connection->log);

        if (rc == TRV_OK) {
            goto valid;
        }

        if (rc == TRV_ERROR) {
            return rc;
        }

        /* TRV_DECLINED */
    }

    if (rlcf->regex) {
        // Unlike the server name regexes, these see the port and the URI as well, in the case the
        // client sent.
        s.len = len;
        s.data = ref;

        rc = trv_regex_exec_array(rlcf->regex, &s, r->connection->log);

        if (rc == TRV_OK) {
            goto valid;
        }

        if (rc == TRV_ERROR) {
            return rc;
        }

        /* TRV_DECLINED */
    }

invalid:

    *v = trv_http_variable_true_value;

    return TRV_OK;

uri:

    // Steps over a port, leaving p on the URI or, if there is none, at last.
    for (/* void */; p < last; p++) {
        if (*p == '/') {
            break;
        }
    }

    // Has to be ruled out before uri is dereferenced: the marker is the number 4 cast to a
    // pointer, not the address of a string.
    if (uri == TRV_HTTP_REFERER_NO_URI_PART) {
        goto valid;
    }

    len = last - p;

    if (len < uri->len || trv_strncmp(uri->data, p, uri->len) != 0) {
        goto invalid;
    }

valid:

    *v = trv_http_variable_null_value;

    return TRV_OK;
}

static trv_int_t
trv_http_referer_add_variables(trv_conf_t *cf)
{
    trv_http_variable_t *var;

    var = trv_http_add_variable(cf, &trv_http_invalid_referer_name,
                                TRV_HTTP_VAR_CHANGEABLE);
    if (var == NULL) {
        return TRV_ERROR;
    }

    var->get_handler = trv_http_referer_variable;

    return TRV_OK;
}

static void *
trv_http_referer_create_conf(trv_conf_t *cf)
{
    trv_http_referer_conf_t *conf;

    conf = trv_pcalloc_type<trv_http_referer_conf_t>(cf->pool);
    if (conf == NULL) {
        return NULL;
    }

    /* hash and keys: zero */

    conf->regex = (trv_array_t *) TRV_CONF_UNSET_PTR;
    // Unset marks let the merge tell a level that set nothing from one that chose 0.
    conf->server_name_regex = (trv_array_t *) TRV_CONF_UNSET_PTR;
    conf->server_names = TRV_CONF_UNSET;
    conf->no_referer = TRV_CONF_UNSET;
    conf->blocked_referer = TRV_CONF_UNSET;
    conf->referer_hash_max_size = TRV_CONF_UNSET_UINT;
    conf->referer_hash_bucket_size = TRV_CONF_UNSET_UINT;

    return conf;
}

// Either takes over the parent's list or completes this level's own. The two are never combined,
// so a location with its own valid_referers ignores the server's names, regexes and flags; just
// the hash sizes are still inherited.
static char *
trv_http_referer_merge_conf(trv_conf_t *cf, void *parent, void *child)
{
    trv_http_referer_conf_t *prev = (trv_http_referer_conf_t *) parent;
    trv_http_referer_conf_t *conf = (trv_http_referer_conf_t *) child;

    trv_uint_t n;
    trv_hash_init_t hash;
    trv_http_server_name_t *sn;
    trv_http_core_srv_conf_t *cscf;

    if (conf->keys == NULL) {
        // Copies the structure, not the tables: parent and child then share the same buckets.
        conf->hash = prev->hash;

        trv_conf_merge_ptr_value(conf->regex, prev->regex, NULL);
        trv_conf_merge_ptr_value(conf->server_name_regex,
                                 prev->server_name_regex, NULL);
        trv_conf_merge_value(conf->no_referer, prev->no_referer, 0);
        trv_conf_merge_value(conf->blocked_referer, prev->blocked_referer, 0);
        trv_conf_merge_uint_value(conf->referer_hash_max_size,
                                  prev->referer_hash_max_size, 2048);
        trv_conf_merge_uint_value(conf->referer_hash_bucket_size,
                                  prev->referer_hash_bucket_size, 64);

        return TRV_CONF_OK;
    }

    // Compared with 1 instead of being tested for truth, because the flag may still be
    // TRV_CONF_UNSET here.
    if (conf->server_names == 1) {
        cscf = (trv_http_core_srv_conf_t *) trv_http_conf_get_module_srv_conf(
            cf, trv_http_core_module);

        sn = (trv_http_server_name_t *) cscf->server_names.elts;

        for (n = 0; n < cscf->server_names.nelts; n++) {

            // A regex name goes to a separate array, as it cannot be a key of the hash.
            if (sn[n].regex) {
                if (trv_http_add_regex_server_name(cf, conf, sn[n].regex) !=
                    TRV_OK) {
                    return TRV_CONF_ERROR;
                }

                continue;
            }

            // An empty server name is skipped without an error.
            if (sn[n].name.len == 0) {
                continue;
            }

            // The NULL makes the server's own name valid with any URI.
            if (trv_http_add_referer(cf, conf->keys, &sn[n].name, NULL) !=
                TRV_OK) {
                return TRV_CONF_ERROR;
            }
        }
    }

    // Runs after the server names were added, so "none server_names" passes once a name has gone
    // into the keys.
    if ((conf->no_referer == 1 || conf->blocked_referer == 1) &&
        conf->keys->keys.nelts == 0 && conf->keys->dns_wc_head.nelts == 0 &&
        conf->keys->dns_wc_tail.nelts == 0) {
        trv_conf_log_error(TRV_LOG_EMERG, cf, 0,
                           "the \"none\" or \"blocked\" referers are specified "
                           "in the \"valid_referers\" directive "
                           "without any valid referer");
        return TRV_CONF_ERROR;
    }

    trv_conf_merge_uint_value(conf->referer_hash_max_size,
                              prev->referer_hash_max_size, 2048);
    trv_conf_merge_uint_value(conf->referer_hash_bucket_size,
                              prev->referer_hash_bucket_size, 64);
    // Rounded up to whole cache lines: with lines of 64 bytes, 64 stays as it is and 100 becomes
    // 128.
    conf->referer_hash_bucket_size =
        trv_align(conf->referer_hash_bucket_size, trv_cacheline_size);

    hash.key = trv_hash_key_lc;
    hash.max_size = conf->referer_hash_max_size;
    hash.bucket_size = conf->referer_hash_bucket_size;
    hash.name = (char *) "referer_hash";
    // The finished tables come from the lasting pool; cf->temp_pool is passed separately for
    // working memory.
    hash.pool = cf->pool;

    if (trv_hash_combined_init(&hash, conf->keys, &conf->hash, cf->temp_pool,
                               trv_http_cmp_referer_wildcards) != TRV_OK) {
        return TRV_CONF_ERROR;
    }

    // With an own list, unset means none: the parent's regexes are not consulted.
    if (conf->regex == TRV_CONF_UNSET_PTR) {
        conf->regex = NULL;
    }

    if (conf->server_name_regex == TRV_CONF_UNSET_PTR) {
        conf->server_name_regex = NULL;
    }

    trv_conf_init_value(conf->no_referer, 0);
    trv_conf_init_value(conf->blocked_referer, 0);

    // The key set lives in cf->temp_pool, so no pointer to it may remain in a configuration used
    // by requests.
    conf->keys = NULL;

    return TRV_CONF_OK;
}

// Sorts each argument into a flag, a regex or a host name. The keywords must match whole and in
// lower case; anything else without a leading ~ is taken for a host name or wildcard.
static char *
trv_http_valid_referers(trv_conf_t *cf, trv_command_t *cmd, void *conf)
{
    u_char *p;
    trv_str_t *value, uri;
    trv_uint_t i;
    trv_http_referer_conf_t *rlcf = (trv_http_referer_conf_t *) conf;

    (void) cmd;

    // Made by the first valid_referers of a level and reused by later ones.
    if (rlcf->keys == NULL) {
        rlcf->keys = trv_pcalloc_type<trv_hash_keys_arrays_t>(cf->temp_pool);
        if (rlcf->keys == NULL) {
            return TRV_CONF_ERROR;
        }

        rlcf->keys->pool = cf->pool;
        rlcf->keys->temp_pool = cf->temp_pool;

        if (trv_hash_keys_array_init(rlcf->keys, TRV_HASH_SMALL) != TRV_OK) {
            return TRV_CONF_ERROR;
        }
    }

    value = (trv_str_t *) cf->args->elts;

    // Argument 0 is the directive's name.
    for (i = 1; i < cf->args->nelts; i++) {
        if (value[i].len == 0) {
            trv_conf_log_error(TRV_LOG_EMERG, cf, 0, "invalid referer \"%V\"",
                               &value[i]);
            return TRV_CONF_ERROR;
        }

        if (trv_strcmp(value[i].data, "none") == 0) {
            rlcf->no_referer = 1;
            continue;
        }

        if (trv_strcmp(value[i].data, "blocked") == 0) {
            rlcf->blocked_referer = 1;
            continue;
        }

        if (trv_strcmp(value[i].data, "server_names") == 0) {
            rlcf->server_names = 1;
            continue;
        }

        if (value[i].data[0] == '~') {
            if (trv_http_add_regex_referer(cf, rlcf, &value[i]) != TRV_OK) {
                return TRV_CONF_ERROR;
            }

            continue;
        }

        trv_str_null(&uri);

        // example.com/a/b is split at the first slash into the host, 11 bytes, and the URI /a/b, 4
        // bytes. No bytes are copied; uri points into the argument.
        p = (u_char *) trv_strchr(value[i].data, '/');

        if (p) {
            uri.len = (value[i].data + value[i].len) - p;
            uri.data = p;
            value[i].len = p - value[i].data;
        }

        if (trv_http_add_referer(cf, rlcf->keys, &value[i], &uri) != TRV_OK) {
            return TRV_CONF_ERROR;
        }
    }

    return TRV_CONF_OK;
}

// Adds one exact or wildcard name with its URI prefix as the value. That value must not be NULL,
// since the lookup takes NULL for a miss, hence the marker for a missing or empty URI.
static trv_int_t
trv_http_add_referer(trv_conf_t *cf, trv_hash_keys_arrays_t *keys,
                     trv_str_t *value, trv_str_t *uri)
{
    trv_int_t rc;
    trv_str_t *u;

    if (uri == NULL || uri->len == 0) {
        u = (trv_str_t *) TRV_HTTP_REFERER_NO_URI_PART;

    } else {
        // The caller's uri is a local variable while the hash keeps the pointer, so the string
        // header is copied to memory that lasts.
        u = trv_palloc_type<trv_str_t>(cf->pool);
        if (u == NULL) {
            return TRV_ERROR;
        }

        *u = *uri;
    }

    rc = trv_hash_add_key(keys, value, u, TRV_HASH_WILDCARD_KEY);

    if (rc == TRV_OK) {
        return TRV_OK;
    }

    if (rc == TRV_DECLINED) {
        trv_conf_log_error(TRV_LOG_EMERG, cf, 0,
                           "invalid hostname or wildcard \"%V\"", value);
    }

    if (rc == TRV_BUSY) {
        trv_conf_log_error(TRV_LOG_EMERG, cf, 0, "conflicting parameter \"%V\"",
                           value);
    }

    return TRV_ERROR;
}

static trv_int_t
trv_http_add_regex_referer(trv_conf_t *cf, trv_http_referer_conf_t *rlcf,
                           trv_str_t *name)
{
    trv_regex_elt_t *re;
    trv_regex_compile_t rc;
    u_char errstr[TRV_MAX_CONF_ERRSTR];

    // The leading ~ is still part of name, so a length of 1 means that no pattern follows.
    if (name->len == 1) {
        trv_conf_log_error(TRV_LOG_EMERG, cf, 0, "empty regex in \"%V\"", name);
        return TRV_ERROR;
    }

    if (rlcf->regex == TRV_CONF_UNSET_PTR || rlcf->regex == NULL) {
        rlcf->regex = trv_array_create(cf->pool, 2, sizeof(trv_regex_elt_t));
        if (rlcf->regex == NULL) {
            return TRV_ERROR;
        }
    }

    re = (trv_regex_elt_t *) trv_array_push(rlcf->regex);
    if (re == NULL) {
        return TRV_ERROR;
    }

    trv_memzero(&rc, sizeof(trv_regex_compile_t));

    // Skips the tilde: ~example compiles as example, whereas the stored name further down keeps
    // it.
    rc.pattern.len = name->len - 1;
    rc.pattern.data = name->data + 1;
    rc.pool = cf->pool;
    rc.options = TRV_REGEX_CASELESS;
    // The message is written to a buffer in this stack frame and has to be logged before
    // returning.
    rc.err.len = TRV_MAX_CONF_ERRSTR;
    rc.err.data = errstr;

    if (trv_regex_compile(&rc) != TRV_OK) {
        trv_conf_log_error(TRV_LOG_EMERG, cf, 0, "%V", &rc.err);
        return TRV_ERROR;
    }

    re->regex = rc.regex;
    re->name = name->data;

    return TRV_OK;
}

// Shares the regex already compiled for the server name. It is called before the merge turns unset
// pointers into NULL, so both values have to be recognised as "no array yet".
static trv_int_t
trv_http_add_regex_server_name(trv_conf_t *cf, trv_http_referer_conf_t *rlcf,
                               trv_http_regex_t *regex)
{
    trv_regex_elt_t *re;

    if (rlcf->server_name_regex == TRV_CONF_UNSET_PTR ||
        rlcf->server_name_regex == NULL) {
        rlcf->server_name_regex =
            trv_array_create(cf->pool, 2, sizeof(trv_regex_elt_t));
        if (rlcf->server_name_regex == NULL) {
            return TRV_ERROR;
        }
    }

    re = (trv_regex_elt_t *) trv_array_push(rlcf->server_name_regex);
    if (re == NULL) {
        return TRV_ERROR;
    }

    re->regex = regex->regex;
    re->name = regex->name.data;

    return TRV_OK;
}

// Gives the order of the wildcard keys for trv_hash_combined_init. No lengths are passed on, so
// the end of a key must be visible in its bytes.
static int
trv_http_cmp_referer_wildcards(const void *one, const void *two)
{
    const trv_hash_key_t *first = (const trv_hash_key_t *) one;
    const trv_hash_key_t *second = (const trv_hash_key_t *) two;

    return (int) trv_dns_strcmp(first->key.data, second->key.data);
}
