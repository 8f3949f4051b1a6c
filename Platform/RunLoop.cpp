#include "Platform/RunLoop.h"

#include <sys/syscall.h>
#include <unistd.h>

namespace {

long kernelThreadId() { return static_cast<long>(syscall(SYS_gettid)); }

}  // namespace

// Marks the thread's loop ended when the thread exits, so that performs onto
// it fail instead of waiting for ever.
struct RunLoopThreadExit {
    std::shared_ptr<RunLoop> loop;
    ~RunLoopThreadExit() {
        if (loop) loop->threadEnded();
    }
};

RunLoop::RunLoop(long kernelThread, bool isMain) : thread_(kernelThread), isMain_(isMain) {}

RunLoop::~RunLoop() = default;

std::shared_ptr<RunLoop> RunLoop::main() {
    // Kept past static destruction: other threads may still post at exit.
    static std::shared_ptr<RunLoop>* loop = new std::shared_ptr<RunLoop>(std::make_shared<RunLoop>(getpid(), true));
    return *loop;
}

std::shared_ptr<RunLoop> RunLoop::current() {
    const long tid = kernelThreadId();
    if (tid == getpid()) return main();  // the main thread ends with the process
    thread_local RunLoopThreadExit holder;
    if (!holder.loop) holder.loop = std::make_shared<RunLoop>(tid, false);
    return holder.loop;
}

bool RunLoop::isCurrentThread() const { return kernelThreadId() == thread_; }

bool RunLoop::run() {
    if (!isCurrentThread()) return false;
    std::unique_lock<std::mutex> lock(mutex_);
    const int myDepth = ++depth_;
    for (;;) {
        // A stop request belongs to the innermost run.
        if (stopRequests_ > 0 && depth_ == myDepth) {
            --stopRequests_;
            break;
        }
        if (!tasks_.empty()) {
            Task task = std::move(tasks_.front());
            tasks_.pop_front();
            lock.unlock();
            task();
            task = nullptr;  // captured state goes before the next task runs
            lock.lock();
            continue;
        }
        wake_.wait(lock);
    }
    --depth_;
    return true;
}

void RunLoop::stop() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (depth_ > stopRequests_) ++stopRequests_;
    wake_.notify_all();
}

void RunLoop::stopCurrent() { current()->stop(); }

bool RunLoop::isRunning() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return depth_ > 0;
}

namespace {

struct Completion {
    std::mutex m;
    std::condition_variable cv;
    bool finished = false;
    bool ran = false;
};

// Owned by the queued task: its end (after running, or when the task is
// dropped because the thread ended) releases the waiter.
struct CompletionSignal {
    std::shared_ptr<Completion> c;
    ~CompletionSignal() {
        std::lock_guard<std::mutex> l(c->m);
        c->finished = true;
        c->cv.notify_all();
    }
};

}  // namespace

bool RunLoop::perform(Task task, bool wait) {
    if (!task) return false;
    if (wait && isCurrentThread()) {
        task();
        return true;
    }
    std::shared_ptr<Completion> completion;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (ended_) return false;
        if (wait) {
            completion = std::make_shared<Completion>();
            auto signal = std::make_shared<CompletionSignal>();
            signal->c = completion;
            tasks_.push_back([task = std::move(task), signal] {
                task();
                std::lock_guard<std::mutex> l(signal->c->m);
                signal->c->ran = true;
            });
        } else {
            tasks_.push_back(std::move(task));
        }
        wake_.notify_all();
    }
    if (!wait) return true;
    std::unique_lock<std::mutex> l(completion->m);
    completion->cv.wait(l, [&] { return completion->finished; });
    return completion->ran;
}

void RunLoop::threadEnded() {
    std::deque<Task> dropped;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ended_ = true;
        dropped.swap(tasks_);
    }
    // Dropped here, outside the lock; waiters are released by their signals.
}
