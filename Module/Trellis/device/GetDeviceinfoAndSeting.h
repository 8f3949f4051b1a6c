// Short questions about a connected device's settings, for the host to ask
// before or beside a contact operation: iCloud among the contact sources,
// Find My iPhone, the user's applications and three messaging applications
// with their versions. Nothing is logged.
//
// A device argument is the AMDevice object (Module/DeviceManager/AMDevice.h)
// as an untyped pointer; only its _device member is read. A null pointer, or
// an object whose device was removed, is answered -1 (GetAppVersion: nothing
// written) without any platform call. Each question opens and closes its own
// connection and session on the caller's thread.
//
// Answers: 1 yes, 0 no, -1 the device could not be asked or the data could
// not be read.
//
// Application selectors: 1 "com.tencent.xin", 2 "net.whatsapp.WhatsApp",
// 3 "com.tencent.mqq"; any other number names no application.
//
// Property-list bytes handed in (XML or binary) and those a device sends are
// outside input: damaged lists, lists nested deeper than
// platform::kPlistMaxDepth and lists that would make more than
// platform::kPlistMaxObjects nodes (Platform/PlistLimits.h) are refused
// before they are parsed.
#pragma once

#include "Platform/CFString.h"

#include <cstddef>
#include <string>

// The version buffer a caller hands to PraseAppVerXml and GetAppVersion must
// hold at least this many bytes. At most kAppVersionBufferSize - 1 bytes of
// the version are written, so a zero-filled buffer of this size always ends
// as a terminated text; a longer version is cut there.
constexpr std::size_t kAppVersionBufferSize = 64;

// Whether "iCloud" (exactly) is among the sources of the device's contacts.
// -1 when the device gives no "com.apple.mobile.data_sync" domain.
int CheckContactsiCloudisOpen(void* device);

// Whether Find My iPhone is on: "IsAssociated" of "com.apple.fmip" is true or
// a number whose integer part is 1. -1 when the device gives no such value.
int CheckFindMyiPhoneisOpen(void* device);

// The user's applications (bundle identifier -> attributes) as an XML
// property list: *buffer receives length + 1 bytes from malloc (released by
// the caller with free), the XML with every zero byte made a blank and a zero
// after it; length does not count that zero. Connecting and starting the
// session are each tried twice. -1 (buffer null) when no connection or
// session could be had, or for a null buffer place; otherwise 0, with *buffer
// still null when the device listed nothing.
int GetApplicationContent(unsigned char** buffer, unsigned long long& length, void* device);

// The property list in the bytes, as XML text: *xml receives an array of
// xmlLength + 1 bytes from new[] (released by the caller with delete[]), the
// text and a terminating zero. *xml stays null and xmlLength 0 when the bytes
// are null, empty or not a property list within the limits.
void FormatPlistToXMLData(const unsigned char* bytes, const long long& length, unsigned char** xml,
                          long long& xmlLength);

// Whether an application list (a dictionary keyed by bundle identifier, as
// GetApplicationContent gives it) names the selector's application, ignoring
// letter case. -1 when the list cannot be read or is not a dictionary.
int PraseAppXml(const unsigned char* list, const long long& length, int selector);

// Whether the device holds the selector's application. -1 when the device
// could not be asked or gave no list.
int CheckAppisInstall(void* device, int selector);

// Copies the "CFBundleVersion" text of the selector's application, looked up
// exactly (same letter case), into version: the text's bytes only, without a
// terminating zero, at most kAppVersionBufferSize - 1 of them; the bytes
// after them are not touched. 0 whether or not a version was found; -1 when
// the list cannot be read or is not a dictionary, when the application's
// entry is not a dictionary or its version not a text, and for a null
// version buffer.
int PraseAppVerXml(const unsigned char* list, const long long& length, int selector, char* version);

// The same for the device's own list; any failure leaves version as it was.
void GetAppVersion(void* device, int selector, char* version);

// The text as UTF-8; empty when that takes more than 1023 bytes.
std::string cf_toString(CFStringRef text);
