/*
 * Checks that system error codes become texts cut to the room given, and that the heap wrappers
 * give writable or zeroed memory without logging. The text tests go through text_of(), which also
 * guards the byte behind the buffer. Known codes are asked for again after cut and unknown ones,
 * so a state change left by an earlier call would show.
 */
#include "os_test_util.h"

namespace {

std::string
text_of(trv_err_t err, size_t size)
{
    std::vector<u_char> buf(size + 1, 'Z');
    u_char *p = trv_strerror(err, buf.data(), size);
    EXPECT_GE(p, buf.data());
    EXPECT_LE(p, buf.data() + size);
    EXPECT_EQ(buf[size], 'Z'); /* nothing past the room given */
    // The length comes from the returned end pointer, so no terminating zero is relied on.
    return std::string((const char *) buf.data(), p - buf.data());
}

} // namespace

TEST(Win32Errno, SystemTexts)
{
    EXPECT_EQ(trv_strerror_init(), TRV_OK);

    struct {
        trv_err_t err;
        const char *text;
    } cases[] = {
        {ERROR_FILE_NOT_FOUND, "The system cannot find the file specified"},
        {ERROR_PATH_NOT_FOUND, "The system cannot find the path specified"},
        {ERROR_ACCESS_DENIED, "Access is denied"},
        {ERROR_NO_UNICODE_TRANSLATION,
         "No mapping for the Unicode character exists in the target "
         "multi-byte code page"},
    };

    for (const auto &c : cases) {
        SCOPED_TRACE(c.err);
        std::string text = text_of(c.err, TRV_MAX_ERROR_STR);
        EXPECT_EQ(text, c.text);
    }
}

TEST(Win32Errno, RoomGivenIsRespected)
{
    u_char buf[4] = {'x', 'x', 'x', 'x'};

    EXPECT_EQ(trv_strerror(ERROR_FILE_NOT_FOUND, buf, 0), buf);
    EXPECT_EQ(buf[0], 'x');

    /* a tight buffer gets the start of the text, not a formatting error */
    EXPECT_EQ(text_of(ERROR_FILE_NOT_FOUND, 10), "The system");
    // The full text has 41 characters, so 40 bytes lose just the final "d".
    EXPECT_EQ(text_of(ERROR_FILE_NOT_FOUND, 40),
              "The system cannot find the file specifie");

    /* and the language did not switch on the way */
    EXPECT_EQ(text_of(ERROR_PATH_NOT_FOUND, TRV_MAX_ERROR_STR),
              "The system cannot find the path specified");
}

TEST(Win32Errno, UnknownCodeNamesTheFormatError)
{
    std::string text = text_of(0x2fffffff, TRV_MAX_ERROR_STR);
    // A backward search from position 0 can match only at the start, so this tests the prefix.
    EXPECT_EQ(text.rfind("FormatMessage() error:(", 0), 0u) << text;
    EXPECT_EQ(text.back(), ')');

    /* known codes still have their texts afterwards */
    EXPECT_EQ(text_of(ERROR_FILE_NOT_FOUND, TRV_MAX_ERROR_STR),
              "The system cannot find the file specified");
}

TEST(Win32Alloc, HeapWrappers)
{
    CaptureLog log;

    u_char *p = (u_char *) trv_alloc(64, &log.log);
    ASSERT_NE(p, nullptr);
    // Filling all 64 bytes lets a memory checker catch a block that is too short.
    memset(p, 0xab, 64);
    trv_free(p);

    p = (u_char *) trv_calloc(4096, &log.log);
    ASSERT_NE(p, nullptr);
    for (size_t i = 0; i < 4096; i++) {
        ASSERT_EQ(p[i], 0) << i;
    }
    trv_free(p);

    EXPECT_TRUE(log.lines.empty());
}
