#include "Platform/Sha1.h"

#include <openssl/evp.h>

#include <cstring>

namespace platform {

void sha1(const void* data, std::size_t length, unsigned char digest[kSha1DigestLength]) {
    unsigned int written = 0;
    static const unsigned char kNothing = 0;
    if (EVP_Digest(data ? data : &kNothing, data ? length : 0, digest, &written, EVP_sha1(),
                   nullptr) != 1 ||
        written != kSha1DigestLength) {
        // libcrypto only fails here when it cannot allocate; never hand out stale bytes.
        std::memset(digest, 0, kSha1DigestLength);
    }
}

}  // namespace platform
