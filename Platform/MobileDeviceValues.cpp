// Value reads and the installation-proxy application lookup.
#include "Platform/MobileDevicePrivate.h"

#include <libimobiledevice/installation_proxy.h>

using namespace platform::mobiledevice;

static am_status statusFromInstproxyError(int error) {
    return error == 0 ? kAMDSuccess : kAMDInstproxyErrorBase + static_cast<am_status>(error < 0 ? -error : error);
}

// ---------------------------------------------------------------------------
// Values and applications.

PlistRef AMDeviceCopyValue(am_device device, const char* domain, const char* key) {
    PlistRef value;
    lockdownCall(device, [&] {
        plist_t node = nullptr;
        lockdownd_error_t err = lockdownd_get_value(device->lockdown, domain, key, &node);
        if (err == LOCKDOWN_E_SUCCESS)
            value.reset(node);
        else if (node)
            plist_free(node);
        return AMDStatusFromLockdownError(err);
    });
    return value;
}

// Device mutex held, device connected.
static am_status lookupApplications(am_device device, plist_t options, PlistRef* result) {
    lockdownd_service_descriptor_t service = nullptr;
    lockdownd_error_t err = lockdownd_start_service(device->lockdown, "com.apple.mobile.installation_proxy", &service);
    if (err != LOCKDOWN_E_SUCCESS) {
        if (service) lockdownd_service_descriptor_free(service);
        return AMDStatusFromLockdownError(err);
    }
    instproxy_client_t client = nullptr;
    instproxy_error_t ierr = instproxy_client_new(device->idevice, service, &client);
    lockdownd_service_descriptor_free(service);
    if (ierr != INSTPROXY_E_SUCCESS) return statusFromInstproxyError(ierr);
    PlistRef opts = options ? PlistRef::copyOf(options) : PlistRef::dict();
    plist_t apps = nullptr;
    ierr = instproxy_lookup(client, nullptr, opts.get(), &apps);
    instproxy_client_free(client);
    if (ierr != INSTPROXY_E_SUCCESS) {
        if (apps) plist_free(apps);
        return statusFromInstproxyError(ierr);
    }
    if (!apps || plist_get_node_type(apps) != PLIST_DICT) {
        if (apps) plist_free(apps);
        return statusFromInstproxyError(INSTPROXY_E_UNKNOWN_ERROR);
    }
    result->reset(apps);
    return kAMDSuccess;
}

am_status AMDeviceLookupApplications(am_device device, plist_t options, PlistRef* result) {
    if (!device || !result) return kAMDInvalidArgumentError;
    result->reset();
    return lockdownCall(device, [&] { return lookupApplications(device, options, result); });
}
