// The mobile-device framework's notification-proxy operations: our own client
// of the device's "com.apple.mobile.notification_proxy" protocol over a
// started service's socket (the socket stays the caller's; nothing here closes it).
//
// Requests are {Command, Name} property lists with the 4-byte big-endian
// length framing; the device answers none of them except Shutdown, which it
// answers with ProxyDeath before it closes. Once listening, the device sends
// {Command: "RelayNotification", Name} for every observed notification that fires.
//
// Listening reads the socket on a thread of its own and delivers each relayed
// name on the run loop of the thread that started listening, which must run
// that loop. Each send and the wait for ProxyDeath have one device-call
// deadline (Platform/DeviceIo.h); a silent socket while listening is normal.
//
// Statuses: 0 success; kAMDInvalidArgumentError (MobileDevice.h) for a bad
// socket, name or callback; the codes below for the rest.
#pragma once

#include "Platform/MobileDevice.h"

#include <cstdint>

constexpr am_status kAMDNotificationProxySendError = 0xE8050001;  // the request could not be sent
constexpr am_status kAMDNotificationProxyGoneError = 0xE8050002;  // no ProxyDeath before the end or the deadline

// A relayed notification's name, and the context given when listening.
typedef void (*AMDNotificationCallback)(const char* notification, void* context);

// Starts delivering relayed notifications to the callback. Listening again on
// the same socket replaces the callback and context.
am_status AMDListenForNotifications(int32_t socket, AMDNotificationCallback callback, void* context);
// Asks the device to relay the named notification from now on.
am_status AMDObserveNotification(int32_t socket, const char* notification);
// Posts the named notification on the device. The user information is not
// part of the device's protocol and is not sent.
am_status AMDPostNotification(int32_t socket, const char* notification, plist_t userInfo);
// Sends Shutdown, waits for ProxyDeath (or the end of the stream), and stops
// listening: once it returns, no callback runs for the socket any more.
am_status AMDShutdownNotificationProxy(int32_t socket);
