// The file relay against the simulated device: the archive copied into
// memory and file streams, single use, the device's error replies and an
// output that takes fewer bytes than offered.
#include "devmgr/support/ServiceClientTest.h"

#include "Module/DeviceManager/AMFileRelay.h"

#include <zlib.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <sstream>

using namespace devmgrtest;

namespace {

std::string gunzip(const std::vector<uint8_t>& bytes) {
    z_stream z{};
    // 15 is the largest window size, and adding 16 makes zlib accept a gzip wrapper only, so a raw
    // or zlib-wrapped stream fails here.
    EXPECT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
    // next_in is not const in zlib's plain interface; inflate only reads through it.
    z.next_in = const_cast<Bytef*>(bytes.data());
    z.avail_in = static_cast<uInt>(bytes.size());
    std::string out;
    char buf[4096];
    int rc;
    // All the input is on offer from the start, so each round just provides a fresh 4096-byte
    // buffer. Truncated input ends the loop too: inflate then returns a code other than Z_OK, and
    // the check for Z_STREAM_END fails.
    do {
        z.next_out = reinterpret_cast<Bytef*>(buf);
        z.avail_out = sizeof buf;
        rc = inflate(&z, Z_NO_FLUSH);
        // avail_out is the room left over, so the difference is what this round produced.
        out.append(buf, sizeof buf - z.avail_out);
    } while (rc == Z_OK);
    EXPECT_EQ(rc, Z_STREAM_END);
    inflateEnd(&z);
    return out;
}

// Path -> contents of a portable ASCII ("070707") cpio archive, up to its trailer.
std::map<std::string, std::string> cpioFiles(const std::string& archive) {
    std::map<std::string, std::string> files;
    size_t pos = 0;
    // The header is 76 characters long, ending with the name size at offset 59 (6 octal digits)
    // and the file size at offset 65 (11 digits). A shorter rest or another magic ends the walk.
    while (pos + 76 <= archive.size() && archive.compare(pos, 6, "070707") == 0) {
        size_t nameSize = std::stoul(archive.substr(pos + 59, 6), nullptr, 8);
        size_t fileSize = std::stoul(archive.substr(pos + 65, 11), nullptr, 8);
        // The stored size counts the closing NUL: "./var/log/wifi.log" has 18 characters and is
        // stored as 19, octal 000023.
        std::string name = archive.substr(pos + 76, nameSize - 1);
        if (name == "TRAILER!!!") return files;
        files[name] = archive.substr(pos + 76 + nameSize, fileSize);
        // This format has no padding, so the next header follows at once: with 7 bytes of content
        // the step is 76 + 19 + 7 = 102.
        pos += 76 + nameSize + fileSize;
    }
    ADD_FAILURE() << "no cpio trailer";
    return files;
}

// Takes at most `limit` bytes of each write.
class ShortOutput : public OutputStream {
public:
    explicit ShortOutput(size_t limit) : limit_(limit) {}

protected:
    bool openSink(std::string*) override { return true; }
    long writeSink(const uint8_t*, size_t length, std::string*) override {
        // A short count and not an error, so the caller has to compare it with what it offered.
        return static_cast<long>(std::min(length, limit_));
    }
    void closeSink() override {}

private:
    size_t limit_;
};

class FileRelayTest : public ServiceClientTest {
protected:
    void SetUp() override {
        ServiceClientTest::SetUp();
        // The empty ppp.log checks that a file of length zero still gets its entry in the archive.
        sim->setFileRelaySource("Network", {{"./var/log/wifi.log", "joined\n"}, {"./var/log/ppp.log", ""}});
        sim->setFileRelaySource("CrashReporter", {{"./var/mobile/Library/Logs/CrashReporter/a.ips", "crash"}});
    }
    std::unique_ptr<AMFileRelay> makeRelay() {
        return make([](AMDevice& d) { return AMFileRelay::initWithAMDevice(d); });
    }
};

TEST_F(FileRelayTest, SetsArriveAsTheDevicesArchive) {
    auto relay = makeRelay();
    ASSERT_TRUE(relay);
    auto out = OutputStream::toMemory();
    ASSERT_TRUE(relay->getFileSetsInto({"Network", "CrashReporter"}, *out));
    EXPECT_FALSE(relay->lasterror());
    EXPECT_EQ(out->status(), StreamStatus::Closed);  // opened and closed by the copy
    auto files = cpioFiles(gunzip(out->data()));
    EXPECT_EQ(files, (std::map<std::string, std::string>{{"./var/log/wifi.log", "joined\n"},
                                                         {"./var/log/ppp.log", ""},
                                                         {"./var/mobile/Library/Logs/CrashReporter/a.ips", "crash"}}));
    auto sent = sim->requests("com.apple.mobile.file_relay", "Sources");
    ASSERT_EQ(sent.size(), 1u);
    // Both sets travel in one request, whose dictionary holds the "Sources" key and nothing else.
    EXPECT_EQ(sent[0].message.size(), 1u);
}

TEST_F(FileRelayTest, ClientServesOneRequestOnly) {
    auto relay = makeRelay();
    ASSERT_TRUE(relay);
    auto out = OutputStream::toMemory();
    ASSERT_TRUE(relay->getFileSetInto("Network", *out));
    // Refused by the client itself: the device's log still shows one request afterwards.
    EXPECT_FALSE(relay->getFileSetInto("Network", *out));
    EXPECT_EQ(relay->lasterror(), "AlreadyUsed");
    EXPECT_EQ(sim->countRequests("com.apple.mobile.file_relay"), 1u);
}

TEST_F(FileRelayTest, DeviceErrorBecomesTheLastErrorAndNoDataIsRead) {
    struct Case {
        const char* deviceError;
        std::vector<std::string> sets;
        const char* lasterror;
    };
    // An unknown set and an empty list of sets both come back as InvalidSource; the other rows
    // have the device refuse a set that exists.
    const Case cases[] = {
        {"", {"NoSuchSet"}, "InvalidSource"},
        {"", {}, "InvalidSource"},
        {"PermissionDenied", {"Network"}, "PermissionDenied"},
        {"StagingEmpty", {"Network"}, "StagingEmpty"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lasterror);
        sim->setFileRelayError(c.deviceError);
        // A new client for each row, since one serves a single request.
        auto relay = makeRelay();
        ASSERT_TRUE(relay);
        auto out = OutputStream::toMemory();
        EXPECT_FALSE(relay->getFileSetsInto(c.sets, *out));
        EXPECT_EQ(relay->lasterror(), c.lasterror);
        // The output is opened only after the device has accepted the request, so a refusal leaves
        // it untouched.
        EXPECT_EQ(out->status(), StreamStatus::NotOpen);
        EXPECT_TRUE(out->data().empty());
    }
}

TEST_F(FileRelayTest, OutputTakingFewerBytesEndsTheCopy) {
    // The fixed seed gives the same bytes on each run. Random bytes hardly compress, so the
    // archive stays well above the 1024 bytes of one read, which the expected error text counts
    // on.
    std::mt19937 random(7);
    std::string noise(8192, '\0');
    for (char& c : noise) c = static_cast<char>(random());
    sim->setFileRelaySource("Big", {{"./noise.bin", noise}});
    auto relay = makeRelay();
    ASSERT_TRUE(relay);
    // Half of one 1024-byte read, so the first write already falls short and the copy stops there
    // with nr=1024 and nw=512.
    ShortOutput out(512);
    EXPECT_FALSE(relay->getFileSetInto("Big", out));
    EXPECT_EQ(relay->lasterror(), "File truncated on write, nr=1024 nw=512");
}

TEST_F(FileRelayTest, OutputOpenBeforeTheCopyStaysOpen) {
    const std::string path = ::testing::TempDir() + "file_relay_" + std::to_string(getpid()) + ".cpio.gz";
    auto out = OutputStream::toFileAtPath(path, false);
    // Opened by the caller, so closing it is the caller's task too; compare the first test, where
    // the copy opens the stream and closes it again.
    ASSERT_TRUE(out->open());
    auto relay = makeRelay();
    ASSERT_TRUE(relay);
    ASSERT_TRUE(relay->getFileSetInto("CrashReporter", *out));
    EXPECT_EQ(out->status(), StreamStatus::Open);
    // Closed before the file is read back, so that nothing is still waiting in the stream.
    out->close();
    std::ifstream in(path, std::ios::binary);
    // The extra parentheses keep this from being parsed as the declaration of a function.
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    remove(path.c_str());
    auto files = cpioFiles(gunzip(std::vector<uint8_t>(bytes.begin(), bytes.end())));
    EXPECT_EQ(files.at("./var/mobile/Library/Logs/CrashReporter/a.ips"), "crash");
}

}  // namespace
