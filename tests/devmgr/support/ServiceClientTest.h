// Shared by the service clients' tests: one simulated device, and clients
// made as the device object's factories make them (connection and session
// opened around the initialiser and closed again).
#pragma once

#include "devmgr/support/DevmgrSupport.h"

#include <memory>
#include <utility>

namespace devmgrtest {

class ServiceClientTest : public WatcherTest {
protected:
    void SetUp() override {
        WatcherTest::SetUp();
        sim = devicesim::Device::create();
        device = attach(sim);
        ASSERT_TRUE(device);
        ASSERT_TRUE(waitClosed(sim));
    }

    // The client the initialiser gives, inside a connection and session of its own.
    template <class Init>
    auto make(Init init) -> decltype(init(std::declval<AMDevice&>())) {
        decltype(init(std::declval<AMDevice&>())) client;
        if (!device->deviceConnect()) return client;
        if (device->startSession()) {
            client = init(*device);
            device->stopSession();
        }
        device->deviceDisconnect();
        return client;
    }

    std::shared_ptr<devicesim::Device> sim;
    std::shared_ptr<AMDevice> device;
};

}  // namespace devmgrtest
