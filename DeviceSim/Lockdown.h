// lockdown (port 62078) of a simulated device.
#pragma once

#include "DeviceSim/DeviceSim.h"
#include "DeviceSim/Wire.h"

#include <memory>

namespace devicesim {

// Serves one lockdown connection until the host closes it, says Goodbye, or it is cut.
void serveLockdown(const std::shared_ptr<Device>& device, Connection& conn);

}  // namespace devicesim
