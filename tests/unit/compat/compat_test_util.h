/*
 * Gives tests UTF-8 and UTF-16 conversions, environment changes that undo themselves, and a
 * fixture with its own folder. SetUp stores the new folder's path in dir_, and the file helpers
 * and name builders all start from it until TearDown deletes the tree. A string from u16 or win
 * goes through w to reach a call that takes wide strings, and utf8 turns a wide result back into
 * bytes for comparison.
 */
#ifndef TESTS_UNIT_COMPAT_TEST_UTIL_H
#define TESTS_UNIT_COMPAT_TEST_UTIL_H

/* Helpers of the layer's tests: UTF-16 literals, temporary folders, env. */

#include <windows.h>

#include <gtest/gtest.h>

#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <string>
#include <unistd.h>

namespace compat_test {

/* UTF-8 to UTF-16 on its own (the layer's converter is under test too). */
inline std::u16string
u16(const std::string &s)
{
    std::u16string out;
    for (size_t i = 0; i < s.size();) {
        unsigned char c = (unsigned char) s[i];
        uint32_t cp;
        // The lead byte alone decides how many bytes are read, so s must be well-formed UTF-8. For
        // E2 82 AC, n is 3, the mask 0x0f leaves 2, and the loop builds 0x20AC.
        size_t n = c < 0x80 ? 1 : c < 0xe0 ? 2 : c < 0xf0 ? 3 : 4;
        cp = n == 1 ? c : c & (0xff >> (n + 1));
        for (size_t k = 1; k < n; k++) {
            cp = (cp << 6) | ((unsigned char) s[i + k] & 0x3f);
        }
        i += n;
        if (cp > 0xffff) {
            // Splits the code point into a surrogate pair: U+1F600 leaves 0xF600, which gives D83D
            // and DE00.
            cp -= 0x10000;
            out += (char16_t) (0xd800 + (cp >> 10));
            out += (char16_t) (0xdc00 + (cp & 0x3ff));
        } else {
            out += (char16_t) cp;
        }
    }
    return out;
}

inline LPCWSTR
w(const std::u16string &s)
{
    // The pointer borrows from s and is valid only while s lives unchanged; a temporary lasts
    // until the end of the full expression.
    return reinterpret_cast<LPCWSTR>(s.c_str());
}

inline std::string
utf8(const WCHAR *s)
{
    std::string out;
    for (size_t i = 0; s[i] != 0; i++) {
        uint32_t cp = (uint16_t) s[i];
        // The check for 0 keeps a high surrogate at the end from swallowing the terminator. The
        // next unit is taken as the low half without a test, so pairs must be well formed.
        if (cp >= 0xd800 && cp <= 0xdbff && s[i + 1] != 0) {
            cp = 0x10000 + ((cp - 0xd800) << 10) + ((uint16_t) s[++i] - 0xdc00);
        }
        if (cp < 0x80) {
            out += (char) cp;
        } else if (cp < 0x800) {
            out += (char) (0xc0 | (cp >> 6));
            out += (char) (0x80 | (cp & 0x3f));
        } else if (cp < 0x10000) {
            out += (char) (0xe0 | (cp >> 12));
            out += (char) (0x80 | ((cp >> 6) & 0x3f));
            out += (char) (0x80 | (cp & 0x3f));
        } else {
            out += (char) (0xf0 | (cp >> 18));
            out += (char) (0x80 | ((cp >> 12) & 0x3f));
            out += (char) (0x80 | ((cp >> 6) & 0x3f));
            out += (char) (0x80 | (cp & 0x3f));
        }
    }
    return out;
}

/* Sets an environment variable for a scope, then restores it. */
class ScopedEnv {
  public:
    ScopedEnv(const char *name, const char *value) : name_(name)
    {
        const char *old = getenv(name);
        had_ = old != nullptr;
        if (had_) {
            // The value is copied because setenv may invalidate the pointer from getenv. had_
            // tells an unset variable from an empty one.
            old_ = old;
        }
        if (value != nullptr) {
            setenv(name, value, 1);
        } else {
            unsetenv(name);
        }
    }
    ~ScopedEnv()
    {
        if (had_) {
            setenv(name_.c_str(), old_.c_str(), 1);
        } else {
            unsetenv(name_.c_str());
        }
    }

  private:
    std::string name_, old_;
    bool had_ = false;
};

/* A fresh folder under /tmp, removed with everything in it. */
class TempDirTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        // mkdtemp writes the final name into its argument, so this must be a writable array.
        char tmpl[] = "/tmp/trvc-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }

    void TearDown() override
    {
        // FTW_DEPTH visits entries before their folder, as remove fails on a folder that is not
        // empty. FTW_PHYS keeps the walk from following symbolic links out of the tree.
        nftw(
            dir_.c_str(),
            [](const char *p, const struct stat *, int, struct FTW *) {
                return remove(p);
            },
            16, FTW_DEPTH | FTW_PHYS);
    }

    /* Host name of an entry of the folder. */
    std::string host(const std::string &name) const
    {
        return dir_ + "/" + name;
    }

    /* Windows name ("C:\tmp\...\name") of an entry of the folder. */
    std::u16string win(const std::string &name) const
    {
        std::string s = "C:" + dir_ + "/" + name;
        for (char &c : s) {
            if (c == '/') {
                c = '\\';
            }
        }
        return u16(s);
    }

    void write_file(const std::string &name, const std::string &data) const
    {
        FILE *f = fopen(host(name).c_str(), "wb");
        ASSERT_NE(f, nullptr);
        fwrite(data.data(), 1, data.size(), f);
        fclose(f);
    }

    std::string read_file(const std::string &name) const
    {
        std::string data;
        FILE *f = fopen(host(name).c_str(), "rb");
        if (f == nullptr) {
            // The marker lets a comparison tell a file that cannot be opened from an empty one.
            return "<missing>";
        }
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof(buf), f)) > 0) {
            data.append(buf, n);
        }
        fclose(f);
        return data;
    }

    bool exists(const std::string &name) const
    {
        // access follows symbolic links, so a dangling link counts as absent.
        return access(host(name).c_str(), F_OK) == 0;
    }

    std::string dir_;
};

} // namespace compat_test

#endif
