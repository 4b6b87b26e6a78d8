#ifndef TRV_SLAB_H_INCLUDED
#define TRV_SLAB_H_INCLUDED

#include "trv_config.h"
#include "trv_core.h"

#endif
