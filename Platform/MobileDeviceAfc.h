// The mobile-device framework's AFC functions: our own client of the device's file protocol
// (AFC packets, ../shared/protocols-services.md) over the socket of a started AFC service
// ("com.apple.afc", "com.apple.afc2", "com.apple.crashreportcopymobile", or house arrest after
// a vend).
//
// Statuses. Every function that names a status returns an int, 0 for success. A status the
// device sends is passed through unchanged (its AFC codes: 1 unknown error, 4 read error /
// not a directory, 7 invalid argument / handle not open, 8 object not found, 9 object is a
// directory, 10 permission denied, 16 object exists, 18 no space left, ...). Our own side
// uses these:
//
//   status  name                    when
//   ------  ----------------------  -----------------------------------------------------------
//        7  kAFCInvalidArgument     a null connection, reader, handle place or path; an open
//                                   mode other than 1, 2, 3 (nothing is sent)
//       12  kAFCTimedOut            the call's deadline passed (the connection's I/O time-out,
//                                   platform::kDeviceCallDeadline when it is 0)
//       30  kAFCConnectionError     the device closed the socket, a send or receive failed, or
//                                   the connection is already broken (below)
//       31  kAFCReplyTooLarge       a reply longer than the call can take: a file read's data
//                                   beyond the count asked for, or any other reply over
//                                   kAFCMaxReplyLength (refused before a buffer is taken)
//       32  kAFCMalformedReply      not an AFC packet, another packet number, or a packet type
//                                   that does not answer the request
//
// After a status of 12, 30, 31 or 32 the packet stream is out of step with the device, so the
// connection is broken: every later call answers kAFCConnectionError without touching the
// socket. Statuses the device sends leave the connection usable.
//
// Deadlines. Each call (and each queued operation) sends its request and waits for the reply
// against one overall deadline through Platform/DeviceIo.h, so a silent or trickling device
// ends the call with kAFCTimedOut instead of holding it.
//
// Open modes of AFCFileRefOpen, as the device-manager callers use them, and the device's own
// mode each becomes:
//   1 read           -> device mode 1 ("r": read only; a missing file is status 8)
//   2 write          -> device mode 3 ("w": write only, created when missing, emptied when not)
//   3 read and write -> device mode 2 ("r+": read and write, created when missing, kept)
// Seek modes are the device's and are passed through: 0 from the start, 1 from the current
// position, 2 from the end.
//
// Threads: each function locks its connection, so a connection is never used by two calls at
// once; handles, readers and directories belong to the connection they came from.
#pragma once

#include "Platform/PlistRef.h"

#include <cstddef>
#include <cstdint>

struct afc_connection_private;
typedef afc_connection_private* AFCConnectionRef;
struct afc_key_value_private;
typedef afc_key_value_private* AFCKeyValueRef;
struct afc_directory_private;
typedef afc_directory_private* AFCDirectoryRef;
struct afc_operation_private;
typedef afc_operation_private* AFCOperationRef;
typedef uint64_t AFCFileRef;

constexpr int kAFCSuccess = 0;
constexpr int kAFCNotADirectory = 4;  // the device's status for opening a file as a directory
constexpr int kAFCInvalidArgument = 7;
constexpr int kAFCObjectNotFound = 8;
constexpr int kAFCTimedOut = 12;
constexpr int kAFCConnectionError = 30;
constexpr int kAFCReplyTooLarge = 31;
constexpr int kAFCMalformedReply = 32;

// Longest reply of any request but a file read: a listing of a folder with 100,000 entries,
// or a key/value list, stays far below it.
constexpr size_t kAFCMaxReplyLength = 16u * 1024 * 1024;

constexpr int kAFCLinkHard = 1;
constexpr int kAFCLinkSymbolic = 2;

// Takes over the socket (it is closed with the connection). `ioTimeout` is each call's
// deadline in seconds; 0 means platform::kDeviceCallDeadline. Nothing is sent.
int AFCConnectionOpen(int socket, uint32_t ioTimeout, AFCConnectionRef* connection);
// Closes the socket and frees the connection, whatever the status.
int AFCConnectionClose(AFCConnectionRef connection);
// The deadline of each call, in seconds (never 0); 0 for a null connection.
uint32_t AFCConnectionGetIOTimeout(AFCConnectionRef connection);
// What the last failing call of the connection reported: {"NSLocalizedDescription": text,
// "AFCErrorCode": status}, without the description for a status the table does not know;
// null when the last call succeeded or nothing failed yet.
PlistRef AFCConnectionCopyLastErrorInfo(AFCConnectionRef connection);

// Queued operations. The set-modification-time operation holds a path (UTF-8) and a time in
// nanoseconds since 1970; the allocator is not used, the context is kept for the caller.
AFCOperationRef AFCOperationCreateSetModTime(const void* allocator, const char* path, uint64_t nanoseconds,
                                             void* context);
// Sends the operation and waits for its answer (`timeout` seconds; 0 or less: the connection's).
// The status of the exchange; the device's answer is the operation's result status.
int AFCConnectionProcessOperation(AFCConnectionRef connection, AFCOperationRef operation, double timeout);
// The device's status for a processed operation; kAFCInvalidArgument before it was processed.
int AFCOperationGetResultStatus(AFCOperationRef operation);
void AFCOperationRelease(AFCOperationRef operation);

// Key/value readers over the device's answer (all read at open); keys and values stay valid
// until the reader is closed. AFCKeyValueRead gives 0 with null texts after the last pair.
int AFCDeviceInfoOpen(AFCConnectionRef connection, AFCKeyValueRef* reader);
int AFCFileInfoOpen(AFCConnectionRef connection, const char* path, AFCKeyValueRef* reader);
int AFCKeyValueRead(AFCKeyValueRef reader, const char** key, const char** value);
int AFCKeyValueClose(AFCKeyValueRef reader);

// Directory listings (the whole listing is read at open, "." and ".." included, as the device
// sends them). AFCDirectoryRead gives the next name, null after the last; the name stays valid
// until the directory is closed.
int AFCDirectoryOpen(AFCConnectionRef connection, const char* path, AFCDirectoryRef* directory);
int AFCDirectoryRead(AFCConnectionRef connection, AFCDirectoryRef directory, const char** entry);
int AFCDirectoryClose(AFCConnectionRef connection, AFCDirectoryRef directory);

// Path operations. A new directory's missing parents are made by the device.
int AFCDirectoryCreate(AFCConnectionRef connection, const char* path);
int AFCRemovePath(AFCConnectionRef connection, const char* path);
int AFCRenamePath(AFCConnectionRef connection, const char* oldPath, const char* newPath);
// type kAFCLinkHard or kAFCLinkSymbolic; `target` is what the new link at `path` points at.
int AFCLinkPath(AFCConnectionRef connection, int64_t type, const char* target, const char* path);

// Files.
int AFCFileRefOpen(AFCConnectionRef connection, const char* path, uint64_t mode, AFCFileRef* file);
int AFCFileRefClose(AFCConnectionRef connection, AFCFileRef file);
int AFCFileRefSeek(AFCConnectionRef connection, AFCFileRef file, int64_t offset, uint64_t mode);
int AFCFileRefTell(AFCConnectionRef connection, AFCFileRef file, uint64_t* position);
// Reads up to *count bytes; *count becomes the bytes read, 0 at the end of the file (and on a
// failure).
int AFCFileRefRead(AFCConnectionRef connection, AFCFileRef file, void* buffer, uint32_t* count);
// All `count` bytes are written when the status is 0.
int AFCFileRefWrite(AFCConnectionRef connection, AFCFileRef file, const void* bytes, uint32_t count);
int AFCFileRefSetFileSize(AFCConnectionRef connection, AFCFileRef file, uint64_t size);
