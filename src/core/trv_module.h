#ifndef TRV_MODULE_H_INCLUDED
#define TRV_MODULE_H_INCLUDED

#include "trv_config.h"
#include "trv_core.h"

/*
 * The module record, the static module list and the numbering of modules.
 */

extern "C" {

#define TRV_MODULE_UNSET_INDEX (trv_uint_t) - 1

#define TRV_MAX_DYNAMIC_MODULES 128

#ifndef trv_version
#define trv_version 1031006
#endif

/* the build's feature fingerprint: a library module must carry the same */
#define TRV_MODULE_SIGNATURE "8,4,8,0100000111010000000100111111101110"

#define TRV_MODULE_V1                                                          \
    TRV_MODULE_UNSET_INDEX, TRV_MODULE_UNSET_INDEX, NULL, 0, 0, trv_version,   \
        TRV_MODULE_SIGNATURE

#define TRV_MODULE_V1_PADDING 0, 0, 0, 0, 0, 0, 0, 0

struct trv_module_s {
    trv_uint_t ctx_index;
    trv_uint_t index;

    char *name;

    trv_uint_t spare0;
    trv_uint_t spare1;

    trv_uint_t version;
    const char *signature;

    void *ctx;
    trv_command_t *commands;
    trv_uint_t type;

    trv_int_t (*init_master)(trv_log_t *log);

    trv_int_t (*init_module)(trv_cycle_t *cycle);

    trv_int_t (*init_process)(trv_cycle_t *cycle);
    trv_int_t (*init_thread)(trv_cycle_t *cycle);
    void (*exit_thread)(trv_cycle_t *cycle);
    void (*exit_process)(trv_cycle_t *cycle);

    void (*exit_master)(trv_cycle_t *cycle);

    uintptr_t spare_hook0;
    uintptr_t spare_hook1;
    uintptr_t spare_hook2;
    uintptr_t spare_hook3;
    uintptr_t spare_hook4;
    uintptr_t spare_hook5;
    uintptr_t spare_hook6;
    uintptr_t spare_hook7;
};

typedef struct {
    trv_str_t name;
    void *(*create_conf)(trv_cycle_t *cycle);
    char *(*init_conf)(trv_cycle_t *cycle, void *conf);
} trv_core_module_t;

trv_int_t trv_preinit_modules(void);
trv_int_t trv_cycle_modules(trv_cycle_t *cycle);
trv_int_t trv_init_modules(trv_cycle_t *cycle);
trv_int_t trv_count_modules(trv_cycle_t *cycle, trv_uint_t type);

trv_int_t trv_add_module(trv_conf_t *cf, trv_str_t *file, trv_module_t *module,
                         char **order);

/* the static list, generated from objs/modules.tsv */
extern trv_module_t *trv_modules[];
extern trv_uint_t trv_max_module;
extern char *trv_module_names[];
/* how many modules this build has, and how many the full list holds */
extern trv_uint_t trv_modules_n;
}

#endif
