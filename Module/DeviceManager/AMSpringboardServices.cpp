/*
 * Each query is a plist dictionary with a "command" key, sent over the service's socket and
 * answered by one plist reply; getIcon() goes one step further and takes the image bytes out of
 * that reply.
 */
#include "Module/DeviceManager/AMSpringboardServices.h"

#include "Module/DeviceManager/AMDevice.h"

namespace {

constexpr const char* kServiceName = "com.apple.springboardservices";

PlistRef request(const char* command) {
    PlistRef r = PlistRef::dict();
    r.set("command", PlistRef::string(command));
    return r;
}

}  // namespace

std::unique_ptr<AMSpringboardServices> AMSpringboardServices::initWithAMDevice(AMDevice& device) {
    int32_t socket = device._startService(kServiceName);
    // Zero stands for a service that did not start, so no object is built around such a socket.
    if (socket == 0) return nullptr;
    return std::unique_ptr<AMSpringboardServices>(new AMSpringboardServices(socket));
}

PlistRef AMSpringboardServices::command(PlistRef r) {
    // Waiting for a reply makes sense only once the request has gone out.
    if (!sendXMLRequest(r)) return PlistRef();
    return readXMLReply();
}

PlistRef AMSpringboardServices::getIconState() { return command(request("getIconState")); }

PlistRef AMSpringboardServices::getIconPNGData(const std::string& bundleId) {
    PlistRef r = request("getIconPNGData");
    r.set("bundleId", PlistRef::string(bundleId));
    return command(std::move(r));
}

std::optional<std::vector<uint8_t>> AMSpringboardServices::getIcon(const std::string& bundleId) {
    PlistRef reply = getIconPNGData(bundleId);
    return PlistRef::dataOf(reply["pngData"]);
}
