/*
 * Builds the lookup structures for URI locations from the configuration and searches them for a
 * request. trv_http_init_locations has to run first: it sorts a level's queue and cuts
 * expressions, predicates, named and nameless entries off its end.
 * trv_http_init_static_location_trees then turns what is left into a search tree and takes the
 * queue apart as it goes. At run time trv_http_core_find_location reports through its return code
 * and through r->loc_conf, which it moves to each better location it finds, so that nested levels
 * are searched from there.
 */
#include "trv_config.h"
#include "trv_core.h"
#include "trv_http.h"

/*
 * The location tree.  At configuration time each level's location queue is
 * sorted and split by kind: exact and prefix locations become a balanced
 * tree of name pieces, regular expressions, predicates and named locations
 * become arrays.  At run time a request URI walks the tree, then the
 * expressions, then the predicates.
 *
 * Names compare with the file-name comparison: caseless on this platform,
 * with "/" sorting before every other byte.
 */

static trv_int_t trv_http_cmp_locations(const trv_queue_t *one,
                                        const trv_queue_t *two);
static trv_int_t trv_http_join_exact_locations(trv_conf_t *cf,
                                               trv_queue_t *locations);
static void trv_http_create_locations_list(trv_queue_t *locations,
                                           trv_queue_t *q);
static trv_http_location_tree_node_t *
trv_http_create_locations_tree(trv_conf_t *cf, trv_queue_t *locations,
                               size_t prefix);
static trv_int_t
trv_http_core_find_static_location(trv_http_request_t *r,
                                   trv_http_location_tree_node_t *node);

static trv_http_core_loc_conf_t *
trv_http_location_conf(trv_http_location_queue_t *lq)
{
    return lq->exact ? lq->exact : lq->inclusive;
}

/* collects the locations of one kind, from q to the end of the queue */
static trv_http_core_loc_conf_t **
trv_http_location_array(trv_conf_t *cf, trv_queue_t *locations, trv_queue_t *q,
                        trv_uint_t n)
{
    trv_uint_t i;
    trv_http_core_loc_conf_t **list;

    list = (trv_http_core_loc_conf_t **) trv_palloc(
        cf->pool, (n + 1) * sizeof(trv_http_core_loc_conf_t *));
    if (list == NULL) {
        return NULL;
    }

    i = 0;

    // The walk runs to the end of the queue, so the wanted kind must be the last one in it; the
    // caller cuts off the later kinds first. The bound on i leaves room for the closing NULL, at
    // which the run-time loops stop.
    for (; q != trv_queue_sentinel(locations) && i < n; q = trv_queue_next(q)) {
        list[i++] = trv_http_location_conf((trv_http_location_queue_t *) q);
    }

    list[i] = NULL;

    return list;
}

// Splits one level and, by recursion, the levels below it. The counters size the arrays, and the
// first entry of each kind marks where the queue is cut. On success pclcf->locations keeps only
// the sorted exact and prefix locations, which the tree building relies on.
trv_int_t
trv_http_init_locations(trv_conf_t *cf, trv_http_core_srv_conf_t *cscf,
                        trv_http_core_loc_conf_t *pclcf)
{
    trv_uint_t n, r, p;
    trv_queue_t *q, *locations, *named, *regex, *predicate, tail;
    trv_http_core_loc_conf_t *clcf;
    trv_http_location_queue_t *lq;

    locations = pclcf->locations;

    if (locations == NULL) {
        return TRV_OK;
    }

    trv_queue_sort(locations, trv_http_cmp_locations);

    named = NULL;
    n = 0;
    regex = NULL;
    r = 0;
    predicate = NULL;
    p = 0;

    /* every location's own level first, nameless ones included */

    for (q = trv_queue_head(locations); q != trv_queue_sentinel(locations);
         q = trv_queue_next(q)) {
        clcf = trv_http_location_conf((trv_http_location_queue_t *) q);

        // NULL in place of the server configuration tells the nested call that it is below the
        // server level, so a named location there ends in the error further down.
        if (trv_http_init_locations(cf, NULL, clcf) != TRV_OK) {
            return TRV_ERROR;
        }
    }

    for (q = trv_queue_head(locations); q != trv_queue_sentinel(locations);
         q = trv_queue_next(q)) {
        lq = (trv_http_location_queue_t *) q;
        clcf = trv_http_location_conf(lq);

        if (clcf->noname) {
            break;
        }

        if (clcf->regex) {
            r++;

            if (regex == NULL) {
                regex = q;
            }

            continue;
        }

        if (clcf->predicate) {
            p++;

            if (predicate == NULL) {
                predicate = q;
            }

            continue;
        }

        if (clcf->named) {
            n++;

            if (named == NULL) {
                named = q;
            }
        }
    }

    /* the nameless ones (if blocks) are merged but never looked up */

    if (q != trv_queue_sentinel(locations)) {
        trv_queue_split(locations, q, &tail);
    }

    if (named) {
        if (cscf == NULL) {
            /* the location directive refuses these below the server */
            trv_log_error(
                TRV_LOG_EMERG, cf->log, 0,
                "named location \"%V\" can be on the server "
                "level only",
                &trv_http_location_conf((trv_http_location_queue_t *) named)
                     ->name);
            return TRV_ERROR;
        }

        // The cuts go from the back of the sorted queue to the front: nameless, named, predicates,
        // expressions. Collecting the expressions first would make the array walk run on into the
        // predicates and named locations behind them.
        cscf->named_locations =
            trv_http_location_array(cf, locations, named, n);
        if (cscf->named_locations == NULL) {
            return TRV_ERROR;
        }

        trv_queue_split(locations, named, &tail);
    }

    if (predicate) {
        pclcf->predicate_locations =
            trv_http_location_array(cf, locations, predicate, p);
        if (pclcf->predicate_locations == NULL) {
            return TRV_ERROR;
        }

        trv_queue_split(locations, predicate, &tail);
    }

    if (regex) {
        pclcf->regex_locations =
            trv_http_location_array(cf, locations, regex, r);
        if (pclcf->regex_locations == NULL) {
            return TRV_ERROR;
        }

        trv_queue_split(locations, regex, &tail);
    }

    return TRV_OK;
}

trv_int_t
trv_http_init_static_location_trees(trv_conf_t *cf,
                                    trv_http_core_loc_conf_t *pclcf)
{
    trv_queue_t *q, *locations;
    trv_http_core_loc_conf_t *clcf, **clcfp;

    locations = pclcf->locations;

    if (pclcf->predicate_locations) {
        for (clcfp = pclcf->predicate_locations; *clcfp; clcfp++) {
            if (trv_http_init_static_location_trees(cf, *clcfp) != TRV_OK) {
                return TRV_ERROR;
            }
        }
    }

    if (locations == NULL) {
        return TRV_OK;
    }

    // A queue can exist and still be empty, for example when the level held only expressions. The
    // tree builder takes the middle entry, so it needs at least one.
    if (trv_queue_empty(locations)) {
        return TRV_OK;
    }

    // Nested levels come before the join. "= /a" and "/a" are still two entries here and each gets
    // its tree; once they are joined, trv_http_location_conf would return the exact one alone and
    // the prefix location's nested tree would not be built.
    for (q = trv_queue_head(locations); q != trv_queue_sentinel(locations);
         q = trv_queue_next(q)) {
        clcf = trv_http_location_conf((trv_http_location_queue_t *) q);

        if (trv_http_init_static_location_trees(cf, clcf) != TRV_OK) {
            return TRV_ERROR;
        }
    }

    if (trv_http_join_exact_locations(cf, locations) != TRV_OK) {
        return TRV_ERROR;
    }

    trv_http_create_locations_list(locations, trv_queue_head(locations));

    pclcf->static_locations = trv_http_create_locations_tree(cf, locations, 0);
    if (pclcf->static_locations == NULL) {
        return TRV_ERROR;
    }

    return TRV_OK;
}

/*
 * The order of one level: exact and prefix locations by name (a name before
 * its extensions, an exact one before a prefix one of the same name), then
 * regular expressions and predicates in configuration order, then named
 * locations by name, then nameless ones.  The queue sort is stable.
 */
static trv_int_t
trv_http_cmp_locations(const trv_queue_t *one, const trv_queue_t *two)
{
    trv_int_t rc;
    trv_http_core_loc_conf_t *first, *second;

    first = trv_http_location_conf((trv_http_location_queue_t *) one);
    second = trv_http_location_conf((trv_http_location_queue_t *) two);

    if (first->noname && !second->noname) {
        return 1;
    }

    if (!first->noname && second->noname) {
        return -1;
    }

    if (first->noname || second->noname) {
        return 0;
    }

    if (first->named && !second->named) {
        return 1;
    }

    if (!first->named && second->named) {
        return -1;
    }

    if (first->named && second->named) {
        rc = trv_memn2cmp(first->name.data, second->name.data, first->name.len,
                          second->name.len);
        return rc;
    }

    if (first->predicate && !second->predicate) {
        return 1;
    }

    if (!first->predicate && second->predicate) {
        return -1;
    }

    if (first->predicate || second->predicate) {
        return 0;
    }

    if (first->regex && !second->regex) {
        return 1;
    }

    if (!first->regex && second->regex) {
        return -1;
    }

    if (first->regex || second->regex) {
        return 0;
    }

    // The comparison includes one byte behind the shorter name, so that byte must be readable.
    // With a terminating zero there, "/a" against "/ab" is decided at the third byte and the
    // shorter name goes first.
    rc = trv_filename_cmp(first->name.data, second->name.data,
                          trv_min(first->name.len, second->name.len) + 1);

    // The opposite pair, exact before prefix, returns 0, and a stable sort leaves it as it stands.
    if (rc == 0 && !first->exact_match && second->exact_match) {
        /* an exact location goes before a prefix one of the same name */
        return 1;
    }

    return rc;
}

// Merges an exact and a prefix location of the same name into one entry, so that the tree gets one
// node with both pointers. It compares neighbours only and therefore needs the sorted queue.
static trv_int_t
trv_http_join_exact_locations(trv_conf_t *cf, trv_queue_t *locations)
{
    trv_queue_t *q, *x;
    trv_http_location_queue_t *lq, *lx;

    q = trv_queue_head(locations);

    while (q != trv_queue_last(locations)) {

        x = trv_queue_next(q);

        lq = (trv_http_location_queue_t *) q;
        lx = (trv_http_location_queue_t *) x;

        if (lq->name->len == lx->name->len &&
            trv_filename_cmp(lq->name->data, lx->name->data, lx->name->len) ==
                0) {
            if ((lq->exact && lx->exact) || (lq->inclusive && lx->inclusive)) {
                trv_log_error(TRV_LOG_EMERG, cf->log, 0,
                              "duplicate location \"%V\" in %s:%ui", lx->name,
                              lx->file_name ? (char *) lx->file_name
                                            : (char *) "command line",
                              lx->line);

                return TRV_ERROR;
            }

            if (lx->exact) {
                lq->exact = lx->exact;
            }

            if (lx->inclusive) {
                lq->inclusive = lx->inclusive;
            }

            // q stays in place after a merge, so the next neighbour is checked against the same
            // entry: "= /a", "/a", "/a" merges the first two and fails on the third as a second
            // prefix location.
            trv_queue_remove(x);

            continue;
        }

        q = trv_queue_next(q);
    }

    return TRV_OK;
}

/*
 * Moves the locations whose names extend a prefix location's name into that
 * location's own list, level by level.  Walks the queue iteratively and
 * recurses only into the lists, so the depth is the nesting of names.
 */
static void
trv_http_create_locations_list(trv_queue_t *locations, trv_queue_t *q)
{
    u_char *name;
    size_t len;
    trv_queue_t *x, tail;
    trv_http_location_queue_t *lq, *lx;

    while (q != trv_queue_sentinel(locations) &&
           q != trv_queue_last(locations)) {

        lq = (trv_http_location_queue_t *) q;

        if (lq->inclusive == NULL) {
            q = trv_queue_next(q);
            continue;
        }

        len = lq->name->len;
        name = lq->name->data;

        // In the sorted queue the names that extend this one follow it directly, so the scan stops
        // at the first that does not. For "/", "/a", "/a/b", "/c" the first entry takes the other
        // three; the recursion then moves "/a/b" below "/a" and leaves "/c" beside it.
        for (x = trv_queue_next(q); x != trv_queue_sentinel(locations);
             x = trv_queue_next(x)) {
            lx = (trv_http_location_queue_t *) x;

            if (len > lx->name->len ||
                trv_filename_cmp(name, lx->name->data, len) != 0) {
                break;
            }
        }

        if (trv_queue_next(q) == x) {
            q = x;
            continue;
        }

        trv_queue_split(locations, trv_queue_next(q), &tail);
        trv_queue_add(&lq->list, &tail);

        if (x != trv_queue_sentinel(locations)) {
            /* x went with the split: give it and what follows back */
            trv_queue_split(&lq->list, x, &tail);
            trv_queue_add(locations, &tail);
        }

        trv_http_create_locations_list(&lq->list, trv_queue_head(&lq->list));

        q = x;
    }
}

// Makes the middle entry the node and builds the entries before and behind it as its left and
// right subtrees. The queue must not be empty, and NULL always means an error. prefix counts the
// leading bytes the ancestors have already matched, and the node stores just the rest: below "/a",
// the name "/a/b" arrives with prefix 2 and is stored as "/b" with len 2.
static trv_http_location_tree_node_t *
trv_http_create_locations_tree(trv_conf_t *cf, trv_queue_t *locations,
                               size_t prefix)
{
    size_t len;
    trv_queue_t *q, tail;
    trv_http_location_queue_t *lq;
    trv_http_location_tree_node_t *node;

    q = trv_queue_middle(locations);

    lq = (trv_http_location_queue_t *) q;
    len = lq->name->len - prefix;

    // The length is stored in 16 bits below, so a longer piece would lose its upper bits.
    if (len > 0xffff) {
        trv_log_error(TRV_LOG_EMERG, cf->log, 0,
                      "too long location name \"%V\" in %s:%ui", lq->name,
                      lq->file_name ? (char *) lq->file_name
                                    : (char *) "command line",
                      lq->line);
        return NULL;
    }

    node = (trv_http_location_tree_node_t *) trv_palloc(
        cf->pool, offsetof(trv_http_location_tree_node_t, name) + len);
    if (node == NULL) {
        return NULL;
    }

    node->left = NULL;
    node->right = NULL;
    node->tree = NULL;
    node->exact = lq->exact;
    node->inclusive = lq->inclusive;

    node->auto_redirect =
        (u_char) ((lq->exact && lq->exact->auto_redirect) ||
                  (lq->inclusive && lq->inclusive->auto_redirect));

    node->len = (uint16_t) len;
    trv_memcpy(node->name, &lq->name->data[prefix], len);

    // The split keeps the entries before q in locations and moves q and those behind it to tail. q
    // marks the cut, so it is unlinked only afterwards, which leaves the right half alone in tail.
    trv_queue_split(locations, q, &tail);

    if (!trv_queue_empty(locations)) {
        node->left = trv_http_create_locations_tree(cf, locations, prefix);
        if (node->left == NULL) {
            return NULL;
        }
    }

    trv_queue_remove(q);

    if (!trv_queue_empty(&tail)) {
        node->right = trv_http_create_locations_tree(cf, &tail, prefix);
        if (node->right == NULL) {
            return NULL;
        }
    }

    if (!trv_queue_empty(&lq->list)) {
        node->tree =
            trv_http_create_locations_tree(cf, &lq->list, prefix + len);
        if (node->tree == NULL) {
            return NULL;
        }
    }

    return node;
}

// Searches one level, starting from the configuration r->loc_conf points to, and calls itself for
// the levels nested in what it finds. r->loc_conf is not put back on the way out, so when a nested
// level returns TRV_DECLINED, the enclosing location remains chosen.
trv_int_t
trv_http_core_find_location(trv_http_request_t *r)
{
    trv_int_t rc;
    trv_int_t n;
    trv_uint_t noregex;
    trv_http_core_loc_conf_t *clcf, **clcfp;
    trv_http_variable_value_t *v;

    noregex = 0;

    clcf = (trv_http_core_loc_conf_t *) trv_http_get_module_loc_conf(
        r, trv_http_core_module);

    rc = trv_http_core_find_static_location(r, clcf->static_locations);

    if (rc == TRV_OK) {
        /* an exact match ends the search */
        return rc;
    }

    if (rc == TRV_AGAIN) {

        // The static search has just moved r->loc_conf, so this reads the flag of the matched
        // prefix location, while clcf still refers to the level being searched. The nested search
        // can move r->loc_conf again, so the flag is read before it.
        noregex = ((trv_http_core_loc_conf_t *) trv_http_get_module_loc_conf(
                       r, trv_http_core_module))
                      ->noregex;

        /* the prefix location's own nested locations */

        n = trv_http_core_find_location(r);

        // A final result from the nested level wins over the expressions out here. Otherwise they
        // are still tried, unless noregex is set, and may replace the prefix location.
        if (n == TRV_OK || n == TRV_DONE || n == TRV_ERROR || noregex) {
            return n;
        }

        rc = n;
    }

    if (rc == TRV_DONE) {
        return rc;
    }

    /* the expressions and predicates of this level, in their order */

    if (clcf->regex_locations) {
        for (clcfp = clcf->regex_locations; *clcfp; clcfp++) {

            n = trv_http_regex_exec(r, (*clcfp)->regex, &r->uri);

            if (n == TRV_OK) {
                // The first expression that matches decides. Its nested locations may refine the
                // choice, but finding none among them does not undo it.
                r->loc_conf = (*clcfp)->loc_conf;

                n = trv_http_core_find_location(r);

                return (n == TRV_ERROR) ? TRV_ERROR : TRV_OK;
            }

            if (n == TRV_DECLINED) {
                continue;
            }

            return TRV_ERROR;
        }
    }

    if (clcf->predicate_locations) {
        for (clcfp = clcf->predicate_locations; *clcfp; clcfp++) {

            // The field holds the variable's index plus one, so that zero can mean a location
            // without a predicate.
            v = trv_http_get_flushed_variable(r, (*clcfp)->predicate - 1);
            if (v == NULL) {
                return TRV_ERROR;
            }

            // A missing or empty value and a lone "0" count as false; anything else is true, "00"
            // included.
            if (v->not_found || v->len == 0 ||
                (v->len == 1 && v->data[0] == '0')) {
                continue;
            }

            r->loc_conf = (*clcfp)->loc_conf;

            n = trv_http_core_find_location(r);

            return (n == TRV_ERROR || n == TRV_DONE) ? n : TRV_OK;
        }
    }

    return rc;
}

/*
 * TRV_OK: an exact match; TRV_AGAIN: a prefix match; TRV_DONE: the URI
 * lacks only the final "/" of a location that redirects to it;
 * TRV_DECLINED: no match.
 */
static trv_int_t
trv_http_core_find_static_location(trv_http_request_t *r,
                                   trv_http_location_tree_node_t *node)
{
    u_char *uri;
    size_t len, n;
    trv_int_t rc, rv;

    len = r->uri.len;
    uri = r->uri.data;

    rv = TRV_DECLINED;

    while (node) {

        n = (len <= (size_t) node->len) ? len : node->len;

        rc = trv_filename_cmp(uri, node->name, n);

        if (rc != 0) {
            node = (rc < 0) ? node->left : node->right;
            continue;
        }

        if (len > (size_t) node->len) {

            if (node->inclusive) {
                r->loc_conf = node->inclusive->loc_conf;
                rv = TRV_AGAIN;

                // The matched bytes are used up, and the subtree's names lack them. With "/a"
                // above "/a/b", the URI "/a/bc" records "/a", goes on as "/bc", records "/a/b" and
                // goes on as "c". A missing subtree ends the loop with the last location recorded.
                node = node->tree;
                uri += n;
                len -= n;

                continue;
            }

            /* an exact location only: longer names sort after it */

            node = node->right;
            continue;
        }

        if (len == (size_t) node->len) {

            if (node->exact) {
                r->loc_conf = node->exact->loc_conf;
                return TRV_OK;
            }

            // A node has an exact location, a prefix one or both, so without an exact one the
            // prefix pointer is set. A URI that ends here cannot match a longer name, so the
            // subtree is not visited.
            r->loc_conf = node->inclusive->loc_conf;
            return TRV_AGAIN;
        }

        /* the URI is shorter than the name */

        if (len + 1 == (size_t) node->len && node->auto_redirect) {
            r->loc_conf =
                (node->exact ? node->exact : node->inclusive)->loc_conf;
            rv = TRV_DONE;
        }

        // The search goes on after a redirect was noted, because an exact match may still be to
        // the left: with "= /dir" and "/dir/", the URI "/dir" can meet the second first and must
        // still end at the first.
        node = node->left;
    }

    return rv;
}
