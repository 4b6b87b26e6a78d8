/*
 * Decides for an upstream request whether a stored response can answer it and whether the
 * backend's response is to be stored. The lookup picks the cache, builds the key and opens the
 * entry, then either lets it be sent or passes the request on. Once a backend head is parsed, the
 * decide step fixes validity and file offsets, and the commit step keeps or drops the temporary
 * file when the body ends. These steps share r->cache, u->cacheable, u->cache_status and
 * u->buffer, so they depend on that order.
 */
#include "trv_config.h"
#include "trv_core.h"
#include "trv_http.h"
#include "trv_http_cache.h"
#include "trv_http_upstream.h"

/*
 * The response cache as the upstream framework uses it: choosing the cache
 * and key of a request, answering from an entry (fresh, stale, updating),
 * starting background refreshes, and the settings that every caching
 * backend module shares (its `*_cache` directive and the merge of its
 * `*_cache_*` settings).
 */

static trv_int_t trv_http_upstream_cache_get(trv_http_request_t *r,
                                             trv_http_upstream_t *u,
                                             trv_http_file_cache_t **cache);
static trv_int_t
trv_http_upstream_cache_background_update(trv_http_request_t *r,
                                          trv_http_upstream_t *u);
static trv_int_t trv_http_upstream_cache_check_range(trv_http_request_t *r,
                                                     trv_http_upstream_t *u);
static trv_int_t trv_http_upstream_answer_entry(trv_http_request_t *r,
                                                trv_http_upstream_t *u,
                                                trv_uint_t status);
static trv_int_t trv_http_upstream_cache_check_body(trv_http_request_t *r,
                                                    trv_http_upstream_t *u);

// Prepares r->cache on a request's first pass. TRV_OK means the entry may be opened; TRV_DECLINED
// means the backend answers without a lookup. Of the declined cases, only a bypass leaves r->cache
// set and u->cacheable at 1, so that answer can still be stored.
static trv_int_t
trv_http_upstream_cache_start(trv_http_request_t *r, trv_http_upstream_t *u)
{
    size_t need;
    trv_int_t rc;
    trv_http_cache_t *c;
    trv_http_file_cache_t *cache;

    if (!(r->method & u->conf->cache_methods)) {
        return TRV_DECLINED;
    }

    rc = trv_http_upstream_cache_get(r, u, &cache);

    if (rc != TRV_OK) {
        return rc;
    }

    // The backend is asked with GET although the client sent HEAD, so the stored entry has a body
    // and can serve later GET requests. r->method stays HEAD.
    if (r->method == TRV_HTTP_HEAD && u->conf->cache_convert_head) {
        trv_str_set(&u->method, "GET");
    }

    if (trv_http_file_cache_new(r) != TRV_OK) {
        return TRV_ERROR;
    }

    if (u->create_key(r) != TRV_OK) {
        return TRV_ERROR;
    }

    trv_http_file_cache_create_key(r);

    c = r->cache;

    // The buffer must hold the entry's own header, header_start bytes long, plus at least 256
    // bytes of response head. With header_start 3900 and a buffer of 4096, 4156 is too much and
    // the message asks for 5120, the next multiple of 1024.
    if (c->header_start + 256 > u->conf->buffer_size) {
        need = trv_align(c->header_start + 256, 1024);

        trv_log_error(TRV_LOG_ERR, r->connection->log, 0,
                      "%V_buffer_size %uz is not enough for cache key, "
                      "it should be increased to at least %uz",
                      &u->conf->module, u->conf->buffer_size, need);

        r->cache = NULL;
        return TRV_DECLINED;
    }

    u->cacheable = 1;

    c->body_start = u->conf->buffer_size;
    c->min_uses = u->conf->cache_min_uses;
    c->file_cache = cache;

    // A bypass skips the reading but not the storing: trv_http_upstream_cache_decide creates the
    // entry later. The lock settings below are not filled in for it.
    switch (trv_http_test_predicates(r, u->conf->cache_bypass)) {

    case TRV_ERROR:
        return TRV_ERROR;

    case TRV_DECLINED:
        u->cache_status = TRV_HTTP_CACHE_BYPASS;
        return TRV_DECLINED;

    default: /* TRV_OK */
        break;
    }

    c->lock = u->conf->cache_lock;
    c->lock_timeout = u->conf->cache_lock_timeout;
    c->lock_age = u->conf->cache_lock_age;

    u->cache_status = TRV_HTTP_CACHE_MISS;

    return TRV_OK;
}

// Looks the request up and tells the caller how to go on: TRV_OK to send the entry, TRV_DECLINED
// to ask the backend, TRV_BUSY to wait, TRV_ERROR to fail; another value is the status of a cached
// error. When it is entered again with r->cache set, the preparation is skipped and only the open
// is repeated.
trv_int_t
trv_http_upstream_cache(trv_http_request_t *r, trv_http_upstream_t *u)
{
    trv_int_t rc;
    trv_http_cache_t *c;

    c = r->cache;

    if (c == NULL) {
        rc = trv_http_upstream_cache_start(r, u);

        if (rc == TRV_ERROR) {
            return TRV_ERROR;
        }

        if (rc != TRV_OK) {
            /* uncached, or bypassed: straight to the backend */
            return TRV_DECLINED;
        }

        c = r->cache;
    }

    rc = trv_http_file_cache_open(r);

    switch (rc) {

    // An expired entry can still answer at once if stale use during updates is allowed and a
    // background clone fetches the new version. The clone has r->background set, so it goes on to
    // the backend and does not start a further clone.
    case TRV_HTTP_CACHE_STALE:

        if (((u->conf->cache_use_stale & TRV_HTTP_UPSTREAM_FT_UPDATING) ||
             c->stale_updating) &&
            !r->background && u->conf->cache_background_update) {
            if (trv_http_upstream_cache_background_update(r, u) == TRV_OK) {
                r->cache->background = 1;
                u->cache_status = (unsigned) rc;
                rc = TRV_OK;

            } else {
                rc = TRV_ERROR;
            }
        }

        break;

    // The entry is already being refreshed. It is served as it is where that is allowed;
    // otherwise, and for a background request, the case is turned into STALE and the backend is
    // asked.
    case TRV_HTTP_CACHE_UPDATING:

        if (((u->conf->cache_use_stale & TRV_HTTP_UPSTREAM_FT_UPDATING) ||
             c->stale_updating) &&
            !r->background) {
            u->cache_status = (unsigned) rc;
            rc = TRV_OK;

        } else {
            rc = TRV_HTTP_CACHE_STALE;
        }

        break;

    case TRV_OK:
        u->cache_status = TRV_HTTP_CACHE_HIT;
        break;
    }

    switch (rc) {

    case TRV_OK:
        return TRV_OK;

    case TRV_HTTP_CACHE_STALE:

        // These times came from the expired entry. The decide step prefers a non-zero valid_sec to
        // cache_valid, so leaving them would give the new answer an old expiry time.
        c->valid_sec = 0;
        c->updating_sec = 0;
        c->error_sec = 0;

        u->buffer.start = NULL;
        u->cache_status = TRV_HTTP_CACHE_EXPIRED;

        break;

    case TRV_DECLINED:

        // A buffer smaller than buffer_size is given up. A large enough one is kept, with reading
        // set to start header_start bytes in: the gap in front is where the decide step has the
        // entry's header written, and it counts in body_start.
        if ((size_t) (u->buffer.end - u->buffer.start) < u->conf->buffer_size) {
            u->buffer.start = NULL;

        } else {
            u->buffer.pos = u->buffer.start + c->header_start;
            u->buffer.last = u->buffer.pos;
        }

        break;

    case TRV_HTTP_CACHE_SCARCE:

        u->cacheable = 0;

        break;

    case TRV_AGAIN:

        return TRV_BUSY;

    case TRV_ERROR:

        return TRV_ERROR;

    default:

        /* a cached error answer */

        u->cache_status = TRV_HTTP_CACHE_HIT;

        return rc;
    }

    // Reached only when the backend is going to be asked. A range that starts too far in switches
    // storing off, but the request itself goes on as usual.
    if (trv_http_upstream_cache_check_range(r, u) == TRV_DECLINED) {
        u->cacheable = 0;
    }

    r->cached = 0;

    return TRV_DECLINED;
}

// Finds the cache in one of two ways: a zone fixed in the configuration is used directly,
// otherwise the directive's value is evaluated for this request and compared with the names of the
// known caches. An empty value or "off" turns caching off for this request, while an unknown name
// is logged and fails it.
static trv_int_t
trv_http_upstream_cache_get(trv_http_request_t *r, trv_http_upstream_t *u,
                            trv_http_file_cache_t **cache)
{
    trv_str_t *name, val;
    trv_uint_t i;
    trv_http_file_cache_t **caches;

    if (u->conf->cache_zone) {
        *cache =
            (trv_http_file_cache_t *) ((trv_shm_zone_t *) u->conf->cache_zone)
                ->data;
        return TRV_OK;
    }

    if (trv_http_complex_value(r, u->conf->cache_value, &val) != TRV_OK) {
        return TRV_ERROR;
    }

    if (val.len == 0 ||
        (val.len == 3 && trv_strncmp(val.data, "off", 3) == 0)) {
        return TRV_DECLINED;
    }

    caches = (trv_http_file_cache_t **) u->caches->elts;

    for (i = 0; i < u->caches->nelts; i++) {
        name = &caches[i]->shm_zone->shm.name;

        if (name->len == val.len &&
            trv_strncmp(name->data, val.data, val.len) == 0) {
            *cache = caches[i];
            return TRV_OK;
        }
    }

    trv_log_error(TRV_LOG_ERR, r->connection->log, 0, "cache \"%V\" not found",
                  &val);

    return TRV_ERROR;
}

/* a Range that does not start near the beginning is not worth storing */
static trv_int_t
trv_http_upstream_cache_check_range(trv_http_request_t *r,
                                    trv_http_upstream_t *u)
{
    off_t offset;
    u_char *p, *start;
    trv_table_elt_t *h;

    h = r->headers_in.range;

    // A limit of TRV_MAX_OFF_T_VALUE, the merged default, means no limit; a limit of 0, tested
    // next, means that no request with a Range is stored.
    if (h == NULL || !u->cacheable ||
        u->conf->cache_max_range_offset == TRV_MAX_OFF_T_VALUE) {
        return TRV_OK;
    }

    if (u->conf->cache_max_range_offset == 0) {
        return TRV_DECLINED;
    }

    if (h->value.len < 7 ||
        trv_strncasecmp(h->value.data, (u_char *) "bytes=", 6) != 0) {
        return TRV_OK;
    }

    p = h->value.data + 6;

    while (*p == ' ') {
        p++;
    }

    // A suffix range such as "bytes=-500" counts from the end, so its offset is not known here and
    // it is treated as too far. Otherwise the first number decides: with a limit of 1000,
    // "bytes=999-" may be stored and "bytes=1000-" may not.
    if (*p == '-') {
        return TRV_DECLINED;
    }

    start = p;

    while (*p >= '0' && *p <= '9') {
        p++;
    }

    // An error with p equal to start means that there were no digits, as in "bytes=x", and is kept
    // apart from a number that is too large.
    offset = trv_atoof(start, p - start);

    /* digits past the largest offset are beyond any limit too */
    if ((offset == TRV_ERROR && p > start) ||
        offset >= u->conf->cache_max_range_offset) {
        return TRV_DECLINED;
    }

    return TRV_OK;
}

// Starts a background clone of the request with the same URI and arguments; the caller then
// answers from the stale entry without waiting for it. header_only is set on the clone because no
// client is there to receive its body.
static trv_int_t
trv_http_upstream_cache_background_update(trv_http_request_t *r,
                                          trv_http_upstream_t *u)
{
    trv_http_request_t *sr;

    (void) u;

    if (r == r->main) {
        r->preserve_body = 1;
    }

    if (trv_http_subrequest(r, &r->uri, &r->args, &sr, NULL,
                            TRV_HTTP_SUBREQUEST_CLONE |
                                TRV_HTTP_SUBREQUEST_BACKGROUND) != TRV_OK) {
        return TRV_ERROR;
    }

    sr->header_only = 1;

    return TRV_OK;
}

/*
 * The stored head was parsed: the body must begin where the head ends and,
 * when the head gives a length and the body is sent, hold exactly that many
 * bytes.  A file cut short (a crash, a full disk) would otherwise leave the
 * client waiting for bytes that never come, or reading the next answer on
 * the connection as the rest of this one.
 */
static trv_int_t
trv_http_upstream_cache_check_body(trv_http_request_t *r,
                                   trv_http_upstream_t *u)
{
    trv_off_t body;
    trv_http_cache_t *c;

    c = r->cache;

    // u->buffer.pos stands right after the parsed head, counted from the start of the entry. With
    // body_start 700, a head that ends at 720 would mean that 20 bytes of the body had been read
    // as header lines.
    if ((size_t) (u->buffer.pos - u->buffer.start) > c->body_start) {
        trv_log_error(TRV_LOG_CRIT, r->connection->log, 0,
                      "cache file \"%s\" has its body start inside the "
                      "stored header",
                      c->file.name.data);
        return TRV_DECLINED;
    }

    if (u->headers_in.content_length_n == -1 || r->header_only ||
        r->method == TRV_HTTP_HEAD ||
        u->headers_in.status_n == TRV_HTTP_NO_CONTENT ||
        u->headers_in.status_n == TRV_HTTP_NOT_MODIFIED) {
        /* no body goes out, or nothing says how long it is */
        return TRV_OK;
    }

    // c->length covers the whole file, so the body is what remains after body_start: 10700 bytes
    // with body_start 700 leave 10000, which must equal the stored length.
    body = c->length - (trv_off_t) c->body_start;

    if (body != u->headers_in.content_length_n) {
        trv_log_error(TRV_LOG_CRIT, r->connection->log, 0,
                      "cache file \"%s\" has a body of %O bytes, "
                      "%O announced",
                      c->file.name.data, body, u->headers_in.content_length_n);
        return TRV_DECLINED;
    }

    return TRV_OK;
}

// Sends the opened entry. Its head goes through the same process_header callback as a live
// response, so u->headers_in is filled alike in both cases. TRV_HTTP_UPSTREAM_INVALID_HEADER means
// that the entry cannot be used, and TRV_DONE that the request has been finished on the way.
trv_int_t
trv_http_upstream_cache_send(trv_http_request_t *r, trv_http_upstream_t *u)
{
    trv_int_t rc;
    trv_http_cache_t *c;

    r->cached = 1;
    c = r->cache;

    if (c->header_start == c->body_start) {
        /* an answer without a header: a client that gets one (HTTP/2) is
           told 200 */
        r->http_version = TRV_HTTP_VERSION_9;
        r->headers_out.status = TRV_HTTP_OK;
        return trv_http_cache_send(r);
    }

    /* the stored head is parsed as if the backend had just sent it */

    u->buffer = *c->buf;
    // The buffer is copied by value, so parsing moves u->buffer.pos while c->buf keeps its own
    // position. The first header_start bytes belong to the cache file and not to the response.
    u->buffer.pos += c->header_start;

    if (trv_http_upstream_reset_headers_in(r, u) != TRV_OK) {
        return TRV_ERROR;
    }

    rc = u->process_header(r);

    if (rc == TRV_OK) {
        if (trv_http_upstream_cache_check_body(r, u) != TRV_OK) {
            return TRV_HTTP_UPSTREAM_INVALID_HEADER;
        }

        if (trv_http_upstream_process_headers(r, u) != TRV_OK) {
            return TRV_DONE;
        }

        return trv_http_cache_send(r);
    }

    if (rc == TRV_ERROR) {
        return TRV_ERROR;
    }

    /* TRV_AGAIN, early hints or an invalid header: not a usable entry */

    trv_log_error(TRV_LOG_CRIT, r->connection->log, 0,
                  "cache file \"%s\" contains invalid header",
                  c->file.name.data);

    return TRV_HTTP_UPSTREAM_INVALID_HEADER;
}

/* the settings */

void
trv_http_upstream_cache_create_conf(trv_http_upstream_conf_t *conf)
{
    // cache_use_stale and cache_methods are not touched here: the merge takes zero in them as
    // unset, so conf has to be zeroed memory.
    conf->cache = TRV_CONF_UNSET;
    conf->cache_zone = TRV_CONF_UNSET_PTR;
    conf->cache_min_uses = TRV_CONF_UNSET_UINT;
    conf->cache_max_range_offset = TRV_CONF_UNSET;
    conf->cache_lock = TRV_CONF_UNSET;
    conf->cache_lock_timeout = TRV_CONF_UNSET_MSEC;
    conf->cache_lock_age = TRV_CONF_UNSET_MSEC;
    conf->cache_revalidate = TRV_CONF_UNSET;
    conf->cache_convert_head = TRV_CONF_UNSET;
    conf->cache_background_update = TRV_CONF_UNSET;
    conf->cache_valid = (trv_array_t *) TRV_CONF_UNSET_PTR;
    conf->cache_bypass = (trv_array_t *) TRV_CONF_UNSET_PTR;
    conf->no_cache = (trv_array_t *) TRV_CONF_UNSET_PTR;
}

// Handles the `*_cache` directive. The argument is "off", a text with variables, which is kept as
// cache_value and resolved per request, or a fixed zone name, which is looked up now.
// trv_http_upstream_cache_get tries the zone first, so cache_zone is set to null when cache_value
// is to be used.
char *
trv_http_upstream_cache_set_slot(trv_conf_t *cf, trv_command_t *cmd, void *conf)
{
    trv_str_t *value;
    trv_http_upstream_conf_t *ucf;
    trv_http_complex_value_t cv;
    trv_http_compile_complex_value_t ccv;

    ucf = (trv_http_upstream_conf_t *) ((char *) conf + cmd->offset);

    value = (trv_str_t *) cf->args->elts;

    if (ucf->cache != TRV_CONF_UNSET) {
        return (char *) "is duplicate";
    }

    if (trv_strcmp(value[1].data, "off") == 0) {
        ucf->cache = 0;
        return TRV_CONF_OK;
    }

    // Storing and caching exclude each other. This catches a store directive that came first;
    // trv_http_upstream_store_slot catches the other order.
    if (ucf->store > 0) {
        trv_conf_log_error(TRV_LOG_EMERG, cf, 0,
                           "\"%V\" is incompatible with \"%V_store\"",
                           &cmd->name, &ucf->module);
        return (char *) TRV_CONF_ERROR;
    }

    ucf->cache = 1;

    trv_memzero(&ccv, sizeof(trv_http_compile_complex_value_t));

    ccv.cf = cf;
    ccv.value = &value[1];
    ccv.complex_value = &cv;

    if (trv_http_compile_complex_value(&ccv) != TRV_OK) {
        return (char *) TRV_CONF_ERROR;
    }

    if (cv.lengths != NULL) {
        ucf->cache_value = (trv_http_complex_value_t *) trv_palloc(
            cf->pool, sizeof(trv_http_complex_value_t));
        if (ucf->cache_value == NULL) {
            return (char *) TRV_CONF_ERROR;
        }

        *ucf->cache_value = cv;
        ucf->cache_zone = NULL;

        return TRV_CONF_OK;
    }

    // Size 0 only refers to the zone, so it may be named before it is defined. The merge checks
    // later that the zone has got its data.
    ucf->cache_zone = trv_shared_memory_add(cf, &value[1], 0, cmd->post);
    if (ucf->cache_zone == NULL) {
        return (char *) TRV_CONF_ERROR;
    }

    return TRV_CONF_OK;
}

// Merges one level's cache settings with the enclosing level's. use_stale_default holds the bits
// used when neither level has any, and default_key tells that the module has a key to fall back
// on, so a missing key is accepted.
char *
trv_http_upstream_cache_merge_conf(trv_conf_t *cf,
                                   trv_http_upstream_conf_t *conf,
                                   trv_http_upstream_conf_t *prev,
                                   trv_uint_t use_stale_default, void *key,
                                   trv_uint_t default_key)
{
    trv_shm_zone_t *zone;

    // The switch, the zone and the value are inherited together or not at all; taken one by one,
    // this level's "off" could be paired with the parent's zone.
    if (conf->cache == TRV_CONF_UNSET) {
        trv_conf_merge_value(conf->cache, prev->cache, 0);

        conf->cache_zone = prev->cache_zone;
        conf->cache_value = prev->cache_value;
    }

    // After "off" the zone still has its unset mark, which would pass for a real pointer in the
    // test of zone->data below.
    if (conf->cache_zone == TRV_CONF_UNSET_PTR) {
        conf->cache_zone = NULL;
    }

    zone = (trv_shm_zone_t *) conf->cache_zone;

    if (conf->cache && zone && zone->data == NULL) {
        trv_conf_log_error(TRV_LOG_EMERG, cf, 0,
                           "\"%V_cache\" zone \"%V\" is unknown", &conf->module,
                           &zone->shm.name);
        return (char *) TRV_CONF_ERROR;
    }

    if (conf->cache && key == NULL && !default_key) {
        /* with one key for all, every URI would share one entry */
        trv_conf_log_error(TRV_LOG_EMERG, cf, 0,
                           "no \"%V_cache_key\" for \"%V_cache\"",
                           &conf->module, &conf->module);
        return (char *) TRV_CONF_ERROR;
    }

    trv_conf_merge_uint_value(conf->cache_min_uses, prev->cache_min_uses, 1);

    trv_conf_merge_off_value(conf->cache_max_range_offset,
                             prev->cache_max_range_offset, TRV_MAX_OFF_T_VALUE);

    trv_conf_merge_bitmask_value(conf->cache_use_stale, prev->cache_use_stale,
                                 (TRV_CONF_BITMASK_SET | use_stale_default));

    if (conf->cache_use_stale & TRV_HTTP_UPSTREAM_FT_OFF) {
        conf->cache_use_stale = TRV_CONF_BITMASK_SET | TRV_HTTP_UPSTREAM_FT_OFF;
    }

    if (conf->cache_use_stale & TRV_HTTP_UPSTREAM_FT_ERROR) {
        conf->cache_use_stale |= TRV_HTTP_UPSTREAM_FT_NOLIVE;
    }

    if (conf->cache_methods == 0) {
        conf->cache_methods = prev->cache_methods;
    }

    conf->cache_methods |= TRV_HTTP_GET | TRV_HTTP_HEAD;

    trv_conf_merge_ptr_value(conf->cache_bypass, prev->cache_bypass, NULL);
    trv_conf_merge_ptr_value(conf->no_cache, prev->no_cache, NULL);
    trv_conf_merge_ptr_value(conf->cache_valid, prev->cache_valid, NULL);

    trv_conf_merge_value(conf->cache_lock, prev->cache_lock, 0);
    trv_conf_merge_msec_value(conf->cache_lock_timeout,
                              prev->cache_lock_timeout, 5000);
    trv_conf_merge_msec_value(conf->cache_lock_age, prev->cache_lock_age, 5000);

    trv_conf_merge_value(conf->cache_revalidate, prev->cache_revalidate, 0);
    trv_conf_merge_value(conf->cache_convert_head, prev->cache_convert_head, 1);
    trv_conf_merge_value(conf->cache_background_update,
                         prev->cache_background_update, 0);

    return TRV_CONF_OK;
}

/* the cache in the rest of the request's life */

void
trv_http_upstream_revalidated(trv_http_request_t *r, trv_http_upstream_t *u)
{
    // Runs when the backend has confirmed the entry: the client gets the stored response and the
    // entry a new lifetime. The time comes from the first source that has one: the 304, then the
    // stored head, then cache_valid for the stored status. The copies are needed because sending
    // the entry parses its head, which may change the times in r->cache.
    time_t now, valid, updating, error;
    trv_int_t rc;

    /* the validity that the 304 itself gave, before the entry is parsed */
    valid = r->cache->valid_sec;
    updating = r->cache->updating_sec;
    error = r->cache->error_sec;

    rc = trv_http_upstream_answer_entry(r, u, TRV_HTTP_CACHE_REVALIDATED);

    if (rc == TRV_DONE) {
        return;
    }

    now = trv_time();

    if (valid == 0) {
        valid = r->cache->valid_sec;
        updating = r->cache->updating_sec;
        error = r->cache->error_sec;
    }

    if (valid == 0) {
        valid = trv_http_file_cache_valid(u->conf->cache_valid,
                                          u->headers_in.status_n);
        // cache_valid gives a duration while valid_sec is a point in time: 600 seconds at time
        // 1000 become 1600.
        if (valid) {
            valid = trv_time_add(now, valid);
        }
    }

    if (valid) {
        r->cache->valid_sec = valid;
        r->cache->updating_sec = updating;
        r->cache->error_sec = error;
        r->cache->date = now;

        trv_http_file_cache_update_header(r);
    }

    trv_http_upstream_finalize_request(r, u, rc);
}

/*
 * The entry instead of what the backend said: TRV_DONE when the request is
 * finished, else the result to finalise it with.
 */
static trv_int_t
trv_http_upstream_answer_entry(trv_http_request_t *r, trv_http_upstream_t *u,
                               trv_uint_t status)
{
    trv_int_t rc;

    rc = u->reinit_request(r);

    if (rc != TRV_OK) {
        trv_http_upstream_finalize_request(r, u, rc);
        return TRV_DONE;
    }

    u->cache_status = status;

    rc = trv_http_upstream_cache_send(r, u);

    if (rc == TRV_HTTP_UPSTREAM_INVALID_HEADER) {
        rc = TRV_HTTP_INTERNAL_SERVER_ERROR;
    }

    return rc;
}

void
trv_http_upstream_serve_stale(trv_http_request_t *r, trv_http_upstream_t *u)
{
    trv_int_t rc;

    rc = trv_http_upstream_answer_entry(r, u, TRV_HTTP_CACHE_STALE);

    if (rc != TRV_DONE) {
        trv_http_upstream_finalize_request(r, u, rc);
    }
}

// Records an error status in the cache entry in place of a response. A response marked no_cache or
// expired, or a status without a validity, leaves no error behind. The entry is released in each
// case, and the pipe is tested because an error can come up before there is one.
void
trv_http_upstream_cache_error_entry(trv_http_request_t *r,
                                    trv_http_upstream_t *u, trv_uint_t status)
{
    time_t valid;

    if (u->headers_in.no_cache || u->headers_in.expired) {
        u->cacheable = 0;
    }

    if (u->cacheable) {
        valid = r->cache->valid_sec;

        if (valid == 0) {
            valid = trv_http_file_cache_valid(u->conf->cache_valid, status);
            if (valid) {
                r->cache->valid_sec = trv_time_add(trv_time(), valid);
            }
        }

        if (valid) {
            r->cache->error = status;
        }
    }

    trv_http_file_cache_free(r->cache, u->pipe ? u->pipe->temp_file : NULL);
}

// Settles, once the response head is parsed, whether to store the response, until when it is valid
// and where the body starts in the file. If it is not to be stored, the entry is released and
// u->cacheable is 0, yet the result is still TRV_OK, as the client gets the response anyway.
trv_int_t
trv_http_upstream_cache_decide(trv_http_request_t *r, trv_http_upstream_t *u)
{
    size_t head;
    time_t now, valid;
    trv_http_cache_t *c;

    c = r->cache;

    if (c->file.fd != TRV_INVALID_FILE) {
        /* the entry read at lookup is done with: it may be replaced now */
        trv_pool_run_cleanup_file(r->pool, c->file.fd);
        c->file.fd = TRV_INVALID_FILE;
    }

    switch (trv_http_test_predicates(r, u->conf->no_cache)) {

    case TRV_ERROR:
        return TRV_ERROR;

    case TRV_DECLINED:
        u->cacheable = 0;
        break;

    default: /* TRV_OK */

        if (u->cache_status == TRV_HTTP_CACHE_BYPASS) {
            /* the lookup was skipped: take the entry now */
            if (trv_http_file_cache_create(r) != TRV_OK) {
                return TRV_ERROR;
            }
        }

        break;
    }

    if (u->cacheable) {
        now = trv_time();

        // cache_valid is only the fallback; a valid_sec that is already set wins. If both give 0,
        // the response is not stored.
        valid = c->valid_sec;

        if (valid == 0) {
            valid = trv_http_file_cache_valid(u->conf->cache_valid,
                                              u->headers_in.status_n);
            if (valid) {
                c->valid_sec = trv_time_add(now, valid);
            }
        }

        // start is where the space for the entry's header begins, so head is a file offset and not
        // just the length of the response head: 300 bytes of entry header and 400 of response head
        // give 700.
        head = u->buffer.pos - u->buffer.start;

        if (valid && (head > 0xffff || c->header_start > 0xffff)) {
            /* the file header keeps both offsets in 16 bits */
            trv_log_error(TRV_LOG_INFO, r->connection->log, 0,
                          "response head of %uz bytes is too long to be "
                          "cached",
                          head);
            valid = 0;
        }

        if (valid) {
            c->date = now;
            c->body_start = head;

            if (u->headers_in.status_n == TRV_HTTP_OK ||
                u->headers_in.status_n == TRV_HTTP_PARTIAL_CONTENT) {
                c->last_modified = u->headers_in.last_modified_time;

                if (u->headers_in.etag) {
                    c->etag = u->headers_in.etag->value;

                } else {
                    trv_str_null(&c->etag);
                }

            } else {
                c->last_modified = -1;
                trv_str_null(&c->etag);
            }

            // The entry header is built from the fields of r->cache, so body_start, the dates and
            // the validators have to be final by now.
            if (trv_http_file_cache_set_header(r, u->buffer.start) != TRV_OK) {
                return TRV_ERROR;
            }

        } else {
            u->cacheable = 0;
        }
    }

    if (!u->cacheable) {
        trv_http_file_cache_free(c, u->pipe->temp_file);
    }

    return TRV_OK;
}

// Ends the storing: the temporary file becomes the entry or is dropped. While none of the three
// flags is set nothing happens, so a call during the transfer does no harm.
void
trv_http_upstream_cache_commit(trv_http_request_t *r, trv_http_upstream_t *u)
{
    trv_off_t body;
    trv_event_pipe_t *p;
    trv_temp_file_t *tf;

    p = u->pipe;
    tf = p->temp_file;

    if (p->upstream_done) {
        trv_http_file_cache_update(r, tf);

    } else if (p->upstream_eof) {
        // tf->offset counts the file header and the response head too, so body_start is taken off.
        // A p->length other than -1 means that a counted body ended early, and the file is
        // dropped.
        body = tf->offset - (trv_off_t) r->cache->body_start;

        /* a body ended by the close is whole only when nothing says less */
        if (p->length == -1 && (u->headers_in.content_length_n == -1 ||
                                u->headers_in.content_length_n == body)) {
            trv_http_file_cache_update(r, tf);

        } else {
            trv_http_file_cache_free(r->cache, tf);
        }

    } else if (p->upstream_error) {
        trv_http_file_cache_free(r->cache, tf);
    }
}
