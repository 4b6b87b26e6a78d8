/*
 * The Updater's plan reader on hostile files, compared with a plain reading
 * of the format's rules (the same first failing check, the same values;
 * UTF-8 validity as iconv judges it), and a valid plan written and read
 * back: the reader must give the same plan, and the writer may refuse it
 * only for a path the file format cannot carry (a CR inside it) or for a
 * text beyond the size limit.
 *
 * Input: the plan file's bytes.
 */

#include "plan.h"
#include "temp_dir.h"

#include <fcntl.h>
#include <iconv.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <map>
#include <string>

// Each run writes the input to a file, lets PlanFile read it, and works out the answer a second
// time with expected(), which sees only the bytes. The two must agree on the reason for a refusal
// or on the values the op uses. An accepted plan then goes through write and a second read in
// another file, and both plans are compared. The two files sit in one temporary directory that is
// kept across runs, so each is unlinked before it is used again. A mismatch ends in abort(), which
// is how the fuzzer notices it.
#define FUZZ_CHECK(cond)                                                       \
    do {                                                                       \
        if (!(cond)) {                                                         \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__,   \
                    #cond);                                                    \
            abort();                                                           \
        }                                                                      \
    } while (0)

namespace {

WideText
wide(const std::string &s)
{
    return utf8_to_wide(s.data(), s.size());
}

bool
same(const WideText &a, const WideText &b)
{
    return a.size() == b.size() && wide_equal(a.c_str(), b.c_str());
}

// A CR can reach a path because the reading drops just one at the end of a line: "target=a\r\r\n"
// gives the path "a\r", and "target=a\rb" keeps its CR too.
bool
has_cr(const WideText &w)
{
    for (size_t i = 0; i < w.size(); i++) {
        if (w[i] == '\r') {
            return true;
        }
    }
    return false;
}

void
put(const std::string &path, const uint8_t *data, size_t size)
{
    unlink(path.c_str());
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    FUZZ_CHECK(fd >= 0);
    // A short write counts as a failure, since the reader and expected() must see the same bytes.
    // An empty input writes 0 bytes and leaves an empty file.
    FUZZ_CHECK(write(fd, data, size) == (ssize_t) size);
    close(fd);
}

/* valid UTF-8 without NUL, as iconv reads it */
bool
utf8(const std::string &v)
{
    // iconv converts a NUL byte like any other character, so it has to be refused separately.
    if (v.find('\0') != std::string::npos) {
        return false;
    }
    iconv_t cd = iconv_open("UTF-16LE", "UTF-8");
    FUZZ_CHECK(cd != (iconv_t) -1);
    // UTF-16 needs at most two bytes for each UTF-8 byte, so the output cannot run out of room and
    // a failure below can only mean bad input.
    std::string out(v.size() * 4 + 4, '\0');
    char *src = const_cast<char *>(v.data());
    size_t left = v.size();
    char *dst = out.data();
    size_t room = out.size();
    size_t rc = iconv(cd, &src, &left, &dst, &room);
    iconv_close(cd);
    // A sequence cut off at the end of the value also makes iconv return -1, so truncated text is
    // refused like malformed text.
    return rc != (size_t) -1 && left == 0;
}

/* decimal digits, saturating above 32 bits */
uint64_t
number(const std::string &digits)
{
    uint64_t n = 0;
    for (char c : digits) {
        n = n * 10 + (uint64_t) (c - '0');
        // Stopping at the first value past 32 bits keeps n at or below 42949672959, so the 64-bit
        // sum cannot wrap however many digits follow.
        if (n > 0xFFFFFFFFull) {
            return n;
        }
    }
    return n;
}

/* the pid as the 32-bit unsigned conversion reads it: blanks, one sign,
   digits and nothing after; past 32 bits it saturates, a minus sign
   negates modulo 2^32, and 0 is no process */
bool
pid_value(const std::string &text, uint32_t &pid)
{
    size_t i = text.find_first_not_of(" \t\n\v\f\r");
    if (i == std::string::npos) {
        return false;
    }
    bool minus = text[i] == '-';
    // One sign is skipped; in "+-5" the second one stays in the digits and the text is refused.
    if (text[i] == '+' || text[i] == '-') {
        i++;
    }
    std::string digits = text.substr(i);
    if (digits.empty() ||
        digits.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    uint64_t n = number(digits);
    // Saturation is decided before the sign: "-1" gives 4294967295 and "-4294967295" gives 1, but
    // "-4294967296" gives 4294967295 again instead of 0.
    uint32_t value = n > 0xFFFFFFFFull ? 0xFFFFFFFFu
                     : minus           ? 0u - (uint32_t) n
                                       : (uint32_t) n;
    if (value == 0) {
        return false;
    }
    pid = value;
    return true;
}

// A null reason means the plan must be accepted, and only then is values complete: a failing line
// leaves it partly filled. The values are the raw bytes after the first '='.
struct Expected {
    const char *reason = nullptr;
    std::map<std::string, std::string> values;
};

/* the first check that fails, in the order the format gives them */
Expected
expected(const std::string &text)
{
    static const char *const keys[] = {"format", "op",  "target", "new",
                                       "backup", "dir", "pid",    "autostart"};
    Expected e;
    std::map<std::string, std::string> &v = e.values;

    if (text.empty() || text.size() > plan_max_size) {
        e.reason = "the plan file has an implausible size";
        return e;
    }

    // A last line without LF still counts as a line. The line checks run over the whole text
    // before any value is judged, so an unknown key on the last line outranks a bad format on the
    // first.
    for (size_t start = 0; start < text.size();) {
        size_t lf = text.find('\n', start);
        std::string line = text.substr(
            start, lf == std::string::npos ? std::string::npos : lf - start);
        start = lf == std::string::npos ? text.size() : lf + 1;
        // One CR goes, so CRLF files read like LF files and a line holding just a CR is skipped as
        // blank.
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (line.empty()) {
            continue;
        }
        // The first '=' splits the line: "target=a=b" has the value "a=b". An empty key is refused
        // here, while an empty value passes.
        size_t eq = line.find('=');
        if (eq == std::string::npos || eq == 0) {
            e.reason = "a plan line is not key=value";
            return e;
        }
        std::string key = line.substr(0, eq);
        bool known = false;
        for (const char *k : keys) {
            known = known || key == k;
        }
        if (!known) {
            e.reason = "the plan contains an unknown key";
            return e;
        }
        // Presence counts, not content, so "pid=" followed by "pid=1" is a repeat.
        if (v.count(key)) {
            e.reason = "the plan repeats a key";
            return e;
        }
        v[key] = line.substr(eq + 1);
    }

    auto has = [&](const char *k) { return v.count(k) != 0; };
    // An empty value is told apart from an absent one: "op=" fails as not recognized, whereas
    // "target=" fails as having no target.
    auto filled = [&](const char *k) { return has(k) && !v[k].empty(); };

    if (!has("format") || v["format"] != "1") {
        e.reason = "the plan format is missing or unsupported";
    } else if (!has("op")) {
        e.reason = "the plan has no op";
    } else if (v["op"] != "replace" && v["op"] != "remove") {
        e.reason = "the plan op is not recognized";
    } else if (!filled("target")) {
        e.reason = "the plan has no target";
    } else if (!utf8(v["target"])) {
        e.reason = "the plan target is not valid UTF-8";
    } else if (v["op"] == "replace" && (!filled("new") || !filled("backup"))) {
        // Only the keys of the chosen op are demanded and checked. A remove plan may carry a "new"
        // path that is not valid UTF-8 and still pass.
        e.reason = "the plan is missing the staged or backup path";
    } else if (v["op"] == "replace" &&
               (!utf8(v["new"]) || !utf8(v["backup"]))) {
        e.reason = "a plan path is not valid UTF-8";
    } else if (v["op"] == "remove" && !filled("dir")) {
        e.reason = "the remove plan has no directory";
    } else if (v["op"] == "remove" && !utf8(v["dir"])) {
        e.reason = "the plan directory is not valid UTF-8";
    } else if (!filled("pid")) {
        e.reason = "the plan has no parent pid";
    } else if (uint32_t pid; !pid_value(v["pid"], pid)) {
        e.reason = "the plan parent pid is not a number";
    } else if (!has("autostart")) {
        e.reason = "the plan has no autostart flag";
    } else if (v["autostart"] != "0" && v["autostart"] != "1") {
        e.reason = "the plan autostart flag is neither 0 nor 1";
    }
    return e;
}

std::string
narrow(const WideText &w)
{
    std::string out;
    // The first call asks for the size. The length is passed explicitly, so no terminator is
    // counted, and an empty text yields 0 and an empty string.
    int n = WideCharToMultiByte(CP_UTF8, 0, w.c_str(), (int) w.size(), nullptr,
                                0, nullptr, nullptr);
    out.resize((size_t) (n > 0 ? n : 0));
    WideCharToMultiByte(CP_UTF8, 0, w.c_str(), (int) w.size(), out.data(), n,
                        nullptr, nullptr);
    return out;
}

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static fuzz::TempDir temp("trv_fuzz_plan");
    const std::string &dir = temp.path();

    std::string in_path = dir + "/plan.tmp";
    put(in_path, data, size);

    UpdatePlan plan;
    const char *reason = nullptr;
    PlanFile file(wide(in_path));
    bool ok = file.read(plan, reason);

    Expected want = expected(std::string((const char *) data, size));
    if (want.reason != nullptr) {
        FUZZ_CHECK(!ok && reason != nullptr);
        if (strcmp(reason, want.reason) != 0) {
            fprintf(stderr, "reason \"%s\", expected \"%s\"\n", reason,
                    want.reason);
            // A negated string literal is false, so this aborts after the two reasons are printed,
            // with the text as the message.
            FUZZ_CHECK(!"the first failing check");
        }
    }

    if (!ok) {
        // A refusal the model did not predict fails here; the opposite case, a bad plan accepted,
        // failed above. A refused plan must also be left without target and pid.
        FUZZ_CHECK(want.reason != nullptr);
        FUZZ_CHECK(plan.target.empty() && plan.pid == 0);
        return 0;
    }

    // Here the read succeeded and the model gave no reason, so the keys this op needs are present
    // in v.
    std::map<std::string, std::string> &v = want.values;
    FUZZ_CHECK(plan.op ==
               (v["op"] == "remove" ? PlanOp::remove : PlanOp::replace));
    FUZZ_CHECK(narrow(plan.target) == v["target"]);
    if (plan.op == PlanOp::replace) {
        FUZZ_CHECK(narrow(plan.new_) == v["new"] &&
                   narrow(plan.backup) == v["backup"]);
    } else {
        FUZZ_CHECK(narrow(plan.dir) == v["dir"]);
    }
    uint32_t pid = 0;
    FUZZ_CHECK(pid_value(v["pid"], pid) && plan.pid == pid);
    FUZZ_CHECK(plan.autostart == (v["autostart"] == "1"));

    FUZZ_CHECK(size >= 1 && size <= plan_max_size);
    FUZZ_CHECK(plan.pid != 0 && !plan.target.empty());

    std::string out_path = dir + "/out.tmp";
    // Without this, a file from an earlier run would fail the check that a refused write leaves
    // nothing behind.
    unlink(out_path.c_str());
    PlanFile out(wide(out_path));

    if (!out.write(plan)) {
        // Just the paths of the plan's own op can excuse a refusal. Without a CR, the input must
        // come within 64 bytes of the limit, because the written text need not be as long as the
        // text that was read.
        bool cr = has_cr(plan.target) ||
                  (plan.op == PlanOp::replace
                       ? has_cr(plan.new_) || has_cr(plan.backup)
                       : has_cr(plan.dir));
        FUZZ_CHECK(cr || size > plan_max_size - 64);
        FUZZ_CHECK(access(out_path.c_str(), F_OK) != 0);
        return 0;
    }

    UpdatePlan back;
    FUZZ_CHECK(out.read(back, reason));
    FUZZ_CHECK(back.op == plan.op && back.pid == plan.pid &&
               back.autostart == plan.autostart);
    FUZZ_CHECK(same(back.target, plan.target));
    if (plan.op == PlanOp::replace) {
        FUZZ_CHECK(same(back.new_, plan.new_) &&
                   same(back.backup, plan.backup));
    } else {
        FUZZ_CHECK(same(back.dir, plan.dir));
    }
    out.remove();
    return 0;
}
