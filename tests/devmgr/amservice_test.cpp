// The service base: its framing against a peer on a socket pair (which can
// send what a device must not), and service start against the simulated device.
#include "devmgr/support/DevmgrSupport.h"

#include "Module/DeviceManager/AMService.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>

using namespace devmgrtest;

namespace {

// A client over one end of a socket pair; the test speaks the other end.
struct PairService : AMService {
    // The base takes over the socket and closes it on release, so the fixture closes only the peer
    // end.
    explicit PairService(int socket) : AMService(socket) {}
};

// Most tests play both sides on one thread: the reply is written first and waits in the socket
// buffer until the service reads it. That works only while the buffer can hold the bytes; a larger
// body needs a second thread, or the sender would block with nobody reading.
class ServiceFraming : public ::testing::Test {
protected:
    void SetUp() override {
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        service = std::make_unique<PairService>(fds[0]);
        peer = fds[1];
    }
    void TearDown() override {
        // A test that called peerClose() has left -1 here, and there is nothing more to close.
        if (peer >= 0) close(peer);
    }
    void peerSend(const std::string& bytes) {
        // MSG_NOSIGNAL turns a write to a closed end into an error return; SIGPIPE would otherwise
        // end the whole test run.
        ASSERT_EQ(send(peer, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    }
    void peerSendLength(uint32_t length) {
        // The size goes out in network byte order, so a length of 12 is sent as 00 00 00 0C.
        uint32_t be = htonl(length);
        peerSend(std::string(reinterpret_cast<const char*>(&be), 4));
    }
    void peerClose() {
        close(peer);
        // Without the reset, TearDown would close the same number again, which by then might
        // belong to another descriptor.
        peer = -1;
    }
    // Everything the client has sent so far (without waiting).
    std::string peerDrain() {
        // Reading ends at the first receive that finds nothing waiting, so call this only after
        // the send under test has returned.
        std::string out;
        char buf[4096];
        ssize_t n;
        while ((n = recv(peer, buf, sizeof buf, MSG_DONTWAIT)) > 0) out.append(buf, n);
        return out;
    }

    std::unique_ptr<PairService> service;
    int peer = -1;
};

TEST_F(ServiceFraming, RequestIsBigEndianLengthThenXml) {
    PlistRef request = PlistRef::dict();
    request.set("Command", PlistRef::string("Browse"));
    // An old text is planted to show that a successful send clears it.
    service->setLastError("earlier");
    ASSERT_TRUE(service->sendXMLRequest(request));
    EXPECT_FALSE(service->lasterror());

    std::string frame = peerDrain();
    ASSERT_GE(frame.size(), 4u);
    uint32_t be;
    // Copied out because the characters of a string need not be aligned for a uint32_t.
    memcpy(&be, frame.data(), 4);
    ASSERT_EQ(ntohl(be), frame.size() - 4);
    std::string xml = frame.substr(4);
    // rfind with position 0 can match only at the start, so this checks that the text begins with
    // the XML declaration.
    EXPECT_EQ(xml.rfind("<?xml", 0), 0u);
    PlistRef parsed = PlistRef::fromMemory(xml.data(), xml.size());
    EXPECT_EQ(PlistRef::stringOf(parsed["Command"]), "Browse");
}

TEST_F(ServiceFraming, ReplyIsReadWholeAndParsed) {
    PlistRef reply = PlistRef::dict();
    reply.set("Status", PlistRef::string("Complete"));
    std::string xml = reply.toXml();
    peerSendLength(xml.size());
    // Sent in two parts: the client waits for the rest.
    peerSend(xml.substr(0, 10));
    peerSend(xml.substr(10));
    service->setLastError("earlier");
    PlistRef got = service->readXMLReply();
    EXPECT_EQ(PlistRef::stringOf(got["Status"]), "Complete");
    EXPECT_FALSE(service->lasterror());
}

TEST_F(ServiceFraming, SizeSplitAcrossTwoWritesIsReadWhole) {
    std::string xml = PlistRef::string("whole").toXml();
    uint32_t be = htonl(static_cast<uint32_t>(xml.size()));
    const std::string size(reinterpret_cast<const char*>(&be), 4);
    // Two of the four size bytes arrive now and the other two about 100 ms later together with the
    // body. A reader that took the short first receive as the whole size would fail or lose the
    // framing.
    peerSend(size.substr(0, 2));
    // The rest comes a little later, so that the first receive finds two bytes only.
    std::thread rest([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        peerSend(size.substr(2) + xml);
    });
    PlistRef got = service->readXMLReply();
    // The thread uses size and xml by reference, so it must end before they go out of scope.
    rest.join();
    EXPECT_EQ(got.asString(), "whole");
    EXPECT_FALSE(service->lasterror());
}

// The size promises 100 bytes and only 10 come. As the peer stays open, no end of stream is seen
// and only the service's own time limit ends the read; a peer that closes gives the "truncated"
// text instead.
TEST_F(ServiceFraming, ReplyThatStopsArrivingFailsByTheDeadline) {
    peerSendLength(100);
    peerSend(std::string(10, 'x'));  // and then nothing, the connection still open
    EXPECT_FALSE(service->readXMLReply());
    EXPECT_EQ(service->lasterror(), "Can't receive reply text");
}

TEST_F(ServiceFraming, BinaryReplyIsAcceptedToo) {
    PlistRef reply = PlistRef::array();
    reply.append(PlistRef::string("DLMessageVersionExchange"));
    char* bin = nullptr;
    uint32_t len = 0;
    plist_to_bin(reply.get(), &bin, &len);
    peerSendLength(len);
    // Built with an explicit length, since binary data may hold zero bytes that would cut short a
    // string made from the pointer alone.
    peerSend(std::string(bin, len));
    // The buffer was allocated by libplist and is the caller's to free.
    free(bin);
    PlistRef got = service->readXMLReply();
    ASSERT_EQ(got.type(), PLIST_ARRAY);
    // The item is borrowed: the array still owns it, so got must live as long as the item is used.
    EXPECT_EQ(PlistRef::stringOf(plist_array_get_item(got.get(), 0)), "DLMessageVersionExchange");
}

TEST_F(ServiceFraming, TruncatedReplyCountsTheMissingBytes) {
    peerSendLength(1000);
    peerSend(std::string(400, 'x'));
    peerClose();
    EXPECT_FALSE(service->readXMLReply());
    // 1000 bytes were announced and 400 arrived before the close, which leaves 600.
    EXPECT_EQ(service->lasterror(), "Reply was truncated, expected 600 more bytes");
}

// A size of 0 gives an empty result and leaves the last error alone, so a text found after such a
// read may come from an earlier call.
TEST_F(ServiceFraming, ZeroLengthReplyKeepsTheLastError) {
    service->setLastError("earlier");
    peerSendLength(0);
    EXPECT_FALSE(service->readXMLReply());
    EXPECT_EQ(service->lasterror(), "earlier");
}

TEST_F(ServiceFraming, UnparsableReplyClearsTheLastError) {
    service->setLastError("earlier");
    // The size matches the 12 characters of the body. They are taken off the socket before parsing
    // fails, which is why the next size is found in the right place.
    peerSendLength(12);
    peerSend("not a plist!");
    EXPECT_FALSE(service->readXMLReply());
    // An empty result without an error text is how a body that arrived whole but could not be
    // parsed is told from a failed receive.
    EXPECT_FALSE(service->lasterror());
    // The stream is still framed: the next reply reads.
    std::string xml = PlistRef::string("next").toXml();
    peerSendLength(xml.size());
    peerSend(xml);
    EXPECT_EQ(service->readXMLReply().asString(), "next");
}

// Replies that would kill the host inside libplist: nesting that overflows
// its stack, a text holding a zero byte that its readers abort on. Each is
// no reply, and the stream stays framed.
TEST_F(ServiceFraming, RepliesLibplistCannotSurviveAreNoReplies) {
    // 200000 pairs of 7 and 8 characters make about 3 MB, well under the reply bound, so this body
    // is turned down for its nesting and not for its size.
    std::string deep = "<?xml version=\"1.0\"?><plist version=\"1.0\">";
    for (int i = 0; i < 200000; ++i) deep += "<array>";
    for (int i = 0; i < 200000; ++i) deep += "</array>";
    deep += "</plist>";
    // The zero byte is added as a counted string, because a literal converted to std::string would
    // end at it.
    const std::string zeroInText = std::string("<?xml version=\"1.0\"?><plist version=\"1.0\"><string>a") +
                                   std::string(1, '\0') + "b</string></plist>";
    for (const std::string& body : {deep, zeroInText}) {
        // The nested body is more than the socket buffer can be relied on to hold, so it is sent
        // while the service reads. The thread's name hides the member peer, but peerSend still
        // writes to the member's socket.
        std::thread peer([&] {
            peerSendLength(static_cast<uint32_t>(body.size()));
            peerSend(body);
        });
        service->setLastError("earlier");
        EXPECT_FALSE(service->readXMLReply());
        EXPECT_FALSE(service->lasterror());
        // Joined before the next round, so that two frames can never mix on the socket.
        peer.join();
    }
    std::string xml = PlistRef::string("next").toXml();
    peerSendLength(xml.size());
    peerSend(xml);
    EXPECT_EQ(service->readXMLReply().asString(), "next");
}

TEST_F(ServiceFraming, ReplyOverTheBoundIsRefusedBeforeItsBytesAreRead) {
    // One byte over the bound of 16777216, the smallest size that must be refused.
    peerSendLength(AMService::kMaxReplyLength + 1);
    peerSend("<?xml");
    EXPECT_FALSE(service->readXMLReply());
    EXPECT_EQ(service->lasterror(), "Reply size 16777217 is over the limit");
    // Nothing of the body was taken off the socket.
    char buf[8];
    // Read from the service's own end: the 5 bytes of "<?xml" are still there. After this refusal
    // the stream is no longer framed, since a further read would take body bytes for a size.
    EXPECT_EQ(recv(service->socket(), buf, sizeof buf, MSG_DONTWAIT), 5);
}

TEST_F(ServiceFraming, MissingSizeIsAFailure) {
    peerSend("\x00\x00");
    peerClose();
    EXPECT_FALSE(service->readXMLReply());
    EXPECT_EQ(service->lasterror(), "Can't receive reply size");
}

TEST_F(ServiceFraming, RequestsWithoutAPropertyListFormSendNothing) {
    PlistRef withUid = PlistRef::dict();
    withUid.set("ref", PlistRef(plist_new_uid(3)));
    PlistRef badText = PlistRef::array();
    // 0xC3 opens a two-byte UTF-8 sequence that is never completed; the 0xFF in the key below
    // cannot occur in UTF-8 at all.
    badText.append(PlistRef::string("caf\xC3"));
    PlistRef badKey = PlistRef::dict();
    badKey.set("\xFF", PlistRef::boolean(true));
    // A text with a zero byte inside, as a list read from elsewhere may hold.
    const std::string zeroXml = "<plist version=\"1.0\"><string>a" + std::string(1, '\0') + "b</string></plist>";
    plist_t zeroNode = nullptr;
    plist_from_xml(zeroXml.data(), static_cast<uint32_t>(zeroXml.size()), &zeroNode);
    PlistRef zeroText(zeroNode);
    // If parsing had failed, this case would merely repeat the null one.
    ASSERT_TRUE(zeroText);
    // The array holds bare nodes still owned by the references above, which must outlive the loop.
    const plist_t cases[] = {nullptr, withUid.get(), badText.get(), badKey.get(), zeroText.get()};
    for (plist_t request : cases) {
        // Cleared in each round, so that a text left by the previous case cannot pass for this
        // one.
        service->clearLastError();
        EXPECT_FALSE(service->sendXMLRequest(request));
        EXPECT_EQ(service->lasterror(), "Can't convert request to XML");
    }
    // Conversion comes before any sending, so not even a size has gone out that would leave the
    // peer waiting for a body.
    EXPECT_EQ(peerDrain(), "");
}

TEST_F(ServiceFraming, SendToAGonePeerFailsAtTheSize) {
    peerClose();
    // The write to a closed peer has to come back as a failure; a SIGPIPE would end the process
    // here.
    EXPECT_FALSE(service->sendXMLRequest(PlistRef::string("x")));
    EXPECT_EQ(service->lasterror(), "Can't send message size");
}

TEST_F(ServiceFraming, PeerGoneAfterTheSizeFailsAtTheText) {
    // Larger than the socket holds, so that the text is still being sent when the peer goes.
    PlistRef request = PlistRef::dict();
    // 8u << 20 is 8388608 bytes, and base64 makes the XML about a third larger still.
    request.set("Blob", PlistRef::data(std::vector<uint8_t>(8u << 20, 0x5A)));
    std::thread peerSide([&] {
        char size[4];
        // Taking exactly the four size bytes lets the first send succeed, so the close can only
        // hit the text that follows.
        ASSERT_EQ(recv(peer, size, sizeof size, MSG_WAITALL), 4);
        peerClose();
    });
    EXPECT_FALSE(service->sendXMLRequest(request));
    peerSide.join();
    EXPECT_EQ(service->lasterror(), "Can't send message text");
}

TEST_F(ServiceFraming, ReleasingTheClientClosesItsSocket) {
    service.reset();
    pollfd p{peer, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    char c;
    // A receive of 0 is the end of the stream, which appears once the other end is closed. The
    // poll above allows up to five seconds for it.
    EXPECT_EQ(recv(peer, &c, 1, MSG_DONTWAIT), 0);
}

TEST_F(ServiceFraming, InputStreamReadsTheSocketAndLeavesItOpen) {
    std::shared_ptr<ReadStream> stream = service->inputStreamFromSocket();
    ASSERT_TRUE(stream);
    EXPECT_EQ(stream->status(), StreamStatus::NotOpen);
    ASSERT_TRUE(stream->open());
    peerSend("abc");
    uint8_t buf[16];
    EXPECT_EQ(stream->read(buf, sizeof buf), 3);
    stream->close();
    stream.reset();
    // F_GETFD fails with -1 on a closed descriptor. The stream has been closed and destroyed by
    // now, so this shows that the socket still belongs to the service.
    EXPECT_NE(fcntl(service->socket(), F_GETFD), -1);
}

// An empty std::function stands for an operation that the delegate does not take.
struct ProgressDelegate {
    std::function<void(plist_t)> operationStarted;
    std::function<void(plist_t)> operationCompleted;
};
// Has a member of the same name as ProgressDelegate but is an unrelated type, so a call must be
// matched by the delegate's type as well as by the member.
struct OtherDelegate {
    std::function<void(plist_t)> operationStarted;
};

// Of the five calls only the second counts: the first has no delegate, the third meets an empty
// handler, the fourth names another type, and the last comes after the delegate was removed.
TEST_F(ServiceFraming, DelegateIsCalledOnlyForAnOperationItTakes) {
    int started = 0;
    ProgressDelegate delegate;
    delegate.operationStarted = [&](plist_t) { ++started; };
    PlistRef request = PlistRef::dict();

    service->performDelegateSelectorWithObject(&ProgressDelegate::operationStarted, request.get());  // none set
    service->setDelegate(&delegate);
    EXPECT_EQ(service->delegate(), &delegate);
    service->performDelegateSelectorWithObject(&ProgressDelegate::operationStarted, request.get());
    service->performDelegateSelectorWithObject(&ProgressDelegate::operationCompleted, request.get());  // not taken
    service->performDelegateSelectorWithObject(&OtherDelegate::operationStarted, request.get());       // other protocol
    EXPECT_EQ(started, 1);
    // The type is spelled out because it cannot be deduced from nullptr.
    service->setDelegate<ProgressDelegate>(nullptr);
    service->performDelegateSelectorWithObject(&ProgressDelegate::operationStarted, request.get());
    EXPECT_EQ(started, 1);
}

// Against the simulated device.
class ServiceStart : public WatcherTest {
protected:
    void SetUp() override {
        WatcherTest::SetUp();
        sim = devicesim::Device::create();
        device = attach(sim);
        ASSERT_TRUE(device);
        ASSERT_TRUE(device->deviceConnect());
        ASSERT_TRUE(device->startSession());
    }
    void TearDown() override {
        // The results are ignored, since a test may already have stopped the session and
        // disconnected, and these calls then have nothing left to end.
        device->stopSession();
        device->deviceDisconnect();
        WatcherTest::TearDown();
    }
    std::shared_ptr<devicesim::Device> sim;
    std::shared_ptr<AMDevice> device;
};

TEST_F(ServiceStart, StartedServiceOutlivesTheSessionAndSpeaksFrames) {
    struct Sub : AMService {
        using AMService::AMService;
    };
    // Called through Sub, the factory still builds a plain AMService, as the typeid check on the
    // object's dynamic type shows.
    std::shared_ptr<AMService> service = Sub::serviceWithNameOnDevice("com.apple.mobile.installation_proxy", *device);
    ASSERT_TRUE(service);
    EXPECT_TRUE(typeid(*service) == typeid(AMService));
    EXPECT_NE(service->socket(), 0);
    // Ended before any traffic, so the request and reply below must travel on the service's own
    // socket.
    ASSERT_TRUE(device->stopSession());
    ASSERT_TRUE(device->deviceDisconnect());

    PlistRef request = PlistRef::dict();
    request.set("Command", PlistRef::string("Browse"));
    ASSERT_TRUE(service->sendXMLRequest(request));
    PlistRef reply = service->readXMLReply();
    EXPECT_EQ(PlistRef::stringOf(reply["Status"]), "BrowsingApplications");
    ASSERT_TRUE(sim->waitForRequest("com.apple.mobile.installation_proxy", "Browse"));
}

TEST_F(ServiceStart, ServiceThatDoesNotStartGivesNoObject) {
    sim->refuseService("com.apple.mobile.installation_proxy", "ServiceProhibited");
    LogCapture log;
    EXPECT_FALSE(AMService::initWithNameOnDevice("com.apple.mobile.installation_proxy", *device));
    // Counted before the second start below, which could log a failure of its own.
    EXPECT_EQ(log.countPrefix("AMDeviceStartService failed: "), 1u);
    EXPECT_FALSE(AMService::serviceWithNameOnDevice("com.example.none", *device));
}

}  // namespace
