/*
 * Gives contact tests a throwaway folder, access to contact files as raw or plain bytes, a builder
 * for plain content and a way to free host records. Reading plain content loads the file and runs
 * Scramble backward; writing runs it forward before saving. The PlainBuilder calls append to one
 * byte vector, so their order is the layout of the content, and Tail belongs last because it
 * stores the total length.
 */
#include "ContactTestUtil.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>

#include <filesystem>

#include "Module/Trellis/tool/FileStreamParse.h"

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/contact-test-XXXXXX";
    // mkdtemp replaces the X characters in place, so it needs a writable, terminated buffer.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (!mkdtemp(buffer.data())) throw std::runtime_error("mkdtemp failed");
    m_path = buffer.data();
}

TempDir::~TempDir() {
    std::error_code ignored;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(m_path, ignored);
}

std::string TempDir::File(const std::string& name) const { return m_path + "/" + name; }

// The record owns its entries, and each address owns its pFields, which must go before the address
// itself. Null is accepted.
void FreeHostRecord(CContact* record) {
    if (!record) return;
    for (SPhoneNumber* entry : record->vecPhoneNumber) delete entry;
    for (SContactAddress* entry : record->vecAddress) {
        delete entry->pFields;
        delete entry;
    }
    delete record;
}

Bytes ReadFileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFileBytes(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

namespace {
Bytes Scramble(Bytes bytes, bool forward) {
    CFileStreamParse scrambler;
    scrambler.m_bEncrypt = true;
    if (!bytes.empty()) scrambler.EncryptData(bytes.data(), static_cast<int>(bytes.size()), forward);
    return bytes;
}
}  // namespace

Bytes ReadPlainContactFile(const std::string& path) { return Scramble(ReadFileBytes(path), false); }

void WritePlainContactFile(const std::string& path, const Bytes& plain) {
    WriteFileBytes(path, Scramble(plain, true));
}

PlainBuilder& PlainBuilder::Header() {
    const char magic[16] = {'.', 'q', 'z', '.', 'd', 'a', 't', 'a'};
    m_bytes.insert(m_bytes.end(), magic, magic + 16);
    return *this;
}

// Pushes the lowest byte first: 0x12345678 becomes 78 56 34 12.
PlainBuilder& PlainBuilder::Int(int32_t value) {
    const uint32_t bits = static_cast<uint32_t>(value);
    for (int shift = 0; shift < 32; shift += 8)
        m_bytes.push_back(static_cast<unsigned char>(bits >> shift));
    return *this;
}

PlainBuilder& PlainBuilder::Mark() { return Int(static_cast<int32_t>(0xCCCCCCCC)); }

// The length counts the terminator, so "ab" becomes 03 00 00 00 61 62 00. An empty text is just a
// zero length.
PlainBuilder& PlainBuilder::String(const std::string& text) {
    if (text.empty()) return Int(0);
    Int(static_cast<int32_t>(text.size() + 1));
    m_bytes.insert(m_bytes.end(), text.begin(), text.end());
    m_bytes.push_back(0);
    return *this;
}

PlainBuilder& PlainBuilder::Raw(const Bytes& bytes) {
    m_bytes.insert(m_bytes.end(), bytes.begin(), bytes.end());
    return *this;
}

PlainBuilder& PlainBuilder::Tail() {
    Mark();
    // The size already includes the mark, and the 4 covers this length itself: after a 16-byte
    // header alone it is 16 + 4 + 4 = 24.
    return Int(static_cast<int32_t>(m_bytes.size() + 4));
}

int32_t IntAt(const Bytes& plain, size_t offset) {
    if (offset + 4 > plain.size()) throw std::out_of_range("IntAt beyond the content");
    uint32_t bits = 0;
    for (int i = 3; i >= 0; --i) bits = bits << 8 | plain[offset + i];
    return static_cast<int32_t>(bits);
}
