// Shared inside the mobile-device layer (Platform/MobileDevice*.cpp): the
// device and connection objects, the call guards and the helpers more than
// one unit uses. Not for callers of the layer.
#pragma once

#include "Platform/MobileDevice.h"

#include <libimobiledevice/libimobiledevice.h>
#include <libimobiledevice/lockdown.h>
#include <pthread.h>

#include <atomic>
#include <csignal>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct am_device_service_connection {
    int32_t socket = 0;
};

struct am_device_private {
    am_device_private(uint32_t h, std::string u) : handle(h), udid(std::move(u)) {}
    const uint32_t handle;   // usbmuxd DeviceID of this attachment
    const std::string udid;
    std::atomic<bool> attached{true};

    std::mutex mutex;  // one platform call on a device at a time; guards what follows
    idevice_t idevice = nullptr;
    lockdownd_client_t lockdown = nullptr;
    std::string sessionId;  // empty: no session
    bool sessionTls = false;
    std::vector<std::unique_ptr<am_device_service_connection>> connections;
};

namespace platform::mobiledevice {

// OpenSSL (ours and libimobiledevice's) writes to sockets without
// MSG_NOSIGNAL; a device unplugged mid-call must give EPIPE, not end the host
// process. SIGPIPE from a write goes to the writing thread, so blocking it
// there for the call and dropping a pending one keeps it from everybody else.
class SigpipeBlock {
public:
    SigpipeBlock() {
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, &old_);
    }
    ~SigpipeBlock() {
        sigset_t pipe, pending;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        sigpending(&pending);
        if (!sigismember(&old_, SIGPIPE) && sigismember(&pending, SIGPIPE)) {
            timespec now{0, 0};
            sigtimedwait(&pipe, nullptr, &now);
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    SigpipeBlock(const SigpipeBlock&) = delete;
    SigpipeBlock& operator=(const SigpipeBlock&) = delete;

private:
    sigset_t old_;
};

// One platform call on a device: the reference checked, SIGPIPE blocked and
// the device locked for the whole call.
template <typename Call>
am_status deviceCall(am_device device, Call call) {
    if (!device) return kAMDInvalidArgumentError;
    SigpipeBlock noSigpipe;
    std::lock_guard<std::mutex> lock(device->mutex);
    return call();
}

// The same for a call that talks to lockdown: it goes on only while the
// device is attached and connected.
template <typename Call>
am_status lockdownCall(am_device device, Call call) {
    return deviceCall(device, [&] {
        if (!device->attached) return kAMDDeviceGoneError;
        if (!device->lockdown) return kAMDNotConnectedError;
        return call();
    });
}

// A status for a usbmuxd or device connection error (idevice_error_t).
am_status statusFromDeviceError(int error);

// The host pair record usbmuxd keeps for the device, null when none.
PlistRef readPairRecord(const std::string& udid);

// Opens idevice and the plain lockdown client. Device mutex held.
am_status openConnection(am_device device);
// Ends a session still open and frees the lockdown client and idevice.
// Device mutex held.
void closeConnection(am_device device);

}  // namespace platform::mobiledevice
