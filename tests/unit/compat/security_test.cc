/*
 * Checks how Windows security descriptors are carried over to POSIX files, and that random bytes
 * can be drawn. The first tests turn descriptor text into a binary descriptor and read its access
 * list entry by entry. The file tests then go both ways: a descriptor given to a new or existing
 * file or folder must end as owner-only mode bits, and given mode bits must be described as an
 * owner and a list of entries. Pointers to lists, entries and SIDs lead into the descriptor they
 * came from, so each descriptor is freed last.
 */
#include <windows.h>
#include <aclapi.h>
#include <bcrypt.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A protected list (P) that takes no entries from its parent, with two entries that allow
// everything (GA) to the system account and the administrators and are inherited by files and
// folders (OICI).
const WCHAR plan_sddl[] = L"D:P(A;OICI;GA;;;SY)(A;OICI;GA;;;BA)";

std::u16string
wide(const std::string &s)
{
    std::u16string out;
    for (char c : s) {
        // Widens byte by byte, which is right for ASCII text only. The cast through unsigned char
        // stops sign extension, which would turn 0xE9 into 0xFFE9.
        out.push_back((char16_t) (unsigned char) c);
    }
    return out;
}

LPWSTR
wp(std::u16string &s)
{
    return reinterpret_cast<LPWSTR>(s.data());
}

// One access entry taken apart. The sid points into the list and is not a copy, so a view is valid
// only until the descriptor is freed.
struct ace_view {
    BYTE type;
    BYTE flags;
    DWORD mask;
    PSID sid;
};

ace_view
ace_at(PACL acl, DWORD i)
{
    void *p = nullptr;
    EXPECT_TRUE(GetAce(acl, i, &p));
    auto *a = static_cast<ACCESS_ALLOWED_ACE *>(p);
    // The SID is stored inline at the end of the entry, and SidStart is its first word, so its
    // address is the SID.
    return {a->Header.AceType, a->Header.AceFlags, a->Mask,
            (PSID) &a->SidStart};
}

TEST(Sddl, ParsesTheProtectedAdministratorsList)
{
    PSECURITY_DESCRIPTOR sd = nullptr;
    ULONG size = 0;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(
        plan_sddl, SDDL_REVISION_1, &sd, &size));
    EXPECT_GT(size, 0u);

    // Both flags start as the opposite of what is expected, so the test fails if the call leaves
    // them unwritten.
    BOOL present = FALSE, defaulted = TRUE;
    PACL dacl = nullptr;
    ASSERT_TRUE(GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted));
    EXPECT_TRUE(present);
    EXPECT_FALSE(defaulted);
    ASSERT_NE(dacl, nullptr);
    EXPECT_TRUE(static_cast<SECURITY_DESCRIPTOR_RELATIVE *>(sd)->Control &
                SE_DACL_PROTECTED);

    ACL_SIZE_INFORMATION info;
    ASSERT_TRUE(
        GetAclInformation(dacl, &info, sizeof(info), AclSizeInformation));
    ASSERT_EQ(info.AceCount, 2u);

    ace_view system = ace_at(dacl, 0), admins = ace_at(dacl, 1);
    EXPECT_EQ(system.type, ACCESS_ALLOWED_ACE_TYPE);
    EXPECT_EQ(system.flags, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE);
    EXPECT_EQ(system.mask, (DWORD) GENERIC_ALL);
    EXPECT_TRUE(IsWellKnownSid(system.sid, WinLocalSystemSid));
    EXPECT_TRUE(IsWellKnownSid(admins.sid, WinBuiltinAdministratorsSid));
    EXPECT_FALSE(IsWellKnownSid(admins.sid, WinLocalSystemSid));
    // A SID is 8 bytes plus 4 for each sub-authority; the administrators' S-1-5-32-544 has two,
    // hence 16.
    EXPECT_EQ(GetLengthSid(admins.sid), 16u);

    void *none;
    // Indexes start at 0, so 2 is just past the end of the two entries.
    EXPECT_FALSE(GetAce(dacl, 2, &none));
    LocalFree(sd);
}

TEST(Sddl, ReadsOtherFormsAndRefusesWhatItDoesNotKnow)
{
    // The accepted texts mix hexadecimal and two-letter rights, numeric and named SIDs, and allow,
    // deny and audit entries. In the refused ones a single bad part must reject the whole text.
    struct {
        const char *sddl;
        bool ok;
    } cases[] = {
        {"O:BAG:SYD:(A;;0x1f01ff;;;S-1-5-32-544)(D;IO;FW;;;WD)", true},
        {"D:PAI(A;;FRFX;;;BU)S:(AU;SA;FA;;;WD)", true},
        {"D:NO_ACCESS_CONTROL", true},
        {"", true},
        {"D:(X;;GA;;;SY)", false},  /* unknown entry type */
        {"D:(A;;GA;;;ZZ)", false},  /* unknown SID name */
        {"D:(A;;QQ;;;SY)", false},  /* unknown right */
        {"D:(A;;GA;;;SY", false},   /* unclosed */
        {"D:(A;;GA;;;S-1)", false}, /* SID without authority */
        {"Q:", false},
        {"D:(A;;GA;;;SY)D:", false}, /* two lists */
    };
    for (const auto &c : cases) {
        std::u16string text = wide(c.sddl);
        PSECURITY_DESCRIPTOR sd = nullptr;
        SetLastError(0);
        BOOL ok = ConvertStringSecurityDescriptorToSecurityDescriptorW(
            wp(text), SDDL_REVISION_1, &sd, nullptr);
        EXPECT_EQ(ok != FALSE, c.ok) << c.sddl;
        if (!ok) {
            EXPECT_EQ(GetLastError(), (DWORD) ERROR_INVALID_PARAMETER);
        }
        // After a refused text sd is still null, which LocalFree accepts.
        LocalFree(sd);
    }
}

// Gives each test its own folder and one parsed descriptor. sa only points at sd, so it is usable
// until TearDown frees it.
class FileSecurityTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/trvc-security-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(
            plan_sddl, SDDL_REVISION_1, &sd, nullptr));
        sa.nLength = sizeof(sa);
        sa.lpSecurityDescriptor = sd;
        sa.bInheritHandle = FALSE;
    }

    void TearDown() override
    {
        LocalFree(sd);
        std::string cmd = "rm -rf '" + dir + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }

    mode_t mode_of(const std::string &path)
    {
        struct stat st;
        EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
        // Drops the file type, leaving the permission bits with set-id and sticky.
        return st.st_mode & 07777;
    }

    std::string dir;
    PSECURITY_DESCRIPTOR sd = nullptr;
    SECURITY_ATTRIBUTES sa;
};

TEST_F(FileSecurityTest, CreatedObjectsGetOnlyTheOwnersRights)
{
    /* Even a permissive umask must not widen them. */
    mode_t old = umask(0);

    std::u16string file = wide(dir + "/plan.tmp");
    HANDLE h = CreateFileW(wp(file), GENERIC_WRITE, 0, &sa, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    CloseHandle(h);
    EXPECT_EQ(mode_of(dir + "/plan.tmp"), 0600u);

    std::u16string folder = wide(dir + "/data");
    ASSERT_TRUE(CreateDirectoryW(wp(folder), &sa)) << GetLastError();
    EXPECT_EQ(mode_of(dir + "/data"), 0700u);

    /* Without a descriptor the usual defaults apply. */
    std::u16string plain = wide(dir + "/plain");
    h = CreateFileW(wp(plain), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                    FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);
    EXPECT_EQ(mode_of(dir + "/plain"), 0666u);
    umask(old);

    /* Setting the list later narrows an existing folder the same way. */
    BOOL present, defaulted;
    PACL dacl;
    ASSERT_TRUE(GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted));
    std::u16string open_dir = wide(dir + "/open");
    ASSERT_EQ(mkdir((dir + "/open").c_str(), 0777), 0);
    // mkdir's mode is cut by the restored umask, so chmod makes sure that the folder really starts
    // wide open.
    chmod((dir + "/open").c_str(), 0777);
    EXPECT_EQ(SetNamedSecurityInfoW(wp(open_dir), SE_FILE_OBJECT,
                                    DACL_SECURITY_INFORMATION |
                                        PROTECTED_DACL_SECURITY_INFORMATION,
                                    nullptr, nullptr, dacl, nullptr),
              (DWORD) ERROR_SUCCESS);
    EXPECT_EQ(mode_of(dir + "/open"), 0700u);
}

TEST_F(FileSecurityTest, DescribesOwnerAndModeBits)
{
    // The number of entries is one for the owner plus one each for group and others if they have
    // any rights: 0606 gives the group nothing, so 2, while 0644 gives 3.
    struct {
        mode_t mode;
        bool group_writes;
        bool world_writes;
        int aces;
    } cases[] = {
        {0600, false, false, 1},
        {0644, false, false, 3},
        {0664, true, false, 3},
        {0606, false, true, 2},
    };

    for (const auto &c : cases) {
        std::string path = dir + "/f";
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        close(fd);
        // The same file is reused in each round, and chmod sets the exact mode whatever the umask
        // is.
        chmod(path.c_str(), c.mode);

        std::u16string name = wide(path);
        HANDLE h = CreateFileW(wp(name), GENERIC_READ, FILE_SHARE_READ, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        PSID owner = nullptr;
        PACL dacl = nullptr;
        PSECURITY_DESCRIPTOR got = nullptr;
        ASSERT_EQ(GetSecurityInfo(h, SE_FILE_OBJECT,
                                  OWNER_SECURITY_INFORMATION |
                                      DACL_SECURITY_INFORMATION,
                                  &owner, nullptr, &dacl, nullptr, &got),
                  (DWORD) ERROR_SUCCESS);
        CloseHandle(h);

        /* Our own files: root is the system account, anyone else running
         * this stands for the administrators. */
        EXPECT_TRUE(IsWellKnownSid(owner, geteuid() == 0
                                              ? WinLocalSystemSid
                                              : WinBuiltinAdministratorsSid));

        ACL_SIZE_INFORMATION info;
        ASSERT_TRUE(
            GetAclInformation(dacl, &info, sizeof(info), AclSizeInformation));
        EXPECT_EQ(info.AceCount, (DWORD) c.aces) << std::oct << c.mode;

        bool group_writes = false, world_writes = false;
        // Entry 0 is the owner's and is checked separately below. Of the others, the one that is
        // not for everyone must be the group's, and a missing entry leaves its flag false.
        for (DWORD i = 1; i < info.AceCount; i++) {
            ace_view a = ace_at(dacl, i);
            bool writes = (a.mask & FILE_WRITE_DATA) != 0;
            if (IsWellKnownSid(a.sid, WinWorldSid)) {
                world_writes = writes;
            } else {
                group_writes = writes;
            }
        }
        EXPECT_EQ(group_writes, c.group_writes) << std::oct << c.mode;
        EXPECT_EQ(world_writes, c.world_writes) << std::oct << c.mode;
        EXPECT_TRUE(ace_at(dacl, 0).mask & FILE_WRITE_DATA);
        // owner and dacl point into this block, so it is freed after the last entry has been read.
        LocalFree(got);
    }
}

TEST(Random, FillsBuffersFromTheSystemGenerator)
{
    unsigned char a[64] = {0}, b[64] = {0};
    ASSERT_TRUE(BCRYPT_SUCCESS(BCryptGenRandom(
        nullptr, a, sizeof(a), BCRYPT_USE_SYSTEM_PREFERRED_RNG)));
    ASSERT_TRUE(BCRYPT_SUCCESS(BCryptGenRandom(
        nullptr, b, sizeof(b), BCRYPT_USE_SYSTEM_PREFERRED_RNG)));
    // Both buffers start as zeros, so a call that reports success without writing would leave them
    // equal. Two equal 64-byte random draws are too unlikely to matter.
    EXPECT_NE(memcmp(a, b, sizeof(a)), 0);
    // Without an algorithm handle, the flag is what selects the generator, so leaving out both
    // must fail.
    EXPECT_FALSE(BCRYPT_SUCCESS(BCryptGenRandom(nullptr, a, sizeof(a), 0)));
}

} // namespace
