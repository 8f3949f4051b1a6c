/*
 * Builds the property list of a small application and packs it into an archive: a test calls
 * appInfo first and passes the result to ipa, which serialises it to XML for the package.
 */
#include "sim/support/Packages.h"

namespace simtest {

using devicesim::Plist;

Plist appInfo(const std::string& bundleId, const std::string& version, const std::string& name) {
    Plist info = Plist::dict();
    info.set("CFBundleIdentifier", Plist::string(bundleId));
    info.set("CFBundleName", Plist::string(name));
    info.set("CFBundleDisplayName", Plist::string(name));
    info.set("CFBundleExecutable", Plist::string(name));
    info.set("CFBundleVersion", Plist::string(version));
    // Version "7" gives CFBundleVersion "7" but a short version of "7.0".
    info.set("CFBundleShortVersionString", Plist::string(version + ".0"));
    info.set("MinimumOSVersion", Plist::string("12.0"));
    return info;
}

std::string ipa(const std::string& bundle, const Plist& info, std::vector<devicesim::ZipEntry> more) {
    return devicesim::applicationPackage(bundle, info.toXml(), std::move(more));
}

}  // namespace simtest
