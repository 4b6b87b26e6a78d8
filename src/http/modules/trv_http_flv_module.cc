#include "trv_config.h"
#include "trv_core.h"
#include "trv_http.h"

/*
 * Flash video pseudo-streaming: "?start=N" sends the file from byte N on,
 * behind a fresh FLV header so that the player sees a whole stream.
 */

static char *trv_http_flv(trv_conf_t *cf, trv_command_t *cmd, void *conf);

static trv_command_t trv_http_flv_commands[] = {

    {trv_string("flv"), TRV_HTTP_LOC_CONF | TRV_CONF_NOARGS, trv_http_flv, 0, 0,
     NULL},

    trv_null_command};

/* "FLV", version 1, audio and video, header size 9, previous tag size 0 */
static u_char trv_flv_header[] = "FLV\x1\x5\0\0\0\x9\0\0\0\0";

static_assert(sizeof(trv_flv_header) - 1 == 13, "FLV header is 13 bytes");

static trv_http_module_t trv_http_flv_module_ctx = {
    NULL, /* preconfiguration */
    NULL, /* postconfiguration */

    NULL, /* create main configuration */
    NULL, /* init main configuration */

    NULL, /* create server configuration */
    NULL, /* merge server configuration */

    NULL, /* create location configuration */
    NULL  /* merge location configuration */
};

extern "C" {
trv_int_t trv_http_flv_handler(trv_http_request_t *r);

trv_module_t trv_http_flv_module = {
    TRV_MODULE_V1,
    &trv_http_flv_module_ctx, /* module context */
    trv_http_flv_commands,    /* module directives */
    TRV_HTTP_MODULE,          /* module type */
    NULL,                     /* init master */
    NULL,                     /* init module */
    NULL,                     /* init process */
    NULL,                     /* init thread */
    NULL,                     /* exit thread */
    NULL,                     /* exit process */
    NULL,                     /* exit master */
    TRV_MODULE_V1_PADDING};
}

static char *
trv_http_flv(trv_conf_t *cf, trv_command_t *cmd, void *conf)
{
    trv_http_core_loc_conf_t *clcf;

    (void) cmd;
    (void) conf;

    clcf = (trv_http_core_loc_conf_t *) trv_http_conf_get_module_loc_conf(
        cf, trv_http_core_module);
    clcf->handler = trv_http_flv_handler;

    return TRV_CONF_OK;
}

/* the "start" argument as an offset inside the file, 0 for none */
static trv_off_t
trv_http_flv_start(trv_http_request_t *r, trv_off_t size)
{
    trv_off_t start;
    trv_str_t value;

    if (r->args.len == 0 ||
        trv_http_arg(r, (u_char *) "start", 5, &value) != TRV_OK) {
        return 0;
    }

    start = trv_atoof(value.data, value.len);

    if (start == TRV_ERROR || start >= size) {
        return 0;
    }

    return start;
}

trv_int_t
trv_http_flv_handler(trv_http_request_t *r)
{
    u_char *last;
    off_t start, len;
    size_t root;
    trv_int_t rc;
    trv_uint_t i;
    trv_str_t path;
    trv_buf_t *b;
    trv_chain_t out[2];
    trv_open_file_info_t of;
    trv_http_core_loc_conf_t *clcf;

    if (!(r->method & (TRV_HTTP_GET | TRV_HTTP_HEAD))) {
        return TRV_HTTP_NOT_ALLOWED;
    }

    if (r->uri.data[r->uri.len - 1] == '/') {
        return TRV_DECLINED;
    }

    rc = trv_http_discard_request_body(r);
    if (rc != TRV_OK) {
        return rc;
    }

    last = trv_http_map_uri_to_path(r, &path, &root, 0);
    if (last == NULL) {
        return TRV_HTTP_INTERNAL_SERVER_ERROR;
    }

    path.len = last - path.data;

    clcf = (trv_http_core_loc_conf_t *) trv_http_get_module_loc_conf(
        r, trv_http_core_module);

    rc = trv_http_static_open(r, clcf, &path, &of);
    if (rc != TRV_OK) {
        return rc;
    }

    if (!of.is_file) {
        return TRV_DECLINED;
    }

    r->root_tested = !r->error_page;

    start = trv_http_flv_start(r, of.size);
    len = start ? (off_t) (sizeof(trv_flv_header) - 1) + of.size - start
                : of.size;
    i = start ? 0 : 1;

    r->connection->log->action = (char *) "sending flv to client";

    r->headers_out.status = TRV_HTTP_OK;
    r->headers_out.content_length_n = len;
    r->headers_out.last_modified_time = of.mtime;

    if (trv_http_set_etag(r) != TRV_OK) {
        return TRV_HTTP_INTERNAL_SERVER_ERROR;
    }

    if (trv_http_set_content_type(r) != TRV_OK) {
        return TRV_HTTP_INTERNAL_SERVER_ERROR;
    }

    if (i == 0) {
        b = trv_calloc_buf(r->pool);
        if (b == NULL) {
            return TRV_HTTP_INTERNAL_SERVER_ERROR;
        }

        b->pos = trv_flv_header;
        b->last = trv_flv_header + sizeof(trv_flv_header) - 1;
        b->memory = 1;

        out[0].buf = b;
        out[0].next = &out[1];
    }

    b = trv_calloc_buf(r->pool);
    if (b == NULL) {
        return TRV_HTTP_INTERNAL_SERVER_ERROR;
    }

    b->file = trv_pcalloc_type<trv_file_t>(r->pool);
    if (b->file == NULL) {
        return TRV_HTTP_INTERNAL_SERVER_ERROR;
    }

    r->allow_ranges = 1;

    /*
     * A fresh header before the file makes two buffers, which the multipart
     * range filter cannot cut: such an answer serves one range at most.
     */
    if (i == 0) {
        r->single_range = 1;
    }

    rc = trv_http_send_header(r);

    if (rc == TRV_ERROR || rc > TRV_OK || r->header_only) {
        return rc;
    }

    b->file_pos = start;
    b->file_last = of.size;

    b->in_file = b->file_last ? 1 : 0;
    b->last_buf = (r == r->main) ? 1 : 0;
    b->last_in_chain = 1;
    b->sync = (b->last_buf || b->in_file) ? 0 : 1;

    b->file->fd = of.fd;
    b->file->name = path;
    b->file->log = r->connection->log;
    b->file->directio = of.is_directio;

    out[1].buf = b;
    out[1].next = NULL;

    return trv_http_output_filter(r, &out[i]);
}
