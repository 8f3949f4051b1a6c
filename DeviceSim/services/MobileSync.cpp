// com.apple.mobilesync: the DeviceLink handshake and the SyncData exchange of the Contacts data
// class, as a device speaks them: the data class accepted or refused, every record sent in
// batches (one after each acknowledgement, "more to come" on all but the last), then
// ready-to-receive; changes from the computer stored, new records under new ids, answered with
// the remap; clear-all; finish. The faults of SyncFault replace the answer to one host message.
#include "DeviceSim/services/DeviceLink.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <utility>
#include <vector>

namespace devicesim {

namespace {

const char kContactsClass[] = "com.apple.Contacts";
// Stands where a message has no value to give. sendNextBatch also sends it in place of an empty
// batch, and applyChanges in place of an empty remap.
const char kEmpty[] = "___EmptyParameterString___";
const char kEntityKey[] = "com.apple.syncservices.RecordEntityName";
const char kContactEntity[] = "com.apple.contacts.Contact";
// The data-class version the device announces for Contacts.
constexpr uint64_t kContactsVersion = 106;
// Only announced, never allocated: strike() sends this length with a 64-byte body behind it.
constexpr uint32_t kOversizedLength = 256u * 1024 * 1024;

// Ties together the three names of one kind of sub-record: the number that begins its key, the
// entity name inside the record, and the list name setContacts accepts.
struct SubRecordKind {
    int type;
    const char* entity;
    const char* listKey;  // the scenario's list form
};

// A new kind needs only a row here, since the lookups by type, by entity and by list name all walk
// this table. Types and names must stay unique, or the lookups disagree.
const SubRecordKind kKinds[] = {
    {3, "com.apple.contacts.Phone Number", "Phone Numbers"},
    {4, "com.apple.contacts.Email Address", "Email Addresses"},
    {5, "com.apple.contacts.Street Address", "Street Addresses"},
    {12, "com.apple.contacts.Date", "Dates"},
    {13, "com.apple.contacts.IM", "IMs"},
    {22, "com.apple.contacts.URL", "URLs"},
    {23, "com.apple.contacts.Related Name", "Related Names"},
};

// The result points into the static table, so it stays valid and is never freed. Null means an
// unknown type.
const SubRecordKind* kindOfType(int type) {
    for (const auto& k : kKinds)
        if (k.type == type) return &k;
    return nullptr;
}

const SubRecordKind* kindOfEntity(const std::string& entity) {
    for (const auto& k : kKinds)
        if (entity == k.entity) return &k;
    return nullptr;
}

// A whole decimal number (a leading minus allowed).
bool parseNumber(const std::string& text, long* out) {
    if (text.empty()) return false;
    char* end = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so an old value would make a
    // good number fail below.
    errno = 0;
    long v = strtol(text.c_str(), &end, 10);
    // *end rejects trailing text such as "12a", and also a lone "-", where strtol consumes
    // nothing. The test of the first character rejects the leading blanks and plus sign that
    // strtol would skip.
    if (errno || *end || !(isdigit(static_cast<unsigned char>(text[0])) || text[0] == '-')) return false;
    *out = v;
    return true;
}

// "<type>/<contact>/<item>" with three numbers.
bool parseSubKey(const std::string& key, DeviceState::SubRecordKey* out) {
    size_t a = key.find('/');
    size_t b = a == std::string::npos ? a : key.find('/', a + 1);
    // Exactly two slashes are required. "3/7/0" gives a = 1 and b = 3; "3/7" has no second slash
    // and "3/7/0/1" has a third, so both are refused. When the first slash is missing, b is npos
    // as well.
    if (b == std::string::npos || key.find('/', b + 1) != std::string::npos) return false;
    long type, contact, item;
    if (!parseNumber(key.substr(0, a), &type) || !parseNumber(key.substr(a + 1, b - a - 1), &contact) ||
        !parseNumber(key.substr(b + 1), &item))
        return false;
    *out = DeviceState::SubRecordKey{static_cast<int>(type), contact, item};
    return true;
}

// The inverse of parseSubKey: {3, 7, 0} becomes "3/7/0". Remapped ids and outgoing record keys
// both rely on the two agreeing.
std::string subKeyText(const DeviceState::SubRecordKey& k) {
    return std::to_string(k.type) + "/" + std::to_string(k.contact) + "/" + std::to_string(k.item);
}

// A sub-record links to its contact by an array holding the id as text, even for a single owner.
// storeSubRecord reads the first element of the same shape.
Plist ownerArray(long contact) {
    Plist a = Plist::array();
    a.append(Plist::string(std::to_string(contact)));
    return a;
}

// Builds the array form of a message, with its name as the first element. Callers append the
// elements that are not plain strings, so the order of the appends is the order on the wire.
Plist message(std::initializer_list<const char*> names) {
    Plist m = Plist::array();
    for (const char* n : names) m.append(Plist::string(n));
    return m;
}

// The device's anchor of a new session: its clock, as a device writes it.
std::string deviceAnchor() {
    time_t now = time(nullptr);
    struct tm local;
    // localtime_r fills the caller's struct, so sessions on different threads do not share the
    // static buffer of localtime.
    localtime_r(&now, &local);
    char buf[64];
    strftime(buf, sizeof buf, "%b %d %Y %H:%M:%S %z", &local);
    return buf;
}

// The keys of every record in the order the device sends them (mu held).
std::vector<std::string> orderedKeys(const DeviceState& s) {
    std::vector<std::string> contacts, subs, out;
    for (const auto& entry : s.syncContacts) contacts.push_back(std::to_string(entry.first));
    for (const auto& entry : s.syncSubRecords) subs.push_back(subKeyText(entry.first));
    switch (s.syncOrder) {
    case SyncRecordOrder::ContactsFirst:
        out = std::move(contacts);
        out.insert(out.end(), subs.begin(), subs.end());
        break;
    case SyncRecordOrder::SubRecordsFirst:
        out = std::move(subs);
        out.insert(out.end(), contacts.begin(), contacts.end());
        break;
    case SyncRecordOrder::Interleaved:
        for (const auto& entry : s.syncContacts) {
            const long id = entry.first;
            out.push_back(std::to_string(id));
            // The walk depends on the map sorting by contact before type: -1 lies below the types
            // in use, so lower_bound lands on the contact's first sub-record and the loop ends at
            // the next contact. Contact 1 with a phone and an email gives "1", "3/1/0", "4/1/0".
            auto it = s.syncSubRecords.lower_bound(DeviceState::SubRecordKey{-1, id, 0});
            for (; it != s.syncSubRecords.end() && it->first.contact == id; ++it) out.push_back(subKeyText(it->first));
        }
        // putRecords stores sub-records without looking for their contact, so some may have none.
        // The loop above would miss them, while the other two orders include them anyway.
        for (const auto& entry : s.syncSubRecords)  // sub-records whose contact is gone
            if (!s.syncContacts.count(entry.first.contact)) out.push_back(subKeyText(entry.first));
        break;
    }
    return out;
}

// The record stored under a key, borrowed (mu held); null when there is none.
plist_t recordAt(const DeviceState& s, const std::string& key) {
    long id;
    DeviceState::SubRecordKey sub;
    // The plain number is tried first; a sub-record key cannot pass as one because of its slashes.
    if (parseNumber(key, &id)) {
        auto it = s.syncContacts.find(id);
        return it == s.syncContacts.end() ? nullptr : it->second.get();
    }
    if (!parseSubKey(key, &sub)) return nullptr;
    auto it = s.syncSubRecords.find(sub);
    return it == s.syncSubRecords.end() ? nullptr : it->second.get();
}

// A dictionary of copies of the records under keys[from, to) (mu held).
Plist recordsDict(const DeviceState& s, const std::vector<std::string>& keys, size_t from, size_t to) {
    // A key whose record has been deleted since the list was made is skipped, so the result may
    // hold fewer than to - from records. The dictionary takes ownership of each copy. The caller
    // keeps to within keys.size().
    Plist dict = Plist::dict();
    for (size_t i = from; i < to; ++i)
        if (plist_t rec = recordAt(s, keys[i])) plist_dict_set_item(dict.get(), keys[i].c_str(), plist_copy(rec));
    return dict;
}

// Replaces the whole store; the caller holds mu. Values that are not dictionaries and keys of
// neither form are skipped silently, as are contact ids of zero or below.
void putRecords(DeviceState& s, const Plist& records) {
    s.syncContacts.clear();
    s.syncSubRecords.clear();
    long maxId = 0;
    for (const auto& key : records.keys()) {
        Plist rec = records.copyAt(key);
        if (rec.type() != PLIST_DICT) continue;
        long id;
        DeviceState::SubRecordKey sub;
        if (parseNumber(key, &id) && id > 0) {
            s.syncContacts[id] = rec;
            maxId = std::max(maxId, id);
        } else if (parseSubKey(key, &sub)) {
            s.syncSubRecords[sub] = rec;
        }
    }
    // New contacts are numbered above the highest id stored: ids 1, 2 and 7 give 8, and an empty
    // store gives 1.
    s.syncNextContactId = maxId + 1;
}

// One sync connection.
class SyncSession {
public:
    // Copies the version and the fault under the lock, so later calls to the Device setters do not
    // change a session already running.
    SyncSession(ServiceContext& ctx) : ctx_(ctx) {
        std::lock_guard<std::mutex> g(ctx.state.mu);
        DeviceState& s = ctx.state;
        major_ = s.syncMajor;
        minor_ = s.syncMinor;
        // Sessions are counted only while a fault is set, and setSyncFault restarts the count, so
        // session 1 is the first connection after that call. Session 0 in the fault means every
        // connection.
        if (s.syncFaultSet) {
            ++s.syncSessions;
            if (s.syncFault.session == 0 || s.syncFault.session == s.syncSessions) {
                fault_ = s.syncFault;
                faultArmed_ = true;
            }
        }
    }

    void run() {
        // Occurrence 0 means before the handshake. Slow is the one kind that lets the session go
        // on, so it is set up here and the normal path follows; the others replace the session.
        if (faultArmed_ && fault_.occurrence == 0) {
            if (fault_.kind != SyncFault::Slow) return strike();
            faultArmed_ = false;
            slowDown();
        }
        // Tells a handshake stopped by the fault, which must still be played out, from one that
        // failed by itself and just ends the session.
        bool struck = false;
        // Messages of the handshake go through faultDue too, so they count towards the occurrence
        // when the fault names no message.
        bool ok = deviceLinkHandshake(ctx_, major_, minor_, [&](const Plist& answer) {
            if (!faultDue(nameOf(answer))) return true;
            if (fault_.kind == SyncFault::Slow) {
                slowDown();
                return true;
            }
            struck = true;
            return false;
        });
        if (struck) return strike();
        if (!ok) return;
        for (;;) {
            Plist msg;
            if (!ctx_.receive(&msg)) return;
            std::string name = nameOf(msg);
            // Recorded before the fault and disconnect checks, so a message that gets no proper
            // answer still shows up in the record.
            ctx_.record(name, msg);
            if (faultDue(name)) {
                if (fault_.kind != SyncFault::Slow) return strike();
                slowDown();
            }
            if (name == "DLMessageDisconnect" || name == "SDMessageCancelSession") return;
            if (!handle(name, msg)) return;
        }
    }

private:
    // Gives an empty name for anything that is not a filled array. handle() knows no such name, so
    // the message is left unanswered and the session continues.
    static std::string nameOf(const Plist& msg) {
        if (msg.type() != PLIST_ARRAY || msg.size() == 0) return std::string();
        return plistString(plist_array_get_item(msg.get(), 0));
    }
    // The node is borrowed from msg and must not be freed or outlive it. Null stands for a missing
    // element, so callers test it before asking for its type.
    static plist_t element(const Plist& msg, uint32_t i) {
        return msg.type() == PLIST_ARRAY && i < msg.size() ? plist_array_get_item(msg.get(), i) : nullptr;
    }

    // Counts as it checks, so it must be called once per message. With afterMessage set to the
    // acknowledgement and occurrence 2, the first acknowledgement raises seen_ to 1 and passes;
    // the second matches and disarms the fault, which therefore strikes once per session.
    bool faultDue(const std::string& name) {
        if (!faultArmed_) return false;
        if (!fault_.afterMessage.empty() && fault_.afterMessage != name) return false;
        if (++seen_ != fault_.occurrence) return false;
        faultArmed_ = false;
        return true;
    }

    // Writes a four-byte big-endian length and then the body. The length is a separate argument so
    // that a fault can announce something other than the body's size.
    bool sendFrame(uint32_t length, const std::string& body) {
        std::string frame(4, '\0');
        frame[0] = static_cast<char>(length >> 24);
        frame[1] = static_cast<char>(length >> 16);
        frame[2] = static_cast<char>(length >> 8);
        frame[3] = static_cast<char>(length);
        return ctx_.conn.writeAll(frame + body);
    }

    // Every later answer goes out one byte per trickle interval.
    void slowDown() {
        std::chrono::milliseconds interval;
        {
            // The lock covers only the copy; the connection is touched after mu is released.
            std::lock_guard<std::mutex> g(ctx_.state.mu);
            interval = ctx_.state.trickleInterval;
        }
        ctx_.conn.setReplies(Connection::Replies::Trickled, interval);
    }

    // Reads and drops what the host sends until it goes away.
    void stayQuiet() {
        Plist ignored;
        while (ctx_.receive(&ignored)) {
        }
    }

    // Plays the fault out. Kinds that break out of the switch keep the connection open and silent,
    // so the host has to cope by itself; Cut, ShortBody and Disconnect return at once and end the
    // session.
    void strike() {
        switch (fault_.kind) {
        case SyncFault::Cut:
            ctx_.conn.cut();
            return;
        case SyncFault::ZeroLength:
            sendFrame(0, std::string());
            break;
        case SyncFault::NegativeLength:
            // Read as a signed 32-bit number, this length is -2147483632. Its low bits give 16,
            // the number of bytes that really follow.
            sendFrame(0x80000010u, std::string(16, 'x'));
            break;
        case SyncFault::OversizedLength:
            sendFrame(kOversizedLength, std::string(64, 'x'));
            break;
        case SyncFault::NotPlist: {
            // Here the length is right and only the content is wrong, so the host fails in parsing
            // and not in framing.
            const std::string junk = "this is no property list";
            sendFrame(static_cast<uint32_t>(junk.size()), junk);
            break;
        }
        case SyncFault::NotArray: {
            // A well-formed property list with a dictionary at the top, where messages are arrays.
            Plist d = Plist::dict();
            d.set("MessageName", Plist::string("SDMessageProcessChanges"));
            std::string body = d.toBinary();
            sendFrame(static_cast<uint32_t>(body.size()), body);
            break;
        }
        case SyncFault::ShortBody: {
            std::string body = message({"SDMessageProcessChanges", kContactsClass}).toBinary();
            // Announces 100 bytes more than it sends, then returns, so the session ends while the
            // host still waits for the rest.
            sendFrame(static_cast<uint32_t>(body.size() + 100), body);
            return;
        }
        case SyncFault::CancelSession:
            deviceLinkSend(ctx_, message({"SDMessageCancelSession", kContactsClass, "The device cancelled the session"}));
            break;
        case SyncFault::Disconnect:
            deviceLinkSend(ctx_, message({"DLMessageDisconnect", kEmpty}));
            return;
        case SyncFault::Silent:
        case SyncFault::Slow:  // played out in run()
            break;
        }
        stayQuiet();
    }

    // Returns false only when a send fails, which ends run(). Messages ignored because of their
    // state or name return true, and the session carries on.
    bool handle(const std::string& name, const Plist& msg) {
        if (name == "SDMessageSyncDataClassWithDevice") return startSync(msg);
        if (name == "SDMessageGetAllRecordsFromDevice" || name == "SDMessageGetChangesFromDevice") {
            if (!accepted_) return true;
            // Both requests get the full set of records, since no changes are tracked. A repeated
            // request starts again from the first batch with a fresh list of keys.
            prepareBatches();
            return sendNextBatch();
        }
        if (name == "SDMessageAcknowledgeChangesFromDevice") {
            // While next_ is 0 no batch has gone out, so there is nothing to acknowledge. Five
            // records in batches of two run like this: the request sends batch 1, two
            // acknowledgements send batches 2 and 3, the third brings ready-to-receive, and
            // further ones get no answer.
            if (!accepted_ || next_ == 0) return true;
            if (next_ < batchCount_) return sendNextBatch();
            if (readyToReceiveSent_) return true;
            readyToReceiveSent_ = true;
            return deviceLinkSend(ctx_, message({"SDMessageDeviceReadyToReceiveChanges", dataClass_.c_str()}));
        }
        if (name == "SDMessageProcessChanges") {
            if (!accepted_) return true;
            return deviceLinkSend(ctx_, applyChanges(msg));
        }
        if (name == "SDMessageClearAllRecordsOnDevice") {
            if (!accepted_) return true;
            {
                // The inner scope releases mu before the reply is sent, so a slow host cannot
                // block other users of the state. The next contact id is left alone, so cleared
                // ids are not handed out again.
                std::lock_guard<std::mutex> g(ctx_.state.mu);
                ctx_.state.syncContacts.clear();
                ctx_.state.syncSubRecords.clear();
            }
            return deviceLinkSend(ctx_, message({"SDMessageDeviceWillClearAllRecords", dataClass_.c_str()}));
        }
        // Answered even when no data class was accepted. The session stays open until the host
        // disconnects, cancels or goes away.
        if (name == "SDMessageFinishSessionOnDevice")
            return deviceLinkSend(ctx_, message({"SDMessageDeviceFinishedSession", dataClass_.c_str()}));
        return true;  // anything else is left unanswered, as a device does
    }

    // Reads the data class from element 1, the computer's anchor from element 2 and its version
    // from element 4. Only success sets accepted_, which the read, change and clear messages
    // depend on.
    bool startSync(const Plist& msg) {
        dataClass_ = plistString(element(msg, 1));
        std::string reason;
        {
            std::lock_guard<std::mutex> g(ctx_.state.mu);
            auto it = ctx_.state.syncRefused.find(dataClass_);
            if (it != ctx_.state.syncRefused.end()) reason = it->second;
        }
        uint64_t version = 0;
        plist_t v = element(msg, 4);
        if (v && plist_get_node_type(v) == PLIST_UINT) plist_get_uint_val(v, &version);
        // A configured refusal wins over the built-in ones, because each later check applies only
        // while reason is still empty.
        if (reason.empty() && dataClass_ != kContactsClass) reason = "No Data Store available for data class";
        // The version is also 0 when the element is missing or is not an unsigned integer.
        if (reason.empty() && version == 0) reason = "Your computer's software is out of date. Please update and try again!";
        if (!reason.empty()) {
            // A refusal does not end the session; the host may go on to ask for another data
            // class.
            return deviceLinkSend(ctx_, message({"SDMessageRefuseToSyncDataClassWithComputer", dataClass_.c_str(),
                                                 reason.c_str()}));
        }
        accepted_ = true;
        // A computer without the device's anchor ("---") gets everything again.
        const bool known = plistString(element(msg, 2)) != "---";
        Plist reply = message({"SDMessageSyncDataClassWithComputer", dataClass_.c_str(), kEmpty});
        reply.append(Plist::string(deviceAnchor()));
        // The sync type only informs the computer. It does not change what is sent afterwards.
        reply.append(Plist::string(known ? "SDSyncTypeSlow" : "SDSyncTypeReset"));
        reply.append(Plist::uinteger(kContactsVersion));
        reply.append(Plist::string(kEmpty));
        return deviceLinkSend(ctx_, reply);
    }

    // The read's order is fixed when it starts; each batch copies its records when it goes out.
    void prepareBatches() {
        std::lock_guard<std::mutex> g(ctx_.state.mu);
        keys_ = orderedKeys(ctx_.state);
        // Keeps the division below from dividing by zero, whatever size is stored.
        perBatch_ = std::max<size_t>(1, ctx_.state.syncBatchSize);
        // Rounds up: 5 keys at 2 per batch make (5 + 1) / 2 = 3 batches. With no keys the result
        // is raised to 1, so the host still gets an answer marked as the last.
        batchCount_ = std::max<size_t>(1, (keys_.size() + perBatch_ - 1) / perBatch_);  // at least one, maybe empty
        next_ = 0;
        readyToReceiveSent_ = false;
    }

    // Needs prepareBatches first. With 5 keys and 2 per batch the ranges are [0, 2), [2, 4) and
    // [4, 5). A record deleted during the read is left out, but the batch count stays as it was.
    bool sendNextBatch() {
        Plist m = message({"SDMessageProcessChanges", dataClass_.c_str()});
        const size_t from = next_ * perBatch_;
        const size_t to = std::min(keys_.size(), from + perBatch_);
        if (from < to) {
            std::lock_guard<std::mutex> g(ctx_.state.mu);
            m.append(recordsDict(ctx_.state, keys_, from, to));
        } else {
            m.append(Plist::string(kEmpty));
        }
        // Must come before the flag, which compares the batches sent, this one included, with the
        // total: 1 < 3 and 2 < 3 say more is to come, 3 < 3 does not.
        ++next_;
        m.append(Plist::boolean(next_ < batchCount_));
        m.append(Plist::string(kEmpty));
        return deviceLinkSend(ctx_, m);
    }

    // Stores the computer's records: a key that names a record the device holds changes it,
    // any other key is a new record under a new id; "___EmptyParameterString___" in place of
    // a record deletes it. Contacts go first, so that sub-records may name a contact by the
    // computer's id of this session.
    Plist applyChanges(const Plist& msg) {
        Plist remap = Plist::dict();
        plist_t changes = element(msg, 2);
        if (changes && plist_get_node_type(changes) == PLIST_DICT) {
            // A private copy, so the borrowed nodes below stay valid while the store is changed.
            Plist all(plist_copy(changes));
            std::lock_guard<std::mutex> g(ctx_.state.mu);
            for (int pass = 0; pass < 2; ++pass) {
                for (const auto& key : all.keys()) {
                    plist_t rec = all.at(key);
                    // Any string counts as a deletion here, not just the placeholder. Deletions
                    // run in the first pass, before sub-records are stored.
                    if (plist_get_node_type(rec) == PLIST_STRING) {
                        if (pass == 0) deleteRecord(key);
                        continue;
                    }
                    if (plist_get_node_type(rec) != PLIST_DICT) continue;
                    Plist record(plist_copy(rec));
                    std::string entity = record.stringAt(kEntityKey);
                    DeviceState::SubRecordKey sub;
                    long id;
                    // The entity name decides when there is one; only a record without it is
                    // judged by the form of its key. A record with an unknown entity name is
                    // stored in neither pass.
                    const bool isContact = entity.empty() ? parseNumber(key, &id) : entity == kContactEntity;
                    if (pass == 0 && isContact) storeContact(key, std::move(record), &remap);
                    if (pass == 1 && !isContact && (kindOfEntity(entity) || (entity.empty() && parseSubKey(key, &sub))))
                        storeSubRecord(key, std::move(record), &remap);
                }
            }
        }
        Plist reply = message({"SDMessageRemapRecordIdentifiers", dataClass_.c_str()});
        // Only new records appear in the remap, so a message of pure changes or deletions is
        // answered with the placeholder.
        reply.append(remap.size() ? std::move(remap) : Plist::string(kEmpty));
        return reply;
    }

    // The caller holds mu. Deleting a contact takes its sub-records along, so none is left without
    // an owner. An unknown key does nothing.
    void deleteRecord(const std::string& key) {
        DeviceState& s = ctx_.state;
        long id;
        DeviceState::SubRecordKey sub;
        if (parseNumber(key, &id)) {
            s.syncContacts.erase(id);
            for (auto it = s.syncSubRecords.begin(); it != s.syncSubRecords.end();)
                it = it->first.contact == id ? s.syncSubRecords.erase(it) : std::next(it);
        } else if (parseSubKey(key, &sub)) {
            s.syncSubRecords.erase(sub);
        }
    }

    // The incoming record replaces the stored one whole, without merging fields. The caller holds
    // mu.
    void storeContact(const std::string& key, Plist record, Plist* remap) {
        DeviceState& s = ctx_.state;
        record.set(kEntityKey, Plist::string(kContactEntity));
        long id;
        if (parseNumber(key, &id) && s.syncContacts.count(id)) {
            s.syncContacts[id] = std::move(record);
            return;
        }
        // With 4 as the next id, an unknown key "50" is stored as contact 4. hostIds_ then maps
        // "50" to 4 for the second pass, and the remap tells the computer the same.
        id = s.syncNextContactId++;
        s.syncContacts[id] = std::move(record);
        hostIds_[key] = id;
        remap->set(key, Plist::string(std::to_string(id)));
    }

    // Settles the kind, then the owner, then the item number, and drops the record without a remap
    // entry if the kind or the owner cannot be found. The caller holds mu and has already stored
    // this message's contacts.
    void storeSubRecord(const std::string& key, Plist record, Plist* remap) {
        DeviceState& s = ctx_.state;
        DeviceState::SubRecordKey sub{0, 0, 0};
        const bool shaped = parseSubKey(key, &sub);
        // The entity name is preferred; the type in the key is the fallback for records without a
        // known one.
        const SubRecordKind* kind = kindOfEntity(record.stringAt(kEntityKey));
        if (!kind) kind = shaped ? kindOfType(sub.type) : nullptr;
        if (!kind) return;
        // The owner: the record's contact link, else the key's middle number.
        std::string owner;
        plist_t link = record.at("contact");
        if (link && plist_get_node_type(link) == PLIST_ARRAY && plist_array_get_size(link) > 0)
            owner = plistString(plist_array_get_item(link, 0));
        else if (shaped)
            owner = std::to_string(sub.contact);
        long contact = 0;
        // The session's own mapping is asked before the text is read as a device id, so an owner
        // "50" stored as contact 4 leads to 4.
        auto mapped = hostIds_.find(owner);
        if (mapped != hostIds_.end()) contact = mapped->second;
        else if (!parseNumber(owner, &contact)) return;
        if (!s.syncContacts.count(contact)) return;  // no such contact: dropped
        record.set(kEntityKey, Plist::string(kind->entity));
        // The link is rewritten with the device's id, since the one received may be the
        // computer's.
        record.set("contact", ownerArray(contact));
        // Built from the resolved kind and contact, not from the raw key: "3/50/0" becomes {3, 4,
        // 0} when "50" was stored as 4. An item of -1 means the key gave none, so the record is
        // new.
        DeviceState::SubRecordKey target{kind->type, contact, shaped ? sub.item : -1};
        if (shaped && target.item >= 0 && s.syncSubRecords.count(target)) {
            s.syncSubRecords[target] = std::move(record);
            return;
        }
        // A new item gets one more than the highest of the same type for this contact, or 0 for
        // the first. Items 0 and 2 give 3; gaps are not filled.
        long item = 0;
        auto it = s.syncSubRecords.lower_bound(DeviceState::SubRecordKey{-1, contact, 0});
        for (; it != s.syncSubRecords.end() && it->first.contact == contact; ++it)
            if (it->first.type == kind->type) item = std::max(item, it->first.item + 1);
        target.item = item;
        s.syncSubRecords[target] = std::move(record);
        remap->set(key, Plist::string(subKeyText(target)));
    }

    // Borrowed; the context must outlive the session.
    ServiceContext& ctx_;
    uint64_t major_ = 300;
    uint64_t minor_ = 100;
    // Has meaning only while faultArmed_ is set or the fault is being played out.
    SyncFault fault_;
    bool faultArmed_ = false;
    size_t seen_ = 0;
    std::string dataClass_;
    bool accepted_ = false;
    // Keys only, not records: sendNextBatch looks each one up when its batch goes out.
    std::vector<std::string> keys_;
    size_t perBatch_ = 1;
    size_t batchCount_ = 0;
    // Both the number of batches sent and the index of the next one.
    size_t next_ = 0;
    bool readyToReceiveSent_ = false;
    std::map<std::string, long> hostIds_;  // the computer's ids of new contacts, this session
};

}  // namespace

// Each connection gets its own session object, so acceptance, batches and the computer's ids do
// not carry over to the next. The call returns when the session ends.
void serveMobileSync(ServiceContext& ctx) { SyncSession(ctx).run(); }

// ---- the Device API of the sync service ----

void Device::setContactRecords(const Plist& records) {
    // Anything but a dictionary is ignored and the stored records stay.
    if (records.type() != PLIST_DICT) return;
    std::lock_guard<std::mutex> g(state_->mu);
    putRecords(*state_, records);
}

// One lock covers both steps, so no record can vanish between listing the keys and copying. The
// result holds copies, inserted in the order a sync would send them.
Plist Device::contactRecords() const {
    std::lock_guard<std::mutex> g(state_->mu);
    std::vector<std::string> keys = orderedKeys(*state_);
    return recordsDict(*state_, keys, 0, keys.size());
}

// Turns a list of contacts with nested lists into keyed records. A second entry with two phone
// numbers becomes "2", "3/2/0" and "3/2/1". Nothing is stored until the whole list has passed, so
// a failure leaves the old records in place.
bool Device::setContacts(const Plist& list, std::string* error) {
    auto fail = [&](const std::string& why) {
        if (error) *error = why;
        return false;
    };
    if (list.type() != PLIST_ARRAY) return fail("Contacts is not an array");
    Plist records = Plist::dict();
    for (uint32_t i = 0; i < list.size(); ++i) {
        Plist entry(plist_copy(plist_array_get_item(list.get(), i)));
        if (entry.type() != PLIST_DICT) return fail("contact " + std::to_string(i) + " is not a dictionary");
        // Ids start at 1 because putRecords accepts only contact ids above zero.
        const long id = static_cast<long>(i) + 1;
        Plist contact = Plist::dict();
        contact.set(kEntityKey, Plist::string(kContactEntity));
        std::vector<std::pair<std::string, Plist>> subs;
        for (const auto& key : entry.keys()) {
            const SubRecordKind* kind = nullptr;
            for (const auto& k : kKinds)
                if (key == k.listKey) kind = &k;
            // A key that is not one of the list names is copied into the contact unchanged, so a
            // misspelt list name is not reported.
            if (!kind) {
                contact.set(key, entry.copyAt(key));
                continue;
            }
            Plist items = entry.copyAt(key);
            if (items.type() != PLIST_ARRAY) return fail(key + " is not an array");
            for (uint32_t j = 0; j < items.size(); ++j) {
                Plist item(plist_copy(plist_array_get_item(items.get(), j)));
                if (item.type() != PLIST_DICT) return fail(key + " holds an entry that is not a dictionary");
                item.set(kEntityKey, Plist::string(kind->entity));
                item.set("contact", ownerArray(id));
                subs.emplace_back(subKeyText(DeviceState::SubRecordKey{kind->type, id, static_cast<long>(j)}), item);
            }
        }
        records.set(std::to_string(id), contact);
        for (auto& [k, rec] : subs) records.set(k, std::move(rec));
    }
    // Takes mu itself, so this function must not hold it: std::mutex is not recursive.
    setContactRecords(records);
    return true;
}

// Sub-records are not counted.
size_t Device::contactCount() const {
    std::lock_guard<std::mutex> g(state_->mu);
    return state_->syncContacts.size();
}

// Zero is raised to 1. A read in progress keeps the size that prepareBatches copied.
void Device::setSyncBatchSize(size_t records) {
    std::lock_guard<std::mutex> g(state_->mu);
    state_->syncBatchSize = std::max<size_t>(1, records);
}

// Applies from the next read on, and to the order in which contactRecords builds its result.
void Device::setSyncRecordOrder(SyncRecordOrder order) {
    std::lock_guard<std::mutex> g(state_->mu);
    state_->syncOrder = order;
}

void Device::refuseSyncDataClass(const std::string& dataClass, const std::string& reason) {
    std::lock_guard<std::mutex> g(state_->mu);
    // startSync takes an empty reason as no refusal, so an empty one is replaced by a default
    // text.
    state_->syncRefused[dataClass] = reason.empty() ? "No Data Store available for data class" : reason;
}

// Lifts only a configured refusal. startSync still turns down a class other than Contacts.
void Device::allowSyncDataClass(const std::string& dataClass) {
    std::lock_guard<std::mutex> g(state_->mu);
    state_->syncRefused.erase(dataClass);
}

// Seen by connections opened afterwards, as a session copies the version when it is constructed.
void Device::setSyncVersion(uint64_t major, uint64_t minor) {
    std::lock_guard<std::mutex> g(state_->mu);
    state_->syncMajor = major;
    state_->syncMinor = minor;
}

// Names must match exactly, case included. On failure *out is left untouched. A new kind needs a
// row here as well as a case in strike().
bool syncFaultKindFromName(const std::string& name, SyncFault::Kind* out) {
    static const std::pair<const char*, SyncFault::Kind> kNames[] = {
        {"Cut", SyncFault::Cut},
        {"ZeroLength", SyncFault::ZeroLength},
        {"NegativeLength", SyncFault::NegativeLength},
        {"OversizedLength", SyncFault::OversizedLength},
        {"NotPlist", SyncFault::NotPlist},
        {"NotArray", SyncFault::NotArray},
        {"ShortBody", SyncFault::ShortBody},
        {"CancelSession", SyncFault::CancelSession},
        {"Disconnect", SyncFault::Disconnect},
        {"Silent", SyncFault::Silent},
        {"Slow", SyncFault::Slow},
    };
    for (const auto& [text, kind] : kNames) {
        if (name != text) continue;
        *out = kind;
        return true;
    }
    return false;
}

void Device::setSyncFault(const SyncFault& fault) {
    std::lock_guard<std::mutex> g(state_->mu);
    state_->syncFault = fault;
    state_->syncFaultSet = true;
    // Restarts the numbering, so fault.session counts connections from this call on.
    state_->syncSessions = 0;
}

// A session that has already armed the fault keeps its own copy and may still strike.
void Device::clearSyncFault() {
    std::lock_guard<std::mutex> g(state_->mu);
    state_->syncFaultSet = false;
}

}  // namespace devicesim
