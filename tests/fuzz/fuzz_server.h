#ifndef TARVO_FUZZ_SERVER_H
#define TARVO_FUZZ_SERVER_H

/*
 * A server loaded from a real configuration inside a fuzz target, and the
 * driver of one accepted loopback connection to it.  start_server writes a
 * prefix (the caller's configuration, a small site, a self-signed
 * certificate for tls.test) and does what a worker does before its loop;
 * run_connection accepts one connection on a listener, delivers the
 * client's bytes in reads of the given size, runs the handlers as the event
 * loop would, reads and drops what the server writes, and afterwards makes
 * every timer due until the connection ends, which it must.
 *
 * TRV_FUZZ_LOG=1 sends the server's error and access log lines to the
 * standard error while a target is being mended.
 */

#include "fuzz_util.h"
#include "temp_dir.h"

#include "tarvo.h"
#include "trv_event.h"
#include "trv_event_openssl.h"
#include "trv_event_posted.h"
#include "trv_event_timer.h"
#include "trv_http.h"
#include "trv_socket.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>

extern "C" {
extern trv_uint_t trv_test_config;
extern trv_uint_t trv_quiet_mode;
}

namespace fuzz {

inline std::string prefix;
inline trv_cycle_t *cycle;

/* where the server's log lines go: nowhere, unless TRV_FUZZ_LOG is set */
inline std::string
error_log_name()
{
    return getenv("TRV_FUZZ_LOG") ? "stderr" : "/dev/null";
}

inline std::string
access_log_name()
{
    return getenv("TRV_FUZZ_LOG") ? "/dev/stderr" : "/dev/null";
}

inline std::string error_log_name();
inline std::string access_log_name();

/*
 * The start of every target's configuration: the logs, the poll method and
 * the http block with its access log and the site's root, left open.
 */
inline std::string
http_head()
{
    return "error_log " + error_log_name() +
           " info;\n"
           "events { use poll; worker_connections 64; }\n"
           "http {\n"
           " access_log " +
           access_log_name() + ";\n root " + prefix + "/html;\n";
}

inline void
write_file(const std::string &name, const std::string &text)
{
    FILE *f = fopen(name.c_str(), "wb");
    FUZZ_CHECK(f != nullptr);
    FUZZ_CHECK(fwrite(text.data(), 1, text.size(), f) == text.size());
    FUZZ_CHECK(fclose(f) == 0);
}

/* a self-signed P-256 certificate for tls.test */
inline void
write_certificate(const std::string &crt, const std::string &key)
{
    EVP_PKEY *pkey = EVP_EC_gen("P-256");
    FUZZ_CHECK(pkey != nullptr);

    X509 *x = X509_new();
    FUZZ_CHECK(x != nullptr);
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600L * 24 * 365);
    X509_set_pubkey(x, pkey);
    X509_NAME *name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               (const unsigned char *) "tls.test", -1, -1, 0);
    X509_set_issuer_name(x, name);
    FUZZ_CHECK(X509_sign(x, pkey, EVP_sha256()) > 0);

    FILE *f = fopen(crt.c_str(), "wb");
    FUZZ_CHECK(f != nullptr && PEM_write_X509(f, x) == 1);
    fclose(f);
    f = fopen(key.c_str(), "wb");
    FUZZ_CHECK(f != nullptr && PEM_write_PrivateKey(f, pkey, nullptr, nullptr,
                                                    0, nullptr, nullptr) == 1);
    fclose(f);

    X509_free(x);
    EVP_PKEY_free(pkey);
}

/*
 * A port below the ephemeral range, as the integration tests pick theirs: a
 * port the kernel handed out would soon be handed to some outgoing
 * connection of a busy machine, and the server's own bind would then fail.
 */
inline trv_uint_t
free_port()
{
    static unsigned seed = (unsigned) getpid() * 2654435761u;

    for (int tries = 0; tries < 200; tries++) {
        seed = seed * 1103515245u + 12345u;
        u_short port = (u_short) (12000 + (seed >> 8) % 20000);

        SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
        FUZZ_CHECK(s != INVALID_SOCKET);
        struct sockaddr_in sin = {};
        sin.sin_family = AF_INET;
        sin.sin_port = htons(port);
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int rc = bind(s, (struct sockaddr *) &sin, sizeof(sin));
        closesocket(s);
        if (rc == 0) {
            return port;
        }
    }

    FUZZ_CHECK(!"no free port below the ephemeral range");
    return 0;
}

inline void
write_site()
{
    std::string html = prefix + "/html";
    FUZZ_CHECK(mkdir(html.c_str(), 0700) == 0);
    FUZZ_CHECK(mkdir((html + "/dir").c_str(), 0700) == 0);
    FUZZ_CHECK(mkdir((html + "/tf").c_str(), 0700) == 0);
    FUZZ_CHECK(mkdir((html + "/\xc3\xbc").c_str(), 0700) == 0);
    write_file(html + "/index.html", "<p>index</p>\n");
    write_file(html + "/404.html", "not here\n");
    write_file(html + "/a.txt", "plain text\n");
    write_file(html + "/x.gif", "GIF89a");
    write_file(html + "/dir/index.html", "dir\n");
    write_file(html + "/tf/here.txt", "here\n");
    write_file(html + "/\xc3\xbc/secret.txt", "secret\n");
    write_file(html + "/big.bin", std::string(40000, 'b'));
}

inline void
print_line(trv_log_t *, trv_uint_t, u_char *buf, size_t len)
{
    fwrite(buf, 1, len, stderr);
}

/* what a worker does before its loop: the cycle and every init_process */
inline void
start_server(std::string (*configuration)())
{
    trv_log_t *log = quiet_log();
    log->log_level = TRV_LOG_INFO;

    /* TRV_FUZZ_LOG=1 shows the server's lines while a target is mended */
    if (getenv("TRV_FUZZ_LOG") != nullptr) {
        log->writer = print_line;
    }

    FUZZ_CHECK(trv_strerror_init() == TRV_OK);
    trv_regex_init();
    FUZZ_CHECK(trv_ssl_init(log) == TRV_OK);
    FUZZ_CHECK(trv_os_init(log) == TRV_OK);
    FUZZ_CHECK(trv_crc32_table_init() == TRV_OK);
    trv_slab_sizes_init();
    FUZZ_CHECK(trv_preinit_modules() == TRV_OK);

    trv_test_config = 0;
    trv_quiet_mode = 1;

    static TempDir dir("trv_fuzz_connection");
    prefix = dir.path();
    FUZZ_CHECK(mkdir((prefix + "/conf").c_str(), 0700) == 0);
    FUZZ_CHECK(mkdir((prefix + "/logs").c_str(), 0700) == 0);
    FUZZ_CHECK(mkdir((prefix + "/temp").c_str(), 0700) == 0);
    write_site();
    write_certificate(prefix + "/conf/tls.crt", prefix + "/conf/tls.key");
    write_file(prefix + "/conf/tarvo.conf", configuration());

    static trv_cycle_t bootstrap;
    trv_cycle_t *init = &bootstrap;
    init->log = log;
    init->pool = trv_create_pool(1024, log);
    FUZZ_CHECK(init->pool != nullptr);
    auto set = [&](trv_str_t *s, const std::string &text) {
        s->len = text.size();
        s->data = (u_char *) trv_pnalloc(init->pool, text.size() + 1);
        memcpy(s->data, text.c_str(), text.size() + 1);
    };
    set(&init->prefix, prefix + "/");
    set(&init->conf_prefix, prefix + "/conf/");
    set(&init->conf_file, prefix + "/conf/tarvo.conf");
    set(&init->error_log, "/dev/null");
    trv_cycle = init;

    int saved_stderr = dup(2);
    cycle = trv_init_cycle(init);
    dup2(saved_stderr, 2);
    close(saved_stderr);
    FUZZ_CHECK(cycle != nullptr);
    trv_cycle = cycle;
    trv_process = TRV_PROCESS_SINGLE;

    for (trv_uint_t i = 0; cycle->modules[i]; i++) {
        if (cycle->modules[i]->init_process) {
            FUZZ_CHECK(cycle->modules[i]->init_process(cycle) == TRV_OK);
        }
    }

    /* the lines of the worker go nowhere, but are all formatted */
    cycle->log->log_level = TRV_LOG_INFO;
}

inline trv_listening_t *
find_listening(trv_uint_t port)
{
    auto *ls = (trv_listening_t *) cycle->listening.elts;
    for (trv_uint_t i = 0; i < cycle->listening.nelts; i++) {
        auto *sin = (struct sockaddr_in *) ls[i].sockaddr;
        if (ntohs(sin->sin_port) == port) {
            return &ls[i];
        }
    }
    FUZZ_CHECK(!"a configured listener is missing");
    return nullptr;
}

/* a client connected to the listener's port on loopback */
inline SOCKET
connect_client(trv_listening_t *ls)
{
    SOCKET client = socket(AF_INET, SOCK_STREAM, 0);
    FUZZ_CHECK(client != INVALID_SOCKET);
    FUZZ_CHECK(connect(client, ls->sockaddr, ls->socklen) == 0);
    u_long on = 1;
    FUZZ_CHECK(ioctlsocket(client, FIONBIO, &on) == 0);

    /* each read of the server is one send of the client: no coalescing */
    int nodelay = 1;
    FUZZ_CHECK(setsockopt(client, IPPROTO_TCP, TCP_NODELAY,
                          (const char *) &nodelay, sizeof(nodelay)) == 0);
    return client;
}

/* the client reads and drops whatever the server wrote */
inline void
drain(SOCKET client)
{
    char buf[65536];
    for (int i = 0; i < 64; i++) {
        if (recv(client, buf, sizeof(buf), 0) <= 0) {
            return;
        }
    }
}

struct Conn {
    trv_connection_t *c;
    trv_atomic_uint_t number;
    SOCKET server_fd;

    bool open() const
    {
        return c->fd == server_fd && c->number == number;
    }
};

/*
 * The worker's own accept handler takes the connection from the listening
 * socket, as a ready accept event would have it do; the new connection is
 * the one with the number it handed out last.
 */
inline bool
accept_connection(Conn *conn, trv_listening_t *ls)
{
    trv_event_t *ev = ls->connection->read;
    trv_atomic_uint_t next = *trv_connection_counter;

    ev->ready = 1;
    ev->handler(ev);

    for (trv_uint_t i = 0; i < cycle->connection_n; i++) {
        trv_connection_t *c = &cycle->connections[i];
        if (c->fd != INVALID_SOCKET && c->listening == ls &&
            c->number == next && c != ls->connection) {
            conn->c = c;
            conn->number = next;
            conn->server_fd = c->fd;
            return true;
        }
    }

    /* refused at once (no memory, or closed by its first handler) */
    return false;
}

inline int
unread(SOCKET fd)
{
    u_long n = 0;
    return ioctlsocket(fd, FIONREAD, &n) == 0 ? (int) n : 0;
}

/*
 * What the loop does while the peer behaves: ready reads and writes are
 * handled, posted events run, and the client takes the output.
 */
inline void
step(Conn *conn, SOCKET client, bool eof)
{
    for (int round = 0; round < 64 && conn->open(); round++) {
        bool ran = false;
        trv_connection_t *c = conn->c;

        trv_event_process_posted(cycle, &trv_posted_events);
        drain(client);

        if (!conn->open()) {
            break;
        }

        if (c->read->active && (eof || unread(conn->server_fd) > 0)) {
            c->read->ready = 1;
            c->read->handler(c->read);
            ran = true;
        }

        trv_event_process_posted(cycle, &trv_posted_events);
        drain(client);

        if (conn->open() && c->write->active) {
            c->write->ready = 1;
            c->write->handler(c->write);
            ran = true;
        }

        if (!ran && trv_queue_empty(&trv_posted_events)) {
            break;
        }
    }

    trv_event_process_posted(cycle, &trv_posted_events);
    drain(client);
}

/* sends all of [p, p + n), letting the server read when its buffer fills */
inline void
send_all(Conn *conn, SOCKET client, const uint8_t *p, size_t n)
{
    for (int tries = 0; n > 0 && tries < 256; tries++) {
        int k = send(client, (const char *) p, (int) n, 0);
        if (k > 0) {
            p += k;
            n -= (size_t) k;
            continue;
        }
        if (k == SOCKET_ERROR && WSAGetLastError() != WSAEWOULDBLOCK) {
            return; /* the server closed */
        }
        step(conn, client, false);
        if (!conn->open()) {
            return;
        }
    }
}

/*
 * One connection to the listener on port: the client's bytes in reads of
 * read_size, a half-close at the end when asked, then every timer in turn.
 */
inline void
run_connection(trv_uint_t port, const uint8_t *data, size_t size,
               size_t read_size, bool half_close)
{
    trv_listening_t *ls = find_listening(port);
    SOCKET client = connect_client(ls);

    Conn conn;
    if (!accept_connection(&conn, ls)) {
        closesocket(client);
        return;
    }

    step(&conn, client, false);

    while (size > 0 && conn.open()) {
        size_t n = size < read_size ? size : read_size;
        send_all(&conn, client, data, n);
        data += n;
        size -= n;
        step(&conn, client, false);
    }

    if (half_close) {
        shutdown(client, SD_SEND);
    }

    step(&conn, client, half_close);

    /* every timer comes due in turn: the connection must end */
    trv_msec_t now = trv_current_msec;

    for (int round = 1; round <= 16 && conn.open(); round++) {
        trv_current_msec = now + (trv_msec_t) round * 10000000000ULL;
        trv_event_expire_timers();
        trv_current_msec = now;
        step(&conn, client, half_close);

        if (round == 8 && conn.open() && !half_close) {
            /* a client that stays must not keep it either */
            shutdown(client, SD_SEND);
            half_close = true;
            step(&conn, client, true);
        }
    }

    FUZZ_CHECK(!conn.open());
    FUZZ_CHECK(trv_queue_empty(&trv_posted_events));

    closesocket(client);
}

} // namespace fuzz

/* the target's start: the server loaded from its configuration */
#define FUZZ_SERVER_INITIALIZE(configuration)                                  \
    extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)               \
    {                                                                          \
        (void) argc;                                                           \
        (void) argv;                                                           \
        fuzz::start_server(configuration);                                     \
        return 0;                                                              \
    }

#endif
