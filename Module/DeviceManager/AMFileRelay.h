// Client of the device's file relay ("com.apple.mobile.file_relay"): one
// request for named file sets, whose data (an archive in the device's own
// format) is copied as it comes into an output stream. A client serves one
// request only.
#pragma once

#include "Module/DeviceManager/AMService.h"

#include <memory>
#include <string>
#include <vector>

class AMFileRelay : public AMService {
public:
    static std::unique_ptr<AMFileRelay> initWithAMDevice(AMDevice& device);

    // False with "AlreadyUsed" from the second call on (nothing is sent), with
    // the device's "Error" text, or with the failure of the copy.
    bool getFileSetsInto(const std::vector<std::string>& fileSets, OutputStream& output);
    bool getFileSetInto(const std::string& fileSet, OutputStream& output);
    // Copies the socket's data to its end into the output: an output that is
    // not open yet is opened and closed again, an open one stays open.
    bool slurpInto(OutputStream& output);

private:
    explicit AMFileRelay(int32_t socket) : AMService(socket) {}
    bool _used = false;
};
