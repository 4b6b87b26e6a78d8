#ifndef TRV_EVENT_ACCEPT_H_INCLUDED
#define TRV_EVENT_ACCEPT_H_INCLUDED

#include "trv_config.h"
#include "trv_core.h"
#include "trv_connection.h"
#include "trv_event.h"

/*
 * Accepting connections: accept() under the readiness methods, posted
 * AcceptEx operations under completion ports.  The handlers themselves are
 * declared with the event core.
 */

extern "C" {

trv_int_t trv_enable_accept_events(trv_cycle_t *cycle);
trv_int_t trv_disable_accept_events(trv_cycle_t *cycle);

/* accepting waits for a free connection object (trv_accept_paused) */
extern trv_uint_t trv_accept_paused;
void trv_event_pause_accept(trv_cycle_t *cycle);
void trv_event_resume_accept(trv_cycle_t *cycle);
void trv_event_acceptex_resume(trv_cycle_t *cycle);

/* accept() until the queue is empty (or no object is free) */
void trv_event_accept_queued(trv_event_t *ev);

/* undo a half-built connection of accept() or of a posted AcceptEx */
void trv_close_accepted_connection(trv_connection_t *c);
void trv_close_posted_connection(trv_connection_t *c);

u_char *trv_accept_log_error(trv_log_t *log, u_char *buf, size_t len);

/* an accepted socket inherits the non-blocking mode of its listener */
extern trv_uint_t trv_inherited_nonblocking;

/*
 * AcceptEx operations that had accepted a connection when their listeners
 * closed: a worker that is leaving serves them before it exits.
 */
extern trv_uint_t trv_event_acceptex_queued;

/* a failed AcceptEx post is tried again this much later */
#define TRV_ACCEPTEX_RETRY_DELAY 500
}

#endif
