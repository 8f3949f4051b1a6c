// The user's home folder and the temporary folder every user shares.
#pragma once

#include <optional>
#include <string>

namespace platform {

// The user's home folder as the user database gives it for this process's
// user (the environment is not read); empty when it cannot be told.
std::string homeDirectory();

// The temporary folder that every user of the machine can write to: "/tmp".
std::string sharedTemporaryDirectory();

namespace testing {
// Replace the answers until reset (nothing: the platform's own answer again).
void overrideHomeDirectory(std::optional<std::string> path);
void overrideSharedTemporaryDirectory(std::optional<std::string> path);
}  // namespace testing

}  // namespace platform
