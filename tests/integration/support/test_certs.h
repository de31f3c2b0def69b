#pragma once
// Server certificates the sender must refuse, minted with openssl for one
// test run: one from an issuer nobody trusts, one from the trusted test CA
// for another host name.
#include <string>

namespace tarnvale::testing {

struct CertFiles {
  std::string cert;
  std::string key;
};

// Self-signed, for the right name (smtp.example.com).
CertFiles untrustedCertificate(const std::string& dir);
// Signed by the stack's test CA (TARNVALE_TEST_CA_CERT/KEY), for other.example.net.
CertFiles wrongNameCertificate(const std::string& dir);

}  // namespace tarnvale::testing
