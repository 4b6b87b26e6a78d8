#ifndef TRV_HASH_H_INCLUDED
#define TRV_HASH_H_INCLUDED

#include "trv_config.h"
#include "trv_core.h"

/*
 * Read-only hashes built once while the configuration is loaded: exact names
 * and leading ("*.example.com", ".example.com") or trailing
 * ("www.example.*") wildcards, the latter stored as nested hashes of labels.
 */

extern "C" {

typedef struct {
    void *value;
    u_short len;
    u_char name[1];
} trv_hash_elt_t;

typedef struct {
    trv_hash_elt_t **buckets;
    trv_uint_t size;
} trv_hash_t;

typedef struct {
    trv_hash_t hash;
    void *value;
} trv_hash_wildcard_t;

typedef struct {
    trv_str_t key;
    trv_uint_t key_hash;
    void *value;
} trv_hash_key_t;

/*
 * One header line of a request, a response or an upstream answer: the hash
 * of its lower-cased name (0 hides an output header), the name, the value,
 * the lower-cased name, and the next line of the same name where a handler
 * chains them.
 */
typedef struct trv_table_elt_s trv_table_elt_t;

struct trv_table_elt_s {
    trv_uint_t hash;
    trv_str_t key;
    trv_str_t value;
    u_char *lowcase_key;
    trv_table_elt_t *next;
};

typedef trv_uint_t (*trv_hash_key_pt)(u_char *data, size_t len);

typedef struct {
    trv_hash_t hash;
    trv_hash_wildcard_t *wc_head;
    trv_hash_wildcard_t *wc_tail;
} trv_hash_combined_t;

typedef struct {
    trv_hash_t *hash;
    trv_hash_key_pt key;

    trv_uint_t max_size;
    trv_uint_t bucket_size;

    char *name;
    trv_pool_t *pool;
    trv_pool_t *temp_pool;
} trv_hash_init_t;

#define TRV_HASH_SMALL 1
#define TRV_HASH_LARGE 2

#define TRV_HASH_LARGE_ASIZE 16384
#define TRV_HASH_LARGE_HSIZE 10007

#define TRV_HASH_WILDCARD_KEY 1
#define TRV_HASH_READONLY_KEY 2

typedef struct {
    trv_uint_t hsize;

    trv_pool_t *pool;
    trv_pool_t *temp_pool;

    trv_array_t keys;
    trv_array_t *keys_hash;

    trv_array_t dns_wc_head;
    trv_array_t *dns_wc_head_hash;

    trv_array_t dns_wc_tail;
    trv_array_t *dns_wc_tail_hash;
} trv_hash_keys_arrays_t;

/* bytes one name takes in a bucket: value, len, name, 8-byte aligned */
#define TRV_HASH_ELT_SIZE(name)                                                \
    (sizeof(void *) + trv_align((name)->key.len + 2, sizeof(void *)))

/* one step of the key function: key = key * 31 + byte */
#define trv_hash(key, c) ((trv_uint_t) (key) *31 + (c))

/* elements start 8-byte aligned after the name of the one before */
static inline trv_hash_elt_t *
trv_hash_elt_next(trv_hash_elt_t *elt)
{
    return (trv_hash_elt_t *) trv_align_ptr(elt->name + elt->len,
                                            sizeof(void *));
}

/* looked up for every request header: taken inline */
static inline void *
trv_hash_find(trv_hash_t *hash, trv_uint_t key, u_char *name, size_t len)
{
    trv_hash_elt_t *elt;

    elt = hash->buckets[key % hash->size];

    if (elt == nullptr) {
        return nullptr;
    }

    while (elt->value) {
        if (len == (size_t) elt->len && trv_short_equal(name, elt->name, len)) {
            return elt->value;
        }

        elt = trv_hash_elt_next(elt);
    }

    return nullptr;
}

void *trv_hash_find_wc_head(trv_hash_wildcard_t *hwc, u_char *name, size_t len);
void *trv_hash_find_wc_tail(trv_hash_wildcard_t *hwc, u_char *name, size_t len);
void *trv_hash_find_combined(trv_hash_combined_t *hash, trv_uint_t key,
                             u_char *name, size_t len);

trv_int_t trv_hash_init(trv_hash_init_t *hinit, trv_hash_key_t *names,
                        trv_uint_t nelts);
trv_int_t trv_hash_wildcard_init(trv_hash_init_t *hinit, trv_hash_key_t *names,
                                 trv_uint_t nelts);

trv_uint_t trv_hash_key(u_char *data, size_t len);
trv_uint_t trv_hash_key_lc(u_char *data, size_t len);
trv_uint_t trv_hash_strlow(u_char *dst, u_char *src, size_t n);

trv_int_t trv_hash_keys_array_init(trv_hash_keys_arrays_t *ha, trv_uint_t type);
trv_int_t trv_hash_combined_init(trv_hash_init_t *hinit,
                                 trv_hash_keys_arrays_t *ha,
                                 trv_hash_combined_t *combined,
                                 trv_pool_t *temp_pool,
                                 int (*cmp)(const void *, const void *));
trv_int_t trv_hash_add_key(trv_hash_keys_arrays_t *ha, trv_str_t *key,
                           void *value, trv_uint_t flags);
}

#endif
