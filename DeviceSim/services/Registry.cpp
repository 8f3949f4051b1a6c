#include "DeviceSim/services/Service.h"
#include "DeviceSim/Tls.h"

namespace devicesim {

namespace {

struct Entry {
    const char* name;
    ServiceHandler handler;
};

const Entry kServices[] = {
    {"com.apple.afc", serveAfc},
    {"com.apple.afc2", serveAfc},
    {"com.apple.crashreportcopymobile", serveAfc},
    {"com.apple.crashreportmover", serveCrashReportMover},
    {"com.apple.mobile.house_arrest", serveHouseArrest},
    {"com.apple.mobile.installation_proxy", serveInstallationProxy},
    {"com.apple.mobilebackup2", serveMobileBackup2},
    {"com.apple.mobilesync", serveMobileSync},
};

}  // namespace

ServiceHandler findServiceHandler(const std::string& service) {
    for (const auto& e : kServices)
        if (service == e.name) return e.handler;
    return nullptr;
}

void serveService(const std::shared_ptr<Device>& device, Connection& conn, const PendingService& svc) {
    ServiceHandler handler = findServiceHandler(svc.name);
    if (!handler) return;
    if (svc.ssl && !conn.startTlsServer(deviceTlsContext())) return;
    ServiceContext ctx{device, device->state(), conn, svc.name};
    handler(ctx);
}

}  // namespace devicesim
