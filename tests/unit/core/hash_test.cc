// Static hashes: key functions, the builder and its messages, the keys
// collection with its duplicates and conflicts, and wildcard lookups.

#include "trv_config.h"
#include "trv_core.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Common ground for the hash tests: a log that records into lines, a pool for what is built and a
// temporary pool for key texts and build-time data. It also supplies builder settings, key arrays
// and lookups. Both pools live until TearDown, so keys and hashes made in a test stay usable to
// its end.
struct HashFixture : ::testing::Test {
    trv_log_t log{};
    trv_pool_t *pool = nullptr;
    trv_pool_t *temp_pool = nullptr;
    std::vector<std::string> lines;

    // values are pointers into this array: non-null and 4-byte aligned
    int values[64] = {};

    // The log takes a plain function pointer, so this is static and finds its fixture through
    // wdata.
    static void record(trv_log_t *log, trv_uint_t, u_char *buf, size_t len)
    {
        auto *self = (HashFixture *) log->wdata;
        self->lines.emplace_back((char *) buf, len);
    }

    void SetUp() override
    {
        // These globals are given a value only when nothing has set them yet, and before the first
        // pool is created, so that neither pools nor hashes work with a zero size.
        if (trv_pagesize == 0) {
            trv_pagesize = 4096;
        }
        if (trv_cacheline_size == 0) {
            trv_cacheline_size = 64;
        }
        log.log_level = TRV_LOG_DEBUG;
        log.writer = record;
        log.wdata = this;
        pool = trv_create_pool(16384, &log);
        temp_pool = trv_create_pool(16384, &log);
        ASSERT_NE(pool, nullptr);
        ASSERT_NE(temp_pool, nullptr);
    }

    void TearDown() override
    {
        trv_destroy_pool(temp_pool);
        trv_destroy_pool(pool);
    }

    // Returns an address that serves as a recognisable value; what it points to is never read. The
    // index must stay below 64, so callers with more names take it modulo 64.
    void *value(int i)
    {
        return &values[i];
    }

    // Counts the lines containing the text, not its occurrences, so a test can require that a
    // message was logged exactly once.
    int logged(const std::string &needle) const
    {
        int n = 0;
        for (const std::string &l : lines) {
            n += l.find(needle) != std::string::npos;
        }
        return n;
    }

    // Gives each key its own writable, NUL-terminated bytes. The builder and the collection may
    // then lower the name in place without touching the caller's string, and dns_cmp can compare
    // names without a length.
    u_char *copy(const std::string &s)
    {
        auto *p = (u_char *) trv_pnalloc(temp_pool, s.size() + 1);
        memcpy(p, s.data(), s.size());
        p[s.size()] = '\0';
        return p;
    }

    // Fills in the settings shared by the builds here. The name "test_hash" shows up in the
    // messages that the tests look for. hash may be null for a wildcard build, which hands its
    // result back through the same field.
    trv_hash_init_t hinit(trv_hash_t *hash, trv_uint_t max_size,
                          trv_uint_t bucket_size)
    {
        trv_hash_init_t h{};
        h.hash = hash;
        h.key = trv_hash_key_lc;
        h.max_size = max_size;
        h.bucket_size = bucket_size;
        h.name = (char *) "test_hash";
        h.pool = pool;
        h.temp_pool = temp_pool;
        return h;
    }

    std::vector<trv_hash_key_t> keys_of(const std::vector<std::string> &names)
    {
        std::vector<trv_hash_key_t> keys;
        for (size_t i = 0; i < names.size(); i++) {
            trv_hash_key_t k{};
            k.key.len = names[i].size();
            k.key.data = copy(names[i]);
            // Names are hashed as if lower-cased, so "Content-Type" lands in the bucket where a
            // lookup of "content-type" will search.
            k.key_hash = trv_hash_key_lc(k.key.data, k.key.len);
            k.value = value((int) (i % 64));
            keys.push_back(k);
        }
        return keys;
    }

    // Hashes the name as given, without folding case. A name with capitals gets a different key
    // and also fails the byte comparison, so callers pass lower-case names when they expect a
    // match.
    void *find(trv_hash_t *h, const std::string &name)
    {
        return trv_hash_find(h,
                             trv_hash_key((u_char *) name.data(), name.size()),
                             (u_char *) name.data(), name.size());
    }
};

TEST(HashKeyTest, KeyFunctions)
{
    u_char abc[] = "abc";
    u_char mixed[] = "AbC-Z09";
    u_char lower[] = "abc-z09";

    // Each step multiplies by 31 and adds the next byte: 97, then 97 * 31 + 98 = 3105, then 3105 *
    // 31 + 99 = 96354.
    EXPECT_EQ(trv_hash_key(abc, 3), (trv_uint_t) ((97 * 31 + 98) * 31 + 99));
    EXPECT_EQ(trv_hash_key(abc, 0), 0u);
    // Hashing with folding must equal plain hashing of the lowered text, or stored names could not
    // be found by lookups that use the plain function.
    EXPECT_EQ(trv_hash_key_lc(mixed, 7), trv_hash_key(lower, 7));

    u_char dst[8] = {};
    // The lowered copy and the hash come out of one pass. The function is given no room for a NUL;
    // the eighth, zeroed byte of dst ends the string for the comparison.
    EXPECT_EQ(trv_hash_strlow(dst, mixed, 7), trv_hash_key(lower, 7));
    EXPECT_STREQ((char *) dst, "abc-z09");

    // in place, and only ASCII letters fold
    u_char inplace[] = "X\xC4Y[";
    // "[" comes right after "Z" in ASCII and would change if the range test were off by one; the
    // byte 0xC4 is a letter in some encodings but must stay as it is.
    trv_hash_strlow(inplace, inplace, 4);
    EXPECT_STREQ((char *) inplace, "x\xC4y[");

    // a key wraps around in pointer-width arithmetic without trouble
    std::string long_name(200, 'z');
    // The same sum is done here in trv_uint_t, where overflow is defined to wrap, so 200
    // characters can be compared although the true number is far too large.
    trv_uint_t k = 0;
    for (char c : long_name) {
        k = k * 31 + (u_char) c;
    }
    EXPECT_EQ(trv_hash_key((u_char *) long_name.data(), long_name.size()), k);
}

using HashBuildTest = HashFixture;

TEST_F(HashBuildTest, ExactLookupsAndCaseSensitivity)
{
    // "accept" is a prefix of "accept-encoding" and the last name is empty, so a lookup must
    // compare lengths as well as bytes.
    std::vector<std::string> names = {"host", "Content-Type",    "accept",
                                      "x",    "accept-encoding", ""};
    auto keys = keys_of(names);
    trv_hash_t hash{};
    trv_hash_init_t h = hinit(&hash, 512, 64);

    ASSERT_EQ(trv_hash_init(&h, keys.data(), keys.size()), TRV_OK);
    EXPECT_TRUE(lines.empty());

    EXPECT_EQ(find(&hash, "host"), value(0));
    EXPECT_EQ(find(&hash, "content-type"), value(1)); // stored lower-cased
    EXPECT_EQ(find(&hash, "Content-Type"), nullptr);  // lookups are exact
    EXPECT_EQ(find(&hash, "accept"), value(2));
    EXPECT_EQ(find(&hash, "x"), value(3));
    EXPECT_EQ(find(&hash, "accept-encoding"), value(4));
    EXPECT_EQ(find(&hash, ""), value(5));
    // Beginnings of stored names must not match either.
    EXPECT_EQ(find(&hash, "acce"), nullptr);
    EXPECT_EQ(find(&hash, "hos"), nullptr);

    // every non-empty bucket starts on a cache line
    for (trv_uint_t i = 0; i < hash.size; i++) {
        if (hash.buckets[i]) {
            // Empty buckets are null pointers, so only the others have an address to check.
            EXPECT_EQ((uintptr_t) hash.buckets[i] % 64, 0u);
        }
    }
}

TEST_F(HashBuildTest, NamesDifferingInOneByteAreTold)
{
    // names of every length around the word sizes; a lookup carrying the
    // right key but one byte changed, at any place, finds nothing
    std::vector<std::string> names;
    for (size_t len = 1; len <= 25; len++) {
        std::string n;
        for (size_t i = 0; i < len; i++) {
            // The first letter shifts with the length and each next one moves 3 places on through
            // the alphabet. For length 1 this gives (7 + 0) % 26, an "h". The lengths all differ,
            // so no name occurs twice.
            n += (char) ('a' + (len * 7 + i * 3) % 26);
        }
        names.push_back(n);
    }
    auto keys = keys_of(names);
    trv_hash_t hash{};
    trv_hash_init_t h = hinit(&hash, 512, 256);
    ASSERT_EQ(trv_hash_init(&h, keys.data(), keys.size()), TRV_OK);

    for (size_t k = 0; k < names.size(); k++) {
        const std::string &n = names[k];
        trv_uint_t key = trv_hash_key((u_char *) n.data(), n.size());
        std::string copy = n;
        // The untouched name must be found first, or the misses below would prove nothing.
        ASSERT_EQ(
            trv_hash_find(&hash, key, (u_char *) copy.data(), copy.size()),
            value((int) (k % 64)))
            << n;
        for (size_t i = 0; i < n.size(); i++) {
            std::string m = n;
            // "z" goes back to "y" so that the changed byte is still a lower-case letter.
            m[i] = (char) (m[i] == 'z' ? 'y' : m[i] + 1);
            // The key of the original name is passed along with the changed bytes. The search
            // therefore reaches the right bucket, and only the comparison of the name itself can
            // reject it.
            EXPECT_EQ(trv_hash_find(&hash, key, (u_char *) m.data(), m.size()),
                      nullptr)
                << n << " changed at " << i;
        }
    }
}

TEST_F(HashBuildTest, KeysWithoutDataAreSkipped)
{
    auto keys = keys_of({"one", "two", "three"});
    // A null data pointer marks a key as absent. The builder passes over it without an error and
    // still stores the keys on either side.
    keys[1].key.data = nullptr;
    trv_hash_t hash{};
    trv_hash_init_t h = hinit(&hash, 64, 64);
    ASSERT_EQ(trv_hash_init(&h, keys.data(), keys.size()), TRV_OK);
    EXPECT_EQ(find(&hash, "one"), value(0));
    EXPECT_EQ(find(&hash, "two"), nullptr);
    EXPECT_EQ(find(&hash, "three"), value(2));
}

TEST_F(HashBuildTest, NoKeysGiveOneEmptyBucket)
{
    trv_hash_t hash{};
    trv_hash_init_t h = hinit(&hash, 100, 64);
    ASSERT_EQ(trv_hash_init(&h, nullptr, 0), TRV_OK);
    // The size is 1 and not 0, so a lookup that reduces its key by the size has a bucket to land
    // on, and it finds nothing there.
    EXPECT_EQ(hash.size, 1u);
    EXPECT_EQ(find(&hash, "anything"), nullptr);
    EXPECT_EQ(find(&hash, ""), nullptr);

    // even with a bucket size that could not hold a single name
    trv_hash_t tiny{};
    h = hinit(&tiny, 100, 16);
    ASSERT_EQ(trv_hash_init(&h, nullptr, 0), TRV_OK);
    EXPECT_EQ(find(&tiny, "x"), nullptr);
}

TEST_F(HashBuildTest, ManyNamesAllFound)
{
    struct Case {
        size_t count;
        trv_uint_t max_size, bucket_size;
    };
    const Case cases[] = {
        {1000, 4096, 128},
        {3000, 20000, 128}, // large and sparse: the search starts high
        {500, 512, 4096},
    };
    // Each round builds its own hash, with the log cleared first so that a message belongs to this
    // build.
    for (const Case &c : cases) {
        std::vector<std::string> names;
        for (size_t i = 0; i < c.count; i++) {
            // Numbers are multiples of 7919, which spreads the names and leaves "name-1.example"
            // unused for the miss checked at the end.
            names.push_back("name-" + std::to_string(i * 7919) + ".example");
        }
        auto keys = keys_of(names);
        trv_hash_t hash{};
        trv_hash_init_t h = hinit(&hash, c.max_size, c.bucket_size);
        lines.clear();
        ASSERT_EQ(trv_hash_init(&h, keys.data(), keys.size()), TRV_OK);
        EXPECT_EQ(logged("could not build"), 0) << c.count;
        // max_size is an upper limit; the builder may settle on fewer buckets.
        EXPECT_LE(hash.size, c.max_size);
        for (size_t i = 0; i < c.count; i++) {
            // Values repeat after 64 names, so this shows the right value for the index modulo 64.
            ASSERT_EQ(find(&hash, names[i]), value((int) (i % 64))) << names[i];
        }
        EXPECT_EQ(find(&hash, "name-1.example"), nullptr);
    }
}

TEST_F(HashBuildTest, SizeErrorsAreReported)
{
    // "abcdefghijklmnopqrstuvwxyz0123456789abcdefghijklmn": 50 bytes,
    // an element of 8 + 56 = 64 bytes
    const std::string name64 =
        "abcdefghijklmnopqrstuvwxyz0123456789abcdefghijklmn";

    struct Case {
        trv_uint_t max_size, bucket_size;
        std::string name;
        const char *message;
    };
    // The first two cases use the same input, once to check the severity and once the text. The
    // long name needs its 64-byte element plus 8 bytes at the end of the bucket, 72 in all, so 64
    // and even 71 are refused.
    const Case cases[] = {
        {0, 64, "a", "[emerg] "},
        {0, 64, "a",
         "could not build test_hash, you should increase "
         "test_hash_max_size: 0"},
        {512, 65473, "a",
         "could not build test_hash, too large test_hash_bucket_size: 65473"},
        {512, 64, name64,
         "could not build test_hash, you should increase "
         "test_hash_bucket_size: 64"},
        {512, 71, name64,
         "could not build test_hash, you should increase "
         "test_hash_bucket_size: 71"},
    };

    for (const Case &c : cases) {
        lines.clear();
        // A short name goes first, so the size check has to look at each key and not just the one
        // at the front.
        auto keys = keys_of({"x", c.name});
        trv_hash_t hash{};
        trv_hash_init_t h = hinit(&hash, c.max_size, c.bucket_size);
        EXPECT_EQ(trv_hash_init(&h, keys.data(), keys.size()), TRV_ERROR);
        EXPECT_EQ(logged(c.message), 1) << c.message;
        // The hash started zeroed, and a failed build must not leave buckets in it.
        EXPECT_EQ(hash.buckets, nullptr);
    }

    // 64 + 8 fits exactly
    lines.clear();
    auto keys = keys_of({name64});
    trv_hash_t hash{};
    trv_hash_init_t h = hinit(&hash, 512, 72);
    EXPECT_EQ(trv_hash_init(&h, keys.data(), keys.size()), TRV_OK);
    EXPECT_EQ(find(&hash, name64), value(0));
}

TEST_F(HashBuildTest, TooSmallMaxSizeWarnsOnceAndStillBuilds)
{
    std::vector<std::string> names;
    for (int i = 0; i < 40; i++) {
        names.push_back("header-name-" + std::to_string(i));
    }
    auto keys = keys_of(names);
    trv_hash_t hash{};
    // By the element sizes above, each of these names takes at least 24 bytes, so a 64-byte bucket
    // with its 8 bytes at the end holds two. Four buckets have room for 8 of the 40 names.
    trv_hash_init_t h = hinit(&hash, 4, 64);

    ASSERT_EQ(trv_hash_init(&h, keys.data(), keys.size()), TRV_OK);
    EXPECT_EQ(logged("[warn] "), 1);
    EXPECT_EQ(logged("could not build optimal test_hash, you should increase "
                     "either test_hash_max_size: 4 or test_hash_bucket_size: "
                     "64; ignoring test_hash_bucket_size"),
              1);
    // With the bucket size set aside, the builder uses all the buckets that max_size allows and
    // lets them grow as long as needed.
    EXPECT_EQ(hash.size, 4u);
    for (size_t i = 0; i < names.size(); i++) {
        EXPECT_EQ(find(&hash, names[i]), value((int) i));
    }
}

TEST_F(HashBuildTest, BucketBeyondTheLimitFails)
{
    // one bucket cannot take 3000 names of 24 bytes (72000 bytes)
    std::vector<std::string> names;
    for (int i = 0; i < 3000; i++) {
        names.push_back("n" + std::to_string(100000 + i));
    }
    auto keys = keys_of(names);
    trv_hash_t hash{};
    // A max_size of 1 puts all names into the same bucket. Ignoring the configured bucket size,
    // which rescued the build in the test before, does not help here.
    trv_hash_init_t h = hinit(&hash, 1, 64);

    EXPECT_EQ(trv_hash_init(&h, keys.data(), keys.size()), TRV_ERROR);
    // Two messages are expected: the warning that the bucket size is being ignored, then the error
    // once the single bucket turns out too large.
    EXPECT_EQ(logged("could not build optimal test_hash"), 1);
    EXPECT_EQ(logged("could not build test_hash, you should increase "
                     "test_hash_max_size: 1"),
              1);
}

// the keys collection and wildcards

struct KeysTest : HashFixture {
    trv_hash_keys_arrays_t ha{};
    // Numbers the names added without a value of their own.
    int next_value = 0;

    void SetUp() override
    {
        // The base part must run first, since it creates the pools that the collection is given.
        HashFixture::SetUp();
        ha.pool = pool;
        ha.temp_pool = temp_pool;
        ASSERT_EQ(trv_hash_keys_array_init(&ha, TRV_HASH_SMALL), TRV_OK);
    }

    // Passes a new copy of the name each time, so adding the same name twice tests the comparison
    // of texts and not of pointers. Returns the collection's answer, where TRV_BUSY means the name
    // is already taken and TRV_DECLINED that the wildcard is malformed.
    trv_int_t add(const std::string &name, trv_uint_t flags, void *v = nullptr)
    {
        trv_str_t key;
        key.len = name.size();
        key.data = copy(name);
        return trv_hash_add_key(&ha, &key, v ? v : value(next_value++ % 64),
                                flags);
    }

    // Compares up to the NUL, so it depends on the names in the wildcard arrays being terminated.
    static int dns_cmp(const void *a, const void *b)
    {
        return (int) trv_dns_strcmp(((const trv_hash_key_t *) a)->key.data,
                                    ((const trv_hash_key_t *) b)->key.data);
    }

    // Sorts the array in place by DNS order and builds the nested hash from it. An empty array
    // gives null, which in the combined hash stands for having no wildcards of that kind.
    trv_hash_wildcard_t *build_wc(trv_array_t *arr)
    {
        if (arr->nelts == 0) {
            return nullptr;
        }
        qsort(arr->elts, arr->nelts, sizeof(trv_hash_key_t), dns_cmp);
        // No hash is passed in; the wildcard build leaves the one it made in h.hash.
        trv_hash_init_t h = hinit(nullptr, 512, 64);
        EXPECT_EQ(trv_hash_wildcard_init(&h, (trv_hash_key_t *) arr->elts,
                                         arr->nelts),
                  TRV_OK);
        return (trv_hash_wildcard_t *) h.hash;
    }

    // The exact hash is built even when it has no names, as with a lone "*.b.c", because the
    // builder accepts zero keys and gives an empty hash.
    trv_hash_combined_t build()
    {
        trv_hash_combined_t c{};
        trv_hash_init_t h = hinit(&c.hash, 512, 64);
        EXPECT_EQ(
            trv_hash_init(&h, (trv_hash_key_t *) ha.keys.elts, ha.keys.nelts),
            TRV_OK);
        c.wc_head = build_wc(&ha.dns_wc_head);
        c.wc_tail = build_wc(&ha.dns_wc_tail);
        return c;
    }

    void *lookup(trv_hash_combined_t *c, const std::string &name)
    {
        return trv_hash_find_combined(
            c, trv_hash_key((u_char *) name.data(), name.size()),
            (u_char *) name.data(), name.size());
    }
};

TEST_F(KeysTest, DuplicatesAndConflicts)
{
    struct Step {
        const char *key;
        trv_uint_t flags;
        trv_int_t want;
    };
    const trv_uint_t W = TRV_HASH_WILDCARD_KEY;
    // The steps share one collection, so each answer depends on those before it and their order
    // matters. "*.d.e" after "d.e" is accepted because it covers subdomains alone, while ".d.e"
    // wants the name itself as well and is refused.
    const Step steps[] = {
        {"Xy.Zw", 0, TRV_OK},
        {"Xy.Zw", 0, TRV_BUSY}, // the first call lowered it
        {"xy.zw", W, TRV_BUSY},
        {".b.c", W, TRV_OK},
        {"*.b.c", W, TRV_BUSY}, // both claim b.c
        {"b.c", 0, TRV_BUSY},   // .b.c claimed the exact name too
        {"d.e", 0, TRV_OK},
        {".d.e", W, TRV_BUSY},
        {"*.d.e", W, TRV_OK}, // subdomains only: no exact claim
        {".D.E", W, TRV_BUSY},
        {"a.b.*", W, TRV_OK},
        {"A.B.*", W, TRV_BUSY},
        {"a.b", 0, TRV_OK}, // trailing wildcards claim no exact name
        {"*.g.h", W, TRV_OK},
        {".g.h", W, TRV_BUSY},
        {"g.h", 0, TRV_OK}, // the rejected .g.h left no claim behind
    };
    for (const Step &s : steps) {
        EXPECT_EQ(add(s.key, s.flags), s.want) << s.key;
    }
    // ".b.c" blocks the name b.c but adds no exact key for it, so it is missing from this count.
    EXPECT_EQ(ha.keys.nelts, 4u); // xy.zw, d.e, a.b, g.h
    // These are .b.c, *.d.e and *.g.h; the refused ones were not stored.
    EXPECT_EQ(ha.dns_wc_head.nelts, 3u);
    EXPECT_EQ(ha.dns_wc_tail.nelts, 1u);
}

TEST_F(KeysTest, InvalidWildcards)
{
    struct Case {
        // A std::string and not a C string, because one key has a NUL in the middle and would
        // otherwise be cut to "a".
        std::string key;
        trv_int_t with_flag, without_flag;
    };
    const Case cases[] = {
        {"*.b.*", TRV_DECLINED, TRV_OK},
        {"a.*.c", TRV_DECLINED, TRV_OK},
        {"a..b", TRV_DECLINED, TRV_OK},
        {"*", TRV_DECLINED, TRV_OK},
        {"a*", TRV_DECLINED, TRV_OK},
        {".a.*", TRV_DECLINED, TRV_OK},
        {std::string("a\0b", 3), TRV_DECLINED, TRV_OK},
    };
    for (const Case &c : cases) {
        // The same text is added twice on purpose. With the flag it is refused, and without it the
        // name is taken literally, which succeeds only if the refusal left no claim behind.
        EXPECT_EQ(add(c.key, TRV_HASH_WILDCARD_KEY), c.with_flag) << c.key;
        EXPECT_EQ(add(c.key, 0), c.without_flag) << c.key;
    }
}

TEST_F(KeysTest, ConvertedWildcardNames)
{
    ASSERT_EQ(add("*.Example.COM", TRV_HASH_WILDCARD_KEY), TRV_OK);
    ASSERT_EQ(add(".b.c", TRV_HASH_WILDCARD_KEY), TRV_OK);
    ASSERT_EQ(add("www.Example.*", TRV_HASH_WILDCARD_KEY), TRV_OK);

    auto *head = (trv_hash_key_t *) ha.dns_wc_head.elts;
    auto *tail = (trv_hash_key_t *) ha.dns_wc_tail.elts;
    // Also checks the terminating NUL, which sorting with dns_cmp relies on.
    auto str = [](trv_hash_key_t &k) {
        EXPECT_EQ(k.key.data[k.key.len], '\0');
        return std::string((char *) k.key.data, k.key.len);
    };
    // Leading wildcards are stored with their labels reversed, so a lookup can go from the
    // top-level label down. The dot at the end means subdomains only; "c.b" without it also
    // matches b.c itself.
    EXPECT_EQ(str(head[0]), "com.example.");
    EXPECT_EQ(str(head[1]), "c.b");
    // A trailing wildcard keeps its label order and merely loses the ".*".
    EXPECT_EQ(str(tail[0]), "www.example");
}

TEST_F(KeysTest, WildcardLookups)
{
    struct Case {
        std::vector<const char *> keys;
        // The number is the position in keys of the entry that must win, since each key is added
        // with the value of its index.
        std::vector<std::pair<const char *, int>> lookups; // -1: no match
    };
    // In the mixed case, mail.example.org matches both mail.* and mail.example.*, and the longer
    // one wins. mail.example has no further label for mail.example.*, so mail.* takes it. Likewise
    // b.a falls back to .a, because *.b.a leaves out b.a itself.
    const Case cases[] = {
        {{"*.b.c"},
         {{"a.b.c", 0},
          {"x.a.b.c", 0},
          {"b.c", -1},
          {"c", -1},
          {"ab.c", -1},
          {"a.b.c.d", -1}}},
        {{".b.c"},
         {{"a.b.c", 0}, {"x.a.b.c", 0}, {"b.c", 0}, {"c", -1}, {"xb.c", -1}}},
        {{"a.b.*"},
         {{"a.b.c", 0},
          {"a.b.c.d", 0},
          {"a.b", -1},
          {"a", -1},
          {"x.a.b.c", -1},
          {"a.bc.d", -1}}},
        // the most specific wildcard wins
        {{"*.example.com", "*.www.example.com", ".shop.example.com"},
         {{"www.example.com", 0},
          {"a.www.example.com", 1},
          {"shop.example.com", 2},
          {"x.shop.example.com", 2},
          {"example.com", -1},
          {"x.y.example.com", 0}}},
        // exact names go first, then leading, then trailing wildcards
        {{"mail.example.com", "*.example.com", "mail.*", "mail.example.*"},
         {{"mail.example.com", 0},
          {"pop.example.com", 1},
          {"mail.example.org", 3},
          {"mail.test", 2},
          {"mail.example", 2},
          {"mail", -1}}},
        {{"a.*", "a.b.*"}, {{"a.x", 0}, {"a.b.x", 1}, {"a.b", 0}, {"a", -1}}},
        {{".a", "*.b.a"}, {{"a", 0}, {"x.a", 0}, {"x.b.a", 1}, {"b.a", 0}}},
    };

    for (const Case &c : cases) {
        trv_hash_keys_arrays_t fresh{};
        // Each case starts with an empty collection; names kept from the case before would be
        // refused as duplicates or win lookups they should not. The pools are shared and simply
        // grow until TearDown.
        ha = fresh;
        ha.pool = pool;
        ha.temp_pool = temp_pool;
        ASSERT_EQ(trv_hash_keys_array_init(&ha, TRV_HASH_SMALL), TRV_OK);

        for (size_t i = 0; i < c.keys.size(); i++) {
            // The flag allows wildcards but does not demand them: "mail.example.com" is added with
            // it and still becomes an exact name.
            ASSERT_EQ(add(c.keys[i], TRV_HASH_WILDCARD_KEY, value((int) i)),
                      TRV_OK)
                << c.keys[i];
        }
        trv_hash_combined_t h = build();

        for (auto &[name, want] : c.lookups) {
            EXPECT_EQ(lookup(&h, name), want < 0 ? nullptr : value(want))
                << c.keys[0] << " looking up " << name;
        }
        // lookups expect lower-cased names
        EXPECT_EQ(lookup(&h, "A.B.C.D.EXAMPLE.COM"), nullptr);
        EXPECT_EQ(lookup(&h, ""), nullptr);
    }
}

TEST_F(KeysTest, LargeCollection)
{
    // A second collection next to the small one from SetUp, so the two table sizes can be
    // compared. add() works on ha, so the keys are added directly here.
    trv_hash_keys_arrays_t large{};
    large.pool = pool;
    large.temp_pool = temp_pool;
    ASSERT_EQ(trv_hash_keys_array_init(&large, TRV_HASH_LARGE), TRV_OK);
    EXPECT_EQ(large.hsize, 10007u);
    EXPECT_EQ(ha.hsize, 107u);

    for (int i = 0; i < 300; i++) {
        std::string name = "h" + std::to_string(i) + ".example";
        trv_str_t key = {name.size(), copy(name)};
        ASSERT_EQ(trv_hash_add_key(&large, &key, value(i % 64), 0), TRV_OK);
        trv_str_t again = {name.size(), copy(name)};
        // Each name is repeated at once, from a separate copy and with a different value in most
        // rounds, and must be recognised by its text.
        ASSERT_EQ(trv_hash_add_key(&large, &again, value(0), 0), TRV_BUSY);
    }
    // The 300 refused repeats must not have been stored.
    EXPECT_EQ(large.keys.nelts, 300u);
}

} // namespace
