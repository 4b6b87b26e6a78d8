#include "event_test_util.h"

/*
 * Posted-event queues: order, double posting, deleting a queued event,
 * events posted while the queue runs, and the next-step queue.
 */

namespace {

class PostedTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        trv_queue_init(&trv_posted_accept_events);
        trv_queue_init(&trv_posted_events);
        trv_queue_init(&trv_posted_next_events);
    }

    void TearDown() override
    {
        trv_queue_init(&trv_posted_accept_events);
        trv_queue_init(&trv_posted_events);
        trv_queue_init(&trv_posted_next_events);
    }

    struct Named {
        trv_event_t ev{};
        std::string name;
        PostedTest *fixture = nullptr;
        std::function<void(trv_event_t *)> also;
    };

    trv_event_t *event(const std::string &name)
    {
        events_.push_back(Named{});
        Named &n = events_.back();
        n.name = name;
        n.fixture = this;
        n.ev.data = &n;
        n.ev.handler = record;
        return &n.ev;
    }

    static void record(trv_event_t *ev)
    {
        Named *n = static_cast<Named *>(ev->data);
        EXPECT_FALSE(ev->posted) << n->name << " still marked posted";
        n->fixture->ran_.push_back(n->name);
        if (n->also) {
            n->also(ev);
        }
    }

    std::deque<Named> events_;
    std::vector<std::string> ran_;
};

TEST_F(PostedTest, RunInOrderOnceEach)
{
    trv_event_t *a = event("a");
    trv_event_t *b = event("b");
    trv_event_t *c = event("c");

    trv_post_event(a, &trv_posted_events);
    trv_post_event(b, &trv_posted_events);
    trv_post_event(c, &trv_posted_events);

    /* posting again does not move it, even to another queue */
    trv_post_event(a, &trv_posted_events);
    trv_post_event(b, &trv_posted_accept_events);
    EXPECT_TRUE(trv_queue_empty(&trv_posted_accept_events));

    trv_event_process_posted(NULL, &trv_posted_events);

    EXPECT_EQ(ran_, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_TRUE(trv_queue_empty(&trv_posted_events));
}

TEST_F(PostedTest, DeletedWhileQueued)
{
    trv_event_t *a = event("a");
    trv_event_t *b = event("b");
    trv_event_t *c = event("c");

    trv_post_event(a, &trv_posted_events);
    trv_post_event(b, &trv_posted_events);
    trv_post_event(c, &trv_posted_events);

    /* the middle one goes; deleting it twice leaves the queue intact */
    trv_delete_posted_event(b);
    trv_delete_posted_event(b);
    EXPECT_FALSE(b->posted);

    /* a handler may delete an event that is still waiting in the queue */
    events_[0].also = [&](trv_event_t *) { trv_delete_posted_event(c); };

    trv_event_process_posted(NULL, &trv_posted_events);

    EXPECT_EQ(ran_, (std::vector<std::string>{"a"}));
    EXPECT_TRUE(trv_queue_empty(&trv_posted_events));

    /* once deleted it can be posted again */
    trv_post_event(b, &trv_posted_events);
    trv_event_process_posted(NULL, &trv_posted_events);
    EXPECT_EQ(ran_, (std::vector<std::string>{"a", "b"}));
}

TEST_F(PostedTest, PostedByAHandlerRunInTheSameCall)
{
    trv_event_t *a = event("a");
    trv_event_t *b = event("b");
    trv_event_t *later = event("later");

    /* a posts itself once more and another event behind b */
    int rounds = 0;
    events_[0].also = [&](trv_event_t *ev) {
        if (rounds++ == 0) {
            trv_post_event(ev, &trv_posted_events);
            trv_post_event(later, &trv_posted_events);
        }
    };

    trv_post_event(a, &trv_posted_events);
    trv_post_event(b, &trv_posted_events);

    trv_event_process_posted(NULL, &trv_posted_events);

    EXPECT_EQ(ran_, (std::vector<std::string>{"a", "b", "a", "later"}));
}

TEST_F(PostedTest, NextStepQueueJoinsThePostedQueueReady)
{
    trv_event_t *now = event("now");
    trv_event_t *n1 = event("n1");
    trv_event_t *n2 = event("n2");

    /* nothing to move: the posted queue stays as it is */
    trv_event_move_posted_next(NULL);
    EXPECT_TRUE(trv_queue_empty(&trv_posted_events));

    n1->available = 0;
    n2->available = 7;

    trv_post_event(now, &trv_posted_events);
    trv_post_event(n1, &trv_posted_next_events);
    trv_post_event(n2, &trv_posted_next_events);

    trv_event_move_posted_next(NULL);

    EXPECT_TRUE(trv_queue_empty(&trv_posted_next_events));
    EXPECT_TRUE(n1->ready && n2->ready);
    EXPECT_EQ(n1->available, -1);
    EXPECT_EQ(n2->available, -1);
    EXPECT_FALSE(now->ready);

    trv_event_process_posted(NULL, &trv_posted_events);
    EXPECT_EQ(ran_, (std::vector<std::string>{"now", "n1", "n2"}));

    /* the next-step queue works again after the move */
    trv_post_event(n1, &trv_posted_next_events);
    trv_event_move_posted_next(NULL);
    trv_event_process_posted(NULL, &trv_posted_events);
    EXPECT_EQ(ran_, (std::vector<std::string>{"now", "n1", "n2", "n1"}));
}

TEST_F(PostedTest, NextStepUnderCompletionPortsLeavesTheOperationBitsAlone)
{
    /* a read with its zero-byte receive outstanding, a write without */
    trv_event_t *reading = event("reading");
    trv_event_t *writing = event("writing");
    reading->ready = 0;
    reading->active = 1;
    writing->ready = 1;
    writing->available = 5;

    trv_uint_t flags = trv_event_flags;
    trv_event_flags = TRV_USE_IOCP_EVENT;

    trv_post_event(reading, &trv_posted_next_events);
    trv_post_event(writing, &trv_posted_next_events);
    trv_event_move_posted_next(NULL);

    trv_event_flags = flags;

    /* a forced "ready" would let the handler post a second receive */
    EXPECT_FALSE(reading->ready);
    EXPECT_TRUE(writing->ready);
    EXPECT_EQ(writing->available, 5);

    trv_event_process_posted(NULL, &trv_posted_events);
    EXPECT_EQ(ran_, (std::vector<std::string>{"reading", "writing"}));
}

} // namespace
