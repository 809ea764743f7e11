// The standard reason phrases of HTTP status codes.
#pragma once

#include <string>
#include <string_view>

namespace vando::platform {

// The registered reason phrase of `status` ("Not Found" for 404), or empty when the code has
// none.
std::string_view reason_phrase(long status) noexcept;

// The status as an error text shows it: the code, a space and its reason phrase ("404 Not
// Found"); the code alone when it has no registered phrase.
std::string status_text(long status);

}  // namespace vando::platform
