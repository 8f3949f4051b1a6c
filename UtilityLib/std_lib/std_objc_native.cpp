/*
 * Thin wrappers over fork, waitpid, kill and sysctl, plus the Platform layer for bundles, tasks,
 * files and background work. No state is kept between calls, and failures come back as return
 * values. STD_OBJC_System hands its optional waiting to WaitForChild, and STD_OBJC_ProcessExist
 * searches a snapshot filled by ReadProcessTable. STD_OBJC_KillProcessByPid only queues
 * terminateLater, so its caller never learns whether the signal was delivered.
 */
#include "UtilityLib/std_lib/std_objc_native.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "Platform/Bundle.h"
#include "Platform/DispatchQueue.h"
#include "Platform/FileManager.h"
#include "Platform/ProcessInfo.h"
#include "Platform/Task.h"

namespace {

// Attempts to deliver the termination signal from the background queue.
constexpr int kKillByPidAttempts = 3;

// The context is the process id itself, not an address, so it must never be dereferenced.
void terminateLater(void* context) {
    const int pid = static_cast<int>(reinterpret_cast<std::intptr_t>(context));
    // To kill(), 0 means the caller's own process group and -1 every process it may signal.
    if (pid <= 0) return;
    for (int attempt = 0; attempt < kKillByPidAttempts; ++attempt) {
        if (::kill(pid, SIGTERM) == 0) return;
        if (errno == ESRCH || errno == EPERM) return;  // gone, or not ours to signal
    }
}

}  // namespace

namespace std_objc_internal {

// With options 0 the call blocks and also reaps the child, so its status can be collected only
// once.
pid_t WaitForChild(pid_t pid, int* status) {
    pid_t r;
    do {
        r = ::waitpid(pid, status, 0);
    } while (r < 0 && errno == EINTR);
    return r;
}

bool ReadProcessTable(std::vector<platform::ProcRecord>& records) {
    records.clear();
    const int names[4] = {platform::kCtlKern, platform::kKernProc, platform::kKernProcAll, 0};
    std::size_t size = 0;
    if (platform::sysctl(names, 4, nullptr, &size) != 0) return false;
    // Processes may start between the two sysctl calls, so a tenth is added: 1000 bytes reported
    // gives a 1100-byte buffer.
    std::size_t capacity = size + size / 10;
    void* buffer = std::malloc(capacity ? capacity : 1);
    if (!buffer) return false;
    bool ok = false;
    for (;;) {
        // sysctl overwrites length with the bytes it used, so each round starts again from the
        // full capacity.
        std::size_t length = capacity;
        if (platform::sysctl(names, 4, buffer, &length) == 0) {
            // A remainder would mean the kernel's record size differs from ProcRecord, and the
            // copied fields would be misread.
            ok = length > 0 && length % sizeof(platform::ProcRecord) == 0;
            if (ok) {
                records.resize(length / sizeof(platform::ProcRecord));
                std::memcpy(records.data(), buffer, length);
            }
            break;
        }
        if (errno != ENOMEM) break;
        // The table grew since it was sized: a tenth more (at least one record).
        std::size_t grown = capacity + capacity / 10;
        // A tenth of a tiny capacity rounds down to 0, and the loop would then retry with the same
        // size forever.
        if (grown < capacity + sizeof(platform::ProcRecord)) grown = capacity + sizeof(platform::ProcRecord);
        // A failed realloc leaves the old block allocated, so buffer is kept for the free below.
        void* larger = std::realloc(buffer, grown);
        if (!larger) break;
        buffer = larger;
        capacity = grown;
    }
    std::free(buffer);
    return ok;
}

}  // namespace std_objc_internal

int STD_OBJC_System(const char* commandLine, int* processId, bool wait, int* status) {
    if (!commandLine) return -1;
    const pid_t child = ::fork();
    if (child < 0) return -2;
    // In the child, execl returns only on failure. _exit then skips the exit handlers and stdio
    // buffers inherited from the parent. The parent still returns 0 in that case; only the wait
    // status shows the 127.
    if (child == 0) {
        ::execl("/bin/sh", "sh", "-c", commandLine, static_cast<char*>(nullptr));
        ::_exit(127);
    }
    if (processId) *processId = child;
    int waitStatus = 0;
    if (wait && std_objc_internal::WaitForChild(child, &waitStatus) < 0) waitStatus = 0;
    // The status is still encoded: an exit code of 3 arrives as 768, to be unpacked with
    // WEXITSTATUS.
    if (status) *status = waitStatus;
    return 0;
}

bool STD_OBJC_ProcessExist(std::string name) {
    if (name.size() > platform::kProcShortNameMax) return false;
    std::vector<platform::ProcRecord> records;
    if (!std_objc_internal::ReadProcessTable(records)) return false;
    for (auto it = records.rbegin(); it != records.rend(); ++it) {
        // The field's size bounds the comparison, so a name that fills it without a terminating
        // zero still matches.
        if (std::strncmp(it->shortName, name.c_str(), sizeof it->shortName) == 0) return true;
    }
    return false;
}

// Texts are handed over as UTF-8, like everywhere else in the library.
bool STD_OBJC_CreateProcess(std::string program, std::string argument) {
    return platform::launchTask(program, {argument});
}

void STD_OBJC_ExcuteAsyncTask(void (*task)(void*), void* argument) {
    platform::dispatchGlobalAsync(argument, task);
}

void STD_OBJC_KillProcessByPid(int processId) {
    platform::dispatchGlobalAsync(reinterpret_cast<void*>(static_cast<std::intptr_t>(processId)),
                                  terminateLater);
}

std::string STD_OBJC_GetCurrentAppPath() {
    return platform::mainBundleExecutablePath().value_or(std::string());
}

std::string GetOSXVersion() {
    const std::optional<std::string> version = platform::operatingSystemVersionString();
    if (!version) return std::string();
    return *version + platform::operatingSystemName().value_or(",");
}

bool STD_OBJC_FILE_CopyFile(const char* source, const char* destination) {
    if (!source || !destination) return false;
    // Checked before anything is removed, so a missing source does not cost the caller the
    // existing destination.
    if (!platform::fileExistsAtPath(source)) return false;
    // Removing the destination first would destroy a source that is the same item.
    if (platform::isSameItem(source, destination)) return false;
    // Nor may it take away a source that lies inside it (or that a source link names).
    if (platform::isWithinItem(source, destination)) return false;
    // The result is ignored because the destination may simply not exist; the copy decides the
    // outcome.
    platform::removeItemAtPath(destination);
    return platform::copyItemAtPath(source, destination);
}
