#ifndef TRV_MD5_H_INCLUDED
#define TRV_MD5_H_INCLUDED

#include "trv_config.h"
#include "trv_core.h"

#endif
