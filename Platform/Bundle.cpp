/*
 * Answers the executable's path from an installed override, or else by reading the /proc/self/exe
 * link afresh on each call. The override's flag and value are read and changed under one mutex, so
 * a reader gets both from the same change.
 */
#include "Platform/Bundle.h"

#include <unistd.h>

#include <climits>
#include <mutex>

namespace platform {
namespace {

std::mutex g_overrideMutex;
// Kept apart from the value because an override may itself be empty, which stands for a platform
// that gives no path.
bool g_overridden = false;
std::optional<std::string> g_override;

std::optional<std::string> readSelfExe() {
    // /proc/self/exe names the executable even when argv[0] does not.
    std::string buffer(PATH_MAX, '\0');
    for (;;) {
        const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (n < 0) return std::nullopt;
        // readlink cuts a long target without an error, so a result that fills the buffer may be
        // incomplete. Only a shorter one is accepted; otherwise the buffer doubles and the link is
        // read again.
        if (static_cast<size_t>(n) < buffer.size()) {
            buffer.resize(static_cast<size_t>(n));
            return buffer;
        }
        buffer.resize(buffer.size() * 2);
    }
}

}  // namespace

std::optional<std::string> mainBundleExecutablePath() {
    {
        std::lock_guard<std::mutex> lock(g_overrideMutex);
        if (g_overridden) return g_override;
    }
    return readSelfExe();
}

namespace testing {

void overrideMainBundleExecutablePath(std::optional<std::string> path) {
    std::lock_guard<std::mutex> lock(g_overrideMutex);
    g_overridden = true;
    g_override = std::move(path);
}

void resetMainBundleExecutablePath() {
    std::lock_guard<std::mutex> lock(g_overrideMutex);
    g_overridden = false;
    g_override.reset();
}

}  // namespace testing
}  // namespace platform
