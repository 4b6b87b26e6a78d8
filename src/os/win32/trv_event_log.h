#ifndef TRV_EVENT_LOG_H_INCLUDED
#define TRV_EVENT_LOG_H_INCLUDED

#include "trv_config.h"
#include "trv_core.h"

extern "C" {

/*
 * Writes one error entry (source "vesk", identifier 3299) to the application
 * event log: the last resort when the start-up error log cannot be opened.
 */
void trv_event_log(trv_err_t err, const char *fmt, ...);
}

#endif
