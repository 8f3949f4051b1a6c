/*
 * Keeps a table from notification name to observers and feeds it from the platform's callback.
 * Creation starts listening on the main run loop with the proxy's own address as context.
 * Registering a handler also observes its name with the device on first use, and an arriving
 * notification is looked up by name and handed to that name's handlers. One mutex guards the table
 * and is not held while handlers run.
 */
#include "Module/DeviceManager/AMNotificationProxy.h"

#include "Module/DeviceManager/AMDevice.h"
#include "Platform/MobileDeviceNotificationProxy.h"
#include "Platform/RunLoop.h"
#include "Platform/SystemLog.h"

#include <algorithm>

namespace {

constexpr const char* kServiceName = "com.apple.mobile.notification_proxy";

}  // namespace

std::unique_ptr<AMNotificationProxy> AMNotificationProxy::initWithAMDevice(AMDevice& device) {
    int32_t socket = device._startService(kServiceName);
    if (socket == 0) return nullptr;
    std::unique_ptr<AMNotificationProxy> proxy(new AMNotificationProxy(socket));
    AMNotificationProxy* self = proxy.get();
    // The raw pointer stays valid because this call waits for the main thread, and the proxy is
    // handed out only afterwards.
    RunLoop::main()->perform([self] { self->_amdlistenfornotifications(); }, true);
    return proxy;
}

AMNotificationProxy::~AMNotificationProxy() {
    NSLog("deallocating %s", description().c_str());
    if (_service) {
        // Comes before the base destructor, which closes the socket this call works on.
        AMDShutdownNotificationProxy(_service);
        std::lock_guard<std::mutex> g(_messagesLock);
        _messages.clear();
    }
}

void AMNotificationProxy::_amdlistenfornotifications() {
    am_status status = AMDListenForNotifications(_service, AMNotificationProxy_callback, this);
    if (status != 0) NSLog("AMDListenForNotifications returned %d", static_cast<int>(status));
}

void AMNotificationProxy_callback(const char* notification, void* context) {
    NSLog("recive notification:%s", notification);
    auto* self = static_cast<AMNotificationProxy*>(context);
    std::vector<AMNotificationProxy::ObserverEntry> observers;
    {
        std::lock_guard<std::mutex> g(self->_messagesLock);
        auto it = self->_messages.find(notification);
        if (it == self->_messages.end()) return;
        observers = it->second;  // a handler may change the table
    }
    // Runs on the copy with the lock released, so a handler can add or remove observers without
    // deadlocking on the mutex. The copied entries keep their observers alive, and one removed
    // during the loop is still called this time.
    for (const auto& entry : observers) entry.handler.performWithText(notification);
}

void AMNotificationProxy::postNotification(const std::string& name) {
    AMDPostNotification(_service, name.c_str(), nullptr);
}

void AMNotificationProxy::addObserver(std::shared_ptr<void> observer, const std::string& className,
                                      const std::string& description, Selector selector, const std::string& name) {
    const std::string& selectorName = selector.name();
    // Follows the Objective-C convention of two hidden arguments, receiver and selector: 3
    // arguments mean one visible parameter, at index 2. "v" is a void result, "@" an object.
    if (!selector.hasForm() || selector.methodReturnType() != "v" || selector.numberOfArguments() != 3 ||
        selector.argumentTypeAtIndex(2) != "@") {
        NSLog("%s.%s defined incorrectly for AMNotificationCenter.addObserver:selector:name:", className.c_str(),
              selectorName.c_str());
        NSLog("It should be:");
        NSLog("-(void)%s: (id)notificationname;", selectorName.c_str());
        return;
    }
    if (!selector.responds()) {
        NSLog("%s does not respond to %s", description.c_str(), selectorName.c_str());
        return;
    }
    std::lock_guard<std::mutex> g(_messagesLock);
    auto it = _messages.find(name);
    if (it != _messages.end()) {
        const auto& list = it->second;
        if (std::any_of(list.begin(), list.end(), [&](const ObserverEntry& e) { return e.observer == observer; }))
            return;
    } else {
        // Reached only for a name without a table entry. Removal leaves an emptied list in place,
        // so registering for that name again does not observe it twice.
        am_status status = AMDObserveNotification(_service, name.c_str());
        if (status != 0) NSLog("AMDObserveNotification returned %d", static_cast<int>(status));
        it = _messages.emplace(name, std::vector<ObserverEntry>()).first;
    }
    // Braced initialisers are evaluated left to right, so selectorName, which may refer into
    // selector, is copied before selector is moved from.
    it->second.push_back(ObserverEntry{std::move(observer), selectorName, std::move(selector)});
}

void AMNotificationProxy::removeObserverName(const void* observer, const std::string& name) {
    std::lock_guard<std::mutex> g(_messagesLock);
    auto it = _messages.find(name);
    if (it == _messages.end()) return;
    auto& list = it->second;
    list.erase(std::remove_if(list.begin(), list.end(), [&](const ObserverEntry& e) { return e.observer.get() == observer; }),
               list.end());
}

void AMNotificationProxy::removeObserver(const void* observer) {
    // The names are copied first because removeObserverName takes the same non-recursive mutex and
    // would deadlock if called while it is held here.
    std::vector<std::string> names;
    {
        std::lock_guard<std::mutex> g(_messagesLock);
        for (const auto& [name, list] : _messages) names.push_back(name);
    }
    for (const auto& name : names) removeObserverName(observer, name);
}

AMNotificationProxy::ObserverTable AMNotificationProxy::messages() const {
    std::lock_guard<std::mutex> g(_messagesLock);
    return _messages;
}

std::string AMNotificationProxy::description() const {
    char text[64];
    snprintf(text, sizeof text, "<AMNotificationProxy: %p>", static_cast<const void*>(this));
    return text;
}
