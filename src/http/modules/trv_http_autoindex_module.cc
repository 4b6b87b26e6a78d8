/*
 * Answers GET and HEAD requests for URIs ending in a slash with a listing of the mapped directory,
 * where the location enables it. The content handler filters requests; the list step settles path,
 * format and callback and opens the directory while an error status can still be returned. Once
 * the header is sent, the body step reads the entries into an array in a temporary pool, sorts
 * them and passes them to one renderer. The renderers size their buffers from byte counts taken
 * while reading, so measuring and writing must change together. The finished buffer comes from the
 * request pool and outlives the temporary one.
 */
#include "trv_config.h"
#include "trv_core.h"
#include "trv_http.h"

/*
 * Lists a directory that has no index file: an HTML page, a JSON array, a
 * JSONP call or an XML document.  Every body is sized exactly first and
 * built in one buffer.
 */

typedef struct {
    // A NUL-terminated copy in the temporary pool; the terminator matters because sorting compares
    // names with trv_strcmp.
    trv_str_t name;
    // Characters when the response charset is utf-8, otherwise bytes. It decides padding and
    // truncation in the HTML column, while copying uses name.len.
    size_t utf_len;
    // Extra bytes, beyond name.len, that the escaping of the chosen format adds: JSON, XML text or
    // the URI in an HTML link. Zero lets a renderer copy the name unchanged.
    size_t escape;
    // Extra bytes for the name as visible HTML text, kept apart from escape because an HTML line
    // writes the name twice with different escaping.
    size_t escape_html;

    unsigned dir : 1;
    unsigned file : 1;

    // Seconds since 1970 in UTC, already converted from the Windows file time.
    time_t mtime;
    trv_off_t size;
} trv_http_autoindex_entry_t;

// Per-location settings, inherited through the merge. The localtime and exact_size flags are
// consulted by the HTML renderer alone; JSON and XML print UTC times and sizes in bytes
// regardless.
typedef struct {
    trv_flag_t enable;
    trv_uint_t format;
    trv_flag_t localtime;
    trv_flag_t exact_size;
} trv_http_autoindex_loc_conf_t;

#define TRV_HTTP_AUTOINDEX_HTML 0
#define TRV_HTTP_AUTOINDEX_JSON 1
#define TRV_HTTP_AUTOINDEX_JSONP 2
#define TRV_HTTP_AUTOINDEX_XML 3

/* the width of the visible name column of the HTML page */
#define TRV_HTTP_AUTOINDEX_NAME_LEN 50

/* a callback longer than this is refused */
#define TRV_HTTP_AUTOINDEX_CALLBACK_LEN 128

static void *trv_http_autoindex_create_loc_conf(trv_conf_t *cf);
static char *trv_http_autoindex_merge_loc_conf(trv_conf_t *cf, void *parent,
                                               void *child);
static trv_int_t trv_http_autoindex_init(trv_conf_t *cf);

// The entry with the null name ends the table. The values drive the switches that measure names,
// pick the content type and choose the renderer, with HTML as the default case, so a new format
// needs a case in all three.
static trv_conf_enum_t trv_http_autoindex_format[] = {
    {trv_string("html"), TRV_HTTP_AUTOINDEX_HTML},
    {trv_string("json"), TRV_HTTP_AUTOINDEX_JSON},
    {trv_string("jsonp"), TRV_HTTP_AUTOINDEX_JSONP},
    {trv_string("xml"), TRV_HTTP_AUTOINDEX_XML},
    {trv_null_string, 0}};

static trv_command_t trv_http_autoindex_commands[] = {

    {trv_string("autoindex"),
     TRV_HTTP_MAIN_CONF | TRV_HTTP_SRV_CONF | TRV_HTTP_LOC_CONF | TRV_CONF_FLAG,
     trv_conf_set_flag_slot, TRV_HTTP_LOC_CONF_OFFSET,
     offsetof(trv_http_autoindex_loc_conf_t, enable), NULL},

    {trv_string("autoindex_format"),
     TRV_HTTP_MAIN_CONF | TRV_HTTP_SRV_CONF | TRV_HTTP_LOC_CONF |
         TRV_CONF_TAKE1,
     trv_conf_set_enum_slot, TRV_HTTP_LOC_CONF_OFFSET,
     offsetof(trv_http_autoindex_loc_conf_t, format),
     &trv_http_autoindex_format},

    {trv_string("autoindex_localtime"),
     TRV_HTTP_MAIN_CONF | TRV_HTTP_SRV_CONF | TRV_HTTP_LOC_CONF | TRV_CONF_FLAG,
     trv_conf_set_flag_slot, TRV_HTTP_LOC_CONF_OFFSET,
     offsetof(trv_http_autoindex_loc_conf_t, localtime), NULL},

    {trv_string("autoindex_exact_size"),
     TRV_HTTP_MAIN_CONF | TRV_HTTP_SRV_CONF | TRV_HTTP_LOC_CONF | TRV_CONF_FLAG,
     trv_conf_set_flag_slot, TRV_HTTP_LOC_CONF_OFFSET,
     offsetof(trv_http_autoindex_loc_conf_t, exact_size), NULL},

    trv_null_command};

static trv_http_module_t trv_http_autoindex_module_ctx = {
    NULL,                    /* preconfiguration */
    trv_http_autoindex_init, /* postconfiguration */

    NULL, /* create main configuration */
    NULL, /* init main configuration */

    NULL, /* create server configuration */
    NULL, /* merge server configuration */

    trv_http_autoindex_create_loc_conf, /* create location configuration */
    trv_http_autoindex_merge_loc_conf   /* merge location configuration */
};

extern "C" {
trv_int_t trv_http_autoindex_handler(trv_http_request_t *r);
trv_buf_t *trv_http_autoindex_json(trv_http_request_t *r, trv_array_t *entries,
                                   trv_str_t *callback);
int trv_http_autoindex_cmp_entries(const void *one, const void *two);

trv_module_t trv_http_autoindex_module = {
    TRV_MODULE_V1,
    &trv_http_autoindex_module_ctx, /* module context */
    trv_http_autoindex_commands,    /* module directives */
    TRV_HTTP_MODULE,                /* module type */
    NULL,                           /* init master */
    NULL,                           /* init module */
    NULL,                           /* init process */
    NULL,                           /* init thread */
    NULL,                           /* exit thread */
    NULL,                           /* exit process */
    NULL,                           /* exit master */
    TRV_MODULE_V1_PADDING};
}

// Looked up with trv_tm_mon - 1, since that field counts months from 1.
static const char *trv_http_autoindex_months[] = {"Jan", "Feb", "Mar", "Apr",
                                                  "May", "Jun", "Jul", "Aug",
                                                  "Sep", "Oct", "Nov", "Dec"};

static void *
trv_http_autoindex_create_loc_conf(trv_conf_t *cf)
{
    trv_http_autoindex_loc_conf_t *conf;

    conf = trv_pcalloc_type<trv_http_autoindex_loc_conf_t>(cf->pool);
    if (conf == NULL) {
        return NULL;
    }

    // The zeroed memory would read as "off" or "html" set on purpose, so each field is marked
    // unset to let the merge tell a missing directive from an explicit one.
    conf->enable = TRV_CONF_UNSET;
    conf->format = TRV_CONF_UNSET_UINT;
    conf->localtime = TRV_CONF_UNSET;
    conf->exact_size = TRV_CONF_UNSET;

    return conf;
}

static char *
trv_http_autoindex_merge_loc_conf(trv_conf_t *cf, void *parent, void *child)
{
    trv_http_autoindex_loc_conf_t *prev =
        (trv_http_autoindex_loc_conf_t *) parent;
    trv_http_autoindex_loc_conf_t *conf =
        (trv_http_autoindex_loc_conf_t *) child;

    // An unset value takes the parent's, and failing that the default: listing off, HTML, UTC
    // times, exact sizes.
    trv_conf_merge_value(conf->enable, prev->enable, 0);
    trv_conf_merge_uint_value(conf->format, prev->format,
                              TRV_HTTP_AUTOINDEX_HTML);
    trv_conf_merge_value(conf->localtime, prev->localtime, 0);
    trv_conf_merge_value(conf->exact_size, prev->exact_size, 1);

    // Ties the merge to trv_http_autoindex_init, which registers the handler only if the module
    // counts as used. It must therefore run after inheritance, when enable has its final value for
    // this level.
    if (conf->enable &&
        trv_http_module_used(cf, &trv_http_autoindex_module) != TRV_OK) {
        return TRV_CONF_ERROR;
    }

    return TRV_CONF_OK;
}

/* a callback name only of letters, digits, "_" and "." */
static trv_int_t
trv_http_autoindex_check_callback(trv_http_request_t *r, trv_str_t *callback)
{
    // The name is copied unescaped into the script body, so this whitelist is what keeps brackets,
    // quotes and spaces out of it. "app.cb_1" passes, while a "%" from a percent-encoded character
    // is refused. An empty name passes too, and the caller then falls back to plain JSON.
    u_char *p, *last;

    // Exactly 128 bytes is still accepted; 129 is refused. The limit also keeps the starting size
    // in trv_http_autoindex_json small.
    if (callback->len > TRV_HTTP_AUTOINDEX_CALLBACK_LEN) {
        trv_log_error(TRV_LOG_INFO, r->connection->log, 0,
                      "client sent too long callback name: \"%V\"", callback);
        return TRV_HTTP_BAD_REQUEST;
    }

    last = callback->data + callback->len;

    for (p = callback->data; p < last; p++) {
        if ((*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') ||
            (*p >= '0' && *p <= '9') || *p == '_' || *p == '.') {
            continue;
        }

        trv_log_error(TRV_LOG_INFO, r->connection->log, 0,
                      "client sent invalid callback name: \"%V\"", callback);
        return TRV_HTTP_BAD_REQUEST;
    }

    return TRV_OK;
}

static trv_int_t
trv_http_autoindex_open_error(trv_http_request_t *r, trv_str_t *path)
{
    trv_err_t err;
    trv_int_t rc;
    trv_uint_t level;

    // Saved first, because later calls, logging included, may change the thread's last error.
    err = trv_errno;

    // A missing or malformed path gives 404 and denied access gives 403; anything else counts as a
    // server problem, logged at the critical level and answered with 500.
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND ||
        err == ERROR_BAD_PATHNAME) {
        level = TRV_LOG_ERR;
        rc = TRV_HTTP_NOT_FOUND;

    } else if (err == ERROR_ACCESS_DENIED) {
        level = TRV_LOG_ERR;
        rc = TRV_HTTP_FORBIDDEN;

    } else {
        level = TRV_LOG_CRIT;
        rc = TRV_HTTP_INTERNAL_SERVER_ERROR;
    }

    trv_log_error(level, r->connection->log, err,
                  trv_open_dir_n " \"%s\" failed", path->data);

    return rc;
}

static void
trv_http_autoindex_close(trv_http_request_t *r, trv_dir_t *dir, trv_str_t *path)
{
    // A failed close is only logged: the caller's result stands, since the listing does not depend
    // on it.
    if (trv_close_dir(dir) == TRV_ERROR) {
        trv_log_error(TRV_LOG_ALERT, r->connection->log, trv_errno,
                      trv_close_dir_n " \"%V\" failed", path);
    }
}

/* every visible entry of the open directory; TRV_ERROR when reading fails */
static trv_int_t
trv_http_autoindex_read(trv_http_request_t *r, trv_dir_t *dir, trv_str_t *path,
                        trv_pool_t *pool, trv_array_t *entries,
                        trv_uint_t format, trv_uint_t utf8)
{
    u_char *name;
    size_t len;
    uint64_t ft;
    trv_err_t err;
    trv_http_autoindex_entry_t *entry;

    for (;;) {
        // Cleared before each read so that the error examined below belongs to this call. The end
        // of the directory also arrives as an error, and ERROR_NO_MORE_FILES is the one code that
        // means success.
        trv_set_errno(0);

        if (trv_read_dir(dir) == TRV_ERROR) {
            err = trv_errno;

            if (err != ERROR_NO_MORE_FILES) {
                trv_log_error(TRV_LOG_CRIT, r->connection->log, err,
                              trv_read_dir_n " \"%V\" failed", path);
                return TRV_ERROR;
            }

            return TRV_OK;
        }

        len = trv_de_namelen(dir);
        name = trv_de_name(dir);

        // Skips "." and ".." and also every name that begins with a dot, so such files never
        // appear in a listing.
        if (name[0] == '.') {
            continue;
        }

        // The array may move when it grows, so this pointer holds only until the next push. The
        // new element is not cleared here, which is why every field is assigned below. On a later
        // failure the half-filled entry is harmless, as the caller drops the whole pool.
        entry = (trv_http_autoindex_entry_t *) trv_array_push(entries);
        if (entry == NULL) {
            return TRV_ERROR;
        }

        entry->name.len = len;
        entry->name.data = (u_char *) trv_pnalloc(pool, len + 1);
        if (entry->name.data == NULL) {
            return TRV_ERROR;
        }

        trv_cpystrn(entry->name.data, name, len + 1);

        // With a NULL destination the escape functions only count. The format must be the one
        // rendered later, since the renderer reserves and tests this very number.
        switch (format) {

        case TRV_HTTP_AUTOINDEX_JSON:
        case TRV_HTTP_AUTOINDEX_JSONP:
            entry->escape = trv_escape_json(NULL, name, len);
            break;

        case TRV_HTTP_AUTOINDEX_XML:
            entry->escape = trv_escape_html(NULL, name, len);
            break;

        default:
            // The URI variant counts characters to escape, not bytes. Each one grows from one byte
            // to three, as a space becomes "%20", hence two extra bytes apiece.
            entry->escape =
                2 * trv_escape_uri(NULL, name, len, TRV_ESCAPE_URI_COMPONENT);
            break;
        }

        entry->escape_html = trv_escape_html(NULL, name, len);
        entry->utf_len = utf8 ? trv_utf8_length(name, len) : len;

        entry->dir = trv_de_is_dir(dir);
        entry->file = !entry->dir;

        // A Windows file time counts 100-nanosecond steps in two 32-bit halves. Joining them,
        // subtracting the offset of 1970 and dividing by 10000000 steps per second gives Unix
        // time. The signed cast keeps a date before 1970 negative instead of wrapping to a huge
        // value.
        ft = ((uint64_t) dir->finddata.ftLastWriteTime.dwHighDateTime << 32) |
             dir->finddata.ftLastWriteTime.dwLowDateTime;
        entry->mtime = (time_t) (((int64_t) ft - TRV_FILETIME_1970) / 10000000);
        entry->size = trv_de_size(dir);
    }
}

int
trv_http_autoindex_cmp_entries(const void *one, const void *two)
{
    const trv_http_autoindex_entry_t *first =
        (const trv_http_autoindex_entry_t *) one;
    const trv_http_autoindex_entry_t *second =
        (const trv_http_autoindex_entry_t *) two;

    // Directories sort before files; within each group names go by byte value, so "Zoo" comes
    // before "apple".
    if (first->dir && !second->dir) {
        return -1;
    }

    if (!first->dir && second->dir) {
        return 1;
    }

    return trv_strcmp(first->name.data, second->name.data);
}

static const char *
trv_http_autoindex_type(trv_http_autoindex_entry_t *entry)
{
    return entry->dir ? "directory" : entry->file ? "file" : "other";
}

/* adds n to *size; false when the sum would not fit a signed size */
static bool
trv_http_autoindex_add(size_t *size, size_t n)
{
    // Subtracting from the limit avoids computing a sum that could wrap. It relies on *size
    // already being at most PTRDIFF_MAX, which holds because callers start from small numbers and
    // grow the total only through this function.
    if (n > (size_t) PTRDIFF_MAX - *size) {
        return false;
    }

    *size += n;
    return true;
}

static trv_buf_t *
trv_http_autoindex_alloc(trv_http_request_t *r, size_t size)
{
    // Taken from the request pool, not the temporary one, because the output filters use the
    // buffer after the temporary pool is gone.
    return trv_create_temp_buf(r->pool, size);
}

/* the visible name column of one HTML line */
static u_char *
trv_http_autoindex_html_name(trv_http_request_t *r, u_char *p,
                             trv_http_autoindex_entry_t *entry, trv_uint_t utf8,
                             trv_pool_t *pool)
{
    u_char *copy, *last;
    size_t len, width;

    len = entry->utf_len;

    // Three columns go to the "..>" marker, so a 60-character name shows its first 47 characters
    // and still fills 50. A name of exactly 50 is shown whole.
    if (len > TRV_HTTP_AUTOINDEX_NAME_LEN) {
        width = TRV_HTTP_AUTOINDEX_NAME_LEN - 3;

        // The cut is made on an unescaped copy and escaping follows, since cutting escaped text
        // could split an entity such as "&amp;". The copy is sized by the full name because 47
        // UTF-8 characters may take far more than 47 bytes.
        copy = (u_char *) trv_pnalloc(pool, entry->name.len + 1);
        if (copy == NULL) {
            return NULL;
        }

        if (utf8) {
            // The count includes the terminator, so width + 1 copies at most 47 whole characters
            // and never ends inside a multibyte sequence.
            last = trv_utf8_cpystrn(copy, entry->name.data, width + 1,
                                    entry->name.len + 1);

        } else {
            last = trv_cpymem(copy, entry->name.data, width);
        }

        if (entry->escape_html) {
            p = (u_char *) trv_escape_html(p, copy, last - copy);

        } else {
            p = trv_cpymem(p, copy, last - copy);
        }

        return trv_cpymem(p, "..&gt;</a>", sizeof("..&gt;</a>") - 1);
    }

    if (entry->escape_html) {
        p = (u_char *) trv_escape_html(p, entry->name.data, entry->name.len);

    } else {
        p = trv_cpymem(p, entry->name.data, entry->name.len);
    }

    // The slash takes one column and is counted in len so the padding shrinks by one. A directory
    // name of exactly 50 has no room left, so its visible text goes without the slash; the link
    // keeps it.
    if (entry->dir && len < TRV_HTTP_AUTOINDEX_NAME_LEN) {
        *p++ = '/';
        len++;
    }

    p = trv_cpymem(p, "</a>", sizeof("</a>") - 1);

    (void) r;

    // Padding follows the closing tag, so the blanks are not part of the link. Since len is at
    // most 50 here, the count cannot go below zero: "docs" as a directory has len 5 and gets 45
    // blanks.
    trv_memset(p, ' ', TRV_HTTP_AUTOINDEX_NAME_LEN - len);

    return p + TRV_HTTP_AUTOINDEX_NAME_LEN - len;
}

static u_char *
trv_http_autoindex_html_size(u_char *p, trv_http_autoindex_entry_t *entry,
                             trv_flag_t exact)
{
    off_t length;
    char scale;

    // Both modes keep a fixed width so the column lines up: 19 characters for exact sizes, 7 for
    // rounded ones. The dash for a directory is padded to the same width.
    if (exact) {
        if (entry->dir) {
            return trv_cpymem(p, "                  -",
                              sizeof("                  -") - 1);
        }

        return trv_sprintf(p, "%19O", entry->size);
    }

    if (entry->dir) {
        return trv_cpymem(p, "      -", sizeof("      -") - 1);
    }

    length = entry->size;

    // Sizes up to 9999 print in bytes. The leading blank stands where the larger sizes end with
    // their unit letter, keeping 7 characters.
    if (length < 10000) {
        return trv_sprintf(p, " %6O", length);
    }

    if (length < 1024 * 1024) {
        // Rounds to the nearest unit by testing the highest bit dropped by the shift, worth half a
        // unit. For 1000000 bytes the shift gives 976 with remainder 576, so bit 0x200 is set and
        // the result is 977K. Just below the next unit, 1048575 prints as 1024K.
        length = (length >> 10) + ((length & 0x200) ? 1 : 0);
        scale = 'K';

    } else if (length < 1024 * 1024 * 1024) {
        length = (length >> 20) + ((length & 0x80000) ? 1 : 0);
        scale = 'M';

    } else {
        length = (length >> 30) + ((length & 0x20000000) ? 1 : 0);
        scale = 'G';
    }

    p = trv_sprintf(p, "%6O", length);
    *p++ = scale;

    return p;
}

static trv_buf_t *
trv_http_autoindex_html(trv_http_request_t *r, trv_array_t *entries,
                        trv_pool_t *pool)
{
    u_char *p;
    size_t len, escape_html;
    trv_tm_t tm;
    trv_buf_t *b;
    trv_uint_t i, utf8;
    trv_http_autoindex_entry_t *entry;
    trv_http_autoindex_loc_conf_t *alcf;

    alcf = (trv_http_autoindex_loc_conf_t *) trv_http_get_module_loc_conf(
        r, trv_http_autoindex_module);

    // Must be the same test as in trv_http_autoindex_body, because utf_len was measured under that
    // answer and the truncation here has to count in the same unit.
    utf8 = (r->headers_out.charset.len == 5 &&
            trv_strncasecmp(r->headers_out.charset.data, (u_char *) "utf-8",
                            5) == 0);

    escape_html = trv_escape_html(NULL, r->uri.data, r->uri.len);

    // The fixed markup around the entries adds up to 133 bytes: 30 + 38 + 5 + 32 before them and
    // 10 + 18 after. The URI is written twice, in the title and in the heading, so its length and
    // its escape growth are both doubled.
    len = 133;

    if (!trv_http_autoindex_add(&len, 2 * r->uri.len) ||
        !trv_http_autoindex_add(&len, 2 * escape_html)) {
        return NULL;
    }

    entry = (trv_http_autoindex_entry_t *) entries->elts;

    // The 110 covers markup, the 50-column field, date, size and line end. The visible name
    // replaces blanks in that field, so its width is taken off again below. With exact sizes, a
    // directory "docs" reserves 8 + 110 - 4 = 114 bytes and writes 110. Any added markup must fit
    // in that margin or raise the constant.
    for (i = 0; i < entries->nelts; i++) {
        if (!trv_http_autoindex_add(&len, 2 * entry[i].name.len) ||
            !trv_http_autoindex_add(&len, entry[i].escape) ||
            !trv_http_autoindex_add(&len, entry[i].escape_html) ||
            !trv_http_autoindex_add(&len, 110)) {
            return NULL;
        }

        /* a long name shows fewer characters than it counts */
        len -= (entry[i].utf_len > TRV_HTTP_AUTOINDEX_NAME_LEN)
                   ? 0
                   : entry[i].utf_len;
    }

    b = trv_http_autoindex_alloc(r, len);
    if (b == NULL) {
        return NULL;
    }

    p = b->last;

    p = trv_cpymem(p, "<html>\r\n<head><title>Index of ",
                   sizeof("<html>\r\n<head><title>Index of ") - 1);
    p = escape_html ? (u_char *) trv_escape_html(p, r->uri.data, r->uri.len)
                    : trv_cpymem(p, r->uri.data, r->uri.len);
    p = trv_cpymem(p, "</title></head>\r\n<body>\r\n<h1>Index of ",
                   sizeof("</title></head>\r\n<body>\r\n<h1>Index of ") - 1);
    p = escape_html ? (u_char *) trv_escape_html(p, r->uri.data, r->uri.len)
                    : trv_cpymem(p, r->uri.data, r->uri.len);
    p = trv_cpymem(p, "</h1>", sizeof("</h1>") - 1);
    p = trv_cpymem(p, "<hr><pre><a href=\"../\">../</a>\r\n",
                   sizeof("<hr><pre><a href=\"../\">../</a>\r\n") - 1);

    for (i = 0; i < entries->nelts; i++) {
        p = trv_cpymem(p, "<a href=\"", sizeof("<a href=\"") - 1);

        if (entry[i].escape) {
            p = (u_char *) trv_escape_uri(p, entry[i].name.data,
                                          entry[i].name.len,
                                          TRV_ESCAPE_URI_COMPONENT);

        } else {
            p = trv_cpymem(p, entry[i].name.data, entry[i].name.len);
        }

        // The slash makes the link lead to a URI that trv_http_autoindex_handler accepts.
        if (entry[i].dir) {
            *p++ = '/';
        }

        *p++ = '"';
        *p++ = '>';

        p = trv_http_autoindex_html_name(r, p, &entry[i], utf8, pool);
        if (p == NULL) {
            return NULL;
        }

        *p++ = ' ';

        // The offset is in minutes, hence the factor of 60: 120 minutes add 7200 seconds, and
        // breaking down the shifted time as UTC yields local clock fields.
        trv_gmtime(entry[i].mtime + (alcf->localtime
                                         ? (time_t) trv_cached_time->gmtoff * 60
                                         : 0),
                   &tm);

        p = trv_sprintf(p, "%02d-%s-%d %02d:%02d ", tm.trv_tm_mday,
                        trv_http_autoindex_months[tm.trv_tm_mon - 1],
                        tm.trv_tm_year, tm.trv_tm_hour, tm.trv_tm_min);

        p = trv_http_autoindex_html_size(p, &entry[i], alcf->exact_size);

        *p++ = CR;
        *p++ = LF;
    }

    p = trv_cpymem(p, "</pre><hr>", sizeof("</pre><hr>") - 1);
    p = trv_cpymem(p, "</body>\r\n</html>\r\n",
                   sizeof("</body>\r\n</html>\r\n") - 1);

    b->last = p;

    return b;
}

// Serves both JSON and JSONP: a NULL callback gives the bare array, otherwise the array is wrapped
// in a call to the given name, which must already have passed trv_http_autoindex_check_callback.
// An empty directory gives "[", a line break and "]".
trv_buf_t *
trv_http_autoindex_json(trv_http_request_t *r, trv_array_t *entries,
                        trv_str_t *callback)
{
    u_char *p;
    size_t len;
    trv_buf_t *b;
    trv_uint_t i;
    trv_http_autoindex_entry_t *entry;

    // The frame needs 4 bytes without a callback and 23 plus the name with one, so each start
    // value leaves 2 to spare.
    len = callback ? callback->len + 25 : 6;

    entry = (trv_http_autoindex_entry_t *) entries->elts;

    // A directory line takes 77 bytes plus its name: 12 + 11 + 9 for the opening and type, 12 + 29
    // for the time, 1 + 2 + 1 for quote, brace and comma. There is no slack in that, so a new key
    // needs a larger constant. Files get 29 more for the size key and its digits.
    for (i = 0; i < entries->nelts; i++) {
        if (!trv_http_autoindex_add(&len, entry[i].name.len) ||
            !trv_http_autoindex_add(&len, entry[i].escape) ||
            !trv_http_autoindex_add(&len, entry[i].file ? 77 + 29 : 77)) {
            return NULL;
        }
    }

    b = trv_http_autoindex_alloc(r, len);
    if (b == NULL) {
        return NULL;
    }

    p = b->last;

    if (callback) {
        p = trv_cpymem(p, "/* callback */\r\n",
                       sizeof("/* callback */\r\n") - 1);
        p = trv_cpymem(p, callback->data, callback->len);
        *p++ = '(';
    }

    *p++ = '[';

    for (i = 0; i < entries->nelts; i++) {
        p = trv_cpymem(p, "\r\n{ \"name\":\"", sizeof("\r\n{ \"name\":\"") - 1);

        if (entry[i].escape) {
            p = (u_char *) trv_escape_json(p, entry[i].name.data,
                                           entry[i].name.len);

        } else {
            p = trv_cpymem(p, entry[i].name.data, entry[i].name.len);
        }

        p = trv_cpymem(p, "\", \"type\":\"", sizeof("\", \"type\":\"") - 1);
        p = trv_sprintf(p, "%s", trv_http_autoindex_type(&entry[i]));
        p = trv_cpymem(p, "\", \"mtime\":\"", sizeof("\", \"mtime\":\"") - 1);
        p = trv_http_time(p, entry[i].mtime);

        // The size is a bare number, so this branch closes the time's quote itself and opens no
        // new one; the other branch only closes it.
        if (entry[i].file) {
            p = trv_sprintf(p, "\", \"size\":%O", entry[i].size);

        } else {
            *p++ = '"';
        }

        p = trv_cpymem(p, " }", sizeof(" }") - 1);

        // JSON allows no comma after the last element. Comparing i + 1 also avoids subtracting
        // from an unsigned count.
        if (i + 1 < entries->nelts) {
            *p++ = ',';
        }
    }

    p = trv_cpymem(p, "\r\n]", sizeof("\r\n]") - 1);

    if (callback) {
        *p++ = ')';
        *p++ = ';';
    }

    b->last = p;

    return b;
}

static trv_buf_t *
trv_http_autoindex_xml(trv_http_request_t *r, trv_array_t *entries)
{
    u_char *p;
    size_t len;
    trv_tm_t tm;
    trv_buf_t *b;
    trv_uint_t i;
    const char *type;
    trv_http_autoindex_entry_t *entry;

    // Exactly the prologue with the opening list tag, 31 bytes, and the closing tag with its line
    // end, 9 bytes.
    len = 40;

    entry = (trv_http_autoindex_entry_t *) entries->elts;

    // A directory element takes 54 bytes besides its name: the type word is written twice, 18
    // bytes, and the tags, the 20-byte time and the line end take 36. A file has a shorter type
    // word and gets 28 more for the size attribute.
    for (i = 0; i < entries->nelts; i++) {
        if (!trv_http_autoindex_add(&len, entry[i].name.len) ||
            !trv_http_autoindex_add(&len, entry[i].escape) ||
            !trv_http_autoindex_add(&len, entry[i].file ? 54 + 28 : 54)) {
            return NULL;
        }
    }

    b = trv_http_autoindex_alloc(r, len);
    if (b == NULL) {
        return NULL;
    }

    p = b->last;

    p = trv_cpymem(p, "<?xml version=\"1.0\"?>\r\n<list>\r\n",
                   sizeof("<?xml version=\"1.0\"?>\r\n<list>\r\n") - 1);

    for (i = 0; i < entries->nelts; i++) {
        type = trv_http_autoindex_type(&entry[i]);

        trv_gmtime(entry[i].mtime, &tm);

        p = trv_sprintf(p, "<%s mtime=\"%4d-%02d-%02dT%02d:%02d:%02dZ", type,
                        tm.trv_tm_year, tm.trv_tm_mon, tm.trv_tm_mday,
                        tm.trv_tm_hour, tm.trv_tm_min, tm.trv_tm_sec);

        if (entry[i].file) {
            p = trv_sprintf(p, "\" size=\"%O\"", entry[i].size);

        } else {
            *p++ = '"';
        }

        *p++ = '>';

        if (entry[i].escape) {
            p = (u_char *) trv_escape_html(p, entry[i].name.data,
                                           entry[i].name.len);

        } else {
            p = trv_cpymem(p, entry[i].name.data, entry[i].name.len);
        }

        p = trv_sprintf(p, "</%s>\r\n", type);
    }

    p = trv_cpymem(p, "</list>\r\n", sizeof("</list>\r\n") - 1);

    b->last = p;

    return b;
}

/* the header is out: read, sort and render, or TRV_ERROR */
static trv_int_t
trv_http_autoindex_body(trv_http_request_t *r, trv_dir_t *dir, trv_str_t *path,
                        trv_uint_t format, trv_str_t *callback)
{
    trv_int_t rc;
    trv_buf_t *b;
    trv_uint_t utf8;
    trv_pool_t *pool;
    trv_chain_t out;
    trv_array_t entries;

    // Holds the array, the name copies and the truncated copies, so a single destroy frees them
    // whatever the outcome. The open directory is not owned by the pool and is closed separately
    // on each path.
    pool = trv_create_pool(4096, r->connection->log);
    if (pool == NULL) {
        trv_http_autoindex_close(r, dir, path);
        return TRV_ERROR;
    }

    if (trv_array_init(&entries, pool, 40,
                       sizeof(trv_http_autoindex_entry_t)) != TRV_OK) {
        trv_http_autoindex_close(r, dir, path);
        trv_destroy_pool(pool);
        return TRV_ERROR;
    }

    utf8 = (r->headers_out.charset.len == 5 &&
            trv_strncasecmp(r->headers_out.charset.data, (u_char *) "utf-8",
                            5) == 0);

    // The status line is already sent by now, so a failed read cannot become an error page; the
    // function just returns TRV_ERROR.
    rc = trv_http_autoindex_read(r, dir, path, pool, &entries, format, utf8);

    trv_http_autoindex_close(r, dir, path);

    if (rc != TRV_OK) {
        trv_destroy_pool(pool);
        return TRV_ERROR;
    }

    // Sorting moves whole entries; the name bytes stay in place in the pool.
    if (entries.nelts > 1) {
        trv_qsort(entries.elts, (size_t) entries.nelts,
                  sizeof(trv_http_autoindex_entry_t),
                  trv_http_autoindex_cmp_entries);
    }

    switch (format) {

    case TRV_HTTP_AUTOINDEX_JSON:
        b = trv_http_autoindex_json(r, &entries, NULL);
        break;

    case TRV_HTTP_AUTOINDEX_JSONP:
        b = trv_http_autoindex_json(r, &entries, callback);
        break;

    case TRV_HTTP_AUTOINDEX_XML:
        b = trv_http_autoindex_xml(r, &entries);
        break;

    default:
        b = trv_http_autoindex_html(r, &entries, pool);
        break;
    }

    // Nothing in the finished buffer points into this pool, since the renderers copy every name,
    // so it can go before output starts.
    trv_destroy_pool(pool);

    if (b == NULL) {
        return TRV_ERROR;
    }

    // Only the main request may end the response. In a subrequest the listing is one part of a
    // larger body, so just the end of its own chain is marked.
    b->last_buf = (r == r->main) ? 1 : 0;
    b->last_in_chain = 1;

    out.buf = b;
    out.next = NULL;

    return trv_http_output_filter(r, &out);
}

/* lists the directory */
static __attribute__((noinline)) trv_int_t
trv_http_autoindex_list(trv_http_request_t *r,
                        trv_http_autoindex_loc_conf_t *alcf)
{
    u_char *last;
    size_t root;
    trv_int_t rc;
    trv_str_t path, callback;
    trv_dir_t dir;
    trv_uint_t format;

    rc = trv_http_discard_request_body(r);
    if (rc != TRV_OK) {
        return rc;
    }

    // The returned pointer marks the end of the mapped path, which gives the length computed next.
    last = trv_http_map_uri_to_path(r, &path, &root, 50);
    if (last == NULL) {
        return TRV_HTTP_INTERNAL_SERVER_ERROR;
    }

    path.len = last - path.data;

    // Drops the trailing slash that the handler's check guarantees, so "C:/pub/" of 7 bytes
    // becomes "C:/pub". A path of one character is kept, as shortening it would leave nothing.
    if (path.len > 1) {
        path.len--;
    }

    // Overwrites the dropped slash, so that code reading path.data as a C string, like the message
    // in trv_http_autoindex_open_error, stops at the right place.
    path.data[path.len] = '\0';

    // A local copy, because a request without a callback switches to JSON below, while the
    // location's configuration is shared by other requests.
    format = alcf->format;

    callback.len = 0;
    callback.data = NULL;

    if (format == TRV_HTTP_AUTOINDEX_JSONP) {
        if (trv_http_arg(r, (u_char *) "callback", 8, &callback) != TRV_OK) {
            callback.len = 0;
        }

        // Checked before the directory is opened and the header sent, so a bad name still gets a
        // 400 and there is nothing to close.
        rc = trv_http_autoindex_check_callback(r, &callback);
        if (rc != TRV_OK) {
            return rc;
        }

        // JSONP with a missing or empty callback is answered as plain JSON, with the JSON content
        // type as well.
        if (callback.len == 0) {
            format = TRV_HTTP_AUTOINDEX_JSON;
        }
    }

    if (trv_open_dir(&path, &dir) == TRV_ERROR) {
        return trv_http_autoindex_open_error(r, &path);
    }

    r->headers_out.status = TRV_HTTP_OK;

    switch (format) {

    case TRV_HTTP_AUTOINDEX_JSON:
        trv_str_set(&r->headers_out.content_type, "application/json");
        break;

    case TRV_HTTP_AUTOINDEX_JSONP:
        trv_str_set(&r->headers_out.content_type, "application/javascript");
        break;

    case TRV_HTTP_AUTOINDEX_XML:
        trv_str_set(&r->headers_out.content_type, "text/xml");
        trv_str_set(&r->headers_out.charset, "utf-8");
        break;

    default:
        trv_str_set(&r->headers_out.content_type, "text/html");
        break;
    }

    // The length and the lowercase form are stored beside the type, so both are reset here to
    // avoid leaving values of an earlier type.
    r->headers_out.content_type_len = r->headers_out.content_type.len;
    r->headers_out.content_type_lowcase = NULL;

    rc = trv_http_send_header(r);

    // An error, a special status or a header-only request such as HEAD ends here without reading
    // any entry. The directory is open by now, so it must be closed; past this point
    // trv_http_autoindex_body takes over closing it.
    if (rc == TRV_ERROR || rc > TRV_OK || r->header_only) {
        trv_http_autoindex_close(r, &dir, &path);
        return rc;
    }

    return trv_http_autoindex_body(r, &dir, &path, format, &callback);
}

trv_int_t
trv_http_autoindex_handler(trv_http_request_t *r)
{
    trv_http_autoindex_loc_conf_t *alcf;

    // Reads the last byte directly, so the URI must not be empty. Declining, here and below,
    // leaves the request to other content handlers.
    if (r->uri.data[r->uri.len - 1] != '/') {
        return TRV_DECLINED;
    }

    if (!(r->method & (TRV_HTTP_GET | TRV_HTTP_HEAD))) {
        return TRV_DECLINED;
    }

    alcf = (trv_http_autoindex_loc_conf_t *) trv_http_get_module_loc_conf(
        r, trv_http_autoindex_module);

    if (!alcf->enable) {
        return TRV_DECLINED;
    }

    return trv_http_autoindex_list(r, alcf);
}

static trv_int_t
trv_http_autoindex_init(trv_conf_t *cf)
{
    trv_http_handler_pt *h;
    trv_http_core_main_conf_t *cmcf;

    if (!trv_http_module_is_used(cf, &trv_http_autoindex_module)) {
        /* no level lists folders: requests skip the module */
        return TRV_OK;
    }

    cmcf = (trv_http_core_main_conf_t *) trv_http_conf_get_module_main_conf(
        cf, trv_http_core_module);

    // A place in the content phase is taken only when some level enabled listing, which the merge
    // has settled by the time this runs.
    h = (trv_http_handler_pt *) trv_array_push(
        &cmcf->phases[TRV_HTTP_CONTENT_PHASE].handlers);
    if (h == NULL) {
        return TRV_ERROR;
    }

    *h = trv_http_autoindex_handler;

    return TRV_OK;
}
