/*
 * Checks how trees of data items are turned into JSON text and how JSON text is turned into parser
 * events. The rendering tests build items by hand or from declaration tables, render them into a
 * pool buffer and compare the text. The parsing tests pass a Recorder through the parser's context
 * to one handler, which notes each event as a string and can answer with a skip or an error at a
 * chosen event. Validity is compared with the verdicts of a python process, so python3 must be
 * installed. The last tests drive the parser context directly and decode escapes in place.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "trv_config.h"
#include "trv_core.h"
#include "trv_json.h"

/*
 * Data items and JSON: the two-pass renderer, the event-driven parser
 * (python's json module decides which documents are valid) with its depth
 * limit, skips and end-of-input rules, and the escape decoder.
 */

namespace {

// Gives each test its own pool and a fixed page size, and puts the global page size back
// afterwards so that other tests in the same program are not affected.
class JsonTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        saved_pagesize_ = trv_pagesize;
        trv_pagesize = 4096;
        log_.log_level = TRV_LOG_ERR;
        pool_ = trv_create_pool(4096, &log_);
        ASSERT_NE(pool_, nullptr);
    }

    void TearDown() override
    {
        trv_destroy_pool(pool_);
        // Restored after the pool is gone, so the pool is created and destroyed under the same
        // page size.
        trv_pagesize = saved_pagesize_;
    }

    trv_data_item_t *item(unsigned type)
    {
        trv_data_item_t *i = trv_data_new_item(pool_, type);
        EXPECT_NE(i, nullptr);
        return i;
    }

    // A failed rendering returns "<null>", which shows up as a plain mismatch in the caller's
    // comparison. The optional room receives the size of the whole buffer, which can be larger
    // than the text.
    std::string render(trv_data_item_t *i, size_t *room = nullptr)
    {
        trv_buf_t *b = trv_json_render(pool_, i);
        if (b == nullptr) {
            return "<null>";
        }
        if (room) {
            *room = b->end - b->start;
        }
        // The buffer is sized before the text is written, so this catches a size that was reckoned
        // too small for what was written.
        EXPECT_LE(b->last, b->end);
        return std::string((char *) b->pos, b->last - b->pos);
    }

    trv_uint_t saved_pagesize_ = 0;
    trv_log_t log_{};
    trv_pool_t *pool_ = nullptr;
};

// Only points at the characters given, so they must outlive the result. The string literals used
// here do.
trv_str_t
str(const char *s)
{
    return trv_str_t{strlen(s), (u_char *) s};
}

TEST_F(JsonTest, RendersItems)
{
    trv_data_item_t *obj = item(TRV_DATA_OBJECT);
    trv_data_item_t *a = item(TRV_DATA_INTEGER);
    trv_data_item_t *b = item(TRV_DATA_BOOLEAN);
    trv_str_t na = str("a"), nb = str("b");

    a->data.integer = 1;
    b->data.boolean = 1;
    trv_data_add_item(obj, &na, a);
    trv_data_add_item(obj, &nb, b);

    /* 20 bytes are reserved for any integer, 5 for any boolean */
    size_t room = 0;
    EXPECT_EQ(render(obj, &room), "{\"a\":1,\"b\":true}");
    // Two braces, four bytes for each quoted name with its colon, one comma, 20 for the integer
    // and 5 for the boolean: 2 + 4 + 20 + 1 + 4 + 5 = 36. The text itself takes only 16.
    EXPECT_EQ(room, 36u);

    /* lists, strings with escapes, null, extreme integers, nesting */
    trv_data_item_t *list = item(TRV_DATA_LIST);
    trv_data_item_t *s = item(TRV_DATA_STRING);
    trv_data_item_t *n = item(TRV_DATA_NULL);
    trv_data_item_t *min = item(TRV_DATA_INTEGER);
    trv_data_item_t *f = item(TRV_DATA_BOOLEAN);
    trv_data_item_t *empty = item(TRV_DATA_OBJECT);
    s->data.string = str("q\"\\\n\x01");
    // The smallest integer has 19 digits and a minus sign, which fills the 20 bytes reserved for
    // an integer exactly.
    min->data.integer = INT64_MIN;
    // List elements have no name, so null is passed where an object member would pass its key.
    trv_data_add_item(list, nullptr, s);
    trv_data_add_item(list, nullptr, n);
    trv_data_add_item(list, nullptr, min);
    trv_data_add_item(list, nullptr, f);
    trv_data_add_item(list, nullptr, empty);
    trv_data_add_item(list, nullptr, item(TRV_DATA_LIST));

    trv_data_item_t *top = item(TRV_DATA_OBJECT);
    trv_str_t nl = str("l\"");
    trv_data_add_item(top, &nl, list);

    EXPECT_EQ(render(top), "{\"l\\\"\":[\"q\\\"\\\\\\n\\u0001\",null,"
                           "-9223372036854775808,false,{},[]]}");

    /* adding to a scalar changes nothing */
    trv_data_add_item(s, nullptr, n);
    EXPECT_EQ(render(s), "\"q\\\"\\\\\\n\\u0001\"");

    EXPECT_EQ(trv_data_new_item(pool_, 6), nullptr);
}

TEST_F(JsonTest, RendersTimes)
{
    // The milliseconds are padded to three digits, so 5 gives .005, and the fraction is left out
    // when they are zero. The other rows cover a leap day and the last second of a year.
    const struct {
        time_t sec;
        trv_uint_t msec;
        const char *want;
    } cases[] = {
        {0, 5, "\"1970-01-01T00:00:00.005Z\""},
        {0, 0, "\"1970-01-01T00:00:00Z\""},
        {951782400, 999, "\"2000-02-29T00:00:00.999Z\""},
        {1798761599, 120, "\"2026-12-31T23:59:59.120Z\""},
    };

    for (const auto &c : cases) {
        trv_time_t t{c.sec, c.msec, 0};
        trv_data_item_t *i =
            trv_data_time_handler((uintptr_t) &t, pool_, nullptr);
        ASSERT_NE(i, nullptr);
        EXPECT_EQ(render(i), c.want);
    }
}

// The handlers below find each field by its offset from the start of this struct, so a field's
// type must match the handler named in its row.
struct Status {
    int64_t requests;
    trv_int_t active;
    trv_atomic_t accepted;
    trv_str_t version;
    trv_uint_t ready;
};

// TRV_DATA_SKIP leaves the row out and the object goes on with the next one, unlike the null from
// failing_row, which gives up the whole object.
trv_data_item_t *
skip_row(uintptr_t, trv_pool_t *, void *)
{
    return TRV_DATA_SKIP;
}

trv_data_item_t *
failing_row(uintptr_t, trv_pool_t *, void *)
{
    return nullptr;
}

TEST_F(JsonTest, BuildsObjectsFromDeclarations)
{
    static trv_str_t build = trv_string("b1");
    // For these handlers the last column is the value itself: the address of a string, a number,
    // or 0 for false. The empty declaration at the end stops the walk through the table.
    static trv_data_decl_t inner[] = {
        {trv_string("build"), trv_data_string_handler, (uintptr_t) &build},
        {trv_string("port"), trv_data_number_handler, (uintptr_t) 8080},
        {trv_string("tls"), trv_data_boolean_handler, 0},
        trv_data_null_decl,
    };
    // Here the last column is an offset into Status for the struct handlers, while "server"
    // carries the address of another table and becomes a nested object. The "hidden" row must
    // leave no trace in the output.
    static trv_data_decl_t decls[] = {
        {trv_string("requests"), trv_data_struct_int64_handler,
         offsetof(Status, requests)},
        {trv_string("active"), trv_data_struct_int_handler,
         offsetof(Status, active)},
        {trv_string("hidden"), skip_row, 0},
        {trv_string("accepted"), trv_data_struct_atomic_handler,
         offsetof(Status, accepted)},
        {trv_string("version"), trv_data_struct_str_handler,
         offsetof(Status, version)},
        {trv_string("ready"), trv_data_struct_boolean_handler,
         offsetof(Status, ready)},
        {trv_string("server"), trv_data_obj_handler, (uintptr_t) inner},
        trv_data_null_decl,
    };

    // 4000000000 is more than a signed 32-bit number can hold, so it would come out wrong if the
    // counter were cut or read as signed at that width.
    Status st{-5, 7, 4000000000u, str("1.0"), 1};

    trv_data_item_t *all = trv_data_obj_handler((uintptr_t) decls, pool_, &st);
    ASSERT_NE(all, nullptr);
    EXPECT_EQ(render(all),
              "{\"requests\":-5,\"active\":7,\"accepted\":4000000000,"
              "\"version\":\"1.0\",\"ready\":true,"
              "\"server\":{\"build\":\"b1\",\"port\":8080,\"tls\":false}}");

    /* only the named fields, in table order; an empty list keeps none */
    trv_array_t *fields = trv_array_create(pool_, 2, sizeof(trv_str_t));
    ASSERT_NE(fields, nullptr);
    EXPECT_EQ(render(trv_data_obj_fields_handler((uintptr_t) decls, pool_, &st,
                                                 fields)),
              "{}");
    *(trv_str_t *) trv_array_push(fields) = str("ready");
    *(trv_str_t *) trv_array_push(fields) = str("active");
    // The fields were added as ready, then active, yet active comes first: the list only selects,
    // and the table sets the order.
    EXPECT_EQ(render(trv_data_obj_fields_handler((uintptr_t) decls, pool_, &st,
                                                 fields)),
              "{\"active\":7,\"ready\":true}");

    /* a row that fails fails the object */
    static trv_data_decl_t bad[] = {
        {trv_string("ok"), trv_data_number_handler, 1},
        {trv_string("bad"), failing_row, 0},
        trv_data_null_decl,
    };
    // No struct is needed, as neither row reads one. The first row succeeds, so this also shows
    // that a later failure discards the members already built.
    EXPECT_EQ(trv_data_obj_handler((uintptr_t) bad, pool_, nullptr), nullptr);
}

/* what a parse delivered, one "event:value" string per event */
struct Recorder {
    std::vector<std::string> events;
    /* the n-th event (from 0) answers with skip; -1 never */
    int skip_at = -1;
    trv_int_t fail_with = 0;
    int fail_at = -1;
};

// Indexed by the event's number, so the order must follow trv_json_event_e.
const char *event_names[] = {"{",   "}",   "[",    "]",   "key",
                             "str", "num", "bool", "null"};

// The handler given to the parser. ctx->data carries the Recorder, and the event is noted before
// the answer is chosen, so a skipped or failing event still appears in the list.
trv_int_t
record(trv_json_ctx_t *ctx, trv_json_event_e event, trv_str_t *value)
{
    Recorder *r = static_cast<Recorder *>(ctx->data);
    // Taken before the push, so it is the index of the current event, counted from 0.
    int n = (int) r->events.size();

    r->events.push_back(std::string(event_names[event]) + ":" +
                        std::string((char *) value->data, value->len));

    if (n == r->fail_at) {
        return r->fail_with;
    }

    return n == r->skip_at ? TRV_JSON_SKIP : TRV_OK;
}

// The length comes from the string object, so a document may hold zero bytes. r reaches record()
// through the context.
trv_int_t
parse(trv_pool_t *pool, const std::string &doc, Recorder *r)
{
    trv_str_t text{doc.size(), (u_char *) doc.data()};
    return trv_json_parse(pool, &text, record, r);
}

// Two digits per byte, so a document containing newlines still fits on one line of the file read
// by python. The loop variable is unsigned, because a negative char would give an index outside
// the digits.
std::string
hex(const std::string &s)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

/* python's verdict on each document: true when json.loads accepts it */
std::vector<bool>
python_verdicts(const std::vector<std::string> &docs)
{
    // A writable array, since mkstemp replaces the X characters with the name it has chosen.
    char path[] = "/tmp/trv_json_oracle_XXXXXX";
    int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    std::string lines;
    for (const std::string &d : docs) {
        // An empty document becomes an empty line and still gets its verdict, which keeps lines
        // and documents in step.
        lines += hex(d) + "\n";
    }
    EXPECT_EQ(write(fd, lines.data(), lines.size()), (ssize_t) lines.size());
    close(fd);

    // python accepts NaN and Infinity by default, so parse_constant is set to raise an error for
    // them. Decoding and syntax errors are both kinds of ValueError, and either one prints 0.
    std::string cmd =
        std::string("/usr/bin/python3 -c '\n"
                    "import json, sys\n"
                    "def const(name): raise ValueError(name)\n"
                    "for line in open(sys.argv[1]):\n"
                    "    try:\n"
                    "        json.loads(bytes.fromhex(line.strip())"
                    ".decode(), parse_constant=const)\n"
                    "        print(1)\n"
                    "    except ValueError:\n"
                    "        print(0)\n"
                    "' ") +
        path;

    std::vector<bool> verdicts;
    FILE *f = popen(cmd.c_str(), "r");
    EXPECT_NE(f, nullptr);
    char buf[16];
    while (f && fgets(buf, sizeof(buf), f) != nullptr) {
        verdicts.push_back(buf[0] == '1');
    }
    if (f) {
        pclose(f);
    }
    // Only after pclose, which waits for python to finish; the script opens the file by its path.
    unlink(path);

    return verdicts;
}

TEST_F(JsonTest, AgreesWithPythonOnValidity)
{
    const std::vector<std::string> docs = {
        /* valid */
        "{}",
        "[]",
        "0",
        "-0",
        "12",
        "-1.5e+10",
        "1E-2",
        "0.25",
        "\"\"",
        "true",
        "false",
        "null",
        " \t\r\n[ 1 , 2 ] \n",
        "{\"a\":{\"b\":[1,{\"c\":null}]},\"d\":\"e\"}",
        "\"\\\" \\\\ \\/ \\b \\f \\n \\r \\t \\u00e9 \\uD83D\\uDE00\"",
        "[\"caf\xc3\xa9\", \"\x7f\"]",
        "{\"\":\"\"}",
        "[[[]],[{}]]",
        "123456789012345678901234567890",
        /* not valid */
        "",
        " ",
        "{",
        "[",
        "]",
        "}",
        "[1,]",
        "[,1]",
        "{\"a\":1,}",
        "{,}",
        "{\"a\"}",
        "{\"a\" 1}",
        "{a:1}",
        "{'a':1}",
        "{1:1}",
        "[1 2]",
        "01",
        "-",
        "-a",
        "1.",
        ".5",
        "1e",
        "1e+",
        "+1",
        "0x10",
        "--1",
        "1.e5",
        "tru",
        "truee",
        "True",
        "nul",
        "nulll",
        "fals",
        "falsey",
        "NaN",
        "Infinity",
        "-Infinity",
        "\"abc",
        "\"\\x\"",
        "\"\\u12\"",
        "\"\\u12g4\"",
        "\"\\",
        "\"a\tb\"",
        "\"a\nb\"",
        "[1]]",
        "{}}",
        "[}",
        "{]",
        "[1]x",
        "1 2",
        "\"a\" \"b\"",
        "[\"a\":1]",
        "{\"a\":}",
        "{\"a\"::1}",
        "[1,,2]",
        "\x01",
        "/*c*/1",
    };

    std::vector<bool> oracle = python_verdicts(docs);
    // One verdict per document, or the loop would read past the end of oracle. The counts differ
    // if python is absent or stops early.
    ASSERT_EQ(oracle.size(), docs.size());

    for (size_t i = 0; i < docs.size(); i++) {
        Recorder r;
        trv_int_t rc = parse(pool_, docs[i], &r);
        EXPECT_EQ(rc == TRV_OK, oracle[i]) << "\"" << docs[i] << "\"";
        // A refused document must come back as TRV_DECLINED and not as some other error code.
        EXPECT_TRUE(rc == TRV_OK || rc == TRV_DECLINED) << docs[i];
    }
}

TEST_F(JsonTest, RefusesLoneSurrogates)
{
    /* python lets these through; a lone surrogate is no character */
    const char *docs[] = {"\"\\ude00\"", "\"\\ud83d\"", "\"\\ud83dx\"",
                          "\"\\ud83d\\u0041\"", "\"\\ud83d\\n\""};

    // The rows are a low half alone, a high half at the end of the string, and a high half
    // followed by a plain character, by an escape that is no low half, and by a short escape.
    for (const char *d : docs) {
        Recorder r;
        EXPECT_EQ(parse(pool_, d, &r), TRV_DECLINED) << d;
    }
}

TEST_F(JsonTest, NestingLimit)
{
    // One below the limit, the limit itself and one above, for arrays and then for objects. The
    // number inside the innermost object adds no level.
    for (int depth : {63, 64, 65}) {
        std::string doc = std::string(depth, '[') + std::string(depth, ']');
        Recorder r;
        EXPECT_EQ(parse(pool_, doc, &r), depth <= 64 ? TRV_OK : TRV_DECLINED)
            << depth;

        std::string obj;
        for (int i = 0; i < depth; i++) {
            obj += "{\"k\":";
        }
        obj += "1" + std::string(depth, '}');
        Recorder o;
        EXPECT_EQ(parse(pool_, obj, &o), depth <= 64 ? TRV_OK : TRV_DECLINED)
            << depth;
    }

    /* a long flat document is no deeper than one level */
    std::string flat = "[";
    // Each inner array opens a second level and closes it again. If closing did not lower the
    // depth, the 64th of them would already exceed the limit of 64.
    for (int i = 0; i < 10000; i++) {
        flat += "[],";
    }
    flat += "0]";
    Recorder r;
    EXPECT_EQ(parse(pool_, flat, &r), TRV_OK);
}

TEST_F(JsonTest, EventsAndEndOfInput)
{
    // Values arrive as raw text, with escapes still in place. A number at the end of the input
    // counts only at the top level: "12" delivers it, but "[1, 2" stops before the 2, because more
    // digits could follow. In "[1,2}" the brace ends the number, so the 2 is delivered before the
    // brace is refused.
    const struct {
        const char *doc;
        trv_int_t rc;
        std::vector<std::string> events;
    } cases[] = {
        {"[1, 2", TRV_DECLINED, {"[:[", "num:1"}},
        {"12", TRV_OK, {"num:12"}},
        {" -1.5e3 ", TRV_OK, {"num:-1.5e3"}},
        {"{\"k\\\"\":[true,null,\"v\\n\"]}",
         TRV_OK,
         {"{:{", "key:k\\\"", "[:[", "bool:true", "null:null", "str:v\\n",
          "]:]", "}:}"}},
        {"[1,2}", TRV_DECLINED, {"[:[", "num:1", "num:2"}},
        {"{\"a\":1", TRV_DECLINED, {"{:{", "key:a"}},
        {"\"abc", TRV_DECLINED, {}},
        {"tr", TRV_DECLINED, {}},
        {"1.", TRV_DECLINED, {}},
        {"[]  ", TRV_OK, {"[:[", "]:]"}},
    };

    for (const auto &c : cases) {
        Recorder r;
        EXPECT_EQ(parse(pool_, c.doc, &r), c.rc) << c.doc;
        EXPECT_EQ(r.events, c.events) << c.doc;
    }
}

TEST_F(JsonTest, HandlerSkipsAndStops)
{
    // Counted from 0, event 1 is the key a, 3 the number 1, 7 the end of the inner array and 13
    // the number 5. The skip_at values below refer to this numbering.
    const std::string doc = "{\"a\":[1,[2,3],4],\"b\":{\"c\":5},\"d\":6}";

    const struct {
        int skip_at;
        std::vector<std::string> events;
    } cases[] = {
        /* an opened container is skipped to its end */
        {0, {"{:{"}},
        /* a key: its member's value */
        {1,
         {"{:{", "key:a", "key:b", "{:{", "key:c", "num:5", "}:}", "key:d",
          "num:6", "}:}"}},
        /* a scalar inside an array: the rest of the array */
        {3,
         {"{:{", "key:a", "[:[", "num:1", "key:b", "{:{", "key:c", "num:5",
          "}:}", "key:d", "num:6", "}:}"}},
        /* a scalar member value or a closing event: nothing */
        {13,
         {"{:{", "key:a", "[:[", "num:1", "[:[", "num:2", "num:3", "]:]",
          "num:4", "]:]", "key:b", "{:{", "key:c", "num:5", "}:}", "key:d",
          "num:6", "}:}"}},
        {7,
         {"{:{", "key:a", "[:[", "num:1", "[:[", "num:2", "num:3", "]:]",
          "num:4", "]:]", "key:b", "{:{", "key:c", "num:5", "}:}", "key:d",
          "num:6", "}:}"}},
    };

    for (const auto &c : cases) {
        Recorder r;
        r.skip_at = c.skip_at;
        EXPECT_EQ(parse(pool_, doc, &r), TRV_OK) << c.skip_at;
        EXPECT_EQ(r.events, c.events) << c.skip_at;
    }

    /* a skipped part is still checked */
    Recorder bad;
    // Event 1 is the key a, so its value is skipped without events, but the stray brace inside
    // that value still makes the parse fail.
    bad.skip_at = 1;
    EXPECT_EQ(parse(pool_, "{\"a\":[1,}]}", &bad), TRV_DECLINED);

    /* any other code ends the parse and comes back */
    Recorder stop;
    stop.fail_at = 2;
    stop.fail_with = TRV_ABORT;
    EXPECT_EQ(parse(pool_, doc, &stop), TRV_ABORT);
    // Events 0 to 2 were recorded, the last being the one answered with TRV_ABORT, and nothing was
    // delivered after it.
    EXPECT_EQ(stop.events.size(), 3u);
}

TEST_F(JsonTest, ContextRules)
{
    trv_json_ctx_t ctx;
    Recorder r;

    // Set once, although trv_json_ctx_init runs twice: events are still recorded after the second
    // call, so it leaves the handler and its data in place.
    ctx.handler = record;
    ctx.data = &r;
    trv_json_ctx_init(&ctx, pool_);

    EXPECT_EQ(ctx.max_depth, 64u);
    // A null buffer with a length is a misuse and gives TRV_ERROR, while empty input is merely
    // unfinished and gives TRV_DECLINED. Neither stops the same context from parsing a document
    // next.
    EXPECT_EQ(trv_json_parse_ctx(&ctx, nullptr, 1), TRV_ERROR);
    EXPECT_EQ(trv_json_parse_ctx(&ctx, (u_char *) "", 0), TRV_DECLINED);

    u_char doc[] = "[true]";
    EXPECT_EQ(trv_json_parse_ctx(&ctx, doc, 6), TRV_OK);
    EXPECT_EQ(ctx.state, trv_json_done);

    /* a finished document takes nothing more */
    EXPECT_EQ(trv_json_parse_ctx(&ctx, doc, 6), TRV_DECLINED);

    /* an unfinished container keeps its state for more input */
    trv_json_ctx_init(&ctx, pool_);
    // Drops the events of the first document, so that the final comparison sees only those of the
    // split one.
    r.events.clear();
    u_char part1[] = "[1,", part2[] = "2]";
    EXPECT_EQ(trv_json_parse_ctx(&ctx, part1, 3), TRV_DECLINED);
    // After the comma the parser waits for a value. TRV_DECLINED alone does not tell unfinished
    // input from bad input, but here the next call completes the array.
    EXPECT_EQ(ctx.state, trv_json_value);
    EXPECT_EQ(trv_json_parse_ctx(&ctx, part2, 2), TRV_OK);
    EXPECT_EQ(r.events,
              (std::vector<std::string>{"[:[", "num:1", "num:2", "]:]"}));

    EXPECT_EQ(trv_json_hex_digit('7'), 7);
    EXPECT_EQ(trv_json_hex_digit('B'), 11);
    EXPECT_EQ(trv_json_hex_digit('f'), 15);
    EXPECT_EQ(trv_json_hex_digit('g'), -1);
    // The slash comes just before the digit 0 in ASCII, and g just after f, so these two check the
    // edges of the accepted ranges.
    EXPECT_EQ(trv_json_hex_digit('/'), -1);
}

TEST_F(JsonTest, Unescapes)
{
    const struct {
        std::string in;
        trv_int_t rc;
        std::string out;
    } cases[] = {
        {"", TRV_OK, ""},
        {"plain", TRV_OK, "plain"},
        {"\\\"\\\\\\/\\b\\f\\n\\r\\t", TRV_OK, "\"\\/\b\f\n\r\t"},
        {"\\u0041\\u00e9\\u20AC", TRV_OK, "A\xc3\xa9\xe2\x82\xac"},
        {"\\ud83d\\ude00", TRV_OK, "\xf0\x9f\x98\x80"},
        {"a\\uDBFF\\uDFFFb", TRV_OK,
         "a\xf4\x8f\xbf\xbf"
         "b"},
        {std::string("\\u0000", 6), TRV_OK, std::string(1, '\0')},
        {"\\ude00", TRV_ERROR, ""},
        {"\\ud83d", TRV_ERROR, ""},
        {"\\ud83dx", TRV_ERROR, ""},
        {"\\ud83d\\u0041", TRV_ERROR, ""},
        {"\\ud83d\\ud83d", TRV_ERROR, ""},
        {"\\u12", TRV_ERROR, ""},
        {"\\u12z4", TRV_ERROR, ""},
        {"\\x", TRV_ERROR, ""},
        {"\\", TRV_ERROR, ""},
        {"a\"b", TRV_ERROR, ""},
        {"a\nb", TRV_ERROR, ""},
    };

    for (const auto &c : cases) {
        // Decoding may overwrite the text it is given, so each case works on its own copy and the
        // table stays as it is.
        std::string buf = c.in;
        trv_str_t s{buf.size(), (u_char *) buf.data()};
        EXPECT_EQ(trv_json_unescape_string(&s), c.rc) << c.in;
        if (c.rc == TRV_OK) {
            EXPECT_EQ(std::string((char *) s.data, s.len), c.out) << c.in;
        }
    }

    // A length without data must be refused before the text is read.
    trv_str_t null_text{3, nullptr};
    EXPECT_EQ(trv_json_unescape_string(&null_text), TRV_ERROR);
}

} // namespace
