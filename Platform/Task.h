// Launching a program without waiting for it.
#pragma once

#include <string>
#include <vector>

namespace platform {

// Starts the program at launchPath with the given arguments (argv[0] is the
// path). False when it cannot be launched (missing, not executable). The
// program is detached: it never becomes a zombie of this process.
bool launchTask(const std::string& launchPath, const std::vector<std::string>& arguments);

}  // namespace platform
