/*
 * Exercises the file layer with real files: opening, listing, globbing, renaming, mapping and
 * console output, all with UTF-8 names that are converted to UTF-16 and checked on the way. Tests
 * that touch the disk build their names under a TempDir and compare both the return value and
 * trv_errno, since failures are told apart by the Windows error code. Directory contents are read
 * back through list_dir(), which the rename tests use to prove that no side file stays behind.
 * Tests that pass a CaptureLog also check what was logged, which is mostly nothing.
 */
#include "os_test_util.h"
#include <thread>
#include <atomic>

#include "trv_file.h"

namespace {

/* The UTF-8 names of a directory listing, "." and ".." left out. */
std::vector<std::string>
list_dir(const std::string &name)
{
    std::vector<std::string> names;
    trv_dir_t dir{};
    trv_str_t s{name.size(), U(name)};

    EXPECT_EQ(trv_open_dir(&s, &dir), TRV_OK) << trv_errno;

    // The cap ends the loop even if reading never reports an end; a normal listing leaves through
    // the break below.
    for (int i = 0; i < 1000; i++) {
        if (trv_read_dir(&dir) != TRV_OK) {
            // A failed read is the normal end of a listing only with this code; any other error
            // fails the test.
            EXPECT_EQ(trv_errno, (trv_err_t) ERROR_NO_MORE_FILES);
            break;
        }

        std::string entry((const char *) trv_de_name(&dir),
                          trv_de_namelen(&dir));
        // The reported length must match the terminated name, so callers may use either one.
        EXPECT_EQ(strlen((const char *) trv_de_name(&dir)),
                  trv_de_namelen(&dir));

        if (entry != "." && entry != "..") {
            names.push_back(entry);
        }
    }

    EXPECT_EQ(trv_close_dir(&dir), TRV_OK);

    return names;
}

std::string
strerror_text(trv_err_t err)
{
    u_char buf[TRV_MAX_ERROR_STR];
    u_char *p = trv_strerror(err, buf, sizeof(buf));
    // The end pointer gives the length, so the buffer needs no terminating zero.
    return std::string((const char *) buf, p - buf);
}

} // namespace

/* Non-ASCII and long names: created, listed and deleted under UTF-8. */
TEST(Win32Files, NonAsciiAndLongNamesRoundTrip)
{
    TempDir tmp;

    /* 300 characters in all; the components stay within the host's limit */
    std::string dir1 = tmp / (std::string(90, 'd') + "\xc3\xa4");
    std::string dir2 = dir1 + "/" + std::string(90, 'e');
    std::string longname = dir2 + "/" + "f\xf0\x9f\x98\x80";
    // Pads by characters, not bytes: the umlaut takes two bytes and the emoji four, yet each
    // counts once. The padding absorbs whatever length the temporary path has, which must leave
    // the name so far at no more than 300 characters.
    longname +=
        std::string(300 - trv_utf8_length(U(longname), longname.size()), 'g');
    ASSERT_EQ(trv_utf8_length(U(longname), longname.size()), 300u);

    std::string nonascii = tmp / "p\xc3\xa4iv\xc3\xa4-\xe2\x82\xac.txt";

    ASSERT_NE(trv_create_dir(U(dir1), 0), TRV_FILE_ERROR) << trv_errno;
    ASSERT_NE(trv_create_dir(U(dir2), 0), TRV_FILE_ERROR) << trv_errno;

    // Both names take the same path through create, reopen, query, list and delete, so the short
    // and the long conversion are held to one behaviour.
    for (const std::string &name : {nonascii, longname}) {
        SCOPED_TRACE(name);

        trv_fd_t fd =
            trv_open_file(U(name), TRV_FILE_RDWR, TRV_FILE_CREATE_OR_OPEN, 0);
        ASSERT_NE(fd, TRV_INVALID_FILE) << trv_errno;
        EXPECT_EQ(trv_write_fd(fd, (void *) "abc", 3), 3);
        // Closing reports success as nonzero, unlike the calls that return TRV_OK.
        EXPECT_NE(trv_close_file(fd), 0);

        /* an existing file opens again under its checked name */
        fd = trv_open_file(U(name), TRV_FILE_RDONLY, TRV_FILE_OPEN, 0);
        ASSERT_NE(fd, TRV_INVALID_FILE) << trv_errno;
        char buf[8];
        // Asking for 8 bytes of a 3-byte file gives a short count, not an error.
        EXPECT_EQ(trv_read_fd(fd, buf, sizeof(buf)), 3);
        EXPECT_NE(trv_close_file(fd), 0);

        trv_file_info_t fi;
        ASSERT_NE(trv_file_info(U(name), &fi), TRV_FILE_ERROR) << trv_errno;
        EXPECT_TRUE(trv_is_file(&fi));
        EXPECT_EQ(trv_file_size(&fi), 3);

        // The listing returns bare names, so the path is split at its last slash and only the last
        // part is looked up.
        std::string parent = name.substr(0, name.rfind('/'));
        std::string base = name.substr(name.rfind('/') + 1);
        auto names = list_dir(parent);
        EXPECT_NE(std::find(names.begin(), names.end(), base), names.end());

        ASSERT_NE(trv_delete_file(U(name)), TRV_FILE_ERROR) << trv_errno;
        // Querying the deleted name must fail with "file not found" and not "path not found",
        // because its directory is still there.
        EXPECT_EQ(trv_file_info(U(name), &fi), TRV_FILE_ERROR);
        EXPECT_EQ(trv_errno, (trv_err_t) ERROR_FILE_NOT_FOUND);
    }

    /* a failing call on a heap-converted name reports the call's error */
    std::string missing = longname + "x";
    // The directory exists and only the last component is missing, hence error 2; the next case
    // lacks a directory in the middle and gets error 3. The code must survive the release of the
    // converted name.
    EXPECT_EQ(trv_open_file(U(missing), TRV_FILE_RDONLY, TRV_FILE_OPEN, 0),
              TRV_INVALID_FILE);
    EXPECT_EQ(trv_errno, (trv_err_t) ERROR_FILE_NOT_FOUND);

    std::string nopath = dir2 + "/" + std::string(200, 'h') + "/x";
    EXPECT_EQ(trv_open_file(U(nopath), TRV_FILE_RDONLY, TRV_FILE_OPEN, 0),
              TRV_INVALID_FILE);
    EXPECT_EQ(trv_errno, (trv_err_t) ERROR_PATH_NOT_FOUND);

    // The inner directory goes first, because a directory must be empty to be removed; the loop
    // has already deleted the files.
    EXPECT_NE(trv_delete_dir(U(dir2)), TRV_FILE_ERROR) << trv_errno;
    EXPECT_NE(trv_delete_dir(U(dir1)), TRV_FILE_ERROR) << trv_errno;
    EXPECT_FALSE(exists(dir1));
}

TEST(Win32Files, InvalidUtf8IsNoUnicodeTranslation)
{
    TempDir tmp;

    // Each name breaks UTF-8 in another way: a byte that never occurs, a sequence cut short, an
    // overlong zero, a value above 0x10FFFF and a wrong continuation byte. The last one is long
    // enough to leave the fixed buffer, so the heap path must report the same error.
    const std::string names[] = {
        tmp / "bad\xff",
        tmp / "cut\xe2\x82",
        tmp / "overlong\xc0\x80",
        tmp / "above\xf4\x90\x80\x80",                  /* 0x110000 */
        tmp / (std::string(300, 'x') + "\xe2\x28\xa1"), /* on the heap */
    };

    for (const auto &name : names) {
        SCOPED_TRACE(name);

        // Clearing the error first keeps a code left by the previous name from passing the check.
        trv_set_errno(0);
        EXPECT_EQ(
            trv_open_file(U(name), TRV_FILE_RDWR, TRV_FILE_CREATE_OR_OPEN, 0),
            TRV_INVALID_FILE);
        EXPECT_EQ(trv_errno, (trv_err_t) ERROR_NO_UNICODE_TRANSLATION);

        EXPECT_EQ(trv_delete_file(U(name)), TRV_FILE_ERROR);
        // 1113 is the numeric value of ERROR_NO_UNICODE_TRANSLATION, so the delete call is held to
        // the number itself.
        EXPECT_EQ(trv_errno, (trv_err_t) 1113);
    }
}

TEST(Win32Files, MissingFileAndPathErrorsAndTexts)
{
    TempDir tmp;
    trv_file_info_t fi;

    // The codes are plain numbers so that the constants are pinned too: 2 when only the file is
    // missing, 3 when a directory on the way is.
    struct {
        std::string name;
        trv_err_t err;
        const char *text;
    } cases[] = {
        {tmp / "missing.txt", 2, "The system cannot find the file specified"},
        {tmp / "nodir/missing.txt", 3,
         "The system cannot find the path specified"},
    };

    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);

        EXPECT_EQ(trv_open_file(U(c.name), TRV_FILE_RDONLY, TRV_FILE_OPEN, 0),
                  TRV_INVALID_FILE);
        EXPECT_EQ(trv_errno, c.err);

        // Opening and querying must agree on the code, as callers decide by it whether a file is
        // merely absent.
        EXPECT_EQ(trv_file_info(U(c.name), &fi), TRV_FILE_ERROR);
        EXPECT_EQ(trv_errno, c.err);

        EXPECT_EQ(strerror_text(c.err), c.text);
    }

    /* a directory whose parent does not exist */
    EXPECT_EQ(trv_create_dir(U(tmp / "nodir/sub"), 0), TRV_FILE_ERROR);
    EXPECT_EQ(trv_errno, (trv_err_t) ERROR_PATH_NOT_FOUND);
}

/* Names Windows would take for another file are refused (error 2). */
TEST(Win32Files, NameCheckTable)
{
    TempDir tmp;
    write_text(tmp / "file.txt", "x");
    write_text(tmp / ".hidden", "x");
    ASSERT_EQ(mkdir((tmp / "sub").c_str(), 0700), 0);

    /*
     * The host keeps trailing dots and spaces, so these exist here: only
     * the check stands between them and a call that Windows would send to
     * "file.txt" or "sub".
     */
    for (const char *n :
         {"file.txt.", "file.txt..", "file.txt ", "file.txt. ."}) {
        write_text(tmp / n, "x");
    }
    // These directories hold a real file.txt, so a lookup that skipped the check would succeed and
    // expose itself.
    for (const char *n : {"sub.", "sub "}) {
        ASSERT_EQ(mkdir((tmp / n).c_str(), 0700), 0);
        write_text(tmp / n + "/file.txt", "x");
    }

    // Here valid means that trv_file_info() succeeds, so a well-formed name without a file also
    // counts as false. "NoSuchFolder/NuL" must give error 2, while an ordinary name in a missing
    // folder gives 3; the code therefore shows that the name itself was refused.
    struct {
        std::string name;
        bool valid;
    } cases[] = {
        {tmp / "file.txt", true},
        {tmp / ".hidden", true},
        {tmp / "./file.txt", true},
        {tmp / "sub/", true},
        {tmp / "sub//file.txt", false}, /* valid form, no such file */
        {tmp / "file.txt.", false},     /* trailing dot */
        {tmp / "file.txt..", false},
        {tmp / "file.txt ", false}, /* trailing space */
        {tmp / "file.txt. .", false},
        {tmp / "file.txt:stream", false}, /* alternate data stream */
        {tmp / "file.txt::$DATA", false},
        {tmp / "sub./file.txt", false}, /* a directory with a dot */
        {tmp / "sub /file.txt", false},
        {tmp / "sub:x/file.txt", false},
        /* reserved device names in any folder, case or extension */
        {tmp / "nul", false},
        {tmp / "NoSuchFolder/NuL", false},
        {tmp / "sub/nul.txt", false},
        {tmp / "sub/CON", false},
        {tmp / "prn.x.y", false},
        {tmp / "aux:", false},
        {tmp / "com1", false},
        {tmp / "LPT9.log", false},
        {tmp / "nul /file.txt", false},
        /* near misses are ordinary names */
        {tmp / "null.txt", true},
        {tmp / "com0", true},
        {tmp / "lpt10", true},
        {tmp / "console", true},
        {tmp / "sub/anul", true},
    };
    // The near misses have to exist, or a correct pass through the check would still end in "file
    // not found".
    for (const char *n :
         {"null.txt", "com0", "lpt10", "console", "sub/anul"}) {
        write_text(tmp / n, "x");
    }

    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        trv_file_info_t fi;

        // The error is reset for each row, since nearly all refused rows expect the same code and
        // a stale one would hide a miss.
        trv_set_errno(0);
        trv_int_t rc = trv_file_info(U(c.name), &fi);

        if (c.valid) {
            EXPECT_NE(rc, TRV_FILE_ERROR) << trv_errno;
            continue;
        }

        EXPECT_EQ(rc, TRV_FILE_ERROR);
        EXPECT_EQ(trv_errno, (trv_err_t) ERROR_FILE_NOT_FOUND);
    }

    /* every checked operation refuses them, even where the file exists */
    std::string bad = tmp / "file.txt.";
    EXPECT_EQ(trv_open_file(U(bad), TRV_FILE_RDONLY, TRV_FILE_OPEN, 0),
              TRV_INVALID_FILE);
    EXPECT_EQ(trv_errno, (trv_err_t) ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(trv_delete_file(U(tmp / "file.txt ")), TRV_FILE_ERROR);
    EXPECT_EQ(trv_errno, (trv_err_t) ERROR_FILE_NOT_FOUND);
    // The source is a good name here, so it is the target that has to be checked as well.
    EXPECT_EQ(trv_rename_file(U(tmp / "file.txt"), U(tmp / "new.txt:s")),
              TRV_FILE_ERROR);
    EXPECT_EQ(trv_errno, (trv_err_t) ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(trv_create_dir(U(tmp / "sub./new"), 0), TRV_FILE_ERROR);
    EXPECT_EQ(trv_errno, (trv_err_t) ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(trv_delete_dir(U(tmp / "sub.")), TRV_FILE_ERROR);
    EXPECT_EQ(trv_errno, (trv_err_t) ERROR_FILE_NOT_FOUND);
    // The refused deletions must have left their files in place, which shows that the call never
    // reached the disk.
    EXPECT_TRUE(exists(tmp / "file.txt "));
    EXPECT_TRUE(exists(tmp / "sub."));

    /* a drive letter and its colon before the first separator pass */
    std::string drive = "C:" + tmp.path + "/file.txt";
    trv_file_info_t fi;
    EXPECT_NE(trv_file_info(U(drive), &fi), TRV_FILE_ERROR) << trv_errno;

    /* a new name needs only its directory */
    std::string fresh = tmp / "sub/new.txt";
    size_t len = 0;
    // With no buffer and a length of 0 the result comes from the heap and is released with
    // trv_free(). On return len holds the number of UTF-16 units, the terminating zero included.
    WCHAR *u = trv_utf8_to_utf16(nullptr, U(fresh), &len, 0);
    ASSERT_NE(u, nullptr);
    // With the last argument 1 the final component may be missing as long as its directory exists;
    // with 0 the whole name must exist. The same absent file therefore passes first and fails
    // next.
    EXPECT_EQ(trv_win32_check_filename(u, len, 1), TRV_OK) << trv_errno;
    EXPECT_EQ(trv_win32_check_filename(u, len, 0), TRV_ERROR);
    EXPECT_EQ(trv_errno, (trv_err_t) ERROR_FILE_NOT_FOUND);
    trv_free(u);

    /* a refused name comes back unchanged, whichever state refused it */
    for (std::string name : {tmp / "1.", tmp / "sub/x:y", tmp / "sub/nul",
                             tmp / "nodir/new.txt"}) {
        SCOPED_TRACE(name);
        len = 0;
        u = trv_utf8_to_utf16(nullptr, U(name), &len, 0);
        ASSERT_NE(u, nullptr);
        // The check works on the caller's own buffer, so a copy is taken to compare every unit,
        // including the terminator, after the refusal.
        std::vector<WCHAR> before(u, u + len);
        EXPECT_EQ(trv_win32_check_filename(u, len, 1), TRV_ERROR);
        EXPECT_EQ(std::vector<WCHAR>(u, u + len), before);
        trv_free(u);
    }
}

TEST(Win32Files, ReadAndWriteAtOffsets)
{
    TempDir tmp;
    CaptureLog log;
    std::string name = tmp / "data.bin";

    trv_file_t file{};
    file.name.data = U(name);
    file.name.len = name.size();
    file.log = &log.log;
    file.fd =
        trv_open_file(file.name.data, TRV_FILE_RDWR, TRV_FILE_TRUNCATE, 0);
    ASSERT_NE(file.fd, TRV_INVALID_FILE) << trv_errno;

    EXPECT_EQ(trv_write_file(&file, U("hello"), 5, 0), 5);
    // Writing at 10 after five bytes at 0 leaves positions 5 to 9 unwritten; they read back as
    // zeros.
    EXPECT_EQ(trv_write_file(&file, U("world"), 5, 10), 5);
    // The offset counts bytes transferred, not the file position: two writes of 5 give 10,
    // although the data ends at 15.
    EXPECT_EQ(file.offset, 10);

    u_char buf[32];
    EXPECT_EQ(trv_read_file(&file, buf, sizeof(buf), 10), 5);
    EXPECT_EQ(std::string((char *) buf, 5), "world");
    EXPECT_EQ(trv_read_file(&file, buf, 3, 1), 3);
    EXPECT_EQ(std::string((char *) buf, 3), "ell");
    // Reads add to the same counter: 10 + 5 + 3 = 18.
    EXPECT_EQ(file.offset, 18);

    /* past the end of the file */
    EXPECT_EQ(trv_read_file(&file, buf, sizeof(buf), 100), 0);
    EXPECT_EQ(file.offset, 18);

    EXPECT_NE(trv_close_file(file.fd), 0);
    // The length 15 is given because the literal contains zeros and would otherwise stop after
    // "hello".
    EXPECT_EQ(read_text(name), std::string("hello\0\0\0\0\0world", 15));
    EXPECT_TRUE(log.lines.empty());

    /* a failing read is logged with the file name */
    file.fd = trv_open_file(file.name.data, TRV_FILE_WRONLY, TRV_FILE_OPEN, 0);
    ASSERT_NE(file.fd, TRV_INVALID_FILE);
    EXPECT_EQ(trv_read_file(&file, buf, sizeof(buf), 0), TRV_ERROR);
    EXPECT_TRUE(log.contains("ReadFile() \"" + name + "\" failed"));
    EXPECT_NE(trv_close_file(file.fd), 0);
}

TEST(Win32Files, TempFilesAndFileTime)
{
    TempDir tmp;
    std::string name = tmp / "0000000001";

    // The second argument says whether the file persists: with 0 it is deleted when its handle
    // closes, with 1 it stays. Both cases are checked below.
    trv_fd_t fd = trv_open_tempfile(U(name), 0, 0600);
    ASSERT_NE(fd, TRV_INVALID_FILE) << trv_errno;

    /* a taken name is refused */
    EXPECT_EQ(trv_open_tempfile(U(name), 1, 0600), TRV_INVALID_FILE);
    EXPECT_EQ(trv_errno, (trv_err_t) ERROR_FILE_EXISTS);

    /* Unix time 0 is the file time 116444736000000000 */
    ASSERT_EQ(trv_set_file_time(U(name), fd, 0), TRV_OK) << trv_errno;
    trv_file_info_t fi;
    ASSERT_NE(trv_file_info(U(name), &fi), TRV_FILE_ERROR);
    // The high half is widened before the shift; shifting a 32-bit value by 32 would be undefined.
    EXPECT_EQ(((uint64_t) fi.ftLastWriteTime.dwHighDateTime << 32) |
                  fi.ftLastWriteTime.dwLowDateTime,
              116444736000000000ULL);
    EXPECT_EQ(trv_file_mtime(&fi), 0);

    ASSERT_EQ(trv_set_file_time(U(name), fd, 1700000000), TRV_OK);
    ASSERT_NE(trv_file_info(U(name), &fi), TRV_FILE_ERROR);
    EXPECT_EQ(trv_file_mtime(&fi), 1700000000);

    /* not persistent: gone with its handle */
    EXPECT_NE(trv_close_file(fd), 0);
    EXPECT_FALSE(exists(name));

    // The name is free again once the first file is gone, so creating it a second time succeeds.
    fd = trv_open_tempfile(U(name), 1, 0600);
    ASSERT_NE(fd, TRV_INVALID_FILE) << trv_errno;
    EXPECT_NE(trv_close_file(fd), 0);
    EXPECT_TRUE(exists(name));
}

/* Directory listings reuse the name memory and grow it when needed. */
TEST(Win32Files, DirectoryListing)
{
    TempDir tmp;
    // The names are already in byte order, so only the listing needs sorting before the
    // comparison. Their lengths go up to 200 and down again, so a short name follows a long one
    // and must not keep any of its tail.
    std::vector<std::string> want = {"a", std::string(200, 'b'), "c\xc3\xa9",
                                     std::string(40, 'd'), "e\xf0\x9f\x98\x80"};

    for (const auto &n : want) {
        write_text(tmp / n, n);
    }
    ASSERT_EQ(mkdir((tmp / "zdir").c_str(), 0700), 0);

    auto names = list_dir(tmp.path);
    want.push_back("zdir");
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, want);

    /* the entry's information came with the listing */
    trv_dir_t dir{};
    trv_str_t s{tmp.path.size(), U(tmp.path)};
    ASSERT_EQ(trv_open_dir(&s, &dir), TRV_OK);
    int seen = 0;
    // The bound on seen stops the loop if the listing kept returning the same entries.
    while (trv_read_dir(&dir) == TRV_OK && seen < 100) {
        std::string n((char *) trv_de_name(&dir), trv_de_namelen(&dir));
        EXPECT_EQ(trv_de_info(trv_de_name(&dir), &dir), TRV_OK);
        if (n == "zdir") {
            EXPECT_TRUE(trv_de_is_dir(&dir));
            seen++;
        } else if (n == "a") {
            EXPECT_TRUE(trv_de_is_file(&dir));
            // Each file was filled with its own name, so "a" is one byte long.
            EXPECT_EQ(trv_de_size(&dir), 1);
            seen++;
        }
    }
    // Two means that the file and the directory each turned up exactly once.
    EXPECT_EQ(seen, 2);
    EXPECT_EQ(trv_close_dir(&dir), TRV_OK);

    /* listing a missing directory */
    std::string missing = tmp / "none";
    trv_str_t m{missing.size(), U(missing)};
    trv_dir_t d2{};
    EXPECT_EQ(trv_open_dir(&m, &d2), TRV_ERROR);
    EXPECT_EQ(trv_errno, (trv_err_t) ERROR_FILE_NOT_FOUND);
}

TEST(Win32Files, GlobInNameOrder)
{
    TempDir tmp;
    CaptureLog log;

    // The files are created out of order, so the order expected below cannot come from creation.
    for (const char *n : {"b.conf", "a.conf", "c.conf", "x.txt"}) {
        write_text(tmp / n, n);
    }

    // Either separator may end the directory part, and the results must repeat that part exactly
    // as the pattern spelled it.
    for (const std::string &dirpart : {tmp.path + "/", tmp.path + "\\"}) {
        SCOPED_TRACE(dirpart);

        std::string pattern = dirpart + "*.conf";
        trv_glob_t gl{};
        gl.pattern = U(pattern);
        gl.log = &log.log;

        ASSERT_EQ(trv_open_glob(&gl), TRV_OK) << trv_errno;

        std::vector<std::string> got;
        trv_str_t name;
        trv_int_t rc;
        for (int i = 0; i < 10; i++) {
            rc = trv_read_glob(&gl, &name);
            if (rc != TRV_OK) {
                break;
            }
            // Callers may use the name as a C string; the terminator lies just past the reported
            // length.
            ASSERT_EQ(name.data[name.len], '\0');
            got.emplace_back((char *) name.data, name.len);
        }
        // The end of the matches is TRV_DONE, not an error, and must come before the cap of 10
        // reads.
        EXPECT_EQ(rc, TRV_DONE);
        trv_close_glob(&gl);

        EXPECT_EQ(got, (std::vector<std::string>{dirpart + "a.conf",
                                                 dirpart + "b.conf",
                                                 dirpart + "c.conf"}));
    }

    /* no match: fine in test mode, an error otherwise */
    std::string pattern = tmp / "*.none";
    trv_glob_t gl{};
    gl.pattern = U(pattern);
    gl.log = &log.log;
    gl.test = 1;
    ASSERT_EQ(trv_open_glob(&gl), TRV_OK);
    trv_str_t name;
    // In test mode the open succeeds without a match and the first read already reports the end,
    // so the glob still has to be closed.
    EXPECT_EQ(trv_read_glob(&gl, &name), TRV_DONE);
    trv_close_glob(&gl);

    trv_glob_t strict{};
    strict.pattern = U(pattern);
    strict.log = &log.log;
    // Without test mode the missing match surfaces at the open, before any read.
    EXPECT_EQ(trv_open_glob(&strict), TRV_ERROR);
    EXPECT_EQ(trv_errno, (trv_err_t) ERROR_FILE_NOT_FOUND);

    std::string nodir = tmp / "nodir/*.conf";
    trv_glob_t gl2{};
    gl2.pattern = U(nodir);
    gl2.log = &log.log;
    gl2.test = 1;
    // In test mode a missing directory counts as no match too.
    ASSERT_EQ(trv_open_glob(&gl2), TRV_OK);
    EXPECT_EQ(trv_read_glob(&gl2, &name), TRV_DONE);
    trv_close_glob(&gl2);

    EXPECT_TRUE(log.lines.empty());
}

TEST(Win32Files, RenameNeverReplaces)
{
    TempDir tmp;
    write_text(tmp / "from", "new");
    write_text(tmp / "to", "old");

    EXPECT_EQ(trv_rename_file(U(tmp / "from"), U(tmp / "to")), TRV_FILE_ERROR);
    // The code is saved at once because it is compared twice and printed. Either of the two
    // "exists" codes is accepted.
    trv_err_t err = trv_errno;
    EXPECT_TRUE(err == ERROR_ALREADY_EXISTS || err == ERROR_FILE_EXISTS) << err;
    EXPECT_EQ(read_text(tmp / "to"), "old");

    /* into a missing directory */
    EXPECT_EQ(trv_rename_file(U(tmp / "from"), U(tmp / "nodir/to")),
              TRV_FILE_ERROR);
    EXPECT_EQ(trv_errno, (trv_err_t) ERROR_PATH_NOT_FOUND);

    // This also proves that the two refused renames left the source where it was.
    EXPECT_NE(trv_rename_file(U(tmp / "from"), U(tmp / "moved")),
              TRV_FILE_ERROR);
    EXPECT_EQ(read_text(tmp / "moved"), "new");
}

/* The replacing rename: the target is never missing, even on failure. */
TEST(Win32Files, ReplacingRename)
{
    TempDir tmp;
    CaptureLog log;
    std::string from = tmp / "from", to = tmp / "to";
    trv_str_t sfrom{from.size(), U(from)}, sto{to.size(), U(to)};

    write_text(from, "new");
    write_text(to, "old");

    // This rename returns the error code itself, so 0 is success. The old target is moved to a
    // side name, the new file takes its place and the side file is removed; the listing below must
    // then show only "to".
    EXPECT_EQ(trv_win32_rename_file(&sfrom, &sto, &log.log), 0u);
    EXPECT_EQ(read_text(to), "new");
    EXPECT_FALSE(exists(from));
    EXPECT_EQ(list_dir(tmp.path), std::vector<std::string>{"to"});
    EXPECT_TRUE(log.lines.empty());

    /* the move fails: the old target comes back from its side name */
    EXPECT_EQ(trv_win32_rename_file(&sfrom, &sto, &log.log),
              (trv_err_t) ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(trv_errno, (trv_err_t) ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(read_text(to), "new");
    EXPECT_EQ(list_dir(tmp.path), std::vector<std::string>{"to"});

    std::string bad = tmp / "bad.";
    write_text(tmp / "bad", "x");
    trv_str_t sbad{bad.size(), U(bad)};
    // The source ends in a dot and is refused by the name check, although "bad" without the dot
    // exists; target and lookalike must both stay untouched.
    EXPECT_EQ(trv_win32_rename_file(&sbad, &sto, &log.log),
              (trv_err_t) ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(read_text(to), "new");
    EXPECT_TRUE(exists(tmp / "bad"));

    /* a side name that is taken is stepped over */
    write_text(from, "newer");
    u_char side[256];
    // Side names carry a running number, so the next rename will try n + 1. Nothing else may draw
    // a number between this call and the rename, or the prepared file would not collide.
    trv_atomic_uint_t n = trv_next_temp_number(0);
    *trv_sprintf(side, "%s.%0muA.DELETE", to.c_str(), n + 1) = '\0';
    write_text((char *) side, "taken");
    EXPECT_EQ(trv_win32_rename_file(&sfrom, &sto, &log.log), 0u);
    EXPECT_EQ(read_text(to), "newer");
    // The occupied name belongs to someone else, so its content must be neither overwritten nor
    // deleted.
    EXPECT_EQ(read_text((char *) side), "taken");
    EXPECT_EQ(list_dir(tmp.path).size(), 3u); /* bad, to and the taken one */
    EXPECT_TRUE(log.lines.empty());

    /* the target went away meanwhile (another process replacing the same
       name stepped it aside first): the file simply moves in */
    std::string gone = tmp / "gone";
    trv_str_t sgone{gone.size(), U(gone)};
    write_text(from, "latest");
    EXPECT_EQ(trv_win32_rename_file(&sfrom, &sgone, &log.log), 0u);
    EXPECT_EQ(read_text(gone), "latest");
    EXPECT_FALSE(exists(from));
    EXPECT_TRUE(log.lines.empty());

    /* a target in a missing directory: nothing to step aside */
    std::string lost = tmp / "nodir/to";
    trv_str_t slost{lost.size(), U(lost)};
    write_text(from, "x");
    // Unlike a missing target, a missing directory is a real failure: the step aside is logged and
    // the source stays.
    EXPECT_NE(trv_win32_rename_file(&sfrom, &slost, &log.log), 0u);
    // The text is compared only up to the dot, because the running number after it varies.
    EXPECT_TRUE(log.contains("MoveFile() \"" + lost + "\" to \"" + lost + "."));
    EXPECT_EQ(read_text(from), "x");
}

/*
 * Two writers replacing one name at once (two workers storing one cache
 * entry): each call succeeds, nothing is logged, and no side name is left
 * behind, however their steps interleave.
 */
TEST(Win32Files, ReplacingRenameRacesWithAnotherWriter)
{
    TempDir tmp;
    std::string to = tmp / "to";
    write_text(to, "first");

    constexpr int rounds = 400;
    // The threads only count failures; the totals are checked after both have been joined.
    std::atomic<int> failures{0};
    std::atomic<size_t> logged{0};

    auto writer = [&](int id) {
        // Each writer has its own log, so the captured lines need no locking.
        CaptureLog log;
        trv_str_t sto{to.size(), U(to)};

        for (int i = 0; i < rounds; i++) {
            // Writer id and round make every source name unique, so the two threads compete for
            // the target alone.
            std::string from =
                tmp / ("w" + std::to_string(id) + "." + std::to_string(i));
            write_text(from, std::to_string(id));
            trv_str_t sfrom{from.size(), U(from)};

            if (trv_win32_rename_file(&sfrom, &sto, &log.log) != 0) {
                failures++;
            }
        }

        logged += log.lines.size();
    };

    std::thread a(writer, 1), b(writer, 2);
    // The writers refer to locals of this test, so both must end before it reads the totals or
    // returns.
    a.join();
    b.join();

    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(logged.load(), 0u);
    // All 800 sources must have been moved and all side files removed.
    EXPECT_EQ(list_dir(tmp.path), std::vector<std::string>{"to"});
    std::string last = read_text(to);
    // Either writer may finish last, but the content must be one whole value and no longer
    // "first".
    EXPECT_TRUE(last == "1" || last == "2") << last;
}

TEST(Win32Files, ConsoleWriterConvertsToOem)
{
    TempDir tmp;
    std::string name = tmp / "console.txt";

    trv_fd_t fd =
        trv_open_file(U(name), TRV_FILE_APPEND, TRV_FILE_CREATE_OR_OPEN, 0);
    ASSERT_NE(fd, TRV_INVALID_FILE) << trv_errno;

    char text[] = "p\xc3\xa4iv\xc3\xa4\r\n";
    // The return value counts converted bytes: the 9 bytes of UTF-8 hold two umlauts of two bytes
    // each, which shrink to one byte, leaving 7.
    EXPECT_EQ(trv_write_console(fd, text, sizeof(text) - 1), 7);
    EXPECT_NE(trv_close_file(fd), 0);

    /* a-umlaut is 0x84 in code page 437; no padding reaches the file */
    EXPECT_EQ(read_text(name), "p\x84iv\x84\r\n");
}

TEST(Win32Files, FileMapping)
{
    TempDir tmp;
    CaptureLog log;
    std::string name = tmp / "map.bin";

    trv_file_mapping_t fm{};
    fm.name = U(name);
    // The size is deliberately no multiple of 65536, so the data written below lies in the last,
    // partly used stretch.
    fm.size = 65536 + 100;
    fm.log = &log.log;

    ASSERT_EQ(trv_create_file_mapping(&fm), TRV_OK) << log.lines.size();
    ASSERT_NE(fm.addr, nullptr);
    memcpy((u_char *) fm.addr + 65536, "mapped", 6);
    trv_close_file_mapping(&fm);
    EXPECT_TRUE(log.lines.empty());

    std::string text = read_text(name);
    // The file has exactly the requested size, not one rounded up to a page.
    ASSERT_EQ(text.size(), 65536u + 100);
    EXPECT_EQ(text.substr(65536, 6), "mapped");

    /* a file that cannot be created */
    std::string bad = tmp / "nodir/map.bin";
    fm.name = U(bad);
    // The structure is reused with only the name changed. The 3 in the message is the code for a
    // missing path.
    EXPECT_EQ(trv_create_file_mapping(&fm), TRV_ERROR);
    EXPECT_TRUE(log.contains("CreateFile() \"" + bad + "\" failed (3: "));
}

TEST(Win32Files, VolumeAndDirectoryQueries)
{
    TempDir tmp;

    EXPECT_GE(trv_fs_bsize(U(tmp.path)), 512u);
    EXPECT_GT(trv_fs_available(U(tmp.path)), 0);

    u_char buf[TRV_MAX_PATH * 4];
    size_t n = trv_getcwd(buf, sizeof(buf));
    ASSERT_GT(n, 0u) << trv_errno;
    // The returned length does not include the terminating zero.
    EXPECT_EQ(strlen((char *) buf), n);

    // Too small a buffer gives 0 and an error instead of a cut path.
    EXPECT_EQ(trv_getcwd(buf, 2), 0u);
    EXPECT_EQ(trv_errno, (trv_err_t) ERROR_INSUFFICIENT_BUFFER);

    u_char path[] = "c:/some/path";
    // The path is not resolved: the very pointer passed in comes back, so the caller gets no new
    // memory to free.
    EXPECT_EQ(trv_realpath(path, nullptr), path);

    EXPECT_EQ(trv_read_ahead(TRV_INVALID_FILE, 1), TRV_ERROR);
    EXPECT_NE(trv_directio_on(TRV_INVALID_FILE), TRV_FILE_ERROR);
}

TEST(Win32Files, Utf16Conversions)
{
    /* code points above 0xFFFF become surrogate pairs and come back */
    u_char text[] = "a\xf0\x9f\x98\x80\xc3\xa9";
    WCHAR small[3];
    // The length goes in as the room in units and comes out as the units used. Five are needed:
    // "a", a surrogate pair, the accented letter and the zero; three do not suffice, so the result
    // moves to the heap.
    size_t len = 3;
    WCHAR *u = trv_utf8_to_utf16(small, text, &len, 2);
    ASSERT_NE(u, nullptr);
    EXPECT_NE(u, small);
    ASSERT_EQ(len, 5u);
    EXPECT_EQ(u[0], 'a');
    // U+1F600 less 0x10000 is 0xF600: its upper bits 0x3D make 0xD83D and its lower ten bits 0x200
    // make 0xDE00.
    EXPECT_EQ(u[1], 0xd83d);
    EXPECT_EQ(u[2], 0xde00);
    EXPECT_EQ(u[3], 0xe9);
    EXPECT_EQ(u[4], 0);

    u_char out[4];
    // The way back needs 8 bytes, again more than the 4 offered. The number used and the capacity
    // of the new block are reported separately.
    size_t olen = sizeof(out), allocated = 0;
    u_char *p = trv_utf16_to_utf8(out, u, &olen, &allocated);
    ASSERT_NE(p, nullptr);
    EXPECT_NE(p, out);
    EXPECT_GE(allocated, olen);
    EXPECT_EQ(olen, sizeof(text));
    EXPECT_EQ(memcmp(p, text, sizeof(text)), 0);
    trv_free(p);
    trv_free(u);

    /* lone and reversed surrogates */
    WCHAR lone[] = {'a', 0xd800, 'b', 0};
    WCHAR reversed[] = {0xdc00, 0xd800, 0};
    for (WCHAR *w : {lone, reversed}) {
        // 16 bytes are ample for these strings, so the failure can only come from the surrogates.
        u_char buf[16];
        size_t n = sizeof(buf);
        EXPECT_EQ(trv_utf16_to_utf8(buf, w, &n, nullptr), nullptr);
        EXPECT_EQ(trv_errno, (trv_err_t) ERROR_NO_UNICODE_TRANSLATION);
    }
}

/* Buffers adjacent in memory go out as one write, at consecutive offsets. */
TEST(Win32Files, ChainWriterMergesAdjacentBuffers)
{
    TempDir tmp;
    CaptureLog log;
    std::string name = tmp / "chain.bin";

    trv_file_t file{};
    file.name.data = U(name);
    file.name.len = name.size();
    file.log = &log.log;
    file.fd =
        trv_open_file(file.name.data, TRV_FILE_RDWR, TRV_FILE_TRUNCATE, 0);
    ASSERT_NE(file.fd, TRV_INVALID_FILE);

    u_char mem[] = "abcdefXYZ";
    trv_buf_t b[4]{};
    trv_chain_t cl[4]{};

    /* "abc" "def" adjacent, then "XYZ" elsewhere after an empty flag */
    b[0].pos = mem;
    b[0].last = mem + 3;
    b[1].pos = mem + 3;
    b[1].last = mem + 6;
    b[2].flush = 1;
    b[3].pos = mem + 6;
    b[3].last = mem + 9;
    // Only the flush buffer lacks the memory flag and carries no bytes. "XYZ" starts right where
    // "def" ends in memory, so just that empty link lies between them in the chain.
    for (int i = 0; i < 4; i++) {
        b[i].memory = i != 2;
        cl[i].buf = &b[i];
        cl[i].next = i < 3 ? &cl[i + 1] : nullptr;
    }

    // The chain is written from file position 4, and the result counts data bytes only: 3 + 3 + 3.
    EXPECT_EQ(trv_write_chain_to_file(&file, cl, 4, nullptr), 9);
    EXPECT_EQ(file.offset, 9);
    EXPECT_NE(trv_close_file(file.fd), 0);

    // The four leading zeros are the stretch before the start offset, which makes 13 bytes in all.
    EXPECT_EQ(read_text(name), std::string("\0\0\0\0abcdefXYZ", 13));
    EXPECT_TRUE(log.lines.empty());
}
