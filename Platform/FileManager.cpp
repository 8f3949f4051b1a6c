/*
 * Carries out file operations with POSIX calls and reports failure as false or an empty result.
 * Removal descends through open directory descriptors and copying through joined paths; both treat
 * a symbolic link as an item and do not descend through it. A move tries one rename first and,
 * across file systems, becomes a copy followed by a removal. Before copying, containment is tested
 * on resolved locations, so a folder is not copied into itself.
 */
#include "Platform/FileManager.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace platform {
namespace {

// Declared ahead because it and removeContentsOf call each other, one level of folders at a time.
bool removeEntryAt(int dirFd, const char* name);

// Takes over fd: closedir closes it with the stream, and the failure path closes it directly, so a
// caller must not close it again.
bool removeContentsOf(int fd) {
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        ::close(fd);
        return false;
    }
    // The names are gathered before anything is unlinked, because it is unspecified what readdir
    // returns for entries changed during a scan.
    std::vector<std::pair<std::string, unsigned char>> entries;  // name, readdir's type
    while (struct dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") entries.emplace_back(name, entry->d_type);
    }
    bool ok = true;
    // This descriptor belongs to dir, so all entries must be dealt with before closedir.
    const int dfd = ::dirfd(dir);
    for (const auto& entry : entries) {
        // The listing's type spares a stat for all but folders (and entries
        // of file systems that do not report it); a failed unlink takes the
        // careful path.
        if (entry.second != DT_DIR && entry.second != DT_UNKNOWN &&
            ::unlinkat(dfd, entry.first.c_str(), 0) == 0) {
            continue;
        }
        // The call stands before "&& ok" so that one failure does not keep the remaining entries
        // from being removed.
        ok = removeEntryAt(dfd, entry.first.c_str()) && ok;
    }
    ::closedir(dir);
    return ok;
}

bool removeEntryAt(int dirFd, const char* name) {
    struct stat st;
    // An entry that is already gone counts as removed, so a parallel removal does not turn into a
    // failure.
    if (::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
    if (S_ISDIR(st.st_mode)) {
        // O_NOFOLLOW makes the open fail if the name has become a link since fstatat, which keeps
        // the descent inside the tree.
        const int fd = ::openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        // The result can be ignored: removing a folder that still holds something fails below,
        // while an unreadable but empty folder can still be removed.
        if (fd >= 0) removeContentsOf(fd);
        return ::unlinkat(dirFd, name, AT_REMOVEDIR) == 0;
    }
    return ::unlinkat(dirFd, name, 0) == 0;
}

bool copyFile(const std::string& source, const std::string& destination, mode_t mode) {
    const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return false;
    // O_EXCL refuses a destination that exists, even as a link. Nothing is overwritten, and the
    // unlink after a failure concerns only a file created here. The mode is still reduced by the
    // umask.
    const int out = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode & 07777);
    if (out < 0) {
        ::close(in);
        return false;
    }
    bool ok = true;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(in, buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
        // write may take less than it was given: if 40000 of 65536 bytes go through, the next
        // round starts at offset 40000 with 25536 left.
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(out, buffer + done, static_cast<size_t>(n - done));
            if (w < 0) {
                if (errno == EINTR) continue;
                ok = false;
                break;
            }
            done += w;
        }
        if (!ok) break;
    }
    ::close(in);
    // Some file systems report a write error only on close, so the copy counts as complete only
    // after this succeeds.
    if (::close(out) != 0) ok = false;
    if (!ok) ::unlink(destination.c_str());
    return ok;
}

// Resolves every link, the last component included. Empty when any part is missing, which
// isAtOrBelow treats as matching nothing.
std::string realPath(const std::string& path) {
    char resolved[PATH_MAX];
    return ::realpath(path.c_str(), resolved) ? std::string(resolved) : std::string();
}

// The item's own place: its folder resolved, its last component kept as it is
// (a link stays the link). Empty when the folder cannot be resolved.
std::string locationOf(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    const std::size_t slash = path.rfind('/');
    const std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
    // These have no last name worth keeping: "/" leaves an empty one, and "." and ".." name a
    // folder only through another, so the whole path is resolved.
    if (last.empty() || last == "." || last == "..") return realPath(path);
    // The folder of "a" is ".", that of "/a" is "/", and that of "/x/a" is "/x".
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const std::string resolved = realPath(folder);
    if (resolved.empty()) return resolved;
    return resolved == "/" ? "/" + last : resolved + "/" + last;
}

bool isAtOrBelow(const std::string& inner, const std::string& outer) {
    if (inner.empty() || outer.empty()) return false;
    if (outer == "/") return true;
    // The added slash keeps siblings apart: with outer "/a/b", "/a/b/c" matches but "/a/bc" does
    // not.
    return inner == outer || inner.compare(0, outer.size() + 1, outer + "/") == 0;
}

bool copyItem(const std::string& source, const std::string& destination) {
    struct stat st;
    if (::lstat(source.c_str(), &st) != 0) return false;
    if (S_ISLNK(st.st_mode)) {
        std::string target(PATH_MAX, '\0');
        const ssize_t n = ::readlink(source.c_str(), target.data(), target.size());
        // A target that fills the buffer may have been cut, so it is refused rather than turned
        // into a wrong link.
        if (n < 0 || static_cast<size_t>(n) >= target.size()) return false;
        target.resize(static_cast<size_t>(n));
        // The target text is copied unchanged, so a relative link is resolved from its new place
        // and a dangling one is still copied.
        return ::symlink(target.c_str(), destination.c_str()) == 0;
    }
    if (S_ISDIR(st.st_mode)) {
        // The owner gets full access while the folder is filled; a 0555 source would otherwise
        // refuse new entries, so it starts as 0755 less the umask. The source's exact mode is set
        // after the last entry.
        if (::mkdir(destination.c_str(), (st.st_mode & 07777) | S_IRWXU) != 0) return false;
        DIR* dir = ::opendir(source.c_str());
        if (!dir) return false;
        bool ok = true;
        while (struct dirent* entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            if (name == "." || name == "..") continue;
            // Later entries are still copied after a failure, and what was copied stays in place.
            ok = copyItem(source + "/" + name, destination + "/" + name) && ok;
        }
        ::closedir(dir);
        ::chmod(destination.c_str(), st.st_mode & 07777);
        return ok;
    }
    if (S_ISREG(st.st_mode)) return copyFile(source, destination, st.st_mode);
    return false;  // devices, sockets and pipes are not copied
}

}  // namespace

bool fileExistsAtPath(const std::string& path) {
    struct stat st;
    return !path.empty() && ::lstat(path.c_str(), &st) == 0;
}

bool fileExistsAtPathIsDirectory(const std::string& path, bool* isDirectory) {
    struct stat st;
    const bool exists = ::stat(path.c_str(), &st) == 0;
    // Written in either case, so the caller reads false, not an old value, when nothing exists.
    if (isDirectory) *isDirectory = exists && S_ISDIR(st.st_mode);
    return exists;
}

bool removeItemAtPath(const std::string& path) {
    // removeEntryAt accepts a missing item as removed; this check is what makes an absent path a
    // failure.
    if (!fileExistsAtPath(path)) return false;
    return removeEntryAt(AT_FDCWD, path.c_str()) && !fileExistsAtPath(path);
}

bool copyItemAtPath(const std::string& source, const std::string& destination) {
    if (source.empty() || destination.empty() || fileExistsAtPath(destination)) return false;
    // A folder copied into itself would never end.
    if (destination.compare(0, source.size() + 1, source + "/") == 0 ||
        isWithinItem(destination, source))
        return false;
    return copyItem(source, destination);
}

bool isSameItem(const std::string& a, const std::string& b) {
    struct stat sa, sb;
    // Inode numbers are unique only within one file system, so the device must match too.
    return ::lstat(a.c_str(), &sa) == 0 && ::lstat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

bool isWithinItem(const std::string& path, const std::string& folder) {
    const std::string outer = locationOf(folder);
    // The first test asks where the item itself sits, the second where it leads. A link outside
    // folder that points into it matches only the second; a link inside that points elsewhere
    // matches only the first. A path that does not exist yet can still match the first, since only
    // its parent must resolve.
    return isAtOrBelow(locationOf(path), outer) || isAtOrBelow(realPath(path), outer);
}

bool createDirectoryAtPath(const std::string& path, bool withIntermediateDirectories) {
    if (path.empty()) return false;
    struct stat st;
    if (withIntermediateDirectories) {
        if (::stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
        const std::size_t last = path.find_last_not_of('/');
        // Trailing slashes are passed over before the parent is sought: in "/a/b//" the last name
        // ends at index 3 and the slash before it is at 2, so the parent is "/a".
        const std::size_t slash = last == std::string::npos ? last : path.rfind('/', last);
        // The recursion ends at an existing folder, at a name directly under the root, or at a
        // relative name without a slash.
        if (slash != std::string::npos && slash > 0 && !createDirectoryAtPath(path.substr(0, slash), true))
            return false;
    }
    if (::mkdir(path.c_str(), 0777) == 0) return true;
    // The folder may have been created by someone else since the stat above. errno is tested first
    // because the stat that follows may change it.
    return withIntermediateDirectories && errno == EEXIST && ::stat(path.c_str(), &st) == 0 &&
           S_ISDIR(st.st_mode);
}

bool moveItemAtPath(const std::string& source, const std::string& destination, std::string* error) {
    auto fail = [&](int code) {
        if (error) *error = std::strerror(code);
        return false;
    };
    if (source.empty() || destination.empty()) return fail(ENOENT);
    // RENAME_NOREPLACE joins the existence check and the rename in one step, so an item that
    // appears at the destination meanwhile is not replaced.
    if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, destination.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    const int code = errno;
    if (code != EXDEV) return fail(code);
    if (!copyItemAtPath(source, destination)) return fail(fileExistsAtPath(destination) ? EEXIST : EIO);
    // The source goes only after a complete copy; if its removal fails, the copy stays at the
    // destination.
    if (!removeItemAtPath(source)) return fail(EIO);
    return true;
}

std::vector<std::string> contentsOfDirectoryAtPath(const std::string& path) {
    std::vector<std::string> names;
    DIR* dir = ::opendir(path.c_str());
    if (!dir) return names;
    while (struct dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(dir);
    // readdir promises no order, so sorting makes the result repeatable.
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace platform
