// Shared by the device-manager tests: the process's simulated usbmuxd, a
// recording listener, run-loop pumping on the subscribing (main) thread and a
// capture of the system log.
//
// The watcher's subscription is process-wide and never ends, so every test of
// a process uses the one simulated usbmuxd, started before anything
// subscribes, and attaches and detaches its own devices on it.
#pragma once

#include "DeviceSim/DeviceSim.h"
#include "Module/DeviceManager/AMDevice.h"
#include "Module/DeviceManager/Quayside.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace devmgrtest {

using namespace std::chrono_literals;

// The process's simulated usbmuxd, started (and USBMUXD_SOCKET_ADDRESS set)
// on first use. Call before the first setListener() of the process.
devicesim::Usbmuxd& mux();

// Runs the calling thread's run loop until cond() holds, checking it on that
// thread between tasks; false after `limit`. *foreignStops (when given)
// counts runs of the loop that something other than this pump ended.
bool pumpUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit = 30s,
               int* foreignStops = nullptr);

// Stops the loop if it is still armed after `limit`, so that a wait that
// never ends fails the test instead of hanging it.
class Watchdog {
public:
    explicit Watchdog(std::chrono::milliseconds limit = 30s);
    ~Watchdog();
    bool fired() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

// Every system-log line written while it lives.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    std::vector<std::string> lines() const;
    bool contains(const std::string& line) const;
    size_t count(const std::string& line) const;
    size_t countPrefix(const std::string& prefix) const;

private:
    struct State;
    std::shared_ptr<State> state_;
    int token_;
};

// A listener that keeps what it was told (on the notification thread, which
// is the test's main thread).
struct RecordingListener {
    RecordingListener(bool takesConnected = true, bool takesDisconnected = true);
    DeviceListener listener;
    std::vector<std::shared_ptr<AMDevice>> connected;
    std::vector<std::shared_ptr<AMDevice>> disconnected;
};

// The platform reference's device identifier (the usbmuxd serial number).
std::string referenceUdid(am_device device);
// "<function> failed: <status in hex>".
std::string failureText(const char* function, am_status status);
// Entries of /proc/self/fd: the process's open descriptors (plus the listing's own).
size_t openDescriptors();

// Subscribes the watcher with its own listener and cleans up after each
// test: attached simulated devices are detached, the removals handled and
// every listed device detached from the watcher.
class WatcherTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Attaches the device and handles its arrival; the listed object.
    std::shared_ptr<AMDevice> attach(const std::shared_ptr<devicesim::Device>& device);
    // Detaches the device and handles its removal (the object's reference is cleared).
    void detach(const std::shared_ptr<devicesim::Device>& device, const std::shared_ptr<AMDevice>& object);
    // The most recent listed object whose reference names the device, or null.
    std::shared_ptr<AMDevice> listed(const std::string& udid) const;
    // Until the simulated device has no open connection left.
    static bool waitClosed(const std::shared_ptr<devicesim::Device>& device);

    Quayside* watcher() const { return Quayside::singleton(); }

    RecordingListener recorder;
    std::vector<std::shared_ptr<devicesim::Device>> simDevices;
};

}  // namespace devmgrtest
