#ifndef TRV_OS_IO_H_INCLUDED
#define TRV_OS_IO_H_INCLUDED

#include "trv_config.h"
#include "trv_core.h"
#include "trv_connection.h"
#include "trv_event.h"

/*
 * Socket I/O: the operations every connection reads and writes through.
 *
 * trv_os_io serves the readiness methods (select, WSAPoll): plain
 * non-blocking WSARecv and WSASend that keep the events' ready, eof, error
 * and available bits in step with what the socket said.
 *
 * trv_iocp_io serves completion ports, where an event is ready while no
 * overlapped operation of its direction is outstanding.  Receives never let
 * data land in memory its owner may free or reuse: readiness is learnt from
 * a zero-byte overlapped receive and the data is then read without blocking
 * into the caller's current buffer.  Sends are plain non-blocking calls,
 * as under the readiness methods; what the socket cannot take waits for a
 * zero-byte overlapped send, whose completion runs the write handler once
 * the socket takes data again.  Nothing is copied and nothing retries in a
 * loop.  So select, poll and completion ports stay interchangeable.
 */

extern "C" {

/* at most this many buffers go into one WSARecv or WSASend */
#define TRV_IOVS_PREALLOCATE 64

extern trv_os_io_t trv_os_io;
extern trv_os_io_t trv_iocp_io;

ssize_t trv_wsarecv(trv_connection_t *c, u_char *buf, size_t size);
ssize_t trv_wsarecv_chain(trv_connection_t *c, trv_chain_t *chain,
                          trv_off_t limit);
ssize_t trv_udp_wsarecv(trv_connection_t *c, u_char *buf, size_t size);
ssize_t trv_wsasend(trv_connection_t *c, u_char *buf, size_t size);
trv_chain_t *trv_wsasend_chain(trv_connection_t *c, trv_chain_t *in,
                               trv_off_t limit);

ssize_t trv_overlapped_wsarecv(trv_connection_t *c, u_char *buf, size_t size);
ssize_t trv_udp_overlapped_wsarecv(trv_connection_t *c, u_char *buf,
                                   size_t size);
trv_chain_t *trv_overlapped_wsasend_chain(trv_connection_t *c, trv_chain_t *in,
                                          trv_off_t limit);
/* a single-buffer overlapped send: buf must outlive the operation */
ssize_t trv_overlapped_wsasend(trv_connection_t *c, u_char *buf, size_t size);

/* the completion-port set's chain receive and single-buffer send */
ssize_t trv_iocp_wsarecv_chain(trv_connection_t *c, trv_chain_t *chain,
                               trv_off_t limit);
ssize_t trv_iocp_wsasend(trv_connection_t *c, u_char *buf, size_t size);

/* waits for the socket to take data again (the write event's completion) */
trv_int_t trv_iocp_wsasend_arm(trv_connection_t *c);

/*
 * Completion ports, before a plain read: collects the completion of the
 * read event's zero-byte receive.  TRV_OK when a plain non-blocking read
 * may go ahead, TRV_AGAIN when a receive is outstanding, TRV_ERROR after a
 * report of the receive's error.
 */
trv_int_t trv_overlapped_wsarecv_prepare(trv_connection_t *c);

/* posts the zero-byte receive that reports the socket readable */
trv_int_t trv_overlapped_wsarecv_arm(trv_connection_t *c, trv_uint_t udp);
}

#endif
