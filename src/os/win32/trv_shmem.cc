#include "trv_config.h"
#include "trv_core.h"
#include "tarvo.h"

static HANDLE trv_shm_open_newest(trv_shm_t *shm, u_char *name);
static void trv_shm_held(HANDLE handle, u_char *addr);
static void trv_shm_released(HANDLE handle);

/* every mapping this process holds, for trv_shm_free_all */
typedef struct {
    HANDLE handle;
    u_char *addr;
} trv_shm_held_t;

static trv_shm_held_t *trv_shm_held_list;
static trv_uint_t trv_shm_held_n;
static trv_uint_t trv_shm_held_size;

trv_uint_t trv_shm_generation;
u_char *trv_shm_next_addr = TRV_SHM_BASE;

/* the object name of the zone's mapping of generation gen */
static void
trv_shm_name(trv_shm_t *shm, trv_uint_t gen, u_char *name)
{
    if (gen == 0) {
        (void) trv_sprintf(name, "%V_%s%Z", &shm->name, trv_unique);

    } else {
        (void) trv_sprintf(name, "%V_%s_%ui%Z", &shm->name, trv_unique, gen);
    }
}

trv_int_t
trv_shm_alloc(trv_shm_t *shm)
{
    u_char *name;
    uint64_t size;

    /* "%V_%s_%ui%Z": the zone name, "_", trv_unique, "_", gen and NUL */
    name = (u_char *) trv_alloc(
        shm->name.len + 2 + TRV_INT32_LEN + 1 + TRV_INT_T_LEN + 1, shm->log);
    if (name == NULL) {
        return TRV_ERROR;
    }

    shm->exists = 0;
    shm->handle = NULL;

    /* a worker attaches to whichever generation its master now uses */
    if (trv_process == TRV_PROCESS_WORKER) {
        shm->handle = trv_shm_open_newest(shm, name);
    }

    if (shm->handle == NULL) {
        trv_shm_name(shm, shm->gen, name);

        size = shm->size;

        trv_set_errno(0);

        shm->handle = CreateFileMappingA(
            INVALID_HANDLE_VALUE, NULL, PAGE_READWRITE, (DWORD) (size >> 32),
            (DWORD) (size & 0xffffffff), (char *) name);

        if (shm->handle == NULL) {
            trv_log_error(TRV_LOG_ALERT, shm->log, trv_errno,
                          "CreateFileMapping(%uz, %s) failed", shm->size, name);
            trv_free(name);

            return TRV_ERROR;
        }

        if (trv_errno == ERROR_ALREADY_EXISTS) {
            shm->exists = 1;
        }
    }

    trv_free(name);

    /*
     * The view is exactly the zone's size: a mapping of the same name that
     * is smaller than this zone then fails here instead of faulting later.
     */

    shm->addr = (u_char *) MapViewOfFileEx(shm->handle, FILE_MAP_WRITE, 0, 0,
                                           shm->size, trv_shm_next_addr);

    if (shm->addr != NULL) {
        trv_shm_next_addr += trv_align(shm->size, trv_allocation_granularity);
        trv_shm_held(shm->handle, shm->addr);
        return TRV_OK;
    }

    trv_log_debug3(TRV_LOG_DEBUG_CORE, shm->log, trv_errno,
                   "MapViewOfFileEx(%uz, %p) of file mapping \"%V\" failed, "
                   "retry without a base address",
                   shm->size, trv_shm_next_addr, &shm->name);

    shm->addr =
        (u_char *) MapViewOfFile(shm->handle, FILE_MAP_WRITE, 0, 0, shm->size);

    if (shm->addr != NULL) {
        trv_shm_held(shm->handle, shm->addr);
        return TRV_OK;
    }

    trv_log_error(TRV_LOG_ALERT, shm->log, trv_errno,
                  "MapViewOfFile(%uz) of file mapping \"%V\" failed", shm->size,
                  &shm->name);

    if (CloseHandle(shm->handle) == 0) {
        trv_log_error(TRV_LOG_ALERT, shm->log, trv_errno,
                      "CloseHandle() of file mapping \"%V\" failed",
                      &shm->name);
    }

    shm->handle = NULL;

    return TRV_ERROR;
}

/*
 * Opens the mapping of the newest generation from shm->gen down to 0 that
 * exists; each generation names a zone at most once, so that is the one
 * the master holds now.  NULL when none exists (or one cannot be opened:
 * creating it then reports the error).
 */
static HANDLE
trv_shm_open_newest(trv_shm_t *shm, u_char *name)
{
    HANDLE h;
    trv_uint_t gen;

    gen = shm->gen;

    for (;;) {
        trv_shm_name(shm, gen, name);

        h = OpenFileMappingA(FILE_MAP_WRITE, FALSE, (char *) name);

        if (h != NULL) {
            shm->gen = gen;
            shm->exists = 1;
            return h;
        }

        if (trv_errno != ERROR_FILE_NOT_FOUND || gen == 0) {
            return NULL;
        }

        gen--;
    }
}

trv_int_t
trv_shm_remap(trv_shm_t *shm, u_char *addr)
{
    if (UnmapViewOfFile(shm->addr) == 0) {
        trv_log_error(TRV_LOG_ALERT, shm->log, trv_errno,
                      "UnmapViewOfFile(%p) of file mapping \"%V\" failed",
                      shm->addr, &shm->name);
        return TRV_ERROR;
    }

    shm->addr = (u_char *) MapViewOfFileEx(shm->handle, FILE_MAP_WRITE, 0, 0,
                                           shm->size, addr);

    trv_shm_held(shm->handle, shm->addr);

    if (shm->addr != NULL) {
        return TRV_OK;
    }

    trv_log_error(TRV_LOG_ALERT, shm->log, trv_errno,
                  "MapViewOfFileEx(%uz, %p) of file mapping \"%V\" failed",
                  shm->size, addr, &shm->name);

    return TRV_ERROR;
}

void
trv_shm_free(trv_shm_t *shm)
{
    trv_shm_released(shm->handle);

    if (UnmapViewOfFile(shm->addr) == 0) {
        trv_log_error(TRV_LOG_ALERT, shm->log, trv_errno,
                      "UnmapViewOfFile(%p) of file mapping \"%V\" failed",
                      shm->addr, &shm->name);
    }

    if (CloseHandle(shm->handle) == 0) {
        trv_log_error(TRV_LOG_ALERT, shm->log, trv_errno,
                      "CloseHandle() of file mapping \"%V\" failed",
                      &shm->name);
    }
}

/* records the mapping's view, or replaces the view it had */
static void
trv_shm_held(HANDLE handle, u_char *addr)
{
    trv_uint_t i;
    trv_shm_held_t *list;

    for (i = 0; i < trv_shm_held_n; i++) {
        if (trv_shm_held_list[i].handle == handle) {
            trv_shm_held_list[i].addr = addr;
            return;
        }
    }

    if (trv_shm_held_n == trv_shm_held_size) {
        list = (trv_shm_held_t *) realloc(trv_shm_held_list,
                                          (trv_shm_held_size + 16) *
                                              sizeof(trv_shm_held_t));

        if (list == NULL) {
            /* the mapping then goes only with the process */
            return;
        }

        trv_shm_held_list = list;
        trv_shm_held_size += 16;
    }

    trv_shm_held_list[trv_shm_held_n].handle = handle;
    trv_shm_held_list[trv_shm_held_n].addr = addr;
    trv_shm_held_n++;
}

static void
trv_shm_released(HANDLE handle)
{
    trv_uint_t i;

    for (i = 0; i < trv_shm_held_n; i++) {
        if (trv_shm_held_list[i].handle == handle) {
            trv_shm_held_list[i] = trv_shm_held_list[--trv_shm_held_n];
            return;
        }
    }
}

void
trv_shm_free_all(void)
{
    trv_shm_held_t *h;

    while (trv_shm_held_n) {
        h = &trv_shm_held_list[--trv_shm_held_n];

        if (h->addr) {
            (void) UnmapViewOfFile(h->addr);
        }

        (void) CloseHandle(h->handle);
    }

    free(trv_shm_held_list);

    trv_shm_held_list = NULL;
    trv_shm_held_size = 0;
}
