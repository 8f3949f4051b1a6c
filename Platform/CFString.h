// Texts in the platform's string-object shape (CFStringRef), for the exported
// functions whose signatures take one. The object keeps the text's UTF-8 bytes
// as given; only UTF-8 is offered.
#pragma once

#include <cstdint>

struct CFStringObject;
typedef const CFStringObject* CFStringRef;
typedef uint32_t CFStringEncoding;
constexpr CFStringEncoding kCFStringEncodingUTF8 = 0x08000100;

// A new text from zero-terminated bytes; null for a null text or another
// encoding. Released with CFRelease.
CFStringRef CFStringCreateWithCString(const char* text, CFStringEncoding encoding);
// Copies the text and a terminating zero into the buffer. False, with the
// buffer untouched, when they do not fit, for a null text or buffer, or for
// another encoding.
bool CFStringGetCString(CFStringRef text, char* buffer, long bufferSize, CFStringEncoding encoding);
// Releases a text made here; null is ignored.
void CFRelease(CFStringRef text);
