#include "trv_config.h"
#include "trv_core.h"
#include "trv_http.h"
#include "trv_http_v2.h"

/*
 * Stand-ins for the stream side while it is being written: weak, so the
 * stream code's own definitions replace them. A HEADERS frame is refused
 * with RST_STREAM REFUSED_STREAM and its block is still decoded to keep the
 * HPACK table in step; DATA is discarded. Delete this file once the stream
 * code defines all of these.
 */

#define TRV_HTTP_V2_WEAK __attribute__((weak))

TRV_HTTP_V2_WEAK u_char *
trv_http_v2_state_headers(trv_http_v2_connection_t *h2c, u_char *pos,
                          u_char *end)
{
    size_t size, padded, priority;
    trv_http_core_srv_conf_t *cscf;

    padded = (h2c->state.flags & TRV_HTTP_V2_PADDED_FLAG) ? 1 : 0;
    priority = (h2c->state.flags & TRV_HTTP_V2_PRIORITY_FLAG) ? 5 : 0;

    size = padded + priority;

    if (h2c->state.length <= size) {
        trv_log_error(TRV_LOG_INFO, h2c->connection->log, 0,
                      "client sent HEADERS frame with empty header block");
        return trv_http_v2_connection_error(h2c, TRV_HTTP_V2_SIZE_ERROR);
    }

    if (h2c->goaway) {
        return trv_http_v2_state_skip(h2c, pos, end);
    }

    if ((size_t) (end - pos) < size) {
        return trv_http_v2_state_save(h2c, pos, end, trv_http_v2_state_headers);
    }

    h2c->state.length -= size;

    if (padded) {
        h2c->state.padding = *pos++;

        if (h2c->state.padding > h2c->state.length) {
            trv_log_error(TRV_LOG_INFO, h2c->connection->log, 0,
                          "client sent padded HEADERS frame "
                          "with incorrect length: %uz, padding: %uz",
                          h2c->state.length, h2c->state.padding);
            return trv_http_v2_connection_error(h2c,
                                                TRV_HTTP_V2_PROTOCOL_ERROR);
        }

        h2c->state.length -= h2c->state.padding;
    }

    pos += priority;

    if (h2c->state.sid % 2 == 0 || h2c->state.sid <= h2c->last_sid) {
        trv_log_error(TRV_LOG_INFO, h2c->connection->log, 0,
                      "client sent HEADERS frame with incorrect identifier "
                      "%ui, the last was %ui",
                      h2c->state.sid, h2c->last_sid);
        return trv_http_v2_connection_error(h2c, TRV_HTTP_V2_PROTOCOL_ERROR);
    }

    h2c->last_sid = h2c->state.sid;

    h2c->state.pool = trv_create_pool(1024, h2c->connection->log);
    if (h2c->state.pool == NULL) {
        return trv_http_v2_connection_error(h2c, TRV_HTTP_V2_INTERNAL_ERROR);
    }

    cscf = (trv_http_core_srv_conf_t *) h2c->http_connection->conf_ctx
               ->srv_conf[trv_http_core_module.ctx_index];

    h2c->state.header_limit = cscf->large_client_header_buffers.size *
                              cscf->large_client_header_buffers.num;

    h2c->state.stream = NULL;

    if (trv_http_v2_send_rst_stream(h2c, h2c->state.sid,
                                    TRV_HTTP_V2_REFUSED_STREAM) != TRV_OK) {
        return trv_http_v2_connection_error(h2c, TRV_HTTP_V2_INTERNAL_ERROR);
    }

    return trv_http_v2_state_header_block(h2c, pos, end);
}

TRV_HTTP_V2_WEAK u_char *
trv_http_v2_state_header_complete(trv_http_v2_connection_t *h2c, u_char *pos,
                                  u_char *end)
{
    if (h2c->state.length) {
        if (end - pos > 0) {
            return trv_http_v2_state_header_block(h2c, pos, end);
        }

        return trv_http_v2_state_headers_save(h2c, pos, end,
                                              trv_http_v2_state_header_complete);
    }

    if (!(h2c->state.flags & TRV_HTTP_V2_END_HEADERS_FLAG)) {
        return trv_http_v2_handle_continuation(
            h2c, pos, end, trv_http_v2_state_header_complete);
    }

    if (h2c->state.pool && !h2c->state.keep_pool) {
        trv_destroy_pool(h2c->state.pool);
    }

    h2c->state.pool = NULL;
    h2c->state.keep_pool = 0;

    return trv_http_v2_state_skip_padded(h2c, pos, end);
}

TRV_HTTP_V2_WEAK trv_int_t
trv_http_v2_process_request_header(trv_http_v2_connection_t *,
                                   trv_http_v2_header_t *)
{
    return TRV_OK;
}

TRV_HTTP_V2_WEAK u_char *
trv_http_v2_state_read_data(trv_http_v2_connection_t *h2c, u_char *pos,
                            u_char *end)
{
    return trv_http_v2_state_skip_padded(h2c, pos, end);
}

TRV_HTTP_V2_WEAK trv_http_v2_node_t *
trv_http_v2_get_node_by_id(trv_http_v2_connection_t *h2c, trv_uint_t sid,
                           trv_uint_t alloc)
{
    trv_uint_t index;
    trv_http_v2_node_t *node;
    trv_http_v2_srv_conf_t *h2scf;

    h2scf = (trv_http_v2_srv_conf_t *) h2c->http_connection->conf_ctx
                ->srv_conf[trv_http_v2_module.ctx_index];

    index = (sid / 2) & h2scf->streams_index_mask;

    for (node = h2c->streams_index[index]; node; node = node->index) {
        if (node->id == sid) {
            return node;
        }
    }

    if (!alloc) {
        return NULL;
    }

    node = trv_pcalloc_type<trv_http_v2_node_t>(h2c->connection->pool);
    if (node == NULL) {
        return NULL;
    }

    node->id = sid;
    node->weight = TRV_HTTP_V2_DEFAULT_WEIGHT;
    trv_queue_init(&node->children);

    node->index = h2c->streams_index[index];
    h2c->streams_index[index] = node;

    return node;
}

TRV_HTTP_V2_WEAK void
trv_http_v2_set_dependency(trv_http_v2_connection_t *,
                           trv_http_v2_node_t *node, trv_uint_t, trv_uint_t)
{
    node->parent = TRV_HTTP_V2_ROOT;
    node->rank = 1;
    node->rel_weight = (double) node->weight / 256;
}
