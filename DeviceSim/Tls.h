// Keys and certificates of the simulated devices and of the host records they come with.
#pragma once

#include "DeviceSim/Plist.h"

#include <openssl/ssl.h>

#include <string>

namespace devicesim {

// The device key's public half as PKCS#1 PEM ("-----BEGIN RSA PUBLIC KEY-----"), which is
// what lockdown's DevicePublicKey holds and what libimobiledevice builds certificates from.
// One key serves every simulated device of the process: generating RSA keys is slow and the
// host never compares them.
std::string devicePublicKeyPem();

// The TLS server context a device uses for its session and its services: the device key with
// a certificate for it. The host's certificate is not checked (a real device checks it against
// the pair record; the host tools never present a bad one).
SSL_CTX* deviceTlsContext();

// A complete host pair record as libimobiledevice writes one (certificates and keys as PEM
// data, HostID, SystemBUID, WiFiMACAddress), so that TLS works with it as well.
Plist makeHostPairRecord(const std::string& hostId, const std::string& systemBuid,
                         const std::string& wifiAddress);

// A fresh upper-case UUID text.
std::string newUuid();
// `n` random bytes.
std::string randomBytes(size_t n);

}  // namespace devicesim
