// SHA-1 of FIPS 180 (OpenSSL's libcrypto).
#pragma once

#include <cstddef>

namespace platform {

constexpr std::size_t kSha1DigestLength = 20;

void sha1(const void* data, std::size_t length, unsigned char digest[kSha1DigestLength]);

}  // namespace platform
