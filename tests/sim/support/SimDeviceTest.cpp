#include "sim/support/SimDeviceTest.h"

#include <string>

namespace simtest {

void SimDeviceTest::SetUp() {
    std::string error;
    mux = devicesim::Usbmuxd::start(&error);
    ASSERT_TRUE(mux) << error;
    device = devicesim::Device::create();
    id = mux->attach(device);
}

std::unique_ptr<DeviceLink> SimDeviceTest::openLockdown() { return openPort(*mux, id, 62078); }

}  // namespace simtest
