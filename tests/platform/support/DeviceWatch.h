// Device references for the platform tests: one simulated usbmuxd for the
// process and one subscription on a thread of its own that runs its run loop
// for the life of the process and records every notification.
#pragma once

#include "DeviceSim/DeviceSim.h"
#include "Platform/MobileDevice.h"

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace platformtest {

struct Event {
    am_device device;
    DeviceNotificationMessage message;
    std::string udid;
};

class DeviceWatch {
public:
    // Starts the simulated usbmuxd (before anything subscribes) and the watch.
    static DeviceWatch& shared();

    devicesim::Usbmuxd& mux() { return devicesim::Usbmuxd::shared(); }

    // Attaches the device and waits for its arrival; its reference (null on timeout).
    am_device attach(const std::shared_ptr<devicesim::Device>& device);
    // Detaches it and waits until its removal has been delivered.
    bool detach(const std::shared_ptr<devicesim::Device>& device, am_device ref);

    // Waits for an event matching udid and message after `from` events; its index or -1.
    int waitFor(const std::string& udid, DeviceNotificationMessage message, size_t from = 0);
    std::vector<Event> events();
    std::thread::id threadId() const { return threadId_; }

private:
    DeviceWatch();
    static void callback(am_device_notification_callback_info* info, void* context);
    // Waits for an event after `from` events that `match` accepts; its index or -1.
    int waitForEvent(size_t from, const std::function<bool(const Event&)>& match);

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Event> events_;
    std::thread::id threadId_;
};

// An attached, paired, unlocked simulated device with its reference,
// detached again at the end of the test.
class AttachedDevice {
public:
    explicit AttachedDevice(std::shared_ptr<devicesim::Device> device = devicesim::Device::create());
    ~AttachedDevice();
    AttachedDevice(const AttachedDevice&) = delete;
    AttachedDevice& operator=(const AttachedDevice&) = delete;

    devicesim::Device& sim() { return *device_; }
    std::shared_ptr<devicesim::Device> simShared() { return device_; }
    am_device ref() const { return ref_; }
    // Detaches now (the destructor then does nothing).
    bool detach();

private:
    std::shared_ptr<devicesim::Device> device_;
    am_device ref_ = nullptr;
    bool attached_ = false;
};

}  // namespace platformtest
