/*
 * Runs file operations on a device over an AFC connection: listings, file info, links, times, file
 * handles and whole copies in both directions. The factories at the end start a service, build a
 * directory object on its socket and open the connection; before that and after close(),
 * operations fail with "Connection is not open". Path operations test their arguments, then the
 * connection, and report a failed device call through the last-error text. The connection
 * reference sits in a shared cell that is also handed to the file references opened here, so
 * close() empties it for all who share it.
 */
#include "Module/DeviceManager/AFCDirectoryAccess.h"

#include "Module/DeviceManager/AMDevice.h"
#include "Platform/FileManager.h"
#include "Platform/NotificationCenter.h"
#include "Platform/SystemLog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Bytes per device call in both directions of a copy.
constexpr size_t kCopyChunk = 10240;
// Seconds from 1970-01-01 to libplist's date epoch, 2001-01-01 (both UTC).
constexpr int64_t kPlistEpochFrom1970 = 978307200;
// The longest link text a tree copy reads from the host.
constexpr size_t kLinkTextLimit = 1025;

const char* kNotOpen = "Connection is not open";

// "%@" of a property-list value: a text as it is, anything else as its XML.
std::string describe(plist_t value) {
    if (std::optional<std::string> text = PlistRef::stringOf(value)) return *text;
    return PlistRef::copyOf(value).toXml();
}

// An empty text passes too, and readAfcDictionary then stores it as 0. A sign or a point does not
// pass, so "-1" and "1.5" stay strings.
bool decimalDigitsOnly(const char* text) {
    for (const char* p = text; *p; ++p)
        if (*p < '0' || *p > '9') return false;
    return true;
}

// The host path's last component, trailing slashes ignored.
std::string lastComponent(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    // "/var/log/" has been cut to "/var/log" by now and gives "log"; "/" alone gives an empty
    // name.
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Exactly one slash joins the two: "Books//" and "a" give "Books/a", and "/" and "a" give "/a".
std::string appendComponent(std::string folder, const std::string& name) {
    while (!folder.empty() && folder.back() == '/') folder.pop_back();
    return folder + "/" + name;
}

// write() may take fewer bytes than asked, so the loop goes on from where it stopped. An
// interrupted call is repeated; a result of 0 counts as failure, or the loop might never end.
bool writeAllTo(int fd, const uint8_t* bytes, size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, bytes, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Repeats only an interrupted read. The caller may get fewer bytes than it asked for; 0 is the end
// of the file and a negative result a real error.
ssize_t readSomeFrom(int fd, uint8_t* bytes, size_t size) {
    for (;;) {
        ssize_t n = ::read(fd, bytes, size);
        if (n >= 0 || errno != EINTR) return n;
    }
}

}  // namespace

// The cell exists from the start but holds null until openConnection fills it.
AFCDirectoryAccess::AFCDirectoryAccess(int32_t socket, const char* className)
    : AMService(socket), _afc(std::make_shared<AFCConnectionRef>(nullptr)), _className(className) {}

AFCDirectoryAccess::~AFCDirectoryAccess() {
    NSLog("deallocating %s", description().c_str());
    if (*_afc) close();
}

std::string AFCDirectoryAccess::description() const {
    char text[128];
    snprintf(text, sizeof text, "<%s: %p>", _className, static_cast<const void*>(this));
    return text;
}

// Success clears the last error, so an old text does not outlive a later good call. Status 7 from
// AFCDirectoryOpen gives "AFCDirectoryOpen failed: Return code = 0x0007".
bool AFCDirectoryAccess::checkStatusFrom(int status, const char* function) {
    if (status == kAFCSuccess) {
        clearLastError();
        return true;
    }
    char text[256];
    snprintf(text, sizeof text, "%s failed: Return code = 0x%04X", function, static_cast<unsigned>(status));
    setLastError(text);
    return false;
}

// Callers chain this with ||, so the first missing argument sets the text and the later checks,
// the connection's included, do not run.
bool AFCDirectoryAccess::given(bool present, const char* nilText) {
    if (!present) setLastError(nilText);
    return present;
}

bool AFCDirectoryAccess::ensureConnectionIsOpen() {
    // Tests the reference inside the cell, not the pointer to the cell, which is set in the
    // constructor.
    if (*_afc) return true;
    setLastError(kNotOpen);
    return false;
}

// A failed close is only logged and the reference is dropped all the same, so a second call, or
// the destructor after it, does nothing.
void AFCDirectoryAccess::close() {
    if (!*_afc) return;
    NSLog("disconnecting");
    int status = AFCConnectionClose(*_afc);
    if (status != kAFCSuccess) NSLog("AFCConnectionClose failed: %d", status);
    *_afc = nullptr;
}

bool AFCDirectoryAccess::openConnection() {
    AFCConnectionRef connection = nullptr;
    int status = AFCConnectionOpen(_service, 0, &connection);
    // On failure the socket stays with the AMService base, because ownership is released only
    // after a successful open. The reason goes to the log, not to the last error.
    if (status != kAFCSuccess) {
        NSLog("AFCConnectionOpen failed: %d", status);
        return false;
    }
    *_afc = connection;
    releaseSocketOwnership();  // the connection closes it
    return true;
}

// Turns the reader's key and value texts into a dictionary. The caller opens the reader and has to
// close it.
PlistRef AFCDirectoryAccess::readAfcDictionary(AFCKeyValueRef reader) {
    PlistRef dict = PlistRef::dict();
    for (;;) {
        const char* key = nullptr;
        const char* value = nullptr;
        // The end of the list and a failed read leave by the same way, so the result holds
        // whatever was read up to that point.
        if (AFCKeyValueRead(reader, &key, &value) != kAFCSuccess || !key || !value) break;
        // "4096" becomes the number 4096, while "S_IFDIR" stays a string. strtoll holds larger
        // numbers at the int64 maximum.
        if (decimalDigitsOnly(value))
            dict.set(key, PlistRef::uint(static_cast<uint64_t>(std::strtoll(value, nullptr, 10))));
        else
            dict.set(key, PlistRef::string(value));
    }
    return dict;
}

// Returns a null PlistRef on failure, with the last error set. The reader is closed only after the
// dictionary has been built.
PlistRef AFCDirectoryAccess::deviceInfo() {
    if (!ensureConnectionIsOpen()) return PlistRef();
    AFCKeyValueRef reader = nullptr;
    if (!checkStatusFrom(AFCDeviceInfoOpen(*_afc, &reader), "AFCDeviceInfoOpen")) return PlistRef();
    PlistRef info = readAfcDictionary(reader);
    AFCKeyValueClose(reader);
    clearLastError();
    return info;
}

// Replaces a count of nanoseconds since 1970 with a date node, in place. 1500000000000000000
// becomes 1500000000 seconds, less 978307200 gives 521692800 seconds from 2001. A missing or
// non-integer entry is left as it is.
void AFCDirectoryAccess::fix_date_entryIn(const char* key, plist_t dictionary) {
    std::optional<int64_t> ns = PlistRef::int64Of(PlistRef::member(dictionary, key));
    if (!ns) return;
    // Whole seconds, cut towards zero; libplist keeps dates as 32-bit seconds from 2001.
    int64_t seconds = *ns / 1000000000 - kPlistEpochFrom1970;
    // 32-bit seconds around 2001 reach from 1932 to 2069; times outside are held at the nearest
    // end instead of wrapping round in the cast.
    seconds = std::clamp<int64_t>(seconds, INT32_MIN, INT32_MAX);
    // The dictionary frees the old number and takes ownership of the new node.
    plist_dict_set_item(dictionary, key, plist_new_date(static_cast<int32_t>(seconds), 0));
}

PlistRef AFCDirectoryAccess::getFileInfo(const AFCPath& path) {
    if (!given(path, "Input path is nil") || !ensureConnectionIsOpen()) return PlistRef();
    AFCKeyValueRef reader = nullptr;
    if (!checkStatusFrom(AFCFileInfoOpen(*_afc, path->c_str(), &reader), "AFCFileInfoOpen")) return PlistRef();
    PlistRef info = readAfcDictionary(reader);
    info.set("path", PlistRef::string(*path));
    AFCKeyValueClose(reader);
    clearLastError();
    // Only these two entries become dates; the others keep the form readAfcDictionary gave them.
    fix_date_entryIn("st_birthtime", info.get());
    fix_date_entryIn("st_mtime", info.get());
    return info;
}

bool AFCDirectoryAccess::fileExistsAtPath(const AFCPath& path) {
    if (!given(path, "Input path is nil") || !ensureConnectionIsOpen()) return false;
    AFCKeyValueRef reader = nullptr;
    // Whatever the device's reason, a failed lookup reads as false and leaves the last error as it
    // was.
    if (AFCFileInfoOpen(*_afc, path->c_str(), &reader) != kAFCSuccess) return false;
    AFCKeyValueClose(reader);
    clearLastError();
    return true;
}

// Gives bare names without the folder's path, in the order the device lists them. An empty folder
// gives an empty vector; nullopt means failure.
std::optional<std::vector<std::string>> AFCDirectoryAccess::directoryContents(const AFCPath& path) {
    if (!given(path, "Input path is nil") || !ensureConnectionIsOpen()) return std::nullopt;
    AFCDirectoryRef dir = nullptr;
    if (!checkStatusFrom(AFCDirectoryOpen(*_afc, path->c_str(), &dir), "AFCDirectoryOpen")) return std::nullopt;
    std::vector<std::string> names;
    for (;;) {
        const char* name = nullptr;
        AFCDirectoryRead(*_afc, dir, &name);
        // A null name ends the listing; the status of the read is not looked at, so name is reset
        // to null on each pass.
        if (!name) break;
        if (strcmp(name, ".") != 0 && strcmp(name, "..") != 0) names.push_back(name);
    }
    AFCDirectoryClose(*_afc, dir);
    clearLastError();
    return names;
}

// One level of the recursive listing: the path itself, then its children once the
// directory is read and closed, so that one directory handle is open at a time.
static bool read_dir(AFCDirectoryAccess* self, AFCConnectionRef afc, const std::string& path,
                     std::vector<std::string>& out) {
    AFCDirectoryRef dir = nullptr;
    int status = AFCDirectoryOpen(afc, path.c_str(), &dir);
    // Opening the path doubles as the test for its kind: this status marks a leaf of the tree, not
    // an error.
    if (status == kAFCNotADirectory) {
        out.push_back(path);
        return true;
    }
    if (status != kAFCSuccess) return self->checkStatusFrom(status, "AFCDirectoryOpen");
    // The trailing slash marks a directory: "DCIM" holding the file "a.jpg" gives "DCIM/" and
    // "DCIM/a.jpg". Child paths are built from the path without it.
    out.push_back(path + "/");
    std::vector<std::string> children;
    for (;;) {
        const char* name = nullptr;
        AFCDirectoryRead(afc, dir, &name);
        if (!name) break;
        if (strcmp(name, ".") != 0 && strcmp(name, "..") != 0) children.push_back(path + "/" + name);
    }
    AFCDirectoryClose(afc, dir);
    // The first child that fails ends the whole walk, and the caller drops the partial list.
    for (const std::string& child : children)
        if (!read_dir(self, afc, child, out)) return false;
    return true;
}

std::optional<std::vector<std::string>> AFCDirectoryAccess::recursiveDirectoryContents(const AFCPath& path) {
    if (!given(path, "Input path is nil") || !ensureConnectionIsOpen()) return std::nullopt;
    std::vector<std::string> all;
    if (!read_dir(this, *_afc, *path, all)) return std::nullopt;
    // Byte order puts a directory before its contents, since "DCIM/" is a prefix of "DCIM/a.jpg".
    std::sort(all.begin(), all.end());
    return all;
}

bool AFCDirectoryAccess::mkdir(const AFCPath& path) {
    if (!given(path, "Input path is nil") || !ensureConnectionIsOpen()) return false;
    return checkStatusFrom(AFCDirectoryCreate(*_afc, path->c_str()), "AFCDirectoryCreate");
}

bool AFCDirectoryAccess::unlink(const AFCPath& path) {
    if (!given(path, "Input path is nil") || !ensureConnectionIsOpen()) return false;
    return checkStatusFrom(AFCRemovePath(*_afc, path->c_str()), "AFCRemovePath");
}

bool AFCDirectoryAccess::renameTo(const AFCPath& oldPath, const AFCPath& newPath) {
    if (!given(oldPath, "Old path is nil") || !given(newPath, "New path is nil") || !ensureConnectionIsOpen()) return false;
    return checkStatusFrom(AFCRenamePath(*_afc, oldPath->c_str(), newPath->c_str()), "AFCRenamePath");
}

// Here path is the new link and target what it refers to; AFCLinkPath takes them the other way
// round.
bool AFCDirectoryAccess::linkTo(const AFCPath& path, const AFCPath& target) {
    if (!given(path, "Path is nil") || !given(target, "Target is nil") || !ensureConnectionIsOpen()) return false;
    return checkStatusFrom(AFCLinkPath(*_afc, kAFCLinkHard, target->c_str(), path->c_str()), "AFCLinkPath");
}

// The target text goes to the device as given; it is neither resolved nor checked for existence
// here.
bool AFCDirectoryAccess::symlinkTo(const AFCPath& path, const AFCPath& target) {
    if (!given(path, "Path is nil") || !given(target, "Target is nil") || !ensureConnectionIsOpen()) return false;
    return checkStatusFrom(AFCLinkPath(*_afc, kAFCLinkSymbolic, target->c_str(), path->c_str()), "AFCLinkPath");
}

// Takes over the operation: the guard releases it on each return, also when the connection is not
// open, so callers must not use or release it afterwards.
bool AFCDirectoryAccess::processOpFrom(AFCOperationRef operation, const char*) {
    struct Release {
        AFCOperationRef op;
        ~Release() { AFCOperationRelease(op); }
    } release{operation};
    if (!ensureConnectionIsOpen()) return false;
    const double timeout = AFCConnectionGetIOTimeout(*_afc);
    int status = AFCConnectionProcessOperation(*_afc, operation, timeout);
    if (status != kAFCSuccess) return checkStatusFrom(status, "AFCConnectionProcessOperation");
    // The first status says whether the exchange took place; this one is the outcome of the
    // operation itself.
    int result = AFCOperationGetResultStatus(operation);
    if (result == kAFCSuccess) {
        clearLastError();
        return true;
    }
    // The device's own description is preferred; the numeric texts stand in when there is no error
    // info or it has no description.
    PlistRef info = AFCConnectionCopyLastErrorInfo(*_afc);
    char text[128];
    if (!info) {
        // The cast through uint32_t prints a negative code as unsigned: with a 64-bit long, -1
        // shows as 4294967295.
        snprintf(text, sizeof text, "Error %ld occurred, no error info", static_cast<long>(static_cast<uint32_t>(result)));
        setLastError(text);
    } else if (std::optional<std::string> description = PlistRef::stringOf(info["NSLocalizedDescription"])) {
        setLastError(*description);
    } else {
        snprintf(text, sizeof text, "Error %ld occurred, no message", static_cast<long>(static_cast<uint32_t>(result)));
        setLastError(text);
    }
    return false;
}

bool AFCDirectoryAccess::setmodtimeTo(const AFCPath& path, plist_t timestamp) {
    // A node of another type is refused with the same text as a null one.
    const bool isDate = timestamp && plist_get_node_type(timestamp) == PLIST_DATE;
    if (!given(path, "Path is nil") || !given(isDate, "timestamp is nil") || !ensureConnectionIsOpen()) return false;
    int32_t sec = 0, usec = 0;
    plist_get_date_val(timestamp, &sec, &usec);
    // Undoes the shift made in fix_date_entryIn: 521692800 seconds from 2001 is 1500000000 from
    // 1970.
    const double since1970 = static_cast<double>(sec) + kPlistEpochFrom1970 + usec / 1e6;
    // The device counts unsigned nanoseconds from 1970: an earlier date has no form there.
    if (since1970 < 0) {
        setLastError("timestamp is out of range");
        return false;
    }
    // The product is a double, which near 1.5e18 moves in steps of 256, so the lowest nanosecond
    // digits are rounded.
    const uint64_t ns = static_cast<uint64_t>(since1970 * 1000000000.0);
    AFCOperationRef op = AFCOperationCreateSetModTime(nullptr, path->c_str(), ns, this);
    if (!op) {
        setLastError("AFCOperationCreateSetModTime() failed");
        return false;
    }
    // processOpFrom releases the operation, so nothing is left to free here.
    return processOpFrom(op, "setmodtime:to:");
}

// The callers below pass 1 for reading, 2 for writing and 3 for both. A nil path is not stopped
// here as in the other operations: AFCFileRefOpen gets a null pointer.
std::shared_ptr<AFCFileReference> AFCDirectoryAccess::openWithMode(const AFCPath& path, uint64_t mode) {
    if (!ensureConnectionIsOpen()) return nullptr;
    AFCFileRef ref = 0;
    int status = AFCFileRefOpen(*_afc, path ? path->c_str() : nullptr, mode, &ref);
    if (!checkStatusFrom(status, "AFCFileRefOpen")) return nullptr;
    return std::make_shared<AFCFileReference>(path.value_or(std::string()), ref, _afc);
}

std::shared_ptr<AFCFileReference> AFCDirectoryAccess::openForRead(const AFCPath& path) { return openWithMode(path, 1); }
std::shared_ptr<AFCFileReference> AFCDirectoryAccess::openForWrite(const AFCPath& path) { return openWithMode(path, 2); }
std::shared_ptr<AFCFileReference> AFCDirectoryAccess::openForReadWrite(const AFCPath& path) {
    return openWithMode(path, 3);
}

// ---------------------------------------------------------------------------
// Copies between the host and the device.

bool AFCDirectoryAccess::copyLocalFileToRemoteFile(const std::string& localPath, const std::string& remotePath) {
    // Comes first because fileExistsAtPath also answers false when there is no connection.
    if (!ensureConnectionIsOpen()) return false;
    if (fileExistsAtPath(remotePath)) {
        setLastError("Won't overwrite existing file");
        return false;
    }
    int input = ::open(localPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (input < 0) {
        setLastError("Can't open input file");
        return false;
    }
    struct stat st{};
    ::fstat(input, &st);
    // One dictionary for the whole copy, sent with every notification of it. Byte counts are
    // 64-bit numbers, so files of 2 GiB and more are counted right.
    PlistRef userInfo = PlistRef::dict();
    userInfo.set("Source", PlistRef::string(localPath));
    userInfo.set("Target", PlistRef::string(remotePath));
    userInfo.set("Size", PlistRef::uint(static_cast<uint64_t>(static_cast<int64_t>(st.st_size))));
    NotificationCenter& center = NotificationCenter::defaultCenter();
    // Posted before the device file is opened, so observers can see a Begin that no
    // AFCFileCopyDone follows when the copy fails.
    center.postNotificationName("AFCFileCopyBegin", this, userInfo.get());

    std::shared_ptr<AFCFileReference> file = openForWrite(remotePath);
    if (!file) {
        ::close(input);
        return false;
    }
    // A copy that cannot finish leaves no device file that looks complete.
    auto abandon = [&](std::string why) {
        // Lets go of the device file before its path is removed.
        file.reset();
        ::close(input);
        // The connection may have been closed since the copy began; the partial file then cannot
        // be removed from here.
        if (*_afc) AFCRemovePath(*_afc, remotePath.c_str());
        // Set last, so that the cause of the failure is the text that remains.
        setLastError(why);
        return false;
    };
    uint64_t done = 0;
    for (;;) {
        // Posted before each read, so the count starts at 0 and ends at the full size. With full
        // reads, 25000 bytes give 0, 10240, 20480 and 25000.
        plist_dict_set_item(userInfo.get(), "Done", plist_new_uint(done));
        center.postNotificationName("AFCFileCopyProgress", this, userInfo.get());
        std::vector<uint8_t> chunk(kCopyChunk);
        ssize_t n = readSomeFrom(input, chunk.data(), chunk.size());
        if (n < 0) return abandon("Can't read input file");
        if (n == 0) break;
        // Cuts the chunk to what was read; otherwise the zeros behind a short read would be
        // written to the device as well.
        chunk.resize(static_cast<size_t>(n));
        if (!file->writeNSData(chunk)) return abandon(file->lasterror().value_or("AFCFileRefWrite failed"));
        done += static_cast<uint64_t>(n);
    }
    // A failed close counts as a failed copy, so the device file is removed then too.
    if (!file->closeFile()) return abandon(file->lasterror().value_or("AFCFileRefClose failed"));
    center.postNotificationName("AFCFileCopyDone", this, userInfo.get());
    ::close(input);
    return true;
}

bool AFCDirectoryAccess::copyLocalFileToRemoteDir(const std::string& localPath, const std::string& remoteDir) {
    bool isFolder = false;
    if (!platform::fileExistsAtPathIsDirectory(localPath, &isFolder)) return false;
    // The item keeps its own name under the remote folder: "/tmp/docs" copied into "Books" becomes
    // "Books/docs", and the recursion puts its entries below that.
    const std::string target = appendComponent(remoteDir, lastComponent(localPath));
    if (isFolder) {
        if (!mkdir(target)) return false;
        for (const std::string& name : platform::contentsOfDirectoryAtPath(localPath)) {
            // The first failure stops the tree copy; items already copied stay on the device.
            if (!copyLocalFileToRemoteDir(appendComponent(localPath, name), target)) {
                NSLog("failed on %s/%s: %s", localPath.c_str(), name.c_str(), lasterror().value_or("(null)").c_str());
                return false;
            }
        }
        return true;
    }
    char link[kLinkTextLimit];
    // readlink doubles as the test for a link: on a regular file it fails and the plain copy below
    // is taken. It adds no terminating NUL, so the text is built from the returned length.
    ssize_t n = ::readlink(localPath.c_str(), link, sizeof link);
    if (n > 0) return symlinkTo(target, std::string(link, static_cast<size_t>(n)));
    return copyLocalFileToRemoteFile(localPath, target);
}

bool AFCDirectoryAccess::copyRemoteFileToLocalFile(const std::string& remotePath, const std::string& localPath) {
    if (!ensureConnectionIsOpen()) return false;
    // Gives the common case its own error text before the device file is opened; O_EXCL below
    // still decides if the item appears later.
    if (platform::fileExistsAtPath(localPath)) {
        setLastError("Won't overwrite existing file");
        return false;
    }
    std::shared_ptr<AFCFileReference> file = openForRead(remotePath);
    if (!file) return false;
    // Made here and only here: an item that appears meanwhile (a link included) is not
    // written through.
    int output = ::open(localPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (output < 0) {
        setLastError("Can't open output file");
        file->closeFile();
        return false;
    }
    // A copy that cannot finish leaves no host file that looks complete.
    auto abandon = [&](std::string why) {
        ::close(output);
        ::unlink(localPath.c_str());
        file->closeFile();
        setLastError(why);
        return false;
    };
    std::vector<uint8_t> buffer(kCopyChunk);
    for (;;) {
        uint32_t n = file->readNBytes(static_cast<uint32_t>(buffer.size()), buffer.data());
        if (n == 0) {
            if (file->lasterror()) return abandon(*file->lasterror());  // a failed read, not the end
            break;
        }
        // Only the first n bytes belong to this read; the rest of the reused buffer may be left
        // from an earlier pass.
        if (!writeAllTo(output, buffer.data(), n)) return abandon("Can't write output file");
    }
    // Some file systems report a failed write only at close, so the result matters. The abandon
    // lambda is not used here because it would close the descriptor a second time.
    if (::close(output) != 0) {
        ::unlink(localPath.c_str());
        file->closeFile();
        setLastError("Can't write output file");
        return false;
    }
    clearLastError();
    // The host file is complete by now, so the result of closing the device's read handle does not
    // change the outcome.
    file->closeFile();
    return true;
}

// ---------------------------------------------------------------------------
// The four services.

template <class Directory>
std::unique_ptr<Directory> AFCDirectoryAccess::open(AMDevice& device, const char* service) {
    int32_t socket = device._startService(service);
    // A socket of 0 means the service did not start, and no directory object is made.
    if (socket == 0) return nullptr;
    return std::unique_ptr<Directory>(new Directory(socket));
}

// The caller gets a directory with an open connection or null; if opening fails, the object is
// destroyed on return.
std::unique_ptr<AFCMediaDirectory> AFCMediaDirectory::initWithAMDevice(AMDevice& device) {
    auto dir = open<AFCMediaDirectory>(device, "com.apple.afc");
    return dir && dir->openConnection() ? std::move(dir) : nullptr;
}

std::unique_ptr<AFCCrashLogDirectory> AFCCrashLogDirectory::initWithAMDevice(AMDevice& device) {
    auto dir = open<AFCCrashLogDirectory>(device, "com.apple.crashreportcopymobile");
    return dir && dir->openConnection() ? std::move(dir) : nullptr;
}

std::unique_ptr<AFCRootDirectory> AFCRootDirectory::initWithAMDevice(AMDevice& device) {
    auto dir = open<AFCRootDirectory>(device, "com.apple.afc2");
    return dir && dir->openConnection() ? std::move(dir) : nullptr;
}

// The service first takes one property-list request on the socket, and AFC starts on that same
// socket once the container is granted. openConnection therefore has to come after the reply.
std::unique_ptr<AFCApplicationDirectory> AFCApplicationDirectory::initWithAMDeviceAndName(AMDevice& device,
                                                                                          const std::string& bundleId) {
    auto dir = open<AFCApplicationDirectory>(device, "com.apple.mobile.house_arrest");
    if (!dir) return nullptr;
    PlistRef request = PlistRef::dict();
    request.set("Command", PlistRef::string("VendContainer"));
    request.set("Identifier", PlistRef::string(bundleId));
    PlistRef reply;
    // A failed send and a failed read both leave the reply null, and the single check below
    // handles them.
    if (dir->sendXMLRequest(request)) reply = dir->readXMLReply();
    if (!reply) {
        NSLog("%s", dir->lasterror().value_or("(null)").c_str());
        return nullptr;
    }
    // A refusal arrives as a normal reply with an "Error" entry, so having a reply is not yet
    // success.
    if (plist_t error = reply["Error"]) {
        NSLog("House Arrest failed, %s", describe(error).c_str());
        return nullptr;
    }
    return dir->openConnection() ? std::move(dir) : nullptr;
}
