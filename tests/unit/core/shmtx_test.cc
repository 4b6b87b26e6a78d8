/* Shared-memory mutex and read-write lock, across processes and threads. */

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "test_fork.h"

#include "trv_config.h"
#include "trv_core.h"
#include "tarvo.h"

namespace {

using test_fork::in_child;
using test_fork::start_child;
using test_fork::wait_all;

/* One named page-file mapping shared with forked children. */
class ShmtxTest : public ::testing::Test {
  protected:
    // The lock word holds the trv_pid of its holder, so the global must carry the real process id
    // before the first lock call. TearDown puts the saved values back for the tests that follow.
    void SetUp() override
    {
        saved_pid_ = trv_pid;
        saved_ncpu_ = trv_ncpu;
        trv_pid = (trv_pid_t) getpid();
        trv_ncpu = (trv_uint_t) sysconf(_SC_NPROCESSORS_ONLN);

        // The pid keeps test processes that run at the same time apart, because CreateFileMappingA
        // opens the existing mapping when a name is taken.
        std::string name = "trv_shmtx_test_" + std::to_string(getpid());
        handle_ = CreateFileMappingA(INVALID_HANDLE_VALUE, NULL, PAGE_READWRITE,
                                     0, 65536, name.c_str());
        ASSERT_NE(handle_, nullptr);
        mem_ = (u_char *) MapViewOfFile(handle_, FILE_MAP_WRITE, 0, 0, 0);
        ASSERT_NE(mem_, nullptr);

        // The lock word lies at offset 0, and a page-file mapping starts out zeroed, so the mutex
        // begins free.
        sh_ = (trv_shmtx_sh_t *) mem_;
        ASSERT_EQ(trv_shmtx_create(&mtx_, sh_, (u_char *) "test"), TRV_OK);
    }

    void TearDown() override
    {
        UnmapViewOfFile(mem_);
        CloseHandle(handle_);
        trv_pid = saved_pid_;
        trv_ncpu = saved_ncpu_;
    }

    trv_pid_t saved_pid_ = 0;
    trv_uint_t saved_ncpu_ = 0;
    HANDLE handle_ = nullptr;
    u_char *mem_ = nullptr;
    trv_shmtx_sh_t *sh_ = nullptr;
    trv_shmtx_t mtx_{};
};

TEST_F(ShmtxTest, EightProcessesKeepTheCountExact)
{
    constexpr int kProcs = 8;
    constexpr int kRounds = 100000;

    // Lock, start flag and counter sit 64 bytes apart, so with 64-byte cache lines the spinning on
    // one does not slow the others. Both words start at zero like the rest of the mapping.
    auto *start = (volatile uint32_t *) (mem_ + 64);
    auto *counter = (volatile uint64_t *) (mem_ + 128);

    std::vector<pid_t> pids;
    for (int i = 0; i < kProcs; i++) {
        pids.push_back(start_child([&] {
            // fork() copied the parent's trv_pid. Without its own id here, all children would lock
            // under the same one and could release each other's lock.
            trv_pid = (trv_pid_t) getpid();
            trv_shmtx_t m{};
            trv_shmtx_create(&m, sh_, (u_char *) "test");

            /* everybody starts together, for contention */
            for (int n = 0; *start == 0; n++) {
                // Ends the child with code 2 if the start flag never comes, so the parent gets a
                // failure to report instead of waiting forever.
                if (n > 10000000) {
                    return 2;
                }
                SwitchToThread();
            }

            for (int n = 0; n < kRounds; n++) {
                // The increment is a separate load and store, so only the mutex keeps two
                // processes from reading the same value. One lost update leaves the total below 8
                // * 100000 = 800000.
                trv_shmtx_lock(&m);
                *counter = *counter + 1;
                trv_shmtx_unlock(&m);
            }
            return 0;
        }));
    }

    __atomic_store_n(start, 1, __ATOMIC_SEQ_CST);

    for (int code : wait_all(pids)) {
        EXPECT_EQ(code, 0);
    }
    EXPECT_EQ(*counter, (uint64_t) kProcs * kRounds);
    EXPECT_EQ(sh_->lock, 0u);
}

TEST_F(ShmtxTest, HeldMutexRefusesTryLockAndForeignUnlock)
{
    EXPECT_EQ(mtx_.spin, (trv_uint_t) TRV_SHMTX_SPIN);

    ASSERT_EQ(trv_shmtx_trylock(&mtx_), 1u);
    EXPECT_EQ(sh_->lock, (uint32_t) trv_pid);

    /* held: another try fails at once, also in this process */
    EXPECT_EQ(trv_shmtx_trylock(&mtx_), 0u);

    /* another process can neither take it nor release it */
    int rc = in_child([&] {
        // With its own id the child's unlock does not match the word, which still names the
        // parent. The parent checks that once the child has ended.
        trv_pid = (trv_pid_t) getpid();
        if (trv_shmtx_trylock(&mtx_) != 0) {
            return 1;
        }
        trv_shmtx_unlock(&mtx_);
        return 0;
    });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(sh_->lock, (uint32_t) trv_pid);

    trv_shmtx_unlock(&mtx_);
    EXPECT_EQ(sh_->lock, 0u);

    /* a mutex kept for try-locks only keeps that setting */
    trv_shmtx_t trylock_only{};
    // Has to be set before trv_shmtx_create, which gave the zeroed mtx_ the value TRV_SHMTX_SPIN
    // instead.
    trylock_only.spin = TRV_SHMTX_TRYLOCK_ONLY;
    trv_shmtx_create(&trylock_only, sh_, (u_char *) "test");
    EXPECT_EQ(trylock_only.spin, TRV_SHMTX_TRYLOCK_ONLY);
}

TEST_F(ShmtxTest, LockOfADeadHolderIsReleasedByItsPid)
{
    pid_t holder = 0;
    int rc = in_child([&] {
        trv_pid = (trv_pid_t) getpid();
        // The word is in the shared mapping, so it keeps the child's pid after the child is gone.
        trv_shmtx_lock(&mtx_);
        return 0; /* ends holding it */
    });
    ASSERT_EQ(rc, 0);

    holder = (pid_t) sh_->lock;
    EXPECT_NE(holder, 0);
    EXPECT_NE(holder, getpid());
    EXPECT_EQ(trv_shmtx_trylock(&mtx_), 0u);

    /* only the holder's id releases it */
    EXPECT_EQ(trv_shmtx_force_unlock(&mtx_, (uint32_t) getpid()), 0u);
    EXPECT_EQ(trv_shmtx_force_unlock(&mtx_, 0), 0u);
    EXPECT_EQ(sh_->lock, (uint32_t) holder);
    EXPECT_EQ(trv_shmtx_force_unlock(&mtx_, (uint32_t) holder), 1u);
    EXPECT_EQ(sh_->lock, 0u);

    trv_shmtx_lock(&mtx_);
    EXPECT_EQ(sh_->lock, (uint32_t) trv_pid);
    trv_shmtx_unlock(&mtx_);
}

/* Polls cond for at most ms; whether it became true. */
template <typename F>
bool
eventually(F cond, int ms)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) {
            return true;
        }
        std::this_thread::yield();
    }
    // One last check after the deadline, so a thread that was descheduled past it does not miss a
    // condition that has come true.
    return cond();
}

TEST(RwLock, WriterWaitsForReadersAndReadersForTheWriter)
{
    trv_uint_t saved_ncpu = trv_ncpu;

    for (trv_uint_t ncpu : {(trv_uint_t) 1, (trv_uint_t) 4}) {
        SCOPED_TRACE(ncpu);
        trv_ncpu = ncpu;

        trv_atomic_t word = 0;
        trv_rwlock_rlock(&word);
        trv_rwlock_rlock(&word);
        EXPECT_EQ(word, 2u);

        std::atomic<bool> writing{false}, release{false};
        std::thread writer([&] {
            trv_rwlock_wlock(&word);
            writing = true;
            while (!release) {
                std::this_thread::yield();
            }
            trv_rwlock_unlock(&word);
        });

        /* the writer stays out while a reader is in */
        EXPECT_FALSE(eventually([&] { return writing.load(); }, 50));
        trv_rwlock_unlock(&word);
        // One unlock takes the word from 2 to 1, so a reader is still in and the writer must go on
        // waiting.
        EXPECT_FALSE(eventually([&] { return writing.load(); }, 20));
        trv_rwlock_unlock(&word);
        ASSERT_TRUE(eventually([&] { return writing.load(); }, 5000));
        EXPECT_EQ(word, TRV_RWLOCK_WLOCK);

        /* and a reader waits for the writer */
        std::atomic<bool> reading{false};
        std::thread reader([&] {
            trv_rwlock_rlock(&word);
            reading = true;
        });
        EXPECT_FALSE(eventually([&] { return reading.load(); }, 50));
        // Must come before the join: the writer loops until release is set and only then unlocks.
        release = true;
        writer.join();
        reader.join();
        EXPECT_TRUE(reading);
        EXPECT_EQ(word, 1u);

        // The reader thread ended without unlocking, which left the count at 1. The word records
        // no owner for a reader, so this thread can release it.
        trv_rwlock_unlock(&word);
        EXPECT_EQ(word, 0u);

        /* an unlock of a free word never makes it look held by a writer */
        trv_rwlock_unlock(&word);
        EXPECT_EQ(word, 0u);
    }

    trv_ncpu = saved_ncpu;
}

} // namespace
