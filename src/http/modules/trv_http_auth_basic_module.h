#ifndef TRV_HTTP_AUTH_BASIC_MODULE_H_INCLUDED
#define TRV_HTTP_AUTH_BASIC_MODULE_H_INCLUDED

#include "trv_config.h"
#include "trv_core.h"

extern "C" {

/* reads up to size bytes; 0 at the end, TRV_ERROR (logged) on failure */
typedef ssize_t (*trv_http_auth_basic_read_pt)(void *data, u_char *buf,
                                               size_t size);

/*
 * Scans a password file, read through read() into buf (size bytes), for
 * the line of user, whose data is followed by ":" as in the decoded
 * credentials; CR and LF in the file always end a line.  TRV_OK with
 * *passwd the stored field (up to the next ":", CR or LF), copied into
 * pool and NUL-terminated; a field longer than size bytes never matches
 * and its line is passed over.  TRV_DECLINED when no line names the user;
 * TRV_ERROR on a read or allocation failure.  buf holds file bytes
 * afterwards: the caller wipes it.
 */
trv_int_t trv_http_auth_basic_find_user(trv_http_auth_basic_read_pt read,
                                        void *data, u_char *buf, size_t size,
                                        trv_str_t *user, trv_pool_t *pool,
                                        trv_str_t *passwd);
}

#endif
