// com.apple.mobile.notification_proxy: ObserveNotification and PostNotification get no
// reply; Shutdown gets ProxyDeath, then the device closes. Notifications fired on the device
// (Device::raiseNotification) reach the clients observing them as RelayNotification, and
// nothing else is ever sent before Shutdown (libimobiledevice's listener stops at any other
// message). A posted notification is a Darwin notification on the device, so it reaches
// every client observing that name, the poster included.
#include "DeviceSim/services/Service.h"

namespace devicesim {

void serveNotificationProxy(ServiceContext& ctx) {
    RelayState& r = ctx.state.relays;
    {
        std::lock_guard<std::mutex> g(r.mu);
        r.observers[&ctx.conn];
    }
    Plist msg;
    while (ctx.receive(&msg)) {
        const std::string command = msg.stringAt("Command");
        ctx.record(command, msg);
        const std::string name = msg.stringAt("Name");
        if (command == "ObserveNotification" && !name.empty()) {
            std::lock_guard<std::mutex> g(r.mu);
            r.observers[&ctx.conn].insert(name);
        } else if (command == "PostNotification" && !name.empty()) {
            ctx.device->raiseNotification(name);
        } else if (command == "Shutdown") {
            Plist death = Plist::dict();
            death.set("Command", Plist::string("ProxyDeath"));
            std::lock_guard<std::mutex> g(r.mu);
            r.observers.erase(&ctx.conn);
            ctx.send(death);
            return;
        }
    }
    std::lock_guard<std::mutex> g(r.mu);
    r.observers.erase(&ctx.conn);
}

}  // namespace devicesim
