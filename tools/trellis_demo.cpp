// A small host program: watches for devices, shows what the library reads of
// each (identity and state checks), and converts a device backup's address
// book into the host's contact records.
//
//   trellis_demo [--wait SECONDS] [--backup FOLDER]

#include "Interface/IContactManager.h"
#include "Module/DeviceManager/AMDevice.h"
#include "Module/DeviceManager/Quayside.h"
#include "Module/Trellis/Trellis.h"
#include "Platform/RunLoop.h"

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
void watchDevices(int seconds) {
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
    for (const std::shared_ptr<AMDevice>& device : watcher->devices()) showDevice(*device);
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
    int seconds = 5;
    std::vector<std::string> backups;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--wait") == 0 && i + 1 < argc) {
            seconds = std::atoi(argv[++i]);
        } else if (std::strcmp(argv[i], "--backup") == 0 && i + 1 < argc) {
            backups.push_back(argv[++i]);
        } else {
            std::fprintf(stderr, "usage: %s [--wait SECONDS] [--backup FOLDER]...\n", argv[0]);
            return 2;
        }
    }
    watchDevices(seconds);
    for (const std::string& folder : backups) convertBackup(folder);
    return 0;
}
