// Turns the host's device object into an open socket on the device's sync
// service ("com.apple.mobilesync").
#ifndef TRELLIS_MODULE_TRELLIS_SYNCSOCKET_H
#define TRELLIS_MODULE_TRELLIS_SYNCSOCKET_H

class CSyncSocket {
public:
    // device: the host's AMDevice (not owned); the socket is opened at once.
    explicit CSyncSocket(void* device);
    ~CSyncSocket();
    CSyncSocket(const CSyncSocket&) = delete;
    CSyncSocket& operator=(const CSyncSocket&) = delete;

    // True when a socket was obtained.
    bool InitProtocolSocket();
    // 3003 (also after a successful open), 3018 or -35: read it only when
    // m_nSocket is 0.
    int GetSocketError();

private:
    int m_nSocketError;
    void* m_AmDevice;

public:
    int m_nSocket;  // 0: none
};

#endif  // TRELLIS_MODULE_TRELLIS_SYNCSOCKET_H
