/*
 * Reports the server's connection and request counters in two ways, as a text/plain page and as
 * four variables, both read through the trv_stat pointers. The directive's setter makes the page
 * handler the content handler of the location being configured, while the variables are registered
 * in the preconfiguration step. The page handler and the variable getter each call
 * trv_stat_flush() before they read, and format the numbers into memory from the request's pool.
 * Neither keeps anything between requests.
 */
#include "trv_config.h"
#include "trv_core.h"
#include "trv_event.h"
#include "trv_http.h"

/*
 * A short plain-text page of the connection and request counters that all
 * workers share, and the same counters as variables.
 */

static char *trv_http_set_stub_status(trv_conf_t *cf, trv_command_t *cmd,
                                      void *conf);
static trv_int_t trv_http_stub_status_add_variables(trv_conf_t *cf);

// The directive may be given one argument, but the setter does not look at it.
static trv_command_t trv_http_status_commands[] = {

    {trv_string("stub_status"),
     TRV_HTTP_SRV_CONF | TRV_HTTP_LOC_CONF | TRV_CONF_NOARGS | TRV_CONF_TAKE1,
     trv_http_set_stub_status, 0, 0, NULL},

    trv_null_command};

static trv_http_module_t trv_http_stub_status_module_ctx = {
    trv_http_stub_status_add_variables, /* preconfiguration */
    NULL,                               /* postconfiguration */

    NULL, /* create main configuration */
    NULL, /* init main configuration */

    NULL, /* create server configuration */
    NULL, /* merge server configuration */

    NULL, /* create location configuration */
    NULL  /* merge location configuration */
};

extern "C" {
trv_int_t trv_http_stub_status_handler(trv_http_request_t *r);
trv_int_t trv_http_stub_status_variable(trv_http_request_t *r,
                                        trv_http_variable_value_t *v,
                                        uintptr_t data);

trv_module_t trv_http_stub_status_module = {
    TRV_MODULE_V1,
    &trv_http_stub_status_module_ctx, /* module context */
    trv_http_status_commands,         /* module directives */
    TRV_HTTP_MODULE,                  /* module type */
    NULL,                             /* init master */
    NULL,                             /* init module */
    NULL,                             /* init process */
    NULL,                             /* init thread */
    NULL,                             /* exit thread */
    NULL,                             /* exit process */
    NULL,                             /* exit master */
    TRV_MODULE_V1_PADDING};
}

// The number in the fourth field is passed to the getter as data and picks the counter there, so
// the entries and the cases of its switch must be changed together. The entry with an empty name
// ends the table.
static trv_http_variable_t trv_http_stub_status_vars[] = {

    {trv_string("connections_active"), NULL, trv_http_stub_status_variable, 0,
     TRV_HTTP_VAR_NOCACHEABLE, 0},

    {trv_string("connections_reading"), NULL, trv_http_stub_status_variable, 1,
     TRV_HTTP_VAR_NOCACHEABLE, 0},

    {trv_string("connections_writing"), NULL, trv_http_stub_status_variable, 2,
     TRV_HTTP_VAR_NOCACHEABLE, 0},

    {trv_string("connections_waiting"), NULL, trv_http_stub_status_variable, 3,
     TRV_HTTP_VAR_NOCACHEABLE, 0},

    trv_http_null_variable};

static trv_int_t
trv_http_stub_status_add_variables(trv_conf_t *cf)
{
    trv_http_variable_t *var, *v;

    for (v = trv_http_stub_status_vars; v->name.len; v++) {
        var = trv_http_add_variable(cf, &v->name, v->flags);
        if (var == NULL) {
            return TRV_ERROR;
        }

        // Registration takes only the name and flags, so the getter and its selector are filled in
        // afterwards on the returned entry.
        var->get_handler = v->get_handler;
        var->data = v->data;
    }

    return TRV_OK;
}

static char *
trv_http_set_stub_status(trv_conf_t *cf, trv_command_t *cmd, void *conf)
{
    trv_http_core_loc_conf_t *clcf;

    (void) cmd;
    (void) conf;

    clcf = (trv_http_core_loc_conf_t *) trv_http_conf_get_module_loc_conf(
        cf, trv_http_core_module);
    clcf->handler = trv_http_stub_status_handler;

    return TRV_CONF_OK;
}

trv_int_t
trv_http_stub_status_handler(trv_http_request_t *r)
{
    size_t size;
    trv_int_t rc;
    trv_buf_t *b;
    trv_chain_t out;
    trv_atomic_uint_t ap, hn, ac, rq, rd, wr, wa;

    if (!(r->method & (TRV_HTTP_GET | TRV_HTTP_HEAD))) {
        return TRV_HTTP_NOT_ALLOWED;
    }

    rc = trv_http_discard_request_body(r);
    if (rc != TRV_OK) {
        return rc;
    }

    // The length leaves out the terminating NUL, which gives 10 here. The lowercase form is
    // cleared so that no earlier one stays beside the new type.
    r->headers_out.content_type_len = sizeof("text/plain") - 1;
    trv_str_set(&r->headers_out.content_type, "text/plain");
    r->headers_out.content_type_lowcase = NULL;

    // An upper bound: the fixed text plus room for seven numbers. The line with three counters
    // needs five bytes besides its digits, four spaces and a newline; its literal has only four
    // characters, and the NUL that sizeof counts supplies the fifth.
    size = sizeof("Active connections:  \n") + TRV_ATOMIC_T_LEN +
           sizeof("server accepts handled requests\n") - 1 +
           sizeof(" "
                  "  \n") +
           3 * TRV_ATOMIC_T_LEN + sizeof("Reading:  Writing:  Waiting:  \n") +
           3 * TRV_ATOMIC_T_LEN;

    b = trv_create_temp_buf(r->pool, size);
    if (b == NULL) {
        return TRV_HTTP_INTERNAL_SERVER_ERROR;
    }

    /* one reading of every counter, before any text is made */
    trv_stat_flush();

    ap = *trv_stat_accepted;
    hn = *trv_stat_handled;
    ac = *trv_stat_active;
    rq = *trv_stat_requests;
    rd = *trv_stat_reading;
    wr = *trv_stat_writing;
    wa = *trv_stat_waiting;

    b->last = trv_sprintf(b->last, "Active connections: %uA \n", ac);

    b->last = trv_cpymem(b->last, "server accepts handled requests\n",
                         sizeof("server accepts handled requests\n") - 1);

    b->last = trv_sprintf(b->last, " %uA %uA %uA \n", ap, hn, rq);

    b->last = trv_sprintf(b->last, "Reading: %uA Writing: %uA Waiting: %uA \n",
                          rd, wr, wa);

    r->headers_out.status = TRV_HTTP_OK;
    // The length is what was really written, not the larger size that was allocated.
    r->headers_out.content_length_n = b->last - b->pos;

    // In a subrequest the main response goes on after this buffer, so only the main request may
    // mark the end of the response; last_in_chain ends just this request's part.
    b->last_buf = (r == r->main) ? 1 : 0;
    b->last_in_chain = 1;

    rc = trv_http_send_header(r);

    // A HEAD request ends here, with the length of the body it would have received already in the
    // header.
    if (rc == TRV_ERROR || rc > TRV_OK || r->header_only) {
        return rc;
    }

    out.buf = b;
    out.next = NULL;

    return trv_http_output_filter(r, &out);
}

trv_int_t
trv_http_stub_status_variable(trv_http_request_t *r,
                              trv_http_variable_value_t *v, uintptr_t data)
{
    u_char *p;
    trv_atomic_uint_t value;

    // The digits live in the request's pool because v->data points at them after this function
    // returns.
    p = (u_char *) trv_pnalloc(r->pool, TRV_ATOMIC_T_LEN);
    if (p == NULL) {
        return TRV_ERROR;
    }

    trv_stat_flush();

    switch (data) {
    case 0:
        value = *trv_stat_active;
        break;

    case 1:
        value = *trv_stat_reading;
        break;

    case 2:
        value = *trv_stat_writing;
        break;

    case 3:
        value = *trv_stat_waiting;
        break;

    default:
        value = 0;
        break;
    }

    // trv_sprintf() returns the end of the text, so the difference is the length: a counter of 17
    // gives 2. No terminating NUL is written or counted.
    v->len = trv_sprintf(p, "%uA", value) - p;
    v->valid = 1;
    // The value itself does not carry the mark against caching; that was given as a flag when the
    // variable was registered.
    v->no_cacheable = 0;
    v->not_found = 0;
    v->data = p;

    return TRV_OK;
}
