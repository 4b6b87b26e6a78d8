/*
 * Turns an access-log format into an array of operations, renders lines from it and writes them to
 * a file, through a memory buffer and gzip where these are set. trv_log_compile_format runs at
 * configuration time and fills lc->ops with literal and variable pieces. For a request,
 * trv_log_line_length measures the pieces and trv_log_run_ops then writes them into space of that
 * size, so both passes must agree on the length of each piece. trv_log_set_buffer hangs a buffer
 * on file->data, which trv_log_buffer_line fills and which is written out when a line does not
 * fit, when the flush timer fires or when file->flush is called.
 */
#include "trv_config.h"
#include "trv_core.h"
#include "trv_event.h"
#include "trv_log_format.h"

#include <zlib.h>

/*
 * The access-log format language, escaping, buffered and gzip writing.
 */

/* bytes written as "\xHH" in the default mode */
static const uint32_t trv_log_escape_table[] = {
    0xffffffff, /* 0x00-0x1f: all */
    0x00000004, /* 0x22 '"' */
    0x10000000, /* 0x5c '\' */
    0x80000000, /* 0x7f */
    0xffffffff, /* 0x80-0xff: all */
    0xffffffff, 0xffffffff, 0xffffffff,
};

// The upper three bits of the byte pick the word and the lower five the bit in it: 0x22 gives word
// 1, bit 2, which is the 0x00000004 in the table. The argument is evaluated twice and must be an
// unsigned byte, as a negative value would index before the table.
#define trv_log_must_escape(c)                                                 \
    (trv_log_escape_table[(c) >> 5] & (1U << ((c) &0x1f)))

// Returns the full escaped length, not just the growth, so a result equal to len means that
// nothing needs escaping. Callers use that comparison to choose a plain copy.
size_t
trv_log_escape_length(const u_char *src, size_t len, trv_uint_t mode)
{
    size_t n, i;

    switch (mode) {

    case TRV_LOG_ESCAPE_JSON:
        // With a NULL destination trv_escape_json writes nothing and yields the number of extra
        // bytes, hence the added len.
        return len + trv_escape_json(NULL, src, len);

    case TRV_LOG_ESCAPE_NONE:
        return len;

    default:
        n = 0;
        for (i = 0; i < len; i++) {
            if (trv_log_must_escape(src[i])) {
                n++;
            }
        }

        // An escaped byte takes four places instead of one, so it adds three: a"b has len 3 and
        // one such byte, which gives 6 for a\x22b.
        return len + 3 * n;
    }
}

// Has no end pointer: dst must have room for what trv_log_escape_length returns for the same bytes
// and mode. Returns the position after the last byte written, with no terminating NUL.
u_char *
trv_log_escape(u_char *dst, const u_char *src, size_t len, trv_uint_t mode)
{
    static const u_char hex[] = "0123456789ABCDEF";

    switch (mode) {

    case TRV_LOG_ESCAPE_JSON:
        return (u_char *) trv_escape_json(dst, src, len);

    case TRV_LOG_ESCAPE_NONE:
        return trv_cpymem(dst, src, len);

    default:
        while (len--) {
            if (trv_log_must_escape(*src)) {
                *dst++ = '\\';
                *dst++ = 'x';
                *dst++ = hex[*src >> 4];
                *dst++ = hex[*src & 0xf];

            } else {
                *dst++ = *src;
            }

            src++;
        }

        return dst;
    }
}

// Default-mode escaping for a destination of fixed size: text that does not fit is cut off without
// an error. The result is not NUL-terminated, and the returned pointer is the only sign of how
// much was written.
u_char *
trv_log_escape_bounded(u_char *dst, u_char *last, const u_char *src,
                       size_t len)
{
    static const u_char hex[] = "0123456789ABCDEF";

    while (len-- && dst < last) {
        if (!trv_log_must_escape(*src)) {
            *dst++ = *src++;
            continue;
        }

        /* an escape is written whole or not at all */
        if (last - dst < 4) {
            // Output ends at the first escape that does not fit, even if plain bytes after it
            // would: with three bytes left and a quote next, those three stay unused. Skipping the
            // byte instead would join text that was not adjacent in the source.
            break;
        }

        *dst++ = '\\';
        *dst++ = 'x';
        *dst++ = hex[*src >> 4];
        *dst++ = hex[*src & 0xf];
        src++;
    }

    return dst;
}

/* literal pieces */

static u_char *
trv_log_no_room(trv_log_ctx_t *ctx)
{
    // The NULL returned here travels up through the run handlers and makes trv_log_run_ops give up
    // the whole line.
    trv_log_error(TRV_LOG_ALERT, ctx->log, 0,
                  "no buffer space in log script copy");
    return NULL;
}

// Writes a literal that is packed into op->data itself, lowest byte first. Taking it out by shifts
// rather than by copying memory makes the result independent of the machine's byte order; it must
// mirror the packing in trv_log_add_literal.
static u_char *
trv_log_copy_short(trv_log_ctx_t *ctx, u_char *buf, u_char *end,
                   trv_log_op_t *op)
{
    size_t len;
    uintptr_t data;

    if ((size_t) (end - buf) < op->len) {
        return trv_log_no_room(ctx);
    }

    len = op->len;
    data = op->data;

    while (len--) {
        *buf++ = (u_char) (data & 0xff);
        data >>= 8;
    }

    return buf;
}

// Here op->data is a pointer to the pool copy made by trv_log_add_literal, not the text itself.
static u_char *
trv_log_copy_long(trv_log_ctx_t *ctx, u_char *buf, u_char *end,
                  trv_log_op_t *op)
{
    if ((size_t) (end - buf) < op->len) {
        return trv_log_no_room(ctx);
    }

    return trv_cpymem(buf, (u_char *) op->data, op->len);
}

/* variable pieces, one getlen/run pair per escape mode */

static trv_variable_value_t *
trv_log_value(trv_log_ctx_t *ctx, uintptr_t index)
{
    trv_variable_value_t *value;

    value = ctx->get_variable(ctx->data, (trv_uint_t) index);

    // A getter that yields nothing and a value marked not_found are treated alike from here on, as
    // NULL.
    if (value == NULL || value->not_found) {
        return NULL;
    }

    return value;
}

static size_t
trv_log_variable_getlen(trv_log_ctx_t *ctx, uintptr_t data)
{
    size_t len;
    trv_variable_value_t *value;

    value = trv_log_value(ctx, data);
    if (value == NULL) {
        // Room for the single '-' that trv_log_variable_copy writes for a missing value in the
        // default mode.
        return 1;
    }

    len =
        trv_log_escape_length(value->data, value->len, TRV_LOG_ESCAPE_DEFAULT);
    value->escape = (len != value->len);

    return len;
}

static size_t
trv_log_json_variable_getlen(trv_log_ctx_t *ctx, uintptr_t data)
{
    size_t len;
    trv_variable_value_t *value;

    value = trv_log_value(ctx, data);
    if (value == NULL) {
        // A missing value takes no room in this mode, and trv_log_variable_copy writes nothing for
        // it, so a quoted variable in a JSON format comes out as an empty string rather than "-".
        return 0;
    }

    len = trv_log_escape_length(value->data, value->len, TRV_LOG_ESCAPE_JSON);
    value->escape = (len != value->len);

    return len;
}

static size_t
trv_log_unescaped_variable_getlen(trv_log_ctx_t *ctx, uintptr_t data)
{
    trv_variable_value_t *value;

    value = trv_log_value(ctx, data);
    if (value == NULL) {
        return 0;
    }

    value->escape = 0;

    return value->len;
}

// Common end of the three run handlers; value is NULL when the variable is missing. Writes at most
// end - buf bytes, or none at all when the value does not fit.
static u_char *
trv_log_variable_copy(trv_log_ctx_t *ctx, u_char *buf, u_char *end,
                      trv_variable_value_t *value, trv_uint_t mode)
{
    size_t len;

    if (value == NULL) {
        if (mode != TRV_LOG_ESCAPE_DEFAULT) {
            return buf;
        }

        if (buf == end) {
            return trv_log_no_room(ctx);
        }

        *buf++ = '-';
        return buf;
    }

    /*
     * The value is measured again rather than trusting the escape bit left
     * by getlen: a getter that evaluated it anew in between must not get
     * client bytes into the line unescaped.
     */
    len = trv_log_escape_length(value->data, value->len, mode);

    // The measuring pass and this one each fetch the value, so it may have grown in between; a
    // longer value is refused here instead of running past the space reserved for the line.
    if ((size_t) (end - buf) < len) {
        return trv_log_no_room(ctx);
    }

    if (len != value->len) {
        return trv_log_escape(buf, value->data, value->len, mode);
    }

    return trv_cpymem(buf, value->data, value->len);
}

static u_char *
trv_log_variable(trv_log_ctx_t *ctx, u_char *buf, u_char *end, trv_log_op_t *op)
{
    return trv_log_variable_copy(ctx, buf, end, trv_log_value(ctx, op->data),
                                 TRV_LOG_ESCAPE_DEFAULT);
}

static u_char *
trv_log_json_variable(trv_log_ctx_t *ctx, u_char *buf, u_char *end,
                      trv_log_op_t *op)
{
    return trv_log_variable_copy(ctx, buf, end, trv_log_value(ctx, op->data),
                                 TRV_LOG_ESCAPE_JSON);
}

static u_char *
trv_log_unescaped_variable(trv_log_ctx_t *ctx, u_char *buf, u_char *end,
                           trv_log_op_t *op)
{
    return trv_log_variable_copy(ctx, buf, end, trv_log_value(ctx, op->data),
                                 TRV_LOG_ESCAPE_NONE);
}

/* compiling */

static char *
trv_log_add_literal(trv_log_compile_t *lc, u_char *data, size_t len)
{
    u_char *p;
    size_t i;
    uintptr_t v;
    trv_log_op_t *op;

    op = (trv_log_op_t *) trv_array_push(lc->ops);
    if (op == NULL) {
        return TRV_CONF_ERROR;
    }

    op->len = len;
    // Literals have no getlen, which is allowed because their len is never zero:
    // trv_log_compile_format passes at least one byte.
    op->getlen = NULL;

    // A literal no longer than a pointer is kept in the operation itself, which saves an
    // allocation and a memory access for common separators such as a space or a quote.
    if (len <= sizeof(uintptr_t)) {
        v = 0;
        // Going from the last byte to the first leaves the first one lowest: "- [" becomes
        // 0x5b202d, and trv_log_copy_short then emits 0x2d, 0x20 and 0x5b.
        for (i = len; i > 0; i--) {
            v = (v << 8) | data[i - 1];
        }

        op->run = trv_log_copy_short;
        op->data = v;

        return TRV_CONF_OK;
    }

    p = (u_char *) trv_pnalloc(lc->cf->pool, len);
    if (p == NULL) {
        return TRV_CONF_ERROR;
    }

    trv_memcpy(p, data, len);

    op->run = trv_log_copy_long;
    op->data = (uintptr_t) p;

    return TRV_CONF_OK;
}

// Names in lc->vars are tried first and so take precedence over indexed variables. The operation
// is pushed before anything is resolved, so after an error the array may end in an unfilled entry
// and must not be run.
static char *
trv_log_add_variable(trv_log_compile_t *lc, trv_str_t *name, trv_uint_t mode)
{
    trv_int_t index;
    uintptr_t *flush;
    trv_log_op_t *op;
    trv_log_var_t *v;

    op = (trv_log_op_t *) trv_array_push(lc->ops);
    if (op == NULL) {
        return TRV_CONF_ERROR;
    }

    // The table may be absent and ends at an entry with an empty name. Lengths are compared first,
    // so a name that is merely the beginning of another does not match.
    for (v = lc->vars; v && v->name.len; v++) {
        if (v->name.len == name->len &&
            trv_strncmp(v->name.data, name->data, name->len) == 0) {
            // These have a fixed length and no getlen, so a table entry needs a non-zero len that
            // covers whatever its run handler writes. The escape mode does not reach them.
            op->len = v->len;
            op->getlen = NULL;
            op->run = v->run;
            op->data = 0;

            return TRV_CONF_OK;
        }
    }

    index = lc->variable_index(lc->cf, name);
    if (index == TRV_ERROR) {
        return TRV_CONF_ERROR;
    }

    // The list is optional and collects the index of each indexed variable in the format; a
    // variable used twice is recorded twice.
    if (lc->flushes) {
        flush = (uintptr_t *) trv_array_push(lc->flushes);
        if (flush == NULL) {
            return TRV_CONF_ERROR;
        }

        *flush = (uintptr_t) index;
    }

    // Zero marks the length as unknown until the request, which makes trv_log_line_length call
    // getlen.
    op->len = 0;
    op->data = (uintptr_t) index;

    switch (mode) {

    case TRV_LOG_ESCAPE_JSON:
        op->getlen = trv_log_json_variable_getlen;
        op->run = trv_log_json_variable;
        break;

    case TRV_LOG_ESCAPE_NONE:
        op->getlen = trv_log_unescaped_variable_getlen;
        op->run = trv_log_unescaped_variable;
        break;

    default:
        op->getlen = trv_log_variable_getlen;
        op->run = trv_log_variable;
    }

    return TRV_CONF_OK;
}

static trv_uint_t
trv_log_name_char(u_char ch)
{
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
           (ch >= '0' && ch <= '9') || ch == '_';
}

// Compiles args from index s on. The arguments are joined with nothing between them, so a space at
// a boundary must be part of one of the strings. For example, "$a - ${b}x" becomes a variable, the
// literal " - ", a variable and the literal "x".
char *
trv_log_compile_format(trv_log_compile_t *lc, trv_array_t *args, trv_uint_t s)
{
    u_char *data, *p, *last, ch;
    trv_uint_t i, mode, bracket;
    trv_str_t *value, name, var;
    trv_conf_t *cf;

    cf = lc->cf;
    value = (trv_str_t *) args->elts;
    mode = TRV_LOG_ESCAPE_DEFAULT;

    // The escape parameter is recognised in the first position only; later it would be taken as
    // literal text. The comparisons rely on the argument being NUL-terminated.
    if (s < args->nelts &&
        trv_strncmp(value[s].data, "escape=", sizeof("escape=") - 1) == 0) {
        data = value[s].data + sizeof("escape=") - 1;

        if (trv_strcmp(data, "default") == 0) {
            mode = TRV_LOG_ESCAPE_DEFAULT;

        } else if (trv_strcmp(data, "json") == 0) {
            mode = TRV_LOG_ESCAPE_JSON;

        } else if (trv_strcmp(data, "none") == 0) {
            mode = TRV_LOG_ESCAPE_NONE;

        } else {
            trv_conf_log_error(TRV_LOG_EMERG, cf, 0,
                               "unknown log format escaping \"%s\"", data);
            return TRV_CONF_ERROR;
        }

        s++;
    }

    for (i = s; i < args->nelts; i++) {

        p = value[i].data;
        last = p + value[i].len;

        while (p < last) {

            if (*p != '$') {
                data = p;

                while (p < last && *p != '$') {
                    p++;
                }

                if (trv_log_add_literal(lc, data, p - data) != TRV_CONF_OK) {
                    return TRV_CONF_ERROR;
                }

                continue;
            }

            // data stays on the '$', so that the error message shows the text from the offending
            // variable on.
            data = p++;

            if (p == last) {
                goto invalid;
            }

            bracket = 0;

            // Brackets set a name apart from text that follows it: ${status}x is the variable
            // status and an "x", while $statusx would be a variable named statusx.
            if (*p == '{') {
                bracket = 1;

                if (++p == last) {
                    goto invalid;
                }
            }

            name.data = p;

            while (p < last) {
                ch = *p;

                if (bracket && ch == '}') {
                    break;
                }

                // Without brackets, the first other character simply ends the name and starts the
                // next piece. Inside brackets it is an error, since only '}' may follow the name.
                if (!trv_log_name_char(ch)) {
                    if (bracket) {
                        var.data = name.data;
                        var.len = p - name.data;
                        trv_conf_log_error(TRV_LOG_EMERG, cf, 0,
                                           "the closing bracket in \"%V\" "
                                           "variable is missing",
                                           &var);
                        return TRV_CONF_ERROR;
                    }

                    break;
                }

                p++;
            }

            name.len = p - name.data;

            if (bracket) {
                // The loop stops on '}' without passing it, so being at the end means that the
                // bracket was never closed.
                if (p == last) {
                    trv_conf_log_error(TRV_LOG_EMERG, cf, 0,
                                       "the closing bracket in \"%V\" "
                                       "variable is missing",
                                       &name);
                    return TRV_CONF_ERROR;
                }

                p++; /* '}' */
            }

            // Catches "${}" and a '$' followed by a character that cannot be in a name, such as
            // "$-"; a literal '$' cannot be written in this language.
            if (name.len == 0) {
                goto invalid;
            }

            if (trv_log_add_variable(lc, &name, mode) != TRV_CONF_OK) {
                return TRV_CONF_ERROR;
            }

            continue;

        invalid:

            trv_conf_log_error(TRV_LOG_EMERG, cf, 0, "invalid parameter \"%s\"",
                               data);
            return TRV_CONF_ERROR;
        }
    }

    return TRV_CONF_OK;
}

/* lines */

size_t
trv_log_line_length(trv_log_ctx_t *ctx, trv_array_t *ops)
{
    size_t len;
    trv_uint_t i;
    trv_log_op_t *op;

    len = 0;
    op = (trv_log_op_t *) ops->elts;

    for (i = 0; i < ops->nelts; i++) {
        // A zero len must come with a getlen, as the pointer is not checked. The sum leaves out
        // the line ending, for which callers of trv_log_buffer_line have to add two bytes.
        len += op[i].len ? op[i].len : op[i].getlen(ctx, op[i].data);
    }

    return len;
}

// Each operation continues where the previous one stopped. On NULL, part of the line may already
// be in buf, so the caller must not count those bytes as written.
u_char *
trv_log_run_ops(trv_log_ctx_t *ctx, trv_array_t *ops, u_char *buf, u_char *end)
{
    trv_uint_t i;
    trv_log_op_t *op;

    op = (trv_log_op_t *) ops->elts;

    for (i = 0; i < ops->nelts; i++) {
        buf = op[i].run(ctx, buf, end, &op[i]);
        if (buf == NULL) {
            return NULL;
        }
    }

    return buf;
}

/* writing */

static void *
trv_log_gzip_alloc(void *opaque, u_int items, u_int size)
{
    return trv_palloc((trv_pool_t *) opaque, items * size);
}

// Does nothing because zlib's memory comes from the pool of the current call and goes away when
// trv_log_gzip destroys it.
static void
trv_log_gzip_free(void *opaque, void *address)
{
    (void) opaque;
    (void) address;
}

/*
 * One complete gzip member per call, so that a compressed log is a series
 * of members. Returns len when written, and also when compressing failed
 * (the data are dropped); -1 when the write failed or was short, with the
 * system error kept (0 for a short write).
 */
ssize_t
trv_log_gzip(trv_fd_t fd, u_char *buf, size_t len, trv_int_t level,
             trv_log_t *log)
{
    int rc, wbits, memlevel;
    u_char *out;
    size_t size;
    ssize_t n;
    z_stream zstream;
    trv_err_t err;
    trv_pool_t *pool;

    /* a window no larger than the data needs */
    wbits = MAX_WBITS;

    // For 1000 bytes, starting from the usual 15, the loop stops at 11, because 1024 - 262 = 762
    // is no longer above 1000. Small buffers thus avoid the memory of a full window.
    while (wbits > 9 && ((ssize_t) 1 << (wbits - 1)) - 262 > (ssize_t) len) {
        wbits--;
    }

    // With wbits between 9 and 15 this gives 2 to 8, inside the range zlib accepts, and shrinks
    // its internal tables along with the window.
    memlevel = wbits - 7;

    pool = trv_create_pool(256, log);
    if (pool == NULL) {
        return (ssize_t) len;
    }

    // Leaves room for data that grow when compressed, as all output has to fit in one deflate
    // call: 1000 bytes reserve 1000 + 125 + 16 + 23 = 1164.
    size = len + ((len + 7) >> 3) + ((len + 63) >> 6) + 23;

    out = (u_char *) trv_pnalloc(pool, size);
    if (out == NULL) {
        trv_destroy_pool(pool);
        return (ssize_t) len;
    }

    trv_memzero(&zstream, sizeof(z_stream));

    zstream.zalloc = trv_log_gzip_alloc;
    zstream.zfree = trv_log_gzip_free;
    zstream.opaque = pool;

    zstream.next_in = buf;
    zstream.avail_in = (uInt) len;
    zstream.next_out = out;
    zstream.avail_out = (uInt) size;

    // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own
    // format.
    rc = deflateInit2(&zstream, (int) level, Z_DEFLATED, wbits + 16, memlevel,
                      Z_DEFAULT_STRATEGY);

    if (rc != Z_OK) {
        trv_log_error(TRV_LOG_ALERT, log, 0, "deflateInit2() failed: %d", rc);
        trv_destroy_pool(pool);
        return (ssize_t) len;
    }

    rc = deflate(&zstream, Z_FINISH);

    // The input and the output space are complete, so anything but Z_STREAM_END means that the
    // member is unfinished and must not reach the file.
    if (rc != Z_STREAM_END) {
        trv_log_error(TRV_LOG_ALERT, log, 0, "deflate(Z_FINISH) failed: %d",
                      rc);
        (void) deflateEnd(&zstream);
        trv_destroy_pool(pool);
        return (ssize_t) len;
    }

    // From here on size is the compressed length.
    size -= zstream.avail_out;

    rc = deflateEnd(&zstream);

    if (rc != Z_OK) {
        trv_log_error(TRV_LOG_ALERT, log, 0, "deflateEnd() failed: %d", rc);
        trv_destroy_pool(pool);
        return (ssize_t) len;
    }

    n = trv_write_fd(fd, out, size);

    if (n != (ssize_t) size) {
        // The error is saved first because destroying the pool may change errno, which callers
        // read after the -1.
        err = (n == -1) ? trv_errno : 0;
        trv_destroy_pool(pool);
        trv_set_errno(err);
        return -1;
    }

    trv_destroy_pool(pool);

    // The uncompressed length is returned so that callers can compare it with what they passed in,
    // just as for a plain write.
    return (ssize_t) len;
}

// A file without a buffer has no data and is written as is. In a buffered one, a non-zero gzip is
// both the switch and the compression level.
ssize_t
trv_log_write_file(trv_open_file_t *file, u_char *buf, size_t len,
                   trv_log_t *log)
{
    trv_log_buf_t *buffer;

    buffer = (trv_log_buf_t *) file->data;

    if (buffer && buffer->gzip) {
        return trv_log_gzip(file->fd, buf, len, buffer->gzip, log);
    }

    return trv_write_fd(file->fd, buf, len);
}

void
trv_log_write_failed(trv_log_write_state_t *st, const char *name, ssize_t n,
                     size_t len, trv_err_t err, trv_log_t *log)
{
    time_t now;

    now = trv_time();

    // Noted before the rate limit below, so that the time stays current even while messages are
    // suppressed.
    if (n == -1 && err == TRV_ENOSPC) {
        st->disk_full_time = now;
    }

    /* a failing disk must not flood the error log */
    if (now - st->error_log_time <= 59) {
        return;
    }

    if (n == -1) {
        trv_log_error(TRV_LOG_ALERT, log, err,
                      trv_write_fd_n " to \"%s\" failed", name);

    } else {
        trv_log_error(TRV_LOG_ALERT, log, err,
                      trv_write_fd_n " to \"%s\" was incomplete: %z of %uz",
                      name, n, len);
    }

    st->error_log_time = now;
}

// Writes out what the buffer holds. Requires file->data to be set, which holds where
// trv_log_set_buffer installed it as file->flush.
void
trv_log_flush(trv_open_file_t *file, trv_log_t *log)
{
    size_t len;
    ssize_t n;
    trv_err_t err;
    trv_log_buf_t *buffer;

    buffer = (trv_log_buf_t *) file->data;

    len = buffer->pos - buffer->start;

    if (len == 0) {
        return;
    }

    n = trv_log_write_file(file, buffer->start, len, log);
    // Taken at once, because the logging below can change errno.
    err = trv_errno;

    if (n == -1) {
        trv_log_error(TRV_LOG_ALERT, log, err,
                      trv_write_fd_n " to \"%s\" failed", file->name.data);

    } else if ((size_t) n != len) {
        trv_log_error(TRV_LOG_ALERT, log, 0,
                      trv_write_fd_n " to \"%s\" was incomplete: %z of %uz",
                      file->name.data, n, len);
    }

    // Emptied whatever the outcome: data that could not be written are dropped, so a failing disk
    // cannot block new lines.
    buffer->pos = buffer->start;

    // Nothing is left for the timer to write; trv_log_buffer_line starts it again with the next
    // line.
    if (buffer->event && buffer->event->timer_set) {
        trv_event_del_timer(buffer->event);
    }
}

void
trv_log_flush_handler(trv_event_t *ev)
{
    trv_log_flush((trv_open_file_t *) ev->data, ev->log);
}

// Several log directives may name the same file and then share one buffer, which is why size,
// flush time and gzip level must all agree with those of the first.
char *
trv_log_set_buffer(trv_conf_t *cf, trv_open_file_t *file, size_t size,
                   trv_msec_t flush, trv_int_t gzip, trv_str_t *name)
{
    trv_log_buf_t *buffer;

    if (file->data) {
        buffer = (trv_log_buf_t *) file->data;

        if ((size_t) (buffer->last - buffer->start) != size ||
            buffer->flush != flush || buffer->gzip != gzip) {
            trv_conf_log_error(TRV_LOG_EMERG, cf, 0,
                               "access_log \"%V\" already defined "
                               "with conflicting parameters",
                               name);
            return TRV_CONF_ERROR;
        }

        return TRV_CONF_OK;
    }

    buffer = (trv_log_buf_t *) trv_pcalloc(cf->pool, sizeof(trv_log_buf_t));
    if (buffer == NULL) {
        return TRV_CONF_ERROR;
    }

    buffer->start = (u_char *) trv_pnalloc(cf->pool, size);
    if (buffer->start == NULL) {
        return TRV_CONF_ERROR;
    }

    buffer->pos = buffer->start;
    buffer->last = buffer->start + size;

    // Without a flush time the event stays NULL and flush stays 0 from the zeroed allocation; the
    // other functions test the event before touching it.
    if (flush) {
        buffer->event =
            (trv_event_t *) trv_pcalloc(cf->pool, sizeof(trv_event_t));
        if (buffer->event == NULL) {
            return TRV_CONF_ERROR;
        }

        buffer->event->data = file;
        buffer->event->handler = trv_log_flush_handler;
        buffer->event->log = &cf->cycle->new_log;
        /* a pending flush does not hold up a worker's shut-down */
        buffer->event->cancelable = 1;

        buffer->flush = flush;
    }

    buffer->gzip = gzip;

    // Attached last, so that a failed allocation above does not leave the file with a half-built
    // buffer.
    file->flush = trv_log_flush;
    file->data = buffer;

    return TRV_CONF_OK;
}

// Adds one line to the buffer; len is the measured length plus two for CR LF. TRV_DECLINED means
// that the buffer is empty and the caller has to write the line itself; TRV_ERROR means that the
// line could not be rendered and is lost.
trv_int_t
trv_log_buffer_line(trv_log_ctx_t *ctx, trv_open_file_t *file, trv_array_t *ops,
                    size_t len, trv_log_write_state_t *st)
{
    u_char *p;
    size_t have;
    ssize_t n;
    trv_log_buf_t *buffer;

    buffer = (trv_log_buf_t *) file->data;

    // Earlier lines go out first to keep the order. With a buffer of 4096 holding 4000 bytes, a
    // line of 200 does not fit in the remaining 96, so the 4000 are written and the line starts at
    // the front.
    if (len > (size_t) (buffer->last - buffer->pos)) {

        have = buffer->pos - buffer->start;

        if (have) {
            n = trv_log_write_file(file, buffer->start, have, ctx->log);

            if (n != (ssize_t) have) {
                trv_log_write_failed(st, (char *) file->name.data, n, have,
                                     n == -1 ? trv_errno : 0, ctx->log);
            }
        }

        buffer->pos = buffer->start;
    }

    if (len > (size_t) (buffer->last - buffer->pos)) {
        /* longer than the whole buffer: written directly after it */
        if (buffer->event && buffer->event->timer_set) {
            trv_event_del_timer(buffer->event);
        }

        return TRV_DECLINED;
    }

    // Started by the line that enters an empty buffer and left alone by later ones, so the flush
    // time counts from the oldest line waiting.
    if (buffer->event && buffer->pos == buffer->start) {
        trv_event_add_timer(buffer->event, buffer->flush);
    }

    // The end passed in holds back two bytes for CR LF, so these need no check of their own.
    p = trv_log_run_ops(ctx, ops, buffer->pos, buffer->pos + len - 2);
    if (p == NULL) {
        return TRV_ERROR;
    }

    *p++ = CR;
    *p++ = LF;

    // Moved only once the line is complete: after a failed render the partial bytes lie beyond pos
    // and are overwritten by the next line. A value that became shorter since measuring just uses
    // less room.
    buffer->pos = p;

    return TRV_OK;
}
