#ifndef COMPAT_WIN32_SRC_ERRMAP_H
#define COMPAT_WIN32_SRC_ERRMAP_H

/* errno to Windows error codes, for every area of the layer. */

#include "compat_win32/errors.h"

extern "C" {

/*
 * The Windows code for errno err: ENOENT 2, ENOTDIR 3, EACCES/EPERM 5,
 * EEXIST 183, ENOSPC 112, EMFILE 4, ... and the socket errors as their
 * Winsock codes (EAGAIN 10035, ECONNRESET 10054, ...).  Unknown values give
 * ERROR_GEN_FAILURE.
 */
DWORD trvc_errno_to_error(int err);

/*
 * The Winsock code for errno err after a socket call: as above, but EINTR,
 * EBADF, EACCES, EFAULT, EINVAL, EMFILE, ENOMEM, EOPNOTSUPP, EPIPE, ELOOP,
 * ENAMETOOLONG and ENOTEMPTY take their WSAE values.
 */
DWORD trvc_errno_to_wsa_error(int err);

/*
 * As trvc_errno_to_error for a call on a path (UTF-8, host form): ENOENT is
 * ERROR_FILE_NOT_FOUND when the parent folder exists and
 * ERROR_PATH_NOT_FOUND when it does not.
 */
DWORD trvc_path_errno_to_error(int err, const char *path);

/* SetLastError of the two above; errno itself is left unchanged. */
void trvc_set_errno_error(int err);
void trvc_set_path_errno_error(int err, const char *path);
}

#endif
