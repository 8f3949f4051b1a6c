// The notification proxy against the simulated device: observing on the main
// thread, posting, the observer table's rules and the shutdown on release.
#include "devmgr/support/ServiceClientTest.h"

#include "Module/DeviceManager/AMNotificationProxy.h"
#include "Platform/MobileDeviceNotificationProxy.h"

#include <thread>

using namespace devmgrtest;

// An observer; outside any namespace, so that its class name is its own.
struct Watcher {
    // The proxy's "does not respond" log line quotes this text: a label of "w" gives "<Watcher
    // w>", which the last case of the rejected handlers expects word for word.
    std::string description() const { return "<Watcher " + label + ">"; }
    std::string label;
    // Handlers made by heardBy append their own name and the notification run together, as in
    // "heard:com.apple.language.changed", so a test can tell which handler ran. Handlers written
    // inside the tests append the bare notification.
    std::vector<std::string> heard;
};

namespace {

constexpr const char* kProxy = "com.apple.mobile.notification_proxy";
constexpr const char* kInstalled = "com.apple.mobile.application_installed";
constexpr const char* kLanguage = "com.apple.language.changed";

class NotificationProxyTest : public ServiceClientTest {
protected:
    void SetUp() override {
        ServiceClientTest::SetUp();
        // The fixture's proxy is made before the test body runs, so a test that refuses the
        // service or cuts the connection afterwards acts on a device that has already served one
        // proxy.
        proxy = make([](AMDevice& d) { return AMNotificationProxy::initWithAMDevice(d); });
        ASSERT_TRUE(proxy);
    }
    void TearDown() override {
        // Released by hand because members are destroyed only after TearDown returns. Left to
        // that, the proxy would outlive whatever the base class takes down.
        proxy.reset();
        ServiceClientTest::TearDown();
    }

    // A handler of the right form that records into the watcher.
    static Selector heardBy(const std::shared_ptr<Watcher>& w, const char* name = "heard:") {
        std::weak_ptr<Watcher> weak = w;
        return Selector::make(name, [weak, name](const std::string& notification) {
            if (auto self = weak.lock()) self->heard.push_back(std::string(name) + notification);
        });
    }
    // The ObserveNotification requests, once the device has taken `observed` observations.
    size_t observeRequests(size_t observed) {
        EXPECT_TRUE(devicesim::waitUntil([&] { return sim->observedNotifications().size() == observed; }));
        return sim->countRequests(kProxy, "ObserveNotification");
    }
    // Raises the notification once the device has registered `observed` observations.
    void raiseOnDevice(const std::string& name, size_t observed) {
        ASSERT_TRUE(devicesim::waitUntil([&] { return sim->observedNotifications().size() == observed; }));
        sim->raiseNotification(name);
    }

    // Owned by the fixture for the whole test body, so handlers may hold a plain pointer to it.
    std::unique_ptr<AMNotificationProxy> proxy;
};

TEST_F(NotificationProxyTest, ObserversHearRelayedNotificationsOnTheMainThread) {
    auto first = std::make_shared<Watcher>();
    auto second = std::make_shared<Watcher>();
    std::thread::id ranOn;
    proxy->addObserverSelectorName(first, heardBy(first), kInstalled);
    // The second handler records the bare notification and its thread. It writes ranOn by
    // reference, which is valid because the test pumps while that local is alive.
    proxy->addObserverSelectorName(second, Selector::make("other:", [&, second](const std::string& n) {
        second->heard.push_back(n);
        ranOn = std::this_thread::get_id();
    }), kInstalled);
    EXPECT_EQ(observeRequests(1), 1u);  // one per name

    LogCapture log;
    raiseOnDevice(kInstalled, 1);
    // Waiting for the second watcher is enough: the first was added before it, and the next check
    // expects it to have been served by then.
    ASSERT_TRUE(pumpUntil([&] { return !second->heard.empty(); }, 10s));
    EXPECT_EQ(first->heard, std::vector<std::string>{std::string("heard:") + kInstalled});
    EXPECT_EQ(second->heard, std::vector<std::string>{kInstalled});
    // The handler ran inside pumpUntil, on the thread that pumped, and not on one that reads from
    // the device.
    EXPECT_EQ(ranOn, std::this_thread::get_id());
    // The line is written once for the notification, not once for each of the two observers.
    EXPECT_EQ(log.count(std::string("recive notification:") + kInstalled), 1u);
}

TEST_F(NotificationProxyTest, PostReachesTheDeviceAndObserversOfTheName) {
    auto w = std::make_shared<Watcher>();
    proxy->addObserverSelectorName(w, heardBy(w), kLanguage);
    // The device has to know the name before the post goes out, or it would have no observation to
    // relay the post back to.
    ASSERT_TRUE(devicesim::waitUntil([&] { return sim->observedNotifications().size() == 1; }));
    proxy->postNotification(kLanguage);
    ASSERT_TRUE(sim->waitForRequest(kProxy, "PostNotification"));
    EXPECT_EQ(sim->requests(kProxy, "PostNotification")[0].message.stringAt("Name"), kLanguage);
    EXPECT_TRUE(pumpUntil([&] { return !w->heard.empty(); }, 10s));
}

TEST_F(NotificationProxyTest, FirstRegistrationOfAnObserverStays) {
    auto w = std::make_shared<Watcher>();
    proxy->addObserverSelectorName(w, heardBy(w, "first:"), kInstalled);
    // Same observer, same name, different handler: the pair of observer and name decides, so this
    // call changes nothing and "first:" remains.
    proxy->addObserverSelectorName(w, heardBy(w, "second:"), kInstalled);
    auto table = proxy->messages();
    // Looking up a name that is not listed gives an empty list, so the size is asserted before
    // element 0 is read.
    ASSERT_EQ(table[kInstalled].size(), 1u);
    EXPECT_EQ(table[kInstalled][0].selectorName, "first:");
}

TEST_F(NotificationProxyTest, HandlersOfAnotherFormAreLoggedAndNotAdded) {
    auto w = std::make_shared<Watcher>();
    w->label = "w";
    struct Case {
        Selector handler;
        std::vector<std::string> lines;
    };
    // "Watcher" is the observer's class name as the log prints it, and the selector's name takes
    // the place of %s.
    const std::string incorrect = "Watcher.%s defined incorrectly for AMNotificationCenter.addObserver:selector:name:";
    auto lines = [&](const char* sel) {
        // The fixed text takes about 80 characters and the longest selector here, "missing:",
        // takes 8, so 160 leaves ample room.
        char first[160];
        snprintf(first, sizeof first, incorrect.c_str(), sel);
        // The third line puts a colon after whatever name was given: "tick" yields "-(void)tick:
        // (id)notificationname;", while "count:" yields two colons in a row. Both are the expected
        // text.
        return std::vector<std::string>{first, "It should be:", std::string("-(void)") + sel + ": (id)notificationname;"};
    };
    // The first five handlers have the wrong signature, or none described, and get the three-line
    // explanation. The last has the right signature but an empty function, so it gets a single
    // line naming the observer instead.
    const Case cases[] = {
        {Selector::make("tick", [] {}), lines("tick")},                                              // no argument
        {Selector::make("count:", [](const std::string&) { return 1; }), lines("count:")},          // a result
        {Selector::make("number:", [](int) {}), lines("number:")},                                  // not an object
        {Selector::make("pair::", [](const std::string&, const std::string&) {}), lines("pair::")},  // two
        {Selector::named("missing:"), lines("missing:")},                                           // not described
        {Selector::make("empty:", std::function<void(const std::string&)>()),                       // no implementation
         {"<Watcher w> does not respond to empty:"}},
    };
    for (const Case& c : cases) {
        // A new capture for each case, so that lines() holds that case's output alone and can be
        // compared whole.
        LogCapture log;
        proxy->addObserverSelectorName(w, c.handler, kInstalled);
        EXPECT_EQ(log.lines(), c.lines);
    }
    // Not even an empty list for the name may appear: a handler is judged before the table is
    // touched or the device is asked.
    EXPECT_TRUE(proxy->messages().empty());
    EXPECT_EQ(sim->countRequests(kProxy, "ObserveNotification"), 0u);
}

TEST_F(NotificationProxyTest, RemovingObserversKeepsNamesAndTheDevicesObservation) {
    auto a = std::make_shared<Watcher>();
    auto b = std::make_shared<Watcher>();
    auto stranger = std::make_shared<Watcher>();
    proxy->addObserverSelectorName(a, heardBy(a), kInstalled);
    proxy->addObserverSelectorName(a, heardBy(a), kLanguage);
    // The table now holds the first name with a, and the second with a and b.
    proxy->addObserverSelectorName(b, heardBy(b), kLanguage);

    // An observer that was not added matches no entry, so both entries under the name stay.
    proxy->removeObserverName(stranger.get(), kLanguage);
    EXPECT_EQ(proxy->messages()[kLanguage].size(), 2u);

    // Without a name, the observer is taken out of every list it is in. The first name is left
    // with an empty list and the second with b, which is why two names are still expected below.
    proxy->removeObserver(a.get());
    auto table = proxy->messages();
    ASSERT_EQ(table.size(), 2u);
    EXPECT_TRUE(table[kInstalled].empty());
    ASSERT_EQ(table[kLanguage].size(), 1u);
    EXPECT_EQ(table[kLanguage][0].observer.get(), b.get());

    // Adding to a name that stayed asks the device nothing new.
    proxy->addObserverSelectorName(a, heardBy(a), kInstalled);
    // Three calls before the removal covered two names, which made two requests. The fourth call
    // finds its name still listed and must not make a third.
    EXPECT_EQ(observeRequests(2), 2u);
}

TEST_F(NotificationProxyTest, TableKeepsItsObserversAlive) {
    auto w = std::make_shared<Watcher>();
    std::weak_ptr<Watcher> weak = w;
    proxy->addObserverSelectorName(w, heardBy(w), kInstalled);
    // Drops the test's own reference. The handler has only a weak one, so the table's reference is
    // all that remains.
    w.reset();
    EXPECT_FALSE(weak.expired());
    // The locked pointer is a temporary that lasts to the end of this statement, so the address is
    // valid during the call. Once it goes, nothing owns the watcher.
    proxy->removeObserver(weak.lock().get());
    EXPECT_TRUE(weak.expired());
}

TEST_F(NotificationProxyTest, HandlerMayRemoveObserversWhileCalled) {
    auto a = std::make_shared<Watcher>();
    auto b = std::make_shared<Watcher>();
    AMNotificationProxy* p = proxy.get();
    // The handler removes its own entry and the next one while the proxy is still delivering.
    // Delivery therefore has to work from a copy of the list, or b would be skipped and the
    // running handler could be destroyed under itself.
    proxy->addObserverSelectorName(a, Selector::make("leave:", [p, a, b](const std::string& n) {
        a->heard.push_back(n);
        p->removeObserver(a.get());
        p->removeObserver(b.get());
    }), kInstalled);
    proxy->addObserverSelectorName(b, heardBy(b), kInstalled);
    raiseOnDevice(kInstalled, 1);
    ASSERT_TRUE(pumpUntil([&] { return !b->heard.empty(); }, 10s));  // the round started with both
    EXPECT_EQ(a->heard.size(), 1u);
    EXPECT_TRUE(proxy->messages()[kInstalled].empty());
}

TEST_F(NotificationProxyTest, ReleaseShutsTheProxyDownAndDeliversNothingMore) {
    auto w = std::make_shared<Watcher>();
    proxy->addObserverSelectorName(w, heardBy(w), kInstalled);
    ASSERT_TRUE(devicesim::waitUntil([&] { return sim->observedNotifications().size() == 1; }));
    // Read now, because the object is gone by the time the log is checked.
    const std::string description = proxy->description();
    LogCapture log;
    proxy.reset();
    EXPECT_TRUE(log.contains("deallocating " + description));
    // Counted directly after the release with no wait, so the release must not return before the
    // device has received the request.
    EXPECT_EQ(sim->countRequests(kProxy, "Shutdown"), 1u);
    EXPECT_TRUE(sim->observedNotifications().empty());
    EXPECT_EQ(sim->raiseNotification(kInstalled), 0u);
    // The condition is never met, so this pumps for the full 200 ms and gives a delivery still on
    // its way the chance to show itself.
    pumpUntil([] { return false; }, 200ms);
    EXPECT_TRUE(w->heard.empty());
}

TEST_F(NotificationProxyTest, ObservationTheDeviceCannotTakeIsLoggedAndTheNameListedAllTheSame) {
    sim->cutConnections();
    // Waiting for zero open connections makes the send below fail for certain instead of racing
    // the cut.
    ASSERT_TRUE(devicesim::waitUntil([&] { return sim->openConnections() == 0; }));
    auto w = std::make_shared<Watcher>();
    LogCapture log;
    proxy->addObserverSelectorName(w, heardBy(w), kInstalled);
    char line[64];
    snprintf(line, sizeof line, "AMDObserveNotification returned %d", static_cast<int>(kAMDNotificationProxySendError));
    EXPECT_EQ(log.count(line), 1u);
    auto table = proxy->messages();
    // The entry is kept although the request failed: listing the observer does not depend on the
    // device's answer.
    ASSERT_EQ(table[kInstalled].size(), 1u);
    EXPECT_EQ(table[kInstalled][0].observer.get(), w.get());
}

TEST_F(NotificationProxyTest, ServiceThatDoesNotStartGivesNoProxy) {
    // Affects services started from now on. The fixture's proxy already has its connection, so
    // only the second one is refused.
    sim->refuseService(kProxy, "ServiceProhibited");
    EXPECT_FALSE(make([](AMDevice& d) { return AMNotificationProxy::initWithAMDevice(d); }));
}

}  // namespace
