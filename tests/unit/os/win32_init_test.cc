/* OS initialisation: geometry, Winsock extensions, the worker role. */

#include "os_test_util.h"

#include "tarvo.h"

namespace {

/* Sets or removes an environment variable for a scope. */
struct ScopedVar {
    std::string name, old;
    bool had;

    // A null value removes the variable for the scope, while an empty string sets it to empty; the
    // tests need both. The old value is copied before the change, since setenv may invalidate the
    // pointer getenv gave.
    ScopedVar(const char *n, const char *value) : name(n)
    {
        const char *p = getenv(n);
        had = p != nullptr;
        old = p ? p : "";
        if (value != nullptr) {
            setenv(n, value, 1);
        } else {
            unsetenv(n);
        }
    }

    ~ScopedVar()
    {
        if (had) {
            setenv(name.c_str(), old.c_str(), 1);
        } else {
            unsetenv(name.c_str());
        }
    }
};

class OsInitTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        trv_time_init();
        saved_process_ = trv_process;
        saved_pid_ = trv_pid;
        saved_generation_ = trv_shm_generation;
        // trv_os_init can turn the process into a worker and take over a generation, so each test
        // starts from the single role and TearDown restores what was saved. Otherwise one test's
        // role would leak into the next.
        trv_process = TRV_PROCESS_SINGLE;
        trv_pid = (trv_pid_t) getpid();
    }

    void TearDown() override
    {
        trv_process = saved_process_;
        trv_pid = saved_pid_;
        trv_shm_generation = saved_generation_;
    }

    // At info level the log still takes the [info] line that the status test expects.
    CaptureLog log_{TRV_LOG_INFO};
    trv_uint_t saved_process_ = 0, saved_generation_ = 0;
    trv_pid_t saved_pid_ = 0;
};

TEST_F(OsInitTest, MasterLearnsTheSystemAndUsesItsOwnId)
{
    // Without this variable the process counts as one no master started, and its own process id
    // becomes the unique id.
    ScopedVar unique("trv_unique", nullptr);

    ASSERT_EQ(trv_os_init(&log_.log), TRV_OK);
    EXPECT_TRUE(log_.lines.empty());

    EXPECT_EQ(trv_process, (trv_uint_t) TRV_PROCESS_SINGLE);
    EXPECT_STREQ((char *) trv_unique, std::to_string(getpid()).c_str());

    EXPECT_EQ(trv_win32_version, 300000u);
    EXPECT_EQ(trv_pagesize, (trv_uint_t) sysconf(_SC_PAGESIZE));
    // The shift must be the page size's exact power of two: for 4096 it is 12, as 1 << 12 is 4096.
    EXPECT_EQ((trv_uint_t) 1 << trv_pagesize_shift, trv_pagesize);
    if (trv_pagesize == 4096) {
        EXPECT_EQ(trv_pagesize_shift, 12u);
    }
    EXPECT_EQ(trv_allocation_granularity, 65536u);
    EXPECT_EQ(trv_ncpu, (trv_uint_t) sysconf(_SC_NPROCESSORS_ONLN));
    EXPECT_EQ(trv_cacheline_size, 64u);
    EXPECT_EQ(trv_max_wsabufs, 1048576u);

    EXPECT_NE(trv_acceptex, nullptr);
    EXPECT_NE(trv_getacceptexsockaddrs, nullptr);
    EXPECT_NE(trv_transmitfile, nullptr);
    EXPECT_NE(trv_transmitpackets, nullptr);
    EXPECT_NE(trv_connectex, nullptr);
    EXPECT_NE(trv_disconnectex, nullptr);

    ASSERT_EQ(trv_have_wsapoll, 1u);
    // Calls through the looked-up function to show that it works. With a timeout of 0 it returns
    // at once, and the invalid socket counts as not ready, hence 0.
    WSAPOLLFD fd = {INVALID_SOCKET, POLLRDNORM, 0};
    EXPECT_EQ(WSAPoll(&fd, 1, 0), 0);
}

TEST_F(OsInitTest, ProcessStartedByAMasterIsAWorker)
{
    // The variable's presence is what makes the process a worker. It takes over the master's id in
    // place of its own, together with the master's generation.
    ScopedVar unique("trv_unique", "4242");
    ScopedVar generation(TRV_SHM_GENERATION_VAR, "7");

    ASSERT_EQ(trv_os_init(&log_.log), TRV_OK);
    EXPECT_EQ(trv_process, (trv_uint_t) TRV_PROCESS_WORKER);
    EXPECT_STREQ((char *) trv_unique, "4242");
    EXPECT_EQ(trv_shm_generation, 7u);
}

TEST_F(OsInitTest, BadEnvironmentStopsTheStart)
{
    // An id that is too long and one that is empty fail alike, when the variable is read. The last
    // case has a good id, so the start gets as far as the generation and stops there because it is
    // not a number.
    struct {
        const char *unique;
        const char *generation;
        const char *message;
    } cases[] = {
        {"123456789012", nullptr,
         "GetEnvironmentVariable(\"trv_unique\") failed"},
        {"", nullptr, "GetEnvironmentVariable(\"trv_unique\") failed"},
        {"4242", "seven",
         "invalid \"trv_shm_generation\" environment variable"},
    };

    for (const auto &c : cases) {
        SCOPED_TRACE(c.message);
        ScopedVar unique("trv_unique", c.unique);
        ScopedVar generation(TRV_SHM_GENERATION_VAR, c.generation);
        // The first two cases expect the same message, so lines left from one would hide a silent
        // failure in the next.
        log_.lines.clear();

        EXPECT_EQ(trv_os_init(&log_.log), TRV_ERROR);
        EXPECT_TRUE(log_.contains("[emerg] "));
        EXPECT_TRUE(log_.contains(c.message));
    }
}

TEST_F(OsInitTest, StatusNamesProgramAndSystem)
{
    ScopedVar unique("trv_unique", nullptr);
    ASSERT_EQ(trv_os_init(&log_.log), TRV_OK);

    trv_os_status(&log_.log);
    ASSERT_EQ(log_.lines.size(), 2u);
    EXPECT_NE(log_.lines[0].find("[notice] "), std::string::npos);
    EXPECT_NE(log_.lines[0].find("vesk/5.2.1"), std::string::npos);
    EXPECT_NE(log_.lines[1].find("[info] "), std::string::npos);
    EXPECT_NE(
        log_.lines[1].find("OS: 300000 build:19045, \"\", suite:100, type:1"),
        std::string::npos)
        << log_.lines[1];
}

TEST_F(OsInitTest, DlerrorGivesTheSystemText)
{
    // The failed load sets the thread's last error, and trv_dlerror turns it into text. No other
    // system call may come between the two, or it could replace the error. The expected text lacks
    // the full stop and line break that end the system's own message.
    EXPECT_EQ(LoadLibraryA("C:\\no\\such\\module.dll"), nullptr);
    EXPECT_STREQ((char *) trv_dlerror(),
                 "The specified module could not be found");
}

} // namespace
