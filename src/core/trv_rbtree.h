#ifndef TRV_RBTREE_H_INCLUDED
#define TRV_RBTREE_H_INCLUDED

#include "trv_config.h"
#include "trv_core.h"

#endif
