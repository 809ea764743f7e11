// The platform's state folder, ROOT/.vando-platform (mode 0700): its certificate authority, the
// server certificate it issued, and the session cookie value and API key that clients present.
// Made on the first start and reused by later ones:
//
//   ca.pem            the CA's certificate: the file clients trust (VANDO_PLATFORM_API_CA_FILE)
//   ca-key.pem        the CA's private key                                     (mode 0600)
//   server.pem        the server certificate, for 127.0.0.1 and localhost
//   server-key.pem    its private key                                          (mode 0600)
//   secrets           "cookie-value=<64 hex digits>\napi-key=<64 hex digits>\n" (mode 0600)
//   lock              held while the folder is read or set up, so that two starts at once
//                     agree on one CA and one pair of secrets
//
// Private files are created with their mode (never widened afterwards) and written whole or not
// at all. A certificate that is missing, ends within 30 days, or no longer matches its key or
// issuer is made again (a new CA also means a new server certificate); the secrets stay as they
// are. A file that exists but cannot be read or parsed stops the start with an error naming it:
// it is never overwritten.
#pragma once

#include <filesystem>
#include <string>

#include "certificates.h"
#include "vando/error/result.h"

namespace vando::platform_tool {

// The session cookie's name: not a secret.
inline constexpr std::string_view kCookieName = "vando_session";

struct Secrets {
  // 64 lower-case hex digits each, from OpenSSL's random generator (RAND_bytes).
  std::string cookie_value;
  std::string api_key;
};

struct PlatformState {
  std::filesystem::path ca_file;
  Certificate server_certificate;
  Key server_key;
  Secrets secrets;
};

// Opens (making what is missing) the state folder of `root`, an existing folder.
Result<PlatformState> open_state_folder(const std::filesystem::path& root);

}  // namespace vando::platform_tool
