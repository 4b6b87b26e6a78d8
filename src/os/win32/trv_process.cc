/*
 * Starts child processes, waits until each reports itself ready, and keeps them in a fixed table
 * of slots; it also sets the named event that signals a running master. trv_spawn_process() drives
 * a start: it picks a slot, lists the listening sockets in the environment, creates the child
 * through trv_execute(), then waits on the shared ready event and the child's handle together.
 * Creation first tries to hand down standard error and the sockets, and starts a child without
 * inheritance only when there are no sockets to lose. Because one ready event and one environment
 * variable serve every start, starts must follow one another and not overlap. A child that fails
 * to get ready is ended and its slot given back.
 */
#include "trv_config.h"
#include "trv_core.h"
#include "trv_process.h"

// These three kernel32 functions are called through pointers looked up at run time, so a system
// without them takes the fallback in trv_execute_inheriting().
typedef BOOL(WINAPI *trv_init_attr_list_pt)(LPPROC_THREAD_ATTRIBUTE_LIST list,
                                            DWORD count, DWORD flags,
                                            PSIZE_T size);
typedef BOOL(WINAPI *trv_update_attr_pt)(LPPROC_THREAD_ATTRIBUTE_LIST list,
                                         DWORD flags, DWORD_PTR attr,
                                         PVOID value, SIZE_T size, PVOID prev,
                                         PSIZE_T ret);
typedef VOID(WINAPI *trv_delete_attr_list_pt)(
    LPPROC_THREAD_ATTRIBUTE_LIST list);

static void trv_spawn_failed(trv_process_t *p);
static trv_int_t trv_hand_down_listening(trv_cycle_t *cycle,
                                         trv_exec_ctx_t *ctx);
static trv_pid_t trv_execute_inheriting(trv_cycle_t *cycle, trv_exec_ctx_t *ctx,
                                        PROCESS_INFORMATION *pi);

// One past the highest slot taken so far; slots below it may be free, which a NULL handle marks.
trv_int_t trv_last_process;
// Reset to (DWORD) -1 at the start of each spawn and replaced when the child ends before it is
// ready. The same value stands when the exit code cannot be read.
DWORD trv_spawn_exit_code;
trv_pid_t trv_spawn_exit_pid;
// The slot of the last successful spawn; a failed one leaves it alone.
trv_int_t trv_process_slot;
trv_process_t trv_processes[TRV_MAX_PROCESSES];

HANDLE trv_master_process_event;
char trv_master_process_event_name[TRV_PROCESS_EVENT_NAME];

// A respawn of zero or more is the slot to fill again; a negative one is a mode, and a slot is
// searched for. Returns the child's id, or 0 after any failure.
trv_pid_t
trv_spawn_process(trv_cycle_t *cycle, char *name, trv_int_t respawn)
{
    DWORD rc, n, code;
    trv_int_t s;
    trv_pid_t pid;
    trv_exec_ctx_t ctx;
    HANDLE events[2];
    char file[MAX_PATH];

    trv_spawn_exit_code = (DWORD) -1;

    if (respawn >= 0) {
        s = respawn;

    } else {
        // The first freed slot is used before the table grows. With slots 0 to 2 in use and slot 1
        // freed, s is 1; with none free, s is 3, and trv_last_process becomes 4 once the child is
        // ready.
        for (s = 0; s < trv_last_process; s++) {
            if (trv_processes[s].handle == NULL) {
                break;
            }
        }

        if (s == TRV_MAX_PROCESSES) {
            trv_log_error(TRV_LOG_ALERT, cycle->log, 0,
                          "no more than %d processes can be spawned",
                          TRV_MAX_PROCESSES);
            return 0;
        }
    }

    n = GetModuleFileNameA(NULL, file, MAX_PATH);

    // A path that does not fit is cut and the buffer size returned, so n equal to MAX_PATH is a
    // failure too. The error code for that case is supplied here, since not every Windows version
    // sets one.
    if (n == 0 || n >= MAX_PATH) {
        trv_log_error(TRV_LOG_ALERT, cycle->log,
                      n ? ERROR_INSUFFICIENT_BUFFER : trv_errno,
                      "GetModuleFileName() failed");
        return 0;
    }

    file[n] = '\0';

    trv_memzero(&ctx, sizeof(trv_exec_ctx_t));

    // The path serves the messages as a fallback name; the child is started from this process's
    // own command line, so it gets the same arguments.
    ctx.path = file;
    ctx.name = name;
    ctx.args = GetCommandLineA();

    if (trv_hand_down_listening(cycle, &ctx) != TRV_OK) {
        return 0;
    }

    /*
     * A worker that set the ready event and died before the master took
     * it, or one given up on after it had set it, must not stand for the
     * child started now: without this every later start would fail.
     */
    if (ResetEvent(trv_master_process_event) == 0) {
        trv_log_error(TRV_LOG_ALERT, cycle->log, trv_errno,
                      "ResetEvent(\"%s\") failed",
                      trv_master_process_event_name);
    }

    pid = trv_execute(cycle, &ctx);

    // The array is needed only while the child is being created; the child has its own inherited
    // handles by now.
    if (ctx.handles) {
        trv_free(ctx.handles);
    }

    if (pid == 0) {
        return 0;
    }

    // The slot is touched only once a child exists, so an earlier failure leaves it as it was.
    // Zeroing also lets trv_spawn_failed() tell which events were opened. Handles still in the
    // slot would be dropped unclosed, so a slot to respawn must have had them closed before.
    trv_memzero(&trv_processes[s], sizeof(trv_process_t));

    trv_processes[s].handle = ctx.child;
    trv_processes[s].pid = pid;
    trv_processes[s].name = name;

    // The child creates its events under the same names; the id keeps those of several children
    // apart. For the name "worker" and the id 1234 the first is "trv_worker_term_1234".
    trv_sprintf(trv_processes[s].term_event, "trv_%s_term_%P%Z", name, pid);
    trv_sprintf(trv_processes[s].quit_event, "trv_%s_quit_%P%Z", name, pid);
    trv_sprintf(trv_processes[s].reopen_event, "trv_%s_reopen_%P%Z", name, pid);

    events[0] = trv_master_process_event;
    events[1] = ctx.child;

    // Waits for either object for at most five seconds. When both are signaled the lower index is
    // reported, so a ready event wins over an exit.
    rc = WaitForMultipleObjects(2, events, 0, 5000);

    trv_time_update();

    switch (rc) {

    case WAIT_OBJECT_0 + 0:

        // The child has to create its three events before it sets the ready event, or these opens
        // fail and it is ended. The right to change the state is all that setting them takes.
        trv_processes[s].term = OpenEventA(
            EVENT_MODIFY_STATE, 0, (char *) trv_processes[s].term_event);
        if (trv_processes[s].term == NULL) {
            trv_log_error(TRV_LOG_ALERT, cycle->log, trv_errno,
                          "OpenEvent(\"%s\") failed",
                          trv_processes[s].term_event);
            goto failed;
        }

        trv_processes[s].quit = OpenEventA(
            EVENT_MODIFY_STATE, 0, (char *) trv_processes[s].quit_event);
        if (trv_processes[s].quit == NULL) {
            trv_log_error(TRV_LOG_ALERT, cycle->log, trv_errno,
                          "OpenEvent(\"%s\") failed",
                          trv_processes[s].quit_event);
            goto failed;
        }

        trv_processes[s].reopen = OpenEventA(
            EVENT_MODIFY_STATE, 0, (char *) trv_processes[s].reopen_event);
        if (trv_processes[s].reopen == NULL) {
            trv_log_error(TRV_LOG_ALERT, cycle->log, trv_errno,
                          "OpenEvent(\"%s\") failed",
                          trv_processes[s].reopen_event);
            goto failed;
        }

        if (ResetEvent(trv_master_process_event) == 0) {
            trv_log_error(TRV_LOG_ALERT, cycle->log, trv_errno,
                          "ResetEvent(\"%s\") failed",
                          trv_master_process_event_name);
            goto failed;
        }

        break;

    case WAIT_OBJECT_0 + 1:
        if (GetExitCodeProcess(ctx.child, &code) == 0) {
            trv_log_error(TRV_LOG_ALERT, cycle->log, trv_errno,
                          "GetExitCodeProcess(%P) failed", pid);
            code = (DWORD) -1;
        }

        trv_spawn_exit_code = code;
        trv_spawn_exit_pid = pid;

        trv_log_error(TRV_LOG_ALERT, cycle->log, 0,
                      "%s process %P exited with code %Xl", name, pid,
                      (u_long) code);

        goto failed;

    // The child is still running here, merely not ready; the failure path terminates it, so it
    // cannot come up later outside the table.
    case WAIT_TIMEOUT:
        trv_log_error(TRV_LOG_ALERT, cycle->log, 0,
                      "the event \"%s\" was not signaled for 5s",
                      trv_master_process_event_name);
        goto failed;

    case WAIT_FAILED:
        trv_log_error(TRV_LOG_ALERT, cycle->log, trv_errno,
                      "WaitForSingleObject(\"%s\") failed",
                      trv_master_process_event_name);
        goto failed;
    }

    trv_process_slot = s;

    // A respawned child sits in a slot already counted in trv_last_process, and its just_spawn
    // stays 0 from the zeroing above.
    if (respawn >= 0) {
        return pid;
    }

    switch (respawn) {

    case TRV_PROCESS_RESPAWN:
        trv_processes[s].just_spawn = 0;
        break;

    case TRV_PROCESS_JUST_RESPAWN:
        trv_processes[s].just_spawn = 1;
        break;
    }

    // Raised only after success, so a failed start in a new slot does not lengthen the table.
    if (s == trv_last_process) {
        trv_last_process++;
    }

    return pid;

failed:

    trv_spawn_failed(&trv_processes[s]);

    return 0;
}

/* a child that never got ready is ended and its slot freed */
static void
trv_spawn_failed(trv_process_t *p)
{
    // A non-NULL handle was opened before the failure; after a timeout or an early exit all three
    // are still NULL.
    if (p->reopen) {
        trv_close_handle(p->reopen);
    }

    if (p->quit) {
        trv_close_handle(p->quit);
    }

    if (p->term) {
        trv_close_handle(p->term);
    }

    /* a child that already ended cannot be terminated, and need not be */
    if (TerminateProcess(p->handle, 2) == 0 &&
        WaitForSingleObject(p->handle, 0) != WAIT_OBJECT_0) {
        trv_log_error(TRV_LOG_ALERT, trv_cycle->log, trv_errno,
                      "TerminateProcess(\"%p\") failed", p->handle);
    }

    /* its descriptors are gone before the master goes on */
    (void) WaitForSingleObject(p->handle, 1000);

    trv_close_handle(p->handle);

    // The NULL handle is what frees the slot for the next search, so it is cleared after the last
    // use of the handle.
    p->handle = NULL;
    p->reopen = NULL;
    p->quit = NULL;
    p->term = NULL;
}

/* main's copy of the arguments; absent where the library runs without it */
__attribute__((weak)) char **trv_argv;

/* the first argument of the command line, for messages */
/*
 * Every process accepts from the one listening socket of an address, which
 * the master opened and keeps: a connection waits in that socket's queue
 * until some worker takes it, whichever workers come and go.  The child
 * inherits the sockets and finds their numbers in "TARVO".
 */
static trv_int_t
trv_hand_down_listening(trv_cycle_t *cycle, trv_exec_ctx_t *ctx)
{
    u_char *value, *p;
    trv_uint_t i, n;
    trv_listening_t *ls;

    ls = (trv_listening_t *) cycle->listening.elts;
    n = cycle->listening.nelts;

    // Room for the longest number and a semicolon per socket, plus the terminator. Sockets 256 and
    // 260 give "256;260;"; with no sockets the single byte holds the terminator.
    value = (u_char *) trv_alloc(n * (TRV_INT_T_LEN + 1) + 1, cycle->log);
    if (value == NULL) {
        return TRV_ERROR;
    }

    if (n) {
        ctx->handles = (HANDLE *) trv_alloc(n * sizeof(HANDLE), cycle->log);
        if (ctx->handles == NULL) {
            trv_free(value);
            return TRV_ERROR;
        }
    }

    p = value;

    for (i = 0; i < n; i++) {
        // A skipped socket is left out of both the array and the text, so the child is never told
        // of a number it does not inherit.
        if (ls[i].ignore || ls[i].fd == INVALID_SOCKET) {
            continue;
        }

        ctx->handles[ctx->nhandles++] = (HANDLE) ls[i].fd;
        p = trv_sprintf(p, "%ui;", (trv_uint_t) ls[i].fd);
    }

    *p = '\0';

    /* an empty value would be read as a list of no sockets: none at all */

    if (SetEnvironmentVariableA(TRV_VAR, p == value ? NULL : (char *) value) ==
        0) {
        trv_log_error(TRV_LOG_ALERT, cycle->log, trv_errno,
                      "SetEnvironmentVariable(\"" TRV_VAR "\") failed");
        trv_free(value);
        return TRV_ERROR;
    }

    // The system keeps its own copy of the value. It stays in this process's environment, which
    // the child receives because CreateProcess() is given no other block.
    trv_free(value);

    return TRV_OK;
}

// For messages only. The weak trv_argv is NULL where nothing else defines or fills it, hence the
// test before it is indexed.
static char *
trv_process_arg0(trv_exec_ctx_t *ctx)
{
    return (trv_argv && trv_argv[0]) ? trv_argv[0] : ctx->path;
}

// On success ctx->child holds the process handle, which the caller must close in the end; on
// failure 0 is returned and the reason has been logged.
trv_pid_t
trv_execute(trv_cycle_t *cycle, trv_exec_ctx_t *ctx)
{
    trv_pid_t pid;
    STARTUPINFOA si;
    PROCESS_INFORMATION pi;

    trv_memzero(&pi, sizeof(PROCESS_INFORMATION));

    pid = trv_execute_inheriting(cycle, ctx, &pi);

    if (pid == (trv_pid_t) -1) {
        /* without its listening sockets a worker would serve nothing */
        trv_log_error(TRV_LOG_CRIT, cycle->log, 0,
                      "CreateProcess(\"%s\") failed", trv_process_arg0(ctx));
        return 0;
    }

    // Reached only when there are no sockets to hand down, so a plain start without inherited
    // handles loses nothing but standard error.
    if (pid == 0) {
        trv_memzero(&si, sizeof(STARTUPINFOA));
        si.cb = sizeof(STARTUPINFOA);

        if (CreateProcessA(NULL, ctx->args, NULL, NULL, 0, CREATE_NO_WINDOW,
                           NULL, NULL, &si, &pi) == 0) {
            trv_log_error(TRV_LOG_CRIT, cycle->log, trv_errno,
                          "CreateProcess(\"%s\") failed",
                          trv_process_arg0(ctx));
            return 0;
        }

        pid = pi.dwProcessId;
    }

    ctx->child = pi.hProcess;

    // Closing the thread handle does not affect the running thread; kept open, it would leak one
    // handle per start.
    if (CloseHandle(pi.hThread) == 0) {
        trv_log_error(TRV_LOG_ALERT, cycle->log, trv_errno,
                      "CloseHandle(pi.hThread) failed");
    }

    trv_log_error(TRV_LOG_NOTICE, cycle->log, 0, "start %s process %P",
                  ctx->name, pid);

    return pid;
}

/*
 * The child inherits the standard error handle and the listed sockets and
 * nothing else: its log lines before it opens its own logs go where the
 * master's go, and it accepts on the master's listening sockets.  0 when
 * that cannot be arranged for standard error or the creation failed; the
 * caller then starts the child without inherited handles.  -1 when the
 * sockets could not be handed down: the child would serve nothing.
 */
static trv_pid_t
trv_execute_inheriting(trv_cycle_t *cycle, trv_exec_ctx_t *ctx,
                       PROCESS_INFORMATION *pi)
{
    BOOL ok;
    DWORD flags;
    HMODULE k32;
    SIZE_T size;
    HANDLE h, *list_handles;
    trv_uint_t n, i, use_stderr, shared;
    STARTUPINFOEXA si;
    LPPROC_THREAD_ATTRIBUTE_LIST list;

    static trv_uint_t looked_up;
    static trv_init_attr_list_pt init_list;
    static trv_update_attr_pt update_attr;
    static trv_delete_attr_list_pt delete_list;

    // The lookup is done once, and a failed one is not repeated. kernel32.dll stays loaded for the
    // life of the process, so the pointers remain valid.
    if (!looked_up) {
        looked_up = 1;

        k32 = GetModuleHandleA("kernel32.dll");

        if (k32) {
            init_list = (trv_init_attr_list_pt) (void *) GetProcAddress(
                k32, "InitializeProcThreadAttributeList");
            update_attr = (trv_update_attr_pt) (void *) GetProcAddress(
                k32, "UpdateProcThreadAttribute");
            delete_list = (trv_delete_attr_list_pt) (void *) GetProcAddress(
                k32, "DeleteProcThreadAttributeList");
        }
    }

    if (init_list == NULL || update_attr == NULL || delete_list == NULL) {
        return ctx->nhandles ? (trv_pid_t) -1 : 0;
    }

    h = GetStdHandle(STD_ERROR_HANDLE);
    flags = 0;

    // GetHandleInformation() both proves that the handle is usable and records its original flags,
    // which the end of the function needs to restore them.
    use_stderr = h != NULL && h != INVALID_HANDLE_VALUE &&
                 GetHandleInformation(h, &flags) != 0;

    if (use_stderr && !(flags & HANDLE_FLAG_INHERIT)) {
        if (SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT) ==
            0) {
            trv_log_error(TRV_LOG_WARN, cycle->log, trv_errno,
                          "SetHandleInformation(stderr) failed, "
                          "the new process will not inherit stderr");
            use_stderr = 0;
        }
    }

    if (!use_stderr && ctx->nhandles == 0) {
        return 0;
    }

    // Set before the first jump to the cleanup, which relies on them: it frees what is not NULL
    // and takes back inheritance from the first "shared" sockets.
    ok = 0;
    list = NULL;
    size = 0;
    shared = 0;
    n = use_stderr + ctx->nhandles;

    list_handles = (HANDLE *) trv_alloc(n * sizeof(HANDLE), cycle->log);
    if (list_handles == NULL) {
        goto done;
    }

    i = 0;

    if (use_stderr) {
        list_handles[i++] = h;
    }

    /* inheritable only while this child is made: no other child gets them */

    for (shared = 0; shared < ctx->nhandles; shared++) {
        // On a failure "shared" is the index of the failed socket, so the cleanup covers just
        // those before it: if the second of three fails, it is 1 and only the first is reset.
        if (SetHandleInformation(ctx->handles[shared], HANDLE_FLAG_INHERIT,
                                 HANDLE_FLAG_INHERIT) == 0) {
            trv_log_error(TRV_LOG_ALERT, cycle->log, trv_errno,
                          "SetHandleInformation(%p) failed, the new process "
                          "cannot inherit the listening sockets",
                          ctx->handles[shared]);
            goto done;
        }

        list_handles[i++] = ctx->handles[shared];
    }

    (void) init_list(NULL, 1, 0, &size);

    // The call above is expected to fail; it is made to learn the size the list needs.
    if (size) {
        list = (LPPROC_THREAD_ATTRIBUTE_LIST) trv_alloc(size, cycle->log);
    }

    if (list == NULL || init_list(list, 1, 0, &size) == 0) {
        trv_log_error(TRV_LOG_WARN, cycle->log, trv_errno,
                      "InitializeProcThreadAttributeList() failed, "
                      "the new process will not inherit stderr");
        goto done;
    }

    // The attribute list keeps a pointer to list_handles and not a copy, so the array must live
    // until delete_list(). With standard error and two sockets n is 3.
    if (update_attr(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, list_handles,
                    n * sizeof(HANDLE), NULL, NULL) == 0) {
        trv_log_error(TRV_LOG_WARN, cycle->log, trv_errno,
                      "UpdateProcThreadAttribute("
                      "PROC_THREAD_ATTRIBUTE_HANDLE_LIST) failed, "
                      "the new process will not inherit stderr");
        delete_list(list);
        goto done;
    }

    trv_memzero(&si, sizeof(STARTUPINFOEXA));
    si.StartupInfo.cb = sizeof(STARTUPINFOEXA);
    si.lpAttributeList = list;

    // The flag covers all three standard handles at once, so input and output are explicitly given
    // as invalid.
    if (use_stderr) {
        si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
        si.StartupInfo.hStdInput = INVALID_HANDLE_VALUE;
        si.StartupInfo.hStdOutput = INVALID_HANDLE_VALUE;
        si.StartupInfo.hStdError = h;
    }

    // Inheritance must be switched on for the handle list to work; the list then narrows it to the
    // handles named there, each of which must also be inheritable.
    ok = CreateProcessA(NULL, ctx->args, NULL, NULL, 1,
                        CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT, NULL,
                        NULL, &si.StartupInfo, pi);

    if (!ok) {
        trv_log_error(TRV_LOG_WARN, cycle->log, trv_errno,
                      "CreateProcess(\"%s\") with inherited stderr failed, "
                      "retrying without it",
                      trv_process_arg0(ctx));
    }

    delete_list(list);

done:

    // Runs after success as well as failure: the child already owns its copies, so clearing the
    // flag here does not take them away.
    while (shared) {
        (void) SetHandleInformation(ctx->handles[--shared], HANDLE_FLAG_INHERIT,
                                    0);
    }

    if (list) {
        trv_free(list);
    }

    if (list_handles) {
        trv_free(list_handles);
    }

    // Standard error goes back to non-inheritable only if it was so at the start; "flags" still
    // holds that first state.
    if (use_stderr && !(flags & HANDLE_FLAG_INHERIT)) {
        (void) SetHandleInformation(h, HANDLE_FLAG_INHERIT, 0);
    }

    if (ok) {
        return (trv_pid_t) pi->dwProcessId;
    }

    return ctx->nhandles ? (trv_pid_t) -1 : 0;
}

/*
 * A signaller names the master's event by the signal and the master's id
 * read from the pid file; the master created the four events under these
 * names at its start.
 */
trv_int_t
trv_os_signal_process(trv_cycle_t *cycle, char *sig, trv_pid_t pid)
{
    // Returns 0 when the event was set and 1 otherwise. The "Global\" prefix lets a signaller in
    // another session find the event: the signal "stop" and the id 1234 give
    // "Global\trv_stop_1234".
    HANDLE ev;
    trv_int_t rc;
    char evn[TRV_PROCESS_SYNC_NAME];

    (void) trv_snprintf((u_char *) evn, TRV_PROCESS_SYNC_NAME,
                        "Global\\trv_%s_%P%Z", sig, pid);

    /* the room above fits every signal name and id; terminated anyway */
    evn[TRV_PROCESS_SYNC_NAME - 1] = '\0';

    ev = OpenEventA(EVENT_MODIFY_STATE, 0, evn);

    if (ev == NULL) {
        trv_log_error(TRV_LOG_ERR, cycle->log, trv_errno,
                      "OpenEvent(\"%s\") failed", evn);
        return 1;
    }

    rc = 0;

    if (SetEvent(ev) == 0) {
        trv_log_error(TRV_LOG_ALERT, cycle->log, trv_errno,
                      "SetEvent(\"%s\") failed", evn);
        rc = 1;
    }

    // The event stays set after this, since the master holds its own handle to it.
    trv_close_handle(ev);

    return rc;
}

// A failure is logged and not returned, so callers carry on with their cleanup.
void
trv_close_handle(HANDLE h)
{
    if (CloseHandle(h) == 0) {
        trv_log_error(TRV_LOG_ALERT, trv_cycle->log, trv_errno,
                      "CloseHandle(%p) failed", h);
    }
}
