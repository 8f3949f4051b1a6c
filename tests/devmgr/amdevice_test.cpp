// The device object against the simulated device: identity, values, the
// connection and session calls, the failure texts and a cleared reference.
#include "devmgr/support/DevmgrSupport.h"

#include <unistd.h>

using namespace devmgrtest;
using devicesim::Device;

namespace {

// Tests begin after the arrival work is over: the device is attached, its connections are closed
// and the request log is empty. The request counts checked in a test therefore come from that
// test's own calls.
class AMDeviceTest : public WatcherTest {
protected:
    void SetUp() override {
        WatcherTest::SetUp();
        sim = Device::create();
        // Set before the attach, because the name is read on arrival.
        sim->setValue("", "DeviceName", "Kitchen iPhone");
        device = attach(sim);
        // A failed ASSERT in SetUp makes gtest skip the test body, so the tests can use device
        // without a null check.
        ASSERT_TRUE(device);
        ASSERT_TRUE(waitClosed(sim));
        // This comes after the wait, since a request of the arrival still under way would
        // otherwise land in the cleared log and upset the counts.
        sim->clearRequests();
    }

    // A reference kept from a device that has since been removed: every
    // platform call on it fails.
    am_device removedReference() {
        am_device reference = device->deviceHandle();
        detach(sim, device);
        return reference;
    }

    std::shared_ptr<Device> sim;
    std::shared_ptr<AMDevice> device;
};

TEST_F(AMDeviceTest, ArrivalReadsIdentityAndClosesEverything) {
    EXPECT_EQ(device->deviceName(), "Kitchen iPhone");
    EXPECT_EQ(device->udid(), sim->udid());
    EXPECT_EQ(device->productVer(), "16.4.1");
    EXPECT_EQ(device->description(), "AMDevice('Kitchen iPhone')");
    EXPECT_FALSE(device->lasterror());
    EXPECT_TRUE(device->isDevice(device->deviceHandle()));
    EXPECT_FALSE(device->isDevice(nullptr));
}

// Nothing here is answered from a cache. Type, class and serial number make one GetValue each and
// the activation state two, hence 5; the second activation read must also see the value changed in
// between.
TEST_F(AMDeviceTest, ReadOnlyPropertiesAskTheDeviceEveryTime) {
    EXPECT_EQ(device->productType(), "iPhone14,5");
    EXPECT_EQ(device->deviceClass(), "iPhone");
    EXPECT_EQ(device->serialNumber(), "F17ZK0QXN72J");
    EXPECT_EQ(device->activationState(), "Activated");
    sim->setValue("", "ActivationState", "Unactivated");
    EXPECT_EQ(device->activationState(), "Unactivated");
    EXPECT_EQ(sim->countRequests("lockdown", "GetValue"), 5u);
    EXPECT_TRUE(waitClosed(sim));
}

TEST_F(AMDeviceTest, ValuesKeepTheTypeTheDeviceGives) {
    PlistRef capacity = device->deviceValueForKeyInDomain("BatteryCurrentCapacity", "com.apple.mobile.battery");
    EXPECT_EQ(capacity.asInt64(), 87);
    PlistRef charging = device->deviceValueForKeyInDomain("BatteryIsCharging", "com.apple.mobile.battery");
    EXPECT_EQ(charging.asBool(), false);
    PlistRef domain = device->allDeviceValuesForDomain("com.apple.mobile.battery");
    ASSERT_EQ(domain.type(), PLIST_DICT);
    EXPECT_EQ(PlistRef::int64Of(domain["BatteryCurrentCapacity"]), 87);
    EXPECT_EQ(device->deviceValueForKey("UniqueChipID").type(), PLIST_UINT);
    EXPECT_EQ(device->deviceValueForKey("DevicePublicKey").type(), PLIST_DATA);

    // An unknown key and an unknown domain both give an empty reference, and these reads must
    // leave the device closed just as the successful ones do.
    EXPECT_FALSE(device->deviceValueForKey("NoSuchKey"));
    EXPECT_FALSE(device->deviceValueForKeyInDomain("WillEncrypt", "com.example.none"));
    EXPECT_TRUE(waitClosed(sim));
}

// A value read takes over the connection that is already open and ends the session on its way out.
// A caller that needs its session after a read has to start it again.
TEST_F(AMDeviceTest, ValueReadEndsTheSessionTheHostHoldsButKeepsItsConnection) {
    ASSERT_TRUE(device->deviceConnect());
    ASSERT_TRUE(device->startSession());
    EXPECT_EQ(device->deviceValueForKey("DeviceName").asString(), "Kitchen iPhone");

    // The session is gone: stopping it again is a platform failure.
    EXPECT_FALSE(device->stopSession());
    EXPECT_EQ(device->lasterror(), failureText("AMDeviceStopSession", kAMDSessionInactiveError));
    // The connection the host opened is still there, and the next read uses it.
    EXPECT_EQ(sim->openConnections(), 1u);
    EXPECT_TRUE(device->deviceValueForKey("DeviceName"));
    EXPECT_EQ(sim->openConnections(), 1u);
    // The one Connect is the host's own deviceConnect. If either read had opened a connection for
    // itself, the count would be 2 or more.
    EXPECT_EQ(sim->countRequests("usbmuxd", "Connect"), 1u);

    EXPECT_TRUE(device->deviceDisconnect());
    EXPECT_TRUE(waitClosed(sim));
}

// A second deviceConnect on an open connection succeeds, and it needs no second disconnect: the
// single deviceDisconnect at the end leaves nothing open.
TEST_F(AMDeviceTest, ConnectionAndSessionCallsReachThePlatformEveryTime) {
    EXPECT_TRUE(device->deviceConnect());
    EXPECT_TRUE(device->deviceConnect());
    EXPECT_TRUE(device->startSession());
    EXPECT_TRUE(device->stopSession());
    EXPECT_FALSE(device->lasterror());
    EXPECT_EQ(sim->countRequests("lockdown", "StartSession"), 1u);
    EXPECT_EQ(sim->countRequests("lockdown", "StopSession"), 1u);
    EXPECT_TRUE(device->deviceDisconnect());
    EXPECT_TRUE(waitClosed(sim));
}

TEST_F(AMDeviceTest, DisconnectEndsTheSessionItHeld) {
    ASSERT_TRUE(device->deviceConnect());
    ASSERT_TRUE(device->startSession());
    // No stopSession comes first; the disconnect alone has to leave the device closed.
    EXPECT_TRUE(device->deviceDisconnect());
    EXPECT_TRUE(waitClosed(sim));
    // Drops the StartSession made by the host above, so that the count of 1 below belongs to the
    // serial number read.
    sim->clearRequests();
    // The next read of a value that needs a session opens one of its own.
    EXPECT_EQ(device->serialNumber(), "F17ZK0QXN72J");
    EXPECT_EQ(sim->countRequests("lockdown", "StartSession"), 1u);
    EXPECT_TRUE(waitClosed(sim));
}

TEST_F(AMDeviceTest, FailedSessionStartMakesOneRecoveryRound) {
    sim->setPairingState(devicesim::PairingState::TrustRevoked);
    LogCapture log;
    ASSERT_TRUE(device->deviceConnect());
    EXPECT_FALSE(device->startSession());
    const std::string text = failureText("AMDeviceStartSession", kAMDInvalidHostIDError);
    EXPECT_EQ(device->lasterror(), text);
    // The failure is logged once per attempt, so the text appears twice although lasterror() holds
    // it once.
    EXPECT_EQ(log.count(text), 2u);
    // Two attempts, the second on a fresh connection, and no more.
    EXPECT_EQ(sim->countRequests("lockdown", "StartSession"), 2u);
    EXPECT_EQ(sim->countRequests("usbmuxd", "Connect"), 2u);

    // A device that trusts the host again is reached on the first try.
    sim->setPairingState(devicesim::PairingState::Paired);
    sim->clearRequests();
    // No deviceConnect is needed between the failed start and this one. Success also clears the
    // text that the failed round left.
    EXPECT_TRUE(device->startSession());
    EXPECT_FALSE(device->lasterror());
    EXPECT_EQ(sim->countRequests("lockdown", "StartSession"), 1u);
    EXPECT_TRUE(device->stopSession());
    EXPECT_TRUE(device->deviceDisconnect());
}

TEST_F(AMDeviceTest, StartServiceGivesAUsableSocketOrLogsTheStatusFields) {
    ASSERT_TRUE(device->deviceConnect());
    ASSERT_TRUE(device->startSession());
    int32_t socket = device->_startService("com.apple.afc");
    EXPECT_GT(socket, 0);
    // A started socket belongs to the caller, who must close it. A failed start returns 0, and the
    // test keeps that from closing descriptor 0, which is standard input.
    if (socket > 0) close(socket);

    sim->refuseService("com.apple.afc", "ServiceProhibited");
    LogCapture log;
    EXPECT_EQ(device->_startService("com.apple.afc"), 0);
    // 0xE8010022: 0x3a, then (>> 14) & 0xfff = 0x4, then & 0x3fff = 0x22.
    static_assert(kAMDServiceProhibitedError == 0xE8010022, "fields below assume this status");
    EXPECT_TRUE(log.contains("AMDeviceStartService failed: 0x3a,0x4,0x22"));
    // A refused service is only logged. Unlike a failed connect or session start it sets no last
    // error, so a caller has to look at the returned 0.
    EXPECT_FALSE(device->lasterror());

    EXPECT_TRUE(device->stopSession());
    EXPECT_TRUE(device->deviceDisconnect());
}

TEST_F(AMDeviceTest, CheckStatusKeepsAndLogsTheFailureText) {
    LogCapture log;
    EXPECT_FALSE(device->checkStatusFrom(kAMDPasswordProtectedError, "AMDevicePair"));
    // The text is the name of the call, then " failed: " and the status in lowercase hex without a
    // 0x prefix.
    EXPECT_EQ(device->lasterror(), "AMDevicePair failed: e800001a");
    EXPECT_TRUE(log.contains("AMDevicePair failed: e800001a"));
    // Status 0 is success, and it also clears the text kept from the failure before it.
    EXPECT_TRUE(device->checkStatusFrom(0, "AMDevicePair"));
    EXPECT_FALSE(device->lasterror());

    device->setLastError("something else");
    EXPECT_EQ(device->lasterror(), "something else");
    EXPECT_TRUE(log.contains("something else"));
    device->clearLastError();
    EXPECT_FALSE(device->lasterror());
}

// The simulated device is still attached here; only the object has dropped its handle. Calls then
// fail with false, an empty value or 0, according to their return type.
TEST_F(AMDeviceTest, ForgottenDeviceReachesNothing) {
    device->forgetDevice();
    EXPECT_EQ(device->deviceHandle(), nullptr);
    EXPECT_FALSE(device->deviceConnect());
    EXPECT_FALSE(device->startSession());
    EXPECT_FALSE(device->stopSession());
    EXPECT_FALSE(device->deviceDisconnect());
    EXPECT_FALSE(device->deviceValueForKey("DeviceName"));
    EXPECT_FALSE(device->allDeviceValuesForDomain("com.apple.mobile.battery"));
    EXPECT_FALSE(device->productType());
    EXPECT_EQ(device->_startService("com.apple.afc"), 0);
    // SetUp emptied the log, so an empty log here shows that the calls above failed inside the
    // object and sent nothing.
    EXPECT_TRUE(sim->requests().empty());
}

TEST_F(AMDeviceTest, UnreachableDeviceStillYieldsAnObjectWithoutIdentity) {
    // Done before the LogCapture begins, so that anything logged while detaching cannot shift
    // lines[0] or add to the count of 5.
    am_device reference = removedReference();
    LogCapture log;
    std::optional<std::string> bust;
    std::shared_ptr<AMDevice> object = AMDevice::initWithDeviceOrBust(reference, &bust);
    ASSERT_TRUE(object);
    const std::string connectText = failureText("AMDeviceConnect", kAMDDeviceGoneError);
    EXPECT_EQ(bust, connectText);
    // The failing call logs it and the initialiser logs it again; each of the
    // three identity reads then tries to connect once more.
    std::vector<std::string> lines = log.lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], connectText);
    EXPECT_EQ(lines[1], connectText);
    EXPECT_EQ(log.count(connectText), 5u);
    EXPECT_FALSE(object->deviceName());
    EXPECT_FALSE(object->udid());
    EXPECT_FALSE(object->productVer());
    EXPECT_EQ(object->description(), "AMDevice('(null)')");

    // A value read that cannot connect leaves the text of its stopSession.
    EXPECT_FALSE(object->deviceValueForKey("DeviceName"));
    // The read goes on to its closing steps even though the connect failed, so the later failure
    // replaces the connect text. After a failed read, lasterror() may thus name a different call
    // from the one that failed first.
    EXPECT_EQ(object->lasterror(), failureText("AMDeviceStopSession", kAMDDeviceGoneError));
    // An object is returned for an unreachable device here too, so a non-null result does not mean
    // that the device answers.
    EXPECT_TRUE(AMDevice::deviceFrom(reference));
}

TEST_F(AMDeviceTest, TerminationClosesWhatTheHostHeldOpen) {
    ASSERT_TRUE(device->deviceConnect());
    ASSERT_TRUE(device->startSession());
    NotificationCenter::defaultCenter().postNotificationName(NSApplicationWillTerminateNotification, nullptr);
    // Checked without a wait: the session must already be stopped by the time the post returns,
    // since a terminating host may not get another chance.
    EXPECT_EQ(sim->countRequests("lockdown", "StopSession"), 1u);
    EXPECT_TRUE(waitClosed(sim));
    // Nothing was left open for a second notice to close.
    NotificationCenter::defaultCenter().postNotificationName(NSApplicationWillTerminateNotification, nullptr);
    EXPECT_EQ(sim->countRequests("lockdown", "StopSession"), 1u);
}

TEST_F(AMDeviceTest, ReleaseClosesWhatTheHostHeldOpen) {
    // A second object on the same handle, held only by this test, so that the reset below really
    // destroys it while the fixture's device lives on.
    std::shared_ptr<AMDevice> own = AMDevice::deviceFrom(device->deviceHandle());
    ASSERT_TRUE(own);
    // Creating the object reads the identity from the device, so its traffic has to finish and be
    // cleared, as in SetUp.
    ASSERT_TRUE(waitClosed(sim));
    sim->clearRequests();
    ASSERT_TRUE(own->deviceConnect());
    ASSERT_TRUE(own->startSession());
    // Neither stopSession nor deviceDisconnect was called, so both are left to the destructor, and
    // StopSession must have been sent before reset() returns.
    own.reset();
    EXPECT_EQ(sim->countRequests("lockdown", "StopSession"), 1u);
    EXPECT_TRUE(waitClosed(sim));
}

TEST_F(AMDeviceTest, ApplicationAttributesAreKeptAsGiven) {
    EXPECT_FALSE(device->applicationAttributes());
    device->setApplicationAttributes(std::vector<std::string>{"CFBundleIdentifier", "CFBundleVersion"});
    EXPECT_EQ(device->applicationAttributes(), (std::vector<std::string>{"CFBundleIdentifier", "CFBundleVersion"}));
    // The list is optional: nullopt means that none is set, which is not the same as an empty
    // list.
    device->setApplicationAttributes(std::nullopt);
    EXPECT_FALSE(device->applicationAttributes());
}

}  // namespace
