#ifndef TESTS_UNIT_EVENT_EVMOD_HARNESS_H
#define TESTS_UNIT_EVENT_EVMOD_HARNESS_H

/*
 * A small echo server on the real event loop, for the event-method and
 * accept tests.  Each server runs in a forked child, so that every test
 * starts from a clean process (the methods keep process-wide state, and
 * descriptor limits are per process); the test process itself is the
 * client.  The child stops when the test writes to its control pipe, or
 * after a hard limit, and hands its log lines back through a file.
 *
 * The cycle is built by hand: the event modules get fixed context indexes
 * and the event core's init_process builds the connection arrays and
 * registers the listening socket, exactly as in a worker.
 */

#include "trv_config.h"
#include "trv_core.h"
#include "trv_connection.h"
#include "trv_event.h"
#include "trv_event_accept.h"
#include "trv_inet.h"
#include "trv_os_io.h"
#include "trv_socket.h"
#include "tarvo.h"
#include "trv_process_cycle.h"

#include "event/evmod_client.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

extern "C" {
extern trv_module_t trv_select_module;
extern trv_module_t trv_poll_module;
extern trv_module_t trv_iocp_module;
}

namespace evmod {

enum Method { SELECT = 0, POLL = 1, IOCP = 2 };

inline const char *
method_name(Method m)
{
    return m == SELECT ? "select" : m == POLL ? "poll" : "iocp";
}

struct Options {
    Method method = SELECT;
    trv_uint_t connections = 512;
    trv_flag_t multi_accept = 0;
    trv_msec_t timer_resolution = 0;
    trv_int_t post_acceptex = 10;
    /* the soft descriptor limit of the child: this many above those open */
    int spare_fds = 0;
    trv_msec_t read_timeout = 10000;
    int backlog = 2048;
    /* a datagram listening socket beside the stream one */
    bool udp_listener = false;
    /* a request that starts with 'B' is answered with this many bytes of
     * 'f' (after any echo), as a large response would be */
    size_t big_response = 0;
    /* worker_shutdown_timeout of the quit body; 0: none */
    trv_msec_t shutdown_timeout = 0;
    /* answers go out through the single-buffer send, not the chain's */
    bool single_sends = false;
    /* the set-up takes this much longer, as on a loaded machine */
    int slow_setup_ms = 0;
};

struct Line {
    trv_uint_t level;
    std::string text;
};

typedef std::vector<Line> Lines;

/* lines at or above the given severity (lower numbers are more severe) */
inline int
count_lines(const Lines &lines, trv_uint_t level, const std::string &sub = "")
{
    int n = 0;
    for (const Line &l : lines) {
        if (l.level <= level && l.text.find(sub) != std::string::npos) {
            n++;
        }
    }
    return n;
}

inline std::string
dump(const Lines &lines)
{
    std::string s;
    for (const Line &l : lines) {
        s += std::to_string(l.level) + " " + l.text;
    }
    return s;
}

/* ---- the child: a worker-like process running the loop ---- */

struct Echo {
    trv_chain_t *out;
    /* the client ended its side: the answer goes out, then the close */
    bool eof;
};

struct Child {
    Options opt;
    Lines lines;
    trv_log_t log;
    trv_cycle_t cycle;
    trv_event_conf_t ecf;
    trv_iocp_conf_t iocpcf;
    trv_core_conf_t ccf;
    void *confs[4];
    void **confs_p;
    void ***conf_ctx[2];
    trv_module_t *modules[5];
    trv_listening_t *ls;
    int port;
    int udp_port;
    int stop_r;
    struct sockaddr_in sin;
    struct sockaddr_in udp_sin;
    u_char addr_text[TRV_SOCKADDR_STRLEN];
};

inline Child *the_child;

inline void
capture_writer(trv_log_t *log, trv_uint_t level, u_char *buf, size_t len)
{
    (void) log;
    the_child->lines.push_back({level, std::string((char *) buf, len)});
}

inline void
echo_close(trv_connection_t *c)
{
    trv_pool_t *pool = c->pool;

    trv_close_connection(c);
    trv_destroy_pool(pool);

    (void) trv_atomic_fetch_add(trv_stat_active, -1);
}

/*
 * Sends what is queued; false when the connection had to be closed.  One
 * call sends a bounded number of rounds, so that a fast reader of a large
 * answer does not keep the loop from the other connections.
 */
inline bool
echo_flush(trv_connection_t *c)
{
    Echo *e = (Echo *) c->data;

    for (int round = 0; e->out && c->write->ready && round < 16; round++) {
        if (the_child->opt.single_sends) {
            trv_buf_t *b = e->out->buf;
            ssize_t n = c->send(c, b->pos, (size_t) (b->last - b->pos));

            if (n == TRV_ERROR) {
                echo_close(c);
                return false;
            }

            if (n == TRV_AGAIN) {
                break;
            }

            b->pos += n;

            if (b->pos == b->last) {
                e->out = e->out->next;
            }

            continue;
        }

        trv_chain_t *rest = c->send_chain(c, e->out, 0);

        if (rest == TRV_CHAIN_ERROR) {
            echo_close(c);
            return false;
        }

        if (rest == e->out && !c->write->ready) {
            break;
        }

        e->out = rest;
    }

    if (e->out == NULL && e->eof) {
        echo_close(c);
        return false;
    }

    /*
     * Stopped by the bound with the socket still writable: no readiness
     * will be reported for a socket that already is ready (and the level
     * methods stop watching it below), so the rest goes out in the next
     * loop step.
     */
    if (e->out && c->write->ready) {
        trv_post_event(c->write, &trv_posted_next_events);
    }

    if (trv_handle_write_event(c->write, 0) != TRV_OK) {
        echo_close(c);
        return false;
    }

    return true;
}

inline void
echo_write(trv_event_t *wev)
{
    (void) echo_flush((trv_connection_t *) wev->data);
}

/* appends the large answer: one block of 'f' referenced over and over */
inline bool
queue_big(trv_connection_t *c, trv_chain_t ***ll)
{
    static u_char *block;
    const size_t bs = 1 << 20;

    if (block == NULL) {
        block = (u_char *) malloc(bs);
        if (block == NULL) {
            return false;
        }
        memset(block, 'f', bs);
    }

    for (size_t left = the_child->opt.big_response; left > 0;) {
        size_t n = left < bs ? left : bs;
        trv_buf_t *b = trv_calloc_buf(c->pool);
        trv_chain_t *cl = trv_alloc_chain_link(c->pool);
        if (b == NULL || cl == NULL) {
            return false;
        }
        b->pos = b->start = block;
        b->last = b->end = block + n;
        b->memory = 1;
        cl->buf = b;
        cl->next = NULL;
        **ll = cl;
        *ll = &cl->next;
        left -= n;
    }

    return true;
}

/* every read goes to a buffer of its own: nothing may land in an old one */
inline void
echo_read(trv_event_t *rev)
{
    trv_connection_t *c = (trv_connection_t *) rev->data;
    Echo *e = (Echo *) c->data;

    /* timed out, or ended by the worker's shutdown timer */
    if (rev->timedout || c->close) {
        echo_close(c);
        return;
    }

    for (;;) {
        u_char *buf = (u_char *) trv_pnalloc(c->pool, 4096);
        if (buf == NULL) {
            echo_close(c);
            return;
        }

        ssize_t n = c->recv(c, buf, 4096);

        if (n == TRV_AGAIN) {
            trv_event_add_timer(rev, the_child->opt.read_timeout);

            if (trv_handle_read_event(rev, 0) != TRV_OK) {
                echo_close(c);
            }
            return;
        }

        if (n == 0 && e->out != NULL) {
            /* a half-close: the pending answer still goes out, and the
             * end of the stream is not watched any more */
            e->eof = true;

            if (rev->timer_set) {
                trv_event_del_timer(rev);
            }

            if ((trv_event_flags & TRV_USE_LEVEL_EVENT) && rev->active) {
                if (trv_del_event(rev, TRV_READ_EVENT, 0) != TRV_OK) {
                    echo_close(c);
                }
            }
            return;
        }

        if (n == 0 || n == TRV_ERROR) {
            echo_close(c);
            return;
        }

        trv_buf_t *b = trv_calloc_buf(c->pool);
        trv_chain_t *cl = trv_alloc_chain_link(c->pool);
        if (b == NULL || cl == NULL) {
            echo_close(c);
            return;
        }

        b->pos = buf;
        b->last = buf + n;
        b->start = buf;
        b->end = buf + 4096;
        b->memory = 1;
        cl->buf = b;
        cl->next = NULL;

        trv_chain_t **ll = &e->out;
        while (*ll) {
            ll = &(*ll)->next;
        }
        *ll = cl;
        ll = &cl->next;

        if (the_child->opt.big_response && buf[0] == 'B' &&
            !queue_big(c, &ll)) {
            echo_close(c);
            return;
        }

        if (!echo_flush(c)) {
            return;
        }
    }
}

inline void
echo_init(trv_connection_t *c)
{
    Echo *e = (Echo *) trv_pcalloc(c->pool, sizeof(Echo));
    if (e == NULL) {
        echo_close(c);
        return;
    }

    c->data = e;

    /* resets and the like are the client's business, as with HTTP */
    c->log_error = TRV_ERROR_INFO;

    c->read->handler = echo_read;
    c->write->handler = echo_write;

    if (c->read->ready) {
        echo_read(c->read);
        return;
    }

    trv_event_add_timer(c->read, the_child->opt.read_timeout);

    if (trv_handle_read_event(c->read, 0) != TRV_OK) {
        echo_close(c);
    }
}

/* the descriptor limit that leaves exactly spare numbers free below it */
inline int
limit_for_spare(int spare)
{
    int fd = 0;
    for (int free = 0; free < spare; fd++) {
        if (fcntl(fd, F_GETFD) == -1) {
            free++;
        }
    }
    return fd;
}

/* builds the cycle and starts the method; 0 or a failure code */
inline int
child_setup(Child *ch)
{
    the_child = ch;

    trv_time_init();

    trv_memzero(&ch->log, sizeof(trv_log_t));
    ch->log.log_level = TRV_LOG_INFO;
    ch->log.writer = capture_writer;
    trv_use_stderr = 0;

    if (trv_os_init(&ch->log) != TRV_OK) {
        return 10;
    }

    trv_process = TRV_PROCESS_WORKER;

    trv_memzero(&ch->cycle, sizeof(trv_cycle_t));
    ch->cycle.log = &ch->log;
    ch->cycle.pool = trv_create_pool(TRV_CYCLE_POOL_SIZE, &ch->log);
    if (ch->cycle.pool == NULL) {
        return 11;
    }
    ch->cycle.connection_n = ch->opt.connections;
    trv_queue_init(&ch->cycle.reusable_connections_queue);

    /* the event modules and their configurations */

    trv_events_module.index = 0;
    trv_event_core_module.ctx_index = 0;
    trv_iocp_module.ctx_index = 1;
    trv_select_module.ctx_index = 2;
    trv_poll_module.ctx_index = 3;

    ch->modules[0] = &trv_event_core_module;
    ch->modules[1] = &trv_iocp_module;
    ch->modules[2] = &trv_select_module;
    ch->modules[3] = &trv_poll_module;
    ch->modules[4] = NULL;
    ch->cycle.modules = ch->modules;
    ch->cycle.modules_n = 4;

    trv_memzero(&ch->ecf, sizeof(trv_event_conf_t));
    ch->ecf.connections = ch->opt.connections;
    ch->ecf.use = ch->opt.method == IOCP ? 1 : ch->opt.method == SELECT ? 2 : 3;
    ch->ecf.name = (u_char *) method_name(ch->opt.method);
    ch->ecf.multi_accept = ch->opt.multi_accept;
    ch->ecf.accept_mutex = 0;
    ch->ecf.accept_mutex_delay = 500;

    ch->iocpcf.threads = 0;
    ch->iocpcf.post_acceptex = ch->opt.post_acceptex;
    ch->iocpcf.acceptex_read = 1;

    ch->confs[0] = &ch->ecf;
    ch->confs[1] = &ch->iocpcf;
    ch->confs[2] = NULL;
    ch->confs[3] = NULL;
    ch->confs_p = ch->confs;
    ch->conf_ctx[0] = &ch->confs_p;

    /* the core's configuration: what a quit needs of it */
    trv_memzero(&ch->ccf, sizeof(trv_core_conf_t));
    ch->ccf.shutdown_timeout = ch->opt.shutdown_timeout;
    trv_core_module.index = 1;
    ch->conf_ctx[1] = (void ***) &ch->ccf;

    ch->cycle.conf_ctx = (void ****) ch->conf_ctx;

    trv_cycle = &ch->cycle;
    trv_timer_resolution = ch->opt.timer_resolution;

    /* the listening socket on a port of the system's choice */

    if (trv_array_init(&ch->cycle.listening, ch->cycle.pool, 2,
                       sizeof(trv_listening_t)) != TRV_OK) {
        return 12;
    }

    trv_socket_t s = socket(AF_INET, SOCK_STREAM, 0);
    if (s == INVALID_SOCKET) {
        return 13;
    }

    trv_memzero(&ch->sin, sizeof(ch->sin));
    ch->sin.sin_family = AF_INET;
    ch->sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

    socklen_t len = sizeof(ch->sin);
    if (bind(s, (struct sockaddr *) &ch->sin, len) == -1 ||
        getsockname(s, (struct sockaddr *) &ch->sin, &len) == -1 ||
        listen(s, ch->opt.backlog) == -1) {
        return 14;
    }

    /* as the master opens them: non-blocking for every method */
    if (trv_nonblocking(s) == -1) {
        return 15;
    }

    ch->port = ntohs(ch->sin.sin_port);

    trv_listening_t *ls =
        (trv_listening_t *) trv_array_push(&ch->cycle.listening);
    if (ls == NULL) {
        return 16;
    }
    trv_memzero(ls, sizeof(trv_listening_t));
    ch->ls = ls;

    ls->fd = s;
    ls->sockaddr = (struct sockaddr *) &ch->sin;
    ls->socklen = sizeof(ch->sin);
    ls->addr_text.data = ch->addr_text;
    ls->addr_text.len = trv_sock_ntop(ls->sockaddr, ls->socklen, ch->addr_text,
                                      sizeof(ch->addr_text), 1);
    ls->addr_text_max_len = TRV_INET_ADDRSTRLEN;
    ls->type = SOCK_STREAM;
    ls->backlog = ch->opt.backlog;
    ls->handler = echo_init;
    ls->pool_size = 1024;
    ls->log = ch->log;
    ls->log.data = &ls->addr_text;
    ls->log.handler = trv_accept_log_error;
    ls->logp = &ch->log;
    ls->listen = 1;
    ls->open = 1;
    ls->addr_ntop = 1;
    ls->nonblocking = 1;

    if (ch->opt.udp_listener) {
        trv_socket_t u = socket(AF_INET, SOCK_DGRAM, 0);
        if (u == INVALID_SOCKET) {
            return 19;
        }

        trv_memzero(&ch->udp_sin, sizeof(ch->udp_sin));
        ch->udp_sin.sin_family = AF_INET;
        ch->udp_sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

        len = sizeof(ch->udp_sin);
        if (bind(u, (struct sockaddr *) &ch->udp_sin, len) == -1 ||
            getsockname(u, (struct sockaddr *) &ch->udp_sin, &len) == -1 ||
            trv_nonblocking(u) == -1) {
            return 20;
        }

        ch->udp_port = ntohs(ch->udp_sin.sin_port);

        trv_listening_t *uls =
            (trv_listening_t *) trv_array_push(&ch->cycle.listening);
        if (uls == NULL) {
            return 21;
        }

        *uls = *ch->ls;
        uls->log.data = &uls->addr_text;
        uls->fd = u;
        uls->sockaddr = (struct sockaddr *) &ch->udp_sin;
        uls->type = SOCK_DGRAM;
        uls->backlog = 0;
    }

    if (ch->opt.slow_setup_ms) {
        usleep((useconds_t) ch->opt.slow_setup_ms * 1000);
    }

    if (trv_event_core_module.init_process(&ch->cycle) != TRV_OK) {
        return 17;
    }

    return 0;
}

/* runs loop steps until done() or ms have passed; done()'s last answer */
inline bool
run_until(Child *ch, std::function<bool()> done, int ms)
{
    long long limit = evmod_client::now_ms() + ms;
    while (!done()) {
        if (evmod_client::now_ms() >= limit) {
            return false;
        }
        trv_process_events_and_timers(&ch->cycle);
    }
    return true;
}

/*
 * Serves until the test says stop (or a hard limit), then lets the last
 * closes arrive: 0 when every accepted connection was released again (the
 * active count back at 0, every object but the listener's and those of the
 * posted AcceptEx operations free), 50 otherwise.
 */
inline int
serve(Child *ch)
{
    long long limit = evmod_client::now_ms() + 50000;

    while (!evmod_client::readable(ch->stop_r) &&
           evmod_client::now_ms() < limit) {
        trv_process_events_and_timers(&ch->cycle);
    }

    trv_uint_t in_use = 1;
    if (ch->opt.method == IOCP) {
        in_use += (trv_uint_t) ch->opt.post_acceptex;
    }

    bool released = run_until(
        ch,
        [ch, in_use] {
            return *trv_stat_active == 0 &&
                   ch->cycle.free_connection_n + in_use ==
                       ch->cycle.connection_n;
        },
        3000);

    return released ? 0 : 50;
}

/*
 * Serves until the test says stop, then quits as a worker does: the
 * shutdown timer (with shutdown_timeout), listening sockets closed, and
 * the loop runs until the last connection has ended.  0 when it ended with
 * every object released, 51 when it did not end within 10 s, 52 when
 * objects were left.
 */
inline int
quit(Child *ch)
{
    long long limit = evmod_client::now_ms() + 50000;

    while (!evmod_client::readable(ch->stop_r) &&
           evmod_client::now_ms() < limit) {
        trv_process_events_and_timers(&ch->cycle);
    }

    trv_exiting = 1;
    trv_set_shutdown_timer(&ch->cycle);
    trv_close_listening_sockets(&ch->cycle);

    bool ended = run_until(
        ch,
        [] {
            return *trv_stat_active == 0 &&
                   trv_event_no_timers_left() == TRV_OK;
        },
        10000);

    if (!ended) {
        return 51;
    }

    /* every object is free again: posted AcceptEx records included */
    return ch->cycle.free_connection_n == ch->cycle.connection_n ? 0 : 52;
}

/* ---- the test process: starting, stopping, collecting ---- */

struct Run {
    pid_t pid = -1;
    int port = -1;
    int stop_w = -1;
    std::string log_path;
};

/*
 * Runs body(child) in a fresh child after the setup; the default body
 * serves until stopped.  The port is known when this returns (-1: the
 * child failed to start).
 */
inline Run
start(const Options &opt, std::function<int(Child *)> body = nullptr)
{
    Run r;
    int port_pipe[2], stop_pipe[2];

    signal(SIGPIPE, SIG_IGN);

    if (pipe(port_pipe) == -1 || pipe(stop_pipe) == -1) {
        return r;
    }

    char path[] = "/tmp/evmod-log-XXXXXX";
    int lfd = mkstemp(path);
    if (lfd == -1) {
        return r;
    }
    close(lfd);
    r.log_path = path;

    fflush(nullptr);
    pid_t pid = fork();

    if (pid == 0) {
        close(port_pipe[0]);
        close(stop_pipe[1]);

        /* the test runner's own death ends the child too */
        alarm(60);

        static Child ch;
        ch.opt = opt;
        ch.stop_r = stop_pipe[0];

        int rc = child_setup(&ch);
        int port = rc == 0 ? ch.port : -1;
        (void) !write(port_pipe[1], &port, sizeof(port));
        close(port_pipe[1]);

        if (rc == 0 && opt.spare_fds) {
            struct rlimit rl;
            getrlimit(RLIMIT_NOFILE, &rl);
            rl.rlim_cur = (rlim_t) limit_for_spare(opt.spare_fds);
            if (setrlimit(RLIMIT_NOFILE, &rl) == -1) {
                rc = 18;
            }
        }

        if (rc == 0) {
            rc = body ? body(&ch) : serve(&ch);
        }

        /* the log file needs a descriptor even after an exhaustion test */
        struct rlimit rl;
        if (getrlimit(RLIMIT_NOFILE, &rl) == 0) {
            rl.rlim_cur = rl.rlim_max;
            (void) setrlimit(RLIMIT_NOFILE, &rl);
        }

        FILE *f = fopen(path, "w");
        if (f) {
            for (const Line &l : ch.lines) {
                fprintf(f, "%u %s", (unsigned) l.level, l.text.c_str());
                if (l.text.empty() || l.text.back() != '\n') {
                    fputc('\n', f);
                }
            }
            fclose(f);
        }

        _exit(rc);
    }

    close(port_pipe[1]);
    close(stop_pipe[0]);

    r.pid = pid;
    r.stop_w = stop_pipe[1];

    int port = -1;
    if (pid > 0 &&
        evmod_client::read_full(port_pipe[0], &port, sizeof(port), 20000)) {
        r.port = port;
    }
    close(port_pipe[0]);

    return r;
}

/* tells the child to stop (or quit) without waiting for it */
inline void
signal_stop(Run &r)
{
    if (r.stop_w != -1) {
        (void) !write(r.stop_w, "q", 1);
        close(r.stop_w);
        r.stop_w = -1;
    }
}

/* whether the child has exited (reaped here: stop then reports -1) */
inline bool
exited(Run &r, int *code)
{
    int status;
    if (r.pid > 0 && waitpid(r.pid, &status, WNOHANG) == r.pid) {
        *code =
            WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        r.pid = -1;
        return true;
    }
    return false;
}

/* stops the child (bounded) and collects its log; its exit code or -1 */
inline int
stop(Run &r, Lines *lines)
{
    int code = -1;

    if (r.stop_w != -1) {
        (void) !write(r.stop_w, "q", 1);
        close(r.stop_w);
        r.stop_w = -1;
    }

    if (r.pid > 0) {
        for (int waited = 0; waited < 20000; waited++) {
            int status;
            if (waitpid(r.pid, &status, WNOHANG) == r.pid) {
                code = WIFEXITED(status) ? WEXITSTATUS(status)
                                         : 128 + WTERMSIG(status);
                r.pid = -1;
                break;
            }
            usleep(1000);
        }

        if (r.pid > 0) {
            kill(r.pid, SIGKILL);
            waitpid(r.pid, nullptr, 0);
            r.pid = -1;
        }
    }

    if (lines && !r.log_path.empty()) {
        FILE *f = fopen(r.log_path.c_str(), "r");
        if (f) {
            char buf[4096];
            while (fgets(buf, sizeof(buf), f)) {
                char *sp = strchr(buf, ' ');
                if (sp) {
                    lines->push_back({(trv_uint_t) atoi(buf), sp + 1});
                }
            }
            fclose(f);
        }
    }

    if (!r.log_path.empty()) {
        unlink(r.log_path.c_str());
        r.log_path.clear();
    }

    return code;
}

} // namespace evmod

#endif
