/*
 * Checks that event log records and the registry calls that set up an event source end up as lines
 * of a text file. TARVO_EVENTLOG names that file; the test makes the calls in the order of a real
 * registration, then compares the whole file, so the order and number of lines count as well as
 * their content.
 */
#include "compat_test_util.h"

#include <string>

using namespace compat_test;

namespace {

class EventLog : public TempDirTest {};

TEST_F(EventLog, RecordsAndRegistryCallsAreLines)
{
    ScopedEnv log("TARVO_EVENTLOG", host("eventlog").c_str());

    HKEY key;
    DWORD disposition;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE,
                              "SYSTEM\\CurrentControlSet\\Services\\EventLog\\"
                              "Application\\vesk",
                              0, nullptr, REG_OPTION_NON_VOLATILE,
                              KEY_SET_VALUE, nullptr, &key, &disposition),
              ERROR_SUCCESS);
    const char msg[] = "%SystemRoot%\\System32\\netmsg.dll";
    // The size leaves out the terminating NUL, and the logged value must still end where the text
    // does.
    EXPECT_EQ(RegSetValueExA(key, "EventMessageFile", 0, REG_EXPAND_SZ,
                             (const BYTE *) msg, sizeof(msg) - 1),
              ERROR_SUCCESS);
    DWORD types = 1;
    EXPECT_EQ(RegSetValueExA(key, "TypesSupported", 0, REG_DWORD,
                             (const BYTE *) &types, sizeof(types)),
              ERROR_SUCCESS);
    EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);

    HANDLE ev = RegisterEventSourceA(nullptr, "vesk");
    ASSERT_NE(ev, nullptr);
    // One string and eight null pointers: nine are announced, but the expected line has a single
    // text field.
    const char *strings[9] = {"C:\\srv\\tarvo.exe:\r\n"
                              "could not open error log file\tx"};
    EXPECT_TRUE(ReportEventA(ev, EVENTLOG_ERROR_TYPE, 0, 3299, nullptr, 9, 0,
                             strings, nullptr));
    EXPECT_TRUE(ReportEventA(ev, EVENTLOG_WARNING_TYPE, 0, 7, nullptr, 0, 0,
                             nullptr, nullptr));
    EXPECT_TRUE(DeregisterEventSource(ev));
    // The source is already deregistered, so the call must fail and add no line to the file.
    EXPECT_FALSE(ReportEventA(ev, EVENTLOG_ERROR_TYPE, 0, 1, nullptr, 0, 0,
                              nullptr, nullptr));
    EXPECT_EQ(GetLastError(), (DWORD) ERROR_INVALID_HANDLE);

    // Expected in escaped form: each backslash is doubled in the file, and tab, CR and LF appear
    // as two characters, which keeps a record on one line.
    const std::string key_name = "HKEY_LOCAL_MACHINE\\\\SYSTEM\\\\"
                                 "CurrentControlSet\\\\Services\\\\EventLog\\\\"
                                 "Application\\\\vesk";
    EXPECT_EQ(
        read_file("eventlog"),
        "registry\tcreate\t" + key_name + "\n" + "registry\tset\t" + key_name +
            "\tEventMessageFile\tREG_EXPAND_SZ\t"
            "%SystemRoot%\\\\System32\\\\netmsg.dll\n" +
            "registry\tset\t" + key_name + "\tTypesSupported\tREG_DWORD\t1\n" +
            "registry\tclose\t" + key_name + "\n" +
            "vesk\terror\t3299\tC:\\\\srv\\\\tarvo.exe:\\r\\n"
            "could not open error log file\\tx\n"
            "vesk\twarning\t7\n");
}

} // namespace
