// The simulated usbmuxd, spoken to directly: device list, event subscription, connections to
// device ports and pair records.
#include "sim/support/HostClient.h"

#include <gtest/gtest.h>

using devicesim::Device;
using devicesim::Plist;
using simtest::MuxClient;
using simtest::uintAt;

namespace {

// Gives each test a usbmuxd of its own, so device lists and request logs start without traces of
// other tests. Devices are attached by the tests themselves.
class SimUsbmuxd : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        mux = devicesim::Usbmuxd::start(&error);
        // A fatal failure in SetUp keeps the test body from running, so the tests can use mux
        // without a null check.
        ASSERT_TRUE(mux) << error;
    }
    std::unique_ptr<devicesim::Usbmuxd> mux;
};

TEST_F(SimUsbmuxd, AddressIsAFreshUnixSocket) {
    auto other = devicesim::Usbmuxd::start();
    ASSERT_TRUE(other);
    EXPECT_NE(mux->socketPath(), other->socketPath());
    EXPECT_EQ(mux->address(), "UNIX:" + mux->socketPath());
    // The path is copied first because reset() destroys the usbmuxd that reports it.
    std::string path = other->socketPath();
    other.reset();
    EXPECT_NE(access(path.c_str(), F_OK), 0) << "socket left behind";
}

TEST_F(SimUsbmuxd, ListDevicesDescribesEveryAttachedDevice) {
    auto d = Device::create("00008110-0001AAAA0000001E");
    uint32_t id = mux->attach(d);
    MuxClient c(mux->socketPath());
    Plist r = c.request("ListDevices");
    ASSERT_EQ(Plist(r.copyAt("DeviceList")).size(), 1u);
    // plist_array_get_item returns a node that still belongs to the array, so the entry wraps a
    // copy and can be released on its own.
    Plist entry(plist_copy(plist_array_get_item(r.at("DeviceList"), 0)));
    EXPECT_EQ(entry.stringAt("MessageType"), "Attached");
    EXPECT_EQ(uintAt(entry, "DeviceID"), id);
    Plist props = entry.copyAt("Properties");
    EXPECT_EQ(props.stringAt("SerialNumber"), d->udid());
    EXPECT_EQ(props.stringAt("ConnectionType"), "USB");
    EXPECT_EQ(uintAt(props, "DeviceID"), id);
    for (const char* key : {"ProductID", "LocationID", "ConnectionSpeed", "USBSerialNumber"})
        EXPECT_TRUE(props.hasKey(key)) << key;

    mux->detach(d);
    EXPECT_EQ(Plist(MuxClient(mux->socketPath()).request("ListDevices").copyAt("DeviceList")).size(), 0u);
}

TEST_F(SimUsbmuxd, ListenAnnouncesPresentDevicesThenArrivalsAndRemovals) {
    auto a = Device::create("00008110-0002AAAA0000001E");
    auto b = Device::create("00008110-0002BBBB0000002E");
    uint32_t idA = mux->attach(a);

    MuxClient l(mux->socketPath());
    // After this request the connection carries events. The order matters to the reads below:
    // first the Result, then an Attached for the device already present, then later changes.
    Plist r = l.request("Listen");
    EXPECT_EQ(r.stringAt("MessageType"), "Result");
    EXPECT_EQ(uintAt(r, "Number"), 0u);
    Plist m = l.next();
    EXPECT_EQ(m.stringAt("MessageType"), "Attached");
    EXPECT_EQ(uintAt(m, "DeviceID"), idA);
    // Makes sure the usbmuxd counts this connection as a listener before the next attach, whose
    // event must arrive here.
    EXPECT_TRUE(mux->waitForListeners(1));

    uint32_t idB = mux->attach(b);
    m = l.next();
    EXPECT_EQ(m.stringAt("MessageType"), "Attached");
    EXPECT_EQ(uintAt(m, "DeviceID"), idB);
    EXPECT_EQ(Plist(m.copyAt("Properties")).stringAt("SerialNumber"), b->udid());

    mux->detach(a);
    m = l.next();
    EXPECT_EQ(m.stringAt("MessageType"), "Detached");
    EXPECT_EQ(uintAt(m, "DeviceID"), idA);
    EXPECT_FALSE(a->attached());
    EXPECT_EQ(a->deviceId(), 0u);

    // A new attachment is a new DeviceID, as with a real cable.
    uint32_t again = mux->attach(a);
    // The id must differ although it is the same device object with the same serial number, so an
    // id kept from before a detach cannot be reused.
    EXPECT_NE(again, idA);
    m = l.next();
    EXPECT_EQ(uintAt(m, "DeviceID"), again);
}

TEST_F(SimUsbmuxd, SavedPairRecordIsReadBackAndAnnouncedAsPaired) {
    auto d = Device::create("00008110-0003AAAA0000001E");
    // Set before attaching, so that the first ReadPairRecord below meets a device without a record
    // and must answer with a nonzero Number.
    d->setPairingState(devicesim::PairingState::HostUnknown);
    uint32_t id = mux->attach(d);
    MuxClient l(mux->socketPath());
    l.request("Listen");
    l.next();  // the Attached of d

    MuxClient c(mux->socketPath());
    // The lambda is called on the spot to build the request's parameters inside the argument list.
    Plist missing = c.request("ReadPairRecord", [&] {
        Plist p = Plist::dict();
        p.set("PairRecordID", Plist::string(d->udid()));
        return p;
    }());
    EXPECT_EQ(missing.stringAt("MessageType"), "Result");
    EXPECT_NE(uintAt(missing, "Number"), 0u);

    Plist record = Plist::dict();
    record.set("HostID", Plist::string("5C1E6A0B-9F43-4D0B-8E2A-1B7C3D9E0F12"));
    Plist save = Plist::dict();
    save.set("PairRecordID", Plist::string(d->udid()));
    // The record travels as XML bytes inside a data value. The answer to the later read therefore
    // has to be parsed a second time to reach HostID.
    save.set("PairRecordData", Plist::data(record.toXml()));
    save.set("DeviceID", Plist::uinteger(id));
    EXPECT_EQ(uintAt(c.request("SavePairRecord", save), "Number"), 0u);

    // The save went over c, but its announcement arrives on the listening connection l.
    Plist m = l.next();
    EXPECT_EQ(m.stringAt("MessageType"), "Paired");
    EXPECT_EQ(uintAt(m, "DeviceID"), id);

    Plist read = Plist::dict();
    read.set("PairRecordID", Plist::string(d->udid()));
    Plist got = c.request("ReadPairRecord", read);
    EXPECT_EQ(Plist::parse(Plist(got.copyAt("PairRecordData")).asData()).stringAt("HostID"),
              "5C1E6A0B-9F43-4D0B-8E2A-1B7C3D9E0F12");

    // The read request serves again, since both requests name the record by PairRecordID alone.
    EXPECT_EQ(uintAt(c.request("DeletePairRecord", read), "Number"), 0u);
    EXPECT_FALSE(d->hostPairRecord());
}

TEST_F(SimUsbmuxd, ReadBuidIsTheSystemBuid) {
    MuxClient c(mux->socketPath());
    EXPECT_EQ(c.request("ReadBUID").stringAt("BUID"), mux->systemBuid());
    EXPECT_FALSE(mux->systemBuid().empty());
}

TEST_F(SimUsbmuxd, ConnectAnswersWithUsbmuxdResultNumbers) {
    auto d = Device::create();
    uint32_t id = mux->attach(d);
    struct Case {
        uint32_t device;
        uint16_t port;
        uint64_t number;
    } cases[] = {
        {id, 62078, 0},      // lockdown
        {id + 100, 62078, 2},  // no such device
        {id, 49999, 3},      // nothing listens there
    };
    // A client is made per case because a successful Connect turns its socket into a stream to the
    // device's port, which can carry no further usbmuxd requests. With one device attached, id +
    // 100 names none.
    for (const auto& c : cases) {
        MuxClient m(mux->socketPath());
        EXPECT_EQ(m.connect(c.device, c.port), c.number) << c.device << ":" << c.port;
    }
}

TEST_F(SimUsbmuxd, DetachClosesEveryConnectionToTheDevice) {
    auto d = Device::create();
    uint32_t id = mux->attach(d);
    auto link = simtest::openPort(*mux, id, 62078);
    ASSERT_TRUE(link);
    // A full request and answer shows that the connection has reached the device before its
    // connections are counted.
    ASSERT_TRUE(simtest::lockdown(*link, "QueryType"));
    EXPECT_TRUE(devicesim::waitUntil([&] { return d->openConnections() == 1; }));
    mux->detach(d);
    EXPECT_TRUE(link->closedByPeer());
    // The count is polled because the device's side may finish closing a little after the host
    // sees the end of the stream.
    EXPECT_TRUE(devicesim::waitUntil([&] { return d->openConnections() == 0; }));
}

TEST_F(SimUsbmuxd, CutConnectionsKeepsTheDeviceAttached) {
    auto d = Device::create();
    uint32_t id = mux->attach(d);
    auto link = simtest::openPort(*mux, id, 62078);
    ASSERT_TRUE(link);
    ASSERT_TRUE(simtest::lockdown(*link, "QueryType"));
    d->cutConnections();
    EXPECT_TRUE(link->closedByPeer());
    EXPECT_TRUE(d->attached());
    // The old id still works here, unlike after a detach, because the device stayed attached.
    auto again = simtest::openPort(*mux, id, 62078);
    ASSERT_TRUE(again);
    EXPECT_EQ(simtest::lockdown(*again, "QueryType").stringAt("Type"), "com.apple.mobile.lockdown");
}

TEST_F(SimUsbmuxd, AttachingToAnotherUsbmuxdMovesTheDevice) {
    auto other = devicesim::Usbmuxd::start();
    ASSERT_TRUE(other);
    auto d = Device::create();
    mux->attach(d);
    // There is no detach from the first usbmuxd: attaching to the second one alone has to remove
    // the device from the first list.
    other->attach(d);
    EXPECT_TRUE(mux->devices().empty());
    ASSERT_EQ(other->devices().size(), 1u);
    EXPECT_EQ(other->device(d->udid()), d);
}

TEST_F(SimUsbmuxd, RequestsAreLoggedOnTheUsbmuxdAndOnTheDeviceTheyName) {
    auto d = Device::create();
    uint32_t id = mux->attach(d);
    MuxClient(mux->socketPath()).request("ListDevices");
    MuxClient(mux->socketPath()).connect(id, 62078);
    auto all = mux->requests();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].name, "ListDevices");
    EXPECT_EQ(all[1].name, "Connect");
    EXPECT_EQ(all[1].message.stringAt("ProgName"), "sim_test");
    // The usbmuxd logged two requests but the device one, because ListDevices names no device and
    // Connect carries its id.
    EXPECT_EQ(d->countRequests("usbmuxd"), 1u);
    EXPECT_EQ(d->countRequests("usbmuxd", "Connect"), 1u);
}

}  // namespace
