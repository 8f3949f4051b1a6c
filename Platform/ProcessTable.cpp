/*
 * Builds a process table from /proc and hands it out through a function shaped like sysctl. A call
 * that passes the checks takes a new snapshot: snapshot() walks the numbered folders,
 * shortNameOf() finds the names, and sysctl() reports the size or copies the records. The table
 * may therefore change between a size query and the read after it. The injected failures and the
 * call counter are shared by all threads.
 */
#include "Platform/ProcessTable.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace platform {
namespace {

std::atomic<int> g_calls{0};
std::mutex g_failMutex;
int g_failCount = 0;
int g_failError = 0;

// Linux keeps 15 characters of a command name; the table's records keep 16.
constexpr std::size_t kLinuxCommMax = 15;

// Does a single read of at most 256 bytes, enough for a comm file with its one short name and
// newline; a longer file comes back cut.
bool readSmallFile(const std::string& path, std::string& out) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buffer[256];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    ::close(fd);
    if (n < 0) return false;
    out.assign(buffer, static_cast<std::size_t>(n));
    return true;
}

// The short name as the kernel records it for the process's program: the
// last component of the executable, cut to 16 characters.
std::string shortNameOf(const std::string& pidDir) {
    std::string comm;
    if (!readSmallFile(pidDir + "/comm", comm)) return std::string();
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    if (comm.size() == kLinuxCommMax) {
        // Linux cut the name; take the 16th character from the program's own name.
        char target[PATH_MAX];
        // readlink adds no terminating zero, so the text is built from the returned length. When
        // the link cannot be read, the 15 characters stand as they are.
        const ssize_t n = ::readlink((pidDir + "/exe").c_str(), target, sizeof target - 1);
        if (n > 0) {
            std::string exe(target, static_cast<std::size_t>(n));
            static const std::string kDeleted = " (deleted)";
            if (exe.size() > kDeleted.size() &&
                exe.compare(exe.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0)
                exe.resize(exe.size() - kDeleted.size());
            const std::size_t slash = exe.rfind('/');
            const std::string base = slash == std::string::npos ? exe : exe.substr(slash + 1);
            // The start must match because a process can rename itself, and a script runs under
            // its interpreter's file. For a program abcdefghijklmnopqr, comm is abcdefghijklmno
            // and the result abcdefghijklmnop.
            if (base.compare(0, comm.size(), comm) == 0) comm = base.substr(0, kProcShortNameMax);
        }
    }
    if (comm.size() > kProcShortNameMax) comm.resize(kProcShortNameMax);
    return comm;
}

std::vector<ProcRecord> snapshot() {
    std::vector<ProcRecord> records;
    DIR* dir = ::opendir("/proc");
    if (!dir) return records;
    while (struct dirent* entry = ::readdir(dir)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        // Passes over entries that are not whole positive numbers, such as "self" and the dot
        // folders.
        if (end == entry->d_name || *end != '\0' || pid <= 0 || pid > INT_MAX) continue;
        const std::string name = shortNameOf(std::string("/proc/") + entry->d_name);
        if (name.empty()) continue;  // ended while we looked
        ProcRecord record{};
        record.pid = static_cast<int>(pid);
        // record{} zeroed all 17 bytes and the name has at most 16, so a terminating zero remains.
        std::memcpy(record.shortName, name.data(), name.size());
        records.push_back(record);
    }
    ::closedir(dir);
    return records;
}

bool injectedFailure() {
    std::lock_guard<std::mutex> lock(g_failMutex);
    if (g_failCount <= 0) return false;
    --g_failCount;
    errno = g_failError;
    return true;
}

}  // namespace

int sysctl(const int* names, unsigned count, void* buffer, std::size_t* length) {
    ++g_calls;
    if (injectedFailure()) return -1;
    if (!names || !length || count < 3 || count > 4 || names[0] != kCtlKern ||
        names[1] != kKernProc || names[2] != kKernProcAll) {
        errno = EINVAL;
        return -1;
    }
    const std::vector<ProcRecord> records = snapshot();
    // With a 4-byte int a record takes 24 bytes (4 for pid, 17 for the name, 3 of padding), so 100
    // processes need 2400.
    const std::size_t needed = records.size() * sizeof(ProcRecord);
    if (!buffer) {
        *length = needed;
        return 0;
    }
    // Nothing is copied in part and *length keeps the caller's value. Processes may have started
    // since the size query, so a caller has to be ready to ask again.
    if (*length < needed) {
        errno = ENOMEM;
        return -1;
    }
    if (needed) std::memcpy(buffer, records.data(), needed);
    *length = needed;
    return 0;
}

namespace testing {

void failNextProcTableReads(int count, int error) {
    std::lock_guard<std::mutex> lock(g_failMutex);
    g_failCount = count;
    g_failError = error;
}

int procTableCalls() { return g_calls.load(); }

}  // namespace testing
}  // namespace platform
