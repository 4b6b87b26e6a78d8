// The HTTP/2 frame reader on whole client byte streams after the preface,
// on a clear-text HTTP/2 server of a real configuration that allows
// streams: requests are built, go through the phases and are answered
// (files, a 204, a body echoed back), so the stream states, the request
// construction and the response header encoder all run.  The first input
// byte chooses the read size (0: 65536); the preface is sent before the
// rest.  Whatever the frames say, the connection ends without a crash, a
// leak or a read outside its buffers.

#include "fuzz_server.h"

#include "trv_http_v2.h"

#include <vector>

namespace {

trv_uint_t port;

std::string
configuration()
{
    port = fuzz::free_port();

    return fuzz::http_head() +
           " http2_recv_buffer_size 64k;\n"
           " server {\n"
           "  listen 127.0.0.1:" +
           std::to_string(port) +
           ";\n"
           "  http2 on;\n"
           "  http2_max_concurrent_streams 8;\n"
           "  http2_chunk_size 1k;\n"
           "  http2_body_preread_size 100;\n"
           "  client_body_early_read $http_x_early;\n"
           "  client_body_buffer_size 1k;\n"
           "  location / { }\n"
           "  location = /204 { return 204; }\n"
           "  location /body { return 200 \"[$request_body]\"; }\n"
           " }\n"
           "}\n";
}

} // namespace

FUZZ_SERVER_INITIALIZE(configuration)

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const char preface[] = TRV_HTTP_V2_PREFACE;

    if (size < 1) {
        return 0;
    }

    std::vector<uint8_t> in(preface, preface + sizeof(preface) - 1);
    in.insert(in.end(), data + 1, data + size);

    fuzz::run_connection(port, in.data(), in.size(), data[0] ? data[0] : 65536,
                         false);
    return 0;
}
