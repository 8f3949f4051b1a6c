// One frame of the device's sync service (4-byte big-endian length, then the
// body) through the session's frame decoding, and a decoded message through the
// parser object's record intake, as the first and as a later batch of a read.

#include <cstddef>
#include <cstdint>
#include <string>

#include "Module/Trellis/protocol/AppProtocol.h"
#include "Module/Trellis/protocol/ContactDataParse.h"
#include "UtilityLib/std_lib/std_file.h"
#include "support/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string folder = fuzz::ScratchDir() + "/sync";
    plist_t message = reinterpret_cast<plist_t>(1);
    const int code = SyncFrameParse(data, size, &message);
    if (code == 0) {
        if (!message || plist_get_node_type(message) != PLIST_ARRAY) fuzz::Fail("a decoded frame is no array");
    } else {
        if (message) fuzz::Fail("a refused frame left a node");
        if (code != 3005 && code != 3006 && code != 3007 && code != 3008) fuzz::Fail("a code the session does not know");
        return 0;
    }
    CContactDataParse* parser = CContactDataParse::GetInstance();
    parser->Reset();
    parser->OnRecvBaseInfo(folder, message);
    parser->OnRecvOtherInfo(folder, message);
    for (const auto& entry : parser->m_mapContact)
        if (entry.first != entry.second.id) fuzz::Fail("a contact held under another id");
    plist_free(message);
    parser->Reset();
    // Images written for this input go with it.
    STD_FILE_DeleteDirA(folder);
    return 0;
}
