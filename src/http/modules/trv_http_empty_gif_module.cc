#include "trv_config.h"
#include "trv_core.h"
#include "trv_http.h"

/*
 * Answers every request of a location with a transparent 1x1 GIF, the
 * usual pixel for counting page views in the access log.
 */

static char *trv_http_empty_gif(trv_conf_t *cf, trv_command_t *cmd, void *conf);

static trv_command_t trv_http_empty_gif_commands[] = {

    {trv_string("empty_gif"), TRV_HTTP_LOC_CONF | TRV_CONF_NOARGS,
     trv_http_empty_gif, 0, 0, NULL},

    trv_null_command};

extern "C" {
u_char trv_empty_gif[] = {
    'G',  'I',  'F',  '8',  '9',  'a', /* header */
    0x01, 0x00, 0x01, 0x00,            /* 1x1, little-endian */
    0x80,                              /* global colour table of 2 */
    0x01,                              /* background colour index */
    0x00,                              /* no aspect ratio */
    0x00, 0x00, 0x00,                  /* black */
    0xff, 0xff, 0xff,                  /* white */
    0x21, 0xf9, 0x04,                  /* graphic control extension */
    0x01, 0x00, 0x00,                  /* transparency on, no delay */
    0x01, 0x00,                        /* colour 1 is transparent */
    0x2c,                              /* image descriptor */
    0x00, 0x00, 0x00, 0x00,            /* at 0,0 */
    0x01, 0x00, 0x01, 0x00,            /* 1x1 */
    0x00,                              /* no local colour table */
    0x02, 0x02, 0x4c, 0x01, 0x00,      /* LZW size 2, one data block */
    0x3b                               /* trailer */
};

trv_str_t trv_http_gif_type = trv_string("image/gif");
}

static_assert(sizeof(trv_empty_gif) == 43, "the empty GIF is 43 bytes");

static trv_http_module_t trv_http_empty_gif_module_ctx = {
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
trv_int_t trv_http_empty_gif_handler(trv_http_request_t *r);

trv_module_t trv_http_empty_gif_module = {
    TRV_MODULE_V1,
    &trv_http_empty_gif_module_ctx, /* module context */
    trv_http_empty_gif_commands,    /* module directives */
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

static char *
trv_http_empty_gif(trv_conf_t *cf, trv_command_t *cmd, void *conf)
{
    trv_http_core_loc_conf_t *clcf;

    (void) cmd;
    (void) conf;

    clcf = (trv_http_core_loc_conf_t *) trv_http_conf_get_module_loc_conf(
        cf, trv_http_core_module);
    clcf->handler = trv_http_empty_gif_handler;

    return TRV_CONF_OK;
}

trv_int_t
trv_http_empty_gif_handler(trv_http_request_t *r)
{
    trv_http_complex_value_t cv;

    if (!(r->method & (TRV_HTTP_GET | TRV_HTTP_HEAD))) {
        return TRV_HTTP_NOT_ALLOWED;
    }

    trv_memzero(&cv, sizeof(trv_http_complex_value_t));

    cv.value.len = sizeof(trv_empty_gif);
    cv.value.data = trv_empty_gif;

    /* 1970-09-28 06:00:00 UTC: a fixed date, so caches keep the image */
    r->headers_out.last_modified_time = 23349600;

    return trv_http_send_response(r, TRV_HTTP_OK, &trv_http_gif_type, &cv);
}
