// The service base's framing on what a device sends: the input is the byte
// stream of a service connection (frames of a 4-byte big-endian length and
// an XML or binary property list), read reply after reply until it ends.
// Every reply that parses must lie within the nesting and node limits that
// are checked before libplist parses it.
#include <cstddef>
#include <cstdint>
#include <thread>

#include <sys/socket.h>
#include <unistd.h>

#include "Module/DeviceManager/AMService.h"
#include "Platform/PlistLimits.h"
#include "support/FuzzSupport.h"

namespace {

// A service client over one end of a socket pair, as after a service start.
struct StreamService : AMService {
    explicit StreamService(int socket) : AMService(socket) {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) fuzz::Fail("no socket pair");
    // The device writes everything and ends its side; once the client stops
    // reading and closes its end, a write still pending fails at once.
    std::thread device([&] {
        for (size_t sent = 0; sent < size;) {
            ssize_t n = send(fds[1], data + sent, size - sent, MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<size_t>(n);
        }
        shutdown(fds[1], SHUT_WR);
    });
    {
        StreamService service(fds[0]);
        // Every reply takes at least its four length bytes off the stream.
        for (size_t replies = 0; replies <= size / 4; ++replies) {
            PlistRef reply = service.readXMLReply();
            // Null with a failure text: the stream ended or broke. Null
            // without one: an empty or unparsable frame, and the next follows.
            if (!reply && service.lasterror()) break;
            if (reply && !fuzz::WithinPlistLimits(reply.get(), platform::kPlistMaxDepth, platform::kPlistMaxObjects))
                fuzz::Fail("a reply deeper or larger than the limits was parsed");
        }
    }
    device.join();
    close(fds[1]);
    return 0;
}
