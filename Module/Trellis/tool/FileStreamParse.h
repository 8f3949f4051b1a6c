// The contact file container: a 16-byte header, 4-byte little-endian ints,
// length-prefixed strings, marks and a length tail, every byte passed
// through the byte scrambler.
#ifndef TRELLIS_MODULE_TRELLIS_TOOL_FILESTREAMPARSE_H
#define TRELLIS_MODULE_TRELLIS_TOOL_FILESTREAMPARSE_H

#include <cstdint>
#include <cstdio>
#include <string>

// Opens and closes every field (name and value) and precedes the tail.
#define STREAM_MARK ((int)0xCCCCCCCC)
// Starts every contact record.
#define CONTACT_BEGIN_MARK ((int)0xEEEEEEEE)
// Follows a contact's base fields, before its sub-records.
#define CONTACT_OTHER_INFO_MARK ((int)0xFFFFFFFF)

// The 8 characters of the magic; the header is them and 8 NUL bytes.
#define CONTACT_FILE_MAGIC ".qz.data"
#define CONTACT_FILE_HEADER_SIZE 16

enum {
    FILE_STREAM_MODE_READ = 1,
    FILE_STREAM_MODE_WRITE = 2,
};

class CFileStreamParse {
public:
    CFileStreamParse();
    // In write mode writes the tail first, then closes.
    ~CFileStreamParse();
    CFileStreamParse(const CFileStreamParse&) = delete;
    CFileStreamParse& operator=(const CFileStreamParse&) = delete;

    // Opens the path (already using "/") for m_nMode: writing writes the
    // header; reading measures the file and checks the header (closing the
    // file again when it is wrong). Any other mode opens nothing, true.
    bool Init(std::string path);

    // Bytes written, or -1 (length not positive, null buffer, closed file).
    // The caller's buffer is left as it is.
    int Write(const void* buffer, int length);
    // Bytes read (0 at the end), or -1 as for Write.
    int Read(void* buffer, int length);

    int WriteInt(int value);
    // 0 when nothing could be read. Every record field starts with one, so
    // the common case of four bytes already in the buffer is inline.
    int ReadInt() {
        if (m_nMode == FILE_STREAM_MODE_READ && m_nBufferLen - m_nBufferPos >= 4) {
            const unsigned char* bytes = m_pBuffer + m_nBufferPos;
            m_nBufferPos += 4;
            m_nReadPos += 4;
            return DecodeInt(bytes);
        }
        return ReadIntSlow();
    }
    int WriteMark();
    // Whether the int read was STREAM_MARK.
    bool SkipMark();

    // Empty: the int 0 alone; otherwise the int length + 1, the bytes, a NUL.
    void WriteString(std::string text);
    // The same for size bytes at text, without copying them first.
    void WriteString(const char* text, size_t size);
    // The bytes up to the first NUL. A stored length that is negative or
    // larger than what is left of the file reads as the empty text, consumes
    // nothing more and marks the stream broken.
    std::string ReadString();

    void WriteHeader();
    std::string ReadHeader();

    // STREAM_MARK, then the length of the whole file (this int included).
    void WriteTail();
    // Whether the int read equals the file's length.
    bool VerifyTail();

    // Scrambles (direction true) or restores (false) length bytes of the
    // buffer in place when scrambling is on; the buffer must be writable.
    bool EncryptData(const void* buffer, int length, bool direction);

    // Reading: bytes of the file not read yet.
    int64_t RemainingBytes() const;
    // Reading: a read came up short or a stored length could not be right;
    // whatever follows cannot be trusted.
    bool IsBroken() const { return m_bBroken; }

    FILE* m_pFile;
    int64_t m_nFileLen;
    int m_nMode;
    bool m_bEncrypt;

private:
    // The int of four little-endian bytes.
    static int DecodeInt(const unsigned char* bytes) {
        return static_cast<int>(static_cast<uint32_t>(bytes[0]) |
                                static_cast<uint32_t>(bytes[1]) << 8 |
                                static_cast<uint32_t>(bytes[2]) << 16 |
                                static_cast<uint32_t>(bytes[3]) << 24);
    }
    // ReadInt across a buffer refill or at the end of the file.
    int ReadIntSlow();
    void Close();
    // Maps the buffer; false (and the file closed) when it cannot.
    bool AllocateBuffer();
    // Moves the write buffer to the file.
    void Flush();
    // Refills the read buffer; false at the end of the file.
    bool Fill();

    // Records are a few bytes each, so reads and writes go through one
    // buffer of kBufferSize bytes: written bytes are scrambled as they enter
    // it, read bytes restored as it is filled from the file. The buffer is
    // mapped, not taken from the heap: freed there after a load it would
    // leave a hole below the collection just built, and every later free
    // merging into it would make the allocator consolidate its small blocks
    // again, slowing the collection's destruction several times over.
    static constexpr size_t kBufferSize = 64 * 1024;
    unsigned char* m_pBuffer = nullptr;
    size_t m_nBufferPos = 0;  // reading: next byte to hand out
    size_t m_nBufferLen = 0;  // bytes held
    int64_t m_nReadPos = 0;   // reading: bytes handed out so far
    int64_t m_nWritten = 0;   // writing: bytes accepted so far
    bool m_bBroken = false;
};

#endif  // TRELLIS_MODULE_TRELLIS_TOOL_FILESTREAMPARSE_H
