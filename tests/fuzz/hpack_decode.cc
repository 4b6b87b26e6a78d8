// HPACK on arbitrary bytes. The input is decoded as a header block by the
// frame reader's states (whole, and in reads of a size the first byte
// chooses); whatever happens, nothing is read or written outside the
// buffers. The same block then arrives as the HEADERS of two streams on a
// clear-text HTTP/2 connection of a real configuration, so the decoded
// fields go through the request-header checks (pseudo-headers, names,
// values, cookies, the request line built from them) and a request that
// passes is answered. Then the rest of the input, cut into name and value
// pairs, is encoded as the server encodes (Huffman when shorter, names
// lower-cased) into literals with incremental indexing, decoded again, and
// every pair must come back from the dynamic table as it went in. Huffman
// coding alone must round-trip too.

#include "fuzz_server.h"

#include "trv_http_v2.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <utility>
#include <vector>

namespace {

void
fuzz_log_writer(trv_log_t *, trv_uint_t, u_char *, size_t)
{
}

trv_log_t fuzz_log;

struct Env {
    trv_http_core_srv_conf_t cscf;
    trv_http_v2_srv_conf_t h2scf;
    void *srv_conf[64];
    trv_http_conf_ctx_t ctx;
    trv_http_connection_t hc;
};

Env *
env()
{
    static Env *e;

    if (e) {
        return e;
    }

    trv_pagesize = 4096;
    trv_cacheline_size = 64;

    fuzz_log.log_level = TRV_LOG_INFO;
    fuzz_log.writer = fuzz_log_writer;

    // the modules keep the numbers the server's configuration gave them
    FUZZ_CHECK(trv_http_core_module.ctx_index < 64 &&
               trv_http_v2_module.ctx_index < 64);

    e = new Env();
    e->cscf.large_client_header_buffers.num = 4;
    e->cscf.large_client_header_buffers.size = 8192;
    e->srv_conf[trv_http_core_module.ctx_index] = &e->cscf;
    e->srv_conf[trv_http_v2_module.ctx_index] = &e->h2scf;
    e->ctx.srv_conf = e->srv_conf;
    e->hc.conf_ctx = &e->ctx;

    return e;
}

struct Decoder {
    trv_pool_t *pool;
    trv_connection_t c;
    trv_event_t rev, wev;
    trv_http_v2_node_t *index[1];
    trv_http_v2_connection_t *h2c;

    Decoder()
    {
        pool = trv_create_pool(4096, &fuzz_log);
        memset(&c, 0, sizeof(c));
        memset(&rev, 0, sizeof(rev));
        memset(&wev, 0, sizeof(wev));
        index[0] = NULL;
        c.log = &fuzz_log;
        c.pool = pool;
        c.read = &rev;
        c.write = &wev;
        rev.data = &c;
        wev.data = &c;

        h2c = trv_pcalloc_type<trv_http_v2_connection_t>(pool);
        h2c->connection = &c;
        h2c->http_connection = &env()->hc;
        h2c->streams_index = index;

        // a decoding error finalises the connection: with a stream still
        // counted and the connection in error, that only marks it
        h2c->processing = 1;
        c.error = 1;
    }

    ~Decoder()
    {
        if (h2c->state.pool) {
            trv_destroy_pool(h2c->state.pool);
        }
        trv_destroy_pool(pool);
    }

    // true when the whole block was decoded
    bool decode(const u_char *block, size_t size, size_t step)
    {
        static u_char buf[65536 + TRV_HTTP_V2_STATE_BUFFER_SIZE];

        h2c->state.length = size;
        h2c->state.flags = TRV_HTTP_V2_END_HEADERS_FLAG;
        h2c->state.padding = 0;
        h2c->state.stream = NULL;
        h2c->state.header_limit = 4 * 8192;
        h2c->state.field_seen = 0;
        h2c->state.buffer_used = 0;
        h2c->state.incomplete = 0;
        h2c->state.handler = trv_http_v2_state_header_block;
        if (h2c->state.pool == NULL) {
            h2c->state.pool = trv_create_pool(1024, &fuzz_log);
        }

        size_t off = 0;
        while (off < size) {
            size_t n =
                step ? (step < size - off ? step : size - off) : size - off;
            if (n > 65536) {
                n = 65536;
            }

            size_t used = h2c->state.buffer_used;
            memcpy(buf, h2c->state.buffer, used);
            memcpy(buf + used, block + off, n);
            off += n;

            h2c->state.buffer_used = 0;
            h2c->state.incomplete = 0;

            u_char *p = buf, *end = buf + used + n;
            do {
                p = h2c->state.handler(h2c, p, end);
                if (p == NULL) {
                    return false;
                }
            } while (p != end);
        }

        return h2c->state.length == 0 && !h2c->state.incomplete;
    }

    std::pair<std::string, std::string> newest()
    {
        if (h2c->state.pool == NULL) {
            h2c->state.pool = trv_create_pool(1024, &fuzz_log);
        }
        if (trv_http_v2_get_indexed_header(h2c, 62, 0) != TRV_OK) {
            abort();
        }
        return {std::string((char *) h2c->state.header.name.data,
                            h2c->state.header.name.len),
                std::string((char *) h2c->state.header.value.data,
                            h2c->state.header.value.len)};
    }
};

void
huffman_round_trip(const u_char *data, size_t size)
{
    std::vector<u_char> enc(size + 1), dec(size * 8 / 5 + 2);
    size_t n = trv_http_huff_encode((u_char *) data, size, enc.data(), 0);

    if (n == 0) {
        return;
    }

    if (n >= size) {
        abort();
    }

    u_char *dst = dec.data(), state = 0;
    if (trv_http_huff_decode(&state, enc.data(), n, &dst, 1, &fuzz_log) !=
            TRV_OK ||
        (size_t) (dst - dec.data()) != size ||
        memcmp(dec.data(), data, size) != 0) {
        abort();
    }
}

trv_uint_t port;

std::string
configuration()
{
    port = fuzz::free_port();

    return fuzz::http_head() +
           " server {\n"
           "  listen 127.0.0.1:" +
           std::to_string(port) +
           ";\n"
           "  http2 on;\n"
           "  server_name a.test;\n"
           "  location / { }\n"
           "  location = /204 { return 204; }\n"
           " }\n"
           " server {\n"
           "  listen 127.0.0.1:" +
           std::to_string(port) +
           ";\n"
           "  server_name b.test;\n"
           "  http2 on;\n"
           "  underscores_in_headers on;\n"
           "  ignore_invalid_headers off;\n"
           "  location / { return 200 \"$host $uri $args $cookie_a\"; }\n"
           " }\n"
           "}\n";
}

void
frame_head(std::vector<uint8_t> &out, size_t len, uint8_t type, uint8_t flags,
           uint32_t sid)
{
    const uint8_t head[] = {(uint8_t) (len >> 16),
                            (uint8_t) (len >> 8),
                            (uint8_t) len,
                            type,
                            flags,
                            (uint8_t) (sid >> 24),
                            (uint8_t) (sid >> 16),
                            (uint8_t) (sid >> 8),
                            (uint8_t) sid};
    out.insert(out.end(), head, head + sizeof(head));
}

// the block as the HEADERS (and CONTINUATION) of a stream that ends there
void
headers_frames(std::vector<uint8_t> &out, const u_char *block, size_t len,
               uint32_t sid)
{
    const size_t max = 16384;
    size_t n = len < max ? len : max;

    frame_head(out, n, 0x1, 0x1 | (n == len ? 0x4 : 0), sid);
    out.insert(out.end(), block, block + n);

    for (size_t off = n; off < len; off += n) {
        n = len - off < max ? len - off : max;
        frame_head(out, n, 0x9, off + n == len ? 0x4 : 0, sid);
        out.insert(out.end(), block + off, block + off + n);
    }
}

void
through_a_connection(const u_char *block, size_t len, size_t step)
{
    static const char preface[] = TRV_HTTP_V2_PREFACE;
    std::vector<uint8_t> in(preface, preface + sizeof(preface) - 1);

    frame_head(in, 0, 0x4, 0, 0); // SETTINGS
    headers_frames(in, block, len, 1);
    headers_frames(in, block, len, 3); // again, on the dynamic table it left

    fuzz::run_connection(port, in.data(), in.size(), step ? step : 65536,
                         false);
}

} // namespace

FUZZ_SERVER_INITIALIZE(configuration)

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1) {
        return 0;
    }

    env();

    size_t step = data[0] & 0x3f;
    const u_char *in = data + 1;
    size_t len = size - 1;

    {
        Decoder whole, pieces;
        bool a = whole.decode(in, len, 0);
        bool b = pieces.decode(in, len, step);

        // reads of any size find the same end
        if (a != b) {
            abort();
        }
    }

    through_a_connection(in, len, step);

    huffman_round_trip(in, len);

    // pairs separated by NUL bytes: name, value, name, value ...
    std::vector<std::string> parts;
    std::string cur;
    for (size_t i = 0; i < len; i++) {
        if (in[i] == 0) {
            parts.push_back(cur);
            cur.clear();
        } else {
            cur.push_back((char) in[i]);
        }
    }
    parts.push_back(cur);

    Decoder d;
    for (size_t i = 0; i + 1 < parts.size(); i += 2) {
        std::string &name = parts[i], &value = parts[i + 1];

        if (name.empty() || name.size() + value.size() > 8192) {
            continue;
        }

        std::vector<u_char> block(2 * (name.size() + value.size()) + 16);
        std::vector<u_char> tmp(name.size() + value.size() + 1);
        u_char *p = block.data();

        *p++ = 0x40; // with incremental indexing, a new name
        p = trv_http_v2_string_encode(p, (u_char *) name.data(), name.size(),
                                      tmp.data(), 1);
        p = trv_http_v2_string_encode(p, (u_char *) value.data(), value.size(),
                                      tmp.data(), 0);

        if (!d.decode(block.data(), p - block.data(), step)) {
            abort();
        }

        if (name.size() + value.size() + 32 > 4096) {
            // too large for the table: it empties it
            if (d.h2c->hpack.added != d.h2c->hpack.deleted) {
                abort();
            }
            continue;
        }

        std::string lower = name;
        for (auto &ch : lower) {
            if (ch >= 'A' && ch <= 'Z') {
                ch = (char) (ch - 'A' + 'a');
            }
        }

        if (d.newest() != std::make_pair(lower, value)) {
            abort();
        }
    }

    return 0;
}
