/*
 * Carries one action through a dialogue of property-list arrays, each sent after a 4-byte
 * big-endian length. RunProtocol starts a thread in OnRecv, sends the opening request itself and
 * waits. From then on the replies drive the run: ParseRecvData and ParseImplementProtocol choose
 * the next SendProtocol from the last request and the action. m_eLastReq is thus the state of the
 * exchange, while m_bReady, m_bFinished and m_bStopped mark the handshake, the confirmed end and
 * an abandoned read. Init and SetCanclePtr belong before the run, because the receive thread reads
 * both members without a lock.
 */
#include "Module/Trellis/protocol/AppProtocol.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "Module/Trellis/preHeader.h"
#include "Module/Trellis/tool/PlistTool.h"
#include "Platform/PlistLimits.h"
#include "UtilityLib/std_lib/std_file.h"
#include "UtilityLib/std_lib/std_path.h"
#include "UtilityLib/std_lib/std_str.h"
#include "UtilityLib/std_lib/std_thread.h"

namespace {

const char kSourceFile[] = "Module/Trellis/protocol/AppProtocol";
const char kEmptyParameter[] = "___EmptyParameterString___";
// ReceiveExact's answer when the host's flag stopped the wait.
constexpr int kReceiveCancelled = -1;
// The body is read in pieces of at most this size, so memory follows the
// bytes that arrived rather than the length announced.
constexpr size_t kBodyChunk = 1024 * 1024;

bool Contains(void* message, const char* name) { return my_plist_array_find_string(message, name, false); }

// Big-endian unsigned number of `size` bytes at p (size 1 to 8).
uint64_t ReadBig(const unsigned char* p, size_t size) {
    // Each step moves the value up one byte, so the bytes 01 2C give 1 * 256 + 44 = 300.
    uint64_t v = 0;
    for (size_t i = 0; i < size; ++i) v = (v << 8) | p[i];
    return v;
}

// Whether some dictionary key of a binary property list holds a zero character.
// libplist aborts the process when such a key is read, so a frame with one is
// refused before any key is touched. Damaged structure also answers true.
bool KeyHoldsZero(const unsigned char* data, size_t size) {
    // Room for the 8-byte magic and the 32-byte trailer; without this check size - 32 could wrap
    // in the bounds tests below.
    if (size < 8 + 32) return true;
    const unsigned char* trailer = data + size - 32;
    // The trailer holds the width of an offset-table entry in byte 6, the width of an object
    // reference in byte 7, the object count in bytes 8 to 15 and the table's position in bytes 24
    // to 31.
    const size_t offsetSize = trailer[6];
    const size_t refSize = trailer[7];
    const uint64_t count = ReadBig(trailer + 8, 8);
    const uint64_t table = ReadBig(trailer + 24, 8);
    // A width of 0 would divide by zero below, and one above 8 would not fit ReadBig's 64-bit
    // result.
    if (offsetSize < 1 || offsetSize > 8 || refSize < 1 || refSize > 8) return true;
    // Dividing the room by the entry width, instead of multiplying count by it, keeps a huge count
    // from overflowing. Once this holds, every reference below count has its whole table entry in
    // front of the trailer.
    if (table > size - 32 || count > (size - 32 - table) / offsetSize) return true;
    auto objectAt = [&](uint64_t ref, size_t* at) {
        if (ref >= count) return false;
        *at = static_cast<size_t>(ReadBig(data + table + ref * offsetSize, offsetSize));
        // The object has to start before the trailer, so its marker byte can be read without
        // another check.
        return *at < size - 32;
    };
    // The length of the object at `at` (its marker's low nibble or the integer after it);
    // *body receives where its contents begin.
    auto lengthOf = [&](size_t at, uint64_t* length, size_t* body) {
        const unsigned info = data[at] & 0x0F;
        *body = at + 1;
        *length = info;
        // A low nibble below 15 is the length itself, as in marker 53 for a text of 3. With 15 an
        // integer object follows: 5F 10 14 has 1 << 0 = 1 length byte and gives 20.
        if (info != 0x0F) return true;
        if (*body >= size - 32 || (data[*body] & 0xF0) != 0x10) return false;
        const size_t bytes = size_t(1) << (data[*body] & 0x0F);
        // Together with objectAt's bound this leaves *body at size - 32 at most, so callers can
        // subtract it from size - 32 without wrapping.
        if (bytes > 8 || *body + 1 + bytes > size - 32) return false;
        *length = ReadBig(data + *body + 1, bytes);
        *body += 1 + bytes;
        return true;
    };
    // Walks the whole object table rather than the tree from the root, so nested dictionaries are
    // covered without recursion and reference cycles do no harm.
    for (uint64_t i = 0; i < count; ++i) {
        size_t at = 0;
        if (!objectAt(i, &at)) return true;
        if ((data[at] & 0xF0) != 0xD0) continue;
        uint64_t entries = 0;
        size_t refs = 0;
        // A dictionary stores all its key references before its value references, so the first
        // `entries` references are exactly the keys.
        if (!lengthOf(at, &entries, &refs) || entries > (size - 32 - refs) / refSize) return true;
        for (uint64_t k = 0; k < entries; ++k) {
            size_t key = 0;
            if (!objectAt(ReadBig(data + refs + k * refSize, refSize), &key)) return true;
            const unsigned type = data[key] & 0xF0;
            if (type != 0x50 && type != 0x60) continue;  // libplist refuses other keys itself
            uint64_t chars = 0;
            size_t text = 0;
            if (!lengthOf(key, &chars, &text)) return true;
            // Type 50 is ASCII with one byte a character, type 60 is UTF-16 with two. A UTF-16
            // unit counts as zero only when both bytes are, so 00 41 passes.
            const uint64_t unit = type == 0x60 ? 2 : 1;
            if (chars > (size - 32 - text) / unit) return true;
            for (uint64_t c = 0; c < chars; ++c)
                if (ReadBig(data + text + c * unit, static_cast<size_t>(unit)) == 0) return true;
        }
    }
    return false;
}

}  // namespace

int SyncFrameCheckLength(const unsigned char header[4], int32_t* length) {
    const uint32_t raw = (uint32_t(header[0]) << 24) | (uint32_t(header[1]) << 16) |
                         (uint32_t(header[2]) << 8) | uint32_t(header[3]);
    const int32_t n = static_cast<int32_t>(raw);
    // Header 00 00 01 2C gives 300 and passes. FF FF FF FF reads as -1 and 08 00 00 01 is one
    // above the 128 MiB limit, so both are refused and *length stays untouched.
    if (n <= 0 || n > kSyncFrameMaxLength) return SYNC_ERR_BAD_LENGTH;
    *length = n;
    return SYNC_OK;
}

int SyncFrameDecode(const void* body, size_t size, plist_t* message) {
    *message = nullptr;
    // The frames of the sync service are binary property lists only.
    if (size < 8 || memcmp(body, "bplist00", 8) != 0) return SYNC_ERR_BAD_BODY;
    plist_t node = platform::plistFromDeviceBytes(body, size);
    if (!node) return SYNC_ERR_BAD_BODY;
    // Comes before *message is set, so no caller can receive an array whose keys would make
    // libplist abort.
    if (KeyHoldsZero(static_cast<const unsigned char*>(body), size)) {
        plist_free(node);
        return SYNC_ERR_BAD_BODY;
    }
    if (plist_get_node_type(node) != PLIST_ARRAY) {
        plist_free(node);
        return SYNC_ERR_BAD_BODY;
    }
    *message = node;
    return SYNC_OK;
}

int SyncFrameParse(const void* data, size_t size, plist_t* message) {
    *message = nullptr;
    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    if (size < 4) return SYNC_ERR_LENGTH_BROKEN;
    int32_t length = 0;
    const int r = SyncFrameCheckLength(bytes, &length);
    if (r != SYNC_OK) return r;
    // size is at least 4 here, so the subtraction cannot wrap. Ten bytes announcing a body of 8
    // leave 6 and give 3007; bytes after the announced body are ignored.
    if (size - 4 < static_cast<size_t>(length)) return SYNC_ERR_BODY_BROKEN;
    return SyncFrameDecode(bytes + 4, static_cast<size_t>(length), message);
}

// m_nError starts as not completed because a cancelled receive loop ends without setting it; that
// is how a cancel comes back as 3001.
CAppProtocol::CAppProtocol()
    : m_nError(SYNC_ERR_NOT_COMPLETED),
      m_bThreadRunning(0),
      m_nSocket(0),
      m_bReady(false),
      m_eLastReq(eReqNone),
      m_bFinished(false),
      m_pCancle(nullptr),
      m_eAction(eContactActionReadAll),
      m_hRecvThread() {
    m_strBackupDir = STD_FormatA("%s\\contact_backup", GetCacheDir()->c_str());
    STD_PATH_FormatA(m_strBackupDir);
    STD_FILE_EnsureDirExistA(m_strBackupDir);
}

// After a finished RunProtocol the running flag is 0 again and this does nothing.
CAppProtocol::~CAppProtocol() { KillRecvThread(); }

int CAppProtocol::DeleteAll() { return RunProtocol(eContactActionClearAll, nullptr); }
// Replaces the folder the constructor chose and created; the new one is not created here.
void CAppProtocol::SetBackupDir(std::string dir) { m_strBackupDir = dir; }
void CAppProtocol::SetBackupDBName(std::string name) { m_strBackupDBName = name; }
// Only the pointer is kept, so the flag must outlive the run; null means the run cannot be
// cancelled.
void CAppProtocol::SetCanclePtr(bool* cancel) { m_pCancle = cancel; }

bool CAppProtocol::Init(int socket) {
    if (socket == 0) return false;
    m_nSocket = socket;
    return true;
}

// Expects a freshly made object for the run, since the handshake and end flags are not reset here.
// Blocks until the receive thread has ended.
int CAppProtocol::RunProtocol(eContactProtocolAction action, void* /*data*/) {
    LogHandlerA("RunProtocol", kSourceFile, __LINE__, 1, "正在执行协议...\n");
    if (action < eContactActionReadAll || action > eContactActionWrite) {
        LogHandlerA("RunProtocol", kSourceFile, __LINE__, 1, "ERR:参数错误!\n");
        return SYNC_ERR_NOT_COMPLETED;
    }
    // GetAppName must not return null, because a std::string is built from it. The name has to be
    // in place before the thread starts, as requests sent from there use it.
    m_strAppName = GetAppName();
    m_eAction = action;
    if (std_thread_create(&CAppProtocol::cProc, this, &m_hRecvThread)) {
        m_bThreadRunning = 1;
        // Sent after the thread exists. A frame handled while the last request is still eReqNone
        // falls into ParseRecvData's default case, and one handled later without
        // DLMessageDeviceReady is passed over too, so either order works.
        SendProtocol(eReqVersionOk);
        // The receive thread writes m_nError and m_bFinished; waiting for it to end is what lets
        // this thread read them afterwards.
        std_thread_wait(m_hRecvThread);
        m_bThreadRunning = 0;
    }
    // Without a receive thread nothing would read the replies: nothing is
    // sent and the run stays not completed.
    if (m_bFinished) m_nError = SYNC_OK;
    LogHandlerA("RunProtocol", kSourceFile, __LINE__, 1, "执行协议完成! ERR=%d\n", m_nError);
    return m_nError;
}

void* CAppProtocol::cProc(void* session) {
    static_cast<CAppProtocol*>(session)->OnRecv();
    return nullptr;
}

// Waits in slices of kSyncCancelPoll. Cancel flag and idle time are looked at only after a slice
// with no event, so readiness wins over both, and a 60000 ms limit may end up to about one slice
// late.
CAppProtocol::SocketWait CAppProtocol::WaitSocket(short events, std::chrono::steady_clock::time_point lastByte,
                                                  bool logCancel) {
    for (;;) {
        pollfd ready{m_nSocket, events, 0};
        const int r = poll(&ready, 1, static_cast<int>(kSyncCancelPoll.count()));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return SocketWait::Failed;
        if (r > 0) return SocketWait::Ready;  // a closed or failed socket shows in the recv or send
        // Both branches read the same flag; the plain read leaves out the log line, so a cancel
        // seen while sending is logged once, by the receive loop.
        const bool cancelled = logCancel ? IsCancle() : m_pCancle && __atomic_load_n(m_pCancle, __ATOMIC_RELAXED);
        if (cancelled) return SocketWait::Cancelled;
        if (std::chrono::steady_clock::now() - lastByte >= m_idleLimit) return SocketWait::Idle;
    }
}

int CAppProtocol::ReceiveExact(void* buf, size_t size, int failCode) {
    char* out = static_cast<char*>(buf);
    size_t got = 0;
    auto lastByte = std::chrono::steady_clock::now();
    while (got < size) {
        const SocketWait st = WaitSocket(POLLIN, lastByte, true);
        if (st == SocketWait::Cancelled) return kReceiveCancelled;
        if (st != SocketWait::Ready) return failCode;
        // MSG_DONTWAIT keeps a false readiness report from blocking here beyond the reach of the
        // cancel flag; the EAGAIN branch then simply waits again.
        const ssize_t n = recv(m_nSocket, out + got, size - got, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        // A result of 0 is the peer closing the connection, which counts as a failure because
        // bytes are still owed.
        if (n <= 0) return failCode;
        got += static_cast<size_t>(n);
        // Restarted only when bytes arrive, so retries after EAGAIN or EINTR do not extend the
        // idle limit.
        lastByte = std::chrono::steady_clock::now();
    }
    return SYNC_OK;
}

int CAppProtocol::ReceiveBody(int32_t length, std::string* body) {
    const size_t total = static_cast<size_t>(length);
    body->clear();
    while (body->size() < total) {
        const size_t have = body->size();
        // A body of 2500000 bytes is read as 1048576, 1048576 and 402848. length comes from
        // SyncFrameCheckLength and is above 0, so piece is never 0 inside the loop.
        const size_t piece = std::min(kBodyChunk, total - have);
        body->resize(have + piece);
        const int r = ReceiveExact(&(*body)[have], piece, SYNC_ERR_BODY_BROKEN);
        if (r != SYNC_OK) return r;
    }
    return SYNC_OK;
}

// Body of the receive thread: one frame per turn, until an error, a cancel, the confirmed end or a
// stop. Every request after the first is sent from in here, through ParseRecvData.
void CAppProtocol::OnRecv() {
    std::string body;
    for (;;) {
        // Needed besides the check in WaitSocket, which is not reached while data keeps arriving
        // without a pause.
        if (IsCancle()) break;
        unsigned char header[4];
        int r = ReceiveExact(header, sizeof header, SYNC_ERR_LENGTH_BROKEN);
        if (r == kReceiveCancelled) break;
        if (r != SYNC_OK) {
            m_nError = r;
            break;
        }
        int32_t length = 0;
        r = SyncFrameCheckLength(header, &length);
        if (r != SYNC_OK) {
            m_nError = r;
            break;
        }
        r = ReceiveBody(length, &body);
        if (r == kReceiveCancelled) break;
        if (r != SYNC_OK) {
            m_nError = r;
            break;
        }
        r = ParseRecvData(body.data(), length);
        // The swap really gives the memory back, which clear() need not do, so a large frame is
        // not held while waiting for the next one.
        std::string().swap(body);
        if (r != SYNC_OK) {
            m_nError = r;
            break;
        }
        if (m_bFinished) {
            LogHandlerA("OnRecv", kSourceFile, __LINE__, 1, "收到手机发出的完成信号!\n");
            m_nError = SYNC_OK;
            break;
        }
        // Set by ParseImplementProtocol when a read gets a message it has no step for; the run
        // then reports 3010.
        if (m_bStopped) {
            m_nError = SYNC_ERR_UNEXPECTED;
            break;
        }
    }
}

bool CAppProtocol::IsCancle() {
    if (!m_pCancle || !__atomic_load_n(m_pCancle, __ATOMIC_RELAXED)) return false;
    LogHandlerA("IsCancle", kSourceFile, __LINE__, 1, "ERR:协议被取消!!!");
    return true;
}

void CAppProtocol::SendProtocol(eContactPackageSerialReq request) {
    // Recorded before anything is sent, because the reply may be handled on the receive thread
    // before SendPlist returns and is judged by this value.
    m_eLastReq = request;
    plist_t msg = plist_new_array();
    const char* app = m_strAppName.c_str();
    auto addChanges = [&](bool base) {
        my_plist_array_add_string(msg, "SDMessageProcessChanges");
        my_plist_array_add_string(msg, app);
        // The dictionary is filled after it was put into msg, which relies on the helper storing
        // this very node. It then belongs to msg and goes with the plist_free at the end.
        plist_t changes = plist_new_dict();
        my_plist_array_insert_item(msg, changes);
        if (base)
            MakeBaseInfoPlist(changes);
        else
            MakeOtherInfoPlist(changes);
        my_plist_array_insert_item(msg, plist_new_bool(0));
        my_plist_array_add_string(msg, kEmptyParameter);
    };
    switch (request) {
    case eReqVersionOk:
        my_plist_array_add_string(msg, "DLMessageVersionExchange");
        my_plist_array_add_string(msg, "DLVersionsOk");
        break;
    case eReqSyncDataClass:
        my_plist_array_add_string(msg, "SDMessageSyncDataClassWithDevice");
        my_plist_array_add_string(msg, app);
        my_plist_array_add_string(msg, "---");
        my_plist_array_add_string(msg, get_apple_time().c_str());
        my_plist_array_add_int(msg, 106);
        break;
    case eReqGetAllRecords:
        my_plist_array_add_string(msg, "SDMessageGetAllRecordsFromDevice");
        my_plist_array_add_string(msg, app);
        break;
    case eReqAcknowledgeChanges:
        my_plist_array_add_string(msg, "SDMessageAcknowledgeChangesFromDevice");
        my_plist_array_add_string(msg, app);
        break;
    case eReqPing:
        my_plist_array_add_string(msg, "DLMessagePing");
        my_plist_array_add_string(msg, "Preparing to get changes for device");
        break;
    case eReqProcessOtherInfo:
        addChanges(false);
        break;
    case eReqFinishSession:
        my_plist_array_add_string(msg, "SDMessageFinishSessionOnDevice");
        my_plist_array_add_string(msg, app);
        break;
    case eReqProcessBaseInfo:
        addChanges(true);
        break;
    case eReqClearAllRecords:
        my_plist_array_add_string(msg, "SDMessageClearAllRecordsOnDevice");
        my_plist_array_add_string(msg, app);
        break;
    default:
        break;  // numbers without a request send an empty array
    }
    // The send result is not passed on: after a failed send the receive loop ends the run, through
    // its own read error, the idle limit or the cancel flag.
    SendPlist(msg);
    plist_free(msg);
}

// Leaves the ownership of plist with the caller and frees only the buffer plist_to_bin allocated.
bool CAppProtocol::SendPlist(void* plist) {
    char* bytes = nullptr;
    uint32_t length = 0;
    plist_to_bin(static_cast<plist_t>(plist), &bytes, &length);
    if (!bytes || length == 0) {
        free(bytes);
        return false;
    }
    const bool ok = SendData(bytes, static_cast<int>(length));
    free(bytes);
    return ok;
}

bool CAppProtocol::SendData(const char* data, int length) {
    // A list of more than INT_MAX bytes arrives here as a negative length after SendPlist's cast
    // and is refused.
    if (length < 0) return false;
    // Most significant byte first, the layout SyncFrameCheckLength reads: length 300 goes out as
    // 00 00 01 2C.
    const unsigned char header[4] = {
        static_cast<unsigned char>(uint32_t(length) >> 24), static_cast<unsigned char>(uint32_t(length) >> 16),
        static_cast<unsigned char>(uint32_t(length) >> 8), static_cast<unsigned char>(uint32_t(length))};
    // The whole frame goes out or the send fails: a frame cut short would
    // leave the device misreading every later one.
    if (!SendExact(header, sizeof header)) return false;
    return SendExact(data, static_cast<size_t>(length));
}

bool CAppProtocol::SendExact(const void* data, size_t size) {
    const char* p = static_cast<const char*>(data);
    auto lastByte = std::chrono::steady_clock::now();
    while (size > 0) {
        // A device that stopped reading is left like a silent one; the
        // receive loop then reports a cancel.
        if (WaitSocket(POLLOUT, lastByte, false) != SocketWait::Ready) return false;
        // MSG_NOSIGNAL: a device that vanished mid-send fails the send
        // instead of raising SIGPIPE in the host process.
        const ssize_t n = send(m_nSocket, p, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            return false;
        }
        // send may take only part of the data; the rest goes out on the next turn, and the idle
        // time counts from this progress.
        p += n;
        size -= static_cast<size_t>(n);
        lastByte = std::chrono::steady_clock::now();
    }
    return true;
}

// Handles one frame on the receive thread. Handshake and end are decided here, the steps in
// between by ParseImplementProtocol; the decoded array is freed on every way out.
int CAppProtocol::ParseRecvData(const char* data, int length) {
    plist_t message = nullptr;
    int result = SyncFrameDecode(data, length < 0 ? 0 : static_cast<size_t>(length), &message);
    if (result != SYNC_OK) return result;
    // Looked for before the state, since the device may disconnect at any step.
    if (Contains(message, "DLMessageDisconnect")) {
        LogHandlerA("ParseRecvData", kSourceFile, __LINE__, 1, "ERR:收到消息DLMessageDisconnect!\n");
        plist_free(message);
        return SYNC_ERR_DISCONNECT;
    }
    switch (m_eLastReq.load()) {
    case eReqFinishSession:
        if (Contains(message, "SDMessageDeviceFinishedSession")) {
            LogHandlerA("ParseRecvData", kSourceFile, __LINE__, 1,
                        "成功收到向服务器发送的完成信号的回应,修改记录完成!");
            // OnRecv sees this flag after the return and leaves its loop with SYNC_OK; any other
            // message at this point gives 3010.
            m_bFinished = true;
        } else {
            result = SYNC_ERR_UNEXPECTED;
        }
        break;
    case eReqVersionOk:
        // Other messages are passed over here and the wait goes on, with m_bReady still false.
        if (Contains(message, "DLMessageDeviceReady")) SendProtocol(eReqSyncDataClass);
        break;
    case eReqSyncDataClass:
        if (Contains(message, "SDMessageSyncDataClassWithComputer")) {
            m_bReady = true;
            LogHandlerA("ParseRecvData", kSourceFile, __LINE__, 1, "通信准备就绪...\n");
            if (m_eAction == eContactActionWrite) {
                // The ping's answer is not waited for: the next call at once makes
                // eReqProcessBaseInfo the last request, and replies are matched against that.
                SendProtocol(eReqPing);
                SendProtocol(eReqProcessBaseInfo);
            } else if (m_eAction == eContactActionClearAll) {
                SendProtocol(eReqClearAllRecords);
            } else {
                SendProtocol(eReqGetAllRecords);
            }
        } else if (Contains(message, "SDMessageRefuseToSyncDataClassWithComputer")) {
            LogHandlerA("ParseRecvData", kSourceFile, __LINE__, 1,
                        "不支持APP[%s]协议(SDMessageRefuseToSyncDataClassWithComputer)!\n", m_strAppName.c_str());
            result = SYNC_ERR_REFUSED;
        } else {
            LogHandlerA("ParseRecvData", kSourceFile, __LINE__, 1, "不支持APP[%s]协议(UNKNOWN)!\n",
                        m_strAppName.c_str());
            result = SYNC_ERR_REFUSED;
        }
        break;
    default:
        break;
    }
    // The message that completed the handshake comes through here too, with m_eLastReq already at
    // the next request. That is harmless because each branch reachable then also asks for its own
    // message name.
    if (result == SYNC_OK && m_bReady) ParseImplementProtocol(message);
    plist_free(message);
    return result;
}

// Answers true in every case; a read that has to end is signalled through m_bStopped instead.
bool CAppProtocol::ParseImplementProtocol(void* message) {
    const eContactPackageSerialReq last = m_eLastReq.load();
    switch (m_eAction) {
    case eContactActionReadAll:
        if (last == eReqGetAllRecords) {
            if (Contains(message, "SDMessageProcessChanges")) {
                // The first batch goes to OnRecvBaseInfo, and acknowledging it changes the last
                // request, so later batches go to OnRecvOtherInfo. Each is processed before its
                // acknowledgement asks for more.
                OnRecvBaseInfo(message);
                SendProtocol(eReqAcknowledgeChanges);
            }
        } else if (last == eReqAcknowledgeChanges) {
            // The device has no more batches and offers to take changes; a read has none, so the
            // session is closed at once.
            if (Contains(message, "SDMessageDeviceReadyToReceiveChanges")) {
                LogHandlerA("ParseImplementProtocol", kSourceFile, __LINE__, 1, "over!!!!");
                SendConfirmModify();
            } else if (Contains(message, "SDMessageProcessChanges")) {
                OnRecvOtherInfo(message);
                SendProtocol(eReqAcknowledgeChanges);
            } else {
                m_bStopped = true;
            }
        }
        break;
    case eContactActionClearAll:
        if (last == eReqClearAllRecords && Contains(message, "SDMessageDeviceWillClearAllRecords")) {
            LogHandlerA("ParseImplementProtocol", kSourceFile, __LINE__, 1, "-----收到删除所有记录回应!!!-----");
            SendConfirmModify();
        }
        break;
    case eContactActionWrite:
        // Other messages do not advance a write; it waits until the device has answered the batch
        // with its identifier list.
        if (!Contains(message, "SDMessageRemapRecordIdentifiers")) break;
        if (last == eReqProcessBaseInfo) {
            LogHandlerA("ParseImplementProtocol", kSourceFile, __LINE__, 1,
                        "联系人基础信息已添加完毕,准备添加联系人其他附加信息...");
            if (IsOtherVectorEmpty()) {
                LogHandlerA("ParseImplementProtocol", kSourceFile, __LINE__, 1,
                            "所有信息都已添加结束,正在发送完成信号!!!");
                SendConfirmModify();
            } else {
                // Must come before the next SendProtocol, which builds its dictionary immediately,
                // so that MakeOtherInfoPlist can use the identifiers from this reply.
                UpdataRecordID(message);
                if (IsBaseVectorEmpty()) {
                    LogHandlerA("ParseImplementProtocol", kSourceFile, __LINE__, 1, "正在添加联系人其他附加信息...");
                    SendProtocol(eReqProcessOtherInfo);
                } else {
                    SendProtocol(eReqProcessBaseInfo);
                }
            }
        } else if (last == eReqProcessOtherInfo) {
            // One batch per reply: each SendProtocol calls MakeOtherInfoPlist again, until the
            // derived class reports nothing left.
            if (IsOtherVectorEmpty()) {
                LogHandlerA("ParseImplementProtocol", kSourceFile, __LINE__, 1, "正在发送完成信号!!!");
                SendConfirmModify();
            } else {
                SendProtocol(eReqProcessOtherInfo);
            }
        }
        break;
    }
    return true;
}

void CAppProtocol::SendConfirmModify() {
    LogHandlerA("SendConfirmModify", kSourceFile, __LINE__, 1, "正在发送完成信号!!!");
    SendProtocol(eReqFinishSession);
}

void CAppProtocol::KillRecvThread() {
    // m_hRecvThread names a live thread only while this flag is set; without the check a finished
    // or never started thread would be killed.
    if (!m_bThreadRunning) return;
    std_thread_kill(m_hRecvThread);
    m_hRecvThread = pthread_t();
    m_bThreadRunning = 0;
}
