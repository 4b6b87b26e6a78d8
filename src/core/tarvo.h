#ifndef TARVO_H_INCLUDED
#define TARVO_H_INCLUDED

#include "trv_config.h"
#include "trv_core.h"

#define TRV_VERSION "5.2.1"
#define TRV_VER "vesk/" TRV_VERSION

/* the environment variable that names inherited listening sockets */
#define TRV_VAR "TARVO"

#define TRV_CONF_PATH "conf/tarvo.conf"
#define TRV_ERROR_LOG_PATH "logs/error.log"

#define TRV_PROCESS_SINGLE 0
#define TRV_PROCESS_MASTER 1
#define TRV_PROCESS_SIGNALLER 2
#define TRV_PROCESS_WORKER 3

extern "C" {

typedef DWORD trv_pid_t;

/* option state: written once by the option parser, before any cycle */
extern trv_uint_t trv_show_help;
extern trv_uint_t trv_show_version;
extern trv_uint_t trv_show_configure;
extern u_char *trv_prefix;
/* the "-e" value; "stderr" is kept as the empty text */
extern u_char *trv_error_log;
extern u_char *trv_conf_file;
extern u_char *trv_conf_params;
extern char *trv_signal;

/* process-wide start-up state */
extern trv_uint_t trv_process;
extern trv_pid_t trv_pid;
extern trv_pid_t trv_parent;
extern trv_int_t trv_max_sockets;
extern trv_uint_t trv_inherited;
extern int trv_argc;
extern char **trv_argv;
extern char *const *trv_os_argv;
extern char **trv_os_environ;
}

#endif
