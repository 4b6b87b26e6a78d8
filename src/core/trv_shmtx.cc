/*
 * Takes and releases locks that are single shared words, changed by compare-and-swap. The blocking
 * calls share one pattern: try at once, on several processors retry after pauses that double in
 * length, then yield the thread and start over, with no timeout. The mutex stores its owner's
 * process id; the read-write lock stores a reader count or the writer's value, so its one unlock
 * call tells from the word which kind of hold to drop.
 */
#include "trv_config.h"
#include "trv_core.h"
#include "tarvo.h"

/*
 * Spin bound of the read-write lock: attempts at n = 1, 2, 4, ... while n
 * is below it, 11 between two yields.
 */
#define TRV_RWLOCK_SPIN 2048

trv_int_t
trv_shmtx_create(trv_shmtx_t *mtx, trv_shmtx_sh_t *addr, u_char *name)
{
    (void) name;

    mtx->lock = &addr->lock;

    // spin is read before it is set, so the caller must initialise it first. The lock word is not
    // reset here: a word already held stays held.
    if (mtx->spin == TRV_SHMTX_TRYLOCK_ONLY) {
        return TRV_OK;
    }

    mtx->spin = TRV_SHMTX_SPIN;

    return TRV_OK;
}

void
trv_shmtx_destroy(trv_shmtx_t *mtx)
{
    (void) mtx;
}

trv_uint_t
trv_shmtx_trylock(trv_shmtx_t *mtx)
{
    return *mtx->lock == 0 && trv_atomic_cmp_set(mtx->lock, 0, trv_pid);
}

void
trv_shmtx_lock(trv_shmtx_t *mtx)
{
    trv_uint_t i, n;

    for (;;) {
        if (*mtx->lock == 0 && trv_atomic_cmp_set(mtx->lock, 0, trv_pid)) {
            return;
        }

        /* on one processor the holder cannot run while we spin */
        if (trv_ncpu > 1 && mtx->spin > 1 &&
            mtx->spin != TRV_SHMTX_TRYLOCK_ONLY) {
            for (n = 1; n < mtx->spin; n <<= 1) {
                for (i = 0; i < n; i++) {
                    trv_cpu_pause();
                }

                if (*mtx->lock == 0 &&
                    trv_atomic_cmp_set(mtx->lock, 0, trv_pid)) {
                    return;
                }
            }
        }

        SwitchToThread();
    }
}

// Swaps only from this process's id, so a word held by another process is left as it is.
void
trv_shmtx_unlock(trv_shmtx_t *mtx)
{
    (void) trv_atomic_cmp_set(mtx->lock, trv_pid, 0);
}

trv_uint_t
trv_shmtx_force_unlock(trv_shmtx_t *mtx, uint32_t pid)
{
    // A pid of 0 would swap 0 for 0 on a free word and report a release that never happened.
    return pid != 0 && trv_atomic_cmp_set(mtx->lock, pid, 0);
}

void
trv_rwlock_wlock(trv_atomic_t *lock)
{
    trv_uint_t i, n;

    for (;;) {
        if (*lock == 0 && trv_atomic_cmp_set(lock, 0, TRV_RWLOCK_WLOCK)) {
            return;
        }

        if (trv_ncpu > 1) {
            for (n = 1; n < TRV_RWLOCK_SPIN; n <<= 1) {
                for (i = 0; i < n; i++) {
                    trv_cpu_pause();
                }

                if (*lock == 0 &&
                    trv_atomic_cmp_set(lock, 0, TRV_RWLOCK_WLOCK)) {
                    return;
                }
            }
        }

        SwitchToThread();
    }
}

void
trv_rwlock_rlock(trv_atomic_t *lock)
{
    trv_uint_t i, n;
    trv_atomic_uint_t readers;

    for (;;) {
        readers = *lock;

        // The swap succeeds only while the count is still the one read, so two readers that both
        // saw 3 cannot both store 4; the loser tries again. A waiting writer leaves no mark in the
        // word, so new readers can keep it waiting.
        if (readers != TRV_RWLOCK_WLOCK &&
            trv_atomic_cmp_set(lock, readers, readers + 1)) {
            return;
        }

        if (trv_ncpu > 1) {
            for (n = 1; n < TRV_RWLOCK_SPIN; n <<= 1) {
                for (i = 0; i < n; i++) {
                    trv_cpu_pause();
                }

                readers = *lock;

                if (readers != TRV_RWLOCK_WLOCK &&
                    trv_atomic_cmp_set(lock, readers, readers + 1)) {
                    return;
                }
            }
        }

        SwitchToThread();
    }
}

void
trv_rwlock_unlock(trv_atomic_t *lock)
{
    trv_atomic_uint_t readers;

    if (trv_atomic_cmp_set(lock, TRV_RWLOCK_WLOCK, 0)) {
        return;
    }

    /* a reader leaves; an unlock of a free word must not turn it into a
     * writer's all-ones value */
    for (;;) {
        readers = *lock;

        if (readers == 0 || readers == TRV_RWLOCK_WLOCK) {
            return;
        }

        if (trv_atomic_cmp_set(lock, readers, readers - 1)) {
            return;
        }
    }
}
