// The balancers stacked on round robin, on upstream blocks parsed from
// text: hash and consistent hash checked against CRC-32 from zlib, ip_hash
// against its own small formula, least_conn and random two by their load
// comparison, random draws against the runtime's generator, and the
// measures and release rules of least_time.

#include "location_fixture.h"
#include "trv_http_upstream_round_robin.h"

#include <sys/un.h>
#include <zlib.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

extern "C" {
extern trv_module_t trv_http_upstream_hash_module;
extern trv_module_t trv_http_upstream_ip_hash_module;
extern trv_module_t trv_http_upstream_least_conn_module;
extern trv_module_t trv_http_upstream_least_time_module;
extern trv_module_t trv_http_upstream_random_module;
extern trv_module_t trv_http_upstream_sticky_module;

// The results pinned further down fit a running average with a one-twentieth step: 100 with a
// sample of 300 gives 100 + 200/20 = 110, and with a sample of 0 gives 95. An old value of 0 means
// nothing measured yet, so the first sample is taken whole.
trv_msec_t trv_http_upstream_least_time_average(trv_msec_t old,
                                                trv_msec_t sample);
// Gives the score by which least_time compares peers; the lowest expected time wins. The caller
// passes the current second, so the tests can choose the idle time freely through the peer's
// checked field.
uint64_t trv_http_upstream_least_time_eta(trv_http_upstream_rr_peer_t *peer,
                                          trv_uint_t mode, time_t now);
}

namespace {

using loc_fixture::HttpLocationFixture;

// Runs the real configuration parser and the real balancers without any network. blocks() turns
// upstream bodies into parsed blocks, start() opens a request on one and initialises its peer
// data, get() asks the balancer for a peer, and pc->free releases it. Peer state such as conns
// lives in the block and outlasts a request, so what one request leaves behind influences the next
// pick in the same test.
class Balancers : public HttpLocationFixture {
  protected:
    void SetUp() override
    {
        // The base fixture goes first because the lines below use its cycle_ and pool_. The module
        // list must be in place before load() parses any text, since the directives come from
        // these modules.
        HttpLocationFixture::SetUp();
        trv_time_init();

        trv_module_t *list[] = {&trv_conf_module,
                                &trv_http_module,
                                &trv_http_core_module,
                                &trv_http_upstream_module,
                                &trv_http_upstream_hash_module,
                                &trv_http_upstream_ip_hash_module,
                                &trv_http_upstream_least_conn_module,
                                &trv_http_upstream_least_time_module,
                                &trv_http_upstream_random_module,
                                &trv_http_upstream_sticky_module,
                                &trv_http_write_filter_module,
                                &trv_http_header_filter_module,
                                &trv_http_postpone_filter_module,
                                &trv_http_copy_filter_module};
        // One slot more than the list needs, and zeroed, so that the array ends with a null
        // pointer.
        cycle_->modules = (trv_module_t **) trv_pcalloc(
            pool_, (std::size(list) + 1) * sizeof(trv_module_t *));
        for (size_t i = 0; i < std::size(list); i++) {
            cycle_->modules[i] = list[i];
        }
        cycle_->modules_n = std::size(list);
    }

    // upstream blocks u0, u1, ... with the given lines, in one http block
    std::vector<trv_http_upstream_srv_conf_t *>
    blocks(const std::vector<std::string> &bodies)
    {
        std::string text = "http {\n";
        for (size_t i = 0; i < bodies.size(); i++) {
            text += " upstream u" + std::to_string(i) + " {\n" + bodies[i] +
                    "\n }\n";
        }
        // One server block completes the configuration; its address is only parsed here, and the
        // tests reach the balancers directly through the upstream blocks.
        text += " server {\n listen 127.0.0.1:1;\n }\n}\n";
        EXPECT_TRUE(load(text)) << logged_;

        // Entries start as null and stay so when the parse fails or yields fewer blocks, which is
        // why the tests check a block against nullptr before using it.
        std::vector<trv_http_upstream_srv_conf_t *> found(bodies.size());
        auto *ctx =
            (trv_http_conf_ctx_t *) cycle_->conf_ctx[trv_http_module.index];
        if (ctx == NULL) {
            return found;
        }
        auto *umcf = (trv_http_upstream_main_conf_t *)
                         ctx->main_conf[trv_http_upstream_module.ctx_index];
        auto **uscfp = (trv_http_upstream_srv_conf_t **) umcf->upstreams.elts;
        // Upstreams are kept in the order of the text, so found[i] is the block named u<i>. Both
        // bounds are needed, as either count may be the smaller after a failed load.
        for (size_t i = 0; i < umcf->upstreams.nelts && i < found.size(); i++) {
            found[i] = uscfp[i];
        }
        return found;
    }

    // Shorthand for a test with a single block, which is then named u0.
    trv_http_upstream_srv_conf_t *block(const std::string &body)
    {
        return blocks({body})[0];
    }

    // a request on the block with the given arguments, its peers initialised
    trv_peer_connection_t *start(trv_http_upstream_srv_conf_t *us,
                                 const std::string &args = "")
    {
        // Each call replaces r_, so a test that needs the request's upstream has to read it before
        // the next start() or once().
        r_ = request("/");
        set_str(&r_->args, args);
        r_->upstream = trv_pcalloc_type<trv_http_upstream_t>(pool_);
        r_->upstream->peer.log = &log_;
        EXPECT_EQ(us->peer.init(r_, us), TRV_OK);
        return &r_->upstream->peer;
    }

    // the chosen peer's address text, or "BUSY"
    static std::string get(trv_peer_connection_t *pc)
    {
        // A BUSY result also sets pc->name, to the name of the upstream block and not to a peer;
        // some tests read it after this returns.
        trv_int_t rc = pc->get(pc, pc->data);
        if (rc == TRV_BUSY) {
            return "BUSY";
        }
        EXPECT_EQ(rc, TRV_OK);
        return std::string((char *) pc->name->data, pc->name->len);
    }

    // One complete pick and release. The release with state 0 counts as a success and gives the
    // connection back, so load counters set by a test hold the same values for its next pick.
    // After BUSY no peer is held and there is nothing to free.
    std::string once(trv_http_upstream_srv_conf_t *us,
                     const std::string &args = "")
    {
        trv_peer_connection_t *pc = start(us, args);
        std::string name = get(pc);
        if (name != "BUSY") {
            pc->free(pc, pc->data, 0);
        }
        return name;
    }

    // Walks the primary list in the order of the server lines, counting from 0. The index must be
    // below the number of primary servers, because the walk does not look for the end of the list.
    // Backups hang off the list's next pointer and are not reached.
    static trv_http_upstream_rr_peer_t *peer(trv_http_upstream_srv_conf_t *us,
                                             size_t i)
    {
        auto *p = ((trv_http_upstream_rr_peers_t *) us->peer.data)->peer;
        while (i--) {
            p = p->next;
        }
        return p;
    }

    // The request made by the latest start().
    trv_http_request_t *r_ = nullptr;
};

// A non-zero start continues an earlier CRC, as if the two texts had been joined.
uint32_t
crc(const std::string &s, uint32_t start = 0)
{
    return (uint32_t) crc32(start, (const Bytef *) s.data(), (uInt) s.size());
}

// One server line of the configuration. The order in a vector matters, since the weight line is
// laid out in the order of the lines.
struct Server {
    std::string name;
    int weight;
    bool down;
};

// where plain hashing sends a key: the running hash of the key, with the
// rehash counter's text in front after the first round, on the weight line
std::string
plain_hash(const std::vector<Server> &servers, const std::string &key)
{
    // Down servers count too: they keep their stretch of the line, and a key that lands there is
    // hashed again. With weights 1, 1 (down) and 3 the total is 5: slot 0 is the first server,
    // slot 1 forces a rehash, slots 2 to 4 are the third.
    int total = 0;
    for (auto &s : servers) {
        total += s.weight;
    }
    uint32_t hash = 0;
    // The first try and twenty rehashes. The sum is carried over between rounds, so round 1 adds
    // the hash of "1" + key to that of the key alone.
    for (unsigned rehash = 0; rehash <= 20; rehash++) {
        std::string text = (rehash ? std::to_string(rehash) : "") + key;
        // Bits 16 to 30 of the CRC, a value of at most 32767, so 21 rounds cannot overflow the
        // sum.
        hash += (crc(text) >> 16) & 0x7fff;
        int w = (int) (hash % (uint32_t) total);
        size_t i = 0;
        while (w >= servers[i].weight) {
            w -= servers[i++].weight;
        }
        if (!servers[i].down) {
            return servers[i].name;
        }
    }
    // Reached only if all the rounds hit down servers. The empty text equals neither an address
    // nor "BUSY", so a comparison with it would fail visibly.
    return "";
}

// Forty keys on each block are compared with plain_hash(). The second block has a down server in
// the middle, so some keys may need the rehash rounds.
TEST_F(Balancers, PlainHashFollowsTheWeightLineAndRehashes)
{
    std::vector<std::vector<Server>> sets = {
        {{"127.0.0.1:81", 1, false}, {"127.0.0.1:82", 2, false}},
        {{"127.0.0.1:81", 1, false},
         {"127.0.0.1:82", 1, true},
         {"127.0.0.1:83", 3, false}},
    };

    std::vector<std::string> bodies;
    for (auto &servers : sets) {
        std::string lines = "hash $arg_k;\n";
        for (auto &s : servers) {
            lines += "server " + s.name +
                     " weight=" + std::to_string(s.weight) +
                     (s.down ? " down" : "") + ";\n";
        }
        bodies.push_back(lines);
    }
    auto us = blocks(bodies);

    for (size_t i = 0; i < sets.size(); i++) {
        ASSERT_NE(us[i], nullptr);
        for (int k = 0; k < 40; k++) {
            std::string key = "key" + std::to_string(k);
            EXPECT_EQ(once(us[i], "k=" + key), plain_hash(sets[i], key))
                << i << " " << key;
        }
    }
}

TEST_F(Balancers, HashWithoutKeyOrUsablePeerFallsBackToRoundRobin)
{
    auto both = blocks({"hash $arg_k;\nserver 127.0.0.1:81;\nserver "
                        "127.0.0.1:82;\nserver 127.0.0.1:83;",
                        "hash $arg_k;\nserver 127.0.0.1:81 down;\n"
                        "server 127.0.0.1:82 down;"});
    auto *us = both[0], *down = both[1];
    ASSERT_NE(us, nullptr);
    std::string order;
    for (int i = 0; i < 3; i++) {
        // The last digit of the port identifies the server, so "123" means one turn each in the
        // order of the lines.
        order += once(us).back();
    }
    EXPECT_EQ(order, "123");

    // every peer down: twenty-one refusals, then round robin finds none
    ASSERT_NE(down, nullptr);
    EXPECT_EQ(once(down, "k=x"), "BUSY");
}

// the ring as built from the server texts: 160 points per unit of weight,
// each the CRC of the previous one continued from the host and port
std::map<uint32_t, std::string>
ring(const std::vector<std::pair<std::string, int>> &servers)
{
    std::map<uint32_t, std::string> points;
    for (auto &[server, weight] : servers) {
        size_t colon = server.rfind(':');
        std::string host = server.substr(0, colon);
        std::string port = server.substr(colon + 1);
        // The zero byte separates host from port, so their boundary is part of the hash.
        uint32_t base = crc(host + std::string(1, '\0') + port);
        uint32_t prev = 0;
        for (int j = 0; j < 160 * weight; j++) {
            // The bytes are written out lowest first, which makes the expected points independent
            // of the byte order of the test machine.
            unsigned char le[4] = {
                (unsigned char) prev, (unsigned char) (prev >> 8),
                (unsigned char) (prev >> 16), (unsigned char) (prev >> 24)};
            // Every point restarts from the base CRC and feeds in the previous point; only the
            // four bytes change from one to the next. A server of weight 2 therefore has the 160
            // points of weight 1 and 160 more.
            prev = (uint32_t) crc32(base, le, 4);
            points.emplace(prev, server); // the first of equal hashes stays
        }
    }
    return points;
}

TEST_F(Balancers, ConsistentHashUsesTheNextPointOnTheRing)
{
    std::vector<std::pair<std::string, int>> servers = {
        {"127.0.0.1:81", 1}, {"127.0.0.1:82", 2}, {"127.0.0.1:83", 1}};
    std::string lines = "hash $arg_k consistent;\n";
    for (auto &[s, w] : servers) {
        lines += "server " + s + " weight=" + std::to_string(w) + ";\n";
    }
    auto *us = block(lines);
    ASSERT_NE(us, nullptr);

    auto points = ring(servers);
    for (int k = 0; k < 60; k++) {
        std::string key = "k" + std::to_string(k);
        // The first point at or above the key's hash owns the key. A hash beyond the last point
        // wraps round to the first one.
        auto it = points.lower_bound(crc(key));
        if (it == points.end()) {
            it = points.begin();
        }
        EXPECT_EQ(once(us, "k=" + key), it->second) << key;
    }
}

TEST_F(Balancers, ConsistentHashSharesPointsOfEqualServerTexts)
{
    // two lines with one text: their points coincide and they take turns
    auto both = blocks({"hash $arg_k consistent;\nserver 127.0.0.1:81;\n"
                        "server 127.0.0.1:81;\nserver 127.0.0.1:82;",
                        "hash $arg_k consistent;\nserver 127.0.0.1:81 down;\n"
                        "server 127.0.0.1:82 down;"});
    auto *us = both[0], *down = both[1];
    ASSERT_NE(us, nullptr);

    std::string key;
    // Looks for any key that lands on the doubled text. These lookups already advance the turns of
    // the two peers, so the checks below compare picks with each other and do not expect a
    // particular peer to come first.
    for (int k = 0; key.empty(); k++) {
        if (once(us, "k=k" + std::to_string(k)) == "127.0.0.1:81") {
            key = "k" + std::to_string(k);
        }
    }

    std::vector<trv_http_upstream_rr_peer_t *> chosen;
    for (int i = 0; i < 4; i++) {
        trv_peer_connection_t *pc = start(us, "k=" + key);
        ASSERT_EQ(get(pc), "127.0.0.1:81");
        // Both peers carry the same address text, so only the pointer tells them apart.
        chosen.push_back(
            ((trv_http_upstream_rr_peer_data_t *) pc->data)->current);
        pc->free(pc, pc->data, 0);
    }
    EXPECT_EQ(chosen[0], chosen[2]);
    EXPECT_EQ(chosen[1], chosen[3]);
    EXPECT_NE(chosen[0], chosen[1]);

    // with every point's peer down, round robin decides after the tries
    ASSERT_NE(down, nullptr);
    EXPECT_EQ(once(down, "k=x"), "BUSY");
}

TEST_F(Balancers, IpHashUsesTheFirstThreeBytesOfIpv4)
{
    auto *us = block("ip_hash;\nserver 127.0.0.1:81;\nserver 127.0.0.1:82 "
                     "weight=2;\nserver 127.0.0.1:83;\nserver 127.0.0.1:84;");
    ASSERT_NE(us, nullptr);

    // The same formula, worked by hand. For 10.1.2.x the hash goes 89, 3796, 2521, 2680; 2680 % 5
    // is 0, the slot of port 81. The weights add up to 5, and port 82 owns slots 1 and 2.
    auto expect = [](const std::vector<unsigned> &bytes) {
        unsigned hash = 89;
        for (unsigned b : bytes) {
            hash = (hash * 113 + b) % 6271;
        }
        int w = (int) (hash % 5);
        const int weights[] = {1, 2, 1, 1};
        size_t i = 0;
        while (w >= weights[i]) {
            w -= weights[i++];
        }
        return "127.0.0.1:" + std::to_string(81 + i);
    };

    struct sockaddr_in sin {};
    sin.sin_family = AF_INET;
    struct sockaddr_un sun {};
    sun.sun_family = AF_UNIX;

    // The first two clients differ only in the last byte and must share a server. A unix socket
    // has no IPv4 bytes and is hashed as three zeros.
    struct {
        const char *client;
        std::vector<unsigned> bytes;
    } cases[] = {
        {"10.1.2.3", {10, 1, 2}},
        {"10.1.2.200", {10, 1, 2}},
        {"192.168.77.1", {192, 168, 77}},
        {"unix", {0, 0, 0}},
    };

    for (auto &c : cases) {
        if (std::string(c.client) == "unix") {
            c_->sockaddr = (struct sockaddr *) &sun;
        } else {
            inet_pton(AF_INET, c.client, &sin.sin_addr);
            c_->sockaddr = (struct sockaddr *) &sin;
        }
        // Repeated picks must stay on one server, with no rotation between them.
        for (int i = 0; i < 3; i++) {
            EXPECT_EQ(once(us), expect(c.bytes)) << c.client;
        }
    }
}

TEST_F(Balancers, LeastConnComparesConnectionsPerWeight)
{
    auto both =
        blocks({"least_conn;\nserver 127.0.0.1:81;\n"
                "server 127.0.0.1:82 weight=3;",
                "least_conn;\nserver 127.0.0.1:81 down;\n"
                "server 127.0.0.1:82 backup;\nserver 127.0.0.1:83 backup;"});
    auto *us = both[0], *bk = both[1];
    ASSERT_NE(us, nullptr);

    // A has 2 connections at weight 1, B 5 at weight 3: 2 x 3 > 5 x 1
    peer(us, 0)->conns = 2;
    // once() gave its connection back, so the first server still has 2. Now 2 x 3 = 6 is below 7 x
    // 1, and the choice flips.
    peer(us, 1)->conns = 5;
    EXPECT_EQ(once(us), "127.0.0.1:82");
    peer(us, 1)->conns = 7;
    EXPECT_EQ(once(us), "127.0.0.1:81");

    // equal ratios share by weight
    peer(us, 0)->conns = 0;
    peer(us, 1)->conns = 0;
    std::string order;
    for (int i = 0; i < 4; i++) {
        order += once(us).back();
    }
    EXPECT_EQ(std::count(order.begin(), order.end(), '2'), 3) << order;

    // every primary peer down: the backups, with their tried bits cleared
    ASSERT_NE(bk, nullptr);
    trv_peer_connection_t *pc = start(bk);
    std::string first = get(pc);
    EXPECT_TRUE(first == "127.0.0.1:82" || first == "127.0.0.1:83") << first;
    pc->free(pc, pc->data, TRV_PEER_FAILED);
    // The same request asks again after a failure: the backup it has tried is excluded, so the
    // other one must come, and the third call finds none left.
    std::string second = get(pc);
    EXPECT_TRUE(second != first && second != "BUSY") << second;
    pc->free(pc, pc->data, TRV_PEER_FAILED);
    EXPECT_EQ(get(pc), "BUSY");
    EXPECT_EQ(std::string((char *) pc->name->data, pc->name->len), "u1");
}

// three successive results of the runtime's generator, as the draw uses them
unsigned
draw(unsigned total)
{
    // Three separate initialisers fix the order of the calls. Inside one expression the order
    // would be unspecified, and the mix depends on which value is shifted.
    unsigned r1 = (unsigned) rand(), r2 = (unsigned) rand(),
             r3 = (unsigned) rand();
    return (((r1 << 16) ^ (r2 << 8) ^ r3) & 0x7fffffff) % total;
}

TEST_F(Balancers, RandomDrawsInProportionToWeight)
{
    auto *us = block("random;\nserver 127.0.0.1:81;\n"
                     "server 127.0.0.1:82 weight=3;");
    ASSERT_NE(us, nullptr);

    for (unsigned seed = 1; seed < 30; seed++) {
        // The seed is set twice: once to predict the draw and once to let the balancer repeat it.
        // This works only while nothing else calls rand() between the second srand() and the pick.
        // With a total weight of 4, draw 0 is the first server and 1 to 3 the second.
        srand(seed);
        std::string expected = draw(4) < 1 ? "127.0.0.1:81" : "127.0.0.1:82";
        srand(seed);
        EXPECT_EQ(once(us), expected) << seed;
    }
}

TEST_F(Balancers, RandomTwoTakesTheLessLoadedAndTiesGoSecond)
{
    auto *us = block("random two least_conn;\nserver 127.0.0.1:81;\n"
                     "server 127.0.0.1:82;\nserver 127.0.0.1:83;");
    ASSERT_NE(us, nullptr);

    const trv_uint_t loads[][3] = {{0, 0, 0}, {1, 0, 2}, {3, 3, 1}};
    for (auto &load : loads) {
        for (unsigned seed = 1; seed < 12; seed++) {
            for (size_t i = 0; i < 3; i++) {
                peer(us, i)->conns = load[i];
            }

            srand(seed);
            unsigned first = draw(3), second;
            // Drawing the first server again costs another three rand() values, so the prediction
            // has to loop as well to stay in step.
            do {
                second = draw(3);
            } while (second == first);
            // Strictly less, so a tie goes to the second draw. With loads 3, 3, 1, drawing servers
            // 0 then 1 gives 1, while drawing 2 then 0 gives 2.
            unsigned expected = load[first] < load[second] ? first : second;

            srand(seed);
            trv_peer_connection_t *pc = start(us);
            EXPECT_EQ(get(pc), "127.0.0.1:" + std::to_string(81 + expected))
                << seed;
            pc->free(pc, pc->data, 0);
        }
    }
}

TEST_F(Balancers, LeastTimeExpectedTime)
{
    trv_http_upstream_rr_peer_t p{};
    time_t now = 1000000;

    // The time is halved once per full fail_timeout + 1 seconds of idleness, rounded down to a
    // multiple of 20 and raised by 20, then multiplied by conns + 1. For 300 ms and 25 s idle: 75
    // becomes 60, plus 20 is 80. The last row asks for 70 halvings, more than a 64-bit value has
    // bits, and must still come out as zero time plus 20.
    struct {
        trv_msec_t header_time;
        trv_uint_t conns;
        time_t idle;
        uint64_t eta;
    } cases[] = {
        {0, 0, 0, 20},      // a new server looks fast
        {0, 2, 0, 60},      // times its connections plus one
        {300, 0, 25, 80},   // two full (10 + 1) s idle: 300 / 4 = 75
        {300, 0, 10, 320},  // within fail_timeout: no halving
        {4999, 0, 0, 5000}, // rounded down to 20 ms, plus 20
        {5000, 0, 0, 5020},    {9000, 1, 0, 10000}, // capped at 5000
        {300, 0, 11 * 70, 20},
    };

    for (auto &c : cases) {
        p.header_time = c.header_time;
        p.conns = c.conns;
        p.fail_timeout = 10;
        p.checked = now - c.idle;
        EXPECT_EQ(trv_http_upstream_least_time_eta(&p, 0, now), c.eta)
            << c.header_time << " " << c.idle;
    }

    // counted in-flight requests raise the time to their average age
    p.header_time = 10;
    p.checked = now;
    p.conns = 0;
    p.inflight_reqs = 3;
    // The measured 10 ms alone would give 20; the waiting time of 2000 replaces it and gives 2000
    // + 20.
    p.inflight_time = 2000;
    EXPECT_EQ(trv_http_upstream_least_time_eta(&p, 0, now), 2020u);

    EXPECT_EQ(trv_http_upstream_least_time_average(0, 300), 300u);
    EXPECT_EQ(trv_http_upstream_least_time_average(100, 300), 110u);
    EXPECT_EQ(trv_http_upstream_least_time_average(100, 0), 95u);
}

TEST_F(Balancers, LeastTimeReleaseMeasuresOnlyCompletedAttempts)
{
    auto *us = block("least_time header inflight;\nserver 127.0.0.1:81;\n"
                     "server 127.0.0.1:82;");
    ASSERT_NE(us, nullptr);

    trv_http_upstream_state_t state{};
    trv_peer_connection_t *pc = start(us);
    trv_http_upstream_t *u = r_->upstream;
    u->state = &state;
    // All bits set marks a time not measured yet. Both attempts below share this state record, so
    // the test fills in the times at the moment the upstream would know them.
    state.header_time = (trv_msec_t) -1;
    state.response_time = (trv_msec_t) -1;
    // The request is already 40 ms old, so a failed attempt that did record its elapsed time would
    // show up as a non-zero average below.
    u->start_time = trv_current_msec - 40;

    std::string name = get(pc);
    trv_http_upstream_rr_peer_t *p =
        ((trv_http_upstream_rr_peer_data_t *) pc->data)->current;
    EXPECT_EQ(p->inflight_reqs, 1u);

    // a failed attempt leaves the in-flight count but teaches no time
    pc->free(pc, pc->data, TRV_PEER_FAILED);
    EXPECT_EQ(p->inflight_reqs, 0u);
    EXPECT_EQ(p->header_time, 0u);
    EXPECT_EQ(p->response_time, 0u);

    // a completed one: the header time from the notification, the whole
    // response time at release
    std::string other = get(pc);
    // The failed peer is marked as tried for this request, so the other one is chosen, with
    // averages still at 0; the samples of 30 and 70 are therefore stored unchanged.
    EXPECT_NE(other, name);
    p = ((trv_http_upstream_rr_peer_data_t *) pc->data)->current;
    state.header_time = 30;
    // In header mode a request stops being in flight once its header has arrived, before the peer
    // is released.
    pc->notify(pc, pc->data, TRV_HTTP_UPSTREAM_NOTIFY_HEADER);
    EXPECT_EQ(p->header_time, 30u);
    EXPECT_EQ(p->inflight_reqs, 0u);
    state.response_time = 70;
    pc->free(pc, pc->data, 0);
    EXPECT_EQ(p->header_time, 30u);
    EXPECT_EQ(p->response_time, 70u);
}

TEST_F(Balancers, PeersChangedDuringTheRequestGiveNoPeer)
{
    // a zone's lists carry a generation; a request that began under
    // another one finds no live peer rather than a stale one
    auto us =
        blocks({"least_conn;\nserver 127.0.0.1:81;\nserver 127.0.0.1:82;",
                "least_time header;\nserver 127.0.0.1:81;\n"
                "server 127.0.0.1:82;",
                "ip_hash;\nserver 127.0.0.1:81;\nserver 127.0.0.1:82;",
                "hash $arg_k;\nserver 127.0.0.1:81;\nserver 127.0.0.1:82;"});

    for (auto *b : us) {
        ASSERT_NE(b, nullptr);
        trv_uint_t generation = 1;
        auto *peers = (trv_http_upstream_rr_peers_t *) b->peer.data;
        // The peers read their generation through this pointer, so the test can change it with a
        // plain increment between start() and get().
        peers->config = &generation;

        trv_peer_connection_t *pc = start(b, "k=x");
        generation++;
        EXPECT_EQ(get(pc), "BUSY");
        EXPECT_EQ(std::string((char *) pc->name->data, pc->name->len),
                  std::string((char *) peers->name->data, peers->name->len));

        // a request that starts now sees the new generation
        EXPECT_NE(once(b, "k=x"), "BUSY");
        // The counter is local to this pass of the loop, so the pointer must be cleared before it
        // goes out of scope.
        peers->config = NULL;
    }
}

TEST_F(Balancers, ChangedBackupListIsNotWalked)
{
    // every primary is down: the backup list is searched only while it is
    // the list the request's tried bits were sized for
    const std::string servers = "\nserver 127.0.0.1:81 down;\n"
                                "server 127.0.0.1:82 down;\n"
                                "server 127.0.0.1:83 backup;";
    auto us = blocks({"least_conn;" + servers, "least_time header;" + servers});

    for (auto *b : us) {
        ASSERT_NE(b, nullptr);
        auto *peers = (trv_http_upstream_rr_peers_t *) b->peer.data;
        ASSERT_NE(peers->next, nullptr);

        // two counters stand in for one changing between the two locks
        trv_uint_t primary = 1, backup = 1;
        peers->config = &primary;
        peers->next->config = &backup;

        trv_peer_connection_t *pc = start(b);
        backup++;
        EXPECT_EQ(get(pc), "BUSY");

        // Both counters now show 2, as after a finished change, and a new request may use the
        // backup again.
        primary = backup;
        EXPECT_EQ(once(b), "127.0.0.1:83");

        peers->config = peers->next->config = NULL;
    }
}

TEST_F(Balancers, LeastTimeAvoidsAServerWhoseRequestsWaitLong)
{
    auto *us = block("least_time header inflight;\nserver 127.0.0.1:81;\n"
                     "server 127.0.0.1:82;");
    ASSERT_NE(us, nullptr);
    // The stamp below is set 2000 ms back; on a smaller clock the unsigned subtraction would wrap.
    ASSERT_GT(trv_current_msec, 2000u);

    // the first answers its headers quickly but has three requests that
    // have been waiting for two seconds; the second takes 100 ms
    trv_http_upstream_rr_peer_t *a = peer(us, 0), *b = peer(us, 1);
    a->header_time = 10;
    a->inflight_reqs = 3;
    a->inflight_last = 0;
    a->inflight_reqs_changed = trv_current_msec - 2000;
    // Checked just now, so idleness halves neither time. The first server scores 2000 + 20 = 2020
    // and the second 100 + 20 = 120.
    a->checked = b->checked = trv_time();
    b->header_time = 100;

    trv_peer_connection_t *pc = start(us);
    EXPECT_EQ(get(pc), "127.0.0.1:82");
    EXPECT_EQ(a->inflight_time, 2000u);
    EXPECT_EQ(b->inflight_reqs, 1u);
}

// The times are unsigned, so a plain now - stamp would wrap to a huge wait and push the quick
// server out. Taken as no wait, its 10 ms scores 20 against 1020.
TEST_F(Balancers, LeastTimeTakesAStampAheadOfThisClockAsNoWait)
{
    auto *us = block("least_time header inflight;\nserver 127.0.0.1:81;\n"
                     "server 127.0.0.1:82;");
    ASSERT_NE(us, nullptr);

    // another worker, whose clock is ahead, stamped the quick server's
    // waiting request a moment later than this worker's now
    trv_http_upstream_rr_peer_t *a = peer(us, 0), *b = peer(us, 1);
    a->header_time = 10;
    a->inflight_reqs = 1;
    a->inflight_last = 0;
    a->inflight_reqs_changed = trv_current_msec + 5;
    a->checked = b->checked = trv_time();
    b->header_time = 1000;

    trv_peer_connection_t *pc = start(us);
    EXPECT_EQ(get(pc), "127.0.0.1:81");
    EXPECT_EQ(a->inflight_time, 0u);
    EXPECT_EQ(a->inflight_reqs, 2u);
    EXPECT_EQ(a->inflight_last, 0u);
    // The later stamp is kept and not pulled back to this clock, even though the pick has raised
    // the count to 2.
    EXPECT_EQ(a->inflight_reqs_changed, trv_current_msec + 5);
}

} // namespace
