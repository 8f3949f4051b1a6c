// The simulated device's zip archives: what it writes it reads back, and damaged archives
// are refused rather than half read.
#include "DeviceSim/Tls.h"
#include "DeviceSim/Zip.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using devicesim::readZip;
using devicesim::writeZip;
using devicesim::ZipEntry;

namespace {

std::vector<ZipEntry> sample() {
    return {
        {"Payload/", ""},
        {"Payload/A.app/Info.plist", std::string(4000, 'x') + "compressible"},  // deflated
        {"Payload/A.app/random.bin", devicesim::randomBytes(3000)},            // stored
        {"Payload/A.app/empty", ""},
    };
}

TEST(SimZip, WhatIsWrittenReadsBackEntryForEntry) {
    const std::vector<ZipEntry> in = sample();
    const std::string bytes = writeZip(in);
    EXPECT_LT(bytes.size(), 4000u + 3000u);  // the text was compressed
    std::vector<ZipEntry> out;
    std::string why;
    ASSERT_TRUE(readZip(bytes, &out, &why)) << why;
    ASSERT_EQ(out.size(), in.size());
    for (size_t i = 0; i < in.size(); ++i) {
        EXPECT_EQ(out[i].name, in[i].name);
        EXPECT_EQ(out[i].contents, in[i].contents) << in[i].name;
    }
    ASSERT_TRUE(readZip(writeZip({}), &out, &why)) << why;
    EXPECT_TRUE(out.empty());
}

TEST(SimZip, DamagedArchivesAreRefused) {
    const std::string good = writeZip(sample());
    // The stored random entry's bytes start after its 30-byte header and its name.
    const size_t randomName = good.find("Payload/A.app/random.bin");
    std::string flipped = good;
    flipped[randomName + 24 + 10] ^= 0x55;
    std::string badMethod = good;
    badMethod[10 + good.find("PK\x01\x02")] = 99;  // first entry: an unknown method
    struct Case {
        const char* what;
        std::string bytes;
        size_t limit;
    } cases[] = {
        {"empty", "", size_t(1) << 20},
        {"text", "not an archive at all, just some words", size_t(1) << 20},
        {"truncated", good.substr(0, good.size() - 30), size_t(1) << 20},
        {"contents changed", flipped, size_t(1) << 20},
        {"unknown method", badMethod, size_t(1) << 20},
        {"over the size limit", good, 5000},
    };
    for (const Case& c : cases) {
        std::vector<ZipEntry> out{{"left", "over"}};
        std::string why;
        EXPECT_FALSE(readZip(c.bytes, &out, &why, c.limit)) << c.what;
        EXPECT_FALSE(why.empty()) << c.what;
        EXPECT_TRUE(out.empty()) << c.what;
    }
}

}  // namespace
