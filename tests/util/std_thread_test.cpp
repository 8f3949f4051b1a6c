/*
 * Exercises the thread and mutex wrappers against real pthreads, checking both what they return
 * and what they cause. The thread bodies report through an atomic int on the test's stack, so a
 * test joins the thread, or polls until the store is seen, before that variable goes out of scope.
 * The lock is also probed with the raw trylock call, as a witness that does not depend on the
 * wrappers.
 */
#include "UtilityLib/std_lib/std_thread.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "util/support/Scratch.h"

namespace {

void* setFlag(void* argument) {
    static_cast<std::atomic<int>*>(argument)->store(1);
    return nullptr;
}

void* waitForever(void* argument) {
    static_cast<std::atomic<int>*>(argument)->store(1);
    for (;;) ::pause();  // a cancellation point
    return nullptr;
}

TEST(Thread, CreateRunsTheFunctionAndWaitJoinsIt) {
    std::atomic<int> flag{0};
    pthread_t handle{};
    ASSERT_TRUE(std_thread_create(setFlag, &flag, &handle));
    EXPECT_NE(handle, pthread_t{});
    EXPECT_TRUE(std_thread_wait(handle));
    EXPECT_EQ(flag.load(), 1);
}

TEST(Thread, CreateWithoutAHandlePointerStillStartsTheThread) {
    std::atomic<int> flag{0};
    EXPECT_TRUE(std_thread_create(setFlag, &flag, nullptr));
    // With no handle there is nothing to join, so polling the flag is what proves the thread ran.
    EXPECT_TRUE(testutil::waitUntil([&] { return flag.load() == 1; }));
}

TEST(Thread, ANullFunctionIsRefused) {
    // Preset to a valid handle, so that a write by the refused call would show.
    pthread_t handle = pthread_self();
    EXPECT_FALSE(std_thread_create(nullptr, nullptr, &handle));
    EXPECT_TRUE(pthread_equal(handle, pthread_self()));  // not written
    EXPECT_FALSE(std_thread_create(nullptr, nullptr, nullptr));
}

TEST(Thread, NullHandlesAreRefused) {
    EXPECT_FALSE(std_thread_wait(pthread_t{}));
    EXPECT_FALSE(std_thread_kill(pthread_t{}));
}

TEST(Thread, KillCancelsAtTheNextCancellationPoint) {
    std::atomic<int> started{0};
    pthread_t handle{};
    ASSERT_TRUE(std_thread_create(waitForever, &started, &handle));
    // Waits until the thread is inside its function, so the cancel meets a running body.
    ASSERT_TRUE(testutil::waitUntil([&] { return started.load() == 1; }));
    EXPECT_TRUE(std_thread_kill(handle));
    EXPECT_TRUE(std_thread_wait(handle));  // returns only because the thread ended
}

TEST(Lock, WrappersGiveThePlatformResults) {
    pthread_mutex_t mutex;
    ASSERT_EQ(std_thread_lock_init(&mutex), 0);
    ASSERT_EQ(std_thread_lock_enter(&mutex), 0);
    // trylock gives 0 or a positive error number, so -1 remains only if no result was stored.
    std::atomic<int> tried{-1};
    pthread_t other{};
    std::pair<pthread_mutex_t*, std::atomic<int>*> shared(&mutex, &tried);
    ASSERT_TRUE(std_thread_create(
        [](void* argument) -> void* {
            auto* pair = static_cast<std::pair<pthread_mutex_t*, std::atomic<int>*>*>(argument);
            pair->second->store(pthread_mutex_trylock(pair->first));
            return nullptr;
        },
        &shared, &other));
    ASSERT_TRUE(std_thread_wait(other));
    EXPECT_EQ(tried.load(), EBUSY);  // held by this thread
    EXPECT_EQ(std_thread_lock_leave(&mutex), 0);
    EXPECT_EQ(pthread_mutex_trylock(&mutex), 0);
    // Gives back the lock that trylock just took; destroying a held mutex is undefined behaviour.
    EXPECT_EQ(std_thread_lock_leave(&mutex), 0);
    EXPECT_EQ(std_thread_lock_delete(&mutex), 0);
}

TEST(Lock, NullMutexIsRefused) {
    EXPECT_EQ(std_thread_lock_init(nullptr), EINVAL);
    EXPECT_EQ(std_thread_lock_enter(nullptr), EINVAL);
    EXPECT_EQ(std_thread_lock_leave(nullptr), EINVAL);
    EXPECT_EQ(std_thread_lock_delete(nullptr), EINVAL);
}

}  // namespace
