// What the device's small services hold and what tests feed them: the system-log relay's
// clients, the notification proxy's observers, the file relay's file sets, the home screen.
// Kept apart from DeviceState::mu: `mu` here is held while writing to a client, and is never
// taken together with the device's own lock.
#pragma once

#include "DeviceSim/Plist.h"

#include <map>
#include <mutex>
#include <set>
#include <string>

namespace devicesim {

class Connection;

struct RelayState {
    std::mutex mu;

    // com.apple.syslog_relay: bytes every client gets when it connects (a scenario's
    // "SyslogRecords"), and the clients connected now.
    std::string syslogBacklog;
    std::set<Connection*> syslogClients;

    // com.apple.mobile.notification_proxy: each client and the names it observes.
    std::map<Connection*, std::set<std::string>> observers;

    // com.apple.mobile.file_relay: source name -> (path in the archive -> contents); an error
    // text that every request gets instead ("" = none).
    std::map<std::string, std::map<std::string, std::string>> fileSets;
    std::string fileRelayError;

    // com.apple.springboardservices: the pages ([dock, page, ...]) and icons set by a test.
    Plist iconState;
    std::map<std::string, std::string> icons;
};

}  // namespace devicesim
