#include "UtilityLib/std_lib/std_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "Platform/FileManager.h"
#include "Platform/Sha1.h"
#include "UtilityLib/std_lib/std_objc_native.h"
#include "UtilityLib/std_lib/std_path.h"
#include "UtilityLib/std_lib/std_str.h"

extern char** environ;

namespace {

constexpr mode_t kNewFolderMode = 0755;
constexpr size_t kCopyChunk = 4096;
// The system's own programs, by absolute path so that PATH plays no part.
constexpr const char* kCopyProgram = "/bin/cp";
constexpr const char* kMoveProgram = "/bin/mv";

// Length of an open file, or kFileTooLargeForInt when it has no int length.
// -2 when the position cannot be told.
long long openFileLength(FILE* file) {
    if (fseeko(file, 0, SEEK_END) != 0) return -2;
    const off_t end = ftello(file);
    rewind(file);
    if (end < 0) return -2;
    if (end > INT_MAX) return kFileTooLargeForInt;
    return end;
}

int sizeOfFile(const std::string& path, const char* mode) {
    FILE* file = std::fopen(path.c_str(), mode);
    if (!file) return 0;
    const long long length = openFileLength(file);
    std::fclose(file);
    if (length == -2) return 0;
    return static_cast<int>(length);
}

// False when the folder cannot be opened; nested folders that cannot be opened
// are listed themselves, without their contents.
bool listFolder(const std::string& folder, std::vector<std::string>& files,
                std::vector<std::string>& folders, int64_t& total, bool recursive) {
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return false;
    while (struct dirent* entry = ::readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        const std::string path = folder + STD_PATH_GetDefaultSeparatorA() + entry->d_name;
        // Tested as a bit, as the directory read reports it: block devices and
        // sockets count as folders too (opening them as one simply fails).
        if (entry->d_type & 4) {
            folders.push_back(path);
            if (recursive) listFolder(path, files, folders, total, true);
        } else {
            files.push_back(path);
            struct stat st;
            if (::lstat(path.c_str(), &st) == 0) total += st.st_size;
        }
    }
    ::closedir(dir);
    return true;
}

// Runs program with argv and waits for it; false when it could not be started.
bool runAndWait(const char* program, const std::vector<std::string>& arguments, int* processId) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program));
    for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t child = 0;
    if (posix_spawn(&child, program, nullptr, nullptr, argv.data(), environ) != 0) return false;
    if (processId) *processId = child;
    int status = 0;
    std_objc_internal::WaitForChild(child, &status);
    return true;
}

bool lastComponentIsDots(const std::string& path) {
    const size_t slash = path.rfind('/');
    const std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
    return last == "." || last == "..";
}

}  // namespace

FILE* STD_FILE_OpenA(std::string path, std::string mode) {
    return std::fopen(path.c_str(), mode.c_str());
}

int STD_FILE_GetFileSizeA(std::string path) { return sizeOfFile(path, "r"); }

int STD_FILE_CalcSizeA(std::string path) {
    STD_PATH_FormatA(path);
    return sizeOfFile(path, "rb");
}

int64_t STD_FILE_GetDirSizeA(std::string folder) {
    std::vector<std::string> files, folders;
    int64_t total = 0;
    STD_FILE_GetDirInfoA(folder, files, folders, total, true);
    return total;
}

bool STD_FILE_EnsureDirExistA(std::string path) {
    STD_PATH_RemoveSlashA(path);
    if (path.empty()) return false;
    if (STD_PATH_ExistA(path)) return true;
    for (size_t i = 1; i < path.size(); ++i) {
        if (path[i] != '/') continue;
        const std::string prefix = path.substr(0, i);
        if (STD_PATH_ExistA(prefix)) continue;
        if (::mkdir(prefix.c_str(), kNewFolderMode) != 0) break;
    }
    ::mkdir(path.c_str(), kNewFolderMode);
    return STD_PATH_ExistA(path);
}

bool STD_FILE_GetDirInfoA(std::string folder, std::vector<std::string>& files,
                          std::vector<std::string>& folders, int64_t& total, bool recursive) {
    if (!STD_PATH_ExistA(folder)) return false;
    STD_PATH_RemoveSlashA(folder);
    return listFolder(folder, files, folders, total, recursive);
}

bool STD_FILE_GetDirFileListA(std::string folder, std::vector<std::string>& files) {
    std::vector<std::string> folders;
    int64_t total = 0;
    return STD_FILE_GetDirInfoA(folder, files, folders, total, true);
}

bool STD_FILE_IsDirEmptyA(std::string folder) {
    std::vector<std::string> files, folders;
    int64_t total = 0;
    STD_FILE_GetDirInfoA(folder, files, folders, total, false);
    return files.empty() && folders.empty();
}

char* STD_FILE_ReadBufA(std::string path, int* length) {
    STD_PATH_FormatA(path);
    FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) return nullptr;
    const long long size = openFileLength(file);
    if (size <= 0) {  // empty, unknown, or too large for an int length
        std::fclose(file);
        return nullptr;
    }
    char* buffer = static_cast<char*>(std::calloc(static_cast<size_t>(size) + 1, 1));
    if (!buffer) {
        std::fclose(file);
        return nullptr;
    }
    // A short read leaves zeros behind; the buffer never holds more than size bytes.
    (void)std::fread(buffer, 1, static_cast<size_t>(size), file);
    std::fclose(file);
    if (length) *length = static_cast<int>(size);
    return buffer;
}

bool STD_FILE_WriteBufA(std::string path, const void* data, int length) {
    // A negative length is refused before the file is touched.
    if (length < 0 || (length > 0 && !data)) return false;
    STD_PATH_FormatA(path);
    // One buffer in one go: the descriptor itself, without a stdio buffer.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    bool written = true;
    const char* next = static_cast<const char*>(data);
    size_t left = static_cast<size_t>(length);
    while (written && left > 0) {
        const ssize_t n = ::write(fd, next, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            written = false;  // a full disk must not pass for a saved file
            break;
        }
        next += n;
        left -= static_cast<size_t>(n);
    }
    if (::close(fd) != 0) written = false;
    return written;
}

bool STD_FILE_CopyFileA(std::string source, std::string destination, bool /*flag*/) {
    STD_PATH_FormatA(source);
    STD_PATH_FormatA(destination);
    // The destination is touched only once the source is known to be
    // readable: a missing or unreadable source, or a folder, must not empty
    // it and pass for a copy.
    FILE* in = std::fopen(source.c_str(), "r");
    if (!in) return false;
    struct stat s, d;
    if (::fstat(fileno(in), &s) != 0 || S_ISDIR(s.st_mode)) {
        std::fclose(in);
        return false;
    }
    // Opening the source itself for writing would empty it before a byte is read.
    if (::stat(destination.c_str(), &d) == 0 && s.st_dev == d.st_dev && s.st_ino == d.st_ino) {
        std::fclose(in);
        return true;
    }
    char chunk[kCopyChunk];
    size_t got = std::fread(chunk, 1, sizeof chunk, in);
    if (got == 0 && std::ferror(in)) {
        std::fclose(in);
        return false;
    }
    FILE* out = std::fopen(destination.c_str(), "w");
    if (out) {
        while (got > 0 && std::fwrite(chunk, 1, got, out) == got)
            got = std::fread(chunk, 1, sizeof chunk, in);
        std::fflush(out);
        std::fclose(out);
    }
    std::fclose(in);
    return true;
}

bool STD_FILE_DeleteFileA(std::string path) {
    STD_PATH_FormatA(path);
    return std::remove(path.c_str()) == 0;
}

std::string STD_FILE_LoadTextTempleteA(std::string folder, std::string name, int count, ...) {
    // The existence test and the read each normalise their own copy.
    const std::string path = folder + STD_PATH_GetDefaultSeparatorA() + name;
    if (!STD_PATH_ExistA(path)) return std::string();
    char* buffer = STD_FILE_ReadBufA(path, nullptr);
    if (!buffer) return std::string();
    std::string text(buffer);
    std::free(buffer);
    va_list args;
    va_start(args, count);
    for (int j = 1; j <= count; ++j) {
        const char* value = va_arg(args, const char*);
        STD_ReplaceAllA(text, STD_FormatA("$$%d", j), value ? value : "");
    }
    va_end(args);
    return text;
}

std::string STD_PATH_InitConfigFileA(std::string path) { return path; }

int STD_FILE_SHFileOperationA(int /*operation*/, std::string /*from*/, std::string /*to*/) { return 0; }

bool STD_FILE_DeleteDirA(std::string path) {
    STD_PATH_RemoveSlashA(path);
    if (path == "/" || lastComponentIsDots(path)) return false;
    // The file manager's removal never follows links: nothing behind them is touched.
    platform::removeItemAtPath(path);
    return !platform::fileExistsAtPath(path);
}

bool STD_FILE_DeleteEmptyDirA(std::string path) {
    STD_PATH_FormatA(path);
    if (!STD_PATH_ExistA(path)) return true;
    ::rmdir(path.c_str());
    return !STD_PATH_ExistA(path);
}

bool STD_FILE_CopyDirA(std::string source, std::string destination, int* processId) {
    STD_PATH_RemoveSlashA(source);
    STD_PATH_RemoveSlashA(destination);
    int child = 0;
    // "--" ends the options: a path beginning with "-" stays a path.
    if (!runAndWait(kCopyProgram, {"-R", "--", source, destination}, &child)) return false;
    if (processId) *processId = child;
    return STD_PATH_ExistA(destination) && (!processId || *processId > 0);
}

bool STD_FILE_RenameDirA(std::string source, std::string destination) {
    STD_PATH_RemoveSlashA(source);
    STD_PATH_RemoveSlashA(destination);
    if (source == destination) return true;
    runAndWait(kMoveProgram, {"--", source, destination}, nullptr);
    return STD_PATH_ExistA(destination);
}

std::string STD_FILE_CalcSha1A(const void* data, int length, unsigned char** digest,
                               int* digestLength) {
    // A negative length, or bytes promised from nowhere, have no digest.
    if (length < 0 || (length > 0 && !data)) return std::string();
    unsigned char raw[platform::kSha1DigestLength];
    platform::sha1(data, static_cast<size_t>(length), raw);
    if (digest) {
        *digest = new unsigned char[platform::kSha1DigestLength];
        std::memcpy(*digest, raw, sizeof raw);
        if (digestLength) *digestLength = static_cast<int>(platform::kSha1DigestLength);
    }
    std::string hex;
    hex.reserve(2 * sizeof raw);
    static const char kHexDigits[] = "0123456789abcdef";
    for (unsigned char byte : raw) {
        hex += kHexDigits[byte >> 4];
        hex += kHexDigits[byte & 0x0F];
    }
    return hex;
}

std::string STD_FILE_CalcStringSha1A(std::string text) {
    return STD_FILE_CalcSha1A(text.data(), static_cast<int>(text.size()));
}

std::string STD_FILE_CalcDomainPathSha1A(std::string domain, std::string relativePath) {
    return STD_FILE_CalcStringSha1A(domain + "-" + relativePath);
}

bool STD_FILE_CalcFileSha1A(std::string path, unsigned char*& digest, int& digestLength) {
    int length = 0;
    char* buffer = STD_FILE_ReadBufA(path, &length);
    if (!buffer) return false;
    STD_FILE_CalcSha1A(buffer, length, &digest, &digestLength);
    std::free(buffer);
    return true;
}
