// Small helpers shared by the contact code: the per-process cache folder,
// time texts, special values, the device check, progress calls and the
// no-break-space filter.
#ifndef TRELLIS_MODULE_TRELLIS_PREHEADER_H
#define TRELLIS_MODULE_TRELLIS_PREHEADER_H

#include <string>

#include "Interface/IContactManager.h"
#include "Module/Trellis/interface/ContactDef.h"
#include "Platform/LogHandler/LogHandler.h"

// Tag of the special value that carries a property-list date in a text field.
#define PLIST_SPECIAL_TAG_DATE "PLIST_DATE"
// The property-list library's node type of a date, as callers pass it.
#define PLIST_SPECIAL_TYPE_DATE 6

// The per-process cache folder "<parent of the executable's folder>/cache/
// <month>_<day>_<hour>_<minute>_<second>", normalised and created on the
// first call; every call returns the same kept text. The first call must not
// race with another.
const std::string* GetCacheDir();

// Local time as "%d_%d_%d_%d_%d" (month, day, hour, minute, second).
std::string GetCurTime();
// Local time as "%d-%02d-%02dT%02d:%02d:%02d".
std::string get_apple_time();
// The given seconds since 1970 in local time as "%d-%02d-%02d %02d:%02d:%02d";
// "" when they cannot be converted.
std::string get_time(long seconds);

// "plist$$<tag>$$__<text>". The node type is not used.
std::string my_plist_make_special_value(int type, std::string tag, std::string text);
// The text of a special value, with its trimmed tag stored in tag; any other
// text is returned unchanged and leaves tag as it was.
std::string my_plist_parse_special_value(std::string text, std::string& tag);

// Whether the host's device object is there at all.
bool CheckDevice(void* device);

// Calls the callback's OnCallBack with the values unchanged; null is skipped.
void SendCallBackSafe(CCallBack* callback, CallBackType type, unsigned long long value,
                      unsigned long long value2, void* data);
// Reports the percentage moving from `from` to `to` as current goes from 0 to
// total, clamped to that range (from when total is 0); null is skipped.
void SendCallBackEx(CCallBack* callback, CallBackType type, int from, int to, int current,
                    int total);

// Replaces every UTF-8 no-break space (C2 A0) by one ordinary space.
void FilterUtf8Space(std::string& text);

// Loads a contact file; true only when it loaded and holds at least one
// contact (the collection is cleared first).
bool LoadContactFromFile(std::string path, MAP_CONTACT_USER_INFO& contacts);

#endif  // TRELLIS_MODULE_TRELLIS_PREHEADER_H
