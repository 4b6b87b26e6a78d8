/* Events, unnamed or named across processes: see compat_win32/sync.h. */

#include "futex.h"
#include "syncobj.h"
#include "wait.h"
#include "compat_win32/errors.h"

#include <new>

namespace {

// Implements events as a flag plus a sequence number that waiters sleep on. Setting an event
// raises the flag, advances the number and wakes the sleepers; each then competes for the flag
// through event_take. A manual-reset event stays signalled until ResetEvent, while an auto-reset
// one is consumed by the first successful take. The public functions check the handle's rights
// first and release their reference afterwards, and this struct carries the creation settings to
// event_init.
struct event_args_s {
    BOOL manual;
    BOOL initial;
};

void
event_init(void *state, bool shared, void *arg)
{
    (void) shared;
    // The settings are stored as plain 0 or 1, so any nonzero BOOL works. event_take depends on
    // this, because it compares the flag with exactly 1.
    auto *a = static_cast<event_args_s *>(arg);
    auto *st = new (state) trvc_event_state_t;
    st->seq.store(0, std::memory_order_relaxed);
    st->signalled.store(a->initial ? 1 : 0, std::memory_order_relaxed);
    st->manual = a->manual ? 1 : 0;
}

trvc_event_state_t *
state_of(trvc_handle_t *h)
{
    return static_cast<trvc_event_state_t *>(
        static_cast<trvc_sync_t *>(h->data)->state);
}

/* The event's object with the right asked for, or nullptr with the error
 * set; release with trvc_handle_put. */
trvc_handle_t *
get_event(HANDLE value, DWORD right)
{
    trvc_handle_t *h = trvc_handle_get(value, TRVC_HANDLE_EVENT);
    if (h == nullptr) {
        return nullptr;
    }
    // Every bit in right must be granted, not just one of them. On refusal the reference is
    // dropped first and the error set last, so the release cannot overwrite it.
    if ((static_cast<trvc_sync_t *>(h->data)->access & right) != right) {
        trvc_handle_put(h);
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    return h;
}

void
set_event(trvc_handle_t *h)
{
    auto *s = static_cast<trvc_sync_t *>(h->data);
    auto *st = static_cast<trvc_event_state_t *>(s->state);
    // Only a change from 0 to 1 advances the number and wakes anyone; setting an event that is
    // already set does nothing more. The flag is raised before the number moves, so a waiter that
    // sees the new number also finds the flag set.
    if (st->signalled.exchange(1, std::memory_order_acq_rel) == 0) {
        st->seq.fetch_add(1, std::memory_order_release);
        // All sleepers are woken even for an auto-reset event. One wins the exchange in event_take
        // and the others find the flag at 0.
        trvc::futex_wake_all(&st->seq, s->shared);
    }
}

void
event_watch(trvc_handle_t *h, trvc_wait_src_t *src)
{
    auto *s = static_cast<trvc_sync_t *>(h->data);
    auto *st = static_cast<trvc_event_state_t *>(s->state);
    src->word = &st->seq;
    // A waiter must take this snapshot before it tests the flag. If the event is set in between,
    // the number no longer matches and the futex wait returns at once instead of missing the
    // wake-up.
    src->value = st->seq.load(std::memory_order_acquire);
    src->shared = s->shared;
}

// Tries once and never blocks: WAIT_TIMEOUT only means not signalled at this moment.
DWORD
event_take(trvc_handle_t *h)
{
    if (!(static_cast<trvc_sync_t *>(h->data)->access & SYNCHRONIZE)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return WAIT_FAILED;
    }
    trvc_event_state_t *st = state_of(h);
    if (st->manual) {
        return st->signalled.load(std::memory_order_acquire) ? WAIT_OBJECT_0
                                                             : WAIT_TIMEOUT;
    }
    // Test and reset are one atomic step, so of two threads that see the flag at 1, one changes it
    // to 0 and the other gets WAIT_TIMEOUT.
    uint32_t one = 1;
    return st->signalled.compare_exchange_strong(one, 0,
                                                 std::memory_order_acq_rel)
               ? WAIT_OBJECT_0
               : WAIT_TIMEOUT;
}

BOOL
event_is_signalled(trvc_handle_t *h)
{
    return state_of(h)->signalled.load(std::memory_order_acquire) != 0;
}

void
event_untake(trvc_handle_t *h)
{
    // Taking a manual-reset event changed nothing, so there is nothing to give back. For an
    // auto-reset one the signal is restored through set_event, which also wakes waiters that slept
    // meanwhile.
    if (!state_of(h)->manual) {
        set_event(h);
    }
}

/* Rights asked as generic ones, as Windows maps them for an event. */
DWORD
event_rights(DWORD access)
{
    if (access & (GENERIC_ALL | MAXIMUM_ALLOWED)) {
        access |= EVENT_ALL_ACCESS;
    }
    if (access & GENERIC_READ) {
        access |= EVENT_QUERY_STATE;
    }
    if (access & GENERIC_EXECUTE) {
        access |= SYNCHRONIZE;
    }
    if (access & GENERIC_WRITE) {
        access |= EVENT_MODIFY_STATE;
    }
    return access;
}

} // namespace

extern "C" {

// The initialisers are positional and must keep the member order of trvc_wait_ops_t.
const trvc_wait_ops_t trvc_event_wait_ops = {
    event_watch,
    event_take,
    event_is_signalled,
    event_untake,
};

HANDLE WINAPI
CreateEventA(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset,
             BOOL bInitialState, LPCSTR lpName)
{
    event_args_s args = {bManualReset, bInitialState};
    BOOL created;
    return trvc_sync_open(TRVC_HANDLE_EVENT, lpName, TRUE, EVENT_ALL_ACCESS,
                          lpEventAttributes, event_init, &args, &created);
}

HANDLE WINAPI
OpenEventA(DWORD dwDesiredAccess, BOOL bInheritHandle, LPCSTR lpName)
{
    if (lpName == nullptr || *lpName == '\0') {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    SECURITY_ATTRIBUTES sa = {sizeof(sa), nullptr, bInheritHandle};
    BOOL created;
    // An open never creates the event, hence FALSE and no init function.
    HANDLE h = trvc_sync_open(TRVC_HANDLE_EVENT, lpName, FALSE,
                              event_rights(dwDesiredAccess), &sa, nullptr,
                              nullptr, &created);
    if (h != nullptr) {
        SetLastError(ERROR_SUCCESS);
    }
    return h;
}

BOOL WINAPI
SetEvent(HANDLE hEvent)
{
    trvc_handle_t *h = get_event(hEvent, EVENT_MODIFY_STATE);
    if (h == nullptr) {
        return FALSE;
    }
    set_event(h);
    trvc_handle_put(h);
    return TRUE;
}

BOOL WINAPI
ResetEvent(HANDLE hEvent)
{
    trvc_handle_t *h = get_event(hEvent, EVENT_MODIFY_STATE);
    if (h == nullptr) {
        return FALSE;
    }
    // The sequence number stays as it is, because a reset gives sleepers no reason to wake.
    state_of(h)->signalled.store(0, std::memory_order_release);
    trvc_handle_put(h);
    return TRUE;
}
}
