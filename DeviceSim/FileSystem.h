// The simulated device's file system: host folders that stand for the roots its file
// services see. A path from the host is resolved inside the service's folder as if that folder
// were "/": ".." stops at it and symbolic links (absolute or relative) are followed within it
// (the kernel's RESOLVE_IN_ROOT), so no request reaches a file outside.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace devicesim {

// Where a device keeps the folders of its services, below the root that "com.apple.afc2" sees.
constexpr const char* kMediaFolder = "/var/mobile/Media";
constexpr const char* kCrashLogFolder = "/var/mobile/Library/Logs/CrashReporter";

// The components of a device path after "", "." and ".." (which stops at the root) are
// resolved lexically; empty for the root.
std::vector<std::string> pathComponents(const std::string& path);
// The same joined with "/", without a leading one; "" for the root.
std::string confinedPath(const std::string& path);

// Host-side helpers for trusted paths (the device's own folders).
bool makeFolders(const std::string& hostPath);
void removeTree(const std::string& hostPath);

class ServiceFolder {
public:
    explicit ServiceFolder(const std::string& hostPath);
    ~ServiceFolder();
    ServiceFolder(const ServiceFolder&) = delete;
    ServiceFolder& operator=(const ServiceFolder&) = delete;

    bool ok() const { return root_ >= 0; }
    int rootFd() const { return root_; }

    // Opens a device path with open(2) flags (O_CLOEXEC added); -1 with errno set.
    int open(const std::string& path, int flags, mode_t mode = 0) const;
    // Opens the folder that holds the path's last component (O_PATH) and gives that
    // component; for the root itself *leaf is empty and the root is opened. -1 with errno.
    int openParent(const std::string& path, std::string* leaf) const;
    // mkdir -p inside the folder; an existing folder is fine, a file on the way is EEXIST.
    bool makeFolders(const std::string& path) const;
    // The host path of a device folder as resolved inside this folder (links followed within
    // it), for handing the folder on as a root of its own; empty when it is no folder.
    std::string hostFolder(const std::string& path) const;

private:
    int root_ = -1;
};

// Writes a whole file (parent folders made) inside the folder at `root`.
bool writeConfinedFile(const std::string& root, const std::string& path, const std::string& contents);
// Reads a whole regular file inside the folder at `root`; false with errno set when it cannot
// (EFBIG when it holds more than `maxBytes`).
bool readConfinedFile(const std::string& root, const std::string& path, std::string* contents,
                      size_t maxBytes = size_t(256) << 20);
// Every regular file below the folder `path` inside `root`, named relative to that folder,
// with its contents; links below it are skipped, not followed.
std::vector<std::pair<std::string, std::string>> readConfinedTree(const std::string& root, const std::string& path);
// Removes a file, or a folder with everything in it, inside `root`; links are removed, never
// followed.
void removeConfinedTree(const std::string& root, const std::string& path);

}  // namespace devicesim
