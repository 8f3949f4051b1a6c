/*
 * Answers questions about a device's settings and installed applications by reading property
 * lists. The settings questions go through settingsValue, which makes one attempt and judges only
 * by the value that comes back. The application questions go through GetApplicationContent, which
 * opens a session with retries and turns the device's list into XML; PraseAppXml and
 * PraseAppVerXml then parse those bytes again through readApplicationList. Two allocators are in
 * play: GetApplicationContent hands out malloc memory and FormatPlistToXMLData new[] memory, so
 * each buffer must be released in its own way.
 */
#include "Module/Trellis/device/GetDeviceinfoAndSeting.h"

#include "Module/DeviceManager/AMDevice.h"
#include "Platform/MobileDevice.h"
#include "Platform/PlistLimits.h"
#include "Platform/PlistRef.h"
#include "UtilityLib/std_lib/std_str.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <optional>

namespace {

constexpr char kDataSyncDomain[] = "com.apple.mobile.data_sync";
constexpr char kFindMyDomain[] = "com.apple.fmip";
constexpr char kFindMyKey[] = "IsAssociated";
constexpr char kVersionKey[] = "CFBundleVersion";
constexpr std::size_t kCfTextBufferSize = 1024;

// The platform reference of the host's device object; null for a null object
// or a removed device.
am_device deviceReference(void* device) {
    return device ? static_cast<AMDevice*>(device)->_device : nullptr;
}

// The bundle identifier a selector names; null for any other number.
const char* bundleIdentifier(int selector) {
    switch (selector) {
        case 1: return "com.tencent.xin";
        case 2: return "net.whatsapp.WhatsApp";
        case 3: return "com.tencent.mqq";
        default: return nullptr;
    }
}

// The value of one device domain (key null: all of it) through the platform's
// connection ladder; the steps' own results are not what decides the answer:
// a device that cannot be reached simply gives no value.
PlistRef settingsValue(am_device device, const char* domain, const char* key) {
    AMDeviceConnect(device);
    AMDeviceIsPaired(device);
    AMDeviceValidatePairing(device);
    AMDeviceStartSession(device);
    // The value has to be fetched while the session is open; the PlistRef carries it past the stop
    // and disconnect below.
    PlistRef value = AMDeviceCopyValue(device, domain, key);
    AMDeviceStopSession(device);
    AMDeviceDisconnect(device);
    return value;
}

// Connection and session with one retry of each; false (disconnected) when
// either cannot be had.
bool openSession(am_device device) {
    if (AMDeviceConnect(device) != kAMDSuccess) {
        AMDeviceDisconnect(device);
        if (AMDeviceConnect(device) != kAMDSuccess) {
            AMDeviceDisconnect(device);
            return false;
        }
    }
    // On true both the session and the connection stay open, and the caller must end them, session
    // first.
    if (AMDeviceStartSession(device) == kAMDSuccess) return true;
    AMDeviceStopSession(device);
    AMDeviceDisconnect(device);
    // The session retry starts from a new connection, so one call may connect three times in the
    // worst case but starts a session at most twice. The session start is skipped when this
    // connect fails.
    if (AMDeviceConnect(device) != kAMDSuccess || AMDeviceStartSession(device) != kAMDSuccess) {
        AMDeviceDisconnect(device);
        return false;
    }
    return true;
}

// The application list in the bytes, re-serialised as XML and read back as a
// dictionary; null when any step fails or the top level is no dictionary.
PlistRef readApplicationList(const unsigned char* list, const long long& length) {
    unsigned char* xml = nullptr;
    long long xmlLength = 0;
    // Unreadable bytes leave xml null. The array comes from new[], hence the delete[] once it has
    // been parsed.
    FormatPlistToXMLData(list, length, &xml, xmlLength);
    if (!xml) return PlistRef();
    PlistRef dict(platform::plistFromDeviceBytes(xml, static_cast<std::size_t>(xmlLength)));
    delete[] xml;
    if (dict.type() != PLIST_DICT) return PlistRef();
    return dict;
}

}  // namespace

int CheckContactsiCloudisOpen(void* device) {
    am_device ref = deviceReference(device);
    if (!ref) return -1;
    PlistRef domain = settingsValue(ref, kDataSyncDomain, nullptr);
    if (!domain) return -1;
    plist_t sources = PlistRef::member(PlistRef::member(domain.get(), "Contacts"), "Sources");
    // The domain itself was read by now, so a missing or oddly typed source list means "no" (0)
    // and not "could not be asked" (-1).
    if (!sources || plist_get_node_type(sources) != PLIST_ARRAY) return 0;
    const uint32_t count = plist_array_get_size(sources);
    for (uint32_t i = 0; i < count; ++i)
        if (PlistRef::stringOf(plist_array_get_item(sources, i)) == std::optional<std::string>("iCloud")) return 1;
    return 0;
}

int CheckFindMyiPhoneisOpen(void* device) {
    am_device ref = deviceReference(device);
    if (!ref) return -1;
    PlistRef value = settingsValue(ref, kFindMyDomain, kFindMyKey);
    if (!value) return -1;
    // The value is tried as a boolean, then as an integer, then as a real number, and the first
    // type that fits decides. An integer 1 gives 1 and an integer 2 gives 0; a real 1.9 gives 1
    // and a real 2.0 gives 0. A value that fits none of them counts as off.
    if (std::optional<bool> on = value.asBool()) return *on ? 1 : 0;
    if (std::optional<int64_t> number = value.asInt64()) return *number == 1 ? 1 : 0;
    // A real number counts by its integer part (truncated toward zero).
    if (std::optional<double> real = value.asReal()) return *real >= 1.0 && *real < 2.0 ? 1 : 0;
    return 0;
}

int GetApplicationContent(unsigned char** buffer, unsigned long long& length, void* device) {
    length = 0;
    if (!buffer) return -1;
    *buffer = nullptr;
    am_device ref = deviceReference(device);
    // A failed openSession has already disconnected, so this return has nothing to undo.
    if (!ref || !openSession(ref)) return -1;

    PlistRef options = PlistRef::dict();
    options.set("ApplicationType", PlistRef::string("User"));
    PlistRef apps;
    AMDeviceLookupApplications(ref, options.get(), &apps);
    // From here on the result is 0 whatever happens: no list, no XML or no memory shows only as a
    // null buffer with length 0, which callers must test separately.
    if (apps) {
        char* xml = nullptr;
        uint32_t xmlLength = 0;
        plist_to_xml(apps.get(), &xml, &xmlLength);
        if (xml && xmlLength > 0) {
            // The length is widened before 1 is added, so that with a 64-bit size_t the largest
            // 32-bit length does not wrap to 0.
            if (auto* out = static_cast<unsigned char*>(std::malloc(std::size_t{xmlLength} + 1))) {
                // A zero byte inside the XML would end the text early for a reader that treats the
                // buffer as a C string; a blank keeps the length and all later positions the same.
                for (uint32_t i = 0; i < xmlLength; ++i)
                    out[i] = xml[i] == '\0' ? ' ' : static_cast<unsigned char>(xml[i]);
                out[xmlLength] = '\0';
                *buffer = out;
                length = xmlLength;
            }
        }
        std::free(xml);
    }
    AMDeviceStopSession(ref);
    AMDeviceDisconnect(ref);
    return 0;
}

void FormatPlistToXMLData(const unsigned char* bytes, const long long& length, unsigned char** xml,
                          long long& xmlLength) {
    xmlLength = 0;
    if (!xml) return;
    *xml = nullptr;
    // A signed length is checked for zero and below before the cast, since a negative one would
    // become a huge size. The upper bound matters where size_t is narrower than 64 bits.
    if (!bytes || length <= 0 || static_cast<unsigned long long>(length) > std::numeric_limits<std::size_t>::max())
        return;
    PlistRef list(platform::plistFromDeviceBytes(bytes, static_cast<std::size_t>(length)));
    if (!list) return;
    char* text = nullptr;
    uint32_t textLength = 0;
    plist_to_xml(list.get(), &text, &textLength);
    if (text && textLength > 0) {
        // The nothrow form turns a failed allocation into the null result callers already handle,
        // and text is still freed below.
        if (auto* out = new (std::nothrow) unsigned char[std::size_t{textLength} + 1]) {
            std::memcpy(out, text, textLength);
            out[textLength] = '\0';
            *xml = out;
            xmlLength = textLength;
        }
    }
    std::free(text);
}

int PraseAppXml(const unsigned char* list, const long long& length, int selector) {
    PlistRef apps = readApplicationList(list, length);
    // The list is checked before the selector, so an unreadable list gives -1 even for an unknown
    // selector, while a readable one gives 0.
    if (!apps) return -1;
    const char* wanted = bundleIdentifier(selector);
    if (!wanted) return 0;
    plist_dict_iter it = nullptr;
    plist_dict_new_iter(apps.get(), &it);
    int found = 0;
    for (;;) {
        char* key = nullptr;
        plist_t value = nullptr;
        plist_dict_next_item(apps.get(), it, &key, &value);
        // A null key marks the end of the dictionary. Each key is a separate allocation and is
        // freed before the loop can stop on a match; the iterator is freed after the loop.
        if (!key) break;
        if (STD_CompareNoCaseA(key, wanted) == 0) found = 1;
        std::free(key);
        if (found) break;
    }
    std::free(it);
    return found;
}

int CheckAppisInstall(void* device, int selector) {
    unsigned char* buffer = nullptr;
    unsigned long long length = 0;
    int status = GetApplicationContent(&buffer, length, device);
    if (status != 0) return status;
    // Status 0 with no buffer means the device gave no list, which must not be reported as "not
    // installed".
    if (!buffer) return -1;
    const long long size = static_cast<long long>(length);
    int answer = PraseAppXml(buffer, size, selector);
    std::free(buffer);
    return answer;
}

int PraseAppVerXml(const unsigned char* list, const long long& length, int selector, char* version) {
    if (!version) return -1;
    PlistRef apps = readApplicationList(list, length);
    if (!apps) return -1;
    if (plist_dict_get_size(apps.get()) == 0) return 0;
    const char* wanted = bundleIdentifier(selector);
    plist_t app = wanted ? plist_dict_get_item(apps.get(), wanted) : nullptr;
    // Something absent (application or version entry) gives 0 with version untouched; something
    // present but of the wrong type gives -1.
    if (!app) return 0;
    if (plist_get_node_type(app) != PLIST_DICT) return -1;
    plist_t entry = plist_dict_get_item(app, kVersionKey);
    if (!entry) return 0;
    std::optional<std::string> text = PlistRef::stringOf(entry);
    if (!text) return -1;
    // At most 63 bytes are copied and no terminator is added, so the caller's buffer must be
    // zero-filled: "8.0" written over an old "10.25" would read "8.025".
    std::memcpy(version, text->data(), std::min(text->size(), kAppVersionBufferSize - 1));
    return 0;
}

void GetAppVersion(void* device, int selector, char* version) {
    if (!version) return;
    unsigned char* buffer = nullptr;
    unsigned long long length = 0;
    // Returning here needs no free: the buffer is still null whenever the status is not 0.
    if (GetApplicationContent(&buffer, length, device) != 0 || !buffer) return;
    const long long size = static_cast<long long>(length);
    PraseAppVerXml(buffer, size, selector, version);
    std::free(buffer);
}

std::string cf_toString(CFStringRef text) {
    // The buffer starts as zeros, so it reads as an empty text if nothing is written to it.
    char buffer[kCfTextBufferSize] = {};
    CFStringGetCString(text, buffer, sizeof buffer, kCFStringEncodingUTF8);
    return buffer;
}
