// The lockdown connection, pairing and sessions.
#include "Platform/MobileDevicePrivate.h"

#include <optional>
#include <string>

using namespace platform::mobiledevice;

// Label our lockdown requests carry.
static const char kLockdownLabel[] = "Trellis";

namespace platform::mobiledevice {

void closeConnection(am_device device) {
    // A session still open is ended politely while the device is there.
    if (device->lockdown && !device->sessionId.empty() && device->attached)
        lockdownd_stop_session(device->lockdown, device->sessionId.c_str());
    if (device->lockdown) lockdownd_client_free(device->lockdown);
    if (device->idevice) idevice_free(device->idevice);
    device->lockdown = nullptr;
    device->idevice = nullptr;
    device->sessionId.clear();
    device->sessionTls = false;
}

// Opens idevice and the plain lockdown client. Device mutex held.
am_status openConnection(am_device device) {
    idevice_error_t derr = idevice_new_with_options(&device->idevice, device->udid.c_str(), IDEVICE_LOOKUP_USBMUX);
    if (derr != IDEVICE_E_SUCCESS) {
        device->idevice = nullptr;
        return statusFromDeviceError(derr);
    }
    // The plain client: the handshake variant would pair by itself when the
    // host has no record, raising the trust dialog behind the caller's back.
    lockdownd_error_t lerr = lockdownd_client_new(device->idevice, &device->lockdown, kLockdownLabel);
    if (lerr != LOCKDOWN_E_SUCCESS) {
        device->lockdown = nullptr;
        closeConnection(device);
        return AMDStatusFromLockdownError(lerr);
    }
    return kAMDSuccess;
}

}  // namespace platform::mobiledevice

// ---------------------------------------------------------------------------
// Connection, pairing and session.

am_status AMDeviceConnect(am_device device) {
    return deviceCall(device, [&] {
        if (!device->attached) {
            closeConnection(device);
            return kAMDDeviceGoneError;
        }
        if (device->lockdown) return kAMDSuccess;
        return openConnection(device);
    });
}

am_status AMDeviceDisconnect(am_device device) {
    return deviceCall(device, [&] {
        closeConnection(device);
        return kAMDSuccess;
    });
}

int AMDeviceIsPaired(am_device device) {
    if (!device) return 0;
    return readPairRecord(device->udid) ? 1 : 0;
}

am_status AMDevicePair(am_device device) {
    return lockdownCall(device, [&] { return AMDStatusFromLockdownError(lockdownd_pair(device->lockdown, nullptr)); });
}

am_status AMDeviceValidatePairing(am_device device) {
    return lockdownCall(device, [&] {
        if (!readPairRecord(device->udid)) return kAMDMissingPairRecordError;
        return AMDStatusFromLockdownError(lockdownd_validate_pair(device->lockdown, nullptr));
    });
}

// Ends the open session. Device mutex held, session open.
static am_status stopSession(am_device device) {
    std::string id;
    id.swap(device->sessionId);
    const bool wasTls = device->sessionTls;
    device->sessionTls = false;
    am_status status = AMDStatusFromLockdownError(lockdownd_stop_session(device->lockdown, id.c_str()));
    if (wasTls) {
        // libimobiledevice ends session TLS with a one-way close_notify; a
        // device that answers with its own leaves that record in the stream,
        // where it would be read as the next reply. A fresh plain connection
        // is clean whichever way the device behaves.
        closeConnection(device);
        am_status reopened = openConnection(device);
        if (status == kAMDSuccess) status = reopened;
    }
    return status;
}

// Device mutex held, device connected.
static am_status startSession(am_device device) {
    PlistRef record = readPairRecord(device->udid);
    std::optional<std::string> hostId = PlistRef::stringOf(record["HostID"]);
    if (!hostId || hostId->empty()) return kAMDMissingPairRecordError;
    // A session still open is ended first: the new one replaces it.
    if (!device->sessionId.empty()) {
        am_status stopped = stopSession(device);
        if (stopped != kAMDSuccess) return stopped;
    }
    char* sessionId = nullptr;
    int ssl = 0;
    lockdownd_error_t err = lockdownd_start_session(device->lockdown, hostId->c_str(), &sessionId, &ssl);
    device->sessionId.clear();
    device->sessionTls = false;
    if (err == LOCKDOWN_E_SUCCESS) {
        device->sessionId = sessionId ? sessionId : "";
        device->sessionTls = ssl != 0;
    }
    free(sessionId);
    if (err == LOCKDOWN_E_SUCCESS && device->sessionId.empty()) return kAMDLockdownErrorBase + 24;  // no SessionID
    return AMDStatusFromLockdownError(err);
}

am_status AMDeviceStartSession(am_device device) {
    return lockdownCall(device, [&] { return startSession(device); });
}

am_status AMDeviceStopSession(am_device device) {
    return lockdownCall(device, [&] {
        if (device->sessionId.empty()) return kAMDSessionInactiveError;
        return stopSession(device);
    });
}
