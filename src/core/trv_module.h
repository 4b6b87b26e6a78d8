#ifndef TRV_MODULE_H_INCLUDED
#define TRV_MODULE_H_INCLUDED

#include "trv_config.h"
#include "trv_core.h"

#endif
