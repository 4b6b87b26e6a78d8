/*
 * The configuration tokeniser and the standard directive slots on hostile
 * text, read as a file (with the 4096-byte buffer refilled across words) or
 * as the "-g" text, through a module whose directives use every slot, a
 * nested block and a block with its own line handler.  Every word handed
 * to a directive must be NUL-terminated, and the slots must store what the
 * value readers give for the same word.
 *
 * With mode bit 1 every directive goes to a line handler instead, and the
 * words and directives the parser hands over are compared with a plain
 * reading of the tokeniser's rules.
 *
 * Input: a mode byte (bit 0: "-g" text; bit 1: compare words), then the
 * text.
 */

#include "fuzz_util.h"
#include "temp_dir.h"

#include <unistd.h>

#include <string>
#include <vector>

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

typedef std::vector<std::vector<std::string>> Directives;

Directives recorded;

char *
record_line(trv_conf_t *cf, trv_command_t *dummy, void *conf)
{
    (void) dummy;
    (void) conf;

    check_words(cf);
    auto *w = (trv_str_t *) cf->args->elts;
    std::vector<std::string> words;
    for (trv_uint_t i = 0; i < cf->args->nelts; i++) {
        words.emplace_back((const char *) w[i].data, w[i].len);
    }
    recorded.push_back(words);
    return TRV_CONF_OK;
}

/* a word as the directive sees it: the escapes translated */
std::string
unescape(const std::string &raw)
{
    std::string out;
    for (size_t i = 0; i < raw.size();) {
        if (raw[i] == '\\' && i + 1 < raw.size()) {
            char c = raw[i + 1];
            if (c == '"' || c == '\'' || c == '\\') {
                out += c;
                i += 2;
                continue;
            }
            if (c == 't' || c == 'r' || c == 'n') {
                out += c == 't' ? '\t' : c == 'r' ? '\r' : '\n';
                i += 2;
                continue;
            }
        }
        out += raw[i++];
    }
    return out;
}

/*
 * The tokeniser's rules read plainly, for a text whose every directive is
 * handed to a line handler: the directives ended by ";", and whether the
 * text is read to its end without a fault.  *longest is the longest word,
 * counted from its first byte (an opening quote included).
 */
bool
model(const std::string &text, Directives &out, size_t *longest)
{
    std::vector<std::string> words;
    std::string raw;
    size_t start = 0;
    bool last_space = true, need_space = false, comment = false;
    bool quoted = false, dq = false, sq = false, variable = false;

    *longest = 0;

    auto end_word = [&](size_t pos) {
        words.push_back(unescape(text.substr(start, pos - start)));
    };

    for (size_t pos = 0; pos < text.size(); pos++) {
        char ch = text[pos];

        if (ch == '\n') {
            comment = false;
        }
        if (comment) {
            continue;
        }
        if (quoted) {
            quoted = false;
            continue;
        }

        if (need_space) {
            if (ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n') {
                last_space = true;
                need_space = false;
                continue;
            }
            if (ch == ';') {
                out.push_back(words);
                words.clear();
                need_space = false;
                last_space = true;
                continue;
            }
            if (ch == ')') {
                last_space = true;
                need_space = false;
            } else {
                return false; /* "{" too: the handler takes no block */
            }
        }

        if (last_space) {
            start = pos;
            if (ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n') {
                continue;
            }
            switch (ch) {
            case ';':
            case '{':
                if (words.empty() || ch == '{') {
                    return false;
                }
                out.push_back(words);
                words.clear();
                continue;
            case '}':
                return false;
            case '#':
                comment = true;
                continue;
            case '\\':
                quoted = true;
                last_space = false;
                continue;
            case '"':
                start = pos + 1;
                dq = true;
                last_space = false;
                continue;
            case '\'':
                start = pos + 1;
                sq = true;
                last_space = false;
                continue;
            case '$':
                variable = true;
                last_space = false;
                continue;
            default:
                last_space = false;
                continue;
            }
        }

        /* inside a word */
        size_t from = (dq || sq) ? start - 1 : start;
        if (pos - from > *longest) {
            *longest = pos - from;
        }

        /* "${" keeps the brace in the word; any byte but "$" ends "$" */
        if (ch == '{' && variable) {
            variable = false;
            continue;
        }
        variable = false;
        if (ch == '\\') {
            quoted = true;
            continue;
        }
        if (ch == '$') {
            variable = true;
            continue;
        }

        bool found = false;
        if (dq) {
            if (ch == '"') {
                dq = false;
                need_space = true;
                found = true;
            }
        } else if (sq) {
            if (ch == '\'') {
                sq = false;
                need_space = true;
                found = true;
            }
        } else if (ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n' ||
                   ch == ';' || ch == '{') {
            last_space = true;
            found = true;
        }

        if (found) {
            end_word(pos);
            if (ch == '{') {
                return false;
            }
            if (ch == ';') {
                out.push_back(words);
                words.clear();
            }
        }
    }

    /* a word left open counts as long as the rest of the text */
    if (!last_space) {
        size_t from = (dq || sq) ? start - 1 : start;
        if (text.size() - from > *longest) {
            *longest = text.size() - from;
        }
    }

    return words.empty() && last_space;
}

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static fuzz::TempDir dir("trv_fuzz_conf");
    if (file_name.empty()) {
        file_name = dir.path() + "/fuzz.conf";
    }

    if (size == 0) {
        return 0;
    }

    module.index = 0;
    module.ctx_index = 0;

    bool param = data[0] & 1;
    bool compare = data[0] & 2;
    data++;
    size--;

    fuzz::Pool pool, temp;
    trv_cycle_t cycle;
    trv_memzero(&cycle, sizeof(trv_cycle_t));
    cycle.pool = pool.pool;
    cycle.log = fuzz::quiet_log();
    cycle.modules = modules;
    cycle.modules_n = 1;
    // the files read, as the cycle keeps them for its workers
    FUZZ_CHECK(trv_array_init(&cycle.config_dump, pool.pool, 1,
                              sizeof(trv_conf_dump_t)) == TRV_OK);
    trv_rbtree_init(&cycle.config_dump_rbtree, &cycle.config_dump_sentinel,
                    trv_str_rbtree_insert_value);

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

    recorded.clear();
    if (compare) {
        cf.handler = record_line;
    }
    char *rv;

    if (param) {
        /* the "-g" text is one buffer of a file without a handle */
        u_char *text = (u_char *) trv_pnalloc(pool.pool, size ? size : 1);
        FUZZ_CHECK(text != nullptr);
        memcpy(text, data, size);
        cycle.conf_param.data = text;
        cycle.conf_param.len = size;
        rv = trv_conf_param(&cf);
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
        rv = trv_conf_parse(&cf, &name);
        FUZZ_CHECK(cf.conf_file == nullptr);
    }

    FUZZ_CHECK(block_depth == 0);

    if (compare) {
        Directives want;
        size_t longest;
        bool ok = model(std::string((const char *) data, size), want, &longest);

        /* a file's word of 4096 bytes or more does not fit the buffer */
        if (!param && longest >= TRV_CONF_BUFFER - 1) {
            return 0;
        }

        FUZZ_CHECK((rv == TRV_CONF_OK) == ok);
        FUZZ_CHECK(recorded == want);
    }
    return 0;
}
