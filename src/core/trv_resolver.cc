/*
 * Answers name, SRV and address lookups asynchronously through a cache. A caller takes a context
 * from trv_resolve_start, fills it in and starts it; the lookup finds or creates a node in one of
 * four trees, and the context waits on that node while a query travels over UDP or TCP. Replies go
 * to trv_resolver_process_response, and results reach the caller through ctx->handler. A node sits
 * in a resend queue while it is being asked and in an expire queue once it is cached, with one
 * timer serving the four resend queues. The matching done function ends a lookup and unlinks it if
 * it still waits.
 */
#include "trv_config.h"
#include "trv_core.h"
#include "trv_event.h"
#include "trv_event_connect.h"
#include "trv_os_io.h"
#include "trv_resolver.h"
#include "trv_resolver_internal.h"
#include "trv_socket.h"

#include <openssl/rand.h>

/*
 * Lookups, the cache and the transport.  The message layer (building
 * queries, checking and applying answers) is in trv_resolver_response.cc.
 */

static trv_int_t trv_resolve_name_locked(trv_resolver_t *r,
                                         trv_resolver_ctx_t *ctx,
                                         trv_str_t *name);
static void trv_resolver_cleanup(void *data);
static void trv_resolver_cleanup_tree(trv_resolver_t *r, trv_rbtree_t *tree);
static void trv_resolver_resend_handler(trv_event_t *ev);
static time_t trv_resolver_resend(trv_resolver_t *r, trv_rbtree_t *tree,
                                  trv_queue_t *queue);
static void trv_resolver_timeout_handler(trv_event_t *ev);
static void trv_resolver_srv_names_handler(trv_resolver_ctx_t *cctx);
static trv_int_t trv_resolver_send_udp_query(trv_resolver_t *r,
                                             trv_resolver_connection_t *rec,
                                             trv_resolver_node_t *rn,
                                             trv_uint_t six);
static void trv_resolver_udp_read(trv_event_t *rev);
static void trv_resolver_tcp_write(trv_event_t *wev);
static void trv_resolver_tcp_read(trv_event_t *rev);
static trv_int_t trv_resolver_tcp_send(trv_resolver_t *r,
                                       trv_resolver_connection_t *rec);
static void trv_resolver_close_tcp(trv_resolver_t *r,
                                   trv_resolver_connection_t *rec);
static u_char *trv_resolver_log_error(trv_log_t *log, u_char *buf, size_t len);

/* ---- creating ---- */

trv_resolver_t *
trv_resolver_create(trv_conf_t *cf, trv_str_t *names, trv_uint_t n)
{
    trv_str_t s;
    trv_url_t u;
    trv_uint_t i, j;
    trv_resolver_t *r;
    trv_pool_cleanup_t *cln;
    trv_resolver_connection_t *rec;

    // The cleanup record is reserved first, but its handler is attached only after the event and
    // the connection array exist, because trv_resolver_cleanup reads both. From then on an error
    // return needs no undoing here: the pool's cleanup does it.
    cln = trv_pool_cleanup_add(cf->pool, 0);
    if (cln == NULL) {
        return NULL;
    }

    r = (trv_resolver_t *) trv_pcalloc(cf->pool, sizeof(trv_resolver_t));
    if (r == NULL) {
        return NULL;
    }

    r->event = (trv_event_t *) trv_pcalloc(cf->pool, sizeof(trv_event_t));
    if (r->event == NULL) {
        return NULL;
    }

    // With no names the array still gets room for one element, so the allocation is not of size
    // zero.
    if (trv_array_init(&r->connections, cf->pool, n ? n : 1,
                       sizeof(trv_resolver_connection_t)) != TRV_OK) {
        return NULL;
    }

    cln->handler = trv_resolver_cleanup;
    cln->data = r;

    // The insert function has to agree with the lookup used on the tree. Names and IPv6 addresses
    // are keyed by a hash, so their functions break ties on the full value; an IPv4 address is its
    // own key and the plain insert is enough.
    trv_rbtree_init(&r->name_rbtree, &r->name_sentinel,
                    trv_resolver_rbtree_insert_value);
    trv_rbtree_init(&r->srv_rbtree, &r->srv_sentinel,
                    trv_resolver_rbtree_insert_value);
    trv_rbtree_init(&r->addr_rbtree, &r->addr_sentinel,
                    trv_rbtree_insert_value);
    trv_rbtree_init(&r->addr6_rbtree, &r->addr6_sentinel,
                    trv_resolver_rbtree_insert_addr6_value);

    trv_queue_init(&r->name_resend_queue);
    trv_queue_init(&r->srv_resend_queue);
    trv_queue_init(&r->addr_resend_queue);
    trv_queue_init(&r->addr6_resend_queue);

    trv_queue_init(&r->name_expire_queue);
    trv_queue_init(&r->srv_expire_queue);
    trv_queue_init(&r->addr_expire_queue);
    trv_queue_init(&r->addr6_expire_queue);

    r->log = &cf->cycle->new_log;

    r->event->handler = trv_resolver_resend_handler;
    r->event->data = r;
    r->event->log = r->log;
    r->event->cancelable = 1;

    r->ident = -1;

    // These times are in seconds; they are multiplied by 1000 where a timer is armed. A valid of 0
    // means that no time was configured, and failed lookups then report a validity of 10 seconds.
    r->resend_timeout = 5;
    r->tcp_timeout = 5;
    r->expire = 30;
    r->valid = 0;

    r->log_level = TRV_LOG_ERR;

    r->ipv4 = 1;
    r->ipv6 = 1;

    // Parameters and servers share one list and may come in any order, which is why the checks
    // that depend on the whole list stand after the loop.
    for (i = 0; i < n; i++) {
        if (trv_strncmp(names[i].data, "valid=", 6) == 0) {
            s.len = names[i].len - 6;
            s.data = names[i].data + 6;

            r->valid = trv_parse_time(&s, 1);

            if (r->valid == (time_t) TRV_ERROR) {
                trv_conf_log_error(TRV_LOG_EMERG, cf, 0,
                                   "invalid parameter: %V", &names[i]);
                return NULL;
            }

            continue;
        }

        if (trv_strncmp(names[i].data, "ipv4=", 5) == 0 ||
            trv_strncmp(names[i].data, "ipv6=", 5) == 0) {
            s.len = names[i].len - 5;
            s.data = names[i].data + 5;

            trv_uint_t on;

            if (s.len == 2 && trv_strncmp(s.data, "on", 2) == 0) {
                on = 1;

            } else if (s.len == 3 && trv_strncmp(s.data, "off", 3) == 0) {
                on = 0;

            } else {
                trv_conf_log_error(TRV_LOG_EMERG, cf, 0,
                                   "invalid parameter: %V", &names[i]);
                return NULL;
            }

            // Both prefixes have the same length, so index 3 is the digit that tells them apart:
            // '4' in "ipv4=", '6' in "ipv6=".
            if (names[i].data[3] == '4') {
                r->ipv4 = on;
            } else {
                r->ipv6 = on;
            }

            continue;
        }

        trv_memzero(&u, sizeof(trv_url_t));

        u.url = names[i];
        u.default_port = 53;

        if (trv_parse_url(cf->pool, &u) != TRV_OK) {
            if (u.err) {
                trv_conf_log_error(TRV_LOG_EMERG, cf, 0,
                                   "%s in resolver \"%V\"", u.err, &u.url);
            }

            return NULL;
        }

        // One configured name can parse to several addresses, and each becomes a server of its
        // own. A name with three addresses adds three elements, so the rotation counts it three
        // times.
        rec = (trv_resolver_connection_t *) trv_array_push_n(&r->connections,
                                                             u.naddrs);
        if (rec == NULL) {
            return NULL;
        }

        trv_memzero(rec, u.naddrs * sizeof(trv_resolver_connection_t));

        for (j = 0; j < u.naddrs; j++) {
            rec[j].sockaddr = u.addrs[j].sockaddr;
            rec[j].socklen = u.addrs[j].socklen;
            rec[j].server = u.addrs[j].name;
            rec[j].resolver = r;
        }
    }

    // With both families off an ordinary name lookup would have no question to send, so the
    // configuration is refused.
    if (!r->ipv4 && !r->ipv6) {
        trv_conf_log_error(TRV_LOG_EMERG, cf, 0,
                           "\"ipv4\" and \"ipv6\" cannot both be \"off\"");
        return NULL;
    }

    // Parameters alone, such as a single "valid=30s", name no server and are an error. An empty
    // list is accepted: trv_resolve_start then answers TRV_RESOLVER_NONE for whatever is not an
    // IPv4 literal.
    if (n && r->connections.nelts == 0) {
        trv_conf_log_error(TRV_LOG_EMERG, cf, 0, "no name servers defined");
        return NULL;
    }

    return r;
}

// Runs with the configuration pool and releases what was taken from the heap. The trees go first,
// since freeing a node closes its datagram sockets; the shared timer and the per-server
// connections and buffers follow.
static void
trv_resolver_cleanup(void *data)
{
    trv_uint_t i;
    trv_resolver_t *r;
    trv_resolver_connection_t *rec;

    r = (trv_resolver_t *) data;

    trv_resolver_cleanup_tree(r, &r->name_rbtree);
    trv_resolver_cleanup_tree(r, &r->srv_rbtree);
    trv_resolver_cleanup_tree(r, &r->addr_rbtree);
    trv_resolver_cleanup_tree(r, &r->addr6_rbtree);

    if (r->event->timer_set) {
        trv_event_del_timer(r->event);
    }

    rec = (trv_resolver_connection_t *) r->connections.elts;

    for (i = 0; i < r->connections.nelts; i++) {
        if (rec[i].udp) {
            trv_close_connection(rec[i].udp);
            rec[i].udp = NULL;
        }

        if (rec[i].tcp) {
            trv_close_connection(rec[i].tcp);
            rec[i].tcp = NULL;
        }

        // The buffer header and its storage are two heap blocks, so the storage is freed while the
        // header can still be read.
        if (rec[i].read_buf) {
            trv_free(rec[i].read_buf->start);
            trv_free(rec[i].read_buf);
            rec[i].read_buf = NULL;
        }

        if (rec[i].write_buf) {
            trv_free(rec[i].write_buf->start);
            trv_free(rec[i].write_buf);
            rec[i].write_buf = NULL;
        }
    }
}

// Empties a tree by taking its smallest node until the root is the sentinel. Waiting contexts are
// freed together with their timers and their handlers are not called, so nobody is told that these
// lookups ended.
static void
trv_resolver_cleanup_tree(trv_resolver_t *r, trv_rbtree_t *tree)
{
    trv_resolver_ctx_t *ctx, *next;
    trv_resolver_node_t *rn;

    while (tree->root != tree->sentinel) {
        rn = trv_resolver_node(trv_rbtree_min(tree->root, tree->sentinel));

        trv_queue_remove(&rn->queue);

        for (ctx = rn->waiting; ctx; ctx = next) {
            // The link is read before ctx is freed below.
            next = ctx->next;

            if (ctx->event) {
                if (ctx->event->timer_set) {
                    trv_event_del_timer(ctx->event);
                }

                trv_free(ctx->event);
            }

            trv_free(ctx);
        }

        trv_rbtree_delete(tree, &rn->node);

        trv_resolver_free_node(r, rn);
    }
}

/* ---- starting and ending lookups ---- */

trv_resolver_ctx_t *
trv_resolve_start(trv_resolver_t *r, trv_resolver_ctx_t *temp)
{
    in_addr_t addr;
    trv_resolver_ctx_t *ctx;

    // An IPv4 literal needs no server: temp itself is filled with the address and returned, marked
    // quick. Nothing is allocated for it, and it works even when no server is configured because
    // this test comes first.
    if (temp) {
        addr = trv_inet_addr(temp->name.data, temp->name.len);

        if (addr != INADDR_NONE) {
            temp->resolver = r;
            temp->state = TRV_OK;
            temp->naddrs = 1;
            temp->addrs = &temp->addr;
            temp->addr.sockaddr = (struct sockaddr *) &temp->sin;
            temp->addr.socklen = sizeof(struct sockaddr_in);
            trv_memzero(&temp->sin, sizeof(struct sockaddr_in));
            temp->sin.sin_family = AF_INET;
            temp->sin.sin_addr.s_addr = addr;
            temp->quick = 1;

            return temp;
        }
    }

    // TRV_RESOLVER_NONE tells the caller that there is nobody to ask, as opposed to NULL, which
    // means that memory ran out. It also keeps nelts above zero for the code that indexes and
    // rotates the servers.
    if (r->connections.nelts == 0) {
        return TRV_RESOLVER_NONE;
    }

    ctx = (trv_resolver_ctx_t *) trv_resolver_calloc(
        r, sizeof(trv_resolver_ctx_t));

    if (ctx) {
        ctx->resolver = r;
    }

    return ctx;
}

// Starts a name or SRV lookup. After TRV_OK the handler may already have run, and may have ended
// the lookup, so the caller must not count on ctx still existing. After TRV_ERROR the handler has
// not run and ctx has been freed here.
trv_int_t
trv_resolve_name(trv_resolver_ctx_t *ctx)
{
    size_t slen;
    trv_int_t rc;
    trv_str_t name;
    trv_resolver_t *r;

    r = ctx->resolver;

    // One trailing dot is dropped, so "example.com." and "example.com" share a cache entry. Only
    // the length changes; the bytes stay as they were.
    if (ctx->name.len > 0 && ctx->name.data[ctx->name.len - 1] == '.') {
        ctx->name.len--;
    }

    // The answer is already in the context, so the handler runs before this function returns,
    // without touching the cache.
    if (ctx->quick) {
        ctx->handler(ctx);
        return TRV_OK;
    }

    if (ctx->service.len) {
        slen = ctx->service.len;

        // A service without a dot is a short name and gets wrapped, while one with a dot is used
        // as given. For "http" and "example.com", slen is 4 + 6 = 10 and the total is 10 + 1 + 11
        // = 22, the length of "_http._tcp.example.com".
        if (trv_strlchr(ctx->service.data, ctx->service.data + slen, '.') ==
            NULL) {
            slen += sizeof("_._tcp") - 1;
        }

        name.len = slen + 1 + ctx->name.len;

        name.data = (u_char *) trv_resolver_alloc(r, name.len);
        if (name.data == NULL) {
            goto failed;
        }

        // slen still equal to the service length means that the service contained a dot and was
        // not extended above.
        if (slen == ctx->service.len) {
            trv_sprintf(name.data, "%V.%V", &ctx->service, &ctx->name);

        } else {
            trv_sprintf(name.data, "_%V._tcp.%V", &ctx->service, &ctx->name);
        }

        rc = trv_resolve_name_locked(r, ctx, &name);

        // The composed name can go at once, because a node created for it keeps its own copy.
        trv_free(name.data);

    } else {
        rc = trv_resolve_name_locked(r, ctx, &ctx->name);
    }

    if (rc == TRV_OK) {
        return TRV_OK;
    }

failed:

    if (ctx->event) {
        if (ctx->event->timer_set) {
            trv_event_del_timer(ctx->event);
        }

        trv_free(ctx->event);
    }

    trv_free(ctx);

    return TRV_ERROR;
}

// Ends a lookup, whether it has finished, timed out or is being cancelled, and frees it. A handler
// usually calls this as its last step. A quick context belongs to the caller and is left alone.
void
trv_resolve_name_done(trv_resolver_ctx_t *ctx)
{
    trv_uint_t i;
    trv_resolver_t *r;
    trv_resolver_ctx_t *w, **p;
    trv_resolver_node_t *rn;

    r = ctx->resolver;

    if (ctx->quick) {
        return;
    }

    if (ctx->event && ctx->event->timer_set) {
        trv_event_del_timer(ctx->event);
    }

    /* a pending SRV lookup: end its target lookups first */

    if (ctx->nsrvs) {
        // A target's context uses the same name bytes as the entry that lists it, so it has to be
        // ended before that name is freed. Entries whose lookup has finished hold a null ctx and
        // only have results to release.
        for (i = 0; i < ctx->nsrvs; i++) {
            if (ctx->srvs[i].ctx) {
                trv_resolve_name_done(ctx->srvs[i].ctx);
            }

            if (ctx->srvs[i].addrs) {
                trv_free(ctx->srvs[i].addrs);
            }

            if (ctx->srvs[i].name.data) {
                trv_free(ctx->srvs[i].name.data);
            }
        }

        trv_free(ctx->srvs);
    }

    // Only these two states can still be linked to a node: the timeout handler changes the state
    // but does not unlink. Skipping this step would leave the node's list pointing at freed
    // memory.
    if ((ctx->state == TRV_AGAIN || ctx->state == TRV_RESOLVE_TIMEDOUT) &&
        ctx->node) {
        rn = ctx->node;

        // p addresses the link that leads to w, so the head of the list and an inner element are
        // removed by the same assignment.
        p = &rn->waiting;
        w = rn->waiting;

        while (w) {
            if (w == ctx) {
                *p = w->next;
                break;
            }

            p = &w->next;
            w = w->next;
        }

        if (w == NULL) {
            trv_log_error(TRV_LOG_ALERT, r->log, 0,
                          "could not cancel %V resolving", &ctx->name);
        }
    }

    // Each ended lookup also pays for a little cache upkeep, in the tree it used.
    if (ctx->service.len) {
        trv_resolver_expire(r, &r->srv_rbtree, &r->srv_expire_queue);

    } else {
        trv_resolver_expire(r, &r->name_rbtree, &r->name_expire_queue);
    }

    if (ctx->event) {
        trv_free(ctx->event);
    }

    trv_free(ctx);

    // With no node left in a resend queue the shared timer has nothing to do. The next query
    // starts it again.
    if (trv_resolver_resend_empty(r) && r->event->timer_set) {
        trv_event_del_timer(r->event);
    }
}

/* the waiting list that ends at ctx's list */
static trv_resolver_ctx_t *
trv_resolver_list_last(trv_resolver_ctx_t *ctx)
{
    // ctx must not be null. A single context is a list of one and is returned as it is.
    while (ctx->next) {
        ctx = ctx->next;
    }

    return ctx;
}

/*
 * Puts a list of lookups at the head of a node's waiting list before their
 * handlers run; the handlers then take them off one at a time, so that a
 * handler which ends a lookup still waiting finds it there to unlink.
 */
static void
trv_resolver_wait_on(trv_resolver_node_t *rn, trv_resolver_ctx_t *ctx)
{
    trv_resolver_ctx_t *c, *last;

    last = trv_resolver_list_last(ctx);

    last->next = rn->waiting;
    rn->waiting = ctx;

    // The walk covers the newly joined contexts and those already there; for the latter the
    // assignment changes nothing.
    for (c = ctx; c; c = c->next) {
        c->node = rn;
    }
}

// Serves ctx from the cache, joins it to a query in progress, or sends a new one. ctx may head a
// list, which then moves as a whole. On TRV_ERROR no handler has run and the contexts still belong
// to the caller; on TRV_OK they have been answered or are waiting on a node.
static trv_int_t
trv_resolve_name_locked(trv_resolver_t *r, trv_resolver_ctx_t *ctx,
                        trv_str_t *name)
{
    uint32_t hash;
    trv_int_t rc;
    trv_str_t cname;
    trv_uint_t naddrs, naddrs6;
    trv_queue_t *resend_queue, *expire_queue;
    trv_rbtree_t *tree;
    trv_resolver_addr_t *addrs;
    trv_resolver_node_t *rn;

    // Lower case is written in place, so the caller's own bytes change. Hash, tree order and
    // comparison then all see one spelling, and "Example.COM" finds the entry of "example.com".
    trv_strlow(name->data, name->data, name->len);

    hash = trv_crc32_short(name->data, name->len);

    if (ctx->service.len) {
        rn = trv_resolver_lookup_srv(r, name, hash);

        tree = &r->srv_rbtree;
        resend_queue = &r->srv_resend_queue;
        expire_queue = &r->srv_expire_queue;

    } else {
        rn = trv_resolver_lookup_name(r, name, hash);

        tree = &r->name_rbtree;
        resend_queue = &r->name_resend_queue;
        expire_queue = &r->name_expire_queue;
    }

    if (rn) {

        /* ctx may be a list after an alias was followed */

        if (rn->valid >= trv_time()) {

            // A hit moves the node to the head of the expire queue with a new deadline. This also
            // keeps it alive during the loops below, where a handler may end its lookup and so
            // trigger trv_resolver_expire.
            trv_queue_remove(&rn->queue);

            rn->expire = trv_time() + r->expire;

            trv_queue_insert_head(expire_queue, &rn->queue);

            // TRV_RESOLVER_PENDING is a marker and not a count, so an unanswered family
            // contributes no addresses.
            naddrs = (rn->naddrs == TRV_RESOLVER_PENDING) ? 0 : rn->naddrs;
            naddrs6 = (rn->naddrs6 == TRV_RESOLVER_PENDING) ? 0 : rn->naddrs6;

            if (naddrs + naddrs6) {

                // A single IPv4 address fits in the context's own sin and needs no heap block. A
                // single IPv6 address goes through the export, since that member is an IPv4
                // structure.
                if (naddrs == 1 && naddrs6 == 0) {
                    addrs = NULL;

                } else {
                    // Done before the contexts join the node, so that a failed allocation can
                    // return them to the caller untouched.
                    addrs = trv_resolver_export(r, rn, 1);
                    if (addrs == NULL) {
                        return TRV_ERROR;
                    }
                }

                trv_resolver_wait_on(rn, ctx);

                // The head is unlinked and given its final state before its handler runs. The list
                // is read again from rn on each pass because a handler may end other lookups that
                // are still on it.
                while ((ctx = rn->waiting)) {
                    rn->waiting = ctx->next;
                    ctx->next = NULL;

                    ctx->state = TRV_OK;
                    ctx->valid = rn->valid;
                    ctx->naddrs = naddrs + naddrs6;

                    if (addrs == NULL) {
                        ctx->addrs = &ctx->addr;
                        ctx->addr.sockaddr = (struct sockaddr *) &ctx->sin;
                        ctx->addr.socklen = sizeof(struct sockaddr_in);
                        trv_memzero(&ctx->sin, sizeof(struct sockaddr_in));
                        ctx->sin.sin_family = AF_INET;
                        ctx->sin.sin_addr.s_addr = rn->u.addr;

                    } else {
                        ctx->addrs = addrs;
                    }

                    ctx->handler(ctx);
                }

                // The exported block is shared by the contexts served here and ends with the loop.
                // A handler that needs the addresses later has to copy them.
                if (addrs) {
                    trv_free(addrs);
                }

                return TRV_OK;
            }

            // SRV records name hosts, not addresses, so each context goes on to look up the
            // targets and is answered when they are done.
            if (rn->nsrvs) {
                trv_resolver_wait_on(rn, ctx);

                while ((ctx = rn->waiting)) {
                    rn->waiting = ctx->next;
                    ctx->next = NULL;

                    trv_resolver_resolve_srv_names(ctx, rn);
                }

                return TRV_OK;
            }

            /* an alias: the same lookup goes on with its target */

            if (ctx->recursion++ < TRV_RESOLVER_MAX_RECURSION) {
                cname.len = rn->cnlen;
                cname.data = rn->cnlen ? rn->u.cname : (u_char *) "";

                return trv_resolve_name_locked(r, ctx, &cname);
            }

            trv_resolver_wait_on(rn, ctx);

            while ((ctx = rn->waiting)) {
                rn->waiting = ctx->next;
                ctx->next = NULL;

                ctx->state = TRV_RESOLVE_NXDOMAIN;
                ctx->valid = trv_time() + (r->valid ? r->valid : 10);

                ctx->handler(ctx);
            }

            return TRV_OK;
        }

        // The same question is already out: no second query is sent, and one reply will serve
        // everyone on the list. The timer is set first, because a failure there must leave ctx off
        // the list for the caller to free.
        if (rn->waiting) {
            if (trv_resolver_set_timeout(r, ctx) != TRV_OK) {
                return TRV_ERROR;
            }

            ctx->state = TRV_AGAIN;
            ctx->async = 1;

            trv_resolver_wait_on(rn, ctx);

            return TRV_OK;
        }

        /* stale and idle: asked again in place */

        trv_queue_remove(&rn->queue);
        trv_resolver_node_reset(rn);

    } else {

        rn = (trv_resolver_node_t *) trv_resolver_calloc(
            r, sizeof(trv_resolver_node_t));
        if (rn == NULL) {
            return TRV_ERROR;
        }

        // The name has to be in place before the insert below, because nodes with equal hashes are
        // ordered by comparing names.
        rn->name = (u_char *) trv_resolver_dup(r, name->data, name->len);
        if (rn->name == NULL) {
            trv_free(rn);
            return TRV_ERROR;
        }

        rn->node.key = hash;
        rn->nlen = (u_short) name->len;

        trv_rbtree_insert(tree, &rn->node);
    }

    if (ctx->service.len) {
        rc = trv_resolver_create_srv_query(r, rn, name);

    } else {
        rc = trv_resolver_create_name_query(r, rn, name);
    }

    if (rc == TRV_ERROR) {
        goto failed;
    }

    if (rc == TRV_DECLINED) {

        /*
         * A name that cannot be asked for: no query, no cache entry.  The
         * node, out of the tree, holds the lookups while their handlers run.
         */

        trv_rbtree_delete(tree, &rn->node);

        trv_resolver_wait_on(rn, ctx);

        while ((ctx = rn->waiting)) {
            rn->waiting = ctx->next;
            ctx->next = NULL;

            ctx->state = TRV_RESOLVE_NXDOMAIN;
            ctx->valid = trv_time() + (r->valid ? r->valid : 10);

            ctx->handler(ctx);
        }

        trv_resolver_free_node(r, rn);

        return TRV_OK;
    }

    // Servers take turns over new queries: with three of them the nodes start at 0, 1, 2, 0 and so
    // on. The node keeps its own index so that resending can move on from there.
    rn->last_connection = r->last_connection++;
    if (r->last_connection == r->connections.nelts) {
        r->last_connection = 0;
    }

    if (ctx->service.len) {
        /* an SRV question is asked whichever address families are on */
        rn->naddrs = TRV_RESOLVER_PENDING;
        rn->naddrs6 = 0;

    } else {
        // Pending marks a family as still to be asked. A family that is off gets 0, and
        // trv_resolver_send_query then passes over it.
        rn->naddrs = r->ipv4 ? TRV_RESOLVER_PENDING : 0;
        rn->naddrs6 = r->ipv6 ? TRV_RESOLVER_PENDING : 0;
    }

    rn->nsrvs = 0;
    rn->tcp = 0;
    rn->tcp6 = 0;

    if (trv_resolver_send_query(r, rn) != TRV_OK) {

        /* the next server gets one try; the resend timer does the rest */

        rn->last_connection++;
        if (rn->last_connection == r->connections.nelts) {
            rn->last_connection = 0;
        }

        (void) trv_resolver_send_query(r, rn);
    }

    // A context that already has a timer, as after an alias, keeps it, so following aliases does
    // not extend the caller's time limit.
    if (trv_resolver_set_timeout(r, ctx) != TRV_OK) {
        goto failed;
    }

    // This test must come before the node is queued, since afterwards the queues would not be
    // empty and the timer would not be started. If other nodes are queued, the timer is taken to
    // be running.
    if (trv_resolver_resend_empty(r)) {
        trv_event_add_timer(r->event, (trv_msec_t) r->resend_timeout * 1000);
    }

    rn->expire = trv_time() + r->resend_timeout;

    trv_queue_insert_head(resend_queue, &rn->queue);

    rn->code = 0;
    rn->cnlen = 0;
    rn->valid = 0;
    // The largest value is a starting point for taking the minimum, so a real lifetime can replace
    // it.
    rn->ttl = TRV_MAX_UINT32_VALUE;
    rn->waiting = ctx;

    ctx->state = TRV_AGAIN;
    ctx->async = 1;

    // A list carried over from an alias gets its back links here; trv_resolve_name_done needs them
    // to find the node to unlink from.
    do {
        ctx->node = rn;
        ctx = ctx->next;
    } while (ctx);

    return TRV_OK;

// The node is not in a queue yet at either jump here, so leaving the tree is enough before it is
// freed. Sockets opened by a send are closed with it.
failed:

    trv_rbtree_delete(tree, &rn->node);

    trv_resolver_free_node(r, rn);

    return TRV_ERROR;
}

/*
 * An answer gave an alias: the lookups that waited on it start again
 * together on its target.  A failure ends them all.
 */
trv_int_t
trv_resolver_restart_name(trv_resolver_t *r, trv_resolver_ctx_t *ctx,
                          trv_str_t *name)
{
    trv_resolver_ctx_t *c;
    trv_resolver_node_t hold;

    // The contexts have left the node that answered with the alias, so the old links are cleared
    // before the new start sets them.
    for (c = ctx; c; c = c->next) {
        c->node = NULL;
    }

    if (trv_resolve_name_locked(r, ctx, name) == TRV_OK) {
        return TRV_OK;
    }

    /* a node of no tree holds the lookups while their handlers run */

    trv_memzero(&hold, sizeof(trv_resolver_node_t));
    // While one handler runs, the others are still in the waiting state and may be cancelled by
    // it. hold gives trv_resolve_name_done a list to unlink them from. It lives on the stack,
    // which suffices because the loop empties it before returning.
    trv_resolver_wait_on(&hold, ctx);

    while ((c = hold.waiting)) {
        hold.waiting = c->next;
        c->next = NULL;
        c->node = NULL;

        c->state = TRV_ERROR;
        c->valid = trv_time() + (r->valid ? r->valid : 10);
        c->handler(c);
    }

    return TRV_ERROR;
}

// Finds the name for an address, with the same three cases as a name lookup: cached, already being
// asked, or new. Here ctx is a single context. On TRV_ERROR it has been freed without a call of
// its handler.
trv_int_t
trv_resolve_addr(trv_resolver_ctx_t *ctx)
{
    u_char *name;
    in_addr_t addr;
    trv_queue_t *resend_queue, *expire_queue;
    trv_rbtree_t *tree;
    trv_resolver_t *r;
    struct sockaddr_in *sin;
    trv_resolver_node_t *rn;
    struct sockaddr_in6 *sin6;

    r = ctx->resolver;
    rn = NULL;
    addr = 0;
    sin6 = NULL;

    if (ctx->addr.sockaddr->sa_family == AF_INET6) {
        sin6 = (struct sockaddr_in6 *) ctx->addr.sockaddr;

        rn = trv_resolver_lookup_addr6(
            r, &sin6->sin6_addr, trv_crc32_short(sin6->sin6_addr.s6_addr, 16));

        tree = &r->addr6_rbtree;
        resend_queue = &r->addr6_resend_queue;
        expire_queue = &r->addr6_expire_queue;

    } else {
        sin = (struct sockaddr_in *) ctx->addr.sockaddr;
        addr = ntohl(sin->sin_addr.s_addr);

        rn = trv_resolver_lookup_addr(r, addr);

        tree = &r->addr_rbtree;
        resend_queue = &r->addr_resend_queue;
        expire_queue = &r->addr_expire_queue;
    }

    if (rn) {

        if (rn->valid >= trv_time()) {

            trv_queue_remove(&rn->queue);

            rn->expire = trv_time() + r->expire;

            trv_queue_insert_head(expire_queue, &rn->queue);

            // The handler works on a copy, which is freed right after it returns. A caller that
            // wants to keep the name must copy it in the handler.
            name = (u_char *) trv_resolver_dup(r, rn->name, rn->nlen);
            if (name == NULL) {
                // Clearing rn keeps the failure path from deleting a good cache entry that merely
                // could not be copied.
                rn = NULL;
                goto failed;
            }

            ctx->name.len = rn->nlen;
            ctx->name.data = name;

            ctx->state = TRV_OK;
            ctx->valid = rn->valid;

            ctx->handler(ctx);

            trv_free(name);

            return TRV_OK;
        }

        if (rn->waiting) {
            if (trv_resolver_set_timeout(r, ctx) != TRV_OK) {
                // Other lookups still wait on this node, so it must survive the failure of this
                // one.
                rn = NULL;
                goto failed;
            }

            ctx->next = rn->waiting;
            rn->waiting = ctx;
            ctx->state = TRV_AGAIN;
            ctx->async = 1;
            ctx->node = rn;

            return TRV_OK;
        }

        trv_queue_remove(&rn->queue);
        trv_resolver_node_reset(rn);

        // Unlike a node of the name tree, this one is keyed by the address and its name is the old
        // answer, so it is dropped before asking again.
        if (rn->name) {
            trv_free(rn->name);
            rn->name = NULL;
            rn->nlen = 0;
        }

    } else {
        rn = (trv_resolver_node_t *) trv_resolver_calloc(
            r, sizeof(trv_resolver_node_t));
        if (rn == NULL) {
            goto failed;
        }

        if (sin6) {
            rn->addr6 = sin6->sin6_addr;
            rn->node.key = trv_crc32_short(sin6->sin6_addr.s6_addr, 16);

        } else {
            rn->node.key = addr;
        }

        trv_rbtree_insert(tree, &rn->node);
    }

    if (trv_resolver_create_addr_query(r, rn, &ctx->addr) != TRV_OK) {
        goto failed;
    }

    rn->last_connection = r->last_connection++;
    if (r->last_connection == r->connections.nelts) {
        r->last_connection = 0;
    }

    rn->naddrs = TRV_RESOLVER_PENDING;
    rn->naddrs6 = 0;
    rn->nsrvs = 0;
    rn->tcp = 0;
    rn->tcp6 = 0;

    // One failed send is retried on the next server at once. If that fails too the lookup still
    // waits, and the resend timer tries again after resend_timeout seconds.
    if (trv_resolver_send_query(r, rn) != TRV_OK) {
        rn->last_connection++;
        if (rn->last_connection == r->connections.nelts) {
            rn->last_connection = 0;
        }

        (void) trv_resolver_send_query(r, rn);
    }

    if (trv_resolver_set_timeout(r, ctx) != TRV_OK) {
        goto failed;
    }

    if (trv_resolver_resend_empty(r)) {
        trv_event_add_timer(r->event, (trv_msec_t) r->resend_timeout * 1000);
    }

    rn->expire = trv_time() + r->resend_timeout;

    trv_queue_insert_head(resend_queue, &rn->queue);

    rn->code = 0;
    rn->cnlen = 0;
    rn->name = NULL;
    rn->nlen = 0;
    rn->valid = 0;
    rn->ttl = TRV_MAX_UINT32_VALUE;
    rn->waiting = ctx;

    ctx->state = TRV_AGAIN;
    ctx->async = 1;
    ctx->node = rn;

    return TRV_OK;

failed:

    // A null rn means that no node was made, or that the existing one has to stay. Otherwise the
    // node has no other users and goes with the lookup.
    if (rn) {
        trv_rbtree_delete(tree, &rn->node);
        trv_resolver_free_node(r, rn);
    }

    if (ctx->event) {
        if (ctx->event->timer_set) {
            trv_event_del_timer(ctx->event);
        }

        trv_free(ctx->event);
    }

    trv_free(ctx);

    return TRV_ERROR;
}

// Ends an address lookup as trv_resolve_name_done ends a name lookup, with no SRV targets and no
// quick case. ctx->addr must still be valid, since its family selects the cache to trim.
void
trv_resolve_addr_done(trv_resolver_ctx_t *ctx)
{
    u_char text[TRV_SOCKADDR_STRLEN];
    trv_str_t addr;
    trv_resolver_t *r;
    trv_resolver_ctx_t *w, **p;
    trv_resolver_node_t *rn;

    r = ctx->resolver;

    if (ctx->event && ctx->event->timer_set) {
        trv_event_del_timer(ctx->event);
    }

    if ((ctx->state == TRV_AGAIN || ctx->state == TRV_RESOLVE_TIMEDOUT) &&
        ctx->node) {
        rn = ctx->node;

        p = &rn->waiting;
        w = rn->waiting;

        while (w) {
            if (w == ctx) {
                *p = w->next;
                break;
            }

            p = &w->next;
            w = w->next;
        }

        if (w == NULL) {
            addr.data = text;
            addr.len = trv_sock_ntop(ctx->addr.sockaddr, ctx->addr.socklen,
                                     text, TRV_SOCKADDR_STRLEN, 0);

            trv_log_error(TRV_LOG_ALERT, r->log, 0,
                          "could not cancel %V resolving", &addr);
        }
    }

    if (ctx->addr.sockaddr->sa_family == AF_INET6) {
        trv_resolver_expire(r, &r->addr6_rbtree, &r->addr6_expire_queue);

    } else {
        trv_resolver_expire(r, &r->addr_rbtree, &r->addr_expire_queue);
    }

    if (ctx->event) {
        trv_free(ctx->event);
    }

    trv_free(ctx);

    if (trv_resolver_resend_empty(r) && r->event->timer_set) {
        trv_event_del_timer(r->event);
    }
}

// Gives the text for a state passed to a handler. Codes 1 to 5 index the table shifted by one, so
// 3 yields "Host not found". The result is static and must not be freed.
const char *
trv_resolver_strerror(trv_int_t err)
{
    static const char *errors[] = {
        "Format error",     /* FORMERR */
        "Server failure",   /* SERVFAIL */
        "Host not found",   /* NXDOMAIN */
        "Unimplemented",    /* NOTIMP */
        "Operation refused" /* REFUSED */
    };

    if (err > 0 && err < 6) {
        return errors[err - 1];
    }

    if (err == TRV_RESOLVE_TIMEDOUT) {
        return "Operation timed out";
    }

    return "Unknown error";
}

/* ---- node helpers shared with the message layer ---- */

void *
trv_resolver_alloc(trv_resolver_t *r, size_t size)
{
    return trv_alloc(size, r->log);
}

void *
trv_resolver_calloc(trv_resolver_t *r, size_t size)
{
    return trv_calloc(size, r->log);
}

// Copies size bytes to the heap without a terminating null. One byte is allocated for an empty
// input, so NULL always means failure and the result can be freed in either case.
void *
trv_resolver_dup(trv_resolver_t *r, const void *src, size_t size)
{
    void *dst;

    dst = trv_alloc(size ? size : 1, r->log);
    if (dst == NULL) {
        return NULL;
    }

    if (size) {
        trv_memcpy(dst, src, size);
    }

    return dst;
}

/* the 31-bit numbers that spread lookups over addresses and SRV targets */
trv_uint_t
trv_resolver_random(void)
{
    trv_uint_t r1, r2, r3;

    r1 = (trv_uint_t) rand();
    r2 = (trv_uint_t) rand();
    r3 = (trv_uint_t) rand();

    // The C runtime on Windows gives 15 bits per rand() call, so the three draws are overlapped.
    // The first covers bits 16 to 30, the second 8 to 22 and the third 0 to 14; the mask keeps the
    // result between 0 and 2147483647.
    return ((r1 << 16) ^ (r2 << 8) ^ r3) & 0x7fffffff;
}

/*
 * Query identifiers come from the cryptographic generator: an off-path
 * sender must not be able to predict them from earlier ones.
 */
u_short
trv_resolver_ident(void)
{
    u_char b[2];

    if (RAND_bytes(b, 2) != 1) {
        /* the generator is not seeded: nothing better is at hand */
        return (u_short) trv_resolver_random();
    }

    // Two bytes span the full identifier range, 0 to 65535: bytes 0x12 and 0x34 give 0x1234.
    return (u_short) ((b[0] << 8) | b[1]);
}

// Orders nodes by hash and, for equal hashes, by name. trv_resolver_lookup_tree descends by the
// same two comparisons; if one changes without the other, entries with colliding hashes can no
// longer be found. Duplicates are not detected, so callers look a name up before inserting it.
void
trv_resolver_rbtree_insert_value(trv_rbtree_node_t *temp,
                                 trv_rbtree_node_t *node,
                                 trv_rbtree_node_t *sentinel)
{
    trv_rbtree_node_t **p;
    trv_resolver_node_t *rn, *rn_temp;

    for (;;) {

        if (node->key < temp->key) {
            p = &temp->left;

        } else if (node->key > temp->key) {
            p = &temp->right;

        } else { /* node->key == temp->key */

            rn = trv_resolver_node(node);
            rn_temp = trv_resolver_node(temp);

            p = (trv_memn2cmp(rn->name, rn_temp->name, rn->nlen,
                              rn_temp->nlen) < 0)
                    ? &temp->left
                    : &temp->right;
        }

        if (*p == sentinel) {
            break;
        }

        temp = *p;
    }

    *p = node;
    node->parent = temp;
    node->left = sentinel;
    node->right = sentinel;
    trv_rbt_red(node);
}

// The same scheme for IPv6 addresses, whose 16 bytes are reduced to a 32-bit hash for the key. The
// tie is settled on all 16 bytes, as in trv_resolver_lookup_addr6. The new node's addr6 must be
// set before the insert.
void
trv_resolver_rbtree_insert_addr6_value(trv_rbtree_node_t *temp,
                                       trv_rbtree_node_t *node,
                                       trv_rbtree_node_t *sentinel)
{
    trv_rbtree_node_t **p;
    trv_resolver_node_t *rn, *rn_temp;

    for (;;) {

        if (node->key < temp->key) {
            p = &temp->left;

        } else if (node->key > temp->key) {
            p = &temp->right;

        } else { /* node->key == temp->key */

            rn = trv_resolver_node(node);
            rn_temp = trv_resolver_node(temp);

            p = (trv_memcmp(&rn->addr6, &rn_temp->addr6, 16) < 0)
                    ? &temp->left
                    : &temp->right;
        }

        if (*p == sentinel) {
            break;
        }

        temp = *p;
    }

    *p = node;
    node->parent = temp;
    node->left = sentinel;
    node->right = sentinel;
    trv_rbt_red(node);
}

// An equal hash alone is no match: two names can share one, so the name is compared and the search
// goes on below the node when it differs.
static trv_resolver_node_t *
trv_resolver_lookup_tree(trv_rbtree_t *tree, trv_str_t *name, uint32_t hash)
{
    trv_int_t rc;
    trv_rbtree_node_t *node, *sentinel;
    trv_resolver_node_t *rn;

    node = tree->root;
    sentinel = tree->sentinel;

    while (node != sentinel) {

        if (hash < node->key) {
            node = node->left;
            continue;
        }

        if (hash > node->key) {
            node = node->right;
            continue;
        }

        /* hash == node->key */

        rn = trv_resolver_node(node);

        rc = trv_memn2cmp(name->data, rn->name, name->len, rn->nlen);

        if (rc == 0) {
            return rn;
        }

        node = (rc < 0) ? node->left : node->right;
    }

    return NULL;
}

trv_resolver_node_t *
trv_resolver_lookup_name(trv_resolver_t *r, trv_str_t *name, uint32_t hash)
{
    return trv_resolver_lookup_tree(&r->name_rbtree, name, hash);
}

trv_resolver_node_t *
trv_resolver_lookup_srv(trv_resolver_t *r, trv_str_t *name, uint32_t hash)
{
    return trv_resolver_lookup_tree(&r->srv_rbtree, name, hash);
}

// addr is in host byte order, as trv_resolve_addr stores it in the key. The key is the whole
// address, so equality settles the match.
trv_resolver_node_t *
trv_resolver_lookup_addr(trv_resolver_t *r, in_addr_t addr)
{
    trv_rbtree_node_t *node, *sentinel;

    node = r->addr_rbtree.root;
    sentinel = r->addr_rbtree.sentinel;

    while (node != sentinel) {

        if (addr < node->key) {
            node = node->left;
            continue;
        }

        if (addr > node->key) {
            node = node->right;
            continue;
        }

        return trv_resolver_node(node);
    }

    return NULL;
}

// The hash must be the CRC of the same 16 bytes that keyed the node at its insert; any other value
// would search the wrong branch.
trv_resolver_node_t *
trv_resolver_lookup_addr6(trv_resolver_t *r, struct in6_addr *addr,
                          uint32_t hash)
{
    trv_int_t rc;
    trv_rbtree_node_t *node, *sentinel;
    trv_resolver_node_t *rn;

    node = r->addr6_rbtree.root;
    sentinel = r->addr6_rbtree.sentinel;

    while (node != sentinel) {

        if (hash < node->key) {
            node = node->left;
            continue;
        }

        if (hash > node->key) {
            node = node->right;
            continue;
        }

        rn = trv_resolver_node(node);

        rc = trv_memcmp(addr, &rn->addr6, 16);

        if (rc == 0) {
            return rn;
        }

        node = (rc < 0) ? node->left : node->right;
    }

    return NULL;
}

// Tells whether no node is being asked in any of the four trees. The shared timer is started and
// stopped on this answer.
trv_uint_t
trv_resolver_resend_empty(trv_resolver_t *r)
{
    return trv_queue_empty(&r->name_resend_queue) &&
           trv_queue_empty(&r->srv_resend_queue) &&
           trv_queue_empty(&r->addr_resend_queue) &&
           trv_queue_empty(&r->addr6_resend_queue);
}

/* closes a node's datagram socket, telling a reader that uses it */
void
trv_resolver_close_udp(trv_resolver_t *r, trv_connection_t **cp)
{
    trv_connection_t *c;

    c = *cp;

    if (c == NULL) {
        return;
    }

    // The reader is further up the call stack and still holds this connection. The flag tells it
    // to return without touching the connection again.
    if (c == r->reading) {
        r->reading_closed = 1;
    }

    trv_close_connection(c);

    *cp = NULL;
}

/* what an answered node no longer needs: its queries and their sockets */
void
trv_resolver_free_queries(trv_resolver_t *r, trv_resolver_node_t *rn)
{
    trv_resolver_close_udp(r, &rn->udp);
    trv_resolver_close_udp(r, &rn->udp6);

    if (rn->query) {
        trv_free(rn->query);
        rn->query = NULL;
    }

    // query6 points into the block that query owns, so it is cleared and not freed.
    rn->query6 = NULL;
}

/* drops the answer data of a node that is asked again */
void
trv_resolver_node_reset(trv_resolver_node_t *rn)
{
    trv_uint_t i;

    /* the sockets, if any, are replaced by the next send */

    if (rn->query) {
        trv_free(rn->query);
        rn->query = NULL;
        rn->query6 = NULL;
    }

    // The counters tell what u holds: an alias, one inline address, an address array or SRV
    // records. Each block is released under the counter that describes it, before the counters are
    // cleared.
    if (rn->cnlen) {
        trv_free(rn->u.cname);
        rn->cnlen = 0;
    }

    // A count of 1 means that the address is stored inline and there is no array to free. The
    // pending marker is excluded because no answer has been stored then.
    if (rn->naddrs > 1 && rn->naddrs != TRV_RESOLVER_PENDING) {
        trv_free(rn->u.addrs);
    }

    if (rn->naddrs6 > 1 && rn->naddrs6 != TRV_RESOLVER_PENDING) {
        trv_free(rn->u6.addrs6);
    }

    if (rn->nsrvs) {
        for (i = 0; i < rn->nsrvs; i++) {
            if (rn->u.srvs[i].name.data) {
                trv_free(rn->u.srvs[i].name.data);
            }
        }

        trv_free(rn->u.srvs);
        rn->nsrvs = 0;
    }

    rn->naddrs = 0;
    rn->naddrs6 = 0;
    rn->u.addr = 0;
}

// Frees a node with its sockets, query and answer. The caller must have taken it out of its tree
// and queue, because neither is touched here.
void
trv_resolver_free_node(trv_resolver_t *r, trv_resolver_node_t *rn)
{
    trv_resolver_close_udp(r, &rn->udp);
    trv_resolver_close_udp(r, &rn->udp6);

    trv_resolver_node_reset(rn);

    if (rn->name) {
        trv_free(rn->name);
    }

    trv_free(rn);
}

// Drops cached nodes that have not been used for r->expire seconds. New and reused nodes enter at
// the head with a deadline counted from now, so the oldest is at the tail and the first live one
// ends the search. At most two go per call, which keeps the cost of ending a lookup small.
void
trv_resolver_expire(trv_resolver_t *r, trv_rbtree_t *tree, trv_queue_t *queue)
{
    time_t now;
    trv_uint_t i;
    trv_queue_t *q;
    trv_resolver_node_t *rn;

    now = trv_time();

    for (i = 0; i < 2; i++) {
        if (trv_queue_empty(queue)) {
            return;
        }

        q = trv_queue_last(queue);

        rn = trv_queue_data(q, trv_resolver_node_t, queue);

        if (now <= rn->expire) {
            return;
        }

        trv_queue_remove(q);

        trv_rbtree_delete(tree, &rn->node);

        trv_resolver_free_node(r, rn);
    }
}

// Gives a lookup its own time limit in milliseconds. A timeout of 0 means none, and an existing
// timer is kept, so a repeated call for the same context has no effect. The event belongs to ctx
// and is freed with it.
trv_int_t
trv_resolver_set_timeout(trv_resolver_t *r, trv_resolver_ctx_t *ctx)
{
    if (ctx->timeout == 0 || ctx->event) {
        return TRV_OK;
    }

    ctx->event = (trv_event_t *) trv_resolver_calloc(r, sizeof(trv_event_t));
    if (ctx->event == NULL) {
        return TRV_ERROR;
    }

    ctx->event->handler = trv_resolver_timeout_handler;
    ctx->event->data = ctx;
    ctx->event->log = r->log;
    ctx->event->cancelable = ctx->cancelable;
    ctx->ident = -1;

    trv_event_add_timer(ctx->event, ctx->timeout);

    return TRV_OK;
}

// The context is still on its node's waiting list at this point; the TRV_RESOLVE_TIMEDOUT state
// makes the done function unlink it. The query itself goes on for any other lookups that wait on
// the node.
static void
trv_resolver_timeout_handler(trv_event_t *ev)
{
    trv_resolver_ctx_t *ctx;

    ctx = (trv_resolver_ctx_t *) ev->data;

    ctx->state = TRV_RESOLVE_TIMEDOUT;

    ctx->handler(ctx);
}

/*
 * The addresses of a node as one heap block: the array of results, then
 * their socket addresses.  Cache hits start at random places, so that
 * repeated lookups spread over the addresses.
 */
trv_resolver_addr_t *
trv_resolver_export(trv_resolver_t *r, trv_resolver_node_t *rn,
                    trv_uint_t rotate)
{
    u_char *p;
    trv_uint_t d, i, j, n, naddrs, naddrs6;
    in_addr_t *addr;
    struct in6_addr *addr6;
    struct sockaddr_in *sin;
    struct sockaddr_in6 *sin6;
    trv_resolver_addr_t *dst;

    naddrs = (rn->naddrs == TRV_RESOLVER_PENDING) ? 0 : rn->naddrs;
    naddrs6 = (rn->naddrs6 == TRV_RESOLVER_PENDING) ? 0 : rn->naddrs6;

    // n must be above zero, since it is the divisor in the rotation below; callers check for
    // addresses first.
    n = naddrs + naddrs6;

    // Each result gets a slot of IPv6 size even for an IPv4 address, so one index serves both
    // arrays. The memory is zeroed, which leaves the ports at 0. The caller frees the whole
    // through the returned pointer.
    p = (u_char *) trv_resolver_calloc(
        r, n * (sizeof(trv_resolver_addr_t) + sizeof(struct sockaddr_in6)));
    if (p == NULL) {
        return NULL;
    }

    dst = (trv_resolver_addr_t *) p;
    sin6 = (struct sockaddr_in6 *) (p + n * sizeof(trv_resolver_addr_t));

    // i is the place in the result and j the place in the source. With IPv4 addresses A and B and
    // IPv6 address C, starting at i = 2 and j = 1, B goes to slot 2, A to slot 0 and C to slot 1,
    // giving A, C, B.
    i = rotate ? trv_resolver_random() % n : 0;

    if (naddrs) {
        j = rotate ? trv_resolver_random() % naddrs : 0;

        addr = (naddrs == 1) ? &rn->u.addr : rn->u.addrs;

        for (d = 0; d < naddrs; d++) {
            sin = (struct sockaddr_in *) &sin6[i];

            sin->sin_family = AF_INET;
            sin->sin_addr.s_addr = addr[j++];

            dst[i].sockaddr = (struct sockaddr *) sin;
            dst[i].socklen = sizeof(struct sockaddr_in);

            if (j == naddrs) {
                j = 0;
            }

            if (++i == n) {
                i = 0;
            }
        }
    }

    // i carries on from where the IPv4 addresses stopped, so the two families fill different slots
    // and together use each slot once.
    if (naddrs6) {
        j = rotate ? trv_resolver_random() % naddrs6 : 0;

        addr6 = (naddrs6 == 1) ? &rn->u6.addr6 : rn->u6.addrs6;

        for (d = 0; d < naddrs6; d++) {
            sin6[i].sin6_family = AF_INET6;
            trv_memcpy(sin6[i].sin6_addr.s6_addr, addr6[j++].s6_addr, 16);

            dst[i].sockaddr = (struct sockaddr *) &sin6[i];
            dst[i].socklen = sizeof(struct sockaddr_in6);

            if (j == naddrs6) {
                j = 0;
            }

            if (++i == n) {
                i = 0;
            }
        }
    }

    return dst;
}

/* ---- SRV targets ---- */

void
trv_resolver_resolve_srv_names(trv_resolver_ctx_t *ctx, trv_resolver_node_t *rn)
{
    trv_uint_t i;
    trv_resolver_t *r;
    trv_resolver_srv_t *srv;
    trv_resolver_ctx_t *cctx;
    trv_resolver_srv_name_t *srvs;

    r = ctx->resolver;

    // The context has left the node's list, so it must not be looked for there when it ends.
    ctx->node = NULL;
    ctx->state = TRV_OK;
    ctx->valid = rn->valid;
    // The full count is set before the first start, because a cached target answers during its
    // start. Counting up instead could reach zero early and finish the parent with targets still
    // to come.
    ctx->count = rn->nsrvs;

    srvs = (trv_resolver_srv_name_t *) trv_resolver_calloc(
        r, rn->nsrvs * sizeof(trv_resolver_srv_name_t));
    if (srvs == NULL) {
        goto failed;
    }

    // Stored before the loop, since both the target handler and the done function work through
    // ctx->srvs. Entries not yet reached are zeroed and are skipped on cleanup.
    ctx->srvs = srvs;
    ctx->nsrvs = rn->nsrvs;

    // The parent's own timer stops here; from now on each target lookup has a timer with the same
    // limit, and their ends together finish the parent.
    if (ctx->event && ctx->event->timer_set) {
        trv_event_del_timer(ctx->event);
    }

    // The bound and the records are read from rn and not from ctx, which may no longer exist once
    // the last target has been started.
    for (i = 0; i < rn->nsrvs; i++) {
        srv = &rn->u.srvs[i];

        srvs[i].name.data =
            (u_char *) trv_resolver_dup(r, srv->name.data, srv->name.len);
        if (srvs[i].name.data == NULL) {
            goto failed;
        }

        srvs[i].name.len = srv->name.len;
        srvs[i].priority = srv->priority;
        srvs[i].weight = srv->weight;
        srvs[i].port = srv->port;

        cctx = (trv_resolver_ctx_t *) trv_resolver_calloc(
            r, sizeof(trv_resolver_ctx_t));
        if (cctx == NULL) {
            goto failed;
        }

        cctx->resolver = r;
        cctx->name = srvs[i].name;
        cctx->handler = trv_resolver_srv_names_handler;
        cctx->data = ctx;
        cctx->timeout = ctx->timeout;
        cctx->cancelable = ctx->cancelable;

        // Set before the start, because the handler identifies its entry by this pointer and can
        // run inside trv_resolve_name.
        srvs[i].ctx = cctx;

        /*
         * The last start may finish the parent, whose handler may free it:
         * nothing of ctx is touched after it.
         */

        if (trv_resolve_name(cctx) != TRV_OK) {
            // The failed start has freed cctx already, so the pointer is cleared to keep the
            // parent's cleanup from ending it again.
            srvs[i].ctx = NULL;
            goto failed;
        }
    }

    return;

failed:

    // Targets started earlier may still be running. They are recorded in ctx->srvs, so ending the
    // parent ends them as well.
    ctx->state = TRV_ERROR;
    ctx->valid = trv_time() + (r->valid ? r->valid : 10);

    ctx->handler(ctx);
}

// Runs once for each target that has an outcome. It stores a copy of the target's addresses in the
// parent, ends the target lookup and, when the last one is in, builds the combined result and
// calls the parent's handler.
static void
trv_resolver_srv_names_handler(trv_resolver_ctx_t *cctx)
{
    trv_uint_t i, j, k, n, naddrs, nsrvs;
    trv_int_t state;
    trv_addr_t *addrs;
    trv_uint_t w;
    trv_resolver_t *r;
    trv_resolver_ctx_t *ctx;
    trv_resolver_srv_name_t *srv, *srvs;
    trv_resolver_addr_t *res;
    struct sockaddr_in6 *sa;

    ctx = (trv_resolver_ctx_t *) cctx->data;
    r = ctx->resolver;
    srvs = ctx->srvs;
    nsrvs = ctx->nsrvs;

    srv = NULL;

    for (i = 0; i < nsrvs; i++) {
        if (srvs[i].ctx == cctx) {
            srv = &srvs[i];
            break;
        }
    }

    if (srv == NULL) {
        /* cannot happen: every target lookup is listed in its parent */
        trv_log_error(TRV_LOG_ALERT, r->log, 0,
                      "unknown SRV target lookup \"%V\"", &cctx->name);
        trv_resolve_name_done(cctx);
        return;
    }

    ctx->count--;
    ctx->async |= cctx->async;

    srv->state = cctx->state;

    if (cctx->naddrs) {

        // The combined answer is valid only as long as its shortest-lived part.
        if (cctx->valid < ctx->valid) {
            ctx->valid = cctx->valid;
        }

        // The target's addresses disappear after this handler, so they are copied into a block of
        // their own: the address array first, then the socket addresses behind it. The SRV
        // record's port is then written into each copy.
        addrs = (trv_addr_t *) trv_resolver_calloc(
            r,
            cctx->naddrs * (sizeof(trv_addr_t) + sizeof(struct sockaddr_in6)));

        if (addrs == NULL) {
            srv->state = TRV_ERROR;

        } else {
            sa = (struct sockaddr_in6 *) &addrs[cctx->naddrs];

            for (j = 0; j < cctx->naddrs; j++) {
                trv_memcpy(&sa[j], cctx->addrs[j].sockaddr,
                           cctx->addrs[j].socklen);

                addrs[j].sockaddr = (struct sockaddr *) &sa[j];
                addrs[j].socklen = cctx->addrs[j].socklen;

                trv_inet_set_port(addrs[j].sockaddr, srv->port);
            }

            srv->addrs = addrs;
            srv->naddrs = cctx->naddrs;
        }
    }

    // Cleared before the target is ended, so that the parent does not hold a pointer to a freed
    // context.
    srv->ctx = NULL;

    trv_resolve_name_done(cctx);

    if (ctx->count) {
        return;
    }

    // An internal failure in one target fails the whole lookup. A target that timed out or does
    // not exist merely adds no addresses, as long as another one has some.
    for (i = 0; i < nsrvs; i++) {
        if (srvs[i].state == TRV_ERROR) {
            ctx->state = TRV_ERROR;
            ctx->valid = trv_time() + (r->valid ? r->valid : 10);
            ctx->handler(ctx);
            return;
        }
    }

    naddrs = 0;

    for (i = 0; i < nsrvs; i++) {
        naddrs += srvs[i].naddrs;
    }

    if (naddrs == 0) {
        // With no address at all, NXDOMAIN takes precedence over the first target's state: a
        // timeout followed by NXDOMAIN is reported as NXDOMAIN.
        state = srvs[0].state;

        for (i = 0; i < nsrvs; i++) {
            if (srvs[i].state == TRV_RESOLVE_NXDOMAIN) {
                state = TRV_RESOLVE_NXDOMAIN;
                break;
            }
        }

        ctx->state = state;
        ctx->valid = trv_time() + (r->valid ? r->valid : 10);

        ctx->handler(ctx);

        return;
    }

    res = (trv_resolver_addr_t *) trv_resolver_calloc(
        r, naddrs * sizeof(trv_resolver_addr_t));
    if (res == NULL) {
        ctx->state = TRV_ERROR;
        ctx->valid = trv_time() + (r->valid ? r->valid : 10);
        ctx->handler(ctx);
        return;
    }

    /*
     * Groups of equal priority, in order; inside a group the first target
     * is drawn by weight times its address count, the rest follow it.
     */

    n = 0;
    i = 0;

    do {
        w = 0;

        for (j = i; j < nsrvs && srvs[j].priority == srvs[i].priority; j++) {
            w += srvs[j].naddrs * srvs[j].weight;
        }

        if (w) {
            // A target with weight 10 and one address and another with weight 30 and two addresses
            // give w = 10 + 60 = 70. A pick of 25 is past the first 10 and leaves 15, which is
            // below 60, so the second target leads.
            trv_uint_t pick = trv_resolver_random() % w;

            for (k = i; k < j; k++) {
                if (pick < srvs[k].naddrs * srvs[k].weight) {
                    break;
                }

                pick -= srvs[k].naddrs * srvs[k].weight;
            }

            // m counts the targets of the group while k starts at the chosen one and wraps to i,
            // so each target of the group is written once.
            for (trv_uint_t m = i; m < j; m++) {
                srv = &srvs[k];

                for (trv_uint_t l = 0; l < srv->naddrs; l++) {
                    // Addresses and names are borrowed from the entries in ctx->srvs, which live
                    // until the parent is ended. Only the array itself is new.
                    res[n].sockaddr = srv->addrs[l].sockaddr;
                    res[n].socklen = srv->addrs[l].socklen;
                    res[n].name = srv->name;
                    res[n].priority = srv->priority;
                    res[n].weight = srv->weight;
                    n++;
                }

                if (++k == j) {
                    k = i;
                }
            }
        }

        i = j;

    } while (i < nsrvs);

    ctx->state = TRV_OK;
    ctx->addrs = res;
    ctx->naddrs = naddrs;

    ctx->handler(ctx);

    // res is freed through the local variable because the handler may have freed ctx. As with
    // cached answers, a handler must copy what it wants to keep.
    trv_free(res);
}

/* ---- resending ---- */

static void
trv_resolver_resend_handler(trv_event_t *ev)
{
    time_t timer, atimer, stimer, ntimer, a6timer;
    trv_resolver_t *r;

    r = (trv_resolver_t *) ev->data;

    ntimer = trv_resolver_resend(r, &r->name_rbtree, &r->name_resend_queue);
    stimer = trv_resolver_resend(r, &r->srv_rbtree, &r->srv_resend_queue);
    atimer = trv_resolver_resend(r, &r->addr_rbtree, &r->addr_resend_queue);
    a6timer = trv_resolver_resend(r, &r->addr6_rbtree, &r->addr6_resend_queue);

    // Each value is the number of seconds until that queue's next deadline, and 0 stands for an
    // empty queue, so zeros must not win the minimum. Results of 0, 3, 0 and 5 arm the timer for 3
    // seconds.
    timer = ntimer;

    if (timer == 0 || (stimer && stimer < timer)) {
        timer = stimer;
    }

    if (timer == 0 || (atimer && atimer < timer)) {
        timer = atimer;
    }

    if (timer == 0 || (a6timer && a6timer < timer)) {
        timer = a6timer;
    }

    // If the four queues are empty the timer stays off until a new query starts it.
    if (timer) {
        trv_event_add_timer(r->event, (trv_msec_t) timer * 1000);
    }
}

// Handles the nodes of one queue whose deadline has come and returns the seconds until the next
// deadline, or 0 when the queue is empty. Deadlines grow from tail to head, so the first one still
// ahead ends the work.
static time_t
trv_resolver_resend(trv_resolver_t *r, trv_rbtree_t *tree, trv_queue_t *queue)
{
    time_t now;
    trv_queue_t *q;
    trv_resolver_node_t *rn;

    now = trv_time();

    for (;;) {
        if (trv_queue_empty(queue)) {
            return 0;
        }

        q = trv_queue_last(queue);

        rn = trv_queue_data(q, trv_resolver_node_t, queue);

        if (now < rn->expire) {
            return rn->expire - now;
        }

        trv_queue_remove(q);

        if (rn->waiting) {

            // A server that did not answer in time is passed over: the question goes to the next
            // one, and after the last to the first.
            if (++rn->last_connection == r->connections.nelts) {
                rn->last_connection = 0;
            }

            (void) trv_resolver_send_query(r, rn);

            rn->expire = now + r->resend_timeout;

            trv_queue_insert_head(queue, q);

            continue;
        }

        /* nobody waits any more */

        trv_rbtree_delete(tree, &rn->node);

        trv_resolver_free_node(r, rn);
    }
}

/* ---- the transport ---- */

trv_int_t
trv_resolver_send_query(trv_resolver_t *r, trv_resolver_node_t *rn)
{
    trv_resolver_connection_t *rec;

    rec = ((trv_resolver_connection_t *) r->connections.elts) +
          rn->last_connection;

    // The log is set up at the first use of a server, as a copy of the resolver's log with its own
    // context. Its data pointer is more than text for messages: trv_resolver_udp_read finds the
    // server through it.
    if (rec->log.handler == NULL) {
        rec->log = *r->log;
        rec->log.handler = trv_resolver_log_error;
        rec->log.data = rec;
        rec->log.action = "resolving";
    }

    // Only a family without an answer is asked, so a resend after one of two replies repeats just
    // the missing question. Each family has its own flag for TCP.
    if (rn->query && rn->naddrs == TRV_RESOLVER_PENDING) {

        if (rn->tcp) {
            if (trv_resolver_send_tcp_query(r, rec, rn->query, rn->qlen) !=
                TRV_OK) {
                return TRV_ERROR;
            }

        } else {
            if (trv_resolver_send_udp_query(r, rec, rn, 0) != TRV_OK) {
                return TRV_ERROR;
            }
        }
    }

    if (rn->query6 && rn->naddrs6 == TRV_RESOLVER_PENDING) {

        if (rn->tcp6) {
            if (trv_resolver_send_tcp_query(r, rec, rn->query6, rn->qlen) !=
                TRV_OK) {
                return TRV_ERROR;
            }

        } else {
            if (trv_resolver_send_udp_query(r, rec, rn, 1) != TRV_OK) {
                return TRV_ERROR;
            }
        }
    }

    return TRV_OK;
}

/*
 * Binds a datagram socket to a random port of the dynamic range, so that
 * the port of each query is as hard to guess as its identifier.  When a
 * few draws are taken the system chooses the port itself.
 */
static void
trv_resolver_bind_random(trv_socket_t s, int family)
{
    u_char b[2];
    trv_uint_t i;
    trv_sockaddr_t sa;
    socklen_t len;
    in_port_t port;

    for (i = 0; i < 8; i++) {
        if (RAND_bytes(b, 2) != 1) {
            return;
        }

        // The mask keeps 14 bits, 0 to 16383, so the port lies between 49152 and 49152 + 16383 =
        // 65535.
        port = (in_port_t) (49152 + (((b[0] << 8) | b[1]) & 0x3fff));

        trv_memzero(&sa, sizeof(trv_sockaddr_t));

        if (family == AF_INET6) {
            sa.sockaddr_in6.sin6_family = AF_INET6;
            sa.sockaddr_in6.sin6_port = htons(port);
            len = sizeof(struct sockaddr_in6);

        } else {
            sa.sockaddr_in.sin_family = AF_INET;
            sa.sockaddr_in.sin_port = htons(port);
            len = sizeof(struct sockaddr_in);
        }

        if (bind(s, &sa.sockaddr, (int) len) == 0) {
            return;
        }

        // Only a port already in use is worth another draw. After other errors the socket stays
        // unbound and connect picks a port.
        if (trv_socket_errno != WSAEADDRINUSE) {
            return;
        }
    }
}

static trv_connection_t *
trv_resolver_udp_open(trv_resolver_t *r, trv_resolver_connection_t *rec)
{
    trv_int_t rc;
    trv_socket_t s;
    trv_event_t *rev, *wev;
    trv_connection_t *c;

    (void) r;

    // The overlapped flag is needed for the completion port receives that are posted on this
    // socket.
    s = WSASocketW(rec->sockaddr->sa_family, SOCK_DGRAM, 0, NULL, 0,
                   WSA_FLAG_OVERLAPPED);

    if (s == (trv_socket_t) INVALID_SOCKET) {
        trv_log_error(TRV_LOG_ALERT, &rec->log, trv_socket_errno,
                      "WSASocketW() failed");
        return NULL;
    }

    c = trv_get_connection(s, &rec->log);

    // Without a connection object nothing owns the socket yet, so it is closed directly. Later
    // failures close it through the connection.
    if (c == NULL) {
        if (closesocket(s) == -1) {
            trv_log_error(TRV_LOG_ALERT, &rec->log, trv_socket_errno,
                          "closesocket() failed");
        }

        return NULL;
    }

    if (trv_nonblocking(s) == -1) {
        trv_log_error(TRV_LOG_ALERT, &rec->log, trv_socket_errno,
                      trv_nonblocking_n " failed");
        goto failed;
    }

    // Must come before connect, which would otherwise assign a local port itself.
    trv_resolver_bind_random(s, rec->sockaddr->sa_family);

    c->type = SOCK_DGRAM;
    c->recv = trv_io.udp_recv;
    c->send = trv_io.send;
    c->log_error = TRV_ERROR_ERR;

    rev = c->read;
    wev = c->write;

    rev->log = &rec->log;
    wev->log = &rec->log;

    rev->handler = trv_resolver_udp_read;
    rev->resolver = 1;

    c->number = trv_atomic_fetch_add(trv_connection_counter, 1);

    // Connecting a datagram socket sends nothing. It fixes the peer, so that queries go out
    // without an address and only datagrams from that server's address and port are delivered.
    if (connect(s, rec->sockaddr, (int) rec->socklen) == -1) {
        trv_log_error(TRV_LOG_CRIT, &rec->log, trv_socket_errno,
                      "connect() failed");
        goto failed;
    }

    // A completion port reports finished operations, not readiness, so the socket is registered
    // once and a receive has to be outstanding before the reply can be noticed. Other event
    // methods take the read event below.
    if (trv_event_flags & TRV_USE_IOCP_EVENT) {
        if (trv_add_event(rev, 0, TRV_IOCP_IO) != TRV_OK) {
            goto failed;
        }

        wev->ready = 1;
        rev->ready = 1;

        /* a zero-byte receive reports the answer */
        rc = trv_overlapped_wsarecv_arm(c, 1);

        if (rc == TRV_ERROR) {
            goto failed;
        }

        return c;
    }

    if (trv_add_event(rev, TRV_READ_EVENT, 0) != TRV_OK) {
        goto failed;
    }

    wev->ready = 1;

    return c;

failed:

    trv_close_connection(c);

    return NULL;
}

static trv_int_t
trv_resolver_send_udp_query(trv_resolver_t *r, trv_resolver_connection_t *rec,
                            trv_resolver_node_t *rn, trv_uint_t six)
{
    ssize_t n;
    u_char *query;
    trv_connection_t *c, **cp;

    cp = six ? &rn->udp6 : &rn->udp;

    /* every send goes out from a new socket on a new random port */

    trv_resolver_close_udp(r, cp);

    c = trv_resolver_udp_open(r, rec);
    if (c == NULL) {
        return TRV_ERROR;
    }

    // The node is attached before sending, because the read handler reaches it through c->data.
    c->data = rn;
    *cp = c;

    query = six ? rn->query6 : rn->query;

    n = c->send(c, query, rn->qlen);

    if (n == TRV_ERROR || n == TRV_AGAIN) {
        if (n == TRV_AGAIN) {
            trv_log_error(TRV_LOG_CRIT, &rec->log, 0, "send() incomplete");
        }

        trv_resolver_close_udp(r, cp);
        return TRV_ERROR;
    }

    // A datagram query is useful only as a whole. On failure the socket is closed and the slot
    // cleared, so the caller may try another server with the node in a clean state.
    if ((size_t) n != (size_t) rn->qlen) {
        trv_log_error(TRV_LOG_CRIT, &rec->log, 0, "send() incomplete");
        trv_resolver_close_udp(r, cp);
        return TRV_ERROR;
    }

    return TRV_OK;
}

static void
trv_resolver_udp_read(trv_event_t *rev)
{
    ssize_t n;
    trv_uint_t closed;
    trv_connection_t *c, **cp;
    trv_resolver_t *r;
    trv_resolver_node_t *rn;
    trv_resolver_connection_t *rec;
    u_char buf[TRV_RESOLVER_UDP_SIZE];

    c = (trv_connection_t *) rev->data;
    rn = (trv_resolver_node_t *) c->data;
    // c->data holds the node here, so the server is reached through the log's data, set in
    // trv_resolver_send_query.
    rec = (trv_resolver_connection_t *) c->log->data;
    r = rec->resolver;

    // Remembers which of the node's two sockets this is, so that the failure path clears the right
    // pointer.
    cp = (rn->udp == c) ? &rn->udp : &rn->udp6;

    do {
        n = c->recv(c, buf, TRV_RESOLVER_UDP_SIZE);

        if (n == TRV_AGAIN) {
            break;
        }

        if (n == TRV_ERROR) {
            goto failed;
        }

        // Processing a reply can answer the node, close this socket and even free the node.
        // r->reading names the connection in use, so that the close functions can report it
        // through reading_closed.
        r->reading = c;
        r->reading_closed = 0;

        trv_resolver_process_response(r, buf, (size_t) n, 0);

        closed = r->reading_closed;
        r->reading = NULL;
        r->reading_closed = 0;

        // The connection is gone and the node may be as well, so neither c, rev nor cp may be used
        // from here on.
        if (closed) {
            return;
        }

    } while (rev->ready);

    if (trv_handle_read_event(rev, 0) != TRV_OK) {
        goto failed;
    }

    return;

failed:

    // Only the socket is given up. The lookups keep waiting, and the next resend opens another
    // one.
    trv_resolver_close_udp(r, cp);
}

// Queues a query on the server's TCP connection, opening it if needed. Queries of different nodes
// share this one stream and its buffers. TRV_OK means that the query was accepted for sending, not
// that it has left.
trv_int_t
trv_resolver_send_tcp_query(trv_resolver_t *r, trv_resolver_connection_t *rec,
                            u_char *query, u_short qlen)
{
    trv_buf_t *b;
    trv_int_t rc;
    trv_connection_t *c;
    trv_peer_connection_t pc;

    if (rec->tcp == NULL) {

        // The buffers are allocated at the first use of TCP and kept over reconnects. If the
        // storage cannot be had the header is freed and cleared too, so a later attempt starts
        // afresh.
        if (rec->read_buf == NULL) {
            rec->read_buf =
                (trv_buf_t *) trv_resolver_calloc(r, sizeof(trv_buf_t));
            if (rec->read_buf == NULL) {
                return TRV_ERROR;
            }

            rec->read_buf->start =
                (u_char *) trv_resolver_alloc(r, TRV_RESOLVER_TCP_RSIZE);
            if (rec->read_buf->start == NULL) {
                trv_free(rec->read_buf);
                rec->read_buf = NULL;
                return TRV_ERROR;
            }

            rec->read_buf->end = rec->read_buf->start + TRV_RESOLVER_TCP_RSIZE;
        }

        if (rec->write_buf == NULL) {
            rec->write_buf =
                (trv_buf_t *) trv_resolver_calloc(r, sizeof(trv_buf_t));
            if (rec->write_buf == NULL) {
                return TRV_ERROR;
            }

            rec->write_buf->start =
                (u_char *) trv_resolver_alloc(r, TRV_RESOLVER_TCP_WSIZE);
            if (rec->write_buf->start == NULL) {
                trv_free(rec->write_buf);
                rec->write_buf = NULL;
                return TRV_ERROR;
            }

            rec->write_buf->end =
                rec->write_buf->start + TRV_RESOLVER_TCP_WSIZE;
        }

        // A new connection starts with empty buffers: half a reply or half a query left from the
        // previous stream would shift the message boundaries.
        rec->read_buf->pos = rec->read_buf->start;
        rec->read_buf->last = rec->read_buf->start;
        rec->write_buf->pos = rec->write_buf->start;
        rec->write_buf->last = rec->write_buf->start;

        trv_memzero(&pc, sizeof(trv_peer_connection_t));

        pc.sockaddr = rec->sockaddr;
        pc.socklen = rec->socklen;
        pc.name = &rec->server;
        pc.get = trv_event_get_peer;
        pc.log = &rec->log;
        pc.log_error = TRV_ERROR_ERR;

        rc = trv_event_connect_peer(&pc);

        // TRV_AGAIN means that the connect is still in progress and counts as success; the query
        // waits in the buffer.
        if (rc != TRV_OK && rc != TRV_AGAIN) {
            return TRV_ERROR;
        }

        c = pc.connection;

        c->data = rec;
        c->read->handler = trv_resolver_tcp_read;
        c->read->resolver = 1;
        c->write->handler = trv_resolver_tcp_write;
        c->write->cancelable = 1;

        rec->tcp = c;
        rec->tcp_read_armed = 0;

        // Limits the connect at first. trv_resolver_tcp_send restarts the timer whenever bytes
        // leave, so afterwards it closes a connection that has sent nothing for tcp_timeout
        // seconds.
        trv_event_add_timer(c->write, (trv_msec_t) r->tcp_timeout * 1000);
    }

    b = rec->write_buf;

    // DNS over TCP puts a two-byte length, high byte first, before each message, hence the extra
    // 2. A query of 300 bytes takes 302 bytes of buffer and begins with 1 and 44, as 1 * 256 + 44
    // = 300.
    if ((size_t) (b->end - b->last) < 2 + (size_t) qlen) {
        trv_log_error(TRV_LOG_CRIT, &rec->log, 0, "buffer overflow");
        return TRV_ERROR;
    }

    *b->last++ = (u_char) (qlen >> 8);
    *b->last++ = (u_char) qlen;
    b->last = trv_cpymem(b->last, query, qlen);

    if (rec->tcp->write->ready) {
        return trv_resolver_tcp_send(r, rec);
    }

    /* the connect is in progress: the write handler sends it */

    return TRV_OK;
}

// Writes as much of the buffer as the socket takes and keeps the rest for the write event. On an
// error it closes the connection itself, so rec->tcp is null after TRV_ERROR.
static trv_int_t
trv_resolver_tcp_send(trv_resolver_t *r, trv_resolver_connection_t *rec)
{
    off_t sent;
    ssize_t n;
    trv_buf_t *b;
    trv_event_t *wev;
    trv_connection_t *c;

    c = rec->tcp;
    wev = c->write;
    b = rec->write_buf;
    sent = 0;

    while (wev->ready && b->pos < b->last) {
        n = c->send(c, b->pos, (size_t) (b->last - b->pos));

        if (n == TRV_AGAIN) {
            break;
        }

        if (n == TRV_ERROR) {
            goto failed;
        }

        b->pos += n;
        sent += n;
    }

    // Unsent bytes move to the front, which gives the freed room back to later queries; the space
    // check looks only at what lies behind last.
    if (b->pos != b->start) {
        b->last = trv_movemem(b->start, b->pos, (size_t) (b->last - b->pos));
        b->pos = b->start;
    }

    // Only real progress extends the time limit, so a stalled connection still runs into its
    // timeout.
    if (sent) {
        trv_event_add_timer(wev, (trv_msec_t) r->tcp_timeout * 1000);

        /*
         * Completion ports: the connection is up now, so the zero-byte
         * receive that reports answers can be posted.
         */

        if ((trv_event_flags & TRV_USE_IOCP_EVENT) && !rec->tcp_read_armed) {
            // The flag is per connection and keeps later sends from posting a second receive. It
            // is reset when a new connection is made.
            rec->tcp_read_armed = 1;

            if (trv_overlapped_wsarecv_arm(c, 0) == TRV_ERROR) {
                goto failed;
            }
        }
    }

    if (trv_handle_write_event(wev, 0) != TRV_OK) {
        goto failed;
    }

    return TRV_OK;

failed:

    trv_resolver_close_tcp(r, rec);

    return TRV_ERROR;
}

// Runs when the connect completes, when the socket can take more data, or when the timer fires. A
// timeout closes the connection without touching waiting lookups, which the resend timer carries
// on.
static void
trv_resolver_tcp_write(trv_event_t *wev)
{
    trv_connection_t *c;
    trv_resolver_connection_t *rec;

    c = (trv_connection_t *) wev->data;
    rec = (trv_resolver_connection_t *) c->data;

    if (wev->timedout) {
        trv_resolver_close_tcp(rec->resolver, rec);
        return;
    }

    (void) trv_resolver_tcp_send(rec->resolver, rec);
}

static void
trv_resolver_tcp_read(trv_event_t *rev)
{
    u_char *p;
    size_t size, qlen;
    ssize_t n;
    trv_buf_t *b;
    trv_uint_t closed;
    trv_resolver_t *r;
    trv_connection_t *c;
    trv_resolver_connection_t *rec;

    c = (trv_connection_t *) rev->data;
    rec = (trv_resolver_connection_t *) c->data;
    r = rec->resolver;
    b = rec->read_buf;

    // TCP delivers a stream, so one read may bring part of a reply or several of them. Bytes
    // collect in the buffer, and the inner loop takes out the complete messages.
    while (rev->ready) {
        n = c->recv(c, b->last, (size_t) (b->end - b->last));

        if (n == TRV_AGAIN) {
            break;
        }

        // A read of 0 bytes means that the server closed the stream, which is handled like an
        // error: the connection goes and the next TCP query opens a new one.
        if (n == TRV_ERROR || n == 0) {
            goto failed;
        }

        b->last += n;

        for (;;) {
            p = b->pos;
            size = (size_t) (b->last - p);

            if (size < 2) {
                break;
            }

            // Length bytes 0 and 30 announce 30 bytes, so nothing is processed until 32 are in the
            // buffer. A shorter remainder stays for the next read.
            qlen = ((size_t) p[0] << 8) + p[1];

            if (size < 2 + qlen) {
                break;
            }

            // The position moves past the message before it is processed; p still points at its
            // start.
            b->pos += 2 + qlen;

            r->reading = c;
            r->reading_closed = 0;

            trv_resolver_process_response(r, p + 2, qlen, 1);

            closed = r->reading_closed;
            r->reading = NULL;
            r->reading_closed = 0;

            // Processing closed this connection, so c and rev are no longer valid and the rest of
            // the buffer is given up with it.
            if (closed) {
                return;
            }
        }

        // An incomplete message is moved to the front so that its remaining bytes have room behind
        // it.
        if (b->pos != b->start) {
            b->last =
                trv_movemem(b->start, b->pos, (size_t) (b->last - b->pos));
            b->pos = b->start;
        }
    }

    if (trv_handle_read_event(rev, 0) != TRV_OK) {
        goto failed;
    }

    return;

failed:

    trv_resolver_close_tcp(r, rec);
}

// Closes a server's TCP connection and does nothing if there is none. The buffers stay for the
// next connection, and nodes are not informed. As with datagram sockets, a reader further up the
// stack is warned through reading_closed.
static void
trv_resolver_close_tcp(trv_resolver_t *r, trv_resolver_connection_t *rec)
{
    if (rec->tcp == NULL) {
        return;
    }

    if (rec->tcp == r->reading) {
        r->reading_closed = 1;
    }

    trv_close_connection(rec->tcp);

    rec->tcp = NULL;
}

// Appends the resolver's context to a log message, for example " while resolving, resolver: " and
// the server's name. It returns the end of what was written.
static u_char *
trv_resolver_log_error(trv_log_t *log, u_char *buf, size_t len)
{
    u_char *p;
    trv_resolver_connection_t *rec;

    p = buf;

    if (log->action) {
        p = trv_snprintf(buf, len, " while %s", log->action);
        // The remaining space shrinks by what was just written, so the second part cannot run past
        // the end of the buffer.
        len -= (size_t) (p - buf);
        buf = p;
    }

    rec = (trv_resolver_connection_t *) log->data;

    if (rec) {
        p = trv_snprintf(buf, len, ", resolver: %V", &rec->server);
    }

    return p;
}
