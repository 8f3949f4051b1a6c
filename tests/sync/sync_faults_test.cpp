// Every result code of the sync session and the Contacts exchange, reached through the
// simulated device's faults, refusals and the socket's failures; none may hang or crash.
#include "contacts/support/ContactTestUtil.h"
#include "contacts/support/LogCapture.h"
#include "sync/support/SyncTestSupport.h"

#include "Module/Trellis/SyncSocket.h"
#include "Module/Trellis/protocol/ContactProtocol.h"
#include "Module/Trellis/tool/DBSave.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

using namespace synctest;
using devicesim::SyncFault;
using ::testing::ElementsAre;

namespace {

enum class Action { Read, Clear, Write };

// Gives each test its own attached device with two contacts and a scratch directory. A test arms
// the device first, with inject or a setter, and then calls run, which opens a new connection,
// carries out one operation and returns its result code.
class SyncFaults : public ::testing::Test {
protected:
    void SetUp() override {
        Plist c = person("Ann", "Lee");
        addItem(c, "Phone Numbers", item("1", "home"));
        addItem(c, "Phone Numbers", item("2", "work"));
        dev.sim().setContacts(list({c, person("Bob", "Ray")}));
        // Ann, her two phones and Bob are four records, so batches of two make the host
        // acknowledge twice. The cases that strike at the second acknowledgement depend on this.
        dev.sim().setSyncBatchSize(2);
    }
    int run(Action what, bool* cancel = nullptr, std::chrono::milliseconds idle = kSyncIdleLimit,
            size_t photoBytesToSend = 0) {
        // The socket is declared before the protocol, so it is destroyed after it and the
        // descriptor outlives the session that uses it.
        CSyncSocket socket(dev.handle());
        // Without a connection there is no session to run, and the socket's own error becomes the
        // result.
        if (!socket.m_nSocket) return socket.GetSocketError();
        CContactProtocol protocol;
        protocol.Init(socket.m_nSocket);
        protocol.SetBackupDir(dir.path());
        protocol.SetCanclePtr(cancel);
        protocol.SetIdleLimit(idle);
        if (what == Action::Read) return protocol.Backup(nullptr);
        if (what == Action::Clear) return protocol.DeleteAll();
        // What remains is Write. Key and id of the new contact are both -1, and the photo below is
        // changed through the same key.
        MAP_CONTACT_USER_INFO contacts;
        contacts[-1] = modelContact(-1, "New", {{CONTACT_TYPE_PHONE, "9"}});
        if (photoBytesToSend) {
            std::string photo = photoBytes(photoBytesToSend, 5);
            // The contact carries the path of the photo and not its bytes, so the file must be
            // written before AddContact runs.
            WriteFileBytes(dir.File("big.png"), Bytes(photo.begin(), photo.end()));
            contacts[-1].base["image"] = dir.File("big.png");
        }
        return protocol.AddContact(contacts, false);
    }

    // The device answers the occurrence-th host message of that name with the fault.
    void inject(SyncFault::Kind kind, const char* afterMessage, size_t occurrence = 1) {
        SyncFault fault;
        fault.kind = kind;
        fault.afterMessage = afterMessage;
        fault.occurrence = occurrence;
        dev.sim().setSyncFault(fault);
    }

    SyncDevice dev;
    TempDir dir;
};

// One row of the table below. An empty afterMessage with occurrence 0 makes the fault strike as
// soon as the connection is open, before the host has sent anything; otherwise occurrences count
// from 1.
struct FaultCase {
    const char* name;
    Action action;
    SyncFault::Kind kind;
    const char* afterMessage;
    size_t occurrence;
    int code;
};

// Joins the fixture with the table, so every row runs on a fresh device and a fault armed for one
// row cannot reach the next.
class SyncFaultCodes : public SyncFaults, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(SyncFaultCodes, EndsTheRunWithItsCode) {
    const FaultCase& c = GetParam();
    inject(c.kind, c.afterMessage, c.occurrence);
    // The row's name is added to the failure text because the generated test name carries only its
    // index.
    EXPECT_EQ(run(c.action), c.code) << c.name;
}

// The code tells how far an answer got. A lost connection gives 3005, an unacceptable length 3006,
// a body that ends early 3007, and a body that is no property list or has no array at the top
// 3008. Well-formed messages that end the session give 3010 for a cancel and 3015 for a
// disconnect. The action makes no difference: a cut ends a read, a clear and a write alike.
INSTANTIATE_TEST_SUITE_P(
    Faults, SyncFaultCodes,
    ::testing::Values(
        FaultCase{"cut on connection", Action::Read, SyncFault::Cut, "", 0, 3005},
        FaultCase{"cut after the version reply", Action::Read, SyncFault::Cut, "DLMessageVersionExchange", 1, 3005},
        FaultCase{"cut after the first acknowledgement", Action::Read, SyncFault::Cut,
                  "SDMessageAcknowledgeChangesFromDevice", 1, 3005},
        FaultCase{"cut after the finish", Action::Read, SyncFault::Cut, "SDMessageFinishSessionOnDevice", 1, 3005},
        FaultCase{"cut after the clear", Action::Clear, SyncFault::Cut, "SDMessageClearAllRecordsOnDevice", 1, 3005},
        FaultCase{"cut after the second write message", Action::Write, SyncFault::Cut, "SDMessageProcessChanges", 2, 3005},
        FaultCase{"zero length", Action::Read, SyncFault::ZeroLength, "DLMessageVersionExchange", 1, 3006},
        FaultCase{"negative length", Action::Read, SyncFault::NegativeLength, "SDMessageGetAllRecordsFromDevice", 1, 3006},
        FaultCase{"oversized length", Action::Write, SyncFault::OversizedLength, "SDMessageProcessChanges", 1, 3006},
        FaultCase{"short body", Action::Read, SyncFault::ShortBody, "SDMessageAcknowledgeChangesFromDevice", 1, 3007},
        FaultCase{"no property list", Action::Read, SyncFault::NotPlist, "SDMessageSyncDataClassWithDevice", 1, 3008},
        FaultCase{"no array", Action::Clear, SyncFault::NotArray, "SDMessageClearAllRecordsOnDevice", 1, 3008},
        FaultCase{"disconnect while reading", Action::Read, SyncFault::Disconnect,
                  "SDMessageAcknowledgeChangesFromDevice", 2, 3015},
        FaultCase{"disconnect after the finish", Action::Write, SyncFault::Disconnect,
                  "SDMessageFinishSessionOnDevice", 1, 3015},
        FaultCase{"disconnect at once", Action::Clear, SyncFault::Disconnect, "", 0, 3015},
        FaultCase{"cancel while reading", Action::Read, SyncFault::CancelSession,
                  "SDMessageAcknowledgeChangesFromDevice", 1, 3010},
        FaultCase{"cancel instead of the finish", Action::Clear, SyncFault::CancelSession,
                  "SDMessageFinishSessionOnDevice", 1, 3010}));

TEST_F(SyncFaults, RefusedDataClassGives3009AndSaysWhy) {
    dev.sim().refuseSyncDataClass("com.apple.Contacts", "Contacts are kept in iCloud");
    LogCapture log;
    EXPECT_EQ(run(Action::Read), 3009);
    EXPECT_TRUE(log.Has(1, "ParseRecvData", "Module/Trellis/protocol/AppProtocol",
                        "不支持APP[com.apple.Contacts]协议(SDMessageRefuseToSyncDataClassWithComputer)!\n"));
    // Backup adds a line of its own after the one from the parser, so both layers report the
    // failure.
    EXPECT_TRUE(log.Has(1, "Backup", "Module/Trellis/protocol/ContactProtocol", "err:获取Contact数据失败!\n"));
}

TEST_F(SyncFaults, AnyOtherAnswerToTheClassRequestIsUnknown) {
    // The same cancel message gives 3010 later in a session. Here it answers the request for the
    // data class, where it counts as an unsupported class, and the log says UNKNOWN in place of
    // the refusal's message name.
    inject(SyncFault::CancelSession, "SDMessageSyncDataClassWithDevice");
    LogCapture log;
    EXPECT_EQ(run(Action::Clear), 3009);
    EXPECT_TRUE(log.Has(1, "不支持APP[com.apple.Contacts]协议(UNKNOWN)!\n"));
}

TEST_F(SyncFaults, DisconnectIsLoggedAndEndsWith3015) {
    inject(SyncFault::Disconnect, "SDMessageGetAllRecordsFromDevice");
    LogCapture log;
    EXPECT_EQ(run(Action::Read), 3015);
    EXPECT_TRUE(log.Has(1, "ParseRecvData", "Module/Trellis/protocol/AppProtocol", "ERR:收到消息DLMessageDisconnect!\n"));
}

TEST_F(SyncFaults, SilentDeviceIsLeftWhenTheHostCancels) {
    inject(SyncFault::Silent, "SDMessageGetAllRecordsFromDevice");
    bool cancel = false;
    // The helper first waits until the device has seen the request, then leaves 200 ms for the
    // session to settle into waiting for the answer. The cancel therefore has to break a wait that
    // is already under way.
    std::thread host([&] {
        dev.sim().waitForRequest("com.apple.mobilesync", "SDMessageGetAllRecordsFromDevice", std::chrono::seconds(10));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        // The session reads this plain bool through a pointer from another thread, so the store is
        // made atomic by the builtin.
        __atomic_store_n(&cancel, true, __ATOMIC_RELAXED);
    });
    LogCapture log;
    const auto start = std::chrono::steady_clock::now();
    // 3001 shows that the cancel ended the run; running into the idle limit would have given 3005.
    EXPECT_EQ(run(Action::Read, &cancel), 3001);
    host.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_TRUE(log.Has(1, "IsCancle", "Module/Trellis/protocol/AppProtocol", "ERR:协议被取消!!!"));
}

TEST_F(SyncFaults, SilentDeviceEndsAsABrokenConnectionAfterTheIdleLimit) {
    inject(SyncFault::Silent, "SDMessageAcknowledgeChangesFromDevice");
    // No cancel pointer is passed, so only the idle limit of 600 ms can end the wait, and silence
    // is reported with the same code as a cut connection.
    EXPECT_EQ(run(Action::Read, nullptr, std::chrono::milliseconds(600)), 3005);
}

TEST_F(SyncFaults, SlowButSteadyDeviceIsNeverCutOff) {
    // From the finish on, every byte comes 20 ms after the last: the last two answers take
    // about 4 s in all, far beyond the session's idle limit of 300 ms, yet no pause reaches it.
    dev.sim().setTrickleInterval(std::chrono::milliseconds(20));
    // The second acknowledgement is the last one of this read, so only its answer and the answer
    // to the finish arrive slowly. At 20 ms a byte, 4 s stand for about 200 bytes.
    inject(SyncFault::Slow, "SDMessageAcknowledgeChangesFromDevice", 2);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(run(Action::Read, nullptr, std::chrono::milliseconds(300)), 0);
    // Without this lower bound the test would also pass if the fault had never taken effect.
    EXPECT_GT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    MAP_CONTACT_USER_INFO saved;
    ASSERT_TRUE(CDBSave::LoadContactFromFile(dir.File("contact.db"), &saved));
    EXPECT_EQ(saved.size(), 2u);
}

TEST_F(SyncFaults, PresetCancelStillSendsTheVersionReplyAndReadsNothing) {
    bool cancel = true;
    LogCapture log;
    EXPECT_EQ(run(Action::Read, &cancel), 3001);
    EXPECT_TRUE(log.Has(1, "ERR:协议被取消!!!"));
    // The run can return before the device has read the reply, so the test waits for it here. Only
    // then does a count of 0 for the next message mean something.
    EXPECT_TRUE(dev.sim().waitForRequest("com.apple.mobilesync", "DLMessageVersionExchange", std::chrono::seconds(10)));
    EXPECT_EQ(dev.sim().countRequests("com.apple.mobilesync", "SDMessageSyncDataClassWithDevice"), 0u);
}

TEST_F(SyncFaults, DeviceVanishingInTheMiddleOfALargeSendDoesNotKillTheProcess) {
    // The connection is cut at the ping, so the large message meets a peer that is gone. Writing
    // to such a socket raises SIGPIPE, which by default ends the process; getting a code back
    // shows that the send turns it into an ordinary error.
    inject(SyncFault::Cut, "DLMessagePing");
    // The first write message carries 8 MB, far more than the socket buffers hold.
    EXPECT_EQ(run(Action::Write, nullptr, kSyncIdleLimit, 8 * 1024 * 1024), 3005);
}

// One frame on a socket, as the device side of a socket pair writes and reads it.
void writeFrame(int fd, const Plist& message) {
    const std::string body = message.toBinary();
    // The body's length goes first, as four bytes with the highest one in front: a body of 300
    // bytes starts with 0, 0, 1, 44.
    const uint32_t n = static_cast<uint32_t>(body.size());
    std::string frame = {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                         static_cast<char>(n)};
    frame += body;
    // A failed ASSERT leaves only this helper, and the calling thread goes on with its next step.
    ASSERT_EQ(write(fd, frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
}

void readFrame(int fd) {
    unsigned char header[4];
    // A stream may deliver a frame in pieces, so MSG_WAITALL makes recv wait for the full count.
    ASSERT_EQ(recv(fd, header, 4, MSG_WAITALL), 4);
    // Each byte is widened before the shift, since a plain unsigned char would become an int and a
    // value from 128 up would reach its sign bit when moved by 24.
    std::string body((size_t(header[0]) << 24) | (size_t(header[1]) << 16) | (size_t(header[2]) << 8) | header[3],
                     '\0');
    ASSERT_EQ(recv(fd, &body[0], body.size(), MSG_WAITALL), static_cast<ssize_t>(body.size()));
}

TEST(SyncSession, DeviceThatStopsReadingIsLeftWhenTheHostCancels) {
    int fds[2];
    // A plain socket pair stands in for the simulator, which lets the test decide exactly when the
    // other end stops reading.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    // The device accepts the data class and then takes nothing more of the write.
    std::thread device([&] {
        // Two frames are read and each gets one answer: ready, then accepted. The thread then
        // ends, but fds[1] stays open, so the host's send runs into full buffers and not into a
        // closed peer.
        readFrame(fds[1]);
        Plist ready = Plist::array();
        ready.append(Plist::string("DLMessageDeviceReady"));
        writeFrame(fds[1], ready);
        readFrame(fds[1]);
        Plist accepted = Plist::array();
        accepted.append(Plist::string("SDMessageSyncDataClassWithComputer"));
        accepted.append(Plist::string("com.apple.Contacts"));
        writeFrame(fds[1], accepted);
    });
    TempDir dir;
    // 8 MB cannot fit into the socket buffers, so the send must block once nobody reads.
    const std::string photo = photoBytes(8 * 1024 * 1024, 6);
    WriteFileBytes(dir.File("big.png"), Bytes(photo.begin(), photo.end()));
    MAP_CONTACT_USER_INFO contacts;
    contacts[-1] = modelContact(-1, "New");
    contacts[-1].base["image"] = dir.File("big.png");
    bool cancel = false;
    std::thread host([&] {
        // Half a second gives the session time to get stuck in the send before the flag is set.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        __atomic_store_n(&cancel, true, __ATOMIC_RELAXED);
    });
    const auto start = std::chrono::steady_clock::now();
    {
        // The inner block destroys the protocol before the time is checked and before its
        // descriptor is closed, so a slow teardown would count against the 5 s as well.
        CContactProtocol protocol;
        protocol.Init(fds[0]);
        protocol.SetCanclePtr(&cancel);
        EXPECT_EQ(protocol.AddContact(contacts, false), 3001);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    host.join();
    // The device thread uses fds[1], so it is joined before the descriptors are closed.
    device.join();
    close(fds[0]);
    close(fds[1]);
}

TEST_F(SyncFaults, ActionOutsideTheThreeGives3001AndSendsNothing) {
    // 0 and 4 lie just below and just above the three valid actions. Each gets its own connection.
    for (int action : {0, 4}) {
        CSyncSocket socket(dev.handle());
        ASSERT_NE(socket.m_nSocket, 0);
        CContactProtocol protocol;
        protocol.Init(socket.m_nSocket);
        LogCapture log;
        EXPECT_EQ(protocol.RunProtocol(static_cast<eContactProtocolAction>(action), nullptr), 3001);
        EXPECT_THAT(log.Messages(1), ElementsAre("正在执行协议...\n", "ERR:参数错误!\n"));
    }
    // A preset cancel also gives 3001 but still sends the version reply. A wrong action is caught
    // earlier, and not even that message goes out on either connection.
    EXPECT_TRUE(dev.hostMessages().empty());
}

TEST_F(SyncFaults, SocketCodes) {
    {
        LogCapture log;
        CSyncSocket none(nullptr);
        EXPECT_EQ(none.m_nSocket, 0);
        EXPECT_EQ(none.GetSocketError(), 3003);
        EXPECT_TRUE(log.Has(2, "InitProtocolSocket", "Module/Trellis/SyncSocket", "[CSyncSocket] m_AmDevice is null"));
    }
    {
        CSyncSocket open(dev.handle());
        EXPECT_NE(open.m_nSocket, 0);
        // An open socket reports 3003 too, so the error code means something only when m_nSocket
        // is 0.
        EXPECT_EQ(open.GetSocketError(), 3003);
    }
    {
        dev.sim().refuseService("com.apple.mobilesync", "ServiceProhibited");
        LogCapture log;
        CSyncSocket refused(dev.handle());
        EXPECT_EQ(refused.m_nSocket, 0);
        EXPECT_EQ(refused.GetSocketError(), -35);
        EXPECT_EQ(log.Messages(2).size(), 1u);
        EXPECT_THAT(log.Messages(2)[0], ::testing::StartsWith("[CSyncSocket] AMDeviceSecureStartService fail! code=0x"));
        // The service is allowed again so that the next block can fail only at the start of the
        // session.
        dev.sim().allowService("com.apple.mobilesync");
    }
    {
        dev.sim().failRequest("StartSession", "InvalidHostID");
        // The blocks above may have started sessions of their own, so only the difference is
        // compared.
        const size_t before = dev.sim().countRequests("lockdown", "StartSession");
        LogCapture log;
        CSyncSocket noSession(dev.handle());
        EXPECT_EQ(noSession.m_nSocket, 0);
        EXPECT_EQ(noSession.GetSocketError(), 3018);
        EXPECT_EQ(dev.sim().countRequests("lockdown", "StartSession") - before, 4u);  // the first try and three rounds
        EXPECT_TRUE(log.Has(2, "[CSyncSocket] AMDeviceStartSession fail! code=0xe800001c"));
        dev.sim().allowRequest("StartSession");
    }
}

TEST_F(SyncFaults, RemovedDeviceCannotConnect) {
    AMDevice& object = dev.object();
    am_device ref = object._device;
    object.forgetDevice();
    LogCapture log;
    CSyncSocket gone(dev.handle());
    // The saved reference is put back right after the attempt, so the object holds it again before
    // the checks and the teardown of the fixture.
    object._device = ref;
    EXPECT_EQ(gone.m_nSocket, 0);
    // A null device gives 3003 as well; only the log text tells the two failures apart.
    EXPECT_EQ(gone.GetSocketError(), 3003);
    ASSERT_EQ(log.Messages(2).size(), 1u);
    EXPECT_THAT(log.Messages(2)[0], ::testing::StartsWith("[CSyncSocket] AMDeviceConnect fail! code=0x"));
}

}  // namespace
