// The default notification centre: observers register for a name (or every
// name) and an object (or every object); a post calls the matching observers
// synchronously on the posting thread, in registration order.
#pragma once

#include <plist/plist.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

// Posted by the host when it quits.
extern const char* const NSApplicationWillTerminateNotification;

struct Notification {
    std::string name;
    const void* object = nullptr;   // the sender, not owned
    plist_t userInfo = nullptr;     // dictionary or null, borrowed for the post
};

class NotificationCenter {
public:
    using Handler = std::function<void(const Notification&)>;

    static NotificationCenter& defaultCenter();

    // An empty name matches every name, a null object every sender. The
    // observer pointer identifies the registration for removeObserver.
    void addObserver(const void* observer, Handler handler, const std::string& name, const void* object);
    // Removes every registration of the observer.
    void removeObserver(const void* observer);
    // Removes the observer's registrations for that name and object (empty
    // name or null object: any).
    void removeObserver(const void* observer, const std::string& name, const void* object);

    void postNotification(const Notification& notification);
    void postNotificationName(const std::string& name, const void* object, plist_t userInfo = nullptr);

    NotificationCenter() = default;
    NotificationCenter(const NotificationCenter&) = delete;
    NotificationCenter& operator=(const NotificationCenter&) = delete;

private:
    struct Registration {
        unsigned long id;
        const void* observer;
        std::string name;
        const void* object;
        Handler handler;
    };
    std::mutex mutex_;
    std::vector<Registration> registrations_;
    unsigned long nextId_ = 1;
};
