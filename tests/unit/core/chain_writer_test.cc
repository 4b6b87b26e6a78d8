/*
 * Drives the chain writer in two settings: with a stub in place of send_chain, where the number of
 * calls and the answer are under control, and over a real socket pair, where short writes happen
 * by themselves. A Writer holds the context that carries unsent links from one call to the next,
 * together with the memory behind them. The socket tests rest on one sum: bytes still pending plus
 * bytes counted as sent equal all bytes handed in. No event loop runs, so the tests set the write
 * event ready and take it off the posted queue themselves.
 */
#include "os/io_test_util.h"

#include <vector>

/*
 * The chain writer: it hands its pending links to the connection's
 * send_chain, keeps exactly what was not sent and says whether to wait.
 */

namespace {

// The seed shifts the letters, so neighbouring pieces differ and a swapped or repeated piece shows
// up when the received text is compared. As 5 and 26 share no factor, the text repeats only after
// 26 bytes.
std::string
pattern(size_t n, size_t seed = 0)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++) {
        s[i] = (char) ('A' + (i * 5 + seed) % 26);
    }
    return s;
}

// Must stay where it was built: ctx.last points into the object itself while nothing is pending,
// and a copy would still point into the old one.
struct Writer {
    trv_pool_t *pool;
    trv_chain_writer_ctx_t ctx{};
    std::vector<std::string> store;
    std::vector<trv_buf_t *> bufs;

    Writer(trv_connection_t *c, trv_log_t *log, trv_off_t limit = 0)
    {
        pool = trv_create_pool(4096, log);
        ctx.out = nullptr;
        ctx.last = &ctx.out;
        ctx.connection = c;
        ctx.pool = pool;
        ctx.limit = limit;
    }

    ~Writer()
    {
        // Frees the buffers and links, while the bytes belong to store and go with it.
        trv_destroy_pool(pool);
    }

    /* a chain of memory buffers over the pieces (links of the caller) */
    trv_chain_t *chain(const std::vector<std::string> &pieces)
    {
        trv_chain_t *head = nullptr, **last = &head;

        for (const auto &p : pieces) {
            // All pieces are stored before a pointer to any is taken, since growing the vector can
            // move short strings whose characters lie inside the string object. For the same
            // reason a short piece has to be sent before chain is called again.
            store.push_back(p);
        }

        for (size_t i = store.size() - pieces.size(); i < store.size(); i++) {
            trv_buf_t *b = trv_calloc_buf(pool);
            trv_chain_t *cl = trv_alloc_chain_link(pool);
            b->start = b->pos = (u_char *) store[i].data();
            b->end = b->last = b->pos + store[i].size();
            b->memory = 1;
            bufs.push_back(b);
            cl->buf = b;
            cl->next = nullptr;
            *last = cl;
            last = &cl->next;
        }

        return head;
    }

    // Counts bytes rather than links, since a partly sent buffer stays in the chain with its
    // position advanced.
    size_t pending()
    {
        size_t n = 0;
        for (trv_chain_t *cl = ctx.out; cl; cl = cl->next) {
            n += trv_buf_size(cl->buf);
        }
        return n;
    }
};

/* a send_chain that counts its calls and answers what it is told */
int stub_calls;
// Only TRV_CHAIN_ERROR makes a difference to the stub; with null it consumes everything.
trv_chain_t *stub_result;

trv_chain_t *
stub_send_chain(trv_connection_t *c, trv_chain_t *in, trv_off_t limit)
{
    (void) c;
    (void) limit;
    stub_calls++;

    if (stub_result == TRV_CHAIN_ERROR) {
        return TRV_CHAIN_ERROR;
    }

    for (trv_chain_t *cl = in; cl; cl = cl->next) {
        // Marks the buffer as sent, which is what a complete write would leave behind. The
        // connection's own sent counter is not touched.
        cl->buf->pos = cl->buf->last;
    }

    return nullptr;
}

TEST(ChainWriter, NothingToSend)
{
    // No real socket is needed, as the stub never uses it.
    BareConnection bc(INVALID_SOCKET);
    Writer w(&bc.c, &bc.log.log);

    bc.c.send_chain = stub_send_chain;
    stub_calls = 0;
    stub_result = nullptr;

    EXPECT_EQ(trv_chain_writer(&w.ctx, nullptr), TRV_OK);
    EXPECT_EQ(stub_calls, 0);

    /* something buffered below (TLS, say) is flushed and waited for */
    bc.c.buffered = 1;
    // The stub reports that everything went out, yet the answer is TRV_AGAIN because the
    // connection still counts as buffered.
    EXPECT_EQ(trv_chain_writer(&w.ctx, nullptr), TRV_AGAIN);
    EXPECT_EQ(stub_calls, 1);
}

TEST(ChainWriter, BadBuffers)
{
    BareConnection bc(INVALID_SOCKET);
    Writer w(&bc.c, &bc.log.log);
    u_char mem[8];

    bc.c.send_chain = stub_send_chain;
    stub_calls = 0;
    stub_result = nullptr;

    /* a zero-size buffer is reported and dropped; the rest goes */
    trv_chain_t *in = w.chain({"", "data"});
    // The helper sets only the memory flag. This one is added so that the logged flags have a
    // value other than zero to show.
    in->buf->temporary = 1;

    EXPECT_EQ(trv_chain_writer(&w.ctx, in), TRV_OK);
    EXPECT_EQ(stub_calls, 1);
    EXPECT_TRUE(bc.log.contains("[alert]"));
    EXPECT_TRUE(bc.log.contains("zero size buf in chain writer t:1 r:0 f:0"));
    EXPECT_EQ(w.ctx.out, nullptr);
    // The tail pointer has to return to the head field along with it. Otherwise the next input
    // would be hung on a link that is no longer in the chain.
    EXPECT_EQ(w.ctx.last, &w.ctx.out);

    /* a negative one ends the call */
    trv_chain_t *neg = w.chain({"x"});
    // The size becomes 0 - 4 = -4. Both pointers lie in one array, so the subtraction itself is
    // valid.
    neg->buf->pos = mem + 4;
    neg->buf->last = mem;

    EXPECT_EQ(trv_chain_writer(&w.ctx, neg), TRV_ERROR);
    EXPECT_TRUE(bc.log.contains("negative size buf in chain writer"));

    /* a send error is an error */
    Writer w2(&bc.c, &bc.log.log);
    // A second writer is used because the first one's call ended in an error.
    stub_result = TRV_CHAIN_ERROR;
    EXPECT_EQ(trv_chain_writer(&w2.ctx, w2.chain({"abc"})), TRV_ERROR);
    // The stub's answer is a global and would otherwise carry over into later tests.
    stub_result = nullptr;
}

TEST(ChainWriter, SmallSendBufferKeepsExactlyTheRest)
{
    // The pieces add up to 32 * 32768 = 1048576 bytes against small socket buffers, so the first
    // call cannot finish.
    SocketPair sp(4096, 4096);
    BareConnection bc(sp.ours);
    Writer w(&bc.c, &bc.log.log);
    std::vector<std::string> pieces;
    std::string all;

    for (int i = 0; i < 32; i++) {
        pieces.push_back(pattern(32768, i));
        all += pieces.back();
    }

    trv_chain_t *in = w.chain(pieces);

    ASSERT_EQ(trv_chain_writer(&w.ctx, in), TRV_AGAIN);
    ASSERT_GT(bc.c.sent, 0);
    ASSERT_LT((size_t) bc.c.sent, all.size());

    /* nothing lost, nothing counted twice */
    EXPECT_EQ(w.pending() + (size_t) bc.c.sent, all.size());
    // The socket is full, so the writer must wait for a real write event: neither ready nor queued
    // to run at once.
    EXPECT_FALSE(bc.wev.ready);
    EXPECT_FALSE(bc.wev.posted);

    /* the links kept are the writer's own, so the caller's may go */
    for (trv_chain_t *cl = in; cl; cl = cl->next) {
        for (trv_chain_t *out = w.ctx.out; out; out = out->next) {
            EXPECT_NE(cl, out);
        }
    }

    std::string got = sp.peer_drain(bc.c.sent);
    EXPECT_EQ(got, all.substr(0, got.size()));

    trv_int_t rc = TRV_AGAIN;
    for (int i = 0; i < 2000 && rc == TRV_AGAIN; i++) {
        // Stands in for the event loop, which would set this when the socket has room again.
        // Reading at the peer below is what makes that room, and the 2000 turns keep a stalled
        // transfer from looping for ever.
        bc.wev.ready = 1;
        rc = trv_chain_writer(&w.ctx, nullptr);
        // Asks only for bytes sent but not yet read, so the peer does not wait for data that is
        // still in the writer.
        got += sp.peer_drain(bc.c.sent - got.size(), 200);
        EXPECT_EQ(w.pending() + (size_t) bc.c.sent, all.size());
    }

    EXPECT_EQ(rc, TRV_OK);
    EXPECT_EQ(w.ctx.out, nullptr);
    EXPECT_EQ(w.ctx.last, &w.ctx.out);
    got += sp.peer_drain(all.size() - got.size());
    EXPECT_EQ(got, all);
}

TEST(ChainWriter, LimitPostsTheWriteEventForTheNextStep)
{
    SocketPair sp;
    BareConnection bc(sp.ours);
    Writer w(&bc.c, &bc.log.log, 1000);

    ASSERT_EQ(trv_chain_writer(&w.ctx, w.chain({pattern(1500), pattern(1500)})),
              TRV_AGAIN);
    // With a limit of 1000 the 3000 bytes need several calls. After the first, 2000 are pending;
    // "tail" makes that 2004, and two more calls leave 1004 and then 4.
    EXPECT_EQ(bc.c.sent, 1000);
    EXPECT_EQ(w.pending(), 2000u);
    EXPECT_TRUE(bc.wev.ready);
    // It was the limit that stopped the writer and not the socket, so no write event may come. The
    // writer queues the event itself to get called again.
    EXPECT_TRUE(bc.wev.posted);
    // Nothing here runs the queue, and the event is part of a local object, so it has to be taken
    // off before the next step and before the test ends.
    trv_delete_posted_event(&bc.wev);

    /* more input joins the end of what is pending */
    ASSERT_EQ(trv_chain_writer(&w.ctx, w.chain({"tail"})), TRV_AGAIN);
    EXPECT_EQ(bc.c.sent, 2000);
    trv_delete_posted_event(&bc.wev);

    ASSERT_EQ(trv_chain_writer(&w.ctx, nullptr), TRV_AGAIN);
    EXPECT_EQ(bc.c.sent, 3000);
    EXPECT_EQ(w.pending(), 4u);
    trv_delete_posted_event(&bc.wev);

    ASSERT_EQ(trv_chain_writer(&w.ctx, nullptr), TRV_OK);
    EXPECT_EQ(bc.c.sent, 3004);
    EXPECT_FALSE(bc.wev.posted);

    std::string got = sp.peer_drain(3004);
    EXPECT_EQ(got.size(), 3004u);
    EXPECT_EQ(got.substr(3000), "tail");
}

} // namespace
