// The backup address-book conversion on arbitrary databases. An input is a
// 4-byte little-endian length n, n bytes of the address-book database and,
// after them, the images database (none when nothing follows); a length
// beyond the input gives the address book all of it. A conversion that
// succeeds must leave a contact file that loads with its contacts.
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "Module/Trellis/protocol/ContactParseDB.h"
#include "Module/Trellis/tool/DBSave.h"
#include "support/FuzzSupport.h"

namespace {

// The hashed layout's names of the two databases.
const char kAddressBook[] = "/31/31bb7ba8914766d4ba40d6dfb6113c8b614be442";
const char kImages[] = "/cd/cd6702cea29fe89cf280a76794405adb17f9a0ee";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string backup = fuzz::ScratchDir() + "/backup";
    if (size < 4) return 0;
    size_t length = static_cast<size_t>(data[0]) | static_cast<size_t>(data[1]) << 8 |
                    static_cast<size_t>(data[2]) << 16 | static_cast<size_t>(data[3]) << 24;
    data += 4;
    size -= 4;
    if (length > size) length = size;
    fuzz::WriteFile(backup + kAddressBook, data, length);
    if (length < size)
        fuzz::WriteFile(backup + kImages, data + length, size - length);
    else
        std::remove((backup + kImages).c_str());

    CContactParseDB parser;
    if (parser.Init(backup) != CONTACT_PARSE_DB_OK) return 0;
    MAP_CONTACT_USER_INFO loaded;
    if (!CDBSave::LoadContactFromFile(parser.GetConvertFile(), &loaded))
        fuzz::Fail("a converted backup's contact file does not load");
    if (loaded.size() != parser.GetAllContact().size())
        fuzz::Fail("the contact file lost converted contacts");
    return 0;
}
