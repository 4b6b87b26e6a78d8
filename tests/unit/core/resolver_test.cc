/*
 * Drives resolver lookups inside a forked child and checks both the results the child reports and
 * the queries the scripted servers saw. In the child, make_resolver() fills the global W, lookup()
 * and reverse() start requests, and the completion handlers copy results out and raise W.finished,
 * which is what wait_finished() waits on; W must therefore be set up before a lookup starts. The
 * body's key=value map travels through a temporary file that run_child() reads back once the child
 * has ended. In the parent, a server is opened before the fork, its thread is started after it,
 * and finish() precedes reading the recorded queries. The tests near the end parse a real http
 * block instead, one of them querying a dnsmasq process, while the argument test calls
 * trv_resolver_create() directly in the test process.
 */
#include "event/evmod_harness.h"
#include "trv_resolver.h"

#include "trv_http.h"

#include "core/dns_server.h"

#include <gtest/gtest.h>
#include <pwd.h>

#include <filesystem>
#include <map>
#include <set>

/*
 * The resolver on the real event loop, under each event method, against
 * scripted DNS servers on loopback.  The loop runs in a forked child (the
 * event harness); the scripted servers run on threads of the test process,
 * which sees every query on the wire.  The child reports its lookups'
 * results as key=value lines.
 */

namespace {

using dnstest::Bytes;
using dnstest::Query;
using dnstest::Rr;
using dnstest::Server;
using evmod::Method;

// Both sides are plain text, so tests compare numbers as strings. Reading a key the child did not
// write through operator[] gives "", which fails a comparison with "0" instead of passing by
// accident.
typedef std::map<std::string, std::string> Kv;

/* ---- the child's side ---- */

struct Result {
    // Stays -100 when no handler ran. lookup() and reverse() store -99 when no context could be
    // had and -98 when the request could not be started; otherwise a handler stores the resolver's
    // own state, where TRV_OK shows up as "0". A failed expectation thus tells how far the request
    // got.
    int state = -100;
    // Position in the order of completion, taken from W.seq: the first request to end gets 0, and
    // -1 means it has not ended.
    int order = -1;
    // Copied by name_done() only, so it stays -1 for reverse lookups. The tests expect 1 for an
    // answer that came through the event loop and 0 for one delivered during the call.
    int async = -1;
    // Milliseconds from make_resolver() to the end of the lookup, not from the start of this
    // lookup. addr_done() does not set it, so reverse lookups report 0.
    long long at = 0;
    std::vector<std::string> addrs;
    // Filled by addr_done() alone; a forward lookup leaves it empty and fills addrs instead.
    std::string name;
};

// State shared by the helpers and the handlers of one child. The bodies run after the fork, so the
// parent's copy stays untouched and every run starts with the counters at zero.
struct World {
    evmod::Child *ch = nullptr;
    trv_pool_t *pool = nullptr;
    trv_resolver_t *r = nullptr;
    // Counts completed handlers, successful or not. A request that fails before its handler is
    // called does not count, so a wait that includes it runs to its time limit.
    int finished = 0;
    int seq = 0;
    long long start = 0;
};

World W;

std::string
addr_text(const trv_resolver_addr_t *a, bool port)
{
    u_char buf[TRV_SOCKADDR_STRLEN];
    size_t n =
        trv_sock_ntop(a->sockaddr, a->socklen, buf, sizeof(buf), port ? 1 : 0);
    // The text is taken by the returned length, so nothing here relies on a terminating zero in
    // the buffer.
    std::string s((char *) buf, n);

    if (a->name.len) {
        s += "/" + std::string((char *) a->name.data, a->name.len) + "/" +
             std::to_string(a->priority) + "/" + std::to_string(a->weight);
    }

    return s;
}

void
name_done(trv_resolver_ctx_t *ctx)
{
    Result *res = (Result *) ctx->data;

    res->state = (int) ctx->state;
    res->order = W.seq++;
    res->async = ctx->async;
    res->at = evmod_client::now_ms() - W.start;

    if (ctx->state == TRV_OK) {
        for (trv_uint_t i = 0; i < ctx->naddrs; i++) {
            // The port is printed only when a service was asked for, since only an SRV answer
            // supplies one. That keeps the expected strings of ordinary lookups free of a port
            // suffix.
            res->addrs.push_back(
                addr_text(&ctx->addrs[i], ctx->service.len != 0));
        }
    }

    W.finished++;

    trv_resolve_name_done(ctx);
}

// The counterpart of name_done() for address-to-name lookups. The name is copied by length into a
// std::string first, because ctx must not be used once trv_resolve_addr_done() has been called.
void
addr_done(trv_resolver_ctx_t *ctx)
{
    Result *res = (Result *) ctx->data;

    res->state = (int) ctx->state;
    res->order = W.seq++;

    if (ctx->state == TRV_OK) {
        res->name.assign((char *) ctx->name.data, ctx->name.len);
    }

    W.finished++;

    trv_resolve_addr_done(ctx);
}

// Copies into W.pool, so the text outlives the caller's std::string and lasts until the pool is
// destroyed. One byte more than the length is copied to keep the terminator: "http" takes 5 bytes
// but has len 4. W.pool must be set beforehand.
trv_str_t
pstr(const std::string &s)
{
    trv_str_t v;
    v.len = s.size();
    v.data = (u_char *) trv_pnalloc(W.pool, s.size() + 1);
    memcpy(v.data, s.c_str(), s.size() + 1);
    return v;
}

// Builds just enough of a configuration context to call trv_resolver_create() without a
// configuration file. When it returns false the test bodies return at once, leaving the map empty
// while the child still exits with 0; the test then fails on the missing keys rather than on the
// exit code.
bool
make_resolver(evmod::Child *ch, const std::vector<std::string> &args)
{
    W.ch = ch;
    W.start = evmod_client::now_ms();

    // new_log is held by value in the cycle, so this is a copy and has to be made before the
    // resolver is created from that cycle.
    ch->cycle.new_log = ch->log;

    W.pool = trv_create_pool(16384, &ch->log);
    if (W.pool == nullptr) {
        return false;
    }

    trv_conf_t cf;
    trv_memzero(&cf, sizeof(trv_conf_t));
    // One pool serves as both the lasting and the temporary one. Nothing is released until
    // destroy_resolver(), at the price of keeping the parsing leftovers until then.
    cf.pool = W.pool;
    cf.temp_pool = W.pool;
    cf.cycle = &ch->cycle;
    cf.log = &ch->log;

    std::vector<trv_str_t> names;
    for (const std::string &a : args) {
        names.push_back(pstr(a));
    }

    W.r = trv_resolver_create(&cf, names.data(), names.size());

    return W.r != nullptr;
}

/* starts a forward (or, with a service, SRV) lookup */
void
lookup(Result *res, const std::string &name, const std::string &service = "",
       trv_msec_t timeout = 10000)
{
    trv_resolver_ctx_t *ctx = trv_resolve_start(W.r, nullptr);

    // Two different refusals: null for a context that could not be made, TRV_RESOLVER_NONE for a
    // resolver without name servers. Neither may be dereferenced, and W.finished is not raised for
    // them.
    if (ctx == nullptr || ctx == TRV_RESOLVER_NONE) {
        res->state = -99;
        return;
    }

    // The name is copied into the pool because the argument is often a temporary that is gone long
    // before the answer arrives.
    ctx->name = pstr(name);
    if (!service.empty()) {
        ctx->service = pstr(service);
    }
    // Handler, data and timeout must be in place before trv_resolve_name(), which can call the
    // handler during the call itself: for a cached name, and for one that cannot be encoded.
    ctx->handler = name_done;
    ctx->data = res;
    // The default of 10 s outlasts the 5 s resend, so a lookup survives one unanswered query.
    // Tests that want the timeout itself pass a few hundred milliseconds.
    ctx->timeout = timeout;

    // ctx is not touched after this call, whatever it returns, since the handler may already have
    // given it back.
    if (trv_resolve_name(ctx) != TRV_OK) {
        res->state = -98;
    }
}

void
reverse(Result *res, const char *text)
{
    // The context keeps a pointer to the address, so the address must outlive this function. The
    // eight static slots are reused in turn: a ninth call takes the first slot again, which is
    // right only if the lookup that used it has ended by then.
    static trv_sockaddr_t sa[8];
    static int next;

    trv_sockaddr_t *s = &sa[next++ % 8];
    trv_memzero(s, sizeof(trv_sockaddr_t));

    trv_resolver_ctx_t *ctx = trv_resolve_start(W.r, nullptr);
    if (ctx == nullptr || ctx == TRV_RESOLVER_NONE) {
        res->state = -99;
        return;
    }

    if (strchr(text, ':')) {
        s->sockaddr_in6.sin6_family = AF_INET6;
        inet_pton(AF_INET6, text, &s->sockaddr_in6.sin6_addr);
        ctx->addr.socklen = sizeof(struct sockaddr_in6);
    } else {
        s->sockaddr_in.sin_family = AF_INET;
        inet_pton(AF_INET, text, &s->sockaddr_in.sin_addr);
        ctx->addr.socklen = sizeof(struct sockaddr_in);
    }

    ctx->addr.sockaddr = &s->sockaddr;
    ctx->handler = addr_done;
    ctx->data = res;
    ctx->timeout = 10000;

    if (trv_resolve_addr(ctx) != TRV_OK) {
        res->state = -98;
    }
}

// n is the total since the child started, not the number still to come: after two lookups have
// ended, waiting for a third means n = 3. The callers ignore the result, because a lookup that did
// not end shows in the report as state -100.
bool
wait_finished(int n, int ms)
{
    return evmod::run_until(
        W.ch, [n] { return W.finished >= n; }, ms);
}

/* drops the resolver with everything it holds, sockets included */
void
destroy_resolver()
{
    trv_destroy_pool(W.pool);
    W.pool = nullptr;
    W.r = nullptr;
}

// Comma-separated, with no comma for an empty or single-element list; split_set() undoes it in the
// parent.
std::string
join(const std::vector<std::string> &v)
{
    std::string s;
    for (const std::string &x : v) {
        s += (s.empty() ? "" : ",") + x;
    }
    return s;
}

// Writes one group of keys for each request, such as "a.state" and "a.addrs". The values end up on
// single lines of a file, so they must not contain a newline.
void
report(Kv &kv, const std::string &key, const Result &res)
{
    kv[key + ".state"] = std::to_string(res.state);
    kv[key + ".order"] = std::to_string(res.order);
    kv[key + ".async"] = std::to_string(res.async);
    kv[key + ".at"] = std::to_string(res.at);
    kv[key + ".addrs"] = join(res.addrs);
    kv[key + ".name"] = res.name;
}

/* ---- the test's side ---- */

struct ChildRun {
    // Stays -1 if the temporary file cannot be made and no child is started, so the tests' check
    // for exit code 0 fails.
    int code = -1;
    evmod::Lines lines;
    Kv kv;
};

/*
 * Runs body in a fresh child on the loop of method m; started() runs in
 * the test process once the child is up (it starts the servers' threads,
 * so that no thread exists when the child is forked).
 */
ChildRun
run_child(Method m, std::function<void(evmod::Child *, Kv &)> body,
          std::function<void()> started)
{
    ChildRun out;

    char path[] = "/tmp/resolver-kv-XXXXXX";
    // The file is created before the fork so that both processes know its name. Only the name
    // matters, so the descriptor is closed; each side opens the file for itself.
    int fd = mkstemp(path);
    if (fd == -1) {
        return out;
    }
    close(fd);

    std::string kvpath = path;

    evmod::Options opt;
    opt.method = m;

    evmod::Run r = evmod::start(opt, [&](evmod::Child *ch) {
        Kv kv;
        // The map is written only after the body returns. A child that dies inside the body leaves
        // the file empty, and the parent sees no keys at all.
        body(ch, kv);

        FILE *f = fopen(kvpath.c_str(), "w");
        if (f) {
            for (auto &e : kv) {
                fprintf(f, "%s=%s\n", e.first.c_str(), e.second.c_str());
            }
            fclose(f);
        }
        return 0;
    });

    // The child may have sent queries before this runs. They are not lost: the server's socket was
    // opened before the fork, so the datagrams wait in its buffer until the thread starts reading.
    started();

    // This must precede reading the file, since the child writes its results just before it ends.
    out.code = evmod::stop(r, &out.lines);

    FILE *f = fopen(kvpath.c_str(), "r");
    if (f) {
        char line[65536];
        while (fgets(line, sizeof(line), f)) {
            std::string s(line);
            // fgets() keeps the newline, which would otherwise become part of the value and break
            // every comparison.
            if (!s.empty() && s.back() == '\n') {
                s.pop_back();
            }
            // The line is split at the first '=', so a value may contain that character but a key
            // may not.
            size_t eq = s.find('=');
            if (eq != std::string::npos) {
                out.kv[s.substr(0, eq)] = s.substr(eq + 1);
            }
        }
        fclose(f);
    }
    unlink(kvpath.c_str());

    return out;
}

// Drops order and duplicates, for results whose order is not under test. With "x,y" the first pass
// inserts "x" and sets b to 2, the second finds no comma, inserts "y" and sets b to 4, past the
// size of 3, which ends the loop. An empty string gives an empty set, not a set holding "", thanks
// to the second loop condition.
std::set<std::string>
split_set(const std::string &s)
{
    std::set<std::string> out;
    size_t b = 0;
    while (b <= s.size() && !s.empty()) {
        size_t e = s.find(',', b);
        if (e == std::string::npos) {
            e = s.size();
        }
        out.insert(s.substr(b, e - b));
        b = e + 1;
    }
    return out;
}

// With tcp left at -1 both transports count; 0 counts UDP queries alone and 1 TCP queries alone.
// Names are compared byte for byte.
int
count_queries(const std::vector<Query> &qs, const std::string &name,
              uint16_t type, int tcp = -1)
{
    int n = 0;
    for (const Query &q : qs) {
        if (q.qname == name && q.qtype == type &&
            (tcp == -1 || q.tcp == (tcp == 1))) {
            n++;
        }
    }
    return n;
}

// The server must already be open, as its port is read here.
std::string
server_arg(const Server &s)
{
    return "127.0.0.1:" + std::to_string(s.port());
}

// The fixture carries no state; it exists to run each TEST_P once for every event method listed
// below.
class ResolverLoop : public ::testing::TestWithParam<Method> {};

// The last argument makes the method's name the suffix of the test name, so a failure shows which
// loop it happened on. The suffixes must be unique and made of characters googletest accepts in
// test names.
INSTANTIATE_TEST_SUITE_P(Methods, ResolverLoop,
                         ::testing::Values(evmod::SELECT, evmod::POLL,
                                           evmod::IOCP),
                         [](const ::testing::TestParamInfo<Method> &info) {
                             return std::string(evmod::method_name(info.param));
                         });

// Two lookups that differ in letter case and in a final dot are started before the loop runs, so
// the second finds the first still waiting. Between them they must cost one A and one AAAA query,
// and a third lookup after the answer must cost none.
TEST_P(ResolverLoop, LookupsOfOneNameShareOneQuery)
{
    Server s;
    ASSERT_TRUE(s.open());
    std::string arg = server_arg(s);

    ChildRun run = run_child(
        GetParam(),
        [arg](evmod::Child *ch, Kv &kv) {
            // Static because the handlers write through these pointers whenever a lookup ends,
            // which may be after this function has returned if a wait timed out. As the code runs
            // in a forked child, each run still finds them in their initial state.
            static Result a, b, c;
            static trv_resolver_ctx_t literal;

            if (!make_resolver(ch, {arg})) {
                return;
            }

            lookup(&a, "www.Example.test.");
            lookup(&b, "www.example.test");
            wait_finished(2, 5000);

            /* within the TTL: from the cache, during the call */
            lookup(&c, "www.example.test");

            /* an address literal never reaches the network */
            trv_memzero(&literal, sizeof(literal));
            literal.name.data = (u_char *) "192.0.2.1";
            literal.name.len = 9;
            trv_resolver_ctx_t *q = trv_resolve_start(W.r, &literal);
            // The pointer comparison comes first because the call may return null or
            // TRV_RESOLVER_NONE, and reading quick through either would be wrong.
            kv["literal.quick"] = std::to_string(q == &literal && q->quick);
            kv["literal.addr"] =
                q == &literal ? addr_text(q->addrs, false) : "";

            report(kv, "a", a);
            report(kv, "b", b);
            report(kv, "c", c);

            destroy_resolver();
        },
        [&s] {
            s.start([](Server &srv, const Query &q) {
                if (q.qtype == dnstest::A) {
                    srv.send_udp(
                        q, dnstest::answer(q, {{q.qname, dnstest::A, 60,
                                                dnstest::rd_a("192.0.2.10")},
                                               {q.qname, dnstest::A, 60,
                                                dnstest::rd_a("192.0.2.11")}}));
                } else {
                    srv.send_udp(q,
                                 dnstest::answer(
                                     q, {{q.qname, dnstest::AAAA, 60,
                                          dnstest::rd_aaaa("2001:db8::10")}}));
                }
            });
        });

    s.finish();
    std::vector<Query> qs = s.queries();

    ASSERT_EQ(run.code, 0) << evmod::dump(run.lines);

    // The total is checked as well as the two counts below, so a query for any other name or type,
    // such as the literal, would be noticed.
    EXPECT_EQ(qs.size(), 2u);
    EXPECT_EQ(count_queries(qs, "www.example.test", dnstest::A), 1);
    EXPECT_EQ(count_queries(qs, "www.example.test", dnstest::AAAA), 1);

    std::set<std::string> want = {"192.0.2.10", "192.0.2.11", "2001:db8::10"};

    for (const char *k : {"a", "b", "c"}) {
        std::string key = k;
        EXPECT_EQ(run.kv[key + ".state"], "0") << key;
        EXPECT_EQ(split_set(run.kv[key + ".addrs"]), want) << key;
    }

    /* the later lookup joined the head of the waiting list */
    EXPECT_EQ(run.kv["b.order"], "0");
    EXPECT_EQ(run.kv["a.order"], "1");
    // The first lookup was answered from the event loop, the third from the cache inside
    // trv_resolve_name().
    EXPECT_EQ(run.kv["a.async"], "1");
    EXPECT_EQ(run.kv["c.async"], "0");

    EXPECT_EQ(run.kv["literal.quick"], "1");
    EXPECT_EQ(run.kv["literal.addr"], "192.0.2.1");

    EXPECT_EQ(evmod::count_lines(run.lines, TRV_LOG_WARN), 0)
        << evmod::dump(run.lines);
}

// The A answer comes back truncated over UDP while the AAAA answer is complete, so only the A
// question may be repeated over TCP. The server also varies how TCP answers are cut into segments,
// to test reading a stream that does not follow message boundaries.
TEST_P(ResolverLoop, TruncatedAnswerMovesOnlyThatFamilyToTcp)
{
    Server s;
    ASSERT_TRUE(s.open());
    std::string arg = server_arg(s);
    // Used only by the server's callback, but declared here so that it outlives the callback;
    // s.finish() comes before the end of the test.
    std::vector<Query> held;

    ChildRun run = run_child(
        GetParam(),
        [arg](evmod::Child *ch, Kv &kv) {
            static Result t1, t2, t3;

            if (!make_resolver(ch, {arg})) {
                return;
            }

            lookup(&t1, "t1.tc.test");
            // Both names must be pending together: the server holds the first TCP query back until
            // the second arrives, so looking them up one after the other would leave the first
            // waiting.
            lookup(&t2, "t2.tc.test");
            wait_finished(2, 5000);

            lookup(&t3, "t3.tc.test");
            wait_finished(3, 5000);

            report(kv, "t1", t1);
            report(kv, "t2", t2);
            report(kv, "t3", t3);

            destroy_resolver();
        },
        [&s, &held] {
            s.start([&held](Server &srv, const Query &q) {
                std::string last = q.qname.substr(1, 1);
                const std::string v4 = "198.51.100." + last;
                const std::string v6 = "2001:db8::" + last;

                if (q.qtype == dnstest::AAAA) {
                    srv.send_udp(q, dnstest::answer(
                                        q, {{q.qname, dnstest::AAAA, 60,
                                             dnstest::rd_aaaa(v6.c_str())}}));
                    return;
                }

                if (!q.tcp) {
                    /* truncated, with no records */
                    srv.send_udp(q, dnstest::answer(q, {}, 0, 0x0200));
                    return;
                }

                Bytes full = dnstest::frame(dnstest::answer(
                    q, {{q.qname, dnstest::A, 60, dnstest::rd_a(v4.c_str())}}));

                if (q.qname == "t3.tc.test") {
                    /* one answer in two segments */
                    Bytes head(full.begin(), full.begin() + 7);
                    Bytes tail(full.begin() + 7, full.end());
                    srv.send_tcp(q.fd, head);
                    // The pause of 100 ms makes the two parts arrive as separate reads instead of
                    // being merged on the way.
                    usleep(100000);
                    srv.send_tcp(q.fd, tail);
                    return;
                }

                /* the first two answers leave together in one segment */
                held.push_back(q);
                if (held.size() < 2) {
                    return;
                }

                Bytes both;
                for (const Query &h : held) {
                    std::string l = "198.51.100." + h.qname.substr(1, 1);
                    Bytes f = dnstest::frame(dnstest::answer(
                        h,
                        {{h.qname, dnstest::A, 60, dnstest::rd_a(l.c_str())}}));
                    both.insert(both.end(), f.begin(), f.end());
                }
                held.clear();
                // Both answers go out on the connection of the second query, which fits only
                // because the resolver is expected to send both questions over one connection. The
                // reader has to find two messages in one read.
                srv.send_tcp(q.fd, both);
            });
        });

    s.finish();
    std::vector<Query> qs = s.queries();

    ASSERT_EQ(run.code, 0) << evmod::dump(run.lines);

    for (const char *n : {"t1", "t2", "t3"}) {
        std::string name = std::string(n) + ".tc.test";
        std::string d = std::string(n).substr(1);

        // Each name costs one A query over UDP, one over TCP and one AAAA query over UDP. An AAAA
        // query over TCP would mean that one family's truncation had moved the other as well.
        EXPECT_EQ(count_queries(qs, name, dnstest::A, 0), 1) << name;
        EXPECT_EQ(count_queries(qs, name, dnstest::A, 1), 1) << name;
        EXPECT_EQ(count_queries(qs, name, dnstest::AAAA, 0), 1) << name;
        EXPECT_EQ(count_queries(qs, name, dnstest::AAAA, 1), 0) << name;

        EXPECT_EQ(run.kv[std::string(n) + ".state"], "0") << name;
        EXPECT_EQ(split_set(run.kv[std::string(n) + ".addrs"]),
                  std::set<std::string>({"198.51.100." + d, "2001:db8::" + d}))
            << name;
    }

    EXPECT_EQ(evmod::count_lines(run.lines, TRV_LOG_WARN), 0)
        << evmod::dump(run.lines);
}

/*
 * New queries alternate between the servers; an unanswered one is resent
 * after 5 s to the next server, and one that nobody waits for any more is
 * dropped at that time instead.
 */
TEST_P(ResolverLoop, SilentServerIsResentToTheNextAfterFiveSeconds)
{
    int silent_fd;
    // A bound socket that receives queries but does not answer. Its descriptor comes back through
    // the pointer, so the queued queries can be read after the run.
    int silent = dnstest::silent_udp(&silent_fd);
    ASSERT_GT(silent, 0);

    Server s;
    ASSERT_TRUE(s.open());

    std::string a1 = "127.0.0.1:" + std::to_string(silent);
    std::string a2 = server_arg(s);

    ChildRun run = run_child(
        GetParam(),
        [a1, a2](evmod::Child *ch, Kv &kv) {
            static Result slow, next, gone;

            if (!make_resolver(ch, {a1, a2, "ipv6=off"})) {
                return;
            }

            // The alternation sends slow to the silent server, next to the answering one and gone
            // to the silent one. With 15 s slow lives through the resend at about 5 s, while gone
            // gives up after 300 ms, long before it.
            lookup(&slow, "slow.example.test", "", 15000);
            lookup(&next, "next.example.test", "", 15000);
            lookup(&gone, "gone.example.test", "", 300);
            wait_finished(3, 12000);

            /* past the time the abandoned query would have been resent */
            evmod::run_until(
                ch, [] { return false; }, 1500);

            report(kv, "slow", slow);
            report(kv, "next", next);
            report(kv, "gone", gone);

            destroy_resolver();
        },
        [&s] {
            s.start([](Server &srv, const Query &q) {
                srv.send_udp(
                    q, dnstest::answer(q, {{q.qname, dnstest::A, 60,
                                            dnstest::rd_a("192.0.2.55")}}));
            });
        });

    s.finish();

    // Read once the child is done: every query sent to the silent port is still queued in the
    // socket, in order of arrival.
    std::vector<std::string> first = dnstest::drain_names(silent_fd);
    close(silent_fd);

    ASSERT_EQ(run.code, 0) << evmod::dump(run.lines);

    std::vector<Query> qs = s.queries();

    // One entry each, in the order of the lookups. A second slow or gone here would mean a resend
    // had gone back to the same server.
    EXPECT_EQ(first, std::vector<std::string>(
                         {"slow.example.test", "gone.example.test"}));
    EXPECT_EQ(count_queries(qs, "next.example.test", dnstest::A), 1);
    EXPECT_EQ(count_queries(qs, "slow.example.test", dnstest::A), 1);
    EXPECT_EQ(count_queries(qs, "gone.example.test", dnstest::A), 0);

    EXPECT_EQ(run.kv["slow.state"], "0");
    EXPECT_EQ(run.kv["slow.addrs"], "192.0.2.55");
    EXPECT_EQ(run.kv["next.state"], "0");
    // 10060 is the resolver's timeout state; another test checks that its text is "Operation timed
    // out".
    EXPECT_EQ(run.kv["gone.state"], "10060");

    long long at = atoll(run.kv["slow.at"].c_str());
    // The resend is due after about 5 s. The bounds allow 1 s less and 2.5 s more, which still
    // separates it from an immediate answer and from a second resend near 10 s.
    EXPECT_GE(at, 4000);
    EXPECT_LE(at, 7500);
    EXPECT_LT(atoll(run.kv["next.at"].c_str()), 2000);
}

/*
 * An answer whose alias cannot be read is dropped: the name stays pending,
 * is asked again by the resend 5 s later, and that answer is taken.
 */
TEST_P(ResolverLoop, AliasThatCannotBeReadIsAskedAgain)
{
    Server s;
    ASSERT_TRUE(s.open());
    std::string arg = server_arg(s);
    // Atomic because the callback runs on the server's thread while the variable belongs to the
    // test's thread.
    std::atomic<int> queries{0};

    ChildRun run = run_child(
        GetParam(),
        [arg](evmod::Child *ch, Kv &kv) {
            static Result res;

            if (!make_resolver(ch, {arg, "ipv6=off"})) {
                return;
            }

            // The limits are stacked: the resend at 5 s falls within the 8 s of the lookup, and
            // the 9 s wait is longer than both. A missing resend would therefore be reported as a
            // timeout and not as a lookup without a result.
            lookup(&res, "loop.alias.test", "", 8000);
            wait_finished(1, 9000);

            report(kv, "r", res);

            destroy_resolver();
        },
        [&s, &queries] {
            s.start([&queries](Server &srv, const Query &q) {
                // The first query gets an answer whose compression pointers lead back to
                // themselves, later ones a proper address. The counter must be raised in the test
                // itself, so that exactly one query takes this branch.
                if (++queries == 1) {
                    srv.send_udp(q, dnstest::alias_loop_answer(q));
                    return;
                }

                srv.send_udp(
                    q, dnstest::answer(q, {{q.qname, dnstest::A, 60,
                                            dnstest::rd_a("198.51.100.3")}}));
            });
        });

    s.finish();
    std::vector<Query> qs = s.queries();

    ASSERT_EQ(run.code, 0) << evmod::dump(run.lines);

    EXPECT_EQ(count_queries(qs, "loop.alias.test", dnstest::A), 2);
    EXPECT_EQ(run.kv["r.state"], "0") << evmod::dump(run.lines);
    EXPECT_EQ(run.kv["r.addrs"], "198.51.100.3");
    EXPECT_GE(atoll(run.kv["r.at"].c_str()), 4000);

    // The complaint must appear exactly once, for the first answer, and the general "unexpected
    // DNS response" must not be logged on top of it.
    EXPECT_EQ(evmod::count_lines(run.lines, TRV_LOG_ERR,
                                 "compression pointers loop in DNS response"),
              1)
        << evmod::dump(run.lines);
    EXPECT_EQ(
        evmod::count_lines(run.lines, TRV_LOG_ERR, "unexpected DNS response"),
        0)
        << evmod::dump(run.lines);
}

/*
 * A server that ends its side of the TCP connection without answering:
 * the connection is closed and forgotten, and the resend asks again over
 * a new one.
 */
TEST_P(ResolverLoop, TcpConnectionClosedByTheServerIsMadeAgain)
{
    Server s;
    ASSERT_TRUE(s.open());
    std::string arg = server_arg(s);
    std::atomic<int> tcp_queries{0};

    ChildRun run = run_child(
        GetParam(),
        [arg](evmod::Child *ch, Kv &kv) {
            static Result res;

            if (!make_resolver(ch, {arg, "ipv6=off"})) {
                return;
            }

            lookup(&res, "closed.tc.test", "", 15000);
            wait_finished(1, 12000);

            report(kv, "r", res);

            destroy_resolver();
        },
        [&s, &tcp_queries] {
            s.start([&tcp_queries](Server &srv, const Query &q) {
                if (!q.tcp) {
                    // Every UDP query is answered as truncated, which forces the resolver to TCP,
                    // where the behaviour under test takes place.
                    srv.send_udp(q, dnstest::answer(q, {}, 0, 0x0200));
                    return;
                }

                // The first TCP query finds the server's side being closed and gets no answer; the
                // one sent again about 5 s later is answered normally.
                if (++tcp_queries == 1) {
                    srv.half_close(q.fd);
                    return;
                }

                srv.send_tcp(q.fd, dnstest::frame(dnstest::answer(
                                       q, {{q.qname, dnstest::A, 60,
                                            dnstest::rd_a("198.51.100.9")}})));
            });
        });

    s.finish();
    std::vector<Query> qs = s.queries();

    ASSERT_EQ(run.code, 0) << evmod::dump(run.lines);

    // The resend goes straight to TCP: one UDP query in all, but two over TCP. A second UDP query
    // would mean the resolver had forgotten that the answer was truncated.
    EXPECT_EQ(count_queries(qs, "closed.tc.test", dnstest::A, 0), 1);
    EXPECT_EQ(count_queries(qs, "closed.tc.test", dnstest::A, 1), 2);

    std::set<int> conns;
    for (const Query &q : qs) {
        if (q.tcp) {
            // The client's source port tells connections apart. Two different ports prove that the
            // second query did not travel over the half-closed connection.
            conns.insert(q.port);
        }
    }
    EXPECT_EQ(conns.size(), 2u);

    EXPECT_EQ(run.kv["r.state"], "0");
    EXPECT_EQ(run.kv["r.addrs"], "198.51.100.9");
    EXPECT_GE(atoll(run.kv["r.at"].c_str()), 4000);

    EXPECT_EQ(evmod::count_lines(run.lines, TRV_LOG_CRIT), 0)
        << evmod::dump(run.lines);
}

TEST_P(ResolverLoop, RefusedQueryIsLoggedWithTheServer)
{
    /* a port with nobody behind it: the answer is a refusal */
    int fd;
    // Opening and closing a socket is a way to learn a port number that nobody listens on.
    int port = dnstest::silent_udp(&fd);
    ASSERT_GT(port, 0);
    close(fd);

    std::string arg = "127.0.0.1:" + std::to_string(port);

    ChildRun run = run_child(
        GetParam(),
        [arg](evmod::Child *ch, Kv &kv) {
            static Result res;

            if (!make_resolver(ch, {arg, "ipv6=off"})) {
                return;
            }

            // The refusal does not end the lookup. It is only logged, and the lookup fails when
            // its own 500 ms run out, hence the expected state 10060 and not 10061.
            lookup(&res, "refused.test", "", 500);
            wait_finished(1, 3000);

            report(kv, "r", res);

            destroy_resolver();
        },
        [] {});

    ASSERT_EQ(run.code, 0) << evmod::dump(run.lines);

    EXPECT_EQ(run.kv["r.state"], "10060");
    // 10061 is the Winsock code for a refused connection, which a UDP socket reports on a later
    // receive. The parenthesis and colon in the pattern pin the match to the code itself.
    EXPECT_EQ(
        evmod::count_lines(run.lines, TRV_LOG_ERR, "WSARecv() failed (10061: "),
        1)
        << evmod::dump(run.lines);
    EXPECT_EQ(evmod::count_lines(run.lines, TRV_LOG_ERR,
                                 " while resolving, resolver: " + arg),
              1)
        << evmod::dump(run.lines);
}

/* names of the form c<k>.chain<n>.test alias to c<k+1> until k = n */
void
chain_answer(Server &srv, const Query &q)
{
    // For "c0.chain50.test" k is 0, dot is 2, and skipping the six characters of ".chain" leaves
    // "50.test", from which atoi() takes n = 50. rest is ".chain50.test", so the alias is
    // "c1.chain50.test". The name must contain ".chain", as the caller has checked.
    int k = atoi(q.qname.c_str() + 1);
    size_t dot = q.qname.find(".chain");
    int n = atoi(q.qname.c_str() + dot + 6);
    std::string rest = q.qname.substr(dot);

    // Aliases are given for A and AAAA questions alike, so both families walk the same chain; only
    // at its end do they differ, with an address for A and an empty answer for AAAA.
    if (k < n) {
        srv.send_udp(
            q,
            dnstest::answer(
                q, {{q.qname, dnstest::CNAME, 60,
                     dnstest::rd_name("c" + std::to_string(k + 1) + rest)}}));
        return;
    }

    if (q.qtype == dnstest::A) {
        srv.send_udp(q, dnstest::answer(q, {{q.qname, dnstest::A, 60,
                                             dnstest::rd_a("192.0.2.77")}}));
    } else {
        srv.send_udp(q, dnstest::answer(q, {}));
    }
}

TEST_P(ResolverLoop, FailuresAndMisdirectedAnswers)
{
    Server s;
    ASSERT_TRUE(s.open());
    std::string arg = server_arg(s);

    ChildRun run = run_child(
        GetParam(),
        [arg](evmod::Child *ch, Kv &kv) {
            static Result chain50, chain51, servfail1, servfail2, wrongid,
                badflags, silent;

            if (!make_resolver(ch, {arg})) {
                return;
            }

            lookup(&chain50, "c0.chain50.test");
            lookup(&chain51, "c0.chain51.test");
            lookup(&servfail1, "servfail.test");
            lookup(&wrongid, "wrongid.test");
            lookup(&badflags, "badflags.test");
            lookup(&silent, "silent.test", "", 300);
            // Six lookups are pending at this point, each ending by an answer or, for silent, by
            // its 300 ms timeout. The wait for seven further down counts these six as well.
            wait_finished(6, 8000);

            /* a server failure is not cached: asked again */
            lookup(&servfail2, "servfail.test");
            wait_finished(7, 3000);

            report(kv, "chain50", chain50);
            report(kv, "chain51", chain51);
            report(kv, "servfail1", servfail1);
            report(kv, "servfail2", servfail2);
            report(kv, "wrongid", wrongid);
            report(kv, "badflags", badflags);
            report(kv, "silent", silent);
            kv["strerror.2"] = trv_resolver_strerror(2);
            kv["strerror.3"] = trv_resolver_strerror(3);
            kv["strerror.10060"] = trv_resolver_strerror(10060);

            destroy_resolver();
        },
        [&s] {
            s.start([](Server &srv, const Query &q) {
                // Built for the type that was asked, so the A and the AAAA query of a name both
                // get a usable answer after the faulty one.
                Bytes good = dnstest::answer(
                    q, {{q.qname, q.qtype, 60,
                         q.qtype == dnstest::A
                             ? dnstest::rd_a("192.0.2.99")
                             : dnstest::rd_aaaa("2001:db8::99")}});

                if (q.qname.find(".chain") != std::string::npos) {
                    chain_answer(srv, q);

                } else if (q.qname == "servfail.test") {
                    // The third argument of answer() is the response code: 2 here and 3 in the
                    // last branch come back to the caller as the states "2" and "3".
                    srv.send_udp(q, dnstest::answer(q, {}, 2));

                } else if (q.qname == "wrongid.test") {
                    Query other = q;
                    // The cast wraps 65535 to 0, and the expected log line below masks with 0xffff
                    // for the same reason.
                    other.id = (uint16_t) (q.id + 1);
                    srv.send_udp(q, dnstest::answer(
                                        other, {{q.qname, dnstest::A, 60,
                                                 dnstest::rd_a("192.0.2.1")}}));
                    // The good answer follows the misdirected one at once. The lookup succeeds
                    // only if the first is dropped without ending the query it pretends to answer.
                    srv.send_udp(q, good);

                } else if (q.qname == "badflags.test") {
                    srv.send_udp(q, dnstest::answer(q, {}, 0, 0x0040));
                    srv.send_udp(q, good);

                } else if (q.qname != "silent.test") {
                    srv.send_udp(q, dnstest::answer(q, {}, 3));
                }
            });
        });

    s.finish();
    std::vector<Query> qs = s.queries();

    ASSERT_EQ(run.code, 0) << evmod::dump(run.lines);

    /* 50 aliases are followed, the 51st is not */
    EXPECT_EQ(run.kv["chain50.state"], "0");
    EXPECT_EQ(run.kv["chain50.addrs"], "192.0.2.77");
    // The chain c0 to c50 has 51 names joined by 50 aliases. In the longer chain c50 is still
    // asked, but its answer is alias number 51, so c51 must not reach the wire and the lookup ends
    // with state 3.
    EXPECT_EQ(count_queries(qs, "c50.chain50.test", dnstest::A), 1);
    EXPECT_EQ(run.kv["chain51.state"], "3");
    EXPECT_EQ(count_queries(qs, "c50.chain51.test", dnstest::A), 1);
    EXPECT_EQ(count_queries(qs, "c51.chain51.test", dnstest::A), 0);

    EXPECT_EQ(run.kv["servfail1.state"], "2");
    EXPECT_EQ(run.kv["servfail2.state"], "2");
    // Two lookups, two A queries: had the failure been cached, the second lookup would have ended
    // without a query.
    EXPECT_EQ(count_queries(qs, "servfail.test", dnstest::A), 2);

    EXPECT_EQ(run.kv["wrongid.state"], "0");
    EXPECT_EQ(run.kv["badflags.state"], "0");
    EXPECT_EQ(run.kv["silent.state"], "10060");

    for (const Query &q : qs) {
        // The identifiers differ from run to run, so the expected text is built from the recorded
        // query. An identifier of 65535 would give "wrong ident 0 ... expect 65535". The AAAA
        // query logs a line of its own with another identifier and is passed over here.
        if (q.qname == "wrongid.test" && q.qtype == dnstest::A) {
            std::string line = "wrong ident " +
                               std::to_string((q.id + 1) & 0xffff) +
                               " in DNS response for wrongid.test, expect " +
                               std::to_string(q.id);
            EXPECT_EQ(evmod::count_lines(run.lines, TRV_LOG_ERR, line), 1)
                << evmod::dump(run.lines);
        }

        if (q.qname == "badflags.test" && q.qtype == dnstest::A) {
            // The flag added by the server, 0x0040, turns an ordinary 0x8180 into the 81C0 seen in
            // the message.
            std::string line =
                "invalid UDP DNS response " + std::to_string(q.id) + " fl:81C0";
            EXPECT_EQ(evmod::count_lines(run.lines, TRV_LOG_ERR, line), 1)
                << evmod::dump(run.lines);
        }
    }

    EXPECT_EQ(run.kv["strerror.2"], "Server failure");
    EXPECT_EQ(run.kv["strerror.3"], "Host not found");
    EXPECT_EQ(run.kv["strerror.10060"], "Operation timed out");

    /* nothing worse than the answers' own complaints */
    EXPECT_EQ(evmod::count_lines(run.lines, TRV_LOG_CRIT), 0)
        << evmod::dump(run.lines);
}

TEST_P(ResolverLoop, ReverseNamesOnTheWireAndSrvOrder)
{
    Server s;
    ASSERT_TRUE(s.open());
    std::string arg = server_arg(s);

    // A const int with a constant initializer can be used inside the lambda, even as an array
    // size, without being captured.
    const int rounds = 300;

    ChildRun run = run_child(
        GetParam(),
        [arg](evmod::Child *ch, Kv &kv) {
            static Result p4, p6, srv, again[rounds];

            if (!make_resolver(ch, {arg})) {
                return;
            }

            reverse(&p4, "192.0.2.1");
            reverse(&p6, "2001:db8::1");
            lookup(&srv, "srv.test", "http");
            wait_finished(3, 5000);

            /* from the cache: the weights decide who comes first */
            int first_b = 0, first_a = 0, bad_order = 0;

            for (int i = 0; i < rounds; i++) {
                // The answer is cached, so the handler runs before lookup() returns and the result
                // can be read on the next line with no wait.
                lookup(&again[i], "srv.test", "http");

                const Result &g = again[i];
                if (g.state != 0 || g.addrs.size() != 3) {
                    bad_order++;
                    continue;
                }
                // The entry of priority 20 must come last in every round, whatever the weights do
                // to the two entries of priority 10. The slash in the pattern ends the port
                // number.
                if (g.addrs[2].find(":8020/") == std::string::npos) {
                    bad_order++;
                }
                if (g.addrs[0].find(":8011/") != std::string::npos) {
                    first_b++;
                }
                if (g.addrs[0].find(":8010/") != std::string::npos) {
                    first_a++;
                }
            }

            kv["first_a"] = std::to_string(first_a);
            kv["first_b"] = std::to_string(first_b);
            kv["bad_order"] = std::to_string(bad_order);
            kv["again.async"] = std::to_string(again[0].async);

            report(kv, "p4", p4);
            report(kv, "p6", p6);
            report(kv, "srv", srv);

            destroy_resolver();
        },
        [&s] {
            s.start([](Server &srv, const Query &q) {
                if (q.qtype == dnstest::PTR) {
                    // The IPv4 host is sent in mixed case while the test expects it in lower case,
                    // so the conversion is checked on the way.
                    std::string host = q.qname.find("ip6") != std::string::npos
                                           ? "host6.example.test"
                                           : "Host4.Example.test";
                    srv.send_udp(
                        q, dnstest::answer(q, {{q.qname, dnstest::PTR, 60,
                                                dnstest::rd_name(host)}}));

                } else if (q.qtype == dnstest::SRV) {
                    // The record with the largest priority value is sent first, so a correct
                    // result cannot come from merely keeping the order of the answer.
                    srv.send_udp(
                        q,
                        dnstest::answer(
                            q, {{q.qname, dnstest::SRV, 60,
                                 dnstest::rd_srv(20, 1, 8020, "d.srv.test")},
                                {q.qname, dnstest::SRV, 60,
                                 dnstest::rd_srv(10, 0, 8010, "a.srv.test")},
                                {q.qname, dnstest::SRV, 60,
                                 dnstest::rd_srv(10, 5, 8011, "b.srv.test")}}));

                } else if (q.qtype == dnstest::A) {
                    std::string a = q.qname[0] == 'a'   ? "10.0.0.1"
                                    : q.qname[0] == 'b' ? "10.0.0.2"
                                                        : "10.0.0.4";
                    srv.send_udp(
                        q, dnstest::answer(q, {{q.qname, dnstest::A, 60,
                                                dnstest::rd_a(a.c_str())}}));

                } else {
                    srv.send_udp(q, dnstest::answer(q, {}));
                }
            });
        });

    s.finish();
    std::vector<Query> qs = s.queries();

    ASSERT_EQ(run.code, 0) << evmod::dump(run.lines);

    // Reverse names list the address backwards: the four octets for IPv4, the 32 hexadecimal
    // digits for IPv6. 2001:db8::1 thus starts with its last digit 1, goes on with 23 zeros and
    // ends in the digits of 2001:0db8 reversed.
    EXPECT_EQ(count_queries(qs, "1.2.0.192.in-addr.arpa", dnstest::PTR), 1);
    EXPECT_EQ(count_queries(qs,
                            "1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0."
                            "8.b.d.0.1.0.0.2.ip6.arpa",
                            dnstest::PTR),
              1);
    EXPECT_EQ(run.kv["p4.state"], "0");
    EXPECT_EQ(run.kv["p4.name"], "host4.example.test");
    EXPECT_EQ(run.kv["p6.state"], "0");
    EXPECT_EQ(run.kv["p6.name"], "host6.example.test");

    EXPECT_EQ(count_queries(qs, "_http._tcp.srv.test", dnstest::SRV), 1);
    EXPECT_EQ(run.kv["srv.state"], "0");

    /* priority 10 first (a weight of 0 counts as 1), priority 20 last */
    std::string addrs = run.kv["srv.addrs"];
    std::set<std::string> got = split_set(addrs);
    EXPECT_EQ(got, std::set<std::string>({"10.0.0.1:8010/a.srv.test/10/1",
                                          "10.0.0.2:8011/b.srv.test/10/5",
                                          "10.0.0.4:8020/d.srv.test/20/1"}));
    // The result is taken from the text after the last comma, because split_set() above has thrown
    // the order away.
    EXPECT_EQ(addrs.substr(addrs.rfind(',') + 1),
              "10.0.0.4:8020/d.srv.test/20/1");

    EXPECT_EQ(run.kv["bad_order"], "0");
    EXPECT_EQ(run.kv["again.async"], "0");

    /* weights 5 and 1: b comes first about five times in six */
    int first_b = atoi(run.kv["first_b"].c_str());
    int first_a = atoi(run.kv["first_a"].c_str());
    EXPECT_EQ(first_a + first_b, rounds);
    // With weights 5 and 1, 300 rounds should give about 250 for b and 50 for a, with a standard
    // deviation near 6.5. The limits of 200 and 15 are more than five deviations away, so chance
    // will hardly ever fail the test, while a fixed order will.
    EXPECT_GE(first_b, 200);
    EXPECT_GE(first_a, 15);

    EXPECT_EQ(evmod::count_lines(run.lines, TRV_LOG_WARN), 0)
        << evmod::dump(run.lines);
}

/*
 * The runtime generator's low 16 bits of the 31-bit number built from
 * three successive draws, as a rand-based identifier would be made.
 */
std::vector<uint16_t>
rand_sequence(unsigned seed, size_t n)
{
    std::vector<uint16_t> out;
    srand(seed);
    for (size_t i = 0; i < n; i++) {
        // Each identifier uses up three draws, taken in the order r1, r2, r3. Shifting r1 by 16
        // leaves nothing of it in the low 16 bits, so the value is made of r2 and r3: 0x12 and
        // 0x34 give 0x1234. r1 must still be drawn, or the sequence would get out of step.
        unsigned r1 = (unsigned) rand(), r2 = (unsigned) rand(),
                 r3 = (unsigned) rand();
        out.push_back((uint16_t) (((r1 << 16) ^ (r2 << 8) ^ r3) & 0x7fffffff));
    }
    return out;
}

// Returns what the server recorded in one child run: 1000 distinct names, so neither the cache nor
// a shared query can save one, and with ipv6=off one query for each. If the server cannot be
// opened the list is empty and the caller's check of the size fails.
std::vector<Query>
thousand_queries(Method m)
{
    Server s;
    if (!s.open()) {
        return {};
    }
    std::string arg = server_arg(s);

    ChildRun run = run_child(
        m,
        [arg](evmod::Child *ch, Kv &kv) {
            static Result res[1000];

            /* the same seed in every run: rand-made identifiers would repeat */
            srand(1);

            if (!make_resolver(ch, {arg, "ipv6=off"})) {
                return;
            }

            // Sent in batches of 100 that must end before the next begins, which limits how many
            // datagrams can pile up in the server's socket. The wait takes the running total: 100,
            // 200 and so on up to 1000.
            for (int batch = 0; batch < 10; batch++) {
                for (int i = 0; i < 100; i++) {
                    lookup(&res[batch * 100 + i],
                           "n" + std::to_string(batch * 100 + i) + ".ids.test");
                }
                wait_finished((batch + 1) * 100, 10000);
            }

            int ok = 0;
            for (const Result &r : res) {
                ok += r.state == 0;
            }
            kv["ok"] = std::to_string(ok);

            destroy_resolver();
        },
        [&s] {
            s.start([](Server &srv, const Query &q) {
                srv.send_udp(
                    q, dnstest::answer(q, {{q.qname, dnstest::A, 60,
                                            dnstest::rd_a("192.0.2.1")}}));
            });
        });

    s.finish();

    // googletest's ASSERT macros return without a value, so they cannot be used in a function that
    // returns one; the caller asserts on the number of queries instead.
    EXPECT_EQ(run.code, 0) << evmod::dump(run.lines);
    EXPECT_EQ(run.kv["ok"], "1000");

    return s.queries();
}

TEST_P(ResolverLoop, IdentifiersAndSourcePortsAreUnpredictable)
{
    std::vector<Query> one = thousand_queries(GetParam());
    std::vector<Query> two = thousand_queries(GetParam());

    ASSERT_EQ(one.size(), 1000u);
    ASSERT_EQ(two.size(), 1000u);

    std::set<uint16_t> ids;
    std::set<int> ports;
    for (const Query &q : one) {
        ids.insert(q.id);
        ports.insert(q.port);
    }

    /* 1000 draws from 65536 identifiers and 16384 ports */
    EXPECT_GE(ids.size(), 950u);
    EXPECT_GE(ports.size(), 900u);

    /* the same seed gave different identifiers, none of them rand's */
    std::vector<uint16_t> predicted = rand_sequence(1, 1000);
    int same_as_two = 0, same_as_rand = 0;
    for (size_t i = 0; i < 1000; i++) {
        // Compared position by position, since a repeated generator would give the same identifier
        // to the same query. Random values agree once in 65536, so about 0.015 matches are
        // expected in 1000 pairs and ten would be a clear sign of repetition.
        same_as_two += one[i].id == two[i].id;
        same_as_rand += one[i].id == predicted[i];
    }
    EXPECT_LT(same_as_two, 10);
    EXPECT_LT(same_as_rand, 10);
}

// Switching IPv4 off must suppress the A query for the SRV target but not the SRV query itself,
// which belongs to neither address family.
TEST_P(ResolverLoop, SrvIsAskedWithIpv4Off)
{
    Server s;
    ASSERT_TRUE(s.open());
    std::string arg = server_arg(s);

    ChildRun run = run_child(
        GetParam(),
        [arg](evmod::Child *ch, Kv &kv) {
            static Result res;

            if (!make_resolver(ch, {arg, "ipv4=off"})) {
                return;
            }

            lookup(&res, "v6.test", "_xmpp._tcp", 0);
            wait_finished(1, 5000);

            report(kv, "r", res);

            destroy_resolver();
        },
        [&s] {
            s.start([](Server &srv, const Query &q) {
                if (q.qtype == dnstest::SRV) {
                    srv.send_udp(
                        q,
                        dnstest::answer(
                            q, {{q.qname, dnstest::SRV, 60,
                                 dnstest::rd_srv(1, 1, 5222, "t.v6.test")}}));
                } else if (q.qtype == dnstest::AAAA) {
                    srv.send_udp(q,
                                 dnstest::answer(
                                     q, {{q.qname, dnstest::AAAA, 60,
                                          dnstest::rd_aaaa("2001:db8::22")}}));
                } else {
                    // An unexpected A query would get "no such name" and be recorded, so it shows
                    // up in the count below.
                    srv.send_udp(q, dnstest::answer(q, {}, 3));
                }
            });
        });

    s.finish();
    std::vector<Query> qs = s.queries();

    ASSERT_EQ(run.code, 0) << evmod::dump(run.lines);

    /* a service with a dot in it is asked as given */
    EXPECT_EQ(count_queries(qs, "_xmpp._tcp.v6.test", dnstest::SRV), 1);
    EXPECT_EQ(count_queries(qs, "t.v6.test", dnstest::AAAA), 1);
    EXPECT_EQ(count_queries(qs, "t.v6.test", dnstest::A), 0);
    EXPECT_EQ(run.kv["r.state"], "0");
    // An IPv6 address printed with a port is put in brackets, so that the port's colon can be told
    // from those of the address.
    EXPECT_EQ(run.kv["r.addrs"], "[2001:db8::22]:5222/t.v6.test/1/1");
}

TEST_P(ResolverLoop, NamesThatCannotBeEncodedFailAtOnce)
{
    Server s;
    ASSERT_TRUE(s.open());
    std::string arg = server_arg(s);

    // DNS allows 63 bytes in a label, so these two lie on either side of the limit.
    const std::string l63(63, 'a'), l64(64, 'b');

    /* a 253-byte name is 255 bytes on the wire; one more is too long */
    std::string n253, n254;
    // Labels of 49 characters joined by dots give lengths 49, 99, 149, 199, 249 and 299. Cutting
    // at 253 leaves five full labels, a dot and three characters, so the name does not end in a
    // dot. On the wire the first label's length byte and the closing zero add two, making 255.
    while (n253.size() < 253) {
        n253 += (n253.empty() ? "" : ".") + std::string(49, 'c');
    }
    n253 = n253.substr(0, 253);
    n254 = "d" + n253;

    struct Case {
        std::string name;
        bool sent;
    };

    // sent tells whether the name is expected on the wire. The refused ones break a limit of
    // length or contain an empty label, in the middle or at the start.
    const std::vector<Case> cases = {
        {l63 + ".ok.test", true},
        {l64 + ".long.test", false},
        {n253, true},
        {n254, false},
        {"a..b.test", false},
        {".lead.test", false},
    };

    ChildRun run = run_child(
        GetParam(),
        [arg, cases](evmod::Child *ch, Kv &kv) {
            // Must hold at least as many results as there are cases; there is no check of the
            // index.
            static Result res[16];

            if (!make_resolver(ch, {arg, "ipv6=off"})) {
                return;
            }

            for (size_t i = 0; i < cases.size(); i++) {
                // The counter moves during lookup() only if the handler ran inside it, which is
                // how an immediate refusal is told from an answer that came through the loop.
                int before = W.finished;
                lookup(&res[i], cases[i].name);
                kv["sync" + std::to_string(i)] =
                    std::to_string(W.finished > before);
            }

            wait_finished((int) cases.size(), 5000);

            for (size_t i = 0; i < cases.size(); i++) {
                report(kv, "c" + std::to_string(i), res[i]);
            }

            destroy_resolver();
        },
        [&s] {
            s.start([](Server &srv, const Query &q) {
                // The server denies every name, so all cases end in state 3. What separates the
                // sent names from the refused ones is the sync value and the number of queries.
                srv.send_udp(q, dnstest::answer(q, {}, 3));
            });
        });

    s.finish();
    std::vector<Query> qs = s.queries();

    ASSERT_EQ(run.code, 0) << evmod::dump(run.lines);

    for (size_t i = 0; i < cases.size(); i++) {
        std::string k = "c" + std::to_string(i);
        EXPECT_EQ(run.kv[k + ".state"], "3") << cases[i].name;
        EXPECT_EQ(run.kv["sync" + std::to_string(i)], cases[i].sent ? "0" : "1")
            << cases[i].name;

        std::string wire = cases[i].name;
        EXPECT_EQ(count_queries(qs, wire, dnstest::A), cases[i].sent ? 1 : 0)
            << cases[i].name;
    }
}

/* ---- configuration, without a loop ---- */

std::string conf_lines;

// Collects the log in memory instead of a file. Text is appended by length, and the argument test
// clears it before each case so that a message cannot satisfy a later one.
void
conf_writer(trv_log_t *log, trv_uint_t level, u_char *buf, size_t len)
{
    (void) log;
    (void) level;
    conf_lines.append((char *) buf, len);
}

TEST(ResolverConf, Arguments)
{
    struct Case {
        std::vector<std::string> args;
        // Text that the log must contain when the arguments are rejected; null means that a
        // resolver must be made.
        const char *error;
    };

    const Case cases[] = {
        {{"valid=abc", "127.0.0.1"}, "invalid parameter: valid=abc"},
        {{"127.0.0.1", "ipv6=maybe"}, "invalid parameter: ipv6=maybe"},
        {{"ipv4=off", "ipv6=off", "127.0.0.1"},
         "\"ipv4\" and \"ipv6\" cannot both be \"off\""},
        {{"valid=30s"}, "no name servers defined"},
        {{"127.0.0.1:99999"}, " in resolver \"127.0.0.1:99999\""},
        {{"127.0.0.1", "[::1]:5353", "valid=30s", "ipv6=off"}, nullptr},
        {{}, nullptr},
    };

    trv_time_init();

    for (const Case &c : cases) {
        trv_log_t log;
        trv_memzero(&log, sizeof(log));
        log.log_level = TRV_LOG_INFO;
        log.writer = conf_writer;
        conf_lines.clear();

        trv_pool_t *pool = trv_create_pool(4096, &log);
        ASSERT_NE(pool, nullptr);

        trv_cycle_t cycle;
        trv_memzero(&cycle, sizeof(cycle));
        // The log is copied by value, so its level and writer have to be set before this line.
        cycle.new_log = log;

        trv_conf_t cf;
        trv_memzero(&cf, sizeof(cf));
        cf.pool = pool;
        cf.temp_pool = pool;
        cf.cycle = &cycle;
        cf.log = &log;

        std::vector<trv_str_t> names;
        for (const std::string &a : c.args) {
            // These point straight into the strings of the case, which outlive the resolver and
            // its pool within this iteration.
            names.push_back({a.size(), (u_char *) a.data()});
        }

        trv_resolver_t *r =
            trv_resolver_create(&cf, names.data(), names.size());

        if (c.error) {
            EXPECT_EQ(r, nullptr) << c.error;
            EXPECT_NE(conf_lines.find(c.error), std::string::npos)
                << conf_lines;

        } else if (c.args.empty()) {
            // No arguments are not an error: the result is a resolver without servers, for which
            // trv_resolve_start() answers TRV_RESOLVER_NONE. Compare the case with only
            // "valid=30s", which is rejected.
            ASSERT_NE(r, nullptr);
            EXPECT_EQ(r->connections.nelts, 0u);
            EXPECT_EQ(trv_resolve_start(r, nullptr), TRV_RESOLVER_NONE);

        } else {
            ASSERT_NE(r, nullptr) << conf_lines;
            ASSERT_EQ(r->connections.nelts, 2u);
            auto *rec = (trv_resolver_connection_t *) r->connections.elts;
            // Of the four arguments two are servers. The one without a port gets 53, the bracketed
            // IPv6 one keeps its own 5353, and the other two show up as settings.
            EXPECT_EQ(trv_inet_get_port(rec[0].sockaddr), 53);
            EXPECT_EQ(trv_inet_get_port(rec[1].sockaddr), 5353);
            EXPECT_EQ(r->valid, 30);
            EXPECT_EQ(r->ipv4, 1u);
            EXPECT_EQ(r->ipv6, 0u);
            EXPECT_EQ(r->resend_timeout, 5);
        }

        trv_destroy_pool(pool);
    }
}

} // namespace

/* ---- the resolver a configuration makes, against Debian's dnsmasq ---- */

namespace {

/*
 * dnsmasq on a loopback port, answering from a hosts file and refusing to
 * forward anything: names under "test" it does not know do not exist.
 */
class Dnsmasq {
  public:
    // The hosts file must be complete before dnsmasq is started, as it is told not to poll for
    // changes. Returns false without another attempt if no port or no process can be had.
    bool start(const std::string &dir)
    {
        hosts_ = dir + "/hosts";
        FILE *f = fopen(hosts_.c_str(), "w");
        if (f == nullptr) {
            return false;
        }
        fputs("192.0.2.10 web.test\n2001:db8::10 web.test\n"
              "192.0.2.20 other.test\n",
              f);
        fclose(f);

        // A port that was free when asked for may be taken before dnsmasq binds it, so a server
        // that does not become ready is stopped and another port is tried, up to five times.
        for (int attempt = 0; attempt < 5; attempt++) {
            port_ = dnstest::free_udp_port();
            if (port_ == 0 || !spawn()) {
                return false;
            }
            if (ready()) {
                return true;
            }
            stop();
        }

        return false;
    }

    // Asks politely, looks every 10 ms for up to 5 s whether the process has ended, then kills it
    // and waits. Setting pid_ to -1 makes a second call harmless, which matters because the
    // destructor calls this again after an explicit stop.
    void stop()
    {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            for (int i = 0; i < 500; i++) {
                if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                    pid_ = -1;
                    return;
                }
                usleep(10000);
            }
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

    ~Dnsmasq()
    {
        stop();
    }

    int port() const
    {
        return port_;
    }

  private:
    bool spawn()
    {
        // The strings are built before the fork, so the new process has little to do before
        // execl(), and they stay alive until the call.
        std::string port = "--port=" + std::to_string(port_);
        std::string hosts = "--addn-hosts=" + hosts_;
        struct passwd *pw = getpwuid(getuid());
        std::string user = std::string("--user=") + (pw ? pw->pw_name : "root");

        pid_ = fork();
        if (pid_ == 0) {
            int null = open("/dev/null", O_RDWR);
            dup2(null, 0);
            dup2(null, 1);
            dup2(null, 2);
            // The options shut out the machine's own setup: no configuration file, no upstream
            // servers and no system hosts file, so the answers come from hosts_ alone. Staying in
            // the foreground keeps pid_ the process id of the server itself, which stop() signals
            // and waits for.
            execl("/usr/sbin/dnsmasq", "dnsmasq", "--keep-in-foreground",
                  "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
                  "--no-poll", "--pid-file=", "--listen-address=127.0.0.1",
                  "--bind-interfaces", "--local=/test/", user.c_str(),
                  port.c_str(), hosts.c_str(), (char *) nullptr);
            // Reached only if dnsmasq could not be executed. _exit() leaves without running the
            // test process's exit handlers in the copy, and ready() notices the early end.
            _exit(127);
        }
        return pid_ > 0;
    }

    /* asks for web.test until an answer comes, for at most 10 s */
    bool ready()
    {
        for (int i = 0; i < 50; i++) {
            // A server that has already ended is collected here, and pid_ is cleared so that
            // stop() will not signal a number that may since belong to another process.
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                return false;
            }
            if (dnstest::udp_answers(port_, "web.test", 200)) {
                return true;
            }
        }
        return false;
    }

    std::string hosts_;
    int port_ = 0;
    pid_t pid_ = -1;
};

/* an http block parsed the way the cycle parses it, in a cycle of its own */
struct HttpConf {
    // There is no destructor: the test body destroys both pools itself. The cycle lives in pool,
    // so it goes with it, together with the resolvers made from the configuration.
    trv_pool_t *pool = nullptr;
    trv_pool_t *temp = nullptr;
    trv_cycle_t *cycle = nullptr;
};

// Does what pstr() does, but with a pool given by the caller, because W.pool is not set yet while
// the configuration is loaded.
trv_str_t
conf_str(trv_pool_t *pool, const std::string &s)
{
    trv_str_t v;
    v.len = s.size();
    v.data = (u_char *) trv_pnalloc(pool, s.size() + 1);
    memcpy(v.data, s.c_str(), s.size() + 1);
    return v;
}

bool
load_http(evmod::Child *ch, const std::string &dir, const std::string &text,
          HttpConf *hc)
{
    std::string name = dir + "/test.conf";
    FILE *f = fopen(name.c_str(), "w");
    if (f == nullptr) {
        return false;
    }
    fputs(text.c_str(), f);
    fclose(f);

    hc->pool = trv_create_pool(16384, &ch->log);
    hc->temp = trv_create_pool(16384, &ch->log);
    if (hc->pool == nullptr || hc->temp == nullptr) {
        return false;
    }

    trv_cycle_t *cycle = trv_pcalloc_type<trv_cycle_t>(hc->pool);
    hc->cycle = cycle;
    cycle->pool = hc->pool;
    cycle->log = &ch->log;
    cycle->new_log = ch->log;
    cycle->prefix = conf_str(hc->pool, "C:" + dir + "/");
    cycle->conf_prefix = cycle->prefix;
    cycle->hostname = conf_str(hc->pool, "testhost");

    // The cycle starts out zeroed, so its arrays have no storage and no element size. They and the
    // tree must be set up before parsing, when directives such as listen add to the cycle.
    if (trv_array_init(&cycle->paths, hc->pool, 4, sizeof(trv_path_t *)) !=
            TRV_OK ||
        trv_array_init(&cycle->config_dump, hc->pool, 1,
                       sizeof(trv_conf_dump_t)) != TRV_OK ||
        trv_array_init(&cycle->listening, hc->pool, 4,
                       sizeof(trv_listening_t)) != TRV_OK) {
        return false;
    }
    trv_rbtree_init(&cycle->config_dump_rbtree, &cycle->config_dump_sentinel,
                    trv_str_rbtree_insert_value);

    cycle->conf_ctx =
        (void ****) trv_pcalloc(hc->pool, trv_max_module * sizeof(void *));

    // Three modules are enough for an http block with resolver directives. The pointer array has
    // room for four, and its zeroed last entry ends the list for code that walks it without using
    // the count.
    trv_module_t *list[] = {&trv_conf_module, &trv_http_module,
                            &trv_http_core_module};
    cycle->modules = (trv_module_t **) trv_pcalloc(
        hc->pool, (std::size(list) + 1) * sizeof(trv_module_t *));
    for (size_t i = 0; i < std::size(list); i++) {
        cycle->modules[i] = list[i];
    }
    cycle->modules_n = std::size(list);

    trv_conf_t cf{};
    cf.args = trv_array_create(hc->pool, 10, sizeof(trv_str_t));
    cf.cycle = cycle;
    cf.pool = hc->pool;
    cf.temp_pool = hc->temp;
    cf.log = &ch->log;
    cf.ctx = cycle->conf_ctx;
    // Parsing begins at the outermost level, where the http directive is known; the parser's
    // handlers change type and context as they enter the blocks.
    cf.module_type = TRV_CORE_MODULE;
    cf.cmd_type = TRV_MAIN_CONF;

    trv_str_t file = conf_str(hc->pool, name);

    // The global cycle is replaced only for the time of the parse and put back whether or not it
    // succeeded, so the child's loop goes on with the cycle it had.
    volatile trv_cycle_t *saved = trv_cycle;
    trv_cycle = cycle;
    bool ok = trv_conf_parse(&cf, &file) == TRV_CONF_OK;
    trv_cycle = saved;

    return ok;
}

/* the resolvers of the http level and of each server's own level */
std::vector<trv_resolver_t *>
level_resolvers(HttpConf *hc)
{
    // A module's index selects its slot in the cycle's contexts, and ctx_index its slot within the
    // http context. The list starts with the http level, followed by the servers in configuration
    // order, so two servers give three entries.
    auto *http =
        (trv_http_conf_ctx_t *) hc->cycle->conf_ctx[trv_http_module.index];
    auto *cmcf = (trv_http_core_main_conf_t *)
                     http->main_conf[trv_http_core_module.ctx_index];
    auto *top = (trv_http_core_loc_conf_t *)
                    http->loc_conf[trv_http_core_module.ctx_index];

    std::vector<trv_resolver_t *> v{top->resolver};
    auto **servers = (trv_http_core_srv_conf_t **) cmcf->servers.elts;
    for (trv_uint_t i = 0; i < cmcf->servers.nelts; i++) {
        auto *clcf = (trv_http_core_loc_conf_t *) servers[i]
                         ->ctx->loc_conf[trv_http_core_module.ctx_index];
        v.push_back(clcf->resolver);
    }
    return v;
}

std::string
make_dir()
{
    char tmpl[] = "/tmp/trv_resolver_conf.XXXXXX";
    // mkdtemp() writes the final name into the local array, which is copied into the returned
    // string. An empty string reports failure, and the callers check for it.
    return mkdtemp(tmpl) ? tmpl : "";
}

} // namespace

TEST_P(ResolverLoop, ConfiguredResolverAsksDnsmasq)
{
    // Must come before the configuration is loaded, which uses trv_max_module and the modules'
    // index. Done before the fork, so the child inherits the result.
    trv_preinit_modules();

    std::string dir = make_dir();
    ASSERT_FALSE(dir.empty());

    Dnsmasq dns;
    ASSERT_TRUE(dns.start(dir))
        << "dnsmasq (Debian package dnsmasq-base) does not answer";
    std::string server = "127.0.0.1:" + std::to_string(dns.port());

    ChildRun run = run_child(
        GetParam(),
        [&](evmod::Child *ch, Kv &kv) {
            static Result web, web4, nosuch, other;
            static HttpConf hc;

            // The first server has no resolver of its own and should inherit the one of the http
            // level; the second names the same dnsmasq but with ipv6=off, so the two resolvers can
            // be told apart by their answers.
            std::string text = "http {\n resolver " + server +
                               " valid=30s;\n"
                               " server { listen 127.0.0.1:1; }\n"
                               " server { listen 127.0.0.1:2;\n"
                               "  resolver " +
                               server + " ipv6=off; }\n}\n";
            if (!load_http(ch, dir, text, &hc)) {
                kv["loaded"] = "0";
                return;
            }
            kv["loaded"] = "1";

            std::vector<trv_resolver_t *> rs = level_resolvers(&hc);
            kv["levels"] = std::to_string(rs.size());
            kv["shared"] = std::to_string(rs.size() == 3 && rs[0] == rs[1]);
            kv["own"] = std::to_string(rs.size() == 3 && rs[2] != rs[0]);
            kv["servers"] = std::to_string(rs[0]->connections.nelts);

            // Takes the place of make_resolver(): the resolvers already exist, but pstr(), the
            // handlers and wait_finished() still need W. Names are allocated from the
            // configuration's pool.
            W.ch = ch;
            W.pool = hc.pool;
            W.start = evmod_client::now_ms();
            W.finished = 0;

            W.r = rs[0];
            lookup(&web, "web.test");
            lookup(&nosuch, "nosuch.test");
            // lookup() reads W.r only when it starts a request, so changing it between calls sends
            // lookups to different resolvers. W.finished is common to both, hence one wait for
            // four.
            W.r = rs[2];
            lookup(&web4, "web.test");
            lookup(&other, "Other.Test");
            wait_finished(4, 10000);

            report(kv, "web", web);
            report(kv, "web4", web4);
            report(kv, "nosuch", nosuch);
            report(kv, "other", other);

            /* the configuration's pool takes the resolvers with it */
            W.r = nullptr;
            W.pool = nullptr;
            trv_destroy_pool(hc.temp);
            trv_destroy_pool(hc.pool);
        },
        [] {});

    dns.stop();
    std::error_code ec;
    // Cleaned up before the assertions, since a failing ASSERT leaves the function at once. The
    // error_code form reports a problem there instead of throwing.
    std::filesystem::remove_all(dir, ec);

    ASSERT_EQ(run.code, 0) << evmod::dump(run.lines);
    ASSERT_EQ(run.kv["loaded"], "1") << evmod::dump(run.lines);

    EXPECT_EQ(run.kv["levels"], "3");
    EXPECT_EQ(run.kv["shared"], "1");
    EXPECT_EQ(run.kv["own"], "1");
    EXPECT_EQ(run.kv["servers"], "1");

    EXPECT_EQ(run.kv["web.state"], "0");
    // The parentheses around the set are needed: the preprocessor would otherwise take the comma
    // between the braces as one between macro arguments. The http level yields both families,
    // while web4 below, asked with ipv6=off, gets the IPv4 address alone.
    EXPECT_EQ(split_set(run.kv["web.addrs"]),
              (std::set<std::string>{"192.0.2.10", "2001:db8::10"}));
    EXPECT_EQ(run.kv["web4.state"], "0");
    EXPECT_EQ(run.kv["web4.addrs"], "192.0.2.10");
    EXPECT_EQ(run.kv["other.state"], "0");
    EXPECT_EQ(run.kv["other.addrs"], "192.0.2.20");
    EXPECT_EQ(run.kv["nosuch.state"], std::to_string(TRV_RESOLVE_NXDOMAIN));
}

// Without a resolver directive the levels must still get a resolver object rather than null, the
// same one for all three, and it must answer TRV_RESOLVER_NONE. One event method is enough because
// no query is sent.
TEST(ResolverConf, LevelsWithoutResolverShareOneWithoutNameServers)
{
    trv_preinit_modules();

    std::string dir = make_dir();
    ASSERT_FALSE(dir.empty());

    ChildRun run = run_child(
        evmod::POLL,
        [&](evmod::Child *ch, Kv &kv) {
            static HttpConf hc;

            if (!load_http(ch, dir,
                           "http {\n server { listen 127.0.0.1:1; }\n"
                           " server { listen 127.0.0.1:2; }\n}\n",
                           &hc)) {
                kv["loaded"] = "0";
                return;
            }
            kv["loaded"] = "1";

            std::vector<trv_resolver_t *> rs = level_resolvers(&hc);
            kv["levels"] = std::to_string(rs.size());
            kv["made"] = std::to_string(rs[0] != nullptr);
            // The size is checked first, so that rs[1] and rs[2] are not read from a shorter list.
            kv["shared"] = std::to_string(rs.size() == 3 && rs[0] == rs[1] &&
                                          rs[0] == rs[2]);
            kv["none"] = std::to_string(trv_resolve_start(rs[0], nullptr) ==
                                        TRV_RESOLVER_NONE);

            trv_destroy_pool(hc.temp);
            trv_destroy_pool(hc.pool);
        },
        [] {});

    std::error_code ec;
    std::filesystem::remove_all(dir, ec);

    ASSERT_EQ(run.code, 0) << evmod::dump(run.lines);
    ASSERT_EQ(run.kv["loaded"], "1") << evmod::dump(run.lines);
    EXPECT_EQ(run.kv["levels"], "3");
    EXPECT_EQ(run.kv["made"], "1");
    EXPECT_EQ(run.kv["shared"], "1");
    EXPECT_EQ(run.kv["none"], "1");
}
