#include "trv_config.h"
#include "trv_core.h"
