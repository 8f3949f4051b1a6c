// com.apple.mobile.house_arrest: one vend request (VendContainer or VendDocuments with a bundle
// identifier), answered {Status: Complete} after which the same socket speaks AFC rooted at the
// application's data container; or {Error: ...} with the device's own error text, after which
// the host may try again.
#include "DeviceSim/services/Service.h"

namespace devicesim {

namespace {

// The installed application with that identifier, or a null Plist.
Plist findApp(ServiceContext& ctx, const std::string& bundleId) {
    Plist apps = ctx.device->applications();
    for (uint32_t i = 0; i < apps.size(); ++i) {
        Plist a(plist_copy(plist_array_get_item(apps.get(), i)));
        if (!bundleId.empty() && a.stringAt("CFBundleIdentifier") == bundleId) return a;
    }
    return Plist();
}

}  // namespace

void serveHouseArrest(ServiceContext& ctx) {
    for (;;) {
        Plist request;
        if (!ctx.receive(&request)) return;
        const std::string command = request.stringAt("Command");
        if (!ctx.record(command, request)) return;
        const std::string bundleId = request.stringAt("Identifier");

        const char* error = nullptr;
        Plist app = findApp(ctx, bundleId);
        if (command != "VendContainer" && command != "VendDocuments") {
            error = "UnknownCommand";
        } else if (!app) {
            error = "ApplicationLookupFailed";
        } else if (!app.hasKey("Container") ||
                   (command == "VendDocuments" && !Plist(app.copyAt("UIFileSharingEnabled")).asBool())) {
            // Installed, but this vend is not allowed for it (a system app has no container;
            // the documents need file sharing).
            error = "InstallationLookupFailed";
        }
        std::string folder = error ? std::string() : ctx.device->containerFolder(bundleId);
        if (!error && folder.empty()) error = "InstallationLookupFailed";

        Plist reply = Plist::dict();
        if (error)
            reply.set("Error", Plist::string(error));
        else
            reply.set("Status", Plist::string("Complete"));
        if (!ctx.send(reply)) return;
        if (!error) return serveAfcIn(ctx, folder);
    }
}

}  // namespace devicesim
