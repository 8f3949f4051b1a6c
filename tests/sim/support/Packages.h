// Application packages for the installation proxy's tests: minimal .ipa archives.
#pragma once

#include "DeviceSim/Plist.h"
#include "DeviceSim/Zip.h"

#include <string>
#include <vector>

namespace simtest {

// Info.plist attributes of a small application.
devicesim::Plist appInfo(const std::string& bundleId, const std::string& version, const std::string& name = "Hello");

// An .ipa: "Payload/<bundle>/Info.plist" with `info`, then `more` as given.
std::string ipa(const std::string& bundle, const devicesim::Plist& info, std::vector<devicesim::ZipEntry> more = {});

}  // namespace simtest
