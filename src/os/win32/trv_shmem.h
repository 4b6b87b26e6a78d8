#ifndef TRV_SHMEM_H_INCLUDED
#define TRV_SHMEM_H_INCLUDED

#include "trv_config.h"
#include "trv_core.h"

/*
 * Named page-file mappings for shared zones, mapped at the same address in
 * the master and its workers.
 *
 * Naming.  A mapping is named "%V_%s" (zone name, trv_unique) when its
 * generation (gen) is 0, and "%V_%s_%ui" (zone name, trv_unique, gen)
 * otherwise.  A zone that a reload must create afresh (size or tag changed,
 * noreuse, or a zone new to the cycle) must never open the old cycle's
 * mapping of the same name, which the master and the old workers still
 * hold: the cycle sets gen to trv_shm_generation for every mapping it
 * allocates, and keeps gen with the rest of a reused zone.
 *
 * trv_shm_generation is 0 for the master's first cycle; the master raises
 * it by one before it builds each later cycle and hands its value to the
 * workers it starts in the environment variable TRV_SHM_GENERATION_VAR,
 * which trv_os_init reads in a worker.  Each generation names each zone at
 * most once, so in a worker trv_shm_alloc opens the newest existing
 * mapping of the zone whose generation is gen or lower: that is the
 * master's current zone, however many reloads ago it was created.  Only
 * when none exists does the worker create one of its own.
 */

extern "C" {

typedef struct {
    u_char *addr;
    size_t size;
    trv_str_t name;
    HANDLE handle;
    trv_log_t *log;
    /* the mapping object already existed when it was created here */
    trv_uint_t exists;
    /* the generation in the mapping's name, see above */
    trv_uint_t gen;
} trv_shm_t;

#define TRV_SHM_GENERATION_VAR "trv_shm_generation"

trv_int_t trv_shm_alloc(trv_shm_t *shm);
trv_int_t trv_shm_remap(trv_shm_t *shm, u_char *addr);
void trv_shm_free(trv_shm_t *shm);

/*
 * Unmaps and closes every mapping this process still holds: the master at
 * its exit, so that no named object it made outlives it.
 */
void trv_shm_free_all(void);

extern trv_uint_t trv_shm_generation;

/*
 * Where the next view is placed; views of the master and of its workers
 * follow the same sequence, so that zones created in the same order meet
 * at the same addresses.
 */
extern u_char *trv_shm_next_addr;

/*
 * The first address of the sequence.  AddressSanitizer keeps its shadow
 * memory where Windows puts the zones, so its builds start higher.
 */
#if defined(__SANITIZE_ADDRESS__)
#define TRV_SHM_BASE ((u_char *) 0x547047E00000)
#else
#define TRV_SHM_BASE ((u_char *) 0x47047E00000)
#endif
}

#endif
