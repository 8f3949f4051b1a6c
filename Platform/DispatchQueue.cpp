#include "Platform/DispatchQueue.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace platform {
namespace {

// Threads are added while every existing one is busy, so tasks that block do
// not hold back the others; idle threads stay for later tasks.
class GlobalQueue {
public:
    void async(void* context, void (*work)(void*)) {
        std::lock_guard<std::mutex> lock(mutex_);
        tasks_.push_back(Task{context, work});
        if (idle_ < tasks_.size()) {
            try {
                std::thread([this] { run(); }).detach();
                ++idle_;
            } catch (const std::system_error&) {
                // No thread to spare: the task waits for a busy one to finish.
            }
        }
        ready_.notify_one();
    }

private:
    struct Task {
        void* context;
        void (*work)(void*);
    };

    void run() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            ready_.wait(lock, [this] { return !tasks_.empty(); });
            --idle_;
            Task task = tasks_.front();
            tasks_.pop_front();
            lock.unlock();
            if (task.work) task.work(task.context);
            lock.lock();
            ++idle_;
        }
    }

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<Task> tasks_;
    std::size_t idle_ = 0;  // threads not running a task
};

GlobalQueue& globalQueue() {
    // Never destroyed: its threads live as long as the process.
    static GlobalQueue* queue = new GlobalQueue;
    return *queue;
}

}  // namespace

void dispatchGlobalAsync(void* context, void (*work)(void*)) {
    globalQueue().async(context, work);
}

}  // namespace platform
