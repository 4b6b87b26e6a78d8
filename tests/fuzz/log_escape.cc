/*
 * Access-log escaping of arbitrary client bytes in each mode: the measured
 * length must be exactly what is written, and the default mode must leave
 * no byte that could end or forge a line (controls, quote, backslash,
 * bytes from 0x7f up) unescaped.
 */

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "trv_config.h"
#include "trv_core.h"
#include "trv_log_format.h"

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    for (trv_uint_t mode :
         {TRV_LOG_ESCAPE_DEFAULT, TRV_LOG_ESCAPE_JSON, TRV_LOG_ESCAPE_NONE}) {
        size_t len = trv_log_escape_length(data, size, mode);
        std::vector<u_char> out(len + 1);

        u_char *p = trv_log_escape(out.data(), data, size, mode);
        if ((size_t) (p - out.data()) != len) {
            abort();
        }

        if (mode != TRV_LOG_ESCAPE_DEFAULT) {
            continue;
        }

        for (size_t i = 0; i < len; i++) {
            u_char c = out[i];
            if (c < 0x20 || c == '"' || c >= 0x7f) {
                abort();
            }
            if (c == '\\') {
                /* only as the start of "\xHH" */
                if (i + 3 >= len || out[i + 1] != 'x') {
                    abort();
                }
                i += 3;
            }
        }
    }

    return 0;
}
