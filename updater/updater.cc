/* The Updater: waits for the desktop tool to exit, then applies its plan. */

#include "updater.h"
#include "plan.h"

#include <windows.h>
#include <shellapi.h>

namespace {

bool
is_separator(WCHAR c)
{
    return c == L'\\' || c == L'/';
}

bool
is_retried(DWORD err)
{
    return err == ERROR_ACCESS_DENIED || err == ERROR_SHARING_VIOLATION;
}

/*
 * False when the process is still running after updater_wait_ms.  A process
 * that cannot be opened has ended already (or is not ours to wait for).
 */
bool
wait_for_process(uint32_t pid)
{
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, pid);
    if (process == nullptr) {
        return true;
    }
    DWORD rc = WaitForSingleObject(process, updater_wait_ms);
    CloseHandle(process);
    return rc == WAIT_OBJECT_0;
}

/*
 * The folder of a file path: up to its last separator, "\" or "/" alike; a
 * root keeps its separator ("C:\", "/").  False when there is no folder.
 */
bool
folder_of(const WideText &path, WideText &folder)
{
    size_t sep = path.size();
    for (size_t i = path.size(); i-- > 0;) {
        if (is_separator(path[i])) {
            sep = i;
            break;
        }
    }
    if (sep == path.size()) {
        return false;
    }

    size_t len = sep;
    if (sep == 0 || (sep == 2 && path[1] == L':')) {
        len = sep + 1;
    }
    return folder.assign(path.c_str(), len);
}

/* The full form of a path, "." and ".." resolved; false on failure. */
bool
full_path_of(const WCHAR *path, WideText &full)
{
    DWORD n = GetFullPathNameW(path, 0, nullptr, nullptr);
    if (n == 0 || !full.resize(n)) {
        return false;
    }
    DWORD got = GetFullPathNameW(path, n, full.data(), nullptr);
    if (got == 0 || got >= n) {
        return false;
    }
    full.truncate(got);
    return true;
}

/* The volume and index of an existing file (a link itself, not its end). */
bool
file_identity(const WCHAR *path, BY_HANDLE_FILE_INFORMATION &info)
{
    HANDLE file = CreateFileW(
        path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
        nullptr, OPEN_EXISTING,
        FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return false;
    }
    BOOL ok = GetFileInformationByHandle(file, &info);
    CloseHandle(file);
    return ok != FALSE;
}

/*
 * Whether two paths name the same file: alike once made full, or, where
 * both can be opened, one file by volume and index (names that differ in
 * letter case, a hard link, a linked folder).  Paths that cannot be made
 * full are compared as given.
 */
bool
same_file(const WCHAR *a, const WCHAR *b)
{
    WideText full_a, full_b;
    if (full_path_of(a, full_a) && full_path_of(b, full_b)) {
        if (full_a.equals(full_b.c_str())) {
            return true;
        }
    } else if (wide_equal(a, b)) {
        return true;
    }

    BY_HANDLE_FILE_INFORMATION info_a, info_b;
    return file_identity(a, info_a) && file_identity(b, info_b) &&
           info_a.dwVolumeSerialNumber == info_b.dwVolumeSerialNumber &&
           info_a.nFileIndexHigh == info_b.nFileIndexHigh &&
           info_a.nFileIndexLow == info_b.nFileIndexLow;
}

/* Starts the replaced program again; its outcome does not matter. */
void
restart_target(const UpdatePlan &plan)
{
    WideText command_line;
    if (!command_line.append(L'"') ||
        !command_line.append(plan.target.c_str()) ||
        !command_line.append(L'"') ||
        (plan.autostart && !command_line.append(L" -autostart"))) {
        return;
    }

    WideText folder;
    bool has_folder = folder_of(plan.target, folder);

    STARTUPINFOW si;
    ZeroMemory(&si, sizeof(si));
    si.cb = sizeof(si);
    si.dwFlags = STARTF_USESHOWWINDOW;
    si.wShowWindow = SW_SHOWNORMAL;

    PROCESS_INFORMATION pi;
    ZeroMemory(&pi, sizeof(pi));

    if (CreateProcessW(plan.target.c_str(), command_line.data(), nullptr,
                       nullptr, FALSE, 0, nullptr,
                       has_folder ? folder.c_str() : nullptr, &si, &pi)) {
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
    }
}

/*
 * Moves the target aside, the staged file in, and drops the backup.  When
 * the old program could not be put back, keep_plan asks to keep the plan
 * so that a later run can restore it from the backup.
 */
int
apply_replace(const UpdatePlan &plan, bool &keep_plan)
{
    const WCHAR *target = plan.target.c_str();
    const WCHAR *backup = plan.backup.c_str();
    DWORD err;

    DWORD attrs = GetFileAttributesW(target);
    if (attrs == INVALID_FILE_ATTRIBUTES ||
        (attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        return updater_failed;
    }

    /*
     * A backup path that names the target or the staged file would have the
     * leftover deletion below remove the very file to keep.
     */
    if (same_file(backup, target) || same_file(backup, plan.new_.c_str())) {
        return updater_failed;
    }

    DeleteFileW(backup);

    if (!move_with_retry(target, backup, err)) {
        return updater_failed;
    }

    if (!move_with_retry(plan.new_.c_str(), target, err)) {
        if (!move_with_retry(backup, target, err)) {
            keep_plan = true;
        }
        return updater_failed;
    }

    if (!DeleteFileW(backup)) {
        MoveFileExW(backup, nullptr, MOVEFILE_DELAY_UNTIL_REBOOT);
    }

    restart_target(plan);
    return updater_done;
}

/* Deletes the target (at the next restart if it stays locked), then the
 * folder if that is empty now. */
int
apply_remove(const UpdatePlan &plan)
{
    const WCHAR *target = plan.target.c_str();
    ULONGLONG start = GetTickCount64();

    while (!DeleteFileW(target)) {
        if (!is_retried(GetLastError())) {
            break;
        }
        if (GetTickCount64() - start >= updater_retry_ms) {
            MoveFileExW(target, nullptr, MOVEFILE_DELAY_UNTIL_REBOOT);
            break;
        }
        Sleep(updater_retry_step_ms);
    }

    if (GetFileAttributesW(target) != INVALID_FILE_ATTRIBUTES) {
        return updater_failed;
    }

    RemoveDirectoryW(plan.dir.c_str());
    return updater_done;
}

} // namespace

bool
parse_updater_command_line(const WCHAR *command_line, WideText &path)
{
    int argc = 0;
    LPWSTR *argv = CommandLineToArgvW(command_line, &argc);
    if (argv == nullptr) {
        return false;
    }

    bool ok = argc > 1;
    path.clear();

    for (int i = 1; ok && i < argc; i += 2) {
        if (!wide_equal(argv[i], L"--apply-plan") || i + 1 >= argc ||
            !path.empty()) {
            ok = false;
            break;
        }
        ok = path.assign(argv[i + 1]);
    }

    LocalFree(argv);
    return ok && !path.empty();
}

bool
move_with_retry(const WCHAR *source, const WCHAR *destination,
                DWORD &last_error)
{
    ULONGLONG start = GetTickCount64();

    for (;;) {
        if (MoveFileExW(source, destination, MOVEFILE_REPLACE_EXISTING)) {
            return true;
        }
        last_error = GetLastError();
        if (!is_retried(last_error) ||
            GetTickCount64() - start >= updater_retry_ms) {
            return false;
        }
        Sleep(updater_retry_step_ms);
    }
}

int
run_updater(const WCHAR *command_line)
{
    WideText path;
    if (!parse_updater_command_line(command_line, path)) {
        return updater_bad_command_line;
    }

    PlanFile plan_file(static_cast<WideText &&>(path));
    UpdatePlan plan;
    const char *reason = nullptr;
    if (!plan_file.read(plan, reason)) {
        return updater_invalid_plan;
    }

    if (!wait_for_process(plan.pid)) {
        return updater_failed;
    }

    bool keep_plan = false;
    int rc = plan.op == PlanOp::replace ? apply_replace(plan, keep_plan)
                                        : apply_remove(plan);
    if (!keep_plan) {
        plan_file.remove();
    }
    return rc;
}
