// Helpers for contact tests: a private temporary folder, the plain
// (unscrambled) bytes of a contact file, and freeing host records.
// #include "contacts/support/ContactTestUtil.h"
#ifndef TRELLIS_TESTS_CONTACTS_SUPPORT_CONTACTTESTUTIL_H
#define TRELLIS_TESTS_CONTACTS_SUPPORT_CONTACTTESTUTIL_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Interface/IContactManager.h"

// A folder made with mkdtemp under $TMPDIR (or /tmp), removed with its
// contents when the object goes away.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return m_path; }
    // path() + "/" + name.
    std::string File(const std::string& name) const;

private:
    std::string m_path;
};

typedef std::vector<unsigned char> Bytes;

Bytes ReadFileBytes(const std::string& path);
void WriteFileBytes(const std::string& path, const Bytes& bytes);

// The contact file's bytes before scrambling, and the reverse.
Bytes ReadPlainContactFile(const std::string& path);
void WritePlainContactFile(const std::string& path, const Bytes& plain);

// Builds plain contact-file content element by element.
class PlainBuilder {
public:
    PlainBuilder& Header();                   // ".qz.data" and 8 NUL bytes
    PlainBuilder& Int(int32_t value);         // 4 bytes, little-endian
    PlainBuilder& Mark();                     // 0xCCCCCCCC
    PlainBuilder& String(const std::string& text);  // the stored form of a text
    PlainBuilder& Raw(const Bytes& bytes);
    // Mark and the length of everything so far plus 4.
    PlainBuilder& Tail();
    const Bytes& bytes() const { return m_bytes; }

private:
    Bytes m_bytes;
};

// The little-endian int at the offset of plain content.
int32_t IntAt(const Bytes& plain, size_t offset);

// Frees a host record as a host does: its entries, then the record.
void FreeHostRecord(CContact* record);

struct HostRecordDeleter {
    void operator()(CContact* record) const { FreeHostRecord(record); }
};
typedef std::unique_ptr<CContact, HostRecordDeleter> HostRecordPtr;

// The records a conversion hands out, freed as a host frees them.
struct HostRecordList {
    HostRecordList() = default;
    HostRecordList(const HostRecordList&) = delete;
    HostRecordList& operator=(const HostRecordList&) = delete;
    ~HostRecordList() {
        for (CContact* record : records) FreeHostRecord(record);
    }
    std::vector<CContact*> records;
};

#endif  // TRELLIS_TESTS_CONTACTS_SUPPORT_CONTACTTESTUTIL_H
