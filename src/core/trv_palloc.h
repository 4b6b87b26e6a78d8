#ifndef TRV_PALLOC_H_INCLUDED
#define TRV_PALLOC_H_INCLUDED

#include "trv_config.h"
#include "trv_core.h"

#endif
