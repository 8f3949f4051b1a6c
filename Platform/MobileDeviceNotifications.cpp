// Device arrival and removal: the usbmuxd event subscription, the registry
// of device references and delivery on the subscribers' run loops.
#include "Platform/MobileDevicePrivate.h"

#include "Platform/RunLoop.h"

#include <usbmuxd.h>

#include <algorithm>

using namespace platform;
using namespace platform::mobiledevice;

struct am_device_notification_private {
    am_device_notification_callback callback;
    void* context;
    std::shared_ptr<RunLoop> loop;
    std::shared_ptr<std::atomic<bool>> active;
};

namespace {

struct Hub {
    std::mutex subscribeMutex;  // the one usbmuxd subscription is made under it
    bool listening = false;
    usbmuxd_subscription_context_t context = nullptr;

    std::mutex mutex;
    std::vector<std::unique_ptr<am_device_private>> everyDevice;  // never freed: references stay valid
    std::vector<am_device> live;                                 // attached, in arrival order
    std::vector<am_device_notification> subscriptions;
};

Hub& hub() {
    static Hub* h = new Hub;  // outlives static destruction: the usbmuxd thread may still call in
    return *h;
}

void deliver(am_device_notification sub, am_device device, DeviceNotificationMessage msg) {
    am_device_notification_callback callback = sub->callback;
    void* context = sub->context;
    std::shared_ptr<std::atomic<bool>> active = sub->active;
    sub->loop->perform([callback, context, active, device, msg, sub] {
        if (!active->load()) return;
        am_device_notification_callback_info info{device, msg, sub};
        callback(&info, context);
    });
}

// Called on libusbmuxd's event thread.
void onUsbmuxEvent(const usbmuxd_event_t* event, void*) {
    if (!event) return;
    Hub& h = hub();
    am_device removed = nullptr;
    {
        std::lock_guard<std::mutex> lock(h.mutex);
        const uint32_t handle = event->device.handle;
        auto found = std::find_if(h.live.begin(), h.live.end(), [&](am_device d) { return d->handle == handle; });
        switch (event->event) {
        case UE_DEVICE_ADD: {
            if (found != h.live.end()) return;
            h.everyDevice.push_back(std::make_unique<am_device_private>(handle, std::string(event->device.udid)));
            am_device device = h.everyDevice.back().get();
            h.live.push_back(device);
            for (am_device_notification sub : h.subscriptions) deliver(sub, device, kAMDeviceArrived);
            break;
        }
        case UE_DEVICE_REMOVE: {
            if (found == h.live.end()) return;
            am_device device = *found;
            device->attached = false;
            h.live.erase(found);
            for (am_device_notification sub : h.subscriptions) deliver(sub, device, kAMDeviceRemoved);
            removed = device;
            break;
        }
        case UE_DEVICE_PAIRED: {
            // usbmuxd says so once a host pair record has been saved: the identity
            // values that needed trust can be read now.
            if (found == h.live.end()) return;
            for (am_device_notification sub : h.subscriptions) deliver(sub, *found, kAMDeviceIdentityRefresh);
            break;
        }
        default: break;
        }
    }
    if (removed) {
        // Its connections are dead; free them now, since a holder that learns
        // of the removal forgets the reference without disconnecting. A call
        // still running on it closes them itself when it ends (deviceCall):
        // this thread carries every other device's events and never waits.
        std::unique_lock<std::mutex> lock(removed->mutex, std::try_to_lock);
        if (lock.owns_lock()) {
            SigpipeBlock noSigpipe;
            closeConnection(removed, platform::deadlineAfter(std::chrono::milliseconds(0)));
        }
    }
}

}  // namespace

am_status AMDeviceNotificationSubscribe(am_device_notification_callback callback, uint32_t, uint32_t, void* context,
                                        am_device_notification* subscription) {
    if (!callback || !subscription) return kAMDInvalidArgumentError;
    Hub& h = hub();
    {
        std::lock_guard<std::mutex> once(h.subscribeMutex);
        if (!h.listening) {
            if (usbmuxd_events_subscribe(&h.context, onUsbmuxEvent, nullptr) != 0) return kAMDSubscribeError;
            h.listening = true;
        }
    }
    auto sub = new am_device_notification_private{callback, context, RunLoop::current(),
                                                   std::make_shared<std::atomic<bool>>(true)};
    std::lock_guard<std::mutex> lock(h.mutex);
    h.subscriptions.push_back(sub);
    for (am_device device : h.live) deliver(sub, device, kAMDeviceArrived);
    *subscription = sub;
    return kAMDSuccess;
}

am_status AMDeviceNotificationUnsubscribe(am_device_notification subscription) {
    if (!subscription) return kAMDInvalidArgumentError;
    Hub& h = hub();
    std::lock_guard<std::mutex> lock(h.mutex);
    auto it = std::find(h.subscriptions.begin(), h.subscriptions.end(), subscription);
    if (it == h.subscriptions.end()) return kAMDInvalidArgumentError;
    h.subscriptions.erase(it);
    subscription->active->store(false);
    delete subscription;  // queued deliveries hold only the flag and the pointer value
    return kAMDSuccess;
}

const char* AMDeviceGetIdentifier(am_device device) { return device ? device->udid.c_str() : ""; }
