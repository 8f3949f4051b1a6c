/*
 * Wraps libplist calls for building arrays, reading strings and dates, and turning nodes into XML,
 * with std::string results where text is returned. The array adders all go through
 * my_plist_array_insert_item, and saving goes through my_plist_get_xml. Nodes returned by the
 * create functions belong to the caller until they are put into a container.
 */
#include "Module/Trellis/tool/PlistTool.h"

#include <plist/plist.h>

#include <climits>
#include <cstdint>
#include <cstdlib>

#include "UtilityLib/std_lib/std_file.h"
#include "UtilityLib/std_lib/std_path.h"
#include "UtilityLib/std_lib/std_str.h"

std::string my_plist_get_string(void* node) {
    plist_t n = static_cast<plist_t>(node);
    if (!n || plist_get_node_type(n) != PLIST_STRING) return std::string();
    uint64_t length = 0;
    // Points into the node's own storage, so it is copied and not freed.
    const char* text = plist_get_string_ptr(n, &length);
    return text ? std::string(text, static_cast<size_t>(length)) : std::string();
}

void my_plist_array_insert_item(void* array, void* item) {
    if (!array || !item || plist_get_node_type(static_cast<plist_t>(array)) != PLIST_ARRAY) return;
    plist_t a = static_cast<plist_t>(array);
    // The array's size is the index just past its last element. The array owns the item from here
    // on.
    plist_array_insert_item(a, static_cast<plist_t>(item), plist_array_get_size(a));
}

void my_plist_array_add_string(void* array, const char* text) {
    my_plist_array_insert_item(array, plist_new_string(text ? text : ""));
}

void my_plist_array_add_int(void* array, int value) {
    // Going through int64_t first keeps the sign bits: -1 is stored as 18446744073709551615.
    my_plist_array_insert_item(array, plist_new_uint(static_cast<uint64_t>(static_cast<int64_t>(value))));
}

bool my_plist_array_find_string(void* array, const char* text, bool /*flag*/) {
    plist_t a = static_cast<plist_t>(array);
    if (!a || !text || plist_get_node_type(a) != PLIST_ARRAY) return false;
    const uint32_t n = plist_array_get_size(a);
    for (uint32_t i = 0; i < n; ++i) {
        plist_t item = plist_array_get_item(a, i);
        if (plist_get_node_type(item) != PLIST_STRING) continue;
        if (STD_CompareNoCaseA(my_plist_get_string(item), text) == 0) return true;
    }
    return false;
}

void* my_plist_create_data_item(const char* path) {
    if (!path || !STD_PATH_ExistA(path)) return nullptr;
    int length = 0;
    char* bytes = STD_FILE_ReadBufA(path, &length);
    if (!bytes) return nullptr;
    // libplist copies the bytes into the node, so the file buffer can be freed right after.
    plist_t node = plist_new_data(bytes, static_cast<uint64_t>(length < 0 ? 0 : length));
    free(bytes);
    return node;
}

void* my_plist_create_date_item(std::string seconds) {
    return plist_new_date(STD_GetNumA(seconds), 0);
}

std::string my_plist_get_date(void* node, int* seconds) {
    int32_t sec = 0;
    int32_t usec = 0;
    plist_get_date_val(static_cast<plist_t>(node), &sec, &usec);
    // Only zero in both parts counts as the epoch; 0 seconds with some microseconds goes on and
    // gives "0".
    if (sec == 0 && usec == 0) return "";
    if (seconds) *seconds = sec;
    if (sec == INT_MIN) return "";
    return STD_FormatA("%d", sec);
}

std::string my_plist_get_xml(void* node) {
    if (!node) return "";
    char* xml = nullptr;
    uint32_t length = 0;
    plist_to_xml(static_cast<plist_t>(node), &xml, &length);
    std::string text = xml ? std::string(xml, length) : std::string();
    // The buffer comes from libplist and has been copied into text by now.
    free(xml);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

// Unlike my_plist_get_xml, this hands libplist's buffer to the caller, who must free it, and keeps
// the final line feed.
void my_plist_to_xml(void* node, char** xml, unsigned* length) {
    uint32_t n = 0;
    plist_to_xml(static_cast<plist_t>(node), xml, &n);
    if (length) *length = n;
}

bool my_plist_save_to_file(void* node, std::string path) {
    const std::string xml = my_plist_get_xml(node);
    // Returning here leaves a file already at path as it was when there is no XML to write.
    if (xml.empty()) return false;
    return STD_FILE_WriteBufA(path, xml.data(), static_cast<int>(xml.size()));
}
