/*
 * Gives a test its own usbmuxd with one attached device; the helpers reach that device by the id
 * the attachment returned.
 */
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

std::unique_ptr<DeviceLink> SimDeviceTest::startService(const std::string& name) {
    auto link = openLockdown();
    if (!link) return nullptr;
    startSession(*link, *device, mux->systemBuid());
    Plist req = Plist::dict();
    req.set("Service", Plist::string(name));
    Plist r = lockdown(*link, "StartService", req);
    // Port 0 counts as a refusal and becomes null.
    uint64_t port = Plist(r.copyAt("Port")).asUInt();
    if (!port) return nullptr;
    // The lockdown link lives until this returns, so the session is still open while connecting.
    return openPort(*mux, id, static_cast<uint16_t>(port));
}

}  // namespace simtest
