/*
 * Turns a "syslog:" target from the configuration into a peer and sends log lines to it as single
 * datagrams. Configuration only fills in the peer and registers its cleanup; the socket is opened
 * by the first send, and again by the next send after a failed one. The error-log writer builds
 * header and text in a stack buffer and hands it to the send function, while other logs build
 * their own buffer with the header function and call the same send. A per-thread flag stops a send
 * from re-entering itself through its own error logging, and a per-peer lock serialises threads on
 * the socket. Once the cleanup has marked the peer busy, later sends return an error.
 */
#include "trv_config.h"
#include "trv_core.h"
#include "trv_event.h"
#include "trv_os_io.h"
#include "trv_socket.h"
#include "trv_syslog.h"

static char *trv_syslog_parse_args(trv_conf_t *cf, trv_syslog_peer_t *peer);
static u_char *trv_syslog_header(trv_syslog_peer_t *peer, u_char *buf,
                                 trv_uint_t severity);
static trv_int_t trv_syslog_init_peer(trv_syslog_peer_t *peer);
static void trv_syslog_close(trv_syslog_peer_t *peer);
static void trv_syslog_cleanup(void *data);
static u_char *trv_syslog_log_error(trv_log_t *log, u_char *buf, size_t len);

// The index of a name is its code on the wire, so the order matters: "daemon" is 3 and "local7" is
// 23. The NULL ends the search in trv_syslog_name().
static const char *facilities[] = {
    "kern",   "user",   "mail",   "daemon",   "auth",   "intern", "lpr",
    "news",   "uucp",   "clock",  "authpriv", "ftp",    "ntp",    "audit",
    "alert",  "cron",   "local0", "local1",   "local2", "local3", "local4",
    "local5", "local6", "local7", NULL};

/* names of the severities, 0 to 7, as the log levels name them */
static const char *severities[] = {"emerg",  "alert", "crit",  "error", "warn",
                                   "notice", "info",  "debug", NULL};

// The extra one is the closing NULL. The check catches an added or dropped name, which would shift
// the codes behind it, but not two names swapped.
static_assert(sizeof(facilities) / sizeof(facilities[0]) == 24 + 1,
              "facility codes 0 to 23");
static_assert(sizeof(severities) / sizeof(severities[0]) == 8 + 1,
              "severity codes 0 to 7");

/*
 * Set while this thread sends a message: an error that the send logs may
 * come back to a syslog target, and must not send again from within.
 */
static thread_local trv_uint_t trv_syslog_sending;

static void
trv_syslog_lock(trv_syslog_peer_t *peer)
{
    trv_uint_t n;

    // A thread that already holds the lock would spin here forever, so callers set
    // trv_syslog_sending first. After 64 failed tries each further one gives up the time slice,
    // since the holder may be inside a socket call or not running at all.
    for (n = 0; !trv_atomic_cmp_set(&peer->lock, 0, 1); n++) {
        if (n >= 64) {
            SwitchToThread();
        }
    }
}

static void
trv_syslog_unlock(trv_syslog_peer_t *peer)
{
    // What was written to the peer under the lock must be visible before the lock reads as free.
    trv_memory_barrier();
    peer->lock = 0;
}

// The caller passes a zeroed peer: the parser takes a non-NULL server address or tag for a
// duplicate, and the lock, busy and log_ready start from zero. Only facility and severity need an
// unset mark of their own, because 0 is a valid code for both.
char *
trv_syslog_process_conf(trv_conf_t *cf, trv_syslog_peer_t *peer)
{
    trv_pool_cleanup_t *cln;

    peer->facility = TRV_CONF_UNSET_UINT;
    peer->severity = TRV_CONF_UNSET_UINT;

    if (trv_syslog_parse_args(cf, peer) != TRV_CONF_OK) {
        return TRV_CONF_ERROR;
    }

    if (peer->server.sockaddr == NULL) {
        trv_conf_log_error(TRV_LOG_EMERG, cf, 0, "no syslog server specified");
        return TRV_CONF_ERROR;
    }

    if (peer->facility == TRV_CONF_UNSET_UINT) {
        peer->facility = 23; /* local7 */
    }

    if (peer->severity == TRV_CONF_UNSET_UINT) {
        peer->severity = 6; /* info */
    }

    if (peer->tag.data == NULL) {
        trv_str_set(&peer->tag, "vesk");
    }

    // Both are pointers into the cycle, not copies. The hostname is read for each header and the
    // log at the first send, so values filled in after this parse still count.
    peer->hostname = &cf->cycle->hostname;
    peer->logp = &cf->cycle->new_log;

    peer->conn.fd = (trv_socket_t) INVALID_SOCKET;
    peer->conn.read = &peer->event;
    peer->conn.write = &peer->event;
    peer->conn.log = &peer->log;
    peer->event.log = &peer->log;

    cln = trv_pool_cleanup_add(cf->pool, 0);
    if (cln == NULL) {
        return TRV_CONF_ERROR;
    }

    cln->data = peer;
    cln->handler = trv_syslog_cleanup;

    return TRV_CONF_OK;
}

// Returns the index of an exact, case-sensitive match, or -1. The value has to end in NUL, which
// the parser sees to by cutting at the comma.
static trv_int_t
trv_syslog_name(const char *names[], const u_char *value)
{
    trv_int_t i;

    for (i = 0; names[i] != NULL; i++) {
        if (trv_strcmp(value, names[i]) == 0) {
            return i;
        }
    }

    return -1;
}

// Walks the comma-separated parameters in place. The caller has already matched the "syslog:"
// prefix, which is skipped unchecked. A second server, facility, severity or tag is an error; a
// repeated "nohostname" is harmless.
static char *
trv_syslog_parse_args(trv_conf_t *cf, trv_syslog_peer_t *peer)
{
    u_char *p, *comma, c;
    size_t len;
    trv_int_t n;
    trv_str_t *value;
    trv_url_t u;

    value = (trv_str_t *) cf->args->elts;

    p = value[1].data + sizeof("syslog:") - 1;

    for (;;) {
        comma = (u_char *) trv_strchr(p, ',');

        if (comma != NULL) {
            len = comma - p;
            *comma = '\0';

        } else {
            // The last parameter has no comma and runs to the end of the argument. In
            // "syslog:server=a,tag=b" the first length is 15 - 7 = 8 and the last is 21 - 16 = 5.
            len = value[1].data + value[1].len - p;
        }

        if (trv_strncmp(p, "server=", 7) == 0) {

            if (peer->server.sockaddr != NULL) {
                trv_conf_log_error(TRV_LOG_EMERG, cf, 0,
                                   "duplicate syslog \"server\"");
                return TRV_CONF_ERROR;
            }

            trv_memzero(&u, sizeof(trv_url_t));

            u.url.data = p + 7;
            u.url.len = len - 7;
            u.default_port = 514;

            if (trv_parse_url(cf->pool, &u) != TRV_OK) {
                if (u.err) {
                    trv_conf_log_error(TRV_LOG_EMERG, cf, 0,
                                       "%s in syslog server \"%V\"", u.err,
                                       &u.url);
                }

                return TRV_CONF_ERROR;
            }

            if (u.naddrs == 0) {
                trv_conf_log_error(TRV_LOG_EMERG, cf, 0,
                                   "no address in syslog server \"%V\"",
                                   &u.url);
                return TRV_CONF_ERROR;
            }

            // Only the first address is used, even if the name gave several.
            peer->server = u.addrs[0];

        } else if (trv_strncmp(p, "facility=", 9) == 0) {

            if (peer->facility != TRV_CONF_UNSET_UINT) {
                trv_conf_log_error(TRV_LOG_EMERG, cf, 0,
                                   "duplicate syslog \"facility\"");
                return TRV_CONF_ERROR;
            }

            n = trv_syslog_name(facilities, p + 9);

            if (n == -1) {
                trv_conf_log_error(TRV_LOG_EMERG, cf, 0,
                                   "unknown syslog facility \"%s\"", p + 9);
                return TRV_CONF_ERROR;
            }

            peer->facility = n;

        } else if (trv_strncmp(p, "severity=", 9) == 0) {

            if (peer->severity != TRV_CONF_UNSET_UINT) {
                trv_conf_log_error(TRV_LOG_EMERG, cf, 0,
                                   "duplicate syslog \"severity\"");
                return TRV_CONF_ERROR;
            }

            n = trv_syslog_name(severities, p + 9);

            if (n == -1) {
                trv_conf_log_error(TRV_LOG_EMERG, cf, 0,
                                   "unknown syslog severity \"%s\"", p + 9);
                return TRV_CONF_ERROR;
            }

            peer->severity = n;

        } else if (trv_strncmp(p, "tag=", 4) == 0) {

            if (peer->tag.data != NULL) {
                trv_conf_log_error(TRV_LOG_EMERG, cf, 0,
                                   "duplicate syslog \"tag\"");
                return TRV_CONF_ERROR;
            }

            /* the tag is a word of the header: no room, no separators */

            if (len - 4 > TRV_SYSLOG_MAX_TAG) {
                trv_conf_log_error(TRV_LOG_EMERG, cf, 0,
                                   "syslog tag length exceeds 32");
                return TRV_CONF_ERROR;
            }

            for (size_t i = 4; i < len; i++) {
                c = trv_tolower(p[i]);

                // After lowering, digits, letters and underscore are left. Underscore needs its
                // own test because it lies between '9' and 'a' in ASCII, where ':' for one is
                // refused.
                if (c < '0' || (c > '9' && c < 'a' && c != '_') || c > 'z') {
                    trv_conf_log_error(TRV_LOG_EMERG, cf, 0,
                                       "syslog \"tag\" only allows "
                                       "alphanumeric characters "
                                       "and underscore");
                    return TRV_CONF_ERROR;
                }
            }

            // The tag is not copied: it points into the configuration argument, which has to live
            // as long as the peer.
            peer->tag.data = p + 4;
            peer->tag.len = len - 4;

        } else if (len == 10 && trv_strncmp(p, "nohostname", 10) == 0) {
            // The length test makes this an exact match, so "nohostnamex" ends up as an unknown
            // parameter.
            peer->nohostname = 1;

        } else {
            trv_conf_log_error(TRV_LOG_EMERG, cf, 0,
                               "unknown syslog parameter \"%s\"", p);
            return TRV_CONF_ERROR;
        }

        if (comma == NULL) {
            break;
        }

        p = comma + 1;
    }

    return TRV_CONF_OK;
}

static u_char *
trv_syslog_header(trv_syslog_peer_t *peer, u_char *buf, trv_uint_t severity)
{
    trv_uint_t pri;
    trv_str_t time;

    // The facility takes the bits above the low three, which hold the severity: local7 with info
    // is 23 * 8 + 6 = 190, sent as "<190>".
    pri = peer->facility * 8 + severity;

    /* one read of the cache: another thread may move it on meanwhile */
    time = trv_cached_syslog_time;

    if (peer->nohostname) {
        return trv_sprintf(buf, "<%ui>%V %V: ", pri, &time, &peer->tag);
    }

    return trv_sprintf(buf, "<%ui>%V %V %V: ", pri, &time, peer->hostname,
                       &peer->tag);
}

// For logs whose lines have no level of their own: the configured severity applies. The header is
// written without a limit, so the buffer needs room for it, and the return value is where the
// message text goes.
u_char *
trv_syslog_add_header(trv_syslog_peer_t *peer, u_char *buf)
{
    return trv_syslog_header(peer, buf, peer->severity);
}

void
trv_syslog_writer(trv_log_t *log, trv_uint_t level, u_char *buf, size_t len)
{
    u_char *p, msg[TRV_SYSLOG_MAX_STR];
    size_t room;
    trv_uint_t severity;
    trv_syslog_peer_t *peer;

    peer = (trv_syslog_peer_t *) log->wdata;

    // Checked here as well as in trv_syslog_send() so that no header is formatted for a line that
    // would be dropped.
    if (trv_syslog_sending) {
        return;
    }

    /* the message's own level, whatever "severity=" said */
    severity = level > TRV_LOG_EMERG ? level - 1 : 0;

    // Levels count from one above the codes, so level 4 becomes severity 3, "error". A value past
    // 7 would spill into the facility: 23 * 8 + 8 is 192, which reads as facility 24, severity 0.
    if (severity > 7) {
        severity = 7;
    }

    p = trv_syslog_header(peer, msg, severity);

    /* the line goes without its CR LF */

    while (len && (buf[len - 1] == LF || buf[len - 1] == CR)) {
        len--;
    }

    room = TRV_SYSLOG_MAX_STR - (p - msg);

    // A line too long for the datagram loses its tail; it is not split over two messages.
    if (len > room) {
        len = room;
    }

    p = trv_cpymem(p, buf, len);

    (void) trv_syslog_send(peer, msg, p - msg);
}

ssize_t
trv_syslog_send(trv_syslog_peer_t *peer, u_char *buf, size_t len)
{
    ssize_t n;
    trv_send_pt send;

    if (trv_syslog_sending) {
        return TRV_ERROR;
    }

    // Set before the lock is taken: an error logged further down may lead back here on this
    // thread, and has to be turned away before it waits for a lock the thread itself holds.
    trv_syslog_sending = 1;

    trv_syslog_lock(peer);

    if (peer->busy) {
        /* the peer's cycle is ending */
        n = TRV_ERROR;
        goto done;
    }

    if (!peer->log_ready) {
        // A copy, because the handler, data and action are replaced and the cycle's own log must
        // keep its own. It comes before the socket is opened, since failures there are already
        // logged through it.
        peer->log = *peer->logp;

        peer->log.handler = trv_syslog_log_error;
        peer->log.data = peer;
        peer->log.action = "logging to syslog";

        peer->log_ready = 1;
    }

    if (peer->conn.fd == (trv_socket_t) INVALID_SOCKET) {
        if (trv_syslog_init_peer(peer) != TRV_OK) {
            n = TRV_ERROR;
            goto done;
        }
    }

    /*
     * A datagram socket is never waited on: a full send buffer loses this
     * message only, and the next one tries again.
     */

    peer->event.ready = 1;

    // While no send function is installed in trv_io, the one from trv_os_io serves.
    send = trv_io.send ? trv_io.send : trv_os_io.send;

    n = send(&peer->conn, buf, len);

    // Other results, such as a full buffer, leave the socket open.
    if (n == TRV_ERROR) {
        /* the next message connects again */
        trv_syslog_close(peer);
    }

done:

    trv_syslog_unlock(peer);

    trv_syslog_sending = 0;

    return n;
}

static trv_int_t
trv_syslog_init_peer(trv_syslog_peer_t *peer)
{
    trv_socket_t fd;

    fd = WSASocketW(peer->server.sockaddr->sa_family, SOCK_DGRAM, 0, NULL, 0,
                    WSA_FLAG_OVERLAPPED);

    if (fd == (trv_socket_t) INVALID_SOCKET) {
        trv_log_error(TRV_LOG_ALERT, &peer->log, trv_socket_errno,
                      "WSASocketW() failed");
        return TRV_ERROR;
    }

    if (trv_nonblocking(fd) == -1) {
        trv_log_error(TRV_LOG_ALERT, &peer->log, trv_socket_errno,
                      trv_nonblocking_n " failed");
        goto failed;
    }

    // On a datagram socket this sends nothing and only fixes the destination, so that send() needs
    // no address. Success does not mean that a server is listening.
    if (connect(fd, peer->server.sockaddr, peer->server.socklen) == -1) {
        trv_log_error(TRV_LOG_ALERT, &peer->log, trv_socket_errno,
                      "connect() failed");
        goto failed;
    }

    // This also wipes the log pointer set at configuration time, hence the assignments that
    // follow.
    trv_memzero(&peer->event, sizeof(trv_event_t));
    peer->event.data = &peer->conn;
    peer->event.log = &peer->log;
    peer->event.write = 1;
    peer->event.ready = 1;

    // Stored only after every step has succeeded; on failure the peer still holds INVALID_SOCKET
    // and the next message tries afresh.
    peer->conn.fd = fd;
    peer->conn.log = &peer->log;
    peer->conn.type = SOCK_DGRAM;

    return TRV_OK;

failed:

    if (closesocket(fd) == -1) {
        trv_log_error(TRV_LOG_ALERT, &peer->log, trv_socket_errno,
                      "closesocket() failed");
    }

    return TRV_ERROR;
}

/* under the peer's lock */
static void
trv_syslog_close(trv_syslog_peer_t *peer)
{
    if (peer->conn.fd == (trv_socket_t) INVALID_SOCKET) {
        return;
    }

    if (closesocket(peer->conn.fd) == -1) {
        trv_log_error(TRV_LOG_ALERT, &peer->log, trv_socket_errno,
                      "closesocket() failed");
    }

    // Done even when the close failed, so the same handle is never closed twice.
    peer->conn.fd = (trv_socket_t) INVALID_SOCKET;
}

static void
trv_syslog_cleanup(void *data)
{
    trv_syslog_peer_t *peer = (trv_syslog_peer_t *) data;
    trv_uint_t sending;

    /* whatever the close logs must not come back here */
    sending = trv_syslog_sending;
    trv_syslog_sending = 1;

    trv_syslog_lock(peer);

    // Set under the lock: a send in progress finishes first, and one that was waiting sees the
    // flag and does not open a new socket that nobody would close.
    peer->busy = 1;

    if (peer->conn.fd != (trv_socket_t) INVALID_SOCKET) {
        if (closesocket(peer->conn.fd) == -1) {
            trv_log_error(TRV_LOG_ALERT, peer->logp, trv_socket_errno,
                          "closesocket() failed");
        }

        peer->conn.fd = (trv_socket_t) INVALID_SOCKET;
    }

    trv_syslog_unlock(peer);

    // The earlier value is put back rather than zero, so a guard that was already set stays set.
    trv_syslog_sending = sending;
}

// Adds context to errors logged through the peer's log, giving " while logging to syslog, server:
// " and the server's name. The length shrinks by what the first part wrote, so both parts together
// stay within the buffer.
static u_char *
trv_syslog_log_error(trv_log_t *log, u_char *buf, size_t len)
{
    u_char *p;
    trv_syslog_peer_t *peer;

    p = buf;

    if (log->action) {
        p = trv_snprintf(buf, len, " while %s", log->action);
        len -= p - buf;
    }

    peer = (trv_syslog_peer_t *) log->data;

    if (peer) {
        p = trv_snprintf(p, len, ", server: %V", &peer->server.name);
    }

    return p;
}
