#ifndef TRV_CONNECTION_H_INCLUDED
#define TRV_CONNECTION_H_INCLUDED

#include "trv_config.h"
#include "trv_core.h"

/*
 * Listening sockets and connections: the two objects all network traffic
 * passes through.  Connection objects come from the fixed array that the
 * event core allocates per worker; idle ones wait in a reusable queue that
 * is drained when the array runs low.
 */

extern "C" {

/* the same types as the socket and TLS layers declare */
typedef SOCKET trv_socket_t;
typedef struct trv_proxy_protocol_s trv_proxy_protocol_t;
typedef struct trv_ssl_connection_s trv_ssl_connection_t;
typedef struct trv_udp_connection_s trv_udp_connection_t;

/* the I/O operations of a connection (the sets are in trv_event.h) */
typedef ssize_t (*trv_recv_pt)(trv_connection_t *c, u_char *buf, size_t size);
typedef ssize_t (*trv_recv_chain_pt)(trv_connection_t *c, trv_chain_t *in,
                                     trv_off_t limit);
typedef ssize_t (*trv_send_pt)(trv_connection_t *c, u_char *buf, size_t size);
typedef trv_chain_t *(*trv_send_chain_pt)(trv_connection_t *c, trv_chain_t *in,
                                          trv_off_t limit);

struct trv_listening_s {
    trv_socket_t fd;

    struct sockaddr *sockaddr;
    socklen_t socklen;
    size_t addr_text_max_len;
    trv_str_t addr_text;

    int type;
    int protocol;

    int backlog;
    int rcvbuf;
    int sndbuf;

    /* the protocol's entry for every accepted connection */
    trv_connection_handler_pt handler;

    /* the protocol family's addresses and virtual servers */
    void *servers;

    trv_log_t log;
    trv_log_t *logp;

    size_t pool_size;
    /* bytes AcceptEx may read together with the connection */
    size_t post_accept_buffer_size;

    trv_listening_t *previous;
    trv_connection_t *connection;

    /* reserved for datagram sessions, which are not kept */
    trv_rbtree_t rbtree;
    trv_rbtree_node_t sentinel;

    trv_uint_t worker;

    /* AcceptEx operations outstanding on the socket (completion ports) */
    trv_uint_t posted;

    unsigned open : 1;
    unsigned remain : 1;
    unsigned ignore : 1;

    unsigned bound : 1;
    unsigned inherited : 1;
    unsigned nonblocking_accept : 1;
    unsigned listen : 1;
    unsigned nonblocking : 1;
    unsigned shared : 1;
    unsigned addr_ntop : 1;
    unsigned wildcard : 1;

    unsigned ipv6only : 1;
    unsigned reuseport : 1;
    unsigned add_reuseport : 1;
    /* 0 leave SO_KEEPALIVE alone, 1 on, 2 off */
    unsigned keepalive : 2;
    unsigned quic : 1;

    unsigned change_protocol : 1;

    unsigned deferred_accept : 1;
    unsigned delete_deferred : 1;
    unsigned add_deferred : 1;
};

/* how a connection's socket errors are logged */
typedef enum {
    TRV_ERROR_ALERT = 0,
    TRV_ERROR_ERR,
    TRV_ERROR_INFO,
    TRV_ERROR_IGNORE_ECONNRESET,
    TRV_ERROR_IGNORE_EINVAL,
    TRV_ERROR_IGNORE_EMSGSIZE
} trv_connection_log_error_e;

typedef enum {
    TRV_TCP_NODELAY_UNSET = 0,
    TRV_TCP_NODELAY_SET,
    TRV_TCP_NODELAY_DISABLED
} trv_connection_tcp_nodelay_e;

typedef enum {
    TRV_TCP_NOPUSH_UNSET = 0,
    TRV_TCP_NOPUSH_SET,
    TRV_TCP_NOPUSH_DISABLED
} trv_connection_tcp_nopush_e;

struct trv_connection_s {
    /* the owner's object; while the object is free: the next free one */
    void *data;
    trv_event_t *read;
    trv_event_t *write;

    trv_socket_t fd;

    trv_recv_pt recv;
    trv_send_pt send;
    trv_recv_chain_pt recv_chain;
    trv_send_chain_pt send_chain;

    trv_listening_t *listening;

    trv_off_t sent;

    trv_log_t *log;

    trv_pool_t *pool;

    int type;

    struct sockaddr *sockaddr;
    socklen_t socklen;
    trv_str_t addr_text;

    trv_proxy_protocol_t *proxy_protocol;

    trv_ssl_connection_t *ssl;

    trv_udp_connection_t *udp;

    struct sockaddr *local_sockaddr;
    socklen_t local_socklen;

    trv_buf_t *buffer;

    trv_queue_t queue;

    trv_atomic_uint_t number;

    trv_msec_t start_time;
    trv_uint_t requests;

    /* when it last joined the reusable queue */
    trv_msec_t reusable_time;

    unsigned buffered : 8;

    unsigned log_error : 3; /* trv_connection_log_error_e */

    unsigned timedout : 1;
    unsigned error : 1;
    unsigned destroyed : 1;
    unsigned pipeline : 1;

    unsigned idle : 1;
    unsigned reusable : 1;
    unsigned close : 1;
    unsigned shared : 1;

    unsigned sendfile : 1;
    unsigned sndlowat : 1;
    unsigned tcp_nodelay : 2; /* trv_connection_tcp_nodelay_e */
    unsigned tcp_nopush : 2;  /* trv_connection_tcp_nopush_e */

    unsigned need_last_buf : 1;
    unsigned need_flush_buf : 1;
};

#define trv_set_connection_log(c, l)                                           \
    do {                                                                       \
        (c)->log->file = (l)->file;                                            \
        (c)->log->next = (l)->next;                                            \
        (c)->log->writer = (l)->writer;                                        \
        (c)->log->wdata = (l)->wdata;                                          \
        if (!((c)->log->log_level & TRV_LOG_DEBUG_CONNECTION)) {               \
            (c)->log->log_level = (l)->log_level;                              \
        }                                                                      \
    } while (0)

trv_listening_t *trv_create_listening(trv_conf_t *cf, struct sockaddr *sockaddr,
                                      socklen_t socklen);
trv_int_t trv_clone_listening(trv_conf_t *cf, trv_listening_t *ls);
trv_int_t trv_set_inherited_sockets(trv_cycle_t *cycle);
trv_int_t trv_open_listening_sockets(trv_cycle_t *cycle);
void trv_configure_listening_sockets(trv_cycle_t *cycle);
void trv_close_listening_sockets(trv_cycle_t *cycle);
void trv_close_connection(trv_connection_t *c);
void trv_close_idle_connections(trv_cycle_t *cycle);
trv_int_t trv_connection_local_sockaddr(trv_connection_t *c, trv_str_t *s,
                                        trv_uint_t port);
trv_int_t trv_tcp_nodelay(trv_connection_t *c);
/* reports a failed socket call: off the usual path, so laid out apart */
__attribute__((cold)) trv_int_t
trv_connection_error(trv_connection_t *c, trv_err_t err, const char *text);

trv_connection_t *trv_get_connection(trv_socket_t s, trv_log_t *log);
void trv_free_connection(trv_connection_t *c);

/*
 * Whether a connection object is free (with drain, after closing reusable
 * ones if none is): an accept takes one only when there is one, so that a
 * connection it could not keep waits in the listening queue instead.
 */
trv_uint_t trv_connection_room(trv_cycle_t *cycle, trv_uint_t drain);

void trv_reusable_connection(trv_connection_t *c, trv_uint_t reusable);

/* datagram sessions are not kept: nothing to delete */
void trv_delete_udp_connection(void *data);
}

#endif
