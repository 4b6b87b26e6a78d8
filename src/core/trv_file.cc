/*
 * Resolves configured names to full Windows paths, registers and creates the directories a cycle
 * needs, makes numbered temporary files, and moves, copies and walks files. The configuration
 * handlers build trv_path_t records and pass them through trv_add_path into cycle->paths, which
 * trv_create_paths later turns into directories. Temporary names take their number from one shared
 * counter; with levels configured, trv_create_hashed_filename spreads them over subdirectories
 * that trv_create_path makes only once an open has found them missing. trv_ext_rename_file tries a
 * plain rename first, then repairs the cause of the failure, and copies through trv_copy_file_into
 * only when source and target are on different volumes.
 */
#include "trv_config.h"
#include "trv_core.h"
#include "trv_file.h"

static trv_atomic_t temp_number = 0;
// trv_next_temp_number counts through this pointer and not through temp_number itself, so whatever
// counter it points to is the one in use.
trv_atomic_t *trv_temp_number = &temp_number;
trv_atomic_int_t trv_random_number = 123456;

static trv_int_t trv_ext_copy_file(trv_str_t *src, trv_str_t *to,
                                   trv_ext_rename_file_t *ext);
static void trv_ext_rename_failed(trv_str_t *src, trv_str_t *to,
                                  trv_ext_rename_file_t *ext, trv_err_t err);

// TRV_OK means the name must not be joined to a prefix, TRV_DECLINED that it still needs one.
// Names shorter than two bytes, the empty one included, cannot hold a drive or a double separator
// and are declined before any byte is read.
trv_int_t
trv_test_full_name(trv_str_t *name)
{
    u_char c;

    if (name->len < 2) {
        return TRV_DECLINED;
    }

    c = name->data[0];

    /* "X:" names a drive; a drive-relative "X:name" is left to Windows */

    if (name->data[1] == ':') {
        // Setting bit 0x20 folds upper case to lower: 'C' (0x43) becomes 'c' (0x63). No byte
        // outside the letters lands in a..z this way, so "1:" and "[:" are declined.
        c |= 0x20;
        return (c >= 'a' && c <= 'z') ? TRV_OK : TRV_DECLINED;
    }

    /* "//server/share" and "\\\\server\\share" */

    if (trv_path_separator(name->data[0]) &&
        trv_path_separator(name->data[1])) {
        return TRV_OK;
    }

    return TRV_DECLINED;
}

// Gives the number of leading bytes to keep when a rooted name is put on this name's drive: 2 for
// "C:/srv/", 0 for "/srv/" or an empty name.
size_t
trv_name_drive_len(trv_str_t *name)
{
    u_char c;

    if (name->len < 2 || name->data[1] != ':') {
        return 0;
    }

    c = name->data[0] | 0x20;

    return (c >= 'a' && c <= 'z') ? 2 : 0;
}

// Rewrites name in place. A name that is already full keeps its data pointer; any other gets a new
// null-terminated buffer from pool, and name->len does not count the null. On TRV_ERROR name is
// unchanged.
trv_int_t
trv_get_full_name(trv_pool_t *pool, trv_str_t *prefix, trv_str_t *name)
{
    size_t len;
    u_char *p, *n;

    if (trv_test_full_name(name) == TRV_OK) {
        return TRV_OK;
    }

    /*
     * One leading separator is the root of the prefix's drive; every other
     * name, "a/b" too, is relative to the prefix, which ends with "/".  A
     * prefix without a drive letter is on the one drive, whose root is the
     * host's "/": such a name then stays as it is.
     */

    if (name->len && trv_path_separator(name->data[0])) {
        // With the prefix "C:/srv/", the name "/logs" takes 2 bytes of it and becomes "C:/logs",
        // while "logs/a" takes all 7 and becomes "C:/srv/logs/a". An empty name becomes the prefix
        // itself.
        len = trv_name_drive_len(prefix);

    } else {
        len = prefix->len;
    }

    n = (u_char *) trv_pnalloc(pool, len + name->len + 1);
    if (n == NULL) {
        return TRV_ERROR;
    }

    p = trv_cpymem(n, prefix->data, len);
    p = trv_cpymem(p, name->data, name->len);
    *p = '\0';

    name->len += len;
    name->data = n;

    return TRV_OK;
}

// Gives a number for a temporary name. After a collision the counter jumps by trv_random_number
// instead of 1, to get clear of a run of names already taken.
trv_atomic_uint_t
trv_next_temp_number(trv_uint_t collision)
{
    trv_atomic_int_t add;
    trv_atomic_uint_t n;

    add = collision ? trv_random_number : 1;

    n = (trv_atomic_uint_t) trv_atomic_fetch_add(trv_temp_number, add);

    // The atomic add hands back the value before the addition, so add is applied again to get the
    // caller's own number: a counter at 41 gives 42. Reading the counter a second time could
    // return a number another thread had just taken.
    return n + (trv_atomic_uint_t) add;
}

// Creates the file at the first write only; later calls find tf->file.fd set and go straight to
// writing. Nothing in this function advances tf->offset.
ssize_t
trv_write_chain_to_temp_file(trv_temp_file_t *tf, trv_chain_t *chain)
{
    trv_int_t rc;

    /* a zeroed record has a null handle, which no file ever gets */

    if (tf->file.fd == TRV_INVALID_FILE || tf->file.fd == NULL) {
        rc = trv_create_temp_file(&tf->file, tf->path, tf->pool, tf->persistent,
                                  tf->clean, tf->access);

        if (rc != TRV_OK) {
            return TRV_ERROR;
        }

        // Runs once per file, since it sits in the branch that creates it. A log_level of zero
        // turns the message off.
        if (tf->log_level) {
            trv_log_error(tf->log_level, tf->file.log, 0, "%s %V", tf->warn,
                          &tf->file.name);
        }
    }

    return trv_write_chain_to_file(&tf->file, chain, tf->offset, tf->pool);
}

// Opens a new file under a name nobody else holds. If file->name is set, that name plus "." and
// the number is used and path is never touched; otherwise the name is built from path and its
// levels. On success file holds the descriptor and a name allocated from pool, so both are bound
// to the pool's life.
trv_int_t
trv_create_temp_file(trv_file_t *file, trv_path_t *path, trv_pool_t *pool,
                     trv_uint_t persistent, trv_uint_t clean, trv_uint_t access)
{
    size_t levels, base;
    u_char *name;
    trv_err_t err;
    trv_str_t given;
    trv_uint_t created;
    trv_atomic_uint_t n;
    trv_pool_cleanup_t *cln;
    trv_pool_cleanup_file_t *clnf;

    if (file->name.len) {

        /* a name of the caller's, numbered; its directory has no levels */

        base = file->name.len + 1;
        levels = 0;

        name = (u_char *) trv_pnalloc(pool, base + TRV_TEMP_NUMBER_LEN + 1);
        if (name == NULL) {
            return TRV_ERROR;
        }

        trv_memcpy(name, file->name.data, file->name.len);
        name[file->name.len] = '.';

    } else {
        // path->len already counts one separator for each level, and the 1 is for the slash after
        // the directory. For "C:/tmp" with levels 1 and 2 that is 6 + 5 + 1 = 12, the offset at
        // which the number starts.
        base = path->name.len + path->len + 1;
        levels = path->len;

        name = (u_char *) trv_pnalloc(pool, base + TRV_TEMP_NUMBER_LEN + 1);
        if (name == NULL) {
            return TRV_ERROR;
        }

        trv_memcpy(name, path->name.data, path->name.len);
        // Only the last separator is written here. With levels, the bytes between the directory
        // and this slash stay unset until trv_create_hashed_filename fills them in the loop below.
        name[base - 1] = '/';
    }

    /* a failed call leaves the name as it was, so a retry starts afresh */
    given = file->name;

    file->name.data = name;
    file->name.len = base + TRV_TEMP_NUMBER_LEN;

    n = trv_next_temp_number(0);

    // The cleanup record is taken before the file is opened. If it were taken afterwards, a failed
    // allocation would leave an open file with nothing to close it.
    cln = trv_pool_cleanup_add(pool, sizeof(trv_pool_cleanup_file_t));
    if (cln == NULL) {
        goto failed;
    }

    created = 0;

    // Each turn writes the number anew. The cast to 32 bits keeps it within ten digits, as the
    // largest value, 4294967295, has exactly ten, so the buffer and file->name.len fit every
    // number.
    for (;;) {
        (void) trv_sprintf(name + base, "%010uD%Z", (uint32_t) n);

        if (levels) {
            trv_create_hashed_filename(path, name, file->name.len);
        }

        file->fd = trv_open_tempfile(name, persistent, access);

        if (file->fd != TRV_INVALID_FILE) {
            // The handler is set only now that there is a descriptor to close; clean selects the
            // one that deletes the file too.
            cln->handler = clean ? trv_pool_delete_file : trv_pool_cleanup_file;
            clnf = (trv_pool_cleanup_file_t *) cln->data;

            clnf->fd = file->fd;
            clnf->name = name;
            clnf->log = pool->log;

            return TRV_OK;
        }

        // The error is saved at once, because the calls that follow may replace the thread's last
        // error.
        err = trv_errno;

        if (err == ERROR_FILE_EXISTS) {
            n = trv_next_temp_number(1);
            // A new number also means other level directories, so creating them is allowed once
            // more.
            created = 0;
            continue;
        }

        /*
         * The level directories are created once per name: when the name
         * still cannot be opened, something that is no directory stands in
         * the way and trying again would never end.
         */

        if (err == ERROR_PATH_NOT_FOUND && levels && !created) {
            if (trv_create_path(file, path) == TRV_ERROR) {
                goto failed;
            }

            created = 1;
            continue;
        }

        trv_log_error(TRV_LOG_CRIT, file->log, err,
                      trv_open_tempfile_n " \"%s\" failed", name);
        goto failed;
    }

failed:

    file->name = given;

    return TRV_ERROR;
}

// Fills the level directories of a name in place. file must already hold the directory and, at its
// end, the number; len is the full length. For "C:/tmp", levels 1 and 2 and number 0000012345, the
// result is "C:/tmp/5/34/0000012345".
void
trv_create_hashed_filename(trv_path_t *path, u_char *file, size_t len)
{
    size_t i, level;
    trv_uint_t n;

    /*
     * PATH/1/23/...4321: each level takes the digits before the ones the
     * previous level took, counted from the end of the name.
     */

    i = path->name.len + 1;

    file[path->name.len + path->len] = '/';

    for (n = 0; n < TRV_MAX_PATH_LEVEL; n++) {
        level = path->level[n];

        if (level == 0) {
            break;
        }

        // len moves back from the end of the name while i moves forward through the level part. In
        // the example len goes 22, 21, 19, which picks "5" and then "34", and i goes 7, 9, 12.
        len -= level;
        file[i - 1] = '/';
        trv_memcpy(&file[i], &file[len], level);
        i += level + 1;
    }
}

// Creates the level directories of file->name, outermost first, but not path->name itself. The
// name must already have been through trv_create_hashed_filename, because the directories are cut
// out of that same buffer.
trv_int_t
trv_create_path(trv_file_t *file, trv_path_t *path)
{
    size_t pos;
    trv_err_t err;
    trv_uint_t i;

    pos = path->name.len;

    for (i = 0; i < TRV_MAX_PATH_LEVEL; i++) {
        if (path->level[i] == 0) {
            break;
        }

        // Moves pos to the separator that ends this level: for "C:/tmp/5/34/0000012345" it goes
        // from 6 to 8 and then 11, so "C:/tmp/5" and "C:/tmp/5/34" are created in turn.
        pos += path->level[i] + 1;

        file->name.data[pos] = '\0';

        if (trv_create_dir(file->name.data, 0700) == TRV_FILE_ERROR) {
            err = trv_errno;

            // Another thread or process may have made the same level first, so a directory that
            // exists counts as success.
            if (err != ERROR_ALREADY_EXISTS) {
                trv_log_error(TRV_LOG_CRIT, file->log, err,
                              trv_create_dir_n " \"%s\" failed",
                              file->name.data);
                file->name.data[pos] = '/';
                return TRV_ERROR;
            }
        }

        // The separator goes back on the failure path as well, since the caller still opens or
        // logs the whole name.
        file->name.data[pos] = '/';
    }

    return TRV_OK;
}

// Creates each directory leading to a name and returns 0 or the error code. Only parts followed by
// a separator are made: "C:/a/b/c.txt" gives "C:/a" and "C:/a/b", never "c.txt". dir must be
// writable, as separators are briefly replaced by nulls; it is whole again on return.
trv_err_t
trv_create_full_path(u_char *dir, trv_uint_t access)
{
    u_char *p, ch;
    trv_err_t err;

    err = 0;

    /* skip "X:/"; a shorter name has no directory to create */

    if (dir[0] == '\0' || dir[1] == '\0' || dir[2] == '\0') {
        return 0;
    }

    for (p = dir + 3; *p; p++) {
        ch = *p;

        if (!trv_path_separator(ch)) {
            continue;
        }

        *p = '\0';

        if (trv_create_dir(dir, access) == TRV_FILE_ERROR) {
            err = trv_errno;

            switch (err) {
            case ERROR_ALREADY_EXISTS:
                // Clearing err also forgets a denial met higher up: a folder that exists below
                // shows the way is open. Only a denial that no later folder disproves is returned.
                err = 0;
                break;

            case ERROR_ACCESS_DENIED:
                /* a folder we may not list may still hold ours */
                break;

            default:
                *p = ch;
                return err;
            }

        } else {
            /* a folder made under it proves an earlier denial harmless */
            err = 0;
        }

        *p = ch;
    }

    return err;
}

// Handles a directive that gives a path and optional level widths, such as "tmp 1 2". The record
// comes zeroed from the pool, so the levels not given stay 0, which marks the end of the list
// everywhere levels are read.
char *
trv_conf_set_path_slot(trv_conf_t *cf, trv_command_t *cmd, void *conf)
{
    char *p = (char *) conf;

    trv_int_t level;
    trv_str_t *value;
    trv_uint_t i, n;
    trv_path_t *path, **slot;

    slot = (trv_path_t **) (p + cmd->offset);

    if (*slot) {
        return (char *) "is duplicate";
    }

    path = trv_pcalloc_type<trv_path_t>(cf->pool);
    if (path == NULL) {
        return TRV_CONF_ERROR;
    }

    value = (trv_str_t *) cf->args->elts;

    path->name = value[1];

    if (path->name.len > 1 && path->name.data[path->name.len - 1] == '/') {
        path->name.len--;
        /* the word is the parser's own copy */
        path->name.data[path->name.len] = '\0';
    }

    if (trv_conf_full_name(cf->cycle, &path->name, 0) != TRV_OK) {
        return TRV_CONF_ERROR;
    }

    /* "-g" directives have no file name */

    if (cf->conf_file->file.name.data) {
        path->conf_file = cf->conf_file->file.name.data;
        path->line = cf->conf_file->line;

    } else {
        path->conf_file = (u_char *) "command line";
        path->line = 0;
    }

    for (i = 0, n = 2; n < cf->args->nelts; i++, n++) {

        if (i == TRV_MAX_PATH_LEVEL) {
            return (char *) "invalid value";
        }

        level = trv_atoi(value[n].data, value[n].len);
        // Zero is refused along with bad numbers because a zero width would end the level list
        // early.
        if (level == TRV_ERROR || level == 0) {
            return (char *) "invalid value";
        }

        /* the widths share the ten digits of a temporary-file number */

        if (path->len - i + (size_t) level > TRV_TEMP_NUMBER_LEN) {
            return (char *) "invalid value";
        }

        path->level[i] = (size_t) level;
        path->len += level + 1;
    }

    *slot = path;

    // The slot is filled before this call because trv_add_path may point it at an equal path
    // registered earlier.
    if (trv_add_path(cf, slot) == TRV_ERROR) {
        return TRV_CONF_ERROR;
    }

    return TRV_CONF_OK;
}

// Settles a path after parsing: one set at this level wins, then the one inherited from prev, then
// the default in init. An inherited path is shared by pointer and is not registered a second time.
char *
trv_conf_merge_path_value(trv_conf_t *cf, trv_path_t **path, trv_path_t *prev,
                          trv_path_init_t *init)
{
    trv_uint_t i;

    if (*path) {
        return TRV_CONF_OK;
    }

    if (prev) {
        *path = prev;
        return TRV_CONF_OK;
    }

    *path = trv_pcalloc_type<trv_path_t>(cf->pool);
    // The zeroed record leaves conf_file null, which is how trv_add_path tells a default path from
    // a declared one.
    if (*path == NULL) {
        return TRV_CONF_ERROR;
    }

    (*path)->name = init->name;

    if (trv_conf_full_name(cf->cycle, &(*path)->name, 0) != TRV_OK) {
        return TRV_CONF_ERROR;
    }

    // Default widths are taken as they are, without the digit limit applied to configured ones, so
    // an init table has to keep to that limit itself.
    for (i = 0; i < TRV_MAX_PATH_LEVEL; i++) {
        if (init->level[i] == 0) {
            break;
        }

        (*path)->level[i] = init->level[i];
        (*path)->len += init->level[i] + 1;
    }

    if (trv_add_path(cf, path) != TRV_OK) {
        return TRV_CONF_ERROR;
    }

    return TRV_CONF_OK;
}

// Keeps one record per name in cycle->paths. When the name is there already with the same data and
// levels, the slot is redirected to the first record and the new one is simply left to its pool; a
// mismatch is a configuration error. Names are compared byte for byte.
trv_int_t
trv_add_path(trv_conf_t *cf, trv_path_t **slot)
{
    trv_uint_t i, n;
    trv_path_t *path, **p;

    path = *slot;

    p = (trv_path_t **) cf->cycle->paths.elts;

    for (i = 0; i < cf->cycle->paths.nelts; i++) {
        if (p[i]->name.len != path->name.len ||
            trv_memcmp(p[i]->name.data, path->name.data, path->name.len) != 0) {
            continue;
        }

        // Users of one directory must agree on data, since after merging they share a single
        // record.
        if (p[i]->data != path->data) {
            if (p[i]->conf_file) {
                trv_conf_log_error(TRV_LOG_EMERG, cf, 0,
                                   "the same path name \"%V\" "
                                   "used in %s:%ui and",
                                   &p[i]->name, p[i]->conf_file, p[i]->line);

            } else {
                trv_conf_log_error(TRV_LOG_EMERG, cf, 0,
                                   "the same path name \"%V\" "
                                   "used by a default path and",
                                   &p[i]->name);
            }

            return TRV_ERROR;
        }

        // Levels must agree as well, or two users would look for the same file in different
        // subdirectories. Which message is logged depends on how many of the two records were
        // declared in a configuration file.
        for (n = 0; n < TRV_MAX_PATH_LEVEL; n++) {
            if (p[i]->level[n] != path->level[n]) {

                if (path->conf_file && p[i]->conf_file) {
                    trv_conf_log_error(TRV_LOG_EMERG, cf, 0,
                                       "the same path name \"%V\" in %s:%ui "
                                       "has the different levels than",
                                       &p[i]->name, p[i]->conf_file,
                                       p[i]->line);
                    return TRV_ERROR;
                }

                if (path->conf_file || p[i]->conf_file) {
                    /* the place named is the one that was declared */
                    trv_conf_log_error(
                        TRV_LOG_EMERG, cf, 0,
                        "the path name \"%V\" in %s:%ui has "
                        "the same name as default path, but "
                        "the different levels, you need to "
                        "define default path in http section",
                        &p[i]->name,
                        p[i]->conf_file ? p[i]->conf_file : path->conf_file,
                        p[i]->conf_file ? p[i]->line : path->line);
                    return TRV_ERROR;
                }

                trv_conf_log_error(TRV_LOG_EMERG, cf, 0,
                                   "the default path name \"%V\" has "
                                   "the same name as another default path, "
                                   "but the different levels, you need to "
                                   "redefine one of them in http section",
                                   &p[i]->name);
                return TRV_ERROR;
            }

            // Both lists end here, as the two values were just found equal, so what lies beyond
            // the end mark is not compared.
            if (p[i]->level[n] == 0) {
                break;
            }
        }

        *slot = p[i];

        return TRV_OK;
    }

    p = (trv_path_t **) trv_array_push(&cf->cycle->paths);
    if (p == NULL) {
        return TRV_ERROR;
    }

    *p = path;

    return TRV_OK;
}

// Creates the registered directories themselves; their level subdirectories wait until a temporary
// file needs them. It stops at the first real error, and directories already made stay.
trv_int_t
trv_create_paths(trv_cycle_t *cycle)
{
    trv_err_t err;
    trv_uint_t i;
    trv_path_t **path;

    path = (trv_path_t **) cycle->paths.elts;

    for (i = 0; i < cycle->paths.nelts; i++) {

        if (trv_create_dir(path[i]->name.data, 0700) != TRV_FILE_ERROR) {
            continue;
        }

        err = trv_errno;

        if (err != ERROR_ALREADY_EXISTS) {
            trv_log_error(TRV_LOG_EMERG, cycle->log, err,
                          trv_create_dir_n " \"%s\" failed",
                          path[i]->name.data);
            return TRV_ERROR;
        }
    }

    return TRV_OK;
}

// Moves src onto to, replacing an existing target. Each failure code chooses the next attempt: a
// missing directory is created when ext allows it, an existing target is replaced, another volume
// leads to a copy. On the way out with an error, src is deleted if ext->delete_file is set, except
// when only the delete after a finished copy fails.
trv_int_t
trv_ext_rename_file(trv_str_t *src, trv_str_t *to, trv_ext_rename_file_t *ext)
{
    trv_err_t err;

    // A time of -1 leaves the file's time alone. Otherwise it is set before the move, so the
    // target never appears with the wrong time.
    if (ext->time != -1) {
        if (trv_set_file_time(src->data, ext->fd, ext->time) != TRV_OK) {
            trv_log_error(TRV_LOG_CRIT, ext->log, trv_errno,
                          trv_set_file_time_n " \"%s\" failed", src->data);
            // A zero error tells trv_ext_rename_failed that the cause is already logged and only
            // the source remains to be dealt with.
            trv_ext_rename_failed(src, to, ext, 0);
            return TRV_ERROR;
        }
    }

    if (trv_rename_file(src->data, to->data) != TRV_FILE_ERROR) {
        return TRV_OK;
    }

    err = trv_errno;

    if (err == ERROR_PATH_NOT_FOUND) {

        if (!ext->create_path) {
            trv_ext_rename_failed(src, to, ext, err);
            return TRV_ERROR;
        }

        err = trv_create_full_path(to->data, trv_dir_access(ext->path_access));

        if (err) {
            trv_log_error(TRV_LOG_CRIT, ext->log, err,
                          trv_create_dir_n " \"%s\" failed", to->data);
            trv_ext_rename_failed(src, to, ext, 0);
            return TRV_ERROR;
        }

        if (trv_rename_file(src->data, to->data) != TRV_FILE_ERROR) {
            return TRV_OK;
        }

        // The second rename can fail for a different reason, so its error goes on to the checks
        // below just as the first one would.
        err = trv_errno;
    }

    if (err == ERROR_ALREADY_EXISTS || err == ERROR_FILE_EXISTS) {
        // The result replaces err, so a replacement that finds the files on different volumes
        // still reaches the copy below.
        err = trv_win32_rename_file(src, to, ext->log);

        if (err == 0) {
            return TRV_OK;
        }
    }

    if (err == ERROR_NOT_SAME_DEVICE) {
        return trv_ext_copy_file(src, to, ext);
    }

    trv_ext_rename_failed(src, to, ext, err);

    return TRV_ERROR;
}

/* deletes the source when asked, logs a non-zero error of the move */
static void
trv_ext_rename_failed(trv_str_t *src, trv_str_t *to, trv_ext_rename_file_t *ext,
                      trv_err_t err)
{
    if (ext->delete_file) {
        if (trv_delete_file(src->data) == TRV_FILE_ERROR) {
            trv_log_error(TRV_LOG_CRIT, ext->log, trv_errno,
                          trv_delete_file_n " \"%s\" failed", src->data);
        }
    }

    // The caller passes the error in because the delete above may have changed the thread's last
    // error.
    if (err) {
        trv_log_error(TRV_LOG_CRIT, ext->log, err,
                      trv_rename_file_n " \"%s\" to \"%s\" failed", src->data,
                      to->data);
    }
}

/*
 * Across volumes: copy beside the target, move the copy onto the target
 * (one volume now), then delete the source.
 */
static trv_int_t
trv_ext_copy_file(trv_str_t *src, trv_str_t *to, trv_ext_rename_file_t *ext)
{
    trv_copy_file_t cf;

    // A size of -1 and a buf_size of 0 make trv_copy_file take the size from the source and use
    // its default buffer. A zero access or a time of -1 in ext is likewise filled in from the
    // source.
    cf.size = -1;
    cf.buf_size = 0;
    cf.access = ext->access;
    cf.time = ext->time;
    cf.log = ext->log;

    if (trv_copy_file_into(src, to, &cf) != TRV_OK) {
        trv_ext_rename_failed(src, to, ext, 0);
        return TRV_ERROR;
    }

    // The source goes whatever ext->delete_file says, since this is the second half of a move. The
    // target is complete by now, so TRV_ERROR from here does not mean that it is missing.
    if (trv_delete_file(src->data) == TRV_FILE_ERROR) {
        trv_log_error(TRV_LOG_CRIT, ext->log, trv_errno,
                      trv_delete_file_n " \"%s\" failed", src->data);
        return TRV_ERROR;
    }

    return TRV_OK;
}

/*
 * Copies into a file beside the target and moves the whole copy onto it, so
 * that a copy that fails half-way (a full disk) leaves the target as it was
 * and no half-made file behind.
 */
trv_int_t
trv_copy_file_into(trv_str_t *src, trv_str_t *to, trv_copy_file_t *cf)
{
    u_char *name;
    trv_err_t err;
    trv_int_t rc;
    trv_str_t copy;

    // Room for the target's name, a dot, the ten digits and the null: a 6-byte target takes 18
    // bytes, 17 of them counted in copy.len.
    name =
        (u_char *) trv_alloc(to->len + 1 + TRV_TEMP_NUMBER_LEN + 1, cf->log);
    if (name == NULL) {
        return TRV_ERROR;
    }

    /*
     * A target the move would refuse (a device or stream name) is refused
     * before the copy is made: beside it, under the same spelling, the copy
     * could be the device itself, and no checked delete could remove it.
     */
    if (trv_file_name_usable(to->data) != 1) {
        trv_log_error(TRV_LOG_CRIT, cf->log, trv_errno,
                      trv_rename_file_n " \"%s\" to \"%s\" failed",
                      src->data, to->data);
        trv_free(name);
        return TRV_ERROR;
    }

    (void) trv_sprintf(name, "%*s.%010uD%Z", to->len, to->data,
                       (uint32_t) trv_next_temp_number(0));

    copy.data = name;
    copy.len = to->len + 1 + TRV_TEMP_NUMBER_LEN;

    rc = trv_copy_file(src->data, name, cf);

    // The plain rename comes first and serves when there is no target yet; the copy is already
    // whole, so the target is never seen half written.
    if (rc == TRV_OK && trv_rename_file(name, to->data) == TRV_FILE_ERROR) {
        err = trv_errno;

        /* the target is still there: replace it */

        if (err == ERROR_ALREADY_EXISTS || err == ERROR_FILE_EXISTS) {
            err = trv_win32_rename_file(&copy, to, cf->log);
        }

        if (err) {
            trv_log_error(TRV_LOG_CRIT, cf->log, err,
                          trv_rename_file_n " \"%s\" to \"%s\" failed", name,
                          to->data);
            rc = TRV_ERROR;
        }
    }

    if (rc != TRV_OK) {
        /* no half-made copy is left beside the target */

        if (trv_delete_file(name) == TRV_FILE_ERROR) {
            err = trv_errno;

            // trv_copy_file may fail before it creates anything, for instance when the source
            // cannot be opened, so a missing copy is no error here.
            if (err != ERROR_FILE_NOT_FOUND) {
                trv_log_error(TRV_LOG_CRIT, cf->log, err,
                              trv_delete_file_n " \"%s\" failed", name);
            }
        }
    }

    trv_free(name);

    return rc;
}

// Copies exactly size bytes and gives the result the chosen access and time. Fields of cf left at
// -1, or 0 for access, are read from the source. An existing target is truncated, and on failure
// it stays as far as it was written; trv_copy_file_into is the one that removes it.
trv_int_t
trv_copy_file(u_char *from, u_char *to, trv_copy_file_t *cf)
{
    // The variables are declared without initial values at the top because C++ does not let a goto
    // jump over an initialised declaration.
    char *buf;
    time_t time;
    size_t len, bsize;
    ssize_t n;
    trv_fd_t fd, nfd;
    trv_int_t rc;
    trv_off_t size;
    trv_uint_t access;
    trv_file_info_t fi;

    // These values let the code at failed run from any jump: it releases only what was really
    // opened or allocated, and rc stays TRV_ERROR until the last step has succeeded.
    rc = TRV_ERROR;
    buf = NULL;
    nfd = TRV_INVALID_FILE;

    fd = trv_open_file(from, TRV_FILE_RDONLY, TRV_FILE_OPEN, 0);

    if (fd == TRV_INVALID_FILE) {
        trv_log_error(TRV_LOG_CRIT, cf->log, trv_errno,
                      trv_open_file_n " \"%s\" failed", from);
        goto failed;
    }

    // The source is asked for its attributes only if at least one of the three is missing.
    if (cf->size != -1 && cf->access != 0 && cf->time != -1) {
        size = cf->size;
        access = cf->access;
        time = cf->time;

    } else {
        if (trv_fd_info(fd, &fi) == TRV_FILE_ERROR) {
            trv_log_error(TRV_LOG_ALERT, cf->log, trv_errno,
                          trv_fd_info_n " \"%s\" failed", from);
            goto failed;
        }

        size = (cf->size != -1) ? cf->size : trv_file_size(&fi);
        access = cf->access ? cf->access : trv_file_access(&fi);
        time = (cf->time != -1) ? cf->time : trv_file_mtime(&fi);
    }

    bsize = cf->buf_size ? cf->buf_size : 65536;

    // A small file needs no full buffer. For 150000 bytes the buffer stays at 65536 and the loop
    // copies 65536, 65536 and 18928 bytes.
    if ((trv_off_t) bsize > size) {
        bsize = (size_t) size;
    }

    /* an empty source still gets a buffer to hand out */

    buf = (char *) trv_alloc(bsize ? bsize : 1, cf->log);
    if (buf == NULL) {
        goto failed;
    }

    nfd = trv_open_file(to, TRV_FILE_WRONLY, TRV_FILE_TRUNCATE, access);

    if (nfd == TRV_INVALID_FILE) {
        trv_log_error(TRV_LOG_CRIT, cf->log, trv_errno,
                      trv_open_file_n " \"%s\" failed", to);
        goto failed;
    }

    while (size > 0) {

        len = ((trv_off_t) bsize > size) ? (size_t) size : bsize;

        n = trv_read_fd(fd, buf, len);

        if (n == -1) {
            trv_log_error(TRV_LOG_ALERT, cf->log, trv_errno,
                          trv_read_fd_n " \"%s\" failed", from);
            goto failed;
        }

        // A short read means the source holds less than the expected size, so the copy is given
        // up. Bytes added to the source after its size was taken are not copied.
        if ((size_t) n != len) {
            trv_log_error(TRV_LOG_ALERT, cf->log, 0,
                          trv_read_fd_n " has read only %z of %O from %s", n,
                          (trv_off_t) len, from);
            goto failed;
        }

        n = trv_write_fd(nfd, buf, len);

        if (n == -1) {
            trv_log_error(TRV_LOG_ALERT, cf->log, trv_errno,
                          trv_write_fd_n " \"%s\" failed", to);
            goto failed;
        }

        if ((size_t) n != len) {
            trv_log_error(TRV_LOG_ALERT, cf->log, 0,
                          trv_write_fd_n " has written only %z of %O to %s", n,
                          (trv_off_t) len, to);
            goto failed;
        }

        size -= n;
    }

    // The time is set after the last write, as writing would move it again.
    if (trv_set_file_time(to, nfd, time) != TRV_OK) {
        trv_log_error(TRV_LOG_ALERT, cf->log, trv_errno,
                      trv_set_file_time_n " \"%s\" failed", to);
        goto failed;
    }

    rc = TRV_OK;

failed:

    // Success falls through to here too, so both ways close the files; a failed close is logged
    // and leaves rc as it is.
    if (nfd != TRV_INVALID_FILE) {
        if (trv_close_file(nfd) == TRV_FILE_ERROR) {
            trv_log_error(TRV_LOG_ALERT, cf->log, trv_errno,
                          trv_close_file_n " \"%s\" failed", to);
        }
    }

    if (fd != TRV_INVALID_FILE) {
        if (trv_close_file(fd) == TRV_FILE_ERROR) {
            trv_log_error(TRV_LOG_ALERT, cf->log, trv_errno,
                          trv_close_file_n " \"%s\" failed", from);
        }
    }

    if (buf) {
        trv_free(buf);
    }

    return rc;
}

/*
 * Walks a directory tree depth first.  Only TRV_ABORT, from a handler or a
 * nested walk, stops it; the other results of handlers are advice.  Links
 * are never followed: they go to the special handler.
 */
trv_int_t
trv_walk_tree(trv_tree_ctx_t *ctx, trv_str_t *tree)
{
    void *data, *prev;
    u_char *p, *name;
    size_t len;
    trv_int_t rc;
    trv_err_t err;
    trv_str_t file, buf;
    trv_dir_t dir;

    buf.len = 0;
    buf.data = NULL;

    if (trv_open_dir(tree, &dir) == TRV_ERROR) {
        trv_log_error(TRV_LOG_CRIT, ctx->log, trv_errno,
                      trv_open_dir_n " \"%s\" failed", tree->data);
        return TRV_ERROR;
    }

    // Each directory can have a data block of its own, of ctx->alloc bytes. init_handler gets the
    // new block and the parent's, handlers find the current one in ctx->data, and the parent's
    // pointer is put back at the end.
    prev = ctx->data;

    if (ctx->alloc) {
        data = trv_alloc(ctx->alloc, ctx->log);
        if (data == NULL) {
            goto failed;
        }

        if (ctx->init_handler && ctx->init_handler(data, prev) == TRV_ABORT) {
            goto failed;
        }

        ctx->data = data;

    } else {
        data = NULL;
    }

    for (;;) {

        // The last error is cleared first, so a code left by a handler cannot be taken for the
        // result of this read.
        trv_set_errno(0);

        if (trv_read_dir(&dir) == TRV_ERROR) {
            err = trv_errno;

            if (err == ERROR_NO_MORE_FILES) {
                rc = TRV_OK;

            } else {
                trv_log_error(TRV_LOG_CRIT, ctx->log, err,
                              trv_read_dir_n " \"%s\" failed", tree->data);
                rc = TRV_ERROR;
            }

            goto done;
        }

        len = trv_de_namelen(&dir);
        name = trv_de_name(&dir);

        // "." and ".." must be skipped, or the walk would enter the same directory again or climb
        // out of the tree.
        if (len == 1 && name[0] == '.') {
            continue;
        }

        if (len == 2 && name[0] == '.' && name[1] == '.') {
            continue;
        }

        file.len = tree->len + 1 + len;

        // The buffer only grows and is reused between entries; buf.len is its capacity without the
        // null. For the tree "C:/t", "ab" needs 7, and a following "a" needs 6 and fits.
        if (file.len > buf.len) {

            if (buf.len) {
                trv_free(buf.data);
            }

            buf.len = tree->len + 1 + len;

            buf.data = (u_char *) trv_alloc(buf.len + 1, ctx->log);
            if (buf.data == NULL) {
                // A zero length marks that no buffer is held, so the cleanup below does not free
                // it.
                buf.len = 0;
                goto failed;
            }
        }

        p = trv_cpymem(buf.data, tree->data, tree->len);
        *p++ = '/';
        p = trv_cpymem(p, name, len);
        *p = '\0';

        // file borrows this buffer, which the next entry overwrites, so a handler that wants to
        // keep the name must copy it. A nested walk has its own buffer and leaves this one alone.
        file.data = buf.data;

        /*
         * A symbolic link or a junction is an entry of its own, whatever it
         * points to: following one would work on another tree, one outside
         * this tree as well, or go round in circles.
         */
        if (dir.finddata.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
            ctx->size = trv_de_size(&dir);
            ctx->fs_size = trv_de_fs_size(&dir);
            ctx->access = trv_de_access(&dir);
            ctx->mtime = trv_de_mtime(&dir);

            if (ctx->spec_handler &&
                ctx->spec_handler(ctx, &file) == TRV_ABORT) {
                goto failed;
            }

            continue;
        }

        if (trv_de_is_dir(&dir)) {

            ctx->access = trv_de_access(&dir);
            ctx->mtime = trv_de_mtime(&dir);

            rc = ctx->pre_tree_handler ? ctx->pre_tree_handler(ctx, &file)
                                       : TRV_OK;

            if (rc == TRV_ABORT) {
                goto failed;
            }

            // TRV_DECLINED from the handler skips the directory whole: it is not entered and
            // post_tree_handler is not called for it.
            if (rc == TRV_DECLINED) {
                continue;
            }

            // A nested walk that could not open or read its directory returns TRV_ERROR, which
            // does not stop this one; post_tree_handler still runs.
            if (trv_walk_tree(ctx, &file) == TRV_ABORT) {
                goto failed;
            }

            // The nested walk has overwritten these fields with values of its own entries, so they
            // are set again from dir, which still stands at this directory.
            ctx->access = trv_de_access(&dir);
            ctx->mtime = trv_de_mtime(&dir);

            if (ctx->post_tree_handler &&
                ctx->post_tree_handler(ctx, &file) == TRV_ABORT) {
                goto failed;
            }

        } else {
            ctx->size = trv_de_size(&dir);
            ctx->fs_size = trv_de_fs_size(&dir);
            ctx->access = trv_de_access(&dir);
            ctx->mtime = trv_de_mtime(&dir);

            if (ctx->file_handler &&
                ctx->file_handler(ctx, &file) == TRV_ABORT) {
                goto failed;
            }
        }
    }

failed:

    // Every jump to failed ends as TRV_ABORT, running out of memory included, so the walks above
    // stop as well. The normal end of a directory jumps past this line with its own rc.
    rc = TRV_ABORT;

done:

    if (buf.len) {
        trv_free(buf.data);
    }

    if (data) {
        trv_free(data);
        ctx->data = prev;
    }

    if (trv_close_dir(&dir) == TRV_ERROR) {
        trv_log_error(TRV_LOG_CRIT, ctx->log, trv_errno,
                      trv_close_dir_n " \"%s\" failed", tree->data);
    }

    return rc;
}
