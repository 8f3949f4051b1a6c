// A fixture with a usbmuxd of the test's own and one default simulated device
// attached to it.
#pragma once

#include "sim/support/HostClient.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

namespace simtest {

class SimDeviceTest : public ::testing::Test {
protected:
    void SetUp() override;
    // A connection to the device's lockdown port; null when usbmuxd refuses.
    std::unique_ptr<DeviceLink> openLockdown();
    // Starts service `name` in a session of its own and connects to it; null when refused.
    std::unique_ptr<DeviceLink> startService(const std::string& name);

    std::unique_ptr<devicesim::Usbmuxd> mux;
    std::shared_ptr<devicesim::Device> device;
    uint32_t id = 0;
};

}  // namespace simtest
