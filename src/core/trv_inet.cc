/*
 * Turns text into socket addresses and back. trv_parse_url splits a URL into host, port and URI
 * and adds an entry to u->addrs for each address and port through trv_inet_add_addr, resolving
 * names unless no_resolve is set. trv_inet_addr and trv_inet6_addr are the literal readers beneath
 * the URL, CIDR and address parsers, and trv_sock_ntop writes the entries' names. Addresses and
 * the ports inside a sockaddr are in network order, while u->port and u->last_port are in host
 * order.
 */
#include "trv_config.h"
#include "trv_core.h"

/*
 * IPv4 and IPv6 addresses: the URL parser, literal and CIDR readers, text
 * writers and comparisons.
 */

static trv_int_t trv_parse_inet_url(trv_pool_t *pool, trv_url_t *u);
static trv_int_t trv_parse_inet6_url(trv_pool_t *pool, trv_url_t *u);
static trv_int_t trv_parse_url_port(trv_url_t *u, u_char *port, u_char *last);

in_addr_t
trv_inet_addr(const u_char *text, size_t len)
{
    const u_char *p, *last;
    trv_uint_t octet, dots;
    in_addr_t addr;

    addr = 0;
    octet = 0;
    dots = 0;

    for (p = text, last = text + len; p < last; p++) {
        if (*p >= '0' && *p <= '9') {
            octet = octet * 10 + (*p - '0');

            // Checked after each digit, so octet cannot pass 2559 however long the run of digits
            // is.
            if (octet > 255) {
                return INADDR_NONE;
            }

            continue;
        }

        if (*p == '.') {
            addr = (addr << 8) + octet;
            octet = 0;
            dots++;
            continue;
        }

        return INADDR_NONE;
    }

    if (dots != 3) {
        return INADDR_NONE;
    }

    // No dot follows the last octet, so it is added here.
    return htonl((addr << 8) + octet);
}

// Collects 16-bit groups in out and keeps in zero the index at which "::" stood, then spreads the
// groups around the zero run. addr receives 16 bytes in network order and is written only on
// success.
trv_int_t
trv_inet6_addr(const u_char *p, size_t len, u_char *addr)
{
    u_char c, out[16];
    const u_char *last, *ipv4;
    trv_uint_t groups, nibbles, word, n;
    trv_int_t zero;
    in_addr_t a;

    if (len == 0) {
        return TRV_ERROR;
    }

    last = p + len;

    /* a leading "::" is a colon before the zero run's own colon */
    if (*p == ':') {
        p++;
    }

    groups = 0;
    nibbles = 0;
    word = 0;
    zero = -1;
    ipv4 = NULL;

    while (p < last) {
        c = *p++;

        if (c == ':') {
            // Remembers where the next group starts, because only a later dot shows that its
            // digits were the first octet of a dotted quad.
            ipv4 = p;

            // A colon after digits closes a group; one without digits is the second colon of "::".
            if (nibbles) {
                if (groups == 8) {
                    return TRV_ERROR;
                }

                out[groups * 2] = (u_char) (word >> 8);
                out[groups * 2 + 1] = (u_char) (word & 0xff);
                groups++;

                nibbles = 0;
                word = 0;
                continue;
            }

            // With two zero runs it would be unclear how many groups each stands for.
            if (zero != -1) {
                return TRV_ERROR;
            }

            zero = (trv_int_t) groups;
            continue;
        }

        if (c == '.' && nibbles) {
            /* the rest is a dotted quad filling the last two groups */

            if (ipv4 == NULL || groups > 6) {
                return TRV_ERROR;
            }

            a = trv_inet_addr(ipv4, last - ipv4);
            if (a == INADDR_NONE) {
                return TRV_ERROR;
            }

            trv_memcpy(&out[groups * 2], &a, 4);
            groups += 2;
            nibbles = 0;
            p = last;
            goto done;
        }

        // Four hex digits at most keep word within 16 bits.
        if (++nibbles > 4) {
            return TRV_ERROR;
        }

        if (c >= '0' && c <= '9') {
            word = word * 16 + (c - '0');
            continue;
        }

        // Folds A-F to a-f, so one range check serves both cases.
        c |= 0x20;

        if (c >= 'a' && c <= 'f') {
            word = word * 16 + (c - 'a') + 10;
            continue;
        }

        return TRV_ERROR;
    }

    if (nibbles) {
        if (groups == 8) {
            return TRV_ERROR;
        }

        out[groups * 2] = (u_char) (word >> 8);
        out[groups * 2 + 1] = (u_char) (word & 0xff);
        groups++;

    } else if (zero != (trv_int_t) groups) {
        /*
         * the text ends in ":" (or is only one): valid only when that
         * colon closes the zero run, as in "1::"
         */
        return TRV_ERROR;
    }

done:

    if (zero == -1) {
        // Without "::" all eight groups must be present.
        if (groups != 8) {
            return TRV_ERROR;
        }

        trv_memcpy(addr, out, 16);
        return TRV_OK;
    }

    // Eight groups leave nothing for the zero run to stand for.
    if (groups == 8) {
        return TRV_ERROR;
    }

    /* the groups after the zero run move to the end */

    n = (groups - zero) * 2;
    // For "2001:db8::1" groups is 3 and zero is 2: four bytes go to the front, n = 2 bytes go to
    // offset 14, and the bytes between stay zero.
    trv_memzero(addr, 16);
    trv_memcpy(addr, out, zero * 2);
    trv_memcpy(addr + 16 - n, &out[zero * 2], n);

    return TRV_OK;
}

// Writes at most one zero run as "::" and returns the length of the text. A buffer shorter than
// TRV_INET6_ADDRSTRLEN gives 0 with nothing written, however short the address would be, so the
// writes below need no bounds checks.
size_t
trv_inet6_ntop(const u_char *p, u_char *text, size_t len)
{
    u_char *dst;
    size_t max, run;
    trv_uint_t i, n, zero, start;

    if (len < TRV_INET6_ADDRSTRLEN) {
        return 0;
    }

    /* the longest run of at least two zero groups; the first of equals */

    zero = (trv_uint_t) -1;
    // Starting at 1 leaves a single zero group to be written as "0". For 2001:db8:0:0:1:0:0:1 both
    // runs have length 2, and the text is "2001:db8::1:0:0:1".
    max = 1;

    for (i = 0; i < 8; /* void */) {
        if (p[i * 2] != 0 || p[i * 2 + 1] != 0) {
            i++;
            continue;
        }

        start = i;
        while (i < 8 && p[i * 2] == 0 && p[i * 2 + 1] == 0) {
            i++;
        }

        run = i - start;

        if (run > max) {
            max = run;
            zero = start;
        }
    }

    dst = text;
    n = 8;

    if (zero == 0) {
        if ((max == 5 && p[10] == 0xff && p[11] == 0xff) || max == 6 ||
            (max == 7 && p[14] != 0 && p[15] != 1)) {
            n = 6;
        }

        *dst++ = ':';
    }

    for (i = 0; i < n; i++) {
        // The group before the run has already written one colon, so one more completes "::"; for
        // a run at the start, the colon above takes that part. Only max - 1 is added because the
        // loop adds the last step.
        if (i == zero) {
            *dst++ = ':';
            i += max - 1;
            continue;
        }

        dst = trv_sprintf(dst, "%xd", p[i * 2] << 8 | p[i * 2 + 1]);

        // The eighth group ends the text. When n is 6, the colon after group 5 leads into the
        // dotted quad.
        if (i < 7) {
            *dst++ = ':';
        }
    }

    if (n == 6) {
        dst = trv_sprintf(dst, "%ud.%ud.%ud.%ud", p[12], p[13], p[14], p[15]);
    }

    return dst - text;
}

// port is a flag, not a number: if nonzero, the port in sa is appended, and an IPv6 address gets
// brackets. Returns the length written, 0 for families other than the two; callers should go by
// that length.
size_t
trv_sock_ntop(const struct sockaddr *sa, socklen_t socklen, u_char *text,
              size_t len, trv_uint_t port)
{
    size_t n;
    const u_char *p;
    const struct sockaddr_in *sin;
    const struct sockaddr_in6 *sin6;
    u_char buf[TRV_SOCKADDR_STRLEN];

    (void) socklen;

    switch (sa->sa_family) {

    case AF_INET:
        sin = (const struct sockaddr_in *) sa;
        p = (const u_char *) &sin->sin_addr;

        if (port) {
            p = trv_snprintf(text, len, "%ud.%ud.%ud.%ud:%d", p[0], p[1], p[2],
                             p[3], ntohs(sin->sin_port));
        } else {
            p = trv_snprintf(text, len, "%ud.%ud.%ud.%ud", p[0], p[1], p[2],
                             p[3]);
        }

        return p - text;

    case AF_INET6:
        if (len < TRV_INET6_ADDRSTRLEN) {
            return 0;
        }

        sin6 = (const struct sockaddr_in6 *) sa;

        if (!port) {
            return trv_inet6_ntop(sin6->sin6_addr.s6_addr, text, len);
        }

        /* the brackets and port may not fit: cut at len as for IPv4 */

        buf[0] = '[';
        n = 1 + trv_inet6_ntop(sin6->sin6_addr.s6_addr, &buf[1],
                               TRV_INET6_ADDRSTRLEN);
        n = trv_sprintf(&buf[n], "]:%d", ntohs(sin6->sin6_port)) - buf;

        if (n > len) {
            n = len;
        }

        trv_memcpy(text, buf, n);

        return n;

    default:
        return 0;
    }
}

trv_int_t
trv_ptocidr(const trv_str_t *text, trv_cidr_t *cidr)
{
    u_char *addr, *mask, *last, *a, *m;
    size_t len;
    trv_int_t shift, rc;
    trv_uint_t s, i;
    in_addr_t inmask;

    addr = text->data;
    last = addr + text->len;

    mask = trv_strlchr(addr, last, '/');
    len = (mask ? mask : last) - addr;

    cidr->u.in.addr = trv_inet_addr(addr, len);

    if (cidr->u.in.addr != INADDR_NONE) {
        cidr->family = AF_INET;

        // An address without a mask stands for that one host.
        if (mask == NULL) {
            cidr->u.in.mask = 0xffffffff;
            return TRV_OK;
        }

    } else if (trv_inet6_addr(addr, len, cidr->u.in6.addr.s6_addr) == TRV_OK) {
        cidr->family = AF_INET6;

        if (mask == NULL) {
            trv_memset(cidr->u.in6.mask.s6_addr, 0xff, 16);
            return TRV_OK;
        }

    } else {
        return TRV_ERROR;
    }

    mask++;

    shift = trv_atoi(mask, last - mask);
    if (shift == TRV_ERROR) {
        return TRV_ERROR;
    }

    if (cidr->family == AF_INET6) {
        if (shift > 128) {
            return TRV_ERROR;
        }

        a = cidr->u.in6.addr.s6_addr;
        m = cidr->u.in6.mask.s6_addr;
        rc = TRV_OK;

        for (i = 0; i < 16; i++) {
            // Each mask byte takes up to 8 of the remaining bits. For /20 the bytes are ff, ff, f0
            // and then zeros, since 0xff shifted left by 8 leaves nothing in the low byte.
            s = (shift > 8) ? 8 : (trv_uint_t) shift;
            shift -= s;

            m[i] = (u_char) (0xffu << (8 - s));

            if (a[i] != (a[i] & m[i])) {
                rc = TRV_DONE;
                a[i] &= m[i];
            }
        }

        return rc;
    }

    if (shift > 32) {
        return TRV_ERROR;
    }

    // Shifting a 32-bit value by 32 is undefined, so /0 gets its zero mask apart. /8 gives
    // 0xff000000 before htonl.
    inmask = shift ? htonl((uint32_t) (0xffffffffu << (32 - shift))) : 0;
    cidr->u.in.mask = inmask;

    if (cidr->u.in.addr == (cidr->u.in.addr & inmask)) {
        return TRV_OK;
    }

    cidr->u.in.addr &= inmask;

    return TRV_DONE;
}

// TRV_OK if an entry contains the address, TRV_DECLINED otherwise, also for an empty array. Only
// the address is masked, so an entry with bits outside its own mask could not match; trv_ptocidr
// clears those bits.
trv_int_t
trv_cidr_match(const struct sockaddr *sa, const trv_array_t *cidrs)
{
    const u_char *p;
    const trv_cidr_t *cidr;
    const struct sockaddr_in6 *sin6;
    trv_uint_t family, i, n;
    in_addr_t inaddr;

    family = sa->sa_family;
    inaddr = 0;
    p = NULL;

    if (family == AF_INET) {
        inaddr = ((const struct sockaddr_in *) sa)->sin_addr.s_addr;

    } else if (family == AF_INET6) {
        sin6 = (const struct sockaddr_in6 *) sa;
        p = sin6->sin6_addr.s6_addr;

        // An IPv4 peer seen through an IPv6 socket has the form ::ffff:a.b.c.d. It is compared as
        // IPv4, so it can match IPv4 entries, and IPv6 entries are passed over.
        if (IN6_IS_ADDR_V4MAPPED(&sin6->sin6_addr)) {
            family = AF_INET;
            trv_memcpy(&inaddr, &p[12], 4);
        }
    }

    cidr = (const trv_cidr_t *) cidrs->elts;

    for (i = 0; i < cidrs->nelts; i++) {
        if (cidr[i].family != family) {
            continue;
        }

        if (family == AF_INET) {
            if ((inaddr & cidr[i].u.in.mask) == cidr[i].u.in.addr) {
                return TRV_OK;
            }

            continue;
        }

        // p is set only for IPv6, so another family must not reach the byte loop.
        if (family != AF_INET6) {
            continue;
        }

        for (n = 0; n < 16; n++) {
            if ((p[n] & cidr[i].u.in6.mask.s6_addr[n]) !=
                cidr[i].u.in6.addr.s6_addr[n]) {
                break;
            }
        }

        // n gets to 16 only if no byte differed.
        if (n == 16) {
            return TRV_OK;
        }
    }

    return TRV_DECLINED;
}

// Takes a bare literal, without brackets or port. TRV_DECLINED means that the text is not an
// address, TRV_ERROR that memory ran out. The sockaddr comes zeroed from the pool, so its port is
// 0 until a caller sets it.
trv_int_t
trv_parse_addr(trv_pool_t *pool, trv_addr_t *addr, const u_char *text,
               size_t len)
{
    in_addr_t inaddr;
    socklen_t socklen;
    u_char inaddr6[16];
    struct sockaddr_in *sin;
    struct sockaddr_in6 *sin6;

    inaddr = trv_inet_addr(text, len);

    if (inaddr != INADDR_NONE) {
        socklen = sizeof(struct sockaddr_in);

    } else if (trv_inet6_addr(text, len, inaddr6) == TRV_OK) {
        socklen = sizeof(struct sockaddr_in6);

    } else {
        return TRV_DECLINED;
    }

    addr->sockaddr = (struct sockaddr *) trv_pcalloc(pool, socklen);
    if (addr->sockaddr == NULL) {
        return TRV_ERROR;
    }

    addr->socklen = socklen;

    // inaddr still tells which of the two readers succeeded.
    if (inaddr != INADDR_NONE) {
        sin = (struct sockaddr_in *) addr->sockaddr;
        sin->sin_family = AF_INET;
        sin->sin_addr.s_addr = inaddr;

    } else {
        sin6 = (struct sockaddr_in6 *) addr->sockaddr;
        sin6->sin6_family = AF_INET6;
        trv_memcpy(sin6->sin6_addr.s6_addr, inaddr6, 16);
    }

    return TRV_OK;
}

// The whole text is tried as a plain address first, so the colons of "::1" are not taken for a
// port separator. An IPv6 address with a port therefore needs brackets.
trv_int_t
trv_parse_addr_port(trv_pool_t *pool, trv_addr_t *addr, const u_char *text,
                    size_t len)
{
    const u_char *p, *last;
    size_t alen;
    trv_int_t rc, port;

    rc = trv_parse_addr(pool, addr, text, len);

    // Success and lack of memory are final. Empty text also stops here, before its first byte
    // would be read.
    if (rc != TRV_DECLINED || len == 0) {
        return rc;
    }

    last = text + len;

    if (*text == '[') {
        p = trv_strlchr((u_char *) text, (u_char *) last, ']');

        if (p == NULL) {
            return TRV_DECLINED;
        }

        if (p == last - 1) {
            return trv_parse_addr(pool, addr, text + 1, len - 2);
        }

        if (p[1] != ':') {
            return TRV_DECLINED;
        }

        /* the address inside the brackets, the port after the colon */
        alen = p - text - 1;
        // For "[::1]:80" alen is 3. text moves past the bracket and p onto the colon, so that both
        // forms read the port from p + 1.
        text++;
        p++;

    } else {
        p = trv_strlchr((u_char *) text, (u_char *) last, ':');

        if (p == NULL) {
            return TRV_DECLINED;
        }

        alen = p - text;
    }

    // The port is checked before the address is parsed, so a bad port costs no pool memory.
    port = trv_atoi(p + 1, last - p - 1);
    if (port < 1 || port > 65535) {
        return TRV_DECLINED;
    }

    rc = trv_parse_addr(pool, addr, text, alen);
    if (rc != TRV_OK) {
        return rc;
    }

    trv_inet_set_port(addr->sockaddr, (in_port_t) port);

    return TRV_OK;
}

// The caller sets url, default_port and the listen, uri_part and no_resolve options in an
// otherwise zeroed u: last_port, addrs and naddrs are read before the parser has set them.
trv_int_t
trv_parse_url(trv_pool_t *pool, trv_url_t *u)
{
    u_char *p;
    size_t len;

    p = u->url.data;
    len = u->url.len;

    if (len >= 5 && trv_strncasecmp(p, (u_char *) "unix:", 5) == 0) {
        u->err = "the unix domain sockets are not supported on this platform";
        return TRV_ERROR;
    }

    // Only the bracket marks an IPv6 literal here; without it the first colon is taken as the
    // start of a port.
    if (len && p[0] == '[') {
        return trv_parse_inet6_url(pool, u);
    }

    return trv_parse_inet_url(pool, u);
}

/*
 * The port text from port to last: a number 1-65535, or for a listen
 * address also a range of two; sets port, last_port and port_text.
 */
static trv_int_t
trv_parse_url_port(trv_url_t *u, u_char *port, u_char *last)
{
    u_char *dash;
    size_t len;
    trv_int_t n;

    len = last - port;

    // The end of a range is read first and kept in last_port, so that the start can be checked
    // against it below. For "8000-8010" len becomes 4, the digits before the dash.
    if (u->listen) {
        dash = trv_strlchr(port, last, '-');

        if (dash) {
            dash++;

            n = trv_atoi(dash, last - dash);

            if (n < 1 || n > 65535) {
                u->err = "invalid port";
                return TRV_ERROR;
            }

            u->last_port = (in_port_t) n;
            len = dash - port - 1;
        }
    }

    n = trv_atoi(port, len);

    if (n < 1 || n > 65535) {
        u->err = "invalid port";
        return TRV_ERROR;
    }

    // last_port is 0 when there is no range. Equal ends are accepted and give one port.
    if (u->last_port && n > u->last_port) {
        u->err = "invalid port range";
        return TRV_ERROR;
    }

    u->port = (in_port_t) n;
    // trv_inet_set_port goes by the family in the sockaddr, so both callers set it before they
    // parse the port.
    trv_inet_set_port(&u->sockaddr.sockaddr, u->port);

    // Covers the whole text, so a range keeps both of its ends here.
    u->port_text.len = last - port;
    u->port_text.data = port;

    return TRV_OK;
}

static trv_int_t
trv_parse_inet_url(trv_pool_t *pool, trv_url_t *u)
{
    u_char *host, *port, *last, *uri, *args, *dash;
    size_t len;
    trv_int_t n;
    struct sockaddr_in *sin;

    // last moves back as the URI and then the port are cut off, until the host is what remains
    // between host and last.
    u->socklen = sizeof(struct sockaddr_in);
    sin = &u->sockaddr.sockaddr_in;
    sin->sin_family = AF_INET;

    u->family = AF_INET;

    host = u->url.data;

    last = host + u->url.len;

    port = trv_strlchr(host, last, ':');

    uri = trv_strlchr(host, last, '/');

    args = trv_strlchr(host, last, '?');

    // The URI starts at whichever of the two comes first, so "host?a=/b" is cut at the question
    // mark.
    if (args) {
        if (uri == NULL || args < uri) {
            uri = args;
        }
    }

    if (uri) {
        if (u->listen || !u->uri_part) {
            u->err = "invalid host";
            return TRV_ERROR;
        }

        u->uri.len = last - uri;
        u->uri.data = uri;

        last = uri;

        // A colon inside the URI, as in "host/a:b", does not start a port.
        if (uri < port) {
            port = NULL;
        }
    }

    if (port) {
        if (trv_parse_url_port(u, port + 1, last) != TRV_OK) {
            return TRV_ERROR;
        }

        last = port;

    } else {
        if (uri == NULL && u->listen) {

            /* a bare port or port range */

            len = last - host;

            dash = trv_strlchr(host, last, '-');

            if (dash) {
                dash++;

                n = trv_atoi(dash, last - dash);

                // A host name may contain a dash: in "my-host" no number follows it, so this
                // cannot be a range.
                if (n == TRV_ERROR) {
                    goto no_port;
                }

                // The error is only noted, since the text may still be a host name. For "web-0"
                // the part before the dash is not a number, and no_port drops the error again.
                if (n < 1 || n > 65535) {
                    u->err = "invalid port";

                } else {
                    u->last_port = (in_port_t) n;
                }

                len = dash - host - 1;
            }

            n = trv_atoi(host, len);

            if (n != TRV_ERROR) {

                // The part before the dash is a number as well, so this is a port range and the
                // error noted for its end counts.
                if (u->err) {
                    return TRV_ERROR;
                }

                if (n < 1 || n > 65535) {
                    u->err = "invalid port";
                    return TRV_ERROR;
                }

                if (u->last_port && n > u->last_port) {
                    u->err = "invalid port range";
                    return TRV_ERROR;
                }

                u->port = (in_port_t) n;
                sin->sin_port = htons((in_port_t) n);
                sin->sin_addr.s_addr = INADDR_ANY;

                u->port_text.len = last - host;
                u->port_text.data = host;

                // A bare port listens on the IPv4 wildcard address.
                u->wildcard = 1;

                return trv_inet_add_addr(pool, u, &u->sockaddr.sockaddr,
                                         u->socklen, 1);
            }
        }

    no_port:

        // Undoes what the range attempt may have left. "web-1" has set last_port to 1, which
        // trv_inet_add_addr would take for the end of a port range.
        u->err = NULL;
        u->no_port = 1;
        u->port = u->default_port;
        sin->sin_port = htons(u->default_port);
        u->last_port = 0;
    }

    len = last - host;

    if (len == 0) {
        u->err = "no host";
        return TRV_ERROR;
    }

    u->host.len = len;
    u->host.data = host;

    // The star is an address only for listen; elsewhere it goes on as a host name.
    if (u->listen && len == 1 && *host == '*') {
        sin->sin_addr.s_addr = INADDR_ANY;
        u->wildcard = 1;
        return trv_inet_add_addr(pool, u, &u->sockaddr.sockaddr, u->socklen, 1);
    }

    sin->sin_addr.s_addr = trv_inet_addr(host, len);

    if (sin->sin_addr.s_addr != INADDR_NONE) {

        if (sin->sin_addr.s_addr == INADDR_ANY) {
            u->wildcard = 1;
        }

        return trv_inet_add_addr(pool, u, &u->sockaddr.sockaddr, u->socklen, 1);
    }

    // Succeeds with host, port and URI filled in but no entry in u->addrs; the name is left for
    // the caller to deal with.
    if (u->no_resolve) {
        return TRV_OK;
    }

    if (trv_inet_resolve_host(pool, u) != TRV_OK) {
        return TRV_ERROR;
    }

    // The first address found may be IPv6, so the family, length and sockaddr that were preset for
    // IPv4 are replaced.
    u->family = u->addrs[0].sockaddr->sa_family;
    u->socklen = u->addrs[0].socklen;
    trv_memcpy(&u->sockaddr, u->addrs[0].sockaddr, u->addrs[0].socklen);
    u->wildcard = trv_inet_wildcard(&u->sockaddr.sockaddr);

    return TRV_OK;
}

static trv_int_t
trv_parse_inet6_url(trv_pool_t *pool, trv_url_t *u)
{
    u_char *p, *host, *port, *last, *uri;
    size_t len;
    struct sockaddr_in6 *sin6;

    u->socklen = sizeof(struct sockaddr_in6);
    sin6 = &u->sockaddr.sockaddr_in6;
    sin6->sin6_family = AF_INET6;

    u->family = AF_INET6;

    // Skips the opening bracket, which trv_parse_url has already checked.
    host = u->url.data + 1;

    last = u->url.data + u->url.len;

    p = trv_strlchr(host, last, ']');

    if (p == NULL) {
        u->err = "invalid host";
        return TRV_ERROR;
    }

    port = p + 1;

    // Looked for after the bracket, so that last is cut back before the port is read.
    uri = trv_strlchr(port, last, '/');

    if (uri) {
        if (u->listen || !u->uri_part) {
            u->err = "invalid host";
            return TRV_ERROR;
        }

        u->uri.len = last - uri;
        u->uri.data = uri;

        last = uri;
    }

    // Text right after the bracket has to be a port; "[::1]x" is refused.
    if (port < last) {
        if (*port != ':') {
            u->err = "invalid host";
            return TRV_ERROR;
        }

        if (trv_parse_url_port(u, port + 1, last) != TRV_OK) {
            return TRV_ERROR;
        }

    } else {
        u->no_port = 1;
        u->port = u->default_port;
        sin6->sin6_port = htons(u->default_port);
        u->last_port = 0;
    }

    len = p - host;

    if (len == 0) {
        u->err = "no host";
        return TRV_ERROR;
    }

    // u->host keeps the brackets, while the address reader gets only the text between them.
    u->host.len = len + 2;
    u->host.data = host - 1;

    if (trv_inet6_addr(host, len, sin6->sin6_addr.s6_addr) != TRV_OK) {
        u->err = "invalid IPv6 address";
        return TRV_ERROR;
    }

    if (IN6_IS_ADDR_UNSPECIFIED(&sin6->sin6_addr)) {
        u->wildcard = 1;
    }

    return trv_inet_add_addr(pool, u, &u->sockaddr.sockaddr, u->socklen, 1);
}

// Appends one entry per port, so u->port and u->last_port must be final before the first call.
// total is the number of addresses that all calls together will add; it counts only when the array
// is allocated, and each call then moves u->naddrs on.
trv_int_t
trv_inet_add_addr(trv_pool_t *pool, trv_url_t *u,
                  const struct sockaddr *sockaddr, socklen_t socklen,
                  trv_uint_t total)
{
    u_char *p;
    size_t len;
    trv_uint_t i, nports;
    trv_addr_t *addr;
    struct sockaddr *sa;

    // Both ends are included: 8000-8010 gives 8010 - 8000 + 1 = 11.
    nports = u->last_port ? u->last_port - u->port + 1 : 1;

    if (u->addrs == NULL) {
        u->addrs = (trv_addr_t *) trv_palloc(pool, total * nports *
                                                       sizeof(trv_addr_t));
        if (u->addrs == NULL) {
            return TRV_ERROR;
        }
    }

    for (i = 0; i < nports; i++) {
        // Each entry gets its own copy, because the ports differ and the resolver frees its list
        // afterwards.
        sa = (struct sockaddr *) trv_palloc(pool, socklen);
        if (sa == NULL) {
            return TRV_ERROR;
        }

        trv_memcpy(sa, sockaddr, socklen);

        trv_inet_set_port(sa, (in_port_t) (u->port + i));

        len = (sa->sa_family == AF_INET6) ? TRV_SOCKADDR_STRLEN
                                          : TRV_INET_ADDR_PORT_STRLEN;

        p = (u_char *) trv_pnalloc(pool, len);
        if (p == NULL) {
            return TRV_ERROR;
        }

        // len changes here from the size of the buffer to the length of the text in it.
        len = trv_sock_ntop(sa, socklen, p, len, 1);

        addr = &u->addrs[u->naddrs++];

        addr->sockaddr = sa;
        addr->socklen = socklen;

        addr->name.len = len;
        addr->name.data = p;
    }

    return TRV_OK;
}

// Waits for the system resolver, so it holds up the calling thread. Each IPv4 or IPv6 address
// found is added with the ports of u; an answer with neither counts as host not found.
trv_int_t
trv_inet_resolve_host(trv_pool_t *pool, trv_url_t *u)
{
    u_char *host;
    trv_uint_t n;
    struct addrinfo hints, *res, *rp;

    // getaddrinfo needs a zero-terminated string, while u->host is a slice of the URL. The copy is
    // needed only for the call and is freed on both outcomes.
    host = (u_char *) trv_alloc(u->host.len + 1, pool->log);
    if (host == NULL) {
        return TRV_ERROR;
    }

    (void) trv_cpystrn(host, u->host.data, u->host.len + 1);

    trv_memzero(&hints, sizeof(struct addrinfo));
    // Both families are asked for. Fixing the socket type keeps an address from being returned
    // once per type.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;

    res = NULL;

    if (getaddrinfo((char *) host, NULL, &hints, &res) != 0) {
        u->err = "host not found";
        trv_free(host);
        return TRV_ERROR;
    }

    trv_free(host);

    n = 0;

    // The count comes first because trv_inet_add_addr sizes the array from n on its first call.
    // Both loops must accept the same families, or entries would be written past its end.
    for (rp = res; rp != NULL; rp = rp->ai_next) {
        if (rp->ai_family == AF_INET || rp->ai_family == AF_INET6) {
            n++;
        }
    }

    if (n == 0) {
        u->err = "host not found";
        goto failed;
    }

    for (rp = res; rp != NULL; rp = rp->ai_next) {
        if (rp->ai_family != AF_INET && rp->ai_family != AF_INET6) {
            continue;
        }

        if (trv_inet_add_addr(pool, u, rp->ai_addr, rp->ai_addrlen, n) !=
            TRV_OK) {
            goto failed;
        }
    }

    freeaddrinfo(res);

    return TRV_OK;

failed:

    freeaddrinfo(res);

    return TRV_ERROR;
}

// TRV_OK if the addresses are equal, TRV_DECLINED if not; with cmp_port at 0, addresses that
// differ only in port are equal. A pair that is not IPv6 is read as sockaddr_in, so pass only the
// two IP families.
trv_int_t
trv_cmp_sockaddr(const struct sockaddr *sa1, socklen_t slen1,
                 const struct sockaddr *sa2, socklen_t slen2,
                 trv_uint_t cmp_port)
{
    const struct sockaddr_in *sin1, *sin2;
    const struct sockaddr_in6 *sin61, *sin62;

    (void) slen1;
    (void) slen2;

    // An IPv4 address and its mapped IPv6 form count as different here, unlike in trv_cidr_match.
    if (sa1->sa_family != sa2->sa_family) {
        return TRV_DECLINED;
    }

    if (sa1->sa_family == AF_INET6) {
        sin61 = (const struct sockaddr_in6 *) sa1;
        sin62 = (const struct sockaddr_in6 *) sa2;

        if (cmp_port && sin61->sin6_port != sin62->sin6_port) {
            return TRV_DECLINED;
        }

        if (trv_memcmp(&sin61->sin6_addr, &sin62->sin6_addr, 16) != 0) {
            return TRV_DECLINED;
        }

        return TRV_OK;
    }

    sin1 = (const struct sockaddr_in *) sa1;
    sin2 = (const struct sockaddr_in *) sa2;

    if (cmp_port && sin1->sin_port != sin2->sin_port) {
        return TRV_DECLINED;
    }

    if (sin1->sin_addr.s_addr != sin2->sin_addr.s_addr) {
        return TRV_DECLINED;
    }

    return TRV_OK;
}

// Returns the port in host order, or 0 for a family without one here.
in_port_t
trv_inet_get_port(const struct sockaddr *sa)
{
    switch (sa->sa_family) {

    case AF_INET6:
        return ntohs(((const struct sockaddr_in6 *) sa)->sin6_port);

    case AF_INET:
        return ntohs(((const struct sockaddr_in *) sa)->sin_port);

    default:
        return 0;
    }
}

// Takes the port in host order. It does nothing for other families, so sa_family must be set
// before the call.
void
trv_inet_set_port(struct sockaddr *sa, in_port_t port)
{
    switch (sa->sa_family) {

    case AF_INET6:
        ((struct sockaddr_in6 *) sa)->sin6_port = htons(port);
        break;

    case AF_INET:
        ((struct sockaddr_in *) sa)->sin_port = htons(port);
        break;
    }
}

trv_uint_t
trv_inet_wildcard(const struct sockaddr *sa)
{
    switch (sa->sa_family) {

    case AF_INET:
        return ((const struct sockaddr_in *) sa)->sin_addr.s_addr ==
               htonl(INADDR_ANY);

    case AF_INET6:
        return IN6_IS_ADDR_UNSPECIFIED(
                   &((const struct sockaddr_in6 *) sa)->sin6_addr)
                   ? 1
                   : 0;
    }

    return 0;
}
