// The installation proxy against the simulated device: browse and lookup
// over the device's application list, the exact requests (with the rule that
// a null argument ends the request), the delegate's calls, and the reply
// loops against a peer of the test's own that can answer as the script says
// and then fall silent or hang up.
#include "devmgr/support/ServiceClientTest.h"

#include "DeviceSim/services/Service.h"
#include "Module/DeviceManager/AMInstallationProxy.h"

#include <arpa/inet.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <set>

using namespace devmgrtest;
using devicesim::Plist;

namespace {

// Names the service that serveScript replaces and also the log from which the tests read the
// requests.
const char kProxy[] = "com.apple.mobile.installation_proxy";

// Holds just the attributes these tests look at: the identifier, the display name and the type by
// which a browse filters.
Plist app(const std::string& id, const std::string& name, const std::string& type) {
    Plist a = Plist::dict();
    a.set("CFBundleIdentifier", Plist::string(id));
    a.set("CFBundleDisplayName", Plist::string(name));
    a.set("ApplicationType", Plist::string(type));
    return a;
}

// Values may be built with reply or list again, which is how the nested LookupResult and
// CurrentList answers below are made.
Plist reply(std::initializer_list<std::pair<const char*, Plist>> entries) {
    Plist r = Plist::dict();
    for (const auto& e : entries) r.set(e.first, e.second);
    return r;
}

Plist status(const std::string& text) { return reply({{"Status", Plist::string(text)}}); }

Plist list(std::initializer_list<Plist> items) {
    Plist l = Plist::array();
    for (const Plist& i : items) l.append(i);
    return l;
}

// One reply as the device frames it.
std::string frame(const Plist& message) {
    std::string xml = message.toXml();
    // The length goes ahead of the XML as four bytes in network order, so 300 bytes of XML are
    // announced as 00 00 01 2c.
    uint32_t be = htonl(static_cast<uint32_t>(xml.size()));
    // The explicit count of 4 is needed because the length usually contains zero bytes, at which a
    // plain C string would end.
    return std::string(reinterpret_cast<const char*>(&be), 4) + xml;
}
// A length of zero with no XML after it: a reply that can be read but holds no message. The proxy
// treats this differently from a failed read, as the reply-loop tests show.
const std::string kEmptyFrame(4, '\0');

// What the peer does with each request: the frames to send back, and whether
// it then hangs up.
struct Answer {
    // Raw bytes and not messages, so a script can also send an empty frame or one that is cut
    // short.
    std::vector<std::string> frames;
    // When false, the peer stays connected and waits for the next request after sending its
    // frames. A proxy that wanted one more reply would then sit waiting, so these rows also check
    // that it stops by itself.
    bool hangUp = false;
};
using Script = std::function<Answer(const Plist& request)>;

// Serves the installation proxy with the script; requests are logged on the device.
void serveScript(devicesim::Device& sim, Script script) {
    // The handler keeps its own copy of the script, because it is called for connections made
    // after this function has returned. Whatever the script refers to must live as long as the
    // service is in use.
    sim.serveServiceWith(kProxy, [script](devicesim::ServiceContext& ctx) {
        Plist msg;
        while (ctx.receive(&msg)) {
            // Logged before the answer goes out, so a test that has its reply can already count
            // the request.
            ctx.record(msg.stringAt("Command"), msg);
            Answer answer = script(msg);
            for (const std::string& f : answer.frames)
                if (!ctx.conn.writeAll(f)) return;
            // Returning ends the handler, which is how the peer hangs up; the frames above have
            // been written by then.
            if (answer.hangUp) return;
        }
    });
}

// The frames are built once and each request gets the same ones, whatever it asks.
Script always(std::vector<Plist> replies, bool hangUp = false) {
    Answer answer{{}, hangUp};
    for (const Plist& r : replies) answer.frames.push_back(frame(r));
    return [answer](const Plist&) { return answer; };
}

// The delegate's calls in order: "started", "continues" or "completed", with
// a copy of the dictionary it was given.
struct Recorder {
    Recorder() {
        // Builds one handler per name. The handlers hold this, so a Recorder must not be copied or
        // moved once it is set up.
        auto keep = [this](const char* name) {
            return [this, name](plist_t dict) { calls.push_back({name, PlistRef::copyOf(dict)}); };
        };
        delegate.operationStarted = keep("started");
        delegate.operationContinues = keep("continues");
        delegate.operationCompleted = keep("completed");
    }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& c : calls) out.push_back(c.first);
        return out;
    }
    InstallationProxyDelegate delegate;
    std::vector<std::pair<std::string, PlistRef>> calls;
};

// Dictionaries are compared through their XML text, so the comparison covers keys, values and
// nesting at once. The node is copied first and stays with its owner.
std::string xmlOf(plist_t node) { return PlistRef::copyOf(node).toXml(); }

std::vector<std::string> ids(const AMApplicationList& apps) {
    std::vector<std::string> out;
    // An application without an identifier still takes a place in the list, so that counts and
    // positions remain true.
    for (const auto& a : apps) out.push_back(a->bundleid().value_or("(null)"));
    return out;
}

class InstallationProxyTest : public ServiceClientTest {
protected:
    std::unique_ptr<AMInstallationProxy> makeProxy() {
        auto proxy = make([](AMDevice& d) { return AMInstallationProxy::initWithAMDevice(d); });
        // The proxy gets a plain pointer to the fixture's recorder. The tests keep their proxies
        // in local variables, which are gone before the fixture is.
        if (proxy) proxy->setDelegate(&recorder.delegate);
        return proxy;
    }
    // The one request the device received.
    Plist onlyRequest() {
        auto sent = sim->requests(kProxy);
        // An expectation and not an assertion, because gtest's fatal assertions work only in
        // functions returning void. With nothing logged the caller gets an empty Plist and can go
        // on to report its own mismatch.
        EXPECT_EQ(sent.size(), 1u);
        return sent.empty() ? Plist() : sent.back().message;
    }

    Recorder recorder;
};

// The simulated device's own service.

TEST_F(InstallationProxyTest, BrowseGathersEveryReplyAndKeepsTheTypeAsked) {
    Plist apps = Plist::array();
    std::vector<std::string> all, user;
    // Even numbers are User and odd ones System, so of the 23 applications 12 are expected from
    // the filtered browse. The types alternate, so the filter has to work within a reply and not
    // only between replies.
    for (int i = 0; i < 23; ++i) {
        const std::string id = "com.example.app" + std::to_string(i);
        const char* type = i % 2 ? "System" : "User";
        apps.append(app(id, "App " + std::to_string(i), type));
        all.push_back(id);
        if (i % 2 == 0) user.push_back(id);
    }
    sim->setApplications(apps);
    auto proxy = makeProxy();
    ASSERT_TRUE(proxy);

    auto everything = proxy->browse(std::nullopt);
    ASSERT_TRUE(everything);
    EXPECT_EQ(ids(*everything), all);  // several replies, in the device's order
    auto users = proxy->browse(std::string("User"));
    ASSERT_TRUE(users);
    EXPECT_EQ(ids(*users), user);
    // A type that no application has gives an empty list, which is an answer; having no answer at
    // all is the separate case of the later tests.
    auto none = proxy->browse(std::string("Hidden"));
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    EXPECT_TRUE(recorder.calls.empty());  // a browse tells the delegate nothing

    // The type is never sent: the proxy filters what it gathers.
    PlistRef attributes = PlistRef::array();
    // The order counts, because the request is compared as text and these names form an array.
    for (const char* name :
         {"CFBundleIdentifier", "DynamicDiskUsage", "StaticDiskUsage", "CFBundleName", "CFBundleDisplayName",
          "CFBundleVersion", "CFBundleShortVersionString", "Path", "CFBundleSupportedPlatforms", "ApplicationType",
          "MinimumOSVersion", "UIDeviceFamily", "SignerIdentity", "CFBundleExecutable"})
        attributes.append(PlistRef::string(name));
    PlistRef options = PlistRef::dict();
    options.set("ReturnAttributes", std::move(attributes));
    PlistRef expected = PlistRef::dict();
    expected.set("Command", PlistRef::string("Browse"));
    expected.set("ClientOptions", std::move(options));
    // The browses for no type, "User" and "Hidden" must all have sent this same request, which
    // shows that the filtering is done on this side.
    for (const auto& sent : sim->requests(kProxy)) EXPECT_EQ(xmlOf(sent.message.get()), expected.toXml());
    // Guards the loop above, which would check nothing if the log were empty.
    EXPECT_EQ(sim->countRequests(kProxy, "Browse"), 3u);
}

TEST_F(InstallationProxyTest, BrowseFilteredAsksThePredicateAboutEachApplication) {
    auto proxy = makeProxy();
    ASSERT_TRUE(proxy);
    std::vector<std::string> asked;
    auto kept = proxy->browseFiltered([&](const AMApplication& a) {
        asked.push_back(*a.bundleid());
        // rfind with position 0 tries a match only at the very start, so this asks whether the
        // identifier begins with "com.apple.".
        return a.bundleid()->rfind("com.apple.", 0) == 0;
    });
    ASSERT_TRUE(kept);
    EXPECT_EQ(ids(*kept), (std::vector<std::string>{"com.apple.mobilesafari", "com.apple.MobileAddressBook"}));
    // Each application is asked about once, in the device's order, including the one that is then
    // left out.
    EXPECT_EQ(asked, (std::vector<std::string>{"com.apple.mobilesafari", "com.apple.MobileAddressBook",
                                               "com.example.notebook"}));
    // An empty predicate keeps every application and is not called.
    auto all = proxy->browseFiltered(AMInstallationProxy::Predicate());
    ASSERT_TRUE(all);
    EXPECT_EQ(all->size(), 3u);
    EXPECT_EQ(*(*all)[2]->appname(), "Notebook");
}

TEST_F(InstallationProxyTest, LookupReportsToTheDelegateAndKeysApplicationsByIdentifier) {
    auto proxy = makeProxy();
    ASSERT_TRUE(proxy);
    auto found = proxy->lookupTypeWithAttribute(std::nullopt, std::nullopt);
    ASSERT_TRUE(found);
    std::set<std::string> keys;
    for (const auto& [id, a] : *found) {
        keys.insert(id);
        // The key of an entry and the identifier inside its application must agree.
        EXPECT_EQ(a->bundleid(), id);
    }
    EXPECT_EQ(keys, (std::set<std::string>{"com.apple.mobilesafari", "com.apple.MobileAddressBook",
                                           "com.example.notebook"}));
    EXPECT_EQ(found->at("com.apple.MobileAddressBook")->appname(), "Contacts");

    Plist sent = onlyRequest();
    // Fatal, because the lines below index the three calls.
    ASSERT_EQ(recorder.names(), (std::vector<std::string>{"started", "continues", "completed"}));
    // "started" and "completed" both carry the request, while "continues" carries the device's
    // reply. A delegate can thus tell from the first and last call which command they belong to.
    EXPECT_EQ(recorder.calls[0].second.toXml(), xmlOf(sent.get()));
    EXPECT_EQ(recorder.calls[2].second.toXml(), xmlOf(sent.get()));
    EXPECT_EQ(PlistRef::stringOf(recorder.calls[1].second["Status"]), "Complete");
    EXPECT_TRUE(recorder.calls[1].second["LookupResult"]);

    // The device answers the type it is sent.
    auto users = proxy->lookupTypeWithAttribute(std::string("User"), std::string("CFBundleIdentifier"));
    ASSERT_TRUE(users);
    // Here the type does go into the request and the device does the selecting, the reverse of a
    // browse.
    ASSERT_EQ(users->size(), 1u);
    EXPECT_EQ(users->begin()->first, "com.example.notebook");
}

// The requests, exactly; a null argument ends the request at its key.

TEST_F(InstallationProxyTest, RequestsAsTheDeviceReceivesThem) {
    // Every request is answered with "Complete" at once, so each operation ends after one reply
    // whatever it asked for.
    serveScript(*sim, always({status("Complete")}));
    auto proxy = makeProxy();
    ASSERT_TRUE(proxy);
    // A named empty optional, so that the calls in the table read as "this argument is missing".
    const std::optional<std::string> none;
    const std::string id = "com.example.notebook", path = "PublicStaging/notebook.ipa";
    struct Case {
        const char* what;
        std::function<void(AMInstallationProxy&)> call;
        const char* expected;  // the dictionary as XML body
    };
    // A missing argument cuts off everything after it too. Upgrade writes the package, the
    // identifier and then the options: with a path but no identifier it ends after PackagePath and
    // has no ClientOptions, and without a path the identifier is lost as well. For archive,
    // container and payload together give "All", container alone "DocumentsOnly" and payload alone
    // "ApplicationOnly"; SkipUninstall is the opposite of the last argument.
    const Case cases[] = {
        {"archive all", [&](AMInstallationProxy& p) { p.archiveContainerPayloadUninstall(id, true, true, false); },
         "<key>Command</key><string>Archive</string><key>ApplicationIdentifier</key><string>com.example.notebook</string>"
         "<key>ClientOptions</key><dict><key>ArchiveType</key><string>All</string><key>SkipUninstall</key><true/></dict>"},
        {"archive documents, uninstalling",
         [&](AMInstallationProxy& p) { p.archiveContainerPayloadUninstall(id, true, false, true); },
         "<key>Command</key><string>Archive</string><key>ApplicationIdentifier</key><string>com.example.notebook</string>"
         "<key>ClientOptions</key><dict><key>ArchiveType</key><string>DocumentsOnly</string>"
         "<key>SkipUninstall</key><false/></dict>"},
        {"archive payload", [&](AMInstallationProxy& p) { p.archiveContainerPayloadUninstall(id, false, true, false); },
         "<key>Command</key><string>Archive</string><key>ApplicationIdentifier</key><string>com.example.notebook</string>"
         "<key>ClientOptions</key><dict><key>ArchiveType</key><string>ApplicationOnly</string>"
         "<key>SkipUninstall</key><true/></dict>"},
        {"archive without identifier",
         [&](AMInstallationProxy& p) { p.archiveContainerPayloadUninstall(none, true, true, true); },
         "<key>Command</key><string>Archive</string>"},
        {"restore", [&](AMInstallationProxy& p) { p.restore(id); },
         "<key>Command</key><string>Restore</string><key>ApplicationIdentifier</key><string>com.example.notebook</string>"},
        {"restore without identifier", [&](AMInstallationProxy& p) { p.restore(none); },
         "<key>Command</key><string>Restore</string>"},
        {"remove archive", [&](AMInstallationProxy& p) { p.removeArchive(id); },
         "<key>Command</key><string>RemoveArchive</string><key>ApplicationIdentifier</key>"
         "<string>com.example.notebook</string>"},
        {"remove archive without identifier", [&](AMInstallationProxy& p) { p.removeArchive(none); },
         "<key>Command</key><string>RemoveArchive</string>"},
        {"uninstall", [&](AMInstallationProxy& p) { p.uninstall(id); },
         "<key>Command</key><string>Uninstall</string><key>ApplicationIdentifier</key><string>com.example.notebook</string>"},
        {"uninstall without identifier", [&](AMInstallationProxy& p) { p.uninstall(none); },
         "<key>Command</key><string>Uninstall</string>"},
        {"install", [&](AMInstallationProxy& p) { p.install(path); },
         "<key>Command</key><string>Install</string><key>PackagePath</key><string>PublicStaging/notebook.ipa</string>"
         "<key>ClientOptions</key><dict><key>PackageType</key><string>Developer</string></dict>"},
        {"install without package", [&](AMInstallationProxy& p) { p.install(none); },
         "<key>Command</key><string>Install</string>"},
        {"upgrade", [&](AMInstallationProxy& p) { p.upgradeFrom(id, path); },
         "<key>Command</key><string>Upgrade</string><key>PackagePath</key><string>PublicStaging/notebook.ipa</string>"
         "<key>ApplicationIdentifier</key><string>com.example.notebook</string>"
         "<key>ClientOptions</key><dict><key>PackageType</key><string>Developer</string></dict>"},
        {"upgrade without identifier", [&](AMInstallationProxy& p) { p.upgradeFrom(none, path); },
         "<key>Command</key><string>Upgrade</string><key>PackagePath</key><string>PublicStaging/notebook.ipa</string>"},
        {"upgrade without package", [&](AMInstallationProxy& p) { p.upgradeFrom(id, none); },
         "<key>Command</key><string>Upgrade</string>"},
        {"lookup of any type", [&](AMInstallationProxy& p) { p.lookupTypeWithAttribute(none, std::string("Path")); },
         "<key>Command</key><string>Lookup</string><key>ClientOptions</key><dict><key>ApplicationType</key>"
         "<string>Any</string><key>Attribute</key><string>Path</string></dict>"},
        {"lookup without attribute", [&](AMInstallationProxy& p) { p.lookupTypeWithAttribute(std::string("User"), none); },
         "<key>Command</key><string>Lookup</string><key>ClientOptions</key><dict><key>ApplicationType</key>"
         "<string>User</string></dict>"},
        {"archive list", [&](AMInstallationProxy& p) { p.archivedAppInfo(); },
         "<key>Command</key><string>LookupArchives</string>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Emptied for each row, since onlyRequest expects a single entry.
        sim->clearRequests();
        c.call(*proxy);
        std::string xml = xmlOf(onlyRequest().get());
        // Line breaks and tabs are only the layout of the XML; none of the expected values
        // contains one, so they can be dropped before comparing.
        xml.erase(std::remove_if(xml.begin(), xml.end(), [](char ch) { return ch == '\n' || ch == '\t'; }), xml.end());
        // Cuts from behind the first "<dict>", which is 6 characters long, up to the last
        // "</dict>". Searching backwards for the end keeps a nested ClientOptions dictionary
        // whole. For "<dict><key>Command</key></dict>" the closing tag is at 24, so 24 - 0 - 6 =
        // 18 characters remain.
        const std::string body = xml.substr(xml.find("<dict>") + 6, xml.rfind("</dict>") - xml.find("<dict>") - 6);
        EXPECT_EQ(body, c.expected);
    }
}

TEST_F(InstallationProxyTest, ArchiveOfNothingSendsNothingAndTellsNobody) {
    serveScript(*sim, always({status("Complete")}));
    auto proxy = makeProxy();
    ASSERT_TRUE(proxy);
    // With neither container nor payload there is no archive type to ask for, so the call answers
    // no before the delegate or the device hears of it, even though uninstalling was requested.
    EXPECT_FALSE(proxy->archiveContainerPayloadUninstall(std::string("com.example.notebook"), false, false, true));
    EXPECT_TRUE(recorder.calls.empty());
    // The next request is the first the device sees.
    EXPECT_TRUE(proxy->restore(std::string("com.example.notebook")));
    // Had the archive call sent anything, the log would hold two requests and onlyRequest would
    // fail.
    EXPECT_EQ(onlyRequest().stringAt("Command"), "Restore");
}

// Reply loops.

TEST_F(InstallationProxyTest, LongOperationsReadUntilCompleteOrUntilNoReplyCanBeRead) {
    // A status other than "Complete" keeps the loop reading, whatever the percentage says.
    const Plist progress = reply({{"Status", Plist::string("RemovingApplication")},
                                  {"PercentComplete", Plist::uinteger(50)}});
    const Plist error = reply({{"Error", Plist::string("APIInternalError")},
                               {"ErrorDescription", Plist::string("Could not do it")}});
    struct Replies {
        const char* what;
        std::vector<std::string> frames;
        bool hangUp;
        // How many of the frames reach the delegate. They are the first ones in the list, a fact
        // the check of their contents relies on.
        size_t continues;
        bool complete;
        bool readFails;  // the loop ends on a read that fails
    };
    // An error reply is still handed to the delegate and then ends the loop without a further
    // read. An empty reply ends it as well but is not handed on, so the "Complete" behind it goes
    // unseen and continues is 1. The half reply is the first 30 bytes of a frame, 4 of length and
    // 26 of XML, so reading it fails when the peer hangs up.
    const Replies scripts[] = {
        {"progress then complete", {frame(progress), frame(status("Complete"))}, false, 2, true, false},
        {"complete at once", {frame(status("Complete"))}, false, 1, true, false},
        {"error, and the device says no more", {frame(error)}, false, 1, false, false},
        {"progress, error, hang-up", {frame(progress), frame(error)}, true, 2, false, false},
        {"progress, then hang-up", {frame(progress), frame(progress)}, true, 2, false, true},
        {"hang-up before any reply", {}, true, 0, false, true},
        {"an empty reply", {frame(progress), kEmptyFrame, frame(status("Complete"))}, false, 1, false, false},
        {"half a reply, then hang-up", {frame(progress), frame(status("Complete")).substr(0, 30)}, true, 1, false,
         true},
    };
    struct Operation {
        const char* name;
        std::function<bool(AMInstallationProxy&)> call;
        // Archive and restore do not tell how the operation ended: even a hang-up before any reply
        // leaves their answer at yes.
        bool yesOnceSent;  // else yes only after "Complete"
    };
    const std::string id = "com.example.notebook";
    const Operation operations[] = {
        {"uninstall", [&](AMInstallationProxy& p) { return p.uninstall(id); }, false},
        {"install", [&](AMInstallationProxy& p) { return p.install(std::string("PublicStaging/x.ipa")); }, false},
        {"upgrade", [&](AMInstallationProxy& p) { return p.upgradeFrom(id, std::string("PublicStaging/x.ipa")); }, false},
        {"remove archive", [&](AMInstallationProxy& p) { return p.removeArchive(id); }, false},
        {"archive", [&](AMInstallationProxy& p) { return p.archiveContainerPayloadUninstall(id, true, true, false); },
         true},
        {"restore", [&](AMInstallationProxy& p) { return p.restore(id); }, true},
    };
    for (const Replies& s : scripts) {
        // The script holds a reference to the row, which is fine because the table outlives the
        // loop. The service must be replaced before the proxies of this row are made.
        serveScript(*sim, [&s](const Plist&) { return Answer{s.frames, s.hangUp}; });
        for (const Operation& op : operations) {
            SCOPED_TRACE(std::string(s.what) + ": " + op.name);
            recorder.calls.clear();
            sim->clearRequests();
            // A new connection for each operation: the one before may have been hung up, or may
            // still hold the unread "Complete" after an empty reply, which the next operation
            // would take for its own.
            auto proxy = makeProxy();
            ASSERT_TRUE(proxy);
            const bool answer = op.call(*proxy);
            EXPECT_EQ(answer, op.yesOnceSent || s.complete);
            std::vector<std::string> expected{"started"};
            // Inserts that many copies of the word: for "progress, error, hang-up" the whole list
            // is started, continues, continues, completed. "completed" comes in every row, also
            // after failures.
            expected.insert(expected.end(), s.continues, "continues");
            expected.push_back("completed");
            EXPECT_EQ(recorder.names(), expected);
            Plist sent = onlyRequest();
            EXPECT_EQ(recorder.calls.front().second.toXml(), xmlOf(sent.get()));
            EXPECT_EQ(recorder.calls.back().second.toXml(), xmlOf(sent.get()));
            // substr(4) drops the length in front of the XML. Parsing and writing it again gives
            // both sides the same layout.
            for (size_t i = 0; i < s.continues; ++i)  // each reply as the device sent it
                EXPECT_EQ(recorder.calls[1 + i].second.toXml(), Plist::parse(s.frames[i].substr(4)).toXml());
            // Only a read that failed sets the last error. An error reported by the device, and an
            // empty reply, leave it unset, so callers learn of those from the answer or the
            // delegate.
            EXPECT_EQ(static_cast<bool>(proxy->lasterror()), s.readFails);
        }
    }
}

TEST_F(InstallationProxyTest, BrowseEndsAtTheFirstReplyThatIsNotBrowsing) {
    const Plist a = app("com.example.a", "A", "User"), b = app("com.example.b", "B", "System"),
                c = app("com.example.c", "C", "User");
    // A reply with this status announces that more follow; total is the number the device claims,
    // which need not match what it sends.
    auto browsing = [](Plist l, uint64_t total) {
        return reply({{"Status", Plist::string("BrowsingApplications")}, {"Total", Plist::uinteger(total)},
                      {"CurrentList", l}});
    };
    struct Case {
        const char* what;
        std::vector<std::string> frames;
        bool hangUp;
        // No value stands for a browse that gives no answer, which is different from an empty
        // list.
        std::optional<std::vector<std::string>> expected;
    };
    // The reply that ends the browse still contributes its entries: with a, then b without a
    // status, then c, the result is a and b, and c is not read. A failed read after at least one
    // reply keeps what was gathered, but when the very first reply is empty or missing there is no
    // answer.
    const Case cases[] = {
        {"three in a first reply that says complete",
         {frame(reply({{"Status", Plist::string("Complete")}, {"CurrentList", list({a, b, c})}}))}, false,
         std::vector<std::string>{"com.example.a", "com.example.b", "com.example.c"}},
        {"a reply without status ends it",
         {frame(browsing(list({a}), 3)), frame(reply({{"CurrentList", list({b})}})), frame(browsing(list({c}), 3))},
         false, std::vector<std::string>{"com.example.a", "com.example.b"}},
        {"hang-up after the first reply answers what came",
         {frame(browsing(list({a, b}), 3))}, true, std::vector<std::string>{"com.example.a", "com.example.b"}},
        {"entries that are not dictionaries are passed over, a huge total only sizes",
         {frame(browsing(list({Plist::string("junk"), a}), uint64_t(1) << 60)), frame(status("Complete"))}, false,
         std::vector<std::string>{"com.example.a"}},
        {"an empty first reply", {kEmptyFrame}, false, std::nullopt},
        {"no reply at all", {}, true, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        serveScript(*sim, [&c](const Plist&) { return Answer{c.frames, c.hangUp}; });
        auto proxy = makeProxy();
        ASSERT_TRUE(proxy);
        auto apps = proxy->browse(std::nullopt);
        // Fatal, so that reading c.expected below happens only when both sides have a value.
        ASSERT_EQ(apps.has_value(), c.expected.has_value());
        if (apps) {
            EXPECT_EQ(ids(*apps), *c.expected);
        }
    }
}

TEST_F(InstallationProxyTest, LookupOfOneReply) {
    const Plist a = app("com.example.a", "A", "User");
    struct Case {
        const char* what;
        std::vector<std::string> frames;
        bool hangUp;
        std::optional<std::set<std::string>> expected;
        size_t continues;
    };
    // An entry whose value is not a dictionary, like "odd", is dropped and the rest kept. A reply
    // without LookupResult, be it an error or a plain status, still counts as an answer and gives
    // an empty map. Only a missing or empty reply gives none.
    const Case cases[] = {
        {"the device's result", {frame(reply({{"LookupResult", reply({{"com.example.a", a}, {"odd", Plist::string("x")}})},
                                              {"Status", Plist::string("Complete")}}))},
         false, std::set<std::string>{"com.example.a"}, 1},
        {"no result in the reply", {frame(status("Complete"))}, false, std::set<std::string>{}, 1},
        {"an error reply", {frame(reply({{"Error", Plist::string("LookupFailed")}}))}, false, std::set<std::string>{}, 1},
        {"no reply", {}, true, std::nullopt, 0},
        {"an empty reply", {kEmptyFrame}, false, std::nullopt, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        serveScript(*sim, [&c](const Plist&) { return Answer{c.frames, c.hangUp}; });
        // The recorder belongs to the fixture and would otherwise carry the calls of the previous
        // row into this one.
        recorder.calls.clear();
        auto proxy = makeProxy();
        ASSERT_TRUE(proxy);
        auto found = proxy->lookupTypeWithAttribute(std::nullopt, std::nullopt);
        ASSERT_EQ(found.has_value(), c.expected.has_value());
        if (found) {
            std::set<std::string> keys;
            for (const auto& e : *found) keys.insert(e.first);
            EXPECT_EQ(keys, *c.expected);
        }
        // Even with no reply the delegate hears "started" and then "completed", so each start is
        // matched by an end.
        std::vector<std::string> expected{"started"};
        expected.insert(expected.end(), c.continues, "continues");
        expected.push_back("completed");
        EXPECT_EQ(recorder.names(), expected);
    }
}

TEST_F(InstallationProxyTest, ArchiveListIsTheDevicesLookupResult) {
    // The second archive has no details at all; it must still be listed, as the identifiers come
    // from the keys.
    const Plist archives = reply({{"com.example.a", reply({{"ArchiveSize", Plist::uinteger(4096)}})},
                                  {"com.example.b", Plist::dict()}});
    struct Case {
        const char* what;
        std::vector<std::string> frames;
        bool hangUp;
        bool answered;
    };
    // Stricter than the lookup of applications: a reply without a LookupResult dictionary is no
    // answer here, not an empty list.
    const Case cases[] = {
        {"archives", {frame(reply({{"LookupResult", archives}, {"Status", Plist::string("Complete")}}))}, false, true},
        {"no result", {frame(status("Complete"))}, false, false},
        {"a result that is no dictionary",
         {frame(reply({{"LookupResult", Plist::string("x")}, {"Status", Plist::string("Complete")}}))}, false, false},
        {"no reply", {}, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        serveScript(*sim, [&c](const Plist&) { return Answer{c.frames, c.hangUp}; });
        auto proxy = makeProxy();
        ASSERT_TRUE(proxy);
        PlistRef info = proxy->archivedAppInfo();
        EXPECT_EQ(static_cast<bool>(info), c.answered);
        if (info) {
            EXPECT_EQ(info.toXml(), archives.toXml());
        }
        // A second request on the same proxy. The script repeats its reply for it, and in the row
        // that hangs up there is nobody left to answer, so both calls must agree.
        auto bundleIds = proxy->archivedAppBundleIds();
        ASSERT_EQ(bundleIds.has_value(), c.answered);
        if (bundleIds) {
            // Compared as sets, so the order of the identifiers is left open.
            EXPECT_EQ(std::set<std::string>(bundleIds->begin(), bundleIds->end()),
                      (std::set<std::string>{"com.example.a", "com.example.b"}));
        }
        EXPECT_TRUE(recorder.calls.empty());
    }
}

TEST_F(InstallationProxyTest, RequestThatCannotBeSent) {
    auto proxy = makeProxy();
    ASSERT_TRUE(proxy);
    sim->cutConnections();
    // Waits until the device has let go of its side, so that the requests below meet a connection
    // that is already closed.
    ASSERT_TRUE(devicesim::waitUntil([&] { return sim->openConnections() == 0; }));
    const std::string id = "com.example.notebook";
    // Browse and the two archive queries fail without a word to the delegate; the calls in the
    // table below do notify it.
    EXPECT_FALSE(proxy->browse(std::nullopt));
    EXPECT_TRUE(proxy->lasterror());
    EXPECT_FALSE(proxy->archivedAppInfo());
    EXPECT_FALSE(proxy->archivedAppBundleIds());
    EXPECT_TRUE(recorder.calls.empty());
    struct Case {
        const char* what;
        std::function<bool(AMInstallationProxy&)> call;
    };
    const Case cases[] = {
        {"lookup", [](AMInstallationProxy& p) { return p.lookupTypeWithAttribute(std::nullopt, std::nullopt).has_value(); }},
        {"archive", [&](AMInstallationProxy& p) { return p.archiveContainerPayloadUninstall(id, true, false, false); }},
        {"restore", [&](AMInstallationProxy& p) { return p.restore(id); }},
        {"uninstall", [&](AMInstallationProxy& p) { return p.uninstall(id); }},
        {"install", [&](AMInstallationProxy& p) { return p.install(std::string("PublicStaging/x.ipa")); }},
        {"upgrade", [&](AMInstallationProxy& p) { return p.upgradeFrom(id, std::string("PublicStaging/x.ipa")); }},
        {"remove archive", [&](AMInstallationProxy& p) { return p.removeArchive(id); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        recorder.calls.clear();
        // Archive and restore answer no here as well: their yes needs a request that went out.
        EXPECT_FALSE(c.call(*proxy));
        EXPECT_TRUE(proxy->lasterror());
        // "started" is reported before the send is tried, and "completed" follows although nothing
        // was sent.
        EXPECT_EQ(recorder.names(), (std::vector<std::string>{"started", "completed"}));
    }
    EXPECT_EQ(sim->countRequests(kProxy), 0u);
}

TEST_F(InstallationProxyTest, TextThatIsNotUtf8IsNeverSent) {
    serveScript(*sim, always({status("Complete")}));
    auto proxy = makeProxy();
    ASSERT_TRUE(proxy);
    // The byte 0xff occurs in no valid UTF-8 text, so the request cannot be turned into XML. The
    // failure comes before anything is written, which is what keeps the connection usable for the
    // second uninstall.
    EXPECT_FALSE(proxy->uninstall(std::string("com.example.\xff")));
    EXPECT_EQ(proxy->lasterror(), "Can't convert request to XML");
    EXPECT_EQ(recorder.names(), (std::vector<std::string>{"started", "completed"}));
    EXPECT_EQ(sim->countRequests(kProxy), 0u);
    EXPECT_TRUE(proxy->uninstall(std::string("com.example.notebook")));  // the stream is still in step
}

TEST_F(InstallationProxyTest, DelegateMayTakeOnlySomeOperations) {
    // Two replies per request, so a delegate that is told of every reply counts 2.
    serveScript(*sim, always({status("Working"), status("Complete")}));
    auto proxy = makeProxy();
    ASSERT_TRUE(proxy);
    int continues = 0;
    InstallationProxyDelegate partial;
    // The other two operations are left unset, and the proxy has to pass over them instead of
    // calling them.
    partial.operationContinues = [&](plist_t) { ++continues; };
    proxy->setDelegate(&partial);
    EXPECT_TRUE(proxy->uninstall(std::string("com.example.notebook")));
    EXPECT_EQ(continues, 2);
    // Without a delegate the operation still reads its replies to the end and succeeds. It also
    // detaches partial, which is destroyed before the proxy when the test ends.
    proxy->setDelegate(nullptr);
    EXPECT_TRUE(proxy->uninstall(std::string("com.example.notebook")));
    EXPECT_EQ(continues, 2);
    // The recorder set by makeProxy was replaced before the first operation, and only one delegate
    // is told at a time.
    EXPECT_TRUE(recorder.calls.empty());
}

}  // namespace
