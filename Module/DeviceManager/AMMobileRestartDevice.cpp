/*
 * Starts the relay service through the device, then on request sends a dictionary whose "Request"
 * is "Restart" and blocks for one reply, relying on the service base for framing and for closing
 * the socket.
 */
#include "Module/DeviceManager/AMMobileRestartDevice.h"

#include "Module/DeviceManager/AMDevice.h"

namespace {

constexpr const char* kServiceName = "com.apple.mobile.diagnostics_relay";

}  // namespace

std::unique_ptr<AMMobileRestartDevice> AMMobileRestartDevice::initWithAMDevice(AMDevice& device) {
    int32_t socket = device._startService(kServiceName);
    if (socket == 0) return nullptr;
    return std::unique_ptr<AMMobileRestartDevice>(new AMMobileRestartDevice(socket));
}

void AMMobileRestartDevice::restartMobileDevice() {
    PlistRef request = PlistRef::dict();
    request.set("Request", PlistRef::string("Restart"));
    sendXMLRequest(request);
    readXMLReply();
}
