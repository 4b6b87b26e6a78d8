/*
 * Expands the candidate names of a location into filesystem paths, looks them up and leaves the
 * request with a URI that fits the first hit. At configuration time the arguments become an array
 * of entries, static or compiled from variables, closed by a terminator that may carry a status
 * code. Per request the entries are written one after another into a reused path buffer behind the
 * root and checked through the open file cache. A hit rewrites the URI and declines, so that later
 * handlers serve it. The handler joins the precontent phase if some level uses the directive.
 */
#include "trv_config.h"
#include "trv_core.h"
#include "trv_http.h"

/*
 * try_files: the first of a list of files or directories that exists
 * becomes the request URI in the same location; when none does, the last
 * argument decides: a URI, a named location, or a status.
 */

typedef struct {
    // Compiled codes that measure and then write a name with variables; both stay NULL for a
    // static name.
    trv_array_t *lengths;
    trv_array_t *values;
    /* without variables the length counts the NUL */
    trv_str_t name;

    // Set in the terminator alone, from a last argument such as "=404". Ten bits hold up to 1023,
    // and the parser admits at most 999.
    unsigned code : 10;
    // The argument ended in a slash, which was cut off: the entry then matches a directory and no
    // plain file.
    unsigned test_dir : 1;
} trv_http_try_file_t;

typedef struct {
    /* one entry per argument and a zeroed terminator */
    trv_http_try_file_t *try_files;
} trv_http_try_files_loc_conf_t;

static char *trv_http_try_files(trv_conf_t *cf, trv_command_t *cmd, void *conf);
static void *trv_http_try_files_create_loc_conf(trv_conf_t *cf);
static trv_int_t trv_http_try_files_init(trv_conf_t *cf);

static trv_command_t trv_http_try_files_commands[] = {

    {trv_string("try_files"),
     TRV_HTTP_SRV_CONF | TRV_HTTP_LOC_CONF | TRV_CONF_2MORE, trv_http_try_files,
     TRV_HTTP_LOC_CONF_OFFSET, 0, NULL},

    trv_null_command};

static trv_http_module_t trv_http_try_files_module_ctx = {
    NULL,                    /* preconfiguration */
    trv_http_try_files_init, /* postconfiguration */

    NULL, /* create main configuration */
    NULL, /* init main configuration */

    NULL, /* create server configuration */
    NULL, /* merge server configuration */

    trv_http_try_files_create_loc_conf, /* create location configuration */
    NULL                                /* merge location configuration */
};

extern "C" {
trv_int_t trv_http_try_files_handler(trv_http_request_t *r);

trv_module_t trv_http_try_files_module = {
    TRV_MODULE_V1,
    &trv_http_try_files_module_ctx, /* module context */
    trv_http_try_files_commands,    /* module directives */
    TRV_HTTP_MODULE,                /* module type */
    NULL,                           /* init master */
    NULL,                           /* init module */
    NULL,                           /* init process */
    NULL,                           /* init thread */
    NULL,                           /* exit thread */
    NULL,                           /* exit process */
    NULL,                           /* exit master */
    TRV_MODULE_V1_PADDING};
}

/* the fallback: a named location or a URI with its own arguments */
static trv_int_t
trv_http_try_files_fallback(trv_http_request_t *r, trv_str_t *path, size_t root)
{
    trv_str_t uri, args;

    // The path starts with the filesystem root, so what follows the first root bytes is the last
    // argument as expanded.
    uri.len = path->len - root;
    uri.data = path->data + root;

    if (uri.data[0] == '@') {
        (void) trv_http_named_location(r, &uri);

    } else {
        trv_http_split_args(r, &uri, &args);
        (void) trv_http_internal_redirect(r, &uri, &args);
    }

    // Results of the calls above are dropped; the request is finished here with TRV_DONE, and the
    // same code tells the phase engine to leave it alone.
    trv_http_finalize_request(r, TRV_DONE);

    return TRV_DONE;
}

/* tries the listed names in turn */
static __attribute__((noinline)) trv_int_t
trv_http_try_files_find(trv_http_request_t *r,
                        trv_http_try_files_loc_conf_t *tlcf)
{
    u_char *p, *name;
    size_t len, root, alias, reserve, allocated;
    trv_str_t path;
    trv_http_try_file_t *tf;
    trv_open_file_info_t of;
    trv_http_script_code_pt code;
    trv_http_script_engine_t e;
    trv_http_core_loc_conf_t *clcf;
    trv_http_script_len_code_pt lcode;

    // Zero means that no path buffer exists yet and forces the mapping on the first round.
    allocated = 0;
    root = 0;
    name = NULL;
    path.data = NULL;
    path.len = 0;

    tf = tlcf->try_files;

    clcf = (trv_http_core_loc_conf_t *) trv_http_get_module_loc_conf(
        r, trv_http_core_module);

    alias = clcf->alias;

    for (;;) {

        if (tf->lengths) {
            trv_memzero(&e, sizeof(trv_http_script_engine_t));

            e.ip = (u_char *) tf->lengths->elts;
            e.request = r;

            /* 1 is for the terminating NUL */
            len = 1;

            while (*(uintptr_t *) e.ip) {
                lcode = *(trv_http_script_len_code_pt *) e.ip;
                len += lcode(&e);
            }

        } else {
            len = tf->name.len;
        }

        // The mapped path already has room for the URI, so just the excess is reserved. For URI
        // "/a" and static name "/index.html", which is 12 with its NUL, reserve is 10.
        if (!alias) {
            reserve = len > r->uri.len ? len - r->uri.len : 0;

        } else if (alias == TRV_MAX_SIZE_T_VALUE) {
            // With this marker value no part of the URI is counted on, so the whole name needs
            // reserved space.
            reserve = len;

        } else {
            // The alias replaces the first alias bytes of the URI, so only the rest gives room.
            // With alias 3, URI "/i/x" and length 12, that rest is 1 and reserve is 11.
            reserve = len > r->uri.len - alias ? len - (r->uri.len - alias) : 0;
        }

        // The buffer is reused until a longer name comes. A reserve of 10 allocates 26, so a later
        // reserve of 20 needs no new mapping; a new mapping also moves path, root and name.
        if (reserve > allocated || !allocated) {

            /* 16 bytes are preallocation */
            allocated = reserve + 16;

            if (trv_http_map_uri_to_path(r, &path, &root, allocated) == NULL) {
                return TRV_HTTP_INTERNAL_SERVER_ERROR;
            }

            name = path.data + root;
        }

        if (tf->values == NULL) {

            /* the name carries its NUL */
            trv_memcpy(name, tf->name.data, tf->name.len);

            // The length leaves out the NUL, which stays in the buffer for calls that need a C
            // string.
            path.len = (name + tf->name.len - 1) - path.data;

        } else {
            e.ip = (u_char *) tf->values->elts;
            e.pos = name;
            // The writable room is the extra allocation plus the part of the URI that the mapping
            // had counted in, which is added below unless alias holds the marker value.
            e.end = name + allocated;

            if (alias != TRV_MAX_SIZE_T_VALUE) {
                e.end += r->uri.len - alias;
            }

            e.flushed = 1;

            while (*(uintptr_t *) e.ip) {
                code = *(trv_http_script_code_pt *) e.ip;
                code((trv_http_script_engine_t *) &e);

                if (e.ip == trv_http_script_exit) {
                    return TRV_HTTP_INTERNAL_SERVER_ERROR;
                }
            }

            // Reaching the end counts as failure too, because one byte must be left for the NUL.
            if (e.pos >= e.end) {
                trv_log_error(TRV_LOG_ALERT, r->connection->log, 0,
                              "no buffer space in script copy");
                return TRV_ERROR;
            }

            path.len = e.pos - path.data;

            *e.pos = '\0';

            // A name such as $uri repeats the location prefix that the alias path already stands
            // for, so it is cut. With alias 3, "/i/x.gif" becomes "x.gif": six bytes move, NUL
            // included, and the path shrinks by 3.
            if (alias && alias != TRV_MAX_SIZE_T_VALUE &&
                path.len - root >= alias &&
                trv_strncmp(name, r->uri.data, alias) == 0) {
                /* the NUL moves with the name */
                trv_memmove(name, name + alias, e.pos - name - alias + 1);
                path.len -= alias;
            }
        }

        // The step comes before the lookup, so from here on the entry just expanded is tf - 1.
        tf++;

        // A static name counts its NUL and is at least 1 long, so even an empty argument is not
        // mistaken for the terminator. Arriving here means that the text in path is the last
        // argument, which is not looked up on disk.
        if (tf->lengths == NULL && tf->name.len == 0) {

            if (tf->code) {
                return tf->code;
            }

            return trv_http_try_files_fallback(r, &path, root);
        }

        trv_memzero(&of, sizeof(trv_open_file_info_t));

        of.read_ahead = clcf->read_ahead;
        of.directio = clcf->directio;
        of.valid = clcf->open_file_cache_valid;
        of.min_uses = clcf->open_file_cache_min_uses;
        // Existence and type are all that is needed here, not an opened file.
        of.test_only = 1;
        of.errors = clcf->open_file_cache_errors;
        of.events = clcf->open_file_cache_events;

        if (trv_http_set_disable_symlinks(r, clcf, &path, &of) != TRV_OK) {
            return TRV_HTTP_INTERNAL_SERVER_ERROR;
        }

        if (trv_open_cached_file(clcf->open_file_cache, &path, &of, r->pool) !=
            TRV_OK) {

            // Without a system error code the failure is not about this name, so trying the next
            // one would not help.
            if (of.err == 0) {
                return TRV_HTTP_INTERNAL_SERVER_ERROR;
            }

            // A missing or refused name is an ordinary miss and stays out of the log. Other errors
            // are logged, yet the search still goes on to the next entry.
            if (of.err != ERROR_FILE_NOT_FOUND &&
                of.err != ERROR_PATH_NOT_FOUND &&
                of.err != ERROR_BAD_PATHNAME && !trv_is_name_refused(of.err)) {
                trv_log_error(TRV_LOG_CRIT, r->connection->log, of.err,
                              "%s \"%s\" failed", of.failed, path.data);
            }

            continue;
        }

        // Both ways count: "dir/" skips a plain file, and "name" without a slash skips a
        // directory.
        if (of.is_dir != (tf - 1)->test_dir) {
            continue;
        }

        path.len -= root;
        path.data += root;

        if (!alias) {
            r->uri = path;

        } else if (alias == TRV_MAX_SIZE_T_VALUE) {
            // A matching directory leaves the URI as it is; a file replaces it and sets the flag
            // for the later path mapping.
            if (!(tf - 1)->test_dir) {
                r->uri = path;
                r->add_uri_to_alias = 1;
            }

        } else {
            // The old text is kept in name because r->uri is overwritten before its prefix is
            // copied. Prefix "/i/" and path "x.gif" give a new URI of 3 + 5 bytes.
            name = r->uri.data;

            r->uri.len = alias + path.len;
            r->uri.data = (u_char *) trv_pnalloc(r->pool, r->uri.len);
            if (r->uri.data == NULL) {
                r->uri.len = 0;
                return TRV_HTTP_INTERNAL_SERVER_ERROR;
            }

            p = trv_cpymem(r->uri.data, name, alias);
            trv_memcpy(p, path.data, path.len);
        }

        // The extension belongs to the old URI and has to be worked out again.
        trv_http_set_exten(r);

        return TRV_DECLINED;
    }

    /* not reached */
}

trv_int_t
trv_http_try_files_handler(trv_http_request_t *r)
{
    trv_http_try_files_loc_conf_t *tlcf;

    tlcf = (trv_http_try_files_loc_conf_t *) trv_http_get_module_loc_conf(
        r, trv_http_try_files_module);

    // The handler runs for locations without the directive too. There is no merge function, so a
    // nested location does not inherit the list.
    if (tlcf->try_files == NULL) {
        return TRV_DECLINED;
    }

    return trv_http_try_files_find(r, tlcf);
}

static char *
trv_http_try_files(trv_conf_t *cf, trv_command_t *cmd, void *conf)
{
    trv_http_try_files_loc_conf_t *tlcf =
        (trv_http_try_files_loc_conf_t *) conf;

    trv_str_t *value;
    trv_int_t code;
    trv_uint_t i, n;
    trv_http_try_file_t *tf;
    trv_http_script_compile_t sc;

    (void) cmd;

    if (tlcf->try_files) {
        return (char *) "is duplicate";
    }

    // The argument count includes the directive's own name, which leaves exactly one zeroed entry
    // for the terminator: "try_files a b =404" has 4 words, three entries and the terminator.
    tf = (trv_http_try_file_t *) trv_pcalloc(
        cf->pool, cf->args->nelts * sizeof(trv_http_try_file_t));
    if (tf == NULL) {
        return TRV_CONF_ERROR;
    }

    tlcf->try_files = tf;

    if (trv_http_module_used(cf, &trv_http_try_files_module) != TRV_OK) {
        return TRV_CONF_ERROR;
    }

    value = (trv_str_t *) cf->args->elts;

    for (i = 0; i < cf->args->nelts - 1; i++) {

        tf[i].name = value[i + 1];

        // The last argument keeps its slash, since it is a fallback and not a name to test.
        if (tf[i].name.len > 0 && tf[i].name.data[tf[i].name.len - 1] == '/' &&
            i + 2 < cf->args->nelts) {
            tf[i].test_dir = 1;
            tf[i].name.len--;
            tf[i].name.data[tf[i].name.len] = '\0';
        }

        n = trv_http_script_variables_count(&tf[i].name);

        if (n) {
            trv_memzero(&sc, sizeof(trv_http_script_compile_t));

            sc.cf = cf;
            sc.source = &tf[i].name;
            sc.lengths = &tf[i].lengths;
            sc.values = &tf[i].values;
            sc.variables = n;
            // The run-time loops stop at a zero word, so both code arrays must be completed with
            // one.
            sc.complete_lengths = 1;
            sc.complete_values = 1;

            if (trv_http_script_compile(&sc) != TRV_OK) {
                return TRV_CONF_ERROR;
            }

        } else {
            /* add the terminating NUL to the name length */
            tf[i].name.len++;
        }
    }

    // For "=404" the static length is 5 with the NUL, n is 4 and the number is read from the 3
    // bytes after the sign. After the loop i is the index of the terminator, which receives the
    // code.
    if (tf[i - 1].name.data[0] == '=') {

        /* the argument as written, without the NUL a static name counts */
        n = tf[i - 1].name.len - (tf[i - 1].lengths ? 0 : 1);

        code = trv_atoi(tf[i - 1].name.data + 1, n - 1);

        if (code == TRV_ERROR || code > 999) {
            trv_conf_log_error(TRV_LOG_EMERG, cf, 0, "invalid code \"%*s\"", n,
                               tf[i - 1].name.data);
            return TRV_CONF_ERROR;
        }

        tf[i].code = code;
    }

    return TRV_CONF_OK;
}

static void *
trv_http_try_files_create_loc_conf(trv_conf_t *cf)
{
    trv_http_try_files_loc_conf_t *tlcf;

    tlcf = trv_pcalloc_type<trv_http_try_files_loc_conf_t>(cf->pool);
    if (tlcf == NULL) {
        return NULL;
    }

    /* try_files = NULL */

    return tlcf;
}

static trv_int_t
trv_http_try_files_init(trv_conf_t *cf)
{
    trv_http_handler_pt *h;
    trv_http_core_main_conf_t *cmcf;

    if (!trv_http_module_is_used(cf, &trv_http_try_files_module)) {
        /* no level has try_files: requests skip the module */
        return TRV_OK;
    }

    cmcf = (trv_http_core_main_conf_t *) trv_http_conf_get_module_main_conf(
        cf, trv_http_core_module);

    h = (trv_http_handler_pt *) trv_array_push(
        &cmcf->phases[TRV_HTTP_PRECONTENT_PHASE].handlers);
    if (h == NULL) {
        return TRV_ERROR;
    }

    *h = trv_http_try_files_handler;

    return TRV_OK;
}
