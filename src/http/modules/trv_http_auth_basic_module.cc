/*
 * Decides in the access phase whether a request may pass, by checking its credentials against a
 * stored hash. The configuration functions collect a realm and a file name, and the merge marks
 * the module as used, without which the init step registers no handler. For a request, the realm
 * is evaluated first, then the credentials are taken, the file is opened, and a line scanner
 * working in a stack buffer looks for the user's field, which goes on to the hash check. Missing
 * credentials, an unknown user and a wrong password all end in the function that writes the
 * challenge header.
 */
#include "trv_config.h"
#include "trv_core.h"
#include "trv_http.h"
#include "trv_crypt.h"
#include "trv_http_auth_basic_module.h"

/*
 * HTTP Basic authentication against a password file of "user:hash" lines,
 * read anew for every request, so that an edited file takes effect at once.
 */

#define TRV_HTTP_AUTH_BUF_SIZE 2048

// Both values hold TRV_CONF_UNSET_PTR until the merge, which turns a value set at no level into
// NULL; the request handler tests for NULL only.
typedef struct {
    trv_http_complex_value_t *realm;
    trv_http_complex_value_t *user_file;
} trv_http_auth_basic_loc_conf_t;

static void *trv_http_auth_basic_create_loc_conf(trv_conf_t *cf);
static char *trv_http_auth_basic_merge_loc_conf(trv_conf_t *cf, void *parent,
                                                void *child);
static trv_int_t trv_http_auth_basic_init(trv_conf_t *cf);

extern "C" {
char *trv_http_auth_basic_user_file(trv_conf_t *cf, trv_command_t *cmd,
                                    void *conf);
trv_int_t trv_http_auth_basic_handler(trv_http_request_t *r);
trv_int_t trv_http_auth_basic_crypt_handler(trv_http_request_t *r,
                                            trv_str_t *passwd,
                                            trv_str_t *realm);
trv_int_t trv_http_auth_basic_set_realm(trv_http_request_t *r,
                                        trv_str_t *realm);
}

static trv_command_t trv_http_auth_basic_commands[] = {

    {trv_string("auth_basic"),
     TRV_HTTP_MAIN_CONF | TRV_HTTP_SRV_CONF | TRV_HTTP_LOC_CONF |
         TRV_HTTP_LMT_CONF | TRV_CONF_TAKE1,
     trv_http_set_complex_value_slot, TRV_HTTP_LOC_CONF_OFFSET,
     offsetof(trv_http_auth_basic_loc_conf_t, realm), NULL},

    {trv_string("auth_basic_user_file"),
     TRV_HTTP_MAIN_CONF | TRV_HTTP_SRV_CONF | TRV_HTTP_LOC_CONF |
         TRV_HTTP_LMT_CONF | TRV_CONF_TAKE1,
     trv_http_auth_basic_user_file, TRV_HTTP_LOC_CONF_OFFSET,
     offsetof(trv_http_auth_basic_loc_conf_t, user_file), NULL},

    trv_null_command};

static trv_http_module_t trv_http_auth_basic_module_ctx = {
    NULL,                     /* preconfiguration */
    trv_http_auth_basic_init, /* postconfiguration */

    NULL, /* create main configuration */
    NULL, /* init main configuration */

    NULL, /* create server configuration */
    NULL, /* merge server configuration */

    trv_http_auth_basic_create_loc_conf, /* create location configuration */
    trv_http_auth_basic_merge_loc_conf   /* merge location configuration */
};

extern "C" {
trv_module_t trv_http_auth_basic_module = {
    TRV_MODULE_V1,
    &trv_http_auth_basic_module_ctx, /* module context */
    trv_http_auth_basic_commands,    /* module directives */
    TRV_HTTP_MODULE,                 /* module type */
    NULL,                            /* init master */
    NULL,                            /* init module */
    NULL,                            /* init process */
    NULL,                            /* init thread */
    NULL,                            /* exit thread */
    NULL,                            /* exit process */
    NULL,                            /* exit master */
    TRV_MODULE_V1_PADDING};
}

static void *
trv_http_auth_basic_create_loc_conf(trv_conf_t *cf)
{
    trv_http_auth_basic_loc_conf_t *conf;

    conf = (trv_http_auth_basic_loc_conf_t *) trv_pcalloc(
        cf->pool, sizeof(trv_http_auth_basic_loc_conf_t));
    if (conf == NULL) {
        return NULL;
    }

    // The zeroed memory is not enough here: the merge tells "not set at this level" by the unset
    // marker, and NULL is its final default.
    conf->realm = (trv_http_complex_value_t *) TRV_CONF_UNSET_PTR;
    conf->user_file = (trv_http_complex_value_t *) TRV_CONF_UNSET_PTR;

    return conf;
}

static char *
trv_http_auth_basic_merge_loc_conf(trv_conf_t *cf, void *parent, void *child)
{
    trv_http_auth_basic_loc_conf_t *prev =
        (trv_http_auth_basic_loc_conf_t *) parent;
    trv_http_auth_basic_loc_conf_t *conf =
        (trv_http_auth_basic_loc_conf_t *) child;

    // The two values are inherited separately, so a location can set its own realm and keep the
    // user file of the level above.
    trv_conf_merge_ptr_value(conf->realm, prev->realm, NULL);
    trv_conf_merge_ptr_value(conf->user_file, prev->user_file, NULL);

    // One level with both values is enough to have the handler registered. A realm without a file,
    // or a file without a realm, leaves the check off at that level.
    if (conf->realm && conf->user_file &&
        trv_http_module_used(cf, &trv_http_auth_basic_module) != TRV_OK) {
        return TRV_CONF_ERROR;
    }

    return TRV_CONF_OK;
}

extern "C" char *
trv_http_auth_basic_user_file(trv_conf_t *cf, trv_command_t *cmd, void *conf)
{
    trv_http_auth_basic_loc_conf_t *alcf =
        (trv_http_auth_basic_loc_conf_t *) conf;

    trv_str_t *value;
    trv_http_compile_complex_value_t ccv;

    (void) cmd;

    // This directive has its own handler because the compiled name needs the zero and conf_prefix
    // flags, so it also has to detect a repeated directive itself.
    if (alcf->user_file != TRV_CONF_UNSET_PTR) {
        return (char *) "is duplicate";
    }

    alcf->user_file = (trv_http_complex_value_t *) trv_palloc(
        cf->pool, sizeof(trv_http_complex_value_t));
    if (alcf->user_file == NULL) {
        return (char *) TRV_CONF_ERROR;
    }

    value = (trv_str_t *) cf->args->elts;

    trv_memzero(&ccv, sizeof(trv_http_compile_complex_value_t));

    ccv.cf = cf;
    ccv.value = &value[1];
    ccv.complex_value = alcf->user_file;
    // The evaluated name is handed to the open call as a plain C string, so it needs a terminating
    // NUL.
    ccv.zero = 1;
    ccv.conf_prefix = 1;

    if (trv_http_compile_complex_value(&ccv) != TRV_OK) {
        return (char *) TRV_CONF_ERROR;
    }

    return TRV_CONF_OK;
}

/*
 * A name made from request data may not leave the folder it was meant for:
 * no ".." segment (either separator counts, as on Windows) and no NUL.
 */
static bool
trv_http_auth_basic_safe_name(const u_char *p, size_t len)
{
    // seg is the index where the current segment starts. In "a/../b" the separator at 4 closes the
    // segment that began at 2, its two bytes are dots, and the name is refused; "a..b" is one
    // segment of four bytes and passes.
    size_t i, seg;

    seg = 0;

    // The loop runs one step past the last byte so that the final segment is tested as well, as in
    // "a/..". The test of i == len comes first and keeps p[len] from being read.
    for (i = 0; i <= len; i++) {
        if (i == len || p[i] == '/' || p[i] == '\\') {
            if (i - seg == 2 && p[seg] == '.' && p[seg + 1] == '.') {
                return false;
            }
            seg = i + 1;
            continue;
        }

        if (p[i] == '\0') {
            return false;
        }
    }

    return true;
}

// A state machine over the file bytes, which keeps its state across reads, so a line may be split
// at any point. For user "ann" and the line "ann:xyz:note", login counts 0 to 3 over the name, the
// ":" at 3 switches to sw_passwd, and the next ":" ends the field "xyz".
extern "C" trv_int_t
trv_http_auth_basic_find_user(trv_http_auth_basic_read_pt read, void *data,
                              u_char *buf, size_t size, trv_str_t *user,
                              trv_pool_t *pool, trv_str_t *passwd)
{
    // sw_login compares the line's start with the user name, sw_passwd looks for the end of the
    // matched user's field, and sw_skip drops the rest of a line.
    enum { sw_login, sw_passwd, sw_skip } state;

    u_char *p, *field, *last, ch;
    // left is the number of field bytes kept at the start of buf from earlier reads; login is the
    // number of user name bytes matched so far in this line.
    size_t left, login;
    ssize_t n;

    state = sw_login;
    login = 0;
    left = 0;
    field = NULL;

    for (;;) {
        // New bytes go behind the kept ones. The size asked for is never 0, because the loop only
        // comes back here with left below size.
        n = read(data, buf + left, size - left);

        if (n == TRV_ERROR) {
            return TRV_ERROR;
        }

        if (n == 0) {
            break;
        }

        last = buf + left + n;
        p = buf + left;
        // The start of an unfinished field was moved to the front of buf after the last read, so
        // the old pointer no longer holds. Scanning resumes behind the kept bytes, which are known
        // to contain no terminator.
        if (state == sw_passwd) {
            field = buf;
        }

        for (; p < last; p++) {

            switch (state) {

            case sw_login:
                // In this state login is 0 only at the start of a line or for an empty user name,
                // so a "#" further into a name is compared like any other byte.
                if (login == 0 && *p == '#') {
                    state = sw_skip;
                    break;
                }

                /*
                 * CR and LF end the line whatever bytes the user name
                 * holds: a name never matches across lines.  A line cut
                 * short by LF ends here and the next one is read.
                 */
                if (*p == '\n') {
                    login = 0;
                    break;
                }

                /* the byte after the user name in the credentials is ":" */
                if (*p == '\r' || *p != user->data[login]) {
                    // One differing byte rules out the whole line. For user "ann", the line
                    // "anna:x" fails at index 3, where "a" stands instead of the ":".
                    state = sw_skip;
                    login = 0;
                    break;
                }

                // All name bytes and the ":" have matched, so the field starts at the next byte.
                // It may lie beyond this read, in which case left becomes 0 below.
                if (login == user->len) {
                    state = sw_passwd;
                    field = p + 1;
                    break;
                }

                login++;
                break;

            case sw_passwd:
                if (*p == '\n' || *p == '\r' || *p == ':') {
                    passwd->len = p - field;
                    passwd->data = field;
                    goto found;
                }
                break;

            case sw_skip:
                if (*p == '\n') {
                    state = sw_login;
                    login = 0;
                }
                break;
            }
        }

        // Only a field needs its earlier bytes again. A partly matched name lives on in login
        // alone, so the whole buffer can be reused.
        if (state != sw_passwd) {
            left = 0;
            continue;
        }

        /* a field split across reads: keep its start and read on */
        left = last - field;

        // With a 2048-byte buffer and a field starting at offset 2040, 8 bytes move to the front
        // and the next read may add 2040. The ranges can overlap, hence memmove. left equals size
        // only if the field already started at the front and filled everything.
        if (left < size) {
            trv_memmove(buf, field, left);
            continue;
        }

        /*
         * The field fills the buffer: it is whole if the file or the field
         * ends with the next byte.  A longer one, cut here, is no hash that
         * could match; its line is passed over.
         */
        n = read(data, &ch, 1);

        if (n == TRV_ERROR) {
            return TRV_ERROR;
        }

        if (n == 0 || ch == '\n' || ch == '\r' || ch == ':') {
            passwd->len = left;
            passwd->data = buf;
            goto found;
        }

        // The byte just read was no line end, so the scanner is still inside the overlong line and
        // must skip to its LF before comparing names again.
        state = sw_skip;
        left = 0;
    }

    // At the end of the file a name without its ":" is no match, while an open field is complete:
    // a last line needs no newline.
    if (state != sw_passwd) {
        return TRV_DECLINED;
    }

    // The kept part of the field was moved to the front of buf, so it starts there and is left
    // bytes long.
    passwd->len = left;
    passwd->data = buf;

found:

    /* the field leaves the buffer, which the caller wipes */
    p = (u_char *) trv_pnalloc(pool, passwd->len + 1);
    if (p == NULL) {
        return TRV_ERROR;
    }

    // The extra NUL matters because the hash check is given only the data pointer, not the length.
    // An empty field yields an empty string.
    trv_memcpy(p, passwd->data, passwd->len);
    p[passwd->len] = '\0';
    passwd->data = p;

    return TRV_OK;
}

static ssize_t
trv_http_auth_basic_read(void *data, u_char *buf, size_t size)
{
    trv_file_t *file = (trv_file_t *) data;

    // The read position comes from file->offset, which starts at 0 because the caller zeroes the
    // structure; the scanner relies on each read continuing where the last one ended.
    return trv_read_file(file, buf, size, file->offset);
}

static void
trv_http_auth_basic_close(trv_http_request_t *r, trv_file_t *file)
{
    if (trv_close_file(file->fd) == 0) {
        trv_log_error(TRV_LOG_ALERT, r->connection->log, trv_errno,
                      trv_close_file_n " \"%s\" failed", file->name.data);
    }
}

// Evaluates the file name for this request and checks it only if it was built from variables. On
// success name->data can be opened as a C string.
static trv_int_t
trv_http_auth_basic_user_file_name(trv_http_request_t *r,
                                   trv_http_complex_value_t *cv,
                                   trv_str_t *name)
{
    if (trv_http_complex_value(r, cv, name) != TRV_OK) {
        return TRV_ERROR;
    }

    if (cv->lengths == NULL) {
        /* a fixed name, checked by whoever wrote the configuration */
        return TRV_OK;
    }

    /* the evaluated name ends with the NUL the compiled value adds */
    if (name->len && name->data[name->len - 1] == '\0') {
        // Only the length shrinks and the NUL stays in memory. If it were still counted, the check
        // below would refuse every such name for containing a NUL.
        name->len--;
    }

    if (!trv_http_auth_basic_safe_name(name->data, name->len)) {
        trv_log_error(TRV_LOG_ERR, r->connection->log, 0,
                      "user file name \"%V\" is not allowed", name);
        return TRV_ERROR;
    }

    return TRV_OK;
}

/* checks the credentials where a realm and a user file are set */
static __attribute__((noinline)) trv_int_t
trv_http_auth_basic_check(trv_http_request_t *r,
                          trv_http_auth_basic_loc_conf_t *alcf)
{
    trv_fd_t fd;
    trv_int_t rc;
    trv_err_t err;
    trv_str_t pwd, realm, user_file;
    trv_file_t file;
    u_char buf[TRV_HTTP_AUTH_BUF_SIZE];

    if (trv_http_complex_value(r, alcf->realm, &realm) != TRV_OK) {
        return TRV_ERROR;
    }

    // The value is compared after evaluation, so a variable can switch the check off for single
    // requests. The length test keeps a realm such as "office" from matching.
    if (realm.len == 3 && trv_strncmp(realm.data, "off", 3) == 0) {
        return TRV_DECLINED;
    }

    // TRV_DECLINED means that no usable credentials came with the request, which is answered with
    // a challenge and not with an error.
    rc = trv_http_auth_basic_user(r);

    if (rc == TRV_DECLINED) {
        trv_log_error(TRV_LOG_INFO, r->connection->log, 0,
                      "no user/password was provided for basic authentication");

        return trv_http_auth_basic_set_realm(r, &realm);
    }

    if (rc == TRV_ERROR) {
        return TRV_HTTP_INTERNAL_SERVER_ERROR;
    }

    if (trv_http_auth_basic_user_file_name(r, alcf->user_file, &user_file) !=
        TRV_OK) {
        return TRV_HTTP_INTERNAL_SERVER_ERROR;
    }

    fd = trv_open_file(user_file.data, TRV_FILE_RDONLY, TRV_FILE_OPEN, 0);

    if (fd == TRV_INVALID_FILE) {
        err = trv_errno;

        // A file that does not exist gives 403; any other failure to open it, such as missing
        // permission, is logged as critical and gives 500.
        if (err == TRV_ENOENT) {
            trv_log_error(TRV_LOG_ERR, r->connection->log, err,
                          trv_open_file_n " \"%s\" failed", user_file.data);
            return TRV_HTTP_FORBIDDEN;
        }

        trv_log_error(TRV_LOG_CRIT, r->connection->log, err,
                      trv_open_file_n " \"%s\" failed", user_file.data);
        return TRV_HTTP_INTERNAL_SERVER_ERROR;
    }

    trv_memzero(&file, sizeof(trv_file_t));

    file.fd = fd;
    file.name = user_file;
    file.log = r->connection->log;

    rc = trv_http_auth_basic_find_user(trv_http_auth_basic_read, &file, buf,
                                       sizeof(buf), &r->headers_in.user,
                                       r->pool, &pwd);

    // The file is closed and the buffer wiped before rc is looked at, so this happens for every
    // result of the scan. The field in pwd is a pool copy and outlives the wipe.
    trv_http_auth_basic_close(r, &file);

    /* no stored hash may linger on the stack */
    trv_explicit_memzero(buf, sizeof(buf));

    if (rc == TRV_ERROR) {
        return TRV_HTTP_INTERNAL_SERVER_ERROR;
    }

    if (rc == TRV_OK) {
        return trv_http_auth_basic_crypt_handler(r, &pwd, &realm);
    }

    // An unknown user gets the same challenge as a wrong password; only the log tells the two
    // apart.
    trv_log_error(TRV_LOG_ERR, r->connection->log, 0,
                  "user \"%V\" was not found in \"%s\"", &r->headers_in.user,
                  user_file.data);

    return trv_http_auth_basic_set_realm(r, &realm);
}

extern "C" trv_int_t
trv_http_auth_basic_handler(trv_http_request_t *r)
{
    trv_http_auth_basic_loc_conf_t *alcf;

    alcf = (trv_http_auth_basic_loc_conf_t *) trv_http_get_module_loc_conf(
        r, trv_http_auth_basic_module);

    // Either value missing means that no password is asked for here, and the request is left to
    // the other access checks.
    if (alcf->realm == NULL || alcf->user_file == NULL) {
        return TRV_DECLINED;
    }

    return trv_http_auth_basic_check(r, alcf);
}

// Returns TRV_OK on a match, 500 if the check itself could not be carried out, and the challenge
// status on a mismatch.
extern "C" trv_int_t
trv_http_auth_basic_crypt_handler(trv_http_request_t *r, trv_str_t *passwd,
                                  trv_str_t *realm)
{
    trv_int_t rc;

    /* the stored field names the scheme and holds the salt */
    rc = trv_crypt_check(r->pool, r->headers_in.passwd.data, passwd->data);

    if (rc == TRV_ERROR) {
        return TRV_HTTP_INTERNAL_SERVER_ERROR;
    }

    if (rc == TRV_OK) {
        return TRV_OK;
    }

    trv_log_error(TRV_LOG_ERR, r->connection->log, 0,
                  "user \"%V\": password mismatch", &r->headers_in.user);

    return trv_http_auth_basic_set_realm(r, realm);
}

// Adds the challenge header and returns the status to answer with, so callers return its result
// directly.
extern "C" trv_int_t
trv_http_auth_basic_set_realm(trv_http_request_t *r, trv_str_t *realm)
{
    size_t len;
    u_char *basic, *p;
    trv_table_elt_t *h;

    h = (trv_table_elt_t *) trv_list_push(&r->headers_out.headers);
    if (h == NULL) {
        return TRV_HTTP_INTERNAL_SERVER_ERROR;
    }

    // The literal has 14 characters without its NUL, so a realm of 4 bytes gives 18. The value is
    // not NUL-terminated; its length travels in h->value.len.
    len = sizeof("Basic realm=\"\"") - 1 + realm->len;

    basic = (u_char *) trv_pnalloc(r->pool, len);
    if (basic == NULL) {
        // The entry is already in the header list and cannot be taken back, so a zero hash marks
        // it as one not to be sent.
        h->hash = 0;
        return TRV_HTTP_INTERNAL_SERVER_ERROR;
    }

    p = trv_cpymem(basic, "Basic realm=\"", sizeof("Basic realm=\"") - 1);
    p = trv_cpymem(p, realm->data, realm->len);
    *p = '"';

    h->hash = 1;
    h->next = NULL;
    h->value.data = basic;
    h->value.len = len;

    // For CONNECT the server acts as a proxy, and HTTP has a separate status and header for that:
    // 407 with Proxy-Authenticate in place of 401 with WWW-Authenticate.
    if (r->method == TRV_HTTP_CONNECT) {
        trv_str_set(&h->key, "Proxy-Authenticate");
        r->headers_out.proxy_authenticate = h;
        return 407;
    }

    trv_str_set(&h->key, "WWW-Authenticate");
    r->headers_out.www_authenticate = h;

    return TRV_HTTP_UNAUTHORIZED;
}

static trv_int_t
trv_http_auth_basic_init(trv_conf_t *cf)
{
    trv_http_handler_pt *h;
    trv_http_core_main_conf_t *cmcf;

    // The mark tested here is set by the merge, so this must run after all levels have been
    // merged.
    if (!trv_http_module_is_used(cf, &trv_http_auth_basic_module)) {
        /* no level asks for a password: requests skip the module */
        return TRV_OK;
    }

    cmcf = (trv_http_core_main_conf_t *) trv_http_conf_get_module_main_conf(
        cf, trv_http_core_module);

    h = (trv_http_handler_pt *) trv_array_push(
        &cmcf->phases[TRV_HTTP_ACCESS_PHASE].handlers);
    if (h == NULL) {
        return TRV_ERROR;
    }

    *h = trv_http_auth_basic_handler;

    return TRV_OK;
}
