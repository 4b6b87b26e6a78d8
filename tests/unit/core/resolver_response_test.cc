/*
 * Feeds hand-made DNS messages straight into the resolver's response parser and checks what the
 * waiting lookups and the log show. Set-up starts one lookup by name and one by address, and both
 * stay pending because nothing can be sent. A test reads the identifier of a pending query from
 * the resolver's own node, builds an answer around it and feeds it in; the handler then copies the
 * result into an Outcome and ends its lookup. Table-driven tests rerun tear-down and set-up for
 * each case, so identifiers and nodes must be fetched again afterwards.
 */
#include "trv_config.h"
#include "trv_core.h"
#include "trv_event.h"
#include "trv_resolver.h"
#include "trv_resolver_internal.h"

#include "core/dns_server.h"

#include <gtest/gtest.h>

#include <list>
#include <string>
#include <vector>

/*
 * The message layer on its own: answers are handed to the parser as if
 * they had come from the server, for lookups whose queries stay pending
 * (the process has no connection objects, so nothing is sent).  Each case
 * is a list of answers and what the lookup and the log show afterwards.
 */

namespace {

using dnstest::Bytes;
using dnstest::Query;
using dnstest::Rr;

// Shared by the whole file, since capture() does not use the log's wdata. Cleared wherever a test
// must not find lines from an earlier step.
std::string logged;

void
capture(trv_log_t *log, trv_uint_t level, u_char *buf, size_t len)
{
    (void) log;
    (void) level;
    logged.append((char *) buf, len);
}

// What a handler saw, kept outside the lookup because the context is given up inside the handler.
// A state of TRV_AGAIN together with zero calls means that the handler has not run. The tear-down
// ends a lookup only if calls is 0 and ended is false.
struct Outcome {
    int calls = 0;
    int state = TRV_AGAIN;
    std::vector<std::string> addrs;
    std::string name;
    time_t valid = 0;

    /* another lookup this handler ends as well, and that lookup's outcome */
    trv_resolver_ctx_t *end = nullptr;
    Outcome *end_out = nullptr;
    bool ended = false;
};

/* what a handler does last: ends the other lookup it was given */
void
end_other(Outcome *o, void (*done)(trv_resolver_ctx_t *))
{
    // The flag is set before the call so that the tear-down leaves that lookup alone, and the
    // pointer is cleared so that it is ended just once.
    if (o->end) {
        o->end_out->ended = true;
        done(o->end);
        o->end = nullptr;
    }
}

void
on_name(trv_resolver_ctx_t *ctx)
{
    // Everything of interest is copied into the Outcome first, because the context must not be
    // used after trv_resolve_name_done(). Addresses are read only when the state is TRV_OK, so a
    // failed lookup leaves the list empty.
    Outcome *o = (Outcome *) ctx->data;
    o->calls++;
    o->state = (int) ctx->state;
    o->valid = ctx->valid;

    for (trv_uint_t i = 0; ctx->state == TRV_OK && i < ctx->naddrs; i++) {
        u_char buf[TRV_SOCKADDR_STRLEN];
        size_t n = trv_sock_ntop(ctx->addrs[i].sockaddr, ctx->addrs[i].socklen,
                                 buf, sizeof(buf), 0);
        o->addrs.emplace_back((char *) buf, n);
    }

    trv_resolve_name_done(ctx);

    // Comes last and works on the Outcome alone, as this handler's own context is gone by now.
    end_other(o, trv_resolve_name_done);
}

void
on_addr(trv_resolver_ctx_t *ctx)
{
    Outcome *o = (Outcome *) ctx->data;
    o->calls++;
    o->state = (int) ctx->state;
    o->valid = ctx->valid;

    if (ctx->state == TRV_OK) {
        // The name is taken by its length and copied before the context is given up.
        o->name.assign((char *) ctx->name.data, ctx->name.len);
    }

    trv_resolve_addr_done(ctx);

    end_other(o, trv_resolve_addr_done);
}

/* which pending query an answer claims to be for */
enum Kind { FOR_A, FOR_AAAA, FOR_PTR, FOR_SRV, FOR_NONE };

struct Answer {
    Kind kind;
    Bytes msg;
    bool tcp = false;
};

// Each run starts with two pending lookups: example.test, which asks for A and AAAA, and the
// reverse lookup of 192.0.2.1. SetUp() and TearDown() can be called in turn from inside a test,
// which gives each case a new resolver.
class ResolverResponse : public ::testing::Test {
  protected:
    void SetUp() override
    {
        trv_time_init();

        trv_memzero(&log_, sizeof(log_));
        log_.log_level = TRV_LOG_INFO;
        log_.writer = capture;
        logged.clear();
        trv_use_stderr = 0;

        // A test may run set-up several times on the same fixture object, so results of the
        // previous case have to be wiped here.
        out_ = Outcome();
        aout_ = Outcome();

        trv_event_timer_init(&log_);

        trv_memzero(&cycle_, sizeof(cycle_));
        cycle_.log = &log_;
        cycle_.new_log = log_;
        trv_queue_init(&cycle_.reusable_connections_queue);

        saved_ = trv_cycle;
        trv_cycle = &cycle_;

        pool_ = trv_create_pool(4096, &log_);
        ASSERT_NE(pool_, nullptr);

        trv_conf_t cf;
        trv_memzero(&cf, sizeof(cf));
        cf.pool = pool_;
        cf.temp_pool = pool_;
        cf.cycle = &cycle_;
        cf.log = &log_;

        // The strings are passed as pointers into args_, a member of the fixture. A test that
        // wants other resolver parameters changes args_ between tear-down and set-up.
        std::vector<trv_str_t> args;
        for (const std::string &a : args_) {
            args.push_back({a.size(), (u_char *) a.data()});
        }
        r_ = trv_resolver_create(&cf, args.data(), args.size());
        ASSERT_NE(r_, nullptr);

        ctx_ = trv_resolve_start(r_, nullptr);
        ASSERT_NE(ctx_, nullptr);
        // Twelve characters without a NUL; the length set below is what bounds the name.
        memcpy(name_, "example.test", 12);
        ctx_->name.data = name_;
        ctx_->name.len = 12;
        ctx_->handler = on_name;
        ctx_->data = &out_;
        ASSERT_EQ(trv_resolve_name(ctx_), TRV_OK);

        sin_.sin_family = AF_INET;
        sin_.sin_addr.s_addr = htonl(0xc0000201);

        actx_ = trv_resolve_start(r_, nullptr);
        ASSERT_NE(actx_, nullptr);
        actx_->addr.sockaddr = (struct sockaddr *) &sin_;
        actx_->addr.socklen = sizeof(sin_);
        actx_->handler = on_addr;
        actx_->data = &aout_;
        ASSERT_EQ(trv_resolve_addr(actx_), TRV_OK);

        /* the sends failed for want of connection objects */
        logged.clear();
    }

    void TearDown() override
    {
        // A handler that ran has already ended its lookup, and one lookup may have been ended by
        // the handler of another. Only those that had neither are ended here, since ending a
        // context twice would use it after it was given up.
        if (out_.calls == 0 && !out_.ended) {
            trv_resolve_name_done(ctx_);
        }

        if (aout_.calls == 0 && !aout_.ended) {
            trv_resolve_addr_done(actx_);
        }

        for (Extra &e : extra_) {
            if (e.out.calls == 0 && !e.out.ended) {
                if (e.reverse) {
                    trv_resolve_addr_done(e.ctx);
                } else {
                    trv_resolve_name_done(e.ctx);
                }
            }
        }

        // The contexts point at the strings and the Outcome inside these elements, so the elements
        // may go only after all lookups have ended. The pool follows for the same reason.
        extra_.clear();

        trv_destroy_pool(pool_);
        trv_cycle = saved_;
    }

    /* a query as the server would have seen it */
    Query query(Kind kind, const std::string &name = "example.test")
    {
        // The identifier is read from the query that the resolver has stored, so this must be
        // called while the lookup is pending. For SRV the name has to be the full one, such as
        // "_http._tcp.example.test", since that is what the node is found by.
        Query q;
        trv_str_t n = {name.size(), (u_char *) name.data()};
        trv_resolver_node_t *rn =
            trv_resolver_lookup_name(r_, &n, trv_crc32_short(n.data, n.len));

        q.qname = name;

        if (kind == FOR_PTR) {
            rn = trv_resolver_lookup_addr(r_, 0xc0000201);
            q.qname = "1.2.0.192.in-addr.arpa";
        }

        if (kind == FOR_SRV) {
            rn =
                trv_resolver_lookup_srv(r_, &n, trv_crc32_short(n.data, n.len));
        }

        const u_char *m = nullptr;
        if (rn) {
            // A node keeps separate queries for the two address families, so A and AAAA answers
            // need different identifiers to be accepted.
            m = kind == FOR_AAAA ? rn->query6 : rn->query;
        }

        // The first two bytes of a DNS message are its identifier, high byte first: 0x12 0x34
        // gives 0x1234. Without a node or a stored query the result is 0, which is not the
        // identifier of a pending query.
        q.id = m ? (uint16_t) ((m[0] << 8) | m[1]) : 0;
        q.qtype = kind == FOR_A      ? dnstest::A
                  : kind == FOR_AAAA ? dnstest::AAAA
                  : kind == FOR_SRV  ? dnstest::SRV
                                     : dnstest::PTR;
        return q;
    }

    // Takes the message by value, so the parser works on a copy and a test can feed the same bytes
    // again.
    void feed(Bytes msg, bool tcp = false)
    {
        trv_resolver_process_response(r_, msg.data(), msg.size(), tcp);
    }

    /* one more lookup of a name (or of the reverse address), kept here */
    struct Extra {
        std::string name;
        // A non-empty service turns the lookup into an SRV one.
        std::string service;
        bool reverse = false;
        trv_resolver_ctx_t *ctx = nullptr;
        Outcome out;
    };

    Extra *start(const std::string &name, const std::string &service = "",
                 bool reverse = false)
    {
        // A std::list keeps its elements in place when more are added. That is needed because the
        // context stores pointers to the name, the service and the Outcome of this element.
        extra_.emplace_back();
        Extra *e = &extra_.back();
        e->name = name;
        e->service = service;
        e->reverse = reverse;

        /* a lookup that did not start is not ended at the tear-down */
        e->out.ended = true;

        e->ctx = trv_resolve_start(r_, nullptr);
        if (e->ctx == nullptr) {
            return nullptr;
        }

        e->ctx->handler = reverse ? on_addr : on_name;
        e->ctx->data = &e->out;

        trv_int_t rc;

        if (reverse) {
            e->ctx->addr.sockaddr = (struct sockaddr *) &sin_;
            e->ctx->addr.socklen = sizeof(sin_);
            rc = trv_resolve_addr(e->ctx);

        } else {
            e->ctx->name.data = (u_char *) e->name.data();
            e->ctx->name.len = e->name.size();
            e->ctx->service.data = (u_char *) e->service.data();
            e->ctx->service.len = e->service.size();
            rc = trv_resolve_name(e->ctx);
        }

        if (rc != TRV_OK) {
            return nullptr;
        }

        // From here on the lookup is a live one, and the tear-down ends it unless a handler has
        // done so.
        e->out.ended = false;
        return e;
    }

    std::vector<std::string> args_ = {"127.0.0.1"};
    trv_log_t log_;
    trv_cycle_t cycle_;
    volatile trv_cycle_t *saved_ = nullptr;
    trv_pool_t *pool_ = nullptr;
    trv_resolver_t *r_ = nullptr;
    trv_resolver_ctx_t *ctx_ = nullptr;
    trv_resolver_ctx_t *actx_ = nullptr;
    // This buffer and sin_ are members, not locals of SetUp(), because the pending lookups refer
    // to them after it has returned.
    u_char name_[16];
    struct sockaddr_in sin_ = {};
    Outcome out_, aout_;
    std::list<Extra> extra_;
};

// Bytes 2 and 3 of the header hold the flags, high byte first. The message is a copy, so the
// caller's one stays as it was.
Bytes
with_flags(Bytes m, uint16_t flags)
{
    m[2] = (uint8_t) (flags >> 8);
    m[3] = (uint8_t) flags;
    return m;
}

Bytes
a_rr_answer(const Query &q)
{
    return dnstest::answer(
        q, {{q.qname, dnstest::A, 60, dnstest::rd_a("192.0.2.10")}});
}

TEST_F(ResolverResponse, HeaderAndQuestionChecks)
{
    Query a = query(FOR_A);
    Bytes good = a_rr_answer(a);

    Bytes two_questions = good;
    // Byte 5 is the low byte of the question count, so the header now announces two questions.
    two_questions[5] = 2;

    Bytes compressed = dnstest::answer(a, {});
    // Cutting at 12 leaves the bare header. The new question has a pointer as its name, 0xc0 0x0c,
    // which refers to offset 12 and so to itself, followed by type 1 and class 1.
    compressed.resize(12);
    for (uint8_t b : {0xc0, 0x0c, 0x00, 0x01, 0x00, 0x01}) {
        compressed.push_back(b);
    }

    Bytes root = dnstest::answer(a, {});
    // The same with a name of one zero byte, which is the root.
    root.resize(12);
    for (uint8_t b : {0x00, 0x00, 0x01, 0x00, 0x01}) {
        root.push_back(b);
    }

    Bytes many_answers = dnstest::answer(a, {});
    // Byte 7 is the low byte of the answer count: nine records are announced and none follows.
    many_answers[7] = 9;

    Query chaos = a;
    Bytes class3 = dnstest::answer(chaos, {});
    // In a message without records the question comes last, so its final byte is the low byte of
    // the class.
    class3[class3.size() - 1] = 3;

    Query mx = a;
    mx.qtype = 15;

    Query other = a;
    other.qname = "other.test";

    const std::string id = std::to_string(a.id);

    struct Case {
        Bytes msg;
        bool tcp;
        std::string line;
    };

    // The flag words each break one thing: 0x8980 has a non-zero opcode, 0x81f0 sets the three
    // bits above the response code, and 0x0180 lacks the response bit. 0x8380 says truncated,
    // which makes no sense over TCP. The lowest four bits are the response code, 1 in 0x8181 and 9
    // in 0x8189. Of the two cuts, 11 bytes is one short of a header, and 12 is a header without
    // the question it announces.
    const std::vector<Case> cases = {
        {Bytes(good.begin(), good.begin() + 11), false, "short DNS response"},
        {with_flags(good, 0x8980), false,
         "invalid UDP DNS response " + id + " fl:8980"},
        {with_flags(good, 0x81f0), false,
         "invalid UDP DNS response " + id + " fl:81F0"},
        {with_flags(good, 0x0180), false,
         "invalid UDP DNS response " + id + " fl:0180"},
        {with_flags(good, 0x8380), true,
         "invalid TCP DNS response " + id + " fl:8380"},
        {with_flags(good, 0x8181), false,
         "DNS error (1: Format error), query id:" + id +
             ", name:\"example.test\""},
        {with_flags(good, 0x8189), false,
         "DNS error (9: Unknown error), query id:" + id},
        {two_questions, false, "invalid number of questions in DNS response"},
        {Bytes(good.begin(), good.begin() + 12), false, "short DNS response"},
        {compressed, false, "unexpected compression pointer in DNS response"},
        {root, false, "zero-length domain name in DNS response"},
        {many_answers, false, "short DNS response"},
        {class3, false, "unknown query class 3 in DNS response"},
        {dnstest::answer(mx, {}), false,
         "unknown query type 15 in DNS response"},
        {a_rr_answer(other), false, "unexpected DNS response for other.test"},
    };

    for (const Case &c : cases) {
        logged.clear();
        feed(c.msg, c.tcp);
        EXPECT_NE(logged.find(c.line), std::string::npos) << c.line << "\n"
                                                          << logged;
        // Errors that carry the right identifier, such as response code 1, leave the lookup
        // pending too, so a bad message cannot end it early.
        EXPECT_EQ(out_.calls, 0) << c.line;
    }

    /* after all of it, a good answer still serves the lookup */
    feed(good);
    // The lookup ends once both families are answered. An AAAA answer without records is enough
    // for that and adds no address.
    feed(dnstest::answer(query(FOR_AAAA), {}));
    EXPECT_EQ(out_.calls, 1);
    EXPECT_EQ(out_.state, 0);
    EXPECT_EQ(out_.addrs, std::vector<std::string>({"192.0.2.10"}));
}

// The messages come from a function, not from ready-made bytes, because the identifiers are new
// after each set-up. An empty line means that the log is not checked.
struct RecordCase {
    const char *what;
    /* answers, in order; a final state of TRV_AGAIN means still pending */
    std::function<std::vector<Answer>(const Query &a, const Query &aaaa)> make;
    int state;
    std::vector<std::string> addrs;
    std::string line;
};

TEST_F(ResolverResponse, Records)
{
    /* a label of a reserved type */
    auto reserved_label = [](const Query &q) {
        // The CNAME record has empty data, so the last byte of the message is the low byte of its
        // data length, 0. It becomes 3 to cover the three bytes added next. The first of them,
        // 0x41, has 01 as its top bits, which is neither a plain label (00) nor a pointer (11).
        Bytes m = dnstest::answer(q, {{q.qname, dnstest::CNAME, 60, {}}});
        m[m.size() - 1] = 3;
        for (uint8_t b : {(uint8_t) 0x41, (uint8_t) 'x', (uint8_t) 0x00}) {
            m.push_back(b);
        }
        return m;
    };

    auto empty = [](const Query &q) { return dnstest::answer(q, {}); };

    const std::vector<RecordCase> cases = {
        {"two A records, AAAA without records",
         [&](const Query &a, const Query &aaaa) {
             return std::vector<Answer>{
                 {FOR_A, dnstest::answer(a, {{a.qname, dnstest::A, 60,
                                              dnstest::rd_a("192.0.2.1")},
                                             {a.qname, dnstest::A, 60,
                                              dnstest::rd_a("192.0.2.2")}})},
                 {FOR_AAAA, empty(aaaa)}};
         },
         0,
         {"192.0.2.1", "192.0.2.2"},
         ""},

        {"a CNAME and two A records: the alias is not followed",
         [&](const Query &a, const Query &aaaa) {
             // Both addresses belong to "alias.test", not to the name asked for, and are still
             // taken, since they came in the same message as the alias.
             return std::vector<Answer>{
                 {FOR_AAAA, empty(aaaa)},
                 {FOR_A, dnstest::answer(a,
                                         {{a.qname, dnstest::CNAME, 60,
                                           dnstest::rd_name("alias.test")},
                                          {"alias.test", dnstest::A, 60,
                                           dnstest::rd_a("192.0.2.3")},
                                          {"alias.test", dnstest::A, 60,
                                           dnstest::rd_a("192.0.2.4")}},
                                         0, 0x0400 /* authoritative */)}};
         },
         0,
         {"192.0.2.3", "192.0.2.4"},
         ""},

        {"server failure after addresses of the other family",
         [&](const Query &a, const Query &aaaa) {
             // Response code 2 for one family fails the whole lookup: the address that the other
             // family already delivered is not handed out.
             return std::vector<Answer>{
                 {FOR_AAAA,
                  dnstest::answer(aaaa, {{aaaa.qname, dnstest::AAAA, 60,
                                          dnstest::rd_aaaa("2001:db8::1")}})},
                 {FOR_A, dnstest::answer(a, {}, 2)}};
         },
         2,
         {},
         ""},

        {"an AAAA record in an A answer drops the message",
         [&](const Query &a, const Query &) {
             return std::vector<Answer>{
                 {FOR_A,
                  dnstest::answer(a, {{a.qname, dnstest::AAAA, 60,
                                       dnstest::rd_aaaa("2001:db8::1")}})}};
         },
         TRV_AGAIN,
         {},
         "unexpected AAAA record in DNS response"},

        {"an A record of five bytes",
         [&](const Query &a, const Query &) {
             Bytes rd = dnstest::rd_a("192.0.2.1");
             rd.push_back(0);
             return std::vector<Answer>{
                 {FOR_A, dnstest::answer(a, {{a.qname, dnstest::A, 60, rd}})}};
         },
         TRV_AGAIN,
         {},
         "invalid A record in DNS response"},

        {"a record of another class",
         [&](const Query &a, const Query &) {
             Rr rr = {a.qname, dnstest::A, 60, dnstest::rd_a("192.0.2.1")};
             rr.cls = 3;
             return std::vector<Answer>{{FOR_A, dnstest::answer(a, {rr})}};
         },
         TRV_AGAIN,
         {},
         "unexpected RR class 3 in DNS response"},

        {"an owner name that is only the root",
         [&](const Query &a, const Query &) {
             return std::vector<Answer>{
                 {FOR_A, dnstest::answer(a, {{"", dnstest::A, 60,
                                              dnstest::rd_a("192.0.2.1")}})}};
         },
         TRV_AGAIN,
         {},
         "invalid name in DNS response"},

        {"an alias compressed into a loop",
         [&](const Query &a, const Query &aaaa) {
             // The AAAA family is settled first, so the lookup would end with this A answer if it
             // were usable. It stays pending because the alias cannot be read.
             return std::vector<Answer>{{FOR_AAAA, empty(aaaa)},
                                        {FOR_A, dnstest::alias_loop_answer(a)}};
         },
         TRV_AGAIN,
         {},
         "compression pointers loop in DNS response"},

        {"an alias with a label of a reserved type",
         [&](const Query &a, const Query &aaaa) {
             return std::vector<Answer>{{FOR_AAAA, empty(aaaa)},
                                        {FOR_A, reserved_label(a)}};
         },
         TRV_AGAIN,
         {},
         "invalid label type in DNS response"},

        {"an answer with the wrong identifier is ignored",
         [&](const Query &a, const Query &) {
             Query wrong = a;
             // Flipping fixed bits gives an identifier that differs from the real one whatever
             // that is.
             wrong.id = (uint16_t) (a.id ^ 0x5555);
             return std::vector<Answer>{{FOR_A, a_rr_answer(wrong)}};
         },
         TRV_AGAIN,
         {},
         "wrong ident "},

        {"a truncated answer over UDP waits for TCP",
         [&](const Query &a, const Query &aaaa) {
             // 0x0200 is the truncation flag. The empty A answer does not count as "no records":
             // the family stays open even after the AAAA answer is in.
             return std::vector<Answer>{
                 {FOR_A, dnstest::answer(a, {}, 0, 0x0200)},
                 {FOR_AAAA, empty(aaaa)}};
         },
         TRV_AGAIN,
         {},
         ""},

        {"no such name",
         [&](const Query &a, const Query &aaaa) {
             // Both families report response code 3, and the same number reaches the handler as
             // its state.
             return std::vector<Answer>{
                 {FOR_A, dnstest::answer(a, {}, 3)},
                 {FOR_AAAA, dnstest::answer(aaaa, {}, 3)}};
         },
         3,
         {},
         ""},

        {"records of no use in both answers: asked again, not hung",
         [&](const Query &a, const Query &aaaa) {
             // The records are well formed but of a type that is neither an address nor an alias,
             // so they are passed over. That differs from an answer with no records at all, which
             // settles its family.
             return std::vector<Answer>{
                 {FOR_A, dnstest::answer(a, {{a.qname, 16, 60, {1, 'x'}}})},
                 {FOR_AAAA,
                  dnstest::answer(aaaa, {{a.qname, 16, 60, {1, 'x'}}})}};
         },
         TRV_AGAIN,
         {},
         "no A or CNAME types in DNS response"},
    };

    for (const RecordCase &c : cases) {
        // The framework has already run SetUp() once, so each case starts by taking the previous
        // set-up down. The last one is left to the framework's own tear-down.
        TearDown();
        SetUp();

        Query a = query(FOR_A), aaaa = query(FOR_AAAA);

        for (const Answer &ans : c.make(a, aaaa)) {
            feed(ans.msg, ans.tcp);
        }

        EXPECT_EQ(out_.state, c.state) << c.what << "\n" << logged;
        // At most one call, because cases that stay pending expect none. The state and the
        // addresses tell the two apart.
        EXPECT_LE(out_.calls, 1) << c.what;
        EXPECT_EQ(out_.addrs, c.addrs) << c.what;

        if (!c.line.empty()) {
            EXPECT_NE(logged.find(c.line), std::string::npos) << c.what << "\n"
                                                              << logged;
        }
    }
}

/*
 * Answers that hold nothing usable, or an alias that cannot be read, leave
 * the family pending: the resend asks again and a later good answer of that
 * family is taken.
 */
TEST_F(ResolverResponse, ResentFamiliesAfterUselessRecords)
{
    struct Case {
        const char *what;
        // Feeds its answers itself, as opposed to good, which only builds one. The flag six names
        // the family that must still be open in between.
        std::function<void(const Query &a, const Query &aaaa)> bad;
        bool six;
        Bytes (*good)(const Query &a, const Query &aaaa);
        std::string addr;
    };

    const std::vector<Case> cases = {
        {"records of no use in both answers",
         [&](const Query &a, const Query &aaaa) {
             // The A answer comes first and the AAAA one second. Afterwards the AAAA family is the
             // one left open, and a good answer for it alone completes the lookup.
             feed(dnstest::answer(a, {{a.qname, 16, 60, {1, 'x'}}}));
             feed(dnstest::answer(aaaa, {{a.qname, 16, 60, {1, 'x'}}}));
         },
         true,
         [](const Query &, const Query &aaaa) {
             return dnstest::answer(aaaa, {{aaaa.qname, dnstest::AAAA, 60,
                                            dnstest::rd_aaaa("2001:db8::7")}});
         },
         "2001:db8::7"},

        {"an alias that cannot be read",
         [&](const Query &a, const Query &aaaa) {
             feed(dnstest::answer(aaaa, {}));
             feed(dnstest::alias_loop_answer(a));
         },
         false,
         [](const Query &a, const Query &) {
             return dnstest::answer(
                 a, {{a.qname, dnstest::A, 60, dnstest::rd_a("192.0.2.7")}});
         },
         "192.0.2.7"},
    };

    for (const Case &c : cases) {
        TearDown();
        SetUp();

        Query a = query(FOR_A), aaaa = query(FOR_AAAA);

        c.bad(a, aaaa);
        EXPECT_EQ(out_.calls, 0) << c.what;

        trv_str_t n = {12, (u_char *) "example.test"};
        trv_resolver_node_t *rn =
            trv_resolver_lookup_name(r_, &n, trv_crc32_short(n.data, n.len));
        ASSERT_NE(rn, nullptr) << c.what;
        // The address count doubles as a state: while a family has no answer it holds
        // TRV_RESOLVER_PENDING in place of a number.
        EXPECT_EQ(c.six ? rn->naddrs6 : rn->naddrs, TRV_RESOLVER_PENDING)
            << c.what;

        // Built from the queries taken before the bad answers, so the identifiers have to be the
        // same still. If the family had been marked as answered, this message would be logged as
        // unexpected and dropped.
        feed(c.good(a, aaaa));
        EXPECT_EQ(logged.find("unexpected DNS response"), std::string::npos)
            << c.what << "\n"
            << logged;
        EXPECT_EQ(out_.state, 0) << c.what;
        EXPECT_EQ(out_.addrs, std::vector<std::string>({c.addr})) << c.what;
    }

    /* the same for an SRV question: its later answer is taken */
    Extra *e = start("example.test", "http");
    ASSERT_NE(e, nullptr);

    Query srv = query(FOR_SRV, "_http._tcp.example.test");

    // The last case logged the same text about looping pointers, so it has to go before this
    // message is checked.
    logged.clear();
    feed(dnstest::alias_loop_answer(srv));
    EXPECT_NE(logged.find("compression pointers loop in DNS response"),
              std::string::npos)
        << logged;

    feed(dnstest::answer(srv, {{srv.qname, dnstest::SRV, 60,
                                dnstest::rd_srv(1, 1, 8080, "target.test")}}));
    EXPECT_EQ(logged.find("unexpected DNS response"), std::string::npos)
        << logged;

    trv_str_t sn = {srv.qname.size(), (u_char *) srv.qname.data()};
    trv_resolver_node_t *rn =
        trv_resolver_lookup_srv(r_, &sn, trv_crc32_short(sn.data, sn.len));
    ASSERT_NE(rn, nullptr);
    // The node is checked, not e->out, because no address for target.test is ever fed in. The
    // extra lookup is left to the tear-down.
    EXPECT_EQ(rn->nsrvs, 1);
}

/*
 * A handler that ends another lookup still waiting on the same node (a
 * request whose end cancels its subrequest's lookup of the same name): the
 * other lookup is cancelled quietly and its handler never runs.
 */
TEST_F(ResolverResponse, HandlerEndsAnotherWaitingLookup)
{
    struct Case {
        const char *what;
        std::function<void()> answers;
        int state;
    };

    // The AAAA family is settled without records first, so the alias in the A answer decides what
    // becomes of the lookup.
    auto alias = [this](const std::string &target) {
        feed(dnstest::answer(query(FOR_AAAA), {}));
        Query a = query(FOR_A);
        feed(dnstest::answer(
            a, {{a.qname, dnstest::CNAME, 60, dnstest::rd_name(target)}}));
    };

    const std::vector<Case> cases = {
        {"no such name",
         [this] {
             feed(dnstest::answer(query(FOR_A), {}, 3));
             feed(dnstest::answer(query(FOR_AAAA), {}, 3));
         },
         3},

        {"addresses",
         [this] {
             feed(a_rr_answer(query(FOR_A)));
             feed(dnstest::answer(query(FOR_AAAA), {}));
         },
         0},

        {"an alias to a name answered before",
         [this, alias] {
             // "alias.test" is looked up and fully answered beforehand. When example.test then
             // turns out to be an alias for it, the resolver can serve the waiting lookups at
             // once, within the same feed, with no further answer needed.
             Extra *e = start("alias.test");
             ASSERT_NE(e, nullptr);
             feed(a_rr_answer(query(FOR_A, "alias.test")));
             feed(dnstest::answer(query(FOR_AAAA, "alias.test"), {}));
             ASSERT_EQ(e->out.state, 0);
             alias("alias.test");
         },
         0},

        {"an alias to the root, which cannot be asked for",
         [alias] { alias(""); }, 3},
    };

    for (const Case &c : cases) {
        TearDown();
        SetUp();

        /* joins the waiting list ahead of ctx_, and ends it */
        Extra *first = start("example.test");
        ASSERT_NE(first, nullptr);
        // Has to be in place before the answers are fed, since the handler runs during the feed.
        // From then on ctx_ belongs to the first lookup's handler, and out_.ended keeps the
        // tear-down away from it.
        first->out.end = ctx_;
        first->out.end_out = &out_;

        c.answers();

        EXPECT_EQ(first->out.calls, 1) << c.what << "\n" << logged;
        EXPECT_EQ(first->out.state, c.state) << c.what;
        EXPECT_TRUE(out_.ended) << c.what;
        EXPECT_EQ(out_.calls, 0) << c.what;
        // This line would show that the resolver no longer found the second lookup among the
        // waiting ones, for instance because the list had been detached before the first handler
        // ran.
        EXPECT_EQ(logged.find("could not cancel"), std::string::npos)
            << c.what << "\n"
            << logged;
    }

    /* the same for two reverse lookups of one address */
    Extra *first = start("", "", true);
    // Uses the fixture of the last case, whose reverse lookup has had no answer yet. Both lookups
    // wait for the same address, so one PTR answer would serve either of them.
    ASSERT_NE(first, nullptr);
    first->out.end = actx_;
    first->out.end_out = &aout_;

    Query p = query(FOR_PTR);
    feed(dnstest::answer(
        p, {{p.qname, dnstest::PTR, 60, dnstest::rd_name("host.test")}}));

    EXPECT_EQ(first->out.calls, 1) << logged;
    EXPECT_EQ(first->out.name, "host.test");
    EXPECT_TRUE(aout_.ended);
    EXPECT_EQ(aout_.calls, 0);
    EXPECT_EQ(logged.find("could not cancel"), std::string::npos) << logged;
}

/* answers are kept for their smallest TTL, or for the valid= time */
TEST_F(ResolverResponse, ValidityOfAnswers)
{
    struct Case {
        std::vector<std::string> args;
        // One TTL per family, as each answer carries its own. The expected time is in seconds from
        // now.
        uint32_t ttl_a, ttl_aaaa;
        time_t valid;
    };

    // The smaller TTL wins: 60 and 20 give 20. 0x80000005 has its top bit set and counts as 0, not
    // as some 68 years, so 0 beats 300. With valid=30s the TTLs are not looked at, and both 60 and
    // 600 give way to 30.
    const Case cases[] = {
        {{"127.0.0.1"}, 60, 20, 20},
        {{"127.0.0.1"}, 0x80000005, 300, 0},
        {{"127.0.0.1", "valid=30s"}, 60, 600, 30},
    };

    for (const Case &c : cases) {
        TearDown();
        // Changed before SetUp(), which creates the resolver from these arguments.
        args_ = c.args;
        SetUp();

        Query a = query(FOR_A), aaaa = query(FOR_AAAA);
        feed(dnstest::answer(
            a, {{a.qname, dnstest::A, c.ttl_a, dnstest::rd_a("192.0.2.1")}}));
        feed(dnstest::answer(aaaa, {{a.qname, dnstest::AAAA, c.ttl_aaaa,
                                     dnstest::rd_aaaa("2001:db8::1")}}));

        ASSERT_EQ(out_.state, 0);
        // The handler gets an absolute time, so the current time is taken off before comparing.
        EXPECT_EQ(out_.valid - trv_time(), c.valid) << c.ttl_a;
    }
}

TEST_F(ResolverResponse, ReverseAnswers)
{
    Query p = query(FOR_PTR);

    Query bad = p;
    // An "x" stands where an octet should be, so no address can be read from the name. The
    // identifier is the right one, yet the reverse lookup stays pending for the answer below.
    bad.qname = "1.2.0.x.in-addr.arpa";
    feed(dnstest::answer(bad, {}));
    EXPECT_NE(logged.find("invalid in-addr.arpa or ip6.arpa name in DNS "
                          "response"),
              std::string::npos)
        << logged;

    Query upper = p;
    // Names compare without regard to case, so the question still matches when the server returns
    // it in other letters.
    upper.qname = "1.2.0.192.IN-ADDR.Arpa";

    /* a truncated PTR answer is taken as it is */
    feed(dnstest::answer(
        upper,
        {{p.qname, dnstest::CNAME, 60, dnstest::rd_name("x.test")},
         {p.qname, dnstest::PTR, 60, dnstest::rd_name("First.Example.test")},
         {p.qname, dnstest::PTR, 60, dnstest::rd_name("second.example.test")}},
        0, 0x0200));

    // The CNAME is skipped and the first PTR record gives the name, turned to lower case; the
    // second PTR is not used. Unlike an A answer, one flagged as truncated ends the lookup here.
    EXPECT_EQ(aout_.calls, 1);
    EXPECT_EQ(aout_.state, 0);
    EXPECT_EQ(aout_.name, "first.example.test");
}

} // namespace
