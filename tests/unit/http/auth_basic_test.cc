// The password-file scan of Basic authentication: which line a user name
// selects, where the stored field ends, and that the answer does not depend
// on how the file's bytes arrive (one at a time, in small pieces, or whole).

#include "trv_config.h"
#include "trv_core.h"
#include "trv_http.h"
#include "trv_http_auth_basic_module.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct Source {
    std::string data;
    size_t pos;
    size_t piece;
    bool fail;
};

ssize_t
read_piece(void *p, u_char *buf, size_t size)
{
    Source *s = (Source *) p;

    if (s->fail && s->pos > 0) {
        return TRV_ERROR;
    }

    size_t n = std::min({size, s->piece, s->data.size() - s->pos});
    memcpy(buf, s->data.data() + s->pos, n);
    s->pos += n;
    return (ssize_t) n;
}

void
drop(trv_log_t *, trv_uint_t, u_char *, size_t)
{
}

struct Scan {
    trv_int_t rc;
    std::string field;
};

Scan
scan(const std::string &file, const std::string &name, size_t piece,
     size_t size = 2048, bool fail = false)
{
    static trv_log_t log;
    log.log_level = TRV_LOG_DEBUG;
    log.writer = drop;

    trv_pool_t *pool = trv_create_pool(4096, &log);
    EXPECT_NE(pool, nullptr);

    // as in the decoded credentials, the name is followed by ":"
    std::string credentials = name + ":password";
    trv_str_t user = {name.size(), (u_char *) credentials.data()};

    Source src = {file, 0, piece, fail};
    std::string buf(size, '\0');
    trv_str_t passwd = {0, nullptr};

    Scan out;
    out.rc = trv_http_auth_basic_find_user(
        read_piece, &src, (u_char *) buf.data(), size, &user, pool, &passwd);
    if (out.rc == TRV_OK) {
        out.field.assign((char *) passwd.data, passwd.len);
        EXPECT_EQ(passwd.data[passwd.len], '\0');
    }

    trv_destroy_pool(pool);
    return out;
}

struct Case {
    const char *file;
    const char *user;
    trv_int_t rc;
    const char *field;
};

const Case cases[] = {
    {"alice:$apr1$x$y\n", "alice", TRV_OK, "$apr1$x$y"},
    {"bob:b\nalice:a\n", "alice", TRV_OK, "a"},
    {"alice:a:comment and more\n", "alice", TRV_OK, "a"},
    {"alice:a\r\n", "alice", TRV_OK, "a"},
    {"alice:{PLAIN}end", "alice", TRV_OK, "{PLAIN}end"},
    {"alice:\n", "alice", TRV_OK, ""},
    {"# alice:c\nalice:a\n", "alice", TRV_OK, "a"},
    {"\r alice:c\nalice:a\n", "alice", TRV_OK, "a"},
    {"\n\nalice:a\n", "alice", TRV_OK, "a"},
    // a line cut short by its end does not hide the next one
    {"alic\nalice:a\n", "alice", TRV_OK, "a"},
    {"alice\nalice:a\n", "alice", TRV_OK, "a"},
    // a name is a whole field, never a prefix of one
    {"alicea:x\nalice:a\n", "alice", TRV_OK, "a"},
    {"alice:a\n", "alic", TRV_DECLINED, ""},
    {"alice\n", "alice", TRV_DECLINED, ""},
    {"Alice:a\n", "alice", TRV_DECLINED, ""},
    {"", "alice", TRV_DECLINED, ""},
    {"#alice:a", "alice", TRV_DECLINED, ""},
    // CR and LF end a line whatever the name holds: no match across lines
    {"carol\nbob:b\n", "carol\nbob", TRV_DECLINED, ""},
    {"carol\r\nbob:b\n", "carol\r\nbob", TRV_DECLINED, ""},
    {"carol\rbob:b\n", "carol\rbob", TRV_DECLINED, ""},
    {"carol\n\nbob:b\n", "carol\n\nbob", TRV_DECLINED, ""},
    {"carol\nbob:b\n", "bob", TRV_OK, "b"},
    // a line of the name alone, however it ends, holds no field
    {"alice\r\n", "alice", TRV_DECLINED, ""},
    {"alice", "alice", TRV_DECLINED, ""},
    {"bob:b\r\nalice:a\r\n", "alice", TRV_OK, "a"},
};

TEST(AuthBasicUserFile, LinesAndFieldsWhateverThePieces)
{
    for (const Case &c : cases) {
        for (size_t piece : {(size_t) 1, (size_t) 3, (size_t) 2048}) {
            Scan s = scan(c.file, c.user, piece);
            EXPECT_EQ(s.rc, c.rc) << c.file << " piece " << piece;
            EXPECT_EQ(s.field, c.field) << c.file << " piece " << piece;
        }
    }
}

TEST(AuthBasicUserFile, FieldAcrossTheBufferEnd)
{
    // the field starts near the end of the buffer and is moved to its start
    std::string hash(40, 'h');
    std::string file = std::string(2030, '#') + "\nalice:" + hash + "\n";
    for (size_t piece : {(size_t) 7, (size_t) 2048}) {
        Scan s = scan(file, "alice", piece);
        EXPECT_EQ(s.rc, TRV_OK);
        EXPECT_EQ(s.field, hash);
    }
}

TEST(AuthBasicUserFile, FieldAsLongAsTheBufferOrLonger)
{
    // a field that fills the 2048-byte buffer is whole when the line or the
    // file ends right after it; a longer one is cut and never matches, and
    // the scan goes on after its line
    std::string full(2048, 'h'), more(2049, 'h');
    const struct {
        std::string file;
        const char *user;
        trv_int_t rc;
        std::string field;
    } longs[] = {
        {"alice:" + full + "\n", "alice", TRV_OK, full},
        {"alice:" + full + "\r\n", "alice", TRV_OK, full},
        {"alice:" + full + ":comment\n", "alice", TRV_OK, full},
        {"alice:" + full, "alice", TRV_OK, full},
        {std::string(3000, '#') + "\nalice:" + full, "alice", TRV_OK, full},
        {"alice:" + more + "\n", "alice", TRV_DECLINED, ""},
        {"alice:" + more, "alice", TRV_DECLINED, ""},
        {"alice:" + std::string(5000, 'h') + "SECRET\n", "alice", TRV_DECLINED,
         ""},
        {"alice:" + more + "\nalice:a\n", "alice", TRV_OK, "a"},
    };

    for (const auto &c : longs) {
        for (size_t piece : {(size_t) 1, (size_t) 7, (size_t) 2048}) {
            Scan s = scan(c.file, c.user, piece);
            EXPECT_EQ(s.rc, c.rc) << c.file.size() << " piece " << piece;
            EXPECT_EQ(s.field.size(), c.field.size())
                << c.file.size() << " piece " << piece;
            EXPECT_TRUE(s.field == c.field)
                << c.file.size() << " piece " << piece;
        }
    }
}

TEST(AuthBasicUserFile, ReadErrorIsAnError)
{
    EXPECT_EQ(scan("bob:b\nalice:a\n", "alice", 4, 2048, true).rc, TRV_ERROR);
}

} // namespace
