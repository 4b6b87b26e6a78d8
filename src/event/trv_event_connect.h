#ifndef TRV_EVENT_CONNECT_H_INCLUDED
#define TRV_EVENT_CONNECT_H_INCLUDED

#include "trv_config.h"
#include "trv_core.h"
#include "trv_connection.h"
#include "trv_inet.h"
#include "trv_event.h"

/*
 * Outgoing connections: a peer connection carries the balancer's hooks,
 * which choose the address (or hand over a cached connection) before the
 * socket is made, and the options of the socket to open.
 */

extern "C" {

/* states of free */
#define TRV_PEER_KEEPALIVE 1
#define TRV_PEER_NEXT 2
#define TRV_PEER_FAILED 4

typedef struct trv_peer_connection_s trv_peer_connection_t;

typedef trv_int_t (*trv_event_get_peer_pt)(trv_peer_connection_t *pc,
                                           void *data);
typedef void (*trv_event_free_peer_pt)(trv_peer_connection_t *pc, void *data,
                                       trv_uint_t state);
typedef void (*trv_event_notify_peer_pt)(trv_peer_connection_t *pc, void *data,
                                         trv_uint_t type);
typedef trv_int_t (*trv_event_set_peer_session_pt)(trv_peer_connection_t *pc,
                                                   void *data);
typedef void (*trv_event_save_peer_session_pt)(trv_peer_connection_t *pc,
                                               void *data);

struct trv_peer_connection_s {
    trv_connection_t *connection;

    struct sockaddr *sockaddr;
    socklen_t socklen;
    trv_str_t *name;

    trv_uint_t tries;
    trv_msec_t start_time;

    trv_event_get_peer_pt get;
    trv_event_free_peer_pt free;
    trv_event_notify_peer_pt notify;
    void *data;

    trv_event_set_peer_session_pt set_session;
    trv_event_save_peer_session_pt save_session;

    trv_addr_t *local;

    /* 0 or SOCK_STREAM: stream; SOCK_DGRAM: datagram */
    int type;
    int rcvbuf;
    int sndbuf;

    trv_log_t *log;

    /* for the balancers; the connect operation does not use them */
    trv_str_t *hint;
    trv_str_t *sid;

    unsigned cached : 1;
    /* not supported on this platform */
    unsigned transparent : 1;
    unsigned so_keepalive : 1;
    unsigned down : 1;

    unsigned log_error : 2; /* trv_connection_log_error_e */
};

trv_int_t trv_event_connect_peer(trv_peer_connection_t *pc);

/* for callers that fill sockaddr themselves */
trv_int_t trv_event_get_peer(trv_peer_connection_t *pc, void *data);
}

#endif
