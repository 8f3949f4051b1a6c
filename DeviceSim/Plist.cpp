/*
 * Wraps libplist's C calls so that callers deal in std::string and owning handles. Parsing yields
 * a Plist that is null on failure, and the readers check the node's type first, so a null or
 * mismatched node gives an empty result instead of reaching libplist. Buffers that libplist
 * allocates are copied into a string and freed before returning.
 */
#include "DeviceSim/Plist.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace devicesim {

Plist Plist::parse(const std::string& bytes) {
    if (bytes.empty()) return Plist();
    plist_t node = nullptr;
    // The binary format is recognised by its header; everything else is tried as XML. A failed
    // parse leaves node null.
    if (plist_is_binary(bytes.data(), static_cast<uint32_t>(bytes.size())))
        plist_from_bin(bytes.data(), static_cast<uint32_t>(bytes.size()), &node);
    else
        plist_from_xml(bytes.data(), static_cast<uint32_t>(bytes.size()), &node);
    return Plist(node);
}

Plist Plist::parseFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return Plist();
    std::ostringstream ss;
    ss << in.rdbuf();
    return parse(ss.str());
}

std::string Plist::toXml() const {
    if (!node_) return std::string();
    char* xml = nullptr;
    uint32_t len = 0;
    plist_to_xml(node_, &xml, &len);
    std::string out(xml ? xml : "", xml ? len : 0);
    if (xml) plist_to_xml_free(xml);
    return out;
}

std::string Plist::toBinary() const {
    if (!node_) return std::string();
    char* bin = nullptr;
    uint32_t len = 0;
    plist_to_bin(node_, &bin, &len);
    std::string out(bin ? bin : "", bin ? len : 0);
    if (bin) plist_to_bin_free(bin);
    return out;
}

// The node still belongs to this dictionary: do not free it, or keep it past a change to that
// entry.
plist_t Plist::at(const std::string& key) const {
    if (type() != PLIST_DICT) return nullptr;
    return plist_dict_get_item(node_, key.c_str());
}

Plist Plist::copyAt(const std::string& key) const {
    plist_t n = at(key);
    return n ? Plist(plist_copy(n)) : Plist();
}

std::string Plist::stringAt(const std::string& key) const { return plistString(at(key)); }

// release() hands the node to the dictionary, which frees it from then on. When nothing is stored,
// the by-value parameter frees it instead.
void Plist::set(const std::string& key, Plist value) {
    if (type() != PLIST_DICT || !value) return;
    plist_dict_set_item(node_, key.c_str(), value.release());
}

void Plist::append(Plist value) {
    if (type() != PLIST_ARRAY || !value) return;
    plist_array_append_item(node_, value.release());
}

uint32_t Plist::size() const {
    if (type() == PLIST_ARRAY) return plist_array_get_size(node_);
    if (type() == PLIST_DICT) return plist_dict_get_size(node_);
    return 0;
}

std::vector<std::string> Plist::keys() const {
    std::vector<std::string> out;
    if (type() != PLIST_DICT) return out;
    plist_dict_iter it = nullptr;
    plist_dict_new_iter(node_, &it);
    for (;;) {
        char* key = nullptr;
        plist_t val = nullptr;
        plist_dict_next_item(node_, it, &key, &val);
        // A null value marks the end of the dictionary.
        if (!val) { free(key); break; }
        out.emplace_back(key ? key : "");
        free(key);
    }
    free(it);
    return out;
}

std::string Plist::asString() const { return plistString(node_); }

// A negative integer comes back as its two's complement, so -1 reads as 18446744073709551615.
uint64_t Plist::asUInt() const {
    uint64_t v = 0;
    if (type() == PLIST_UINT) plist_get_uint_val(node_, &v);
    return v;
}

bool Plist::asBool() const {
    uint8_t v = 0;
    if (type() == PLIST_BOOLEAN) plist_get_bool_val(node_, &v);
    return v != 0;
}

std::string Plist::asData() const {
    if (type() != PLIST_DATA) return std::string();
    char* d = nullptr;
    uint64_t len = 0;
    plist_get_data_val(node_, &d, &len);
    // Built with the length, so zero bytes inside the data survive.
    std::string out(d ? d : "", d ? len : 0);
    free(d);
    return out;
}

std::string plistString(plist_t node) {
    if (!node || plist_get_node_type(node) != PLIST_STRING) return std::string();
    char* s = nullptr;
    plist_get_string_val(node, &s);
    std::string out(s ? s : "");
    free(s);
    return out;
}

}  // namespace devicesim
