/*
 * Hashing, Basic header decoding and name splitting for requests that present a cookie or an API
 * key. Secret comparisons go through secret_equal, which reduces both texts to digests first;
 * check_cookie uses it on a whole header. A Basic header passes through parse_basic_authorization
 * and base64_decode, and its user part can then be given to parse_service_display. Nothing is
 * shared between calls, and temporary buffers that held a decoded or expected secret are
 * overwritten before they are released.
 */
#include "credentials.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <memory>
#include <vector>

namespace vando::platform_tool {
namespace {

using Digest = std::array<unsigned char, EVP_MAX_MD_SIZE>;

Digest sha256(std::string_view text) {
  // SHA-256 fills only the first 32 of these 64 bytes. The rest must start as zero, because
  // secret_equal compares the full array.
  Digest digest{};
  unsigned int size = 0;
  // A failure leaves the digest all zero, and the comparison below then fails by the other
  // check.
  EVP_Digest(text.data(), text.size(), digest.data(), &size, EVP_sha256(), nullptr);
  return digest;
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Only A to Z are folded, whatever the locale, so "BASIC" matches "basic" and other bytes must
    // be identical.
    char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
    char y = b[i] >= 'A' && b[i] <= 'Z' ? static_cast<char>(b[i] - 'A' + 'a') : b[i];
    if (x != y) return false;
  }
  return true;
}

// Strict base64 (the standard alphabet, padded to a multiple of 4); nothing otherwise.
std::optional<std::string> base64_decode(std::string_view text) {
  // '=' passes this filter anywhere in the text; judging its position is left to the decoder.
  if (text.empty() || text.size() % 4 != 0 ||
      text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=") !=
          std::string_view::npos) {
    return std::nullopt;
  }
  struct FreeContext {
    void operator()(EVP_ENCODE_CTX* c) const noexcept { EVP_ENCODE_CTX_free(c); }
  };
  std::unique_ptr<EVP_ENCODE_CTX, FreeContext> context(EVP_ENCODE_CTX_new());
  if (context == nullptr) return std::nullopt;
  // Three bytes for every four characters, plus three spare: 8 characters reserve 9 bytes and
  // decode to at most 6.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  int written = 0, last = 0;
  EVP_DecodeInit(context.get());
  auto* into = reinterpret_cast<unsigned char*>(out.data());
  if (EVP_DecodeUpdate(context.get(), into, &written,
                       reinterpret_cast<const unsigned char*>(text.data()),
                       static_cast<int>(text.size())) < 0 ||
      EVP_DecodeFinal(context.get(), into + written, &last) != 1) {
    OPENSSL_cleanse(out.data(), out.size());
    return std::nullopt;
  }
  // Both counts are needed, since the final call may add bytes after those the update wrote.
  out.resize(static_cast<std::size_t>(written + last));
  return out;
}

}  // namespace

bool secret_equal(std::string_view a, std::string_view b) {
  Digest x = sha256(a), y = sha256(b);
  // Both checks always run.
  const bool same_digest = CRYPTO_memcmp(x.data(), y.data(), x.size()) == 0;
  const bool same_length = a.size() == b.size();
  // A plain & evaluates both operands, where && could skip the second.
  return same_digest & same_length;
}

Verdict check_cookie(std::span<const std::string> cookie_headers, std::string_view name,
                     std::string_view value) {
  if (cookie_headers.empty()) return Verdict::Missing;
  if (cookie_headers.size() != 1) return Verdict::Refused;
  // The whole header is compared, so the right cookie followed by "; other=1" is Refused.
  std::string expected = std::string(name) + "=" + std::string(value);
  const bool same = secret_equal(cookie_headers[0], expected);
  OPENSSL_cleanse(expected.data(), expected.size());
  return same ? Verdict::Allowed : Verdict::Refused;
}

std::optional<BasicCredentials> parse_basic_authorization(std::string_view header) {
  const std::size_t space = header.find(' ');
  if (space == std::string_view::npos || !ascii_iequal(header.substr(0, space), "basic")) {
    return std::nullopt;
  }
  std::string_view token = header.substr(space + 1);
  while (token.starts_with(' ')) token.remove_prefix(1);
  while (token.ends_with(' ')) token.remove_suffix(1);
  std::optional<std::string> decoded = base64_decode(token);
  if (!decoded) return std::nullopt;
  std::optional<BasicCredentials> credentials;
  // The first colon splits, so "a:b:c" gives user "a" and password "b:c". Without a colon the
  // result stays empty, but the decoded text is still wiped below.
  if (std::size_t colon = decoded->find(':'); colon != std::string::npos) {
    credentials = BasicCredentials{decoded->substr(0, colon), decoded->substr(colon + 1)};
  }
  OPENSSL_cleanse(decoded->data(), decoded->size());
  return credentials;
}

std::optional<types::FullyQualifiedName> parse_service_display(std::string_view text) {
  const std::size_t first = text.find('-');
  const std::size_t second = first == std::string_view::npos ? first : text.find('-', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  auto client = types::ClientName::try_from(text.substr(0, first));
  // For "a-b-c", first is 1 and second is 3, so the project is the 3 - 1 - 1 = 1 character at
  // index 2, "b".
  auto project = types::ProjectName::try_from(text.substr(first + 1, second - first - 1));
  // A third '-' makes the service part invalid.
  auto service = types::ServiceName::try_from(text.substr(second + 1));
  if (!client || !project || !service) return std::nullopt;
  return types::FullyQualifiedName{*client, *project, *service};
}

}  // namespace vando::platform_tool
