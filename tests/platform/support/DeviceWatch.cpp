/*
 * Turns the platform's asynchronous device notifications into calls a test can block on. The
 * callback appends to one event list under a mutex and wakes the waiters; a wait scans that list
 * from an index taken before the attach or detach that should cause the event, so older events are
 * not mistaken for the new one. AttachedDevice ties an attach and its detach to a scope.
 */
#include "DeviceWatch.h"

#include "Platform/RunLoop.h"

#include <chrono>
#include <future>

namespace platformtest {

namespace {
constexpr auto kEventLimit = std::chrono::seconds(30);
}

DeviceWatch& DeviceWatch::shared() {
    static DeviceWatch* watch = new DeviceWatch;  // lives as long as its thread: the whole process
    return *watch;
}

DeviceWatch::DeviceWatch() {
    devicesim::Usbmuxd::shared();
    std::promise<am_status> subscribed;
    auto result = subscribed.get_future();
    std::thread([this, &subscribed] {
        // Written before the promise is fulfilled, so the constructor's get() makes the value
        // visible to later callers of threadId().
        threadId_ = std::this_thread::get_id();
        am_device_notification subscription = nullptr;
        subscribed.set_value(AMDeviceNotificationSubscribe(&DeviceWatch::callback, 0, 1, this, &subscription));
        for (;;) RunLoop::current()->run();
    }).detach();
    if (result.get() != kAMDSuccess) abort();
    mux().waitForListeners(1);
}

void DeviceWatch::callback(am_device_notification_callback_info* info, void* context) {
    auto* self = static_cast<DeviceWatch*>(context);
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->events_.push_back(Event{info->dev, info->msg, AMDeviceGetIdentifier(info->dev)});
    self->changed_.notify_all();
}

int DeviceWatch::waitForEvent(size_t from, const std::function<bool(const Event&)>& match) {
    std::unique_lock<std::mutex> lock(mutex_);
    int found = -1;
    // The predicate is also tested before the first sleep, so an event that came between the
    // trigger and this call is found at once. After 30 seconds without a match, found is still -1.
    changed_.wait_for(lock, kEventLimit, [&] {
        for (size_t i = from; i < events_.size(); ++i) {
            if (match(events_[i])) {
                found = static_cast<int>(i);
                return true;
            }
        }
        return false;
    });
    return found;
}

int DeviceWatch::waitFor(const std::string& udid, DeviceNotificationMessage message, size_t from) {
    return waitForEvent(from, [&](const Event& e) { return e.udid == udid && e.message == message; });
}

std::vector<Event> DeviceWatch::events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
}

am_device DeviceWatch::attach(const std::shared_ptr<devicesim::Device>& device) {
    size_t from = events().size();
    mux().attach(device);
    int i = waitFor(device->udid(), kAMDeviceArrived, from);
    return i < 0 ? nullptr : events()[static_cast<size_t>(i)].device;
}

bool DeviceWatch::detach(const std::shared_ptr<devicesim::Device>& device, am_device ref) {
    size_t from = events().size();
    mux().detach(device);
    return waitForEvent(from, [&](const Event& e) { return e.device == ref && e.message == kAMDeviceRemoved; }) >= 0;
}

AttachedDevice::AttachedDevice(std::shared_ptr<devicesim::Device> device) : device_(std::move(device)) {
    ref_ = DeviceWatch::shared().attach(device_);
    attached_ = ref_ != nullptr;
}

AttachedDevice::~AttachedDevice() { detach(); }

bool AttachedDevice::detach() {
    if (!attached_) return false;
    // Cleared first, so the destructor's call after an explicit detach returns false and does not
    // detach twice.
    attached_ = false;
    return DeviceWatch::shared().detach(device_, ref_);
}

}  // namespace platformtest
