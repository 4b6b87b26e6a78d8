/*
 * A whole "-t" load in this process: the input is the main configuration
 * file of a fresh prefix, and the cycle code builds a cycle from it as
 * "tarvo -t" does (modules, blocks, includes, log and pid files, zones),
 * then releases everything.  A load may succeed or fail; it must not crash,
 * hang or leak.
 *
 * The load creates and opens the files it names, so inputs that could
 * name one outside the prefix are skipped: "..", a drive letter, or an
 * absolute name in a directive other than those whose names the load never
 * opens (location, rewrite, return, root and the like), which keeps
 * "location /", "rewrite ^/a /b" and "return 301 /x" in reach.
 * Host names are never looked up (no_resolver.cc).  A text that begins
 * with "#T" is loaded as "-T" loads it, keeping the text of every file.
 */

#include "fuzz_util.h"
#include "temp_dir.h"

#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

extern "C" {
extern trv_uint_t trv_test_config;
extern trv_uint_t trv_quiet_mode;
extern trv_uint_t trv_dump_config;
}

namespace {

std::string prefix;

void
set_str(trv_cycle_t *cycle, trv_str_t *s, const std::string &text)
{
    s->len = text.size();
    s->data = (u_char *) trv_pnalloc(cycle->pool, text.size() + 1);
    FUZZ_CHECK(s->data != nullptr);
    memcpy(s->data, text.c_str(), text.size() + 1);
}

int
remove_entry(const char *path, const struct stat *sb, int flag, struct FTW *f)
{
    (void) sb;
    (void) flag;
    (void) f;
    return remove(path);
}

/* an empty prefix with its conf and logs folders */
void
fresh_prefix()
{
    nftw(prefix.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
    FUZZ_CHECK(mkdir(prefix.c_str(), 0700) == 0);
    FUZZ_CHECK(mkdir((prefix + "/conf").c_str(), 0700) == 0);
    FUZZ_CHECK(mkdir((prefix + "/logs").c_str(), 0700) == 0);
}

/* directives whose absolute names are never opened by a load */
bool
names_no_file(const std::string &directive)
{
    static const char *const safe[] = {
        "location",
        "rewrite",
        "return",
        "root",
        "alias",
        "try_files",
        "index",
        "error_page",
        "set",
        "if",
        "server_name",
        "log_format",
        "post_action",
        "early_hints",
        "limit_except",
        "add_header",
        "default_type",
        "types",
        "client_body_early_read",
    };
    for (const char *name : safe) {
        if (directive == name) {
            return true;
        }
    }
    return false;
}

bool
is_blank(uint8_t c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool
stays_in_prefix(const uint8_t *data, size_t size)
{
    std::string directive;
    bool first = true; /* the next word starts a statement */

    for (size_t i = 0; i < size; i++) {
        uint8_t c = data[i];

        if (c == '.' && i + 1 < size && data[i + 1] == '.') {
            return false;
        }
        if (c == ':' && i > 0 &&
            ((data[i - 1] | 0x20) >= 'a' && (data[i - 1] | 0x20) <= 'z')) {
            return false;
        }
        if (c == ';' || c == '{' || c == '}') {
            first = true;
            continue;
        }
        if (is_blank(c)) {
            continue;
        }

        /* a word: quotes do not hide a separator at its start */
        size_t start = i;
        while (i < size && !is_blank(data[i]) && data[i] != ';' &&
               data[i] != '{' && data[i] != '}') {
            i++;
        }
        std::string word((const char *) data + start, i - start);
        i--;

        if (first) {
            directive = word;
            first = false;
        }

        size_t k = word.find_first_not_of("\"'");
        bool absolute =
            k != std::string::npos && (word[k] == '/' || word[k] == '\\');
        if (absolute && !names_no_file(directive)) {
            return false;
        }
        /* a word of the directive's name itself, such as "/x;" */
        if (word.find_first_of("/\\") != std::string::npos &&
            word.find('=') != std::string::npos && !names_no_file(directive)) {
            return false;
        }
    }
    return true;
}

/* what the end of the process does for the cycle it ran on */
void
end_cycle(trv_cycle_t *cycle)
{
    trv_list_part_t *part;

    for (part = &cycle->shared_memory.part; part; part = part->next) {
        auto *zone = (trv_shm_zone_t *) part->elts;
        for (trv_uint_t i = 0; i < part->nelts; i++) {
            trv_shm_free(&zone[i].shm);
        }
    }

    for (part = &cycle->open_files.part; part; part = part->next) {
        auto *file = (trv_open_file_t *) part->elts;
        for (trv_uint_t i = 0; i < part->nelts; i++) {
            if (file[i].fd != TRV_INVALID_FILE && file[i].fd != trv_stderr) {
                CloseHandle(file[i].fd);
            }
        }
    }

    auto *ls = (trv_listening_t *) cycle->listening.elts;
    for (trv_uint_t i = 0; i < cycle->listening.nelts; i++) {
        if (ls[i].fd != INVALID_SOCKET) {
            closesocket(ls[i].fd);
        }
    }

    trv_destroy_pool(cycle->pool);
}

} // namespace

extern "C" int
LLVMFuzzerInitialize(int *argc, char ***argv)
{
    (void) argc;
    (void) argv;

    trv_log_t *log = fuzz::quiet_log();
    log->log_level = TRV_LOG_INFO;

    FUZZ_CHECK(trv_strerror_init() == TRV_OK);
    trv_regex_init();
    FUZZ_CHECK(trv_os_init(log) == TRV_OK);
    FUZZ_CHECK(trv_crc32_table_init() == TRV_OK);
    trv_slab_sizes_init();
    FUZZ_CHECK(trv_preinit_modules() == TRV_OK);

    trv_test_config = 1;
    trv_quiet_mode = 1;

    static fuzz::TempDir dir("trv_fuzz_load");
    prefix = dir.path();
    return 0;
}

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (!stays_in_prefix(data, size)) {
        return 0;
    }

    fresh_prefix();
    trv_dump_config = size >= 2 && data[0] == '#' && data[1] == 'T';

    FILE *f = fopen((prefix + "/conf/tarvo.conf").c_str(), "wb");
    FUZZ_CHECK(f != nullptr);
    FUZZ_CHECK(fwrite(data, 1, size, f) == size);
    FUZZ_CHECK(fclose(f) == 0);

    /* the bootstrap cycle, as main builds it */
    auto *init = new trv_cycle_t{};
    init->log = fuzz::quiet_log();
    init->pool = trv_create_pool(1024, init->log);
    FUZZ_CHECK(init->pool != nullptr);
    set_str(init, &init->prefix, prefix + "/");
    set_str(init, &init->conf_prefix, prefix + "/conf/");
    set_str(init, &init->conf_file, prefix + "/conf/tarvo.conf");
    set_str(init, &init->error_log, "logs/error.log");
    trv_cycle = init;

    /* the load points the standard error at its log, as "-t" does */
    int saved_stderr = dup(2);
    FUZZ_CHECK(saved_stderr != -1);

    trv_cycle_t *cycle = trv_init_cycle(init);

    if (cycle == nullptr) {
        trv_destroy_pool(init->pool);
    } else {
        /* the bootstrap pool went with the first cycle */
        trv_cycle = cycle;
        end_cycle(cycle);
    }

    trv_cycle = nullptr;
    delete init;

    FUZZ_CHECK(dup2(saved_stderr, 2) == 2);
    close(saved_stderr);
    return 0;
}
