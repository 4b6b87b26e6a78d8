/* WaitForSingleObject and WaitForMultipleObjects over the waitable kinds. */

#include "wait.h"
#include "errmap.h"
#include "compat_win32/errors.h"

#include <errno.h>
#include <poll.h>
#include <time.h>

namespace {

/* Objects without a descriptor are checked at growing intervals. */
constexpr int poll_step_min_ms = 1;
constexpr int poll_step_max_ms = 50;

struct waited_s {
    trvc_handle_t *h; /* nullptr: the current process (never) */
    const trvc_wait_ops_t *ops;
};

uint64_t
now_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t) ts.tv_sec * 1000 + (uint64_t) ts.tv_nsec / 1000000;
}

void
put_all(waited_s *w, DWORD n)
{
    for (DWORD i = 0; i < n; i++) {
        if (w[i].h != nullptr) {
            trvc_handle_put(w[i].h);
        }
    }
}

/* One look at the objects: a result, or WAIT_TIMEOUT for "not yet". */
DWORD
check_any(waited_s *w, DWORD n)
{
    for (DWORD i = 0; i < n; i++) {
        if (w[i].h == nullptr) {
            continue;
        }
        DWORD rc = w[i].ops->take(w[i].h);
        if (rc == WAIT_OBJECT_0) {
            return WAIT_OBJECT_0 + i;
        }
        if (rc == WAIT_ABANDONED_0) {
            return WAIT_ABANDONED_0 + i;
        }
        if (rc == WAIT_FAILED) {
            return WAIT_FAILED;
        }
    }
    return WAIT_TIMEOUT;
}

DWORD
check_all(waited_s *w, DWORD n)
{
    for (DWORD i = 0; i < n; i++) {
        if (w[i].h == nullptr || !w[i].ops->is_signalled(w[i].h)) {
            return WAIT_TIMEOUT;
        }
    }

    /* All are signalled: take them all, or give back and look again. */
    bool abandoned = false;
    for (DWORD i = 0; i < n; i++) {
        DWORD rc = w[i].ops->take(w[i].h);
        if (rc == WAIT_OBJECT_0 || rc == WAIT_ABANDONED_0) {
            abandoned = abandoned || rc == WAIT_ABANDONED_0;
            continue;
        }
        for (DWORD j = 0; j < i; j++) {
            if (w[j].ops->untake != nullptr) {
                w[j].ops->untake(w[j].h);
            }
        }
        return rc == WAIT_FAILED ? WAIT_FAILED : WAIT_TIMEOUT;
    }
    return abandoned ? WAIT_ABANDONED_0 : WAIT_OBJECT_0;
}

} // namespace

extern "C" {

uint32_t
trvc_wait_kinds(void)
{
    return TRVC_HANDLE_PROCESS;
}

const trvc_wait_ops_t *
trvc_wait_ops(uint32_t kind)
{
    switch (kind) {
    case TRVC_HANDLE_PROCESS:
        return &trvc_process_wait_ops;
    default:
        return nullptr;
    }
}

DWORD WINAPI
WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds)
{
    return WaitForMultipleObjects(1, &hHandle, FALSE, dwMilliseconds);
}

DWORD WINAPI
WaitForMultipleObjects(DWORD nCount, const HANDLE *lpHandles, BOOL bWaitAll,
                       DWORD dwMilliseconds)
{
    if (nCount == 0 || nCount > MAXIMUM_WAIT_OBJECTS || lpHandles == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    if (bWaitAll) {
        for (DWORD i = 0; i < nCount; i++) {
            for (DWORD j = i + 1; j < nCount; j++) {
                if (lpHandles[i] == lpHandles[j]) {
                    SetLastError(ERROR_INVALID_PARAMETER);
                    return WAIT_FAILED;
                }
            }
        }
    }

    waited_s w[MAXIMUM_WAIT_OBJECTS];
    for (DWORD i = 0; i < nCount; i++) {
        w[i].h = nullptr;
        w[i].ops = nullptr;
        if (lpHandles[i] == INVALID_HANDLE_VALUE) {
            continue; /* GetCurrentProcess(): ends only with us */
        }
        trvc_handle_t *h = trvc_handle_get(lpHandles[i], trvc_wait_kinds());
        if (h == nullptr) {
            put_all(w, i);
            return WAIT_FAILED;
        }
        w[i].h = h;
        w[i].ops = trvc_wait_ops(h->kind);
    }

    uint64_t start = now_ms();
    int step = poll_step_min_ms;
    DWORD rc;

    for (;;) {
        rc = bWaitAll ? check_all(w, nCount) : check_any(w, nCount);
        if (rc != WAIT_TIMEOUT) {
            break;
        }

        int timeout = -1;
        if (dwMilliseconds != INFINITE) {
            uint64_t spent = now_ms() - start;
            if (spent >= dwMilliseconds) {
                break;
            }
            timeout = (int) (dwMilliseconds - spent);
        }

        struct pollfd fds[MAXIMUM_WAIT_OBJECTS];
        nfds_t nfds = 0;
        bool polled = false;
        for (DWORD i = 0; i < nCount; i++) {
            if (w[i].h == nullptr) {
                continue;
            }
            /* A wait for all must not spin on what is signalled already. */
            if (bWaitAll && w[i].ops->is_signalled(w[i].h)) {
                continue;
            }
            int fd = w[i].ops->wait_fd(w[i].h);
            if (fd < 0) {
                polled = true;
                continue;
            }
            fds[nfds].fd = fd;
            fds[nfds].events = POLLIN;
            fds[nfds].revents = 0;
            nfds++;
        }
        if (polled) {
            if (timeout < 0 || timeout > step) {
                timeout = step;
            }
            step = step * 2 > poll_step_max_ms ? poll_step_max_ms : step * 2;
        }

        if (poll(fds, nfds, timeout) < 0 && errno != EINTR) {
            trvc_set_errno_error(errno);
            rc = WAIT_FAILED;
            break;
        }
    }

    put_all(w, nCount);
    return rc;
}
}
