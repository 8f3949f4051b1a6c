// AFC, the device's file protocol: "com.apple.afc" (the media folder), "com.apple.afc2" (the
// whole file system), "com.apple.crashreportcopymobile" (crash logs) and, after a vend, house
// arrest (an application's container). Every packet is answered the way a real device
// answers it (../shared/protocols-services.md): the request's packet number echoed, one write
// per reply, Data packets for data requests, a Status packet with the device's code otherwise.
// Paths are resolved inside the service's folder only (DeviceSim/FileSystem.h).
#include "DeviceSim/FileSystem.h"
#include "DeviceSim/services/Service.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

namespace devicesim {

namespace {

constexpr char kAfcMagic[8] = {'C', 'F', 'A', '6', 'L', 'P', 'A', 'A'};
constexpr uint64_t kAfcHeaderSize = 40;
// Bigger than any request a client sends; lid puts a whole file write in one packet.
constexpr uint64_t kAfcMaxPacket = 256u * 1024u * 1024u;

// Packet types.
enum : uint64_t {
    kOpStatus = 0x01,
    kOpData = 0x02,
    kOpReadDir = 0x03,
    kOpTruncateFile = 0x07,
    kOpRemovePath = 0x08,
    kOpMakeDir = 0x09,
    kOpGetFileInfo = 0x0A,
    kOpGetDeviceInfo = 0x0B,
    kOpFileRefOpen = 0x0D,
    kOpFileRefOpenResult = 0x0E,
    kOpFileRefRead = 0x0F,
    kOpFileRefWrite = 0x10,
    kOpFileRefSeek = 0x11,
    kOpFileRefTell = 0x12,
    kOpFileRefTellResult = 0x13,
    kOpFileRefClose = 0x14,
    kOpFileRefSetFileSize = 0x15,
    kOpRenamePath = 0x18,
    kOpFileRefLock = 0x1B,
    kOpMakeLink = 0x1C,
    kOpSetModTime = 0x1E,
    kOpRemovePathAndContents = 0x22,
};

// The device's status codes.
enum : uint64_t {
    kSuccess = 0,
    kUnknownError = 1,
    kReadError = 4,
    kUnknownPacketType = 6,
    kInvalidArg = 7,
    kObjectNotFound = 8,
    kObjectIsDir = 9,
    kPermDenied = 10,
    kOpNotSupported = 15,
    kObjectExists = 16,
    kNoSpaceLeft = 18,
    kIoError = 20,
};

// Copied to and from the wire as raw memory, so the numbers are in host byte order. `thisLength`
// covers this header plus the header payload, `entireLength` the data behind it as well: a write
// with an 8-byte handle and 100 bytes of data has 48 and 148.
struct AfcHeader {
    char magic[8];
    uint64_t entireLength;
    uint64_t thisLength;
    uint64_t packetNum;
    uint64_t operation;
};
static_assert(sizeof(AfcHeader) == kAfcHeaderSize, "AFC header is 40 bytes");

struct OpName {
    uint64_t op;
    const char* name;
};
const OpName kOpNames[] = {
    {kOpReadDir, "ReadDir"},         {kOpTruncateFile, "TruncateFile"},   {kOpRemovePath, "RemovePath"},
    {kOpMakeDir, "MakeDir"},         {kOpGetFileInfo, "GetFileInfo"},     {kOpGetDeviceInfo, "GetDeviceInfo"},
    {kOpFileRefOpen, "FileRefOpen"}, {kOpFileRefRead, "FileRefRead"},     {kOpFileRefWrite, "FileRefWrite"},
    {kOpFileRefSeek, "FileRefSeek"}, {kOpFileRefTell, "FileRefTell"},     {kOpFileRefClose, "FileRefClose"},
    {kOpFileRefSetFileSize, "FileRefSetFileSize"}, {kOpRenamePath, "RenamePath"},
    {kOpFileRefLock, "FileRefLock"}, {kOpMakeLink, "MakeLink"},           {kOpSetModTime, "SetModTime"},
    {kOpRemovePathAndContents, "RemovePathAndContents"},
};

// The name is both what gets recorded for a request and the key under which an injected failure is
// looked up. An operation missing from the table is named by its number, such as "0x30".
std::string opName(uint64_t op) {
    for (const auto& o : kOpNames)
        if (o.op == op) return o.name;
    char buf[24];
    snprintf(buf, sizeof buf, "0x%02llX", static_cast<unsigned long long>(op));
    return buf;
}

// How a real device reports a failed file-system call.
uint64_t statusFromErrno(int err) {
    switch (err) {
    case ENOENT: return kObjectNotFound;
    // MakeDir does not use this mapping: answer() turns ENOTDIR into kObjectExists there.
    case ENOTDIR: return kReadError;
    case EEXIST: return kObjectExists;
    case ENOTEMPTY: return kUnknownError;
    case EISDIR: return kObjectIsDir;
    case EACCES:
    case EPERM:
    case EXDEV: return kPermDenied;
    case ENOSPC:
    case EDQUOT: return kNoSpaceLeft;
    case EINVAL:
    case ENAMETOOLONG:
    case ELOOP: return kInvalidArg;
    case EIO: return kIoError;
    default: return kUnknownError;
    }
}

std::string u64(uint64_t v) { return std::string(reinterpret_cast<const char*>(&v), 8); }

// One reply packet, written in one go.
std::string packet(uint64_t num, uint64_t op, const std::string& headerPayload, size_t payloadSize) {
    AfcHeader h{};
    memcpy(h.magic, kAfcMagic, sizeof kAfcMagic);
    h.thisLength = kAfcHeaderSize + headerPayload.size();
    // Counts data bytes that are not appended here. data() adds them behind the returned string,
    // while readFile() passes 0 and corrects the length later.
    h.entireLength = h.thisLength + payloadSize;
    h.packetNum = num;
    h.operation = op;
    std::string out;
    out.reserve(h.entireLength);
    out.append(reinterpret_cast<const char*>(&h), sizeof h);
    out += headerPayload;
    return out;
}

const char* fileTypeName(mode_t mode) {
    switch (mode & S_IFMT) {
    case S_IFDIR: return "S_IFDIR";
    case S_IFLNK: return "S_IFLNK";
    case S_IFCHR: return "S_IFCHR";
    case S_IFBLK: return "S_IFBLK";
    case S_IFIFO: return "S_IFIFO";
    case S_IFSOCK: return "S_IFSOCK";
    default: return "S_IFREG";
    }
}

// AFC times are one count of nanoseconds: 1700000000 s and 5 ns become 1700000000000000005.
uint64_t nanoseconds(const statx_timestamp& t) {
    return static_cast<uint64_t>(t.tv_sec) * 1000000000ull + t.tv_nsec;
}

// One client's AFC conversation, handled strictly one request at a time. serve() stores the
// current request in num_, header_ and payload_, and the handlers called by answer() read it from
// there and return a complete reply packet. Open files live in files_ from openFile() until they
// are closed or the session ends.
class AfcSession {
public:
    AfcSession(ServiceContext& ctx, const std::string& root) : ctx_(ctx), folder_(root) {}
    // Closes what the client left open, for instance when the connection broke off.
    ~AfcSession() {
        for (auto& f : files_) ::close(f.second);
    }

    // Runs until the stream ends, a frame is malformed, record() returns false or a reply cannot
    // be written. A malformed frame gets no answer, because the start of the next packet could not
    // be found reliably after it.
    void serve() {
        for (;;) {
            AfcHeader h;
            if (!ctx_.conn.readExact(&h, sizeof h)) return;
            // These bounds must come before the body is allocated: they keep both length
            // subtractions below from wrapping and cap the allocation at kAfcMaxPacket.
            if (memcmp(h.magic, kAfcMagic, sizeof kAfcMagic) != 0 || h.entireLength < kAfcHeaderSize ||
                h.thisLength < kAfcHeaderSize || h.thisLength > h.entireLength || h.entireLength > kAfcMaxPacket)
                return;
            std::string body(h.entireLength - kAfcHeaderSize, '\0');
            if (!body.empty() && !ctx_.conn.readExact(&body[0], body.size())) return;
            // Splits the body in two: with lengths 148 and 48, the first 8 of 108 bytes become
            // header_ and the other 100 stay as the payload.
            header_ = body.substr(0, h.thisLength - kAfcHeaderSize);
            body.erase(0, header_.size());
            payload_.swap(body);

            Plist logged = Plist::dict();
            logged.set("Operation", Plist::uinteger(h.operation));
            logged.set("PacketNumber", Plist::uinteger(h.packetNum));
            // Only the header payload is recorded; the data of a file write is left out.
            logged.set("HeaderPayload", Plist::data(header_));
            const std::string name = opName(h.operation);
            if (!ctx_.record(name, logged)) return;

            // Must be set before a reply is built, since status(), data() and the other replies
            // echo it.
            num_ = h.packetNum;
            uint64_t injected = 0;
            // An injected failure takes the place of answer(), so the request is refused without
            // touching the file system.
            if (!ctx_.conn.writeAll(injectedFailure(name, &injected) ? status(injected) : answer(h.operation))) return;
        }
    }

private:
    // Whether a test made the device fail this request (DeviceSim.h, failAfcOperation).
    bool injectedFailure(const std::string& name, uint64_t* status) {
        // Held across lookup and countdown, so both see the same entry.
        std::lock_guard<std::mutex> g(ctx_.state.mu);
        auto it = ctx_.state.afcFailures.find(name);
        if (it == ctx_.state.afcFailures.end()) return false;
        // Counts down the requests that still go through: with `after` at 2, two succeed and the
        // third fails. The entry is not removed, so later ones fail too.
        if (it->second.after > 0) {
            --it->second.after;
            return false;
        }
        *status = it->second.status;
        return true;
    }

    std::string status(uint64_t code) const { return packet(num_, kOpStatus, u64(code), 0); }
    // Uses errno as it is at the moment of the call. Handlers such as rename() therefore save it
    // before closing descriptors and put it back afterwards.
    std::string errnoStatus() const { return status(statusFromErrno(errno)); }
    std::string data(const std::string& bytes) const { return packet(num_, kOpData, "", bytes.size()) + bytes; }

    bool has(size_t bytes) const { return header_.size() >= bytes; }
    // Bytes that are not there read as 0. For a handle that is harmless, since 0 is never given
    // out and file() answers -1 for it.
    uint64_t number(size_t offset) const {
        uint64_t v = 0;
        if (header_.size() >= offset + 8) memcpy(&v, header_.data() + offset, 8);
        return v;
    }
    // A NUL-terminated text from `offset` (or to the end); *next is where the next one starts.
    std::string text(size_t offset, size_t* next = nullptr) const {
        // A missing text comes back empty instead of failing, so a request without a path acts on
        // an empty path.
        if (offset >= header_.size()) {
            if (next) *next = header_.size();
            return std::string();
        }
        size_t end = header_.find('\0', offset);
        if (end == std::string::npos) end = header_.size();
        // For "a\0b\0" the first text is "a" and the next starts at 2. Without a closing NUL this
        // lands one past the end, which the check above handles on the following call.
        if (next) *next = end + 1;
        return header_.substr(offset, end - offset);
    }
    int file(uint64_t handle) const {
        auto it = files_.find(handle);
        return it == files_.end() ? -1 : it->second;
    }

    // Numbers in the header payload are 8 bytes each and come before the texts, so has(8) means
    // that the first number is complete and a path, if there is one, starts at 8.
    std::string answer(uint64_t op) {
        switch (op) {
        case kOpReadDir: return readDir(text(0));
        case kOpGetFileInfo: return fileInfo(text(0));
        case kOpGetDeviceInfo: return deviceInfo();
        case kOpMakeDir:
            // Only here does ENOTDIR mean that something other than a folder is in the way, hence
            // "object exists" and not the usual read error.
            return folder_.makeFolders(text(0)) ? status(kSuccess) : status(errno == ENOTDIR ? kObjectExists : statusFromErrno(errno));
        case kOpRemovePath: return removePath(text(0));
        case kOpRenamePath: {
            size_t next = 0;
            std::string from = text(0, &next);
            return rename(from, text(next));
        }
        case kOpMakeLink: {
            if (!has(8)) return status(kInvalidArg);
            // The link type comes first, then the target's text, then the path of the new link.
            size_t next = 0;
            std::string target = text(8, &next);
            return makeLink(number(0), target, text(next));
        }
        case kOpSetModTime: return has(8) ? setModTime(number(0), text(8)) : status(kInvalidArg);
        case kOpTruncateFile: return has(8) ? truncatePath(number(0), text(8)) : status(kInvalidArg);
        case kOpFileRefOpen: return has(8) ? openFile(number(0), text(8)) : status(kInvalidArg);
        case kOpFileRefRead: return has(16) ? readFile(number(0), number(8)) : status(kInvalidArg);
        case kOpFileRefWrite: return has(8) ? writeFile(number(0)) : status(kInvalidArg);
        // Handle, origin and offset, 8 bytes each. The offset is signed so that a client can move
        // backwards.
        case kOpFileRefSeek: return has(24) ? seekFile(number(0), number(8), static_cast<int64_t>(number(16))) : status(kInvalidArg);
        case kOpFileRefTell: {
            int fd = file(number(0));
            if (fd < 0) return status(kInvalidArg);
            // Moving by 0 from the current position reports the position without changing it.
            off_t pos = ::lseek(fd, 0, SEEK_CUR);
            return pos < 0 ? errnoStatus() : packet(num_, kOpFileRefTellResult, u64(static_cast<uint64_t>(pos)), 0);
        }
        case kOpFileRefClose: {
            int fd = file(number(0));
            if (fd < 0) return status(kInvalidArg);
            // Forgotten before the close, so that even a failed close leaves no handle to a dead
            // descriptor and the destructor does not close it again.
            files_.erase(number(0));
            return ::close(fd) == 0 ? status(kSuccess) : errnoStatus();
        }
        case kOpFileRefSetFileSize: {
            int fd = file(number(0));
            if (fd < 0 || !has(16)) return status(kInvalidArg);
            return ::ftruncate(fd, static_cast<off_t>(number(8))) == 0 ? status(kSuccess) : errnoStatus();
        }
        // Known operations that are refused as unsupported, which differs from the "unknown packet
        // type" for codes not listed here.
        case kOpFileRefLock:
        case kOpRemovePathAndContents: return status(kOpNotSupported);
        default: return status(kUnknownPacketType);
        }
    }

    std::string readDir(const std::string& path) {
        // O_DIRECTORY makes a plain file fail with ENOTDIR, which the client sees as a read error.
        int fd = folder_.open(path, O_RDONLY | O_DIRECTORY);
        if (fd < 0) return errnoStatus();
        // On success the stream owns `fd`, and closedir() closes it; only the failure branch
        // closes it directly.
        DIR* dir = fdopendir(fd);
        if (!dir) {
            ::close(fd);
            return errnoStatus();
        }
        // The explicit length keeps the NULs inside the literal. Both entries are sent first
        // whatever order readdir() uses, and the loop skips them so that they do not appear twice.
        std::string names(".\0..\0", 5);
        while (dirent* e = readdir(dir)) {
            if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
            names += e->d_name;
            names += '\0';
        }
        closedir(dir);
        return data(names);
    }

    std::string fileInfo(const std::string& path) {
        std::string leaf;
        int parent = folder_.openParent(path, &leaf);
        if (parent < 0) return errnoStatus();
        struct statx st{};
        // An empty leaf stands for the service's root, so the opened descriptor itself is
        // examined. Otherwise a symbolic link is described as a link and not followed.
        int r = leaf.empty() ? statx(parent, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, &st)
                             : statx(parent, leaf.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &st);
        // Kept now because readlinkat() and close() may change errno before the result is
        // reported.
        int err = errno;
        std::string target;
        if (r == 0 && S_ISLNK(st.stx_mode)) {
            char buf[4096];
            // readlinkat() adds no NUL, so the returned length sets the size of the text. If it
            // fails, LinkTarget is still sent, but empty.
            ssize_t n = readlinkat(parent, leaf.c_str(), buf, sizeof buf);
            if (n > 0) target.assign(buf, static_cast<size_t>(n));
        }
        ::close(parent);
        if (r != 0) {
            errno = err;
            return errnoStatus();
        }
        // Not every file system records a creation time. The mask tells whether it was filled in;
        // if not, the modification time is sent.
        const uint64_t birth = (st.stx_mask & STATX_BTIME) ? nanoseconds(st.stx_btime) : nanoseconds(st.stx_mtime);
        std::vector<std::pair<std::string, std::string>> pairs = {
            {"st_size", std::to_string(st.stx_size)},
            {"st_blocks", std::to_string(st.stx_blocks)},
            {"st_nlink", std::to_string(st.stx_nlink)},
            {"st_ifmt", fileTypeName(st.stx_mode)},
            {"st_mtime", std::to_string(nanoseconds(st.stx_mtime))},
            {"st_birthtime", std::to_string(birth)},
        };
        if (S_ISLNK(st.stx_mode)) pairs.emplace_back("LinkTarget", target);
        std::set<std::string> omitted;
        {
            // Copied under the lock, so the reply is built without holding it.
            std::lock_guard<std::mutex> g(ctx_.state.mu);
            omitted = ctx_.state.omittedFileInfoKeys;
        }
        std::string out;
        for (const auto& [k, v] : pairs) {
            if (omitted.count(k)) continue;
            out += k;
            out += '\0';
            out += v;
            out += '\0';
        }
        return data(out);
    }

    std::string deviceInfo() {
        std::vector<std::pair<std::string, std::string>> pairs;
        // A separate flag, so that even an empty list set beforehand is sent as it is and not
        // replaced by the computed values.
        bool set = false;
        {
            std::lock_guard<std::mutex> g(ctx_.state.mu);
            set = ctx_.state.afcDeviceInfoSet;
            pairs = ctx_.state.afcDeviceInfo;
        }
        if (!set) {
            struct statvfs vfs{};
            fstatvfs(folder_.rootFd(), &vfs);
            // Sizes are block counts times the fragment size: 1000 blocks of 4096 make 4096000.
            // Free space uses f_bavail, which leaves out blocks reserved for privileged users.
            pairs = {{"Model", ctx_.state.get("", "ProductType").asString()},
                     {"FSTotalBytes", std::to_string(static_cast<uint64_t>(vfs.f_blocks) * vfs.f_frsize)},
                     {"FSFreeBytes", std::to_string(static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize)},
                     {"FSBlockSize", "4096"}};
        }
        std::string out;
        for (const auto& [k, v] : pairs) {
            out += k;
            out += '\0';
            out += v;
            out += '\0';
        }
        return data(out);
    }

    std::string removePath(const std::string& path) {
        std::string leaf;
        int parent = folder_.openParent(path, &leaf);
        if (parent < 0) return errnoStatus();
        if (leaf.empty()) {
            ::close(parent);
            return status(kPermDenied);  // the service's root stays
        }
        int r = ::unlinkat(parent, leaf.c_str(), 0);
        // Linux reports EISDIR when a folder is unlinked like a file, so it is tried again as a
        // folder. That removes only an empty one. A symbolic link is removed itself, not what it
        // points to.
        if (r != 0 && errno == EISDIR) r = ::unlinkat(parent, leaf.c_str(), AT_REMOVEDIR);
        int err = errno;
        ::close(parent);
        if (r == 0) return status(kSuccess);
        // A real device answers "unknown error" for a folder that is not empty.
        return status(err == ENOTEMPTY || err == EEXIST ? kUnknownError : statusFromErrno(err));
    }

    std::string rename(const std::string& from, const std::string& to) {
        std::string fromLeaf, toLeaf;
        int fromParent = folder_.openParent(from, &fromLeaf);
        if (fromParent < 0) return errnoStatus();
        // Both parents are held open as descriptors and the rename works relative to them, so each
        // path is resolved once, by openParent().
        int toParent = folder_.openParent(to, &toLeaf);
        if (toParent < 0) {
            int err = errno;
            ::close(fromParent);
            errno = err;
            return errnoStatus();
        }
        // An empty leaf on either side is the service's root. The comma expression sets errno to
        // EPERM and yields -1, so it takes the same error path as a failed renameat().
        int r = fromLeaf.empty() || toLeaf.empty() ? (errno = EPERM, -1)
                                                   : ::renameat(fromParent, fromLeaf.c_str(), toParent, toLeaf.c_str());
        int err = errno;
        ::close(fromParent);
        ::close(toParent);
        errno = err;
        return r == 0 ? status(kSuccess) : errnoStatus();
    }

    std::string makeLink(uint64_t type, const std::string& target, const std::string& link) {
        // 1 is a hard link, 2 a symbolic link.
        if (type != 1 && type != 2) return status(kInvalidArg);
        std::string leaf;
        int parent = folder_.openParent(link, &leaf);
        if (parent < 0) return errnoStatus();
        int r = -1;
        // The answer when the link path names the root, since no call is then made that would set
        // errno.
        int err = EPERM;
        if (!leaf.empty()) {
            if (type == 2) {
                // The link's text is kept as sent; following it later stays inside the folder.
                r = ::symlinkat(target.c_str(), parent, leaf.c_str());
                err = errno;
            } else {
                std::string targetLeaf;
                int targetParent = folder_.openParent(target, &targetLeaf);
                if (targetParent < 0) {
                    err = errno;
                } else {
                    // The target of a hard link must exist and is resolved through the folder like
                    // the link itself. Flag 0 links a symbolic link as such and does not follow
                    // it.
                    r = targetLeaf.empty() ? (errno = EPERM, -1)
                                           : ::linkat(targetParent, targetLeaf.c_str(), parent, leaf.c_str(), 0);
                    err = errno;
                    ::close(targetParent);
                }
            }
        }
        ::close(parent);
        errno = err;
        return r == 0 ? status(kSuccess) : errnoStatus();
    }

    std::string setModTime(uint64_t ns, const std::string& path) {
        int fd = folder_.open(path, O_RDONLY);
        if (fd < 0) return errnoStatus();
        timespec times[2];
        // Leaves the access time alone; only the modification time changes.
        times[0].tv_nsec = UTIME_OMIT;
        times[0].tv_sec = 0;
        // Splits the count: 1500000000123456789 becomes 1500000000 s and 123456789 ns.
        times[1].tv_sec = static_cast<time_t>(ns / 1000000000ull);
        times[1].tv_nsec = static_cast<long>(ns % 1000000000ull);
        int r = ::futimens(fd, times);
        int err = errno;
        ::close(fd);
        errno = err;
        return r == 0 ? status(kSuccess) : errnoStatus();
    }

    std::string truncatePath(uint64_t size, const std::string& path) {
        // Opened without O_CREAT, so a missing file is reported as not found. A size beyond the
        // end extends the file with zeros.
        int fd = folder_.open(path, O_WRONLY);
        if (fd < 0) return errnoStatus();
        int r = ::ftruncate(fd, static_cast<off_t>(size));
        int err = errno;
        ::close(fd);
        errno = err;
        return r == 0 ? status(kSuccess) : errnoStatus();
    }

    std::string openFile(uint64_t mode, const std::string& path) {
        // The device's modes: r, r+, w, w+, a, a+.
        static const int kFlags[] = {O_RDONLY,
                                     O_RDWR | O_CREAT,
                                     O_WRONLY | O_CREAT | O_TRUNC,
                                     O_RDWR | O_CREAT | O_TRUNC,
                                     O_WRONLY | O_APPEND | O_CREAT,
                                     O_RDWR | O_APPEND | O_CREAT};
        // Must precede the table lookup, which is indexed by mode - 1: mode 3 picks entry 2,
        // write-only with create and truncate.
        if (mode < 1 || mode > 6) return status(kInvalidArg);
        if (confinedPath(path).empty()) return status(kObjectIsDir);
        int fd = folder_.open(path, kFlags[mode - 1], 0644);
        if (fd < 0) return errnoStatus();
        // A folder can be opened read-only without an error, so the type is checked afterwards. In
        // the writing modes open() itself fails with EISDIR, which gives the same status.
        struct stat st;
        if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
            ::close(fd);
            return status(kObjectIsDir);
        }
        // Numbers are not reused within a session, so a handle that was closed stays invalid.
        uint64_t handle = nextHandle_++;
        files_[handle] = fd;
        return packet(num_, kOpFileRefOpenResult, u64(handle), 0);
    }

    std::string readFile(uint64_t handle, uint64_t length) {
        int fd = file(handle);
        if (fd < 0) return status(kInvalidArg);
        struct stat st;
        off_t pos = ::lseek(fd, 0, SEEK_CUR);
        if (::fstat(fd, &st) != 0 || pos < 0) return errnoStatus();
        // At or past the end of the file nothing is left, and the reply is an empty data packet,
        // not an error.
        uint64_t left = st.st_size > pos ? static_cast<uint64_t>(st.st_size - pos) : 0;
        // Sizes the buffer by what the file still holds and not by the client's request: a 10-byte
        // file at position 4 with 100 bytes asked for gives 6.
        size_t want = static_cast<size_t>(std::min<uint64_t>({length, left, kAfcMaxPacket}));
        std::string out = packet(num_, kOpData, "", 0);
        // Makes room behind the header so that the file is read straight into the reply.
        out.resize(kAfcHeaderSize + want);
        size_t got = 0;
        while (got < want) {
            ssize_t n = ::read(fd, &out[kAfcHeaderSize + got], want - got);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return errnoStatus();
            // The file may have become shorter since fstat(); what was read so far is sent.
            if (n == 0) break;
            got += static_cast<size_t>(n);
        }
        out.resize(kAfcHeaderSize + got);
        uint64_t entire = out.size();
        // Offset 8 is `entireLength`, right after the magic. The header was built for no data, so
        // the real total goes in now: 46 for 6 bytes.
        memcpy(&out[8], &entire, 8);
        return out;
    }

    std::string writeFile(uint64_t handle) {
        int fd = file(handle);
        if (fd < 0) return status(kInvalidArg);
        const char* p = payload_.data();
        size_t left = payload_.size();
        // write() may take only part of the data. An error midway is reported, but what was
        // already written stays; an empty payload succeeds without a write.
        while (left > 0) {
            ssize_t n = ::write(fd, p, left);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return errnoStatus();
            p += n;
            left -= static_cast<size_t>(n);
        }
        return status(kSuccess);
    }

    std::string seekFile(uint64_t handle, uint64_t whence, int64_t offset) {
        int fd = file(handle);
        if (fd < 0 || whence > 2) return status(kInvalidArg);
        static const int kWhence[] = {SEEK_SET, SEEK_CUR, SEEK_END};
        // A failed move, such as one to before the start of the file, is reported as an invalid
        // argument whatever errno says. Positions past the end are allowed.
        return ::lseek(fd, static_cast<off_t>(offset), kWhence[whence]) < 0 ? status(kInvalidArg) : status(kSuccess);
    }

    // Held by reference, so the context must outlive the session.
    ServiceContext& ctx_;
    ServiceFolder folder_;
    // Client handles to open descriptors, which this map owns.
    std::map<uint64_t, int> files_;
    uint64_t nextHandle_ = 1;  // a real device's handles are small numbers, never 0
    uint64_t num_ = 0;
    // The current request's header payload, and below it the data behind it. Both are replaced by
    // each new packet.
    std::string header_;
    std::string payload_;
};

}  // namespace

// The session lives only for this call, so files left open are closed when it returns.
void serveAfcIn(ServiceContext& ctx, const std::string& folder) {
    AfcSession session(ctx, folder);
    session.serve();
}

// Takes the root folder from the device by service name; callers with a folder of their own use
// serveAfcIn().
void serveAfc(ServiceContext& ctx) { serveAfcIn(ctx, ctx.device->afcFolder(ctx.service)); }

}  // namespace devicesim
