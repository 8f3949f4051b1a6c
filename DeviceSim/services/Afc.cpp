// com.apple.afc: the connection is accepted and every request is read and logged; the file
// operations are not served yet, so each is answered with the status "operation not
// supported" (which keeps the host's packet numbering in step).
#include "DeviceSim/services/Service.h"

#include <cstdio>
#include <cstring>

namespace devicesim {

namespace {

constexpr char kAfcMagic[8] = {'C', 'F', 'A', '6', 'L', 'P', 'A', 'A'};
constexpr uint64_t kAfcHeaderSize = 40;
constexpr uint64_t kAfcOpStatus = 1;
constexpr uint64_t kAfcOpNotSupported = 15;
// Bigger than any request lid sends outside a file write.
constexpr uint64_t kAfcMaxPacket = 256u * 1024u * 1024u;

struct AfcHeader {
    char magic[8];
    uint64_t entireLength;
    uint64_t thisLength;
    uint64_t packetNum;
    uint64_t operation;
};
static_assert(sizeof(AfcHeader) == kAfcHeaderSize, "AFC header is 40 bytes");

struct OpName {
    uint64_t op;
    const char* name;
};
const OpName kOpNames[] = {
    {0x03, "ReadDir"},     {0x07, "TruncateFile"},  {0x08, "RemovePath"},       {0x09, "MakeDir"},
    {0x0A, "GetFileInfo"}, {0x0B, "GetDeviceInfo"}, {0x0D, "FileRefOpen"},      {0x0F, "FileRefRead"},
    {0x10, "FileRefWrite"}, {0x11, "FileRefSeek"},  {0x12, "FileRefTell"},      {0x14, "FileRefClose"},
    {0x15, "FileRefSetFileSize"}, {0x18, "RenamePath"}, {0x1B, "FileRefLock"}, {0x1C, "MakeLink"},
    {0x1E, "SetModTime"},  {0x22, "RemovePathAndContents"},
};

std::string opName(uint64_t op) {
    for (const auto& o : kOpNames)
        if (o.op == op) return o.name;
    char buf[24];
    snprintf(buf, sizeof buf, "0x%02llX", static_cast<unsigned long long>(op));
    return buf;
}

}  // namespace

void serveAfc(ServiceContext& ctx) {
    for (;;) {
        AfcHeader h;
        if (!ctx.conn.readExact(&h, sizeof h)) return;
        if (memcmp(h.magic, kAfcMagic, sizeof kAfcMagic) != 0 || h.entireLength < kAfcHeaderSize ||
            h.thisLength < kAfcHeaderSize || h.thisLength > h.entireLength || h.entireLength > kAfcMaxPacket)
            return;
        std::string body(h.entireLength - kAfcHeaderSize, '\0');
        if (!body.empty() && !ctx.conn.readExact(&body[0], body.size())) return;

        Plist logged = Plist::dict();
        logged.set("Operation", Plist::uinteger(h.operation));
        logged.set("PacketNumber", Plist::uinteger(h.packetNum));
        std::string headerPayload = body.substr(0, h.thisLength - kAfcHeaderSize);
        logged.set("HeaderPayload", Plist::data(headerPayload));
        ctx.record(opName(h.operation), logged);

        AfcHeader r{};
        memcpy(r.magic, kAfcMagic, sizeof kAfcMagic);
        r.entireLength = r.thisLength = kAfcHeaderSize + 8;
        r.packetNum = h.packetNum;
        r.operation = kAfcOpStatus;
        std::string reply(reinterpret_cast<const char*>(&r), sizeof r);
        uint64_t status = kAfcOpNotSupported;
        reply.append(reinterpret_cast<const char*>(&status), 8);
        if (!ctx.conn.writeAll(reply)) return;
    }
}

}  // namespace devicesim
