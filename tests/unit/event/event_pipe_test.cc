#include "event/event_test_util.h"
#include "os/io_test_util.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <memory>

#include "trv_event_pipe.h"

/*
 * The event pipe: a backend whose receive function the test controls, a
 * client whose output filter takes a given number of bytes per call, and
 * the pipe in between with its buffers and temporary file.  One test runs
 * the whole road over loopback sockets with the real socket functions, the
 * output chain and the chain writer.
 */

namespace {

int pipe_tag;
/* the output chain's own buffers are not the pipe's */
int copy_tag;

const char more_data[] =
    "upstream sent more data than specified in \"Content-Length\" header";

std::string
pattern(size_t n, unsigned seed = 1)
{
    std::string s(n, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; i++) {
        x = x * 1103515245u + 12345u;
        s[i] = (char) (x >> 16);
    }
    return s;
}

std::string
md5(const std::string &s)
{
    trv_md5_t ctx;
    u_char digest[16];
    char hex[33];

    trv_md5_init(&ctx);
    trv_md5_update(&ctx, s.data(), s.size());
    trv_md5_final(digest, &ctx);

    for (int i = 0; i < 16; i++) {
        snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    }

    return std::string(hex, 32);
}

/* the backend's side: what its receive function hands out */
struct Backend {
    std::string data;
    size_t pos = 0;
    bool closed = false;
    bool error = false;
    /* most bytes per receive */
    size_t per_read = SIZE_MAX;
    std::vector<trv_off_t> limits;

    bool readable() const
    {
        return pos < data.size() || closed || error;
    }

    static ssize_t recv_chain(trv_connection_t *c, trv_chain_t *cl,
                              trv_off_t limit)
    {
        Backend *b = static_cast<Backend *>(c->data);

        b->limits.push_back(limit);

        if (b->error && b->pos == b->data.size()) {
            c->read->ready = 0;
            c->read->error = 1;
            return TRV_ERROR;
        }

        size_t avail = b->data.size() - b->pos;

        if (avail == 0) {
            c->read->ready = 0;

            if (b->closed) {
                c->read->eof = 1;
                return 0;
            }

            return TRV_AGAIN;
        }

        size_t want = std::min(avail, b->per_read);
        if (limit > 0) {
            want = std::min(want, (size_t) limit);
        }

        /* bytes land from each buffer's last on; the caller moves last */
        size_t n = 0;
        for (; cl && n < want; cl = cl->next) {
            size_t k =
                std::min((size_t) (cl->buf->end - cl->buf->last), want - n);
            memcpy(cl->buf->last, b->data.data() + b->pos + n, k);
            n += k;
        }

        b->pos += n;
        c->read->ready = b->readable();

        return (ssize_t) n;
    }
};

/*
 * The client's side, standing for the body filters and the socket: it keeps
 * the buffers it was given (as a real writer does) and sends at most budget
 * bytes per call; what it could not send leaves the write event not ready.
 */
struct Client {
    std::string received;
    std::deque<trv_buf_t *> held;
    size_t budget = SIZE_MAX;
    bool fail = false;
    /* leave the write event ready even when nothing was sent */
    bool stay_ready = false;
    int calls = 0;
    int empty_calls = 0;
    size_t most_held = 0;
    trv_event_t *wev = nullptr;

    size_t held_bytes() const
    {
        size_t n = 0;
        for (trv_buf_t *b : held) {
            n += (size_t) trv_buf_size(b);
        }
        return n;
    }

    void send(size_t budget_now)
    {
        while (!held.empty()) {
            trv_buf_t *b = held.front();

            if (trv_buf_in_memory(b)) {
                size_t k = std::min((size_t) (b->last - b->pos), budget_now);
                received.append((const char *) b->pos, k);
                b->pos += k;
                budget_now -= k;

            } else if (b->in_file) {
                size_t k =
                    std::min(budget_now, (size_t) (b->file_last - b->file_pos));
                std::string chunk(k, '\0');
                ASSERT_EQ(trv_read_file(b->file, (u_char *) chunk.data(), k,
                                        b->file_pos),
                          (ssize_t) k);
                received += chunk;
                b->file_pos += k;
                budget_now -= k;
            }

            if (trv_buf_size(b) != 0) {
                break;
            }

            held.pop_front();
        }
    }

    static trv_int_t filter(void *data, trv_chain_t *in)
    {
        Client *c = static_cast<Client *>(data);

        c->calls++;

        if (c->fail) {
            return TRV_ERROR;
        }

        if (in == nullptr) {
            c->empty_calls++;
        }

        for (; in; in = in->next) {
            c->held.push_back(in->buf);
        }

        c->most_held = std::max(c->most_held, c->held_bytes());

        c->send(c->budget);

        if (c->held.empty()) {
            return TRV_OK;
        }

        if (!c->stay_ready) {
            c->wev->ready = 0;
        }

        return TRV_AGAIN;
    }
};

class EventPipeTest : public ::testing::Test {
  protected:
    EventLog log_{TRV_LOG_INFO};
    trv_pool_t *pool_ = nullptr;
    std::string dir_;
    trv_path_t path_{};
    std::string path_name_;

    trv_connection_t up_{}, down_{};
    trv_event_t up_rev_{}, up_wev_{}, down_rev_{}, down_wev_{};

    Backend backend_;
    Client client_;

    trv_event_pipe_t *p_ = nullptr;
    trv_uint_t saved_flags_ = 0;

    void SetUp() override
    {
        trv_time_init();

        saved_flags_ = trv_event_flags;
        /* no event method: registration is the test's business */
        trv_event_flags = 0;

        char tmpl[] = "/tmp/trv_pipe_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        path_name_ = "C:" + dir_;
        path_.name.data = (u_char *) path_name_.data();
        path_.name.len = path_name_.size();

        pool_ = trv_create_pool(4096, &log_.log);
        ASSERT_NE(pool_, nullptr);

        connection(&up_, &up_rev_, &up_wev_, 7);
        connection(&down_, &down_rev_, &down_wev_, 8);
        up_.data = &backend_;
        up_.recv_chain = Backend::recv_chain;
        down_.data = &client_;
        client_.wev = &down_wev_;

        p_ = trv_pcalloc_type<trv_event_pipe_t>(pool_);
        ASSERT_NE(p_, nullptr);

        p_->upstream = &up_;
        p_->downstream = &down_;
        p_->input_filter = trv_event_pipe_copy_input_filter;
        p_->output_filter = Client::filter;
        p_->output_ctx = &client_;
        p_->last_in = &p_->in;
        p_->bufs.num = 4;
        p_->bufs.size = 64;
        p_->busy_size = 128;
        p_->tag = &pipe_tag;
        p_->length = -1;
        p_->max_temp_file_size = 1024 * 1024;
        p_->temp_file_write_size = 128;
        p_->read_timeout = 60000;
        p_->send_timeout = 30000;
        p_->pool = pool_;
        p_->log = &log_.log;
        p_->start_sec = trv_time();

        p_->temp_file = trv_pcalloc_type<trv_temp_file_t>(pool_);
        ASSERT_NE(p_->temp_file, nullptr);
        p_->temp_file->file.fd = TRV_INVALID_FILE;
        p_->temp_file->file.log = &log_.log;
        p_->temp_file->path = &path_;
        p_->temp_file->pool = pool_;
        p_->temp_file->log_level = TRV_LOG_WARN;
        p_->temp_file->warn =
            (char *) "an upstream response is buffered to a temporary file";
    }

    void TearDown() override
    {
        for (trv_event_t *ev : {&up_rev_, &up_wev_, &down_rev_, &down_wev_}) {
            if (ev->timer_set) {
                trv_event_del_timer(ev);
            }
            if (ev->posted) {
                trv_delete_posted_event(ev);
            }
        }

        destroy_pool();

        trv_event_flags = saved_flags_;

        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    void destroy_pool()
    {
        if (pool_) {
            trv_destroy_pool(pool_);
            pool_ = nullptr;
        }
    }

    void connection(trv_connection_t *c, trv_event_t *rev, trv_event_t *wev,
                    trv_socket_t fd)
    {
        c->fd = fd;
        c->read = rev;
        c->write = wev;
        c->log = &log_.log;
        rev->data = c;
        rev->log = &log_.log;
        wev->data = c;
        wev->log = &log_.log;
        wev->write = 1;
        /* registered with a (pretended) event method */
        rev->active = 1;
        wev->active = 1;
        wev->ready = 1;
    }

    size_t files_in_dir() const
    {
        size_t n = 0;
        for (auto &e : std::filesystem::recursive_directory_iterator(dir_)) {
            n += e.is_regular_file();
        }
        return n;
    }

    bool temp_file_opened() const
    {
        return p_->temp_file->file.fd != TRV_INVALID_FILE &&
               p_->temp_file->file.fd != nullptr;
    }

    /* the upstream's handler: the backend socket became readable */
    trv_int_t backend_event()
    {
        up_rev_.ready = backend_.readable();
        return trv_event_pipe(p_, 0);
    }

    /* the request's write handler: the client socket became writable */
    trv_int_t client_event()
    {
        down_wev_.ready = 1;
        client_.send(client_.budget);
        return trv_event_pipe(p_, 1);
    }

    /*
     * Alternates backend and client events until everything was passed to
     * the output (or the step bound runs out); feed is called before each
     * step to change the backend or the client.
     */
    void run(const std::function<void(int)> &feed = nullptr, int steps = 20000)
    {
        for (int i = 0; i < steps && !p_->downstream_done; i++) {
            if (feed) {
                feed(i);
            }

            if (backend_.readable() && !up_rev_.delayed) {
                ASSERT_EQ(backend_event(), TRV_OK);
            }

            ASSERT_EQ(client_event(), TRV_OK);
        }

        ASSERT_TRUE(p_->downstream_done);

        /* the request's finalisation flushes what the writer still holds */
        client_.send(SIZE_MAX);
        ASSERT_TRUE(client_.held.empty());
    }
};

/* Whole bodies through memory and the temporary file, bytes intact. */
TEST_F(EventPipeTest, RelaysBodiesIntact)
{
    struct Case {
        const char *name;
        size_t body;
        size_t per_read;
        /* client bytes per event; 0 stalls it for the first stall steps */
        size_t budget;
        int stall;
        trv_off_t max_temp;
        bool known_length;
        bool single_buf;
        bool spills;
    };

    const Case cases[] = {
        {"fast client, memory only", 5000, 100, SIZE_MAX, 0, 1 << 20, false,
         false, false},
        {"slow client spills", 20000, 1000, 50, 0, 1 << 20, false, false, true},
        {"stalled client spills", 20000, SIZE_MAX, SIZE_MAX, 30, 1 << 20, false,
         false, true},
        {"no temporary file: reader waits", 20000, SIZE_MAX, 50, 30, 0, false,
         false, false},
        {"known length, backend keeps connection", 7777, 333, 100, 5, 1 << 20,
         true, false, true},
        {"single buffers", 9000, 500, 64, 3, 1 << 20, false, true, true},
        {"temporary file smaller than the body", 30000, SIZE_MAX, 40, 40, 512,
         false, false, true},
    };

    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        backend_ = Backend();
        client_ = Client();
        log_.lines.clear();
        up_rev_ = trv_event_t{};
        up_wev_ = trv_event_t{};
        down_rev_ = trv_event_t{};
        down_wev_ = trv_event_t{};
        SetUp();

        std::string body = pattern(c.body, (unsigned) c.body);
        backend_.data = body;
        backend_.per_read = c.per_read;
        backend_.closed = !c.known_length;
        p_->max_temp_file_size = c.max_temp;
        p_->single_buf = c.single_buf;
        p_->free_bufs = 1;
        if (c.known_length) {
            p_->length = (trv_off_t) c.body;
        }

        bool waited = false;

        run([&](int i) {
            client_.budget = i < c.stall ? 0 : c.budget;
            if (i == c.stall - 1 && c.max_temp == 0) {
                /* with no file to spill to the backend is not drained */
                waited = backend_.pos < backend_.data.size();
            }
        });

        EXPECT_EQ(client_.received.size(), body.size());
        EXPECT_EQ(md5(client_.received), md5(body));
        EXPECT_EQ(temp_file_opened(), c.spills);
        EXPECT_LE(p_->allocated, p_->bufs.num);
        EXPECT_LE(p_->temp_file->offset, std::max(c.max_temp, (trv_off_t) 0));
        if (c.max_temp == 0) {
            EXPECT_TRUE(waited);
        }
        if (c.known_length) {
            EXPECT_TRUE(p_->upstream_done);
            EXPECT_FALSE(p_->upstream_eof);
        } else {
            EXPECT_TRUE(p_->upstream_eof);
        }
        EXPECT_EQ(log_.count("[alert]"), 0u);
        EXPECT_EQ(log_.count("buffered to a temporary file"),
                  c.spills ? 1u : 0u);

        /* a non-persistent temporary file goes with the request's pool */
        destroy_pool();
        EXPECT_EQ(files_in_dir(), 0u);
    }
}

/* A backend that sends more than its length is cut there, warned once. */
TEST_F(EventPipeTest, CutsBodyAtLength)
{
    struct Case {
        const char *name;
        size_t length;
        size_t sent;
        size_t per_read;
        size_t preread;
        bool closes;
    };

    const Case cases[] = {
        {"excess inside one buffer", 10, 15, SIZE_MAX, 0, true},
        {"length ends a buffer, excess in the next", 64, 100, SIZE_MAX, 0,
         true},
        {"excess in a later read", 100, 150, 100, 0, false},
        {"excess many buffers on", 130, 1000, 7, 0, true},
        {"length inside the preread bytes", 5, 20, SIZE_MAX, 20, false},
        {"exact length, connection kept", 200, 200, 30, 0, false},
    };

    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        backend_ = Backend();
        client_ = Client();
        log_.lines.clear();
        up_rev_ = trv_event_t{};
        up_wev_ = trv_event_t{};
        down_rev_ = trv_event_t{};
        down_wev_ = trv_event_t{};
        SetUp();

        std::string all = pattern(c.sent, 7);
        p_->length = (trv_off_t) c.length;

        if (c.preread) {
            /*
             * the header buffer with the body bytes read along with it;
             * its last stands at their start, the pipe counts them itself
             */
            trv_buf_t *b = trv_create_temp_buf(pool_, 256);
            memcpy(b->last, all.data(), c.preread);
            b->tag = &pipe_tag;
            b->recycled = 1;
            trv_chain_t *cl = trv_alloc_chain_link(pool_);
            cl->buf = b;
            cl->next = nullptr;
            p_->preread_bufs = cl;
            p_->preread_size = c.preread;
        }

        backend_.data = all.substr(c.preread);
        backend_.per_read = c.per_read;
        backend_.closed = c.closes;

        run();

        EXPECT_EQ(client_.received, all.substr(0, c.length));
        EXPECT_TRUE(p_->upstream_done);
        EXPECT_EQ(log_.count(more_data), c.sent > c.length ? 1u : 0u);
        if (c.sent > c.length) {
            EXPECT_EQ(log_.level_of(more_data), TRV_LOG_WARN);
        }
    }
}

/* How the ends of both sides show in the pipe's flags and output. */
TEST_F(EventPipeTest, UpstreamErrorDeliversWhatWasRead)
{
    std::string body = pattern(1000, 3);

    /* the backend fails after 300 bytes: those are still delivered */
    backend_.data = body.substr(0, 300);
    backend_.error = true;
    run();
    EXPECT_TRUE(p_->upstream_error);
    EXPECT_FALSE(p_->upstream_eof);
    EXPECT_EQ(client_.received, body.substr(0, 300));
}

TEST_F(EventPipeTest, UpstreamEofDeliversPartialBuffer)
{
    /* 70 bytes: one full buffer and a partly filled one */
    backend_.data = pattern(70, 4);
    backend_.closed = true;
    run();
    EXPECT_TRUE(p_->upstream_eof);
    EXPECT_EQ(client_.received, backend_.data);
}

TEST_F(EventPipeTest, DownstreamErrorDrainsAndKeepsReading)
{
    backend_.data = pattern(5000, 5);
    backend_.per_read = 100;
    client_.budget = 10;

    /* some data reaches the client, then its writes fail */
    for (int i = 0; i < 5; i++) {
        ASSERT_EQ(backend_event(), TRV_OK);
        ASSERT_EQ(client_event(), TRV_OK);
    }
    ASSERT_GT(client_.calls, 0);

    /* the next output the pipe attempts (with more data) fails */
    client_.fail = true;
    backend_.data += pattern(3000, 55);
    for (int i = 0; i < 100 && !p_->downstream_error; i++) {
        ASSERT_EQ(backend_event(), TRV_OK);
        ASSERT_EQ(client_event(), TRV_OK);
    }
    ASSERT_TRUE(p_->downstream_error);
    EXPECT_EQ(p_->in, nullptr);
    EXPECT_EQ(p_->out, nullptr);

    /* the backend is still read to its end, nothing more is sent */
    int calls = client_.calls;
    backend_.closed = true;
    for (int i = 0; i < 200 && !p_->upstream_eof; i++) {
        ASSERT_EQ(backend_event(), TRV_OK);
    }
    EXPECT_TRUE(p_->upstream_eof);
    EXPECT_EQ(backend_.pos, backend_.data.size());
    EXPECT_EQ(client_.calls, calls);
    EXPECT_LE(p_->allocated, p_->bufs.num);
}

TEST_F(EventPipeTest, TimedOutUpstreamEndsWithWhatWasRead)
{
    backend_.data = pattern(150, 6);
    client_.budget = 0;
    ASSERT_EQ(backend_event(), TRV_OK);

    /* the backend went quiet: its read timer is armed */
    EXPECT_FALSE(up_rev_.ready);
    ASSERT_TRUE(up_rev_.timer_set);
    EXPECT_EQ(up_rev_.timer.key, trv_current_msec + p_->read_timeout);

    /* the client could not take everything: its write timer is armed */
    ASSERT_TRUE(down_wev_.timer_set);
    EXPECT_EQ(down_wev_.timer.key, trv_current_msec + p_->send_timeout);

    /* the upstream framework's read timeout marks the upstream failed */
    p_->upstream_error = 1;
    client_.budget = SIZE_MAX;
    ASSERT_EQ(client_event(), TRV_OK);
    EXPECT_TRUE(p_->downstream_done);
    client_.send(SIZE_MAX);

    /* the filled buffers went out; the partly filled one is given up with
       the failed response */
    EXPECT_EQ(client_.received, backend_.data.substr(0, 128));

    /* a client that took everything has no write timer left */
    EXPECT_FALSE(down_wev_.timer_set);
}

/* Raw buffers come back once the client has sent all their shadows. */
TEST_F(EventPipeTest, RecyclesBusyBuffers)
{
    p_->max_temp_file_size = 0;
    p_->bufs.num = 2;
    p_->bufs.size = 32;
    p_->busy_size = 32;
    backend_.data = pattern(3200, 8);
    backend_.closed = true;

    /* the client takes 8 bytes per event: the output never holds more
       recycled memory than busy_size plus what is gathered at once */
    client_.budget = 8;
    run();

    EXPECT_EQ(client_.received, backend_.data);
    EXPECT_EQ(p_->allocated, 2);
    EXPECT_FALSE(temp_file_opened());
    EXPECT_LE(client_.most_held, (size_t) p_->busy_size);
}

TEST_F(EventPipeTest, AllBuffersAllocatedWritesBeforeReading)
{
    p_->bufs.num = 1;
    p_->bufs.size = 16;
    backend_.data = pattern(64, 9);

    /* one backend event: the one buffer fills, the ready client takes it,
       the buffer comes back and reading goes on */
    ASSERT_EQ(backend_event(), TRV_OK);
    EXPECT_EQ(p_->allocated, 1);
    EXPECT_EQ(client_.received, backend_.data);
    EXPECT_FALSE(temp_file_opened());
}

TEST_F(EventPipeTest, StuckOutputGivesUpAfterElevenFlushes)
{
    p_->bufs.num = 2;
    p_->bufs.size = 16;
    p_->busy_size = 16;
    backend_.data = pattern(40, 10);

    /* the output takes nothing yet keeps saying the socket is writable */
    client_.budget = 0;
    client_.stay_ready = true;

    ASSERT_EQ(backend_event(), TRV_OK);
    EXPECT_EQ(client_.empty_calls, 11);

    client_.empty_calls = 0;
    ASSERT_EQ(client_event(), TRV_OK);
    EXPECT_EQ(client_.empty_calls, 11);
}

TEST_F(EventPipeTest, RateLimitDelaysTheNextRead)
{
    p_->limit_rate = 1000;
    /* reading started a second ago: 2000 bytes may be read now */
    p_->start_sec = trv_time() - 1;
    p_->bufs.size = 4096;
    backend_.data = pattern(5000, 11);

    ASSERT_EQ(backend_event(), TRV_OK);

    ASSERT_FALSE(backend_.limits.empty());
    EXPECT_EQ(backend_.limits[0], 2000);
    EXPECT_EQ(p_->read_length, 2000);
    EXPECT_TRUE(up_rev_.delayed);
    ASSERT_TRUE(up_rev_.timer_set);
    EXPECT_EQ(up_rev_.timer.key, trv_current_msec + 2000);

    /* while delayed nothing is read */
    ASSERT_EQ(backend_event(), TRV_OK);
    EXPECT_EQ(p_->read_length, 2000);
}

TEST_F(EventPipeTest, CacheableWritesEverythingToTheFile)
{
    std::string header = "KEY: x\r\nStatus: 200\r\n\r\n";
    std::string body = pattern(3000, 12);

    p_->cacheable = 1;
    p_->max_temp_file_size = 0;
    p_->temp_file->persistent = 1;

    trv_buf_t *hb = trv_create_temp_buf(pool_, header.size());
    memcpy(hb->last, header.data(), header.size());
    hb->last += header.size();
    p_->buf_to_file = hb;

    backend_.data = body;
    backend_.per_read = 500;
    backend_.closed = true;
    client_.budget = 100;

    run();

    EXPECT_EQ(md5(client_.received), md5(body));
    ASSERT_TRUE(temp_file_opened());
    EXPECT_EQ(p_->temp_file->offset, (trv_off_t) (header.size() + body.size()));

    std::string host((const char *) p_->temp_file->file.name.data + 2,
                     p_->temp_file->file.name.len - 2);
    std::string stored(header.size() + body.size(), '\0');
    FILE *f = fopen(host.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(fread(stored.data(), 1, stored.size() + 1, f), stored.size());
    fclose(f);
    EXPECT_EQ(stored, header + body);
}

TEST_F(EventPipeTest, CyclicTempFileStartsOverWhenSent)
{
    std::string full = pattern(8000, 13);

    p_->cyclic_temp_file = 1;

    /*
     * The backend sends 200 bytes per step; the client stalls for ten
     * steps (the pipe spills), then takes everything for ten.
     */
    trv_off_t most = 0;
    bool restarted = false;

    run([&](int i) {
        size_t have = std::min(full.size(), (size_t) (i + 1) * 200);
        backend_.data = full.substr(0, have);
        backend_.closed = have == full.size();
        client_.budget = (i / 10) % 2 ? SIZE_MAX : 0;

        most = std::max(most, p_->temp_file->offset);
        if (most > 0 && p_->temp_file->offset == 0) {
            restarted = true;
        }
    });

    EXPECT_EQ(md5(client_.received), md5(full));
    EXPECT_TRUE(restarted);
    EXPECT_LT(most, (trv_off_t) full.size() / 2);
}

/*
 * More busy memory allowed than there are buffers: every buffer can be with
 * a client that went quiet, with nothing in memory left to spill.
 */
TEST_F(EventPipeTest, NothingToSpillWaitsForTheClient)
{
    p_->bufs.num = 1;
    p_->bufs.size = 16;
    p_->busy_size = 1000;
    backend_.data = pattern(100, 14);
    backend_.closed = true;
    client_.budget = 0;

    ASSERT_EQ(backend_event(), TRV_OK);
    EXPECT_TRUE(client_.received.empty());
    EXPECT_EQ(backend_.pos, (size_t) 16);
    EXPECT_FALSE(temp_file_opened());

    /* the framework gives up on the backend: what was read goes out */
    p_->upstream_error = 1;
    client_.budget = SIZE_MAX;
    ASSERT_EQ(client_event(), TRV_OK);
    EXPECT_TRUE(p_->downstream_done);
    EXPECT_EQ(client_.received, backend_.data.substr(0, 16));
}

/*
 * The whole road over loopback: backend socket -> pipe -> output chain
 * (reading spilled file ranges back) -> chain writer -> client socket with
 * a small receive window, so the pipe spills while the client reads.
 */
struct OutputChain {
    trv_output_chain_ctx_t ctx{};
    trv_chain_writer_ctx_t writer{};

    static trv_int_t filter(void *data, trv_chain_t *in)
    {
        OutputChain *o = static_cast<OutputChain *>(data);
        return trv_output_chain(&o->ctx, in);
    }
};

TEST_F(EventPipeTest, LoopbackRelayWithSpillAndCut)
{
    SocketPair backend(0, 0);
    SocketPair client(4096, 4096);

    BareConnection up(backend.ours);
    BareConnection down(client.ours);

    OutputChain oc;
    oc.writer.out = nullptr;
    oc.writer.last = &oc.writer.out;
    oc.writer.connection = &down.c;
    oc.writer.pool = pool_;
    oc.ctx.pool = pool_;
    oc.ctx.bufs.num = 2;
    oc.ctx.bufs.size = 4096;
    oc.ctx.tag = &copy_tag;
    oc.ctx.output_filter = trv_chain_writer;
    oc.ctx.filter_ctx = &oc.writer;

    down.c.data = &oc;
    up.c.data = nullptr;

    p_->upstream = &up.c;
    p_->downstream = &down.c;
    p_->output_filter = OutputChain::filter;
    p_->output_ctx = &oc;
    p_->bufs.num = 8;
    p_->bufs.size = 4096;
    p_->busy_size = 8192;
    p_->temp_file_write_size = 8192;

    const size_t length = 400000;
    std::string body = pattern(length + 1000, 15);
    p_->length = (trv_off_t) length;

    size_t sent = 0;
    std::string received;
    char buf[65536];

    for (int i = 0; i < 100000 && !p_->downstream_done; i++) {
        /* the backend writes what its socket takes */
        if (sent < body.size()) {
            int n =
                ::send(backend.peer, body.data() + sent,
                       (int) std::min<size_t>(body.size() - sent, 16384), 0);
            if (n > 0) {
                sent += n;
            }
        }

        if (io_wait(backend.ours, false, 0)) {
            up.rev.ready = 1;
            ASSERT_EQ(trv_event_pipe(p_, 0), TRV_OK);
        }

        /* the client reads now and then */
        if (i % 4 == 0 && io_wait(client.peer, false, 0)) {
            int n = ::recv(client.peer, buf, sizeof(buf), 0);
            if (n > 0) {
                received.append(buf, n);
            }
        }

        if (io_wait(client.ours, true, 1)) {
            down.wev.ready = 1;
            ASSERT_EQ(trv_event_pipe(p_, 1), TRV_OK);
        }

        if (down.wev.posted) {
            trv_delete_posted_event(&down.wev);
        }
    }

    ASSERT_TRUE(p_->downstream_done);
    EXPECT_TRUE(p_->upstream_done);
    EXPECT_TRUE(temp_file_opened());

    /* finalisation: the writer sends what it still holds */
    for (int i = 0; i < 10000 && received.size() < length; i++) {
        if (io_wait(client.ours, true, 0)) {
            down.wev.ready = 1;
            ASSERT_NE(trv_output_chain(&oc.ctx, nullptr), TRV_ERROR);
        }
        if (down.wev.posted) {
            trv_delete_posted_event(&down.wev);
        }
        if (io_wait(client.peer, false, 1)) {
            int n = ::recv(client.peer, buf, sizeof(buf), 0);
            if (n > 0) {
                received.append(buf, n);
            }
        }
    }

    EXPECT_EQ(received.size(), length);
    EXPECT_EQ(md5(received), md5(body.substr(0, length)));
    EXPECT_EQ(log_.count(more_data), 1u);

    destroy_pool();
    EXPECT_EQ(files_in_dir(), 0u);
}

} // namespace
