/*
 * Provides the table of main-level directives and the two hooks through which trv_init_cycle
 * creates and completes the structure they fill. The create hook marks fields as not given,
 * directive handlers then store what the configuration says, and the init hook turns the remaining
 * marks into defaults and derives a second pid file name. Plain values go through generic setters
 * that reach their field by offset; the handlers defined here deal with values that need parsing,
 * limits or a library to be loaded. A loaded library is tied to the cycle's pool and is released
 * with it.
 */
#include "trv_config.h"
#include "trv_core.h"

/*
 * The core module: the directives of the main level of the configuration.
 */

#define TRV_PID_PATH "logs/tarvo.pid"
#define TRV_OLDPID_EXT ".oldbin"

static void *trv_core_module_create_conf(trv_cycle_t *cycle);
static char *trv_core_module_init_conf(trv_cycle_t *cycle, void *conf);
static char *trv_set_user(trv_conf_t *cf, trv_command_t *cmd, void *conf);
static char *trv_set_env(trv_conf_t *cf, trv_command_t *cmd, void *conf);
static char *trv_set_priority(trv_conf_t *cf, trv_command_t *cmd, void *conf);
static char *trv_set_cpu_affinity(trv_conf_t *cf, trv_command_t *cmd,
                                  void *conf);
static char *trv_set_worker_processes(trv_conf_t *cf, trv_command_t *cmd,
                                      void *conf);
static char *trv_load_module(trv_conf_t *cf, trv_command_t *cmd, void *conf);
static void trv_unload_module(void *data);

// The entry with the null name ends the list, so a new word has to go above it.
static trv_conf_enum_t trv_debug_points[] = {
    {trv_string("stop"), TRV_DEBUG_POINTS_STOP},
    {trv_string("abort"), TRV_DEBUG_POINTS_ABORT},
    {trv_null_string, 0}};

// Entries with a generic setter carry the offset of their field in trv_core_conf_t. Entries with a
// handler from this module carry 0, because that handler picks the field itself. The null command
// ends the table, so new directives go above it.
static trv_command_t trv_core_commands[] = {

    {trv_string("daemon"), TRV_MAIN_CONF | TRV_DIRECT_CONF | TRV_CONF_FLAG,
     trv_conf_set_flag_slot, 0, offsetof(trv_core_conf_t, daemon), NULL},

    {trv_string("master_process"),
     TRV_MAIN_CONF | TRV_DIRECT_CONF | TRV_CONF_FLAG, trv_conf_set_flag_slot, 0,
     offsetof(trv_core_conf_t, master), NULL},

    {trv_string("timer_resolution"),
     TRV_MAIN_CONF | TRV_DIRECT_CONF | TRV_CONF_TAKE1, trv_conf_set_msec_slot,
     0, offsetof(trv_core_conf_t, timer_resolution), NULL},

    {trv_string("pid"), TRV_MAIN_CONF | TRV_DIRECT_CONF | TRV_CONF_TAKE1,
     trv_conf_set_str_slot, 0, offsetof(trv_core_conf_t, pid), NULL},

    {trv_string("lock_file"), TRV_MAIN_CONF | TRV_DIRECT_CONF | TRV_CONF_TAKE1,
     trv_conf_set_str_slot, 0, offsetof(trv_core_conf_t, lock_file), NULL},

    {trv_string("worker_processes"),
     TRV_MAIN_CONF | TRV_DIRECT_CONF | TRV_CONF_TAKE1, trv_set_worker_processes,
     0, 0, NULL},

    {trv_string("debug_points"),
     TRV_MAIN_CONF | TRV_DIRECT_CONF | TRV_CONF_TAKE1, trv_conf_set_enum_slot,
     0, offsetof(trv_core_conf_t, debug_points), &trv_debug_points},

    {trv_string("user"), TRV_MAIN_CONF | TRV_DIRECT_CONF | TRV_CONF_TAKE12,
     trv_set_user, 0, 0, NULL},

    {trv_string("worker_priority"),
     TRV_MAIN_CONF | TRV_DIRECT_CONF | TRV_CONF_TAKE1, trv_set_priority, 0, 0,
     NULL},

    {trv_string("worker_cpu_affinity"),
     TRV_MAIN_CONF | TRV_DIRECT_CONF | TRV_CONF_1MORE, trv_set_cpu_affinity, 0,
     0, NULL},

    {trv_string("worker_rlimit_nofile"),
     TRV_MAIN_CONF | TRV_DIRECT_CONF | TRV_CONF_TAKE1, trv_conf_set_num_slot, 0,
     offsetof(trv_core_conf_t, rlimit_nofile), NULL},

    {trv_string("worker_rlimit_core"),
     TRV_MAIN_CONF | TRV_DIRECT_CONF | TRV_CONF_TAKE1, trv_conf_set_off_slot, 0,
     offsetof(trv_core_conf_t, rlimit_core), NULL},

    {trv_string("worker_shutdown_timeout"),
     TRV_MAIN_CONF | TRV_DIRECT_CONF | TRV_CONF_TAKE1, trv_conf_set_msec_slot,
     0, offsetof(trv_core_conf_t, shutdown_timeout), NULL},

    {trv_string("working_directory"),
     TRV_MAIN_CONF | TRV_DIRECT_CONF | TRV_CONF_TAKE1, trv_conf_set_str_slot, 0,
     offsetof(trv_core_conf_t, working_directory), NULL},

    {trv_string("env"), TRV_MAIN_CONF | TRV_DIRECT_CONF | TRV_CONF_TAKE1,
     trv_set_env, 0, 0, NULL},

    {trv_string("load_module"),
     TRV_MAIN_CONF | TRV_DIRECT_CONF | TRV_CONF_TAKE1, trv_load_module, 0, 0,
     NULL},

    trv_null_command};

static trv_core_module_t trv_core_module_ctx = {
    trv_string("core"), trv_core_module_create_conf, trv_core_module_init_conf};

extern "C" {
trv_module_t trv_core_module = {TRV_MODULE_V1,
                                &trv_core_module_ctx, /* module context */
                                trv_core_commands,    /* module directives */
                                TRV_CORE_MODULE,      /* module type */
                                NULL,                 /* init master */
                                NULL,                 /* init module */
                                NULL,                 /* init process */
                                NULL,                 /* init thread */
                                NULL,                 /* exit thread */
                                NULL,                 /* exit process */
                                NULL,                 /* exit master */
                                TRV_MODULE_V1_PADDING};
}

// Runs before the first directive is read. The unset marks let trv_core_module_init_conf tell an
// explicit 0 from a directive that was not given: a stored 0 for daemon stays 0, while a field
// still holding the mark becomes 1. Returning NULL makes trv_init_cycle give up the new cycle.
static void *
trv_core_module_create_conf(trv_cycle_t *cycle)
{
    trv_core_conf_t *ccf;

    ccf = trv_pcalloc_type<trv_core_conf_t>(cycle->pool);
    if (ccf == NULL) {
        return NULL;
    }

    /* zeroed: no pid yet, priority 0, no cpu affinity */

    ccf->daemon = TRV_CONF_UNSET;
    ccf->master = TRV_CONF_UNSET;
    ccf->timer_resolution = TRV_CONF_UNSET_MSEC;
    ccf->shutdown_timeout = TRV_CONF_UNSET_MSEC;

    ccf->worker_processes = TRV_CONF_UNSET;
    ccf->debug_points = TRV_CONF_UNSET;

    ccf->rlimit_nofile = TRV_CONF_UNSET;
    ccf->rlimit_core = TRV_CONF_UNSET;

    // The "user" handler stores nothing, and the init hook sets no default for these two, so both
    // still hold the mark after the configuration is complete.
    ccf->user = TRV_CONF_UNSET;
    ccf->group = TRV_CONF_UNSET;

    // The array has to be ready before parsing starts, since trv_set_env pushes into it directly.
    if (trv_array_init(&ccf->env, cycle->pool, 1, sizeof(trv_str_t)) !=
        TRV_OK) {
        return NULL;
    }

    return ccf;
}

// Runs once all of the configuration has been read. The order inside matters: the pid name gets
// its default, is then made a full name, and only after that serves as the base of the old pid
// name.
static char *
trv_core_module_init_conf(trv_cycle_t *cycle, void *conf)
{
    trv_core_conf_t *ccf = (trv_core_conf_t *) conf;

    trv_conf_init_value(ccf->daemon, 1);
    trv_conf_init_value(ccf->master, 1);
    trv_conf_init_msec_value(ccf->timer_resolution, 0);
    trv_conf_init_msec_value(ccf->shutdown_timeout, 0);

    trv_conf_init_value(ccf->worker_processes, 1);
    trv_conf_init_value(ccf->debug_points, 0);

    if (ccf->pid.len == 0) {
        trv_str_set(&ccf->pid, TRV_PID_PATH);
    }

    if (trv_conf_full_name(cycle, &ccf->pid, 0) != TRV_OK) {
        return TRV_CONF_ERROR;
    }

    // sizeof counts the literal's NUL, so one is taken off for the length and added back for the
    // allocation. The extension has 7 characters: a pid name of 20 gives a length of 27 and a
    // buffer of 28 bytes.
    ccf->oldpid.len = ccf->pid.len + sizeof(TRV_OLDPID_EXT) - 1;

    ccf->oldpid.data = (u_char *) trv_pnalloc(cycle->pool, ccf->oldpid.len + 1);
    if (ccf->oldpid.data == NULL) {
        return TRV_CONF_ERROR;
    }

    // The second copy takes the extension together with its NUL, which fills the last byte
    // allocated. trv_delete_pidfile relies on that when it passes oldpid.data as a plain C string.
    trv_memcpy(trv_cpymem(ccf->oldpid.data, ccf->pid.data, ccf->pid.len),
               TRV_OLDPID_EXT, sizeof(TRV_OLDPID_EXT));

    return TRV_CONF_OK;
}

static char *
trv_set_user(trv_conf_t *cf, trv_command_t *cmd, void *conf)
{
    (void) cmd;
    (void) conf;

    trv_conf_log_error(TRV_LOG_WARN, cf, 0,
                       "\"user\" is not supported, ignored");

    // Success is returned so that a configuration with this directive still loads; the warning is
    // all that comes of it.
    return TRV_CONF_OK;
}

// Each directive adds an entry of its own; no search is made for an earlier entry with the same
// name.
static char *
trv_set_env(trv_conf_t *cf, trv_command_t *cmd, void *conf)
{
    trv_core_conf_t *ccf = (trv_core_conf_t *) conf;

    trv_str_t *value, *var;
    trv_uint_t i;

    (void) cmd;

    var = (trv_str_t *) trv_array_push(&ccf->env);
    if (var == NULL) {
        return TRV_CONF_ERROR;
    }

    value = (trv_str_t *) cf->args->elts;
    *var = value[1];

    /* "NAME=value": the entry names NAME, its data keeps "=value" behind */

    for (i = 0; i < value[1].len; i++) {

        if (value[1].data[i] == '=') {

            // For "TZ=UTC" the loop stops at i = 2, so the entry's length is 2 while its data
            // still runs on to "=UTC". The first "=" decides: "A=b=c" names A. A plain "TZ" leaves
            // the loop with its full length.
            var->len = i;

            return TRV_CONF_OK;
        }
    }

    return TRV_CONF_OK;
}

static char *
trv_set_priority(trv_conf_t *cf, trv_command_t *cmd, void *conf)
{
    trv_core_conf_t *ccf = (trv_core_conf_t *) conf;

    trv_str_t *value;
    trv_int_t priority;
    trv_uint_t n, minus;

    (void) cmd;

    if (ccf->priority != 0) {
        return (char *) "is duplicate";
    }

    value = (trv_str_t *) cf->args->elts;

    // The sign is taken off by hand and the rest is read as a number. "-10" gives n = 1 and minus
    // = 1, so "10" is parsed and -10 is stored; "+5" skips the sign and stores 5.
    if (value[1].data[0] == '-') {
        n = 1;
        minus = 1;

    } else if (value[1].data[0] == '+') {
        n = 1;
        minus = 0;

    } else {
        n = 0;
        minus = 0;
    }

    priority = trv_atoi(&value[1].data[n], value[1].len - n);

    /* the field is an int: a larger number would be stored wrapped */
    if (priority == TRV_ERROR || priority > INT_MAX) {
        return (char *) "invalid number";
    }

    // The limit was tested before the sign is applied, and that covers both directions, because
    // -INT_MAX still fits an int.
    ccf->priority = (int) (minus ? -priority : priority);

    return TRV_CONF_OK;
}

static char *
trv_set_cpu_affinity(trv_conf_t *cf, trv_command_t *cmd, void *conf)
{
    (void) cmd;
    (void) conf;

    trv_conf_log_error(TRV_LOG_WARN, cf, 0,
                       "\"worker_cpu_affinity\" is not supported "
                       "on this platform, ignored");

    return TRV_CONF_OK;
}

static char *
trv_set_worker_processes(trv_conf_t *cf, trv_command_t *cmd, void *conf)
{
    trv_str_t *value;
    trv_core_conf_t *ccf;

    (void) cmd;

    ccf = (trv_core_conf_t *) conf;

    if (ccf->worker_processes != TRV_CONF_UNSET) {
        return (char *) "is duplicate";
    }

    value = (trv_str_t *) cf->args->elts;

    // With 8 processors "auto" gives 8, with 96 it gives 60, so this path respects the same upper
    // limit as a written number.
    if (trv_strcmp(value[1].data, "auto") == 0) {
        /* the master has room for this many processes */
        ccf->worker_processes = trv_min(trv_ncpu, 60);
        return TRV_CONF_OK;
    }

    ccf->worker_processes = trv_atoi(value[1].data, value[1].len);

    // Failures are reported in two ways: a returned text names the problem for the caller to
    // print, while TRV_CONF_ERROR is returned where the message, here with the offending number,
    // has already been logged.
    if (ccf->worker_processes == TRV_ERROR) {
        return (char *) "invalid value";
    }

    /* none would leave the master nothing to run; it has room for 60 */
    if (ccf->worker_processes < 1 || ccf->worker_processes > 60) {
        trv_conf_log_error(TRV_LOG_EMERG, cf, 0,
                           "\"worker_processes\" must be between 1 and 60, "
                           "not %i",
                           ccf->worker_processes);
        return TRV_CONF_ERROR;
    }

    return TRV_CONF_OK;
}

// Loads a library, looks up the arrays it exports and registers its modules with the cycle one by
// one. The first failure ends the directive; modules registered before it are not taken back here,
// since the whole cycle is given up.
static char *
trv_load_module(trv_conf_t *cf, trv_command_t *cmd, void *conf)
{
    HMODULE handle;
    trv_str_t *value, file;
    trv_uint_t i;
    trv_module_t *module, **modules;
    trv_pool_cleanup_t *cln;
    char **names, **order;

    (void) cmd;
    (void) conf;

    if (cf->cycle->modules_used) {
        return (char *) "is specified too late";
    }

    value = (trv_str_t *) cf->args->elts;

    // A copy of the string header: completing the name changes only this local, and value[1] keeps
    // the name as written for the messages below.
    file = value[1];

    if (trv_conf_full_name(cf->cycle, &file, 0) != TRV_OK) {
        return TRV_CONF_ERROR;
    }

    /* the library lives as long as the cycle that uses its modules */

    cln = trv_pool_cleanup_add(cf->cycle->pool, 0);
    // The cleanup entry is obtained before the library is loaded. The other way round, running out
    // of memory here would leave a loaded library that nothing releases.
    if (cln == NULL) {
        return TRV_CONF_ERROR;
    }

    handle = LoadLibraryA((char *) file.data);
    if (handle == NULL) {
        trv_conf_log_error(TRV_LOG_EMERG, cf, 0,
                           "LoadLibrary() \"%s\" failed (%s)", file.data,
                           trv_dlerror());
        return TRV_CONF_ERROR;
    }

    // The entry is armed only once there is a handle. From here on the error returns need not free
    // the library, because destroying the cycle's pool does.
    cln->handler = trv_unload_module;
    cln->data = handle;

    modules = (trv_module_t **) (void *) GetProcAddress(handle, "trv_modules");
    if (modules == NULL) {
        trv_conf_log_error(TRV_LOG_EMERG, cf, 0,
                           "GetProcAddress() \"%V\", \"%s\" failed (%s)",
                           &value[1], "trv_modules", trv_dlerror());
        return TRV_CONF_ERROR;
    }

    names = (char **) (void *) GetProcAddress(handle, "trv_module_names");
    if (names == NULL) {
        trv_conf_log_error(TRV_LOG_EMERG, cf, 0,
                           "GetProcAddress() \"%V\", \"%s\" failed (%s)",
                           &value[1], "trv_module_names", trv_dlerror());
        return TRV_CONF_ERROR;
    }

    // Unlike the two lookups above, this one may fail: order is then NULL and is handed to
    // trv_add_module as it is.
    order = (char **) (void *) GetProcAddress(handle, "trv_module_order");

    // Both arrays are read with the same index and the module list ends with NULL. With modules
    // {a, b, NULL} and names {"a", NULL}, a is registered and the directive fails at i = 1.
    for (i = 0; modules[i]; i++) {
        module = modules[i];

        /* a name list shorter than the module list leaves a module nameless */
        if (names[i] == NULL) {
            trv_conf_log_error(TRV_LOG_EMERG, cf, 0,
                               "module \"%V\" is not binary compatible", &file);
            return TRV_CONF_ERROR;
        }

        // The string is not copied; it lies in the library and is valid as long as that stays
        // loaded.
        module->name = names[i];

        if (trv_add_module(cf, &file, module, order) != TRV_OK) {
            return TRV_CONF_ERROR;
        }
    }

    return TRV_CONF_OK;
}

// Called as a pool cleanup with nothing but the handle, so a failure is logged through the global
// trv_cycle.
static void
trv_unload_module(void *data)
{
    HMODULE handle = (HMODULE) data;

    if (FreeLibrary(handle) == 0) {
        trv_log_error(TRV_LOG_ALERT, trv_cycle->log, 0,
                      "FreeLibrary() failed (%s)", trv_dlerror());
    }
}
