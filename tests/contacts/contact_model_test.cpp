// The contact model and the shared helpers beside it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <type_traits>

#include <sys/wait.h>
#include <unistd.h>

#include "Module/Trellis/preHeader.h"
#include "contacts/support/ContactTestUtil.h"

namespace {

using ::testing::IsNull;

// Reading a name changes the map: after GetFullName a contact that had only a first name also
// holds an empty "last name" entry. The two parts are joined with nothing between them, so "Ann"
// and "Lee" give "AnnLee".
TEST(ContactModel, FullNameJoinsFirstAndLastAndAddsMissingKeys) {
    ST_CONTACT_BASE_ITEM_INFO base;
    base["first name"] = "Ann";
    EXPECT_EQ("Ann", base.GetFullName());
    // The count has to come before the next line, because operator[] would insert the missing key
    // itself and the check would then pass whatever GetFullName did.
    EXPECT_EQ(1u, base.count("last name"));
    EXPECT_EQ("", base["last name"]);

    base["last name"] = "Lee";
    EXPECT_EQ("AnnLee", base.GetFullName());
    EXPECT_EQ("", base.GetCompanyName());
    EXPECT_EQ(1u, base.count("company name"));
    base["company name"] = "Acme";
    EXPECT_EQ("Acme", base.GetCompanyName());
}

TEST(ContactModel, SetAllModifyReachesEveryItemOfEveryGroup) {
    ST_CONTACT_OTHER_INFO other;
    // The items start in different states, and one has a negative id, so a loop that toggles
    // instead of assigning, or that skips negative ids, shows up in one of the two passes.
    other[3][1].modified = false;
    other[3][2].modified = true;
    other[23][-4].modified = false;
    // The bare subscript creates group 5 with no items, which makes SetAllModify walk over an
    // empty group as well.
    other[5];
    other.SetAllModify(true);
    for (const auto& group : other)
        for (const auto& item : group.second) EXPECT_TRUE(item.second.modified);
    other.SetAllModify(false);
    for (const auto& group : other)
        for (const auto& item : group.second) EXPECT_FALSE(item.second.modified);
}

TEST(ContactModel, EntityNamesOfTheTypeCodes) {
    const std::pair<int, const char*> cases[] = {
        {3, "com.apple.contacts.Phone Number"}, {4, "com.apple.contacts.Email Address"},
        {5, "com.apple.contacts.Street Address"}, {12, "com.apple.contacts.Date"},
        {13, "com.apple.contacts.IM"}, {22, "com.apple.contacts.URL"},
        {23, "com.apple.contacts.Related Name"}};
    for (const auto& c : cases) EXPECT_STREQ(c.second, GetContactOtherEntityName(c.first)) << c.first;
    // A type code without an entity name gives a null pointer rather than an empty text, so a
    // caller has to test the result before building a string from it.
    EXPECT_EQ(nullptr, GetContactOtherEntityName(6));
}

// The host's record types are plain values: copying copies pointers, and
// destroying a record or an address frees nothing behind them. Run under the
// sanitizer build, a record that freed its entries shows as a use after free
// here and as a double free in FreeHostRecord.
static_assert(std::is_copy_constructible<CContact>::value && std::is_copy_assignable<CContact>::value, "");
static_assert(std::is_copy_constructible<SContactAddress>::value &&
                  std::is_copy_assignable<SContactAddress>::value, "");
static_assert(std::is_copy_constructible<SPhoneNumber>::value && std::is_copy_constructible<SAddressFields>::value,
              "");

TEST(HostRecord, DestroyingRecordsAndCopiesLeavesTheEntriesToTheirOwner) {
    auto* phone = new SPhoneNumber{3, 0, "555", "mobile"};
    auto* address = new SContactAddress{"home", new SAddressFields};
    address->pFields->strCity = "Oslo";
    {
        // The inner block ends the lives of the record, its copy and the address copy before the
        // entries are read again below. Those reads would touch freed memory if one of the
        // destructors deleted what it points to.
        CContact record;
        record.nRecordId = 7;
        record.vecPhoneNumber.push_back(phone);
        record.vecAddress.push_back(address);
        CContact copy = record;
        EXPECT_EQ(copy.nRecordId, 7);
        // Comparing the vectors compares the pointers in them, so equality here means that both
        // records share the same entries, not merely that the texts agree.
        EXPECT_EQ(copy.vecPhoneNumber, record.vecPhoneNumber);
        EXPECT_EQ(copy.vecAddress, record.vecAddress);
        SContactAddress addressCopy = *address;
        EXPECT_EQ(addressCopy.pFields, address->pFields);
    }
    EXPECT_EQ(phone->strValue, "555");
    EXPECT_EQ(address->pFields->strCity, "Oslo");

    // The host frees the entries and then the record, each exactly once.
    auto* owned = new CContact;
    owned->vecPhoneNumber.push_back(phone);
    owned->vecAddress.push_back(address);
    // From this call on phone, address and address->pFields dangle along with the record. The
    // earlier records held the same pointers but are already gone, so this is the one place that
    // frees them.
    FreeHostRecord(owned);
}

struct SpecialCase {
    const char* text;
    const char* tag;     // tag afterwards (starts as "untouched")
    const char* result;
};

// The rows pin the rule: text before "plist$$" is dropped, the tag runs to the next "$$__" and
// loses its surrounding spaces, and the rest is the value. In "plist$$A$$__b$$__c" the first
// separator ends the tag, so "b$$__c" survives whole. Without the opening or a separator after it,
// the text comes back as it was and the tag is not written.
TEST(SpecialValue, ParseTable) {
    const SpecialCase cases[] = {
        {"plist$$PLIST_DATE$$__-1234567", "PLIST_DATE", "-1234567"},
        {"xyzplist$$PLIST_DATE$$__42", "PLIST_DATE", "42"},
        {"plist$$ PLIST_DATE $$__7", "PLIST_DATE", "7"},
        {"plist$$PLIST_DATE", "untouched", "plist$$PLIST_DATE"},
        {"$$__plist$$PLIST_DATE$$__1", "untouched", "$$__plist$$PLIST_DATE$$__1"},
        {"plist$", "untouched", "plist$"},
        {"just a text", "untouched", "just a text"},
        {"", "untouched", ""},
        {"plist$$A$$__b$$__c", "A", "b$$__c"},
    };
    for (const auto& c : cases) {
        // A new sentinel for each row, so that a tag left by the previous row cannot pass for one
        // written by this call.
        std::string tag = "untouched";
        EXPECT_EQ(c.result, my_plist_parse_special_value(c.text, tag)) << c.text;
        EXPECT_EQ(c.tag, tag) << c.text;
    }
}

TEST(SpecialValue, MadeValueParsesBack) {
    const std::string value = my_plist_make_special_value(PLIST_SPECIAL_TYPE_DATE, "PLIST_DATE", "-1234567");
    EXPECT_EQ("plist$$PLIST_DATE$$__-1234567", value);
    std::string tag;
    EXPECT_EQ("-1234567", my_plist_parse_special_value(value, tag));
    EXPECT_EQ("PLIST_DATE", tag);
}

TEST(Utf8Space, NoBreakSpacesBecomeSpaces) {
    // Only the byte pair C2 A0 is replaced, by one space, so the six bytes of the first row shrink
    // to four; either byte alone stays. The literals are split before "b" because a hex escape
    // would otherwise take the letter as another digit.
    const std::pair<std::string, std::string> cases[] = {
        {"a\xC2\xA0" "b\xC2\xA0", "a b "},
        {"\xC2\xA0", " "},
        {"a\xC2" "b", "a\xC2" "b"},
        {"a\xA0", "a\xA0"},
        {"\xC2", "\xC2"},
        {"\xA0\xC2", "\xA0\xC2"},
        {"", ""},
    };
    for (const auto& c : cases) {
        std::string text = c.first;
        FilterUtf8Space(text);
        EXPECT_EQ(c.second, text);
    }
}

class MockCallBack : public CCallBack {
public:
    MOCK_METHOD(void, OnCallBack, (CallBackType, unsigned long long, unsigned long long, void*), (override));
};

// The reported value is from + (to - from) * current / total, with current held between 0 and
// total, and from itself when total is 0. For 10..80 at 2 of 5 that is 10 + 140 / 5 = 38. For
// INT_MIN..INT_MAX at 1 of 2 the product is 4294967295, which needs more than 32 bits; half of it
// added to INT_MIN gives -1.
TEST(Progress, SendCallBackExMapsSharesIntoTheRange) {
    const struct {
        int from, to, current, total;
        long long reported;  // sign-extended to 64 bits
    } cases[] = {
        {10, 80, 0, 5, 10}, {10, 80, 1, 5, 24}, {10, 80, 2, 5, 38}, {10, 80, 5, 5, 80},
        {10, 80, 0, 0, 10}, {10, 80, 7, 5, 80}, {10, 80, 3, 0, 10}, {10, 80, -1, 5, 10},
        // a falling range clamps the same way
        {80, 10, 1, 5, 66}, {80, 10, 9, 5, 10},
        // the widest range must not overflow on the way
        {INT_MIN, INT_MAX, 1, 2, -1}, {INT_MIN, INT_MAX, 2, 2, INT_MAX}, {-20, -10, 0, 1, -20},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.from << ".." << c.to << " " << c.current << "/" << c.total);
        MockCallBack callback;
        // The callback takes unsigned 64-bit values, so a negative share must arrive
        // sign-extended: -20 is expected as 2^64 - 20. A conversion through unsigned int would
        // give 4294967276 and fail.
        EXPECT_CALL(callback, OnCallBack(eCallBackWriteProgress, static_cast<unsigned long long>(c.reported),
                                         0ull, IsNull()))
            .Times(1);
        SendCallBackEx(&callback, eCallBackWriteProgress, c.from, c.to, c.current, c.total);
        ::testing::Mock::VerifyAndClearExpectations(&callback);
    }
    SendCallBackEx(nullptr, eCallBackWriteProgress, 10, 80, 1, 2);  // skipped
}

TEST(Progress, SendCallBackSafePassesValuesUnchanged) {
    MockCallBack callback;
    int data = 0;
    EXPECT_CALL(callback, OnCallBack(eCallBackReadProgress, 98ull, 7ull, &data));
    SendCallBackSafe(&callback, eCallBackReadProgress, 98, 7, &data);
    SendCallBackSafe(nullptr, eCallBackReadProgress, 98, 0, nullptr);
    // The numbers of the two codes are pinned, so an enumerator inserted ahead of them is noticed
    // here.
    EXPECT_EQ(78, static_cast<int>(eCallBackReadProgress));
    EXPECT_EQ(79, static_cast<int>(eCallBackWriteProgress));
}

TEST(DeviceCheck, RefusesOnlyNull) {
    int device = 0;
    EXPECT_TRUE(CheckDevice(&device));
    EXPECT_FALSE(CheckDevice(nullptr));
}

// Pins the time zone to UTC so that local-time texts can be compared with constants, and puts the
// old setting back afterwards for the other tests of the process.
class TimeTexts : public ::testing::Test {
protected:
    void SetUp() override {
        const char* old = std::getenv("TZ");
        // The value is copied because a later setenv may invalidate the pointer getenv returned.
        // hadTz keeps an unset TZ apart from an empty one, which the C library treats differently.
        if (old) saved = old, hadTz = true;
        setenv("TZ", "UTC", 1);
        // localtime_r is not required to reread TZ, so the change only counts for certain after
        // tzset; TearDown needs it for the same reason.
        tzset();
    }
    void TearDown() override {
        if (hadTz) setenv("TZ", saved.c_str(), 1);
        else unsetenv("TZ");
        tzset();
    }
    static std::string Local(const char* format, time_t when) {
        struct tm local;
        localtime_r(&when, &local);
        char text[64];
        std::snprintf(text, sizeof(text), format, local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                      local.tm_hour, local.tm_min, local.tm_sec);
        return text;
    }
    std::string saved;
    bool hadTz = false;
};

TEST_F(TimeTexts, GetTimeFormatsLocalTime) {
    EXPECT_EQ("1970-01-01 00:00:00", get_time(0));
    // The zone is UTC here, so 978307200 is the first second of 2001. The next row is a leap day,
    // and LONG_MAX lies in a year too large for tm_year, for which the text is empty.
    EXPECT_EQ("2001-01-01 00:00:00", get_time(978307200));
    EXPECT_EQ("2024-02-29 23:59:09", get_time(1709251149));
    EXPECT_EQ("", get_time(LONG_MAX));
}

TEST_F(TimeTexts, CurrentTimeTexts) {
    // The clock may tick while the texts are made, so each may match the second before or the
    // second after the calls.
    const time_t before = time(nullptr);
    const std::string apple = get_apple_time();
    const std::string cur = GetCurTime();
    const time_t after = time(nullptr);
    EXPECT_THAT(apple, ::testing::AnyOf(Local("%d-%02d-%02dT%02d:%02d:%02d", before),
                                        Local("%d-%02d-%02dT%02d:%02d:%02d", after)));
    // month, day, hour, minute, second; no year, no padding
    auto curText = [](time_t when) {
        struct tm local;
        localtime_r(&when, &local);
        return std::to_string(local.tm_mon + 1) + "_" + std::to_string(local.tm_mday) + "_" +
               std::to_string(local.tm_hour) + "_" + std::to_string(local.tm_min) + "_" +
               std::to_string(local.tm_sec);
    };
    EXPECT_THAT(cur, ::testing::AnyOf(curText(before), curText(after)));
}

// The cache folder lies beside the executable's folder, so a copy of this
// test program in a temporary folder asks for it (CacheDirProbe below) and
// reports what it saw.
const char kProbeOutput[] = "CONTACT_MODEL_CACHE_PROBE_OUTPUT";

// This test is the child half of CacheDir below and skips itself in an ordinary run, where the
// environment variable is not set.
TEST(CacheDirProbe, Report) {
    const char* output = std::getenv(kProbeOutput);
    if (!output) GTEST_SKIP() << "runs only inside CacheDir.IsMadeOnceBesideTheExecutablesFolder";
    // The text is copied, not the pointer, so that it can still be compared after the second call.
    // Removing the folder in between shows whether that call makes it again.
    const std::string first = *GetCacheDir();
    const bool madeFirst = std::filesystem::is_directory(first);
    std::filesystem::remove(first);
    const std::string* second = GetCacheDir();
    std::ofstream out(output);
    out << first << "\n" << *second << "\n" << madeFirst << "\n"
        << std::filesystem::exists(first) << "\n" << (second == GetCacheDir()) << "\n";
}

TEST(CacheDir, IsMadeOnceBesideTheExecutablesFolder) {
    TempDir dir;
    const std::string bin = dir.path() + "/app/bin";
    std::filesystem::create_directories(bin);
    const std::string probe = bin + "/probe";
    // /proc/self/exe is the running test program, so the copy contains CacheDirProbe, and its own
    // location makes app/cache the expected place.
    std::filesystem::copy_file("/proc/self/exe", probe);
    std::filesystem::permissions(probe, std::filesystem::perms::owner_all);
    const std::string output = dir.File("probe.txt");

    // Set before fork so that the child inherits it through execl, and unset in the parent
    // straight after.
    setenv(kProbeOutput, output.c_str(), 1);
    const pid_t child = fork();
    if (child == 0) {
        execl(probe.c_str(), probe.c_str(), "--gtest_filter=CacheDirProbe.Report", static_cast<char*>(nullptr));
        // Reached only when execl fails. _exit leaves the parent's buffered output and exit
        // handlers alone, and 127 makes the status check below fail.
        _exit(127);
    }
    unsetenv(kProbeOutput);
    ASSERT_NE(-1, child);
    int status = 0;
    // Waiting also ensures that the child has finished writing the five lines read below, in the
    // order in which the probe wrote them.
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    std::ifstream in(output);
    std::string first, second, madeFirst, existsAfter, samePointer;
    std::getline(in, first);
    std::getline(in, second);
    std::getline(in, madeFirst);
    std::getline(in, existsAfter);
    std::getline(in, samePointer);
    EXPECT_THAT(first, ::testing::MatchesRegex(dir.path() + "/app/cache/[0-9]+_[0-9]+_[0-9]+_[0-9]+_[0-9]+"));
    EXPECT_EQ(first, second);
    EXPECT_EQ("1", madeFirst);
    EXPECT_EQ("0", existsAfter) << "the second call must not create the folder again";
    EXPECT_EQ("1", samePointer);
}

}  // namespace
