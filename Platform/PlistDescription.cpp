/*
 * Renders a property-list tree as text by walking it recursively. The public function answers for
 * a null node and starts at depth 0; containers recurse one level deeper for each child, and
 * everything else goes to the scalar formatter. Depth sets the indentation and also decides
 * whether a text may be quoted, so a lone top-level text comes out unchanged.
 */
#include "Platform/PlistDescription.h"

#include "Platform/PlistRef.h"

#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace {

bool plainWord(const std::string& s) {
    if (s.empty()) return false;
    // The unsigned type keeps bytes above 127 from reaching isalnum as negative values, which
    // would be undefined behaviour.
    for (unsigned char c : s)
        if (!(isalnum(c) || c == '_' || c == '.' || c == '$' || c == '/' || c == ':' || c == '-')) return false;
    return true;
}

// An empty text is not a plain word and becomes a bare pair of quotes; a"b becomes "a\"b".
std::string quoted(const std::string& s) {
    if (plainWord(s)) return s;
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out += c;
    }
    return out + "\"";
}

std::string scalar(plist_t node, bool nested) {
    char buf[64];
    switch (plist_get_node_type(node)) {
    case PLIST_STRING: {
        // Read with its length: the copying getter aborts on a text holding a zero byte.
        std::string text = PlistRef::stringOf(node).value_or(std::string());
        return nested ? quoted(text) : text;
    }
    case PLIST_BOOLEAN: {
        uint8_t b = 0;
        plist_get_bool_val(node, &b);
        return b ? "1" : "0";
    }
    case PLIST_UINT: {
        uint64_t v = 0;
        plist_get_uint_val(node, &v);
        // Printed as signed, so a node holding 2^64-1 comes out as -1.
        snprintf(buf, sizeof buf, "%" PRId64, static_cast<int64_t>(v));
        return buf;
    }
    case PLIST_REAL: {
        double d = 0;
        plist_get_real_val(node, &d);
        // Seventeen digits are enough to restore any finite double exactly; 0.1 prints as
        // 0.10000000000000001.
        snprintf(buf, sizeof buf, "%.17g", d);
        return buf;
    }
    case PLIST_DATE: {
        int32_t sec = 0, usec = 0;
        plist_get_date_val(node, &sec, &usec);
        time_t t = static_cast<time_t>(sec) + 978307200;  // 2001-01-01 in Unix time
        struct tm utc;
        gmtime_r(&t, &utc);
        strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S +0000", &utc);
        return buf;
    }
    case PLIST_DATA: {
        char* p = nullptr;
        uint64_t len = 0;
        plist_get_data_val(node, &p, &len);
        std::string out = "<";
        for (uint64_t i = 0; i < len; ++i) {
            // Bytes are grouped in fours: 01 02 03 04 05 gives <01020304 05>.
            if (i && i % 4 == 0) out += ' ';
            snprintf(buf, sizeof buf, "%02x", static_cast<unsigned char>(p[i]));
            out += buf;
        }
        // plist_get_data_val hands over an allocated copy that the caller must free.
        free(p);
        return out + ">";
    }
    default:
        return "(null)";
    }
}

void describe(plist_t node, int depth, std::string* out) {
    // At depth 1 the children are indented by 8 spaces and the closing bracket by 4; the caller
    // has already placed the opening one.
    const std::string pad(4 * (depth + 1), ' ');
    const std::string closePad(4 * depth, ' ');
    switch (plist_get_node_type(node)) {
    case PLIST_ARRAY: {
        uint32_t n = plist_array_get_size(node);
        *out += "(\n";
        for (uint32_t i = 0; i < n; ++i) {
            *out += pad;
            describe(plist_array_get_item(node, i), depth + 1, out);
            *out += i + 1 < n ? ",\n" : "\n";
        }
        *out += closePad + ")";
        return;
    }
    case PLIST_DICT: {
        *out += "{\n";
        PlistRef::forEachEntry(node, [&](const char* key, plist_t value) {
            *out += pad + quoted(key) + " = ";
            describe(value, depth + 1, out);
            *out += ";\n";
        });
        *out += closePad + "}";
        return;
    }
    default:
        *out += scalar(node, depth > 0);
    }
}

}  // namespace

std::string PlistDescription(plist_t node) {
    if (!node) return "(null)";
    std::string out;
    describe(node, 0, &out);
    return out;
}
