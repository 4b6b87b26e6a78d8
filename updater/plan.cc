/* Reading, checking and writing update plan files. */

#include "plan.h"

#include <windows.h>
#include <aclapi.h>
#include <bcrypt.h>
#include <sddl.h>

#include <string.h>

namespace {

/* Full access for the local system account and the administrators only,
 * inherited by everything below a folder; the list ignores inheritance. */
const WCHAR protected_sddl[] = L"D:P(A;OICI;GA;;;SY)(A;OICI;GA;;;BA)";

// The values index both key_names and the PlanValue array, so a new key needs its name at the same
// position. key_count has to stay last, as it sizes both arrays.
enum PlanKey {
    key_format,
    key_op,
    key_target,
    key_new,
    key_backup,
    key_dir,
    key_pid,
    key_autostart,
    key_count
};

// In the order of PlanKey. The comparison is exact, so "Format" or " op" is an unknown key.
const char *const key_names[key_count] = {
    "format", "op", "target", "new", "backup", "dir", "pid", "autostart",
};

/* A value as found in the file: bytes, not NUL-terminated. */
struct PlanValue {
    // Points into the buffer that read holds on its stack, so a PlanValue must not outlive that
    // call.
    const char *data = nullptr;
    size_t len = 0;
    // Tells a missing key from one with an empty value: without autostart the flag is missing,
    // while "autostart=" has a flag that is neither 0 nor 1.
    bool seen = false;

    bool empty() const
    {
        return !seen || len == 0;
    }
    bool is(const char *s) const
    {
        // Testing seen first keeps memcmp away from a null pointer, and the equal length keeps it
        // inside the value. "1 " therefore does not match "1".
        return seen && len == strlen(s) && memcmp(data, s, len) == 0;
    }
};

// Returns the PlanKey of a name or -1. The key is not NUL-terminated, so the lengths are compared
// before the bytes.
int
find_key(const char *key, size_t len)
{
    for (int i = 0; i < key_count; i++) {
        if (strlen(key_names[i]) == len &&
            memcmp(key_names[i], key, len) == 0) {
            return i;
        }
    }
    return -1;
}

/*
 * A path value in UTF-16.  A NUL byte is refused with the invalid UTF-8
 * ones: the path would silently end there and name another file.
 */
bool
path_value(const PlanValue &v, WideText &out)
{
    // Callers have already refused an empty value, so data is set here and an empty result below
    // can only mean invalid UTF-8.
    if (memchr(v.data, 0, v.len) != nullptr) {
        return false;
    }
    out = utf8_to_wide(v.data, v.len);
    return !out.empty();
}

// The blanks of the C locale, written out so that the result does not depend on the current
// locale.
bool
is_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' ||
           c == '\r';
}

/*
 * An unsigned decimal number as the C library's 32-bit unsigned conversion
 * reads it: leading blanks and one sign are skipped, a minus sign negates
 * modulo 2^32, and a value beyond 32 bits becomes 0xFFFFFFFF.  Nothing may
 * follow the digits, and 0 is no process.
 */
bool
parse_pid(const PlanValue &v, uint32_t &pid)
{
    size_t i = 0;
    while (i < v.len && is_blank(v.data[i])) {
        i++;
    }
    bool negative = false;
    if (i < v.len && (v.data[i] == '+' || v.data[i] == '-')) {
        negative = v.data[i] == '-';
        i++;
    }

    // Marks where digits must start. If the scan below does not move past it, as for "+", " " or
    // "+-12", there was no number.
    size_t digits = i;
    uint64_t n = 0;
    for (; i < v.len && v.data[i] >= '0' && v.data[i] <= '9'; i++) {
        n = n * 10 + (uint64_t) (v.data[i] - '0');
        // Held just above the 32-bit range, so that any count of further digits cannot overflow 64
        // bits. Ten times this value is still above the range, so the overflow is never forgotten.
        if (n > 0xFFFFFFFFu) {
            n = 0x100000000u;
        }
    }
    // Refuses a value without digits or with something after them: "12ab" stops at 2 of 4 bytes.
    if (i == digits || i != v.len) {
        return false;
    }

    uint32_t value = (uint32_t) n;
    // Overflow is tested before the sign, so a value that is too large stays 0xFFFFFFFF and is not
    // negated to 1.
    if (n > 0xFFFFFFFFu) {
        value = 0xFFFFFFFFu;
    } else if (negative) {
        value = 0u - value;
    }
    // Also catches "000" and "-0". The caller's pid is set only after this, so a refusal leaves it
    // alone.
    if (value == 0) {
        return false;
    }
    pid = value;
    return true;
}

// These are the same two accounts that protected_sddl gives access to. If one place changes, the
// other must follow, or read would refuse the access list that write sets.
bool
is_trusted_sid(PSID sid)
{
    return IsWellKnownSid(sid, WinLocalSystemSid) ||
           IsWellKnownSid(sid, WinBuiltinAdministratorsSid);
}

/*
 * Whether only the system and the administrators can change the file: the
 * owner (who may always rewrite the access list) must be one of them, and
 * no entry of the list may give anyone else a right to write.
 */
bool
only_admins_can_write(HANDLE file)
{
    // Both owner and dacl point into the descriptor returned in sd, so they may be used only until
    // it is freed.
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;

    if (GetSecurityInfo(file, SE_FILE_OBJECT,
                        OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                        &owner, nullptr, &dacl, nullptr,
                        &sd) != ERROR_SUCCESS) {
        return false;
    }

    /* No list at all grants everyone everything. */
    bool ok = owner != nullptr && is_trusted_sid(owner) && dacl != nullptr;

    // Filled only if the checks above passed; the loop tests ok before it reads AceCount.
    ACL_SIZE_INFORMATION info;
    if (ok &&
        !GetAclInformation(dacl, &info, sizeof(info), AclSizeInformation)) {
        ok = false;
    }

    // One of these bits is enough to fail the check. WRITE_DAC and WRITE_OWNER count because their
    // holder could grant itself the rest.
    const DWORD write_rights = GENERIC_ALL | GENERIC_WRITE | MAXIMUM_ALLOWED |
                               FILE_WRITE_DATA | FILE_APPEND_DATA | WRITE_DAC |
                               WRITE_OWNER;

    for (DWORD i = 0; ok && i < info.AceCount; i++) {
        void *ace;
        if (!GetAce(dacl, i, &ace)) {
            ok = false;
            break;
        }
        auto *header = static_cast<ACE_HEADER *>(ace);
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE ||
            (header->AceFlags & INHERIT_ONLY_ACE) != 0) {
            continue;
        }
        // The SID has a variable length and lies at the end of the entry, starting in the SidStart
        // field, so the address of that field is the SID.
        auto *allowed = static_cast<ACCESS_ALLOWED_ACE *>(ace);
        if ((allowed->Mask & write_rights) != 0 &&
            !is_trusted_sid((PSID) &allowed->SidStart)) {
            ok = false;
        }
    }

    // Has to come after the loop, which walks a list stored inside this block.
    LocalFree(sd);
    return ok;
}

/* The text of a file of 1 to plan_max_size bytes, or a reason. */
const char *
read_plan_text(const WideText &path, char *buf, DWORD &size)
{
    // The attributes are those of the link itself, not of what it leads to. The reparse test
    // precedes the directory test because a link to a folder can carry both flags.
    DWORD attrs = GetFileAttributesW(path.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) {
        return "the plan file does not exist";
    }
    if (attrs & FILE_ATTRIBUTE_REPARSE_POINT) {
        return "the plan file is a reparse point";
    }
    if (attrs & FILE_ATTRIBUTE_DIRECTORY) {
        return "the plan file is a directory";
    }

    // Sharing only for reading keeps others from opening the file for writing while it is checked
    // and read. The access list, the size and the contents all come from this one handle.
    HANDLE file =
        CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return "the plan file could not be opened";
    }

    /* A plan that others could have written may name any file. */
    if (!only_admins_can_write(file)) {
        CloseHandle(file);
        return "the plan file is writable by others than administrators";
    }

    LARGE_INTEGER file_size;
    // The upper limit keeps the read within the caller's buffer of plan_max_size bytes and lets
    // the size fit a DWORD.
    if (!GetFileSizeEx(file, &file_size) || file_size.QuadPart < 1 ||
        file_size.QuadPart > (LONGLONG) plan_max_size) {
        CloseHandle(file);
        return "the plan file has an implausible size";
    }

    DWORD got = 0;
    size = (DWORD) file_size.QuadPart;
    BOOL ok = ReadFile(file, buf, size, &got, nullptr);
    CloseHandle(file);
    // A short read is refused, since the end of buf would hold bytes that were never set.
    if (!ok || got != size) {
        return "the plan file could not be read";
    }
    return nullptr;
}

/* Splits the text into the values of the known keys, or gives a reason. */
const char *
split_plan_lines(const char *text, size_t size, PlanValue *values)
{
    const char *end = text + size;

    // The position moves on before a line is examined, so an empty line can be skipped without the
    // loop standing still. The last line needs no line feed.
    for (const char *p = text; p < end;) {
        const char *lf = static_cast<const char *>(memchr(p, '\n', end - p));
        const char *line_end = lf != nullptr ? lf : end;
        const char *line = p;
        size_t len = (size_t) (line_end - line);
        p = lf != nullptr ? lf + 1 : end;

        // Removes a single carriage return, which accepts both kinds of line ending. Any further
        // one stays part of the line.
        if (len > 0 && line[len - 1] == '\r') {
            len--;
        }
        if (len == 0) {
            continue;
        }

        const char *eq = static_cast<const char *>(memchr(line, '=', len));
        // The first "=" ends the key and later ones belong to the value. A line such as "=x" has
        // an empty key and is refused here.
        if (eq == nullptr || eq == line) {
            return "a plan line is not key=value";
        }

        int key = find_key(line, (size_t) (eq - line));
        if (key < 0) {
            return "the plan contains an unknown key";
        }
        // Neither the first nor the last value wins: a repeat refuses the plan, even with the same
        // value.
        if (values[key].seen) {
            return "the plan repeats a key";
        }
        values[key].seen = true;
        values[key].data = eq + 1;
        // What is left after the key and its "=": for "pid=4242" that is 8 - 4 = 4. The result may
        // be 0, which check_plan judges for each key.
        values[key].len = len - (size_t) (eq + 1 - line);
    }
    return nullptr;
}

// Checks in a fixed order that decides which reason is given, whatever the order of the lines.
// Fields are stored along the way, so a refused plan may be half filled until read clears it.
const char *
check_plan(const PlanValue *v, UpdatePlan &plan)
{
    if (!v[key_format].is("1")) {
        return "the plan format is missing or unsupported";
    }

    // An empty op counts as present and falls through to the unrecognized case.
    if (!v[key_op].seen) {
        return "the plan has no op";
    }
    if (v[key_op].is("replace")) {
        plan.op = PlanOp::replace;
    } else if (v[key_op].is("remove")) {
        plan.op = PlanOp::remove;
    } else {
        return "the plan op is not recognized";
    }

    if (v[key_target].empty()) {
        return "the plan has no target";
    }
    if (!path_value(v[key_target], plan.target)) {
        return "the plan target is not valid UTF-8";
    }

    // Only the keys of the chosen op are examined. A new line in a remove plan is ignored, even
    // with an empty or invalid value.
    if (plan.op == PlanOp::replace) {
        if (v[key_new].empty() || v[key_backup].empty()) {
            return "the plan is missing the staged or backup path";
        }
        if (!path_value(v[key_new], plan.new_) ||
            !path_value(v[key_backup], plan.backup)) {
            return "a plan path is not valid UTF-8";
        }
    } else {
        if (v[key_dir].empty()) {
            return "the remove plan has no directory";
        }
        if (!path_value(v[key_dir], plan.dir)) {
            return "the plan directory is not valid UTF-8";
        }
    }

    if (v[key_pid].empty()) {
        return "the plan has no parent pid";
    }
    if (!parse_pid(v[key_pid], plan.pid)) {
        return "the plan parent pid is not a number";
    }

    if (!v[key_autostart].seen) {
        return "the plan has no autostart flag";
    }
    if (v[key_autostart].is("1")) {
        plan.autostart = true;
    } else if (v[key_autostart].is("0")) {
        plan.autostart = false;
    } else {
        return "the plan autostart flag is neither 0 nor 1";
    }
    return nullptr;
}

/* A descriptor for protected_sddl, to be freed with LocalFree. */
PSECURITY_DESCRIPTOR
protected_descriptor()
{
    PSECURITY_DESCRIPTOR sd = nullptr;
    // Callers must give up on nullptr, because creating a file or folder without a descriptor
    // would apply the default access list.
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(
            protected_sddl, SDDL_REVISION_1, &sd, nullptr)) {
        return nullptr;
    }
    return sd;
}

/* Used only when the system generator fails. */
void
fallback_random(unsigned char *buf, size_t n)
{
    LARGE_INTEGER counter;
    counter.QuadPart = 0;
    QueryPerformanceCounter(&counter);

    // The process id goes into the upper half, so two processes that start at the same moment
    // begin from different states.
    uint64_t state = (uint64_t) counter.QuadPart ^ GetTickCount64() ^
                     ((uint64_t) GetCurrentProcessId() << 32);

    // Each round mixes the 64-bit state by three shifts and takes one byte out of the middle of
    // the product.
    for (size_t i = 0; i < n; i++) {
        state ^= state >> 12;
        state ^= state << 25;
        state ^= state >> 27;
        buf[i] = (unsigned char) ((state * 0x2545F4914F6CDD1DULL) >> 24);
    }
}

} // namespace

// Returns to the state that read guarantees after a refusal. A pid of 0 marks it as unset, since
// parse_pid does not accept 0.
void
UpdatePlan::clear()
{
    op = PlanOp::replace;
    target.clear();
    new_.clear();
    backup.clear();
    dir.clear();
    pid = 0;
    autostart = false;
}

// Runs three stages, each entered only if the one before gave no reason: fetch the text, split it
// into values, check and convert them. On success reason is nullptr; on failure it is a string
// literal that need not be freed.
bool
PlanFile::read(UpdatePlan &plan, const char *&reason) const
{
    plan.clear();

    // The values found by the split point into this buffer. Paths are converted to UTF-16 before
    // the function returns, so the plan keeps no pointer to it.
    char buf[plan_max_size];
    DWORD size = 0;
    reason = read_plan_text(path_, buf, size);
    if (reason != nullptr) {
        return false;
    }

    PlanValue values[key_count];
    reason = split_plan_lines(buf, size, values);
    if (reason == nullptr) {
        reason = check_plan(values, plan);
    }
    if (reason != nullptr) {
        // Removes what check_plan stored before it met the fault.
        plan.clear();
        return false;
    }
    return true;
}

void
PlanFile::remove() const
{
    if (!path_.empty()) {
        DeleteFileW(path_.c_str());
    }
}

// Builds the complete text in memory first, so a bad value or an excessive length is found before
// any file exists.
bool
PlanFile::write(const UpdatePlan &plan) const
{
    if (path_.empty()) {
        return false;
    }

    std::string text;
    text.append("format=1\r\n");
    text.append(plan.op == PlanOp::replace ? "op=replace\r\n"
                                           : "op=remove\r\n");
    if (!append_plan_line(text, "target", plan.target)) {
        return false;
    }
    // Writes the paths of the plan's own op only; those of the other op are dropped without an
    // error.
    if (plan.op == PlanOp::remove) {
        if (!append_plan_line(text, "dir", plan.dir)) {
            return false;
        }
    } else if (!append_plan_line(text, "new", plan.new_) ||
               !append_plan_line(text, "backup", plan.backup)) {
        return false;
    }

    // Digits are filled in from the end, the lowest first. A 32-bit number has at most 10 digits,
    // which fit with the terminator, and the loop body runs once even for 0.
    char number[16];
    char *p = number + sizeof(number);
    *--p = 0;
    uint32_t pid = plan.pid;
    do {
        *--p = (char) ('0' + pid % 10);
        pid /= 10;
    } while (pid != 0);
    text.append("pid=");
    text.append(p);
    text.append("\r\n");
    text.append(plan.autostart ? "autostart=1\r\n" : "autostart=0\r\n");

    // The limit read applies, so a plan is not written that would be refused for its size.
    if (text.size() > plan_max_size) {
        return false;
    }

    PSECURITY_DESCRIPTOR sd = protected_descriptor();
    if (sd == nullptr) {
        return false;
    }
    SECURITY_ATTRIBUTES sa;
    sa.nLength = sizeof(sa);
    sa.lpSecurityDescriptor = sd;
    sa.bInheritHandle = FALSE;

    // CREATE_NEW fails if the name exists, so an existing file is neither overwritten nor kept
    // with its own access list. The descriptor applies from creation, and no sharing keeps others
    // out until the handle is closed.
    HANDLE file = CreateFileW(path_.c_str(), GENERIC_WRITE, 0, &sa, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    LocalFree(sd);
    if (file == INVALID_HANDLE_VALUE) {
        return false;
    }

    DWORD written = 0;
    if (!WriteFile(file, text.data(), (DWORD) text.size(), &written, nullptr) ||
        written != text.size()) {
        // The handle is closed first because it shares no delete access; with it open, the
        // incomplete file could not be deleted.
        CloseHandle(file);
        DeleteFileW(path_.c_str());
        return false;
    }

    FlushFileBuffers(file);
    CloseHandle(file);
    return true;
}

// Adds one "key=value" line or leaves text as it was, so a caller can stop at the first false.
bool
append_plan_line(std::string &text, const char *key, const WideText &value)
{
    if (value.empty()) {
        return false;
    }
    for (size_t i = 0; i < value.size(); i++) {
        // A line break would let the rest of a path pass as another key when the plan is read, and
        // path_value refuses a NUL.
        if (value[i] == 0 || value[i] == L'\n' || value[i] == L'\r') {
            return false;
        }
    }

    // Measures the length. The flag makes an unpaired surrogate fail; without it a replacement
    // character would be written and the path would name another file.
    int n =
        WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, value.c_str(),
                            (int) value.size(), nullptr, 0, nullptr, nullptr);
    if (n <= 0) {
        return false;
    }

    size_t start = text.size();
    text.append(key);
    text.push_back('=');
    size_t at = text.size();
    text.resize(at + (size_t) n);
    if (WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, value.c_str(),
                            (int) value.size(), &text[at], n, nullptr,
                            nullptr) != n) {
        text.resize(start);
        return false;
    }
    text.append("\r\n");
    return true;
}

// An empty result stands for both empty input and failure, so a caller that must tell them apart
// checks the length beforehand, as path_value relies on.
WideText
utf8_to_wide(const char *s, size_t n)
{
    WideText out;
    // The conversion takes its length as an int, and a length of 0 is an error there.
    if (n == 0 || n > 0x7fffffff) {
        return out;
    }

    int units = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s, (int) n,
                                    nullptr, 0);
    if (units <= 0) {
        return out;
    }

    WideText text;
    if (!text.resize((size_t) units) ||
        MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s, (int) n,
                            text.data(), units) != units) {
        return out;
    }
    return text;
}

WideText
make_plan_file_name()
{
    unsigned char bytes[16];
    // A name is needed even if the system generator fails, so the bytes then come from
    // fallback_random.
    if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, bytes, sizeof(bytes),
                                        BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
        fallback_random(bytes, sizeof(bytes));
    }

    static const char hex[] = "0123456789abcdef";
    // Holds 5 + 32 + 4 = 41 characters and the terminator.
    char name[42];
    memcpy(name, "plan-", 5);
    for (size_t i = 0; i < sizeof(bytes); i++) {
        // The high half of the byte comes first: 0xa7 gives "a" and then "7".
        name[5 + 2 * i] = hex[bytes[i] >> 4];
        name[5 + 2 * i + 1] = hex[bytes[i] & 0xf];
    }
    // Copies five bytes, the last being the NUL that ends the name.
    memcpy(name + 37, ".tmp", 5);

    WideText out;
    out.append_ascii(name);
    return out;
}

// Returns the folder's path without a trailing backslash, or an empty text on failure, which
// callers have to check for.
WideText
prepare_data_folder()
{
    WideText none;
    WCHAR base[MAX_PATH + 1];

    DWORD n = GetEnvironmentVariableW(L"ProgramData", base, MAX_PATH + 1);
    // 0 means unset or empty. If the value does not fit, the call returns the size it needs, which
    // is above MAX_PATH, and base holds nothing usable.
    if (n == 0 || n > MAX_PATH) {
        return none;
    }

    WideText path;
    // The last character may be looked at because n is at least 1 here.
    if (!path.assign(base, n) ||
        (base[n - 1] != L'\\' && !path.append(L'\\')) ||
        !path.append(L"Veskwarden")) {
        return none;
    }

    PSECURITY_DESCRIPTOR sd = protected_descriptor();
    if (sd == nullptr) {
        return none;
    }
    SECURITY_ATTRIBUTES sa;
    sa.nLength = sizeof(sa);
    sa.lpSecurityDescriptor = sd;
    sa.bInheritHandle = FALSE;

    // An existing folder is no failure, but the descriptor is applied only to one created here,
    // which is why the list is set again below.
    if (!CreateDirectoryW(path.c_str(), &sa) &&
        GetLastError() != ERROR_ALREADY_EXISTS) {
        LocalFree(sd);
        return none;
    }

    // Looks at what really has the name before its access list is changed. A plain file or a link
    // is refused, so the list is not set through a link on some other folder.
    DWORD attrs = GetFileAttributesW(path.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES ||
        (attrs & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
        (attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        LocalFree(sd);
        return none;
    }

    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL dacl = nullptr;
    if (GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted) && present) {
        // Replaces the list of a folder that already existed, and the protected flag stops entries
        // from being inherited from the parent. The list lies inside sd, so sd is freed only
        // afterwards.
        SetNamedSecurityInfoW(const_cast<WCHAR *>(path.c_str()), SE_FILE_OBJECT,
                              DACL_SECURITY_INFORMATION |
                                  PROTECTED_DACL_SECURITY_INFORMATION,
                              nullptr, nullptr, dacl, nullptr);
    }
    LocalFree(sd);
    return path;
}
