/*
 * Carries a client connection forward by replacing its read handler: waiting for bytes or a TLS
 * handshake, then the request line, then the header lines, and at last trv_http_process_request,
 * which passes the request to trv_http_handler. The two reading stages loop over read and parse,
 * and the helpers they call finish the request themselves on failure, so the loops just stop.
 * c->data holds the connection record until a request is created and the request after that. The
 * server configuration starts as the listen address's default and may be replaced by the TLS
 * server name, the request line's host or the Host header.
 */
#include "trv_config.h"
#include "trv_core.h"
#include "trv_http.h"
#include "trv_http_ssl_module.h"

/*
 * HTTP/1.x connections from accept to a request that is ready for the
 * phases: the listen address's configuration, the wait for the first bytes
 * (with an optional PROXY protocol header), the request line and header
 * lines read into the connection's header buffers, the URI and Host checks,
 * the choice of the virtual server and the known-headers table.
 */

static trv_int_t trv_http_process_request_header(trv_http_request_t *r);
static void trv_http_client_timed_out(trv_http_request_t *r);
static void trv_http_ssl_handshake(trv_event_t *rev);
static void trv_http_ssl_handshake_handler(trv_connection_t *c);

/* the known request headers: the shortcut each one fills in headers_in */

extern "C" {

// An entry joins a header name to the offset of its pointer in headers_in and to the handler that
// stores it. The unique handler refuses a repeated line, while the plain one chains repeats
// through their next pointers. Proxy-Connection has offset 0 because its handler ignores the
// offset. The entry with the null name ends the table.
trv_http_header_t trv_http_headers_in[] = {
    {trv_string("Host"), offsetof(trv_http_headers_in_t, host),
     trv_http_process_host},
    {trv_string("Connection"), offsetof(trv_http_headers_in_t, connection),
     trv_http_process_connection},
    {trv_string("Proxy-Connection"), 0, trv_http_process_proxy_connection},
    {trv_string("If-Modified-Since"),
     offsetof(trv_http_headers_in_t, if_modified_since),
     trv_http_process_unique_header_line},
    {trv_string("If-Unmodified-Since"),
     offsetof(trv_http_headers_in_t, if_unmodified_since),
     trv_http_process_unique_header_line},
    {trv_string("If-Match"), offsetof(trv_http_headers_in_t, if_match),
     trv_http_process_unique_header_line},
    {trv_string("If-None-Match"),
     offsetof(trv_http_headers_in_t, if_none_match),
     trv_http_process_unique_header_line},
    {trv_string("User-Agent"), offsetof(trv_http_headers_in_t, user_agent),
     trv_http_process_user_agent},
    {trv_string("Referer"), offsetof(trv_http_headers_in_t, referer),
     trv_http_process_header_line},
    {trv_string("Content-Length"),
     offsetof(trv_http_headers_in_t, content_length),
     trv_http_process_unique_header_line},
    {trv_string("Content-Range"),
     offsetof(trv_http_headers_in_t, content_range),
     trv_http_process_unique_header_line},
    {trv_string("Content-Type"), offsetof(trv_http_headers_in_t, content_type),
     trv_http_process_header_line},
    {trv_string("Range"), offsetof(trv_http_headers_in_t, range),
     trv_http_process_header_line},
    {trv_string("If-Range"), offsetof(trv_http_headers_in_t, if_range),
     trv_http_process_unique_header_line},
    {trv_string("Transfer-Encoding"),
     offsetof(trv_http_headers_in_t, transfer_encoding),
     trv_http_process_unique_header_line},
    {trv_string("TE"), offsetof(trv_http_headers_in_t, te),
     trv_http_process_header_line},
    {trv_string("Expect"), offsetof(trv_http_headers_in_t, expect),
     trv_http_process_unique_header_line},
    {trv_string("Upgrade"), offsetof(trv_http_headers_in_t, upgrade),
     trv_http_process_header_line},
    {trv_string("Accept-Encoding"),
     offsetof(trv_http_headers_in_t, accept_encoding),
     trv_http_process_header_line},
    {trv_string("Via"), offsetof(trv_http_headers_in_t, via),
     trv_http_process_header_line},
    {trv_string("Authorization"),
     offsetof(trv_http_headers_in_t, authorization),
     trv_http_process_unique_header_line},
    {trv_string("Proxy-Authorization"),
     offsetof(trv_http_headers_in_t, proxy_authorization),
     trv_http_process_unique_header_line},
    {trv_string("Keep-Alive"), offsetof(trv_http_headers_in_t, keep_alive),
     trv_http_process_header_line},
    {trv_string("X-Forwarded-For"),
     offsetof(trv_http_headers_in_t, x_forwarded_for),
     trv_http_process_header_line},
    {trv_string("X-Real-IP"), offsetof(trv_http_headers_in_t, x_real_ip),
     trv_http_process_header_line},
    {trv_string("Depth"), offsetof(trv_http_headers_in_t, depth),
     trv_http_process_header_line},
    {trv_string("Destination"), offsetof(trv_http_headers_in_t, destination),
     trv_http_process_header_line},
    {trv_string("Overwrite"), offsetof(trv_http_headers_in_t, overwrite),
     trv_http_process_header_line},
    {trv_string("Date"), offsetof(trv_http_headers_in_t, date),
     trv_http_process_header_line},
    {trv_string("Cookie"), offsetof(trv_http_headers_in_t, cookie),
     trv_http_process_header_line},
    {trv_null_string, 0, NULL}};

// Response names with the offset of their slot in headers_out. They need no handlers, and a null
// name ends the table here too.
trv_http_header_out_t trv_http_headers_out[] = {
    {trv_string("Server"), offsetof(trv_http_headers_out_t, server)},
    {trv_string("Date"), offsetof(trv_http_headers_out_t, date)},
    {trv_string("Content-Length"),
     offsetof(trv_http_headers_out_t, content_length)},
    {trv_string("Content-Encoding"),
     offsetof(trv_http_headers_out_t, content_encoding)},
    {trv_string("Location"), offsetof(trv_http_headers_out_t, location)},
    {trv_string("Last-Modified"),
     offsetof(trv_http_headers_out_t, last_modified)},
    {trv_string("Accept-Ranges"),
     offsetof(trv_http_headers_out_t, accept_ranges)},
    {trv_string("Expires"), offsetof(trv_http_headers_out_t, expires)},
    {trv_string("Cache-Control"),
     offsetof(trv_http_headers_out_t, cache_control)},
    {trv_string("ETag"), offsetof(trv_http_headers_out_t, etag)},
    {trv_null_string, 0}};
}

/* connection set-up */

void
trv_http_init_connection(trv_connection_t *c)
{
    trv_uint_t i;
    trv_event_t *rev;
    struct sockaddr_in *sin;
    struct sockaddr_in6 *sin6;
    trv_http_port_t *port;
    trv_http_in_addr_t *addr;
    trv_http_in6_addr_t *addr6;
    trv_http_log_ctx_t *ctx;
    trv_http_connection_t *hc;
    trv_http_core_srv_conf_t *cscf;

    // The record is zeroed, so the ssl and proxy_protocol flags and the busy and free buffer lists
    // start out empty.
    hc = trv_pcalloc_type<trv_http_connection_t>(c->pool);
    if (hc == NULL) {
        trv_http_close_connection(c);
        return;
    }

    c->data = hc;

    port = (trv_http_port_t *) c->listening->servers;

    /*
     * The table's entries have the listening socket's family.  Several
     * entries share a wildcard socket: the local address tells them apart,
     * and the wildcard entry, sorted last, takes every other address.
     */

    i = 0;

    // With a single entry there is nothing to tell apart, so the local address is looked up just
    // for shared sockets.
    if (port->naddrs > 1) {
        if (trv_connection_local_sockaddr(c, NULL, 0) != TRV_OK) {
            trv_http_close_connection(c);
            return;
        }
    }

    switch (c->listening->sockaddr->sa_family) {

    case AF_INET6:
        addr6 = (trv_http_in6_addr_t *) port->addrs;

        if (port->naddrs > 1) {
            // Begins at the wildcard entry, which stays the choice if the local address turns out
            // to be of another family.
            i = port->naddrs - 1;

            if (c->local_sockaddr->sa_family == AF_INET6) {
                sin6 = (struct sockaddr_in6 *) c->local_sockaddr;

                // The loop stops short of the last entry. With three entries it tries 0 and 1, and
                // without a match i ends at 2, the wildcard.
                for (i = 0; i < port->naddrs - 1; i++) {
                    if (trv_memcmp(&addr6[i].addr6, &sin6->sin6_addr, 16) ==
                        0) {
                        break;
                    }
                }
            }
        }

        hc->addr_conf = &addr6[i].conf;
        break;

    default: /* AF_INET */
        addr = (trv_http_in_addr_t *) port->addrs;

        if (port->naddrs > 1) {
            i = port->naddrs - 1;

            if (c->local_sockaddr->sa_family == AF_INET) {
                sin = (struct sockaddr_in *) c->local_sockaddr;

                // The same search as for IPv6. Both sides are compared in network byte order, so
                // no conversion is needed.
                for (i = 0; i < port->naddrs - 1; i++) {
                    if (addr[i].addr == sin->sin_addr.s_addr) {
                        break;
                    }
                }
            }
        }

        hc->addr_conf = &addr[i].conf;
        break;
    }

    // The address's default server applies until a TLS server name or a host name selects another.
    hc->conf_ctx = hc->addr_conf->default_server->ctx;

    // The log handler gets this context. Its request pointers stay NULL until
    // trv_http_create_request fills them in.
    ctx = trv_palloc_type<trv_http_log_ctx_t>(c->pool);
    if (ctx == NULL) {
        trv_http_close_connection(c);
        return;
    }

    ctx->connection = c;
    ctx->request = NULL;
    ctx->current_request = NULL;

    c->log->connection = c->number;
    c->log->handler = trv_http_log_error;
    c->log->data = ctx;
    c->log->action = "waiting for request";

    c->log_error = TRV_ERROR_INFO;

    rev = c->read;
    rev->handler = trv_http_wait_request_handler;
    c->write->handler = trv_http_empty_handler;

    /* TLS: the first byte tells a handshake from a plain request */
    if (hc->addr_conf->ssl) {
        hc->ssl = 1;
        c->log->action = "SSL handshaking";
        rev->handler = trv_http_ssl_handshake;
    }

    if (hc->addr_conf->proxy_protocol) {
        // The flag stays set until the PROXY header has been taken off, by the handshake handler
        // on TLS addresses and by the wait handler on the others. That header comes before
        // anything else, so its log action replaces the one set above.
        hc->proxy_protocol = 1;
        c->log->action = "reading PROXY protocol";
    }

    // No timer is set on this path: the handler sets one itself if it finds that there is nothing
    // to read.
    if (rev->ready) {
        /* the accept delivered data already */
        rev->handler(rev);
        return;
    }

    cscf = (trv_http_core_srv_conf_t *)
               hc->conf_ctx->srv_conf[trv_http_core_module.ctx_index];

    // The header timeout already runs while the client is silent, and the connection counts as
    // reusable for as long as no request has begun.
    trv_event_add_timer(rev, cscf->client_header_timeout);
    trv_reusable_connection(c, 1);

    if (trv_handle_read_event(rev, 0) != TRV_OK) {
        trv_http_close_connection(c);
        return;
    }
}

// Runs on read events until the first bytes of a request are in c->buffer. It strips a PROXY
// header, recognises an HTTP/2 preface, and otherwise creates the request and goes straight on to
// the request line. It may run several times for one request, and bytes kept in the buffer carry
// over between the calls.
void
trv_http_wait_request_handler(trv_event_t *rev)
{
    u_char *p;
    size_t size;
    ssize_t n;
    trv_buf_t *b;
    trv_connection_t *c;
    trv_http_connection_t *hc;
    trv_http_core_srv_conf_t *cscf;

    c = (trv_connection_t *) rev->data;

    if (rev->timedout) {
        trv_log_error(TRV_LOG_INFO, c->log, TRV_ETIMEDOUT, "client timed out");
        trv_http_close_connection(c);
        return;
    }

    // The connection has been told to close while idle. No request exists yet, so there is nothing
    // to answer.
    if (c->close) {
        trv_http_close_connection(c);
        return;
    }

    hc = (trv_http_connection_t *) c->data;
    cscf = (trv_http_core_srv_conf_t *)
               hc->conf_ctx->srv_conf[trv_http_core_module.ctx_index];

    size = cscf->client_header_buffer_size;

    b = c->buffer;

    // Three cases: no buffer yet, a record whose memory was given back while the connection was
    // idle, or a buffer in use that may hold bytes from an earlier call.
    if (b == NULL) {
        b = trv_create_temp_buf(c->pool, size);
        if (b == NULL) {
            trv_http_close_connection(c);
            return;
        }

        c->buffer = b;

    } else if (b->start == NULL) {

        // The buffer record survived the idle time, so just its memory is allocated again and the
        // pointers are reset to an empty buffer.
        b->start = (u_char *) trv_palloc(c->pool, size);
        if (b->start == NULL) {
            trv_http_close_connection(c);
            return;
        }

        b->pos = b->start;
        b->last = b->start;
        b->end = b->last + size;
    }

    // New bytes go behind those already held, so a partly received preface is completed and not
    // overwritten.
    size = b->end - b->last;

    n = c->recv(c, b->last, size);

    if (n == TRV_AGAIN) {

        // The timer is set once and not renewed on later wake-ups, so the timeout covers the whole
        // wait.
        if (!rev->timer_set) {
            trv_event_add_timer(rev, cscf->client_header_timeout);
            trv_reusable_connection(c, 1);
        }

        if (trv_handle_read_event(rev, 0) != TRV_OK) {
            trv_http_close_connection(c);
            return;
        }

        /*
         * An idle connection keeps no buffer memory.  Only a block the pool
         * can really give back is dropped: a small one would be allocated
         * again on every wake-up and pile up in the pool.
         */
        if (b->pos == b->last) {
            if (trv_pfree(c->pool, b->start) == TRV_OK) {
                b->start = NULL;
            }
        }

        return;
    }

    if (n == TRV_ERROR) {
        trv_http_close_connection(c);
        return;
    }

    // Zero bytes from recv mean that the peer has closed its side.
    if (n == 0) {
        trv_log_error(TRV_LOG_INFO, c->log, 0, "client closed connection");
        trv_http_close_connection(c);
        return;
    }

    b->last += n;

    // Cleared before parsing, so the PROXY header is looked for once, at the very start of the
    // connection.
    if (hc->proxy_protocol) {
        hc->proxy_protocol = 0;

        p = trv_proxy_protocol_read(c, b->pos, b->last);

        if (p == NULL) {
            trv_http_close_connection(c);
            return;
        }

        // Whatever follows the PROXY header is the beginning of the request and stays in the
        // buffer.
        b->pos = p;

        // Nothing came behind the header. The buffer is rewound so that the request gets its full
        // size, and the event is posted to look at the socket again.
        if (b->pos == b->last) {
            c->log->action = "waiting for request";
            b->pos = b->start;
            b->last = b->start;
            trv_post_event(rev, &trv_posted_events);
            return;
        }
    }

#ifdef TRV_HTTP_HAVE_V2
    // On a plain connection there is no protocol negotiation, so HTTP/2 is recognised by its fixed
    // opening bytes.
    if (!hc->ssl && (hc->addr_conf->http2 || trv_http_v2_enabled(hc))) {
        // Compares no more than has arrived. The preface has 24 bytes, and the subtraction leaves
        // out the literal's closing zero; with 10 bytes received, those 10 are compared.
        size = trv_min(sizeof(TRV_HTTP_V2_PREFACE) - 1,
                       (size_t) (b->last - b->pos));

        if (trv_memcmp(b->pos, TRV_HTTP_V2_PREFACE, size) == 0) {
            if (size == sizeof(TRV_HTTP_V2_PREFACE) - 1) {
                trv_http_v2_init(rev);
                return;
            }

            // The bytes match so far but the preface is incomplete. They stay in the buffer, and
            // the posted event reads more before a choice is made. A mismatch falls through to
            // HTTP/1.x instead.
            trv_post_event(rev, &trv_posted_events);
            return;
        }
    }
#endif

    c->log->action = "reading client request line";

    // From here on a request is in progress, so the connection is no longer offered for reuse.
    trv_reusable_connection(c, 0);

    // trv_http_create_request reads the connection record out of c->data, so the field can be
    // overwritten with the request only after the call has returned.
    c->data = trv_http_create_request(c);
    if (c->data == NULL) {
        trv_http_close_connection(c);
        return;
    }

    // Called directly because the first bytes are already in the buffer, and no further read event
    // may come for them.
    rev->handler = trv_http_process_request_line;
    trv_http_process_request_line(rev);
}

// Set as the write handler while there is nothing to send, so that a write event has no effect.
void
trv_http_empty_handler(trv_event_t *wev)
{
    (void) wev;
}

/* TLS connection set-up */

static void
trv_http_ssl_handshake(trv_event_t *rev)
{
    u_char *p, buf[4097]; /* a whole PROXY header and the byte after it */
    size_t size;
    ssize_t n;
    trv_err_t err;
    trv_int_t rc;
    trv_connection_t *c;
    trv_http_connection_t *hc;
    trv_http_ssl_srv_conf_t *sscf;
    trv_http_core_loc_conf_t *clcf;
    trv_http_core_srv_conf_t *cscf;

    c = (trv_connection_t *) rev->data;
    hc = (trv_http_connection_t *) c->data;

    if (rev->timedout) {
        trv_log_error(TRV_LOG_INFO, c->log, TRV_ETIMEDOUT, "client timed out");
        trv_http_close_connection(c);
        return;
    }

    if (c->close) {
        trv_http_close_connection(c);
        return;
    }

    // One byte is enough to tell TLS from plain HTTP. A PROXY header has to be seen whole, so then
    // the full array is offered.
    size = hc->proxy_protocol ? sizeof(buf) : 1;

    // Peeking leaves the bytes in the socket, so the TLS library or the plain request reader later
    // receives them from the first one on.
    n = recv(c->fd, (char *) buf, (int) size, MSG_PEEK);

    // Saved at once, before any other call can change the socket error.
    err = trv_socket_errno;

    if (n == -1) {
        if (err == WSAEWOULDBLOCK) {

            // As in the wait handler, the timer is started once and is not extended by later
            // wake-ups.
            if (!rev->timer_set) {
                cscf =
                    (trv_http_core_srv_conf_t *)
                        hc->conf_ctx->srv_conf[trv_http_core_module.ctx_index];
                trv_event_add_timer(rev, cscf->client_header_timeout);
                trv_reusable_connection(c, 1);
            }

            /* under completion ports a peek posts no receive: arm one */
            if (trv_ssl_wait_read(c) != TRV_OK) {
                trv_http_close_connection(c);
            }

            return;
        }

        trv_connection_error(c, err, "recv() failed");
        trv_http_close_connection(c);

        return;
    }

    if (hc->proxy_protocol) {
        hc->proxy_protocol = 0;

        p = trv_proxy_protocol_read(c, buf, buf + n);

        if (p == NULL) {
            trv_http_close_connection(c);
            return;
        }

        // The distance to p is the length of the PROXY header inside the peeked bytes.
        size = p - buf;

        // This receive consumes exactly the header that was peeked, so the next byte in the socket
        // is the client's first TLS byte. Any other count ends the connection.
        if (c->recv(c, buf, size) != (ssize_t) size) {
            trv_http_close_connection(c);
            return;
        }

        c->log->action = "SSL handshaking";

        // The peek saw the header and nothing more, so the posted event peeks again for the byte
        // that decides the protocol.
        if (n == (ssize_t) size) {
            trv_post_event(rev, &trv_posted_events);
            return;
        }

        // Brings the state to that of a one-byte peek, so the tests below work the same with and
        // without a PROXY header. p points just behind the consumed bytes, which the receive above
        // did not overwrite.
        n = 1;
        buf[0] = *p;
    }

    if (n == 0) {
        trv_log_error(TRV_LOG_INFO, c->log, 0, "client closed connection");
        trv_http_close_connection(c);
        return;
    }

    // 0x16 is the type byte of a TLS handshake record, and a set top bit marks the old SSLv2-style
    // hello. The "G" of a plain GET is 0x47 and fits neither.
    if (!(buf[0] & 0x80) && buf[0] != 0x16) {
        /* plain HTTP: the request is refused once it is read */
        c->log->action = "waiting for request";
        // hc->ssl stays set while c->ssl remains NULL. trv_http_process_request recognises the
        // plain request by that pair and answers with TRV_HTTP_TO_HTTPS.
        rev->handler = trv_http_wait_request_handler;
        trv_http_wait_request_handler(rev);
        return;
    }

    clcf = (trv_http_core_loc_conf_t *)
               hc->conf_ctx->loc_conf[trv_http_core_module.ctx_index];

    // Set before the handshake, so its small messages are not held back to be joined with later
    // ones.
    if (clcf->tcp_nodelay && trv_tcp_nodelay(c) != TRV_OK) {
        trv_http_close_connection(c);
        return;
    }

    sscf = (trv_http_ssl_srv_conf_t *)
               hc->conf_ctx->srv_conf[trv_http_ssl_module.ctx_index];

    // The handshake starts with the current configuration's TLS context, and
    // trv_http_ssl_servername may replace it once the client has named a server.
    if (trv_ssl_create_connection(&sscf->ssl, c, TRV_SSL_BUFFER) != TRV_OK) {
        trv_http_close_connection(c);
        return;
    }

    trv_reusable_connection(c, 0);

    rc = trv_ssl_handshake(c);

    // The handshake needs more bytes from the client. The handler stored below takes over when it
    // ends, and the header timeout limits the wait.
    if (rc == TRV_AGAIN) {

        if (!rev->timer_set) {
            cscf = (trv_http_core_srv_conf_t *)
                       hc->conf_ctx->srv_conf[trv_http_core_module.ctx_index];
            trv_event_add_timer(rev, cscf->client_header_timeout);
        }

        c->ssl->handler = trv_http_ssl_handshake_handler;
        return;
    }

    // Success and failure both go this way: the handler tells them apart by the handshaked flag.
    trv_http_ssl_handshake_handler(c);
}

// Entered once the handshake is over, whatever its result. It closes a failed connection, and
// otherwise starts HTTP/2 if the client negotiated it or goes on to wait for an HTTP/1.x request.
static void
trv_http_ssl_handshake_handler(trv_connection_t *c)
{
    trv_http_connection_t *hc;

    if (!c->ssl->handshaked) {

        if (c->read->timedout) {
            trv_log_error(TRV_LOG_INFO, c->log, TRV_ETIMEDOUT,
                          "client timed out");
        }

        trv_http_close_connection(c);
        return;
    }

    /* the client may leave without waiting for our close_notify */
    c->ssl->no_wait_shutdown = 1;

    hc = (trv_http_connection_t *) c->data;

#ifdef TRV_HTTP_HAVE_V2
    if (hc->addr_conf->http2 || trv_http_v2_enabled(hc)) {
        unsigned int len;
        const unsigned char *data;

        // Without a negotiated protocol the library reports length 0, so the length is tested
        // before any byte of data is read.
        SSL_get0_alpn_selected(c->ssl->connection, &data, &len);

        if (len == 2 && data[0] == 'h' && data[1] == '2') {
            trv_http_v2_init(c->read);
            return;
        }
    }
#endif

    c->log->action = "waiting for request";

    c->read->handler = trv_http_wait_request_handler;
    c->write->handler = trv_http_empty_handler;

    trv_reusable_connection(c, 1);

    // Called at once because the TLS library may already hold decrypted request bytes, for which
    // the socket would signal nothing more.
    trv_http_wait_request_handler(c->read);
}

// Answers the TLS library's question about the server name the client asked for. A known name
// switches the connection to that server's configuration and TLS context, while a missing, invalid
// or unknown one keeps the present server. The result is one of the library's callback codes, with
// the alert to send stored in *ad. The outcome is kept in flags, so that a repeated call gives the
// same answer without a second lookup.
int
trv_http_ssl_servername(SSL *ssl_conn, int *ad, trv_str_t *servername)
{
    trv_int_t rc;
    trv_str_t host;
    trv_connection_t *c;
    trv_http_connection_t *hc;
    trv_http_ssl_srv_conf_t *sscf;
    trv_http_core_loc_conf_t *clcf;
    trv_http_core_srv_conf_t *cscf;

    c = (trv_connection_t *) SSL_get_ex_data(ssl_conn,
                                             trv_ssl_connection_index);

    // A name arriving after the handshake belongs to a renegotiation, which is refused.
    if (c->ssl->handshaked) {
        *ad = SSL_AD_NO_RENEGOTIATION;
        return SSL_TLSEXT_ERR_ALERT_FATAL;
    }

    // The name was settled by an earlier call during this handshake.
    if (c->ssl->sni_accepted) {
        return SSL_TLSEXT_ERR_OK;
    }

    if (c->ssl->handshake_rejected) {
        *ad = SSL_AD_UNRECOGNIZED_NAME;
        return SSL_TLSEXT_ERR_ALERT_FATAL;
    }

    hc = (trv_http_connection_t *) c->data;

    // The default server stays in use, but the reject_handshake test after the label still applies
    // to it.
    if (servername == NULL || servername->len == 0) {
        goto done;
    }

    host = *servername;

    // The last argument forces a lower-case copy in the connection's pool, because the stored name
    // must outlive this call. No port is wanted here, hence the NULL.
    rc = trv_http_validate_host(&host, NULL, c->pool, 1);

    if (rc == TRV_ERROR) {
        goto error;
    }

    // An invalid name is treated as if none had been sent. It does not end the handshake by
    // itself.
    if (rc == TRV_DECLINED) {
        goto done;
    }

    rc = trv_http_find_virtual_server(c, hc->addr_conf->virtual_names, &host,
                                      NULL, &cscf);

    if (rc == TRV_ERROR) {
        goto error;
    }

    if (rc == TRV_DECLINED) {
        goto done;
    }

    // Stored for a matched name only. trv_http_set_virtual_server later compares the request's
    // host with it and skips the lookup when they are equal.
    hc->ssl_servername = trv_palloc_type<trv_str_t>(c->pool);
    if (hc->ssl_servername == NULL) {
        goto error;
    }

    *hc->ssl_servername = host;

    // Requests created on this connection now begin with the selected server's configuration
    // instead of the default server's.
    hc->conf_ctx = cscf->ctx;

    clcf = (trv_http_core_loc_conf_t *)
               hc->conf_ctx->loc_conf[trv_http_core_module.ctx_index];

    if (clcf->error_log) {
        trv_set_connection_log(c, clcf->error_log);
    }

    sscf = (trv_http_ssl_srv_conf_t *)
               hc->conf_ctx->srv_conf[trv_http_ssl_module.ctx_index];

    c->ssl->buffer_size = sscf->buffer_size;

    // A server without a TLS context of its own leaves the connection on the one it started with.
    if (sscf->ssl.ctx) {
        if (SSL_set_SSL_CTX(ssl_conn, sscf->ssl.ctx) == NULL) {
            goto error;
        }

        /* the new context's verification and options replace the old */

        SSL_set_verify(ssl_conn, SSL_CTX_get_verify_mode(sscf->ssl.ctx),
                       SSL_CTX_get_verify_callback(sscf->ssl.ctx));

        SSL_set_verify_depth(ssl_conn, SSL_CTX_get_verify_depth(sscf->ssl.ctx));

        // Clears what the connection has and the new context lacks; the next call adds what is
        // missing. With connection options 0110 and context options 0011, bit 0100 is cleared and
        // bit 0001 is set, which gives 0011.
        SSL_clear_options(ssl_conn, SSL_get_options(ssl_conn) &
                                        ~SSL_CTX_get_options(sscf->ssl.ctx));

        SSL_set_options(ssl_conn, SSL_CTX_get_options(sscf->ssl.ctx));

        // Set again because the clearing above may have removed it when the new context does not
        // carry it.
        SSL_set_options(ssl_conn, SSL_OP_NO_RENEGOTIATION);
    }

done:

    // Read again after the label, since conf_ctx may now belong to the selected server, whose
    // reject_handshake setting then decides.
    sscf = (trv_http_ssl_srv_conf_t *)
               hc->conf_ctx->srv_conf[trv_http_ssl_module.ctx_index];

    if (sscf->reject_handshake) {
        // Remembered so that another call in the same handshake refuses at once.
        c->ssl->handshake_rejected = 1;
        *ad = SSL_AD_UNRECOGNIZED_NAME;
        return SSL_TLSEXT_ERR_ALERT_FATAL;
    }

    c->ssl->sni_accepted = 1;

    return SSL_TLSEXT_ERR_OK;

error:

    *ad = SSL_AD_INTERNAL_ERROR;
    return SSL_TLSEXT_ERR_ALERT_FATAL;
}

// Loads certificates whose names are built from variables while the handshake is under way. A
// result of 1 lets the handshake go on and 0 makes it fail. arg is the TLS configuration of the
// server concerned.
int
trv_http_ssl_certificate(SSL *ssl_conn, void *arg)
{
    trv_str_t cert, key;
    trv_uint_t i, nelts;
    trv_connection_t *c;
    trv_http_request_t *r;
    trv_http_ssl_srv_conf_t *sscf;
    trv_http_complex_value_t *certs, *keys;

    c = (trv_connection_t *) SSL_get_ex_data(ssl_conn,
                                             trv_ssl_connection_index);

    // Certificates are not loaded for a handshake that follows a finished one.
    if (c->ssl->handshaked) {
        return 0;
    }

    // Variables can be evaluated only against a request, so a temporary one is made. c->data still
    // holds the connection record at this point, as trv_http_alloc_request expects.
    r = trv_http_alloc_request(c);
    if (r == NULL) {
        return 0;
    }

    /* a throw-away request: no access-log line for it */
    r->logged = 1;

    sscf = (trv_http_ssl_srv_conf_t *) arg;

    // The two arrays run in parallel: key i belongs to certificate i, so one count serves for
    // both.
    nelts = sscf->certificate_values->nelts;
    certs = (trv_http_complex_value_t *) sscf->certificate_values->elts;
    keys = (trv_http_complex_value_t *) sscf->certificate_key_values->elts;

    for (i = 0; i < nelts; i++) {

        if (trv_http_complex_value(r, &certs[i], &cert) != TRV_OK) {
            goto failed;
        }

        if (trv_http_complex_value(r, &keys[i], &key) != TRV_OK) {
            goto failed;
        }

        // Each pair is added in turn, and a single failure gives up the whole set and with it the
        // handshake.
        if (trv_ssl_connection_certificate(c, r->pool, &cert, &key,
                                           sscf->certificate_cache,
                                           sscf->passwords) != TRV_OK) {
            goto failed;
        }
    }

    // The connection outlives the temporary request, so its log action and destroyed mark are put
    // back for the rest of the handshake.
    trv_http_free_request(r, 0);
    c->log->action = "SSL handshaking";
    c->destroyed = 0;

    return 1;

failed:

    trv_http_free_request(r, 0);
    c->log->action = "SSL handshaking";
    c->destroyed = 0;

    return 0;
}

/* the request object */

/* elements in the first parts of the response header and trailer lists */
static constexpr trv_uint_t TRV_HTTP_HEADERS_OUT_PART = 20;
static constexpr trv_uint_t TRV_HTTP_TRAILERS_OUT_PART = 4;

// Builds a request and its pool from the connection record in c->data, without touching the log
// context or the statistics. Both trv_http_create_request and the certificate callback rely on it.
// When an allocation fails it destroys the pool and returns NULL, so the caller has nothing to
// undo.
trv_http_request_t *
trv_http_alloc_request(trv_connection_t *c)
{
    bool vars_inline, elts_inline;
    size_t csize, vsize, zsize, esize;
    u_char *p, *elts;
    trv_pool_t *pool;
    trv_time_t *tp;
    trv_http_request_t *r;
    trv_http_connection_t *hc;
    trv_http_core_srv_conf_t *cscf;
    trv_http_core_main_conf_t *cmcf;

    hc = (trv_http_connection_t *) c->data;

    cscf = (trv_http_core_srv_conf_t *)
               hc->conf_ctx->srv_conf[trv_http_core_module.ctx_index];

    cmcf = (trv_http_core_main_conf_t *)
               hc->conf_ctx->main_conf[trv_http_core_module.ctx_index];

    // The request has a pool of its own, so all its memory goes in one step while the connection
    // may live on.
    pool = trv_create_pool(cscf->request_pool_size, c->log);
    if (pool == NULL) {
        return NULL;
    }

    /*
     * The request, its module contexts and (when they fit in the pool's
     * first block) its variable values are one zeroed piece, followed by
     * the first parts of the response header and trailer lists, which need
     * no zeroing: one allocation where five were, and one zeroing.
     */

    csize = sizeof(void *) * trv_http_max_module;
    // One value per variable known to the main configuration.
    vsize = cmcf->variables.nelts * sizeof(trv_http_variable_value_t);
    zsize = sizeof(trv_http_request_t) + csize;

    static_assert(sizeof(trv_http_request_t) % TRV_ALIGNMENT == 0,
                  "the module contexts follow the request aligned");

    // pool->max is the largest piece that the pool serves from its blocks. If it were 4000, a
    // request with contexts of 2000 and variables of 1500 bytes would make 3500 and fit. List
    // parts of 1200 more would make 4700 and be allocated apart.
    vars_inline = (zsize + vsize <= pool->max);

    if (vars_inline) {
        zsize += vsize;
    }

    esize = (TRV_HTTP_HEADERS_OUT_PART + TRV_HTTP_TRAILERS_OUT_PART) *
            sizeof(trv_table_elt_t);

    static_assert(sizeof(void *) % TRV_ALIGNMENT == 0 &&
                      sizeof(trv_http_variable_value_t) % TRV_ALIGNMENT == 0,
                  "the list parts follow the zeroed piece aligned");

    // Tested separately, so the variables can be part of the piece even when the list parts are
    // not.
    elts_inline = (zsize + esize <= pool->max);

    p = (u_char *) trv_palloc(pool, elts_inline ? zsize + esize : zsize);
    if (p == NULL) {
        trv_destroy_pool(pool);
        return NULL;
    }

    // Zeroes the request, the contexts and the inline variables. The list parts behind them are
    // left as they are.
    trv_memzero(p, zsize);

    r = (trv_http_request_t *) p;
    r->ctx = (void **) (p + sizeof(trv_http_request_t));

    if (vars_inline) {
        // The variables are the last part of the zeroed piece, so stepping back vsize bytes from
        // its end finds them right behind the module contexts.
        r->variables = (trv_http_variable_value_t *) (p + zsize - vsize);

    } else {
        // Allocated apart, the values still have to start zeroed, just like the inline ones.
        r->variables = (trv_http_variable_value_t *) trv_pcalloc(pool, vsize);
        if (r->variables == NULL) {
            trv_destroy_pool(pool);
            return NULL;
        }
    }

    r->pool = pool;

    r->http_connection = hc;
    r->signature = TRV_HTTP_REQUEST_SIGNATURE;
    r->connection = c;

    // conf_ctx may already be that of the server chosen by the TLS server name.
    r->main_conf = hc->conf_ctx->main_conf;
    r->srv_conf = hc->conf_ctx->srv_conf;
    r->loc_conf = hc->conf_ctx->loc_conf;

    r->read_event_handler = trv_http_block_reading;

    /* a pipelined request may wait in a large header buffer */
    r->header_in = hc->busy ? hc->busy->buf : c->buffer;

    if (elts_inline) {
        elts = p + zsize;

    } else {
        elts = (u_char *) trv_palloc(pool, esize);
        if (elts == NULL) {
            trv_destroy_pool(pool);
            return NULL;
        }
    }

    // The lists start in the memory set aside above, the headers in its first 20 elements and the
    // trailers in the 4 behind them.
    trv_list_init_at(&r->headers_out.headers, pool, elts,
                     TRV_HTTP_HEADERS_OUT_PART, sizeof(trv_table_elt_t));
    trv_list_init_at(&r->headers_out.trailers, pool,
                     elts + TRV_HTTP_HEADERS_OUT_PART * sizeof(trv_table_elt_t),
                     TRV_HTTP_TRAILERS_OUT_PART, sizeof(trv_table_elt_t));

    r->main = r;
    // The first reference belongs to the request itself, and subrequests and redirects add theirs
    // to this count of the main request.
    r->count = 1;

    tp = trv_timeofday();
    r->start_sec = tp->sec;
    r->start_msec = tp->msec;

    // These values stand until the request line has been parsed, so an error answered before then
    // is treated as HTTP/1.0.
    r->method = TRV_HTTP_UNKNOWN;
    r->http_version = TRV_HTTP_VERSION_10;

    // -1 means that no value was given, because 0 is a valid length and a valid time.
    r->headers_in.content_length_n = -1;
    r->headers_in.keep_alive_n = -1;
    r->headers_out.content_length_n = -1;
    r->headers_out.last_modified_time = -1;

    // One more than the allowed number, because a redirect decrements first and fails on reaching
    // 0. With a maximum of 3 the field starts at 4, three redirects leave 1 and the fourth is
    // refused.
    r->uri_changes = TRV_HTTP_MAX_URI_CHANGES + 1;
    r->subrequests = TRV_HTTP_MAX_SUBREQUESTS + 1;

    r->http_state = TRV_HTTP_READING_REQUEST_STATE;

    r->log_handler = trv_http_log_error_handler;

    return r;
}

// Makes the request for a client's actual message. Beyond the plain allocation it counts the
// request, points the log context at it and applies the server's error log.
trv_http_request_t *
trv_http_create_request(trv_connection_t *c)
{
    trv_http_request_t *r;
    trv_http_log_ctx_t *ctx;
    trv_http_core_loc_conf_t *clcf;

    r = trv_http_alloc_request(c);
    if (r == NULL) {
        return NULL;
    }

    c->requests++;

    /* the TLS layer cannot send from files */
    if (c->ssl && !c->ssl->sendfile) {
        // The output filters then have to load file data into memory before it reaches the
        // connection.
        r->main_filter_need_in_memory = 1;
    }

    clcf = (trv_http_core_loc_conf_t *)
               r->loc_conf[trv_http_core_module.ctx_index];

    if (clcf->error_log) {
        trv_set_connection_log(c, clcf->error_log);
    }

    // From here on, messages logged for this connection can name the request being handled.
    ctx = (trv_http_log_ctx_t *) c->log->data;
    ctx->request = r;
    ctx->current_request = r;

    trv_stat_pending.reading++;
    // Notes that this request is counted among those being read, so the count can be taken back
    // exactly once.
    r->stat_reading = 1;
    trv_stat_pending.requests++;

    return r;
}

/* the request line */

void
trv_http_process_request_line(trv_event_t *rev)
{
    ssize_t n;
    in_port_t port;
    trv_int_t rc, rv;
    trv_str_t host;
    trv_connection_t *c;
    trv_http_request_t *r;

    c = (trv_connection_t *) rev->data;
    r = (trv_http_request_t *) c->data;

    // The header timeout set while waiting is still in force here, and its expiry is answered with
    // status 408.
    if (rev->timedout) {
        trv_http_client_timed_out(r);
        return;
    }

    if (c->close) {
        /* the worker is shutting down: a request still coming ends */
        trv_http_close_request(r, 0);
        return;
    }

    // Starting with TRV_AGAIN makes the first pass fetch input, which may simply be bytes that are
    // already in the buffer.
    rc = TRV_AGAIN;

    for (;;) {

        if (rc == TRV_AGAIN) {
            n = trv_http_read_request_header(r);

            // On TRV_AGAIN the read event and timer are armed and the next event enters this
            // handler again. On TRV_ERROR the request is already finished, so r must not be used
            // any more.
            if (n == TRV_AGAIN || n == TRV_ERROR) {
                break;
            }
        }

        // The parser keeps its state in the request and so continues in the middle of a line after
        // more bytes have come.
        rc = trv_http_parse_request_line(r, r->header_in);

        if (rc == TRV_OK) {

            r->request_line.len = r->request_end - r->request_start;
            r->request_line.data = r->request_start;
            // Counts all that was consumed from the start of the line, whereas request_line ends
            // at request_end.
            r->request_length = r->header_in->pos - r->request_start;

            // method_end points at the last byte of the method and not behind it, hence the 1. For
            // "GET" starting at offset 0 it is 2, and the length is 3.
            r->method_name.len = r->method_end - r->request_start + 1;
            r->method_name.data = r->request_line.data;

            // An HTTP/0.9 line names no protocol, and its length then stays 0.
            if (r->http_protocol.data) {
                r->http_protocol.len = r->request_end - r->http_protocol.data;
            }

            if (trv_http_process_request_uri(r) != TRV_OK) {
                break;
            }

            if (r->schema_end) {
                r->schema.len = r->schema_end - r->schema_start;
                r->schema.data = r->schema_start;
            }

            // A full URI in the request line carries a host. It takes precedence:
            // trv_http_process_host keeps it once headers_in.server is set.
            if (r->host_end) {

                host.len = r->host_end - r->host_start;
                host.data = r->host_start;
                port = 0;

                // With the last argument 0 no copy is made unless the name has upper-case letters,
                // so host may go on pointing into the header buffer.
                rv = trv_http_validate_host(&host, &port, r->pool, 0);

                if (rv == TRV_DECLINED) {
                    trv_log_error(TRV_LOG_INFO, c->log, 0,
                                  "client sent invalid host in request line");
                    trv_http_finalize_request(r, TRV_HTTP_BAD_REQUEST);
                    break;
                }

                if (rv == TRV_ERROR) {
                    trv_http_close_request(r, TRV_HTTP_INTERNAL_SERVER_ERROR);
                    break;
                }

                if (trv_http_set_virtual_server(r, &host) == TRV_ERROR) {
                    break;
                }

                r->headers_in.server = host;
                r->port = port;
            }

            // HTTP/0.9 has no header lines, so the request is complete and can be processed at
            // once.
            if (r->http_version < TRV_HTTP_VERSION_10) {

                // The lookup is made for an empty name too, because a server may be configured for
                // exactly that name.
                if (r->headers_in.server.len == 0 &&
                    trv_http_set_virtual_server(r, &r->headers_in.server) ==
                        TRV_ERROR) {
                    break;
                }

                trv_http_process_request(r);
                break;
            }

            // Set up only now, since a request without header lines does not need the list.
            if (trv_list_init(&r->headers_in.headers, r->pool, 20,
                              sizeof(trv_table_elt_t)) != TRV_OK) {
                trv_http_close_request(r, TRV_HTTP_INTERNAL_SERVER_ERROR);
                break;
            }

            c->log->action = "reading client request headers";

            // Further read events belong to the header stage. It is also called directly, as the
            // first header lines have often arrived together with the request line.
            rev->handler = trv_http_process_request_headers;
            trv_http_process_request_headers(rev);

            break;
        }

        if (rc != TRV_AGAIN) {

            // The switch selects the log message; the status for the client is worked out after
            // it.
            switch (rc) {
            case TRV_HTTP_PARSE_INVALID_METHOD:
                trv_log_error(TRV_LOG_INFO, c->log, 0,
                              "client sent invalid method");
                break;

            case TRV_HTTP_PARSE_INVALID_VERSION:
                trv_log_error(TRV_LOG_INFO, c->log, 0,
                              "client sent invalid version");
                break;

            case TRV_HTTP_PARSE_UNKNOWN_METHOD:
                trv_log_error(TRV_LOG_INFO, c->log, 0,
                              "client sent unknown method");
                break;

            case TRV_HTTP_PARSE_INVALID_09_METHOD:
                trv_log_error(TRV_LOG_INFO, c->log, 0,
                              "client sent invalid method in HTTP/0.9 "
                              "request");
                break;

            default:
                trv_log_error(TRV_LOG_INFO, c->log, 0,
                              "client sent invalid request");
                break;
            }

            // An unsupported version becomes 505 and an unknown method 501. Every other parse
            // error is answered with 400.
            if (rc == TRV_HTTP_PARSE_INVALID_VERSION) {
                rc = TRV_HTTP_VERSION_NOT_SUPPORTED;

            } else if (rc == TRV_HTTP_PARSE_UNKNOWN_METHOD) {
                rc = TRV_HTTP_NOT_IMPLEMENTED;

            } else {
                rc = TRV_HTTP_BAD_REQUEST;
            }

            trv_http_finalize_request(r, rc);
            break;
        }

        /* the line goes on beyond the buffer */

        if (r->header_in->pos == r->header_in->end) {

            // A larger buffer is needed only when the current one is used up to its end. Otherwise
            // the loop simply reads more into the room that is left.
            rv = trv_http_alloc_large_header_buffer(r, 1);

            if (rv == TRV_ERROR) {
                trv_http_close_request(r, TRV_HTTP_INTERNAL_SERVER_ERROR);
                break;
            }

            // No larger buffer may be used. The part received is stored as the request line so
            // that it can be logged, and the client gets 414.
            if (rv == TRV_DECLINED) {
                r->request_line.len = r->header_in->end - r->request_start;
                r->request_line.data = r->request_start;

                trv_log_error(TRV_LOG_INFO, c->log, 0,
                              "client sent too long URI");
                trv_http_finalize_request(r, TRV_HTTP_REQUEST_URI_TOO_LARGE);
                break;
            }
        }
    }

    // Reached on all paths out of the loop, so that requests posted while this event was handled
    // get their turn.
    trv_http_run_posted_requests(c);
}

// Fills in the path, extension, arguments and raw URI from the positions the parser has marked. On
// TRV_ERROR the request has already been finalized or closed, and the caller just stops.
trv_int_t
trv_http_process_request_uri(trv_http_request_t *r)
{
    u_char *p, *last;
    trv_http_core_srv_conf_t *cscf;

    // args_start points behind the "?", which the 1 takes off again. In "/a?b=1" it is offset 3,
    // so the path has length 2 and the arguments have length 3.
    if (r->args_start) {
        r->uri.len = r->args_start - 1 - r->uri_start;
    } else {
        r->uri.len = r->uri_end - r->uri_start;
    }

    // A path with escapes, dot segments or the like has to be rewritten, so it gets memory of its
    // own. A simple path keeps pointing into the header buffer.
    if (r->complex_uri || r->quoted_uri || r->empty_path_in_uri) {

        if (r->empty_path_in_uri) {
            r->uri.len++;
        }

        r->uri.data = (u_char *) trv_pnalloc(r->pool, r->uri.len);
        if (r->uri.data == NULL) {
            trv_http_close_request(r, TRV_HTTP_INTERNAL_SERVER_ERROR);
            return TRV_ERROR;
        }

        cscf = (trv_http_core_srv_conf_t *) trv_http_get_module_srv_conf(
            r, trv_http_core_module);

        if (trv_http_parse_complex_uri(r, cscf->merge_slashes) != TRV_OK) {
            // The half-decoded path must not be taken for a URI while the error is being answered.
            r->uri.len = 0;

            trv_log_error(TRV_LOG_INFO, r->connection->log, 0,
                          "client sent invalid request");
            trv_http_finalize_request(r, TRV_HTTP_BAD_REQUEST);
            return TRV_ERROR;
        }

    } else {
        r->uri.data = r->uri_start;
    }

    r->unparsed_uri.len = r->uri_end - r->uri_start;
    r->unparsed_uri.data = r->uri_start;

    // With an empty path the raw text lacks the leading "/", so it is not usable as a URI in its
    // raw form.
    r->valid_unparsed_uri = r->empty_path_in_uri ? 0 : 1;

    if (r->uri_ext) {
        if (r->args_start) {
            r->exten.len = r->args_start - 1 - r->uri_ext;
        } else {
            r->exten.len = r->uri_end - r->uri_ext;
        }

        r->exten.data = r->uri_ext;
    }

    // For "/a?" the two positions are equal, and the arguments stay empty.
    if (r->args_start && r->uri_end > r->args_start) {
        r->args.len = r->uri_end - r->args_start;
        r->args.data = r->args_start;
    }

    /*
     * File names on this platform: a ":$" names an alternate data stream
     * or an index allocation of the same file, and trailing dots and
     * spaces are dropped by the file system, so "x.php." and "x.php::$DATA"
     * would both reach x.php without matching a location made for ".php".
     */

    if (r->uri.len == 0) {
        return TRV_OK;
    }

    last = r->uri.data + r->uri.len;

    /* the colons are few: the library's scan finds each one */
    for (p = r->uri.data; p + 1 < last; p++) {
        // The search leaves out the last byte, so p[1] can be read for any colon that is found. A
        // colon at the very end has nothing behind it to check.
        p = (u_char *) memchr(p, ':', last - 1 - p);
        if (p == NULL) {
            break;
        }

        if (p[1] == '$') {
            trv_log_error(TRV_LOG_INFO, r->connection->log, 0,
                          "client sent unsafe win32 URI");
            trv_http_finalize_request(r, TRV_HTTP_BAD_REQUEST);
            return TRV_ERROR;
        }
    }

    p = last - 1;

    // The first byte is kept, so the path cannot become empty. "/x.php. ." loses its last three
    // bytes and ends as "/x.php".
    while (p > r->uri.data && (*p == ' ' || *p == '.')) {
        p--;
    }

    // The extension taken from the raw URI still has the dropped bytes, so it is derived afresh
    // from the shortened path.
    if (p != last - 1) {
        r->uri.len = p + 1 - r->uri.data;
        trv_http_set_exten(r);
    }

    return TRV_OK;
}

/* header lines */

void
trv_http_process_request_headers(trv_event_t *rev)
{
    u_char *p;
    size_t len;
    ssize_t n;
    trv_int_t rc, rv;
    trv_table_elt_t *h;
    trv_connection_t *c;
    trv_http_header_t *hh;
    trv_http_request_t *r;
    trv_http_core_srv_conf_t *cscf;
    trv_http_core_main_conf_t *cmcf;

    c = (trv_connection_t *) rev->data;
    r = (trv_http_request_t *) c->data;

    // The same timer has been running since the connection waited for the request, so one period
    // covers the line and the headers together.
    if (rev->timedout) {
        trv_http_client_timed_out(r);
        return;
    }

    if (c->close) {
        trv_http_close_request(r, 0);
        return;
    }

    cmcf = (trv_http_core_main_conf_t *) trv_http_get_module_main_conf(
        r, trv_http_core_module);

    // As with the request line, the first pass asks for input and is often served from bytes that
    // are already buffered.
    rc = TRV_AGAIN;

    for (;;) {

        if (rc == TRV_AGAIN) {

            // Tested before reading: with no room left, a receive of zero bytes would look as if
            // the client had closed the connection.
            if (r->header_in->pos == r->header_in->end) {

                rv = trv_http_alloc_large_header_buffer(r, 0);

                if (rv == TRV_ERROR) {
                    trv_http_close_request(r, TRV_HTTP_INTERNAL_SERVER_ERROR);
                    break;
                }

                if (rv == TRV_DECLINED) {
                    p = r->header_name_start;

                    // The client may still be sending. Reading on for a while before the close
                    // keeps a connection reset from destroying the answer on its way.
                    r->lingering_close = 1;

                    // In state 0 the parser stands between two lines: the header as a whole is too
                    // large, and there is no single line to show.
                    if (p == NULL || r->state == 0) {
                        trv_log_error(TRV_LOG_INFO, c->log, 0,
                                      "client sent too large request");
                        trv_http_finalize_request(
                            r, TRV_HTTP_REQUEST_HEADER_TOO_LARGE);
                        break;
                    }

                    len = r->header_in->end - p;

                    // Leaves 300 bytes of the log message for the text around the quoted header.
                    if (len > TRV_MAX_ERROR_STR - 300) {
                        len = TRV_MAX_ERROR_STR - 300;
                    }

                    trv_log_error(TRV_LOG_INFO, c->log, 0,
                                  "client sent too long header line: "
                                  "\"%*s...\"",
                                  len, r->header_name_start);

                    trv_http_finalize_request(
                        r, TRV_HTTP_REQUEST_HEADER_TOO_LARGE);
                    break;
                }
            }

            n = trv_http_read_request_header(r);

            if (n == TRV_AGAIN || n == TRV_ERROR) {
                break;
            }
        }

        /* the server may change with the Host header */
        cscf = (trv_http_core_srv_conf_t *) trv_http_get_module_srv_conf(
            r, trv_http_core_module);

        // Whether a name with an underscore is valid depends on the server's setting, so the
        // parser is told with each call.
        rc = trv_http_parse_header_line(
            r, r->header_in, (trv_uint_t) cscf->underscores_in_headers);

        if (rc == TRV_OK) {

            // Each line adds its own length, starting at its name, to the total of the request.
            r->request_length += r->header_in->pos - r->header_name_start;

            // The line is dropped without being counted or stored. rc is TRV_OK here, so the loop
            // parses the next line without reading first.
            if (r->invalid_header && cscf->ignore_invalid_headers) {
                trv_log_error(TRV_LOG_INFO, c->log, 0,
                              "client sent invalid header line: \"%*s\"",
                              (size_t) (r->header_end - r->header_name_start),
                              r->header_name_start);
                continue;
            }

            // The old count is compared. With a limit of 100, the hundredth line sees 99 and is
            // taken, and the next one sees 100 and is refused.
            if (r->headers_in.count++ >= cscf->max_headers) {
                r->lingering_close = 1;
                trv_log_error(TRV_LOG_INFO, c->log, 0,
                              "client sent too many header lines");
                trv_http_finalize_request(r, TRV_HTTP_REQUEST_HEADER_TOO_LARGE);
                break;
            }

            h = (trv_table_elt_t *) trv_list_push(&r->headers_in.headers);
            if (h == NULL) {
                trv_http_close_request(r, TRV_HTTP_INTERNAL_SERVER_ERROR);
                break;
            }

            h->hash = r->header_hash;

            h->key.len = r->header_name_end - r->header_name_start;
            h->key.data = r->header_name_start;
            // The zero overwrites the byte that followed the name in the header buffer. The parser
            // has already passed it, so nothing is lost.
            h->key.data[h->key.len] = '\0';

            h->value.len = r->header_end - r->header_start;
            h->value.data = r->header_start;
            // The value ends with a zero in the same way, which the string searches in
            // trv_http_process_connection and trv_http_process_user_agent can stop at.
            h->value.data[h->value.len] = '\0';

            // The key keeps the client's spelling, while lookups use this lower-case copy.
            h->lowcase_key = (u_char *) trv_pnalloc(r->pool, h->key.len);
            if (h->lowcase_key == NULL) {
                trv_http_close_request(r, TRV_HTTP_INTERNAL_SERVER_ERROR);
                break;
            }

            // Equal lengths show that the parser's own lower-case copy holds the whole name.
            // Otherwise the name is lowered again from the buffer.
            if (h->key.len == r->lowcase_index) {
                trv_short_cpymem(h->lowcase_key, r->lowcase_header, h->key.len);

            } else {
                trv_strlow(h->lowcase_key, h->key.data, h->key.len);
            }

            // Header names that the server does not know have no entry here and are found only in
            // the list.
            hh = (trv_http_header_t *) trv_hash_find(
                &cmcf->headers_in_hash, h->hash, h->lowcase_key, h->key.len);

            // A handler that fails has already finished the request, so the loop ends without
            // sending anything.
            if (hh && hh->handler(r, h, hh->offset) != TRV_OK) {
                break;
            }

            continue;
        }

        if (rc == TRV_HTTP_PARSE_HEADER_DONE) {

            r->request_length += r->header_in->pos - r->header_name_start;

            // The end of the header block: what is left in the buffer belongs to a body or to the
            // next request.
            r->http_state = TRV_HTTP_PROCESS_REQUEST_STATE;

            // Neither the request line nor a Host header gave a name, so the server configured for
            // the empty name gets its chance.
            if (r->headers_in.server.len == 0 &&
                trv_http_set_virtual_server(r, &r->headers_in.server) ==
                    TRV_ERROR) {
                break;
            }

            // Checks that concern several headers at once are made here, since they need the
            // complete block.
            if (trv_http_process_request_header(r) != TRV_OK) {
                break;
            }

            trv_http_process_request(r);

            break;
        }

        // The line is incomplete, so the next pass reads more, taking a larger buffer first if
        // this one is full.
        if (rc == TRV_AGAIN) {
            continue;
        }

        /* an invalid header line: show it up to the offending byte */

        if (r->header_name_start && r->header_end &&
            r->header_end >= r->header_name_start &&
            r->header_end < r->header_in->last) {
            trv_log_error(TRV_LOG_INFO, c->log, 0,
                          "client sent invalid header line: "
                          "\"%*s\\x%02xd...\"",
                          (size_t) (r->header_end - r->header_name_start),
                          r->header_name_start, *r->header_end);

        } else {
            trv_log_error(TRV_LOG_INFO, c->log, 0,
                          "client sent invalid header line");
        }

        trv_http_finalize_request(r, TRV_HTTP_BAD_REQUEST);
        break;
    }

    trv_http_run_posted_requests(c);
}

// Returns how many unparsed bytes there are, receiving more only when none are left. TRV_AGAIN
// means that the event and timer are armed, and TRV_ERROR that the request has already been
// finished.
ssize_t
trv_http_read_request_header(trv_http_request_t *r)
{
    ssize_t n;
    trv_event_t *rev;
    trv_connection_t *c;
    trv_http_core_srv_conf_t *cscf;

    c = r->connection;
    rev = c->read;

    // One receive often brings many lines, or the next pipelined request. Those bytes are used up
    // before the socket is asked again.
    n = r->header_in->last - r->header_in->pos;

    if (n > 0) {
        return n;
    }

    if (rev->ready) {
        n = c->recv(c, r->header_in->last,
                    r->header_in->end - r->header_in->last);
    } else {
        n = TRV_AGAIN;
    }

    if (n == TRV_AGAIN) {
        // A timer that is already running is left alone, so a slow trickle of bytes does not
        // extend the time for the header.
        if (!rev->timer_set) {
            cscf = (trv_http_core_srv_conf_t *) trv_http_get_module_srv_conf(
                r, trv_http_core_module);
            trv_event_add_timer(rev, cscf->client_header_timeout);
        }

        if (trv_handle_read_event(rev, 0) != TRV_OK) {
            trv_http_close_request(r, TRV_HTTP_INTERNAL_SERVER_ERROR);
            return TRV_ERROR;
        }

        return TRV_AGAIN;
    }

    if (n == 0) {
        trv_log_error(TRV_LOG_INFO, c->log, 0,
                      "client prematurely closed connection");
    }

    // The connection is marked as failed before the request is finalized, since the client is no
    // longer there to read an answer.
    if (n == 0 || n == TRV_ERROR) {
        c->error = 1;
        c->log->action = "reading client request headers";

        trv_http_finalize_request(r, TRV_HTTP_BAD_REQUEST);
        return TRV_ERROR;
    }

    r->header_in->last += n;

    return n;
}

/*
 * A free buffer left by an earlier request on the connection may be of
 * another server's smaller size: it is given back rather than taken.
 */
trv_chain_t *
trv_http_take_large_header_buffer(trv_http_request_t *r, size_t size,
                                  trv_uint_t num, trv_uint_t *failed)
{
    trv_buf_t *b;
    trv_chain_t *cl;
    trv_http_connection_t *hc;

    // A NULL result has two meanings that the caller must tell apart: *failed is 1 when memory ran
    // out and 0 when the limit on buffers was reached.
    hc = r->http_connection;
    *failed = 0;

    // Takes buffers off the free list until one is large enough. With a wanted size of 8192, a
    // free buffer of 4096 is released and the next one is tried.
    while (hc->free) {
        cl = hc->free;
        hc->free = cl->next;

        if ((size_t) (cl->buf->end - cl->buf->start) >= size) {
            return cl;
        }

        trv_http_free_large_header_buffer(r->connection->pool, cl);
    }

    // A num of 0 sets no limit. nbusy counts the buffers now in use, and the caller raises it when
    // it takes one over.
    if (num && hc->nbusy >= (trv_int_t) num) {
        return NULL;
    }

    /*
     * The record and its memory are one piece, which the connection's pool
     * gives back whole when the buffer is freed: a record of its own would
     * stay in the pool's blocks for as long as the connection lives, one
     * for every request that needed a large buffer.
     */
    b = trv_create_temp_buf_piece(r->connection->pool, size);
    if (b == NULL) {
        *failed = 1;
        return NULL;
    }

    cl = trv_alloc_chain_link(r->connection->pool);
    if (cl == NULL) {
        *failed = 1;
        return NULL;
    }

    cl->buf = b;

    return cl;
}

/* a large header buffer and its link back to the connection's pool */
void
trv_http_free_large_header_buffer(trv_pool_t *pool, trv_chain_t *cl)
{
    (void) trv_pfree(pool, cl->buf);
    // The link is released last, because cl->buf is read through it on the line above.
    trv_free_chain(pool, cl);
}

// Moves the unfinished request line or header line into a larger buffer so that parsing can go on.
// TRV_DECLINED means that the limits on size or number do not allow it, and TRV_ERROR that memory
// ran out or the piece does not fit. request_line tells which of the parser's pointers are in use.
trv_int_t
trv_http_alloc_large_header_buffer(trv_http_request_t *r,
                                   trv_uint_t request_line)
{
    u_char *old, *dst;
    size_t len;
    trv_buf_t *b;
    trv_uint_t failed;
    trv_chain_t *cl;
    trv_http_connection_t *hc;
    trv_http_core_srv_conf_t *cscf;

    if (request_line && r->state == 0) {
        /* only empty lines so far */
        r->header_in->pos = r->header_in->start;
        // Nothing in the buffer is needed any more, so it is filled again from its start and no
        // large buffer is used.
        r->header_in->last = r->header_in->start;

        return TRV_OK;
    }

    // The first byte that must survive the move: everything from there to pos belongs to the
    // unfinished line.
    old = request_line ? r->request_start : r->header_name_start;

    cscf = (trv_http_core_srv_conf_t *) trv_http_get_module_srv_conf(
        r, trv_http_core_module);

    // A piece that already fills a large buffer would leave no room to grow. With a size of 8192,
    // a line of 8192 unfinished bytes is declined and one of 8191 is still moved.
    if (r->state != 0 && (size_t) (r->header_in->pos - old) >=
                             cscf->large_client_header_buffers.size) {
        return TRV_DECLINED;
    }

    hc = r->http_connection;

    cl = trv_http_take_large_header_buffer(
        r, cscf->large_client_header_buffers.size,
        cscf->large_client_header_buffers.num, &failed);

    if (cl == NULL) {
        return failed ? TRV_ERROR : TRV_DECLINED;
    }

    b = cl->buf;

    // The buffer stays on the busy list as long as the request needs it, because stored header
    // names and values point into it.
    cl->next = hc->busy;
    hc->busy = cl;
    hc->nbusy++;

    if (r->state == 0) {
        /* between two header lines: nothing to carry over */
        r->header_in = b;

        return TRV_OK;
    }

    // Only the consumed part of the unfinished line is carried over. The old buffer was used up,
    // so nothing unparsed lies behind it.
    len = r->header_in->pos - old;

    if (len > (size_t) (b->end - b->start)) {
        trv_log_error(TRV_LOG_ALERT, r->connection->log, 0,
                      "too large header to copy");
        return TRV_ERROR;
    }

    dst = b->start;

    // The old bytes stay where they are. Header lines stored earlier still point into the old
    // buffer and are not affected.
    trv_memcpy(dst, old, len);

    // The parser keeps its state and goes on behind the copied bytes, so it does not read them a
    // second time.
    b->pos = dst + len;
    b->last = dst + len;

    /* every pointer the parser has set moves with the bytes */

#define trv_http_move_ptr(field)                                               \
    if (r->field) {                                                            \
        r->field = dst + (r->field - old);                                     \
    }

    // With old at 1000, a pointer at 1010 becomes dst + 10. A pointer still NULL has not been
    // reached by the parser and stays NULL. Leaving one out would keep it on the old buffer, and
    // lengths worked out from it would be wrong.
    if (request_line) {
        trv_http_move_ptr(request_start);
        trv_http_move_ptr(request_end);
        trv_http_move_ptr(method_end);
        trv_http_move_ptr(uri_start);
        trv_http_move_ptr(uri_end);
        trv_http_move_ptr(schema_start);
        trv_http_move_ptr(schema_end);
        trv_http_move_ptr(host_start);
        trv_http_move_ptr(host_end);
        trv_http_move_ptr(uri_ext);
        trv_http_move_ptr(args_start);
        trv_http_move_ptr(http_protocol.data);

    } else {
        trv_http_move_ptr(header_name_start);
        trv_http_move_ptr(header_name_end);
        trv_http_move_ptr(header_start);
        trv_http_move_ptr(header_end);
    }

#undef trv_http_move_ptr

    r->header_in = b;

    return TRV_OK;
}

/* known header lines */

trv_int_t
trv_http_process_header_line(trv_http_request_t *r, trv_table_elt_t *h,
                             trv_uint_t offset)
{
    trv_table_elt_t **ph;

    // The offset from the table leads to the header's own pointer inside headers_in, so one
    // handler serves many headers.
    ph = (trv_table_elt_t **) ((char *) &r->headers_in + offset);

    // Walks to the end of the chain, so repeated lines stay in the order in which they arrived.
    while (*ph) {
        ph = &(*ph)->next;
    }

    *ph = h;
    h->next = NULL;

    return TRV_OK;
}

// For headers that may occur once: the first line is stored, and a second one ends the request
// with 400 even if its value is the same.
trv_int_t
trv_http_process_unique_header_line(trv_http_request_t *r, trv_table_elt_t *h,
                                    trv_uint_t offset)
{
    trv_table_elt_t **ph;

    ph = (trv_table_elt_t **) ((char *) &r->headers_in + offset);

    if (*ph == NULL) {
        *ph = h;
        h->next = NULL;
        return TRV_OK;
    }

    trv_log_error(TRV_LOG_INFO, r->connection->log, 0,
                  "client sent duplicate header line: \"%V: %V\", "
                  "previous value: \"%V: %V\"",
                  &h->key, &h->value, &(*ph)->key, &(*ph)->value);

    trv_http_finalize_request(r, TRV_HTTP_BAD_REQUEST);

    return TRV_ERROR;
}

// Stores the Host header and selects the virtual server from it, unless the request line has named
// a host already. The value is validated in either case, and a second Host line is refused.
trv_int_t
trv_http_process_host(trv_http_request_t *r, trv_table_elt_t *h,
                      trv_uint_t offset)
{
    trv_int_t rc;
    trv_str_t host;
    in_port_t port;

    (void) offset;

    if (r->headers_in.host) {
        trv_log_error(TRV_LOG_INFO, r->connection->log, 0,
                      "client sent duplicate host header: \"%V: %V\", "
                      "previous value: \"%V: %V\"",
                      &h->key, &h->value, &r->headers_in.host->key,
                      &r->headers_in.host->value);
        trv_http_finalize_request(r, TRV_HTTP_BAD_REQUEST);
        return TRV_ERROR;
    }

    r->headers_in.host = h;
    h->next = NULL;

    // Validation changes the copy, so the stored header keeps its value together with the port.
    host = h->value;
    port = 0;

    rc = trv_http_validate_host(&host, &port, r->pool, 0);

    if (rc == TRV_DECLINED) {
        trv_log_error(TRV_LOG_INFO, r->connection->log, 0,
                      "client sent invalid host header");
        trv_http_finalize_request(r, TRV_HTTP_BAD_REQUEST);
        return TRV_ERROR;
    }

    if (rc == TRV_ERROR) {
        trv_http_close_request(r, TRV_HTTP_INTERNAL_SERVER_ERROR);
        return TRV_ERROR;
    }

    if (r->headers_in.server.len) {
        /* the request line named the host */
        return TRV_OK;
    }

    if (trv_http_set_virtual_server(r, &host) == TRV_ERROR) {
        return TRV_ERROR;
    }

    // Set only after the server has been selected, so a filled-in name also means that the lookup
    // is done.
    r->headers_in.server = host;
    r->port = port;

    return TRV_OK;
}

// Stores the line like any other header and derives the connection type from it. When there are
// several lines, the last one that says "close" or "keep-alive" decides.
trv_int_t
trv_http_process_connection(trv_http_request_t *r, trv_table_elt_t *h,
                            trv_uint_t offset)
{
    u_char *p;

    if (trv_http_process_header_line(r, h, offset) != TRV_OK) {
        return TRV_ERROR;
    }

    /*
     * Nearly every value is "keep-alive" or "close" alone, in any case:
     * those are told apart without the searches.  A letter with the 0x20
     * bit set is its lower case; the hyphen is compared as it is.
     */

    static constexpr u_char keep[8] = {'k', 'e', 'e', 'p', '-', 'a', 'l', 'i'};
    static constexpr u_char fold[8] = {0x20, 0x20, 0x20, 0x20,
                                       0,    0x20, 0x20, 0x20};

    p = h->value.data;

    // The length test comes first and makes the eight-byte load valid. The first eight letters are
    // compared as one word and the last two singly: "K" is 0x4b, and with 0x20 added it becomes
    // 0x6b, "k".
    if (h->value.len == 10 &&
        (trv_load_word<uint64_t>(p) | trv_load_word<uint64_t>(fold)) ==
            trv_load_word<uint64_t>(keep) &&
        (p[8] | 0x20) == 'v' && (p[9] | 0x20) == 'e') {
        r->headers_in.connection_type = TRV_HTTP_CONNECTION_KEEP_ALIVE;
        return TRV_OK;
    }

    // The same for "close": four letters as one word, then the "e".
    if (h->value.len == 5 &&
        (trv_load_word<uint32_t>(p) | 0x20202020) ==
            trv_load_word<uint32_t>((const u_char *) "clos") &&
        (p[4] | 0x20) == 'e') {
        r->headers_in.connection_type = TRV_HTTP_CONNECTION_CLOSE;
        return TRV_OK;
    }

    // Handles lists such as "keep-alive, Upgrade". "close" is looked for first, so it wins when
    // both words are present. With neither, the type stays as it was.
    if (trv_strcasestrn(h->value.data, "close", 5 - 1)) {
        r->headers_in.connection_type = TRV_HTTP_CONNECTION_CLOSE;

    } else if (trv_strcasestrn(h->value.data, "keep-alive", 10 - 1)) {
        r->headers_in.connection_type = TRV_HTTP_CONNECTION_KEEP_ALIVE;
    }

    return TRV_OK;
}

/* the first letters of the browser names looked for in "User-Agent" */
static constexpr struct trv_http_ua_first_s {
    // Indexed by byte value, so one look tells whether a name can start at a given position.
    bool first[256];

    constexpr trv_http_ua_first_s() : first()
    {
        // The table is filled while compiling. A name with a new first letter needs that letter
        // here, a case in trv_http_ua_name and a place inside the range tested by
        // trv_http_ua_word_has_first.
        for (const char *ch = "MOGCSK"; *ch; ch++) {
            first[(u_char) *ch] = true;
        }
    }
} trv_http_ua_first;

/* whether the name "s" (a literal) starts at p, before end */
template <size_t N>
static inline bool
trv_http_ua_is(const u_char *p, const u_char *end, const char (&s)[N])
{
    // N counts the literal's closing zero, hence N - 1. The room up to end is tested first, so the
    // comparison does not read past the value.
    return (size_t) (end - p) >= N - 1 && trv_memcmp(p, s, N - 1) == 0;
}

/* which names "User-Agent" holds; msie points at the first "MSIE " */
struct trv_http_ua_names_s {
    // Kept as a pointer because the version digits behind "MSIE " are examined later; for the
    // other names a flag is enough.
    u_char *msie;
    unsigned opera, gecko, chrome, safari, mac, konqueror;
};

/*
 * Non-zero when a word holds a byte from 'C' (0x43) to 'S' (0x53), the range
 * of every first letter looked for: a byte above 0x42 and below 0x54 sets
 * its high bit in both halves; bytes from 0x80 up never do.
 */
static inline uint64_t
trv_http_ua_word_has_first(uint64_t w)
{
    constexpr uint64_t ones = 0x0101010101010101ULL;
    constexpr uint64_t low7 = ones * 0x7f;
    constexpr uint64_t highs = ones * 0x80;
    uint64_t x;

    // Without their top bits, the bytes can be added and subtracted in one word with no carry or
    // borrow into a neighbour.
    x = w & low7;

    // For 'C', 0xd3 - 0x43 is 0x90 and 0x43 + 0x3d is 0x80, both with the top bit set. 'B' gives
    // 0x42 + 0x3d = 0x7f and 'T' gives 0xd3 - 0x54 = 0x7f, so each fails one half. ~w removes the
    // bytes that had their own top bit set.
    return (ones * (0x7f + 0x54) - x) & ~w & (x + ones * (0x7f - 0x42)) & highs;
}

// Tests the names that begin with the letter at p and records what it finds. p must point at one
// of the six letters in trv_http_ua_first, because any letter without a case of its own is handled
// as 'K'.
static inline void
trv_http_ua_name(u_char *p, u_char *end, trv_http_ua_names_s *n)
{
    switch (*p) {
    case 'M':
        // Once the first "MSIE " is stored, later ones do not replace it, so the version comes
        // from the first.
        if (n->msie == NULL && trv_http_ua_is(p, end, "MSIE ")) {
            n->msie = p;
        } else if (trv_http_ua_is(p, end, "Mac OS X")) {
            n->mac = 1;
        }
        break;
    case 'O':
        // Or-ing keeps an earlier find when the same letter turns up again without the name.
        n->opera |= trv_http_ua_is(p, end, "Opera");
        break;
    case 'G':
        n->gecko |= trv_http_ua_is(p, end, "Gecko/");
        break;
    case 'C':
        n->chrome |= trv_http_ua_is(p, end, "Chrome/");
        break;
    case 'S':
        n->safari |= trv_http_ua_is(p, end, "Safari/");
        break;
    default: /* 'K' */
        n->konqueror |= trv_http_ua_is(p, end, "Konqueror");
        break;
    }
}

// Stores the header and sets the browser flags in headers_in from the names it contains. An
// unknown browser sets no flag and is no error.
trv_int_t
trv_http_process_user_agent(trv_http_request_t *r, trv_table_elt_t *h,
                            trv_uint_t offset)
{
    u_char *p, *q, *end, *msie;
    trv_http_ua_names_s n;

    if (trv_http_process_header_line(r, h, offset) != TRV_OK) {
        return TRV_ERROR;
    }

    /*
     * One pass finds every name: the first "MSIE ", whose version follows
     * it, and whether each of the others occurs at all.  Words of eight
     * bytes without a possible first letter are stepped over whole.
     */

    p = h->value.data;
    end = p + h->value.len;

    // Cleared for this value, since the scan only ever adds finds.
    n = {};

    for (/* void */; end - p >= 8; p += 8) {
        if (trv_http_ua_word_has_first(trv_load_word<uint64_t>(p)) == 0) {
            continue;
        }

        // The starting points stay within these eight bytes, but a name may reach beyond them, so
        // the comparison is bounded by the end of the value.
        for (q = p; q < p + 8; q++) {
            if (trv_http_ua_first.first[*q]) {
                trv_http_ua_name(q, end, &n);
            }
        }
    }

    /*
     * The bytes left are the top ones of the value's last word: without a
     * possible first letter among them they need no look either.
     */
    if (p < end && h->value.len >= 8 &&
        trv_http_ua_word_has_first(trv_load_word<uint64_t>(end - 8) >>
                                   (8 * (8 - (end - p)))) == 0) {
        // With 13 bytes, 5 are left after one word. The load at end - 8 covers bytes 5 to 12, and
        // shifting right by 24 bits drops the three already seen. The zeros shifted in lie outside
        // the range looked for.
        p = end;
    }

    // Handles the remaining bytes one at a time, and the whole value when it is shorter than eight
    // bytes.
    for (/* void */; p < end; p++) {
        if (trv_http_ua_first.first[*p]) {
            trv_http_ua_name(p, end, &n);
        }
    }

    msie = n.msie;

    // "MSIE 6.0" is exactly eight bytes long, so this test makes the digit at index 5 and the dot
    // at index 6 readable.
    if (msie && msie + 8 <= end) {

        r->headers_in.msie = 1;

        // The dot at index 6 means a version of one digit. "MSIE 10.0" has a 0 there and is left
        // out.
        if (msie[6] == '.') {

            switch (msie[5]) {
            case '4':
            case '5':
                r->headers_in.msie6 = 1;
                break;
            case '6':
                // Version 6 with "SV1" in its text is the one from Windows XP Service Pack 2,
                // which does not get the msie6 flag.
                if (trv_strstrn(msie + 8, "SV1", 3 - 1) == NULL) {
                    r->headers_in.msie6 = 1;
                }
                break;
            }
        }
    }

    // Opera may present itself as MSIE as well, so its own name overrides the flags set above.
    if (n.opera) {
        r->headers_in.opera = 1;
        r->headers_in.msie = 0;
        r->headers_in.msie6 = 0;
    }

    if (!r->headers_in.msie && !r->headers_in.opera) {

        // The order matters, because browsers name each other. Chrome's text also contains
        // "Safari/", so Chrome is tested first, and its "like Gecko" lacks the slash that "Gecko/"
        // asks for.
        if (n.gecko) {
            r->headers_in.gecko = 1;

        } else if (n.chrome) {
            r->headers_in.chrome = 1;

        } else if (n.safari && n.mac) {
            r->headers_in.safari = 1;

        } else if (n.konqueror) {
            r->headers_in.konqueror = 1;
        }
    }

    return TRV_OK;
}

// Below HTTP/2 the header is tolerated and stays in the list without a shortcut. HTTP/2 and later
// do not allow connection-specific headers, so there the request is refused with 400.
trv_int_t
trv_http_process_proxy_connection(trv_http_request_t *r, trv_table_elt_t *h,
                                  trv_uint_t offset)
{
    (void) h;
    (void) offset;

    if (r->http_version < TRV_HTTP_VERSION_20) {
        return TRV_OK;
    }

    trv_log_error(TRV_LOG_INFO, r->connection->log, 0,
                  "client sent \"Proxy-Connection\" header");
    trv_http_finalize_request(r, TRV_HTTP_BAD_REQUEST);

    return TRV_ERROR;
}

/* the header block as a whole */

static trv_int_t
trv_http_process_request_header(trv_http_request_t *r)
{
    trv_log_t *log;
    trv_http_core_srv_conf_t *cscf;

    log = r->connection->log;

    // HTTP/1.0 clients may leave the Host header out; from HTTP/1.1 on it is required.
    if (r->headers_in.host == NULL && r->http_version > TRV_HTTP_VERSION_10) {
        trv_log_error(TRV_LOG_INFO, log, 0,
                      "client sent HTTP/1.1 request without \"Host\" header");
        trv_http_finalize_request(r, TRV_HTTP_BAD_REQUEST);
        return TRV_ERROR;
    }

    if (r->headers_in.content_length) {
        r->headers_in.content_length_n =
            trv_atoof(r->headers_in.content_length->value.data,
                      r->headers_in.content_length->value.len);

        // A value that is not a plain number, or is too large for the type, ends the request here.
        if (r->headers_in.content_length_n == TRV_ERROR) {
            trv_log_error(TRV_LOG_INFO, log, 0,
                          "client sent invalid \"Content-Length\" header");
            trv_http_finalize_request(r, TRV_HTTP_BAD_REQUEST);
            return TRV_ERROR;
        }
    }

    if (r->headers_in.transfer_encoding) {

        /*
         * A length beside a transfer coding leaves the body's end unknown:
         * a refusal below must not wait for or read that many bytes as a
         * body, so the connection closes right after the answer.  An
         * accepted coding comes without a length.
         */
        r->headers_in.content_length_n = -1;

        if (r->http_version < TRV_HTTP_VERSION_11) {
            trv_log_error(TRV_LOG_INFO, log, 0,
                          "client sent HTTP/1.0 request with "
                          "\"Transfer-Encoding\" header");
            trv_http_finalize_request(r, TRV_HTTP_BAD_REQUEST);
            return TRV_ERROR;
        }

        // The coding must be the single word "chunked", in any case. A list such as "gzip,
        // chunked" has another length and is answered with 501.
        if (r->headers_in.transfer_encoding->value.len != 7 ||
            trv_strncasecmp(r->headers_in.transfer_encoding->value.data,
                            (u_char *) "chunked", 7) != 0) {
            trv_log_error(TRV_LOG_INFO, log, 0,
                          "client sent unknown \"Transfer-Encoding\": \"%V\"",
                          &r->headers_in.transfer_encoding->value);
            trv_http_finalize_request(r, TRV_HTTP_NOT_IMPLEMENTED);
            return TRV_ERROR;
        }

        // Tested by the header's presence, because content_length_n was reset above and no longer
        // shows that a length was sent.
        if (r->headers_in.content_length) {
            trv_log_error(TRV_LOG_INFO, log, 0,
                          "client sent \"Content-Length\" and "
                          "\"Transfer-Encoding\" headers at the same time");
            trv_http_finalize_request(r, TRV_HTTP_BAD_REQUEST);
            return TRV_ERROR;
        }

        // The body reader now takes the end of the body from the chunks and not from a length.
        r->headers_in.chunked = 1;
    }

    // The Keep-Alive value counts only when the Connection header asked for a persistent
    // connection.
    if (r->headers_in.connection_type == TRV_HTTP_CONNECTION_KEEP_ALIVE &&
        r->headers_in.keep_alive) {
        r->headers_in.keep_alive_n =
            trv_atotm(r->headers_in.keep_alive->value.data,
                      r->headers_in.keep_alive->value.len);
    }

    if (r->method == TRV_HTTP_CONNECT) {
        cscf = (trv_http_core_srv_conf_t *) trv_http_get_module_srv_conf(
            r, trv_http_core_module);

        // CONNECT is taken for exactly HTTP/1.1, and only where the server's configuration permits
        // it.
        if (r->http_version != TRV_HTTP_VERSION_11 || !cscf->allow_connect) {
            trv_log_error(TRV_LOG_INFO, log, 0, "client sent CONNECT method");
            trv_http_finalize_request(r, TRV_HTTP_NOT_ALLOWED);
            return TRV_ERROR;
        }

        // A length of 0 passes because it announces no body, and so does -1, which means no length
        // at all.
        if (r->headers_in.content_length_n > 0 || r->headers_in.chunked) {
            trv_log_error(TRV_LOG_INFO, log, 0,
                          "client sent CONNECT request with body");
            trv_http_finalize_request(r, TRV_HTTP_BAD_REQUEST);
            return TRV_ERROR;
        }
    }

    // TRACE is refused in any version and whatever the server's configuration says.
    if (r->method == TRV_HTTP_TRACE) {
        trv_log_error(TRV_LOG_INFO, log, 0, "client sent TRACE method");
        trv_http_finalize_request(r, TRV_HTTP_NOT_ALLOWED);
        return TRV_ERROR;
    }

    return TRV_OK;
}

/* start processing */

void
trv_http_process_request(trv_http_request_t *r)
{
    trv_int_t rc;
    trv_str_t value;
    trv_uint_t i;
    trv_connection_t *c;
    trv_http_complex_value_t *cv;
    trv_http_core_srv_conf_t *cscf;
    trv_http_core_loc_conf_t *clcf;

    c = r->connection;

    if (r->http_connection->ssl) {
        // Holds the TLS library's result, which is a long. It hides the outer rc inside this block
        // only.
        long rc;
        X509 *cert;
        const char *s;
        trv_http_ssl_srv_conf_t *sscf;

        // The address expects TLS, but the handshake handler saw plain bytes and created no TLS
        // connection.
        if (c->ssl == NULL) {
            trv_log_error(TRV_LOG_INFO, c->log, 0,
                          "client sent plain HTTP request to HTTPS port");
            trv_http_finalize_request(r, TRV_HTTP_TO_HTTPS);
            return;
        }

        sscf = (trv_http_ssl_srv_conf_t *) trv_http_get_module_srv_conf(
            r, trv_http_ssl_module);

        if (sscf->verify) {
            rc = SSL_get_verify_result(c->ssl->connection);

            // With verify at 3, the listed errors are let through: they all mean that the issuer
            // could not be confirmed. Other failures, such as an expired certificate, still end
            // the request.
            if (rc != X509_V_OK &&
                (sscf->verify != 3 ||
                 !(rc == X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT ||
                   rc == X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN ||
                   rc == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY ||
                   rc == X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE ||
                   rc == X509_V_ERR_CERT_UNTRUSTED))) {
                trv_log_error(TRV_LOG_INFO, c->log, 0,
                              "client SSL certificate verify error: (%l:%s)",
                              rc, X509_verify_cert_error_string(rc));

                // Without this the client could resume the session and skip the certificate
                // exchange on its next connection.
                trv_ssl_remove_cached_session(
                    c->ssl->session_ctx, SSL_get0_session(c->ssl->connection));

                trv_http_finalize_request(r, TRV_HTTPS_CERT_ERROR);
                return;
            }

            if (sscf->verify == 1) {
                // The verify result is also X509_V_OK when the client sent no certificate, so its
                // presence has to be tested separately. The call adds a reference, which X509_free
                // gives back.
                cert = SSL_get_peer_certificate(c->ssl->connection);

                if (cert == NULL) {
                    trv_log_error(TRV_LOG_INFO, c->log, 0,
                                  "client sent no required SSL certificate");

                    trv_ssl_remove_cached_session(
                        c->ssl->session_ctx,
                        SSL_get0_session(c->ssl->connection));

                    trv_http_finalize_request(r, TRV_HTTPS_NO_CERT);
                    return;
                }

                X509_free(cert);
            }

            // On failure s is set to the text that goes into the log.
            if (trv_ssl_ocsp_get_status(c, &s) != TRV_OK) {
                trv_log_error(TRV_LOG_INFO, c->log, 0,
                              "client SSL certificate verify error: %s", s);

                trv_ssl_remove_cached_session(
                    c->ssl->session_ctx, SSL_get0_session(c->ssl->connection));

                trv_http_finalize_request(r, TRV_HTTPS_CERT_ERROR);
                return;
            }
        }
    }

    // The header has arrived in full, so the time allowed for reading it ends here.
    if (c->read->timer_set) {
        trv_event_del_timer(c->read);
    }

    // The request moves from the reading to the writing count, and the flags follow so that each
    // count is taken back once.
    trv_stat_pending.reading--;
    r->stat_reading = 0;
    trv_stat_pending.writing++;
    r->stat_writing = 1;

    // Both events now go to a common handler, and no longer to the ones that read the request line
    // and headers.
    c->read->handler = trv_http_request_handler;
    c->write->handler = trv_http_request_handler;
    r->read_event_handler = trv_http_block_reading;

    cscf = (trv_http_core_srv_conf_t *) trv_http_get_module_srv_conf(
        r, trv_http_core_module);

    if (cscf->client_body_early_read) {
        cv = (trv_http_complex_value_t *) cscf->client_body_early_read->elts;

        // Stops at the first value that is neither empty nor "0". If the loop runs to its end, i
        // equals nelts and the body is not read early.
        for (i = 0; i < cscf->client_body_early_read->nelts; i++) {
            if (trv_http_complex_value(r, &cv[i], &value) != TRV_OK) {
                trv_http_finalize_request(r, TRV_HTTP_INTERNAL_SERVER_ERROR);
                return;
            }

            if (value.len && (value.len != 1 || value.data[0] != '0')) {
                break;
            }
        }

        if (i < cscf->client_body_early_read->nelts) {
            clcf = (trv_http_core_loc_conf_t *) trv_http_get_module_loc_conf(
                r, trv_http_core_module);

            // No location has been looked up yet, so the server-level limit applies. A limit of 0
            // switches the check off, and a body of unknown length cannot be checked here.
            if (r->headers_in.content_length_n != -1 && !r->discard_body &&
                clcf->client_max_body_size &&
                clcf->client_max_body_size < r->headers_in.content_length_n) {
                trv_log_error(TRV_LOG_ERR, c->log, 0,
                              "client intended to send too large body: "
                              "%O bytes",
                              r->headers_in.content_length_n);

                // Marks the Expect header as dealt with, so the client is not asked to send a body
                // that has just been refused.
                r->expect_tested = 1;
                r->lingering_close = 1;
                (void) trv_http_discard_request_body(r);
                trv_http_finalize_request(r, TRV_HTTP_REQUEST_ENTITY_TOO_LARGE);
                return;
            }

            // trv_http_handler is passed as the function to call when the body is there, so the
            // phases start after it has been read.
            rc = trv_http_read_client_request_body(r, trv_http_handler);

            if (rc >= TRV_HTTP_SPECIAL_RESPONSE) {
                trv_http_finalize_request(r, rc);
                return;
            }

            /* the body reader holds a reference of its own */
            trv_http_finalize_request(r, TRV_DONE);
            return;
        }
    }

    trv_http_handler(r);
}

// Shared by the request line and header stages. It closes the request with status 408 and marks
// the connection as timed out.
static void
trv_http_client_timed_out(trv_http_request_t *r)
{
    trv_connection_t *c;

    c = r->connection;

    trv_log_error(TRV_LOG_INFO, c->log, TRV_ETIMEDOUT, "client timed out");
    c->timedout = 1;
    trv_http_close_request(r, TRV_HTTP_REQUEST_TIME_OUT);
}

/* host names and virtual servers */

/* what each byte may be in a host name outside brackets */
enum : u_char {
    // Zero, so any byte that the table below does not mention is refused without being listed.
    TRV_HTTP_HOST_BAD = 0,
    TRV_HTTP_HOST_PLAIN,
    TRV_HTTP_HOST_UPPER,
    TRV_HTTP_HOST_DOT,
    TRV_HTTP_HOST_COLON
};

// Gives the class of a byte in one lookup; it is filled while compiling.
static constexpr struct trv_http_host_class_s {
    u_char cls[256];

    constexpr trv_http_host_class_s() : cls()
    {
        for (int ch = 'a'; ch <= 'z'; ch++) {
            cls[ch] = TRV_HTTP_HOST_PLAIN;
        }
        for (int ch = '0'; ch <= '9'; ch++) {
            cls[ch] = TRV_HTTP_HOST_PLAIN;
        }
        // The punctuation allowed in a host name. A slash, an "@", a space or a bracket is
        // missing, so "a/b" is refused.
        for (const char *p = "!$%&'()*+,-;=_~"; *p; p++) {
            cls[(u_char) *p] = TRV_HTTP_HOST_PLAIN;
        }
        for (int ch = 'A'; ch <= 'Z'; ch++) {
            cls[ch] = TRV_HTTP_HOST_UPPER;
        }
        cls[(u_char) '.'] = TRV_HTTP_HOST_DOT;
        cls[(u_char) ':'] = TRV_HTTP_HOST_COLON;
    }

    constexpr u_char operator[](u_char ch) const
    {
        return cls[ch];
    }
} trv_http_host_class;

trv_int_t
trv_http_validate_host(trv_str_t *host, in_port_t *portp, trv_pool_t *pool,
                       trv_uint_t alloc)
{
    u_char ch, *h, *dst;
    size_t i, len, name_end, name_len;
    trv_uint_t port, upper;

    h = host->data;
    len = host->len;

    if (len == 0) {
        return TRV_DECLINED;
    }

    // An upper-case letter found below also sets this, so a name that is already in lower case
    // costs no allocation unless the caller wants a copy.
    upper = alloc;

    if (h[0] == '[') {

        /* an IPv6 literal keeps its brackets */

        for (i = 1; i < len && h[i] != ']'; i++) {
            ch = h[i];

            // The scan starts behind the bracket, so h[i - 1] exists. Two dots in a row are
            // refused here as they are in ordinary names.
            if (ch == '.') {
                if (h[i - 1] == '.') {
                    return TRV_DECLINED;
                }
                continue;
            }

            if (ch >= 'A' && ch <= 'Z') {
                upper = 1;
                continue;
            }

            if ((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9')) {
                continue;
            }

            if (trv_strlchr((u_char *) "!$&'()*+,-:;=_~",
                            (u_char *) "!$&'()*+,-:;=_~" + 15, ch) == NULL) {
                return TRV_DECLINED;
            }
        }

        // Either no closing bracket was found or a dot stands right before it.
        if (i == len || h[i - 1] == '.') {
            return TRV_DECLINED;
        }

        // Behind the bracket: in "[::1]:80" the bracket is at index 4, so the name takes 5 bytes
        // and the port part begins at index 5.
        name_end = i + 1;
        name_len = name_end;

    } else {

        for (i = 0; i < len; i++) {
            ch = trv_http_host_class[h[i]];

            if (ch == TRV_HTTP_HOST_PLAIN) {
                continue;
            }

            if (ch == TRV_HTTP_HOST_UPPER) {
                upper = 1;
                continue;
            }

            // "a..b" is refused, while a single dot at the start passes.
            if (ch == TRV_HTTP_HOST_DOT) {
                if (i > 0 && h[i - 1] == '.') {
                    return TRV_DECLINED;
                }
                continue;
            }

            // The first colon ends the name, and what follows is checked as a port.
            if (ch == TRV_HTTP_HOST_COLON) {
                break;
            }

            return TRV_DECLINED;
        }

        // The two lengths part when the name ends with a dot. For "a.:80" name_end is 2, where the
        // port part starts, and name_len becomes 1.
        name_end = i;
        name_len = name_end;

        /* one trailing dot names the same host */
        if (name_len && h[name_len - 1] == '.') {
            name_len--;
        }

        // Catches ":80" and a lone ".", which leave no name.
        if (name_len == 0) {
            return TRV_DECLINED;
        }
    }

    port = 0;

    if (name_end < len) {

        // Can only happen behind an IPv6 literal, as in "[::1]x", because an ordinary name ends at
        // a colon or at the end.
        if (h[name_end] != ':') {
            return TRV_DECLINED;
        }

        // The colon and at most five digits: the largest value is 99999, far from overflowing.
        if (len - name_end <= 6) {

            /* five digits at most: the value only grows, so it is checked
             * once at the end */

            for (i = name_end + 1; i < len; i++) {
                // The cast makes bytes below '0' wrap to large values. '/' gives 255, so one
                // comparison rejects bytes on both sides of the digits.
                ch = (u_char) (h[i] - '0');

                if (ch > 9) {
                    return TRV_DECLINED;
                }

                port = port * 10 + ch;
            }

            if (port > 65535) {
                return TRV_DECLINED;
            }

        } else {

            // A longer port can still be valid through leading zeros, as in ":0000080". Checking
            // after each digit stops the value before it can overflow.
            for (i = name_end + 1; i < len; i++) {
                ch = h[i];

                if (ch < '0' || ch > '9') {
                    return TRV_DECLINED;
                }

                port = port * 10 + (ch - '0');

                if (port > 65535) {
                    return TRV_DECLINED;
                }
            }
        }
    }

    // The lower-case name goes into new memory, so the client's bytes in the header buffer stay as
    // they were sent.
    if (upper) {
        dst = (u_char *) trv_pnalloc(pool, name_len);
        if (dst == NULL) {
            return TRV_ERROR;
        }

        trv_strlow(dst, h, name_len);
        host->data = dst;
    }

    host->len = name_len;

    // A port of 0 tells the caller that none was given, which also covers a bare colon at the end.
    if (portp) {
        *portp = (in_port_t) port;
    }

    return TRV_OK;
}

// Switches the request to the server that answers for the host. TRV_OK is also returned when no
// server has that name and the request keeps its present one. On TRV_ERROR the request has already
// been closed or finalized.
trv_int_t
trv_http_set_virtual_server(trv_http_request_t *r, trv_str_t *host)
{
    trv_int_t rc;
    trv_connection_t *c;
    trv_http_connection_t *hc;
    trv_http_core_loc_conf_t *clcf;
    trv_http_core_srv_conf_t *cscf;

    c = r->connection;
    hc = r->http_connection;

    // The handshake selected the server by the same name, and the request was created with that
    // configuration, so no lookup is needed.
    if (hc->ssl_servername && host->len == hc->ssl_servername->len &&
        trv_memcmp(host->data, hc->ssl_servername->data, host->len) == 0) {

        // The handshake had no request to keep captures in, so the expression is run again to make
        // them available to this one.
        if (hc->ssl_servername_regex &&
            trv_http_regex_exec(r, hc->ssl_servername_regex,
                                hc->ssl_servername) != TRV_OK) {
            trv_http_close_request(r, TRV_HTTP_INTERNAL_SERVER_ERROR);
            return TRV_ERROR;
        }

        return TRV_OK;
    }

    rc = trv_http_find_virtual_server(c, hc->addr_conf->virtual_names, host, r,
                                      &cscf);

    if (rc == TRV_ERROR) {
        trv_http_close_request(r, TRV_HTTP_INTERNAL_SERVER_ERROR);
        return TRV_ERROR;
    }

    // Entered when the client gave a name in the handshake, or on a TLS connection without one
    // whose host was found.
    if (hc->ssl_servername || (c->ssl && rc == TRV_OK)) {
        trv_http_ssl_srv_conf_t *sscf;

        // The host is unknown but the handshake chose a server by name. The default server is then
        // checked, and with rc at TRV_OK it also replaces the one from the handshake.
        if (rc == TRV_DECLINED) {
            cscf = hc->addr_conf->default_server;
            rc = TRV_OK;
        }

        /*
         * a client verified for one server must not reach another; without
         * a server name the handshake checked the certificate as the
         * default server does
         */
        sscf = (trv_http_ssl_srv_conf_t *)
                   cscf->ctx->srv_conf[trv_http_ssl_module.ctx_index];

        if (sscf->verify &&
            (hc->ssl_servername ||
             sscf->ssl.ctx != SSL_get_SSL_CTX(c->ssl->connection))) {
            trv_log_error(TRV_LOG_INFO, c->log, 0,
                          "client attempted to request the server name "
                          "different from the one that was negotiated");
            // Status 421 tells the client to send the request over another connection.
            trv_http_finalize_request(r, TRV_HTTP_MISDIRECTED_REQUEST);
            return TRV_ERROR;
        }
    }

    // No server has this name, so the configuration the request was created with stays.
    if (rc == TRV_DECLINED) {
        return TRV_OK;
    }

    // main_conf is the same for all servers and needs no change.
    r->srv_conf = cscf->ctx->srv_conf;
    r->loc_conf = cscf->ctx->loc_conf;

    clcf = (trv_http_core_loc_conf_t *) trv_http_get_module_loc_conf(
        r, trv_http_core_module);

    // Later messages go to the selected server's log, if it has one.
    if (clcf->error_log) {
        trv_set_connection_log(c, clcf->error_log);
    }

    return TRV_OK;
}

// Looks for the server of a host name on one listen address, first in the hash of names and then
// among the regular expressions. TRV_DECLINED means that none matches, and *cscfp is then left
// unset. r is NULL during a TLS handshake, when no request exists yet.
trv_int_t
trv_http_find_virtual_server(trv_connection_t *c,
                             trv_http_virtual_names_t *virtual_names,
                             trv_str_t *host, trv_http_request_t *r,
                             trv_http_core_srv_conf_t **cscfp)
{
    trv_int_t rc;
    trv_uint_t i;
    trv_http_server_name_t *sn;
    trv_http_core_srv_conf_t *cscf;

    if (virtual_names == NULL) {
        return TRV_DECLINED;
    }

    // The key is computed from the bytes as they are, so the name should already be in lower case,
    // as trv_http_validate_host leaves it.
    cscf = (trv_http_core_srv_conf_t *) trv_hash_find_combined(
        &virtual_names->names, trv_hash_key(host->data, host->len), host->data,
        host->len);

    if (cscf) {
        *cscfp = cscf;
        return TRV_OK;
    }

    // An empty name can be found in the hash above but is not tried against the expressions.
    if (host->len == 0 || virtual_names->nregex == 0) {
        return TRV_DECLINED;
    }

    sn = virtual_names->regex;

    // The expressions are tried in the order of the array, and the first match wins.
    for (i = 0; i < virtual_names->nregex; i++) {

        if (r) {
            rc = trv_http_regex_exec(r, sn[i].regex, host);

            if (rc == TRV_DECLINED) {
                continue;
            }

            if (rc == TRV_OK) {
                *cscfp = sn[i].server;
                return TRV_OK;
            }

            return TRV_ERROR;
        }

        /* a TLS server name: no request to keep captures in */

        rc = trv_regex_exec(sn[i].regex->regex, host, NULL, 0);

        if (rc == TRV_REGEX_NO_MATCHED) {
            continue;
        }

        // The expression is remembered in the connection record so that
        // trv_http_set_virtual_server can run it again for the captures. c->data has to be that
        // record here, which holds during the handshake.
        if (rc >= 0) {
            ((trv_http_connection_t *) c->data)->ssl_servername_regex =
                sn[i].regex;
            *cscfp = sn[i].server;
            return TRV_OK;
        }

        // Any other negative result is a failure of the matching itself. The search ends instead
        // of going on to a later expression.
        trv_log_error(TRV_LOG_ALERT, c->log, 0,
                      "pcre2_match() failed: %i on \"%V\" using \"%V\"", rc,
                      host, &sn[i].regex->name);

        return TRV_ERROR;
    }

    return TRV_DECLINED;
}
