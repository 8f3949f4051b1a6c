#include "UtilityLib/std_lib/std_ps.h"

#include <dlfcn.h>
#include <signal.h>
#include <time.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>

#include "UtilityLib/std_lib/std_objc_native.h"

namespace {

// Further attempts are made only while the process table cannot be read.
constexpr int kKillAllAttempts = 5;

}  // namespace

bool ps_createProcess(std::string commandLine, int* processId, bool wait) {
    int child = 0;
    if (STD_OBJC_System(commandLine.c_str(), &child, wait, nullptr) != 0 || child <= 0) return false;
    if (processId) *processId = child;
    return true;
}

bool ps_killProcess(int processId) {
    // 0 and negative ids name process groups, never a single process.
    if (processId > 0) ::kill(processId, SIGKILL);
    return true;
}

bool ps_killAllProcess(const char* name) {
    if (!name || !*name) return false;
    for (int attempt = 0; attempt < kKillAllAttempts; ++attempt) {
        std::vector<platform::ProcRecord> records;
        if (!std_objc_internal::ReadProcessTable(records)) continue;
        for (const platform::ProcRecord& record : records) {
            if (record.pid > 0 && std::strstr(record.shortName, name)) ::kill(record.pid, SIGTERM);
        }
        break;
    }
    return true;
}

void ps_sleep(int milliseconds) {
    // One call sleeps at most 2^32 microseconds, the count taken unsigned.
    const std::uint32_t micros = static_cast<std::uint32_t>(milliseconds) * 1000u;
    struct timespec remaining;
    remaining.tv_sec = static_cast<time_t>(micros / 1000000u);
    remaining.tv_nsec = static_cast<long>(micros % 1000000u) * 1000L;
    while (::nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
    }
}

bool ps_ExistProcess(const char* name) {
    if (!name || !*name) return false;
    return STD_OBJC_ProcessExist(name);
}

// A null path would name the main program, which is no library to load.
void* ps_loadLibrary(const char* path) {
    // The loader copies the name onto its stack, so a huge one overflows it;
    // no name that long can be opened anyway.
    if (!path || ::strnlen(path, PATH_MAX) == PATH_MAX) return nullptr;
    return ::dlopen(path, RTLD_LAZY);
}

void* ps_getProcAddress(void* library, const char* symbol) {
    if (!library || !symbol) return nullptr;
    return ::dlsym(library, symbol);
}

// The handle advanced by a byte count is no address anyone could call, so
// nothing is loaded and the answer is always null.
void* ps_getProcAddress(const char* /*libraryPath*/, int /*offset*/) { return nullptr; }

bool ps_getAllProcessID(std::vector<int>& processIds) {
    processIds.clear();
    return true;
}

bool ps_getProcessNameByID(int /*processId*/, std::string& /*name*/) { return false; }

bool ps_getEnv(std::string /*name*/, std::string& /*value*/) { return false; }

bool ps_addEnv(std::string /*name*/, std::string /*value*/) { return false; }

bool ps_killProcessWhenPathInFolder(const std::vector<std::string>& /*paths*/,
                                    const std::vector<std::string>& /*folders*/) {
    return false;
}
