// One open file on the device, opened by an AFCDirectoryAccess (openForRead, openForWrite,
// openForReadWrite) and used through that object's AFC connection.
//
// The file shares a cell holding the connection with its directory object: when the directory
// object closes the connection (close() or its release), the cell is emptied and every
// operation of the file answers "File is not open" without touching the platform. A file kept
// past its directory object is therefore safe, only dead.
//
// Failures answer no (readNBytes: 0) and leave "<platform function> failed: <status>" or
// "File is not open" in lasterror(); a success clears it.
#pragma once

#include "Platform/MobileDeviceAfc.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// The connection of a directory object, shared with its files; null once closed.
using AFCConnectionCell = std::shared_ptr<AFCConnectionRef>;

class AFCFileReference {
public:
    // The path is not kept.
    AFCFileReference(const std::string& path, uint64_t reference, AFCConnectionCell afc);
    // Closes the file first.
    ~AFCFileReference();
    AFCFileReference(const AFCFileReference&) = delete;
    AFCFileReference& operator=(const AFCFileReference&) = delete;

    void clearLastError() { _lasterror.reset(); }
    void setLastError(const std::string& text) { _lasterror = text; }
    // 0: clears the last error, yes; otherwise "<function> failed: <status>", no.
    bool checkStatusFrom(int status, const char* function);
    // Yes while the handle is set and the directory object's connection is open.
    bool ensureFileIsOpen();

    // On yes the handle becomes 0; a failed close leaves the file open.
    bool closeFile();
    // The mode is the device's seek mode, passed on unchanged (0 start, 1 current, 2 end).
    bool seekMode(int64_t offset, int mode);
    bool tell(uint64_t* position);
    // Bytes read into `bytes` (at least `count` long): 0 at the end of the file and on a
    // failure, told apart by lasterror() (null at the end).
    uint32_t readNBytes(uint32_t count, void* bytes);
    // A count of 0 answers yes without a platform call.
    bool writeNBytes(uint32_t count, const void* bytes);
    bool writeNSData(const std::vector<uint8_t>& data);
    bool setFileSize(uint64_t size);

    const std::optional<std::string>& lasterror() const { return _lasterror; }

private:
    uint64_t _ref;
    AFCConnectionCell _afc;
    std::optional<std::string> _lasterror;
};
