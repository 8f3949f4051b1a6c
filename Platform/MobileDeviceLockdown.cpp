// Our lockdown client and the property-list framing that lockdown and the
// installation proxy share: every wait bounded by the call's deadline, every
// reply checked against the limits before libplist parses it.
#include "Platform/MobileDevicePrivate.h"

#include "Platform/PlistLimits.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <libimobiledevice/lockdown.h>
#include <unistd.h>
#include <usbmuxd.h>

#include <cstdlib>
#include <cstring>
#include <optional>

namespace platform::mobiledevice {

namespace {

// Label our lockdown requests carry.
constexpr char kLockdownLabel[] = "Trellis";
constexpr uint16_t kLockdownPort = 62078;

// lockdown's error strings and the lockdownd_error_t codes they stand for
// (the table in Platform/MobileDevice.h maps those codes to statuses).
struct NamedError {
    const char* name;
    int code;
};
constexpr NamedError kLockdownErrors[] = {
    {"InvalidResponse", LOCKDOWN_E_INVALID_RESPONSE},
    {"MissingKey", LOCKDOWN_E_MISSING_KEY},
    {"MissingValue", LOCKDOWN_E_MISSING_VALUE},
    {"GetProhibited", LOCKDOWN_E_GET_PROHIBITED},
    {"SetProhibited", LOCKDOWN_E_SET_PROHIBITED},
    {"RemoveProhibited", LOCKDOWN_E_REMOVE_PROHIBITED},
    {"ImmutableValue", LOCKDOWN_E_IMMUTABLE_VALUE},
    {"PasswordProtected", LOCKDOWN_E_PASSWORD_PROTECTED},
    {"UserDeniedPairing", LOCKDOWN_E_USER_DENIED_PAIRING},
    {"PairingDialogResponsePending", LOCKDOWN_E_PAIRING_DIALOG_RESPONSE_PENDING},
    {"MissingHostID", LOCKDOWN_E_MISSING_HOST_ID},
    {"InvalidHostID", LOCKDOWN_E_INVALID_HOST_ID},
    {"SessionActive", LOCKDOWN_E_SESSION_ACTIVE},
    {"SessionInactive", LOCKDOWN_E_SESSION_INACTIVE},
    {"MissingSessionID", LOCKDOWN_E_MISSING_SESSION_ID},
    {"InvalidSessionID", LOCKDOWN_E_INVALID_SESSION_ID},
    {"MissingService", LOCKDOWN_E_MISSING_SERVICE},
    {"InvalidService", LOCKDOWN_E_INVALID_SERVICE},
    {"ServiceLimit", LOCKDOWN_E_SERVICE_LIMIT},
    {"MissingPairRecord", LOCKDOWN_E_MISSING_PAIR_RECORD},
    {"SavePairRecordFailed", LOCKDOWN_E_SAVE_PAIR_RECORD_FAILED},
    {"InvalidPairRecord", LOCKDOWN_E_INVALID_PAIR_RECORD},
    {"InvalidActivationRecord", LOCKDOWN_E_INVALID_ACTIVATION_RECORD},
    {"MissingActivationRecord", LOCKDOWN_E_MISSING_ACTIVATION_RECORD},
    {"ServiceProhibited", LOCKDOWN_E_SERVICE_PROHIBITED},
    {"EscrowLocked", LOCKDOWN_E_ESCROW_LOCKED},
    {"PairingProhibitedOverThisConnection", LOCKDOWN_E_PAIRING_PROHIBITED_OVER_THIS_CONNECTION},
    {"FMiPProtected", LOCKDOWN_E_FMIP_PROTECTED},
    {"MCProtected", LOCKDOWN_E_MC_PROTECTED},
    {"MCChallengeRequired", LOCKDOWN_E_MC_CHALLENGE_REQUIRED},
};

// One frame: the 4-byte big-endian length and the XML body, in one buffer so
// that it goes out in as few writes as the socket allows.
std::string frameOf(plist_t message) {
    char* xml = nullptr;
    uint32_t size = 0;
    plist_to_xml(message, &xml, &size);
    std::string frame(4, '\0');
    const uint32_t be = htonl(size);
    memcpy(&frame[0], &be, 4);
    if (xml) frame.append(xml, size);
    free(xml);
    return frame;
}

// Reads one frame through `recv`; a null reply with Ok means the body was no
// property list within the limits.
template <typename Recv>
IoStatus receiveFrame(Recv recv, PlistRef* reply, Deadline deadline) {
    reply->reset();
    uint32_t be = 0;
    IoStatus status = recv(&be, 4, deadline);
    if (status != IoStatus::Ok) return status;
    const uint32_t size = ntohl(be);
    if (size == 0 || size > kMaxFramedReply) return IoStatus::Ok;
    std::string body(size, '\0');
    status = recv(&body[0], size, deadline);
    if (status != IoStatus::Ok) return status;
    reply->reset(plistFromDeviceBytes(body.data(), body.size()));
    return IoStatus::Ok;
}

}  // namespace

am_status statusFromLockdownErrorString(const std::string& error) {
    for (const NamedError& e : kLockdownErrors)
        if (error == e.name) return AMDStatusFromLockdownError(e.code);
    return AMDStatusFromLockdownError(LOCKDOWN_E_UNKNOWN_ERROR);
}

IoStatus sendFramedPlist(int fd, plist_t message, Deadline deadline) {
    std::string frame = frameOf(message);
    return platform::sendAll(fd, frame.data(), frame.size(), deadline);
}

IoStatus receiveFramedPlist(int fd, PlistRef* reply, Deadline deadline) {
    return receiveFrame([fd](void* p, size_t n, Deadline d) { return recvAll(fd, p, n, d); }, reply, deadline);
}

am_status LockdownConnection::open(uint32_t handle, Deadline deadline, std::unique_ptr<LockdownConnection>* out) {
    out->reset();
    int fd = usbmuxd_connect(handle, kLockdownPort);
    if (fd < 0) return statusFromDeviceError(-2);  // IDEVICE_E_UNKNOWN_ERROR: usbmuxd gave no connection
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    std::unique_ptr<LockdownConnection> conn(new LockdownConnection(fd));
    PlistRef query = PlistRef::dict();
    plist_dict_set_item(query.get(), "Request", plist_new_string("QueryType"));
    PlistRef reply;
    am_status status = conn->exchange(std::move(query), &reply, deadline);
    if (status != kAMDSuccess) return status;
    if (PlistRef::stringOf(reply["Type"]) != std::optional<std::string>("com.apple.mobile.lockdown"))
        return AMDStatusFromLockdownError(LOCKDOWN_E_INVALID_RESPONSE);
    *out = std::move(conn);
    return kAMDSuccess;
}

LockdownConnection::~LockdownConnection() {
    tls_.reset();
    ::close(fd_);
}

IoStatus LockdownConnection::send(const void* data, size_t size, Deadline deadline) {
    return tls_ ? tls_->sendAll(data, size, deadline) : platform::sendAll(fd_, data, size, deadline);
}

IoStatus LockdownConnection::recv(void* data, size_t size, Deadline deadline) {
    return tls_ ? tls_->recvAll(data, size, deadline) : recvAll(fd_, data, size, deadline);
}

am_status LockdownConnection::fail(IoStatus status) {
    broken_ = true;
    switch (status) {
    case IoStatus::TimedOut: return AMDStatusFromLockdownError(LOCKDOWN_E_RECEIVE_TIMEOUT);
    case IoStatus::Ok: return AMDStatusFromLockdownError(LOCKDOWN_E_PLIST_ERROR);
    default: return AMDStatusFromLockdownError(LOCKDOWN_E_MUX_ERROR);
    }
}

am_status LockdownConnection::exchange(PlistRef request, PlistRef* reply, Deadline deadline) {
    reply->reset();
    if (broken_) return AMDStatusFromLockdownError(LOCKDOWN_E_MUX_ERROR);
    std::optional<std::string> verb = PlistRef::stringOf(request["Request"]);
    plist_dict_set_item(request.get(), "Label", plist_new_string(kLockdownLabel));
    std::string frame = frameOf(request.get());
    IoStatus status = send(frame.data(), frame.size(), deadline);
    if (status != IoStatus::Ok) return fail(status);
    PlistRef answer;
    status = receiveFrame([this](void* p, size_t n, Deadline d) { return recv(p, n, d); }, &answer, deadline);
    if (status != IoStatus::Ok || !answer) return fail(status);
    // A reply to another request means the stream is out of step with us:
    // whatever comes next on it cannot be trusted either.
    if (answer.type() != PLIST_DICT || PlistRef::stringOf(answer["Request"]) != verb) {
        broken_ = true;
        return AMDStatusFromLockdownError(LOCKDOWN_E_INVALID_RESPONSE);
    }
    if (std::optional<std::string> error = PlistRef::stringOf(answer["Error"])) {
        *reply = std::move(answer);
        return statusFromLockdownErrorString(*error);
    }
    *reply = std::move(answer);
    return kAMDSuccess;
}

am_status LockdownConnection::startTls(plist_t pairRecord, Deadline deadline) {
    tls_ = DeviceTls::connect(fd_, pairRecord, deadline);
    if (tls_) return kAMDSuccess;
    broken_ = true;
    return AMDStatusFromLockdownError(LOCKDOWN_E_SSL_ERROR);
}

void LockdownConnection::endTls(Deadline deadline) {
    if (tls_) tls_->close(deadline);
    // The device may or may not answer our close_notify; either way the
    // stream is left behind rather than read in an unknown state.
    broken_ = true;
}

}  // namespace platform::mobiledevice
