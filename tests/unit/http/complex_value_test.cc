// Complex values: constants, evaluation, the path prefixes, sizes,
// predicates and the four directive setters.

#include "script_fixture.h"

namespace {

// The fixture declares six variables and gives the tests short ways to compile, set and evaluate
// values. A test first compiles its values against the open configuration, then calls bind(),
// which resolves the variable names, and only then makes a request and evaluates. compile() and
// set() therefore belong before bind(), and eval() after request(). The results live in the
// fixture's pool, so a compiled value stays usable until the test ends. The setters are called
// directly with a hand-made command, without the configuration parser around them.
struct ComplexValue : HttpScriptFixture {
    TestVar foo{"FOO", 0}, size{"12x", 0}, num{"64k", 0}, zero{"0", 0},
        one{"1", 0}, none{NULL, 0};

    // The names are declared after the base set-up and before the test body runs, so that bind()
    // finds $foo and the others.
    void SetUp() override
    {
        HttpScriptFixture::SetUp();
        declare("foo", &foo);
        declare("size", &size);
        declare("num", &num);
        declare("zero", &zero);
        declare("one", &one);
        declare("none", &none);
    }

    // Returns null when the text does not compile. The three flags are positional: zero byte,
    // prefix of the configuration directory, prefix of the root directory.
    trv_http_complex_value_t *compile(const std::string &source,
                                      bool zero_bit = false,
                                      bool conf_prefix = false,
                                      bool root_prefix = false)
    {
        auto *cv = trv_pcalloc_type<trv_http_complex_value_t>(pool);
        // The string header is in the pool rather than on the stack, so the pointer given to the
        // compiler stays good after this function returns.
        auto *value = (trv_str_t *) trv_palloc(pool, sizeof(trv_str_t));
        *value = str(source);
        // Value-initialised: fields not assigned below are zero.
        trv_http_compile_complex_value_t ccv{};
        ccv.cf = &cf;
        ccv.value = value;
        ccv.complex_value = cv;
        ccv.zero = zero_bit;
        ccv.conf_prefix = conf_prefix;
        ccv.root_prefix = root_prefix;
        if (trv_http_compile_complex_value(&ccv) != TRV_OK) {
            return nullptr;
        }
        return cv;
    }

    std::string eval(trv_http_request_t *r, trv_http_complex_value_t *cv)
    {
        trv_str_t out;
        // EXPECT rather than ASSERT, since ASSERT can only leave a function that returns void.
        EXPECT_EQ(trv_http_complex_value(r, cv, &out), TRV_OK);
        return text(out);
    }

    // a module configuration with one field of each kind the setters fill
    struct Conf {
        trv_http_complex_value_t *cv;
        trv_http_complex_value_t *zero_cv;
        trv_http_complex_value_t *size_cv;
        trv_array_t *predicates;
    };

    // words[0] is the directive's name and words[1] its first argument. The result is TRV_CONF_OK,
    // TRV_CONF_ERROR or a pointer to a message, and offset picks the field of Conf that the setter
    // fills.
    char *set(char *(*setter)(trv_conf_t *, trv_command_t *, void *),
              size_t offset, Conf *conf, const std::vector<std::string> &words)
    {
        trv_command_t cmd{};
        cmd.offset = offset;
        set_args(words);
        return setter(&cf, &cmd, conf);
    }
};

TEST_F(ComplexValue, ConstantIsReturnedAsStored)
{
    trv_http_complex_value_t *cv = compile("no references here");
    ASSERT_NE(cv, nullptr);
    // Null lengths mark a value without variables: there is nothing to run for each request.
    EXPECT_EQ(cv->lengths, nullptr);
    EXPECT_EQ(cv->flushes, nullptr);

    ASSERT_TRUE(bind());
    trv_http_request_t *r = request();

    trv_str_t out;
    ASSERT_EQ(trv_http_complex_value(r, cv, &out), TRV_OK);
    // The address is compared, not only the bytes: a constant is handed out without a copy, so
    // writing through the result would change the configuration's own text.
    EXPECT_EQ(out.data, cv->value.data);
    EXPECT_EQ(out.len, cv->value.len);
}

TEST_F(ComplexValue, EvaluatesMixedValues)
{
    struct Case {
        const char *source;
        const char *result;
        bool flushes;
    } cases[] = {
        {"$foo", "FOO", true},
        {"a${foo}b$none.", "aFOOb.", true},
        {"$1-$2", "ab-cd", false}, // captures only: no flush list
        {"$foo$1$args", "FOOabx=1", true},
    };

    trv_regex_compile_t rc{};
    rc.pattern = str("^(\\w+)/(\\w+)$");
    // The two groups supply $1 and $2: "ab/cd" gives "ab" and "cd".
    trv_http_regex_t *re = trv_http_regex_compile(&cf, &rc);
    ASSERT_NE(re, nullptr);

    // Filled in the order of cases, so cvs[i] belongs to cases[i] in the evaluation loop.
    std::vector<trv_http_complex_value_t *> cvs;
    for (const Case &k : cases) {
        cvs.push_back(compile(k.source));
        ASSERT_NE(cvs.back(), nullptr) << k.source;
        EXPECT_NE(cvs.back()->lengths, nullptr) << k.source;
        EXPECT_EQ(cvs.back()->flushes != nullptr, k.flushes) << k.source;
    }
    // One bind() after the whole table is compiled, as it resolves the names that the compiled
    // values refer to.
    ASSERT_TRUE(bind());

    trv_http_request_t *r = request();
    set_str(&r->args, "x=1");
    trv_str_t subject = str("ab/cd");
    // The match stores its captures in the request, so it has to come before any value with $1 or
    // $2 is evaluated.
    ASSERT_EQ(trv_http_regex_exec(r, re, &subject), TRV_OK);

    for (size_t i = 0; i < cvs.size(); i++) {
        // For the last row "$foo$1$args" joins "FOO", "ab" and "x=1" into "FOOabx=1". In the
        // second row $none has no value and adds nothing, which leaves "aFOOb.".
        EXPECT_EQ(eval(r, cvs[i]), cases[i].result) << cases[i].source;
    }

    // the flush list ends in all bits set and names the variables read
    trv_uint_t *f = cvs[1]->flushes;
    ASSERT_NE(f, nullptr);
    // "a${foo}b$none." reads two variables, so entries 0 and 1 are real indexes and entry 2 is the
    // end mark.
    EXPECT_NE(f[0], (trv_uint_t) -1);
    EXPECT_NE(f[1], (trv_uint_t) -1);
    EXPECT_EQ(f[2], (trv_uint_t) -1);
}

TEST_F(ComplexValue, NonCacheableVariablesAreReadAgain)
{
    trv_http_complex_value_t *cv = compile("[$args]");
    ASSERT_NE(cv, nullptr);
    ASSERT_TRUE(bind());

    trv_http_request_t *r = request();
    set_str(&r->args, "a=1");
    EXPECT_EQ(eval(r, cv), "[a=1]");
    // The new text is one byte longer than the old one, so a length kept from the first evaluation
    // would show as well as kept bytes.
    set_str(&r->args, "b=22");
    EXPECT_EQ(eval(r, cv), "[b=22]");
}

TEST_F(ComplexValue, ZeroIsCountedInTheLength)
{
    trv_http_complex_value_t *cv = compile("$foo", true);
    ASSERT_NE(cv, nullptr);
    ASSERT_TRUE(bind());

    trv_http_request_t *r = request();
    // The length is passed to the constructor because "FOO\0" as a plain C string would stop at
    // three bytes; the zero is the fourth.
    EXPECT_EQ(eval(r, cv), std::string("FOO\0", 4));
}

TEST_F(ComplexValue, PathPrefixes)
{
    // a relative text that begins with a letter is made absolute now
    trv_http_complex_value_t *now = compile("certs/$foo.pem", false, true);
    ASSERT_NE(now, nullptr);
    EXPECT_EQ(text(now->value), "/srv/tarvo/conf/certs/$foo.pem");

    // one that begins with a variable gets a run-time step
    trv_http_complex_value_t *later = compile("$foo/x", false, false, true);
    ASSERT_NE(later, nullptr);
    // The stored text has no prefix yet: whether $foo starts with an absolute path is known only
    // for a given request.
    EXPECT_EQ(text(later->value), "$foo/x");

    trv_http_complex_value_t *empty = compile("", false, false, true);
    ASSERT_NE(empty, nullptr);
    // An empty text counts as relative and becomes the prefix itself; with no variable in it, it
    // stays a constant.
    EXPECT_EQ(text(empty->value), "/srv/tarvo/");
    EXPECT_EQ(empty->lengths, nullptr);

    trv_http_complex_value_t *abs = compile("$args", false, true);
    ASSERT_NE(abs, nullptr);

    ASSERT_TRUE(bind());
    trv_http_request_t *r = request();

    EXPECT_EQ(eval(r, now), "/srv/tarvo/conf/certs/FOO.pem");
    EXPECT_EQ(eval(r, later), "/srv/tarvo/FOO/x");

    // a variable that is already absolute stays as it is
    set_str(&r->args, "C:/abs/path");
    // The drive letter makes the path absolute, so the run-time step adds nothing.
    EXPECT_EQ(eval(r, abs), "C:/abs/path");
    set_str(&r->args, "rel");
    // The same compiled value now gets the prefix, so the choice is made anew at each evaluation.
    EXPECT_EQ(eval(r, abs), "/srv/tarvo/conf/rel");
}

TEST_F(ComplexValue, CompileErrors)
{
    struct Case {
        const char *source;
        const char *message;
    } cases[] = {
        {"10$", "invalid variable name"},
        {"${abc", "the closing bracket in \"abc\" variable is missing"},
    };

    for (const Case &k : cases) {
        // Emptied for each case, so that the count of 1 below belongs to this case alone.
        lines.clear();
        EXPECT_EQ(compile(k.source), nullptr) << k.source;
        EXPECT_EQ(logged(k.message), 1) << k.source;
    }

    // an unknown name is found when the block binds its variables
    ASSERT_NE(compile("x$nosuch"), nullptr);
    // The compiler accepts any well-formed name; the failure appears here, which is why this check
    // is the last of the test.
    EXPECT_FALSE(bind());
    EXPECT_EQ(logged("unknown \"nosuch\" variable"), 1);
}

TEST_F(ComplexValue, Sizes)
{
    Conf conf{};
    conf.size_cv = (trv_http_complex_value_t *) TRV_CONF_UNSET_PTR;

    struct Case {
        const char *word;
        size_t size; // 0: refused
    } cases[] = {{"10k", 10240}, {"1m", 1048576}, {"512", 512}, {"abc", 0}};

    for (const Case &k : cases) {
        // Put back to unset in each round, or the value of the round before would have the next
        // one refused as a duplicate.
        conf.size_cv = (trv_http_complex_value_t *) TRV_CONF_UNSET_PTR;
        char *rv = set(trv_http_set_complex_value_size_slot,
                       offsetof(Conf, size_cv), &conf, {"limit_rate", k.word});
        if (k.size) {
            EXPECT_EQ(rv, TRV_CONF_OK) << k.word;
            // A constant size is parsed when the directive is read: "10k" is 10 * 1024 = 10240.
            EXPECT_EQ(conf.size_cv->u.size, k.size) << k.word;
        } else {
            // The result may be a marker instead of text, so both markers are ruled out before
            // EXPECT_STREQ reads it as a string.
            ASSERT_NE(rv, TRV_CONF_OK);
            ASSERT_NE(rv, TRV_CONF_ERROR);
            EXPECT_STREQ(rv, "invalid value");
        }
    }

    // a second one in the same place is refused
    EXPECT_STREQ(set(trv_http_set_complex_value_size_slot,
                     offsetof(Conf, size_cv), &conf, {"limit_rate", "1k"}),
                 "is duplicate");

    // Sizes from variables can be parsed only per request, so the bad one compiles without
    // complaint.
    trv_http_complex_value_t *bad = compile("$size");
    trv_http_complex_value_t *good = compile("$num");
    ASSERT_TRUE(bind());
    trv_http_request_t *r = request();

    // The last argument is the default: it is returned when there is no value at all, and also
    // when the text is not a size, which is logged too. "64k" gives 64 * 1024 = 65536.
    EXPECT_EQ(trv_http_complex_value_size(r, NULL, 7), 7u);
    EXPECT_EQ(trv_http_complex_value_size(r, good, 7), 65536u);
    EXPECT_EQ(trv_http_complex_value_size(r, bad, 7), 7u);
    EXPECT_EQ(logged("invalid size \"12x\""), 1);
}

TEST_F(ComplexValue, PlainAndZeroSetters)
{
    Conf conf{};
    // The plain setter takes null as not set, while the zero setter needs TRV_CONF_UNSET_PTR for
    // that.
    conf.cv = NULL;
    conf.zero_cv = (trv_http_complex_value_t *) TRV_CONF_UNSET_PTR;

    EXPECT_EQ(set(trv_http_set_complex_value_slot, offsetof(Conf, cv), &conf,
                  {"auth_basic", "realm $foo"}),
              TRV_CONF_OK);
    EXPECT_STREQ(set(trv_http_set_complex_value_slot, offsetof(Conf, cv), &conf,
                     {"auth_basic", "again"}),
                 "is duplicate");

    EXPECT_EQ(set(trv_http_set_complex_value_zero_slot, offsetof(Conf, zero_cv),
                  &conf, {"x_certificate", "$foo"}),
              TRV_CONF_OK);
    EXPECT_STREQ(set(trv_http_set_complex_value_zero_slot,
                     offsetof(Conf, zero_cv), &conf, {"x_certificate", "b"}),
                 "is duplicate");

    // the zero setter counts a null field as already set
    conf.zero_cv = NULL;
    EXPECT_STREQ(set(trv_http_set_complex_value_zero_slot,
                     offsetof(Conf, zero_cv), &conf, {"x_certificate", "b"}),
                 "is duplicate");

    // Cleared so that the call passes the duplicate check and reaches the compiler, which refuses
    // the open bracket.
    conf.cv = NULL;
    EXPECT_EQ(set(trv_http_set_complex_value_slot, offsetof(Conf, cv), &conf,
                  {"auth_basic", "${foo"}),
              TRV_CONF_ERROR);

    ASSERT_TRUE(bind());
}

TEST_F(ComplexValue, Predicates)
{
    Conf conf{};
    // The unset mark makes the first call create the array; the second call appends to it.
    conf.predicates = (trv_array_t *) TRV_CONF_UNSET_PTR;

    // two lines of two accumulate four predicates, without a duplicate check
    ASSERT_EQ(set(trv_http_set_predicate_slot, offsetof(Conf, predicates),
                  &conf, {"proxy_no_cache", "$zero", ""}),
              TRV_CONF_OK);
    ASSERT_EQ(set(trv_http_set_predicate_slot, offsetof(Conf, predicates),
                  &conf, {"proxy_no_cache", "$one", "$foo"}),
              TRV_CONF_OK);
    // Two arguments from each line; the directive's name is not counted.
    ASSERT_EQ(conf.predicates->nelts, 4u);

    // Only the empty text and exactly "0" are false; "00", " 0" and "false" are true.
    struct Truth {
        const char *value;
        bool truth;
    } truths[] = {{"", false},  {"0", false}, {"00", true},
                  {" 0", true}, {"1", true},  {"false", true}};

    std::vector<trv_http_complex_value_t *> single;
    for (const Truth &t : truths) {
        single.push_back(compile(t.value));
    }

    ASSERT_TRUE(bind());
    trv_http_request_t *r = request();

    // the first true one stops the test: $foo is never read
    EXPECT_EQ(trv_http_test_predicates(r, conf.predicates), TRV_DECLINED);
    // The values are "0", "" and "1": the third is true and ends the test before the fourth, $foo.
    EXPECT_EQ(foo.calls, 0);
    // This test declines at the first false value, here $zero, so the same list is declined by
    // both functions for opposite reasons.
    EXPECT_EQ(trv_http_test_required_predicates(r, conf.predicates),
              TRV_DECLINED);

    EXPECT_EQ(trv_http_test_predicates(r, NULL), TRV_OK);
    EXPECT_EQ(trv_http_test_required_predicates(r, NULL), TRV_OK);

    for (size_t i = 0; i < single.size(); i++) {
        // The array is built by hand around one compiled value; its elements are the values
        // themselves, not pointers to them, so elts can point straight at it.
        trv_array_t a;
        a.elts = single[i];
        a.nelts = 1;
        a.size = sizeof(trv_http_complex_value_t);
        a.nalloc = 1;
        a.pool = pool;
        EXPECT_EQ(trv_http_test_predicates(r, &a),
                  truths[i].truth ? TRV_DECLINED : TRV_OK)
            << "[" << truths[i].value << "]";
        EXPECT_EQ(trv_http_test_required_predicates(r, &a),
                  truths[i].truth ? TRV_OK : TRV_DECLINED)
            << "[" << truths[i].value << "]";
    }
}

} // namespace
