#ifndef TRV_TIMES_H_INCLUDED
#define TRV_TIMES_H_INCLUDED

#include "trv_config.h"
#include "trv_core.h"

#endif
