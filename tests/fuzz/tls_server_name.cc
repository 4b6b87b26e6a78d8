/*
 * The server-name extension of a TLS ClientHello.  The input is the
 * extension's data: first as the handshake's ClientHello callback parses
 * it (any bytes must give a name inside the input or an alert, never a
 * read outside it), then inside a whole ClientHello sent to a TLS listener
 * of a real configuration, so that the callback chain runs on: the name is
 * checked and looked up among the virtual servers (exact, wildcard, regex
 * with a capture, a certificate named by a variable), the server's context
 * and certificate are chosen, and a handshake ending on the default server
 * is rejected.
 */

#include "fuzz_server.h"

#include <vector>

namespace {

trv_uint_t port;

std::string
configuration()
{
    port = fuzz::free_port();

    std::string listen = "  listen 127.0.0.1:" + std::to_string(port) + " ssl";
    std::string cert = "  ssl_certificate " + fuzz::prefix +
                       "/conf/tls.crt;\n"
                       "  ssl_certificate_key " +
                       fuzz::prefix + "/conf/tls.key;\n";

    /* the certificate the variable names for v.test */
    fuzz::write_certificate(fuzz::prefix + "/conf/v.test.crt",
                            fuzz::prefix + "/conf/v.test.key");

    return fuzz::http_head() + " server {\n" + listen +
           " default_server;\n"
           "  ssl_reject_handshake on;\n"
           " }\n"
           " server {\n" +
           listen +
           ";\n"
           "  server_name tls.test *.wild.test www.tls.*;\n"
           "  http2 on;\n" +
           cert +
           " }\n"
           " server {\n" +
           listen +
           ";\n"
           "  server_name ~^(?<sub>[a-z]+)\\.re\\.test$;\n" +
           cert +
           " }\n"
           " server {\n" +
           listen +
           ";\n"
           "  server_name v.test;\n"
           "  ssl_certificate " +
           fuzz::prefix +
           "/conf/$ssl_server_name.crt;\n"
           "  ssl_certificate_key " +
           fuzz::prefix +
           "/conf/$ssl_server_name.key;\n"
           " }\n"
           "}\n";
}

void
put16(std::vector<uint8_t> &out, size_t v)
{
    out.push_back((uint8_t) (v >> 8));
    out.push_back((uint8_t) v);
}

void
extension(std::vector<uint8_t> &out, uint16_t type,
          const std::vector<uint8_t> &data)
{
    put16(out, type);
    put16(out, data.size());
    out.insert(out.end(), data.begin(), data.end());
}

/* a TLS 1.3 ClientHello (x25519, ALPN h2) carrying the given extension */
std::vector<uint8_t>
client_hello(const uint8_t *sni, size_t sni_len)
{
    std::vector<uint8_t> ext;
    extension(ext, 0x0000, std::vector<uint8_t>(sni, sni + sni_len));
    extension(ext, 0x002b, {0x04, 0x03, 0x04, 0x03, 0x03});
    extension(ext, 0x000a, {0x00, 0x02, 0x00, 0x1d});
    extension(ext, 0x000d, {0x00, 0x04, 0x04, 0x03, 0x08, 0x04});
    extension(ext, 0x0010,
              {0x00, 0x0c, 0x02, 'h', '2', 0x08, 'h', 't', 't', 'p', '/', '1',
               '.', '1'});
    std::vector<uint8_t> key = {0x00, 0x1d, 0x00, 0x20};
    for (int i = 0; i < 32; i++) {
        key.push_back((uint8_t) (9 + i * 7));
    }
    std::vector<uint8_t> shares;
    put16(shares, key.size());
    shares.insert(shares.end(), key.begin(), key.end());
    extension(ext, 0x0033, shares);

    std::vector<uint8_t> body = {0x03, 0x03};
    for (int i = 0; i < 32; i++) {
        body.push_back((uint8_t) i);
    }
    body.push_back(0); /* no session id */
    put16(body, 4);
    body.insert(body.end(), {0x13, 0x01, 0x13, 0x02});
    body.insert(body.end(), {0x01, 0x00});
    put16(body, ext.size());
    body.insert(body.end(), ext.begin(), ext.end());

    std::vector<uint8_t> out = {0x16, 0x03, 0x01};
    put16(out, body.size() + 4);
    out.push_back(0x01);
    out.push_back(0);
    put16(out, body.size());
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

} // namespace

FUZZ_SERVER_INITIALIZE(configuration)

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    int al = 0;
    trv_str_t host;

    if (size > 60000) {
        return 0;
    }

    /* a copy of exactly the input, so that a read past it is caught */
    u_char *copy = (u_char *) malloc(size ? size : 1);
    FUZZ_CHECK(copy != NULL);
    memcpy(copy, data, size);

    if (trv_ssl_parse_server_name(copy, size, &host, &al) == TRV_OK) {
        FUZZ_CHECK(host.data >= copy && host.data + host.len <= copy + size &&
                   host.len < 256 && memchr(host.data, 0, host.len) == NULL);

    } else {
        FUZZ_CHECK(al == SSL_AD_DECODE_ERROR || al == SSL_AD_UNRECOGNIZED_NAME);
    }

    free(copy);

    std::vector<uint8_t> hello = client_hello(data, size);
    fuzz::run_connection(port, hello.data(), hello.size(), 65536, false);
    return 0;
}
