/*
 * The value of a signed link ("hash" or "hash,expires"): any bytes give a
 * link or a refusal; a link has a Base64url hash of at most 24 characters
 * (padding included) that decodes to the 16 bytes returned, and a positive
 * expiry time exactly when it has an expiry text.
 */

#include "fuzz_util.h"

#include <string.h>

extern "C" trv_int_t trv_http_secure_link_parse(trv_str_t *val, u_char md5[16],
                                                time_t *expires,
                                                trv_str_t *expires_text);

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    (void) fuzz::quiet_log();

    /* an exact-size copy, so that a read past the value is seen */
    u_char *copy = (u_char *) malloc(size ? size : 1);
    FUZZ_CHECK(copy != nullptr);
    memcpy(copy, data, size);

    trv_str_t val = {size, copy}, text;
    u_char md5[16];
    time_t expires;

    trv_int_t rc = trv_http_secure_link_parse(&val, md5, &expires, &text);
    FUZZ_CHECK(rc == TRV_OK || rc == TRV_DECLINED);

    if (rc == TRV_OK) {
        u_char *comma = (u_char *) memchr(copy, ',', size);
        size_t hash_len = comma ? (size_t) (comma - copy) : size;
        FUZZ_CHECK(hash_len <= 24);

        /* the URL-safe alphabet up to the first "=", where decoding ends */
        size_t text_len = 0;
        while (text_len < hash_len && copy[text_len] != '=') {
            u_char c = copy[text_len++];
            FUZZ_CHECK((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                       (c >= '0' && c <= '9') || c == '-' || c == '_');
        }
        FUZZ_CHECK(text_len == 22);

        /* the 16 bytes are the hash's own */
        u_char again[24];
        trv_str_t in = {hash_len, copy}, out = {0, again};
        FUZZ_CHECK(trv_decode_base64url(&out, &in) == TRV_OK);
        FUZZ_CHECK(out.len == 16 && memcmp(again, md5, 16) == 0);

        FUZZ_CHECK(comma ? (expires > 0 && text.len > 0 &&
                            text.data == comma + 1 &&
                            text.data + text.len == copy + size)
                         : (expires == 0 && text.len == 0));
    }

    free(copy);
    return 0;
}
