/*
 * Builds, through the OpenSSL API, two self-signed EC authorities and a server certificate signed
 * by the first, then writes both authorities as PEM files into the object's own temporary folder.
 * new_certificate sets the common fields and key identifiers; the constructor adds the server-only
 * extensions before signing; the destructor frees every key and certificate. Each certificate is
 * signed only after its last extension is added, because adding one changes what the signature
 * covers.
 */
#include "test_pki.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <stdexcept>

namespace kp::test {
namespace {

[[noreturn]] void fail(const char* what) { throw std::runtime_error(std::string("pki: ") + what); }

EVP_PKEY* new_key() {
    static char curve[] = "P-256";
    // An EC key on P-256; null means generation failed.
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve);
    if (key == nullptr) fail("key generation");
    return key;
}

void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // Setting issuer and subject in the context lets "hash" and "keyid:always" find the keys they
    // are computed from.
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (ext == nullptr || X509_add_ext(cert, ext, -1) != 1) fail("extension");
    X509_EXTENSION_free(ext);
}

X509* new_certificate(const std::string& common_name, EVP_PKEY* key, X509* issuer, long serial) {
    X509* cert = X509_new();
    if (cert == nullptr) fail("certificate");
    // Version value 2 means X.509 v3, which extensions need.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
    // Valid from one hour before now until seven days after.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 7 * 24 * 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("kp test"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(common_name.c_str()), -1,
                               -1, 0);
    // A null issuer makes the certificate self-signed: the issuer name is its own subject, and it
    // is its own signer for the key identifiers.
    X509_set_issuer_name(cert, issuer != nullptr ? X509_get_subject_name(issuer) : name);
    X509* signer = issuer != nullptr ? issuer : cert;
    // The subject key identifier comes first, because keyid:always copies the signer's, which for
    // a self-signed certificate is this one.
    add_extension(cert, signer, NID_subject_key_identifier, "hash");
    add_extension(cert, signer, NID_authority_key_identifier, "keyid:always");
    if (issuer == nullptr) {
        add_extension(cert, signer, NID_basic_constraints, "critical,CA:TRUE");
        add_extension(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    }
    return cert;
}

void sign(X509* cert, EVP_PKEY* key) {
    if (X509_sign(cert, key, EVP_sha256()) == 0) fail("signing");
}

void write_pem(const std::string& path, X509* cert) {
    FILE* f = std::fopen(path.c_str(), "we");
    if (f == nullptr) fail("writing a certificate");
    bool ok = PEM_write_X509(f, cert) == 1;
    std::fclose(f);
    if (!ok) fail("writing a certificate");
}

std::string alt_names(const CertificateNames& names) {
    std::string san;
    auto add = [&san](const std::string& entry) { san += (san.empty() ? "" : ",") + entry; };
    if (names.loopback) {
        add("IP:127.0.0.1");
        add("IP:::1");
        add("DNS:localhost");
    }
    for (const auto& ip : names.ips) add("IP:" + ip);
    for (const auto& dns : names.dns) add("DNS:" + dns);
    return san;
}

}  // namespace

TestPki::TestPki(const CertificateNames& names) {
    ca_key_ = new_key();
    ca_cert_ = new_certificate("kp test CA", ca_key_, nullptr, 1);
    sign(ca_cert_, ca_key_);
    untrusted_key_ = new_key();
    untrusted_cert_ = new_certificate("kp untrusted CA", untrusted_key_, nullptr, 2);
    sign(untrusted_cert_, untrusted_key_);

    server_key_ = new_key();
    // Serial 3 with the CA as issuer, so its authority key identifier is the CA's subject key
    // identifier.
    server_cert_ = new_certificate("simulated BMC", server_key_, ca_cert_, 3);
    add_extension(server_cert_, ca_cert_, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(server_cert_, ca_cert_, NID_key_usage, "critical,digitalSignature");
    add_extension(server_cert_, ca_cert_, NID_ext_key_usage, "serverAuth");
    std::string san = alt_names(names);
    if (!san.empty()) add_extension(server_cert_, ca_cert_, NID_subject_alt_name, san);
    sign(server_cert_, ca_key_);

    ca_file_ = dir_ / "ca.pem";
    untrusted_ca_file_ = dir_ / "untrusted-ca.pem";
    write_pem(ca_file_, ca_cert_);
    write_pem(untrusted_ca_file_, untrusted_cert_);
}

TestPki::~TestPki() {
    X509_free(server_cert_);
    EVP_PKEY_free(server_key_);
    X509_free(untrusted_cert_);
    EVP_PKEY_free(untrusted_key_);
    X509_free(ca_cert_);
    EVP_PKEY_free(ca_key_);
}

std::string TestPki::write_ca_dir(const std::string& dir) const {
    char name[32];
    // X509_subject_name_hash gives the value OpenSSL looks up in a CA folder, written as eight hex
    // digits followed by ".0".
    std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(ca_cert_));
    write_pem(dir + "/" + name, ca_cert_);
    return dir;
}

}  // namespace kp::test
