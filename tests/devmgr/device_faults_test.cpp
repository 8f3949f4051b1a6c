// The device manager against devices that accept only some TLS versions and
// against misbehaving ones: identity, sessions, values and state checks still
// answer, a failed session stop leaves no session behind, an answer to another
// question never becomes a value, and one slow device holds back nobody else.
#include "devmgr/support/DevmgrSupport.h"

#include "Platform/DeviceIo.h"

using namespace devmgrtest;
using devicesim::Device;
using devicesim::Fault;
using devicesim::TlsVersion;

namespace {

struct TlsDevice {
    const char* label;
    TlsVersion lowest;
    TlsVersion highest;
    const char* negotiated;
};

class TlsDevices : public WatcherTest, public ::testing::WithParamInterface<TlsDevice> {};

TEST_P(TlsDevices, IdentityValuesSessionsAndStateChecksAnswer) {
    auto sim = Device::create();
    sim->setSessionSsl(true);
    sim->setServiceSsl(true);
    sim->acceptTlsVersions(GetParam().lowest, GetParam().highest);
    sim->setValue("com.apple.mobile.backup", "WillEncrypt", true);
    std::shared_ptr<AMDevice> device = attach(sim);
    ASSERT_TRUE(device);
    EXPECT_EQ(device->udid(), sim->udid());
    EXPECT_EQ(device->deviceName(), "iPhone");
    EXPECT_EQ(device->productVer(), "16.4.1");
    EXPECT_EQ(sim->lastTlsVersion(), GetParam().negotiated);

    EXPECT_EQ(device->serialNumber(), "F17ZK0QXN72J");
    EXPECT_EQ(device->activationState(), "Activated");
    ASSERT_TRUE(device->deviceConnect());
    ASSERT_TRUE(device->startSession());
    EXPECT_TRUE(device->stopSession());
    EXPECT_TRUE(device->deviceDisconnect());

    EXPECT_EQ(device->checkDeviceInvalid(), 1);
    EXPECT_EQ(device->checkDeviceFinishSetting(), 1);
    EXPECT_EQ(device->openDeviceAfc(), 1);
    EXPECT_EQ(device->needInputPassword(), 0);
    EXPECT_EQ(device->checkDeviceBackupEncry(), 1);
    EXPECT_EQ(device->findMyiPhoneIsOpen(), 0);
    EXPECT_EQ(device->checkDeviceTrust(), 1);
    EXPECT_EQ(sim->lastTlsVersion(), GetParam().negotiated);
    EXPECT_TRUE(waitClosed(sim));
}

INSTANTIATE_TEST_SUITE_P(
    Devices, TlsDevices,
    ::testing::Values(TlsDevice{"TwelveAndLater", TlsVersion::V1_2, TlsVersion::V1_3, "TLSv1.3"},
                      TlsDevice{"TenOnly", TlsVersion::V1_0, TlsVersion::V1_0, "TLSv1"}),
    [](const ::testing::TestParamInfo<TlsDevice>& info) { return info.param.label; });

class ManagerFaults : public WatcherTest {};

TEST_F(ManagerFaults, AFailedSessionStopLeavesNoSessionFlagBehind) {
    auto sim = Device::create();
    std::shared_ptr<AMDevice> device = attach(sim);
    ASSERT_TRUE(device);
    ASSERT_TRUE(device->deviceConnect());
    ASSERT_TRUE(device->startSession());
    sim->failRequest("StopSession", "InvalidSessionID");
    EXPECT_FALSE(device->stopSession());
    EXPECT_EQ(device->lasterror(), failureText("AMDeviceStopSession", kAMDLockdownErrorBase + 25));
    sim->allowRequest("StopSession");

    // The next read opens its own session again instead of reading without one.
    sim->clearRequests();
    EXPECT_EQ(device->serialNumber(), "F17ZK0QXN72J");
    EXPECT_EQ(sim->countRequests("lockdown", "StartSession"), 1u);
    EXPECT_TRUE(device->deviceDisconnect());
}

TEST_F(ManagerFaults, AnAnswerToAnotherKeyNeverBecomesTheIdentity) {
    auto sim = Device::create();
    sim->injectFault("lockdown", "GetValue", Fault::StrayReply);
    std::shared_ptr<AMDevice> device = attach(sim);
    ASSERT_TRUE(device);
    EXPECT_FALSE(device->udid());
    EXPECT_FALSE(device->deviceName());
    EXPECT_FALSE(device->productVer());
    sim->clearFault("lockdown", "GetValue");
    EXPECT_EQ(device->deviceValueForKey("UniqueDeviceID").asString(), sim->udid());
    EXPECT_EQ(device->deviceValueForKey("DeviceName").asString(), "iPhone");
}

TEST_F(ManagerFaults, ASilentDeviceHoldsBackNeitherOtherArrivalsNorItsOwnOrder) {
    auto slow = Device::create();
    slow->injectFault("lockdown", "QueryType", Fault::Silent);
    simDevices.push_back(slow);
    mux().attach(slow);
    ASSERT_TRUE(pumpUntil([&] { return slow->countRequests("lockdown", "QueryType") > 0; }, 10s));

    // Every read of the slow device's identity waits for a whole deadline;
    // another device arrives meanwhile and is reported at once.
    auto quick = Device::create();
    simDevices.push_back(quick);
    {
        Watchdog watchdog(platform::kDeviceCallDeadline / 2);
        mux().attach(quick);
        ASSERT_TRUE(pumpUntil([&] { return recorder.connected.size() == 1; }, platform::kDeviceCallDeadline / 2));
        EXPECT_FALSE(watchdog.fired());
    }
    EXPECT_EQ(recorder.connected[0]->udid(), quick->udid());
    mux().detach(quick);
    ASSERT_TRUE(pumpUntil([&] { return recorder.disconnected.size() == 1; }, platform::kDeviceCallDeadline / 2));
    EXPECT_EQ(recorder.disconnected[0], recorder.connected[0]);

    // The slow device's removal waits behind its arrival, which the removal ends.
    mux().detach(slow);
    ASSERT_TRUE(pumpUntil([&] { return recorder.disconnected.size() == 2; }, platform::kDeviceCallDeadline));
    ASSERT_EQ(recorder.connected.size(), 2u);
    EXPECT_EQ(recorder.connected[1], recorder.disconnected[1]);
    EXPECT_FALSE(recorder.connected[1]->udid());
    EXPECT_EQ(recorder.connected[1]->deviceHandle(), nullptr);
}

}  // namespace
