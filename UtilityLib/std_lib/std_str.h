// Narrow-string helpers: formatting, case, replace, split/join, trim, markers,
// numbers, versions, percent-decoding. Narrow texts are UTF-8 and every
// operation works on bytes; nothing here decodes characters.
#ifndef TRELLIS_UTILITYLIB_STD_LIB_STD_STR_H
#define TRELLIS_UTILITYLIB_STD_LIB_STD_STR_H

#include <cctype>
#include <cstdarg>
#include <cstdint>
#include <cwctype>
#include <string>
#include <vector>

// Formatting never produces more than this many characters; buffers handed
// out by STD_FormatArgBufferA hold one more for the terminating zero.
constexpr int STD_FORMAT_MAX_CHARS = 8192;
constexpr int STD_FORMAT_BUFFER_SIZE = STD_FORMAT_MAX_CHARS + 1;

// printf-style formatting, cut after STD_FORMAT_MAX_CHARS characters; a null
// format gives an empty text.
std::string STD_FormatA(const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

// The same rendering into a new char[STD_FORMAT_BUFFER_SIZE], always
// zero-terminated; the caller releases it with delete[].
char* STD_FormatArgBufferA(const char* format, va_list args);

// <0, 0, >0 comparing ASCII letters without regard to case; other bytes exact.
int STD_CompareNoCaseA(std::string a, std::string b);

// Replaces every occurrence, left to right; inserted text is never searched again.
void STD_ReplaceAllA(std::string& text, std::string search, std::string replacement);

// Replaces fields by the pieces of text between any of the delimiter bytes
// (a set of characters, up to its first zero byte). n delimiters give n + 1
// fields; no delimiter found (or none given) gives the whole text.
void STD_SplitA(std::string text, std::string delimiters, std::vector<std::string>& fields);

// The elements joined by the separator (none after the last).
std::string STD_FormatVectorA(const std::vector<std::string>& items, std::string separator);

// Removes leading and trailing spaces (0x20 only).
void STD_TrimA(std::string& text);

// The trimmed text between the first begin marker at or after start and the
// first end marker behind it; empty when either is missing.
std::string STD_GetMidStrA(std::string text, std::string beginMarker, std::string endMarker,
                           int start = 0);

// Not empty and every byte an ASCII digit.
bool STD_IsNumA(std::string text);
// The decimal number at the text's start, atoi-style (0 when there is none).
int STD_GetNumA(std::string text);
// Every byte printable ASCII (0x20..0x7E); true for an empty text.
bool STD_IsAllPrintCharInStrA(std::string text);

// Order of two dotted versions of up to four 8-bit parts: the difference of
// the first differing part (negative when a is the lower version).
int STD_CompareVerionA(std::string a, std::string b);

// Decodes %XX escapes; '+' stays as it is.
std::string STD_UrlDecodingA(std::string text);

// Narrow texts already are UTF-8 here: both return their argument.
std::string STD_Utf8ToStringA(std::string text);
std::string STD_ToUtf8A(std::string text);

// Narrow/wide conversion is not offered on this platform: both give an empty text.
std::wstring STD_CA2W(std::string text);
std::string STD_CW2A(std::wstring text);

// A block from malloc with every byte set to fill, or null (also for a
// negative size); released with free().
void* STD_Malloc(int size, std::uint8_t fill);

// Drops one last character equal to c.
void STD_RemoveLastCharIfExistA(std::string& text, char c);
// Appends c unless the text already ends with it.
void STD_EnsureLastCharExistA(std::string& text, char c);

namespace std_str_detail {
// Only ASCII letters are mapped: every byte of a multi-byte UTF-8 sequence
// (0x80 and above) stays as it is, whatever the current locale says.
inline char ToUpperUnit(char c) {
    const unsigned char u = static_cast<unsigned char>(c);
    return u < 0x80 ? static_cast<char>(std::toupper(u)) : c;
}
inline char ToLowerUnit(char c) {
    const unsigned char u = static_cast<unsigned char>(c);
    return u < 0x80 ? static_cast<char>(std::tolower(u)) : c;
}
inline wchar_t ToUpperUnit(wchar_t c) { return static_cast<wchar_t>(std::towupper(static_cast<std::wint_t>(c))); }
inline wchar_t ToLowerUnit(wchar_t c) { return static_cast<wchar_t>(std::towlower(static_cast<std::wint_t>(c))); }
}  // namespace std_str_detail

// In-place case mapping of a narrow (or wide) text.
template <class Text>
void STD_ToUpper(Text& text) {
    for (auto& unit : text) unit = std_str_detail::ToUpperUnit(unit);
}

template <class Text>
void STD_ToLower(Text& text) {
    for (auto& unit : text) unit = std_str_detail::ToLowerUnit(unit);
}

#endif  // TRELLIS_UTILITYLIB_STD_LIB_STD_STR_H
