// Keys and certificates of the platform's own certificate authority, made and read with
// OpenSSL: the CA's self-signed certificate, and the server certificate it issues for 127.0.0.1
// and localhost. Keys are ECDSA P-256; certificates are X.509 v3 signed with SHA-256, with
// random 127-bit serial numbers.
//
// Every failure is a BasicVANDOError whose text is what was being done, ": ", and OpenSSL's
// reasons (e.g. "cannot read certificate: PEM routines::no start line").
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "vando/error/result.h"

namespace vando::platform_tool {

struct FreeKey {
  void operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }
};
struct FreeCertificate {
  void operator()(X509* certificate) const noexcept { X509_free(certificate); }
};
using Key = std::unique_ptr<EVP_PKEY, FreeKey>;
using Certificate = std::unique_ptr<X509, FreeCertificate>;

// How long what is made here stays valid.
inline constexpr int kCaDays = 3650;
inline constexpr int kServerDays = 397;
// A certificate that ends within this many days is made again at start.
inline constexpr int kRenewDays = 30;

// A new private key, from OpenSSL's random generator.
Result<Key> make_key();

// The CA's certificate for `key`, self-signed: "CN=vando-platform local CA", basic constraints
// CA:TRUE (path length 0), key usage keyCertSign and cRLSign.
Result<Certificate> make_ca_certificate(EVP_PKEY* key);

// A server certificate for `key`, issued by `ca` (signed with `ca_key`): "CN=127.0.0.1", subject
// alternative names IP:127.0.0.1 and DNS:localhost, key usage digitalSignature, extended key
// usage serverAuth, basic constraints CA:FALSE.
Result<Certificate> make_server_certificate(EVP_PKEY* key, X509* ca, EVP_PKEY* ca_key);

// PEM texts: the key as unencrypted PKCS #8, the certificate as X.509.
Result<std::string> key_pem(EVP_PKEY* key);
Result<std::string> certificate_pem(X509* certificate);
Result<Key> read_key_pem(std::string_view pem);
Result<Certificate> read_certificate_pem(std::string_view pem);

// Whether `certificate` belongs to `key` and stays valid for kRenewDays more days; and, when
// `issuer` is given, whether `issuer` signed it.
bool still_good(X509* certificate, EVP_PKEY* key, X509* issuer = nullptr);

}  // namespace vando::platform_tool
