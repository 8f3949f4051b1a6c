// com.apple.mobile.installation_proxy: Browse and Lookup over the device's application list.
// Every command ends with a dictionary holding Status "Complete" or an Error, because
// libimobiledevice polls until it sees one.
#include "DeviceSim/services/Service.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace devicesim {

namespace {

// Apps per BrowsingApplications message (the size a real device uses is not known).
constexpr uint32_t kBrowseChunkSize = 10;

struct Options {
    std::string applicationType;            // empty or "Any" = every app
    std::vector<std::string> attributes;    // empty = every key
    std::vector<std::string> bundleIds;     // empty = no restriction
    bool hasBundleIds = false;
};

std::vector<std::string> stringArray(plist_t node) {
    std::vector<std::string> out;
    if (!node || plist_get_node_type(node) != PLIST_ARRAY) return out;
    for (uint32_t i = 0; i < plist_array_get_size(node); ++i) {
        std::string s = plistString(plist_array_get_item(node, i));
        if (!s.empty()) out.push_back(s);
    }
    return out;
}

Options readOptions(const Plist& msg) {
    Options o;
    Plist opts = msg.copyAt("ClientOptions");
    o.applicationType = opts.stringAt("ApplicationType");
    o.attributes = stringArray(opts.at("ReturnAttributes"));
    o.hasBundleIds = opts.at("BundleIDs") != nullptr;
    o.bundleIds = stringArray(opts.at("BundleIDs"));
    return o;
}

bool typeMatches(const Options& o, const Plist& app) {
    if (o.applicationType.empty() || o.applicationType == "Any") return true;
    std::string t = app.stringAt("ApplicationType");
    // "Internal" apps are system apps Apple marks for itself; the simulated device has none.
    return t == o.applicationType;
}

Plist project(const Options& o, const Plist& app) {
    if (o.attributes.empty()) return app;
    Plist out = Plist::dict();
    for (const auto& k : o.attributes)
        if (app.hasKey(k)) out.set(k, app.copyAt(k));
    return out;
}

std::vector<Plist> selectApps(ServiceContext& ctx, const Options& o) {
    Plist apps = ctx.device->applications();
    std::vector<Plist> out;
    for (uint32_t i = 0; i < apps.size(); ++i) {
        Plist app(plist_copy(plist_array_get_item(apps.get(), i)));
        if (!typeMatches(o, app)) continue;
        if (o.hasBundleIds &&
            std::find(o.bundleIds.begin(), o.bundleIds.end(), app.stringAt("CFBundleIdentifier")) == o.bundleIds.end())
            continue;
        out.push_back(std::move(app));
    }
    return out;
}

Plist complete() {
    Plist r = Plist::dict();
    r.set("Status", Plist::string("Complete"));
    return r;
}

bool browse(ServiceContext& ctx, const Plist& msg) {
    Options o = readOptions(msg);
    std::vector<Plist> apps = selectApps(ctx, o);
    const uint32_t total = static_cast<uint32_t>(apps.size());
    for (uint32_t start = 0; start < total; start += kBrowseChunkSize) {
        uint32_t end = std::min(total, start + kBrowseChunkSize);
        Plist list = Plist::array();
        for (uint32_t i = start; i < end; ++i) list.append(project(o, apps[i]));
        Plist r = Plist::dict();
        r.set("CurrentAmount", Plist::uinteger(end - start));
        r.set("CurrentIndex", Plist::uinteger(start));
        r.set("CurrentList", std::move(list));
        r.set("Status", Plist::string("BrowsingApplications"));
        r.set("Total", Plist::uinteger(total));
        if (!ctx.send(r)) return false;
    }
    return ctx.send(complete());
}

bool lookup(ServiceContext& ctx, const Plist& msg) {
    Options o = readOptions(msg);
    Plist result = Plist::dict();
    for (const Plist& app : selectApps(ctx, o)) result.set(app.stringAt("CFBundleIdentifier"), project(o, app));
    Plist r = complete();
    r.set("LookupResult", std::move(result));
    return ctx.send(r);
}

// Progress replies, one every few milliseconds, until the host goes away.
void endlessProgress(ServiceContext& ctx) {
    for (uint64_t step = 0;; ++step) {
        Plist r = Plist::dict();
        r.set("Status", Plist::string("BrowsingApplications"));
        r.set("CurrentAmount", Plist::uinteger(0));
        r.set("CurrentIndex", Plist::uinteger(step));
        r.set("CurrentList", Plist::array());
        if (!ctx.send(r)) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace

void serveInstallationProxy(ServiceContext& ctx) {
    for (;;) {
        Plist msg;
        if (!ctx.receive(&msg)) return;
        std::string command = msg.stringAt("Command");
        ctx.record(command, msg);
        Fault fault;
        if (ctx.state.faultFor(ctx.service, command, &fault) && !ctx.state.applyFault(ctx.conn, fault) &&
            fault == Fault::EndlessProgress)
            return endlessProgress(ctx);
        bool ok;
        if (command == "Browse") {
            ok = browse(ctx, msg);
        } else if (command == "Lookup") {
            ok = lookup(ctx, msg);
        } else {
            Plist r = Plist::dict();
            r.set("Error", Plist::string(command.empty() ? "MissingCommand" : "UnknownCommand"));
            r.set("ErrorDescription", Plist::string("Unknown command: " + command));
            ok = ctx.send(r);
        }
        if (!ok) return;
    }
}

}  // namespace devicesim
