// Shared by the contact-session tests: a simulated device attached to the process's usbmuxd
// with the device object the host would hand over, contacts for its store, and a callback
// that records progress.
// #include "sync/support/SyncTestSupport.h"
#pragma once

#include "DeviceSim/DeviceSim.h"
#include "Interface/IContactManager.h"
#include "Module/DeviceManager/AMDevice.h"
#include "Module/Trellis/interface/ContactDef.h"
#include "platform/support/DeviceWatch.h"

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace synctest {

using devicesim::Plist;

// An attached, paired simulated device and its AMDevice, detached at the end.
class SyncDevice {
public:
    explicit SyncDevice(std::shared_ptr<devicesim::Device> device = devicesim::Device::create());
    devicesim::Device& sim() { return attached_.sim(); }
    // What the host operations take: the AMDevice as an untyped pointer.
    void* handle() { return object_.get(); }
    AMDevice& object() { return *object_; }
    // The names of the host's messages on the sync service, in order.
    std::vector<std::string> hostMessages();

private:
    platformtest::AttachedDevice attached_;
    std::shared_ptr<AMDevice> object_;
};

// One sub-record of the list form: {value, type[, label]}.
Plist item(const std::string& value, const std::string& type, const std::string& label = std::string());
// A contact of the list form with a first and last name; add fields with set().
Plist person(const std::string& first, const std::string& last);
// Appends an item under a list key ("Phone Numbers", ...) of a list-form contact.
void addItem(Plist& contact, const std::string& listKey, Plist entry);
Plist list(std::vector<Plist> contacts);

// `count` bytes of a recognisable pattern (a stand-in photo).
std::string photoBytes(size_t count, unsigned seed);

// Records every progress call.
class RecordingCallBack : public CCallBack {
public:
    void OnCallBack(CallBackType type, unsigned long long value, unsigned long long value2, void* data) override;
    std::vector<unsigned long long> values(CallBackType type) const;

private:
    mutable std::mutex mu_;
    std::vector<std::pair<CallBackType, unsigned long long>> calls_;
};

// The first names of the contacts the device holds (their own records).
std::multiset<std::string> deviceNames(devicesim::Device& sim);

// The text of a date special value of the seconds.
std::string dateValue(int seconds);

// A contact of the model with a first name and the given sub-records, ids from 0, all
// unmarked.
ST_CONTACT_USER_INFO modelContact(int id, const std::string& first,
                                  const std::vector<std::pair<int, std::string>>& items = {});

}  // namespace synctest
