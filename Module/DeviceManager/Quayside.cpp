/*
 * Keeps the list of attached devices and turns platform notifications into listener calls.
 * Notify() takes each message: for an arrival or refresh, readIdentity() questions the device on a
 * thread of its own and posts the result back to the run loop, where deviceArrived() updates the
 * list and identityRead() works off what queued up meanwhile. A removal with nothing queued goes
 * straight to deviceRemoved(). The list and the queues have no lock, so detachDevice() and the
 * other users of them belong on the notification thread.
 */
#include "Module/DeviceManager/Quayside.h"

#include "Platform/RunLoop.h"
#include "Platform/SystemLog.h"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <thread>

namespace {

// A static inside a function is built on first use, so the lock is ready even when singleton() is
// called during static initialization.
std::mutex& classLock() {
    static std::mutex lock;
    return lock;
}
Quayside* sharedInstance = nullptr;

// The returned pointer belongs to the optional's string and is good only while that string lives
// unchanged.
const char* orNull(const std::optional<std::string>& text) { return text ? text->c_str() : "(null)"; }
bool missing(const std::optional<std::string>& text) { return !text || text->empty(); }

}  // namespace

Quayside* Quayside::singleton() {
    std::lock_guard<std::mutex> lock(classLock());
    if (!sharedInstance) sharedInstance = new Quayside();
    return sharedInstance;
}

Quayside::Quayside() {
    // The instance serves as the observer key, by which the destructor withdraws the registration;
    // the lambda uses the instance too, so it must not outlast it.
    NotificationCenter::defaultCenter().addObserver(
        this, [this](const Notification& notification) { applicationWillTerminate(notification); },
        NSApplicationWillTerminateNotification, nullptr);
}

Quayside::~Quayside() {
    NSLog("deallocating %s", description().c_str());
    // Reads still under way share this flag and test it before they touch the instance.
    _alive->store(false);
    NotificationCenter::defaultCenter().removeObserver(this);
    // The platform keeps the instance only as a plain context pointer: an
    // instance that goes while subscribed must be told nothing more.
    if (_subscribed) AMDeviceNotificationUnsubscribe(_notification);
    if (_waitingInRunLoop) RunLoop::stopCurrent();
    _devices.clear();
}

std::string Quayside::description() const {
    char text[64];
    snprintf(text, sizeof text, "<Quayside: %p>", static_cast<const void*>(this));
    return text;
}

bool Quayside::setListener(DeviceListener* listener) {
    // Stored before subscribing, so that a notification which follows at once finds the listener.
    // A null listener leaves the subscription running: devices are still listed, but nobody is
    // called.
    _listener = listener;
    if (listener && !_subscribed) {
        am_status status = AMDeviceNotificationSubscribe(&Quayside::notify_callback, 0, 1, this, &_notification);
        if (status == kAMDSuccess)
            _subscribed = true;
        else
            NSLog("AMDeviceNotificationSubscribe failed: %d", static_cast<int32_t>(status));
    }
    return true;
}

bool Quayside::waitForConnection() {
    if (!_subscribed) return false;
    NSLog("calling CFRunLoopRun(), plug iPod in now!!!");
    // Tells deviceArrived() and deviceRemoved() that the loop is theirs to stop; without the flag
    // they would end a loop the host runs for itself. A refresh returns before that point, so it
    // does not end the wait.
    _waitingInRunLoop = true;
    RunLoop::current()->run();
    _waitingInRunLoop = false;
    NSLog("back from calling CFRunLoopRun()");
    return true;
}

void Quayside::detachDevice(const std::shared_ptr<AMDevice>& device) {
    // Compares pointers, not identities; a device that is not listed changes nothing.
    _devices.erase(std::remove(_devices.begin(), _devices.end(), device), _devices.end());
}

void Quayside::applicationWillTerminate(const Notification& notification) {
    // A copy: a device's own handling must not disturb the walk.
    std::vector<std::shared_ptr<AMDevice>> devices = _devices;
    for (const std::shared_ptr<AMDevice>& device : devices) device->applicationWillTerminate(notification);
}

std::string Quayside::clientVersion() const {
    const char* version = AFCGetClientVersionString();
    return version ? version : "";
}

void Quayside::notify_callback(am_device_notification_callback_info* info, void* context) {
    // Objects made while handling one notification go when it ends (the
    // shared pointers' scopes below).
    if (context) static_cast<Quayside*>(context)->Notify(info);
}

void Quayside::Notify(const am_device_notification_callback_info* info) {
    if (!info) return;
    switch (info->msg) {
    case kAMDeviceArrived:
    case kAMDeviceIdentityRefresh:
    case kAMDeviceRemoved: {
        // A reference has an entry here only while a read for it is unfinished, so finding one
        // means this message has to wait its turn.
        auto queued = _queued.find(info->dev);
        if (queued != _queued.end()) {
            queued->second.push_back(info->msg);  // after the read under way
        } else if (info->msg == kAMDeviceRemoved) {
            deviceRemoved(info->dev);
        } else {
            // Queued before the read starts: the front entry stands for the read under way, and
            // identityRead() removes it when the read is done.
            _queued[info->dev].push_back(info->msg);
            readIdentity(info->dev, info->msg);
        }
        break;
    }
    case kAMDeviceOther:
        break;
    default:
        NSLog("Ignoring unknown message: %d", static_cast<int32_t>(info->msg));
        break;
    }
}

void Quayside::readIdentity(am_device reference, DeviceNotificationMessage message) {
    // Taken on the calling thread, because inside the new thread the current loop would be a
    // different one.
    std::shared_ptr<RunLoop> loop = RunLoop::current();
    std::shared_ptr<std::atomic<bool>> alive = _alive;
    std::thread([this, loop, alive, reference, message] {
        std::shared_ptr<AMDevice> device = AMDevice::deviceFrom(reference);
        loop->perform([this, alive, reference, message, device] {
            // Runs on the loop's thread and must come before any use of the instance, which may
            // have gone during the read.
            if (!alive->load()) return;
            if (device) deviceArrived(device, message);
            // Also needed when no device came back: otherwise the reference would keep its queue
            // entry and its later messages would pile up unhandled.
            identityRead(reference);
        });
    }).detach();
}

// Removals are handled here directly, while an arrival or refresh needs another read, which calls
// back here. Example: arrival, removal and arrival queue as 1, 2, 1. The first 1 is popped, 2 is
// popped and handled, and the last 1 stays at the front while its read runs.
void Quayside::identityRead(am_device reference) {
    auto queued = _queued.find(reference);
    if (queued == _queued.end()) return;
    std::deque<DeviceNotificationMessage>& messages = queued->second;
    messages.pop_front();
    while (!messages.empty()) {
        DeviceNotificationMessage next = messages.front();
        if (next != kAMDeviceRemoved) {
            readIdentity(reference, next);
            return;
        }
        messages.pop_front();
        deviceRemoved(reference);
    }
    _queued.erase(queued);
}

void Quayside::deviceArrived(const std::shared_ptr<AMDevice>& device, DeviceNotificationMessage message) {
    // This only logs: an arrival with gaps is listed all the same, and a later refresh can fill in
    // what is absent.
    if (missing(device->_deviceName) || missing(device->_udid) || !device->_productVer)
        NSLog("Ignoring lacks message");

    if (message == kAMDeviceIdentityRefresh) {
        if (_devices.empty()) return;
        // The refresh completes the most recent arrival, whichever reference it has.
        AMDevice& last = *_devices.back();
        if (!last._udid && device->_udid) last._udid = device->_udid;
        if (!last._productVer && device->_productVer) last._productVer = device->_productVer;
        if (!last._deviceName && device->_deviceName) last._deviceName = device->_deviceName;
        return;
    }

    // Listed before the listener is called, so the host already finds the device in devices().
    _devices.push_back(device);
    // Read once, so that the test and the call use the same pointer even if setListener() changes
    // it in between.
    DeviceListener* listener = _listener;
    if (listener && listener->deviceConnected) {
        NSLog("######  _udid:%s   _deviceName:%s  _productVer:%s######", orNull(device->_udid),
              orNull(device->_deviceName), orNull(device->_productVer));
        listener->deviceConnected(device);
    }
    if (_waitingInRunLoop) RunLoop::stopCurrent();
}

void Quayside::deviceRemoved(am_device reference) {
    for (const std::shared_ptr<AMDevice>& listed : _devices) {
        if (!listed->isDevice(reference)) continue;
        // Keep it alive across the listener's call, which may detach it.
        std::shared_ptr<AMDevice> device = listed;
        device->forgetDevice();
        DeviceListener* listener = _listener;
        if (listener && listener->deviceDisconnected) listener->deviceDisconnected(device);
        // Leaving the loop is required, not just quicker: the listener may have called
        // detachDevice(), which invalidates the loop's iterators.
        break;
    }
    // Reached also when no listed device matches, so any removal ends a wait.
    if (_waitingInRunLoop) RunLoop::stopCurrent();
}
