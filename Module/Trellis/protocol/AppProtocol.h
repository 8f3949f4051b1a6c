// One action of one data class over the device's sync service: the framing,
// the receive thread with the state machine that answers the device, the
// host's cancel flag and the result code. What depends on the data class is
// left to a derived class (CContactProtocol).
#ifndef TRELLIS_MODULE_TRELLIS_PROTOCOL_APPPROTOCOL_H
#define TRELLIS_MODULE_TRELLIS_PROTOCOL_APPPROTOCOL_H

#include <plist/plist.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "Module/Trellis/interface/ContactDef.h"

enum eContactProtocolAction {
    eContactActionReadAll = 1,
    eContactActionClearAll = 2,
    eContactActionWrite = 3,
};

enum eContactPackageSerialReq {
    eReqNone = 0,
    eReqVersionOk = 1,
    eReqSyncDataClass = 2,
    eReqGetAllRecords = 3,
    eReqAcknowledgeChanges = 4,
    eReqPing = 5,
    eReqProcessOtherInfo = 7,
    eReqFinishSession = 8,
    eReqProcessBaseInfo = 10,
    eReqClearAllRecords = 11,
};

// Result codes of a run.
enum {
    SYNC_OK = 0,
    SYNC_ERR_NOT_COMPLETED = 3001,   // cancelled, or an action outside 1 to 3
    SYNC_ERR_NO_SOCKET = 3003,
    SYNC_ERR_LENGTH_BROKEN = 3005,   // length bytes missing: connection closed or gone silent
    SYNC_ERR_BAD_LENGTH = 3006,      // 0, negative or above kSyncFrameMaxLength
    SYNC_ERR_BODY_BROKEN = 3007,     // body bytes missing
    SYNC_ERR_BAD_BODY = 3008,        // no binary property list, or its top level is no array
    SYNC_ERR_REFUSED = 3009,         // the device refused the data class
    SYNC_ERR_UNEXPECTED = 3010,      // no confirmed end, or an unexpected message while reading
    SYNC_ERR_DISCONNECT = 3015,      // the device sent DLMessageDisconnect
    SYNC_ERR_NO_SESSION = 3018,
    SYNC_ERR_NO_SERVICE = -35,
};

// Largest frame body the session accepts. A batch of a few hundred contacts
// with full-size photos fits with room to spare; a longer announced length is
// refused as a bad length. The body buffer grows only with the bytes that
// actually arrive, so an announced length alone never allocates memory.
constexpr int32_t kSyncFrameMaxLength = 128 * 1024 * 1024;

// How long the device may stay silent, while the session waits for the next
// message or for the rest of one, before the run ends as a broken connection
// (3005, or 3007 inside a body). Every received byte restarts it, so a device
// that answers slowly but steadily is never cut off. A send waits at most as
// long for a device that stopped reading.
constexpr std::chrono::milliseconds kSyncIdleLimit{60000};
// While it waits (for bytes to read, or for room to send) the session looks
// at the cancel flag this often.
constexpr std::chrono::milliseconds kSyncCancelPoll{250};

// The body length announced by a 4-byte frame header (big-endian, read
// signed): 0 with *length set, or 3006 for 0, negative or too long.
int SyncFrameCheckLength(const unsigned char header[4], int32_t* length);
// Decodes one frame body: 0 with the top-level array in *message (the caller
// frees it), or 3008 when it is no binary property list (or over the parse
// limits, or a dictionary key holds a zero character, which libplist cannot
// read back) or its top level is no array.
int SyncFrameDecode(const void* body, size_t size, plist_t* message);
// A whole frame (header and body) from a byte string: 0 with the array in
// *message, 3005 or 3007 when it is cut short, or the code of the two above.
int SyncFrameParse(const void* data, size_t size, plist_t* message);

class CAppProtocol {
public:
    CAppProtocol();
    // Not virtual: every object is destroyed as the class it was made as.
    ~CAppProtocol();
    CAppProtocol(const CAppProtocol&) = delete;
    CAppProtocol& operator=(const CAppProtocol&) = delete;

    virtual int DeleteAll();
    virtual void SetBackupDir(std::string dir);
    virtual void SetBackupDBName(std::string name);
    virtual void SetCanclePtr(bool* cancel);
    virtual void OnRecvBaseInfo(void* message) = 0;
    virtual void OnRecvOtherInfo(void* message) = 0;
    virtual const char* GetAppName() = 0;
    virtual MAP_CONTACT_USER_INFO* GetAllData() = 0;
    virtual bool IsBaseVectorEmpty() = 0;
    virtual bool IsOtherVectorEmpty() = 0;
    virtual bool UpdataRecordID(void* message) = 0;
    virtual bool MakeBaseInfoPlist(void* changes) = 0;
    virtual bool MakeOtherInfoPlist(void* changes) = 0;

    // False, keeping nothing, for socket 0.
    bool Init(int socket);
    // Runs one action and returns its result code; data is not used.
    int RunProtocol(eContactProtocolAction action, void* data);
    static void* cProc(void* session);
    void OnRecv();
    bool IsCancle();
    void SendProtocol(eContactPackageSerialReq request);
    bool SendPlist(void* plist);
    bool SendData(const char* data, int length);
    int ParseRecvData(const char* data, int length);
    bool ParseImplementProtocol(void* message);
    void SendConfirmModify();
    void KillRecvThread();

    // The idle limit of this session (kSyncIdleLimit unless changed).
    void SetIdleLimit(std::chrono::milliseconds limit) { m_idleLimit = limit; }

protected:
    int m_nError;
    int m_bThreadRunning;
    int m_nSocket;
    std::string m_strAppName;
    bool m_bReady;
    // Written by the calling thread for request 1 while the receive thread may
    // already read it.
    std::atomic<eContactPackageSerialReq> m_eLastReq;
    bool m_bFinished;
    bool* m_pCancle;
    eContactProtocolAction m_eAction;
    std::string m_strBackupDir;
    std::string m_strBackupDBName;
    pthread_t m_hRecvThread;

private:
    enum class SocketWait { Ready, Cancelled, Idle, Failed };
    // Waits until the socket is ready for the poll events, looking at the
    // cancel flag every kSyncCancelPoll (logging a cancel when logCancel),
    // until the idle limit has passed since lastByte.
    SocketWait WaitSocket(short events, std::chrono::steady_clock::time_point lastByte, bool logCancel);
    // Fills buf from the socket, waiting at most the idle limit between bytes
    // and looking at the cancel flag meanwhile: 0, kReceiveCancelled, or
    // failCode when the connection closed, failed or stayed silent.
    int ReceiveExact(void* buf, size_t size, int failCode);
    // Writes all of data, waiting at most the idle limit for the device to
    // take more and looking at the cancel flag meanwhile; false when the
    // connection failed, the device stopped reading or the host cancelled.
    bool SendExact(const void* data, size_t size);
    // Reads one frame body of the announced length; the buffer grows with the
    // bytes received.
    int ReceiveBody(int32_t length, std::string* body);

    bool m_bStopped = false;  // the per-action step ended the read
    std::chrono::milliseconds m_idleLimit = kSyncIdleLimit;
};

#endif  // TRELLIS_MODULE_TRELLIS_PROTOCOL_APPPROTOCOL_H
