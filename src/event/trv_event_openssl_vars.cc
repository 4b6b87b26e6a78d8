/*
 * Reads facts about a live connection from OpenSSL and hands each to the caller as a trv_str_t:
 * negotiated parameters, session data and fields of the peer's certificate. Values that have to be
 * built are placed in the caller's pool, while fixed words and some names only point at existing
 * storage. Certificate getters typically take their own reference to the certificate, format a
 * field through a memory BIO, copy the text to the pool and then release what they took. A missing
 * fact gives TRV_OK, not an error; TRV_ERROR comes from failed allocations and library calls.
 */
#include "trv_config.h"
#include "trv_core.h"
#include "trv_event.h"
#include "trv_event_openssl.h"

/*
 * The TLS state of a connection as text, for variables and for the mail
 * proxy's authentication request.  An empty value means "not available".
 */

static trv_int_t
trv_ssl_empty(trv_str_t *s)
{
    s->len = 0;
    s->data = NULL;
    return TRV_OK;
}

// Copies exactly len bytes and adds no terminating NUL, so users of the value have to go by
// s->len. A zero length skips the allocation and gives the empty value.
static trv_int_t
trv_ssl_copy(trv_pool_t *pool, trv_str_t *s, const u_char *p, size_t len)
{
    if (len == 0) {
        return trv_ssl_empty(s);
    }

    s->data = (u_char *) trv_pnalloc(pool, len);
    if (s->data == NULL) {
        return TRV_ERROR;
    }

    trv_memcpy(s->data, p, len);
    s->len = len;

    return TRV_OK;
}

/* the pending text of a memory object, copied to the pool */
static trv_int_t
trv_ssl_copy_bio(trv_connection_t *c, trv_pool_t *pool, trv_str_t *s, BIO *bio)
{
    // Reading takes the text out of the BIO, so a second call on the same one would find nothing
    // pending. The pool copy is what lets callers free the BIO right afterwards.
    size_t len;

    (void) c;

    len = BIO_pending(bio);

    s->len = len;

    if (len == 0) {
        s->data = NULL;
        return TRV_OK;
    }

    s->data = (u_char *) trv_pnalloc(pool, len);
    if (s->data == NULL) {
        return TRV_ERROR;
    }

    BIO_read(bio, s->data, (int) len);

    return TRV_OK;
}

// Only s->data is set, to a NUL-terminated string owned by the library. s->len keeps whatever it
// held, so the length has to be taken from the terminator.
trv_int_t
trv_ssl_get_protocol(trv_connection_t *c, trv_pool_t *pool, trv_str_t *s)
{
    (void) pool;
    s->data = (u_char *) SSL_get_version(c->ssl->connection);
    return TRV_OK;
}

// As with the protocol, only the pointer is stored and s->len is left untouched.
trv_int_t
trv_ssl_get_cipher_name(trv_connection_t *c, trv_pool_t *pool, trv_str_t *s)
{
    (void) pool;
    s->data = (u_char *) SSL_get_cipher_name(c->ssl->connection);
    return TRV_OK;
}

// Makes two passes over the client's raw cipher list: the first adds up the length, the second
// writes the names joined by ":". Both have to take the same branch for a given cipher, or the
// text would not match the allocation.
trv_int_t
trv_ssl_get_ciphers(trv_connection_t *c, trv_pool_t *pool, trv_str_t *s)
{
    int n, i, bytes;
    size_t len;
    u_char *ciphers, *p;
    const SSL_CIPHER *cipher;

    // With a NULL pointer the call returns the size of one cipher code, with a real one the size
    // of the whole list in bytes. A 32-byte list of 2-byte codes thus holds 16 ciphers. The list
    // belongs to the library and is not freed here.
    bytes = SSL_get0_raw_cipherlist(c->ssl->connection, NULL);
    n = SSL_get0_raw_cipherlist(c->ssl->connection, &ciphers);

    if (n <= 0 || bytes <= 0) {
        return trv_ssl_empty(s);
    }

    len = 0;
    n /= bytes;

    for (i = 0; i < n; i++) {
        cipher = SSL_CIPHER_find(c->ssl->connection, ciphers + i * bytes);

        if (cipher) {
            len += trv_strlen(SSL_CIPHER_get_name(cipher));

        } else {
            // A code without a known name is shown in hex: with 2-byte codes that takes 2 + 2 * 2
            // = 6 characters, plus the separator added below.
            len += sizeof("0x") - 1 + bytes * (sizeof("00") - 1);
        }

        len += sizeof(":") - 1;
    }

    s->data = (u_char *) trv_pnalloc(pool, len);
    if (s->data == NULL) {
        return TRV_ERROR;
    }

    p = s->data;

    for (i = 0; i < n; i++) {
        cipher = SSL_CIPHER_find(c->ssl->connection, ciphers + i * bytes);

        if (cipher) {
            p = trv_sprintf(p, "%s", SSL_CIPHER_get_name(cipher));

        } else {
            p = trv_sprintf(p, "0x");
            p = trv_hex_dump(p, ciphers + i * bytes, bytes);
        }

        *p++ = ':';
    }

    // Steps back over the ":" written after the last entry, so that it is not counted in the
    // length.
    p--;

    s->len = p - s->data;

    return TRV_OK;
}

// Writes the name of one group at p, bounded by last, and returns the end of the written text, so
// calls can be chained over one buffer.
static u_char *
trv_ssl_group_name(u_char *p, u_char *last, int nid, trv_connection_t *c)
{
    const char *name;

    // The library sets this bit for a group it has no NID for and keeps the TLS group number in
    // the low 16 bits. If the lookup by that number finds no name either, the number itself is
    // printed, such as 0x2a2a.
    if (nid & TLSEXT_nid_unknown) {
        name = SSL_group_to_name(c->ssl->connection, nid);

        if (name == NULL) {
            return trv_slprintf(p, last, "0x%04xd", nid & 0xffff);
        }

        return trv_slprintf(p, last, "%s", name);
    }

    name = OBJ_nid2sn(nid);

    return trv_slprintf(p, last, "%s", name ? name : "");
}

trv_int_t
trv_ssl_get_curve(trv_connection_t *c, trv_pool_t *pool, trv_str_t *s)
{
    int nid;
    u_char buf[128], *p;

    nid = SSL_get_negotiated_group(c->ssl->connection);

    if (nid == 0 || nid == NID_undef) {
        return trv_ssl_empty(s);
    }

    // The length of the name is not known in advance, so it is built on the stack and only the p -
    // buf bytes in use go to the pool.
    p = trv_ssl_group_name(buf, buf + sizeof(buf), nid, c);

    return trv_ssl_copy(pool, s, buf, p - buf);
}

trv_int_t
trv_ssl_get_curves(trv_connection_t *c, trv_pool_t *pool, trv_str_t *s)
{
    int *curves, n, i;
    u_char *p, *last;
    size_t len;

    // Without an array the call only counts the groups; the second call fills the array sized from
    // that count.
    n = SSL_get1_curves(c->ssl->connection, NULL);

    if (n <= 0) {
        return trv_ssl_empty(s);
    }

    curves = (int *) trv_palloc(pool, n * sizeof(int));
    if (curves == NULL) {
        return TRV_ERROR;
    }

    n = SSL_get1_curves(c->ssl->connection, curves);

    /* names are short; a generous bound per entry */
    len = (size_t) n * 64;

    s->data = (u_char *) trv_pnalloc(pool, len);
    if (s->data == NULL) {
        return TRV_ERROR;
    }

    p = s->data;
    last = s->data + len;

    for (i = 0; i < n; i++) {
        // Passing last - 1 holds back one byte, so that the ":" after a name still has room.
        p = trv_ssl_group_name(p, last - 1, curves[i], c);
        *p++ = ':';
    }

    p--;

    s->len = p - s->data;

    return TRV_OK;
}

trv_int_t
trv_ssl_get_sigalg(trv_connection_t *c, trv_pool_t *pool, trv_str_t *s)
{
    (void) c;
    (void) pool;

    /* the library has no query for the name of this side's signature */
    return trv_ssl_empty(s);
}

trv_int_t
trv_ssl_get_client_sigalg(trv_connection_t *c, trv_pool_t *pool, trv_str_t *s)
{
    (void) c;
    (void) pool;

    /* the library has no query for the name of the peer's signature */
    return trv_ssl_empty(s);
}

trv_int_t
trv_ssl_get_sigalgs(trv_connection_t *c, trv_pool_t *pool, trv_str_t *s)
{
    int n, i, psig, phash;
    u_char *p;
    unsigned char rsig, rhash;

    // Index -1 with NULL outputs asks only for the number of algorithms; the loop then fetches
    // them one at a time.
    n = SSL_get_sigalgs(c->ssl->connection, -1, NULL, NULL, NULL, NULL, NULL);

    if (n <= 0) {
        return trv_ssl_empty(s);
    }

    s->data = (u_char *) trv_pnalloc(pool, n * (sizeof("0x0000:") - 1));
    if (s->data == NULL) {
        return TRV_ERROR;
    }

    p = s->data;

    for (i = 0; i < n; i++) {
        SSL_get_sigalgs(c->ssl->connection, i, &psig, &phash, NULL, &rsig,
                        &rhash);

        // The hash byte goes first, as on the wire: rhash 4 and rsig 3 give 4 * 256 + 3 = 1027,
        // printed as 0x0403.
        p = trv_sprintf(p, "0x%04xd:", (trv_uint_t) (rhash * 256 + rsig));
    }

    // The last ":" is left out of the length: three entries of 7 characters give 3 * 7 - 1 = 20.
    s->len = p - s->data - 1;

    return TRV_OK;
}

trv_int_t
trv_ssl_get_session_id(trv_connection_t *c, trv_pool_t *pool, trv_str_t *s)
{
    u_char *buf;
    SSL_SESSION *sess;
    unsigned int len;

    sess = SSL_get0_session(c->ssl->connection);
    if (sess == NULL) {
        return trv_ssl_empty(s);
    }

    // buf points into the session, and SSL_get0_session took no reference to it, so neither is
    // freed here.
    buf = (u_char *) SSL_SESSION_get_id(sess, &len);

    if (len == 0) {
        return trv_ssl_empty(s);
    }

    // Two hex digits per byte: a 32-byte id gives 64 characters.
    s->len = 2 * len;
    s->data = (u_char *) trv_pnalloc(pool, 2 * len);
    if (s->data == NULL) {
        return TRV_ERROR;
    }

    trv_hex_dump(s->data, buf, len);

    return TRV_OK;
}

trv_int_t
trv_ssl_get_session_reused(trv_connection_t *c, trv_pool_t *pool, trv_str_t *s)
{
    (void) pool;

    if (SSL_session_reused(c->ssl->connection)) {
        trv_str_set(s, "r");

    } else {
        trv_str_set(s, ".");
    }

    return TRV_OK;
}

// The answer depends on the moment of the call: "1" while the handshake is unfinished, empty once
// it is complete. A later call on the same connection can therefore differ.
trv_int_t
trv_ssl_get_early_data(trv_connection_t *c, trv_pool_t *pool, trv_str_t *s)
{
    (void) pool;

    /* the library leaves its "in init" state while it reads early data */
    if (!SSL_is_init_finished(c->ssl->connection)) {
        trv_str_set(s, "1");
        return TRV_OK;
    }

    return trv_ssl_empty(s);
}

trv_int_t
trv_ssl_get_server_name(trv_connection_t *c, trv_pool_t *pool, trv_str_t *s)
{
    const char *name;

    (void) pool;

    name = SSL_get_servername(c->ssl->connection, TLSEXT_NAMETYPE_host_name);

    if (name == NULL) {
        return trv_ssl_empty(s);
    }

    /*
     * The name is the client's, unchecked by the library beyond its length:
     * only a plain host name (letters, digits, "-", "_" and dots) is handed
     * on, as a value that may reach headers, logs and file names.
     */
    size_t len = trv_strlen(name);

    /* nor a name that could step out of a folder it names ("..") */
    if (len == 0 || len > 255 || name[0] == '.' ||
        trv_strstr(name, "..") != NULL) {
        return trv_ssl_empty(s);
    }

    for (size_t i = 0; i < len; i++) {
        u_char ch = (u_char) name[i];
        // Setting bit 0x20 folds upper case to lower: 'A' (0x41) is tested as 'a' (0x61). Digits
        // and punctuation are tested on ch itself, since the bit would turn '_' (0x5f) into 0x7f.
        u_char lc = (u_char) (ch | 0x20);

        if (!((lc >= 'a' && lc <= 'z') || (ch >= '0' && ch <= '9') ||
              ch == '-' || ch == '_' || ch == '.')) {
            return trv_ssl_empty(s);
        }
    }

    // The value is not a copy: it points at the library's string and lives no longer than that
    // string does.
    s->len = len;
    s->data = (u_char *) name;

    return TRV_OK;
}

trv_int_t
trv_ssl_get_alpn_protocol(trv_connection_t *c, trv_pool_t *pool, trv_str_t *s)
{
    unsigned int len;
    const unsigned char *data;

    // ALPN names come as a pointer and a length without a NUL. A length still at zero after the
    // call means that no protocol was selected.
    len = 0;
    data = NULL;

    SSL_get0_alpn_selected(c->ssl->connection, &data, &len);

    if (len == 0) {
        return trv_ssl_empty(s);
    }

    return trv_ssl_copy(pool, s, data, len);
}

trv_int_t
trv_ssl_get_ech_status(trv_connection_t *c, trv_pool_t *pool, trv_str_t *s)
{
    (void) c;
    (void) pool;
    return trv_ssl_empty(s);
}

trv_int_t
trv_ssl_get_ech_outer_server_name(trv_connection_t *c, trv_pool_t *pool,
                                  trv_str_t *s)
{
    (void) c;
    (void) pool;
    return trv_ssl_empty(s);
}

trv_int_t
trv_ssl_get_raw_certificate(trv_connection_t *c, trv_pool_t *pool, trv_str_t *s)
{
    BIO *bio;
    X509 *cert;
    trv_int_t rc;

    s->len = 0;
    s->data = NULL;

    // The get1 call raises the reference count, so each return path after the NULL test has to
    // call X509_free.
    cert = SSL_get1_peer_certificate(c->ssl->connection);
    if (cert == NULL) {
        return TRV_OK;
    }

    bio = BIO_new(BIO_s_mem());
    if (bio == NULL) {
        trv_ssl_error(TRV_LOG_ALERT, c->log, 0, "BIO_new() failed");
        X509_free(cert);
        return TRV_ERROR;
    }

    if (PEM_write_bio_X509(bio, cert) == 0) {
        trv_ssl_error(TRV_LOG_ALERT, c->log, 0, "PEM_write_bio_X509() failed");
        BIO_free(bio);
        X509_free(cert);
        return TRV_ERROR;
    }

    // By now the text is in the pool or rc carries the failure, so the BIO and the certificate can
    // be released in either case.
    rc = trv_ssl_copy_bio(c, pool, s, bio);

    BIO_free(bio);
    X509_free(cert);

    return rc;
}

// Puts a tab after each line break inside the PEM text, so further lines begin with white space,
// as continuation lines of a folded header do. The final line feed is cut off first, or the value
// would end in a line holding just a tab.
trv_int_t
trv_ssl_get_certificate(trv_connection_t *c, trv_pool_t *pool, trv_str_t *s)
{
    u_char *p;
    size_t len;
    trv_uint_t i;
    trv_str_t cert;

    if (trv_ssl_get_raw_certificate(c, pool, &cert) != TRV_OK) {
        return TRV_ERROR;
    }

    if (cert.len <= 1) {
        return trv_ssl_empty(s);
    }

    cert.len--;

    len = cert.len;

    // Each LF needs one more byte. For the text A LF B LF, cert.len is 3 after the cut and one LF
    // remains, so 4 bytes are allocated for A LF TAB B.
    for (i = 0; i < cert.len; i++) {
        if (cert.data[i] == LF) {
            len++;
        }
    }

    s->len = len;
    s->data = (u_char *) trv_pnalloc(pool, len);
    if (s->data == NULL) {
        return TRV_ERROR;
    }

    p = s->data;

    for (i = 0; i < cert.len; i++) {
        *p++ = cert.data[i];
        if (cert.data[i] == LF) {
            *p++ = '\t';
        }
    }

    return TRV_OK;
}

trv_int_t
trv_ssl_get_escaped_certificate(trv_connection_t *c, trv_pool_t *pool,
                                trv_str_t *s)
{
    trv_str_t cert;
    uintptr_t n;

    if (trv_ssl_get_raw_certificate(c, pool, &cert) != TRV_OK) {
        return TRV_ERROR;
    }

    if (cert.len == 0) {
        return trv_ssl_empty(s);
    }

    // With a NULL destination the call only counts the characters to escape. Each grows from one
    // byte to three, as "+" to "%2B", so 1000 bytes with 30 to escape need 1060.
    n = trv_escape_uri(NULL, cert.data, cert.len, TRV_ESCAPE_URI_COMPONENT);

    s->len = cert.len + n * 2;
    s->data = (u_char *) trv_pnalloc(pool, s->len);
    if (s->data == NULL) {
        return TRV_ERROR;
    }

    trv_escape_uri(s->data, cert.data, cert.len, TRV_ESCAPE_URI_COMPONENT);

    return TRV_OK;
}

static trv_int_t
trv_ssl_get_dn(trv_connection_t *c, trv_pool_t *pool, trv_str_t *s,
               trv_uint_t issuer)
{
    BIO *bio;
    X509 *cert;
    X509_NAME *name;
    trv_int_t rc;

    s->len = 0;
    s->data = NULL;

    cert = SSL_get1_peer_certificate(c->ssl->connection);
    if (cert == NULL) {
        return TRV_OK;
    }

    // name points inside cert and is not freed by itself, so cert has to stay until the name is
    // printed.
    name = issuer ? X509_get_issuer_name(cert) : X509_get_subject_name(cert);
    if (name == NULL) {
        X509_free(cert);
        return TRV_ERROR;
    }

    bio = BIO_new(BIO_s_mem());
    if (bio == NULL) {
        trv_ssl_error(TRV_LOG_ALERT, c->log, 0, "BIO_new() failed");
        X509_free(cert);
        return TRV_ERROR;
    }

    // This flag prints the name's parts in reverse order with commas between them, in the style of
    // CN=host,O=org.
    if (X509_NAME_print_ex(bio, name, 0, XN_FLAG_RFC2253) < 0) {
        trv_ssl_error(TRV_LOG_ALERT, c->log, 0, "X509_NAME_print_ex() failed");
        BIO_free(bio);
        X509_free(cert);
        return TRV_ERROR;
    }

    rc = trv_ssl_copy_bio(c, pool, s, bio);

    BIO_free(bio);
    X509_free(cert);

    return rc;
}

trv_int_t
trv_ssl_get_subject_dn(trv_connection_t *c, trv_pool_t *pool, trv_str_t *s)
{
    return trv_ssl_get_dn(c, pool, s, 0);
}

trv_int_t
trv_ssl_get_issuer_dn(trv_connection_t *c, trv_pool_t *pool, trv_str_t *s)
{
    return trv_ssl_get_dn(c, pool, s, 1);
}

// Follows the same path as trv_ssl_get_dn but yields the one-line slash form, in the style of
// /O=org/CN=host.
static trv_int_t
trv_ssl_get_dn_legacy(trv_connection_t *c, trv_pool_t *pool, trv_str_t *s,
                      trv_uint_t issuer)
{
    char *p;
    X509 *cert;
    X509_NAME *name;
    trv_int_t rc;

    s->len = 0;
    s->data = NULL;

    cert = SSL_get1_peer_certificate(c->ssl->connection);
    if (cert == NULL) {
        return TRV_OK;
    }

    name = issuer ? X509_get_issuer_name(cert) : X509_get_subject_name(cert);
    if (name == NULL) {
        X509_free(cert);
        return TRV_ERROR;
    }

    // Given a NULL buffer, the library allocates the string itself, which is why it is freed with
    // OPENSSL_free once copied.
    p = X509_NAME_oneline(name, NULL, 0);
    if (p == NULL) {
        trv_ssl_error(TRV_LOG_ALERT, c->log, 0, "X509_NAME_oneline() failed");
        X509_free(cert);
        return TRV_ERROR;
    }

    rc = trv_ssl_copy(pool, s, (u_char *) p, trv_strlen(p));

    OPENSSL_free(p);
    X509_free(cert);

    return rc;
}

trv_int_t
trv_ssl_get_subject_dn_legacy(trv_connection_t *c, trv_pool_t *pool,
                              trv_str_t *s)
{
    return trv_ssl_get_dn_legacy(c, pool, s, 0);
}

trv_int_t
trv_ssl_get_issuer_dn_legacy(trv_connection_t *c, trv_pool_t *pool,
                             trv_str_t *s)
{
    return trv_ssl_get_dn_legacy(c, pool, s, 1);
}

trv_int_t
trv_ssl_get_serial_number(trv_connection_t *c, trv_pool_t *pool, trv_str_t *s)
{
    BIO *bio;
    X509 *cert;
    trv_int_t rc;

    s->len = 0;
    s->data = NULL;

    cert = SSL_get1_peer_certificate(c->ssl->connection);
    if (cert == NULL) {
        return TRV_OK;
    }

    bio = BIO_new(BIO_s_mem());
    if (bio == NULL) {
        trv_ssl_error(TRV_LOG_ALERT, c->log, 0, "BIO_new() failed");
        X509_free(cert);
        return TRV_ERROR;
    }

    // The number is printed as hex digits without a "0x" prefix.
    i2a_ASN1_INTEGER(bio, X509_get_serialNumber(cert));

    rc = trv_ssl_copy_bio(c, pool, s, bio);

    BIO_free(bio);
    X509_free(cert);

    return rc;
}

trv_int_t
trv_ssl_get_fingerprint(trv_connection_t *c, trv_pool_t *pool, trv_str_t *s)
{
    X509 *cert;
    unsigned int len;
    u_char buf[EVP_MAX_MD_SIZE];

    s->len = 0;
    s->data = NULL;

    cert = SSL_get1_peer_certificate(c->ssl->connection);
    if (cert == NULL) {
        return TRV_OK;
    }

    if (X509_digest(cert, EVP_sha1(), buf, &len) == 0) {
        trv_ssl_error(TRV_LOG_ALERT, c->log, 0, "X509_digest() failed");
        X509_free(cert);
        return TRV_ERROR;
    }

    // A SHA-1 digest has 20 bytes, so the value is 40 hex digits.
    s->len = 2 * len;
    s->data = (u_char *) trv_pnalloc(pool, 2 * len);
    if (s->data == NULL) {
        X509_free(cert);
        return TRV_ERROR;
    }

    trv_hex_dump(s->data, buf, len);

    X509_free(cert);

    return TRV_OK;
}

trv_int_t
trv_ssl_get_client_verify(trv_connection_t *c, trv_pool_t *pool, trv_str_t *s)
{
    X509 *cert;
    long rc;
    const char *str;

    // Only the presence of a certificate matters here. This test has to come first, because
    // SSL_get_verify_result also reports X509_V_OK when the peer sent none, which would read as
    // "SUCCESS".
    cert = SSL_get1_peer_certificate(c->ssl->connection);
    if (cert == NULL) {
        trv_str_set(s, "NONE");
        return TRV_OK;
    }

    X509_free(cert);

    rc = SSL_get_verify_result(c->ssl->connection);

    if (rc == X509_V_OK) {
        // A chain that verified can still be turned down by the OCSP status, with the reason then
        // taken from str. For a failed chain the reason is the library's text for rc.
        if (trv_ssl_ocsp_get_status(c, &str) == TRV_OK) {
            trv_str_set(s, "SUCCESS");
            return TRV_OK;
        }

    } else {
        str = X509_verify_cert_error_string(rc);
    }

    // No byte is reserved for a NUL: "certificate has expired" needs 7 + 23 = 30 bytes.
    s->data =
        (u_char *) trv_pnalloc(pool, sizeof("FAILED:") - 1 + trv_strlen(str));
    if (s->data == NULL) {
        return TRV_ERROR;
    }

    s->len = trv_sprintf(s->data, "FAILED:%s", str) - s->data;

    return TRV_OK;
}

// A non-zero end selects notAfter, zero selects notBefore. The text is the library's readable
// form, in the style of "Feb  3 00:55:52 2030 GMT".
static trv_int_t
trv_ssl_get_time(trv_connection_t *c, trv_pool_t *pool, trv_str_t *s,
                 trv_uint_t end)
{
    BIO *bio;
    X509 *cert;
    trv_int_t rc;

    s->len = 0;
    s->data = NULL;

    cert = SSL_get1_peer_certificate(c->ssl->connection);
    if (cert == NULL) {
        return TRV_OK;
    }

    bio = BIO_new(BIO_s_mem());
    if (bio == NULL) {
        trv_ssl_error(TRV_LOG_ALERT, c->log, 0, "BIO_new() failed");
        X509_free(cert);
        return TRV_ERROR;
    }

    ASN1_TIME_print(bio,
                    end ? X509_get0_notAfter(cert) : X509_get0_notBefore(cert));

    rc = trv_ssl_copy_bio(c, pool, s, bio);

    BIO_free(bio);
    X509_free(cert);

    return rc;
}

trv_int_t
trv_ssl_get_client_v_start(trv_connection_t *c, trv_pool_t *pool, trv_str_t *s)
{
    return trv_ssl_get_time(c, pool, s, 0);
}

trv_int_t
trv_ssl_get_client_v_end(trv_connection_t *c, trv_pool_t *pool, trv_str_t *s)
{
    return trv_ssl_get_time(c, pool, s, 1);
}

/* notAfter as printed by the library, read back as an HTTP date */
static time_t
trv_ssl_parse_time(const ASN1_TIME *asn1time, trv_log_t *log)
{
    BIO *bio;
    char *value;
    size_t len;
    time_t time;

    bio = BIO_new(BIO_s_mem());
    if (bio == NULL) {
        trv_ssl_error(TRV_LOG_ALERT, log, 0, "BIO_new() failed");
        return TRV_ERROR;
    }

    /* "Tue " is a day of the week the date parser needs, not checks */
    BIO_write(bio, "Tue ", sizeof("Tue ") - 1);
    ASN1_TIME_print(bio, asn1time);
    // value points into the BIO's own memory, so the date has to be parsed before BIO_free.
    len = BIO_get_mem_data(bio, &value);

    time = trv_parse_http_time((u_char *) value, len);

    BIO_free(bio);

    return time;
}

trv_int_t
trv_ssl_get_client_v_remain(trv_connection_t *c, trv_pool_t *pool, trv_str_t *s)
{
    X509 *cert;
    time_t now, end;

    s->len = 0;
    s->data = NULL;

    cert = SSL_get1_peer_certificate(c->ssl->connection);
    if (cert == NULL) {
        return TRV_OK;
    }

    end = trv_ssl_parse_time(X509_get0_notAfter(cert), c->log);

    X509_free(cert);

    // A date that could not be read gives the empty value, not a failure of the call.
    if (end == (time_t) TRV_ERROR) {
        return TRV_OK;
    }

    now = trv_time();

    // Less than a full day left, or a date already past, is shown as "0", so the division below
    // gets no negative difference.
    if (end < now + 86400) {
        trv_str_set(s, "0");
        return TRV_OK;
    }

    s->data = (u_char *) trv_pnalloc(pool, TRV_TIME_T_LEN);
    if (s->data == NULL) {
        return TRV_ERROR;
    }

    // Whole days, rounded down: 200000 seconds left give 200000 / 86400 = 2.
    s->len = trv_sprintf(s->data, "%T", (end - now) / 86400) - s->data;

    return TRV_OK;
}
