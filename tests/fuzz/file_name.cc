// The step from a request's URI to a file: a name under a folder of known
// files goes through the UTF-8 to UTF-16 converter, the file-name check and
// the open, as the static handler's names do.  The converter must accept
// exactly valid UTF-8 (surrogate code points included, as the decoder
// allows them) and convert it back unchanged; and a name may open or
// describe a file only when it names that file, letter case and separators
// aside: no other spelling (invalid UTF-8, a device name, a trailing dot,
// a stream) may reach a file or a device.

#include "fuzz_util.h"
#include "temp_dir.h"

#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

namespace {

std::string root;

/* the known files, by lower-case name under the root, with their text */
const std::map<std::string, std::string> known = {
    {"a.txt", "A"},
    {"sub/b.txt", "BB"},
    {"\xc3\xbc/secret.txt", "SSS"},
};

void
write_text(const std::string &name, const std::string &text)
{
    FILE *f = fopen(name.c_str(), "wb");
    FUZZ_CHECK(f != nullptr);
    FUZZ_CHECK(fwrite(text.data(), 1, text.size(), f) == text.size());
    FUZZ_CHECK(fclose(f) == 0);
}

/* valid UTF-8 as the decoder takes it: shortest forms up to U+10FFFF */
bool
valid_utf8(const std::string &s)
{
    for (size_t i = 0; i < s.size();) {
        unsigned char c = s[i];
        size_t n;
        uint32_t cp, min;

        if (c < 0x80) {
            i++;
            continue;
        } else if (c >= 0xc2 && c <= 0xdf) {
            n = 1, cp = c & 0x1f, min = 0x80;
        } else if (c >= 0xe0 && c <= 0xef) {
            n = 2, cp = c & 0x0f, min = 0x800;
        } else if (c >= 0xf0 && c <= 0xf4) {
            n = 3, cp = c & 0x07, min = 0x10000;
        } else {
            return false;
        }
        if (i + n >= s.size()) {
            return false;
        }
        for (size_t k = 1; k <= n; k++) {
            unsigned char d = s[i + k];
            if ((d & 0xc0) != 0x80) {
                return false;
            }
            cp = cp << 6 | (d & 0x3f);
        }
        if (cp < min || cp > 0x10ffff) {
            return false;
        }
        i += n + 1;
    }
    return true;
}

/*
 * The file a Windows name under the root means, lower-cased, with "." and
 * ".." resolved; empty when it climbs above the root.
 */
std::string
meant(const std::string &name, bool *above)
{
    std::vector<std::string> parts;
    std::string cur;
    *above = false;

    for (size_t i = 0; i <= name.size(); i++) {
        char c = i < name.size() ? name[i] : '/';
        if (c != '/' && c != '\\') {
            cur.push_back(c >= 'A' && c <= 'Z' ? (char) (c + 32) : c);
            continue;
        }
        if (cur == "..") {
            if (parts.empty()) {
                *above = true;
            } else {
                parts.pop_back();
            }
        } else if (!cur.empty() && cur != ".") {
            parts.push_back(cur);
        }
        cur.clear();
    }

    std::string out;
    for (const std::string &p : parts) {
        out += (out.empty() ? "" : "/") + p;
    }
    return out;
}

} // namespace

extern "C" int
LLVMFuzzerInitialize(int *argc, char ***argv)
{
    (void) argc;
    (void) argv;
    fuzz::quiet_log();

    static fuzz::TempDir dir("trv_fuzz_file_name");
    root = dir.path();
    FUZZ_CHECK(mkdir((root + "/sub").c_str(), 0700) == 0);
    FUZZ_CHECK(mkdir((root + "/\xc3\xbc").c_str(), 0700) == 0);
    for (const auto &[name, text] : known) {
        write_text(root + "/" + name, text);
    }

    /* spellings Windows would give another meaning, present on the host */
    write_text(root + "/a.txt.", "dot");
    write_text(root + "/a.txt ", "space");
    write_text(root + "/nul.txt", "device");
    return 0;
}

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string tail((const char *) data, strnlen((const char *) data, size));
    if (tail.size() > 600) {
        return 0;
    }

    std::string name = root + "/" + tail;

    /* the converter: valid UTF-8 only, and back again unchanged */
    size_t len = 0;
    WCHAR *u = trv_utf8_to_utf16(nullptr, (u_char *) name.c_str(), &len, 2);
    FUZZ_CHECK((u != nullptr) == valid_utf8(name));
    if (u != nullptr) {
        FUZZ_CHECK(len == (size_t) (std::char_traits<char16_t>::length(
                                        (const char16_t *) u) +
                                    1));

        bool surrogate = false;
        for (size_t i = 0; i + 1 < len; i++) {
            surrogate |= u[i] >= 0xd800 && u[i] <= 0xdfff;
        }

        size_t back_len = 0;
        u_char *back = trv_utf16_to_utf8(nullptr, u, &back_len, nullptr);
        if (!surrogate) {
            FUZZ_CHECK(back != nullptr);
            FUZZ_CHECK(std::string((char *) back) == name);
        }
        trv_free(back);
        trv_free(u);
    }

    bool above;
    std::string file = meant(tail, &above);
    if (above) {
        return 0; /* outside the folder: not ours to open */
    }

    auto it = known.find(file);

    trv_fd_t fd = trv_open_file((u_char *) name.c_str(), TRV_FILE_RDONLY,
                                TRV_FILE_OPEN, 0);
    if (fd != TRV_INVALID_FILE) {
        char buf[16];
        ssize_t n = trv_read_fd(fd, buf, sizeof(buf));
        trv_close_file(fd);

        /* a directory opens too, and reads nothing */
        bool dir = file.empty() || file == "sub" || file == "\xc3\xbc";
        if (!dir) {
            FUZZ_CHECK(it != known.end());
            FUZZ_CHECK(n == (ssize_t) it->second.size() &&
                       memcmp(buf, it->second.data(), n) == 0);
        }
    }

    trv_file_info_t fi;
    if (trv_file_info((u_char *) name.c_str(), &fi) != TRV_FILE_ERROR) {
        bool dir = file.empty() || file == "sub" || file == "\xc3\xbc";
        if (!dir) {
            FUZZ_CHECK(it != known.end());
            FUZZ_CHECK(trv_file_size(&fi) == (off_t) it->second.size());
        }
    }

    return 0;
}
