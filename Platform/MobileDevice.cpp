// The mobile-device layer's shared pieces: the status table and the host
// pair record. The areas live beside it: MobileDeviceNotifications.cpp,
// MobileDeviceSession.cpp (connection, pairing, sessions) over our lockdown
// client in MobileDeviceLockdown.cpp and MobileDeviceTls.cpp, with the pair
// record of MobileDevicePairRecord.cpp; MobileDeviceServices.cpp (service
// start and the TLS relay); MobileDeviceValues.cpp (values and application
// lookup); the service-side clients MobileDeviceAfc.cpp (AFC) and
// MobileDeviceNotificationProxy.cpp (notification proxy), each with its own header.
#include "Platform/MobileDevicePrivate.h"

#include <usbmuxd.h>

#include <libimobiledevice/lockdown.h>

#include <cstdlib>
#include <optional>

// AFCGetClientVersionString's answer.
static const char kAFCClientVersion[] = "Trellis-AFC-1.0";

// ---------------------------------------------------------------------------
// Status mapping (documented in the header).

am_status AMDStatusFromLockdownError(int error) {
    switch (error) {
    case LOCKDOWN_E_SUCCESS: return kAMDSuccess;
    case LOCKDOWN_E_PASSWORD_PROTECTED: return kAMDPasswordProtectedError;
    case LOCKDOWN_E_ESCROW_LOCKED: return kAMDEscrowLockedError;
    case LOCKDOWN_E_PAIRING_DIALOG_RESPONSE_PENDING: return kAMDPairingDialogPendingError;
    case LOCKDOWN_E_INVALID_HOST_ID: return kAMDInvalidHostIDError;
    case LOCKDOWN_E_MISSING_PAIR_RECORD:
    case LOCKDOWN_E_INVALID_PAIR_RECORD:
    case LOCKDOWN_E_INVALID_CONF: return kAMDMissingPairRecordError;
    case LOCKDOWN_E_SERVICE_LIMIT: return kAMDServiceLimitError;
    case LOCKDOWN_E_NO_RUNNING_SESSION: return kAMDSessionInactiveError;
    default:
        if (error < 0 && error >= LOCKDOWN_E_UNKNOWN_ERROR) return kAMDLockdownErrorBase + static_cast<am_status>(-error);
        return kAMDUnknownLockdownError;
    }
}

namespace platform::mobiledevice {

am_status statusFromDeviceError(int error) {
    return error == 0 ? kAMDSuccess : kAMDDeviceErrorBase + static_cast<am_status>(error < 0 ? -error : error);
}

PlistRef readPairRecord(const std::string& udid) {
    char* data = nullptr;
    uint32_t size = 0;
    if (usbmuxd_read_pair_record(udid.c_str(), &data, &size) < 0 || !data) {
        free(data);
        return PlistRef();
    }
    PlistRef record = PlistRef::fromMemory(data, size);
    free(data);
    if (record.type() != PLIST_DICT) return PlistRef();
    return record;
}

std::string systemBuid(plist_t pairRecord) {
    if (std::optional<std::string> buid = PlistRef::stringOf(PlistRef::member(pairRecord, "SystemBUID")))
        return *buid;
    char* buid = nullptr;
    std::string out;
    if (usbmuxd_read_buid(&buid) == 0 && buid) out = buid;
    free(buid);
    return out;
}

}  // namespace platform::mobiledevice

const char* AFCGetClientVersionString(void) { return kAFCClientVersion; }
