/*
 * Answers with the release and system name that uname reports, or with values put in their place
 * for tests. Both functions check the override under g_mutex first and ask the kernel only when
 * none is set; a failed call or an empty text gives no value.
 */
#include "Platform/ProcessInfo.h"

#include <sys/utsname.h>

#include <mutex>

namespace platform {
namespace {

std::mutex g_mutex;
bool g_overridden = false;
testing::OsInfo g_override;

bool readUname(struct utsname& u) { return ::uname(&u) == 0; }

}  // namespace

std::optional<std::string> operatingSystemVersionString() {
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        // An override that holds no version still answers here, so a test can imitate a failing
        // uname.
        if (g_overridden) return g_override.version;
    }
    struct utsname u;
    if (!readUname(u) || u.release[0] == '\0') return std::nullopt;
    return std::string(u.release);
}

std::optional<std::string> operatingSystemName() {
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (g_overridden) return g_override.name;
    }
    struct utsname u;
    if (!readUname(u) || u.sysname[0] == '\0') return std::nullopt;
    return std::string(u.sysname);
}

namespace testing {

void overrideOsInfo(const OsInfo& info) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_overridden = true;
    g_override = info;
}

void resetOsInfo() {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_overridden = false;
    g_override = OsInfo{};
}

}  // namespace testing
}  // namespace platform
