/*
 * Windows command lines in the layer: CommandLineToArgvW on hostile lines,
 * and the joining that CreateProcess uses read back by CommandLineToArgvW,
 * in UTF-16 and in bytes.  Joined arguments must split into exactly the
 * same arguments; a split line, joined again, must split the same way.
 *
 * Input: a selector byte, then UTF-16LE units (a line, or arguments
 * separated by NUL units; the first is the program name).
 */

#include "cmdline.h"

#include <shellapi.h>
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>

#include <vector>

#define FUZZ_CHECK(cond)                                                       \
    do {                                                                       \
        if (!(cond)) {                                                         \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__,   \
                    #cond);                                                    \
            abort();                                                           \
        }                                                                      \
    } while (0)

namespace {

typedef std::vector<WCHAR> Text;

template <typename C>
bool
equal(const C *a, const C *b)
{
    while (*a != 0 && *a == *b) {
        a++;
        b++;
    }
    return *a == *b;
}

/* joins args and splits the line with CommandLineToArgvW */
void
round_trip(const std::vector<Text> &args)
{
    std::vector<const WCHAR *> argv;
    for (const Text &a : args) {
        argv.push_back(a.data());
    }
    int argc = (int) argv.size();

    size_t len = trvc::cmdline_join<WCHAR>(argc, argv.data(), nullptr);
    Text line(len + 1);
    FUZZ_CHECK(trvc::cmdline_join<WCHAR>(argc, argv.data(), line.data()) ==
               len);
    FUZZ_CHECK(line[len] == 0);

    int n = 0;
    LPWSTR *back = CommandLineToArgvW(line.data(), &n);
    FUZZ_CHECK(back != nullptr);
    FUZZ_CHECK(n == argc);
    for (int i = 0; i < n; i++) {
        FUZZ_CHECK(equal<WCHAR>(back[i], argv[i]));
    }
    FUZZ_CHECK(back[n] == nullptr);
    LocalFree(back);

    /* the byte form gives the same for the low byte of each unit */
    std::vector<std::vector<char>> bargs;
    std::vector<const char *> bargv;
    for (const Text &a : args) {
        std::vector<char> b;
        for (WCHAR u : a) {
            char c = (char) (u & 0x7f ? u & 0x7f : (u ? 'x' : 0));
            if (c == '"' && bargs.empty()) {
                c = '\''; /* a program name holds no quote */
            }
            b.push_back(c);
        }
        bargs.push_back(b);
    }
    for (const auto &b : bargs) {
        bargv.push_back(b.data());
    }
    size_t blen = trvc::cmdline_join<char>(argc, bargv.data(), nullptr);
    std::vector<char> bline(blen + 1);
    trvc::cmdline_join<char>(argc, bargv.data(), bline.data());
    int bn = trvc::cmdline_split<char>(bline.data(), nullptr, nullptr);
    FUZZ_CHECK(bn == argc);
    std::vector<char> out(blen + (size_t) bn + 1);
    std::vector<char *> outv((size_t) bn);
    trvc::cmdline_split<char>(bline.data(), out.data(), outv.data());
    for (int i = 0; i < bn; i++) {
        FUZZ_CHECK(equal<char>(outv[i], bargv[i]));
    }
}

void
split_line(const Text &line)
{
    if (line[0] == 0) {
        return; /* the empty line names the running program */
    }

    int n = 0;
    LPWSTR *argv = CommandLineToArgvW(line.data(), &n);
    FUZZ_CHECK(argv != nullptr && n >= 1 && argv[n] == nullptr);

    /* every argument lies within the block and is shorter than the line */
    size_t line_len = trvc::cmdline_length(line.data());
    std::vector<Text> args;
    bool quoted_name = false;
    for (int i = 0; i < n; i++) {
        size_t len = trvc::cmdline_length(argv[i]);
        FUZZ_CHECK(len <= line_len);
        args.emplace_back(argv[i], argv[i] + len + 1);
        for (size_t k = 0; i == 0 && k < len; k++) {
            quoted_name = quoted_name || argv[0][k] == '"';
        }
    }
    LocalFree(argv);

    /* a program name holding a quote cannot be written back */
    if (!quoted_name) {
        round_trip(args);
    }
}

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0) {
        return 0;
    }
    uint8_t sel = data[0];
    Text units;
    for (size_t i = 1; i + 1 < size; i += 2) {
        units.push_back((WCHAR) (data[i] | data[i + 1] << 8));
    }

    if (sel & 1) {
        units.push_back(0);
        split_line(units);
        return 0;
    }

    /* arguments separated by NUL units; a program name without quotes */
    std::vector<Text> args(1);
    for (WCHAR u : units) {
        if (u == 0) {
            args.back().push_back(0);
            args.emplace_back();
            continue;
        }
        if (args.size() == 1 && u == '"') {
            u = '\'';
        }
        args.back().push_back(u);
    }
    args.back().push_back(0);
    round_trip(args);
    return 0;
}
