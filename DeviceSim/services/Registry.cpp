/*
 * Finds the handler for a service name and runs it on a connection the host has made. A handler
 * registered on the device for that name is preferred to the table here. A Silent fault and then
 * TLS are settled before the handler gets its context.
 */
#include "DeviceSim/services/Service.h"
#include "DeviceSim/Tls.h"

namespace devicesim {

namespace {

struct Entry {
    const char* name;
    ServiceHandler handler;
};

// Three names share serveAfc; ServiceContext::service carries the requested name.
const Entry kServices[] = {
    {"com.apple.afc", serveAfc},
    {"com.apple.afc2", serveAfc},
    {"com.apple.crashreportcopymobile", serveAfc},
    {"com.apple.crashreportmover", serveCrashReportMover},
    {"com.apple.mobile.house_arrest", serveHouseArrest},
    {"com.apple.mobile.installation_proxy", serveInstallationProxy},
    {"com.apple.mobilebackup2", serveMobileBackup2},
    {"com.apple.syslog_relay", serveSyslogRelay},
    {"com.apple.mobile.file_relay", serveFileRelay},
    {"com.apple.mobile.notification_proxy", serveNotificationProxy},
    {"com.apple.springboardservices", serveSpringboardServices},
    {"com.apple.mobile.diagnostics_relay", serveDiagnosticsRelay},
    {"com.apple.mobilesync", serveMobileSync},
};

}  // namespace

ServiceHandler findServiceHandler(const std::string& service) {
    for (const auto& e : kServices)
        if (service == e.name) return e.handler;
    return nullptr;
}

void serveService(const std::shared_ptr<Device>& device, Connection& conn, const PendingService& svc) {
    std::function<void(ServiceContext&)> handler;
    {
        // The lock covers only the lookup: the handler is copied out, so it runs with this lock
        // released.
        std::lock_guard<std::mutex> g(device->state().mu);
        auto custom = device->state().customServices.find(svc.name);
        if (custom != device->state().customServices.end()) handler = custom->second;
    }
    if (!handler) handler = findServiceHandler(svc.name);
    if (!handler) return;
    Fault fault;
    // Tested before TLS, so a silent service does not start a handshake either.
    if (device->state().faultFor(svc.name, "", &fault) && fault == Fault::Silent) return conn.drain();
    if (svc.ssl && !device->state().startTls(conn)) return;
    ServiceContext ctx{device, device->state(), conn, svc.name};
    handler(ctx);
}

}  // namespace devicesim
