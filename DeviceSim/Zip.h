// Zip archives as application packages (.ipa) and the device's application archives use them:
// entries stored or deflated, no zip64, no encryption.
#pragma once

#include <string>
#include <vector>

namespace devicesim {

struct ZipEntry {
    std::string name;      // as stored, "/"-separated; a folder's name ends with "/"
    std::string contents;
};

// The entries of an archive, in the order of its central directory; false (and *why) when the
// bytes are no zip archive this reader understands, an entry is damaged (its checksum does not
// match) or the contents would exceed `maxBytes` in all.
bool readZip(const std::string& bytes, std::vector<ZipEntry>* out, std::string* why,
             size_t maxBytes = size_t(256) << 20);

// An archive of the entries; each is deflated when that makes it smaller, else stored.
std::string writeZip(const std::vector<ZipEntry>& entries);

// A minimal application package (.ipa) as the installation proxy takes it:
// "Payload/<bundle>/Info.plist" holding `infoPlist` (property-list text), then `more`.
std::string applicationPackage(const std::string& bundle, const std::string& infoPlist,
                               std::vector<ZipEntry> more = {});

}  // namespace devicesim
