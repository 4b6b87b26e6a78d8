/*
 * The configuration tokeniser and the standard directive slots on hostile
 * text, read as a file (with the 4096-byte buffer refilled across words) or
 * as the "-g" text, through a module whose directives use every slot, a
 * nested block and a block with its own line handler.  Every word handed
 * to a directive must be NUL-terminated, and the slots must store what the
 * value readers give for the same word.
 *
 * Input: a mode byte (odd: "-g" text), then the text.
 */

#include "fuzz_util.h"

#include <unistd.h>

#include <string>

namespace {

struct FuzzConf {
    trv_flag_t flag;
    trv_str_t str;
    trv_array_t *strs;
    trv_array_t *kv;
    trv_int_t num;
    ssize_t size;
    off_t off;
    trv_msec_t msec;
    time_t sec;
    trv_bufs_t bufs;
    trv_uint_t enumv;
    trv_uint_t mask;
    trv_uint_t access;
    trv_str_t old;
};

trv_conf_num_bounds_t num_bounds = {trv_conf_check_num_bounds, 1, 100};
trv_conf_deprecated_t old_deprecated = {trv_conf_deprecated, "old", "str"};

trv_conf_enum_t enum_values[] = {
    {trv_string("first"), 1}, {trv_string("second"), 2}, {trv_null_string, 0}};

trv_conf_bitmask_t mask_values[] = {{trv_string("a"), 0x1},
                                    {trv_string("b"), 0x2},
                                    {trv_string("c"), 0x6},
                                    {trv_null_string, 0}};

trv_uint_t block_depth;
trv_uint_t table_lines;

/* every word of the directive ends with a NUL byte */
void
check_words(trv_conf_t *cf)
{
    auto *w = (trv_str_t *) cf->args->elts;
    FUZZ_CHECK(cf->args->nelts >= 1);
    for (trv_uint_t i = 0; i < cf->args->nelts; i++) {
        FUZZ_CHECK(w[i].data != nullptr && w[i].data[w[i].len] == '\0');
    }
}

char *
nested_block(trv_conf_t *cf, trv_command_t *cmd, void *conf)
{
    (void) cmd;
    (void) conf;

    check_words(cf);

    /* a real block directive is not nested without end either */
    if (block_depth == 32) {
        return (char *) "is nested too deeply";
    }
    block_depth++;
    char *rv = trv_conf_parse(cf, nullptr);
    block_depth--;
    return rv;
}

char *
table_line(trv_conf_t *cf, trv_command_t *dummy, void *conf)
{
    (void) dummy;
    (void) conf;

    check_words(cf);
    table_lines++;
    return cf->args->nelts == 2 ? TRV_CONF_OK : (char *) "invalid line";
}

char *
table_block(trv_conf_t *cf, trv_command_t *cmd, void *conf)
{
    (void) cmd;

    check_words(cf);

    trv_conf_t save = *cf;
    cf->handler = table_line;
    cf->handler_conf = conf;
    char *rv = trv_conf_parse(cf, nullptr);
    *cf = save;
    return rv;
}

/* a slot whose stored value is compared with the reader's own answer */
template <typename T, typename Read>
char *
checked_slot(trv_conf_t *cf, trv_command_t *cmd, void *conf,
             char *(*slot)(trv_conf_t *, trv_command_t *, void *), T *field,
             Read read)
{
    check_words(cf);
    char *rv = slot(cf, cmd, conf);
    if (rv == TRV_CONF_OK) {
        auto *w = (trv_str_t *) cf->args->elts;
        FUZZ_CHECK(*field == (T) read(&w[1]));
    }
    return rv;
}

FuzzConf *the_conf;

char *
size_slot(trv_conf_t *cf, trv_command_t *cmd, void *conf)
{
    return checked_slot(cf, cmd, conf, trv_conf_set_size_slot, &the_conf->size,
                        [](trv_str_t *w) { return trv_parse_size(w); });
}

char *
off_slot(trv_conf_t *cf, trv_command_t *cmd, void *conf)
{
    return checked_slot(cf, cmd, conf, trv_conf_set_off_slot, &the_conf->off,
                        [](trv_str_t *w) { return trv_parse_offset(w); });
}

char *
msec_slot(trv_conf_t *cf, trv_command_t *cmd, void *conf)
{
    return checked_slot(cf, cmd, conf, trv_conf_set_msec_slot, &the_conf->msec,
                        [](trv_str_t *w) { return trv_parse_time(w, 0); });
}

char *
sec_slot(trv_conf_t *cf, trv_command_t *cmd, void *conf)
{
    return checked_slot(cf, cmd, conf, trv_conf_set_sec_slot, &the_conf->sec,
                        [](trv_str_t *w) { return trv_parse_time(w, 1); });
}

#define FUZZ_MAIN (TRV_MAIN_CONF | TRV_DIRECT_CONF)
#define FUZZ_FIELD(f) offsetof(FuzzConf, f)
#define FUZZ_SLOT(name, type, slot, field, post)                               \
    {                                                                          \
        trv_string(name), FUZZ_MAIN | (type), slot, 0, FUZZ_FIELD(field), post \
    }

trv_command_t commands[] = {
    FUZZ_SLOT("flag", TRV_CONF_FLAG, trv_conf_set_flag_slot, flag, nullptr),
    FUZZ_SLOT("str", TRV_CONF_TAKE1, trv_conf_set_str_slot, str, nullptr),
    FUZZ_SLOT("strs", TRV_CONF_TAKE1, trv_conf_set_str_array_slot, strs,
              nullptr),
    FUZZ_SLOT("kv", TRV_CONF_TAKE2, trv_conf_set_keyval_slot, kv, nullptr),
    FUZZ_SLOT("num", TRV_CONF_TAKE1, trv_conf_set_num_slot, num, &num_bounds),
    FUZZ_SLOT("size", TRV_CONF_TAKE1, size_slot, size, nullptr),
    FUZZ_SLOT("off", TRV_CONF_TAKE1, off_slot, off, nullptr),
    FUZZ_SLOT("msec", TRV_CONF_TAKE1, msec_slot, msec, nullptr),
    FUZZ_SLOT("sec", TRV_CONF_TAKE1, sec_slot, sec, nullptr),
    FUZZ_SLOT("bufs", TRV_CONF_TAKE2, trv_conf_set_bufs_slot, bufs, nullptr),
    FUZZ_SLOT("enum", TRV_CONF_TAKE1, trv_conf_set_enum_slot, enumv,
              enum_values),
    FUZZ_SLOT("mask", TRV_CONF_1MORE, trv_conf_set_bitmask_slot, mask,
              mask_values),
    FUZZ_SLOT("access", TRV_CONF_TAKE123, trv_conf_set_access_slot, access,
              nullptr),
    FUZZ_SLOT("old", TRV_CONF_TAKE1, trv_conf_set_str_slot, old,
              &old_deprecated),
    {trv_string("block"), FUZZ_MAIN | TRV_CONF_BLOCK | TRV_CONF_ANY,
     nested_block, 0, 0, nullptr},
    {trv_string("table"), FUZZ_MAIN | TRV_CONF_BLOCK | TRV_CONF_NOARGS,
     table_block, 0, 0, nullptr},
    {trv_string("other"), 0x02000000 | TRV_CONF_NOARGS, nested_block, 0, 0,
     nullptr},
    trv_null_command};

trv_module_t module = {TRV_MODULE_V1, nullptr, commands, TRV_CORE_MODULE,
                       nullptr,       nullptr, nullptr,  nullptr,
                       nullptr,       nullptr, nullptr,  TRV_MODULE_V1_PADDING};

trv_module_t *modules[] = {&module, nullptr};

void
unset(FuzzConf *c)
{
    trv_memzero(c, sizeof(FuzzConf));
    c->flag = TRV_CONF_UNSET;
    c->strs = (trv_array_t *) TRV_CONF_UNSET_PTR;
    c->kv = (trv_array_t *) TRV_CONF_UNSET_PTR;
    c->num = TRV_CONF_UNSET;
    c->size = TRV_CONF_UNSET_SIZE;
    c->off = TRV_CONF_UNSET;
    c->msec = TRV_CONF_UNSET_MSEC;
    c->sec = TRV_CONF_UNSET;
    c->enumv = TRV_CONF_UNSET_UINT;
    c->access = TRV_CONF_UNSET_UINT;
}

std::string file_name;

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (file_name.empty()) {
        char tmpl[] = "/tmp/trv_fuzz_conf.XXXXXX";
        FUZZ_CHECK(mkdtemp(tmpl) != nullptr);
        file_name = std::string(tmpl) + "/fuzz.conf";
    }

    if (size == 0) {
        return 0;
    }

    module.index = 0;
    module.ctx_index = 0;

    bool param = data[0] & 1;
    data++;
    size--;

    fuzz::Pool pool, temp;
    trv_cycle_t cycle;
    trv_memzero(&cycle, sizeof(trv_cycle_t));
    cycle.pool = pool.pool;
    cycle.log = fuzz::quiet_log();
    cycle.modules = modules;
    cycle.modules_n = 1;

    FuzzConf fc;
    unset(&fc);
    the_conf = &fc;
    void *ctx[1] = {&fc};

    trv_conf_t cf;
    trv_memzero(&cf, sizeof(trv_conf_t));
    cf.args = trv_array_create(pool.pool, 10, sizeof(trv_str_t));
    FUZZ_CHECK(cf.args != nullptr);
    cf.cycle = &cycle;
    cf.pool = pool.pool;
    cf.temp_pool = temp.pool;
    cf.log = cycle.log;
    cf.ctx = ctx;
    cf.module_type = TRV_CORE_MODULE;
    cf.cmd_type = TRV_MAIN_CONF;

    block_depth = 0;
    table_lines = 0;

    if (param) {
        /* the "-g" text is one buffer of a file without a handle */
        u_char *text = (u_char *) trv_pnalloc(pool.pool, size ? size : 1);
        FUZZ_CHECK(text != nullptr);
        memcpy(text, data, size);
        cycle.conf_param.data = text;
        cycle.conf_param.len = size;
        (void) trv_conf_param(&cf);
        FUZZ_CHECK(cf.conf_file == nullptr);

    } else {
        FILE *f = fopen(file_name.c_str(), "wb");
        FUZZ_CHECK(f != nullptr);
        FUZZ_CHECK(fwrite(data, 1, size, f) == size);
        FUZZ_CHECK(fclose(f) == 0);

        trv_str_t name;
        name.len = file_name.size();
        name.data = (u_char *) trv_pnalloc(pool.pool, name.len + 1);
        FUZZ_CHECK(name.data != nullptr);
        memcpy(name.data, file_name.c_str(), name.len + 1);
        (void) trv_conf_parse(&cf, &name);
        FUZZ_CHECK(cf.conf_file == nullptr);
    }

    FUZZ_CHECK(block_depth == 0);
    return 0;
}
