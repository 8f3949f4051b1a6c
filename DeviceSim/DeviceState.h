// The inside of a simulated device, shared by the usbmuxd, lockdown and the services.
#pragma once

#include "DeviceSim/DeviceSim.h"
#include "DeviceSim/Wire.h"
#include "DeviceSim/services/Relays.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace devicesim {

struct ServiceContext;

constexpr uint16_t kLockdownPort = 62078;
constexpr size_t kEscrowBagBytes = 32;

struct PendingService {
    std::string name;
    bool ssl = false;
};

struct DeviceState {
    mutable std::mutex mu;
    mutable std::condition_variable changed;  // a request was logged

    std::string udid;
    Plist domains = Plist::dict();            // domain name ("" = null domain) -> dict
    std::vector<std::string> preSessionKeys;

    PairingState unpairedPolicy = PairingState::HostUnknown;
    Plist hostRecord;                         // the host usbmuxd's copy; null = none
    std::set<std::string> trustedHosts;       // HostIDs the device has paired with
    std::map<std::string, std::string> escrowBags;  // HostID -> bag handed out at pairing
    // Whether `bag` belongs to a host the device still trusts (mu held).
    bool escrowBagValid(const std::string& bag) const;

    bool locked = false;
    bool sessionSsl = false;
    bool serviceSslAll = false;
    std::map<std::string, bool> serviceSsl;
    std::map<std::string, std::string> refused;
    std::map<std::string, std::string> failedRequests;  // lockdown request -> error
    size_t refusedConnections = 0;  // lockdown connections still to refuse
    TlsVersion tlsLowest = TlsVersion::V1_0;
    TlsVersion tlsHighest = TlsVersion::V1_3;
    std::string lastTlsVersion;
    std::map<std::pair<std::string, std::string>, Fault> faults;  // (channel, request) -> fault
    std::chrono::milliseconds trickleInterval{1000};
    Plist apps = Plist::array();
    // Installation proxy: archived applications (bundle id -> the attributes it had when
    // archived; the archive itself is a zip in the media folder's "ApplicationArchives") and
    // commands a test made fail (command -> error name).
    Plist archives = Plist::dict();
    std::map<std::string, std::string> installationErrors;

    // The sync service's Contacts store and behaviour (services/MobileSync.cpp).
    struct SubRecordKey {
        int type;
        long contact;
        long item;
        bool operator<(const SubRecordKey& o) const {
            return std::tie(contact, type, item) < std::tie(o.contact, o.type, o.item);
        }
    };
    std::map<long, Plist> syncContacts;               // contact id -> record
    std::map<SubRecordKey, Plist> syncSubRecords;     // sub-records, grouped by contact
    long syncNextContactId = 1;
    size_t syncBatchSize = 100;
    SyncRecordOrder syncOrder = SyncRecordOrder::ContactsFirst;
    std::map<std::string, std::string> syncRefused;   // data class -> reason
    uint64_t syncMajor = 300;
    uint64_t syncMinor = 100;
    bool syncFaultSet = false;
    SyncFault syncFault;
    size_t syncSessions = 0;                          // sync connections since the fault was set

    std::map<uint16_t, PendingService> pendingPorts;
    uint16_t nextPort = 49152;
    std::set<std::shared_ptr<Connection>> connections;

    std::vector<ReceivedRequest> log;

    RelayState relays;  // its own lock, see Relays.h
    // Services a test serves itself (Device::serveServiceWith), before the built-in ones.
    std::map<std::string, std::function<void(ServiceContext&)>> customServices;

    // Cut every connection once `cutRemaining` more requests matching these have come in.
    std::string cutChannel, cutName;
    size_t cutRemaining = 0;

    // The device's file system on the host (made on first use by rootFolderLocked) and what
    // its AFC services answer beyond the files themselves.
    std::string fsRoot;
    bool afcDeviceInfoSet = false;
    std::vector<std::pair<std::string, std::string>> afcDeviceInfo;
    std::set<std::string> omittedFileInfoKeys;
    struct AfcFailure {
        size_t after;
        uint64_t status;
    };
    std::map<std::string, AfcFailure> afcFailures;  // AFC operation name -> injected failure
    std::string rootFolderLocked();

    Usbmuxd* mux = nullptr;
    uint32_t deviceId = 0;
    bool attachAtStart = true;

    // All of these lock `mu` themselves.
    // Logs a request; false when a cutConnectionsAfter trigger fired on it (the connections
    // are cut by then and the request must not be answered).
    bool record(const std::string& channel, const std::string& name, const Plist& message);
    Plist get(const std::string& domain, const std::string& key) const;
    PairingState pairingStateLocked() const;
    void addConnection(const std::shared_ptr<Connection>& c);
    void removeConnection(const std::shared_ptr<Connection>& c);
    // Offers a service port for one connection; returns the port.
    uint16_t offerService(const std::string& name, bool ssl);
    bool takeService(uint16_t port, PendingService* out);
    // The TLS handshake as the server, within the versions the device accepts.
    bool startTls(Connection& conn);
    // Whether this lockdown connection is to be refused (counts it off).
    bool takeRefusedConnection();
    // The fault injected for the request, if any.
    bool faultFor(const std::string& channel, const std::string& request, Fault* out) const;
    // Makes the connection answer as the fault says (Silent, Trickle or Unfinished); false for
    // a fault that the caller plays out itself.
    bool applyFault(Connection& conn, Fault fault) const;
};

// With DEVICESIM_TRACE set in the environment, every received request goes to stderr.
void traceRequest(const std::string& udid, const std::string& channel, const std::string& name,
                  const Plist& message);

}  // namespace devicesim
