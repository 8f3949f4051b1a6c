/*
 * Sends one request for named file sets and, unless the reply carries "Error", copies the raw
 * bytes that follow on the same socket to the caller's output. The reply must be read before the
 * copy starts, or it would end up in the output.
 */
#include "Module/DeviceManager/AMFileRelay.h"

#include "Module/DeviceManager/AMDevice.h"
#include "Platform/PlistDescription.h"

#include <cstdio>

namespace {

constexpr const char* kServiceName = "com.apple.mobile.file_relay";
// The most one read takes, so 2500 bytes need at least three passes.
constexpr size_t kChunkSize = 1024;

}  // namespace

// Needs the device's session open; _startService has already logged a refusal when it returns 0.
std::unique_ptr<AMFileRelay> AMFileRelay::initWithAMDevice(AMDevice& device) {
    int32_t socket = device._startService(kServiceName);
    if (socket == 0) return nullptr;
    return std::unique_ptr<AMFileRelay>(new AMFileRelay(socket));
}

bool AMFileRelay::getFileSetsInto(const std::vector<std::string>& fileSets, OutputStream& output) {
    if (_used) {
        setLastError("AlreadyUsed");
        return false;
    }
    // Set before anything is sent, so a request that fails also uses up the client.
    _used = true;
    PlistRef sources = PlistRef::array();
    for (const auto& name : fileSets) sources.append(PlistRef::string(name));
    PlistRef request = PlistRef::dict();
    request.set("Sources", std::move(sources));
    if (!sendXMLRequest(request)) return false;
    PlistRef reply = readXMLReply();
    if (!reply) return false;
    if (plist_t error = reply["Error"]) {
        setLastError(PlistDescription(error));
        return false;
    }
    return slurpInto(output);
}

bool AMFileRelay::getFileSetInto(const std::string& fileSet, OutputStream& output) {
    return getFileSetsInto({fileSet}, output);
}

bool AMFileRelay::slurpInto(OutputStream& output) {
    const bool openedHere = output.status() == StreamStatus::NotOpen;
    if (openedHere) output.open();
    std::shared_ptr<ReadStream> input = inputStreamFromSocket();
    input->open();
    bool ok = false;
    uint8_t buffer[kChunkSize];
    for (;;) {
        long nr = input->read(buffer, sizeof buffer);
        if (nr > 0) {
            // A short write ends the copy: 1024 read but 512 written reports nr=1024 nw=512. Bytes
            // already written stay in the output.
            long nw = output.write(buffer, static_cast<size_t>(nr));
            if (nw == nr) continue;
            char text[96];
            snprintf(text, sizeof text, "File truncated on write, nr=%ld nw=%ld", nr, nw);
            setLastError(text);
        } else if (nr == 0) {
            // End of data is the only success, even if nothing arrived before it.
            clearLastError();
            ok = true;
        } else {
            setLastError(input->error().value_or("The stream failed"));
        }
        break;
    }
    input->close();
    if (openedHere) output.close();
    return ok;
}
