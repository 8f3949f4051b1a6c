/*
 * Turns ints and strings into a buffered byte stream for the contact file and back. m_nMode and
 * m_bEncrypt must be set before Init, which opens the file, maps the buffer and passes the header
 * through the same Write or Read as the records. Bytes are scrambled on their way into the write
 * buffer, while Fill restores a whole read buffer at once. Values carry no type, so they must be
 * read in the order they were written. A short read sets m_bBroken, and the destructor completes a
 * written file with its tail.
 */
#include "Module/Trellis/tool/FileStreamParse.h"

#include <sys/mman.h>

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

// Sixteen bytes at a time where the compiler offers vector types.
#if defined(__GNUC__)
typedef unsigned char Bytes16 __attribute__((vector_size(16)));
#endif

// Each byte is changed without regard to its position or neighbours, so data may be written in
// some pieces and read back in others. from and to may be the same buffer, because each block is
// loaded before it is stored.
template <unsigned char First, unsigned char Second, unsigned char Third>
void Transform(const unsigned char* from, unsigned char* to, size_t length) {
    size_t i = 0;
#if defined(__GNUC__)
    for (; i + 16 <= length; i += 16) {
        Bytes16 v;
        // memcpy, because a position in the buffer need not be aligned to 16 bytes.
        std::memcpy(&v, from + i, 16);
        v = ((v + First) ^ Second) - Third;
        std::memcpy(to + i, &v, 16);
    }
#endif
    for (; i < length; ++i)
        to[i] = static_cast<unsigned char>(
            static_cast<unsigned char>(static_cast<unsigned char>(from[i] + First) ^ Second) - Third);
}

void Scramble(const unsigned char* from, unsigned char* to, size_t length) {
    Transform<kScrambleA, kScrambleB, kScrambleC>(from, to, length);
}

// The same steps with the outer constants swapped undo Scramble: 0x00 is written as (0x5A ^ 0xA7)
// - 0x3C = 0xC1, and (0xC1 + 0x3C) ^ 0xA7 = 0x5A, less 0x5A, is 0x00 again.
void Restore(const unsigned char* from, unsigned char* to, size_t length) {
    Transform<kScrambleC, kScrambleB, kScrambleA>(from, to, length);
}

}  // namespace

CFileStreamParse::CFileStreamParse()
    : m_pFile(nullptr), m_nFileLen(0), m_nMode(0), m_bEncrypt(false) {}

CFileStreamParse::~CFileStreamParse() {
    // The tail has to enter the buffer before Close flushes and unmaps it. After a failed Init
    // m_pFile is null, so no tail is attempted.
    if (m_pFile && m_nMode == FILE_STREAM_MODE_WRITE) WriteTail();
    Close();
}

void CFileStreamParse::Close() {
    if (m_pFile) {
        if (m_nMode == FILE_STREAM_MODE_WRITE) Flush();
        std::fclose(m_pFile);
    }
    m_pFile = nullptr;
    if (m_pBuffer) ::munmap(m_pBuffer, kBufferSize);
    m_pBuffer = nullptr;
    // With both at zero the inline ReadInt finds no held bytes and stays away from the unmapped
    // buffer.
    m_nBufferPos = m_nBufferLen = 0;
}

void CFileStreamParse::Flush() {
    if (m_pFile && m_nBufferLen > 0) fwrite_unlocked(m_pBuffer, 1, m_nBufferLen, m_pFile);
    m_nBufferLen = 0;
}

bool CFileStreamParse::Fill() {
    m_nBufferPos = 0;
    m_nBufferLen = fread_unlocked(m_pBuffer, 1, kBufferSize, m_pFile);
    // Restoring once per refill lets ReadInt and ReadString take plain bytes straight from the
    // buffer.
    if (m_bEncrypt) Restore(m_pBuffer, m_pBuffer, m_nBufferLen);
    return m_nBufferLen > 0;
}

bool CFileStreamParse::AllocateBuffer() {
    void* buffer = ::mmap(nullptr, kBufferSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (buffer == MAP_FAILED) {
        Close();
        return false;
    }
    m_pBuffer = static_cast<unsigned char*>(buffer);
    return true;
}

bool CFileStreamParse::Init(std::string path) {
    // One object serves one file.
    if (m_pFile) return false;
    if (m_nMode == FILE_STREAM_MODE_WRITE) {
        m_pFile = STD_FILE_OpenA(path, "wb");
        if (!m_pFile) return false;
        if (!AllocateBuffer()) return false;
        m_nWritten = 0;
        WriteHeader();
        return true;
    }
    if (m_nMode == FILE_STREAM_MODE_READ) {
        m_pFile = STD_FILE_OpenA(path, "rb");
        if (!m_pFile) return false;
        if (!AllocateBuffer()) return false;
        m_nFileLen = 0;
        if (fseeko(m_pFile, 0, SEEK_END) == 0) {
            const off_t end = ftello(m_pFile);
            m_nFileLen = end > 0 ? end : 0;
        }
        fseeko(m_pFile, 0, SEEK_SET);
        // Counting starts before the header is read, so m_nReadPos and m_nFileLen both measure
        // from the start of the file.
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
    if (length <= 0 || !buffer || !m_pFile || !m_pBuffer) return -1;
    if (m_nMode != FILE_STREAM_MODE_WRITE) return 0;  // a file opened for reading takes nothing
    // Scrambled into the buffer, so the caller's bytes stay as they are.
    const unsigned char* from = static_cast<const unsigned char*>(buffer);
    size_t left = static_cast<size_t>(length);
    while (left > 0) {
        // A full buffer is emptied only when more bytes arrive: with 65530 held, a write of 10
        // puts in 6, flushes, then puts in the other 4.
        if (m_nBufferLen == kBufferSize) Flush();
        const size_t room = kBufferSize - m_nBufferLen;
        const size_t piece = left < room ? left : room;
        if (m_bEncrypt)
            Scramble(from, m_pBuffer + m_nBufferLen, piece);
        else
            std::memcpy(m_pBuffer + m_nBufferLen, from, piece);
        m_nBufferLen += piece;
        from += piece;
        left -= piece;
    }
    m_nWritten += length;
    return length;
}

int CFileStreamParse::Read(void* buffer, int length) {
    if (length <= 0 || !buffer || !m_pFile || !m_pBuffer) return -1;
    if (m_nMode != FILE_STREAM_MODE_READ) {  // a file opened for writing gives nothing
        m_bBroken = true;
        return 0;
    }
    unsigned char* to = static_cast<unsigned char*>(buffer);
    size_t wanted = static_cast<size_t>(length);
    size_t got = 0;
    while (got < wanted) {
        if (m_nBufferPos == m_nBufferLen && !Fill()) break;
        const size_t held = m_nBufferLen - m_nBufferPos;
        const size_t piece = wanted - got < held ? wanted - got : held;
        std::memcpy(to + got, m_pBuffer + m_nBufferPos, piece);
        m_nBufferPos += piece;
        got += piece;
    }
    m_nReadPos += static_cast<int64_t>(got);
    // The bytes that were there are still delivered; the flag stays set through later reads, so a
    // caller may test it once after several.
    if (got < wanted) m_bBroken = true;
    return static_cast<int>(got);
}

int CFileStreamParse::WriteInt(int value) {
    const uint32_t bits = static_cast<uint32_t>(value);
    const unsigned char bytes[4] = {
        static_cast<unsigned char>(bits), static_cast<unsigned char>(bits >> 8),
        static_cast<unsigned char>(bits >> 16), static_cast<unsigned char>(bits >> 24)};
    return Write(bytes, 4);
}

// When fewer than four bytes are left, the missing high bytes stay 0 and Read marks the stream
// broken; only IsBroken tells such a value from a stored one.
int CFileStreamParse::ReadIntSlow() {
    unsigned char bytes[4] = {0, 0, 0, 0};
    Read(bytes, 4);
    return DecodeInt(bytes);
}

int CFileStreamParse::WriteMark() { return WriteInt(STREAM_MARK); }

// Uses up the four bytes whether or not they match.
bool CFileStreamParse::SkipMark() { return ReadInt() == STREAM_MARK; }

void CFileStreamParse::WriteString(std::string text) { WriteString(text.c_str(), text.size()); }

void CFileStreamParse::WriteString(const char* text, size_t size) {
    if (!text || size == 0) {
        WriteInt(0);
        return;
    }
    // The stored length counts the terminating NUL.
    const int length = static_cast<int>(size) + 1;
    // "abc" becomes the int 4, then a, b, c and the NUL: 8 bytes in all.
    WriteInt(length);
    Write(text, static_cast<int>(size));
    const char nul = '\0';
    Write(&nul, 1);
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
    const size_t size = static_cast<size_t>(length);
    // A string held whole is copied straight out. This bypasses Read, so m_nReadPos must be
    // advanced here too, or RemainingBytes would come out too large. All size bytes are consumed
    // even when a NUL comes earlier.
    if (m_nMode == FILE_STREAM_MODE_READ && m_pBuffer && m_nBufferLen - m_nBufferPos >= size) {
        const char* bytes = reinterpret_cast<const char*>(m_pBuffer + m_nBufferPos);
        m_nBufferPos += size;
        m_nReadPos += length;
        return std::string(bytes, strnlen(bytes, size));
    }
    std::string text(size, '\0');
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

// With no contacts the file has 16 header bytes, a 4-byte count and this 4-byte mark, so
// m_nWritten is 24 and the tail holds 28, the file's full size.
void CFileStreamParse::WriteTail() {
    if (!m_pFile) return;
    WriteMark();
    // Every byte written so far, the header included, plus this int.
    WriteInt(static_cast<int>(m_nWritten + 4));
}

// The mark before the tail must already have been read, so that the next int is the length.
bool CFileStreamParse::VerifyTail() {
    if (!m_pFile) return false;
    return static_cast<int64_t>(ReadInt()) == m_nFileLen;
}

bool CFileStreamParse::EncryptData(const void* buffer, int length, bool direction) {
    if (m_bEncrypt && buffer && length > 0) {
        unsigned char* bytes = static_cast<unsigned char*>(const_cast<void*>(buffer));
        if (direction)
            Scramble(bytes, bytes, static_cast<size_t>(length));
        else
            Restore(bytes, bytes, static_cast<size_t>(length));
    }
    return true;
}

// ReadString checks a length against this before allocating. If the file could not be measured,
// m_nFileLen is 0 and every string with a nonzero length is refused.
int64_t CFileStreamParse::RemainingBytes() const {
    return m_nFileLen > m_nReadPos ? m_nFileLen - m_nReadPos : 0;
}
