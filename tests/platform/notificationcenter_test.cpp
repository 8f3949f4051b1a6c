/*
 * Checks that a notification centre calls matching handlers on the posting thread before the post
 * returns, in the order they were registered, and copes with handlers that remove observers or
 * post again. The fixture gives each test a centre of its own, and its recording handlers append
 * what they receive to a list that the test then inspects. Observers and senders are told apart by
 * address alone, so plain integers serve for both. The last test uses the process-wide default
 * centre and therefore has to remove its observer itself.
 */
#include "Platform/NotificationCenter.h"
#include "Platform/PlistRef.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

// The sender and user info are kept as bare pointers, so they may be followed only while the
// poster's own objects are alive.
struct Seen {
    std::string name;
    const void* object;
    plist_t userInfo;
    std::thread::id thread;
};

class NotificationCenterTest : public ::testing::Test {
protected:
    NotificationCenter center;  // a private centre: tests do not see each other's observers
    std::vector<Seen> seen;
    // Each call makes a new handler writing to the same list, so the length of `seen` is the
    // number of deliveries over all registrations that use it.
    NotificationCenter::Handler record() {
        return [this](const Notification& n) {
            seen.push_back(Seen{n.name, n.object, n.userInfo, std::this_thread::get_id()});
        };
    }
    int a = 0, b = 0;  // stand-ins for senders and observers
};

TEST_F(NotificationCenterTest, PostIsSynchronousWithObjectAndUserInfo) {
    center.addObserver(&a, record(), "Copied", nullptr);
    PlistRef info = PlistRef::dict();
    info.set("Path", PlistRef::string("/x"));
    center.postNotificationName("Copied", &b, info.get());
    ASSERT_EQ(seen.size(), 1u);  // already delivered when the post returns
    EXPECT_EQ(seen[0].name, "Copied");
    EXPECT_EQ(seen[0].object, &b);
    // `info` is still in scope here, which keeps the recorded pointer usable.
    EXPECT_EQ(PlistRef::stringOf(PlistRef::member(seen[0].userInfo, "Path")), "/x");
    EXPECT_EQ(seen[0].thread, std::this_thread::get_id());
}

struct MatchCase {
    const char* registeredName;  // "" = any
    bool registeredForSenderB;   // else any sender
    const char* postedName;
    bool postedBySenderB;
    bool delivered;
};

class NotificationMatch : public NotificationCenterTest, public ::testing::WithParamInterface<MatchCase> {};

// A delivery needs both filters to agree. For {"N", true, "N", false} the name fits, but the
// observer asked for &b and the post comes from &other, so nothing is recorded.
TEST_P(NotificationMatch, NameAndSenderFilters) {
    const MatchCase& c = GetParam();
    int other = 0;
    center.addObserver(&a, record(), c.registeredName, c.registeredForSenderB ? &b : nullptr);
    center.postNotificationName(c.postedName, c.postedBySenderB ? &b : &other);
    EXPECT_EQ(seen.size(), c.delivered ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, NotificationMatch,
                         ::testing::Values(MatchCase{"N", false, "N", false, true},
                                           MatchCase{"N", false, "M", false, false},
                                           MatchCase{"", false, "M", false, true},
                                           MatchCase{"N", true, "N", true, true},
                                           MatchCase{"N", true, "N", false, false},
                                           MatchCase{"", true, "M", true, true}));

TEST_F(NotificationCenterTest, ObserversRunInRegistrationOrder) {
    std::vector<int> order;
    center.addObserver(&a, [&](const Notification&) { order.push_back(1); }, "N", nullptr);
    center.addObserver(&b, [&](const Notification&) { order.push_back(2); }, "N", nullptr);
    // The first observer registers again, this time for any name. The expected 1, 2, 3 shows that
    // neither the same observer nor the wildcard name changes the order.
    center.addObserver(&a, [&](const Notification&) { order.push_back(3); }, "", nullptr);
    center.postNotificationName("N", nullptr);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST_F(NotificationCenterTest, RemoveObserverEverywhereOrForOneName) {
    center.addObserver(&a, record(), "N", nullptr);
    center.addObserver(&a, record(), "M", nullptr);
    center.addObserver(&b, record(), "N", nullptr);
    center.removeObserver(&a, "N", nullptr);
    center.postNotificationName("N", nullptr);
    center.postNotificationName("M", nullptr);
    EXPECT_EQ(seen.size(), 2u);  // b's N and a's M
    seen.clear();
    // Without a name this drops whatever the observer still has, here its "M". The other observer
    // listens only for "N", so the next post reaches nobody.
    center.removeObserver(&a);
    center.postNotificationName("M", nullptr);
    EXPECT_TRUE(seen.empty());
}

TEST_F(NotificationCenterTest, ObserverRemovedDuringAPostIsNotCalledAfterwards) {
    bool secondCalled = false;
    // This handler runs first, being registered first, and so removes the second while the post is
    // still under way. A post that merely walked a copy of the list would still call it.
    center.addObserver(&a, [&](const Notification&) { center.removeObserver(&b); }, "N", nullptr);
    center.addObserver(&b, [&](const Notification&) { secondCalled = true; }, "N", nullptr);
    center.postNotificationName("N", nullptr);
    EXPECT_FALSE(secondCalled);
}

TEST_F(NotificationCenterTest, HandlerMayPostAgain) {
    int depth = 0;
    center.addObserver(&a,
                       [&](const Notification& n) {
                           ++depth;
                           // The handler is registered for any name, so the inner post comes back
                           // to it: "First" makes the depth 1, "Second" makes it 2, and the name
                           // check ends the recursion. A centre holding a non-recursive lock
                           // during handlers would hang here.
                           if (n.name == "First") center.postNotificationName("Second", nullptr);
                       },
                       "", nullptr);
    center.postNotificationName("First", nullptr);
    EXPECT_EQ(depth, 2);
}

TEST(DefaultNotificationCenter, CarriesTheApplicationWillTerminateNotification) {
    EXPECT_STREQ(NSApplicationWillTerminateNotification, "NSApplicationWillTerminateNotification");
    NotificationCenter& center = NotificationCenter::defaultCenter();
    EXPECT_EQ(&center, &NotificationCenter::defaultCenter());
    int watcher = 0;
    int host = 0;
    const void* sender = nullptr;
    int calls = 0;
    center.addObserver(&watcher,
                       [&](const Notification& n) {
                           ++calls;
                           sender = n.object;
                       },
                       NSApplicationWillTerminateNotification, nullptr);
    center.postNotificationName(NSApplicationWillTerminateNotification, &host);
    // The handler refers to locals of this test while the default centre lives on, so it must be
    // removed before they go. The second post shows that it is gone, as `calls` stays at 1.
    center.removeObserver(&watcher);
    center.postNotificationName(NSApplicationWillTerminateNotification, &host);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(sender, &host);
}

}  // namespace
