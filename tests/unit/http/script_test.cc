// The script engine: what the compiler emits, its errors, string building
// (the length pass against the value pass), and the codes of rewrite
// programs run against a request.

#include "script_fixture.h"

#include <sys/stat.h>
#include <unistd.h>

namespace {

// Offers two variables with text and one, "missing", whose getter finds nothing and so adds
// nothing to a built string. The TestVar objects are members, hence alive for as long as the
// requests that read them.
struct Script : HttpScriptFixture {
    TestVar foo{"FOO", 0}, bar{"bar", 0}, empty{NULL, 0};

    void SetUp() override
    {
        HttpScriptFixture::SetUp();
        declare("foo", &foo);
        declare("bar", &bar);
        declare("missing", &empty);
    }

    struct Compiled {
        trv_array_t *lengths = nullptr;
        trv_array_t *values = nullptr;
        trv_array_t *flushes = nullptr;
        trv_http_script_compile_t sc{};
        // While this is false the three array pointers above stay null, so check it before using
        // them.
        bool ok = false;
    };

    // compiles with both arrays completed, as string builders do
    Compiled compile(const std::string &source, bool args = false,
                     bool zero = false)
    {
        Compiled c;
        c.sc.cf = &cf;
        c.sc.source = (trv_str_t *) trv_palloc(pool, sizeof(trv_str_t));
        *c.sc.source = str(source);
        c.sc.variables = trv_http_script_variables_count(c.sc.source);
        c.sc.compile_args = args;
        c.sc.zero = zero;
        // The two passes and values_of stop at a null word, and these flags are what makes the
        // compiler append it to both arrays.
        c.sc.complete_lengths = 1;
        c.sc.complete_values = 1;
        // the record keeps pointers to the arrays it fills
        auto *holder = (trv_array_t **) trv_pcalloc(pool, 3 * sizeof(void *));
        // The slots come from the pool and not from this frame, so the pointers inside sc remain
        // good after the result is returned by value.
        c.sc.lengths = &holder[0];
        c.sc.values = &holder[1];
        c.sc.flushes = &holder[2];
        c.ok = trv_http_script_compile(&c.sc) == TRV_OK;
        if (c.ok) {
            c.lengths = holder[0];
            c.values = holder[1];
            c.flushes = holder[2];
        }
        return c;
    }

    // the code functions of an array, in order, up to its null word
    static std::vector<trv_http_script_code_pt> values_of(trv_array_t *a)
    {
        // Steps over codes by their size, which the array does not record. It knows the copy code,
        // the one-word start of arguments and codes of two 8-byte words; a code of another size
        // would throw the walk off.
        std::vector<trv_http_script_code_pt> out;
        u_char *ip = (u_char *) a->elts;
        while (*(uintptr_t *) ip) {
            auto code = *(trv_http_script_code_pt *) ip;
            out.push_back(code);
            if (code == trv_http_script_copy_code) {
                auto *cc = (trv_http_script_copy_code_t *) ip;
                // The literal sits right behind its header and the sum is rounded up to 8. With a
                // 16-byte header, "/a" takes (16 + 2 + 7) & ~7 = 24 bytes.
                ip += (sizeof(*cc) + cc->len + 7) & ~(size_t) 7;
            } else if (code == trv_http_script_start_args_code) {
                ip += sizeof(uintptr_t);
            } else {
                ip += 16;
            }
        }
        return out;
    }

    // the length pass, alone
    size_t length_pass(trv_http_request_t *r, void *lengths)
    {
        // Each code moves e.ip past itself, so the loop has no step of its own and ends at the
        // null word. The sum is the buffer size the value pass needs.
        trv_http_script_engine_t e{};
        e.ip = (u_char *) lengths;
        e.request = r;
        e.flushed = 1;
        size_t len = 0;
        while (*(uintptr_t *) e.ip) {
            auto code = *(trv_http_script_code_pt *) e.ip;
            // Length codes are stored under the type of value codes, which return nothing. The
            // pointer must be cast back to its real type before the call, or the returned length
            // could not be read.
            len += reinterpret_cast<trv_http_script_len_code_pt>(
                reinterpret_cast<void (*)(void)>(code))(&e);
        }
        return len;
    }

    // the value pass into a buffer of exactly len bytes
    std::string value_pass(trv_http_request_t *r, void *values, size_t len,
                           trv_http_script_engine_t *out = nullptr)
    {
        trv_http_script_engine_t e{};
        u_char *buf = (u_char *) trv_pnalloc(pool, len + 1);
        e.ip = (u_char *) values;
        e.pos = buf;
        e.buf.data = buf;
        e.buf.len = len;
        // One byte more than len was allocated, which keeps a zero length valid, but end leaves it
        // out, so the engine sees just len bytes.
        e.end = buf + len;
        e.request = r;
        e.flushed = 1;
        while (*(uintptr_t *) e.ip) {
            (*(trv_http_script_code_pt *) e.ip)(&e);
        }
        // A write that does not fit sets a status, so zero here means that the counted length was
        // enough.
        EXPECT_EQ(e.status, 0);
        if (out) {
            *out = e;
        }
        // Built from what was written, not from len, so a caller can compare the two sizes.
        return std::string((char *) e.buf.data, e.pos - e.buf.data);
    }

    // Compile patterns before bind, so that their groups are part of the capture count it scales.
    trv_http_regex_t *regex(const std::string &pattern)
    {
        trv_regex_compile_t rc{};
        rc.pattern = str(pattern);
        return trv_http_regex_compile(&cf, &rc);
    }
};

// Follows "/a$foo?x=$bar" from the compiler through both passes. The "?" becomes a code of its own
// that marks where the arguments begin.
TEST_F(Script, ArgumentsSplitTheOutput)
{
    Compiled c = compile("/a$foo?x=$bar", true);
    ASSERT_TRUE(c.ok);
    EXPECT_TRUE(c.sc.args);
    EXPECT_EQ(c.sc.size, 4u); // "/a" and "x="
    EXPECT_EQ(c.sc.variables, 2u);
    EXPECT_EQ(c.flushes->nelts, 2u);

    std::vector<trv_http_script_code_pt> want = {
        trv_http_script_copy_code, trv_http_script_copy_var_code,
        trv_http_script_start_args_code, trv_http_script_copy_code,
        trv_http_script_copy_var_code};
    EXPECT_EQ(values_of(c.values), want);

    ASSERT_TRUE(bind());
    trv_http_request_t *r = request();

    // the "?" is counted, never written
    size_t len = length_pass(r, c.lengths->elts);
    // 2 for "/a", 3 for "FOO", 1 for the mark, 2 for "x=" and 3 for "bar". The output is therefore
    // one byte shorter than the length.
    EXPECT_EQ(len, 11u);

    trv_http_script_engine_t e;
    EXPECT_EQ(value_pass(r, c.values->elts, len, &e), "/aFOOx=bar");
    ASSERT_NE(e.args, nullptr);
    // The arguments start right after "/aFOO", at offset 5, with no "?" in between.
    EXPECT_EQ(e.args - e.buf.data, 5);
    EXPECT_TRUE(e.is_args);

    // only the first "?" splits; later ones are literal
    Compiled two = compile("/p?a=1?b", true);
    ASSERT_TRUE(two.ok);
    // The three are "/p", the mark and the literal "a=1?b".
    EXPECT_EQ(values_of(two.values).size(), 3u);
    Compiled none = compile("/p?a", false);
    ASSERT_TRUE(none.ok);
    EXPECT_TRUE(none.sc.args);
    // Without compile_args the "?" stays inside a single literal, though sc.args still reports
    // that one was seen.
    EXPECT_EQ(values_of(none.values).size(), 1u);
}

// Capture n sets bit n of the mask, so "$2$1" gives 4 + 2 = 6 and "$9" gives 1 << 9 = 0x200. The
// ncaptures field holds the highest number used, not how many there are: "x$9" yields 9. A
// repeated number sets dup_capture, while two different ones do not.
TEST_F(Script, CaptureBookkeeping)
{
    struct Case {
        const char *source;
        trv_uint_t mask;
        trv_uint_t ncaptures;
        bool dup;
    } cases[] = {
        {"$1-$1", 2, 1, true},
        {"$2$1", 6, 2, false},
        {"x$9", 0x200, 9, false},
        {"$foo", 0, 0, false},
    };

    for (const Case &k : cases) {
        Compiled c = compile(k.source);
        ASSERT_TRUE(c.ok) << k.source;
        EXPECT_EQ(c.sc.captures_mask, k.mask) << k.source;
        EXPECT_EQ(c.sc.ncaptures, k.ncaptures) << k.source;
        EXPECT_EQ((bool) c.sc.dup_capture, k.dup) << k.source;
    }
}

// With zero set, the compiled text ends in a NUL that both passes count and write, which code
// handing the result to a C function relies on.
TEST_F(Script, ZeroEndsTheText)
{
    // a final literal carries the NUL itself
    Compiled lit = compile("ab$foo/cd", false, true);
    ASSERT_TRUE(lit.ok);
    // "ab", the variable, and "/cd" with its NUL: 2 + 3 + 4 = 9 bytes.
    EXPECT_EQ(values_of(lit.values).size(), 3u);

    // after a variable the NUL is a literal of its own
    Compiled var = compile("ab$foo", false, true);
    ASSERT_TRUE(var.ok);
    // "ab", the variable, and a literal of one NUL: 2 + 3 + 1 = 6 bytes.
    EXPECT_EQ(values_of(var.values).size(), 3u);

    ASSERT_TRUE(bind());
    trv_http_request_t *r = request();

    size_t len = length_pass(r, lit.lengths->elts);
    EXPECT_EQ(value_pass(r, lit.values->elts, len),
              std::string("abFOO/cd\0", 9));
    // The expected strings are given explicit sizes, since a plain C string would lose the final
    // NUL.
    len = length_pass(r, var.lengths->elts);
    EXPECT_EQ(value_pass(r, var.values->elts, len), std::string("abFOO\0", 6));
}

// A "$" with no usable name after it is an invalid name. An opened brace whose name runs into the
// end or a foreign character is a missing bracket, and the message quotes the part read so far:
// "${ab c}" reports "ab".
TEST_F(Script, CompileErrors)
{
    struct Case {
        const char *source;
        const char *message;
    } cases[] = {
        {"10$", "invalid variable name"},
        {"$", "invalid variable name"},
        {"${", "invalid variable name"},
        {"${}", "invalid variable name"},
        {"a$-b", "invalid variable name"},
        {"${abc", "the closing bracket in \"abc\" variable is missing"},
        {"x${ab-c}", "the closing bracket in \"ab\" variable is missing"},
        {"${ab c}", "the closing bracket in \"ab\" variable is missing"},
    };

    for (const Case &k : cases) {
        // Drops the lines of earlier cases, so that the count below proves one message per error.
        lines.clear();
        Compiled c = compile(k.source);
        EXPECT_FALSE(c.ok) << k.source;
        ASSERT_EQ(lines.size(), 1u) << k.source;
        std::string line = lines[0];
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
            line.pop_back();
        }
        // The separator in front and the comparison at the very end of the line pin the whole
        // message, with nothing before or after it.
        std::string tail = std::string(": ") + k.message;
        EXPECT_NE(line.find("[emerg]"), std::string::npos) << line;
        ASSERT_GE(line.size(), tail.size());
        EXPECT_EQ(line.substr(line.size() - tail.size()), tail) << k.source;
    }
}

// Every mix of literals, $var, ${var}, captures and arguments: the length
// pass counts exactly what the value pass writes.
TEST_F(Script, LengthPassEqualsValuePass)
{
    // The subject "/one/2 x" makes $1 "one" and $2 "2 x". The pattern has no third group, so $3
    // adds nothing, and $is_args gives "?" because the request has arguments.
    struct Case {
        const char *source;
        const char *result;
    } cases[] = {
        {"plain", "plain"},
        {"$foo", "FOO"},
        {"${foo}bar", "FOObar"},
        {"$foo${bar}$missing.", "FOObar."},
        {"a$1b$2", "aoneb2 x"},
        {"/$1/${foo}_$2$args$is_args$3", "/one/FOO_2 xk=v?"},
        {"$1$1$1", "oneoneone"},
        {"${foo}$foo", "FOOFOO"},
    };

    trv_http_regex_t *re = regex("^/(\\w+)/(.*)$");
    ASSERT_NE(re, nullptr);

    std::vector<Compiled> compiled;
    // Everything is compiled before bind and request, because compiling can index variables and
    // the request's array has to cover them.
    for (const Case &k : cases) {
        compiled.push_back(compile(k.source));
        ASSERT_TRUE(compiled.back().ok) << k.source;
    }
    ASSERT_TRUE(bind());

    trv_http_request_t *r = request();
    set_str(&r->args, "k=v");
    trv_str_t subject = str("/one/2 x");
    // Leaves the captures on the request, where the capture codes of both passes find them.
    ASSERT_EQ(trv_http_regex_exec(r, re, &subject), TRV_OK);

    for (size_t i = 0; i < compiled.size(); i++) {
        size_t len = length_pass(r, compiled[i].lengths->elts);
        std::string out = value_pass(r, compiled[i].values->elts, len);
        EXPECT_EQ(out, cases[i].result) << cases[i].source;
        // A length that is too large would waste memory and one that is too small would cut the
        // text, so the match must be exact.
        EXPECT_EQ(out.size(), len) << cases[i].source;
    }

    // captures that are escaped (a quoted URI in the argument part) are
    // sized with their escapes
    r->quoted_uri = 1;
    Compiled args = compile("/$1?q=$2", true);
    ASSERT_TRUE(args.ok);
    // 1 for "/", 3 for "one", 1 for the mark, 2 for "q=" and 5 for "2%20x" make 12, of which 11
    // are written. Counting the raw "2 x" would come out 2 short.
    size_t len = length_pass(r, args.lengths->elts);
    std::string out = value_pass(r, args.values->elts, len);
    EXPECT_EQ(out, "/oneq=2%20x");
    EXPECT_EQ(out.size() + 1, len); // the "?" mark is counted only
}

// The run function does both passes itself and leaves room in front of the text's end for the
// caller: with 3 reserved, value.len is 3 + 5 = 8 while the returned pointer stands after the 5
// bytes written. The caller fills the rest or shortens the length.
TEST_F(Script, RunReservesRoom)
{
    Compiled c = compile("/x$foo");
    ASSERT_TRUE(c.ok);
    ASSERT_TRUE(bind());
    trv_http_request_t *r = request();

    trv_str_t value;
    u_char *end =
        trv_http_script_run(r, &value, c.lengths->elts, 3, c.values->elts);
    ASSERT_NE(end, nullptr);
    EXPECT_EQ(end - value.data, 5);
    EXPECT_EQ(value.len, 8u);
    EXPECT_EQ(std::string((char *) value.data, 5), "/xFOO");
}

// a non-cacheable variable that grows on every read
int g_grow;

// The nth call returns n bytes, up to the 8 that the text holds. A length taken from one read is
// then too small for the next. What makes the engine read again is the flag given at registration,
// not a field set here.
trv_int_t
grow_get(trv_http_request_t *, trv_http_variable_value_t *v, uintptr_t)
{
    static const char text[] = "abcdefgh";
    g_grow++;
    v->len = g_grow < 8 ? g_grow : 8;
    v->data = (u_char *) text;
    v->valid = 1;
    v->no_cacheable = 0;
    v->not_found = 0;
    return TRV_OK;
}

// Builds whole rewrite programs. Each call of rule appends to one code array, and run closes that
// array and executes it against a request.
struct Rewrite : Script {
    // Null until the first code is added. Resetting it to null starts a new program.
    trv_array_t *codes = nullptr;

    // a rewrite rule as the rewrite module lays it out
    trv_http_script_regex_code_t *rule(const std::string &pattern,
                                       const std::string &replacement,
                                       bool redirect, bool keep_lengths,
                                       bool add_args = true)
    {
        // Creates the array on first use and appends to it afterwards, so several rules can follow
        // one another.
        auto *rc = (trv_http_script_regex_code_t *) trv_http_script_start_code(
            pool, &codes, sizeof(trv_http_script_regex_code_t));
        trv_memzero(rc, sizeof(*rc));
        size_t start = (u_char *) rc - (u_char *) codes->elts;

        rc->code = trv_http_script_regex_start_code;
        rc->regex = regex(pattern);
        rc->uri = 1;
        rc->name = rc->regex->name;
        rc->add_args = add_args;
        if (redirect) {
            // The status is stored in the rule and shows up in the engine once the rule has
            // matched.
            rc->redirect = 1;
            rc->status = TRV_HTTP_MOVED_TEMPORARILY;
        }

        trv_array_t *lengths = NULL;
        trv_http_script_compile_t sc{};
        sc.cf = &cf;
        trv_str_t *source = (trv_str_t *) trv_palloc(pool, sizeof(trv_str_t));
        *source = str(replacement);
        sc.source = source;
        // Lengths get an array of their own, while values go straight into the program, so the
        // replacement's codes lie between the start and end codes of the rule.
        sc.lengths = &lengths;
        sc.values = &codes;
        sc.variables = trv_http_script_variables_count(source);
        // Adding codes can move the array and leave rc pointing at old memory. The compiler keeps
        // sc.main up to date, which is why rc is read back from it after compiling.
        sc.main = rc;
        // Completing the values is not asked for: a null word there would end the program before
        // the rule's end code.
        sc.complete_lengths = 1;
        // In a redirect the "?" has to stay in the text, as it is part of the address sent to the
        // client.
        sc.compile_args = !redirect;
        EXPECT_EQ(trv_http_script_compile(&sc), TRV_OK);

        rc = (trv_http_script_regex_code_t *) sc.main;
        rc->size = sc.size;
        rc->args = sc.args;
        // Without lengths the rule has the size of its literals to go by, so the callers that pass
        // false use literals and captures in the replacement but no variables.
        rc->lengths = keep_lengths ? lengths : NULL;

        // Passing rc's address lets it be corrected if this code moves the array.
        auto *end =
            (trv_http_script_regex_end_code_t *) trv_http_script_add_code(
                codes, sizeof(trv_http_script_regex_end_code_t), &rc);
        end->code = trv_http_script_regex_end_code;
        end->uri = 1;
        end->args = sc.args;
        end->add_args = add_args;
        end->redirect = rc->redirect;

        // The byte distance from this rule to the end of the program so far, where the next rule
        // or the null word will stand. Being relative, it survives a move of the array. It can be
        // computed only after the end code has been added.
        rc->next = codes->nelts - ((u_char *) rc - (u_char *) codes->elts);
        (void) start;
        return rc;
    }

    // Call it once per program, since it appends the null word and codes added later would not be
    // reached. The value stack is local, so read the status from the returned engine but leave its
    // sp alone.
    trv_http_script_engine_t run(trv_http_request_t *r)
    {
        uintptr_t *null = (uintptr_t *) trv_http_script_add_code(
            codes, sizeof(uintptr_t), NULL);
        *null = 0;

        trv_http_script_engine_t e{};
        trv_http_variable_value_t stack[10]{};
        e.ip = (u_char *) codes->elts;
        e.sp = stack;
        e.quote = 1;
        e.log = 1;
        e.request = r;
        // The limit of 100 steps ends the test if a wrong jump makes the program loop.
        for (int guard = 0; *(uintptr_t *) e.ip && guard < 100; guard++) {
            (*(trv_http_script_code_pt *) e.ip)(&e);
        }
        return e;
    }
};

// With add_args the request's "b=2" is joined to new arguments by "&", or kept as it is when the
// replacement has no "?". Without add_args it is dropped, so "/only/$1" leaves empty arguments.
TEST_F(Rewrite, InternalRewritesWithAndWithoutLengths)
{
    struct Case {
        bool keep_lengths;
        bool add_args;
        const char *replacement;
        const char *uri;
        const char *args;
    } cases[] = {
        {false, true, "/new/$1?a=1", "/new/p/q", "a=1&b=2"},
        {true, true, "/new/$1?a=$foo", "/new/p/q", "a=FOO&b=2"},
        {true, false, "/new/$1?a=$foo", "/new/p/q", "a=FOO"},
        {false, true, "/only/$1", "/only/p/q", "b=2"},
        {false, false, "/only/$1", "/only/p/q", ""},
    };

    // The rules are built after bind, so the pattern is compiled once up front just to have its
    // group counted in time.
    ASSERT_TRUE(regex("^/old/(.*)$") != nullptr);
    // Likewise for $foo, which some rules use: its index must exist before the request is sized.
    index("foo");
    ASSERT_TRUE(bind());

    for (const Case &k : cases) {
        // Each case runs its own program; otherwise the codes would follow the null word of the
        // last one.
        codes = nullptr;
        rule("^/old/(.*)$", k.replacement, false, k.keep_lengths, k.add_args);

        trv_http_request_t *r = request();
        set_str(&r->uri, "/old/p/q");
        set_str(&r->args, "b=2");

        trv_http_script_engine_t e = run(r);
        EXPECT_EQ(e.status, 0) << k.replacement;
        EXPECT_EQ(text(r->uri), k.uri) << k.replacement;
        EXPECT_EQ(text(r->args), k.args) << k.replacement;
        EXPECT_TRUE(r->internal);
        EXPECT_TRUE(r->uri_changed);
    }

    // Several cases log the same match line, hence at least one and not an exact count.
    EXPECT_GE(logged("\"^/old/(.*)$\" matches \"/old/p/q\""), 1);
    EXPECT_GE(logged("rewritten data: \"/new/p/q\", args: \"a=1&b=2\""), 1);
}

// A failed match must jump by the rule's next offset, past the replacement and the end code,
// straight to the null word. The URI and its changed flag stay as they were.
TEST_F(Rewrite, NoMatchSkipsTheRule)
{
    rule("^/old/(.*)$", "/new/$1", false, false);
    // Stands in for bind, which is not called here: one group needs (1 + 1) * 3 = 6 slots.
    cmcf->ncaptures = 6;
    trv_http_request_t *r = request();
    set_str(&r->uri, "/other");

    trv_http_script_engine_t e = run(r);
    EXPECT_EQ(e.status, 0);
    EXPECT_EQ(text(r->uri), "/other");
    EXPECT_FALSE(r->uri_changed);
    EXPECT_EQ(logged("\"^/old/(.*)$\" does not match \"/other\""), 1);
}

// Two redirect rules run in one program. The first does not stop it, so the second match has to
// replace the header the first one set.
TEST_F(Rewrite, RedirectDecodesOnceAndReplacesLocation)
{
    rule("^/r/(.*)$", "http://h/%41%2F$1", true, true);
    rule("^/r/(.*)$", "https://second/$1?x=1", true, false);
    cmcf->ncaptures = 6;

    trv_http_request_t *r = request();
    set_str(&r->uri, "/r/a b");
    set_str(&r->args, "q=1");
    // With this set, the space in the captured "a b" is written as "%20".
    r->quoted_uri = 1;

    trv_http_script_engine_t e = run(r);
    EXPECT_EQ(e.status, TRV_HTTP_MOVED_TEMPORARILY);

    // the first Location is disabled, the second stands
    auto *h = (trv_table_elt_t *) r->headers_out.headers.part.elts;
    // Both headers fit the first part, which request sized for two, so indexing h is valid.
    ASSERT_EQ(r->headers_out.headers.part.nelts, 2u);
    // A zero hash marks a header as not to be sent; it stays in the list.
    EXPECT_EQ(h[0].hash, 0u);
    // "%2F" gives a byte the redirect decoding takes, "%20" one it keeps
    EXPECT_EQ(text(h[0].value), "http://h/A/a%20b?q=1");
    EXPECT_EQ(h[1].hash, 1u);
    EXPECT_EQ(r->headers_out.location, &h[1]);
    // Here the replacement brings its own "?", so "q=1" is attached with "&" instead.
    EXPECT_EQ(text(h[1].value), "https://second/a%20b?x=1&q=1");
    EXPECT_EQ(logged("rewritten redirect: \"http://h/A/a%20b?q=1\""), 1);
}

// The variable grows between the length pass and the value pass. Counted with one byte,
// "/$grow/$1" needs 1 + 1 + 1 + 3 = 6; written with two, it needs 7, and the copy that does not
// fit must stop the program.
TEST_F(Rewrite, OverflowStopsWithServerError)
{
    trv_str_t name = str("grow");
    trv_http_variable_t *v =
        trv_http_add_variable(&cf, &name, TRV_HTTP_VAR_NOCACHEABLE);
    v->get_handler = grow_get;
    // The counter is a global, so it is reset to make the first read one byte long.
    g_grow = 0;

    // Keeping the lengths is essential, as the test needs a length pass to read the variable
    // first.
    rule("^/(.*)$", "/$grow/$1", false, true);
    ASSERT_TRUE(bind());

    trv_http_request_t *r = request();
    set_str(&r->uri, "/abc");

    trv_http_script_engine_t e = run(r);
    EXPECT_EQ(e.status, TRV_HTTP_INTERNAL_SERVER_ERROR);
    EXPECT_EQ(logged("no buffer space in script copy"), 1);
    // The URI is replaced only by a finished result, so a failed rewrite leaves the old one.
    EXPECT_EQ(text(r->uri), "/abc");
}

// Puts together by hand the program for assigning "x$foo" to a variable: a complex value code, the
// value codes, an end code and a set code, in that order.
TEST_F(Rewrite, ConditionsAndAssignments)
{
    trv_int_t target = index("target");
    trv_str_t tname = str("target");
    // Gives the target a getter, so it counts as defined when bind checks the indexed names. It
    // finds nothing, so the text read at the end must come from the assignment.
    trv_http_add_variable(&cf, &tname, TRV_HTTP_VAR_CHANGEABLE)->get_handler =
        trv_http_variable_not_found;

    // complex value "x$foo" pushed, then stored into $target
    Compiled cv = compile("x$foo");
    ASSERT_TRUE(cv.ok);
    ASSERT_TRUE(bind());

    auto *cc =
        (trv_http_script_complex_value_code_t *) trv_http_script_start_code(
            pool, &codes, sizeof(trv_http_script_complex_value_code_t));
    // Filled in before the next code is added, because that can move the array and NULL is passed
    // for the pointer to correct.
    cc->code = trv_http_script_complex_value_code;
    cc->lengths = cv.lengths;

    // the value codes without their null word, then the end code
    size_t vlen = cv.values->nelts - sizeof(uintptr_t);
    u_char *p = (u_char *) trv_http_script_add_code(codes, vlen, NULL);
    // A plain byte copy works because the literals lie inside the array, next to their codes.
    memcpy(p, cv.values->elts, vlen);
    auto *ce = (uintptr_t *) trv_http_script_add_code(codes, 8, NULL);
    *ce = (uintptr_t) trv_http_script_complex_value_end_code;

    // Takes the finished value off the stack and stores it under the index.
    auto *sv = (trv_http_script_var_code_t *) trv_http_script_add_code(
        codes, sizeof(trv_http_script_var_code_t), NULL);
    sv->code = trv_http_script_set_var_code;
    sv->index = target;

    trv_http_request_t *r = request();
    run(r);
    EXPECT_EQ(text(trv_http_get_indexed_variable(r, target)), "xFOO");
}

// Calls single codes directly, each with a small hand-made stack. The sp field points one past the
// top value, so an operand lies at sp - 1.
TEST_F(Script, IfEqualAndValueCodes)
{
    ASSERT_TRUE(bind());
    trv_http_request_t *r = request();

    struct IfCase {
        const char *value;
        bool taken;
    } ifs[] = {
        {"0", false}, {"", false}, {"00", true}, {"1", true}, {"false", true}};

    for (const IfCase &k : ifs) {
        // The 1000 is just a jump distance that is easy to recognise. The code runs once and
        // nothing reads the address it yields.
        trv_http_script_if_code_t code{trv_http_script_if_code, 1000, NULL};
        trv_http_variable_value_t stack[2]{};
        stack[0].len = strlen(k.value);
        stack[0].data = (u_char *) k.value;
        trv_http_script_engine_t e{};
        e.ip = (u_char *) &code;
        e.sp = &stack[1];
        e.request = r;
        trv_http_script_if_code(&e);
        // A true value goes on with the code right behind, and a false one jumps. Empty and a lone
        // "0" are false, while "00" is true.
        EXPECT_EQ(e.ip - (u_char *) &code, k.taken ? (long) sizeof(code) : 1000)
            << k.value;
        // The operand is popped whichever way the branch goes.
        EXPECT_EQ(e.sp, &stack[0]);
    }

    struct EqCase {
        const char *a;
        const char *b;
        bool equal;
    } eqs[] = {{"abc", "abc", true},
               {"abc", "abd", false},
               {"ab", "abc", false},
               {"", "", true}};

    for (const EqCase &k : eqs) {
        for (int neg = 0; neg < 2; neg++) {
            trv_http_variable_value_t stack[2]{};
            stack[0].len = strlen(k.a);
            stack[0].data = (u_char *) k.a;
            stack[1].len = strlen(k.b);
            stack[1].data = (u_char *) k.b;
            // A comparison is one word long and is called directly here, so a zero word is enough
            // for ip to point at.
            uintptr_t code = 0;
            trv_http_script_engine_t e{};
            e.ip = (u_char *) &code;
            e.sp = &stack[2];
            e.request = r;
            if (neg) {
                trv_http_script_not_equal_code(&e);
            } else {
                trv_http_script_equal_code(&e);
            }
            // Two operands go and one result comes, written over the first operand.
            EXPECT_EQ(e.sp, &stack[1]);
            // The result is "1" or empty, the form the if code takes. The unequal code must give
            // the opposite for each pair.
            EXPECT_EQ(text(&stack[0]), (k.equal != (bool) neg) ? "1" : "")
                << k.a << " " << k.b << " " << neg;
        }
    }

    trv_http_script_value_code_t vc{trv_http_script_value_code, 7, 3,
                                    (uintptr_t) "abc"};
    trv_http_variable_value_t stack[1]{};
    trv_http_script_engine_t e{};
    e.ip = (u_char *) &vc;
    e.sp = stack;
    e.request = r;
    trv_http_script_value_code(&e);
    EXPECT_EQ(text(&stack[0]), "abc");
    EXPECT_EQ(e.sp, &stack[1]);
    EXPECT_EQ(e.ip - (u_char *) &vc, (long) sizeof(vc));
}

// In test mode the subject is the top of the stack and the outcome overwrites it, so sp does not
// move. A negative test swaps "1" and empty.
TEST_F(Script, RegexTestPushesTheOutcome)
{
    trv_http_regex_t *re = regex("^a+$");
    ASSERT_NE(re, nullptr);
    ASSERT_TRUE(bind());
    trv_http_request_t *r = request();

    struct Case {
        const char *subject;
        bool negative;
        const char *pushed;
    } cases[] = {{"aaa", false, "1"},
                 {"aab", false, ""},
                 {"aaa", true, ""},
                 {"aab", true, "1"}};

    for (const Case &k : cases) {
        trv_http_script_regex_code_t code{};
        code.code = trv_http_script_regex_start_code;
        code.regex = re;
        code.test = 1;
        code.negative_test = k.negative;
        code.name = re->name;
        trv_http_variable_value_t stack[2]{};
        stack[0].len = strlen(k.subject);
        stack[0].data = (u_char *) k.subject;
        trv_http_script_engine_t e{};
        e.ip = (u_char *) &code;
        e.sp = &stack[1];
        e.request = r;
        trv_http_script_regex_start_code(&e);
        EXPECT_EQ(e.sp, &stack[1]);
        EXPECT_EQ(text(&stack[0]), k.pushed) << k.subject << k.negative;
        // Even a failed match steps to the next code here, since the branch is left to an if code
        // reading the outcome.
        EXPECT_EQ(e.ip - (u_char *) &code, (long) sizeof(code));
    }
}

TEST_F(Script, FileTests)
{
    // An array and not a pointer to a literal, because mkdtemp writes the real name into it.
    char dir[] = "/tmp/trv_script_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string d = dir;
    ASSERT_EQ(mkdir((d + "/sub").c_str(), 0700), 0);
    FILE *f = fopen((d + "/file").c_str(), "w");
    ASSERT_NE(f, nullptr);
    fclose(f);

    ASSERT_TRUE(bind());
    trv_http_request_t *r = request();

    // For a missing path each plain test is false and each negated one true, including the case
    // where the parent directory is missing as well.
    struct Case {
        std::string path;
        trv_uint_t op;
        bool result;
    } cases[] = {
        {d + "/file", trv_http_script_file_plain, true},
        {d + "/file", trv_http_script_file_not_plain, false},
        {d + "/file", trv_http_script_file_dir, false},
        {d + "/file", trv_http_script_file_exists, true},
        {d + "/sub", trv_http_script_file_dir, true},
        {d + "/sub", trv_http_script_file_plain, false},
        {d + "/sub", trv_http_script_file_not_exists, false},
        {d + "/none/file", trv_http_script_file_plain, false},
        {d + "/none/file", trv_http_script_file_not_plain, true},
        {d + "/none/file", trv_http_script_file_dir, false},
        {d + "/none/file", trv_http_script_file_not_dir, true},
        {d + "/none/file", trv_http_script_file_exists, false},
        {d + "/none/file", trv_http_script_file_not_exists, true},
        {d + "/none/file", trv_http_script_file_exec, false},
        {d + "/none/file", trv_http_script_file_not_exec, true},
    };

    // Clears what was logged so far, so that the check after the loop covers the file tests alone.
    lines.clear();

    for (const Case &k : cases) {
        trv_http_script_file_code_t code{trv_http_script_file_code, k.op};
        trv_http_variable_value_t stack[1]{};
        trv_str_t path = str(k.path);
        stack[0].len = path.len + 1; // the NUL belongs to the value
        stack[0].data = path.data;
        trv_http_script_engine_t e{};
        e.ip = (u_char *) &code;
        e.sp = &stack[1];
        e.request = r;
        trv_http_script_file_code(&e);
        EXPECT_EQ(e.status, 0);
        EXPECT_EQ(text(&stack[0]), k.result ? "1" : "")
            << k.path << " op " << k.op;
    }

    // A missing file is a normal answer to these tests, so it must not leave an error in the log.
    EXPECT_TRUE(lines.empty());

    std::string cmd = "rm -rf '" + d + "'";
    EXPECT_EQ(system(cmd.c_str()), 0);
}

// a set handler that records what it was given
std::string g_set_value;

// Joins the value and the data word with "/", so one comparison checks both.
void
record_set(trv_http_request_t *, trv_http_variable_value_t *v, uintptr_t data)
{
    g_set_value =
        std::string((char *) v->data, v->len) + "/" + std::to_string(data);
}

// Pushes two variables and then pops them one at a time through a set handler, which shows the
// last-in, first-out order.
TEST_F(Script, VariableAndSetHandlerCodes)
{
    trv_int_t ifoo = index("foo");
    trv_int_t imiss = index("missing");
    ASSERT_TRUE(bind());
    trv_http_request_t *r = request();

    trv_http_variable_value_t stack[3]{};
    // The two codes are adjacent in the array, so the first call moves ip onto the second.
    trv_http_script_var_code_t vars[2] = {
        {trv_http_script_var_code, (uintptr_t) ifoo},
        {trv_http_script_var_code, (uintptr_t) imiss}};
    trv_http_script_engine_t e{};
    e.ip = (u_char *) vars;
    e.sp = stack;
    e.request = r;
    trv_http_script_var_code(&e);
    trv_http_script_var_code(&e);
    EXPECT_EQ(text(&stack[0]), "FOO");
    EXPECT_EQ(text(&stack[1]), ""); // missing pushes the empty value
    EXPECT_TRUE(stack[1].valid);

    trv_http_script_var_handler_code_t h{trv_http_script_var_set_handler_code,
                                         record_set, 42};
    e.ip = (u_char *) &h;
    trv_http_script_var_set_handler_code(&e);
    EXPECT_EQ(e.sp, &stack[1]);
    // The empty value of "missing" was on top, which leaves just the separator and the data word.
    EXPECT_EQ(g_set_value, "/42");
    // The first call moved ip past the code, so it is set back to run the same code again, now on
    // "FOO".
    e.ip = (u_char *) &h;
    trv_http_script_var_set_handler_code(&e);
    EXPECT_EQ(g_set_value, "FOO/42");
}

} // namespace
