#include "UtilityLib/std_lib/std_str.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

// Renders into buffer (STD_FORMAT_BUFFER_SIZE bytes); vsnprintf cuts longer
// output and always terminates it.
void RenderInto(char* buffer, const char* format, va_list args) {
    buffer[0] = '\0';
    if (format == nullptr) return;
    if (std::vsnprintf(buffer, STD_FORMAT_BUFFER_SIZE, format, args) < 0) buffer[0] = '\0';
}

// atoi's reading of a text (white space, optional sign, digits), without
// atoi's undefined behaviour on overflow: out-of-range numbers are clamped.
int ParseLeadingInt(const std::string& text) {
    const long value = std::strtol(text.c_str(), nullptr, 10);
    if (value > INT_MAX) return INT_MAX;
    if (value < INT_MIN) return INT_MIN;
    return static_cast<int>(value);
}

// The four 8-bit parts of a dotted version, missing parts 0.
class CVerSringCompare {
public:
    explicit CVerSringCompare(const std::string& version) {
        std::vector<std::string> pieces;
        STD_SplitA(version, ".", pieces);
        for (size_t i = 0; i < pieces.size() && i < 4; ++i) {
            // Parts are kept to their low 8 bits: 300 becomes 44, -1 becomes 255.
            m_byVersion[i] = static_cast<std::uint8_t>(
                static_cast<unsigned int>(ParseLeadingInt(pieces[i])) & 0xFFu);
        }
    }

    std::uint8_t m_byVersion[4] = {0, 0, 0, 0};
};

int HexDigitValue(const std::string& text, size_t pos) {
    if (pos >= text.size()) return 255;
    const char c = text[pos];
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 255;
}

}  // namespace

std::string STD_FormatA(const char* format, ...) {
    if (format == nullptr) return std::string();
    // Most texts are short: render on the stack first, and take a buffer of
    // the bound only for output that does not fit.
    char small[256];
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    const int length = std::vsnprintf(small, sizeof small, format, args);
    va_end(args);
    std::string text;
    if (length < 0) {
        // Nothing renderable: an empty text.
    } else if (static_cast<size_t>(length) < sizeof small) {
        text = small;  // up to the first zero byte
    } else {
        std::unique_ptr<char[]> buffer(new char[STD_FORMAT_BUFFER_SIZE]);
        RenderInto(buffer.get(), format, again);
        text = buffer.get();
    }
    va_end(again);
    return text;
}

char* STD_FormatArgBufferA(const char* format, va_list args) {
    char* buffer = new char[STD_FORMAT_BUFFER_SIZE];
    RenderInto(buffer, format, args);
    return buffer;
}

int STD_CompareNoCaseA(std::string a, std::string b) {
    STD_ToUpper(a);
    STD_ToUpper(b);
    const size_t common = a.size() < b.size() ? a.size() : b.size();
    if (common > 0) {
        const int r = std::memcmp(a.data(), b.data(), common);
        if (r != 0) return r;
    }
    if (a.size() < b.size()) return -1;
    return a.size() == b.size() ? 0 : 1;
}

void STD_ReplaceAllA(std::string& text, std::string search, std::string replacement) {
    if (search.empty() || search == replacement) return;
    size_t pos = text.find(search);
    if (pos == std::string::npos) return;
    // Inserted text is never searched again, so the occurrences are those of
    // the original text: one pass copies it with each one replaced, instead
    // of moving the rest of the text at every replacement.
    std::string result;
    result.reserve(text.size());
    size_t done = 0;
    do {
        result.append(text, done, pos - done).append(replacement);
        done = pos + search.size();
    } while ((pos = text.find(search, done)) != std::string::npos);
    result.append(text, done, std::string::npos);
    text.swap(result);
}

void STD_SplitA(std::string text, std::string delimiters, std::vector<std::string>& fields) {
    fields.clear();
    const size_t zero = delimiters.find('\0');
    if (zero != std::string::npos) delimiters.resize(zero);
    // No delimiter found (or none given) leaves the whole text as the one field.
    size_t begin = 0;
    for (;;) {
        const size_t at = text.find_first_of(delimiters, begin);
        if (at == std::string::npos) {
            fields.push_back(text.substr(begin));
            return;
        }
        fields.push_back(text.substr(begin, at - begin));
        begin = at + 1;
    }
}

std::string STD_FormatVectorA(const std::vector<std::string>& items, std::string separator) {
    std::string result;
    for (size_t i = 0; i < items.size(); ++i) {
        if (i > 0) result += separator;
        result += items[i];
    }
    return result;
}

void STD_TrimA(std::string& text) {
    const size_t first = text.find_first_not_of(' ');
    if (first == std::string::npos) {
        text.clear();
        return;
    }
    text.erase(0, first);
    text.erase(text.find_last_not_of(' ') + 1);
}

std::string STD_GetMidStrA(std::string text, std::string beginMarker, std::string endMarker,
                           int start) {
    if (start < 0 || beginMarker.empty() || endMarker.empty() ||
        static_cast<size_t>(start) > text.size())
        return std::string();
    const size_t begin = text.find(beginMarker, static_cast<size_t>(start));
    if (begin == std::string::npos) return std::string();
    const size_t inner = begin + beginMarker.size();
    const size_t end = text.find(endMarker, inner);
    if (end == std::string::npos) return std::string();
    std::string result = text.substr(inner, end - inner);
    STD_TrimA(result);
    return result;
}

bool STD_IsNumA(std::string text) {
    if (text.empty()) return false;
    for (const char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

int STD_GetNumA(std::string text) { return ParseLeadingInt(text); }

bool STD_IsAllPrintCharInStrA(std::string text) {
    for (const char c : text) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20 || u > 0x7E) return false;
    }
    return true;
}

int STD_CompareVerionA(std::string a, std::string b) {
    const CVerSringCompare va(a);
    const CVerSringCompare vb(b);
    for (int i = 0; i < 4; ++i) {
        if (va.m_byVersion[i] != vb.m_byVersion[i])
            return static_cast<int>(va.m_byVersion[i]) - static_cast<int>(vb.m_byVersion[i]);
    }
    return 0;
}

std::string STD_UrlDecodingA(std::string text) {
    std::string result;
    result.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        if (text[i] != '%') {
            result += text[i];
            ++i;
            continue;
        }
        // A missing or non-hex digit counts 255, so malformed escapes still
        // decode to a defined byte (a lone "%" gives 0xEF).
        const int high = HexDigitValue(text, i + 1);
        const int low = HexDigitValue(text, i + 2);
        result += static_cast<char>(static_cast<unsigned char>((high * 16 + low) & 0xFF));
        i += 3;
    }
    return result;
}

std::string STD_Utf8ToStringA(std::string text) { return text; }

std::string STD_ToUtf8A(std::string text) { return text; }

std::wstring STD_CA2W(std::string) { return std::wstring(); }

std::string STD_CW2A(std::wstring) { return std::string(); }

void* STD_Malloc(int size, std::uint8_t fill) {
    // A negative size widened with its sign is an impossible request; refusing
    // it here gives the same null without asking the allocator.
    if (size < 0) return nullptr;
    void* block = std::malloc(static_cast<size_t>(size));
    if (block != nullptr) std::memset(block, fill, static_cast<size_t>(size));
    return block;
}

void STD_RemoveLastCharIfExistA(std::string& text, char c) {
    if (!text.empty() && text.back() == c) text.pop_back();
}

void STD_EnsureLastCharExistA(std::string& text, char c) {
    if (text.empty() || text.back() != c) text += c;
}
