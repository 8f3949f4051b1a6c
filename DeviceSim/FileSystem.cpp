/*
 * Turns device paths into file operations confined to one host folder. A path is first cleaned
 * lexically into components, then opened with openat2 relative to the descriptor that a
 * ServiceFolder holds on its root, so links met on the way are resolved by the kernel under that
 * same root. The whole-file and tree helpers build a ServiceFolder per call and from there work on
 * descriptors and single names rather than on joined host paths. makeFolders and removeTree on a
 * host path bypass this confinement.
 */
#include "DeviceSim/FileSystem.h"

#include <fcntl.h>
#include <ftw.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <dirent.h>

#include <cerrno>
#include <climits>

namespace devicesim {

// Splits at each "/" and treats the list as a stack: "/a/./b/../c" pushes a, pushes b, pops b,
// pushes c and gives {a, c}. As this happens before links are looked at, "link/../x" means "x"
// wherever the link points.
std::vector<std::string> pathComponents(const std::string& path) {
    std::vector<std::string> parts;
    size_t i = 0;
    // With <= an empty path or a trailing "/" yields one last empty part, which is dropped below.
    while (i <= path.size()) {
        size_t end = path.find('/', i);
        if (end == std::string::npos) end = path.size();
        std::string part = path.substr(i, end - i);
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        i = end + 1;
    }
    return parts;
}

std::string confinedPath(const std::string& path) {
    std::string out;
    for (const auto& part : pathComponents(path)) {
        if (!out.empty()) out += '/';
        out += part;
    }
    return out;
}

// Makes each prefix in turn: for "/a/b" the cuts fall at 2 and 4, giving "/a" and "/a/b". Starting
// at 1 avoids an empty first prefix.
bool makeFolders(const std::string& hostPath) {
    std::string sofar;
    for (size_t i = 1; i <= hostPath.size(); ++i) {
        if (i < hostPath.size() && hostPath[i] != '/') continue;
        sofar = hostPath.substr(0, i);
        if (::mkdir(sofar.c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
    // EEXIST is also what mkdir says about a plain file, so only this check proves that the result
    // is a folder. It also makes an empty path fail.
    struct stat st;
    return ::stat(hostPath.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void removeTree(const std::string& hostPath) {
    // FTW_DEPTH visits a folder after its contents, as rmdir needs it empty; FTW_PHYS reports
    // links themselves instead of following them. A non-zero return from the callback ends the
    // walk, so the first failed removal leaves the rest in place.
    nftw(
        hostPath.c_str(),
        [](const char* p, const struct stat*, int type, FTW*) {
            return type == FTW_DP ? ::rmdir(p) : ::unlink(p);
        },
        32, FTW_DEPTH | FTW_PHYS);
}

namespace {

int openInRoot(int root, const std::string& relative, int flags, mode_t mode) {
    open_how how{};
    how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
    how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
    how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;
    // openat2 fails with ENOENT on an empty name, so the root is opened as ".".
    const char* p = relative.empty() ? "." : relative.c_str();
    for (;;) {
        long fd = syscall(SYS_openat2, root, p, &how, sizeof how);
        // Under RESOLVE_IN_ROOT the kernel answers EAGAIN when a concurrent rename or mount keeps
        // it from vouching for a ".." step; trying again is the expected response.
        if (fd < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        return static_cast<int>(fd);
    }
}

std::string join(const std::vector<std::string>& parts, size_t count) {
    std::string out;
    for (size_t i = 0; i < count; ++i) {
        if (i) out += '/';
        out += parts[i];
    }
    return out;
}

}  // namespace

ServiceFolder::ServiceFolder(const std::string& hostPath) {
    if (!hostPath.empty()) root_ = ::open(hostPath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
}

ServiceFolder::~ServiceFolder() {
    if (root_ >= 0) ::close(root_);
}

int ServiceFolder::open(const std::string& path, int flags, mode_t mode) const {
    return openInRoot(root_, confinedPath(path), flags, mode);
}

// The last component is handed back unresolved, so a caller can act on a link itself; links in the
// folders before it are still followed.
int ServiceFolder::openParent(const std::string& path, std::string* leaf) const {
    std::vector<std::string> parts = pathComponents(path);
    leaf->clear();
    if (!parts.empty()) {
        *leaf = parts.back();
        parts.pop_back();
    }
    return openInRoot(root_, join(parts, parts.size()), O_PATH | O_DIRECTORY, 0);
}

// Goes from the shortest prefix to the longest, so each parent exists by the time it is opened.
// The root has no components and succeeds at once.
bool ServiceFolder::makeFolders(const std::string& path) const {
    std::vector<std::string> parts = pathComponents(path);
    for (size_t n = 1; n <= parts.size(); ++n) {
        std::string leaf;
        int parent = openParent(join(parts, n), &leaf);
        if (parent < 0) return false;
        int made = ::mkdirat(parent, leaf.c_str(), 0755);
        // Saved because close may overwrite errno.
        int err = errno;
        ::close(parent);
        if (made == 0) continue;
        if (err != EEXIST) {
            errno = err;
            return false;
        }
        // Opening with O_DIRECTORY accepts a link that leads to a folder within the root as well
        // as a real folder.
        int existing = openInRoot(root_, join(parts, n), O_PATH | O_DIRECTORY, 0);
        if (existing < 0) {
            errno = EEXIST;  // a file where a folder should be
            return false;
        }
        ::close(existing);
    }
    return true;
}

std::string ServiceFolder::hostFolder(const std::string& path) const {
    int fd = open(path, O_PATH | O_DIRECTORY);
    if (fd < 0) return std::string();
    char resolved[PATH_MAX];
    // The kernel presents an open descriptor as a link to its path, with the links on the way
    // already resolved.
    ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), resolved, sizeof resolved);
    ::close(fd);
    // readlink adds no terminator and cuts silently, so a completely filled buffer counts as
    // truncated.
    if (n <= 0 || static_cast<size_t>(n) >= sizeof resolved) return std::string();
    return std::string(resolved, static_cast<size_t>(n));
}

// The root itself is refused, having no file name. O_TRUNC empties an existing file before the
// first write, so a failure midway leaves it partly written.
bool writeConfinedFile(const std::string& root, const std::string& path, const std::string& contents) {
    ServiceFolder folder(root);
    std::vector<std::string> parts = pathComponents(path);
    if (!folder.ok() || parts.empty()) return false;
    parts.pop_back();
    if (!folder.makeFolders(join(parts, parts.size()))) return false;
    int fd = folder.open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return false;
    const char* p = contents.data();
    size_t left = contents.size();
    bool ok = true;
    while (left > 0 && ok) {
        ssize_t w = ::write(fd, p, left);
        if (w < 0 && errno == EINTR) continue;
        // A write of 0 bytes counts as failure; otherwise the loop could spin without progress.
        ok = w > 0;
        if (ok) {
            p += w;
            left -= static_cast<size_t>(w);
        }
    }
    // close comes first in the condition so that the descriptor is released even after a failed
    // write.
    return ::close(fd) == 0 && ok;
}

namespace {

// Deeper folders than this are left alone: no package or archive nests so far.
constexpr int kMaxDepth = 64;

// A wrong type or an excessive size is reported before *out is touched; a later failure leaves the
// part read so far in it. A file of exactly maxBytes is accepted.
bool readFd(int fd, std::string* out, size_t maxBytes) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return false;
    if (!S_ISREG(st.st_mode)) {
        errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        return false;
    }
    if (static_cast<uint64_t>(st.st_size) > maxBytes) {
        errno = EFBIG;
        return false;
    }
    out->clear();
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        // Checked again while reading, since the file can grow after fstat.
        if (out->size() + static_cast<size_t>(n) > maxBytes) {
            errno = EFBIG;
            return false;
        }
        out->append(buf, static_cast<size_t>(n));
    }
}

// The names in an open folder, without "." and "..".
std::vector<std::string> entryNames(int dirFd) {
    std::vector<std::string> names;
    // closedir closes the descriptor it was given, so it gets a duplicate and the caller keeps its
    // own. Both share one read position, so a second listing through the same dirFd would start at
    // the end.
    int copy = ::dup(dirFd);
    DIR* dir = copy >= 0 ? ::fdopendir(copy) : nullptr;
    if (!dir) {
        if (copy >= 0) ::close(copy);
        return names;
    }
    while (struct dirent* e = ::readdir(dir)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(dir);
    return names;
}

// Appends files in readdir order, unsorted; prefix carries the path so far, so x in folder sub
// becomes "sub/x". Entries that can't be examined, opened or read are skipped, and empty folders
// leave no trace. One descriptor stays open per level of recursion.
void readTreeAt(int dirFd, const std::string& prefix, int depth, std::vector<std::pair<std::string, std::string>>* out) {
    if (depth > kMaxDepth) return;
    for (const std::string& name : entryNames(dirFd)) {
        struct stat st;
        if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        // Decided before opening, because opening a FIFO for reading could block.
        if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) continue;
        // O_NOFOLLOW makes the open fail if the entry has been replaced by a link since fstatat.
        int fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | (S_ISDIR(st.st_mode) ? O_DIRECTORY : 0));
        if (fd < 0) continue;
        if (S_ISDIR(st.st_mode)) {
            readTreeAt(fd, prefix + name + "/", depth + 1, out);
        } else {
            std::string contents;
            // The limit is 256 MiB for each file, not for the tree.
            if (readFd(fd, &contents, size_t(256) << 20)) out->emplace_back(prefix + name, std::move(contents));
        }
        ::close(fd);
    }
}

// Children go first, since AT_REMOVEDIR needs an empty folder. Errors are ignored, so whatever
// can't be removed stays, along with the folders above it.
void removeAt(int parentFd, const std::string& name, int depth) {
    struct stat st;
    if (::fstatat(parentFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
    if (!S_ISDIR(st.st_mode)) {
        ::unlinkat(parentFd, name.c_str(), 0);
        return;
    }
    if (depth > kMaxDepth) return;
    int fd = ::openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    // The names are collected in full before the first removal, so deleting does not disturb the
    // listing.
    for (const std::string& child : entryNames(fd)) removeAt(fd, child, depth + 1);
    ::close(fd);
    ::unlinkat(parentFd, name.c_str(), AT_REMOVEDIR);
}

}  // namespace

bool readConfinedFile(const std::string& root, const std::string& path, std::string* contents, size_t maxBytes) {
    ServiceFolder folder(root);
    int fd = folder.ok() ? folder.open(path, O_RDONLY) : -1;
    if (fd < 0) return false;
    bool ok = readFd(fd, contents, maxBytes);
    int err = errno;
    ::close(fd);
    errno = err;
    return ok;
}

// An empty result can mean an empty folder or one that could not be opened. A link in `path`
// itself is followed within the root, unlike links found below it.
std::vector<std::pair<std::string, std::string>> readConfinedTree(const std::string& root, const std::string& path) {
    std::vector<std::pair<std::string, std::string>> out;
    ServiceFolder folder(root);
    int fd = folder.ok() ? folder.open(path, O_RDONLY | O_DIRECTORY) : -1;
    if (fd < 0) return out;
    readTreeAt(fd, std::string(), 0, &out);
    ::close(fd);
    return out;
}

void removeConfinedTree(const std::string& root, const std::string& path) {
    ServiceFolder folder(root);
    std::string leaf;
    int parent = folder.ok() ? folder.openParent(path, &leaf) : -1;
    if (parent < 0) return;
    // An empty leaf stands for the root, as with "/" or "a/..", and the root is never removed.
    if (!leaf.empty()) removeAt(parent, leaf, 0);
    ::close(parent);
}

}  // namespace devicesim
