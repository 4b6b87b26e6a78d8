/*
 * Configuration parsing turns directives into per-location arrays of commands, each holding header
 * names, optional type and status limits, and a setter picked from a table by name. At run time
 * the filter and the phase handler walk the same array, each taking its own kind of command, and
 * share one apply step that evaluates a value and passes it to the setter. An empty value means
 * removal. Response entries are dropped by setting their hash to 0, while request entries are cut
 * out of the list. Parsing also notes which hooks are needed, and post-configuration installs just
 * those.
 */
#include "trv_config.h"
#include "trv_core.h"
#include "trv_http.h"

/*
 * Sets, replaces and removes response headers (in a header filter) and
 * request headers (in a REWRITE-phase handler) by configuration, limited by
 * status and content type, with "*" wildcard names.  The request headers the
 * core keeps shortcuts to stay consistent with the edited list.
 */

typedef struct trv_http_headers_more_header_val_s
    trv_http_headers_more_header_val_t;

// One signature for all setters lets the apply step call them without knowing the header. The
// value record is a local of the caller, so a setter copies the record and must not keep the
// pointer to it. A result other than TRV_OK stops the remaining commands.
typedef trv_int_t (*trv_http_headers_more_set_header_pt)(
    trv_http_request_t *r, trv_http_headers_more_header_val_t *hv,
    trv_str_t *value);

// One header named in a directive. It is filled at configuration time and shared by the requests
// of the location, so setters read it and must not change it. Parsing zeroes the record first,
// which makes every field it leaves alone mean "not given".
struct trv_http_headers_more_header_val_s {
    // Length 0 stands for removal. Otherwise the compiled text counts a closing NUL, which is
    // taken off after evaluation.
    trv_http_complex_value_t value;
    // Hash of the lowercased key, copied into list entries. On the response side a hash other than
    // 0 is what marks an entry as live.
    trv_uint_t hash;
    trv_str_t key;
    trv_http_headers_more_set_header_pt handler;
    // Byte distance of the shortcut pointer inside headers_out or headers_in, depending on the
    // table the setter came from. It is 0 where the setter uses no shortcut.
    trv_uint_t offset;
    // Set by -r on input directives: a header that the request lacks is not added.
    unsigned replace : 1;
    // The "*" stays in the key, so matching uses key.len - 1 bytes.
    unsigned wildcard : 1;
    // Set by -a: the search for existing entries is skipped and another line is added. Parsing
    // allows it with the plain output setter alone.
    unsigned append : 1;
};

// A row of the lookup tables below. The row with an empty name ends a table and also supplies the
// setter for names that have no row of their own.
typedef struct {
    trv_str_t name;
    trv_uint_t offset;
    trv_http_headers_more_set_header_pt handler;
} trv_http_headers_more_set_header_t;

// One directive as parsed. NULL types or statuses mean no such limit, and NULL headers mean that
// the command does nothing.
typedef struct {
    trv_array_t *types;    /* of trv_str_t */
    trv_array_t *statuses; /* of trv_uint_t */
    trv_array_t *headers;  /* of trv_http_headers_more_header_val_t */
    // Tells the two hooks apart: input and output commands sit in one array in the order they were
    // written.
    trv_flag_t is_input;
} trv_http_headers_more_cmd_t;

typedef struct {
    // NULL when neither this level nor an enclosing one has a directive. After merging it may be
    // the very array of the enclosing level, so nothing may be pushed to it from then on.
    trv_array_t *cmds;
} trv_http_headers_more_loc_conf_t;

typedef struct {
    // Belongs to one configuration and starts at 0, so the phase entry is moved once for each
    // configuration loaded.
    trv_int_t postponed_to_phase_end;
    // This flag and the next are raised while directives are parsed and read in
    // post-configuration, which needs them complete.
    trv_int_t requires_filter;
    trv_int_t requires_handler;
} trv_http_headers_more_main_conf_t;

extern "C" {
trv_int_t trv_http_headers_more_filter(trv_http_request_t *r);
trv_int_t trv_http_headers_more_handler(trv_http_request_t *r);
extern trv_module_t trv_http_headers_more_filter_module;
}

// Computed once in post-configuration, so the response helper can restore the hash of a Location
// entry without hashing at run time.
static trv_uint_t trv_http_headers_more_location_hash;

// The head of the filter chain as it was before this module put itself in front. The filter must
// end by calling it, or the header is not sent.
static trv_http_output_header_filter_pt trv_http_next_header_filter;

/* response side */

static trv_int_t
trv_http_out_set_header_helper(trv_http_request_t *r,
                               trv_http_headers_more_header_val_t *hv,
                               trv_str_t *value,
                               trv_table_elt_t **output_header,
                               trv_uint_t no_create)
{
    trv_uint_t i;
    trv_uint_t matched;
    trv_list_part_t *part;
    trv_table_elt_t *h;

    // The search below goes by the key and hash of each entry, so both are filled in before it
    // starts. With a hash of 0 the entry would be passed over as dropped.
    if (r->headers_out.location && r->headers_out.location->value.len &&
        r->headers_out.location->value.data[0] == '/') {
        /* the core completes a relative Location only under this name */
        r->headers_out.location->hash = trv_http_headers_more_location_hash;
        trv_str_set(&r->headers_out.location->key, "Location");
    }

    matched = 0;

    // With append set the code goes straight to the push, so lines of the same name already in the
    // list stay and one more is sent.
    if (!hv->append) {
        part = &r->headers_out.headers.part;
        h = (trv_table_elt_t *) part->elts;

        for (i = 0; /* void */; i++) {

            // The list is a chain of arrays. At the end of one part the walk moves on with i back
            // at 0 and reads element 0 without another bounds check, so a following part must hold
            // at least one element.
            if (i >= part->nelts) {
                if (part->next == NULL) {
                    break;
                }

                part = part->next;
                h = (trv_table_elt_t *) part->elts;
                i = 0;
            }

            // Entries dropped earlier do not count as matches. Setting a plain header after
            // clearing it therefore adds a new entry instead of reviving the old one.
            if (h[i].hash == 0) {
                continue;
            }

            if (hv->wildcard) {
                // For the key "X-*" of length 3, an entry needs at least 2 bytes and those 2 are
                // compared: "X-Id" matches, "X" is too short. The length test comes first so that
                // the comparison stays inside the entry's name.
                if (h[i].key.len < hv->key.len - 1 ||
                    trv_strncasecmp(h[i].key.data, hv->key.data,
                                    hv->key.len - 1) != 0) {
                    continue;
                }

            } else if (h[i].key.len != hv->key.len ||
                       trv_strncasecmp(h[i].key.data, hv->key.data,
                                       h[i].key.len) != 0) {
                continue;
            }

            // The first match takes the new value and later ones are dropped, so three lines of
            // one name become one. With an empty value the first is dropped as well.
            if (value->len == 0 || matched) {
                h[i].value.len = 0;
                h[i].hash = 0;

            } else {
                h[i].value = *value;
                h[i].hash = hv->hash;
            }

            if (output_header) {
                *output_header = &h[i];
            }

            matched = 1;
        }
    }

    if (matched) {
        return TRV_OK;
    }

    // Clearing by wildcard with no match ends here, because a key with "*" is a pattern and has no
    // place in the list. Clearing a full name goes on to the push.
    if ((hv->wildcard || no_create) && value->len == 0) {
        return TRV_OK;
    }

    h = (trv_table_elt_t *) trv_list_push(&r->headers_out.headers);
    if (h == NULL) {
        return TRV_ERROR;
    }

    // Clearing a name that is absent still adds an entry, but one with hash 0 that counts as
    // dropped. If the caller passed a shortcut, it then points at this entry and is no longer
    // NULL, so code testing the pointer finds the header already decided.
    h->hash = value->len ? hv->hash : 0;
    h->key = hv->key;
    h->value = *value;
    h->next = NULL;

    h->lowcase_key = (u_char *) trv_pnalloc(r->pool, h->key.len);
    if (h->lowcase_key == NULL) {
        return TRV_ERROR;
    }

    trv_strlow(h->lowcase_key, h->key.data, h->key.len);

    if (output_header) {
        *output_header = h;
    }

    return TRV_OK;
}

// Setter for names without a shortcut. Parsing also compares against this function to decide
// whether -a is allowed.
static trv_int_t
trv_http_out_set_header(trv_http_request_t *r,
                        trv_http_headers_more_header_val_t *hv,
                        trv_str_t *value)
{
    return trv_http_out_set_header_helper(r, hv, value, NULL, 0);
}

// Setter for a header with a shortcut in headers_out. When the shortcut is set, the entry behind
// it is edited directly, with no walk of the list. When it is NULL, the helper looks for the name
// or adds it, and fills in the shortcut.
static trv_int_t
trv_http_out_set_builtin_header(trv_http_request_t *r,
                                trv_http_headers_more_header_val_t *hv,
                                trv_str_t *value)
{
    trv_table_elt_t *h, **old;

    old = (trv_table_elt_t **) ((char *) &r->headers_out + hv->offset);

    if (*old == NULL) {
        return trv_http_out_set_header_helper(r, hv, value, old, 0);
    }

    h = *old;

    // The shortcut keeps pointing at the dropped entry. A later command that sets the same header
    // gives this entry its hash back, so no second entry appears.
    if (value->len == 0) {
        h->hash = 0;
        h->value = *value;
        return TRV_OK;
    }

    h->hash = hv->hash;
    h->key = hv->key;
    h->value = *value;

    return TRV_OK;
}

// Removing the header also clears allow_ranges, so that the request's own mark for range support
// agrees with what the client is told. Setting a value leaves the mark as it is.
static trv_int_t
trv_http_out_set_accept_ranges_header(trv_http_request_t *r,
                                      trv_http_headers_more_header_val_t *hv,
                                      trv_str_t *value)
{
    if (value->len == 0) {
        r->allow_ranges = 0;
    }

    return trv_http_out_set_builtin_header(r, hv, value);
}

// The length exists twice, as the number content_length_n and as a list entry, and both must
// agree. The text is parsed before either is touched, so a value that is not a number, such as
// "12a", returns an error with the old length intact.
static trv_int_t
trv_http_out_set_content_length_header(trv_http_request_t *r,
                                       trv_http_headers_more_header_val_t *hv,
                                       trv_str_t *value)
{
    trv_off_t len;

    if (value->len == 0) {
        // -1 stands for an unknown length. Here the shortcut is reset to NULL after the entry is
        // dropped, unlike in the general setter, so a later set searches the list or adds a fresh
        // entry.
        r->headers_out.content_length_n = -1;

        if (r->headers_out.content_length) {
            r->headers_out.content_length->hash = 0;
            r->headers_out.content_length = NULL;
        }

        return TRV_OK;
    }

    len = trv_atoof(value->data, value->len);
    if (len == TRV_ERROR) {
        return TRV_ERROR;
    }

    r->headers_out.content_length_n = len;

    return trv_http_out_set_builtin_header(r, hv, value);
}

// The response type is kept in fields of headers_out rather than in the list, and a charset
// parameter is split off. For "text/html; charset=utf-8" content_type holds the full 24 bytes,
// content_type_len becomes 9, and charset holds the 5 bytes "utf-8".
static trv_int_t
trv_http_out_set_content_type_header(trv_http_request_t *r,
                                     trv_http_headers_more_header_val_t *hv,
                                     trv_str_t *value)
{
    u_char *p, *last, *end;
    trv_uint_t i;
    trv_list_part_t *part;
    trv_table_elt_t *h;

    // The length starts as that of the whole value and is cut further down if a charset is found.
    // The lowercase form belonged to the old type, so it is reset together with the hash.
    r->headers_out.content_type_len = value->len;
    r->headers_out.content_type = *value;
    r->headers_out.content_type_hash = hv->hash;
    r->headers_out.content_type_lowcase = NULL;

    p = value->data;
    end = p + value->len;

    for (; p != end; p++) {

        if (*p != ';') {
            continue;
        }

        last = p;

        // The byte is read before p is compared with end, so the loop can look at the position
        // just after the value. Parsing stores a NUL there for such reads, and a NUL is not a
        // space.
        while (*++p == ' ' && p != end) { /* void */
        }

        if (p == end) {
            break;
        }

        // Fewer than 8 bytes left cannot hold "charset=", and testing that first keeps the
        // comparison inside the value. Another parameter sends the search on to a later semicolon.
        if (end - p < 8 || trv_strncasecmp(p, (u_char *) "charset=", 8) != 0) {
            continue;
        }

        p += 8;

        // At this point last still marks the semicolon, so the type ends just before it: 9 bytes
        // for "text/html; charset=utf-8".
        r->headers_out.content_type_len = last - value->data;

        // A quote on either side is left out, so charset="utf-8" and charset=utf-8 store the same
        // 5 bytes.
        if (p != end && *p == '"') {
            p++;
        }

        last = end;

        if (last != p && *(last - 1) == '"') {
            last--;
        }

        r->headers_out.charset.len = last - p;
        r->headers_out.charset.data = p;

        break;
    }

    /* the core writes the type from the fields above */
    part = &r->headers_out.headers.part;
    h = (trv_table_elt_t *) part->elts;

    for (i = 0; /* void */; i++) {

        if (i >= part->nelts) {
            if (part->next == NULL) {
                break;
            }

            part = part->next;
            h = (trv_table_elt_t *) part->elts;
            i = 0;
        }

        // A live entry of this name in the list would go out as a second Content-Type line beside
        // the one made from the fields.
        if (h[i].hash != 0 && h[i].key.len == sizeof("Content-Type") - 1 &&
            trv_strncasecmp(h[i].key.data, (u_char *) "Content-Type",
                            h[i].key.len) == 0) {
            h[i].hash = 0;
        }
    }

    return TRV_OK;
}

// Setter for a header whose shortcut heads a chain of entries linked by next. The chain is reduced
// to its first entry, which takes the new value.
static trv_int_t
trv_http_out_set_builtin_multi_header(trv_http_request_t *r,
                                      trv_http_headers_more_header_val_t *hv,
                                      trv_str_t *value)
{
    trv_table_elt_t *h, **old;

    old = (trv_table_elt_t **) ((char *) &r->headers_out + hv->offset);

    if (*old) {
        // The chained entries are also in the response list and would still be sent if they were
        // only unlinked. They are dropped here, before h->next is cleared, because the chain is
        // how this setter finds them.
        for (h = (*old)->next; h; h = h->next) {
            h->hash = 0;
            h->value.len = 0;
        }

        h = *old;
        h->next = NULL;

        // On removal the first entry is dropped too and the shortcut becomes NULL, so a later set
        // takes the push path below.
        if (value->len == 0) {
            h->hash = 0;
            h->value.len = 0;
            *old = NULL;
            return TRV_OK;
        }

        h->hash = hv->hash;
        h->key = hv->key;
        h->value = *value;

        return TRV_OK;
    }

    if (value->len == 0) {
        return TRV_OK;
    }

    h = (trv_table_elt_t *) trv_list_push(&r->headers_out.headers);
    if (h == NULL) {
        return TRV_ERROR;
    }

    h->hash = hv->hash;
    // The key is fixed because Cache-Control is the one row of the table that uses this setter.
    // Another header given this setter would need its own key here.
    trv_str_set(&h->key, "Cache-Control");
    h->value = *value;
    h->next = NULL;
    h->lowcase_key = NULL;

    *old = h;

    return TRV_OK;
}

// The setters cast the address at this offset to a pointer to an entry pointer, so the named field
// must be a trv_table_elt_t pointer. The compiler checks that the field exists, not that it has
// this type.
#define TRV_MORE_OUT(name, field, handler)                                     \
    {                                                                          \
        trv_string(name), offsetof(trv_http_headers_out_t, field), handler     \
    }

// Names are compared in full, ignoring case, so a wildcard key finds no row of its own and gets
// the plain setter from the last one. That row must stay last, since its empty name is what stops
// the search. Content-Type has offset 0 because its setter does not use one.
static trv_http_headers_more_set_header_t trv_http_headers_more_out_handlers[] =
    {TRV_MORE_OUT("Server", server, trv_http_out_set_builtin_header),
     TRV_MORE_OUT("Date", date, trv_http_out_set_builtin_header),
     TRV_MORE_OUT("Content-Encoding", content_encoding,
                  trv_http_out_set_builtin_header),
     TRV_MORE_OUT("Location", location, trv_http_out_set_builtin_header),
     TRV_MORE_OUT("Refresh", refresh, trv_http_out_set_builtin_header),
     TRV_MORE_OUT("Last-Modified", last_modified,
                  trv_http_out_set_builtin_header),
     TRV_MORE_OUT("Content-Range", content_range,
                  trv_http_out_set_builtin_header),
     TRV_MORE_OUT("Accept-Ranges", accept_ranges,
                  trv_http_out_set_accept_ranges_header),
     TRV_MORE_OUT("WWW-Authenticate", www_authenticate,
                  trv_http_out_set_builtin_header),
     TRV_MORE_OUT("Expires", expires, trv_http_out_set_builtin_header),
     TRV_MORE_OUT("E-Tag", etag, trv_http_out_set_builtin_header),
     TRV_MORE_OUT("Content-Length", content_length,
                  trv_http_out_set_content_length_header),
     {trv_string("Content-Type"), 0, trv_http_out_set_content_type_header},
     TRV_MORE_OUT("Cache-Control", cache_control,
                  trv_http_out_set_builtin_multi_header),
     {trv_null_string, 0, trv_http_out_set_header}};

/* request side */

/* the room of a request header list emptied by removals */
#define TRV_HTTP_HEADERS_MORE_ROOM 8

/*
 * Removes element i of part cur without moving the others: the part is cut
 * at the element, so pointers held to other headers stay valid.
 */
static trv_int_t
trv_http_headers_more_rm_header_helper(trv_list_t *l, trv_list_part_t *cur,
                                       trv_uint_t i)
{
    trv_table_elt_t *data;
    trv_list_part_t *new_part, *part;

    data = (trv_table_elt_t *) cur->elts;

    // Removing the first element moves the start of the part forward instead of moving elements:
    // {A, B, C} becomes {B, C}, with B and C at their old addresses and a count of 2.
    if (i == 0) {
        cur->elts = (char *) cur->elts + l->size;
        cur->nelts--;

        if (cur == l->last) {
            /* the capacity counts from the part's new start */
            l->nalloc--;
        }

        if (cur->nelts != 0) {
            return TRV_OK;
        }

        /* walkers read a part's first element: no part but one is empty */

        if (cur != &l->part) {
            // Parts are linked in one direction, so the one before cur is found by walking from
            // the head. The walk ends because cur is in the list and is not the head.
            for (part = &l->part; part->next != cur; part = part->next) {
                /* void */
            }

            part->next = cur->next;

            if (cur == l->last) {
                /* the slots after the part's elements may be removed ones */
                l->last = part;
                l->nalloc = part->nelts;
            }

            return TRV_OK;
        }

        if (cur != l->last) {
            /* the first part lives in the list record: pull in the next */
            part = cur->next;
            *cur = *part;
            // The record copied into the head is no longer linked. If last kept pointing at it,
            // later pushes would go into a part that no walk reaches.
            if (l->last == part) {
                l->last = cur;
            }

            return TRV_OK;
        }

        // Capacity shrinks with each removal at the front, so a part can end up with no elements
        // and no free slots. While some slots remain, the emptied part is kept and the next push
        // uses them.
        if (l->nalloc == 0) {
            /* the list is empty and its part full: start it afresh */
            return trv_list_init(l, l->pool, TRV_HTTP_HEADERS_MORE_ROOM,
                                 l->size);
        }

        return TRV_OK;
    }

    // For {A, B, C} with i = 2 the count drops to 2, and in the last part the capacity does too.
    // The next push then opens a new part and leaves C's slot alone, which a pointer elsewhere may
    // still refer to. Since i is at least 1 here, the part does not become empty.
    if (i == cur->nelts - 1) {
        cur->nelts--;

        if (cur == l->last) {
            /* nothing after it may be overwritten by a later push */
            l->nalloc = cur->nelts;
        }

        return TRV_OK;
    }

    // An element in the middle splits the part. For {A, B, C, D} with i = 1, cur keeps {A} and the
    // new part describes {C, D}, 4 - 1 - 1 = 2 elements in the same memory. Only the part record
    // is allocated, and if that fails the list has not been changed.
    new_part = (trv_list_part_t *) trv_palloc(l->pool, sizeof(trv_list_part_t));
    if (new_part == NULL) {
        return TRV_ERROR;
    }

    new_part->elts = &data[i + 1];
    new_part->nelts = cur->nelts - i - 1;
    new_part->next = cur->next;

    cur->nelts = i;
    cur->next = new_part;

    // The tail must become the last part, or a push would write into cur over the removed element
    // and those after it.
    if (cur == l->last) {
        l->last = new_part;
        l->nalloc = new_part->nelts;
    }

    return TRV_OK;
}

static trv_int_t
trv_http_in_set_header_helper(trv_http_request_t *r,
                              trv_http_headers_more_header_val_t *hv,
                              trv_str_t *value, trv_table_elt_t **output_header)
{
    trv_uint_t i, matched;
    trv_list_part_t *part;
    trv_table_elt_t *h, *kept;
    trv_http_request_t *pr;

    matched = 0;
    // The entry that received the new value. It and matched keep their values across the jump to
    // retry.
    kept = NULL;

// A removal can unlink the part being walked or copy another one over it, so the walk starts again
// from the head. Each restart follows the removal of one entry, which bounds the number of rounds.
retry:

    part = &r->headers_in.headers.part;
    h = (trv_table_elt_t *) part->elts;

    for (i = 0; /* void */; i++) {

        if (i >= part->nelts) {
            if (part->next == NULL) {
                break;
            }

            part = part->next;
            h = (trv_table_elt_t *) part->elts;
            i = 0;
        }

        // A wildcard prefix counts for removal alone. When there is a value to set, the name has
        // to match in full.
        if (!((h[i].key.len == hv->key.len &&
               trv_strncasecmp(h[i].key.data, hv->key.data, h[i].key.len) ==
                   0) ||
              (value->len == 0 && hv->wildcard &&
               h[i].key.len >= hv->key.len - 1 &&
               trv_strncasecmp(h[i].key.data, hv->key.data, hv->key.len - 1) ==
                   0))) {
            continue;
        }

        // After a restart the kept entry matches again while matched is already 1, and without
        // this test it would be removed as a duplicate of itself. Comparing addresses works
        // because removal does not move the other entries.
        if (&h[i] == kept) {
            continue;
        }

        if (value->len == 0 || matched) {
            if (trv_http_headers_more_rm_header_helper(&r->headers_in.headers,
                                                       part, i) != TRV_OK) {
                return TRV_ERROR;
            }

            matched = 1;

            if (output_header) {
                /* the value set stays the one linked at the shortcut */
                *output_header = kept;
            }

            goto retry;
        }

        // The value is replaced in place, so the header keeps its position in the list and the
        // spelling the client used for its name.
        h[i].value = *value;
        kept = &h[i];

        if (output_header) {
            *output_header = &h[i];
        }

        matched = 1;
    }

    // Four cases end without adding anything: a match was dealt with, there was nothing to remove,
    // -r was given and the header is absent, or the header list has no storage.
    if (matched || value->len == 0 || hv->replace ||
        r->headers_in.headers.part.elts == NULL) {
        return TRV_OK;
    }

    h = (trv_table_elt_t *) trv_list_push(&r->headers_in.headers);
    if (h == NULL) {
        return TRV_ERROR;
    }

    h->hash = hv->hash;
    h->key = hv->key;
    h->value = *value;
    h->next = NULL;

    h->lowcase_key = (u_char *) trv_pnalloc(r->pool, h->key.len);
    if (h->lowcase_key == NULL) {
        return TRV_ERROR;
    }

    trv_strlow(h->lowcase_key, h->key.data, h->key.len);

    if (output_header) {
        *output_header = h;

        // The list record sits inside headers_in by value, so a push in a subrequest changes that
        // request's copy alone. Copying the whole struct up the chain of parents lets them see the
        // new header.
        for (pr = r->parent; pr; pr = pr->parent) {
            pr->headers_in = r->headers_in;
        }
    }

    return TRV_OK;
}

// Setter for request headers without a shortcut: it edits the list and passes no pointer to
// update.
static trv_int_t
trv_http_in_set_header(trv_http_request_t *r,
                       trv_http_headers_more_header_val_t *hv, trv_str_t *value)
{
    return trv_http_in_set_header_helper(r, hv, value, NULL);
}

// Setter for a request header with a shortcut in headers_in. An offset of 0 means that there is
// none. A header already linked gets its new value in place, and in the other cases the helper
// edits the list and keeps the shortcut in step.
static trv_int_t
trv_http_in_set_builtin_header(trv_http_request_t *r,
                               trv_http_headers_more_header_val_t *hv,
                               trv_str_t *value)
{
    trv_table_elt_t *h, **old;

    old = hv->offset
              ? (trv_table_elt_t **) ((char *) &r->headers_in + hv->offset)
              : NULL;

    if (old == NULL || *old == NULL) {
        return trv_http_in_set_header_helper(r, hv, value, old);
    }

    h = *old;

    // The entry is blanked before it is cut out because its memory stays where it is, so code
    // still holding a pointer to it sees an empty value. The helper then sets the shortcut to
    // NULL.
    if (value->len == 0) {
        h->hash = 0;
        h->value = *value;
        return trv_http_in_set_header_helper(r, hv, value, old);
    }

    h->hash = hv->hash;
    h->value = *value;

    return TRV_OK;
}

// Setter for request headers whose shortcut heads a chain, here Cookie and X-Forwarded-For.
// Several lines of the name are reduced to one entry with the new value.
static trv_int_t
trv_http_in_set_builtin_multi_header(trv_http_request_t *r,
                                     trv_http_headers_more_header_val_t *hv,
                                     trv_str_t *value)
{
    trv_table_elt_t **headers, *h;

    if (r->headers_out.status == TRV_HTTP_BAD_REQUEST ||
        r->headers_in.headers.part.elts == NULL) {
        return TRV_OK;
    }

    // The old chain may link entries that are about to be removed, so the shortcut is cleared
    // first and stays NULL if the helper fails.
    headers = (trv_table_elt_t **) ((char *) &r->headers_in + hv->offset);
    *headers = NULL;

    h = NULL;

    if (trv_http_in_set_header_helper(r, hv, value, &h) != TRV_OK) {
        return TRV_ERROR;
    }

    // h is NULL after a removal, and also when -r was given and the header was absent; the
    // shortcut then stays NULL. Otherwise one entry is left, so its link to former neighbours is
    // cut.
    if (h && value->len) {
        h->next = NULL;
        *headers = h;
    }

    return TRV_OK;
}

// Keeps content_length_n and the header in agreement, with -1 for no length. Text that is not a
// number is refused before anything changes, and the phase handler turns that error into a 500
// response.
static trv_int_t
trv_http_in_set_content_length_header(trv_http_request_t *r,
                                      trv_http_headers_more_header_val_t *hv,
                                      trv_str_t *value)
{
    trv_off_t len;

    if (value->len == 0) {
        r->headers_in.content_length_n = -1;
        return trv_http_in_set_builtin_header(r, hv, value);
    }

    len = trv_atoof(value->data, value->len);
    if (len == TRV_ERROR) {
        return TRV_ERROR;
    }

    r->headers_in.content_length_n = len;

    return trv_http_in_set_builtin_header(r, hv, value);
}

// The browser flags were derived from the old value, so they are cleared and worked out again from
// the new one. With an empty value they all stay 0.
static trv_int_t
trv_http_in_set_user_agent_header(trv_http_request_t *r,
                                  trv_http_headers_more_header_val_t *hv,
                                  trv_str_t *value)
{
    u_char *ua, *user_agent, *last;

    r->headers_in.msie = 0;
    r->headers_in.msie6 = 0;
    r->headers_in.opera = 0;
    r->headers_in.gecko = 0;
    r->headers_in.chrome = 0;
    r->headers_in.safari = 0;
    r->headers_in.konqueror = 0;

    if (value->len == 0) {
        return trv_http_in_set_builtin_header(r, hv, value);
    }

    user_agent = value->data;
    last = user_agent + value->len;

    // The last argument of this search is the length of the wanted text minus one, hence 5 - 1 for
    // the five bytes of "MSIE ".
    ua = trv_strlcasestrn(user_agent, last, (const u_char *) "MSIE ", 5 - 1);

    // This guarantees that ua[5], ua[6] and the later search from ua + 8 lie inside the value. In
    // "MSIE 6.0;" ua[5] is '6', ua[6] is '.' and ua + 8 is the semicolon.
    if (ua && ua + 8 < last) {
        r->headers_in.msie = 1;

        // A dot at ua[6] means a version with one digit before it: "MSIE 10.0" has '0' there and
        // does not set msie6. Versions 4 and 5 set it, and 6 does so unless "SV1" follows.
        if (ua[6] == '.') {
            switch (ua[5]) {
            case '4':
            case '5':
                r->headers_in.msie6 = 1;
                break;
            case '6':
                if (trv_strlcasestrn(ua + 8, last, (const u_char *) "SV1",
                                     3 - 1) == NULL) {
                    r->headers_in.msie6 = 1;
                }
                break;
            }
        }
    }

    // A value can contain both "MSIE " and "Opera", so Opera is tested after MSIE and takes the
    // MSIE flags back.
    if (trv_strlcasestrn(user_agent, last, (const u_char *) "Opera", 5 - 1)) {
        r->headers_in.opera = 1;
        r->headers_in.msie = 0;
        r->headers_in.msie6 = 0;
    }

    if (!r->headers_in.msie && !r->headers_in.opera) {

        // The first match wins, so the order matters: Chrome's value also names Safari and has to
        // be tested before it.
        if (trv_strlcasestrn(user_agent, last, (const u_char *) "Gecko/",
                             6 - 1)) {
            r->headers_in.gecko = 1;

        } else if (trv_strlcasestrn(user_agent, last,
                                    (const u_char *) "Chrome/", 7 - 1)) {
            r->headers_in.chrome = 1;

        } else if (trv_strlcasestrn(user_agent, last,
                                    (const u_char *) "Safari/", 7 - 1) &&
                   trv_strlcasestrn(user_agent, last,
                                    (const u_char *) "Mac OS X", 8 - 1)) {
            r->headers_in.safari = 1;

        } else if (trv_strlcasestrn(user_agent, last,
                                    (const u_char *) "Konqueror", 9 - 1)) {
            r->headers_in.konqueror = 1;
        }
    }

    return trv_http_in_set_builtin_header(r, hv, value);
}

// connection_type is reset first, so a value with neither word leaves it at 0. "close" is looked
// for before "keep-alive" and wins when both occur. The search accepts the word anywhere in the
// value and ignores case.
static trv_int_t
trv_http_in_set_connection_header(trv_http_request_t *r,
                                  trv_http_headers_more_header_val_t *hv,
                                  trv_str_t *value)
{
    r->headers_in.connection_type = 0;

    if (value->len == 0) {
        return trv_http_in_set_builtin_header(r, hv, value);
    }

    if (trv_strlcasestrn(value->data, value->data + value->len,
                         (const u_char *) "close", 5 - 1)) {
        r->headers_in.connection_type = TRV_HTTP_CONNECTION_CLOSE;
        r->headers_in.keep_alive_n = -1;
        r->keepalive = 0;

    } else if (trv_strlcasestrn(value->data, value->data + value->len,
                                (const u_char *) "keep-alive", 10 - 1)) {
        r->headers_in.connection_type = TRV_HTTP_CONNECTION_KEEP_ALIVE;
    }

    return trv_http_in_set_builtin_header(r, hv, value);
}

// Changes the server name in headers_in together with the Host header. A name that the host check
// does not accept returns an error before either is touched.
static trv_int_t
trv_http_in_set_host_header(trv_http_request_t *r,
                            trv_http_headers_more_header_val_t *hv,
                            trv_str_t *value)
{
    trv_str_t host;

    if (value->len == 0) {
        trv_str_null(&r->headers_in.server);
        return trv_http_in_set_builtin_header(r, hv, value);
    }

    // The check gets a copy of the string record, so a change it makes to that record reaches
    // headers_in.server, while the header keeps the record as evaluated.
    host = *value;

    /* the same rules as a Host header from the client */
    if (trv_http_validate_host(&host, NULL, r->pool, 1) != TRV_OK) {
        return TRV_ERROR;
    }

    r->headers_in.server = host;

    return trv_http_in_set_builtin_header(r, hv, value);
}

// As on the response side, the field must be a pointer to an entry. The setter has to fit the
// field as well: a shortcut that heads a chain needs the multi setter.
#define TRV_MORE_IN(name, field, handler)                                      \
    {                                                                          \
        trv_string(name), offsetof(trv_http_headers_in_t, field), handler      \
    }

// Headers from which the core has derived state, such as the host name, connection type, length or
// browser flags, have setters of their own. The rest go to the general setter, and the empty last
// row covers unlisted names and wildcards.
static trv_http_headers_more_set_header_t trv_http_headers_more_in_handlers[] =
    {TRV_MORE_IN("Host", host, trv_http_in_set_host_header),
     TRV_MORE_IN("Connection", connection, trv_http_in_set_connection_header),
     TRV_MORE_IN("If-Modified-Since", if_modified_since,
                 trv_http_in_set_builtin_header),
     TRV_MORE_IN("If-Unmodified-Since", if_unmodified_since,
                 trv_http_in_set_builtin_header),
     TRV_MORE_IN("If-Match", if_match, trv_http_in_set_builtin_header),
     TRV_MORE_IN("If-None-Match", if_none_match,
                 trv_http_in_set_builtin_header),
     TRV_MORE_IN("User-Agent", user_agent, trv_http_in_set_user_agent_header),
     TRV_MORE_IN("Referer", referer, trv_http_in_set_builtin_header),
     TRV_MORE_IN("Content-Length", content_length,
                 trv_http_in_set_content_length_header),
     TRV_MORE_IN("Content-Type", content_type, trv_http_in_set_builtin_header),
     TRV_MORE_IN("Range", range, trv_http_in_set_builtin_header),
     TRV_MORE_IN("If-Range", if_range, trv_http_in_set_builtin_header),
     TRV_MORE_IN("Transfer-Encoding", transfer_encoding,
                 trv_http_in_set_builtin_header),
     TRV_MORE_IN("Expect", expect, trv_http_in_set_builtin_header),
     TRV_MORE_IN("Upgrade", upgrade, trv_http_in_set_builtin_header),
     TRV_MORE_IN("Accept-Encoding", accept_encoding,
                 trv_http_in_set_builtin_header),
     TRV_MORE_IN("Via", via, trv_http_in_set_builtin_header),
     TRV_MORE_IN("Authorization", authorization,
                 trv_http_in_set_builtin_header),
     TRV_MORE_IN("Keep-Alive", keep_alive, trv_http_in_set_builtin_header),
     TRV_MORE_IN("X-Forwarded-For", x_forwarded_for,
                 trv_http_in_set_builtin_multi_header),
     TRV_MORE_IN("X-Real-IP", x_real_ip, trv_http_in_set_builtin_header),
     TRV_MORE_IN("Depth", depth, trv_http_in_set_builtin_header),
     TRV_MORE_IN("Destination", destination, trv_http_in_set_builtin_header),
     TRV_MORE_IN("Overwrite", overwrite, trv_http_in_set_builtin_header),
     TRV_MORE_IN("Date", date, trv_http_in_set_builtin_header),
     TRV_MORE_IN("Cookie", cookie, trv_http_in_set_builtin_multi_header),
     {trv_null_string, 0, trv_http_in_set_header}};

/* configuration */

static void *
trv_http_headers_more_create_main_conf(trv_conf_t *cf)
{
    // Zeroed memory is the starting state the flags need: no hook wanted yet and the phase entry
    // not yet moved.
    return trv_pcalloc_type<trv_http_headers_more_main_conf_t>(cf->pool);
}

static void *
trv_http_headers_more_create_loc_conf(trv_conf_t *cf)
{
    /* set by trv_pcalloc_type(): no commands */
    return trv_pcalloc_type<trv_http_headers_more_loc_conf_t>(cf->pool);
}

// A level without commands of its own shares the array of the enclosing one. If both have some, a
// new array is built, so the enclosing level's array stays unchanged for its other children. With
// 2 outer and 1 inner commands the result has 3, the inner one last, so its value wins when both
// set the same header.
static char *
trv_http_headers_more_merge_loc_conf(trv_conf_t *cf, void *parent, void *child)
{
    trv_http_headers_more_loc_conf_t *prev =
        (trv_http_headers_more_loc_conf_t *) parent;
    trv_http_headers_more_loc_conf_t *conf =
        (trv_http_headers_more_loc_conf_t *) child;
    trv_array_t *cmds;
    void *p;

    if (conf->cmds == NULL || conf->cmds->nelts == 0) {
        conf->cmds = prev->cmds;
        return TRV_CONF_OK;
    }

    if (prev->cmds == NULL || prev->cmds->nelts == 0) {
        return TRV_CONF_OK;
    }

    /* the enclosing level's commands run first */
    cmds = trv_array_create(cf->pool, prev->cmds->nelts + conf->cmds->nelts,
                            sizeof(trv_http_headers_more_cmd_t));
    if (cmds == NULL) {
        return (char *) TRV_CONF_ERROR;
    }

    p = trv_array_push_n(cmds, prev->cmds->nelts);
    if (p == NULL) {
        return (char *) TRV_CONF_ERROR;
    }
    trv_memcpy(p, prev->cmds->elts,
               prev->cmds->nelts * sizeof(trv_http_headers_more_cmd_t));

    p = trv_array_push_n(cmds, conf->cmds->nelts);
    if (p == NULL) {
        return (char *) TRV_CONF_ERROR;
    }
    trv_memcpy(p, conf->cmds->elts,
               conf->cmds->nelts * sizeof(trv_http_headers_more_cmd_t));

    conf->cmds = cmds;

    return TRV_CONF_OK;
}

// Splits one argument into name and value and adds a record to headers. The name ends at the first
// colon or blank, then any run of colons and blanks is skipped, so "X-A : b" gives "X-A" and "b".
// Blanks at the end of the argument stay in the value. The key points into the argument text and
// is not copied.
static trv_int_t
trv_http_headers_more_parse_header(trv_conf_t *cf, trv_str_t *cmd_name,
                                   trv_str_t *raw_header, trv_array_t *headers,
                                   trv_http_headers_more_set_header_t *handlers,
                                   trv_uint_t clear)
{
    u_char *p, *end, *start;
    trv_str_t key, value;
    trv_uint_t i;
    trv_http_headers_more_header_val_t *hv;
    trv_http_compile_complex_value_t ccv;

    p = raw_header->data;
    end = p + raw_header->len;

    while (p < end && (*p == ' ' || *p == '\t')) {
        p++;
    }

    if (p == end) {
        trv_conf_log_error(TRV_LOG_ERR, cf, 0,
                           "%V: no key found in the header argument: %V",
                           cmd_name, raw_header);
        return TRV_ERROR;
    }

    start = p;

    while (p < end && *p != ':' && *p != ' ' && *p != '\t') {
        p++;
    }

    key.data = start;
    key.len = p - start;

    while (p < end && (*p == ':' || *p == ' ' || *p == '\t')) {
        p++;
    }

    value.data = p;
    value.len = end - p;

    hv = (trv_http_headers_more_header_val_t *) trv_array_push(headers);
    if (hv == NULL) {
        return TRV_ERROR;
    }

    trv_memzero(hv, sizeof(trv_http_headers_more_header_val_t));

    hv->key = key;

    if (key.data[key.len - 1] == '*') {
        // With "*" alone the prefix to compare would have length 0 and match every header, so it
        // is refused.
        if (key.len == 1) {
            trv_conf_log_error(TRV_LOG_ERR, cf, 0,
                               "%V: wildcard key too short: %V", cmd_name,
                               raw_header);
            return TRV_ERROR;
        }

        hv->wildcard = 1;
    }

    hv->hash = trv_hash_key_lc(key.data, key.len);

    // Without a match the loop stops at the row with the empty name, so i is a valid index
    // afterwards and selects the plain setter.
    for (i = 0; handlers[i].name.len; i++) {
        if (handlers[i].name.len == key.len &&
            trv_strncasecmp(handlers[i].name.data, key.data, key.len) == 0) {
            break;
        }
    }

    hv->handler = handlers[i].handler;
    hv->offset = handlers[i].offset;

    // A clear directive ignores text after the name. The compiled value stays zeroed, which
    // evaluation later reads as a removal.
    if (clear || value.len == 0) {
        return TRV_OK;
    }

    /* a NUL after the value, which handlers may rely on */
    p = (u_char *) trv_pnalloc(cf->pool, value.len + 1);
    if (p == NULL) {
        return TRV_ERROR;
    }

    trv_memcpy(p, value.data, value.len);
    p[value.len] = '\0';

    value.data = p;
    // The NUL is counted so that it is carried through evaluation and also ends a value put
    // together from variables. "abc" is compiled with length 4 and is back at 3 once evaluated.
    value.len++;

    trv_memzero(&ccv, sizeof(trv_http_compile_complex_value_t));

    ccv.cf = cf;
    ccv.value = &value;
    ccv.complex_value = &hv->value;

    if (trv_http_compile_complex_value(&ccv) != TRV_OK) {
        return TRV_ERROR;
    }

    return TRV_OK;
}

// Reads a list of numbers separated by blanks or line ends and appends each to statuses: "404 500"
// gives two entries. Text without any digit run adds nothing, and the directive then has no status
// limit.
static trv_int_t
trv_http_headers_more_parse_statuses(trv_conf_t *cf, trv_str_t *cmd_name,
                                     trv_str_t *value, trv_array_t *statuses)
{
    u_char *p, *last;
    trv_uint_t *s, st;
    trv_uint_t in_number;

    p = value->data;
    last = p + value->len;
    in_number = 0;
    st = 0;

    // The loop goes one step past the text so that its end acts as a separator and the last number
    // is stored. The test for p == last comes first and keeps that byte from being read.
    for (; p <= last; p++) {

        if (p == last || *p == ' ' || *p == '\t' || *p == '\r' || *p == '\n') {
            if (in_number) {
                s = (trv_uint_t *) trv_array_push(statuses);
                if (s == NULL) {
                    return TRV_ERROR;
                }

                *s = st;
                in_number = 0;
                st = 0;
            }

            continue;
        }

        if (*p < '0' || *p > '9') {
            trv_conf_log_error(TRV_LOG_ERR, cf, 0,
                               "%V: invalid digit \"%c\" found in the status "
                               "code list \"%V\"",
                               cmd_name, *p, value);
            return TRV_ERROR;
        }

        // Tested before the next digit is added, so st is at most 999 * 10 + 9 = 9999 and cannot
        // overflow however long the text is.
        if (st > 999) {
            trv_conf_log_error(TRV_LOG_ERR, cf, 0,
                               "%V: invalid digit \"%c\" found in the status "
                               "code list \"%V\"",
                               cmd_name, *p, value);
            return TRV_ERROR;
        }

        st = st * 10 + (*p - '0');
        in_number = 1;
    }

    return TRV_OK;
}

// Splits the argument into content types, which point into its text without being copied. The
// semicolon is a separator too, so an entry cannot contain parameters. As in the status list, the
// step at p == last stores the final word.
static trv_int_t
trv_http_headers_more_parse_types(trv_str_t *value, trv_array_t *types)
{
    u_char *p, *last, *start;
    trv_str_t *t;

    p = value->data;
    last = p + value->len;
    start = NULL;

    for (; p <= last; p++) {
        if (p == last || *p == ' ' || *p == '\t' || *p == ';' || *p == '\r' ||
            *p == '\n') {
            if (start) {
                t = (trv_str_t *) trv_array_push(types);
                if (t == NULL) {
                    return TRV_ERROR;
                }

                t->data = start;
                t->len = p - start;
                start = NULL;
            }

            continue;
        }

        if (start == NULL) {
            start = p;
        }
    }

    return TRV_OK;
}

// Does the work of all four directives. The flags is_input and clear select the setter table and
// the options allowed, and each call appends one command to the location's array. An error return
// rejects the configuration, so a command filled only in part is not used.
static char *
trv_http_headers_more_parse_directive(trv_conf_t *cf, trv_command_t *cmd,
                                      void *conf, trv_uint_t is_input,
                                      trv_uint_t clear)
{
    trv_http_headers_more_loc_conf_t *hlcf =
        (trv_http_headers_more_loc_conf_t *) conf;

    trv_str_t *arg, *cmd_name;
    trv_uint_t i, append, replace;
    trv_http_headers_more_cmd_t *c;
    trv_http_headers_more_header_val_t *h;
    trv_http_headers_more_set_header_t *handlers;
    trv_http_headers_more_main_conf_t *hmcf;

    if (hlcf->cmds == NULL) {
        hlcf->cmds =
            trv_array_create(cf->pool, 1, sizeof(trv_http_headers_more_cmd_t));
        if (hlcf->cmds == NULL) {
            return (char *) TRV_CONF_ERROR;
        }
    }

    c = (trv_http_headers_more_cmd_t *) trv_array_push(hlcf->cmds);
    if (c == NULL) {
        return (char *) TRV_CONF_ERROR;
    }

    handlers = is_input ? trv_http_headers_more_in_handlers
                        : trv_http_headers_more_out_handlers;

    c->headers = trv_array_create(cf->pool, 1,
                                  sizeof(trv_http_headers_more_header_val_t));
    c->types = trv_array_create(cf->pool, 1, sizeof(trv_str_t));
    c->statuses = trv_array_create(cf->pool, 1, sizeof(trv_uint_t));
    if (c->headers == NULL || c->types == NULL || c->statuses == NULL) {
        return (char *) TRV_CONF_ERROR;
    }

    c->is_input = is_input;

    arg = (trv_str_t *) cf->args->elts;
    cmd_name = &arg[0];
    append = 0;
    replace = 0;

    for (i = 1; i < cf->args->nelts; i++) {

        if (arg[i].len == 0) {
            // An empty argument is skipped here, which also lets the code below read data[0]
            // without a further check.
            continue;
        }

        if (arg[i].len == 2 && arg[i].data[0] == '-') {

            if (arg[i].data[1] == 't') {
                // The option needs a following argument, so it may not be the last one. The ++i
                // below then consumes that argument and keeps it from being read as a header.
                if (i == cf->args->nelts - 1) {
                    trv_conf_log_error(TRV_LOG_ERR, cf, 0,
                                       "%V: option -t takes an argument.",
                                       cmd_name);
                    return (char *) TRV_CONF_ERROR;
                }

                if (trv_http_headers_more_parse_types(&arg[++i], c->types) !=
                    TRV_OK) {
                    return (char *) TRV_CONF_ERROR;
                }

                continue;
            }

            // Status limits make sense for responses alone. For input directives -s falls through
            // to the error below, as do -a outside more_set_headers and -r on output directives.
            if (arg[i].data[1] == 's' && !is_input) {
                if (i == cf->args->nelts - 1) {
                    trv_conf_log_error(TRV_LOG_ERR, cf, 0,
                                       "%V: option -s takes an argument.",
                                       cmd_name);
                    return (char *) TRV_CONF_ERROR;
                }

                if (trv_http_headers_more_parse_statuses(
                        cf, cmd_name, &arg[++i], c->statuses) != TRV_OK) {
                    return (char *) TRV_CONF_ERROR;
                }

                continue;
            }

            if (arg[i].data[1] == 'a' && !is_input && !clear) {
                append = 1;
                continue;
            }

            if (arg[i].data[1] == 'r' && is_input) {
                replace = 1;
                continue;
            }
        }

        // What starts with a dash and was not accepted above is an error, so a header name cannot
        // begin with one.
        if (arg[i].data[0] == '-') {
            trv_conf_log_error(TRV_LOG_ERR, cf, 0,
                               "%V: invalid option name: \"%V\"", cmd_name,
                               &arg[i]);
            return (char *) TRV_CONF_ERROR;
        }

        if (trv_http_headers_more_parse_header(
                cf, cmd_name, &arg[i], c->headers, handlers, clear) != TRV_OK) {
            return (char *) TRV_CONF_ERROR;
        }
    }

    // The array may move as it grows, so its address is taken after the last header has been
    // pushed.
    h = (trv_http_headers_more_header_val_t *) c->headers->elts;

    for (i = 0; i < c->headers->nelts; i++) {
        // Options apply to the whole directive, wherever they stand among the arguments, so the
        // flags are set after all headers are known.
        if (replace) {
            h[i].replace = 1;
        }

        if (append) {
            // The other output setters manage a field or a single entry and do not look at append,
            // so the option is refused for them instead of being ignored.
            if (h[i].handler != trv_http_out_set_header) {
                trv_conf_log_error(TRV_LOG_ERR, cf, 0,
                                   "%V: can not append builtin headers \"%V\"",
                                   cmd_name, &h[i].key);
                return (char *) TRV_CONF_ERROR;
            }

            h[i].append = 1;
        }
    }

    // Empty arrays become NULL here, which lets the run-time code tell "no limit" from a list by
    // one pointer test.
    if (c->headers->nelts == 0) {
        c->headers = NULL;
    }

    if (c->types->nelts == 0) {
        c->types = NULL;
    }

    if (c->statuses->nelts == 0) {
        c->statuses = NULL;
    }

    hmcf = (trv_http_headers_more_main_conf_t *)
        trv_http_conf_get_module_main_conf(cf,
                                           trv_http_headers_more_filter_module);

    // One directive anywhere in the configuration is enough to have the hook installed, and it
    // then runs for other locations too, where it finds no commands of its kind.
    if (is_input) {
        hmcf->requires_handler = 1;
    } else {
        hmcf->requires_filter = 1;
    }

    (void) cmd;

    return TRV_CONF_OK;
}

// The four directive callbacks differ only in the two flags they pass on: is_input, then clear.
static char *
trv_http_headers_more_set_headers(trv_conf_t *cf, trv_command_t *cmd,
                                  void *conf)
{
    return trv_http_headers_more_parse_directive(cf, cmd, conf, 0, 0);
}

static char *
trv_http_headers_more_clear_headers(trv_conf_t *cf, trv_command_t *cmd,
                                    void *conf)
{
    return trv_http_headers_more_parse_directive(cf, cmd, conf, 0, 1);
}

static char *
trv_http_headers_more_set_input_headers(trv_conf_t *cf, trv_command_t *cmd,
                                        void *conf)
{
    return trv_http_headers_more_parse_directive(cf, cmd, conf, 1, 0);
}

static char *
trv_http_headers_more_clear_input_headers(trv_conf_t *cf, trv_command_t *cmd,
                                          void *conf)
{
    return trv_http_headers_more_parse_directive(cf, cmd, conf, 1, 1);
}

static trv_int_t trv_http_headers_more_post_config(trv_conf_t *cf);

// The directives are accepted at http, server and location level and in an "if" inside a location,
// with at least one argument.
#define TRV_MORE_CONF                                                          \
    (TRV_HTTP_MAIN_CONF | TRV_HTTP_SRV_CONF | TRV_HTTP_LOC_CONF |              \
     TRV_HTTP_LIF_CONF | TRV_CONF_1MORE)

// The location offset makes the core hand each callback the location configuration of the current
// level, which the shared parser casts conf to. Directives at http or server level land in such a
// record too and reach the locations by merging.
static trv_command_t trv_http_headers_more_filter_commands[] = {

    {trv_string("more_set_headers"), TRV_MORE_CONF,
     trv_http_headers_more_set_headers, TRV_HTTP_LOC_CONF_OFFSET, 0, NULL},

    {trv_string("more_clear_headers"), TRV_MORE_CONF,
     trv_http_headers_more_clear_headers, TRV_HTTP_LOC_CONF_OFFSET, 0, NULL},

    {trv_string("more_set_input_headers"), TRV_MORE_CONF,
     trv_http_headers_more_set_input_headers, TRV_HTTP_LOC_CONF_OFFSET, 0,
     NULL},

    {trv_string("more_clear_input_headers"), TRV_MORE_CONF,
     trv_http_headers_more_clear_input_headers, TRV_HTTP_LOC_CONF_OFFSET, 0,
     NULL},

    trv_null_command};

// Post-configuration needs the flags that the directive callbacks set, so the hooks are installed
// there and not while parsing.
static trv_http_module_t trv_http_headers_more_filter_module_ctx = {
    NULL,                              /* preconfiguration */
    trv_http_headers_more_post_config, /* postconfiguration */

    trv_http_headers_more_create_main_conf, /* create main configuration */
    NULL,                                   /* init main configuration */

    NULL, /* create server configuration */
    NULL, /* merge server configuration */

    trv_http_headers_more_create_loc_conf, /* create location configuration */
    trv_http_headers_more_merge_loc_conf   /* merge location configuration */
};

extern "C" {
trv_module_t trv_http_headers_more_filter_module = {
    TRV_MODULE_V1,
    &trv_http_headers_more_filter_module_ctx, /* module context */
    trv_http_headers_more_filter_commands,    /* module directives */
    TRV_HTTP_MODULE,                          /* module type */
    NULL,                                     /* init master */
    NULL,                                     /* init module */
    NULL,                                     /* init process */
    NULL,                                     /* init thread */
    NULL,                                     /* exit thread */
    NULL,                                     /* exit process */
    NULL,                                     /* exit master */
    TRV_MODULE_V1_PADDING};
}

/* run time */

static trv_int_t
trv_http_headers_more_eval(trv_http_request_t *r,
                           trv_http_headers_more_header_val_t *h,
                           trv_str_t *value)
{
    // Covers clear directives and headers written without a value: the setter receives an empty
    // value and removes the header.
    if (h->value.value.len == 0) {
        value->data = NULL;
        value->len = 0;
        return TRV_OK;
    }

    if (trv_http_complex_value(r, &h->value, value) != TRV_OK) {
        return TRV_ERROR;
    }

    /* the configured text carries a NUL that is not part of the value */
    if (value->len) {
        // A value made only of an empty variable evaluates to the NUL alone, length 1, and becomes
        // 0 here. The header is then removed, not sent empty.
        value->len--;
    }

    /*
     * a value made from variables may hold CR or LF ($uri is decoded): a
     * request header sent on to a backend must not split into two
     */
    if (h->value.lengths != NULL) {
        // lengths is set when the text contains variables. Constant text skips this step, since it
        // comes from the configuration and not from the request.
        trv_http_headers_clean_value(r, value);
    }

    return TRV_OK;
}

/* whether the type is one of the command's types, exactly */
static bool
trv_http_headers_more_type_listed(trv_array_t *types, const u_char *type,
                                  size_t len)
{
    trv_str_t *t = (trv_str_t *) types->elts;

    for (trv_uint_t i = 0; i < types->nelts; i++) {
        // The comparison respects case, and the length test first keeps "text/htm" from matching
        // "text/html".
        if (len == t[i].len && trv_strncmp(type, t[i].data, len) == 0) {
            return true;
        }
    }

    return false;
}

// Evaluates and sets the headers of one command in the order written. Each value is evaluated just
// before its setter runs, so it can see changes made by the headers before it. An error stops the
// loop, and edits already made stay.
static trv_int_t
trv_http_headers_more_apply(trv_http_request_t *r,
                            trv_http_headers_more_cmd_t *cmd)
{
    trv_str_t value;
    trv_http_headers_more_header_val_t *h;

    h = (trv_http_headers_more_header_val_t *) cmd->headers->elts;

    for (trv_uint_t i = 0; i < cmd->headers->nelts; i++) {
        if (trv_http_headers_more_eval(r, &h[i], &value) != TRV_OK ||
            h[i].handler(r, &h[i], &value) != TRV_OK) {
            return TRV_ERROR;
        }
    }

    return TRV_OK;
}

// Both limits have to hold when both are given, while within one list a single match is enough.
static trv_int_t
trv_http_headers_more_exec_cmd(trv_http_request_t *r,
                               trv_http_headers_more_cmd_t *cmd)
{
    trv_uint_t i, *s, found;

    if (cmd->headers == NULL) {
        return TRV_OK;
    }

    // content_type_len excludes a charset parameter, so "text/html" matches a response of type
    // "text/html; charset=utf-8". An earlier command that changed the type is already in effect
    // here.
    if (cmd->types && !trv_http_headers_more_type_listed(
                          cmd->types, r->headers_out.content_type.data,
                          r->headers_out.content_type_len)) {
        return TRV_OK;
    }

    if (cmd->statuses) {
        found = 0;
        s = (trv_uint_t *) cmd->statuses->elts;

        for (i = 0; i < cmd->statuses->nelts; i++) {
            if (r->headers_out.status == s[i]) {
                found = 1;
                break;
            }
        }

        if (!found) {
            return TRV_OK;
        }
    }

    return trv_http_headers_more_apply(r, cmd);
}

// A command with a type limit is skipped when the request has no Content-Type or an empty one. The
// whole header value is compared, as it stands when the command runs.
static trv_int_t
trv_http_headers_more_exec_input_cmd(trv_http_request_t *r,
                                     trv_http_headers_more_cmd_t *cmd)
{
    trv_table_elt_t *ct;

    if (cmd->headers == NULL) {
        return TRV_OK;
    }

    if (cmd->types) {
        ct = r->headers_in.content_type;

        if (ct == NULL || ct->value.len == 0 ||
            !trv_http_headers_more_type_listed(cmd->types, ct->value.data,
                                               ct->value.len)) {
            return TRV_OK;
        }
    }

    return trv_http_headers_more_apply(r, cmd);
}

// Runs the output commands, enclosing levels first, and passes the request on to the next filter.
// It does so too when the location has no commands, as the filter is installed for the whole
// server.
trv_int_t
trv_http_headers_more_filter(trv_http_request_t *r)
{
    trv_uint_t i;
    trv_http_headers_more_cmd_t *cmd;
    trv_http_headers_more_loc_conf_t *conf;

    conf = (trv_http_headers_more_loc_conf_t *) trv_http_get_module_loc_conf(
        r, trv_http_headers_more_filter_module);

    if (conf->cmds) {
        cmd = (trv_http_headers_more_cmd_t *) conf->cmds->elts;

        for (i = 0; i < conf->cmds->nelts; i++) {
            if (cmd[i].is_input) {
                continue;
            }

            // On an error the next filter is not called, so a header edited only in part is not
            // sent.
            if (trv_http_headers_more_exec_cmd(r, &cmd[i]) != TRV_OK) {
                return TRV_ERROR;
            }
        }
    }

    return trv_http_next_header_filter(r);
}

/*
 * Input edits run after every other REWRITE-phase handler of the location
 * (set, return, rewrite see the headers as the client sent them).  The
 * phase engine is built once per configuration, so the first request moves
 * this entry to the phase's last place and steps back, so that the entry
 * now at the old place runs next.
 */
static void
trv_http_headers_more_postpone(trv_http_request_t *r)
{
    trv_uint_t i, last;
    trv_http_phase_handler_t *ph, cur;
    trv_http_core_main_conf_t *cmcf;

    cmcf = (trv_http_core_main_conf_t *) trv_http_get_module_main_conf(
        r, trv_http_core_module);

    ph = cmcf->phase_engine.handlers;
    i = r->phase_handler;
    // next is the index of the first entry of the following phase, so the one before it is the
    // last of this phase.
    last = ph[i].next - 1;

    // Already in the last place: stepping back makes the engine, which adds one after
    // TRV_DECLINED, call this same entry again, now with the flag set.
    if (i == last) {
        r->phase_handler--;
        return;
    }

    cur = ph[i];

    // With i = 4 and last = 6, entries 5 and 6 move to 4 and 5 and this one goes to 6. The ranges
    // overlap, which memmove allows and memcpy does not.
    trv_memmove(&ph[i], &ph[i + 1],
                (last - i) * sizeof(trv_http_phase_handler_t));

    ph[last] = cur;

    // From i = 4 the index becomes 3, and the engine's own step forward brings it back to 4, where
    // the former entry 5 now stands. Without this that entry would be skipped for the first
    // request.
    r->phase_handler--;
}

// Runs the input commands of the location and returns TRV_DECLINED, so the remaining phases go on
// as usual.
trv_int_t
trv_http_headers_more_handler(trv_http_request_t *r)
{
    trv_uint_t i;
    trv_http_headers_more_cmd_t *cmd;
    trv_http_headers_more_main_conf_t *hmcf;
    trv_http_headers_more_loc_conf_t *conf;

    hmcf = (trv_http_headers_more_main_conf_t *) trv_http_get_module_main_conf(
        r, trv_http_headers_more_filter_module);

    // The first call does no editing. It moves the entry and declines, and the same request comes
    // here again at the end of the phase. The flag must be set in this call, or the second one
    // would move the entry again.
    if (!hmcf->postponed_to_phase_end) {
        trv_http_headers_more_postpone(r);
        hmcf->postponed_to_phase_end = 1;
        return TRV_DECLINED;
    }

    conf = (trv_http_headers_more_loc_conf_t *) trv_http_get_module_loc_conf(
        r, trv_http_headers_more_filter_module);

    // Requests below HTTP/1.0 carry no header lines, so there is nothing to edit.
    if (conf->cmds == NULL || r->http_version < TRV_HTTP_VERSION_10) {
        return TRV_DECLINED;
    }

    cmd = (trv_http_headers_more_cmd_t *) conf->cmds->elts;

    for (i = 0; i < conf->cmds->nelts; i++) {
        if (!cmd[i].is_input) {
            continue;
        }

        if (trv_http_headers_more_exec_input_cmd(r, &cmd[i]) != TRV_OK) {
            // An input edit that fails ends the request, so it does not go on with only part of
            // the commands applied.
            return TRV_HTTP_INTERNAL_SERVER_ERROR;
        }
    }

    return TRV_DECLINED;
}

// Installs the hooks that the parsed directives asked for. It has to run after all of them have
// been read.
static trv_int_t
trv_http_headers_more_post_config(trv_conf_t *cf)
{
    trv_http_handler_pt *h;
    trv_http_core_main_conf_t *cmcf;
    trv_http_headers_more_main_conf_t *hmcf;

    trv_http_headers_more_location_hash =
        trv_hash_key_lc((u_char *) "location", sizeof("location") - 1);

    hmcf = (trv_http_headers_more_main_conf_t *)
        trv_http_conf_get_module_main_conf(cf,
                                           trv_http_headers_more_filter_module);

    if (hmcf->requires_filter) {
        // The old head is saved before it is replaced. In the reverse order the filter would save
        // and then call itself without end.
        trv_http_next_header_filter = trv_http_top_header_filter;
        trv_http_top_header_filter = trv_http_headers_more_filter;
    }

    if (hmcf->requires_handler) {
        cmcf = (trv_http_core_main_conf_t *) trv_http_conf_get_module_main_conf(
            cf, trv_http_core_module);

        // The handler is added to the phase's list before the phase engine is built from it. Its
        // place in that list does not matter, because the first request moves it to the end.
        h = (trv_http_handler_pt *) trv_array_push(
            &cmcf->phases[TRV_HTTP_REWRITE_PHASE].handlers);
        if (h == NULL) {
            return TRV_ERROR;
        }

        *h = trv_http_headers_more_handler;
    }

    return TRV_OK;
}
