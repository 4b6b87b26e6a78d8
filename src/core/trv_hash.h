#ifndef TRV_HASH_H_INCLUDED
#define TRV_HASH_H_INCLUDED

#include "trv_config.h"
#include "trv_core.h"

#endif
