#ifndef TRV_RESOLVER_H_INCLUDED
#define TRV_RESOLVER_H_INCLUDED

#include "trv_config.h"
#include "trv_core.h"
#include "trv_event.h"

/*
 * The DNS resolver: asynchronous A, AAAA, SRV and PTR lookups inside the
 * event loop of one process, with a cache of answers kept for their TTL
 * and one query shared by every lookup of the same name.  Queries go over
 * UDP to the configured servers in turn (TCP for a family whose answer was
 * truncated) and are resent to the next server every 5 seconds while
 * anyone waits.
 *
 * Lookups outlive the requests that start them, so everything but the
 * resolver record, its server array and its resend event lives on the
 * heap; a cleanup of the configuration pool frees it.
 */

extern "C" {

#define TRV_RESOLVE_A 1
#define TRV_RESOLVE_CNAME 5
#define TRV_RESOLVE_PTR 12
#define TRV_RESOLVE_AAAA 28
#define TRV_RESOLVE_SRV 33
#define TRV_RESOLVE_DNAME 39

#define TRV_RESOLVE_FORMERR 1
#define TRV_RESOLVE_SERVFAIL 2
#define TRV_RESOLVE_NXDOMAIN 3
#define TRV_RESOLVE_NOTIMP 4
#define TRV_RESOLVE_REFUSED 5
#define TRV_RESOLVE_TIMEDOUT WSAETIMEDOUT

/* trv_resolve_start's answer when the resolver has no name servers */
#define TRV_RESOLVER_NONE ((trv_resolver_ctx_t *) -1)

#define TRV_RESOLVER_MAX_RECURSION 50

/* the largest UDP answer read, and the TCP buffers of a server */
#define TRV_RESOLVER_UDP_SIZE 4096
#define TRV_RESOLVER_TCP_RSIZE (2 + 65535)
#define TRV_RESOLVER_TCP_WSIZE 8192

/* a family whose answer is still awaited */
#define TRV_RESOLVER_PENDING 0xffff

typedef struct trv_resolver_s trv_resolver_t;
typedef struct trv_resolver_ctx_s trv_resolver_ctx_t;

typedef void (*trv_resolver_handler_pt)(trv_resolver_ctx_t *ctx);

typedef struct {
    trv_connection_t *udp;
    trv_connection_t *tcp;
    struct sockaddr *sockaddr;
    socklen_t socklen;
    trv_str_t server;
    trv_log_t log;
    trv_buf_t *read_buf;
    trv_buf_t *write_buf;
    trv_resolver_t *resolver;

    /* completion ports: the TCP read is posted once the connect is done */
    unsigned tcp_read_armed : 1;
} trv_resolver_connection_t;

typedef struct {
    struct sockaddr *sockaddr;
    socklen_t socklen;
    trv_str_t name;
    u_short priority;
    u_short weight;
} trv_resolver_addr_t;

typedef struct {
    trv_str_t name;
    u_short priority;
    u_short weight;
    u_short port;
} trv_resolver_srv_t;

typedef struct {
    trv_str_t name;
    u_short priority;
    u_short weight;
    u_short port;

    trv_resolver_ctx_t *ctx;
    trv_int_t state;

    trv_uint_t naddrs;
    trv_addr_t *addrs;
} trv_resolver_srv_name_t;

typedef struct {
    trv_rbtree_node_t node;
    trv_queue_t queue;

    /* forward and SRV nodes: the question; reverse nodes: the answer */
    u_char *name;

    /* an IPv6 reverse node's address */
    struct in6_addr addr6;

    u_short nlen;
    u_short qlen;

    u_char *query;
    u_char *query6;

    union {
        in_addr_t addr;
        in_addr_t *addrs;
        u_char *cname;
        trv_resolver_srv_t *srvs;
    } u;

    u_char code;
    u_short naddrs;
    u_short nsrvs;
    u_short cnlen;

    union {
        struct in6_addr addr6;
        struct in6_addr *addrs6;
    } u6;

    u_short naddrs6;

    time_t expire;
    time_t valid;
    uint32_t ttl;

    unsigned tcp : 1;
    unsigned tcp6 : 1;

    trv_uint_t last_connection;

    trv_resolver_ctx_t *waiting;

    /*
     * Each query goes out from a socket of its own on a random source
     * port, made anew for every send: an answer must come back to that
     * port, which an off-path sender has to guess with the identifier.
     */
    trv_connection_t *udp;
    trv_connection_t *udp6;
} trv_resolver_node_t;

struct trv_resolver_s {
    trv_event_t *event;
    void *dummy;
    trv_log_t *log;

    trv_int_t ident;

    trv_array_t connections;
    trv_uint_t last_connection;

    trv_rbtree_t name_rbtree;
    trv_rbtree_node_t name_sentinel;

    trv_rbtree_t srv_rbtree;
    trv_rbtree_node_t srv_sentinel;

    trv_rbtree_t addr_rbtree;
    trv_rbtree_node_t addr_sentinel;

    trv_queue_t name_resend_queue;
    trv_queue_t srv_resend_queue;
    trv_queue_t addr_resend_queue;

    trv_queue_t name_expire_queue;
    trv_queue_t srv_expire_queue;
    trv_queue_t addr_expire_queue;

    unsigned ipv4 : 1;
    unsigned ipv6 : 1;

    trv_rbtree_t addr6_rbtree;
    trv_rbtree_node_t addr6_sentinel;

    trv_queue_t addr6_resend_queue;
    trv_queue_t addr6_expire_queue;

    time_t resend_timeout;
    time_t tcp_timeout;
    time_t expire;
    time_t valid;

    trv_uint_t log_level;

    /*
     * The connection whose read handler is handing a message to the
     * parser: answers may free nodes and close their sockets, and the
     * handler must not touch a connection that was closed meanwhile.
     */
    trv_connection_t *reading;
    unsigned reading_closed : 1;
};

struct trv_resolver_ctx_s {
    trv_resolver_ctx_t *next;
    trv_resolver_t *resolver;
    trv_resolver_node_t *node;

    trv_int_t ident;

    trv_int_t state;
    trv_str_t name;
    trv_str_t service;

    time_t valid;
    trv_uint_t naddrs;
    trv_resolver_addr_t *addrs;
    trv_resolver_addr_t addr;
    struct sockaddr_in sin;

    trv_uint_t count;
    trv_uint_t nsrvs;
    trv_resolver_srv_name_t *srvs;

    trv_resolver_handler_pt handler;
    void *data;
    trv_msec_t timeout;

    unsigned quick : 1;
    unsigned async : 1;
    unsigned cancelable : 1;
    trv_uint_t recursion;
    trv_event_t *event;
};

trv_resolver_t *trv_resolver_create(trv_conf_t *cf, trv_str_t *names,
                                    trv_uint_t n);
trv_resolver_ctx_t *trv_resolve_start(trv_resolver_t *r,
                                      trv_resolver_ctx_t *temp);
trv_int_t trv_resolve_name(trv_resolver_ctx_t *ctx);
void trv_resolve_name_done(trv_resolver_ctx_t *ctx);
trv_int_t trv_resolve_addr(trv_resolver_ctx_t *ctx);
void trv_resolve_addr_done(trv_resolver_ctx_t *ctx);
const char *trv_resolver_strerror(trv_int_t err);

/* the wire format (trv_resolver_response.cc) */
void trv_resolver_process_response(trv_resolver_t *r, u_char *buf, size_t n,
                                   trv_uint_t tcp);
trv_int_t trv_resolver_copy(trv_resolver_t *r, trv_str_t *name, u_char *buf,
                            u_char *src, u_char *last);
trv_int_t trv_resolver_cmp_srvs(const void *one, const void *two);

/* the transport, for the response parser */
trv_int_t trv_resolver_send_query(trv_resolver_t *r, trv_resolver_node_t *rn);
trv_int_t trv_resolver_send_tcp_query(trv_resolver_t *r,
                                      trv_resolver_connection_t *rec,
                                      u_char *query, u_short qlen);
}

#endif
