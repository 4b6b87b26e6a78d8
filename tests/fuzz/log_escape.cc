/*
 * Escaping of arbitrary client bytes for the logs.  In each access-log
 * mode the measured length must be exactly what is written; the default
 * mode must leave no byte that could end or forge a line (controls, quote,
 * backslash, bytes from 0x7f up) unescaped; the JSON mode must give a
 * string that a JSON reader turns back into the same bytes.  The bounded
 * form must write a prefix of the full escape that fits its room and never
 * half an escape.  An error-log line holding the bytes must be one line of
 * at most 2048 bytes whatever they are.
 */

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "trv_config.h"
#include "trv_core.h"
#include "trv_json.h"
#include "trv_log_format.h"

#include "fuzz_util.h"

namespace {

std::vector<u_char> line;

void
keep_line(trv_log_t *, trv_uint_t, u_char *buf, size_t len)
{
    line.assign(buf, buf + len);
}

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::vector<u_char> full;

    for (trv_uint_t mode :
         {TRV_LOG_ESCAPE_DEFAULT, TRV_LOG_ESCAPE_JSON, TRV_LOG_ESCAPE_NONE}) {
        size_t len = trv_log_escape_length(data, size, mode);
        std::vector<u_char> out(len + 1);

        u_char *p = trv_log_escape(out.data(), data, size, mode);
        FUZZ_CHECK((size_t) (p - out.data()) == len);

        if (mode == TRV_LOG_ESCAPE_JSON) {
            /* back through the JSON reader: the same bytes */
            trv_str_t s = {len, out.data()};
            FUZZ_CHECK(trv_json_unescape_string(&s) == TRV_OK);
            FUZZ_CHECK(s.len == size && memcmp(s.data, data, size) == 0);
            continue;
        }

        if (mode != TRV_LOG_ESCAPE_DEFAULT) {
            continue;
        }

        for (size_t i = 0; i < len; i++) {
            u_char c = out[i];
            FUZZ_CHECK(!(c < 0x20 || c == '"' || c >= 0x7f));
            if (c == '\\') {
                /* only as the start of "\xHH" */
                FUZZ_CHECK(i + 3 < len && out[i + 1] == 'x');
                i += 3;
            }
        }

        full.assign(out.begin(), out.begin() + len);
    }

    /* the bounded form in a room the first byte chooses */
    size_t room = size ? data[0] : 0;
    std::vector<u_char> bounded(room + 1);
    u_char *end = trv_log_escape_bounded(bounded.data(), bounded.data() + room,
                                         data, size);
    size_t n = end - bounded.data();
    FUZZ_CHECK(n <= room && n <= full.size());
    FUZZ_CHECK(n == 0 || memcmp(bounded.data(), full.data(), n) == 0);
    /* it stops only at an escape's start, or where everything fit */
    FUZZ_CHECK(n == full.size() || room - n < 4 || n == room);
    FUZZ_CHECK(n == full.size() || full[n] == '\\' || n == room);

    /* an error-log line with the bytes in its message */
    static trv_log_t log;
    (void) fuzz::quiet_log(); /* the clock, and no console copy */
    log.log_level = TRV_LOG_INFO;
    log.writer = keep_line;
    trv_str_t text = {size, (u_char *) data};
    line.clear();
    trv_log_error(TRV_LOG_ERR, &log, 0, "client sent \"%V\"", &text);

    FUZZ_CHECK(line.size() >= 2 && line.size() <= 2048);
    FUZZ_CHECK(line[line.size() - 2] == '\r' && line[line.size() - 1] == '\n');
    for (size_t i = 0; i + 2 < line.size(); i++) {
        FUZZ_CHECK(line[i] >= 0x20 && line[i] != 0x7f);
    }

    return 0;
}
