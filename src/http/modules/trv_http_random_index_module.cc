/*
 * Answers a directory URI by listing the directory, drawing one name and redirecting internally to
 * the URI with that name appended. The handler makes the cheap checks and declines requests that
 * are not its own; the pick step maps the path, has the names collected into the request pool and
 * makes the draw. The list is built anew for each request, so the cost grows with the directory's
 * size. Configuration merging marks the module as used where it is enabled, and the later init
 * step adds the handler to the content phase only if that mark exists.
 */
#include "trv_config.h"
#include "trv_core.h"
#include "trv_http.h"

/*
 * For a URI that ends in "/", redirects internally to a file of that
 * directory chosen at random. Hidden names (beginning with ".") and
 * subdirectories are never chosen.
 */

typedef struct {
    // Stays TRV_CONF_UNSET until the merge, so that a level without the directive can inherit.
    trv_flag_t enable;
} trv_http_random_index_loc_conf_t;

#define TRV_HTTP_RANDOM_INDEX_PREALLOCATE 50

static void *trv_http_random_index_create_loc_conf(trv_conf_t *cf);
static char *trv_http_random_index_merge_loc_conf(trv_conf_t *cf, void *parent,
                                                  void *child);
static trv_int_t trv_http_random_index_init(trv_conf_t *cf);

static trv_command_t trv_http_random_index_commands[] = {

    {trv_string("random_index"), TRV_HTTP_LOC_CONF | TRV_CONF_FLAG,
     trv_conf_set_flag_slot, TRV_HTTP_LOC_CONF_OFFSET,
     offsetof(trv_http_random_index_loc_conf_t, enable), NULL},

    trv_null_command};

static trv_http_module_t trv_http_random_index_module_ctx = {
    NULL,                       /* preconfiguration */
    trv_http_random_index_init, /* postconfiguration */

    NULL, /* create main configuration */
    NULL, /* init main configuration */

    NULL, /* create server configuration */
    NULL, /* merge server configuration */

    trv_http_random_index_create_loc_conf, /* create location configuration */
    trv_http_random_index_merge_loc_conf   /* merge location configuration */
};

extern "C" {
trv_int_t trv_http_random_index_handler(trv_http_request_t *r);

trv_module_t trv_http_random_index_module = {
    TRV_MODULE_V1,
    &trv_http_random_index_module_ctx, /* module context */
    trv_http_random_index_commands,    /* module directives */
    TRV_HTTP_MODULE,                   /* module type */
    NULL,                              /* init master */
    NULL,                              /* init module */
    NULL,                              /* init process */
    NULL,                              /* init thread */
    NULL,                              /* exit thread */
    NULL,                              /* exit process */
    NULL,                              /* exit master */
    TRV_MODULE_V1_PADDING};
}

// Common exit for failures while the directory is open: it closes the handle and returns 500. A
// failed close is logged and does not change the result.
static trv_int_t
trv_http_random_index_error(trv_http_request_t *r, trv_dir_t *dir,
                            trv_str_t *name)
{
    if (trv_close_dir(dir) == TRV_ERROR) {
        trv_log_error(TRV_LOG_ALERT, r->connection->log, trv_errno,
                      trv_close_dir_n " \"%V\" failed", name);
    }

    return TRV_HTTP_INTERNAL_SERVER_ERROR;
}

/* the visible files of the directory, by name, into the request pool */
static trv_int_t
trv_http_random_index_collect(trv_http_request_t *r, trv_str_t *path,
                              trv_array_t *names)
{
    u_char *name;
    size_t len;
    trv_str_t *entry;
    trv_dir_t dir;
    trv_err_t err;
    trv_uint_t level;
    trv_int_t rc;

    if (trv_open_dir(path, &dir) == TRV_ERROR) {
        err = trv_errno;

        // Sorts the open error into a status and a log level: a path that does not exist or a
        // refused name gives 404, denied access gives 403, and the rest is a server error.
        if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND ||
            err == ERROR_BAD_PATHNAME) {
            level = TRV_LOG_ERR;
            rc = TRV_HTTP_NOT_FOUND;

        } else if (err == ERROR_ACCESS_DENIED) {
            level = TRV_LOG_ERR;
            rc = TRV_HTTP_FORBIDDEN;

        } else if (trv_is_name_refused(err)) {
            level = TRV_LOG_INFO;
            rc = TRV_HTTP_NOT_FOUND;

        } else {
            level = TRV_LOG_CRIT;
            rc = TRV_HTTP_INTERNAL_SERVER_ERROR;
        }

        trv_log_error(level, r->connection->log, err,
                      trv_open_dir_n " \"%s\" failed", path->data);

        return rc;
    }

    for (;;) {
        // Cleared first so that the code examined after a failed read belongs to that read.
        trv_set_errno(0);

        if (trv_read_dir(&dir) == TRV_ERROR) {
            err = trv_errno;

            // The end of the listing also arrives as a failed read, and this code tells it from a
            // real error.
            if (err != ERROR_NO_MORE_FILES) {
                trv_log_error(TRV_LOG_CRIT, r->connection->log, err,
                              trv_read_dir_n " \"%V\" failed", path);
                return trv_http_random_index_error(r, &dir, path);
            }

            break;
        }

        len = trv_de_namelen(&dir);
        name = trv_de_name(&dir);

        if (len == 0 || name[0] == '.' || trv_de_is_dir(&dir)) {
            continue;
        }

        entry = (trv_str_t *) trv_array_push(names);
        if (entry == NULL) {
            return trv_http_random_index_error(r, &dir, path);
        }

        entry->len = len;
        // The name is copied because it must outlive the directory handle. It gets no terminating
        // zero, so users have to go by len.
        entry->data = (u_char *) trv_pnalloc(r->pool, len);
        if (entry->data == NULL) {
            return trv_http_random_index_error(r, &dir, path);
        }

        trv_memcpy(entry->data, name, len);
    }

    // The names are complete by now, so a failed close is logged and the request goes on.
    if (trv_close_dir(&dir) == TRV_ERROR) {
        trv_log_error(TRV_LOG_ALERT, r->connection->log, trv_errno,
                      trv_close_dir_n " \"%V\" failed", path);
    }

    return TRV_OK;
}

/* picks a file of the directory at random */
static __attribute__((noinline)) trv_int_t
trv_http_random_index_pick(trv_http_request_t *r)
{
    u_char *last;
    size_t root;
    uint32_t rnd;
    trv_int_t rc;
    trv_str_t path, uri, *name;
    trv_uint_t n;
    trv_array_t names;

    last = trv_http_map_uri_to_path(r, &path, &root,
                                    TRV_HTTP_RANDOM_INDEX_PREALLOCATE);
    if (last == NULL) {
        return TRV_HTTP_INTERNAL_SERVER_ERROR;
    }

    /* the trailing slash becomes the end of the directory name */
    path.len = last - path.data - 1;
    // The zero is needed because the path is also used as a C string, for instance in the log
    // message of a failed open. A mapped "/srv/pics/" of 10 bytes becomes "/srv/pics" with length
    // 9.
    path.data[path.len] = '\0';

    if (trv_array_init(&names, r->pool, 32, sizeof(trv_str_t)) != TRV_OK) {
        return TRV_HTTP_INTERNAL_SERVER_ERROR;
    }

    rc = trv_http_random_index_collect(r, &path, &names);
    if (rc != TRV_OK) {
        return rc;
    }

    n = names.nelts;

    // With no visible file there is nothing to draw. Declining leaves the request to the next
    // content handler.
    if (n == 0) {
        return TRV_DECLINED;
    }

    name = (trv_str_t *) names.elts;

    // Mixes three rand() calls, as one may yield as few as 15 bits, and masks the result to 31
    // bits so that it stays below 2^31.
    rnd = (uint32_t) ((rand() << 16) ^ (rand() << 8) ^ rand()) & 0x7fffffff;

    // Scales the draw to an index from 0 to n - 1. With 3 names, 0 gives 0, 1073741824 gives 1 and
    // the maximum 2147483647 gives 2. The product needs 64 bits.
    n = (trv_uint_t) (((uint64_t) n * rnd) >> 31);

    // For "/pics/" and "a.jpg" this is 6 + 5 = 11 bytes; the string carries its length and no
    // terminating zero.
    uri.len = r->uri.len + name[n].len;

    uri.data = (u_char *) trv_pnalloc(r->pool, uri.len);
    if (uri.data == NULL) {
        return TRV_HTTP_INTERNAL_SERVER_ERROR;
    }

    last = trv_cpymem(uri.data, r->uri.data, r->uri.len);
    trv_memcpy(last, name[n].data, name[n].len);

    // The original arguments go along, so a query string survives the redirect.
    return trv_http_internal_redirect(r, &uri, &r->args);
}

trv_int_t
trv_http_random_index_handler(trv_http_request_t *r)
{
    trv_http_random_index_loc_conf_t *rlcf;

    // Reads the last byte without a length test, so the URI must not be empty.
    if (r->uri.data[r->uri.len - 1] != '/') {
        return TRV_DECLINED;
    }

    if (!(r->method & (TRV_HTTP_GET | TRV_HTTP_HEAD | TRV_HTTP_POST))) {
        return TRV_DECLINED;
    }

    rlcf = (trv_http_random_index_loc_conf_t *) trv_http_get_module_loc_conf(
        r, trv_http_random_index_module);

    if (!rlcf->enable) {
        return TRV_DECLINED;
    }

    return trv_http_random_index_pick(r);
}

static void *
trv_http_random_index_create_loc_conf(trv_conf_t *cf)
{
    trv_http_random_index_loc_conf_t *conf;

    conf = trv_palloc_type<trv_http_random_index_loc_conf_t>(cf->pool);
    if (conf == NULL) {
        return NULL;
    }

    conf->enable = TRV_CONF_UNSET;

    return conf;
}

static char *
trv_http_random_index_merge_loc_conf(trv_conf_t *cf, void *parent, void *child)
{
    trv_http_random_index_loc_conf_t *prev =
        (trv_http_random_index_loc_conf_t *) parent;
    trv_http_random_index_loc_conf_t *conf =
        (trv_http_random_index_loc_conf_t *) child;

    trv_conf_merge_value(conf->enable, prev->enable, 0);

    // Records the use at whichever level enables it; the init step reads this record and therefore
    // has to run after merging.
    if (conf->enable &&
        trv_http_module_used(cf, &trv_http_random_index_module) != TRV_OK) {
        return TRV_CONF_ERROR;
    }

    return TRV_CONF_OK;
}

static trv_int_t
trv_http_random_index_init(trv_conf_t *cf)
{
    trv_http_handler_pt *h;
    trv_http_core_main_conf_t *cmcf;

    if (!trv_http_module_is_used(cf, &trv_http_random_index_module)) {
        /* no level picks a random index: requests skip the module */
        return TRV_OK;
    }

    cmcf = (trv_http_core_main_conf_t *) trv_http_conf_get_module_main_conf(
        cf, trv_http_core_module);

    h = (trv_http_handler_pt *) trv_array_push(
        &cmcf->phases[TRV_HTTP_CONTENT_PHASE].handlers);
    if (h == NULL) {
        return TRV_ERROR;
    }

    *h = trv_http_random_index_handler;

    return TRV_OK;
}
