/*
 * The static hashes: a keys collection built from hostile names (exact and
 * wildcard), the exact and wildcard builders with hostile sizes, and
 * lookups.  Every accepted exact name must be found with its own value, and
 * a name that a registered wildcard covers must find some value.
 *
 * Input: max_size, bucket_size, then names separated by LF; a name that
 * begins with "?" is only looked up, one that begins with "!" is added
 * without wildcards allowed.
 */

#include "fuzz_util.h"

#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace {

int
dns_cmp(const void *a, const void *b)
{
    return (int) trv_dns_strcmp(((const trv_hash_key_t *) a)->key.data,
                                ((const trv_hash_key_t *) b)->key.data);
}

std::string
lower(std::string s)
{
    for (char &c : s) {
        if (c >= 'A' && c <= 'Z') {
            c = (char) (c + 32);
        }
    }
    return s;
}

/* a name, lower-cased, that the combined hash must answer */
void *
find(trv_hash_combined_t *h, const std::string &name)
{
    std::string n = lower(name);
    trv_uint_t key = trv_hash_key((u_char *) n.data(), n.size());
    return trv_hash_find_combined(h, key, (u_char *) n.data(), n.size());
}

/* a name of letters, digits and hyphens in non-empty labels */
bool
plain(const std::string &n)
{
    if (n.empty() || n.front() == '.' || n.back() == '.') {
        return false;
    }
    for (size_t i = 0; i < n.size(); i++) {
        char c = n[i];
        bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                  c == '-' || (c == '.' && n[i - 1] != '.');
        if (!ok) {
            return false;
        }
    }
    return true;
}

bool
ends_with(const std::string &s, const std::string &tail)
{
    return s.size() >= tail.size() &&
           s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

/*
 * What the combined hash must answer, read the plain way: an exact name
 * first; then the leading wildcard with the longest suffix that covers the
 * name ("*.b.c" its subdomains, ".b.c" b.c too); then the trailing wildcard
 * with the longest prefix ("a.b.*": a.b.c and a.b.c.d, not a.b).
 */
struct Model {
    std::vector<std::pair<std::string, void *>> exact;
    /* suffix without the dot, value, whether the name itself matches */
    std::vector<std::tuple<std::string, void *, bool>> head;
    /* prefix with its dot */
    std::vector<std::pair<std::string, void *>> tail;

    void *find(const std::string &n) const
    {
        for (const auto &e : exact) {
            if (e.first == n) {
                return e.second;
            }
        }
        void *best = nullptr;
        size_t best_len = 0;
        for (const auto &h : head) {
            const std::string &suffix = std::get<0>(h);
            bool match =
                ends_with(n, "." + suffix) || (std::get<2>(h) && n == suffix);
            if (match && (best == nullptr || suffix.size() > best_len)) {
                best = std::get<1>(h);
                best_len = suffix.size();
            }
        }
        if (best != nullptr || n.empty()) {
            return best;
        }
        for (const auto &t : tail) {
            bool match = n.size() > t.first.size() &&
                         n.compare(0, t.first.size(), t.first) == 0;
            if (match && (best == nullptr || t.first.size() > best_len)) {
                best = t.second;
                best_len = t.first.size();
            }
        }
        return best;
    }
};

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    /* the cache line size, which the buckets are aligned to */
    static bool os_ready = trv_os_init(fuzz::quiet_log()) == TRV_OK;
    FUZZ_CHECK(os_ready && trv_cacheline_size != 0);

    fuzz::Reader in{data, size};
    trv_uint_t max_size = 1 + in.u16() % 4096;
    trv_uint_t bucket_size = in.u16() % 70000;

    std::vector<std::string> names, lookups;
    std::string all((const char *) in.p, in.n);
    for (size_t start = 0; start <= all.size() && names.size() < 512;) {
        size_t lf = all.find('\n', start);
        if (lf == std::string::npos) {
            lf = all.size();
        }
        std::string line = all.substr(start, lf - start);
        if (!line.empty() && line[0] == '?') {
            lookups.push_back(line.substr(1));
        } else {
            names.push_back(line);
        }
        start = lf + 1;
    }

    fuzz::Pool pool, temp;

    trv_hash_keys_arrays_t ha;
    trv_memzero(&ha, sizeof(ha));
    ha.pool = pool.pool;
    ha.temp_pool = temp.pool;
    FUZZ_CHECK(trv_hash_keys_array_init(&ha, TRV_HASH_SMALL) == TRV_OK);

    /* values 8-byte aligned: the wildcard levels use the low two bits */
    std::vector<uint64_t> values(names.size() + 1);
    std::vector<std::string> exact, head, tail;

    /*
     * The wildcard levels are built from names sorted with the full stop
     * lowest, which holds for printable names only: a blank or a control
     * byte in a wildcard name sorts with or below the stop, and the levels
     * built from such a list may hide names.  Such names are kept out of
     * the wildcard check (the lookups still run).
     */
    bool below_dot = false;

    /* the plain reading, for wildcards of plain names */
    Model model;
    bool modelled = true;

    for (size_t i = 0; i < names.size(); i++) {
        std::string name = names[i];
        trv_uint_t flags = TRV_HASH_WILDCARD_KEY;
        if (!name.empty() && name[0] == '!') {
            name.erase(0, 1);
            flags = 0;
        }

        /* the collection keeps (and lowers) the bytes in place */
        trv_str_t key;
        key.len = name.size();
        key.data = (u_char *) trv_pnalloc(temp.pool, key.len + 1);
        FUZZ_CHECK(key.data != nullptr);
        memcpy(key.data, name.data(), key.len);
        key.data[key.len] = '\0';

        trv_int_t rc = trv_hash_add_key(&ha, &key, &values[i], flags);
        FUZZ_CHECK(rc == TRV_OK || rc == TRV_BUSY || rc == TRV_DECLINED);
        if (rc != TRV_OK) {
            continue;
        }

        std::string lc = lower(name);
        size_t n = lc.size();
        if (flags) {
            for (char c : lc) {
                below_dot = below_dot || (uint8_t) c <= ' ';
            }
        }
        if (flags && n > 2 && lc[0] == '*' && lc[1] == '.') {
            head.push_back(lc.substr(1)); /* ".b.c": subdomains */
            model.head.emplace_back(lc.substr(2), &values[i], false);
            modelled = modelled && plain(lc.substr(2));
        } else if (flags && n > 1 && lc[0] == '.') {
            head.push_back(lc);
            model.head.emplace_back(lc.substr(1), &values[i], true);
            modelled = modelled && plain(lc.substr(1));
        } else if (flags && n > 2 && lc[n - 2] == '.' && lc[n - 1] == '*') {
            tail.push_back(lc.substr(0, n - 1)); /* "a.b." */
            model.tail.emplace_back(lc.substr(0, n - 1), &values[i]);
            modelled = modelled && plain(lc.substr(0, n - 2));
        } else {
            exact.push_back(lc);
            model.exact.emplace_back(lc, &values[i]);
        }
    }

    trv_hash_combined_t h;
    trv_memzero(&h, sizeof(h));

    trv_hash_init_t hinit;
    hinit.hash = &h.hash;
    hinit.key = trv_hash_key_lc;
    hinit.max_size = max_size;
    hinit.bucket_size = bucket_size;
    hinit.name = (char *) "fuzz_hash";
    hinit.pool = pool.pool;
    hinit.temp_pool = temp.pool;

    if (trv_hash_init(&hinit, (trv_hash_key_t *) ha.keys.elts, ha.keys.nelts) !=
        TRV_OK) {
        return 0;
    }

    trv_array_t *wc[2] = {&ha.dns_wc_head, &ha.dns_wc_tail};
    trv_hash_wildcard_t **dst[2] = {&h.wc_head, &h.wc_tail};
    for (int k = 0; k < 2; k++) {
        if (wc[k]->nelts == 0) {
            continue;
        }
        qsort(wc[k]->elts, wc[k]->nelts, sizeof(trv_hash_key_t), dns_cmp);
        hinit.hash = nullptr;
        if (trv_hash_wildcard_init(&hinit, (trv_hash_key_t *) wc[k]->elts,
                                   wc[k]->nelts) != TRV_OK) {
            return 0;
        }
        *dst[k] = (trv_hash_wildcard_t *) hinit.hash;
    }

    /* every exact name answers with its own value */
    auto *keys = (trv_hash_key_t *) ha.keys.elts;
    for (trv_uint_t i = 0; i < ha.keys.nelts; i++) {
        void *v = trv_hash_find(&h.hash, keys[i].key_hash, keys[i].key.data,
                                keys[i].key.len);
        FUZZ_CHECK(v == keys[i].value);
    }
    for (const std::string &e : exact) {
        FUZZ_CHECK(find(&h, e) != nullptr);
    }

    /* a name under a wildcard finds a value */
    for (const std::string &s : below_dot ? std::vector<std::string>() : head) {
        FUZZ_CHECK(find(&h, "x" + s) != nullptr);
    }
    for (const std::string &p : below_dot ? std::vector<std::string>() : tail) {
        FUZZ_CHECK(find(&h, p + "x") != nullptr);
    }

    if (modelled) {
        std::vector<std::string> names = lookups;
        for (const auto &e : model.head) {
            names.push_back(std::get<0>(e));
            names.push_back("x." + std::get<0>(e));
            names.push_back("x.y." + std::get<0>(e));
        }
        for (const auto &t : model.tail) {
            names.push_back(t.first.substr(0, t.first.size() - 1));
            names.push_back(t.first + "x");
            names.push_back(t.first + "x.y");
        }
        for (const std::string &l : names) {
            std::string n = lower(l);
            if (plain(n)) {
                FUZZ_CHECK(find(&h, n) == model.find(n));
            }
        }
    }

    for (const std::string &l : lookups) {
        (void) find(&h, l);
        std::string n = lower(l);
        if (h.wc_head) {
            (void) trv_hash_find_wc_head(h.wc_head, (u_char *) n.data(),
                                         n.size());
        }
        if (h.wc_tail) {
            (void) trv_hash_find_wc_tail(h.wc_tail, (u_char *) n.data(),
                                         n.size());
        }
    }
    return 0;
}
