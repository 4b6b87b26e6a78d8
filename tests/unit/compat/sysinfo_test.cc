/* System information, environment, modules and the Winsock base. */

#include "compat_test_util.h"

#include <winsock2.h>

#include <math.h>
#include <string.h>

namespace {

using namespace compat_test;

// WSAPoll is looked up by name at run time, so this type has to match its signature and calling
// convention exactly.
typedef int(WSAAPI *wsapoll_pt)(LPWSAPOLLFD fdArray, ULONG fds, INT timeout);

TEST(SysInfo, FixedWindowsVersionAndHostGeometry)
{
    OSVERSIONINFOEXA ex;
    // Filling the structure with 0xff first means that a field the call left alone cannot pass for
    // a zero or an empty string below.
    memset(&ex, 0xff, sizeof(ex));
    // The size tells the call which of the two structures it was given; the service pack, suite
    // and product fields exist only in the larger one.
    ex.dwOSVersionInfoSize = sizeof(ex);
    ASSERT_TRUE(GetVersionExA((LPOSVERSIONINFOA) &ex));
    EXPECT_EQ(ex.dwMajorVersion, 10u);
    EXPECT_EQ(ex.dwMinorVersion, 0u);
    EXPECT_EQ(ex.dwBuildNumber, 19045u);
    EXPECT_EQ(ex.dwPlatformId, (DWORD) VER_PLATFORM_WIN32_NT);
    EXPECT_STREQ(ex.szCSDVersion, "");
    EXPECT_EQ(ex.wServicePackMajor, 0);
    EXPECT_EQ(ex.wSuiteMask, VER_SUITE_SINGLEUSERTS);
    EXPECT_EQ(ex.wProductType, VER_NT_WORKSTATION);

    OSVERSIONINFOA basic;
    basic.dwOSVersionInfoSize = sizeof(basic);
    ASSERT_TRUE(GetVersionExA(&basic));
    EXPECT_EQ(basic.dwMajorVersion, 10u);

    // One byte less than the smaller structure matches neither layout, so the call has to refuse
    // it.
    basic.dwOSVersionInfoSize = sizeof(basic) - 1;
    EXPECT_FALSE(GetVersionExA(&basic));
    EXPECT_EQ(GetLastError(), (DWORD) ERROR_INSUFFICIENT_BUFFER);

    SYSTEM_INFO si;
    GetSystemInfo(&si);
    // Page size and processor count follow the host, while the allocation granularity is fixed at
    // 64 KiB whatever the page size.
    EXPECT_EQ(si.dwPageSize, (DWORD) sysconf(_SC_PAGESIZE));
    EXPECT_EQ(si.dwAllocationGranularity, 65536u);
    EXPECT_EQ(si.dwNumberOfProcessors, (DWORD) sysconf(_SC_NPROCESSORS_ONLN));
}

TEST(SysInfo, EnvironmentFollowsWindowsContracts)
{
    ScopedEnv var("TRVC_Test_Var", "value");
    ScopedEnv empty("TRVC_TEST_EMPTY", "");
    ScopedEnv missing("TRVC_TEST_MISSING", nullptr);
    // This name differs from the first one only in case. The test sets it later on, so it gets its
    // own guard here.
    ScopedEnv upper("TRVC_TEST_VAR", nullptr);

    char buf[16];

    /* names match whatever their case */
    memset(buf, 'x', sizeof(buf));
    // On success the count leaves out the NUL, 5 for "value"; when the buffer is too small the
    // count includes it and is 6. A result below the buffer size therefore means the text was
    // copied.
    EXPECT_EQ(GetEnvironmentVariableA("trvc_test_var", buf, sizeof(buf)), 5u);
    EXPECT_STREQ(buf, "value");

    /* too small: the size needed, NUL included, and nothing copied */
    memset(buf, 'x', sizeof(buf));
    EXPECT_EQ(GetEnvironmentVariableA("TRVC_Test_Var", buf, 5), 6u);
    EXPECT_EQ(buf[0], 'x');
    EXPECT_EQ(GetEnvironmentVariableA("TRVC_Test_Var", nullptr, 0), 6u);

    // An empty variable and a missing one both return 0, and only the last error tells them apart.
    // Starting from 1 shows that the call itself resets it to success.
    SetLastError(1);
    EXPECT_EQ(GetEnvironmentVariableA("TRVC_TEST_EMPTY", buf, sizeof(buf)), 0u);
    EXPECT_EQ(GetLastError(), (DWORD) ERROR_SUCCESS);

    EXPECT_EQ(GetEnvironmentVariableA("TRVC_TEST_MISSING", buf, sizeof(buf)),
              0u);
    EXPECT_EQ(GetLastError(), (DWORD) ERROR_ENVVAR_NOT_FOUND);

    WCHAR wbuf[16];
    std::u16string wname = u16("trvc_TEST_var");
    // The wide call takes its size in WCHARs, not bytes, hence 16 and not sizeof(wbuf).
    EXPECT_EQ(GetEnvironmentVariableW((LPCWSTR) wname.c_str(), wbuf, 16), 5u);
    EXPECT_EQ(std::u16string((const char16_t *) wbuf), u16("value"));
    EXPECT_EQ(GetEnvironmentVariableW((LPCWSTR) wname.c_str(), wbuf, 5), 6u);

    /* one variable per name: setting another case replaces it */
    ASSERT_TRUE(SetEnvironmentVariableA("TRVC_TEST_VAR", "new"));
    // The host's getenv is case-sensitive, so a null result for the old spelling shows that the
    // entry was removed and not merely hidden by a second one.
    EXPECT_EQ(getenv("TRVC_Test_Var"), nullptr);
    EXPECT_EQ(GetEnvironmentVariableA("trvc_test_var", buf, sizeof(buf)), 3u);
    EXPECT_STREQ(buf, "new");

    // A null value deletes the variable, again under any spelling of its name.
    ASSERT_TRUE(SetEnvironmentVariableA("trvc_test_var", nullptr));
    EXPECT_EQ(GetEnvironmentVariableA("TRVC_TEST_VAR", buf, sizeof(buf)), 0u);
    EXPECT_EQ(GetLastError(), (DWORD) ERROR_ENVVAR_NOT_FOUND);

    // An equals sign separates name from value in the environment, so a name cannot contain one.
    EXPECT_FALSE(SetEnvironmentVariableA("A=B", "x"));
    EXPECT_EQ(GetLastError(), (DWORD) ERROR_INVALID_PARAMETER);
}

TEST(SysInfo, ModulesLoadSharedObjectsAndServeBuiltIns)
{
    // The test finds this module without loading it first, and in capitals.
    HMODULE ws2 = GetModuleHandleA("WS2_32.DLL");
    ASSERT_NE(ws2, nullptr);
    EXPECT_NE(GetProcAddress(ws2, "WSAPoll"), nullptr);
    EXPECT_EQ(GetProcAddress(ws2, "NoSuchFunction"), nullptr);
    EXPECT_EQ(GetLastError(), (DWORD) ERROR_PROC_NOT_FOUND);

    EXPECT_EQ(LoadLibraryA("C:\\no\\such\\module.dll"), nullptr);
    EXPECT_EQ(GetLastError(), (DWORD) ERROR_MOD_NOT_FOUND);

    HMODULE m = LoadLibraryA("libm.so.6");
    ASSERT_NE(m, nullptr);
    // A second load gives the same handle but counts as one more reference; GetModuleHandleA on
    // the next line adds none. The two FreeLibrary calls below balance the two loads.
    EXPECT_EQ(LoadLibraryA("libm.so.6"), m);
    EXPECT_EQ(GetModuleHandleA("LIBM.SO.6"), m);

    // The step through void * avoids a direct cast between unrelated function pointer types.
    auto cosine = reinterpret_cast<double (*)(double)>(
        reinterpret_cast<void *>(GetProcAddress(m, "cos")));
    ASSERT_NE(cosine, nullptr);
    EXPECT_DOUBLE_EQ(cosine(0.0), 1.0);

    char name[4096];
    DWORD n = GetModuleFileNameA(m, name, sizeof(name));
    ASSERT_GT(n, 0u);
    EXPECT_EQ(std::string(name, 3), "C:\\");
    // n leaves out the NUL, so the last 10 characters are the backslash and the 9 of "libm.so.6".
    EXPECT_EQ(std::string(name + n - 10), "\\libm.so.6");

    EXPECT_TRUE(FreeLibrary(m));
    EXPECT_TRUE(FreeLibrary(m));
    // With both references given back the handle is no longer valid, for a further release or for
    // a lookup.
    EXPECT_FALSE(FreeLibrary(m));
    EXPECT_EQ(GetLastError(), (DWORD) ERROR_INVALID_HANDLE);
    EXPECT_EQ(GetProcAddress(m, "cos"), nullptr);
}

TEST(SysInfo, ProgramFileNameInWindowsForm)
{
    char host[4096];
    // readlink adds no NUL, so one byte is held back for the terminator stored below.
    ssize_t len = readlink("/proc/self/exe", host, sizeof(host) - 1);
    ASSERT_GT(len, 0);
    host[len] = '\0';
    std::string expected = "C:" + std::string(host);
    for (char &c : expected) {
        if (c == '/') {
            c = '\\';
        }
    }

    char name[4096];
    DWORD n = GetModuleFileNameA(nullptr, name, sizeof(name));
    EXPECT_EQ(n, expected.size());
    EXPECT_EQ(std::string(name), expected);

    /* cut to the buffer, NUL-terminated */
    memset(name, 'x', sizeof(name));
    // A cut name returns the buffer size itself, 6, though only 5 characters and the NUL fit. The
    // return value alone looks like success; the last error marks the cut.
    EXPECT_EQ(GetModuleFileNameA(nullptr, name, 6), 6u);
    EXPECT_EQ(GetLastError(), (DWORD) ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(std::string(name), expected.substr(0, 5));
}

TEST(Winsock, StartupAndExtensionFunctions)
{
    WSADATA wsd;
    ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &wsd), 0);
    EXPECT_EQ(wsd.wVersion, MAKEWORD(2, 2));
    EXPECT_EQ(wsd.wHighVersion, MAKEWORD(2, 2));
    EXPECT_EQ(WSAStartup(MAKEWORD(0, 0), &wsd), WSAVERNOTSUPPORTED);

    SOCKET s = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_IP, nullptr, 0,
                          WSA_FLAG_OVERLAPPED);
    ASSERT_NE(s, INVALID_SOCKET);

    // guids and fns share their index, so fns[0] is the AcceptEx pointer called further down.
    GUID guids[] = {WSAID_ACCEPTEX,     WSAID_GETACCEPTEXSOCKADDRS,
                    WSAID_TRANSMITFILE, WSAID_TRANSMITPACKETS,
                    WSAID_CONNECTEX,    WSAID_DISCONNECTEX};
    void *fns[6] = {};
    for (int i = 0; i < 6; i++) {
        DWORD bytes = 0;
        EXPECT_EQ(WSAIoctl(s, SIO_GET_EXTENSION_FUNCTION_POINTER, &guids[i],
                           sizeof(GUID), &fns[i], sizeof(void *), &bytes,
                           nullptr, nullptr),
                  0)
            << i;
        EXPECT_NE(fns[i], nullptr) << i;
        EXPECT_EQ(bytes, sizeof(void *));
    }

    /* the real one (iocp_test.cc): it needs an OVERLAPPED */
    auto acceptex = reinterpret_cast<LPFN_ACCEPTEX>(fns[0]);
    EXPECT_FALSE(acceptex(s, s, nullptr, 0, 0, 0, nullptr, nullptr));
    EXPECT_EQ(WSAGetLastError(), WSAEINVAL);

    DWORD bytes;
    void *fn;
    // A made-up id that matches none of the known extensions: the call must fail rather than hand
    // back a pointer.
    GUID unknown = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
    EXPECT_EQ(WSAIoctl(s, SIO_GET_EXTENSION_FUNCTION_POINTER, &unknown,
                       sizeof(GUID), &fn, sizeof(fn), &bytes, nullptr, nullptr),
              SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEINVAL);
    // Here the id is known but 4 bytes cannot hold a 64-bit pointer, which is reported as a bad
    // buffer and not as a bad argument.
    EXPECT_EQ(WSAIoctl(s, SIO_GET_EXTENSION_FUNCTION_POINTER, &guids[0],
                       sizeof(GUID), &fn, 4, &bytes, nullptr, nullptr),
              SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEFAULT);

    EXPECT_EQ(closesocket(s), 0);
    // The second close has to find the socket gone. Nothing may open a descriptor between these
    // calls, or the same number could be in use again.
    EXPECT_EQ(closesocket(s), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
    EXPECT_EQ(WSAIoctl(s, SIO_GET_EXTENSION_FUNCTION_POINTER, &guids[0],
                       sizeof(GUID), &fn, sizeof(fn), &bytes, nullptr, nullptr),
              SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);

    /* one start-up was refused: one cleanup balances, the next fails */
    EXPECT_EQ(WSACleanup(), 0);
}

TEST(Winsock, WSAPollUsesWindowsBits)
{
    auto poll = reinterpret_cast<wsapoll_pt>(reinterpret_cast<void *>(
        GetProcAddress(GetModuleHandleA("ws2_32.dll"), "WSAPoll")));
    ASSERT_NE(poll, nullptr);

    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);

    WSAPOLLFD fds[2] = {};
    // A host descriptor serves directly as a SOCKET, so a plain socketpair is enough for this
    // test.
    fds[0].fd = (SOCKET) sv[0];
    fds[0].events = POLLRDNORM;
    fds[1].fd = INVALID_SOCKET; /* skipped */
    fds[1].events = POLLRDNORM;

    EXPECT_EQ(poll(fds, 2, 0), 0);
    EXPECT_EQ(fds[0].revents, 0);

    ASSERT_EQ(send(sv[1], "x", 1, 0), 1);
    // The result counts entries with events: 1 here, since the INVALID_SOCKET entry adds nothing
    // and gets revents of 0.
    EXPECT_EQ(poll(fds, 2, 1000), 1);
    EXPECT_EQ(fds[0].revents, POLLRDNORM);
    EXPECT_EQ(fds[1].revents, 0);

    // The byte sent above is still unread, yet only the requested write bit may come back.
    fds[0].events = POLLWRNORM;
    EXPECT_EQ(poll(fds, 1, 0), 1);
    EXPECT_EQ(fds[0].revents, POLLWRNORM);

    close(sv[1]);
    fds[0].events = POLLRDNORM;
    EXPECT_EQ(poll(fds, 1, 1000), 1);
    // The hang-up arrives although only reading was asked for. The test masks the bit because the
    // unread byte may set the read bit as well.
    EXPECT_TRUE(fds[0].revents & POLLHUP);

    // POLLPRI is not accepted as a request and fails the whole call instead of being ignored.
    fds[0].events = POLLPRI;
    EXPECT_EQ(poll(fds, 1, 0), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEINVAL);
    EXPECT_EQ(poll(fds, 0, 0), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEINVAL);

    close(sv[0]);
}

} // namespace
