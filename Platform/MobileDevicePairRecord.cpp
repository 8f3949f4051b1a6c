// The host pair record that pairing makes: a root certificate of the host's
// own, a host certificate and a device certificate (for the device's public
// key) issued by it, the private keys, a new HostID and the system BUID, in
// the form usbmuxd keeps and libimobiledevice's tools read.
//
// The PKCS#1 public-key reader is deprecated in OpenSSL 3 but is the direct
// way to the form lockdown's DevicePublicKey has.
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include "Platform/MobileDevicePrivate.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>

namespace platform::mobiledevice {

namespace {

// Builds a complete pair record in memory and hands it back as a property list; sending and saving
// it is left to the caller. makePairRecord first parses the device's key, then generates two RSA
// keys, has makeCert issue the three certificates and stores their PEM bytes in a dictionary. Each
// key or certificate step runs only if the one before it gave a result, so a failure travels down
// as null to a single check.
constexpr int kRsaBits = 2048;
// 3650 days, or 315,360,000 seconds, with leap days not counted; the value still fits a 32-bit
// long.
constexpr long kValiditySeconds = 10L * 365 * 24 * 3600;

struct Freer {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(X509* p) const { X509_free(p); }
    void operator()(BIO* p) const { BIO_free(p); }
    void operator()(RSA* p) const { RSA_free(p); }
};
template <typename T>
using Owned = std::unique_ptr<T, Freer>;

// The bytes are copied out because the pointer leads into the BIO's own buffer, which goes when
// the caller's BIO is freed.
std::vector<uint8_t> bioBytes(BIO* bio) {
    char* data = nullptr;
    long size = BIO_get_mem_data(bio, &data);
    return data && size > 0 ? std::vector<uint8_t>(data, data + size) : std::vector<uint8_t>();
}

std::vector<uint8_t> certPem(X509* cert) {
    Owned<BIO> bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) return {};
    return bioBytes(bio.get());
}

// With no cipher or passphrase given, the key is written unencrypted, so clientContext can load it
// without a password callback.
std::vector<uint8_t> keyPem(EVP_PKEY* key) {
    Owned<BIO> bio(BIO_new(BIO_s_mem()));
    // "RSA PRIVATE KEY", the form pair records hold.
    if (!bio || PEM_write_bio_PrivateKey_traditional(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
        return {};
    return bioBytes(bio.get());
}

// OpenSSL parses `value` as it would a configuration file entry. X509_add_ext stores a copy, so
// the extension is freed here whether or not adding it worked.
bool addExtension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    if (!ext) return false;
    bool ok = X509_add_ext(cert, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    return ok;
}

// A certificate for `subject` signed by `issuerKey`; `issuer` null: self-signed.
Owned<X509> makeCert(EVP_PKEY* subject, EVP_PKEY* issuerKey, X509* issuer, bool ca) {
    Owned<X509> cert(X509_new());
    if (!cert) return nullptr;
    // The field counts from zero: 2 means X.509 v3, the version that allows extensions.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 0);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), kValiditySeconds);
    // Must come before the extensions: the "hash" key identifier is computed from the public key
    // already in the certificate.
    X509_set_pubkey(cert.get(), subject);
    X509* signer = issuer ? issuer : cert.get();
    bool ok = addExtension(cert.get(), signer, NID_basic_constraints, ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
    if (ok && !ca) {
        ok = addExtension(cert.get(), signer, NID_subject_key_identifier, "hash") &&
             addExtension(cert.get(), signer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    }
    // Signed last, since the signature covers all fields set above. X509_sign returns the
    // signature's length, so success is any positive number, not just 1.
    if (!ok || X509_sign(cert.get(), issuerKey, EVP_sha256()) <= 0) return nullptr;
    return cert;
}

// The memory BIO reads `pem` in place, without a copy. EVP_PKEY_set1_RSA takes a reference of its
// own, so `rsa` can be released on return.
Owned<EVP_PKEY> devicePublicKey(const std::vector<uint8_t>& pem) {
    Owned<BIO> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio) return nullptr;
    Owned<RSA> rsa(PEM_read_bio_RSAPublicKey(bio.get(), nullptr, nullptr, nullptr));
    if (!rsa) return nullptr;
    Owned<EVP_PKEY> key(EVP_PKEY_new());
    if (!key || EVP_PKEY_set1_RSA(key.get(), rsa.get()) != 1) return nullptr;
    return key;
}

std::string newHostId() {
    unsigned char b[16];
    if (RAND_bytes(b, sizeof b) != 1) return std::string();
    // Marks the random bytes as a version 4 UUID: 0xAB in b[6] becomes 0x4B, and 0xFF in b[8]
    // becomes 0xBF.
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
    // 32 hex digits, 4 hyphens and the terminating NUL.
    char out[37];
    snprintf(out, sizeof out, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0], b[1],
             b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return out;
}

void setData(plist_t dict, const char* key, const std::vector<uint8_t>& bytes) {
    plist_dict_set_item(dict, key, plist_new_data(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace

PlistRef makePairRecord(const std::vector<uint8_t>& devicePublicKeyPem, const std::string& buid) {
    Owned<EVP_PKEY> deviceKey = devicePublicKey(devicePublicKeyPem);
    Owned<EVP_PKEY> rootKey(deviceKey ? EVP_RSA_gen(kRsaBits) : nullptr);
    Owned<EVP_PKEY> hostKey(rootKey ? EVP_RSA_gen(kRsaBits) : nullptr);
    Owned<X509> root = hostKey ? makeCert(rootKey.get(), rootKey.get(), nullptr, true) : nullptr;
    Owned<X509> host = root ? makeCert(hostKey.get(), rootKey.get(), root.get(), false) : nullptr;
    Owned<X509> device = host ? makeCert(deviceKey.get(), rootKey.get(), root.get(), false) : nullptr;
    std::string hostId = newHostId();
    // OpenSSL's error queue belongs to the thread, and SSL_get_error looks at it; an entry left
    // here could distort the result of a later TLS call.
    ERR_clear_error();
    // A non-null `device` implies that all the keys and certificates before it exist; only the
    // HostID is made independently.
    if (!device || hostId.empty()) return PlistRef();

    PlistRef record = PlistRef::dict();
    setData(record.get(), "DeviceCertificate", certPem(device.get()));
    setData(record.get(), "HostCertificate", certPem(host.get()));
    setData(record.get(), "HostPrivateKey", keyPem(hostKey.get()));
    setData(record.get(), "RootCertificate", certPem(root.get()));
    setData(record.get(), "RootPrivateKey", keyPem(rootKey.get()));
    plist_dict_set_item(record.get(), "HostID", plist_new_string(hostId.c_str()));
    plist_dict_set_item(record.get(), "SystemBUID", plist_new_string(buid.c_str()));
    return record;
}

}  // namespace platform::mobiledevice
