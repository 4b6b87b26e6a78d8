/*
 * Answers a request with either the plain file or an edited copy whose index comes from memory and
 * whose media data comes from the file. Tables of atom names and readers drive a nested walk over
 * one state record. Readers record a track's atoms as slots pointing into the buffered moov atom,
 * so that buffer must outlive the walk. The build step crops each track's tables in a fixed order,
 * each step using numbers found earlier, and adds sizes from the inside out. Chunk offsets move
 * last, once the size of everything before the media data is known.
 */
#include "trv_config.h"
#include "trv_core.h"
#include "trv_http.h"
#include "trv_http_mp4_module.h"
#include "trv_http_parse.h"

/*
 * Serves MP4 files and, when the query string names a start and/or an end
 * time, a shortened file: the moov atom is read into memory, every kept
 * track's sample tables are cut to the interval, and a new ftyp, the new
 * moov, a new mdat header and the byte range of the stored media data that
 * the interval needs are sent, with every chunk offset moved to its place
 * in the new file.  The file is outside input: every size and count read
 * from it is checked against the data that holds it before it is used.
 */

#define trv_mp4_get_32value(p)                                                 \
    (((uint32_t) ((u_char *) (p))[0] << 24) +                                  \
     ((uint32_t) ((u_char *) (p))[1] << 16) +                                  \
     ((uint32_t) ((u_char *) (p))[2] << 8) + ((uint32_t) ((u_char *) (p))[3]))

static inline uint64_t
trv_mp4_get_64value(const u_char *p)
{
    // The upper half is widened before the shift: shifting a 32-bit value by 32 is undefined.
    return ((uint64_t) trv_mp4_get_32value(p) << 32) +
           trv_mp4_get_32value(p + 4);
}

static inline void
trv_mp4_set_32value(u_char *p, uint32_t n)
{
    p[0] = (u_char) (n >> 24);
    p[1] = (u_char) (n >> 16);
    p[2] = (u_char) (n >> 8);
    p[3] = (u_char) n;
}

static inline void
trv_mp4_set_64value(u_char *p, uint64_t n)
{
    trv_mp4_set_32value(p, (uint32_t) (n >> 32));
    trv_mp4_set_32value(p + 4, (uint32_t) n);
}

// p is the start of the atom, not of its name: bytes 0 to 3 hold the size and the name goes to
// bytes 4 to 7. The terminating zero of the string is not copied.
static inline void
trv_mp4_set_atom_name(u_char *p, const char *name)
{
    trv_memcpy(p + 4, name, 4);
}

// A reader is called with the offset and buffer_pos at the first byte after the atom's header, and
// gets the data size without that header. TRV_OK lets the walk go on; any other value ends it and
// is handed up through the enclosing walks.
typedef trv_int_t (*trv_http_mp4_atom_pt)(trv_http_mp4_file_t *mp4,
                                          uint64_t atom_data_size);

// One row of a dispatch table. The walk compares four bytes of the name and stops at the row whose
// name is NULL, so each table has to end with such a row.
typedef struct {
    const char *name;
    trv_http_mp4_atom_pt handler;
} trv_http_mp4_atom_handler_t;

/* tracks beyond this many are refused: each costs a few kilobytes of memory
   however small its atom, and a real movie has a handful */
#define TRV_HTTP_MP4_MAX_TRAKS 1024

extern "C" {
trv_int_t trv_http_mp4_handler(trv_http_request_t *r);
trv_int_t trv_http_mp4_read(trv_http_mp4_file_t *mp4, size_t size);
trv_int_t trv_http_mp4_read_atom(trv_http_mp4_file_t *mp4,
                                 trv_http_mp4_atom_handler_t *atom,
                                 uint64_t atom_data_size);
// In the three crop functions start is a flag, not a position: nonzero cuts away what lies before
// the interval, zero cuts away what lies after it. The front cut has to run first, because the end
// cut counts from the sample where the front cut left the table.
trv_int_t trv_http_mp4_crop_stts_data(trv_http_mp4_file_t *mp4,
                                      trv_http_mp4_trak_t *trak,
                                      trv_uint_t start);
trv_int_t trv_http_mp4_crop_stss_data(trv_http_mp4_file_t *mp4,
                                      trv_http_mp4_trak_t *trak,
                                      trv_uint_t start);
trv_int_t trv_http_mp4_crop_stsc_data(trv_http_mp4_file_t *mp4,
                                      trv_http_mp4_trak_t *trak,
                                      trv_uint_t start);
}

// Gives the signature shared by all atom readers; it serves both for the declarations below and
// for the definitions further down, so the two cannot drift apart.
#define TRV_HTTP_MP4_ATOM_READER(name)                                         \
    static trv_int_t trv_http_mp4_read_##name##_atom(trv_http_mp4_file_t *mp4, \
                                                     uint64_t atom_data_size)

// The readers are declared ahead because the reference is circular: the dispatch tables name the
// readers, and the container readers name the tables of their children.
TRV_HTTP_MP4_ATOM_READER(ftyp);
TRV_HTTP_MP4_ATOM_READER(moov);
TRV_HTTP_MP4_ATOM_READER(mdat);
TRV_HTTP_MP4_ATOM_READER(mvhd);
TRV_HTTP_MP4_ATOM_READER(trak);
TRV_HTTP_MP4_ATOM_READER(cmov);
TRV_HTTP_MP4_ATOM_READER(tkhd);
TRV_HTTP_MP4_ATOM_READER(mdia);
TRV_HTTP_MP4_ATOM_READER(mdhd);
TRV_HTTP_MP4_ATOM_READER(hdlr);
TRV_HTTP_MP4_ATOM_READER(minf);
TRV_HTTP_MP4_ATOM_READER(vmhd);
TRV_HTTP_MP4_ATOM_READER(smhd);
TRV_HTTP_MP4_ATOM_READER(dinf);
TRV_HTTP_MP4_ATOM_READER(stbl);
TRV_HTTP_MP4_ATOM_READER(stsd);
TRV_HTTP_MP4_ATOM_READER(stts);
TRV_HTTP_MP4_ATOM_READER(stss);
TRV_HTTP_MP4_ATOM_READER(ctts);
TRV_HTTP_MP4_ATOM_READER(stsc);
TRV_HTTP_MP4_ATOM_READER(stsz);
TRV_HTTP_MP4_ATOM_READER(stco);
TRV_HTTP_MP4_ATOM_READER(co64);

static char *trv_http_mp4(trv_conf_t *cf, trv_command_t *cmd, void *conf);
static void *trv_http_mp4_create_conf(trv_conf_t *cf);
static char *trv_http_mp4_merge_conf(trv_conf_t *cf, void *parent, void *child);

// The mp4 directive takes no argument and is allowed in a location only, as it installs a content
// handler there. The other directives may also stand at the outer levels, from where the merge
// below hands their values down.
static trv_command_t trv_http_mp4_commands[] = {

    {trv_string("mp4"), TRV_HTTP_LOC_CONF | TRV_CONF_NOARGS, trv_http_mp4, 0, 0,
     NULL},

    {trv_string("mp4_buffer_size"),
     TRV_HTTP_MAIN_CONF | TRV_HTTP_SRV_CONF | TRV_HTTP_LOC_CONF |
         TRV_CONF_TAKE1,
     trv_conf_set_size_slot, TRV_HTTP_LOC_CONF_OFFSET,
     offsetof(trv_http_mp4_conf_t, buffer_size), NULL},

    {trv_string("mp4_max_buffer_size"),
     TRV_HTTP_MAIN_CONF | TRV_HTTP_SRV_CONF | TRV_HTTP_LOC_CONF |
         TRV_CONF_TAKE1,
     trv_conf_set_size_slot, TRV_HTTP_LOC_CONF_OFFSET,
     offsetof(trv_http_mp4_conf_t, max_buffer_size), NULL},

    {trv_string("mp4_start_key_frame"),
     TRV_HTTP_MAIN_CONF | TRV_HTTP_SRV_CONF | TRV_HTTP_LOC_CONF | TRV_CONF_FLAG,
     trv_conf_set_flag_slot, TRV_HTTP_LOC_CONF_OFFSET,
     offsetof(trv_http_mp4_conf_t, start_key_frame), NULL},

    trv_null_command};

static trv_http_module_t trv_http_mp4_module_ctx = {
    NULL, /* preconfiguration */
    NULL, /* postconfiguration */

    NULL, /* create main configuration */
    NULL, /* init main configuration */

    NULL, /* create server configuration */
    NULL, /* merge server configuration */

    trv_http_mp4_create_conf, /* create location configuration */
    trv_http_mp4_merge_conf   /* merge location configuration */
};

extern "C" {
trv_module_t trv_http_mp4_module = {
    TRV_MODULE_V1,
    &trv_http_mp4_module_ctx, /* module context */
    trv_http_mp4_commands,    /* module directives */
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

// The top level of the file. Atoms missing from this table or from those below are stepped over by
// the walk and so do not appear in an edited answer.
static trv_http_mp4_atom_handler_t trv_http_mp4_atoms[] = {
    {"ftyp", trv_http_mp4_read_ftyp_atom},
    {"moov", trv_http_mp4_read_moov_atom},
    {"mdat", trv_http_mp4_read_mdat_atom},
    {NULL, NULL}};

static trv_http_mp4_atom_handler_t trv_http_mp4_moov_atoms[] = {
    {"mvhd", trv_http_mp4_read_mvhd_atom},
    {"trak", trv_http_mp4_read_trak_atom},
    {"cmov", trv_http_mp4_read_cmov_atom},
    {NULL, NULL}};

// An edit list (edts) stored in the file has no row here and is therefore dropped; a new one is
// made in trv_http_mp4_add_edit_list() when a track needs it.
static trv_http_mp4_atom_handler_t trv_http_mp4_trak_atoms[] = {
    {"tkhd", trv_http_mp4_read_tkhd_atom},
    {"mdia", trv_http_mp4_read_mdia_atom},
    {NULL, NULL}};

static trv_http_mp4_atom_handler_t trv_http_mp4_mdia_atoms[] = {
    {"mdhd", trv_http_mp4_read_mdhd_atom},
    {"hdlr", trv_http_mp4_read_hdlr_atom},
    {"minf", trv_http_mp4_read_minf_atom},
    {NULL, NULL}};

static trv_http_mp4_atom_handler_t trv_http_mp4_minf_atoms[] = {
    {"vmhd", trv_http_mp4_read_vmhd_atom},
    {"smhd", trv_http_mp4_read_smhd_atom},
    {"dinf", trv_http_mp4_read_dinf_atom},
    {"stbl", trv_http_mp4_read_stbl_atom},
    {NULL, NULL}};

// The readers for these rows only record where the tables lie. The cropping waits until the whole
// moov atom has been walked, so the order of these atoms in the file does not matter.
static trv_http_mp4_atom_handler_t trv_http_mp4_stbl_atoms[] = {
    {"stsd", trv_http_mp4_read_stsd_atom},
    {"stts", trv_http_mp4_read_stts_atom},
    {"stss", trv_http_mp4_read_stss_atom},
    {"ctts", trv_http_mp4_read_ctts_atom},
    {"stsc", trv_http_mp4_read_stsc_atom},
    {"stsz", trv_http_mp4_read_stsz_atom},
    {"stco", trv_http_mp4_read_stco_atom},
    {"co64", trv_http_mp4_read_co64_atom},
    {NULL, NULL}};

/* configuration */

static char *
trv_http_mp4(trv_conf_t *cf, trv_command_t *cmd, void *conf)
{
    trv_http_core_loc_conf_t *clcf;

    (void) cmd;
    (void) conf;

    clcf = (trv_http_core_loc_conf_t *) trv_http_conf_get_module_loc_conf(
        cf, trv_http_core_module);
    // From here on the location's content comes from this module's handler, which still falls back
    // to sending the stored file as it is.
    clcf->handler = trv_http_mp4_handler;

    return TRV_CONF_OK;
}

static void *
trv_http_mp4_create_conf(trv_conf_t *cf)
{
    trv_http_mp4_conf_t *conf;

    conf = trv_palloc_type<trv_http_mp4_conf_t>(cf->pool);
    if (conf == NULL) {
        return NULL;
    }

    // The unset marks let the merge tell a value given at this level from one to be inherited. A
    // field added to the merge needs its mark here as well.
    conf->buffer_size = TRV_CONF_UNSET_SIZE;
    conf->max_buffer_size = TRV_CONF_UNSET_SIZE;
    conf->start_key_frame = TRV_CONF_UNSET;

    return conf;
}

static char *
trv_http_mp4_merge_conf(trv_conf_t *cf, void *parent, void *child)
{
    trv_http_mp4_conf_t *prev = (trv_http_mp4_conf_t *) parent;
    trv_http_mp4_conf_t *conf = (trv_http_mp4_conf_t *) child;

    (void) cf;

    // The first size is that of an ordinary read, 512 kilobytes by default. The second, 10
    // megabytes, bounds the memory that a moov atom larger than the first may take. Starting at
    // key frames is off unless asked for.
    trv_conf_merge_size_value(conf->buffer_size, prev->buffer_size, 512 * 1024);
    trv_conf_merge_size_value(conf->max_buffer_size, prev->max_buffer_size,
                              10 * 1024 * 1024);
    trv_conf_merge_value(conf->start_key_frame, prev->start_key_frame, 0);

    return TRV_CONF_OK;
}

/* request handling */

static trv_http_mp4_conf_t *
trv_http_mp4_conf(trv_http_request_t *r)
{
    return (trv_http_mp4_conf_t *) trv_http_get_module_loc_conf(
        r, trv_http_mp4_module);
}

/* a time in milliseconds in a time scale; a product beyond 64 bits stays at
   the largest value, so that a huge start is past every duration */
static uint64_t
trv_http_mp4_time(uint32_t timescale, uint64_t ms)
{
    unsigned __int128 t;

    // The product is formed in 128 bits and divided afterwards, so no precision is lost: a scale
    // of 90000 and 1500 ms give 135000000 / 1000 = 135000 units. The division rounds down.
    t = (unsigned __int128) timescale * ms / 1000;

    return t > UINT64_MAX ? UINT64_MAX : (uint64_t) t;
}

// Reads a decimal number of seconds as whole milliseconds without floating point, or returns -1
// when the text is empty, holds anything but digits and one point, or does not fit. "12.345" gives
// 12345, "1.5" gives 1500 and "1.2345" gives 1234. A sign is refused, so a result below zero can
// serve as the error mark.
trv_int_t
trv_http_mp4_atofp(u_char *line, size_t n)
{
    const trv_int_t cutoff = TRV_MAX_INT_T_VALUE / 10;
    trv_int_t value;
    trv_uint_t point, scale;

    if (n == 0) {
        return -1;
    }

    value = 0;
    point = 0;
    // The number of decimal places still owed. It goes down by one for each digit after the point,
    // and the places left at the end are filled with zeros.
    scale = 3;

    for (; n; n--, line++) {
        if (*line == '.') {
            if (point) {
                return -1;
            }

            point = 1;
            continue;
        }

        if (*line < '0' || *line > '9') {
            return -1;
        }

        // Digits past the third decimal place do not count, but they have passed the check above,
        // so "1.2345x" is still refused.
        if (point && scale == 0) {
            continue;
        }

        // Tests before multiplying, since signed overflow is undefined: at exactly the cutoff,
        // only a last digit up to that of the largest value still fits.
        if (value >= cutoff &&
            (value > cutoff || *line - '0' > TRV_MAX_INT_T_VALUE % 10)) {
            return -1;
        }

        value = value * 10 + (*line - '0');
        scale -= point;
    }

    // For "1.5" value is 15 and scale is 2 here, so two rounds give 1500. For a number without a
    // point all three rounds run.
    while (scale--) {
        if (value > cutoff) {
            return -1;
        }

        value *= 10;
    }

    return value;
}

/* "start" or "end" of the query string in milliseconds; -1: absent or bad */
static trv_int_t
trv_http_mp4_arg(trv_http_request_t *r, const char *name, size_t len)
{
    trv_str_t value;

    if (trv_http_arg(r, (u_char *) name, len, &value) != TRV_OK ||
        value.len == 0) {
        return -1;
    }

    return trv_http_mp4_atofp(value.data, value.len);
}

// Opens the path with the settings of the core module's location configuration. A result other
// than TRV_OK is already the answer the handler returns.
static trv_int_t
trv_http_mp4_open(trv_http_request_t *r, trv_str_t *path,
                  trv_open_file_info_t *of)
{
    return trv_http_static_open(
        r,
        (trv_http_core_loc_conf_t *) trv_http_get_module_loc_conf(
            r, trv_http_core_module),
        path, of);
}

// Serves one request. Without a usable time argument, or when the file is already in the wanted
// form, the whole file goes out as one file buffer; otherwise the state built by
// trv_http_mp4_process() supplies the length and the chain to send. Everything that can fail is
// done before the header is sent, so an error can still become a proper status.
trv_int_t
trv_http_mp4_handler(trv_http_request_t *r)
{
    u_char *last;
    size_t root;
    trv_int_t rc, start, end;
    trv_uint_t length;
    trv_str_t path;
    trv_buf_t *b;
    trv_chain_t out;
    trv_open_file_info_t of;
    trv_http_mp4_file_t *mp4;
    trv_http_core_loc_conf_t *clcf;

    if (!(r->method & (TRV_HTTP_GET | TRV_HTTP_HEAD))) {
        return TRV_HTTP_NOT_ALLOWED;
    }

    // A URI that ends in a slash names a directory; declining leaves it to other handlers. The
    // same holds for anything opened below that is not a regular file.
    if (r->uri.data[r->uri.len - 1] == '/') {
        return TRV_DECLINED;
    }

    rc = trv_http_discard_request_body(r);
    if (rc != TRV_OK) {
        return rc;
    }

    last = trv_http_map_uri_to_path(r, &path, &root, 0);
    if (last == NULL) {
        return TRV_HTTP_INTERNAL_SERVER_ERROR;
    }

    path.len = last - path.data;

    rc = trv_http_mp4_open(r, &path, &of);
    if (rc != TRV_OK) {
        return rc;
    }

    if (!of.is_file) {
        return TRV_DECLINED;
    }

    r->root_tested = !r->error_page;
    r->allow_ranges = 1;

    clcf = (trv_http_core_loc_conf_t *) trv_http_get_module_loc_conf(
        r, trv_http_core_module);

    mp4 = NULL;
    length = 0;
    start = -1;
    end = -1;

    // An end alone means a start of 0. An end that is not after the start gives length 0, which
    // throughout this module means "up to the end of the file". For "start=10&end=25.5" start is
    // 10000 and length is 15500.
    if (r->args.len) {
        start = trv_http_mp4_arg(r, "start", 5);
        end = trv_http_mp4_arg(r, "end", 3);

        if (end > 0) {
            if (start < 0) {
                start = 0;
            }

            length = end > start ? (trv_uint_t) (end - start) : 0;
        }
    }

    // start stays -1 when neither argument is usable, and then the file is not parsed at all. A
    // start of 0 does lead here, because a file whose moov atom comes after its media data is
    // still rearranged.
    if (start >= 0) {
        r->single_range = 1;

        mp4 = trv_pcalloc_type<trv_http_mp4_file_t>(r->pool);
        if (mp4 == NULL) {
            return TRV_HTTP_INTERNAL_SERVER_ERROR;
        }

        mp4->file.fd = of.fd;
        mp4->file.name = path;
        mp4->file.log = r->connection->log;
        // end is the file's size, which bounds all reads and offsets. The end of the wanted
        // interval is kept as length instead, counted from the start.
        mp4->end = of.size;
        mp4->start = (trv_uint_t) start;
        mp4->length = length;
        mp4->request = r;
        mp4->buffer_size = trv_http_mp4_conf(r)->buffer_size;

        rc = trv_http_mp4_process(mp4);

        /* the read buffer and the state are given back at once */
        if (rc != TRV_OK) {
            // buffer may be NULL here: nothing was read yet, or the moov reader has let go of the
            // memory, which then stays with the request's pool.
            if (mp4->buffer) {
                trv_pfree(r->pool, mp4->buffer);
            }

            trv_pfree(r->pool, mp4);
            mp4 = NULL;

            // TRV_DECLINED means that no edit is needed. mp4 is NULL by now, which is how the code
            // below knows to send the stored file. Any other failure is answered with an error
            // rather than with the uncut file.
            if (rc != TRV_DECLINED) {
                return TRV_HTTP_INTERNAL_SERVER_ERROR;
            }
        }
    }

    r->connection->log->action = (char *) "sending mp4 to client";

    if (clcf->directio <= of.size) {
        /* this platform's call changes nothing and cannot fail */
        (void) trv_directio_on(of.fd);

        of.is_directio = 1;

        // Set after the parsing, so the reads of the atoms above are not affected by the flag; it
        // counts for the media data sent from the file.
        if (mp4) {
            mp4->file.directio = 1;
        }
    }

    r->headers_out.status = TRV_HTTP_OK;
    r->headers_out.last_modified_time = of.mtime;

    if (trv_http_set_etag(r) != TRV_OK) {
        return TRV_HTTP_INTERNAL_SERVER_ERROR;
    }

    if (trv_http_set_content_type(r) != TRV_OK) {
        return TRV_HTTP_INTERNAL_SERVER_ERROR;
    }

    // The buffer is allocated ahead of the header for the sake of the error status: after the
    // header has gone out, a failed allocation could no longer be reported.
    if (mp4 == NULL) {
        b = trv_calloc_buf(r->pool);
        if (b == NULL) {
            return TRV_HTTP_INTERNAL_SERVER_ERROR;
        }

        b->file = trv_pcalloc_type<trv_file_t>(r->pool);
        if (b->file == NULL) {
            return TRV_HTTP_INTERNAL_SERVER_ERROR;
        }

        r->headers_out.content_length_n = of.size;

    } else {
        b = NULL;
        r->headers_out.content_length_n = mp4->content_length;
    }

    rc = trv_http_send_header(r);

    // A HEAD request ends here, after the full parse: its Content-Length has to be that of the cut
    // file.
    if (rc == TRV_ERROR || rc > TRV_OK || r->header_only) {
        return rc;
    }

    if (mp4) {
        return trv_http_output_filter(r, mp4->out);
    }

    b->file_pos = 0;
    b->file_last = of.size;

    // An empty file must not be marked as file data. In a subrequest such a buffer has no last_buf
    // either, and sync then marks it as empty on purpose.
    b->in_file = b->file_last ? 1 : 0;
    b->last_buf = (r == r->main) ? 1 : 0;
    b->last_in_chain = 1;
    b->sync = (b->last_buf || b->in_file) ? 0 : 1;

    b->file->fd = of.fd;
    b->file->name = path;
    b->file->log = r->connection->log;
    b->file->directio = of.is_directio;

    out.buf = b;
    out.next = NULL;

    return trv_http_output_filter(r, &out);
}

/* buffered reading */

static void
trv_http_mp4_skip(trv_http_mp4_file_t *mp4, uint64_t n)
{
    // The offset and buffer_pos have to move together, as buffer_pos is the place of the byte at
    // offset. When n reaches or passes the end of the buffered data, the buffer is left empty and
    // the next read loads it from the new offset. Skipped media data is thus not read.
    mp4->offset += n;

    if ((uint64_t) (mp4->buffer_end - mp4->buffer_pos) > n) {
        mp4->buffer_pos += n;

    } else {
        mp4->buffer_pos = mp4->buffer_end;
    }
}

/* true when n bytes from buffer_pos are in the buffer */
static bool
trv_http_mp4_in_buffer(trv_http_mp4_file_t *mp4, uint64_t n)
{
    return (uint64_t) (mp4->buffer_end - mp4->buffer_pos) >= n;
}

// Makes at least size bytes from the current offset available at buffer_pos. If they are not there
// yet, the buffer is filled again from its start at that offset, so pointers taken into it earlier
// are no longer good. That is why ftyp is copied and why no refill happens while moov is walked.
trv_int_t
trv_http_mp4_read(trv_http_mp4_file_t *mp4, size_t size)
{
    ssize_t n;

    if (trv_http_mp4_in_buffer(mp4, size)) {
        return TRV_OK;
    }

    if (mp4->moov_walk) {
        /* inside moov only the copy of moov is read */
        trv_log_error(TRV_LOG_ERR, mp4->file.log, 0,
                      "\"%s\" mp4 file truncated", mp4->file.name.data);
        return TRV_ERROR;
    }

    // Near the end of the file the read is cut to what is left. With 10 bytes left and 16 asked
    // for, the next test reports a truncated file instead of reading past the end.
    if ((uint64_t) (mp4->end - mp4->offset) < mp4->buffer_size) {
        mp4->buffer_size = (size_t) (mp4->end - mp4->offset);
    }

    if (mp4->buffer_size < size) {
        trv_log_error(TRV_LOG_ERR, mp4->file.log, 0,
                      "\"%s\" mp4 file truncated", mp4->file.name.data);
        return TRV_ERROR;
    }

    // The memory is allocated at the first read and used again later. buffer_size may shrink
    // afterwards, and the moov reader drops the pointer when it needs more room, so a read fits
    // what was allocated.
    if (mp4->buffer_start == NULL) {
        mp4->buffer =
            (u_char *) trv_palloc(mp4->request->pool, mp4->buffer_size);
        if (mp4->buffer == NULL) {
            return TRV_ERROR;
        }

        mp4->buffer_start = mp4->buffer;
    }

    n = trv_read_file(&mp4->file, mp4->buffer_start, mp4->buffer_size,
                      mp4->offset);

    if (n == TRV_ERROR) {
        return TRV_ERROR;
    }

    // The size was limited to the file's known length, so a short read means that the file is no
    // longer what it was when opened.
    if ((size_t) n != mp4->buffer_size) {
        trv_log_error(TRV_LOG_CRIT, mp4->file.log, 0,
                      trv_read_file_n " read only %z of %z from \"%s\"", n,
                      mp4->buffer_size, mp4->file.name.data);
        return TRV_ERROR;
    }

    mp4->buffer_pos = mp4->buffer_start;
    mp4->buffer_end = mp4->buffer_start + mp4->buffer_size;

    return TRV_OK;
}

// Walks the atoms in the next atom_data_size bytes and calls the matching reader for each.
// Container readers call it again with the table of their children; all levels share the same
// offset, so an inner walk also moves the outer one on. Names not in the table are skipped. The
// first result other than TRV_OK is returned unchanged, which is how TRV_DECLINED travels from a
// track's header atom up to the trak reader.
trv_int_t
trv_http_mp4_read_atom(trv_http_mp4_file_t *mp4,
                       trv_http_mp4_atom_handler_t *atom,
                       uint64_t atom_data_size)
{
    u_char *atom_name;
    uint64_t atom_size;
    trv_off_t end, atom_end;
    size_t atom_header_size;
    trv_int_t rc;
    trv_uint_t n;

    end = mp4->offset + (trv_off_t) atom_data_size;

    while (mp4->offset < end) {

        if (mp4->moov_walk && end - mp4->offset < 8) {
            /* the last bytes of a container, too few for an atom header */
            break;
        }

        if (trv_http_mp4_read(mp4, sizeof(uint32_t)) != TRV_OK) {
            return TRV_ERROR;
        }

        atom_size = trv_mp4_get_32value(mp4->buffer_pos);
        atom_header_size = 8;

        if (atom_size == 0) {
            /* the rest of the range is not atoms */
            break;
        }

        // Size 1 says that the real size is the 64-bit number in bytes 8 to 15, after the name,
        // and that the header takes 16 bytes. Sizes 2 to 7 could not even hold a plain header. A
        // 64-bit size below 16 is refused too, as the subtraction of the header size further down
        // would wrap.
        if (atom_size < 8) {
            if (atom_size != 1) {
                trv_log_error(TRV_LOG_ERR, mp4->file.log, 0,
                              "\"%s\" mp4 atom is too small:%uL",
                              mp4->file.name.data, atom_size);
                return TRV_ERROR;
            }

            if (trv_http_mp4_read(mp4, 16) != TRV_OK) {
                return TRV_ERROR;
            }

            atom_size = trv_mp4_get_64value(mp4->buffer_pos + 8);
            atom_header_size = 16;

            if (atom_size < 16) {
                trv_log_error(TRV_LOG_ERR, mp4->file.log, 0,
                              "\"%s\" mp4 atom is too small:%uL",
                              mp4->file.name.data, atom_size);
                return TRV_ERROR;
            }
        }

        // For a plain header only the 4 size bytes have been asked for so far; the name needs the
        // whole 8.
        if (trv_http_mp4_read(mp4, 8) != TRV_OK) {
            return TRV_ERROR;
        }

        // The first test keeps the conversion and the sum in the second from overflowing. The
        // second keeps a child inside its container, so that a false size cannot carry the walk
        // into the atoms that follow.
        if (atom_size > (uint64_t) (TRV_MAX_OFF_T_VALUE - mp4->offset) ||
            mp4->offset + (trv_off_t) atom_size > end) {
            trv_log_error(TRV_LOG_ERR, mp4->file.log, 0,
                          "\"%s\" mp4 atom too large:%uL", mp4->file.name.data,
                          atom_size);
            return TRV_ERROR;
        }

        atom_name = mp4->buffer_pos + 4;
        // Taken before the reader runs, because the reader moves the offset. An atom of 108 bytes
        // at offset 32 ends at 140 whatever its reader consumes.
        atom_end = mp4->offset + (trv_off_t) atom_size;

        for (n = 0; atom[n].name; n++) {
            if (trv_memcmp(atom_name, atom[n].name, 4) == 0) {
                break;
            }
        }

        if (atom[n].name) {
            trv_http_mp4_skip(mp4, atom_header_size);

            rc = atom[n].handler(mp4, atom_size - atom_header_size);
            if (rc != TRV_OK) {
                return rc;
            }
        }

        /* a reader leaves the offset anywhere inside its atom, or past the
           whole range when it ends the walk */
        if (mp4->offset < atom_end) {
            trv_http_mp4_skip(mp4, (uint64_t) (atom_end - mp4->offset));
        }
    }

    return TRV_OK;
}

/* the current track: the last element of the track array */
static trv_http_mp4_trak_t *
trv_http_mp4_last_trak(trv_http_mp4_file_t *mp4)
{
    // Inside a trak atom there is an element, since the trak reader pushes it before it walks the
    // children. The pointer holds until the next push, which may move the array.
    if (mp4->trak.nelts == 0) {
        return NULL;
    }

    return &((trv_http_mp4_trak_t *) mp4->trak.elts)[mp4->trak.nelts - 1];
}

/* records buf[slot] of the track as pos..last, in memory that may change */
static void
trv_http_mp4_set_slot(trv_http_mp4_trak_t *trak, trv_uint_t slot, u_char *pos,
                      u_char *last)
{
    trv_buf_t *b = &trak->buf[slot];

    b->temporary = 1;
    b->pos = pos;
    b->start = pos;
    b->last = last;
    b->end = last;

    // A filled chain link is the mark that the slot is in use, also when the data is empty. The
    // link points into the element itself, so it goes stale if the array is moved;
    // trv_http_mp4_link_trak() sets it again before the chain is sent.
    trak->out[slot].buf = b;
}

static bool
trv_http_mp4_has(trv_http_mp4_trak_t *trak, trv_uint_t slot)
{
    // Tests only whether the slot was filled. Code that needs the bytes takes them from buf[slot],
    // not through this pointer.
    return trak->out[slot].buf != NULL;
}

/* the 8 bytes before an atom's data become its plain header */
static u_char *
trv_http_mp4_atom_header(trv_http_mp4_file_t *mp4, const char *name,
                         uint64_t atom_data_size, bool whole)
{
    // With a 16-byte header these 8 bytes held the 64-bit size. If that header starts at 100, the
    // data starts at 116 and the new header at 108, which is why the name has to be written again.
    // With a plain header the same name is put back in its place.
    u_char *h = mp4->buffer_pos - 8;

    // Atoms whose length does not change get their size now. For tables and containers the size is
    // written after the cropping.
    if (whole) {
        trv_mp4_set_32value(h, (uint32_t) (atom_data_size + 8));
    }

    trv_mp4_set_atom_name(h, name);

    return h;
}

// Logs fmt, which must take exactly one string, the file's name, and returns TRV_ERROR so that
// callers can return the call itself.
static trv_int_t
trv_http_mp4_fail(trv_http_mp4_file_t *mp4, const char *fmt)
{
    trv_log_error(TRV_LOG_ERR, mp4->file.log, 0, fmt, mp4->file.name.data);
    return TRV_ERROR;
}

static trv_int_t
trv_http_mp4_duplicate(trv_http_mp4_file_t *mp4, const char *name)
{
    trv_log_error(TRV_LOG_ERR, mp4->file.log, 0,
                  "duplicate mp4 %s atom in \"%s\"", name, mp4->file.name.data);
    return TRV_ERROR;
}

static trv_int_t
trv_http_mp4_too_small(trv_http_mp4_file_t *mp4, const char *name)
{
    trv_log_error(TRV_LOG_ERR, mp4->file.log, 0, "\"%s\" mp4 %s atom too small",
                  mp4->file.name.data, name);
    return TRV_ERROR;
}

/* the atoms inside moov are all in the buffer: moov is read whole */
static trv_http_mp4_trak_t *
trv_http_mp4_inner(trv_http_mp4_file_t *mp4, uint64_t atom_data_size)
{
    if (!trv_http_mp4_in_buffer(mp4, atom_data_size)) {
        trv_log_error(TRV_LOG_ERR, mp4->file.log, 0,
                      "\"%s\" mp4 file truncated", mp4->file.name.data);
        return NULL;
    }

    return trv_http_mp4_last_trak(mp4);
}

/*
 * The header atoms mvhd, tkhd and mdhd keep their fields 8 bytes further on
 * in version 1, where the times are 64-bit.
 */
static uint64_t
trv_http_mp4_get_time(u_char *d, size_t at)
{
    // at is the field's place in version 0, counted from the version byte. The duration at 16 in
    // mvhd is read from 24 in version 1, as two 64-bit times stand before it instead of two 32-bit
    // ones.
    return d[0] == 1 ? trv_mp4_get_64value(d + at + 8)
                     : trv_mp4_get_32value(d + at);
}

static void
trv_http_mp4_set_time(u_char *d, size_t at, uint64_t t)
{
    // The atom's version decides the width and is not changed, so the atom keeps its length.
    if (d[0] == 1) {
        trv_mp4_set_64value(d + at + 8, t);

    } else {
        trv_mp4_set_32value(d + at, (uint32_t) t);
    }
}

static uint32_t
trv_http_mp4_timescale(u_char *d)
{
    // Fits mvhd and mdhd, where the scale follows the two times. tkhd has no scale of its own; its
    // duration is in the movie's scale.
    return trv_mp4_get_32value(d + (d[0] == 1 ? 20 : 12));
}

/* what is left of a duration after the start, no longer than the length */
static uint64_t
trv_http_mp4_cut_duration(trv_http_mp4_file_t *mp4, uint32_t timescale,
                          uint64_t duration, uint64_t start_time)
{
    uint64_t length_time;

    // The caller must have checked that the duration is not below start_time, or this would wrap.
    // In a scale of 1000, a duration of 60000 with a start of 10000 leaves 50000; a length of
    // 15000 ms cuts that to 15000.
    duration -= start_time;

    if (mp4->length) {
        length_time = trv_http_mp4_time(timescale, mp4->length);

        if (duration > length_time) {
            duration = length_time;
        }
    }

    return duration;
}

/* top-level atoms */

TRV_HTTP_MP4_ATOM_READER(ftyp)
{
    u_char *ftyp_atom;
    size_t atom_size;

    // The atom is not fetched here: it has to lie in the part already buffered, and at most 1024
    // bytes are copied.
    if (atom_data_size > 1024 || !trv_http_mp4_in_buffer(mp4, atom_data_size)) {
        trv_log_error(TRV_LOG_ERR, mp4->file.log, 0,
                      "\"%s\" mp4 ftyp atom is too large:%uL",
                      mp4->file.name.data, atom_data_size);
        return TRV_ERROR;
    }

    if (mp4->ftyp_atom.buf) {
        return trv_http_mp4_duplicate(mp4, "ftyp");
    }

    atom_size = (size_t) atom_data_size + 8;

    // Copied into memory of its own, because the read buffer is filled again, or freed, before the
    // answer is sent.
    ftyp_atom = (u_char *) trv_palloc(mp4->request->pool, atom_size);
    if (ftyp_atom == NULL) {
        return TRV_ERROR;
    }

    trv_mp4_set_32value(ftyp_atom, (uint32_t) atom_size);
    trv_mp4_set_atom_name(ftyp_atom, "ftyp");
    trv_memcpy(ftyp_atom + 8, mp4->buffer_pos, (size_t) atom_data_size);

    mp4->ftyp_atom_buf.temporary = 1;
    mp4->ftyp_atom_buf.pos = ftyp_atom;
    mp4->ftyp_atom_buf.last = ftyp_atom + atom_size;

    mp4->ftyp_atom.buf = &mp4->ftyp_atom_buf;
    mp4->ftyp_size = atom_size;
    // Starts the sum of the answer's length; the build step adds the moov and mdat parts. Without
    // an ftyp atom both counters stay zero.
    mp4->content_length = atom_size;

    return TRV_OK;
}

// Brings the whole moov atom into memory, walks it, and then prepares the buffer for what follows.
// The slots recorded by the walk point into this buffer and are edited in place later, so from
// here on the buffer must be neither freed nor filled over while the answer is still needed.
TRV_HTTP_MP4_ATOM_READER(moov)
{
    trv_int_t rc;
    trv_uint_t no_mdat;
    trv_http_mp4_conf_t *conf;

    // Tells whether moov comes before the media data. If it does and nothing is to be cut, the
    // file can be sent as stored. If mdat came first, the answer is built even for a start of 0,
    // which puts moov in front.
    no_mdat = (mp4->mdat_atom.buf == NULL);

    if (no_mdat && mp4->start == 0 && mp4->length == 0) {
        /* the file is already laid out as the answer */
        return TRV_DECLINED;
    }

    // Has to stand before the buffer is replaced below, since the slots of a first moov atom point
    // into that buffer.
    if (mp4->moov_atom.buf) {
        return trv_http_mp4_duplicate(mp4, "moov");
    }

    conf = trv_http_mp4_conf(mp4->request);

    if (atom_data_size > mp4->buffer_size) {

        if (atom_data_size > conf->max_buffer_size) {
            trv_log_error(TRV_LOG_ERR, mp4->file.log, 0,
                          "\"%s\" mp4 moov atom is too large:%uL, "
                          "you may want to increase mp4_max_buffer_size",
                          mp4->file.name.data, atom_data_size);
            return TRV_ERROR;
        }

        // Nothing recorded so far points into the old buffer, as ftyp was copied, so it can be
        // given back before the larger one is allocated by the next read.
        if (mp4->buffer) {
            trv_pfree(mp4->request->pool, mp4->buffer);
        }

        mp4->buffer = NULL;
        mp4->buffer_start = NULL;
        mp4->buffer_pos = NULL;
        mp4->buffer_end = NULL;

        // When the media data is still to come, 4096 more bytes are read so that the next atom's
        // header is likely to be in the same read. If the file ends sooner, trv_http_mp4_read()
        // lowers the size.
        mp4->buffer_size = (size_t) atom_data_size + (no_mdat ? 4096 : 0);
    }

    if (trv_http_mp4_read(mp4, (size_t) atom_data_size) != TRV_OK) {
        return TRV_ERROR;
    }

    if (trv_array_init(&mp4->trak, mp4->request->pool, 2,
                       sizeof(trv_http_mp4_trak_t)) != TRV_OK) {
        return TRV_ERROR;
    }

    // The moov header lives in the state record and is written by the build step, once the new
    // size is known. Setting the link before the walk also marks the atom as seen.
    mp4->moov_atom_buf.temporary = 1;
    mp4->moov_atom_buf.pos = mp4->moov_atom_header;
    mp4->moov_atom_buf.last = mp4->moov_atom_header + 8;
    mp4->moov_atom.buf = &mp4->moov_atom_buf;

    // While this is set, a read that would need data from the file fails instead, so a child atom
    // cannot cause a refill that would overwrite the slots.
    mp4->moov_walk = 1;
    rc = trv_http_mp4_read_atom(mp4, trv_http_mp4_moov_atoms, atom_data_size);
    mp4->moov_walk = 0;

    if (no_mdat) {
        /* the moov copy stays where it is: later reads go after it */
        if (mp4->buffer_end - mp4->buffer_pos >= 4096) {
            mp4->buffer_start = mp4->buffer_pos;

        } else {
            mp4->buffer = NULL;
            mp4->buffer_start = NULL;
        }

        mp4->buffer_size = 4096;

    } else {
        // The mdat atom is already known, so moving to the end of the file stops the top-level
        // walk.
        mp4->offset = mp4->end;
    }

    return rc;
}

// Records where the media data lies without reading it. file_last is the end of the stored data
// for now; the build step sets file_pos and narrows file_last to the range the tracks need. The
// header buffer is linked here but filled there.
TRV_HTTP_MP4_ATOM_READER(mdat)
{
    trv_buf_t *data;

    if (mp4->mdat_atom.buf) {
        return trv_http_mp4_duplicate(mp4, "mdat");
    }

    data = &mp4->mdat_data_buf;
    data->file = &mp4->file;
    data->in_file = 1;
    data->last_buf = (mp4->request == mp4->request->main) ? 1 : 0;
    data->last_in_chain = 1;
    data->file_last = mp4->offset + (trv_off_t) atom_data_size;

    mp4->mdat_atom.buf = &mp4->mdat_atom_buf;
    mp4->mdat_atom.next = &mp4->mdat_data;
    mp4->mdat_data.buf = data;

    // If moov has not been seen, or had no kept track, the walk goes on, and the media data is
    // stepped over by its size.
    if (mp4->trak.nelts) {
        /* the moov atom was read: nothing more is needed */
        mp4->offset = mp4->end;
    }

    return TRV_OK;
}

/* the moov atom's children */

TRV_HTTP_MP4_ATOM_READER(mvhd)
{
    u_char *d;
    uint64_t duration, start_time;

    if (!trv_http_mp4_in_buffer(mp4, atom_data_size)) {
        return trv_http_mp4_fail(mp4, "\"%s\" mp4 file truncated");
    }

    if (mp4->mvhd_atom.buf) {
        return trv_http_mp4_duplicate(mp4, "mvhd");
    }

    d = mp4->buffer_pos;

    // 100 and 112 are the data sizes of versions 0 and 1, whose difference is three fields widened
    // by 4 bytes each. The first test runs first so that the version byte is known to exist.
    if (atom_data_size < 100 || (d[0] == 1 && atom_data_size < 112)) {
        trv_log_error(TRV_LOG_ERR, mp4->file.log, 0,
                      "\"%s\" mp4 mvhd atom too small", mp4->file.name.data);
        return TRV_ERROR;
    }

    // Kept for the tkhd reader, which measures the tracks that follow in this scale.
    mp4->timescale = trv_http_mp4_timescale(d);
    duration = trv_http_mp4_get_time(d, 16);
    start_time = trv_http_mp4_time(mp4->timescale, mp4->start);

    // A start beyond the movie is an error for the whole request. A track that is merely shorter
    // than the movie is left out instead, by the tkhd and mdhd readers.
    if (duration < start_time) {
        trv_log_error(TRV_LOG_ERR, mp4->file.log, 0,
                      "\"%s\" mp4 start time exceeds file duration",
                      mp4->file.name.data);
        return TRV_ERROR;
    }

    trv_http_mp4_set_time(
        d, 16,
        trv_http_mp4_cut_duration(mp4, mp4->timescale, duration, start_time));

    mp4->mvhd_atom_buf.temporary = 1;
    mp4->mvhd_atom_buf.pos =
        trv_http_mp4_atom_header(mp4, "mvhd", atom_data_size, true);
    mp4->mvhd_atom_buf.last = d + atom_data_size;
    mp4->mvhd_atom.buf = &mp4->mvhd_atom_buf;

    return TRV_OK;
}

// Adds a track and walks its children, which find it as the last element of the array. None of the
// children pushes a track, so the local pointer stays good during the walk. A track whose header
// atoms answer TRV_DECLINED is taken back and the others are still served.
TRV_HTTP_MP4_ATOM_READER(trak)
{
    u_char *h;
    trv_int_t rc;
    trv_http_mp4_trak_t *trak;

    if (mp4->trak.nelts >= TRV_HTTP_MP4_MAX_TRAKS) {
        trv_log_error(TRV_LOG_ERR, mp4->file.log, 0,
                      "\"%s\" mp4 file has too many trak atoms",
                      mp4->file.name.data);
        return TRV_ERROR;
    }

    // The size is left open, as it depends on the cropped tables; trv_http_mp4_update_trak()
    // writes it.
    h = trv_http_mp4_atom_header(mp4, "trak", atom_data_size, false);

    trak = (trv_http_mp4_trak_t *) trv_array_push(&mp4->trak);
    if (trak == NULL) {
        return TRV_ERROR;
    }

    trv_memzero(trak, sizeof(trv_http_mp4_trak_t));

    trv_http_mp4_set_slot(trak, TRV_HTTP_MP4_TRAK_ATOM, h, h + 8);

    rc = trv_http_mp4_read_atom(mp4, trv_http_mp4_trak_atoms, atom_data_size);

    if (rc == TRV_DECLINED) {
        /* the track ends before the start: it is left out */
        trv_memzero(trak, sizeof(trv_http_mp4_trak_t));
        mp4->trak.nelts--;
        // The walk stopped somewhere inside the atom; the caller's walk moves on to its end from
        // the saved atom_end.
        return TRV_OK;
    }

    return rc;
}

// The children of a compressed movie atom cannot be cropped in place, so the request fails rather
// than being answered with an index that does not match the data.
TRV_HTTP_MP4_ATOM_READER(cmov)
{
    (void) atom_data_size;

    trv_log_error(TRV_LOG_ERR, mp4->file.log, 0,
                  "\"%s\" mp4 compressed moov atom (cmov) is not supported",
                  mp4->file.name.data);

    return TRV_ERROR;
}

/* the track's atoms */

TRV_HTTP_MP4_ATOM_READER(tkhd)
{
    u_char *d;
    uint64_t duration, start_time;
    trv_http_mp4_trak_t *trak;

    trak = trv_http_mp4_inner(mp4, atom_data_size);
    if (trak == NULL) {
        return TRV_ERROR;
    }

    d = mp4->buffer_pos;

    if (atom_data_size < 84 || (d[0] == 1 && atom_data_size < 96)) {
        return trv_http_mp4_too_small(mp4, "tkhd");
    }

    duration = trv_http_mp4_get_time(d, 20);
    start_time = trv_http_mp4_time(mp4->timescale, mp4->start);

    // A track that ends exactly at the start has nothing to show, hence the equality. TRV_DECLINED
    // makes the trak reader leave the track out.
    if (duration <= start_time) {
        return TRV_DECLINED;
    }

    if (trv_http_mp4_has(trak, TRV_HTTP_MP4_TKHD_ATOM)) {
        return trv_http_mp4_duplicate(mp4, "tkhd");
    }

    // In the movie's scale, unlike trak->duration. It goes into tkhd now and is kept because an
    // edit list, if one is added, states its length in the same scale.
    trak->movie_duration =
        trv_http_mp4_cut_duration(mp4, mp4->timescale, duration, start_time);
    trv_http_mp4_set_time(d, 20, trak->movie_duration);

    trak->tkhd_size = (size_t) atom_data_size + 8;

    trv_http_mp4_set_slot(
        trak, TRV_HTTP_MP4_TKHD_ATOM,
        trv_http_mp4_atom_header(mp4, "tkhd", atom_data_size, true),
        d + atom_data_size);

    return TRV_OK;
}

/* mdia, minf and stbl: a header with the new size later, then children */
static trv_int_t
trv_http_mp4_read_container(trv_http_mp4_file_t *mp4, uint64_t atom_data_size,
                            const char *name, trv_uint_t slot,
                            trv_http_mp4_atom_handler_t *children)
{
    u_char *h;
    trv_http_mp4_trak_t *trak;

    trak = trv_http_mp4_inner(mp4, atom_data_size);
    if (trak == NULL) {
        return TRV_ERROR;
    }

    if (trv_http_mp4_has(trak, slot)) {
        return trv_http_mp4_duplicate(mp4, name);
    }

    h = trv_http_mp4_atom_header(mp4, name, atom_data_size, false);
    trv_http_mp4_set_slot(trak, slot, h, h + 8);

    return trv_http_mp4_read_atom(mp4, children, atom_data_size);
}

TRV_HTTP_MP4_ATOM_READER(mdia)
{
    return trv_http_mp4_read_container(mp4, atom_data_size, "mdia",
                                       TRV_HTTP_MP4_MDIA_ATOM,
                                       trv_http_mp4_mdia_atoms);
}

TRV_HTTP_MP4_ATOM_READER(minf)
{
    return trv_http_mp4_read_container(mp4, atom_data_size, "minf",
                                       TRV_HTTP_MP4_MINF_ATOM,
                                       trv_http_mp4_minf_atoms);
}

TRV_HTTP_MP4_ATOM_READER(stbl)
{
    return trv_http_mp4_read_container(mp4, atom_data_size, "stbl",
                                       TRV_HTTP_MP4_STBL_ATOM,
                                       trv_http_mp4_stbl_atoms);
}

TRV_HTTP_MP4_ATOM_READER(mdhd)
{
    u_char *d;
    uint64_t duration, start_time;
    trv_http_mp4_trak_t *trak;

    trak = trv_http_mp4_inner(mp4, atom_data_size);
    if (trak == NULL) {
        return TRV_ERROR;
    }

    d = mp4->buffer_pos;

    if (atom_data_size < 24 || (d[0] == 1 && atom_data_size < 36)) {
        return trv_http_mp4_too_small(mp4, "mdhd");
    }

    // The track's own scale, used from here on to turn the request's times into positions in the
    // sample tables.
    trak->timescale = trv_http_mp4_timescale(d);
    duration = trv_http_mp4_get_time(d, 16);
    start_time = trv_http_mp4_time(trak->timescale, mp4->start);

    // Runs after the whole chain trak, mdia, mdhd has been entered; declining unwinds the
    // container walks and drops the track with all that was recorded for it.
    if (duration <= start_time) {
        return TRV_DECLINED;
    }

    if (trv_http_mp4_has(trak, TRV_HTTP_MP4_MDHD_ATOM)) {
        return trv_http_mp4_duplicate(mp4, "mdhd");
    }

    /* written into the atom once the key frame is known */
    trak->duration =
        trv_http_mp4_cut_duration(mp4, trak->timescale, duration, start_time);
    trak->mdhd_size = (size_t) atom_data_size + 8;

    trv_http_mp4_set_slot(
        trak, TRV_HTTP_MP4_MDHD_ATOM,
        trv_http_mp4_atom_header(mp4, "mdhd", atom_data_size, true),
        d + atom_data_size);

    return TRV_OK;
}

/* an atom sent as it was read, whose size goes to *size */
static trv_int_t
trv_http_mp4_read_whole(trv_http_mp4_file_t *mp4, uint64_t atom_data_size,
                        const char *name, const char *duplicate,
                        trv_uint_t slot, size_t trv_http_mp4_trak_t::*size)
{
    trv_http_mp4_trak_t *trak;

    trak = trv_http_mp4_inner(mp4, atom_data_size);
    if (trak == NULL) {
        return TRV_ERROR;
    }

    // vmhd and smhd exclude each other, the one being for video and the other for sound, so a
    // second one of either kind counts as a duplicate.
    if (trv_http_mp4_has(trak, slot) ||
        (slot == TRV_HTTP_MP4_VMHD_ATOM &&
         trv_http_mp4_has(trak, TRV_HTTP_MP4_SMHD_ATOM)) ||
        (slot == TRV_HTTP_MP4_SMHD_ATOM &&
         trv_http_mp4_has(trak, TRV_HTTP_MP4_VMHD_ATOM))) {
        return trv_http_mp4_duplicate(mp4, duplicate);
    }

    // A pointer to a member picks the field, so that one function serves atoms from different
    // levels. The sizes are added to the enclosing container in trv_http_mp4_update_trak().
    trak->*size = (size_t) atom_data_size + 8;

    trv_http_mp4_set_slot(
        trak, slot, trv_http_mp4_atom_header(mp4, name, atom_data_size, true),
        mp4->buffer_pos + atom_data_size);

    return TRV_OK;
}

// Part of mdia, so its size is added after the minf size has been written.
TRV_HTTP_MP4_ATOM_READER(hdlr)
{
    return trv_http_mp4_read_whole(mp4, atom_data_size, "hdlr", "hdlr",
                                   TRV_HTTP_MP4_HDLR_ATOM,
                                   &trv_http_mp4_trak_t::hdlr_size);
}

TRV_HTTP_MP4_ATOM_READER(vmhd)
{
    return trv_http_mp4_read_whole(mp4, atom_data_size, "vmhd", "vmhd/smhd",
                                   TRV_HTTP_MP4_VMHD_ATOM,
                                   &trv_http_mp4_trak_t::vmhd_size);
}

TRV_HTTP_MP4_ATOM_READER(smhd)
{
    return trv_http_mp4_read_whole(mp4, atom_data_size, "smhd", "vmhd/smhd",
                                   TRV_HTTP_MP4_SMHD_ATOM,
                                   &trv_http_mp4_trak_t::smhd_size);
}

TRV_HTTP_MP4_ATOM_READER(dinf)
{
    return trv_http_mp4_read_whole(mp4, atom_data_size, "dinf", "dinf",
                                   TRV_HTTP_MP4_DINF_ATOM,
                                   &trv_http_mp4_trak_t::dinf_size);
}

TRV_HTTP_MP4_ATOM_READER(stsd)
{
    size_t stsd_size;
    trv_http_mp4_trak_t *trak;

    trak = trv_http_mp4_inner(mp4, atom_data_size);
    if (trak == NULL) {
        return TRV_ERROR;
    }

    if (atom_data_size < 16) {
        return trv_http_mp4_too_small(mp4, "stsd");
    }

    if (trv_http_mp4_has(trak, TRV_HTTP_MP4_STSD_ATOM)) {
        return trv_http_mp4_duplicate(mp4, "stsd");
    }

    stsd_size = (size_t) atom_data_size + 8;
    // The sample descriptions are sent unchanged, so their size can be added at once. trak->size
    // starts at zero and at this stage gathers the contents of stbl.
    trak->size += stsd_size;

    trv_http_mp4_set_slot(
        trak, TRV_HTTP_MP4_STSD_ATOM,
        trv_http_mp4_atom_header(mp4, "stsd", atom_data_size, true),
        mp4->buffer_pos + atom_data_size);

    return TRV_OK;
}

/*
 * A table atom: version and flags, an entry count, then the entries; the
 * 16-byte header and the entries become two buffers of the track.
 */
static trv_int_t
trv_http_mp4_read_table(trv_http_mp4_file_t *mp4, uint64_t atom_data_size,
                        const char *name, const char *duplicate,
                        trv_uint_t slot, trv_uint_t data_slot,
                        trv_uint_t entry_size,
                        uint32_t trv_http_mp4_trak_t::*entries)
{
    u_char *h, *d;
    uint32_t n;
    trv_http_mp4_trak_t *trak;

    trak = trv_http_mp4_inner(mp4, atom_data_size);
    if (trak == NULL) {
        return TRV_ERROR;
    }

    d = mp4->buffer_pos;

    if (atom_data_size < 8) {
        return trv_http_mp4_too_small(mp4, name);
    }

    n = trv_mp4_get_32value(d + 4);

    // Computed in 64 bits: a count of 0xffffffff times 12 would wrap in 32 bits and pass as a
    // small table. Later loops rely on the recorded data being whole entries inside the atom.
    if (8 + (uint64_t) n * entry_size > atom_data_size) {
        return trv_http_mp4_too_small(mp4, name);
    }

    // stco and co64 are the 32-bit and 64-bit forms of the same table and share the chunk count,
    // so a track may have one of them, not both.
    if (trv_http_mp4_has(trak, slot) ||
        (slot == TRV_HTTP_MP4_STCO_ATOM &&
         trv_http_mp4_has(trak, TRV_HTTP_MP4_CO64_ATOM)) ||
        (slot == TRV_HTTP_MP4_CO64_ATOM &&
         trv_http_mp4_has(trak, TRV_HTTP_MP4_STCO_ATOM))) {
        return trv_http_mp4_duplicate(mp4, duplicate);
    }

    h = trv_http_mp4_atom_header(mp4, name, atom_data_size, false);

    // The header slot covers 8 bytes of atom header, 4 of version and flags and 4 of the count.
    // The data slot ends with the last counted entry, so spare bytes after it are not sent. A
    // count of 0 still fills the slot, with pos equal to last.
    trv_http_mp4_set_slot(trak, slot, h, h + 16);
    trv_http_mp4_set_slot(trak, data_slot, d + 8,
                          d + 8 + (size_t) n * entry_size);

    trak->*entries = n;

    return TRV_OK;
}

// Entries are pairs: a number of successive samples and the duration of each, in the track's
// scale.
TRV_HTTP_MP4_ATOM_READER(stts)
{
    return trv_http_mp4_read_table(
        mp4, atom_data_size, "stts", "stts", TRV_HTTP_MP4_STTS_ATOM,
        TRV_HTTP_MP4_STTS_DATA, 8,
        &trv_http_mp4_trak_t::time_to_sample_entries);
}

// Entries are the numbers of the key frames, counted from 1 and rising.
TRV_HTTP_MP4_ATOM_READER(stss)
{
    return trv_http_mp4_read_table(
        mp4, atom_data_size, "stss", "stss", TRV_HTTP_MP4_STSS_ATOM,
        TRV_HTTP_MP4_STSS_DATA, 4, &trv_http_mp4_trak_t::sync_samples_entries);
}

// Entries are pairs: a number of successive samples and the offset between their decoding and
// display times.
TRV_HTTP_MP4_ATOM_READER(ctts)
{
    return trv_http_mp4_read_table(
        mp4, atom_data_size, "ctts", "ctts", TRV_HTTP_MP4_CTTS_ATOM,
        TRV_HTTP_MP4_CTTS_DATA, 8,
        &trv_http_mp4_trak_t::composition_offset_entries);
}

// Entries are triples: the first chunk of a run, counted from 1, the samples in each of its
// chunks, and the sample description. A run lasts up to the first chunk of the next entry.
TRV_HTTP_MP4_ATOM_READER(stsc)
{
    return trv_http_mp4_read_table(
        mp4, atom_data_size, "stsc", "stsc", TRV_HTTP_MP4_STSC_ATOM,
        TRV_HTTP_MP4_STSC_DATA, 12,
        &trv_http_mp4_trak_t::sample_to_chunk_entries);
}

TRV_HTTP_MP4_ATOM_READER(stco)
{
    return trv_http_mp4_read_table(
        mp4, atom_data_size, "stco", "stco/co64", TRV_HTTP_MP4_STCO_ATOM,
        TRV_HTTP_MP4_STCO_DATA, 4, &trv_http_mp4_trak_t::chunks);
}

TRV_HTTP_MP4_ATOM_READER(co64)
{
    return trv_http_mp4_read_table(
        mp4, atom_data_size, "co64", "stco/co64", TRV_HTTP_MP4_CO64_ATOM,
        TRV_HTTP_MP4_CO64_DATA, 8, &trv_http_mp4_trak_t::chunks);
}

TRV_HTTP_MP4_ATOM_READER(stsz)
{
    u_char *h, *d;
    uint32_t n;
    trv_http_mp4_trak_t *trak;

    trak = trv_http_mp4_inner(mp4, atom_data_size);
    if (trak == NULL) {
        return TRV_ERROR;
    }

    d = mp4->buffer_pos;

    if (atom_data_size < 12) {
        return trv_http_mp4_too_small(mp4, "stsz");
    }

    if (trv_http_mp4_has(trak, TRV_HTTP_MP4_STSZ_ATOM)) {
        return trv_http_mp4_duplicate(mp4, "stsz");
    }

    // The data starts with version and flags, then the common sample size, then the count at byte
    // 8. That makes 12 bytes before the table, or 20 with the atom header, against 16 in the other
    // tables.
    n = trv_mp4_get_32value(d + 8);
    trak->sample_sizes_entries = n;

    if (trv_mp4_get_32value(d + 4) != 0) {
        /* one size for every sample: no table */
        h = trv_http_mp4_atom_header(mp4, "stsz", atom_data_size, true);
        // The slot covers the whole atom and the data slot stays empty, by which
        // trv_http_mp4_update_stsz_atom() knows this form. The length will not change, so it is
        // added to the track now.
        trv_http_mp4_set_slot(trak, TRV_HTTP_MP4_STSZ_ATOM, h,
                              d + atom_data_size);
        trak->size += (size_t) atom_data_size + 8;

        return TRV_OK;
    }

    if (12 + (uint64_t) n * 4 > atom_data_size) {
        return trv_http_mp4_too_small(mp4, "stsz");
    }

    h = trv_http_mp4_atom_header(mp4, "stsz", atom_data_size, false);

    trv_http_mp4_set_slot(trak, TRV_HTTP_MP4_STSZ_ATOM, h, h + 20);
    trv_http_mp4_set_slot(trak, TRV_HTTP_MP4_STSZ_DATA, d + 12,
                          d + 12 + (size_t) n * 4);

    return TRV_OK;
}

/* cropping the sample tables */

/* the media time before the first sent sample: key frames counted back
   from the start sample t (1-based) in the sync-sample table */
static trv_int_t
trv_http_mp4_key_frame_distance(trv_http_mp4_file_t *mp4,
                                trv_http_mp4_trak_t *trak, uint64_t t,
                                uint64_t *k)
{
    u_char *e;
    uint32_t v;
    trv_buf_t *data;

    *k = 0;

    // Without an stss atom every sample is a key frame, so there is nothing to go back to.
    if (!trv_http_mp4_conf(mp4->request)->start_key_frame ||
        !trv_http_mp4_has(trak, TRV_HTTP_MP4_STSS_DATA)) {
        return TRV_OK;
    }

    data = &trak->buf[TRV_HTTP_MP4_STSS_DATA];

    for (e = data->pos; e < data->last; e += 4) {
        v = trv_mp4_get_32value(e);

        // Sample numbers start at 1. With v at least 1, the distance is at most t - 1, the number
        // of samples before the start, on which the walk back in trv_http_mp4_crop_stts_data()
        // relies.
        if (v == 0) {
            return trv_http_mp4_fail(mp4, "zero sync sample in \"%s\"");
        }

        // Stops at the first key frame after the start, keeping the distance to the one before.
        // With key frames 1, 31 and 61 and t = 45 the distance is 14; if the first one is already
        // past t it stays 0.
        if (v > t) {
            break;
        }

        *k = t - v;
    }

    return TRV_OK;
}

// Turns a time into a sample number by taking whole runs off the target, then cuts the run in
// which it falls. The front pass sets start_sample, and with key frames on, also moves back and
// sets prefix. The end pass sets end_sample, the number of the first sample not sent. The other
// tables are cut by these two numbers, so this has to run before them. Both count samples from 0.
trv_int_t
trv_http_mp4_crop_stts_data(trv_http_mp4_file_t *mp4, trv_http_mp4_trak_t *trak,
                            trv_uint_t start)
{
    u_char *entry, *end;
    uint32_t count, duration;
    uint64_t target, n, k, sample, counted, entries;
    trv_buf_t *data;

    data = &trak->buf[TRV_HTTP_MP4_STTS_DATA];

    if (start) {
        target = trv_http_mp4_time(trak->timescale, mp4->start);

    } else {
        // The table already begins at the first sent sample, so the end is measured from there:
        // the wanted length plus the time added in front to reach a key frame. The sum stops at
        // the largest value instead of wrapping.
        target = trv_http_mp4_time(trak->timescale, mp4->length);
        target = target > UINT64_MAX - trak->prefix ? UINT64_MAX
                                                    : target + trak->prefix;
    }

    entries = trak->time_to_sample_entries;
    counted = 0;

    entry = data->pos;
    end = data->last;

    for (; entry < end; entry += 8) {
        count = trv_mp4_get_32value(entry);
        duration = trv_mp4_get_32value(entry + 4);

        if (target < (uint64_t) count * duration) {
            break;
        }

        target -= (uint64_t) count * duration;
        counted += count;
        entries--;
    }

    if (entry >= end) {
        // A start beyond the samples is an error, but an end beyond them is not: all remaining
        // samples are then sent.
        if (start) {
            return trv_http_mp4_fail(
                mp4, "start time is out mp4 stts samples in \"%s\"");
        }

        trak->end_sample = trak->start_sample + counted;
        return TRV_OK;
    }

    // duration cannot be zero here, as the loop stops only where the target is below count *
    // duration. The division rounds down: the start falls back to the sample that contains it, and
    // a sample only partly before the end is left out.
    n = target / duration;
    sample = counted + n;

    if (!start) {
        // The last run is cut to n samples. entries counts this run and those after it, so taking
        // off entries - 1 removes just the later ones.
        trv_mp4_set_32value(entry, (uint32_t) n);
        data->last = entry + 8;
        trak->time_to_sample_entries -= (uint32_t) (entries - 1);
        trak->end_sample = trak->start_sample + sample;
        return TRV_OK;
    }

    // The sample's number is passed counted from 1, as the stss table has it. That table must
    // still be uncut, which is why stss is cropped after stts.
    if (trv_http_mp4_key_frame_distance(mp4, trak, sample + 1, &k) != TRV_OK) {
        return TRV_ERROR;
    }

    trak->start_sample = sample - k;

    /* the key-frame prefix is a sum of 64-bit products: a long run of
       samples must not wrap it into a short one */
    if (k <= n) {
        trak->prefix += k * duration;
        trv_mp4_set_32value(entry, (uint32_t) (count - (n - k)));

    } else {
        // The key frame lies in an earlier run, so runs are put back. In the same example with k =
        // 7, the 5 samples of the second run give 1000 units and leave k = 2; the first run covers
        // that, adding 200. prefix is 1200, the first run is cut to its last 2 samples and the
        // second, not yet changed, keeps all 20.
        for (;;) {
            trak->prefix += n * duration;
            k -= n;

            if (entry == data->pos) {
                /* cannot be: k never exceeds the samples before */
                break;
            }

            entry -= 8;
            entries++;

            count = trv_mp4_get_32value(entry);
            duration = trv_mp4_get_32value(entry + 4);
            n = count;

            if (count >= k) {
                break;
            }
        }

        trak->prefix += k * duration;
        trv_mp4_set_32value(entry, (uint32_t) k);
    }

    // The media now lasts longer than the part to be shown by this lead-in; the edit list tells
    // the player to skip it.
    trak->duration += trak->prefix;

    data->pos = entry;
    trak->time_to_sample_entries = (uint32_t) entries;

    return TRV_OK;
}

trv_int_t
trv_http_mp4_crop_stss_data(trv_http_mp4_file_t *mp4, trv_http_mp4_trak_t *trak,
                            trv_uint_t start)
{
    u_char *entry;
    uint64_t limit;
    trv_buf_t *data;

    (void) mp4;

    data = &trak->buf[TRV_HTTP_MP4_STSS_DATA];

    // Sample numbers in the table count from 1 and the limits from 0. Starting at sample 30 keeps
    // entries from 31 up; ending at 90 keeps entries up to 90. Both passes compare the numbers as
    // stored, so the renumbering has to wait until both are done.
    limit = (start ? trak->start_sample : trak->end_sample) + 1;

    for (entry = data->pos; entry < data->last; entry += 4) {
        if (trv_mp4_get_32value(entry) >= limit) {
            break;
        }
    }

    if (start) {
        data->pos = entry;

    } else {
        data->last = entry;
    }

    trak->sync_samples_entries = (uint32_t) ((data->last - data->pos) / 4);

    return TRV_OK;
}

static void
trv_http_mp4_crop_ctts_data(trv_http_mp4_trak_t *trak, trv_uint_t start)
{
    u_char *entry;
    uint32_t count;
    uint64_t t;
    trv_buf_t *data;

    data = &trak->buf[TRV_HTTP_MP4_CTTS_DATA];

    // The wanted place, counted from 1 in the table as it now stands. In the end pass the table
    // begins at the start sample, so the number of kept samples is used instead of end_sample.
    t = start ? trak->start_sample + 1
              : trak->end_sample - trak->start_sample + 1;

    for (entry = data->pos; entry < data->last; entry += 8) {
        count = trv_mp4_get_32value(entry);

        if (t <= count) {
            if (start) {
                // t - 1 samples of this run lie before the start. With start_sample 15 and a first
                // run of 20, t is 16 and 5 samples remain.
                trv_mp4_set_32value(entry, (uint32_t) (count - (t - 1)));
                data->pos = entry;

            } else {
                // Here the t - 1 samples before the end are the ones kept, and the runs behind
                // this one are dropped.
                trv_mp4_set_32value(entry, (uint32_t) (t - 1));
                data->last = entry + 8;
            }

            trak->composition_offset_entries =
                (uint32_t) ((data->last - data->pos) / 8);
            return;
        }

        t -= count;
    }

    // The table ends before the start sample, so nothing of it applies. In the end pass a table
    // that is too short is kept as it is.
    if (start) {
        data->pos = data->last;
        trak->composition_offset_entries = 0;
    }
}

// Finds the chunk that holds the first or the last sample by taking whole runs of chunks off the
// sample count. A chunk sent in part has fewer samples than the rest of its run, so it may need an
// entry of its own; there is no room for that in the table, so it goes to a slot before or after
// it. Sets the start or end chunk and how many of its samples matter for the offsets.
trv_int_t
trv_http_mp4_crop_stsc_data(trv_http_mp4_file_t *mp4, trv_http_mp4_trak_t *trak,
                            trv_uint_t start)
{
    u_char *entry, *end, *first;
    uint32_t samples, id, prev_samples, s;
    uint64_t chunk, next_chunk, target, n, target_chunk, r;
    trv_uint_t extra;
    trv_buf_t *data;

    data = &trak->buf[TRV_HTTP_MP4_STSC_DATA];
    extra = 0;

    if (start) {
        target = trak->start_sample;

    } else {
        target = trak->end_sample - trak->start_sample;

        // The front pass put the first, partly skipped chunk in a separate entry outside the
        // table. Its samples have to be taken off before the table is searched.
        if (trv_http_mp4_has(trak, TRV_HTTP_MP4_STSC_START)) {
            first = trak->stsc_start_chunk_entry;
            s = trv_mp4_get_32value(first + 4);
            extra = 1;

            // target becomes the sample count of the only chunk, the table is emptied, and the end
            // chunk is the one after the start chunk, as end_chunk is exclusive.
            if (target <= s) {
                /* the end falls inside the first, partly skipped chunk:
                   it is the only chunk sent */
                trv_mp4_set_32value(first + 4, (uint32_t) target);
                data->last = data->pos;
                trak->end_chunk = trak->start_chunk + 1;
                trak->end_chunk_samples = (trv_uint_t) target;
                trak->sample_to_chunk_entries = 1;
                return TRV_OK;
            }

            target -= s;
        }
    }

    entry = data->pos;
    end = data->last;

    if (entry >= end) {
        return trv_http_mp4_fail(
            mp4, "zero number of entries in stsc atom in \"%s\"");
    }

    chunk = trv_mp4_get_32value(entry);
    samples = trv_mp4_get_32value(entry + 4);
    id = trv_mp4_get_32value(entry + 8);
    prev_samples = 0;

    for (entry += 12; entry < end; entry += 12) {
        next_chunk = trv_mp4_get_32value(entry);

        if (next_chunk < chunk) {
            return trv_http_mp4_fail(mp4,
                                     "unordered mp4 stsc chunks in \"%s\"");
        }

        // Both factors come from 32-bit fields and the product is 64 bits wide, so it cannot wrap.
        // The order test above keeps the difference from going below zero.
        n = (uint64_t) (next_chunk - chunk) * samples;

        if (target < n) {
            goto found;
        }

        target -= n;

        // Remembers the chunk size of the last run that has any chunks. It is needed when the end
        // falls exactly between two runs, where the last chunk sent belongs to the earlier one.
        if (next_chunk > chunk) {
            prev_samples = samples;
        }

        chunk = next_chunk;
        samples = trv_mp4_get_32value(entry + 4);
        id = trv_mp4_get_32value(entry + 8);
    }

    // The last run has no entry after it; it reaches to the last chunk of the offset table, whose
    // count was recorded by the stco or co64 reader.
    next_chunk = (uint64_t) trak->chunks + 1;

    if (next_chunk < chunk) {
        return trv_http_mp4_fail(mp4, "unordered mp4 stsc chunks in \"%s\"");
    }

    n = (uint64_t) (next_chunk - chunk) * samples;

    // Equality passes: an end at the very last sample uses up all the chunks.
    if (n < target) {
        trv_log_error(TRV_LOG_ERR, mp4->file.log, 0,
                      "%s time is out mp4 stsc chunks in \"%s\"",
                      start ? "start" : "end", mp4->file.name.data);
        return TRV_ERROR;
    }

found:

    // On both ways here entry is one past the run that was found, as the loop looks at the
    // following entry to learn the run's length.
    entry -= 12;

    // These two tests guard the division and the subtraction below, since the values come straight
    // from the file.
    if (samples == 0) {
        return trv_http_mp4_fail(mp4, "zero number of samples in \"%s\"");
    }

    if (chunk == 0) {
        return trv_http_mp4_fail(mp4, "zero chunk in \"%s\"");
    }

    // Chunks in the table count from 1, target_chunk from 0. With runs (chunk 1, 10 samples) and
    // (chunk 4, 5 samples), sample 23 falls in the first run: target_chunk is 2 and r is 3, so
    // three samples of the third chunk are skipped.
    target_chunk = chunk - 1 + target / samples;
    r = target % samples;

    if (start) {
        data->pos = entry;

        trak->start_chunk = (trv_uint_t) target_chunk;
        trak->start_chunk_samples = (trv_uint_t) r;

        // The run now begins at the start chunk, still in the file's numbering;
        // trv_http_mp4_update_stsc_atom() subtracts start_chunk later.
        trv_mp4_set_32value(entry, (uint32_t) (target_chunk + 1));

        if (r) {
            // The start chunk is the last of its run, so the entry describes this chunk alone and
            // can take the lower count. In the example above next_chunk is 4, and the entry
            // becomes chunk 3 with 7 samples.
            if (next_chunk == target_chunk + 2) {
                trv_mp4_set_32value(entry + 4, (uint32_t) (samples - r));

            } else {
                // More chunks of the run follow with the full count, so the cut chunk gets its own
                // entry. Starting at sample 13 instead gives target_chunk 1: the extra entry has 7
                // samples and the table goes on at chunk 3. The extra entry already has its final
                // number 1, as the later renumbering covers the table's data only.
                first = trak->stsc_start_chunk_entry;
                trv_mp4_set_32value(first, 1);
                trv_mp4_set_32value(first + 4, (uint32_t) (samples - r));
                trv_mp4_set_32value(first + 8, id);

                trv_http_mp4_set_slot(trak, TRV_HTTP_MP4_STSC_START, first,
                                      first + 12);

                trv_mp4_set_32value(entry, (uint32_t) (target_chunk + 2));
                extra = 1;
            }
        }

    } else if (target == 0) {
        data->last = entry;
        trak->end_chunk = (trv_uint_t) target_chunk;
        trak->end_chunk_samples = prev_samples;

    } else {
        data->last = entry + 12;
        trak->end_chunk_samples = samples;

        if (r) {
            trak->end_chunk = (trv_uint_t) target_chunk + 1;
            trak->end_chunk_samples = (trv_uint_t) r;

            // The cut chunk is the first of its run, so the kept part of the run is this chunk
            // alone and its entry can be changed in place.
            if (target_chunk + 1 == chunk) {
                trv_mp4_set_32value(entry + 4, (uint32_t) r);

            } else {
                // Earlier chunks of the run keep the full count, so the last one gets an entry
                // behind the table, numbered from the start chunk at once. A run from chunk 2 with
                // 5 samples each and 12 samples wanted gives target_chunk 3 and r = 2; with
                // start_chunk 1 the new entry has number 4 - 1 = 3.
                first = trak->stsc_end_chunk_entry;
                trv_mp4_set_32value(
                    first, (uint32_t) (trak->end_chunk - trak->start_chunk));
                trv_mp4_set_32value(first + 4, (uint32_t) r);
                trv_mp4_set_32value(first + 8, id);

                trv_http_mp4_set_slot(trak, TRV_HTTP_MP4_STSC_END, first,
                                      first + 12);
                extra++;
            }

        } else {
            trak->end_chunk = (trv_uint_t) target_chunk;
        }
    }

    // extra stands for the entries kept in the slots outside the table, which the atom's count has
    // to include.
    trak->sample_to_chunk_entries =
        (uint32_t) ((data->last - data->pos) / 12 + extra);

    return TRV_OK;
}

/* output sizes */

static size_t
trv_http_mp4_update_table(trv_http_mp4_trak_t *trak, trv_uint_t slot,
                          uint32_t entries, size_t header_size)
{
    size_t size;
    trv_buf_t *h;

    h = &trak->buf[slot];
    size = header_size;

    // Relies on the data slot having the number right after the header slot. The header's last
    // four bytes hold the entry count. The size is also added to the track, so this may run once
    // for each atom.
    if (trv_http_mp4_has(trak, slot + 1)) {
        size += trak->buf[slot + 1].last - trak->buf[slot + 1].pos;
    }

    trv_mp4_set_32value(h->pos, (uint32_t) size);
    trv_mp4_set_32value(h->pos + header_size - 4, entries);

    trak->size += size;

    return size;
}

static trv_int_t
trv_http_mp4_update_stts_atom(trv_http_mp4_file_t *mp4,
                              trv_http_mp4_trak_t *trak)
{
    if (!trv_http_mp4_has(trak, TRV_HTTP_MP4_STTS_DATA)) {
        return trv_http_mp4_fail(mp4, "no mp4 stts atoms were found in \"%s\"");
    }

    if (trv_http_mp4_crop_stts_data(mp4, trak, 1) != TRV_OK) {
        return TRV_ERROR;
    }

    // The end is cropped only when a length was given, and after the front, whose start_sample and
    // prefix it uses. The other tables follow the same pattern.
    if (mp4->length && trv_http_mp4_crop_stts_data(mp4, trak, 0) != TRV_OK) {
        return TRV_ERROR;
    }

    trv_http_mp4_update_table(trak, TRV_HTTP_MP4_STTS_ATOM,
                              trak->time_to_sample_entries, 16);

    return TRV_OK;
}

static trv_int_t
trv_http_mp4_update_stss_atom(trv_http_mp4_file_t *mp4,
                              trv_http_mp4_trak_t *trak)
{
    u_char *entry;
    trv_buf_t *data;

    // Without this atom all samples are key frames, which stays true after the cut.
    if (!trv_http_mp4_has(trak, TRV_HTTP_MP4_STSS_DATA)) {
        return TRV_OK;
    }

    trv_http_mp4_crop_stss_data(mp4, trak, 1);

    if (mp4->length) {
        trv_http_mp4_crop_stss_data(mp4, trak, 0);
    }

    data = &trak->buf[TRV_HTTP_MP4_STSS_DATA];

    if (trak->sync_samples_entries == 0) {
        // The header is still sent, with a count of 0: leaving the atom out would declare every
        // sample a key frame.
        trak->out[TRV_HTTP_MP4_STSS_DATA].buf = NULL;

    } else {
        for (entry = data->pos; entry < data->last; entry += 4) {
            // Numbers the samples from the first one sent: with start_sample 30, key frame 31
            // becomes 1.
            trv_mp4_set_32value(entry, (uint32_t) (trv_mp4_get_32value(entry) -
                                                   trak->start_sample));
        }
    }

    trv_http_mp4_update_table(trak, TRV_HTTP_MP4_STSS_ATOM,
                              trak->sync_samples_entries, 16);

    return TRV_OK;
}

static void
trv_http_mp4_update_ctts_atom(trv_http_mp4_file_t *mp4,
                              trv_http_mp4_trak_t *trak)
{
    if (!trv_http_mp4_has(trak, TRV_HTTP_MP4_CTTS_DATA)) {
        return;
    }

    trv_http_mp4_crop_ctts_data(trak, 1);

    if (mp4->length) {
        trv_http_mp4_crop_ctts_data(trak, 0);
    }

    // Unlike stss, an empty table can be left out as a whole, since no offset is then in force.
    // Its size is not added to the track.
    if (trak->composition_offset_entries == 0) {
        trak->out[TRV_HTTP_MP4_CTTS_ATOM].buf = NULL;
        trak->out[TRV_HTTP_MP4_CTTS_DATA].buf = NULL;
        return;
    }

    trv_http_mp4_update_table(trak, TRV_HTTP_MP4_CTTS_ATOM,
                              trak->composition_offset_entries, 16);
}

static trv_int_t
trv_http_mp4_update_stsc_atom(trv_http_mp4_file_t *mp4,
                              trv_http_mp4_trak_t *trak)
{
    u_char *entry;
    uint32_t chunk;
    size_t size;
    trv_buf_t *h, *data;

    if (!trv_http_mp4_has(trak, TRV_HTTP_MP4_STSC_DATA)) {
        return trv_http_mp4_fail(mp4, "no mp4 stsc atoms were found in \"%s\"");
    }

    if (trak->sample_to_chunk_entries == 0) {
        return trv_http_mp4_fail(
            mp4, "zero number of entries in stsc atom in \"%s\"");
    }

    if (trv_http_mp4_crop_stsc_data(mp4, trak, 1) != TRV_OK) {
        return TRV_ERROR;
    }

    if (mp4->length && trv_http_mp4_crop_stsc_data(mp4, trak, 0) != TRV_OK) {
        return TRV_ERROR;
    }

    data = &trak->buf[TRV_HTTP_MP4_STSC_DATA];

    for (entry = data->pos; entry < data->last; entry += 12) {
        chunk = trv_mp4_get_32value(entry);

        // Keeps the subtraction below from wrapping and the new numbers from falling under 1, when
        // entries in the file are out of order.
        if (chunk <= trak->start_chunk) {
            return trv_http_mp4_fail(mp4,
                                     "unordered mp4 stsc chunks in \"%s\"");
        }

        trv_mp4_set_32value(entry, (uint32_t) (chunk - trak->start_chunk));
    }

    // The entries may lie in three slots, the table and the single entries around it, so the size
    // is taken from the count and not from one data slot: 3 entries give 16 + 36 = 52 bytes.
    size = 16 + 12 * (size_t) trak->sample_to_chunk_entries;

    h = &trak->buf[TRV_HTTP_MP4_STSC_ATOM];
    trv_mp4_set_32value(h->pos, (uint32_t) size);
    trv_mp4_set_32value(h->pos + 12, trak->sample_to_chunk_entries);

    trak->size += size;

    return TRV_OK;
}

/* the sizes of the n samples before pos in a sample-size table */
static uint64_t
trv_http_mp4_samples_size(u_char *pos, trv_uint_t n)
{
    uint64_t size;

    for (size = 0; n; n--) {
        // Steps back before each read, so the caller must make sure that n entries stand before
        // pos.
        pos -= 4;
        size += trv_mp4_get_32value(pos);
    }

    return size;
}

// Cuts the size table to the samples sent and, from the sample counts that the stsc step found,
// works out how many bytes to skip in the first chunk and how many to send of the last. The
// chunk-offset step adds these to the offsets, so the three steps have to run in this order.
static trv_int_t
trv_http_mp4_update_stsz_atom(trv_http_mp4_file_t *mp4,
                              trv_http_mp4_trak_t *trak)
{
    u_char *h, *pos, *table;
    uint32_t uniform;
    uint64_t kept;
    trv_buf_t *data;

    if (!trv_http_mp4_has(trak, TRV_HTTP_MP4_STSZ_ATOM)) {
        return TRV_OK;
    }

    h = trak->buf[TRV_HTTP_MP4_STSZ_ATOM].pos;

    if (!trv_http_mp4_has(trak, TRV_HTTP_MP4_STSZ_DATA)) {
        /*
         * One size for every sample: the skipped samples of the first and
         * the last chunk are that size each, and the count is the number
         * of samples sent, as the other tables have it.
         */
        uniform = trv_mp4_get_32value(h + 12);

        trak->start_chunk_samples_size =
            (uint64_t) uniform * trak->start_chunk_samples;
        trak->end_chunk_samples_size =
            (uint64_t) uniform * trak->end_chunk_samples;

        // Bounding both sums by the file size keeps mp4->end - add in trv_http_mp4_chunk_offset()
        // from going below zero. The branch with a table makes the same tests.
        if (trak->start_chunk_samples_size > (uint64_t) mp4->end ||
            trak->end_chunk_samples_size > (uint64_t) mp4->end) {
            return trv_http_mp4_fail(
                mp4, "too large mp4 start samples size in \"%s\"");
        }

        kept = mp4->length
                   ? trak->end_sample - trak->start_sample
                   : (trak->sample_sizes_entries > trak->start_sample
                          ? trak->sample_sizes_entries - trak->start_sample
                          : 0);

        trv_mp4_set_32value(h + 16, (uint32_t) kept);

        return TRV_OK;
    }

    data = &trak->buf[TRV_HTTP_MP4_STSZ_DATA];
    table = data->pos;

    // From here on pos points at an existing entry, the size of the first sample sent.
    if (trak->start_sample >= trak->sample_sizes_entries) {
        return trv_http_mp4_fail(
            mp4, "start time is out mp4 stsz samples in \"%s\"");
    }

    pos = table + trak->start_sample * 4;

    // The sizes to add up lie just before pos; more of them than there are samples before the
    // start would lead out of the table.
    if (trak->start_chunk_samples > trak->start_sample) {
        return trv_http_mp4_fail(mp4,
                                 "too large mp4 start samples size in \"%s\"");
    }

    trak->start_chunk_samples_size =
        trv_http_mp4_samples_size(pos, trak->start_chunk_samples);

    if (trak->start_chunk_samples_size > (uint64_t) mp4->end) {
        return trv_http_mp4_fail(mp4,
                                 "too large mp4 start samples size in \"%s\"");
    }

    data->pos = pos;

    if (mp4->length) {
        // The samples counted in stts must have sizes here. The order test comes first, as the
        // unsigned difference would wrap.
        if (trak->end_sample < trak->start_sample ||
            (uint64_t) (data->last - pos) / 4 <
                trak->end_sample - trak->start_sample) {
            return trv_http_mp4_fail(
                mp4, "end time is out mp4 stsz samples in \"%s\"");
        }

        data->last = pos + (trak->end_sample - trak->start_sample) * 4;

        // Counted against end_sample and not against the kept samples, because the entries before
        // the new data->pos are still in memory and may be read.
        if (trak->end_chunk_samples > trak->end_sample) {
            return trv_http_mp4_fail(
                mp4, "too large mp4 end samples size in \"%s\"");
        }

        trak->end_chunk_samples_size =
            trv_http_mp4_samples_size(data->last, trak->end_chunk_samples);

        if (trak->end_chunk_samples_size > (uint64_t) mp4->end) {
            return trv_http_mp4_fail(
                mp4, "too large mp4 end samples size in \"%s\"");
        }
    }

    trak->sample_sizes_entries = (uint32_t) ((data->last - data->pos) / 4);

    // Written by hand and not by trv_http_mp4_update_table(), which is called with 16-byte
    // headers; here the header is 20 bytes long and the count is at byte 16.
    trv_mp4_set_32value(h, (uint32_t) (20 + (data->last - data->pos)));
    trv_mp4_set_32value(h + 16, trak->sample_sizes_entries);

    trak->size += 20 + (data->last - data->pos);

    return TRV_OK;
}

/* one chunk offset, checked to stay in the file once the skipped samples'
   sizes are added */
static trv_int_t
trv_http_mp4_chunk_offset(trv_http_mp4_file_t *mp4, u_char *entry,
                          trv_uint_t co64, uint64_t add, trv_off_t *offset)
{
    uint64_t v;

    v = co64 ? trv_mp4_get_64value(entry) : trv_mp4_get_32value(entry);

    // Written as a subtraction so that a huge 64-bit offset cannot wrap past the test. An entry of
    // a 32-bit table must also still fit its width after the addition.
    if (v > (uint64_t) mp4->end - add || (!co64 && v + add > 0xffffffff)) {
        return trv_http_mp4_fail(mp4, "too large chunk offset in \"%s\"");
    }

    *offset = (trv_off_t) (v + add);

    return TRV_OK;
}

// Cuts the offset table to the chunks sent and finds the byte range the track needs in the stored
// file, as start_offset and end_offset. The build step joins these ranges over all tracks.
static trv_int_t
trv_http_mp4_update_chunk_offsets(trv_http_mp4_file_t *mp4,
                                  trv_http_mp4_trak_t *trak)
{
    u_char *pos;
    trv_uint_t co64, slot, width, kept;
    trv_buf_t *data;

    if (trv_http_mp4_has(trak, TRV_HTTP_MP4_CO64_DATA)) {
        co64 = 1;
        slot = TRV_HTTP_MP4_CO64_ATOM;
        width = 8;

    } else if (trv_http_mp4_has(trak, TRV_HTTP_MP4_STCO_DATA)) {
        co64 = 0;
        slot = TRV_HTTP_MP4_STCO_ATOM;
        width = 4;

    } else {
        return trv_http_mp4_fail(mp4, "no mp4 stco atoms were found in \"%s\"");
    }

    data = &trak->buf[slot + 1];

    if (trak->chunks <= trak->start_chunk) {
        return trv_http_mp4_fail(
            mp4, co64 ? "start time is out mp4 co64 chunks in \"%s\""
                      : "start time is out mp4 stco chunks in \"%s\"");
    }

    pos = data->pos + trak->start_chunk * width;

    // The first chunk now begins at its first sent sample: with a chunk at 5000 and three skipped
    // samples of 100 bytes each, start_offset is 5300.
    if (trv_http_mp4_chunk_offset(mp4, pos, co64,
                                  trak->start_chunk_samples_size,
                                  &trak->start_offset) != TRV_OK) {
        return TRV_ERROR;
    }

    // Stored before the end is worked out. If one chunk is both first and last, its end is then
    // counted from the first sent sample, to which end_chunk_samples_size belongs.
    if (co64) {
        trv_mp4_set_64value(pos, (uint64_t) trak->start_offset);

    } else {
        trv_mp4_set_32value(pos, (uint32_t) trak->start_offset);
    }

    data->pos = pos;

    if (mp4->length) {
        if (trak->chunks < trak->end_chunk) {
            return trv_http_mp4_fail(
                mp4, co64 ? "end time is out mp4 co64 chunks in \"%s\""
                          : "end time is out mp4 stco chunks in \"%s\"");
        }

        kept = trak->end_chunk > trak->start_chunk
                   ? trak->end_chunk - trak->start_chunk
                   : 0;

        // The range ends after the wanted samples of the last kept chunk, whose offset is the last
        // entry that stays in the table.
        if (kept &&
            trv_http_mp4_chunk_offset(mp4, pos + (kept - 1) * width, co64,
                                      trak->end_chunk_samples_size,
                                      &trak->end_offset) != TRV_OK) {
            return TRV_ERROR;
        }

    } else {
        // Without a length the track needs everything up to the end of the stored mdat data.
        kept = trak->chunks - trak->start_chunk;
        trak->end_offset = mp4->mdat_data_buf.file_last;
    }

    data->last = pos + kept * width;

    // A track without chunks must not widen the common range: these values lose against any other
    // track in the minimum and maximum taken by the build step.
    if (kept == 0) {
        trak->start_offset = mp4->end;
        trak->end_offset = 0;
    }

    trv_http_mp4_update_table(trak, slot, (uint32_t) kept, 16);

    return TRV_OK;
}

/* moves the kept chunk offsets by adjustment; 32-bit ones must still fit */
static trv_int_t
trv_http_mp4_adjust_chunk_offsets(trv_http_mp4_file_t *mp4,
                                  trv_http_mp4_trak_t *trak, int64_t adjustment)
{
    u_char *entry;
    int64_t offset;
    trv_buf_t *data;

    if (trv_http_mp4_has(trak, TRV_HTTP_MP4_CO64_DATA)) {
        data = &trak->buf[TRV_HTTP_MP4_CO64_DATA];

        for (entry = data->pos; entry < data->last; entry += 8) {
            // adjustment is often negative. Unsigned addition wraps, so adding it as a 64-bit
            // number gives the same result as subtracting its amount.
            trv_mp4_set_64value(entry, trv_mp4_get_64value(entry) +
                                           (uint64_t) adjustment);
        }

        return TRV_OK;
    }

    data = &trak->buf[TRV_HTTP_MP4_STCO_DATA];

    for (entry = data->pos; entry < data->last; entry += 4) {
        offset = (int64_t) trv_mp4_get_32value(entry) + adjustment;

        if (offset < 0 || offset > (int64_t) 0xffffffff) {
            return trv_http_mp4_fail(mp4, "too large chunk offset in \"%s\"");
        }

        trv_mp4_set_32value(entry, (uint32_t) offset);
    }

    return TRV_OK;
}

/* writes the size of a container header recorded in slot */
static void
trv_http_mp4_set_container_size(trv_http_mp4_trak_t *trak, trv_uint_t slot,
                                size_t size)
{
    if (trv_http_mp4_has(trak, slot)) {
        trv_mp4_set_32value(trak->buf[slot].pos, (uint32_t) size);
    }
}

static void
trv_http_mp4_update_mdhd_atom(trv_http_mp4_trak_t *trak)
{
    u_char *d;

    if (!trv_http_mp4_has(trak, TRV_HTTP_MP4_MDHD_ATOM)) {
        return;
    }

    // The slot starts at the atom header, so the fields begin 8 bytes later. The duration written
    // here includes the lead-in from the key frame, while tkhd and mvhd state the shown time
    // alone.
    d = trak->buf[TRV_HTTP_MP4_MDHD_ATOM].pos + 8;
    trv_http_mp4_set_time(d, 16, trak->duration);

    trak->size += trak->mdhd_size;
}

// Tells the player to decode from the key frame but to show the track from the wanted start. One
// entry maps the shown duration, in the movie's scale, to a media time of prefix, in the track's
// scale. The sizes are fixed: elst has 8 header bytes, 4 of version and flags, 4 of count and a
// 20-byte entry, 36 in all, and edts adds 8 more.
static void
trv_http_mp4_add_edit_list(trv_http_mp4_trak_t *trak)
{
    u_char *p;

    p = trak->edts_atom;
    trv_mp4_set_32value(p, 44);
    trv_mp4_set_atom_name(p, "edts");
    trv_http_mp4_set_slot(trak, TRV_HTTP_MP4_EDTS_ATOM, p, p + 8);

    p = trak->elst_atom;
    trv_mp4_set_32value(p, 36);
    trv_mp4_set_atom_name(p, "elst");
    // Version 1 makes the duration and the media time 64 bits wide, so large values are not cut
    // off.
    p[8] = 1; /* version */
    p[9] = p[10] = p[11] = 0;
    trv_mp4_set_32value(p + 12, 1);
    trv_mp4_set_64value(p + 16, trak->movie_duration);
    trv_mp4_set_64value(p + 24, trak->prefix);
    p[32] = 0;
    p[33] = 1; /* media rate 1.0 */
    p[34] = p[35] = 0;
    trv_http_mp4_set_slot(trak, TRV_HTTP_MP4_ELST_ATOM, p, p + 36);

    trak->size += 44;
}

// Crops one track and writes the sizes of its containers. stts gives the samples, stsc turns them
// into chunks, stsz gives the bytes within chunks and the offsets use all of these, so the calls
// cannot change places. After that trak->size grows from the inside out, and each container's
// header is written at the moment the sum is its own.
static trv_int_t
trv_http_mp4_update_trak(trv_http_mp4_file_t *mp4, trv_http_mp4_trak_t *trak)
{
    if (trv_http_mp4_update_stts_atom(mp4, trak) != TRV_OK ||
        trv_http_mp4_update_stss_atom(mp4, trak) != TRV_OK) {
        return TRV_ERROR;
    }

    trv_http_mp4_update_ctts_atom(mp4, trak);

    if (trv_http_mp4_update_stsc_atom(mp4, trak) != TRV_OK ||
        trv_http_mp4_update_stsz_atom(mp4, trak) != TRV_OK ||
        trv_http_mp4_update_chunk_offsets(mp4, trak) != TRV_OK) {
        return TRV_ERROR;
    }

    // So far the sum holds the contents of stbl, with stsd and a table-free stsz added while
    // reading. The 8 bytes are its own header, as at each level below.
    trak->size += 8;
    trv_http_mp4_set_container_size(trak, TRV_HTTP_MP4_STBL_ATOM, trak->size);

    trak->size += 8 + trak->vmhd_size + trak->smhd_size + trak->dinf_size;
    trv_http_mp4_set_container_size(trak, TRV_HTTP_MP4_MINF_ATOM, trak->size);

    trv_http_mp4_update_mdhd_atom(trak);

    trak->size += trak->hdlr_size + 8;
    trv_http_mp4_set_container_size(trak, TRV_HTTP_MP4_MDIA_ATOM, trak->size);

    trak->size += trak->tkhd_size;

    // The edit list is a child of trak beside mdia, so it is added after the size of mdia was
    // written.
    if (trak->prefix) {
        trv_http_mp4_add_edit_list(trak);
    }

    trak->size += 8;
    trv_http_mp4_set_container_size(trak, TRV_HTTP_MP4_TRAK_ATOM, trak->size);

    return TRV_OK;
}

/*
 * Links a track's filled slots, in slot order, after *prev; a table cropped
 * to no entries leaves an empty slot, which is not sent.
 */
static trv_chain_t **
trv_http_mp4_link_trak(trv_http_mp4_trak_t *trak, trv_chain_t **prev)
{
    trv_uint_t i;

    for (i = 0; i <= TRV_HTTP_MP4_LAST_ATOM; i++) {
        if (trak->out[i].buf == NULL || trak->buf[i].pos == trak->buf[i].last) {
            continue;
        }

        // The array may have been moved when later tracks were pushed, leaving the link pointing
        // at the old element. It is set again here, when no more tracks are added.
        trak->out[i].buf = &trak->buf[i];
        *prev = &trak->out[i];
        prev = &trak->out[i].next;
    }

    return prev;
}

// Puts the answer together: crops the tracks, chains ftyp, moov and mdat in this order, sets the
// length, and moves the chunk offsets. prev points at the link to fill next, so absent atoms need
// no special case.
static trv_int_t
trv_http_mp4_build(trv_http_mp4_file_t *mp4)
{
    u_char *p;
    size_t mdat_header_size;
    int64_t adjustment;
    uint64_t mdat_data_size;
    trv_off_t start_offset, end_offset;
    trv_uint_t i;
    trv_chain_t **prev;
    trv_http_mp4_trak_t *trak;

    // Also the outcome when every track ended before the start and was left out.
    if (mp4->trak.nelts == 0) {
        return trv_http_mp4_fail(mp4, "no mp4 trak atoms were found in \"%s\"");
    }

    if (mp4->mdat_atom.buf == NULL) {
        return trv_http_mp4_fail(mp4, "no mp4 mdat atom was found in \"%s\"");
    }

    prev = &mp4->out;

    if (mp4->ftyp_atom.buf) {
        *prev = &mp4->ftyp_atom;
        prev = &mp4->ftyp_atom.next;
    }

    *prev = &mp4->moov_atom;
    prev = &mp4->moov_atom.next;

    if (mp4->mvhd_atom.buf) {
        mp4->moov_size += mp4->mvhd_atom_buf.last - mp4->mvhd_atom_buf.pos;
        *prev = &mp4->mvhd_atom;
        prev = &mp4->mvhd_atom.next;
    }

    // Start values for a minimum and a maximum over the tracks. The answer sends one unbroken
    // range, so it may hold bytes of one track that only lie between those needed.
    start_offset = mp4->end;
    end_offset = 0;

    trak = (trv_http_mp4_trak_t *) mp4->trak.elts;

    for (i = 0; i < mp4->trak.nelts; i++) {
        if (trv_http_mp4_update_trak(mp4, &trak[i]) != TRV_OK) {
            return TRV_ERROR;
        }

        mp4->moov_size += trak[i].size;

        if (start_offset > trak[i].start_offset) {
            start_offset = trak[i].start_offset;
        }

        if (end_offset < trak[i].end_offset) {
            end_offset = trak[i].end_offset;
        }

        prev = trv_http_mp4_link_trak(&trak[i], prev);
    }

    // Caught before the unsigned size of the data is formed, which would otherwise come out as a
    // huge number.
    if (end_offset <= start_offset) {
        return trv_http_mp4_fail(
            mp4, "no data between start time and end time in \"%s\"");
    }

    mp4->moov_size += 8;

    trv_mp4_set_32value(mp4->moov_atom_header, (uint32_t) mp4->moov_size);
    trv_mp4_set_atom_name(mp4->moov_atom_header, "moov");
    mp4->content_length += mp4->moov_size;

    *prev = &mp4->mdat_atom;

    // file_last still has the value from the mdat reader here, the end of the stored data; it is
    // replaced just below.
    if (mp4->mdat_data_buf.file_last <= start_offset) {
        return trv_http_mp4_fail(mp4,
                                 "start time is out mp4 mdat atom in \"%s\"");
    }

    mp4->mdat_data_buf.file_pos = start_offset;
    mp4->mdat_data_buf.file_last = end_offset;

    mdat_data_size = (uint64_t) (end_offset - start_offset);
    p = mp4->mdat_atom_header;

    // The size field counts its own header. 1000 bytes of data give 1008; when data and header no
    // longer fit in 32 bits, the field is 1 and the true size follows the name in 8 more bytes.
    if (mdat_data_size <= 0xffffffffull - 8) {
        mdat_header_size = 8;
        trv_mp4_set_32value(p, (uint32_t) (mdat_data_size + 8));

    } else {
        mdat_header_size = 16;
        trv_mp4_set_32value(p, 1);
        trv_mp4_set_64value(p + 8, mdat_data_size + 16);
    }

    trv_mp4_set_atom_name(p, "mdat");

    mp4->mdat_atom_buf.temporary = 1;
    mp4->mdat_atom_buf.pos = p;
    mp4->mdat_atom_buf.last = p + mdat_header_size;

    mp4->content_length += mdat_header_size + mdat_data_size;

    // The distance from a byte's place in the stored file to its place in the answer. With an ftyp
    // of 32 bytes, a moov of 2000, a header of 8 and start_offset 50000 it is 2040 - 50000 =
    // -47960, so the chunk at 50000 moves to 2040.
    adjustment =
        (int64_t) (mp4->ftyp_size + mp4->moov_size + mdat_header_size) -
        start_offset;

    // A second pass over the tracks, since the size of moov is known only after all of them were
    // cropped. It changes values in place and no sizes, so the sums above stay right.
    for (i = 0; i < mp4->trak.nelts; i++) {
        if (trv_http_mp4_adjust_chunk_offsets(mp4, &trak[i], adjustment) !=
            TRV_OK) {
            return TRV_ERROR;
        }
    }

    return TRV_OK;
}

// Runs the walk over the whole file and then the build. TRV_DECLINED from the moov reader comes
// back through here and tells the handler to send the stored file.
trv_int_t
trv_http_mp4_process(trv_http_mp4_file_t *mp4)
{
    trv_int_t rc;

    rc = trv_http_mp4_read_atom(mp4, trv_http_mp4_atoms, (uint64_t) mp4->end);
    if (rc != TRV_OK) {
        return rc;
    }

    return trv_http_mp4_build(mp4);
}
