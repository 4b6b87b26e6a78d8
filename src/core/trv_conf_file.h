#ifndef TRV_CONF_FILE_H_INCLUDED
#define TRV_CONF_FILE_H_INCLUDED

#include "trv_config.h"
#include "trv_core.h"

#endif
