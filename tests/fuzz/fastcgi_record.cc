// The FastCGI record reader on arbitrary bytes, driven as the response
// filters drive it: a header, then the record's content and padding
// skipped, then the next header.  Reading the whole input at once and
// reading it in two windows split at every byte must give the same records,
// the same result and the same end.

#include "trv_config.h"
#include "trv_core.h"
#include "trv_http.h"
#include "trv_http_fastcgi_module.h"

#include "fuzz_util.h"

#include <stdint.h>
#include <string.h>

namespace {

struct walk {
    trv_int_t rc;
    size_t records;
    uint64_t digest; /* type, length and padding of every record */
};

/* one window [pos, last): the reader where it stands, the skips it owes */
void
step(trv_http_request_t *r, trv_http_fastcgi_ctx_t *f, size_t *skip, walk *out)
{
    size_t n;

    for (;;) {
        if (*skip) {
            n = (size_t) (f->last - f->pos);
            if (n > *skip) {
                n = *skip;
            }

            f->pos += n;
            *skip -= n;

            if (*skip) {
                out->rc = TRV_AGAIN;
                return;
            }

            f->state = trv_http_fastcgi_st_version;
        }

        if (f->pos == f->last) {
            out->rc = TRV_AGAIN;
            return;
        }

        out->rc = trv_http_fastcgi_process_record(r, f);

        if (out->rc != TRV_OK) {
            FUZZ_CHECK(out->rc == TRV_AGAIN || out->rc == TRV_ERROR);
            FUZZ_CHECK(out->rc == TRV_ERROR || f->pos == f->last);
            FUZZ_CHECK(f->pos <= f->last);
            return;
        }

        FUZZ_CHECK(f->state == trv_http_fastcgi_st_data);
        FUZZ_CHECK(f->type == 3 || f->type == 6 || f->type == 7);
        FUZZ_CHECK(f->length <= 0xffff && f->padding <= 0xff);
        FUZZ_CHECK(f->pos <= f->last);

        out->records++;
        out->digest = out->digest * 1000003 +
                      (f->type << 24 | f->length << 8 | f->padding);

        *skip = f->length + f->padding;

        if (*skip == 0) {
            f->state = trv_http_fastcgi_st_version;
        }
    }
}

void
run(trv_http_request_t *r, u_char *d, size_t size, size_t split, walk *out)
{
    trv_http_fastcgi_ctx_t f;
    size_t skip;

    memset(&f, 0, sizeof(f));
    memset(out, 0, sizeof(*out));
    skip = 0;

    f.pos = d;
    f.last = d + split;
    step(r, &f, &skip, out);

    if (out->rc == TRV_ERROR || split == size) {
        return;
    }

    f.last = d + size;
    step(r, &f, &skip, out);
}

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::Pool pool;
    trv_connection_t *c;
    trv_http_request_t *r;
    u_char *d;
    walk whole, part;
    size_t i;

    if (size > 2048) {
        return 0;
    }

    c = trv_pcalloc_type<trv_connection_t>(pool.pool);
    r = trv_pcalloc_type<trv_http_request_t>(pool.pool);
    FUZZ_CHECK(c != nullptr && r != nullptr);

    c->log = fuzz::quiet_log();
    r->connection = c;

    /* a copy of its own, so that a read past the input is caught */
    d = (u_char *) trv_pnalloc(pool.pool, size + 1);
    FUZZ_CHECK(d != nullptr);
    memcpy(d, data, size);

    run(r, d, size, size, &whole);

    for (i = 0; i < size; i++) {
        run(r, d, size, i, &part);

        FUZZ_CHECK(part.rc == whole.rc);
        FUZZ_CHECK(part.records == whole.records);
        FUZZ_CHECK(part.digest == whole.digest);
    }

    return 0;
}
