/*
 * Gives three CGI-style backends one path from directive to wire and back. The directive macros
 * fill a location record, the merge calls compile its parameter lines into a set, and at request
 * time that set is run twice, once to measure and once through a writer, so both passes have to
 * agree byte for byte. Modules plug in by passing functions: a pair-length callback for their
 * encoding, and wrappers of the two answer parsers, which hand over to each other. The
 * declarations stand in extern "C" blocks with no language test around them, so the including
 * source has to be C++.
 */
#ifndef TRV_HTTP_UPSTREAM_PARAMS_H_INCLUDED
#define TRV_HTTP_UPSTREAM_PARAMS_H_INCLUDED

#include "trv_config.h"
#include "trv_core.h"
#include "trv_http.h"
#include "trv_http_cache.h"
#include "trv_http_script.h"
#include "trv_http_upstream.h"

/*
 * What the CGI-family backend modules (FastCGI, uwsgi, SCGI) share: their
 * common directives and settings, the parameter compiler with the pass of
 * client header lines as HTTP_ parameters, the per-request address, the
 * "Status"/"Location" rules of a CGI-style response header and the answer
 * parser of the two modules that accept an optional HTTP status line.
 * Each module keeps only its wire encoding.
 */

extern "C" {

/* compiled parameters: length and value programs, and the HTTP_ names */
typedef struct {
    /* This array and the two programs below are held by pointer, and a level without parameter
       lines takes over its parent's set. One compiled set can therefore serve several locations,
       and nothing may append to it or edit it once the configuration is merged. */
    trv_array_t *flushes;
    /* Run on its own to size the pairs before there is a buffer, and again beside the values while
       they are written. That second run is why a writer carries two engines. */
    trv_array_t *lengths;
    /* Has to stay in step with the length program, pair by pair. A code added to one and not to
       the other would make each later pair go out under the lengths of its neighbour. */
    trv_array_t *values;
    trv_uint_t number;
    /* Holds the names set as HTTP_ parameters, so that a client header line can be checked against
       them and left out when it is covered. With HTTP_HOST among a module's defaults, for example,
       the client's own Host line is not sent as well, and the backend sees the name once. */
    trv_hash_t hash;
} trv_http_upstream_params_t;

/* a client header line that goes out as an HTTP_ parameter */
typedef struct {
    /* The first line of its name. The two functions that write a header take this pointer alone,
       so the later lines joined into the value have to be reachable from it, and the element must
       live until the request has been encoded. */
    trv_table_elt_t *header;
    /* For User-Agent this is 5 + 10 = 15. A NUL after the name is not part of it: the measuring
       call adds name_nul on top, which makes 16 for a module that passes 1. */
    size_t name_len;  /* "HTTP_" and the name */
    /* Space is reserved from this number, so it has to equal what
       trv_http_upstream_param_header_value writes for the same header, including whatever stands
       between the joined values. */
    size_t value_len; /* with the values of later lines of the same name */
} trv_http_upstream_param_header_t;

/* walks the parameters of a compiled set while they are written */
typedef struct {
    /* The value side, which produces the bytes. The pos and end given to
       trv_http_upstream_params_writer_init bound its output. */
    trv_http_script_engine_t e;
    /* The length side, kept one step ahead of the values. An encoding such as FastCGI puts the
       lengths of a pair before its bytes, so they have to be known before the name is written. */
    trv_http_script_engine_t le;
} trv_http_upstream_params_writer_t;

/* Returns the full wire size of one pair, which is all that measuring needs to know about an
   encoding. FastCGI, for example, stores a length of up to 127 in one byte and a longer one in
   four, so a name of 9 and a value of 200 take 1 + 4 + 9 + 200 = 214 bytes. In a set compiled with
   name_nul the name length already holds the NUL, so the callback must not add it a second time. */
typedef size_t (*trv_http_upstream_pair_len_pt)(size_t name, size_t value);

/*
 * Compiles a level's parameter lines plus the module's defaults (appended
 * with skip_empty unless configured under the same name); name_nul makes
 * every name code carry a NUL after the name (SCGI).
 */
trv_int_t trv_http_upstream_init_params(trv_conf_t *cf, trv_array_t *source,
                                        trv_http_upstream_params_t *params,
                                        trv_keyval_t *defaults,
                                        trv_uint_t name_nul,
                                        const char *hash_name);

/* Takes the request alone, while the shared parsers also need the module and the hook for the
   other step. Each module therefore wraps both parsers in functions of this type and hands the
   wrapper of one to the other. */
typedef trv_int_t (*trv_http_upstream_process_pt)(trv_http_request_t *r);

/*
 * The bytes of the parameters and, when passed, the client's header lines
 * (returned in headers, else null), each pair measured by pair_len; a header
 * name counts name_nul bytes more.
 */
trv_int_t trv_http_upstream_params_measure(
    trv_http_request_t *r, trv_http_upstream_params_t *params,
    trv_flag_t pass_headers, trv_http_upstream_pair_len_pt pair_len,
    trv_uint_t name_nul, size_t *len, trv_array_t **headers);

/* the bytes the parameters need, each kept pair measured by pair_len */
size_t trv_http_upstream_params_len(trv_http_request_t *r,
                                    trv_http_upstream_params_t *params,
                                    trv_http_upstream_pair_len_pt pair_len);

/*
 * The client header lines to pass: those whose name no HTTP_ parameter
 * covers, with later lines of the same name joined into the first.
 */
trv_int_t trv_http_upstream_params_headers(trv_http_request_t *r,
                                           trv_http_upstream_params_t *params,
                                           trv_array_t **headers);
/* Writes the prefixed name at p and returns the position after it. There is no end argument, so
   the caller must already have reserved name_len bytes from the measuring pass. In the CGI form of
   a name, User-Agent becomes HTTP_USER_AGENT, which is as long as "HTTP_" and the original name
   together. */
u_char *trv_http_upstream_param_header_name(u_char *p, trv_table_elt_t *h);
/* Writes the value, with those of later lines of the same name, and returns the position after it.
   It is apart from the name so that a module can put its own bytes between the two, such as a
   length or a NUL. As with the name there is no bound: value_len bytes must be free at p. */
u_char *trv_http_upstream_param_header_value(u_char *p, trv_table_elt_t *h);

/* Sets both engines to the start of their programs, so it comes before the first
   trv_http_upstream_params_next, and writing the parameters again takes a new call. The params
   passed here must be the very set that was measured for this request: the plain set and the one
   for cacheable requests can differ in length, and pos to end was sized for one of them. */
void trv_http_upstream_params_writer_init(trv_http_upstream_params_writer_t *w,
                                          trv_http_request_t *r,
                                          trv_http_upstream_params_t *params,
                                          u_char *pos, u_char *end);
/* TRV_OK with the next pair's lengths, TRV_DONE after the last pair */
trv_int_t trv_http_upstream_params_next(trv_http_upstream_params_writer_t *w,
                                        size_t *name, size_t *value);
/* Writes the name of the pair that trv_http_upstream_params_next has just reported. The engines
   move forward through their codes, so the order for a pair is next, name, value, each called
   once; leaving one out puts the walk out of step. The new output position is kept in the writer,
   and what is returned is a status, to be checked before going on. */
trv_int_t trv_http_upstream_params_name(trv_http_upstream_params_writer_t *w);
/* Completes the pair, after which trv_http_upstream_params_next may be asked for another until it
   answers TRV_DONE. A module that needs bytes between name and value, as uwsgi does with its value
   size, has to place them at the writer's output position before this call and move that position
   on. */
trv_int_t trv_http_upstream_params_value(trv_http_upstream_params_writer_t *w);

/* configuration shared by the three modules */
typedef struct {
    /* Reached by its offset in this struct from the `_cache_path` entry of the cache macro. A
       module that uses the macro must therefore have this record as its main configuration, or at
       the very start of a larger one. The array is held by value, so it has to be initialised
       along with the record. */
    trv_array_t caches; /* the zones of the module's *_cache_path */
} trv_http_upstream_cgi_main_conf_t;

/* Returns the record as void *, the form in which a module's main configuration hook hands it
   over, so a module with nothing to add can use the function as it is. It has to run before the
   directives are read, since `_cache_path` stores into the record. */
void *trv_http_upstream_cgi_create_main_conf(trv_conf_t *cf);
/*
 * A level without parameter lines takes the parent's sets; the set for
 * cacheable requests is compiled only where caching is on.
 */
trv_int_t trv_http_upstream_cgi_merge_params(
    trv_conf_t *cf, trv_http_upstream_conf_t *conf,
    trv_http_upstream_params_t *params,
    trv_http_upstream_params_t *params_cache, trv_array_t **source,
    trv_http_upstream_params_t *prev_params,
    trv_http_upstream_params_t *prev_params_cache, trv_array_t *prev_source,
    trv_uint_t name_nul, const char *hash_name);
/* Prepares the shared record inside a module's own location record, which the caller has
   allocated. It belongs before the directives of a level are read:
   trv_http_upstream_cgi_merge_conf later has to tell a setting that was configured from one that
   was not, and can do so only by the marks left here. A field added to the shared settings needs
   its mark here and its default in the merge. */
void trv_http_upstream_cgi_create_conf(trv_http_upstream_conf_t *conf);
/* key: the level's `*_cache_key`, merged here from prev_key */
char *trv_http_upstream_cgi_merge_conf(
    trv_conf_t *cf, trv_http_upstream_conf_t *conf,
    trv_http_upstream_conf_t *prev, trv_http_complex_value_t **key,
    trv_http_complex_value_t *prev_key, const char *prefix,
    trv_path_init_t *temp_path, trv_str_t *hide_headers);
/*
 * An if block without a pass of its own takes the enclosing one (1 is
 * returned then); a limit_except block with an address gets the handler.
 */
trv_uint_t trv_http_upstream_cgi_inherit_pass(
    trv_conf_t *cf, trv_http_upstream_conf_t *conf,
    trv_http_upstream_conf_t *prev, trv_array_t **lengths, trv_array_t **values,
    trv_array_t *prev_lengths, trv_array_t *prev_values,
    trv_http_handler_pt handler);
/* Handler of the `_store` entry, which passes offset 0 and no extra data. It thus gets the
   location record as a whole and finds the fields it sets by itself, which works only while
   trv_http_upstream_conf_t is at the front of that record. */
char *trv_http_upstream_store_slot(trv_conf_t *cf, trv_command_t *cmd,
                                   void *conf);
/* Takes the address of a pass directive. An address without variables can be settled now and kept
   in conf; one with variables is compiled into the programs returned through lengths and values,
   to be evaluated for each request and given to trv_http_upstream_cgi_resolve. The same two
   pointers are what trv_http_upstream_cgi_inherit_pass hands down to an if block, so an address is
   described by conf and both programs together, and copying one part alone would mix two
   addresses. */
char *trv_http_upstream_cgi_pass(trv_conf_t *cf, trv_str_t *url,
                                 trv_http_upstream_conf_t *conf,
                                 trv_array_t **lengths, trv_array_t **values,
                                 trv_http_handler_pt handler,
                                 trv_uint_t auto_redirect_variables);

/* the TLS client settings of a backend module beyond the shared record */
typedef struct {
    trv_uint_t ssl;
    trv_http_upstream_ssl_settings_t settings;
} trv_http_upstream_ssl_conf_t;

/* Takes two records because the TLS settings are split between them: part is in the shared
   upstream record, the rest in the module's ssl record. A module with TLS calls this in addition
   to trv_http_upstream_cgi_create_conf, before its directives are read. */
void trv_http_upstream_ssl_create_conf(trv_http_upstream_conf_t *conf,
                                       trv_http_upstream_ssl_conf_t *ssl);

/* run time */
trv_int_t trv_http_upstream_cgi_create(trv_http_request_t *r,
                                       trv_http_upstream_conf_t *conf,
                                       trv_module_t *module);
/* the `create_key` hook's work: the evaluated key joins the entry's keys */
trv_int_t trv_http_upstream_cgi_create_key(trv_http_request_t *r,
                                           trv_http_complex_value_t *key);
/* Turns the address evaluated for this request into the one to connect to, for a pass directive
   with variables. It is given no configuration record, so the result is kept with the request, and
   trv_http_upstream_cgi_create has to run first to give the request its upstream. A failure means
   there is no address, and the handler must not go on to read the body. */
trv_int_t trv_http_upstream_cgi_resolve(trv_http_request_t *r, trv_str_t *url);
/* The handler's last step, once the upstream and its address are set. stream_chunked says whether
   the module can begin to send a body of unknown length. SCGI, for example, puts CONTENT_LENGTH
   ahead of the body, so a chunked body has to be read to its end first even with request buffering
   off, while FastCGI frames the body in records and can send it as it comes. */
trv_int_t trv_http_upstream_cgi_read_body(trv_http_request_t *r,
                                          trv_http_upstream_conf_t *conf,
                                          trv_uint_t stream_chunked);
/* Links the client's body behind cl, which holds the encoded parameters, so that the backend reads
   the parameters first. cl has to be the last link of that part, or what follows it would be cut
   off. With pass_body 0 the request consists of the parameters alone. It relies on the body
   buffers, so it belongs after trv_http_upstream_cgi_read_body. */
trv_int_t trv_http_upstream_cgi_chain_body(trv_http_request_t *r,
                                           trv_chain_t *cl,
                                           trv_uint_t pass_body);
/* Settles the response code once the header is complete, not line by line, because the deciding
   line may come last. By the CGI rules "Status: 404 Not Found" gives 404, a "Location" without a
   status gives 302, and a header with neither gives 200. The status text comes from the backend
   and may be malformed, so the result has to be checked. */
trv_int_t trv_http_upstream_cgi_status(trv_http_request_t *r,
                                       trv_http_upstream_t *u);
/*
 * The optional status line, then the header lines; the module's request
 * context is the status line's parser state.  Each takes the module's own
 * hook for the other step: the header of an interim answer (1xx but 101)
 * is dropped and the status line is looked for again.
 */
trv_int_t trv_http_upstream_cgi_status_line(
    trv_http_request_t *r, trv_module_t *module,
    trv_http_upstream_process_pt process_header);
/* Here status_line is the way back. When a 103 header ends, parsing starts over through that hook,
   so a 103 followed by a 200 leaves the lines of the 200 alone. A 101 is not dropped, since it is
   itself the final answer: after it the connection changes protocol. Data may end in the middle of
   a line, so progress has to be kept with the request, where the next call picks it up. */
trv_int_t trv_http_upstream_cgi_process_header(
    trv_http_request_t *r, trv_module_t *module,
    trv_http_upstream_process_pt status_line);
/* an interim answer, whose header is dropped: the final one follows */
trv_uint_t trv_http_upstream_interim(trv_http_upstream_t *u);
/* TRV_OK when the client asked for the switch that a 101 makes */
trv_int_t trv_http_upstream_switch_asked(trv_http_request_t *r);
/* Hands out the line that the header parser has just finished. The parser's state in r describes
   one line at a time, so this has to be called before the next line is parsed. The lowercase name
   is there for lookups: "Content-Type" and "content-type" have to find the same entry. When the
   call fails, the three outputs must not be used. */
trv_int_t trv_http_upstream_copy_parsed_line(trv_http_request_t *r,
                                             trv_str_t *name, trv_str_t *value,
                                             u_char **lowcase);
/* Has the untyped argument of an input filter hook, so the compiler cannot check what is passed.
   The data registered with the hook must be the object this function expects. It runs after the
   response header is parsed and before the first body bytes are handled, since how much body to
   expect depends on that header. */
trv_int_t trv_http_upstream_cgi_input_filter_init(void *data);
/* Makes the request ready to parse an answer from its first byte, as when another server is tried.
   If the first answer got as far as its header lines, the hook in force is the header parser, and
   it would take the new "HTTP/1.1 200 OK" for a header line. The half-used state in the module's
   context would also carry over, so both have to go back to the status line. */
void trv_http_upstream_cgi_reinit(trv_http_request_t *r, trv_module_t *module,
                                  trv_http_upstream_process_pt status_line);
/* Has the form of a request hook without a result, for the steps in which a module has no work of
   its own. Filling the slot spares the code that calls the hook a test for null. */
void trv_http_upstream_cgi_nothing(trv_http_request_t *r);
void trv_http_upstream_cgi_finalize(trv_http_request_t *r, trv_int_t rc);
}

extern "C" {
/* the keywords of *_next_upstream (no http_502, no http_504) */
extern trv_conf_bitmask_t trv_http_upstream_cgi_next_upstream_masks[];
/* HTTP_HOST from the request's host and port */
extern trv_keyval_t trv_http_upstream_cgi_headers[];
/* the same with a cache: no conditions or ranges of the client's */
extern trv_keyval_t trv_http_upstream_cgi_cache_headers[];
/* "Status" first: a module that passes it on starts one further */
extern trv_str_t trv_http_upstream_cgi_hide_headers[];
}

/* the response cache directives of a CGI-family module */
#define TRV_HTTP_UPSTREAM_CGI_CACHE_COMMANDS(prefix, module, masks,            \
                                             key_offset)                       \
    {trv_string(prefix "_cache"),                                              \
     TRV_UPC_HSL | TRV_CONF_TAKE1,                                             \
     trv_http_upstream_cache_set_slot,                                         \
     TRV_HTTP_LOC_CONF_OFFSET,                                                 \
     0,                                                                        \
     &module},                                                                 \
        {trv_string(prefix "_cache_key"),                                      \
         TRV_UPC_HSL | TRV_CONF_TAKE1,                                         \
         trv_http_set_complex_value_slot,                                      \
         TRV_HTTP_LOC_CONF_OFFSET,                                             \
         key_offset,                                                           \
         NULL},                                                                \
        {trv_string(prefix "_cache_path"),                                     \
         TRV_HTTP_MAIN_CONF | TRV_CONF_2MORE,                                  \
         trv_http_file_cache_set_slot,                                         \
         TRV_HTTP_MAIN_CONF_OFFSET,                                            \
         offsetof(trv_http_upstream_cgi_main_conf_t, caches),                  \
         &module},                                                             \
        {trv_string(prefix "_cache_bypass"),                                   \
         TRV_UPC_HSL | TRV_CONF_1MORE,                                         \
         trv_http_set_predicate_slot,                                          \
         TRV_HTTP_LOC_CONF_OFFSET,                                             \
         TRV_UPC(cache_bypass),                                                \
         NULL},                                                                \
        {trv_string(prefix "_no_cache"),                                       \
         TRV_UPC_HSL | TRV_CONF_1MORE,                                         \
         trv_http_set_predicate_slot,                                          \
         TRV_HTTP_LOC_CONF_OFFSET,                                             \
         TRV_UPC(no_cache),                                                    \
         NULL},                                                                \
        {trv_string(prefix "_cache_valid"),                                    \
         TRV_UPC_HSL | TRV_CONF_1MORE,                                         \
         trv_http_file_cache_valid_set_slot,                                   \
         TRV_HTTP_LOC_CONF_OFFSET,                                             \
         TRV_UPC(cache_valid),                                                 \
         NULL},                                                                \
        {trv_string(prefix "_cache_min_uses"),                                 \
         TRV_UPC_HSL | TRV_CONF_TAKE1,                                         \
         trv_conf_set_num_slot,                                                \
         TRV_HTTP_LOC_CONF_OFFSET,                                             \
         TRV_UPC(cache_min_uses),                                              \
         NULL},                                                                \
        {trv_string(prefix "_cache_max_range_offset"),                         \
         TRV_UPC_HSL | TRV_CONF_TAKE1,                                         \
         trv_conf_set_off_slot,                                                \
         TRV_HTTP_LOC_CONF_OFFSET,                                             \
         TRV_UPC(cache_max_range_offset),                                      \
         NULL},                                                                \
        {trv_string(prefix "_cache_use_stale"),                                \
         TRV_UPC_HSL | TRV_CONF_1MORE,                                         \
         trv_conf_set_bitmask_slot,                                            \
         TRV_HTTP_LOC_CONF_OFFSET,                                             \
         TRV_UPC(cache_use_stale),                                             \
         &masks},                                                              \
        {trv_string(prefix "_cache_methods"),                                  \
         TRV_UPC_HSL | TRV_CONF_1MORE,                                         \
         trv_conf_set_bitmask_slot,                                            \
         TRV_HTTP_LOC_CONF_OFFSET,                                             \
         TRV_UPC(cache_methods),                                               \
         &trv_http_upstream_cache_method_mask},                                \
        {trv_string(prefix "_cache_lock"),                                     \
         TRV_UPC_HSL | TRV_CONF_FLAG,                                          \
         trv_conf_set_flag_slot,                                               \
         TRV_HTTP_LOC_CONF_OFFSET,                                             \
         TRV_UPC(cache_lock),                                                  \
         NULL},                                                                \
        {trv_string(prefix "_cache_lock_timeout"),                             \
         TRV_UPC_HSL | TRV_CONF_TAKE1,                                         \
         trv_conf_set_msec_slot,                                               \
         TRV_HTTP_LOC_CONF_OFFSET,                                             \
         TRV_UPC(cache_lock_timeout),                                          \
         NULL},                                                                \
        {trv_string(prefix "_cache_lock_age"),                                 \
         TRV_UPC_HSL | TRV_CONF_TAKE1,                                         \
         trv_conf_set_msec_slot,                                               \
         TRV_HTTP_LOC_CONF_OFFSET,                                             \
         TRV_UPC(cache_lock_age),                                              \
         NULL},                                                                \
        {trv_string(prefix "_cache_revalidate"),                               \
         TRV_UPC_HSL | TRV_CONF_FLAG,                                          \
         trv_conf_set_flag_slot,                                               \
         TRV_HTTP_LOC_CONF_OFFSET,                                             \
         TRV_UPC(cache_revalidate),                                            \
         NULL},                                                                \
    {                                                                          \
        trv_string(prefix "_cache_background_update"),                         \
            TRV_UPC_HSL | TRV_CONF_FLAG, trv_conf_set_flag_slot,               \
            TRV_HTTP_LOC_CONF_OFFSET, TRV_UPC(cache_background_update), NULL   \
    }

/* the directives every CGI-family module has, under its prefix */
#define TRV_UPC(f) offsetof(trv_http_upstream_conf_t, f)
/* Main, server and location level; no further flag is included, so a directive declared with this
   mask alone is not accepted in other kinds of block. `_cache_path` in the cache macro does
   without it and takes the main level only, because its zones belong to the main record. The cache
   macro may use this name and TRV_UPC although it stands above them: macro bodies are expanded
   where they are used, not where they are defined. */
#define TRV_UPC_HSL (TRV_HTTP_MAIN_CONF | TRV_HTTP_SRV_CONF | TRV_HTTP_LOC_CONF)

/* TRV_UPC offsets count from the start of trv_http_upstream_conf_t but are applied to the module's
   location record, so the shared record must be its first member; otherwise the setters would
   write into other fields. params_offset, like key_offset in the cache macro, counts from the
   module's record, where that field lives. prefix must be a string literal, since it is joined at
   compile time: "scgi" and "_store" make "scgi_store". masks is the array itself, as its address
   is taken here. The last entry has no comma, so the module writes one before its own entries. */
#define TRV_HTTP_UPSTREAM_CGI_COMMANDS(prefix, masks, params_offset)           \
    {trv_string(prefix "_store"),                                              \
     TRV_UPC_HSL | TRV_CONF_TAKE1,                                             \
     trv_http_upstream_store_slot,                                             \
     TRV_HTTP_LOC_CONF_OFFSET,                                                 \
     0,                                                                        \
     NULL},                                                                    \
        {trv_string(prefix "_store_access"),                                   \
         TRV_UPC_HSL | TRV_CONF_TAKE123,                                       \
         trv_conf_set_access_slot,                                             \
         TRV_HTTP_LOC_CONF_OFFSET,                                             \
         TRV_UPC(store_access),                                                \
         NULL},                                                                \
        {trv_string(prefix "_buffering"),                                      \
         TRV_UPC_HSL | TRV_CONF_FLAG,                                          \
         trv_conf_set_flag_slot,                                               \
         TRV_HTTP_LOC_CONF_OFFSET,                                             \
         TRV_UPC(buffering),                                                   \
         NULL},                                                                \
        {trv_string(prefix "_request_buffering"),                              \
         TRV_UPC_HSL | TRV_CONF_FLAG,                                          \
         trv_conf_set_flag_slot,                                               \
         TRV_HTTP_LOC_CONF_OFFSET,                                             \
         TRV_UPC(request_buffering),                                           \
         NULL},                                                                \
        {trv_string(prefix "_ignore_client_abort"),                            \
         TRV_UPC_HSL | TRV_CONF_FLAG,                                          \
         trv_conf_set_flag_slot,                                               \
         TRV_HTTP_LOC_CONF_OFFSET,                                             \
         TRV_UPC(ignore_client_abort),                                         \
         NULL},                                                                \
        {trv_string(prefix "_bind"),                                           \
         TRV_UPC_HSL | TRV_CONF_TAKE12,                                        \
         trv_http_upstream_bind_set_slot,                                      \
         TRV_HTTP_LOC_CONF_OFFSET,                                             \
         TRV_UPC(local),                                                       \
         NULL},                                                                \
        {trv_string(prefix "_socket_keepalive"),                               \
         TRV_UPC_HSL | TRV_CONF_FLAG,                                          \
         trv_conf_set_flag_slot,                                               \
         TRV_HTTP_LOC_CONF_OFFSET,                                             \
         TRV_UPC(socket_keepalive),                                            \
         NULL},                                                                \
        {trv_string(prefix "_socket_rcvbuf"),                                  \
         TRV_UPC_HSL | TRV_CONF_TAKE1,                                         \
         trv_conf_set_size_slot,                                               \
         TRV_HTTP_LOC_CONF_OFFSET,                                             \
         TRV_UPC(socket_rcvbuf),                                               \
         NULL},                                                                \
        {trv_string(prefix "_socket_sndbuf"),                                  \
         TRV_UPC_HSL | TRV_CONF_TAKE1,                                         \
         trv_conf_set_size_slot,                                               \
         TRV_HTTP_LOC_CONF_OFFSET,                                             \
         TRV_UPC(socket_sndbuf),                                               \
         NULL},                                                                \
        {trv_string(prefix "_connect_timeout"),                                \
         TRV_UPC_HSL | TRV_CONF_TAKE1,                                         \
         trv_conf_set_msec_slot,                                               \
         TRV_HTTP_LOC_CONF_OFFSET,                                             \
         TRV_UPC(connect_timeout),                                             \
         NULL},                                                                \
        {trv_string(prefix "_send_timeout"),                                   \
         TRV_UPC_HSL | TRV_CONF_TAKE1,                                         \
         trv_conf_set_msec_slot,                                               \
         TRV_HTTP_LOC_CONF_OFFSET,                                             \
         TRV_UPC(send_timeout),                                                \
         NULL},                                                                \
        {trv_string(prefix "_read_timeout"),                                   \
         TRV_UPC_HSL | TRV_CONF_TAKE1,                                         \
         trv_conf_set_msec_slot,                                               \
         TRV_HTTP_LOC_CONF_OFFSET,                                             \
         TRV_UPC(read_timeout),                                                \
         NULL},                                                                \
        {trv_string(prefix "_buffer_size"),                                    \
         TRV_UPC_HSL | TRV_CONF_TAKE1,                                         \
         trv_conf_set_size_slot,                                               \
         TRV_HTTP_LOC_CONF_OFFSET,                                             \
         TRV_UPC(buffer_size),                                                 \
         NULL},                                                                \
        {trv_string(prefix "_buffers"),                                        \
         TRV_UPC_HSL | TRV_CONF_TAKE2,                                         \
         trv_conf_set_bufs_slot,                                               \
         TRV_HTTP_LOC_CONF_OFFSET,                                             \
         TRV_UPC(bufs),                                                        \
         NULL},                                                                \
        {trv_string(prefix "_busy_buffers_size"),                              \
         TRV_UPC_HSL | TRV_CONF_TAKE1,                                         \
         trv_conf_set_size_slot,                                               \
         TRV_HTTP_LOC_CONF_OFFSET,                                             \
         TRV_UPC(busy_buffers_size_conf),                                      \
         NULL},                                                                \
        {trv_string(prefix "_force_ranges"),                                   \
         TRV_UPC_HSL | TRV_CONF_FLAG,                                          \
         trv_conf_set_flag_slot,                                               \
         TRV_HTTP_LOC_CONF_OFFSET,                                             \
         TRV_UPC(force_ranges),                                                \
         NULL},                                                                \
        {trv_string(prefix "_limit_rate"),                                     \
         TRV_UPC_HSL | TRV_CONF_TAKE1,                                         \
         trv_http_set_complex_value_size_slot,                                 \
         TRV_HTTP_LOC_CONF_OFFSET,                                             \
         TRV_UPC(limit_rate),                                                  \
         NULL},                                                                \
        {trv_string(prefix "_temp_path"),                                      \
         TRV_UPC_HSL | TRV_CONF_TAKE1234,                                      \
         trv_conf_set_path_slot,                                               \
         TRV_HTTP_LOC_CONF_OFFSET,                                             \
         TRV_UPC(temp_path),                                                   \
         NULL},                                                                \
        {trv_string(prefix "_max_temp_file_size"),                             \
         TRV_UPC_HSL | TRV_CONF_TAKE1,                                         \
         trv_conf_set_size_slot,                                               \
         TRV_HTTP_LOC_CONF_OFFSET,                                             \
         TRV_UPC(max_temp_file_size_conf),                                     \
         NULL},                                                                \
        {trv_string(prefix "_temp_file_write_size"),                           \
         TRV_UPC_HSL | TRV_CONF_TAKE1,                                         \
         trv_conf_set_size_slot,                                               \
         TRV_HTTP_LOC_CONF_OFFSET,                                             \
         TRV_UPC(temp_file_write_size_conf),                                   \
         NULL},                                                                \
        {trv_string(prefix "_next_upstream"),                                  \
         TRV_UPC_HSL | TRV_CONF_1MORE,                                         \
         trv_conf_set_bitmask_slot,                                            \
         TRV_HTTP_LOC_CONF_OFFSET,                                             \
         TRV_UPC(next_upstream),                                               \
         &masks},                                                              \
        {trv_string(prefix "_next_upstream_tries"),                            \
         TRV_UPC_HSL | TRV_CONF_TAKE1,                                         \
         trv_conf_set_num_slot,                                                \
         TRV_HTTP_LOC_CONF_OFFSET,                                             \
         TRV_UPC(next_upstream_tries),                                         \
         NULL},                                                                \
        {trv_string(prefix "_next_upstream_timeout"),                          \
         TRV_UPC_HSL | TRV_CONF_TAKE1,                                         \
         trv_conf_set_msec_slot,                                               \
         TRV_HTTP_LOC_CONF_OFFSET,                                             \
         TRV_UPC(next_upstream_timeout),                                       \
         NULL},                                                                \
        {trv_string(prefix "_param"),                                          \
         TRV_UPC_HSL | TRV_CONF_TAKE23,                                        \
         trv_http_upstream_param_set_slot,                                     \
         TRV_HTTP_LOC_CONF_OFFSET,                                             \
         params_offset,                                                        \
         NULL},                                                                \
        {trv_string(prefix "_pass_header"),                                    \
         TRV_UPC_HSL | TRV_CONF_TAKE1,                                         \
         trv_conf_set_str_array_slot,                                          \
         TRV_HTTP_LOC_CONF_OFFSET,                                             \
         TRV_UPC(pass_headers),                                                \
         NULL},                                                                \
        {trv_string(prefix "_hide_header"),                                    \
         TRV_UPC_HSL | TRV_CONF_TAKE1,                                         \
         trv_conf_set_str_array_slot,                                          \
         TRV_HTTP_LOC_CONF_OFFSET,                                             \
         TRV_UPC(hide_headers),                                                \
         NULL},                                                                \
        {trv_string(prefix "_ignore_headers"),                                 \
         TRV_UPC_HSL | TRV_CONF_1MORE,                                         \
         trv_conf_set_bitmask_slot,                                            \
         TRV_HTTP_LOC_CONF_OFFSET,                                             \
         TRV_UPC(ignore_headers),                                              \
         &trv_http_upstream_ignore_headers_masks},                             \
        {trv_string(prefix "_pass_request_headers"),                           \
         TRV_UPC_HSL | TRV_CONF_FLAG,                                          \
         trv_conf_set_flag_slot,                                               \
         TRV_HTTP_LOC_CONF_OFFSET,                                             \
         TRV_UPC(pass_request_headers),                                        \
         NULL},                                                                \
        {trv_string(prefix "_pass_request_body"),                              \
         TRV_UPC_HSL | TRV_CONF_FLAG,                                          \
         trv_conf_set_flag_slot,                                               \
         TRV_HTTP_LOC_CONF_OFFSET,                                             \
         TRV_UPC(pass_request_body),                                           \
         NULL},                                                                \
    {                                                                          \
        trv_string(prefix "_intercept_errors"), TRV_UPC_HSL | TRV_CONF_FLAG,   \
            trv_conf_set_flag_slot, TRV_HTTP_LOC_CONF_OFFSET,                  \
            TRV_UPC(intercept_errors), NULL                                    \
    }

#endif
