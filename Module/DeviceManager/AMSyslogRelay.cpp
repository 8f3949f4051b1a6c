/*
 * Starts the device's log service and turns the bytes from its socket into one message per log
 * record. The factory makes the relay and startReading() ties a read stream to the main run loop;
 * from then on the loop calls AMSyslogRelayCallBack(), which reads one block and passes it to
 * deliverRecords() for cutting. The stream knows the relay only as a raw context pointer, so the
 * stream must be detached before the relay goes.
 */
#include "Module/DeviceManager/AMSyslogRelay.h"

#include "Module/DeviceManager/AMDevice.h"
#include "Platform/RunLoop.h"
#include "Platform/SystemLog.h"

#include <cstring>

namespace {

constexpr const char* kServiceName = "com.apple.syslog_relay";
constexpr unsigned kAllStreamEvents = kStreamEventOpenCompleted | kStreamEventHasBytesAvailable |
                                      kStreamEventCanAcceptBytes | kStreamEventErrorOccurred |
                                      kStreamEventEndEncountered;
constexpr size_t kReadBufferSize = 16384;

}  // namespace

std::unique_ptr<AMSyslogRelay> AMSyslogRelay::initWithAMDeviceListenerMessage(AMDevice& device, const void* listener,
                                                                              Selector message) {
    int32_t socket = device._startService(kServiceName);
    if (socket == 0) return nullptr;
    std::unique_ptr<AMSyslogRelay> relay(new AMSyslogRelay(socket, listener, std::move(message)));
    relay->startReading();
    return relay;
}

AMSyslogRelay::AMSyslogRelay(int32_t socket, const void* listener, Selector message)
    : AMService(socket), _listener(listener), _message(std::move(message)) {}

void AMSyslogRelay::startReading() {
    _readstream = ReadStream::createWithSocket(_service);
    if (!_readstream) {
        NSLog("couldn't create read stream");
        return;
    }
    // The client is set before the stream is scheduled and opened, so that no event can come up
    // without a handler.
    if (!_readstream->setClient(kAllStreamEvents, AMSyslogRelayCallBack, this)) {
        NSLog("couldn't set client");
        return;
    }
    _readstream->scheduleWithRunLoop(RunLoop::main());
    if (!_readstream->open()) NSLog("stream did not open");
}

AMSyslogRelay::~AMSyslogRelay() {
    if (_service && _readstream) {
        // Unscheduling comes first: after it the loop no longer calls back with this object as
        // context.
        _readstream->unscheduleFromRunLoop(RunLoop::main());
        _readstream->close();
        _readstream.reset();
    }
}

// Records end in NUL and may start with newlines, which are skipped. The nine bytes
// "\nab\0\ncd\0e" give "ab" (1 to 3), then "cd" (5 to 7); the last "e" has no NUL and ends the
// walk.
void AMSyslogRelay::deliverRecords(const char* bytes, size_t length) const {
    size_t pos = 0;
    while (pos < length) {
        while (pos < length && bytes[pos] == '\n') ++pos;
        if (pos == length) return;
        const void* nul = memchr(bytes + pos, '\0', length - pos);
        if (!nul) return;  // an unterminated tail is dropped; records are not carried over
        const size_t end = static_cast<const char*>(nul) - bytes;
        // Two NULs in a row make end equal to pos, and such an empty record is not sent.
        if (end > pos) _message.performWithText(std::string(bytes + pos, end - pos));
        pos = end + 1;
    }
}

void AMSyslogRelayCallBack(ReadStream* stream, StreamEventType event, void* context) {
    if (event != kStreamEventHasBytesAvailable) return;
    char buffer[kReadBufferSize];
    buffer[kReadBufferSize - 1] = '\0';
    // At most 16383 bytes are read, so the NUL set in the last place is never overwritten.
    long n = stream->read(reinterpret_cast<uint8_t*>(buffer), kReadBufferSize - 1);
    if (n <= 0) return;
    static_cast<const AMSyslogRelay*>(context)->deliverRecords(buffer, static_cast<size_t>(n));
}
