// Shared by the AFC tests: one simulated device and a media directory object on it, made as
// the device object's factory makes it.
#pragma once

#include "devmgr/support/ServiceClientTest.h"
#include "Module/DeviceManager/AFCDirectoryAccess.h"

#include <memory>
#include <string>

namespace devmgrtest {

class MediaDirectoryTest : public ServiceClientTest {
protected:
    void SetUp() override {
        ServiceClientTest::SetUp();
        dir = make(AFCMediaDirectory::initWithAMDevice);
        ASSERT_TRUE(dir);
        media = sim->afcFolder("com.apple.afc");
    }
    void TearDown() override {
        dir.reset();
        ServiceClientTest::TearDown();
    }

    std::unique_ptr<AFCMediaDirectory> dir;
    std::string media;  // the media folder on the host
};

}  // namespace devmgrtest
