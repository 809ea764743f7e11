/*
 * Makes P-256 keys, a self-signed local CA certificate and a server certificate for the loopback
 * address, turns keys and certificates into PEM and back, and decides whether an existing
 * certificate can stay in use. Both kinds of certificate start from the same unsigned base, then
 * get an issuer name, extensions and, last, a signature. The CA and its key must exist before a
 * server certificate can be made. Failures are reported with the reasons OpenSSL has queued, and
 * reporting them empties that queue.
 */
#include "certificates.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <ctime>

#include "vando/error/basic_error.h"

namespace vando::platform_tool {
namespace {

struct FreeBio {
  void operator()(BIO* bio) const noexcept { BIO_free(bio); }
};
struct FreeBignum {
  void operator()(BIGNUM* n) const noexcept { BN_free(n); }
};
using Bio = std::unique_ptr<BIO, FreeBio>;

// `what` and OpenSSL's queued reasons, which are taken off the queue.
VANDOError openssl_error(std::string_view what) {
  // Reasons are added oldest first, giving text such as "cannot read key: PEM routines::no start
  // line", with "; " before each further one. With an empty queue the result is just `what`.
  std::string text(what);
  const char* separator = ": ";
  while (unsigned long code = ERR_get_error()) {
    char reason[256];
    ERR_error_string_n(code, reason, sizeof reason);
    text.append(separator);
    // "error:0480006C:PEM routines::no start line": the words after the code.
    std::string_view words(reason);
    // In the example the colons are at 5 and 14, so 15 characters are dropped. Text with no colon
    // is kept whole: npos + 1 wraps to 0 and the outer search finds nothing either.
    if (std::size_t at = words.find(':', words.find(':') + 1); at != std::string_view::npos) {
      words.remove_prefix(at + 1);
    }
    text.append(words);
    separator = "; ";
  }
  return BasicVANDOError::owned(std::move(text));
}

Bio memory_bio(std::string_view content) {
  // The BIO reads `content` in place without copying it, so the text must outlive the BIO.
  return Bio(BIO_new_mem_buf(content.data(), static_cast<int>(content.size())));
}

Result<std::string> bio_text(BIO* bio) {
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  if (size < 0 || data == nullptr) return fail(openssl_error("cannot write PEM"));
  // `data` points into the BIO's own buffer, so the text is copied before the caller's Bio frees
  // it.
  return std::string(data, static_cast<std::size_t>(size));
}

// Adds one extension given in OpenSSL's configuration syntax, e.g. "critical,CA:TRUE".
bool add_extension(X509* certificate, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  // The key identifier extensions are worked out from these two certificates: "hash" from the
  // subject's public key, "keyid" from the issuer. A self-signed certificate is passed as both.
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  if (extension == nullptr) return false;
  const bool added = X509_add_ext(certificate, extension, -1) == 1;
  // X509_add_ext stores a copy, so this one is freed whether or not it was added.
  X509_EXTENSION_free(extension);
  return added;
}

// A certificate for `key` named `common_name`, valid from an hour ago for `days` days, with a
// random serial number; not yet signed, without extensions.
Result<Certificate> new_certificate(EVP_PKEY* key, const char* common_name, int days) {
  Certificate certificate(X509_new());
  std::unique_ptr<BIGNUM, FreeBignum> serial(BN_new());
  // The chain stops at the first failure, so later calls never see a null certificate or serial.
  bool ok = certificate != nullptr && serial != nullptr &&
            X509_set_version(certificate.get(), X509_VERSION_3) == 1 &&
            BN_rand(serial.get(), 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1 &&
            BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(certificate.get())) != nullptr &&
            X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -3600) != nullptr &&
            X509_time_adj_ex(X509_getm_notAfter(certificate.get()), days, 0, nullptr) != nullptr &&
            X509_set_pubkey(certificate.get(), key) == 1;
  X509_NAME* name = ok ? X509_get_subject_name(certificate.get()) : nullptr;
  ok = ok && name != nullptr &&
       X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                  reinterpret_cast<const unsigned char*>(common_name), -1, -1,
                                  0) == 1;
  if (!ok) return fail(openssl_error("cannot make certificate"));
  return certificate;
}

}  // namespace

Result<Key> make_key() {
  Key key(EVP_EC_gen("P-256"));
  if (key == nullptr) return fail(openssl_error("cannot make key"));
  return key;
}

Result<Certificate> make_ca_certificate(EVP_PKEY* key) {
  Certificate ca = VANDO_TRY(new_certificate(key, "vando-platform local CA", kCaDays));
  X509* c = ca.get();
  // Its own subject as issuer, together with its own key below, makes the certificate self-signed.
  // "pathlen:0" lets it sign server certificates but no further CA beneath it.
  const bool ok = X509_set_issuer_name(c, X509_get_subject_name(c)) == 1 &&
                  add_extension(c, c, NID_basic_constraints, "critical,CA:TRUE,pathlen:0") &&
                  add_extension(c, c, NID_key_usage, "critical,keyCertSign,cRLSign") &&
                  add_extension(c, c, NID_subject_key_identifier, "hash") &&
                  add_extension(c, c, NID_authority_key_identifier, "keyid:always") &&
                  X509_sign(c, key, EVP_sha256()) > 0;
  if (!ok) return fail(openssl_error("cannot make CA certificate"));
  return ca;
}

// `ca_key` must be the private key of `ca`. That is not checked here; a mismatched pair still
// yields a certificate, but one that fails verification against `ca`.
Result<Certificate> make_server_certificate(EVP_PKEY* key, X509* ca, EVP_PKEY* ca_key) {
  Certificate server = VANDO_TRY(new_certificate(key, "127.0.0.1", kServerDays));
  X509* c = server.get();
  const bool ok = X509_set_issuer_name(c, X509_get_subject_name(ca)) == 1 &&
                  add_extension(c, ca, NID_basic_constraints, "critical,CA:FALSE") &&
                  add_extension(c, ca, NID_key_usage, "critical,digitalSignature") &&
                  add_extension(c, ca, NID_ext_key_usage, "serverAuth") &&
                  add_extension(c, ca, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost") &&
                  add_extension(c, ca, NID_subject_key_identifier, "hash") &&
                  add_extension(c, ca, NID_authority_key_identifier, "keyid:always") &&
                  X509_sign(c, ca_key, EVP_sha256()) > 0;
  if (!ok) return fail(openssl_error("cannot make server certificate"));
  return server;
}

Result<std::string> key_pem(EVP_PKEY* key) {
  Bio bio(BIO_new(BIO_s_mem()));
  if (bio == nullptr ||
      PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return fail(openssl_error("cannot write key"));
  }
  return bio_text(bio.get());
}

Result<std::string> certificate_pem(X509* certificate) {
  Bio bio(BIO_new(BIO_s_mem()));
  if (bio == nullptr || PEM_write_bio_X509(bio.get(), certificate) != 1) {
    return fail(openssl_error("cannot write certificate"));
  }
  return bio_text(bio.get());
}

Result<Key> read_key_pem(std::string_view pem) {
  Bio bio = memory_bio(pem);
  // No pass phrase: the callback refuses to ask for one.
  auto no_pass_phrase = [](char*, int, int, void*) { return 0; };
  // A failed BIO gives a null key too, so both cases end in the one error below. An encrypted key
  // also lands there, instead of stopping at a terminal prompt.
  Key key(bio == nullptr ? nullptr
                         : PEM_read_bio_PrivateKey(bio.get(), nullptr, no_pass_phrase, nullptr));
  if (key == nullptr) return fail(openssl_error("cannot read key"));
  return key;
}

Result<Certificate> read_certificate_pem(std::string_view pem) {
  Bio bio = memory_bio(pem);
  // Only the first certificate in the text is read; others after it are ignored.
  Certificate certificate(bio == nullptr ? nullptr
                                         : PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (certificate == nullptr) return fail(openssl_error("cannot read certificate"));
  return certificate;
}

// True if the certificate belongs to `key`, stays valid beyond the renewal margin and, when
// `issuer` is given, carries a signature made by the issuer's key. Pass a null issuer to skip the
// signature check, as for a self-signed CA.
bool still_good(X509* certificate, EVP_PKEY* key, X509* issuer) {
  std::time_t renew_at = std::time(nullptr) + std::time_t{kRenewDays} * 24 * 3600;
  const bool good = X509_check_private_key(certificate, key) == 1 &&
                    X509_cmp_time(X509_get0_notAfter(certificate), &renew_at) > 0 &&
                    (issuer == nullptr || X509_verify(certificate, X509_get0_pubkey(issuer)) == 1);
  // A failed check is an ordinary answer here, but it may leave reasons queued, and the next
  // openssl_error would add them to an unrelated message.
  ERR_clear_error();
  return good;
}

}  // namespace vando::platform_tool
