/*
 * Whole client connections against a real configuration: the server is
 * loaded once from a configuration with several servers (plain HTTP with
 * two names and an early body read, small header buffers, clear-text
 * HTTP/2 with prior knowledge, the PROXY protocol, and TLS with a default
 * server that rejects handshakes and a named one that takes them), and
 * each input is one accepted loopback connection to one of them.
 *
 * Input: byte 0 chooses the listener (low bits) and whether the client
 * half-closes at its end (bit 7); byte 1 is the read size (0: 65536); the
 * rest is what the client sends, delivered in reads of that size.  The
 * worker's handlers run as its event loop would run them, everything the
 * server writes is read and dropped, and after the input every timer is
 * made due until the connection ends.  Requests go through the phases,
 * the response filters and two access logs (default and JSON escaping, with
 * cookies, arguments, $request_filename and $request_body); no input may
 * crash, leak, or leave the connection open.
 */

#include "fuzz_server.h"

namespace {

constexpr int listeners = 5; /* plain, small, h2c, proxy, tls */

trv_uint_t ports[listeners];

std::string
configuration()
{
    std::string p[listeners];
    for (int i = 0; i < listeners; i++) {
        ports[i] = fuzz::free_port();
        p[i] = "127.0.0.1:" + std::to_string(ports[i]);
    }

    std::string html = fuzz::prefix + "/html";

    std::string access = fuzz::access_log_name();

    return fuzz::http_head() +
           " log_format plain '$remote_addr \"$request\" $status $cookie_a "
           "$arg_x $args \"$request_filename\" \"$request_body\" "
           "$http_user_agent $sent_http_content_type $request_length';\n"
           " log_format json escape=json '{\"r\":\"$request\",\"c\":\"$cookie_"
           "session\",\"a\":\"$arg_q\",\"f\":\"$request_filename\",\"b\":\""
           "$request_body\",\"u\":\"$uri\",\"h\":\"$host\"}';\n"
           " access_log " +
           access +
           " plain;\n"
           " access_log " +
           access +
           " json;\n"
           " default_type text/plain;\n"
           " types { text/html html; image/gif gif; }\n"
           " client_body_buffer_size 8k;\n"
           " client_max_body_size 64k;\n"
           " max_ranges 4;\n"
           " http2_recv_buffer_size 256;\n"
           " server {\n"
           "  listen " +
           p[0] +
           ";\n"
           "  server_name a.test www.a.test *.wild.test;\n"
           "  client_body_early_read $http_x_early;\n"
           "  error_page 404 /404.html;\n"
           "  location / { index index.html; }\n"
           "  location /tf/ { try_files $uri $uri/ /index.html; }\n"
           "  location /al/ { alias " +
           html +
           "/dir/; }\n"
           "  location /rw/ { rewrite ^/rw/(.*)$ /$1 last; }\n"
           "  location = /204 { return 204; }\n"
           "  location /body { return 200 \"[$request_body]\"; }\n"
           "  location /redir { return 301 /dir/?$args; }\n"
           "  location /slow/ { alias " +
           html +
           "/; limit_rate 1k; }\n"
           "  location ~ \\.gif$ { etag off; max_ranges 0; }\n"
           "  location /\xc3\xbc/ { return 403; }\n"
           " }\n"
           " server {\n"
           "  listen " +
           p[0] +
           ";\n"
           "  server_name b.test;\n"
           "  location / { return 200 \"b $uri $args\"; }\n"
           " }\n"
           " server {\n"
           "  listen " +
           p[1] +
           ";\n"
           "  client_header_buffer_size 64;\n"
           "  large_client_header_buffers 2 512;\n"
           "  keepalive_requests 3;\n"
           "  lingering_close always;\n"
           "  location / { }\n"
           " }\n"
           " server {\n"
           "  listen " +
           p[2] +
           ";\n"
           "  http2 on;\n"
           "  http2_max_concurrent_streams 4;\n"
           "  location / { }\n"
           "  location = /204 { return 204; }\n"
           "  location /body { client_body_buffer_size 1k;\n"
           "                   return 200 \"[$request_body]\"; }\n"
           " }\n"
           " server {\n"
           "  listen " +
           p[3] +
           " proxy_protocol;\n"
           "  location / { return 200 \"$proxy_protocol_addr "
           "$proxy_protocol_port\"; }\n"
           " }\n"
           " server {\n"
           "  listen " +
           p[4] +
           " ssl default_server;\n"
           "  ssl_reject_handshake on;\n"
           " }\n"
           " server {\n"
           "  listen " +
           p[4] +
           " ssl;\n"
           "  server_name tls.test;\n"
           "  http2 on;\n"
           "  ssl_certificate " +
           fuzz::prefix +
           "/conf/tls.crt;\n"
           "  ssl_certificate_key " +
           fuzz::prefix +
           "/conf/tls.key;\n"
           "  location / { }\n"
           " }\n"
           "}\n";
}

} // namespace

FUZZ_SERVER_INITIALIZE(configuration)

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2) {
        return 0;
    }

    int which = (data[0] & 0x7f) % listeners;
    bool half_close = data[0] & 0x80;
    size_t read_size = data[1] ? data[1] : 65536;

    fuzz::run_connection(ports[which], data + 2, size - 2, read_size,
                         half_close);
    return 0;
}
