/*
 * Works on the request object: reads the configuration of its current location and leaves results
 * in headers_in, headers_out or flag bits for the code that runs later. A response goes out header
 * first, when trv_http_send_header hands the request to the header filters, and
 * trv_http_output_filter then passes the buffers to the body filters. Type, length and tag
 * therefore have to be in headers_out before the header is sent, and the extension has to be set
 * before the type is looked up. Two results outlive a request: the last extension's type, kept in
 * the location configuration, and the last tag's text, kept per thread.
 */
#include "trv_config.h"
#include "trv_core.h"
#include "trv_event.h"
#include "trv_http.h"
#include "trv_http_response.h"

/*
 * Request-level operations that handlers and filters of every module call:
 * sending the header and the body, a whole short response or early hints,
 * the file path of the URI, the content type and ETag, the gzip test, Basic
 * credentials, forwarded-for addresses and the linking of repeated headers.
 */

static trv_http_core_loc_conf_t *
trv_http_core_loc(trv_http_request_t *r)
{
    return (trv_http_core_loc_conf_t *) trv_http_get_module_loc_conf(
        r, trv_http_core_module);
}

// A post action runs after the client has had its answer, so its header is dropped and reported as
// sent. A second call for the same response is refused with TRV_ERROR, since two headers would
// corrupt the stream.
extern "C" trv_int_t
trv_http_send_header(trv_http_request_t *r)
{
    if (r->post_action) {
        return TRV_OK;
    }

    if (r->header_sent) {
        trv_log_error(TRV_LOG_ALERT, r->connection->log, 0,
                      "header already sent");
        return TRV_ERROR;
    }

    // An error status overrides the one already set. The status line goes with it, or a text
    // belonging to the old status would be sent with the new code.
    if (r->err_status) {
        r->headers_out.status = r->err_status;
        r->headers_out.status_line.len = 0;
    }

    return trv_http_top_header_filter(r);
}

extern "C" trv_int_t
trv_http_output_filter(trv_http_request_t *r, trv_chain_t *in)
{
    trv_int_t rc;

    rc = trv_http_top_body_filter(r, in);

    if (rc == TRV_ERROR) {
        /* later writes on this connection fail at once */
        r->connection->error = 1;
    }

    // Only TRV_ERROR marks the connection; the other codes go back to the caller unchanged.
    return rc;
}

// Evaluates cv and sends it as the whole response, or, for the five redirect codes, uses it as the
// Location value and returns the status with nothing sent. The caller must pass the returned code
// on, because a redirect is finished by whoever handles that status.
extern "C" trv_int_t
trv_http_send_response(trv_http_request_t *r, trv_uint_t status, trv_str_t *ct,
                       trv_http_complex_value_t *cv)
{
    trv_int_t rc;
    trv_str_t val;
    trv_buf_t *b;
    trv_chain_t out;

    // The request body is dropped first: on a kept connection, unread body bytes would be taken
    // for the start of the next request.
    rc = trv_http_discard_request_body(r);

    if (rc != TRV_OK) {
        return rc;
    }

    r->headers_out.status = status;

    if (trv_http_complex_value(r, cv, &val) != TRV_OK) {
        return TRV_HTTP_INTERNAL_SERVER_ERROR;
    }

    if (status == TRV_HTTP_MOVED_PERMANENTLY ||
        status == TRV_HTTP_MOVED_TEMPORARILY || status == TRV_HTTP_SEE_OTHER ||
        status == TRV_HTTP_TEMPORARY_REDIRECT ||
        status == TRV_HTTP_PERMANENT_REDIRECT) {
        // A Location set earlier stays in the header list, which has no removal. A hash of 0 makes
        // the header filter skip it, so that the client sees one Location.
        if (r->headers_out.location) {
            r->headers_out.location->hash = 0;
        }

        r->headers_out.location =
            (trv_table_elt_t *) trv_list_push(&r->headers_out.headers);
        if (r->headers_out.location == NULL) {
            return TRV_HTTP_INTERNAL_SERVER_ERROR;
        }

        /* "return 301;" names no place: an empty Location, never a null */
        if (val.data == NULL) {
            val.data = (u_char *) "";
        }

        // A non-zero hash marks the entry as live, and the null next says that no other header of
        // this name is chained to it.
        r->headers_out.location->hash = 1;
        r->headers_out.location->next = NULL;
        trv_str_set(&r->headers_out.location->key, "Location");
        r->headers_out.location->value = val;

        /* the special response produces the body */
        return status;
    }

    // This is the length before the filters run; one that alters the body has to correct it.
    r->headers_out.content_length_n = val.len;

    if (ct) {
        r->headers_out.content_type_len = ct->len;
        r->headers_out.content_type = *ct;

    } else {
        if (trv_http_set_content_type(r) != TRV_OK) {
            return TRV_HTTP_INTERNAL_SERVER_ERROR;
        }
    }

    b = trv_calloc_buf(r->pool);
    if (b == NULL) {
        return TRV_HTTP_INTERNAL_SERVER_ERROR;
    }

    // The buffer points straight at the evaluated text, without a copy.
    b->pos = val.data;
    b->last = val.data + val.len;
    // An empty text must not claim memory, so the other flags give the buffer its purpose. In the
    // main request it becomes the last buffer; in a subrequest it has neither flag and is marked
    // sync, since a zero-size buffer with no flag at all counts as a mistake in the output chain.
    b->memory = val.len ? 1 : 0;
    b->last_buf = (r == r->main) ? 1 : 0;
    b->last_in_chain = 1;
    b->sync = (b->last_buf || b->memory) ? 0 : 1;

    // Just the chain link lives on the stack; the buffer is from the pool and remains valid after
    // this function returns.
    out.buf = b;
    out.next = NULL;

    rc = trv_http_send_header(r);

    // A positive code is a status that a filter wants sent instead, and header_only means that no
    // body may follow. A negative code other than TRV_ERROR does not stop here: the body is still
    // passed down behind the header.
    if (rc == TRV_ERROR || rc > TRV_OK || r->header_only) {
        return rc;
    }

    return trv_http_output_filter(r, &out);
}

extern "C" trv_int_t
trv_http_send_early_hints(trv_http_request_t *r)
{
    trv_int_t rc;
    trv_http_core_loc_conf_t *clcf;

    if (r->post_action) {
        return TRV_OK;
    }

    if (r->header_sent) {
        trv_log_error(TRV_LOG_ALERT, r->connection->log, 0,
                      "header already sent");
        return TRV_ERROR;
    }

    clcf = trv_http_core_loc(r);

    // TRV_DECLINED is the go-ahead here. Every other result of the test, TRV_OK included, is
    // returned at once and no hints are sent.
    rc = trv_http_test_predicates(r, clcf->early_hints);

    if (rc != TRV_DECLINED) {
        return rc;
    }

    return trv_http_top_early_hints_filter(r);
}

// Builds root plus URI in pool memory and returns a pointer to the closing null, or NULL on
// failure. path->len is the size of the room, with the null and the reserved bytes, not the length
// of the name; callers get that from the returned pointer. With root "/srv/www" and URI "/a.html"
// and nothing reserved, path->len is 8 + 0 + 7 + 1 = 16 and the result is path->data + 15. The
// reserved bytes let a caller append a suffix in place.
extern "C" u_char *
trv_http_map_uri_to_path(trv_http_request_t *r, trv_str_t *path,
                         size_t *root_length, size_t reserved)
{
    u_char *last, *data;
    size_t alias, tail;
    trv_http_core_loc_conf_t *clcf;

    clcf = trv_http_core_loc(r);

    alias = clcf->alias;

    // alias is the count of leading URI bytes that the location's name covers. After a rewrite the
    // URI no longer starts with that name, so cutting by this count would give a wrong path.
    if (alias && !r->valid_location) {
        trv_log_error(TRV_LOG_ALERT, r->connection->log, 0,
                      "\"alias\" cannot be used in location \"%V\" "
                      "where URI was rewritten",
                      &clcf->name);
        return NULL;
    }

    /*
     * What of the URI follows the alias; a URI shorter than the alias (the
     * location's name without its final "/", answered with a redirect, or
     * a request line that never parsed) adds nothing to the root.
     */

    tail = r->uri.len > alias ? r->uri.len - alias : 0;

    // The root is fixed text without variables. For "location /files/" with alias "/srv/files/",
    // alias is 7, so "/files/a.txt" leaves a tail of 5 bytes and the path is "/srv/files/a.txt".
    if (clcf->root_lengths == NULL) {

        *root_length = clcf->root.len;

        path->len = clcf->root.len + reserved + tail + 1;

        path->data = (u_char *) trv_pnalloc(r->pool, path->len);
        if (path->data == NULL) {
            return NULL;
        }

        last = trv_cpymem(path->data, clcf->root.data, clcf->root.len);

    } else {

        // The largest size value is a marker, not a length: the evaluated alias is the entire
        // path, and the URI is added only if add_uri_to_alias is set. The final 1 is for the
        // closing null.
        if (alias == TRV_MAX_SIZE_T_VALUE) {
            reserved += r->add_uri_to_alias ? r->uri.len + 1 : 1;

        } else {
            reserved += tail + 1;
        }

        if (trv_http_script_run(r, path, clcf->root_lengths->elts, reserved,
                                clcf->root_values->elts) == NULL) {
            return NULL;
        }

        /*
         * Only the root text is made absolute: the reserved room after it
         * holds nothing yet, and an empty or one-byte root must not be
         * judged by those bytes.  A new, absolute text gets the room again.
         */

        path->len -= reserved;
        data = path->data;

        if (trv_get_full_name(r->pool, (trv_str_t *) &trv_cycle->prefix,
                              path) != TRV_OK) {
            return NULL;
        }

        // An unchanged pointer means the name was absolute already and still sits in the script's
        // buffer, with its reserved room behind it.
        if (path->data != data) {
            data = (u_char *) trv_pnalloc(r->pool, path->len + reserved);
            if (data == NULL) {
                return NULL;
            }

            trv_memcpy(data, path->data, path->len);
            path->data = data;
        }

        *root_length = path->len;
        path->len += reserved;
        last = path->data + *root_length;

        // Tail is 0 up to here in the marker case, as no URI is longer than the marker. The path
        // either ends now or takes the URI from its first byte.
        if (alias == TRV_MAX_SIZE_T_VALUE) {
            if (!r->add_uri_to_alias) {
                *last = '\0';
                return last;
            }

            alias = 0;
            tail = r->uri.len;
        }
    }

    /* a request whose line never parsed has no URI to copy */
    if (tail) {
        last = trv_cpymem(last, r->uri.data + alias, tail);
    }

    *last = '\0';

    return last;
}

/* a "..": a path component of two or more dots and spaces, which the file
   system takes for the parent folder (it drops trailing dots and spaces) */
static bool
trv_http_parent_component(const u_char *p, const u_char *last)
{
    const u_char *start = p;
    trv_uint_t dots = 0;

    for (/* void */; p < last && *p != '/' && *p != '\\'; p++) {
        if (*p == '.') {
            dots++;

        } else if (*p != ' ') {
            return false;
        }
    }

    // Components such as "..", "..." and ". ." pass this test. A single dot, spaces alone or an
    // empty component do not, and "..a" was refused in the loop.
    return p > start && dots >= 2;
}

static bool
trv_http_has_parent_component(const u_char *p, size_t len)
{
    const u_char *last = p + len;

    // The check is made at the start of each component only. The inner loop stops on a separator
    // and the p++ above steps over it: "a/../b" is tested at offset 0 and then at offset 2, where
    // it is found. A start equal to last is an empty component and gives false.
    for (/* void */; p <= last; p++) {
        if (trv_http_parent_component(p, last)) {
            return true;
        }

        while (p < last && *p != '/' && *p != '\\') {
            p++;
        }
    }

    return false;
}

/*
 * The URI is normalised, yet what "alias" appends to its folder may start a
 * component of its own: with "location /files2 { alias /srv/files/; }" the
 * URI "/files2../secret" would name "/srv/files/../secret".  The same holds
 * for a regex capture put into an alias.
 */
extern "C" trv_int_t
trv_http_alias_leaves_root(trv_http_request_t *r)
{
    size_t alias;
    trv_uint_t i;
    trv_http_core_loc_conf_t *clcf;

    clcf = trv_http_core_loc(r);
    alias = clcf->alias;

    if (alias == 0) {
        return 0;
    }

    // Only the component at the joint is tested, because the rest of the URI is normalised. For
    // alias 7 and "/files2../secret" the test starts at "../secret" and finds two dots. The length
    // comparison keeps the start inside a URI shorter than the alias.
    if (alias != TRV_MAX_SIZE_T_VALUE) {
        return alias <= r->uri.len &&
               trv_http_parent_component(r->uri.data + alias,
                                         r->uri.data + r->uri.len);
    }

    // Captures are pairs of offsets, start and end, into captures_data. A group that took no part
    // in the match has a negative start and is skipped, as is an empty one.
    for (i = 0; i + 1 < r->ncaptures; i += 2) {
        if (r->captures[i] >= 0 && r->captures[i + 1] > r->captures[i] &&
            trv_http_has_parent_component(r->captures_data + r->captures[i],
                                          r->captures[i + 1] -
                                              r->captures[i])) {
            return 1;
        }
    }

    return 0;
}

// Searches backwards for the last dot of the last segment: "/a/b.tar.gz" gives "gz", while
// "/a/.profile" and "/a.b/c" give none. The result points into the URI and is not a copy, so it
// has to be set again when the URI changes.
extern "C" void
trv_http_set_exten(trv_http_request_t *r)
{
    trv_int_t i;

    trv_str_null(&r->exten);

    /* a dot that starts the last segment does not begin an extension */

    for (i = (trv_int_t) r->uri.len - 1; i > 1; i--) {
        if (r->uri.data[i] == '.' && r->uri.data[i - 1] != '/') {
            r->exten.len = r->uri.len - i - 1;
            r->exten.data = &r->uri.data[i + 1];
            return;
        }

        if (r->uri.data[i] == '/') {
            return;
        }
    }
}

/*
 * The type of an extension from the location's table; one without capitals
 * (whose search leaves the request's name as it is) is kept for the next.
 */
static __attribute__((noinline)) trv_str_t *
trv_http_search_content_type(trv_http_request_t *r,
                             trv_http_core_loc_conf_t *clcf)
{
    u_char c, *exten;
    trv_str_t *type;
    trv_uint_t i, hash;

    hash = 0;

    for (i = 0; i < r->exten.len; i++) {
        c = r->exten.data[i];

        // The first capital ends the incremental hash. The whole name is then lowered into a pool
        // copy and hashed anew, and r->exten points to that copy from here on. The early break
        // also leaves i below the length, which the caching step further down relies on.
        if (c >= 'A' && c <= 'Z') {

            exten = (u_char *) trv_pnalloc(r->pool, r->exten.len);
            if (exten == NULL) {
                return NULL;
            }

            hash = trv_hash_strlow(exten, r->exten.data, r->exten.len);

            r->exten.data = exten;

            break;
        }

        hash = trv_hash(hash, c);
    }

    type = (trv_str_t *) trv_hash_find(&clcf->types_hash, hash, r->exten.data,
                                       r->exten.len);

    // An unknown extension gets the default type, and that answer is kept too, so a run of such
    // files also avoids the search.
    if (type == NULL) {
        type = &clcf->default_type;
    }

    // i reaches the full length only if no capital was met: "html" is kept, "HTML" is not. The
    // size test guards the fixed array last_exten. The kept pointer refers to the types table or
    // to default_type, both part of the configuration and not of this request's pool.
    if (i == r->exten.len && i <= sizeof(clcf->last_exten)) {
        trv_memcpy(clcf->last_exten, r->exten.data, i);
        clcf->last_exten_len = i;
        clcf->last_type = type;
    }

    return type;
}

extern "C" trv_int_t
trv_http_set_content_type(trv_http_request_t *r)
{
    trv_str_t *type;
    trv_http_core_loc_conf_t *clcf;

    // A type that a handler or upstream already set is left alone.
    if (r->headers_out.content_type.len) {
        return TRV_OK;
    }

    clcf = trv_http_core_loc(r);

    /*
     * Responses in a row mostly have the extension of the one before: the
     * type found for it is taken again without hashing or a table search.
     */

    if (r->exten.len == 0) {
        type = &clcf->default_type;

    } else if (clcf->last_type && r->exten.len == clcf->last_exten_len &&
               trv_short_equal(r->exten.data, clcf->last_exten, r->exten.len)) {
        type = clcf->last_type;

    } else {
        type = trv_http_search_content_type(r, clcf);
        if (type == NULL) {
            return TRV_ERROR;
        }
    }

    r->headers_out.content_type_len = type->len;
    r->headers_out.content_type = *type;

    return TRV_OK;
}

// Returns the table's value for the response type, or NULL for no match. NULL also covers a
// response without a type and a failed allocation. Callers may test the result for null but not
// follow it blindly, because of the marker below.
extern "C" void *
trv_http_test_content_type(trv_http_request_t *r, trv_hash_t *types_hash)
{
    u_char c, *lowcase;
    size_t len;
    trv_uint_t i, hash;

    // An empty table accepts every type. The 4 is merely a non-null marker and not an address to
    // read from.
    if (types_hash->size == 0) {
        return (void *) 4;
    }

    if (r->headers_out.content_type.len == 0) {
        return NULL;
    }

    // The match is bounded by content_type_len, so anything content_type holds beyond it, such as
    // a charset, takes no part.
    len = r->headers_out.content_type_len;

    // The lowered name and its hash are computed once per response and shared by later tests
    // against other tables. Code that changes the type after a first test has to clear
    // content_type_lowcase, or the old name is matched again.
    if (r->headers_out.content_type_lowcase == NULL) {

        lowcase = (u_char *) trv_pnalloc(r->pool, len);
        if (lowcase == NULL) {
            return NULL;
        }

        r->headers_out.content_type_lowcase = lowcase;

        hash = 0;

        for (i = 0; i < len; i++) {
            c = trv_tolower(r->headers_out.content_type.data[i]);
            hash = trv_hash(hash, c);
            lowcase[i] = c;
        }

        r->headers_out.content_type_hash = hash;
    }

    return trv_hash_find(types_hash, r->headers_out.content_type_hash,
                         r->headers_out.content_type_lowcase, len);
}

/* a number in lower-case hexadecimal without leading zeros */
static u_char *
trv_http_etag_hex(u_char *p, uint64_t n)
{
    u_char *end, *last;

    // Counts the significant bits and rounds up to whole digits: 0x1a3 has 9 bits, and (9 + 3) / 4
    // gives 3 digits. The "| 1" gives zero its single digit and keeps the builtin away from 0, for
    // which it is undefined.
    end = p + (64 - __builtin_clzll(n | 1) + 3) / 4;

    // Digits are written from the end backwards, lowest four bits first, so no reversal is needed.
    for (last = end; last > p; n >>= 4) {
        *--last = "0123456789abcdef"[n & 0xf];
    }

    return end;
}

/*
 * The usual tag, of a time and a size that are not negative, written without
 * parsing a format.  Responses in a row are mostly of the same few files, so
 * the text of the last pair is kept and only copied while the pair is the
 * same; the copy takes the whole kept text, which the caller's room (two
 * numbers of any size and three bytes) always holds.
 */
static size_t
trv_http_etag_text(u_char *dst, uint64_t mtime, uint64_t size)
{
    u_char *p;

    // Each thread has its own copy, so no lock is needed. The initial pair is all ones, which the
    // caller never passes because it sends only values that were not negative; the empty text is
    // thus never taken for a tag.
    static thread_local struct {
        uint64_t mtime;
        uint64_t size;
        size_t len;
        // Two numbers of 16 digits, two quotes and a dash take 35 bytes at most. All 40 are copied
        // each time, so dst is written beyond the returned length and must have that much room.
        u_char text[2 * 16 + 3 + 5];
    } last = {~(uint64_t) 0, ~(uint64_t) 0, 0, {}};

    static_assert(sizeof(last.text) <= TRV_INT64_LEN * 2 + 3,
                  "the kept text fits the room of a tag");

    // On a new pair the text is rebuilt before the pair is stored. A size of 1024, for example,
    // gives "400" after the dash.
    if (mtime != last.mtime || size != last.size) {
        p = last.text;

        *p++ = '"';
        p = trv_http_etag_hex(p, mtime);
        *p++ = '-';
        p = trv_http_etag_hex(p, size);
        *p++ = '"';

        last.len = p - last.text;
        last.mtime = mtime;
        last.size = size;
    }

    trv_memcpy(dst, last.text, sizeof(last.text));

    return last.len;
}

extern "C" trv_int_t
trv_http_set_etag(trv_http_request_t *r)
{
    trv_table_elt_t *etag;
    trv_http_core_loc_conf_t *clcf;

    clcf = trv_http_core_loc(r);

    if (!clcf->etag) {
        return TRV_OK;
    }

    etag = (trv_table_elt_t *) trv_list_push(&r->headers_out.headers);
    if (etag == NULL) {
        return TRV_ERROR;
    }

    etag->hash = 1;
    etag->next = NULL;
    trv_str_set(&etag->key, "ETag");

    etag->value.data = (u_char *) trv_pnalloc(r->pool, TRV_INT64_LEN * 2 + 3);
    if (etag->value.data == NULL) {
        // The entry is already in the header list, so it is hidden by its hash; otherwise a header
        // with no value would be sent.
        etag->hash = 0;
        return TRV_ERROR;
    }

    // A time or length of -1 means unknown. Such values need a sign, which the unsigned
    // hexadecimal writer cannot give.
    if (r->headers_out.last_modified_time >= 0 &&
        r->headers_out.content_length_n >= 0) {
        etag->value.len = trv_http_etag_text(
            etag->value.data, (uint64_t) r->headers_out.last_modified_time,
            (uint64_t) r->headers_out.content_length_n);

    } else {
        etag->value.len = trv_sprintf(etag->value.data, "\"%xT-%xO\"",
                                      r->headers_out.last_modified_time,
                                      r->headers_out.content_length_n) -
                          etag->value.data;
    }

    // Published only once the value is complete, since trv_http_weak_etag and trv_http_gzip_ok
    // read this pointer.
    r->headers_out.etag = etag;

    return TRV_OK;
}

// For filters that change the bytes of a body: a strong tag promises an identical body, so
// "65-400" in quotes becomes the same text behind W/. A tag that is weak already stays as it is.
extern "C" void
trv_http_weak_etag(trv_http_request_t *r)
{
    size_t len;
    u_char *p;
    trv_table_elt_t *etag;

    etag = r->headers_out.etag;

    if (etag == NULL) {
        return;
    }

    if (etag->value.len > 2 && etag->value.data[0] == 'W' &&
        etag->value.data[1] == '/') {
        return;
    }

    // A value that does not begin with a quote cannot be made weak by a prefix. It is removed,
    // both from the output by its hash and from headers_out.
    if (etag->value.len < 1 || etag->value.data[0] != '"') {
        r->headers_out.etag->hash = 0;
        r->headers_out.etag = NULL;
        return;
    }

    p = (u_char *) trv_pnalloc(r->pool, etag->value.len + 2);
    // Without memory the tag is dropped altogether, as sending the strong one would be a false
    // promise.
    if (p == NULL) {
        r->headers_out.etag->hash = 0;
        r->headers_out.etag = NULL;
        return;
    }

    len = trv_sprintf(p, "W/%V", &etag->value) - p;

    etag->value.data = p;
    etag->value.len = len;
}

/*
 * The quality of a coding after "gzip;": 0 to 100 for q=0 to q=1 with at
 * most three fraction digits; 0 for anything malformed or out of range.
 */
static trv_uint_t
trv_http_gzip_quantity(u_char *p, u_char *last)
{
    u_char c;
    trv_uint_t n, q;

    if (p + 2 > last || p[1] != '=') {
        return 0;
    }

    c = *p++;

    if (c != 'q' && c != 'Q') {
        return 0;
    }

    p++;

    if (p == last) {
        return 0;
    }

    c = *p++;

    if (c == '0') {
        q = 0;

    } else if (c == '1') {
        q = 100;

    } else {
        return 0;
    }

    if (p == last) {
        return q;
    }

    c = *p++;

    if (c != '.') {
        return 0;
    }

    n = 0;

    while (p < last) {
        c = *p++;

        if (c < '0' || c > '9') {
            return 0;
        }

        // Digits are summed without regard to their place, so 0.5 and 0.05 both give 5. That
        // suffices because the caller only asks whether the result is zero. After a leading 1 any
        // digit but 0 pushes the sum past 100: 1.001 gives 101 and is refused below.
        q += c - '0';
        n++;
    }

    if (q > 100 || n > 3) {
        return 0;
    }

    return q;
}

/* TRV_OK when "gzip" appears in the value with a quality above zero */
static trv_int_t
trv_http_gzip_accept_encoding(trv_str_t *ae)
{
    u_char *p, *start, *last;

    start = ae->data;
    last = start + ae->len;

    for (;;) {
        // The search function takes the length of the pattern minus one, hence 4 - 1.
        p = trv_strlcasestrn(start, last, (const u_char *) "gzip", 4 - 1);
        if (p == NULL) {
            return TRV_DECLINED;
        }

        // The match must start the value or follow a comma or space, so the tail of "x-gzip" does
        // not count and the search goes on behind it.
        if (p == ae->data || (*(p - 1) == ',' || *(p - 1) == ' ')) {
            break;
        }

        start = p + 4;
    }

    p += 4;

    // What follows decides: a comma or the end accepts, a semicolon leads to the weight, spaces
    // are skipped, and any other byte means a longer word such as "gzipped".
    while (p < last) {
        switch (*p++) {
        case ',':
            return TRV_OK;
        case ';':
            goto quantity;
        case ' ':
            continue;
        default:
            return TRV_DECLINED;
        }
    }

    return TRV_OK;

quantity:

    while (p < last) {
        switch (*p++) {
        case 'q':
        case 'Q':
            // The quality parser expects to stand on the "q" itself, so the step past it is
            // undone.
            p--;
            goto quantity_value;
        case ' ':
            continue;
        default:
            return TRV_DECLINED;
        }
    }

    return TRV_OK;

quantity_value:

    if (trv_http_gzip_quantity(p, last) == 0) {
        return TRV_DECLINED;
    }

    return TRV_OK;
}

// Decides whether this response may be compressed. gzip_tested is set before any check so that
// callers need not ask again, and gzip_ok is set only when all checks have passed. Client checks
// come first, then the rules for proxied requests, and last the user agent patterns, which also
// apply to everything that jumps to the ok label.
extern "C" trv_int_t
trv_http_gzip_ok(trv_http_request_t *r)
{
    time_t date, expires;
    trv_uint_t p;
    trv_table_elt_t *e, *d, *ae, *cc;
    trv_http_core_loc_conf_t *clcf;

    r->gzip_tested = 1;

    if (r != r->main) {
        return TRV_DECLINED;
    }

    ae = r->headers_in.accept_encoding;
    if (ae == NULL) {
        return TRV_DECLINED;
    }

    if (ae->value.len < sizeof("gzip") - 1) {
        return TRV_DECLINED;
    }

    /* most browsers start the value with "gzip," */

    if ((ae->value.len < sizeof("gzip,") - 1 ||
         trv_memcmp(ae->value.data, "gzip,", 5) != 0) &&
        trv_http_gzip_accept_encoding(&ae->value) != TRV_OK) {
        return TRV_DECLINED;
    }

    clcf = trv_http_core_loc(r);

    if (r->headers_in.msie6 && clcf->gzip_disable_msie6) {
        return TRV_DECLINED;
    }

    if (r->http_version < clcf->gzip_http_version) {
        return TRV_DECLINED;
    }

    // A Via header tells that the request came through a proxy. Without one the gzip_proxied rules
    // do not apply.
    if (r->headers_in.via == NULL) {
        goto ok;
    }

    p = clcf->gzip_proxied;

    if (p & TRV_HTTP_GZIP_PROXIED_OFF) {
        return TRV_DECLINED;
    }

    if (p & TRV_HTTP_GZIP_PROXIED_ANY) {
        goto ok;
    }

    if (r->headers_in.authorization && (p & TRV_HTTP_GZIP_PROXIED_AUTH)) {
        goto ok;
    }

    // When Expires is present it decides alone, and Cache-Control is not looked at. Compression is
    // allowed only if the response is already out of date, with Expires earlier than its Date or,
    // lacking that, the current time. A date that cannot be parsed refuses.
    e = r->headers_out.expires;

    if (e) {

        if (!(p & TRV_HTTP_GZIP_PROXIED_EXPIRED)) {
            return TRV_DECLINED;
        }

        expires = trv_parse_http_time(e->value.data, e->value.len);
        if (expires == TRV_ERROR) {
            return TRV_DECLINED;
        }

        d = r->headers_out.date;

        if (d) {
            date = trv_parse_http_time(d->value.data, d->value.len);
            if (date == TRV_ERROR) {
                return TRV_DECLINED;
            }

        } else {
            date = trv_time();
        }

        if (expires < date) {
            goto ok;
        }

        return TRV_DECLINED;
    }

    cc = r->headers_out.cache_control;

    if (cc) {

        // sizeof counts the closing null, so "- 2" is again the pattern length minus one.
        if ((p & TRV_HTTP_GZIP_PROXIED_NO_CACHE) &&
            trv_strlcasestrn(cc->value.data, cc->value.data + cc->value.len,
                             (const u_char *) "no-cache",
                             sizeof("no-cache") - 2) != NULL) {
            goto ok;
        }

        if ((p & TRV_HTTP_GZIP_PROXIED_NO_STORE) &&
            trv_strlcasestrn(cc->value.data, cc->value.data + cc->value.len,
                             (const u_char *) "no-store",
                             sizeof("no-store") - 2) != NULL) {
            goto ok;
        }

        if ((p & TRV_HTTP_GZIP_PROXIED_PRIVATE) &&
            trv_strlcasestrn(cc->value.data, cc->value.data + cc->value.len,
                             (const u_char *) "private",
                             sizeof("private") - 2) != NULL) {
            goto ok;
        }

        // Cache-Control is present but holds none of the enabled words, so the response is refused
        // without looking at its validators.
        return TRV_DECLINED;
    }

    // These two flags work the other way round from those above: the presence of the header
    // refuses. A response with neither Expires nor Cache-Control passes if no such flag applies.
    if ((p & TRV_HTTP_GZIP_PROXIED_NO_LM) && r->headers_out.last_modified) {
        return TRV_DECLINED;
    }

    if ((p & TRV_HTTP_GZIP_PROXIED_NO_ETAG) && r->headers_out.etag) {
        return TRV_DECLINED;
    }

ok:

    if (clcf->gzip_disable && r->headers_in.user_agent) {

        // Only TRV_DECLINED means that no pattern matched; a match and a failed run both refuse
        // compression.
        if (trv_regex_exec_array(clcf->gzip_disable,
                                 &r->headers_in.user_agent->value,
                                 r->connection->log) != TRV_DECLINED) {
            return TRV_DECLINED;
        }
    }

    r->gzip_ok = 1;

    return TRV_OK;
}

// Fills headers_in.user and headers_in.passwd from the credentials. TRV_DECLINED means there are
// no usable ones, TRV_ERROR that memory ran out.
extern "C" trv_int_t
trv_http_auth_basic_user(trv_http_request_t *r)
{
    trv_str_t auth, encoded;
    trv_uint_t len;
    trv_table_elt_t *h;

    // An empty user with a non-null pointer is the mark of an earlier failure, so the header is
    // not parsed again. The failing branches below set it, except the allocation failure, which
    // may be retried.
    if (r->headers_in.user.len == 0 && r->headers_in.user.data != NULL) {
        return TRV_DECLINED;
    }

    h = (r->method == TRV_HTTP_CONNECT) ? r->headers_in.proxy_authorization
                                        : r->headers_in.authorization;

    if (h == NULL) {
        r->headers_in.user.data = (u_char *) "";
        return TRV_DECLINED;
    }

    encoded = h->value;

    if (encoded.len < sizeof("Basic ") - 1 ||
        trv_strncasecmp(encoded.data, (u_char *) "Basic ",
                        sizeof("Basic ") - 1) != 0) {
        r->headers_in.user.data = (u_char *) "";
        return TRV_DECLINED;
    }

    encoded.len -= sizeof("Basic ") - 1;
    encoded.data += sizeof("Basic ") - 1;

    while (encoded.len && encoded.data[0] == ' ') {
        encoded.len--;
        encoded.data++;
    }

    if (encoded.len == 0) {
        r->headers_in.user.data = (u_char *) "";
        return TRV_DECLINED;
    }

    // Every four encoded characters give up to three bytes, rounded up, plus one for the closing
    // null: 12 characters reserve 10 bytes. The decoder then sets auth.len to the real length, and
    // the null is written right behind it.
    auth.len = (encoded.len + 3) / 4 * 3 + 1;
    auth.data = (u_char *) trv_pnalloc(r->pool, auth.len);
    if (auth.data == NULL) {
        return TRV_ERROR;
    }

    if (trv_decode_base64(&auth, &encoded) != TRV_OK) {
        r->headers_in.user.data = (u_char *) "";
        return TRV_DECLINED;
    }

    auth.data[auth.len] = '\0';

    // The first colon splits the text, so a password may contain colons but a user name may not.
    for (len = 0; len < auth.len; len++) {
        if (auth.data[len] == ':') {
            break;
        }
    }

    // An empty user name is refused like a missing colon; it would otherwise look like the failure
    // mark tested at the top.
    if (len == 0 || len == auth.len) {
        r->headers_in.user.data = (u_char *) "";
        return TRV_DECLINED;
    }

    // Both strings point into the decoded buffer. "user:pass" has 9 bytes, giving a user of 4 and
    // a password of 9 - 4 - 1 = 4.
    r->headers_in.user.len = len;
    r->headers_in.user.data = auth.data;
    r->headers_in.passwd.len = auth.len - len - 1;
    r->headers_in.passwd.data = &auth.data[len + 1];

    return TRV_OK;
}

/* one header value, from its last item backwards while the address is a
   trusted proxy */
static trv_int_t
trv_http_get_forwarded_addr_internal(trv_http_request_t *r, trv_addr_t *addr,
                                     u_char *xff, size_t xfflen,
                                     trv_array_t *proxies, int recursive)
{
    u_char *p;
    trv_addr_t paddr;
    trv_uint_t found;

    // addr is input and output: it enters as the known peer and is replaced by each address
    // accepted. TRV_DECLINED means it was not changed, TRV_DONE that the walk ended on an accepted
    // address, and TRV_OK that the walk may go on in an earlier header line.
    found = 0;

    do {

        if (xfflen == 0) {
            return found ? TRV_DONE : TRV_DECLINED;
        }

        // An item is believed only if the address that reported it is a trusted proxy. For the
        // value "a, b", a trusted peer makes b the address, and only if b is trusted too does a
        // recursive walk go on to a.
        if (trv_cidr_match(addr->sockaddr, proxies) != TRV_OK) {
            return found ? TRV_DONE : TRV_DECLINED;
        }

        // Trailing separators are cut, with xfflen shrinking in step so that it still ends at the
        // last byte of the item.
        for (p = xff + xfflen - 1; p > xff; p--, xfflen--) {
            if (*p != ' ' && *p != ',') {
                break;
            }
        }

        // Goes back to the separator before the item and steps past it, or stops at the start of
        // the value.
        for (/* void */; p > xff; p--) {
            if (*p == ' ' || *p == ',') {
                p++;
                break;
            }
        }

        // Parsing goes into a local, so a malformed item leaves the last good address in addr.
        if (trv_parse_addr_port(r->pool, &paddr, p, xfflen - (p - xff)) !=
            TRV_OK) {
            return found ? TRV_DONE : TRV_DECLINED;
        }

        *addr = paddr;
        found = 1;
        // Leaves out the separator just before the item. For the first item the subtraction wraps
        // round, which is harmless because the loop then ends on p == xff.
        xfflen = p - 1 - xff;

    } while (recursive && p > xff);

    return TRV_OK;
}

extern "C" trv_int_t
trv_http_get_forwarded_addr(trv_http_request_t *r, trv_addr_t *addr,
                            trv_table_elt_t *headers, trv_str_t *value,
                            trv_array_t *proxies, int recursive)
{
    trv_int_t rc;
    trv_uint_t found;
    trv_table_elt_t *h, *next;

    // Without a header list the single value is used instead.
    if (headers == NULL) {
        return trv_http_get_forwarded_addr_internal(
            r, addr, value->data, value->len, proxies, recursive);
    }

    /* the last header line holds the nearest proxy's word: start there */

    for (h = headers, headers = NULL; h; h = next) {
        next = h->next;
        h->next = headers;
        headers = h;
    }

    found = 0;
    rc = TRV_DECLINED;

    for (h = headers; h; h = h->next) {
        rc = trv_http_get_forwarded_addr_internal(
            r, addr, h->value.data, h->value.len, proxies, recursive);

        if (!recursive) {
            break;
        }

        // This line added nothing, but an earlier one did change addr, so the caller has to hear
        // of a found address.
        if (rc == TRV_DECLINED && found) {
            rc = TRV_DONE;
            break;
        }

        // Only TRV_OK continues, when a whole line was used up. The first check for the next line
        // then tests whether the last address taken is trusted.
        if (rc != TRV_OK) {
            break;
        }

        found = 1;
    }

    /* restore the header order */

    for (h = headers, headers = NULL; h; h = next) {
        next = h->next;
        h->next = headers;
        headers = h;
    }

    return rc;
}

// Chains request headers of the same name through their next fields, in order of arrival. It must
// run after the headers have been read in full, because the multi_linked flag turns later calls
// into no-ops.
extern "C" trv_int_t
trv_http_link_multi_headers(trv_http_request_t *r)
{
    trv_uint_t i, j;
    trv_list_part_t *part, *ppart;
    trv_table_elt_t *header, *pheader, **ph;

    if (r->headers_in.multi_linked) {
        return TRV_OK;
    }

    r->headers_in.multi_linked = 1;

    part = &r->headers_in.headers.part;
    header = (trv_table_elt_t *) part->elts;

    for (i = 0; /* void */; i++) {

        if (i >= part->nelts) {
            if (part->next == NULL) {
                break;
            }

            part = part->next;
            header = (trv_table_elt_t *) part->elts;
            i = 0;
        }

        // The end of the chain is set before any search, since later entries follow these
        // pointers.
        header[i].next = NULL;

        /* search for the previous header with the same name */

        ppart = &r->headers_in.headers.part;
        pheader = (trv_table_elt_t *) ppart->elts;

        for (j = 0; /* void */; j++) {

            if (j >= ppart->nelts) {
                if (ppart->next == NULL) {
                    break;
                }

                ppart = ppart->next;
                pheader = (trv_table_elt_t *) ppart->elts;
                j = 0;
            }

            // The search has reached the entry itself, so this is the first header of its name and
            // starts a chain of its own.
            if (part == ppart && i == j) {
                break;
            }

            if (header[i].key.len == pheader[j].key.len &&
                trv_strncasecmp(header[i].key.data, pheader[j].key.data,
                                header[i].key.len) == 0) {
                // The match is always the head of a chain, as the search starts from the first
                // header. The new entry goes to its end: of three Cookie lines the second hangs on
                // the first and the third on the second.
                ph = &pheader[j].next;
                while (*ph) {
                    ph = &(*ph)->next;
                }
                *ph = &header[i];

                r->headers_in.multi = 1;

                break;
            }
        }
    }

    return TRV_OK;
}

extern "C" trv_int_t
trv_http_set_disable_symlinks(trv_http_request_t *r, void *clcf,
                              trv_str_t *path, void *of)
{
    /* the file system here has no symbolic links to check */
    (void) r;
    (void) clcf;
    (void) path;
    (void) of;

    return TRV_OK;
}

extern "C" void
trv_http_update_location_config(trv_http_request_t *r)
{
    trv_http_core_loc_conf_t *clcf;

    clcf = trv_http_core_loc(r);

    // limit_except is a mask of methods that use a separate configuration. This has to come first
    // and clcf has to be read again, because all settings below are taken from it.
    if (r->method & clcf->limit_except) {
        r->loc_conf = clcf->limit_except_loc_conf;
        clcf = trv_http_core_loc(r);
    }

    // Subrequests share the connection, so only the main request may choose its log.
    if (r == r->main) {
        trv_set_connection_log(r->connection, clcf->error_log);
    }

    /* files are always sent through memory buffers on this platform */
    r->connection->sendfile = 0;

    if (clcf->client_body_in_file_only) {
        r->request_body_in_file_only = 1;
        r->request_body_in_persistent_file = 1;
        r->request_body_in_clean_file =
            clcf->client_body_in_file_only == TRV_HTTP_REQUEST_BODY_FILE_CLEAN;
        r->request_body_file_log_level = TRV_LOG_NOTICE;

    } else {
        r->request_body_file_log_level = TRV_LOG_WARN;
    }

    r->request_body_in_single_buf = clcf->client_body_in_single_buffer;

    // Keepalive can only be withdrawn here, never granted. With a limit of 100 requests, a count
    // of 100 already ends it.
    if (r->keepalive) {
        if (clcf->keepalive_timeout == 0) {
            r->keepalive = 0;

        } else if (r->connection->requests >= clcf->keepalive_requests) {
            r->keepalive = 0;

        } else if (trv_current_msec - r->connection->start_time >
                   clcf->keepalive_time) {
            r->keepalive = 0;

        } else if (r->headers_in.msie6 && r->method == TRV_HTTP_POST &&
                   (clcf->keepalive_disable &
                    TRV_HTTP_KEEPALIVE_DISABLE_MSIE6)) {
            /* old MSIE stalls on a POST answered over a kept connection */
            r->keepalive = 0;

        } else if (r->headers_in.safari &&
                   (clcf->keepalive_disable &
                    TRV_HTTP_KEEPALIVE_DISABLE_SAFARI)) {
            /* Safari may send a POST on a connection already closed */
            r->keepalive = 0;
        }
    }

    if (!clcf->tcp_nopush) {
        r->connection->tcp_nopush = TRV_TCP_NOPUSH_DISABLED;
    }

    // A location without a handler leaves the present content_handler untouched.
    if (clcf->handler) {
        r->content_handler = clcf->handler;
    }
}
