#ifndef EVENT_TEST_UTIL_H
#define EVENT_TEST_UTIL_H

/* Host headers first: the Windows layer renames a few of their names. */
#include <gtest/gtest.h>

#include <stdlib.h>

#include <deque>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "trv_config.h"
#include "trv_core.h"
#include "trv_event.h"

/* moves the cached clock on (tests drive it by hand) */
inline void
advance_msec(trv_msec_t ms)
{
    trv_current_msec = trv_current_msec + ms;
}

/* A log that keeps its lines and their levels for the test to inspect. */
struct EventLog {
    struct Line {
        trv_uint_t level;
        std::string text;
    };

    trv_log_t log{};
    std::vector<Line> lines;
    trv_uint_t use_stderr;

    explicit EventLog(trv_uint_t level = TRV_LOG_INFO)
    {
        log.log_level = level;
        log.writer = &EventLog::write;
        log.wdata = this;

        /* no console copies of the lines while the test runs */
        use_stderr = trv_use_stderr;
        trv_use_stderr = 0;
    }

    ~EventLog()
    {
        trv_use_stderr = use_stderr;
    }

    EventLog(const EventLog &) = delete;
    EventLog &operator=(const EventLog &) = delete;

    static void write(trv_log_t *log, trv_uint_t level, u_char *buf, size_t len)
    {
        static_cast<EventLog *>(log->wdata)
            ->lines.push_back({level, std::string((const char *) buf, len)});
    }

    size_t count(const std::string &text) const
    {
        size_t n = 0;
        for (const auto &line : lines) {
            if (line.text.find(text) != std::string::npos) {
                n++;
            }
        }
        return n;
    }

    bool contains(const std::string &text) const
    {
        return count(text) != 0;
    }

    /* the level of the first line holding text, or -1 */
    int level_of(const std::string &text) const
    {
        for (const auto &line : lines) {
            if (line.text.find(text) != std::string::npos) {
                return (int) line.level;
            }
        }
        return -1;
    }
};

#endif
