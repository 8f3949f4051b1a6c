// Client of the device's home-screen services ("com.apple.springboardservices"):
// the icon layout and an application's icon image.
#pragma once

#include "Module/DeviceManager/AMService.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class AMSpringboardServices : public AMService {
public:
    static std::unique_ptr<AMSpringboardServices> initWithAMDevice(AMDevice& device);

    // The device's reply, or null when the request cannot be sent or no reply comes.
    PlistRef getIconState();
    PlistRef getIconPNGData(const std::string& bundleId);
    // The icon's PNG bytes, or null when there is no reply or it holds none.
    std::optional<std::vector<uint8_t>> getIcon(const std::string& bundleId);

private:
    explicit AMSpringboardServices(int32_t socket) : AMService(socket) {}
    PlistRef command(PlistRef request);
};
