/*
 * Holds a device-link conversation in which each message is an array led by its name. Creation
 * starts the service and runs the version exchange before handing out the object, so a contact
 * request follows that exchange on the same socket. Destruction sends the farewell while the base
 * still holds the socket open.
 */
#include "Module/DeviceManager/AMMobileSync.h"

#include "Module/DeviceManager/AMDevice.h"
#include "Platform/PlistDescription.h"
#include "Platform/SystemLog.h"

#include <chrono>

namespace {

constexpr const char* kServiceName = "com.apple.mobilesync";
// Seconds from 1970-01-01 to 2001-01-01, the epoch of property-list dates.
constexpr int64_t kPlistEpochOffset = 978307200;

PlistRef list(std::initializer_list<const char*> texts) {
    PlistRef l = PlistRef::array();
    for (const char* t : texts) l.append(PlistRef::string(t));
    return l;
}

// Splits the time into whole seconds since 2001 and leftover microseconds: 1700000000123456
// microseconds since 1970 become 721692800 and 123456.
PlistRef now() {
    auto since1970 = std::chrono::system_clock::now().time_since_epoch();
    auto usec = std::chrono::duration_cast<std::chrono::microseconds>(since1970).count();
    return PlistRef::date(static_cast<int32_t>(usec / 1000000 - kPlistEpochOffset), static_cast<int32_t>(usec % 1000000));
}

}  // namespace

std::unique_ptr<AMMobileSync> AMMobileSync::initWithAMDevice(AMDevice& device) {
    int32_t socket = device._startService(kServiceName);
    if (socket == 0) return nullptr;
    std::unique_ptr<AMMobileSync> sync(new AMMobileSync(socket));
    sync->versionExchange();
    return sync;
}

void AMMobileSync::versionExchange() {
    NSLog("waiting for the version exchange");
    // The device's message is read before the answer goes out; skipping this read would leave each
    // later read one message behind.
    NSLog("%s", PlistDescription(readXMLReply().get()).c_str());
    NSLog("sending OK");
    PlistRef ok = list({"DLMessageVersionExchange", "DLVersionsOk"});
    ok.append(PlistRef::uint(100));
    ok.append(PlistRef::uint(100));
    sendXMLRequest(ok);
    NSLog("%s", PlistDescription(readXMLReply().get()).c_str());
}

PlistRef AMMobileSync::getContactData() {
    PlistRef request = list({"SDMessageGetAllRecordsFromDevice", "com.apple.Contacts", "---"});
    request.append(now());
    request.append(PlistRef::uint(106));
    request.append(PlistRef::string("___EmptyParameterString___"));
    // The record request is nested as the second element, so the device-link name stays first in
    // the outer array.
    PlistRef message = list({"DLMessageProcessMessage"});
    message.append(std::move(request));
    NSLog("sending %s", PlistDescription(message.get()).c_str());
    if (sendXMLRequest(message)) {
        NSLog("waiting reply");
        NSLog("%s", PlistDescription(readXMLReply().get()).c_str());
    }
    return PlistRef();
}

AMMobileSync::~AMMobileSync() { sendXMLRequest(list({"DLMessageDisconnect", "So long and thanks for all the fish"})); }
