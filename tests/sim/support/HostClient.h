// A small host side for the simulated device's own tests: raw usbmuxd requests, lockdown
// and service connections (optionally TLS, as the host end), and running
// libimobiledevice's command-line tools against the simulated usbmuxd.
#pragma once

#include "DeviceSim/DeviceSim.h"

#include <openssl/ssl.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace simtest {

using devicesim::Plist;

// One connection to the usbmuxd socket.
class MuxClient {
public:
    explicit MuxClient(const std::string& socketPath);
    ~MuxClient();
    bool ok() const { return fd_ >= 0; }
    // Sends {MessageType: type, ...extra} and returns the reply with the same tag.
    Plist request(const std::string& type, Plist extra = Plist::dict());
    // The next message on the connection (after Listen: pushed events); null on end/timeout.
    Plist next(int timeoutMs = 10000);
    // Connect {DeviceID, PortNumber}: the usbmuxd Result number; after 0 the socket is a pipe
    // to the device port, taken with takeFd().
    uint64_t connect(uint32_t deviceId, uint16_t port);
    int takeFd();

private:
    bool send(uint32_t tag, const Plist& msg);
    // One message: its tag and property-list text; false on end or timeout.
    bool readFrame(uint32_t* tag, std::string* body, int timeoutMs);
    int fd_ = -1;
    uint32_t tag_ = 0;
};

// A connection to a device port: property-list framing, host end of TLS.
class DeviceLink {
public:
    explicit DeviceLink(int fd) : fd_(fd) {}
    ~DeviceLink();
    bool ok() const { return fd_ >= 0; }
    bool send(const Plist& msg, bool binary = false);
    Plist receive(int timeoutMs = 10000);
    bool sendRaw(const std::string& bytes);
    // Exactly n bytes; empty on end or timeout.
    std::string receiveRaw(size_t n, int timeoutMs = 10000);
    // True when the device closed the connection (a read gives end of stream).
    bool closedByPeer(int timeoutMs = 10000);
    // TLS client with the pair record's root certificate and key, as libimobiledevice does.
    bool startTls(const Plist& pairRecord);
    // Sends close_notify and goes on in plain text, as libimobiledevice does after StopSession.
    bool stopTls();
    bool tls() const { return ssl_ != nullptr; }

private:
    bool readExact(char* p, size_t n, int timeoutMs);
    int fd_;
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
};

// Opens lockdown (62078) on the device; null link when usbmuxd refuses.
std::unique_ptr<DeviceLink> openPort(const devicesim::Usbmuxd& mux, uint32_t deviceId, uint16_t port);

// A lockdown request {Label, Request, ...extra} and its reply.
Plist lockdown(DeviceLink& link, const std::string& request, Plist extra = Plist::dict());
// StartSession with the host record of the device; the reply.
Plist startSession(DeviceLink& link, const devicesim::Device& device, const std::string& buid);

// A host file's contents ("" when unreadable), and whether anything (a link too) is at a path.
std::string readHostFile(const std::string& path);
bool hostExists(const std::string& path);

// The unsigned number at `key` of a dictionary; 0 when there is none.
uint64_t uintAt(const Plist& dict, const std::string& key);

struct ToolResult {
    int status = -1;       // exit status, or -1 when it did not exit normally
    std::string out;
    std::string err;
};
// Runs a program (found on PATH) with arguments; the environment is this process's plus
// `env` ("NAME=value" entries, which win).
ToolResult runTool(const std::vector<std::string>& argv, const std::vector<std::string>& env = {});

// A child process whose standard output is read line by line (the devicesim program).
class Child {
public:
    Child(const std::vector<std::string>& argv);
    ~Child();  // ends the child with SIGTERM and waits for it
    bool started() const { return pid_ > 0; }
    // Writes a line to its standard input.
    bool writeLine(const std::string& line);
    // The next line of its standard output, without the line feed; empty on end or timeout.
    std::string readLine(int timeoutMs = 30000);
    // Sends SIGTERM and waits; the exit status, or -1.
    int stop();

private:
    int pid_ = -1;
    int out_ = -1;
    int in_ = -1;
    std::string buffer_;
};

}  // namespace simtest
