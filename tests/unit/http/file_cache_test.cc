// The response cache without a server: keys and file names, the file
// header as written and checked, Vary digests, and the index in a zone in
// memory with the loader's file step and the manager's delays and limits,
// on a clock set by the test.

#include "trv_config.h"
#include "trv_core.h"
#include "trv_http.h"
#include "trv_http_cache.h"
#include "trv_process_cycle.h"
#include "slab_zone.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

namespace {

// Drives the response cache directly, with a request, a connection and a log made by hand and a
// clock that the test sets. SetUp saves the global cycle and clock pointers and aims them at
// members of the fixture; TearDown puts them back. Tests of keys, names, headers and Vary go
// through cache_for(), which gives r_ a new cache object and computes its key. Loader and manager
// tests call zone() first, because put() and load() work on the path_ and cache_ it fills, then
// check the shared counters, the files left on disk and the log lines.
class FileCache : public ::testing::Test {
  protected:
    void SetUp() override
    {
        saved_cycle_ = trv_cycle;
        saved_time_ = trv_cached_time;
        if (trv_cacheline_size == 0) {
            trv_cacheline_size = 64;
        }
        // The CRC-32 that goes with a cache key is computed from this table, so it has to exist
        // before the first call of cache_for().
        trv_crc32_table_init();

        now_.sec = 1800000000;
        trv_cached_time = &now_;

        log_.log_level = TRV_LOG_DEBUG;
        log_.writer = &FileCache::write;
        // write() gets lines_ back through wdata, so the callback can be static and still fill the
        // list of this fixture.
        log_.wdata = &lines_;
        cycle_.log = &log_;
        trv_cycle = &cycle_;

        pool_ = trv_create_pool(16384, &log_);
        ASSERT_NE(pool_, nullptr);

        c_.log = &log_;
        r_.connection = &c_;
        r_.pool = pool_;
        ASSERT_EQ(trv_list_init(&r_.headers_in.headers, pool_, 4,
                                sizeof(trv_table_elt_t)),
                  TRV_OK);

        // mkdtemp() replaces the X characters in place, so the name has to be a writable array and
        // not a string literal.
        char tmpl[] = "/tmp/file_cache_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }

    void TearDown() override
    {
        std::string cmd = "rm -rf '" + dir_ + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
        trv_destroy_pool(pool_);
        trv_cycle = saved_cycle_;
        trv_cached_time = saved_time_;
    }

    static void write(trv_log_t *log, trv_uint_t, u_char *buf, size_t len)
    {
        static_cast<std::vector<std::string> *>(log->wdata)
            ->emplace_back((char *) buf, len);
    }

    void set(trv_str_t *s, const std::string &v)
    {
        s->len = v.size();
        // One byte more than len holds the terminating null, because some of these strings go to
        // calls such as mkdir() that take no length.
        s->data = (u_char *) trv_pnalloc(pool_, v.size() + 1);
        memcpy(s->data, v.c_str(), v.size() + 1);
    }

    // A call replaces r_.cache, so a test that compares two keys copies what it needs from the
    // first before it asks for the second. The list of parts may be empty.
    trv_http_cache_t *cache_for(std::vector<std::string> parts)
    {
        EXPECT_EQ(trv_http_file_cache_new(&r_), TRV_OK);
        for (auto &p : parts) {
            auto *k = (trv_str_t *) trv_array_push(&r_.cache->keys);
            k->len = p.size();
            k->data = (u_char *) trv_pnalloc(pool_, p.size() + 1);
            memcpy(k->data, p.data(), p.size());
        }
        trv_http_file_cache_create_key(&r_);
        return r_.cache;
    }

    void add_header(const char *name, const char *value)
    {
        auto *h = (trv_table_elt_t *) trv_list_push(&r_.headers_in.headers);
        *h = trv_table_elt_t{};
        h->hash = 1;
        set(&h->key, name);
        set(&h->value, value);
    }

    // a keys zone in memory with the cache record on dir_/name
    trv_http_file_cache_t *zone(const std::string &name, time_t inactive,
                                trv_off_t max_size)
    {
        // Just the name is set. With no levels, the files lie directly in the folder, which is
        // where put() writes them.
        path_ = trv_path_t{};
        set(&path_.name, dir_ + "/" + name);
        mkdir((char *) path_.name.data, 0700);

        cache_ = trv_http_file_cache_t{};
        cache_.path = &path_;
        cache_.inactive = inactive;
        cache_.max_size = max_size;
        // More than the six entries that the manager test has indexed at most, so a single manager
        // call can clear them.
        cache_.manager_files = 100;
        cache_.manager_threshold = 200;
        cache_.manager_sleep = 50;

        mem_.fill(&shm_, &log_, "keys", &cache_);
        cache_.shm_zone = &shm_;
        // The null argument says that there is no earlier zone to take over, so the index starts
        // empty.
        EXPECT_EQ(trv_http_file_cache_init(&shm_, nullptr), TRV_OK);
        return &cache_;
    }

    // a file under the cache folder holding size bytes
    std::string put(const std::string &name, size_t size)
    {
        std::string full = std::string((char *) path_.name.data) + "/" + name;
        // The stream is a temporary: it is flushed and closed at the end of the statement, so the
        // file has its full size on disk before anything loads it.
        std::ofstream(full) << std::string(size, 'x');
        return full;
    }

    trv_int_t load(const std::string &full, trv_off_t size)
    {
        trv_str_t name;
        set(&name, full);
        // One number serves for both size arguments, so with a bsize of 1 an indexed file adds
        // exactly this much to sh->size.
        return trv_http_file_cache_load_file(&cache_, &name, size, size);
    }

    static bool exists(const std::string &full)
    {
        struct stat st;
        return stat(full.c_str(), &st) == 0;
    }

    bool logged(const std::string &text) const
    {
        for (auto &l : lines_) {
            if (l.find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

    volatile trv_cycle_t *saved_cycle_ = nullptr;
    trv_time_t *volatile saved_time_ = nullptr;
    SlabZone mem_;
    trv_time_t now_{};
    trv_log_t log_{};
    trv_cycle_t cycle_{};
    std::vector<std::string> lines_;
    trv_pool_t *pool_ = nullptr;
    trv_connection_t c_{};
    trv_http_request_t r_{};
    std::string dir_;
    trv_path_t path_{};
    trv_http_file_cache_t cache_{};
    trv_shm_zone_t shm_{};
};

std::string
hex(const u_char *p, size_t n)
{
    std::string s;
    // Two digits and the null that snprintf() adds.
    char b[3];
    for (size_t i = 0; i < n; i++) {
        snprintf(b, sizeof(b), "%02x", p[i]);
        s += b;
    }
    return s;
}

TEST_F(FileCache, KeyPartsAreConcatenated)
{
    auto *split = cache_for({"a", "bc"});
    std::string key = hex(split->key, 16);
    uint32_t crc = split->crc32;
    size_t start = split->header_start;

    auto *whole = cache_for({"abc"});
    // The MD5 digest of "abc". The parts are joined with nothing between them, so {"a", "bc"} and
    // {"abc"} name the same entry.
    EXPECT_EQ(hex(whole->key, 16), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(key, hex(whole->key, 16));
    EXPECT_EQ(whole->crc32, 0x352441c2u); // zlib's CRC-32 of "abc"
    EXPECT_EQ(crc, whole->crc32);
    // 336 bytes of fixed header, 6 of "\nKEY: ", 3 of key and a closing newline make 346. Without
    // key parts it is 343, as checked below.
    EXPECT_EQ(start, 346u);
    EXPECT_EQ(whole->header_start, start);
    EXPECT_EQ(hex(whole->main, 16), hex(whole->key, 16));

    EXPECT_EQ(cache_for({})->header_start, 343u);
}

TEST_F(FileCache, FileNameFollowsTheLevelsFromTheEnd)
{
    // Levels are cut from the end of the digest. It ends in 17f72, so {1, 2} takes the last
    // character, 2, for the outer folder and the two before it, f7, for the inner one. The file
    // itself keeps the whole digest as its name.
    struct {
        std::vector<size_t> levels;
        const char *name;
    } cases[] = {
        {{}, "/c/900150983cd24fb0d6963f7d28e17f72"},
        {{1, 2}, "/c/2/f7/900150983cd24fb0d6963f7d28e17f72"},
        {{2}, "/c/72/900150983cd24fb0d6963f7d28e17f72"},
        {{1, 2, 2}, "/c/2/f7/17/900150983cd24fb0d6963f7d28e17f72"},
    };

    for (auto &tc : cases) {
        trv_path_t path{};
        trv_str_set(&path.name, "/c");
        for (size_t i = 0; i < tc.levels.size(); i++) {
            path.level[i] = tc.levels[i];
            // A level counts with its slash: {1, 2} gives 2 + 3 = 5, the length of "/2/f7".
            path.len += tc.levels[i] + 1;
        }
        auto *c = cache_for({"abc"});
        ASSERT_EQ(trv_http_file_cache_name(&r_, &path), TRV_OK);
        EXPECT_EQ(std::string((char *) c->file.name.data, c->file.name.len),
                  tc.name);
        EXPECT_EQ(c->file.name.data[c->file.name.len], '\0');
    }
}

TEST_F(FileCache, HeaderAsWrittenAndAsChecked)
{
    auto *c = cache_for({"http://b", "/x"});
    c->valid_sec = 1800000600;
    c->date = 1800000000;
    c->last_modified = -1;
    // The key has 10 characters, so header_start is 336 + 6 + 10 + 1 = 353 and body_start is 393.
    // With 10 bytes of body the file is 403 bytes long.
    c->body_start = c->header_start + 40;
    // One byte over the limit of 128. The two long values are treated differently: the etag is
    // dropped whole, while vary is cut to its first 128 bytes.
    std::string long_etag(129, 'e');
    set(&c->etag, long_etag);
    std::string vary(200, 'v');
    set(&c->vary, vary);

    std::vector<u_char> file(c->body_start + 10, 0);
    ASSERT_EQ(trv_http_file_cache_set_header(&r_, file.data()), TRV_OK);

    trv_http_file_cache_header_t h;
    // Copied out of the byte vector, since reading it through a cast pointer would break the
    // aliasing rules.
    memcpy(&h, file.data(), sizeof(h));
    EXPECT_EQ(h.version, 5u);
    EXPECT_EQ(h.valid_sec, 1800000600);
    EXPECT_EQ(h.crc32, c->crc32);
    EXPECT_EQ(h.header_start, c->header_start);
    EXPECT_EQ(h.body_start, c->body_start);
    EXPECT_EQ(h.etag_len, 0); // longer than 128: not kept
    EXPECT_EQ(h.vary_len, 128);
    EXPECT_EQ(c->vary.len, 128u);
    EXPECT_EQ(std::string((char *) file.data() + 336, c->header_start - 336),
              "\nKEY: http://b/x\n");

    // the variant digest is over the 128 bytes kept
    u_char digest[16];
    trv_http_file_cache_vary(&r_, (u_char *) vary.data(), 128, digest);
    EXPECT_EQ(hex(h.variant, 16), hex(digest, 16));

    const char *reason;
    trv_off_t size = (trv_off_t) file.size();
    EXPECT_EQ(trv_http_file_cache_check_header(file.data(), file.size(), size,
                                               &reason),
              TRV_OK);

    // A row spoils one thing in the good file and expects the reason that belongs to it. A size of
    // 300 ends before body_start at 393. The size -1 is no length: it tells the loop to damage the
    // key line and pass the real size.
    struct {
        const char *what;
        void (*spoil)(trv_http_file_cache_header_t *);
        trv_off_t size;
        const char *reason;
    } cases[] = {
        {"old version", [](trv_http_file_cache_header_t *x) { x->version = 4; },
         size, "version mismatch"},
        {"body before head",
         [](trv_http_file_cache_header_t *x) { x->body_start = 100; }, size,
         "has inconsistent offsets"},
        {"body past the end", [](trv_http_file_cache_header_t *) {}, 300,
         "has inconsistent offsets"},
        {"vary too long",
         [](trv_http_file_cache_header_t *x) { x->vary_len = 129; }, size,
         "has incorrect vary length"},
        {"no key line", [](trv_http_file_cache_header_t *) {}, -1,
         "has no key line"},
    };

    for (auto &tc : cases) {
        // A fresh copy for each row keeps the damage of one case out of the next.
        std::vector<u_char> copy = file;
        trv_http_file_cache_header_t x;
        memcpy(&x, copy.data(), sizeof(x));
        tc.spoil(&x);
        memcpy(copy.data(), &x, sizeof(x));
        trv_off_t fsize = tc.size;
        if (fsize == -1) {
            // Offset 336 holds the newline and 337 the K of "KEY: ", so a change of case is enough
            // to break the line.
            copy[337] = 'k';
            fsize = size;
        }
        EXPECT_EQ(trv_http_file_cache_check_header(copy.data(), copy.size(),
                                                   fsize, &reason),
                  TRV_DECLINED)
            << tc.what;
        EXPECT_STREQ(reason, tc.reason) << tc.what;
    }

    // One byte short of the fixed header, so the buffer is refused although the file size passed
    // with it is right.
    EXPECT_EQ(trv_http_file_cache_check_header(file.data(), 335, size, &reason),
              TRV_DECLINED);
}

TEST_F(FileCache, VaryDigestNormalisesOnlyTheAcceptLists)
{
    // The two Accept lists lose the spaces around their commas but keep their order, so "br, gzip"
    // and "gzip, br" stay different. In X-Flavour one space is enough to change the digest.
    struct Case {
        const char *name;
        const char *a;
        const char *b;
        bool same;
    } cases[] = {
        {"Accept-Encoding", "gzip, br", "gzip,br", true},
        {"Accept-Encoding", " gzip ,  br ", "gzip,br", true},
        {"Accept-Encoding", "br, gzip", "gzip, br", false},
        {"Accept-Language", "en,  de", "en, de", true},
        {"X-Flavour", "a, b", "a,b", false},
        {"X-Flavour", "a", "a", true},
    };

    for (auto &tc : cases) {
        std::string digests[2];
        for (int i = 0; i < 2; i++) {
            // Rewinds the list to its first part. The two headers of a round fit into the four
            // slots made in SetUp, so no second part has to be undone.
            r_.headers_in.headers.part.nelts = 0;
            add_header("Host", "t");
            add_header(tc.name, i ? tc.b : tc.a);
            // The key is the same in both rounds, so the digests can differ only through the
            // header values.
            cache_for({"k"});
            u_char d[16];
            std::string vary = std::string("host, ") + tc.name;
            trv_http_file_cache_vary(&r_, (u_char *) vary.data(), vary.size(),
                                     d);
            digests[i] = hex(d, 16);
        }
        EXPECT_EQ(digests[0] == digests[1], tc.same) << tc.name << " " << tc.a;
    }
}

TEST_F(FileCache, ValidityTakesTheFirstMatchingEntry)
{
    trv_array_t *a = trv_array_create(pool_, 4, sizeof(trv_http_cache_valid_t));
    // The pairs are status and seconds. Status 0 matches any code, so the entry for 200 behind it
    // is not reached and 200 gets 5, not 600.
    for (auto v : {trv_http_cache_valid_t{404, 60}, {0, 5}, {200, 600}}) {
        *(trv_http_cache_valid_t *) trv_array_push(a) = v;
    }

    EXPECT_EQ(trv_http_file_cache_valid(a, 404), 60);
    EXPECT_EQ(trv_http_file_cache_valid(a, 200), 5); // "any" comes first
    EXPECT_EQ(trv_http_file_cache_valid(nullptr, 200), 0);
}

TEST_F(FileCache, LoaderIndexesOnlyCacheFiles)
{
    zone("c", 600, TRV_MAX_OFF_T_VALUE);
    // Mixed case on purpose: 32 hex digits count as an entry name with small and capital letters
    // alike.
    std::string digits = "0123456789abcdef0123456789ABCDEF";

    std::string entry = put(digits, 1000);
    // A key followed by a dot and ten digits is left on disk but not indexed.
    std::string temp = put(digits + ".0000000042", 1000);
    std::string small = put("ffffffffffffffffffffffffffffffff", 100);
    std::string notes = put("notes.txt", 10);
    std::string other = put("readme", 10);

    EXPECT_EQ(load(entry, 1000), TRV_OK);
    EXPECT_EQ(load(temp, 1000), TRV_OK);
    EXPECT_EQ(load(small, 100), TRV_DECLINED);
    // TRV_OK does not mean indexed: the loader returns it for files it leaves alone too, and the
    // count below tells them apart. This file has to come before "readme", as the first stranger
    // is the one that gets logged.
    EXPECT_EQ(load(notes, 10), TRV_OK);
    EXPECT_EQ(load(other, 10), TRV_OK);

    EXPECT_TRUE(exists(entry));
    EXPECT_TRUE(exists(temp));
    EXPECT_FALSE(exists(small)); // named like an entry, but cut short
    EXPECT_TRUE(exists(notes));
    EXPECT_TRUE(exists(other));

    EXPECT_EQ(cache_.sh->count, 1u);
    EXPECT_TRUE(logged("is too small"));
    EXPECT_TRUE(logged("notes.txt\", which is not a cache file"));
    EXPECT_FALSE(logged("readme")); // told once per loader run
}

TEST_F(FileCache, ManagerDelaysAndLimits)
{
    // the manager refreshes the clock between entries: start from the real one
    trv_time_init();
    trv_time_update();
    now_.sec = trv_time();
    trv_cached_time = &now_;

    zone("m", 3, TRV_MAX_OFF_T_VALUE);
    // Makes sh->size count plain bytes, so five files of 1000 give 5000.
    cache_.bsize = 1;

    // nothing indexed: look again in 10 s
    EXPECT_EQ(trv_http_file_cache_manager(&cache_), 10000u);

    auto fill = [&](int from, int to) {
        std::vector<std::string> files;
        for (int i = from; i < to; i++) {
            char name[33];
            // The number as 32 hex digits is a valid entry name. fill(0, 5) makes 1 to 5 and
            // fill(10, 14) makes b to e, so no name comes twice. Loading in this order makes the
            // first file the least recently used.
            snprintf(name, sizeof(name), "%032x", i + 1);
            files.push_back(put(name, 1000));
            EXPECT_EQ(load(files.back(), 1000), TRV_OK);
        }
        return files;
    };

    auto files = fill(0, 5);
    EXPECT_EQ(cache_.sh->size, 5000);

    // the oldest entry becomes inactive in 3 s
    EXPECT_EQ(trv_http_file_cache_manager(&cache_), 3000u);

    // over the limit: the least recently used go first, down to it
    cache_.max_size = 2500;
    // The size goes from 5000 to 4000, 3000 and 2000, the first value not over 2500, so three
    // entries are removed and two stay.
    EXPECT_EQ(trv_http_file_cache_manager(&cache_), 3000u);
    EXPECT_EQ(cache_.sh->size, 2000);
    EXPECT_FALSE(exists(files[0]));
    EXPECT_FALSE(exists(files[2]));
    EXPECT_TRUE(exists(files[3]));
    EXPECT_TRUE(exists(files[4]));

    // entries that nobody asked for within inactive= are all removed
    cache_.max_size = TRV_MAX_OFF_T_VALUE;
    // The entries loaded next get deadlines in the past: ten seconds back plus the three of
    // inactive is seven seconds ago once the clock returns. The pointer is set again because the
    // manager's refresh may have moved it off now_.
    now_.sec -= 10;
    trv_cached_time = &now_;
    // Loading an indexed file again renews its deadline by the set-back clock, so the two
    // survivors expire together with the four new files.
    EXPECT_EQ(load(files[3], 1000), TRV_OK);
    EXPECT_EQ(load(files[4], 1000), TRV_OK);
    auto old = fill(10, 14);
    now_.sec += 10;
    // With the six entries gone the index is empty, so the delay is again the 10 s of an idle
    // manager.
    EXPECT_EQ(trv_http_file_cache_manager(&cache_), 10000u);
    EXPECT_EQ(cache_.sh->count, 0u);
    EXPECT_EQ(cache_.sh->size, 0);
    EXPECT_FALSE(exists(old[0]));
    EXPECT_FALSE(exists(files[4]));
}

} // namespace
