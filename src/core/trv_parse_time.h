#ifndef TRV_PARSE_TIME_H_INCLUDED
#define TRV_PARSE_TIME_H_INCLUDED

#include "trv_config.h"
#include "trv_core.h"

/* Dates of HTTP headers: RFC 1123 (RFC 822), RFC 850 and asctime forms. */

extern "C" {

time_t trv_parse_http_time(u_char *value, size_t len);
}

#endif
