/*
 * Builds contacts in two shapes for the sync tests and reads back what a run left behind. The
 * property-list helpers nest: item makes a sub-record, addItem puts it under a list key of a
 * person, and list gathers the persons for the simulated store, while modelContact fills the
 * host's own struct for writes. After a run, hostMessages and deviceNames question the simulator.
 */
#include "sync/support/SyncTestSupport.h"

#include "Module/Trellis/preHeader.h"

namespace synctest {

// The device object is looked up from the attachment's reference, so attached_ has to stay
// declared before object_ in the class.
SyncDevice::SyncDevice(std::shared_ptr<devicesim::Device> device)
    : attached_(std::move(device)), object_(AMDevice::deviceFrom(attached_.ref())) {}

std::vector<std::string> SyncDevice::hostMessages() {
    std::vector<std::string> names;
    for (const auto& r : sim().requests("com.apple.mobilesync")) names.push_back(r.name);
    return names;
}

Plist item(const std::string& value, const std::string& type, const std::string& label) {
    Plist d = Plist::dict();
    d.set("value", Plist::string(value));
    d.set("type", Plist::string(type));
    if (!label.empty()) d.set("label", Plist::string(label));
    return d;
}

Plist person(const std::string& first, const std::string& last) {
    Plist c = Plist::dict();
    c.set("first name", Plist::string(first));
    if (!last.empty()) c.set("last name", Plist::string(last));
    c.set("display as company", Plist::string("person"));
    return c;
}

void addItem(Plist& contact, const std::string& listKey, Plist entry) {
    // The list is fetched, extended and set again under its key. A contact without the key starts
    // from an empty array, so the first call creates the list.
    Plist items = contact.copyAt(listKey);
    if (!items) items = Plist::array();
    items.append(std::move(entry));
    contact.set(listKey, std::move(items));
}

Plist list(std::vector<Plist> contacts) {
    Plist a = Plist::array();
    for (auto& c : contacts) a.append(std::move(c));
    return a;
}

std::string photoBytes(size_t count, unsigned seed) {
    std::string bytes(count, '\0');
    unsigned x = seed * 2654435761u + 1;
    for (size_t i = 0; i < count; ++i) {
        x = x * 1103515245u + 12345u;
        // Bits 16 to 23 are taken because the low bits of such a generator repeat quickly. With
        // seed 0 the state goes from 1 to 1103527590, which gives 0xC6 as the first byte.
        bytes[i] = static_cast<char>(x >> 16);
    }
    return bytes;
}

void RecordingCallBack::OnCallBack(CallBackType type, unsigned long long value, unsigned long long, void*) {
    std::lock_guard<std::mutex> g(mu_);
    calls_.emplace_back(type, value);
}

std::vector<unsigned long long> RecordingCallBack::values(CallBackType type) const {
    std::lock_guard<std::mutex> g(mu_);
    std::vector<unsigned long long> out;
    for (const auto& [t, v] : calls_)
        if (t == type) out.push_back(v);
    return out;
}

std::string dateValue(int seconds) {
    return my_plist_make_special_value(PLIST_SPECIAL_TYPE_DATE, PLIST_SPECIAL_TAG_DATE, std::to_string(seconds));
}

ST_CONTACT_USER_INFO modelContact(int id, const std::string& first,
                                  const std::vector<std::pair<int, std::string>>& items) {
    ST_CONTACT_USER_INFO c;
    c.id = id;
    c.base[CONTACT_FIELD_ENTITY_NAME] = CONTACT_ENTITY_CONTACT;
    c.base["first name"] = first;
    // Sub-record ids count up separately for each type: two phones and one address of another type
    // get 0, 1 and 0.
    std::map<int, int> next;
    for (const auto& [type, value] : items) {
        ST_CONTACT_OTHER_ITEM_INFO it;
        it.fields[CONTACT_FIELD_ENTITY_NAME] = GetContactOtherEntityName(type);
        it.fields["value"] = value;
        it.fields["type"] = "home";
        c.other[type][next[type]++] = it;
    }
    return c;
}

std::multiset<std::string> deviceNames(devicesim::Device& sim) {
    std::multiset<std::string> names;
    Plist records = sim.contactRecords();
    for (const auto& key : records.keys())
        if (key.find('/') == std::string::npos) names.insert(Plist(records.copyAt(key)).stringAt("first name"));
    return names;
}

}  // namespace synctest
