#include "trv_config.h"
#include "trv_core.h"
#include "tarvo.h"

#define TRV_MAXHOSTNAMELEN 256

/*
 * Building a cycle: the module configurations read from the "-g" text and
 * the configuration file.
 */

static void trv_destroy_cycle_pools(trv_conf_t *conf);
static trv_uint_t trv_list_total(trv_list_t *list);

extern "C" {
volatile trv_cycle_t *trv_cycle;
trv_array_t trv_old_cycles;

/*
 * The option state and the process role belong to main, which defines them;
 * these weak stand-ins let the core library link without main (unit tests).
 */
__attribute__((weak)) trv_uint_t trv_test_config;
__attribute__((weak)) trv_uint_t trv_dump_config;
__attribute__((weak)) trv_uint_t trv_quiet_mode;
__attribute__((weak)) trv_uint_t trv_process;
}

trv_cycle_t *
trv_init_cycle(trv_cycle_t *old_cycle)
{
    void *rv;
    trv_uint_t i, n;
    trv_log_t *log;
    trv_time_t *tp;
    trv_conf_t conf;
    trv_pool_t *pool;
    trv_cycle_t *cycle;
    trv_core_module_t *module;
    char hostname[TRV_MAXHOSTNAMELEN];

    /* fresh time strings for the new cycle */

    tp = trv_timeofday();
    tp->sec = 0;

    trv_time_update();

    log = old_cycle->log;

    pool = trv_create_pool(TRV_CYCLE_POOL_SIZE, log);
    if (pool == NULL) {
        return NULL;
    }
    pool->log = log;

    cycle = trv_pcalloc_type<trv_cycle_t>(pool);
    if (cycle == NULL) {
        trv_destroy_pool(pool);
        return NULL;
    }

    cycle->pool = pool;
    cycle->log = log;
    cycle->old_cycle = old_cycle;

    cycle->conf_prefix.len = old_cycle->conf_prefix.len;
    cycle->conf_prefix.data = trv_pstrdup(pool, &old_cycle->conf_prefix);
    if (cycle->conf_prefix.data == NULL) {
        trv_destroy_pool(pool);
        return NULL;
    }

    cycle->prefix.len = old_cycle->prefix.len;
    cycle->prefix.data = trv_pstrdup(pool, &old_cycle->prefix);
    if (cycle->prefix.data == NULL) {
        trv_destroy_pool(pool);
        return NULL;
    }

    cycle->error_log.len = old_cycle->error_log.len;
    cycle->error_log.data =
        (u_char *) trv_pnalloc(pool, old_cycle->error_log.len + 1);
    if (cycle->error_log.data == NULL) {
        trv_destroy_pool(pool);
        return NULL;
    }
    trv_cpystrn(cycle->error_log.data, old_cycle->error_log.data,
                old_cycle->error_log.len + 1);

    cycle->conf_file.len = old_cycle->conf_file.len;
    cycle->conf_file.data =
        (u_char *) trv_pnalloc(pool, old_cycle->conf_file.len + 1);
    if (cycle->conf_file.data == NULL) {
        trv_destroy_pool(pool);
        return NULL;
    }
    trv_cpystrn(cycle->conf_file.data, old_cycle->conf_file.data,
                old_cycle->conf_file.len + 1);

    if (old_cycle->conf_param.len) {
        cycle->conf_param.len = old_cycle->conf_param.len;
        cycle->conf_param.data = trv_pstrdup(pool, &old_cycle->conf_param);
        if (cycle->conf_param.data == NULL) {
            trv_destroy_pool(pool);
            return NULL;
        }
    }

    n = old_cycle->paths.nelts ? old_cycle->paths.nelts : 10;

    if (trv_array_init(&cycle->paths, pool, n, sizeof(void *)) != TRV_OK) {
        trv_destroy_pool(pool);
        return NULL;
    }

    trv_memzero(cycle->paths.elts, n * sizeof(void *));

    if (trv_array_init(&cycle->config_dump, pool, 1, sizeof(trv_conf_dump_t)) !=
        TRV_OK) {
        trv_destroy_pool(pool);
        return NULL;
    }

    trv_rbtree_init(&cycle->config_dump_rbtree, &cycle->config_dump_sentinel,
                    trv_str_rbtree_insert_value);

    n = old_cycle->open_files.part.nelts
            ? trv_list_total(&old_cycle->open_files)
            : 20;

    if (trv_list_init(&cycle->open_files, pool, n, sizeof(trv_open_file_t)) !=
        TRV_OK) {
        trv_destroy_pool(pool);
        return NULL;
    }

    n = old_cycle->shared_memory.part.nelts
            ? trv_list_total(&old_cycle->shared_memory)
            : 1;

    if (trv_list_init(&cycle->shared_memory, pool, n, sizeof(trv_shm_zone_t)) !=
        TRV_OK) {
        trv_destroy_pool(pool);
        return NULL;
    }

    /*
     * The listening sockets join the cycle with the connection layer, which
     * sizes this array from the old cycle's count (or 10).
     */

    trv_queue_init(&cycle->reusable_connections_queue);

    cycle->conf_ctx =
        (void ****) trv_pcalloc(pool, trv_max_module * sizeof(void *));
    if (cycle->conf_ctx == NULL) {
        trv_destroy_pool(pool);
        return NULL;
    }

    if (gethostname(hostname, TRV_MAXHOSTNAMELEN) == -1) {
        trv_log_error(TRV_LOG_EMERG, log, trv_socket_errno,
                      "gethostname() failed");
        trv_destroy_pool(pool);
        return NULL;
    }

    /* a name that filled the buffer may lack its terminating NUL */

    hostname[TRV_MAXHOSTNAMELEN - 1] = '\0';
    cycle->hostname.len = trv_strlen(hostname);

    cycle->hostname.data = (u_char *) trv_pnalloc(pool, cycle->hostname.len);
    if (cycle->hostname.data == NULL) {
        trv_destroy_pool(pool);
        return NULL;
    }

    trv_strlow(cycle->hostname.data, (u_char *) hostname, cycle->hostname.len);

    if (trv_cycle_modules(cycle) != TRV_OK) {
        trv_destroy_pool(pool);
        return NULL;
    }

    for (i = 0; cycle->modules[i]; i++) {
        if (cycle->modules[i]->type != TRV_CORE_MODULE) {
            continue;
        }

        module = (trv_core_module_t *) cycle->modules[i]->ctx;

        if (module->create_conf) {
            rv = module->create_conf(cycle);
            if (rv == NULL) {
                trv_destroy_pool(pool);
                return NULL;
            }
            cycle->conf_ctx[cycle->modules[i]->index] = (void ***) rv;
        }
    }

    trv_memzero(&conf, sizeof(trv_conf_t));
    conf.args = trv_array_create(pool, 10, sizeof(trv_str_t));
    if (conf.args == NULL) {
        trv_destroy_pool(pool);
        return NULL;
    }

    conf.temp_pool = trv_create_pool(TRV_CYCLE_POOL_SIZE, log);
    if (conf.temp_pool == NULL) {
        trv_destroy_pool(pool);
        return NULL;
    }

    conf.ctx = cycle->conf_ctx;
    conf.cycle = cycle;
    conf.pool = pool;
    conf.log = log;
    conf.module_type = TRV_CORE_MODULE;
    conf.cmd_type = TRV_MAIN_CONF;

    if (trv_conf_param(&conf) != TRV_CONF_OK) {
        trv_destroy_cycle_pools(&conf);
        return NULL;
    }

    if (trv_conf_parse(&conf, &cycle->conf_file) != TRV_CONF_OK) {
        trv_destroy_cycle_pools(&conf);
        return NULL;
    }

    if (trv_test_config && !trv_quiet_mode) {
        trv_log_stderr(0, "the configuration file %s syntax is ok",
                       cycle->conf_file.data);
    }

    for (i = 0; cycle->modules[i]; i++) {
        if (cycle->modules[i]->type != TRV_CORE_MODULE) {
            continue;
        }

        module = (trv_core_module_t *) cycle->modules[i]->ctx;

        if (module->init_conf) {
            if (module->init_conf(cycle,
                                  cycle->conf_ctx[cycle->modules[i]->index]) ==
                TRV_CONF_ERROR) {
                trv_destroy_cycle_pools(&conf);
                return NULL;
            }
        }
    }

    if (trv_process == TRV_PROCESS_SIGNALLER) {
        /* a signaller opens and creates nothing */
        return cycle;
    }

    /*
     * The pid file, the paths, the files, the shared zones, the listening
     * sockets and the modules' init_module join here with their layers.
     */

    trv_destroy_pool(conf.temp_pool);

    if (trv_process == TRV_PROCESS_MASTER || trv_is_init_cycle(old_cycle)) {
        /* nothing of the old cycle is used any more */
        trv_destroy_pool(old_cycle->pool);
        cycle->old_cycle = NULL;
    }

    return cycle;
}

static void
trv_destroy_cycle_pools(trv_conf_t *conf)
{
    trv_destroy_pool(conf->temp_pool);
    trv_destroy_pool(conf->pool);
}

static trv_uint_t
trv_list_total(trv_list_t *list)
{
    trv_uint_t n;
    trv_list_part_t *part;

    n = 0;

    for (part = &list->part; part; part = part->next) {
        n += part->nelts;
    }

    return n;
}
