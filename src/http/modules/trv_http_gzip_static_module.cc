/*
 * A content phase handler maps the request to a file name, appends the suffix and sends that file
 * with a gzip Content-Encoding. Where the compressed file does not apply, for example because of
 * the method, a missing file or a client without gzip, it returns TRV_DECLINED and leaves the
 * request to the handlers that follow. Failures such as a lack of memory give a 500 instead. Since
 * the encoding is already set, the compressing filter passes the response through unchanged.
 */
#include "trv_config.h"
#include "trv_core.h"
#include "trv_http.h"

/*
 * Sends the file with ".gz" appended to its name, as it is, in place of the
 * file itself, to clients that may receive gzip (or to everyone).
 */

#define TRV_HTTP_GZIP_STATIC_OFF 0
// The client has to accept gzip, and the request is marked as varying by that.
#define TRV_HTTP_GZIP_STATIC_ON 1
// The client is not tested, and this module adds no such mark.
#define TRV_HTTP_GZIP_STATIC_ALWAYS 2

typedef struct {
    // One of the three values above; it stays unset until the levels are merged.
    trv_uint_t enable;
} trv_http_gzip_static_conf_t;

static void *trv_http_gzip_static_create_conf(trv_conf_t *cf);
static char *trv_http_gzip_static_merge_conf(trv_conf_t *cf, void *parent,
                                             void *child);
static trv_int_t trv_http_gzip_static_init(trv_conf_t *cf);

static trv_conf_enum_t trv_http_gzip_static[] = {
    {trv_string("off"), TRV_HTTP_GZIP_STATIC_OFF},
    {trv_string("on"), TRV_HTTP_GZIP_STATIC_ON},
    {trv_string("always"), TRV_HTTP_GZIP_STATIC_ALWAYS},
    {trv_null_string, 0}};

static trv_command_t trv_http_gzip_static_commands[] = {

    {trv_string("gzip_static"),
     TRV_HTTP_MAIN_CONF | TRV_HTTP_SRV_CONF | TRV_HTTP_LOC_CONF |
         TRV_CONF_TAKE1,
     trv_conf_set_enum_slot, TRV_HTTP_LOC_CONF_OFFSET,
     offsetof(trv_http_gzip_static_conf_t, enable), &trv_http_gzip_static},

    trv_null_command};

static trv_http_module_t trv_http_gzip_static_module_ctx = {
    NULL,                      /* preconfiguration */
    trv_http_gzip_static_init, /* postconfiguration */

    NULL, /* create main configuration */
    NULL, /* init main configuration */

    NULL, /* create server configuration */
    NULL, /* merge server configuration */

    trv_http_gzip_static_create_conf, /* create location configuration */
    trv_http_gzip_static_merge_conf   /* merge location configuration */
};

extern "C" {
trv_int_t trv_http_gzip_static_handler(trv_http_request_t *r);

trv_module_t trv_http_gzip_static_module = {
    TRV_MODULE_V1,
    &trv_http_gzip_static_module_ctx, /* module context */
    trv_http_gzip_static_commands,    /* module directives */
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

/* a failure to open the ".gz" file never answers the client by itself */
static trv_int_t
trv_http_gzip_static_open_failed(trv_http_request_t *r, trv_str_t *path,
                                 trv_open_file_info_t *of)
{
    switch (of->err) {

    // Without a system error code the failure is not put down to the file, and the request ends
    // with a 500; the other branches decline.
    case 0:
        return TRV_HTTP_INTERNAL_SERVER_ERROR;

    // The ordinary case of a file without a compressed twin, so nothing is logged.
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_BAD_PATHNAME:
        return TRV_DECLINED;

    // Worth a log line, as the twin may exist without being readable; the plain file may still be
    // served.
    case ERROR_ACCESS_DENIED:
        trv_log_error(TRV_LOG_ERR, r->connection->log, of->err,
                      "%s \"%s\" failed", of->failed, path->data);
        return TRV_DECLINED;

    default:
        if (!trv_is_name_refused(of->err)) {
            trv_log_error(TRV_LOG_CRIT, r->connection->log, of->err,
                          "%s \"%s\" failed", of->failed, path->data);
        }
        return TRV_DECLINED;
    }
}

/* the compressed twin of the file, when it exists and may be sent */
static __attribute__((noinline)) trv_int_t
trv_http_gzip_static_send(trv_http_request_t *r,
                          trv_http_gzip_static_conf_t *gzcf)
{
    u_char *p;
    size_t root;
    trv_int_t rc;
    trv_str_t path;
    trv_buf_t *b;
    trv_chain_t out;
    trv_table_elt_t *h;
    trv_open_file_info_t of;
    trv_http_core_loc_conf_t *clcf;

    clcf = (trv_http_core_loc_conf_t *) trv_http_get_module_loc_conf(
        r, trv_http_core_module);

    // The verdict on the client is kept in rc until the file has been opened.
    if (gzcf->enable == TRV_HTTP_GZIP_STATIC_ON) {
        rc = trv_http_gzip_ok(r);

    } else {
        /* always */
        rc = TRV_OK;
    }

    // With gzip_vary on, the twin is looked up even for a client without gzip, because the plain
    // answer needs the mark only if a twin exists. With it off, the lookup would be wasted.
    if (!clcf->gzip_vary && rc != TRV_OK) {
        return TRV_DECLINED;
    }

    // Reserves three more bytes for the suffix. It is written from the end of the mapped path on:
    // /data/a.css with 11 bytes becomes /data/a.css.gz with 14, and the closing null is not
    // counted in path.len.
    p = trv_http_map_uri_to_path(r, &path, &root, sizeof(".gz") - 1);
    if (p == NULL) {
        return TRV_HTTP_INTERNAL_SERVER_ERROR;
    }

    *p++ = '.';
    *p++ = 'g';
    *p++ = 'z';
    *p = '\0';

    path.len = p - path.data;

    trv_memzero(&of, sizeof(trv_open_file_info_t));

    of.read_ahead = clcf->read_ahead;
    of.directio = clcf->directio;
    of.valid = clcf->open_file_cache_valid;
    of.min_uses = clcf->open_file_cache_min_uses;
    of.errors = clcf->open_file_cache_errors;
    of.events = clcf->open_file_cache_events;

    if (trv_http_set_disable_symlinks(r, clcf, &path, &of) != TRV_OK) {
        return TRV_HTTP_INTERNAL_SERVER_ERROR;
    }

    if (trv_open_cached_file(clcf->open_file_cache, &path, &of, r->pool) !=
        TRV_OK) {
        return trv_http_gzip_static_open_failed(r, &path, &of);
    }

    // The twin could be opened, so the answer depends on the client. The mark stays on the request
    // when it is declined, and so reaches the plain answer too.
    if (gzcf->enable == TRV_HTTP_GZIP_STATIC_ON) {
        r->gzip_vary = 1;

        if (rc != TRV_OK) {
            return TRV_DECLINED;
        }
    }

    // A directory may bear such a name as well; there is nothing to send from it.
    if (of.is_dir) {
        return TRV_DECLINED;
    }

    r->root_tested = !r->error_page;

    // From here on the request is answered here and not declined, so a body sent along with it is
    // dropped first.
    rc = trv_http_discard_request_body(r);
    if (rc != TRV_OK) {
        return rc;
    }

    r->connection->log->action = (char *) "sending response to client";

    r->headers_out.status = TRV_HTTP_OK;
    // Size and time are those of the compressed file, as its bytes are what is sent.
    r->headers_out.content_length_n = of.size;
    r->headers_out.last_modified_time = of.mtime;

    if (trv_http_set_etag(r) != TRV_OK) {
        return TRV_HTTP_INTERNAL_SERVER_ERROR;
    }

    /* the type of the file asked for, not of ".gz" */
    if (trv_http_set_content_type(r) != TRV_OK) {
        return TRV_HTTP_INTERNAL_SERVER_ERROR;
    }

    h = (trv_table_elt_t *) trv_list_push(&r->headers_out.headers);
    if (h == NULL) {
        return TRV_HTTP_INTERNAL_SERVER_ERROR;
    }

    h->hash = 1;
    h->next = NULL;
    trv_str_set(&h->key, "Content-Encoding");
    trv_str_set(&h->value, "gzip");
    h->lowcase_key = NULL;
    // The compressing header filter looks at this pointer, which keeps the file from being
    // compressed a second time.
    r->headers_out.content_encoding = h;

    // Ranges are possible here, unlike with compression on the fly, because the compressed bytes
    // are fixed in a file of known length.
    r->allow_ranges = 1;

    // The buffer and its file record are allocated before the header is sent, while a failure can
    // still be answered with a 500.
    b = trv_calloc_buf(r->pool);
    if (b == NULL) {
        return TRV_HTTP_INTERNAL_SERVER_ERROR;
    }

    b->file = trv_pcalloc_type<trv_file_t>(r->pool);
    if (b->file == NULL) {
        return TRV_HTTP_INTERNAL_SERVER_ERROR;
    }

    rc = trv_http_send_header(r);

    // A HEAD request ends here, as does an answer for which sending the header returned an error
    // or a status of its own.
    if (rc == TRV_ERROR || rc > TRV_OK || r->header_only) {
        return rc;
    }

    b->file_pos = 0;
    b->file_last = of.size;

    // An empty file has no part to read. Only the main request may end the whole response, so a
    // subrequest gets just last_in_chain. An empty file in a subrequest has neither data nor
    // last_buf, and sync marks its buffer as deliberately empty.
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

trv_int_t
trv_http_gzip_static_handler(trv_http_request_t *r)
{
    trv_http_gzip_static_conf_t *gzcf;

    if (!(r->method & (TRV_HTTP_GET | TRV_HTTP_HEAD))) {
        return TRV_DECLINED;
    }

    // A trailing slash names a directory, not a file. The test reads the last byte, so the URI
    // must not be empty.
    if (r->uri.data[r->uri.len - 1] == '/') {
        return TRV_DECLINED;
    }

    gzcf = (trv_http_gzip_static_conf_t *) trv_http_get_module_loc_conf(
        r, trv_http_gzip_static_module);

    if (gzcf->enable == TRV_HTTP_GZIP_STATIC_OFF) {
        return TRV_DECLINED;
    }

    return trv_http_gzip_static_send(r, gzcf);
}

static void *
trv_http_gzip_static_create_conf(trv_conf_t *cf)
{
    trv_http_gzip_static_conf_t *conf;

    // The memory is not zeroed, so a field added to the struct has to be set here as well.
    conf = trv_palloc_type<trv_http_gzip_static_conf_t>(cf->pool);
    if (conf == NULL) {
        return NULL;
    }

    conf->enable = TRV_CONF_UNSET_UINT;

    return conf;
}

static char *
trv_http_gzip_static_merge_conf(trv_conf_t *cf, void *parent, void *child)
{
    trv_http_gzip_static_conf_t *prev = (trv_http_gzip_static_conf_t *) parent;
    trv_http_gzip_static_conf_t *conf = (trv_http_gzip_static_conf_t *) child;

    trv_conf_merge_uint_value(conf->enable, prev->enable,
                              TRV_HTTP_GZIP_STATIC_OFF);

    // Reports the module as used if this level has it on; trv_http_gzip_static_init checks for
    // that before it adds the handler.
    if (conf->enable != TRV_HTTP_GZIP_STATIC_OFF &&
        trv_http_module_used(cf, &trv_http_gzip_static_module) != TRV_OK) {
        return TRV_CONF_ERROR;
    }

    return TRV_CONF_OK;
}

static trv_int_t
trv_http_gzip_static_init(trv_conf_t *cf)
{
    trv_http_handler_pt *h;
    trv_http_core_main_conf_t *cmcf;

    if (!trv_http_module_is_used(cf, &trv_http_gzip_static_module)) {
        /* no level serves precompressed files: requests skip the module */
        return TRV_OK;
    }

    cmcf = (trv_http_core_main_conf_t *) trv_http_conf_get_module_main_conf(
        cf, trv_http_core_module);

    // Joins the handlers of the content phase, where a return of TRV_DECLINED leaves the request
    // to the others.
    h = (trv_http_handler_pt *) trv_array_push(
        &cmcf->phases[TRV_HTTP_CONTENT_PHASE].handlers);
    if (h == NULL) {
        return TRV_ERROR;
    }

    *h = trv_http_gzip_static_handler;

    return TRV_OK;
}
