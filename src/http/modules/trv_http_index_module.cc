/*
 * Answers a request for a directory by finding an index file and redirecting to it internally.
 * During configuration the index directive appends names to its location's array, literal ones as
 * text and ones with variables as compiled scripts, and the merge step gives levels without names
 * an inherited or default list. At request time the content handler maps the URI to a path, writes
 * the candidate names in turn behind the directory prefix and tests them through the open file
 * cache. The first hit becomes the new URI. A missing directory ends in an error, while an
 * existing directory without an index is declined.
 */
#include "trv_config.h"
#include "trv_core.h"
#include "trv_http.h"

/*
 * For a URI that ends in "/", tries the index files in order and redirects
 * internally to the first that exists. A name beginning with "/" is a URI
 * of its own and is taken without a test.
 */

typedef struct {
    /* a name without variables counts its NUL, unless it begins with "/" */
    trv_str_t name;
    // Both stay NULL for a literal name. For a name with variables they hold the compiled code:
    // lengths is run first to size the result, then values writes it.
    trv_array_t *lengths;
    trv_array_t *values;
} trv_http_index_t;

typedef struct {
    // NULL means that no index directive was given at this level; the merge step and the directive
    // parser both rely on that mark.
    trv_array_t *indices; /* trv_http_index_t */
    // Length of the longest literal name, used by the handler to reserve room behind the mapped
    // directory. Names with variables are not counted here, since their length is known only per
    // request.
    size_t max_index_len;
} trv_http_index_loc_conf_t;

#define TRV_HTTP_DEFAULT_INDEX "index.html"

static void *trv_http_index_create_loc_conf(trv_conf_t *cf);
static char *trv_http_index_merge_loc_conf(trv_conf_t *cf, void *parent,
                                           void *child);
static char *trv_http_index_set_index(trv_conf_t *cf, trv_command_t *cmd,
                                      void *conf);
static trv_int_t trv_http_index_init(trv_conf_t *cf);

static trv_command_t trv_http_index_commands[] = {

    {trv_string("index"),
     TRV_HTTP_MAIN_CONF | TRV_HTTP_SRV_CONF | TRV_HTTP_LOC_CONF |
         TRV_CONF_1MORE,
     trv_http_index_set_index, TRV_HTTP_LOC_CONF_OFFSET, 0, NULL},

    trv_null_command};

static trv_http_module_t trv_http_index_module_ctx = {
    NULL,                /* preconfiguration */
    trv_http_index_init, /* postconfiguration */

    NULL, /* create main configuration */
    NULL, /* init main configuration */

    NULL, /* create server configuration */
    NULL, /* merge server configuration */

    trv_http_index_create_loc_conf, /* create location configuration */
    trv_http_index_merge_loc_conf   /* merge location configuration */
};

extern "C" {
trv_int_t trv_http_index_handler(trv_http_request_t *r);

trv_module_t trv_http_index_module = {
    TRV_MODULE_V1,
    &trv_http_index_module_ctx, /* module context */
    trv_http_index_commands,    /* module directives */
    TRV_HTTP_MODULE,            /* module type */
    NULL,                       /* init master */
    NULL,                       /* init module */
    NULL,                       /* init process */
    NULL,                       /* init thread */
    NULL,                       /* exit thread */
    NULL,                       /* exit process */
    NULL,                       /* exit master */
    TRV_MODULE_V1_PADDING};
}

// Prepares a lookup that only tests the file, because the handler needs to know that it exists,
// not to read it. It is called anew for each candidate: the zeroing also clears err, so an error
// left by the previous name cannot be taken for one of the current name.
static void
trv_http_index_fill_of(trv_open_file_info_t *of, trv_http_core_loc_conf_t *clcf)
{
    trv_memzero(of, sizeof(trv_open_file_info_t));

    of->read_ahead = clcf->read_ahead;
    of->directio = clcf->directio;
    of->valid = clcf->open_file_cache_valid;
    of->min_uses = clcf->open_file_cache_min_uses;
    of->test_only = 1;
    of->errors = clcf->open_file_cache_errors;
    of->events = clcf->open_file_cache_events;
}

/* the directory of the index names must exist before "not found" declines */
static trv_int_t
trv_http_index_test_dir(trv_http_request_t *r, trv_http_core_loc_conf_t *clcf,
                        u_char *path, u_char *last)
{
    u_char c;
    trv_str_t dir;
    trv_open_file_info_t of;

    // Cuts the directory out of the shared path buffer by writing a NUL in place. With
    // "/www/docs/index.html" and last on the slash before the name, the lookup sees "/www/docs".
    // When the path is a lone "/", the cut moves one byte on so that the slash is kept and the
    // directory does not become an empty string.
    c = *last;
    if (c != '/' || path == last) {
        /* a location mapped by alias without a trailing slash */
        c = *(++last);
    }
    *last = '\0';

    dir.len = last - path;
    dir.data = path;

    trv_memzero(&of, sizeof(trv_open_file_info_t));

    of.test_dir = 1;
    of.test_only = 1;
    of.valid = clcf->open_file_cache_valid;
    of.errors = clcf->open_file_cache_errors;

    // From here on each way out must first put the saved byte back, as the handler goes on using
    // the same buffer for its log messages and for the next names.
    if (trv_http_set_disable_symlinks(r, clcf, &dir, &of) != TRV_OK) {
        *last = c;
        return TRV_HTTP_INTERNAL_SERVER_ERROR;
    }

    if (trv_open_cached_file(clcf->open_file_cache, &dir, &of, r->pool) !=
        TRV_OK) {

        if (of.err) {

            if (of.err == ERROR_FILE_NOT_FOUND ||
                of.err == ERROR_PATH_NOT_FOUND ||
                of.err == ERROR_BAD_PATHNAME || trv_is_name_refused(of.err)) {
                // The messages below are written before the byte is restored, so that they show
                // the directory and not the index path.
                if (clcf->log_not_found) {
                    trv_log_error(trv_is_name_refused(of.err) ? TRV_LOG_INFO
                                                              : TRV_LOG_ERR,
                                  r->connection->log, of.err,
                                  "\"%s\" is not found", dir.data);
                }

                *last = c;
                return TRV_HTTP_NOT_FOUND;
            }

            // The handler comes here only after an index lookup failed with something other than
            // access denied, so the directory could be searched and therefore exists. Being
            // refused on the directory itself is no reason to fail the request.
            if (of.err == ERROR_ACCESS_DENIED) {
                *last = c;
                return TRV_OK;
            }

            trv_log_error(TRV_LOG_CRIT, r->connection->log, of.err,
                          "%s \"%s\" failed", of.failed, dir.data);
        }

        *last = c;
        return TRV_HTTP_INTERNAL_SERVER_ERROR;
    }

    *last = c;

    if (of.is_dir) {
        return TRV_OK;
    }

    trv_log_error(TRV_LOG_ALERT, r->connection->log, 0,
                  "\"%s\" is not a directory", path);

    return TRV_HTTP_INTERNAL_SERVER_ERROR;
}

// Turns a failed lookup into a response status. Access denied is logged and gives 403; the other
// errors passed in give 404 and are logged only if log_not_found is on.
static trv_int_t
trv_http_index_error(trv_http_request_t *r, trv_http_core_loc_conf_t *clcf,
                     u_char *file, trv_err_t err)
{
    if (err == ERROR_ACCESS_DENIED) {
        trv_log_error(TRV_LOG_ERR, r->connection->log, err,
                      "\"%s\" is forbidden", file);

        return TRV_HTTP_FORBIDDEN;
    }

    if (clcf->log_not_found) {
        trv_log_error(trv_is_name_refused(err) ? TRV_LOG_INFO : TRV_LOG_ERR,
                      r->connection->log, err, "\"%s\" is not found", file);
    }

    return TRV_HTTP_NOT_FOUND;
}

// Content phase handler. It declines what it does not serve, so that the next content handler gets
// its turn, and otherwise returns the result of an internal redirect or an error. The last byte of
// the URI is read straight away, so the URI must not be empty.
trv_int_t
trv_http_index_handler(trv_http_request_t *r)
{
    u_char *p, *name;
    size_t len, root, reserve, allocated;
    trv_int_t rc;
    trv_str_t path, uri;
    trv_uint_t i, dir_tested;
    trv_http_index_t *index;
    trv_open_file_info_t of;
    trv_http_script_code_pt code;
    trv_http_script_engine_t e;
    trv_http_core_loc_conf_t *clcf;
    trv_http_index_loc_conf_t *ilcf;
    trv_http_script_len_code_pt lcode;

    if (r->uri.data[r->uri.len - 1] != '/') {
        return TRV_DECLINED;
    }

    if (!(r->method & (TRV_HTTP_GET | TRV_HTTP_HEAD | TRV_HTTP_POST))) {
        return TRV_DECLINED;
    }

    ilcf = (trv_http_index_loc_conf_t *) trv_http_get_module_loc_conf(
        r, trv_http_index_module);
    clcf = (trv_http_core_loc_conf_t *) trv_http_get_module_loc_conf(
        r, trv_http_core_module);

    // The merge step leaves a location with at least the default name; this test covers a
    // configuration whose list was never filled.
    if (ilcf->indices == NULL || ilcf->indices->nelts == 0) {
        return TRV_DECLINED;
    }

    // Size of the room behind the directory prefix. Zero makes the first candidate that needs a
    // path map the URI; later ones reuse the buffer while they fit.
    allocated = 0;
    root = 0;
    dir_tested = 0;
    name = NULL;
    path.data = NULL;
    path.len = 0;

    index = (trv_http_index_t *) ilcf->indices->elts;

    for (i = 0; i < ilcf->indices->nelts; i++) {

        if (index[i].lengths == NULL) {

            // The stored length of such a name has no NUL in it, so the name can be passed on as a
            // URI unchanged. The query string goes along with it.
            if (index[i].name.data[0] == '/') {
                return trv_http_internal_redirect(r, &index[i].name, &r->args);
            }

            // Room is asked for the longest literal name and not just this one, so that one
            // mapping can serve the literal names that follow.
            reserve = ilcf->max_index_len;
            len = index[i].name.len;

        } else {
            trv_memzero(&e, sizeof(trv_http_script_engine_t));

            e.ip = (u_char *) index[i].lengths->elts;
            e.request = r;
            e.flushed = 1;

            /* 1 is for the terminating NUL */
            len = 1;

            // The length code is a row of operations ended by a zero word. Each call returns the
            // bytes its part will need and moves e.ip to the next operation.
            while (*(uintptr_t *) e.ip) {
                lcode = *(trv_http_script_len_code_pt *) e.ip;
                len += lcode(&e);
            }

            /* 16 bytes are preallocation */
            reserve = len + 16;
        }

        if (reserve > allocated) {

            // A larger buffer replaces the old one, so path, root and name must be taken afresh
            // together. name points just behind the directory prefix, where the candidates are
            // written.
            name = trv_http_map_uri_to_path(r, &path, &root, reserve);
            if (name == NULL) {
                return TRV_HTTP_INTERNAL_SERVER_ERROR;
            }

            allocated = path.data + path.len - name;
        }

        if (index[i].values == NULL) {

            /* the name carries its NUL */
            trv_memcpy(name, index[i].name.data, index[i].name.len);

            // The copied length counts the NUL but path.len must not: "index.html" is stored as 11
            // and adds 10 to the length of the prefix.
            path.len = (name + index[i].name.len - 1) - path.data;

        } else {
            // The engine set up for the length pass is used again, now with a place to write to;
            // e.pos ends up behind the last byte written.
            e.ip = (u_char *) index[i].values->elts;
            e.pos = name;
            e.end = name + allocated;

            while (*(uintptr_t *) e.ip) {
                code = *(trv_http_script_code_pt *) e.ip;
                code((trv_http_script_engine_t *) &e);

                if (e.ip == trv_http_script_exit) {
                    return TRV_HTTP_INTERNAL_SERVER_ERROR;
                }
            }

            // One byte has to be left for the NUL written below, so a result that fills the buffer
            // exactly is refused too.
            if (e.pos >= name + allocated) {
                trv_log_error(TRV_LOG_ALERT, r->connection->log, 0,
                              "no buffer space in script copy");
                return TRV_ERROR;
            }

            // A name may turn out to be absolute only after its variables are expanded. It then
            // counts as a URI, like a literal name with a leading slash, and no file is tested.
            if (*name == '/') {
                uri.len = e.pos - name;
                uri.data = name;

                return trv_http_internal_redirect(r, &uri, &r->args);
            }

            path.len = e.pos - path.data;

            *e.pos = '\0';
        }

        trv_http_index_fill_of(&of, clcf);

        if (trv_http_set_disable_symlinks(r, clcf, &path, &of) != TRV_OK) {
            return TRV_HTTP_INTERNAL_SERVER_ERROR;
        }

        if (trv_open_cached_file(clcf->open_file_cache, &path, &of, r->pool) !=
            TRV_OK) {

            // The lookup failed without a system error, so there is nothing to classify or to
            // report by code.
            if (of.err == 0) {
                return TRV_HTTP_INTERNAL_SERVER_ERROR;
            }

            // These errors end the search at once instead of moving on to the next name.
            if (of.err == ERROR_ACCESS_DENIED ||
                of.err == ERROR_PATH_NOT_FOUND ||
                of.err == ERROR_BAD_PATHNAME || trv_is_name_refused(of.err)) {
                return trv_http_index_error(r, clcf, path.data, of.err);
            }

            // One check per request is enough, since the candidates share the directory. It tells
            // a missing directory, which is an error, from one that merely has no index file.
            if (!dir_tested) {
                rc = trv_http_index_test_dir(r, clcf, path.data, name - 1);

                if (rc != TRV_OK) {
                    return rc;
                }

                dir_tested = 1;
            }

            if (of.err == ERROR_FILE_NOT_FOUND) {
                continue;
            }

            trv_log_error(TRV_LOG_CRIT, r->connection->log, of.err,
                          "%s \"%s\" failed", of.failed, path.data);

            return TRV_HTTP_INTERNAL_SERVER_ERROR;
        }

        // len counts the NUL for both kinds of name, hence the minus one. For "/docs/" and
        // "index.html" this gives 6 + 11 - 1 = 16, the length of "/docs/index.html".
        uri.len = r->uri.len + len - 1;

        // Without alias the path is the root followed by the URI, so the new URI is already in the
        // buffer: skipping 4 bytes of "/www/docs/index.html" leaves "/docs/index.html". With alias
        // the path does not contain the request's URI, and the new one is put together from its
        // parts.
        if (!clcf->alias) {
            uri.data = path.data + root;

        } else {
            uri.data = (u_char *) trv_pnalloc(r->pool, uri.len);
            if (uri.data == NULL) {
                return TRV_HTTP_INTERNAL_SERVER_ERROR;
            }

            p = trv_cpymem(uri.data, r->uri.data, r->uri.len);
            trv_memcpy(p, name, len - 1);
        }

        return trv_http_internal_redirect(r, &uri, &r->args);
    }

    // The names ran out, but the directory passed its test; another content handler may still
    // answer for it.
    return TRV_DECLINED;
}

static void *
trv_http_index_create_loc_conf(trv_conf_t *cf)
{
    trv_http_index_loc_conf_t *conf;

    conf = trv_palloc_type<trv_http_index_loc_conf_t>(cf->pool);
    if (conf == NULL) {
        return NULL;
    }

    conf->indices = NULL;
    conf->max_index_len = 0;

    return conf;
}

static char *
trv_http_index_merge_loc_conf(trv_conf_t *cf, void *parent, void *child)
{
    trv_http_index_loc_conf_t *prev = (trv_http_index_loc_conf_t *) parent;
    trv_http_index_loc_conf_t *conf = (trv_http_index_loc_conf_t *) child;

    trv_http_index_t *index;

    if (prev->indices == NULL) {
        /* the enclosing level learns the default too, for its siblings */
        prev->indices = trv_array_create(cf->pool, 1, sizeof(trv_http_index_t));
        if (prev->indices == NULL) {
            return TRV_CONF_ERROR;
        }

        index = (trv_http_index_t *) trv_array_push(prev->indices);
        if (index == NULL) {
            return TRV_CONF_ERROR;
        }

        // sizeof counts the NUL, 10 + 1 = 11, which is the form that the handler expects of a
        // literal relative name.
        index->name.len = sizeof(TRV_HTTP_DEFAULT_INDEX);
        index->name.data = (u_char *) TRV_HTTP_DEFAULT_INDEX;
        index->lengths = NULL;
        index->values = NULL;

        prev->max_index_len = sizeof(TRV_HTTP_DEFAULT_INDEX);
    }

    // The list is inherited whole or not at all: names given at this level replace those of the
    // enclosing one. Only the pointer is copied, so both levels then share one array.
    if (conf->indices == NULL) {
        conf->indices = prev->indices;
        conf->max_index_len = prev->max_index_len;
    }

    return TRV_CONF_OK;
}

static char *
trv_http_index_set_index(trv_conf_t *cf, trv_command_t *cmd, void *conf)
{
    trv_http_index_loc_conf_t *ilcf = (trv_http_index_loc_conf_t *) conf;

    trv_str_t *value;
    trv_uint_t i, n;
    trv_http_index_t *index;
    trv_http_script_compile_t sc;

    (void) cmd;

    // The array is made by the first index directive of a level; a further one at the same level
    // appends to it.
    if (ilcf->indices == NULL) {
        ilcf->indices = trv_array_create(cf->pool, 2, sizeof(trv_http_index_t));
        if (ilcf->indices == NULL) {
            return TRV_CONF_ERROR;
        }
    }

    value = (trv_str_t *) cf->args->elts;

    for (i = 1; i < cf->args->nelts; i++) {

        // The handler looks at the first byte of a name without checking its length, so an empty
        // name must not get into the array.
        if (value[i].len == 0) {
            trv_conf_log_error(TRV_LOG_EMERG, cf, 0,
                               "index \"%V\" in \"index\" directive is invalid",
                               &value[i]);
            return TRV_CONF_ERROR;
        }

        // The handler redirects as soon as it reaches a literal absolute name, so the names after
        // it are not tried. This gets a warning only, and the configuration still loads.
        if (value[i].data[0] == '/' && i != cf->args->nelts - 1) {
            trv_conf_log_error(TRV_LOG_WARN, cf, 0,
                               "only the last index in \"index\" directive "
                               "should be absolute");
        }

        index = (trv_http_index_t *) trv_array_push(ilcf->indices);
        if (index == NULL) {
            return TRV_CONF_ERROR;
        }

        index->name.len = value[i].len;
        index->name.data = value[i].data;
        index->lengths = NULL;
        index->values = NULL;

        n = trv_http_script_variables_count(&value[i]);

        if (n == 0) {
            if (ilcf->max_index_len < index->name.len) {
                ilcf->max_index_len = index->name.len;
            }

            // An absolute name is used as a URI, whose length has no NUL in it, so it keeps the
            // plain length.
            if (index->name.data[0] == '/') {
                continue;
            }

            /* include the terminating NUL in the index length */
            index->name.len++;

            continue;
        }

        trv_memzero(&sc, sizeof(trv_http_script_compile_t));

        // The compiled code goes straight into the new entry. Both arrays are asked for in
        // complete form because the handler runs them until it meets a zero word.
        sc.cf = cf;
        sc.source = &value[i];
        sc.lengths = &index->lengths;
        sc.values = &index->values;
        sc.variables = n;
        sc.complete_lengths = 1;
        sc.complete_values = 1;

        if (trv_http_script_compile(&sc) != TRV_OK) {
            return TRV_CONF_ERROR;
        }
    }

    return TRV_CONF_OK;
}

// Adds the handler to the content phase. It is registered whether or not an index directive was
// given, as the default name applies without one.
static trv_int_t
trv_http_index_init(trv_conf_t *cf)
{
    trv_http_handler_pt *h;
    trv_http_core_main_conf_t *cmcf;

    cmcf = (trv_http_core_main_conf_t *) trv_http_conf_get_module_main_conf(
        cf, trv_http_core_module);

    h = (trv_http_handler_pt *) trv_array_push(
        &cmcf->phases[TRV_HTTP_CONTENT_PHASE].handlers);
    if (h == NULL) {
        return TRV_ERROR;
    }

    *h = trv_http_index_handler;

    return TRV_OK;
}
