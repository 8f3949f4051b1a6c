// com.apple.mobilebackup2: the DeviceLink handshake and the protocol-version exchange. The
// backup and restore messages themselves are not served yet; they are logged and left
// unanswered.
#include "DeviceSim/services/DeviceLink.h"

#include <cmath>

namespace devicesim {

namespace {

// iOS 14 and later; the installed libimobiledevice accepts it (and 300).
constexpr uint64_t kDeviceLinkMajor = 400;
constexpr uint64_t kDeviceLinkMinor = 0;
constexpr double kProtocolVersion = 2.1;

bool offersVersion(plist_t versions, double wanted) {
    if (!versions || plist_get_node_type(versions) != PLIST_ARRAY) return false;
    for (uint32_t i = 0; i < plist_array_get_size(versions); ++i) {
        plist_t v = plist_array_get_item(versions, i);
        double d = 0;
        if (plist_get_node_type(v) == PLIST_REAL) plist_get_real_val(v, &d);
        if (std::fabs(d - wanted) < 1e-9) return true;
    }
    return false;
}

}  // namespace

void serveMobileBackup2(ServiceContext& ctx) {
    if (!deviceLinkHandshake(ctx, kDeviceLinkMajor, kDeviceLinkMinor)) return;
    Plist msg;
    std::string name;
    while (deviceLinkReceive(ctx, &msg, &name)) {
        if (name != "DLMessageProcessMessage" || msg.size() < 2) continue;
        Plist body(plist_copy(plist_array_get_item(msg.get(), 1)));
        std::string messageName = body.stringAt("MessageName");
        ctx.record(messageName, body);
        if (messageName == "Hello") {
            bool ok = offersVersion(body.at("SupportedProtocolVersions"), kProtocolVersion);
            Plist r = Plist::dict();
            r.set("MessageName", Plist::string("Response"));
            r.set("ErrorCode", Plist::uinteger(ok ? 0 : 1));
            if (ok) r.set("ProtocolVersion", Plist::real(kProtocolVersion));
            if (!deviceLinkSend(ctx, deviceLinkProcessMessage(std::move(r)))) return;
        }
    }
}

}  // namespace devicesim
