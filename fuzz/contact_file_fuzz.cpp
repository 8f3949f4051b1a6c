// The contact file reader on arbitrary bytes. What loads must save and load
// back with the same contacts (in reverse order, as ids follow file order).
#include <cstddef>
#include <cstdint>

#include "Module/Trellis/tool/DBSave.h"
#include "support/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string input = fuzz::ScratchDir() + "/input.contact";
    static const std::string again = fuzz::ScratchDir() + "/again.contact";
    fuzz::WriteFile(input, data, size);

    MAP_CONTACT_USER_INFO loaded;
    if (!CDBSave::LoadContactFromFile(input, &loaded)) return 0;
    if (!CDBSave::SaveContactToFile(again, &loaded)) fuzz::Fail("a loaded collection does not save");
    MAP_CONTACT_USER_INFO reloaded;
    if (!CDBSave::LoadContactFromFile(again, &reloaded)) fuzz::Fail("a saved collection does not load");
    if (!fuzz::SameContactsReversed(loaded, reloaded)) fuzz::Fail("save and load change the collection");
    return 0;
}
