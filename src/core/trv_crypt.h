#ifndef TRV_CRYPT_H_INCLUDED
#define TRV_CRYPT_H_INCLUDED

#include "trv_config.h"
#include "trv_core.h"

/*
 * Password checks against stored hashes: "$apr1$" (MD5 crypt), "{PLAIN}",
 * "{SSHA}" and "{SHA}".  Stored values of any other scheme are refused,
 * never compared as clear text.
 */

extern "C" {

/*
 * Recomputes from key (the client's password) and salt (the stored value)
 * the string the stored value has to equal; *encrypted is a NUL-terminated
 * copy from pool.  TRV_OK; TRV_DECLINED with *encrypted NULL when the
 * stored value's scheme is not supported (logged on the pool's log: the
 * password is refused); TRV_ERROR when memory ran out.
 */
trv_int_t trv_crypt(trv_pool_t *pool, u_char *key, u_char *salt,
                    u_char **encrypted);

/* the fallback for unknown schemes: logs and refuses, see trv_crypt */
trv_int_t trv_libc_crypt(trv_pool_t *pool, u_char *key, u_char *salt,
                         u_char **encrypted);

/*
 * The whole check: TRV_OK when key matches the stored value, TRV_DECLINED
 * when it does not (or the scheme is not supported), TRV_ERROR when memory
 * ran out.  The comparison takes the same time wherever the bytes differ.
 */
trv_int_t trv_crypt_check(trv_pool_t *pool, u_char *key, u_char *stored);

/* 1 when the two byte strings are equal, in time independent of contents */
trv_uint_t trv_crypt_equal(const u_char *a, size_t alen, const u_char *b,
                           size_t blen);
}

#endif
