// Client of the device's notification proxy
// ("com.apple.mobile.notification_proxy"): observing and posting device
// notifications.
//
// It listens on the main thread: relayed notifications and so the observers'
// handlers run on the main run loop, and the initialiser waits for the main
// thread to start listening (so it must not be called while the main thread
// waits for the caller). The observer table grows by names only; lists lose
// entries, names stay. Releasing the proxy shuts the device's proxy down.
#pragma once

#include "Module/DeviceManager/AMService.h"
#include "Platform/Selector.h"

#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <vector>

class AMNotificationProxy : public AMService {
public:
    // One registration: the observer (kept alive by the entry) and its handler.
    struct ObserverEntry {
        std::shared_ptr<void> observer;
        std::string selectorName;
        Selector handler;
    };
    using ObserverTable = std::map<std::string, std::vector<ObserverEntry>>;

    static std::unique_ptr<AMNotificationProxy> initWithAMDevice(AMDevice& device);
    ~AMNotificationProxy() override;

    void postNotification(const std::string& name);

    // The handler must take one object (the notification's name) and return
    // nothing; a handler of another form is logged and not added. The first
    // registration of an observer for a name stays.
    template <class T>
    void addObserverSelectorName(const std::shared_ptr<T>& observer, Selector selector, const std::string& name) {
        addObserver(std::static_pointer_cast<void>(std::const_pointer_cast<std::remove_const_t<T>>(observer)),
                    className<T>(), describe(observer), std::move(selector), name);
    }
    void removeObserverName(const void* observer, const std::string& name);
    void removeObserver(const void* observer);

    // A copy of the table (names in order, each list in registration order).
    ObserverTable messages() const;
    std::string description() const;

private:
    friend void AMNotificationProxy_callback(const char* notification, void* context);
    explicit AMNotificationProxy(int32_t socket) : AMService(socket) {}
    void _amdlistenfornotifications();
    void addObserver(std::shared_ptr<void> observer, const std::string& className, const std::string& description,
                     Selector selector, const std::string& name);

    template <class T>
    static std::string className() {
        int status = 0;
        char* name = abi::__cxa_demangle(typeid(T).name(), nullptr, nullptr, &status);
        std::string out = status == 0 && name ? name : typeid(T).name();
        free(name);
        return out;
    }
    template <class T, class = void>
    struct HasDescription : std::false_type {};
    template <class T>
    struct HasDescription<T, std::void_t<decltype(std::declval<const T&>().description())>> : std::true_type {};
    // The observer's own description(), or "<Class: address>".
    template <class T>
    static std::string describe(const std::shared_ptr<T>& observer) {
        if constexpr (HasDescription<T>::value) {
            if (observer) return observer->description();
        }
        char address[32];
        snprintf(address, sizeof address, "%p", static_cast<const void*>(observer.get()));
        return "<" + className<T>() + ": " + address + ">";
    }

    // The main thread reads the table while the caller's thread changes it.
    mutable std::mutex _messagesLock;
    ObserverTable _messages;
};

// The platform's callback: delivers a relayed notification to its observers.
void AMNotificationProxy_callback(const char* notification, void* context);
