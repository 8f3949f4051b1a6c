/*
 * Lets a test on the main thread wait for events that arrive through its run loop, and brings the
 * process-wide watcher back to rest between tests. Waiting rests on pumpUntil, which runs the loop
 * while a helper thread keeps queuing checks of the condition; attaching and detaching a simulated
 * device are built on it. The watchdog and the log capture keep their state in shared pointers,
 * because another thread or an observer uses it as well.
 */
#include "devmgr/support/DevmgrSupport.h"

#include "Platform/RunLoop.h"
#include "Platform/SystemLog.h"

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <thread>

namespace devmgrtest {

devicesim::Usbmuxd& mux() { return devicesim::Usbmuxd::shared(); }

namespace {

// Shared between a pump and the tasks it queues, which may outlive it.
struct PumpState {
    // Atomic because the ticker thread reads it. The two plain flags below are touched only on the
    // loop's thread, by the queued tasks and by the pump itself.
    std::atomic<bool> active{true};
    bool satisfied = false;
    bool ownStop = false;
};

}  // namespace

bool pumpUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit, int* foreignStops) {
    if (foreignStops) *foreignStops = 0;
    if (cond()) return true;
    std::shared_ptr<RunLoop> loop = RunLoop::current();
    auto state = std::make_shared<PumpState>();
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Queued tasks hold their own copy, since the caller's function object may be gone by the time
    // a leftover task runs.
    std::function<bool()> check = cond;

    std::thread ticker([loop, state, check, deadline] {
        while (state->active) {
            std::this_thread::sleep_for(5ms);
            loop->perform([loop, state, check, deadline] {
                // A task still queued after the pump has ended stops here, so it neither calls the
                // condition nor stops a loop that now runs for somebody else.
                if (!state->active || state->ownStop) return;
                // Checked before the deadline, so a condition that holds at the last tick still
                // counts as met.
                if (check()) state->satisfied = true;
                if (state->satisfied || std::chrono::steady_clock::now() > deadline) {
                    state->ownStop = true;
                    loop->stop();
                }
            });
        }
    });
    // run() also returns when other code stops the loop. That is counted, and the loop is entered
    // again unless the condition now holds: two such stops with the condition still false give a
    // count of 2 and a third run. The ticker goes on meanwhile, so the deadline stays in force.
    for (;;) {
        loop->run();
        if (state->ownStop) break;
        if (foreignStops) ++*foreignStops;
        if (cond()) {
            state->satisfied = true;
            break;
        }
    }
    // Has to come before the join, because the ticker leaves its loop only once it sees false.
    state->active = false;
    ticker.join();
    return state->satisfied;
}

struct Watchdog::State {
    std::mutex mu;
    std::condition_variable cv;
    bool dismissed = false;
    std::atomic<bool> fired{false};
    std::thread thread;
};

Watchdog::Watchdog(std::chrono::milliseconds limit) : state_(std::make_shared<State>()) {
    // Fetched here, on the constructing thread; inside the new thread current() would not name the
    // loop to be stopped.
    std::shared_ptr<RunLoop> loop = RunLoop::current();
    std::shared_ptr<State> state = state_;
    state_->thread = std::thread([loop, state, limit] {
        std::unique_lock<std::mutex> lock(state->mu);
        // True means dismissed, even if that happened before the wait began; false means the limit
        // passed, and only then is the loop stopped.
        if (state->cv.wait_for(lock, limit, [&] { return state->dismissed; })) return;
        state->fired = true;
        loop->stop();
    });
}

Watchdog::~Watchdog() {
    {
        std::lock_guard<std::mutex> lock(state_->mu);
        // Set under the lock so that the thread cannot miss it between testing the flag and going
        // to sleep. After the join no late stop() can come.
        state_->dismissed = true;
    }
    state_->cv.notify_all();
    state_->thread.join();
}

bool Watchdog::fired() const { return state_->fired; }

struct LogCapture::State {
    mutable std::mutex mu;
    std::vector<std::string> lines;
};

LogCapture::LogCapture() : state_(std::make_shared<State>()) {
    std::shared_ptr<State> state = state_;
    // The observer shares ownership of the state instead of pointing to the capture object.
    token_ = SystemLogAddObserver([state](const std::string& text) {
        std::lock_guard<std::mutex> lock(state->mu);
        state->lines.push_back(text);
    });
}

LogCapture::~LogCapture() { SystemLogRemoveObserver(token_); }

std::vector<std::string> LogCapture::lines() const {
    std::lock_guard<std::mutex> lock(state_->mu);
    return state_->lines;
}

bool LogCapture::contains(const std::string& line) const { return count(line) > 0; }

size_t LogCapture::count(const std::string& line) const {
    std::vector<std::string> all = lines();
    return static_cast<size_t>(std::count(all.begin(), all.end(), line));
}

// rfind with position 0 can match only at the start of a line. An empty prefix therefore counts
// every line.
size_t LogCapture::countPrefix(const std::string& prefix) const {
    std::vector<std::string> all = lines();
    return static_cast<size_t>(
        std::count_if(all.begin(), all.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
}

// The callbacks capture this, so a recorder must not be copied or moved once built. A callback
// that is not wanted stays empty.
RecordingListener::RecordingListener(bool takesConnected, bool takesDisconnected) {
    if (takesConnected)
        listener.deviceConnected = [this](const std::shared_ptr<AMDevice>& d) { connected.push_back(d); };
    if (takesDisconnected)
        listener.deviceDisconnected = [this](const std::shared_ptr<AMDevice>& d) { disconnected.push_back(d); };
}

std::string referenceUdid(am_device device) { return device ? AMDeviceGetIdentifier(device) : ""; }

std::string failureText(const char* function, am_status status) {
    char text[128];
    snprintf(text, sizeof text, "%s failed: %x", function, status);
    return text;
}

void WatcherTest::SetUp() {
    mux();
    watcher()->setListener(&recorder.listener);
}

void WatcherTest::TearDown() {
    for (const auto& device : simDevices) {
        if (!device->attached()) continue;
        // Collected before the detach, since afterwards the references are cleared and could no
        // longer be matched to the udid. With no match the wait ends at once.
        std::vector<std::shared_ptr<AMDevice>> objects;
        for (const auto& d : watcher()->devices())
            if (d->_device && referenceUdid(d->_device) == device->udid()) objects.push_back(d);
        mux().detach(device);
        EXPECT_TRUE(pumpUntil([&] {
            return std::all_of(objects.begin(), objects.end(), [](const auto& d) { return !d->_device; });
        })) << "removal of " << device->udid() << " not handled";
    }
    std::vector<std::shared_ptr<AMDevice>> listedNow = watcher()->devices();
    for (const auto& d : listedNow) watcher()->detachDevice(d);
    // The watcher was given a pointer into recorder, which is destroyed together with the fixture.
    watcher()->setListener(nullptr);
}

std::shared_ptr<AMDevice> WatcherTest::listed(const std::string& udid) const {
    const auto& all = watcher()->devices();
    // Searched from the back, so the newest object wins when the same device was attached more
    // than once.
    for (auto it = all.rbegin(); it != all.rend(); ++it)
        if ((*it)->_device && referenceUdid((*it)->_device) == udid) return *it;
    return nullptr;
}

std::shared_ptr<AMDevice> WatcherTest::attach(const std::shared_ptr<devicesim::Device>& device) {
    simDevices.push_back(device);
    // The list also has to grow, otherwise an older object with the same udid could end the wait
    // early. If nothing arrives the result is null, which callers must test.
    const size_t before = watcher()->devices().size();
    mux().attach(device);
    const std::string udid = device->udid();
    pumpUntil([&] { return watcher()->devices().size() > before && listed(udid); });
    std::shared_ptr<AMDevice> object = listed(udid);
    EXPECT_TRUE(object) << "arrival of " << udid << " not handled";
    return object;
}

void WatcherTest::detach(const std::shared_ptr<devicesim::Device>& device, const std::shared_ptr<AMDevice>& object) {
    mux().detach(device);
    EXPECT_TRUE(pumpUntil([&] { return !object->_device; })) << "removal of " << device->udid() << " not handled";
}

// The count includes the "." and ".." entries as well, so only the difference between two calls is
// meaningful. It is 0 when the directory cannot be opened.
size_t openDescriptors() {
    size_t n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d)) ++n;
        closedir(d);
    }
    return n;
}

bool WatcherTest::waitClosed(const std::shared_ptr<devicesim::Device>& device) {
    return devicesim::waitUntil([&] { return device->openConnections() == 0; });
}

}  // namespace devmgrtest
