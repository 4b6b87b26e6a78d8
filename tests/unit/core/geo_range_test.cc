/*
 * Checks the loader and writer of a binary table that maps IPv4 address ranges to text values. A
 * file is built as a byte string, either by hand with the put helpers or by the writer from an
 * in-memory tree and table. The fixture copies those bytes into aligned memory, loads them, and
 * looks addresses up by walking the loaded table itself. Damage cases start from the good
 * hand-made file, change one thing and usually recompute the checksum, so the refusal has to come
 * from a structural check. Log output is captured, which lets a test tell one reason for refusal
 * from another.
 */
#include <gtest/gtest.h>

#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "trv_config.h"
#include "trv_core.h"
#include "trv_geo_range.h"

/*
 * The binary geo range file: a file laid out by hand is loaded into a live
 * table; files whose offsets or lengths point outside the file or at the
 * wrong place are refused even with a correct checksum; the writer's file
 * loads back into the same table.
 */

namespace {

// Stores each log line as its own string. wdata must point to a vector of strings, which the
// fixture sets up before the first load. The text is copied by length, so it need not end in a
// NUL.
void
capture_writer(trv_log_t *log, trv_uint_t level, u_char *buf, size_t len)
{
    (void) level;
    static_cast<std::vector<std::string> *>(log->wdata)
        ->push_back(std::string((char *) buf, len));
}

// Writes in the byte order of the machine running the test, as the put64 and put16 helpers do.
// memcpy is used because a string's bytes cannot simply be written through a uint32_t pointer. The
// string must already reach at + 4 bytes.
void
put32(std::string &f, size_t at, uint32_t v)
{
    memcpy(&f[at], &v, 4);
}

void
put64(std::string &f, size_t at, uint64_t v)
{
    memcpy(&f[at], &v, 8);
}

void
put16(std::string &f, size_t at, uint16_t v)
{
    memcpy(&f[at], &v, 2);
}

// The checksum covers everything from byte 16 on and is stored at offset 12, so the header is not
// part of it. Call this after the last change to the body, on a string of at least 16 bytes; a
// shorter one would make the subtraction wrap.
void
seal(std::string &f)
{
    uint32_t crc = (uint32_t) crc32(0, (const Bytef *) f.data() + 16,
                                    (uInt) (f.size() - 16));
    put32(f, 12, crc);
}

/* where the pieces of the hand-made file lie */
const size_t REC_A = 16, REC_BB = 40, TERM = 64, TABLE = 80;
// The table has 65536 entries of 8 bytes, one for each upper half of an address, so the lists
// start at 80 + 524288 = 524368.
const size_t LISTS = TABLE + 65536 * 8;
// The first list takes two 16-byte ranges and an 8-byte null value that ends it, 40 bytes in all,
// and the second list follows directly.
const size_t LIST_0A00 = LISTS, LIST_0A01 = LISTS + 2 * 16 + 8;

/*
 * Values "A" and "BB"; 10.0.0.0-10.0.0.255 is A, 10.0.1.0-10.0.1.255 and
 * 10.1.0.5 are BB.
 */
std::string
hand_made()
{
    // The string starts zeroed, so the record at TERM, the unused table entries, the padding and
    // the null values that end both lists need no writes of their own. The length is exactly the
    // second list's one range plus its end marker.
    std::string f(LIST_0A01 + 16 + 8, '\0');

    memcpy(&f[0], "GEORNG", 6);
    f[6] = 0;
    f[7] = 8;
    put32(f, 8, 0x12345678);

    // A record is 16 bytes followed by its text, padded to 8. The length sits in the low bits of
    // the first word, and the offset at +8 points just behind the record. For "A" that is 16 + 16
    // = 32, and the next record starts at 40.
    put32(f, REC_A, 1 | 0x10000000);
    put64(f, REC_A + 8, REC_A + 16);
    f[REC_A + 16] = 'A';

    put32(f, REC_BB, 2 | 0x10000000);
    put64(f, REC_BB + 8, REC_BB + 16);
    memcpy(&f[REC_BB + 16], "BB", 2);

    // The index is the upper 16 bits of the address: 10.0.x.x is 0x0a00 and 10.1.x.x is 0x0a01.
    // Entries and range values hold offsets from the start of the file.
    put64(f, TABLE + 0x0a00 * 8, LIST_0A00);
    put64(f, TABLE + 0x0a01 * 8, LIST_0A01);

    put64(f, LIST_0A00, REC_A);
    put16(f, LIST_0A00 + 8, 0x0000);
    put16(f, LIST_0A00 + 10, 0x00ff);
    put64(f, LIST_0A00 + 16, REC_BB);
    put16(f, LIST_0A00 + 24, 0x0100);
    put16(f, LIST_0A00 + 26, 0x01ff);

    // This list refers to the same record as the second range above, so the loaded ranges must
    // share one value.
    put64(f, LIST_0A01, REC_BB);
    put16(f, LIST_0A01 + 8, 5);
    put16(f, LIST_0A01 + 10, 5);

    seal(f);
    return f;
}

// Holds the captured log, the loaded bytes and the resulting table together, because the table is
// only usable while mem_ keeps its contents.
class GeoRangeTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        // trv_use_stderr is a global, so its value is kept and put back in TearDown for the tests
        // that follow.
        saved_use_stderr_ = trv_use_stderr;
        trv_use_stderr = 0;
        trv_time_init();
        log_.log_level = TRV_LOG_INFO;
        log_.writer = capture_writer;
        log_.wdata = &lines_;
    }

    void TearDown() override
    {
        trv_use_stderr = saved_use_stderr_;
    }

    /* loads a copy of the bytes; the copy must outlive the table */
    trv_int_t load(const std::string &f)
    {
        // A vector of uint64_t gives the loader 8-byte aligned memory. Dividing and adding one
        // word always leaves room for the whole file, also when its size is not a multiple of 8.
        mem_.assign(f.size() / 8 + 1, 0);
        memcpy(mem_.data(), f.data(), f.size());
        // The old log and table are dropped first, so that logged() and table_ reflect this load
        // alone.
        lines_.clear();
        table_ = nullptr;
        return trv_geo_range_base_load(&log_, (const u_char *) "t.bin",
                                       (u_char *) mem_.data(), f.size(),
                                       &table_);
    }

    /* the value of an address, "-" for none */
    std::string find(uint32_t addr)
    {
        // Call only after a load that returned TRV_OK. The upper half of the address picks the
        // list, and the lower half is compared with each range until a null value ends it. A null
        // entry means the list is absent.
        trv_geo_range_t *r = table_[addr >> 16];
        for (; r && r->value; r++) {
            if ((addr & 0xffff) >= r->start && (addr & 0xffff) <= r->end) {
                return std::string((char *) r->value->data, r->value->len);
            }
        }
        return "-";
    }

    bool logged(const char *text)
    {
        for (const auto &l : lines_) {
            if (l.find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

    trv_uint_t saved_use_stderr_ = 0;
    trv_log_t log_{};
    std::vector<std::string> lines_;
    std::vector<uint64_t> mem_;
    trv_geo_range_t **table_ = nullptr;
};

TEST_F(GeoRangeTest, HandMadeFileLoads)
{
    ASSERT_EQ(load(hand_made()), TRV_OK);

    EXPECT_EQ(find(0x0a000000), "A");
    EXPECT_EQ(find(0x0a0000ff), "A");
    EXPECT_EQ(find(0x0a000100), "BB");
    EXPECT_EQ(find(0x0a000200), "-");
    EXPECT_EQ(find(0x0a010005), "BB");
    EXPECT_EQ(find(0x0a010006), "-");
    EXPECT_EQ(find(0x0b000000), "-");
    // Pointers are compared, not texts: both offsets named one record, and they must become one
    // address.
    EXPECT_EQ(table_[0x0a00][1].value, table_[0x0a01][0].value);
    EXPECT_TRUE(table_[0x0a00][1].value->valid);
}

TEST_F(GeoRangeTest, DamagedFilesAreRefused)
{
    const std::string good = hand_made();

    // Each case edits a fresh copy of the good file. The lambdas capture nothing, so they convert
    // to plain function pointers. Cutting 8 bytes removes the last end marker; cutting 16 also
    // removes the start and end of the last range, leaving only its value offset.
    const struct {
        const char *name;
        void (*damage)(std::string &f);
        // False leaves the old checksum in place, which is how the changed text byte is caught by
        // the CRC and not by a later check.
        bool reseal;
        const char *message;
    } cases[] = {
        {"wrong magic", [](std::string &f) { f[0] = 'X'; }, true,
         "incompatible binary geo range base"},
        {"4-byte pointers", [](std::string &f) { f[7] = 4; }, true,
         "incompatible binary geo range base"},
        {"big-endian", [](std::string &f) { put32(f, 8, 0x78563412); }, true,
         "incompatible binary geo range base"},
        {"header only", [](std::string &f) { f.resize(16); }, true,
         "truncated binary geo range base"},
        {"shorter than a table", [](std::string &f) { f.resize(TABLE + 8); },
         true, "truncated binary geo range base"},
        {"changed byte", [](std::string &f) { f[REC_A + 16] = 'Z'; }, false,
         "CRC32 mismatch"},
        /* each below has a correct checksum */
        {"text longer than the file",
         [](std::string &f) { put32(f, REC_A, 0x0fffffff | 0x10000000); }, true,
         "corrupted"},
        {"text offset past the end",
         [](std::string &f) { put64(f, REC_A + 8, (uint64_t) 1 << 40); }, true,
         "corrupted"},
        {"text offset elsewhere",
         [](std::string &f) { put64(f, REC_BB + 8, REC_A + 16); }, true,
         "corrupted"},
        {"record flags",
         [](std::string &f) { put32(f, REC_A, 1 | 0x10000000 | 0x40000000); },
         true, "corrupted"},
        {"no value terminator", [](std::string &f) { put32(f, TERM, 1); }, true,
         "corrupted"},
        {"table entry past the end",
         [](std::string &f) { put64(f, TABLE + 0x0a01 * 8, f.size() + 64); },
         true, "corrupted"},
        {"table entry inside a list",
         [](std::string &f) { put64(f, TABLE + 0x0a01 * 8, LIST_0A00 + 16); },
         true, "corrupted"},
        {"extra table entry",
         [](std::string &f) { put64(f, TABLE + 0x0b00 * 8, LIST_0A00); }, true,
         "corrupted"},
        {"range value past the end",
         [](std::string &f) { put64(f, LIST_0A01, (uint64_t) 1 << 33); }, true,
         "corrupted"},
        {"range value inside a text",
         [](std::string &f) { put64(f, LIST_0A01, REC_BB + 16); }, true,
         "corrupted"},
        {"range value in the table",
         [](std::string &f) { put64(f, LIST_0A01, TABLE); }, true, "corrupted"},
        {"range start after its end",
         [](std::string &f) { put16(f, LIST_0A01 + 8, 6); }, true, "corrupted"},
        {"last list cut off", [](std::string &f) { f.resize(f.size() - 8); },
         true, "corrupted"},
        {"last range cut in half",
         [](std::string &f) { f.resize(f.size() - 16); }, true, "corrupted"},
        {"bytes after the last list", [](std::string &f) { f.append(8, '\0'); },
         true, "corrupted"},
    };

    for (const auto &c : cases) {
        std::string f = good;
        c.damage(f);
        if (c.reseal && f.size() >= 16) {
            seal(f);
        }
        // The return value is the same for every kind of damage, so the message is what shows
        // which check refused the file.
        EXPECT_EQ(load(f), TRV_DECLINED) << c.name;
        EXPECT_TRUE(logged(c.message)) << c.name;
    }

    /* the good file still loads after all that */
    EXPECT_EQ(load(good), TRV_OK);
}

// Builds a value and the tree node that refers to it, both from the pool. The text is not copied,
// so it must outlive the tree; the callers pass string literals.
trv_geo_value_node_t *
value_node(trv_pool_t *pool, trv_rbtree_t *tree, const char *text)
{
    auto *v = trv_pcalloc_type<trv_variable_value_t>(pool);
    v->len = strlen(text);
    v->data = (u_char *) text;
    v->valid = 1;

    auto *n = trv_pcalloc_type<trv_geo_value_node_t>(pool);
    // The node is keyed by the CRC of its text, and the string is filled in before the insert
    // because the insert function chosen for this tree orders nodes by it when keys are equal.
    n->sn.node.key = trv_crc32_long(v->data, v->len);
    n->sn.str.len = v->len;
    n->sn.str.data = v->data;
    n->value = v;
    trv_rbtree_insert(tree, &n->sn.node);
    return n;
}

TEST_F(GeoRangeTest, WrittenFileLoadsBack)
{
    trv_pool_t *pool = trv_create_pool(16384, &log_);
    ASSERT_NE(pool, nullptr);

    trv_rbtree_t tree;
    trv_rbtree_node_t sentinel;
    trv_rbtree_init(&tree, &sentinel, trv_str_rbtree_insert_value);

    const char *texts[] = {"one", "two", "three", "a longer value text"};
    trv_variable_value_t *values[4];
    // The writer is told the file size in advance, so the test adds it up: the fixed minimum, one
    // record per value, and later the lists. "two" is used by no range but is in the tree, so its
    // record counts too.
    size_t size = TRV_GEO_MIN_BASE_SIZE;
    for (int i = 0; i < 4; i++) {
        values[i] = value_node(pool, &tree, texts[i])->value;
        size += trv_geo_value_record_size(values[i]->len);
    }

    auto **table = (trv_geo_range_t **) trv_pcalloc(
        pool, TRV_GEO_TABLE_SIZE * sizeof(trv_geo_range_t *));
    /* 192.168.0.0-192.168.0.9 one, .0.10-.0.20 three; 10.0.0.0/16 four */
    auto *l1 =
        (trv_geo_range_t *) trv_pcalloc(pool, 3 * sizeof(trv_geo_range_t));
    // Three elements are allocated for two ranges; the zeroed third one has the null value that
    // ends the list.
    l1[0] = {values[0], 0, 9};
    l1[1] = {values[2], 10, 20};
    table[0xc0a8] = l1;
    auto *l2 =
        (trv_geo_range_t *) trv_pcalloc(pool, 2 * sizeof(trv_geo_range_t));
    l2[0] = {values[3], 0, 0xffff};
    table[0x0a00] = l2;
    // Two ranges and an end marker for the first list, one range and an end marker for the second:
    // 40 + 24 = 64 bytes.
    size += 2 * 16 + 8 + 16 + 8;

    std::string name = ::testing::TempDir() + "geo_range_test.bin";

    /* a size that does not match the table writes nothing */
    unlink(name.c_str());
    // The file was unlinked first, so its absence afterwards proves that this call created
    // nothing, even if an earlier run had left one behind.
    trv_geo_range_base_write(&log_, (u_char *) name.c_str(), size + 8, &tree,
                             table);
    EXPECT_NE(access(name.c_str(), F_OK), 0);

    trv_geo_range_base_write(&log_, (u_char *) name.c_str(), size, &tree,
                             table);

    std::string f;
    {
        FILE *fp = fopen(name.c_str(), "rb");
        ASSERT_NE(fp, nullptr);
        char buf[65536];
        size_t n;
        while ((n = fread(buf, 1, sizeof(buf), fp)) > 0) {
            f.append(buf, n);
        }
        fclose(fp);
    }
    // Removed before the checks below, so a failing one does not leave the file in the temporary
    // directory.
    unlink(name.c_str());

    ASSERT_EQ(f.size(), size);
    ASSERT_EQ(load(f), TRV_OK);
    EXPECT_EQ(find(0xc0a80000), "one");
    EXPECT_EQ(find(0xc0a80009), "one");
    EXPECT_EQ(find(0xc0a8000a), "three");
    // 0x15 is 21, one past the range that ends at 20.
    EXPECT_EQ(find(0xc0a80015), "-");
    EXPECT_EQ(find(0x0a00ffff), "a longer value text");
    EXPECT_EQ(find(0x0a010000), "-");

    trv_destroy_pool(pool);
}

} // namespace
