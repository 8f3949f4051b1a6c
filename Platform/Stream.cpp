/*
 * Reads from a socket, and writes to a file or to memory, through streams that keep a status and
 * an error text. ReadStream holds its data in a shared State. Once it is open and has both a
 * callback and a run loop, a detached watcher thread polls the socket and queues one event at a
 * time on that loop, where deliver() calls the client. The methods that change this setup do so
 * under mu, release it, then call updateWatcher(), which takes mu itself. OutputStream keeps the
 * status rules while its subclasses move the bytes.
 */
#include "Platform/Stream.h"

#include "Platform/DeviceIo.h"
#include "Platform/RunLoop.h"

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// How often a scheduled stream's watcher looks up from the socket to notice
// that it was closed or unscheduled.
constexpr std::chrono::milliseconds kWatchSlice{100};

std::string errnoText(int err) { return std::strerror(err); }

}  // namespace

struct ReadStream::State : std::enable_shared_from_this<ReadStream::State> {
    explicit State(int fd) : fd(fd) {}

    const int fd;
    // Not owning: a watcher or a queued event can keep State alive after the stream is gone, so
    // only deliver() uses this, and only for the current generation.
    ReadStream* owner = nullptr;

    mutable std::mutex mu;
    std::condition_variable cv;
    StreamStatus status = StreamStatus::NotOpen;
    std::optional<std::string> error;
    unsigned events = 0;
    ReadStreamClientCallBack callback = nullptr;
    void* context = nullptr;
    std::shared_ptr<RunLoop> loop;

    // Each watcher serves one generation; a new generation retires the one before.
    unsigned generation = 0;
    // Stays true after a watcher has ended by itself on end or error, until updateWatcher()
    // retires it.
    bool watching = false;
    bool eventPending = false;               // an event is queued on the loop or being delivered
    std::thread::id deliveringOn;            // thread inside the callback, if any

    bool isOpenLocked() const {
        return status == StreamStatus::Open || status == StreamStatus::Reading || status == StreamStatus::AtEnd;
    }

    void fail(const std::string& text) {
        std::lock_guard<std::mutex> lock(mu);
        status = StreamStatus::Error;
        error = text;
    }

    // Starts or stops the watcher to match whether events can be delivered
    // (mu not held).
    void updateWatcher() {
        std::unique_lock<std::mutex> lock(mu);
        // Opening, setting a client and scheduling may come in any order; whichever completes the
        // set starts the watcher. At the end of the stream no more bytes can come, so none is
        // started.
        const bool wanted = isOpenLocked() && status != StreamStatus::AtEnd && loop && callback;
        if (wanted && !watching) {
            watching = true;
            // The thread holds its own reference to State, so it may outlive the stream. The first
            // watcher gets generation 1, retiring it makes 2, and the next one gets 3, so the old
            // thread sees that its 1 no longer matches and returns.
            std::thread([self = shared_from_this(), gen = ++generation] { self->watch(gen); }).detach();
            return;
        }
        if (!wanted && watching) {
            watching = false;
            ++generation;
            cv.notify_all();
            // A delivery under way on another thread must end before the
            // caller may free the owner or the context.
            if (deliveringOn != std::this_thread::get_id())
                cv.wait(lock, [this] { return deliveringOn == std::thread::id(); });
            // The watcher ends by itself at the end of its current slice: from
            // here it delivers nothing and only looks at the socket (a peek,
            // which takes no bytes), so the caller need not wait for it.
        }
    }

    void watch(unsigned gen) {
        for (;;) {
            {
                std::unique_lock<std::mutex> lock(mu);
                // Waits until the last event has been delivered. The peek leaves bytes in the
                // socket, so without this the same unread bytes would be announced again and
                // again.
                cv.wait(lock, [&] { return generation != gen || !eventPending; });
                if (generation != gen) return;
            }
            platform::IoStatus ready = platform::waitReadable(fd, platform::deadlineAfter(kWatchSlice));
            // Goes back to the generation check, so a retired watcher on a silent socket ends
            // after about 100 ms.
            if (ready == platform::IoStatus::TimedOut) continue;
            StreamEventType event = kStreamEventHasBytesAvailable;
            // Stands when the wait reports neither readiness nor a timeout; a failed peek puts its
            // own errno here.
            int err = EBADF;
            if (ready == platform::IoStatus::Ok) {
                char probe;
                ssize_t n = recv(fd, &probe, 1, MSG_PEEK | MSG_DONTWAIT);
                // A read() on another thread may have taken the bytes since the wait, so this is
                // no error: look again.
                if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
                if (n == 0) event = kStreamEventEndEncountered;
                if (n < 0) {
                    err = errno;
                    event = kStreamEventErrorOccurred;
                }
            } else {
                event = kStreamEventErrorOccurred;
            }
            if (event != kStreamEventHasBytesAvailable) {
                // A retired watcher leaves the stream's state alone.
                std::lock_guard<std::mutex> lock(mu);
                if (generation != gen) return;
                status = event == kStreamEventEndEncountered ? StreamStatus::AtEnd : StreamStatus::Error;
                if (event == kStreamEventErrorOccurred) error = errnoText(err);
            }
            // End and error are final, so the watcher posts them once and ends.
            if (!post(event, gen) || event != kStreamEventHasBytesAvailable) return;
        }
    }

    // Queues one event on the loop; false when it cannot be delivered.
    bool post(StreamEventType event, unsigned gen) {
        std::shared_ptr<RunLoop> target;
        {
            std::lock_guard<std::mutex> lock(mu);
            if (generation != gen || !loop) return false;
            target = loop;
            // Set before the event is queued, because the loop may deliver it before perform()
            // returns. Set afterwards, it would undo the clearing in deliver() and the watcher
            // would wait with nothing pending.
            eventPending = true;
        }
        bool queued = target->perform([self = shared_from_this(), event, gen] { self->deliver(event, gen); });
        // The loop's thread has ended and deliver() will not run, so the flag is taken back here.
        if (!queued) {
            std::lock_guard<std::mutex> lock(mu);
            eventPending = false;
        }
        return queued;
    }

    void deliver(StreamEventType event, unsigned gen) {
        std::unique_lock<std::mutex> lock(mu);
        // An event queued before the stream was closed or unscheduled carries an old generation
        // and is dropped here.
        if (generation == gen && callback && (events & event)) {
            ReadStreamClientCallBack cb = callback;
            void* ctx = context;
            deliveringOn = std::this_thread::get_id();
            // The callback runs without mu because it may call read(), close() or setClient(),
            // which lock it.
            lock.unlock();
            cb(owner, event, ctx);
            lock.lock();
            deliveringOn = std::thread::id();
        }
        // Cleared for dropped events too, since a newer watcher may be waiting on the same flag.
        // The notification also wakes an updateWatcher() that waits for the callback to return.
        eventPending = false;
        cv.notify_all();
    }
};

ReadStream::ReadStream(int socket) : state_(std::make_shared<State>(socket)) { state_->owner = this; }

ReadStream::~ReadStream() { close(); }

std::shared_ptr<ReadStream> ReadStream::createWithSocket(int socket) {
    if (socket < 0) return nullptr;
    return std::shared_ptr<ReadStream>(new ReadStream(socket));
}

// A stream opens once: no method sets the status back to NotOpen, so this fails after a close or
// an error.
bool ReadStream::open() {
    {
        std::lock_guard<std::mutex> lock(state_->mu);
        if (state_->status != StreamStatus::NotOpen) return false;
        state_->status = StreamStatus::Open;
    }
    state_->updateWatcher();
    return true;
}

// Ends event delivery but leaves the socket's descriptor open. The status must change first, since
// updateWatcher() decides by it.
void ReadStream::close() {
    {
        std::lock_guard<std::mutex> lock(state_->mu);
        if (state_->status == StreamStatus::Closed) return;
        state_->status = StreamStatus::Closed;
    }
    state_->updateWatcher();
}

StreamStatus ReadStream::status() const {
    std::lock_guard<std::mutex> lock(state_->mu);
    return state_->status;
}

std::optional<std::string> ReadStream::error() const {
    std::lock_guard<std::mutex> lock(state_->mu);
    return state_->error;
}

// Blocks until some bytes arrive, the stream ends or the deadline passes, and returns what one
// recv gave, which may be less than maxLength. mu is not held while it waits, so the status can
// still be asked for.
long ReadStream::read(uint8_t* buffer, size_t maxLength) {
    {
        std::lock_guard<std::mutex> lock(state_->mu);
        if (state_->status == StreamStatus::AtEnd) return 0;
        if (state_->status == StreamStatus::Error) return -1;
        if (!state_->isOpenLocked()) {
            state_->error = "The stream is not open";
            return -1;
        }
    }
    // recv with a length of 0 also returns 0, which would be taken for the end of the stream
    // below.
    if (maxLength == 0) return 0;
    // One deadline covers the whole call, so interruptions and repeated waits do not extend it.
    const platform::Deadline deadline = platform::deadlineAfter();
    for (;;) {
        ssize_t n = recv(state_->fd, buffer, maxLength, MSG_DONTWAIT);
        if (n > 0) return static_cast<long>(n);
        if (n == 0) {
            std::lock_guard<std::mutex> lock(state_->mu);
            // updateWatcher() is not called here, so a running watcher still peeks the end itself
            // and delivers the end event.
            state_->status = StreamStatus::AtEnd;
            return 0;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            state_->fail(errnoText(errno));
            return -1;
        }
        platform::IoStatus ready = platform::waitReadable(state_->fd, deadline);
        if (ready == platform::IoStatus::TimedOut) {
            state_->fail(errnoText(ETIMEDOUT));
            return -1;
        }
        if (ready != platform::IoStatus::Ok) {
            state_->fail(errnoText(EBADF));
            return -1;
        }
    }
}

bool ReadStream::hasBytesAvailable() const {
    char probe;
    // End of stream gives 0 and an error or an empty socket -1; all answer false and leave the
    // status unchanged.
    return recv(state_->fd, &probe, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

// A null callback removes the client. If that retires a watcher, the call returns only after a
// callback under way on another thread has finished, so the old context is no longer in use.
bool ReadStream::setClient(unsigned events, ReadStreamClientCallBack callback, void* context) {
    {
        std::lock_guard<std::mutex> lock(state_->mu);
        state_->events = callback ? events : 0;
        state_->callback = callback;
        state_->context = callback ? context : nullptr;
    }
    state_->updateWatcher();
    return true;
}

void ReadStream::scheduleWithRunLoop(const std::shared_ptr<RunLoop>& loop) {
    {
        std::lock_guard<std::mutex> lock(state_->mu);
        // A stream has one loop at a time; a second is ignored until the first is unscheduled.
        if (state_->loop) return;
        state_->loop = loop;
    }
    state_->updateWatcher();
}

void ReadStream::unscheduleFromRunLoop(const std::shared_ptr<RunLoop>& loop) {
    {
        std::lock_guard<std::mutex> lock(state_->mu);
        if (state_->loop != loop) return;
        state_->loop = nullptr;
    }
    state_->updateWatcher();
}

// Output streams.

namespace {

class FileOutputStream : public OutputStream {
public:
    FileOutputStream(std::string path, bool append) : path_(std::move(path)), append_(append) {}
    // The base destructor cannot reach this class's closeSink(), so the descriptor is released
    // here. After close() it is -1 and nothing happens.
    ~FileOutputStream() override { closeSink(); }

protected:
    bool openSink(std::string* error) override {
        // Without append, opening already empties an existing file, even if nothing is written
        // later.
        fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (append_ ? O_APPEND : O_TRUNC), 0644);
        if (fd_ < 0) *error = errnoText(errno);
        return fd_ >= 0;
    }
    long writeSink(const uint8_t* buffer, size_t length, std::string* error) override {
        for (;;) {
            ssize_t n = ::write(fd_, buffer, length);
            // May be less than length; the caller has to write the rest.
            if (n >= 0) return static_cast<long>(n);
            if (errno == EINTR) continue;
            *error = errnoText(errno);
            return -1;
        }
    }
    void closeSink() override {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    const std::string path_;
    const bool append_;
    int fd_ = -1;
};

class MemoryOutputStream : public OutputStream {
public:
    // The bytes stay readable after close(), since closeSink() keeps them.
    std::vector<uint8_t> data() const override { return bytes_; }

protected:
    bool openSink(std::string*) override { return true; }
    long writeSink(const uint8_t* buffer, size_t length, std::string*) override {
        bytes_.insert(bytes_.end(), buffer, buffer + length);
        return static_cast<long>(length);
    }
    void closeSink() override {}

private:
    std::vector<uint8_t> bytes_;
};

}  // namespace

OutputStream::~OutputStream() = default;

std::shared_ptr<OutputStream> OutputStream::toFileAtPath(const std::string& path, bool append) {
    return std::make_shared<FileOutputStream>(path, append);
}

std::shared_ptr<OutputStream> OutputStream::toMemory() { return std::make_shared<MemoryOutputStream>(); }

// Opens once, like ReadStream; a failed open leaves the Error status, and another attempt returns
// false. These methods take no lock, so calls on one stream must not overlap.
bool OutputStream::open() {
    if (status_ != StreamStatus::NotOpen) return false;
    std::string text;
    if (!openSink(&text)) {
        status_ = StreamStatus::Error;
        error_ = text;
        return false;
    }
    status_ = StreamStatus::Open;
    return true;
}

void OutputStream::close() {
    if (status_ == StreamStatus::Closed) return;
    // Runs after an error as well, so a file whose write failed still gets its descriptor closed.
    closeSink();
    status_ = StreamStatus::Closed;
}

long OutputStream::write(const uint8_t* buffer, size_t length) {
    // A failed write changes the status, so later writes stop here and error_ keeps the text of
    // that failure.
    if (status_ != StreamStatus::Open) return -1;
    std::string text;
    long n = writeSink(buffer, length, &text);
    if (n < 0) {
        status_ = StreamStatus::Error;
        error_ = text;
    }
    return n;
}
