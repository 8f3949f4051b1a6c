/*
 * Supplies the contact module's shared helpers for the cache folder, time texts, tagged plist
 * strings, progress reports and contact loading. The first GetCacheDir call names the folder after
 * GetCurTime and keeps the path, so later calls return that same folder however much time has
 * passed. Text wrapped by my_plist_make_special_value is taken apart again by
 * my_plist_parse_special_value, and both depend on the same two marks.
 */
#include "Module/Trellis/preHeader.h"

#include <cmath>
#include <ctime>

#include "Module/Trellis/tool/DBSave.h"
#include "UtilityLib/std_lib/std_file.h"
#include "UtilityLib/std_lib/std_path.h"
#include "UtilityLib/std_lib/std_str.h"

namespace {

// Kept for the life of the process; set by the first GetCacheDir.
std::string s_strCacheDir;

const char kSpecialBegin[] = "plist$$";
const char kSpecialEnd[] = "$$__";

bool LocalNow(struct tm& local) {
    const time_t now = time(nullptr);
    return localtime_r(&now, &local) != nullptr;
}

}  // namespace

const std::string* GetCacheDir() {
    if (!s_strCacheDir.empty()) return &s_strCacheDir;
    std::string folder = STD_PATH_GetExeDirA();
    STD_PATH_GetUpFolderA(folder, folder);
    std::string dir = STD_FormatA("%s\\cache\\%s", folder.c_str(), GetCurTime().c_str());
    STD_PATH_FormatA(dir);
    s_strCacheDir = dir;
    STD_FILE_EnsureDirExistA(s_strCacheDir);
    return &s_strCacheDir;
}

// The numbers are not padded and the year is left out: 7 March, 09:05:02 gives "3_7_9_5_2".
std::string GetCurTime() {
    struct tm local = {};
    LocalNow(local);
    return STD_FormatA("%d_%d_%d_%d_%d", local.tm_mon + 1, local.tm_mday, local.tm_hour,
                       local.tm_min, local.tm_sec);
}

std::string get_apple_time() {
    struct tm local = {};
    LocalNow(local);
    return STD_FormatA("%d-%02d-%02dT%02d:%02d:%02d", local.tm_year + 1900, local.tm_mon + 1,
                       local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
}

std::string get_time(long seconds) {
    const time_t when = static_cast<time_t>(seconds);
    struct tm local;
    if (!localtime_r(&when, &local)) return "";
    return STD_FormatA("%d-%02d-%02d %02d:%02d:%02d", local.tm_year + 1900, local.tm_mon + 1,
                       local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
}

std::string my_plist_make_special_value(int /*type*/, std::string tag, std::string text) {
    return STD_FormatA("plist$$%s$$__%s", tag.c_str(), text.c_str());
}

std::string my_plist_parse_special_value(std::string text, std::string& tag) {
    if (text.size() < 7) return text;
    const size_t begin = text.find(kSpecialBegin);
    if (begin == std::string::npos) return text;
    const size_t end = text.find(kSpecialEnd);
    if (end == std::string::npos || end < begin) return text;
    // For "plist$$date$$__2020" begin is 0 and end is 11, so tag becomes "date" and the result
    // starts at 11 + 4 = 15, giving "2020". Text without both marks comes back unchanged above,
    // with tag untouched.
    tag = STD_GetMidStrA(text, kSpecialBegin, kSpecialEnd, static_cast<int>(begin));
    return text.substr(end + sizeof(kSpecialEnd) - 1);
}

bool CheckDevice(void* device) { return device != nullptr; }

void SendCallBackSafe(CCallBack* callback, CallBackType type, unsigned long long value,
                      unsigned long long value2, void* data) {
    if (callback) callback->OnCallBack(type, value, value2, data);
}

void SendCallBackEx(CCallBack* callback, CallBackType type, int from, int to, int current,
                    int total) {
    int share = 0;
    if (total != 0) {
        const double exact = std::trunc(current * 100.0 / total);
        // Keeps the conversion defined for absurd inputs; real shares are 0..100.
        share = exact > 1e9 ? 1000000000 : exact < -1e9 ? -1000000000 : static_cast<int>(exact);
    }
    // Maps the share onto the range from..to: 1 of 3 in 20..60 is 33 percent, and 20 + 40 * 33 /
    // 100 gives 33. The 64-bit arithmetic holds even the widest int range times the capped share.
    long long value = from + ((static_cast<long long>(to) - from) * share) / 100;
    const int low = from < to ? from : to;
    const int high = from < to ? to : from;
    // Keeps the report inside the range when current exceeds total: 5 of 4 in 20..60 would give 70
    // and is sent as 60. Ordering the bounds first lets from be larger than to.
    if (value < low) value = low;
    if (value > high) value = high;
    if (callback)
        callback->OnCallBack(type, static_cast<unsigned long long>(static_cast<long long>(value)),
                             0, nullptr);
}

void FilterUtf8Space(std::string& text) {
    // C2 A0 is the UTF-8 form of the no-break space, which becomes an ordinary blank.
    if (text.size() >= 2 && text.find("\xC2\xA0") != std::string::npos)
        STD_ReplaceAllA(text, "\xC2\xA0", " ");
}

bool LoadContactFromFile(std::string path, MAP_CONTACT_USER_INFO& contacts) {
    // A file that loads but leaves the map empty counts as a failure too.
    return CDBSave::LoadContactFromFile(path, &contacts) && !contacts.empty();
}
