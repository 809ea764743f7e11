// ASCII helpers shared by the text parsers of this library.
#pragma once

#include <cstddef>
#include <string_view>

namespace vando::types::detail {

// Whether `s` equals `lower` (which is in lower case) when ASCII upper-case letters of `s` are
// folded to lower case. Non-ASCII bytes compare exactly.
constexpr bool equals_ignoring_ascii_case(std::string_view s, std::string_view lower) noexcept {
  if (s.size() != lower.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

}  // namespace vando::types::detail
