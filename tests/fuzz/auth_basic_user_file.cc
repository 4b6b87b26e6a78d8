/*
 * The password-file scan of Basic authentication on hostile files: the
 * file arrives in pieces of a size the input chooses, into a small buffer,
 * and the field found must be a run of the file's bytes without CR, LF or
 * ":", found again when the whole file is read at once.
 *
 * Input: the piece size, the length of the user name, the name, the file.
 */

#include "fuzz_util.h"

#include "trv_http.h"
#include "trv_http_auth_basic_module.h"

#include <string.h>

#include <string>

namespace {

struct Source {
    const uint8_t *p;
    size_t n;
    size_t piece;
};

ssize_t
read_piece(void *data, u_char *buf, size_t size)
{
    Source *s = (Source *) data;
    size_t n = s->n < size ? s->n : size;

    if (n > s->piece) {
        n = s->piece;
    }
    memcpy(buf, s->p, n);
    s->p += n;
    s->n -= n;
    return (ssize_t) n;
}

trv_int_t
scan(const uint8_t *file, size_t len, size_t piece, trv_str_t *user,
     trv_pool_t *pool, std::string *field)
{
    u_char buf[64];
    trv_str_t passwd;
    Source src = {file, len, piece};

    trv_int_t rc = trv_http_auth_basic_find_user(
        read_piece, &src, buf, sizeof(buf), user, pool, &passwd);

    if (rc == TRV_OK) {
        FUZZ_CHECK(passwd.data[passwd.len] == '\0');
        field->assign((const char *) passwd.data, passwd.len);
        FUZZ_CHECK(field->find_first_of("\r\n:") == std::string::npos);
    }
    return rc;
}

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::Pool pool;
    fuzz::Reader in = {data, size};

    size_t piece = in.byte() % 16 + 1;
    size_t ulen = in.byte() % 8 + 1;

    // the decoded credentials: the name, then ":"
    std::string credentials;
    for (size_t i = 0; i < ulen; i++) {
        credentials += (char) in.byte();
    }
    credentials += ':';
    trv_str_t user = {ulen, (u_char *) credentials.data()};

    std::string pieces, whole;
    trv_int_t rc = scan(in.p, in.n, piece, &user, pool.pool, &pieces);
    trv_int_t again = scan(in.p, in.n, 64, &user, pool.pool, &whole);

    FUZZ_CHECK(rc == TRV_OK || rc == TRV_DECLINED);
    FUZZ_CHECK(rc == again);
    if (rc == TRV_OK && pieces.size() < 64) {
        FUZZ_CHECK(pieces == whole);
    }
    return 0;
}
