/*
 * Processes: CreateProcess on posix_spawn, process handles on pidfds, exit
 * codes of our children, and the Windows command line of this process.
 *
 * Children we start are kept in one list, shared by every handle to them
 * (CreateProcess, OpenProcess of their pid), until they have been reaped
 * and no handle is left; a child whose handles are all closed before it
 * ends is reaped by a later CreateProcess or OpenProcess.  A handle list
 * (STARTUPINFOEX) becomes the descriptors the child keeps (inherit_fds,
 * only_listed).
 *
 * A SOCKET is a handle too, as on Windows: its inherit flag is the absence
 * of close-on-exec, and a handle list may name it.
 */

#include "cmdline.h"
#include "errmap.h"
#include "fileobj.h"
#include "handle.h"
#include "hostnet.h"
#include "utf.h"
#include "wait.h"
#include "compat_win32/errors.h"
#include "compat_win32/process.h"
#include "compat_win32/strconv.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <mutex>
#include <new>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

// Maps the Windows process calls onto POSIX ones. CreateProcessA and CreateProcessW reduce their
// arguments to one spawn_s in UTF-8, apply_attributes adds the handle list to it, and spawn starts
// the program and puts a child_s on the shared list. A process handle carries a process_s, which
// for a child of ours points to that child_s. Waits, exit code queries and TerminateProcess on a
// child all pass through reap_locked under children_lock, so whichever comes first stores the exit
// code for the others. The command line is separate state, built once on first use.
extern char **environ;

/* An attribute list: this header, then dwAttributeCount entries. */
struct _PROC_THREAD_ATTRIBUTE_LIST {
    // Set by InitializeProcThreadAttributeList and zeroed by DeleteProcThreadAttributeList, so a
    // list that was never set up or was already deleted is refused wherever the value is checked.
    uint32_t magic;
    uint32_t count; /* entries room */
    // Entries filled so far; stays at or below count, because UpdateProcThreadAttribute refuses to
    // add one when the two are equal.
    uint32_t used;
    uint32_t reserved;
};

namespace {

/*
 * The descriptor of a SOCKET passed where a HANDLE is expected, or -1: a
 * socket value is a descriptor number, never a handle of the table.
 */
int
socket_handle_fd(HANDLE h)
{
    uintptr_t v = (uintptr_t) h;
    // INVALID_HANDLE_VALUE and other large values fail the range test, so the cast to int below
    // cannot overflow. The table is asked before the descriptor, so a value that is a live handle
    // is not taken for a socket with the same number.
    if (v > (uintptr_t) INT_MAX || trvc_handle_is(h, TRVC_HANDLE_ANY)) {
        return -1;
    }
    return trvc_net_type((int) v) >= 0 ? (int) v : -1;
}

// One entry of an attribute list. Only the pointer and the size are stored, so the array behind
// value must still be intact when CreateProcess reads it in apply_attributes.
struct attribute_s {
    DWORD_PTR attribute;
    PVOID value; /* the caller's, kept until the process is created */
    SIZE_T size;
};

// attributes_of steps over the header with plain pointer arithmetic. With a header of four 32-bit
// fields, 16 bytes, and entries aligned to 8, the first entry lands at offset 16 and needs no
// padding.
static_assert(sizeof(_PROC_THREAD_ATTRIBUTE_LIST) % alignof(attribute_s) == 0,
              "entries follow the header aligned");

constexpr uint32_t ATTRIBUTE_LIST_MAGIC = 0x4c415450; /* "PTAL" */

// Bytes for the header and count entries. On a 64-bit build an entry takes 24 bytes, so one entry
// needs 16 + 24 = 40.
size_t
attribute_list_size(DWORD count)
{
    return sizeof(_PROC_THREAD_ATTRIBUTE_LIST) +
           (size_t) count * sizeof(attribute_s);
}

attribute_s *
attributes_of(LPPROC_THREAD_ATTRIBUTE_LIST list)
{
    return reinterpret_cast<attribute_s *>(list + 1);
}

/* Bit of a process handle's flags: it stands for the main thread. */
constexpr uint32_t PROCESS_MAIN_THREAD = TRVC_HANDLE_KIND_FLAG(0);

// Exit codes that Windows programs compare against; exit_code_of reports them for children killed
// by the matching signals.
constexpr DWORD STATUS_CONTROL_C_EXIT = 0xC000013A;
constexpr DWORD STATUS_ACCESS_VIOLATION = 0xC0000005;

/* A child we started; fields under children_lock. */
struct child_s {
    child_s *next;
    pid_t pid;
    int pidfd; /* -1 without pidfds */
    // Counts process and main-thread handles, plus the temporary reference spawn holds. At zero
    // the record may be deleted, but only once reaped is set too.
    int refs;  /* process objects naming it */
    // Once set, the system may give the pid to another process, so pid must no longer be signalled
    // or waited for.
    bool reaped;
    bool terminated; /* TerminateProcess sent the kill */
    DWORD terminate_code;
    // Meaningful only when reaped is set.
    DWORD exit_code;
};

// Not recursive: the functions ending in _locked expect it held, while release_child and
// process_ended take it themselves and must be called without it.
std::mutex children_lock;
child_s *children;

/* What a TRVC_HANDLE_PROCESS handle keeps in data.  A process that is not
 * our child is watched through the handle's fd (a pidfd) or, without one,
 * by polling for its pid. */
struct process_s {
    pid_t pid;
    // The rights asked for when the handle was made. They are not checked at that point but by
    // each later call, such as SYNCHRONIZE in process_take.
    DWORD access;
    child_s *child; /* our child, or nullptr */
};

int
pidfd_open(pid_t pid)
{
#ifdef SYS_pidfd_open
    // Called through syscall, so no C library wrapper is needed. A kernel without the call fails
    // with ENOSYS, the same result as the branch below, so callers handle both cases alike.
    return (int) syscall(SYS_pidfd_open, pid, 0);
#else
    (void) pid;
    errno = ENOSYS;
    return -1;
#endif
}

int
pidfd_kill(int pidfd, int sig)
{
#ifdef SYS_pidfd_send_signal
    // Signalling through the descriptor reaches the process it was opened for, even if the pid has
    // since been given to another one.
    return (int) syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0);
#else
    (void) pidfd;
    (void) sig;
    errno = ENOSYS;
    return -1;
#endif
}

// Polls with a zero timeout, so it never blocks. A pidfd becomes readable when its process ends,
// which makes this the test for processes that are not our children.
bool
fd_readable(int fd)
{
    struct pollfd p = {fd, POLLIN, 0};
    int rc;
    do {
        rc = poll(&p, 1, 0);
    } while (rc < 0 && errno == EINTR);
    return rc > 0;
}

/* Without a pidfd: exists and is not a zombie. */
bool
pid_alive(pid_t pid)
{
    // Signal 0 delivers nothing and only checks that the pid exists. EPERM means it exists but
    // belongs to someone else, so it counts as alive.
    if (kill(pid, 0) != 0 && errno != EPERM) {
        return false;
    }

    char path[64];
    snprintf(path, sizeof(path), "/proc/%d/stat", (int) pid);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    // When /proc cannot be read, the successful kill test above is the only evidence left, so the
    // process is taken to be alive.
    if (fd < 0) {
        return true;
    }
    char buf[512];
    ssize_t n = read(fd, buf, sizeof(buf) - 1);
    close(fd);
    if (n <= 0) {
        return true;
    }
    buf[n] = 0;
    /* "pid (name) S ...": the name may hold anything, so take the last ')'. */
    char *end = strrchr(buf, ')');
    // For "42 (a) b) Z 1" the last parenthesis is the one after b, so end[2] is Z and the process
    // counts as ended. Text without the expected shape counts as alive.
    return end == nullptr || end[1] != ' ' || (end[2] != 'Z' && end[2] != 'X');
}

// Turns a wait status into a Windows exit code. The order of the tests matters: a child that
// exited by itself before the kill arrived keeps its own code, even though terminated is set.
DWORD
exit_code_of(int status, const child_s *c)
{
    if (WIFEXITED(status)) {
        // The system passes on only the low 8 bits of an exit status, so a child that calls
        // exit(259) is seen here with 3.
        return (DWORD) WEXITSTATUS(status);
    }
    if (c->terminated) {
        // The kill shows up only as SIGKILL, so the code given to TerminateProcess has to come
        // from the record.
        return c->terminate_code;
    }
    switch (WTERMSIG(status)) {
    case SIGABRT:
        // The exit code that abort() gives a process on Windows.
        return 3;
    case SIGINT:
        return STATUS_CONTROL_C_EXIT;
    case SIGSEGV:
    case SIGBUS:
        return STATUS_ACCESS_VIOLATION;
    default:
        return 1;
    }
}

/* Collects the child if it has ended.  children_lock held. */
void
reap_locked(child_s *c)
{
    // Waiting twice for the same pid could hit a newer child that was given the same number, so a
    // collected child is left alone and keeps its stored code.
    if (c->reaped) {
        return;
    }
    int status;
    pid_t rc;
    do {
        // Waits for this one pid rather than for any child, so children started by other code in
        // the process are not collected by accident. WNOHANG keeps the call from blocking while
        // the lock is held; a result of 0 means still running and changes nothing.
        rc = waitpid(c->pid, &status, WNOHANG);
    } while (rc < 0 && errno == EINTR);

    if (rc == c->pid) {
        c->reaped = true;
        c->exit_code = exit_code_of(status, c);
    } else if (rc < 0 && errno == ECHILD) {
        /* Collected elsewhere (SIGCHLD ignored): ended, code unknown. */
        c->reaped = true;
        c->exit_code = c->terminated ? c->terminate_code : 0;
    }
}

// Takes the record off the list, closes its pidfd and deletes it. Callers must hold children_lock
// and have checked that refs is zero and reaped is set, since any remaining process_s would be
// left with a dangling pointer.
void
unlink_locked(child_s *c)
{
    for (child_s **pp = &children; *pp != nullptr; pp = &(*pp)->next) {
        if (*pp == c) {
            *pp = c->next;
            break;
        }
    }
    if (c->pidfd >= 0) {
        close(c->pidfd);
    }
    delete c;
}

/* Reaps and forgets children that no handle names any more. */
void
sweep_locked()
{
    for (child_s *c = children, *next; c != nullptr; c = next) {
        // Read before the body runs, because unlink_locked may delete c.
        next = c->next;
        if (c->refs == 0) {
            reap_locked(c);
            if (c->reaped) {
                unlink_locked(c);
            }
        }
    }
}

// Drops one reference. When the last one goes while the child still runs, the record stays on the
// list with refs at 0, so that sweep_locked can collect the child later and it does not remain a
// zombie.
void
release_child(child_s *c)
{
    std::lock_guard<std::mutex> lock(children_lock);
    if (--c->refs == 0) {
        reap_locked(c);
        if (c->reaped) {
            unlink_locked(c);
        }
    }
}

// Close callback given to trvc_handle_create. It gives back the reference that make_handle took
// and frees the handle's data.
void
process_close(trvc_handle_t *h)
{
    auto *p = static_cast<process_s *>(h->data);
    if (p->child != nullptr) {
        release_child(p->child);
    }
    delete p;
}

// Common test behind waiting and querying. For a child it goes through waitpid rather than the
// pidfd, so the exit code is stored at the moment the end is noticed. It takes children_lock
// itself, so a caller must not hold it.
bool
process_ended(const process_s *p, int fd)
{
    if (p->child != nullptr) {
        std::lock_guard<std::mutex> lock(children_lock);
        reap_locked(p->child);
        return p->child->reaped;
    }
    if (fd >= 0) {
        return fd_readable(fd);
    }
    return !pid_alive(p->pid);
}

// Nothing is used up by a successful wait: an ended process stays signalled, and every later wait
// on it succeeds as well. Waiting needs the SYNCHRONIZE right on the handle.
DWORD
process_take(trvc_handle_t *h)
{
    auto *p = static_cast<process_s *>(h->data);
    if (!(p->access & SYNCHRONIZE)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return WAIT_FAILED;
    }
    return process_ended(p, h->fd) ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
}

BOOL
process_is_signalled(trvc_handle_t *h)
{
    return process_ended(static_cast<process_s *>(h->data), h->fd);
}

void
process_watch(trvc_handle_t *h, trvc_wait_src_t *src)
{
    auto *p = static_cast<process_s *>(h->data);
    // A child's pidfd belongs to the shared child_s, so its handles are made with fd -1 and the
    // descriptor is taken from there. The result is -1 when the kernel offers no pidfds.
    src->fd = p->child != nullptr ? p->child->pidfd : h->fd;
}

/* A new handle for a process object; child gains a reference. */
HANDLE
make_handle(pid_t pid, DWORD access, child_s *child, int fd, BOOL inherit,
            uint32_t flags)
{
    // The function takes over fd: on each failure path it is closed here, so callers need not
    // clean up after a null result.
    auto *p = new (std::nothrow) process_s;
    if (p == nullptr) {
        if (fd >= 0) {
            close(fd);
        }
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    p->pid = pid;
    p->access = access;
    p->child = child;

    // The reference is taken before the handle exists, so process_close always has one to give
    // back.
    if (child != nullptr) {
        std::lock_guard<std::mutex> lock(children_lock);
        child->refs++;
    }

    trvc_handle_t *h =
        trvc_handle_create(TRVC_HANDLE_PROCESS, fd, p, process_close);
    if (h == nullptr) {
        // Closing the descriptor and releasing the child may change the last error, so the reason
        // for the failure is saved first and restored at the end.
        DWORD err = GetLastError();
        if (fd >= 0) {
            close(fd);
        }
        if (child != nullptr) {
            release_child(child);
        }
        delete p;
        SetLastError(err);
        return nullptr;
    }
    // OR-ing the bits in keeps whatever flags trvc_handle_create has already set.
    h->flags.fetch_or(flags | (inherit ? HANDLE_FLAG_INHERIT : 0));
    return trvc_handle_value(h);
}

/* A process handle (not a main-thread one) with its data. */
trvc_handle_t *
get_process(HANDLE value)
{
    // On success the caller holds a reference to the handle and must give it back with
    // trvc_handle_put. A main-thread handle has the same type in the table, so only its flag tells
    // it apart; it can be waited on but is refused as a process.
    trvc_handle_t *h = trvc_handle_get(value, TRVC_HANDLE_PROCESS);
    if (h != nullptr && (h->flags.load() & PROCESS_MAIN_THREAD)) {
        trvc_handle_put(h);
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return h;
}

/* --- starting ------------------------------------------------------------- */

/* Memory to free when a start ends. */
struct owned_s {
    // Eight slots cover the present use: CreateProcessW keeps at most three texts, an environment
    // and one descriptor array, and spawn has its own owned_s with at most four blocks. Further
    // allocations must stay within this limit.
    void *p[8];
    int n = 0;

    ~owned_s()
    {
        for (int i = 0; i < n; i++) {
            free(p[i]);
        }
    }
    // Takes ownership of mem and returns it, so an allocation can be wrapped in place. Null passes
    // through, and when the slots are full mem is freed and null returned, so callers have a
    // single failure to test for.
    void *keep(void *mem)
    {
        if (mem != nullptr && n == (int) (sizeof(p) / sizeof(p[0]))) {
            free(mem);
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return nullptr;
        }
        if (mem != nullptr) {
            p[n++] = mem;
        }
        return mem;
    }
};

/* What CreateProcessA and CreateProcessW hand over, in UTF-8. */
struct spawn_s {
    // The pointers in this struct are borrowed. They belong to the caller of CreateProcess or to
    // its owned_s, and must stay valid until spawn returns.
    const char *app;     /* Windows-form name or nullptr */
    const char *cmdline; /* or nullptr */
    const char *cwd;     /* Windows-form folder or nullptr */
    char **envp;         /* nullptr: ours */
    BOOL inherit;
    DWORD flags;
    bool use_std; /* STARTF_USESTDHANDLES */
    HANDLE std[3];
    const int *inherit_fds; /* descriptors to pass on besides 0-2 */
    // Zero without a handle list. With only_listed set, zero means that nothing beyond descriptors
    // 0 to 2 is passed on.
    size_t n_inherit;
    bool only_listed; /* a handle list: close every other descriptor */
};

/* An environment block as a NULL-terminated array of UTF-8 texts. */
char **
environment_of(const void *block, bool wide, owned_s &owned)
{
    // The first pass counts entries and bytes, the second fills a single allocation. The block is
    // a row of terminated texts closed by an empty one, so an empty block gives an array holding
    // just the final null pointer, and the child starts with no variables.
    size_t count = 0;
    size_t bytes = 0;

    if (wide) {
        for (auto *s = static_cast<const WCHAR *>(block); *s != 0;
             s += trvc_wcslen(s) + 1) {
            // A length of -1 makes the conversion include the terminator, so n already counts it.
            int n = WideCharToMultiByte(CP_UTF8, 0, s, -1, nullptr, 0, nullptr,
                                        nullptr);
            if (n <= 0) {
                return nullptr;
            }
            count++;
            bytes += (size_t) n;
        }
    } else {
        for (auto *s = static_cast<const char *>(block); *s != 0;
             s += strlen(s) + 1) {
            count++;
            bytes += strlen(s) + 1;
        }
    }

    // Pointers come first and the texts right behind them, so one free releases both. For "A=1"
    // and "B=22" on a 64-bit build that is 3 * 8 + 4 + 5 = 33 bytes.
    auto **envp = static_cast<char **>(
        owned.keep(malloc((count + 1) * sizeof(char *) + bytes)));
    if (envp == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    char *text = reinterpret_cast<char *>(envp + count + 1);
    size_t i = 0;

    if (wide) {
        for (auto *s = static_cast<const WCHAR *>(block); *s != 0;
             s += trvc_wcslen(s) + 1) {
            int n = WideCharToMultiByte(CP_UTF8, 0, s, -1, text, (int) bytes,
                                        nullptr, nullptr);
            envp[i++] = text;
            text += n;
            // Keeps bytes equal to the room left, which is the limit passed to the next
            // conversion.
            bytes -= (size_t) n;
        }
    } else {
        for (auto *s = static_cast<const char *>(block); *s != 0;
             s += strlen(s) + 1) {
            size_t n = strlen(s) + 1;
            memcpy(text, s, n);
            envp[i++] = text;
            text += n;
        }
    }
    envp[i] = nullptr;
    return envp;
}

// Translates the error number returned by posix_spawn. path is null after a PATH search, where no
// single path can be examined, and a missing program is then reported as file not found.
DWORD
spawn_error(int err, const char *path)
{
    switch (err) {
    case ENOEXEC:
        return ERROR_BAD_EXE_FORMAT;
    case E2BIG:
        return ERROR_INVALID_PARAMETER;
    case ENOENT:
    case ENOTDIR:
        return path != nullptr ? trvc_path_errno_to_error(err, path)
                               : (DWORD) ERROR_FILE_NOT_FOUND;
    default:
        return trvc_errno_to_error(err);
    }
}

// Tells a path from a bare name. The colon catches drive forms such as "C:tool.exe", which contain
// no slash.
bool
has_folder(const char *name)
{
    return strchr(name, '/') != nullptr || strchr(name, '\\') != nullptr ||
           strchr(name, ':') != nullptr;
}

/* The descriptor behind a standard handle, -1 for none, -2 for a bad one. */
int
std_fd(HANDLE h)
{
    // No handle is a valid choice and leads to /dev/null in spawn, whereas a handle without a file
    // descriptor behind it makes the call fail with ERROR_INVALID_HANDLE.
    if (h == nullptr || h == INVALID_HANDLE_VALUE) {
        return -1;
    }
    int fd = trvc_file_fd(h);
    return fd >= 0 ? fd : -2;
}

// Starts the program described by s and fills pi only on success. Paths and handles are checked
// before the spawn objects are created, so the early returns leave nothing but the owned memory to
// release.
BOOL
spawn(const spawn_s &s, LPPROCESS_INFORMATION pi)
{
    owned_s owned;

    if ((s.app == nullptr && s.cmdline == nullptr) || pi == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }

    /* The child's arguments. */
    char **argv;
    if (s.cmdline != nullptr) {
        // Called without buffers, the splitter only counts the arguments; the second call writes
        // the texts and pointers. len allows one terminator per argument on top of the whole
        // command line, so for "a b" it is 3 + 2 + 1 = 6 bytes where 4 are used.
        int argc = trvc::cmdline_split<char>(s.cmdline, nullptr, nullptr);
        size_t len = strlen(s.cmdline) + (size_t) argc + 1;
        argv = static_cast<char **>(
            owned.keep(malloc(((size_t) argc + 1) * sizeof(char *) + len)));
        if (argv == nullptr) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return FALSE;
        }
        trvc::cmdline_split<char>(
            s.cmdline, reinterpret_cast<char *>(argv + argc + 1), argv);
        argv[argc] = nullptr;
    } else {
        argv = static_cast<char **>(owned.keep(malloc(2 * sizeof(char *))));
        if (argv == nullptr) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return FALSE;
        }
        // Without a command line the application name becomes the only argument, so the child
        // still gets an argv[0].
        argv[0] = const_cast<char *>(s.app);
        argv[1] = nullptr;
    }

    /* The program: a name with a folder (or the application name) is a
     * path; a bare name is looked for in the current folder, then PATH. */
    const char *name = s.app != nullptr ? s.app : argv[0];
    if (*name == 0) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return FALSE;
    }
    const char *program = name;
    bool search = false;
    // The access test covers a bare name that is an executable in the current folder. It then
    // takes the absolute path route, so a PATH entry with the same name cannot win.
    if (s.app != nullptr || has_folder(name) || access(name, X_OK) == 0) {
        /* Absolute: the child changes folder before it starts the program,
         * but a relative name is relative to ours. */
        char *host = static_cast<char *>(
            owned.keep(trvc_host_path_utf8(name, nullptr, 0, 0)));
        char *abs = host != nullptr
                        ? static_cast<char *>(owned.keep(trvc_abs_path(host)))
                        : nullptr;
        if (abs == nullptr) {
            return FALSE;
        }
        program = abs;
    } else {
        search = true;
    }

    const char *cwd = nullptr;
    if (s.cwd != nullptr) {
        char *host = static_cast<char *>(
            owned.keep(trvc_host_path_utf8(s.cwd, nullptr, 0, 0)));
        struct stat st;
        // Checked here so that a bad folder gives ERROR_DIRECTORY. If the child's chdir failed
        // instead, the error would be indistinguishable from one about the program.
        if (host == nullptr || stat(host, &st) != 0 || !S_ISDIR(st.st_mode)) {
            SetLastError(ERROR_DIRECTORY);
            return FALSE;
        }
        cwd = host;
    }

    int fds[3] = {-1, -1, -1};
    // Standard handles take effect only together with handle inheritance; otherwise the child
    // shares descriptors 0 to 2 with us as they are.
    if (s.use_std && s.inherit) {
        for (int i = 0; i < 3; i++) {
            fds[i] = std_fd(s.std[i]);
            if (fds[i] == -2) {
                SetLastError(ERROR_INVALID_HANDLE);
                return FALSE;
            }
        }
    }

    posix_spawn_file_actions_t fa;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&fa);
    posix_spawnattr_init(&attr);

    // The child carries out file actions in the order they are added. The redirections must
    // precede the closing steps below, which would otherwise close the descriptors they copy from.
    if (s.use_std && s.inherit) {
        for (int i = 0; i < 3; i++) {
            if (fds[i] == -1) {
                posix_spawn_file_actions_addopen(&fa, i, "/dev/null", O_RDWR,
                                                 0);
            } else if (fds[i] != i) {
                posix_spawn_file_actions_adddup2(&fa, fds[i], i);
            }
        }
    }
    for (size_t i = 0; i < s.n_inherit; i++) {
        /* dup2 onto itself clears close-on-exec in the child. */
        posix_spawn_file_actions_adddup2(&fa, s.inherit_fds[i],
                                         s.inherit_fds[i]);
    }
    if (!s.inherit) {
        // Everything from 3 up is closed, even descriptors without close-on-exec. No listed
        // descriptor is lost, because apply_attributes leaves n_inherit at zero when nothing is
        // inherited.
        posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    } else if (s.only_listed) {
        /* Descriptors without close-on-exec (a library's, or ones we were
         * given) must not reach the child either. */
        int keep_max = 2;
        // Finds the highest listed descriptor, so that the gaps below it are closed one by one and
        // the rest in a single step. With 5 and 9 listed, 3, 4, 6, 7 and 8 are closed singly, then
        // everything from 10 up. With none listed keep_max stays 2 and all from 3 up go.
        for (size_t i = 0; i < s.n_inherit; i++) {
            keep_max =
                s.inherit_fds[i] > keep_max ? s.inherit_fds[i] : keep_max;
        }
        for (int fd = 3; fd < keep_max; fd++) {
            bool listed = false;
            for (size_t i = 0; i < s.n_inherit && !listed; i++) {
                listed = s.inherit_fds[i] == fd;
            }
            if (!listed) {
                /* one not open is skipped by the child */
                posix_spawn_file_actions_addclose(&fa, fd);
            }
        }
        posix_spawn_file_actions_addclosefrom_np(&fa, keep_max + 1);
    }
    // Added last, but the order against the other actions does not matter for the program: its
    // path is already absolute unless it is searched for in PATH.
    if (cwd != nullptr) {
        posix_spawn_file_actions_addchdir_np(&fa, cwd);
    }

    /* Dispositions the layer changed here (SIGPIPE ignored) must not
     * reach the child, nor a blocked mask. */
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    short attr_flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    if (s.flags & (CREATE_NEW_PROCESS_GROUP | CREATE_NO_WINDOW |
                   DETACHED_PROCESS | CREATE_NEW_CONSOLE)) {
        /* no console of ours: a terminal's signals stay with our group */
        attr_flags |= POSIX_SPAWN_SETPGROUP;
        // Group 0 means a new group whose id is the child's own pid.
        posix_spawnattr_setpgroup(&attr, 0);
    }
    posix_spawnattr_setflags(&attr, attr_flags);

    {
        std::lock_guard<std::mutex> lock(children_lock);
        // Each start first collects ended children that have no handles left, so zombies do not
        // pile up in a program that closes its handles early. The lock is released again before
        // the spawn itself.
        sweep_locked();
    }

    pid_t pid;
    // Without an environment block the child gets our variables as they stand at this moment.
    char **envp = s.envp != nullptr ? s.envp : environ;
    int rc = search ? posix_spawnp(&pid, program, &fa, &attr, argv, envp)
                    : posix_spawn(&pid, program, &fa, &attr, argv, envp);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    // The spawn functions return the error number instead of setting errno, and pid is valid only
    // when that number is 0.
    if (rc != 0) {
        SetLastError(spawn_error(rc, search ? nullptr : program));
        return FALSE;
    }

    auto *c = new (std::nothrow) child_s;
    if (c == nullptr) {
        // Without a record nothing could ever collect this child, so it is killed and waited for
        // here rather than left running behind a failed call.
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    c->pid = pid;
    c->pidfd = pidfd_open(pid); /* ours until reaped: the pid is stable */
    c->refs = 1;                /* held while the handles are made */
    c->reaped = false;
    c->terminated = false;
    c->terminate_code = 0;
    c->exit_code = 0;
    {
        std::lock_guard<std::mutex> lock(children_lock);
        // From here on OpenProcess can find the child by its pid and share this record.
        c->next = children;
        children = c;
    }

    // Both handles name the same child_s. refs goes from 1 to 2 and 3 as they are made, and the
    // release after them leaves 2, one for each handle.
    HANDLE process = make_handle(pid, PROCESS_ALL_ACCESS, c, -1, FALSE, 0);
    HANDLE thread = process != nullptr
                        ? make_handle(pid, PROCESS_ALL_ACCESS, c, -1, FALSE,
                                      PROCESS_MAIN_THREAD)
                        : nullptr;
    if (thread == nullptr) {
        // Saved because the cleanup below may change the last error.
        DWORD err = GetLastError();
        if (process != nullptr) {
            CloseHandle(process);
        }
        {
            std::lock_guard<std::mutex> lock(children_lock);
            c->terminated = true;
            kill(pid, SIGKILL);
        }
        waitpid(pid, nullptr, 0);
        // The wait above has already collected the child, so reap_locked gets ECHILD, marks the
        // record as reaped and lets it be deleted if this was the last reference.
        release_child(c);
        SetLastError(err);
        return FALSE;
    }
    release_child(c);

    pi->hProcess = process;
    pi->hThread = thread;
    pi->dwProcessId = (DWORD) pid;
    // On Linux the id of a process's first thread equals its pid.
    pi->dwThreadId = (DWORD) pid;
    return TRUE;
}

/*
 * What a STARTUPINFOEX adds: with a handle list and bInheritHandles, the
 * descriptors the child keeps.  False with the error set.
 */
template <typename EX, typename SI>
bool
apply_attributes(spawn_s &s, SI *si, owned_s &owned)
{
    // Instantiated for the A and W structures, which differ only in their types here. The cb field
    // has to prove that the caller passed the extended structure before the cast below reads past
    // the plain one. inherit, use_std and std must already be set in s.
    if (si->cb < sizeof(EX)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    LPPROC_THREAD_ATTRIBUTE_LIST list =
        reinterpret_cast<EX *>(si)->lpAttributeList;
    if (list != nullptr && list->magic != ATTRIBUTE_LIST_MAGIC) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    if (list == nullptr || !s.inherit) {
        return true; /* nothing is inherited without bInheritHandles */
    }

    for (uint32_t e = 0; e < list->used; e++) {
        const attribute_s &a = attributes_of(list)[e];
        if (a.attribute != PROC_THREAD_ATTRIBUTE_HANDLE_LIST) {
            continue;
        }
        auto *handles = static_cast<const HANDLE *>(a.value);
        // UpdateProcThreadAttribute accepts only a non-zero multiple of the handle size, so the
        // division leaves no remainder and n is at least 1.
        size_t n = a.size / sizeof(HANDLE);
        int *fds = static_cast<int *>(owned.keep(malloc(n * sizeof(int))));
        if (fds == nullptr) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return false;
        }
        size_t nfds = 0;

        for (size_t i = 0; i < n; i++) {
            bool inheritable;
            int fd = socket_handle_fd(handles[i]);
            if (fd >= 0) {
                // A socket has no entry in the handle table, so its inherit flag is read from the
                // descriptor itself.
                int fl = fcntl(fd, F_GETFD);
                inheritable = fl >= 0 && !(fl & FD_CLOEXEC);
            } else {
                trvc_handle_t *h = trvc_handle_get(handles[i], TRVC_HANDLE_ANY);
                if (h == nullptr) {
                    return false;
                }
                inheritable = h->flags.load() & HANDLE_FLAG_INHERIT;
                fd = h->fd;
                trvc_handle_put(h);
            }
            // One handle that is not inheritable fails the whole call. This runs before the
            // standard handle test, so standard handles in the list must be inheritable too.
            if (!inheritable) {
                SetLastError(ERROR_INVALID_PARAMETER);
                return false;
            }
            /* a standard handle becomes the child's stream, not a copy */
            if (s.use_std &&
                (handles[i] == s.std[0] || handles[i] == s.std[1] ||
                 handles[i] == s.std[2])) {
                continue;
            }
            // Handles with no descriptor of their own, such as those of our children, which are
            // made with -1, are accepted but pass nothing on.
            if (fd >= 0) {
                fds[nfds++] = fd;
            }
        }
        // The array belongs to the owned_s of the calling CreateProcess, so it outlives spawn.
        s.inherit_fds = fds;
        s.n_inherit = nfds;
        s.only_listed = true;
    }
    return true;
}

/* --- this process's command line -------------------------------------------
 */

std::once_flag command_line_once;
// Both texts are written once under command_line_once and neither changed nor freed afterwards, so
// the getters can hand out the same pointers for the life of the process.
char *command_line_a;
WCHAR *command_line_w;

char *
read_own_argv(size_t *len)
{
    int fd = open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return nullptr;
    }
    size_t size = 4096, n = 0;
    // One byte more than size is allocated here and in the realloc below, so the terminator added
    // at the end always fits.
    char *buf = static_cast<char *>(malloc(size + 1));
    while (buf != nullptr) {
        ssize_t got = read(fd, buf + n, size - n);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        n += (size_t) got;
        // The buffer grows as soon as it is full, from 4096 to 8192 and so on. Otherwise the next
        // read would ask for 0 bytes, return 0 and be mistaken for the end of the file.
        if (n == size) {
            size *= 2;
            char *bigger = static_cast<char *>(realloc(buf, size + 1));
            if (bigger == nullptr) {
                // A failed realloc leaves the old block allocated, so it is freed here; buf then
                // becomes null and ends the loop.
                free(buf);
            }
            buf = bigger;
        }
    }
    close(fd);
    if (buf != nullptr) {
        buf[n] = 0;
        *len = n;
    }
    return buf;
}

void
build_command_line()
{
    size_t len = 0;
    char *raw = read_own_argv(&len);
    int argc = 0;
    // The kernel separates the arguments with zero bytes. For "prog" and "a b" len is 9 and the
    // texts start at 0 and 5. The terminator from read_own_argv keeps strlen inside the buffer
    // even if the last argument lacks its own.
    for (size_t i = 0; raw != nullptr && i < len; i += strlen(raw + i) + 1) {
        argc++;
    }

    const char **argv = static_cast<const char **>(
        malloc(((size_t) argc + 1) * sizeof(char *)));
    if (raw != nullptr && argv != nullptr) {
        int k = 0;
        for (size_t i = 0; i < len; i += strlen(raw + i) + 1) {
            argv[k++] = raw + i;
        }
        // The first call only measures the joined text without its terminator, the second writes
        // it. Joining restores the quoting that splitting into arguments removed, so the result
        // can be split again.
        size_t n = trvc::cmdline_join<char>(argc, argv, nullptr);
        command_line_a = static_cast<char *>(malloc(n + 1));
        if (command_line_a != nullptr) {
            trvc::cmdline_join<char>(argc, argv, command_line_a);
        }
    }
    free(argv);
    free(raw);

    static char empty_a[1];
    static WCHAR empty_w[1];
    // Falling back to an empty text keeps the getters from returning null when /proc is not
    // readable or memory runs out.
    if (command_line_a == nullptr) {
        command_line_a = empty_a;
    }

    /* Arguments need not be UTF-8: invalid bytes become U+FFFD. */
    int units = MultiByteToWideChar(CP_UTF8, 0, command_line_a, -1, nullptr, 0);
    if (units > 0) {
        // Converted from the narrow text rather than from the arguments, so both forms have the
        // same quoting.
        command_line_w =
            static_cast<WCHAR *>(malloc((size_t) units * sizeof(WCHAR)));
        if (command_line_w != nullptr) {
            MultiByteToWideChar(CP_UTF8, 0, command_line_a, -1, command_line_w,
                                units);
        }
    }
    if (command_line_w == nullptr) {
        command_line_w = empty_w;
    }
}

/* A UTF-8 copy of an optional wide text; false with the error set. */
bool
utf8_of(LPCWSTR s, char **out, owned_s &owned)
{
    *out = nullptr;
    // An absent text is a success with a null result, so callers can tell it apart from a failed
    // conversion.
    if (s == nullptr) {
        return true;
    }
    char *text = trvc_to_utf8(s, nullptr, 0);
    if (text == nullptr) {
        return false;
    }
    *out = static_cast<char *>(owned.keep(text));
    return true;
}

} // namespace

extern "C" {

// Connects process handles to the wait code. The initialisers are positional, so their order must
// match the fields of trvc_wait_ops_t.
const trvc_wait_ops_t trvc_process_wait_ops = {
    process_watch,
    process_take,
    process_is_signalled,
    nullptr,
};

BOOL WINAPI
CreateProcessA(LPCSTR lpApplicationName, LPSTR lpCommandLine,
               LPSECURITY_ATTRIBUTES lpProcessAttributes,
               LPSECURITY_ATTRIBUTES lpThreadAttributes, BOOL bInheritHandles,
               DWORD dwCreationFlags, LPVOID lpEnvironment,
               LPCSTR lpCurrentDirectory, LPSTARTUPINFOA lpStartupInfo,
               LPPROCESS_INFORMATION lpProcessInformation)
{
    (void) lpProcessAttributes;
    (void) lpThreadAttributes;
    owned_s owned;

    if (lpStartupInfo == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }

    spawn_s s = {};
    // The texts are used as UTF-8 without conversion and are only borrowed for the duration of the
    // call.
    s.app = lpApplicationName;
    s.cmdline = lpCommandLine;
    s.cwd = lpCurrentDirectory;
    s.inherit = bInheritHandles;
    s.flags = dwCreationFlags;
    s.use_std = (lpStartupInfo->dwFlags & STARTF_USESTDHANDLES) != 0;
    s.std[0] = lpStartupInfo->hStdInput;
    s.std[1] = lpStartupInfo->hStdOutput;
    s.std[2] = lpStartupInfo->hStdError;
    if (lpEnvironment != nullptr) {
        s.envp = environment_of(
            lpEnvironment, dwCreationFlags & CREATE_UNICODE_ENVIRONMENT, owned);
        if (s.envp == nullptr) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
    }
    // Runs after the fields above are filled in, because apply_attributes depends on the inherit
    // flag and on the standard handles.
    if ((dwCreationFlags & EXTENDED_STARTUPINFO_PRESENT) &&
        !apply_attributes<STARTUPINFOEXA>(s, lpStartupInfo, owned)) {
        return FALSE;
    }
    return spawn(s, lpProcessInformation);
}

BOOL WINAPI
CreateProcessW(LPCWSTR lpApplicationName, LPWSTR lpCommandLine,
               LPSECURITY_ATTRIBUTES lpProcessAttributes,
               LPSECURITY_ATTRIBUTES lpThreadAttributes, BOOL bInheritHandles,
               DWORD dwCreationFlags, LPVOID lpEnvironment,
               LPCWSTR lpCurrentDirectory, LPSTARTUPINFOW lpStartupInfo,
               LPPROCESS_INFORMATION lpProcessInformation)
{
    (void) lpProcessAttributes;
    (void) lpThreadAttributes;
    // Holds the converted texts, the environment and the descriptor array until spawn has
    // returned; s only points to them.
    owned_s owned;

    if (lpStartupInfo == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }

    char *app, *cmdline, *cwd;
    // The command line is copied as well, so the caller's writable buffer is not modified.
    if (!utf8_of(lpApplicationName, &app, owned) ||
        !utf8_of(lpCommandLine, &cmdline, owned) ||
        !utf8_of(lpCurrentDirectory, &cwd, owned)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }

    spawn_s s = {};
    s.app = app;
    s.cmdline = cmdline;
    s.cwd = cwd;
    s.inherit = bInheritHandles;
    s.flags = dwCreationFlags;
    s.use_std = (lpStartupInfo->dwFlags & STARTF_USESTDHANDLES) != 0;
    s.std[0] = lpStartupInfo->hStdInput;
    s.std[1] = lpStartupInfo->hStdOutput;
    s.std[2] = lpStartupInfo->hStdError;
    if (lpEnvironment != nullptr) {
        s.envp = environment_of(
            lpEnvironment, dwCreationFlags & CREATE_UNICODE_ENVIRONMENT, owned);
        if (s.envp == nullptr) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
    }
    if ((dwCreationFlags & EXTENDED_STARTUPINFO_PRESENT) &&
        !apply_attributes<STARTUPINFOEXW>(s, lpStartupInfo, owned)) {
        return FALSE;
    }
    return spawn(s, lpProcessInformation);
}

HANDLE WINAPI
OpenProcess(DWORD dwDesiredAccess, BOOL bInheritHandle, DWORD dwProcessId)
{
    // The upper limit keeps the cast to pid_t positive. kill treats zero and negative values as
    // process groups, so letting one through could signal many processes at once.
    if (dwProcessId == 0 || dwProcessId > (DWORD) INT_MAX) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    pid_t pid = (pid_t) dwProcessId;

    child_s *child = nullptr;
    {
        std::lock_guard<std::mutex> lock(children_lock);
        sweep_locked();
        for (child_s *c = children; c != nullptr; c = c->next) {
            /* A reaped child's pid may belong to someone else now. */
            if (c->pid == pid && !c->reaped) {
                child = c;
                break;
            }
        }
    }
    if (child != nullptr) {
        // A child's handle shares the existing record, so exit codes work through it just as
        // through the handle from CreateProcess. It gets no descriptor of its own.
        return make_handle(pid, dwDesiredAccess, child, -1, bInheritHandle, 0);
    }

    int fd = pidfd_open(pid);
    if (fd < 0) {
        // The kernel's way of saying that no such process exists, which Windows reports as an
        // invalid parameter.
        if (errno == ESRCH || errno == EINVAL) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return nullptr;
        }
        // Only a missing system call leads to the fallback by pid, with fd left at -1; other
        // failures are reported as they are.
        if (errno != ENOSYS) {
            trvc_set_errno_error(errno);
            return nullptr;
        }
        if (!pid_alive(pid)) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return nullptr;
        }
    } else {
        int flags = fcntl(fd, F_GETFD);
        if (flags >= 0) {
            fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
        }
    }
    return make_handle(pid, dwDesiredAccess, nullptr, fd, bInheritHandle, 0);
}

BOOL WINAPI
GetExitCodeProcess(HANDLE hProcess, LPDWORD lpExitCode)
{
    if (lpExitCode == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // The value GetCurrentProcess returns. A process that can ask is still running, so no lookup
    // is needed.
    if (hProcess == INVALID_HANDLE_VALUE) {
        *lpExitCode = STILL_ACTIVE;
        return TRUE;
    }

    trvc_handle_t *h = get_process(hProcess);
    if (h == nullptr) {
        return FALSE;
    }
    auto *p = static_cast<process_s *>(h->data);
    BOOL ok = TRUE;

    if (!(p->access &
          (PROCESS_QUERY_INFORMATION | PROCESS_QUERY_LIMITED_INFORMATION))) {
        SetLastError(ERROR_ACCESS_DENIED);
        ok = FALSE;
    } else if (p->child != nullptr) {
        std::lock_guard<std::mutex> lock(children_lock);
        // Uses reap_locked directly instead of process_ended, which would lock the mutex a second
        // time. Holding the lock also keeps reaped and exit_code consistent while both are read.
        reap_locked(p->child);
        *lpExitCode = p->child->reaped ? p->child->exit_code : STILL_ACTIVE;
    } else if (!process_ended(p, h->fd)) {
        *lpExitCode = STILL_ACTIVE;
    } else {
        // The system gives an exit status only to the parent, so for an ended process that is not
        // our child there is no code to return.
        SetLastError(ERROR_NOT_SUPPORTED);
        ok = FALSE;
    }

    trvc_handle_put(h);
    return ok;
}

BOOL WINAPI
TerminateProcess(HANDLE hProcess, UINT uExitCode)
{
    if (hProcess == INVALID_HANDLE_VALUE) {
        // Ends at once, without exit handlers or flushing of streams. The parent sees only the low
        // 8 bits of the code, so 256 arrives as 0.
        _exit((int) uExitCode);
    }

    trvc_handle_t *h = get_process(hProcess);
    if (h == nullptr) {
        return FALSE;
    }
    auto *p = static_cast<process_s *>(h->data);
    BOOL ok = TRUE;
    int rc = 0;

    if (!(p->access & PROCESS_TERMINATE)) {
        SetLastError(ERROR_ACCESS_DENIED);
        ok = FALSE;
    } else if (p->child != nullptr) {
        std::lock_guard<std::mutex> lock(children_lock);
        child_s *c = p->child;
        // Collects a child that has already ended, so it is reported as ended below instead of
        // having its real exit code replaced.
        reap_locked(c);
        if (c->reaped) {
            SetLastError(ERROR_ACCESS_DENIED);
            ok = FALSE;
        } else {
            /* Not reaped: the pid is still this child's. */
            c->terminated = true;
            // Stored under the same lock that reap_locked needs, so whoever collects the child
            // after the kill finds the code in place.
            c->terminate_code = uExitCode;
            rc = c->pidfd >= 0 ? pidfd_kill(c->pidfd, SIGKILL)
                               : kill(c->pid, SIGKILL);
        }
    } else if (process_ended(p, h->fd)) {
        SetLastError(ERROR_ACCESS_DENIED);
        ok = FALSE;
    } else {
        rc = h->fd >= 0 ? pidfd_kill(h->fd, SIGKILL) : kill(p->pid, SIGKILL);
    }

    // ESRCH means the process ended between the check and the signal. The caller wanted it gone,
    // so that counts as success.
    if (ok && rc != 0 && errno != ESRCH) {
        trvc_set_errno_error(errno);
        ok = FALSE;
    }
    trvc_handle_put(h);
    return ok;
}

HANDLE WINAPI
GetCurrentProcess(void)
{
    // A fixed value rather than a table entry: the calls above test for it before looking up a
    // handle, and it holds no reference.
    return INVALID_HANDLE_VALUE;
}

DWORD WINAPI
GetProcessId(HANDLE Process)
{
    if (Process == INVALID_HANDLE_VALUE) {
        return (DWORD) getpid();
    }
    trvc_handle_t *h = get_process(Process);
    if (h == nullptr) {
        return 0;
    }
    // The pid is kept in the handle's own data, so it is available after the process has ended. No
    // access right is asked for.
    DWORD pid = (DWORD) static_cast<process_s *>(h->data)->pid;
    trvc_handle_put(h);
    return pid;
}

BOOL WINAPI
InitializeProcThreadAttributeList(LPPROC_THREAD_ATTRIBUTE_LIST lpAttributeList,
                                  DWORD dwAttributeCount, DWORD dwFlags,
                                  PSIZE_T lpSize)
{
    if (dwFlags != 0 || lpSize == nullptr || dwAttributeCount > 0xffff) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    size_t need = attribute_list_size(dwAttributeCount);
    // Supports the usual two calls: the first with a null list fails with
    // ERROR_INSUFFICIENT_BUFFER and returns the size, the second passes a buffer of at least that
    // size.
    if (lpAttributeList == nullptr || *lpSize < need) {
        *lpSize = need;
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    lpAttributeList->magic = ATTRIBUTE_LIST_MAGIC;
    lpAttributeList->count = dwAttributeCount;
    lpAttributeList->used = 0;
    lpAttributeList->reserved = 0;
    return TRUE;
}

BOOL WINAPI
UpdateProcThreadAttribute(LPPROC_THREAD_ATTRIBUTE_LIST lpAttributeList,
                          DWORD dwFlags, DWORD_PTR Attribute, PVOID lpValue,
                          SIZE_T cbSize, PVOID lpPreviousValue,
                          PSIZE_T lpReturnSize)
{
    if (lpAttributeList == nullptr ||
        lpAttributeList->magic != ATTRIBUTE_LIST_MAGIC || dwFlags != 0 ||
        lpValue == nullptr || lpPreviousValue != nullptr ||
        lpReturnSize != nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (Attribute != PROC_THREAD_ATTRIBUTE_HANDLE_LIST) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    // With 8-byte handles, 16 is a list of two while 12 is refused. An empty list is refused as
    // well.
    if (cbSize == 0 || cbSize % sizeof(HANDLE) != 0) {
        SetLastError(ERROR_BAD_LENGTH);
        return FALSE;
    }
    attribute_s *entries = attributes_of(lpAttributeList);
    // The same attribute may be set only once. As the handle list is the only one accepted, a list
    // never holds more than one entry, whatever count allows.
    for (uint32_t i = 0; i < lpAttributeList->used; i++) {
        if (entries[i].attribute == Attribute) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
    }
    if (lpAttributeList->used == lpAttributeList->count) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    attribute_s &e = entries[lpAttributeList->used++];
    e.attribute = Attribute;
    e.value = lpValue;
    e.size = cbSize;
    return TRUE;
}

VOID WINAPI
DeleteProcThreadAttributeList(LPPROC_THREAD_ATTRIBUTE_LIST lpAttributeList)
{
    if (lpAttributeList != nullptr) {
        // The memory belongs to the caller and is not freed here. Clearing magic makes later calls
        // refuse the list until it is initialised again.
        lpAttributeList->magic = 0;
        lpAttributeList->used = 0;
    }
}

BOOL WINAPI
GetHandleInformation(HANDLE hObject, LPDWORD lpdwFlags)
{
    if (lpdwFlags == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Sockets are tried first because they have no entry in the handle table, where the lookup
    // below would fail.
    int fd = socket_handle_fd(hObject);
    if (fd >= 0) {
        int fl = fcntl(fd, F_GETFD);
        if (fl < 0) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        *lpdwFlags = (fl & FD_CLOEXEC) ? 0 : HANDLE_FLAG_INHERIT;
        return TRUE;
    }
    trvc_handle_t *h = trvc_handle_get(hObject, TRVC_HANDLE_ANY);
    if (h == nullptr) {
        return FALSE;
    }
    *lpdwFlags = h->flags.load() &
                 (HANDLE_FLAG_INHERIT | HANDLE_FLAG_PROTECT_FROM_CLOSE);
    trvc_handle_put(h);
    return TRUE;
}

BOOL WINAPI
SetHandleInformation(HANDLE hObject, DWORD dwMask, DWORD dwFlags)
{
    const DWORD known = HANDLE_FLAG_INHERIT | HANDLE_FLAG_PROTECT_FROM_CLOSE;
    // Refusing unknown bits also protects the internal flags kept in the same word.
    if (dwMask & ~known) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    int fd = socket_handle_fd(hObject);
    if (fd >= 0) {
        /* a socket keeps only its inherit flag */
        if (dwMask & HANDLE_FLAG_PROTECT_FROM_CLOSE) {
            SetLastError(ERROR_NOT_SUPPORTED);
            return FALSE;
        }
        int fl = fcntl(fd, F_GETFD);
        if (fl < 0) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        if (dwMask & HANDLE_FLAG_INHERIT) {
            // The sense is reversed: setting the inherit flag clears close-on-exec, and clearing
            // it sets close-on-exec.
            fl = (dwFlags & HANDLE_FLAG_INHERIT) ? fl & ~FD_CLOEXEC
                                                 : fl | FD_CLOEXEC;
        }
        if (fcntl(fd, F_SETFD, fl) != 0) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        return TRUE;
    }
    trvc_handle_t *h = trvc_handle_get(hObject, TRVC_HANDLE_ANY);
    if (h == nullptr) {
        return FALSE;
    }
    uint32_t old = h->flags.load();
    // Only the bits in dwMask change, the others are kept. If another thread alters the flags in
    // between, the exchange fails, loads the new value into old and tries again, so neither update
    // is lost.
    while (!h->flags.compare_exchange_weak(old, (old & ~dwMask) |
                                                    (dwFlags & dwMask))) {
    }
    trvc_handle_put(h);
    return TRUE;
}

LPWSTR WINAPI
GetCommandLineW(void)
{
    // Whichever getter runs first builds both texts; threads arriving meanwhile wait until they
    // are complete.
    std::call_once(command_line_once, build_command_line);
    return command_line_w;
}

LPSTR WINAPI
GetCommandLineA(void)
{
    std::call_once(command_line_once, build_command_line);
    return command_line_a;
}
}
