/*
 * Wraps UTF-8 bytes in a heap object handed out as a const pointer. The caller owns what
 * CFStringCreateWithCString returns until passing it to CFRelease, which deletes it.
 */
#include "Platform/CFString.h"

#include <cstring>
#include <string>

struct CFStringObject {
    std::string utf8;
};

CFStringRef CFStringCreateWithCString(const char* text, CFStringEncoding encoding) {
    if (!text || encoding != kCFStringEncodingUTF8) return nullptr;
    return new CFStringObject{text};
}

bool CFStringGetCString(CFStringRef text, char* buffer, long bufferSize, CFStringEncoding encoding) {
    if (!text || !buffer || bufferSize <= 0 || encoding != kCFStringEncodingUTF8) return false;
    // The size leaves out the terminator, so a 3-byte text needs a buffer of at least 4.
    if (text->utf8.size() >= static_cast<unsigned long>(bufferSize)) return false;
    std::memcpy(buffer, text->utf8.c_str(), text->utf8.size() + 1);
    return true;
}

void CFRelease(CFStringRef text) { delete text; }
