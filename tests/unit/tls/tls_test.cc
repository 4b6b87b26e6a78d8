/*
 * The TLS layer's pieces that need no peer: the error classification, the
 * pass-phrase file reader and the bounded run-time object cache.  Handshakes
 * and I/O are tested against real clients in tests/integration/test_tls.py.
 */

#include "trv_config.h"
#include "trv_core.h"
#include "trv_event.h"
#include "trv_event_openssl.h"
#include "tarvo.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

struct Line {
    trv_uint_t level;
    std::string text;
};

// Global because the writer is a plain function that ignores its log argument. The fixture empties
// it before each test, and tests with several steps empty it between them.
std::vector<Line> lines;

void
capture(trv_log_t *log, trv_uint_t level, u_char *buf, size_t len)
{
    (void) log;
    lines.push_back({level, std::string((char *) buf, len)});
}

class TlsTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        // The library is set up once per process, not per test. A failed ASSERT returns before the
        // flag is set, so the next test tries again.
        static bool once = false;

        if (!once) {
            trv_time_init();
            ASSERT_EQ(trv_ssl_init(&log_), TRV_OK);
            once = true;
        }

        lines.clear();
        trv_memzero(&log_, sizeof(trv_log_t));
        log_.log_level = TRV_LOG_INFO;
        log_.writer = capture;

        pool_ = trv_create_pool(4096, &log_);
        ASSERT_NE(pool_, nullptr);

        char tmpl[] = "/tmp/tls-unit-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;

        trv_memzero(&cycle_, sizeof(trv_cycle_t));
        cycle_.pool = pool_;
        cycle_.log = &log_;
        // The layer takes Windows paths, while the tests write files through host paths:
        // "C:/tmp/x/" here names the host's /tmp/x/. A relative name such as "pw" is resolved
        // against this prefix. The string is a member because conf_prefix points into its buffer.
        prefix_ = "C:" + dir_ + "/";
        cycle_.conf_prefix.data = (u_char *) prefix_.c_str();
        cycle_.conf_prefix.len = prefix_.size();
        cycle_.prefix = cycle_.conf_prefix;

        // The global cycle is replaced for the test and must be put back, as this one lives inside
        // the fixture.
        saved_cycle_ = trv_cycle;
        trv_cycle = &cycle_;

        trv_memzero(&cf_, sizeof(trv_conf_t));
        cf_.cycle = &cycle_;
        cf_.pool = pool_;
        cf_.temp_pool = pool_;
        cf_.log = &log_;
    }

    void TearDown() override
    {
        trv_destroy_pool(pool_);
        trv_cycle = saved_cycle_;
        std::string cmd = "rm -rf '" + dir_ + "'";
        (void) !system(cmd.c_str());
    }

    // Replaces a file that already exists, which lets the pass-phrase cases reuse one name.
    std::string write(const std::string &name, const std::string &data)
    {
        std::string path = dir_ + "/" + name;
        FILE *f = fopen(path.c_str(), "wb");
        fwrite(data.data(), 1, data.size(), f);
        fclose(f);
        return path;
    }

    // Copies into the test's pool, so the result outlives s. The length counts zero bytes within
    // the text but not the terminator added after it, which is there for code that reads the data
    // as a C string.
    trv_str_t str(const std::string &s)
    {
        trv_str_t v;
        v.len = s.size();
        v.data = (u_char *) trv_pnalloc(pool_, s.size() + 1);
        trv_memcpy(v.data, s.data(), s.size());
        v.data[s.size()] = '\0';
        return v;
    }

    trv_log_t log_;
    trv_pool_t *pool_ = nullptr;
    trv_cycle_t cycle_;
    trv_conf_t cf_;
    std::string dir_, prefix_;
    volatile trv_cycle_t *saved_cycle_ = nullptr;
};

/* ---- the error classification ---- */

struct ClassCase {
    const char *name;
    int kind;
    trv_err_t err;
    int reason; /* a queued library reason, 0 for none */
    // The connection's setting for how seriously to log errors the peer can cause.
    trv_uint_t log_error;
    trv_uint_t level;
};

// The first two rows differ in log_error alone: the same reset is logged as info under one setting
// and as err under the other. Trouble on this side, such as "no buffers" or "local failure", is
// critical even where the setting asks for info. Under TRV_ERROR_ALERT even the http request, info
// two settings lower, stays critical.
const ClassCase class_cases[] = {
    {"reset by peer, info", SSL_ERROR_SYSCALL, 10054, 0, TRV_ERROR_INFO,
     TRV_LOG_INFO},
    {"reset by peer, err", SSL_ERROR_SYSCALL, 10054, 0, TRV_ERROR_ERR,
     TRV_LOG_ERR},
    {"broken pipe", SSL_ERROR_SYSCALL, 32, 0, TRV_ERROR_IGNORE_ECONNRESET,
     TRV_LOG_INFO},
    {"timed out", SSL_ERROR_SYSCALL, 10060, 0, TRV_ERROR_INFO, TRV_LOG_INFO},
    {"no buffers", SSL_ERROR_SYSCALL, 10055, 0, TRV_ERROR_INFO, TRV_LOG_CRIT},
    {"peer's alert", SSL_ERROR_SSL, 0, 1046, TRV_ERROR_INFO, TRV_LOG_INFO},
    {"http request", SSL_ERROR_SSL, 0, 156, TRV_ERROR_INFO, TRV_LOG_INFO},
    {"wrong version", SSL_ERROR_SSL, 0, 267, TRV_ERROR_ERR, TRV_LOG_ERR},
    {"bad record type", SSL_ERROR_SSL, 0, 443, TRV_ERROR_INFO, TRV_LOG_INFO},
    {"local failure", SSL_ERROR_SSL, 0, 157, TRV_ERROR_INFO, TRV_LOG_CRIT},
    {"alert level kept", SSL_ERROR_SSL, 0, 156, TRV_ERROR_ALERT, TRV_LOG_CRIT},
    {"other kind", SSL_ERROR_WANT_X509_LOOKUP, 0, 0, TRV_ERROR_INFO,
     TRV_LOG_CRIT},
};

TEST_F(TlsTest, ErrorClassification)
{
    trv_connection_t c;

    for (const ClassCase &k : class_cases) {
        SCOPED_TRACE(k.name);

        trv_memzero(&c, sizeof(trv_connection_t));
        c.log = &log_;
        c.log_error = k.log_error;
        lines.clear();

        if (k.reason) {
            // Puts the reason on the thread's OpenSSL error queue, where the library itself would
            // have left it. It has to be there before the call below, which reads the queue to
            // choose the level and to extend the message.
            ERR_raise(ERR_LIB_SSL, k.reason);
        }

        trv_ssl_connection_error(&c, k.kind, k.err, "SSL_read() failed");

        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].level, k.level);
        EXPECT_NE(lines[0].text.find("SSL_read() failed"), std::string::npos);

        if (k.reason) {
            EXPECT_NE(lines[0].text.find(" (SSL: error:"), std::string::npos)
                << lines[0].text;
        }

        // The queue must be empty afterwards. An entry left on it would be blamed on the next,
        // unrelated TLS call in this thread.
        EXPECT_EQ(ERR_peek_error(), 0u);
    }
}

TEST_F(TlsTest, ErrorTextIsBounded)
{
    /* a long message and many queued errors still fit one line */
    std::string big(2000, 'm');

    for (int i = 0; i < 50; i++) {
        ERR_raise_data(ERR_LIB_SSL, 156, "%s", "some data");
    }

    trv_ssl_error(TRV_LOG_ERR, &log_, 0, "%s", big.c_str());

    ASSERT_EQ(lines.size(), 1u);
    // The message alone is 2000 bytes, more than the 1088 allowed here, so this holds because the
    // text is cut, and the queued errors cannot push it over either.
    EXPECT_LE(lines[0].text.size(), 1024u + 64u);
    // Errors that found no room in the line are still removed from the queue.
    EXPECT_EQ(ERR_peek_error(), 0u);
}

/* ---- pass-phrase files ---- */

struct PwCase {
    const char *name;
    std::string data;
    bool ok;
    // The expected phrases in file order, compared when ok is true.
    std::vector<std::string> phrases;
};

TEST_F(TlsTest, PasswordFile)
{
    // LF and CRLF both end a line, the last line may lack either, and empty lines are skipped:
    // "a\r\n\r\nb" gives "a" and "b". A file with no phrase at all still gives one empty phrase,
    // so a successful read yields at least one element. A line may have 4095 bytes; one more is an
    // error.
    const PwCase cases[] = {
        {"crlf lines and an empty one", "a\r\n\r\nb", true, {"a", "b"}},
        {"empty file", "", true, {""}},
        {"only empty lines", "\n\r\n", true, {""}},
        {"lone cr kept inside", "x\ry\n", true, {"x\ry"}},
        {"longest line",
         std::string(4095, 'p') + "\n",
         true,
         {std::string(4095, 'p')}},
        {"line of 4096 bytes", std::string(4096, 'p'), false, {}},
        {"many lines across reads",
         [] {
             // These lines come to 10 * 9 + 90 * 10 + 900 * 11 = 10890 bytes, far more than the
             // longest line allowed, so phrases have to be joined correctly where one read ends
             // and the next begins.
             std::string s;
             for (int i = 0; i < 1000; i++) {
                 s += "phrase" + std::to_string(i) + "\r\n";
             }
             return s;
         }(),
         true,
         [] {
             std::vector<std::string> v;
             for (int i = 0; i < 1000; i++) {
                 v.push_back("phrase" + std::to_string(i));
             }
             return v;
         }()},
    };

    for (const PwCase &k : cases) {
        SCOPED_TRACE(k.name);
        lines.clear();

        write("pw", k.data);
        trv_str_t name = str("pw");

        trv_array_t *a = trv_ssl_read_password_file(&cf_, &name);

        if (!k.ok) {
            EXPECT_EQ(a, nullptr);
            ASSERT_FALSE(lines.empty());
            // The last line is the one checked, since others may have been logged before it.
            EXPECT_NE(lines.back().text.find("too long line in"),
                      std::string::npos);
            continue;
        }

        ASSERT_NE(a, nullptr);
        ASSERT_EQ(a->nelts, k.phrases.size());

        trv_str_t *p = (trv_str_t *) a->elts;
        for (size_t i = 0; i < k.phrases.size(); i++) {
            // Compared by length, so a stray CR at the end or a phrase cut short would show.
            EXPECT_EQ(std::string((char *) p[i].data, p[i].len), k.phrases[i]);
        }
    }

    lines.clear();
    trv_str_t missing = str("missing");
    // A file that cannot be opened gives the same null result as a bad line; the log tells the two
    // apart.
    EXPECT_EQ(trv_ssl_read_password_file(&cf_, &missing), nullptr);
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().text.find("CreateFile() \""), std::string::npos);
}

TEST_F(TlsTest, PassPhrasesAreWipedWithTheirPool)
{
    // The copy gets a pool of its own, so that pool can be destroyed here while the source list
    // stays in the fixture's.
    trv_pool_t *pool = trv_create_pool(4096, &log_);
    trv_conf_t cf = cf_;
    cf.pool = pool;

    trv_array_t src;
    ASSERT_EQ(trv_array_init(&src, pool_, 1, sizeof(trv_str_t)), TRV_OK);
    trv_str_t *s = (trv_str_t *) trv_array_push(&src);
    *s = str("secret-phrase");

    trv_array_t *copy = trv_ssl_preserve_passwords(&cf, &src);
    ASSERT_NE(copy, nullptr);
    trv_str_t *c = (trv_str_t *) copy->elts;
    ASSERT_EQ(std::string((char *) c->data, c->len), "secret-phrase");

    /* the wiping cleanup, run as the pool would run it */
    trv_ssl_passwords_cleanup(copy);
    // "secret-phrase" has 13 bytes. The wipe zeroes them and leaves the length as it was, so the
    // comparison covers the whole phrase.
    EXPECT_EQ(std::string((char *) c->data, c->len), std::string(13, '\0'));
    trv_destroy_pool(pool);

    /* no list: one shared empty list */
    trv_array_t *none = trv_ssl_preserve_passwords(&cf_, nullptr);
    ASSERT_NE(none, nullptr);
    EXPECT_EQ(none->nelts, 0u);
}

/* ---- the run-time object cache ---- */

std::string
make_cert(const std::string &dir, const std::string &name)
{
    // Needs the openssl program on the path. The key is written without a pass phrase, next to the
    // certificate, and both files take the given name, which goes into the shell command unquoted
    // and so must be a plain word.
    std::string cmd = "cd '" + dir +
                      "' && openssl req -x509 -newkey ec -pkeyopt "
                      "ec_paramgen_curve:prime256v1 -nodes -keyout " +
                      name + ".key -out " + name +
                      ".pem -days 2 -subj /CN=" + name + " >/dev/null 2>&1";
    EXPECT_EQ(system(cmd.c_str()), 0);
    return dir + "/" + name + ".pem";
}

TEST_F(TlsTest, RunTimeCacheDropsTheLeastRecentlyUsed)
{
    for (const char *n : {"a", "b", "c"}) {
        make_cert(dir_, n);
    }

    // Room for two objects, with three certificates to ask for, so the third fetch of a new one
    // must push something out.
    trv_ssl_cache_t *cache = trv_ssl_cache_init(pool_, 2, 3600, 3600);
    ASSERT_NE(cache, nullptr);

    auto fetch = [&](const char *n) -> bool {
        char *err = nullptr;
        trv_str_t name = str(std::string(n) + ".pem");
        void *v = trv_ssl_cache_connection_fetch(
            cache, pool_, TRV_SSL_CACHE_CERT, &err, &name, nullptr);
        if (v == nullptr) {
            // A failed load leaves errors on the thread's queue; they are cleared so that later
            // checks start with none.
            ERR_clear_error();
            return false;
        }
        // The caller owns the returned list and its certificate references. Freeing them must
        // leave the cached object usable, which the repeated fetches of "a" depend on.
        sk_X509_pop_free((STACK_OF(X509) *) v, X509_free);
        return true;
    };

    // Most recent first, the cache holds a, then b a, then a b after the repeated fetch. Adding c
    // drops the last entry and leaves c a. By order of insertion alone, a would have gone instead.
    EXPECT_TRUE(fetch("a"));
    EXPECT_TRUE(fetch("b"));
    EXPECT_TRUE(fetch("a")); /* a is now the most recent */
    EXPECT_TRUE(fetch("c")); /* b goes */
    EXPECT_EQ(cache->current, 2u);

    /* what is cached no longer needs its file; what was dropped does */
    unlink((dir_ + "/a.pem").c_str());
    unlink((dir_ + "/b.pem").c_str());
    // "a" comes from memory although its file is gone. "b" has to be read again and fails, and
    // that failed load neither adds an entry nor drops one, so the count stays at 2.
    EXPECT_TRUE(fetch("a"));
    EXPECT_FALSE(fetch("b"));
    EXPECT_EQ(cache->current, 2u);

    /* the invalidate bit reads the file again */
    char *err = nullptr;
    trv_str_t name = str("a.pem");
    // The cached entry is dropped before the file is read. As the file no longer exists, the fetch
    // returns null with err set, and the old certificate is not served in its place: the count
    // goes from 2 to 1.
    EXPECT_EQ(trv_ssl_cache_connection_fetch(
                  cache, pool_, TRV_SSL_CACHE_CERT | TRV_SSL_CACHE_INVALIDATE,
                  &err, &name, nullptr),
              nullptr);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(err, "BIO_new_file() failed");
    ERR_clear_error();
    EXPECT_EQ(cache->current, 1u);
}

TEST_F(TlsTest, InlineDataAndKeysThroughTheCache)
{
    make_cert(dir_, "k");

    std::string pem;
    {
        FILE *f = fopen((dir_ + "/k.pem").c_str(), "r");
        char buf[8192];
        size_t n = fread(buf, 1, sizeof(buf), f);
        fclose(f);
        pem.assign(buf, n);
    }

    char *err = nullptr;
    // After "data:" the name is the PEM text itself and no file is opened. The null cache makes
    // the call load the object directly.
    trv_str_t name = str("data:" + pem);
    void *v = trv_ssl_cache_connection_fetch(nullptr, pool_, TRV_SSL_CACHE_CERT,
                                             &err, &name, nullptr);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(sk_X509_num((STACK_OF(X509) *) v), 1);
    sk_X509_pop_free((STACK_OF(X509) *) v, X509_free);

    /* garbage after the prefix */
    err = nullptr;
    trv_str_t bad = str("data:nothing here");
    EXPECT_EQ(trv_ssl_cache_connection_fetch(nullptr, pool_, TRV_SSL_CACHE_CERT,
                                             &err, &bad, nullptr),
              nullptr);
    EXPECT_STREQ(err, "PEM_read_bio_X509_AUX() failed");
    ERR_clear_error();

    /* an engine reference without its key id part */
    err = nullptr;
    trv_str_t eng = str("engine:nosuch");
    EXPECT_EQ(trv_ssl_cache_connection_fetch(nullptr, pool_, TRV_SSL_CACHE_PKEY,
                                             &err, &eng, nullptr),
              nullptr);
    EXPECT_STREQ(err, "invalid syntax");

    /* a CA list needs at least one certificate */
    write("empty.pem", "");
    // The file opens without trouble but holds no certificate, so the error comes from the PEM
    // reader, not from opening it.
    err = nullptr;
    trv_str_t empty = str("empty.pem");
    EXPECT_EQ(trv_ssl_cache_connection_fetch(nullptr, pool_, TRV_SSL_CACHE_CA,
                                             &err, &empty, nullptr),
              nullptr);
    EXPECT_STREQ(err, "PEM_read_bio_X509_AUX() failed");
    ERR_clear_error();
}

} // namespace

namespace {

/* ---- the server-name extension ---- */

std::string
sni(const std::string &name, int count = 1)
{
    // One entry is a type byte of 0 for a host name, a two-byte length with the high byte first,
    // and the name. The explicit count of 1 is needed, as a string built from "\0" alone would be
    // empty.
    std::string entry = std::string("\0", 1) + char(name.size() >> 8) +
                        char(name.size() & 0xff) + name;
    std::string body;
    for (int i = 0; i < count; i++) {
        body += entry;
    }
    // The entries are preceded by their total length in two bytes. For "abc" an entry has 1 + 2 +
    // 3 = 6 bytes, so the extension is 00 06, 00, 00 03, then the name: 8 bytes in all.
    return std::string(1, char(body.size() >> 8)) + char(body.size() & 0xff) +
           body;
}

TEST(TlsServerName, Table)
{
    // Names of up to 255 bytes pass, an empty one included. A well-formed extension with an
    // unusable name gets the unrecognized-name alert, while a broken structure, a second name or
    // another type gets a decode error. In the cut "abc" case the first two bytes promise 6 bytes
    // and 5 follow.
    struct Case {
        const char *name;
        std::string ext;
        int alert; /* 0: accepted */
        size_t len;
    } cases[] = {
        {"one name", sni("localhost"), 0, 9},
        {"255 bytes", sni(std::string(255, 'a')), 0, 255},
        {"256 bytes", sni(std::string(256, 'a')), SSL_AD_UNRECOGNIZED_NAME, 0},
        {"zero byte", sni(std::string("ab\0cd", 5)), SSL_AD_UNRECOGNIZED_NAME,
         0},
        {"two names", sni("a", 2), SSL_AD_DECODE_ERROR, 0},
        {"empty name", sni(""), 0, 0},
        {"not a host name",
         [] {
             std::string s = sni("x");
             // Byte 2 is the entry's type, right after the two-byte list length.
             s[2] = 1;
             return s;
         }(),
         SSL_AD_DECODE_ERROR, 0},
        {"list longer than the extension", sni("abc").substr(0, 7),
         SSL_AD_DECODE_ERROR, 0},
        {"nothing", "", SSL_AD_DECODE_ERROR, 0},
    };

    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        int al = 0;
        trv_str_t host;
        trv_int_t rc = trv_ssl_parse_server_name((const u_char *) k.ext.data(),
                                                 k.ext.size(), &host, &al);
        if (k.alert == 0) {
            ASSERT_EQ(rc, TRV_OK);
            // The host is looked at on success and the alert on failure; the other one is not
            // relied on.
            EXPECT_EQ(host.len, k.len);
        } else {
            EXPECT_EQ(rc, TRV_ERROR);
            EXPECT_EQ(al, k.alert);
        }
    }
}

/* ---- the session a client offers ---- */

SSL_SESSION *kept_session;

// Called by the layer when a session arrives. A server may send several tickets on one connection,
// so the session held before is freed and the last one stays. This code owns the reference it
// keeps, and whoever takes kept_session over must free it.
void
keep_session(trv_connection_t *c)
{
    if (kept_session) {
        SSL_SESSION_free(kept_session);
    }

    kept_session = trv_ssl_get_session(c);
}

/* a server context with a fresh self-signed P-256 certificate */
SSL_CTX *
memory_server()
{
    EVP_PKEY *key = EVP_EC_gen("P-256");
    X509 *x = X509_new();
    X509_NAME *name = X509_get_subject_name(x);

    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    // Valid from a minute ago, so the start date is already past when the certificate is first
    // used.
    X509_gmtime_adj(X509_getm_notBefore(x), -60);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               (const unsigned char *) "backend.test", -1, -1,
                               0);
    // The issuer is the subject itself, which makes the certificate self-signed.
    X509_set_issuer_name(x, name);
    X509_set_pubkey(x, key);
    // Signed last, because the signature covers the fields set above; a later change would
    // invalidate it.
    X509_sign(x, key, EVP_sha256());

    SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx, x);
    SSL_CTX_use_PrivateKey(ctx, key);
    // The context holds its own references to the certificate and the key, so these are dropped
    // here. The caller frees the context.
    X509_free(x);
    EVP_PKEY_free(key);
    return ctx;
}

/*
 * One client connection made by the layer to a server over an in-memory
 * pair: the handshake, then a byte from the server, which the client reads
 * after the server's tickets.  Whether the offered session was resumed.
 */
bool
exchange(trv_ssl_t *client, SSL_CTX *server, trv_pool_t *pool, trv_log_t *log,
         SSL_SESSION *offer)
{
    trv_connection_t *c =
        (trv_connection_t *) trv_pcalloc(pool, sizeof(trv_connection_t));
    c->pool = pool;
    c->log = log;

    EXPECT_EQ(trv_ssl_create_connection(client, c, TRV_SSL_CLIENT), TRV_OK);
    // A null offer, as in the first exchange, leads to a full handshake.
    EXPECT_EQ(trv_ssl_set_session(c, offer), TRV_OK);
    // Set before the handshake starts, so no session can arrive without being kept.
    c->ssl->save_session = keep_session;

    BIO *cb, *sb;
    EXPECT_EQ(BIO_new_bio_pair(&cb, 0, &sb, 0), 1);
    SSL *cs = c->ssl->connection;
    SSL *ss = SSL_new(server);
    // Each SSL takes over its end of the pair, one reference serving for both reading and writing.
    // SSL_free later frees the ends too, so they must not be freed here.
    SSL_set_bio(cs, cb, cb);
    SSL_set_bio(ss, sb, sb);
    SSL_set_accept_state(ss);

    int cdone = 0, sdone = 0;
    // Neither side can finish alone: each call goes as far as the bytes already in the pair allow
    // and then returns to let the other run. The limit turns a handshake that cannot finish into a
    // failed check instead of an endless loop.
    for (int i = 0; i < 50 && !(cdone == 1 && sdone == 1); i++) {
        cdone = SSL_do_handshake(cs);
        sdone = SSL_do_handshake(ss);
    }
    EXPECT_EQ(cdone, 1);
    EXPECT_EQ(sdone, 1);

    char byte = 0;
    EXPECT_EQ(SSL_write(ss, "x", 1), 1);
    // The tickets lie ahead of the byte in the stream, so reading it makes the client process
    // them, which is when keep_session runs. A read may return without data on the way, hence the
    // retries.
    for (int i = 0; i < 10 && SSL_read(cs, &byte, 1) != 1; i++) {
    }
    EXPECT_EQ(byte, 'x');

    // Asked before SSL_free, which destroys the connection that knows the answer.
    bool reused = SSL_session_reused(cs) == 1;
    /* closed cleanly, as the layer does, so the session stays resumable */
    SSL_shutdown(cs);
    SSL_free(cs);
    SSL_free(ss);
    return reused;
}

/*
 * A client's session keeps the date its ticket came with: the handshake
 * steps of a server, which re-date a resumed session, must not touch it,
 * or a ticket offered in the second after it came could look issued in
 * the future and be dropped.
 */
TEST_F(TlsTest, ClientOffersItsSessionWithItsOwnDate)
{
    trv_ssl_t client;
    trv_memzero(&client, sizeof(trv_ssl_t));
    client.log = &log_;
    // TLS 1.3 sends its tickets after the handshake, so the session to offer comes from the read
    // in exchange, not from the handshake itself.
    ASSERT_EQ(trv_ssl_create(&client, TRV_SSL_TLSv1_3, nullptr), TRV_OK);
    ASSERT_EQ(trv_ssl_client_session_cache(&cf_, &client, 1), TRV_OK);
    SSL_CTX *server = memory_server();

    // With nothing to offer this is a full handshake, run to obtain a session for the second
    // exchange.
    EXPECT_FALSE(exchange(&client, server, pool_, &log_, nullptr));
    ASSERT_NE(kept_session, nullptr);
    SSL_SESSION *offer = kept_session;
    // The reference moves to offer. Left in kept_session, it would be freed by keep_session as
    // soon as the second connection brings a new ticket, while offer is still in use.
    kept_session = nullptr;

    /* a ticket taken a while ago */
    long issued = (long) SSL_SESSION_get_time(offer) - 100;
    SSL_SESSION_set_time(offer, issued);

    // The date check below means something because the session really was resumed; a full
    // handshake would not have put it to use.
    EXPECT_TRUE(exchange(&client, server, pool_, &log_, offer));
    EXPECT_EQ((long) SSL_SESSION_get_time(offer), issued);

    SSL_SESSION_free(offer);
    // The resumed connection may have brought tickets of its own, and the last of them is still
    // held.
    if (kept_session) {
        SSL_SESSION_free(kept_session);
        kept_session = nullptr;
    }
    SSL_CTX_free(server);
    SSL_CTX_free(client.ctx);
}

} // namespace
