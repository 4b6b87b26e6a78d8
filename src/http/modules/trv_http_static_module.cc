#include "trv_config.h"
#include "trv_core.h"
#include "trv_http.h"

/*
 * Sends the file that the request URI maps to. A directory named without
 * its trailing slash is answered with a redirect to the name with it.
 */

static trv_int_t trv_http_static_init(trv_conf_t *cf);

static trv_http_module_t trv_http_static_module_ctx = {
    NULL,                 /* preconfiguration */
    trv_http_static_init, /* postconfiguration */

    NULL, /* create main configuration */
    NULL, /* init main configuration */

    NULL, /* create server configuration */
    NULL, /* merge server configuration */

    NULL, /* create location configuration */
    NULL  /* merge location configuration */
};

extern "C" {
trv_int_t trv_http_static_handler(trv_http_request_t *r);

trv_module_t trv_http_static_module = {
    TRV_MODULE_V1,
    &trv_http_static_module_ctx, /* module context */
    NULL,                        /* module directives */
    TRV_HTTP_MODULE,             /* module type */
    NULL,                        /* init master */
    NULL,                        /* init module */
    NULL,                        /* init process */
    NULL,                        /* init thread */
    NULL,                        /* exit thread */
    NULL,                        /* exit process */
    NULL,                        /* exit master */
    TRV_MODULE_V1_PADDING};
}

static trv_http_core_loc_conf_t *
trv_http_static_core_loc(trv_http_request_t *r)
{
    return (trv_http_core_loc_conf_t *) trv_http_get_module_loc_conf(
        r, trv_http_core_module);
}

/* the Location of a directory named without its slash; null: no memory */
static trv_table_elt_t *
trv_http_static_dir_location(trv_http_request_t *r, trv_str_t *path,
                             u_char *last, size_t root,
                             trv_http_core_loc_conf_t *clcf)
{
    u_char *p, *location;
    size_t len, escape;
    trv_table_elt_t *h;

    if (r->headers_out.location) {
        r->headers_out.location->hash = 0;
        r->headers_out.location = NULL;
    }

    h = (trv_table_elt_t *) trv_list_push(&r->headers_out.headers);
    if (h == NULL) {
        return NULL;
    }

    escape = 2 * trv_escape_uri(NULL, r->uri.data, r->uri.len, TRV_ESCAPE_URI);

    if (!clcf->alias && r->args.len == 0 && escape == 0) {
        /* the mapped path already holds the URI: its NUL becomes the slash */
        len = r->uri.len + 1;
        location = path->data + root;
        *last = '/';

    } else {
        len = r->uri.len + escape + 1;

        if (r->args.len) {
            len += r->args.len + 1;
        }

        location = (u_char *) trv_pnalloc(r->pool, len);
        if (location == NULL) {
            h->hash = 0;
            return NULL;
        }

        if (escape) {
            p = (u_char *) trv_escape_uri(location, r->uri.data, r->uri.len,
                                          TRV_ESCAPE_URI);

        } else {
            p = trv_cpymem(location, r->uri.data, r->uri.len);
        }

        *p++ = '/';

        if (r->args.len) {
            *p++ = '?';
            trv_memcpy(p, r->args.data, r->args.len);
        }
    }

    h->hash = 1;
    h->next = NULL;
    trv_str_set(&h->key, "Location");
    h->value.len = len;
    h->value.data = location;
    h->lowcase_key = NULL;

    r->headers_out.location = h;

    return h;
}

/* a control byte can be in no file name: the request itself is bad */
static trv_uint_t
trv_http_static_name_has_control(trv_str_t *path)
{
    size_t i;

    for (i = 0; i < path->len; i++) {
        if (path->data[i] < 0x20) {
            return 1;
        }
    }

    return 0;
}

/* opens through the open-file cache with the location's settings; an open
   failure is logged and answered as for every file the server sends (also
   used by flv and mp4): TRV_OK or the status of the failure */
trv_int_t
trv_http_static_open(trv_http_request_t *r, trv_http_core_loc_conf_t *clcf,
                     trv_str_t *path, trv_open_file_info_t *of)
{
    trv_int_t rc;
    trv_uint_t level;

    trv_memzero(of, sizeof(trv_open_file_info_t));

    of->read_ahead = clcf->read_ahead;
    of->directio = clcf->directio;
    of->valid = clcf->open_file_cache_valid;
    of->min_uses = clcf->open_file_cache_min_uses;
    of->errors = clcf->open_file_cache_errors;
    of->events = clcf->open_file_cache_events;

    if (trv_http_set_disable_symlinks(r, clcf, path, of) != TRV_OK) {
        return TRV_HTTP_INTERNAL_SERVER_ERROR;
    }

    if (trv_open_cached_file(clcf->open_file_cache, path, of, r->pool) ==
        TRV_OK) {
        return TRV_OK;
    }

    switch (of->err) {

    case 0:
        return TRV_HTTP_INTERNAL_SERVER_ERROR;

    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_BAD_PATHNAME:
        level = TRV_LOG_ERR;
        rc = TRV_HTTP_NOT_FOUND;
        break;

    case ERROR_ACCESS_DENIED:
        level = TRV_LOG_ERR;
        rc = TRV_HTTP_FORBIDDEN;
        break;

    default:

        if (trv_is_name_refused(of->err)) {
            /* the client's name, not the server, is at fault */
            level = TRV_LOG_INFO;
            rc = trv_http_static_name_has_control(path) ? TRV_HTTP_BAD_REQUEST
                                                        : TRV_HTTP_NOT_FOUND;
            break;
        }

        level = TRV_LOG_CRIT;
        rc = TRV_HTTP_INTERNAL_SERVER_ERROR;
        break;
    }

    if (rc != TRV_HTTP_NOT_FOUND || clcf->log_not_found) {
        trv_log_error(level, r->connection->log, of->err, "%s \"%s\" failed",
                      of->failed, path->data);
    }

    return rc;
}

trv_int_t
trv_http_static_handler(trv_http_request_t *r)
{
    u_char *last;
    size_t root;
    trv_int_t rc;
    trv_str_t path;
    trv_buf_t *b;
    trv_chain_t out;
    trv_open_file_info_t of;
    trv_http_core_loc_conf_t *clcf;

    if (!(r->method & (TRV_HTTP_GET | TRV_HTTP_HEAD | TRV_HTTP_POST))) {
        return TRV_HTTP_NOT_ALLOWED;
    }

    if (r->uri.data[r->uri.len - 1] == '/') {
        return TRV_DECLINED;
    }

    last = trv_http_map_uri_to_path(r, &path, &root, 0);
    if (last == NULL) {
        return TRV_HTTP_INTERNAL_SERVER_ERROR;
    }

    path.len = last - path.data;

    clcf = trv_http_static_core_loc(r);

    rc = trv_http_static_open(r, clcf, &path, &of);
    if (rc != TRV_OK) {
        return rc;
    }

    r->root_tested = !r->error_page;

    if (of.is_dir) {
        if (trv_http_static_dir_location(r, &path, last, root, clcf) == NULL) {
            return TRV_HTTP_INTERNAL_SERVER_ERROR;
        }

        return TRV_HTTP_MOVED_PERMANENTLY;
    }

    if (r->method == TRV_HTTP_POST) {
        return TRV_HTTP_NOT_ALLOWED;
    }

    rc = trv_http_discard_request_body(r);
    if (rc != TRV_OK) {
        return rc;
    }

    r->connection->log->action = (char *) "sending response to client";

    r->headers_out.status = TRV_HTTP_OK;
    r->headers_out.content_length_n = of.size;
    r->headers_out.last_modified_time = of.mtime;

    if (trv_http_set_etag(r) != TRV_OK) {
        return TRV_HTTP_INTERNAL_SERVER_ERROR;
    }

    if (trv_http_set_content_type(r) != TRV_OK) {
        return TRV_HTTP_INTERNAL_SERVER_ERROR;
    }

    r->allow_ranges = 1;

    b = trv_calloc_buf(r->pool);
    if (b == NULL) {
        return TRV_HTTP_INTERNAL_SERVER_ERROR;
    }

    b->file = trv_pcalloc_type<trv_file_t>(r->pool);
    if (b->file == NULL) {
        return TRV_HTTP_INTERNAL_SERVER_ERROR;
    }

    rc = trv_http_send_header(r);

    if (rc == TRV_ERROR || rc > TRV_OK || r->header_only) {
        return rc;
    }

    b->file_pos = 0;
    b->file_last = of.size;

    b->in_file = b->file_last ? 1 : 0;
    b->last_buf = (r == r->main) ? 1 : 0;
    b->last_in_chain = 1;
    b->sync = (b->last_buf || b->in_file) ? 0 : 1;

    b->file->fd = of.fd;
    b->file->name = path;
    b->file->log = r->connection->log;
    b->file->directio = of.is_directio;

    out.buf = b;
    out.next = NULL;

    return trv_http_output_filter(r, &out);
}

static trv_int_t
trv_http_static_init(trv_conf_t *cf)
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

    *h = trv_http_static_handler;

    return TRV_OK;
}
