#ifndef TRV_SHMTX_H_INCLUDED
#define TRV_SHMTX_H_INCLUDED

#include "trv_config.h"
#include "trv_core.h"

/*
 * Locks over a 32-bit word in shared memory, taken by compare-and-swap:
 * spinning a bounded number of times on a multi-processor machine, then
 * yielding the thread; never a kernel object.
 *
 * The mutex word holds the process id of its holder (0 when free), so that
 * the process model can release what a dead worker held
 * (trv_shmtx_force_unlock).  All threads of one process are one owner.
 */

extern "C" {

typedef struct {
    trv_atomic_t lock;
} trv_shmtx_sh_t;

typedef struct {
    trv_atomic_t *lock;
    /* the spin bound; TRV_SHMTX_TRYLOCK_ONLY keeps the mutex for
     * trv_shmtx_trylock only */
    trv_uint_t spin;
} trv_shmtx_t;

#define TRV_SHMTX_SPIN 2048
#define TRV_SHMTX_TRYLOCK_ONLY ((trv_uint_t) -1)

trv_int_t trv_shmtx_create(trv_shmtx_t *mtx, trv_shmtx_sh_t *addr,
                           u_char *name);
void trv_shmtx_destroy(trv_shmtx_t *mtx);
trv_uint_t trv_shmtx_trylock(trv_shmtx_t *mtx);
void trv_shmtx_lock(trv_shmtx_t *mtx);
void trv_shmtx_unlock(trv_shmtx_t *mtx);

/*
 * Frees the word when process pid holds it (a worker that died holding
 * the lock): 1 when it was released, 0 when pid did not hold it.
 */
trv_uint_t trv_shmtx_force_unlock(trv_shmtx_t *mtx, uint32_t pid);

/* Read-write spin lock: 0 free, all ones one writer, else the readers. */
#define TRV_RWLOCK_WLOCK ((trv_atomic_uint_t) -1)

void trv_rwlock_wlock(trv_atomic_t *lock);
void trv_rwlock_rlock(trv_atomic_t *lock);
void trv_rwlock_unlock(trv_atomic_t *lock);
}

#endif
