// Where the system's script runner ("/usr/bin/osascript", which drives the
// Finder) and privacy tool ("tccutil") are on this platform: our stand-in
// programs "osascript" and "tccutil", installed in the folder of the library
// that holds this code (next to libTrellis.so).
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace platform {

std::string scriptRunnerPath();
std::string privacyToolPath();

// The environment both are started with: this process's, with HOME set to the
// user's home folder as the platform reports it (the stand-ins keep the user's
// automation decisions there, as the system keeps them per user).
std::vector<std::string> scriptRunnerEnvironment();

namespace testing {
// Looks for both programs in folder instead, until reset with nothing.
void overrideScriptRunnerFolder(std::optional<std::string> folder);
}  // namespace testing

}  // namespace platform
