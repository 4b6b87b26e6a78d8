#ifndef TRV_ERRNO_H_INCLUDED
#define TRV_ERRNO_H_INCLUDED

#include "trv_config.h"
#include "trv_core.h"

extern "C" {

typedef DWORD trv_err_t;

#define trv_errno GetLastError()
#define trv_set_errno(err) SetLastError(err)
#define trv_socket_errno WSAGetLastError()
#define trv_set_socket_errno(err) WSASetLastError(err)

/*
 * The portable error names of the core map to the Windows codes that the
 * file and socket calls report (GetLastError, WSAGetLastError).
 */

#define TRV_EPERM ERROR_ACCESS_DENIED
#define TRV_ENOENT ERROR_FILE_NOT_FOUND
#define TRV_ENOPATH ERROR_PATH_NOT_FOUND
#define TRV_ENOMEM ERROR_NOT_ENOUGH_MEMORY
#define TRV_EACCES ERROR_ACCESS_DENIED
/* a directory exists (CreateDirectory, MoveFile) */
#define TRV_EEXIST ERROR_ALREADY_EXISTS
/* a file exists (CreateFile with CREATE_NEW) */
#define TRV_EEXIST_FILE ERROR_FILE_EXISTS
#define TRV_EXDEV ERROR_NOT_SAME_DEVICE
#define TRV_ENOTDIR ERROR_PATH_NOT_FOUND
#define TRV_EISDIR ERROR_CANNOT_MAKE
#define TRV_ENOSPC ERROR_DISK_FULL
#define TRV_EPIPE EPIPE
#define TRV_EAGAIN WSAEWOULDBLOCK
#define TRV_EINPROGRESS WSAEINPROGRESS
#define TRV_ENOPROTOOPT WSAENOPROTOOPT
#define TRV_EOPNOTSUPP WSAEOPNOTSUPP
#define TRV_EADDRINUSE WSAEADDRINUSE
#define TRV_ECONNABORTED WSAECONNABORTED
#define TRV_ECONNRESET WSAECONNRESET
#define TRV_ENOTCONN WSAENOTCONN
#define TRV_ETIMEDOUT WSAETIMEDOUT
#define TRV_ECONNREFUSED WSAECONNREFUSED
#define TRV_ENAMETOOLONG ERROR_BAD_PATHNAME
#define TRV_ENETDOWN WSAENETDOWN
#define TRV_ENETUNREACH WSAENETUNREACH
#define TRV_EHOSTDOWN WSAEHOSTDOWN
#define TRV_EHOSTUNREACH WSAEHOSTUNREACH
#define TRV_ENOMOREFILES ERROR_NO_MORE_FILES
#define TRV_EILSEQ ERROR_NO_UNICODE_TRANSLATION
#define TRV_ELOOP 0
#define TRV_EBADF WSAEBADF
#define TRV_EALREADY WSAEALREADY
#define TRV_EINVAL WSAEINVAL
#define TRV_EMFILE WSAEMFILE
#define TRV_ENFILE WSAEMFILE
#define TRV_EMSGSIZE WSAEMSGSIZE
#define TRV_ENOTSOCK WSAENOTSOCK

/*
 * The file layer refused a name for its form (a character, invalid UTF-8,
 * an overlong component): no file can have that name, so for a name built
 * from a request it means "not found", not a server failure.
 */
#define trv_is_name_refused(err)                                               \
    ((err) == ERROR_INVALID_NAME || (err) == ERROR_FILENAME_EXCED_RANGE ||     \
     (err) == ERROR_NO_UNICODE_TRANSLATION)

/*
 * Writes the system text of err (US English first) into errstr, without the
 * trailing period and line break, and returns the end of the text.
 */
u_char *trv_strerror(trv_err_t err, u_char *errstr, size_t size);
trv_int_t trv_strerror_init(void);
}

#endif
