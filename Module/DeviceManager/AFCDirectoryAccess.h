// File access on the device over one AFC connection on a started service's socket, and the
// copies between the host's files and the device's.
//
// The four subclasses only choose the service: AFCMediaDirectory ("com.apple.afc"),
// AFCCrashLogDirectory ("com.apple.crashreportcopymobile"), AFCRootDirectory ("com.apple.afc2")
// and AFCApplicationDirectory (an application's container, vended by
// "com.apple.mobile.house_arrest"). Each initialiser needs the device connected and in a
// session; the socket and the connection outlive both.
//
// Paths are UTF-8 texts; a null path (std::nullopt) is refused with the texts below before
// anything is sent. Failures answer no, null or an empty result with the reason in lasterror()
// (the service base's): "<platform function> failed: Return code = 0x%04X" with the device's
// AFC status, "Connection is not open" once closed, and the copies' own texts. Everything runs
// on the caller's thread, one call at a time.
#pragma once

#include "Module/DeviceManager/AFCFileReference.h"
#include "Module/DeviceManager/AMService.h"
#include "Platform/PlistRef.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

class AMDevice;

using AFCPath = std::optional<std::string>;

class AFCDirectoryAccess : public AMService {
public:
    // Logs "deallocating <description>" and closes the connection when still open.
    ~AFCDirectoryAccess() override;

    // 0: clears the last error, yes; otherwise "<function> failed: Return code = 0x%04X", no.
    bool checkStatusFrom(int status, const char* function);
    // Yes while the connection is open; otherwise "Connection is not open".
    bool ensureConnectionIsOpen();
    // Logs "disconnecting" and closes the connection; a second close does nothing. Files
    // opened on it are dead from then on ("File is not open").
    void close();

    // The pairs of a key/value reader: a value of decimal digits only (the empty one too) is a
    // number, anything else a text. Possibly empty; a failing read ends it quietly.
    PlistRef readAfcDictionary(AFCKeyValueRef reader);
    // The device's information (keys as the device sends them), or null.
    PlistRef deviceInfo();
    // Turns the nanoseconds since 1970 at `key` (when present) into a date of whole seconds.
    void fix_date_entryIn(const char* key, plist_t dictionary);
    // The path's information with "path" added and "st_birthtime" / "st_mtime" as dates; null
    // when the path is missing. Links are not followed.
    PlistRef getFileInfo(const AFCPath& path);
    // Yes when the path's information opens; a no keeps the last error as it was (unless the
    // path is null or the connection closed).
    bool fileExistsAtPath(const AFCPath& path);
    // Entry names in the device's order, without "." and ".."; null on failure.
    std::optional<std::vector<std::string>> directoryContents(const AFCPath& path);
    // Every path below `path`, sorted: folders as "<path>/", files (and anything that is no
    // folder) as they are; a file alone gives itself. Null on failure.
    std::optional<std::vector<std::string>> recursiveDirectoryContents(const AFCPath& path);
    bool mkdir(const AFCPath& path);
    bool unlink(const AFCPath& path);
    bool renameTo(const AFCPath& oldPath, const AFCPath& newPath);
    // A hard link at `path` to `target`.
    bool linkTo(const AFCPath& path, const AFCPath& target);
    // A symbolic link at `path` holding the text `target`.
    bool symlinkTo(const AFCPath& path, const AFCPath& target);
    // Runs a queued operation, which it takes over (released on every path). `from` names the
    // caller and appears in no text.
    bool processOpFrom(AFCOperationRef operation, const char* from);
    // Sets the modification time to a date node (borrowed; null: "timestamp is nil"). A date
    // before 1970 has no device form and is refused with "timestamp is out of range".
    bool setmodtimeTo(const AFCPath& path, plist_t timestamp);
    // A new file (device mode 1 read, 2 write: created or emptied, 3 both: created or kept), or
    // null.
    std::shared_ptr<AFCFileReference> openForRead(const AFCPath& path);
    std::shared_ptr<AFCFileReference> openForWrite(const AFCPath& path);
    std::shared_ptr<AFCFileReference> openForReadWrite(const AFCPath& path);

    // Host file to a new device file, in 10,240-byte chunks, posting "AFCFileCopyBegin",
    // "AFCFileCopyProgress" and "AFCFileCopyDone" with this object as the sender. Never
    // overwrites. A failed host read or device write answers no with that step's text and
    // removes the partial device file when the device still answers.
    bool copyLocalFileToRemoteFile(const std::string& localPath, const std::string& remotePath);
    // A host file, link or folder tree into an existing device folder; links are copied as
    // links (a link to a folder as a folder with its contents).
    bool copyLocalFileToRemoteDir(const std::string& localPath, const std::string& remoteDir);
    // Device file to a new host file. Never overwrites. A failed device read or host write
    // answers no with that step's text and removes the partial host file.
    bool copyRemoteFileToLocalFile(const std::string& remotePath, const std::string& localPath);

    // "<ClassName: 0x...>".
    std::string description() const;

protected:
    AFCDirectoryAccess(int32_t socket, const char* className);
    // Opens the AFC connection on the service socket (which it then owns); logs
    // "AFCConnectionOpen failed: %d" and answers no when the platform refuses.
    bool openConnection();
    // The subclasses' initialiser: starts the service and opens the connection.
    template <class Directory>
    static std::unique_ptr<Directory> open(AMDevice& device, const char* service);

private:
    // An argument check: sets `nilText` and answers no when the argument is missing.
    bool given(bool present, const char* nilText);
    bool given(const AFCPath& path, const char* nilText) { return given(path.has_value(), nilText); }
    std::shared_ptr<AFCFileReference> openWithMode(const AFCPath& path, uint64_t mode);

    // The open connection (null when closed), shared with the files opened on it.
    AFCConnectionCell _afc;
    const char* _className;
};

class AFCMediaDirectory : public AFCDirectoryAccess {
public:
    static std::unique_ptr<AFCMediaDirectory> initWithAMDevice(AMDevice& device);

private:
    friend class AFCDirectoryAccess;
    explicit AFCMediaDirectory(int32_t socket) : AFCDirectoryAccess(socket, "AFCMediaDirectory") {}
};

class AFCCrashLogDirectory : public AFCDirectoryAccess {
public:
    static std::unique_ptr<AFCCrashLogDirectory> initWithAMDevice(AMDevice& device);

private:
    friend class AFCDirectoryAccess;
    explicit AFCCrashLogDirectory(int32_t socket) : AFCDirectoryAccess(socket, "AFCCrashLogDirectory") {}
};

class AFCRootDirectory : public AFCDirectoryAccess {
public:
    static std::unique_ptr<AFCRootDirectory> initWithAMDevice(AMDevice& device);

private:
    friend class AFCDirectoryAccess;
    explicit AFCRootDirectory(int32_t socket) : AFCDirectoryAccess(socket, "AFCRootDirectory") {}
};

class AFCApplicationDirectory : public AFCDirectoryAccess {
public:
    // Vends the container of the application with that bundle identifier; null (and a log
    // line) when the device refuses.
    static std::unique_ptr<AFCApplicationDirectory> initWithAMDeviceAndName(AMDevice& device, const std::string& bundleId);

private:
    friend class AFCDirectoryAccess;
    explicit AFCApplicationDirectory(int32_t socket) : AFCDirectoryAccess(socket, "AFCApplicationDirectory") {}
};
