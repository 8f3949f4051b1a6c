// Scenario files: XML property lists describing the devices of a run.
//
// A device dictionary (every key optional):
//   UniqueDeviceID   string   the UDID (default: a fresh one)
//   Attached         bool     attached when the scenario starts (default true)
//   PairingState     string   Paired | HostUnknown | TrustPending | UserDenied | TrustRevoked
//   PasscodeLocked   bool
//   SessionSSL       bool     TLS on the lockdown session
//   ServiceSSL       bool, or array of service names with TLS
//   TLSVersions      array    the TLS versions accepted, a contiguous run of "1.0" "1.1" "1.2"
//                             "1.3" (default all; ["1.2", "1.3"] a current device, ["1.0"] one
//                             before iOS 10)
//   Values           dict     null-domain values, merged over the defaults
//   Domains          dict     domain name -> dict of values, merged over the defaults
//   RemovedDomains   array    domain names taken away after Values and Domains ("" the null
//                             domain): GetValue of them answers MissingValue
//   RemovedValues    dict     domain name -> array of keys taken away after Values and Domains
//   PreSessionKeys   array    null-domain keys readable before a session
//   RefusedServices  dict     service name -> lockdown error string for StartService
//   RefusedConnections integer  lockdown connections usbmuxd refuses before the device
//                             accepts one, counted from when the scenario is loaded
//   Applications     array    app dictionaries (replaces the default list)
//   RefusedInstallationCommands
//                    dict     installation proxy command ("Archive", ...) -> the error name
//                             it is answered with (as a device refuses what it does not offer)
//   SyslogRecords    array    log lines every system-log relay client gets when it connects
//                             (each sent with its line feed and NUL)
// The sync service (com.apple.mobilesync, data class com.apple.Contacts):
//   Contacts         array    the contact store, one dictionary per contact (ids 1, 2, ... in
//                             this order): its own fields as the device's records hold them
//                             ("first name", "last name", "company name", "job title", "notes"
//                             strings, "birthday" a date, "image" data, any other field), and
//                             arrays of sub-record dictionaries ("value", "type", "label", the
//                             address parts; a date's "value" a date) under "Phone Numbers",
//                             "Email Addresses", "Street Addresses", "Dates", "IMs", "URLs",
//                             "Related Names"
//   ContactRecords   dict     the store as the device's records instead (see DeviceSim.h)
//   SyncBatchSize    integer  records per batch of a read (default 100)
//   SyncRecordOrder  string   ContactsFirst (default) | Interleaved | SubRecordsFirst
//   RefusedSyncDataClasses dict  data class -> reason, refused as an iCloud-only store does
//   SyncVersion      array    the DeviceLink [major, minor] it announces (default [300, 100])
//   SyncFault        dict     a fault of the sync service (SyncFault in DeviceSim.h): Kind (its
//                             name there, "Cut" ... "Slow"), AfterMessage (string, "" = any),
//                             Occurrence (integer, default 1; 0 = at once on connection),
//                             Session (integer, default 0 = every connection), Interval
//                             (integer ms between the bytes of a Slow fault, default 1000)
//   Files            dict     AFC service name ("com.apple.afc", "com.apple.afc2",
//                             "com.apple.crashreportcopymobile") -> dict of path -> contents
//                             (string or data), written into that service's folder
#include "DeviceSim/DeviceSim.h"
#include "DeviceSim/DeviceState.h"

#include <algorithm>

namespace devicesim {

namespace {

bool flag(plist_t node, bool fallback) {
    if (!node || plist_get_node_type(node) != PLIST_BOOLEAN) return fallback;
    uint8_t v = 0;
    plist_get_bool_val(node, &v);
    return v != 0;
}

bool isType(plist_t node, plist_type t) { return node && plist_get_node_type(node) == t; }

}  // namespace

std::shared_ptr<Device> Device::fromScenario(const Plist& d, std::string* error) {
    auto fail = [&](const std::string& why) {
        if (error) *error = why;
        return std::shared_ptr<Device>();
    };
    if (d.type() != PLIST_DICT) return fail("a device entry is not a dictionary");
    Plist values = d.copyAt("Values");
    if (values && values.type() != PLIST_DICT) return fail("Values is not a dictionary");
    std::string udid = d.stringAt("UniqueDeviceID");
    if (udid.empty()) udid = values.stringAt("UniqueDeviceID");
    std::shared_ptr<Device> dev = create(udid);

    for (const auto& k : values.keys())
        if (k != "UniqueDeviceID") dev->setValue("", k, values.copyAt(k));  // the UDID is set above
    if (plist_t domains = d.at("Domains")) {
        if (!isType(domains, PLIST_DICT)) return fail("Domains is not a dictionary");
        Plist all(plist_copy(domains));
        for (const auto& name : all.keys()) {
            Plist dom = all.copyAt(name);
            if (dom.type() != PLIST_DICT) return fail("domain " + name + " is not a dictionary");
            for (const auto& k : dom.keys()) dev->setValue(name, k, dom.copyAt(k));
        }
    }
    if (plist_t removed = d.at("RemovedDomains")) {
        if (!isType(removed, PLIST_ARRAY)) return fail("RemovedDomains is not an array");
        for (uint32_t i = 0; i < plist_array_get_size(removed); ++i)
            dev->removeDomain(plistString(plist_array_get_item(removed, i)));
    }
    if (plist_t removed = d.at("RemovedValues")) {
        if (!isType(removed, PLIST_DICT)) return fail("RemovedValues is not a dictionary");
        Plist all(plist_copy(removed));
        for (const auto& name : all.keys()) {
            plist_t keys = all.at(name);
            if (!isType(keys, PLIST_ARRAY)) return fail("RemovedValues of " + name + " is not an array");
            for (uint32_t i = 0; i < plist_array_get_size(keys); ++i)
                dev->removeValue(name, plistString(plist_array_get_item(keys, i)));
        }
    }
    if (plist_t keys = d.at("PreSessionKeys")) {
        if (!isType(keys, PLIST_ARRAY)) return fail("PreSessionKeys is not an array");
        std::vector<std::string> list;
        for (uint32_t i = 0; i < plist_array_get_size(keys); ++i)
            list.push_back(plistString(plist_array_get_item(keys, i)));
        dev->setPreSessionKeys(list);
    }
    std::string pairing = d.stringAt("PairingState");
    if (!pairing.empty()) {
        PairingState st;
        if (!pairingStateFromName(pairing, &st)) return fail("unknown PairingState " + pairing);
        dev->setPairingState(st);
    }
    if (flag(d.at("PasscodeLocked"), false)) dev->lock();
    dev->setSessionSsl(flag(d.at("SessionSSL"), false));
    if (plist_t ssl = d.at("ServiceSSL")) {
        if (isType(ssl, PLIST_BOOLEAN)) {
            dev->setServiceSsl(flag(ssl, false));
        } else if (isType(ssl, PLIST_ARRAY)) {
            for (uint32_t i = 0; i < plist_array_get_size(ssl); ++i)
                dev->setServiceSsl(plistString(plist_array_get_item(ssl, i)), true);
        } else {
            return fail("ServiceSSL is neither a boolean nor an array");
        }
    }
    if (plist_t versions = d.at("TLSVersions")) {
        if (!isType(versions, PLIST_ARRAY) || plist_array_get_size(versions) == 0)
            return fail("TLSVersions is not a non-empty array");
        std::vector<int> accepted;
        for (uint32_t i = 0; i < plist_array_get_size(versions); ++i) {
            TlsVersion v;
            std::string name = plistString(plist_array_get_item(versions, i));
            if (!tlsVersionFromName(name, &v)) return fail("unknown TLS version " + name);
            accepted.push_back(static_cast<int>(v));
        }
        std::sort(accepted.begin(), accepted.end());
        for (size_t i = 1; i < accepted.size(); ++i)
            if (accepted[i] != accepted[i - 1] + 1) return fail("TLSVersions leaves a gap");
        dev->acceptTlsVersions(static_cast<TlsVersion>(accepted.front()), static_cast<TlsVersion>(accepted.back()));
    }
    if (plist_t refused = d.at("RefusedServices")) {
        if (!isType(refused, PLIST_DICT)) return fail("RefusedServices is not a dictionary");
        Plist r(plist_copy(refused));
        for (const auto& name : r.keys()) dev->refuseService(name, r.stringAt(name));
    }
    if (plist_t refusals = d.at("RefusedConnections")) {
        if (!isType(refusals, PLIST_UINT)) return fail("RefusedConnections is not a number");
        uint64_t count = 0;
        plist_get_uint_val(refusals, &count);
        if (count > 1000) return fail("RefusedConnections is more than 1000");
        dev->refuseConnections(static_cast<size_t>(count));
    }
    if (plist_t apps = d.at("Applications")) {
        if (!isType(apps, PLIST_ARRAY)) return fail("Applications is not an array");
        dev->setApplications(Plist(plist_copy(apps)));
    }
    if (plist_t refused = d.at("RefusedInstallationCommands")) {
        if (!isType(refused, PLIST_DICT)) return fail("RefusedInstallationCommands is not a dictionary");
        Plist r(plist_copy(refused));
        for (const auto& command : r.keys()) dev->failInstallationCommand(command, r.stringAt(command));
    }
    if (plist_t records = d.at("SyslogRecords")) {
        if (!isType(records, PLIST_ARRAY)) return fail("SyslogRecords is not an array");
        std::lock_guard<std::mutex> g(dev->state().relays.mu);
        for (uint32_t i = 0; i < plist_array_get_size(records); ++i) {
            dev->state().relays.syslogBacklog += plistString(plist_array_get_item(records, i)) + "\n";
            dev->state().relays.syslogBacklog += '\0';
        }
    }
    if (plist_t contacts = d.at("Contacts")) {
        std::string why;
        if (!dev->setContacts(Plist(plist_copy(contacts)), &why)) return fail(why);
    }
    if (plist_t records = d.at("ContactRecords")) {
        if (!isType(records, PLIST_DICT)) return fail("ContactRecords is not a dictionary");
        dev->setContactRecords(Plist(plist_copy(records)));
    }
    if (plist_t batch = d.at("SyncBatchSize")) {
        if (!isType(batch, PLIST_UINT)) return fail("SyncBatchSize is not an integer");
        dev->setSyncBatchSize(Plist(plist_copy(batch)).asUInt());
    }
    std::string order = d.stringAt("SyncRecordOrder");
    if (!order.empty()) {
        if (order == "ContactsFirst") dev->setSyncRecordOrder(SyncRecordOrder::ContactsFirst);
        else if (order == "Interleaved") dev->setSyncRecordOrder(SyncRecordOrder::Interleaved);
        else if (order == "SubRecordsFirst") dev->setSyncRecordOrder(SyncRecordOrder::SubRecordsFirst);
        else return fail("unknown SyncRecordOrder " + order);
    }
    if (plist_t refused = d.at("RefusedSyncDataClasses")) {
        if (!isType(refused, PLIST_DICT)) return fail("RefusedSyncDataClasses is not a dictionary");
        Plist r(plist_copy(refused));
        for (const auto& name : r.keys()) dev->refuseSyncDataClass(name, r.stringAt(name));
    }
    if (plist_t version = d.at("SyncVersion")) {
        Plist v(plist_copy(version));
        if (v.type() != PLIST_ARRAY || v.size() != 2) return fail("SyncVersion is not [major, minor]");
        dev->setSyncVersion(Plist(plist_copy(plist_array_get_item(v.get(), 0))).asUInt(),
                            Plist(plist_copy(plist_array_get_item(v.get(), 1))).asUInt());
    }
    if (plist_t fault = d.at("SyncFault")) {
        if (!isType(fault, PLIST_DICT)) return fail("SyncFault is not a dictionary");
        Plist f(plist_copy(fault));
        SyncFault sf;
        if (!syncFaultKindFromName(f.stringAt("Kind"), &sf.kind)) return fail("unknown SyncFault Kind " + f.stringAt("Kind"));
        sf.afterMessage = f.stringAt("AfterMessage");
        for (const auto& [key, target] : {std::pair<const char*, size_t*>{"Occurrence", &sf.occurrence},
                                          {"Session", &sf.session}}) {
            if (plist_t v = f.at(key)) {
                if (!isType(v, PLIST_UINT)) return fail(std::string("SyncFault ") + key + " is not an integer");
                *target = Plist(plist_copy(v)).asUInt();
            }
        }
        if (plist_t v = f.at("Interval")) {
            if (!isType(v, PLIST_UINT)) return fail("SyncFault Interval is not an integer");
            dev->setTrickleInterval(std::chrono::milliseconds(Plist(plist_copy(v)).asUInt()));
        }
        dev->setSyncFault(sf);
    }
    if (plist_t files = d.at("Files")) {
        if (!isType(files, PLIST_DICT)) return fail("Files is not a dictionary");
        Plist all(plist_copy(files));
        for (const auto& service : all.keys()) {
            Plist entries = all.copyAt(service);
            if (entries.type() != PLIST_DICT) return fail("Files of " + service + " is not a dictionary");
            for (const auto& path : entries.keys()) {
                plist_t v = entries.at(path);
                std::string contents = isType(v, PLIST_DATA) ? Plist(plist_copy(v)).asData() : plistString(v);
                if (!isType(v, PLIST_DATA) && !isType(v, PLIST_STRING))
                    return fail("file " + path + " of " + service + " is neither a string nor data");
                if (!dev->putFile(service, path, contents)) return fail("cannot write " + path + " for " + service);
            }
        }
    }
    {
        std::lock_guard<std::mutex> g(dev->state().mu);
        dev->state().attachAtStart = flag(d.at("Attached"), true);
    }
    return dev;
}

std::vector<std::shared_ptr<Device>> loadScenario(const Plist& scenario, std::string* error) {
    std::vector<std::shared_ptr<Device>> out;
    if (scenario.type() != PLIST_DICT) {
        if (error) *error = "the scenario is not a dictionary";
        return out;
    }
    Plist entries = scenario.copyAt("Devices");
    if (!entries) {
        entries = Plist::array();
        entries.append(scenario);
    }
    if (entries.type() != PLIST_ARRAY) {
        if (error) *error = "Devices is not an array";
        return out;
    }
    for (uint32_t i = 0; i < entries.size(); ++i) {
        std::string why;
        auto dev = Device::fromScenario(Plist(plist_copy(plist_array_get_item(entries.get(), i))), &why);
        if (!dev) {
            if (error) *error = "device " + std::to_string(i) + ": " + why;
            return {};
        }
        out.push_back(dev);
    }
    return out;
}

std::vector<std::shared_ptr<Device>> loadScenario(const std::string& path, std::string* error) {
    Plist p = Plist::parseFile(path);
    if (!p) {
        if (error) *error = "cannot read a property list from " + path;
        return {};
    }
    return loadScenario(p, error);
}

}  // namespace devicesim
