/*
 * Carries out requests to one device, each inside a short-lived connection and session made with
 * platform calls on _device. The wrappers deviceConnect, startSession, stopSession and
 * deviceDisconnect run in that order and record the outcome in _connected, _insession and
 * _lasterror. Value reads, service factories and application lookups build on these wrappers, as
 * do the state checks apart from findMyiPhoneIsOpen. The lock covers the application attribute
 * list alone, so calls that use the connection state must not overlap on one object.
 */
#include "Module/DeviceManager/AMDevice.h"

#include "Module/DeviceManager/AFCDirectoryAccess.h"
#include "Module/DeviceManager/AMFileRelay.h"
#include "Module/DeviceManager/AMInstallationProxy.h"
#include "Module/DeviceManager/AMMobileRestartDevice.h"
#include "Module/DeviceManager/AMMobileSync.h"
#include "Module/DeviceManager/AMNotificationProxy.h"
#include "Module/DeviceManager/AMSpringboardServices.h"
#include "Module/DeviceManager/AMSyslogRelay.h"
#include "Platform/SystemLog.h"

#include <unistd.h>

#include <cstdio>
#include <initializer_list>
#include <new>

namespace {

// The pointer refers to the caller's string, so it may be used only while that optional lives and
// stays unchanged.
const char* orNull(const std::optional<std::string>& text) { return text ? text->c_str() : "(null)"; }

// A number read as a signed 64-bit integer, the way a platform number object
// answers for its integer value: Booleans read as 0 or 1, reals are truncated.
std::optional<int64_t> integerValue(const PlistRef& value) {
    // A real of 1.9 therefore reads as 1, and text, data or containers give no number, which
    // compares unequal to any value a caller tests for.
    switch (value.type()) {
    case PLIST_UINT:
        return value.asInt64();
    case PLIST_BOOLEAN:
        return *value.asBool() ? 1 : 0;
    case PLIST_REAL:
        return static_cast<int64_t>(*value.asReal());
    default:
        return std::nullopt;
    }
}

// A validation answer saying that the device does not trust the host's pairing.
bool pairingNotTrusted(am_status validation) {
    // Other validation failures do not count as distrust, so callers go on as if the pairing held.
    return validation == kAMDMissingPairRecordError || validation == kAMDInvalidHostIDError;
}

// The probes only look at the status of a service start; the socket they are
// handed belongs to them, so they close it rather than leak it.
am_status startServiceForStatus(am_device device, const char* serviceName) {
    int32_t socket = 0;
    am_status status = AMDeviceStartService(device, serviceName, &socket, nullptr);
    if (socket > 0) close(socket);
    return status;
}

}  // namespace

AMDevice::AMDevice(am_device device) : _device(device) {}

// Shares the closing code with termination; the notification is a dummy, since the handler ignores
// it. After forgetDevice() it makes no platform call.
AMDevice::~AMDevice() {
    applicationWillTerminate(Notification{});
}

// A failed connect still yields an object, so null here means that memory ran out, not that the
// device was unreachable.
std::shared_ptr<AMDevice> AMDevice::deviceFrom(am_device device) {
    std::optional<std::string> error;
    std::shared_ptr<AMDevice> object = initWithDeviceOrBust(device, &error);
    if (!object) NSLog("Failed to create AMDevice: %s", orNull(error));
    return object;
}

std::shared_ptr<AMDevice> AMDevice::initWithDeviceOrBust(am_device device, std::optional<std::string>* bust) {
    // The constructor is private, which rules out std::make_shared; the nothrow form turns an
    // allocation failure into the null tested next.
    std::shared_ptr<AMDevice> self(new (std::nothrow) AMDevice(device));
    if (!self) return nullptr;

    if (!self->deviceConnect()) {
        // A copy, so that later failures replacing lasterror leave it alone.
        if (bust) *bust = self->_lasterror;
        // A null reference makes deviceConnect fail without setting a text, hence the fallback.
        SystemLogWrite(self->_lasterror.value_or("(null)"));
    }
    // With the connection open, the three reads share it and each opens and stops a session of its
    // own. After a failed connect _connected is still false, so each read tries to connect again
    // and may yet fill its field.
    self->_deviceName = self->textValue("DeviceName");
    self->_udid = self->textValue("UniqueDeviceID");
    self->_productVer = self->textValue("ProductVersion");
    self->deviceDisconnect();
    return self;
}

// A value of another type, such as a number, comes back as null rather than being converted to
// text.
std::optional<std::string> AMDevice::textValue(const char* key) {
    return deviceValueForKey(key).asString();
}

std::optional<std::string> AMDevice::productType() { return textValue("ProductType"); }
std::optional<std::string> AMDevice::deviceClass() { return textValue("DeviceClass"); }
std::optional<std::string> AMDevice::serialNumber() { return textValue("SerialNumber"); }
std::optional<std::string> AMDevice::activationState() { return textValue("ActivationState"); }

// Returns a copy made under the lock, so the caller can walk the list while another thread
// replaces it.
std::optional<std::vector<std::string>> AMDevice::applicationAttributes() const {
    std::lock_guard<std::mutex> lock(_applAttributesLock);
    return _applAttributes;
}

void AMDevice::setApplicationAttributes(std::optional<std::vector<std::string>> attributes) {
    std::lock_guard<std::mutex> lock(_applAttributesLock);
    _applAttributes = std::move(attributes);
}

std::string AMDevice::description() const {
    return std::string("AMDevice('") + orNull(_deviceName) + "')";
}

void AMDevice::clearLastError() { _lasterror.reset(); }

void AMDevice::setLastError(const std::string& text) {
    _lasterror = text;
    SystemLogWrite(text);
}

// Every wrapper reports through here, so _lasterror describes the latest checked call only: a
// later success wipes an earlier failure. Status 0x1a from AMDeviceConnect gives "AMDeviceConnect
// failed: 1a". Code that must keep a failure across further calls has to copy it first, as
// lookupApplications does.
bool AMDevice::checkStatusFrom(am_status status, const char* function) {
    if (status == kAMDSuccess) {
        clearLastError();
        return true;
    }
    char text[256];
    snprintf(text, sizeof text, "%s failed: %x", function, status);
    setLastError(text);
    return false;
}

// A null reference answers false and leaves _lasterror as it was; the flag is set only once the
// platform has accepted the connection.
bool AMDevice::deviceConnect() {
    if (!_device) return false;
    if (!checkStatusFrom(AMDeviceConnect(_device), "AMDeviceConnect")) return false;
    _connected = true;
    return true;
}

// If the platform refuses, both flags keep their values, so applicationWillTerminate will try the
// disconnect again.
bool AMDevice::deviceDisconnect() {
    if (!_device) return false;
    if (!checkStatusFrom(AMDeviceDisconnect(_device), "AMDeviceDisconnect")) return false;
    _connected = false;
    // Closing the connection ends any session on it. A session flag left set
    // would make every later value read skip its own session and come back
    // empty (the trust and passcode checks disconnect without stopping).
    _insession = false;
    return true;
}

// The first failure is already stored and logged before the recovery round begins. The three raw
// calls of that round ignore their statuses, because only the second start decides the answer and
// what _lasterror finally holds.
bool AMDevice::startSession() {
    if (!_device) return false;
    if (checkStatusFrom(AMDeviceStartSession(_device), "AMDeviceStartSession")) {
        _insession = true;
        return true;
    }
    // One recovery round on a fresh connection; the flags record only this
    // object's own calls, so _connected stays as it is.
    AMDeviceStopSession(_device);
    AMDeviceDisconnect(_device);
    AMDeviceConnect(_device);
    if (!checkStatusFrom(AMDeviceStartSession(_device), "AMDeviceStartSession")) return false;
    _insession = true;
    return true;
}

bool AMDevice::stopSession() {
    if (!_device) return false;
    // The platform has dropped the session whatever the device answered. A
    // flag left set would make the next value read skip its own session and
    // take whatever reply waits on the connection.
    _insession = false;
    return checkStatusFrom(AMDeviceStopSession(_device), "AMDeviceStopSession");
}

// Must run while a session is open, which newClient arranges for the client initialisers that call
// it. A return of 0 means failure, so callers test for 0 before wrapping the socket.
int32_t AMDevice::_startService(const std::string& serviceName) {
    if (!_device) return 0;
    int32_t socket = 0;
    uint32_t unused = 0;
    am_status status = AMDeviceStartService(_device, serviceName.c_str(), &socket, &unused);
    if (status != kAMDSuccess) {
        // Splits the status into its top 6 bits, the next 12 and the low 14, the layout of Mach
        // error codes. For example, 0x04004001 is logged as 0x1,0x1,0x1.
        NSLog("AMDeviceStartService failed: %#x,%#x,%#x", status >> 26, (status >> 14) & 0xFFF, status & 0x3FFF);
        return 0;
    }
    return socket;
}

// Remembers whether it opened the connection itself, so that a caller holding one open, as
// initWithDeviceOrBust does, can make several reads over it. The session is not kept in the same
// way: the next read starts a new one.
PlistRef AMDevice::deviceValueForKeyInDomain(const char* key, const char* domain) {
    if (!_device) return PlistRef();
    bool connectedHere = false;
    if (!_connected) {
        if (!deviceConnect()) {
            stopSession();
            return PlistRef();
        }
        connectedHere = true;
    }
    PlistRef value;
    // An open session is used as it is; otherwise one is started, and if that fails the value
    // stays null while the closing steps still run. The platform call takes the domain before the
    // key, the reverse of this method's parameters.
    if (_insession || startSession()) value = AMDeviceCopyValue(_device, domain, key);
    stopSession();
    if (connectedHere) deviceDisconnect();
    return value;
}

// The session goes first because it lives on the connection. The flags limit the calls to what
// this object opened, so running this again after a clean close does nothing.
void AMDevice::applicationWillTerminate(const Notification&) {
    if (!_device) return;
    if (_insession) stopSession();
    if (_connected) deviceDisconnect();
}

// State checks.

int8_t AMDevice::probeService(const char* serviceName, std::initializer_list<am_status> accepted) {
    if (!deviceConnect()) return 0;
    if (!startSession()) {
        deviceDisconnect();
        return 0;
    }
    am_status status = startServiceForStatus(_device, serviceName);
    stopSession();
    deviceDisconnect();
    for (am_status ok : accepted)
        if (status == ok) return 1;
    return 0;
}

// A device that refuses the service because of its passcode still counts as 1 here, whereas
// openDeviceAfc, probing the same service, answers 0 for it.
int8_t AMDevice::checkDeviceInvalid() {
    return probeService("com.apple.afc", {kAMDSuccess, kAMDPasswordProtectedError});
}

// Reaching the service limit also counts as yes, so a refusal for that reason is not taken for a
// device that fails the check.
int8_t AMDevice::checkDeviceFinishSetting() {
    return probeService("com.apple.mobilebackup2", {kAMDSuccess, kAMDServiceLimitError});
}

int8_t AMDevice::openDeviceAfc() { return probeService("com.apple.afc", {kAMDSuccess}); }

// Asks in stages, and the first clear sign of a lock or missing trust ends the check with 1.
// Pairing is tried only on an unpaired device, and a pairing failure other than the passcode error
// falls through to validation. A session that cannot be opened gives -1, since the service start
// that settles the matter cannot then be tried.
int8_t AMDevice::needInputPassword() {
    if (!deviceConnect()) return -1;
    if (!AMDeviceIsPaired(_device) && AMDevicePair(_device) == kAMDPasswordProtectedError) {
        deviceDisconnect();
        return 1;
    }
    if (pairingNotTrusted(AMDeviceValidatePairing(_device))) {
        deviceDisconnect();
        return 1;
    }
    if (!startSession()) {
        stopSession();
        deviceDisconnect();
        return -1;
    }
    // The last stage: a device can pass pairing and still refuse the service while locked. Three
    // statuses mean that input is needed; any other, failures included, is printed and answers 0.
    am_status status = startServiceForStatus(_device, "com.apple.afc");
    stopSession();
    deviceDisconnect();
    if (status == kAMDPairingDialogPendingError || status == kAMDEscrowLockedError ||
        status == kAMDPasswordProtectedError)
        return 1;
    printf("[AMDeviceStartService] ret = %d\n", static_cast<int32_t>(status));
    fflush(stdout);
    return 0;
}

int8_t AMDevice::checkDeviceBackupEncry() {
    // Either step may have failed, so both closing calls are made; with a null reference they
    // return without reaching the platform.
    if (!deviceConnect() || !startSession()) {
        stopSession();
        deviceDisconnect();
        return 0;
    }
    PlistRef value = AMDeviceCopyValue(_device, "com.apple.mobile.backup", "WillEncrypt");
    // Accepts a Boolean as well as a number; a missing or differently typed value is not equal to
    // 1 and answers 0.
    int8_t answer = integerValue(value) == int64_t(1) ? 1 : 0;
    stopSession();
    deviceDisconnect();
    return answer;
}

int8_t AMDevice::findMyiPhoneIsOpen() {
    // With the reference cleared there is no device to ask: "no".
    if (!_device) return 0;
    // These calls bypass the wrappers, so _connected, _insession and _lasterror stay untouched.
    // Their statuses are ignored: if one fails, the check goes on and the value read below decides
    // the answer.
    AMDeviceConnect(_device);
    AMDeviceIsPaired(_device);
    AMDeviceValidatePairing(_device);
    AMDeviceStartSession(_device);
    PlistRef value = AMDeviceCopyValue(_device, "com.apple.fmip", "IsAssociated");
    int8_t answer = 0;
    if (value.type() == PLIST_BOOLEAN)
        answer = *value.asBool() ? 1 : 0;
    else if (value.type() == PLIST_UINT || value.type() == PLIST_REAL)
        answer = integerValue(value) == int64_t(1) ? 1 : 0;
    AMDeviceStopSession(_device);
    AMDeviceDisconnect(_device);
    return answer;
}

// Needs no session, since pairing and validation work on the connection alone. Unlike
// needInputPassword, it takes any failed pairing attempt as a no; after that, only the two
// statuses in pairingNotTrusted give 0.
int8_t AMDevice::checkDeviceTrust() {
    if (!deviceConnect()) return 0;
    if (!AMDeviceIsPaired(_device) && AMDevicePair(_device) != kAMDSuccess) {
        deviceDisconnect();
        return 0;
    }
    am_status validation = AMDeviceValidatePairing(_device);
    deviceDisconnect();
    return pairingNotTrusted(validation) ? 0 : 1;
}

// Service factories.

template <class Client, class Init>
std::unique_ptr<Client> AMDevice::newClient(Init init) {
    if (!deviceConnect()) return nullptr;
    std::unique_ptr<Client> client;
    if (startSession()) {
        client = init(*this);
        stopSession();
    }
    deviceDisconnect();
    return client;
}

std::unique_ptr<AFCMediaDirectory> AMDevice::newAFCMediaDirectory() {
    return newClient<AFCMediaDirectory>(AFCMediaDirectory::initWithAMDevice);
}

std::unique_ptr<AFCCrashLogDirectory> AMDevice::newAFCCrashLogDirectory() {
    return newClient<AFCCrashLogDirectory>(AFCCrashLogDirectory::initWithAMDevice);
}

std::unique_ptr<AFCRootDirectory> AMDevice::newAFCRootDirectory() {
    return newClient<AFCRootDirectory>(AFCRootDirectory::initWithAMDevice);
}

// The lambda adds the bundle identifier, as newClient passes its initialiser nothing but the
// device.
std::unique_ptr<AFCApplicationDirectory> AMDevice::newAFCApplicationDirectory(const std::string& bundleId) {
    return newClient<AFCApplicationDirectory>(
        [&](AMDevice& device) { return AFCApplicationDirectory::initWithAMDeviceAndName(device, bundleId); });
}

std::unique_ptr<AMNotificationProxy> AMDevice::newAMNotificationProxy() {
    return newClient<AMNotificationProxy>(AMNotificationProxy::initWithAMDevice);
}

std::unique_ptr<AMMobileRestartDevice> AMDevice::newAMMobileRestart() {
    return newClient<AMMobileRestartDevice>(AMMobileRestartDevice::initWithAMDevice);
}

std::unique_ptr<AMSpringboardServices> AMDevice::newAMSpringboardServices() {
    return newClient<AMSpringboardServices>(AMSpringboardServices::initWithAMDevice);
}

// Moving the selector out of the captured parameter is sound because newClient calls the lambda no
// more than once.
std::unique_ptr<AMSyslogRelay> AMDevice::newAMSyslogRelayMessage(const void* listener, Selector message) {
    return newClient<AMSyslogRelay>([&](AMDevice& device) {
        return AMSyslogRelay::initWithAMDeviceListenerMessage(device, listener, std::move(message));
    });
}

std::unique_ptr<AMFileRelay> AMDevice::newAMFileRelay() { return newClient<AMFileRelay>(AMFileRelay::initWithAMDevice); }

std::unique_ptr<AMMobileSync> AMDevice::newAMMobileSync() {
    return newClient<AMMobileSync>(AMMobileSync::initWithAMDevice);
}

// Installed applications and the installation proxy.

PlistRef AMDevice::defaultReturnAttributes() const {
    static const char* const kDefaultAttributes[] = {
        "CFBundleIdentifier", "ApplicationDSID", "ApplicationType", "CFBundleExecutable", "CFBundleDisplayName",
        "CFBundleIconFile", "CFBundleName", "CFBundleShortVersionString", "CFBundleSupportedPlatforms",
        "CFBundleVersion", "MinimumOSVersion", "UIDeviceFamily", "UIFileSharingEnabled",
    };
    PlistRef list = PlistRef::array();
    // Works on the copy from the getter, so the lock is not held while the list is built. A chosen
    // list that is empty is sent empty; only null selects the defaults.
    if (std::optional<std::vector<std::string>> chosen = applicationAttributes()) {
        for (const std::string& key : *chosen) list.append(PlistRef::string(key));
    } else {
        for (const char* key : kDefaultAttributes) list.append(PlistRef::string(key));
    }
    PlistRef options = PlistRef::dict();
    options.set("ReturnAttributes", std::move(list));
    return options;
}

PlistRef AMDevice::lookupApplications() {
    if (!deviceConnect()) return PlistRef();
    if (!startSession()) {
        deviceDisconnect();
        return PlistRef();
    }
    PlistRef found;
    // The temporary options dictionary lives until the end of this statement, which keeps the
    // pointer from get() valid throughout the call.
    am_status status = AMDeviceLookupApplications(_device, defaultReturnAttributes().get(), &found);
    std::optional<std::string> failure;
    if (!checkStatusFrom(status, "AMDeviceLookupApplications")) {
        found.reset();
        // Saved now because stopSession and deviceDisconnect below overwrite or clear _lasterror.
        // If closing fails too, that newer text stands and this copy is dropped.
        failure = _lasterror;
    }
    stopSession();
    deviceDisconnect();
    // Closing up cleanly clears the last error; the lookup's failure is the
    // one the caller needs to see.
    if (failure && !_lasterror) _lasterror = failure;
    return found;
}

// Null means the lookup failed; an empty list means it worked but found no user applications.
std::optional<AMApplicationList> AMDevice::installedApplications() {
    PlistRef found = lookupApplications();
    if (!found) return std::nullopt;
    AMApplicationList apps;
    PlistRef::forEachEntry(found.get(), [&](const char*, plist_t info) {
        // An entry without a type is skipped as well, since a missing text never equals "User".
        if (PlistRef::stringOf(PlistRef::member(info, "ApplicationType")) != std::optional<std::string>("User")) return;
        if (auto app = AMApplication::initWithDictionary(PlistRef::copyOf(info))) apps.push_back(std::move(app));
    });
    return apps;
}

// The lookup result is keyed by bundle identifier, so one member access replaces a scan, and no
// type filter is applied.
std::shared_ptr<AMApplication> AMDevice::installedApplicationWithId(const std::string& bundleId) {
    PlistRef found = lookupApplications();
    return AMApplication::initWithDictionary(PlistRef::copyOf(found[bundleId.c_str()]));
}

std::unique_ptr<AMInstallationProxy> AMDevice::newAMInstallationProxyWithDelegate(InstallationProxyDelegate* delegate) {
    // The delegate is set while the session is still open.
    return newClient<AMInstallationProxy>([delegate](AMDevice& device) {
        std::unique_ptr<AMInstallationProxy> proxy = AMInstallationProxy::initWithAMDevice(device);
        if (proxy) proxy->setDelegate(delegate);
        return proxy;
    });
}
