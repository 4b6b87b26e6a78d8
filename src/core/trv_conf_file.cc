/*
 * Works by recursion: trv_conf_parse loops over trv_conf_read_token, which leaves the words of one
 * directive in cf->args, and trv_conf_handler finds the matching command and calls its set
 * function. An include, or a block's set function, comes back into trv_conf_parse, so
 * cf->conf_file and the static nesting counters must be put back when a level ends. The set slots
 * at the end turn those words into one field of a module's configuration, found by the command's
 * offset. A result of TRV_CONF_ERROR means the reason is already logged, while another string is
 * the reason itself, logged by the caller.
 */
#include "trv_config.h"
#include "trv_core.h"

/*
 * The configuration parser: reads a file, a block body or the "-g" text,
 * splits it into words and hands every directive to the command of the
 * module that declares it.  Also the standard directive slots and the open
 * files of a cycle.
 */

static trv_int_t trv_conf_add_dump(trv_conf_t *cf, trv_str_t *filename);

/* the handle of a file parsed from the bytes a worker was handed */
static u_char trv_conf_held_file;
// The address of a static byte serves as a handle distinct from TRV_INVALID_FILE, so a held file
// is treated as a named file, with blocks and line numbers, and not as command line text. It must
// not be passed to the system, which is why trv_conf_parse tests held before it closes fd.
#define TRV_CONF_HELD_FILE ((trv_fd_t) &trv_conf_held_file)
static trv_int_t trv_conf_handler(trv_conf_t *cf, trv_int_t last);
static trv_int_t trv_conf_read_token(trv_conf_t *cf);

extern "C" {

// The null command ends the table: trv_conf_handler stops at the first name of zero length.
static trv_command_t trv_conf_commands[] = {

    {trv_string("include"), TRV_ANY_CONF | TRV_CONF_TAKE1, trv_conf_include, 0,
     0, NULL},

    trv_null_command};

// The module type TRV_CONF_MODULE lets these directives match whatever cf->module_type is, which
// is what makes "include" usable inside the blocks of other modules.
trv_module_t trv_conf_module = {TRV_MODULE_V1,
                                NULL,                 /* module context */
                                trv_conf_commands,    /* module directives */
                                TRV_CONF_MODULE,      /* module type */
                                NULL,                 /* init master */
                                NULL,                 /* init module */
                                NULL,                 /* init process */
                                NULL,                 /* init thread */
                                NULL,                 /* exit thread */
                                trv_conf_flush_files, /* exit process */
                                NULL,                 /* exit master */
                                TRV_MODULE_V1_PADDING};
}

/* bit n-1 allows n words, the directive name included */
static constexpr trv_uint_t argument_number[TRV_CONF_MAX_ARGS] = {
    TRV_CONF_NOARGS, TRV_CONF_TAKE1, TRV_CONF_TAKE2, TRV_CONF_TAKE3,
    TRV_CONF_TAKE4,  TRV_CONF_TAKE5, TRV_CONF_TAKE6, TRV_CONF_TAKE7};

// trv_conf_handler indexes the table with the word count less one, so the bit of the last entry
// has to sit at that same position. Adding a larger TAKE flag means extending the table and the
// limit together.
static_assert(TRV_CONF_TAKE7 == 1u << (TRV_CONF_MAX_ARGS - 1),
              "argument bits follow the word count");

/*
 * The files being read, outermost first.  An include of one of them would
 * read it again without end, and so would a long enough chain of distinct
 * files: each level holds a descriptor, a read buffer and stack frames.
 * Reading configuration is single-threaded, one cycle at a time.
 */
#define TRV_CONF_MAX_NESTING 64

// One level of the stack of open files. The file pointer refers to a local of the trv_conf_parse
// call that reads the file, so the entry must be dropped before that call returns.
typedef struct {
    trv_conf_file_t *file;
    // Nonzero when file.info holds a real identity, zero when the file can be compared by name
    // only.
    trv_uint_t have_info;
} trv_conf_reading_t;

// Entries 0 to trv_conf_nreading - 1 are in use. trv_conf_parse refuses a file when the count
// reaches the array size, before it writes a new entry.
static trv_conf_reading_t trv_conf_reading[TRV_CONF_MAX_NESTING];
static trv_uint_t trv_conf_nreading;

/*
 * Every block body and included file read is a level of recursion through
 * the parser and the directive handlers, each taking a few kilobytes of the
 * stack: levels beyond this many are refused, well within the smallest
 * stack a configuration is read on.
 */
#define TRV_CONF_MAX_DEPTH 100

// Counts open files and open blocks together, while trv_conf_nreading counts files alone. Three
// nested blocks inside one file give a depth of 4 and one file being read.
static trv_uint_t trv_conf_depth;

/* whether the file (by identity, or by name when that is unknown) is open */
static trv_uint_t
trv_conf_is_reading(trv_str_t *name, trv_file_info_t *info, trv_uint_t have)
{
    trv_uint_t i;
    trv_conf_file_t *f;

    // The whole stack is searched, not just the innermost file, so a cycle through several files
    // is found too: a includes b, and b includes a.
    for (i = 0; i < trv_conf_nreading; i++) {
        f = trv_conf_reading[i].file;

        // Volume serial number and file index together identify a file, so the same file reached
        // under two different names is still recognised.
        if (have && trv_conf_reading[i].have_info) {
            if (info->dwVolumeSerialNumber ==
                    f->file.info.dwVolumeSerialNumber &&
                trv_file_uniq(info) == trv_file_uniq(&f->file.info)) {
                return 1;
            }

            // With both identities known and different, the names are not consulted.
            continue;
        }

        // The lengths are compared first, so trv_memcmp stays within both names.
        if (name->len == f->file.name.len &&
            trv_memcmp(name->data, f->file.name.data, name->len) == 0) {
            return 1;
        }
    }

    return 0;
}

// Parses the "-g" text held in cycle->conf_param by presenting it as a file whose content is
// already in memory. Empty text is a success and leaves cf untouched. Both the file and the buffer
// live on this stack frame, so cf->conf_file is cleared before returning.
char *
trv_conf_param(trv_conf_t *cf)
{
    char *rv;
    trv_str_t *param;
    trv_buf_t b;
    trv_conf_file_t conf_file;

    param = &cf->cycle->conf_param;

    if (param->len == 0) {
        return TRV_CONF_OK;
    }

    // The zeroed structure gives a file size of 0 and an offset of 0, so trv_conf_read_token
    // reports the end once the buffer is used up and does not try to read.
    trv_memzero(&conf_file, sizeof(trv_conf_file_t));
    trv_memzero(&b, sizeof(trv_buf_t));

    /* the whole text is one buffer of a "file" that has no handle */

    b.start = param->data;
    b.pos = param->data;
    b.last = param->data + param->len;
    b.end = b.last;
    b.temporary = 1;

    // The invalid handle is the mark of command line text: trv_conf_parse picks parse_param by it,
    // and trv_conf_log_error writes "in command line" in place of a name and line.
    conf_file.file.fd = TRV_INVALID_FILE;
    conf_file.file.name.data = NULL;
    conf_file.line = 0;

    cf->conf_file = &conf_file;
    cf->conf_file->buffer = &b;

    rv = trv_conf_parse(cf, NULL);

    // Messages logged after this point carry no position, as trv_conf_log_error checks for NULL.
    cf->conf_file = NULL;

    return rv;
}

// Prepares a buffer in the cycle's pool that will receive the text of the file as it is read. It
// only allocates and registers: trv_conf_read_token does the copying through conf_file->dump. It
// must therefore run after conf_file and its info are set and before the first token is read.
static trv_int_t
trv_conf_add_dump(trv_conf_t *cf, trv_str_t *filename)
{
    off_t size;
    u_char *p;
    uint32_t hash;
    trv_buf_t *buf;
    trv_str_node_t *sn;
    trv_conf_dump_t *cd;
    trv_cycle_t *cycle;

    cycle = cf->cycle;

    // The hash is the key of the tree and the lookup also takes the name, so the node inserted
    // below must carry both.
    hash = trv_crc32_short(filename->data, filename->len);

    sn = trv_str_rbtree_lookup(&cycle->config_dump_rbtree, filename, hash);

    if (sn) {
        /* a file included again is saved once */
        cf->conf_file->dump = NULL;
        return TRV_OK;
    }

    p = trv_pstrdup(cycle->pool, filename);
    if (p == NULL) {
        return TRV_ERROR;
    }

    cd = (trv_conf_dump_t *) trv_array_push(&cycle->config_dump);
    if (cd == NULL) {
        return TRV_ERROR;
    }

    size = trv_file_size(&cf->conf_file->file.info);

    buf = trv_pcalloc_type<trv_buf_t>(cycle->pool);
    if (buf == NULL) {
        return TRV_ERROR;
    }

    // An empty file still asks for one byte, so the request is never for zero bytes. The end is
    // set from the real size, which leaves the buffer with no room in that case.
    buf->start = (u_char *) trv_pnalloc(cycle->pool, size ? size : 1);
    if (buf->start == NULL) {
        return TRV_ERROR;
    }

    buf->pos = buf->start;
    buf->last = buf->start;
    buf->end = buf->start + size;
    buf->temporary = 1;

    cd->name.data = p;
    cd->name.len = filename->len;
    cd->buffer = buf;

    // From here on each read of this file is appended to buf. The cycle's array entry points to
    // the same buffer, so it sees the text grow.
    cf->conf_file->dump = buf;

    sn = trv_pcalloc_type<trv_str_node_t>(cycle->pool);
    if (sn == NULL) {
        return TRV_ERROR;
    }

    sn->node.key = hash;
    sn->str = cd->name;

    trv_rbtree_insert(&cycle->config_dump_rbtree, &sn->node);

    return TRV_OK;
}

// Parses one level and returns at its end. With a file name it opens and reads that file; without
// one it continues in the current cf->conf_file, either as the body of a block just opened or as
// the "-g" text. The caller's cf->conf_file is restored after a file, on success and on failure
// alike.
char *
trv_conf_parse(trv_conf_t *cf, trv_str_t *filename)
{
    char *rv;
    trv_fd_t fd;
    trv_int_t rc;
    trv_buf_t buf;
    trv_str_t *held;
    trv_uint_t have_info;
    trv_file_info_t info;
    trv_conf_file_t *prev, conf_file;
    enum { parse_file = 0, parse_block, parse_param } type;

    fd = TRV_INVALID_FILE;
    prev = NULL;
    held = NULL;

    if (filename) {

        // The two limits are tested before anything is opened or counted, so these failures return
        // directly. Going to the cleanup code would undo counters that were not yet raised.
        if (trv_conf_nreading == TRV_CONF_MAX_NESTING) {
            trv_conf_log_error(TRV_LOG_EMERG, cf, 0,
                               "include of \"%s\" nested too deeply, "
                               "more than %d files",
                               filename->data, TRV_CONF_MAX_NESTING);
            return TRV_CONF_ERROR;
        }

        if (trv_conf_depth == TRV_CONF_MAX_DEPTH) {
            trv_conf_log_error(TRV_LOG_EMERG, cf, 0,
                               "include of \"%s\" nested too deeply, "
                               "more than %d levels of blocks and files",
                               filename->data, TRV_CONF_MAX_DEPTH);
            return TRV_CONF_ERROR;
        }

        /* a worker parses the bytes its master's cycle was built from */

        held = trv_conf_snapshot_find(filename);

        /* open configuration file */

        fd = held ? TRV_CONF_HELD_FILE
                  : trv_open_file(filename->data, TRV_FILE_RDONLY,
                                  TRV_FILE_OPEN, 0);

        if (fd == TRV_INVALID_FILE) {
            trv_conf_log_error(TRV_LOG_EMERG, cf, trv_errno,
                               trv_open_file_n " \"%s\" failed",
                               filename->data);
            return TRV_CONF_ERROR;
        }

        trv_memzero(&info, sizeof(trv_file_info_t));
        have_info = 1;

        if (held) {
            /* a held file is known by its name alone */
            have_info = 0;
            // The length is split into the two halves that a Windows file information structure
            // uses, so that trv_file_size works for a held file as for one on disk.
            info.nFileSizeLow = (DWORD) ((uint64_t) held->len & 0xffffffff);
            info.nFileSizeHigh = (DWORD) ((uint64_t) held->len >> 32);

        } else if (trv_fd_info(fd, &info) == TRV_FILE_ERROR) {
            trv_log_error(TRV_LOG_EMERG, cf->log, trv_errno,
                          trv_fd_info_n " \"%s\" failed", filename->data);
            have_info = 0;
        }

        // Still before the counters are raised and cf->conf_file is replaced: the message names
        // the place of the include, and only the handle needs closing.
        if (trv_conf_is_reading(filename, &info, have_info)) {
            trv_conf_log_error(TRV_LOG_EMERG, cf, 0,
                               "recursive include of \"%s\"", filename->data);
            if (!held) {
                (void) trv_close_file(fd);
            }
            return TRV_CONF_ERROR;
        }

        // The outer file keeps its buffer position and line number in its own structure, so
        // restoring this pointer is enough to resume it after the include.
        prev = cf->conf_file;

        trv_memzero(&conf_file, sizeof(trv_conf_file_t));
        cf->conf_file = &conf_file;
        cf->conf_file->file.info = info;

        // The entry is pushed once conf_file is in place, and both counters rise together. From
        // here on every failure must leave through the cleanup at the end.
        trv_conf_reading[trv_conf_nreading].file = &conf_file;
        trv_conf_reading[trv_conf_nreading].have_info = have_info;
        trv_conf_nreading++;
        trv_conf_depth++;

        trv_memzero(&buf, sizeof(trv_buf_t));
        cf->conf_file->buffer = &buf;

        cf->conf_file->file.fd = fd;
        cf->conf_file->file.name.len = filename->len;
        cf->conf_file->file.name.data = filename->data;
        cf->conf_file->file.offset = 0;
        cf->conf_file->file.log = cf->log;
        cf->conf_file->line = 1;

        type = parse_file;

        // The extra byte keeps the request above zero for an empty file. The buffer is a private
        // copy, so the cleanup can free it in the same way as a read buffer.
        if (held) {
            /* the whole file is in the buffer: nothing is read */
            buf.start = (u_char *) trv_alloc(held->len + 1, cf->log);
            if (buf.start == NULL) {
                goto failed;
            }

            buf.pos = buf.start;
            buf.last = trv_cpymem(buf.start, held->data, held->len);
            buf.end = buf.last;
            buf.temporary = 1;

            // An offset equal to the file size tells trv_conf_read_token that nothing is left to
            // read after this buffer.
            cf->conf_file->file.offset = held->len;

        } else {
            buf.start = (u_char *) trv_alloc(TRV_CONF_BUFFER, cf->log);
            if (buf.start == NULL) {
                goto failed;
            }

            buf.pos = buf.start;
            buf.last = buf.start;
            buf.end = buf.last + TRV_CONF_BUFFER;
            buf.temporary = 1;
        }

        // A dump is needed for printing the configuration or for keeping a snapshot of it. This
        // comes before the loop so that the first read already finds the dump buffer.
        if ((trv_dump_config || trv_conf_snapshot_wanted()) &&
            trv_conf_add_dump(cf, filename) != TRV_OK) {
            goto failed;
        }

    } else if (cf->conf_file->file.fd != TRV_INVALID_FILE) {

        // A block opens no file, so only the shared depth is checked and raised here.
        if (trv_conf_depth == TRV_CONF_MAX_DEPTH) {
            trv_conf_log_error(TRV_LOG_EMERG, cf, 0,
                               "blocks nested too deeply, "
                               "more than %d levels of blocks and files",
                               TRV_CONF_MAX_DEPTH);
            return TRV_CONF_ERROR;
        }

        trv_conf_depth++;

        type = parse_block;

    } else {
        // The "-g" text adds no level, and the cleanup must not lower the depth for it.
        type = parse_param;
    }

    for (;;) {
        rc = trv_conf_read_token(cf);

        /*
         * a directive ended by ";" (TRV_OK) or by "{" (TRV_CONF_BLOCK_START),
         * a "}" (TRV_CONF_BLOCK_DONE), the end of the input
         * (TRV_CONF_FILE_DONE), or a failure already logged (TRV_ERROR)
         */

        if (rc == TRV_ERROR) {
            // rc already holds TRV_ERROR, so the jump skips the label that would set it.
            goto done;
        }

        // A "}" ends a block body only. In a file at its top level there is no open block to
        // close, and in "-g" text blocks are refused.
        if (rc == TRV_CONF_BLOCK_DONE) {

            if (type != parse_block) {
                trv_conf_log_error(TRV_LOG_EMERG, cf, 0, "unexpected \"}\"");
                goto failed;
            }

            goto done;
        }

        // The end of input is the normal end of a file or of the "-g" text. Inside a block it
        // means the closing brace was not found before the file ended, since a block cannot
        // continue in the including file.
        if (rc == TRV_CONF_FILE_DONE) {

            if (type == parse_block) {
                trv_conf_log_error(TRV_LOG_EMERG, cf, 0,
                                   "unexpected end of file, expecting \"}\"");
                goto failed;
            }

            goto done;
        }

        /* rc == TRV_OK || rc == TRV_CONF_BLOCK_START */

        if (cf->handler) {

            /* a block that reads its own lines, such as a table of pairs */

            if (rc == TRV_CONF_BLOCK_START) {
                trv_conf_log_error(TRV_LOG_EMERG, cf, 0, "unexpected \"{\"");
                goto failed;
            }

            // The words are in cf->args and no command was looked up, hence the NULL. The handler
            // answers like a set function: TRV_CONF_OK, TRV_CONF_ERROR when it has logged the
            // reason, or a text to log here.
            rv = (*cf->handler)(cf, NULL, cf->handler_conf);
            if (rv == TRV_CONF_OK) {
                continue;
            }

            if (rv == TRV_CONF_ERROR) {
                goto failed;
            }

            trv_conf_log_error(TRV_LOG_EMERG, cf, 0, "%s", rv);

            goto failed;
        }

        // Refused before the lookup, so the command's set function is not called for a block in
        // "-g" text.
        if (rc == TRV_CONF_BLOCK_START && type == parse_param) {
            trv_conf_log_error(TRV_LOG_EMERG, cf, 0,
                               "block directives are not supported "
                               "in -g option");
            goto failed;
        }

        rc = trv_conf_handler(cf, rc);

        if (rc == TRV_ERROR) {
            goto failed;
        }
    }

failed:

    rc = TRV_ERROR;

done:

    // A block and the "-g" text own neither the buffer nor the file, so only a call that was given
    // a name releases them.
    if (filename) {
        // The start is still NULL when the allocation of the buffer itself failed.
        if (cf->conf_file->buffer->start) {
            trv_free(cf->conf_file->buffer->start);
        }

        // A failed close turns an otherwise good parse into an error. A held file has no system
        // handle to close.
        if (!held && trv_close_file(fd) == TRV_FILE_ERROR) {
            trv_log_error(TRV_LOG_ALERT, cf->log, trv_errno,
                          trv_close_file_n " %s failed", filename->data);
            rc = TRV_ERROR;
        }

        // Restoring the pointer and dropping the stack entry belong together, as both refer to
        // conf_file on this stack frame.
        cf->conf_file = prev;
        trv_conf_nreading--;
    }

    // Matches the two places that raise the depth, for a file and for a block.
    if (type != parse_param) {
        trv_conf_depth--;
    }

    if (rc == TRV_ERROR) {
        return TRV_CONF_ERROR;
    }

    return TRV_CONF_OK;
}

// Looks up the directive in cf->args among the commands of all modules and runs the first one that
// fits the current context. The argument last is the token result, telling whether ";" or "{"
// ended the directive. TRV_ERROR is returned with the reason logged.
static trv_int_t
trv_conf_handler(trv_conf_t *cf, trv_int_t last)
{
    char *rv;
    void *conf, **confp;
    trv_uint_t i, found;
    trv_str_t *name;
    trv_command_t *cmd;
    trv_module_t *module;

    name = (trv_str_t *) cf->args->elts;

    found = 0;

    // The module array ends with a null pointer.
    for (i = 0; cf->cycle->modules[i]; i++) {

        module = cf->cycle->modules[i];

        cmd = module->commands;
        if (cmd == NULL) {
            continue;
        }

        for (/* void */; cmd->name.len; cmd++) {

            if (name->len != cmd->name.len) {
                continue;
            }

            if (trv_strcmp(name->data, cmd->name.data) != 0) {
                continue;
            }

            // Remembers that the name exists even if it does not fit here, which separates "not
            // allowed here" from "unknown directive" after the loops.
            found = 1;

            // The search goes on after a mismatch, since another module may declare the same name
            // for the current context.
            if (module->type != TRV_CONF_MODULE &&
                module->type != cf->module_type) {
                continue;
            }

            // cf->cmd_type holds the bit of the current context, and a command lists the contexts
            // it accepts.
            if (!(cmd->type & cf->cmd_type)) {
                continue;
            }

            if (!(cmd->type & TRV_CONF_BLOCK) && last != TRV_OK) {
                trv_conf_log_error(TRV_LOG_EMERG, cf, 0,
                                   "directive \"%s\" is not terminated by "
                                   "\";\"",
                                   name->data);
                return TRV_ERROR;
            }

            if ((cmd->type & TRV_CONF_BLOCK) && last != TRV_CONF_BLOCK_START) {
                trv_conf_log_error(TRV_LOG_EMERG, cf, 0,
                                   "directive \"%s\" has no opening \"{\"",
                                   name->data);
                return TRV_ERROR;
            }

            // TRV_CONF_ANY skips the count check, so such a command has to check its own words.
            // Counts include the directive name: a flag needs 2 words, 1MORE at least 2 and 2MORE
            // at least 3.
            if (!(cmd->type & TRV_CONF_ANY)) {

                if (cmd->type & TRV_CONF_FLAG) {

                    if (cf->args->nelts != 2) {
                        goto invalid;
                    }

                } else if (cmd->type & TRV_CONF_1MORE) {

                    if (cf->args->nelts < 2) {
                        goto invalid;
                    }

                } else if (cmd->type & TRV_CONF_2MORE) {

                    if (cf->args->nelts < 3) {
                        goto invalid;
                    }

                } else if (cf->args->nelts > TRV_CONF_MAX_ARGS) {

                    // This test protects the table access in the next branch. The lower end needs
                    // no test, because the tokeniser refuses ";" and "{" without a word before
                    // them. For "name value" the count is 2, so entry 1, TRV_CONF_TAKE1, must be
                    // set in the command's type.
                    goto invalid;

                } else if (!(cmd->type &
                             argument_number[cf->args->nelts - 1])) {
                    goto invalid;
                }
            }

            // The set function gets NULL when the context has no configuration for this module.
            conf = NULL;

            if (cmd->type & TRV_DIRECT_CONF) {
                // For TRV_DIRECT_CONF the slot already holds the module's configuration, and its
                // value is passed.
                conf = ((void **) cf->ctx)[module->index];

            } else if (cmd->type & TRV_MAIN_CONF) {
                // Here the address of the slot is passed, so the set function can store a
                // configuration that it creates itself.
                conf = &(((void **) cf->ctx)[module->index]);

            } else if (cf->ctx) {
                // cmd->conf is a byte offset into the context structure and selects one of its
                // arrays of configurations. The module's place in that array is ctx_index, not the
                // global index used above.
                confp = *(void ***) ((char *) cf->ctx + cmd->conf);

                if (confp) {
                    conf = confp[module->ctx_index];
                }
            }

            rv = cmd->set(cf, cmd, conf);

            if (rv == TRV_CONF_OK) {
                return TRV_OK;
            }

            if (rv == TRV_CONF_ERROR) {
                return TRV_ERROR;
            }

            // A string other than the two constants completes the sentence: "is duplicate" from a
            // slot is logged as the directive name followed by "directive is duplicate".
            trv_conf_log_error(TRV_LOG_EMERG, cf, 0, "\"%s\" directive %s",
                               name->data, rv);

            return TRV_ERROR;
        }
    }

    // Reached when no command was run.
    if (found) {
        trv_conf_log_error(TRV_LOG_EMERG, cf, 0,
                           "\"%s\" directive is not allowed here", name->data);

        return TRV_ERROR;
    }

    trv_conf_log_error(TRV_LOG_EMERG, cf, 0, "unknown directive \"%s\"",
                       name->data);

    return TRV_ERROR;

invalid:

    trv_conf_log_error(TRV_LOG_EMERG, cf, 0,
                       "invalid number of arguments in \"%s\" directive",
                       name->data);

    return TRV_ERROR;
}

/* copies a finished word, translating the escapes the tokeniser accepts */
static trv_int_t
trv_conf_push_word(trv_conf_t *cf, u_char *start, u_char *end)
{
    // dst falls behind src with each escape that is translated, while len counts the bytes
    // written.
    u_char *dst, *src;
    size_t len;
    trv_str_t *word;

    word = (trv_str_t *) trv_array_push(cf->args);
    if (word == NULL) {
        return TRV_ERROR;
    }

    // Escapes only shorten a word, so the source length plus one byte for the terminator is always
    // enough. An empty quoted word still gets a non-null pointer, which trv_conf_set_str_slot
    // relies on to see that a field is set.
    word->data = (u_char *) trv_pnalloc(cf->pool, end - start + 1);
    if (word->data == NULL) {
        return TRV_ERROR;
    }

    // continue still runs len++, so a translated escape counts as one byte. The four source bytes
    // a, backslash, t, b become a, tab, b with a length of 3.
    for (dst = word->data, src = start, len = 0; src < end; len++) {

        // A backslash at the very end of the word has nothing to escape and is copied as it is.
        // One before a character not listed below is kept too, together with that character.
        if (*src == '\\' && src + 1 < end) {
            switch (src[1]) {
            case '"':
            case '\'':
            case '\\':
                // Skips the backslash only; the copy after the switch then takes the escaped
                // character.
                src++;
                break;

            case 't':
                *dst++ = '\t';
                src += 2;
                continue;

            case 'r':
                *dst++ = '\r';
                src += 2;
                continue;

            case 'n':
                *dst++ = '\n';
                src += 2;
                continue;
            }
        }

        *dst++ = *src++;
    }

    *dst = '\0';
    word->len = len;

    return TRV_OK;
}

// Reads characters until one directive or block end is complete, leaving the words in cf->args.
// For "name 80;" the space pushes "name", then ";" pushes "80" and returns TRV_OK with two words.
// b->pos stays just after the last character taken, so the next call, possibly from a nested
// trv_conf_parse, continues there.
static trv_int_t
trv_conf_read_token(trv_conf_t *cf)
{
    u_char *start, ch, *src;
    off_t file_size;
    size_t len;
    ssize_t n, size;
    // last_space means between words, need_space means just after a closing quote, and variable
    // means the previous character was "$". Together with the quote flags they are the whole state
    // of the scan, and they start afresh on each call.
    trv_uint_t found, need_space, last_space, sharp_comment, variable;
    trv_uint_t quoted, s_quoted, d_quoted, start_line;
    trv_buf_t *b, *dump;

    found = 0;
    need_space = 0;
    last_space = 1;
    sharp_comment = 0;
    variable = 0;
    quoted = 0;
    s_quoted = 0;
    d_quoted = 0;

    // The array is reused for every directive, so a set function that starts a nested parse must
    // first copy out the words it still needs.
    cf->args->nelts = 0;
    b = cf->conf_file->buffer;
    dump = cf->conf_file->dump;
    start = b->pos;
    start_line = cf->conf_file->line;

    file_size = trv_file_size(&cf->conf_file->file.info);

    for (;;) {

        if (b->pos >= b->last) {

            // The buffer is used up and the file holds no more. Command line text and held files
            // end here as well, since their offset is already at the size.
            if (cf->conf_file->file.offset >= file_size) {

                // Words without an ending, or a word still open, mean a directive was cut off. At
                // a clean end there are no words and the scan is between words.
                if (cf->args->nelts > 0 || !last_space) {

                    if (cf->conf_file->file.fd == TRV_INVALID_FILE) {
                        trv_conf_log_error(TRV_LOG_EMERG, cf, 0,
                                           "unexpected end of parameter, "
                                           "expecting \";\"");
                        return TRV_ERROR;
                    }

                    trv_conf_log_error(TRV_LOG_EMERG, cf, 0,
                                       "unexpected end of file, "
                                       "expecting \";\" or \"}\"");
                    return TRV_ERROR;
                }

                return TRV_CONF_FILE_DONE;
            }

            /*
             * Only an unfinished word is kept across the refill: between
             * words, after a closing quote and inside a comment nothing
             * read so far is needed any more, so a long comment is fine.
             */

            if (last_space || need_space) {
                start = b->pos;
            }

            // The number of bytes of the unfinished word, which are moved to the front of the
            // buffer before the next read.
            len = b->pos - start;

            // The word fills the entire buffer, so no room is left to read more. The line is set
            // back to where the word began, as a missing closing quote may have swallowed many
            // lines.
            if (len == TRV_CONF_BUFFER) {
                cf->conf_file->line = start_line;

                if (d_quoted) {
                    ch = '"';

                } else if (s_quoted) {
                    ch = '\'';

                } else {
                    trv_conf_log_error(TRV_LOG_EMERG, cf, 0,
                                       "too long parameter \"%*s...\" started",
                                       (size_t) 10, start);
                    return TRV_ERROR;
                }

                trv_conf_log_error(TRV_LOG_EMERG, cf, 0,
                                   "too long parameter, probably "
                                   "missing terminating \"%c\" character",
                                   ch);
                return TRV_ERROR;
            }

            if (len) {
                trv_memmove(b->start, start, len);
            }

            size = (ssize_t) (file_size - cf->conf_file->file.offset);

            // Reads no more than fits behind the part that was kept.
            if (size > b->end - (b->start + len)) {
                size = b->end - (b->start + len);
            }

            n = trv_read_file(&cf->conf_file->file, b->start + len, size,
                              cf->conf_file->file.offset);

            if (n == TRV_ERROR) {
                return TRV_ERROR;
            }

            // Exactly size bytes were known to remain, so a shorter read is treated as a failure
            // and not as the end of the file.
            if (n != size) {
                trv_conf_log_error(TRV_LOG_EMERG, cf, 0,
                                   trv_read_file_n
                                   " returned "
                                   "only %z bytes instead of %z",
                                   n, size);
                return TRV_ERROR;
            }

            // Scanning resumes at the new bytes, while start points to the kept beginning of the
            // word at the front of the buffer.
            b->pos = b->start + len;
            b->last = b->pos + n;
            start = b->start;

            if (dump) {
                /* the file may have grown since its size was taken */
                if (n > dump->end - dump->last) {
                    n = dump->end - dump->last;
                }

                dump->last = trv_cpymem(dump->last, b->pos, n);
            }
        }

        ch = *b->pos++;

        // Lines are counted before the state tests below, so line feeds in comments, in quotes and
        // after a backslash count as well.
        if (ch == LF) {
            cf->conf_file->line++;

            if (sharp_comment) {
                sharp_comment = 0;
            }
        }

        if (sharp_comment) {
            continue;
        }

        // The character after a backslash is passed over without a meaning of its own, so an
        // escaped quote or ";" does not end the word. The backslash stays in the source text for
        // trv_conf_push_word to translate.
        if (quoted) {
            quoted = 0;
            continue;
        }

        // A quoted word must be followed by a space, ";", "{" or ")". Something like "a"b is
        // refused.
        if (need_space) {
            if (ch == ' ' || ch == '\t' || ch == CR || ch == LF) {
                last_space = 1;
                need_space = 0;
                continue;
            }

            if (ch == ';') {
                return TRV_OK;
            }

            if (ch == '{') {
                return TRV_CONF_BLOCK_START;
            }

            // Control falls through to the start of a new word. In ($a = "b") the words are "($a",
            // "=", "b" without its quotes, and ")".
            if (ch == ')') {
                /* ")" begins the next word */
                last_space = 1;
                need_space = 0;

            } else {
                trv_conf_log_error(TRV_LOG_EMERG, cf, 0, "unexpected \"%c\"",
                                   ch);
                return TRV_ERROR;
            }
        }

        if (last_space) {

            // Start points to the character just taken, which may be the first of a word, and the
            // line is kept for the message about a word that is too long.
            start = b->pos - 1;
            start_line = cf->conf_file->line;

            if (ch == ' ' || ch == '\t' || ch == CR || ch == LF) {
                continue;
            }

            switch (ch) {

            case ';':
            case '{':
                // Ends a directive whose last word was already pushed, as in "name value ;". With
                // no words there is nothing to run, and trv_conf_handler depends on having at
                // least one.
                if (cf->args->nelts == 0) {
                    trv_conf_log_error(TRV_LOG_EMERG, cf, 0,
                                       "unexpected \"%c\"", ch);
                    return TRV_ERROR;
                }

                if (ch == '{') {
                    return TRV_CONF_BLOCK_START;
                }

                return TRV_OK;

            case '}':
                // Words before the brace mean a directive that was not ended.
                if (cf->args->nelts != 0) {
                    trv_conf_log_error(TRV_LOG_EMERG, cf, 0,
                                       "unexpected \"}\"");
                    return TRV_ERROR;
                }

                return TRV_CONF_BLOCK_DONE;

            case '#':
                // A comment starts only between words; a "#" inside a word is an ordinary
                // character. last_space stays set, so the comment text is not kept across a
                // refill.
                sharp_comment = 1;
                continue;

            case '\\':
                // start stays at the backslash, so the escape is still there when the word is
                // copied.
                quoted = 1;
                last_space = 0;
                variable = 0;
                continue;

            case '"':
                // The opening quote is not part of the word.
                start++;
                d_quoted = 1;
                last_space = 0;
                variable = 0;
                continue;

            case '\'':
                start++;
                s_quoted = 1;
                last_space = 0;
                variable = 0;
                continue;

            case '$':
                // Lets a "{" directly after "$" be read as part of a name rather than as the start
                // of a block.
                variable = 1;
                last_space = 0;
                continue;

            default:
                variable = 0;
                last_space = 0;
            }

        } else {
            // Only the character directly after "$" gets this treatment, since variable is cleared
            // just below for others. In "${a}b" the brace stays in the word, while in "$a{" it
            // ends the word and opens a block.
            if (ch == '{' && variable) {
                /* "${name}" */
                variable = 0;
                continue;
            }

            variable = 0;

            if (ch == '\\') {
                quoted = 1;
                continue;
            }

            if (ch == '$') {
                variable = 1;
                continue;
            }

            // Inside quotes only the same kind of quote ends the word, so spaces, ";", "{" and the
            // other quote are plain text there.
            if (d_quoted) {
                if (ch == '"') {
                    d_quoted = 0;
                    need_space = 1;
                    found = 1;
                }

            } else if (s_quoted) {
                if (ch == '\'') {
                    s_quoted = 0;
                    need_space = 1;
                    found = 1;
                }

            } else if (ch == ' ' || ch == '\t' || ch == CR || ch == LF ||
                       ch == ';' || ch == '{') {
                last_space = 1;
                found = 1;
            }

            if (found) {
                // src is the character that ended the word, a closing quote or a separator, and it
                // is left out of the copy.
                src = b->pos - 1;

                if (trv_conf_push_word(cf, start, src) != TRV_OK) {
                    return TRV_ERROR;
                }

                // The ending character may also end the directive, as in "name value;", and it has
                // already been taken from the buffer. After a closing quote neither test holds,
                // and the scan goes on with need_space set.
                if (ch == ';') {
                    return TRV_OK;
                }

                if (ch == '{') {
                    return TRV_CONF_BLOCK_START;
                }

                found = 0;
            }
        }
    }
}

// Parses one file, or each file matching a pattern, in the context of the directive itself:
// cf->ctx, cf->module_type and cf->cmd_type are left as they are. The files are parsed in the
// order trv_read_glob gives them, and the first failure ends the include.
char *
trv_conf_include(trv_conf_t *cf, trv_command_t *cmd, void *conf)
{
    char *rv;
    trv_int_t n, kept;
    trv_str_t *value, file, name, *taken;
    trv_glob_t gl;
    trv_conf_glob_t *cg;

    (void) cmd;
    (void) conf;

    value = (trv_str_t *) cf->args->elts;
    // A copy is taken because the nested parse reuses the array that value points into.
    file = value[1];

    if (trv_conf_full_name(cf->cycle, &file, 1) != TRV_OK) {
        return TRV_CONF_ERROR;
    }

    // Without a wildcard the file is opened directly, so a missing file is an error.
    if (strpbrk((char *) file.data, "*?[") == NULL) {
        return trv_conf_parse(cf, &file);
    }

    /*
     * The names the pattern takes are kept with the cycle's files: its
     * workers take the same ones rather than match the pattern again.
     * Kept by index, as the files parsed meanwhile may add includes.
     */

    kept = -1;

    if (trv_conf_snapshot_wanted()) {
        cg = (trv_conf_glob_t *) trv_array_push(&cf->cycle->config_globs);
        if (cg == NULL) {
            return TRV_CONF_ERROR;
        }

        cg->pattern = file;

        if (trv_array_init(&cg->names, cf->cycle->pool, 4, sizeof(trv_str_t)) !=
            TRV_OK) {
            return TRV_CONF_ERROR;
        }

        kept = (trv_int_t) cf->cycle->config_globs.nelts - 1;
    }

    trv_memzero(&gl, sizeof(trv_glob_t));

    gl.pattern = file.data;
    gl.log = cf->log;
    gl.test = 1;

    if (trv_open_glob(&gl) != TRV_OK) {
        trv_conf_log_error(TRV_LOG_EMERG, cf, trv_errno,
                           trv_open_glob_n " \"%s\" failed", file.data);
        return TRV_CONF_ERROR;
    }

    rv = TRV_CONF_OK;

    for (;;) {
        n = trv_read_glob(&gl, &name);

        if (n != TRV_OK) {
            break;
        }

        /* a name held for a worker is not null-terminated */

        file.len = name.len;
        // The copy comes from the cycle's pool, since the recorded list of names shares its data
        // after this loop has moved on. It also supplies the terminator that opening the file
        // needs.
        file.data = (u_char *) trv_pnalloc(cf->cycle->pool, name.len + 1);
        if (file.data == NULL) {
            rv = TRV_CONF_ERROR;
            break;
        }

        trv_memcpy(file.data, name.data, name.len);
        file.data[name.len] = '\0';

        if (kept >= 0) {
            // The array is looked up again for every name, because a nested include may have grown
            // config_globs and moved its elements.
            cg = (trv_conf_glob_t *) cf->cycle->config_globs.elts;

            taken = (trv_str_t *) trv_array_push(&cg[kept].names);
            if (taken == NULL) {
                rv = TRV_CONF_ERROR;
                break;
            }

            *taken = file;
        }

        rv = trv_conf_parse(cf, &file);

        if (rv != TRV_CONF_OK) {
            break;
        }
    }

    // Reached on success and on each failure inside the loop, so the open pattern is released in
    // both cases.
    trv_close_glob(&gl);

    return rv;
}

// Completes a name against one of the cycle's two prefixes: conf_prefix when the flag is nonzero,
// as for includes, otherwise prefix, as for open files. The result replaces *name.
trv_int_t
trv_conf_full_name(trv_cycle_t *cycle, trv_str_t *name, trv_uint_t conf_prefix)
{
    trv_str_t *prefix;

    prefix = conf_prefix ? &cycle->conf_prefix : &cycle->prefix;

    return trv_get_full_name(cycle->pool, prefix, name);
}

// Registers a file with the cycle without opening it. The same full name yields the same entry, so
// several directives can share one file. An empty name stands for standard error and gets a new
// entry on each call. NULL means the name or the entry could not be made.
trv_open_file_t *
trv_conf_open_file(trv_cycle_t *cycle, trv_str_t *name)
{
    trv_str_t full;
    trv_uint_t i;
    trv_list_part_t *part;
    trv_open_file_t *file;

    trv_str_null(&full);

    if (name->len) {
        // Completed in a local copy, so the caller's string keeps its original text, while
        // comparisons use full names.
        full = *name;

        if (trv_conf_full_name(cycle, &full, 0) != TRV_OK) {
            return NULL;
        }

        part = &cycle->open_files.part;
        file = (trv_open_file_t *) part->elts;

        for (i = 0; /* void */; i++) {

            // The list is kept in parts, each with its own array. At the end of one, the index
            // starts again at 0 in the next.
            if (i >= part->nelts) {
                if (part->next == NULL) {
                    break;
                }
                part = part->next;
                file = (trv_open_file_t *) part->elts;
                i = 0;
            }

            if (full.len != file[i].name.len) {
                continue;
            }

            if (trv_memcmp(full.data, file[i].name.data, full.len) == 0) {
                return &file[i];
            }
        }
    }

    file = (trv_open_file_t *) trv_list_push(&cycle->open_files);
    if (file == NULL) {
        return NULL;
    }

    if (name->len) {
        // The invalid handle marks an entry that is named but not yet opened.
        file->fd = TRV_INVALID_FILE;
        file->name = full;

    } else {
        file->fd = trv_stderr;
        file->name = *name;
    }

    file->flush = NULL;
    file->data = NULL;

    return file;
}

// Gives every registered file that has a flush callback the chance to write out what it holds. The
// module table above installs it as the exit process hook.
void
trv_conf_flush_files(trv_cycle_t *cycle)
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

        // trv_conf_open_file sets the callback to NULL, so only files whose user installed one
        // later are flushed.
        if (file[i].flush) {
            file[i].flush(&file[i], cycle->log);
        }
    }
}

// Logs a message with the place in the configuration where parsing stands. The text is built in a
// fixed buffer first, and what does not fit is cut off.
void
trv_conf_log_error(trv_uint_t level, trv_conf_t *cf, trv_err_t err,
                   const char *fmt, ...)
{
    u_char errstr[TRV_MAX_CONF_ERRSTR], *p, *last;
    va_list args;

    last = errstr + TRV_MAX_CONF_ERRSTR;

    va_start(args, fmt);
    p = trv_vslprintf(errstr, last, fmt, args);
    va_end(args);

    // The system error goes directly after the message and before the position, which is why the
    // calls below pass 0 as their own error.
    if (err) {
        p = trv_log_errno(p, last, err);
    }

    // No file is being parsed, so there is no position to give.
    if (cf->conf_file == NULL) {
        trv_log_error(level, cf->log, 0, "%*s", (size_t) (p - errstr), errstr);
        return;
    }

    if (cf->conf_file->file.fd == TRV_INVALID_FILE) {
        trv_log_error(level, cf->log, 0, "%*s in command line",
                      (size_t) (p - errstr), errstr);
        return;
    }

    // The text is not null-terminated, so its length is passed along with it.
    trv_log_error(level, cf->log, 0, "%*s in %s:%ui", (size_t) (p - errstr),
                  errstr, cf->conf_file->file.name.data, cf->conf_file->line);
}

/* the post handler of a slot, when the command has one */
static char *
trv_conf_run_post(trv_conf_t *cf, trv_command_t *cmd, void *field)
{
    trv_conf_post_t *post;

    // The handler receives the address of the field after it was set, so it can check or change
    // the stored value. The structure behind cmd->post must begin like trv_conf_post_t; larger
    // ones, such as the bounds, carry their own data after that.
    if (cmd->post) {
        post = (trv_conf_post_t *) cmd->post;
        return post->post_handler(cf, post, field);
    }

    return TRV_CONF_OK;
}

// Stores 1 for "on" and 0 for "off", in either case of letters. The field has to be TRV_CONF_UNSET
// beforehand, so the create hook must set it: a field that is merely zeroed would be reported as a
// duplicate.
char *
trv_conf_set_flag_slot(trv_conf_t *cf, trv_command_t *cmd, void *conf)
{
    char *p = (char *) conf;

    trv_str_t *value;
    trv_flag_t *fp;

    fp = (trv_flag_t *) (p + cmd->offset);

    if (*fp != TRV_CONF_UNSET) {
        return (char *) "is duplicate";
    }

    value = (trv_str_t *) cf->args->elts;

    if (trv_strcasecmp(value[1].data, (u_char *) "on") == 0) {
        *fp = 1;

    } else if (trv_strcasecmp(value[1].data, (u_char *) "off") == 0) {
        *fp = 0;

    } else {
        trv_conf_log_error(TRV_LOG_EMERG, cf, 0,
                           "invalid value \"%s\" in \"%s\" directive, "
                           "it must be \"on\" or \"off\"",
                           value[1].data, cmd->name.data);
        return TRV_CONF_ERROR;
    }

    return trv_conf_run_post(cf, cmd, fp);
}

// Stores the word without copying its text, which stays in cf->pool. Here the unset state is a
// null data pointer, so a zeroed field is right.
char *
trv_conf_set_str_slot(trv_conf_t *cf, trv_command_t *cmd, void *conf)
{
    char *p = (char *) conf;

    trv_str_t *field, *value;

    field = (trv_str_t *) (p + cmd->offset);

    // Tests the pointer and not the length, so an empty quoted value also counts as set.
    if (field->data) {
        return (char *) "is duplicate";
    }

    value = (trv_str_t *) cf->args->elts;

    *field = value[1];

    return trv_conf_run_post(cf, cmd, field);
}

// Appends one string for each use of the directive, so repeating it is allowed. The array is
// created on the first use, and the post handler sees the new element, not the array.
char *
trv_conf_set_str_array_slot(trv_conf_t *cf, trv_command_t *cmd, void *conf)
{
    char *p = (char *) conf;

    trv_str_t *value, *s;
    trv_array_t **a;

    a = (trv_array_t **) (p + cmd->offset);

    /* a configuration zeroed by its create hook gets its array here too */
    if (*a == TRV_CONF_UNSET_PTR || *a == NULL) {
        *a = trv_array_create(cf->pool, 4, sizeof(trv_str_t));
        if (*a == NULL) {
            return TRV_CONF_ERROR;
        }
    }

    s = (trv_str_t *) trv_array_push(*a);
    if (s == NULL) {
        return TRV_CONF_ERROR;
    }

    value = (trv_str_t *) cf->args->elts;

    *s = value[1];

    return trv_conf_run_post(cf, cmd, s);
}

// Appends a pair for each use. Both words after the name are read, so the command has to require
// two arguments. Equal keys are kept as separate pairs in the order given.
char *
trv_conf_set_keyval_slot(trv_conf_t *cf, trv_command_t *cmd, void *conf)
{
    char *p = (char *) conf;

    trv_str_t *value;
    trv_array_t **a;
    trv_keyval_t *kv;

    a = (trv_array_t **) (p + cmd->offset);

    if (*a == NULL || *a == TRV_CONF_UNSET_PTR) {
        *a = trv_array_create(cf->pool, 4, sizeof(trv_keyval_t));
        if (*a == NULL) {
            return TRV_CONF_ERROR;
        }
    }

    kv = (trv_keyval_t *) trv_array_push(*a);
    if (kv == NULL) {
        return TRV_CONF_ERROR;
    }

    value = (trv_str_t *) cf->args->elts;

    kv->key = value[1];
    kv->value = value[2];

    return trv_conf_run_post(cf, cmd, kv);
}

// Stores a plain decimal number. The field must start as TRV_CONF_UNSET, and limits are left to a
// post handler such as trv_conf_check_num_bounds.
char *
trv_conf_set_num_slot(trv_conf_t *cf, trv_command_t *cmd, void *conf)
{
    char *p = (char *) conf;

    trv_int_t *np;
    trv_str_t *value;

    np = (trv_int_t *) (p + cmd->offset);

    if (*np != TRV_CONF_UNSET) {
        return (char *) "is duplicate";
    }

    value = (trv_str_t *) cf->args->elts;
    *np = trv_atoi(value[1].data, value[1].len);
    if (*np == TRV_ERROR) {
        return (char *) "invalid number";
    }

    return trv_conf_run_post(cf, cmd, np);
}

// Stores a size in an unsigned field, so both the unset mark and the parse error are compared
// after conversion to size_t.
char *
trv_conf_set_size_slot(trv_conf_t *cf, trv_command_t *cmd, void *conf)
{
    char *p = (char *) conf;

    size_t *sp;
    trv_str_t *value;

    sp = (size_t *) (p + cmd->offset);
    if (*sp != TRV_CONF_UNSET_SIZE) {
        return (char *) "is duplicate";
    }

    value = (trv_str_t *) cf->args->elts;

    *sp = (size_t) trv_parse_size(&value[1]);
    if (*sp == (size_t) TRV_ERROR) {
        return (char *) "invalid value";
    }

    return trv_conf_run_post(cf, cmd, sp);
}

// Like the size slot, but for a field of type trv_off_t, which is signed and uses the plain
// TRV_CONF_UNSET mark.
char *
trv_conf_set_off_slot(trv_conf_t *cf, trv_command_t *cmd, void *conf)
{
    char *p = (char *) conf;

    trv_off_t *op;
    trv_str_t *value;

    op = (trv_off_t *) (p + cmd->offset);
    if (*op != TRV_CONF_UNSET) {
        return (char *) "is duplicate";
    }

    value = (trv_str_t *) cf->args->elts;

    *op = trv_parse_offset(&value[1]);
    if (*op == (trv_off_t) TRV_ERROR) {
        return (char *) "invalid value";
    }

    return trv_conf_run_post(cf, cmd, op);
}

// Stores a time in milliseconds: the 0 passed to trv_parse_time asks for that unit. The field has
// its own unset mark, TRV_CONF_UNSET_MSEC.
char *
trv_conf_set_msec_slot(trv_conf_t *cf, trv_command_t *cmd, void *conf)
{
    char *p = (char *) conf;

    trv_msec_t *msp;
    trv_str_t *value;

    msp = (trv_msec_t *) (p + cmd->offset);
    if (*msp != TRV_CONF_UNSET_MSEC) {
        return (char *) "is duplicate";
    }

    value = (trv_str_t *) cf->args->elts;

    *msp = (trv_msec_t) trv_parse_time(&value[1], 0);
    if (*msp == (trv_msec_t) TRV_ERROR) {
        return (char *) "invalid value";
    }

    return trv_conf_run_post(cf, cmd, msp);
}

// Stores a time in whole seconds, asked for by the 1 passed to trv_parse_time.
char *
trv_conf_set_sec_slot(trv_conf_t *cf, trv_command_t *cmd, void *conf)
{
    char *p = (char *) conf;

    time_t *sp;
    trv_str_t *value;

    sp = (time_t *) (p + cmd->offset);
    if (*sp != TRV_CONF_UNSET) {
        return (char *) "is duplicate";
    }

    value = (trv_str_t *) cf->args->elts;

    *sp = (time_t) trv_parse_time(&value[1], 1);
    if (*sp == (time_t) TRV_ERROR) {
        return (char *) "invalid value";
    }

    return trv_conf_run_post(cf, cmd, sp);
}

// Stores a count and a size from two words, as in "4 8k". A count of 0 is the unset state, so the
// structure must start zeroed. No post handler is run.
char *
trv_conf_set_bufs_slot(trv_conf_t *cf, trv_command_t *cmd, void *conf)
{
    char *p = (char *) conf;

    trv_str_t *value;
    trv_bufs_t *bufs;

    bufs = (trv_bufs_t *) (p + cmd->offset);
    if (bufs->num) {
        return (char *) "is duplicate";
    }

    value = (trv_str_t *) cf->args->elts;

    bufs->num = trv_atoi(value[1].data, value[1].len);
    // A count of 0 is refused, as it would look like a field that was not set.
    if (bufs->num == TRV_ERROR || bufs->num == 0) {
        return (char *) "invalid value";
    }

    bufs->size = (size_t) trv_parse_size(&value[2]);
    if (bufs->size == (size_t) TRV_ERROR || bufs->size == 0) {
        return (char *) "invalid value";
    }

    return TRV_CONF_OK;
}

// Stores the value whose name matches the word, ignoring the case of letters. For this slot
// cmd->post is the table of names and not a post handler, so trv_conf_run_post must not be called.
char *
trv_conf_set_enum_slot(trv_conf_t *cf, trv_command_t *cmd, void *conf)
{
    char *p = (char *) conf;

    trv_uint_t *np, i;
    trv_str_t *value;
    trv_conf_enum_t *e;

    np = (trv_uint_t *) (p + cmd->offset);

    if (*np != TRV_CONF_UNSET_UINT) {
        return (char *) "is duplicate";
    }

    value = (trv_str_t *) cf->args->elts;
    e = (trv_conf_enum_t *) cmd->post;

    // The table ends with an entry whose name has zero length.
    for (i = 0; e[i].name.len != 0; i++) {
        if (e[i].name.len != value[1].len ||
            trv_strcasecmp(e[i].name.data, value[1].data) != 0) {
            continue;
        }

        *np = e[i].value;

        return TRV_CONF_OK;
    }

    trv_conf_log_error(TRV_LOG_EMERG, cf, 0, "invalid value \"%s\"",
                       value[1].data);

    return TRV_CONF_ERROR;
}

// Sets one bit mask for each word, using cmd->post as the table. There is no unset mark: bits are
// added to what the field holds, so it must start without stray bits and the directive may be
// repeated.
char *
trv_conf_set_bitmask_slot(trv_conf_t *cf, trv_command_t *cmd, void *conf)
{
    char *p = (char *) conf;

    trv_uint_t *np, i, m;
    trv_str_t *value;
    trv_conf_bitmask_t *mask;

    np = (trv_uint_t *) (p + cmd->offset);
    value = (trv_str_t *) cf->args->elts;
    mask = (trv_conf_bitmask_t *) cmd->post;

    for (i = 1; i < cf->args->nelts; i++) {
        for (m = 0; mask[m].name.len != 0; m++) {

            if (mask[m].name.len != value[i].len ||
                trv_strcasecmp(mask[m].name.data, value[i].data) != 0) {
                continue;
            }

            // A repeated word only earns a warning, and the parse goes on.
            if (*np & mask[m].mask) {
                trv_conf_log_error(TRV_LOG_WARN, cf, 0,
                                   "duplicate value \"%s\"", value[i].data);

            } else {
                *np |= mask[m].mask;
            }

            break;
        }

        // The inner loop breaks on a match, so standing at the end entry means that no name
        // matched.
        if (mask[m].name.len == 0) {
            trv_conf_log_error(TRV_LOG_EMERG, cf, 0, "invalid value \"%s\"",
                               value[i].data);

            return TRV_CONF_ERROR;
        }
    }

    return TRV_CONF_OK;
}

// Builds a permission mode from words such as "user:rw". With "user:rw group:r all:r" the parts
// are 6 shifted by 6, 4 shifted by 3, and 4, which gives 0644.
char *
trv_conf_set_access_slot(trv_conf_t *cf, trv_command_t *cmd, void *conf)
{
    char *confp = (char *) conf;

    u_char *p;
    trv_str_t *value;
    trv_uint_t i, right, shift, *access, user;

    access = (trv_uint_t *) (confp + cmd->offset);

    if (*access != TRV_CONF_UNSET_UINT) {
        return (char *) "is duplicate";
    }

    value = (trv_str_t *) cf->args->elts;

    *access = 0;
    // The owner's default is to read and write, added at the end unless a "user:" word is present.
    // "group:r" alone gives 0640.
    user = 0600;

    for (i = 1; i < cf->args->nelts; i++) {

        p = value[i].data;

        if (trv_strncmp(p, "user:", sizeof("user:") - 1) == 0) {
            shift = 6;
            p += sizeof("user:") - 1;
            // An explicit "user:" word replaces the default, so "user:r" gives 0400 and not 0600.
            user = 0;

        } else if (trv_strncmp(p, "group:", sizeof("group:") - 1) == 0) {
            shift = 3;
            p += sizeof("group:") - 1;

        } else if (trv_strncmp(p, "all:", sizeof("all:") - 1) == 0) {
            shift = 0;
            p += sizeof("all:") - 1;

        } else {
            goto invalid;
        }

        if (trv_strcmp(p, "rw") == 0) {
            right = 6;

        } else if (trv_strcmp(p, "r") == 0) {
            right = 4;

        } else {
            goto invalid;
        }

        *access |= right << shift;
    }

    *access |= user;

    return TRV_CONF_OK;

invalid:

    // i still points to the word that failed, and the message shows it whole, prefix included.
    trv_conf_log_error(TRV_LOG_EMERG, cf, 0, "invalid value \"%V\"", &value[i]);

    return TRV_CONF_ERROR;
}

// A post handler that only warns and returns success, so the old directive keeps its effect. The
// structure passed as post supplies both names.
char *
trv_conf_deprecated(trv_conf_t *cf, void *post, void *data)
{
    trv_conf_deprecated_t *d = (trv_conf_deprecated_t *) post;

    (void) data;

    trv_conf_log_error(TRV_LOG_WARN, cf, 0,
                       "the \"%s\" directive is deprecated, "
                       "use the \"%s\" directive instead",
                       d->old_name, d->new_name);

    return TRV_CONF_OK;
}

// A post handler for number fields, run after the value has been stored. Both limits are
// inclusive: with low 1 and high 9, the values 1 and 9 pass and 10 is refused.
char *
trv_conf_check_num_bounds(trv_conf_t *cf, void *post, void *data)
{
    trv_conf_num_bounds_t *bounds = (trv_conf_num_bounds_t *) post;
    trv_int_t *np = (trv_int_t *) data;

    // A high limit of -1 means no upper limit, which also gives the message a different wording.
    if (bounds->high == -1) {
        if (*np >= bounds->low) {
            return TRV_CONF_OK;
        }

        trv_conf_log_error(TRV_LOG_EMERG, cf, 0,
                           "value must be equal to or greater than %i",
                           bounds->low);

        return TRV_CONF_ERROR;
    }

    if (*np >= bounds->low && *np <= bounds->high) {
        return TRV_CONF_OK;
    }

    trv_conf_log_error(TRV_LOG_EMERG, cf, 0, "value must be between %i and %i",
                       bounds->low, bounds->high);

    return TRV_CONF_ERROR;
}
