// A run loop per thread. A loop runs tasks performed onto it, in the order
// they were performed, while its thread runs it, until it is stopped.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

class RunLoop : public std::enable_shared_from_this<RunLoop> {
public:
    using Task = std::function<void()>;

    // The calling thread's loop, made on first use. Another thread may keep
    // the pointer; once the owning thread has ended, nothing more runs on it.
    static std::shared_ptr<RunLoop> current();
    // The loop of the process's main thread (made on first use, from any thread).
    static std::shared_ptr<RunLoop> main();

    // Runs the loop on the calling thread, which must be its own, until stop().
    // Runs nest: stop() ends the innermost run. Returns false at once when
    // called from another thread.
    bool run();
    // Ends the innermost run of this loop (from any thread). A loop that is not
    // running ignores it.
    void stop();
    // Stops the calling thread's loop.
    static void stopCurrent();
    bool isRunning() const;

    // Queues the task to run on this loop's thread. With wait, blocks until it
    // has run; a task performed with wait on the loop's own thread runs at once.
    // Returns false (and runs nothing) when the loop's thread has ended.
    bool perform(Task task, bool wait = false);

    bool isMain() const { return isMain_; }
    // True on the loop's own thread.
    bool isCurrentThread() const;

    ~RunLoop();

    // Loops are made only through current() and main().
    RunLoop(long kernelThread, bool isMain);
    RunLoop(const RunLoop&) = delete;
    RunLoop& operator=(const RunLoop&) = delete;

private:
    friend struct RunLoopThreadExit;
    void threadEnded();

    const long thread_;  // kernel thread id (the process id for the main thread)
    const bool isMain_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Task> tasks_;
    int depth_ = 0;           // nested runs under way
    int stopRequests_ = 0;    // runs asked to end, innermost first
    bool ended_ = false;      // the owning thread has exited
};
