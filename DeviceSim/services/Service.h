// The service framework of the simulated device: one file per service, each a handler that
// owns the service connection once the host has connected to the port StartService gave.
// A new service is a handler in DeviceSim/services/<Name>.cpp plus a line in Registry.cpp.
#pragma once

#include "DeviceSim/DeviceSim.h"
#include "DeviceSim/DeviceState.h"
#include "DeviceSim/Wire.h"

#include <memory>
#include <string>

namespace devicesim {

struct ServiceContext {
    std::shared_ptr<Device> device;
    DeviceState& state;
    Connection& conn;
    std::string service;

    // Logs a received message on the device under this service's name; false when a
    // cutConnectionsAfter trigger cut the connections on it (the message goes unanswered).
    bool record(const std::string& name, const Plist& message) { return state.record(service, name, message); }
    // Property-list framing (4-byte big-endian length); false at end of stream.
    bool receive(Plist* message) { return conn.readPlist(message); }
    bool send(const Plist& message, bool binary = false) { return conn.writePlist(message, binary); }
};

using ServiceHandler = void (*)(ServiceContext&);

// The handler of a service the device offers, or null (StartService then answers
// "InvalidService", as a device does for a name it does not know).
ServiceHandler findServiceHandler(const std::string& service);

// Runs the service on a connection that the host made to its port (TLS first when the
// StartService answer said so).
void serveService(const std::shared_ptr<Device>& device, Connection& conn, const PendingService& svc);

// The handlers, one per file.
void serveInstallationProxy(ServiceContext& ctx);
void serveAfc(ServiceContext& ctx);
void serveHouseArrest(ServiceContext& ctx);
void serveCrashReportMover(ServiceContext& ctx);

// AFC over a host folder that stands for the service's root (house arrest after a vend).
void serveAfcIn(ServiceContext& ctx, const std::string& folder);
void serveMobileBackup2(ServiceContext& ctx);
void serveSyslogRelay(ServiceContext& ctx);
void serveFileRelay(ServiceContext& ctx);
void serveNotificationProxy(ServiceContext& ctx);
void serveSpringboardServices(ServiceContext& ctx);
void serveDiagnosticsRelay(ServiceContext& ctx);
void serveMobileSync(ServiceContext& ctx);

}  // namespace devicesim
