/*
 * Builds the object that holds everything one configuration needs, puts it in place of the
 * previous one, and hands the configuration text to worker processes. trv_init_cycle is the spine:
 * early steps are undone by destroying pools, later ones that touch files, zones and sockets share
 * one undo path, and the old cycle gives up its handles only at the end. Marks and one common rule
 * decide which cycle owns a shared handle. Separately, the snapshot functions let a master save
 * configuration files in a named mapping, and a worker load, search and release them.
 */
#include "trv_config.h"
#include "trv_core.h"
#include "tarvo.h"
#include "trv_connection.h"
#include "trv_inet.h"
#include "trv_event.h"
#include "trv_process.h"

#define TRV_MAXHOSTNAMELEN 256

/* how long a replaced cycle waits before its connections are checked again */
#define TRV_OLD_CYCLES_CLEAN_DELAY 30000

/*
 * Building a cycle: the module configurations read from the "-g" text and
 * the configuration file, then the pid file, the paths, the open files, the
 * shared zones and the listening sockets, taking over from the old cycle
 * what it can and releasing the rest once the new cycle stands.
 */

static void trv_destroy_cycle_pools(trv_conf_t *conf);
static trv_uint_t trv_list_total(trv_list_t *list);
static trv_int_t trv_create_cycle_pidfile(trv_cycle_t *cycle,
                                          trv_cycle_t *old_cycle);
static trv_int_t trv_refuse_second_master(trv_cycle_t *cycle, trv_str_t *name);
static bool trv_same_file(u_char *one, u_char *two);
static trv_int_t trv_open_cycle_files(trv_cycle_t *cycle);
static trv_int_t trv_init_zones(trv_cycle_t *cycle, trv_cycle_t *old_cycle);
static trv_int_t trv_init_zone_pool(trv_shm_zone_t *zn, trv_log_t *log);
static trv_shm_zone_t *trv_find_zone(trv_list_t *zones, trv_shm_t *shm);
static trv_uint_t trv_zone_taken_over(trv_shm_zone_t *zone,
                                      trv_shm_zone_t *old);
static void trv_take_over_listening(trv_cycle_t *cycle, trv_cycle_t *old_cycle);
static void trv_close_cycle_files(trv_cycle_t *cycle, trv_log_t *log);
static void trv_release_old_cycle(trv_cycle_t *cycle, trv_cycle_t *old_cycle);
static void trv_discard_cycle(trv_cycle_t *cycle, trv_cycle_t *old_cycle);
static void trv_forget_old_cycle(trv_cycle_t *cycle);
static void trv_queue_old_cycle(trv_cycle_t *cycle, trv_cycle_t *old_cycle);
static void trv_clean_old_cycles(trv_event_t *ev);
static void trv_shutdown_timer_handler(trv_event_t *ev);

// Holds the list of replaced cycles. NULL means that there is no list: trv_queue_old_cycle creates
// both, and trv_clean_old_cycles drops them when no cycle is left waiting.
static trv_pool_t *trv_temp_pool;
static trv_event_t trv_cleaner_event;
static trv_event_t trv_shutdown_event;
/* the cleaner event's data: a connection without a socket */
static trv_connection_t trv_cleaner_connection;

extern "C" {
volatile trv_cycle_t *trv_cycle;
trv_array_t trv_old_cycles;
/* a running binary is never replaced in place on this platform */
trv_uint_t trv_new_binary;

/*
 * The option state and the process role belong to main, which defines them;
 * these weak stand-ins let the core library link without main (unit tests).
 */
__attribute__((weak)) trv_uint_t trv_test_config;
__attribute__((weak)) trv_uint_t trv_dump_config;
__attribute__((weak)) trv_uint_t trv_quiet_mode;
__attribute__((weak)) trv_uint_t trv_process;
}

// Returns the new cycle, or NULL with the old one still usable. old_cycle has to supply the log,
// the prefixes and the file names. After success in a master, or when old_cycle was the initial
// one, old_cycle's memory is gone and the caller must not touch it again.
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
    // A cached second of 0 differs from the current time, so the update builds the strings anew
    // even when the last one happened within the same second.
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

    // The strings are copied, not shared, because the old cycle's pool may be destroyed at the end
    // of this function while the new cycle lives on.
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
    // The size passed is one more than the length, leaving room for the NUL. The same holds for
    // the configuration file name below, which is later printed as a C string.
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

    // The old cycle's counts serve as first sizes for the new containers, so a reload with a
    // similar configuration seldom has to grow them. The fixed numbers apply when the old cycle
    // holds nothing.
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

    if (trv_array_init(&cycle->config_globs, pool, 1,
                       sizeof(trv_conf_glob_t)) != TRV_OK) {
        trv_destroy_pool(pool);
        return NULL;
    }

    // A list may be spread over several parts, so the total is counted over all of them; the new
    // list then has room for that many in its first part.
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

    n = old_cycle->listening.nelts ? old_cycle->listening.nelts : 10;

    if (trv_array_init(&cycle->listening, pool, n, sizeof(trv_listening_t)) !=
        TRV_OK) {
        trv_destroy_pool(pool);
        return NULL;
    }

    trv_memzero(cycle->listening.elts, n * sizeof(trv_listening_t));

    trv_queue_init(&cycle->reusable_connections_queue);

    // Sized by the largest number of modules possible, not by the present one, since "load_module"
    // can still add modules while the configuration is read.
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
    // The length leaves out the NUL and the copy gets exactly that many bytes, so cycle->hostname
    // must be used with its length and not as a C string.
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

    // These structures must exist before parsing, because the directives store into them. The slot
    // is the module's own index, which need not be its position i in the list.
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

    // Serves only while the cycle is being built. Each way out of the function after this point
    // destroys it, either alone on success or together with the cycle's pool on failure.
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

    // The "-g" text is read before the file, so its values are already in place when the file is
    // parsed: "worker_processes" given in both makes the one in the file fail as a duplicate.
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

    // Defaults are filled in only after both sources have been read, otherwise they would look
    // like values given by the user.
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

    // All that trv_signal_process needs is the pid file name, and that is complete once the init
    // hooks have run.
    if (trv_process == TRV_PROCESS_SIGNALLER) {
        /* a signaller opens and creates nothing */
        trv_destroy_pool(conf.temp_pool);
        return cycle;
    }

    // From here on the steps have effects outside the two pools, so a failure goes to the common
    // undo instead of merely destroying memory.
    if (trv_create_cycle_pidfile(cycle, old_cycle) != TRV_OK) {
        goto failed;
    }

    if (trv_create_paths(cycle) != TRV_OK) {
        goto failed;
    }

    if (trv_log_open_default(cycle) != TRV_OK) {
        goto failed;
    }

    if (trv_open_cycle_files(cycle) != TRV_OK) {
        goto failed;
    }

    // The files of the new log are open by now. Earlier messages had to go to the old log, and
    // later ones, those of the zones included, go to the new one.
    cycle->log = &cycle->new_log;
    pool->log = &cycle->new_log;

    if (trv_init_zones(cycle, old_cycle) != TRV_OK) {
        goto failed;
    }

    // Must come before the sockets are opened, so that an address already served by the old cycle
    // carries its descriptor over instead of being bound a second time.
    trv_take_over_listening(cycle, old_cycle);

    if (trv_open_listening_sockets(cycle) != TRV_OK) {
        goto failed;
    }

    if (!trv_test_config) {
        trv_configure_listening_sockets(cycle);
    }

    /* on a reload standard error follows the new error log */

    if (!trv_use_stderr) {
        (void) trv_log_redirect_stderr(cycle);
    }

    pool->log = cycle->log;

    /* the new cycle is committed: a module that fails here ends the process */

    if (trv_init_modules(cycle) != TRV_OK) {
        exit(1);
    }

    // The old cycle keeps its handles up to this point because any earlier failure has to leave it
    // fully working.
    trv_release_old_cycle(cycle, old_cycle);

    trv_destroy_pool(conf.temp_pool);

    // In these two cases the old pool can go at once. A single process that reloads may still have
    // connections living in the old cycle, so it takes the queue below instead.
    if (trv_process == TRV_PROCESS_MASTER || trv_is_init_cycle(old_cycle)) {
        /* nothing of the old cycle is used any more */
        trv_forget_old_cycle(cycle);
        trv_destroy_pool(old_cycle->pool);
        cycle->old_cycle = NULL;

        return cycle;
    }

    trv_queue_old_cycle(cycle, old_cycle);

    return cycle;

failed:

    // The lists that trv_discard_cycle walks lie in the pool that the next call destroys, so the
    // two cannot change places.
    trv_discard_cycle(cycle, old_cycle);
    trv_destroy_cycle_pools(&conf);

    return NULL;
}

/*
 * Under a test the pid file is only created; on a reload that moved it the
 * new file is written before the old one goes.  A worker never touches it.
 */
static trv_int_t
trv_create_cycle_pidfile(trv_cycle_t *cycle, trv_cycle_t *old_cycle)
{
    trv_core_conf_t *ccf, *old_ccf;

    if (trv_process != TRV_PROCESS_SINGLE &&
        trv_process != TRV_PROCESS_MASTER) {
        return TRV_OK;
    }

    ccf = (trv_core_conf_t *) trv_get_conf(cycle->conf_ctx, trv_core_module);

    if (trv_test_config) {
        return trv_create_pidfile(&ccf->pid, cycle->log);
    }

    if (trv_is_init_cycle(old_cycle)) {
        /* main writes it, once no other master holds it */
        return trv_refuse_second_master(cycle, &ccf->pid);
    }

    old_ccf =
        (trv_core_conf_t *) trv_get_conf(old_cycle->conf_ctx, trv_core_module);

    // Equal names need no work, since the file already holds this master's id. The name comparison
    // comes first because it spares opening the files.
    if (ccf->pid.len == old_ccf->pid.len &&
        trv_strcmp(ccf->pid.data, old_ccf->pid.data) == 0) {
        return TRV_OK;
    }

    /* another spelling of the same file: deleting the old would lose it */
    if (trv_same_file(ccf->pid.data, old_ccf->pid.data)) {
        return TRV_OK;
    }

    // A failure here leaves the old file in place, so the running master can still be found.
    // Moving from logs/a.pid to logs/b.pid writes b first and then removes a, whose name comes
    // from the old cycle's configuration.
    if (trv_create_pidfile(&ccf->pid, cycle->log) != TRV_OK) {
        return TRV_ERROR;
    }

    trv_delete_pidfile(old_cycle);

    return TRV_OK;
}

/* both names open one existing file (same volume and file index) */
static bool
trv_same_file(u_char *one, u_char *two)
{
    bool same;
    trv_fd_t fd[2];
    trv_file_info_t fi[2];

    // Both names are opened as existing files only, so the test never creates one, and a new name
    // that does not exist yet counts as different.
    fd[0] = trv_open_file(one, TRV_FILE_RDONLY, TRV_FILE_OPEN,
                          TRV_FILE_DEFAULT_ACCESS);
    if (fd[0] == TRV_INVALID_FILE) {
        return false;
    }

    fd[1] = trv_open_file(two, TRV_FILE_RDONLY, TRV_FILE_OPEN,
                          TRV_FILE_DEFAULT_ACCESS);
    if (fd[1] == TRV_INVALID_FILE) {
        trv_close_file(fd[0]);
        return false;
    }

    // The file index is sure to identify a file only while that file is open, so both handles are
    // held until the comparison is done.
    same = trv_fd_info(fd[0], &fi[0]) && trv_fd_info(fd[1], &fi[1]) &&
           fi[0].dwVolumeSerialNumber == fi[1].dwVolumeSerialNumber &&
           trv_file_uniq(&fi[0]) == trv_file_uniq(&fi[1]);

    trv_close_file(fd[0]);
    trv_close_file(fd[1]);

    return same;
}

/*
 * A pid file that names a running master of this program (its stop event
 * exists) means the prefix is served: a second master would take the pid
 * file over, and the first could no longer be signalled.  A stale pid file
 * of a dead or foreign process does not count.  This runs before any
 * listening socket is opened, so the running master loses no connection.
 */
static trv_int_t
trv_refuse_second_master(trv_cycle_t *cycle, trv_str_t *name)
{
    ssize_t n;
    HANDLE ev;
    trv_int_t pid;
    trv_file_t file;
    // Room for the longest 64-bit number and a two-byte line end.
    u_char buf[TRV_INT64_LEN + 2];
    char evn[TRV_PROCESS_SYNC_NAME];

    trv_memzero(&file, sizeof(trv_file_t));

    file.name = *name;
    file.log = cycle->log;

    file.fd = trv_open_file(name->data, TRV_FILE_RDONLY, TRV_FILE_OPEN,
                            TRV_FILE_DEFAULT_ACCESS);

    // A file that cannot be opened proves no running master. The tests that follow work the same
    // way: unless the event is found, the start goes on.
    if (file.fd == TRV_INVALID_FILE) {
        return TRV_OK;
    }

    n = trv_read_file(&file, buf, sizeof(buf), 0);

    (void) trv_close_file(file.fd);

    if (n == TRV_ERROR) {
        return TRV_OK;
    }

    // Drops the line end that trv_create_pidfile wrote: "1234" with CR and LF is 6 bytes, and n
    // ends at 4.
    while (n > 0 && (buf[n - 1] == CR || buf[n - 1] == LF)) {
        n--;
    }

    pid = trv_atoi(buf, n);

    // A process id has 32 bits, so a larger number would be cut down to a different id. The
    // process's own id means a stale file whose number has been given out again, to this very
    // process.
    if (pid == TRV_ERROR || pid == 0 || (uint64_t) pid > 0xffffffff ||
        (trv_pid_t) pid == trv_pid) {
        return TRV_OK;
    }

    (void) trv_snprintf((u_char *) evn, TRV_PROCESS_SYNC_NAME,
                        "Global\\trv_stop_%P%Z", (trv_pid_t) pid);
    evn[TRV_PROCESS_SYNC_NAME - 1] = '\0';

    // Only the existence of the event matters. The handle is closed right away, so this process
    // does not keep the other one's event alive.
    ev = OpenEventA(SYNCHRONIZE, 0, evn);

    if (ev == NULL) {
        return TRV_OK;
    }

    (void) CloseHandle(ev);

    trv_log_error(TRV_LOG_EMERG, cycle->log, 0,
                  "a master process %P is already running with the pid "
                  "file \"%s\"",
                  (trv_pid_t) pid, name->data);

    return TRV_ERROR;
}

static trv_int_t
trv_open_cycle_files(trv_cycle_t *cycle)
{
    trv_uint_t i;
    trv_list_part_t *part;
    trv_open_file_t *file;

    part = &cycle->open_files.part;
    file = (trv_open_file_t *) part->elts;

    // The way lists are walked throughout: i counts within the current part and starts again at 0
    // in the next one. With parts of 20 and 3 elements, i = 20 moves on to the second part and i =
    // 3 there ends the loop.
    for (i = 0; /* void */; i++) {

        if (i >= part->nelts) {
            if (part->next == NULL) {
                break;
            }
            part = part->next;
            file = (trv_open_file_t *) part->elts;
            i = 0;
        }

        /* the nameless entry is standard error */
        if (file[i].name.len == 0) {
            continue;
        }

        // Append mode keeps what the file already holds, which matters on a reload, where the old
        // cycle may still be writing to the same file.
        file[i].fd =
            trv_open_file(file[i].name.data, TRV_FILE_APPEND,
                          TRV_FILE_CREATE_OR_OPEN, TRV_FILE_DEFAULT_ACCESS);

        if (file[i].fd == TRV_INVALID_FILE) {
            trv_log_error(TRV_LOG_EMERG, cycle->log, trv_errno,
                          trv_open_file_n " \"%s\" failed", file[i].name.data);
            // Files opened so far are left open here; trv_discard_cycle closes them.
            return TRV_ERROR;
        }
    }

    return TRV_OK;
}

/*
 * A zone of the old cycle with the same name, tag and size is taken over
 * with its mapping and contents; every other zone gets a fresh mapping of
 * the current generation, so that it never opens the old cycle's mapping of
 * the same name.
 */
static trv_int_t
trv_init_zones(trv_cycle_t *cycle, trv_cycle_t *old_cycle)
{
    void *data;
    trv_uint_t i;
    trv_list_part_t *part;
    trv_shm_zone_t *zone, *old;

    part = &cycle->shared_memory.part;
    zone = (trv_shm_zone_t *) part->elts;

    for (i = 0; /* void */; i++) {

        if (i >= part->nelts) {
            if (part->next == NULL) {
                break;
            }
            part = part->next;
            zone = (trv_shm_zone_t *) part->elts;
            i = 0;
        }

        // A zone may be named in the configuration before its size is known, see
        // trv_shared_memory_add. One still at 0 now was never given a size.
        if (zone[i].shm.size == 0) {
            trv_log_error(TRV_LOG_EMERG, old_cycle->log, 0,
                          "zero size shared memory zone \"%V\"",
                          &zone[i].shm.name);
            return TRV_ERROR;
        }

        zone[i].shm.log = cycle->log;

        // Passed to the zone's init function: NULL tells it to start from nothing.
        data = NULL;

        old = trv_find_zone(&old_cycle->shared_memory, &zone[i].shm);

        // The tag tells the users of a zone apart; under another tag the old contents would mean
        // nothing to the new owner. With equal tags, 1 MB to 1 MB keeps the mapping, while 1 MB to
        // 2 MB starts a fresh one with no old data.
        if (old && old->tag == zone[i].tag) {

            if (zone[i].noreuse) {
                /* a fresh zone that may still learn from the old data */
                data = old->data;

            } else if (old->shm.size == zone[i].shm.size) {
                // The mapping is handed over before init runs, because init may look into it. The
                // slab pool inside is already in use and must not be set up again, hence the
                // continue below.
                zone[i].shm.addr = old->shm.addr;
                zone[i].shm.handle = old->shm.handle;
                zone[i].shm.gen = old->shm.gen;

                if (zone[i].init &&
                    zone[i].init(&zone[i], old->data) != TRV_OK) {
                    return TRV_ERROR;
                }

                continue;
            }
        }

        zone[i].shm.gen = trv_shm_generation;

        // The order is fixed: the memory has to exist before the slab pool is laid out in it, and
        // the pool has to be ready before init may allocate from it.
        if (trv_shm_alloc(&zone[i].shm) != TRV_OK) {
            return TRV_ERROR;
        }

        if (trv_init_zone_pool(&zone[i], old_cycle->log) != TRV_OK) {
            return TRV_ERROR;
        }

        if (zone[i].init && zone[i].init(&zone[i], data) != TRV_OK) {
            return TRV_ERROR;
        }
    }

    return TRV_OK;
}

/*
 * A new mapping gets its slab pool; one that already existed belongs to the
 * master, whose pointers inside it are only valid at the master's address.
 */
static trv_int_t
trv_init_zone_pool(trv_shm_zone_t *zn, trv_log_t *log)
{
    trv_slab_pool_t *sp;

    // The slab pool's header lies at the very start of the zone.
    sp = (trv_slab_pool_t *) zn->shm.addr;

    if (zn->shm.exists) {

        // sp->addr records where the creator mapped the zone. If this process has it at the same
        // place, the pointers stored inside are valid as they are.
        if (sp == sp->addr) {
            return TRV_OK;
        }

        if (trv_shm_remap(&zn->shm, (u_char *) sp->addr) != TRV_OK) {
            return TRV_ERROR;
        }

        // The mapping has moved, so the old sp is stale and has to be taken again before the
        // second comparison.
        sp = (trv_slab_pool_t *) zn->shm.addr;

        if (sp == sp->addr) {
            return TRV_OK;
        }

        trv_log_error(TRV_LOG_EMERG, log, 0,
                      "shared zone \"%V\" has no equal addresses: %p vs %p",
                      &zn->shm.name, sp->addr, sp);
        return TRV_ERROR;
    }

    // These fields describe the zone to trv_slab_init and have to be set before it runs. end is
    // the first byte past the zone, and a min_shift of 3 makes the smallest chunk 8 bytes.
    sp->end = zn->shm.addr + zn->shm.size;
    sp->min_shift = 3;
    sp->addr = zn->shm.addr;

    // The lock word lies inside the zone itself, so the processes that map the zone share it.
    if (trv_shmtx_create(&sp->mutex, &sp->lock, zn->shm.name.data) != TRV_OK) {
        return TRV_ERROR;
    }

    trv_slab_init(sp);

    return TRV_OK;
}

/* the zone of the list with the same name as shm, or NULL */
static trv_shm_zone_t *
trv_find_zone(trv_list_t *zones, trv_shm_t *shm)
{
    trv_uint_t i;
    trv_list_part_t *part;
    trv_shm_zone_t *zone;

    // Reads nothing of shm but its name, so a caller may pass a structure in which only the name
    // is set, as trv_shared_memory_add does.
    part = &zones->part;
    zone = (trv_shm_zone_t *) part->elts;

    for (i = 0; /* void */; i++) {

        if (i >= part->nelts) {
            if (part->next == NULL) {
                break;
            }
            part = part->next;
            zone = (trv_shm_zone_t *) part->elts;
            i = 0;
        }

        // The lengths are compared first, so "one" does not match "one_more".
        if (zone[i].shm.name.len == shm->name.len &&
            trv_strncmp(zone[i].shm.name.data, shm->name.data, shm->name.len) ==
                0) {
            return &zone[i];
        }
    }

    return NULL;
}

/*
 * Whether the new zone runs on the old zone's mapping.  The same rule
 * decides what the new cycle takes over and what is released, so that a
 * mapping is never both in use and released, nor left without an owner.
 */
static trv_uint_t
trv_zone_taken_over(trv_shm_zone_t *zone, trv_shm_zone_t *old)
{
    // Either argument may be NULL, as trv_find_zone returns it for an unknown name. Their order
    // matters, because noreuse is read from the new zone alone.
    return zone != NULL && old != NULL && zone->tag == old->tag &&
           zone->shm.size == old->shm.size && !zone->noreuse;
}

/*
 * A socket of the old cycle (inherited ones included) with the same type
 * and address is kept instead of being opened again.
 */
static void
trv_take_over_listening(trv_cycle_t *cycle, trv_cycle_t *old_cycle)
{
    trv_uint_t i, n;
    trv_listening_t *ls, *nls;

    if (old_cycle->listening.nelts == 0) {
        return;
    }

    ls = (trv_listening_t *) old_cycle->listening.elts;

    // trv_release_old_cycle closes the sockets without this mark, so marks left from an earlier
    // takeover must not survive.
    for (i = 0; i < old_cycle->listening.nelts; i++) {
        ls[i].remain = 0;
    }

    nls = (trv_listening_t *) cycle->listening.elts;

    for (n = 0; n < cycle->listening.nelts; n++) {

        for (i = 0; i < old_cycle->listening.nelts; i++) {

            // An old socket already marked as kept is passed over. Two new entries with the same
            // address therefore take two different old sockets, if there are two.
            if (ls[i].ignore || ls[i].remain) {
                continue;
            }

            if (ls[i].type != nls[n].type) {
                continue;
            }

            if (trv_cmp_sockaddr(nls[n].sockaddr, nls[n].socklen,
                                 ls[i].sockaddr, ls[i].socklen, 1) != TRV_OK) {
                continue;
            }

            nls[n].fd = ls[i].fd;
            nls[n].previous = &ls[i];

            // Only with an equal protocol does the old entry count as kept; otherwise the new
            // entry is marked as having changed its protocol.
            if (ls[i].protocol == nls[n].protocol) {
                nls[n].inherited = ls[i].inherited;
                ls[i].remain = 1;

            } else {
                nls[n].change_protocol = 1;
            }

            // A kept socket still has its old queue length. When the configured backlog differs,
            // say 511 before and 1024 now, the new entry asks for another listen call.
            if (ls[i].backlog != nls[n].backlog) {
                nls[n].listen = 1;
            }

            break;
        }
    }
}

/* what the old cycle holds and the new one does not use */
/* Closes every open file of a cycle but standard error. */
static void
trv_close_cycle_files(trv_cycle_t *cycle, trv_log_t *log)
{
    trv_uint_t i;
    trv_list_part_t *part;
    trv_open_file_t *file;

    part = &cycle->open_files.part;
    file = (trv_open_file_t *) part->elts;

    for (i = 0; /* void */; i++) {

        if (i >= part->nelts) {
            if (part->next == NULL) {
                break;
            }
            part = part->next;
            file = (trv_open_file_t *) part->elts;
            i = 0;
        }

        // Entries that hold no open file are passed over, and standard error is left alone because
        // it belongs to the process and not to a cycle.
        if (file[i].fd == TRV_INVALID_FILE || file[i].fd == trv_stderr) {
            continue;
        }

        // A failed close is only logged; the walk goes on so that the remaining files are still
        // closed.
        if (trv_close_file(file[i].fd) == TRV_FILE_ERROR) {
            trv_log_error(TRV_LOG_EMERG, log, trv_errno,
                          trv_close_file_n " \"%s\" failed", file[i].name.data);
        }
    }
}

static void
trv_release_old_cycle(trv_cycle_t *cycle, trv_cycle_t *old_cycle)
{
    trv_uint_t i;
    trv_list_part_t *part;
    trv_shm_zone_t *zone;
    trv_listening_t *ls;

    part = &old_cycle->shared_memory.part;
    zone = (trv_shm_zone_t *) part->elts;

    for (i = 0; /* void */; i++) {

        if (i >= part->nelts) {
            if (part->next == NULL) {
                break;
            }
            part = part->next;
            zone = (trv_shm_zone_t *) part->elts;
            i = 0;
        }

        // Looks up each old zone by name in the new cycle. If "one" grew from 1 MB to 2 MB the new
        // zone has its own mapping and the old one is freed below; with equal size, tag and no
        // noreuse it now belongs to the new cycle.
        if (trv_zone_taken_over(
                trv_find_zone(&cycle->shared_memory, &zone[i].shm), &zone[i])) {
            continue;
        }

        trv_shm_free(&zone[i].shm);
    }

    ls = (trv_listening_t *) old_cycle->listening.elts;

    for (i = 0; i < old_cycle->listening.nelts; i++) {

        // A socket marked with remain is served by the new cycle under the same descriptor, so
        // closing it here would cut the new cycle off.
        if (ls[i].remain || ls[i].fd == INVALID_SOCKET) {
            continue;
        }

        if (closesocket(ls[i].fd) == SOCKET_ERROR) {
            trv_log_error(TRV_LOG_EMERG, cycle->log, trv_socket_errno,
                          "closesocket() listening socket on %V failed",
                          &ls[i].addr_text);
        }
    }

    // No file is shared between cycles: trv_open_cycle_files opened a handle of its own for every
    // named file, even under an unchanged name. Errors go to the new log, since the old log's
    // files are among those being closed.
    trv_close_cycle_files(old_cycle, cycle->log);
}

/*
 * Undoes what a failed cycle opened; the old cycle stays as it was, and so
 * does its log, which the messages go to.
 */
static void
trv_discard_cycle(trv_cycle_t *cycle, trv_cycle_t *old_cycle)
{
    trv_log_t *log;
    trv_uint_t i;
    trv_list_part_t *part;
    trv_shm_zone_t *zone;
    trv_listening_t *ls;

    // Taken from the old cycle because the next call closes the files of the new log.
    log = old_cycle->log;

    trv_close_cycle_files(cycle, log);

    part = &cycle->shared_memory.part;
    zone = (trv_shm_zone_t *) part->elts;

    for (i = 0; /* void */; i++) {

        if (i >= part->nelts) {
            if (part->next == NULL) {
                break;
            }
            part = part->next;
            zone = (trv_shm_zone_t *) part->elts;
            i = 0;
        }

        // No address means that trv_init_zones failed before it reached this zone, so there is
        // nothing to free.
        if (zone[i].shm.addr == NULL) {
            continue;
        }

        /* a mapping taken over from the old cycle stays with it */

        if (trv_zone_taken_over(
                &zone[i],
                trv_find_zone(&old_cycle->shared_memory, &zone[i].shm))) {
            continue;
        }

        // The zone was set up with the log of the new cycle, whose files are closed by now.
        zone[i].shm.log = log;
        trv_shm_free(&zone[i].shm);
    }

    /* under a test the process ends at once */

    if (trv_test_config) {
        return;
    }

    ls = (trv_listening_t *) cycle->listening.elts;

    for (i = 0; i < cycle->listening.nelts; i++) {

        // A socket without the open mark, such as one taken over, was not opened by this attempt.
        // The old cycle still serves on it.
        if (ls[i].fd == INVALID_SOCKET || !ls[i].open) {
            continue;
        }

        if (closesocket(ls[i].fd) == SOCKET_ERROR) {
            trv_log_error(TRV_LOG_EMERG, log, trv_socket_errno,
                          "closesocket() %V failed", &ls[i].addr_text);
        }
    }
}

/*
 * The old cycle's pool is about to go: nothing of the new cycle may point
 * into it any more.
 */
static void
trv_forget_old_cycle(trv_cycle_t *cycle)
{
    trv_uint_t i;
    trv_listening_t *ls;

    ls = (trv_listening_t *) cycle->listening.elts;

    // trv_take_over_listening made these pointers refer to entries of the old cycle's array.
    for (i = 0; i < cycle->listening.nelts; i++) {
        ls[i].previous = NULL;
    }
}

/*
 * A process that keeps serving on the old cycle's connections frees the
 * cycle once none of them is left.
 */
static void
trv_queue_old_cycle(trv_cycle_t *cycle, trv_cycle_t *old_cycle)
{
    trv_cycle_t **old;

    // The first cycle to wait sets up the pool, the list and the event. trv_clean_old_cycles
    // clears the pool pointer when the list runs empty, so this block may run again later in the
    // same process.
    if (trv_temp_pool == NULL) {
        trv_temp_pool = trv_create_pool(128, cycle->log);
        if (trv_temp_pool == NULL) {
            trv_log_error(TRV_LOG_EMERG, cycle->log, 0,
                          "could not create trv_temp_pool");
            exit(1);
        }

        if (trv_array_init(&trv_old_cycles, trv_temp_pool, 10,
                           sizeof(trv_cycle_t *)) != TRV_OK) {
            exit(1);
        }

        trv_memzero(trv_old_cycles.elts, 10 * sizeof(trv_cycle_t *));

        trv_cleaner_connection.fd = INVALID_SOCKET;

        trv_cleaner_event.handler = trv_clean_old_cycles;
        trv_cleaner_event.log = cycle->log;
        trv_cleaner_event.data = &trv_cleaner_connection;
    }

    // The pool may outlive the cycle under which it was created, so its log has to follow the
    // current one.
    trv_temp_pool->log = cycle->log;

    old = (trv_cycle_t **) trv_array_push(&trv_old_cycles);
    // The new cycle is already in service and cannot be taken back, so there is no failure to
    // return to the caller.
    if (old == NULL) {
        exit(1);
    }

    *old = old_cycle;

    // One timer serves the whole list. A cycle queued 10 seconds after the first joins the running
    // timer and is looked at after 20 seconds, not 30; if it is still busy, the cleaner sets the
    // timer again.
    if (!trv_cleaner_event.timer_set) {
        trv_event_add_timer(&trv_cleaner_event, TRV_OLD_CYCLES_CLEAN_DELAY);
    }
}

static void
trv_clean_old_cycles(trv_event_t *ev)
{
    trv_uint_t i, n, found, live;
    trv_cycle_t **cycle;

    // The log is refreshed on each run, since the cycle that queued the last entry may itself have
    // been replaced.
    trv_temp_pool->log = trv_cycle->log;

    live = 0;

    cycle = (trv_cycle_t **) trv_old_cycles.elts;

    for (i = 0; i < trv_old_cycles.nelts; i++) {

        // Slots of cycles freed earlier stay in the array as NULL, and the array is not compacted.
        if (cycle[i] == NULL) {
            continue;
        }

        found = 0;

        // One connection with a socket is enough to keep the whole cycle, because its connection
        // and request data may refer to anything in the cycle's pool.
        for (n = 0; n < cycle[i]->connection_n; n++) {
            if (cycle[i]->connections[n].fd != INVALID_SOCKET) {
                found = 1;
                break;
            }
        }

        if (found) {
            live = 1;
            continue;
        }

        // The cycle structure lies in its own pool and vanishes with it. Clearing the slot at once
        // keeps the next run from reading freed memory.
        trv_destroy_pool(cycle[i]->pool);
        cycle[i] = NULL;
    }

    if (live) {
        trv_event_add_timer(ev, TRV_OLD_CYCLES_CLEAN_DELAY);
        return;
    }

    // The elements of trv_old_cycles lie in this pool. With the pointer cleared,
    // trv_queue_old_cycle builds a new list instead of pushing into freed memory.
    trv_destroy_pool(trv_temp_pool);
    trv_temp_pool = NULL;
    trv_old_cycles.nelts = 0;
}

// Returns the zone of this name in the cycle being built, adding it at its first mention. Nothing
// is mapped yet; trv_init_zones does that after the whole configuration has been read. A size of 0
// means that the caller only refers to the zone and leaves the size to another directive.
trv_shm_zone_t *
trv_shared_memory_add(trv_conf_t *cf, trv_str_t *name, size_t size, void *tag)
{
    trv_shm_zone_t *zone;
    trv_shm_t shm;

    shm.name = *name;

    zone = trv_find_zone(&cf->cycle->shared_memory, &shm);

    if (zone) {

        // The tag is compared by address, so two users share a zone only when they pass the very
        // same pointer.
        if (tag != zone->tag) {
            trv_conf_log_error(TRV_LOG_EMERG, cf, 0,
                               "the shared memory zone \"%V\" is "
                               "already declared for a different use",
                               &zone->shm.name);
            return NULL;
        }

        /* a zone declared without a size takes the first size given */

        if (zone->shm.size == 0) {
            zone->shm.size = size;
        }

        // Mentions with sizes 0, 1 MB and 0 all end with the one zone of 1 MB; a further mention
        // with 2 MB fails here. A size of 0 conflicts with nothing.
        if (size && size != zone->shm.size) {
            trv_conf_log_error(TRV_LOG_EMERG, cf, 0,
                               "the size %uz of shared memory zone \"%V\" "
                               "conflicts with already declared size %uz",
                               size, &zone->shm.name, zone->shm.size);
            return NULL;
        }

        return zone;
    }

    zone = (trv_shm_zone_t *) trv_list_push(&cf->cycle->shared_memory);
    if (zone == NULL) {
        return NULL;
    }

    trv_memzero(zone, sizeof(trv_shm_zone_t));

    zone->data = NULL;
    zone->shm.log = cf->cycle->log;
    zone->shm.addr = NULL;
    zone->shm.handle = NULL;
    zone->shm.size = size;
    zone->shm.name = *name;
    zone->shm.exists = 0;
    // Left for the caller to fill in; trv_init_zones makes no init call for a zone where it is
    // still NULL.
    zone->init = NULL;
    zone->tag = tag;
    zone->noreuse = 0;

    return zone;
}

trv_int_t
trv_create_pidfile(trv_str_t *name, trv_log_t *log)
{
    size_t len;
    trv_int_t rc;
    trv_uint_t create;
    trv_file_t file;
    u_char pid[TRV_INT64_LEN + 2];

    // Relies on the order of the process constants: those above TRV_PROCESS_MASTER write no pid
    // file, and for them this counts as success.
    if (trv_process > TRV_PROCESS_MASTER) {
        return TRV_OK;
    }

    trv_memzero(&file, sizeof(trv_file_t));

    file.name = *name;
    file.log = log;

    /* a test leaves a running master's pid file as it is */
    create = trv_test_config ? TRV_FILE_CREATE_OR_OPEN : TRV_FILE_TRUNCATE;

    file.fd = trv_open_file(file.name.data, TRV_FILE_RDWR, create,
                            TRV_FILE_DEFAULT_ACCESS);

    if (file.fd == TRV_INVALID_FILE) {
        trv_log_error(TRV_LOG_EMERG, log, trv_errno,
                      trv_open_file_n " \"%s\" failed", file.name.data);
        return TRV_ERROR;
    }

    rc = TRV_OK;

    // Under a test, opening the file for writing is the whole check; nothing is written into it.
    if (!trv_test_config) {
        // trv_snprintf returns the end of the text, so the difference is its length: for process
        // 1234 the four digits and the line end. The two readers of the file strip that line end
        // again.
        len = trv_snprintf(pid, TRV_INT64_LEN + 2, "%P%N", trv_pid) - pid;

        // A short write counts as a failure too, because a cut number could name another process.
        // A failed close, in contrast, is only logged.
        if (trv_write_file(&file, pid, len, 0) != (ssize_t) len) {
            rc = TRV_ERROR;
        }
    }

    if (trv_close_file(file.fd) == TRV_FILE_ERROR) {
        trv_log_error(TRV_LOG_ALERT, log, trv_errno,
                      trv_close_file_n " \"%s\" failed", file.name.data);
    }

    return rc;
}

void
trv_delete_pidfile(trv_cycle_t *cycle)
{
    u_char *name;
    trv_core_conf_t *ccf;

    // The name comes from the configuration of the cycle passed in. That is how
    // trv_create_cycle_pidfile removes the previous file after the new one has been written.
    ccf = (trv_core_conf_t *) trv_get_conf(cycle->conf_ctx, trv_core_module);

    name = trv_new_binary ? ccf->oldpid.data : ccf->pid.data;

    if (trv_delete_file(name) == TRV_FILE_ERROR) {
        trv_log_error(TRV_LOG_ALERT, cycle->log, trv_errno,
                      trv_delete_file_n " \"%s\" failed", name);
    }
}

// Finds the running master through the pid file named in the configuration and passes the signal
// on to it. Failures here return 1; otherwise the result is that of trv_os_signal_process.
trv_int_t
trv_signal_process(trv_cycle_t *cycle, char *sig)
{
    ssize_t n;
    trv_int_t pid;
    trv_file_t file;
    trv_core_conf_t *ccf;
    u_char buf[TRV_INT64_LEN + 2];

    trv_log_error(TRV_LOG_NOTICE, cycle->log, 0, "signal process started");

    ccf = (trv_core_conf_t *) trv_get_conf(cycle->conf_ctx, trv_core_module);

    trv_memzero(&file, sizeof(trv_file_t));

    file.name = ccf->pid;
    file.log = cycle->log;

    file.fd = trv_open_file(file.name.data, TRV_FILE_RDONLY, TRV_FILE_OPEN,
                            TRV_FILE_DEFAULT_ACCESS);

    if (file.fd == TRV_INVALID_FILE) {
        trv_log_error(TRV_LOG_ERR, cycle->log, trv_errno,
                      trv_open_file_n " \"%s\" failed", file.name.data);
        return 1;
    }

    n = trv_read_file(&file, buf, TRV_INT64_LEN + 2, 0);

    if (trv_close_file(file.fd) == TRV_FILE_ERROR) {
        trv_log_error(TRV_LOG_ALERT, cycle->log, trv_errno,
                      trv_close_file_n " \"%s\" failed", file.name.data);
    }

    if (n == TRV_ERROR) {
        return 1;
    }

    // The file ends with a line end, which is not part of the number. The shortened n is also what
    // the error message below prints.
    while (n > 0 && (buf[n - 1] == CR || buf[n - 1] == LF)) {
        n--;
    }

    pid = trv_atoi(buf, n);

    /* a number no process id can hold would signal some other master */

    if (pid == TRV_ERROR || (uint64_t) pid > 0xffffffff) {
        trv_log_error(TRV_LOG_ERR, cycle->log, 0,
                      "invalid PID number \"%*s\" in \"%s\"", (size_t) n, buf,
                      file.name.data);
        return 1;
    }

    return trv_os_signal_process(cycle, sig, (trv_pid_t) pid);
}

void
trv_reopen_files(trv_cycle_t *cycle, trv_uint_t user)
{
    trv_fd_t fd;
    trv_uint_t i;
    trv_list_part_t *part;
    trv_open_file_t *file;

    (void) user;

    part = &cycle->open_files.part;
    file = (trv_open_file_t *) part->elts;

    for (i = 0; /* void */; i++) {

        if (i >= part->nelts) {
            if (part->next == NULL) {
                break;
            }
            part = part->next;
            file = (trv_open_file_t *) part->elts;
            i = 0;
        }

        if (file[i].name.len == 0) {
            continue;
        }

        /* buffered lines belong in the file being replaced */
        if (file[i].flush) {
            file[i].flush(&file[i], cycle->log);
        }

        // The new handle is obtained before the old one is closed. If opening fails, the entry
        // keeps its old handle and writing goes on to the old file.
        fd = trv_open_file(file[i].name.data, TRV_FILE_APPEND,
                           TRV_FILE_CREATE_OR_OPEN, TRV_FILE_DEFAULT_ACCESS);

        if (fd == TRV_INVALID_FILE) {
            trv_log_error(TRV_LOG_EMERG, cycle->log, trv_errno,
                          trv_open_file_n " \"%s\" failed", file[i].name.data);
            continue;
        }

        if (trv_close_file(file[i].fd) == TRV_FILE_ERROR) {
            trv_log_error(TRV_LOG_EMERG, cycle->log, trv_errno,
                          trv_close_file_n " \"%s\" failed", file[i].name.data);
        }

        // Stored only after the old handle has been closed, since that call still reads the old
        // value from this field.
        file[i].fd = fd;
    }

    (void) trv_log_redirect_stderr(cycle);
}

void
trv_set_shutdown_timer(trv_cycle_t *cycle)
{
    trv_core_conf_t *ccf;

    ccf = (trv_core_conf_t *) trv_get_conf(cycle->conf_ctx, trv_core_module);

    // 0 is the default set by trv_core_module_init_conf and means no limit: connections may then
    // take as long as they need.
    if (ccf->shutdown_timeout == 0) {
        return;
    }

    trv_shutdown_event.handler = trv_shutdown_timer_handler;
    // The handler ends the connections of exactly this cycle, so the cycle has to outlive the
    // timer.
    trv_shutdown_event.data = cycle;
    trv_shutdown_event.log = cycle->log;
    trv_shutdown_event.cancelable = 1;

    trv_event_add_timer(&trv_shutdown_event, ccf->shutdown_timeout);
}

/* worker_shutdown_timeout passed: every request still running ends now */
static void
trv_shutdown_timer_handler(trv_event_t *ev)
{
    trv_uint_t i;
    trv_cycle_t *cycle;
    trv_connection_t *c;

    cycle = (trv_cycle_t *) ev->data;

    c = cycle->connections;

    for (i = 0; i < cycle->connection_n; i++) {

        // Passes over free slots and connections without a read event, and also listening sockets,
        // the channel and the resolver, none of which carries a client's request.
        if (c[i].fd == INVALID_SOCKET || c[i].read == NULL ||
            c[i].read->accept || c[i].read->channel || c[i].read->resolver) {
            continue;
        }

        // Both marks are set before the handler is called, so that it finds the connection already
        // condemned and ends it instead of waiting for more data.
        c[i].close = 1;
        c[i].error = 1;

        c[i].read->handler(c[i].read);
    }
}
// The cycle itself was allocated from conf->pool, so it is gone after this call. conf is a local
// of trv_init_cycle and lies in neither pool.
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

/*
 * The snapshot of a cycle's configuration files: a 64-bit total size and a
 * 32-bit count, then for each file a 32-bit name length, a 64-bit data
 * length, the name and the data.  Then a 32-bit count of includes of
 * patterns, and for each a 32-bit pattern length, the pattern, a 32-bit
 * count of names and each name as a 32-bit length and the name.
 */
#define TRV_CONF_SNAPSHOT_HEADER 12
// A 32-bit name length and a 64-bit data length. The header has the same 12 bytes by a different
// sum, so the two values change independently.
#define TRV_CONF_SNAPSHOT_ENTRY 12

// Both strings point into trv_conf_snapshot_bytes. They have no NUL behind them and must be used
// with their lengths.
typedef struct {
    trv_str_t name;
    trv_str_t data;
} trv_conf_snapshot_entry_t;

// names points at this pattern's run of n entries within the single array trv_conf_snapshot_names,
// so it is not freed on its own.
typedef struct {
    trv_str_t pattern;
    trv_str_t *names;
    trv_uint_t n;
    /* a worker's include of the pattern took these names */
    trv_uint_t taken;
} trv_conf_snapshot_glob_t;

// Set in the process that saves. The named mapping exists as long as some handle to it is open, so
// this one keeps it available for workers yet to be started.
static HANDLE trv_conf_snapshot_handle;
// A pointer other than NULL is the sign that a snapshot has been loaded; trv_conf_snapshot_glob
// and trv_conf_snapshot_release test it.
static trv_conf_snapshot_entry_t *trv_conf_snapshot_entries;
static trv_uint_t trv_conf_snapshot_n;
static trv_conf_snapshot_glob_t *trv_conf_snapshot_globs;
static trv_uint_t trv_conf_snapshot_nglobs;
static trv_str_t *trv_conf_snapshot_names;
static u_char *trv_conf_snapshot_bytes;

/* set by the program itself: code that builds configurations for other
   ends (tests, tools) keeps no copies */
trv_uint_t trv_conf_keep_files;

// True only for a single process or a master outside a test, and only when the program has asked
// for copies. Workers are on the reading side.
trv_uint_t
trv_conf_snapshot_wanted(void)
{
    return trv_conf_keep_files && !trv_test_config &&
           (trv_process == TRV_PROCESS_SINGLE ||
            trv_process == TRV_PROCESS_MASTER);
}

// Works in two passes over the same data: the first adds up the size, the second writes into a
// mapping of that size. A change to the layout has to be made in both passes as well as in
// trv_conf_snapshot_load and trv_conf_snapshot_read_globs. On failure the environment variable
// stays unset.
trv_int_t
trv_conf_snapshot_save(trv_cycle_t *cycle, trv_uint_t gen)
{
    u_char *p, *view;
    HANDLE h;
    uint32_t n32;
    uint64_t size, n64;
    trv_uint_t i, k;
    trv_str_t *names;
    trv_conf_dump_t *cd;
    trv_conf_glob_t *cg;
    char name[TRV_PROCESS_SYNC_NAME + TRV_INT_T_LEN + 8];

    /*
     * The previous cycle's files go first: should these not be kept, the
     * workers read the files as they are rather than an older cycle's.
     */
    trv_conf_snapshot_close();
    (void) SetEnvironmentVariableA(TRV_CONF_SNAPSHOT_VAR, NULL);

    cd = (trv_conf_dump_t *) cycle->config_dump.elts;

    // One file with a name of 10 bytes and 100 bytes of text, and no patterns, takes 12 + 12 + 110
    // + 4 = 138 bytes.
    size = TRV_CONF_SNAPSHOT_HEADER;

    for (i = 0; i < cycle->config_dump.nelts; i++) {
        size += TRV_CONF_SNAPSHOT_ENTRY + cd[i].name.len +
                (cd[i].buffer->last - cd[i].buffer->pos);
    }

    cg = (trv_conf_glob_t *) cycle->config_globs.elts;

    // The count of patterns is always written, even when it is 0.
    size += sizeof(uint32_t);

    for (i = 0; i < cycle->config_globs.nelts; i++) {
        size += 2 * sizeof(uint32_t) + cg[i].pattern.len;

        names = (trv_str_t *) cg[i].names.elts;

        for (k = 0; k < cg[i].names.nelts; k++) {
            size += sizeof(uint32_t) + names[k].len;
        }
    }

    (void) trv_snprintf((u_char *) name, sizeof(name) - 1, "trv_conf_%s_%ui%Z",
                        trv_unique, gen);
    name[sizeof(name) - 1] = '\0';

    // INVALID_HANDLE_VALUE asks for memory backed by the paging file instead of a file on disk.
    // The 64-bit size is passed as two halves. gen is part of the name, so snapshots of different
    // generations do not meet under one name.
    h = CreateFileMappingA(INVALID_HANDLE_VALUE, NULL, PAGE_READWRITE,
                           (DWORD) (size >> 32), (DWORD) (size & 0xffffffff),
                           name);
    if (h == NULL) {
        trv_log_error(TRV_LOG_ALERT, cycle->log, trv_errno,
                      "CreateFileMapping(%uL, %s) failed", size, name);
        return TRV_ERROR;
    }

    view = (u_char *) MapViewOfFile(h, FILE_MAP_WRITE, 0, 0, 0);
    if (view == NULL) {
        trv_log_error(TRV_LOG_ALERT, cycle->log, trv_errno,
                      "MapViewOfFile() of file mapping \"%s\" failed", name);
        (void) CloseHandle(h);
        return TRV_ERROR;
    }

    p = view;

    // The total goes first because a view covers whole pages, so a reader cannot learn the exact
    // length from the mapping itself.
    p = trv_cpymem(p, &size, sizeof(uint64_t));
    n32 = (uint32_t) cycle->config_dump.nelts;
    p = trv_cpymem(p, &n32, sizeof(uint32_t));

    for (i = 0; i < cycle->config_dump.nelts; i++) {
        n32 = (uint32_t) cd[i].name.len;
        n64 = (uint64_t) (cd[i].buffer->last - cd[i].buffer->pos);

        // The numbers are copied as bytes, since names and texts of any length leave the following
        // fields unaligned.
        p = trv_cpymem(p, &n32, sizeof(uint32_t));
        p = trv_cpymem(p, &n64, sizeof(uint64_t));
        p = trv_cpymem(p, cd[i].name.data, cd[i].name.len);
        p = trv_cpymem(p, cd[i].buffer->pos, (size_t) n64);
    }

    n32 = (uint32_t) cycle->config_globs.nelts;
    p = trv_cpymem(p, &n32, sizeof(uint32_t));

    for (i = 0; i < cycle->config_globs.nelts; i++) {
        n32 = (uint32_t) cg[i].pattern.len;
        p = trv_cpymem(p, &n32, sizeof(uint32_t));
        p = trv_cpymem(p, cg[i].pattern.data, cg[i].pattern.len);

        // The count is written for a pattern that matched nothing, too; a worker then knows that
        // the include was empty.
        n32 = (uint32_t) cg[i].names.nelts;
        p = trv_cpymem(p, &n32, sizeof(uint32_t));

        names = (trv_str_t *) cg[i].names.elts;

        for (k = 0; k < cg[i].names.nelts; k++) {
            n32 = (uint32_t) names[k].len;
            p = trv_cpymem(p, &n32, sizeof(uint32_t));
            p = trv_cpymem(p, names[k].data, names[k].len);
        }
    }

    if (UnmapViewOfFile(view) == 0) {
        trv_log_error(TRV_LOG_ALERT, cycle->log, trv_errno,
                      "UnmapViewOfFile(%p) of file mapping \"%s\" failed", view,
                      name);
    }

    // Processes started from now on inherit the variable and find the mapping through it. It is
    // set last, when the contents are complete.
    if (SetEnvironmentVariableA(TRV_CONF_SNAPSHOT_VAR, name) == 0) {
        trv_log_error(TRV_LOG_ALERT, cycle->log, trv_errno,
                      "SetEnvironmentVariable(\"" TRV_CONF_SNAPSHOT_VAR
                      "\") failed");
        (void) CloseHandle(h);
        return TRV_ERROR;
    }

    // Kept open on purpose: closing the last handle would remove the mapping before a worker could
    // open it.
    trv_conf_snapshot_handle = h;

    return TRV_OK;
}

void
trv_conf_snapshot_close(void)
{
    // Workers that have already loaded the snapshot are not affected, because they work on a
    // private copy.
    if (trv_conf_snapshot_handle) {
        (void) CloseHandle(trv_conf_snapshot_handle);
        trv_conf_snapshot_handle = NULL;
    }
}

/* takes n bytes from the snapshot at *p, within end */
static trv_int_t
trv_conf_snapshot_take(u_char **p, u_char *end, void *to, size_t n)
{
    // Compares with the bytes that are left instead of adding n to the pointer, which could run
    // past the end of the address space. After a failure *p has not moved.
    if ((size_t) (end - *p) < n) {
        return TRV_ERROR;
    }

    trv_memcpy(to, *p, n);
    *p += n;

    return TRV_OK;
}

/*
 * Walks the includes of patterns from p to the end of the snapshot: counts
 * them and their names, and with g and names fills those in as well.
 */
static trv_int_t
trv_conf_snapshot_read_globs(u_char *p, u_char *end, trv_uint_t *nglobs,
                             trv_uint_t *nnames, trv_conf_snapshot_glob_t *g,
                             trv_str_t *names)
{
    uint32_t count, n, len;
    trv_uint_t i, k, total;

    // An include takes at least two 32-bit numbers, so the bytes left limit the count: with 20
    // bytes left it can be 2 at most. This keeps an invalid count from leading to a huge
    // allocation in the caller.
    if (trv_conf_snapshot_take(&p, end, &count, sizeof(uint32_t)) != TRV_OK ||
        count > (size_t) (end - p) / (2 * sizeof(uint32_t))) {
        return TRV_ERROR;
    }

    total = 0;

    for (i = 0; i < count; i++) {
        if (trv_conf_snapshot_take(&p, end, &len, sizeof(uint32_t)) != TRV_OK ||
            (size_t) (end - p) < len) {
            return TRV_ERROR;
        }

        // Without g the walk only checks and counts. total is the number of names seen so far, so
        // if the first pattern has 3 names, the run of the second starts at names + 3.
        if (g) {
            g[i].pattern.len = len;
            g[i].pattern.data = p;
            g[i].names = names + total;
            g[i].taken = 0;
        }

        p += len;

        // Each name needs at least its 32-bit length, which bounds the count in the same way as
        // above.
        if (trv_conf_snapshot_take(&p, end, &n, sizeof(uint32_t)) != TRV_OK ||
            n > (size_t) (end - p) / sizeof(uint32_t)) {
            return TRV_ERROR;
        }

        for (k = 0; k < n; k++) {
            if (trv_conf_snapshot_take(&p, end, &len, sizeof(uint32_t)) !=
                    TRV_OK ||
                len == 0 || (size_t) (end - p) < len) {
                return TRV_ERROR;
            }

            if (g) {
                names[total + k].len = len;
                names[total + k].data = p;
            }

            p += len;
        }

        if (g) {
            g[i].n = n;
        }

        total += n;
    }

    // Bytes left over mean that the contents do not follow the expected layout. The two counts are
    // stored only after this check.
    if (p != end) {
        return TRV_ERROR;
    }

    *nglobs = count;
    *nnames = total;

    return TRV_OK;
}

// Reads the mapping named in the environment into a private copy and builds tables of pointers
// into it. The global state is set only at the very end, so a failure leaves no half-filled
// tables. No variable is a success: lookups then find no snapshot.
trv_int_t
trv_conf_snapshot_load(trv_log_t *log)
{
    u_char *p, *end, *view, *copy;
    DWORD n;
    HANDLE h;
    uint32_t count, nlen;
    uint64_t size, dlen;
    trv_uint_t i, nglobs, nnames;
    trv_str_t *names;
    trv_conf_snapshot_entry_t *e;
    trv_conf_snapshot_glob_t *g;
    char name[TRV_PROCESS_SYNC_NAME + TRV_INT_T_LEN + 8];

    n = GetEnvironmentVariableA(TRV_CONF_SNAPSHOT_VAR, name, sizeof(name));

    if (n == 0 || n >= sizeof(name)) {
        /* none: a worker of a master that keeps no files reads them */
        return TRV_OK;
    }

    h = OpenFileMappingA(FILE_MAP_READ, 0, name);
    if (h == NULL) {
        trv_log_error(TRV_LOG_EMERG, log, trv_errno,
                      "OpenFileMapping(\"%s\") failed", name);
        return TRV_ERROR;
    }

    view = (u_char *) MapViewOfFile(h, FILE_MAP_READ, 0, 0, 0);
    if (view == NULL) {
        trv_log_error(TRV_LOG_EMERG, log, trv_errno,
                      "MapViewOfFile() of file mapping \"%s\" failed", name);
        (void) CloseHandle(h);
        return TRV_ERROR;
    }

    trv_memcpy(&size, view, sizeof(uint64_t));

    copy = NULL;

    // A total below the header size cannot be right, and the upper limit of 2 to the power of 40
    // keeps a damaged number from asking for an absurd amount of memory.
    if (size >= TRV_CONF_SNAPSHOT_HEADER && size < ((uint64_t) 1 << 40)) {
        copy = (u_char *) trv_alloc((size_t) size, log);
    }

    // The tables built below point into this copy, so the view and the handle can be released
    // right away.
    if (copy) {
        trv_memcpy(copy, view, (size_t) size);
    }

    (void) UnmapViewOfFile(view);
    (void) CloseHandle(h);

    // Covers a refused size as well as a failed allocation; both end with the same message.
    if (copy == NULL) {
        goto invalid;
    }

    p = copy + sizeof(uint64_t);
    end = copy + size;

    // Each file takes at least 12 bytes. A snapshot of 138 bytes can therefore hold 10 files at
    // most, since (138 - 12) / 12 rounds down to 10.
    if (trv_conf_snapshot_take(&p, end, &count, sizeof(uint32_t)) != TRV_OK ||
        count > (size - TRV_CONF_SNAPSHOT_HEADER) / TRV_CONF_SNAPSHOT_ENTRY) {
        goto invalid;
    }

    // At least one element is allocated even for 0 files, so the pointer is not NULL and the
    // snapshot counts as loaded.
    e = (trv_conf_snapshot_entry_t *) trv_alloc(
        (count ? count : 1) * sizeof(trv_conf_snapshot_entry_t), log);
    if (e == NULL) {
        trv_free(copy);
        return TRV_ERROR;
    }

    for (i = 0; i < count; i++) {
        // The name length is tested first and then subtracted from what is left. Adding the two
        // lengths could overflow, because the second one is a full 64-bit number.
        if (trv_conf_snapshot_take(&p, end, &nlen, sizeof(uint32_t)) !=
                TRV_OK ||
            trv_conf_snapshot_take(&p, end, &dlen, sizeof(uint64_t)) !=
                TRV_OK ||
            (uint64_t) (end - p) < nlen || (uint64_t) (end - p) - nlen < dlen) {
            trv_free(e);
            goto invalid;
        }

        e[i].name.len = nlen;
        e[i].name.data = p;
        p += nlen;
        e[i].data.len = (size_t) dlen;
        e[i].data.data = p;
        p += dlen;
    }

    /* the includes of patterns: counted and checked first, then taken */

    if (trv_conf_snapshot_read_globs(p, end, &nglobs, &nnames, NULL, NULL) !=
        TRV_OK) {
        trv_free(e);
        goto invalid;
    }

    // The first walk received p by value, so p still marks the start of the includes. The second
    // walk goes over the same private bytes, which have already passed every check, so its result
    // can be ignored.
    g = (trv_conf_snapshot_glob_t *) trv_alloc(
        (nglobs ? nglobs : 1) * sizeof(trv_conf_snapshot_glob_t), log);
    names =
        (trv_str_t *) trv_alloc((nnames ? nnames : 1) * sizeof(trv_str_t), log);

    // Either allocation may have failed alone, so each is freed by its own test.
    if (g == NULL || names == NULL) {
        if (g) {
            trv_free(g);
        }

        if (names) {
            trv_free(names);
        }

        trv_free(e);
        trv_free(copy);
        return TRV_ERROR;
    }

    (void) trv_conf_snapshot_read_globs(p, end, &nglobs, &nnames, g, names);

    /* kept until the worker's cycle stands */
    trv_conf_snapshot_entries = e;
    trv_conf_snapshot_n = count;
    trv_conf_snapshot_globs = g;
    trv_conf_snapshot_nglobs = nglobs;
    trv_conf_snapshot_names = names;
    trv_conf_snapshot_bytes = copy;

    return TRV_OK;

invalid:

    // May be reached without a copy, when the size was refused or memory ran out.
    if (copy) {
        trv_free(copy);
    }

    trv_log_error(TRV_LOG_EMERG, log, 0,
                  "invalid configuration snapshot \"%s\"", name);

    return TRV_ERROR;
}

// Returns the held text of a file, or NULL when the snapshot has none under this name. Names are
// compared byte for byte, so the spelling must be the one the master recorded. The result points
// into the loaded tables and is valid until trv_conf_snapshot_release.
trv_str_t *
trv_conf_snapshot_find(trv_str_t *name)
{
    trv_uint_t i;
    trv_conf_snapshot_entry_t *e;

    e = trv_conf_snapshot_entries;

    for (i = 0; i < trv_conf_snapshot_n; i++) {
        if (e[i].name.len == name->len &&
            trv_memcmp(e[i].name.data, name->data, name->len) == 0) {
            return &e[i].data;
        }
    }

    return NULL;
}

// Starts going through the files of an include with a pattern. TRV_DECLINED means that no snapshot
// is loaded, TRV_OK gives the first name, and TRV_DONE means that there is none. Further names
// come from trv_conf_snapshot_glob_next.
trv_int_t
trv_conf_snapshot_glob(u_char *pattern, trv_str_t *first)
{
    size_t len;
    trv_uint_t i;
    trv_conf_snapshot_glob_t *g;

    if (trv_conf_snapshot_entries == NULL) {
        return TRV_DECLINED;
    }

    len = trv_strlen(pattern);

    for (i = 0; i < trv_conf_snapshot_nglobs; i++) {
        g = &trv_conf_snapshot_globs[i];

        // A pattern that was included twice has two records in the order of reading. The first
        // include of the worker takes the first record, and the mark makes the second include go
        // on to the next.
        if (g->taken || g->pattern.len != len ||
            trv_memcmp(g->pattern.data, pattern, len) != 0) {
            continue;
        }

        // Set before the test for no names, so that an empty record is used up like any other.
        g->taken = 1;

        if (g->n == 0) {
            return TRV_DONE;
        }

        *first = g->names[0];

        return TRV_OK;
    }

    /* its master never read this include: nothing is held for it */

    return TRV_DONE;
}

// last must be a string handed out by this function or by trv_conf_snapshot_glob, with its data
// pointer unchanged; a copy of the text is not found and ends the walk.
trv_int_t
trv_conf_snapshot_glob_next(trv_str_t *last, trv_str_t *next)
{
    trv_uint_t i, k;
    trv_conf_snapshot_glob_t *g;

    /* the names are told apart by where they are held */

    for (i = 0; i < trv_conf_snapshot_nglobs; i++) {
        g = &trv_conf_snapshot_globs[i];

        for (k = 0; k < g->n; k++) {
            // Comparing addresses keeps apart equal file names held by different patterns, which a
            // comparison of the text would mix up.
            if (g->names[k].data != last->data) {
                continue;
            }

            // With the names a and b, a leads to b, and b ends here. The walk never runs on into
            // the names of the next pattern.
            if (k + 1 == g->n) {
                return TRV_DONE;
            }

            *next = g->names[k + 1];

            return TRV_OK;
        }
    }

    return TRV_DONE;
}

// Strings returned by the lookup functions become invalid here, so the worker must be done reading
// its configuration.
void
trv_conf_snapshot_release(void)
{
    // trv_conf_snapshot_load sets all four pointers together, so testing one is enough.
    if (trv_conf_snapshot_entries) {
        trv_free(trv_conf_snapshot_entries);
        trv_free(trv_conf_snapshot_globs);
        trv_free(trv_conf_snapshot_names);
        trv_free(trv_conf_snapshot_bytes);
    }

    // Cleared pointers make a second call harmless, and with the counts at 0 later lookups find
    // nothing instead of reading freed memory.
    trv_conf_snapshot_entries = NULL;
    trv_conf_snapshot_globs = NULL;
    trv_conf_snapshot_names = NULL;
    trv_conf_snapshot_bytes = NULL;
    trv_conf_snapshot_n = 0;
    trv_conf_snapshot_nglobs = 0;
}
