/*
 * The Updater's plan reader on hostile files, and a valid plan written and
 * read back: the reader must give the same plan, and the writer may refuse
 * it only for a path the file format cannot carry (a CR inside it) or for
 * a text beyond the size limit.
 *
 * Input: the plan file's bytes.
 */

#include "plan.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#define FUZZ_CHECK(cond)                                                       \
    do {                                                                       \
        if (!(cond)) {                                                         \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__,   \
                    #cond);                                                    \
            abort();                                                           \
        }                                                                      \
    } while (0)

namespace {

std::string dir;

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
    FUZZ_CHECK(write(fd, data, size) == (ssize_t) size);
    close(fd);
}

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (dir.empty()) {
        char tmpl[] = "/tmp/trv_fuzz_plan.XXXXXX";
        FUZZ_CHECK(mkdtemp(tmpl) != nullptr);
        dir = tmpl;
    }

    std::string in_path = dir + "/plan.tmp";
    put(in_path, data, size);

    UpdatePlan plan;
    const char *reason = nullptr;
    PlanFile file(wide(in_path));
    bool ok = file.read(plan, reason);

    if (!ok) {
        FUZZ_CHECK(reason != nullptr && reason[0] != '\0');
        FUZZ_CHECK(plan.target.empty() && plan.pid == 0);
        return 0;
    }

    FUZZ_CHECK(size >= 1 && size <= plan_max_size);
    FUZZ_CHECK(plan.pid != 0 && !plan.target.empty());

    std::string out_path = dir + "/out.tmp";
    unlink(out_path.c_str());
    PlanFile out(wide(out_path));

    if (!out.write(plan)) {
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
