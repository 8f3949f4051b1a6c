// The DeviceLink layer that mobilebackup2 and mobilesync speak: binary property lists holding
// arrays whose first element names the message; the device talks first.
#pragma once

#include "DeviceSim/services/Service.h"

#include <cstdint>
#include <functional>
#include <string>

namespace devicesim {

// ["DLMessageVersionExchange", major, minor] -> host DLVersionsOk -> ["DLMessageDeviceReady"].
// False when the host refuses the version or goes away, or when `onAnswer` (given the host's
// answer once it is logged) says to stop before DeviceReady.
bool deviceLinkHandshake(ServiceContext& ctx, uint64_t major, uint64_t minor,
                         const std::function<bool(const Plist& answer)>& onAnswer = nullptr);

// The next message for the service: DLMessagePing is logged and skipped (it has no answer);
// false at DLMessageDisconnect or the end of the stream. *name is element 0.
bool deviceLinkReceive(ServiceContext& ctx, Plist* message, std::string* name);

bool deviceLinkSend(ServiceContext& ctx, const Plist& message);

// ["DLMessageProcessMessage", dict]
Plist deviceLinkProcessMessage(Plist dict);

}  // namespace devicesim
