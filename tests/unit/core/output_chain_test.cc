/* Host headers first: the Windows layer renames a few of their names. */
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "trv_config.h"
#include "trv_core.h"

/*
 * The output chain: buffers pass by reference when the next stage can take
 * them, and are otherwise copied or read into a bounded set of recycled
 * working buffers.
 */

namespace {

/* what the next stage saw of one buffer when it was handed over */
struct Piece {
    // Kept only for its address: comparing it with the input buffer tells whether a piece was
    // passed by reference or copied.
    trv_buf_t *buf;
    // The bytes are copied out because a working buffer may be refilled for a later call, so a
    // saved pointer would show the wrong contents.
    std::string data;
    bool in_memory, in_file;
    trv_off_t file_pos, file_last;
    // Full size of the buffer's memory, not of its data. A 1808-byte piece in a 4096-byte working
    // buffer has capacity 4096, while a piece in a buffer sized for it has its own length.
    size_t capacity;
    bool flush, last_buf, last_in_chain, recycled;
    trv_buf_tag_t tag;
};

// One invocation of the next stage. A null chain with no pieces is a real call, the one that only
// asks the stage to flush.
struct Call {
    trv_chain_t *chain;
    std::vector<Piece> pieces;
};

/* the next stage: records its input, consumes it (or not), answers rc */
struct Recorder {
    std::vector<Call> calls;
    // When true, each buffer is marked as fully sent, so the output chain can take its working
    // buffers back at once. When false they stay busy, as with a slow client.
    bool consume = true;
    trv_int_t rc = TRV_OK;

    // Static so that it can serve as the context's output_filter. The recorder comes in through
    // filter_ctx, so that must point to a live Recorder before the chain runs.
    static trv_int_t filter(void *data, trv_chain_t *in)
    {
        Recorder *r = static_cast<Recorder *>(data);
        Call call{in, {}};

        for (trv_chain_t *cl = in; cl; cl = cl->next) {
            trv_buf_t *b = cl->buf;
            Piece p{};
            p.buf = b;
            p.in_memory = trv_buf_in_memory(b);
            // Only a buffer with memory has bytes to read here. For a pure file range data stays
            // empty and the size has to come from the file positions.
            if (p.in_memory) {
                p.data.assign((char *) b->pos, b->last - b->pos);
            }
            p.in_file = b->in_file;
            p.file_pos = b->file_pos;
            p.file_last = b->file_last;
            p.capacity = b->end - b->start;
            p.flush = b->flush;
            p.last_buf = b->last_buf;
            p.last_in_chain = b->last_in_chain;
            p.recycled = b->recycled;
            p.tag = b->tag;
            call.pieces.push_back(p);

            // This must follow the snapshot, since consuming moves the very positions recorded
            // above. Both pairs move because one buffer may describe memory and a file range at
            // the same time.
            if (r->consume) {
                b->pos = b->last;
                b->file_pos = b->file_last;
            }
        }

        r->calls.push_back(call);
        return r->rc;
    }

    /* sizes of the buffers of each call */
    std::vector<std::vector<trv_off_t>> shape() const
    {
        std::vector<std::vector<trv_off_t>> s;
        for (const Call &c : calls) {
            std::vector<trv_off_t> sizes;
            for (const Piece &p : c.pieces) {
                // Memory decides the size when there is any, so a buffer that is both memory and
                // file counts once. A file range 0-300 gives 300, and a buffer with flags only
                // gives 0.
                sizes.push_back(p.in_memory ? (trv_off_t) p.data.size()
                                            : p.file_last - p.file_pos);
            }
            s.push_back(sizes);
        }
        return s;
    }

    // Joins the memory contents over all calls in order. Pieces that are only file ranges add
    // nothing, so this equals the whole output only when everything reached the stage in memory.
    std::string data() const
    {
        std::string d;
        for (const Call &c : calls) {
            for (const Piece &p : c.pieces) {
                d += p.data;
            }
        }
        return d;
    }
};

// The outer level is calls and the inner level is buffers: {{3, 5}, {300}} is a call with two
// buffers and then one with a single buffer. {{}} is one call without buffers, which differs from
// no call at all.
typedef std::vector<std::vector<trv_off_t>> Shape;

// Stores each log line as its own string. The log's wdata must point to a vector of strings, and
// len sets the end of the text, so no terminator is needed.
void
capture_writer(trv_log_t *log, trv_uint_t, u_char *buf, size_t len)
{
    static_cast<std::vector<std::string> *>(log->wdata)
        ->emplace_back((char *) buf, len);
}

// Only the address matters: it marks working buffers as belonging to this context, and the value
// is never read.
int tag_word;

class OutputChainTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        // The page size and the stderr switch are process-wide, so they are saved here and put
        // back in TearDown; otherwise later tests in the same binary would inherit them.
        saved_pagesize_ = trv_pagesize;
        trv_pagesize = 4096;
        saved_use_stderr_ = trv_use_stderr;
        trv_use_stderr = 0;

        log_.log_level = TRV_LOG_DEBUG;
        log_.writer = capture_writer;
        log_.wdata = &lines_;

        pool_ = trv_create_pool(4096, &log_);
        ASSERT_NE(pool_, nullptr);

        // mkdtemp() replaces the X's in place, so the template must be a writable array and not a
        // string literal.
        char tmpl[] = "/tmp/trv_output_chain_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;

        ctx_.pool = pool_;
        ctx_.tag = &tag_word;
        ctx_.output_filter = Recorder::filter;
        ctx_.filter_ctx = &rec_;
    }

    void TearDown() override
    {
        // The descriptors are plain handles that nothing else here closes, so they are closed
        // before the folder goes. The error_code form of remove_all reports a failure without
        // throwing out of the teardown.
        for (auto &f : files_) {
            trv_close_file(f->fd);
        }
        trv_destroy_pool(pool_);
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
        trv_pagesize = saved_pagesize_;
        trv_use_stderr = saved_use_stderr_;
    }

    /* distinct bytes, so a misplaced copy shows */
    static std::string pattern(size_t n)
    {
        // The values run from 1 to 251, so no byte is zero. The i / 251 term shifts each period:
        // byte 0 is 1 but byte 251 is 2, and byte 4096 is 75, so data taken from a wrong offset
        // does not look right by accident.
        std::string s(n, '\0');
        for (size_t i = 0; i < n; i++) {
            s[i] = (char) ((i * 7 + i / 251) % 251 + 1);
        }
        return s;
    }

    trv_file_t *open_file(const std::string &content)
    {
        // The file and its name live on the heap, so their addresses hold while the two vectors
        // grow. This matters because f->name.data points into the string and buffers keep the
        // returned pointer.
        auto f = std::make_unique<trv_file_t>();
        auto name = std::make_unique<std::string>(
            dir_ + "/f" + std::to_string(files_.size()));
        // The stream is a temporary destroyed at the end of this statement, so the content is
        // flushed and closed before the file is opened for reading.
        std::ofstream(*name, std::ios::binary) << content;

        f->name.data = (u_char *) name->c_str();
        f->name.len = name->size();
        f->log = &log_;
        f->fd = trv_open_file(f->name.data, TRV_FILE_RDONLY, TRV_FILE_OPEN, 0);
        EXPECT_NE(f->fd, TRV_INVALID_FILE) << *name;

        names_.push_back(std::move(name));
        files_.push_back(std::move(f));
        return files_.back().get();
    }

    trv_buf_t *file_buf(trv_file_t *file, trv_off_t pos, trv_off_t last)
    {
        // Only the file fields are filled in, which leaves a buffer with no memory that the chain
        // must read or pass on as a range.
        trv_buf_t *b = trv_calloc_buf(pool_);
        b->in_file = 1;
        b->file = file;
        b->file_pos = pos;
        b->file_last = last;
        return b;
    }

    /* memory over a copy of the text kept by the pool */
    trv_buf_t *mem_buf(const std::string &text, bool read_only)
    {
        // The extra byte keeps the requested size above zero for an empty text. It lies beyond
        // last, so it is not part of the data.
        trv_buf_t *b = trv_create_temp_buf(pool_, text.size() + 1);
        memcpy(b->start, text.data(), text.size());
        b->last = b->start + text.size();
        // Exactly one of the two flags is set. It decides whether a stage that needs temporary
        // memory takes the buffer as it is or gets a copy.
        b->temporary = !read_only;
        b->memory = read_only;
        return b;
    }

    trv_chain_t *chain(std::vector<trv_buf_t *> bufs)
    {
        // ll is the slot where the next link goes, first head and then the next field of the
        // latest link, so order is kept without a special first case. An empty vector gives a null
        // chain.
        trv_chain_t *head = nullptr, **ll = &head;
        for (trv_buf_t *b : bufs) {
            trv_chain_t *cl = trv_alloc_chain_link(pool_);
            cl->buf = b;
            *ll = cl;
            ll = &cl->next;
        }
        *ll = nullptr;
        return head;
    }

    static size_t length(trv_chain_t *cl)
    {
        size_t n = 0;
        // The bound ends the walk if a faulty chain loops back on itself, so the test fails on the
        // count and does not hang.
        for (; cl && n < 1000; cl = cl->next) {
            n++;
        }
        return n;
    }

    bool logged(const std::string &text) const
    {
        for (const std::string &l : lines_) {
            if (l.find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

    trv_uint_t saved_pagesize_ = 0;
    trv_uint_t saved_use_stderr_ = 0;
    trv_log_t log_{};
    std::vector<std::string> lines_;
    trv_pool_t *pool_ = nullptr;
    std::string dir_;
    std::vector<std::unique_ptr<trv_file_t>> files_;
    std::vector<std::unique_ptr<std::string>> names_;
    trv_output_chain_ctx_t ctx_{};
    // The context holds the address of this member. Tests reset it by assigning a new Recorder,
    // which keeps the address, so filter_ctx stays valid.
    Recorder rec_;
};

} // namespace

/* Nothing pending: a lone buffer the next stage can take goes by reference. */
TEST_F(OutputChainTest, LoneBufferThatNeedsNoCopyPassesByReference)
{
    trv_file_t *file = open_file(pattern(100));

    struct Case {
        const char *name;
        bool sendfile, need_in_memory, need_in_temp;
        int kind; /* 0 memory, 1 temporary, 2 flags only, 3 file, 4 both */
        // Whether the buffer still claims its file range afterwards. In the last case the buffer
        // itself is passed on, but as memory only, because no file sender is there to use the
        // range.
        bool in_file_after;
    } cases[] = {
        {"read-only memory with last_buf", false, true, false, 0, false},
        {"temporary memory, copies wanted", false, true, true, 1, false},
        {"last_buf alone", false, true, true, 2, false},
        {"file range to a file sender", true, false, false, 3, true},
        {"memory and file with a file sender", true, false, false, 4, true},
        {"memory and file, no file sender", false, false, false, 4, false},
    };

    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        rec_.calls.clear();

        ctx_.sendfile = c.sendfile;
        ctx_.need_in_memory = c.need_in_memory;
        ctx_.need_in_temp = c.need_in_temp;
        ctx_.bufs = {1, 16};

        trv_buf_t *b;
        switch (c.kind) {
        case 0:
        case 1:
            b = mem_buf("hello", c.kind == 0);
            break;
        case 2:
            // There is no memory and no file range, so there is nothing to copy and the buffer
            // passes although copies are wanted.
            b = trv_calloc_buf(pool_);
            break;
        case 3:
            b = file_buf(file, 0, 100);
            break;
        default:
            b = mem_buf("hello", true);
            b->in_file = 1;
            b->file = file;
            b->file_pos = 0;
            b->file_last = 5;
            break;
        }
        b->last_buf = 1;

        trv_chain_t *in = chain({b});
        rec_.rc = TRV_AGAIN; /* the next stage's answer comes back as is */

        EXPECT_EQ(trv_output_chain(&ctx_, in), TRV_AGAIN);
        ASSERT_EQ(rec_.calls.size(), 1u);
        // The caller's own chain link is handed on, not a new link around the same buffer.
        EXPECT_EQ(rec_.calls[0].chain, in);
        EXPECT_EQ(rec_.calls[0].pieces[0].buf, b);
        if (c.kind != 2 && c.kind != 3) {
            EXPECT_EQ(rec_.calls[0].pieces[0].data, "hello");
        }
        EXPECT_EQ((bool) b->in_file, c.in_file_after);
        // Nothing was allocated or kept back. The context is not rebuilt between cases, so this is
        // also the starting state the next case relies on.
        EXPECT_EQ(ctx_.allocated, 0);
        EXPECT_EQ(ctx_.in, nullptr);
        EXPECT_EQ(ctx_.busy, nullptr);
    }

    /* no input at all still reaches the next stage, to let it flush */
    rec_.calls.clear();
    rec_.rc = TRV_OK;
    EXPECT_EQ(trv_output_chain(&ctx_, nullptr), TRV_OK);
    ASSERT_EQ(rec_.calls.size(), 1u);
    EXPECT_EQ(rec_.calls[0].chain, nullptr);
}

/*
 * File data read into working buffers for a stage that needs memory; the
 * stage consumes each call, so one working buffer circulates unless the
 * last piece is sized on its own.
 */
TEST_F(OutputChainTest, FileDataIsReadIntoWorkingBuffers)
{
    struct Range {
        trv_off_t pos, last;
    };

    struct Case {
        const char *name;
        size_t file_size;
        std::vector<Range> ranges;
        trv_bufs_t bufs;
        // Sizes per call. With one 4096-byte buffer a last piece may grow to just under 5120: 4915
        // bytes go out whole, while 5120 become 4096 and 1024. With two buffers 4915 is split into
        // 4096 and 819.
        Shape shape;
        std::vector<size_t> capacity; /* of each call's first buffer */
        // Buffers sized for one last piece count too. It stays at 1 even for 10000 bytes, since
        // the buffer comes back after each call and is filled again.
        trv_int_t allocated;
    } cases[] = {
        {"one range over three buffers",
         10000,
         {{0, 10000}},
         {2, 4096},
         {{4096}, {4096}, {1808}},
         {4096, 4096, 4096},
         1},
        {"single buffer, last piece 1.2x gets its own size",
         4915,
         {{0, 4915}},
         {1, 4096},
         {{4915}},
         {4915},
         1},
        {"two buffers: no oversized last piece",
         4915,
         {{0, 4915}},
         {2, 4096},
         {{4096}, {819}},
         {4096, 4096},
         1},
        {"1.25x is not below 1.25x",
         5120,
         {{0, 5120}},
         {1, 4096},
         {{4096}, {1024}},
         {4096, 4096},
         1},
        {"small last piece gets a small buffer",
         1000,
         {{0, 1000}},
         {4, 4096},
         {{1000}},
         {1000},
         1},
        {"several input buffers, one working buffer each",
         9000,
         {{0, 3000}, {3000, 7000}, {7000, 9000}},
         {2, 4096},
         {{3000}, {4000}, {2000}},
         {4096, 4096, 4096},
         1},
        {"ranges inside the file",
         9000,
         {{10, 20}, {8990, 9000}},
         {2, 4096},
         {{10}, {10}},
         {4096, 4096},
         1},
    };

    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);

        // A context carries its free and busy buffers and their count. A 4096-byte buffer left
        // from an earlier case could be reused where a small one of its own size is expected.
        trv_output_chain_ctx_t fresh{};
        ctx_ = fresh;
        ctx_.pool = pool_;
        ctx_.tag = &tag_word;
        ctx_.output_filter = Recorder::filter;
        ctx_.filter_ctx = &rec_;
        ctx_.need_in_memory = 1;
        ctx_.bufs = c.bufs;
        rec_ = Recorder();

        std::string content = pattern(c.file_size);
        trv_file_t *file = open_file(content);

        std::vector<trv_buf_t *> bufs;
        std::string expected;
        for (const Range &r : c.ranges) {
            bufs.push_back(file_buf(file, r.pos, r.last));
            expected += content.substr(r.pos, r.last - r.pos);
        }
        // Only the last input buffer ends the response, so in the loop below these flags may show
        // up on the final piece and on no earlier one.
        bufs.back()->last_buf = 1;
        bufs.back()->last_in_chain = 1;

        EXPECT_EQ(trv_output_chain(&ctx_, chain(bufs)), TRV_OK);

        EXPECT_EQ(rec_.shape(), c.shape);
        EXPECT_EQ(rec_.data(), expected);
        EXPECT_EQ(ctx_.allocated, c.allocated);
        EXPECT_EQ(ctx_.in, nullptr);
        EXPECT_EQ(ctx_.busy, nullptr);
        EXPECT_TRUE(lines_.empty());

        for (size_t i = 0; i < rec_.calls.size(); i++) {
            const Piece &p = rec_.calls[i].pieces[0];
            bool is_final = i + 1 == rec_.calls.size();
            EXPECT_EQ(p.capacity, c.capacity[i]) << "call " << i;
            EXPECT_FALSE(p.in_file) << "call " << i;
            EXPECT_EQ(p.tag, &tag_word);
            EXPECT_EQ(p.last_buf, is_final) << "call " << i;
            EXPECT_EQ(p.last_in_chain, is_final) << "call " << i;
            /* own-size last pieces are not kept for reuse */
            EXPECT_EQ(p.recycled, p.capacity == c.bufs.size) << "call " << i;
        }

        /* the input was consumed exactly */
        for (size_t i = 0; i < bufs.size(); i++) {
            // The stage saw only working buffers, so it is the output chain that moved these
            // positions, by the amount it read.
            EXPECT_EQ(bufs[i]->file_pos, c.ranges[i].last);
        }
    }
}

/* Memory that passes stays in place around the copies, in order. */
TEST_F(OutputChainTest, CopiesOnlyWhatTheStageCannotTake)
{
    trv_file_t *file = open_file(pattern(300));

    struct Case {
        const char *name;
        bool sendfile, need_in_memory, need_in_temp;
        Shape shape;
        // True where the stage must get a different buffer from the one put in. Buffers that pass
        // are gathered into one call, as in {3, 5}, while each copied or read piece here goes out
        // in a call of its own.
        std::vector<bool> copied; /* per piece, all calls in order */
    } cases[] = {
        /* temporary "abc", read-only "defgh", file 0-300 */
        {"need memory: file read",
         false,
         true,
         false,
         {{3, 5}, {300}},
         {false, false, true}},
        {"need temp: read-only copied, file read",
         false,
         true,
         true,
         {{3}, {5}, {300}},
         {false, true, true}},
        {"file sender: file passes",
         true,
         false,
         false,
         {{3, 5, 300}},
         {false, false, false}},
    };

    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);

        trv_output_chain_ctx_t fresh{};
        ctx_ = fresh;
        ctx_.pool = pool_;
        ctx_.tag = &tag_word;
        ctx_.output_filter = Recorder::filter;
        ctx_.filter_ctx = &rec_;
        ctx_.sendfile = c.sendfile;
        ctx_.need_in_memory = c.need_in_memory;
        ctx_.need_in_temp = c.need_in_temp;
        ctx_.bufs = {1, 4096};
        rec_ = Recorder();

        std::vector<trv_buf_t *> bufs = {mem_buf("abc", false),
                                         mem_buf("defgh", true),
                                         file_buf(file, 0, 300)};

        EXPECT_EQ(trv_output_chain(&ctx_, chain(bufs)), TRV_OK);
        EXPECT_EQ(rec_.shape(), c.shape);

        // Runs on across the calls. No input buffer is split here, so piece k matches input buffer
        // k, and the check on k comes before it is used as an index.
        size_t k = 0;
        for (const Call &call : rec_.calls) {
            for (const Piece &p : call.pieces) {
                ASSERT_LT(k, c.copied.size());
                EXPECT_EQ(p.buf != bufs[k], c.copied[k]) << "piece " << k;
                k++;
            }
        }
        EXPECT_EQ(k, c.copied.size());
    }
}

/* With a file sender, a copied mirror buffer keeps pointing at its range. */
TEST_F(OutputChainTest, CopyOfMemoryAndFileKeepsTheFileRange)
{
    trv_file_t *file = open_file(pattern(50));

    ctx_.sendfile = 1;
    ctx_.need_in_temp = 1;
    // Ten bytes through a four-byte buffer give pieces of 4, 4 and 2.
    ctx_.bufs = {1, 4};

    trv_buf_t *b = mem_buf("0123456789", true);
    b->in_file = 1;
    b->file = file;
    // The range is as long as the memory, so both can advance together. The file holds other bytes
    // than the digits, so the data check also proves that the copy came from memory.
    b->file_pos = 40;
    b->file_last = 50;

    EXPECT_EQ(trv_output_chain(&ctx_, chain({b})), TRV_OK);
    ASSERT_EQ(rec_.shape(), (Shape{{4}, {4}, {2}}));
    EXPECT_EQ(rec_.data(), "0123456789");

    // Each piece must start where the one before ended: 40-44, 44-48 and 48-50.
    trv_off_t pos = 40;
    for (const Call &call : rec_.calls) {
        const Piece &p = call.pieces[0];
        EXPECT_TRUE(p.in_file);
        EXPECT_EQ(p.file_pos, pos);
        EXPECT_EQ(p.file_last, pos + (trv_off_t) p.data.size());
        pos = p.file_last;
    }
    EXPECT_EQ(b->file_pos, 50);
}

/* Every working buffer busy downstream: the rest waits in ctx->in. */
TEST_F(OutputChainTest, AllBuffersBusyGivesAgainAndResumesExactly)
{
    std::string content = pattern(20000);
    trv_file_t *file = open_file(content);

    ctx_.need_in_memory = 1;
    ctx_.bufs = {2, 4096};
    // The stage leaves the buffers untouched, so after two of them the limit is reached with 8192
    // of the 20000 bytes read.
    rec_.consume = false;
    rec_.rc = TRV_AGAIN;

    trv_buf_t *in = file_buf(file, 0, 20000);
    in->last_buf = 1;

    EXPECT_EQ(trv_output_chain(&ctx_, chain({in})), TRV_AGAIN);
    EXPECT_EQ(rec_.shape(), (Shape{{4096}, {4096}}));
    EXPECT_EQ(ctx_.allocated, 2);
    EXPECT_EQ(length(ctx_.busy), 2u);
    EXPECT_EQ(ctx_.free, nullptr);
    ASSERT_EQ(length(ctx_.in), 1u);
    // The same input buffer waits with its position moved on, so the remaining 11808 bytes need no
    // other record.
    EXPECT_EQ(ctx_.in->buf, in);
    EXPECT_EQ(in->file_pos, 8192);

    /* still busy: the stage is only asked to flush, nothing is read */
    rec_.calls.clear();
    EXPECT_EQ(trv_output_chain(&ctx_, nullptr), TRV_AGAIN);
    EXPECT_EQ(rec_.shape(), (Shape{{}}));
    EXPECT_EQ(rec_.calls[0].chain, nullptr);
    EXPECT_EQ(in->file_pos, 8192);
    EXPECT_EQ(ctx_.allocated, 2);

    /* the writer finished both buffers; from now on it keeps up */
    std::string sent = content.substr(0, 8192);
    // An empty buffer, with pos at last, is how the chain learns that a busy buffer can be used
    // again.
    for (trv_chain_t *cl = ctx_.busy; cl; cl = cl->next) {
        cl->buf->pos = cl->buf->last;
    }
    rec_ = Recorder();

    EXPECT_EQ(trv_output_chain(&ctx_, nullptr), TRV_OK);
    // First comes the flush call without buffers, then both freed buffers filled again and sent
    // together, then the rest: 20000 - 4 * 4096 = 3616.
    EXPECT_EQ(rec_.shape(), (Shape{{}, {4096, 4096}, {3616}}));
    EXPECT_EQ(sent + rec_.data(), content);
    EXPECT_EQ(ctx_.allocated, 2);
    EXPECT_EQ(ctx_.in, nullptr);
    EXPECT_TRUE(rec_.calls.back().pieces[0].last_buf);
}

TEST_F(OutputChainTest, ZeroSizeIsDroppedNegativeSizeFails)
{
    ctx_.bufs = {1, 16};

    // Has no bytes and no flag that would give it a purpose, unlike the flush buffer further down.
    trv_buf_t *empty = mem_buf("", false);
    trv_buf_t *abc = mem_buf("abc", false);
    abc->last_buf = 1;

    EXPECT_EQ(trv_output_chain(&ctx_, chain({empty, abc})), TRV_OK);
    EXPECT_EQ(rec_.shape(), (Shape{{3}}));
    EXPECT_EQ(rec_.calls[0].pieces[0].buf, abc);
    ASSERT_EQ(lines_.size(), 1u);
    EXPECT_TRUE(logged("[alert]"));
    EXPECT_TRUE(logged("zero size buf in output t:1 r:0 f:0 "));

    /* a special buffer of no size is not "zero size" */
    lines_.clear();
    rec_ = Recorder();
    trv_buf_t *flush = trv_calloc_buf(pool_);
    flush->flush = 1;
    EXPECT_EQ(trv_output_chain(&ctx_, chain({mem_buf("x", false), flush})),
              TRV_OK);
    EXPECT_EQ(rec_.shape(), (Shape{{1, 0}}));
    EXPECT_TRUE(lines_.empty());

    lines_.clear();
    rec_ = Recorder();
    trv_buf_t *bad = mem_buf("abc", false);
    // Makes the size -1. The first buffer in the chain is good, yet it must not reach the stage
    // either, as the check for no calls shows.
    bad->pos = bad->last + 1;
    EXPECT_EQ(trv_output_chain(&ctx_, chain({mem_buf("x", false), bad})),
              TRV_ERROR);
    EXPECT_TRUE(rec_.calls.empty());
    EXPECT_TRUE(logged("negative size buf in output t:1 r:0 f:0 "));
}

TEST_F(OutputChainTest, ShortFileReadFails)
{
    trv_file_t *file = open_file(pattern(100));

    ctx_.need_in_memory = 1;
    ctx_.bufs = {1, 4096};

    // The range claims 200 bytes of a 100-byte file. The half-filled working buffer must not be
    // passed on, so the stage sees no call.
    EXPECT_EQ(trv_output_chain(&ctx_, chain({file_buf(file, 0, 200)})),
              TRV_ERROR);
    EXPECT_TRUE(rec_.calls.empty());
    EXPECT_TRUE(logged("[alert]"));
    EXPECT_TRUE(logged("ReadFile() read only 100 of 200 from \"" +
                       std::string((char *) file->name.data) + "\""));
}

/* A reused working buffer must not keep the end flags of its last use. */
TEST_F(OutputChainTest, EndFlagsGoOnlyWithTheFinalPiece)
{
    ctx_.need_in_temp = 1;
    // Six bytes become pieces of 4 and 2, so each text has a piece that is not its last. The
    // context is kept over all three calls on purpose, so that the same working buffer serves
    // them.
    ctx_.bufs = {1, 4};

    trv_buf_t *first = mem_buf("abcdef", true);
    first->flush = 1;
    EXPECT_EQ(trv_output_chain(&ctx_, chain({first})), TRV_OK);

    // This buffer has no flags, so a flush left over from the first one would show in its pieces.
    trv_buf_t *second = mem_buf("ghijkl", true);
    EXPECT_EQ(trv_output_chain(&ctx_, chain({second})), TRV_OK);

    trv_buf_t *third = mem_buf("mn", true);
    third->last_buf = 1;
    third->last_in_chain = 1;
    EXPECT_EQ(trv_output_chain(&ctx_, chain({third})), TRV_OK);

    ASSERT_EQ(rec_.shape(), (Shape{{4}, {2}, {4}, {2}, {2}}));
    EXPECT_EQ(rec_.data(), "abcdefghijklmn");

    std::vector<std::vector<bool>> flags; /* flush, last_buf, in_chain */
    for (const Call &c : rec_.calls) {
        const Piece &p = c.pieces[0];
        flags.push_back({p.flush, p.last_buf, p.last_in_chain});
    }
    EXPECT_EQ(flags, (std::vector<std::vector<bool>>{{false, false, false},
                                                     {true, false, false},
                                                     {false, false, false},
                                                     {false, false, false},
                                                     {false, true, true}}));
}

TEST_F(OutputChainTest, ErrorOrDoneFromTheStageEndsTheCall)
{
    trv_file_t *file = open_file(pattern(10000));

    // The casts give both values one type, which the braced list needs for the loop to deduce its
    // own.
    for (trv_int_t rc : {(trv_int_t) TRV_ERROR, (trv_int_t) TRV_DONE}) {
        SCOPED_TRACE(rc);

        trv_output_chain_ctx_t fresh{};
        ctx_ = fresh;
        ctx_.pool = pool_;
        ctx_.tag = &tag_word;
        ctx_.output_filter = Recorder::filter;
        ctx_.filter_ctx = &rec_;
        ctx_.need_in_memory = 1;
        ctx_.bufs = {2, 4096};
        rec_ = Recorder();
        rec_.rc = rc;

        // The range would take three pieces and the stage consumes what it gets, so no shortage of
        // buffers can stop the chain. Only the returned code ends it after the first call.
        EXPECT_EQ(trv_output_chain(&ctx_, chain({file_buf(file, 0, 10000)})),
                  rc);
        EXPECT_EQ(rec_.calls.size(), 1u);
    }
}

/*
 * A file opened for direct I/O: an unaligned start is read up to the next
 * alignment boundary in a buffer of its own, which is not recycled; then
 * aligned working buffers; a short aligned tail gets its own buffer.
 */
TEST_F(OutputChainTest, DirectIoReadsAlignedPieces)
{
    struct Case {
        const char *name;
        trv_off_t alignment, pos, last;
        // From 100 the first read stops at 512, giving 412 bytes. A full 1024 leads to 1536 and
        // leaves 564 up to 2100. With alignment 0 there is no such first step, so 1024 is followed
        // by 976.
        Shape shape;
        trv_int_t allocated;
    } cases[] = {
        {"unaligned start", 512, 100, 2100, {{412}, {1024, 564}}, 1},
        {"aligned start", 512, 512, 2100, {{1024, 564}}, 1},
        {"no alignment set", 0, 100, 2100, {{1024, 976}}, 1},
    };

    std::string content = pattern(3000);
    trv_file_t *file = open_file(content);
    // The file was opened in the ordinary way; this flag alone sends the chain down its direct I/O
    // path.
    file->directio = 1;

    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);

        trv_output_chain_ctx_t fresh{};
        ctx_ = fresh;
        ctx_.pool = pool_;
        ctx_.tag = &tag_word;
        ctx_.output_filter = Recorder::filter;
        ctx_.filter_ctx = &rec_;
        ctx_.sendfile = 1; /* not used for direct I/O files */
        ctx_.need_in_memory = 1;
        ctx_.alignment = c.alignment;
        ctx_.bufs = {2, 1024};
        rec_ = Recorder();

        EXPECT_EQ(
            trv_output_chain(&ctx_, chain({file_buf(file, c.pos, c.last)})),
            TRV_OK);
        EXPECT_EQ(rec_.shape(), c.shape);
        EXPECT_EQ(rec_.data(), content.substr(c.pos, c.last - c.pos));
        EXPECT_EQ(ctx_.allocated, c.allocated);
        // The context remembers that it met a direct I/O file, one more reason to start each case
        // with a fresh one.
        EXPECT_TRUE(ctx_.directio);
        // Just the 1024-byte working buffer comes back for reuse; the head and tail buffers with
        // their own sizes do not join the free list.
        EXPECT_EQ(length(ctx_.free), 1u);

        for (const Call &call : rec_.calls) {
            for (const Piece &p : call.pieces) {
                EXPECT_FALSE(p.in_file);
                /* only the full working buffers are tagged for reuse */
                EXPECT_EQ(p.tag == &tag_word, p.capacity == 1024);
            }
        }
    }
}
