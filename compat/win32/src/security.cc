/*
 * Security descriptors: SDDL, SIDs, access lists, and their translation to
 * and from a file's owner, group and mode bits.
 */

#include "errmap.h"
#include "fileobj.h"
#include "security_mode.h"
#include "utf.h"
#include "compat_win32/errors.h"
#include "compat_win32/heap.h"
#include "compat_win32/security.h"

#include <errno.h>
#include <limits.h>
#include <new>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Turns SDDL text, SIDs and access lists into the binary Windows layouts, and maps them to Unix
// owners and permission bits. Text runs through parse_sddl into an sd_build_s, which sd_build lays
// out as one self-relative block; describe_stat fills the same builder from a file's stat result.
// In the other direction sd_parts reduces either descriptor form to plain pointers, and dacl_mode
// folds an access list into a mode for file creation and chmod. The known_sids table links SDDL
// names, type numbers and binary SIDs for both directions. Apart from the last-error code the
// calls share no mutable state, but the mapping depends on the process's effective user and group.
constexpr size_t sid_header = 8; /* revision, count, authority */
constexpr size_t acl_header = sizeof(ACL);
constexpr size_t ace_header = 8; /* ACE_HEADER + Mask */
constexpr size_t sd_header = sizeof(SECURITY_DESCRIPTOR_RELATIVE);

// The builder and the readers step through raw bytes with the constants above, so a header whose
// structs had other sizes or padding would corrupt each descriptor. These checks stop the build
// instead.
static_assert(sizeof(ACL) == 8, "ACL layout");
static_assert(sizeof(ACE_HEADER) == 4, "ACE_HEADER layout");
static_assert(sizeof(SECURITY_DESCRIPTOR_RELATIVE) == 20, "SD layout");
// ACCESS_ALLOWED_ACE ends in a DWORD that merely marks where the SID begins, so its sizeof is too
// large for a header size; the offset of that field is the right measure.
static_assert(offsetof(ACCESS_ALLOWED_ACE, SidStart) == ace_header,
              "ACE layout");

/* Authorities: world 1, creator 3, NT 5, Unix users and groups 22. */
struct known_sid_s {
    const char *sddl; /* two-letter SDDL name or nullptr */
    // The -1 row has no type number here and is reached through its SDDL name.
    int type;         /* WELL_KNOWN_SID_TYPE or -1 */
    BYTE authority;
    // Number of entries of sub that belong to the SID; the rest is padding and is not compared or
    // copied.
    BYTE count;
    DWORD sub[2];
};

// Several callers dereference the result of a lookup without a null test, for "OW", local system,
// administrators and world. Removing one of those rows would make who_of, owner_sid or
// describe_stat crash.
const known_sid_s known_sids[] = {
    {nullptr, WinNullSid, 0, 1, {0, 0}},
    {"WD", WinWorldSid, 1, 1, {0, 0}},
    {nullptr, WinLocalSid, 2, 1, {0, 0}},
    {"CO", WinCreatorOwnerSid, 3, 1, {0, 0}},
    {"CG", WinCreatorGroupSid, 3, 1, {1, 0}},
    {"OW", -1, 3, 1, {4, 0}},
    {"AU", WinAuthenticatedUserSid, 5, 1, {11, 0}},
    {"SY", WinLocalSystemSid, 5, 1, {18, 0}},
    {"LS", WinLocalServiceSid, 5, 1, {19, 0}},
    {"NS", WinNetworkServiceSid, 5, 1, {20, 0}},
    {"BA", WinBuiltinAdministratorsSid, 5, 2, {32, 544}},
    {"BU", WinBuiltinUsersSid, 5, 2, {32, 545}},
};

/* A SID of at most two sub-authorities, enough for everything we make. */
struct small_sid_s {
    BYTE revision;
    BYTE count;
    BYTE authority[6];
    DWORD sub[SID_MAX_SUB_AUTHORITIES];
};

// The length comes from the count byte at offset 1: administrators, with two sub-authorities, take
// 8 + 4 * 2 = 16 bytes. The count is not range-checked, so a SID from outside needs IsValidSid or
// a bounds check first.
size_t
sid_size(const void *sid)
{
    return sid_header + 4 * (size_t) static_cast<const BYTE *>(sid)[1];
}

uint64_t
sid_authority(const void *sid)
{
    // The authority is six bytes, most significant first, unlike the sub-authorities, which are in
    // host order. NT authority 5 is stored as 0 0 0 0 0 5.
    const BYTE *a = static_cast<const BYTE *>(sid) + 2;
    uint64_t v = 0;
    for (int i = 0; i < 6; i++) {
        v = (v << 8) | a[i];
    }
    return v;
}

DWORD
sid_sub(const void *sid, size_t i)
{
    DWORD v;
    // Copied rather than read through a DWORD pointer, because the SID may sit at an unaligned
    // address. The caller makes sure that i is below the SID's count.
    memcpy(&v, static_cast<const BYTE *>(sid) + sid_header + 4 * i, 4);
    return v;
}

// The count must not exceed SID_MAX_SUB_AUTHORITIES, the size of the sub array; parse_sid checks
// this while reading and the other callers pass one or two.
void
make_sid(small_sid_s *sid, uint64_t authority, BYTE count, const DWORD *sub)
{
    sid->revision = SID_REVISION;
    sid->count = count;
    // Filled from the last byte backwards, which yields the big-endian order that sid_authority
    // reads.
    for (int i = 5; i >= 0; i--) {
        sid->authority[i] = (BYTE) (authority & 0xff);
        authority >>= 8;
    }
    for (BYTE i = 0; i < count; i++) {
        sid->sub[i] = sub[i];
    }
}

void
make_known_sid(small_sid_s *sid, const known_sid_s &k)
{
    make_sid(sid, k.authority, k.count, k.sub);
}

// Compares revision, count and authority before the sub-authorities, so sid_sub is not asked for
// an entry the SID does not have.
bool
sid_is(const void *sid, const known_sid_s &k)
{
    const BYTE *b = static_cast<const BYTE *>(sid);
    if (b[0] != SID_REVISION || b[1] != k.count ||
        sid_authority(sid) != k.authority) {
        return false;
    }
    for (BYTE i = 0; i < k.count; i++) {
        if (sid_sub(sid, i) != k.sub[i]) {
            return false;
        }
    }
    return true;
}

// Looks at exactly two characters and needs no terminator, so it can match in the middle of a
// longer string. The caller must guarantee that two characters are there.
const known_sid_s *
known_by_sddl(const char *name)
{
    for (const auto &k : known_sids) {
        if (k.sddl != nullptr && strncmp(k.sddl, name, 2) == 0) {
            return &k;
        }
    }
    return nullptr;
}

// Returns nullptr for a type that the table lacks; sid_is_type then answers false, and
// CreateWellKnownSid reports an invalid parameter.
const known_sid_s *
known_by_type(int type)
{
    for (const auto &k : known_sids) {
        if (k.type == type) {
            return &k;
        }
    }
    return nullptr;
}

bool
sid_is_type(const void *sid, int type)
{
    const known_sid_s *k = known_by_type(type);
    return k != nullptr && sid_is(sid, *k);
}

/* Unix users and groups, as S-1-22-1-uid and S-1-22-2-gid. */
bool
sid_is_unix(const void *sid, DWORD kind, DWORD id)
{
    // The count is tested first because both sub-authorities are read afterwards. Kind is 1 for a
    // user and 2 for a group.
    return static_cast<const BYTE *>(sid)[1] == 2 && sid_authority(sid) == 22 &&
           sid_sub(sid, 0) == kind && sid_sub(sid, 1) == id;
}

/* --- descriptors in both forms ----------------------------------------- */

struct sd_parts_s {
    WORD control;
    const void *owner;
    const void *group;
    const ACL *dacl;
};

bool
sd_parts(const void *sd, sd_parts_s *parts)
{
    if (sd == nullptr) {
        return false;
    }
    // Revision and Control lie at the same offsets in both forms, so they can be read through the
    // relative type before the form is known.
    auto *rel = static_cast<const SECURITY_DESCRIPTOR_RELATIVE *>(sd);
    if (rel->Revision != SECURITY_DESCRIPTOR_REVISION) {
        return false;
    }
    parts->control = rel->Control;
    // The self-relative form stores byte offsets from its start, with 0 for an absent part; the
    // absolute form stores pointers. The offsets are not checked against a length, as the
    // descriptor carries none, so the caller must pass a whole descriptor.
    if (rel->Control & SE_SELF_RELATIVE) {
        const BYTE *base = static_cast<const BYTE *>(sd);
        parts->owner = rel->Owner != 0 ? base + rel->Owner : nullptr;
        parts->group = rel->Group != 0 ? base + rel->Group : nullptr;
        parts->dacl = rel->Dacl != 0
                          ? reinterpret_cast<const ACL *>(base + rel->Dacl)
                          : nullptr;
    } else {
        auto *abs = static_cast<const SECURITY_DESCRIPTOR *>(sd);
        parts->owner = abs->Owner;
        parts->group = abs->Group;
        parts->dacl = abs->Dacl;
    }
    // Without the present flag the Dacl field has no meaning, so whatever it holds is hidden from
    // the callers.
    if (!(parts->control & SE_DACL_PRESENT)) {
        parts->dacl = nullptr;
    }
    return true;
}

/* Entry i of a list, or nullptr. */
const ACE_HEADER *
acl_entry(const ACL *acl, DWORD index)
{
    const BYTE *p = reinterpret_cast<const BYTE *>(acl) + acl_header;
    const BYTE *end = reinterpret_cast<const BYTE *>(acl) + acl->AclSize;
    for (DWORD i = 0;; i++) {
        if (p + sizeof(ACE_HEADER) > end) {
            return nullptr;
        }
        auto *ace = reinterpret_cast<const ACE_HEADER *>(p);
        // A size below the header could be zero and would keep the walk on the same spot, and a
        // size past the end would lead the caller outside the list. Either one ends the lookup
        // with nullptr.
        if (ace->AceSize < sizeof(ACE_HEADER) || p + ace->AceSize > end) {
            return nullptr;
        }
        if (i == index) {
            return ace;
        }
        p += ace->AceSize;
    }
}

/* Bytes used by the entries of a list. */
size_t
acl_used(const ACL *acl)
{
    // Starts with the list's own header, so an empty list uses 8 bytes. A damaged entry ends the
    // count, leaving the sum of the entries before it; the result is also the offset at which
    // AddAccessAllowedAceEx appends.
    size_t used = acl_header;
    for (WORD i = 0; i < acl->AceCount; i++) {
        const ACE_HEADER *ace = acl_entry(acl, i);
        if (ace == nullptr) {
            break;
        }
        used += ace->AceSize;
    }
    return used;
}

/* --- building a self-relative descriptor -------------------------------- */

struct ace_s {
    BYTE type;
    BYTE flags;
    DWORD mask;
    small_sid_s sid;
};

// Bounds the list well below the 16-bit AclSize: with 15 sub-authorities an entry takes 8 + 68 =
// 76 bytes, so 32 entries and the header need 2440.
constexpr int max_aces = 32;

// Collects the parts before their sizes are known, so that sd_build can allocate once. The owner
// and group are uninitialized until their has_ flag is set, and the first naces entries of aces
// are valid.
struct sd_build_s {
    WORD control = SE_SELF_RELATIVE;
    bool has_owner = false;
    bool has_group = false;
    bool dacl_present = false;
    // Separates a null list, which allows everything, from a present list without entries, which
    // allows nothing.
    bool dacl_null = false;
    small_sid_s owner;
    small_sid_s group;
    int naces = 0;
    ace_s aces[max_aces];
};

/* A LocalAlloc'ed self-relative descriptor. */
void *
sd_build(const sd_build_s &b, size_t *size_out)
{
    size_t size = sd_header;
    size_t owner_at = 0, group_at = 0, dacl_at = 0;

    if (b.has_owner) {
        owner_at = size;
        size += sid_size(&b.owner);
    }
    if (b.has_group) {
        group_at = size;
        size += sid_size(&b.group);
    }
    size_t dacl_size = acl_header;
    // For a null list dacl_at stays 0 while SE_DACL_PRESENT is still set below. That pair is how a
    // reader recognizes a null list.
    if (b.dacl_present && !b.dacl_null) {
        for (int i = 0; i < b.naces; i++) {
            dacl_size += ace_header + sid_size(&b.aces[i].sid);
        }
        dacl_at = size;
        size += dacl_size;
    }
    // AclSize is a 16-bit field, so a longer list could not be recorded without truncation.
    if (dacl_size > 0xffff) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }

    // LPTR returns zeroed memory, which the code below relies on: offsets that are not written
    // stay 0 and read as absent parts.
    auto *mem = static_cast<BYTE *>(LocalAlloc(LPTR, size));
    if (mem == nullptr) {
        return nullptr;
    }

    auto *rel = reinterpret_cast<SECURITY_DESCRIPTOR_RELATIVE *>(mem);
    rel->Revision = SECURITY_DESCRIPTOR_REVISION;
    rel->Control = b.control;
    if (b.dacl_present) {
        rel->Control |= SE_DACL_PRESENT;
    }
    if (b.has_owner) {
        rel->Owner = (DWORD) owner_at;
        memcpy(mem + owner_at, &b.owner, sid_size(&b.owner));
    }
    if (b.has_group) {
        rel->Group = (DWORD) group_at;
        memcpy(mem + group_at, &b.group, sid_size(&b.group));
    }
    if (dacl_at != 0) {
        rel->Dacl = (DWORD) dacl_at;
        auto *acl = reinterpret_cast<ACL *>(mem + dacl_at);
        acl->AclRevision = ACL_REVISION;
        acl->AclSize = (WORD) dacl_size;
        acl->AceCount = (WORD) b.naces;
        BYTE *p = mem + dacl_at + acl_header;
        for (int i = 0; i < b.naces; i++) {
            const ace_s &a = b.aces[i];
            // The header is put together in a local and copied byte by byte, so the entry is
            // written without access through a cast pointer. The mask follows at offset 4 and the
            // SID at 8.
            ACE_HEADER h;
            h.AceType = a.type;
            h.AceFlags = a.flags;
            h.AceSize = (WORD) (ace_header + sid_size(&a.sid));
            memcpy(p, &h, sizeof(h));
            memcpy(p + 4, &a.mask, 4);
            memcpy(p + ace_header, &a.sid, sid_size(&a.sid));
            p += h.AceSize;
        }
    }

    if (size_out != nullptr) {
        *size_out = size;
    }
    return mem;
}

// Returns false when the list is full and leaves the builder unchanged; for SDDL text this makes
// the whole conversion fail. Entries keep the order in which they were added.
bool
add_ace(sd_build_s &b, BYTE type, BYTE flags, DWORD mask,
        const small_sid_s &sid)
{
    if (b.naces == max_aces) {
        return false;
    }
    ace_s &a = b.aces[b.naces++];
    a.type = type;
    a.flags = flags;
    a.mask = mask;
    a.sid = sid;
    return true;
}

/* --- SDDL ----------------------------------------------------------------- */

struct sddl_right_s {
    const char *name;
    DWORD mask;
};

// Names are scoped by field: "WD" here is a right, while in the SID field it means world, and "FA"
// is also an audit flag in the next table. The letters must stay in pairs, as parse_ace advances
// two characters per match.
const sddl_right_s sddl_rights[] = {
    {"GA", GENERIC_ALL},
    {"GR", GENERIC_READ},
    {"GW", GENERIC_WRITE},
    {"GX", GENERIC_EXECUTE},
    {"RC", READ_CONTROL},
    {"SD", DELETE},
    {"WD", WRITE_DAC},
    {"WO", WRITE_OWNER},
    {"FA", FILE_ALL_ACCESS},
    {"FR", FILE_GENERIC_READ},
    {"FW", FILE_GENERIC_WRITE},
    {"FX", FILE_GENERIC_EXECUTE},
    {"KA", 0xF003F},
    {"KR", 0x20019},
    {"KW", 0x20006},
    {"KX", 0x20019},
    {"CC", 0x1},
    {"DC", 0x2},
    {"LC", 0x4},
    {"SW", 0x8},
    {"RP", 0x10},
    {"WP", 0x20},
    {"DT", 0x40},
    {"LO", 0x80},
    {"CR", 0x100},
};

struct sddl_flag_s {
    const char *name;
    BYTE flag;
};

const sddl_flag_s sddl_ace_flags[] = {
    {"CI", CONTAINER_INHERIT_ACE},
    {"OI", OBJECT_INHERIT_ACE},
    {"NP", NO_PROPAGATE_INHERIT_ACE},
    {"IO", INHERIT_ONLY_ACE},
    {"ID", INHERITED_ACE},
    {"SA", SUCCESSFUL_ACCESS_ACE_FLAG},
    {"FA", FAILED_ACCESS_ACE_FLAG},
};

// A cursor over text that need not end in a terminator. The parsing functions advance p past what
// they accept, and a field is a second reader over part of the same string.
struct sddl_reader_s {
    const char *p;
    const char *end;
};

// Reads decimal, or hexadecimal after "0x", and stops at the first character that is not a digit,
// so the caller checks what follows. It fails without storing a value when the number exceeds max.
bool
parse_number(sddl_reader_s &r, uint64_t max, uint64_t *out)
{
    uint64_t v = 0;
    const char *start = r.p;
    // Needs a character after the "0x". A bare "0x" is therefore read as decimal 0 and leaves the
    // "x" behind for the caller to reject.
    bool hex =
        r.end - r.p > 2 && r.p[0] == '0' && (r.p[1] == 'x' || r.p[1] == 'X');
    if (hex) {
        r.p += 2;
        start = r.p;
    }
    while (r.p < r.end) {
        char c = *r.p;
        unsigned d;
        if (c >= '0' && c <= '9') {
            d = (unsigned) (c - '0');
        } else if (hex && c >= 'a' && c <= 'f') {
            d = (unsigned) (c - 'a' + 10);
        } else if (hex && c >= 'A' && c <= 'F') {
            d = (unsigned) (c - 'A' + 10);
        } else {
            break;
        }
        v = v * (hex ? 16 : 10) + d;
        // Tested after each digit, so v stays close to max; the largest max in use is 48 bits
        // wide, which keeps the multiplication by 16 within 64 bits.
        if (v > max) {
            return false;
        }
        r.p++;
    }
    *out = v;
    // At least one digit is required. After a hex prefix start was moved, so the prefix itself
    // does not count as one.
    return r.p > start;
}

/* "S-1-5-32-544" or a two-letter name. */
bool
parse_sid(sddl_reader_s &r, small_sid_s *sid)
{
    // The dash tells a numeric SID from a two-letter name that begins with S, such as "SY".
    if (r.end - r.p >= 2 && r.p[0] == 'S' && r.p[1] == '-') {
        r.p += 2;
        uint64_t rev, auth, sub;
        if (!parse_number(r, 255, &rev) || rev != SID_REVISION ||
            r.p == r.end || *r.p != '-') {
            return false;
        }
        r.p++;
        // The limit is the largest value that fits the six authority bytes.
        if (!parse_number(r, 0xffffffffffffULL, &auth)) {
            return false;
        }
        DWORD subs[SID_MAX_SUB_AUTHORITIES];
        BYTE count = 0;
        while (r.p < r.end && *r.p == '-') {
            r.p++;
            // The count is tested before the number is stored, so subs cannot overflow; one
            // sub-authority too many makes the SID invalid.
            if (count == SID_MAX_SUB_AUTHORITIES ||
                !parse_number(r, 0xffffffffu, &sub)) {
                return false;
            }
            subs[count++] = (DWORD) sub;
        }
        // A SID such as "S-1-5" without sub-authorities is refused, although IsValidSid accepts a
        // binary SID with a count of zero.
        if (count == 0) {
            return false;
        }
        make_sid(sid, auth, count, subs);
        return true;
    }

    if (r.end - r.p < 2) {
        return false;
    }
    // Two characters are known to be present here, which known_by_sddl requires. What follows is
    // left alone, so "BAG:" yields administrators and the reader stands at the "G".
    const known_sid_s *k = known_by_sddl(r.p);
    if (k == nullptr) {
        return false;
    }
    make_known_sid(sid, *k);
    r.p += 2;
    return true;
}

/* The text up to the next ';' (not consumed). */
sddl_reader_s
field(sddl_reader_s &r)
{
    sddl_reader_s f = {r.p, r.p};
    // Also stops at ')', since the last field of an entry has no ';' after it. The delimiter stays
    // in place so that expect can verify which one it was.
    while (r.p < r.end && *r.p != ';' && *r.p != ')') {
        r.p++;
    }
    f.end = r.p;
    return f;
}

// Advances only on a match, so a failed test leaves the reader where it was.
bool
expect(sddl_reader_s &r, char c)
{
    if (r.p < r.end && *r.p == c) {
        r.p++;
        return true;
    }
    return false;
}

/* "(type;flags;rights;guid;guid;sid)" */
bool
parse_ace(sddl_reader_s &r, sd_build_s &b, bool keep)
{
    if (!expect(r, '(')) {
        return false;
    }

    sddl_reader_s type = field(r);
    BYTE ace_type;
    if (type.end - type.p == 1 && *type.p == 'A') {
        ace_type = ACCESS_ALLOWED_ACE_TYPE;
    } else if (type.end - type.p == 1 && *type.p == 'D') {
        // Audit entries are accepted when the result is to be dropped, because they belong in a
        // system list and not in a DACL.
        ace_type = ACCESS_DENIED_ACE_TYPE;
    } else if (type.end - type.p == 2 && !keep && type.p[0] == 'A' &&
               type.p[1] == 'U') {
        ace_type = SYSTEM_AUDIT_ACE_TYPE;
    } else {
        return false;
    }

    if (!expect(r, ';')) {
        return false;
    }
    sddl_reader_s flags = field(r);
    BYTE ace_flags = 0;
    while (flags.p < flags.end) {
        bool found = false;
        for (const auto &f : sddl_ace_flags) {
            // The length is checked before the comparison, as the field is not terminated and a
            // lone last letter could otherwise match together with the ';'. "OICI" takes two
            // rounds; an odd letter left over is an error.
            if (flags.end - flags.p >= 2 && strncmp(f.name, flags.p, 2) == 0) {
                ace_flags |= f.flag;
                flags.p += 2;
                found = true;
                break;
            }
        }
        if (!found) {
            return false;
        }
    }

    if (!expect(r, ';')) {
        return false;
    }
    sddl_reader_s rights = field(r);
    DWORD mask = 0;
    // A hex mask has to fill the whole field, as in "0x1f01ff". A decimal number falls through to
    // the letter pairs and is rejected there.
    if (rights.end - rights.p > 2 && rights.p[0] == '0' &&
        (rights.p[1] == 'x' || rights.p[1] == 'X')) {
        uint64_t v;
        if (!parse_number(rights, 0xffffffffu, &v) || rights.p != rights.end) {
            return false;
        }
        mask = (DWORD) v;
    } else {
        while (rights.p < rights.end) {
            bool found = false;
            for (const auto &x : sddl_rights) {
                if (rights.end - rights.p >= 2 &&
                    strncmp(x.name, rights.p, 2) == 0) {
                    // Rights add up, so "FRFX" gives the union of both masks. An empty field is
                    // valid and gives a mask of 0.
                    mask |= x.mask;
                    rights.p += 2;
                    found = true;
                    break;
                }
            }
            if (!found) {
                return false;
            }
        }
    }

    /* Object and inherited-object GUIDs: only empty ones are supported. */
    for (int i = 0; i < 2; i++) {
        if (!expect(r, ';')) {
            return false;
        }
        sddl_reader_s guid = field(r);
        if (guid.p != guid.end) {
            return false;
        }
    }

    if (!expect(r, ';')) {
        return false;
    }
    sddl_reader_s sid_text = field(r);
    small_sid_s sid;
    // The SID has to use up its field; without the second test, trailing characters after a valid
    // SID would be ignored.
    if (!parse_sid(sid_text, &sid) || sid_text.p != sid_text.end) {
        return false;
    }
    if (!expect(r, ')')) {
        return false;
    }
    return !keep || add_ace(b, ace_type, ace_flags, mask, sid);
}

/* "D:" or "S:" after its letter: flags, then entries. */
bool
parse_acl(sddl_reader_s &r, sd_build_s &b, bool dacl)
{
    if (dacl) {
        // Set before parsing, so "D:" with nothing after it still makes a present, empty list,
        // which dacl_mode turns into mode 0.
        b.dacl_present = true;
    }
    while (r.p < r.end && *r.p != '(') {
        // Checked before the flag letters, since parts follow each other without a separator. In
        // "D:PS:" the P is taken as a flag, then "S:" ends this list and is left for parse_sddl.
        if (r.end - r.p >= 2 && r.p[1] == ':') {
            break; /* next part, e.g. "D:P" followed by "S:" */
        }
        if (*r.p == 'P') {
            if (dacl) {
                b.control |= SE_DACL_PROTECTED;
            }
            r.p++;
        } else if (r.end - r.p >= 2 && r.p[0] == 'A' &&
                   (r.p[1] == 'I' || r.p[1] == 'R')) {
            if (dacl) {
                // "AR" is accepted but leaves no trace in the control bits; "AI" is recorded.
                b.control |= r.p[1] == 'I' ? SE_DACL_AUTO_INHERITED : 0;
            }
            r.p += 2;
        } else if (r.end - r.p >= 17 &&
                   strncmp(r.p, "NO_ACCESS_CONTROL", 17) == 0) {
            if (dacl) {
                // Entries after this flag are still parsed, but sd_build does not write them for a
                // null list.
                b.dacl_null = true;
            }
            r.p += 17;
        } else {
            return false;
        }
    }
    while (r.p < r.end && *r.p == '(') {
        if (!parse_ace(r, b, dacl)) {
            return false;
        }
    }
    return true;
}

// The parts may come in any order, and each may be absent. Empty text is valid and gives a
// descriptor with no owner, group or list.
bool
parse_sddl(const char *text, sd_build_s &b)
{
    sddl_reader_s r = {text, text + strlen(text)};
    bool seen[4] = {false, false, false, false};

    while (r.p < r.end) {
        if (r.end - r.p < 2 || r.p[1] != ':') {
            return false;
        }
        char part = r.p[0];
        r.p += 2;
        int idx = part == 'O'   ? 0
                  : part == 'G' ? 1
                  : part == 'D' ? 2
                  : part == 'S' ? 3
                                : -1;
        // A repeated part is an error, so a second "D:" cannot add its entries to the first list.
        if (idx < 0 || seen[idx]) {
            return false;
        }
        seen[idx] = true;

        if (part == 'O' || part == 'G') {
            small_sid_s *sid = part == 'O' ? &b.owner : &b.group;
            // A numeric SID ends at the first character that does not belong to it: in
            // "O:S-1-5-32-544G:BA" the decimal number stops at the "G", which starts the next
            // part.
            if (!parse_sid(r, sid)) {
                return false;
            }
            (part == 'O' ? b.has_owner : b.has_group) = true;
        } else if (!parse_acl(r, b, part == 'D')) {
            return false;
        }
    }
    return true;
}

// The builder is temporary and freed on each path. The output pointer is written just on success,
// and the block then belongs to the caller, who releases it with LocalFree.
BOOL
convert_sddl(const char *text, PSECURITY_DESCRIPTOR *sd, PULONG size)
{
    auto *b = new (std::nothrow) sd_build_s;
    if (b == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    if (!parse_sddl(text, *b)) {
        delete b;
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    size_t n = 0;
    void *mem = sd_build(*b, &n);
    delete b;
    if (mem == nullptr) {
        return FALSE;
    }
    *sd = mem;
    if (size != nullptr) {
        *size = (ULONG) n;
    }
    return TRUE;
}

/* --- mode bits ------------------------------------------------------------ */

enum who_e { who_owner = 1, who_group = 2, who_other = 4, who_none = 0 };

// The owner is taken to be the effective user of this process, not the owner stored for a
// particular file. Users and groups other than the effective ones yield who_none, so their entries
// have no influence on the mode.
int
who_of(const void *sid)
{
    if (sid_is_type(sid, WinLocalSystemSid) ||
        sid_is_type(sid, WinBuiltinAdministratorsSid) ||
        sid_is_type(sid, WinCreatorOwnerSid) ||
        sid_is(sid, *known_by_sddl("OW")) ||
        sid_is_unix(sid, 1, (DWORD) geteuid())) {
        return who_owner;
    }
    if (sid_is_unix(sid, 2, (DWORD) getegid())) {
        return who_group;
    }
    if (sid_is_type(sid, WinWorldSid) || sid_is_type(sid, WinBuiltinUsersSid) ||
        sid_is_type(sid, WinAuthenticatedUserSid)) {
        // Unix applies one class to a caller and does not fall back to "other", so a right for
        // everyone has to be set in all three classes to reach the owner and the group as well.
        return who_owner | who_group | who_other;
    }
    return who_none;
}

/* rwx (4, 2, 1) of an access mask. */
unsigned
rights_bits(DWORD mask, bool directory)
{
    unsigned bits = 0;
    if (mask & (GENERIC_READ | GENERIC_ALL | FILE_READ_DATA)) {
        bits |= 4;
    }
    if (mask &
        (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA | FILE_APPEND_DATA)) {
        bits |= 2;
    }
    if (mask & (GENERIC_EXECUTE | FILE_EXECUTE)) {
        bits |= 1;
    }
    /* A folder that can be read can be passed through, as Windows lets
     * everyone bypass traverse checking. */
    if (directory && (bits & 4)) {
        bits |= 1;
    }
    return bits;
}

// Collects allowed and denied bits separately and subtracts at the end, so a denial wins wherever
// it stands in the list. If everyone is allowed FILE_ALL_ACCESS and the effective group is denied
// FILE_GENERIC_WRITE, allow is 7,7,7 and deny 0,2,0, which gives 0757.
mode_t
dacl_mode(const ACL *dacl, bool directory)
{
    if (dacl == nullptr) {
        return directory ? 0777 : 0666; /* a null list allows everything */
    }

    unsigned allow[3] = {0, 0, 0}; /* owner, group, other */
    unsigned deny[3] = {0, 0, 0};

    for (WORD i = 0; i < dacl->AceCount; i++) {
        const ACE_HEADER *ace = acl_entry(dacl, i);
        if (ace == nullptr) {
            break;
        }
        // Inherit-only entries apply to children and not to this object. The size test ensures
        // that the mask and the SID's count byte lie inside the entry before they are read.
        if ((ace->AceFlags & INHERIT_ONLY_ACE) ||
            ace->AceSize < ace_header + sid_header ||
            (ace->AceType != ACCESS_ALLOWED_ACE_TYPE &&
             ace->AceType != ACCESS_DENIED_ACE_TYPE)) {
            continue;
        }
        const BYTE *raw = reinterpret_cast<const BYTE *>(ace);
        DWORD mask;
        memcpy(&mask, raw + 4, 4);
        const void *sid = raw + ace_header;
        // The count byte is readable now, but the sub-authorities it announces must fit too;
        // otherwise who_of would read beyond the entry.
        if (ace_header + sid_size(sid) > ace->AceSize) {
            continue;
        }

        int who = who_of(sid);
        unsigned bits = rights_bits(mask, directory);
        for (int c = 0; c < 3; c++) {
            // A SID can stand for several classes, so one entry may add its bits to more than one
            // element.
            if (who & (1 << c)) {
                (ace->AceType == ACCESS_ALLOWED_ACE_TYPE ? allow : deny)[c] |=
                    bits;
            }
        }
    }

    // Subtracts per class and shifts owner, group and other into their octal digits. The result
    // holds nine bits; set-id and sticky bits are not part of it.
    return (mode_t) ((allow[0] & ~deny[0]) << 6 | (allow[1] & ~deny[1]) << 3 |
                     (allow[2] & ~deny[2]));
}

/* --- a file's security as a descriptor ----------------------------------- */

DWORD
mode_rights(unsigned bits)
{
    DWORD mask = 0;
    if (bits & 4) {
        mask |= FILE_GENERIC_READ;
    }
    if (bits & 2) {
        mask |= FILE_GENERIC_WRITE;
    }
    if (bits & 1) {
        mask |= FILE_GENERIC_EXECUTE;
    }
    return mask;
}

void
owner_sid(uid_t uid, small_sid_s *sid)
{
    // Tested before the effective user, so root's files belong to local system even when the
    // process runs as root. Other users keep their number: uid 1234 becomes S-1-22-1-1234. sid_uid
    // reverses this mapping.
    if (uid == 0) {
        make_known_sid(sid, *known_by_type(WinLocalSystemSid));
    } else if (uid == geteuid()) {
        make_known_sid(sid, *known_by_type(WinBuiltinAdministratorsSid));
    } else {
        DWORD sub[2] = {1, (DWORD) uid};
        make_sid(sid, 22, 2, sub);
    }
}

// Returns an error code directly, as the GetSecurityInfo family does. The info flags choose which
// parts are built; the output pointer of a part not asked for is set to null.
DWORD
describe_stat(const struct stat &st, SECURITY_INFORMATION info, PSID *owner,
              PSID *group, PACL *dacl, PACL *sacl, PSECURITY_DESCRIPTOR *sd)
{
    auto *b = new (std::nothrow) sd_build_s;
    if (b == nullptr) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }

    small_sid_s own;
    owner_sid(st.st_uid, &own);
    DWORD gsub[2] = {2, (DWORD) st.st_gid};
    small_sid_s grp;
    make_sid(&grp, 22, 2, gsub);

    if (info & OWNER_SECURITY_INFORMATION) {
        b->has_owner = true;
        b->owner = own;
    }
    if (info & GROUP_SECURITY_INFORMATION) {
        b->has_group = true;
        b->group = grp;
    }
    if (info & DACL_SECURITY_INFORMATION) {
        b->dacl_present = true;
        unsigned mode = st.st_mode;
        // Added even when the owner has no rwx bits, because it also carries the rights to read
        // and change the descriptor. Group and world entries are left out when empty: mode 0750
        // gives two entries, 0754 three. At most three are added, so the result of add_ace needs
        // no check.
        add_ace(*b, ACCESS_ALLOWED_ACE_TYPE, 0,
                mode_rights((mode >> 6) & 7) | READ_CONTROL | WRITE_DAC |
                    WRITE_OWNER | DELETE,
                own);
        if ((mode >> 3) & 7) {
            add_ace(*b, ACCESS_ALLOWED_ACE_TYPE, 0,
                    mode_rights((mode >> 3) & 7), grp);
        }
        if (mode & 7) {
            small_sid_s world;
            make_known_sid(&world, *known_by_type(WinWorldSid));
            add_ace(*b, ACCESS_ALLOWED_ACE_TYPE, 0, mode_rights(mode & 7),
                    world);
        }
    }

    void *mem = sd_build(*b, nullptr);
    delete b;
    if (mem == nullptr) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }

    // The block is read back with the same routine the getters use. The returned owner, group and
    // list point into it, so the caller frees the descriptor alone and must not use the parts
    // after that.
    sd_parts_s parts = {};
    sd_parts(mem, &parts);
    if (owner != nullptr) {
        *owner = const_cast<void *>(parts.owner);
    }
    if (group != nullptr) {
        *group = const_cast<void *>(parts.group);
    }
    if (dacl != nullptr) {
        *dacl = const_cast<ACL *>(parts.dacl);
    }
    if (sacl != nullptr) {
        *sacl = nullptr;
    }
    if (sd != nullptr) {
        *sd = mem;
    } else {
        LocalFree(mem);
    }
    return ERROR_SUCCESS;
}

/* The uid a SID names on this host, or -1. */
long
sid_uid(const void *sid)
{
    if (sid_is_type(sid, WinLocalSystemSid)) {
        return 0;
    }
    if (sid_is_type(sid, WinBuiltinAdministratorsSid)) {
        return (long) geteuid();
    }
    if (static_cast<const BYTE *>(sid)[1] == 2 && sid_authority(sid) == 22 &&
        sid_sub(sid, 0) == 1) {
        return (long) sid_sub(sid, 1);
    }
    return -1;
}

} // namespace

extern "C" {

mode_t
trvc_security_create_mode(const SECURITY_ATTRIBUTES *sa, bool directory,
                          mode_t default_mode)
{
    sd_parts_s parts = {};
    // The present flag has to be tested apart from the pointer: without a list the default mode
    // applies, while a present null list goes on to dacl_mode and becomes 0666 or 0777. A
    // descriptor with another revision also gets the default.
    if (sa == nullptr || !sd_parts(sa->lpSecurityDescriptor, &parts) ||
        !(parts.control & SE_DACL_PRESENT)) {
        return default_mode;
    }
    return dacl_mode(parts.dacl, directory);
}

BOOL WINAPI
InitializeSecurityDescriptor(PSECURITY_DESCRIPTOR pSecurityDescriptor,
                             DWORD dwRevision)
{
    if (pSecurityDescriptor == nullptr ||
        dwRevision != SECURITY_DESCRIPTOR_REVISION) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Clearing Control leaves SE_SELF_RELATIVE unset, so the result is an absolute descriptor with
    // no parts, ready for SetSecurityDescriptorDacl.
    memset(pSecurityDescriptor, 0, sizeof(SECURITY_DESCRIPTOR));
    static_cast<SECURITY_DESCRIPTOR *>(pSecurityDescriptor)->Revision =
        SECURITY_DESCRIPTOR_REVISION;
    return TRUE;
}

BOOL WINAPI
SetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR pSecurityDescriptor,
                          BOOL bDaclPresent, PACL pDacl, BOOL bDaclDefaulted)
{
    auto *sd = static_cast<SECURITY_DESCRIPTOR *>(pSecurityDescriptor);
    // A self-relative descriptor holds an offset where this function would store a pointer, so
    // that form is refused.
    if (sd == nullptr || sd->Revision != SECURITY_DESCRIPTOR_REVISION ||
        (sd->Control & SE_SELF_RELATIVE)) {
        SetLastError(ERROR_INVALID_SECURITY_DESCR);
        return FALSE;
    }
    sd->Control &= ~(SE_DACL_PRESENT | SE_DACL_DEFAULTED);
    // The old state is cleared first, so a call with bDaclPresent false removes the list. The new
    // list is stored by pointer and not copied; it must outlive the descriptor.
    sd->Dacl = nullptr;
    if (bDaclPresent) {
        sd->Control |= SE_DACL_PRESENT;
        sd->Dacl = pDacl;
        if (bDaclDefaulted) {
            sd->Control |= SE_DACL_DEFAULTED;
        }
    }
    return TRUE;
}

BOOL WINAPI
GetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR pSecurityDescriptor,
                          LPBOOL lpbDaclPresent, PACL *pDacl,
                          LPBOOL lpbDaclDefaulted)
{
    sd_parts_s parts = {};
    if (!sd_parts(pSecurityDescriptor, &parts) || lpbDaclPresent == nullptr ||
        pDacl == nullptr || lpbDaclDefaulted == nullptr) {
        SetLastError(ERROR_INVALID_SECURITY_DESCR);
        return FALSE;
    }
    *lpbDaclPresent = (parts.control & SE_DACL_PRESENT) != 0;
    *lpbDaclDefaulted = (parts.control & SE_DACL_DEFAULTED) != 0;
    *pDacl = const_cast<ACL *>(parts.dacl);
    return TRUE;
}

BOOL WINAPI
GetSecurityDescriptorOwner(PSECURITY_DESCRIPTOR pSecurityDescriptor,
                           PSID *pOwner, LPBOOL lpbOwnerDefaulted)
{
    sd_parts_s parts = {};
    if (!sd_parts(pSecurityDescriptor, &parts) || pOwner == nullptr ||
        lpbOwnerDefaulted == nullptr) {
        SetLastError(ERROR_INVALID_SECURITY_DESCR);
        return FALSE;
    }
    *pOwner = const_cast<void *>(parts.owner);
    *lpbOwnerDefaulted = (parts.control & SE_OWNER_DEFAULTED) != 0;
    return TRUE;
}

BOOL WINAPI
IsValidSecurityDescriptor(PSECURITY_DESCRIPTOR pSecurityDescriptor)
{
    sd_parts_s parts = {};
    // Checks the pointer and the revision; the SIDs and the list are not examined.
    return sd_parts(pSecurityDescriptor, &parts);
}

BOOL WINAPI
ConvertStringSecurityDescriptorToSecurityDescriptorA(
    LPCSTR StringSecurityDescriptor, DWORD StringSDRevision,
    PSECURITY_DESCRIPTOR *SecurityDescriptor, PULONG SecurityDescriptorSize)
{
    if (StringSecurityDescriptor == nullptr || SecurityDescriptor == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (StringSDRevision != SDDL_REVISION_1) {
        SetLastError(ERROR_UNKNOWN_REVISION);
        return FALSE;
    }
    return convert_sddl(StringSecurityDescriptor, SecurityDescriptor,
                        SecurityDescriptorSize);
}

BOOL WINAPI
ConvertStringSecurityDescriptorToSecurityDescriptorW(
    LPCWSTR StringSecurityDescriptor, DWORD StringSDRevision,
    PSECURITY_DESCRIPTOR *SecurityDescriptor, PULONG SecurityDescriptorSize)
{
    if (StringSecurityDescriptor == nullptr || SecurityDescriptor == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    char buf[512];
    // Short text is converted into buf. Another pointer in return is a heap block that this
    // function has to free, which the comparison with buf below decides.
    char *text = trvc_to_utf8(StringSecurityDescriptor, buf, sizeof(buf));
    if (text == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    BOOL ok = ConvertStringSecurityDescriptorToSecurityDescriptorA(
        text, StringSDRevision, SecurityDescriptor, SecurityDescriptorSize);
    if (text != buf) {
        free(text);
    }
    return ok;
}

BOOL WINAPI
IsValidSid(PSID pSid)
{
    const BYTE *b = static_cast<const BYTE *>(pSid);
    // Accepts a count of zero up to the maximum. The callers rely on this check before they use
    // sid_size or compare bytes.
    return b != nullptr && b[0] == SID_REVISION &&
           b[1] <= SID_MAX_SUB_AUTHORITIES;
}

DWORD WINAPI
GetLengthSid(PSID pSid)
{
    return IsValidSid(pSid) ? (DWORD) sid_size(pSid) : 0;
}

BOOL WINAPI
EqualSid(PSID pSid1, PSID pSid2)
{
    if (!IsValidSid(pSid1) || !IsValidSid(pSid2)) {
        SetLastError(ERROR_INVALID_SID);
        return FALSE;
    }
    // FALSE can mean "different" or "invalid". Resetting the last error lets the caller tell them
    // apart, as an invalid SID leaves ERROR_INVALID_SID.
    SetLastError(ERROR_SUCCESS);
    // Comparing the sizes first keeps memcmp within the shorter SID; equal sizes also mean equal
    // counts.
    return sid_size(pSid1) == sid_size(pSid2) &&
           memcmp(pSid1, pSid2, sid_size(pSid1)) == 0;
}

BOOL WINAPI
IsWellKnownSid(PSID pSid, WELL_KNOWN_SID_TYPE WellKnownSidType)
{
    return IsValidSid(pSid) && sid_is_type(pSid, WellKnownSidType);
}

BOOL WINAPI
CreateWellKnownSid(WELL_KNOWN_SID_TYPE WellKnownSidType, PSID DomainSid,
                   PSID pSid, DWORD *cbSid)
{
    (void) DomainSid;
    const known_sid_s *k = known_by_type(WellKnownSidType);
    if (k == nullptr || cbSid == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    small_sid_s sid;
    make_known_sid(&sid, *k);
    DWORD need = (DWORD) sid_size(&sid);
    // Supports the usual two calls: the first, with a null or short buffer, stores the needed size
    // and fails with ERROR_INSUFFICIENT_BUFFER. World needs 12 bytes, administrators 16.
    if (pSid == nullptr || *cbSid < need) {
        *cbSid = need;
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    memcpy(pSid, &sid, need);
    *cbSid = need;
    return TRUE;
}

BOOL WINAPI
InitializeAcl(PACL pAcl, DWORD nAclLength, DWORD dwAclRevision)
{
    if (pAcl == nullptr || nAclLength < acl_header || nAclLength > 0xffff ||
        (dwAclRevision != ACL_REVISION && dwAclRevision != 4)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Only the header is cleared. AceCount becomes 0, so the bytes behind it are not read as
    // entries until they have been added.
    memset(pAcl, 0, acl_header);
    pAcl->AclRevision = (BYTE) dwAclRevision;
    // Rounded down to a multiple of 4 to stay inside the caller's buffer: a length of 30 gives a
    // list of 28 bytes.
    pAcl->AclSize = (WORD) (nAclLength & ~3u);
    return TRUE;
}

// Appends behind the entries already there. The list must have been set up by InitializeAcl or be
// valid already, since AceCount and AclSize determine where the new entry goes.
BOOL WINAPI
AddAccessAllowedAceEx(PACL pAcl, DWORD dwAceRevision, DWORD AceFlags,
                      DWORD AccessMask, PSID pSid)
{
    (void) dwAceRevision;
    if (pAcl == nullptr || !IsValidSid(pSid)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    size_t used = acl_used(pAcl);
    size_t need = ace_header + sid_size(pSid);
    // Checked before anything is written, so a full list stays unchanged. An entry for world needs
    // 8 + 12 = 20 bytes, so a list of 28 bytes holds exactly one.
    if (used + need > pAcl->AclSize) {
        SetLastError(ERROR_ALLOTTED_SPACE_EXCEEDED);
        return FALSE;
    }
    BYTE *p = reinterpret_cast<BYTE *>(pAcl) + used;
    ACE_HEADER h;
    h.AceType = ACCESS_ALLOWED_ACE_TYPE;
    h.AceFlags = (BYTE) AceFlags;
    h.AceSize = (WORD) need;
    memcpy(p, &h, sizeof(h));
    memcpy(p + 4, &AccessMask, 4);
    memcpy(p + ace_header, pSid, sid_size(pSid));
    // Raised last, once the entry is complete, so that a walk over the list does not count a
    // half-written one.
    pAcl->AceCount++;
    return TRUE;
}

BOOL WINAPI
AddAccessAllowedAce(PACL pAcl, DWORD dwAceRevision, DWORD AccessMask, PSID pSid)
{
    return AddAccessAllowedAceEx(pAcl, dwAceRevision, 0, AccessMask, pSid);
}

BOOL WINAPI
GetAclInformation(PACL pAcl, LPVOID pAclInformation,
                  DWORD nAclInformationLength,
                  ACL_INFORMATION_CLASS dwAclInformationClass)
{
    if (pAcl == nullptr || pAclInformation == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (dwAclInformationClass == AclRevisionInformation &&
        nAclInformationLength >= sizeof(ACL_REVISION_INFORMATION)) {
        static_cast<ACL_REVISION_INFORMATION *>(pAclInformation)->AclRevision =
            pAcl->AclRevision;
        return TRUE;
    }
    if (dwAclInformationClass == AclSizeInformation &&
        nAclInformationLength >= sizeof(ACL_SIZE_INFORMATION)) {
        auto *info = static_cast<ACL_SIZE_INFORMATION *>(pAclInformation);
        size_t used = acl_used(pAcl);
        info->AceCount = pAcl->AceCount;
        info->AclBytesInUse = (DWORD) used;
        // acl_used adds just the entries that fit within AclSize, so for a list with a full header
        // the difference does not drop below zero.
        info->AclBytesFree = (DWORD) (pAcl->AclSize - used);
        return TRUE;
    }
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
}

BOOL WINAPI
GetAce(PACL pAcl, DWORD dwAceIndex, LPVOID *pAce)
{
    if (pAcl == nullptr || pAce == nullptr || dwAceIndex >= pAcl->AceCount) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // AceCount can promise more entries than the bytes hold; the walk detects this, and it is
    // reported as a bad list and not as a bad index. The entry returned lies inside the list and
    // is not a copy.
    const ACE_HEADER *ace = acl_entry(pAcl, dwAceIndex);
    if (ace == nullptr) {
        SetLastError(ERROR_INVALID_ACL);
        return FALSE;
    }
    *pAce = const_cast<ACE_HEADER *>(ace);
    return TRUE;
}

DWORD WINAPI
GetSecurityInfo(HANDLE handle, SE_OBJECT_TYPE ObjectType,
                SECURITY_INFORMATION SecurityInfo, PSID *ppsidOwner,
                PSID *ppsidGroup, PACL *ppDacl, PACL *ppSacl,
                PSECURITY_DESCRIPTOR *ppSecurityDescriptor)
{
    if (ObjectType != SE_FILE_OBJECT) {
        return ERROR_NOT_SUPPORTED;
    }
    trvc_handle_t *h = trvc_handle_get(handle, TRVC_HANDLE_FILE);
    if (h == nullptr) {
        return ERROR_INVALID_HANDLE;
    }
    struct stat st;
    // A handle without a descriptor number is treated like a failed fstat with EBADF, so both
    // reach the same error path.
    int rc = h->fd >= 0 ? fstat(h->fd, &st) : -1;
    // Saved before the handle is released, because that call may change errno. The value is used
    // just when rc reports a failure.
    int err = h->fd >= 0 ? errno : EBADF;
    trvc_handle_put(h);
    if (rc != 0) {
        return err == EBADF ? ERROR_INVALID_HANDLE : trvc_errno_to_error(err);
    }
    return describe_stat(st, SecurityInfo, ppsidOwner, ppsidGroup, ppDacl,
                         ppSacl, ppSecurityDescriptor);
}

DWORD WINAPI
GetNamedSecurityInfoW(LPCWSTR pObjectName, SE_OBJECT_TYPE ObjectType,
                      SECURITY_INFORMATION SecurityInfo, PSID *ppsidOwner,
                      PSID *ppsidGroup, PACL *ppDacl, PACL *ppSacl,
                      PSECURITY_DESCRIPTOR *ppSecurityDescriptor)
{
    if (ObjectType != SE_FILE_OBJECT) {
        return ERROR_NOT_SUPPORTED;
    }
    if (pObjectName == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    char buf[PATH_MAX];
    char *path = trvc_host_path(pObjectName, buf, sizeof(buf), 0);
    if (path == nullptr) {
        // The conversion has left its reason in the last-error code, which is passed on as the
        // return value.
        return GetLastError();
    }
    struct stat st;
    DWORD rc;
    if (stat(path, &st) != 0) {
        // The error code is computed before the path is freed, as the mapping takes the path as
        // well as errno. stat follows symbolic links, so the target is described.
        rc = trvc_path_errno_to_error(errno, path);
    } else {
        rc = describe_stat(st, SecurityInfo, ppsidOwner, ppsidGroup, ppDacl,
                           ppSacl, ppSecurityDescriptor);
    }
    if (path != buf) {
        free(path);
    }
    return rc;
}

DWORD WINAPI
SetNamedSecurityInfoW(LPWSTR pObjectName, SE_OBJECT_TYPE ObjectType,
                      SECURITY_INFORMATION SecurityInfo, PSID psidOwner,
                      PSID psidGroup, PACL pDacl, PACL pSacl)
{
    (void) psidGroup;
    (void) pSacl;
    if (ObjectType != SE_FILE_OBJECT) {
        return ERROR_NOT_SUPPORTED;
    }
    if (pObjectName == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }

    long uid = -1;
    if (SecurityInfo & OWNER_SECURITY_INFORMATION) {
        // Resolved before the path is touched, so an owner with no counterpart on this host
        // changes nothing. The validity check comes first because sid_uid reads the SID's bytes.
        if (!IsValidSid(psidOwner) || (uid = sid_uid(psidOwner)) < 0) {
            return ERROR_INVALID_OWNER;
        }
    }

    char buf[PATH_MAX];
    char *path = trvc_host_path(pObjectName, buf, sizeof(buf), 0);
    if (path == nullptr) {
        return GetLastError();
    }

    DWORD rc = ERROR_SUCCESS;
    struct stat st;
    // The chain stops at the first failure. stat comes first since its result supplies the current
    // owner and tells whether the path is a directory. The owner is changed before the mode, and a
    // failing chmod does not undo it.
    if (stat(path, &st) != 0) {
        rc = trvc_path_errno_to_error(errno, path);
    } else if (uid >= 0 && (uid_t) uid != st.st_uid &&
               chown(path, (uid_t) uid, (gid_t) -1) != 0) {
        rc = trvc_errno_to_error(errno);
    } else if ((SecurityInfo & DACL_SECURITY_INFORMATION) &&
               chmod(path, dacl_mode(pDacl, S_ISDIR(st.st_mode))) != 0) {
        rc = trvc_errno_to_error(errno);
    }
    if (path != buf) {
        free(path);
    }
    return rc;
}
}
