/*
 * Declares the C interface for turning text into socket addresses and networks, writing addresses
 * back as text, and comparing them. A trv_url_t carries both the source text and the results
 * (addrs, naddrs, err), so one object can pass through parsing, resolving and the adding of
 * addresses. Calls that take a pool receive it first, followed by the structure they work on.
 */
#ifndef TRV_INET_H_INCLUDED
#define TRV_INET_H_INCLUDED

#include "trv_config.h"
#include "trv_core.h"

/*
 * IPv4 and IPv6 socket addresses: the URL parser of the configuration,
 * literal address and CIDR readers, text writers and comparisons.  Unix
 * domain sockets do not exist on this platform.
 */

extern "C" {

/* longest texts: IPv4, IPv6 (six groups and a dotted quad), with a port */
#define TRV_INET_ADDRSTRLEN (sizeof("255.255.255.255") - 1)
/* Six groups of "ffff:" take 30 bytes and the dotted quad 15, which makes 45. As with the IPv4
   length, the terminating zero is not counted. */
#define TRV_INET6_ADDRSTRLEN                                                   \
    (sizeof("ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255") - 1)
#define TRV_INET_ADDR_PORT_STRLEN (TRV_INET_ADDRSTRLEN + sizeof(":65535") - 1)
/* One bracket, 45 bytes of address and seven bytes of "]:65535" make 53. Add one byte to a buffer
   that must also hold a terminating zero. */
#define TRV_SOCKADDR_STRLEN                                                    \
    (sizeof("[") - 1 + TRV_INET6_ADDRSTRLEN + sizeof("]:65535") - 1)

/* One object has room and alignment for either family; read the family through sockaddr before
   choosing a member. */
typedef union {
    struct sockaddr sockaddr;
    struct sockaddr_in sockaddr_in;
    struct sockaddr_in6 sockaddr_in6;
} trv_sockaddr_t;

#define TRV_SOCKADDRLEN sizeof(trv_sockaddr_t)

/* Because addr is kept with its host bits clear, a candidate masked with mask can be compared to
   addr directly. */
typedef struct {
    in_addr_t addr;
    in_addr_t mask;
} trv_in_cidr_t;

typedef struct {
    struct in6_addr addr;
    struct in6_addr mask;
} trv_in6_cidr_t;

/* a network; the host bits of addr are always clear */
typedef struct {
    /* Tells which member of u is in use. */
    trv_uint_t family;
    union {
        trv_in_cidr_t in;
        trv_in6_cidr_t in6;
    } u;
} trv_cidr_t;

typedef struct {
    struct sockaddr *sockaddr;
    socklen_t socklen;
    trv_str_t name;
} trv_addr_t;

typedef struct {
    trv_str_t url;
    trv_str_t host;
    trv_str_t port_text;
    trv_str_t uri;

    in_port_t port;
    in_port_t default_port;
    in_port_t last_port;
    int family;

    unsigned listen : 1;
    unsigned uri_part : 1;
    unsigned no_resolve : 1;

    unsigned no_port : 1;
    unsigned wildcard : 1;

    socklen_t socklen;
    trv_sockaddr_t sockaddr;

    trv_addr_t *addrs;
    trv_uint_t naddrs;

    const char *err;
} trv_url_t;

in_addr_t trv_inet_addr(const u_char *text, size_t len);
trv_int_t trv_inet6_addr(const u_char *p, size_t len, u_char *addr);
size_t trv_inet6_ntop(const u_char *p, u_char *text, size_t len);
size_t trv_sock_ntop(const struct sockaddr *sa, socklen_t socklen, u_char *text,
                     size_t len, trv_uint_t port);
trv_int_t trv_ptocidr(const trv_str_t *text, trv_cidr_t *cidr);
trv_int_t trv_cidr_match(const struct sockaddr *sa, const trv_array_t *cidrs);
trv_int_t trv_parse_addr(trv_pool_t *pool, trv_addr_t *addr, const u_char *text,
                         size_t len);
trv_int_t trv_parse_addr_port(trv_pool_t *pool, trv_addr_t *addr,
                              const u_char *text, size_t len);
trv_int_t trv_parse_url(trv_pool_t *pool, trv_url_t *u);
trv_int_t trv_inet_add_addr(trv_pool_t *pool, trv_url_t *u,
                            const struct sockaddr *sockaddr, socklen_t socklen,
                            trv_uint_t total);
trv_int_t trv_inet_resolve_host(trv_pool_t *pool, trv_url_t *u);
trv_int_t trv_cmp_sockaddr(const struct sockaddr *sa1, socklen_t slen1,
                           const struct sockaddr *sa2, socklen_t slen2,
                           trv_uint_t cmp_port);
in_port_t trv_inet_get_port(const struct sockaddr *sa);
void trv_inet_set_port(struct sockaddr *sa, in_port_t port);
trv_uint_t trv_inet_wildcard(const struct sockaddr *sa);
}

#endif
