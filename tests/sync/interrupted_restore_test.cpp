// Restores cut off at every message of each of their sessions: whatever the device held is
// afterwards on the device or in the contact file the replacing restore kept before the clear.
#include "contacts/support/ContactTestUtil.h"
#include "contacts/support/LogCapture.h"
#include "sync/support/SyncTestSupport.h"

#include "Module/Trellis/ContactBackupRestore.h"
#include "Module/Trellis/preHeader.h"
#include "Module/Trellis/tool/DBSave.h"

#include <gtest/gtest.h>

#include <set>

using namespace synctest;

namespace {

// A generous bound on the messages a host sends in one session of these restores.
constexpr size_t kMaxMessages = 30;

const std::multiset<std::string> kHeld{"Ann", "Bob", "Cy"};

Plist heldContacts() {
    Plist ann = person("Ann", "Lee");
    addItem(ann, "Phone Numbers", item("1", "home"));
    ann.set("image", Plist::data(photoBytes(900, 4)));
    Plist bob = person("Bob", "Ray");
    addItem(bob, "Email Addresses", item("bob@example.org", "work"));
    return list({ann, bob, person("Cy", "")});
}

// The path the restore logged for the contacts it kept, or "".
std::string keptFile(const LogCapture& log) {
    const std::string prefix = "ERR:the device's contacts from before the restore are kept in [";
    for (const auto& m : log.Messages(1))
        if (m.rfind(prefix, 0) == 0) return m.substr(prefix.size(), m.size() - prefix.size() - 2);
    return "";
}

struct Interruption {
    bool incremental;
    size_t session;  // 1-based among the restore's sync sessions
};

class InterruptedRestore : public ::testing::TestWithParam<Interruption> {
protected:
    SyncDevice dev;
    TempDir dir;
};

TEST_P(InterruptedRestore, LosesNoContact) {
    MAP_CONTACT_USER_INFO source;
    source[-1] = modelContact(-1, "Dee", {{CONTACT_TYPE_PHONE, "4"}, {CONTACT_TYPE_PHONE, "5"}});
    source[-2] = modelContact(-2, "Ann", {{CONTACT_TYPE_PHONE, "1"}, {CONTACT_TYPE_URL, "https://example.org"}});
    source[-2].base["last name"] = "Lee";
    const std::string file = dir.File("restore.db");
    ASSERT_TRUE(CDBSave::SaveContactToFile(file, &source));

    size_t interrupted = 0;
    for (size_t occurrence = 1; occurrence <= kMaxMessages; ++occurrence) {
        SCOPED_TRACE("message " + std::to_string(occurrence));
        dev.sim().setContacts(heldContacts());
        dev.sim().setSyncBatchSize(3);
        devicesim::SyncFault cut;
        cut.occurrence = occurrence;
        cut.session = GetParam().session;
        dev.sim().setSyncFault(cut);
        LogCapture log;
        const int r = RestoreContact(dev.handle(), file, GetParam().incremental, nullptr);
        dev.sim().clearSyncFault();
        if (r == 0) break;  // the session had fewer messages: the fault never struck
        ++interrupted;
        std::multiset<std::string> found = deviceNames(dev.sim());
        const std::string kept = keptFile(log);
        // Once the replacing restore has kept the contacts, every failure names the file.
        if (!GetParam().incremental && GetParam().session >= 2) {
            EXPECT_FALSE(kept.empty()) << log.Dump();
        }
        if (!kept.empty()) {
            EXPECT_EQ(kept.rfind(*GetCacheDir(), 0), 0u) << kept;
            MAP_CONTACT_USER_INFO saved;
            ASSERT_TRUE(CDBSave::LoadContactFromFile(kept, &saved)) << kept;
            std::multiset<std::string> savedNames;
            for (auto& [id, c] : saved) savedNames.insert(c.base["first name"]);
            EXPECT_EQ(savedNames, kHeld);  // complete
            for (auto& [id, c] : saved) {
                if (c.base["first name"] != "Ann") continue;
                EXPECT_EQ(c.other[CONTACT_TYPE_PHONE][0].fields["value"], "1");
                const std::string name = c.base["image"].substr(c.base["image"].find_last_of("/\\") + 1);
                Bytes photo = ReadFileBytes(kept.substr(0, kept.rfind('/')) + "/imageData/" + name);
                EXPECT_EQ(photo.size(), 900u);
            }
            found.insert(savedNames.begin(), savedNames.end());
        }
        for (const auto& name : kHeld) EXPECT_TRUE(found.count(name)) << name << " is lost (code " << r << ")";
    }
    EXPECT_GT(interrupted, 2u);
}

INSTANTIATE_TEST_SUITE_P(EverySession, InterruptedRestore,
                         ::testing::Values(Interruption{true, 1}, Interruption{true, 2}, Interruption{false, 1},
                                           Interruption{false, 2}, Interruption{false, 3}));

}  // namespace
