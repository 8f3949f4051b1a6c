// The device watcher against the simulated usbmuxd: arrivals, removals,
// waiting on the subscribing thread, identity refresh and the listener.
#include "devmgr/support/DevmgrSupport.h"

#include "Platform/RunLoop.h"

#include <thread>

using namespace devmgrtest;
using devicesim::Device;
using devicesim::PairingState;

namespace {

constexpr char kWaitStart[] = "calling CFRunLoopRun(), plug iPod in now!!!";
constexpr char kWaitEnd[] = "back from calling CFRunLoopRun()";
constexpr char kLacks[] = "Ignoring lacks message";

// The uneven spacing belongs to the logged line and is compared exactly. A text the device did not
// give appears as "(null)", which callers pass in literally.
std::string identityLine(const std::string& udid, const std::string& name, const std::string& version) {
    return "######  _udid:" + udid + "   _deviceName:" + name + "  _productVer:" + version + "######";
}

class QuaysideTest : public WatcherTest {
protected:
    // Hands one notification to the watcher as the platform would.
    void notify(am_device reference, DeviceNotificationMessage message) {
        am_device_notification_callback_info info{reference, message, nullptr};
        Quayside::notify_callback(&info, watcher());
    }
};

TEST_F(QuaysideTest, ArrivalListsTheDeviceAndTellsTheListener) {
    LogCapture log;
    auto sim = Device::create();
    // Set before attaching, since the watcher reads the identity while it handles the arrival and
    // later changes are not picked up by themselves.
    sim->setValue("", "DeviceName", "Lounge iPad");
    sim->setValue("", "ProductVersion", "17.2");
    std::shared_ptr<AMDevice> device = attach(sim);
    ASSERT_TRUE(device);

    ASSERT_EQ(recorder.connected.size(), 1u);
    EXPECT_EQ(recorder.connected[0], device);
    // New objects go to the end of the list, a position the identity refresh relies on.
    EXPECT_EQ(watcher()->devices().back(), device);
    EXPECT_EQ(device->udid(), sim->udid());
    EXPECT_EQ(device->deviceName(), "Lounge iPad");
    EXPECT_EQ(device->productVer(), "17.2");
    EXPECT_TRUE(log.contains(identityLine(sim->udid(), "Lounge iPad", "17.2")));
    EXPECT_FALSE(log.contains(kLacks));
    EXPECT_TRUE(recorder.disconnected.empty());
    // The connection opened to read the identity is not kept: the listed object is left
    // disconnected.
    EXPECT_TRUE(waitClosed(sim));
}

TEST_F(QuaysideTest, RemovalClearsTheReferenceAndKeepsTheDeviceListedUntilDetached) {
    auto sim = Device::create();
    std::shared_ptr<AMDevice> device = attach(sim);
    ASSERT_TRUE(device);
    detach(sim, device);

    ASSERT_EQ(recorder.disconnected.size(), 1u);
    EXPECT_EQ(recorder.disconnected[0], device);
    EXPECT_EQ(device->deviceHandle(), nullptr);
    EXPECT_EQ(device->udid(), sim->udid());  // identity outlives the reference
    EXPECT_EQ(watcher()->devices().back(), device);

    // A removal by itself leaves the object in the list with a null reference. This call is what
    // takes it out.
    watcher()->detachDevice(device);
    EXPECT_TRUE(watcher()->devices().empty());
    // The local pointer, one entry in recorder.connected and one in recorder.disconnected make
    // three. A fourth would mean that the watcher still held the device after detachDevice.
    EXPECT_EQ(device.use_count(), 3);  // this test, the fixture's listener records
}

TEST_F(QuaysideTest, WaitEndsWithAnArrival) {
    LogCapture log;
    auto sim = Device::create();
    // Attached through usbmuxd directly. The fixture's attach handles the arrival before it
    // returns, which would leave nothing for the wait to end on.
    mux().attach(sim);
    simDevices.push_back(sim);
    Watchdog watchdog;
    EXPECT_TRUE(watcher()->waitForConnection());
    // Shows that the arrival ended the wait and not the watchdog, which is there so that a wait
    // without end cannot hang the run.
    EXPECT_FALSE(watchdog.fired());
    ASSERT_EQ(recorder.connected.size(), 1u);
    EXPECT_EQ(recorder.connected[0]->udid(), sim->udid());
    EXPECT_EQ(log.count(kWaitStart), 1u);
    EXPECT_EQ(log.count(kWaitEnd), 1u);
}

TEST_F(QuaysideTest, WaitEndsWithARemoval) {
    auto sim = Device::create();
    std::shared_ptr<AMDevice> device = attach(sim);
    ASSERT_TRUE(device);
    // Again not the fixture's detach: the removal has to be still pending when the wait begins.
    mux().detach(sim);
    Watchdog watchdog;
    EXPECT_TRUE(watcher()->waitForConnection());
    EXPECT_FALSE(watchdog.fired());
    EXPECT_EQ(device->deviceHandle(), nullptr);
    EXPECT_EQ(recorder.disconnected.size(), 1u);
}

TEST_F(QuaysideTest, RemovalOfAnUnlistedDeviceTellsNobodyAndStillEndsTheWait) {
    auto sim = Device::create();
    std::shared_ptr<AMDevice> device = attach(sim);
    ASSERT_TRUE(device);
    // With the object off the list, the removal finds no match, so no listener is told and no
    // reference is cleared. Ending the wait must not depend on finding one.
    watcher()->detachDevice(device);
    mux().detach(sim);
    Watchdog watchdog;
    EXPECT_TRUE(watcher()->waitForConnection());
    EXPECT_FALSE(watchdog.fired());
    EXPECT_TRUE(recorder.disconnected.empty());
    EXPECT_NE(device->deviceHandle(), nullptr);  // nobody forgot it
}

TEST_F(QuaysideTest, ArrivalWhileNobodyWaitsLeavesTheRunLoopAlone) {
    auto sim = Device::create();
    simDevices.push_back(sim);
    mux().attach(sim);
    // Starts at -1 so that a count pumpUntil failed to write could not pass for zero.
    int foreignStops = -1;
    EXPECT_TRUE(pumpUntil([&] { return recorder.connected.size() == 1; }, 30s, &foreignStops));
    // The watcher stops the run loop only to end its own waitForConnection. A stop at any other
    // time would break off a loop that somebody else is running, and it would be counted here.
    EXPECT_EQ(foreignStops, 0);
    mux().detach(sim);
    EXPECT_TRUE(pumpUntil([&] { return recorder.disconnected.size() == 1; }, 30s, &foreignStops));
    EXPECT_EQ(foreignStops, 0);
}

TEST_F(QuaysideTest, UnreachableDeviceIsStillListedAndReportedWithoutIdentity) {
    LogCapture log;
    auto sim = Device::create();
    // Gone before its arrival is handled: the watcher cannot connect to it.
    mux().attach(sim);
    mux().detach(sim);
    // Both notices are waited for together, as both are queued before the loop first runs.
    ASSERT_TRUE(pumpUntil([&] { return recorder.connected.size() == 1 && recorder.disconnected.size() == 1; }));
    std::shared_ptr<AMDevice> device = recorder.connected[0];
    // The removal is matched by reference, so an object without any identity is still found and is
    // the same one that was reported as connected.
    EXPECT_EQ(recorder.disconnected[0], device);
    EXPECT_FALSE(device->deviceName());
    EXPECT_FALSE(device->udid());
    EXPECT_FALSE(device->productVer());
    EXPECT_TRUE(log.contains(kLacks));
    // At least one, not an exact number, because the identity is read in several steps that can
    // each fail to connect.
    EXPECT_GE(log.countPrefix("AMDeviceConnect failed: "), 1u);
    EXPECT_TRUE(log.contains(identityLine("(null)", "(null)", "(null)")));
}

// Waits until a refresh for the device has been handled: the watcher reads
// the three identity values, each in its own session.
bool handleRefresh(const std::shared_ptr<Device>& sim) {
    // Cleared first, so that the sessions counted below belong to this refresh and not to the
    // arrival.
    sim->clearRequests();
    mux().notifyPaired(sim->deviceId());
    return pumpUntil([&] {
        // Three ended sessions show that the values were read, but not that the watcher has stored
        // them. The other two conditions wait until its connections are closed and it has finished
        // reading. The watcher asked is the shared instance.
        return sim->countRequests("lockdown", "StopSession") >= 3 && sim->openConnections() == 0 &&
               !Quayside::singleton()->isReadingIdentity();
    });
}

TEST_F(QuaysideTest, IdentityRefreshFillsOnlyTheMissingTexts) {
    LogCapture log;
    auto sim = Device::create();
    sim->setValue("", "DeviceName", "Old Name");
    // Without this value the arrival leaves udid unset and logs the lacks message once, giving the
    // refresh exactly one gap to fill.
    sim->removeValue("", "UniqueDeviceID");
    std::shared_ptr<AMDevice> device = attach(sim);
    ASSERT_TRUE(device);
    EXPECT_FALSE(device->udid());
    EXPECT_EQ(log.count(kLacks), 1u);

    // All three values change on the device, but only the missing one may be taken over: the name
    // stays "Old Name" and the version stays "16.4.1", both read on arrival.
    sim->setValue("", "UniqueDeviceID", sim->udid());
    sim->setValue("", "DeviceName", "New Name");
    sim->setValue("", "ProductVersion", "18.0");
    ASSERT_TRUE(handleRefresh(sim));

    EXPECT_EQ(device->udid(), sim->udid());
    EXPECT_EQ(device->deviceName(), "Old Name");
    EXPECT_EQ(device->productVer(), "16.4.1");
    // A refresh completes the existing object and is not reported to the listener as another
    // arrival.
    EXPECT_EQ(recorder.connected.size(), 1u);
    EXPECT_EQ(watcher()->devices().size(), 1u);
}

TEST_F(QuaysideTest, TrustGivenLaterCompletesTheIdentity) {
    LogCapture log;
    auto sim = Device::create();
    // With the host not yet known to the device, the identity cannot be read, yet the device is
    // listed and reported all the same.
    sim->setPairingState(PairingState::HostUnknown);
    std::shared_ptr<AMDevice> device = attach(sim);
    ASSERT_TRUE(device);
    EXPECT_FALSE(device->udid());
    EXPECT_FALSE(device->deviceName());
    EXPECT_TRUE(log.contains(kLacks));
    ASSERT_EQ(recorder.connected.size(), 1u);

    // Pairing saves the host's record, and usbmuxd announces it.
    ASSERT_EQ(device->checkDeviceTrust(), 1);
    // No notification is sent by hand here, unlike in handleRefresh: the one that follows pairing
    // has to start the refresh.
    ASSERT_TRUE(pumpUntil([&] { return device->udid() && device->deviceName() && device->productVer(); }));
    EXPECT_EQ(device->udid(), sim->udid());
    EXPECT_EQ(device->deviceName(), "iPhone");
    EXPECT_EQ(device->productVer(), "16.4.1");
    EXPECT_EQ(recorder.connected.size(), 1u);
}

TEST_F(QuaysideTest, IdentityRefreshWithAnEmptyListDoesNothing) {
    auto sim = Device::create();
    std::shared_ptr<AMDevice> device = attach(sim);
    ASSERT_TRUE(device);
    watcher()->detachDevice(device);
    // handleRefresh still waits for three sessions, so the values are read even though no listed
    // object can take them. What must not happen is a new entry or a report.
    ASSERT_TRUE(handleRefresh(sim));
    EXPECT_TRUE(watcher()->devices().empty());
    EXPECT_EQ(recorder.connected.size(), 1u);
}

TEST_F(QuaysideTest, IdentityRefreshCompletesTheLastListedDevice) {
    auto first = Device::create();
    std::shared_ptr<AMDevice> firstDevice = attach(first);
    auto second = Device::create();
    second->removeValue("", "DeviceName");
    std::shared_ptr<AMDevice> secondDevice = attach(second);
    ASSERT_TRUE(firstDevice && secondDevice);
    ASSERT_FALSE(secondDevice->deviceName());

    first->setValue("", "DeviceName", "First");
    // The notice names the first device, but the last object in the list is the one completed. The
    // second lacks a name and gets "First", while the first keeps the "iPhone" it had from its
    // arrival.
    ASSERT_TRUE(handleRefresh(first));
    EXPECT_EQ(secondDevice->deviceName(), "First");
    EXPECT_EQ(firstDevice->deviceName(), "iPhone");
}

TEST_F(QuaysideTest, OtherAndUnknownMessagesReachNobody) {
    auto sim = Device::create();
    std::shared_ptr<AMDevice> device = attach(sim);
    ASSERT_TRUE(device);
    // The arrival's own traffic has to be over before the requests are cleared, or a late one
    // would spoil the check for none at the end.
    ASSERT_TRUE(waitClosed(sim));
    sim->clearRequests();
    LogCapture log;

    notify(device->deviceHandle(), kAMDeviceOther);
    notify(device->deviceHandle(), 0);
    notify(device->deviceHandle(), 5);
    // The number is logged as a signed one, so 0xFFFFFFFF appears as -1. kAMDeviceOther is a known
    // message and is passed over without a line.
    notify(device->deviceHandle(), 0xFFFFFFFFu);

    EXPECT_EQ(log.lines(), (std::vector<std::string>{"Ignoring unknown message: 0", "Ignoring unknown message: 5",
                                                     "Ignoring unknown message: -1"}));
    EXPECT_EQ(watcher()->devices().size(), 1u);
    EXPECT_EQ(recorder.connected.size(), 1u);
    EXPECT_TRUE(recorder.disconnected.empty());
    EXPECT_NE(device->deviceHandle(), nullptr);
    EXPECT_TRUE(sim->requests().empty());
}

TEST_F(QuaysideTest, ArrivalForAListedReferenceAddsASecondObject) {
    auto sim = Device::create();
    std::shared_ptr<AMDevice> device = attach(sim);
    ASSERT_TRUE(device);
    // Arrivals are not compared with the list, so the same reference gets a second object behind
    // the first.
    notify(device->deviceHandle(), kAMDeviceArrived);
    ASSERT_TRUE(pumpUntil([&] { return watcher()->devices().size() == 2; }));
    std::shared_ptr<AMDevice> twin = watcher()->devices()[1];
    EXPECT_NE(twin, device);
    EXPECT_TRUE(twin->isDevice(device->deviceHandle()));
    EXPECT_EQ(recorder.connected.size(), 2u);

    // A removal forgets the first of them only.
    detach(sim, device);
    EXPECT_NE(twin->deviceHandle(), nullptr);
    EXPECT_EQ(recorder.disconnected.size(), 1u);
}

TEST_F(QuaysideTest, AnotherListenerReplacesTheFirstWithoutSubscribingAgain) {
    RecordingListener other;
    watcher()->setListener(&other.listener);
    auto sim = Device::create();
    std::shared_ptr<AMDevice> device = attach(sim);
    ASSERT_TRUE(device);
    EXPECT_EQ(other.connected.size(), 1u);
    EXPECT_TRUE(recorder.connected.empty());
    // A second subscription would have brought the arrival twice and listed two objects.
    EXPECT_EQ(watcher()->devices().size(), 1u);  // one subscription, one object
    detach(sim, device);
    EXPECT_EQ(other.disconnected.size(), 1u);
    // The listener is a local and the watcher outlives it, so the pointer is taken back before the
    // local goes.
    watcher()->setListener(nullptr);
}

TEST_F(QuaysideTest, ListenerThatTakesOnlyRemovalsGetsNoIdentityLine) {
    LogCapture log;
    // Takes removals but not arrivals.
    RecordingListener removalsOnly(false, true);
    watcher()->setListener(&removalsOnly.listener);
    auto sim = Device::create();
    std::shared_ptr<AMDevice> device = attach(sim);
    ASSERT_TRUE(device);
    // The identity line belongs to telling a listener of an arrival, so without a taker for
    // arrivals it is not written.
    EXPECT_EQ(log.countPrefix("######"), 0u);
    detach(sim, device);
    EXPECT_EQ(removalsOnly.disconnected.size(), 1u);
    watcher()->setListener(nullptr);
}

TEST_F(QuaysideTest, WithoutAListenerDevicesAreStillListedAndForgotten) {
    watcher()->setListener(nullptr);
    auto sim = Device::create();
    std::shared_ptr<AMDevice> device = attach(sim);
    ASSERT_TRUE(device);
    detach(sim, device);
    EXPECT_TRUE(recorder.connected.empty());
    EXPECT_TRUE(recorder.disconnected.empty());
}

TEST_F(QuaysideTest, TerminationClosesEveryListedDevice) {
    auto a = Device::create();
    auto b = Device::create();
    std::shared_ptr<AMDevice> da = attach(a);
    std::shared_ptr<AMDevice> db = attach(b);
    ASSERT_TRUE(da && db);
    for (const auto& d : {da, db}) {
        // A session is opened on each device so that termination has something to close.
        ASSERT_TRUE(d->deviceConnect());
        ASSERT_TRUE(d->startSession());
    }
    // Sessions used for the arrivals are wiped out, so that the single StopSession expected below
    // is the one termination sends.
    a->clearRequests();
    b->clearRequests();
    NotificationCenter::defaultCenter().postNotificationName(NSApplicationWillTerminateNotification, nullptr);
    for (const auto& sim : {a, b}) {
        // Checked without waiting: posting the notification returns only after the sessions have
        // been stopped.
        EXPECT_EQ(sim->countRequests("lockdown", "StopSession"), 1u);
        EXPECT_TRUE(waitClosed(sim));
    }
}

TEST_F(QuaysideTest, ReleasedWatcherIsToldNothingMore) {
    auto present = Device::create();
    std::shared_ptr<AMDevice> presentDevice = attach(present);
    ASSERT_TRUE(presentDevice);
    RecordingListener ownListener;
    {
        // Subscribed, with the present device's arrival queued for it, then gone.
        Quayside own;
        own.setListener(&ownListener.listener);
    }
    // Another arrival and removal run the loop, which would also deliver whatever was still queued
    // for the released watcher. Its listener outlives it, so a stray call would be recorded.
    auto later = Device::create();
    std::shared_ptr<AMDevice> laterDevice = attach(later);
    ASSERT_TRUE(laterDevice);
    detach(later, laterDevice);
    ASSERT_TRUE(pumpUntil([&] { return recorder.disconnected.size() == 1; }));
    EXPECT_TRUE(ownListener.connected.empty());
    EXPECT_TRUE(ownListener.disconnected.empty());
}

TEST(QuaysideInstanceTest, SingletonIsOneInstanceAcrossThreads) {
    Quayside* seen[4] = {};
    std::vector<std::thread> threads;
    // The reference names an array element, not the loop variable, so it stays valid after the
    // iteration ends. Each thread writes its own slot, and the slots are read only after the
    // joins.
    for (auto& s : seen) threads.emplace_back([&s] { s = Quayside::singleton(); });
    for (auto& t : threads) t.join();
    for (Quayside* s : seen) EXPECT_EQ(s, Quayside::singleton());
}

TEST(QuaysideInstanceTest, UnsubscribedWatcherDoesNotWaitAndSaysGoodbye) {
    LogCapture log;
    std::string description;
    {
        Quayside own;
        description = own.description();
        EXPECT_TRUE(own.setListener(nullptr));
        // With no subscription nothing could end a wait, so the call gives up at once. The log
        // check below, which allows the goodbye line alone, shows that it did not announce a wait
        // either.
        EXPECT_FALSE(own.waitForConnection());
        EXPECT_EQ(own.clientVersion(), AFCGetClientVersionString());
        EXPECT_TRUE(own.devices().empty());
    }
    // rfind starting at position 0 can match only there, so this tests for the prefix. The address
    // after it differs from run to run.
    EXPECT_EQ(description.rfind("<Quayside: 0x", 0), 0u);
    EXPECT_EQ(log.lines(), std::vector<std::string>{"deallocating " + description});
    // It left the notification centre with its release.
    NotificationCenter::defaultCenter().postNotificationName(NSApplicationWillTerminateNotification, nullptr);
}

}  // namespace
