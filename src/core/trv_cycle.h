#ifndef TRV_CYCLE_H_INCLUDED
#define TRV_CYCLE_H_INCLUDED

#include "trv_config.h"
#include "trv_core.h"

/*
 * A cycle: everything one reading of the configuration produced.
 */

extern "C" {

#define TRV_CYCLE_POOL_SIZE 16384

#define TRV_DEBUG_POINTS_STOP 1
#define TRV_DEBUG_POINTS_ABORT 2

/* not used on this platform; keeps the core configuration whole */
typedef uint64_t trv_cpuset_t;

typedef struct trv_shm_zone_s trv_shm_zone_t;

typedef trv_int_t (*trv_shm_zone_init_pt)(trv_shm_zone_t *zone, void *data);

struct trv_shm_zone_s {
    void *data;
    trv_shm_t shm;
    trv_shm_zone_init_pt init;
    void *tag;
    void *sync;
    trv_uint_t noreuse; /* unsigned noreuse:1; */
};

struct trv_cycle_s {
    void ****conf_ctx;
    trv_pool_t *pool;

    trv_log_t *log;
    trv_log_t new_log;

    trv_uint_t log_use_stderr; /* unsigned log_use_stderr:1; */

    trv_connection_t **files;
    trv_connection_t *free_connections;
    trv_uint_t free_connection_n;

    trv_module_t **modules;
    trv_uint_t modules_n;
    trv_uint_t modules_used; /* unsigned modules_used:1; */

    trv_queue_t reusable_connections_queue;
    trv_uint_t reusable_connections_n;
    time_t connections_reuse_time;

    trv_array_t listening;
    trv_array_t paths;

    trv_array_t config_dump;
    trv_rbtree_t config_dump_rbtree;
    trv_rbtree_node_t config_dump_sentinel;
    /* the includes of patterns read, for the workers (trv_conf_glob_t) */
    trv_array_t config_globs;

    trv_list_t open_files;
    trv_list_t shared_memory;

    trv_uint_t connection_n;
    trv_uint_t files_n;

    trv_connection_t *connections;
    trv_event_t *read_events;
    trv_event_t *write_events;

    trv_cycle_t *old_cycle;

    trv_str_t conf_file;
    trv_str_t conf_param;
    trv_str_t conf_prefix;
    trv_str_t prefix;
    trv_str_t error_log;
    trv_str_t lock_file;
    trv_str_t hostname;
};

typedef struct {
    trv_flag_t daemon;
    trv_flag_t master;

    trv_msec_t timer_resolution;
    trv_msec_t shutdown_timeout;

    trv_int_t worker_processes;
    trv_int_t debug_points;

    trv_int_t rlimit_nofile;
    trv_off_t rlimit_core;

    int priority;

    trv_uint_t cpu_affinity_auto;
    trv_uint_t cpu_affinity_n;
    trv_cpuset_t *cpu_affinity;

    char *username;
    trv_int_t user;
    trv_int_t group;

    trv_str_t working_directory;
    trv_str_t lock_file;

    trv_str_t pid;
    trv_str_t oldpid;

    trv_array_t env;
    char **environment;

    trv_uint_t transparent; /* unsigned transparent:1; */
} trv_core_conf_t;

#define trv_is_init_cycle(cycle) (cycle->conf_ctx == NULL)

/*
 * Builds the next cycle from old_cycle (main's bootstrap cycle at start);
 * NULL leaves old_cycle as it was.  Zones that cannot be kept are mapped
 * under trv_shm_generation, which the master raises before each reload.
 */
trv_cycle_t *trv_init_cycle(trv_cycle_t *old_cycle);
trv_shm_zone_t *trv_shared_memory_add(trv_conf_t *cf, trv_str_t *name,
                                      size_t size, void *tag);
trv_int_t trv_create_pidfile(trv_str_t *name, trv_log_t *log);
void trv_delete_pidfile(trv_cycle_t *cycle);
trv_int_t trv_signal_process(trv_cycle_t *cycle, char *sig);
void trv_reopen_files(trv_cycle_t *cycle, trv_uint_t user);

/*
 * The configuration files a master's cycle was built from, byte for byte,
 * for the workers it starts: a replacement worker parses what its cycle
 * was made of, whatever was edited on disk since.
 *
 * trv_conf_snapshot_save (master): keeps the cycle's files (its
 * config_dump) and the names its includes of patterns took (its
 * config_globs) in a named mapping for generation gen and names it to the
 * workers started next through their environment; the previous cycle's
 * mapping goes.  trv_conf_snapshot_close (master): drops it at exit.
 * trv_conf_snapshot_load (worker, before its cycle): takes the files
 * named in the environment, if any.  trv_conf_snapshot_find: the bytes
 * held for a file name, or NULL (read the file).
 * trv_conf_snapshot_wanted: whether the parser must keep every file it
 * reads (a master or single process being started).
 */
trv_int_t trv_conf_snapshot_save(trv_cycle_t *cycle, trv_uint_t gen);
void trv_conf_snapshot_close(void);
trv_int_t trv_conf_snapshot_load(trv_log_t *log);
trv_str_t *trv_conf_snapshot_find(trv_str_t *name);

/*
 * In a worker that holds its master's files, an include of a pattern takes
 * the names its master's include took, in the master's order, and is not
 * matched again: the folder may have changed since.  Each include of a
 * pattern takes the master's next include of the same pattern.
 * trv_conf_snapshot_glob: the first of its names, TRV_OK with *first,
 * TRV_DONE if it took none, TRV_DECLINED when no files are held (search
 * the disk).  trv_conf_snapshot_glob_next: the name after *last, one that
 * trv_conf_snapshot_glob or this gave, TRV_OK with *next or TRV_DONE.
 * The names are in the held memory and end with no null byte.
 * trv_conf_snapshot_release drops them once the worker's cycle stands.
 */
trv_int_t trv_conf_snapshot_glob(u_char *pattern, trv_str_t *first);
trv_int_t trv_conf_snapshot_glob_next(trv_str_t *last, trv_str_t *next);
void trv_conf_snapshot_release(void);
trv_uint_t trv_conf_snapshot_wanted(void);
extern trv_uint_t trv_conf_keep_files;

#define TRV_CONF_SNAPSHOT_VAR "trv_conf_snapshot"
void trv_set_shutdown_timer(trv_cycle_t *cycle);

/* the current cycle; main's bootstrap cycle until the first one is built */
extern volatile trv_cycle_t *trv_cycle;
/* replaced cycles a process still serves connections of */
extern trv_array_t trv_old_cycles;
/* always 0: a running binary is never replaced in place here */
extern trv_uint_t trv_new_binary;
extern trv_module_t trv_core_module;

/* set by the option parser of main */
extern trv_uint_t trv_test_config;
extern trv_uint_t trv_dump_config;
extern trv_uint_t trv_quiet_mode;
}

#endif
