// Value reads and the installation-proxy application lookup.
#include "Platform/MobileDevicePrivate.h"

#include <libimobiledevice/installation_proxy.h>
#include <libimobiledevice/lockdown.h>
#include <unistd.h>

#include <optional>
#include <string>

using namespace platform;
using namespace platform::mobiledevice;

// The sign is dropped, so -5 and 5 both become kAMDInstproxyErrorBase + 5, while 0 stays plain
// success.
static am_status statusFromInstproxyError(int error) {
    return error == 0 ? kAMDSuccess : kAMDInstproxyErrorBase + static_cast<am_status>(error < 0 ? -error : error);
}

// A reply answers a value request when it names the same key (none when the
// whole domain was asked for) and, if it names a domain, the same domain.
static bool answersRequest(const PlistRef& reply, const char* domain, const char* key) {
    std::optional<std::string> replyKey = PlistRef::stringOf(reply["Key"]);
    // With a key, a reply that names none fails too, since an empty optional never equals a filled
    // one.
    if (key ? replyKey != std::optional<std::string>(key) : replyKey.has_value()) return false;
    std::optional<std::string> replyDomain = PlistRef::stringOf(reply["Domain"]);
    // A reply without a domain passes, but one naming a domain fails when the request named none.
    return !replyDomain || (domain && *replyDomain == domain);
}

// Sends one GetValue request over the lockdown connection. The status is seen by lockdownCall
// alone; the caller gets just the PlistRef, empty when no value was obtained.
PlistRef AMDeviceCopyValue(am_device device, const char* domain, const char* key) {
    PlistRef value;
    lockdownCall(device, [&](Deadline deadline) {
        PlistRef ask = PlistRef::dict();
        plist_dict_set_item(ask.get(), "Request", plist_new_string("GetValue"));
        if (domain) plist_dict_set_item(ask.get(), "Domain", plist_new_string(domain));
        if (key) plist_dict_set_item(ask.get(), "Key", plist_new_string(key));
        PlistRef reply;
        am_status status = device->lockdown->exchange(std::move(ask), &reply, deadline);
        if (status != kAMDSuccess) return status;
        if (!answersRequest(reply, domain, key)) {
            // An answer to another question: the stream is out of step.
            device->lockdown->markBroken();
            return AMDStatusFromLockdownError(LOCKDOWN_E_INVALID_RESPONSE);
        }
        // The value node belongs to the reply, which ends with this lambda, so a copy is kept
        // outside.
        value = PlistRef::copyOf(reply["Value"]);
        return value ? kAMDSuccess : AMDStatusFromLockdownError(LOCKDOWN_E_MISSING_VALUE);
    });
    return value;
}

namespace {

// Ok is a failure here as well: lookup also calls this when a reply arrived intact but was not a
// dictionary, and that becomes the plist error.
am_status instproxyFailure(IoStatus status) {
    switch (status) {
    case IoStatus::TimedOut: return statusFromInstproxyError(INSTPROXY_E_RECEIVE_TIMEOUT);
    case IoStatus::Ok: return statusFromInstproxyError(INSTPROXY_E_PLIST_ERROR);
    default: return statusFromInstproxyError(INSTPROXY_E_CONN_FAILED);
    }
}

// The Lookup command on a service socket: progress replies until one says
// "Complete" (with the LookupResult) or carries an Error, all within the
// call's deadline.
am_status lookup(int fd, plist_t options, PlistRef* result, Deadline deadline) {
    PlistRef command = PlistRef::dict();
    plist_dict_set_item(command.get(), "Command", plist_new_string("Lookup"));
    // plist_dict_set_item takes ownership of the value, so the caller's options are copied; null
    // options become an empty dictionary.
    plist_dict_set_item(command.get(), "ClientOptions", options ? plist_copy(options) : plist_new_dict());
    IoStatus io = sendFramedPlist(fd, command.get(), deadline);
    if (io != IoStatus::Ok) return instproxyFailure(io);
    PlistRef found;
    for (;;) {
        PlistRef reply;
        io = receiveFramedPlist(fd, &reply, deadline);
        if (io != IoStatus::Ok || reply.type() != PLIST_DICT) return instproxyFailure(io);
        // Tested before the status, so a reply carrying an Error fails even if it also says
        // Complete.
        if (PlistRef::stringOf(reply["Error"])) return statusFromInstproxyError(INSTPROXY_E_OP_FAILED);
        // The result may arrive before the Complete reply; a later one replaces it.
        if (plist_t part = reply["LookupResult"]) found = PlistRef::copyOf(part);
        if (PlistRef::stringOf(reply["Status"]) == std::optional<std::string>("Complete")) break;
    }
    if (found.type() != PLIST_DICT) return statusFromInstproxyError(INSTPROXY_E_UNKNOWN_ERROR);
    *result = std::move(found);
    return kAMDSuccess;
}

}  // namespace

// The result is cleared first and filled only when lookup succeeds, so a failure past the argument
// check leaves it empty. Starting the service and looking up share one deadline.
am_status AMDeviceLookupApplications(am_device device, plist_t options, PlistRef* result) {
    if (!device || !result) return kAMDInvalidArgumentError;
    result->reset();
    return lockdownCall(device, [&](Deadline deadline) {
        int32_t fd = -1;
        am_status status = startService(device, "com.apple.mobile.installation_proxy", &fd, deadline);
        if (status != kAMDSuccess) return status;
        status = lookup(fd, options, result, deadline);
        close(fd);
        return status;
    });
}
