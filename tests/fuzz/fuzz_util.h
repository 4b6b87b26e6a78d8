#ifndef TARVO_FUZZ_UTIL_H
#define TARVO_FUZZ_UTIL_H

/*
 * Helpers shared by the server's fuzz targets: a log that formats every
 * message and drops it, a pool per input, and a check that stops the run
 * on a wrong answer (libFuzzer and the replay program both report an
 * abort with the input that caused it).
 */

#include "trv_config.h"
#include "trv_core.h"

#include <stdio.h>
#include <stdlib.h>

#define FUZZ_CHECK(cond)                                                       \
    do {                                                                       \
        if (!(cond)) {                                                         \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__,   \
                    #cond);                                                    \
            abort();                                                           \
        }                                                                      \
    } while (0)

namespace fuzz {

inline void
drop_line(trv_log_t *log, trv_uint_t level, u_char *buf, size_t len)
{
    (void) log;
    (void) level;
    (void) buf;
    (void) len;
}

/* a log at debug level whose lines are formatted and thrown away */
inline trv_log_t *
quiet_log()
{
    static trv_log_t log;
    static bool ready;

    if (!ready) {
        trv_time_init();
        trv_use_stderr = 0;
        log.log_level = TRV_LOG_DEBUG;
        log.writer = drop_line;
        ready = true;
    }
    return &log;
}

/* a pool that lives for one input */
struct Pool {
    trv_pool_t *pool;

    Pool() : pool(trv_create_pool(1024, quiet_log()))
    {
        FUZZ_CHECK(pool != nullptr);
    }
    ~Pool()
    {
        trv_destroy_pool(pool);
    }
    Pool(const Pool &) = delete;
    Pool &operator=(const Pool &) = delete;
};

/* reads the input from the front, giving zeros once it is used up */
struct Reader {
    const uint8_t *p;
    size_t n;

    uint8_t byte()
    {
        if (n == 0) {
            return 0;
        }
        n--;
        return *p++;
    }

    uint16_t u16()
    {
        uint16_t v = byte();
        return (uint16_t) (v << 8 | byte());
    }

    /* up to max bytes, fewer when the input ends */
    size_t take(uint8_t *out, size_t max)
    {
        size_t k = max < n ? max : n;
        memcpy(out, p, k);
        p += k;
        n -= k;
        return k;
    }
};

} // namespace fuzz

#endif
