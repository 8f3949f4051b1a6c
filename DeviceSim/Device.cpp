/*
 * Builds a simulated device and keeps its lockdown values, trust, faults, offered ports and
 * request log in one DeviceState guarded by a mutex. The Device methods are the test's side and
 * change or read that state under the lock. The DeviceState methods serve the protocol side:
 * record() logs a message, wakes waiting tests and may cut the connections, while offerService()
 * and takeService() pass a service through a temporary port. The mutex is not recursive, so
 * helpers such as putValue(), makePaired() and pairingStateLocked() leave locking to their
 * callers, and connections are cut and TLS handshakes run only after it is released.
 */
#include "DeviceSim/DeviceSim.h"
#include "DeviceSim/DeviceState.h"
#include "DeviceSim/FileSystem.h"
#include "DeviceSim/Tls.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace devicesim {

namespace {

// Indexed by the numeric value of PairingState, so the order must match the enum; a new state also
// needs the loop bound in pairingStateFromName() raised.
const char* const kPairingNames[] = {"Paired", "HostUnknown", "TrustPending", "UserDenied", "TrustRevoked"};
// Parallel to kTlsProtocols: both are indexed by TlsVersion, oldest first, so an entry added to
// one belongs at the same place in the other.
const char* const kTlsVersionNames[] = {"1.0", "1.1", "1.2", "1.3"};
const int kTlsProtocols[] = {TLS1_VERSION, TLS1_1_VERSION, TLS1_2_VERSION, TLS1_3_VERSION};

// What a device answers before a session: its identity and what pairing needs.
const char* const kDefaultPreSessionKeys[] = {
    "BuildVersion", "CPUArchitecture", "DeviceClass", "DeviceColor", "DeviceName",
    "DevicePublicKey", "HardwareModel", "ProductName", "ProductType", "ProductVersion",
    "ProtocolVersion", "UniqueChipID", "UniqueDeviceID", "WiFiAddress",
};

std::string newUdid() {
    std::string r = randomBytes(8);
    char buf[32];
    // The bytes are read as unsigned because a plain char may be signed: 0xF0 would then be
    // widened to a negative int and print as FFFFFFF0 instead of F0.
    const unsigned char* u = reinterpret_cast<const unsigned char*>(r.data());
    // The fixed prefix with its hyphen is 9 characters and the 8 random bytes give 16 hex digits,
    // so 25 characters and the NUL fit in the 32-byte buffer.
    snprintf(buf, sizeof buf, "00008110-%02X%02X%02X%02X%02X%02X%02X%02X", u[0], u[1], u[2], u[3], u[4],
             u[5], u[6], u[7]);
    return buf;
}

Plist app(const char* id, const char* name, const char* type, const char* version) {
    Plist a = Plist::dict();
    a.set("CFBundleIdentifier", Plist::string(id));
    a.set("CFBundleDisplayName", Plist::string(name));
    a.set("CFBundleName", Plist::string(name));
    a.set("CFBundleExecutable", Plist::string(name));
    a.set("CFBundleVersion", Plist::string(version));
    a.set("CFBundleShortVersionString", Plist::string(version));
    a.set("ApplicationType", Plist::string(type));
    std::string uuid = newUuid();
    // Only applications that are not "System" get a "Container", and containerFolder() depends on
    // that: for the built-in system applications it returns an empty string.
    if (std::string(type) == "System") {
        a.set("Path", Plist::string(std::string("/Applications/") + name + ".app"));
    } else {
        a.set("Path", Plist::string("/private/var/containers/Bundle/Application/" + uuid + "/" + name + ".app"));
        a.set("Container", Plist::string("/private/var/mobile/Containers/Data/Application/" + newUuid()));
    }
    a.set("UIFileSharingEnabled", Plist::boolean(false));
    return a;
}

// Needs s.udid to be set already, since it is copied into UniqueDeviceID. Domains, pre-session
// keys and applications are replaced as a whole, not merged with what was there.
void fillDefaults(DeviceState& s) {
    Plist v = Plist::dict();
    v.set("ActivationState", Plist::string("Activated"));
    v.set("BluetoothAddress", Plist::string("a4:c3:f0:5e:21:07"));
    v.set("BuildVersion", Plist::string("20E252"));
    v.set("CPUArchitecture", Plist::string("arm64e"));
    v.set("DeviceClass", Plist::string("iPhone"));
    v.set("DeviceColor", Plist::string("1"));
    v.set("DeviceName", Plist::string("iPhone"));
    v.set("DevicePublicKey", Plist::data(devicePublicKeyPem()));
    v.set("HardwareModel", Plist::string("D27AP"));
    v.set("HostAttached", Plist::boolean(true));
    v.set("PasswordProtected", Plist::boolean(false));
    v.set("ProductName", Plist::string("iPhone OS"));
    v.set("ProductType", Plist::string("iPhone14,5"));
    v.set("ProductVersion", Plist::string("16.4.1"));
    v.set("ProtocolVersion", Plist::string("2"));
    v.set("SerialNumber", Plist::string("F17ZK0QXN72J"));
    v.set("TimeZone", Plist::string("Europe/Berlin"));
    v.set("UniqueChipID", Plist::uinteger(0x1A2B3C4D5E6F7ULL));
    v.set("UniqueDeviceID", Plist::string(s.udid));
    v.set("WiFiAddress", Plist::string("a4:c3:f0:5e:21:06"));

    Plist backup = Plist::dict();
    backup.set("WillEncrypt", Plist::boolean(false));
    backup.set("CloudBackupEnabled", Plist::boolean(false));
    Plist fmip = Plist::dict();
    fmip.set("IsAssociated", Plist::boolean(false));
    Plist contacts = Plist::dict();
    contacts.set("Sources", Plist::array());
    Plist dataSync = Plist::dict();
    dataSync.set("Contacts", contacts);
    Plist battery = Plist::dict();
    battery.set("BatteryCurrentCapacity", Plist::uinteger(87));
    battery.set("BatteryIsCharging", Plist::boolean(false));

    s.domains = Plist::dict();
    // The null domain is stored under the empty string, the same key that get() and putValue()
    // look up when a caller passes "" as the domain.
    s.domains.set("", v);
    s.domains.set("com.apple.mobile.backup", backup);
    s.domains.set("com.apple.fmip", fmip);
    s.domains.set("com.apple.mobile.data_sync", dataSync);
    s.domains.set("com.apple.mobile.battery", battery);

    s.preSessionKeys.assign(std::begin(kDefaultPreSessionKeys), std::end(kDefaultPreSessionKeys));

    s.apps = Plist::array();
    s.apps.append(app("com.apple.mobilesafari", "MobileSafari", "System", "8615.1.26.10.23"));
    s.apps.append(app("com.apple.MobileAddressBook", "Contacts", "System", "1.0"));
    s.apps.append(app("com.example.notebook", "Notebook", "User", "2.3.1"));
}

// Writes `value` at domain/key inside the domains dictionary, creating the domain.
void putValue(DeviceState& s, const std::string& domain, const std::string& key, Plist value) {
    plist_t d = plist_dict_get_item(s.domains.get(), domain.c_str());
    // An entry that is missing or is no dictionary is replaced by an empty dictionary, then
    // fetched again, because the node now belongs to the domains tree.
    if (!d || plist_get_node_type(d) != PLIST_DICT) {
        plist_dict_set_item(s.domains.get(), domain.c_str(), plist_new_dict());
        d = plist_dict_get_item(s.domains.get(), domain.c_str());
    }
    // plist_dict_set_item takes ownership of the node, so release() gives it up; otherwise both
    // the tree and `value` would free it.
    plist_dict_set_item(d, key.c_str(), value.release());
}

// Gives the host a pair record if it has none and makes the device trust its HostID. An existing
// record is kept, so going from TrustRevoked back to Paired restores the same HostID rather than
// creating a new host.
void makePaired(DeviceState& s) {
    if (!s.hostRecord) {
        // An attached device takes the system BUID of its usbmuxd, so the record agrees with the
        // host it is attached to; without one, a random UUID stands in.
        std::string buid = s.mux ? s.mux->systemBuid() : newUuid();
        s.hostRecord = makeHostPairRecord(newUuid(), buid, plistString(
            plist_dict_get_item(plist_dict_get_item(s.domains.get(), ""), "WiFiAddress")));
        // The bag the device would have handed out when this host paired.
        std::string bag = randomBytes(kEscrowBagBytes);
        // The same bag goes into the host's record and into the device's own table under the
        // HostID, so that escrowBagValid() can recognise it when a host sends it back.
        s.hostRecord.set("EscrowBag", Plist::data(bag));
        s.escrowBags[s.hostRecord.stringAt("HostID")] = bag;
    }
    // Outside the condition on purpose: a record whose trust was revoked must become trusted again
    // here.
    s.trustedHosts.insert(s.hostRecord.stringAt("HostID"));
}

}  // namespace

const char* pairingStateName(PairingState state) { return kPairingNames[static_cast<int>(state)]; }

// The match is exact and case-sensitive. *out is written only on success, so a caller's default
// survives an unknown name.
bool pairingStateFromName(const std::string& name, PairingState* out) {
    for (int i = 0; i < 5; ++i) {
        if (name == kPairingNames[i]) { *out = static_cast<PairingState>(i); return true; }
    }
    return false;
}

const char* tlsVersionName(TlsVersion version) { return kTlsVersionNames[static_cast<int>(version)]; }

// The index of the matching text is the enum value: "1.2" is found at index 2, which is V1_2. On
// false, *out is left as it was.
bool tlsVersionFromName(const std::string& name, TlsVersion* out) {
    for (int i = 0; i < 4; ++i) {
        if (name == kTlsVersionNames[i]) { *out = static_cast<TlsVersion>(i); return true; }
    }
    return false;
}

// The condition is tested before the clock, so it runs at least once even with a zero limit, and a
// condition that came true during the last sleep still counts. The steady clock keeps changes of
// the system time from stretching or shortening the wait.
bool waitUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (cond()) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// ---- DeviceState ----

void traceRequest(const std::string& udid, const std::string& channel, const std::string& name,
                  const Plist& message) {
    // Read once, at the first request of the process; changing the variable later has no effect.
    static const bool on = getenv("DEVICESIM_TRACE") != nullptr;
    if (!on) return;
    // Pair records hold the host's private keys: their bytes stay out of the trace.
    Plist shown = message;
    if (shown.hasKey("PairRecordData")) shown.set("PairRecordData", Plist::string("(not shown)"));
    fprintf(stderr, "devicesim %s %s %s\n%s\n", udid.c_str(), channel.c_str(), name.c_str(),
            shown.toXml().c_str());
}

// Logs one received message and advances the countdown set by cutConnectionsAfter(). False means
// that this message completed the countdown and the connections were cut, so it is not to be
// answered.
bool DeviceState::record(const std::string& channel, const std::string& name, const Plist& message) {
    std::set<std::shared_ptr<Connection>> doomed;
    {
        std::lock_guard<std::mutex> g(mu);
        traceRequest(udid, channel, name, message);
        log.push_back(ReceivedRequest{channel, name, message});
        // Wakes the threads in waitForRequest(), which search the log again once this lock is
        // released.
        changed.notify_all();
        // Zero means that no cut is armed and is tested first, so the counter cannot drop below
        // it. With a count of 2, the first matching message lowers it to 1 and returns true; the
        // second lowers it to 0 and goes on to the cut. Messages that do not match leave the
        // counter alone.
        if (cutRemaining == 0 || channel != cutChannel || name != cutName || --cutRemaining > 0) return true;
        // Copying the shared pointers keeps the connections alive for the loop below, which runs
        // without the lock. removeConnection() takes the same mutex, so cutting with it held could
        // deadlock if a cut led there.
        doomed = connections;
        pendingPorts.clear();
    }
    for (auto& c : doomed) c->cut();
    return false;
}

// Creates the device's folder tree on first use and returns the same path afterwards. The caller
// holds mu. If no temporary folder can be made, the result is empty and fsRoot stays empty, so the
// next call tries again.
std::string DeviceState::rootFolderLocked() {
    if (!fsRoot.empty()) return fsRoot;
    const char* tmp = getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/devicesim-fs.XXXXXX";
    // mkdtemp replaces the XXXXXX in place, so it needs the string's own writable buffer; fsRoot
    // is set only once the folder exists.
    if (!mkdtemp(&tmpl[0])) return std::string();
    fsRoot = tmpl;
    for (const char* folder : {kMediaFolder, kCrashLogFolder})
        makeFolders(fsRoot + folder);
    return fsRoot;
}

Plist DeviceState::get(const std::string& domain, const std::string& key) const {
    std::lock_guard<std::mutex> g(mu);
    plist_t d = plist_dict_get_item(domains.get(), domain.c_str());
    if (!d) return Plist();
    // An empty key asks for the whole domain. What is returned is a copy made under the lock, so
    // the caller can use it while other threads change the tree.
    if (key.empty()) return Plist(plist_copy(d));
    plist_t v = plist_get_node_type(d) == PLIST_DICT ? plist_dict_get_item(d, key.c_str()) : nullptr;
    return v ? Plist(plist_copy(v)) : Plist();
}

// A bag counts only while its host is still trusted: revoking trust leaves the bag in the table,
// but it stops being accepted. Takes no lock itself, so the caller must hold mu.
bool DeviceState::escrowBagValid(const std::string& bag) const {
    if (bag.empty()) return false;
    for (const auto& [host, b] : escrowBags)
        if (b == bag && trustedHosts.count(host)) return true;
    return false;
}

// The state is derived, not stored: with a host record, trust in its HostID decides between Paired
// and TrustRevoked; without one, unpairedPolicy decides.
PairingState DeviceState::pairingStateLocked() const {
    if (hostRecord) {
        return trustedHosts.count(hostRecord.stringAt("HostID")) ? PairingState::Paired
                                                                 : PairingState::TrustRevoked;
    }
    // Paired and TrustRevoked both imply a host record, so as a policy without one they are
    // reported as HostUnknown. A policy of UserDenied, for example, is returned unchanged.
    return unpairedPolicy == PairingState::Paired || unpairedPolicy == PairingState::TrustRevoked
               ? PairingState::HostUnknown
               : unpairedPolicy;
}

void DeviceState::addConnection(const std::shared_ptr<Connection>& c) {
    std::lock_guard<std::mutex> g(mu);
    connections.insert(c);
}

void DeviceState::removeConnection(const std::shared_ptr<Connection>& c) {
    std::lock_guard<std::mutex> g(mu);
    connections.erase(c);
}

// Reserves a port for a service that was started but not yet connected to; takeService() redeems
// it.
uint16_t DeviceState::offerService(const std::string& name, bool ssl) {
    std::lock_guard<std::mutex> g(mu);
    uint16_t port;
    // Ports still waiting for their connection are skipped, so two started services never share
    // one. After 65000 the counter returns to 49152: if nextPort is 65000 and free, 65000 is
    // handed out and the next search begins at 49152.
    do {
        port = nextPort;
        nextPort = nextPort >= 65000 ? 49152 : static_cast<uint16_t>(nextPort + 1);
    } while (pendingPorts.count(port));
    pendingPorts[port] = PendingService{name, ssl};
    return port;
}

// A port is good for one connection: the entry is erased as it is taken, so a second attempt on
// the same port returns false until offerService() hands it out again.
bool DeviceState::takeService(uint16_t port, PendingService* out) {
    std::lock_guard<std::mutex> g(mu);
    auto it = pendingPorts.find(port);
    if (it == pendingPorts.end()) return false;
    *out = it->second;
    pendingPorts.erase(it);
    return true;
}

// The version range is copied under the lock and the handshake runs without it, so a slow or
// silent host does not block the other methods. A range set meanwhile applies from the next
// handshake.
bool DeviceState::startTls(Connection& conn) {
    int lowest, highest;
    {
        std::lock_guard<std::mutex> g(mu);
        lowest = kTlsProtocols[static_cast<int>(tlsLowest)];
        highest = kTlsProtocols[static_cast<int>(tlsHighest)];
    }
    if (!conn.startTlsServer(deviceTlsContext(), lowest, highest)) return false;
    std::lock_guard<std::mutex> g(mu);
    // Reached only after a completed handshake, so a failed one leaves the previous version in
    // place.
    lastTlsVersion = conn.tlsVersion();
    return true;
}

// Uses up one refusal per call: after refuseConnections(2), two calls return true and the third
// returns false.
bool DeviceState::takeRefusedConnection() {
    std::lock_guard<std::mutex> g(mu);
    if (refusedConnections == 0) return false;
    --refusedConnections;
    return true;
}

// Looks a fault up without consuming it, so it applies to every matching request until
// clearFault(). The match is exact: an empty request name is an entry of its own, not a wildcard.
bool DeviceState::faultFor(const std::string& channel, const std::string& request, Fault* out) const {
    std::lock_guard<std::mutex> g(mu);
    auto it = faults.find({channel, request});
    if (it == faults.end()) return false;
    *out = it->second;
    return true;
}

// Handles the faults that only change how replies are sent, by switching the reply mode of the
// connection. For the others, EndlessProgress and StrayReply, it returns false and leaves the
// connection alone, since they concern the content of an answer.
bool DeviceState::applyFault(Connection& conn, Fault fault) const {
    std::chrono::milliseconds interval;
    {
        std::lock_guard<std::mutex> g(mu);
        interval = trickleInterval;
    }
    switch (fault) {
    case Fault::Silent: conn.setReplies(Connection::Replies::None); return true;
    case Fault::Trickle: conn.setReplies(Connection::Replies::Trickled, interval); return true;
    case Fault::Unfinished: conn.setReplies(Connection::Replies::Half); return true;
    default: return false;
    }
}

// ---- Device ----

Device::Device() : state_(new DeviceState) {}

Device::~Device() {
    // The folder is made on demand, so an empty path means there is nothing to delete.
    if (!state_->fsRoot.empty()) removeTree(state_->fsRoot);
}

std::shared_ptr<Device> Device::create(const std::string& udid) {
    // The constructor is private, which rules out std::make_shared here.
    std::shared_ptr<Device> d(new Device);
    DeviceState& s = *d->state_;
    // The order matters: fillDefaults() copies the udid into the values, and makePaired() reads
    // WiFiAddress from them. No lock is needed, as no other thread can reach the device yet.
    s.udid = udid.empty() ? newUdid() : udid;
    fillDefaults(s);
    makePaired(s);
    return d;
}

std::string Device::udid() const { std::lock_guard<std::mutex> g(state_->mu); return state_->udid; }
uint32_t Device::deviceId() const { std::lock_guard<std::mutex> g(state_->mu); return state_->deviceId; }
bool Device::attached() const { std::lock_guard<std::mutex> g(state_->mu); return state_->mux != nullptr; }
bool Device::attachAtStart() const { std::lock_guard<std::mutex> g(state_->mu); return state_->attachAtStart; }

void Device::setValue(const std::string& domain, const std::string& key, Plist value) {
    // A null value is ignored and does not delete the key; removeValue() does that.
    if (!value) return;
    std::lock_guard<std::mutex> g(state_->mu);
    // The udid is held twice, as a field and as a lockdown value, and both change together here.
    // It must be read before the value is moved away below.
    if (domain.empty() && key == "UniqueDeviceID") state_->udid = value.asString();
    putValue(*state_, domain, key, std::move(value));
}
void Device::setValue(const std::string& domain, const std::string& key, const std::string& text) {
    setValue(domain, key, Plist::string(text));
}
// Needed for string literals: a pointer converts to bool ahead of std::string, so without this
// overload setValue("", "DeviceName", "Phone") would store true.
void Device::setValue(const std::string& domain, const std::string& key, const char* text) {
    setValue(domain, key, Plist::string(text));
}
void Device::setValue(const std::string& domain, const std::string& key, bool flag) {
    setValue(domain, key, Plist::boolean(flag));
}
void Device::setValue(const std::string& domain, const std::string& key, int64_t number) {
    setValue(domain, key, Plist::integer(number));
}

void Device::setDomain(const std::string& domain, Plist dict) {
    // Refusing everything but a dictionary keeps the other methods able to look keys up in each
    // domain.
    if (dict.type() != PLIST_DICT) return;
    std::lock_guard<std::mutex> g(state_->mu);
    state_->domains.set(domain, std::move(dict));
}

void Device::removeValue(const std::string& domain, const std::string& key) {
    std::lock_guard<std::mutex> g(state_->mu);
    plist_t d = plist_dict_get_item(state_->domains.get(), domain.c_str());
    if (d && plist_get_node_type(d) == PLIST_DICT && plist_dict_get_item(d, key.c_str()))
        plist_dict_remove_item(d, key.c_str());
}

void Device::removeDomain(const std::string& domain) {
    std::lock_guard<std::mutex> g(state_->mu);
    if (plist_dict_get_item(state_->domains.get(), domain.c_str()))
        plist_dict_remove_item(state_->domains.get(), domain.c_str());
}

Plist Device::value(const std::string& domain, const std::string& key) const {
    // get() takes an empty key as a request for the whole domain, so it is caught here; domain()
    // uses that meaning on purpose.
    if (key.empty()) return Plist();
    return state_->get(domain, key);
}

Plist Device::domain(const std::string& domain) const { return state_->get(domain, std::string()); }

void Device::setPreSessionKeys(std::vector<std::string> keys) {
    std::lock_guard<std::mutex> g(state_->mu);
    state_->preSessionKeys = std::move(keys);
}

void Device::setPairingState(PairingState state) {
    std::lock_guard<std::mutex> g(state_->mu);
    DeviceState& s = *state_;
    switch (state) {
    case PairingState::Paired:
        makePaired(s);
        break;
    case PairingState::TrustRevoked:
        makePaired(s);
        // Must follow makePaired(), which adds the HostID to the trusted set. The record stays
        // with the host while trust in every host is dropped, which pairingStateLocked() reports
        // as TrustRevoked.
        s.trustedHosts.clear();
        break;
    default:
        // Dropping the record means that a later change to Paired creates a new HostID and a new
        // escrow bag.
        s.hostRecord = Plist();
        s.trustedHosts.clear();
        s.unpairedPolicy = state;
        break;
    }
}

PairingState Device::pairingState() const {
    std::lock_guard<std::mutex> g(state_->mu);
    return state_->pairingStateLocked();
}

Plist Device::hostPairRecord() const {
    std::lock_guard<std::mutex> g(state_->mu);
    return state_->hostRecord;
}

std::vector<std::string> Device::trustedHostIds() const {
    std::lock_guard<std::mutex> g(state_->mu);
    return std::vector<std::string>(state_->trustedHosts.begin(), state_->trustedHosts.end());
}

void Device::lock() {
    std::lock_guard<std::mutex> g(state_->mu);
    state_->locked = true;
    // A device can only lock with a passcode set.
    putValue(*state_, "", "PasswordProtected", Plist::boolean(true));
}

void Device::unlock() {
    std::lock_guard<std::mutex> g(state_->mu);
    // PasswordProtected stays true, since unlocking a device does not remove its passcode.
    state_->locked = false;
}

bool Device::locked() const { std::lock_guard<std::mutex> g(state_->mu); return state_->locked; }

void Device::setSessionSsl(bool on) { std::lock_guard<std::mutex> g(state_->mu); state_->sessionSsl = on; }

// Sets the general switch and forgets the per-service choices, so exceptions must be set after it:
// setServiceSsl("com.apple.afc", false) followed by setServiceSsl(true) leaves no exception.
void Device::setServiceSsl(bool on) {
    std::lock_guard<std::mutex> g(state_->mu);
    state_->serviceSslAll = on;
    state_->serviceSsl.clear();
}

void Device::setServiceSsl(const std::string& service, bool on) {
    std::lock_guard<std::mutex> g(state_->mu);
    state_->serviceSsl[service] = on;
}

void Device::acceptTlsVersions(TlsVersion lowest, TlsVersion highest) {
    std::lock_guard<std::mutex> g(state_->mu);
    state_->tlsLowest = lowest;
    state_->tlsHighest = highest;
}

std::string Device::lastTlsVersion() const {
    std::lock_guard<std::mutex> g(state_->mu);
    return state_->lastTlsVersion;
}

void Device::injectFault(const std::string& channel, const std::string& request, Fault fault) {
    std::lock_guard<std::mutex> g(state_->mu);
    state_->faults[{channel, request}] = fault;
}

void Device::clearFault(const std::string& channel, const std::string& request) {
    std::lock_guard<std::mutex> g(state_->mu);
    state_->faults.erase({channel, request});
}

void Device::setTrickleInterval(std::chrono::milliseconds interval) {
    std::lock_guard<std::mutex> g(state_->mu);
    state_->trickleInterval = interval;
}

void Device::refuseService(const std::string& service, const std::string& error) {
    std::lock_guard<std::mutex> g(state_->mu);
    state_->refused[service] = error;
}

void Device::allowService(const std::string& service) {
    std::lock_guard<std::mutex> g(state_->mu);
    state_->refused.erase(service);
}

void Device::refuseConnections(size_t count) {
    std::lock_guard<std::mutex> g(state_->mu);
    // Replaces the remaining count rather than adding to it.
    state_->refusedConnections = count;
}

size_t Device::refusedConnectionsLeft() const {
    std::lock_guard<std::mutex> g(state_->mu);
    return state_->refusedConnections;
}

void Device::failRequest(const std::string& request, const std::string& error) {
    std::lock_guard<std::mutex> g(state_->mu);
    state_->failedRequests[request] = error;
}

void Device::allowRequest(const std::string& request) {
    std::lock_guard<std::mutex> g(state_->mu);
    state_->failedRequests.erase(request);
}

void Device::setApplications(Plist apps) {
    if (apps.type() != PLIST_ARRAY) return;
    std::lock_guard<std::mutex> g(state_->mu);
    state_->apps = std::move(apps);
}

Plist Device::applications() const { std::lock_guard<std::mutex> g(state_->mu); return state_->apps; }

Plist Device::archivedApplications() const {
    std::lock_guard<std::mutex> g(state_->mu);
    return state_->archives;
}

void Device::failInstallationCommand(const std::string& command, const std::string& error) {
    std::lock_guard<std::mutex> g(state_->mu);
    state_->installationErrors[command] = error;
}

void Device::allowInstallationCommand(const std::string& command) {
    std::lock_guard<std::mutex> g(state_->mu);
    state_->installationErrors.erase(command);
}

// Although const, the first call creates the folder on disk.
std::string Device::rootFolder() const {
    std::lock_guard<std::mutex> g(state_->mu);
    return state_->rootFolderLocked();
}

std::string Device::afcFolder(const std::string& service) const {
    std::string root = rootFolder();
    // Without this check, a failed root would turn the results below into absolute paths on the
    // host itself, outside any temporary folder.
    if (root.empty()) return root;
    if (service == "com.apple.afc2") return root;
    if (service == "com.apple.afc") return root + kMediaFolder;
    if (service == "com.apple.crashreportcopymobile") return root + kCrashLogFolder;
    return std::string();
}

std::string Device::containerFolder(const std::string& bundleId) const {
    // applications() and rootFolder() each take the lock for themselves, so it must not be held
    // here.
    Plist apps = applications();
    for (uint32_t i = 0; i < apps.size(); ++i) {
        // The array keeps ownership of its items, so the wrapper is given a copy that it may free.
        Plist a(plist_copy(plist_array_get_item(apps.get(), i)));
        if (a.stringAt("CFBundleIdentifier") != bundleId) continue;
        std::string container = a.stringAt("Container");
        std::string root = rootFolder();
        if (container.empty() || root.empty()) return std::string();
        // Made and resolved inside the root, whatever the scenario wrote or a host linked
        // on the way over afc2.
        ServiceFolder device(root);
        const std::string folder = confinedPath(container);
        for (const char* sub : {"/Documents", "/Library/Preferences", "/tmp"}) device.makeFolders(folder + sub);
        return device.hostFolder(folder);
    }
    return std::string();
}

bool Device::putFile(const std::string& service, const std::string& path, const std::string& contents) {
    std::string folder = afcFolder(service);
    if (folder.empty()) return false;
    return writeConfinedFile(folder, path, contents);
}

void Device::setAfcDeviceInfo(std::vector<std::pair<std::string, std::string>> pairs) {
    std::lock_guard<std::mutex> g(state_->mu);
    state_->afcDeviceInfo = std::move(pairs);
    // Tells a list that was deliberately set to empty apart from one never set, where the default
    // answer applies.
    state_->afcDeviceInfoSet = true;
}

void Device::failAfcOperation(const std::string& operation, uint64_t status, size_t after) {
    std::lock_guard<std::mutex> g(state_->mu);
    // The fields are in the opposite order to the parameters, and both are integers, so swapping
    // them could compile without a warning.
    state_->afcFailures[operation] = DeviceState::AfcFailure{after, status};
}

void Device::allowAfcOperation(const std::string& operation) {
    std::lock_guard<std::mutex> g(state_->mu);
    state_->afcFailures.erase(operation);
}

void Device::omitFileInfoKeys(std::vector<std::string> keys) {
    std::lock_guard<std::mutex> g(state_->mu);
    state_->omittedFileInfoKeys = std::set<std::string>(keys.begin(), keys.end());
}

// There is one countdown per device: a new call replaces the earlier one, and a count of 0 disarms
// it. The name must match exactly; unlike in requests(), an empty name does not stand for any
// request.
void Device::cutConnectionsAfter(const std::string& channel, const std::string& name, size_t count) {
    std::lock_guard<std::mutex> g(state_->mu);
    state_->cutChannel = channel;
    state_->cutName = name;
    state_->cutRemaining = count;
}

void Device::cutConnections() {
    std::set<std::shared_ptr<Connection>> conns;
    {
        std::lock_guard<std::mutex> g(state_->mu);
        conns = state_->connections;
        // Ports offered but not yet used are withdrawn too, so a host cannot connect to a service
        // started before the cut.
        state_->pendingPorts.clear();
    }
    // Runs on the copied set without the lock, for the same reason as in DeviceState::record().
    for (auto& c : conns) c->cut();
}

size_t Device::openConnections() const {
    std::lock_guard<std::mutex> g(state_->mu);
    return state_->connections.size();
}

std::vector<ReceivedRequest> Device::requests() const {
    std::lock_guard<std::mutex> g(state_->mu);
    return state_->log;
}

// A request on `channel` named `name` (any name when empty).
static bool matches(const ReceivedRequest& r, const std::string& channel, const std::string& name) {
    return r.channel == channel && (name.empty() || r.name == name);
}

std::vector<ReceivedRequest> Device::requests(const std::string& channel, const std::string& name) const {
    std::lock_guard<std::mutex> g(state_->mu);
    std::vector<ReceivedRequest> out;
    for (const auto& r : state_->log)
        if (matches(r, channel, name)) out.push_back(r);
    return out;
}

size_t Device::countRequests(const std::string& channel, const std::string& name) const {
    std::lock_guard<std::mutex> g(state_->mu);
    return static_cast<size_t>(std::count_if(state_->log.begin(), state_->log.end(),
                                             [&](const ReceivedRequest& r) { return matches(r, channel, name); }));
}

// Requests already in the log count, so the call returns at once if a match arrived earlier; to
// wait for a new one, call clearRequests() before triggering it. The wait releases the mutex while
// asleep, which lets record() add to the log.
bool Device::waitForRequest(const std::string& channel, const std::string& name,
                            std::chrono::milliseconds limit) const {
    std::unique_lock<std::mutex> g(state_->mu);
    return state_->changed.wait_for(g, limit, [&] {
        return std::any_of(state_->log.begin(), state_->log.end(),
                           [&](const ReceivedRequest& r) { return matches(r, channel, name); });
    });
}

void Device::clearRequests() {
    std::lock_guard<std::mutex> g(state_->mu);
    // Empties only the log; a countdown armed by cutConnectionsAfter() continues from where it
    // was.
    state_->log.clear();
}

}  // namespace devicesim
