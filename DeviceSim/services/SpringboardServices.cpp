// com.apple.springboardservices: binary property lists with lower-camel-case keys. Every
// get* command is answered; setIconState is taken without a reply, as a device does.
// getIconPNGData for an identifier that is not installed answers a dictionary without
// "pngData" (what a real device answers there is not known).
#include "DeviceSim/services/Service.h"

#include <zlib.h>

namespace devicesim {

namespace {

// A valid 1x1 opaque PNG: the icon of an installed application that a test gave no icon.
std::string placeholderPng() {
    auto chunk = [](std::string* out, const char* type, const std::string& data) {
        auto be32 = [out](uint32_t v) {
            for (int shift = 24; shift >= 0; shift -= 8) *out += static_cast<char>((v >> shift) & 0xFF);
        };
        be32(static_cast<uint32_t>(data.size()));
        std::string body = std::string(type, 4) + data;
        *out += body;
        be32(static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size())));
    };
    const std::string header("\x00\x00\x00\x01\x00\x00\x00\x01\x08\x02\x00\x00\x00", 13);  // 1x1, RGB
    const std::string row("\x00\x1f\x6f\xd0", 4);  // filter 0, one blue pixel
    std::string pixels(compressBound(row.size()), '\0');
    uLongf packed = pixels.size();
    compress(reinterpret_cast<Bytef*>(&pixels[0]), &packed, reinterpret_cast<const Bytef*>(row.data()), row.size());
    pixels.resize(packed);
    std::string png("\x89PNG\r\n\x1a\n", 8);
    chunk(&png, "IHDR", header);
    chunk(&png, "IDAT", pixels);
    chunk(&png, "IEND", std::string());
    return png;
}

Plist iconOf(plist_t app) {
    Plist a(plist_copy(app));
    Plist icon = Plist::dict();
    icon.set("displayName", Plist::string(a.stringAt("CFBundleDisplayName")));
    icon.set("displayIdentifier", Plist::string(a.stringAt("CFBundleIdentifier")));
    icon.set("bundleIdentifier", Plist::string(a.stringAt("CFBundleIdentifier")));
    icon.set("bundleVersion", Plist::string(a.stringAt("CFBundleVersion")));
    return icon;
}

// The dock holds the system applications, the first page the user's.
Plist defaultIconState(const Plist& apps) {
    Plist dock = Plist::array();
    Plist page = Plist::array();
    for (uint32_t i = 0; i < apps.size(); ++i) {
        plist_t app = plist_array_get_item(apps.get(), i);
        bool system = plistString(plist_dict_get_item(app, "ApplicationType")) == "System";
        (system ? dock : page).append(iconOf(app));
    }
    Plist pages = Plist::array();
    pages.append(dock);
    pages.append(page);
    return pages;
}

bool installed(const Plist& apps, const std::string& bundleId) {
    for (uint32_t i = 0; i < apps.size(); ++i)
        if (plistString(plist_dict_get_item(plist_array_get_item(apps.get(), i), "CFBundleIdentifier")) == bundleId)
            return true;
    return false;
}

}  // namespace

void serveSpringboardServices(ServiceContext& ctx) {
    RelayState& r = ctx.state.relays;
    Plist msg;
    while (ctx.receive(&msg)) {
        const std::string command = msg.stringAt("command");
        ctx.record(command, msg);
        Plist apps;
        {
            std::lock_guard<std::mutex> g(ctx.state.mu);
            apps = ctx.state.apps;
        }
        Plist reply;
        if (command == "getIconState") {
            std::lock_guard<std::mutex> g(r.mu);
            reply = r.iconState ? r.iconState : defaultIconState(apps);
        } else if (command == "setIconState") {
            Plist pages = msg.copyAt("iconState");
            if (pages.type() == PLIST_ARRAY) {
                std::lock_guard<std::mutex> g(r.mu);
                r.iconState = pages;
            }
            continue;
        } else if (command == "getIconPNGData") {
            const std::string id = msg.stringAt("bundleId");
            reply = Plist::dict();
            std::lock_guard<std::mutex> g(r.mu);
            auto icon = r.icons.find(id);
            if (icon != r.icons.end()) reply.set("pngData", Plist::data(icon->second));
            else if (installed(apps, id)) reply.set("pngData", Plist::data(placeholderPng()));
        } else if (command == "getHomeScreenWallpaperPNGData") {
            reply = Plist::dict();
            reply.set("pngData", Plist::data(placeholderPng()));
        } else if (command == "getInterfaceOrientation") {
            reply = Plist::dict();
            reply.set("interfaceOrientation", Plist::uinteger(1));  // portrait
        } else {
            reply = Plist::dict();
        }
        if (!ctx.send(reply, true)) return;
    }
}

}  // namespace devicesim
