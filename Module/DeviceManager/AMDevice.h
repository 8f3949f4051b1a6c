// One attached device, as the device watcher hands it to the host.
//
// The object opens the platform connection and session only around each
// request and closes them again, so that nothing stays open between the host's
// calls. Failures answer false, null or 0 and leave their text in lasterror().
//
// The watcher's list and the host share each object (std::shared_ptr); the
// contact operations receive it as an untyped pointer and read only _device.
#pragma once

#include "Module/DeviceManager/AMApplication.h"
#include "Platform/MobileDevice.h"
#include "Platform/NotificationCenter.h"
#include "Platform/PlistRef.h"
#include "Platform/Selector.h"

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class Quayside;

class AFCApplicationDirectory;
class AFCCrashLogDirectory;
class AFCMediaDirectory;
class AFCRootDirectory;
class AMFileRelay;
class AMInstallationProxy;
class AMMobileRestartDevice;
class AMMobileSync;
class AMNotificationProxy;
class AMSpringboardServices;
class AMSyslogRelay;
struct InstallationProxyDelegate;

class AMDevice : public std::enable_shared_from_this<AMDevice> {
public:
    // Makes an object for the reference (connecting once to read its
    // identity); logs and answers null only when no object could be made.
    static std::shared_ptr<AMDevice> deviceFrom(am_device device);
    // Never fails once memory for the object exists. When connecting fails,
    // *bust (if given) receives the failure text as it stood then.
    static std::shared_ptr<AMDevice> initWithDeviceOrBust(am_device device, std::optional<std::string>* bust);

    ~AMDevice();
    AMDevice(const AMDevice&) = delete;
    AMDevice& operator=(const AMDevice&) = delete;

    // The platform's device reference, not owned; null once the device has
    // been removed. A plain member on purpose: code that is handed the object
    // pointer reads it directly and makes its own platform calls with it.
    am_device _device;

    // Identity, read once at creation; null when the device did not give it.
    const std::optional<std::string>& udid() const { return _udid; }
    const std::optional<std::string>& productVer() const { return _productVer; }
    const std::optional<std::string>& deviceName() const { return _deviceName; }
    am_device deviceHandle() const { return _device; }
    const std::optional<std::string>& lasterror() const { return _lasterror; }

    // Read from the device at every call; null unless the device gives a text.
    std::optional<std::string> productType();
    std::optional<std::string> deviceClass();
    std::optional<std::string> serialNumber();
    std::optional<std::string> activationState();

    // Application attribute keys for application lookups; null = the default
    // list. Getter and setter are atomic with respect to each other.
    std::optional<std::vector<std::string>> applicationAttributes() const;
    void setApplicationAttributes(std::optional<std::vector<std::string>> attributes);

    // "AMDevice('<name>')".
    std::string description() const;
    // Identity of the reference, not of the device behind it.
    bool isDevice(am_device device) const { return device == _device; }
    // Called when the device is removed; from then on nothing reaches the platform.
    void forgetDevice() { _device = nullptr; }

    void clearLastError();
    // Keeps the text and writes it unchanged to the system log.
    void setLastError(const std::string& text);
    // 0: clears the last error and answers true; otherwise sets
    // "<function> failed: <status in hex>" and answers false.
    bool checkStatusFrom(am_status status, const char* function);

    bool deviceConnect();
    bool deviceDisconnect();
    // On failure makes one recovery round (stop, disconnect, connect, start again).
    bool startSession();
    // Clears the session flag whatever the status: the platform drops the
    // session even when the device answers the stop with an error.
    bool stopSession();

    // Starts the service inside the caller's connection and session; the
    // service's socket, or 0. Failures are logged, lasterror is left alone.
    int32_t _startService(const std::string& serviceName);

    // One device value (key null: the whole domain; domain null: the default
    // domain), of whatever type the device gives; null when there is none.
    // Closes the session whatever was open before, and the connection when
    // this call opened it.
    PlistRef deviceValueForKeyInDomain(const char* key, const char* domain);
    PlistRef deviceValueForKey(const char* key) { return deviceValueForKeyInDomain(key, nullptr); }
    PlistRef allDeviceValuesForDomain(const char* domain) { return deviceValueForKeyInDomain(nullptr, domain); }

    // Closes the session and the connection this object holds open.
    void applicationWillTerminate(const Notification& notification);

    // State checks: 1 yes, 0 no; needInputPassword answers -1 when the device
    // cannot be asked. Each ends with the object disconnected and without a
    // session, except findMyiPhoneIsOpen, which works on the platform directly.
    int8_t checkDeviceInvalid();
    int8_t checkDeviceFinishSetting();
    int8_t openDeviceAfc();
    int8_t needInputPassword();
    int8_t checkDeviceBackupEncry();
    int8_t findMyiPhoneIsOpen();
    int8_t checkDeviceTrust();

    // Service clients. Each factory connects, opens a session, makes the
    // client (whose initialiser starts its service inside the session), stops
    // the session and disconnects, also when the client could not be made.
    // Null when the connection or the session cannot be opened, when the
    // service is refused or when the client's own set-up fails, and at once,
    // without a platform call, once the device has been forgotten.
    //
    // The caller owns the client it is given: releasing it closes the
    // service's connection. A client does not hold this object; it works over
    // its own socket, which outlives this object's connection and session.
    // Include the client's header to use (and release) it.
    std::unique_ptr<AFCMediaDirectory> newAFCMediaDirectory();        // "com.apple.afc"
    std::unique_ptr<AFCCrashLogDirectory> newAFCCrashLogDirectory();  // "com.apple.crashreportcopymobile"
    std::unique_ptr<AFCRootDirectory> newAFCRootDirectory();          // "com.apple.afc2"
    // The data container of the application with that bundle identifier
    // ("com.apple.mobile.house_arrest"); null also when the device does not vend it.
    std::unique_ptr<AFCApplicationDirectory> newAFCApplicationDirectory(const std::string& bundleId);
    std::unique_ptr<AMNotificationProxy> newAMNotificationProxy();      // "com.apple.mobile.notification_proxy"
    std::unique_ptr<AMMobileRestartDevice> newAMMobileRestart();        // "com.apple.mobile.diagnostics_relay"
    std::unique_ptr<AMSpringboardServices> newAMSpringboardServices();  // "com.apple.springboardservices"
    // "com.apple.syslog_relay": every record goes to `message` on the main
    // run loop. The listener is not owned and must outlive the relay.
    std::unique_ptr<AMSyslogRelay> newAMSyslogRelayMessage(const void* listener, Selector message);
    std::unique_ptr<AMFileRelay> newAMFileRelay();    // "com.apple.mobile.file_relay"
    std::unique_ptr<AMMobileSync> newAMMobileSync();  // "com.apple.mobilesync"

    // Installed applications and the installation proxy. Each opens the
    // connection and a session around its request and closes both again;
    // with the reference cleared they answer null without reaching the platform.

    // A new {"ReturnAttributes": list}: applicationAttributes(), or when that
    // is null the 13 default attribute keys.
    PlistRef defaultReturnAttributes() const;
    // The user's applications (attribute "ApplicationType" "User"); null when
    // the device cannot be asked or the lookup fails ("AMDeviceLookupApplications
    // failed: <status>" in lasterror).
    std::optional<AMApplicationList> installedApplications();
    // The application with that bundle identifier, whatever its type; null
    // when the device holds none or cannot be asked.
    std::shared_ptr<AMApplication> installedApplicationWithId(const std::string& bundleId);
    // "com.apple.mobile.installation_proxy", reporting to the delegate (not
    // owned; may be null), made with the factories' frame above.
    std::unique_ptr<AMInstallationProxy> newAMInstallationProxyWithDelegate(InstallationProxyDelegate* delegate);

private:
    // The factories' frame around `init`, which makes the client from this
    // device while the connection and the session are open.
    template <class Client, class Init>
    std::unique_ptr<Client> newClient(Init init);

    friend class Quayside;  // fills in identity texts on an identity refresh

    explicit AMDevice(am_device device);
    int8_t probeService(const char* serviceName, std::initializer_list<am_status> accepted);
    std::optional<std::string> textValue(const char* key);
    // The device's application lookup with defaultReturnAttributes() inside a
    // connection and session of its own; null on any failure.
    PlistRef lookupApplications();

    std::optional<std::string> _lasterror;
    std::optional<std::string> _deviceName;
    std::optional<std::string> _udid;
    std::optional<std::string> _productVer;
    std::optional<std::vector<std::string>> _applAttributes;
    bool _connected = false;
    bool _insession = false;

    mutable std::mutex _applAttributesLock;
};
