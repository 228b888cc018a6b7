#pragma once
// A throw-away certificate authority for TLS tests: a CA key and certificate and
// leaf certificates it signs, written as PEM files into a temporary folder that is
// removed with the object.

#include <string>

namespace korvex::testing {

struct CertFiles {
  std::string cert_path;  ///< PEM certificate
  std::string key_path;   ///< PEM private key (unencrypted)
};

class TestCa {
 public:
  explicit TestCa(const std::string& common_name = "Korvex Test CA");
  ~TestCa();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  /// PEM file holding the CA certificate, to be trusted by the client under test.
  [[nodiscard]] const std::string& ca_file() const { return _ca.cert_path; }
  /// A server certificate signed by this CA for `name`; an IPv4 literal goes into
  /// the IP subject-alternative name, anything else into the DNS one.
  [[nodiscard]] CertFiles issue(const std::string& name);
  /// The folder the files live in.
  [[nodiscard]] const std::string& dir() const { return _dir; }

 private:
  std::string _dir;
  CertFiles _ca;
  int _serial = 1;
  void* _ca_key = nullptr;   // EVP_PKEY*
  void* _ca_cert = nullptr;  // X509*
};

}  // namespace korvex::testing
