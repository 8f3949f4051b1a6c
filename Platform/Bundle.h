// The main bundle's executable: on this platform, this process's executable.
#pragma once

#include <optional>
#include <string>

namespace platform {

// Full path of the running executable, or nothing when it cannot be told.
std::optional<std::string> mainBundleExecutablePath();

namespace testing {
// Makes mainBundleExecutablePath() answer path (nothing: the platform gives none)
// until resetMainBundleExecutablePath().
void overrideMainBundleExecutablePath(std::optional<std::string> path);
void resetMainBundleExecutablePath();
}  // namespace testing

}  // namespace platform
