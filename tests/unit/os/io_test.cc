/*
 * Calls the socket receive and send functions directly over loopback sockets and compares each
 * result with the event bits, the byte counters and the captured log. The first half runs without
 * an event method, so a test sets ready by hand where a real loop would report readiness. The
 * second half adds a completion port: a call that would block posts an overlapped operation, the
 * test takes its completion off the port and marks the event, and the next call collects the
 * outcome. Small socket buffers force partial sends, and draining the peer shows that no byte was
 * lost, repeated or reordered.
 */
#include "os/io_test_util.h"

#include <vector>

/*
 * Socket I/O under the readiness methods' set (trv_os_io), driven over
 * loopback socket pairs: the results and the events' bits must say what the
 * socket said.
 */

namespace {

// Owns the text, the buffers and the links together. The vectors get their size once and must not
// grow afterwards, since bufs point into store and links point into bufs; a copy of the struct
// would still point into the original.
struct Bufs {
    std::vector<std::string> store;
    std::vector<trv_buf_t> bufs;
    std::vector<trv_chain_t> links;

    /* one memory buffer per piece; the links chain them in order */
    explicit Bufs(const std::vector<std::string> &pieces)
        : store(pieces), bufs(pieces.size()), links(pieces.size())
    {
        for (size_t i = 0; i < pieces.size(); i++) {
            // The whole piece counts as unsent data, pos to last, with no free space after it. An
            // empty piece gives pos == last.
            trv_buf_t *b = &bufs[i];
            b->start = b->pos = (u_char *) store[i].data();
            b->end = b->last = b->pos + store[i].size();
            b->temporary = 1;
            links[i].buf = b;
            links[i].next = i + 1 < pieces.size() ? &links[i + 1] : nullptr;
        }
    }

    // Needs at least one piece, because links[0] does not exist for an empty list.
    trv_chain_t *head()
    {
        return &links[0];
    }
};

// Letters that step by 7 through the alphabet: seed 0 starts "ahovc", seed 1 starts "bipwd". As 7
// and 26 share no factor, the text repeats only after 26 bytes, so shifted or swapped pieces show
// up in a comparison. Seeds 26 apart give the same text.
std::string
pattern(size_t n, size_t seed = 0)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++) {
        s[i] = (char) ('a' + (i * 7 + seed) % 26);
    }
    return s;
}

TEST(WsaRecv, WouldBlockClearsReady)
{
    SocketPair sp;
    BareConnection bc(sp.ours);
    u_char buf[16];

    // The peer sent nothing. BareConnection starts with ready set, so the cleared bit below comes
    // from this call, and the empty log shows that would-block is not reported as a failure.
    EXPECT_EQ(trv_wsarecv(&bc.c, buf, sizeof(buf)), TRV_AGAIN);
    EXPECT_FALSE(bc.rev.ready);
    EXPECT_FALSE(bc.rev.eof);
    EXPECT_FALSE(bc.rev.error);
    EXPECT_TRUE(bc.log.lines.empty());
}

TEST(WsaRecv, ExactReadAsksHowMuchIsLeft)
{
    SocketPair sp;
    BareConnection bc(sp.ours);
    u_char buf[64];

    // peer_send returns once our side is readable, so the non-blocking read cannot run ahead of
    // the data. The event starts with available at -1, the unknown amount.
    sp.peer_send("0123456789");

    /* a full read with an unknown amount learns the rest and stays ready */
    ASSERT_EQ(trv_wsarecv(&bc.c, buf, 4), 4);
    EXPECT_EQ(std::string((char *) buf, 4), "0123");
    EXPECT_TRUE(bc.rev.ready);
    // 10 bytes sent less the 4 read.
    EXPECT_EQ(bc.rev.available, 6);

    /* the known amount is used up by a short read */
    ASSERT_EQ(trv_wsarecv(&bc.c, buf, sizeof(buf)), 6);
    EXPECT_EQ(std::string((char *) buf, 6), "456789");
    EXPECT_EQ(bc.rev.available, 0);
    EXPECT_FALSE(bc.rev.ready);
}

TEST(WsaRecv, MoreThanAvailableArrived)
{
    SocketPair sp;
    BareConnection bc(sp.ours);
    u_char buf[256];

    sp.peer_send(pattern(150));
    // The event's count is out of date: it says 100 while 150 bytes are waiting. The read must
    // return all 150 and end with available at 0, not at 100 - 150 = -50.
    bc.rev.available = 100;

    ASSERT_EQ(trv_wsarecv(&bc.c, buf, sizeof(buf)), 150);
    EXPECT_EQ(bc.rev.available, 0);
    EXPECT_FALSE(bc.rev.ready);
}

TEST(WsaRecv, EndOfStream)
{
    SocketPair sp;
    BareConnection bc(sp.ours);
    u_char buf[16];

    closesocket(sp.peer);
    // Marks the socket as closed, so that the pair's destructor does not close the handle a second
    // time.
    sp.peer = INVALID_SOCKET;
    // The end of the stream has to arrive first; without the wait the read could answer TRV_AGAIN.
    ASSERT_TRUE(io_wait(sp.ours, false, 2000));

    EXPECT_EQ(trv_wsarecv(&bc.c, buf, sizeof(buf)), 0);
    EXPECT_TRUE(bc.rev.eof);
    EXPECT_FALSE(bc.rev.ready);
    EXPECT_FALSE(bc.rev.error);
}

/* a reset is classified by the connection's log_error */
TEST(WsaRecv, ResetFollowsLogError)
{
    // One row per log_error setting, with the same reset each time. The ignoring setting turns the
    // reset into a quiet end of stream (0 and eof); the other two return an error and differ in
    // the log level.
    struct Case {
        trv_uint_t log_error;
        ssize_t result;
        bool error;
        const char *level; /* nullptr: nothing logged */
    } cases[] = {
        {TRV_ERROR_IGNORE_ECONNRESET, 0, false, nullptr},
        {TRV_ERROR_INFO, TRV_ERROR, true, "[info]"},
        {TRV_ERROR_ERR, TRV_ERROR, true, "[error]"},
    };

    for (const Case &t : cases) {
        SCOPED_TRACE(t.log_error);
        SocketPair sp;
        BareConnection bc(sp.ours);
        u_char buf[16];

        // Replaces the TRV_ERROR_ERR that BareConnection sets, and must come before the read that
        // classifies the reset.
        bc.c.log_error = t.log_error;
        sp.peer_reset();

        EXPECT_EQ(trv_wsarecv(&bc.c, buf, sizeof(buf)), t.result);
        EXPECT_EQ(bc.rev.error, t.error);
        EXPECT_FALSE(bc.rev.ready);

        if (t.level == nullptr) {
            EXPECT_TRUE(bc.log.lines.empty());
            EXPECT_TRUE(bc.rev.eof);
        } else {
            // Exactly one line, so a reset is not logged twice on its way out. ASSERT stops here
            // if the count is wrong.
            ASSERT_EQ(bc.log.lines.size(), 1u);
            EXPECT_TRUE(bc.log.contains(t.level));
            EXPECT_TRUE(bc.log.contains("WSARecv() failed (10054: "));
        }
    }
}

TEST(WsaRecvChain, FillsFreeSpaceInOrderWithinLimit)
{
    SocketPair sp;
    BareConnection bc(sp.ours);
    std::string data = pattern(40);
    u_char block[16], other[32];
    trv_buf_t b[3]{};
    trv_chain_t cl[3];

    /* two buffers over one block (adjacent) and a separate one */
    b[0].start = b[0].pos = b[0].last = block;
    b[0].end = block + 8;
    b[1].start = b[1].pos = b[1].last = block + 8;
    b[1].end = block + 16;
    b[2].start = b[2].pos = b[2].last = other;
    b[2].end = other + sizeof(other);
    for (int i = 0; i < 3; i++) {
        b[i].temporary = 1;
        cl[i].buf = &b[i];
        cl[i].next = i < 2 ? &cl[i + 1] : nullptr;
    }

    sp.peer_send(data);

    /* the limit cuts the last piece: 16 + 4 */
    ASSERT_EQ(trv_wsarecv_chain(&bc.c, cl, 20), 20);
    EXPECT_EQ(std::string((char *) block, 16), data.substr(0, 16));
    EXPECT_EQ(std::string((char *) other, 4), data.substr(16, 4));
    // The limit ended this read, not an empty socket: 20 of the 40 bytes still wait, so the event
    // stays ready.
    EXPECT_TRUE(bc.rev.ready);
    EXPECT_EQ(bc.rev.available, 20);

    /* the caller advances last; the rest goes after it */
    b[0].last = b[0].end;
    b[1].last = b[1].end;
    b[2].last = other + 4;

    ASSERT_EQ(trv_wsarecv_chain(&bc.c, cl, 0), 20);
    EXPECT_EQ(std::string((char *) other + 4, 20), data.substr(20));
    EXPECT_EQ(bc.rev.available, 0);
    EXPECT_FALSE(bc.rev.ready);

    // The short read cleared ready. Setting it again stands for a readiness report with nothing
    // behind it, which must end in TRV_AGAIN.
    bc.rev.ready = 1;
    EXPECT_EQ(trv_wsarecv_chain(&bc.c, cl, 0), TRV_AGAIN);
    EXPECT_FALSE(bc.rev.ready);
}

TEST(WsaRecvChain, ResetIsAnErrorWhateverLogError)
{
    SocketPair sp;
    BareConnection bc(sp.ours);
    u_char block[16];
    trv_buf_t b{};
    trv_chain_t cl{&b, nullptr};

    b.start = b.pos = b.last = block;
    b.end = block + sizeof(block);
    b.temporary = 1;

    // The setting that makes trv_wsarecv answer 0 with eof; the chain version still has to return
    // TRV_ERROR.
    bc.c.log_error = TRV_ERROR_IGNORE_ECONNRESET;
    sp.peer_reset();

    EXPECT_EQ(trv_wsarecv_chain(&bc.c, &cl, 0), TRV_ERROR);
    EXPECT_TRUE(bc.rev.error);
    EXPECT_FALSE(bc.rev.ready);
}

TEST(WsaSend, NotReadyAndWouldBlock)
{
    // 1 MiB against 4096-byte buffers and a peer that does not read: the data cannot go in one
    // send, so both the short send and the full buffer come up.
    SocketPair sp(4096, 4096);
    BareConnection bc(sp.ours);
    std::string data = pattern(1 << 20);
    ssize_t n;
    size_t total = 0;

    // With ready clear the call must give up at once, although the socket could take data; sent
    // staying at 0 shows that nothing went out.
    bc.wev.ready = 0;
    EXPECT_EQ(trv_wsasend(&bc.c, (u_char *) data.data(), data.size()),
              TRV_AGAIN);
    EXPECT_EQ(bc.c.sent, 0);

    /* a short send clears ready; a full buffer answers AGAIN */
    bc.wev.ready = 1;
    n = trv_wsasend(&bc.c, (u_char *) data.data(), data.size());
    ASSERT_GT(n, 0);
    ASSERT_LT((size_t) n, data.size());
    EXPECT_FALSE(bc.wev.ready);
    total += n;

    // Each short send clears ready, so it is set again before every try. The peer reads nothing,
    // so the buffers fill up and a try gets TRV_AGAIN; the bound of 100 keeps a failure from
    // hanging the test.
    for (int i = 0; i < 100 && n > 0; i++) {
        bc.wev.ready = 1;
        n = trv_wsasend(&bc.c, (u_char *) data.data() + total,
                        data.size() - total);
        if (n > 0) {
            total += n;
        }
    }

    EXPECT_EQ(n, TRV_AGAIN);
    EXPECT_FALSE(bc.wev.ready);
    // The connection's own counter must agree with the sum of the results, and the peer must get
    // just that prefix of the data.
    EXPECT_EQ((size_t) bc.c.sent, total);
    EXPECT_EQ(sp.peer_drain(total), data.substr(0, total));
}

TEST(WsaSend, ErrorAfterReset)
{
    SocketPair sp;
    BareConnection bc(sp.ours);
    std::string data = pattern(1000);
    ssize_t n = 0;

    sp.peer_reset();

    // Does not rely on the first send reporting the reset; one of ten tries must.
    for (int i = 0; i < 10; i++) {
        n = trv_wsasend(&bc.c, (u_char *) data.data(), data.size());
        if (n == TRV_ERROR) {
            break;
        }
    }

    EXPECT_EQ(n, TRV_ERROR);
    EXPECT_TRUE(bc.wev.error);
    EXPECT_TRUE(bc.log.contains("WSASend() failed (10054: "));
}

TEST(WsaSendChain, NotReadyLeavesChainUntouched)
{
    // There is no real socket here. A call that reached it would fail and leave a log line, so the
    // empty log proves that ready is checked first.
    BareConnection bc(INVALID_SOCKET);
    Bufs in({"abc", "def"});

    bc.wev.ready = 0;
    EXPECT_EQ(trv_wsasend_chain(&bc.c, in.head(), 0), in.head());
    EXPECT_EQ(in.bufs[0].pos, (u_char *) in.store[0].data());
    EXPECT_TRUE(bc.log.lines.empty());
}

TEST(WsaSendChain, LimitCutsTheSecondBuffer)
{
    SocketPair sp;
    BareConnection bc(sp.ours);
    Bufs in({pattern(800, 1), pattern(800, 2)});

    // 1000 bytes are the whole first buffer and 200 of the second, which keeps 800 - 200 = 600.
    trv_chain_t *rest = trv_wsasend_chain(&bc.c, in.head(), 1000);

    ASSERT_EQ(rest, &in.links[1]);
    EXPECT_EQ(in.bufs[0].pos, in.bufs[0].last);
    EXPECT_EQ(in.bufs[1].last - in.bufs[1].pos, 600);
    EXPECT_EQ(bc.c.sent, 1000);
    // The limit stopped the send, not the socket, so the event may go on writing.
    EXPECT_TRUE(bc.wev.ready);
    EXPECT_EQ(sp.peer_drain(1000), in.store[0] + in.store[1].substr(0, 200));
}

TEST(WsaSendChain, ManyBuffersGoInRoundsAndAdjacentOnesMerge)
{
    SocketPair sp;
    BareConnection bc(sp.ours);
    std::vector<std::string> pieces;
    std::string all;

    for (int i = 0; i < 100; i++) {
        pieces.push_back(pattern(10, i));
        all += pieces.back();
    }

    /* 100 separate buffers, then the same bytes as 100 adjacent ones */
    Bufs in(pieces);
    ASSERT_EQ(trv_wsasend_chain(&bc.c, in.head(), 0), nullptr);
    EXPECT_EQ(bc.c.sent, 1000);

    std::vector<trv_buf_t> adj(100);
    std::vector<trv_chain_t> links(100);
    for (int i = 0; i < 100; i++) {
        // Points straight into all, which must not change or move until the send is done.
        adj[i].start = adj[i].pos = (u_char *) all.data() + i * 10;
        adj[i].end = adj[i].last = adj[i].pos + 10;
        adj[i].memory = 1;
        links[i].buf = &adj[i];
        links[i].next = i < 99 ? &links[i + 1] : nullptr;
    }

    /* one WSABUF: a one-buffer limit would otherwise stop at 64 */
    trv_uint_t saved = trv_max_wsabufs;
    trv_max_wsabufs = 1;
    EXPECT_EQ(trv_wsasend_chain(&bc.c, &links[0], 0), nullptr);
    trv_max_wsabufs = saved;

    // sent runs on over both chains: 1000 + 1000.
    EXPECT_EQ(bc.c.sent, 2000);
    EXPECT_EQ(sp.peer_drain(2000), all + all);
}

TEST(WsaSendChain, SmallSendBufferAccountsExactly)
{
    SocketPair sp(4096, 4096);
    BareConnection bc(sp.ours);
    std::vector<std::string> pieces;
    std::string all;

    // 64 pieces of 16384 bytes make 1 MiB, far more than the small buffers should take in one
    // call.
    for (int i = 0; i < 64; i++) {
        pieces.push_back(pattern(16384, i));
        all += pieces.back();
    }

    Bufs in(pieces);
    trv_chain_t *rest = trv_wsasend_chain(&bc.c, in.head(), 0);

    ASSERT_NE(rest, nullptr);
    ASSERT_NE(rest, TRV_CHAIN_ERROR);
    EXPECT_FALSE(bc.wev.ready);

    /* what the buffers lost is what was sent, and rest is the first left */
    off_t consumed = 0;
    bool seen_rest = false;
    // Walks the chain in order: buffers before rest must be used up, rest itself must have bytes
    // left, and those after it must be untouched. The sum of the pos moves is compared with sent.
    for (size_t i = 0; i < in.bufs.size(); i++) {
        consumed += in.bufs[i].pos - (u_char *) in.store[i].data();
        if (&in.links[i] == rest) {
            seen_rest = true;
            EXPECT_LT(in.bufs[i].pos, in.bufs[i].last);
        } else if (!seen_rest) {
            EXPECT_EQ(in.bufs[i].pos, in.bufs[i].last);
        } else {
            EXPECT_EQ(in.bufs[i].pos, (u_char *) in.store[i].data());
        }
    }
    EXPECT_TRUE(seen_rest);
    EXPECT_EQ(consumed, bc.c.sent);
    EXPECT_GT(bc.c.sent, 0);

    std::string got = sp.peer_drain(bc.c.sent);
    EXPECT_EQ(got, all.substr(0, bc.c.sent));

    /* after draining, further calls finish the chain in order */
    for (int i = 0; i < 1000 && rest; i++) {
        // No event method runs here, so the drain below makes room and this line reports it.
        bc.wev.ready = 1;
        rest = trv_wsasend_chain(&bc.c, rest, 0);
        ASSERT_NE(rest, TRV_CHAIN_ERROR);
        // Asks just for the bytes sent but not yet collected. If the call sent nothing, that is 0
        // and the drain returns at once.
        got += sp.peer_drain(bc.c.sent - got.size(), 200);
    }
    EXPECT_EQ(rest, nullptr);
    got += sp.peer_drain(all.size() - got.size());
    EXPECT_EQ(got, all);
}

TEST(WsaSendChain, Failures)
{
    /* a reset peer */
    {
        SocketPair sp;
        BareConnection bc(sp.ours);
        sp.peer_reset();
        trv_chain_t *rc = nullptr;

        for (int i = 0; i < 10; i++) {
            // A new chain for each try, because an accepted send moves pos and would leave the
            // next try with less or nothing to send.
            Bufs in({pattern(1000)});
            bc.wev.ready = 1;
            rc = trv_wsasend_chain(&bc.c, in.head(), 0);
            if (rc == TRV_CHAIN_ERROR) {
                break;
            }
        }

        EXPECT_EQ(rc, TRV_CHAIN_ERROR);
        EXPECT_TRUE(bc.wev.error);
        EXPECT_TRUE(bc.log.contains("WSASend() failed (10054: "));
    }

    /* file data cannot go through WSASend: no endless loop, an error */
    {
        SocketPair sp;
        BareConnection bc(sp.ours);
        trv_buf_t b{};
        trv_chain_t cl{&b, nullptr};

        // 100 bytes in a file and no memory flag, so there is no address to put in a WSABUF.
        b.in_file = 1;
        b.file_pos = 0;
        b.file_last = 100;

        EXPECT_EQ(trv_wsasend_chain(&bc.c, &cl, 0), TRV_CHAIN_ERROR);
        EXPECT_TRUE(bc.log.contains("[alert]"));
        EXPECT_EQ(bc.c.sent, 0);
    }

    /* only flags and empty buffers: nothing to send, no endless loop */
    {
        SocketPair sp;
        BareConnection bc(sp.ours);
        trv_buf_t b[2]{};
        trv_chain_t cl[2]{{&b[0], &cl[1]}, {&b[1], nullptr}};
        u_char mem[1];

        // A memory buffer of zero length, followed by one that carries just the last_buf flag.
        b[0].temporary = 1;
        b[0].start = b[0].pos = b[0].last = b[0].end = mem;
        b[1].last_buf = 1;

        // The head comes back, not nullptr: the chain is left to the caller as it was.
        EXPECT_EQ(trv_wsasend_chain(&bc.c, cl, 0), cl);
        EXPECT_EQ(bc.c.sent, 0);
    }
}

/*
 * Completion ports: the socket is associated with a port and the tests do
 * what the method does with a completion (complete, ready, available).
 */
struct IocpPair {
    // Must stay before bc, whose initializer reads sp.ours; members are built in the order of
    // declaration.
    SocketPair sp;
    HANDLE port;
    BareConnection bc;

    explicit IocpPair(int sndbuf = 0, int rcvbuf = 0)
        : sp(sndbuf, rcvbuf), bc(sp.ours, trv_iocp_io)
    {
        port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, NULL, 0, 0);
        EXPECT_NE(port, (HANDLE) NULL);
        // Given an existing port, the call ties the socket to it and returns that same port.
        EXPECT_EQ(
            CreateIoCompletionPort((HANDLE) sp.ours, port, TRV_IOCP_IO, 0),
            port);
        // The way back from a completion to its event: complete() gets an OVERLAPPED pointer and
        // follows event from there.
        bc.rev.ovlp.event = &bc.rev;
        bc.wev.ovlp.event = &bc.wev;
    }

    ~IocpPair()
    {
        // The order matters. Closing the socket aborts posted operations, their completions are
        // then taken off the port, and the port is closed last. The OVERLAPPED structures live in
        // bc's events, so this has to be over before bc is destroyed.
        closesocket(sp.ours);
        sp.ours = INVALID_SOCKET;
        drain_aborted();
        CloseHandle(port);
    }

    /* one completion, delivered as the completion-port method does */
    trv_event_t *complete(int ms = 2000)
    {
        DWORD bytes = 0;
        ULONG_PTR key = 0;
        LPOVERLAPPED ovlp = nullptr;
        BOOL ok = GetQueuedCompletionStatus(port, &bytes, &key, &ovlp, ms);

        // No OVERLAPPED means that nothing was dequeued within ms. A failed operation also makes
        // ok false but does give an OVERLAPPED, so ok alone cannot tell the two apart.
        if (ovlp == nullptr) {
            return nullptr;
        }

        // Works only with the OVERLAPPED at the very start of trv_event_ovlp_t.
        trv_event_ovlp_t *eo = (trv_event_ovlp_t *) ovlp;
        if (!ok) {
            // Kept with the operation, so that the next I/O call on the event can report the
            // failure.
            eo->error = (int) GetLastError();
        }

        trv_event_t *ev = eo->event;
        ev->complete = 1;
        ev->ready = 1;
        ev->available = (int) bytes;
        return ev;
    }

    void drain_aborted()
    {
        DWORD bytes;
        ULONG_PTR key;
        LPOVERLAPPED ovlp;
        // An aborted operation returns FALSE with ovlp set, so the loop goes on until a call fails
        // and leaves ovlp null. The zero timeout takes what is queued without waiting.
        while (GetQueuedCompletionStatus(port, &bytes, &key, &ovlp, 0) ||
               ovlp != nullptr) {
        }
    }
};

TEST(IocpRecv, ZeroByteReceiveThenPlainRead)
{
    IocpPair ip;
    BareConnection &bc = ip.bc;
    u_char buf[64];

    /* nothing there: a zero-byte receive is posted, no buffer handed over */
    EXPECT_EQ(trv_overlapped_wsarecv(&bc.c, buf, sizeof(buf)), TRV_AGAIN);
    EXPECT_FALSE(bc.rev.ready);
    EXPECT_TRUE(bc.rev.active);

    // A receive is already outstanding. The second call must not post another; it logs the fact
    // and answers TRV_AGAIN.
    EXPECT_EQ(trv_overlapped_wsarecv(&bc.c, buf, sizeof(buf)), TRV_AGAIN);
    EXPECT_TRUE(bc.log.contains("second wsa post"));
    // Drops the expected line, so that the check for an empty log at the end covers the rest of
    // the test.
    bc.log.lines.clear();

    // Filler that shows whether the completion touched the buffer: it must still be there once
    // "hello" has arrived.
    memset(buf, 'x', sizeof(buf));
    ::send(ip.sp.peer, "hello", 5, 0);
    ASSERT_EQ(ip.complete(), &bc.rev);
    // The count of a zero-byte receive, not of the waiting data: 5 bytes are there, yet the
    // completion moved none.
    EXPECT_EQ(bc.rev.available, 0);
    EXPECT_EQ(buf[0], 'x');

    /* the data is read into the buffer of the call that collects it */
    ASSERT_EQ(trv_overlapped_wsarecv(&bc.c, buf, 3), 3);
    EXPECT_EQ(std::string((char *) buf, 3), "hel");
    EXPECT_TRUE(bc.rev.ready);
    ASSERT_EQ(trv_overlapped_wsarecv(&bc.c, buf, sizeof(buf)), 2);
    EXPECT_EQ(std::string((char *) buf, 2), "lo");

    EXPECT_EQ(trv_overlapped_wsarecv(&bc.c, buf, sizeof(buf)), TRV_AGAIN);
    EXPECT_FALSE(bc.rev.ready);

    // Closing the peer completes the receive posted just above, and the read after it finds the
    // end.
    closesocket(ip.sp.peer);
    ip.sp.peer = INVALID_SOCKET;
    ASSERT_EQ(ip.complete(), &bc.rev);
    EXPECT_EQ(trv_overlapped_wsarecv(&bc.c, buf, sizeof(buf)), 0);
    EXPECT_TRUE(bc.rev.eof);
    EXPECT_FALSE(bc.rev.error);

    /*
     * The end leaves the event not ready, so that a caller reading while it
     * is stops; reading on still finds the end, and posts nothing.
     */
    EXPECT_FALSE(bc.rev.ready);
    EXPECT_EQ(trv_overlapped_wsarecv(&bc.c, buf, sizeof(buf)), 0);
    // No completion within 100 ms: the repeated read at the end posted nothing.
    EXPECT_EQ(ip.complete(100), nullptr);
    EXPECT_TRUE(bc.log.lines.empty());
}

/* A datagram receive error (the peer's port is closed) leaves the event as
 * it was: the next read finds nothing and posts its receive. */
TEST(IocpRecv, DatagramErrorThenReadPostsAReceive)
{
    // Binds to port 0, so the system picks a free port, then closes the socket. The number in sin
    // is now a port where nobody listens.
    SOCKET gone = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_NE(gone, INVALID_SOCKET);
    struct sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(gone, (struct sockaddr *) &sin, sizeof(sin)), 0);
    int len = sizeof(sin);
    ASSERT_EQ(getsockname(gone, (struct sockaddr *) &sin, &len), 0);
    closesocket(gone);

    SOCKET s = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_NE(s, INVALID_SOCKET);
    u_long nb = 1;
    ASSERT_EQ(ioctlsocket(s, FIONBIO, &nb), 0);
    // Connecting a datagram socket fixes its destination, which lets the plain send() below work
    // and ties the refusal to this socket.
    ASSERT_EQ(connect(s, (struct sockaddr *) &sin, sizeof(sin)), 0);

    HANDLE port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, NULL, 0, 0);
    ASSERT_NE(port, (HANDLE) NULL);
    ASSERT_EQ(CreateIoCompletionPort((HANDLE) s, port, TRV_IOCP_IO, 0), port);

    BareConnection bc(s, trv_iocp_io);
    bc.rev.ovlp.event = &bc.rev;
    u_char buf[64];

    ASSERT_EQ(send(s, "q", 1, 0), 1);

    /* the refusal comes back as the error of a read */
    trv_int_t n = TRV_AGAIN;
    // The refusal may take a while. After TRV_AGAIN the loop waits up to 20 ms for a completion,
    // ignores its result and sets the event up for another read, so that the error comes from a
    // read itself.
    for (int i = 0; i < 100 && n != TRV_ERROR; i++) {
        n = trv_udp_overlapped_wsarecv(&bc.c, buf, sizeof(buf));
        if (n == TRV_AGAIN) {
            DWORD bytes;
            ULONG_PTR key;
            LPOVERLAPPED ovlp = nullptr;
            (void) GetQueuedCompletionStatus(port, &bytes, &key, &ovlp, 20);
            bc.rev.ready = 1;
            bc.rev.complete = 0;
        }
    }
    ASSERT_EQ(n, TRV_ERROR);

    // Clears the traces of the expected error, so the checks below see just what the next read
    // does.
    bc.rev.error = 0;
    bc.log.lines.clear();
    EXPECT_EQ(trv_udp_overlapped_wsarecv(&bc.c, buf, sizeof(buf)), TRV_AGAIN);
    EXPECT_FALSE(bc.rev.ready);
    EXPECT_TRUE(bc.rev.active);
    // An active bit left over from the error would make this read log a second post instead of
    // posting its own receive.
    EXPECT_FALSE(bc.log.contains("second wsa post"));

    // As in IocpPair: close, empty the port, then close it, all before bc and its OVERLAPPED go
    // out of scope.
    closesocket(s);
    DWORD bytes;
    ULONG_PTR key;
    LPOVERLAPPED ovlp;
    while (GetQueuedCompletionStatus(port, &bytes, &key, &ovlp, 0) ||
           ovlp != nullptr) {
    }
    CloseHandle(port);
}

/* A read that emptied the socket: the next one posts the zero-byte receive
 * instead of reading, and data that came in between is not lost. */
TEST(IocpRecv, ReadAfterAShortReadWaitsForTheCompletion)
{
    IocpPair ip;
    BareConnection &bc = ip.bc;
    u_char buf[64];

    EXPECT_EQ(trv_overlapped_wsarecv(&bc.c, buf, sizeof(buf)), TRV_AGAIN);
    ::send(ip.sp.peer, "abc", 3, 0);
    ASSERT_EQ(ip.complete(), &bc.rev);
    ASSERT_EQ(trv_overlapped_wsarecv(&bc.c, buf, sizeof(buf)), 3);
    // Unlike trv_wsarecv, a short read (3 of 64) keeps ready set here; the next call is the one
    // that clears it and posts.
    EXPECT_TRUE(bc.rev.ready);

    ::send(ip.sp.peer, "def", 3, 0);
    // "def" has been sent, yet the call does not read it. The receive it posts completes because
    // of that data, and the read after the completion returns it.
    EXPECT_EQ(trv_overlapped_wsarecv(&bc.c, buf, sizeof(buf)), TRV_AGAIN);
    EXPECT_FALSE(bc.rev.ready);
    EXPECT_TRUE(bc.rev.active);

    ASSERT_EQ(ip.complete(), &bc.rev);
    ASSERT_EQ(trv_overlapped_wsarecv(&bc.c, buf, sizeof(buf)), 3);
    EXPECT_EQ(std::string((char *) buf, 3), "def");

    /* and with nothing in between, the completion waits for new data */
    EXPECT_EQ(trv_overlapped_wsarecv(&bc.c, buf, sizeof(buf)), TRV_AGAIN);
    // The socket is empty, so the posted receive must stay pending until "ghi" is sent.
    EXPECT_EQ(ip.complete(50), nullptr);
    ::send(ip.sp.peer, "ghi", 3, 0);
    ASSERT_EQ(ip.complete(), &bc.rev);
    ASSERT_EQ(trv_overlapped_wsarecv(&bc.c, buf, sizeof(buf)), 3);
    EXPECT_EQ(std::string((char *) buf, 3), "ghi");
    EXPECT_TRUE(bc.log.lines.empty());
}

TEST(IocpRecv, ChainAndErrors)
{
    IocpPair ip;
    BareConnection &bc = ip.bc;
    u_char block[32];
    trv_buf_t b{};
    trv_chain_t cl{&b, nullptr};

    b.start = b.pos = b.last = block;
    b.end = block + sizeof(block);
    b.temporary = 1;

    EXPECT_EQ(trv_iocp_wsarecv_chain(&bc.c, &cl, 0), TRV_AGAIN);
    ip.sp.peer_send("0123456789");
    ASSERT_EQ(ip.complete(), &bc.rev);
    // The limit of 4 applies although the buffer has 32 bytes free. last is not advanced, so the
    // next call writes at the start of block again and gets the other 6.
    EXPECT_EQ(trv_iocp_wsarecv_chain(&bc.c, &cl, 4), 4);
    EXPECT_EQ(std::string((char *) block, 4), "0123");
    EXPECT_EQ(trv_iocp_wsarecv_chain(&bc.c, &cl, 0), 6);

    /* a reset reported by the completion */
    EXPECT_EQ(trv_iocp_wsarecv_chain(&bc.c, &cl, 0), TRV_AGAIN);
    // The reset ends the posted receive, and complete() stores its error. The plain receive then
    // collects it, which shows that both receive functions share the event's state.
    ip.sp.peer_reset();
    ASSERT_EQ(ip.complete(), &bc.rev);
    EXPECT_EQ(trv_overlapped_wsarecv(&bc.c, block, sizeof(block)), TRV_ERROR);
    EXPECT_TRUE(bc.rev.error);
    EXPECT_TRUE(bc.log.contains("WSARecv() failed (10054: "));
}

TEST(IocpSendChain, SendsAtOnceAndWaitsForWritabilityWithoutCopying)
{
    IocpPair ip(4096, 4096);
    BareConnection &bc = ip.bc;
    std::vector<std::string> pieces;
    std::string all;

    // 64 pieces of 8192 bytes, 512 KiB in all, against 4096-byte buffers.
    for (int i = 0; i < 64; i++) {
        pieces.push_back(pattern(8192, i));
        all += pieces.back();
    }

    Bufs in(pieces);

    /* what the socket takes goes at once; the rest stays with the caller */
    trv_chain_t *rest = trv_overlapped_wsasend_chain(&bc.c, in.head(), 0);
    ASSERT_NE(rest, nullptr);
    ASSERT_NE(rest, TRV_CHAIN_ERROR);
    EXPECT_GT(bc.c.sent, 0);
    EXPECT_LT((size_t) bc.c.sent, all.size());
    EXPECT_FALSE(bc.wev.ready);
    // Still waiting: the call posted an operation whose completion will tell when to write again.
    EXPECT_TRUE(bc.wev.active);

    /* not ready: no call, nothing sent */
    trv_off_t sent = bc.c.sent;
    EXPECT_EQ(trv_overlapped_wsasend_chain(&bc.c, rest, 0), rest);
    EXPECT_EQ(bc.c.sent, sent);

    /* while the peer reads nothing, the wait ends (at most) once the socket
     * took what was in flight; then it stays quiet */
    int early = 0;
    // Ends when 100 ms pass without a completion. Reaching 100 rounds would mean that the wait
    // completes again and again with no room made, a busy loop in a real server.
    while (early < 100 && ip.complete(100) == &bc.wev) {
        early++;
        rest = trv_overlapped_wsasend_chain(&bc.c, rest, 0);
        ASSERT_NE(rest, TRV_CHAIN_ERROR);
        ASSERT_NE(rest, nullptr);
    }
    EXPECT_LT(early, 100);
    EXPECT_FALSE(bc.wev.ready);

    /* each completion says "go on"; the loop is bounded by the data */
    std::string got;
    for (int i = 0; i < 5000 && rest != nullptr; i++) {
        // Reads a little at a time, so that the sender has to wait for room many times. The wanted
        // amount shrinks to what is left, and at 0 the drain returns at once.
        got += ip.sp.peer_drain(std::min<size_t>(4096, all.size() - got.size()),
                                100);
        trv_event_t *ev = ip.complete(0);
        if (ev == nullptr) {
            continue;
        }
        ASSERT_EQ(ev, &bc.wev);
        // The completion reports room, not bytes sent; those were already counted by the calls
        // that sent them.
        EXPECT_EQ(bc.wev.available, 0);
        rest = trv_overlapped_wsasend_chain(&bc.c, rest, 0);
        ASSERT_NE(rest, TRV_CHAIN_ERROR);
    }
    EXPECT_EQ(rest, nullptr);
    got += ip.sp.peer_drain(all.size() - got.size());
    EXPECT_EQ((size_t) bc.c.sent, all.size());
    EXPECT_TRUE(bc.wev.ready);
    EXPECT_EQ(got, all);
}

TEST(IocpSend, WouldBlockWaitsForWritabilityNotForTheNextStep)
{
    IocpPair ip(4096, 4096);
    BareConnection &bc = ip.bc;
    std::string data = pattern(1 << 20);
    size_t total = 0;
    ssize_t n = 0;

    bc.wev.handler = [](trv_event_t *) {};

    for (int i = 0; i < 200; i++) {
        // Goes on while sends are complete and the event stays ready. A short send leaves the loop
        // before its bytes are added, so they are added after it.
        n = trv_iocp_wsasend(&bc.c, (u_char *) data.data() + total,
                             data.size() - total);
        if (n <= 0 || !bc.wev.ready) {
            break;
        }
        total += n;
    }
    if (n > 0) {
        total += n;
    }

    /* waiting on the port: not ready, not posted, no retry in a loop */
    EXPECT_FALSE(bc.wev.ready);
    EXPECT_FALSE(bc.wev.posted);
    // A send during the wait must not reach the socket: the "x" is refused and sent still equals
    // total.
    EXPECT_EQ(trv_iocp_wsasend(&bc.c, (u_char *) "x", 1), TRV_AGAIN);
    EXPECT_EQ((size_t) bc.c.sent, total);

    // Reading everything makes room, which completes the wait; after that one more byte goes
    // through.
    EXPECT_EQ(ip.sp.peer_drain(total), data.substr(0, total));
    ASSERT_EQ(ip.complete(), &bc.wev);
    EXPECT_EQ(trv_iocp_wsasend(&bc.c, (u_char *) "x", 1), 1);
    EXPECT_TRUE(bc.wev.ready);
    EXPECT_EQ(ip.sp.peer_drain(1), "x");
}

} // namespace
