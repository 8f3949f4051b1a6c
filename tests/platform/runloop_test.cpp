/*
 * These tests check the run loop's contract across threads: one loop per thread, tasks run in
 * order on the owning thread, and runs end only when stopped. Work enters through perform, which
 * can also wait for the task, and stop requests count only while a run is under way. LoopThread
 * supplies a background loop, while other tests run the loop of the test's own thread. The last
 * tests check that work offered to a loop whose thread has ended is refused and that a waiter is
 * not left hanging.
 */
#include "Platform/RunLoop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// A thread that runs its run loop until told to finish.
class LoopThread {
public:
    LoopThread() {
        std::promise<std::shared_ptr<RunLoop>> ready;
        auto f = ready.get_future();
        // The thread starts in the constructor's body, after all members are initialised, so it
        // can read finish_ at once. It borrows the local promise, which is one reason the
        // constructor waits for the loop before returning.
        thread_ = std::thread([this, &ready] {
            auto loop = RunLoop::current();
            ready.set_value(loop);
            while (!finish_) loop->run();
        });
        loop_ = f.get();
    }
    ~LoopThread() {
        // The flag is set before the stop, in one task on the loop's thread. A stop alone would
        // only make the thread enter run again, and a stop sent from outside could fall between
        // two runs and be ignored.
        loop_->perform([this] {
            finish_ = true;
            RunLoop::stopCurrent();
        });
        thread_.join();
    }
    RunLoop& loop() { return *loop_; }
    std::shared_ptr<RunLoop> shared() { return loop_; }
    std::thread::id id() const { return thread_.get_id(); }

private:
    std::thread thread_;
    std::shared_ptr<RunLoop> loop_;
    bool finish_ = false;  // touched only on the loop's thread
};

TEST(RunLoop, CurrentIsOnePerThread) {
    auto here = RunLoop::current();
    EXPECT_EQ(here, RunLoop::current());
    // Holding the shared pointer keeps the loop object alive after its thread has ended, so the
    // two loops can be compared as living objects.
    std::shared_ptr<RunLoop> there;
    std::thread([&] { there = RunLoop::current(); }).join();
    EXPECT_NE(here, there);
    EXPECT_TRUE(here->isCurrentThread());
    EXPECT_FALSE(there->isCurrentThread());
}

TEST(RunLoop, MainIsTheMainThreadsLoopFromAnyThread) {
    // gtest runs tests on the process's main thread.
    EXPECT_EQ(RunLoop::main(), RunLoop::current());
    EXPECT_TRUE(RunLoop::main()->isMain());
    std::shared_ptr<RunLoop> fromOther;
    std::shared_ptr<RunLoop> otherCurrent;
    std::thread([&] {
        fromOther = RunLoop::main();
        otherCurrent = RunLoop::current();
    }).join();
    EXPECT_EQ(fromOther, RunLoop::main());
    EXPECT_FALSE(otherCurrent->isMain());
}

TEST(RunLoop, TasksRunOnTheLoopsThreadInOrder) {
    LoopThread t;
    std::mutex m;
    std::vector<int> order;
    std::vector<std::thread::id> where;
    for (int i = 0; i < 50; ++i) {
        // The index is captured by value because the loop variable changes before the task runs;
        // everything else outlives the tasks and is captured by reference.
        t.loop().perform([&, i] {
            std::lock_guard<std::mutex> l(m);
            order.push_back(i);
            where.push_back(std::this_thread::get_id());
        });
    }
    ASSERT_TRUE(t.loop().perform([] {}, true));  // every earlier task has run
    std::lock_guard<std::mutex> l(m);
    ASSERT_EQ(order.size(), 50u);
    for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(order[i], i);
        EXPECT_EQ(where[i], t.id());
    }
}

TEST(RunLoop, PerformAndWaitReturnsAfterTheTaskRan) {
    LoopThread t;
    std::atomic<bool> ran{false};
    ASSERT_TRUE(t.loop().perform(
        [&] {
            // Yielding gives a caller that does not really wait a chance to return first and see
            // the flag still false.
            std::this_thread::yield();
            ran = true;
        },
        true));
    EXPECT_TRUE(ran);
}

TEST(RunLoop, PerformAndWaitOnOwnThreadRunsAtOnce) {
    bool ran = false;
    // The task has to run inside the call: this thread is not running its loop, so waiting for a
    // queued task would block forever.
    EXPECT_TRUE(RunLoop::current()->perform([&] { ran = true; }, true));
    EXPECT_TRUE(ran);
}

TEST(RunLoop, RunUntilStoppedFromATask) {
    auto loop = RunLoop::current();
    int ran = 0;
    loop->perform([&] { ++ran; });
    loop->perform([&] {
        ++ran;
        RunLoop::stopCurrent();
    });
    // The stop takes effect after the second task, so the count is 2 when the first run returns.
    // This task stays queued ahead of the next stop task and brings the count to 3 in the second
    // run.
    loop->perform([&] { ++ran; });  // left for the next run
    EXPECT_TRUE(loop->run());
    EXPECT_EQ(ran, 2);
    EXPECT_FALSE(loop->isRunning());
    loop->perform([&] { RunLoop::stopCurrent(); });
    loop->run();
    EXPECT_EQ(ran, 3);
}

TEST(RunLoop, StopFromAnotherThreadEndsTheRun) {
    auto loop = RunLoop::current();
    std::thread stopper([loop] {
        // Stop only once the run is under way, so the request is not ignored.
        loop->perform([] {}, true);
        loop->stop();
    });
    EXPECT_TRUE(loop->run());
    stopper.join();
}

TEST(RunLoop, StopEndsOnlyTheInnermostRun) {
    auto loop = RunLoop::current();
    std::vector<std::string> steps;
    loop->perform([&] {
        steps.push_back("outer task");
        // The inner task is queued while the outer one is still running, so only the nested run
        // can execute it. Its stop ends that nested run, control returns to the outer task, and
        // the second stop ends the outer run.
        loop->perform([&] {
            steps.push_back("inner task");
            RunLoop::stopCurrent();
        });
        loop->run();
        steps.push_back("inner run ended");
        RunLoop::stopCurrent();
    });
    loop->run();
    EXPECT_EQ(steps, (std::vector<std::string>{"outer task", "inner task", "inner run ended"}));
}

TEST(RunLoop, StopWhileNotRunningIsIgnored) {
    auto loop = RunLoop::current();
    loop->stop();
    bool ran = false;
    loop->perform([&] {
        ran = true;
        RunLoop::stopCurrent();
    });
    loop->run();
    EXPECT_TRUE(ran);  // the earlier stop did not end this run before its task
}

TEST(RunLoop, RunFromAnotherThreadIsRefused) {
    LoopThread t;
    EXPECT_FALSE(t.loop().run());
}

TEST(RunLoop, PerformOntoAnEndedThreadFailsInsteadOfHanging) {
    std::shared_ptr<RunLoop> loop;
    std::thread([&] { loop = RunLoop::current(); }).join();
    bool ran = false;
    // Both forms are tried: the waiting one must return false instead of blocking, and the plain
    // one must report that the task will not run.
    EXPECT_FALSE(loop->perform([&] { ran = true; }, true));
    EXPECT_FALSE(loop->perform([&] { ran = true; }));
    EXPECT_FALSE(ran);
}

TEST(RunLoop, WaiterIsReleasedWhenTheThreadEndsWithTheTaskQueued) {
    std::promise<std::shared_ptr<RunLoop>> made;
    std::promise<void> queued;
    std::thread owner([&] {
        made.set_value(RunLoop::current());
        queued.get_future().wait();  // ends without ever running its loop
    });
    auto loop = made.get_future().get();
    std::atomic<bool> ran{false};
    // The waiter needs a thread of its own, since the test thread has to let the owner finish
    // while the waiter may be blocked.
    auto waiter = std::async(std::launch::async, [&] { return loop->perform([&] { ran = true; }, true); });
    // Whether the task was queued before the owner ended or offered after it,
    // the waiter comes back with false.
    queued.set_value();
    owner.join();
    EXPECT_FALSE(waiter.get());
    EXPECT_FALSE(ran);
}

}  // namespace
