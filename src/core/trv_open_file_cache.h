#ifndef TRV_OPEN_FILE_CACHE_H_INCLUDED
#define TRV_OPEN_FILE_CACHE_H_INCLUDED

#include "trv_config.h"
#include "trv_core.h"

/*
 * Opening a file that is about to be served: its handle, size, time and
 * kind in one record. The entry point takes a cache; a null cache opens the
 * file directly and closes it with the caller's pool.
 */

extern "C" {

typedef struct trv_open_file_cache_s trv_open_file_cache_t;

typedef struct {
    trv_fd_t fd;
    trv_file_uniq_t uniq;
    time_t mtime;
    trv_off_t size;
    trv_off_t fs_size;
    trv_off_t directio;
    size_t read_ahead;

    trv_err_t err;
    const char *failed;

    time_t valid;

    trv_uint_t min_uses;

    unsigned test_dir : 1;
    unsigned test_only : 1;
    unsigned log : 1;
    unsigned errors : 1;
    unsigned events : 1;

    unsigned is_dir : 1;
    unsigned is_file : 1;
    unsigned is_link : 1;
    unsigned is_exec : 1;
    unsigned is_directio : 1;
} trv_open_file_info_t;

trv_int_t trv_open_cached_file(trv_open_file_cache_t *cache, trv_str_t *name,
                               trv_open_file_info_t *of, trv_pool_t *pool);
trv_int_t trv_open_and_stat_file(trv_str_t *name, trv_open_file_info_t *of,
                                 trv_log_t *log);
}

#endif
