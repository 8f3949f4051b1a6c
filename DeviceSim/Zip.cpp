/*
 * Reads and writes zip archives held entirely in memory. The reader finds the end record from the
 * back, walks the central directory it points to, and takes method, sizes, checksum and offset
 * from there; the local header only confirms the entry and locates its data. Contents are then
 * copied or inflated and checked against the CRC. The writer builds the local entries and the
 * central directory as two strings side by side and joins them, with the end record last. Numbers
 * pass through le() and put(), so the host's byte order does not matter.
 */
#include "DeviceSim/Zip.h"

#include <zlib.h>

#include <cstdint>

namespace devicesim {

namespace {

constexpr uint32_t kLocalSig = 0x04034b50;
constexpr uint32_t kCentralSig = 0x02014b50;
constexpr uint32_t kEndSig = 0x06054b50;
constexpr size_t kLocalSize = 30, kCentralSize = 46, kEndSize = 22;
constexpr uint16_t kStored = 0, kDeflated = 8;
// 2024-01-01 00:00 in MS-DOS form: the archives need no real times.
constexpr uint16_t kDosDate = ((2024 - 1980) << 9) | (1 << 5) | 1;

// Builds the number from its highest byte down, so the bytes 50 4b 03 04 give 0x04034b50. Nothing
// is range-checked here: the caller must know that `at + n` lies inside the string. The unsigned
// cast keeps bytes from 0x80 up from being sign-extended.
uint32_t le(const std::string& b, size_t at, int n) {
    uint32_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
    return v;
}

// The inverse of le(): low byte first, and bits above `n` bytes are dropped. put(b, 0x031e, 2)
// appends 1e 03.
void put(std::string& b, uint32_t v, int n) {
    for (int i = 0; i < n; ++i) b.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

uint32_t crcOf(const std::string& s) {
    return static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size())));
}

// Raw deflate (no zlib header), as zip stores it.
std::string deflateRaw(const std::string& in) {
    z_stream z{};
    if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return std::string();
    // deflateBound gives the worst-case size, so a single deflate call with Z_FINISH has room for
    // the whole stream.
    std::string out(deflateBound(&z, in.size()), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = reinterpret_cast<Bytef*>(&out[0]);
    z.avail_out = static_cast<uInt>(out.size());
    int rc = deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    // An empty result means failure; writeZip then stores the entry as it is.
    return rc == Z_STREAM_END ? out : std::string();
}

bool inflateRaw(const char* in, size_t n, size_t expected, std::string* out) {
    z_stream z{};
    if (inflateInit2(&z, -15) != Z_OK) return false;
    // The buffer has exactly the declared size: a longer stream cannot reach its end, and a
    // shorter one fails the total_out comparison below.
    out->assign(expected, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in));
    z.avail_in = static_cast<uInt>(n);
    z.next_out = reinterpret_cast<Bytef*>(expected ? &(*out)[0] : nullptr);
    z.avail_out = static_cast<uInt>(expected);
    int rc = inflate(&z, Z_FINISH);
    bool ok = rc == Z_STREAM_END && z.total_out == expected;
    inflateEnd(&z);
    return ok;
}

}  // namespace

bool readZip(const std::string& b, std::vector<ZipEntry>* out, std::string* why, size_t maxBytes) {
    // Every failure goes through here, so a caller never sees the entries read before the damage.
    auto fail = [&](const std::string& text) {
        if (why) *why = text;
        out->clear();
        return false;
    };
    out->clear();
    if (b.size() < kEndSize) return fail("too short for a zip archive");
    // The end record sits in the last 22 bytes plus at most a 64 KiB comment.
    size_t end = std::string::npos;
    size_t lowest = b.size() > kEndSize + 0xffff ? b.size() - kEndSize - 0xffff : 0;
    // The comparison uses the value before the decrement, so the scan starts at size - 22, still
    // tests `lowest` itself, and cannot wrap below zero when that is 0.
    for (size_t at = b.size() - kEndSize + 1; at-- > lowest;)
        if (le(b, at, 4) == kEndSig) {
            end = at;
            break;
        }
    if (end == std::string::npos) return fail("no end of central directory");
    const uint32_t count = le(b, end + 10, 2);
    const size_t cdSize = le(b, end + 12, 4), cdOffset = le(b, end + 16, 4);
    // All-ones fields are how zip64 says that the real value is kept elsewhere.
    if (count == 0xffff || cdOffset == 0xffffffff) return fail("zip64 archives are not supported");
    // The first test keeps `end - cdOffset` from wrapping in the second.
    if (cdOffset > end || cdSize > end - cdOffset) return fail("central directory out of range");

    size_t at = cdOffset, total = 0;
    for (uint32_t i = 0; i < count; ++i) {
        // The extra and comment lengths of the entry before may have moved `at` past the end
        // record, so the range is tested before anything is read.
        if (at + kCentralSize > end || le(b, at, 4) != kCentralSig) return fail("damaged central directory");
        const uint32_t flags = le(b, at + 8, 2), method = le(b, at + 10, 2), crc = le(b, at + 16, 4);
        // Sizes come from the central directory because a local header may leave them zero when
        // the writer streamed the entry.
        const size_t csize = le(b, at + 20, 4), usize = le(b, at + 24, 4);
        const size_t nameLen = le(b, at + 28, 2), extraLen = le(b, at + 30, 2), commentLen = le(b, at + 32, 2);
        const size_t local = le(b, at + 42, 4);
        if (at + kCentralSize + nameLen > end) return fail("damaged central directory");
        ZipEntry e;
        e.name = b.substr(at + kCentralSize, nameLen);
        at += kCentralSize + nameLen + extraLen + commentLen;

        if (flags & 1) return fail("encrypted entry " + e.name);
        if (local + kLocalSize > cdOffset || le(b, local, 4) != kLocalSig) return fail("damaged entry " + e.name);
        // The local name and extra lengths are read afresh, since the extra field may differ from
        // the central one. A header at 0 with a 9-byte name and no extra field puts the data at
        // 39.
        const size_t data = local + kLocalSize + le(b, local + 26, 2) + le(b, local + 28, 2);
        if (data > cdOffset || csize > cdOffset - data) return fail("damaged entry " + e.name);
        // Declared sizes are added up before anything is unpacked, so an archive over the limit
        // fails before memory is set aside for the entry that exceeds it.
        total += usize;
        if (total > maxBytes) return fail("contents too large");
        if (method == kStored) {
            if (csize != usize) return fail("damaged entry " + e.name);
            e.contents = b.substr(data, csize);
        } else if (method == kDeflated) {
            if (!inflateRaw(b.data() + data, csize, usize, &e.contents)) return fail("damaged entry " + e.name);
        } else {
            return fail("unsupported compression method in " + e.name);
        }
        if (crcOf(e.contents) != crc) return fail("checksum mismatch in " + e.name);
        out->push_back(std::move(e));
    }
    return true;
}

std::string writeZip(const std::vector<ZipEntry>& entries) {
    std::string body, central;
    for (const ZipEntry& e : entries) {
        const bool folder = !e.name.empty() && e.name.back() == '/';
        std::string packed = folder ? std::string() : deflateRaw(e.contents);
        // An empty file deflates to 2 bytes, which is not smaller than 0, so it is stored.
        const bool deflated = !folder && !packed.empty() && packed.size() < e.contents.size();
        const std::string& stored = deflated ? packed : e.contents;
        const uint32_t crc = crcOf(e.contents);
        // Taken before the local header is appended, because the central record must point at that
        // header's first byte.
        const uint32_t offset = static_cast<uint32_t>(body.size());

        // The 26 bytes that both headers share in the same order. With the signature they make up
        // the 30-byte local header; the central one adds 20 more around them.
        auto common = [&](std::string& b) {
            put(b, 20, 2);                                   // version needed: 2.0
            put(b, 0x0800, 2);                               // names are UTF-8
            put(b, deflated ? kDeflated : kStored, 2);
            put(b, 0, 2);                                    // time
            put(b, kDosDate, 2);
            put(b, crc, 4);
            put(b, static_cast<uint32_t>(stored.size()), 4);
            put(b, static_cast<uint32_t>(e.contents.size()), 4);
            put(b, static_cast<uint32_t>(e.name.size()), 2);
            put(b, 0, 2);                                    // extra field length
        };
        put(body, kLocalSig, 4);
        common(body);
        body += e.name;
        body += stored;

        put(central, kCentralSig, 4);
        put(central, 0x031e, 2);                             // made by: Unix, 3.0
        common(central);
        put(central, 0, 2);                                  // comment length
        put(central, 0, 2);                                  // disk
        put(central, 0, 2);                                  // internal attributes
        // The upper 16 bits hold the Unix mode, matching the "made by" field; 0x10 is the MS-DOS
        // folder attribute.
        put(central, folder ? (040755u << 16) | 0x10 : 0100644u << 16, 4);
        put(central, offset, 4);
        central += e.name;
    }
    std::string out = body + central;
    put(out, kEndSig, 4);
    put(out, 0, 2);
    put(out, 0, 2);
    put(out, static_cast<uint32_t>(entries.size()), 2);
    put(out, static_cast<uint32_t>(entries.size()), 2);
    put(out, static_cast<uint32_t>(central.size()), 4);
    // The central directory starts right after the local entries, so its offset is the size of
    // `body`.
    put(out, static_cast<uint32_t>(body.size()), 4);
    put(out, 0, 2);
    return out;
}

std::string applicationPackage(const std::string& bundle, const std::string& infoPlist, std::vector<ZipEntry> more) {
    std::vector<ZipEntry> entries{{"Payload/" + bundle + "/Info.plist", infoPlist}};
    for (auto& e : more) entries.push_back(std::move(e));
    return writeZip(entries);
}

}  // namespace devicesim
