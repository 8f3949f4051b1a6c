// Client of the device's diagnostics relay ("com.apple.mobile.diagnostics_relay")
// for restarting the device.
#pragma once

#include "Module/DeviceManager/AMService.h"

#include <memory>

class AMMobileRestartDevice : public AMService {
public:
    static std::unique_ptr<AMMobileRestartDevice> initWithAMDevice(AMDevice& device);

    // Asks for a restart and waits for one reply (also when the request could
    // not be sent); the reply is not looked at.
    void restartMobileDevice();

private:
    explicit AMMobileRestartDevice(int32_t socket) : AMService(socket) {}
};
