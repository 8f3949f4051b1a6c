// Byte streams in the platform's stream shapes: a read stream over a service
// socket, read directly or scheduled on a run loop with a client callback, and
// output streams to a file or to memory.
//
// A read stream never closes the socket it reads: the socket belongs to whoever
// handed it in. Every wait on the socket goes through Platform/DeviceIo.h: a
// direct read waits at most one device-call deadline for its first byte; a
// scheduled stream watches the socket for as long as it stays scheduled and
// open (a log stream may be silent for hours, which is not a failure).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class RunLoop;

enum class StreamStatus { NotOpen, Opening, Open, Reading, Writing, AtEnd, Closed, Error };

// Client events (bits, combined into an event mask).
enum StreamEventType : unsigned {
    kStreamEventNone = 0,
    kStreamEventOpenCompleted = 1,
    kStreamEventHasBytesAvailable = 2,
    kStreamEventCanAcceptBytes = 4,
    kStreamEventErrorOccurred = 8,
    kStreamEventEndEncountered = 16,
};

class ReadStream;
typedef void (*ReadStreamClientCallBack)(ReadStream* stream, StreamEventType event, void* context);

class ReadStream {
public:
    // A stream over the socket, not yet open (the read half of the platform's
    // socket stream pair). Null for a negative descriptor.
    static std::shared_ptr<ReadStream> createWithSocket(int socket);

    ~ReadStream();
    ReadStream(const ReadStream&) = delete;
    ReadStream& operator=(const ReadStream&) = delete;

    bool open();
    // Stops delivering events; the socket stays open. A closed stream stays closed.
    void close();
    StreamStatus status() const;

    // Up to maxLength bytes: more than 0 read, 0 at the end of the data, -1 on a
    // failure (error() then describes it). Waits for data only when none is
    // ready and the stream is not scheduled, up to the device-call deadline.
    long read(uint8_t* buffer, size_t maxLength);
    bool hasBytesAvailable() const;
    // The description of the failure that put the stream in the Error status.
    std::optional<std::string> error() const;

    // The callback receives the events of the mask while the stream is open
    // and scheduled; a null callback removes the client. The context is not
    // owned. Events run on the run loop's thread, one at a time; "bytes
    // available" is raised again only after the callback returned.
    bool setClient(unsigned events, ReadStreamClientCallBack callback, void* context);
    // At most one run loop at a time.
    void scheduleWithRunLoop(const std::shared_ptr<RunLoop>& loop);
    void unscheduleFromRunLoop(const std::shared_ptr<RunLoop>& loop);

    struct State;

private:
    explicit ReadStream(int socket);
    std::shared_ptr<State> state_;
};

// A byte sink. Writes answer the number of bytes taken (which may be fewer
// than offered) or -1 on a failure.
class OutputStream {
public:
    // The file is created (or truncated, or appended to) when the stream opens.
    static std::shared_ptr<OutputStream> toFileAtPath(const std::string& path, bool append);
    // Collects everything written; data() gives it.
    static std::shared_ptr<OutputStream> toMemory();

    virtual ~OutputStream();
    OutputStream(const OutputStream&) = delete;
    OutputStream& operator=(const OutputStream&) = delete;

    bool open();
    void close();
    StreamStatus status() const { return status_; }
    long write(const uint8_t* buffer, size_t length);
    std::optional<std::string> error() const { return error_; }

    // The bytes a memory stream holds (empty for other kinds).
    virtual std::vector<uint8_t> data() const { return {}; }

protected:
    OutputStream() = default;
    // The kind's own open, write and close; a failing open sets the error text.
    virtual bool openSink(std::string* error) = 0;
    virtual long writeSink(const uint8_t* buffer, size_t length, std::string* error) = 0;
    virtual void closeSink() = 0;

private:
    StreamStatus status_ = StreamStatus::NotOpen;
    std::optional<std::string> error_;
};
