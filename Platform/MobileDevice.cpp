#include "Platform/MobileDevice.h"

am_status AMDStatusFromLockdownError(int) { return kAMDUnknownLockdownError; }
am_status AMDeviceNotificationSubscribe(am_device_notification_callback, uint32_t, uint32_t, void*, am_device_notification*) { return kAMDSubscribeError; }
am_status AMDeviceNotificationUnsubscribe(am_device_notification) { return kAMDInvalidArgumentError; }
const char* AMDeviceGetIdentifier(am_device) { return ""; }
am_status AMDeviceConnect(am_device) { return kAMDInvalidArgumentError; }
am_status AMDeviceDisconnect(am_device) { return kAMDInvalidArgumentError; }
int AMDeviceIsPaired(am_device) { return 0; }
am_status AMDevicePair(am_device) { return kAMDInvalidArgumentError; }
am_status AMDeviceValidatePairing(am_device) { return kAMDInvalidArgumentError; }
am_status AMDeviceStartSession(am_device) { return kAMDInvalidArgumentError; }
am_status AMDeviceStopSession(am_device) { return kAMDInvalidArgumentError; }
am_status AMDeviceStartService(am_device, const char*, int32_t*, uint32_t*) { return kAMDInvalidArgumentError; }
am_status AMDeviceSecureStartService(am_device, const char*, plist_t, AMDServiceConnectionRef*) { return kAMDInvalidArgumentError; }
int32_t AMDServiceConnectionGetSocket(AMDServiceConnectionRef) { return 0; }
PlistRef AMDeviceCopyValue(am_device, const char*, const char*) { return PlistRef(); }
am_status AMDeviceLookupApplications(am_device, plist_t, PlistRef*) { return kAMDInvalidArgumentError; }
const char* AFCGetClientVersionString(void) { return "Trellis-AFC-1.0"; }
