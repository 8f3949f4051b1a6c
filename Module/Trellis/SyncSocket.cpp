/*
 * Obtains a socket for the device's sync service during construction and closes it in the
 * destructor. The steps build on one another: connect, start a session, start the service, take
 * the socket. A session or service failure ends the connection again and records its own error
 * code, while a null device or a failed connect leaves the code the constructor set.
 */
#include "Module/Trellis/SyncSocket.h"

#include <unistd.h>

#include "Module/DeviceManager/AMDevice.h"
#include "Module/Trellis/protocol/AppProtocol.h"
#include "Platform/LogHandler/LogHandler.h"
#include "Platform/MobileDevice.h"
#include "UtilityLib/std_lib/std_ps.h"

namespace {

const char kSourceFile[] = "Module/Trellis/SyncSocket";
constexpr int kSessionRecoveryRounds = 3;

}  // namespace

CSyncSocket::CSyncSocket(void* device) : m_nSocketError(SYNC_ERR_NO_SOCKET), m_AmDevice(device), m_nSocket(0) {
    InitProtocolSocket();
}

CSyncSocket::~CSyncSocket() {
    if (m_nSocket > 0) close(m_nSocket);
}

int CSyncSocket::GetSocketError() { return m_nSocketError; }

bool CSyncSocket::InitProtocolSocket() {
    if (!m_AmDevice) {
        LogHandlerA("InitProtocolSocket", kSourceFile, __LINE__, 2, "[CSyncSocket] m_AmDevice is null");
        return false;
    }
    am_device device = static_cast<AMDevice*>(m_AmDevice)->_device;
    am_status status = AMDeviceConnect(device);
    if (status != kAMDSuccess) {
        LogHandlerA("InitProtocolSocket", kSourceFile, __LINE__, 2, "[CSyncSocket] AMDeviceConnect fail! code=0x%x",
                    status);
        return false;
    }
    status = AMDeviceStartSession(device);
    // A session that does not start gets up to three more rounds, each on a new connection after a
    // pause, so AMDeviceStartSession runs at most four times. When a reconnect fails, its code
    // stays in status and the next round begins; a success ends the loop at once.
    for (int round = 0; status != kAMDSuccess && round < kSessionRecoveryRounds; ++round) {
        ps_sleep(1000);
        AMDeviceDisconnect(device);
        status = AMDeviceConnect(device);
        if (status == kAMDSuccess) status = AMDeviceStartSession(device);
    }
    if (status != kAMDSuccess) {
        LogHandlerA("InitProtocolSocket", kSourceFile, __LINE__, 2, "[CSyncSocket] AMDeviceStartSession fail! code=0x%x",
                    status);
        AMDeviceDisconnect(device);
        m_nSocketError = SYNC_ERR_NO_SESSION;
        return false;
    }
    AMDServiceConnectionRef connection = nullptr;
    status = AMDeviceSecureStartService(device, "com.apple.mobilesync", nullptr, &connection);
    if (status != kAMDSuccess) {
        LogHandlerA("InitProtocolSocket", kSourceFile, __LINE__, 2,
                    "[CSyncSocket] AMDeviceSecureStartService fail! code=0x%x", status);
        AMDeviceStopSession(device);
        AMDeviceDisconnect(device);
        m_nSocketError = SYNC_ERR_NO_SERVICE;
        return false;
    }
    // The connection object belongs to the device reference; only its socket
    // is kept. A connection without a socket has nothing to close here.
    m_nSocket = AMDServiceConnectionGetSocket(connection);
    // Session and connection were needed only to start the service; the socket taken above stays
    // open without them.
    AMDeviceStopSession(device);
    AMDeviceDisconnect(device);
    return m_nSocket != 0;
}
