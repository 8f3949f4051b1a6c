// An owning handle for a libplist node, used by the simulated device's API.
#pragma once

#include <plist/plist.h>

#include <cstdint>
#include <string>
#include <vector>

namespace devicesim {

// Owns one libplist node (or nothing). Copies are deep.
class Plist {
public:
    Plist() = default;
    explicit Plist(plist_t adopted) : node_(adopted) {}
    Plist(const Plist& other) : node_(other.node_ ? plist_copy(other.node_) : nullptr) {}
    Plist(Plist&& other) noexcept : node_(other.node_) { other.node_ = nullptr; }
    Plist& operator=(Plist other) noexcept { std::swap(node_, other.node_); return *this; }
    ~Plist() { if (node_) plist_free(node_); }

    static Plist dict() { return Plist(plist_new_dict()); }
    static Plist array() { return Plist(plist_new_array()); }
    static Plist string(const std::string& s) { return Plist(plist_new_string(s.c_str())); }
    static Plist uinteger(uint64_t v) { return Plist(plist_new_uint(v)); }
    // libplist 2.2 keeps every integer as 64 bits; a negative one is stored two's complement.
    static Plist integer(int64_t v) { return Plist(plist_new_uint(static_cast<uint64_t>(v))); }
    static Plist boolean(bool v) { return Plist(plist_new_bool(v ? 1 : 0)); }
    static Plist real(double v) { return Plist(plist_new_real(v)); }
    static Plist data(const std::string& bytes) { return Plist(plist_new_data(bytes.data(), bytes.size())); }
    // Seconds since 2001-01-01 00:00:00 UTC (libplist 2.2's epoch).
    static Plist date(int32_t sec, int32_t usec = 0) { return Plist(plist_new_date(sec, usec)); }
    // XML or binary; a null Plist when the bytes are no property list.
    static Plist parse(const std::string& bytes);
    static Plist parseFile(const std::string& path);

    plist_t get() const { return node_; }
    plist_t release() { plist_t n = node_; node_ = nullptr; return n; }
    explicit operator bool() const { return node_ != nullptr; }
    plist_type type() const { return node_ ? plist_get_node_type(node_) : PLIST_NONE; }

    std::string toXml() const;
    std::string toBinary() const;

    // Dictionary helpers; each answers "absent" (empty, 0, false, null) for a missing key or
    // a value of another type.
    plist_t at(const std::string& key) const;           // borrowed node or null
    Plist copyAt(const std::string& key) const;         // deep copy or null
    std::string stringAt(const std::string& key) const;
    bool hasKey(const std::string& key) const { return at(key) != nullptr; }
    void set(const std::string& key, Plist value);      // dictionary only
    void append(Plist value);                           // array only
    uint32_t size() const;                              // array or dictionary
    std::vector<std::string> keys() const;              // dictionary keys, in order

    // Scalar readers for this node.
    std::string asString() const;
    uint64_t asUInt() const;
    bool asBool() const;
    std::string asData() const;

private:
    plist_t node_ = nullptr;
};

// Text of a borrowed node when it is a string, else empty.
std::string plistString(plist_t node);

}  // namespace devicesim
