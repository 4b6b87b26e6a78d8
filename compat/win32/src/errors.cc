/* The last error, errno translation and the system message texts. */

#include "errmap.h"
#include "compat_win32/heap.h"

#include <errno.h>
#include <new>
#include <string.h>
#include <sys/stat.h>

namespace {

// Turns errno values into Windows error codes, keeps the last one for each thread, and turns codes
// back into English text. common_error holds the shared mapping; the socket and path functions
// handle their own exceptions first and hand everything else to it. The trvc_set_ functions store
// the result in this variable, which GetLastError reads back. FormatMessageA looks a code up in a
// sorted table and reports its own failures through the same variable. Because the variable is
// thread_local, a failure in one thread does not disturb the code another thread is about to read.
thread_local DWORD last_error;

/* errno values whose Windows code is the same for files and sockets. */
DWORD
common_error(int err)
{
    // Codes from 10035 upwards are Winsock numbers. They sit in the shared table because those
    // errno values have the same meaning whichever translator is called. An errno with different
    // codes for files and sockets has its file code here, and trvc_errno_to_wsa_error must catch
    // it before calling this function.
    switch (err) {
    // Zero maps to ERROR_SUCCESS, so storing the translation of errno 0 clears the last error
    // instead of recording a general failure.
    case 0:
        return ERROR_SUCCESS;
    case EPERM:
    case EACCES:
    // Opening a directory for writing fails with EISDIR on POSIX; it is reported like a refused
    // permission, code 5.
    case EISDIR:
        return ERROR_ACCESS_DENIED;
    // This is the answer when nothing is known about the path. trvc_path_errno_to_error can turn
    // it into ERROR_PATH_NOT_FOUND, because errno alone does not tell a missing file from a
    // missing folder.
    case ENOENT:
        return ERROR_FILE_NOT_FOUND;
    // ENOTDIR means that a component before the last one is not a folder, so the path is at fault
    // whatever the final name is. No look at the file system is needed, unlike for ENOENT.
    case ENOTDIR:
        return ERROR_PATH_NOT_FOUND;
    case ESRCH:
        return ERROR_INVALID_PARAMETER;
    case EINTR:
    // An interrupted call and a cancelled one both become 995 here. Only the socket translator
    // separates them: there EINTR gives 10004, while ECANCELED still falls through to this case.
    case ECANCELED:
        return ERROR_OPERATION_ABORTED;
    case EIO:
        return ERROR_IO_DEVICE;
    case ENOEXEC:
        return ERROR_BAD_EXE_FORMAT;
    case EBADF:
        return ERROR_INVALID_HANDLE;
    case ECHILD:
        return ERROR_WAIT_NO_CHILDREN;
    // On Linux EWOULDBLOCK has the same value as EAGAIN, so this label covers both, and a second
    // label for it would not compile.
    case EAGAIN:
        return 10035; /* WSAEWOULDBLOCK */
    case ENOMEM:
        return ERROR_NOT_ENOUGH_MEMORY;
    case EFAULT:
        return ERROR_NOACCESS;
    case EBUSY:
    // Writing to a program file that is being executed gives ETXTBSY. It shares code 32 with
    // EBUSY, as both mean that the file is in use.
    case ETXTBSY:
        return ERROR_SHARING_VIOLATION;
    case EEXIST:
        return ERROR_ALREADY_EXISTS;
    case EXDEV:
        return ERROR_NOT_SAME_DEVICE;
    case EINVAL:
    // ESPIPE comes from seeking on something that cannot seek, such as a pipe; it is reported as a
    // bad parameter, code 87.
    case ESPIPE:
        return ERROR_INVALID_PARAMETER;
    case ENFILE:
    // The per-process limit (EMFILE) and the system-wide one (ENFILE) are not told apart: both
    // give 4 here, and both give 10024 in the socket translator.
    case EMFILE:
        return ERROR_TOO_MANY_OPEN_FILES;
    case ENOTTY:
        return ERROR_INVALID_FUNCTION;
    case EFBIG:
        return ERROR_FILE_TOO_LARGE;
    case ENOSPC:
    // An exhausted quota looks like a full disk to file callers, code 112. The socket translator
    // gives EDQUOT its own code, 10069.
    case EDQUOT:
        return ERROR_DISK_FULL;
    case EROFS:
        return ERROR_WRITE_PROTECT;
    // For a file or pipe this is 109, the pipe has been ended. A socket caller gets 10054 instead,
    // so the two translators are not interchangeable.
    case EPIPE:
        return ERROR_BROKEN_PIPE;
    case ENAMETOOLONG:
        return ERROR_FILENAME_EXCED_RANGE;
    case ENOLCK:
        return ERROR_LOCK_FAILED;
    case ENOSYS:
        return ERROR_CALL_NOT_IMPLEMENTED;
    case ENOTEMPTY:
        return ERROR_DIR_NOT_EMPTY;
    case ELOOP:
        return ERROR_CANT_RESOLVE_FILENAME;
    case EILSEQ:
        return ERROR_NO_UNICODE_TRANSLATION;
    case EOVERFLOW:
        return ERROR_ARITHMETIC_OVERFLOW;
    // ENOTSUP and EOPNOTSUPP are the same number on Linux. Listing both here would be a duplicate
    // case label, and the socket translator has to test EOPNOTSUPP before it falls back to this
    // function.
    case ENOTSUP:
        return ERROR_NOT_SUPPORTED;
    case ENODEV:
    case ENXIO:
        return ERROR_NOT_READY;
    case EALREADY:
        return 10037;
    case EINPROGRESS:
        return 10036;
    case ENOTSOCK:
        return 10038;
    case EDESTADDRREQ:
        return 10039;
    case EMSGSIZE:
        return 10040;
    case EPROTOTYPE:
        return 10041;
    case ENOPROTOOPT:
        return 10042;
    case EPROTONOSUPPORT:
        return 10043;
    case ESOCKTNOSUPPORT:
        return 10044;
    case EPFNOSUPPORT:
        return 10046;
    case EAFNOSUPPORT:
        return 10047;
    case EADDRINUSE:
        return 10048;
    case EADDRNOTAVAIL:
        return 10049;
    case ENETDOWN:
        return 10050;
    case ENETUNREACH:
        return 10051;
    case ENETRESET:
        return 10052;
    case ECONNABORTED:
        return 10053;
    case ECONNRESET:
        return 10054;
    case ENOBUFS:
        return 10055;
    case EISCONN:
        return 10056;
    case ENOTCONN:
        return 10057;
    case ESHUTDOWN:
        return 10058;
    case ETOOMANYREFS:
        return 10059;
    case ETIMEDOUT:
        return 10060;
    case ECONNREFUSED:
        return 10061;
    case EHOSTDOWN:
        return 10064;
    case EHOSTUNREACH:
        return 10065;
    case EUSERS:
        return 10068;
    case ESTALE:
        return 10070;
    case EREMOTE:
        return 10071;
    // An errno without a case of its own gives 31. To support a new value, add a case above, and
    // also one in trvc_errno_to_wsa_error if sockets need a different code.
    default:
        return ERROR_GEN_FAILURE;
    }
}

// Tells whether the folder that should contain path exists, by cutting the path at its last slash
// and calling stat on what is left. For "/tmp/x/y.txt" the last slash is at offset 6, so "/tmp/x"
// is tested. Symbolic links are followed, so a link to a folder counts as one. A stat that fails
// for whatever reason counts as no folder.
bool
parent_is_dir(const char *path)
{
    const char *slash = strrchr(path, '/');
    if (slash == nullptr) {
        return true; /* relative name in the current directory */
    }
    // Cutting here would leave an empty string, for which stat fails, and "/name" would wrongly be
    // given a missing parent.
    if (slash == path) {
        return true; /* "/name": the root exists */
    }

    // The length excludes the slash itself. A parent of up to 511 bytes fits in the stack buffer
    // with its terminator; from 512 bytes on, heap memory of len + 1 bytes is used.
    size_t len = slash - path;
    char stack[512];
    char *parent =
        len < sizeof(stack) ? stack : new (std::nothrow) char[len + 1];
    // Without memory the question cannot be answered. Returning true keeps the plain
    // ERROR_FILE_NOT_FOUND translation, so the original error is still reported rather than an
    // allocation failure.
    if (parent == nullptr) {
        return true;
    }
    // The path belongs to the caller and is const, so it is cut in a copy and not by writing a
    // terminator over the slash.
    memcpy(parent, path, len);
    parent[len] = '\0';

    struct stat st;
    bool is_dir = stat(parent, &st) == 0 && S_ISDIR(st.st_mode);

    // Only a heap copy may be deleted; comparing with the address of the stack buffer tells which
    // of the two was used.
    if (parent != stack) {
        delete[] parent;
    }
    return is_dir;
}

// One table entry. The text is a string literal that lives as long as the program, so find_message
// can return it without a copy and nobody frees it. It carries no line break, because
// FormatMessageA adds one when it is wanted.
struct message_s {
    DWORD code;
    const char *text;
};

/* US-English texts as Windows words them. */
constexpr message_s messages[] = {
    {0, "The operation completed successfully."},
    {1, "Incorrect function."},
    {2, "The system cannot find the file specified."},
    {3, "The system cannot find the path specified."},
    {4, "The system cannot open the file."},
    {5, "Access is denied."},
    {6, "The handle is invalid."},
    {8, "Not enough memory resources are available to process this command."},
    {12, "The access code is invalid."},
    {13, "The data is invalid."},
    {14, "Not enough memory resources are available to complete this "
         "operation."},
    {15, "The system cannot find the drive specified."},
    {16, "The directory cannot be removed."},
    {17, "The system cannot move the file to a different disk drive."},
    {18, "There are no more files."},
    {19, "The media is write protected."},
    {21, "The device is not ready."},
    {24, "The program issued a command but the command length is incorrect."},
    {25, "The drive cannot locate a specific area or track on the disk."},
    {29, "The system cannot write to the specified device."},
    {30, "The system cannot read from the specified device."},
    {31, "A device attached to the system is not functioning."},
    {32, "The process cannot access the file because it is being used by "
         "another process."},
    {33, "The process cannot access the file because another process has "
         "locked a portion of the file."},
    {38, "Reached the end of the file."},
    {39, "The disk is full."},
    {50, "The request is not supported."},
    {53, "The network path was not found."},
    {64, "The specified network name is no longer available."},
    {80, "The file exists."},
    {82, "The directory or file cannot be created."},
    {87, "The parameter is incorrect."},
    {109, "The pipe has been ended."},
    {110, "The system cannot open the device or file specified."},
    {111, "The file name is too long."},
    {112, "There is not enough space on the disk."},
    {120, "This function is not supported on this system."},
    {121, "The semaphore timeout period has expired."},
    {122, "The data area passed to a system call is too small."},
    {123, "The filename, directory name, or volume label syntax is "
          "incorrect."},
    {126, "The specified module could not be found."},
    {127, "The specified procedure could not be found."},
    {128, "There are no child processes to wait for."},
    {131, "An attempt was made to move the file pointer before the "
          "beginning of the file."},
    {145, "The directory is not empty."},
    {158, "The segment is already unlocked."},
    {160, "One or more arguments are not correct."},
    {161, "The specified path is invalid."},
    {167, "Unable to lock a region of a file."},
    {170, "The requested resource is in use."},
    {183, "Cannot create a file when that file already exists."},
    {193, "%1 is not a valid Win32 application."},
    {203, "The system could not find the environment option that was "
          "entered."},
    {206, "The filename or extension is too long."},
    {223, "The file size exceeds the limit allowed and cannot be saved."},
    {231, "All pipe instances are busy."},
    {232, "The pipe is being closed."},
    {233, "No process is on the other end of the pipe."},
    {234, "More data is available."},
    {258, "The wait operation timed out."},
    {259, "No more data is available."},
    {267, "The directory name is invalid."},
    {288, "Attempt to release mutex not owned by caller."},
    {298, "Too many posts were made to a semaphore."},
    {299, "Only part of a ReadProcessMemory or WriteProcessMemory request "
          "was completed."},
    {303, "The file cannot be opened because it is in the process of being "
          "deleted."},
    {317, "The system cannot find message text for message number 0x%1 in "
          "the message file for %2."},
    {487, "Attempt to access invalid address."},
    {534, "Arithmetic result exceeded 32 bits."},
    {740, "The requested operation requires elevation."},
    {995, "The I/O operation has been aborted because of either a thread "
          "exit or an application request."},
    {996, "Overlapped I/O event is not in a signaled state."},
    {997, "Overlapped I/O operation is in progress."},
    {998, "Invalid access to memory location."},
    {1004, "Invalid flags."},
    {1008, "An attempt was made to reference a token that does not exist."},
    {1113, "No mapping for the Unicode character exists in the target "
           "multi-byte code page."},
    {1117, "The request could not be performed because of an I/O device "
           "error."},
    {1168, "Element not found."},
    {1225, "The remote computer refused the network connection."},
    {1231, "The network location cannot be reached. For information about "
           "network troubleshooting, see Windows Help."},
    {1232, "The network location cannot be reached. For information about "
           "network troubleshooting, see Windows Help."},
    {1234, "No service is operating at the destination network endpoint on "
           "the remote system."},
    {1236, "The network connection was aborted by the local system."},
    {1314, "A required privilege is not held by the client."},
    {1450, "Insufficient system resources exist to complete the requested "
           "service."},
    {1460, "This operation returned because the timeout period expired."},
    {1920, "The file cannot be accessed by the system."},
    {1921, "The name of the file cannot be resolved by the system."},
    {4317, "The operation identifier is not valid."},
    {4390, "The file or directory is not a reparse point."},
    {10004, "A blocking operation was interrupted by a call to "
            "WSACancelBlockingCall."},
    {10009, "The file handle supplied is not valid."},
    {10013, "An attempt was made to access a socket in a way forbidden by "
            "its access permissions."},
    {10014, "The system detected an invalid pointer address in attempting "
            "to use a pointer argument in a call."},
    {10022, "An invalid argument was supplied."},
    {10024, "Too many open sockets."},
    {10035, "A non-blocking socket operation could not be completed "
            "immediately."},
    {10036, "A blocking operation is currently executing."},
    {10037, "An operation was attempted on a non-blocking socket that "
            "already had an operation in progress."},
    {10038, "An operation was attempted on something that is not a socket."},
    {10039, "A required address was omitted from an operation on a socket."},
    {10040, "A message sent on a datagram socket was larger than the "
            "internal message buffer or some other network limit, or the "
            "buffer used to receive a datagram into was smaller than the "
            "datagram itself."},
    {10041, "A protocol was specified in the socket function call that does "
            "not support the semantics of the socket type requested."},
    {10042, "An unknown, invalid, or unsupported option or level was "
            "specified in a getsockopt or setsockopt call."},
    {10043, "The requested protocol has not been configured into the "
            "system, or no implementation for it exists."},
    {10044, "The support for the specified socket type does not exist in "
            "this address family."},
    {10045, "The attempted operation is not supported for the type of "
            "object referenced."},
    {10046, "The protocol family has not been configured into the system or "
            "no implementation for it exists."},
    {10047, "An address incompatible with the requested protocol was used."},
    {10048, "Only one usage of each socket address (protocol/network "
            "address/port) is normally permitted."},
    {10049, "The requested address is not valid in its context."},
    {10050, "A socket operation encountered a dead network."},
    {10051, "A socket operation was attempted to an unreachable network."},
    {10052, "The connection has been broken due to keep-alive activity "
            "detecting a failure while the operation was in progress."},
    {10053, "An established connection was aborted by the software in your "
            "host machine."},
    {10054, "An existing connection was forcibly closed by the remote host."},
    {10055, "An operation on a socket could not be performed because the "
            "system lacked sufficient buffer space or because a queue was "
            "full."},
    {10056, "A connect request was made on an already connected socket."},
    {10057, "A request to send or receive data was disallowed because the "
            "socket is not connected and (when sending on a datagram socket "
            "using a sendto call) no address was supplied."},
    {10058, "A request to send or receive data was disallowed because the "
            "socket had already been shut down in that direction with a "
            "previous shutdown call."},
    {10059, "Too many references to some kernel object."},
    {10060, "A connection attempt failed because the connected party did "
            "not properly respond after a period of time, or established "
            "connection failed because connected host has failed to "
            "respond."},
    {10061, "No connection could be made because the target machine "
            "actively refused it."},
    {10062, "Cannot translate name."},
    {10063, "Name component or name was too long."},
    {10064, "A socket operation failed because the destination host was "
            "down."},
    {10065, "A socket operation was attempted to an unreachable host."},
    {10066, "Cannot remove a directory that is not empty."},
    {10067, "A Windows Sockets implementation may have a limit on the number "
            "of applications that may use it simultaneously."},
    {10068, "Ran out of quota."},
    {10069, "Ran out of disk quota."},
    {10070, "File handle reference is no longer available."},
    {10071, "Item is not available locally."},
    {10091, "WSAStartup cannot function at this time because the underlying "
            "system it uses to provide network services is currently "
            "unavailable."},
    {10092, "The Windows Sockets version requested is not supported."},
    {10093, "Either the application has not called WSAStartup, or "
            "WSAStartup failed."},
    {10101, "Returned by WSARecv or WSARecvFrom to indicate the remote party "
            "has initiated a graceful shutdown sequence."},
    {10109, "The specified class was not found."},
    {11001, "No such host is known."},
    {11002, "This is usually a temporary error during hostname resolution "
            "and means that the local server did not receive a response "
            "from an authoritative server."},
    {11003, "A non-recoverable error occurred during a database lookup."},
    {11004, "The requested name is valid, but no data of the requested type "
            "was found."},
    {15100, "The specified resource language ID cannot be found in the image "
            "file."},
};

// Evaluated by the compiler through the static_assert below, so the check costs nothing at run
// time. The first pair out of order ends the loop.
constexpr bool
messages_sorted()
{
    for (size_t i = 1; i < sizeof(messages) / sizeof(messages[0]); i++) {
        // The comparison is >= and not >, so a code entered twice is rejected as well as one out
        // of order. With a duplicate, the search would only ever return the first of the two
        // texts.
        if (messages[i - 1].code >= messages[i].code) {
            return false;
        }
    }
    return true;
}

// find_message relies on this order. A new entry put in the wrong place stops the build instead of
// making some codes impossible to find.
static_assert(messages_sorted(), "message table must be sorted by code");

// Binary search for the first entry whose code is not below the one asked for, followed by a test
// for equality. Looking for 7, which has no entry, ends at the entry for 8; the codes differ, so
// the result is nullptr.
const char *
find_message(DWORD code)
{
    size_t lo = 0, hi = sizeof(messages) / sizeof(messages[0]);
    // Entries before lo are all below code and entries from hi on are all at or above it. Each
    // round shrinks the gap, since mid is always less than hi, and the loop ends with lo equal to
    // hi.
    while (lo < hi) {
        size_t mid = (lo + hi) / 2;
        if (messages[mid].code < code) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    // For a code above the last entry, 15100, lo ends one past the table. The range test must
    // therefore come before the entry is read.
    if (lo < sizeof(messages) / sizeof(messages[0]) &&
        messages[lo].code == code) {
        return messages[lo].text;
    }
    return nullptr;
}

/* Only English and the neutral/default languages have texts here. */
bool
known_language(DWORD lang)
{
    // The low ten bits of a language identifier are the primary language and the bits above are
    // the regional variant. Thus 0x0409 and 0x0809 both give 9, English, and are accepted, while
    // 0x040c gives 0x0c and is refused.
    DWORD primary = lang & 0x3ff;
    return lang == 0 || primary == LANG_NEUTRAL || primary == LANG_ENGLISH;
}

} // namespace

extern "C" {

// Reading does not clear the value, so repeated calls return the same code until something in this
// thread stores another one.
DWORD WINAPI
GetLastError(void)
{
    return last_error;
}

void WINAPI
SetLastError(DWORD err)
{
    last_error = err;
}

DWORD
trvc_errno_to_error(int err)
{
    return common_error(err);
}

// Gives the socket meaning of an errno. The cases below override common_error where a file code
// would puzzle a Winsock caller: EBADF is 10009 here but 6 for files, and EINVAL is 10022 but 87.
// Everything else, such as ECONNRESET, takes the shared code.
DWORD
trvc_errno_to_wsa_error(int err)
{
    switch (err) {
    case EINTR:
        return 10004;
    case EBADF:
        return 10009;
    case EPERM:
    case EACCES:
        return 10013;
    case EFAULT:
        return 10014;
    case EINVAL:
        return 10022;
    case ENFILE:
    case EMFILE:
        return 10024;
    // Winsock has no separate code for lack of memory, so this becomes the one for missing buffer
    // space, the same as ENOBUFS.
    case ENOMEM:
        return 10055;
    case EOPNOTSUPP:
        return 10045;
    case EPIPE:
        return 10054; /* the peer has gone: as a reset on Windows */
    case ELOOP:
        return 10062;
    case ENAMETOOLONG:
        return 10063;
    case ENOTEMPTY:
        return 10066;
    case EDQUOT:
        return 10069;
    default:
        return common_error(err);
    }
}

// Refines only ENOENT; other errors skip the file system check and are translated as usual. A null
// path is allowed and gives the plain translation. The folder is examined now, after the failed
// call, so the answer reflects its state at this moment.
DWORD
trvc_path_errno_to_error(int err, const char *path)
{
    // The tests run from left to right: the null check protects parent_is_dir, and stat is only
    // paid for when the error is ENOENT.
    if (err == ENOENT && path != nullptr && !parent_is_dir(path)) {
        return ERROR_PATH_NOT_FOUND;
    }
    return common_error(err);
}

// Uses the file meaning of the errno. A socket function that wants the WSAE values has to store
// the result of trvc_errno_to_wsa_error instead.
void
trvc_set_errno_error(int err)
{
    last_error = common_error(err);
}

void
trvc_set_path_errno_error(int err, const char *path)
{
    last_error = trvc_path_errno_to_error(err, path);
}

// Looks up the text of a system error and writes it, terminated, to the caller's buffer or to a
// new one. Returns the length without the terminator, or 0 with the last error set. For code 5 the
// text has 17 characters, so with the line break the result is 19 and the buffer needs 20 bytes.
DWORD WINAPI
FormatMessageA(DWORD dwFlags, LPCVOID lpSource, DWORD dwMessageId,
               DWORD dwLanguageId, LPSTR lpBuffer, DWORD nSize,
               va_list *Arguments)
{
    (void) lpSource;
    (void) Arguments;

    // The built-in table is the only source of texts, so the system flag is required. lpBuffer is
    // needed in both modes: it is either the destination or the place where the new pointer is
    // stored.
    if (!(dwFlags & FORMAT_MESSAGE_FROM_SYSTEM) || lpBuffer == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (!known_language(dwLanguageId)) {
        SetLastError(ERROR_RESOURCE_LANG_NOT_FOUND);
        return 0;
    }

    const char *text = find_message(dwMessageId);
    if (text == nullptr) {
        // An unknown code is an error of its own, 317, and not an empty text; callers have to be
        // ready for a return of 0.
        SetLastError(ERROR_MR_MID_NOT_FOUND);
        return 0;
    }

    /* A maximum width of 0xff asks for the text without its line break. */
    bool crlf = (dwFlags & FORMAT_MESSAGE_MAX_WIDTH_MASK) == 0;
    // From here on len counts the optional line break but not the terminator, which is why the
    // size checks below use len + 1.
    size_t len = strlen(text) + (crlf ? 2 : 0);

    char *out;
    // In this mode lpBuffer is really the address of a char pointer, cast by the caller, and nSize
    // is a minimum size instead of a limit. For the 19 characters of code 5, nSize 0 allocates 20
    // bytes and nSize 256 allocates 256. The caller owns the memory and releases it with
    // LocalFree.
    if (dwFlags & FORMAT_MESSAGE_ALLOCATE_BUFFER) {
        size_t size = len + 1 > nSize ? len + 1 : nSize;
        // LMEM_FIXED makes the returned handle the address of the memory itself, so it can be
        // written to without LocalLock.
        out = static_cast<char *>(LocalAlloc(LMEM_FIXED, size));
        if (out == nullptr) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return 0;
        }
        *reinterpret_cast<char **>(lpBuffer) = out;
    } else {
        // A short buffer is refused before anything is written; the text is never cut. With code 5
        // and a line break, nSize 19 fails and 20 succeeds.
        if (len + 1 > nSize) {
            SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return 0;
        }
        out = lpBuffer;
    }

    // Copies the text without its terminator, since the line break may have to follow directly.
    // For code 5 that is 17 bytes, then "\r\n" at offset 17 and the terminator at 19.
    memcpy(out, text, len - (crlf ? 2 : 0));
    if (crlf) {
        memcpy(out + len - 2, "\r\n", 2);
    }
    out[len] = '\0';
    return (DWORD) len;
}
}
