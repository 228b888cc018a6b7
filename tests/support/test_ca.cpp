/*
 * Builds a throw-away certificate authority with OpenSSL. The constructor makes a P-256 key and a
 * self-signed CA certificate, writes both as PEM files into a fresh mkdtemp folder, and keeps the
 * key and certificate in memory. issue then makes a new key for each leaf, signs its certificate
 * with the CA key and writes the pair beside them as leaf<serial>.pem and leaf<serial>.key. One
 * serial counter is shared by the CA and all its leaves, so each certificate and file name
 * differs. The destructor frees the CA objects and removes the folder with its files.
 */
#include "support/test_ca.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace korvex::testing {

namespace {

EVP_PKEY* new_key() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (key == nullptr) throw std::runtime_error("EC key generation failed");
  return key;
}

// The value uses OpenSSL's config syntax, and the context names both issuer and subject so that
// "hash" and "keyid:always" can be worked out from their keys; X509_add_ext keeps its own copy, so
// the local one is freed.
void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) throw std::runtime_error("bad certificate extension " + value);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Version value 2 means X.509 v3, which extensions need. Validity starts an hour in the past, so
// the certificate is valid at once even with small clock differences, and ends 30 days ahead. The
// issuer and the signature are left to the caller.
X509* new_cert(EVP_PKEY* key, const std::string& cn, int serial) {
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600L * 24 * 30);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1,
                             -1, 0);
  return cert;
}

// Writes the certificate when one is given, else the key unencrypted; the file is closed before
// any throw.
void write_pem(const std::string& path, X509* cert, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) throw std::runtime_error("cannot write " + path);
  const bool ok = cert != nullptr ? PEM_write_X509(f, cert) == 1
                                  : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  std::fclose(f);
  if (!ok) throw std::runtime_error("PEM write failed for " + path);
}

bool is_ipv4(const std::string& name) {
  return !name.empty() && name.find_first_not_of("0123456789.") == std::string::npos;
}

}  // namespace

TestCa::TestCa(const std::string& common_name) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "korvex-ca-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  _dir = tmpl;
  EVP_PKEY* key = new_key();
  X509* cert = new_cert(key, common_name, _serial++);
  // Self-signed: the issuer name is the subject name, and the certificate acts as its own issuer
  // for the key identifier.
  X509_set_issuer_name(cert, X509_get_subject_name(cert));
  add_ext(cert, cert, NID_basic_constraints, "critical,CA:TRUE");
  add_ext(cert, cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  add_ext(cert, cert, NID_subject_key_identifier, "hash");
  // Signing comes after every extension is added, because the signature covers them.
  if (X509_sign(cert, key, EVP_sha256()) == 0) throw std::runtime_error("CA signing failed");
  _ca = {_dir + "/ca.pem", _dir + "/ca.key"};
  write_pem(_ca.cert_path, cert, nullptr);
  write_pem(_ca.key_path, nullptr, key);
  // Kept as void* so that the header needs no OpenSSL include; freed in the destructor.
  _ca_key = key;
  _ca_cert = cert;
}

TestCa::~TestCa() {
  EVP_PKEY_free(static_cast<EVP_PKEY*>(_ca_key));
  X509_free(static_cast<X509*>(_ca_cert));
  std::error_code ec;
  std::filesystem::remove_all(_dir, ec);
}

CertFiles TestCa::issue(const std::string& name) {
  auto* ca_cert = static_cast<X509*>(_ca_cert);
  auto* ca_key = static_cast<EVP_PKEY*>(_ca_key);
  EVP_PKEY* key = new_key();
  // The serial also names the files, so two leaves issued for the same name do not overwrite each
  // other.
  const int serial = _serial++;
  X509* cert = new_cert(key, name, serial);
  X509_set_issuer_name(cert, X509_get_subject_name(ca_cert));
  add_ext(cert, ca_cert, NID_basic_constraints, "critical,CA:FALSE");
  add_ext(cert, ca_cert, NID_key_usage, "critical,digitalSignature,keyEncipherment");
  add_ext(cert, ca_cert, NID_ext_key_usage, "serverAuth");
  add_ext(cert, ca_cert, NID_subject_alt_name, (is_ipv4(name) ? "IP:" : "DNS:") + name);
  add_ext(cert, ca_cert, NID_authority_key_identifier, "keyid:always");
  if (X509_sign(cert, ca_key, EVP_sha256()) == 0) throw std::runtime_error("leaf signing failed");
  const std::string stem = _dir + "/leaf" + std::to_string(serial);
  CertFiles files{stem + ".pem", stem + ".key"};
  write_pem(files.cert_path, cert, nullptr);
  write_pem(files.key_path, nullptr, key);
  // The leaf lives on only in its files, so the in-memory objects are freed.
  X509_free(cert);
  EVP_PKEY_free(key);
  return files;
}

}  // namespace korvex::testing
