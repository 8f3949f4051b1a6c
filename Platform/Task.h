// Launching a program, without waiting for it or reading its output to the end.
#pragma once

#include <string>
#include <vector>

namespace platform {

// Starts the program at launchPath with the given arguments (argv[0] is the
// path). False when it cannot be launched (missing, not executable). The
// program is detached: it never becomes a zombie of this process.
bool launchTask(const std::string& launchPath, const std::vector<std::string>& arguments);

struct TaskResult {
    std::string standardOutput;
    std::string standardError;
    int exitStatus = -1;  // the exit code; -1 when the program was ended by a signal
};

// Starts the program at launchPath with the arguments (argv[0] is the path),
// standard input from /dev/null and standard output and error on pipes; reads
// both pipes to their end, side by side so that neither can fill and stall the
// program, then waits for it. environment, when given, is the whole
// environment of the program ("NAME=value" texts). False when it cannot be
// started; it is waited for as long as it runs.
bool runTask(const std::string& launchPath, const std::vector<std::string>& arguments,
             const std::vector<std::string>* environment, TaskResult& result);

}  // namespace platform
