// com.apple.mobile.diagnostics_relay: {Request: name, ...} answered with {Status: "Success" |
// "Failure" | "UnknownRequest", ...}.
//   Goodbye                 Success, then the device closes the connection.
//   Sleep                   Success (the device sleeps; nothing drops here).
//   Restart, Shutdown       Success; then every connection to the device drops, at once, or
//                           once the host has closed this one when it asked WaitForDisconnect.
//                           The device stays attached: a test detaches it when it means to.
//   All, WiFi, GasGauge, NAND   Success with Diagnostics: {<type>: {...}} (All: every type).
//   MobileGestalt           Diagnostics: {MobileGestalt: {Status: "Success", <key>: value}}
//                           for the requested keys that lockdown's default domain holds.
//   IORegistry              Diagnostics: {IORegistry: {...}} for a plane (CurrentPlane) or the
//                           entries AppleARMPMUCharger and ASPStorage (EntryName/EntryClass);
//                           Failure for another entry.
#include "DeviceSim/services/Service.h"

namespace devicesim {

namespace {

Plist status(const char* value) {
    Plist reply = Plist::dict();
    reply.set("Status", Plist::string(value));
    return reply;
}

Plist diagnosticsOf(const std::string& type, DeviceState& state) {
    Plist d = Plist::dict();
    if (type == "GasGauge") {
        Plist battery = state.get("com.apple.mobile.battery", "");
        d.set("CycleCount", Plist::uinteger(212));
        d.set("DesignCapacity", Plist::uinteger(3227));
        d.set("FullChargeCapacity", Plist::uinteger(2904));
        d.set("Status", Plist::string("Success"));
        d.set("BatteryCurrentCapacity", Plist::uinteger(battery.copyAt("BatteryCurrentCapacity").asUInt()));
    } else if (type == "WiFi") {
        d.set("Active", Plist::boolean(true));
        d.set("Status", Plist::string("Success"));
    } else if (type == "NAND") {
        d.set("Status", Plist::string("Success"));
        d.set("Capacity", Plist::uinteger(128ULL * 1000 * 1000 * 1000));
    } else {
        return Plist();
    }
    return d;
}

Plist ioRegistry(const Plist& request, DeviceState& state) {
    std::string entry = request.stringAt("EntryName");
    if (entry.empty()) entry = request.stringAt("EntryClass");
    Plist reg = Plist::dict();
    if (entry.empty()) {
        std::string plane = request.stringAt("CurrentPlane");
        reg.set("name", Plist::string("Root"));
        reg.set("IORegistryEntryChildren", Plist::array());
        reg.set("IOPlane", Plist::string(plane.empty() ? "IOService" : plane));
    } else if (entry == "AppleARMPMUCharger") {
        Plist battery = state.get("com.apple.mobile.battery", "");
        reg.set("CurrentCapacity", Plist::uinteger(battery.copyAt("BatteryCurrentCapacity").asUInt()));
        reg.set("IsCharging", Plist::boolean(battery.copyAt("BatteryIsCharging").asBool()));
        reg.set("CycleCount", Plist::uinteger(212));
    } else if (entry == "ASPStorage") {
        reg.set("IOClass", Plist::string("AppleANS3NVMeController"));
    } else {
        return Plist();
    }
    return reg;
}

}  // namespace

void serveDiagnosticsRelay(ServiceContext& ctx) {
    bool dropWhenHostCloses = false;
    Plist msg;
    while (ctx.receive(&msg)) {
        const std::string request = msg.stringAt("Request");
        ctx.record(request, msg);
        if (request == "Goodbye") {
            ctx.send(status("Success"));
            break;
        }
        if (request == "Sleep") {
            if (!ctx.send(status("Success"))) break;
            continue;
        }
        if (request == "Restart" || request == "Shutdown") {
            bool ok = ctx.send(status("Success"));
            if (msg.copyAt("WaitForDisconnect").asBool() && ok) {
                dropWhenHostCloses = true;
                continue;
            }
            ctx.device->cutConnections();
            return;
        }
        Plist reply;
        Plist diagnostics = Plist::dict();
        if (request == "All") {
            for (const char* type : {"WiFi", "GasGauge", "NAND"}) diagnostics.set(type, diagnosticsOf(type, ctx.state));
            reply = status("Success");
        } else if (Plist one = diagnosticsOf(request, ctx.state)) {
            diagnostics.set(request, one);
            reply = status("Success");
        } else if (request == "MobileGestalt") {
            Plist values = Plist::dict();
            values.set("Status", Plist::string("Success"));
            Plist keys = msg.copyAt("MobileGestaltKeys");
            for (uint32_t i = 0; keys.type() == PLIST_ARRAY && i < keys.size(); ++i) {
                std::string key = plistString(plist_array_get_item(keys.get(), i));
                if (Plist v = ctx.state.get("", key)) values.set(key, v);
            }
            diagnostics.set("MobileGestalt", values);
            reply = status("Success");
        } else if (request == "IORegistry") {
            Plist reg = ioRegistry(msg, ctx.state);
            reply = status(reg ? "Success" : "Failure");
            if (reg) diagnostics.set("IORegistry", reg);
        } else {
            reply = status("UnknownRequest");
        }
        if (reply.stringAt("Status") == "Success") reply.set("Diagnostics", diagnostics);
        if (!ctx.send(reply)) break;
    }
    if (dropWhenHostCloses) {
        // Wait for the host to close its end, then drop everything, as a restarting device does.
        char scratch[64];
        while (ctx.conn.readSome(scratch, sizeof scratch) > 0) {
        }
        ctx.device->cutConnections();
    }
}

}  // namespace devicesim
