/*
 * Builds DNS queries as wire messages and turns received messages into results for waiting
 * lookups. A builder stores the message in the node; later trv_resolver_process_response checks
 * the header and question and passes the answer to the handler for the question's type. That
 * handler finds the node again by the name or address asked, and compares the identifier with the
 * stored query. A and SRV style answers are walked twice, first to validate and count, then to
 * copy. An answered node moves to its expire queue before its lookups continue, one by one.
 */
#include "trv_config.h"
#include "trv_core.h"
#include "trv_event.h"
#include "trv_resolver.h"
#include "trv_resolver_internal.h"

/*
 * The DNS message layer: building queries, and checking, matching and
 * applying answers.  Every answer is outside input: each read is bounded
 * by the message's end and every fault is logged once and ends the
 * processing of that message, leaving the lookups to a later answer, the
 * resend timer or their time-outs.
 */

#define TRV_RESOLVER_HDR_LEN 12
// The type and the class of a question, two bytes each.
#define TRV_RESOLVER_QS_LEN 4
// The part of a record after its owner name: type at offset 0, class at 2, TTL at 4 and data
// length at 8. The data follows at offset 10.
#define TRV_RESOLVER_AN_LEN 10

/* labels of at most 63 bytes, names of at most 255 bytes on the wire */
#define TRV_RESOLVER_MAX_LABEL 63
#define TRV_RESOLVER_MAX_NAME 255

/* labels and compression pointers followed in one name */
#define TRV_RESOLVER_MAX_STEPS 128

static_assert(TRV_RESOLVER_TCP_RSIZE == 2 + 65535,
              "a TCP frame holds a 2-byte length and the largest message");

static void trv_resolver_process_a(trv_resolver_t *r, u_char *buf, size_t n,
                                   trv_uint_t ident, trv_uint_t code,
                                   trv_uint_t qtype, trv_uint_t nan,
                                   trv_uint_t trunc, size_t ans);
static void trv_resolver_process_srv(trv_resolver_t *r, u_char *buf, size_t n,
                                     trv_uint_t ident, trv_uint_t code,
                                     trv_uint_t nan, trv_uint_t trunc,
                                     size_t ans);
static void trv_resolver_process_ptr(trv_resolver_t *r, u_char *buf, size_t n,
                                     trv_uint_t ident, trv_uint_t code,
                                     trv_uint_t nan, size_t ans);

// Reads byte by byte, so the pointer needs no alignment. The caller must have checked that both
// bytes lie inside the message.
static inline trv_uint_t
trv_resolver_get16(const u_char *p)
{
    return ((trv_uint_t) p[0] << 8) | p[1];
}

// Each byte is widened before its shift where it matters: a byte promoted to a plain int and
// shifted by 24 could run into the sign bit.
static inline uint32_t
trv_resolver_get32(const u_char *p)
{
    return ((uint32_t) p[0] << 24) | ((uint32_t) p[1] << 16) |
           ((uint32_t) p[2] << 8) | p[3];
}

/* ---- queries ---- */

static void
trv_resolver_put_header(u_char *p, u_short ident)
{
    // High byte first, the order in which trv_resolver_get16 reads the identifier back when an
    // answer is compared with the stored query.
    p[0] = (u_char) (ident >> 8);
    p[1] = (u_char) ident;

    /* recursion desired */
    p[2] = 1;
    p[3] = 0;

    /* one question */
    p[4] = 0;
    p[5] = 1;

    // The answer, authority and additional counts, two bytes each, are zero in a query.
    trv_memzero(p + 6, 6);
}

/*
 * Writes the labels of a name; TRV_DECLINED for a name that cannot be
 * asked for: empty, an empty label, a label over 63 bytes, or more than
 * 255 bytes on the wire.
 */
static trv_int_t
trv_resolver_put_name(u_char *p, trv_str_t *name)
{
    size_t len;
    u_char *s, *end, *dot;

    // The wire form is two bytes longer than the text: each dot becomes the length byte of the
    // label after it, and the first length byte and the closing zero are added. The longest text
    // accepted is therefore 253 bytes.
    if (name->len == 0 || name->len + 2 > TRV_RESOLVER_MAX_NAME) {
        return TRV_DECLINED;
    }

    s = name->data;
    end = s + name->len;

    // For example.com the loop writes 7, example, 3, com, and the zero follows after it: 13 bytes
    // for 11 characters.
    for (;;) {
        dot = trv_strlchr(s, end, '.');
        if (dot == NULL) {
            dot = end;
        }

        len = (size_t) (dot - s);

        // A leading dot or two dots in a row give a length of 0. The limit of 63 also keeps the
        // top two bits of the length byte clear, since both bits set would mark a compression
        // pointer.
        if (len == 0 || len > TRV_RESOLVER_MAX_LABEL) {
            return TRV_DECLINED;
        }

        *p++ = (u_char) len;
        p = trv_cpymem(p, s, len);

        if (dot == end) {
            break;
        }

        s = dot + 1;

        // A trailing dot is declined as well, so example.com. has to lose its last dot before it
        // gets here.
        if (s == end) {
            return TRV_DECLINED;
        }
    }

    *p = 0;

    return TRV_OK;
}

// Writes the four bytes that close a question. The caller provides the room and places them right
// after the name's zero byte.
static void
trv_resolver_put_qs(u_char *p, trv_uint_t type)
{
    p[0] = (u_char) (type >> 8);
    p[1] = (u_char) type;

    /* class IN */
    p[2] = 0;
    p[3] = 1;
}

// Builds one message, or two in a single block when both is set, and hands them to the node. The
// name is tested and the memory obtained before a field is assigned, so on TRV_DECLINED and
// TRV_ERROR the node is as it was.
static trv_int_t
trv_resolver_create_query(trv_resolver_t *r, trv_resolver_node_t *rn,
                          trv_str_t *name, trv_uint_t type, trv_uint_t both)
{
    size_t len;
    u_char *p;
    u_char probe[TRV_RESOLVER_MAX_NAME + 1];

    // Encoding into a stack buffer first means that a bad name costs no allocation and needs no
    // clean-up. Its 256 bytes hold the longest name that trv_resolver_put_name accepts.
    if (trv_resolver_put_name(probe, name) != TRV_OK) {
        return TRV_DECLINED;
    }

    // For example.com this is 12 + 13 + 4 = 29 bytes.
    len = TRV_RESOLVER_HDR_LEN + name->len + 2 + TRV_RESOLVER_QS_LEN;

    // For two families the block is twice as long: 58 bytes for example.com, with the AAAA message
    // at offset 29. query6 points into this block or equals query and is never a block of its own,
    // so only query may be freed.
    p = (u_char *) trv_resolver_alloc(r, both ? 2 * len : len);
    if (p == NULL) {
        return TRV_ERROR;
    }

    rn->qlen = (u_short) len;
    rn->query = p;

    trv_resolver_put_header(p, trv_resolver_ident());
    trv_memcpy(p + TRV_RESOLVER_HDR_LEN, probe, name->len + 2);
    trv_resolver_put_qs(p + TRV_RESOLVER_HDR_LEN + name->len + 2, type);

    if (type == TRV_RESOLVE_AAAA) {
        /* only IPv6 is asked: the one message is the AAAA one */
        rn->query6 = p;

    } else if (both) {
        rn->query6 = p + len;
        trv_memcpy(rn->query6, p, len);

        // The copy keeps the question name; its header and type are written over. The AAAA message
        // needs its own identifier, because trv_resolver_process_a compares an answer with the
        // query of its own family.
        trv_resolver_put_header(rn->query6, trv_resolver_ident());
        trv_resolver_put_qs(rn->query6 + len - TRV_RESOLVER_QS_LEN,
                            TRV_RESOLVE_AAAA);

    } else {
        rn->query6 = NULL;
    }

    return TRV_OK;
}

// Asks for A, with AAAA beside it when ipv6 is set too. With ipv4 clear the only question is AAAA,
// and query and query6 are then the same message.
trv_int_t
trv_resolver_create_name_query(trv_resolver_t *r, trv_resolver_node_t *rn,
                               trv_str_t *name)
{
    if (r->ipv4) {
        return trv_resolver_create_query(r, rn, name, TRV_RESOLVE_A, r->ipv6);
    }

    return trv_resolver_create_query(r, rn, name, TRV_RESOLVE_AAAA, 0);
}

// An SRV name takes a single message whatever address families are enabled, so query6 ends up
// NULL.
trv_int_t
trv_resolver_create_srv_query(trv_resolver_t *r, trv_resolver_node_t *rn,
                              trv_str_t *name)
{
    return trv_resolver_create_query(r, rn, name, TRV_RESOLVE_SRV, 0);
}

// Builds the PTR question for an address, its last part first. The labels are generated here with
// known lengths, so unlike the name builders this one never returns TRV_DECLINED. A family other
// than AF_INET6 is read as IPv4.
trv_int_t
trv_resolver_create_addr_query(trv_resolver_t *r, trv_resolver_node_t *rn,
                               trv_resolver_addr_t *addr)
{
    size_t len;
    u_char *p, *d;
    trv_int_t n;
    in_addr_t inaddr;
    struct sockaddr_in *sin;
    struct sockaddr_in6 *sin6;

    static const u_char hex[] = "0123456789abcdef";

    // 32 labels of one hex digit take 64 bytes. The dotted suffix has as many characters as its
    // wire form has bytes, 10, which makes 12 + 64 + 10 + 4 = 90 in all.
    if (addr->sockaddr->sa_family == AF_INET6) {
        len = TRV_RESOLVER_HDR_LEN + 64 + sizeof(".ip6.arpa.") - 1 +
              TRV_RESOLVER_QS_LEN;

    } else {
        // Sized for the longest address. Each dot before a label stands for its length byte and
        // the last dot for the closing zero, so the 30 characters match 30 wire bytes and the
        // block has 46.
        len = TRV_RESOLVER_HDR_LEN + sizeof(".255.255.255.255.in-addr.arpa.") -
              1 + TRV_RESOLVER_QS_LEN;
    }

    p = (u_char *) trv_resolver_alloc(r, len);
    if (p == NULL) {
        return TRV_ERROR;
    }

    rn->query = p;
    rn->query6 = NULL;

    trv_resolver_put_header(p, trv_resolver_ident());

    d = p + TRV_RESOLVER_HDR_LEN;

    if (addr->sockaddr->sa_family == AF_INET6) {
        sin6 = (struct sockaddr_in6 *) addr->sockaddr;

        // Each byte gives two labels, the low nibble first: a last byte of 0x1f starts the name
        // with the labels f and 1.
        for (n = 15; n >= 0; n--) {
            *d++ = 1;
            *d++ = hex[sin6->sin6_addr.s6_addr[n] & 0xf];
            *d++ = 1;
            *d++ = hex[sin6->sin6_addr.s6_addr[n] >> 4];
        }

        // The count of 10 includes the zero byte that ends the name.
        d = trv_cpymem(d, "\3ip6\4arpa\0", 10);

    } else {
        sin = (struct sockaddr_in *) addr->sockaddr;
        inaddr = ntohl(sin->sin_addr.s_addr);

        // The length byte is reserved first and filled in once trv_sprintf has shown where the
        // digits end.
        for (n = 0; n < 32; n += 8) {
            u_char *l = d++;
            d = trv_sprintf(d, "%ud", (inaddr >> n) & 0xff);
            *l = (u_char) (d - l - 1);
        }

        d = trv_cpymem(d, "\7in-addr\4arpa\0", 14);
    }

    trv_resolver_put_qs(d, TRV_RESOLVE_PTR);
    d += TRV_RESOLVER_QS_LEN;

    rn->qlen = (u_short) (d - p);

    return TRV_OK;
}

/* ---- names in answers ---- */

trv_int_t
trv_resolver_copy(trv_resolver_t *r, trv_str_t *name, u_char *buf, u_char *src,
                  u_char *last)
{
    // Expands a name in two passes: the first follows labels and pointers under bounds checks and
    // adds up the length, the second copies. The result is dotted, in lower case and without a
    // final dot, in memory that the caller frees. With a NULL name only the check is made. On
    // TRV_ERROR nothing stays allocated and the name is not written.
    size_t len;
    u_char *p, *dst;
    trv_uint_t i, c;

    p = src;
    len = 0;

    // The step limit is what ends a circular name: a pointer c0 0c placed at offset 12 leads to
    // itself, uses up all 128 steps and fails.
    for (i = 0; i < TRV_RESOLVER_MAX_STEPS; i++) {

        if (p >= last) {
            goto out;
        }

        c = *p;

        if (c == 0) {
            goto done;
        }

        // Both top bits set mean a pointer, and the other 14 bits are an offset from the start of
        // the message: c0 0c leads to offset 12, right behind the header. The target may lie past
        // the end; the test at the top of the loop then catches it.
        if (c >= 0xc0) {
            if (p + 1 >= last) {
                goto out;
            }

            p = buf + (((c & 0x3f) << 8) | p[1]);
            continue;
        }

        // Values from 0x40 to 0xbf get here. They are neither a plain label length nor a pointer.
        if (c & 0xc0) {
            trv_log_error(r->log_level, r->log, 0,
                          "invalid label type in DNS response");
            return TRV_ERROR;
        }

        // The length byte counts as well, because a dot is written for each label: example.com
        // adds up to 8 + 4 = 12, one more than the final length.
        len += 1 + c;
        p += 1 + c;
    }

    trv_log_error(r->log_level, r->log, 0,
                  "compression pointers loop in DNS response");
    return TRV_ERROR;

out:

    trv_log_error(r->log_level, r->log, 0, "name is out of DNS response");
    return TRV_ERROR;

done:

    if (name == NULL) {
        return TRV_OK;
    }

    /* an empty name is given a byte of its own, never a null pointer */

    dst = (u_char *) trv_resolver_alloc(r, len ? len : 1);
    if (dst == NULL) {
        return TRV_ERROR;
    }

    name->data = dst;
    name->len = 0;

    if (len == 0) {
        return TRV_OK;
    }

    /* the path was checked above: it ends at a zero byte inside the message */

    p = src;

    // Takes the same path as the first pass, so it fills exactly the len bytes allocated, the dot
    // after the last label included.
    for (;;) {
        c = *p;

        if (c == 0) {
            break;
        }

        if (c >= 0xc0) {
            p = buf + (((c & 0x3f) << 8) | p[1]);
            continue;
        }

        p++;

        // Lower case lets the name serve as a lookup key whatever case the server sent.
        trv_strlow(dst, p, c);
        dst += c;
        *dst++ = '.';

        p += c;
    }

    // Leaves out the dot written after the last label.
    name->len = len - 1;

    return TRV_OK;
}

// Orders by rising priority value; weight plays no part. Both values have 16 bits, so their signed
// difference cannot overflow.
trv_int_t
trv_resolver_cmp_srvs(const void *one, const void *two)
{
    const trv_resolver_srv_t *first, *second;

    first = (const trv_resolver_srv_t *) one;
    second = (const trv_resolver_srv_t *) two;

    return (trv_int_t) first->priority - (trv_int_t) second->priority;
}

/* ---- answers ---- */

void
trv_resolver_process_response(trv_resolver_t *r, u_char *buf, size_t n,
                              trv_uint_t tcp)
{
    // Takes one whole message that starts at the identifier, so a TCP caller passes it without the
    // length prefix. Nothing is returned: the transport is not told whether the message was used
    // or dropped.
    char *err;
    size_t i;
    trv_uint_t ident, flags, code, nqs, nan, qtype, qclass, k;
    trv_queue_t *q;
    trv_resolver_node_t *rn;

    if (n < TRV_RESOLVER_HDR_LEN) {
        err = (char *) "short DNS response";
        goto done;
    }

    ident = trv_resolver_get16(buf);
    flags = trv_resolver_get16(buf + 2);
    nqs = trv_resolver_get16(buf + 4);
    nan = trv_resolver_get16(buf + 6);

    // The mask keeps the response bit, the opcode and bits 4 to 6, of which only the response bit
    // may be set: 0x8180 passes, while 0x0100, a query, does not. A truncated message is refused
    // over TCP, since there is no further transport to retry on.
    if ((flags & 0xf870) != 0x8000 || (tcp && (flags & 0x0200))) {
        trv_log_error(r->log_level, r->log, 0,
                      "invalid %s DNS response %ui fl:%04Xi",
                      tcp ? "TCP" : "UDP", ident, flags);
        return;
    }

    code = flags & 0xf;

    // A server that could not parse the query may leave the question out, so the name is searched
    // for by identifier among the address queries awaiting resend. The search only serves the log
    // line and changes no node. The limit of 100 nodes bounds the work that one message can cause.
    if (code == TRV_RESOLVE_FORMERR) {

        for (q = trv_queue_head(&r->name_resend_queue), k = 0;
             q != trv_queue_sentinel(&r->name_resend_queue) && k < 100;
             q = trv_queue_next(q), k++) {
            rn = trv_queue_data(q, trv_resolver_node_t, queue);

            if ((rn->query && trv_resolver_get16(rn->query) == ident) ||
                (rn->query6 && trv_resolver_get16(rn->query6) == ident)) {
                trv_log_error(r->log_level, r->log, 0,
                              "DNS error (%ui: %s), query id:%ui, "
                              "name:\"%*s\"",
                              code, trv_resolver_strerror((trv_int_t) code),
                              ident, (size_t) rn->nlen, rn->name);
                return;
            }
        }

        goto dns_error;
    }

    // Unknown codes end in the log. SERVFAIL, NXDOMAIN, NOTIMP and REFUSED go on, because they
    // must reach the lookups of the question they belong to.
    if (code > TRV_RESOLVE_REFUSED) {
        goto dns_error;
    }

    if (nqs != 1) {
        err = (char *) "invalid number of questions in DNS response";
        goto done;
    }

    if (n == TRV_RESOLVER_HDR_LEN) {
        err = (char *) "short DNS response";
        goto done;
    }

    /* the question name: plain labels ending inside the message */

    for (i = TRV_RESOLVER_HDR_LEN; i < n; i += 1 + (size_t) buf[i]) {
        if (buf[i] & 0xc0) {
            err = (char *) "unexpected compression pointer in DNS response";
            goto done;
        }

        // For example.com the length bytes sit at offsets 12 and 20 and the closing zero at 24.
        if (buf[i] == 0) {
            goto found;
        }
    }

    err = (char *) "short DNS response";
    goto done;

found:

    // The increment happens whether or not the test holds, and it moves i past the zero byte to
    // the type. A zero at offset 12 itself would be the root name.
    if (i++ == TRV_RESOLVER_HDR_LEN) {
        err = (char *) "zero-length domain name in DNS response";
        goto done;
    }

    // A lower bound only: a record needs an owner of at least 2 bytes and its 10 fixed bytes. With
    // i at 25 and two answers, the message must have at least 25 + 4 + 24 = 53 bytes. The handlers
    // check the actual record lengths.
    if (i + TRV_RESOLVER_QS_LEN + nan * (2 + TRV_RESOLVER_AN_LEN) > n) {
        err = (char *) "short DNS response";
        goto done;
    }

    qtype = trv_resolver_get16(buf + i);
    qclass = trv_resolver_get16(buf + i + 2);

    if (qclass != 1) {
        trv_log_error(r->log_level, r->log, 0,
                      "unknown query class %ui in DNS response", qclass);
        return;
    }

    i += TRV_RESOLVER_QS_LEN;

    // The type is that of the echoed question, and i is now the offset of the first answer record.
    // The handlers compare the types of the records with it themselves.
    switch (qtype) {

    case TRV_RESOLVE_A:
    case TRV_RESOLVE_AAAA:
        trv_resolver_process_a(r, buf, n, ident, code, qtype, nan,
                               flags & 0x0200 ? 1 : 0, i);
        break;

    case TRV_RESOLVE_SRV:
        trv_resolver_process_srv(r, buf, n, ident, code, nan,
                                 flags & 0x0200 ? 1 : 0, i);
        break;

    case TRV_RESOLVE_PTR:
        trv_resolver_process_ptr(r, buf, n, ident, code, nan, i);
        break;

    default:
        trv_log_error(r->log_level, r->log, 0,
                      "unknown query type %ui in DNS response", qtype);
        return;
    }

    return;

dns_error:

    trv_log_error(r->log_level, r->log, 0, "DNS error (%ui: %s), query id:%ui",
                  code, trv_resolver_strerror((trv_int_t) code), ident);
    return;

done:

    trv_log_error(r->log_level, r->log, 0, "%s", err);
}

/*
 * Skips the owner name of a record and checks its fixed part: the offset
 * of the fixed part, or 0 after logging.
 */
static size_t
trv_resolver_skip_owner(trv_resolver_t *r, u_char *buf, size_t n, size_t i,
                        const char *invalid)
{
    // Pointers are not followed, since only the position after the name matters: a pointer takes
    // two bytes and ends the name. 0 can stand for failure because records start behind the
    // 12-byte header.
    size_t start;

    start = i;

    for (;;) {
        if (i >= n) {
            goto short_response;
        }

        if (buf[i] >= 0xc0) {
            i += 2;
            break;
        }

        if (buf[i] == 0) {
            // A zero as the very first byte is an empty owner, refused with the caller's text.
            // After at least one label it closes the name.
            if (i == start) {
                trv_log_error(r->log_level, r->log, 0, "%s", invalid);
                return 0;
            }

            i++;
            break;
        }

        i += 1 + (size_t) buf[i];
    }

    // Once this holds, the caller may read type, class, TTL and data length without further tests.
    // The record's data is not covered.
    if (i + TRV_RESOLVER_AN_LEN > n) {
        goto short_response;
    }

    return i;

short_response:

    trv_log_error(r->log_level, r->log, 0, "short DNS response");
    return 0;
}

/* the owner name of a record checked already: where its fixed part starts */
static size_t
trv_resolver_skip_checked(u_char *buf, size_t i)
{
    // There is no bounds test here, so this may only walk offsets that trv_resolver_skip_owner
    // accepted in the first pass over the same message.
    for (;;) {
        if (buf[i] >= 0xc0) {
            return i + 2;
        }

        if (buf[i] == 0) {
            return i + 1;
        }

        i += 1 + (size_t) buf[i];
    }
}

/* ends every lookup on a node with an error and drops the node */
static void
trv_resolver_fail_node(trv_resolver_t *r, trv_rbtree_t *tree,
                       trv_resolver_node_t *rn, trv_uint_t code)
{
    // The tree must be the one the node is linked in. The node is freed on return, so a caller
    // must not touch it afterwards.
    trv_resolver_ctx_t *ctx;

    trv_queue_remove(&rn->queue);
    trv_rbtree_delete(tree, &rn->node);

    /* the node is out of the tree: a handler's new lookup asks again */

    trv_resolver_free_queries(r, rn);

    /*
     * The lookups leave the list one at a time, each just before its
     * handler runs: a handler may end lookups that still wait here, and
     * those unlink themselves from the list.
     */

    while ((ctx = rn->waiting)) {
        rn->waiting = ctx->next;
        ctx->next = NULL;

        ctx->state = (trv_int_t) code;
        // An error is not given a TTL from the message, so without a configured validity the
        // handlers are told 10 seconds.
        ctx->valid = trv_time() + (r->valid ? r->valid : 10);

        ctx->handler(ctx);
    }

    trv_resolver_free_node(r, rn);
}

/* a truncated answer: the family asks again over TCP */
static void
trv_resolver_retry_tcp(trv_resolver_t *r, trv_rbtree_t *tree,
                       trv_queue_t *resend_queue, trv_resolver_node_t *rn,
                       trv_uint_t six)
{
    trv_resolver_connection_t *rec;

    trv_queue_remove(&rn->queue);

    // With no lookup left to serve, the node is dropped instead of being asked again.
    if (rn->waiting == NULL) {
        trv_rbtree_delete(tree, &rn->node);
        trv_resolver_free_node(r, rn);
        return;
    }

    // The mark is kept for each family: a truncated A answer moves only the A question to TCP.
    // From then on another truncated answer for that family is ignored by its handler.
    if (six) {
        rn->tcp6 = 1;
    } else {
        rn->tcp = 1;
    }

    rec = ((trv_resolver_connection_t *) r->connections.elts) +
          rn->last_connection;

    (void) trv_resolver_send_tcp_query(r, rec, six ? rn->query6 : rn->query,
                                       rn->qlen);

    // The deadline is set whether or not the send worked, so a failed send is left to the resend
    // timer.
    rn->expire = trv_time() + r->resend_timeout;

    trv_queue_insert_head(resend_queue, &rn->queue);
}

/*
 * An alias answer: kept, and the waiting lookups follow it.  TRV_ERROR when
 * the target cannot be read: nothing is changed, and the caller drops the
 * message.
 */
static trv_int_t
trv_resolver_follow_cname(trv_resolver_t *r, trv_resolver_node_t *rn,
                          trv_queue_t *expire_queue, u_char *buf, size_t n,
                          size_t cname)
{
    trv_str_t name;
    trv_resolver_ctx_t *ctx;

    if (trv_resolver_copy(r, &name, buf, buf + cname, buf + n) != TRV_OK) {
        return TRV_ERROR;
    }

    // The node owns the copied target from here on.
    rn->u.cname = name.data;
    rn->cnlen = (u_short) name.len;

    /* an empty target still owns its byte; it is asked for as no name */
    if (name.len == 0) {
        trv_free(name.data);
        rn->u.cname = NULL;
    }

    trv_queue_remove(&rn->queue);

    // A configured validity overrides the TTL: with r->valid at 30, an alias with a TTL of 300 is
    // still held valid for 30 seconds.
    rn->valid = trv_time() + (r->valid ? r->valid : (time_t) rn->ttl);
    rn->expire = trv_time() + r->expire;

    trv_queue_insert_head(expire_queue, &rn->queue);

    trv_resolver_free_queries(r, rn);

    ctx = rn->waiting;

    // With no lookup waiting, the alias is just kept in the cache.
    if (ctx == NULL) {
        return TRV_OK;
    }

    // The counter of the first lookup stands for the whole list. Starting from 0 it passes at 0 to
    // 49, so 50 aliases are followed and the next one ends the lookups with NXDOMAIN. This stops
    // aliases that lead back to each other.
    if (ctx->recursion++ >= TRV_RESOLVER_MAX_RECURSION) {

        /* one at a time, as in trv_resolver_fail_node() */

        while ((ctx = rn->waiting)) {
            rn->waiting = ctx->next;
            ctx->next = NULL;

            ctx->state = TRV_RESOLVE_NXDOMAIN;

            ctx->handler(ctx);
        }

        return TRV_OK;
    }

    // The whole list is detached first, because the restart puts these lookups to work on another
    // name.
    rn->waiting = NULL;

    // Rebuilt from the node, since the block behind name.data has been freed if the target was
    // empty.
    name.len = rn->cnlen;
    name.data = rn->cnlen ? rn->u.cname : (u_char *) "";

    (void) trv_resolver_restart_name(r, ctx, &name);

    return TRV_OK;
}

/* both families are answered and at least one has addresses */
static void
trv_resolver_deliver(trv_resolver_t *r, trv_resolver_node_t *rn)
{
    time_t valid;
    in_addr_t addr;
    trv_uint_t naddrs, naddrs6;
    trv_resolver_ctx_t *ctx;
    trv_resolver_addr_t *addrs;

    naddrs = rn->naddrs;
    naddrs6 = rn->naddrs6;

    // A single IPv4 address needs no array, as it fits the sockaddr inside each lookup. Any other
    // result does, even a single IPv6 address, because that built-in sockaddr holds IPv4 only.
    if (naddrs == 1 && naddrs6 == 0) {
        addrs = NULL;

    } else {
        addrs = trv_resolver_export(r, rn, 0);
        if (addrs == NULL) {
            return;
        }
    }

    trv_queue_remove(&rn->queue);

    rn->valid = trv_time() + (r->valid ? r->valid : (time_t) rn->ttl);
    rn->expire = trv_time() + r->expire;

    trv_queue_insert_head(&r->name_expire_queue, &rn->queue);

    // Read before the first handler runs, so that each lookup is given the same values. addr has a
    // meaning only in the case of one IPv4 address.
    valid = rn->valid;
    addr = rn->u.addr;

    trv_resolver_free_queries(r, rn);

    /* one at a time, as in trv_resolver_fail_node() */

    while ((ctx = rn->waiting)) {
        rn->waiting = ctx->next;
        ctx->next = NULL;

        ctx->state = TRV_OK;
        ctx->valid = valid;
        ctx->naddrs = naddrs + naddrs6;

        // The lookup points at its own members here, so this result lives as long as the lookup
        // does.
        if (addrs == NULL) {
            ctx->addrs = &ctx->addr;
            ctx->addr.sockaddr = (struct sockaddr *) &ctx->sin;
            ctx->addr.socklen = sizeof(struct sockaddr_in);
            trv_memzero(&ctx->sin, sizeof(struct sockaddr_in));
            ctx->sin.sin_family = AF_INET;
            ctx->sin.sin_addr.s_addr = addr;

        } else {
            ctx->addrs = addrs;
        }

        ctx->handler(ctx);
    }

    // One array serves all these lookups and is freed after the last handler, so a handler has to
    // copy the addresses it wants to keep.
    if (addrs) {
        trv_free(addrs);
    }
}

// Handles the answer for one address family; qtype selects the half of the node it fills. A half
// holds TRV_RESOLVER_PENDING until it is answered and its address count afterwards. The first of
// two answers is only stored, and the second decides: deliver if either half has addresses,
// otherwise follow an alias or fail. ans is the offset of the first record.
static void
trv_resolver_process_a(trv_resolver_t *r, u_char *buf, size_t n,
                       trv_uint_t ident, trv_uint_t code, trv_uint_t qtype,
                       trv_uint_t nan, trv_uint_t trunc, size_t ans)
{
    size_t i, cname, len;
    uint32_t hash, ttl;
    trv_str_t name;
    trv_uint_t a, type, qident, naddrs, j, six, other;
    in_addr_t *addrs;
    struct in6_addr *addrs6;
    trv_resolver_node_t *rn;

    if (trv_resolver_copy(r, &name, buf, buf + TRV_RESOLVER_HDR_LEN, buf + n) !=
        TRV_OK) {
        return;
    }

    hash = trv_crc32_short(name.data, name.len);

    rn = trv_resolver_lookup_name(r, &name, hash);

    six = (qtype == TRV_RESOLVE_AAAA);

    // The family must have been asked and still be open. A duplicate of an answer already taken
    // finds a count in place of TRV_RESOLVER_PENDING and is dropped here.
    if (rn == NULL ||
        (six ? (rn->query6 == NULL || rn->naddrs6 != TRV_RESOLVER_PENDING)
             : (rn->query == NULL || rn->naddrs != TRV_RESOLVER_PENDING))) {
        trv_log_error(r->log_level, r->log, 0, "unexpected DNS response for %V",
                      &name);
        trv_free(name.data);
        return;
    }

    // This family has already moved to TCP, so one more truncated answer brings nothing new and is
    // dropped without a log line.
    if (trunc && (six ? rn->tcp6 : rn->tcp)) {
        trv_free(name.data);
        return;
    }

    qident = trv_resolver_get16(six ? rn->query6 : rn->query);

    // A mismatch leaves the node untouched, and it goes on waiting for the answer to its own
    // query.
    if (ident != qident) {
        trv_log_error(r->log_level, r->log, 0,
                      "wrong ident %ui in DNS response for %V, expect %ui",
                      ident, &name, qident);
        trv_free(name.data);
        return;
    }

    trv_free(name.data);

    if (trunc) {
        trv_resolver_retry_tcp(r, &r->name_rbtree, &r->name_resend_queue, rn,
                               six);
        return;
    }

    // An error for either family fails the whole lookup, in whichever order the answers come: a
    // SERVFAIL stored for AAAA also overrides a good A answer that follows it.
    if (code == 0 && rn->code) {
        code = rn->code;
    }

    // The state of the other half: still pending, answered with 0 addresses, or an address count.
    other = six ? rn->naddrs : rn->naddrs6;

    if (code) {

        if (six) {
            rn->naddrs6 = 0;
        } else {
            rn->naddrs = 0;
        }

        // The error is stored until the other family has answered, and the lookups keep waiting.
        if (other == TRV_RESOLVER_PENDING) {
            rn->code = (u_char) code;
            return;
        }

        trv_resolver_fail_node(r, &r->name_rbtree, rn, code);
        return;
    }

    if (nan == 0) {
        goto no_addresses;
    }

    i = ans;
    naddrs = 0;
    // 0 stands for no CNAME, as record data cannot start inside the header.
    cname = 0;

    // The first pass checks and counts. Apart from the TTL it changes nothing in the node, so each
    // return from this loop leaves the family pending.
    for (a = 0; a < nan; a++) {

        i = trv_resolver_skip_owner(r, buf, n, i,
                                    "invalid name in DNS response");
        if (i == 0) {
            return;
        }

        type = trv_resolver_get16(buf + i);

        if (trv_resolver_get16(buf + i + 2) != 1) {
            trv_log_error(r->log_level, r->log, 0,
                          "unexpected RR class %ui in DNS response",
                          trv_resolver_get16(buf + i + 2));
            return;
        }

        ttl = trv_resolver_get32(buf + i + 4);
        // A TTL with the top bit set counts as 0: 0x80000001 becomes 0 and not some 68 years.
        if (ttl & 0x80000000) {
            ttl = 0;
        }

        // The node keeps the smallest TTL it meets, aliases included, as the result is no fresher
        // than its shortest-lived record: 300 and 60 give 60.
        if (ttl < rn->ttl) {
            rn->ttl = ttl;
        }

        len = trv_resolver_get16(buf + i + 8);

        i += TRV_RESOLVER_AN_LEN;

        switch (type) {

        case TRV_RESOLVE_A:
            if (qtype != TRV_RESOLVE_A) {
                trv_log_error(r->log_level, r->log, 0,
                              "unexpected A record in DNS response");
                return;
            }

            if (len != 4) {
                trv_log_error(r->log_level, r->log, 0,
                              "invalid A record in DNS response");
                return;
            }

            // The length field alone proves nothing about the message: trv_resolver_skip_owner has
            // checked the ten fixed bytes but not the data behind them.
            if (i + 4 > n) {
                trv_log_error(r->log_level, r->log, 0, "short DNS response");
                return;
            }

            naddrs++;
            break;

        case TRV_RESOLVE_AAAA:
            if (qtype != TRV_RESOLVE_AAAA) {
                trv_log_error(r->log_level, r->log, 0,
                              "unexpected AAAA record in DNS response");
                return;
            }

            if (len != 16) {
                trv_log_error(r->log_level, r->log, 0,
                              "invalid AAAA record in DNS response");
                return;
            }

            if (i + 16 > n) {
                trv_log_error(r->log_level, r->log, 0, "short DNS response");
                return;
            }

            naddrs++;
            break;

        case TRV_RESOLVE_CNAME:
            // Only the offset is kept, and a later CNAME replaces an earlier one. It is used only
            // if neither family has an address.
            cname = i;
            break;

        case TRV_RESOLVE_DNAME:
            // Passed over without a log line, as servers add a CNAME derived from it for the name
            // asked.
            break;

        default:
            trv_log_error(r->log_level, r->log, 0,
                          "unexpected RR type %ui in DNS response", type);
        }

        // A false length may carry i past the end. For a record in the middle, the next call of
        // trv_resolver_skip_owner notices; after the last one, i is not read again.
        i += len;
    }

    if (naddrs) {

        addrs = NULL;
        addrs6 = NULL;

        // A single address is kept inside the node and only two or more get an array, so the count
        // must be looked at before the unions are read. The memory is obtained before the node
        // changes, which leaves the family pending if there is none.
        if (naddrs > 1) {
            if (six) {
                addrs6 = (struct in6_addr *) trv_resolver_alloc(
                    r, naddrs * sizeof(struct in6_addr));
                if (addrs6 == NULL) {
                    return;
                }

            } else {
                addrs = (in_addr_t *) trv_resolver_alloc(
                    r, naddrs * sizeof(in_addr_t));
                if (addrs == NULL) {
                    return;
                }
            }
        }

        // The count fits the 16-bit field and cannot be mistaken for TRV_RESOLVER_PENDING: an A
        // record takes at least 2 + 10 + 4 = 16 bytes, so a message of 65535 bytes holds fewer
        // than 4096.
        if (six) {
            rn->naddrs6 = (u_short) naddrs;

            if (naddrs > 1) {
                rn->u6.addrs6 = addrs6;
            } else {
                addrs6 = &rn->u6.addr6;
            }

        } else {
            rn->naddrs = (u_short) naddrs;

            if (naddrs > 1) {
                rn->u.addrs = addrs;
            } else {
                addrs = &rn->u.addr;
            }
        }

        /* the records were checked above */

        i = ans;
        j = 0;

        // The second pass steps through the same offsets. The first one refused addresses of the
        // other family, so only one of the two arrays is written and j ends at naddrs.
        for (a = 0; a < nan; a++) {
            i = trv_resolver_skip_checked(buf, i);

            type = trv_resolver_get16(buf + i);
            len = trv_resolver_get16(buf + i + 8);

            i += TRV_RESOLVER_AN_LEN;

            if (type == TRV_RESOLVE_A) {
                trv_memcpy(&addrs[j++], buf + i, 4);

            } else if (type == TRV_RESOLVE_AAAA) {
                trv_memcpy(addrs6[j++].s6_addr, buf + i, 16);
            }

            i += len;
        }

        // The addresses stay in the node until the other family has answered too.
        if (other == TRV_RESOLVER_PENDING) {
            return;
        }

        trv_resolver_deliver(r, rn);
        return;
    }

    /* records, but no address among them */

    if (six) {
        rn->naddrs6 = 0;
    } else {
        rn->naddrs = 0;
    }

    // An alias found in this first answer is not kept. If the other family has no address either,
    // the alias is taken from that second answer.
    if (other == TRV_RESOLVER_PENDING) {
        if (cname == 0) {
            trv_log_error(r->log_level, r->log, 0,
                          "no A or CNAME types in DNS response");
        }

        return;
    }

    // The addresses of the other family are enough for the lookups.
    if (other) {
        trv_resolver_deliver(r, rn);
        return;
    }

    if (cname) {
        if (trv_resolver_follow_cname(r, rn, &r->name_expire_queue, buf, n,
                                      cname) != TRV_OK) {
            /* the message is dropped: this family is still pending */

            if (six) {
                rn->naddrs6 = TRV_RESOLVER_PENDING;
            } else {
                rn->naddrs = TRV_RESOLVER_PENDING;
            }
        }

        return;
    }

    trv_log_error(r->log_level, r->log, 0,
                  "no A or CNAME types in DNS response");

    /*
     * Nothing usable: this family is asked again by the resend timer,
     * rather than leaving lookups without a time-out waiting for ever.
     */

    if (six) {
        rn->naddrs6 = TRV_RESOLVER_PENDING;
    } else {
        rn->naddrs = TRV_RESOLVER_PENDING;
    }

    return;

no_addresses:

    // An empty answer without an error settles this family with no addresses.
    if (six) {
        rn->naddrs6 = 0;
    } else {
        rn->naddrs = 0;
    }

    if (other == TRV_RESOLVER_PENDING) {
        return;
    }

    if (other) {
        trv_resolver_deliver(r, rn);
        return;
    }

    // Neither family has an address. The lookups see NXDOMAIN even though the server reported no
    // error.
    trv_resolver_fail_node(r, &r->name_rbtree, rn, TRV_RESOLVE_NXDOMAIN);
}

static void
trv_resolver_sort_srvs(trv_resolver_srv_t *srvs, trv_uint_t n)
{
    trv_uint_t i, j;
    trv_resolver_srv_t t;

    /* insertion sort: records of equal priority keep the answer's order */

    for (i = 1; i < n; i++) {
        t = srvs[i];

        // The strict comparison stops at an equal priority: 20, 10, 10 becomes 10, 10, 20 with the
        // two tens in their first order.
        for (j = i; j > 0 && trv_resolver_cmp_srvs(&srvs[j - 1], &t) > 0; j--) {
            srvs[j] = srvs[j - 1];
        }

        srvs[j] = t;
    }
}

// Follows the course of trv_resolver_process_a with one question for each node, so naddrs is
// merely a mark here: TRV_RESOLVER_PENDING while the question is open, 0 once it is settled. On
// success the records are cached in order of priority and each waiting lookup goes on to
// trv_resolver_resolve_srv_names, not straight to its handler.
static void
trv_resolver_process_srv(trv_resolver_t *r, u_char *buf, size_t n,
                         trv_uint_t ident, trv_uint_t code, trv_uint_t nan,
                         trv_uint_t trunc, size_t ans)
{
    size_t i, cname, len;
    uint32_t hash, ttl;
    trv_str_t name;
    trv_uint_t a, type, qident, nsrvs, j, weight;
    trv_resolver_srv_t *srvs;
    trv_resolver_node_t *rn;
    trv_resolver_ctx_t *ctx;

    if (trv_resolver_copy(r, &name, buf, buf + TRV_RESOLVER_HDR_LEN, buf + n) !=
        TRV_OK) {
        return;
    }

    hash = trv_crc32_short(name.data, name.len);

    rn = trv_resolver_lookup_srv(r, &name, hash);

    if (rn == NULL || rn->query == NULL || rn->naddrs != TRV_RESOLVER_PENDING) {
        trv_log_error(r->log_level, r->log, 0, "unexpected DNS response for %V",
                      &name);
        trv_free(name.data);
        return;
    }

    if (trunc && rn->tcp) {
        trv_free(name.data);
        return;
    }

    qident = trv_resolver_get16(rn->query);

    if (ident != qident) {
        trv_log_error(r->log_level, r->log, 0,
                      "wrong ident %ui in DNS response for %V, expect %ui",
                      ident, &name, qident);
        trv_free(name.data);
        return;
    }

    trv_free(name.data);

    if (trunc) {
        trv_resolver_retry_tcp(r, &r->srv_rbtree, &r->srv_resend_queue, rn, 0);
        return;
    }

    // An empty answer takes the same way out as an error from the server.
    if (code == 0 && nan == 0) {
        code = TRV_RESOLVE_NXDOMAIN;
    }

    if (code) {
        trv_resolver_fail_node(r, &r->srv_rbtree, rn, code);
        return;
    }

    i = ans;
    nsrvs = 0;
    cname = 0;

    for (a = 0; a < nan; a++) {

        i = trv_resolver_skip_owner(r, buf, n, i, "invalid name DNS response");
        if (i == 0) {
            return;
        }

        type = trv_resolver_get16(buf + i);

        if (trv_resolver_get16(buf + i + 2) != 1) {
            trv_log_error(r->log_level, r->log, 0,
                          "unexpected RR class %ui in DNS response",
                          trv_resolver_get16(buf + i + 2));
            return;
        }

        ttl = trv_resolver_get32(buf + i + 4);
        if (ttl & 0x80000000) {
            ttl = 0;
        }

        if (ttl < rn->ttl) {
            rn->ttl = ttl;
        }

        len = trv_resolver_get16(buf + i + 8);

        i += TRV_RESOLVER_AN_LEN;

        switch (type) {

        case TRV_RESOLVE_SRV:
            // Priority, weight and port take these six bytes, and the target name starts right
            // behind them.
            if (i + 6 > n) {
                trv_log_error(r->log_level, r->log, 0, "short DNS response");
                return;
            }

            // Checks the target without storing it. In the copying pass the same name can then
            // fail only for lack of memory.
            if (trv_resolver_copy(r, NULL, buf, buf + i + 6, buf + n) !=
                TRV_OK) {
                return;
            }

            nsrvs++;
            break;

        case TRV_RESOLVE_CNAME:
            cname = i;
            break;

        case TRV_RESOLVE_DNAME:
            break;

        default:
            trv_log_error(r->log_level, r->log, 0,
                          "unexpected RR type %ui in DNS response", type);
        }

        i += len;
    }

    if (nsrvs) {
        srvs = (trv_resolver_srv_t *) trv_resolver_calloc(
            r, nsrvs * sizeof(trv_resolver_srv_t));
        if (srvs == NULL) {
            return;
        }

        i = ans;
        j = 0;

        for (a = 0; a < nan; a++) {
            i = trv_resolver_skip_checked(buf, i);

            type = trv_resolver_get16(buf + i);
            len = trv_resolver_get16(buf + i + 8);

            i += TRV_RESOLVER_AN_LEN;

            if (type == TRV_RESOLVE_SRV) {
                srvs[j].priority = (u_short) trv_resolver_get16(buf + i);

                // A weight of 0 is stored as 1, so no cached record has a zero weight.
                weight = trv_resolver_get16(buf + i + 2);
                srvs[j].weight = (u_short) (weight ? weight : 1);

                srvs[j].port = (u_short) trv_resolver_get16(buf + i + 4);

                if (trv_resolver_copy(r, &srvs[j].name, buf, buf + i + 6,
                                      buf + n) != TRV_OK) {
                    // The record at j got no name, so only those before it are released: with j at
                    // 2 the loop frees 1 and 0.
                    while (j--) {
                        trv_free(srvs[j].name.data);
                    }

                    trv_free(srvs);
                    return;
                }

                j++;
            }

            i += len;
        }

        // Sorted once before caching, so the node holds its records in rising priority for later
        // lookups as well.
        trv_resolver_sort_srvs(srvs, nsrvs);

        rn->u.srvs = srvs;
        rn->nsrvs = (u_short) nsrvs;
        rn->naddrs = 0;

        trv_resolver_free_queries(r, rn);

        trv_queue_remove(&rn->queue);

        rn->valid = trv_time() + (r->valid ? r->valid : (time_t) rn->ttl);
        rn->expire = trv_time() + r->expire;

        trv_queue_insert_head(&r->srv_expire_queue, &rn->queue);

        /* one at a time, as in trv_resolver_fail_node() */

        while ((ctx = rn->waiting)) {
            rn->waiting = ctx->next;
            ctx->next = NULL;

            trv_resolver_resolve_srv_names(ctx, rn);
        }

        return;
    }

    if (cname) {
        // Settled before the call, because handlers and restarted lookups can run inside it and
        // may meet this node again.
        rn->naddrs = 0;

        if (trv_resolver_follow_cname(r, rn, &r->srv_expire_queue, buf, n,
                                      cname) != TRV_OK) {
            /* the message is dropped: the question is still pending */
            rn->naddrs = TRV_RESOLVER_PENDING;
        }

        return;
    }

    // The question stays pending and the node stays in its resend queue.
    trv_log_error(r->log_level, r->log, 0, "no SRV type in DNS response");
}

/* the address of a reverse question, or TRV_DECLINED */
static trv_int_t
trv_resolver_ptr_addr(u_char *buf, size_t n, in_addr_t *addr,
                      struct in6_addr *addr6)
{
    // Reads the question's labels straight from the message and turns them back into an address.
    // The result is AF_INET with addr in host byte order, or AF_INET6 with addr6 filled; the other
    // output then has no meaning. A name that fails the IPv4 form is read again from its start as
    // IPv6.
    size_t i, len, k;
    trv_uint_t octet, mask, digit;

    /* IPv4: four decimal labels, the last byte first */

    i = TRV_RESOLVER_HDR_LEN;
    *addr = 0;

    // The labels 1, 2, 0, 192 are added at shifts 0, 8, 16 and 24 and give 0xc0000201, which is
    // 192.0.2.1.
    for (mask = 0; mask < 32; mask += 8) {
        if (i >= n) {
            goto ipv6;
        }

        len = buf[i++];

        if (len < 1 || len > 3 || i + len > n) {
            goto ipv6;
        }

        octet = 0;

        for (k = 0; k < len; k++) {
            if (buf[i + k] < '0' || buf[i + k] > '9') {
                goto ipv6;
            }

            octet = octet * 10 + (buf[i + k] - '0');
        }

        // Three digits can spell up to 999, so the value is tested as well as the length.
        if (octet > 255) {
            goto ipv6;
        }

        *addr += (in_addr_t) octet << mask;
        i += len;
    }

    // The suffix is compared without regard to case, and the zero must follow at once, so a name
    // that merely continues after arpa does not match.
    if (i + 14 <= n &&
        trv_strncasecmp(&buf[i], (u_char *) "\7in-addr\4arpa", 13) == 0 &&
        buf[i + 13] == 0) {
        return AF_INET;
    }

ipv6:

    /* IPv6: 32 one-digit labels, the low nibble of the last byte first */

    i = TRV_RESOLVER_HDR_LEN;
    // The nibbles are or-ed in below, so the address has to start out as zeros.
    trv_memzero(addr6, sizeof(struct in6_addr));

    for (k = 0; k < 32; k++) {
        if (i + 2 > n || buf[i] != 1) {
            return TRV_DECLINED;
        }

        digit = buf[i + 1];

        if (digit >= '0' && digit <= '9') {
            digit -= '0';

        } else {
            // Setting this bit turns A to F into a to f, so both cases of a digit are accepted.
            digit |= 0x20;

            if (digit >= 'a' && digit <= 'f') {
                digit = digit - 'a' + 10;
            } else {
                return TRV_DECLINED;
            }
        }

        // k / 2 counts the bytes from the end: k of 0 and 1 fill the low and high halves of byte
        // 15, and k of 30 and 31 those of byte 0.
        if (k & 1) {
            addr6->s6_addr[15 - k / 2] |= (u_char) (digit << 4);
        } else {
            addr6->s6_addr[15 - k / 2] |= (u_char) digit;
        }

        i += 2;
    }

    if (i + 10 <= n &&
        trv_strncasecmp(&buf[i], (u_char *) "\3ip6\4arpa", 9) == 0 &&
        buf[i + 9] == 0) {
        return AF_INET6;
    }

    return TRV_DECLINED;
}

// Finds the node by the address spelled out in the question, with one tree and one expire queue
// for each family. The first PTR record is the result, and records after it are not looked at. In
// a reverse node, name holds this answer, and naddrs is only the mark of an open question.
static void
trv_resolver_process_ptr(trv_resolver_t *r, u_char *buf, size_t n,
                         trv_uint_t ident, trv_uint_t code, trv_uint_t nan,
                         size_t ans)
{
    u_char *copy;
    size_t i, len;
    time_t valid;
    uint32_t ttl;
    in_addr_t addr;
    trv_int_t family;
    trv_str_t name;
    trv_uint_t a, type, qident;
    trv_queue_t *expire_queue;
    trv_rbtree_t *tree;
    struct in6_addr addr6;
    trv_resolver_node_t *rn;
    trv_resolver_ctx_t *ctx;

    family = trv_resolver_ptr_addr(buf, n, &addr, &addr6);

    if (family == TRV_DECLINED) {
        trv_log_error(r->log_level, r->log, 0,
                      "invalid in-addr.arpa or ip6.arpa name in DNS response");
        return;
    }

    if (family == AF_INET6) {
        rn = trv_resolver_lookup_addr6(r, &addr6,
                                       trv_crc32_short(addr6.s6_addr, 16));
        tree = &r->addr6_rbtree;
        expire_queue = &r->addr6_expire_queue;

    } else {
        rn = trv_resolver_lookup_addr(r, addr);
        tree = &r->addr_rbtree;
        expire_queue = &r->addr_expire_queue;
    }

    // The question's name is expanded just for the log line, as the match itself needs only the
    // address.
    if (rn == NULL || rn->query == NULL || rn->naddrs != TRV_RESOLVER_PENDING) {
        if (trv_resolver_copy(r, &name, buf, buf + TRV_RESOLVER_HDR_LEN,
                              buf + n) == TRV_OK) {
            trv_log_error(r->log_level, r->log, 0,
                          "unexpected DNS response for %V", &name);
            trv_free(name.data);
        }

        return;
    }

    qident = trv_resolver_get16(rn->query);

    if (ident != qident) {
        if (trv_resolver_copy(r, &name, buf, buf + TRV_RESOLVER_HDR_LEN,
                              buf + n) == TRV_OK) {
            trv_log_error(r->log_level, r->log, 0,
                          "wrong ident %ui in DNS response for %V, expect %ui",
                          ident, &name, qident);
            trv_free(name.data);
        }

        return;
    }

    if (code == 0 && nan == 0) {
        code = TRV_RESOLVE_NXDOMAIN;
    }

    if (code) {
        trv_resolver_fail_node(r, tree, rn, code);
        return;
    }

    i = ans;

    // One pass is enough: it ends at the first PTR record, and nothing is stored before that.
    for (a = 0; a < nan; a++) {

        i = trv_resolver_skip_owner(r, buf, n, i,
                                    "invalid name in DNS response");
        if (i == 0) {
            return;
        }

        type = trv_resolver_get16(buf + i);

        if (trv_resolver_get16(buf + i + 2) != 1) {
            trv_log_error(r->log_level, r->log, 0,
                          "unexpected RR class %ui in DNS response",
                          trv_resolver_get16(buf + i + 2));
            return;
        }

        ttl = trv_resolver_get32(buf + i + 4);
        if (ttl & 0x80000000) {
            ttl = 0;
        }

        len = trv_resolver_get16(buf + i + 8);

        i += TRV_RESOLVER_AN_LEN;

        if (type == TRV_RESOLVE_PTR) {
            goto found;
        }

        // A CNAME ahead of the PTR record is usual where part of a reverse zone is delegated, so
        // it is skipped without a log line.
        if (type != TRV_RESOLVE_CNAME) {
            trv_log_error(r->log_level, r->log, 0,
                          "unexpected RR type %ui in DNS response", type);
        }

        i += len;
    }

    trv_log_error(r->log_level, r->log, 0, "no PTR type in DNS response");
    return;

found:

    if (trv_resolver_copy(r, &name, buf, buf + i, buf + n) != TRV_OK) {
        return;
    }

    // If the name is the same as before, the node keeps its block and the new one is freed.
    // Otherwise the old block is freed and the node takes over the new one.
    if (rn->name == NULL || name.len != rn->nlen ||
        trv_memcmp(name.data, rn->name, name.len) != 0) {
        if (rn->name) {
            trv_free(rn->name);
        }

        rn->name = name.data;
        rn->nlen = (u_short) name.len;

    } else {
        trv_free(name.data);
    }

    // The handlers are given a copy, so that the node's own name may be replaced or freed while
    // they run.
    copy = (u_char *) trv_resolver_dup(r, rn->name, rn->nlen);
    if (copy == NULL) {
        return;
    }

    trv_queue_remove(&rn->queue);

    // Only the TTL of the PTR record itself counts; those of records skipped before it are not
    // taken into account.
    rn->valid = trv_time() + (r->valid ? r->valid : (time_t) ttl);
    rn->expire = trv_time() + r->expire;

    trv_queue_insert_head(expire_queue, &rn->queue);

    trv_resolver_free_queries(r, rn);
    rn->naddrs = 0;

    name.data = copy;
    name.len = rn->nlen;
    valid = rn->valid;

    /* one at a time, as in trv_resolver_fail_node() */

    while ((ctx = rn->waiting)) {
        rn->waiting = ctx->next;
        ctx->next = NULL;

        ctx->state = TRV_OK;
        ctx->valid = valid;
        ctx->name = name;

        ctx->handler(ctx);
    }

    // The lookups' name pointed at this block, so it holds only while a handler runs, and a
    // handler must copy what it keeps.
    trv_free(copy);
}
