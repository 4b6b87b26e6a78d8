#ifndef TRV_OS_H_INCLUDED
#define TRV_OS_H_INCLUDED

#include "trv_config.h"
#include "trv_core.h"

/*
 * What the OS initialisation learns once per process: the Windows version,
 * the memory geometry, the processors, the Winsock extension functions and
 * the process's place under its master.
 */

extern "C" {

typedef int(WSAAPI *trv_wsapoll_pt)(LPWSAPOLLFD fdArray, ULONG fds,
                                    INT timeout);

trv_int_t trv_os_init(trv_log_t *log);
void trv_os_status(trv_log_t *log);

/* The text of the thread's last system error, in a process-wide buffer. */
u_char *trv_dlerror(void);

/* platform id × 100000 + major × 10000 + minor × 100 (+ service pack) */
extern trv_uint_t trv_win32_version;

extern trv_uint_t trv_pagesize;
extern trv_uint_t trv_pagesize_shift;
extern trv_uint_t trv_allocation_granularity;
extern trv_uint_t trv_ncpu;
extern trv_uint_t trv_cacheline_size;
extern trv_uint_t trv_max_wsabufs;

/* the Winsock extension functions; NULL when unavailable */
extern LPFN_ACCEPTEX trv_acceptex;
extern LPFN_GETACCEPTEXSOCKADDRS trv_getacceptexsockaddrs;
extern LPFN_TRANSMITFILE trv_transmitfile;
extern LPFN_TRANSMITPACKETS trv_transmitpackets;
extern LPFN_CONNECTEX trv_connectex;
extern LPFN_DISCONNECTEX trv_disconnectex;

/* WSAPoll of "ws2_32.dll", looked up at run time */
extern trv_wsapoll_pt WSAPoll;
extern trv_uint_t trv_have_wsapoll;

/* the master's process id in decimal: its own in a master or single */
#define TRV_UNIQUE_LEN (TRV_INT32_LEN + 1)
extern u_char trv_unique[TRV_UNIQUE_LEN];
}

#endif
