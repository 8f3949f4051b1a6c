// The PKCS#1 encoders are deprecated in OpenSSL 3 but are the direct way to the formats
// lockdown and libimobiledevice use.
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include "DeviceSim/Tls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <mutex>

namespace devicesim {

namespace {

// Creates one set of RSA keys and X.509 certificates for the whole process and hands it out as PEM
// text, as a TLS server context and as host pair records. The set is made by the first call that
// reaches identity() and shared by later ones, so the certificates in a pair record and the key in
// the TLS context belong together. Random bytes and UUIDs are made independently of that set.
constexpr int kRsaBits = 2048;
// 10 * 365 days come to 315360000 seconds, which still fits a 32-bit long. Leap days are not
// counted, so the end falls a few days short of ten calendar years.
constexpr long kCertValiditySeconds = 10L * 365 * 24 * 3600;

struct Identity {
    EVP_PKEY* deviceKey = nullptr;
    EVP_PKEY* hostKey = nullptr;   // also the root key of host records
    X509* deviceSelfCert = nullptr;
    X509* rootCert = nullptr;
    X509* hostCert = nullptr;
    X509* deviceCert = nullptr;    // signed by the root, as the host makes it when pairing
    SSL_CTX* ctx = nullptr;
    std::string devicePubPem;
};

// Takes ownership of `bio`. The text is copied before BIO_free() because `data` points into the
// BIO's own buffer; an empty BIO gives an empty string.
std::string bioText(BIO* bio) {
    char* data = nullptr;
    long len = BIO_get_mem_data(bio, &data);
    std::string s(data ? data : "", data && len > 0 ? static_cast<size_t>(len) : 0);
    BIO_free(bio);
    return s;
}

std::string certPem(X509* cert) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    return bioText(bio);
}

std::string rsaPrivatePem(EVP_PKEY* key) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_RSAPrivateKey(bio, EVP_PKEY_get0_RSA(key), nullptr, nullptr, 0, nullptr, nullptr);
    return bioText(bio);
}

// A null `issuer` makes the certificate its own issuer, in which case `issuerKey` has to be the
// subject's own key. The caller owns the result.
X509* makeCert(EVP_PKEY* subjectKey, EVP_PKEY* issuerKey, X509* issuer, bool ca, long serial) {
    X509* cert = X509_new();
    // The field counts from zero, so 2 means X.509 v3, the version that allows the extension added
    // below.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), kCertValiditySeconds);
    X509_set_pubkey(cert, subjectKey);
    X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : X509_get_subject_name(cert));
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, issuer ? issuer : cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, NID_basic_constraints,
                                              ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
    if (ext) { X509_add_ext(cert, ext, -1); X509_EXTENSION_free(ext); }
    // The signature covers the fields and the extension, so signing has to stay the last change to
    // the certificate.
    X509_sign(cert, issuerKey, EVP_sha256());
    return cert;
}

// The static initializer runs once even when several threads arrive together; the others wait for
// it. The object is not freed, so references and the SSL_CTX pointer taken from it stay valid
// until the process ends.
Identity& identity() {
    static Identity* id = [] {
        auto* i = new Identity;
        i->deviceKey = EVP_RSA_gen(kRsaBits);
        i->hostKey = EVP_RSA_gen(kRsaBits);
        i->deviceSelfCert = makeCert(i->deviceKey, i->deviceKey, nullptr, false, 1);
        i->rootCert = makeCert(i->hostKey, i->hostKey, nullptr, true, 0);
        i->hostCert = makeCert(i->hostKey, i->hostKey, i->rootCert, false, 0);
        // Same key as deviceSelfCert but signed with the root's key, so the host can match the TLS
        // context's key to the certificate in its record.
        i->deviceCert = makeCert(i->deviceKey, i->hostKey, i->rootCert, false, 0);

        BIO* bio = BIO_new(BIO_s_mem());
        PEM_write_bio_RSAPublicKey(bio, EVP_PKEY_get0_RSA(i->deviceKey));
        i->devicePubPem = bioText(bio);

        SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
        // Hosts pair with SHA-1 certificates and older devices speak TLS 1.0; a device accepts
        // what the host offers.
        SSL_CTX_set_security_level(ctx, 0);
        // 0 means the lowest version the library supports. The limits for a single connection are
        // set later in Connection::startTlsServer().
        SSL_CTX_set_min_proto_version(ctx, 0);
        SSL_CTX_use_certificate(ctx, i->deviceSelfCert);
        SSL_CTX_use_PrivateKey(ctx, i->deviceKey);
        SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
        // No TLS 1.3 session tickets: nothing the host has not asked for may sit in the
        // stream when a connection drops back to plain text.
        SSL_CTX_set_num_tickets(ctx, 0);
        i->ctx = ctx;
        return i;
    }();
    return *id;
}

}  // namespace

std::string devicePublicKeyPem() { return identity().devicePubPem; }

SSL_CTX* deviceTlsContext() { return identity().ctx; }

Plist makeHostPairRecord(const std::string& hostId, const std::string& systemBuid,
                         const std::string& wifiAddress) {
    Identity& id = identity();
    Plist rec = Plist::dict();
    rec.set("DeviceCertificate", Plist::data(certPem(id.deviceCert)));
    rec.set("HostCertificate", Plist::data(certPem(id.hostCert)));
    rec.set("HostPrivateKey", Plist::data(rsaPrivatePem(id.hostKey)));
    rec.set("RootCertificate", Plist::data(certPem(id.rootCert)));
    // The root and host certificates are both made from hostKey, so both private key entries hold
    // the same PEM.
    rec.set("RootPrivateKey", Plist::data(rsaPrivatePem(id.hostKey)));
    rec.set("HostID", Plist::string(hostId));
    rec.set("SystemBUID", Plist::string(systemBuid));
    if (!wifiAddress.empty()) rec.set("WiFiMACAddress", Plist::string(wifiAddress));
    return rec;
}

std::string randomBytes(size_t n) {
    std::string out(n, '\0');
    if (n) RAND_bytes(reinterpret_cast<unsigned char*>(&out[0]), static_cast<int>(n));
    return out;
}

std::string newUuid() {
    std::string b = randomBytes(16);
    // Sets the version 4 and variant bits of a random UUID: a byte 6 of 0xAB becomes 0x4B, and a
    // byte 8 of 0xFF becomes 0xBF.
    b[6] = static_cast<char>((b[6] & 0x0f) | 0x40);
    b[8] = static_cast<char>((b[8] & 0x3f) | 0x80);
    // 32 hex digits, 4 dashes and the terminating null make 37.
    char out[37];
    const unsigned char* u = reinterpret_cast<const unsigned char*>(b.data());
    snprintf(out, sizeof out, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X",
             u[0], u[1], u[2], u[3], u[4], u[5], u[6], u[7], u[8], u[9], u[10], u[11], u[12], u[13],
             u[14], u[15]);
    return out;
}

}  // namespace devicesim
