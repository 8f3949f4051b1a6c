// Owning handle for a libplist node, used alike by the platform layer and the
// device manager. A PlistRef frees its node when it goes; raw plist_t values
// passed around beside it are borrowed.
#pragma once

#include <plist/plist.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class PlistRef {
public:
    PlistRef() = default;
    // Takes ownership of the node (which may be null).
    explicit PlistRef(plist_t adopted) : node_(adopted) {}
    ~PlistRef() { reset(); }

    PlistRef(PlistRef&& other) noexcept : node_(other.release()) {}
    PlistRef& operator=(PlistRef&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    PlistRef(const PlistRef&) = delete;
    PlistRef& operator=(const PlistRef&) = delete;

    // A deep copy of a node someone else owns.
    static PlistRef copyOf(plist_t borrowed) { return PlistRef(borrowed ? plist_copy(borrowed) : nullptr); }
    PlistRef clone() const { return copyOf(node_); }

    // Builders.
    static PlistRef dict() { return PlistRef(plist_new_dict()); }
    static PlistRef array() { return PlistRef(plist_new_array()); }
    static PlistRef string(const std::string& s) { return PlistRef(plist_new_string(s.c_str())); }
    static PlistRef boolean(bool b) { return PlistRef(plist_new_bool(b ? 1 : 0)); }
    static PlistRef uint(uint64_t v) { return PlistRef(plist_new_uint(v)); }
    static PlistRef real(double v) { return PlistRef(plist_new_real(v)); }
    static PlistRef data(const std::vector<uint8_t>& bytes) {
        return PlistRef(plist_new_data(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    }
    // Seconds and microseconds since 2001-01-01 00:00:00 UTC.
    static PlistRef date(int32_t sec, int32_t usec) { return PlistRef(plist_new_date(sec, usec)); }

    // Parses XML or binary property-list bytes; null when they do not parse.
    static PlistRef fromMemory(const char* bytes, size_t length) {
        plist_t node = nullptr;
        if (bytes && length > 0 && length <= UINT32_MAX) plist_from_memory(bytes, static_cast<uint32_t>(length), &node);
        return PlistRef(node);
    }

    plist_t get() const { return node_; }
    plist_t release() { return std::exchange(node_, nullptr); }
    void reset(plist_t adopted = nullptr) {
        if (node_ && node_ != adopted) plist_free(node_);
        node_ = adopted;
    }
    explicit operator bool() const { return node_ != nullptr; }
    plist_type type() const { return node_ ? plist_get_node_type(node_) : PLIST_NONE; }

    // Readers over a borrowed node; they answer nothing for a node of another type.
    // The text with the length libplist keeps, zero bytes included: libplist's copying
    // reader asserts (ends the process) on a text holding a zero byte, which any XML or
    // binary list may carry.
    static std::optional<std::string> stringOf(plist_t n) {
        if (!n || plist_get_node_type(n) != PLIST_STRING) return std::nullopt;
        uint64_t length = 0;
        const char* s = plist_get_string_ptr(n, &length);
        return s ? std::string(s, static_cast<size_t>(length)) : std::string();
    }
    // Integers as libplist keeps them: 64 bits, read here as signed.
    static std::optional<int64_t> int64Of(plist_t n) {
        if (!n || plist_get_node_type(n) != PLIST_UINT) return std::nullopt;
        uint64_t v = 0;
        plist_get_uint_val(n, &v);
        return static_cast<int64_t>(v);
    }
    static std::optional<bool> boolOf(plist_t n) {
        if (!n || plist_get_node_type(n) != PLIST_BOOLEAN) return std::nullopt;
        uint8_t v = 0;
        plist_get_bool_val(n, &v);
        return v != 0;
    }
    static std::optional<double> realOf(plist_t n) {
        if (!n || plist_get_node_type(n) != PLIST_REAL) return std::nullopt;
        double v = 0;
        plist_get_real_val(n, &v);
        return v;
    }
    static std::optional<std::vector<uint8_t>> dataOf(plist_t n) {
        if (!n || plist_get_node_type(n) != PLIST_DATA) return std::nullopt;
        char* p = nullptr;
        uint64_t len = 0;
        plist_get_data_val(n, &p, &len);
        std::vector<uint8_t> out(p, p + len);
        free(p);
        return out;
    }
    // Borrowed child of a dictionary, or null.
    static plist_t member(plist_t dict, const char* key) {
        if (!dict || !key || plist_get_node_type(dict) != PLIST_DICT) return nullptr;
        return plist_dict_get_item(dict, key);
    }

    // Calls f(key, borrowed value) for each entry of a dictionary, in its order;
    // nothing for a node of another type.
    template <class F>
    static void forEachEntry(plist_t dict, F f) {
        if (!dict || plist_get_node_type(dict) != PLIST_DICT) return;
        plist_dict_iter it = nullptr;
        plist_dict_new_iter(dict, &it);
        for (;;) {
            char* key = nullptr;
            plist_t value = nullptr;
            plist_dict_next_item(dict, it, &key, &value);
            if (!key) break;
            f(static_cast<const char*>(key), value);
            free(key);
        }
        free(it);
    }

    std::optional<std::string> asString() const { return stringOf(node_); }
    std::optional<int64_t> asInt64() const { return int64Of(node_); }
    std::optional<bool> asBool() const { return boolOf(node_); }
    std::optional<double> asReal() const { return realOf(node_); }
    std::optional<std::vector<uint8_t>> asData() const { return dataOf(node_); }
    plist_t operator[](const char* key) const { return member(node_, key); }

    // Dictionary and array building on an owned container; the item is taken over.
    bool set(const char* key, PlistRef item) {
        if (type() != PLIST_DICT || !key || !item) return false;
        plist_dict_set_item(node_, key, item.release());
        return true;
    }
    bool append(PlistRef item) {
        if (type() != PLIST_ARRAY || !item) return false;
        plist_array_append_item(node_, item.release());
        return true;
    }

    // XML text of the node ("" for no node).
    std::string toXml() const {
        if (!node_) return {};
        char* xml = nullptr;
        uint32_t len = 0;
        plist_to_xml(node_, &xml, &len);
        std::string out = xml ? std::string(xml, len) : std::string();
        free(xml);
        return out;
    }

private:
    plist_t node_ = nullptr;
};
