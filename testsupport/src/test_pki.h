#pragma once

#include <memory>
#include <string>
#include <vector>

#include "temp_dir.h"

typedef struct x509_st X509;
typedef struct evp_pkey_st EVP_PKEY;

namespace kp::test {

// What the server certificate names.
struct CertificateNames {
    bool loopback = true;              // IP:127.0.0.1, IP:::1, DNS:localhost
    std::vector<std::string> ips;      // further IP addresses
    std::vector<std::string> dns;      // further DNS names
};

// A certificate authority made for one test, a server certificate it signed, and a second
// authority that signed nothing (a client anchored on it must refuse the server). Keys and
// certificates come from the OpenSSL API; the PEM files live in a folder of their own.
class TestPki {
public:
    explicit TestPki(const CertificateNames& names = {});
    ~TestPki();
    TestPki(const TestPki&) = delete;
    TestPki& operator=(const TestPki&) = delete;

    const std::string& ca_file() const { return ca_file_; }
    const std::string& untrusted_ca_file() const { return untrusted_ca_file_; }
    // A folder holding the CA under its subject-hash name ("<hash>.0"), as a CA folder is read.
    std::string write_ca_dir(const std::string& dir) const;
    X509* server_certificate() const { return server_cert_; }
    EVP_PKEY* server_key() const { return server_key_; }
    std::string folder() const { return dir_.str(); }

private:
    TempDir dir_;
    EVP_PKEY* ca_key_ = nullptr;
    X509* ca_cert_ = nullptr;
    EVP_PKEY* untrusted_key_ = nullptr;
    X509* untrusted_cert_ = nullptr;
    EVP_PKEY* server_key_ = nullptr;
    X509* server_cert_ = nullptr;
    std::string ca_file_;
    std::string untrusted_ca_file_;
};

}  // namespace kp::test
