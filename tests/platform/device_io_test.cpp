/*
 * Drives recvAll, sendAll and waitReadable over a local socket pair, with the test playing the
 * device at one end. It writes in pieces, trickles, stays silent or closes that end, then checks
 * which IoStatus the call on the host end returns within its deadline. Helper threads borrow the
 * pair's descriptors, so they are joined before the pair closes them.
 */
#include "Platform/DeviceIo.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <chrono>
#include <thread>

namespace {

using namespace std::chrono_literals;
using platform::IoStatus;

struct Pair {
    int host = -1, device = -1;
    Pair() {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0) {
            host = fds[0];
            device = fds[1];
        }
    }
    ~Pair() {
        closeDevice();
        if (host >= 0) close(host);
    }
    // Resetting the field to -1 lets the destructor call this again without closing a number the
    // system may have handed out anew.
    void closeDevice() {
        if (device >= 0) close(device);
        device = -1;
    }
};

TEST(DeviceIo, ReceivesExactlyWhatWasAskedAcrossSeveralWrites) {
    Pair p;
    std::thread writer([&] {
        for (const char* part : {"abc", "defg", "hij"}) {
            ASSERT_EQ(write(p.device, part, strlen(part)), static_cast<ssize_t>(strlen(part)));
            std::this_thread::sleep_for(5ms);
        }
    });
    char buf[10];
    EXPECT_EQ(platform::recvAll(p.host, buf, sizeof buf, platform::deadlineAfter()), IoStatus::Ok);
    writer.join();
    EXPECT_EQ(std::string(buf, sizeof buf), "abcdefghij");
}

TEST(DeviceIo, ASilentDeviceEndsTheWaitAtTheDeadline) {
    Pair p;
    char buf[4];
    EXPECT_EQ(platform::recvAll(p.host, buf, sizeof buf, platform::deadlineAfter(50ms)), IoStatus::TimedOut);
    EXPECT_EQ(platform::waitReadable(p.host, platform::deadlineAfter(20ms)), IoStatus::TimedOut);
}

TEST(DeviceIo, ATricklingDeviceCannotStretchTheDeadline) {
    // One byte every 20 ms: each read alone would be quick, the whole is not.
    Pair p;
    std::atomic<bool> stop{false};
    std::thread trickle([&] {
        while (!stop && write(p.device, "x", 1) == 1) std::this_thread::sleep_for(20ms);
    });
    char buf[1000];
    // At one byte per 20 ms only about ten of the 1000 bytes arrive in 200 ms. A deadline
    // restarted on each read would keep this call going far longer.
    EXPECT_EQ(platform::recvAll(p.host, buf, sizeof buf, platform::deadlineAfter(200ms)), IoStatus::TimedOut);
    stop = true;
    trickle.join();
}

TEST(DeviceIo, AVanishedDeviceIsAClosedStreamNotASignal) {
    Pair p;
    ASSERT_EQ(write(p.device, "ab", 2), 2);
    p.closeDevice();
    char buf[4];
    EXPECT_EQ(platform::recvAll(p.host, buf, sizeof buf, platform::deadlineAfter()), IoStatus::Closed);
    // The process survives writing to it (no SIGPIPE).
    std::string big(1 << 20, 'z');
    EXPECT_EQ(platform::sendAll(p.host, big.data(), big.size(), platform::deadlineAfter()), IoStatus::Closed);
    // End of stream counts as readable, so the wait gives Ok and leaves the close for a read to
    // report.
    EXPECT_EQ(platform::waitReadable(p.host, platform::deadlineAfter()), IoStatus::Ok);
}

TEST(DeviceIo, ADeviceThatStopsReadingTimesTheSendOut) {
    Pair p;
    std::string big(8 << 20, 'z');
    // Nothing drains the device end, so the 8 MiB fill the socket buffers and the send stalls
    // until the 100 ms are over.
    EXPECT_EQ(platform::sendAll(p.host, big.data(), big.size(), platform::deadlineAfter(100ms)), IoStatus::TimedOut);
}

TEST(DeviceIo, BadDescriptorsFail) {
    char c = 0;
    EXPECT_EQ(platform::recvAll(-1, &c, 1, platform::deadlineAfter()), IoStatus::Failed);
    EXPECT_EQ(platform::sendAll(-1, &c, 1, platform::deadlineAfter()), IoStatus::Failed);
    EXPECT_EQ(platform::waitReadable(-1, platform::deadlineAfter()), IoStatus::Failed);
}

}  // namespace
