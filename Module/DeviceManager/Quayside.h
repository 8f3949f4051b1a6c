// The process-wide device watcher.
//
// The host takes the single instance, sets a listener and from then on learns
// of every device attached or removed. Device notifications are delivered on
// the run loop (Platform/RunLoop.h) of the thread that subscribed, which is the
// thread of the first successful setListener() with a listener; that thread
// must run its loop, and waitForConnection() ends on an arrival or removal only
// when it runs there.
//
// A device's identity is read off the notification thread, so that a slow or
// silent device (each platform call may wait up to kDeviceCallDeadline) does
// not hold back the arrivals and removals of the others. The messages of one
// device reference keep their order: a removal or refresh that comes while
// its arrival is still being read is handled after it, on the same thread.
#pragma once

#include "Module/DeviceManager/AMDevice.h"
#include "Platform/MobileDevice.h"
#include "Platform/NotificationCenter.h"

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

// The host's listener. An empty member is an operation the listener does not take.
struct DeviceListener {
    // A new device, after it was added to the watcher's list.
    std::function<void(const std::shared_ptr<AMDevice>& device)> deviceConnected;
    // A device that went, after its reference was cleared; it stays listed
    // until the host calls detachDevice().
    std::function<void(const std::shared_ptr<AMDevice>& device)> deviceDisconnected;
};

class Quayside {
public:
    // The single instance, made on the first call (under a lock) and never released.
    static Quayside* singleton();

    // Empty list, not subscribed; observes the application-will-terminate
    // notification of the default notification centre.
    Quayside();
    ~Quayside();
    Quayside(const Quayside&) = delete;
    Quayside& operator=(const Quayside&) = delete;

    // Replaces the listener (not owned: the host keeps it alive, and sets null
    // before it goes). The first call with a listener subscribes to device
    // notifications; a failed subscription is tried again by the next such
    // call. Always true.
    bool setListener(DeviceListener* listener);
    // Runs the current thread's run loop until an arrival or removal is
    // handled (or anything else stops the loop); false at once when not subscribed.
    bool waitForConnection();

    // Devices in arrival order, removed ones included until detached.
    const std::vector<std::shared_ptr<AMDevice>>& devices() const { return _devices; }
    void detachDevice(const std::shared_ptr<AMDevice>& device);

    // Every listed device closes its session and connection.
    void applicationWillTerminate(const Notification& notification);
    std::string clientVersion() const;

    // "<Quayside: address>".
    std::string description() const;

    // Given to the platform; the context is the instance.
    static void notify_callback(am_device_notification_callback_info* info, void* context);
    // Handles one notification: 1 arrival, 2 removal, 3 other, 4 identity
    // refresh. Arrivals and refreshes finish on this thread's run loop once
    // the identity has been read.
    void Notify(const am_device_notification_callback_info* info);
    // True while an arrival or refresh is still reading a device's identity.
    bool isReadingIdentity() const { return !_queued.empty(); }

private:
    // Reads the identity on a thread of its own, then finishes the message on
    // the calling thread's run loop.
    void readIdentity(am_device reference, DeviceNotificationMessage message);
    void deviceArrived(const std::shared_ptr<AMDevice>& device, DeviceNotificationMessage message);
    void deviceRemoved(am_device device);
    // After an identity read of the reference: the messages queued behind it.
    void identityRead(am_device reference);

    std::atomic<DeviceListener*> _listener{nullptr};
    std::atomic<bool> _subscribed{false};
    // Filled by the subscription, which ends only with the instance (the
    // single instance is never released).
    am_device_notification _notification = nullptr;
    std::vector<std::shared_ptr<AMDevice>> _devices;
    std::atomic<bool> _waitingInRunLoop{false};
    // Per reference with an identity read under way: that message first, then
    // the messages that came after it.
    std::map<am_device, std::deque<DeviceNotificationMessage>> _queued;
    // Cleared when the instance goes: reads finishing later are dropped.
    std::shared_ptr<std::atomic<bool>> _alive = std::make_shared<std::atomic<bool>>(true);
};
