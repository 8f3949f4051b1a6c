#include "Module/Trellis/tool/FileStreamParse.h"

#include <cstring>

#include "UtilityLib/std_lib/std_file.h"

namespace {

// Byte scrambler of the contact file: written b becomes ((b + A) ^ B) - C,
// read bytes are restored as ((b + C) ^ B) - A, all modulo 256. This only
// keeps the file from being read as plain text; it protects nothing. Files
// written with other constants cannot be read.
constexpr unsigned char kScrambleA = 0x5A;
constexpr unsigned char kScrambleB = 0xA7;
constexpr unsigned char kScrambleC = 0x3C;

struct ScrambleTables {
    unsigned char forward[256];
    unsigned char backward[256];
    ScrambleTables() {
        for (int b = 0; b < 256; ++b) {
            forward[b] = static_cast<unsigned char>(
                ((static_cast<unsigned char>(b + kScrambleA)) ^ kScrambleB) - kScrambleC);
            backward[b] = static_cast<unsigned char>(
                ((static_cast<unsigned char>(b + kScrambleC)) ^ kScrambleB) - kScrambleA);
        }
    }
};

const ScrambleTables kTables;

void Transform(const unsigned char* table, const unsigned char* from, unsigned char* to,
               size_t length) {
    for (size_t i = 0; i < length; ++i) to[i] = table[from[i]];
}

// A larger stdio buffer: records are written and read a few bytes at a time.
constexpr size_t kStreamBufferSize = 64 * 1024;

}  // namespace

CFileStreamParse::CFileStreamParse()
    : m_pFile(nullptr), m_nFileLen(0), m_nMode(0), m_bEncrypt(false) {}

CFileStreamParse::~CFileStreamParse() {
    if (!m_pFile) return;
    if (m_nMode == FILE_STREAM_MODE_WRITE) WriteTail();
    Close();
}

void CFileStreamParse::Close() {
    if (m_pFile) std::fclose(m_pFile);
    m_pFile = nullptr;
}

bool CFileStreamParse::Init(std::string path) {
    // One object serves one file.
    if (m_pFile) return false;
    if (m_nMode == FILE_STREAM_MODE_WRITE) {
        m_pFile = STD_FILE_OpenA(path, "wb");
        if (!m_pFile) return false;
        std::setvbuf(m_pFile, nullptr, _IOFBF, kStreamBufferSize);
        WriteHeader();
        return true;
    }
    if (m_nMode == FILE_STREAM_MODE_READ) {
        m_pFile = STD_FILE_OpenA(path, "rb");
        if (!m_pFile) return false;
        std::setvbuf(m_pFile, nullptr, _IOFBF, kStreamBufferSize);
        m_nFileLen = 0;
        if (fseeko(m_pFile, 0, SEEK_END) == 0) {
            const off_t end = ftello(m_pFile);
            m_nFileLen = end > 0 ? end : 0;
        }
        fseeko(m_pFile, 0, SEEK_SET);
        m_nReadPos = 0;
        m_bBroken = false;
        if (ReadHeader() != CONTACT_FILE_MAGIC) {
            Close();
            return false;
        }
        return true;
    }
    return true;
}

int CFileStreamParse::Write(const void* buffer, int length) {
    if (length <= 0 || !buffer || !m_pFile) return -1;
    if (!m_bEncrypt) return static_cast<int>(fwrite_unlocked(buffer, 1, length, m_pFile));
    // Scrambled through a scratch copy, so the caller's bytes stay as they are.
    const unsigned char* from = static_cast<const unsigned char*>(buffer);
    unsigned char scratch[4096];
    size_t done = 0;
    const size_t total = static_cast<size_t>(length);
    while (done < total) {
        const size_t piece = total - done < sizeof(scratch) ? total - done : sizeof(scratch);
        Transform(kTables.forward, from + done, scratch, piece);
        const size_t written = fwrite_unlocked(scratch, 1, piece, m_pFile);
        done += written;
        if (written != piece) break;
    }
    return static_cast<int>(done);
}

int CFileStreamParse::Read(void* buffer, int length) {
    if (length <= 0 || !buffer || !m_pFile) return -1;
    const size_t got = fread_unlocked(buffer, 1, length, m_pFile);
    m_nReadPos += static_cast<int64_t>(got);
    if (got < static_cast<size_t>(length)) m_bBroken = true;
    if (got == 0) return 0;
    if (m_bEncrypt) {
        unsigned char* bytes = static_cast<unsigned char*>(buffer);
        Transform(kTables.backward, bytes, bytes, got);
    }
    return static_cast<int>(got);
}

int CFileStreamParse::WriteInt(int value) {
    const uint32_t bits = static_cast<uint32_t>(value);
    const unsigned char bytes[4] = {
        static_cast<unsigned char>(bits), static_cast<unsigned char>(bits >> 8),
        static_cast<unsigned char>(bits >> 16), static_cast<unsigned char>(bits >> 24)};
    return Write(bytes, 4);
}

int CFileStreamParse::ReadInt() {
    unsigned char bytes[4] = {0, 0, 0, 0};
    Read(bytes, 4);
    const uint32_t bits = static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
                          static_cast<uint32_t>(bytes[2]) << 16 |
                          static_cast<uint32_t>(bytes[3]) << 24;
    return static_cast<int>(bits);
}

int CFileStreamParse::WriteMark() { return WriteInt(STREAM_MARK); }

bool CFileStreamParse::SkipMark() { return ReadInt() == STREAM_MARK; }

void CFileStreamParse::WriteString(std::string text) {
    if (text.empty()) {
        WriteInt(0);
        return;
    }
    // The stored length counts the terminating NUL; c_str() supplies it.
    const int length = static_cast<int>(text.size()) + 1;
    WriteInt(length);
    Write(text.c_str(), length);
}

std::string CFileStreamParse::ReadString() {
    const int length = ReadInt();
    if (length == 0 || m_bBroken) return std::string();
    // A damaged length must not make us allocate or read what the file
    // cannot hold.
    if (length < 0 || length > RemainingBytes()) {
        m_bBroken = true;
        return std::string();
    }
    std::string text(static_cast<size_t>(length), '\0');
    const int got = Read(&text[0], length);
    text.resize(got > 0 ? strnlen(text.data(), static_cast<size_t>(got)) : 0);
    return text;
}

void CFileStreamParse::WriteHeader() {
    char header[CONTACT_FILE_HEADER_SIZE] = {};
    std::memcpy(header, CONTACT_FILE_MAGIC, sizeof(CONTACT_FILE_MAGIC) - 1);
    Write(header, sizeof(header));
}

std::string CFileStreamParse::ReadHeader() {
    char header[CONTACT_FILE_HEADER_SIZE] = {};
    Read(header, sizeof(header));
    return std::string(header, strnlen(header, sizeof(header)));
}

void CFileStreamParse::WriteTail() {
    if (!m_pFile) return;
    WriteMark();
    const off_t position = ftello(m_pFile);
    WriteInt(static_cast<int>(position + 4));
}

bool CFileStreamParse::VerifyTail() {
    if (!m_pFile) return false;
    return static_cast<int64_t>(ReadInt()) == m_nFileLen;
}

bool CFileStreamParse::EncryptData(const void* buffer, int length, bool direction) {
    if (m_bEncrypt && buffer && length > 0) {
        unsigned char* bytes = static_cast<unsigned char*>(const_cast<void*>(buffer));
        Transform(direction ? kTables.forward : kTables.backward, bytes, bytes,
                  static_cast<size_t>(length));
    }
    return true;
}

int64_t CFileStreamParse::RemainingBytes() const {
    return m_nFileLen > m_nReadPos ? m_nFileLen - m_nReadPos : 0;
}
