/*
 * Prepares the process for Windows and keeps what it learns in globals. trv_os_init works in a
 * fixed order: system version and memory sizes, Winsock, the extension functions and WSAPoll, then
 * the environment, which decides whether this process is a worker. A worker takes trv_unique and
 * the zone generation from the environment, so that trv_shm_alloc builds the same object names as
 * its master; otherwise trv_unique becomes the process id. trv_os_status logs version data saved
 * by trv_os_init, so it must run later.
 */
#include "trv_config.h"
#include "trv_core.h"
#include "tarvo.h"
#include "trv_process_cycle.h"

#include <locale.h>

/* versions up to this one are the old (Windows 9x) platform family */
#define TRV_WIN_NT 200000

static trv_int_t trv_os_read_shm_generation(trv_log_t *log);

trv_uint_t trv_win32_version;
trv_uint_t trv_pagesize;
trv_uint_t trv_pagesize_shift;
trv_uint_t trv_allocation_granularity;
trv_uint_t trv_ncpu;
trv_uint_t trv_cacheline_size;
trv_uint_t trv_max_wsabufs;

// These start out null and are filled in by trv_os_init. A failed lookup is logged as a notice and
// startup goes on, so test a pointer before calling through it.
LPFN_ACCEPTEX trv_acceptex;
LPFN_GETACCEPTEXSOCKADDRS trv_getacceptexsockaddrs;
LPFN_TRANSMITFILE trv_transmitfile;
LPFN_TRANSMITPACKETS trv_transmitpackets;
LPFN_CONNECTEX trv_connectex;
LPFN_DISCONNECTEX trv_disconnectex;

// Valid only while trv_have_wsapoll is 1.
trv_wsapoll_pt WSAPoll;
trv_uint_t trv_have_wsapoll;

u_char trv_unique[TRV_UNIQUE_LEN];

/*
 * The process role and id belong to main's file; these weak copies serve
 * the programs built without it (the unit tests), main's own take over.
 */
__attribute__((weak)) trv_uint_t trv_process;
__attribute__((weak)) trv_pid_t trv_pid;

// Kept after trv_os_init for trv_os_status; osviex is 1 when the extended fields (service pack,
// suite, product type) were filled in.
static OSVERSIONINFOEXA osvi;
static trv_uint_t osviex;

// The WSAID macros are brace initializers, so each needs an object whose address WSAIoctl can
// take.
static GUID ax_guid = WSAID_ACCEPTEX;
static GUID as_guid = WSAID_GETACCEPTEXSOCKADDRS;
static GUID tf_guid = WSAID_TRANSMITFILE;
static GUID tp_guid = WSAID_TRANSMITPACKETS;
static GUID cx_guid = WSAID_CONNECTEX;
static GUID dx_guid = WSAID_DISCONNECTEX;

trv_int_t
trv_os_init(trv_log_t *log)
{
    DWORD bytes;
    SOCKET s;
    WSADATA wsd;
    FARPROC fn;
    trv_err_t err;
    trv_uint_t n;
    SYSTEM_INFO si;
    HMODULE hmod;

    trv_memzero(&osvi, sizeof(OSVERSIONINFOEXA));
    osvi.dwOSVersionInfoSize = sizeof(OSVERSIONINFOEXA);

    osviex = GetVersionExA((OSVERSIONINFOA *) &osvi) != 0;

    // The size field tells the system which structure it was given; when the extended one is
    // refused, the call is repeated with the shorter basic size.
    if (osviex == 0) {
        osvi.dwOSVersionInfoSize = sizeof(OSVERSIONINFOA);
        if (GetVersionExA((OSVERSIONINFOA *) &osvi) == 0) {
            trv_log_error(TRV_LOG_EMERG, log, trv_errno,
                          "GetVersionEx() failed");
            return TRV_ERROR;
        }
    }

    /* Windows 10 is 300000, Windows 7 260100, Windows 98 141000 */

    trv_win32_version = osvi.dwPlatformId * 100000 +
                        osvi.dwMajorVersion * 10000 + osvi.dwMinorVersion * 100;

    // Windows 7 with service pack 1 gives 2 * 100000 + 6 * 10000 + 1 * 100 + 1 * 10 = 260110.
    if (osviex) {
        trv_win32_version +=
            osvi.wServicePackMajor * 10 + osvi.wServicePackMinor;
    }

    GetSystemInfo(&si);
    trv_pagesize = si.dwPageSize;
    // Views can only be mapped at multiples of this, so trv_shm_alloc rounds each step of its next
    // address up to it.
    trv_allocation_granularity = si.dwAllocationGranularity;
    trv_ncpu = si.dwNumberOfProcessors;
    trv_cacheline_size = TRV_CPU_CACHE_LINE;

    // Counts the halvings until 1 is left, the base-2 logarithm of the page size: 4096 gives 12.
    trv_pagesize_shift = 0;
    for (n = trv_pagesize; n >>= 1; trv_pagesize_shift++) {
        /* void */
    }

    /* the runtime's character classes follow the user's locale */
    setlocale(LC_ALL, "");

    // WSAStartup returns its error code directly; the socket error cannot be asked for until it
    // has succeeded.
    err = (trv_err_t) WSAStartup(MAKEWORD(2, 2), &wsd);
    if (err != 0) {
        trv_log_error(TRV_LOG_EMERG, log, err, "WSAStartup() failed");
        return TRV_ERROR;
    }

    if (trv_win32_version < TRV_WIN_NT) {
        trv_max_wsabufs = 16;
        return TRV_OK;
    }

    trv_max_wsabufs = 1024 * 1024;

    /* the extension functions are fetched through a socket of the
     * provider that serves them */

    s = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_IP, NULL, 0,
                   WSA_FLAG_OVERLAPPED);
    if (s == INVALID_SOCKET) {
        trv_log_error(TRV_LOG_EMERG, log, trv_socket_errno,
                      "WSASocketW() failed");
        return TRV_ERROR;
    }

    // The lookup writes the function's address into the pointer passed as the output buffer. The
    // five calls after it work the same way, and one failing does not stop the others.
    if (WSAIoctl(s, SIO_GET_EXTENSION_FUNCTION_POINTER, &ax_guid, sizeof(GUID),
                 &trv_acceptex, sizeof(LPFN_ACCEPTEX), &bytes, NULL,
                 NULL) == SOCKET_ERROR) {
        trv_log_error(TRV_LOG_NOTICE, log, trv_socket_errno,
                      "WSAIoctl(SIO_GET_EXTENSION_FUNCTION_POINTER, "
                      "WSAID_ACCEPTEX) failed");
    }

    if (WSAIoctl(s, SIO_GET_EXTENSION_FUNCTION_POINTER, &as_guid, sizeof(GUID),
                 &trv_getacceptexsockaddrs, sizeof(LPFN_GETACCEPTEXSOCKADDRS),
                 &bytes, NULL, NULL) == SOCKET_ERROR) {
        trv_log_error(TRV_LOG_NOTICE, log, trv_socket_errno,
                      "WSAIoctl(SIO_GET_EXTENSION_FUNCTION_POINTER, "
                      "WSAID_GETACCEPTEXSOCKADDRS) failed");
    }

    if (WSAIoctl(s, SIO_GET_EXTENSION_FUNCTION_POINTER, &tf_guid, sizeof(GUID),
                 &trv_transmitfile, sizeof(LPFN_TRANSMITFILE), &bytes, NULL,
                 NULL) == SOCKET_ERROR) {
        trv_log_error(TRV_LOG_NOTICE, log, trv_socket_errno,
                      "WSAIoctl(SIO_GET_EXTENSION_FUNCTION_POINTER, "
                      "WSAID_TRANSMITFILE) failed");
    }

    if (WSAIoctl(s, SIO_GET_EXTENSION_FUNCTION_POINTER, &tp_guid, sizeof(GUID),
                 &trv_transmitpackets, sizeof(LPFN_TRANSMITPACKETS), &bytes,
                 NULL, NULL) == SOCKET_ERROR) {
        trv_log_error(TRV_LOG_NOTICE, log, trv_socket_errno,
                      "WSAIoctl(SIO_GET_EXTENSION_FUNCTION_POINTER, "
                      "WSAID_TRANSMITPACKETS) failed");
    }

    if (WSAIoctl(s, SIO_GET_EXTENSION_FUNCTION_POINTER, &cx_guid, sizeof(GUID),
                 &trv_connectex, sizeof(LPFN_CONNECTEX), &bytes, NULL,
                 NULL) == SOCKET_ERROR) {
        trv_log_error(TRV_LOG_NOTICE, log, trv_socket_errno,
                      "WSAIoctl(SIO_GET_EXTENSION_FUNCTION_POINTER, "
                      "WSAID_CONNECTEX) failed");
    }

    if (WSAIoctl(s, SIO_GET_EXTENSION_FUNCTION_POINTER, &dx_guid, sizeof(GUID),
                 &trv_disconnectex, sizeof(LPFN_DISCONNECTEX), &bytes, NULL,
                 NULL) == SOCKET_ERROR) {
        trv_log_error(TRV_LOG_NOTICE, log, trv_socket_errno,
                      "WSAIoctl(SIO_GET_EXTENSION_FUNCTION_POINTER, "
                      "WSAID_DISCONNECTEX) failed");
    }

    // The addresses belong to the provider and not to this socket, so they stay usable once it is
    // closed.
    if (closesocket(s) == SOCKET_ERROR) {
        trv_log_error(TRV_LOG_ALERT, log, trv_socket_errno,
                      "closesocket() failed");
    }

    // Winsock is already loaded here, and GetModuleHandleA adds no reference, so there is nothing
    // to free.
    hmod = GetModuleHandleA("ws2_32.dll");
    if (hmod == NULL) {
        trv_log_error(TRV_LOG_NOTICE, log, trv_errno,
                      "GetModuleHandle(\"ws2_32.dll\") failed");
        goto nopoll;
    }

    // Looked up at run time so that the program still starts on a system whose ws2_32.dll lacks
    // WSAPoll.
    fn = GetProcAddress(hmod, "WSAPoll");
    if (fn == NULL) {
        trv_log_error(TRV_LOG_NOTICE, log, trv_errno,
                      "GetProcAddress(\"WSAPoll\") failed");
        goto nopoll;
    }

    WSAPoll = (trv_wsapoll_pt) (void *) fn;
    trv_have_wsapoll = 1;

nopoll:

    // The result is the length without the NUL when the value fits, or the size needed including
    // the NUL when it does not; hence the test with >= below.
    n = GetEnvironmentVariableA("trv_unique", (char *) trv_unique,
                                TRV_UNIQUE_LEN);

    if (n != 0) {
        if (n >= TRV_UNIQUE_LEN) {
            /* not a process id: nothing was copied */
            trv_log_error(TRV_LOG_EMERG, log, ERROR_INSUFFICIENT_BUFFER,
                          "GetEnvironmentVariable(\"trv_unique\") failed");
            return TRV_ERROR;
        }

        // The variable's presence alone makes this process a worker. trv_shm_alloc tests the role
        // to open the master's mappings before creating any.
        trv_process = TRV_PROCESS_WORKER;

        if (trv_os_read_shm_generation(log) != TRV_OK) {
            return TRV_ERROR;
        }

        if (trv_os_read_worker(log) != TRV_OK) {
            return TRV_ERROR;
        }

    } else {
        // Saved at once, before another call can change it. Only a variable that is not set means
        // this process is not a worker.
        err = trv_errno;

        if (err != ERROR_ENVVAR_NOT_FOUND) {
            trv_log_error(TRV_LOG_EMERG, log, err,
                          "GetEnvironmentVariable(\"trv_unique\") failed");
            return TRV_ERROR;
        }

        (void) trv_sprintf(trv_unique, "%P%Z", trv_pid);
    }

    // The process id goes into the upper half, so workers started at the same moment still get
    // different seeds. trv_cached_time is dereferenced, so the cached time must be set up before
    // trv_os_init is called.
    srand(((unsigned) trv_pid << 16) ^ (unsigned) trv_time() ^
          (unsigned) trv_cached_time->msec);

    return TRV_OK;
}

/* The generation of the master's zone names, see trv_shmem.h. */
static trv_int_t
trv_os_read_shm_generation(trv_log_t *log)
{
    u_char buf[TRV_INT_T_LEN + 1];
    trv_int_t gen;
    trv_err_t err;
    trv_uint_t n;

    n = GetEnvironmentVariableA(TRV_SHM_GENERATION_VAR, (char *) buf,
                                sizeof(buf));

    if (n == 0) {
        err = trv_errno;

        if (err == ERROR_ENVVAR_NOT_FOUND) {
            // Without the variable the generation is 0, whose mapping names carry no number.
            trv_shm_generation = 0;
            return TRV_OK;
        }

        trv_log_error(TRV_LOG_EMERG, log, err,
                      "GetEnvironmentVariable(\"" TRV_SHM_GENERATION_VAR
                      "\") failed");
        return TRV_ERROR;
    }

    // A value that did not fit left no usable text in buf, so it is treated like a malformed
    // number and not parsed.
    gen = (n < sizeof(buf)) ? trv_atoi(buf, n) : TRV_ERROR;

    if (gen == TRV_ERROR) {
        trv_log_error(TRV_LOG_EMERG, log, 0,
                      "invalid \"" TRV_SHM_GENERATION_VAR
                      "\" environment variable");
        return TRV_ERROR;
    }

    trv_shm_generation = gen;

    return TRV_OK;
}

void
trv_os_status(trv_log_t *log)
{
    trv_log_error(TRV_LOG_NOTICE, log, 0, TRV_VER);

    if (osviex) {
        trv_log_error(TRV_LOG_INFO, log, 0,
                      "OS: %ui build:%ud, \"%s\", suite:%Xd, type:%ud",
                      trv_win32_version, (uint32_t) osvi.dwBuildNumber,
                      osvi.szCSDVersion, (int) osvi.wSuiteMask,
                      (uint32_t) osvi.wProductType);

    } else if (trv_win32_version < TRV_WIN_NT) {
        // This family packs its version into the build number: 0x040A08AE is logged as 4.10.2222.
        trv_log_error(TRV_LOG_INFO, log, 0, "OS: %ui build:%ud.%ud.%ud, \"%s\"",
                      trv_win32_version, (uint32_t) (osvi.dwBuildNumber >> 24),
                      (uint32_t) ((osvi.dwBuildNumber >> 16) & 0xff),
                      (uint32_t) (osvi.dwBuildNumber & 0xffff),
                      osvi.szCSDVersion);

    } else {
        trv_log_error(TRV_LOG_INFO, log, 0, "OS: %ui build:%ud, \"%s\"",
                      trv_win32_version, (uint32_t) osvi.dwBuildNumber,
                      osvi.szCSDVersion);
    }
}

// Describes the calling thread's last error, so call it right after the failure, before another
// system call replaces the code. The text is in one static buffer that the next call overwrites.
u_char *
trv_dlerror(void)
{
    u_char *p;
    static u_char errstr[TRV_MAX_ERROR_STR];

    // trv_strerror returns the end of the text; the size passed is one short to leave room for the
    // NUL.
    p = trv_strerror(trv_errno, errstr, TRV_MAX_ERROR_STR - 1);
    *p = '\0';

    return errstr;
}
