// Clients close their service socket when they go (the AFC directories through
// their connection, and a vend the device refuses through the service base):
// making and releasing thousands of them leaves the process's open
// descriptors where they were.
#include "devmgr/support/ServiceClientTest.h"

#include "Module/DeviceManager/AFCDirectoryAccess.h"
#include "Module/DeviceManager/AMFileRelay.h"
#include "Module/DeviceManager/AMNotificationProxy.h"
#include "Module/DeviceManager/AMSpringboardServices.h"
#include "Module/DeviceManager/AMSyslogRelay.h"

using namespace devmgrtest;

namespace {

class ServiceDescriptors : public ServiceClientTest {};

TEST_F(ServiceDescriptors, ReleasedClientsLeaveNoDescriptorOpen) {
    ASSERT_TRUE(device->deviceConnect());
    ASSERT_TRUE(device->startSession());
    // One of each first, so that whatever a first use sets up for good is open already.
    auto once = [&] {
        return AMSpringboardServices::initWithAMDevice(*device) && AMFileRelay::initWithAMDevice(*device) &&
               AMSyslogRelay::initWithAMDeviceListenerMessage(*device, nullptr, Selector()) &&
               AMNotificationProxy::initWithAMDevice(*device) && AFCMediaDirectory::initWithAMDevice(*device) &&
               !AFCApplicationDirectory::initWithAMDeviceAndName(*device, "com.example.missing");
    };
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(once());
    auto settled = [&](size_t limit) {
        return devicesim::waitUntil([&] { return sim->openConnections() == 1 && openDescriptors() <= limit; }, 10s);
    };
    ASSERT_TRUE(settled(SIZE_MAX));  // lockdown only
    const size_t before = openDescriptors();
    for (int i = 0; i < 750; ++i) ASSERT_TRUE(once()) << i;
    // The simulated device lives in this process too: its ends close as its
    // connection threads finish.
    EXPECT_TRUE(settled(before)) << openDescriptors() << " open, " << before << " before";
    device->stopSession();
    device->deviceDisconnect();
}

}  // namespace
