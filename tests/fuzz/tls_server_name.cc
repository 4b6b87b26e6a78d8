/*
 * The server-name extension of a TLS ClientHello, as the handshake's
 * ClientHello callback parses it: any bytes must give a name inside the
 * input or an alert, never a read outside it.
 */

#include "trv_config.h"
#include "trv_core.h"
#include "trv_event_openssl.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    int al = 0;
    trv_str_t host;

    /* a copy of exactly the input, so that a read past it is caught */
    u_char *copy = (u_char *) malloc(size ? size : 1);
    if (copy == NULL) {
        return 0;
    }
    memcpy(copy, data, size);

    if (trv_ssl_parse_server_name(copy, size, &host, &al) == TRV_OK) {
        if (host.data < copy || host.data + host.len > copy + size ||
            host.len >= 256 || memchr(host.data, 0, host.len) != NULL) {
            abort();
        }

    } else if (al != SSL_AD_DECODE_ERROR && al != SSL_AD_UNRECOGNIZED_NAME) {
        abort();
    }

    free(copy);
    return 0;
}
