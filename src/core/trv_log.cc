/*
 * Formats each message into one line and hands it to a linked list of logs, which write to a file
 * or through a writer such as syslog. Levels are numbers that grow with verbosity, and
 * trv_log_insert keeps the list sorted from the highest level down, so output can stop at the
 * first log that is too quiet. trv_log_init provides a static log that needs no configuration. The
 * error_log directive fills cycle->new_log and chains further entries to it, and
 * trv_log_open_default adds a file log where that list has none.
 */
#include "trv_config.h"
#include "trv_core.h"
#include "trv_syslog.h"

static char *trv_error_log_directive(trv_conf_t *cf, trv_command_t *cmd,
                                     void *conf);
static char *trv_log_set_levels(trv_conf_t *cf, trv_log_t *log);

static trv_command_t trv_errlog_commands[] = {

    {trv_string("error_log"), TRV_MAIN_CONF | TRV_CONF_1MORE,
     trv_error_log_directive, 0, 0, NULL},

    trv_null_command};

static trv_core_module_t trv_errlog_module_ctx = {trv_string("errlog"), NULL,
                                                  NULL};

trv_module_t trv_errlog_module = {TRV_MODULE_V1,
                                  &trv_errlog_module_ctx, /* module context */
                                  trv_errlog_commands, /* module directives */
                                  TRV_CORE_MODULE,     /* module type */
                                  NULL,                /* init master */
                                  NULL,                /* init module */
                                  NULL,                /* init process */
                                  NULL,                /* init thread */
                                  NULL,                /* exit thread */
                                  NULL,                /* exit process */
                                  NULL,                /* exit master */
                                  TRV_MODULE_V1_PADDING};

// trv_log_init fills this one and returns its address, so callers must not free it, and a second
// call reuses the same storage.
static trv_log_t trv_log;
static trv_open_file_t trv_log_file;
// While nonzero, messages at warn or more severe are copied to the console, unless a log in the
// list already wrote them to standard error.
trv_uint_t trv_use_stderr = 1;

// Indexed by numeric level, from emerg at 1 to debug at 8. Slot 0 has no name: level 0 marks a log
// that is not configured yet.
static trv_str_t err_levels[] = {
    trv_null_string,      trv_string("emerg"), trv_string("alert"),
    trv_string("crit"),   trv_string("error"), trv_string("warn"),
    trv_string("notice"), trv_string("info"),  trv_string("debug")};

// Must follow the order of the category bits: trv_log_set_levels moves one name on for each left
// shift of the bit.
static const char *debug_levels[] = {
    "debug_core", "debug_alloc", "debug_mutex", "debug_event",
    "debug_http", "debug_mail",  "debug_stream"};

static_assert(sizeof(err_levels) / sizeof(err_levels[0]) == TRV_LOG_DEBUG + 1,
              "one name per level");
static_assert(sizeof(debug_levels) / sizeof(debug_levels[0]) == 7,
              "one name per debug category bit");

/* the console prefix of a copied line: "vesk: [" level "] " */
#define TRV_LOG_CONSOLE_PREFIX "vesk: "

/*
 * A line is one line: a control byte that reached the message (a name or
 * header a client chose) becomes "\xHH", so no one can forge a line.  The
 * text moves right in place; what no longer fits before last is cut.
 */
static u_char *
trv_log_escape_controls(u_char *start, u_char *end, u_char *last)
{
    static const u_char hex[] = "0123456789ABCDEF";
    u_char *p, *dst, c;
    size_t size, n;

    size = 0;

    for (p = start; p < end; p++) {
        c = *p;
        n = (c < 0x20 || c == 0x7f) ? 4 : 1;

        // An escape is kept whole or dropped: with 3 bytes left, a newline and everything after it
        // are cut.
        if (size + n > (size_t) (last - start)) {
            break;
        }

        size += n;
    }

    if (p == end && size == (size_t) (end - start)) {
        return end; /* nothing to escape: the common case */
    }

    /* [start, p) fits once escaped; escape it backwards in place */

    dst = start + size;

    // Going backwards, dst never falls below p, so no unread byte is overwritten. For "a",
    // newline, "b" the size is 6: "b" goes to offset 5, "\x0A" to offsets 1 to 4, and "a" stays at
    // 0.
    while (p > start) {
        c = *--p;

        if (c < 0x20 || c == 0x7f) {
            *--dst = hex[c & 0xf];
            *--dst = hex[c >> 4];
            *--dst = 'x';
            *--dst = '\\';

        } else {
            *--dst = c;
        }
    }

    return start + size;
}

// Builds the line once on the stack, then offers it to the logs from the head on. The connection
// number, the handler and the debug flag come from the head alone.
static void
trv_log_error_va(trv_uint_t level, trv_log_t *log, trv_err_t err,
                 const char *fmt, va_list args)
{
    u_char *p, *last, *msg;
    ssize_t n;
    trv_uint_t wrote_stderr, debug_connection;
    u_char errstr[TRV_MAX_ERROR_STR];

    last = errstr + TRV_MAX_ERROR_STR;

    p = errstr;

    /* the time cache may not be running yet for the earliest messages */
    if (trv_cached_err_log_time.data != NULL) {
        p = trv_cpymem(p, trv_cached_err_log_time.data,
                       trv_cached_err_log_time.len);
    }

    p = trv_slprintf(p, last, " [%V] ", &err_levels[level]);

    /* pid and thread id; the process id is what trv_pid caches */
    p = trv_slprintf(p, last, "%P#%ud: ", (uint32_t) GetCurrentProcessId(),
                     (unsigned int) GetCurrentThreadId());

    if (log->connection) {
        p = trv_slprintf(p, last, "*%uA ", log->connection);
    }

    // The caller's text begins here: escaping starts at this point, and the console prefix is
    // later written to end exactly at it.
    msg = p;

    p = trv_vslprintf(p, last, fmt, args);

    if (err) {
        p = trv_log_errno(p, last, err);
    }

    if (level != TRV_LOG_DEBUG && log->handler) {
        p = log->handler(log, p, last - p);
    }

    // Steps back if the buffer is full, giving up the last characters to make room for the line
    // ending.
    if (p > last - TRV_LINEFEED_SIZE) {
        p = last - TRV_LINEFEED_SIZE;
    }

    // Runs after the error text and the handler's output are in place, so both are covered, and
    // before the line ending is added, which would otherwise be escaped too.
    p = trv_log_escape_controls(msg, p, last - TRV_LINEFEED_SIZE);

    trv_linefeed(p);

    wrote_stderr = 0;
    // Read before the loop moves log on: a head with this flag sends the line to the whole list,
    // whatever the levels.
    debug_connection = (log->log_level & TRV_LOG_DEBUG_CONNECTION) != 0;

    while (log) {

        // The logs that follow have the same level or a lower one, so none of them would take the
        // line either: an info line stops at a warn log.
        if (log->log_level < level && !debug_connection) {
            break;
        }

        if (log->writer) {
            log->writer(log, level, errstr, p - errstr);
            goto next;
        }

        if (log->file == NULL) {
            goto next;
        }

        if (trv_cached_time != NULL && trv_time() == log->disk_full_time) {
            /* on a full disk, skip the rest of this second's lines */
            goto next;
        }

        n = trv_write_fd(log->file->fd, errstr, p - errstr);

        // Records the second in which the disk was full; the check above then drops lines until
        // the clock moves on and a write is tried again.
        if (n == -1 && trv_errno == TRV_ENOSPC && trv_cached_time != NULL) {
            log->disk_full_time = trv_time();
        }

        if (log->file->fd == trv_stderr) {
            wrote_stderr = 1;
        }

    next:

        log = log->next;
    }

    // For emerg, the console prefix "vesk: [emerg] " takes 14 bytes, 9 fixed ones and 5 for the
    // name, so msg moves back by 14 and the prefix meets the message without a gap.
    if (!trv_use_stderr || level > TRV_LOG_WARN || wrote_stderr) {
        return;
    }

    /*
     * The console copy reuses the line: its prefix is written over the end
     * of the time, pid and thread part, which is always longer.
     */

    msg -= sizeof(TRV_LOG_CONSOLE_PREFIX "[] ") - 1 + err_levels[level].len;

    (void) trv_sprintf(msg, TRV_LOG_CONSOLE_PREFIX "[%V] ", &err_levels[level]);

    (void) trv_write_console(trv_stderr, msg, p - msg);
}

void
trv_log_error_core(trv_uint_t level, trv_log_t *log, trv_err_t err,
                   const char *fmt, ...)
{
    va_list args;

    va_start(args, fmt);
    trv_log_error_va(level, log, err, fmt, args);
    va_end(args);
}

void
trv_log_debug_core(trv_log_t *log, trv_err_t err, const char *fmt, ...)
{
    va_list args;

    va_start(args, fmt);
    trv_log_error_va(TRV_LOG_DEBUG, log, err, fmt, args);
    va_end(args);
}

// The finished text is logged through "%*s", so a percent sign in it is not read as a format
// again. trv_cycle and its log must be set.
void
trv_log_abort(trv_err_t err, const char *fmt, ...)
{
    u_char *p;
    va_list args;
    u_char errstr[TRV_MAX_CONF_ERRSTR];

    va_start(args, fmt);
    p = trv_vsnprintf(errstr, sizeof(errstr) - 1, fmt, args);
    va_end(args);

    trv_log_error(TRV_LOG_ALERT, trv_cycle->log, err, "%*s",
                  (size_t) (p - errstr), errstr);
}

// Writes straight to the console without using a log, so trv_log_init can call it to report that
// the log file did not open.
void
trv_log_stderr(trv_err_t err, const char *fmt, ...)
{
    u_char *p, *last;
    va_list args;
    u_char errstr[TRV_MAX_ERROR_STR];

    last = errstr + TRV_MAX_ERROR_STR;

    p = trv_cpymem(errstr, TRV_LOG_CONSOLE_PREFIX,
                   sizeof(TRV_LOG_CONSOLE_PREFIX) - 1);

    va_start(args, fmt);
    p = trv_vslprintf(p, last, fmt, args);
    va_end(args);

    if (err) {
        p = trv_log_errno(p, last, err);
    }

    if (p > last - TRV_LINEFEED_SIZE) {
        p = last - TRV_LINEFEED_SIZE;
    }

    trv_linefeed(p);

    (void) trv_write_console(trv_stderr, errstr, p - errstr);
}

// Appends the code and its text, as in " (2: text)", and returns the new end. The buffer must hold
// at least 50 bytes before last, because buf may be moved back to last - 50.
u_char *
trv_log_errno(u_char *buf, u_char *last, trv_err_t err)
{
    if (buf > last - 50) {

        /* leave a space for an error code */

        buf = last - 50;
        *buf++ = '.';
        *buf++ = '.';
        *buf++ = '.';
    }

    /* NTSTATUS-like codes read better in hexadecimal */
    if ((uint32_t) err & 0x80000000) {
        buf = trv_slprintf(buf, last, " (%Xd: ", err);
    } else {
        buf = trv_slprintf(buf, last, " (%d: ", err);
    }

    buf = trv_strerror(err, buf, last - buf);

    // If the system's text filled the buffer, the closing bracket is left out.
    if (buf < last) {
        *buf++ = ')';
    }

    return buf;
}

// Falls back to standard error when the file cannot be opened; NULL is returned only when malloc
// fails.
trv_log_t *
trv_log_init(u_char *prefix, u_char *error_log)
{
    u_char *p, *name, *buf;
    size_t nlen, plen;
    trv_err_t err;

    trv_log.file = &trv_log_file;
    trv_log.log_level = TRV_LOG_NOTICE;

    if (error_log == NULL) {
        error_log = (u_char *) "logs/error.log";
    }

    nlen = trv_strlen(error_log);

    if (nlen == 0) {
        /* "-e stderr" */
        trv_log_file.fd = trv_stderr;
        return &trv_log;
    }

    buf = NULL;
    name = error_log;

    /*
     * A drive letter makes the name absolute; so does a leading separator,
     * which takes only the prefix's drive (none: the one drive's root is
     * the host's "/").
     */
    if (error_log[1] != ':' && prefix != NULL && *prefix != '\0') {

        // With prefix "C:/vesk", "logs/error.log" becomes "C:/vesk/logs/error.log", while
        // "/logs/error.log" keeps just the first 2 bytes of the prefix and becomes
        // "C:/logs/error.log".
        plen = trv_strlen(prefix);

        if (trv_path_separator(error_log[0])) {
            plen = (plen >= 2 && prefix[1] == ':' &&
                    ((prefix[0] | 0x20) >= 'a' && (prefix[0] | 0x20) <= 'z'))
                       ? 2
                       : 0;
        }

        // The 2 extra bytes are for a separator that may be added and the terminating zero.
        buf = (u_char *) malloc(plen + nlen + 2);
        if (buf == NULL) {
            return NULL;
        }

        p = trv_cpymem(buf, prefix, plen);

        // The name is tested first: when it starts with a separator, plen can be 0 and p - 1 would
        // lie before buf.
        if (!trv_path_separator(error_log[0]) &&
            !trv_path_separator(*(p - 1))) {
            *p++ = '/';
        }

        (void) trv_cpystrn(p, error_log, nlen + 1);

        name = buf;
    }

    trv_log_file.fd =
        trv_open_file(name, TRV_FILE_APPEND, TRV_FILE_CREATE_OR_OPEN,
                      TRV_FILE_DEFAULT_ACCESS);

    if (trv_log_file.fd == TRV_INVALID_FILE) {
        // Saved at once, since the reporting calls below may change the last error and both must
        // show the same code.
        err = trv_errno;

        trv_log_stderr(err,
                       "[alert] could not open error log file: " trv_open_file_n
                       " \"%s\" failed",
                       name);

        trv_event_log(err,
                      "could not open error log file: " trv_open_file_n
                      " \"%s\" failed",
                      name);

        trv_log_file.fd = trv_stderr;
    }

    // name may point to buf, so it is released only after the messages that print it.
    if (buf) {
        trv_free(buf);
    }

    return &trv_log;
}

trv_int_t
trv_log_open_default(trv_cycle_t *cycle)
{
    trv_log_t *log;

    if (trv_log_get_file_log(&cycle->new_log) != NULL) {
        return TRV_OK;
    }

    // A nonzero level means the head is in use, for example by syslog, so the file log needs an
    // entry of its own.
    if (cycle->new_log.log_level != 0) {
        /* there are some error logs, but no files */

        log = (trv_log_t *) trv_pcalloc(cycle->pool, sizeof(trv_log_t));
        if (log == NULL) {
            return TRV_ERROR;
        }

    } else {
        /* no error logs at all */
        log = &cycle->new_log;
    }

    log->log_level = TRV_LOG_ERR;

    log->file = trv_conf_open_file(cycle, &cycle->error_log);
    if (log->file == NULL) {
        return TRV_ERROR;
    }

    // The level and file must be set by now: insertion sorts by level and may swap the contents of
    // the two structures.
    if (log != &cycle->new_log) {
        trv_log_insert(&cycle->new_log, log);
    }

    return TRV_OK;
}

// Points standard error at the first file log of the cycle, unless the configuration chose stderr
// as a log target.
trv_int_t
trv_log_redirect_stderr(trv_cycle_t *cycle)
{
    trv_log_t *log;
    trv_fd_t fd;

    if (cycle->log_use_stderr) {
        return TRV_OK;
    }

    log = trv_log_get_file_log(cycle->log);
    if (log == NULL) {
        /* nothing to point standard error at */
        return TRV_OK;
    }

    fd = log->file->fd;

    if (fd != trv_stderr) {
        if (trv_set_stderr(fd) == TRV_FILE_ERROR) {
            trv_log_error(TRV_LOG_ALERT, cycle->log, trv_errno,
                          trv_set_stderr_n " failed");

            return TRV_ERROR;
        }
    }

    return TRV_OK;
}

// Logs that use a writer have no file and are passed over; NULL means that no log in the list has
// one.
trv_log_t *
trv_log_get_file_log(trv_log_t *head)
{
    trv_log_t *log;

    for (log = head; log; log = log->next) {
        if (log->file != NULL) {
            return log;
        }
    }

    return NULL;
}

// Arguments 0 and 1 are the directive and its target, so levels start at 2. log_level must be 0 on
// entry when levels are given, as a nonzero value counts as a level already seen.
static char *
trv_log_set_levels(trv_conf_t *cf, trv_log_t *log)
{
    trv_uint_t i, n, d, found;
    trv_str_t *value;

    if (cf->args->nelts == 2) {
        log->log_level = TRV_LOG_ERR;
        return TRV_CONF_OK;
    }

    value = (trv_str_t *) cf->args->elts;

    for (i = 2; i < cf->args->nelts; i++) {
        found = 0;

        for (n = 1; n <= TRV_LOG_DEBUG; n++) {
            if (trv_strcmp(value[i].data, err_levels[n].data) == 0) {

                // This rejects "warn error", and also a level name after a category, as in
                // "debug_http warn".
                if (log->log_level != 0) {
                    trv_conf_log_error(TRV_LOG_EMERG, cf, 0,
                                       "duplicate log level \"%V\"", &value[i]);
                    return TRV_CONF_ERROR;
                }

                log->log_level = n;
                found = 1;
                break;
            }
        }

        for (n = 0, d = TRV_LOG_DEBUG_FIRST; d <= TRV_LOG_DEBUG_LAST; d <<= 1) {
            if (trv_strcmp(value[i].data, debug_levels[n++]) == 0) {

                /* a category only widens a log that has no level name */
                if (log->log_level & ~TRV_LOG_DEBUG_ALL) {
                    trv_conf_log_error(TRV_LOG_EMERG, cf, 0,
                                       "invalid log level \"%V\"", &value[i]);
                    return TRV_CONF_ERROR;
                }

                // Categories add up: "debug_http debug_event" sets both bits.
                log->log_level |= d;
                found = 1;
                break;
            }
        }

        if (!found) {
            trv_conf_log_error(TRV_LOG_EMERG, cf, 0, "invalid log level \"%V\"",
                               &value[i]);
            return TRV_CONF_ERROR;
        }
    }

    // Widened only after the loop, so that "debug" still counts as a level name there and "debug
    // debug_http" is rejected.
    if (log->log_level == TRV_LOG_DEBUG) {
        log->log_level = TRV_LOG_DEBUG_ALL;
    }

    return TRV_CONF_OK;
}

static char *
trv_error_log_directive(trv_conf_t *cf, trv_command_t *cmd, void *conf)
{
    trv_log_t *dummy;

    (void) cmd;
    (void) conf;

    // The head passed on is never NULL, so trv_log_set_log has no reason to replace it, and
    // cycle->new_log stays the head of the list.
    dummy = &cf->cycle->new_log;

    return trv_log_set_log(cf, &dummy);
}

char *
trv_log_set_log(trv_conf_t *cf, trv_log_t **head)
{
    trv_log_t *new_log;
    trv_str_t *value, name;
    trv_syslog_peer_t *peer;

    // Level 0 marks an unused head, which the first directive fills in place; later ones get a
    // zeroed entry from the pool.
    if (*head != NULL && (*head)->log_level == 0) {
        new_log = *head;

    } else {

        new_log = (trv_log_t *) trv_pcalloc(cf->pool, sizeof(trv_log_t));
        if (new_log == NULL) {
            return TRV_CONF_ERROR;
        }

        if (*head == NULL) {
            *head = new_log;
        }
    }

    value = (trv_str_t *) cf->args->elts;

    if (trv_strcmp(value[1].data, "stderr") == 0) {
        trv_str_null(&name);
        // Makes trv_log_redirect_stderr leave standard error where it is.
        cf->cycle->log_use_stderr = 1;

        new_log->file = trv_conf_open_file(cf->cycle, &name);
        if (new_log->file == NULL) {
            return TRV_CONF_ERROR;
        }

    } else if (trv_strncmp(value[1].data, "memory:", 7) == 0) {

        trv_conf_log_error(TRV_LOG_EMERG, cf, 0,
                           "vesk was built without debug support");
        return TRV_CONF_ERROR;

    } else if (trv_strncmp(value[1].data, "syslog:", 7) == 0) {

        peer = trv_pcalloc_type<trv_syslog_peer_t>(cf->pool);
        if (peer == NULL) {
            return TRV_CONF_ERROR;
        }

        if (trv_syslog_process_conf(cf, peer) != TRV_CONF_OK) {
            return TRV_CONF_ERROR;
        }

        // The output loop calls a writer instead of writing to a file, so no file is set on this
        // path.
        new_log->writer = trv_syslog_writer;
        new_log->wdata = peer;

    } else {
        new_log->file = trv_conf_open_file(cf->cycle, &value[1]);
        if (new_log->file == NULL) {
            return TRV_CONF_ERROR;
        }
    }

    // Must come before the insertion, which sorts by the level set here.
    if (trv_log_set_levels(cf, new_log) != TRV_CONF_OK) {
        return TRV_CONF_ERROR;
    }

    if (*head != new_log) {
        trv_log_insert(*head, new_log);
    }

    return TRV_CONF_OK;
}

// Keeps levels in falling order; equal levels stay in order of insertion because the comparisons
// are strict. new_log->next must be NULL on entry, since appending at the end leaves it unchanged.
void
trv_log_insert(trv_log_t *log, trv_log_t *new_log)
{
    trv_log_t tmp;

    if (new_log->log_level > log->log_level) {

        /*
         * The head's address must not change: the new log's contents take
         * the head's place and the old head's contents follow right after.
         */

        tmp = *log;
        *log = *new_log;
        *new_log = tmp;

        // Needed after the swap, which gave the head the new log's next. When info is inserted
        // before error, the head now holds info, and new_log holds error together with its link to
        // the rest of the list.
        log->next = new_log;
        return;
    }

    while (log->next) {
        if (new_log->log_level > log->next->log_level) {
            new_log->next = log->next;
            log->next = new_log;
            return;
        }

        log = log->next;
    }

    log->next = new_log;
}
