// Bounded socket I/O for everything that waits on a device.
//
// A device can stay silent, trickle bytes or vanish in the middle of a message. Every
// platform call that waits on one therefore runs against one overall deadline, taken when
// the call starts and shared by all its reads and writes, so that a device sending a byte
// just before each per-read time-out cannot stretch the call: kDeviceCallDeadline is that
// span, and the only place it is set.
#pragma once

#include <chrono>
#include <cstddef>

namespace platform {

// Long enough for a device busy with a large reply (an application list, a file block over a
// slow USB hub), short enough that a silent device does not hold its caller noticeably.
constexpr std::chrono::milliseconds kDeviceCallDeadline{15000};

using Deadline = std::chrono::steady_clock::time_point;

Deadline deadlineAfter(std::chrono::milliseconds span = kDeviceCallDeadline);

enum class IoStatus {
    Ok,
    Closed,    // the peer ended the stream (or reset it) before the bytes were through
    TimedOut,  // the deadline passed first
    Failed,    // any other socket error, or a bad descriptor
};

// Sends every byte before the deadline. Never raises SIGPIPE.
IoStatus sendAll(int fd, const void* data, std::size_t size, Deadline deadline);
// Receives exactly `size` bytes before the deadline.
IoStatus recvAll(int fd, void* data, std::size_t size, Deadline deadline);
// Waits until the descriptor has data or an end of stream to read.
IoStatus waitReadable(int fd, Deadline deadline);

}  // namespace platform
