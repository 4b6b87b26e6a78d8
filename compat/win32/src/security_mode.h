#ifndef COMPAT_WIN32_SRC_SECURITY_MODE_H
#define COMPAT_WIN32_SRC_SECURITY_MODE_H

/* Security descriptors as mode bits, for the calls that create files. */

#include "compat_win32/base.h"

#include <sys/types.h>

extern "C" {

/*
 * The mode bits for a file (or folder) created with sa: those its
 * descriptor's access list gives (see compat_win32/security.h), or
 * default_mode when sa, its descriptor or its list is absent.  Pass the
 * result to open(2)/mkdir(2): the umask can only take bits away, so the
 * object never exists with more rights than its descriptor grants.
 */
mode_t trvc_security_create_mode(const SECURITY_ATTRIBUTES *sa, bool directory,
                                 mode_t default_mode);
}

#endif
