// The checks of what clients present: the session cookie at the storage endpoint, and HTTP Basic
// credentials (a service's name and the API key) at the storage-provider endpoint. Secrets are
// compared in constant time and never appear in a result.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "vando/types/fully_qualified_name.h"

namespace vando::platform_tool {

enum class Verdict {
  Allowed,
  // Nothing was presented (HTTP 401).
  Missing,
  // Something was presented, and it is not right (HTTP 403).
  Refused,
};

// Whether `a` equals `b`, in a time that does not depend on where they differ or on their
// lengths (both are hashed first).
bool secret_equal(std::string_view a, std::string_view b);

// The cookie headers of a request: exactly one, exactly "<name>=<value>". No header is Missing;
// several, or another text, Refused.
Verdict check_cookie(std::span<const std::string> cookie_headers, std::string_view name,
                     std::string_view value);

struct BasicCredentials {
  std::string user;
  std::string password;
};

// The user name and password of an Authorization header "Basic <base64 of user:password>" (the
// scheme in any letter case); nothing when the header is not of that form.
std::optional<BasicCredentials> parse_basic_authorization(std::string_view header);

// The service named by its display text "client-project-service", each part a valid name;
// nothing otherwise.
std::optional<types::FullyQualifiedName> parse_service_display(std::string_view text);

}  // namespace vando::platform_tool
