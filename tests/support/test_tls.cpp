/*
 * Makes a self-signed CA and server certificates signed by it, all in memory through OpenSSL. The
 * authority keeps its key and certificate as PEM text and parses them again for each certificate
 * it issues, so concurrent calls share no OpenSSL objects. Both kinds of certificate start in
 * new_cert(), then get their issuer and extensions, and are signed last because the signature
 * covers everything set before it. A failing step that is checked throws through fail().
 */
#include "support/test_tls.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <stdexcept>

namespace tally_agent::testing {
namespace {

// One deleter with an overload per OpenSSL type, so the unique_ptr aliases below free their
// objects on each path, including when fail() throws.
struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Free>;
using Cert = std::unique_ptr<X509, Free>;
using Bio = std::unique_ptr<BIO, Free>;
using Ext = std::unique_ptr<X509_EXTENSION, Free>;

[[noreturn]] void fail(const char* what) { throw std::runtime_error(std::string("test CA: ") + what); }

Key new_key() {
  Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) fail("key generation");
  return key;
}

std::string text_of(BIO* bio) {
  char* data = nullptr;
  // The pointer leads into the BIO's own buffer, which has no terminating zero, so the text is
  // copied by length while the BIO is still alive.
  const long len = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(len));
}

std::string key_pem(EVP_PKEY* key) {
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) fail("key PEM");
  return text_of(bio.get());
}

std::string cert_pem(X509* cert) {
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) fail("certificate PEM");
  return text_of(bio.get());
}

Key read_key(const std::string& pem) {
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  Key key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!key) fail("reading key");
  return key;
}

Cert read_cert(const std::string& pem) {
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  Cert cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!cert) fail("reading certificate");
  return cert;
}

void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context lets values such as "hash" and "keyid:always" be worked out from the subject's and
  // the issuer's certificates. X509_add_ext stores a copy, so `ext` still frees its own object.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  Ext ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
  if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) fail("extension");
}

Cert new_cert(EVP_PKEY* key, const std::string& common_name, long serial) {
  Cert cert(X509_new());
  if (!cert) fail("certificate");
  // Version numbers count from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Starting an hour back (3600 s) tolerates a clock that is slightly behind.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  // This is the certificate's own name object, so adding the entry changes the certificate
  // directly.
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name.c_str()), -1,
                             -1, 0);
  return cert;
}

}  // namespace

TestCertificateAuthority::TestCertificateAuthority(std::string common_name) {
  Key key = new_key();
  Cert cert = new_cert(key.get(), common_name, 1);
  // Issuer equal to subject is what makes this certificate self-issued; the same key then signs
  // it.
  X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get()));
  add_ext(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE");
  add_ext(cert.get(), cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  // issue_server() needs this identifier: its "keyid:always" copies it from the CA and fails when
  // there is none.
  add_ext(cert.get(), cert.get(), NID_subject_key_identifier, "hash");
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) fail("signing the CA");
  cert_pem_ = tally_agent::testing::cert_pem(cert.get());
  key_pem_ = tally_agent::testing::key_pem(key.get());
}

TlsServerIdentity TestCertificateAuthority::issue_server(const std::vector<std::string>& dns_names,
                                                         const std::vector<std::string>& ip_addresses) const {
  // Shared by all authorities in the process, so two issued certificates do not get the same
  // serial, even from concurrent calls; the CA itself uses 1.
  static std::atomic<long> serial{100};
  Key ca_key = read_key(key_pem_);
  Cert ca = read_cert(cert_pem_);
  Key key = new_key();
  Cert cert = new_cert(key.get(), dns_names.empty() ? "server" : dns_names.front(), serial.fetch_add(1));
  X509_set_issuer_name(cert.get(), X509_get_subject_name(ca.get()));
  std::string names;
  // Builds OpenSSL's comma-separated form: the DNS names "a" and "b" give "DNS:a,DNS:b", and IP
  // entries follow in the same way. With both lists empty the extension is left out.
  for (const auto& dns : dns_names) names += (names.empty() ? "" : ",") + std::string("DNS:") + dns;
  for (const auto& ip : ip_addresses) names += (names.empty() ? "" : ",") + std::string("IP:") + ip;
  if (!names.empty()) add_ext(cert.get(), ca.get(), NID_subject_alt_name, names);
  add_ext(cert.get(), ca.get(), NID_basic_constraints, "CA:FALSE");
  add_ext(cert.get(), ca.get(), NID_ext_key_usage, "serverAuth");
  add_ext(cert.get(), ca.get(), NID_authority_key_identifier, "keyid:always");
  if (X509_sign(cert.get(), ca_key.get(), EVP_sha256()) == 0) fail("signing the server certificate");
  // The full qualification is needed because inside the class plain cert_pem names the accessor,
  // which hides the free function.
  return TlsServerIdentity{tally_agent::testing::cert_pem(cert.get()), tally_agent::testing::key_pem(key.get())};
}

std::filesystem::path TestCertificateAuthority::write_bundle(const std::filesystem::path& path) const {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << cert_pem_;
  if (!out) fail("writing the bundle");
  return path;
}

}  // namespace tally_agent::testing
