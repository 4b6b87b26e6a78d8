#ifndef TRV_CRC_H_INCLUDED
#define TRV_CRC_H_INCLUDED

#include "trv_config.h"
#include "trv_core.h"

/* The checksums live in trv_crc32.h (CRC-32 and CRC-32C). */

#endif
