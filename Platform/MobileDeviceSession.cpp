// The lockdown connection, pairing and sessions, over our own lockdown client.
#include "Platform/MobileDevicePrivate.h"

#include <libimobiledevice/lockdown.h>
#include <usbmuxd.h>

#include <cstdlib>
#include <optional>
#include <string>

using namespace platform;
using namespace platform::mobiledevice;

namespace {

// Opens and closes a device's lockdown connection, pairs with the device and starts and stops
// sessions on it. Apart from AMDeviceIsPaired, the public calls run inside deviceCall or
// lockdownCall, which lock the device and supply one deadline for all the exchanges within. A
// request is a dictionary passed to LockdownConnection::exchange, whose reply decides the next
// step. The calls share `lockdown`, `connected` and `sessionId` on the device; a non-empty
// `sessionId` means a session is open. AMDeviceConnect has to succeed before pairing, validation
// or a session.
PlistRef request(const char* verb) {
    PlistRef r = PlistRef::dict();
    plist_dict_set_item(r.get(), "Request", plist_new_string(verb));
    return r;
}

void setString(plist_t dict, const char* key, const std::string& value) {
    plist_dict_set_item(dict, key, plist_new_string(value.c_str()));
}

// The part of the host pair record that Pair and ValidatePair show the device.
PlistRef publicPairRecord(plist_t record) {
    PlistRef shown = PlistRef::dict();
    // The list leaves out both private keys, so they stay on the host. Items are copied because a
    // plist node can have only one parent, and a key the record lacks is skipped.
    for (const char* key : {"DeviceCertificate", "HostCertificate", "HostID", "RootCertificate", "SystemBUID"})
        if (plist_t item = PlistRef::member(record, key)) plist_dict_set_item(shown.get(), key, plist_copy(item));
    return shown;
}

// A value read on the open connection before any session (DevicePublicKey,
// WiFiAddress), as pairing needs it.
PlistRef preSessionValue(am_device device, const char* key, Deadline deadline) {
    PlistRef get = request("GetValue");
    setString(get.get(), "Key", key);
    PlistRef reply;
    // The status is dropped here; a caller that must tell a dead stream from a refusal asks
    // broken() afterwards, as pair does.
    if (device->lockdown->exchange(std::move(get), &reply, deadline) != kAMDSuccess) return PlistRef();
    // A reply that names another key, or none, is not taken as the answer.
    if (PlistRef::stringOf(reply["Key"]) != std::optional<std::string>(key)) return PlistRef();
    return PlistRef::copyOf(reply["Value"]);
}

}  // namespace

namespace platform::mobiledevice {

am_status openConnection(am_device device, Deadline deadline) {
    // A session belongs to the connection it was started on, so an old id means nothing on a new
    // one.
    device->sessionId.clear();
    return LockdownConnection::open(device->handle, deadline, &device->lockdown);
}

void closeConnection(am_device device, Deadline deadline) {
    // A session still open is ended politely while the device is there and
    // the stream is sound.
    if (device->lockdown && !device->sessionId.empty() && device->attached && !device->lockdown->broken()) {
        PlistRef stop = request("StopSession");
        setString(stop.get(), "SessionID", device->sessionId);
        PlistRef reply;
        // The result is ignored on purpose: the connection is closed below whatever the device
        // answers.
        device->lockdown->exchange(std::move(stop), &reply, deadline);
        if (device->lockdown->tls()) device->lockdown->endTls(deadline);
    }
    device->lockdown.reset();
    device->sessionId.clear();
}

}  // namespace platform::mobiledevice

// ---------------------------------------------------------------------------
// Connection, pairing and session.

am_status AMDeviceConnect(am_device device) {
    // Uses deviceCall, because lockdownCall would refuse a device that is not yet connected.
    return deviceCall(device, [&](Deadline deadline) {
        if (!device->attached) {
            closeConnection(device, deadline);
            device->connected = false;
            return kAMDDeviceGoneError;
        }
        // A second connect keeps the existing connection, along with any session on it.
        if (!device->lockdown) {
            am_status opened = openConnection(device, deadline);
            if (opened != kAMDSuccess) return opened;
        }
        device->connected = true;
        return kAMDSuccess;
    });
}

am_status AMDeviceDisconnect(am_device device) {
    // No check for `attached`, so disconnecting also succeeds after the device is unplugged;
    // closeConnection then sends nothing.
    return deviceCall(device, [&](Deadline deadline) {
        closeConnection(device, deadline);
        device->connected = false;
        return kAMDSuccess;
    });
}

int AMDeviceIsPaired(am_device device) {
    if (!device) return 0;
    // Only asks whether the host holds a record, without contacting the device; whether the device
    // still accepts it is for AMDeviceValidatePairing to find out. `udid` is const, so no lock is
    // needed.
    return readPairRecord(device->udid) ? 1 : 0;
}

static am_status pair(am_device device, Deadline deadline) {
    PlistRef publicKey = preSessionValue(device, "DevicePublicKey", deadline);
    std::optional<std::vector<uint8_t>> keyPem = PlistRef::dataOf(publicKey.get());
    // No key came back: either the stream broke, or the device answered without a usable value.
    if (!keyPem) return device->lockdown->broken() ? AMDStatusFromLockdownError(LOCKDOWN_E_MUX_ERROR)
                                                   : AMDStatusFromLockdownError(LOCKDOWN_E_INVALID_CONF);
    PlistRef record = makePairRecord(*keyPem, systemBuid(nullptr));
    if (!record) return AMDStatusFromLockdownError(LOCKDOWN_E_SSL_ERROR);  // the public key is unusable

    PlistRef ask = request("Pair");
    // release() hands the copy to `ask`, since plist_dict_set_item takes ownership of the node.
    plist_dict_set_item(ask.get(), "PairRecord", publicPairRecord(record.get()).release());
    setString(ask.get(), "ProtocolVersion", "2");
    PlistRef options = PlistRef::dict();
    plist_dict_set_item(options.get(), "ExtendedPairingErrors", plist_new_bool(1));
    plist_dict_set_item(ask.get(), "PairingOptions", options.release());
    PlistRef reply;
    am_status status = device->lockdown->exchange(std::move(ask), &reply, deadline);
    // Nothing has been saved yet, so a refused pairing leaves the record usbmuxd already holds as
    // it was.
    if (status != kAMDSuccess) return status;
    if (plist_t bag = reply["EscrowBag"]) plist_dict_set_item(record.get(), "EscrowBag", plist_copy(bag));
    // The address is optional: if it cannot be read, the record is saved without it and pairing
    // still succeeds.
    PlistRef wifi = preSessionValue(device, "WiFiAddress", deadline);
    if (std::optional<std::string> address = PlistRef::stringOf(wifi.get()))
        setString(record.get(), "WiFiMACAddress", *address);

    char* xml = nullptr;
    uint32_t size = 0;
    plist_to_xml(record.get(), &xml, &size);
    // If the conversion gave no XML, -1 takes the same path as a failed save.
    int saved = xml ? usbmuxd_save_pair_record_with_device_id(device->udid.c_str(), device->handle, xml, size) : -1;
    free(xml);
    return saved < 0 ? AMDStatusFromLockdownError(LOCKDOWN_E_SAVE_PAIR_RECORD_FAILED) : kAMDSuccess;
}

am_status AMDevicePair(am_device device) {
    return lockdownCall(device, [&](Deadline deadline) { return pair(device, deadline); });
}

am_status AMDeviceValidatePairing(am_device device) {
    return lockdownCall(device, [&](Deadline deadline) {
        PlistRef record = readPairRecord(device->udid);
        if (!record) return kAMDMissingPairRecordError;
        // A record without a HostID is reported just like a missing one.
        if (!PlistRef::stringOf(record["HostID"])) return kAMDMissingPairRecordError;
        PlistRef ask = request("ValidatePair");
        plist_dict_set_item(ask.get(), "PairRecord", publicPairRecord(record.get()).release());
        setString(ask.get(), "ProtocolVersion", "2");
        PlistRef reply;
        return device->lockdown->exchange(std::move(ask), &reply, deadline);
    });
}

// Ends the open session. Device mutex held, session open.
static am_status stopSession(am_device device, Deadline deadline) {
    std::string id;
    // The id is cleared before the exchange, so the session counts as ended even if the request
    // fails, and closeConnection will not send a second StopSession.
    id.swap(device->sessionId);
    PlistRef stop = request("StopSession");
    setString(stop.get(), "SessionID", id);
    PlistRef reply;
    am_status status = device->lockdown->exchange(std::move(stop), &reply, deadline);
    // After a TLS session the stream is not read again: whether the device
    // answers our close_notify with its own is not known, and a record left
    // in it would be read as the next reply. The connection is closed after
    // this call and the next call opens a fresh plain one.
    if (device->lockdown->tls()) device->lockdown->endTls(deadline);
    return status;
}

// Device mutex held, device connected.
static am_status startSession(am_device device, Deadline deadline) {
    PlistRef record = readPairRecord(device->udid);
    std::optional<std::string> hostId = PlistRef::stringOf(record["HostID"]);
    // Checked before the old session is stopped, so a missing HostID leaves that session running.
    if (!hostId || hostId->empty()) return kAMDMissingPairRecordError;
    // A session still open is ended first: the new one replaces it.
    if (!device->sessionId.empty()) {
        am_status stopped = stopSession(device, deadline);
        if (stopped != kAMDSuccess) return stopped;
        // A sound stream is used again for the new session. A broken one must be replaced here,
        // because deviceCall closes it only once the whole call has returned. With `sessionId`
        // already empty, closeConnection sends nothing.
        if (device->lockdown->broken()) {
            closeConnection(device, deadline);
            am_status opened = openConnection(device, deadline);
            if (opened != kAMDSuccess) return opened;
        }
    }
    PlistRef start = request("StartSession");
    setString(start.get(), "HostID", *hostId);
    setString(start.get(), "SystemBUID", systemBuid(record.get()));
    PlistRef reply;
    am_status status = device->lockdown->exchange(std::move(start), &reply, deadline);
    if (status != kAMDSuccess) return status;
    std::optional<std::string> sessionId = PlistRef::stringOf(reply["SessionID"]);
    if (!sessionId || sessionId->empty()) return AMDStatusFromLockdownError(LOCKDOWN_E_MISSING_SESSION_ID);
    // The reply itself still arrives in the stream's present form; the handshake starts only after
    // it has been read. Without the flag the session stays plain.
    if (PlistRef::boolOf(reply["EnableSessionSSL"]).value_or(false)) {
        status = device->lockdown->startTls(record.get(), deadline);
        if (status != kAMDSuccess) return status;
    }
    // Stored last, so that a failed handshake leaves no id behind and closeConnection does not try
    // to stop a session on that stream.
    device->sessionId = *sessionId;
    return kAMDSuccess;
}

am_status AMDeviceStartSession(am_device device) {
    return lockdownCall(device, [&](Deadline deadline) { return startSession(device, deadline); });
}

am_status AMDeviceStopSession(am_device device) {
    return lockdownCall(device, [&](Deadline deadline) {
        // Also the answer when the earlier connection was lost, since lockdownCall has then just
        // opened a new one and openConnection cleared the id.
        if (device->sessionId.empty()) return kAMDSessionInactiveError;
        return stopSession(device, deadline);
    });
}
