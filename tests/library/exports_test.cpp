// The library's dynamic symbol table holds every narrow function of the
// utility library, under its C++ name.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>

#include "Platform/ScriptRunner.h"

namespace {

// Name as nm prints it demangled, up to the parameter list; where a name is
// overloaded, the whole signature.
const char* const kExported[] = {
    // strings and formatting
    "STD_FormatA", "STD_FormatArgBufferA", "STD_CompareNoCaseA", "STD_ReplaceAllA", "STD_SplitA",
    "STD_FormatVectorA", "STD_TrimA", "STD_GetMidStrA", "STD_IsNumA", "STD_GetNumA",
    "STD_IsAllPrintCharInStrA", "STD_CompareVerionA", "STD_UrlDecodingA", "STD_Utf8ToStringA",
    "STD_ToUtf8A", "STD_CA2W", "STD_CW2A", "STD_Malloc", "STD_RemoveLastCharIfExistA",
    "STD_EnsureLastCharExistA",
    // paths
    "STD_PATH_GetDefaultSeparatorA", "STD_PATH_FormatA", "STD_PATH_ExistA", "STD_PATH_RemoveSlashA",
    "STD_PATH_AddSlashA", "STD_PATH_GetUpFolderA", "STD_PATH_GetNameA", "STD_PATH_CombinedA",
    "STD_PATH_GetExeDirA", "STD_PATH_GetAllDriverPathA", "STD_PATH_GetDriverByteSizeA",
    "STD_PATH_GetMaximumFreeSpaceDiskA", "STD_PATH_SplitA",
    // files and SHA-1 digests
    "STD_FILE_OpenA", "STD_FILE_GetFileSizeA", "STD_FILE_CalcSizeA", "STD_FILE_GetDirSizeA",
    "STD_FILE_EnsureDirExistA", "STD_FILE_GetDirInfoA", "STD_FILE_GetDirFileListA",
    "STD_FILE_IsDirEmptyA", "STD_FILE_ReadBufA", "STD_FILE_WriteBufA", "STD_FILE_CopyFileA",
    "STD_FILE_DeleteFileA", "STD_FILE_LoadTextTempleteA", "STD_PATH_InitConfigFileA",
    "STD_FILE_SHFileOperationA", "STD_FILE_DeleteDirA", "STD_FILE_DeleteEmptyDirA",
    "STD_FILE_CopyDirA", "STD_FILE_RenameDirA", "STD_FILE_CalcSha1A", "STD_FILE_CalcStringSha1A",
    "STD_FILE_CalcDomainPathSha1A", "STD_FILE_CalcFileSha1A",
    // threads and locks
    "std_thread_create", "std_thread_wait", "std_thread_kill", "std_thread_lock_init",
    "std_thread_lock_enter", "std_thread_lock_leave", "std_thread_lock_delete",
    // processes
    "ps_createProcess", "ps_killProcess", "ps_killAllProcess", "ps_sleep", "ps_ExistProcess",
    "ps_loadLibrary", "ps_getProcAddress(void*, char const*)", "ps_getProcAddress(char const*, int)",
    "ps_getAllProcessID", "ps_getProcessNameByID", "ps_getEnv", "ps_addEnv",
    "ps_killProcessWhenPathInFolder",
    // platform side
    "STD_OBJC_System", "STD_OBJC_ProcessExist", "STD_OBJC_CreateProcess", "STD_OBJC_ExcuteAsyncTask",
    "STD_OBJC_KillProcessByPid", "STD_OBJC_GetCurrentAppPath", "GetOSXVersion", "STD_OBJC_FILE_CopyFile",
    // debug output and the text log
    "DbgFinalPrintA", "DbgPrintAImp", "DbgMessageBoxA", "DbgMsgBoxAImp", "DbgAssertImp",
    "DbgAssertExImpA", "DbgInnerErrImp", "CDbgSimpleLog::CDbgSimpleLog", "CDbgSimpleLog::~CDbgSimpleLog",
    "CDbgSimpleLog::Init", "CDbgSimpleLog::LogA", "CDbgSimpleLog::WriteText", "CDbgSimpleLog::LogW",
    "CDbgSimpleLog::Log", "CDbgSimpleLog::Write", "CDbgSimpleLog::Close",
};

// Backup-folder operations with their parameter types in their exported names.
const char* const kTypedBackupExported[] = {
    "ListiTunesBackup", "ToAliasPath", "CopyiTunesFiles", "CopyiTunesDir", "MoveiTunesDir", "RenameFile",
    "GetFormatDate", "RmFile", "CreateDir", "OsascriptTask", "iTunesBackupSyncDir", "iTunesBackupDir",
    "iTunesMobileSyncBakDir", "RestoreAlliTunesBackupFromSyncBak", "MoveAlliTunesBackupToSyncBak",
};

// Exported under their bare names (C linkage): the raw symbol is the name.
const char* const kBareExported[] = {
    "IsMajaveOS", "CreatelAllBackupList", "DeleteAllBackupList", "MoveiTunesBackupToBak",
    "RestoreiTunesBackupFromBak", "MoveAlliTunesBackupToBak", "RestoreAlliTunesBackupFromBak",
    "GetDefualtiTunesBackupDir",
};

// The device-setting queries, with C++ linkage and their parameter types.
const char* const kSettingQueries[] = {
    "CheckContactsiCloudisOpen(void*)",
    "CheckFindMyiPhoneisOpen(void*)",
    "GetApplicationContent(unsigned char**, unsigned long long&, void*)",
    "FormatPlistToXMLData(unsigned char const*, long long const&, unsigned char**, long long&)",
    "PraseAppXml(unsigned char const*, long long const&, int)",
    "CheckAppisInstall(void*, int)",
    "PraseAppVerXml(unsigned char const*, long long const&, int, char*)",
    "GetAppVersion(void*, int, char*)",
    "cf_toString(CFStringObject const*)",
};

// Demangled names of the functions the library defines, each once bare
// (without "[abi:cxx11]" and parameters) and once with its parameters.
std::set<std::string> definedFunctions(const std::string& library, std::string& error, bool demangle = true) {
    std::set<std::string> names;
    // The -D switch reads the dynamic table, which is what other programs link against, and
    // --defined-only leaves out what the library merely imports. The quotes keep a path with
    // spaces in one piece. Messages of nm come down the same pipe, so failure is told by the exit
    // status and not by the text.
    const std::string command = std::string("nm -D --defined-only ") + (demangle ? "-C '" : "'") + library + "' 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) {
        error = "cannot run nm";
        return names;
    }
    // Demangled signatures can run long, and a line has to fit whole to be parsed as one.
    char line[16384];
    while (std::fgets(line, sizeof line, pipe)) {
        std::string text(line);
        // The last line may end without a line feed, so the character is checked before it is
        // removed.
        if (!text.empty() && text.back() == '\n') text.pop_back();
        // "<address> <type> <name>"; functions are in the text section.
        const size_t first = text.find(' ');
        // In "0000000000001139 T main" the first space is at 16, the type at 17 and the name
        // starts at 19, hence the offsets 1 and 3. A line too short for them is skipped, which
        // keeps both accesses below in range.
        if (first == std::string::npos || first + 3 > text.size()) continue;
        const char type = text[first + 1];
        // T is a global function and W a weak symbol, as inline functions and template instances
        // are. Data symbols carry other letters and are dropped, so a variable cannot pass for a
        // function of the same name.
        if (type != 'T' && type != 'W') continue;
        std::string name = text.substr(first + 3);
        const std::string abiTag = "[abi:cxx11]";
        // The tag sits between the name and its parameters: "f[abi:cxx11](int)" becomes "f(int)".
        // The search starts over after each removal, because one name can hold several tags.
        for (size_t at; (at = name.find(abiTag)) != std::string::npos;) name.erase(at, abiTag.size());
        names.insert(name);
        // "ps_getProcAddress(char const*, int)" is also stored as "ps_getProcAddress". The bare
        // form cannot tell overloads apart, which is why those are listed by signature. Without a
        // parenthesis find gives npos, the whole name is taken again and the set keeps one copy.
        names.insert(name.substr(0, name.find('(')));
    }
    // This is the shell's exit status, nonzero when nm fails or is not installed. The pipe has
    // been read to its end by now, so nm was not stopped halfway through its output.
    const int status = ::pclose(pipe);
    if (status != 0) error = "nm failed for " + library;
    return names;
}

// An entry with a parameter list is matched by the full form in the set, the others by the bare
// form, so one lookup serves both.
TEST(Exports, EveryNarrowUtilityFunctionIsInTheDynamicSymbolTable) {
    std::string error;
    const std::set<std::string> defined = definedFunctions(TRELLIS_BINARY_DIR "/libTrellis.so", error);
    // Stops here if nm failed; otherwise the loop would report the names as missing and hide the
    // real cause.
    ASSERT_EQ(error, "");
    for (const char* name : kExported) EXPECT_TRUE(defined.count(name)) << name << " is not exported";
}

// Looks at the table twice, because demangling hides the linkage: a C function and a C++ one can
// both show up under the same bare name. The raw symbols tell them apart.
TEST(Exports, BackupFolderOperationsAreExportedBareOrWithTheirParameterTypes) {
    std::string error;
    const std::set<std::string> raw = definedFunctions(TRELLIS_BINARY_DIR "/libTrellis.so", error, false);
    ASSERT_EQ(error, "");
    for (const char* name : kBareExported) EXPECT_TRUE(raw.count(name)) << name << " is not exported bare";
    const std::set<std::string> demangled = definedFunctions(TRELLIS_BINARY_DIR "/libTrellis.so", error);
    for (const char* name : kTypedBackupExported) {
        EXPECT_TRUE(demangled.count(name)) << name << " is not exported";
        // With C++ linkage the raw symbol is mangled, as in "_Z6RmFile" followed by codes for the
        // parameters, so the plain name must be absent. Finding it would mean the function had
        // been given C linkage, and callers built against the mangled name would no longer link.
        EXPECT_FALSE(raw.count(name)) << name << " is exported without its parameter types";
    }
}

// The lookup is an exact text match, so entries must follow nm's spelling: "unsigned char const*",
// not "const unsigned char*". Return types are not part of these symbols, and a change of one goes
// unnoticed here.
TEST(Exports, DeviceSettingQueriesAreExportedWithTheirParameterTypes) {
    std::string error;
    const std::set<std::string> demangled = definedFunctions(TRELLIS_BINARY_DIR "/libTrellis.so", error);
    ASSERT_EQ(error, "");
    for (const char* name : kSettingQueries) EXPECT_TRUE(demangled.count(name)) << name << " is not exported";
}

// The installed library finds the script-runner and privacy-tool stand-ins beside itself.
TEST(Exports, ScriptRunnerStandInsAreLookedForNextToTheLibrary) {
    // Both checks compare path strings; the two programs are neither run nor looked up on disk.
    // The macro has to be a string literal, since the compiler joins it with the file name.
    EXPECT_EQ(platform::scriptRunnerPath(), TRELLIS_BINARY_DIR "/osascript");
    EXPECT_EQ(platform::privacyToolPath(), TRELLIS_BINARY_DIR "/tccutil");
}

}  // namespace
