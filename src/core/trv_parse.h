#ifndef TRV_PARSE_H_INCLUDED
#define TRV_PARSE_H_INCLUDED

#include "trv_config.h"
#include "trv_core.h"

/* Configuration values: sizes, file offsets and time spans. */

extern "C" {

ssize_t trv_parse_size(trv_str_t *line);
trv_off_t trv_parse_offset(trv_str_t *line);
trv_int_t trv_parse_time(trv_str_t *line, trv_uint_t is_sec);
}

#endif
