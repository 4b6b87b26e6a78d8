#include "trv_config.h"
#include "trv_core.h"
#include "trv_os_io.h"

/*
 * The operation sets of the event methods; the chosen method copies one into
 * trv_io, and every new connection copies its four operations from there.
 */

extern "C" {

trv_os_io_t trv_os_io = {
    .recv = trv_wsarecv,
    .recv_chain = trv_wsarecv_chain,
    .udp_recv = trv_udp_wsarecv,
    .send = trv_wsasend,
    .udp_send = nullptr,
    .udp_send_chain = nullptr,
    .send_chain = trv_wsasend_chain,
    .flags = 0,
};

/* send and recv_chain: plain calls, so that every caller finds them here */
trv_os_io_t trv_iocp_io = {
    .recv = trv_overlapped_wsarecv,
    .recv_chain = trv_iocp_wsarecv_chain,
    .udp_recv = trv_udp_overlapped_wsarecv,
    .send = trv_iocp_wsasend,
    .udp_send = nullptr,
    .udp_send_chain = nullptr,
    .send_chain = trv_overlapped_wsasend_chain,
    .flags = 0,
};
}
