/*
 * Builds a variable from each "geo" block at configuration time and answers it per request.
 * trv_http_geo_block parses the block's lines through trv_http_geo, which gathers networks or
 * ranges, values and proxies in one context on the block function's stack. At the end of the block
 * the result moves into a trv_http_geo_ctx_t, and the lookup handler that fits the mode is
 * installed on the variable. At request time trv_http_geo_addr picks the address and the handler
 * copies out the value found. Data that requests read is allocated from the configuration pool;
 * parse leftovers live in two pools destroyed with the block.
 */
#include "trv_config.h"
#include "trv_core.h"
#include "trv_http.h"
#include "trv_geo_range.h"
#include "trv_radix_tree.h"

/*
 * geo: a variable whose value depends on an IP address, looked up in radix
 * trees of networks or, in ranges mode, in a table of address ranges per
 * /16 block.  A large range list included from one file is also written as
 * a binary range file next to it and read back on later starts.
 */

typedef trv_geo_range_t trv_http_geo_range_t;
typedef trv_geo_header_t trv_http_geo_header_t;
// Node of one distinct value string. The tree of these nodes is used while parsing and is also
// handed to the writer of the binary file.
typedef trv_geo_value_node_t trv_http_geo_variable_value_node_t;

// Networks mode. The IPv4 tree is keyed by addresses in host order, the IPv6 tree by the 16
// address bytes as they stand.
typedef struct {
    trv_radix_tree_t *tree;
    trv_radix_tree_t *tree6;
} trv_http_geo_trees_t;

typedef struct {
    // Indexed by the upper 16 bits of the address. A slot is NULL when its block has no ranges,
    // else it points to a list ended by an entry whose value is NULL. The table itself is NULL
    // when no range was given.
    trv_http_geo_range_t **low;
    // Not NULL once the block is finished: without a "default" line it points to the null value,
    // so the lookup can copy it unchecked.
    trv_http_variable_value_t *default_value;
} trv_http_geo_high_ranges_t;

// What a request needs, reached through the variable's data field. Nothing in here tells which
// union member is in use; that follows from the get_handler installed together with it.
typedef struct {
    union {
        trv_http_geo_trees_t trees;
        trv_http_geo_high_ranges_t high;
    } u;

    // Networks whose X-Forwarded-For header is honoured; NULL when the block has no "proxy" line,
    // and the header is then ignored.
    trv_array_t *proxies;
    unsigned proxy_recursive : 1;

    // Index of the variable that supplies the address, or -1 for the connection's own address.
    trv_int_t index;
} trv_http_geo_ctx_t;

// Parsing state of a single geo block. It lives on the stack of trv_http_geo_block, so nothing
// kept for requests may point into it.
typedef struct {
    // The entry now being added, for use by trv_http_geo_add_range. The net pointer refers to the
    // words of the current line and is of no use once that line is done.
    trv_http_variable_value_t *value;
    trv_str_t *net;
    trv_http_geo_high_ranges_t high;
    /* while parsing: one growable array of ranges per /16 block */
    trv_array_t **blocks;
    // Both trees are created together by the first network or "default" line outside ranges mode.
    // A non-NULL tree therefore also shows that it is too late for "ranges".
    trv_radix_tree_t *tree;
    trv_radix_tree_t *tree6;
    // Distinct values seen so far, keyed by the CRC32 of their text, so that equal values share
    // one record.
    trv_rbtree_t rbtree;
    trv_rbtree_node_t sentinel;
    trv_array_t *proxies;
    // The configuration's own pool, for whatever must outlive the block. While the block is parsed
    // cf->pool is a different, short-lived pool.
    trv_pool_t *pool;
    // For data needed until the block ends but not after: the growable range arrays, the value
    // nodes and the include file names.
    trv_pool_t *temp_pool;

    // Size of the binary file, summed up along the way: a fixed base, a record per distinct value
    // and, at the end of the block, the range lists.
    size_t data_size;

    trv_str_t include_name;
    // Counts finished includes of a plain file name. Pattern includes aren't counted, and a nested
    // include counts as well as the file around it.
    trv_uint_t includes;
    // Counts range lines, "delete" lines among them. A range that spans several /16 blocks counts
    // once.
    trv_uint_t entries;
    /* an include is being parsed: the parse pool holds its state */
    trv_uint_t including;

    unsigned ranges : 1;
    // Set by every range line, wherever it stands, and cleared when a plain include ends. Outside
    // an include it thus means that range lines came since the last such include, or since the
    // start of the block.
    unsigned outside_entries : 1;
    // Cleared when range lines came before a plain include, since outside_entries forgets about
    // them once that include ends.
    unsigned allow_binary_include : 1;
    // The range table came ready from a binary file, so high.low is already set and further range
    // lines are refused.
    unsigned binary_include : 1;
    unsigned proxy_recursive : 1;
    unsigned no_cacheable : 1;
} trv_http_geo_conf_ctx_t;

/* the address of a missing or unparsable source: 255.255.255.255 */
static struct sockaddr_in trv_http_geo_none;

/* more range entries than this from one file are worth a binary file */
#define TRV_HTTP_GEO_BINARY_ENTRIES 100000

static char *trv_http_geo_block(trv_conf_t *cf, trv_command_t *cmd, void *conf);
static char *trv_http_geo(trv_conf_t *cf, trv_command_t *dummy, void *conf);
static char *trv_http_geo_range(trv_conf_t *cf, trv_http_geo_conf_ctx_t *ctx,
                                trv_str_t *value);
static char *trv_http_geo_add_range(trv_conf_t *cf,
                                    trv_http_geo_conf_ctx_t *ctx,
                                    in_addr_t start, in_addr_t end);
static trv_uint_t trv_http_geo_delete_range(trv_conf_t *cf,
                                            trv_http_geo_conf_ctx_t *ctx,
                                            in_addr_t start, in_addr_t end);
static char *trv_http_geo_cidr(trv_conf_t *cf, trv_http_geo_conf_ctx_t *ctx,
                               trv_str_t *value);
static char *trv_http_geo_cidr_add(trv_conf_t *cf, trv_http_geo_conf_ctx_t *ctx,
                                   trv_cidr_t *cidr, trv_str_t *value,
                                   trv_str_t *net);
static trv_http_variable_value_t *
trv_http_geo_value(trv_conf_t *cf, trv_http_geo_conf_ctx_t *ctx,
                   trv_str_t *value);
static char *trv_http_geo_add_proxy(trv_conf_t *cf,
                                    trv_http_geo_conf_ctx_t *ctx,
                                    trv_cidr_t *cidr);
static trv_int_t trv_http_geo_cidr_value(trv_conf_t *cf, trv_str_t *net,
                                         trv_cidr_t *cidr);
static char *trv_http_geo_include(trv_conf_t *cf, trv_http_geo_conf_ctx_t *ctx,
                                  trv_str_t *name);
static void trv_http_geo_create_binary_base(trv_http_geo_conf_ctx_t *ctx);

// One argument names the new variable; with two, the first is the variable holding the address and
// the second is the new one.
static trv_command_t trv_http_geo_commands[] = {

    {trv_string("geo"), TRV_HTTP_MAIN_CONF | TRV_CONF_BLOCK | TRV_CONF_TAKE12,
     trv_http_geo_block, 0, 0, NULL},

    trv_null_command};

static trv_http_module_t trv_http_geo_module_ctx = {
    NULL, /* preconfiguration */
    NULL, /* postconfiguration */

    NULL, /* create main configuration */
    NULL, /* init main configuration */

    NULL, /* create server configuration */
    NULL, /* merge server configuration */

    NULL, /* create location configuration */
    NULL  /* merge location configuration */
};

extern "C" {
trv_int_t trv_http_geo_cidr_variable(trv_http_request_t *r,
                                     trv_http_variable_value_t *v,
                                     uintptr_t data);
trv_int_t trv_http_geo_range_variable(trv_http_request_t *r,
                                      trv_http_variable_value_t *v,
                                      uintptr_t data);

trv_module_t trv_http_geo_module = {
    TRV_MODULE_V1,
    &trv_http_geo_module_ctx, /* module context */
    trv_http_geo_commands,    /* module directives */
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

// Handles one geo block: reads the variable names, parses the body with a borrowed trv_conf_t,
// then freezes the result for requests. Range arrays are copied into exact-size lists, while the
// trees are used as they were built.
static char *
trv_http_geo_block(trv_conf_t *cf, trv_command_t *cmd, void *conf)
{
    char *rv;
    size_t len;
    trv_str_t *value, name;
    trv_uint_t i;
    trv_conf_t save;
    trv_pool_t *pool;
    trv_array_t *a;
    trv_http_variable_t *var;
    trv_http_geo_ctx_t *geo;
    trv_http_geo_conf_ctx_t ctx;
    // Serves both as the all-zero IPv6 address and mask and as the closing entry of a range list.
    // An entry must therefore be no larger than these 16 bytes.
    static const u_char zero[16] = {0};

    (void) cmd;

    // Static storage is needed because trv_http_geo_addr hands out a pointer to this address at
    // request time. Each geo block stores the same contents again.
    trv_http_geo_none.sin_family = AF_INET;
    trv_http_geo_none.sin_addr.s_addr = INADDR_NONE;

    value = (trv_str_t *) cf->args->elts;

    geo = trv_pcalloc_type<trv_http_geo_ctx_t>(cf->pool);
    if (geo == NULL) {
        return TRV_CONF_ERROR;
    }

    name = value[1];

    // A lone "$" is refused too, as it would leave an empty name.
    if (name.len < 2 || name.data[0] != '$') {
        trv_conf_log_error(TRV_LOG_EMERG, cf, 0, "invalid variable name \"%V\"",
                           &name);
        return TRV_CONF_ERROR;
    }

    name.len--;
    name.data++;

    // The count includes the directive itself: "geo $src $zone" has three words, so "src" is
    // looked up as the source and "zone" becomes the new variable.
    if (cf->args->nelts == 3) {

        geo->index = trv_http_get_variable_index(cf, &name);
        if (geo->index == TRV_ERROR) {
            return TRV_CONF_ERROR;
        }

        name = value[2];

        if (name.len < 2 || name.data[0] != '$') {
            trv_conf_log_error(TRV_LOG_EMERG, cf, 0,
                               "invalid variable name \"%V\"", &name);
            return TRV_CONF_ERROR;
        }

        name.len--;
        name.data++;

    } else {
        geo->index = -1;
    }

    var = trv_http_add_variable(cf, &name, TRV_HTTP_VAR_CHANGEABLE);
    if (var == NULL) {
        return TRV_CONF_ERROR;
    }

    // Takes the place of cf->pool during parsing and is emptied after each line outside includes,
    // so a long block doesn't pile up its words.
    pool = trv_create_pool(16384, cf->log);
    if (pool == NULL) {
        return TRV_CONF_ERROR;
    }

    // Zeroing has to come before the tree is set up, and it gives the starting state the line
    // handlers test for: no trees, no blocks, no proxies, ranges mode off.
    trv_memzero(&ctx, sizeof(trv_http_geo_conf_ctx_t));

    ctx.temp_pool = trv_create_pool(16384, cf->log);
    if (ctx.temp_pool == NULL) {
        trv_destroy_pool(pool);
        return TRV_CONF_ERROR;
    }

    trv_rbtree_init(&ctx.rbtree, &ctx.sentinel, trv_str_rbtree_insert_value);

    // Taken before cf->pool is replaced below; afterwards the configuration pool is reached
    // through ctx.pool alone.
    ctx.pool = cf->pool;
    ctx.data_size = TRV_GEO_MIN_BASE_SIZE;
    ctx.allow_binary_include = 1;

    // The whole structure is saved, so pool, ctx, handler and arguments come back in one
    // assignment whether or not parsing succeeded. The code after it can use cf->pool as the
    // lasting pool again.
    save = *cf;
    cf->pool = pool;
    cf->ctx = &ctx;
    cf->handler = trv_http_geo;
    cf->handler_conf = conf;

    rv = trv_conf_parse(cf, NULL);

    *cf = save;

    if (rv != TRV_CONF_OK) {
        goto failed;
    }

    if (ctx.no_cacheable) {
        var->flags |= TRV_HTTP_VAR_NOCACHEABLE;
    }

    geo->proxies = ctx.proxies;
    geo->proxy_recursive = ctx.proxy_recursive;

    if (ctx.ranges) {

        // After a binary include high.low already points at the finished table, and without any
        // range line it stays NULL, which the lookup takes as "default for all".
        if (ctx.blocks && !ctx.binary_include) {

            ctx.high.low = (trv_http_geo_range_t **) trv_pcalloc(
                cf->pool, TRV_GEO_TABLE_SIZE * sizeof(trv_http_geo_range_t *));
            if (ctx.high.low == NULL) {
                goto failed;
            }

            for (i = 0; i < TRV_GEO_TABLE_SIZE; i++) {
                a = ctx.blocks[i];

                // An array can exist and yet be empty after "delete" lines; it gets no list, just
                // like a block never touched.
                if (a == NULL || a->nelts == 0) {
                    continue;
                }

                len = a->nelts * sizeof(trv_http_geo_range_t);

                // One entry more than the array holds: the lookup has no count and stops at the
                // entry with a NULL value.
                ctx.high.low[i] = (trv_http_geo_range_t *) trv_palloc(
                    cf->pool, len + sizeof(trv_http_geo_range_t));
                if (ctx.high.low[i] == NULL) {
                    goto failed;
                }

                trv_memcpy(ctx.high.low[i], a->elts, len);
                trv_memcpy((u_char *) ctx.high.low[i] + len, zero,
                           sizeof(trv_http_geo_range_t));

                /* in the file a list ends with 8 zero bytes */
                ctx.data_size += len + 8;
            }

            // The binary file stands in for one source file, so it is written only if the ranges
            // came from that file alone: one include, no range lines before it and none after it.
            // Range lines from a pattern include leave outside_entries set and so rule it out too.
            if (ctx.allow_binary_include && !ctx.outside_entries &&
                ctx.entries > TRV_HTTP_GEO_BINARY_ENTRIES &&
                ctx.includes == 1) {
                // Returns nothing, so a file that can't be written doesn't fail the configuration:
                // the table in memory is complete already.
                trv_http_geo_create_binary_base(&ctx);
            }
        }

        if (ctx.high.default_value == NULL) {
            ctx.high.default_value = &trv_http_variable_null_value;
        }

        geo->u.high = ctx.high;

        var->get_handler = trv_http_geo_range_variable;
        var->data = (uintptr_t) geo;

    } else {
        // Without a network or "default" line no tree exists yet, for example in a block with
        // nothing but "volatile". The lookup uses both trees unchecked, so empty ones are made
        // here.
        if (ctx.tree == NULL) {
            ctx.tree = trv_radix_tree_create(cf->pool, -1);
            if (ctx.tree == NULL) {
                goto failed;
            }
        }

        geo->u.trees.tree = ctx.tree;

        if (ctx.tree6 == NULL) {
            ctx.tree6 = trv_radix_tree_create(cf->pool, -1);
            if (ctx.tree6 == NULL) {
                goto failed;
            }
        }

        geo->u.trees.tree6 = ctx.tree6;

        /* the empty default unless "default" gave one */

        if (trv_radix32tree_insert(ctx.tree, 0, 0,
                                   (uintptr_t) &trv_http_variable_null_value) ==
            TRV_ERROR) {
            // Only TRV_ERROR counts as a failure. TRV_BUSY means that a "default" line has already
            // filled the all-zero network.
            goto failed;
        }

        if (trv_radix128tree_insert(
                ctx.tree6, zero, zero,
                (uintptr_t) &trv_http_variable_null_value) == TRV_ERROR) {
            goto failed;
        }

        // The handler and the union member filled above must match, because the handler reads that
        // member without a check.
        var->get_handler = trv_http_geo_cidr_variable;
        var->data = (uintptr_t) geo;
    }

    // This also frees the range arrays and the value nodes. The values themselves stay, as they
    // came from the configuration pool.
    trv_destroy_pool(ctx.temp_pool);
    trv_destroy_pool(pool);

    return TRV_CONF_OK;

failed:

    // Every jump to this label comes after cf was restored, so the two pools are all there is to
    // undo.
    trv_destroy_pool(ctx.temp_pool);
    trv_destroy_pool(pool);

    return TRV_CONF_ERROR;
}

// Called for each line of the block and of the files it includes. One-word switches are matched
// first, then "include" and "proxy"; what remains is an entry for the current mode. Every path
// leaves through "done", errors included, so that the line's memory is released.
static char *
trv_http_geo(trv_conf_t *cf, trv_command_t *dummy, void *conf)
{
    char *rv;
    trv_str_t *value;
    trv_cidr_t cidr;
    trv_http_geo_conf_ctx_t *ctx;

    (void) dummy;
    (void) conf;

    ctx = (trv_http_geo_conf_ctx_t *) cf->ctx;

    value = (trv_str_t *) cf->args->elts;

    if (cf->args->nelts == 1) {

        if (trv_strcmp(value[0].data, "ranges") == 0) {

            // Entries are stored differently in the two modes, so the mode can't change once a
            // network or "default" line has built the trees. Lines such as "proxy" or "volatile"
            // build none and may come before "ranges".
            if (ctx->tree || ctx->tree6) {
                trv_conf_log_error(TRV_LOG_EMERG, cf, 0,
                                   "the \"ranges\" directive must be "
                                   "the first directive inside \"geo\" block");
                rv = TRV_CONF_ERROR;
                goto done;
            }

            ctx->ranges = 1;
            rv = TRV_CONF_OK;
            goto done;
        }

        if (trv_strcmp(value[0].data, "proxy_recursive") == 0) {
            ctx->proxy_recursive = 1;
            rv = TRV_CONF_OK;
            goto done;
        }

        if (trv_strcmp(value[0].data, "volatile") == 0) {
            ctx->no_cacheable = 1;
            rv = TRV_CONF_OK;
            goto done;
        }
    }

    // Besides lines with too many words, this catches a single word that is none of the switches
    // above.
    if (cf->args->nelts != 2) {
        trv_conf_log_error(TRV_LOG_EMERG, cf, 0,
                           "invalid number of the geo parameters");
        rv = TRV_CONF_ERROR;
        goto done;
    }

    if (trv_strcmp(value[0].data, "include") == 0) {
        rv = trv_http_geo_include(cf, ctx, &value[1]);
        goto done;
    }

    if (trv_strcmp(value[0].data, "proxy") == 0) {

        if (trv_http_geo_cidr_value(cf, &value[1], &cidr) != TRV_OK) {
            rv = TRV_CONF_ERROR;
            goto done;
        }

        // The proxy network keeps the byte order it was parsed in. The switch to host order is
        // made in trv_http_geo_cidr, for the tree alone.
        rv = trv_http_geo_add_proxy(cf, ctx, &cidr);
        goto done;
    }

    if (ctx->ranges) {
        rv = trv_http_geo_range(cf, ctx, value);

    } else {
        rv = trv_http_geo_cidr(cf, ctx, value);
    }

done:

    /* the words of an include's lines live here until it is read */
    if (!ctx->including) {
        // cf->pool is the parse pool here, so whatever must outlast the line has to be copied
        // elsewhere first, as trv_http_geo_value does with the text. An "include" line in the
        // block itself gets here with the counter back at 0, so the memory of its whole file is
        // released at that point.
        trv_reset_pool(cf->pool);
    }

    return rv;
}

/* ranges mode */

/* one address of a range; 255.255.255.255 is an address like the others */
static trv_int_t
trv_http_geo_range_addr(u_char *text, size_t len, in_addr_t *addr)
{
    *addr = trv_inet_addr(text, len);

    if (*addr != INADDR_NONE ||
        (len == sizeof("255.255.255.255") - 1 &&
         trv_strncmp(text, "255.255.255.255", len) == 0)) {
        return TRV_OK;
    }

    return TRV_ERROR;
}

static trv_int_t
trv_http_geo_range_text(trv_str_t *net, in_addr_t *start, in_addr_t *end)
{
    u_char *p, *last;

    last = net->data + net->len;

    p = trv_strlchr(net->data, last, '-');

    if (p == NULL) {
        return TRV_ERROR;
    }

    if (trv_http_geo_range_addr(net->data, p - net->data, start) != TRV_OK) {
        return TRV_ERROR;
    }

    p++;

    if (trv_http_geo_range_addr(p, last - p, end) != TRV_OK) {
        return TRV_ERROR;
    }

    *start = ntohl(*start);
    *end = ntohl(*end);

    // The comparison is meaningful because both ends are in host order by now. The loops that add
    // and delete ranges rely on start <= end.
    return *start > *end ? TRV_ERROR : TRV_OK;
}

// Handles one line of ranges mode: "default", "delete" with a range, or a range with its value.
static char *
trv_http_geo_range(trv_conf_t *cf, trv_http_geo_conf_ctx_t *ctx,
                   trv_str_t *value)
{
    trv_uint_t del;
    trv_str_t *net;
    in_addr_t start, end;

    // Comes before the checks and counters below, so a default may stand next to a binary base and
    // doesn't count as an outside entry.
    if (trv_strcmp(value[0].data, "default") == 0) {

        if (ctx->high.default_value) {
            trv_conf_log_error(
                TRV_LOG_WARN, cf, 0,
                "duplicate default geo range value: \"%V\", old value: \"%v\"",
                &value[1], ctx->high.default_value);
        }

        // A repeated default is only warned about, and the later one wins.
        ctx->high.default_value = trv_http_geo_value(cf, ctx, &value[1]);
        if (ctx->high.default_value == NULL) {
            return TRV_CONF_ERROR;
        }

        return TRV_CONF_OK;
    }

    // Stops range lines that follow a binary include. For those that came earlier,
    // trv_http_geo_include passes outside_entries to the reader.
    if (ctx->binary_include) {
        trv_conf_log_error(
            TRV_LOG_EMERG, cf, 0,
            "binary geo range base \"%s\" cannot be mixed with usual entries",
            ctx->include_name.data);
        return TRV_CONF_ERROR;
    }

    // Allocated by the first range line, so a block with just a default never pays for the table.
    if (ctx->blocks == NULL) {
        ctx->blocks = (trv_array_t **) trv_pcalloc(
            ctx->temp_pool, TRV_GEO_TABLE_SIZE * sizeof(trv_array_t *));
        if (ctx->blocks == NULL) {
            return TRV_CONF_ERROR;
        }
    }

    ctx->entries++;
    // Set for lines inside an include as well; trv_http_geo_include clears it when the file ends.
    ctx->outside_entries = 1;

    if (trv_strcmp(value[0].data, "delete") == 0) {
        net = &value[1];
        del = 1;

    } else {
        net = &value[0];
        del = 0;
    }

    if (trv_http_geo_range_text(net, &start, &end) != TRV_OK) {
        trv_conf_log_error(TRV_LOG_EMERG, cf, 0, "invalid range \"%V\"", net);
        return TRV_CONF_ERROR;
    }

    if (del) {
        // A range that isn't there is worth a warning but doesn't fail the configuration.
        if (trv_http_geo_delete_range(cf, ctx, start, end)) {
            trv_conf_log_error(TRV_LOG_WARN, cf, 0,
                               "no address range \"%V\" to delete", net);
        }

        return TRV_CONF_OK;
    }

    ctx->value = trv_http_geo_value(cf, ctx, &value[1]);
    if (ctx->value == NULL) {
        return TRV_CONF_ERROR;
    }

    ctx->net = net;

    return trv_http_geo_add_range(cf, ctx, start, end);
}

static char *
trv_http_geo_add_range(trv_conf_t *cf, trv_http_geo_conf_ctx_t *ctx,
                       in_addr_t start, in_addr_t end)
{
    in_addr_t n;
    trv_uint_t h, i, s, e, last;
    trv_array_t *a;
    trv_http_geo_range_t *range;

    // Steps to the first address of the next block: 0x0a00ff00 is followed by 0x0a010000.
    for (n = start; n <= end; n = (n + 0x10000) & 0xffff0000) {

        h = n >> 16;

        // Only the first block can start past 0 and only the last can end before 0xffff; those
        // between are covered whole.
        s = (n == start) ? (start & 0xffff) : 0;
        e = ((n | 0xffff) > end) ? (end & 0xffff) : 0xffff;

        a = ctx->blocks[h];

        if (a == NULL) {
            a = trv_array_create(ctx->temp_pool, 64,
                                 sizeof(trv_http_geo_range_t));
            if (a == NULL) {
                return TRV_CONF_ERROR;
            }

            ctx->blocks[h] = a;
        }

        i = a->nelts;
        range = (trv_http_geo_range_t *) a->elts;

        /* from the end: ranges usually come in ascending order */

        while (i) {

            i--;

            // The new piece lies wholly before range i, so the search moves on towards the start
            // of the array.
            if (e < (trv_uint_t) range[i].start) {
                continue;
            }

            // The ranges before i end lower still, so nothing else can overlap and the place is
            // found.
            if (s > (trv_uint_t) range[i].end) {
                /* after range i */
                i++;
                goto insert;
            }

            // The same bounds again: the value is replaced and the array keeps its shape.
            if (s == (trv_uint_t) range[i].start &&
                e == (trv_uint_t) range[i].end) {
                trv_conf_log_error(
                    TRV_LOG_WARN, cf, 0,
                    "duplicate range \"%V\", value: \"%v\", old value: \"%v\"",
                    ctx->net, ctx->value, range[i].value);

                range[i].value = ctx->value;
                goto next;
            }

            if (s > (trv_uint_t) range[i].start &&
                e < (trv_uint_t) range[i].end) {
                /* inside: the old range becomes three */

                if (trv_array_push_n(a, 2) == NULL) {
                    // Two slots are enough, because the old range keeps its own slot as the head.
                    return TRV_CONF_ERROR;
                }

                // Pushing may move the elements, so the pointer has to be fetched again.
                range = (trv_http_geo_range_t *) a->elts;

                // The count already includes the two new slots. With 4 ranges and i = 1 it is now
                // 6, and 6 - 3 - 1 = 2 ranges move from slots 2 and 3 to 4 and 5.
                trv_memmove(&range[i + 3], &range[i + 1],
                            (a->nelts - 3 - i) * sizeof(trv_http_geo_range_t));

                // The tail has to be copied before the old end is overwritten below. Putting 16-31
                // into 0-255 leaves 0-15 and 32-255 with the old value. Both bounds are strictly
                // inside, so e + 1 and s - 1 can't wrap in 16 bits.
                range[i + 2].start = (u_short) (e + 1);
                range[i + 2].end = range[i].end;
                range[i + 2].value = range[i].value;

                range[i + 1].start = (u_short) s;
                range[i + 1].end = (u_short) e;
                range[i + 1].value = ctx->value;

                range[i].end = (u_short) (s - 1);

                goto next;
            }

            if (s == (trv_uint_t) range[i].start &&
                e < (trv_uint_t) range[i].end) {
                /* at the start: the old range keeps its tail */

                range[i].start = (u_short) (e + 1);
                // The index stays, so the new range goes in front of the shortened one: 0-15 laid
                // over 0-255 gives 0-15 and then 16-255.
                goto insert;
            }

            if (s > (trv_uint_t) range[i].start &&
                e == (trv_uint_t) range[i].end) {
                /* at the end: the old range keeps its head */

                range[i].end = (u_short) (s - 1);
                // Here the new range belongs behind the shortened one, so the index moves up by
                // one.
                i++;
                goto insert;
            }

            // What is left is a partial overlap or a new range that sticks out over the old one,
            // such as 0-255 over an existing 16-31. Which value should win isn't clear, so the
            // configuration fails.
            last = (trv_uint_t) range[i].end;

            // The block number gives the first two octets of both ends and the 16-bit bounds give
            // the last two.
            trv_conf_log_error(
                TRV_LOG_EMERG, cf, 0,
                "range \"%V\" overlaps \"%i.%i.%i.%i-%i.%i.%i.%i\"", ctx->net,
                (trv_int_t) (h >> 8), (trv_int_t) (h & 0xff),
                (trv_int_t) (range[i].start >> 8),
                (trv_int_t) (range[i].start & 0xff), (trv_int_t) (h >> 8),
                (trv_int_t) (h & 0xff), (trv_int_t) (last >> 8),
                (trv_int_t) (last & 0xff));

            return TRV_CONF_ERROR;
        }

        /* i == 0: before every range */

    insert:

        if (trv_array_push(a) == NULL) {
            return TRV_CONF_ERROR;
        }

        range = (trv_http_geo_range_t *) a->elts;

        // Opens slot i. With 3 ranges and i = 1 the count is 4 after the push, so 4 - 1 - 1 = 2
        // ranges move up.
        trv_memmove(&range[i + 1], &range[i],
                    (a->nelts - 1 - i) * sizeof(trv_http_geo_range_t));

        range[i].start = (u_short) s;
        range[i].end = (u_short) e;
        range[i].value = ctx->value;

    next:

        // After the last block n would wrap around to 0, which is never above end, and the loop
        // would start over.
        if (h == 0xffff) {
            break;
        }
    }

    return TRV_CONF_OK;
}

/* returns 1 when some block had no such range */
static trv_uint_t
trv_http_geo_delete_range(trv_conf_t *cf, trv_http_geo_conf_ctx_t *ctx,
                          in_addr_t start, in_addr_t end)
{
    in_addr_t n;
    trv_uint_t h, i, s, e, warn;
    trv_array_t *a;
    trv_http_geo_range_t *range;

    (void) cf;

    warn = 0;

    // Cuts the range at the same borders as trv_http_geo_add_range, so deleting with the same
    // bounds looks for the same pieces.
    for (n = start; n <= end; n = (n + 0x10000) & 0xffff0000) {

        h = n >> 16;

        s = (n == start) ? (start & 0xffff) : 0;
        e = ((n | 0xffff) > end) ? (end & 0xffff) : 0xffff;

        a = ctx->blocks[h];

        if (a == NULL || a->nelts == 0) {
            warn = 1;
            // Jumps to the check at the bottom rather than using "continue", which would miss the
            // stop after block 0xffff and let n wrap.
            goto next;
        }

        range = (trv_http_geo_range_t *) a->elts;

        for (i = 0; i < a->nelts; i++) {
            // Both bounds must match exactly. Once 16-31 has been put into 0-255, the old range is
            // held as 0-15 and 32-255, and deleting 0-255 finds nothing.
            if (s == (trv_uint_t) range[i].start &&
                e == (trv_uint_t) range[i].end) {
                break;
            }
        }

        if (i == a->nelts) {
            warn = 1;
            goto next;
        }

        // The count still includes the deleted range, hence the 1 taken off. The order of the
        // others is kept, as later additions need it.
        trv_memmove(&range[i], &range[i + 1],
                    (a->nelts - 1 - i) * sizeof(trv_http_geo_range_t));
        a->nelts--;

    next:

        if (h == 0xffff) {
            break;
        }
    }

    return warn;
}

/* CIDR mode */

static char *
trv_http_geo_cidr(trv_conf_t *cf, trv_http_geo_conf_ctx_t *ctx,
                  trv_str_t *value)
{
    char *rv;
    trv_int_t rc, del;
    trv_str_t *net;
    trv_cidr_t cidr;

    // Both trees come from ctx->pool, because requests search them long after the parse pool is
    // gone.
    if (ctx->tree == NULL) {
        ctx->tree = trv_radix_tree_create(ctx->pool, -1);
        if (ctx->tree == NULL) {
            return TRV_CONF_ERROR;
        }
    }

    if (ctx->tree6 == NULL) {
        ctx->tree6 = trv_radix_tree_create(ctx->pool, -1);
        if (ctx->tree6 == NULL) {
            return TRV_CONF_ERROR;
        }
    }

    // The default is stored as the /0 network of each tree, so an address with no closer network
    // ends up there. Both calls share one value record.
    if (trv_strcmp(value[0].data, "default") == 0) {
        cidr.family = AF_INET;
        cidr.u.in.addr = 0;
        cidr.u.in.mask = 0;

        rv = trv_http_geo_cidr_add(cf, ctx, &cidr, &value[1], &value[0]);

        if (rv != TRV_CONF_OK) {
            return rv;
        }

        cidr.family = AF_INET6;
        trv_memzero(&cidr.u.in6, sizeof(trv_in6_cidr_t));

        return trv_http_geo_cidr_add(cf, ctx, &cidr, &value[1], &value[0]);
    }

    if (trv_strcmp(value[0].data, "delete") == 0) {
        net = &value[1];
        del = 1;

    } else {
        net = &value[0];
        del = 0;
    }

    if (trv_http_geo_cidr_value(cf, net, &cidr) != TRV_OK) {
        return TRV_CONF_ERROR;
    }

    if (cidr.family == AF_INET) {
        cidr.u.in.addr = ntohl(cidr.u.in.addr);
        cidr.u.in.mask = ntohl(cidr.u.in.mask);
    }

    if (del) {
        if (cidr.family == AF_INET6) {
            rc = trv_radix128tree_delete(ctx->tree6, cidr.u.in6.addr.s6_addr,
                                         cidr.u.in6.mask.s6_addr);
        } else {
            rc = trv_radix32tree_delete(ctx->tree, cidr.u.in.addr,
                                        cidr.u.in.mask);
        }

        // As in ranges mode, deleting an unknown network gives a warning and parsing goes on.
        if (rc != TRV_OK) {
            trv_conf_log_error(TRV_LOG_WARN, cf, 0,
                               "no network \"%V\" to delete", net);
        }

        return TRV_CONF_OK;
    }

    return trv_http_geo_cidr_add(cf, ctx, &cidr, &value[1], net);
}

// Stores a value under a network, replacing an earlier one with a warning. The cidr must already
// be in the order its tree uses, and net is the text shown in that warning.
static char *
trv_http_geo_cidr_add(trv_conf_t *cf, trv_http_geo_conf_ctx_t *ctx,
                      trv_cidr_t *cidr, trv_str_t *value, trv_str_t *net)
{
    trv_int_t rc;
    trv_http_variable_value_t *val, *old;

    val = trv_http_geo_value(cf, ctx, value);
    if (val == NULL) {
        return TRV_CONF_ERROR;
    }

    if (cidr->family == AF_INET6) {
        rc = trv_radix128tree_insert(ctx->tree6, cidr->u.in6.addr.s6_addr,
                                     cidr->u.in6.mask.s6_addr, (uintptr_t) val);

        if (rc == TRV_OK) {
            return TRV_CONF_OK;
        }

        if (rc == TRV_ERROR) {
            return TRV_CONF_ERROR;
        }

        /* TRV_BUSY: a second value for the same network replaces the first */

        old = (trv_http_variable_value_t *) trv_radix128tree_find(
            ctx->tree6, cidr->u.in6.addr.s6_addr);

        trv_conf_log_error(
            TRV_LOG_WARN, cf, 0,
            "duplicate network \"%V\", value: \"%v\", old value: \"%v\"", net,
            val, old);

        // The insert reported the network as taken and didn't store the new value, so the old
        // entry is removed before a second try.
        if (trv_radix128tree_delete(ctx->tree6, cidr->u.in6.addr.s6_addr,
                                    cidr->u.in6.mask.s6_addr) != TRV_OK) {
            trv_conf_log_error(TRV_LOG_EMERG, cf, 0, "invalid radix tree");
            return TRV_CONF_ERROR;
        }

        rc = trv_radix128tree_insert(ctx->tree6, cidr->u.in6.addr.s6_addr,
                                     cidr->u.in6.mask.s6_addr, (uintptr_t) val);

    } else {
        rc = trv_radix32tree_insert(ctx->tree, cidr->u.in.addr, cidr->u.in.mask,
                                    (uintptr_t) val);

        // The same steps as for IPv6, on the 32-bit tree.
        if (rc == TRV_OK) {
            return TRV_CONF_OK;
        }

        if (rc == TRV_ERROR) {
            return TRV_CONF_ERROR;
        }

        old = (trv_http_variable_value_t *) trv_radix32tree_find(
            ctx->tree, cidr->u.in.addr);

        trv_conf_log_error(
            TRV_LOG_WARN, cf, 0,
            "duplicate network \"%V\", value: \"%v\", old value: \"%v\"", net,
            val, old);

        if (trv_radix32tree_delete(ctx->tree, cidr->u.in.addr,
                                   cidr->u.in.mask) != TRV_OK) {
            trv_conf_log_error(TRV_LOG_EMERG, cf, 0, "invalid radix tree");
            return TRV_CONF_ERROR;
        }

        rc = trv_radix32tree_insert(ctx->tree, cidr->u.in.addr, cidr->u.in.mask,
                                    (uintptr_t) val);
    }

    // The network was just removed, so a second TRV_BUSY isn't expected and counts as an error
    // like any other failure.
    return rc == TRV_OK ? TRV_CONF_OK : TRV_CONF_ERROR;
}

// Returns the one shared record for a value text, creating it the first time. A list with 100000
// ranges and 200 distinct values thus holds 200 records, and the ranges just point to them. Since
// they are shared, a record must not be changed later for the sake of one entry.
static trv_http_variable_value_t *
trv_http_geo_value(trv_conf_t *cf, trv_http_geo_conf_ctx_t *ctx,
                   trv_str_t *value)
{
    uint32_t hash;
    trv_http_variable_value_t *val;
    trv_http_geo_variable_value_node_t *gvvn;

    (void) cf;

    hash = trv_crc32_long(value->data, value->len);

    gvvn = (trv_http_geo_variable_value_node_t *) trv_str_rbtree_lookup(
        &ctx->rbtree, value, hash);

    if (gvvn) {
        return gvvn->value;
    }

    // Record and text go into the lasting pool. The text has to be copied because the line's words
    // vanish with the next reset of the parse pool.
    val = trv_palloc_type<trv_http_variable_value_t>(ctx->pool);
    if (val == NULL) {
        return NULL;
    }

    val->len = value->len;
    val->data = trv_pstrdup(ctx->pool, value);
    if (val->data == NULL) {
        return NULL;
    }

    val->valid = 1;
    val->no_cacheable = 0;
    val->not_found = 0;
    val->escape = 0;

    // The node only serves to find the value again while parsing, so it goes into the temporary
    // pool.
    gvvn = trv_palloc_type<trv_http_geo_variable_value_node_t>(ctx->temp_pool);
    if (gvvn == NULL) {
        return NULL;
    }

    gvvn->sn.node.key = hash;
    // The node points at the record's copy of the text instead of keeping another.
    gvvn->sn.str.len = val->len;
    gvvn->sn.str.data = val->data;
    gvvn->value = val;
    gvvn->offset = 0;

    trv_rbtree_insert(&ctx->rbtree, &gvvn->sn.node);

    // Reached once per distinct value, as a repeated one returned early above.
    ctx->data_size += trv_geo_value_record_size(value->len);

    return val;
}

static char *
trv_http_geo_add_proxy(trv_conf_t *cf, trv_http_geo_conf_ctx_t *ctx,
                       trv_cidr_t *cidr)
{
    trv_cidr_t *c;

    (void) cf;

    // The list is created by the first "proxy" line and lives in the lasting pool, as requests
    // check addresses against it.
    if (ctx->proxies == NULL) {
        ctx->proxies = trv_array_create(ctx->pool, 4, sizeof(trv_cidr_t));
        if (ctx->proxies == NULL) {
            return TRV_CONF_ERROR;
        }
    }

    // The network is copied by value into the new slot, because the caller's one is a local
    // variable.
    c = (trv_cidr_t *) trv_array_push(ctx->proxies);
    if (c == NULL) {
        return TRV_CONF_ERROR;
    }

    *c = *cidr;

    return TRV_CONF_OK;
}

static trv_int_t
trv_http_geo_cidr_value(trv_conf_t *cf, trv_str_t *net, trv_cidr_t *cidr)
{
    trv_int_t rc;

    // Taken as a single host with a full mask. All bits are set, so the value reads the same in
    // network and host order.
    if (net->len == sizeof("255.255.255.255") - 1 &&
        trv_strcmp(net->data, "255.255.255.255") == 0) {
        cidr->family = AF_INET;
        cidr->u.in.addr = 0xffffffff;
        cidr->u.in.mask = 0xffffffff;

        return TRV_OK;
    }

    rc = trv_ptocidr(net, cidr);

    if (rc == TRV_ERROR) {
        trv_conf_log_error(TRV_LOG_EMERG, cf, 0, "invalid network \"%V\"", net);
        return TRV_ERROR;
    }

    if (rc == TRV_DONE) {
        trv_conf_log_error(TRV_LOG_WARN, cf, 0,
                           "low address bits of %V are meaningless", net);
    }

    return TRV_OK;
}

/* includes and the binary range file */

static char *
trv_http_geo_include(trv_conf_t *cf, trv_http_geo_conf_ctx_t *ctx,
                     trv_str_t *name)
{
    char *rv;
    trv_int_t rc;
    trv_str_t file;
    trv_geo_range_t **table;

    /* a pattern goes to the core's include; its files are parsed as entries */

    if (strpbrk((char *) name->data, "*?[")) {
        // A counter rather than a flag, since an included file may include others. While it isn't
        // 0, trv_http_geo leaves the parse pool alone.
        ctx->including++;
        rv = trv_conf_include(cf, NULL, NULL);
        ctx->including--;
        return rv;
    }

    // Room for ".bin" and the closing zero byte; the length leaves out the zero.
    file.len = name->len + 4;
    file.data = (u_char *) trv_pnalloc(ctx->temp_pool, name->len + 5);
    if (file.data == NULL) {
        return TRV_CONF_ERROR;
    }

    trv_sprintf(file.data, "%V.bin%Z", name);

    if (trv_conf_full_name(cf->cycle, &file, 1) != TRV_OK) {
        return TRV_CONF_ERROR;
    }

    // A binary file holds ranges, so it is tried only in ranges mode, and "ranges" has to come
    // before the include for that.
    if (ctx->ranges) {
        rc = trv_geo_range_base_read(
            cf, ctx->pool, &file, ctx->outside_entries,
            ctx->binary_include ? &ctx->include_name : NULL, &table);

        if (rc == TRV_ERROR) {
            return TRV_CONF_ERROR;
        }

        // With TRV_OK the table is ready and the text file isn't read at all. Any result other
        // than this and TRV_ERROR falls through to the source.
        if (rc == TRV_OK) {
            ctx->high.low = table;
            ctx->binary_include = 1;
            ctx->include_name = file;
            return TRV_CONF_OK;
        }
    }

    /* the source: the same name without ".bin" */

    file.len -= 4;
    // The full path was worked out with the suffix on, so cutting it gives the source path:
    // "/etc/geo.conf.bin" turns into "/etc/geo.conf".
    file.data[file.len] = '\0';

    // Kept so that trv_http_geo_create_binary_base can name its file after the source.
    ctx->include_name = file;

    // Has to be noted before parsing, because the flag is cleared once the file has been read.
    if (ctx->outside_entries) {
        ctx->allow_binary_include = 0;
    }

    ctx->including++;
    rv = trv_conf_parse(cf, &file);
    ctx->including--;

    ctx->includes++;
    // The file's own lines have set the flag. Clearing it makes it speak of lines after the
    // include, which would make the binary file differ from its source.
    ctx->outside_entries = 0;

    return rv;
}

static void
trv_http_geo_create_binary_base(trv_http_geo_conf_ctx_t *ctx)
{
    u_char *name;

    // Out of memory here just means that no binary file is written.
    name = (u_char *) trv_pnalloc(ctx->temp_pool, ctx->include_name.len + 5);
    if (name == NULL) {
        return;
    }

    trv_sprintf(name, "%V.bin%Z", &ctx->include_name);

    // The writer gets the size summed up while parsing, the tree of distinct values and the final
    // table. It must run before the temporary pool, which holds the tree's nodes, is destroyed.
    trv_geo_range_base_write(ctx->pool->log, name, ctx->data_size, &ctx->rbtree,
                             ctx->high.low);
}

/* lookups */

static in_addr_t trv_http_geo_addr(trv_http_request_t *r,
                                   trv_http_geo_ctx_t *ctx, trv_addr_t *addr);

// Value of the variable in networks mode. It reports success for every address, and one without a
// network gets the null value.
trv_int_t
trv_http_geo_cidr_variable(trv_http_request_t *r, trv_http_variable_value_t *v,
                           uintptr_t data)
{
    u_char *p;
    in_addr_t inaddr;
    trv_addr_t addr;
    struct sockaddr_in6 *sin6;
    trv_http_variable_value_t *vv;
    trv_http_geo_ctx_t *ctx = (trv_http_geo_ctx_t *) data;

    // Comes first because it also fills addr, whose family selects the tree.
    inaddr = trv_http_geo_addr(r, ctx, &addr);

    if (addr.sockaddr->sa_family == AF_INET6) {
        sin6 = (struct sockaddr_in6 *) addr.sockaddr;
        p = sin6->sin6_addr.s6_addr;

        if (!IN6_IS_ADDR_V4MAPPED(&sin6->sin6_addr)) {
            vv = (trv_http_variable_value_t *) trv_radix128tree_find(
                ctx->u.trees.tree6, p);
            goto found;
        }
    }

    vv = (trv_http_variable_value_t *) trv_radix32tree_find(ctx->u.trees.tree,
                                                            inaddr);

found:

    if ((uintptr_t) vv == TRV_RADIX_NO_VALUE || vv == NULL) {
        vv = &trv_http_variable_null_value;
    }

    *v = *vv;

    return TRV_OK;
}

// Value of the variable in ranges mode. The default is copied first, so each early way out already
// has an answer in place.
trv_int_t
trv_http_geo_range_variable(trv_http_request_t *r, trv_http_variable_value_t *v,
                            uintptr_t data)
{
    in_addr_t inaddr;
    trv_uint_t n;
    trv_addr_t addr;
    trv_http_geo_range_t *range;
    trv_http_geo_ctx_t *ctx = (trv_http_geo_ctx_t *) data;

    *v = *ctx->u.high.default_value;

    inaddr = trv_http_geo_addr(r, ctx, &addr);

    if (addr.sockaddr->sa_family == AF_INET6 &&
        !IN6_IS_ADDR_V4MAPPED(
            &((struct sockaddr_in6 *) addr.sockaddr)->sin6_addr)) {
        inaddr = INADDR_NONE;
    }

    if (ctx->u.high.low == NULL) {
        return TRV_OK;
    }

    range = ctx->u.high.low[inaddr >> 16];

    if (range) {
        n = inaddr & 0xffff;

        // A plain walk to the closing entry. Parsed ranges don't overlap, so the first match is
        // the only one.
        for (/* void */; range->value; range++) {
            if (n >= (trv_uint_t) range->start &&
                n <= (trv_uint_t) range->end) {
                *v = *range->value;
                break;
            }
        }
    }

    return TRV_OK;
}

/* the address to look up, in host order when IPv4 or IPv4-mapped */
static in_addr_t
trv_http_geo_addr(trv_http_request_t *r, trv_http_geo_ctx_t *ctx,
                  trv_addr_t *addr)
{
    u_char *p;
    in_addr_t inaddr;
    trv_http_variable_value_t *v;
    struct sockaddr_in6 *sin6;

    // The connection's address is the starting point and stays in use when no source variable was
    // named.
    addr->sockaddr = r->connection->sockaddr;
    addr->socklen = r->connection->socklen;

    if (ctx->index != -1) {
        v = trv_http_get_flushed_variable(r, (trv_uint_t) ctx->index);

        if (v == NULL || v->not_found ||
            trv_parse_addr(r->pool, addr, v->data, v->len) != TRV_OK) {
            /* a missing or unparsable address counts as 255.255.255.255 */
            addr->sockaddr = (struct sockaddr *) &trv_http_geo_none;
            addr->socklen = sizeof(struct sockaddr_in);
        }
    }

    // The result code is dropped on purpose: whatever address addr holds after the call is the one
    // used. With a source variable, its address is what the proxy list is checked against.
    if (r->headers_in.x_forwarded_for && ctx->proxies) {
        (void) trv_http_get_forwarded_addr(r, addr,
                                           r->headers_in.x_forwarded_for, NULL,
                                           ctx->proxies, ctx->proxy_recursive);
    }

    switch (addr->sockaddr->sa_family) {

    case AF_INET:
        inaddr = ((struct sockaddr_in *) addr->sockaddr)->sin_addr.s_addr;
        return ntohl(inaddr);

    case AF_INET6:
        sin6 = (struct sockaddr_in6 *) addr->sockaddr;

        // Bytes 12 to 15 of a mapped address hold the IPv4 address, first octet first, so the sum
        // below is already in host order.
        if (IN6_IS_ADDR_V4MAPPED(&sin6->sin6_addr)) {
            p = sin6->sin6_addr.s6_addr;
            // The cast matters for a first octet of 128 or more, which would not fit in a signed
            // int after the shift by 24.
            inaddr = (in_addr_t) p[12] << 24;
            inaddr += p[13] << 16;
            inaddr += p[14] << 8;
            inaddr += p[15];
            return inaddr;
        }

        // INADDR_NONE is also a real address, so callers must check the family in addr to
        // recognise a native IPv6 client.
        return INADDR_NONE;
    }

    // Other families, such as a unix socket, have no IP address and are looked up as
    // 255.255.255.255.
    return INADDR_NONE;
}
