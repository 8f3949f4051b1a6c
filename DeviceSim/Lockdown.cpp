// lockdown as an iOS device answers it. Error replies are {Request, Error} with the device's
// own error strings and nothing else: libimobiledevice maps the string, and a "Result" key
// would turn it into an unknown error.
#include "DeviceSim/Lockdown.h"
#include "DeviceSim/DeviceState.h"
#include "DeviceSim/Tls.h"
#include "DeviceSim/services/Service.h"

#include <algorithm>
#include <chrono>

namespace devicesim {

namespace {

// Key of the clock value that getValue makes up when the null domain holds none.
constexpr const char* kClockKey = "TimeIntervalSince1970";

// Seconds since the Unix epoch as a real with its fraction, so 1500 ms past the epoch would read
// 1.5.
Plist clockNow() {
    auto now = std::chrono::system_clock::now().time_since_epoch();
    return Plist::real(std::chrono::duration<double>(now).count());
}

// The lockdown conversation on one connection. run() reads a request, handle() picks its method,
// and each method ends in send() or fail(), whose result travels back to run() to decide whether
// the loop goes on. What lasts between requests is only whether a session is open; trust, values
// and refusals live in the shared DeviceState and are read under its mutex.
class LockdownSession {
public:
    LockdownSession(std::shared_ptr<Device> device, Connection& conn)
        : device_(std::move(device)), s_(device_->state()), conn_(conn) {}

    void run() {
        for (;;) {
            Plist msg;
            // A failed read and a message that is not a dictionary both end the connection without
            // a reply.
            if (!conn_.readPlist(&msg) || msg.type() != PLIST_DICT) return;
            // A missing Request, or one that is not a string, reads as empty and is answered later
            // by handle().
            std::string request = msg.stringAt("Request");
            s_.record("lockdown", request, msg);
            Fault fault;
            // Cleared on every round, or a stray reply meant for one request would leak into the
            // next.
            stray_ = false;
            if (s_.faultFor("lockdown", request, &fault) && !s_.applyFault(conn_, fault))
                stray_ = fault == Fault::StrayReply;
            if (!handle(request, msg)) return;
        }
    }

private:
    // Keeps the device alive for as long as s_ refers into it. It must stay declared before s_,
    // because members are initialised in declaration order and s_ is bound through device_, the
    // constructor's argument having been moved from by then.
    std::shared_ptr<Device> device_;
    DeviceState& s_;
    Connection& conn_;
    bool inSession_ = false;
    bool stray_ = false;  // the StrayReply fault for this request
    std::string sessionId_;

    static Plist reply(const std::string& request) {
        Plist r = Plist::dict();
        r.set("Request", Plist::string(request));
        return r;
    }
    bool send(const Plist& r) { return conn_.writePlist(r, false); }
    // Returns whether the error was sent, not false for the error itself, so a refused request
    // leaves the connection open for the next one.
    bool fail(const std::string& request, const std::string& error) {
        Plist r = reply(request);
        r.set("Error", Plist::string(error));
        return send(r);
    }

    // False ends the connection.
    bool handle(const std::string& request, const Plist& msg) {
        // A copy of the configured error, because the map entry may change once the mutex is
        // released. An empty string means no failure is set.
        std::string failure;
        {
            std::lock_guard<std::mutex> g(s_.mu);
            auto failed = s_.failedRequests.find(request);
            if (failed != s_.failedRequests.end()) failure = failed->second;
        }
        // Comes before the dispatch, so a configured failure overrides every request, Goodbye
        // included; that one then gets the error and the connection stays open.
        if (!failure.empty()) return fail(request, failure);
        if (request == "QueryType") {
            Plist r = reply(request);
            r.set("Type", Plist::string("com.apple.mobile.lockdown"));
            return send(r);
        }
        if (request == "GetValue") return getValue(request, msg);
        if (request == "SetValue") return setValue(request, msg);
        if (request == "RemoveValue") return removeValue(request, msg);
        if (request == "StartSession") return startSession(request, msg);
        if (request == "StopSession") return stopSession(request);
        if (request == "Pair") return pair(request, msg);
        if (request == "ValidatePair") return validatePair(request, msg);
        if (request == "Unpair") return unpair(request, msg);
        if (request == "StartService") return startService(request, msg);
        if (request == "Goodbye") {
            // The result is ignored because the connection ends either way.
            send(reply(request));
            return false;
        }
        if (request.empty()) return fail(request, "MissingRequest");
        return fail(request, "InvalidRequest");
    }

    // Puts in only the names that are not empty, so a reply to a query for the whole null domain
    // carries neither Domain nor Key.
    static void echoDomainKey(Plist& r, const std::string& domain, const std::string& key) {
        if (!domain.empty()) r.set("Domain", Plist::string(domain));
        if (!key.empty()) r.set("Key", Plist::string(key));
    }

    // An empty domain means the null domain and an empty key means the whole domain. The value is
    // deep-copied while the mutex is held, so the reply can be built and sent after it is
    // released.
    bool getValue(const std::string& request, const Plist& msg) {
        std::string domain = msg.stringAt("Domain");
        std::string key = msg.stringAt("Key");
        Plist value;
        bool prohibited = false;
        {
            std::lock_guard<std::mutex> g(s_.mu);
            if (!inSession_) {
                // Before a session only the identity keys of the null domain are readable.
                prohibited = !domain.empty() || (!key.empty() && std::find(s_.preSessionKeys.begin(),
                                                                           s_.preSessionKeys.end(),
                                                                           key) == s_.preSessionKeys.end());
                // The null domain is stored under the empty string.
                plist_t d = prohibited ? nullptr : plist_dict_get_item(s_.domains.get(), "");
                if (prohibited) {
                } else if (key.empty()) {
                    // Asking for everything before a session is allowed, but the answer is built
                    // from the readable keys alone; those the device lacks are skipped.
                    value = Plist::dict();
                    for (const auto& k : s_.preSessionKeys)
                        if (plist_t v = d ? plist_dict_get_item(d, k.c_str()) : nullptr)
                            value.set(k, Plist(plist_copy(v)));
                } else if (plist_t v = d ? plist_dict_get_item(d, key.c_str()) : nullptr) {
                    value = Plist(plist_copy(v));
                }
            } else {
                // In a session any domain may be read. The clock is filled in on the copy, never
                // in the stored domain, so each query gets the current time. Asking for a whole
                // null domain that does not exist still ends as MissingValue, since set() does
                // nothing on a null Plist.
                plist_t d = plist_dict_get_item(s_.domains.get(), domain.c_str());
                if (d && key.empty()) value = Plist(plist_copy(d));
                else if (d && plist_get_node_type(d) == PLIST_DICT)
                    if (plist_t v = plist_dict_get_item(d, key.c_str())) value = Plist(plist_copy(v));
                // The device clock, unless a test fixed it.
                if (domain.empty() && key.empty() && !value.hasKey(kClockKey)) value.set(kClockKey, clockNow());
                else if (domain.empty() && key == kClockKey && !value) value = clockNow();
            }
        }
        // Replies go out with the device unlocked, so a slow host never stalls a test.
        if (prohibited) return fail(request, "GetProhibited");
        // Tested after the prohibition, so a host without a session learns that a key is off
        // limits, not whether it exists.
        if (!value) return fail(request, "MissingValue");
        if (stray_) {
            // An answer the host did not ask for, ahead of the real one.
            Plist other = reply(request);
            // The echoed key always differs from the requested one: a query for DeviceName gets
            // UniqueDeviceID, any other gets DeviceName. A host can therefore tell the stray
            // answer by its Key.
            echoDomainKey(other, domain, key == "DeviceName" ? "UniqueDeviceID" : "DeviceName");
            other.set("Value", Plist::string("Fake iPhone"));
            if (!send(other)) return false;
        }
        Plist r = reply(request);
        echoDomainKey(r, domain, key);
        r.set("Value", std::move(value));
        return send(r);
    }

    // With a key it stores one value. Without one, Value must be a dictionary and its entries are
    // stored one by one in the domain, so keys it does not name are left alone; a string without a
    // key is answered MissingKey.
    bool setValue(const std::string& request, const Plist& msg) {
        std::string domain = msg.stringAt("Domain");
        std::string key = msg.stringAt("Key");
        Plist value = msg.copyAt("Value");
        if (!inSession_) return fail(request, "SetProhibited");
        if (!value) return fail(request, "MissingValue");
        if (key.empty() && value.type() != PLIST_DICT) return fail(request, "MissingKey");
        if (key.empty()) {
            for (const auto& k : value.keys()) device_->setValue(domain, k, value.copyAt(k));
        } else {
            device_->setValue(domain, key, std::move(value));
        }
        Plist r = reply(request);
        echoDomainKey(r, domain, key);
        return send(r);
    }

    bool removeValue(const std::string& request, const Plist& msg) {
        std::string domain = msg.stringAt("Domain");
        std::string key = msg.stringAt("Key");
        if (!inSession_) return fail(request, "RemoveProhibited");
        // No key means the whole domain. The reply is a success whether or not there was anything
        // to remove.
        if (key.empty()) device_->removeDomain(domain);
        else device_->removeValue(domain, key);
        Plist r = reply(request);
        echoDomainKey(r, domain, key);
        return send(r);
    }

    // Opens a session for a trusted host. Starting again while one is open simply replaces the
    // session id.
    bool startSession(const std::string& request, const Plist& msg) {
        std::string hostId = msg.stringAt("HostID");
        if (hostId.empty()) return fail(request, "MissingHostID");
        bool ssl, trusted;
        {
            std::lock_guard<std::mutex> g(s_.mu);
            trusted = s_.trustedHosts.count(hostId) != 0;
            // With sessionSsl set, a plain connection gives true and one already in TLS gives
            // false.
            ssl = s_.sessionSsl && !conn_.tls();
        }
        if (!trusted) return fail(request, "InvalidHostID");
        inSession_ = true;
        sessionId_ = newUuid();
        Plist r = reply(request);
        r.set("SessionID", Plist::string(sessionId_));
        // True only when a handshake follows; a session started again inside TLS stays in it.
        r.set("EnableSessionSSL", Plist::boolean(ssl));
        // The reply must leave before startTls, since the host learns from it that a handshake is
        // due.
        if (!send(r)) return false;
        // A real device starts TLS right after this answer; the host's handshake follows.
        Fault fault;
        // The SessionTLS fault is looked up only when a handshake is due. Silent leaves the host's
        // handshake unanswered and then ends the connection.
        if (ssl && s_.faultFor("lockdown", "SessionTLS", &fault) && fault == Fault::Silent) {
            conn_.drain();
            return false;
        }
        if (ssl && !s_.startTls(conn_)) return false;
        return true;
    }

    bool stopSession(const std::string& request) {
        if (!inSession_) return fail(request, "SessionInactive");
        inSession_ = false;
        sessionId_.clear();
        // Sent before stopTls, so the confirmation still travels inside TLS; the connection then
        // carries on in plain form.
        if (!send(reply(request))) return false;
        if (conn_.tls()) return conn_.stopTls();
        return true;
    }

    // A lock outranks the pairing policy, and the policy applies only to hosts not yet trusted:
    // with TrustPending a known host still pairs. Success trusts the host and replaces its escrow
    // bag, so a bag from an earlier pairing is no longer the stored one.
    bool pair(const std::string& request, const Plist& msg) {
        Plist rec = msg.copyAt("PairRecord");
        std::string hostId = rec.stringAt("HostID");
        if (rec.type() != PLIST_DICT || hostId.empty()) return fail(request, "InvalidPairRecord");
        std::string error;
        std::string bag = randomBytes(kEscrowBagBytes);
        {
            std::lock_guard<std::mutex> g(s_.mu);
            bool trusted = s_.trustedHosts.count(hostId) != 0;
            if (s_.locked) error = "PasswordProtected";
            else if (!trusted && s_.unpairedPolicy == PairingState::TrustPending) error = "PairingDialogResponsePending";
            else if (!trusted && s_.unpairedPolicy == PairingState::UserDenied) error = "UserDeniedPairing";
            if (error.empty()) {
                s_.trustedHosts.insert(hostId);
                s_.escrowBags[hostId] = bag;
            }
        }
        if (!error.empty()) return fail(request, error);
        Plist r = reply(request);
        r.set("EscrowBag", Plist::data(bag));
        return send(r);
    }

    bool validatePair(const std::string& request, const Plist& msg) {
        Plist rec = msg.copyAt("PairRecord");
        std::string hostId = rec.stringAt("HostID");
        bool trusted;
        {
            std::lock_guard<std::mutex> g(s_.mu);
            // A missing record yields an empty id, which is refused without a lookup.
            trusted = !hostId.empty() && s_.trustedHosts.count(hostId);
        }
        return trusted ? send(reply(request)) : fail(request, "InvalidHostID");
    }

    bool unpair(const std::string& request, const Plist& msg) {
        Plist rec = msg.copyAt("PairRecord");
        std::string hostId = rec.stringAt("HostID");
        // Takes the id from the top level when the record has none. An unknown id erases nothing
        // and still gets a success reply.
        if (hostId.empty()) hostId = msg.stringAt("HostID");
        {
            std::lock_guard<std::mutex> g(s_.mu);
            s_.trustedHosts.erase(hostId);
        }
        return send(reply(request));
    }

    bool startService(const std::string& request, const Plist& msg) {
        std::string name = msg.stringAt("Service");
        bool ssl = false;
        std::string error;
        {
            std::lock_guard<std::mutex> g(s_.mu);
            auto refused = s_.refused.find(name);
            // The first match wins: on a locked device an unknown service is InvalidService, not
            // PasswordProtected.
            if (!inSession_) error = "SessionInactive";
            else if (refused != s_.refused.end()) error = refused->second;
            else if (!findServiceHandler(name) && !s_.customServices.count(name)) error = "InvalidService";
            // A locked device opens services only to a host that shows the escrow bag it got
            // when pairing.
            else if (s_.locked && !s_.escrowBagValid(msg.copyAt("EscrowBag").asData()))
                error = "PasswordProtected";
            // A setting for this service beats the general one, so an entry of false keeps it
            // plain even when serviceSslAll is true.
            auto it = s_.serviceSsl.find(name);
            ssl = it != s_.serviceSsl.end() ? it->second : s_.serviceSslAll;
        }
        if (!error.empty()) return fail(request, error);
        // Reached only after all checks, so a refused request never opens a port.
        uint16_t port = s_.offerService(name, ssl);
        Plist r = reply(request);
        r.set("Service", Plist::string(name));
        r.set("Port", Plist::uinteger(port));
        // Left out rather than false when off, as a device does for a plain service.
        if (ssl) r.set("EnableServiceSSL", Plist::boolean(true));
        return send(r);
    }
};

}  // namespace

// Blocks until the conversation ends; every connection starts without a session.
void serveLockdown(const std::shared_ptr<Device>& device, Connection& conn) {
    LockdownSession(device, conn).run();
}

}  // namespace devicesim
