// Device-level operations of the mobile-device framework, over libimobiledevice
// and libusbmuxd.
//
// Device references (am_device) come only from AMDeviceNotificationSubscribe.
// A reference stays the same object from a device's arrival to its removal; a
// device that is attached again gets a new one. References are never freed, so
// a reference kept after removal stays safe to pass: calls on it then fail with
// kAMDDeviceGoneError.
//
// Nothing here pairs on its own: connecting opens a plain lockdown connection,
// and sessions are started only by AMDeviceStartSession, with the host pair
// record that usbmuxd keeps. A device whose host is not paired fails the
// session instead of raising the trust dialog; only AMDevicePair asks for trust.
//
// lockdown, its session TLS and the installation proxy's lookup are spoken
// here directly (Platform/MobileDeviceLockdown.cpp), over connections that
// libusbmuxd makes. Session TLS negotiates the newest version the device
// offers, from TLS 1.0 for devices before iOS 10 up to TLS 1.3.
//
// Every call that waits on a device runs against one overall deadline,
// platform::kDeviceCallDeadline (Platform/DeviceIo.h), taken when the call
// starts: a silent or trickling device fails the call by then. After a
// time-out, a transport failure or a damaged reply (unparsable, nested too
// deep, or answering another request or key) the lockdown connection is
// closed; the device stays "connected" and the next call opens a fresh one.
//
// Status codes (am_status): 0 is success; every failure is nonzero. One table
// maps lockdown's errors (the device's error strings, by the lockdownd_error_t
// code libimobiledevice's header gives each) to statuses; the Apple-style
// codes callers test come first:
//
//   situation                                  lockdownd_error_t (device string)       status
//   -----------------------------------------  --------------------------------------  ----------
//   locked with a passcode                     -17 PasswordProtected                   0xE800001A
//   locked since restart, escrow bag unusable  -35 EscrowLocked                        0xE800000B
//   trust dialog still showing                 -19 PairingDialogResponsePending        0xE8000007
//   host unknown or trust revoked              -21 InvalidHostID                       0xE800001C
//   no usable host pair record                 -29 MissingPairRecord,
//                                              -31 InvalidPairRecord, -2 (no HostID),
//                                              or usbmuxd holds no record              0xE800002D
//   too many connections to the service        -28 ServiceLimit                        0xE800007F
//   ---- plain failures, callers only see "nonzero" ----
//   user pressed "Don't Trust"                 -18 UserDeniedPairing                   0xE8010012
//   no session                                 -23 SessionInactive, -9 (client side)   0xE8010017
//   unknown service                            -27 InvalidService                      0xE801001B
//   service not allowed (setup unfinished)     -34 ServiceProhibited                   0xE8010022
//   value missing                              -12 MissingValue                        0xE801000C
//   value not readable now                     -13 GetProhibited                       0xE801000D
//   any other lockdown error -N                (-256: a string the client does not know) 0xE8010000+N
//   ---- our own lockdown failures ----
//   no answer by the deadline                  -7                                      0xE8010007
//   connection failed or closed                -8                                      0xE8010008
//   reply unparsable or over the plist limits  -3                                      0xE8010003
//   reply to another request or key            -10                                     0xE801000A
//   session TLS handshake failed               -5                                      0xE8010005
//   StartSession answer without SessionID      -24                                     0xE8010018
//   usbmuxd or device connection (idevice_error_t -N)                                   0xE8020000+N
//   installation proxy (instproxy_error_t -N): device Error -5, no "Complete" by the
//   deadline -6, connection -3, damaged reply -2                                        0xE8030000+N
//   our own checks: bad argument, not connected, device removed, service TLS, subscribe 0xE8040001..5
//
// Read with the callers' eyes: 0xE800001A, 0xE800000B and 0xE8000007 mean the
// device needs the user (passcode or trust dialog); 0xE800002D and 0xE800001C
// mean the pairing is not trusted; 0xE800007F means the service exists but is
// busy, so the device is set up.
#pragma once

#include "Platform/PlistRef.h"

#include <plist/plist.h>

#include <cstdint>

typedef uint32_t am_status;

// Codes callers single out.
constexpr am_status kAMDSuccess = 0;
constexpr am_status kAMDPasswordProtectedError = 0xE800001A;
constexpr am_status kAMDEscrowLockedError = 0xE800000B;
constexpr am_status kAMDPairingDialogPendingError = 0xE8000007;
constexpr am_status kAMDInvalidHostIDError = 0xE800001C;
constexpr am_status kAMDMissingPairRecordError = 0xE800002D;
constexpr am_status kAMDServiceLimitError = 0xE800007F;

// Plain failures of our own.
constexpr am_status kAMDLockdownErrorBase = 0xE8010000;   // + -lockdownd_error_t
constexpr am_status kAMDDeviceErrorBase = 0xE8020000;     // + -idevice_error_t
constexpr am_status kAMDInstproxyErrorBase = 0xE8030000;  // + -instproxy_error_t
constexpr am_status kAMDUserDeniedPairingError = kAMDLockdownErrorBase + 18;
constexpr am_status kAMDSessionInactiveError = kAMDLockdownErrorBase + 23;
constexpr am_status kAMDInvalidServiceError = kAMDLockdownErrorBase + 27;
constexpr am_status kAMDServiceProhibitedError = kAMDLockdownErrorBase + 34;
constexpr am_status kAMDMissingValueError = kAMDLockdownErrorBase + 12;
constexpr am_status kAMDGetProhibitedError = kAMDLockdownErrorBase + 13;
constexpr am_status kAMDUnknownLockdownError = kAMDLockdownErrorBase + 256;
constexpr am_status kAMDInvalidArgumentError = 0xE8040001;  // null reference, name or out place
constexpr am_status kAMDNotConnectedError = 0xE8040002;     // needs AMDeviceConnect first
constexpr am_status kAMDDeviceGoneError = 0xE8040003;       // the device was removed
constexpr am_status kAMDServiceTLSError = 0xE8040004;       // service TLS handshake or relay failed
constexpr am_status kAMDSubscribeError = 0xE8040005;        // usbmuxd event subscription failed

// One status for a lockdown error code (the table above); 0 for success.
am_status AMDStatusFromLockdownError(int lockdownError);

struct am_device_private;
typedef am_device_private* am_device;

struct am_device_notification_private;
typedef am_device_notification_private* am_device_notification;

struct am_device_service_connection;
typedef am_device_service_connection* AMDServiceConnectionRef;

typedef uint32_t DeviceNotificationMessage;
constexpr DeviceNotificationMessage kAMDeviceArrived = 1;
constexpr DeviceNotificationMessage kAMDeviceRemoved = 2;
constexpr DeviceNotificationMessage kAMDeviceOther = 3;  // never sent here
// Sent when usbmuxd reports that a host pair record was saved for the
// device: the values that needed trust can now be read.
constexpr DeviceNotificationMessage kAMDeviceIdentityRefresh = 4;

struct am_device_notification_callback_info {
    am_device dev;
    DeviceNotificationMessage msg;
    am_device_notification subscription;
};

typedef void (*am_device_notification_callback)(am_device_notification_callback_info* info, void* context);

// Subscribes to device arrival and removal. The callback runs on the run loop
// (Platform/RunLoop.h) of the subscribing thread, which must run it for the
// notifications to arrive. Devices already attached arrive first. The two
// numbers are unused. The subscription lasts until unsubscribed.
am_status AMDeviceNotificationSubscribe(am_device_notification_callback callback, uint32_t unused0,
                                        uint32_t unused1, void* context, am_device_notification* subscription);
// Ends a subscription; no callback for it runs once this returns on the
// subscribing thread. Frees the handle.
am_status AMDeviceNotificationUnsubscribe(am_device_notification subscription);

// The device's UDID (the usbmuxd serial number), "" for null. The text
// belongs to the reference.
const char* AMDeviceGetIdentifier(am_device device);

// Opens the lockdown connection (no pairing, no session). Connecting a
// connected device answers 0 and keeps the connection.
am_status AMDeviceConnect(am_device device);
// Closes the lockdown connection, ending a session still open (StopSession).
// Services already started are not touched. Answers 0 also when not connected
// and for a removed device.
am_status AMDeviceDisconnect(am_device device);

// Nonzero when usbmuxd holds a host pair record for the device (not a status).
int AMDeviceIsPaired(am_device device);
// Pairs with the device (its trust dialog decides); needs a connection.
am_status AMDevicePair(am_device device);
// Asks the device whether it still trusts the host pair record.
am_status AMDeviceValidatePairing(am_device device);

// Starts a lockdown session with the HostID of the host pair record (TLS when
// the device asks for it); needs a connection. A session still open is ended
// first.
am_status AMDeviceStartSession(am_device device);
// Fails when no session is open. After a TLS session the lockdown connection
// is closed, and the next call opens a fresh plain one, so the caller stays
// connected on a clean stream.
am_status AMDeviceStopSession(am_device device);

// Starts the service and hands back a plain socket descriptor, owned by the
// caller, that stays usable after the session is stopped and the device
// disconnected. A service that the device runs over TLS is relayed through a
// socket pair. `unused` may be null and is never written. Needs a session.
am_status AMDeviceStartService(am_device device, const char* serviceName, int32_t* socket, uint32_t* unused);

// The same, handing back a service connection; options are ignored (null).
// The connection object belongs to the device reference: it is freed with it,
// and its socket belongs to the caller as above.
am_status AMDeviceSecureStartService(am_device device, const char* serviceName, plist_t options,
                                     AMDServiceConnectionRef* connection);
// The connection's socket, 0 for a null connection.
int32_t AMDServiceConnectionGetSocket(AMDServiceConnectionRef connection);

// A new copy of the device's value (key null: the whole domain; domain null:
// the default domain), or null when the device gives none. Needs a connection;
// most values need a session.
PlistRef AMDeviceCopyValue(am_device device, const char* domain, const char* key);

// Installation-proxy lookup with the options as its client options
// ({"ReturnAttributes": [...]}, {"ApplicationType": "User"}, ...). On success
// *result is a dictionary from bundle identifier to attribute dictionary.
// Needs a session.
am_status AMDeviceLookupApplications(am_device device, plist_t options, PlistRef* result);

// The AFC client's version text (static).
const char* AFCGetClientVersionString(void);
