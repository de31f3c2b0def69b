/*
 * Calls the openssl command line to write a key and a certificate into the caller's directory,
 * then returns their paths. A non-zero exit throws, so the caller does not get paths from a failed
 * run.
 */
#include "support/test_certs.h"

#include <fstream>
#include <stdexcept>

#include "support/process.h"
#include "support/test_env.h"

namespace tarnvale::testing {
namespace {
void openssl(std::vector<std::string> args) {
  args.insert(args.begin(), "/usr/bin/openssl");
  Process p(args);
  const auto status = p.waitExit(std::chrono::seconds(60));
  if (status != 0) throw std::runtime_error("openssl failed: " + p.stderrText());
}
}  // namespace

CertFiles untrustedCertificate(const std::string& dir) {
  CertFiles f{dir + "/untrusted.crt", dir + "/untrusted.key"};
  openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", f.key,
           "-out", f.cert, "-days", "2", "-subj", "/CN=smtp.example.com", "-addext",
           "subjectAltName=DNS:smtp.example.com"});
  return f;
}

// Takes two steps because the CA has to sign: a request with a new key, then a certificate made
// from it.
CertFiles wrongNameCertificate(const std::string& dir) {
  CertFiles f{dir + "/wrong-name.crt", dir + "/wrong-name.key"};
  const std::string csr = dir + "/wrong-name.csr";
  const std::string ext = dir + "/wrong-name.ext";
  // The temporary stream closes at the end of this statement, so the extensions are on disk before
  // the signing command reads them.
  std::ofstream(ext) << "subjectAltName=DNS:other.example.net\nextendedKeyUsage=serverAuth\n";
  openssl({"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", f.key,
           "-out", csr, "-subj", "/CN=other.example.net"});
  openssl({"x509", "-req", "-in", csr, "-CA", env("TARNVALE_TEST_CA_CERT"), "-CAkey", env("TARNVALE_TEST_CA_KEY"),
           "-set_serial", "4242", "-days", "2", "-extfile", ext, "-out", f.cert});
  return f;
}

}  // namespace tarnvale::testing
