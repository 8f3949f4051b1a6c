// Client of the device's system-log relay ("com.apple.syslog_relay"): the
// device's log records, delivered one by one to a listener.
//
// The relay reads on the main thread's run loop, so the listener's operation
// runs there whenever that loop runs. Setup failures are logged only; the
// object is returned all the same and then delivers nothing.
#pragma once

#include "Module/DeviceManager/AMService.h"
#include "Platform/Selector.h"

#include <memory>

class AMSyslogRelay : public AMService {
public:
    // The listener is not owned; the message is sent to it with each record
    // as its one text argument.
    static std::unique_ptr<AMSyslogRelay> initWithAMDeviceListenerMessage(AMDevice& device, const void* listener,
                                                                          Selector message);
    ~AMSyslogRelay() override;

    const void* listener() const { return _listener; }
    const Selector& message() const { return _message; }

private:
    friend void AMSyslogRelayCallBack(ReadStream* stream, StreamEventType event, void* context);
    AMSyslogRelay(int32_t socket, const void* listener, Selector message);
    void startReading();
    // Cuts one read into records and delivers them.
    void deliverRecords(const char* bytes, size_t length) const;

    std::shared_ptr<ReadStream> _readstream;
    const void* _listener;
    Selector _message;
};

// The read stream's client: acts on "bytes available" only.
void AMSyslogRelayCallBack(ReadStream* stream, StreamEventType event, void* context);
