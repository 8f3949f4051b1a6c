/*
 * Transfers whole buffers over a socket by alternating poll with single non-blocking sends or
 * receives until no bytes are left. The deadline is a fixed moment, and the time left is worked
 * out again before every poll, so partial transfers and signals do not extend it. Poll results and
 * errno values are reduced to IoStatus on the way out.
 */
#include "Platform/DeviceIo.h"

#include <cerrno>
#include <climits>

#include <poll.h>
#include <sys/socket.h>

namespace platform {

namespace {

// Milliseconds left for poll, rounded up so that a wait never ends before the deadline.
int remainingMs(Deadline deadline) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // A negative time-out would make poll wait forever. Zero still lets it report a descriptor
    // that is ready now.
    if (left.count() <= 0) return 0;
    return left.count() > INT_MAX ? INT_MAX : static_cast<int>(left.count());
}

IoStatus waitFor(int fd, short events, Deadline deadline) {
    // poll skips negative descriptors, so without this check the call would wait out the whole
    // deadline.
    if (fd < 0) return IoStatus::Failed;
    for (;;) {
        pollfd p{fd, events, 0};
        int r = poll(&p, 1, remainingMs(deadline));
        if (r < 0) {
            // The next pass asks for the remaining time again, so repeated signals cannot lengthen
            // the wait.
            if (errno == EINTR) continue;
            return IoStatus::Failed;
        }
        if (r == 0) return IoStatus::TimedOut;
        if (p.revents & POLLNVAL) return IoStatus::Failed;
        // POLLHUP and POLLERR: let the read or write itself report what happened.
        return IoStatus::Ok;
    }
}

bool peerGone(int err) { return err == EPIPE || err == ECONNRESET || err == ENOTCONN; }

}  // namespace

Deadline deadlineAfter(std::chrono::milliseconds span) { return std::chrono::steady_clock::now() + span; }

IoStatus waitReadable(int fd, Deadline deadline) { return waitFor(fd, POLLIN, deadline); }

IoStatus sendAll(int fd, const void* data, std::size_t size, Deadline deadline) {
    const char* p = static_cast<const char*>(data);
    // A socket with room takes the bytes at once; the wait is only for one that is full.
    bool wait = false;
    while (size > 0) {
        if (wait) {
            IoStatus ready = waitFor(fd, POLLOUT, deadline);
            if (ready != IoStatus::Ok) return ready;
        }
        // MSG_DONTWAIT keeps a full socket from blocking past the deadline even when the
        // descriptor is in blocking mode. MSG_NOSIGNAL turns a vanished peer into EPIPE, which is
        // reported as Closed.
        ssize_t n = send(fd, p, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        // Only a full socket sends the next pass through poll; after a partial send or a signal
        // the rest is tried directly.
        wait = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
        if (n < 0) {
            if (errno == EINTR || wait) continue;
            return peerGone(errno) ? IoStatus::Closed : IoStatus::Failed;
        }
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return IoStatus::Ok;
}

IoStatus recvAll(int fd, void* data, std::size_t size, Deadline deadline) {
    char* p = static_cast<char*>(data);
    while (size > 0) {
        IoStatus ready = waitFor(fd, POLLIN, deadline);
        if (ready != IoStatus::Ok) return ready;
        ssize_t n = recv(fd, p, size, MSG_DONTWAIT);
        // size is above zero here, so zero bytes can only mean the end of the stream.
        if (n == 0) return IoStatus::Closed;
        if (n < 0) {
            // Readiness may be gone by the time recv runs, so this goes back to poll instead of
            // failing.
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            return peerGone(errno) ? IoStatus::Closed : IoStatus::Failed;
        }
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return IoStatus::Ok;
}

}  // namespace platform
