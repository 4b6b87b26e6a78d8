/*
 * Checks a password by computing the stored value again and comparing the two texts.
 * trv_crypt_check hands the stored value over as the salt; trv_crypt chooses a scheme by its
 * prefix, and the scheme function takes what it needs from that value and builds a complete string
 * of the same format in the pool. trv_crypt_equal then compares both strings. A prefix of no known
 * scheme ends in trv_libc_crypt, which declines.
 */
#include "trv_config.h"
#include "trv_core.h"
#include "trv_crypt.h"

static trv_int_t trv_crypt_apr1(trv_pool_t *pool, u_char *key, u_char *salt,
                                u_char **encrypted);
static trv_int_t trv_crypt_plain(trv_pool_t *pool, u_char *key, u_char *salt,
                                 u_char **encrypted);
static trv_int_t trv_crypt_ssha(trv_pool_t *pool, u_char *key, u_char *salt,
                                u_char **encrypted);
static trv_int_t trv_crypt_sha(trv_pool_t *pool, u_char *key, u_char *salt,
                               u_char **encrypted);

// The position of a character is its 6-bit value, so the order is part of the "$apr1$" format:
// another order would make stored hashes stop matching.
static const u_char itoa64[] =
    "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

trv_int_t
trv_crypt(trv_pool_t *pool, u_char *key, u_char *salt, u_char **encrypted)
{
    *encrypted = NULL;

    // The prefixes are compared without their NUL and with regard to case. None of them begins
    // another, so the order of the tests does not affect the choice.
    if (trv_strncmp(salt, "$apr1$", sizeof("$apr1$") - 1) == 0) {
        return trv_crypt_apr1(pool, key, salt, encrypted);

    } else if (trv_strncmp(salt, "{PLAIN}", sizeof("{PLAIN}") - 1) == 0) {
        return trv_crypt_plain(pool, key, salt, encrypted);

    } else if (trv_strncmp(salt, "{SSHA}", sizeof("{SSHA}") - 1) == 0) {
        return trv_crypt_ssha(pool, key, salt, encrypted);

    } else if (trv_strncmp(salt, "{SHA}", sizeof("{SHA}") - 1) == 0) {
        return trv_crypt_sha(pool, key, salt, encrypted);
    }

    return trv_libc_crypt(pool, key, salt, encrypted);
}

/* 24 bits written as four characters, lowest 6 bits first */
static u_char *
trv_crypt_to64(u_char *p, uint32_t v, trv_uint_t n)
{
    // For v = 65 and n = 2 the low six bits are 1, giving "/", and the shift leaves 1, giving "/"
    // again.
    while (n--) {
        *p++ = itoa64[v & 0x3f];
        v >>= 6;
    }

    return p;
}

static trv_int_t
trv_crypt_apr1(trv_pool_t *pool, u_char *key, u_char *salt, u_char **encrypted)
{
    size_t keylen, saltlen, n;
    trv_uint_t i;
    u_char *p, *last;
    trv_md5_t md5, ctx1;
    u_char final[16];

    salt += sizeof("$apr1$") - 1;

    /* the salt ends at the first "$", and is at most 8 characters long */

    last = salt + 8;
    for (p = salt; *p && *p != '$' && p < last; p++) {
        /* void */
    }

    saltlen = p - salt;

    keylen = trv_strlen(key);

    trv_md5_init(&md5);
    trv_md5_update(&md5, key, keylen);
    trv_md5_update(&md5, (u_char *) "$apr1$", sizeof("$apr1$") - 1);
    trv_md5_update(&md5, salt, saltlen);

    trv_md5_init(&ctx1);
    trv_md5_update(&ctx1, key, keylen);
    trv_md5_update(&ctx1, salt, saltlen);
    trv_md5_update(&ctx1, key, keylen);
    trv_md5_final(final, &ctx1);

    // Feeds as many digest bytes as the password is long, repeating the digest: a password of 20
    // bytes takes 16 bytes and then 4.
    for (n = keylen; n > 0; n -= (n > 16 ? 16 : n)) {
        trv_md5_update(&md5, final, n > 16 ? 16 : n);
    }

    // The loop below takes final[0] as a zero byte, so the digest has to be cleared first.
    trv_memzero(final, sizeof(final));

    // Walks the bits of the password length from the lowest up. For length 5 (binary 101) it adds
    // a zero byte, the first password byte and a zero byte.
    for (i = keylen; i; i >>= 1) {
        if (i & 1) {
            trv_md5_update(&md5, final, 1);

        } else {
            trv_md5_update(&md5, key, 1);
        }
    }

    trv_md5_final(final, &md5);

    // The digest of one round goes into the next. The round number decides what is mixed in: round
    // 21 is odd and divisible by 3 and 7, so it hashes just the password and the digest. These
    // conditions and their order belong to the format.
    for (i = 0; i < 1000; i++) {
        trv_md5_init(&ctx1);

        if (i & 1) {
            trv_md5_update(&ctx1, key, keylen);

        } else {
            trv_md5_update(&ctx1, final, 16);
        }

        if (i % 3) {
            trv_md5_update(&ctx1, salt, saltlen);
        }

        if (i % 7) {
            trv_md5_update(&ctx1, key, keylen);
        }

        if (i & 1) {
            trv_md5_update(&ctx1, final, 16);

        } else {
            trv_md5_update(&ctx1, key, keylen);
        }

        trv_md5_final(final, &ctx1);
    }

    /* "$apr1$", the salt, "$", 22 characters and the NUL */

    *encrypted = (u_char *) trv_pnalloc(pool, sizeof("$apr1$") - 1 + saltlen +
                                                  1 + 22 + 1);
    if (*encrypted == NULL) {
        return TRV_ERROR;
    }

    p = trv_cpymem(*encrypted, "$apr1$", sizeof("$apr1$") - 1);
    p = trv_cpymem(p, salt, saltlen);
    *p++ = '$';

    // The digest bytes are written in the fixed order of the format. Five groups of three bytes
    // give four characters each and the last byte gives two, 22 in all.
    p = trv_crypt_to64(p, (final[0] << 16) | (final[6] << 8) | final[12], 4);
    p = trv_crypt_to64(p, (final[1] << 16) | (final[7] << 8) | final[13], 4);
    p = trv_crypt_to64(p, (final[2] << 16) | (final[8] << 8) | final[14], 4);
    p = trv_crypt_to64(p, (final[3] << 16) | (final[9] << 8) | final[15], 4);
    p = trv_crypt_to64(p, (final[4] << 16) | (final[10] << 8) | final[5], 4);
    p = trv_crypt_to64(p, final[11], 2);
    *p = '\0';

    trv_memzero(final, sizeof(final));

    return TRV_OK;
}

static trv_int_t
trv_crypt_plain(trv_pool_t *pool, u_char *key, u_char *salt, u_char **encrypted)
{
    size_t len;
    u_char *p;

    (void) salt;

    len = trv_strlen(key);

    *encrypted = (u_char *) trv_pnalloc(pool, sizeof("{PLAIN}") - 1 + len + 1);
    if (*encrypted == NULL) {
        return TRV_ERROR;
    }

    p = trv_cpymem(*encrypted, "{PLAIN}", sizeof("{PLAIN}") - 1);
    // One byte more than the length brings the password's NUL along.
    trv_memcpy(p, key, len + 1);

    return TRV_OK;
}

static trv_int_t
trv_crypt_ssha(trv_pool_t *pool, u_char *key, u_char *salt, u_char **encrypted)
{
    size_t len;
    trv_int_t rc;
    trv_str_t encoded, decoded;
    trv_sha1_t sha1;

    /* the stored value: "{SSHA}", the Base64 of the digest and the salt */

    encoded.data = salt + sizeof("{SSHA}") - 1;
    encoded.len = trv_strlen(encoded.data);

    // The buffer takes the new digest as well, so it has at least 20 bytes even when the stored
    // text is short.
    len = trv_max(trv_base64_decoded_length(encoded.len), 20);

    decoded.data = (u_char *) trv_pnalloc(pool, len);
    if (decoded.data == NULL) {
        return TRV_ERROR;
    }

    rc = trv_decode_base64(&decoded, &encoded);

    if (rc != TRV_OK || decoded.len < 20) {
        /* a malformed value: no salt, and a result that will not match */
        decoded.len = 20;
    }

    // The first 20 decoded bytes are the stored digest, the rest is the salt: 28 bytes mean a salt
    // of 8. The new digest overwrites the old one in front of the salt, so encoding the buffer
    // gives the stored layout again.
    trv_sha1_init(&sha1);
    trv_sha1_update(&sha1, key, trv_strlen(key));
    trv_sha1_update(&sha1, decoded.data + 20, decoded.len - 20);
    trv_sha1_final(decoded.data, &sha1);

    len = sizeof("{SSHA}") - 1 + trv_base64_encoded_length(decoded.len) + 1;

    *encrypted = (u_char *) trv_pnalloc(pool, len);
    if (*encrypted == NULL) {
        return TRV_ERROR;
    }

    encoded.data = trv_cpymem(*encrypted, "{SSHA}", sizeof("{SSHA}") - 1);
    trv_encode_base64(&encoded, &decoded);
    encoded.data[encoded.len] = '\0';

    return TRV_OK;
}

static trv_int_t
trv_crypt_sha(trv_pool_t *pool, u_char *key, u_char *salt, u_char **encrypted)
{
    size_t len;
    trv_str_t encoded, decoded;
    trv_sha1_t sha1;
    u_char digest[20];

    (void) salt;

    trv_sha1_init(&sha1);
    trv_sha1_update(&sha1, key, trv_strlen(key));
    trv_sha1_final(digest, &sha1);

    decoded.len = sizeof(digest);
    decoded.data = digest;

    // The prefix has 5 characters and the Base64 of 20 bytes has 28, so with the NUL 34 bytes are
    // needed.
    len = sizeof("{SHA}") - 1 + trv_base64_encoded_length(sizeof(digest)) + 1;

    *encrypted = (u_char *) trv_pnalloc(pool, len);
    if (*encrypted == NULL) {
        return TRV_ERROR;
    }

    encoded.data = trv_cpymem(*encrypted, "{SHA}", sizeof("{SHA}") - 1);
    trv_encode_base64(&encoded, &decoded);
    encoded.data[encoded.len] = '\0';

    return TRV_OK;
}

trv_int_t
trv_libc_crypt(trv_pool_t *pool, u_char *key, u_char *salt, u_char **encrypted)
{
    (void) key;
    (void) salt;

    /*
     * The platform has no crypt(3): DES, "$1$", "$5$", "$6$", "$2y$" and
     * the like cannot be checked, and taking the stored text for a clear
     * password would let anyone who knows the hash log in with it.
     */

    *encrypted = NULL;

    if (pool->log) {
        trv_log_error(TRV_LOG_ERR, pool->log, 0, "unsupported password scheme");
    }

    return TRV_DECLINED;
}

trv_uint_t
trv_crypt_equal(const u_char *a, size_t alen, const u_char *b, size_t blen)
{
    size_t i;
    trv_uint_t diff;

    /* every byte of a is looked at whatever the contents */

    diff = (alen != blen);

    // Differences are gathered instead of ending the loop. Where b is shorter a zero stands in,
    // which cannot hide anything because unequal lengths have already set diff.
    for (i = 0; i < alen; i++) {
        diff |= a[i] ^ (i < blen ? b[i] : 0);
    }

    return diff == 0;
}

trv_int_t
trv_crypt_check(trv_pool_t *pool, u_char *key, u_char *stored)
{
    trv_int_t rc;
    u_char *encrypted;

    rc = trv_crypt(pool, key, stored, &encrypted);

    // An unsupported scheme and a lack of memory are passed on as they are; encrypted is read only
    // after TRV_OK.
    if (rc != TRV_OK) {
        return rc;
    }

    if (trv_crypt_equal(encrypted, trv_strlen(encrypted), stored,
                        trv_strlen(stored))) {
        return TRV_OK;
    }

    return TRV_DECLINED;
}
