// The application-list operations of the device-setting queries on arbitrary
// bytes (XML or binary property lists from the host or a device). The version
// copy goes into a buffer of exactly the documented size, so a write past it
// is a sanitizer report.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "Module/Trellis/device/GetDeviceinfoAndSeting.h"
#include "support/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const long long length = static_cast<long long>(size);
    unsigned char* xml = nullptr;
    long long xmlLength = 0;
    FormatPlistToXMLData(data, length, &xml, xmlLength);
    std::unique_ptr<unsigned char[]> owned(xml);
    if (xml && (xmlLength <= 0 || xml[xmlLength] != '\0')) fuzz::Fail("XML text without its terminator");
    if (!xml && xmlLength != 0) fuzz::Fail("a length without XML text");

    for (int selector = 1; selector <= 4; ++selector) {
        const int installed = PraseAppXml(data, length, selector);
        if (installed < -1 || installed > 1) fuzz::Fail("an answer out of range");
        if (installed != -1 && !xml) fuzz::Fail("an answer for bytes that are no property list");
        std::unique_ptr<char[]> version(new char[kAppVersionBufferSize]());
        const int found = PraseAppVerXml(data, length, selector, version.get());
        if (installed == -1 && found != -1) fuzz::Fail("a version from a list that does not read");
        if (version[kAppVersionBufferSize - 1] != '\0') fuzz::Fail("the version filled the whole buffer");
    }
    return 0;
}
