// com.apple.mobile.file_relay: one request {Sources: [names]}, answered with
// {Status: "Acknowledged"}, the gzip-compressed cpio archive (portable ASCII "odc" format) of
// the requested sources' files, and the end of the connection; or with {Error: text}
// ("InvalidSource" for a source the device does not have or a request without sources, or
// the error a test set) and the end of the connection.
#include "DeviceSim/services/Service.h"

#include <zlib.h>

#include <cstdio>
#include <ctime>

namespace devicesim {

namespace {

constexpr unsigned kRegularFileMode = 0100644;

void appendOctal(std::string* out, unsigned long long value, int width) {
    char buf[32];
    snprintf(buf, sizeof buf, "%0*llo", width, value);
    *out += buf;
}

void appendCpioEntry(std::string* out, const std::string& path, const std::string& contents, unsigned mode,
                     unsigned long ino, time_t mtime) {
    *out += "070707";
    appendOctal(out, 0, 6);               // dev
    appendOctal(out, ino, 6);             // ino
    appendOctal(out, mode, 6);            // mode
    appendOctal(out, 501, 6);             // uid (mobile)
    appendOctal(out, 501, 6);             // gid
    appendOctal(out, 1, 6);               // nlink
    appendOctal(out, 0, 6);               // rdev
    appendOctal(out, mtime, 11);          // mtime
    appendOctal(out, path.size() + 1, 6); // namesize, with the NUL
    appendOctal(out, contents.size(), 11);
    *out += path;
    *out += '\0';
    *out += contents;
}

std::string gzip(const std::string& bytes) {
    z_stream z{};
    if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
    std::string out(deflateBound(&z, bytes.size()) + 32, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    z.avail_in = static_cast<uInt>(bytes.size());
    z.next_out = reinterpret_cast<Bytef*>(&out[0]);
    z.avail_out = static_cast<uInt>(out.size());
    int rc = deflate(&z, Z_FINISH);
    out.resize(rc == Z_STREAM_END ? z.total_out : 0);
    deflateEnd(&z);
    return out;
}

Plist errorReply(const std::string& error) {
    Plist reply = Plist::dict();
    reply.set("Error", Plist::string(error));
    return reply;
}

}  // namespace

void serveFileRelay(ServiceContext& ctx) {
    Plist request;
    if (!ctx.receive(&request)) return;
    ctx.record("Sources", request);

    std::string archive;
    {
        RelayState& r = ctx.state.relays;
        std::lock_guard<std::mutex> g(r.mu);
        std::string error = r.fileRelayError;
        plist_t sources = request.at("Sources");
        const uint32_t count =
            sources && plist_get_node_type(sources) == PLIST_ARRAY ? plist_array_get_size(sources) : 0;
        if (error.empty() && count == 0) error = "InvalidSource";
        const time_t now = time(nullptr);
        unsigned long ino = 1;
        for (uint32_t i = 0; error.empty() && i < count; ++i) {
            auto set = r.fileSets.find(plistString(plist_array_get_item(sources, i)));
            if (set == r.fileSets.end()) {
                error = "InvalidSource";
                break;
            }
            for (const auto& [path, contents] : set->second)
                appendCpioEntry(&archive, path, contents, kRegularFileMode, ino++, now);
        }
        if (!error.empty()) {
            ctx.send(errorReply(error));
            return;
        }
        appendCpioEntry(&archive, "TRAILER!!!", std::string(), 0, 0, 0);
    }
    Plist ack = Plist::dict();
    ack.set("Status", Plist::string("Acknowledged"));
    if (!ctx.send(ack)) return;
    ctx.conn.writeAll(gzip(archive));
}

}  // namespace devicesim
