/*
 * Checks how CommandLineToArgvW cuts a command line into arguments, and what it does with empty
 * and null input. The cases are written as narrow strings: split() widens a line with w(), calls
 * the function, turns each argument back with narrow() and frees the result. The table test then
 * compares plain string lists.
 */
#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::u16string
w(const char *s)
{
    std::u16string out;
    for (; *s != 0; s++) {
        // Going through unsigned char keeps a byte above 0x7f from being sign-extended into a
        // different wide character.
        out.push_back((char16_t) (unsigned char) *s);
    }
    return out;
}

std::string
narrow(const WCHAR *s)
{
    std::string out;
    for (; *s != 0; s++) {
        out.push_back((char) *s);
    }
    return out;
}

std::vector<std::string>
split(const char *line)
{
    std::u16string wide = w(line);
    int argc = -1;
    LPWSTR *argv =
        CommandLineToArgvW(reinterpret_cast<LPCWSTR>(wide.c_str()), &argc);
    std::vector<std::string> out;
    // A failed call becomes an empty list, which matches no table case, since each expects at
    // least a program name.
    if (argv == nullptr) {
        return out;
    }
    for (int i = 0; i < argc; i++) {
        out.push_back(narrow(argv[i]));
    }
    EXPECT_EQ(argv[argc], nullptr);
    // One LocalFree releases the array and its strings together, so the arguments must have been
    // copied out before.
    LocalFree(argv);
    return out;
}

struct split_case {
    const char *line;
    std::vector<std::string> args;
};

TEST(CommandLineToArgvW, SplitsByTheWindowsRules)
{
    // Before a quote, each pair of backslashes gives one, and an odd one left over makes the quote
    // literal: three backslashes and a quote become one backslash and a quote.
    const split_case cases[] = {
        {"prog a b", {"prog", "a", "b"}},
        {"prog\ta \t b  ", {"prog", "a", "b"}},
        {"prog \"a b\" c", {"prog", "a b", "c"}},
        {"prog a\"b c\"d", {"prog", "ab cd"}},
        {"prog \"\"", {"prog", ""}},
        {"prog \"\" \"\"", {"prog", "", ""}},
        /* Backslashes are literal unless a double quote follows. */
        {"prog a\\\\b c\\", {"prog", "a\\\\b", "c\\"}},
        {"prog a\\\"b", {"prog", "a\"b"}},
        {"prog a\\\\\"b c\"", {"prog", "a\\b c"}},
        {"prog a\\\\\\\"b", {"prog", "a\\\"b"}},
        {"prog \"C:\\dir\\\\\" x", {"prog", "C:\\dir\\", "x"}},
        /* Two quotes inside quotes: one literal quote, quoting ends. */
        {"prog \"a\"\"b\"", {"prog", "a\"b"}},
        {"prog \"a\"\"b c\"", {"prog", "a\"b", "c"}},
        {"prog \"\"\"\"", {"prog", "\""}},
        {"prog \"\"\"a b\"", {"prog", "\"a", "b"}},
        /* An unterminated quote runs to the end. */
        {"prog \"a b", {"prog", "a b"}},
        /* The program name: quoted up to the next quote, no escapes. */
        {"\"C:\\Program Files\\x.exe\" -y", {"C:\\Program Files\\x.exe", "-y"}},
        {"\"C:\\dir\\\"a b", {"C:\\dir\\", "a", "b"}},
        {"\"a b\"c d", {"a b", "c", "d"}},
        {"pro\"g x", {"pro\"g", "x"}},
        {"C:\\dir\\prog.exe", {"C:\\dir\\prog.exe"}},
        {" a", {"", "a"}},
    };

    for (const auto &c : cases) {
        EXPECT_EQ(split(c.line), c.args) << "line: " << c.line;
    }
}

TEST(CommandLineToArgvW, EmptyLineGivesTheProgramPath)
{
    std::vector<std::string> args = split("");
    ASSERT_EQ(args.size(), 1u);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(args[0].rfind("C:\\", 0), 0u) << args[0];
    // This relies on the test program's path containing this name.
    EXPECT_NE(args[0].find("unit_compat"), std::string::npos) << args[0];
}

TEST(CommandLineToArgvW, RefusesNullArguments)
{
    int argc;
    // Clearing the error first keeps a stale value from passing the check.
    SetLastError(0);
    EXPECT_EQ(CommandLineToArgvW(nullptr, &argc), nullptr);
    EXPECT_EQ(GetLastError(), (DWORD) ERROR_INVALID_PARAMETER);
    EXPECT_EQ(CommandLineToArgvW(L"x", nullptr), nullptr);
}

} // namespace
