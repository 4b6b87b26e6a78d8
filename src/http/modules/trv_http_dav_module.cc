/*
 * Carries out the write methods a location allows on the files its URIs map to. The handler,
 * placed in the content phase at configuration time, checks the method against the location's mask
 * and passes the request on. PUT finishes later, in a callback run when the body has been read,
 * while the other methods return their status directly. Tree deletes and copies hand callbacks to
 * trv_walk_tree; most failures of single entries are logged and passed over, so the result is
 * judged after the walk, by flags in the copy context or by whether the top directory can be
 * removed.
 */
#include "trv_config.h"
#include "trv_core.h"
#include "trv_http.h"

/*
 * WebDAV writes: PUT, DELETE, MKCOL, COPY and MOVE over the document tree
 * (no properties, no locks).  A PUT body is read into a temporary file and
 * moved into place whole, so an interrupted upload never replaces a file.
 * A copy or move never lands on its own source: the same object under
 * another spelling and a tree inside itself are refused, and a tree copy
 * that lost anything on the way never deletes what it copied from.
 */

#define TRV_HTTP_DAV_OFF 2

#define TRV_HTTP_DAV_NO_DEPTH -3
// The special results are negative and so cannot be taken for the depths 0 and 1. A caller that
// tests for infinity refuses an invalid header by the same comparison.
#define TRV_HTTP_DAV_INVALID_DEPTH -2
#define TRV_HTTP_DAV_INFINITY_DEPTH -1

typedef struct {
    // Bit mask of the allowed methods. Zero from the allocation stands for not set, which the
    // merge replaces with the parent's mask or with off.
    trv_uint_t methods;
    // Access for files stored by PUT. MKCOL derives the access of a new directory from it, and PUT
    // and MOVE pass it on as path_access.
    trv_uint_t access;
    // How many slashes the URI of a DELETE must contain before some further character; 0 turns the
    // check off.
    trv_uint_t min_delete_depth;
    trv_flag_t create_full_put_path;
} trv_http_dav_loc_conf_t;

typedef struct {
    // The destination directory. The rest of an entry's path is appended to it as it stands,
    // starting with a slash, so it carries no trailing slash itself.
    trv_str_t path;
    // Length of the source directory's path, which is the part to cut from the front of each
    // walked path.
    size_t len;
    /* something inside the walk could not be copied */
    unsigned failed : 1;
    /* ... because the disk is full */
    unsigned disk_full : 1;
    /* a link inside the walk was left out */
    unsigned links : 1;
} trv_http_dav_copy_ctx_t;

/* a symbolic link or a junction, told by the attributes of its own name */
#define trv_http_dav_is_link(fi)                                               \
    (((fi)->dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)

/* what identifies one file or directory whatever its name */
typedef struct {
    DWORD volume;
    // An index is unique within its volume only, so two objects are the same only when both fields
    // agree.
    uint64_t index;
} trv_http_dav_id_t;

static void *trv_http_dav_create_loc_conf(trv_conf_t *cf);
static char *trv_http_dav_merge_loc_conf(trv_conf_t *cf, void *parent,
                                         void *child);
static trv_int_t trv_http_dav_init(trv_conf_t *cf);

static trv_conf_bitmask_t trv_http_dav_methods_mask[] = {
    {trv_string("off"), TRV_HTTP_DAV_OFF},
    {trv_string("put"), TRV_HTTP_PUT},
    {trv_string("delete"), TRV_HTTP_DELETE},
    {trv_string("mkcol"), TRV_HTTP_MKCOL},
    {trv_string("copy"), TRV_HTTP_COPY},
    {trv_string("move"), TRV_HTTP_MOVE},
    {trv_null_string, 0}};

static trv_command_t trv_http_dav_commands[] = {

    {trv_string("dav_methods"),
     TRV_HTTP_MAIN_CONF | TRV_HTTP_SRV_CONF | TRV_HTTP_LOC_CONF |
         TRV_CONF_1MORE,
     trv_conf_set_bitmask_slot, TRV_HTTP_LOC_CONF_OFFSET,
     offsetof(trv_http_dav_loc_conf_t, methods), &trv_http_dav_methods_mask},

    {trv_string("create_full_put_path"),
     TRV_HTTP_MAIN_CONF | TRV_HTTP_SRV_CONF | TRV_HTTP_LOC_CONF | TRV_CONF_FLAG,
     trv_conf_set_flag_slot, TRV_HTTP_LOC_CONF_OFFSET,
     offsetof(trv_http_dav_loc_conf_t, create_full_put_path), NULL},

    {trv_string("min_delete_depth"),
     TRV_HTTP_MAIN_CONF | TRV_HTTP_SRV_CONF | TRV_HTTP_LOC_CONF |
         TRV_CONF_TAKE1,
     trv_conf_set_num_slot, TRV_HTTP_LOC_CONF_OFFSET,
     offsetof(trv_http_dav_loc_conf_t, min_delete_depth), NULL},

    {trv_string("dav_access"),
     TRV_HTTP_MAIN_CONF | TRV_HTTP_SRV_CONF | TRV_HTTP_LOC_CONF |
         TRV_CONF_TAKE123,
     trv_conf_set_access_slot, TRV_HTTP_LOC_CONF_OFFSET,
     offsetof(trv_http_dav_loc_conf_t, access), NULL},

    trv_null_command};

static trv_http_module_t trv_http_dav_module_ctx = {
    NULL,              /* preconfiguration */
    trv_http_dav_init, /* postconfiguration */

    NULL, /* create main configuration */
    NULL, /* init main configuration */

    NULL, /* create server configuration */
    NULL, /* merge server configuration */

    trv_http_dav_create_loc_conf, /* create location configuration */
    trv_http_dav_merge_loc_conf   /* merge location configuration */
};

extern "C" {
trv_int_t trv_http_dav_handler(trv_http_request_t *r);
void trv_http_dav_put_handler(trv_http_request_t *r);
trv_int_t trv_http_dav_delete_path(trv_http_request_t *r, trv_str_t *path,
                                   trv_uint_t dir);
trv_int_t trv_http_dav_location(trv_http_request_t *r);
trv_int_t trv_http_dav_depth(trv_http_request_t *r, trv_int_t dflt);
trv_int_t trv_http_dav_destination(trv_http_request_t *r, trv_str_t *duri);
trv_int_t trv_http_dav_overwrite(trv_http_request_t *r);

trv_int_t trv_http_dav_delete_file(trv_tree_ctx_t *ctx, trv_str_t *path);
trv_int_t trv_http_dav_delete_dir(trv_tree_ctx_t *ctx, trv_str_t *path);
trv_int_t trv_http_dav_delete_link(trv_tree_ctx_t *ctx, trv_str_t *path);
trv_int_t trv_http_dav_copy_tree_file(trv_tree_ctx_t *ctx, trv_str_t *path);
trv_int_t trv_http_dav_copy_dir(trv_tree_ctx_t *ctx, trv_str_t *path);
trv_int_t trv_http_dav_copy_dir_time(trv_tree_ctx_t *ctx, trv_str_t *path);
trv_int_t trv_http_dav_copy_link(trv_tree_ctx_t *ctx, trv_str_t *path);
trv_int_t trv_http_dav_noop(trv_tree_ctx_t *ctx, trv_str_t *path);

trv_module_t trv_http_dav_module = {
    TRV_MODULE_V1,
    &trv_http_dav_module_ctx, /* module context */
    trv_http_dav_commands,    /* module directives */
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

static void *
trv_http_dav_create_loc_conf(trv_conf_t *cf)
{
    trv_http_dav_loc_conf_t *conf;

    conf = trv_pcalloc_type<trv_http_dav_loc_conf_t>(cf->pool);
    if (conf == NULL) {
        return NULL;
    }

    // Zero is a valid setting for these three, so they need a separate mark for not set. Without
    // it the merge could not tell an explicit 0 or off from a missing directive.
    conf->min_delete_depth = TRV_CONF_UNSET_UINT;
    conf->access = TRV_CONF_UNSET_UINT;
    conf->create_full_put_path = TRV_CONF_UNSET;

    return conf;
}

static char *
trv_http_dav_merge_loc_conf(trv_conf_t *cf, void *parent, void *child)
{
    trv_http_dav_loc_conf_t *prev = (trv_http_dav_loc_conf_t *) parent;
    trv_http_dav_loc_conf_t *conf = (trv_http_dav_loc_conf_t *) child;

    trv_conf_merge_bitmask_value(conf->methods, prev->methods,
                                 (TRV_CONF_BITMASK_SET | TRV_HTTP_DAV_OFF));
    trv_conf_merge_uint_value(conf->min_delete_depth, prev->min_delete_depth,
                              0);
    trv_conf_merge_uint_value(conf->access, prev->access, 0600);
    trv_conf_merge_value(conf->create_full_put_path, prev->create_full_put_path,
                         0);

    // Records that some level allows a method of this module. trv_http_dav_init reads that record
    // and leaves the handler out when there is none, so this test has to name each method the
    // handler serves.
    if ((conf->methods & (TRV_HTTP_PUT | TRV_HTTP_DELETE | TRV_HTTP_MKCOL |
                          TRV_HTTP_COPY | TRV_HTTP_MOVE)) &&
        trv_http_module_used(cf, &trv_http_dav_module) != TRV_OK) {
        return TRV_CONF_ERROR;
    }

    return TRV_CONF_OK;
}

static trv_http_dav_loc_conf_t *
trv_http_dav_conf(trv_http_request_t *r)
{
    return (trv_http_dav_loc_conf_t *) trv_http_get_module_loc_conf(
        r, trv_http_dav_module);
}

/* a failed call as a status, logged with its name and the path */
static trv_int_t
trv_http_dav_error(trv_log_t *log, trv_err_t err, trv_int_t not_found,
                   const char *failed, u_char *path)
{
    trv_int_t rc;
    trv_uint_t level;

    // The caller picks the status for a missing path, since it depends on the operation: MKCOL
    // passes 409, because what is missing there is the parent, while most others pass 404.
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND ||
        err == ERROR_BAD_PATHNAME) {
        level = TRV_LOG_ERR;
        rc = not_found;

    } else if (err == ERROR_ACCESS_DENIED) {
        level = TRV_LOG_ERR;
        rc = TRV_HTTP_FORBIDDEN;

    } else if (err == ERROR_ALREADY_EXISTS) {
        // MKCOL on a name that is already taken ends here and answers 405.
        level = TRV_LOG_ERR;
        rc = TRV_HTTP_NOT_ALLOWED;

    } else if (err == ERROR_DISK_FULL) {
        level = TRV_LOG_CRIT;
        rc = TRV_HTTP_INSUFFICIENT_STORAGE;

    } else {
        level = TRV_LOG_CRIT;
        rc = TRV_HTTP_INTERNAL_SERVER_ERROR;
    }

    trv_log_error(level, log, err, "%s \"%s\" failed", failed, path);

    return rc;
}

/* the level of one failed entry of a walk */
static trv_uint_t
trv_http_dav_entry_level(trv_err_t err)
{
    // Keeps the same split as trv_http_dav_error: missing paths, denied access and taken names are
    // ordinary errors, anything else, a full disk included, is critical. A code added to one
    // should be added to the other.
    switch (err) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_BAD_PATHNAME:
    case ERROR_ACCESS_DENIED:
    case ERROR_ALREADY_EXISTS:
        return TRV_LOG_ERR;
    default:
        return TRV_LOG_CRIT;
    }
}

static bool
trv_http_dav_has_body(trv_http_request_t *r)
{
    // A length of 0 counts as no body. A chunked body announces no length, so it has to be
    // recognised by its own flag.
    return r->headers_in.content_length_n > 0 || r->headers_in.chunked;
}

/* the Depth header: 0, 1, infinity, the default when absent, or invalid */
trv_int_t
trv_http_dav_depth(trv_http_request_t *r, trv_int_t dflt)
{
    trv_table_elt_t *depth;

    depth = r->headers_in.depth;

    if (depth == NULL) {
        return dflt;
    }

    // The length is compared first, so a value such as 10 does not pass as 1. The word infinity is
    // accepted in lower case only.
    if (depth->value.len == 1) {
        if (depth->value.data[0] == '0') {
            return 0;
        }

        if (depth->value.data[0] == '1') {
            return 1;
        }

    } else if (depth->value.len == sizeof("infinity") - 1 &&
               trv_strncmp(depth->value.data, "infinity",
                           sizeof("infinity") - 1) == 0) {
        return TRV_HTTP_DAV_INFINITY_DEPTH;
    }

    trv_log_error(TRV_LOG_ERR, r->connection->log, 0,
                  "client sent invalid \"Depth\" header: \"%V\"",
                  &depth->value);

    return TRV_HTTP_DAV_INVALID_DEPTH;
}

/* the Overwrite header: 1 to overwrite, 0 not to, TRV_ERROR when invalid */
trv_int_t
trv_http_dav_overwrite(trv_http_request_t *r)
{
    trv_table_elt_t *over;

    over = r->headers_in.overwrite;

    if (over == NULL) {
        return 1;
    }

    if (over->value.len == 1) {
        // Setting bit 0x20 folds the letter to lower case: T is 0x54 and becomes 0x74, which is t.
        switch (over->value.data[0] | 0x20) {
        case 't':
            return 1;
        case 'f':
            return 0;
        default:
            break;
        }
    }

    trv_log_error(TRV_LOG_ERR, r->connection->log, 0,
                  "client sent invalid \"Overwrite\" header: \"%V\"",
                  &over->value);

    return TRV_ERROR;
}

/* the Destination header as a checked URI of this server; TRV_OK or 400 */
trv_int_t
trv_http_dav_destination(trv_http_request_t *r, trv_str_t *duri)
{
    u_char *p, *host, *last;
    size_t len;
    trv_str_t args;
    trv_table_elt_t *dest;

    dest = r->headers_in.destination;

    if (dest == NULL) {
        trv_log_error(TRV_LOG_ERR, r->connection->log, 0,
                      "client sent no \"Destination\" header");
        return TRV_HTTP_BAD_REQUEST;
    }

    p = dest->value.data;
    last = p + dest->value.len;

    // A value that starts with a slash names no host, so the scheme and host checks do not apply.
    // An empty value skips this branch and fails the scheme check below for being too short.
    if (dest->value.len && p[0] == '/') {
        duri->data = p;
        duri->len = dest->value.len;
        goto parse;
    }

    if (r->headers_in.server.len == 0) {
        trv_log_error(TRV_LOG_ERR, r->connection->log, 0,
                      "client sent no \"Host\" header");
        return TRV_HTTP_BAD_REQUEST;
    }

    if (r->connection->ssl) {
        // The length test keeps the comparison inside the value. The scheme has to be the one of
        // this connection, so an http URI sent over TLS is refused.
        if ((size_t) (last - p) < sizeof("https://") - 1 ||
            trv_strncmp(p, "https://", sizeof("https://") - 1) != 0) {
            goto invalid;
        }

        host = p + sizeof("https://") - 1;

    } else {
        if ((size_t) (last - p) < sizeof("http://") - 1 ||
            trv_strncmp(p, "http://", sizeof("http://") - 1) != 0) {
            goto invalid;
        }

        host = p + sizeof("http://") - 1;
    }

    len = r->headers_in.server.len;

    /* the whole host name: "host" is not a prefix of "hostile" */
    if ((size_t) (last - host) < len ||
        trv_strncmp(host, r->headers_in.server.data, len) != 0 ||
        (host + len < last && host[len] != '/' && host[len] != ':')) {
        trv_log_error(TRV_LOG_ERR, r->connection->log, 0,
                      "\"Destination\" URI \"%V\" is handled by "
                      "different repository than the source URI",
                      &dest->value);
        return TRV_HTTP_BAD_REQUEST;
    }

    // Passes over what may follow the host name, such as :8080, up to the slash where the path
    // begins. A URI that ends before any slash has no path and is invalid.
    for (p = host + len; p < last; p++) {
        if (*p == '/') {
            break;
        }
    }

    if (p == last) {
        goto invalid;
    }

    duri->data = p;
    duri->len = last - p;

parse:

    // args only receives what the parser splits off the URI; nothing here uses it afterwards.
    args.len = 0;
    args.data = NULL;

    if (trv_http_parse_unsafe_uri(r, duri, &args, TRV_HTTP_LOG_UNSAFE) !=
        TRV_OK) {
        goto invalid;
    }

    return TRV_OK;

invalid:

    trv_log_error(TRV_LOG_ERR, r->connection->log, 0,
                  "client sent invalid \"Destination\" header: \"%V\"",
                  &dest->value);

    return TRV_HTTP_BAD_REQUEST;
}

// Adds a Location header that holds the request URI, for the 201 answers of PUT and MKCOL. On
// TRV_ERROR no usable header is left behind.
trv_int_t
trv_http_dav_location(trv_http_request_t *r)
{
    u_char *p;
    size_t len;
    uintptr_t escape;

    r->headers_out.location =
        (trv_table_elt_t *) trv_list_push(&r->headers_out.headers);
    if (r->headers_out.location == NULL) {
        return TRV_ERROR;
    }

    r->headers_out.location->hash = 1;
    r->headers_out.location->next = NULL;
    r->headers_out.location->lowcase_key = NULL;
    trv_str_set(&r->headers_out.location->key, "Location");

    // Without an output buffer the call only counts the bytes to escape. Each of them grows from
    // one byte to three, hence the factor 2: "/a b" has one space, so 4 + 2 = 6 bytes hold
    // "/a%20b".
    escape = 2 * trv_escape_uri(NULL, r->uri.data, r->uri.len, TRV_ESCAPE_URI);

    if (escape) {
        len = r->uri.len + escape;

        p = (u_char *) trv_pnalloc(r->pool, len);
        if (p == NULL) {
            // The element has already been pushed and stays in the list, so hash 0 marks it as one
            // to skip, and the pointer is cleared to match.
            r->headers_out.location->hash = 0;
            r->headers_out.location = NULL;
            return TRV_ERROR;
        }

        r->headers_out.location->value.len = len;
        r->headers_out.location->value.data = p;

        trv_escape_uri(p, r->uri.data, r->uri.len, TRV_ESCAPE_URI);

    } else {
        // The header shares the bytes of r->uri here, so they must stay unchanged until the header
        // has been sent.
        r->headers_out.location->value = r->uri;
    }

    return TRV_OK;
}

// Runs as the callback of the body reader and returns nothing, so each way out must finalize the
// request itself, once.
void
trv_http_dav_put_handler(trv_http_request_t *r)
{
    u_char *last;
    size_t root;
    time_t date;
    trv_str_t *temp, path;
    trv_uint_t status;
    trv_file_info_t fi;
    trv_ext_rename_file_t ext;
    trv_http_dav_loc_conf_t *dlcf;

    if (r->request_body == NULL) {
        trv_log_error(TRV_LOG_ERR, r->connection->log, 0,
                      "PUT request body is unavailable");
        trv_http_finalize_request(r, TRV_HTTP_INTERNAL_SERVER_ERROR);
        return;
    }

    if (r->request_body->temp_file == NULL) {
        trv_log_error(TRV_LOG_ERR, r->connection->log, 0,
                      "PUT request body must be in a file");
        trv_http_finalize_request(r, TRV_HTTP_INTERNAL_SERVER_ERROR);
        return;
    }

    last = trv_http_map_uri_to_path(r, &path, &root, 0);
    if (last == NULL) {
        trv_http_finalize_request(r, TRV_HTTP_INTERNAL_SERVER_ERROR);
        return;
    }

    path.len = last - path.data;

    temp = &r->request_body->temp_file->file.name;

    // Looked up before the rename, because afterwards the file is there in either case. A name
    // that was absent leads to 201, a file that gets replaced to 204.
    if (trv_file_info(path.data, &fi) == TRV_FILE_ERROR) {
        status = TRV_HTTP_CREATED;

    } else {
        status = TRV_HTTP_NO_CONTENT;

        if (trv_is_dir(&fi)) {
            trv_log_error(TRV_LOG_ERR, r->connection->log, ERROR_CANNOT_MAKE,
                          "\"%s\" could not be created", path.data);

            // The upload will not be moved into place, so its temporary file is removed here
            // before the request ends.
            if (trv_delete_file(temp->data) == TRV_FILE_ERROR) {
                trv_log_error(TRV_LOG_CRIT, r->connection->log, trv_errno,
                              trv_delete_file_n " \"%s\" failed", temp->data);
            }

            trv_http_finalize_request(r, TRV_HTTP_CONFLICT);
            return;
        }
    }

    dlcf = trv_http_dav_conf(r);

    ext.access = dlcf->access;
    ext.path_access = dlcf->access;
    // -1 stands for no time to set. ext.fd is filled in only together with a real time, so it must
    // not be relied on while the time is -1.
    ext.time = -1;
    ext.create_path = dlcf->create_full_put_path;
    // The file being moved is a temporary one that nobody needs if the rename fails. The MOVE
    // branch further down passes 0, because there the file is the client's own source.
    ext.delete_file = 1;
    ext.log = r->connection->log;

    if (r->headers_in.date) {
        date = trv_parse_http_time(r->headers_in.date->value.data,
                                   r->headers_in.date->value.len);

        // A Date header that does not parse is ignored, and the upload is stored as if the header
        // were absent.
        if (date != TRV_ERROR) {
            ext.time = date;
            ext.fd = r->request_body->temp_file->file.fd;
        }
    }

    if (trv_ext_rename_file(temp, &path, &ext) != TRV_OK) {
        trv_http_finalize_request(r, TRV_HTTP_INTERNAL_SERVER_ERROR);
        return;
    }

    // Only a new file gets a Location header and an explicit length of 0; a 204 answer has no body
    // to measure.
    if (status == TRV_HTTP_CREATED) {
        if (trv_http_dav_location(r) != TRV_OK) {
            trv_http_finalize_request(r, TRV_HTTP_INTERNAL_SERVER_ERROR);
            return;
        }

        r->headers_out.content_length_n = 0;
    }

    r->headers_out.status = status;
    r->header_only = 1;

    trv_http_finalize_request(r, trv_http_send_header(r));
}

// Stands in for the callback on entering a directory while a tree is deleted. Nothing can be done
// at that point, since a directory can be removed only after its contents.
trv_int_t
trv_http_dav_noop(trv_tree_ctx_t *ctx, trv_str_t *path)
{
    (void) ctx;
    (void) path;

    return TRV_OK;
}

// Called once the contents of a directory have been dealt with. A failure is logged but still
// returns TRV_OK, so the walk removes as much as it can. What stays behind makes the final removal
// in trv_http_dav_delete_path fail, and the client learns of it that way.
trv_int_t
trv_http_dav_delete_dir(trv_tree_ctx_t *ctx, trv_str_t *path)
{
    trv_err_t err;

    if (trv_delete_dir(path->data) == TRV_FILE_ERROR) {
        err = trv_errno;
        trv_log_error(trv_http_dav_entry_level(err), ctx->log, err,
                      trv_delete_dir_n " \"%s\" failed", path->data);
    }

    return TRV_OK;
}

// Goes on after a failure like trv_http_dav_delete_dir: a file that stays keeps its parent
// directory from being removed, so the loss is not silent.
trv_int_t
trv_http_dav_delete_file(trv_tree_ctx_t *ctx, trv_str_t *path)
{
    trv_err_t err;

    if (trv_delete_file(path->data) == TRV_FILE_ERROR) {
        err = trv_errno;
        trv_log_error(trv_http_dav_entry_level(err), ctx->log, err,
                      trv_delete_file_n " \"%s\" failed", path->data);
    }

    return TRV_OK;
}

/*
 * Removes a link itself and never what it points to: a link to a directory
 * as a directory, any other as a file.  One that is no directory to
 * RemoveDirectory any more (its target went meanwhile) is deleted as a
 * file.  On failure *failed names the call.
 */
static trv_int_t
trv_http_dav_remove_link(u_char *name, trv_file_info_t *fi, const char **failed)
{
    if (trv_is_dir(fi)) {
        if (trv_delete_dir(name) != TRV_FILE_ERROR) {
            return TRV_OK;
        }

        // Only the error for not being a directory leads on to the file call. Any other error is
        // final and stays in trv_errno for the caller to report.
        if (trv_errno != ERROR_DIRECTORY) {
            *failed = trv_delete_dir_n;
            return TRV_FILE_ERROR;
        }
    }

    if (trv_delete_file(name) != TRV_FILE_ERROR) {
        return TRV_OK;
    }

    *failed = trv_delete_file_n;
    return TRV_FILE_ERROR;
}

/* a link inside a tree being deleted: the link goes, its target stays */
trv_int_t
trv_http_dav_delete_link(trv_tree_ctx_t *ctx, trv_str_t *path)
{
    trv_err_t err;
    const char *failed;
    trv_file_info_t fi;

    if (trv_link_info(path->data, &fi) == TRV_FILE_ERROR) {
        failed = trv_link_info_n;

    } else if (trv_http_dav_remove_link(path->data, &fi, &failed) == TRV_OK) {
        return TRV_OK;
    }

    // Reached with failed naming whichever call went wrong. The error is saved at once, before
    // logging or another call can change it.
    err = trv_errno;
    trv_log_error(trv_http_dav_entry_level(err), ctx->log, err,
                  "%s \"%s\" failed", failed, path->data);

    return TRV_OK;
}

// Deletes one file or, with dir set, a whole collection, and returns TRV_OK or an HTTP status.
// DELETE uses it for its target, COPY and MOVE to clear an old destination, and MOVE also to drop
// a source it has copied. A collection's path comes without its trailing slash.
trv_int_t
trv_http_dav_delete_path(trv_http_request_t *r, trv_str_t *path, trv_uint_t dir)
{
    const char *failed;
    trv_tree_ctx_t tree;
    trv_file_info_t fi;

    if (dir) {
        /* a collection that is a link goes by itself, its target stays */
        if (trv_link_info(path->data, &fi) != TRV_FILE_ERROR &&
            trv_http_dav_is_link(&fi)) {

            if (trv_http_dav_remove_link(path->data, &fi, &failed) == TRV_OK) {
                return TRV_OK;
            }

            goto error;
        }

        // Files and links are removed as they are met and directories after their contents, which
        // is why only the callback for leaving a directory does any work on it.
        tree.init_handler = NULL;
        tree.file_handler = trv_http_dav_delete_file;
        tree.pre_tree_handler = trv_http_dav_noop;
        tree.post_tree_handler = trv_http_dav_delete_dir;
        tree.spec_handler = trv_http_dav_delete_link;
        tree.data = NULL;
        tree.alloc = 0;
        tree.log = r->connection->log;

        if (trv_walk_tree(&tree, path) != TRV_OK) {
            return TRV_HTTP_INTERNAL_SERVER_ERROR;
        }

        // The walk empties the directory but leaves the directory itself. If some entry could not
        // be deleted, this call fails because the directory is not empty, and the answer becomes
        // 500.
        if (trv_delete_dir(path->data) != TRV_FILE_ERROR) {
            return TRV_OK;
        }

        failed = trv_delete_dir_n;

    } else {
        if (trv_delete_file(path->data) != TRV_FILE_ERROR) {
            return TRV_OK;
        }

        failed = trv_delete_file_n;
    }

error:

    // Reads the error of the call that failed, so no other system call may come between that call
    // and this line.
    return trv_http_dav_error(r->connection->log, trv_errno, TRV_HTTP_NOT_FOUND,
                              failed, path->data);
}

static trv_int_t
trv_http_dav_delete_handler(trv_http_request_t *r)
{
    u_char *last;
    size_t root, i;
    trv_err_t err;
    trv_int_t rc, depth;
    trv_uint_t d, dir;
    trv_str_t path;
    trv_file_info_t fi;
    trv_http_dav_loc_conf_t *dlcf;

    dlcf = trv_http_dav_conf(r);

    if (dlcf->min_delete_depth) {
        d = 0;

        // A slash counts as deep enough only if something follows it. With a minimum of 2, "/a/b"
        // passes at its second slash, while "/a/" has two slashes but nothing after the second and
        // is refused with 409.
        for (i = 0; i < r->uri.len; /* void */) {
            if (r->uri.data[i++] == '/') {
                if (++d >= dlcf->min_delete_depth && i < r->uri.len) {
                    goto ok;
                }
            }
        }

        trv_log_error(TRV_LOG_ERR, r->connection->log, 0,
                      "insufficient URI depth:%i to DELETE", d);
        return TRV_HTTP_CONFLICT;
    }

ok:

    last = trv_http_map_uri_to_path(r, &path, &root, 0);
    if (last == NULL) {
        return TRV_HTTP_INTERNAL_SERVER_ERROR;
    }

    path.len = last - path.data;

    if (trv_link_info(path.data, &fi) == TRV_FILE_ERROR) {
        err = trv_errno;

        // A missing parent directory gives 409 and a missing last name 404. The choice matters
        // only for errors of the not-found kind; denied access still gives 403.
        rc = (err == ERROR_PATH_NOT_FOUND) ? TRV_HTTP_CONFLICT
                                           : TRV_HTTP_NOT_FOUND;

        return trv_http_dav_error(r->connection->log, err, rc, trv_link_info_n,
                                  path.data);
    }

    if (trv_is_dir(&fi)) {

        // A directory has to be addressed with its trailing slash, so a client that takes it for a
        // file does not delete a whole tree.
        if (r->uri.data[r->uri.len - 1] != '/') {
            trv_log_error(TRV_LOG_ERR, r->connection->log, ERROR_CANNOT_MAKE,
                          "DELETE \"%s\" failed", path.data);
            return TRV_HTTP_CONFLICT;
        }

        // An absent header counts as infinity. An explicit 0 or 1 is refused like an invalid
        // value, because a collection is deleted with everything in it.
        depth = trv_http_dav_depth(r, TRV_HTTP_DAV_INFINITY_DEPTH);

        if (depth != TRV_HTTP_DAV_INFINITY_DEPTH) {
            trv_log_error(TRV_LOG_ERR, r->connection->log, 0,
                          "\"Depth\" header must be infinity");
            return TRV_HTTP_BAD_REQUEST;
        }

        /* the walk takes the name without its trailing slash */
        if (path.len > 1 && path.data[path.len - 1] == '/') {
            path.data[--path.len] = '\0';
        }

        dir = 1;

    } else {
        // For a single file, 0 and infinity amount to the same thing and are both accepted; 1 and
        // an invalid value are not.
        depth = trv_http_dav_depth(r, 0);

        if (depth != 0 && depth != TRV_HTTP_DAV_INFINITY_DEPTH) {
            trv_log_error(TRV_LOG_ERR, r->connection->log, 0,
                          "\"Depth\" header must be 0 or infinity");
            return TRV_HTTP_BAD_REQUEST;
        }

        dir = 0;
    }

    rc = trv_http_dav_delete_path(r, &path, dir);

    if (rc == TRV_OK) {
        return TRV_HTTP_NO_CONTENT;
    }

    return rc;
}

static trv_int_t
trv_http_dav_mkcol_handler(trv_http_request_t *r, trv_http_dav_loc_conf_t *dlcf)
{
    u_char *p;
    size_t root;
    trv_str_t path;

    // The trailing slash is also what the code below relies on: it overwrites the last byte of the
    // mapped path with a zero.
    if (r->uri.data[r->uri.len - 1] != '/') {
        trv_log_error(TRV_LOG_ERR, r->connection->log, 0,
                      "MKCOL can create a collection only");
        return TRV_HTTP_CONFLICT;
    }

    p = trv_http_map_uri_to_path(r, &path, &root, 0);
    if (p == NULL) {
        return TRV_HTTP_INTERNAL_SERVER_ERROR;
    }

    *(p - 1) = '\0';

    // Makes the last directory only. A missing parent is reported as 409 and a name that exists as
    // 405, both through trv_http_dav_error.
    if (trv_create_dir(path.data, trv_dir_access(dlcf->access)) ==
        TRV_FILE_ERROR) {
        return trv_http_dav_error(r->connection->log, trv_errno,
                                  TRV_HTTP_CONFLICT, trv_create_dir_n,
                                  path.data);
    }

    if (trv_http_dav_location(r) != TRV_OK) {
        return TRV_HTTP_INTERNAL_SERVER_ERROR;
    }

    return TRV_HTTP_CREATED;
}

/* the destination of a walked entry: the copy's path, then the entry's
   path past the source directory; heap memory, null when there is none */
static u_char *
trv_http_dav_copy_name(trv_tree_ctx_t *ctx, trv_str_t *path)
{
    u_char *p, *name;
    trv_http_dav_copy_ctx_t *copy;

    copy = (trv_http_dav_copy_ctx_t *) ctx->data;

    // For the source "/d/src", the copy "/d/new" and the entry "/d/src/x.txt", the first 6 bytes
    // are cut off and "/x.txt" is appended, giving "/d/new/x.txt". The size leaves the cut part
    // uncounted, so a few bytes more than needed are allocated. The caller must release the result
    // with trv_free.
    name = (u_char *) trv_alloc(copy->path.len + path->len + 1, ctx->log);
    if (name == NULL) {
        copy->failed = 1;
        return NULL;
    }

    p = trv_cpymem(name, copy->path.data, copy->path.len);
    (void) trv_cpystrn(p, path->data + copy->len, path->len - copy->len + 1);

    return name;
}

/* creates the destination of a directory the walk enters */
trv_int_t
trv_http_dav_copy_dir(trv_tree_ctx_t *ctx, trv_str_t *path)
{
    u_char *dir;
    trv_err_t err;
    trv_dir_t probe;
    trv_http_dav_copy_ctx_t *copy;

    copy = (trv_http_dav_copy_ctx_t *) ctx->data;

    /* a folder the walk could not enter would be skipped without a word */
    if (trv_open_dir(path, &probe) == TRV_ERROR) {
        err = trv_errno;
        trv_log_error(trv_http_dav_entry_level(err), ctx->log, err,
                      trv_open_dir_n " \"%s\" failed", path->data);
        copy->failed = 1;
        // Declines this one directory instead of ending the walk. The failed flag makes
        // trv_http_dav_copy_tree report the loss, so a move does not go on to delete the source.
        return TRV_DECLINED;
    }

    (void) trv_close_dir(&probe);

    dir = trv_http_dav_copy_name(ctx, path);
    if (dir == NULL) {
        // Without memory for a name there is no point in visiting further entries. This is a case
        // where the walk is broken off rather than continued.
        return TRV_ABORT;
    }

    // The directory has to exist before the walk reaches its entries, which are copied into it. If
    // it cannot be made, the walk still continues and the flags keep the reason, with a full disk
    // noted apart because it gets its own status.
    if (trv_create_dir(dir, trv_dir_access(ctx->access)) == TRV_FILE_ERROR) {
        err = trv_errno;
        trv_log_error(trv_http_dav_entry_level(err), ctx->log, err,
                      trv_create_dir_n " \"%s\" failed", dir);
        copy->failed = 1;
        copy->disk_full |= (err == ERROR_DISK_FULL);
    }

    trv_free(dir);

    return TRV_OK;
}

// Gives a copied directory the modification time of its source. It runs after the contents have
// been copied, because each entry created in a directory changes that time again.
trv_int_t
trv_http_dav_copy_dir_time(trv_tree_ctx_t *ctx, trv_str_t *path)
{
    u_char *dir;
    trv_fd_t fd;
    trv_http_dav_copy_ctx_t *copy;

    copy = (trv_http_dav_copy_ctx_t *) ctx->data;

    dir = trv_http_dav_copy_name(ctx, path);
    if (dir == NULL) {
        return TRV_ABORT;
    }

    // Nothing is written to the directory; the write access is there because the time is set
    // through this handle.
    fd = trv_open_file(dir, TRV_FILE_RDWR, TRV_FILE_OPEN, 0);

    if (fd == TRV_INVALID_FILE) {
        trv_log_error(trv_http_dav_entry_level(trv_errno), ctx->log, trv_errno,
                      trv_open_file_n " \"%s\" failed", dir);
        copy->failed = 1;
        goto done;
    }

    if (trv_set_file_time(NULL, fd, ctx->mtime) != TRV_OK) {
        trv_log_error(TRV_LOG_ALERT, ctx->log, trv_errno,
                      trv_set_file_time_n " \"%s\" failed", dir);
        copy->failed = 1;
    }

    if (trv_close_file(fd) == TRV_FILE_ERROR) {
        trv_log_error(TRV_LOG_ALERT, ctx->log, trv_errno,
                      trv_close_file_n " \"%s\" failed", dir);
    }

done:

    trv_free(dir);

    return TRV_OK;
}

// Copies one file with the size, access and time the walk found for it. It returns TRV_OK even
// when the copy fails, so the remaining files still get their turn, and leaves the failure in the
// copy context.
trv_int_t
trv_http_dav_copy_tree_file(trv_tree_ctx_t *ctx, trv_str_t *path)
{
    u_char *file;
    trv_err_t err;
    trv_copy_file_t cf;
    trv_http_dav_copy_ctx_t *copy;

    copy = (trv_http_dav_copy_ctx_t *) ctx->data;

    file = trv_http_dav_copy_name(ctx, path);
    if (file == NULL) {
        return TRV_ABORT;
    }

    cf.size = ctx->size;
    cf.buf_size = 0;
    cf.access = ctx->access;
    cf.time = ctx->mtime;
    cf.log = ctx->log;

    // Cleared first, so that a disk-full error left by some earlier call is not blamed on this
    // file when the copy fails without setting an error.
    trv_set_errno(0);

    if (trv_copy_file(path->data, file, &cf) != TRV_OK) {
        err = trv_errno;
        copy->failed = 1;
        copy->disk_full |= (err == ERROR_DISK_FULL);
    }

    trv_free(file);

    return TRV_OK;
}

/* a link inside a tree being copied: what it points to, which may lie
   outside the document tree, is not copied */
trv_int_t
trv_http_dav_copy_link(trv_tree_ctx_t *ctx, trv_str_t *path)
{
    trv_http_dav_copy_ctx_t *copy;

    copy = (trv_http_dav_copy_ctx_t *) ctx->data;
    // Only noted at this point. trv_http_dav_copy_tree lets a COPY succeed without its links, but
    // counts them as a loss for a MOVE.
    copy->links = 1;

    trv_log_error(TRV_LOG_INFO, ctx->log, 0, "link \"%s\" is not copied",
                  path->data);

    return TRV_OK;
}

/* the object a path names, whatever the spelling; false when absent */
static bool
trv_http_dav_identity(u_char *path, trv_http_dav_id_t *id)
{
    trv_fd_t fd;
    trv_file_info_t fi;
    bool ok;

    // Volume and index are read through an open handle and not from the name. An object that
    // exists but cannot be opened therefore gives false as well.
    fd = trv_open_file(path, TRV_FILE_RDONLY, TRV_FILE_OPEN, 0);

    if (fd == TRV_INVALID_FILE) {
        return false;
    }

    ok = trv_fd_info(fd, &fi) != TRV_FILE_ERROR;

    (void) trv_close_file(fd);

    if (ok) {
        id->volume = fi.dwVolumeSerialNumber;
        id->index = trv_file_uniq(&fi);
    }

    return ok;
}

/* whether path or a folder above it is the object id */
static bool
trv_http_dav_under(trv_http_request_t *r, trv_str_t *path,
                   trv_http_dav_id_t *id, bool self)
{
    u_char *name;
    size_t len;
    trv_http_dav_id_t up;

    // The name is shortened step by step, so the work is done on a copy and the caller's path
    // stays whole.
    name = (u_char *) trv_pnalloc(r->pool, path->len + 1);
    if (name == NULL) {
        // Without memory the question cannot be answered, and true makes the caller refuse the
        // request before it touches any file.
        return true;
    }

    len = path->len;
    trv_memcpy(name, path->data, len);
    name[len] = '\0';

    // Without self the search begins one level up, for a path that does not exist yet or one whose
    // own identity has been compared already.
    if (!self) {
        goto parent;
    }

    for (;;) {
        if (trv_http_dav_identity(name, &up) && up.volume == id->volume &&
            up.index == id->index) {
            return true;
        }

    parent:

        // Cuts off the last name, then the slashes before it: "/a/b" becomes "/a/" and then "/a".
        // The next round leaves only "/", which ends the search. A folder that cannot be opened is
        // simply passed over on the way up.
        while (len > 0 && !trv_path_separator(name[len - 1])) {
            len--;
        }

        while (len > 1 && trv_path_separator(name[len - 1])) {
            len--;
        }

        if (len == 0 || (len == 1 && trv_path_separator(name[0]))) {
            /* the root of the drive is above everything: not a finding */
            return false;
        }

        name[len] = '\0';
    }
}

/* one of the two paths lies inside the other, compared without case */
static bool
trv_http_dav_contains(trv_str_t *one, trv_str_t *two)
{
    trv_str_t *shorter, *longer;

    // Sorting the two by length makes the test work both ways, whichever of them is the source.
    shorter = one->len <= two->len ? one : two;
    longer = one->len <= two->len ? two : one;

    if (trv_strncasecmp(shorter->data, longer->data, shorter->len) != 0) {
        return false;
    }

    // A common beginning is not enough; it must end at a separator. "/d/a" contains "/d/a/x", but
    // not "/d/ab", where the byte after the prefix is b. Equal paths count as contained.
    return longer->len == shorter->len ||
           trv_path_separator(longer->data[shorter->len]) ||
           (shorter->len &&
            trv_path_separator(shorter->data[shorter->len - 1]));
}

/* collapses every run of "/" into one, in place */
static void
trv_http_dav_merge_slashes(trv_str_t *path)
{
    u_char *p, *q, *last;

    last = path->data + path->len;

    // q writes and never gets ahead of p, so the path can be rewritten where it lies: "/a//b///c"
    // becomes "/a/b/c". When nothing is dropped, the closing zero lands one byte past the length,
    // so the buffer must have room for it.
    for (p = path->data, q = path->data; p < last; p++) {
        if (*p == '/' && q > path->data && q[-1] == '/') {
            continue;
        }

        *q++ = *p;
    }

    *q = '\0';
    path->len = q - path->data;
}

/* the destination must be served by the location that serves the source */
static bool
trv_http_dav_same_location(trv_http_request_t *r, trv_str_t *duri)
{
    int *captures;
    u_char *captures_data;
    void **loc_conf;
    size_t vsize;
    trv_int_t rc;
    trv_str_t uri;
    trv_uint_t ncaptures, realloc_captures;
    trv_http_variable_value_t *variables;
    trv_http_core_srv_conf_t *cscf;
    trv_http_core_main_conf_t *cmcf;

    /*
     * The look-up matches the destination against the regular expressions
     * of the locations: the source's captures and the variables of its
     * named captures are kept aside (a match writes into the capture
     * array in place), for the source path is mapped with them after.
     */
    cmcf = (trv_http_core_main_conf_t *) trv_http_get_module_main_conf(
        r, trv_http_core_module);

    vsize = cmcf->variables.nelts * sizeof(trv_http_variable_value_t);

    variables = (trv_http_variable_value_t *) trv_pnalloc(r->pool, vsize);
    if (variables == NULL) {
        // Without the saved copy the look-up could not be undone, so it is not tried. The caller
        // then answers 403, as for a destination in another location.
        return false;
    }

    trv_memcpy(variables, r->variables, vsize);

    loc_conf = r->loc_conf;
    uri = r->uri;
    captures = r->captures;
    ncaptures = r->ncaptures;
    captures_data = r->captures_data;
    realloc_captures = r->realloc_captures;

    cscf = (trv_http_core_srv_conf_t *) trv_http_get_module_srv_conf(
        r, trv_http_core_module);

    // The search starts from the server's configuration rather than from the location already
    // found for the source.
    r->loc_conf = cscf->ctx->loc_conf;
    r->uri = *duri;
    // Only the pointer to the source's captures was saved, not the numbers behind it. This flag
    // makes a match use a new array, so that putting the pointer back really restores the old
    // captures.
    r->realloc_captures = 1;

    rc = trv_http_core_find_location(r);

    // Locations are told apart by the address of their configuration. The comparison has to be
    // made before r->loc_conf is restored, or it would always be true for a look-up without error.
    bool same = (rc != TRV_ERROR && r->loc_conf == loc_conf);

    r->loc_conf = loc_conf;
    r->uri = uri;
    r->captures = captures;
    r->ncaptures = ncaptures;
    r->captures_data = captures_data;
    r->realloc_captures = realloc_captures;
    trv_memcpy(r->variables, variables, vsize);

    return same;
}

/* a tree copied entry by entry; TRV_OK or the status of what was lost */
static trv_int_t
trv_http_dav_copy_tree(trv_http_request_t *r, trv_str_t *path, trv_str_t *dest)
{
    trv_tree_ctx_t tree;
    trv_http_dav_copy_ctx_t copy;

    copy.path = *dest;
    // Needs the source path without its trailing slash. If the slash were counted, "/d/src/x"
    // copied to "/d/new" would become "/d/newx".
    copy.len = path->len;
    copy.failed = 0;
    copy.disk_full = 0;
    copy.links = 0;

    tree.init_handler = NULL;
    tree.file_handler = trv_http_dav_copy_tree_file;
    tree.pre_tree_handler = trv_http_dav_copy_dir;
    tree.post_tree_handler = trv_http_dav_copy_dir_time;
    tree.spec_handler = trv_http_dav_copy_link;
    tree.data = &copy;
    tree.alloc = 0;
    tree.log = r->connection->log;

    // The context lives on the stack and is used only while this call runs. A walk that was broken
    // off is reported as 500 before the flags are looked at.
    if (trv_walk_tree(&tree, path) != TRV_OK) {
        return TRV_HTTP_INTERNAL_SERVER_ERROR;
    }

    // Tested ahead of the general failure, since a full disk sets both flags and would otherwise
    // be reported as 500 instead of 507.
    if (copy.disk_full) {
        return TRV_HTTP_INSUFFICIENT_STORAGE;
    }

    /* a move that dropped links would lose them with its source */
    if (copy.failed || (copy.links && r->method == TRV_HTTP_MOVE)) {
        trv_log_error(TRV_LOG_ERR, r->connection->log, 0,
                      "\"%s\" was copied to \"%s\" in part only", path->data,
                      dest->data);
        return TRV_HTTP_INTERNAL_SERVER_ERROR;
    }

    return TRV_OK;
}

// Serves COPY and MOVE, which share their checks and differ only near the end. Names, headers,
// links and identities are all checked first, and nothing on disk changes until they have passed.
// A collection is then renamed or copied as a tree, and a single file is handed to one library
// call.
static trv_int_t
trv_http_dav_copy_move_handler(trv_http_request_t *r)
{
    u_char *last;
    size_t root, len;
    trv_err_t err;
    trv_int_t rc, depth, overwrite;
    trv_uint_t dir, exists, dest_dir, link;
    trv_str_t path, uri, duri, dest;
    trv_file_info_t fi, li;
    trv_copy_file_t cf;
    trv_http_dav_id_t sid, did;
    trv_ext_rename_file_t ext;
    trv_http_dav_loc_conf_t *dlcf;
    trv_http_core_loc_conf_t *clcf;

    rc = trv_http_dav_destination(r, &duri);
    if (rc != TRV_OK) {
        return rc;
    }

    // Both names must agree on the trailing slash, so the later tests may look at either of them
    // to tell whether a collection is meant.
    if ((r->uri.data[r->uri.len - 1] == '/') !=
        (duri.data[duri.len - 1] == '/')) {
        trv_log_error(TRV_LOG_ERR, r->connection->log, 0,
                      "both URI \"%V\" and \"Destination\" URI \"%V\" "
                      "should be either collections or non-collections",
                      &r->uri, &r->headers_in.destination->value);
        return TRV_HTTP_CONFLICT;
    }

    clcf = (trv_http_core_loc_conf_t *) trv_http_get_module_loc_conf(
        r, trv_http_core_module);

    if (clcf->alias && clcf->alias != TRV_MAX_SIZE_T_VALUE &&
        duri.len < clcf->alias) {
        trv_log_error(TRV_LOG_ERR, r->connection->log, 0,
                      "client sent invalid \"Destination\" header: \"%V\"",
                      &r->headers_in.destination->value);
        return TRV_HTTP_BAD_REQUEST;
    }

    depth = trv_http_dav_depth(r, TRV_HTTP_DAV_INFINITY_DEPTH);

    if (depth != TRV_HTTP_DAV_INFINITY_DEPTH) {
        // COPY accepts 0 or infinity and MOVE infinity alone. An invalid header gives a value that
        // is neither, so it is refused here as well.
        if (r->method == TRV_HTTP_COPY) {
            if (depth != 0) {
                trv_log_error(TRV_LOG_ERR, r->connection->log, 0,
                              "\"Depth\" header must be 0 or infinity");
                return TRV_HTTP_BAD_REQUEST;
            }

        } else {
            trv_log_error(TRV_LOG_ERR, r->connection->log, 0,
                          "\"Depth\" header must be infinity");
            return TRV_HTTP_BAD_REQUEST;
        }
    }

    overwrite = trv_http_dav_overwrite(r);
    if (overwrite == TRV_ERROR) {
        return TRV_HTTP_BAD_REQUEST;
    }

    /* a client allowed to write here may not carry files past the rules of
       another location */
    if (!trv_http_dav_same_location(r, &duri)) {
        trv_log_error(TRV_LOG_ERR, r->connection->log, 0,
                      "\"Destination\" URI \"%V\" is outside the location "
                      "of \"%V\"",
                      &duri, &r->uri);
        return TRV_HTTP_FORBIDDEN;
    }

    last = trv_http_map_uri_to_path(r, &path, &root, 0);
    if (last == NULL) {
        return TRV_HTTP_INTERNAL_SERVER_ERROR;
    }

    path.len = last - path.data;

    // The mapping works on r->uri, so the destination is put there for one call. The source URI is
    // restored before the result is tested, which keeps it right on the error return too.
    uri = r->uri;
    r->uri = duri;

    last = trv_http_map_uri_to_path(r, &dest, &root, 0);

    r->uri = uri;

    if (last == NULL) {
        return TRV_HTTP_INTERNAL_SERVER_ERROR;
    }

    dest.len = last - dest.data;

    // Slash runs have to go before the paths are compared as text, or "/d//a" and "/d/a" would
    // pass for two places.
    trv_http_dav_merge_slashes(&path);
    trv_http_dav_merge_slashes(&dest);

    if (dest.len > 1 && dest.data[dest.len - 1] == '/') {
        dest.data[--dest.len] = '\0';
    }

    // The source's length without its trailing slash. The path itself keeps the slash until it is
    // known to name a directory.
    len = path.len;

    if (len > 1 && path.data[len - 1] == '/') {
        len--;
    }

    if (len == dest.len && trv_strncasecmp(path.data, dest.data, len) == 0) {
        trv_log_error(TRV_LOG_ERR, r->connection->log, 0,
                      "both URI \"%V\" and \"Destination\" URI \"%V\" "
                      "point to the same location",
                      &r->uri, &r->headers_in.destination->value);
        return TRV_HTTP_FORBIDDEN;
    }

    // Neither collection may lie inside the other. Copying "/d/a" to "/d/a/b" would make the walk
    // meet its own output, and overwriting "/d" with "/d/a" would delete the source along with the
    // old destination.
    if (duri.data[duri.len - 1] == '/') {
        trv_str_t src;

        src.data = path.data;
        src.len = len;

        if (trv_http_dav_contains(&src, &dest)) {
            goto into_self;
        }
    }

    trv_set_errno(0);

    if (trv_link_info(dest.data, &fi) == TRV_FILE_ERROR) {
        err = trv_errno;

        // Only a missing last name is the ordinary case of a new destination. If its parent is
        // missing the error is a different one, and the request ends with 404.
        if (err != ERROR_FILE_NOT_FOUND) {
            return trv_http_dav_error(r->connection->log, err,
                                      TRV_HTTP_NOT_FOUND, trv_link_info_n,
                                      dest.data);
        }

        // There is nothing to replace, so the collection branch below must not try to delete a
        // destination first.
        overwrite = 0;
        exists = 0;
        dest_dir = 0;

    } else {
        exists = 1;
        // Kept in its own variable because fi is filled again with the source's information below.
        dest_dir = trv_is_dir(&fi);

        // A single file cannot take the place of a directory. The source URI has no trailing slash
        // here, so into_self answers 409.
        if (trv_is_dir(&fi) && r->uri.data[r->uri.len - 1] != '/') {
            goto into_self;
        }

        if (!overwrite) {
            trv_log_error(TRV_LOG_ERR, r->connection->log, ERROR_ALREADY_EXISTS,
                          "\"%s\" could not be created", dest.data);
            return TRV_HTTP_PRECONDITION_FAILED;
        }
    }

    if (trv_link_info(path.data, &fi) == TRV_FILE_ERROR) {
        return trv_http_dav_error(r->connection->log, trv_errno,
                                  TRV_HTTP_NOT_FOUND, trv_link_info_n,
                                  path.data);
    }

    dir = trv_is_dir(&fi);

    if (dir && r->uri.data[r->uri.len - 1] != '/') {
        trv_log_error(TRV_LOG_ERR, r->connection->log, 0,
                      "\"%V\" is collection", &r->uri);
        return TRV_HTTP_BAD_REQUEST;
    }

    // From here on the path has no trailing slash, as the link test, the rename and the tree walk
    // expect.
    if (dir && len > 1) {
        path.data[len] = '\0';
        path.len = len;
    }

    /*
     * A collection that is itself a link: a move takes the link along, but
     * what it points to, which may lie outside the document tree, is never
     * copied.
     */
    link = 0;

    if (dir) {
        if (trv_link_info(path.data, &li) == TRV_FILE_ERROR) {
            return trv_http_dav_error(r->connection->log, trv_errno,
                                      TRV_HTTP_NOT_FOUND, trv_link_info_n,
                                      path.data);
        }

        link = trv_http_dav_is_link(&li);
    }

    if (link && r->method == TRV_HTTP_COPY) {
        trv_log_error(TRV_LOG_ERR, r->connection->log, 0,
                      "\"%V\" is a link, its target is not copied", &r->uri);
        return TRV_HTTP_FORBIDDEN;
    }

    /*
     * The names may differ and still lead to one object (another case, a
     * hard or symbolic link): the destination, or a folder above it, being
     * the source, or the source lying inside the destination, would make
     * the copy eat its own source.
     */
    if (!trv_http_dav_identity(path.data, &sid)) {
        return trv_http_dav_error(r->connection->log, trv_errno,
                                  TRV_HTTP_NOT_FOUND, trv_open_file_n,
                                  path.data);
    }

    // An absent destination has no identity of its own, so exists decides whether the search
    // begins at the destination or at its parent.
    if (trv_http_dav_under(r, &dest, &sid, exists)) {
        goto same;
    }

    // Looks the other way, for a source that lies below the destination. The source itself is left
    // out, because the test above has already compared the two objects.
    if (exists && trv_http_dav_identity(dest.data, &did) &&
        trv_http_dav_under(r, &path, &did, false)) {
        goto same;
    }

    if (dir) {
        if (overwrite) {
            rc = trv_http_dav_delete_path(r, &dest, dest_dir);
            if (rc != TRV_OK) {
                return rc;
            }
        }

        // A rename takes the whole tree in one step. It fails for a directory that would change
        // volumes, for example, and the move then continues as a copy followed by a delete.
        if (r->method == TRV_HTTP_MOVE &&
            trv_rename_file(path.data, dest.data) != TRV_FILE_ERROR) {
            return TRV_HTTP_CREATED;
        }

        // A COPY of a link was refused above, so this is a MOVE whose rename has just failed, and
        // trv_errno still holds the reason. Going on would copy what the link points to.
        if (link) {
            return trv_http_dav_error(r->connection->log, trv_errno,
                                      TRV_HTTP_NOT_FOUND, trv_rename_file_n,
                                      path.data);
        }

        // The walk visits only what is inside the source, so the top directory of the copy has to
        // be made before it starts.
        if (trv_create_dir(dest.data, trv_file_access(&fi)) == TRV_FILE_ERROR) {
            return trv_http_dav_error(r->connection->log, trv_errno,
                                      TRV_HTTP_NOT_FOUND, trv_create_dir_n,
                                      dest.data);
        }

        rc = trv_http_dav_copy_tree(r, &path, &dest);
        if (rc != TRV_OK) {
            /* a partial copy: the source stays whole */
            return rc;
        }

        if (r->method == TRV_HTTP_MOVE) {
            // Reached only when trv_http_dav_copy_tree reported a complete copy, so the source is
            // not deleted while it holds the only version of an entry.
            rc = trv_http_dav_delete_path(r, &path, 1);
            if (rc != TRV_OK) {
                return rc;
            }
        }

        return TRV_HTTP_CREATED;
    }

    if (r->method == TRV_HTTP_MOVE) {
        dlcf = trv_http_dav_conf(r);

        ext.access = 0;
        ext.path_access = dlcf->access;
        ext.time = -1;
        // Set without regard to create_full_put_path, which governs PUT alone.
        ext.create_path = 1;
        ext.delete_file = 0;
        ext.log = r->connection->log;

        if (trv_ext_rename_file(&path, &dest, &ext) == TRV_OK) {
            return TRV_HTTP_NO_CONTENT;
        }

        return TRV_HTTP_INTERNAL_SERVER_ERROR;
    }

    // fi describes the source by now, as it was read again after the look at the destination.
    cf.size = trv_file_size(&fi);
    cf.buf_size = 0;
    cf.access = 0;
    cf.time = trv_file_mtime(&fi);
    cf.log = r->connection->log;

    if (trv_copy_file_into(&path, &dest, &cf) == TRV_OK) {
        return TRV_HTTP_NO_CONTENT;
    }

    return TRV_HTTP_INTERNAL_SERVER_ERROR;

into_self:

    trv_log_error(TRV_LOG_ERR, r->connection->log, 0,
                  "\"%V\" could not be %Ved to collection \"%V\"", &r->uri,
                  &r->method_name, &r->headers_in.destination->value);
    // Two refusals share this exit and are told apart by the slash: a collection placed in or over
    // itself gives 403, and a file aimed at an existing directory gives 409.
    return r->uri.data[r->uri.len - 1] == '/' ? TRV_HTTP_FORBIDDEN
                                              : TRV_HTTP_CONFLICT;

same:

    trv_log_error(TRV_LOG_ERR, r->connection->log, 0,
                  "both URI \"%V\" and \"Destination\" URI \"%V\" "
                  "point to the same location",
                  &r->uri, &r->headers_in.destination->value);
    return TRV_HTTP_FORBIDDEN;
}

trv_int_t
trv_http_dav_handler(trv_http_request_t *r)
{
    trv_int_t rc;
    trv_http_dav_loc_conf_t *dlcf;

    dlcf = trv_http_dav_conf(r);

    // Declining leaves the request to the other handlers of the content phase, so reads of the
    // same location are not affected.
    if (!(r->method & dlcf->methods)) {
        return TRV_DECLINED;
    }

    switch (r->method) {

    case TRV_HTTP_PUT:

        if (r->uri.data[r->uri.len - 1] == '/') {
            trv_log_error(TRV_LOG_ERR, r->connection->log, 0,
                          "cannot PUT to a collection");
            return TRV_HTTP_CONFLICT;
        }

        if (r->headers_in.content_range) {
            trv_log_error(TRV_LOG_ERR, r->connection->log, 0,
                          "PUT with range is unsupported");
            return TRV_HTTP_NOT_IMPLEMENTED;
        }

        // The callback moves the body into place by renaming its file, so the body has to be in a
        // file however small it is, and that file has to outlast the reading of the body.
        r->request_body_in_file_only = 1;
        r->request_body_in_persistent_file = 1;
        r->request_body_in_clean_file = 1;
        r->request_body_file_group_access = 1;
        r->request_body_file_log_level = 0;

        rc = trv_http_read_client_request_body(r, trv_http_dav_put_handler);

        // Only error statuses are passed back. In all other cases the callback finalizes the
        // request, so r is not touched after this point.
        if (rc >= TRV_HTTP_SPECIAL_RESPONSE) {
            return rc;
        }

        return TRV_DONE;

    case TRV_HTTP_DELETE:

        if (trv_http_dav_has_body(r)) {
            trv_log_error(TRV_LOG_ERR, r->connection->log, 0,
                          "DELETE with body is unsupported");
            return TRV_HTTP_UNSUPPORTED_MEDIA_TYPE;
        }

        return trv_http_dav_delete_handler(r);

    case TRV_HTTP_MKCOL:

        if (trv_http_dav_has_body(r)) {
            trv_log_error(TRV_LOG_ERR, r->connection->log, 0,
                          "MKCOL with body is unsupported");
            return TRV_HTTP_UNSUPPORTED_MEDIA_TYPE;
        }

        return trv_http_dav_mkcol_handler(r, dlcf);

    case TRV_HTTP_COPY:
    case TRV_HTTP_MOVE:

        if (trv_http_dav_has_body(r)) {
            trv_log_error(TRV_LOG_ERR, r->connection->log, 0,
                          "COPY and MOVE with body are unsupported");
            return TRV_HTTP_UNSUPPORTED_MEDIA_TYPE;
        }

        return trv_http_dav_copy_move_handler(r);

    default:
        // Reached when a bit of the mask matches a method that has no case here.
        return TRV_DECLINED;
    }
}

static trv_int_t
trv_http_dav_init(trv_conf_t *cf)
{
    trv_http_handler_pt *h;
    trv_http_core_main_conf_t *cmcf;

    if (!trv_http_module_is_used(cf, &trv_http_dav_module)) {
        /* no level allows a method of the module: requests skip the module */
        return TRV_OK;
    }

    // Depends on the record left by the merge of the location settings, so the merges must have
    // run by now.
    cmcf = (trv_http_core_main_conf_t *) trv_http_conf_get_module_main_conf(
        cf, trv_http_core_module);

    h = (trv_http_handler_pt *) trv_array_push(
        &cmcf->phases[TRV_HTTP_CONTENT_PHASE].handlers);
    if (h == NULL) {
        return TRV_ERROR;
    }

    *h = trv_http_dav_handler;

    return TRV_OK;
}
