// File and folder operations on the local disk, SHA-1 digests and text templates.
//
// Paths are UTF-8 texts passed by value; each function normalises its own copy
// (see the table in each comment) and never the caller's text.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// Opening and sizes. OpenA and GetFileSizeA take the path exactly as given.
FILE* STD_FILE_OpenA(std::string path, std::string mode);
int STD_FILE_GetFileSizeA(std::string path);
int STD_FILE_CalcSizeA(std::string path);
int64_t STD_FILE_GetDirSizeA(std::string folder);

// A file of this size or more has no int length: the size functions answer
// kFileTooLargeForInt and STD_FILE_ReadBufA gives null for it.
constexpr int kFileTooLargeForInt = -1;

// Folders.
bool STD_FILE_EnsureDirExistA(std::string path);
// Appends full paths (folder + "/" + name) in directory-read order, depth first;
// adds each file entry's own size (links not followed) to total.
bool STD_FILE_GetDirInfoA(std::string folder, std::vector<std::string>& files,
                          std::vector<std::string>& folders, int64_t& total, bool recursive);
bool STD_FILE_GetDirFileListA(std::string folder, std::vector<std::string>& files);
bool STD_FILE_IsDirEmptyA(std::string folder);

// Whole files. The buffer of ReadBufA is zero-terminated, allocated with
// malloc and released by the caller with free.
char* STD_FILE_ReadBufA(std::string path, int* length = nullptr);
bool STD_FILE_WriteBufA(std::string path, const void* data, int length);
// False, with the destination untouched, when the source cannot be read (it
// is missing, unreadable or a folder); otherwise true, as is a copy that
// stopped at a failed write. The flag has no effect.
bool STD_FILE_CopyFileA(std::string source, std::string destination, bool flag = false);
bool STD_FILE_DeleteFileA(std::string path);
// Replaces $$1 .. $$count in folder/name by the count further arguments
// (each a zero-terminated const char*).
std::string STD_FILE_LoadTextTempleteA(std::string folder, std::string name, int count, ...);
std::string STD_PATH_InitConfigFileA(std::string path);
int STD_FILE_SHFileOperationA(int operation, std::string from, std::string to);

// Trees.
bool STD_FILE_DeleteDirA(std::string path);
bool STD_FILE_DeleteEmptyDirA(std::string path);
bool STD_FILE_CopyDirA(std::string source, std::string destination, int* processId = nullptr);
bool STD_FILE_RenameDirA(std::string source, std::string destination);

// SHA-1. Raw digests are new unsigned char[20], released with delete[].
std::string STD_FILE_CalcSha1A(const void* data, int length, unsigned char** digest = nullptr,
                               int* digestLength = nullptr);
std::string STD_FILE_CalcStringSha1A(std::string text);
std::string STD_FILE_CalcDomainPathSha1A(std::string domain, std::string relativePath);
bool STD_FILE_CalcFileSha1A(std::string path, unsigned char*& digest, int& digestLength);
