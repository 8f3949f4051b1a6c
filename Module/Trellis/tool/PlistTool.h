// Small helpers over libplist nodes for the sync session and the Contacts
// record exchange. A node is passed as void* (a plist_t) as the session does.
#ifndef TRELLIS_MODULE_TRELLIS_TOOL_PLISTTOOL_H
#define TRELLIS_MODULE_TRELLIS_TOOL_PLISTTOOL_H

#include <string>

// The text of a string node, "" for anything else. Reads the node's own
// length, so a text from a device that holds a zero byte is taken whole
// (libplist's copying getter aborts the process on one).
std::string my_plist_get_string(void* node);
// Appends item at the end of array; nothing when either is null or array is
// no array node.
void my_plist_array_insert_item(void* array, void* item);
void my_plist_array_add_string(void* array, const char* text);
// An unsigned-integer node holding value widened with its sign to 64 bits.
void my_plist_array_add_int(void* array, int value);
// Whether some string element equals text without regard to ASCII case; the
// flag has no effect.
bool my_plist_array_find_string(void* array, const char* text, bool flag);
// A data node holding the whole file; null when it is missing or unreadable.
void* my_plist_create_data_item(const char* path);
// A date node of the decimal seconds since 2001-01-01 00:00:00 UTC.
void* my_plist_create_date_item(std::string seconds);
// The date's seconds as "%d"; "" for the epoch itself (seconds untouched) and
// for INT_MIN.
std::string my_plist_get_date(void* node, int* seconds);

// XML text of a node without its final line feed; "" for none.
std::string my_plist_get_xml(void* node);
void my_plist_to_xml(void* node, char** xml, unsigned* length);
bool my_plist_save_to_file(void* node, std::string path);

#endif  // TRELLIS_MODULE_TRELLIS_TOOL_PLISTTOOL_H
