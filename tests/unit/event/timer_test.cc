#include "event_test_util.h"

#include <map>
#include <memory>

/*
 * The timer tree: expiry order, the lazy re-arm rule, the wrap of the
 * clock and the shutdown question (only cancelable timers left).
 */

namespace {

class TimerTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        trv_time_init();
        saved_msec_ = trv_current_msec;
        trv_current_msec = 1000000;
        ASSERT_EQ(trv_event_timer_init(&log_.log), TRV_OK);
        fired_.clear();
    }

    void TearDown() override
    {
        trv_event_timer_init(&log_.log);
        trv_current_msec = saved_msec_;
    }

    /* an event whose handler records its name */
    trv_event_t *event(const char *name)
    {
        events_.push_back(Named{});
        Named &n = events_.back();
        n.name = name;
        n.fixture = this;
        n.ev.data = &n;
        n.ev.log = &log_.log;
        n.ev.handler = record;
        return &n.ev;
    }

    struct Named {
        trv_event_t ev{};
        const char *name = nullptr;
        TimerTest *fixture = nullptr;
        std::function<void(trv_event_t *)> also;
    };

    static void record(trv_event_t *ev)
    {
        Named *n = static_cast<Named *>(ev->data);
        n->fixture->fired_.push_back(n->name);
        if (n->also) {
            n->also(ev);
        }
    }

    EventLog log_;
    std::deque<Named> events_;
    std::vector<std::string> fired_;
    trv_msec_t saved_msec_ = 0;
};

TEST_F(TimerTest, FireInExpiryOrder)
{
    trv_event_t *a = event("a");
    trv_event_t *b = event("b");
    trv_event_t *c = event("c");

    EXPECT_EQ(trv_event_find_timer(), TRV_TIMER_INFINITE);

    trv_event_add_timer(a, 3000);
    trv_event_add_timer(b, 1000);
    trv_event_add_timer(c, 2000);

    EXPECT_TRUE(a->timer_set && b->timer_set && c->timer_set);
    EXPECT_EQ(trv_event_find_timer(), 1000u);

    advance_msec(999);
    trv_event_expire_timers();
    EXPECT_TRUE(fired_.empty());
    EXPECT_EQ(trv_event_find_timer(), 1u);

    /* due exactly at its key */
    advance_msec(1);
    trv_event_expire_timers();
    EXPECT_EQ(fired_, (std::vector<std::string>{"b"}));
    EXPECT_TRUE(b->timedout);
    EXPECT_FALSE(b->timer_set);

    /* long overdue: both fire, nearest first, and nothing is left */
    advance_msec(60000);
    EXPECT_EQ(trv_event_find_timer(), 0u);
    trv_event_expire_timers();
    EXPECT_EQ(fired_, (std::vector<std::string>{"b", "c", "a"}));
    EXPECT_EQ(trv_event_find_timer(), TRV_TIMER_INFINITE);
}

TEST_F(TimerTest, ReArmWithin300msKeepsTheExpiry)
{
    struct Case {
        trv_msec_int_t shift;
        bool moves;
    } cases[] = {
        {0, false},    {200, false}, {299, false}, {300, true},
        {-299, false}, {-300, true}, {5000, true},
    };

    for (const Case &k : cases) {
        trv_event_t *ev = event("x");

        trv_event_add_timer(ev, 1000);
        trv_msec_t key = ev->timer.key;

        trv_event_add_timer(ev, (trv_msec_t) (1000 + k.shift));

        EXPECT_EQ(ev->timer.key != key, k.moves) << "shift " << k.shift;
        EXPECT_EQ(ev->timer.key,
                  k.moves ? trv_current_msec + 1000 + k.shift : key)
            << "shift " << k.shift;

        trv_event_del_timer(ev);
        EXPECT_FALSE(ev->timer_set);
        EXPECT_EQ(trv_event_find_timer(), TRV_TIMER_INFINITE);
    }
}

TEST_F(TimerTest, SurvivesTheWrapOfTheClock)
{
    trv_event_t *late = event("late");
    trv_event_t *early = event("early");

    trv_current_msec = (trv_msec_t) -100;

    /* the later key is numerically smaller after the wrap */
    trv_event_add_timer(late, 300);
    trv_event_add_timer(early, 50);

    EXPECT_LT(late->timer.key, early->timer.key);
    EXPECT_EQ(trv_event_find_timer(), 50u);

    advance_msec(150);
    trv_event_expire_timers();
    EXPECT_EQ(fired_, (std::vector<std::string>{"early"}));
    EXPECT_EQ(trv_event_find_timer(), 150u);

    advance_msec(150);
    trv_event_expire_timers();
    EXPECT_EQ(fired_, (std::vector<std::string>{"early", "late"}));
}

TEST_F(TimerTest, HandlersMayAddAndRemoveTimers)
{
    trv_event_t *a = event("a");
    trv_event_t *b = event("b");
    trv_event_t *c = event("c");
    trv_event_t *again = event("again");

    trv_event_add_timer(a, 10);
    trv_event_add_timer(b, 20);
    trv_event_add_timer(c, 30);

    /* a removes b and arms a timer that is already due; c re-arms itself */
    events_[0].also = [&](trv_event_t *) {
        trv_event_del_timer(b);
        trv_event_add_timer(again, 0);
    };
    events_[2].also = [&](trv_event_t *ev) { trv_event_add_timer(ev, 1000); };

    /* "again" is due at once, behind c, which was due before it */
    advance_msec(40);
    trv_event_expire_timers();

    EXPECT_EQ(fired_, (std::vector<std::string>{"a", "c", "again"}));
    EXPECT_FALSE(b->timer_set);
    EXPECT_TRUE(c->timer_set);
    EXPECT_EQ(trv_event_find_timer(), 1000u);
}

TEST_F(TimerTest, NoTimersLeftCountsOnlyNonCancelable)
{
    trv_event_t *keep = event("keep");
    trv_event_t *c1 = event("c1");
    trv_event_t *c2 = event("c2");

    EXPECT_EQ(trv_event_no_timers_left(), TRV_OK);

    c1->cancelable = 1;
    c2->cancelable = 1;
    trv_event_add_timer(c1, 10);
    trv_event_add_timer(c2, 5000);
    EXPECT_EQ(trv_event_no_timers_left(), TRV_OK);

    /* a non-cancelable timer anywhere in the tree keeps the worker alive */
    trv_event_add_timer(keep, 2000);
    EXPECT_EQ(trv_event_no_timers_left(), TRV_AGAIN);

    advance_msec(2000);
    trv_event_expire_timers();
    EXPECT_EQ(fired_, (std::vector<std::string>{"c1", "keep"}));
    EXPECT_EQ(trv_event_no_timers_left(), TRV_OK);
}

/*
 * The shortcuts of the timer tree (the first and last nodes kept aside, a
 * timer after the last node or after the timer armed before it linked in
 * without a descent) must give the tree that
 * the plain insert and delete give: after every step of random sequences of
 * arming, re-arming, removing and expiring, the tree has the same shape,
 * keys and colours as a reference tree driven by trv_rbtree_insert and
 * trv_rbtree_delete alone, and the first and last nodes are its ends.
 */
TEST_F(TimerTest, ShortcutsGiveThePlainTree)
{
    constexpr int n_events = 64;

    struct Ref {
        trv_rbtree_t tree;
        trv_rbtree_node_t sentinel;
        trv_rbtree_node_t nodes[n_events];
    };

    std::map<const trv_rbtree_node_t *, int> index_of;

    /* same shape, keys and colours; the reference node i mirrors event i */
    std::function<bool(trv_rbtree_node_t *, trv_rbtree_node_t *,
                       trv_rbtree_node_t *, trv_rbtree_node_t *, Ref *)>
        same = [&](trv_rbtree_node_t *a, trv_rbtree_node_t *as,
                   trv_rbtree_node_t *b, trv_rbtree_node_t *bs,
                   Ref *ref) -> bool {
        if (a == as || b == bs) {
            return a == as && b == bs;
        }
        auto found = index_of.find(a);
        if (found == index_of.end()) {
            return false;
        }
        int i = found->second;
        if (b != &ref->nodes[i] || a->key != b->key || a->color != b->color) {
            return false;
        }
        return same(a->left, as, b->left, bs, ref) &&
               same(a->right, as, b->right, bs, ref);
    };

    struct Case {
        const char *name;
        trv_msec_t start;
        trv_msec_t spread; /* timeouts are 0 .. spread - 1 */
        int steps;
    } cases[] = {
        {"keep-alive like, one timeout", 1000000, 1, 3000},
        {"few distinct timeouts", 1000000, 4, 3000},
        {"wide timeouts", 1000000, 100000, 3000},
        {"across the wrap of the clock", (trv_msec_t) -5000, 20000, 3000},
    };

    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);

        trv_current_msec = k.start;
        ASSERT_EQ(trv_event_timer_init(&log_.log), TRV_OK);
        events_.clear();
        index_of.clear();
        for (int i = 0; i < n_events; i++) {
            index_of[&event("e")->timer] = i;
        }

        auto ref = std::make_unique<Ref>();
        trv_rbtree_init(&ref->tree, &ref->sentinel,
                        trv_rbtree_insert_timer_value);
        std::vector<bool> in_ref(n_events, false);

        /* events mirror their timers into the reference as they fire */
        for (int i = 0; i < n_events; i++) {
            events_[i].also = [&, i](trv_event_t *) {
                trv_rbtree_delete(&ref->tree, &ref->nodes[i]);
                in_ref[i] = false;
            };
        }

        unsigned seed = 12345;
        auto next = [&seed]() {
            seed = seed * 1103515245 + 12345;
            return (seed >> 8) & 0xffffff;
        };

        for (int step = 0; step < k.steps; step++) {
            int i = (int) (next() % n_events);
            trv_event_t *ev = &events_[i].ev;
            unsigned op = next() % 8;

            if (op < 5) {
                /* arm or re-arm: the reference moves only if the timer does */
                trv_msec_t before = ev->timer.key;
                bool was_set = ev->timer_set;
                trv_event_add_timer(ev, (trv_msec_t) (next() % k.spread));
                if (!was_set || ev->timer.key != before) {
                    if (in_ref[i]) {
                        trv_rbtree_delete(&ref->tree, &ref->nodes[i]);
                    }
                    ref->nodes[i].key = ev->timer.key;
                    trv_rbtree_insert(&ref->tree, &ref->nodes[i]);
                    in_ref[i] = true;
                }

            } else if (op < 7) {
                if (ev->timer_set) {
                    trv_event_del_timer(ev);
                    trv_rbtree_delete(&ref->tree, &ref->nodes[i]);
                    in_ref[i] = false;
                }

            } else {
                advance_msec((trv_msec_t) (next() % (k.spread + 1)));
                trv_event_expire_timers();
            }

            trv_rbtree_node_t *root = trv_event_timer_rbtree.root;
            trv_rbtree_node_t *sentinel = trv_event_timer_rbtree.sentinel;

            ASSERT_TRUE(
                same(root, sentinel, ref->tree.root, &ref->sentinel, ref.get()))
                << "step " << step;

            if (root == sentinel) {
                ASSERT_EQ(trv_event_timer_first, nullptr) << "step " << step;
                ASSERT_EQ(trv_event_timer_last, nullptr) << "step " << step;
                ASSERT_EQ(trv_event_find_timer(), TRV_TIMER_INFINITE);
            } else {
                ASSERT_EQ(trv_event_timer_first, trv_rbtree_min(root, sentinel))
                    << "step " << step;
                ASSERT_EQ(trv_event_timer_last, trv_rbtree_max(root, sentinel))
                    << "step " << step;
            }

            for (int j = 0; j < n_events; j++) {
                ASSERT_EQ((bool) events_[j].ev.timer_set, (bool) in_ref[j])
                    << "step " << step << " event " << j;
            }
        }

        /* everything left fires in key order and empties the tree */
        advance_msec(k.spread + 1);
        trv_event_expire_timers();
        EXPECT_EQ(trv_event_timer_first, nullptr);
        EXPECT_EQ(trv_event_timer_last, nullptr);
        EXPECT_EQ(ref->tree.root, &ref->sentinel);
    }
}

} // namespace
