// The platform's AFC client: every function against the simulated device's AFC service, and
// against a scripted device on a socket pair for what a real one should never send.
#include "platform/support/DeviceWatch.h"

#include "Platform/MobileDeviceAfc.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using platformtest::AttachedDevice;

namespace {

using namespace std::chrono_literals;

// Reads a file directly from the host's disk, so that a check does not depend on the client under
// test. A file that cannot be opened reads as an empty string.
std::string hostFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Takes over the reader and closes it, so the caller must not use it again but may reuse the
// variable. Reading ends at the first failure or null pointer, and a repeated key keeps its last
// value. The map holds copies, which outlast the reader.
std::map<std::string, std::string> readPairs(AFCKeyValueRef reader) {
    std::map<std::string, std::string> out;
    const char* k = nullptr;
    const char* v = nullptr;
    while (AFCKeyValueRead(reader, &k, &v) == kAFCSuccess && k && v) out[k] = v;
    AFCKeyValueClose(reader);
    return out;
}

// Gives each test a device of its own and an open AFC connection to it. The lockdown session
// serves just to start the service.
class AfcClient : public ::testing::Test {
protected:
    // Googletest runs this before it builds the first fixture object, and so before the dev member
    // exists.
    static void SetUpTestSuite() { platformtest::DeviceWatch::shared(); }
    void SetUp() override {
        ASSERT_NE(dev.ref(), nullptr);
        ASSERT_EQ(AMDeviceConnect(dev.ref()), kAMDSuccess);
        ASSERT_EQ(AMDeviceStartSession(dev.ref()), kAMDSuccess);
        int32_t fd = 0;
        ASSERT_EQ(AMDeviceStartService(dev.ref(), "com.apple.afc", &fd, nullptr), kAMDSuccess);
        // The service runs on a socket of its own, so the session and the lockdown connection can
        // end before AFC is used.
        AMDeviceStopSession(dev.ref());
        AMDeviceDisconnect(dev.ref());
        // From here the connection owns the socket and closes it in AFCConnectionClose. A timeout
        // of 0 selects the default, which reads back as 15 in the arguments test below.
        ASSERT_EQ(AFCConnectionOpen(fd, 0, &afc), kAFCSuccess);
        media = dev.sim().afcFolder("com.apple.afc");
    }
    void TearDown() override {
        // TearDown also runs when an assertion stopped SetUp early, and then there may be no
        // connection to close.
        if (afc) AFCConnectionClose(afc);
    }
    // An empty result can mean a refused open, which the status tells apart; a folder that opens
    // lists at least "." and "..". Names come in the device's order, so callers sort them where
    // that matters.
    std::vector<std::string> list(const char* path, int* status = nullptr) {
        AFCDirectoryRef dir = nullptr;
        int s = AFCDirectoryOpen(afc, path, &dir);
        if (status) *status = s;
        std::vector<std::string> names;
        if (s != kAFCSuccess) return names;
        const char* name = nullptr;
        while (AFCDirectoryRead(afc, dir, &name) == kAFCSuccess && name) names.push_back(name);
        AFCDirectoryClose(afc, dir);
        return names;
    }
    std::string readAll(const char* path) {
        AFCFileRef f = 0;
        // The marker keeps a file that did not open from being taken for an empty one.
        if (AFCFileRefOpen(afc, path, 1, &f) != kAFCSuccess) return "<not opened>";
        std::string out;
        char buf[7];  // small on purpose: many reads
        for (;;) {
            // The count goes in as the room in the buffer and comes back as the bytes read, so it
            // is set again for each read. Left alone, a short read of 3 bytes would limit the next
            // one to 3.
            uint32_t n = sizeof buf;
            if (AFCFileRefRead(afc, f, buf, &n) != kAFCSuccess || n == 0) break;
            out.append(buf, n);
        }
        AFCFileRefClose(afc, f);
        return out;
    }
    // Gives the status of the open if that fails, otherwise the status of the write. Mode 2
    // replaces the contents, while mode 3 overwrites from the start and keeps the rest.
    int writeAll(const char* path, uint64_t mode, const std::string& bytes) {
        AFCFileRef f = 0;
        int s = AFCFileRefOpen(afc, path, mode, &f);
        if (s != kAFCSuccess) return s;
        s = AFCFileRefWrite(afc, f, bytes.data(), static_cast<uint32_t>(bytes.size()));
        AFCFileRefClose(afc, f);
        return s;
    }

    AttachedDevice dev;
    AFCConnectionRef afc = nullptr;
    std::string media;
};

TEST_F(AfcClient, PathOperationsListingsAndInformationEndToEnd) {
    ASSERT_EQ(AFCDirectoryCreate(afc, "/Books/A"), kAFCSuccess);
    ASSERT_EQ(writeAll("/Books/b.txt", 2, "bee"), kAFCSuccess);
    std::vector<std::string> names = list("/Books");
    // The device's order is not relied on. In byte order "." and ".." come before "A", and
    // capitals before small letters.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{".", "..", "A", "b.txt"}));

    AFCKeyValueRef kv = nullptr;
    ASSERT_EQ(AFCFileInfoOpen(afc, "/Books/b.txt", &kv), kAFCSuccess);
    auto info = readPairs(kv);
    EXPECT_EQ(info["st_size"], "3");
    EXPECT_EQ(info["st_ifmt"], "S_IFREG");
    ASSERT_EQ(AFCDeviceInfoOpen(afc, &kv), kAFCSuccess);
    EXPECT_EQ(readPairs(kv)["Model"], "iPhone14,5");

    ASSERT_EQ(AFCRenamePath(afc, "/Books/b.txt", "/Books/A/c.txt"), kAFCSuccess);
    // A symbolic target is stored as given and resolved from the link's own folder, so "A/c.txt"
    // in /Books leads to /Books/A/c.txt. The hard link below names its target from the AFC root
    // instead.
    ASSERT_EQ(AFCLinkPath(afc, kAFCLinkSymbolic, "A/c.txt", "/Books/sym"), kAFCSuccess);
    ASSERT_EQ(AFCLinkPath(afc, kAFCLinkHard, "/Books/A/c.txt", "/Books/hard"), kAFCSuccess);
    // Information describes the link itself, while opening the same path for reading follows it to
    // the file.
    ASSERT_EQ(AFCFileInfoOpen(afc, "/Books/sym", &kv), kAFCSuccess);
    info = readPairs(kv);
    EXPECT_EQ(info["st_ifmt"], "S_IFLNK");
    EXPECT_EQ(info["LinkTarget"], "A/c.txt");
    EXPECT_EQ(readAll("/Books/hard"), "bee");
    EXPECT_EQ(readAll("/Books/sym"), "bee");

    // The time is in nanoseconds: 1234567890123456789 splits into 1234567890 seconds and 123456789
    // nanoseconds, the two values checked on the host's file below. The operation does nothing
    // until it is processed, and the test releases it afterwards.
    AFCOperationRef op = AFCOperationCreateSetModTime(nullptr, "/Books/A/c.txt", 1234567890123456789ull, this);
    ASSERT_NE(op, nullptr);
    EXPECT_EQ(AFCOperationGetResultStatus(op), kAFCInvalidArgument);  // not processed yet
    ASSERT_EQ(AFCConnectionProcessOperation(afc, op, AFCConnectionGetIOTimeout(afc)), kAFCSuccess);
    EXPECT_EQ(AFCOperationGetResultStatus(op), kAFCSuccess);
    AFCOperationRelease(op);
    struct stat st;
    ASSERT_EQ(stat((media + "/Books/A/c.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1234567890);
    EXPECT_EQ(st.st_mtim.tv_nsec, 123456789);

    // A device's refusal is the operation's result; the exchange itself went well.
    op = AFCOperationCreateSetModTime(nullptr, "/nowhere", 1, nullptr);
    EXPECT_EQ(AFCConnectionProcessOperation(afc, op, 0), kAFCSuccess);
    EXPECT_EQ(AFCOperationGetResultStatus(op), kAFCObjectNotFound);
    AFCOperationRelease(op);

    EXPECT_EQ(AFCRemovePath(afc, "/Books/A"), 1);  // not empty: the device's own code
    // The order matters: the file goes before its folder, which is refused while not empty. The
    // symbolic link is removed after its target has gone, so the removal must act on the link and
    // not follow it.
    for (const char* p : {"/Books/A/c.txt", "/Books/A", "/Books/sym", "/Books/hard"})
        EXPECT_EQ(AFCRemovePath(afc, p), kAFCSuccess) << p;
    EXPECT_EQ(list("/Books"), (std::vector<std::string>{".", ".."}));
}

TEST_F(AfcClient, DeviceStatusesArePassedThroughAndDescribed) {
    ASSERT_EQ(writeAll("/file", 2, "x"), kAFCSuccess);
    EXPECT_FALSE(AFCConnectionCopyLastErrorInfo(afc));  // the last call succeeded
    struct Case {
        const char* label;
        // Kept as a function so that the call runs inside the loop, right before its error
        // information is read. That information belongs to the latest call, so no other AFC call
        // may come between.
        std::function<int()> run;
        int status;
        const char* description;
    };
    AFCKeyValueRef kv = nullptr;
    AFCFileRef f = 0;
    int s = 0;
    const Case cases[] = {
        {"info of a missing path", [&] { return AFCFileInfoOpen(afc, "/missing", &kv); }, 8, "Object not found"},
        {"listing of a file", [&] { list("/file", &s); return s; }, kAFCNotADirectory, "Read error"},
        {"folder over a file", [&] { return AFCDirectoryCreate(afc, "/file/sub"); }, 16, "Object exists"},
        {"read of a missing file", [&] { return AFCFileRefOpen(afc, "/missing", 1, &f); }, 8, "Object not found"},
        {"close of a handle never opened", [&] { return AFCFileRefClose(afc, 4242); }, 7, "Invalid argument"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.run(), c.status) << c.label;
        PlistRef e = AFCConnectionCopyLastErrorInfo(afc);
        EXPECT_EQ(PlistRef::stringOf(e["NSLocalizedDescription"]).value_or(""), c.description) << c.label;
        EXPECT_EQ(PlistRef::int64Of(e["AFCErrorCode"]).value_or(-1), c.status) << c.label;
    }
    // The refused opens stored neither a reader nor a handle, so there is nothing to close.
    EXPECT_EQ(kv, nullptr);
    EXPECT_EQ(f, 0u);
    // Still usable after the device's refusals.
    EXPECT_EQ(readAll("/file"), "x");
}

TEST_F(AfcClient, OpenModesReadWriteAndBothSeekTellAndSetSize) {
    ASSERT_EQ(writeAll("/f", 2, "0123456789"), kAFCSuccess);
    EXPECT_EQ(writeAll("/f", 2, "ab"), kAFCSuccess);  // write empties the file first
    EXPECT_EQ(hostFile(media + "/f"), "ab");
    ASSERT_EQ(writeAll("/f", 2, "0123456789"), kAFCSuccess);
    EXPECT_EQ(writeAll("/f", 3, "ab"), kAFCSuccess);  // read and write keeps it
    EXPECT_EQ(hostFile(media + "/f"), "ab23456789");
    EXPECT_EQ(writeAll("/new", 3, "n"), kAFCSuccess);  // both create a missing file
    EXPECT_EQ(hostFile(media + "/new"), "n");

    AFCFileRef f = 0;
    for (uint64_t bad : {0u, 4u, 6u}) EXPECT_EQ(AFCFileRefOpen(afc, "/f", bad, &f), kAFCInvalidArgument) << bad;
    ASSERT_EQ(AFCFileRefOpen(afc, "/f", 3, &f), kAFCSuccess);
    EXPECT_NE(f, 0u);
    // Whence 2 counts from the end: the file has 10 bytes, so -4 lands on position 6 and the next
    // read gives "6789".
    ASSERT_EQ(AFCFileRefSeek(afc, f, -4, 2), kAFCSuccess);
    uint64_t pos = 0;
    ASSERT_EQ(AFCFileRefTell(afc, f, &pos), kAFCSuccess);
    EXPECT_EQ(pos, 6u);
    char buf[32];
    uint32_t n = sizeof buf;
    ASSERT_EQ(AFCFileRefRead(afc, f, buf, &n), kAFCSuccess);
    EXPECT_EQ(std::string(buf, n), "6789");
    n = sizeof buf;
    ASSERT_EQ(AFCFileRefRead(afc, f, buf, &n), kAFCSuccess);
    EXPECT_EQ(n, 0u);  // the end of the file
    // Cutting "ab23456789" to 3 bytes leaves "ab2". The seek to 1 from the start then leaves "b2"
    // to read.
    ASSERT_EQ(AFCFileRefSetFileSize(afc, f, 3), kAFCSuccess);
    ASSERT_EQ(AFCFileRefSeek(afc, f, 1, 0), kAFCSuccess);
    n = sizeof buf;
    ASSERT_EQ(AFCFileRefRead(afc, f, buf, &n), kAFCSuccess);
    EXPECT_EQ(std::string(buf, n), "b2");
    ASSERT_EQ(AFCFileRefClose(afc, f), kAFCSuccess);
    EXPECT_EQ(AFCFileRefClose(afc, f), 7);  // the device no longer knows the handle
}

TEST_F(AfcClient, ACutDeviceBreaksTheConnectionForGood) {
    ASSERT_EQ(writeAll("/f", 2, "data"), kAFCSuccess);
    dev.sim().cutConnections();
    AFCKeyValueRef kv = nullptr;
    EXPECT_EQ(AFCFileInfoOpen(afc, "/f", &kv), kAFCConnectionError);
    // The first failure marks the connection as broken, and later calls give the same status. The
    // error information still works, as it is made on the host.
    EXPECT_EQ(AFCDirectoryCreate(afc, "/d"), kAFCConnectionError);
    EXPECT_EQ(PlistRef::int64Of(AFCConnectionCopyLastErrorInfo(afc)["AFCErrorCode"]).value_or(0), kAFCConnectionError);
}

TEST(AfcClientArguments, NullsAreRefusedWithoutSending) {
    // The test holds the other end itself and never answers, so it can see whether a refused call
    // sent something.
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    AFCConnectionRef c = nullptr;
    EXPECT_EQ(AFCConnectionOpen(-1, 0, &c), kAFCInvalidArgument);
    EXPECT_EQ(AFCConnectionOpen(fds[0], 0, nullptr), kAFCInvalidArgument);
    ASSERT_EQ(AFCConnectionOpen(fds[0], 0, &c), kAFCSuccess);
    EXPECT_EQ(AFCConnectionGetIOTimeout(c), 15u);  // the platform's device deadline
    AFCKeyValueRef kv = nullptr;
    AFCDirectoryRef dir = nullptr;
    AFCFileRef f = 0;
    // A nonzero count makes the null buffer the reason for the refusal below.
    uint32_t n = 4;
    EXPECT_EQ(AFCFileInfoOpen(c, nullptr, &kv), kAFCInvalidArgument);
    EXPECT_EQ(AFCDirectoryOpen(c, nullptr, &dir), kAFCInvalidArgument);
    EXPECT_EQ(AFCRenamePath(c, "/a", nullptr), kAFCInvalidArgument);
    EXPECT_EQ(AFCLinkPath(c, 2, nullptr, "/a"), kAFCInvalidArgument);
    EXPECT_EQ(AFCFileRefOpen(c, "/a", 1, nullptr), kAFCInvalidArgument);
    EXPECT_EQ(AFCFileRefRead(c, 1, nullptr, &n), kAFCInvalidArgument);
    EXPECT_EQ(AFCFileRefTell(c, 1, nullptr), kAFCInvalidArgument);
    EXPECT_EQ(AFCDirectoryCreate(nullptr, "/a"), kAFCInvalidArgument);
    EXPECT_EQ(AFCOperationCreateSetModTime(nullptr, nullptr, 0, nullptr), nullptr);
    EXPECT_EQ(AFCFileRefOpen(c, nullptr, 1, &f), kAFCInvalidArgument);
    // Nothing reached the device.
    char byte;
    // Without waiting, -1 means that no byte is there and the other end is still open. A sent byte
    // would give 1 and a closed socket 0.
    EXPECT_EQ(recv(fds[1], &byte, 1, MSG_DONTWAIT), -1);
    EXPECT_EQ(AFCConnectionClose(c), kAFCSuccess);
    EXPECT_EQ(recv(fds[1], &byte, 1, 0), 0);  // the connection closed the socket
    close(fds[1]);
}

// A device of the test's own on a socket pair: it reads each request and answers with
// whatever the case scripts.
class ScriptedDevice {
public:
    using Script = std::function<void(int fd, uint64_t packetNum, uint64_t op)>;
    explicit ScriptedDevice(Script script) {
        int fds[2];
        socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
        host_ = fds[0];
        device_ = fds[1];
        // Started last, because the thread uses device_ at once. It serves requests until the
        // socket ends.
        thread_ = std::thread([this, script] {
            for (;;) {
                uint64_t h[5];
                if (!readExact(h, 40)) return;
                // The second word of the 40-byte header is the length of the whole packet, so a
                // request of 56 leaves 16 to read. These bytes are taken before the script
                // answers, or they would be read as the next header.
                std::string rest(h[1] - 40, '\0');
                if (!rest.empty() && !readExact(&rest[0], rest.size())) return;
                script(device_, h[3], h[4]);
            }
        });
    }
    ~ScriptedDevice() {
        // Shutting down wakes a thread blocked in recv and ends its loop. The descriptor is closed
        // after the join, so its number cannot be reused while the thread still reads from it. The
        // host end is left to the AFC connection opened on it.
        shutdown(device_, SHUT_RDWR);
        thread_.join();
        close(device_);
    }
    int hostSocket() const { return host_; }

    // Lengths are written as given and not checked, so that a script can announce something other
    // than what it sends.
    static std::string header(uint64_t entire, uint64_t thisLen, uint64_t num, uint64_t op) {
        uint64_t h[5];
        memcpy(&h[0], "CFA6LPAA", 8);
        h[1] = entire;
        h[2] = thisLen;
        h[3] = num;
        h[4] = op;
        return std::string(reinterpret_cast<char*>(h), 40);
    }
    // The host may have closed its end by now. MSG_NOSIGNAL turns that into a failed send instead
    // of a SIGPIPE that would end the test program.
    static void send(int fd, const std::string& bytes) { ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL); }

private:
    // A stream socket may deliver fewer bytes than asked for, so this loops until n have arrived.
    // It gives false on an error or when the stream ends first.
    bool readExact(void* p, size_t n) {
        char* c = static_cast<char*>(p);
        while (n) {
            ssize_t r = recv(device_, c, n, 0);
            if (r <= 0) return false;
            c += r;
            n -= static_cast<size_t>(r);
        }
        return true;
    }
    int host_ = -1;
    int device_ = -1;
    std::thread thread_;
};

// The labels contain spaces, which test names may not, so the generated names use the case's index
// instead.
struct HostileCase {
    const char* label;
    ScriptedDevice::Script script;
    int status;
};

class AfcHostileDevice : public ::testing::TestWithParam<HostileCase> {};

TEST_P(AfcHostileDevice, ReadFailsBoundedAndTheConnectionStaysBroken) {
    ScriptedDevice device(GetParam().script);
    AFCConnectionRef c = nullptr;
    ASSERT_EQ(AFCConnectionOpen(device.hostSocket(), 1, &c), kAFCSuccess);  // 1-second deadline
    char buf[16];
    uint32_t n = sizeof buf;
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(AFCFileRefRead(c, 1, buf, &n), GetParam().status);
    // Well above the 1-second deadline to allow for a slow machine, yet it still catches a call
    // that waits without end.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_EQ(n, 0u);
    // The stream is out of step: nothing more is sent or waited for.
    started = std::chrono::steady_clock::now();
    EXPECT_EQ(AFCDirectoryCreate(c, "/x"), kAFCConnectionError);
    // Far less than the deadline, which shows that the call fails at once and does not wait for a
    // device that may be silent.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 100ms);
    AFCConnectionClose(c);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AfcHostileDevice,
    ::testing::Values(
        HostileCase{"silent", [](int, uint64_t, uint64_t) {}, kAFCTimedOut},
        HostileCase{"trickling", [](int fd, uint64_t num, uint64_t) {
                        // 44 bytes at 100 ms each take about 4.4 seconds. No single gap comes near
                        // the 1-second limit, so this passes only if the deadline covers the whole
                        // call and does not restart with each byte.
                        std::string reply = ScriptedDevice::header(40 + 4, 40, num, 2) + "abcd";
                        for (char ch : reply) {
                            ScriptedDevice::send(fd, std::string(1, ch));
                            std::this_thread::sleep_for(100ms);
                        }
                    }, kAFCTimedOut},
        HostileCase{"more data than asked for", [](int fd, uint64_t num, uint64_t) {
                        // One byte more than the 16 the test asks for, the smallest reply that
                        // would overrun its buffer.
                        ScriptedDevice::send(fd, ScriptedDevice::header(40 + 17, 40, num, 2) + std::string(17, 'x'));
                    }, kAFCReplyTooLarge},
        HostileCase{"an exabyte announced", [](int fd, uint64_t num, uint64_t) {
                        // Just the header is sent. The announced length of 2^60 must be refused by
                        // itself, before memory is set aside or data awaited.
                        ScriptedDevice::send(fd, ScriptedDevice::header(1ull << 60, 40, num, 2));
                    }, kAFCReplyTooLarge},
        HostileCase{"another packet number", [](int fd, uint64_t num, uint64_t) {
                        ScriptedDevice::send(fd, ScriptedDevice::header(40, 40, num + 1, 2));
                    }, kAFCMalformedReply},
        HostileCase{"an answer of another request", [](int fd, uint64_t num, uint64_t) {
                        ScriptedDevice::send(fd, ScriptedDevice::header(48, 48, num, 0x13) + std::string(8, '\0'));
                    }, kAFCMalformedReply},
        HostileCase{"a status without its code", [](int fd, uint64_t num, uint64_t) {
                        // Both lengths are 40, so the packet ends with its header and has no room
                        // for a status code.
                        ScriptedDevice::send(fd, ScriptedDevice::header(40, 40, num, 1));
                    }, kAFCMalformedReply},
        HostileCase{"no AFC packet", [](int fd, uint64_t, uint64_t) {
                        // Exactly one header's length, so the client has enough to judge and fails
                        // on the contents instead of timing out.
                        ScriptedDevice::send(fd, std::string(40, 'z'));
                    }, kAFCMalformedReply},
        HostileCase{"closed mid-reply", [](int fd, uint64_t num, uint64_t) {
                        // Announces 48 bytes but sends 43. Ending the stream afterwards makes this
                        // a lost connection; without the shutdown the client would see silence and
                        // time out.
                        ScriptedDevice::send(fd, ScriptedDevice::header(40 + 8, 40, num, 2) + "abc");
                        shutdown(fd, SHUT_WR);
                    }, kAFCConnectionError}),
    [](const ::testing::TestParamInfo<HostileCase>& info) { return "Case" + std::to_string(info.index); });

TEST(AfcScriptedDevice, KeyValueListsEndAtTheLastWholePairAndHandleZeroIsRefused) {
    ScriptedDevice device([](int fd, uint64_t num, uint64_t op) {
        if (op == 0x0B) {
            // The length is explicit because the text holds NULs: 6 + 7 for the first pair, 6 + 1
            // for the second and 8 for "Dangling" make 28. The last key thus has neither its
            // terminator nor a value and must be dropped, while "Empty" stays with an empty value.
            const std::string pairs("Model\0iPhone\0Empty\0\0Dangling\0", 28);
            ScriptedDevice::send(fd, ScriptedDevice::header(40 + pairs.size(), 40, num, 2) + pairs);
        } else {
            ScriptedDevice::send(fd, ScriptedDevice::header(48, 48, num, 0x0E) + std::string(8, '\0'));
        }
    });
    AFCConnectionRef c = nullptr;
    ASSERT_EQ(AFCConnectionOpen(device.hostSocket(), 1, &c), kAFCSuccess);
    AFCKeyValueRef kv = nullptr;
    ASSERT_EQ(AFCDeviceInfoOpen(c, &kv), kAFCSuccess);
    EXPECT_EQ(readPairs(kv), (std::map<std::string, std::string>{{"Model", "iPhone"}, {"Empty", ""}}));
    // Starts at a value other than 0, so that the check below proves the failed open reset it.
    AFCFileRef f = 77;
    EXPECT_EQ(AFCFileRefOpen(c, "/a", 1, &f), kAFCMalformedReply);
    EXPECT_EQ(f, 0u);
    AFCConnectionClose(c);
}

}  // namespace
