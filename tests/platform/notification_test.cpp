// Device notifications, subscribed on the test's own (main) thread.
#include "DeviceSim/DeviceSim.h"
#include "Platform/MobileDevice.h"
#include "Platform/RunLoop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

namespace {

// What one callback was given, with the thread it ran on. The identifier is copied into a string;
// the device and subscription are kept just as handed over.
struct Received {
    am_device device;
    DeviceNotificationMessage message;
    std::string udid;
    std::thread::id thread;
    void* context;
    am_device_notification subscription;
};

// Collects notifications and stops the run loop once `until` holds.
struct Collector {
    // Filled without a lock: the callback runs on the subscribing thread's run loop, and that same
    // thread reads the list.
    std::vector<Received> got;
    std::function<bool()> until;
    // The subscription's context must be the Collector, which therefore has to outlive the
    // subscription. The entry is added before `until` is asked, so the condition already sees the
    // notification that may fulfil it.
    static void callback(am_device_notification_callback_info* info, void* context) {
        auto* self = static_cast<Collector*>(context);
        self->got.push_back(Received{info->dev, info->msg, AMDeviceGetIdentifier(info->dev),
                                     std::this_thread::get_id(), context, info->subscription});
        if (self->until && self->until()) RunLoop::stopCurrent();
    }
    // Returns the latest match, or null. The pointer leads into `got` and is lost as soon as
    // another notification is added or the list is cleared.
    const Received* find(const std::string& udid, DeviceNotificationMessage m) const {
        const Received* last = nullptr;
        for (const Received& r : got) {
            if (r.udid == udid && r.message == m) last = &r;
        }
        return last;
    }
    bool has(const std::string& udid, DeviceNotificationMessage m) const { return find(udid, m) != nullptr; }
};

// Runs the current run loop until the collector's condition holds (or a
// generous limit passes, so a broken delivery fails instead of hanging).
bool runUntil(Collector& c, std::function<bool()> cond) {
    // Without this check a condition fulfilled earlier would leave the loop waiting for a
    // notification that has already come.
    if (cond()) return true;
    c.until = cond;
    auto loop = RunLoop::current();
    std::atomic<bool> done{false};
    std::thread guard([&] {
        // 3000 turns of 10 ms give a limit of about 30 s. Setting `done` ends the wait within
        // about one turn.
        for (int i = 0; i < 3000 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        loop->stop();
    });
    loop->run();
    done = true;
    // The guard uses `done` and `loop` by reference, so it must have ended before this function
    // returns.
    guard.join();
    // The condition usually refers to locals of the test, which a later callback must not touch.
    c.until = nullptr;
    // Asked once more because the loop may have been stopped by the guard; this tells success from
    // a timeout.
    return cond();
}

class DeviceNotifications : public ::testing::Test {
protected:
    // Brings up the simulated usbmuxd before any test of the suite subscribes.
    static void SetUpTestSuite() { devicesim::Usbmuxd::shared(); }
    // Unsubscribes first, while the collector used as context still exists, then empties the
    // shared mux so that no device is left for the next test.
    void TearDown() override {
        if (subscription) {
            EXPECT_EQ(AMDeviceNotificationUnsubscribe(subscription), kAMDSuccess);
        }
        devicesim::Usbmuxd::shared().detachAll();
    }
    // Must run on the thread that later calls runUntil, because notifications are delivered on the
    // subscribing thread's run loop.
    void subscribe() {
        ASSERT_EQ(AMDeviceNotificationSubscribe(&Collector::callback, 0, 1, &collector, &subscription), kAMDSuccess);
        ASSERT_NE(subscription, nullptr);
    }
    devicesim::Usbmuxd& mux() { return devicesim::Usbmuxd::shared(); }
    Collector collector;
    // Null means there is nothing for TearDown to unsubscribe; a test that unsubscribes by itself
    // has to reset it.
    am_device_notification subscription = nullptr;
};

TEST_F(DeviceNotifications, ArrivalAndRemovalOnTheSubscribingThreadsRunLoopWithOneReference) {
    subscribe();
    auto device = devicesim::Device::create();
    const std::string udid = device->udid();
    mux().attach(device);
    ASSERT_TRUE(runUntil(collector, [&] { return collector.has(udid, kAMDeviceArrived); }));
    mux().detach(device);
    ASSERT_TRUE(runUntil(collector, [&] { return collector.has(udid, kAMDeviceRemoved); }));

    // Looked up only after the last wait, since a pointer taken earlier could be invalid once the
    // removal was added to the list.
    const Received* arrived = collector.find(udid, kAMDeviceArrived);
    const Received* removed = collector.find(udid, kAMDeviceRemoved);
    ASSERT_NE(arrived->device, nullptr);
    EXPECT_EQ(arrived->device, removed->device);
    for (const Received* r : {arrived, removed}) {
        EXPECT_EQ(r->thread, std::this_thread::get_id());
        EXPECT_EQ(r->context, &collector);
        EXPECT_EQ(r->subscription, subscription);
    }
}

TEST_F(DeviceNotifications, NothingIsDeliveredWhileTheRunLoopDoesNotRun) {
    subscribe();
    auto device = devicesim::Device::create();
    // A subscriber on another thread sees the arrival; by then ours has been
    // queued on this thread's loop, which has not run.
    std::thread elsewhere([&] {
        // This collector and its subscription belong to the other thread, so its runUntil runs
        // that thread's loop and leaves ours alone.
        Collector other;
        am_device_notification sub = nullptr;
        ASSERT_EQ(AMDeviceNotificationSubscribe(&Collector::callback, 0, 1, &other, &sub), kAMDSuccess);
        mux().attach(device);
        EXPECT_TRUE(runUntil(other, [&] { return other.has(device->udid(), kAMDeviceArrived); }));
        AMDeviceNotificationUnsubscribe(sub);
    });
    elsewhere.join();
    EXPECT_TRUE(collector.got.empty());
    // The arrival was kept, not lost: running our loop now delivers it.
    EXPECT_TRUE(runUntil(collector, [&] { return collector.has(device->udid(), kAMDeviceArrived); }));
}

TEST_F(DeviceNotifications, AttachedDevicesArriveOnSubscribing) {
    auto first = devicesim::Device::create();
    auto second = devicesim::Device::create();
    mux().attach(first);
    mux().attach(second);
    // Another subscription makes sure the platform has seen both before ours starts.
    Collector other;
    am_device_notification otherSub = nullptr;
    ASSERT_EQ(AMDeviceNotificationSubscribe(&Collector::callback, 0, 1, &other, &otherSub), kAMDSuccess);
    ASSERT_TRUE(runUntil(other, [&] {
        return other.has(first->udid(), kAMDeviceArrived) && other.has(second->udid(), kAMDeviceArrived);
    }));
    subscribe();
    // Both devices were attached before this subscription began, so these arrivals are reports of
    // what is already there.
    ASSERT_TRUE(runUntil(collector, [&] {
        return collector.has(first->udid(), kAMDeviceArrived) && collector.has(second->udid(), kAMDeviceArrived);
    }));
    // The same device has the same reference for every subscriber.
    EXPECT_EQ(collector.find(first->udid(), kAMDeviceArrived)->device,
              other.find(first->udid(), kAMDeviceArrived)->device);
    EXPECT_EQ(AMDeviceNotificationUnsubscribe(otherSub), kAMDSuccess);
}

TEST_F(DeviceNotifications, EveryAttachmentGetsANewReference) {
    subscribe();
    auto device = devicesim::Device::create();
    const std::string udid = device->udid();
    mux().attach(device);
    ASSERT_TRUE(runUntil(collector, [&] { return collector.has(udid, kAMDeviceArrived); }));
    // The reference is copied out here because the list is cleared before the second arrival.
    am_device firstRef = collector.find(udid, kAMDeviceArrived)->device;
    mux().detach(device);
    ASSERT_TRUE(runUntil(collector, [&] { return collector.has(udid, kAMDeviceRemoved); }));
    // Without clearing, has() would still find the first arrival, the wait would return at once
    // and secondRef would be the old reference.
    collector.got.clear();
    mux().attach(device);
    ASSERT_TRUE(runUntil(collector, [&] { return collector.has(udid, kAMDeviceArrived); }));
    am_device secondRef = collector.find(udid, kAMDeviceArrived)->device;
    EXPECT_NE(firstRef, secondRef);
    // The old reference stays safe to pass and answers that its device is gone.
    EXPECT_STREQ(AMDeviceGetIdentifier(firstRef), udid.c_str());
    // The same UDID is attached again, yet the old reference must not reach it: a reference stands
    // for one attachment, not for the device as such.
    EXPECT_EQ(AMDeviceConnect(firstRef), kAMDDeviceGoneError);
    EXPECT_EQ(AMDeviceConnect(secondRef), kAMDSuccess);
    EXPECT_EQ(AMDeviceDisconnect(secondRef), kAMDSuccess);
}

TEST_F(DeviceNotifications, PairingSendsIdentityRefresh) {
    subscribe();
    auto device = devicesim::Device::create();
    // Set before attaching, so that the device arrives as one that does not know this host and the
    // pairing below is a new one.
    device->setPairingState(devicesim::PairingState::HostUnknown);
    mux().attach(device);
    ASSERT_TRUE(runUntil(collector, [&] { return collector.has(device->udid(), kAMDeviceArrived); }));
    am_device ref = collector.find(device->udid(), kAMDeviceArrived)->device;
    ASSERT_EQ(AMDeviceConnect(ref), kAMDSuccess);
    ASSERT_EQ(AMDevicePair(ref), kAMDSuccess);
    EXPECT_EQ(AMDeviceDisconnect(ref), kAMDSuccess);
    // The loop has not run since the arrival, so the refresh caused by pairing is received here,
    // with the reference already in use.
    ASSERT_TRUE(runUntil(collector, [&] { return collector.has(device->udid(), kAMDeviceIdentityRefresh); }));
    EXPECT_EQ(collector.find(device->udid(), kAMDeviceIdentityRefresh)->device, ref);
}

TEST_F(DeviceNotifications, NoCallbackAfterUnsubscribing) {
    subscribe();
    auto device = devicesim::Device::create();
    mux().attach(device);
    ASSERT_TRUE(runUntil(collector, [&] { return collector.has(device->udid(), kAMDeviceArrived); }));
    ASSERT_EQ(AMDeviceNotificationUnsubscribe(subscription), kAMDSuccess);
    // Keeps TearDown from unsubscribing a second time.
    subscription = nullptr;
    collector.got.clear();
    // A second subscriber sees the removal; by then the first would have had it queued.
    Collector other;
    am_device_notification otherSub = nullptr;
    ASSERT_EQ(AMDeviceNotificationSubscribe(&Collector::callback, 0, 1, &other, &otherSub), kAMDSuccess);
    mux().detach(device);
    // Both subscriptions were made on this thread and share its loop, so a removal still meant for
    // the first would be delivered during this same wait.
    ASSERT_TRUE(runUntil(other, [&] { return other.has(device->udid(), kAMDeviceRemoved); }));
    EXPECT_TRUE(collector.got.empty());
    EXPECT_EQ(AMDeviceNotificationUnsubscribe(otherSub), kAMDSuccess);
}

TEST(DeviceNotificationArguments, RefusedWithoutCallbackOrPlace) {
    am_device_notification sub = nullptr;
    EXPECT_EQ(AMDeviceNotificationSubscribe(nullptr, 0, 1, nullptr, &sub), kAMDInvalidArgumentError);
    // The null context does no harm here: the subscription is refused for want of a place to store
    // it, so the callback does not run.
    EXPECT_EQ(AMDeviceNotificationSubscribe(&Collector::callback, 0, 1, nullptr, nullptr), kAMDInvalidArgumentError);
    EXPECT_EQ(AMDeviceNotificationUnsubscribe(nullptr), kAMDInvalidArgumentError);
}

}  // namespace
