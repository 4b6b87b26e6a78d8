/*
 * Runs the parser on small files written to a temporary directory and checks what reached the
 * directive handlers and what was logged. The fixture builds just enough of a cycle by hand: a
 * module list, a configuration context, and the containers for dumped and open files. A parsed
 * directive takes one of two paths: a recording handler appends its words to g_record, or a slot
 * handler stores a value in slots_. Messages arrive in logged_ through a log writer. These three
 * places keep their content between parses, so a test that parses more than once clears what it
 * checks.
 */
#include "trv_config.h"
#include "trv_core.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include <stdlib.h>
#include <unistd.h>

/*
 * The configuration parser against a module of test directives: the
 * tokeniser, the dispatch rules, "-g" and block modes, include, the "-T"
 * copies and the slot handlers.
 */

namespace {

/* every recording directive appends "name arg arg;" or "name arg {" */
std::string g_record;

// Words are joined with "|" so that their boundaries stay visible: "a b" as one quoted word gives
// t|a b; while two words give t|a|b;. The closing text tells a plain directive from the start of a
// block.
void
record_words(trv_conf_t *cf, const char *end)
{
    trv_str_t *value = (trv_str_t *) cf->args->elts;

    for (trv_uint_t i = 0; i < cf->args->nelts; i++) {
        if (i) {
            g_record += '|';
        }
        // The length is passed along, so the record shows exactly the word the parser measured and
        // does not depend on the NUL behind it.
        g_record.append((char *) value[i].data, value[i].len);
        /* every word is followed by a NUL */
        EXPECT_EQ(value[i].data[value[i].len], '\0');
    }

    g_record += end;
}

char *
test_record(trv_conf_t *cf, trv_command_t *, void *)
{
    record_words(cf, ";");
    return TRV_CONF_OK;
}

char *
test_block(trv_conf_t *cf, trv_command_t *, void *)
{
    // Has to come before the nested parse, which fills the same cf->args with the words of the
    // inner directives.
    record_words(cf, "{");

    // With no file name the parser goes on in the current input up to the matching "}", so nested
    // blocks come back here by recursion.
    char *rv = trv_conf_parse(cf, NULL);

    // Added even when the inner parse failed; success is told by the returned value alone.
    g_record += "}";

    return rv;
}

// Stands in for the command tables inside a "lines" block and gets each line with its words in
// cf->args. Any text it returns other than TRV_CONF_OK makes the parser fail with that text as the
// message.
char *
test_lines(trv_conf_t *cf, trv_command_t *, void *)
{
    trv_str_t *value = (trv_str_t *) cf->args->elts;

    if (trv_strcmp(value[0].data, "bad") == 0) {
        return (char *) "bad line";
    }

    record_words(cf, ";");
    return TRV_CONF_OK;
}

/* a block whose lines go to a handler instead of the command tables */
char *
test_lines_block(trv_conf_t *cf, trv_command_t *, void *)
{
    // The handler is set on the shared parser state. Without putting the old state back,
    // directives after the block would go to test_lines too, and this holds after a failed parse
    // as well.
    trv_conf_t save = *cf;

    cf->handler = test_lines;
    cf->handler_conf = NULL;

    char *rv = trv_conf_parse(cf, NULL);

    *cf = save;

    return rv;
}

// One field for each slot directive. The handlers know nothing of this type: they get its address
// and the offset kept in the command table.
struct SlotConf {
    trv_flag_t flag;
    trv_str_t str;
    trv_array_t *str_array;
    trv_array_t *keyval;
    trv_int_t num;
    trv_int_t bounded;
    trv_int_t low_only;
    size_t size;
    trv_off_t off;
    trv_msec_t msec;
    time_t sec;
    trv_bufs_t bufs;
    trv_uint_t enum_value;
    trv_uint_t bitmask;
    trv_uint_t access;
    trv_int_t old_num;
};

// An empty name ends the list, so new entries go before it.
trv_conf_enum_t test_enum[] = {
    {trv_string("stop"), 1}, {trv_string("abort"), 2}, {trv_null_string, 0}};

trv_conf_bitmask_t test_bits[] = {
    {trv_string("a"), 0x2}, {trv_string("b"), 0x4}, {trv_null_string, 0}};

trv_conf_num_bounds_t test_bounds = {trv_conf_check_num_bounds, 1, 10};
// An upper bound of -1 means none, which also changes the message: it then speaks of "equal to or
// greater than 5" and not of a range.
trv_conf_num_bounds_t test_low_bound = {trv_conf_check_num_bounds, 5, -1};
// Run after the number is stored, so a deprecated directive still takes effect and adds a warning.
trv_conf_deprecated_t test_deprecated = {trv_conf_deprecated, "old_num", "num"};

#define MAIN_DIRECT (TRV_MAIN_CONF | TRV_DIRECT_CONF)
// Builds a command entry that writes to one field of SlotConf. The post argument is extra data for
// the handler: a value list for enum and bitmask, a check for numbers, or NULL.
#define SLOT(name, type, handler, field, post)                                 \
    {                                                                          \
        trv_string(name), MAIN_DIRECT | type, handler, 0,                      \
            offsetof(SlotConf, field), post                                    \
    }

// The first group covers the argument-count rules with handlers that merely record, and the second
// ties each slot handler to its field. The flags are checked by the parser before a handler runs,
// so the handlers need not count their words. The null command at the end stops the search.
trv_command_t test_commands[] = {
    {trv_string("t"), MAIN_DIRECT | TRV_CONF_ANY, test_record, 0, 0, NULL},
    {trv_string("blk"), MAIN_DIRECT | TRV_CONF_BLOCK | TRV_CONF_ANY, test_block,
     0, 0, NULL},
    {trv_string("lines"), MAIN_DIRECT | TRV_CONF_BLOCK | TRV_CONF_NOARGS,
     test_lines_block, 0, 0, NULL},
    {trv_string("one"), MAIN_DIRECT | TRV_CONF_TAKE1, test_record, 0, 0, NULL},
    {trv_string("fl"), MAIN_DIRECT | TRV_CONF_FLAG, test_record, 0, 0, NULL},
    {trv_string("more1"), MAIN_DIRECT | TRV_CONF_1MORE, test_record, 0, 0,
     NULL},
    {trv_string("more2"), MAIN_DIRECT | TRV_CONF_2MORE, test_record, 0, 0,
     NULL},
    {trv_string("t12"), MAIN_DIRECT | TRV_CONF_TAKE12, test_record, 0, 0, NULL},
    {trv_string("t7"), MAIN_DIRECT | TRV_CONF_TAKE7, test_record, 0, 0, NULL},
    /* a directive of another level only */
    {trv_string("h"), 0x02000000 | TRV_CONF_TAKE1, test_record, 0, 0, NULL},

    SLOT("flag", TRV_CONF_FLAG, trv_conf_set_flag_slot, flag, NULL),
    SLOT("str", TRV_CONF_TAKE1, trv_conf_set_str_slot, str, NULL),
    SLOT("str_array", TRV_CONF_TAKE1, trv_conf_set_str_array_slot, str_array,
         NULL),
    SLOT("keyval", TRV_CONF_TAKE2, trv_conf_set_keyval_slot, keyval, NULL),
    SLOT("num", TRV_CONF_TAKE1, trv_conf_set_num_slot, num, NULL),
    SLOT("bounded", TRV_CONF_TAKE1, trv_conf_set_num_slot, bounded,
         &test_bounds),
    SLOT("low_only", TRV_CONF_TAKE1, trv_conf_set_num_slot, low_only,
         &test_low_bound),
    SLOT("old_num", TRV_CONF_TAKE1, trv_conf_set_num_slot, old_num,
         &test_deprecated),
    SLOT("size", TRV_CONF_TAKE1, trv_conf_set_size_slot, size, NULL),
    SLOT("off", TRV_CONF_TAKE1, trv_conf_set_off_slot, off, NULL),
    SLOT("msec", TRV_CONF_TAKE1, trv_conf_set_msec_slot, msec, NULL),
    SLOT("sec", TRV_CONF_TAKE1, trv_conf_set_sec_slot, sec, NULL),
    SLOT("bufs", TRV_CONF_TAKE2, trv_conf_set_bufs_slot, bufs, NULL),
    SLOT("enum", TRV_CONF_TAKE1, trv_conf_set_enum_slot, enum_value, test_enum),
    SLOT("bitmask", TRV_CONF_1MORE, trv_conf_set_bitmask_slot, bitmask,
         test_bits),
    SLOT("access", TRV_CONF_TAKE123, trv_conf_set_access_slot, access, NULL),

    trv_null_command};

/* the test module takes the slot after the static modules */
constexpr trv_uint_t TEST_INDEX = 8;

// Has a command table but no context and no hooks, as the tests call the parser directly and never
// start a cycle.
trv_module_t test_module = {
    TRV_MODULE_V1, NULL, test_commands, TRV_CORE_MODULE,
    NULL,          NULL, NULL,          NULL,
    NULL,          NULL, NULL,          TRV_MODULE_V1_PADDING};

// The wdata pointer must lead to a std::string. The length is given because the text is not taken
// to end with a NUL.
void
capture_writer(trv_log_t *log, trv_uint_t, u_char *buf, size_t len)
{
    static_cast<std::string *>(log->wdata)->append((char *) buf, len);
}

// Gives every test a new directory, pool and cycle. Files are written through dir_, the real path,
// while the parser is given prefix_, the same path with a drive letter in front, and its messages
// are compared in that form.
class ConfTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        trv_time_init();
        trv_preinit_modules();

        // The flag is a global, so its old value is kept for TearDown.
        saved_use_stderr_ = trv_use_stderr;
        trv_use_stderr = 0;
        trv_dump_config = 0;

        g_record.clear();

        trv_memzero(&log_, sizeof(trv_log_t));
        log_.log_level = TRV_LOG_INFO;
        log_.writer = capture_writer;
        log_.wdata = &logged_;

        // A writable array is needed here, since mkdtemp replaces the X characters in place.
        char tmpl[] = "/tmp/conf_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        /* the names the server sees are in the Windows form */
        prefix_ = "C:" + dir_ + "/";

        pool_ = trv_create_pool(16384, &log_);
        ASSERT_NE(pool_, nullptr);

        cycle_ = trv_pcalloc_type<trv_cycle_t>(pool_);
        cycle_->pool = pool_;
        cycle_->log = &log_;

        // The test module's commands come first, then the configuration module, which supplies
        // "include". The NULL ends the list for code that walks it without a count.
        modules_[0] = &test_module;
        modules_[1] = &trv_conf_module;
        modules_[2] = NULL;
        // Set by hand, as this module is not among the static ones that get their index earlier.
        // It has to match the place in conf_ctx that is filled below.
        test_module.index = TEST_INDEX;
        cycle_->modules = modules_;
        cycle_->modules_n = 2;

        // Room for 16 pointers, so index 8 lies inside, and places without a configuration stay
        // null. The entry for the test module is the address of slots_, to which the handlers add
        // their field offset.
        cycle_->conf_ctx = (void ****) trv_pcalloc(pool_, 16 * sizeof(void *));
        cycle_->conf_ctx[TEST_INDEX] = (void ***) &slots_;
        init_slots();

        set_str(&cycle_->prefix, prefix_);
        set_str(&cycle_->conf_prefix, prefix_);

        // Starts with room for one file, so a test that dumps three also makes the array grow.
        ASSERT_EQ(trv_array_init(&cycle_->config_dump, pool_, 1,
                                 sizeof(trv_conf_dump_t)),
                  TRV_OK);
        // The tree is the lookup by name that goes with the array and keeps a file included twice
        // from being stored twice.
        trv_rbtree_init(&cycle_->config_dump_rbtree,
                        &cycle_->config_dump_sentinel,
                        trv_str_rbtree_insert_value);
        // Parts of two entries are small on purpose: a few open files are enough to reach a second
        // part.
        ASSERT_EQ(trv_list_init(&cycle_->open_files, pool_, 2,
                                sizeof(trv_open_file_t)),
                  TRV_OK);

        trv_memzero(&cf_, sizeof(trv_conf_t));
        // Room for ten words to begin with; longer directives make the array grow.
        cf_.args = trv_array_create(pool_, 10, sizeof(trv_str_t));
        cf_.cycle = cycle_;
        cf_.pool = pool_;
        cf_.temp_pool = pool_;
        cf_.log = &log_;
        cf_.ctx = cycle_->conf_ctx;
        // These two values decide what may match: core modules, and directives allowed at the main
        // level. That is why "h", which carries only another level's bit, is known but refused.
        cf_.module_type = TRV_CORE_MODULE;
        cf_.cmd_type = TRV_MAIN_CONF;
    }

    void TearDown() override
    {
        // Some tests switch the dump on, and this global must not stay set for the next one.
        trv_dump_config = 0;
        trv_use_stderr = saved_use_stderr_;
        trv_destroy_pool(pool_);
        std::string cmd = "rm -rf '" + dir_ + "'";
        EXPECT_EQ(system(cmd.c_str()), 0);
    }

    // Slot handlers take a value that differs from the unset marker as already given and report a
    // duplicate. The markers therefore have to be put back before each case that starts afresh.
    void init_slots()
    {
        // Zero is the starting state for the string and the buffer counts, which have no marker of
        // their own below.
        trv_memzero(&slots_, sizeof(slots_));
        slots_.flag = TRV_CONF_UNSET;
        slots_.str_array = (trv_array_t *) TRV_CONF_UNSET_PTR;
        slots_.keyval = NULL;
        slots_.num = TRV_CONF_UNSET;
        slots_.bounded = TRV_CONF_UNSET;
        slots_.low_only = TRV_CONF_UNSET;
        slots_.old_num = TRV_CONF_UNSET;
        slots_.size = TRV_CONF_UNSET_SIZE;
        slots_.off = TRV_CONF_UNSET;
        slots_.msec = TRV_CONF_UNSET_MSEC;
        slots_.sec = TRV_CONF_UNSET;
        slots_.enum_value = TRV_CONF_UNSET_UINT;
        // Starts at zero and not at a marker because the handler adds one bit per word to what is
        // there.
        slots_.bitmask = 0;
        slots_.access = TRV_CONF_UNSET_UINT;
    }

    // Copies the text into the pool with its final NUL, which is not part of len. The copy lives
    // as long as the pool, so temporary strings may be passed.
    void set_str(trv_str_t *s, const std::string &text)
    {
        s->len = text.size();
        s->data = (u_char *) trv_pnalloc(pool_, text.size() + 1);
        memcpy(s->data, text.c_str(), text.size() + 1);
    }

    /* writes DIR/name and returns its name as the server spells it */
    std::string write_file(const std::string &name, const std::string &text)
    {
        // The stream is a temporary that is flushed and closed at the end of the statement, before
        // any parse opens the file. Binary mode keeps line ends exactly as the test gives them.
        std::ofstream(dir_ + "/" + name, std::ios::binary) << text;
        return prefix_ + name;
    }

    /* parses text as the file DIR/name; true on success */
    bool parse_file(const std::string &name)
    {
        trv_str_t file;
        std::string full = prefix_ + name;
        set_str(&file, full);
        return trv_conf_parse(&cf_, &file) == TRV_CONF_OK;
    }

    bool parse_text(const std::string &text)
    {
        // Each call overwrites the same file, so the expected messages can always name test.conf.
        write_file("test.conf", text);
        return parse_file("test.conf");
    }

    // Parses text as it would come from the "-g" option, with no file behind it.
    bool parse_param(const std::string &text)
    {
        set_str(&cycle_->conf_param, text);
        return trv_conf_param(&cf_) == TRV_CONF_OK;
    }

    bool logged(const std::string &text) const
    {
        return logged_.find(text) != std::string::npos;
    }

    trv_log_t log_;
    std::string logged_;
    std::string dir_;
    std::string prefix_;
    trv_pool_t *pool_ = nullptr;
    trv_cycle_t *cycle_ = nullptr;
    trv_module_t *modules_[3];
    trv_conf_t cf_;
    SlotConf slots_;
    trv_uint_t saved_use_stderr_ = 0;
};

// Exactly one of record and error is set, and that choice tells the loop which outcome to check.
struct TokenCase {
    const char *text;
    const char *record; /* expected words, or NULL when the parse fails */
    const char *error;  /* expected message, when it fails */
};

TEST_F(ConfTest, Tokeniser)
{
    // The record can be read as a trace. For "blk a { t b; blk { } }" the outer block adds blk|a{,
    // the inner directive t|b;, the empty block blk{ and }, and the outer one its own } last.
    static const TokenCase cases[] = {
        {"t a b;", "t|a|b;", NULL},
        {"  t\ta\r\n b ;\n", "t|a|b;", NULL},
        {"", "", NULL},
        {"# only a comment\n   # and another", "", NULL},
        /* quotes keep separators, ";" and "{" */
        {"t \"a b;{\" 'c d';", "t|a b;{|c d;", NULL},
        /* escapes: quotes and backslash lose the backslash, \t \r \n are
           translated, any other pair stays */
        {"t \"a\\\"b\" 'c\\'d' \"e\\\\f\" \"g\\qh\";", "t|a\"b|c'd|e\\f|g\\qh;",
         NULL},
        {"t \"x\\ty\\rz\\n\";", "t|x\ty\rz\n;", NULL},
        {"t a\\ b;", "t|a\\ b;", NULL},
        {"t \\;;", "t|\\;;", NULL},
        /* "#" inside a word belongs to it; between words it comments */
        {"t a#b # c;\n;", "t|a#b;", NULL},
        /* "${name}" is one word, "}" does not end an unquoted word */
        {"t ${var}x a}b;", "t|${var}x|a}b;", NULL},
        /* "{" after a word that merely contains "$" opens a block */
        {"t $a{b};", NULL, "directive \"t\" is not terminated by \";\""},
        /* after a closing quote: ")" starts the next word */
        {"t \"a\");", "t|a|);", NULL},
        {"t \"a\"b;", NULL, "unexpected \"b\" in "},
        {"t \"a\";blk 'b'{ }", "t|a;blk|b{}", NULL},
        {"blk a { t b; blk { } }", "blk|a{t|b;blk{}}", NULL},
        {";", NULL, "unexpected \";\""},
        {"{", NULL, "unexpected \"{\""},
        {"}", NULL, "unexpected \"}\""},
        {"t a }", NULL, "unexpected \"}\""},
        {"t a", NULL, "unexpected end of file, expecting \";\" or \"}\""},
        {"t \"a;", NULL, "unexpected end of file, expecting \";\" or \"}\""},
        {"blk {", NULL, "unexpected end of file, expecting \"}\""},
    };

    for (const TokenCase &c : cases) {
        SCOPED_TRACE(c.text);
        // The record and the log are cleared for each row, or the words of earlier rows would be
        // compared as well.
        g_record.clear();
        logged_.clear();

        bool ok = parse_text(c.text);

        if (c.record) {
            EXPECT_TRUE(ok) << logged_;
            EXPECT_EQ(g_record, c.record);
            // A good text must log nothing, not even a warning.
            EXPECT_EQ(logged_, "");
        } else {
            EXPECT_FALSE(ok);
            // The words recorded before the error are not compared here, because directives in
            // front of it have already run.
            EXPECT_TRUE(logged(c.error)) << logged_;
            EXPECT_TRUE(logged("[emerg]")) << logged_;
        }
    }
}

TEST_F(ConfTest, Dispatch)
{
    // Each row breaks one rule, in an order from the form of the directive over its name and level
    // to the number of its arguments.
    static const struct {
        const char *text;
        const char *error;
    } cases[] = {
        {"t a {", "directive \"t\" is not terminated by \";\""},
        {"blk;", "directive \"blk\" has no opening \"{\""},
        {"foo bar;", "unknown directive \"foo\""},
        {"h a;", "\"h\" directive is not allowed here"},
        {"one;", "invalid number of arguments in \"one\" directive"},
        {"one a b;", "invalid number of arguments in \"one\" directive"},
        {"fl;", "invalid number of arguments in \"fl\" directive"},
        {"fl on off;", "invalid number of arguments in \"fl\" directive"},
        {"more1;", "invalid number of arguments in \"more1\" directive"},
        {"more2 a;", "invalid number of arguments in \"more2\" directive"},
        {"t12 a b c;", "invalid number of arguments in \"t12\" directive"},
        {"t7 1 2 3 4 5 6 7 8;",
         "invalid number of arguments in \"t7\" directive"},
        {"t7 1 2 3 4 5 6;", "invalid number of arguments in \"t7\" directive"},
    };

    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        logged_.clear();

        EXPECT_FALSE(parse_text(c.text));
        EXPECT_TRUE(
            logged(std::string(c.error) + " in " + prefix_ + "test.conf:1"))
            << logged_;
    }

    // The accepted side of the same rules, at the edges of each count. The last row has 12 words
    // with its name, more than the args array first has room for.
    static const char *const good[] = {
        "one a;",
        "fl on;",
        "more1 a b c;",
        "more2 a b;",
        "t12 a;",
        "t12 a b;",
        "t7 1 2 3 4 5 6 7;",
        "t;",
        "t 1 2 3 4 5 6 7 8 9 10 11;",
    };

    for (const char *text : good) {
        SCOPED_TRACE(text);
        logged_.clear();
        EXPECT_TRUE(parse_text(text)) << logged_;
    }
}

TEST_F(ConfTest, ErrorsNameTheLine)
{
    // The unknown name stands on the third line, after a directive and an empty line. The line end
    // in the expected text makes sure that the number is 3 and not merely starts with 3.
    EXPECT_FALSE(parse_text("t a;\n\n  foo;\n"));
    EXPECT_TRUE(
        logged("unknown directive \"foo\" in " + prefix_ + "test.conf:3\r\n"))
        << logged_;
}

TEST_F(ConfTest, HandlerBlock)
{
    EXPECT_TRUE(parse_text("lines { a b; c; }")) << logged_;
    // The word "lines" is missing because its own handler does not record it; only the two lines
    // inside went through test_lines.
    EXPECT_EQ(g_record, "a|b;c;");

    logged_.clear();
    // A handler takes plain lines ended by ";", so a block inside such a block is refused by the
    // parser before the handler sees it.
    EXPECT_FALSE(parse_text("lines { a { } }"));
    EXPECT_TRUE(logged("unexpected \"{\" in ")) << logged_;

    /* a text returned by the handler is the whole message */
    logged_.clear();
    // The offending line is the second, and the position is added by the parser, not by the
    // handler.
    EXPECT_FALSE(parse_text("lines {\nbad x;\n}"));
    EXPECT_TRUE(logged("[emerg] ")) << logged_;
    EXPECT_TRUE(logged(": bad line in " + prefix_ + "test.conf:2")) << logged_;
}

TEST_F(ConfTest, ParameterMode)
{
    EXPECT_TRUE(parse_param("t a; t \"b c\";")) << logged_;
    EXPECT_EQ(g_record, "t|a;t|b c;");
    EXPECT_EQ(cf_.conf_file, nullptr);

    // Messages end in "in command line" here, as there is neither a file nor a line number to
    // name.
    static const struct {
        const char *text;
        const char *error;
    } cases[] = {
        {"t a", "unexpected end of parameter, expecting \";\" in command line"},
        {"blk {", "block directives are not supported in -g option in "
                  "command line"},
        {"}", "unexpected \"}\" in command line"},
        {"foo;", "unknown directive \"foo\" in command line"},
    };

    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        logged_.clear();
        EXPECT_FALSE(parse_param(c.text));
        EXPECT_TRUE(logged(c.error)) << logged_;
        EXPECT_EQ(cf_.conf_file, nullptr);
    }

    /* no text, nothing to do */
    cycle_->conf_param.len = 0;
    // A length of zero alone marks the parameter as absent; the data of the last case is still in
    // place.
    EXPECT_EQ(trv_conf_param(&cf_), TRV_CONF_OK);
}

TEST_F(ConfTest, WordsAcrossTheReadBuffer)
{
    /* a word that crosses the 4096-byte buffer is read whole */
    std::string pad(4000, ' ');
    // The word starts at 4 + 4000 + 2 = 4006 and ends near 7006, so the buffer is used up in its
    // middle. The part already read has to be moved to the front before more is loaded.
    std::string word(3000, 'w');

    EXPECT_TRUE(parse_text("t a;" + pad + "t " + word + " b;")) << logged_;
    EXPECT_EQ(g_record, "t|a;t|" + word + "|b;");

    /* 4095 bytes is the longest word */
    g_record.clear();
    // With a buffer of 4096 bytes this leaves one byte spare. The line break in front of the word
    // shows that the separator before it does not count.
    std::string longest(4095, 'x');
    EXPECT_TRUE(parse_text("t\n" + longest + ";")) << logged_;
    EXPECT_EQ(g_record, "t|" + longest + ";");

    /* a long comment is no word */
    g_record.clear();
    // Text in a comment need not be kept, so it may be longer than two buffers without hitting the
    // limit for words.
    EXPECT_TRUE(parse_text("# " + std::string(9000, 'c') + "\nt a;"))
        << logged_;
    EXPECT_EQ(g_record, "t|a;");

    logged_.clear();
    // The message shows the first ten characters and the line where the word began, which is 3
    // after the two line breaks.
    EXPECT_FALSE(parse_text("t\n\n" + std::string(4100, 'y') + ";"));
    EXPECT_TRUE(logged("too long parameter \"yyyyyyyyyy...\" started in " +
                       prefix_ + "test.conf:3"))
        << logged_;

    logged_.clear();
    // Inside quotes the likely cause is a missing closing quote, so the message names the kind of
    // quote that was opened instead of showing the text.
    EXPECT_FALSE(parse_text("t \"" + std::string(5000, 'q')));
    EXPECT_TRUE(logged("too long parameter, probably missing terminating "
                       "\"\"\" character in " +
                       prefix_ + "test.conf:1"))
        << logged_;

    logged_.clear();
    EXPECT_FALSE(parse_text("t '" + std::string(5000, 'q')));
    EXPECT_TRUE(logged("missing terminating \"'\" character")) << logged_;
}

TEST_F(ConfTest, MissingFile)
{
    EXPECT_FALSE(parse_file("absent.conf"));
    EXPECT_TRUE(logged("[emerg] ")) << logged_;
    // The message ends right after the reason, with no file and line, because no configuration
    // file was open yet when this one could not be found.
    EXPECT_TRUE(logged("CreateFile() \"" + prefix_ +
                       "absent.conf\" failed (2: The system cannot find the "
                       "file specified)\r\n"))
        << logged_;
}

TEST_F(ConfTest, Include)
{
    write_file("main.conf", "t main;\ninclude inc.d/*.conf;\n"
                            "include inc.d/*.none;\ninclude one.conf;\n");
    ASSERT_EQ(mkdir((dir_ + "/inc.d").c_str(), 0700), 0);
    // Written before a.conf, yet expected after it: files that match a pattern are read in the
    // order of their names. The pattern that matches nothing is no error.
    write_file("inc.d/b.conf", "t b;");
    write_file("inc.d/a.conf", "t a;");
    write_file("one.conf", "t one;");

    EXPECT_TRUE(parse_file("main.conf")) << logged_;
    EXPECT_EQ(g_record, "t|main;t|a;t|b;t|one;");

    /* an error inside an included file names that file */
    logged_.clear();
    write_file("one.conf", "\nfoo;");
    // The same main file is parsed again, and the new one.conf fails on its second line. The
    // message must name the inner file, not the line of the include.
    EXPECT_FALSE(parse_file("main.conf"));
    EXPECT_TRUE(
        logged("unknown directive \"foo\" in " + prefix_ + "one.conf:2"))
        << logged_;

    /* a plain include of a missing file fails at the include */
    logged_.clear();
    write_file("main.conf", "t x;\ninclude gone.conf;");
    EXPECT_FALSE(parse_file("main.conf"));
    // Compared with a missing main file, the message now also gives the place of the include,
    // since main.conf was being read at that moment.
    EXPECT_TRUE(logged("CreateFile() \"" + prefix_ +
                       "gone.conf\" failed (2: The system cannot find the "
                       "file specified) in " +
                       prefix_ + "main.conf:2"))
        << logged_;
}

TEST_F(ConfTest, DumpKeepsEveryFileOnce)
{
    trv_dump_config = 1;

    ASSERT_EQ(mkdir((dir_ + "/d").c_str(), 0700), 0);
    // The same pattern is included twice, which runs the directives twice but must store each text
    // once.
    std::string main_text = "include d/*.conf;\ninclude d/*.conf;\n";
    write_file("main.conf", main_text);
    write_file("d/2.conf", "t two;");
    write_file("d/1.conf", "t one;\n");

    EXPECT_TRUE(parse_file("main.conf")) << logged_;
    EXPECT_EQ(g_record, "t|one;t|two;t|one;t|two;");

    ASSERT_EQ(cycle_->config_dump.nelts, 3u);
    trv_conf_dump_t *cd = (trv_conf_dump_t *) cycle_->config_dump.elts;

    // A file is entered when it is first opened, so the including file comes before those it
    // includes.
    const std::string names[] = {"main.conf", "d/1.conf", "d/2.conf"};
    const std::string texts[] = {main_text, "t one;\n", "t two;"};

    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(std::string((char *) cd[i].name.data, cd[i].name.len),
                  prefix_ + names[i]);
        // The stored buffer holds the file's full text between pos and last, including parts that
        // are no directives.
        EXPECT_EQ(std::string((char *) cd[i].buffer->pos,
                              cd[i].buffer->last - cd[i].buffer->pos),
                  texts[i]);
    }
}

TEST_F(ConfTest, DumpOfALargeFile)
{
    trv_dump_config = 1;

    // The text comes to 22890 bytes and needs several reads, so the copy has to be put together
    // from all of them and not just from the last.
    std::string text;
    for (int i = 0; i < 2000; i++) {
        text += "t word" + std::to_string(i) + ";\n";
    }

    EXPECT_TRUE(parse_text(text)) << logged_;
    ASSERT_EQ(cycle_->config_dump.nelts, 1u);
    trv_conf_dump_t *cd = (trv_conf_dump_t *) cycle_->config_dump.elts;
    EXPECT_EQ(std::string((char *) cd->buffer->pos,
                          cd->buffer->last - cd->buffer->pos),
              text);
}

struct SlotCase {
    const char *text;
    const char *error; /* NULL: accepted */
};

TEST_F(ConfTest, SlotValues)
{
    // Each directive appears once, apart from str_array, which collects values and so may be
    // repeated. The bounded values 10 and 5 lie exactly on their limits, which are allowed.
    ASSERT_TRUE(parse_text(
        "flag On; str \"a b\"; str_array x; str_array y; keyval k v;\n"
        "num 12; bounded 10; low_only 5; size 10k; off 2m; msec 1s;\n"
        "sec 1m; bufs 4 8k; enum ABORT; bitmask a b;\n"
        "access group:rw all:r;"))
        << logged_;

    // Written as "On" in the text, as the words of a flag are matched without regard to case; the
    // same goes for ABORT below.
    EXPECT_EQ(slots_.flag, 1);
    EXPECT_EQ(std::string((char *) slots_.str.data, slots_.str.len), "a b");
    ASSERT_EQ(slots_.str_array->nelts, 2u);
    EXPECT_EQ(((trv_str_t *) slots_.str_array->elts)[1].len, 1u);
    ASSERT_EQ(slots_.keyval->nelts, 1u);
    trv_keyval_t *kv = (trv_keyval_t *) slots_.keyval->elts;
    EXPECT_EQ(kv->key.data[0], 'k');
    EXPECT_EQ(kv->value.data[0], 'v');
    EXPECT_EQ(slots_.num, 12);
    EXPECT_EQ(slots_.bounded, 10);
    EXPECT_EQ(slots_.low_only, 5);
    // Units are turned into the field's base unit: 10k is 10 * 1024, 1s is 1000 milliseconds and
    // 1m as a time is 60 seconds.
    EXPECT_EQ(slots_.size, 10240u);
    EXPECT_EQ(slots_.off, 2 * 1024 * 1024);
    EXPECT_EQ(slots_.msec, 1000u);
    EXPECT_EQ(slots_.sec, 60);
    EXPECT_EQ(slots_.bufs.num, 4);
    EXPECT_EQ(slots_.bufs.size, 8192u);
    EXPECT_EQ(slots_.enum_value, 2u);
    // The two bits are joined: 0x2 | 0x4 = 0x6.
    EXPECT_EQ(slots_.bitmask, 0x6u);
    // The owner's rights need not be named: 0600 is added to 060 for the group and 04 for all,
    // which gives 0664.
    EXPECT_EQ(slots_.access, 0664u);
    EXPECT_EQ(logged_, "");
}

TEST_F(ConfTest, SlotFailures)
{
    // Where a row repeats a directive, the first one is accepted and stores its value, and the
    // second is refused because the field is no longer unset.
    static const SlotCase cases[] = {
        {"flag yes;", "invalid value \"yes\" in \"flag\" directive, it must be "
                      "\"on\" or \"off\" in "},
        {"flag on; flag off;", "\"flag\" directive is duplicate in "},
        {"str a; str b;", "\"str\" directive is duplicate"},
        {"num 1x;", "\"num\" directive invalid number"},
        {"num 1; num 2;", "\"num\" directive is duplicate"},
        {"bounded 11;", "value must be between 1 and 10"},
        {"bounded 0;", "value must be between 1 and 10"},
        {"low_only 4;", "value must be equal to or greater than 5"},
        {"size 10q;", "\"size\" directive invalid value"},
        {"off x;", "\"off\" directive invalid value"},
        {"msec 1x;", "\"msec\" directive invalid value"},
        {"msec 1; msec 2;", "\"msec\" directive is duplicate"},
        {"sec y;", "\"sec\" directive invalid value"},
        {"bufs 0 8k;", "\"bufs\" directive invalid value"},
        {"bufs 4 0;", "\"bufs\" directive invalid value"},
        {"bufs x 8k;", "\"bufs\" directive invalid value"},
        {"bufs 4 8k; bufs 2 4k;", "\"bufs\" directive is duplicate"},
        {"enum other;", "invalid value \"other\" in "},
        {"enum stop; enum stop;", "\"enum\" directive is duplicate"},
        {"bitmask a z;", "invalid value \"z\" in "},
        {"access user:x;", "invalid value \"user:x\" in "},
        {"access other:rw;", "invalid value \"other:rw\" in "},
        {"access all:r; access all:r;", "\"access\" directive is duplicate"},
    };

    for (const SlotCase &c : cases) {
        SCOPED_TRACE(c.text);
        logged_.clear();
        // Needed for every row: a value left by the row before would turn the expected message
        // into one about a duplicate.
        init_slots();

        EXPECT_FALSE(parse_text(c.text));
        EXPECT_TRUE(logged(c.error)) << logged_;
        EXPECT_TRUE(logged("[emerg]")) << logged_;
    }
}

TEST_F(ConfTest, SlotWarnings)
{
    /* a mask given twice is a warning, not an error */
    EXPECT_TRUE(parse_text("bitmask a b a;")) << logged_;
    // The repeated "a" adds nothing, as its bit is already set.
    EXPECT_EQ(slots_.bitmask, 0x6u);
    EXPECT_TRUE(logged("[warn] ")) << logged_;
    EXPECT_TRUE(logged("duplicate value \"a\" in ")) << logged_;

    logged_.clear();
    EXPECT_TRUE(parse_text("old_num 3;")) << logged_;
    // The value is stored all the same, so old configurations keep working.
    EXPECT_EQ(slots_.old_num, 3);
    EXPECT_TRUE(logged("[warn] ")) << logged_;
    EXPECT_TRUE(logged("the \"old_num\" directive is deprecated, use the "
                       "\"num\" directive instead in "))
        << logged_;
}

TEST_F(ConfTest, AccessSlot)
{
    // When "user" is not given, read and write for the owner are filled in, so "all:r" gives 0600
    // + 04 = 0604. When it is given it stands as written, and "user:r" stays at 0400.
    static const struct {
        const char *text;
        trv_uint_t access;
    } cases[] = {
        {"access user:rw group:r all:r;", 0644},
        {"access user:r;", 0400},
        {"access group:rw;", 0660},
        {"access all:r;", 0604},
    };

    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        init_slots();
        EXPECT_TRUE(parse_text(c.text)) << logged_;
        EXPECT_EQ(slots_.access, c.access);
    }
}

TEST_F(ConfTest, OpenFiles)
{
    trv_str_t a, a2, b, err;

    set_str(&a, "logs/a.log");
    // The same file as the first name, spelled out in full; the relative one is completed with the
    // prefix before the comparison.
    set_str(&a2, prefix_ + "logs/a.log");
    set_str(&b, "logs/b.log");
    err.len = 0;
    err.data = NULL;

    trv_open_file_t *fa = trv_conf_open_file(cycle_, &a);
    ASSERT_NE(fa, nullptr);
    // The call only enters the file in the cycle's list. Opening is a later step, so the
    // descriptor is still invalid.
    EXPECT_EQ(fa->fd, TRV_INVALID_FILE);
    EXPECT_EQ(std::string((char *) fa->name.data, fa->name.len),
              prefix_ + "logs/a.log");

    /* one entry per absolute name */
    EXPECT_EQ(trv_conf_open_file(cycle_, &a2), fa);
    EXPECT_NE(trv_conf_open_file(cycle_, &b), fa);

    /* standard error has no name and is never shared */
    trv_open_file_t *fe = trv_conf_open_file(cycle_, &err);
    ASSERT_NE(fe, nullptr);
    EXPECT_EQ(fe->fd, trv_stderr);
    EXPECT_EQ(fe->name.len, 0u);
    // With no name to compare, each call makes an entry of its own.
    EXPECT_NE(trv_conf_open_file(cycle_, &err), fe);
}

int g_flushed;

void
count_flush(trv_open_file_t *, trv_log_t *)
{
    g_flushed++;
}

TEST_F(ConfTest, FlushFiles)
{
    trv_str_t name;

    g_flushed = 0;

    /* more entries than the list's first part holds */
    for (int i = 0; i < 5; i++) {
        // Five different names fill parts of two entries, so the list has three parts and the walk
        // has to follow them all.
        set_str(&name, "f" + std::to_string(i));
        trv_open_file_t *f = trv_conf_open_file(cycle_, &name);
        ASSERT_NE(f, nullptr);
        // The third file, which opens the second part, has no flush function and must be skipped
        // without ending the walk. That leaves 5 - 1 = 4 calls.
        if (i != 2) {
            f->flush = count_flush;
        }
    }

    trv_conf_flush_files(cycle_);
    EXPECT_EQ(g_flushed, 4);
}

} // namespace
