/*
 * Builds read-only hash tables of names and looks up exact names and names matched by a leading or
 * trailing wildcard. trv_hash_add_key collects names, refuses duplicates and stores a leading
 * wildcard with its labels reversed, so that a lookup walks one label per level. trv_hash_init
 * lays the collected names out in pool memory, called directly for exact names and from the
 * recursive trv_hash_wildcard_init for nested label tables. trv_hash_find_combined tries the
 * tables in turn. Builder and wildcard lookups share tags in the two low bits of value pointers,
 * so such values must be 4-byte aligned.
 */
#include "trv_config.h"
#include "trv_core.h"

/*
 * The low bits of a leading-wildcard level's values:
 *     00 - data for the name itself and its subdomains ("example.com"),
 *     01 - data for subdomains only ("*.example.com"),
 *     10 - a nested level; the name itself is allowed (".example.com"),
 *     11 - a nested level; subdomains only ("*.example.com").
 */

void *
trv_hash_find_wc_head(trv_hash_wildcard_t *hwc, u_char *name, size_t len)
{
    void *value;
    trv_uint_t i, n, key;

    /* the last label decides at this level */

    n = len;

    while (n) {
        if (name[n - 1] == '.') {
            break;
        }

        n--;
    }

    key = 0;

    for (i = n; i < len; i++) {
        key = trv_hash(key, name[i]);
    }

    value = trv_hash_find(&hwc->hash, key, &name[n], len - n);

    // An unknown label falls back to this level's own value. It is set when a wildcard ends here
    // and longer ones continue below, and is null otherwise.
    if (value == nullptr) {
        return hwc->value;
    }

    if ((uintptr_t) value & 2) {

        if (n == 0) {

            /* "example.com" itself */

            if ((uintptr_t) value & 1) {
                return nullptr;
            }

            // The tag bits have to be cleared before the pointer is used.
            hwc = (trv_hash_wildcard_t *) ((uintptr_t) value & (uintptr_t) ~3);
            return hwc->value;
        }

        hwc = (trv_hash_wildcard_t *) ((uintptr_t) value & (uintptr_t) ~3);

        // Passing n - 1 drops the dot along with the label just matched.
        value = trv_hash_find_wc_head(hwc, name, n - 1);

        if (value) {
            return value;
        }

        return hwc->value;
    }

    if ((uintptr_t) value & 1) {

        if (n == 0) {

            /* "example.com" itself */

            return nullptr;
        }

        return (void *) ((uintptr_t) value & (uintptr_t) ~3);
    }

    return value;
}

/* trailing-wildcard levels hold data (00) or a nested level (1x) */

void *
trv_hash_find_wc_tail(trv_hash_wildcard_t *hwc, u_char *name, size_t len)
{
    void *value;
    // Labels are matched from left to right, and the key is computed while looking for the first
    // dot.
    trv_uint_t i, key;

    key = 0;

    for (i = 0; i < len; i++) {
        if (name[i] == '.') {
            break;
        }

        key = trv_hash(key, name[i]);
    }

    if (i == len) {
        return nullptr;
    }

    value = trv_hash_find(&hwc->hash, key, name, i);

    if (value == nullptr) {
        return hwc->value;
    }

    if ((uintptr_t) value & 2) {

        // Steps over the dot, so that the nested level starts at the next label.
        i++;

        hwc = (trv_hash_wildcard_t *) ((uintptr_t) value & (uintptr_t) ~3);

        value = trv_hash_find_wc_tail(hwc, &name[i], len - i);

        if (value) {
            return value;
        }

        return hwc->value;
    }

    return value;
}

// An exact name wins over a leading wildcard, and that over a trailing one. key is the
// trv_hash_key result for the whole lower-case name and serves the exact table only, since the
// wildcard lookups hash each label themselves.
void *
trv_hash_find_combined(trv_hash_combined_t *hash, trv_uint_t key, u_char *name,
                       size_t len)
{
    void *value;

    // A table without buckets was not built, and trv_hash_find would read through the null
    // pointer.
    if (hash->hash.buckets) {
        value = trv_hash_find(&hash->hash, key, name, len);

        if (value) {
            return value;
        }
    }

    if (len == 0) {
        return nullptr;
    }

    if (hash->wc_head && hash->wc_head->hash.buckets) {
        value = trv_hash_find_wc_head(hash->wc_head, name, len);

        if (value) {
            return value;
        }
    }

    if (hash->wc_tail && hash->wc_tail->hash.buckets) {
        value = trv_hash_find_wc_tail(hash->wc_tail, name, len);

        if (value) {
            return value;
        }
    }

    return nullptr;
}

// Finds a bucket count at which the names fit bucket_size, then packs the buckets into one
// allocation. Each walk over the names skips entries whose key data is null; if one did not, the
// measured and the copied sizes would differ. Stored values must not be null, since a null value
// ends a bucket.
trv_int_t
trv_hash_init(trv_hash_init_t *hinit, trv_hash_key_t *names, trv_uint_t nelts)
{
    u_char *elts;
    size_t len, limit;
    u_short *test;
    trv_uint_t i, n, key, size, start, bucket_size, per_bucket;
    trv_hash_elt_t *elt, **buckets;

    if (hinit->max_size == 0) {
        trv_log_error(TRV_LOG_EMERG, hinit->pool->log, 0,
                      "could not build %s, you should "
                      "increase %s_max_size: %i",
                      hinit->name, hinit->name, hinit->max_size);
        return TRV_ERROR;
    }

    /* a bucket's size must fit the 16-bit counters below */

    limit = 65536 - trv_cacheline_size;

    // Aligning to whole cache lines can add almost one line, and the cap leaves room for it: with
    // 64-byte lines it is 65472, itself a multiple of 64, so an aligned size still fits a u_short.
    if (hinit->bucket_size > limit) {
        trv_log_error(TRV_LOG_EMERG, hinit->pool->log, 0,
                      "could not build %s, too large "
                      "%s_bucket_size: %i",
                      hinit->name, hinit->name, hinit->bucket_size);
        return TRV_ERROR;
    }

    for (n = 0; n < nelts; n++) {
        if (names[n].key.data == nullptr) {
            continue;
        }

        // A name must fit a bucket alone together with the terminator, or no bucket count could
        // work. A 10-byte name takes 8 + 16 = 24 bytes and so needs a bucket_size of at least 32.
        if (hinit->bucket_size <
            TRV_HASH_ELT_SIZE(&names[n]) + sizeof(void *)) {
            trv_log_error(TRV_LOG_EMERG, hinit->pool->log, 0,
                          "could not build %s, you should "
                          "increase %s_bucket_size: %i",
                          hinit->name, hinit->name, hinit->bucket_size);
            return TRV_ERROR;
        }
    }

    // One counter per bucket, sized for the largest table so that each attempt can use it. This is
    // heap memory, not pool memory, so the returns below have to free it.
    test = (u_short *) trv_alloc(hinit->max_size * sizeof(u_short),
                                 hinit->pool->log);
    if (test == nullptr) {
        return TRV_ERROR;
    }

    /* room left in a bucket after its terminator */
    bucket_size = hinit->bucket_size > sizeof(void *)
                      ? hinit->bucket_size - sizeof(void *)
                      : 0;

    /* a first guess at the bucket count: names of 16 bytes each */

    per_bucket = bucket_size / (2 * sizeof(void *));

    // With a bucket_size of 64, 56 bytes are usable and per_bucket is 3, so 100 names start the
    // search at 33 buckets. The minimum of 1 keeps the modulo below from dividing by zero.
    start = per_bucket ? nelts / per_bucket : 0;
    start = start ? start : 1;

    // With a large max_size and fewer than 100 buckets per name available, trying sizes from the
    // bottom could take long, so only about the last thousand are tried.
    if (hinit->max_size > 10000 && nelts && hinit->max_size / nelts < 100) {
        start = hinit->max_size - 1000;
    }

    // The first size at which no bucket overflows is taken. If start is already above max_size,
    // the loop does not run and the fallback below applies.
    for (size = start; size <= hinit->max_size; size++) {

        trv_memzero(test, size * sizeof(u_short));

        for (n = 0; n < nelts; n++) {
            if (names[n].key.data == nullptr) {
                continue;
            }

            key = names[n].key_hash % size;
            len = test[key] + TRV_HASH_ELT_SIZE(&names[n]);

            if (len > bucket_size) {
                goto next;
            }

            test[key] = (u_short) len;
        }

        goto found;

    next:

        continue;
    }

    // The largest table is used although some buckets will be longer than bucket_size; the 16-bit
    // limit is still enforced below.
    size = hinit->max_size;

    trv_log_error(TRV_LOG_WARN, hinit->pool->log, 0,
                  "could not build optimal %s, you should increase "
                  "either %s_max_size: %i or %s_bucket_size: %i; "
                  "ignoring %s_bucket_size",
                  hinit->name, hinit->name, hinit->max_size, hinit->name,
                  hinit->bucket_size, hinit->name);

found:

    /* every bucket ends with a null value pointer */

    for (i = 0; i < size; i++) {
        test[i] = sizeof(void *);
    }

    for (n = 0; n < nelts; n++) {
        if (names[n].key.data == nullptr) {
            continue;
        }

        key = names[n].key_hash % size;
        len = test[key] + TRV_HASH_ELT_SIZE(&names[n]);

        if (len > limit) {
            trv_log_error(TRV_LOG_EMERG, hinit->pool->log, 0,
                          "could not build %s, you should "
                          "increase %s_max_size: %i",
                          hinit->name, hinit->name, hinit->max_size);
            trv_free(test);
            return TRV_ERROR;
        }

        test[key] = (u_short) len;
    }

    /* each non-empty bucket takes whole cache lines */

    len = 0;

    for (i = 0; i < size; i++) {
        // A count of one pointer means that no name landed here. Such a bucket gets no memory and
        // its slot stays null, which trv_hash_find takes as not found.
        if (test[i] == sizeof(void *)) {
            continue;
        }

        test[i] = (u_short) (trv_align(test[i], trv_cacheline_size));

        len += test[i];
    }

    // Without a hash from the caller, one block holds the hash and its bucket pointers. Room is
    // made for the larger trv_hash_wildcard_t so that trv_hash_wildcard_init can use the result as
    // a nested level, whose value stays null until set.
    if (hinit->hash == nullptr) {
        hinit->hash = (trv_hash_t *) trv_pcalloc(
            hinit->pool,
            sizeof(trv_hash_wildcard_t) + size * sizeof(trv_hash_elt_t *));
        if (hinit->hash == nullptr) {
            trv_free(test);
            return TRV_ERROR;
        }

        buckets = (trv_hash_elt_t **) ((u_char *) hinit->hash +
                                       sizeof(trv_hash_wildcard_t));

    } else {
        buckets = (trv_hash_elt_t **) trv_pcalloc(
            hinit->pool, size * sizeof(trv_hash_elt_t *));
        if (buckets == nullptr) {
            trv_free(test);
            return TRV_ERROR;
        }
    }

    // The extra line leaves room to move the start up to a cache line boundary.
    elts = (u_char *) trv_palloc(hinit->pool, len + trv_cacheline_size);
    if (elts == nullptr) {
        trv_free(test);
        return TRV_ERROR;
    }

    elts = trv_align_ptr(elts, trv_cacheline_size);

    for (i = 0; i < size; i++) {
        if (test[i] == sizeof(void *)) {
            continue;
        }

        buckets[i] = (trv_hash_elt_t *) elts;
        elts += test[i];
    }

    // From here the counters serve as write offsets within the buckets.
    for (i = 0; i < size; i++) {
        test[i] = 0;
    }

    for (n = 0; n < nelts; n++) {
        if (names[n].key.data == nullptr) {
            continue;
        }

        key = names[n].key_hash % size;
        elt = (trv_hash_elt_t *) ((u_char *) buckets[key] + test[key]);

        elt->value = names[n].value;
        elt->len = (u_short) names[n].key.len;

        // The name is stored in lower case but key_hash comes from the caller. It must be the hash
        // of the lower-case form, or lookups would search another bucket.
        trv_strlow(elt->name, names[n].key.data, names[n].key.len);

        test[key] = (u_short) (test[key] + TRV_HASH_ELT_SIZE(&names[n]));
    }

    for (i = 0; i < size; i++) {
        if (buckets[i] == nullptr) {
            continue;
        }

        // test[i] is now just past the last element, where the measuring pass reserved a pointer
        // for the terminator.
        elt = (trv_hash_elt_t *) ((u_char *) buckets[i] + test[i]);

        elt->value = nullptr;
    }

    trv_free(test);

    // Set only at the end, so a failed build leaves the buckets and size of a caller's hash as
    // they were.
    hinit->hash->buckets = buckets;
    hinit->hash->size = size;

    return TRV_OK;
}

/*
 * Builds one level of a wildcard hash from sorted, converted names: each
 * first label is stored here; what follows it goes to a nested level.
 */

trv_int_t
trv_hash_wildcard_init(trv_hash_init_t *hinit, trv_hash_key_t *names,
                       trv_uint_t nelts)
{
    // The names must be sorted so that those with the same first label are adjacent, the shorter
    // before its extensions, because a group ends at the first name that differs. From
    // "com.example." this level stores "com", and the nested call gets "example.".
    size_t len, dot_len;
    trv_uint_t i, n, dot;
    trv_array_t curr_names, next_names;
    trv_hash_key_t *name, *next_name;
    trv_hash_init_t h;
    trv_hash_wildcard_t *wdc;

    // Both arrays are work space. next_names can be emptied and reused for each group because the
    // nested call finishes its table before it returns.
    if (trv_array_init(&curr_names, hinit->temp_pool, nelts,
                       sizeof(trv_hash_key_t)) != TRV_OK) {
        return TRV_ERROR;
    }

    if (trv_array_init(&next_names, hinit->temp_pool, nelts,
                       sizeof(trv_hash_key_t)) != TRV_OK) {
        return TRV_ERROR;
    }

    for (n = 0; n < nelts; n = i) {

        dot = 0;

        for (len = 0; len < names[n].key.len; len++) {
            if (names[n].key.data[len] == '.') {
                dot = 1;
                break;
            }
        }

        name = (trv_hash_key_t *) trv_array_push(&curr_names);
        if (name == nullptr) {
            return TRV_ERROR;
        }

        name->key.len = len;
        name->key.data = names[n].key.data;
        name->key_hash = hinit->key(name->key.data, name->key.len);
        name->value = names[n].value;

        // dot_len counts the dot even if the first name has none, since the later names of the
        // group do: after "example", the name "example.www" continues at offset 8.
        dot_len = len + 1;

        if (dot) {
            len++;
        }

        next_names.nelts = 0;

        // When the name ends with its label or the dot after it, nothing goes down and its value
        // belongs to the label itself.
        if (names[n].key.len != len) {
            next_name = (trv_hash_key_t *) trv_array_push(&next_names);
            if (next_name == nullptr) {
                return TRV_ERROR;
            }

            next_name->key.len = names[n].key.len - len;
            next_name->key.data = names[n].key.data + len;
            next_name->key_hash = 0;
            next_name->value = names[n].value;
        }

        for (i = n + 1; i < nelts; i++) {
            if (names[i].key.len < len ||
                trv_memcmp(names[n].key.data, names[i].key.data, len) != 0) {
                break;
            }

            // Without a dot the comparison covers only the label's bytes, so "example" would also
            // take in "examples" if the next byte were not checked.
            if (!dot && names[i].key.len > len &&
                names[i].key.data[len] != '.') {
                break;
            }

            if (!dot && names[i].key.len == len) {
                /* the same name twice: nothing follows its label */
                continue;
            }

            next_name = (trv_hash_key_t *) trv_array_push(&next_names);
            if (next_name == nullptr) {
                return TRV_ERROR;
            }

            next_name->key.len = names[i].key.len - dot_len;
            next_name->key.data = names[i].key.data + dot_len;
            next_name->key_hash = 0;
            next_name->value = names[i].value;
        }

        if (next_names.nelts) {

            // The nested level shares the sizes, key function and pools, but needs a null hash to
            // get a table of its own.
            h = *hinit;
            h.hash = nullptr;

            if (trv_hash_wildcard_init(&h, (trv_hash_key_t *) next_names.elts,
                                       next_names.nelts) != TRV_OK) {
                return TRV_ERROR;
            }

            wdc = (trv_hash_wildcard_t *) h.hash;

            if (names[n].key.len == len) {
                wdc->value = names[n].value;
            }

            // A first name that goes on with a dot gives tag 3, and a bare label gives 2, which
            // lets the name itself match.
            name->value = (void *) ((uintptr_t) wdc | (dot ? 3 : 2));

        } else if (dot) {
            // A dot with nothing after it comes from "*.example.com", stored as "com.example.", so
            // the value is for subdomains only.
            name->value = (void *) ((uintptr_t) name->value | 1);
        }
    }

    if (trv_hash_init(hinit, (trv_hash_key_t *) curr_names.elts,
                      curr_names.nelts) != TRV_OK) {
        return TRV_ERROR;
    }

    return TRV_OK;
}

// Hashes the bytes as they are; to match stored names they must be lower-case. "ab" gives 97 * 31
// + 98 = 3105, and an empty name gives 0.
trv_uint_t
trv_hash_key(u_char *data, size_t len)
{
    trv_uint_t i, key;

    key = 0;

    for (i = 0; i < len; i++) {
        key = trv_hash(key, data[i]);
    }

    return key;
}

// Gives what trv_hash_key would give for the lower-cased bytes, without writing to data.
trv_uint_t
trv_hash_key_lc(u_char *data, size_t len)
{
    trv_uint_t i, key;

    key = 0;

    for (i = 0; i < len; i++) {
        key = trv_hash(key, trv_tolower(data[i]));
    }

    return key;
}

// Lower-cases n bytes into dst and hashes them in one pass. dst may be the same as src, as in
// trv_hash_add_key; no terminating zero is written.
trv_uint_t
trv_hash_strlow(u_char *dst, u_char *src, size_t n)
{
    trv_uint_t key;

    key = 0;

    while (n--) {
        *dst = trv_tolower(*src);
        key = trv_hash(key, *dst);
        dst++;
        src++;
    }

    return key;
}

// Has to run before trv_hash_add_key, with ha->temp_pool already set. The type picks only the
// first array capacity and the number of duplicate-check buckets, so it affects speed and memory
// but not which keys are accepted.
trv_int_t
trv_hash_keys_array_init(trv_hash_keys_arrays_t *ha, trv_uint_t type)
{
    trv_uint_t asize;

    if (type == TRV_HASH_SMALL) {
        asize = 4;
        ha->hsize = 107;

    } else {
        asize = TRV_HASH_LARGE_ASIZE;
        ha->hsize = TRV_HASH_LARGE_HSIZE;
    }

    if (trv_array_init(&ha->keys, ha->temp_pool, asize,
                       sizeof(trv_hash_key_t)) != TRV_OK) {
        return TRV_ERROR;
    }

    if (trv_array_init(&ha->dns_wc_head, ha->temp_pool, asize,
                       sizeof(trv_hash_key_t)) != TRV_OK) {
        return TRV_ERROR;
    }

    if (trv_array_init(&ha->dns_wc_tail, ha->temp_pool, asize,
                       sizeof(trv_hash_key_t)) != TRV_OK) {
        return TRV_ERROR;
    }

    // Zeroing matters: null elts mark a duplicate-check bucket that trv_hash_register_key has yet
    // to initialize.
    ha->keys_hash = (trv_array_t *) trv_pcalloc(
        ha->temp_pool, sizeof(trv_array_t) * ha->hsize);
    if (ha->keys_hash == nullptr) {
        return TRV_ERROR;
    }

    ha->dns_wc_head_hash = (trv_array_t *) trv_pcalloc(
        ha->temp_pool, sizeof(trv_array_t) * ha->hsize);
    if (ha->dns_wc_head_hash == nullptr) {
        return TRV_ERROR;
    }

    ha->dns_wc_tail_hash = (trv_array_t *) trv_pcalloc(
        ha->temp_pool, sizeof(trv_array_t) * ha->hsize);
    if (ha->dns_wc_tail_hash == nullptr) {
        return TRV_ERROR;
    }

    return TRV_OK;
}

/* TRV_BUSY when the duplicate-check bucket holds an equal name */

static trv_int_t
trv_hash_check_key(trv_array_t *bucket, u_char *data, size_t len)
{
    trv_str_t *name;
    trv_uint_t i;

    name = (trv_str_t *) bucket->elts;

    if (name == nullptr) {
        return TRV_OK;
    }

    for (i = 0; i < bucket->nelts; i++) {
        if (len == name[i].len &&
            (len == 0 || trv_memcmp(data, name[i].data, len) == 0)) {
            return TRV_BUSY;
        }
    }

    return TRV_OK;
}

/*
 * Registers a name in its duplicate-check bucket.  With a copy, the bytes go
 * to the temporary pool, since the caller's key may change later.
 */

static trv_int_t
trv_hash_register_key(trv_hash_keys_arrays_t *ha, trv_array_t *bucket,
                      u_char *data, size_t len, bool copy)
{
    trv_str_t *name;

    if (bucket->elts == nullptr) {
        if (trv_array_init(bucket, ha->temp_pool, 4, sizeof(trv_str_t)) !=
            TRV_OK) {
            return TRV_ERROR;
        }
    }

    name = (trv_str_t *) trv_array_push(bucket);
    if (name == nullptr) {
        return TRV_ERROR;
    }

    name->len = len;
    name->data = data;

    if (copy && len) {
        name->data = (u_char *) trv_pnalloc(ha->temp_pool, len);
        if (name->data == nullptr) {
            return TRV_ERROR;
        }

        trv_memcpy(name->data, data, len);
    }

    return TRV_OK;
}

// Only collects keys; the tables are built later. TRV_BUSY means that the name is already taken,
// TRV_DECLINED that the wildcard form is not supported, and TRV_ERROR that memory ran out.
trv_int_t
trv_hash_add_key(trv_hash_keys_arrays_t *ha, trv_str_t *key, void *value,
                 trv_uint_t flags)
{
    size_t len;
    u_char *p;
    trv_uint_t i, k, n, skip, last;
    trv_array_t *keys, *hwc;
    trv_hash_key_t *hk;

    last = key->len;
    skip = 0;

    if (flags & TRV_HASH_WILDCARD_KEY) {

        /*
         * supported wildcards:
         *     "*.example.com", ".example.com", and "www.example.*"
         */

        n = 0;

        for (i = 0; i < key->len; i++) {

            if (key->data[i] == '*') {
                if (++n > 1) {
                    return TRV_DECLINED;
                }
            }

            if (key->data[i] == '.' && i + 1 < key->len &&
                key->data[i + 1] == '.') {
                return TRV_DECLINED;
            }

            if (key->data[i] == '\0') {
                return TRV_DECLINED;
            }
        }

        if (key->len > 1 && key->data[0] == '.') {

            /* ".example.*" would store a label "*" that nothing matches */
            if (n) {
                return TRV_DECLINED;
            }

            skip = 1;
            goto wildcard;
        }

        if (key->len > 2) {

            if (key->data[0] == '*' && key->data[1] == '.') {
                skip = 2;
                goto wildcard;
            }

            if (key->data[key->len - 2] == '.' &&
                key->data[key->len - 1] == '*') {
                skip = 0;
                last -= 2;
                goto wildcard;
            }
        }

        if (n) {
            return TRV_DECLINED;
        }
    }

    /* exact hash */

    k = 0;

    for (i = 0; i < last; i++) {
        if (!(flags & TRV_HASH_READONLY_KEY)) {
            key->data[i] = trv_tolower(key->data[i]);
        }
        k = trv_hash(k, key->data[i]);
    }

    k %= ha->hsize;

    /* check conflicts in exact hash */

    if (trv_hash_check_key(&ha->keys_hash[k], key->data, last) != TRV_OK) {
        return TRV_BUSY;
    }

    // Neither this entry nor hk->key copies the bytes, so an exact key must stay in place until
    // the tables are built.
    if (trv_hash_register_key(ha, &ha->keys_hash[k], key->data, last, false) !=
        TRV_OK) {
        return TRV_ERROR;
    }

    hk = (trv_hash_key_t *) trv_array_push(&ha->keys);
    if (hk == nullptr) {
        return TRV_ERROR;
    }

    hk->key = *key;
    // k was reduced modulo hsize for the duplicate check, so the full hash is computed anew;
    // trv_hash_init reduces it by its own size.
    hk->key_hash = trv_hash_key(key->data, last);
    hk->value = value;

    return TRV_OK;

wildcard:

    /* wildcard hash */

    k = trv_hash_strlow(&key->data[skip], &key->data[skip], last - skip);

    k %= ha->hsize;

    /*
     * ".example.com" also claims the exact name "example.com"; it is
     * registered only once the wildcard itself is known to be new, so that
     * a rejected key leaves no claim behind
     */

    if (skip == 1 && trv_hash_check_key(&ha->keys_hash[k], &key->data[1],
                                        last - 1) != TRV_OK) {
        return TRV_BUSY;
    }

    if (skip) {

        /*
         * convert "*.example.com" to "com.example.\0"
         *      and ".example.com" to "com.example\0"
         */

        p = (u_char *) trv_pnalloc(ha->temp_pool, last);
        if (p == nullptr) {
            return TRV_ERROR;
        }

        len = 0;
        n = 0;

        // Walks backwards and copies a label when the dot before it is reached; len counts the
        // bytes of the current label. Index 0 is not visited, as it holds the star or the leading
        // dot.
        for (i = last - 1; i; i--) {
            if (key->data[i] == '.') {
                trv_memcpy(&p[n], &key->data[i + 1], len);
                n += len;
                p[n++] = '.';
                len = 0;
                continue;
            }

            len++;
        }

        // Only the ".example.com" form leaves a label here. In "*.example.com" the dot at index 1
        // has already written it, along with the final dot that means subdomains only.
        if (len) {
            trv_memcpy(&p[n], &key->data[1], len);
            n += len;
        }

        p[n] = '\0';

        hwc = &ha->dns_wc_head;
        keys = &ha->dns_wc_head_hash[k];

    } else {

        /* convert "www.example.*" to "www.example\0" */

        last++;

        p = (u_char *) trv_pnalloc(ha->temp_pool, last);
        if (p == nullptr) {
            return TRV_ERROR;
        }

        trv_memcpy(p, key->data, last - 1);
        p[last - 1] = '\0';

        hwc = &ha->dns_wc_tail;
        keys = &ha->dns_wc_tail_hash[k];
    }

    /*
     * check conflicts in wildcard hash: "example.com" for both leading
     * forms, "www.example." for the trailing one
     */

    if (trv_hash_check_key(keys, key->data + skip, last - skip) != TRV_OK) {
        return TRV_BUSY;
    }

    if (trv_hash_register_key(ha, keys, key->data + skip, last - skip, true) !=
        TRV_OK) {
        return TRV_ERROR;
    }

    if (skip == 1 && trv_hash_register_key(ha, &ha->keys_hash[k], &key->data[1],
                                           last - 1, true) != TRV_OK) {
        return TRV_ERROR;
    }

    /* add to wildcard hash */

    hk = (trv_hash_key_t *) trv_array_push(hwc);
    if (hk == nullptr) {
        return TRV_ERROR;
    }

    hk->key.len = last - 1;
    hk->key.data = p;
    hk->key_hash = 0;
    hk->value = value;

    return TRV_OK;
}

/*
 * The exact hash and the two wildcard hashes of a set of keys, as the name
 * lookups of host names use them together.  hinit gives the key function,
 * the sizes, the name and the pool; the wildcard hashes are built in
 * temp_pool from keys put in the order "cmp" gives.
 */
trv_int_t
trv_hash_combined_init(trv_hash_init_t *hinit, trv_hash_keys_arrays_t *ha,
                       trv_hash_combined_t *combined, trv_pool_t *temp_pool,
                       int (*cmp)(const void *, const void *))
{
    trv_array_t *wc[2];
    trv_hash_wildcard_t **dst[2];
    trv_uint_t i;

    // A table is built only if it has keys, so combined has to start zeroed:
    // trv_hash_find_combined takes null pointers as tables that do not exist.
    if (ha->keys.nelts) {
        hinit->hash = &combined->hash;
        hinit->temp_pool = NULL;

        if (trv_hash_init(hinit, (trv_hash_key_t *) ha->keys.elts,
                          ha->keys.nelts) != TRV_OK) {
            return TRV_ERROR;
        }
    }

    wc[0] = &ha->dns_wc_head;
    wc[1] = &ha->dns_wc_tail;
    dst[0] = &combined->wc_head;
    dst[1] = &combined->wc_tail;

    for (i = 0; i < 2; i++) {
        if (wc[i]->nelts == 0) {
            continue;
        }

        // Brings names with the same first label together, on which the grouping in
        // trv_hash_wildcard_init relies.
        trv_qsort(wc[i]->elts, (size_t) wc[i]->nelts, sizeof(trv_hash_key_t),
                  cmp);

        // Reset for each table; otherwise the build would fill the hash made before instead of
        // allocating a new one.
        hinit->hash = NULL;
        hinit->temp_pool = temp_pool;

        if (trv_hash_wildcard_init(hinit, (trv_hash_key_t *) wc[i]->elts,
                                   wc[i]->nelts) != TRV_OK) {
            return TRV_ERROR;
        }

        *dst[i] = (trv_hash_wildcard_t *) hinit->hash;
    }

    return TRV_OK;
}
