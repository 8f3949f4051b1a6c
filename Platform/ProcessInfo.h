// The system's version text and name, as the process information gives them.
#pragma once

#include <optional>
#include <string>

namespace platform {

std::optional<std::string> operatingSystemVersionString();  // the kernel release
std::optional<std::string> operatingSystemName();           // the kernel's name

namespace testing {
struct OsInfo {
    std::optional<std::string> version;
    std::optional<std::string> name;
};
// Replaces both answers until resetOsInfo().
void overrideOsInfo(const OsInfo& info);
void resetOsInfo();
}  // namespace testing

}  // namespace platform
