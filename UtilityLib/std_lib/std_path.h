// Path helpers. The separator is "/"; a backslash is accepted on input and
// always turned into a slash, and runs of slashes collapse to one. Paths are
// never resolved: ".", "..", links and "~" reach the file system unchanged.
#ifndef TRELLIS_UTILITYLIB_STD_LIB_STD_PATH_H
#define TRELLIS_UTILITYLIB_STD_LIB_STD_PATH_H

#include <cstdint>
#include <string>
#include <vector>

// "/".
const char* STD_PATH_GetDefaultSeparatorA();

// Normalises in place: every backslash becomes "/", every run of "/" one "/".
void STD_PATH_FormatA(std::string& path);

// Whether anything exists at the normalised path (the caller's text is kept).
bool STD_PATH_ExistA(std::string path);

// Normalise, then drop one trailing "/" (the root "/" stays; an empty path
// is left as it is).
void STD_PATH_RemoveSlashA(std::string& path);

// Normalise, then append "/" unless present; paths shorter than two
// characters (and the empty path) get none.
void STD_PATH_AddSlashA(std::string& path);

// Everything before the last "/" of the normalised path; false (and parent
// untouched) when it has no slash.
bool STD_PATH_GetUpFolderA(std::string path, std::string& parent);

// The text behind the last "/" of the normalised path (empty when there is
// no slash); without the extension, only what precedes its first ".".
std::string STD_PATH_GetNameA(std::string path, bool withExtension = true);

// first + "/" + second, normalised.
std::string STD_PATH_CombinedA(std::string first, const std::string& second);

// The folder holding the host's executable, normalised, without trailing "/";
// empty when the executable's path is unknown.
std::string STD_PATH_GetExeDirA();

// There are no drive letters or disk choices on this platform: these answer 0
// and leave their outputs untouched. Sizes are 64-bit so that a real answer
// would fit.
int STD_PATH_GetAllDriverPathA(std::vector<std::string>& drives);
std::int64_t STD_PATH_GetDriverByteSizeA(std::string drive);
std::int64_t STD_PATH_GetMaximumFreeSpaceDiskA(std::string& disk);
void STD_PATH_SplitA(const char* path, char* drive, char* dir, char* name, char* ext);

#endif  // TRELLIS_UTILITYLIB_STD_LIB_STD_PATH_H
