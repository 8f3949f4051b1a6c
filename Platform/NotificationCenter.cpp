/*
 * Delivers notifications by matching each post against a list of registrations that one mutex
 * guards. A post first records the ids of the matches, then looks each one up again just before
 * calling it, so the list may change between calls. Adding and removing touch only the list; the
 * observer pointer is compared and never dereferenced.
 */
#include "Platform/NotificationCenter.h"

const char* const NSApplicationWillTerminateNotification = "NSApplicationWillTerminateNotification";

NotificationCenter& NotificationCenter::defaultCenter() {
    // Never destroyed: observers may leave during static destruction.
    static NotificationCenter* center = new NotificationCenter;
    return *center;
}

// Registering twice keeps both entries, and a matching post calls each; an empty handler is
// dropped silently.
void NotificationCenter::addObserver(const void* observer, Handler handler, const std::string& name,
                                     const void* object) {
    if (!handler) return;
    std::lock_guard<std::mutex> lock(mutex_);
    registrations_.push_back(Registration{nextId_++, observer, name, object, std::move(handler)});
}

void NotificationCenter::removeObserver(const void* observer) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = registrations_.begin(); it != registrations_.end();) {
        it = it->observer == observer ? registrations_.erase(it) : it + 1;
    }
}

void NotificationCenter::removeObserver(const void* observer, const std::string& name, const void* object) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = registrations_.begin(); it != registrations_.end();) {
        // A wildcard here widens the removal, but a given name does not match registrations made
        // with an empty name.
        bool match = it->observer == observer && (name.empty() || it->name == name) &&
                     (!object || it->object == object);
        it = match ? registrations_.erase(it) : it + 1;
    }
}

void NotificationCenter::postNotification(const Notification& notification) {
    // Handlers run without the lock, so they may post, add or remove. A
    // registration removed during the post is not called after its removal.
    std::vector<unsigned long> ids;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const Registration& r : registrations_) {
            // A post with a null object reaches only registrations whose object is null too.
            if ((r.name.empty() || r.name == notification.name) && (!r.object || r.object == notification.object))
                ids.push_back(r.id);
        }
    }
    for (unsigned long id : ids) {
        Handler handler;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (const Registration& r : registrations_) {
                if (r.id == id) {
                    // Copied so that the function survives if the handler removes its own
                    // registration while running.
                    handler = r.handler;
                    break;
                }
            }
        }
        if (handler) handler(notification);
    }
}

void NotificationCenter::postNotificationName(const std::string& name, const void* object, plist_t userInfo) {
    Notification n;
    n.name = name;
    n.object = object;
    n.userInfo = userInfo;
    postNotification(n);
}
