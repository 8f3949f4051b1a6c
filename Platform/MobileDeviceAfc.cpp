// AFC over a service socket (documented in the header).
#include "Platform/MobileDeviceAfc.h"

#include "Platform/DeviceIo.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

namespace {

// Speaks AFC over one socket as strict request and reply pairs. Each public call packs its
// parameters into a Request, and call() locks the connection, takes one deadline, has exchange()
// send the packet and read the answer, then keeps the status for AFCConnectionCopyLastErrorInfo.
// Device errors leave the connection usable, but a transport failure or a reply that breaks the
// format marks it broken, and later exchanges then fail at once. Directory and key-value readers
// hold their whole reply in memory, so stepping through them needs no further traffic.
constexpr char kMagic[8] = {'C', 'F', 'A', '6', 'L', 'P', 'A', 'A'};
constexpr size_t kHeaderSize = 40;
// A reply's header part carries at most a status, a handle or a position.
constexpr size_t kMaxReplyHeaderPayload = 4096;
// Writes up to this size go out in one send with their header.
constexpr size_t kJoinedWriteLimit = 64 * 1024;

// Values of the header's operation field, for requests and replies alike. As an answer, exchange()
// takes kOpStatus or the one other type that the request names in answerType.
enum : uint64_t {
    kOpStatus = 0x01,
    kOpData = 0x02,
    kOpReadDir = 0x03,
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
    kOpMakeLink = 0x1C,
    kOpSetModTime = 0x1E,
};

// Goes to and from the socket as raw memory, so the integers travel in the host's byte order.
// thisLength counts this header plus the parameters, and entireLength adds the payload: writing
// 100 bytes to a file has an 8-byte handle as its parameter, which gives 48 and 148.
struct Header {
    char magic[8];
    uint64_t entireLength;
    uint64_t thisLength;
    uint64_t packetNum;
    uint64_t operation;
};
static_assert(sizeof(Header) == kHeaderSize, "AFC header is 40 bytes");

struct Description {
    int status;
    const char* text;
};
// Readable texts of the device's statuses and of ours.
const Description kDescriptions[] = {
    {1, "Unknown error"},
    {2, "Invalid packet header"},
    {3, "No resources"},
    {4, "Read error"},
    {5, "Write error"},
    {6, "Unknown packet type"},
    {7, "Invalid argument"},
    {8, "Object not found"},
    {9, "Object is a directory"},
    {10, "Permission denied"},
    {11, "Service not connected"},
    {12, "Operation timed out"},
    {13, "Too much data"},
    {14, "End of data"},
    {15, "Operation not supported"},
    {16, "Object exists"},
    {17, "Object busy"},
    {18, "No space left"},
    {19, "Operation would block"},
    {20, "Input/output error"},
    {21, "Operation interrupted"},
    {22, "Operation in progress"},
    {23, "Internal error"},
    {kAFCConnectionError, "Connection to the device failed"},
    {kAFCReplyTooLarge, "Reply is too large"},
    {kAFCMalformedReply, "Reply is malformed"},
};

std::string u64(uint64_t v) { return std::string(reinterpret_cast<const char*>(&v), 8); }

// Copies instead of casting, since the text's bytes need not be aligned. The caller must have
// checked that at least 8 bytes are there.
uint64_t u64At(const std::string& bytes) {
    uint64_t v = 0;
    memcpy(&v, bytes.data(), 8);
    return v;
}

// The terminator becomes part of the string, so two paths can be joined and the receiver still
// sees where the first one ends.
std::string withNul(const char* text) { return std::string(text) + '\0'; }

}  // namespace

namespace {

// What the device sent and no reply has taken yet. A reply (header and data) usually arrives
// in one piece: one wait and one receive take it whole, instead of one per part.
class ReceiveBuffer {
public:
    // Fills `into` completely or returns why not; after a failure part of it may already be
    // written. For a reply of 40 + 300 bytes that arrives together, the read of the header buffers
    // all 340 and the read of the payload is a plain copy. For a 1 MiB payload, the buffered part
    // is copied first and the rest, while still 64 KiB or more, is received in place.
    platform::IoStatus read(int fd, void* into, size_t size, platform::Deadline deadline) {
        char* out = static_cast<char*>(into);
        while (size > 0) {
            if (start_ == end_) {
                // Large parts go straight to their place; small ones through the buffer.
                if (size >= sizeof bytes_) return platform::recvAll(fd, out, size, deadline);
                platform::IoStatus ready = platform::waitReadable(fd, deadline);
                if (ready != platform::IoStatus::Ok) return ready;
                // Must not block: the deadline is enforced by waitReadable alone, so a wake-up
                // with nothing to read goes round the loop and waits again under the same
                // deadline.
                ssize_t n = recv(fd, bytes_, sizeof bytes_, MSG_DONTWAIT);
                if (n == 0) return platform::IoStatus::Closed;
                if (n < 0) {
                    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
                    return errno == ECONNRESET ? platform::IoStatus::Closed : platform::IoStatus::Failed;
                }
                start_ = 0;
                end_ = static_cast<size_t>(n);
            }
            size_t take = std::min(size, end_ - start_);
            memcpy(out, bytes_ + start_, take);
            start_ += take;
            out += take;
            size -= take;
        }
        return platform::IoStatus::Ok;
    }

private:
    char bytes_[64 * 1024];
    // The unread bytes are [start_, end_); equal values mean empty. The buffer is refilled only
    // when empty, so nothing unread is overwritten.
    size_t start_ = 0, end_ = 0;
};

}  // namespace

// Owns the socket from AFCConnectionOpen to AFCConnectionClose. The mutex covers a whole exchange,
// because packets of two threads mixed on one stream, or replies taken by the wrong thread, could
// not be sorted out again.
struct afc_connection_private {
    int socket;
    // Lives with the connection, not with a call: bytes received beyond one reply must still be
    // there for the next.
    ReceiveBuffer received;
    uint32_t ioTimeout;  // seconds, never 0
    std::mutex mutex;
    uint64_t nextPacket = 0;
    // Never cleared. After a failed exchange the position in the stream is unknown, so a later
    // reply could not be matched to its request.
    bool broken = false;
    int lastFailure = 0;  // 0: the last call succeeded
};

// Owns the reply's text; the pointers AFCKeyValueRead hands out point into it and end with
// AFCKeyValueClose.
struct afc_key_value_private {
    std::string bytes;
    size_t next = 0;
};

struct afc_directory_private {
    std::string bytes;
    size_t next = 0;
};

// Keeps its own copy of the path, and the result of the last processing. Until the device has
// answered, the result reads as kAFCInvalidArgument.
struct afc_operation_private {
    std::string path;
    uint64_t nanoseconds;
    void* context;
    bool processed = false;
    int result = kAFCInvalidArgument;
};

namespace {

// One request and its reply.
struct Request {
    uint64_t operation;
    std::string header;             // the parameters
    // Not copied into the request, so the caller's bytes must stay valid until the call returns.
    const void* payload = nullptr;  // file data (writes only)
    size_t payloadSize = 0;
    uint64_t answerType = kOpStatus;  // the packet type that answers it besides Status
    // The longest Data reply it takes, and where that goes: a caller's buffer (file reads) or
    // the reply's `data`.
    size_t dataLimit = kAFCMaxReplyLength;
    void* sink = nullptr;
};

struct Reply {
    uint64_t value = 0;  // a handle or a position
    std::string data;
    size_t sunk = 0;       // bytes placed into the request's sink
    // Needed because the status alone can't tell a code the device sent from one produced here;
    // AFCConnectionProcessOperation reports the two through different channels.
    bool ours = false;     // the status is our own (the exchange failed), not the device's
};

int ioFailure(platform::IoStatus io) {
    return io == platform::IoStatus::TimedOut ? kAFCTimedOut : kAFCConnectionError;
}

// Runs one exchange on a locked connection; the status (the device's or ours).
int exchange(AFCConnectionRef c, const Request& req, Reply* reply, platform::Deadline deadline) {
    // Every failure of the exchange itself leaves through here, so none can return without marking
    // the connection broken. A status the device sent in good form does not.
    auto fail = [&](int status) {
        c->broken = true;
        reply->ours = true;
        return status;
    };
    if (c->broken) return fail(kAFCConnectionError);
    // Counted up even if the send then fails; the reply must carry the same number.
    const uint64_t number = c->nextPacket++;
    Header h{};
    memcpy(h.magic, kMagic, sizeof kMagic);
    h.thisLength = kHeaderSize + req.header.size();
    h.entireLength = h.thisLength + req.payloadSize;
    h.packetNum = number;
    h.operation = req.operation;
    std::string out(reinterpret_cast<const char*>(&h), sizeof h);
    out += req.header;
    // A payload of 65536 bytes is still copied behind its header and sent at once; from 65537 on
    // it goes out in a second send, which spares the copy.
    const bool joined = req.payloadSize <= kJoinedWriteLimit;
    if (joined && req.payloadSize) out.append(static_cast<const char*>(req.payload), req.payloadSize);
    platform::IoStatus io = platform::sendAll(c->socket, out.data(), out.size(), deadline);
    if (io == platform::IoStatus::Ok && !joined) io = platform::sendAll(c->socket, req.payload, req.payloadSize, deadline);
    if (io != platform::IoStatus::Ok) return fail(ioFailure(io));

    Header r;
    io = c->received.read(c->socket, &r, sizeof r, deadline);
    if (io != platform::IoStatus::Ok) return fail(ioFailure(io));
    // The two length checks also protect the subtractions below: thisLength under 40, or
    // entireLength under thisLength, would wrap round to a huge unsigned size.
    if (memcmp(r.magic, kMagic, sizeof kMagic) != 0 || r.packetNum != number || r.thisLength < kHeaderSize ||
        r.entireLength < r.thisLength)
        return fail(kAFCMalformedReply);
    const uint64_t headerPart = r.thisLength - kHeaderSize;
    const uint64_t payloadPart = r.entireLength - r.thisLength;
    // Refusing leaves the rest of the reply unread in the stream, which is one reason why fail()
    // must end the use of the connection.
    if (headerPart > kMaxReplyHeaderPayload) return fail(kAFCReplyTooLarge);
    const bool status = r.operation == kOpStatus;
    if (!status && r.operation != req.answerType) return fail(kAFCMalformedReply);
    // Bounded before any buffer is taken: a read never takes more than it asked for.
    if (payloadPart > (status ? 0 : req.dataLimit)) return fail(kAFCReplyTooLarge);

    std::string headerBytes(headerPart, '\0');
    if (headerPart && (io = c->received.read(c->socket, &headerBytes[0], headerPart, deadline)) != platform::IoStatus::Ok)
        return fail(ioFailure(io));
    // The payload goes straight to the caller's buffer if the request has a sink, otherwise into
    // reply->data. The limit checked above is what keeps a sink from being overrun.
    if (payloadPart) {
        void* into = req.sink;
        if (!into) {
            reply->data.resize(payloadPart);
            into = &reply->data[0];
        }
        if ((io = c->received.read(c->socket, into, payloadPart, deadline)) != platform::IoStatus::Ok)
            return fail(ioFailure(io));
        if (req.sink) reply->sunk = payloadPart;
    }
    // The reply has been read to its end by now, so a device error such as 8 (object not found) is
    // returned without fail() and the next request starts on a packet boundary.
    if (status) {
        if (headerPart < 8) return fail(kAFCMalformedReply);
        uint64_t code = u64At(headerBytes);
        // A code that no int holds is no AFC status.
        return code > 0x7FFFFFFF ? fail(kAFCMalformedReply) : static_cast<int>(code);
    }
    // Both result types carry their number in the first 8 bytes of the header part. A Data reply
    // skips this and leaves value at 0.
    if (r.operation == kOpFileRefOpenResult || r.operation == kOpFileRefTellResult) {
        if (headerPart < 8) return fail(kAFCMalformedReply);
        reply->value = u64At(headerBytes);
    }
    return kAFCSuccess;
}

// A whole call on a connection: locked, one deadline, the last failure kept.
int call(AFCConnectionRef c, const Request& req, Reply* reply, uint32_t timeoutSeconds = 0) {
    // Taken before the deadline is computed, so time spent waiting for another thread's call is
    // not charged to this one.
    std::lock_guard<std::mutex> lock(c->mutex);
    const uint32_t seconds = timeoutSeconds ? timeoutSeconds : c->ioTimeout;
    int status = exchange(c, req, reply, platform::deadlineAfter(std::chrono::seconds(seconds)));
    c->lastFailure = status;
    return status;
}

// For operations answered by a status alone: answerType keeps its default, so any other packet
// type counts as malformed. The null check here serves the public calls that pass their connection
// on unchecked.
int simple(AFCConnectionRef c, uint64_t operation, std::string header) {
    if (!c) return kAFCInvalidArgument;
    Request req{operation, std::move(header)};
    Reply reply;
    return call(c, req, &reply);
}

// A data request whose answer lands in `bytes`.
int fetch(AFCConnectionRef c, uint64_t operation, std::string header, std::string* bytes) {
    // Does no null check; callers must have done it. `bytes` is changed only on success, and a
    // plain success Status in place of Data leaves it empty.
    Request req{operation, std::move(header)};
    req.answerType = kOpData;
    Reply reply;
    int status = call(c, req, &reply);
    if (status == kAFCSuccess) bytes->swap(reply.data);
    return status;
}

// The next NUL-terminated text at *next, or null when none is complete.
const char* nextText(const std::string& bytes, size_t* next) {
    // With "a\0bc\0" the calls give "a" (next becomes 2), "bc" (next becomes 5), then null.
    // Trailing text without a NUL is not returned and does not move *next, so repeated calls stay
    // at the end.
    if (*next >= bytes.size()) return nullptr;
    size_t end = bytes.find('\0', *next);
    if (end == std::string::npos) return nullptr;
    const char* text = bytes.data() + *next;
    *next = end + 1;
    return text;
}

}  // namespace

// On success the connection takes over the socket and AFCConnectionClose will close it; on an
// invalid argument it stays with the caller. A timeout of 0 selects kDeviceCallDeadline in whole
// seconds.
int AFCConnectionOpen(int socket, uint32_t ioTimeout, AFCConnectionRef* connection) {
    if (socket < 0 || !connection) return kAFCInvalidArgument;
    auto* c = new afc_connection_private;
    c->socket = socket;
    const uint32_t fallback = static_cast<uint32_t>(
        std::chrono::duration_cast<std::chrono::seconds>(platform::kDeviceCallDeadline).count());
    c->ioTimeout = ioTimeout ? ioTimeout : fallback;
    *connection = c;
    return kAFCSuccess;
}

// Takes no lock, so no other thread may still be using the connection. The object is freed even
// when closing the socket reports an error, so the reference is dead either way.
int AFCConnectionClose(AFCConnectionRef connection) {
    if (!connection) return kAFCInvalidArgument;
    int closed = ::close(connection->socket);
    delete connection;
    return closed == 0 ? kAFCSuccess : kAFCConnectionError;
}

uint32_t AFCConnectionGetIOTimeout(AFCConnectionRef connection) { return connection ? connection->ioTimeout : 0; }

PlistRef AFCConnectionCopyLastErrorInfo(AFCConnectionRef connection) {
    if (!connection) return PlistRef();
    int status;
    {
        // Only the status is read under the lock; the dictionary is built outside it. Calls
        // rejected for a bad argument before reaching call() don't change this status.
        std::lock_guard<std::mutex> lock(connection->mutex);
        status = connection->lastFailure;
    }
    if (status == kAFCSuccess) return PlistRef();
    PlistRef info = PlistRef::dict();
    for (const Description& d : kDescriptions)
        if (d.status == status) info.set("NSLocalizedDescription", PlistRef::string(d.text));
    // Set for every failure, while the description appears only for statuses listed in
    // kDescriptions.
    info.set("AFCErrorCode", PlistRef::uint(static_cast<uint64_t>(status)));
    return info;
}

AFCOperationRef AFCOperationCreateSetModTime(const void*, const char* path, uint64_t nanoseconds, void* context) {
    if (!path) return nullptr;
    return new afc_operation_private{path, nanoseconds, context};
}

// The return value tells whether the exchange worked, and AFCOperationGetResultStatus what the
// device said. If the device answers 8, this returns kAFCSuccess and the operation's result is 8;
// the connection's last failure is 8 too. A timeout of 2.9 counts as 2 seconds.
int AFCConnectionProcessOperation(AFCConnectionRef connection, AFCOperationRef operation, double timeout) {
    if (!connection || !operation) return kAFCInvalidArgument;
    Request req{kOpSetModTime, u64(operation->nanoseconds) + withNul(operation->path.c_str())};
    Reply reply;
    // Whole seconds, at least one; anything else (zero, negative, huge) means the connection's own.
    const uint32_t seconds =
        timeout >= 1 && timeout <= 86400 ? static_cast<uint32_t>(timeout) : 0;
    int status = call(connection, req, &reply, seconds);
    // Our own failures are the exchange's; the device's answer is the operation's.
    const bool exchanged = !reply.ours;
    operation->processed = exchanged;
    operation->result = exchanged ? status : kAFCInvalidArgument;
    return exchanged ? kAFCSuccess : status;
}

int AFCOperationGetResultStatus(AFCOperationRef operation) {
    return operation && operation->processed ? operation->result : kAFCInvalidArgument;
}

void AFCOperationRelease(AFCOperationRef operation) { delete operation; }

// Shared by device and file information, which differ only in operation and parameters. On failure
// *reader is null, so there is nothing to close.
static int openKeyValues(AFCConnectionRef c, uint64_t operation, std::string header, AFCKeyValueRef* reader) {
    if (!c || !reader) return kAFCInvalidArgument;
    *reader = nullptr;
    std::string bytes;
    int status = fetch(c, operation, std::move(header), &bytes);
    if (status == kAFCSuccess) *reader = new afc_key_value_private{std::move(bytes)};
    return status;
}

int AFCDeviceInfoOpen(AFCConnectionRef connection, AFCKeyValueRef* reader) {
    return openKeyValues(connection, kOpGetDeviceInfo, std::string(), reader);
}

int AFCFileInfoOpen(AFCConnectionRef connection, const char* path, AFCKeyValueRef* reader) {
    if (!path) return kAFCInvalidArgument;
    return openKeyValues(connection, kOpGetFileInfo, withNul(path), reader);
}

int AFCKeyValueRead(AFCKeyValueRef reader, const char** key, const char** value) {
    if (!reader || !key || !value) return kAFCInvalidArgument;
    *key = *value = nullptr;
    // Advances a local copy and stores it only once both texts are found. A key without its value
    // is therefore not consumed, and later reads keep reporting the end: kAFCSuccess with both
    // pointers null.
    size_t next = reader->next;
    const char* k = nextText(reader->bytes, &next);
    const char* v = k ? nextText(reader->bytes, &next) : nullptr;
    if (!v) return kAFCSuccess;  // the end, or a key without its value
    reader->next = next;
    *key = k;
    *value = v;
    return kAFCSuccess;
}

int AFCKeyValueClose(AFCKeyValueRef reader) {
    if (!reader) return kAFCInvalidArgument;
    delete reader;
    return kAFCSuccess;
}

int AFCDirectoryOpen(AFCConnectionRef connection, const char* path, AFCDirectoryRef* directory) {
    if (!connection || !path || !directory) return kAFCInvalidArgument;
    *directory = nullptr;
    std::string bytes;
    int status = fetch(connection, kOpReadDir, withNul(path), &bytes);
    if (status == kAFCSuccess) *directory = new afc_directory_private{std::move(bytes)};
    return status;
}

// The end is a null entry with kAFCSuccess, not an error. Entries point into the directory's own
// text and are valid until AFCDirectoryClose.
int AFCDirectoryRead(AFCConnectionRef, AFCDirectoryRef directory, const char** entry) {
    if (!directory || !entry) return kAFCInvalidArgument;
    *entry = nextText(directory->bytes, &directory->next);
    return kAFCSuccess;
}

int AFCDirectoryClose(AFCConnectionRef, AFCDirectoryRef directory) {
    if (!directory) return kAFCInvalidArgument;
    delete directory;
    return kAFCSuccess;
}

int AFCDirectoryCreate(AFCConnectionRef connection, const char* path) {
    if (!path) return kAFCInvalidArgument;
    return simple(connection, kOpMakeDir, withNul(path));
}

int AFCRemovePath(AFCConnectionRef connection, const char* path) {
    if (!path) return kAFCInvalidArgument;
    return simple(connection, kOpRemovePath, withNul(path));
}

int AFCRenamePath(AFCConnectionRef connection, const char* oldPath, const char* newPath) {
    if (!oldPath || !newPath) return kAFCInvalidArgument;
    return simple(connection, kOpRenamePath, withNul(oldPath) + withNul(newPath));
}

int AFCLinkPath(AFCConnectionRef connection, int64_t type, const char* target, const char* path) {
    if (!target || !path) return kAFCInvalidArgument;
    return simple(connection, kOpMakeLink, u64(static_cast<uint64_t>(type)) + withNul(target) + withNul(path));
}

int AFCFileRefOpen(AFCConnectionRef connection, const char* path, uint64_t mode, AFCFileRef* file) {
    // Indexed by the caller's mode, which differs from the device's: 1 stays 1, 2 becomes 3 and 3
    // becomes 2. The range check below keeps the index inside the table and off entry 0.
    static const uint64_t kDeviceMode[] = {0, 1, 3, 2};  // read, write (truncating), read and write
    if (!connection || !path || !file || mode < 1 || mode > 3) return kAFCInvalidArgument;
    *file = 0;
    Request req{kOpFileRefOpen, u64(kDeviceMode[mode]) + withNul(path)};
    req.answerType = kOpFileRefOpenResult;
    Reply reply;
    int status = call(connection, req, &reply);
    if (status == kAFCSuccess && reply.value == 0) {
        // Handle 0 means "none": a device that gives it opened nothing usable.
        std::lock_guard<std::mutex> lock(connection->mutex);
        // Corrects what call() has just stored, so the last error agrees with the returned status.
        // call() has released the mutex by then, which is why it can be locked here. The
        // connection is not marked broken, since the exchange itself was complete.
        connection->lastFailure = status = kAFCMalformedReply;
    }
    if (status == kAFCSuccess) *file = reply.value;
    return status;
}

int AFCFileRefClose(AFCConnectionRef connection, AFCFileRef file) {
    return simple(connection, kOpFileRefClose, u64(file));
}

int AFCFileRefSeek(AFCConnectionRef connection, AFCFileRef file, int64_t offset, uint64_t mode) {
    // On the wire the mode comes before the offset, the reverse of the argument order. A negative
    // offset keeps its two's-complement bits, so -1 is sent as eight 0xFF bytes.
    return simple(connection, kOpFileRefSeek, u64(file) + u64(mode) + u64(static_cast<uint64_t>(offset)));
}

int AFCFileRefTell(AFCConnectionRef connection, AFCFileRef file, uint64_t* position) {
    if (!connection || !position) return kAFCInvalidArgument;
    Request req{kOpFileRefTell, u64(file)};
    req.answerType = kOpFileRefTellResult;
    Reply reply;
    int status = call(connection, req, &reply);
    if (status == kAFCSuccess) *position = reply.value;
    return status;
}

// *count is the buffer's size going in and the bytes placed coming out: asking for 4096 when the
// device sends 100 gives 100. Using it as dataLimit makes a longer reply fail before anything is
// written to the buffer. After a failure it is 0, even if part of the data had already arrived
// there.
int AFCFileRefRead(AFCConnectionRef connection, AFCFileRef file, void* buffer, uint32_t* count) {
    if (!connection || !count || (!buffer && *count)) return kAFCInvalidArgument;
    Request req{kOpFileRefRead, u64(file) + u64(*count)};
    req.answerType = kOpData;
    req.sink = buffer;
    req.dataLimit = *count;
    Reply reply;
    int status = call(connection, req, &reply);
    *count = status == kAFCSuccess ? static_cast<uint32_t>(reply.sunk) : 0;
    return status;
}

// Sends all the bytes as one packet and waits for its status, so a large count has to fit within
// the connection's single deadline. Null bytes are accepted only with a count of 0.
int AFCFileRefWrite(AFCConnectionRef connection, AFCFileRef file, const void* bytes, uint32_t count) {
    if (!connection || (!bytes && count)) return kAFCInvalidArgument;
    Request req{kOpFileRefWrite, u64(file)};
    req.payload = bytes;
    req.payloadSize = count;
    Reply reply;
    return call(connection, req, &reply);
}

int AFCFileRefSetFileSize(AFCConnectionRef connection, AFCFileRef file, uint64_t size) {
    return simple(connection, kOpFileRefSetFileSize, u64(file) + u64(size));
}
