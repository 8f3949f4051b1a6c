#include "Platform/PlistLimits.h"

#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

namespace platform {

namespace {

constexpr char kBinaryMagic[] = "bplist00";
constexpr std::size_t kBinaryMagicLength = 8;
constexpr std::size_t kTrailerLength = 32;

uint64_t readBigEndian(const unsigned char* p, std::size_t width) {
    uint64_t v = 0;
    for (std::size_t i = 0; i < width; ++i) v = (v << 8) | p[i];
    return v;
}

// The binary format: objects, an offset table (one offset per object) and a trailer holding
// the widths of offsets and object references, the object count, the top object and where
// the offset table starts. Containers hold references (object indexes), which libplist
// resolves into a fresh node at every use.
class BinaryWalk {
public:
    BinaryWalk(const unsigned char* data, std::size_t size) : data_(data), size_(size) {}

    bool run(std::size_t maxDepth, std::size_t maxObjects) {
        if (!readTrailer()) return false;
        struct Frame {
            std::size_t refs;   // where the container's references start
            uint64_t count;     // references in the container
            uint64_t next;      // the next reference to visit
        };
        std::vector<Frame> stack;
        std::size_t visited = 0;
        uint64_t object = top_;
        for (;;) {
            if (++visited > maxObjects) return false;
            Frame frame{};
            if (!container(object, &frame.refs, &frame.count)) return false;
            if (frame.count > 0) {
                if (stack.size() + 1 > maxDepth) return false;
                stack.push_back(frame);
            }
            // The next reference to visit: climb out of finished containers first.
            while (!stack.empty() && stack.back().next == stack.back().count) stack.pop_back();
            if (stack.empty()) return true;
            Frame& top = stack.back();
            object = readBigEndian(data_ + top.refs + top.next * refSize_, refSize_);
            ++top.next;
            if (object >= objectCount_) return false;
        }
    }

private:
    bool readTrailer() {
        if (size_ < kBinaryMagicLength + kTrailerLength) return false;
        const unsigned char* t = data_ + size_ - kTrailerLength;
        offsetSize_ = t[6];
        refSize_ = t[7];
        objectCount_ = readBigEndian(t + 8, 8);
        top_ = readBigEndian(t + 16, 8);
        offsetTable_ = readBigEndian(t + 24, 8);
        std::size_t objectsEnd = size_ - kTrailerLength;
        if (offsetSize_ == 0 || offsetSize_ > 8 || refSize_ == 0 || refSize_ > 8) return false;
        if (objectCount_ == 0 || top_ >= objectCount_) return false;
        if (offsetTable_ < kBinaryMagicLength || offsetTable_ > objectsEnd) return false;
        if (objectCount_ > (objectsEnd - offsetTable_) / offsetSize_) return false;
        return true;
    }

    // Where object `index` starts, within the object area.
    bool offsetOf(uint64_t index, std::size_t* offset) const {
        uint64_t at = readBigEndian(data_ + offsetTable_ + index * offsetSize_, offsetSize_);
        if (at < kBinaryMagicLength || at >= offsetTable_) return false;
        *offset = static_cast<std::size_t>(at);
        return true;
    }

    // For an array, set or dictionary: where its references start and how many there are
    // (a dictionary's keys and values both); zero references for every other object. A
    // UTF-16 text holding the character 0 answers false: libplist keeps its length beyond
    // the first zero byte of its UTF-8 form and aborts the process when the text is read.
    bool container(uint64_t index, std::size_t* refs, uint64_t* count) const {
        std::size_t at;
        if (!offsetOf(index, &at)) return false;
        unsigned char marker = data_[at];
        unsigned type = marker >> 4;
        *count = 0;
        if (type != 0xA && type != 0xC && type != 0xD && type != 0x6) return true;
        uint64_t n = marker & 0x0F;
        std::size_t p = at + 1;
        if (n == 0x0F) {
            // The count follows as an integer object: marker 0x1N, then 2^N bytes.
            if (p >= offsetTable_ || (data_[p] >> 4) != 0x1) return false;
            std::size_t width = std::size_t{1} << (data_[p] & 0x0F);
            if (width > 8 || p + 1 + width > offsetTable_) return false;
            n = readBigEndian(data_ + p + 1, width);
            p += 1 + width;
        }
        if (type == 0x6) {
            if (n > (offsetTable_ - p) / 2) return false;
            for (uint64_t i = 0; i < n; ++i)
                if (data_[p + 2 * i] == 0 && data_[p + 2 * i + 1] == 0) return false;
            return true;
        }
        uint64_t perEntry = type == 0xD ? 2 : 1;
        uint64_t room = (offsetTable_ - p) / refSize_;
        if (n > room / perEntry) return false;
        *refs = p;
        *count = n * perEntry;
        return true;
    }

    const unsigned char* data_;
    std::size_t size_;
    std::size_t offsetSize_ = 0;
    std::size_t refSize_ = 0;
    uint64_t objectCount_ = 0;
    uint64_t top_ = 0;
    uint64_t offsetTable_ = 0;
};

bool startsWith(const char* p, const char* end, const char* text) {
    std::size_t n = std::strlen(text);
    return static_cast<std::size_t>(end - p) >= n && std::memcmp(p, text, n) == 0;
}

// Skips to just past `terminator`; null when it never comes.
const char* skipPast(const char* p, const char* end, const char* terminator) {
    std::size_t n = std::strlen(terminator);
    for (; static_cast<std::size_t>(end - p) >= n; ++p)
        if (std::memcmp(p, terminator, n) == 0) return p + n;
    return nullptr;
}

bool isNameEnd(char c) { return c == '>' || c == '/' || c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Whether the element name at `name` is dict or array.
bool nestingName(const char* name, const char* end) {
    for (const char* tag : {"dict", "array"}) {
        std::size_t n = std::strlen(tag);
        if (startsWith(name, end, tag) && name + n < end && isNameEnd(name[n])) return true;
    }
    return false;
}

// The '>' that ends the markup starting at p, or null. libplist reads past a
// '>' (and a "/>") inside double quotes where this scan would stop at it: such
// markup has two readings, one of which could hide an open or a close from
// the count, so it answers null too.
const char* markupEnd(const char* p, const char* end) {
    const char* close = static_cast<const char*>(std::memchr(p, '>', static_cast<std::size_t>(end - p)));
    if (!close) return nullptr;
    std::size_t quotes = 0;
    for (const char* q = p; q < close; ++q) quotes += *q == '"';
    return quotes % 2 == 0 ? close : nullptr;
}

// XML: every element is a node (keys included); dict and array elements nest.
// Markup whose extent libplist may read differently (see markupEnd; an
// instruction that libplist ends at a later "?>", a declaration with an
// internal subset that it ends at "]>") fails the check.
bool xmlWithinLimits(const char* p, const char* end, std::size_t maxDepth, std::size_t maxObjects) {
    std::size_t depth = 0;
    std::size_t elements = 0;
    while ((p = static_cast<const char*>(std::memchr(p, '<', static_cast<std::size_t>(end - p))))) {
        if (startsWith(p, end, "<!--")) {
            p = skipPast(p + 4, end, "-->");
        } else if (startsWith(p, end, "<![CDATA[")) {
            p = skipPast(p + 9, end, "]]>");
        } else if (startsWith(p, end, "<?")) {
            const char* close = markupEnd(p, end);
            if (!close || close - p < 3 || close[-1] != '?') return false;
            p = close + 1;
        } else if (startsWith(p, end, "<!")) {
            const char* close = markupEnd(p, end);
            if (!close || std::memchr(p, '[', static_cast<std::size_t>(close - p))) return false;
            p = close + 1;
        } else if (startsWith(p, end, "</")) {
            const char* name = p + 2;
            const char* close = markupEnd(p, end);
            if (!close) return false;
            if (nestingName(name, end) && depth > 0) --depth;
            p = close + 1;
        } else {
            const char* close = markupEnd(p, end);
            if (!close) return false;
            if (++elements > maxObjects) return false;
            bool selfClosed = close[-1] == '/';
            if (nestingName(p + 1, end) && !selfClosed && ++depth > maxDepth) return false;
            p = close + 1;
        }
        if (!p) return false;
    }
    return true;
}

}  // namespace

bool plistWithinLimits(const void* data, std::size_t size, std::size_t maxDepth, std::size_t maxObjects) {
    if (!data || size == 0) return false;
    const char* bytes = static_cast<const char*>(data);
    if (size >= kBinaryMagicLength && std::memcmp(bytes, kBinaryMagic, kBinaryMagicLength) == 0)
        return BinaryWalk(reinterpret_cast<const unsigned char*>(bytes), size).run(maxDepth, maxObjects);
    // A zero byte inside the document would do what a zero character does in binary (above);
    // only zero bytes after it, as a terminator, are let through.
    while (size > 0 && bytes[size - 1] == '\0') --size;
    if (std::memchr(bytes, '\0', size)) return false;
    return xmlWithinLimits(bytes, bytes + size, maxDepth, maxObjects);
}

plist_t plistFromDeviceBytes(const void* data, std::size_t size) {
    if (size > std::numeric_limits<uint32_t>::max() || !plistWithinLimits(data, size)) return nullptr;
    plist_t node = nullptr;
    plist_from_memory(static_cast<const char*>(data), static_cast<uint32_t>(size), &node);
    return node;
}

}  // namespace platform
