/*
 * Carries property lists over one service socket. A request is first checked for having an XML
 * form, then converted and sent behind its length; a reply is read length first, bounded, received
 * in pieces and parsed. Each direction runs under a single deadline covering its length and its
 * body, so a slow peer cannot renew the time by trickling bytes. Requests and replies share the
 * socket and the last error, which a successful send or a completely received reply clears.
 */
#include "Module/DeviceManager/AMService.h"

#include "Module/DeviceManager/AMDevice.h"
#include "Platform/DeviceIo.h"
#include "Platform/PlistLimits.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <optional>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

namespace {

// Decodes each sequence to its code point: C3 A9 has one extra byte, starts as 3 and becomes (3 <<
// 6) | 0x29 = 0xE9. A text cut off inside a sequence fails at the terminating zero, which is not a
// continuation byte, so nothing after it is read.
bool validUtf8(const char* s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s);
    while (*p) {
        unsigned c = *p;
        int extra = c < 0x80 ? 0 : (c >> 5) == 0x6 ? 1 : (c >> 4) == 0xE ? 2 : (c >> 3) == 0x1E ? 3 : -1;
        if (extra < 0) return false;
        uint32_t cp = extra == 0 ? c : extra == 1 ? (c & 0x1F) : extra == 2 ? (c & 0x0F) : (c & 0x07);
        for (int i = 1; i <= extra; ++i) {
            if ((p[i] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (p[i] & 0x3F);
        }
        // The smallest code point for each sequence length rejects overlong forms: C0 80 decodes
        // to 0, below the 0x80 required of two bytes. Surrogates and values above 0x10FFFF are
        // refused too.
        static const uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
        if (cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        p += extra + 1;
    }
    return true;
}

// Whether the tree is made only of property-list values (dictionaries,
// arrays, texts, numbers, booleans, data, dates) with texts and keys in UTF-8:
// anything else (a keyed-archive reference, a loose key) has no XML form.
bool hasPlistForm(plist_t root) {
    if (!root) return false;
    // An explicit stack replaces recursion, so deeply nested requests do not use up the call
    // stack. The nodes are borrowed from the tree and are not freed here.
    std::vector<plist_t> pending{root};
    while (!pending.empty()) {
        plist_t node = pending.back();
        pending.pop_back();
        switch (plist_get_node_type(node)) {
        case PLIST_BOOLEAN:
        case PLIST_UINT:
        case PLIST_REAL:
        case PLIST_DATA:
        case PLIST_DATE:
            break;
        case PLIST_STRING: {
            // Read with its length (the copying getter aborts on a zero byte inside, which XML
            // cannot carry anyway).
            std::optional<std::string> s = PlistRef::stringOf(node);
            if (!s || s->find('\0') != std::string::npos || !validUtf8(s->c_str())) return false;
            break;
        }
        case PLIST_ARRAY:
            for (uint32_t i = 0, n = plist_array_get_size(node); i < n; ++i) pending.push_back(plist_array_get_item(node, i));
            break;
        case PLIST_DICT: {
            plist_dict_iter it = nullptr;
            plist_dict_new_iter(node, &it);
            bool ok = true;
            for (;;) {
                char* key = nullptr;
                plist_t value = nullptr;
                plist_dict_next_item(node, it, &key, &value);
                if (!key) break;
                // A bad key does not end the loop at once: the walk goes on to the last item, so
                // each key is freed here and the iterator after the loop before false is returned.
                // A null key marks the end.
                ok = ok && validUtf8(key) && value;
                free(key);
                if (value) pending.push_back(value);
            }
            free(it);
            if (!ok) return false;
            break;
        }
        default:
            return false;
        }
    }
    return true;
}

}  // namespace

std::unique_ptr<AMService> AMService::initWithNameOnDevice(const std::string& name, AMDevice& device) {
    int32_t socket = device._startService(name);
    if (socket == 0) return nullptr;
    return std::unique_ptr<AMService>(new AMService(socket));
}

std::shared_ptr<AMService> AMService::serviceWithNameOnDevice(const std::string& name, AMDevice& device) {
    // The unique pointer converts to a shared one; a service that did not start becomes an empty
    // shared pointer.
    return initWithNameOnDevice(name, device);
}

AMService::~AMService() {
    // Skipped once a subclass has released ownership, because closing twice could hit an unrelated
    // descriptor that has since received the same number.
    if (_ownsSocket && _service > 0) ::close(_service);
}

bool AMService::sendXMLRequest(plist_t request) {
    if (!hasPlistForm(request)) {
        setLastError("Can't convert request to XML");
        return false;
    }
    char* xml = nullptr;
    uint32_t length = 0;
    plist_to_xml(request, &xml, &length);
    if (!xml) {
        setLastError("Can't convert request to XML");
        return false;
    }
    // One deadline for the whole frame.
    const platform::Deadline deadline = platform::deadlineAfter();
    // Most significant byte first, whatever the host's byte order: a length of 300 goes out as 00
    // 00 01 2C.
    const unsigned char size[4] = {static_cast<unsigned char>(length >> 24), static_cast<unsigned char>(length >> 16),
                                   static_cast<unsigned char>(length >> 8), static_cast<unsigned char>(length)};
    bool sent = false;
    if (platform::sendAll(_service, size, sizeof size, deadline) != platform::IoStatus::Ok)
        setLastError("Can't send message size");
    else if (platform::sendAll(_service, xml, length, deadline) != platform::IoStatus::Ok)
        setLastError("Can't send message text");
    else
        sent = true;
    free(xml);
    // Only a complete send clears the error, so the text set by a failed step above survives for
    // the caller.
    if (sent) clearLastError();
    return sent;
}

PlistRef AMService::readXMLReply() {
    const platform::Deadline deadline = platform::deadlineAfter();
    unsigned char size[4];
    if (platform::recvAll(_service, size, sizeof size, deadline) != platform::IoStatus::Ok) {
        setLastError("Can't receive reply size");
        return PlistRef();
    }
    // The bytes are widened to unsigned before shifting; a first byte of 0x80 or more would
    // otherwise be shifted into the sign bit of an int.
    const uint32_t length = (uint32_t(size[0]) << 24) | (uint32_t(size[1]) << 16) | (uint32_t(size[2]) << 8) | size[3];
    if (length == 0) return PlistRef();
    if (length > kMaxReplyLength) {
        char text[64];
        snprintf(text, sizeof text, "Reply size %u is over the limit", length);
        setLastError(text);
        return PlistRef();
    }
    std::vector<char> buffer;
    try {
        buffer.resize(length);
    } catch (const std::bad_alloc&) {
        setLastError("Can't receive reply text");
        return PlistRef();
    }
    size_t got = 0;
    // Received piece by piece so that a closed connection can report how much is missing: with 600
    // of 1000 bytes read, the text says 400 more were expected.
    while (got < length) {
        if (platform::waitReadable(_service, deadline) != platform::IoStatus::Ok) {
            setLastError("Can't receive reply text");
            return PlistRef();
        }
        // Does not block even if the readiness has gone by now; the call then gives EAGAIN and the
        // loop returns to the wait, which keeps to the deadline.
        ssize_t n = recv(_service, buffer.data() + got, length - got, MSG_DONTWAIT);
        if (n > 0) {
            got += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (n == 0 || errno == ECONNRESET) {
            char text[80];
            // The cast to int cannot overflow, as length is at most kMaxReplyLength here.
            snprintf(text, sizeof text, "Reply was truncated, expected %d more bytes", static_cast<int>(length - got));
            setLastError(text);
        } else {
            setLastError("Can't receive reply text");
        }
        return PlistRef();
    }
    PlistRef reply(platform::plistFromDeviceBytes(buffer.data(), buffer.size()));
    clearLastError();
    return reply;
}

// The stream works on the client's own descriptor, so a client that still owns the socket has to
// outlive the stream's use.
std::shared_ptr<ReadStream> AMService::inputStreamFromSocket() { return ReadStream::createWithSocket(_service); }
