// The simulated usbmuxd and the simulated devices behind it, as test infrastructure.
//
// A test process starts one Usbmuxd before anything subscribes to device events
// (libimobiledevice's subscription connects once and never retries) and keeps it for the
// process's life; devices are attached to it and detached from it while the test runs:
//
//     devicesim::Usbmuxd& mux = devicesim::Usbmuxd::shared();   // also sets USBMUXD_SOCKET_ADDRESS
//     auto dev = devicesim::Device::create();                    // a paired, unlocked iPhone
//     mux.attach(dev);
//     ... dev->lock(); dev->refuseService("com.apple.afc", "ServiceProhibited"); ...
//     EXPECT_TRUE(dev->waitForRequest("lockdown", "StartSession"));
//     mux.detach(dev);
//
// Every Device method is thread-safe and takes effect for the next request the device
// receives. The device answers as a real one does: lockdown errors are the device's own
// strings ("PasswordProtected", "InvalidHostID", ...), see DeviceSim/Lockdown.cpp.
#pragma once

#include "DeviceSim/Plist.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace devicesim {

class Usbmuxd;
struct DeviceState;
struct ServiceContext;  // DeviceSim/services/Service.h

// How the device and the host's usbmuxd stand with each other. A showing trust dialog is
// answered by setting HostUnknown ("Trust": the next Pair succeeds) or UserDenied.
enum class PairingState {
    Paired,        // the host has a pair record and the device trusts its HostID
    HostUnknown,   // no record anywhere; a Pair request is accepted (the user taps "Trust")
    TrustPending,  // no record; Pair answers "PairingDialogResponsePending" (dialog showing)
    UserDenied,    // no record; Pair answers "UserDeniedPairing" (the user tapped "Don't Trust")
    TrustRevoked,  // the host still has a record but the device no longer trusts its HostID
};
const char* pairingStateName(PairingState state);
bool pairingStateFromName(const std::string& name, PairingState* out);

// One message as the device (or the usbmuxd) received it.
struct ReceivedRequest {
    std::string channel;  // "usbmuxd", "lockdown", or the service name ("com.apple.afc", ...)
    std::string name;     // usbmuxd MessageType, lockdown Request, service Command, DL message
                          // name, mobilebackup2 MessageName, or AFC operation ("GetFileInfo")
    Plist message;        // the whole message; an AFC packet as {Operation, PacketNumber, HeaderPayload}
};

// TLS protocol versions, oldest first.
enum class TlsVersion { V1_0, V1_1, V1_2, V1_3 };
// "1.0" ... "1.3".
const char* tlsVersionName(TlsVersion version);
bool tlsVersionFromName(const std::string& name, TlsVersion* out);

// Misbehaviour a test can inject for one request (see Device::injectFault).
enum class Fault {
    Silent,           // answers nothing from this request on; the connection stays open
    Trickle,          // answers one byte at a time, one byte per trickle interval
    Unfinished,       // sends the reply's length and half of it, then nothing
    EndlessProgress,  // installation proxy: progress replies without end, never "Complete"
    StrayReply,       // lockdown GetValue: first an answer for another key, then the real one
};

// Waits until cond() holds, checking it every few milliseconds; false after `limit`.
bool waitUntil(const std::function<bool()>& cond,
               std::chrono::milliseconds limit = std::chrono::seconds(30));

// How the sync service ("com.apple.mobilesync") orders the records of a read before it cuts
// them into batches: every contact's own record first and then the sub-records (what a device
// does), each contact followed by its sub-records, or the sub-records first.
enum class SyncRecordOrder { ContactsFirst, Interleaved, SubRecordsFirst };

// A fault of the sync service, in place of the device's answer to one host message.
struct SyncFault {
    enum Kind {
        Cut,              // closes the connection
        ZeroLength,       // a frame announcing 0 bytes
        NegativeLength,   // a frame whose length has its top bit set
        OversizedLength,  // a frame announcing 256 MiB (more than any host takes)
        NotPlist,         // a frame whose body is no property list
        NotArray,         // a frame holding a binary dictionary instead of an array
        ShortBody,        // a frame announcing more bytes than it holds, then closes
        CancelSession,    // ["SDMessageCancelSession", class, reason], as a device gives up
        Disconnect,       // ["DLMessageDisconnect", ...], then closes
        Silent,           // stays connected and answers nothing more
        Slow,             // answers as usual from then on, one byte per trickle interval
    };
    Kind kind = Cut;
    // The host message it answers: the `occurrence`-th message named `afterMessage` ("" = any
    // message) that the host sends on one connection. Occurrence 0: at once on connection,
    // before the version exchange.
    std::string afterMessage;
    size_t occurrence = 1;
    // Only on the n-th sync connection opened after setSyncFault (1-based); 0 = on every one.
    size_t session = 0;
};

// The name of a fault kind as in SyncFault::Kind ("Cut", "ZeroLength", ... "Slow"); false for
// any other text.
bool syncFaultKindFromName(const std::string& name, SyncFault::Kind* out);

class Device {
public:
    // A plausible paired, unlocked iPhone with default values; `udid` empty = a fresh one.
    static std::shared_ptr<Device> create(const std::string& udid = std::string());
    // From one device dictionary of a scenario (see DeviceSim/scenarios/demo.plist); null and
    // an explanation in *error when the dictionary is not usable.
    static std::shared_ptr<Device> fromScenario(const Plist& deviceDict, std::string* error = nullptr);

    ~Device();
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    std::string udid() const;
    uint32_t deviceId() const;   // usbmuxd's DeviceID of the current attachment, 0 if none
    bool attached() const;
    // The scenario's "Attached" flag (true by default): whether devicesim attaches it at start.
    bool attachAtStart() const;

    // lockdown values. Domain "" is the null (default) domain.
    void setValue(const std::string& domain, const std::string& key, Plist value);
    void setValue(const std::string& domain, const std::string& key, const std::string& text);
    void setValue(const std::string& domain, const std::string& key, const char* text);
    void setValue(const std::string& domain, const std::string& key, bool flag);
    void setValue(const std::string& domain, const std::string& key, int64_t number);
    void setDomain(const std::string& domain, Plist dict);  // replaces the whole domain
    void removeValue(const std::string& domain, const std::string& key);
    void removeDomain(const std::string& domain);
    Plist value(const std::string& domain, const std::string& key) const;  // null when missing
    Plist domain(const std::string& domain) const;                          // null when missing
    // Keys of the null domain that GetValue answers before a session (others: GetProhibited).
    void setPreSessionKeys(std::vector<std::string> keys);

    // Pairing and trust.
    void setPairingState(PairingState state);
    PairingState pairingState() const;
    // The record the host's usbmuxd keeps for this device (ReadPairRecord); null when none.
    Plist hostPairRecord() const;
    std::vector<std::string> trustedHostIds() const;

    // Passcode lock: while locked, Pair and StartService answer "PasswordProtected".
    void lock();
    void unlock();
    bool locked() const;

    // TLS, as a real device does it; off by default so that plain traffic is easy to follow.
    void setSessionSsl(bool on);                          // StartService/StartSession answers
    void setServiceSsl(bool on);                          // every service
    void setServiceSsl(const std::string& service, bool on);

    // The TLS versions the device accepts, for its session and its services (all by
    // default): a current device may accept only 1.2 and later, one before iOS 10 only 1.0.
    void acceptTlsVersions(TlsVersion lowest, TlsVersion highest);
    // The protocol of the device's last completed TLS handshake ("TLSv1.3"), "" before any.
    std::string lastTlsVersion() const;

    // Faults: from request `request` on `channel` ("lockdown" with a lockdown Request, or a
    // service name with its Command) the device answers with `fault`, every time it gets that
    // request, until cleared. For a service, request "" is the connection itself: Silent then
    // means the device never begins its TLS handshake (or its first answer); likewise lockdown
    // request "SessionTLS" for the handshake after a StartSession that turned TLS on.
    void injectFault(const std::string& channel, const std::string& request, Fault fault);
    void clearFault(const std::string& channel, const std::string& request);
    // The pause between the bytes of a trickled answer (default 1 s).
    void setTrickleInterval(std::chrono::milliseconds interval);

    // Service start: make `service` refuse with lockdown error `error` ("ServiceProhibited",
    // "PasswordProtected", "InvalidService", "EscrowLocked", any other text); allow it again.
    void refuseService(const std::string& service, const std::string& error);
    void allowService(const std::string& service);
    // Lockdown connections: the device's next `count` connections to the lockdown port are
    // refused by usbmuxd (Result 3, "connection refused"), as for a device whose lockdownd is
    // not listening yet; 0 accepts every connection again. Connections to services are not
    // counted.
    void refuseConnections(size_t count);
    size_t refusedConnectionsLeft() const;
    // Any lockdown request ("ValidatePair", "StartSession", ...): answer it with lockdown error
    // `error` instead of handling it, as a device does when it turns a request down; handle it
    // again.
    void failRequest(const std::string& request, const std::string& error);
    void allowRequest(const std::string& request);

    // Installed applications (installation proxy, house arrest, home screen): an array of app
    // dictionaries, each with at least CFBundleIdentifier; the installation proxy's Install,
    // Upgrade, Uninstall, Archive and Restore change it.
    void setApplications(Plist apps);
    Plist applications() const;
    // Archived applications (installation proxy LookupArchives): bundle identifier -> the
    // attributes the application had when it was archived.
    Plist archivedApplications() const;
    // Installation proxy command `command` ("Archive", "Install", ...) is answered with the
    // error reply {Error: error, ErrorDescription, ErrorDetail} at once, as a device answers a
    // command it does not offer; until allowInstallationCommand.
    void failInstallationCommand(const std::string& command, const std::string& error);
    void allowInstallationCommand(const std::string& command);

    // com.apple.syslog_relay. Bytes go to every connected relay client exactly as given;
    // syslog() sends one record as a device formats it ("Mmm dd HH:MM:SS <name>
    // <process>[<pid>] <<level>>: <text>", then a line feed and a NUL), with the bytes outside
    // printable ASCII escaped as the device does. The number of clients connected now.
    void feedSyslog(const std::string& bytes);
    void syslog(const std::string& process, int pid, const std::string& level, const std::string& text);
    size_t syslogClients() const;

    // com.apple.mobile.notification_proxy: a notification fired on the device, relayed to
    // every client that observes the name; the number of clients it went to.
    size_t raiseNotification(const std::string& name);
    // The names observed by the clients connected now (with repeats, one per client).
    std::vector<std::string> observedNotifications() const;

    // com.apple.mobile.file_relay: the files of a source (path inside the archive ->
    // contents); a source that was never set answers "InvalidSource". With an error set,
    // every request answers {Error: error} ("" clears it).
    void setFileRelaySource(const std::string& source, std::map<std::string, std::string> files);
    void setFileRelayError(const std::string& error);

    // com.apple.springboardservices: the icon state (an array of pages, the dock first) and
    // an application's PNG icon. The defaults are a dock and one page of the installed
    // applications, each with a small PNG.
    void setIconState(Plist pages);
    void setIcon(const std::string& bundleId, const std::string& png);

    // The Contacts store of the sync service, as the device sends it: record id -> record
    // dictionary. "<n>" is a contact (entity com.apple.contacts.Contact), "<type>/<n>/<item>"
    // one of its sub-records (type 3 phone, 4 e-mail, 5 street address, 12 date, 13 IM,
    // 22 URL, 23 related name) with its entity name and contact: ["<n>"]. Keys of another
    // shape are dropped.
    void setContactRecords(const Plist& records);
    Plist contactRecords() const;
    // The scenario's list form (see Scenario.cpp): contacts get ids 1, 2, ... in list order,
    // their sub-records items 0, 1, ... per type. False (store unchanged) when unusable.
    bool setContacts(const Plist& list, std::string* error = nullptr);
    size_t contactCount() const;     // contacts' own records
    // Records per batch of a read (at least 1; 100 by default) and their order.
    void setSyncBatchSize(size_t records);
    void setSyncRecordOrder(SyncRecordOrder order);
    // Refuses a data class with SDMessageRefuseToSyncDataClassWithComputer and the reason, as a
    // device whose contacts live in iCloud refuses com.apple.Contacts; allow it again.
    void refuseSyncDataClass(const std::string& dataClass, const std::string& reason);
    void allowSyncDataClass(const std::string& dataClass);
    // The DeviceLink version the sync service announces (300, 100 by default: iOS 6 to 13,
    // what the installed libimobiledevice accepts; 400 is iOS 14 and later).
    void setSyncVersion(uint64_t major, uint64_t minor);
    void setSyncFault(const SyncFault& fault);
    void clearSyncFault();

    // The files the device's file services see, as folders on the host: made on first use,
    // removed with the device. "com.apple.afc2" sees the device's whole file system (the root
    // folder); the media folder ("com.apple.afc"), the crash-log folder
    // ("com.apple.crashreportcopymobile") and each application's data container (house
    // arrest) are folders inside it, where a device keeps them. No path a host sends can
    // leave the folder of the service it talks to.
    std::string rootFolder() const;
    // The folder of one of the three AFC services; "" for any other name.
    std::string afcFolder(const std::string& service) const;
    // The data container (with Documents, Library and tmp) of an installed application with a
    // "Container"; "" when there is none.
    std::string containerFolder(const std::string& bundleId) const;
    // Writes a file (parent folders made) at a path inside a service's folder; false when the
    // service has no folder or the path would leave it.
    bool putFile(const std::string& service, const std::string& path, const std::string& contents);

    // AFC device information: the pairs GetDeviceInfo answers, in order. By default "Model"
    // (the ProductType), "FSTotalBytes", "FSFreeBytes" and "FSBlockSize" of the host's disk.
    void setAfcDeviceInfo(std::vector<std::pair<std::string, std::string>> pairs);
    // AFC requests named `operation` ("FileRefWrite", "GetFileInfo", ...) are answered with the
    // device status `status` (18 no space left, 20 input/output error, ...) once `after` more of
    // them have been served normally; until allowAfcOperation.
    void failAfcOperation(const std::string& operation, uint64_t status, size_t after = 0);
    void allowAfcOperation(const std::string& operation);
    // File-information keys left out of every GetFileInfo answer (as some iOS versions do
    // with "st_birthtime"); empty by default.
    void omitFileInfoKeys(std::vector<std::string> keys);

    // A peer of a test's own for a service name (known to the device or not): StartService
    // offers it and the handler speaks on its connections, instead of the device's own.
    void serveServiceWith(const std::string& service, std::function<void(ServiceContext&)> handler);

    // Closes every open connection to the device (lockdown and services) and every service
    // port started but not yet connected, as an unplugged cable would; stays attached.
    void cutConnections();
    // The same, once the device has received `count` more requests named `name` on `channel`
    // (the last of them is not answered): a cable pulled in the middle of an exchange.
    void cutConnectionsAfter(const std::string& channel, const std::string& name, size_t count);
    size_t openConnections() const;

    // What the device received, oldest first.
    std::vector<ReceivedRequest> requests() const;
    std::vector<ReceivedRequest> requests(const std::string& channel, const std::string& name = std::string()) const;
    size_t countRequests(const std::string& channel, const std::string& name = std::string()) const;
    bool waitForRequest(const std::string& channel, const std::string& name,
                        std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
    void clearRequests();

    // Internal state, shared with the usbmuxd and the protocol handlers.
    DeviceState& state() { return *state_; }

private:
    Device();
    std::unique_ptr<DeviceState> state_;
};

class Usbmuxd {
public:
    // Listens on a fresh socket in a new temporary folder; null (and *error) on failure.
    static std::unique_ptr<Usbmuxd> start(std::string* error = nullptr);
    // The process's own instance: started on first use, with USBMUXD_SOCKET_ADDRESS set to it;
    // lives until the process ends. Aborts the process if it cannot start.
    static Usbmuxd& shared();

    ~Usbmuxd();  // detaches every device, closes every connection, removes the socket
    Usbmuxd(const Usbmuxd&) = delete;
    Usbmuxd& operator=(const Usbmuxd&) = delete;

    std::string socketPath() const;
    std::string address() const;   // "UNIX:/tmp/.../usbmuxd", the value for USBMUXD_SOCKET_ADDRESS
    void setenv() const;           // sets USBMUXD_SOCKET_ADDRESS for this process
    std::string systemBuid() const;

    // Attaching sends "Attached" to every listener; returns the new DeviceID (a new one for
    // every attachment, as usbmuxd does). A device is attached to at most one usbmuxd.
    uint32_t attach(const std::shared_ptr<Device>& device);
    // Sends "Detached" and closes every connection to the device.
    void detach(const std::shared_ptr<Device>& device);
    void detach(const std::string& udid);
    void detachAll();
    std::vector<std::shared_ptr<Device>> devices() const;   // attached ones
    std::shared_ptr<Device> device(const std::string& udid) const;

    // Clients subscribed with "Listen" right now.
    size_t listenerCount() const;
    bool waitForListeners(size_t count, std::chrono::milliseconds limit = std::chrono::seconds(30)) const;

    // Every usbmuxd request received, oldest first (also logged on the device it names).
    std::vector<ReceivedRequest> requests() const;

    struct Impl;
    // Sends "Paired" to the listeners (after a SavePairRecord, as usbmuxd does).
    void notifyPaired(uint32_t deviceId);

private:
    Usbmuxd();
    std::unique_ptr<Impl> impl_;
};

// A scenario file: a property list that is either one device dictionary or
// {Devices: [device dictionaries]}. Null entries are never returned; on failure the vector is
// empty and *error says why.
std::vector<std::shared_ptr<Device>> loadScenario(const std::string& path, std::string* error = nullptr);
std::vector<std::shared_ptr<Device>> loadScenario(const Plist& scenario, std::string* error = nullptr);

}  // namespace devicesim
