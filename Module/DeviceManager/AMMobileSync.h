// Client of the device's sync service ("com.apple.mobilesync") over the
// service base's XML framing: the device-link version exchange, a request for
// all contact records, and a farewell when the client goes. Each step logs
// what it sends and receives; no result is looked at.
#pragma once

#include "Module/DeviceManager/AMService.h"

#include <memory>

class AMMobileSync : public AMService {
public:
    // Runs the version exchange; the object is returned whatever the device answers.
    static std::unique_ptr<AMMobileSync> initWithAMDevice(AMDevice& device);
    // Sends DLMessageDisconnect.
    ~AMMobileSync() override;

    // Asks for every contact record and reads one reply, which is only
    // logged: always null.
    PlistRef getContactData();

private:
    explicit AMMobileSync(int32_t socket) : AMService(socket) {}
    void versionExchange();
};
