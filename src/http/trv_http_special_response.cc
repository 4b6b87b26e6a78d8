/*
 * Turns a status code into a complete response. The handler first settles what happens to the
 * connection, then looks for a configured target for the status, and failing that sends a refresh
 * page or a built-in one. A configured target either hands the request on to another location or
 * becomes a Location header with a small page. The directive parser at the end fills the table
 * that the handler searches, and a wrapper for filters throws away a half-prepared response before
 * calling the handler. The steps communicate through the request: err_status carries the status to
 * answer with, and error_page stops a second lookup.
 */
#include "trv_config.h"
#include "trv_core.h"
#include "trv_http.h"
#include "trv_http_response.h"

/*
 * Error and redirect responses: the error_page configured for the status
 * (an internal, named-location or external redirect), or a built-in page
 * with a tail that names the server, padded for browsers that would show
 * their own page instead, or a refresh page for MSIE redirects.
 */

static u_char trv_http_error_full_tail[] =
    "<hr><center>vesk/5.2.1</center>" CRLF "</body>" CRLF "</html>" CRLF;

// Same text as the full tail, so the two server_tokens settings that select them give the same
// page ending. A change of version has to be made in both arrays.
static u_char trv_http_error_build_tail[] =
    "<hr><center>vesk/5.2.1</center>" CRLF "</body>" CRLF "</html>" CRLF;

static u_char trv_http_error_tail[] =
    "<hr><center>vesk</center>" CRLF "</body>" CRLF "</html>" CRLF;

// Six comments of 67 bytes each, line end included, make 402 bytes. Some browsers replace short
// error bodies with a page of their own; a 404 page of 100 bytes with the 45-byte tail grows from
// 145 to 547 bytes.
static u_char trv_http_msie_padding[] =
    "<!-- a padding to disable MSIE and Chrome friendly error page -->" CRLF
    "<!-- a padding to disable MSIE and Chrome friendly error page -->" CRLF
    "<!-- a padding to disable MSIE and Chrome friendly error page -->" CRLF
    "<!-- a padding to disable MSIE and Chrome friendly error page -->" CRLF
    "<!-- a padding to disable MSIE and Chrome friendly error page -->" CRLF
    "<!-- a padding to disable MSIE and Chrome friendly error page -->" CRLF;

static u_char trv_http_msie_refresh_head[] =
    "<html><head><meta http-equiv=\"Refresh\" content=\"0; URL=";

static u_char trv_http_msie_refresh_tail[] =
    "\"></head><body></body></html>" CRLF;

// The counts leave out the terminating zero byte, as do the sizeof expressions that compute
// Content-Length below. Editing one of these texts stops the build until its count is adjusted.
static_assert(sizeof(trv_http_error_full_tail) - 1 == 51, "51-byte tail");
static_assert(sizeof(trv_http_error_tail) - 1 == 45, "45-byte tail");
static_assert(sizeof(trv_http_msie_padding) - 1 == 402, "402-byte padding");
static_assert(sizeof(trv_http_msie_refresh_head) - 1 == 55, "55-byte head");
static_assert(sizeof(trv_http_msie_refresh_tail) - 1 == 31, "31-byte tail");

static char trv_http_error_301_page[] =
    "<html>" CRLF "<head><title>301 Moved Permanently</title></head>" CRLF
    "<body>" CRLF "<center><h1>301 Moved Permanently</h1></center>" CRLF;

static char trv_http_error_302_page[] =
    "<html>" CRLF "<head><title>302 Found</title></head>" CRLF "<body>" CRLF
    "<center><h1>302 Found</h1></center>" CRLF;

static char trv_http_error_303_page[] =
    "<html>" CRLF "<head><title>303 See Other</title></head>" CRLF "<body>" CRLF
    "<center><h1>303 See Other</h1></center>" CRLF;

static char trv_http_error_307_page[] =
    "<html>" CRLF "<head><title>307 Temporary Redirect</title></head>" CRLF
    "<body>" CRLF "<center><h1>307 Temporary Redirect</h1></center>" CRLF;

static char trv_http_error_308_page[] =
    "<html>" CRLF "<head><title>308 Permanent Redirect</title></head>" CRLF
    "<body>" CRLF "<center><h1>308 Permanent Redirect</h1></center>" CRLF;

static char trv_http_error_400_page[] =
    "<html>" CRLF "<head><title>400 Bad Request</title></head>" CRLF
    "<body>" CRLF "<center><h1>400 Bad Request</h1></center>" CRLF;

static char trv_http_error_401_page[] =
    "<html>" CRLF "<head><title>401 Unauthorized</title></head>" CRLF
    "<body>" CRLF "<center><h1>401 Unauthorized</h1></center>" CRLF;

static char trv_http_error_402_page[] =
    "<html>" CRLF "<head><title>402 Payment Required</title></head>" CRLF
    "<body>" CRLF "<center><h1>402 Payment Required</h1></center>" CRLF;

static char trv_http_error_403_page[] =
    "<html>" CRLF "<head><title>403 Forbidden</title></head>" CRLF "<body>" CRLF
    "<center><h1>403 Forbidden</h1></center>" CRLF;

static char trv_http_error_404_page[] =
    "<html>" CRLF "<head><title>404 Not Found</title></head>" CRLF "<body>" CRLF
    "<center><h1>404 Not Found</h1></center>" CRLF;

static char trv_http_error_405_page[] =
    "<html>" CRLF "<head><title>405 Method Not Allowed</title></head>" CRLF
    "<body>" CRLF "<center><h1>405 Method Not Allowed</h1></center>" CRLF;

static char trv_http_error_406_page[] =
    "<html>" CRLF "<head><title>406 Not Acceptable</title></head>" CRLF
    "<body>" CRLF "<center><h1>406 Not Acceptable</h1></center>" CRLF;

static char trv_http_error_407_page[] =
    "<html>" CRLF
    "<head><title>407 Proxy Authentication Required</title></head>" CRLF
    "<body>" CRLF
    "<center><h1>407 Proxy Authentication Required</h1></center>" CRLF;

static char trv_http_error_408_page[] =
    "<html>" CRLF "<head><title>408 Request Timeout</title></head>" CRLF
    "<body>" CRLF "<center><h1>408 Request Timeout</h1></center>" CRLF;

static char trv_http_error_409_page[] =
    "<html>" CRLF "<head><title>409 Conflict</title></head>" CRLF "<body>" CRLF
    "<center><h1>409 Conflict</h1></center>" CRLF;

static char trv_http_error_410_page[] =
    "<html>" CRLF "<head><title>410 Gone</title></head>" CRLF "<body>" CRLF
    "<center><h1>410 Gone</h1></center>" CRLF;

static char trv_http_error_411_page[] =
    "<html>" CRLF "<head><title>411 Length Required</title></head>" CRLF
    "<body>" CRLF "<center><h1>411 Length Required</h1></center>" CRLF;

static char trv_http_error_412_page[] =
    "<html>" CRLF "<head><title>412 Precondition Failed</title></head>" CRLF
    "<body>" CRLF "<center><h1>412 Precondition Failed</h1></center>" CRLF;

static char trv_http_error_413_page[] =
    "<html>" CRLF "<head><title>413 Content Too Large</title></head>" CRLF
    "<body>" CRLF "<center><h1>413 Content Too Large</h1></center>" CRLF;

static char trv_http_error_414_page[] =
    "<html>" CRLF "<head><title>414 URI Too Long</title></head>" CRLF
    "<body>" CRLF "<center><h1>414 URI Too Long</h1></center>" CRLF;

static char trv_http_error_415_page[] =
    "<html>" CRLF "<head><title>415 Unsupported Media Type</title></head>" CRLF
    "<body>" CRLF "<center><h1>415 Unsupported Media Type</h1></center>" CRLF;

static char trv_http_error_416_page[] =
    "<html>" CRLF "<head><title>416 Range Not Satisfiable</title></head>" CRLF
    "<body>" CRLF "<center><h1>416 Range Not Satisfiable</h1></center>" CRLF;

static char trv_http_error_421_page[] =
    "<html>" CRLF "<head><title>421 Misdirected Request</title></head>" CRLF
    "<body>" CRLF "<center><h1>421 Misdirected Request</h1></center>" CRLF;

static char trv_http_error_429_page[] =
    "<html>" CRLF "<head><title>429 Too Many Requests</title></head>" CRLF
    "<body>" CRLF "<center><h1>429 Too Many Requests</h1></center>" CRLF;

// The pages for 494 to 497 say 400 in title and heading, because these codes are internal and the
// handler answers them as 400. The extra line in the body is what tells the cases apart.
static char trv_http_error_494_page[] =
    "<html>" CRLF
    "<head><title>400 Request Header Or Cookie Too Large</title></head>" CRLF
    "<body>" CRLF "<center><h1>400 Bad Request</h1></center>" CRLF
    "<center>Request Header Or Cookie Too Large</center>" CRLF;

static char trv_http_error_495_page[] =
    "<html>" CRLF
    "<head><title>400 The SSL certificate error</title></head>" CRLF
    "<body>" CRLF "<center><h1>400 Bad Request</h1></center>" CRLF
    "<center>The SSL certificate error</center>" CRLF;

static char trv_http_error_496_page[] =
    "<html>" CRLF
    "<head><title>400 No required SSL certificate was sent</title></head>" CRLF
    "<body>" CRLF "<center><h1>400 Bad Request</h1></center>" CRLF
    "<center>No required SSL certificate was sent</center>" CRLF;

static char trv_http_error_497_page[] =
    "<html>" CRLF "<head><title>400 The plain HTTP request was sent to HTTPS "
    "port</title></head>" CRLF "<body>" CRLF
    "<center><h1>400 Bad Request</h1></center>" CRLF
    "<center>The plain HTTP request was sent to HTTPS port</center>" CRLF;

static char trv_http_error_500_page[] =
    "<html>" CRLF "<head><title>500 Internal Server Error</title></head>" CRLF
    "<body>" CRLF "<center><h1>500 Internal Server Error</h1></center>" CRLF;

static char trv_http_error_501_page[] =
    "<html>" CRLF "<head><title>501 Not Implemented</title></head>" CRLF
    "<body>" CRLF "<center><h1>501 Not Implemented</h1></center>" CRLF;

static char trv_http_error_502_page[] =
    "<html>" CRLF "<head><title>502 Bad Gateway</title></head>" CRLF
    "<body>" CRLF "<center><h1>502 Bad Gateway</h1></center>" CRLF;

static char trv_http_error_503_page[] =
    "<html>" CRLF
    "<head><title>503 Service Temporarily Unavailable</title></head>" CRLF
    "<body>" CRLF
    "<center><h1>503 Service Temporarily Unavailable</h1></center>" CRLF;

static char trv_http_error_504_page[] =
    "<html>" CRLF "<head><title>504 Gateway Time-out</title></head>" CRLF
    "<body>" CRLF "<center><h1>504 Gateway Time-out</h1></center>" CRLF;

static char trv_http_error_505_page[] =
    "<html>" CRLF
    "<head><title>505 HTTP Version Not Supported</title></head>" CRLF
    "<body>" CRLF
    "<center><h1>505 HTTP Version Not Supported</h1></center>" CRLF;

static char trv_http_error_507_page[] =
    "<html>" CRLF "<head><title>507 Insufficient Storage</title></head>" CRLF
    "<body>" CRLF "<center><h1>507 Insufficient Storage</h1></center>" CRLF;

// Indexed by trv_http_error_page_index. Three runs of statuses lie back to back: 301 to 308 in
// slots 1 to 8, 400 to 429 in slots 9 to 38, and 494 to 507 in slots 39 to 52. Within a run the
// slot is found by subtraction, so a status without a page still needs its null entry; leaving one
// out would shift the pages after it. 498 shares the 404 page.
static trv_str_t trv_http_error_pages[] = {
    trv_null_string, /* 0: no page */
    trv_string(trv_http_error_301_page),
    trv_string(trv_http_error_302_page),
    trv_string(trv_http_error_303_page),
    trv_null_string, /* 304 */
    trv_null_string, /* 305 */
    trv_null_string, /* 306 */
    trv_string(trv_http_error_307_page),
    trv_string(trv_http_error_308_page),
    trv_string(trv_http_error_400_page),
    trv_string(trv_http_error_401_page),
    trv_string(trv_http_error_402_page),
    trv_string(trv_http_error_403_page),
    trv_string(trv_http_error_404_page),
    trv_string(trv_http_error_405_page),
    trv_string(trv_http_error_406_page),
    trv_string(trv_http_error_407_page),
    trv_string(trv_http_error_408_page),
    trv_string(trv_http_error_409_page),
    trv_string(trv_http_error_410_page),
    trv_string(trv_http_error_411_page),
    trv_string(trv_http_error_412_page),
    trv_string(trv_http_error_413_page),
    trv_string(trv_http_error_414_page),
    trv_string(trv_http_error_415_page),
    trv_string(trv_http_error_416_page),
    trv_null_string, /* 417 */
    trv_null_string, /* 418 */
    trv_null_string, /* 419 */
    trv_null_string, /* 420 */
    trv_string(trv_http_error_421_page),
    trv_null_string, /* 422 */
    trv_null_string, /* 423 */
    trv_null_string, /* 424 */
    trv_null_string, /* 425 */
    trv_null_string, /* 426 */
    trv_null_string, /* 427 */
    trv_null_string, /* 428 */
    trv_string(trv_http_error_429_page),
    trv_string(trv_http_error_494_page),
    trv_string(trv_http_error_495_page),
    trv_string(trv_http_error_496_page),
    trv_string(trv_http_error_497_page),
    trv_string(trv_http_error_404_page), /* 498 */
    trv_null_string,                     /* 499 */
    trv_string(trv_http_error_500_page),
    trv_string(trv_http_error_501_page),
    trv_string(trv_http_error_502_page),
    trv_string(trv_http_error_503_page),
    trv_string(trv_http_error_504_page),
    trv_string(trv_http_error_505_page),
    trv_null_string, /* 506 */
    trv_string(trv_http_error_507_page),
};

// Catches a slot that was added or dropped, but not two entries that were swapped.
static_assert(sizeof(trv_http_error_pages) / sizeof(trv_str_t) == 53,
              "53 page slots");

// The LAST values are one past the final status of a run, hence the < comparisons below. The 4xx
// run starts at 309 - 301 + 1 = 9, where the 1 accounts for the empty slot 0.
#define TRV_HTTP_LAST_3XX 309
#define TRV_HTTP_OFF_4XX (TRV_HTTP_LAST_3XX - 301 + 1)
#define TRV_HTTP_LAST_4XX 430
// Start of the third run: 430 - 400 + 9 = 39. To extend the 4xx run, raise its LAST value and add
// the table entries together; this offset then moves along, while the asserted numbers need
// updating by hand.
#define TRV_HTTP_OFF_5XX (TRV_HTTP_LAST_4XX - 400 + TRV_HTTP_OFF_4XX)
#define TRV_HTTP_LAST_5XX 508

/* the page slot of a status; 0 (no page) outside the table's ranges */
static trv_uint_t
trv_http_error_page_index(trv_uint_t status)
{
    // 301 gives slot 1 and 308 gives slot 8.
    if (status >= TRV_HTTP_MOVED_PERMANENTLY && status < TRV_HTTP_LAST_3XX) {
        return status - TRV_HTTP_MOVED_PERMANENTLY + 1;
    }

    // 404 gives 404 - 400 + 9 = slot 13.
    if (status >= TRV_HTTP_BAD_REQUEST && status < TRV_HTTP_LAST_4XX) {
        return status - TRV_HTTP_BAD_REQUEST + TRV_HTTP_OFF_4XX;
    }

    // This run begins with the internal codes at 494 rather than at 500, so 502 gives 502 - 494 +
    // 39 = slot 47.
    if (status >= TRV_HTTP_REQUEST_HEADER_TOO_LARGE &&
        status < TRV_HTTP_LAST_5XX) {
        return status - TRV_HTTP_REQUEST_HEADER_TOO_LARGE + TRV_HTTP_OFF_5XX;
    }

    // Slot 0 has length 0, which the sender takes as a response without a body. A status such as
    // 200, 450 or 510 ends up here.
    return 0;
}

static_assert(TRV_HTTP_OFF_4XX == 9 && TRV_HTTP_OFF_5XX == 39,
              "4xx pages from slot 9, 494 and above from slot 39");

static trv_int_t trv_http_send_error_page(trv_http_request_t *r,
                                          trv_http_err_page_t *err_page);
static trv_int_t trv_http_send_special_response(trv_http_request_t *r,
                                                trv_http_core_loc_conf_t *clcf,
                                                trv_uint_t err);
static trv_int_t trv_http_send_refresh(trv_http_request_t *r);

static trv_http_core_loc_conf_t *
trv_http_core_loc(trv_http_request_t *r)
{
    return (trv_http_core_loc_conf_t *) trv_http_get_module_loc_conf(
        r, trv_http_core_module);
}

// Answers the request with the given status. The choices are tried in order: a configured error
// page, the MSIE refresh page, the built-in page. The result is whatever the chosen sender
// returns, so it may be the outcome of a redirect as well as of sending output.
extern "C" trv_int_t
trv_http_special_response_handler(trv_http_request_t *r, trv_int_t error)
{
    trv_uint_t i, err;
    trv_http_err_page_t *err_page;
    trv_http_core_loc_conf_t *clcf;

    // Just the starting value: a configured page, the refresh page or the mapping of internal
    // codes to 400 may replace it before the header goes out.
    r->err_status = error;

    // After these statuses the connection is not reused. With a malformed or oversized request,
    // for example, there may be no telling where the next request would begin in the remaining
    // input.
    if (r->keepalive) {
        switch (error) {
        case TRV_HTTP_BAD_REQUEST:
        case TRV_HTTP_REQUEST_ENTITY_TOO_LARGE:
        case TRV_HTTP_REQUEST_URI_TOO_LARGE:
        case TRV_HTTP_TO_HTTPS:
        case TRV_HTTPS_CERT_ERROR:
        case TRV_HTTPS_NO_CERT:
        case TRV_HTTP_INTERNAL_SERVER_ERROR:
        case TRV_HTTP_NOT_IMPLEMENTED:
            r->keepalive = 0;
        }
    }

    // A shorter list than the one above: 413, 414, 500 and 501 give up keepalive but leave
    // lingering_close as it was.
    if (r->lingering_close) {
        switch (error) {
        case TRV_HTTP_BAD_REQUEST:
        case TRV_HTTP_TO_HTTPS:
        case TRV_HTTPS_CERT_ERROR:
        case TRV_HTTPS_NO_CERT:
            r->lingering_close = 0;
        }
    }

    // Forgets the type of the response being replaced. The built-in pages set their own, and a
    // status without a page then goes out with none left over from before.
    r->headers_out.content_type.len = 0;

    clcf = trv_http_core_loc(r);

    // Configured pages are skipped once error_page is set or uri_changes has reached 0. The
    // built-in page is then the fallback, which keeps errors inside error pages from looping.
    if (!r->error_page && clcf->error_pages && r->uri_changes != 0) {

        // Unless recursion is enabled, a request gets one lookup. If the target of a 500 page
        // itself fails with 404, the second call finds the flag set and sends the built-in 404
        // page. The flag is set even when no entry matches below.
        if (clcf->recursive_error_pages == 0) {
            r->error_page = 1;
        }

        err_page = (trv_http_err_page_t *) clcf->error_pages->elts;

        // The first match wins, and the directive appends its entries in order, so a later entry
        // for the same status in this array has no effect.
        for (i = 0; i < clcf->error_pages->nelts; i++) {
            if (err_page[i].status == error) {
                return trv_http_send_error_page(r, &err_page[i]);
            }
        }
    }

    // Set before the body is discarded, an order kept wherever this code discards the body.
    r->expect_tested = 1;

    // If the body could not be discarded, its bytes could be mistaken for the next request, so the
    // connection is not kept.
    if (trv_http_discard_request_body(r) != TRV_OK) {
        r->keepalive = 0;
    }

    // Limited to 301 and 302; other redirects get their built-in page. The Location test is
    // required because trv_http_send_refresh dereferences it without checking.
    if (clcf->msie_refresh && r->headers_in.msie &&
        (error == TRV_HTTP_MOVED_PERMANENTLY ||
         error == TRV_HTTP_MOVED_TEMPORARILY) &&
        r->headers_out.location) {
        return trv_http_send_refresh(r);
    }

    // Keeps the specific code for choosing the page while err_status may change: for 494 the page
    // comes from slot 39, but the status sent is 400.
    err = error;

    switch (error) {
    case TRV_HTTP_REQUEST_HEADER_TOO_LARGE:
    case TRV_HTTPS_CERT_ERROR:
    case TRV_HTTPS_NO_CERT:
    case TRV_HTTP_TO_HTTPS:
        /* the specific page, answered as 400 */
        r->err_status = TRV_HTTP_BAD_REQUEST;
        break;
    }

    return trv_http_send_special_response(r, clcf, err);
}

// Lets a filter replace the response it is working on with an error response. A null m means that
// no module's context survives. TRV_ERROR is returned even when the replacement went out well;
// filter_response tells the two outcomes apart.
extern "C" trv_int_t
trv_http_filter_finalize_request(trv_http_request_t *r, trv_module_t *m,
                                 trv_int_t error)
{
    void *ctx;
    trv_int_t rc;

    trv_http_clean_header(r);

    ctx = NULL;

    // The context of the calling module is saved across the wipe and put back, so that the module
    // still recognises the request when the replacement passes through it. The others start
    // afresh, as for a new response.
    if (m) {
        ctx = r->ctx[m->ctx_index];
    }

    /* clear the modules contexts */
    trv_memzero(r->ctx, sizeof(void *) * trv_http_max_module);

    if (m) {
        r->ctx[m->ctx_index] = ctx;
    }

    // Must be set before the handler is called, since the handler may send the replacement before
    // it returns.
    r->filter_finalize = 1;

    rc = trv_http_special_response_handler(r, error);

    /*
     * The replacement response is out (or queued, or owned by the error
     * page's redirect): the caller gets TRV_ERROR so that it stops sending
     * its own response, and finalizing the request with that error ends it
     * as the replacement asks (trv_http_finalize_request).
     */

    switch (rc) {

    case TRV_OK:
    case TRV_AGAIN:
        r->filter_response = TRV_HTTP_FILTER_SENT;
        return TRV_ERROR;

    case TRV_DONE:
        r->filter_response = TRV_HTTP_FILTER_REDIRECTED;
        return TRV_ERROR;

    // Any other result, a plain failure included, is passed on as it is, and filter_response is
    // left untouched.
    default:
        return rc;
    }
}

// Empties the prepared response headers so that another response can be built in the same request.
extern "C" void
trv_http_clean_header(trv_http_request_t *r)
{
    // Clears from status to the end of the struct, so the order of its members matters: a member
    // moved in front of status is no longer reset here.
    trv_memzero(&r->headers_out.status,
                sizeof(trv_http_headers_out_t) -
                    offsetof(trv_http_headers_out_t, status));

    // The lists are emptied rather than created anew: the count goes to 0, later parts are
    // unlinked, and last points back to the embedded first part. If last kept its old value, new
    // headers would go into a part that is no longer linked.
    r->headers_out.headers.part.nelts = 0;
    r->headers_out.headers.part.next = NULL;
    r->headers_out.headers.last = &r->headers_out.headers.part;

    r->headers_out.trailers.part.nelts = 0;
    r->headers_out.trailers.part.next = NULL;
    r->headers_out.trailers.last = &r->headers_out.trailers.part;

    // Done after the memzero because 0 is a real length and a real time; -1 stands for not known.
    r->headers_out.content_length_n = -1;
    r->headers_out.last_modified_time = -1;
}

#ifdef TRV_HTTP_HAVE_REDIRECTS

// Hands the request to a path or, for a target starting with '@', to a named location. The caller
// has already checked that the target starts with one of the two.
static trv_int_t
trv_http_send_error_page_redirect(trv_http_request_t *r,
                                  trv_http_err_page_t *err_page, trv_str_t *uri)
{
    trv_str_t args;

    if (uri->len && uri->data[0] == '/') {

        // A target with variables has its final text only now, so its arguments are split off
        // here. For a constant target the directive did this while the configuration was read.
        if (err_page->value.lengths) {
            trv_http_split_args(r, uri, &args);

        } else {
            args = err_page->args;
        }

        // The error page is fetched with GET, so a failed POST is not repeated as a POST to the
        // page. HEAD stays, as its answer must have no body. A named location, below, keeps the
        // original method.
        if (r->method != TRV_HTTP_HEAD) {
            r->method = TRV_HTTP_GET;
            trv_str_set(&r->method_name, "GET");
        }

        return trv_http_internal_redirect(r, uri, &args);
    }

    return trv_http_named_location(r, uri);
}

#else

/*
 * Internal and named-location redirects come with request processing;
 * until then such a target answers with the built-in page of its status.
 */
static trv_int_t
trv_http_send_error_page_redirect(trv_http_request_t *r,
                                  trv_http_err_page_t *err_page, trv_str_t *uri)
{
    (void) uri;

    r->expect_tested = 1;

    if (trv_http_discard_request_body(r) != TRV_OK) {
        r->keepalive = 0;
    }

    // The caller has already put the overwrite value into err_status. With = or =200 that value is
    // 0 or 200, which has no built-in page, so the configured status is restored: 500 =200 answers
    // 500, while 500 =503 answers 503.
    if (err_page->overwrite <= 0 || err_page->overwrite == TRV_HTTP_OK) {
        r->err_status = err_page->status;
    }

    return trv_http_send_special_response(r, trv_http_core_loc(r),
                                          r->err_status);
}

#endif

// Carries out one error_page entry. In overwrite, -1 means no = was given, 0 means a bare =, and
// other values are the status to answer with. A target starting with '/' or '@' is served by this
// server; anything else is sent to the client as a Location.
static trv_int_t
trv_http_send_error_page(trv_http_request_t *r, trv_http_err_page_t *err_page)
{
    trv_int_t overwrite;
    trv_str_t uri;
    trv_table_elt_t *location;
    trv_http_core_loc_conf_t *clcf;

    overwrite = err_page->overwrite;

    // True for -1 as well as for an explicit status. With = or =200 the flag is left as it is for
    // the local target, which may still handle the request normally.
    if (overwrite && overwrite != TRV_HTTP_OK) {
        r->expect_tested = 1;
    }

    // -1 keeps the status the handler stored; a bare = stores 0, leaving the status open for the
    // target.
    if (overwrite >= 0) {
        r->err_status = overwrite;
    }

    if (trv_http_complex_value(r, &err_page->value, &uri) != TRV_OK) {
        return TRV_ERROR;
    }

    // The length is tested first, so an empty result is not read.
    if (uri.len && (uri.data[0] == '/' || uri.data[0] == '@')) {
        return trv_http_send_error_page_redirect(r, err_page, &uri);
    }

    r->expect_tested = 1;

    if (trv_http_discard_request_body(r) != TRV_OK) {
        r->keepalive = 0;
    }

    location = (trv_table_elt_t *) trv_list_push(&r->headers_out.headers);

    if (location == NULL) {
        return TRV_ERROR;
    }

    // A Location needs a redirect status. 404 =301 with an external target answers 301, whereas a
    // target given with no =, or with =200, answers 302.
    if (overwrite != TRV_HTTP_MOVED_PERMANENTLY &&
        overwrite != TRV_HTTP_MOVED_TEMPORARILY &&
        overwrite != TRV_HTTP_SEE_OTHER &&
        overwrite != TRV_HTTP_TEMPORARY_REDIRECT &&
        overwrite != TRV_HTTP_PERMANENT_REDIRECT) {
        r->err_status = TRV_HTTP_MOVED_TEMPORARILY;
    }

    // A nonzero hash marks the entry as one to send; setting it to 0 is how this code withdraws a
    // header that is already in the list.
    location->hash = 1;
    location->next = NULL;
    trv_str_set(&location->key, "Location");
    location->value = uri;

    // Withdraws an earlier Location, so that the response does not carry two.
    if (r->headers_out.location) {
        r->headers_out.location->hash = 0;
    }

    r->headers_out.location = location;

    clcf = trv_http_core_loc(r);

    // Unlike in the handler, there is no test for 301 or 302: a Location was just set and the
    // status is one of the redirects.
    if (clcf->msie_refresh && r->headers_in.msie) {
        return trv_http_send_refresh(r);
    }

    return trv_http_send_special_response(r, clcf, r->err_status);
}

/* the response headers that a built-in page must not carry */
static void
trv_http_special_response_clear(trv_http_request_t *r)
{
    // Both steps are needed: the zero hash drops the entry from the list, and the null pointer
    // keeps later code from using it. The new length is held in content_length_n, which is not
    // touched here.
    if (r->headers_out.content_length) {
        r->headers_out.content_length->hash = 0;
        r->headers_out.content_length = NULL;
    }

    if (r->headers_out.accept_ranges) {
        r->headers_out.accept_ranges->hash = 0;
        r->headers_out.accept_ranges = NULL;
    }

    // Ranges, modification time and entity tag described the resource that was asked for, not the
    // page that replaces it.
    r->allow_ranges = 0;

    if (r->headers_out.last_modified) {
        r->headers_out.last_modified->hash = 0;
        r->headers_out.last_modified = NULL;
    }

    r->headers_out.last_modified_time = -1;

    if (r->headers_out.etag) {
        r->headers_out.etag->hash = 0;
        r->headers_out.etag = NULL;
    }
}

// Sends the built-in page for err. Content-Length is worked out before the header is sent and the
// body buffers are built after it, so both halves have to agree on tail and padding; len and
// msie_padding carry those choices across.
static trv_int_t
trv_http_send_special_response(trv_http_request_t *r,
                               trv_http_core_loc_conf_t *clcf, trv_uint_t err)
{
    u_char *tail;
    size_t len;
    trv_int_t rc;
    trv_uint_t msie_padding, index;
    trv_buf_t *b;
    // The links live on the stack and end with this call, unlike the buffers, which come from the
    // request's pool. Page, tail and padding need at most three.
    trv_chain_t out[3];

    index = trv_http_error_page_index(err);

    if (clcf->server_tokens == TRV_HTTP_SERVER_TOKENS_ON) {
        len = sizeof(trv_http_error_full_tail) - 1;
        tail = trv_http_error_full_tail;

    } else if (clcf->server_tokens == TRV_HTTP_SERVER_TOKENS_BUILD) {
        len = sizeof(trv_http_error_build_tail) - 1;
        tail = trv_http_error_build_tail;

    } else {
        len = sizeof(trv_http_error_tail) - 1;
        tail = trv_http_error_tail;
    }

    msie_padding = 0;

    // A 404 with the short tail has length 100 + 45 = 145.
    if (trv_http_error_pages[index].len) {
        r->headers_out.content_length_n = trv_http_error_pages[index].len + len;

        // Slots above 8 are the 4xx and 5xx pages, so redirects are not padded. The added length
        // and the flag belong together: the flag makes the third buffer follow below.
        if (clcf->msie_padding &&
            (r->headers_in.msie || r->headers_in.chrome) &&
            r->http_version >= TRV_HTTP_VERSION_10 && index > 8) {
            r->headers_out.content_length_n +=
                sizeof(trv_http_msie_padding) - 1;
            msie_padding = 1;
        }

        r->headers_out.content_type_len = sizeof("text/html") - 1;
        trv_str_set(&r->headers_out.content_type, "text/html");
        r->headers_out.content_type_lowcase = NULL;

    } else {
        // No page means an empty body, announced as length 0.
        r->headers_out.content_length_n = 0;
    }

    trv_http_special_response_clear(r);

    rc = trv_http_send_header(r);

    // With header_only, as for HEAD, the header still gives the length of the page, but no body
    // follows.
    if (rc == TRV_ERROR || r->header_only) {
        return rc;
    }

    // There is nothing to write, but the output still has to be marked as finished.
    if (trv_http_error_pages[index].len == 0) {
        return trv_http_send_special(r, TRV_HTTP_LAST);
    }

    b = trv_calloc_buf(r->pool);
    if (b == NULL) {
        return TRV_ERROR;
    }

    // The buffer points straight at the static array, which is shared by all requests, so its
    // bytes must not be modified.
    b->memory = 1;
    b->pos = trv_http_error_pages[index].data;
    b->last =
        trv_http_error_pages[index].data + trv_http_error_pages[index].len;

    out[0].buf = b;
    out[0].next = &out[1];

    b = trv_calloc_buf(r->pool);
    if (b == NULL) {
        return TRV_ERROR;
    }

    b->memory = 1;

    b->pos = tail;
    b->last = tail + len;

    out[1].buf = b;
    out[1].next = NULL;

    // Reuses b, so that after this block b is the final buffer of the chain with or without
    // padding, and the end marks below land on the right one.
    if (msie_padding) {
        b = trv_calloc_buf(r->pool);
        if (b == NULL) {
            return TRV_ERROR;
        }

        b->memory = 1;
        b->pos = trv_http_msie_padding;
        b->last = trv_http_msie_padding + sizeof(trv_http_msie_padding) - 1;

        out[1].next = &out[2];
        out[2].buf = b;
        out[2].next = NULL;
    }

    // Just the main request may end the whole response. In a subrequest more output can follow, so
    // the buffer ends its own chain and nothing else.
    if (r == r->main) {
        b->last_buf = 1;
    }

    b->last_in_chain = 1;

    return trv_http_output_filter(r, &out[0]);
}

// Sends a small 200 page whose meta tag takes the browser to the Location. The caller must make
// sure that headers_out.location is set.
static trv_int_t
trv_http_send_refresh(trv_http_request_t *r)
{
    u_char *p, *location;
    size_t len, size;
    uintptr_t escape;
    trv_int_t rc;
    trv_buf_t *b;
    trv_chain_t out;

    // Taken before the Location entry is withdrawn below; the local pointer keeps the text
    // reachable for building the body.
    len = r->headers_out.location->value.len;
    location = r->headers_out.location->value.data;

    // With a null destination the call just counts the characters to escape. Each becomes three
    // bytes, such as %22 for a quote, hence two extra per character. A 20-byte address with 3 of
    // them needs 55 + 6 + 20 + 31 = 112 bytes. Without escaping, a quote could end the content
    // attribute early.
    escape = 2 * trv_escape_uri(NULL, location, len, TRV_ESCAPE_REFRESH);

    size = sizeof(trv_http_msie_refresh_head) - 1 + escape + len +
           sizeof(trv_http_msie_refresh_tail) - 1;

    // The redirect is now in the body, so the status becomes 200 and the Location header is
    // withdrawn below.
    r->err_status = TRV_HTTP_OK;

    r->headers_out.content_type_len = sizeof("text/html") - 1;
    trv_str_set(&r->headers_out.content_type, "text/html");
    r->headers_out.content_type_lowcase = NULL;

    r->headers_out.location->hash = 0;
    r->headers_out.location = NULL;

    r->headers_out.content_length_n = size;

    trv_http_special_response_clear(r);

    rc = trv_http_send_header(r);

    if (rc == TRV_ERROR || r->header_only) {
        return rc;
    }

    // Exactly the announced size; the three pieces written below fill it without a terminating
    // zero.
    b = trv_create_temp_buf(r->pool, size);
    if (b == NULL) {
        return TRV_ERROR;
    }

    p = trv_cpymem(b->pos, trv_http_msie_refresh_head,
                   sizeof(trv_http_msie_refresh_head) - 1);

    // With a real destination the same function returns the end of what it wrote, which is where
    // the tail continues.
    if (escape == 0) {
        p = trv_cpymem(p, location, len);

    } else {
        p = (u_char *) trv_escape_uri(p, location, len, TRV_ESCAPE_REFRESH);
    }

    b->last = trv_cpymem(p, trv_http_msie_refresh_tail,
                         sizeof(trv_http_msie_refresh_tail) - 1);

    b->last_buf = (r == r->main) ? 1 : 0;
    b->last_in_chain = 1;

    out.buf = b;
    out.next = NULL;

    return trv_http_output_filter(r, &out);
}

/* error_page code ... [=[response]] target */
extern "C" char *
trv_http_core_error_page(trv_conf_t *cf, trv_command_t *cmd, void *conf)
{
    trv_http_core_loc_conf_t *clcf = (trv_http_core_loc_conf_t *) conf;

    u_char *p;
    trv_int_t overwrite;
    trv_str_t *value, uri, args;
    trv_uint_t i, n;
    trv_http_err_page_t *err;
    trv_http_complex_value_t cv;
    trv_http_compile_complex_value_t ccv;

    (void) cmd;

    if (clcf->error_pages == NULL) {
        clcf->error_pages =
            trv_array_create(cf->pool, 4, sizeof(trv_http_err_page_t));
        if (clcf->error_pages == NULL) {
            return TRV_CONF_ERROR;
        }
    }

    value = (trv_str_t *) cf->args->elts;

    // Index of the word before the target. For 500 502 =200 /50x.html there are five words with
    // the directive name, so i is 3 and points at =200; n becomes 2 and the loop below covers
    // words 1 and 2.
    i = cf->args->nelts - 2;

    if (value[i].data[0] == '=') {
        // The = stands right after the directive name, so there is no status for it to apply to.
        if (i == 1) {
            trv_conf_log_error(TRV_LOG_EMERG, cf, 0, "invalid value \"%V\"",
                               &value[i]);
            return TRV_CONF_ERROR;
        }

        if (value[i].len > 1) {
            overwrite = trv_atoi(&value[i].data[1], value[i].len - 1);

            if (overwrite == TRV_ERROR) {
                trv_conf_log_error(TRV_LOG_EMERG, cf, 0, "invalid value \"%V\"",
                                   &value[i]);
                return TRV_CONF_ERROR;
            }

        } else {
            // A bare = is kept apart from no = at all, which is -1.
            overwrite = 0;
        }

        n = 2;

    } else {
        overwrite = -1;
        n = 1;
    }

    uri = value[cf->args->nelts - 1];

    // Leaves the options that are not set below switched off.
    trv_memzero(&ccv, sizeof(trv_http_compile_complex_value_t));

    ccv.cf = cf;
    ccv.value = &uri;
    ccv.complex_value = &cv;

    if (trv_http_compile_complex_value(&ccv) != TRV_OK) {
        return TRV_CONF_ERROR;
    }

    trv_str_null(&args);

    // A constant target is split once, here: /e.html?a=1 becomes the value /e.html of 7 bytes and
    // the arguments a=1 of 3. With variables the '?' may come from a value, so the split waits
    // until the request.
    if (cv.lengths == NULL && uri.len && uri.data[0] == '/') {
        p = (u_char *) trv_strlchr(uri.data, uri.data + uri.len, '?');

        if (p) {
            cv.value.len = p - uri.data;
            cv.value.data = uri.data;
            p++;
            args.len = (uri.data + uri.len) - p;
            args.data = p;
        }
    }

    // Adds one entry per status. The entries share one compiled target and one argument string,
    // since just the struct and its pointers are copied.
    for (i = 1; i < cf->args->nelts - n; i++) {
        err = (trv_http_err_page_t *) trv_array_push(clcf->error_pages);
        if (err == NULL) {
            return TRV_CONF_ERROR;
        }

        err->status = trv_atoi(value[i].data, value[i].len);

        if (err->status == TRV_ERROR || err->status == 499) {
            trv_conf_log_error(TRV_LOG_EMERG, cf, 0, "invalid value \"%V\"",
                               &value[i]);
            return TRV_CONF_ERROR;
        }

        // Both 300 and 599 are accepted.
        if (err->status < 300 || err->status > 599) {
            trv_conf_log_error(TRV_LOG_EMERG, cf, 0,
                               "value \"%V\" must be between 300 and 599",
                               &value[i]);
            return TRV_CONF_ERROR;
        }

        err->overwrite = overwrite;

        // Without an explicit =, the internal codes 494 to 497 are answered as 400, the same
        // status the handler gives them when no page is configured.
        if (overwrite == -1) {
            switch (err->status) {
            case TRV_HTTP_REQUEST_HEADER_TOO_LARGE:
            case TRV_HTTPS_CERT_ERROR:
            case TRV_HTTPS_NO_CERT:
            case TRV_HTTP_TO_HTTPS:
                err->overwrite = TRV_HTTP_BAD_REQUEST;
            }
        }

        err->value = cv;
        err->args = args;
    }

    return TRV_CONF_OK;
}
