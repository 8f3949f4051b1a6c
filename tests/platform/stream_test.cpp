// Streams: a read stream over a socket, read directly or scheduled on a run
// loop, and the file and memory output streams.
#include "Platform/RunLoop.h"
#include "Platform/Stream.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Connects a read stream to one end of a local socket pair, while the test plays the sender on the
// other end.
class SocketStream : public ::testing::Test {
protected:
    void SetUp() override {
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        mine = fds[0];
        peer = fds[1];
        stream = ReadStream::createWithSocket(mine);
        ASSERT_TRUE(stream);
    }
    void TearDown() override {
        // The stream goes first, so it never holds a descriptor that has been closed. The test
        // closes the socket itself because the stream does not own it.
        stream.reset();
        close(mine);
        if (peer >= 0) close(peer);
    }
    void peerSends(const std::string& bytes) { ASSERT_EQ(send(peer, bytes.data(), bytes.size(), 0), (ssize_t)bytes.size()); }

    int mine = -1, peer = -1;
    std::shared_ptr<ReadStream> stream;
};

TEST_F(SocketStream, DirectReadsUntilTheEndAndLeavesTheSocketOpen) {
    // Ten bytes are sent against a buffer of eight, so the first read fills it and the second
    // returns the remaining two.
    uint8_t buf[8];
    EXPECT_EQ(stream->read(buf, sizeof buf), -1);  // not open
    EXPECT_EQ(stream->error(), "The stream is not open");
    ASSERT_TRUE(stream->open());
    EXPECT_FALSE(stream->open());
    peerSends("abcdefghij");
    EXPECT_EQ(stream->read(buf, sizeof buf), 8);
    EXPECT_TRUE(stream->hasBytesAvailable());
    EXPECT_EQ(stream->read(buf, sizeof buf), 2);
    close(peer);
    // Marks the peer as closed so that TearDown does not close the same number twice.
    peer = -1;
    EXPECT_EQ(stream->read(buf, sizeof buf), 0);
    EXPECT_EQ(stream->status(), StreamStatus::AtEnd);
    stream->close();
    EXPECT_EQ(stream->status(), StreamStatus::Closed);
    // F_GETFD fails with -1 on a closed descriptor, so any other answer shows that closing the
    // stream left the socket alone.
    EXPECT_NE(fcntl(mine, F_GETFD), -1);  // the socket is still open
}

struct Events {
    std::vector<StreamEventType> seen;
    std::vector<std::string> data;
    std::thread::id thread;
};

// Records each event and the thread it came on. It reads on a bytes event so that the data is
// consumed, and appends only when the read returned something.
void onEvent(ReadStream* stream, StreamEventType event, void* context) {
    auto* e = static_cast<Events*>(context);
    e->seen.push_back(event);
    e->thread = std::this_thread::get_id();
    if (event == kStreamEventHasBytesAvailable) {
        uint8_t buf[64];
        long n = stream->read(buf, sizeof buf);
        if (n > 0) e->data.emplace_back(reinterpret_cast<char*>(buf), n);
    }
}

// Runs this thread's loop for about the given time, so that stream events can be delivered
// meanwhile.
void runFor(std::chrono::milliseconds span) {
    auto loop = RunLoop::current();
    std::thread stopper([loop, span] {
        std::this_thread::sleep_for(span);
        // The stop travels as a task: if the sleep ends before the run begins, the task waits in
        // the queue, whereas a direct stop would be ignored and the run would not end.
        loop->perform([loop] { loop->stop(); });
    });
    loop->run();
    stopper.join();
}

TEST_F(SocketStream, ScheduledStreamRaisesEventsOnItsLoop) {
    Events events;
    ASSERT_TRUE(stream->setClient(kStreamEventHasBytesAvailable | kStreamEventEndEncountered, onEvent, &events));
    stream->scheduleWithRunLoop(RunLoop::current());
    ASSERT_TRUE(stream->open());
    peerSends("first");
    // Running the loop between the two sends lets the first text be read before the second
    // arrives; sent together, they could come back as one piece.
    runFor(300ms);
    peerSends("second");
    runFor(300ms);
    close(peer);
    peer = -1;
    runFor(300ms);
    EXPECT_EQ(events.data, (std::vector<std::string>{"first", "second"}));
    // Checked first because calling back() on an empty vector is undefined.
    ASSERT_FALSE(events.seen.empty());
    EXPECT_EQ(events.seen.back(), kStreamEventEndEncountered);
    EXPECT_EQ(events.thread, std::this_thread::get_id());
}

TEST_F(SocketStream, UnscheduledOrClosedStreamRaisesNothing) {
    Events events;
    stream->setClient(kStreamEventHasBytesAvailable, onEvent, &events);
    stream->scheduleWithRunLoop(RunLoop::current());
    stream->open();
    stream->unscheduleFromRunLoop(RunLoop::current());
    peerSends("ignored");
    runFor(200ms);
    // The unread bytes are still in the socket, so this second half shows that closing silences
    // the stream even with data waiting.
    stream->scheduleWithRunLoop(RunLoop::current());
    stream->close();
    runFor(200ms);
    EXPECT_TRUE(events.seen.empty());
}

// Reads the file unchanged in binary mode; a file that cannot be opened gives an empty string.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(OutputStreams, FileStreamTruncatesOrAppends) {
    // The process id keeps test processes that run at the same time from sharing a file.
    const std::string path = ::testing::TempDir() + "stream_" + std::to_string(getpid()) + ".bin";
    // The first pass truncates and leaves "abc"; the second appends to it, giving "abcabc". The
    // refused "x" must appear in neither.
    for (bool append : {false, true}) {
        auto out = OutputStream::toFileAtPath(path, append);
        EXPECT_EQ(out->write(reinterpret_cast<const uint8_t*>("x"), 1), -1);  // not open
        ASSERT_TRUE(out->open());
        EXPECT_EQ(out->write(reinterpret_cast<const uint8_t*>("abc"), 3), 3);
        out->close();
        EXPECT_EQ(out->status(), StreamStatus::Closed);
    }
    EXPECT_EQ(slurp(path), "abcabc");
    remove(path.c_str());

    // The parent folder does not exist, so the failure appears at open, not at creation, and the
    // error holds the system's text.
    auto bad = OutputStream::toFileAtPath(::testing::TempDir() + "no/such/folder/file", false);
    EXPECT_FALSE(bad->open());
    EXPECT_EQ(bad->status(), StreamStatus::Error);
    EXPECT_EQ(bad->error(), "No such file or directory");
}

TEST(OutputStreams, MemoryStreamKeepsEverything) {
    auto out = OutputStream::toMemory();
    ASSERT_TRUE(out->open());
    out->write(reinterpret_cast<const uint8_t*>("ab"), 2);
    // The length is passed explicitly because the text begins with a zero byte, which must be kept
    // like any other.
    out->write(reinterpret_cast<const uint8_t*>("\0c"), 2);
    EXPECT_EQ(out->data(), (std::vector<uint8_t>{'a', 'b', 0, 'c'}));
}

}  // namespace
