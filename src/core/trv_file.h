#ifndef TRV_FILE_H_INCLUDED
#define TRV_FILE_H_INCLUDED

#include "trv_config.h"
#include "trv_core.h"

/*
 * Files above the Windows file layer: full names, configured directories
 * with hashed sub-directory levels, numbered temporary files, moving a
 * finished file into place, copying and walking directory trees.
 */

extern "C" {

#define TRV_MAX_PATH_LEVEL 3

/* a temporary-file number is written as ten decimal digits */
#define TRV_TEMP_NUMBER_LEN 10

typedef trv_msec_t (*trv_path_manager_pt)(void *data);
typedef trv_msec_t (*trv_path_purger_pt)(void *data);
typedef void (*trv_path_loader_pt)(void *data);

typedef struct {
    /* absolute, without a trailing "/", NUL-terminated */
    trv_str_t name;
    /* bytes the levels add to a file name: the sum of (width + 1) */
    size_t len;
    /* widths of the hashed levels; a 0 ends the list */
    size_t level[TRV_MAX_PATH_LEVEL];

    trv_path_manager_pt manager;
    trv_path_purger_pt purger;
    trv_path_loader_pt loader;
    /* the owner (a cache), null for temporary directories */
    void *data;

    /* where the path was declared; null for a default made by a merge */
    u_char *conf_file;
    trv_uint_t line;
} trv_path_t;

typedef struct {
    trv_str_t name;
    size_t level[TRV_MAX_PATH_LEVEL];
} trv_path_init_t;

typedef struct {
    trv_file_t file;
    /* bytes written so far; callers add what each write returned */
    trv_off_t offset;
    trv_path_t *path;
    trv_pool_t *pool;
    /* logged with the file name when the file is created */
    char *warn;

    trv_uint_t access;

    unsigned log_level : 8;
    unsigned persistent : 1;
    unsigned clean : 1;
    unsigned thread_write : 1;
} trv_temp_file_t;

typedef struct {
    trv_uint_t access;
    trv_uint_t path_access;
    /* seconds since 1970 for the modification time, -1 keeps it */
    time_t time;
    /* the open handle of the source */
    trv_fd_t fd;

    unsigned create_path : 1;
    unsigned delete_file : 1;

    trv_log_t *log;
} trv_ext_rename_file_t;

typedef struct {
    /* bytes to copy, -1 for the whole source */
    trv_off_t size;
    /* bounce buffer, 0 for 65536 */
    size_t buf_size;

    trv_uint_t access;
    /* -1 takes the source's modification time */
    time_t time;

    trv_log_t *log;
} trv_copy_file_t;

typedef struct trv_tree_ctx_s trv_tree_ctx_t;

typedef trv_int_t (*trv_tree_init_handler_pt)(void *ctx, void *prev);
typedef trv_int_t (*trv_tree_handler_pt)(trv_tree_ctx_t *ctx, trv_str_t *name);

struct trv_tree_ctx_s {
    trv_off_t size;
    trv_off_t fs_size;
    trv_uint_t access;
    time_t mtime;

    trv_tree_init_handler_pt init_handler;
    trv_tree_handler_pt file_handler;
    trv_tree_handler_pt pre_tree_handler;
    trv_tree_handler_pt post_tree_handler;
    /* symbolic links and junctions, which the walk never enters */
    trv_tree_handler_pt spec_handler;

    /* the caller's per-directory data */
    void *data;
    /* size of the data to allocate for each sub-directory, 0 for none */
    size_t alloc;

    trv_log_t *log;
};

/* TRV_OK when the name needs no prefix at all, TRV_DECLINED otherwise */
trv_int_t trv_test_full_name(trv_str_t *name);
/* 2 when the name begins with a drive letter and a colon, else 0 */
size_t trv_name_drive_len(trv_str_t *name);
/* makes name absolute against prefix, in place; the text comes from pool */
trv_int_t trv_get_full_name(trv_pool_t *pool, trv_str_t *prefix,
                            trv_str_t *name);

ssize_t trv_write_chain_to_temp_file(trv_temp_file_t *tf, trv_chain_t *chain);
trv_int_t trv_create_temp_file(trv_file_t *file, trv_path_t *path,
                               trv_pool_t *pool, trv_uint_t persistent,
                               trv_uint_t clean, trv_uint_t access);
void trv_create_hashed_filename(trv_path_t *path, u_char *file, size_t len);
trv_int_t trv_create_path(trv_file_t *file, trv_path_t *path);
/* 0 or the system error */
trv_err_t trv_create_full_path(u_char *dir, trv_uint_t access);
trv_int_t trv_add_path(trv_conf_t *cf, trv_path_t **slot);
trv_int_t trv_create_paths(trv_cycle_t *cycle);
trv_int_t trv_ext_rename_file(trv_str_t *src, trv_str_t *to,
                              trv_ext_rename_file_t *ext);
trv_int_t trv_copy_file(u_char *from, u_char *to, trv_copy_file_t *cf);
/* a copy that replaces the target only once it is whole */
trv_int_t trv_copy_file_into(trv_str_t *src, trv_str_t *to,
                             trv_copy_file_t *cf);
trv_int_t trv_walk_tree(trv_tree_ctx_t *ctx, trv_str_t *tree);

/*
 * Temporary-file numbers: one counter, process-local until the event core
 * points it into the zone that all workers share; after a name collision
 * the next number is the counter plus the random step.
 */
extern trv_atomic_t *trv_temp_number;
extern trv_atomic_int_t trv_random_number;

trv_atomic_uint_t trv_next_temp_number(trv_uint_t collision);

char *trv_conf_set_path_slot(trv_conf_t *cf, trv_command_t *cmd, void *conf);
char *trv_conf_merge_path_value(trv_conf_t *cf, trv_path_t **path,
                                trv_path_t *prev, trv_path_init_t *init);
}

#endif
