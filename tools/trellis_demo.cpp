// A small host program: watches for devices, shows what the library reads of
// each (identity and state checks), backs up each device's contacts into a
// contact file with their photos and lists them, and converts a device
// backup's address book into the host's contact records.
//
//   trellis_demo [--wait SECONDS] [--backup FOLDER] [--out FOLDER]
//                [--merge FILE] [--change-contacts]
//
// The device's contacts are only read, unless --change-contacts is given:
// then a small contact file (--merge FILE, or a built-in sample) is merged
// into them with the merging restore, and the counts before and after are
// shown.

#include "Interface/IContactManager.h"
#include "Module/DeviceManager/AMDevice.h"
#include "Module/DeviceManager/Quayside.h"
#include "Module/Trellis/ContactBackupRestore.h"
#include "Module/Trellis/Trellis.h"
#include "Module/Trellis/preHeader.h"
#include "Module/Trellis/tool/DBSave.h"
#include "Platform/LogHandler/LogHandler.h"
#include "Platform/RunLoop.h"
#include "UtilityLib/std_lib/std_file.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

const char* text(const std::optional<std::string>& value) { return value ? value->c_str() : "(none)"; }

struct Options {
    int seconds = 5;
    std::vector<std::string> backups;
    std::string out = "trellis-contacts";
    std::string merge;
    bool changeContacts = false;
};

// Draws the read progress as a bar on one line.
class ProgressBar : public CCallBack {
public:
    void OnCallBack(CallBackType type, unsigned long long value, unsigned long long, void*) override {
        if (type != eCallBackReadProgress && type != eCallBackWriteProgress) return;
        std::lock_guard<std::mutex> lock(mutex_);
        const int filled = static_cast<int>(value > 100 ? 100 : value) / 5;
        std::printf("\r  %s [%-20.*s] %3llu%%", type == eCallBackReadProgress ? "reading" : "writing", filled,
                    "####################", value);
        std::fflush(stdout);
        drawn_ = true;
    }
    void finish() {
        if (drawn_) std::printf("\n");
        drawn_ = false;
    }

private:
    std::mutex mutex_;
    bool drawn_ = false;
};

std::string fullName(ST_CONTACT_USER_INFO& contact) {
    std::string name = contact.base["first name"];
    if (!contact.base["last name"].empty()) name += (name.empty() ? "" : " ") + contact.base["last name"];
    return name.empty() ? contact.base["company name"] : name;
}

// Contacts of a contact file carry -1, -2, ... in file order, so they are
// listed from the last key back; the device's ids in ascending order.
void listContacts(MAP_CONTACT_USER_INFO& contacts) {
    std::vector<ST_CONTACT_USER_INFO*> order;
    for (auto& entry : contacts) order.push_back(&entry.second);
    if (!contacts.empty() && contacts.rbegin()->first < 0) std::reverse(order.begin(), order.end());
    for (ST_CONTACT_USER_INFO* entry : order) {
        ST_CONTACT_USER_INFO& contact = *entry;
        size_t items = 0;
        for (const auto& [type, group] : contact.other) items += group.size();
        std::string image = contact.base.count("image") && !contact.base["image"].empty() ? ", photo" : "";
        std::printf("    %-24s %-22s %zu entries%s\n", fullName(contact).c_str(), contact.base["company name"].c_str(),
                    items, image.c_str());
    }
}

ST_CONTACT_USER_INFO sampleContact(const char* first, const char* last, const char* phone, const char* email) {
    ST_CONTACT_USER_INFO c;
    c.base[CONTACT_FIELD_ENTITY_NAME] = CONTACT_ENTITY_CONTACT;
    c.base["display as company"] = "person";
    c.base["first name"] = first;
    c.base["last name"] = last;
    ST_CONTACT_OTHER_ITEM_INFO p;
    p.fields[CONTACT_FIELD_ENTITY_NAME] = CONTACT_ENTITY_PHONE;
    p.fields["value"] = phone;
    p.fields["type"] = "mobile";
    c.other[CONTACT_TYPE_PHONE][0] = p;
    if (email) {
        ST_CONTACT_OTHER_ITEM_INFO e;
        e.fields[CONTACT_FIELD_ENTITY_NAME] = CONTACT_ENTITY_EMAIL;
        e.fields["value"] = email;
        e.fields["type"] = "work";
        c.other[CONTACT_TYPE_EMAIL][0] = e;
    }
    return c;
}

// A small contact file to merge in: one person the demo device knows (with a
// new e-mail address) and two new ones.
std::string writeSampleMergeFile(const std::string& folder) {
    MAP_CONTACT_USER_INFO contacts;
    contacts[-1] = sampleContact("Ada", "Lovelace", "+44 20 7946 0001", "ada@engines.example");
    contacts[-2] = sampleContact("Katherine", "Johnson", "+1 555 0123", "katherine@example.org");
    contacts[-3] = sampleContact("Edsger", "Dijkstra", "+31 40 247 9111", nullptr);
    for (auto& [id, c] : contacts) c.id = id;
    const std::string path = folder + "/merge-sample.db";
    return CDBSave::SaveContactToFile(path, &contacts) ? path : std::string();
}

// Backs the device's contacts up into the output folder, lists them and, when
// allowed, merges a small contact file into the device.
void contactRoundTrip(AMDevice& device, const Options& options) {
    const std::string folder = options.out + "/" + text(device.udid());
    ProgressBar bar;
    std::printf("Contacts of %s: backing up into %s\n", device.description().c_str(), folder.c_str());
    int code = BackupContact(&device, folder, "contact.db", &bar, nullptr);
    bar.finish();
    if (code != 0) {
        std::printf("  backup failed with code %d%s\n", code, code == 3016 ? " (the device holds no contact)" : "");
        if (code != 3016) return;
    }
    MAP_CONTACT_USER_INFO saved;
    if (code == 0 && CDBSave::LoadContactFromFile(folder + "/contact.db", &saved)) {
        std::printf("  %zu contacts saved in %s/contact.db (photos in %s/imageData):\n", saved.size(), folder.c_str(),
                    folder.c_str());
        listContacts(saved);
    }
    if (!options.changeContacts) {
        std::printf("  The device's contacts were only read (--change-contacts merges a contact file in).\n");
        return;
    }
    std::string file = options.merge.empty() ? writeSampleMergeFile(folder) : options.merge;
    MAP_CONTACT_USER_INFO incoming;
    if (file.empty() || !CDBSave::LoadContactFromFile(file, &incoming)) {
        std::printf("  cannot read the contact file to merge: %s\n", file.c_str());
        return;
    }
    std::printf("  merging %zu contacts of %s into the device:\n", incoming.size(), file.c_str());
    listContacts(incoming);
    std::printf("  contacts on the device before: %zu\n", saved.size());
    code = RestoreContact(&device, file, true, &bar);
    bar.finish();
    if (code != 0) {
        std::printf("  merging restore failed with code %d\n", code);
        return;
    }
    MAP_CONTACT_USER_INFO after;
    code = LoadContactFromDevice(&device, after, nullptr);
    if (code != 0) {
        std::printf("  reading the device again failed with code %d\n", code);
        return;
    }
    std::printf("  contacts on the device after:  %zu\n", after.size());
    listContacts(after);
}

const char* answer(int8_t value) { return value > 0 ? "yes" : value == 0 ? "no" : "cannot tell"; }

void showDevice(AMDevice& device) {
    std::printf("Device %s\n", device.description().c_str());
    std::printf("  name              %s\n", text(device.deviceName()));
    std::printf("  identifier        %s\n", text(device.udid()));
    std::printf("  version           %s\n", text(device.productVer()));
    std::printf("  product type      %s\n", text(device.productType()));
    std::printf("  serial number     %s\n", text(device.serialNumber()));
    std::printf("  reachable         %s\n", answer(device.checkDeviceInvalid()));
    std::printf("  computer trusted  %s\n", answer(device.checkDeviceTrust()));
    const int8_t passcode = device.needInputPassword();  // prints its own status line
    std::printf("  waits for passcode %s\n", answer(passcode));
    std::printf("  setup finished    %s\n", answer(device.checkDeviceFinishSetting()));
    std::printf("  backups encrypted %s\n", answer(device.checkDeviceBackupEncry()));
    std::printf("  Find My iPhone on %s\n", answer(device.findMyiPhoneIsOpen()));
}

// Waits on this thread's run loop for the first device, at most `seconds`.
void watchDevices(const Options& options) {
    const int seconds = options.seconds;
    Quayside* watcher = Quayside::singleton();
    DeviceListener listener;
    listener.deviceConnected = [](const std::shared_ptr<AMDevice>& device) {
        std::printf("Arrived: %s\n", text(device->deviceName()));
    };
    watcher->setListener(&listener);

    // Ends the wait when no device comes in time.
    std::shared_ptr<RunLoop> loop = RunLoop::current();
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    std::thread timer([&] {
        std::unique_lock<std::mutex> lock(mutex);
        if (!done.wait_for(lock, std::chrono::seconds(seconds), [&] { return finished; })) loop->stop();
    });
    bool waited = watcher->devices().empty() ? watcher->waitForConnection() : true;
    {
        std::lock_guard<std::mutex> lock(mutex);
        finished = true;
    }
    done.notify_all();
    timer.join();

    if (!waited) {
        std::printf("Device notifications are not available.\n");
    } else if (watcher->devices().empty()) {
        std::printf("No device arrived within %d seconds.\n", seconds);
    }
    for (const std::shared_ptr<AMDevice>& device : watcher->devices()) {
        showDevice(*device);
        contactRoundTrip(*device, options);
    }
    watcher->setListener(nullptr);
}

void convertBackup(const std::string& folder) {
    std::string contactFile;
    int code = TranslateToContactDB(folder, contactFile);
    if (code != 0) {
        std::printf("Backup %s: conversion failed with code %d\n", folder.c_str(), code);
        return;
    }
    std::vector<CContact*> records;
    if (!TranslateToContactData(contactFile, records)) {
        std::printf("Backup %s: no contacts in %s\n", folder.c_str(), contactFile.c_str());
        return;
    }
    std::printf("Backup %s: %zu contacts converted into %s\n", folder.c_str(), records.size(),
                contactFile.c_str());
    size_t shown = 0;
    for (CContact* record : records) {
        if (shown++ < 10) {
            std::printf("  %-24s %-24s %zu entries\n", (record->strFirstName + " " + record->strLastName).c_str(),
                        record->strCompanyName.c_str(), record->vecPhoneNumber.size());
        }
    }
    // The caller owns each record and its entries: entries first, then the record.
    for (CContact* record : records) {
        for (SPhoneNumber* entry : record->vecPhoneNumber) delete entry;
        for (SContactAddress* entry : record->vecAddress) {
            delete entry->pFields;
            delete entry;
        }
        delete record;
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // keeps our lines in order with the library's
    Options options;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--wait") == 0 && i + 1 < argc) {
            options.seconds = std::atoi(argv[++i]);
        } else if (std::strcmp(argv[i], "--backup") == 0 && i + 1 < argc) {
            options.backups.push_back(argv[++i]);
        } else if (std::strcmp(argv[i], "--out") == 0 && i + 1 < argc) {
            options.out = argv[++i];
        } else if (std::strcmp(argv[i], "--merge") == 0 && i + 1 < argc) {
            options.merge = argv[++i];
        } else if (std::strcmp(argv[i], "--change-contacts") == 0) {
            options.changeContacts = true;
        } else {
            std::fprintf(stderr,
                         "usage: %s [--wait SECONDS] [--backup FOLDER]... [--out FOLDER] [--merge FILE] "
                         "[--change-contacts]\n",
                         argv[0]);
            return 2;
        }
    }
    // The library's log goes to a file beside the contacts, not between our lines.
    STD_FILE_EnsureDirExistA(options.out);
    const std::string log = options.out + "/trellis.log";
    if (LogHandlerSetLogFile(log.c_str())) std::printf("Library log: %s\n", log.c_str());
    watchDevices(options);
    for (const std::string& folder : options.backups) convertBackup(folder);
    return 0;
}
