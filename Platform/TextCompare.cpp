#include "Platform/TextCompare.h"

#include <locale.h>
#include <wctype.h>

#include <cstddef>
#include <cstdint>

namespace {

// One code point from s at i (advanced past it). A stray byte becomes
// U+DC00 plus the byte, which no valid text holds and folding leaves alone.
uint32_t nextCodePoint(const std::string& s, size_t& i) {
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned lead = byte(i);
    const int extra = lead < 0x80 ? 0 : (lead >> 5) == 0x6 ? 1 : (lead >> 4) == 0xE ? 2 : (lead >> 3) == 0x1E ? 3 : -1;
    if (extra == 0) {
        ++i;
        return lead;
    }
    if (extra < 0 || i + static_cast<size_t>(extra) >= s.size()) {
        ++i;
        return 0xDC00 | lead;
    }
    uint32_t cp = extra == 1 ? (lead & 0x1F) : extra == 2 ? (lead & 0x0F) : (lead & 0x07);
    for (int k = 1; k <= extra; ++k) {
        const unsigned c = byte(i + k);
        if ((c & 0xC0) != 0x80) {
            ++i;
            return 0xDC00 | lead;
        }
        cp = (cp << 6) | (c & 0x3F);
    }
    i += extra + 1;
    return cp;
}

uint32_t fold(uint32_t cp) {
    // A locale of its own: the process's LC_CTYPE (often "C") would fold ASCII only.
    static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    if (cp < 0x80) return cp >= 'A' && cp <= 'Z' ? cp + ('a' - 'A') : cp;
    if (!utf8) return cp;
    return static_cast<uint32_t>(towlower_l(static_cast<wint_t>(cp), utf8));
}

}  // namespace

int caseInsensitiveCompare(const std::string& a, const std::string& b) {
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        const uint32_t x = fold(nextCodePoint(a, i));
        const uint32_t y = fold(nextCodePoint(b, j));
        if (x != y) return x < y ? -1 : 1;
    }
    if (i < a.size()) return 1;
    if (j < b.size()) return -1;
    return 0;
}
