// UTF-8 validation of raw bytes, for texts that arrive from outside (environment variables,
// response bodies).
#pragma once

#include <cstddef>
#include <string_view>

namespace vando {

// The length of the well-formed UTF-8 sequence that starts at s[i] (1 to 4), or 0 when none does
// (a stray continuation byte, an overlong form, a surrogate, a truncated sequence).
std::size_t utf8_sequence_length(std::string_view s, std::size_t i) noexcept;

// The length of the longest valid UTF-8 prefix of `s`; s.size() when all of it is valid.
std::size_t utf8_valid_up_to(std::string_view s) noexcept;

}  // namespace vando
