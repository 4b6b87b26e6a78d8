/*
 * Parses the access log directives and, for a request handed to its log phase handler, writes the
 * configured lines. Configuration turns a format text into a list of trv_log_op_t, and a
 * trv_http_log_t ties such a list to one destination and an optional condition. At run time
 * trv_http_log_handler passes the location's logs to trv_http_log_write_all, which measures a
 * line, runs the list into a buffer and sends the result. The built-in pieces reach the request
 * through trv_log_ctx_t. A format must be defined before the access_log that names it; only the
 * predefined one is compiled later, in trv_http_log_init.
 */
#include "trv_config.h"
#include "trv_core.h"
#include "trv_http.h"
#include "trv_log_format.h"
#include "trv_syslog.h"

/*
 * The access log: one line per finished request, built from a named format,
 * written to plain files (buffered, gzip-compressed, flushed on a timer),
 * to files whose names hold variables, or to syslog servers.
 */

typedef struct {
    trv_str_t name;
    // NULL for the predefined format; a log_format gets an array of its own before its text is
    // compiled.
    trv_array_t *flushes;
    // Held by pointer, so a list filled after some log took this record's address is still the
    // list that log runs. The predefined format depends on this, as it is compiled last.
    trv_array_t *ops; /* trv_log_op_t */
} trv_http_log_fmt_t;

typedef struct {
    // Element 0 is the predefined "combined" format, pushed when the configuration is created. The
    // merge and trv_http_log_init find it by position, so nothing may be put before it.
    trv_array_t formats; /* trv_http_log_fmt_t */
    // Set once some log refers to element 0 of formats; trv_http_log_init leaves that format's
    // list empty otherwise.
    trv_uint_t combined_used;
} trv_http_log_main_conf_t;

// A file name with variables, compiled into two lists: one run adds up the length of the name, the
// other writes its bytes.
typedef struct {
    trv_array_t *lengths;
    trv_array_t *values;
    /* bytes of the full name before its first variable */
    size_t fixed;
} trv_http_log_script_t;

// One destination with its format. Just one of file, script and syslog_peer is set, and the others
// stay NULL; the write path picks its branch by these pointers.
typedef struct {
    trv_open_file_t *file;
    trv_http_log_script_t *script;
    // Changes at run time: the second in which the disk was found full is compared with the
    // current time before a line is built, and failed writes are handed this state too.
    trv_log_write_state_t state;
    /* second of the last report of a name refused for leaving its folder */
    time_t unsafe_name_time;
    trv_syslog_peer_t *syslog_peer;
    trv_http_log_fmt_t *format;
    // NULL means no condition. Otherwise it is evaluated for the request, and an empty value or
    // exactly "0" skips this log, while "00" does not.
    trv_http_complex_value_t *filter;
} trv_http_log_t;

typedef struct {
    // NULL until a destination is named at this level. A level that inherits takes the parent's
    // pointer, so both share the same records and their run-time state.
    trv_array_t *logs; /* trv_http_log_t */

    // Has three meanings until the merge: TRV_CONF_UNSET_PTR when the directive was not given,
    // NULL when it was turned off, and a real cache otherwise. Only the first one inherits.
    trv_open_file_cache_t *open_file_cache;
    time_t open_file_cache_valid;
    trv_uint_t open_file_cache_min_uses;

    // Wins over logs: the handler looks at it first, so "access_log off" silences a level even if
    // other access_log lines filled its array.
    trv_uint_t off;
} trv_http_log_loc_conf_t;

static void *trv_http_log_create_main_conf(trv_conf_t *cf);
static void *trv_http_log_create_loc_conf(trv_conf_t *cf);
static char *trv_http_log_merge_loc_conf(trv_conf_t *cf, void *parent,
                                         void *child);
static char *trv_http_log_set_format(trv_conf_t *cf, trv_command_t *cmd,
                                     void *conf);
static char *trv_http_log_set_log(trv_conf_t *cf, trv_command_t *cmd,
                                  void *conf);
static char *trv_http_log_open_file_cache(trv_conf_t *cf, trv_command_t *cmd,
                                          void *conf);
static trv_int_t trv_http_log_init(trv_conf_t *cf);

// Formats are accepted at the http level only and kept in one list for the whole configuration,
// whereas logs and the file cache can be set per server or location.
static trv_command_t trv_http_log_commands[] = {

    {trv_string("log_format"), TRV_HTTP_MAIN_CONF | TRV_CONF_2MORE,
     trv_http_log_set_format, TRV_HTTP_MAIN_CONF_OFFSET, 0, NULL},

    {trv_string("access_log"),
     TRV_HTTP_MAIN_CONF | TRV_HTTP_SRV_CONF | TRV_HTTP_LOC_CONF |
         TRV_HTTP_LIF_CONF | TRV_HTTP_LMT_CONF | TRV_CONF_1MORE,
     trv_http_log_set_log, TRV_HTTP_LOC_CONF_OFFSET, 0, NULL},

    {trv_string("open_log_file_cache"),
     TRV_HTTP_MAIN_CONF | TRV_HTTP_SRV_CONF | TRV_HTTP_LOC_CONF |
         TRV_CONF_TAKE1234,
     trv_http_log_open_file_cache, TRV_HTTP_LOC_CONF_OFFSET, 0, NULL},

    trv_null_command};

// The postconfiguration hook has to come after directives are parsed and locations merged, since
// both of these steps can set combined_used, which it reads.
static trv_http_module_t trv_http_log_module_ctx = {
    NULL,              /* preconfiguration */
    trv_http_log_init, /* postconfiguration */

    trv_http_log_create_main_conf, /* create main configuration */
    NULL,                          /* init main configuration */

    NULL, /* create server configuration */
    NULL, /* merge server configuration */

    trv_http_log_create_loc_conf, /* create location configuration */
    trv_http_log_merge_loc_conf   /* merge location configuration */
};

extern "C" {
trv_int_t trv_http_log_handler(trv_http_request_t *r);

trv_module_t trv_http_log_module = {
    TRV_MODULE_V1,
    &trv_http_log_module_ctx, /* module context */
    trv_http_log_commands,    /* module directives */
    TRV_HTTP_MODULE,          /* module type */
    NULL,                     /* init master */
    NULL,                     /* init module */
    NULL,                     /* init process */
    NULL,                     /* init thread */
    NULL,                     /* exit thread */
    NULL,                     /* exit process */
    NULL,                     /* exit master */
    TRV_MODULE_V1_PADDING};
}

// The destination used when neither a level nor its parent has any access_log setting.
static trv_str_t trv_http_access_log = trv_string("logs/access.log");

static const char trv_http_combined_fmt[] =
    "$remote_addr - $remote_user [$time_local] "
    "\"$request\" $status $body_bytes_sent "
    "\"$http_referer\" \"$http_user_agent\"";

// The minus one drops the closing NUL. The three pieces of the text have 42, 36 and 34 characters,
// which makes 112; an edit of the format has to change this number as well.
static_assert(sizeof(trv_http_combined_fmt) - 1 == 112, "the combined format");

/* the built-in fixed-width pieces */

static trv_http_request_t *
trv_http_log_request(trv_log_ctx_t *ctx)
{
    // Relies on trv_http_log_write_all having stored the request in ctx.data.
    return (trv_http_request_t *) ctx->data;
}

// Returns NULL so that a caller can return this result directly; the NULL then ends the run of the
// list, and trv_http_log_write_all turns it into TRV_ERROR.
static u_char *
trv_http_log_no_room(trv_log_ctx_t *ctx)
{
    trv_log_error(TRV_LOG_ALERT, ctx->log, 0,
                  "no buffer space in log script copy");
    return NULL;
}

// Leaves the calling function, not just the macro, when fewer than op->len bytes remain. The
// subtraction is cast to an unsigned type, so end must not lie before buf, or the difference would
// wrap to a huge room.
#define trv_http_log_check_room(ctx, buf, end, op)                             \
    if ((size_t) ((end) - (buf)) < (op)->len) {                                \
        return trv_http_log_no_room(ctx);                                      \
    }

static u_char *
trv_http_log_pipe(trv_log_ctx_t *ctx, u_char *buf, u_char *end,
                  trv_log_op_t *op)
{
    trv_http_log_check_room(ctx, buf, end, op);

    *buf++ = trv_http_log_request(ctx)->pipeline ? 'p' : '.';

    return buf;
}

static u_char *
trv_http_log_time(trv_log_ctx_t *ctx, u_char *buf, u_char *end,
                  trv_log_op_t *op)
{
    trv_http_log_check_room(ctx, buf, end, op);

    return trv_cpymem(buf, trv_cached_http_log_time.data,
                      trv_cached_http_log_time.len);
}

static u_char *
trv_http_log_iso8601(trv_log_ctx_t *ctx, u_char *buf, u_char *end,
                     trv_log_op_t *op)
{
    trv_http_log_check_room(ctx, buf, end, op);

    return trv_cpymem(buf, trv_cached_http_log_iso8601.data,
                      trv_cached_http_log_iso8601.len);
}

static u_char *
trv_http_log_msec(trv_log_ctx_t *ctx, u_char *buf, u_char *end,
                  trv_log_op_t *op)
{
    trv_time_t *tp;

    trv_http_log_check_room(ctx, buf, end, op);

    tp = trv_timeofday();

    return trv_sprintf(buf, "%T.%03M", tp->sec, (trv_msec_t) tp->msec);
}

static u_char *
trv_http_log_request_time(trv_log_ctx_t *ctx, u_char *buf, u_char *end,
                          trv_log_op_t *op)
{
    trv_time_t *tp;
    trv_msec_int_t ms;
    trv_http_request_t *r;

    trv_http_log_check_room(ctx, buf, end, op);

    r = trv_http_log_request(ctx);
    tp = trv_timeofday();

    // The parts are subtracted as signed numbers because the millisecond part may go negative: a
    // start at 100.900 and an end at 102.150 give 2000 + (150 - 900) = 1250, printed as "1.250". A
    // negative total becomes "0.000".
    ms = (trv_msec_int_t) ((tp->sec - r->start_sec) * 1000 +
                           ((trv_msec_int_t) tp->msec -
                            (trv_msec_int_t) r->start_msec));
    /* the clock may have stepped back */
    ms = trv_max(ms, 0);

    return trv_sprintf(buf, "%T.%03M", (time_t) ms / 1000, ms % 1000);
}

static u_char *
trv_http_log_status(trv_log_ctx_t *ctx, u_char *buf, u_char *end,
                    trv_log_op_t *op)
{
    trv_uint_t status;
    trv_http_request_t *r;

    trv_http_log_check_room(ctx, buf, end, op);

    r = trv_http_log_request(ctx);

    // An error status takes precedence over the one in the response headers. With neither set, an
    // HTTP/0.9 request is logged as "009" and any other as "000", as the format pads to three
    // digits.
    if (r->err_status) {
        status = r->err_status;

    } else if (r->headers_out.status) {
        status = r->headers_out.status;

    } else if (r->http_version == TRV_HTTP_VERSION_9) {
        status = 9;

    } else {
        status = 0;
    }

    return trv_sprintf(buf, "%03ui", status);
}

static u_char *
trv_http_log_bytes_sent(trv_log_ctx_t *ctx, u_char *buf, u_char *end,
                        trv_log_op_t *op)
{
    trv_http_log_check_room(ctx, buf, end, op);

    return trv_sprintf(buf, "%O", trv_http_log_request(ctx)->connection->sent);
}

static u_char *
trv_http_log_body_bytes_sent(trv_log_ctx_t *ctx, u_char *buf, u_char *end,
                             trv_log_op_t *op)
{
    trv_off_t length;
    trv_http_request_t *r;

    trv_http_log_check_room(ctx, buf, end, op);

    r = trv_http_log_request(ctx);

    // What the connection sent less the header: 500 bytes with a 200-byte header give 300. If
    // sending stopped inside the header the difference is negative, and "0" is written instead.
    length = r->connection->sent - (trv_off_t) r->header_size;

    if (length > 0) {
        return trv_sprintf(buf, "%O", length);
    }

    *buf = '0';

    return buf + 1;
}

static u_char *
trv_http_log_request_length(trv_log_ctx_t *ctx, u_char *buf, u_char *end,
                            trv_log_op_t *op)
{
    trv_http_log_check_room(ctx, buf, end, op);

    return trv_sprintf(buf, "%O", trv_http_log_request(ctx)->request_length);
}

/* the built-in pieces; shared with tests through its name */
extern "C" trv_log_var_t trv_http_log_vars[];

// The number in a row is the room its function asks for, so it must cover the longest output.
// Twenty characters hold any 64-bit number with its sign, and 24 add a dot and three digits for
// milliseconds. The row with the empty name ends the table and must stay last.
trv_log_var_t trv_http_log_vars[] = {
    {trv_string("pipe"), 1, trv_http_log_pipe},
    {trv_string("time_local"), sizeof("28/Sep/1970:12:00:00 +0600") - 1,
     trv_http_log_time},
    {trv_string("time_iso8601"), sizeof("1970-09-28T12:00:00+06:00") - 1,
     trv_http_log_iso8601},
    {trv_string("msec"), 24, trv_http_log_msec},
    {trv_string("request_time"), 24, trv_http_log_request_time},
    {trv_string("status"), 20, trv_http_log_status},
    {trv_string("bytes_sent"), 20, trv_http_log_bytes_sent},
    {trv_string("body_bytes_sent"), 20, trv_http_log_body_bytes_sent},
    {trv_string("request_length"), 20, trv_http_log_request_length},
    {trv_null_string, 0, NULL}};

// Fits the untyped callback of trv_log_ctx_t to the HTTP variables. The index is one that
// trv_http_get_variable_index gave out while the format was compiled.
static trv_variable_value_t *
trv_http_log_get_variable(void *data, trv_uint_t index)
{
    return trv_http_get_indexed_variable((trv_http_request_t *) data, index);
}

/* configuration */

static void *
trv_http_log_create_main_conf(trv_conf_t *cf)
{
    trv_http_log_fmt_t *fmt;
    trv_http_log_main_conf_t *conf;

    conf = (trv_http_log_main_conf_t *) trv_pcalloc(
        cf->pool, sizeof(trv_http_log_main_conf_t));
    if (conf == NULL) {
        return NULL;
    }

    if (trv_array_init(&conf->formats, cf->pool, 4,
                       sizeof(trv_http_log_fmt_t)) != TRV_OK) {
        return NULL;
    }

    // This first push makes "combined" element 0. Being in the list from the start, it can be
    // named by any access_log and its name cannot be taken by a log_format.
    fmt = (trv_http_log_fmt_t *) trv_array_push(&conf->formats);
    if (fmt == NULL) {
        return NULL;
    }

    trv_str_set(&fmt->name, "combined");

    fmt->flushes = NULL;

    // Created empty here so that logs can already refer to the format; trv_http_log_init fills it
    // if it is needed.
    fmt->ops = trv_array_create(cf->pool, 16, sizeof(trv_log_op_t));
    if (fmt->ops == NULL) {
        return NULL;
    }

    return conf;
}

static void *
trv_http_log_create_loc_conf(trv_conf_t *cf)
{
    trv_http_log_loc_conf_t *conf;

    conf = (trv_http_log_loc_conf_t *) trv_pcalloc(
        cf->pool, sizeof(trv_http_log_loc_conf_t));
    if (conf == NULL) {
        return NULL;
    }

    // The zeroed memory already means "not set" for the other fields. Here NULL stands for a cache
    // turned off, so the unset state needs a value of its own.
    conf->open_file_cache = (trv_open_file_cache_t *) TRV_CONF_UNSET_PTR;

    return conf;
}

static char *
trv_http_log_merge_loc_conf(trv_conf_t *cf, void *parent, void *child)
{
    trv_http_log_loc_conf_t *prev = (trv_http_log_loc_conf_t *) parent;
    trv_http_log_loc_conf_t *conf = (trv_http_log_loc_conf_t *) child;

    trv_http_log_t *log;
    trv_http_log_fmt_t *fmt;
    trv_http_log_main_conf_t *lmcf;

    // The validity time and the use count travel with the cache they were given for, so a level
    // with its own cache, or with the cache off, takes none of the three from its parent.
    if (conf->open_file_cache == TRV_CONF_UNSET_PTR) {

        conf->open_file_cache = prev->open_file_cache;
        conf->open_file_cache_valid = prev->open_file_cache_valid;
        conf->open_file_cache_min_uses = prev->open_file_cache_min_uses;

        if (conf->open_file_cache == TRV_CONF_UNSET_PTR) {
            conf->open_file_cache = NULL;
        }
    }

    // Any access_log at this level, "off" included, replaces the parent's logs as a whole; the two
    // lists are not joined.
    if (conf->logs || conf->off) {
        return TRV_CONF_OK;
    }

    conf->logs = prev->logs;
    conf->off = prev->off;

    if (conf->logs || conf->off) {
        return TRV_CONF_OK;
    }

    // Neither this level nor its parent said anything about logging, so one default log is made
    // here. Levels merged below this one then inherit it through the pointer above.
    conf->logs = trv_array_create(cf->pool, 2, sizeof(trv_http_log_t));
    if (conf->logs == NULL) {
        return TRV_CONF_ERROR;
    }

    log = (trv_http_log_t *) trv_array_push(conf->logs);
    if (log == NULL) {
        return TRV_CONF_ERROR;
    }

    trv_memzero(log, sizeof(trv_http_log_t));

    log->file = trv_conf_open_file(cf->cycle, &trv_http_access_log);
    if (log->file == NULL) {
        return TRV_CONF_ERROR;
    }

    lmcf = (trv_http_log_main_conf_t *) trv_http_conf_get_module_main_conf(
        cf, trv_http_log_module);
    fmt = (trv_http_log_fmt_t *) lmcf->formats.elts;

    /* the default format is the first */
    log->format = &fmt[0];
    // Without this mark trv_http_log_init would not compile the format, and the default log would
    // run an empty list.
    lmcf->combined_used = 1;

    return TRV_CONF_OK;
}

// Compiles the strings of args from index s on into the lists of fmt. A log_format passes 2, to
// step over the directive and the format name; the predefined text is the only element of its
// array and passes 0.
static char *
trv_http_log_compile(trv_conf_t *cf, trv_http_log_fmt_t *fmt, trv_array_t *args,
                     trv_uint_t s)
{
    trv_log_compile_t lc;

    lc.cf = cf;
    lc.vars = trv_http_log_vars;
    lc.variable_index = trv_http_get_variable_index;
    lc.flushes = fmt->flushes;
    lc.ops = fmt->ops;

    return trv_log_compile_format(&lc, args, s);
}

static char *
trv_http_log_set_format(trv_conf_t *cf, trv_command_t *cmd, void *conf)
{
    trv_http_log_main_conf_t *lmcf = (trv_http_log_main_conf_t *) conf;

    trv_str_t *value;
    trv_uint_t i;
    trv_http_log_fmt_t *fmt;

    (void) cmd;

    value = (trv_str_t *) cf->args->elts;

    fmt = (trv_http_log_fmt_t *) lmcf->formats.elts;
    // The comparison minds case, so "main" and "Main" can both be defined; trv_http_log_set_log
    // knows how to choose between them. A format called "combined" is refused, as the predefined
    // one already holds that name.
    for (i = 0; i < lmcf->formats.nelts; i++) {
        if (fmt[i].name.len == value[1].len &&
            trv_strcmp(fmt[i].name.data, value[1].data) == 0) {
            trv_conf_log_error(TRV_LOG_EMERG, cf, 0,
                               "duplicate \"log_format\" name \"%V\"",
                               &value[1]);
            return TRV_CONF_ERROR;
        }
    }

    fmt = (trv_http_log_fmt_t *) trv_array_push(&lmcf->formats);
    if (fmt == NULL) {
        return TRV_CONF_ERROR;
    }

    fmt->name = value[1];

    fmt->flushes = trv_array_create(cf->pool, 4, sizeof(uintptr_t));
    if (fmt->flushes == NULL) {
        return TRV_CONF_ERROR;
    }

    fmt->ops = trv_array_create(cf->pool, 16, sizeof(trv_log_op_t));
    if (fmt->ops == NULL) {
        return TRV_CONF_ERROR;
    }

    return trv_http_log_compile(cf, fmt, cf->args, 2);
}

static char *
trv_http_log_set_log(trv_conf_t *cf, trv_command_t *cmd, void *conf)
{
    trv_http_log_loc_conf_t *llcf = (trv_http_log_loc_conf_t *) conf;

    // Locals are declared here without initial values because of the goto below: C++ does not
    // allow a jump forward past an initialized declaration in the same scope.
    ssize_t size;
    trv_int_t gzip;
    trv_uint_t i, n;
    trv_msec_t flush;
    trv_str_t *value, name, s;
    trv_http_log_t *log;
    trv_syslog_peer_t *peer;
    trv_http_log_fmt_t *fmt;
    trv_http_log_main_conf_t *lmcf;
    trv_http_script_compile_t sc;
    trv_http_compile_complex_value_t ccv;

    (void) cmd;

    value = (trv_str_t *) cf->args->elts;

    // "off" must stand alone: a further parameter is an error, not ignored.
    if (trv_strcmp(value[1].data, "off") == 0) {
        llcf->off = 1;
        if (cf->args->nelts == 2) {
            return TRV_CONF_OK;
        }

        trv_conf_log_error(TRV_LOG_EMERG, cf, 0, "invalid parameter \"%V\"",
                           &value[2]);
        return TRV_CONF_ERROR;
    }

    if (llcf->logs == NULL) {
        llcf->logs = trv_array_create(cf->pool, 2, sizeof(trv_http_log_t));
        if (llcf->logs == NULL) {
            return TRV_CONF_ERROR;
        }
    }

    lmcf = (trv_http_log_main_conf_t *) trv_http_conf_get_module_main_conf(
        cf, trv_http_log_module);

    log = (trv_http_log_t *) trv_array_push(llcf->logs);
    if (log == NULL) {
        return TRV_CONF_ERROR;
    }

    // The later tests for a NULL format, script, file and peer depend on this clearing, and so
    // does the first report of a refused name, which counts from time zero.
    trv_memzero(log, sizeof(trv_http_log_t));

    if (trv_strncmp(value[1].data, "syslog:", 7) == 0) {

        peer = (trv_syslog_peer_t *) trv_pcalloc(cf->pool,
                                                 sizeof(trv_syslog_peer_t));
        if (peer == NULL) {
            return TRV_CONF_ERROR;
        }

        // Gets the whole directive through cf and takes the server's settings from there into
        // peer.
        if (trv_syslog_process_conf(cf, peer) != TRV_CONF_OK) {
            return TRV_CONF_ERROR;
        }

        log->syslog_peer = peer;

        goto process_formats;
    }

    // Zero means a constant name, whose file is opened through the cycle's list. Otherwise the
    // name differs between requests and can only be opened when a line is written.
    n = trv_http_script_variables_count(&value[1]);

    if (n == 0) {
        log->file = trv_conf_open_file(cf->cycle, &value[1]);
        if (log->file == NULL) {
            return TRV_CONF_ERROR;
        }

    } else {
        /* the name is made full first, so no value can leave the prefix */
        if (trv_conf_full_name(cf->cycle, &value[1], 0) != TRV_OK) {
            return TRV_CONF_ERROR;
        }

        log->script = (trv_http_log_script_t *) trv_pcalloc(
            cf->pool, sizeof(trv_http_log_script_t));
        if (log->script == NULL) {
            return TRV_CONF_ERROR;
        }

        // Taken after the name is made full, so that the offset fits the names produced at run
        // time. For "/var/log/$host.log" it is 9, the length of "/var/log/". A variable was
        // counted above, so a "$" is found.
        log->script->fixed =
            (u_char *) trv_strlchr(value[1].data, value[1].data + value[1].len,
                                   '$') -
            value[1].data;

        trv_memzero(&sc, sizeof(trv_http_script_compile_t));

        sc.cf = cf;
        sc.source = &value[1];
        sc.lengths = &log->script->lengths;
        sc.values = &log->script->values;
        sc.variables = n;
        // The two lists are later run from bare element pointers with no count, so they need an
        // end of their own, which these two flags ask for.
        sc.complete_lengths = 1;
        sc.complete_values = 1;

        if (trv_http_script_compile(&sc) != TRV_OK) {
            return TRV_CONF_ERROR;
        }
    }

process_formats:

    // The format is known by its position: options start at the fourth word. In "access_log a.log
    // buffer=32k" the option is therefore taken as a format name and refused as unknown; the
    // format has to be spelled out before any option.
    if (cf->args->nelts >= 3) {
        name = value[2];

    } else {
        trv_str_set(&name, "combined");
    }

    /*
     * Names differing in case only are formats of their own: the one of
     * the very name comes first, else the first of any case.
     */
    fmt = (trv_http_log_fmt_t *) lmcf->formats.elts;
    for (i = 0; i < lmcf->formats.nelts; i++) {
        if (fmt[i].name.len != name.len ||
            trv_strncasecmp(fmt[i].name.data, name.data, name.len) != 0) {
            continue;
        }

        // Keeps the first match of any case and goes on looking. With "Main" and "main" defined in
        // that order, the name "main" first picks "Main" here and is then corrected by the exact
        // match below; "MAIN" stays with "Main".
        if (log->format == NULL) {
            log->format = &fmt[i];
        }

        if (trv_strncmp(fmt[i].name.data, name.data, name.len) == 0) {
            log->format = &fmt[i];
            break;
        }
    }

    if (log->format == NULL) {
        trv_conf_log_error(TRV_LOG_EMERG, cf, 0, "unknown log format \"%V\"",
                           &name);
        return TRV_CONF_ERROR;
    }

    /* the predefined format is made only when some log uses it */
    if (log->format == &fmt[0]) {
        lmcf->combined_used = 1;
    }

    // Zero means "not asked for" in all three, which is why the options below refuse an explicit
    // zero.
    size = 0;
    flush = 0;
    gzip = 0;

    for (i = 3; i < cf->args->nelts; i++) {

        if (trv_strncmp(value[i].data, "buffer=", 7) == 0) {
            s.len = value[i].len - 7;
            s.data = value[i].data + 7;

            size = trv_parse_size(&s);

            if (size == TRV_ERROR || size == 0) {
                trv_conf_log_error(TRV_LOG_EMERG, cf, 0,
                                   "invalid buffer size \"%V\"", &s);
                return TRV_CONF_ERROR;
            }

            continue;
        }

        if (trv_strncmp(value[i].data, "flush=", 6) == 0) {
            s.len = value[i].len - 6;
            s.data = value[i].data + 6;

            // Asks for milliseconds, unlike the times of open_log_file_cache, which are parsed in
            // seconds. The error value is cast before the comparison because the result has
            // already been converted to trv_msec_t.
            flush = (trv_msec_t) trv_parse_time(&s, 0);

            if (flush == (trv_msec_t) TRV_ERROR || flush == 0) {
                trv_conf_log_error(TRV_LOG_EMERG, cf, 0,
                                   "invalid flush time \"%V\"", &s);
                return TRV_CONF_ERROR;
            }

            continue;
        }

        if (trv_strncmp(value[i].data, "gzip", 4) == 0 &&
            (value[i].len == 4 || value[i].data[4] == '=')) {
            // Compression needs a buffer, so one of 65536 bytes is supplied if no size is known
            // yet. The order of options does not matter: an earlier buffer= is kept, and a later
            // one replaces this default.
            if (size == 0) {
                size = 64 * 1024;
            }

            if (value[i].len == 4) {
                gzip = 1;
                continue;
            }

            // Skips the five characters of "gzip=", so "gzip=6" leaves "6". A word such as
            // "gzipped" fails the test above and ends as an invalid parameter.
            s.len = value[i].len - 5;
            s.data = value[i].data + 5;

            gzip = trv_atoi(s.data, s.len);

            if (gzip < 1 || gzip > 9) {
                trv_conf_log_error(TRV_LOG_EMERG, cf, 0,
                                   "invalid compression level \"%V\"", &s);
                return TRV_CONF_ERROR;
            }

            continue;
        }

        if (trv_strncmp(value[i].data, "if=", 3) == 0) {
            s.len = value[i].len - 3;
            s.data = value[i].data + 3;

            // Clears the optional fields of the compile request, since only three of them are set
            // here.
            trv_memzero(&ccv, sizeof(trv_http_compile_complex_value_t));

            ccv.cf = cf;
            ccv.value = &s;
            ccv.complex_value = (trv_http_complex_value_t *) trv_palloc(
                cf->pool, sizeof(trv_http_complex_value_t));
            if (ccv.complex_value == NULL) {
                return TRV_CONF_ERROR;
            }

            if (trv_http_compile_complex_value(&ccv) != TRV_OK) {
                return TRV_CONF_ERROR;
            }

            log->filter = ccv.complex_value;

            continue;
        }

        trv_conf_log_error(TRV_LOG_EMERG, cf, 0, "invalid parameter \"%V\"",
                           &value[i]);
        return TRV_CONF_ERROR;
    }

    // Checked after the loop so that flush= may come before buffer= or gzip.
    if (flush && size == 0) {
        trv_conf_log_error(TRV_LOG_EMERG, cf, 0,
                           "no buffer is defined for access_log \"%V\"",
                           &value[1]);
        return TRV_CONF_ERROR;
    }

    // The buffer belongs to log->file, which is NULL for names with variables and for syslog. Both
    // cases have to be turned away before the call below uses the file.
    if (size) {

        if (log->script) {
            trv_conf_log_error(TRV_LOG_EMERG, cf, 0,
                               "buffered logs cannot have variables in name");
            return TRV_CONF_ERROR;
        }

        if (log->syslog_peer) {
            trv_conf_log_error(TRV_LOG_EMERG, cf, 0,
                               "logs to syslog cannot be buffered");
            return TRV_CONF_ERROR;
        }

        return trv_log_set_buffer(cf, log->file, (size_t) size, flush, gzip,
                                  &value[1]);
    }

    return TRV_CONF_OK;
}

static char *
trv_http_log_open_file_cache(trv_conf_t *cf, trv_command_t *cmd, void *conf)
{
    trv_http_log_loc_conf_t *llcf = (trv_http_log_loc_conf_t *) conf;

    time_t inactive, valid;
    trv_str_t *value, s;
    trv_int_t max, min_uses;
    trv_uint_t i;

    (void) cmd;

    // Works for "off" too, because that leaves NULL and not the unset value.
    if (llcf->open_file_cache != TRV_CONF_UNSET_PTR) {
        return (char *) "is duplicate";
    }

    value = (trv_str_t *) cf->args->elts;

    // Defaults for what is not given, with both times in seconds. The zero in max marks it as
    // missing, and it is the one parameter that has no usable default.
    max = 0;
    inactive = 10;
    valid = 60;
    min_uses = 1;

    for (i = 1; i < cf->args->nelts; i++) {

        if (trv_strncmp(value[i].data, "max=", 4) == 0) {

            // Only a value that is not a number fails here; "max=0" goes through and is reported
            // after the loop as a missing "max".
            max = trv_atoi(value[i].data + 4, value[i].len - 4);
            if (max == TRV_ERROR) {
                goto failed;
            }

            continue;
        }

        if (trv_strncmp(value[i].data, "inactive=", 9) == 0) {

            s.len = value[i].len - 9;
            s.data = value[i].data + 9;

            inactive = trv_parse_time(&s, 1);
            if (inactive == (time_t) TRV_ERROR) {
                goto failed;
            }

            continue;
        }

        if (trv_strncmp(value[i].data, "min_uses=", 9) == 0) {

            min_uses = trv_atoi(value[i].data + 9, value[i].len - 9);
            if (min_uses == TRV_ERROR) {
                goto failed;
            }

            continue;
        }

        if (trv_strncmp(value[i].data, "valid=", 6) == 0) {

            s.len = value[i].len - 6;
            s.data = value[i].data + 6;

            valid = trv_parse_time(&s, 1);
            if (valid == (time_t) TRV_ERROR) {
                goto failed;
            }

            continue;
        }

        if (trv_strcmp(value[i].data, "off") == 0) {

            // Once stored, NULL is not overwritten by the other parameters, so "off" wins wherever
            // it stands, though the rest are still checked for form.
            llcf->open_file_cache = NULL;

            continue;
        }

    // Reached by a goto from a value that did not parse, or by falling through when no name
    // matched. In both cases i still points at the parameter to report.
    failed:

        trv_conf_log_error(TRV_LOG_EMERG, cf, 0,
                           "invalid \"open_log_file_cache\" parameter \"%V\"",
                           &value[i]);
        return TRV_CONF_ERROR;
    }

    // Without "off" the field still holds the unset value, which is not NULL, so this test is true
    // for "off" alone.
    if (llcf->open_file_cache == NULL) {
        return TRV_CONF_OK;
    }

    if (max == 0) {
        trv_conf_log_error(
            TRV_LOG_EMERG, cf, 0,
            "\"open_log_file_cache\" must have \"max\" parameter");
        return TRV_CONF_ERROR;
    }

    llcf->open_file_cache =
        trv_open_file_cache_init(cf->pool, (trv_uint_t) max, inactive);

    // A failed creation leaves NULL in the field, which elsewhere means "off", so it has to be
    // told apart here and reported as an error.
    if (llcf->open_file_cache) {
        llcf->open_file_cache_valid = valid;
        llcf->open_file_cache_min_uses = (trv_uint_t) min_uses;

        return TRV_CONF_OK;
    }

    return TRV_CONF_ERROR;
}

static trv_int_t
trv_http_log_init(trv_conf_t *cf)
{
    trv_str_t *value;
    trv_array_t a;
    trv_http_handler_pt *h;
    trv_http_log_fmt_t *fmt;
    trv_http_log_main_conf_t *lmcf;
    trv_http_core_main_conf_t *cmcf;

    lmcf = (trv_http_log_main_conf_t *) trv_http_conf_get_module_main_conf(
        cf, trv_http_log_module);

    // Compiling is put off until it is known whether a log uses the format, so that an unused one
    // adds no operations and looks up no variables.
    if (lmcf->combined_used) {
        if (trv_array_init(&a, cf->pool, 1, sizeof(trv_str_t)) != TRV_OK) {
            return TRV_ERROR;
        }

        value = (trv_str_t *) trv_array_push(&a);
        if (value == NULL) {
            return TRV_ERROR;
        }

        value->data = (u_char *) trv_http_combined_fmt;
        value->len = sizeof(trv_http_combined_fmt) - 1;

        // Takes element 0. Its ops array is filled in place, so logs that already point to this
        // format see the result.
        fmt = (trv_http_log_fmt_t *) lmcf->formats.elts;

        if (trv_http_log_compile(cf, fmt, &a, 0) != TRV_CONF_OK) {
            return TRV_ERROR;
        }
    }

    cmcf = (trv_http_core_main_conf_t *) trv_http_conf_get_module_main_conf(
        cf, trv_http_core_module);

    // From here on the log phase calls trv_http_log_handler for requests, also for those whose
    // location turned logging off; the handler sorts these out.
    h = (trv_http_handler_pt *) trv_array_push(
        &cmcf->phases[TRV_HTTP_LOG_PHASE].handlers);
    if (h == NULL) {
        return TRV_ERROR;
    }

    *h = trv_http_log_handler;

    return TRV_OK;
}

/* run time */

/*
 * A name made of client input must stay below the log folder: no ".."
 * segment and no NUL in the part that the variables produced.
 */
static trv_uint_t
trv_http_log_name_safe(u_char *name, size_t len, size_t fixed)
{
    // The scan starts at the beginning of the segment holding the first variable, not at the
    // variable, since fixed text and a value can form ".." together. For "/logs/.$x" fixed is 7
    // and the scan backs up to 6, so a value of "." is caught. Segments before that come from the
    // configuration and are not judged.
    u_char *p, *last, *seg;

    /* from the segment that holds the first variable */
    for (p = name + trv_min(fixed, len); p > name; p--) {
        if (trv_path_separator(p[-1])) {
            break;
        }
    }

    last = name + len;

    if (trv_strlchr(p, last, '\0') != NULL) {
        return 0;
    }

    while (p < last) {
        seg = p;

        while (p < last && !trv_path_separator(*p)) {
            p++;
        }

        // Only a whole segment of two dots is refused; "..." and "a..b" are ordinary names.
        if (p - seg == 2 && seg[0] == '.' && seg[1] == '.') {
            return 0;
        }

        if (p < last) {
            p++;
        }
    }

    return 1;
}

// Returns len also when it writes nothing, because trv_http_log_write takes any other result for a
// failed write and would report it. The cases that need a message log it here first.
static ssize_t
trv_http_log_script_write(trv_http_request_t *r, trv_http_log_t *target,
                          u_char **name, u_char *buf, size_t len)
{
    trv_http_log_script_t *script = target->script;

    u_char *p;
    size_t root;
    ssize_t n;
    trv_str_t log, path;
    trv_open_file_info_t of;
    trv_http_log_loc_conf_t *llcf;
    trv_http_core_loc_conf_t *clcf;

    clcf = (trv_http_core_loc_conf_t *) trv_http_get_module_loc_conf(
        r, trv_http_core_module);

    // Skipped if the request has already had its root tested. The check uses the file cache
    // settings of the core module, while the log file itself is opened with this module's.
    if (!r->root_tested) {

        /* a missing root must not make log files appear on its behalf */

        if (trv_http_map_uri_to_path(r, &path, &root, 0) == NULL) {
            return (ssize_t) len;
        }

        // Cuts the mapped path down to the root: with root 8, "/srv/www/index.html" becomes
        // "/srv/www". The NUL is needed as well as the length, since the messages below print the
        // path as a C string.
        path.data[root] = '\0';
        path.len = root;

        trv_memzero(&of, sizeof(trv_open_file_info_t));

        of.valid = clcf->open_file_cache_valid;
        of.min_uses = clcf->open_file_cache_min_uses;
        of.test_dir = 1;
        of.test_only = 1;
        of.errors = clcf->open_file_cache_errors;
        of.events = clcf->open_file_cache_events;

        if (trv_open_cached_file(clcf->open_file_cache, &path, &of, r->pool) !=
            TRV_OK) {
            // No error code means there is no system error to report, so the line is dropped
            // without a message.
            if (of.err == 0) {
                return (ssize_t) len;
            }

            trv_log_error(TRV_LOG_ERR, r->connection->log, of.err,
                          "testing \"%s\" existence failed", path.data);

            return (ssize_t) len;
        }

        if (!of.is_dir) {
            trv_log_error(TRV_LOG_ERR, r->connection->log, TRV_ENOTDIR,
                          "testing \"%s\" existence failed", path.data);

            return (ssize_t) len;
        }
    }

    // The 1 asks for an extra byte beyond the name, which the closing NUL written below takes up.
    p = trv_http_script_run(r, &log, script->lengths->elts, 1,
                            script->values->elts);
    if (p == NULL) {
        return (ssize_t) len;
    }

    *p = '\0';
    // The length is set from the end of the written bytes, leaving out the NUL.
    log.len = p - log.data;
    *name = log.data;

    if (!trv_http_log_name_safe(log.data, log.len, script->fixed)) {
        /* clients choose these names: at most one report a minute */
        if (trv_time() - target->unsafe_name_time > 59) {
            trv_log_error(TRV_LOG_ERR, r->connection->log, 0,
                          "access log name \"%V\" leaves its folder", &log);
            // The time is kept per log, so one log does not hide the reports of another. After a
            // report at second 1000 the next can come at 1060; the first comes at once, because
            // the field starts at zero.
            target->unsafe_name_time = trv_time();
        }

        return (ssize_t) len;
    }

    llcf = (trv_http_log_loc_conf_t *) trv_http_get_module_loc_conf(
        r, trv_http_log_module);

    // The structure was used for the root test above and has to be cleared, or the directory test
    // flags and results would carry over to the log file.
    trv_memzero(&of, sizeof(trv_open_file_info_t));

    of.log = 1;
    of.valid = llcf->open_file_cache_valid;
    of.min_uses = llcf->open_file_cache_min_uses;
    of.directio = TRV_MAX_OFF_T_VALUE;

    if (trv_open_cached_file(llcf->open_file_cache, &log, &of, r->pool) !=
        TRV_OK) {
        if (of.err) {
            trv_log_error(TRV_LOG_CRIT, r->connection->log, of.err,
                          "%s \"%s\" failed", of.failed, log.data);
        }

        return (ssize_t) len;
    }

    // Nothing may come between this write and the return, as the caller reads trv_errno when the
    // result is -1.
    n = trv_write_fd(of.fd, buf, len);

    return n;
}

static void
trv_http_log_write(trv_http_request_t *r, trv_http_log_t *log, u_char *buf,
                   size_t len)
{
    u_char *name;
    ssize_t n;
    trv_err_t err;

    // The name is only needed for the failure report. In the branch with variables it starts as
    // NULL, but the returns made before it is filled in all give len, so a report has a name.
    if (log->script == NULL) {
        name = log->file->name.data;
        n = trv_log_write_file(log->file, buf, len, r->connection->log);

    } else {
        name = NULL;
        n = trv_http_log_script_write(r, log, &name, buf, len);
    }

    if (n == (ssize_t) len) {
        return;
    }

    // The error code is meaningful only for -1. A short write, such as 50 of 80 bytes, is passed
    // on with 0, and it must be read before other calls can change it.
    err = (n == -1) ? trv_errno : 0;

    trv_log_write_failed(&log->state, (char *) name, n, len, err,
                         r->connection->log);
}

/* writes the request to every log of the location */
static __attribute__((noinline)) trv_int_t
trv_http_log_write_all(trv_http_request_t *r, trv_http_log_loc_conf_t *lcf)
{
    u_char *line, *p;
    size_t len, size;
    ssize_t n;
    trv_str_t val;
    trv_uint_t l;
    trv_int_t rc;
    trv_log_ctx_t ctx;
    trv_http_log_t *log;

    ctx.data = r;
    ctx.get_variable = trv_http_log_get_variable;
    ctx.log = r->connection->log;

    log = (trv_http_log_t *) lcf->logs->elts;

    for (l = 0; l < lcf->logs->nelts; l++) {

        if (log[l].filter) {
            // A failure here, as with a failed allocation or list run below, ends the whole loop:
            // the logs after this one get no line for the request.
            if (trv_http_complex_value(r, log[l].filter, &val) != TRV_OK) {
                return TRV_ERROR;
            }

            if (val.len == 0 || (val.len == 1 && val.data[0] == '0')) {
                continue;
            }
        }

        /* a full disk is not tried again within the same second */
        if (trv_time() == log[l].state.disk_full_time) {
            continue;
        }

        // Done once per log and before measuring. Dropping the values between the measuring and
        // the writing could produce a longer value than the one the room was counted for.
        trv_http_script_flush_no_cacheable_variables(r, log[l].format->flushes);

        // The two extra bytes are for the CR and LF that end a line in a file.
        len = trv_log_line_length(&ctx, log[l].format->ops) + 2;

        if (log[l].syslog_peer) {

            /* the longest priority and time, the blanks and ": " */
            len += sizeof("<255>Jan 01 00:00:00 ") - 1 + 1 + 2 +
                   log[l].syslog_peer->hostname->len +
                   log[l].syslog_peer->tag.len;

            line = (u_char *) trv_pnalloc(r->pool, len);
            if (line == NULL) {
                return TRV_ERROR;
            }

            p = trv_syslog_add_header(log[l].syslog_peer, line);

            // The end passed on leaves out the two line-end bytes, so the pieces cannot use them.
            // They stay unused here, since the message is sent without CR and LF.
            p = trv_log_run_ops(&ctx, log[l].format->ops, p, line + len - 2);
            if (p == NULL) {
                return TRV_ERROR;
            }

            size = p - line;

            n = trv_syslog_send(log[l].syslog_peer, line, size);

            // Sending problems are only logged: a lost or cut message does not keep the remaining
            // logs from being written.
            if (n < 0) {
                trv_log_error(TRV_LOG_WARN, r->connection->log, 0,
                              "send() to syslog failed");

            } else if ((size_t) n != size) {
                trv_log_error(TRV_LOG_WARN, r->connection->log, 0,
                              "send() to syslog has written only %z of %uz", n,
                              size);
            }

            continue;
        }

        // A file's data is set when it has a buffer. A log with variables in its name has no file,
        // so the pointer is tested first.
        if (log[l].file && log[l].file->data) {

            rc = trv_log_buffer_line(&ctx, log[l].file, log[l].format->ops, len,
                                     &log[l].state);

            // Three outcomes: TRV_OK means the line is in the buffer, TRV_ERROR stops the loop,
            // and any other result falls through to the direct write below.
            if (rc == TRV_OK) {
                continue;
            }

            if (rc == TRV_ERROR) {
                return TRV_ERROR;
            }

            /* longer than the buffer: written directly */
        }

        line = (u_char *) trv_pnalloc(r->pool, len);
        if (line == NULL) {
            return TRV_ERROR;
        }

        // As the end stops two bytes short of the allocation, CR and LF fit after the line even
        // when the pieces fill their whole room.
        p = trv_log_run_ops(&ctx, log[l].format->ops, line, line + len - 2);
        if (p == NULL) {
            return TRV_ERROR;
        }

        *p++ = CR;
        *p++ = LF;

        trv_http_log_write(r, &log[l], line, p - line);
    }

    return TRV_OK;
}

trv_int_t
trv_http_log_handler(trv_http_request_t *r)
{
    trv_http_log_loc_conf_t *lcf;

    lcf = (trv_http_log_loc_conf_t *) trv_http_get_module_loc_conf(
        r, trv_http_log_module);

    // Both tests are needed: off can be set while logs is filled, and the loop in
    // trv_http_log_write_all uses logs without a check of its own.
    if (lcf->off || lcf->logs == NULL) {
        return TRV_OK;
    }

    return trv_http_log_write_all(r, lcf);
}
