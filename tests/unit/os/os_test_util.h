/*
 * Gives the OS tests a recording log, a temporary directory that removes itself, and small file
 * helpers. A test hands the log member of a CaptureLog to the code under test; the writer finds
 * its owner through wdata and appends each line it is given to lines. Objects here undo their
 * effects in destructors, so a test that returns early still cleans up.
 */
#ifndef OS_TEST_UTIL_H
#define OS_TEST_UTIL_H

/* Host headers first: the Windows layer renames a few of their names. */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "trv_config.h"
#include "trv_core.h"

/* A log that keeps its lines for the test to inspect. */
struct CaptureLog {
    trv_log_t log{};
    std::vector<std::string> lines;
    trv_uint_t use_stderr;

    /* The log keeps a pointer to this object in wdata, so a CaptureLog must stay where it was
       built: a copy's log would write into the original. */
    explicit CaptureLog(trv_uint_t level = TRV_LOG_DEBUG)
    {
        log.log_level = level;
        log.writer = &CaptureLog::write;
        log.wdata = this;

        /* no console copies of the lines while the test runs */
        use_stderr = trv_use_stderr;
        trv_use_stderr = 0;
    }

    ~CaptureLog()
    {
        trv_use_stderr = use_stderr;
    }

    static void write(trv_log_t *log, trv_uint_t level, u_char *buf, size_t len)
    {
        (void) level;
        /* buf comes with a length, so the bytes are copied by count and need no terminator. */
        static_cast<CaptureLog *>(log->wdata)
            ->lines.emplace_back((const char *) buf, len);
    }

    bool contains(const std::string &text) const
    {
        for (const auto &line : lines) {
            if (line.find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    }
};

/* A fresh directory under the system temporary folder, removed after. */
struct TempDir {
    std::string path;

    TempDir()
    {
        char tmpl[] = "/tmp/trv_os_test_XXXXXX";
        const char *p = mkdtemp(tmpl);
        EXPECT_NE(p, nullptr);
        path = p ? p : "";
    }

    ~TempDir()
    {
        /* The error_code form reports failure instead of throwing, which a destructor must not do. */
        std::error_code ec;
        if (!path.empty()) {
            std::filesystem::remove_all(path, ec);
        }
    }

    std::string operator/(const std::string &name) const
    {
        return path + "/" + name;
    }
};

/* The pointer borrows the string's buffer: it is good while s lives unchanged. */
inline u_char *
U(const std::string &s)
{
    return (u_char *) s.c_str();
}

inline void
write_text(const std::string &name, const std::string &text)
{
    std::ofstream f(name, std::ios::binary);
    f << text;
}

inline std::string
read_text(const std::string &name)
{
    std::ifstream f(name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f),
                       std::istreambuf_iterator<char>());
}

inline bool
exists(const std::string &name)
{
    return access(name.c_str(), F_OK) == 0;
}

#endif
