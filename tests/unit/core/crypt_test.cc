/*
 * Runs the three password functions trv_crypt_check, trv_crypt and trv_crypt_equal through one
 * fixture. Stored values come from literals or from shell commands run during the test, so those
 * command line tools must be installed. The fixture owns a pool for the calls and a log whose
 * writer collects lines in a vector, which lets a test assert on logging as well as on return
 * codes. TRV_OK means a match, TRV_DECLINED a mismatch or a refused scheme.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "trv_config.h"
#include "trv_core.h"
#include "trv_crypt.h"

/*
 * Password checks against stored values made by independent tools
 * (htpasswd, openssl passwd, python's hashlib), the refusal of schemes the
 * platform cannot check, and the constant-time comparison.
 */

namespace {

/* the first line a shell command prints, without its line end */
std::string
first_line(const std::string &cmd)
{
    std::string out;
    FILE *f = popen(cmd.c_str(), "r");
    if (f == nullptr) {
        return out;
    }

    char buf[512];
    // Reads at most 511 characters. A failed popen or a silent command leaves the result empty,
    // and the exit status is dropped, so callers detect a missing tool by checking the prefix.
    if (fgets(buf, sizeof(buf), f) != nullptr) {
        out = buf;
    }
    pclose(f);

    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) {
        out.pop_back();
    }
    return out;
}

/* "user:hash" lines from htpasswd give the hash */
std::string
after_colon(const std::string &line)
{
    // "user:$apr1$..." becomes "$apr1$...". Text without a colon comes back unchanged, so an empty
    // line stays empty.
    size_t colon = line.find(':');
    return colon == std::string::npos ? line : line.substr(colon + 1);
}

// log->wdata must point to a vector of strings. Each call adds one entry, so the vector's size
// counts writes.
void
capture_writer(trv_log_t *log, trv_uint_t level, u_char *buf, size_t len)
{
    (void) level;
    static_cast<std::vector<std::string> *>(log->wdata)
        ->push_back(std::string((char *) buf, len));
}

class CryptTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        // The globals are saved before they are overwritten, as they are shared with the other
        // tests in the process; TearDown puts them back.
        saved_pagesize_ = trv_pagesize;
        trv_pagesize = 4096;
        trv_time_init();
        saved_use_stderr_ = trv_use_stderr;
        trv_use_stderr = 0;
        log_.log_level = TRV_LOG_INFO;
        log_.writer = capture_writer;
        log_.wdata = &lines_;
        pool_ = trv_create_pool(4096, &log_);
        ASSERT_NE(pool_, nullptr);
    }

    void TearDown() override
    {
        trv_destroy_pool(pool_);
        trv_pagesize = saved_pagesize_;
        trv_use_stderr = saved_use_stderr_;
    }

    trv_int_t check(const std::string &key, const std::string &stored)
    {
        // The casts to u_char * need writable buffers, hence the copies. No length is passed, so
        // both strings rely on the terminating zero that data() provides.
        std::string k = key, s = stored;
        return trv_crypt_check(pool_, (u_char *) k.data(), (u_char *) s.data());
    }

    trv_uint_t saved_pagesize_ = 0;
    trv_uint_t saved_use_stderr_ = 0;
    std::vector<std::string> lines_;
    trv_log_t log_{};
    trv_pool_t *pool_ = nullptr;
};

TEST_F(CryptTest, EntriesFromIndependentTools)
{
    // The order must match prefixes below. The {SSHA} salt is 10 bytes with a zero first, so
    // handling it as a C string would lose it; with the 20-byte digest that makes 30 bytes, or 40
    // base64 characters.
    const std::string entries[] = {
        after_colon(first_line("htpasswd -nbm user secret")),
        after_colon(first_line("htpasswd -nbs user secret")),
        first_line("openssl passwd -apr1 -salt abcdefgh secret"),
        first_line("/usr/bin/python3 -c \"import base64, hashlib; "
                   "s = b'\\x00saltsalt\\xff'; "
                   "print('{SSHA}' + base64.b64encode("
                   "hashlib.sha1(b'secret' + s).digest() + s).decode())\""),
        "{PLAIN}secret",
    };

    const char *prefixes[] = {"$apr1$", "{SHA}", "$apr1$abcdefgh$", "{SSHA}",
                              "{PLAIN}"};

    for (size_t i = 0; i < sizeof(entries) / sizeof(entries[0]); i++) {
        const std::string &e = entries[i];
        SCOPED_TRACE(e);
        // Stops at an empty or unexpected tool result, which would otherwise look like a failed
        // password check.
        ASSERT_EQ(e.compare(0, strlen(prefixes[i]), prefixes[i]), 0);

        EXPECT_EQ(check("secret", e), TRV_OK);
        EXPECT_EQ(check("Secret", e), TRV_DECLINED);
        EXPECT_EQ(check("", e), TRV_DECLINED);
        EXPECT_EQ(check("secret ", e), TRV_DECLINED);
    }

    /* the recomputed string is the stored one byte for byte */
    u_char *encrypted;
    std::string stored = entries[2];
    ASSERT_EQ(trv_crypt(pool_, (u_char *) "secret", (u_char *) stored.data(),
                        &encrypted),
              TRV_OK);
    EXPECT_EQ(std::string((char *) encrypted), stored);
    // Mismatches are silent too: none of the calls above may log.
    EXPECT_TRUE(lines_.empty());
}

TEST_F(CryptTest, EdgeCasesOfTheSchemes)
{
    std::string empty = first_line("openssl passwd -apr1 -salt abc ''");
    ASSERT_EQ(empty.compare(0, 10, "$apr1$abc$"), 0);

    // In the {SSHA} row ending in "=", eight characters with one pad hold 5 bytes, fewer than the
    // 20 of a SHA-1 digest.
    const struct {
        const char *key;
        std::string stored;
        trv_int_t want;
    } cases[] = {
        /* an empty key adds no per-bit bytes */
        {"", empty, TRV_OK},
        {"x", empty, TRV_DECLINED},
        /* a salt longer than 8 characters is cut, so nothing matches */
        {"secret", "$apr1$abcdefghi$h9FWgUz3n9YxylKLlR5SQ/", TRV_DECLINED},
        {"secret", "$apr1$abcdefgh", TRV_DECLINED},
        {"", "{PLAIN}", TRV_OK},
        {"a", "{PLAIN}", TRV_DECLINED},
        {"sec", "{PLAIN}secret", TRV_DECLINED},
        /* malformed {SSHA} values never match and never fail */
        {"secret", "{SSHA}", TRV_DECLINED},
        {"secret", "{SSHA}!!!!", TRV_DECLINED},
        {"secret", "{SSHA}c2hvcnQ=", TRV_DECLINED},
        {"secret", "{SHA}", TRV_DECLINED},
    };

    for (const auto &c : cases) {
        EXPECT_EQ(check(c.key, c.stored), c.want)
            << "key \"" << c.key << "\" stored " << c.stored;
    }
}

TEST_F(CryptTest, UnsupportedSchemesAreRefused)
{
    std::string sha512 = first_line("openssl passwd -6 secret");
    ASSERT_EQ(sha512.compare(0, 3, "$6$"), 0);

    const std::string stored[] = {
        sha512,
        "$1$abcdefgh$8B2MZsnjkhK3yyM9iMrLB/",
        "$5$rounds=5000$salt$hash",
        "$2y$05$abcdefghijklmnopqrstuv",
        "abJnggxhB/yWI", /* DES crypt */
        "secret",
        "",
    };

    for (const std::string &s : stored) {
        SCOPED_TRACE(s);
        // Cleared per entry, so the count of 2 below stands for one line from each of the two
        // checks.
        lines_.clear();

        /* neither the password nor the stored text itself gets in */
        EXPECT_EQ(check("secret", s), TRV_DECLINED);
        EXPECT_EQ(check(s, s), TRV_DECLINED);

        ASSERT_EQ(lines_.size(), 2u);
        EXPECT_NE(lines_[0].find("[error]"), std::string::npos);
        EXPECT_NE(lines_[0].find(": unsupported password scheme\r\n"),
                  std::string::npos)
            << lines_[0];

        // A non-null start value proves that trv_crypt itself resets the pointer when it declines.
        u_char *encrypted = (u_char *) "unset";
        std::string copy = s;
        EXPECT_EQ(trv_crypt(pool_, (u_char *) "secret", (u_char *) copy.data(),
                            &encrypted),
                  TRV_DECLINED);
        EXPECT_EQ(encrypted, nullptr);
    }
}

TEST_F(CryptTest, EqualComparesWholeStrings)
{
    // "abc" and "ab" appear in both orders, since comparing just the shorter length would call
    // them equal.
    const struct {
        const char *a, *b;
        bool equal;
    } cases[] = {
        {"", "", true},        {"abc", "abc", true}, {"abc", "abd", false},
        {"abc", "ab", false},  {"ab", "abc", false}, {"", "a", false},
        {"Abc", "abc", false},
    };

    for (const auto &c : cases) {
        EXPECT_EQ(trv_crypt_equal((const u_char *) c.a, strlen(c.a),
                                  (const u_char *) c.b, strlen(c.b)) == 1,
                  c.equal)
            << c.a << " / " << c.b;
    }
}

} // namespace
