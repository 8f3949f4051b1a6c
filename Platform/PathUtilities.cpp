/*
 * Finds the home and shared temporary folders, where an override stored by the testing functions
 * takes precedence over the user database or "/tmp". One mutex guards both overrides.
 */
#include "Platform/PathUtilities.h"

#include <pwd.h>
#include <unistd.h>

#include <mutex>
#include <vector>

namespace platform {
namespace {

std::mutex g_mutex;
std::optional<std::string> g_home;
std::optional<std::string> g_temporary;

std::string userDatabaseHome() {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf returns -1 when there is no fixed limit, hence the fallback size.
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    struct passwd entry;
    struct passwd* found = nullptr;
    // A user without an entry also yields 0, so found must be checked as well.
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found ||
        !found->pw_dir)
        return std::string();
    // pw_dir points into buffer; the returned string copies it first.
    return found->pw_dir;
}

}  // namespace

std::string homeDirectory() {
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (g_home) return *g_home;
    }
    return userDatabaseHome();
}

std::string sharedTemporaryDirectory() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_temporary.value_or("/tmp");
}

namespace testing {

void overrideHomeDirectory(std::optional<std::string> path) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_home = std::move(path);
}

void overrideSharedTemporaryDirectory(std::optional<std::string> path) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_temporary = std::move(path);
}

}  // namespace testing
}  // namespace platform
