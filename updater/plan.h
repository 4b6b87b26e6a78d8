#ifndef UPDATER_PLAN_H
#define UPDATER_PLAN_H

/*
 * The update plan: a small UTF-8 "key=value" file that the desktop tool
 * writes and the Updater applies once.
 */

#include "wide_text.h"

#include <stdint.h>
#include <string>

enum class PlanOp { replace = 0, remove = 1 };

struct UpdatePlan {
    PlanOp op = PlanOp::replace;
    WideText target;  /* the file to replace or remove */
    WideText new_;    /* "new": the staged replacement (replace) */
    WideText backup;  /* where the old target is kept (replace) */
    WideText dir;     /* the folder to remove afterwards (remove) */
    uint32_t pid = 0; /* the process to wait for, never 0 */
    bool autostart = false;

    void clear();
};

/* Plan files hold 1 to this many bytes. */
constexpr size_t plan_max_size = 16384;

class PlanFile {
  public:
    PlanFile() = default;
    explicit PlanFile(WideText path) : path_(static_cast<WideText &&>(path)) {}

    const WideText &path() const
    {
        return path_;
    }

    /*
     * Reads and validates the plan.  On false, reason names the first check
     * that failed and plan stays cleared.
     */
    bool read(UpdatePlan &plan, const char *&reason) const;

    /* Deletes the plan file (an empty path stands for no plan). */
    void remove() const;

    /*
     * Creates the plan file (never over an existing one), readable and
     * writable by the system and administrators only.
     */
    bool write(const UpdatePlan &plan) const;

  private:
    WideText path_;
};

/*
 * Appends "key=value\r\n" with the value in UTF-8; false (text unchanged)
 * for an empty value or one holding NUL, LF, CR or a lone surrogate.
 */
bool append_plan_line(std::string &text, const char *key,
                      const WideText &value);

/* UTF-16 of a UTF-8 text; empty for an empty or invalid input. */
WideText utf8_to_wide(const char *s, size_t n);

/* "plan-" + 32 random lower-case hex digits + ".tmp". */
WideText make_plan_file_name();

/* "%ProgramData%\Veskwarden", created and protected; empty on failure. */
WideText prepare_data_folder();

#endif
