#ifndef TRV_SYSLOG_H_INCLUDED
#define TRV_SYSLOG_H_INCLUDED

#include "trv_config.h"
#include "trv_core.h"
#include "trv_event.h"

/*
 * Syslog output: "syslog:server=addr[:port],facility=,severity=,tag=,
 * nohostname" log targets, each sending one UDP datagram per message.
 *
 * The error log installs trv_syslog_writer; other logs (the access logs)
 * parse their target with trv_syslog_process_conf and then write a header
 * with trv_syslog_add_header and send with trv_syslog_send.
 *
 * A peer may be used by several threads of a worker at once: its socket
 * is opened, used and closed only under the peer's lock, and the guard
 * against logging a send error back into syslog is kept per thread.
 */

extern "C" {

/* a datagram's largest size: a whole error-log line behind a long header */
#define TRV_SYSLOG_MAX_STR 2359

#define TRV_SYSLOG_MAX_TAG 32

typedef struct {
    trv_uint_t facility;
    trv_uint_t severity;
    trv_str_t tag;

    trv_str_t *hostname;

    trv_addr_t server;
    trv_connection_t conn;

    /* the log of send errors, a copy of *logp made on first use */
    trv_log_t log;
    trv_log_t *logp;

    /* set for good when the peer's cycle ends: nothing is sent any more */
    unsigned busy : 1;
    unsigned nohostname : 1;

    /* the connection's read and write event; never registered */
    trv_event_t event;

    /* held around every use of conn */
    trv_atomic_t lock;

    unsigned log_ready : 1;
} trv_syslog_peer_t;

char *trv_syslog_process_conf(trv_conf_t *cf, trv_syslog_peer_t *peer);
u_char *trv_syslog_add_header(trv_syslog_peer_t *peer, u_char *buf);
void trv_syslog_writer(trv_log_t *log, trv_uint_t level, u_char *buf,
                       size_t len);
ssize_t trv_syslog_send(trv_syslog_peer_t *peer, u_char *buf, size_t len);
}

#endif
