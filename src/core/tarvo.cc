/*
 * Starts the process: main parses the command line into globals, builds a temporary cycle on its
 * own stack, turns that into the real cycle and hands control to a configuration test, a signal
 * sender or a process loop. The order of steps matters: the log needs the parsed prefix and log
 * name, the path set-up needs the temporary cycle's pool, and trv_init_cycle must be given the
 * paths and inherited sockets gathered there. The option globals are filled by trv_get_options and
 * read by the later steps.
 */
#include "trv_config.h"
#include "trv_core.h"
#include "tarvo.h"
#include "trv_connection.h"
#include "trv_process.h"
#include "trv_process_cycle.h"
#include "trv_event_openssl.h"

#include <openssl/crypto.h>
#include <openssl/opensslv.h>

static void trv_show_version_info(void);
static trv_int_t trv_get_options(int argc, char *const *argv);
static trv_int_t trv_process_options(trv_cycle_t *cycle);
static trv_int_t trv_save_argv(trv_cycle_t *cycle, int argc, char *const *argv);
static void trv_dump_configuration(trv_cycle_t *cycle);
static trv_int_t trv_add_inherited_sockets(trv_cycle_t *cycle);

// The help text is printed only from within trv_show_version_info, so "-h" has to raise
// trv_show_version together with this flag.
trv_uint_t trv_show_help;
trv_uint_t trv_show_version;
trv_uint_t trv_show_configure;
// These four point straight into the argument strings, or at a literal, and are not copied; NULL
// means the option was not given.
u_char *trv_prefix;
u_char *trv_error_log;
u_char *trv_conf_file;
u_char *trv_conf_params;
// A non-NULL value turns the run into a signal sender once the cycle has been built.
char *trv_signal;

trv_uint_t trv_test_config;
trv_uint_t trv_dump_config;
trv_uint_t trv_quiet_mode;

// Zero at start, which is TRV_PROCESS_SINGLE. Only that value is raised to the master role in
// main, so a signaller or worker role set earlier survives.
trv_uint_t trv_process;
trv_pid_t trv_pid;
trv_pid_t trv_parent;
trv_int_t trv_max_sockets;
trv_uint_t trv_inherited;
int trv_argc;
// The process's own copy of the arguments, closed by a NULL entry; trv_os_argv keeps the vector
// that main was given.
char **trv_argv;
char *const *trv_os_argv;
char **trv_os_environ;

/* the runtime's environment block */
#if defined(_WIN32)
#define trv_runtime_environ _environ
#else
extern "C" char **environ;
#define trv_runtime_environ environ
#endif

int
main(int argc, char *const *argv)
{
    trv_int_t rc;
    trv_log_t *log;
    trv_cycle_t *cycle, init_cycle;
    trv_core_conf_t *ccf;

    if (trv_strerror_init() != TRV_OK) {
        return 1;
    }

    // Options are parsed before any log exists, so their errors go through trv_log_stderr, and
    // trv_log_init below needs the prefix and log name they supply.
    if (trv_get_options(argc, argv) != TRV_OK) {
        return 1;
    }

    if (trv_show_version) {
        trv_show_version_info();

        // With "-vt" the version is printed and the configuration test still runs; with "-v" alone
        // the program ends here with status 0.
        if (!trv_test_config) {
            return 0;
        }
    }

    trv_max_sockets = -1;

    trv_time_init();
    trv_regex_init();

    trv_pid = GetCurrentProcessId();
    trv_parent = 0;

    log = trv_log_init(trv_prefix, trv_error_log);
    if (log == NULL) {
        return 1;
    }

    /* a failure was logged; the contexts that need the library fail later */
    (void) trv_ssl_init(log);

    // Later steps fill some fields only on demand: conf_param needs "-g" and listening needs the
    // environment variable. Clearing the record makes them empty when neither is present.
    trv_memzero(&init_cycle, sizeof(trv_cycle_t));
    init_cycle.log = log;
    // The global points into this stack frame until the real cycle replaces it.
    trv_cycle = &init_cycle;

    init_cycle.pool = trv_create_pool(1024, log);
    if (init_cycle.pool == NULL) {
        return 1;
    }

    if (trv_save_argv(&init_cycle, argc, argv) != TRV_OK) {
        return 1;
    }

    if (trv_process_options(&init_cycle) != TRV_OK) {
        return 1;
    }

    // A test run lets messages through up to info severity.
    if (trv_test_config) {
        log->log_level = TRV_LOG_INFO;
    }

    if (trv_os_init(log) != TRV_OK) {
        return 1;
    }

    // The option parser can set only the signaller role, so no command line option selects this
    // branch.
    if (trv_process == TRV_PROCESS_WORKER) {
        /*
         * A worker has no console: its standard error is the master's error
         * log, which the worker's own logs write to as well, so a console
         * copy of their lines would only write them twice.
         */
        trv_use_stderr = 0;

        /* it builds its cycle from the files its master's cycle read */
        if (trv_conf_snapshot_load(log) != TRV_OK) {
            return 1;
        }
    }

    if (trv_crc32_table_init() != TRV_OK) {
        return 1;
    }

    trv_slab_sizes_init();

    // The sockets have to be in init_cycle.listening before trv_init_cycle is given that cycle.
    if (trv_add_inherited_sockets(&init_cycle) != TRV_OK) {
        return 1;
    }

    if (trv_preinit_modules() != TRV_OK) {
        return 1;
    }

    /* a master's workers parse the files its cycle was built from */
    trv_conf_keep_files = 1;

    cycle = trv_init_cycle(&init_cycle);
    if (cycle == NULL) {
        // The name is printed while the bootstrap pool still exists, since its completed form may
        // lie in that pool.
        if (trv_test_config) {
            trv_log_stderr(0, "configuration file %s test failed",
                           init_cycle.conf_file.data);
        }

        trv_destroy_pool(init_cycle.pool);
        trv_cycle = NULL;

        return 1;
    }

    /* the bootstrap pool went with the first cycle */
    trv_cycle = cycle;

    /* a worker reads no configuration again */
    trv_conf_snapshot_release();

    // A test run leaves before the pid file is created and before a process loop is entered.
    if (trv_test_config) {
        if (!trv_quiet_mode) {
            trv_log_stderr(0, "configuration file %s test is successful",
                           cycle->conf_file.data);
        }

        // The dump reads file contents held by the cycle, so it has to come before the cycle's
        // pool is destroyed.
        if (trv_dump_config) {
            trv_dump_configuration(cycle);
        }

        trv_destroy_pool(cycle->pool);
        trv_cycle = NULL;

        return 0;
    }

    // The sender also leaves before trv_create_pidfile, so it does not record itself as the
    // running server.
    if (trv_signal) {
        rc = trv_signal_process(cycle, trv_signal);

        /* a signaller's cycle left the bootstrap cycle in place */
        trv_destroy_pool(cycle->pool);
        trv_destroy_pool(init_cycle.pool);
        trv_cycle = NULL;

        return (int) rc;
    }

    trv_os_status(cycle->log);

    trv_cycle = cycle;

    // Whether there is a master is a configuration setting, so the role can be settled only after
    // the cycle is built.
    ccf = (trv_core_conf_t *) trv_get_conf(cycle->conf_ctx, trv_core_module);

    /* a worker keeps its role */
    if (ccf->master && trv_process == TRV_PROCESS_SINGLE) {
        trv_process = TRV_PROCESS_MASTER;
    }

    if (trv_create_pidfile(&ccf->pid, cycle->log) != TRV_OK) {
        return 1;
    }

    if (trv_log_redirect_stderr(cycle) != TRV_OK) {
        return 1;
    }

    // Logging goes through the cycle's log by now, so the built-in log's file is closed, unless it
    // is standard error itself, which has to stay open. A failed close is logged and start-up goes
    // on.
    if (log->file->fd != trv_stderr) {
        if (trv_close_file(log->file->fd) == TRV_FILE_ERROR) {
            trv_log_error(TRV_LOG_ALERT, cycle->log, trv_errno,
                          trv_close_file_n " built-in log failed");
        }
    }

    // For a master or a single process the console copies of log lines end here; a worker ended
    // them earlier.
    trv_use_stderr = 0;

    if (trv_process == TRV_PROCESS_MASTER ||
        trv_process == TRV_PROCESS_WORKER) {
        /* never returns */
        trv_master_process_cycle(cycle);
    }

    // Reached only by a process that is neither master nor worker.
    trv_single_process_cycle(cycle);

    return 0;
}

/*
 * "TARVO" lists sockets handed down by the process that started this one,
 * each number followed by ":" or ";".
 */
static trv_int_t
trv_add_inherited_sockets(trv_cycle_t *cycle)
{
    // v marks the start of the current number and p looks for its end. For "5;6;" the first ";"
    // yields 5 and moves v to offset 2, the second yields 6 and moves v to offset 4, where p also
    // stops, so nothing is left over.
    u_char *p, *v, *inherited;
    trv_int_t s;
    trv_listening_t *ls;

    inherited = (u_char *) getenv(TRV_VAR);

    if (inherited == NULL) {
        return TRV_OK;
    }

    trv_log_error(TRV_LOG_NOTICE, cycle->log, 0,
                  "using inherited sockets from \"%s\"", inherited);

    // There is room for ten sockets to begin with. Further ones make the array grow, which can
    // move its elements, so ls must not be kept across a push.
    if (trv_array_init(&cycle->listening, cycle->pool, 10,
                       sizeof(trv_listening_t)) != TRV_OK) {
        return TRV_ERROR;
    }

    for (p = inherited, v = p; *p; p++) {

        if (*p != ':' && *p != ';') {
            continue;
        }

        s = trv_atoi(v, p - v);

        // A bad number ends the scan, but the sockets already taken are kept and still passed on
        // below.
        if (s == TRV_ERROR) {
            trv_log_error(TRV_LOG_EMERG, cycle->log, 0,
                          "invalid socket number \"%s\" in " TRV_VAR
                          " environment variable, ignoring the rest"
                          " of the variable",
                          v);
            break;
        }

        v = p + 1;

        ls = (trv_listening_t *) trv_array_push(&cycle->listening);
        if (ls == NULL) {
            return TRV_ERROR;
        }

        // trv_array_push returns memory that has not been cleared, so the fields not set here
        // would otherwise hold garbage.
        trv_memzero(ls, sizeof(trv_listening_t));

        ls->fd = (trv_socket_t) s;
        ls->inherited = 1;
    }

    // Text after the last separator is not taken as a socket: "5;6" leaves v at offset 2 and p at
    // 3, so 6 is reported and only 5 is kept.
    if (v != p) {
        trv_log_error(TRV_LOG_EMERG, cycle->log, 0,
                      "invalid socket number \"%s\" in " TRV_VAR
                      " environment variable, ignoring",
                      v);
    }

    // Set whenever the variable exists, even if no number in it was usable.
    trv_inherited = 1;

    return trv_set_inherited_sockets(cycle);
}

/* "-T": every configuration file read, once, in the order first read */
static void
trv_dump_configuration(trv_cycle_t *cycle)
{
    // Walks the cycle's config_dump array, whose elements pair a file name with a buffer of its
    // contents, and writes each to standard output between a heading and a line end.
    trv_buf_t *b;
    trv_uint_t i;
    trv_conf_dump_t *cd;

    cd = (trv_conf_dump_t *) cycle->config_dump.elts;

    for (i = 0; i < cycle->config_dump.nelts; i++) {

        trv_write_stdout("# configuration file ");
        (void) trv_write_fd(trv_stdout, cd[i].name.data, cd[i].name.len);
        trv_write_stdout(":" TRV_LINEFEED);

        // The bytes from pos to last are written by count, so the contents need no terminating
        // zero.
        b = cd[i].buffer;

        (void) trv_write_fd(trv_stdout, b->pos, b->last - b->pos);
        trv_write_stdout(TRV_LINEFEED);
    }
}

// Writes to standard error, leaving standard output to the configuration dump. The version line is
// unconditional, while the usage and build parts depend on the flags set by "-h" and "-V".
static void
trv_show_version_info(void)
{
    const char *running;

    trv_write_stderr("vesk version: " TRV_VER CRLF);

    if (trv_show_help) {
        /* one line of the usage text per source line */
        /* clang-format off */
        trv_write_stderr(
            "Usage: vesk [-?hvVtTq] [-s signal] [-p prefix]" CRLF
            "             [-e filename] [-c filename] [-g directives]" CRLF CRLF
            "Options:" CRLF
            "  -?,-h         : this help" CRLF
            "  -v            : show version and exit" CRLF
            "  -V            : show version and configure options then exit"
            CRLF
            "  -t            : test configuration and exit" CRLF
            "  -T            : test configuration, dump it and exit" CRLF
            "  -q            : suppress non-error messages "
            "during configuration testing" CRLF
            "  -s signal     : send signal to a master process: "
            "stop, quit, reopen, reload" CRLF
            "  -p prefix     : set prefix path (default: NONE)" CRLF
            "  -e filename   : set error log file "
            "(default: " TRV_ERROR_LOG_PATH ")" CRLF
            "  -c filename   : set configuration file "
            "(default: " TRV_CONF_PATH ")" CRLF
            "  -g directives : set global directives out of configuration "
            "file" CRLF CRLF);
        /* clang-format on */
    }

    if (trv_show_configure) {

        trv_write_stderr("built by " TRV_COMPILER CRLF);

        // The line is left open here because the version of the running library may still be added
        // to it; the line end follows below.
        trv_write_stderr("built with " OPENSSL_VERSION_TEXT);

        running = OpenSSL_version(OPENSSL_VERSION);

        // The macro is the text of the headers compiled against and the call asks the library
        // loaded now, so the two differ when the shared library has been replaced since the build.
        if (strcmp(running, OPENSSL_VERSION_TEXT) != 0) {
            trv_write_stderr(" (running with ");
            trv_write_stderr(running);
            trv_write_stderr(")");
        }

        trv_write_stderr(CRLF);

        trv_write_stderr("TLS SNI support enabled" CRLF);

        trv_write_stderr("configure arguments: " TRV_CONFIGURE CRLF);
    }
}

// Letters may be grouped, as in "-tq". An option with a value takes the rest of its argument or,
// if that is empty, the next argument, so "-cfile", "-c file" and "-tc file" all work; the value
// ends the group.
static trv_int_t
trv_get_options(int argc, char *const *argv)
{
    u_char *p;
    trv_int_t i;

    for (i = 1; i < argc; i++) {

        p = (u_char *) argv[i];

        // An empty argument fails this test too. A lone "-" passes it, finds no letters and has no
        // effect.
        if (*p++ != '-') {
            trv_log_stderr(0, "invalid option: \"%s\"", argv[i]);
            return TRV_ERROR;
        }

        while (*p) {

            switch (*p++) {

            case '?':
            case 'h':
                trv_show_version = 1;
                trv_show_help = 1;
                break;

            case 'v':
                trv_show_version = 1;
                break;

            case 'V':
                trv_show_version = 1;
                trv_show_configure = 1;
                break;

            case 't':
                trv_test_config = 1;
                break;

            case 'T':
                trv_test_config = 1;
                trv_dump_config = 1;
                break;

            case 'q':
                trv_quiet_mode = 1;
                break;

            case 'p':
                if (*p) {
                    trv_prefix = p;
                    goto next;
                }

                // argv ends with a NULL entry, so when "-p" is the last argument the step forward
                // reads that NULL and the error below is reported. The other options with values
                // rely on the same thing.
                if (argv[++i]) {
                    trv_prefix = (u_char *) argv[i];
                    goto next;
                }

                trv_log_stderr(0, "option \"-p\" requires directory name");
                return TRV_ERROR;

            case 'e':
                if (*p) {
                    trv_error_log = p;

                } else if (argv[++i]) {
                    trv_error_log = (u_char *) argv[i];

                } else {
                    trv_log_stderr(0, "option \"-e\" requires file name");
                    return TRV_ERROR;
                }

                // Replaces the word before trv_log_init sees it, so "stderr" is not taken for a
                // file name.
                if (trv_strcmp(trv_error_log, "stderr") == 0) {
                    trv_error_log = (u_char *) "";
                }

                goto next;

            case 'c':
                if (*p) {
                    trv_conf_file = p;
                    goto next;
                }

                if (argv[++i]) {
                    trv_conf_file = (u_char *) argv[i];
                    goto next;
                }

                trv_log_stderr(0, "option \"-c\" requires file name");
                return TRV_ERROR;

            case 'g':
                if (*p) {
                    trv_conf_params = p;
                    goto next;
                }

                if (argv[++i]) {
                    trv_conf_params = (u_char *) argv[i];
                    goto next;
                }

                trv_log_stderr(0, "option \"-g\" requires parameter");
                return TRV_ERROR;

            case 's':
                if (*p) {
                    trv_signal = (char *) p;

                } else if (argv[++i]) {
                    trv_signal = argv[i];

                } else {
                    trv_log_stderr(0, "option \"-s\" requires parameter");
                    return TRV_ERROR;
                }

                // Only these four names are accepted, and the role is changed only after the name
                // has been checked.
                if (strcmp(trv_signal, "stop") == 0 ||
                    strcmp(trv_signal, "quit") == 0 ||
                    strcmp(trv_signal, "reopen") == 0 ||
                    strcmp(trv_signal, "reload") == 0) {
                    trv_process = TRV_PROCESS_SIGNALLER;
                    goto next;
                }

                trv_log_stderr(0, "invalid option: \"-s %s\"", trv_signal);
                return TRV_ERROR;

            default:
                // p has already moved past the letter, so the unknown one is just behind it.
                trv_log_stderr(0, "invalid option: \"%c\"", (int) *(p - 1));
                return TRV_ERROR;
            }
        }

    // A plain break would leave only the switch and read the option's value as more letters. The
    // jump leaves both, and the loop's own step then passes over a value taken from the next
    // argument.
    next:

        continue;
    }

    return TRV_OK;
}

// The copies come from trv_alloc and not from the cycle's pool, because the bootstrap pool is
// destroyed long before the process ends.
static trv_int_t
trv_save_argv(trv_cycle_t *cycle, int argc, char *const *argv)
{
    size_t len;
    trv_int_t i;

    trv_os_argv = argv;
    trv_argc = argc;

    /* a copy of its own that lives as long as the process */
    trv_argv = (char **) trv_alloc((argc + 1) * sizeof(char *), cycle->log);
    if (trv_argv == NULL) {
        return TRV_ERROR;
    }

    for (i = 0; i < argc; i++) {
        // The length counts the terminating zero, as trv_cpystrn is given the size of the whole
        // destination.
        len = trv_strlen(argv[i]) + 1;

        trv_argv[i] = (char *) trv_alloc(len, cycle->log);
        if (trv_argv[i] == NULL) {
            return TRV_ERROR;
        }

        (void) trv_cpystrn((u_char *) trv_argv[i], (u_char *) argv[i], len);
    }

    // i equals argc here, which is the extra slot allocated above.
    trv_argv[i] = NULL;

    trv_os_environ = trv_runtime_environ;

    return TRV_OK;
}

// Turns the option globals into the cycle's paths. Each string is either allocated from the
// cycle's pool or shared with the argument text, and is measured by its len field.
static trv_int_t
trv_process_options(trv_cycle_t *cycle)
{
    u_char *p;
    size_t len;

    if (trv_prefix) {
        len = trv_strlen(trv_prefix);
        p = trv_prefix;

        /* the prefix always ends in a separator */
        if (len == 0 || !trv_path_separator(p[len - 1])) {
            // For "/opt/x" the length is 6, so 7 bytes are taken, the separator goes to offset 6
            // and len becomes 7. No zero is added. A prefix that already ends in a separator is
            // used where it lies.
            p = (u_char *) trv_pnalloc(cycle->pool, len + 1);
            if (p == NULL) {
                return TRV_ERROR;
            }

            trv_memcpy(p, trv_prefix, len);
            p[len++] = '/';
        }

        cycle->conf_prefix.len = len;
        cycle->conf_prefix.data = p;
        cycle->prefix.len = len;
        cycle->prefix.data = p;

    } else {

        /* one byte beyond the directory's buffer for the separator */
        p = (u_char *) trv_pnalloc(cycle->pool, TRV_MAX_PATH + 1);
        if (p == NULL) {
            return TRV_ERROR;
        }

        // A length of zero means failure, and the system error is reported with the message.
        len = trv_getcwd(p, TRV_MAX_PATH);
        if (len == 0) {
            trv_log_stderr(trv_errno, "[emerg]: " trv_getcwd_n " failed");
            return TRV_ERROR;
        }

        p[len++] = '/';

        cycle->conf_prefix.len = len;
        cycle->conf_prefix.data = p;
        cycle->prefix.len = len;
        cycle->prefix.data = p;
    }

    if (trv_conf_file) {
        cycle->conf_file.len = trv_strlen(trv_conf_file);
        cycle->conf_file.data = trv_conf_file;

    } else {
        trv_str_set(&cycle->conf_file, TRV_CONF_PATH);
    }

    // The name has to be completed before the scan below, which cuts the configuration directory
    // out of it.
    if (trv_conf_full_name(cycle, &cycle->conf_file, 0) != TRV_OK) {
        return TRV_ERROR;
    }

    /* the configuration's directory, its last separator included */
    for (p = cycle->conf_file.data + cycle->conf_file.len - 1;
         p > cycle->conf_file.data; p--) {
        // Scanning backwards finds the last separator first: in "/a/b.conf" it is at offset 2, so
        // conf_prefix becomes the 3 bytes "/a/". It shares the memory of conf_file, and prefix
        // keeps its earlier value.
        if (trv_path_separator(*p)) {
            cycle->conf_prefix.len = p - cycle->conf_file.data + 1;
            cycle->conf_prefix.data = cycle->conf_file.data;
            break;
        }
    }

    // The log name is stored as given, without being completed like the configuration name.
    if (trv_error_log) {
        cycle->error_log.len = trv_strlen(trv_error_log);
        cycle->error_log.data = trv_error_log;

    } else {
        trv_str_set(&cycle->error_log, TRV_ERROR_LOG_PATH);
    }

    if (trv_conf_params) {
        cycle->conf_param.len = trv_strlen(trv_conf_params);
        cycle->conf_param.data = trv_conf_params;
    }

    return TRV_OK;
}
