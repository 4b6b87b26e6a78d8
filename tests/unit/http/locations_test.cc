// The location tree and its lookup, and the layout of the phase engine: a
// real http block is parsed, then URIs are looked up in a server's tree.

#include "trv_config.h"
#include "trv_core.h"
#include "trv_http.h"

#include <gtest/gtest.h>

#include "location_fixture.h"

#include <algorithm>

namespace {

using namespace loc_fixture;

using HttpLocations = HttpLocationFixture;

// a prefix match whose nested lookup found nothing more ends as DECLINED
// with the prefix location selected
constexpr trv_int_t PREFIX = TRV_DECLINED;

// One lookup: the URI, the expected return code, and the name in find's spelling, which is "="
// before an exact name, the pattern of an expression, or "(server)".
struct Case {
    const char *uri;
    trv_int_t rc;
    const char *name;
};

TEST_F(HttpLocations, LookupChoosesByKindAndLength)
{
    // The raw string lets the backslashes reach the configuration parser unchanged, so "\.php$"
    // arrives there as written.
    ASSERT_TRUE(load_locations(R"(
        location / { }
        location /a/ { }
        location /a/long/ { }
        location ^~ /b/ { }
        location = /e { }
        location /e { }
        location ~ \.php$ { }
        location ~* ^/c/(x|y) { }
        location /zz { }
        location = / { }
        location = /e.php { }
    )")) << logged_;

    // Several rows are near misses. "/c/x.php" fits both expressions and goes to the one written
    // first; "/zzz" matches "/zz" because a prefix need not end at a slash; "/z" is one byte too
    // short for it and falls back to "/".
    const Case cases[] = {
        // an exact name and a prefix of the same name
        {"/e", TRV_OK, "=/e"},
        {"/E", TRV_OK, "=/e"},
        // an exact name wins over an expression that matches too
        {"/E.PHP", TRV_OK, "=/e.php"},
        {"/ex", PREFIX, "/e"},
        {"/", TRV_OK, "=/"},
        // the longest prefix wins; a regex wins over a prefix without ^~
        {"/a/x", PREFIX, "/a/"},
        {"/A/y", PREFIX, "/a/"},
        {"/a/long/q", PREFIX, "/a/long/"},
        {"/a/x.php", TRV_OK, "\\.php$"},
        {"/a/long/x.PHP", TRV_OK, "\\.php$"},
        {"/b/x.php", PREFIX, "/b/"},
        {"/B/x.php", PREFIX, "/b/"},
        // expressions are caseless, with or without "*", in order
        {"/c/x.php", TRV_OK, "\\.php$"},
        {"/C/Y", TRV_OK, "^/c/(x|y)"},
        {"/zzz", PREFIX, "/zz"},
        {"/z", PREFIX, "/"},
        {"/q", PREFIX, "/"},
        // "/" sorts before every other byte; neighbours are still found
        {"/a", PREFIX, "/"},
        {"/a-", PREFIX, "/"},
    };

    for (const Case &c : cases) {
        Found f = find(c.uri);
        EXPECT_EQ(f.rc, c.rc) << c.uri;
        EXPECT_EQ(f.name, c.name) << c.uri;
    }
}

TEST_F(HttpLocations, NoMatchKeepsTheServerLevel)
{
    // There is no "location /" here, so a URI can miss everything and keep the server's
    // configuration.
    ASSERT_TRUE(load_locations("location /a/ { }\nlocation = /b { }\n"))
        << logged_;

    Found f = find("/c");
    EXPECT_EQ(f.rc, TRV_DECLINED);
    EXPECT_EQ(f.name, "(server)");

    // An exact location does not act as a prefix: "/bb" begins with "/b" and still finds nothing.
    f = find("/bb");
    EXPECT_EQ(f.rc, TRV_DECLINED);
}

TEST_F(HttpLocations, NestedLocations)
{
    ASSERT_TRUE(load_locations(R"(
        location /n/ {
            location /n/in/ { }
            location ~ \.txt$ { }
            location = /n/exact { }
        }
        location ^~ /s/ {
            location ~ \.txt$ { }
        }
        location ~ ^/r/ {
            location ^/r/x { }
        }
    )")) << logged_;

    // An expression beside a nested prefix is still tried: "/n/in/x.txt" first selects "/n/in/",
    // then the ".txt" expression inside "/n/" takes over and the answer becomes TRV_OK.
    const Case cases[] = {
        {"/n/in/x", PREFIX, "/n/in/"},
        {"/n/exact", TRV_OK, "=/n/exact"},
        {"/n/in/x.txt", TRV_OK, "\\.txt$"},
        {"/n/x", PREFIX, "/n/"},
        // noregex still looks at its own nested expressions
        {"/s/x.txt", TRV_OK, "\\.txt$"},
        // prefixes inside an expression location are never found
        {"/r/x", TRV_OK, "^/r/"},
    };

    for (const Case &c : cases) {
        Found f = find(c.uri);
        EXPECT_EQ(f.rc, c.rc) << c.uri;
        EXPECT_EQ(f.name, c.name) << c.uri;
    }
}

TEST_F(HttpLocations, AutoRedirectOnlyForThePassLocations)
{
    ASSERT_TRUE(load_locations(R"(
        location /app/ { test_pass; }
        location /plain/ { }
        location = /both/ { test_pass; }
        location /both/ { }
    )")) << logged_;

    // The redirect needs the URI to be the name without its last slash: "/app" qualifies, "/ap" is
    // shorter still and does not. For "/both" the exact location is reported, as the prefix of the
    // same name has no pass.
    const Case cases[] = {
        {"/app", TRV_DONE, "/app/"},    {"/APP", TRV_DONE, "/app/"},
        {"/app/", PREFIX, "/app/"},     {"/plain", TRV_DECLINED, "(server)"},
        {"/both", TRV_DONE, "=/both/"}, {"/ap", TRV_DECLINED, "(server)"},
    };

    for (const Case &c : cases) {
        Found f = find(c.uri);
        EXPECT_EQ(f.rc, c.rc) << c.uri;
        EXPECT_EQ(f.name, c.name) << c.uri;
    }
}

TEST_F(HttpLocations, NamedPredicateAndNamelessAreKeptApart)
{
    ASSERT_TRUE(load_locations(R"(
        location @zeta { }
        location @alpha { }
        location /p/ { }
        location $http_x_debug { }
        location ~ ^/p/r { }
    )")) << logged_;

    // Named locations are stored sorted by name, with a NULL after the last: "@zeta" is written
    // first but comes second.
    trv_http_core_loc_conf_t **named = server()->named_locations;
    ASSERT_NE(named, nullptr);
    ASSERT_NE(named[0], nullptr);
    ASSERT_NE(named[1], nullptr);
    EXPECT_EQ(std::string((char *) named[0]->name.data, named[0]->name.len),
              "@alpha");
    EXPECT_EQ(std::string((char *) named[1]->name.data, named[1]->name.len),
              "@zeta");
    EXPECT_EQ(named[2], nullptr);

    // named locations are never found by a URI
    Found f = find("@alpha");
    EXPECT_EQ(f.rc, TRV_DECLINED);

    // the predicate applies when no exact, regex or noregex prefix did
    f = find("/p/x");
    EXPECT_EQ(f.rc, PREFIX);
    EXPECT_EQ(f.name, "/p/");
    f = find("/p/r");
    EXPECT_EQ(f.name, "^/p/r");

    // a predicate is true unless its value is empty or "0"
    const struct {
        const char *value;
        const char *name;
    } values[] = {{"1", "$http_x_debug"},
                  {"yes", "$http_x_debug"},
                  {"0", "(server)"},
                  {"", "(server)"},
                  {nullptr, "(server)"}};
    // "/q" fits no other location of this server, so the header's value alone decides between the
    // predicate and the server level.
    for (auto &v : values) {
        f = find("/q", v.value);
        EXPECT_EQ(f.name, v.name) << (v.value ? v.value : "(absent)");
    }
    // With the header set, the predicate beats the plain prefix that "/p/x" got above, but it
    // still loses to an expression.
    EXPECT_EQ(find("/p/x", "1").name, "$http_x_debug");
    EXPECT_EQ(find("/p/r", "1").name, "^/p/r");
}

// The duplicates show that names are compared without case and that "=/d" reads the same as "=
// /d". Those messages are matched only up to "in ", as the path after it changes with each run's
// directory.
TEST_F(HttpLocations, ConfigurationErrorsNameTheirPlace)
{
    struct Bad {
        const char *body;
        const char *message;
    } cases[] = {
        {"location /d/ { }\nlocation /D/ { }\n",
         "duplicate location \"/D/\" in "},
        {"location = /d { }\nlocation =/d { }\n",
         "duplicate location \"/d\" in "},
        {"location /o/ { location /x/ { } }\n",
         "location \"/x/\" is outside location \"/o/\""},
        {"location /o/ { location @n { } }\n",
         "named location \"@n\" can be on the server level only"},
        {"location = /o { location /o/x { } }\n",
         "location \"/o/x\" cannot be inside the exact location \"/o\""},
        {"location @n { location /x { } }\n",
         "location \"/x\" cannot be inside the named location \"@n\""},
        {"location ~~ /x { }\n", "invalid location modifier \"~~\""},
    };

    for (const Bad &b : cases) {
        // Without this, a message left by an earlier body could satisfy the search for this one.
        logged_.clear();
        EXPECT_FALSE(load_locations(b.body)) << b.body;
        EXPECT_NE(logged_.find(b.message), std::string::npos)
            << b.body << logged_;
        // Empties the http module's slot, so that the next body is parsed into a cycle that looks
        // as it did after SetUp.
        cycle_->conf_ctx[trv_http_module.index] = NULL;
    }
}

TEST_F(HttpLocations, DuplicateNamesTheSecondFileAndLine)
{
    EXPECT_FALSE(load_locations("location /d/ { }\n\nlocation /d/ { }\n"));
    EXPECT_NE(
        logged_.find("duplicate location \"/d/\" in " + dir_ + "/test.conf:6"),
        std::string::npos)
        << logged_;
}

TEST_F(HttpLocations, ManyLocationsStayBalancedAndFindable)
{
    // Numbers give names that are close to each other and not in byte order: "/p10/" sorts before
    // "/p2/", and "/e1" is the beginning of "/e10".
    std::string body;
    for (int i = 0; i < 300; i++) {
        body += "location /p" + std::to_string(i) + "/ { }\n";
        body += "location = /e" + std::to_string(i) + " { }\n";
    }
    ASSERT_TRUE(load_locations(body)) << logged_;

    // Every seventh number is looked up, 43 of the 300, in both the prefix and the exact family.
    for (int i = 0; i < 300; i += 7) {
        Found f = find("/p" + std::to_string(i) + "/x");
        EXPECT_EQ(f.rc, PREFIX);
        EXPECT_EQ(f.name, "/p" + std::to_string(i) + "/");
        f = find("/e" + std::to_string(i));
        EXPECT_EQ(f.rc, TRV_OK);
        EXPECT_EQ(f.name, "=/e" + std::to_string(i));
    }
}

// the engine's layout: FIND_CONFIG once, POST_REWRITE and POST_ACCESS only
// with handlers before them, the last registered handler first
TEST_F(HttpLocations, PhaseEngineLayout)
{
    // This has to stand before load, as the handlers are collected while the http block is being
    // finished. The two access and the two content entries show the reversal within a phase.
    g_register = {{TRV_HTTP_POST_READ_PHASE, h1}, {TRV_HTTP_REWRITE_PHASE, h1},
                  {TRV_HTTP_ACCESS_PHASE, h1},    {TRV_HTTP_ACCESS_PHASE, h2},
                  {TRV_HTTP_CONTENT_PHASE, h1},   {TRV_HTTP_CONTENT_PHASE, h3}};
    ASSERT_TRUE(load("http { }\n")) << logged_;

    trv_http_phase_engine_t *pe = &cmcf()->phase_engine;
    trv_http_phase_handler_t *ph = pe->handlers;

    // next is an index into the same array. The access handlers start at 4, there are two of them
    // and one post-access entry follows, so theirs is 4 + 2 + 1 = 7, the first content entry.
    // Post-rewrite points back to 1, where the location is looked up again.
    struct Entry {
        trv_http_phase_handler_pt checker;
        trv_http_handler_pt handler;
        trv_uint_t next;
    } want[] = {
        {trv_http_core_generic_phase, h1, 1},       // 0 post read
        {trv_http_core_find_config_phase, NULL, 0}, // 1
        {trv_http_core_rewrite_phase, h1, 3},       // 2 rewrite
        {trv_http_core_post_rewrite_phase, NULL, 1},
        {trv_http_core_access_phase, h2, 7},        // 4
        {trv_http_core_access_phase, h1, 7},        // 5
        {trv_http_core_post_access_phase, NULL, 7}, // 6
        {trv_http_core_content_phase, h3, 9},       // 7
        {trv_http_core_content_phase, h1, 9},       // 8
    };

    for (size_t i = 0; i < std::size(want); i++) {
        EXPECT_EQ(ph[i].checker, want[i].checker) << i;
        EXPECT_EQ(ph[i].handler, want[i].handler) << i;
        EXPECT_EQ(ph[i].next, want[i].next) << i;
    }
    // An entry with a null checker ends the array.
    EXPECT_EQ(ph[std::size(want)].checker, nullptr);
    // No server rewrite handler is registered, so this index falls on the entry that follows the
    // empty phase, FIND_CONFIG at 1.
    EXPECT_EQ(pe->server_rewrite_index, 1u);
    EXPECT_EQ(pe->location_rewrite_index, 2u);
}

TEST_F(HttpLocations, PhaseEngineWithoutHandlersStillEndsInContent)
{
    ASSERT_TRUE(load("http { }\n")) << logged_;

    trv_http_phase_handler_t *ph = cmcf()->phase_engine.handlers;

    // Just two entries remain. The content entry is there with a null handler although nothing was
    // registered, and both rewrite indexes point at the entry after their empty phase, 0 and 1.
    EXPECT_EQ(ph[0].checker, trv_http_core_find_config_phase);
    EXPECT_EQ(ph[1].checker, trv_http_core_content_phase);
    EXPECT_EQ(ph[1].handler, nullptr);
    EXPECT_EQ(ph[2].checker, nullptr);
    EXPECT_EQ(cmcf()->phase_engine.server_rewrite_index, 0u);
    EXPECT_EQ(cmcf()->phase_engine.location_rewrite_index, 1u);
}

} // namespace

namespace {

// The tree against a plain reading of the rules, on random names over a
// small alphabet (so that names share prefixes, differ in case and meet
// "/"): an equal exact name wins, then a "^~" longest prefix, then the
// first matching expression, then the longest prefix.
struct ModelLocation {
    // Kept in the case it was written in, since that is what find reports. For SUFFIX it is the
    // bare ending, such as ".ab", without the pattern's backslash and "$".
    std::string name;
    // The order matters: the random test turns a number from 0 to 3 straight into a kind.
    enum { EXACT, PREFIX, NOREGEX, SUFFIX } kind;
};

std::string
lower(std::string s)
{
    // tolower is undefined for negative values other than EOF, and a plain char may be negative,
    // hence the cast to unsigned char.
    for (char &ch : s) {
        ch = (char) tolower((unsigned char) ch);
    }
    return s;
}

// Goes through the list in order, without any tree, and returns the name in the spelling that find
// gives once the test has removed a pattern's backslash.
std::string
model_find(const std::vector<ModelLocation> &locs, const std::string &uri)
{
    std::string luri = lower(uri);
    const ModelLocation *best = nullptr;

    for (const ModelLocation &l : locs) {
        // An equal exact name returns at once, even if a prefix was remembered before it.
        if (l.kind == ModelLocation::EXACT && lower(l.name) == luri) {
            return "=" + l.name;
        }
        // A URI shorter than the name compares unequal, so no length check is needed. Two matching
        // names of one length would be equal without case, and the test does not generate such a
        // pair.
        if ((l.kind == ModelLocation::PREFIX ||
             l.kind == ModelLocation::NOREGEX) &&
            luri.compare(0, l.name.size(), lower(l.name)) == 0 &&
            (best == nullptr || l.name.size() > best->name.size())) {
            best = &l;
        }
    }

    // Only the longest prefix counts: given "^~ /a" and "/a/b", the URI "/a/b.aa" remembers
    // "/a/b", so expressions are still tried.
    if (best && best->kind == ModelLocation::NOREGEX) {
        return best->name;
    }

    for (const ModelLocation &l : locs) {
        // The size test comes first because the subtraction is unsigned and would wrap for a URI
        // shorter than the ending. The first fitting entry wins, as in the configuration.
        if (l.kind == ModelLocation::SUFFIX && luri.size() >= l.name.size() &&
            luri.compare(luri.size() - l.name.size(), l.name.size(),
                         lower(l.name)) == 0) {
            return l.name + "$";
        }
    }

    return best ? best->name : "(server)";
}

class HttpLocationsRandom : public HttpLocationFixture,
                            public ::testing::WithParamInterface<unsigned> {};

// The seeds are fixed, so a failing run can be repeated with the same names and URIs.
INSTANTIATE_TEST_SUITE_P(Seeds, HttpLocationsRandom,
                         ::testing::Values(12345u, 777u, 2026u, 9u));

TEST_P(HttpLocationsRandom, RandomNamesAgreeWithAPlainReading)
{
    unsigned seed = GetParam();
    // A linear congruential generator: the unsigned product wraps by definition, and bits 16 to 30
    // are returned, giving 0 to 32767. It does not depend on the library's random functions, so a
    // seed means the same sequence everywhere unsigned has 32 bits.
    auto next = [&seed]() {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) & 0x7fff;
    };
    const char alphabet[] = {'a', 'b', 'A', '/', '.'};
    // Gives "/" and then 0 to max - 1 letters, so word(6) is 1 to 6 bytes long. The alphabet has
    // no terminating NUL, so its sizeof is the number of letters, 5.
    auto word = [&](size_t max) {
        std::string s = "/";
        size_t n = next() % max;
        for (size_t i = 0; i < n; i++) {
            s += alphabet[next() % sizeof(alphabet)];
        }
        return s;
    };

    std::vector<ModelLocation> locs;
    // Two lists, because "= /a" and "/a" may stand side by side, while "^~ /a" and "/a" count as
    // the same prefix.
    std::vector<std::string> seen_exact, seen_prefix;
    std::string body;

    for (int i = 0; i < 120; i++) {
        std::string name = word(6);
        int kind = (int) (next() % 4);

        // Endings may repeat: there are four of them, ".aa" to ".bb", and a repeated expression is
        // not a duplicate error; the earlier one wins in both the server and the model.
        if (kind == ModelLocation::SUFFIX) {
            std::string ext = "." + std::string(1, "ab"[next() % 2]) +
                              std::string(1, "ab"[next() % 2]);
            body += "location ~ \\" + ext + "$ { }\n";
            locs.push_back({ext, ModelLocation::SUFFIX});
            continue;
        }

        auto &seen = kind == ModelLocation::EXACT ? seen_exact : seen_prefix;
        // Names that differ only in case would make the parser reject the whole configuration, so
        // they are compared in lower case and skipped.
        if (std::find(seen.begin(), seen.end(), lower(name)) != seen.end()) {
            continue;
        }
        seen.push_back(lower(name));

        const char *mod = kind == ModelLocation::EXACT     ? "= "
                          : kind == ModelLocation::NOREGEX ? "^~ "
                                                           : "";
        body += "location " + std::string(mod) + "\"" + name + "\" { }\n";
        // Both the text and the model receive the location in the same step, so their orders
        // agree, which the choice among expressions depends on.
        locs.push_back({name, (decltype(ModelLocation::kind)) kind});
    }

    ASSERT_TRUE(load_locations(body)) << logged_;

    for (int i = 0; i < 3000; i++) {
        // Up to 9 bytes against names of at most 6, so that URIs can run on past a prefix.
        std::string uri = word(9);
        Found f = find(uri);
        std::string want = model_find(locs, uri);

        // an expression location carries its pattern as name
        if (f.name.size() > 1 && f.name[0] == '\\') {
            // The server's name for the ending ".ab" is "\.ab$" and the model's is ".ab$", so one
            // leading backslash is dropped before comparing.
            f.name = f.name.substr(1);
        }
        ASSERT_EQ(f.name, want) << uri;
    }
}

} // namespace
