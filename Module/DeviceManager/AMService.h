// The base of every client of a device service: it starts the named service on
// a device, keeps the service's socket for the client's whole life, and
// exchanges requests and replies, each framed as a 4-byte big-endian length
// followed by an XML property list.
//
// Failures answer false or null and leave one of these texts in lasterror():
// "Can't convert request to XML", "Can't send message size", "Can't send
// message text", "Can't receive reply size", "Reply was truncated, expected
// %d more bytes", and our own "Can't receive reply text" (a receive that
// failed or ran out of time inside a reply) and "Reply size %u is over the
// limit" (see kMaxReplyLength). Nothing is logged or thrown; after a failure
// the framing of the stream is not restored.
//
// The socket is closed when the client goes (see releaseSocketOwnership for a
// subclass whose connection closes it instead).
#pragma once

#include "Platform/PlistRef.h"
#include "Platform/Stream.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <typeinfo>

class AMDevice;

class AMService {
public:
    // Longest reply announced by a device that is read. The largest replies
    // of the services spoken here (an icon layout with hundreds of pages, a
    // diagnostics dump) stay well under 1 MiB; 16 MiB also matches what the
    // platform's own property-list service accepts. A longer announcement is
    // refused before any buffer is taken.
    static constexpr uint32_t kMaxReplyLength = 16u * 1024 * 1024;

    // Starts the service through device._startService(), which needs the
    // device connected and in a session; null when it gives no socket.
    static std::unique_ptr<AMService> initWithNameOnDevice(const std::string& name, AMDevice& device);
    // Always an AMService itself, whatever class asks.
    static std::shared_ptr<AMService> serviceWithNameOnDevice(const std::string& name, AMDevice& device);

    virtual ~AMService();
    AMService(const AMService&) = delete;
    AMService& operator=(const AMService&) = delete;

    // Sends one frame: the request's XML and its length. A null request has
    // no property-list form.
    bool sendXMLRequest(plist_t request);
    bool sendXMLRequest(const PlistRef& request) { return sendXMLRequest(request.get()); }
    // The next reply; null for a failure, for a reply of length 0 (lasterror
    // left as it was) and for bytes that do not parse (lasterror cleared).
    PlistRef readXMLReply();

    // A read stream over the socket, not yet open; it does not close the socket.
    std::shared_ptr<ReadStream> inputStreamFromSocket();

    void clearLastError() { _lasterror.reset(); }
    // Unlike the device object's, writes nothing to the log.
    void setLastError(const std::string& text) { _lasterror = text; }
    const std::optional<std::string>& lasterror() const { return _lasterror; }

    // The delegate is not owned and must outlive its use. Its type is the
    // delegate protocol of the subclass: a struct of optional operations
    // (std::function members), such as InstallationProxyDelegate.
    template <class Protocol>
    void setDelegate(Protocol* delegate) {
        _delegate = delegate;
        _delegateType = delegate ? &typeid(Protocol) : nullptr;
    }
    const void* delegate() const { return _delegate; }
    // The delegate as that protocol, or null when none is set or it is of another type.
    template <class Protocol>
    Protocol* delegateAs() const {
        return _delegateType && *_delegateType == typeid(Protocol) ? static_cast<Protocol*>(_delegate) : nullptr;
    }
    // Calls the delegate's operation with the object when a delegate of that
    // protocol is set and takes the operation (the member is not empty).
    template <class Protocol, class Arg>
    void performDelegateSelectorWithObject(std::function<void(Arg)> Protocol::*selector, Arg object) const {
        Protocol* d = delegateAs<Protocol>();
        if (d && d->*selector) (d->*selector)(object);
    }

    int32_t socket() const { return _service; }

protected:
    // Takes over a started service's socket (nonzero).
    explicit AMService(int32_t socket) : _service(socket) {}
    // A subclass that hands the socket to a connection which closes it calls
    // this, so that the socket is not closed a second time.
    void releaseSocketOwnership() { _ownsSocket = false; }

    const int32_t _service;

private:
    std::optional<std::string> _lasterror;
    void* _delegate = nullptr;
    const std::type_info* _delegateType = nullptr;
    bool _ownsSocket = true;
};
