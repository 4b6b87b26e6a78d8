#include "trv_config.h"
#include "trv_core.h"

/*
 * Files opened for serving. The handle of a file that is opened for its
 * content is closed with the pool of the request that asked for it; a test
 * only queries the name and holds nothing open.
 */

static void
trv_open_file_fill(trv_open_file_info_t *of, trv_file_info_t *fi)
{
    of->uniq = trv_file_uniq(fi);
    of->mtime = trv_file_mtime(fi);
    of->size = trv_file_size(fi);
    of->fs_size = trv_file_fs_size(fi);
    of->is_dir = trv_is_dir(fi);
    of->is_file = trv_is_file(fi);
    of->is_link = trv_is_link(fi);
    of->is_exec = trv_is_exec(fi);
}

/* the name query of a test: kind, size and time without a handle */
static trv_int_t
trv_open_file_query(trv_str_t *name, trv_open_file_info_t *of)
{
    trv_file_info_t fi;

    if (trv_file_info(name->data, &fi) == TRV_FILE_ERROR) {
        of->err = trv_errno;
        of->failed = trv_file_info_n;
        of->fd = TRV_INVALID_FILE;
        return TRV_ERROR;
    }

    trv_open_file_fill(of, &fi);
    of->uniq = 0;

    return TRV_OK;
}

trv_int_t
trv_open_and_stat_file(trv_str_t *name, trv_open_file_info_t *of,
                       trv_log_t *log)
{
    trv_fd_t fd;
    trv_file_info_t fi;

    if (of->test_dir) {
        if (trv_file_info(name->data, &fi) == TRV_FILE_ERROR) {
            of->err = trv_errno;
            of->failed = trv_file_info_n;
            of->fd = TRV_INVALID_FILE;
            return TRV_ERROR;
        }

        if (trv_is_dir(&fi)) {
            trv_open_file_fill(of, &fi);
            of->uniq = 0;
            of->fd = TRV_INVALID_FILE;
            return TRV_OK;
        }
    }

    if (of->log) {
        fd = trv_open_file(name->data, TRV_FILE_APPEND,
                           TRV_FILE_CREATE_OR_OPEN, TRV_FILE_DEFAULT_ACCESS);

    } else {
        fd = trv_open_file(name->data, TRV_FILE_RDONLY, TRV_FILE_OPEN, 0);
    }

    if (fd == TRV_INVALID_FILE) {
        of->err = trv_errno;
        of->failed = trv_open_file_n;
        of->fd = TRV_INVALID_FILE;
        return TRV_ERROR;
    }

    if (trv_fd_info(fd, &fi) == TRV_FILE_ERROR) {
        trv_log_error(TRV_LOG_CRIT, log, trv_errno, trv_fd_info_n " \"%V\" failed",
                      name);

        if (trv_close_file(fd) == TRV_FILE_ERROR) {
            trv_log_error(TRV_LOG_ALERT, log, trv_errno,
                          trv_close_file_n " \"%V\" failed", name);
        }

        of->fd = TRV_INVALID_FILE;
        of->err = 0;
        return TRV_ERROR;
    }

    trv_open_file_fill(of, &fi);

    if (of->is_dir) {
        if (trv_close_file(fd) == TRV_FILE_ERROR) {
            trv_log_error(TRV_LOG_ALERT, log, trv_errno,
                          trv_close_file_n " \"%V\" failed", name);
        }

        of->fd = TRV_INVALID_FILE;
        return TRV_OK;
    }

    of->fd = fd;

    if (of->read_ahead && of->size > 128 * 1024) {
        if (trv_read_ahead(fd, of->read_ahead) == TRV_ERROR) {
            trv_log_error(TRV_LOG_ALERT, log, trv_errno,
                          trv_read_ahead_n " \"%V\" failed", name);
        }
    }

    if (of->directio <= of->size) {
        (void) trv_directio_on(fd);
        of->is_directio = 1;
    }

    return TRV_OK;
}

trv_int_t
trv_open_cached_file(trv_open_file_cache_t *cache, trv_str_t *name,
                     trv_open_file_info_t *of, trv_pool_t *pool)
{
    trv_pool_cleanup_t *cln;
    trv_pool_cleanup_file_t *clnf;

    /* no cache is kept yet: every lookup goes to the file system */
    (void) cache;

    of->fd = TRV_INVALID_FILE;
    of->err = 0;

    if (of->test_only) {
        return trv_open_file_query(name, of);
    }

    cln = trv_pool_cleanup_add(pool, sizeof(trv_pool_cleanup_file_t));
    if (cln == NULL) {
        return TRV_ERROR;
    }

    if (trv_open_and_stat_file(name, of, pool->log) != TRV_OK) {
        return TRV_ERROR;
    }

    if (!of->is_dir) {
        cln->handler = trv_pool_cleanup_file;
        clnf = (trv_pool_cleanup_file_t *) cln->data;

        clnf->fd = of->fd;
        clnf->name = name->data;
        clnf->log = pool->log;
    }

    return TRV_OK;
}
